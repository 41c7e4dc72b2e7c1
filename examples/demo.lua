-- Reads every BMP file in a folder through the plug-in, prints what each one
-- holds and writes a copy of each into an output folder.
--   okuhost examples/demo.lua [IMAGE_FOLDER [OUTPUT_FOLDER]]
-- A host has registered the plug-in already; a stock interpreter loads it
-- here, from where LUA_CPATH points (LUA_CPATH='build/?.so;;').
if FromBMP == nil then require "oku_BMP" end
local folder = arg and arg[1] or "examples/images"
local output = arg and arg[2]

local texts = {}
function CallBack(text) texts[#texts + 1] = text end

local shell = dofile(((arg and arg[0] or ""):match("^(.*[/\\])") or "") .. "shell.lua")

local function format_name(image)
  if not image.IsRGB then return "image" end
  if image:IsRGB() then return "RGB" end
  if image:IsIndexed() then return "indexed" end
  if image:IsBW() then return "black and white" end
  if image:IsGray() then return "grey" end
  return "unknown format"
end

if output and ToBMP then shell.make_folder(output) end

local read, failed = 0, 0
for _, name in ipairs(shell.bmp_files(folder)) do
  local path = folder .. "/" .. name
  local shown = shell.printable(path)
  texts = {}
  local image = FromBMP(path)
  local status = texts[#texts] or "(no status)"
  if image then
    read = read + 1
    if image.Width then
      local c = image:GetColor(0, 0)
      print(string.format("%-40s %s  %dx%d, %d bpp, %s, %d dpi, top-left pixel (%d, %d, %d)",
        shown, status, image:Width(), image:Height(), image:Bpp(), format_name(image),
        image:Resolution(), c[1], c[2], c[3]))
    else
      print(string.format("%-40s %s", shown, status))
    end
    if output and ToBMP then
      texts = {}
      local target = output .. "/" .. name
      local ok = ToBMP(image, target)
      print(string.format("%-40s %s -> %s", "", texts[#texts] or tostring(ok), shell.printable(target)))
    end
    if image.Delete then image:Delete() end
  else
    failed = failed + 1
    print(string.format("%-40s %s", shown, status))
  end
end
print(string.format("%d files read, %d failed", read, failed))
