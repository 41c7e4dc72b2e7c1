-- Prints what BMP files hold: size, depth, format, resolution, row layout
-- and the colours used most.
--   okuhost examples/info.lua FILE.bmp [FILE.bmp ...]
-- A host has registered the plug-in already; a stock interpreter loads it
-- here, from where LUA_CPATH points (LUA_CPATH='build/?.so;;').
if FromBMP == nil then require "oku_BMP" end
local texts = {}
function CallBack(text) texts[#texts + 1] = text end

local function format_name(image)
  if image:IsRGB() then return "RGB" end
  if image:IsIndexed() then return "indexed" end
  if image:IsBW() then return "black and white" end
  if image:IsGray() then return "grey" end
  return "unknown"
end

-- Counts the colours of every pixel; gives the number of distinct colours
-- and the most frequent ones, most frequent first.
local function colour_census(image, keep)
  local counts, distinct = {}, 0
  for y = 0, image:Height() - 1 do
    for x = 0, image:Width() - 1 do
      local c = image:GetColor(x, y)
      local key = c[1] * 65536 + c[2] * 256 + c[3]
      if not counts[key] then distinct = distinct + 1 end
      counts[key] = (counts[key] or 0) + 1
    end
  end
  local list = {}
  for key, n in pairs(counts) do list[#list + 1] = {key = key, n = n} end
  table.sort(list, function(a, b) return a.n > b.n or (a.n == b.n and a.key < b.key) end)
  local top = {}
  for i = 1, math.min(keep, #list) do
    local key = list[i].key
    top[i] = string.format("#%06x x%d", key, list[i].n)
  end
  return distinct, top
end

local files = {...}
if #files == 0 then
  io.stderr:write("usage: okuhost examples/info.lua FILE.bmp [FILE.bmp ...]\n")
  os.exit(2)
end

local failed = 0
for _, path in ipairs(files) do
  texts = {}
  local image = FromBMP(path)
  if not image then
    failed = failed + 1
    print(path .. ": " .. (texts[#texts] or "no status"))
  else
    print(path .. ":")
    print(string.format("  %d x %d pixels, %d bits per pixel, %s, %d dpi",
      image:Width(), image:Height(), image:Bpp(), format_name(image), image:Resolution()))
    print(string.format("  rows of %d bytes (padding figure %d)", image:Stride(), image:Padding()))
    local distinct, top = colour_census(image, 3)
    print(string.format("  %d distinct colours; most used: %s", distinct, table.concat(top, ", ")))
    image:Delete()
  end
end
os.exit(failed == 0 and 0 or 1)
