-- Compares two BMP files as images: same geometry, format, resolution,
-- palette and pixel bytes. When they differ, says where.
--   okuhost examples/compare.lua A.bmp B.bmp
-- Exit status: 0 the same image, 1 different, 2 a file could not be read.
-- A host has registered the plug-in already; a stock interpreter loads it
-- here, from where LUA_CPATH points (LUA_CPATH='build/?.so;;').
if FromBMP == nil then require "oku_BMP" end
local last
function CallBack(text) last = text end

local a_path, b_path = ...
if not b_path then
  io.stderr:write("usage: okuhost examples/compare.lua A.bmp B.bmp\n")
  os.exit(2)
end

local function read(path)
  last = nil
  local image = FromBMP(path)
  if not image then
    print(path .. ": " .. (last or "no status"))
    os.exit(2)
  end
  return image
end

local a, b = read(a_path), read(b_path)
if a:IsEqual(b) then
  print("same image")
  os.exit(0)
end

local function describe(image)
  return string.format("%dx%d, %d bpp, %d dpi", image:Width(), image:Height(), image:Bpp(),
                       image:Resolution())
end
if describe(a) ~= describe(b) then
  print("different: " .. describe(a) .. " against " .. describe(b))
  os.exit(1)
end

-- Same geometry: count the pixels whose colours differ and show the first.
local differing, first = 0, nil
for y = 0, a:Height() - 1 do
  for x = 0, a:Width() - 1 do
    local ca, cb = a:GetColor(x, y), b:GetColor(x, y)
    if ca[1] ~= cb[1] or ca[2] ~= cb[2] or ca[3] ~= cb[3] then
      differing = differing + 1
      first = first or string.format("(%d, %d): %d,%d,%d against %d,%d,%d",
                                     x, y, ca[1], ca[2], ca[3], cb[1], cb[2], cb[3])
    end
  end
end
if differing == 0 then
  -- Same colours everywhere: the stored form differs (palette order, format,
  -- or the spare bits at the end of the rows).
  print("different storage, same colours")
else
  print(string.format("different: %d of %d pixels, first at %s", differing,
                      a:Width() * a:Height(), first))
end
os.exit(1)
