-- Saves one image to one destination, for the save tests driven from the
-- Linux side: save_writer.lua MODULE SOURCE DESTINATION COUNT [MARKER]
-- The marker file is made once the image is read, just before the first
-- save; the number of saves that returned true is printed at the end.
local module, source, destination, count, marker = ...
local registry = debug.getregistry()
if registry.LBitmapData == nil then registry.LBitmapData = {} end
assert(package.loadlib(module, "register_in_engine"))()
function CallBack() end
local image = assert(FromBMP(source))
if marker then assert(io.open(marker, "wb")):close() end
local saved = 0
for _ = 1, tonumber(count) do
  if ToBMP(image, destination) == true then saved = saved + 1 end
end
io.write(saved, "\n")
