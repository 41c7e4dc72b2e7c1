-- Many reads and writes in one Lua state keep memory flat:
--   okuhost soak.lua MODE [CYCLES] [judge|figures]
-- MODE "delete": each cycle reads a file, inspects the image, writes it and
-- deletes it. MODE "collect": the same, but the image is dropped without
-- Delete and left to the collector. Resident memory (VmRSS) after the first
-- hundred cycles and at the end is printed; with "judge" (the default) the
-- end may exceed the first figure by at most a small margin.
package.path = arg[0]:gsub("[^/]*$", "") .. "../script/?.lua;" .. package.path
local B = require "bmp"

local mode = arg[1] or "delete"
local cycles = tonumber(arg[2] or "5000")
local judge = (arg[3] or "judge") == "judge"
-- Images left to the collector wait for its next cycle, so the memory they
-- hold at the end is not quite the memory they held after a hundred cycles;
-- either margin is well below what keeping one record a cycle would add.
local margin_kb = mode == "collect" and 2048 or 1024
local tmp = (os.getenv("OKU_TEST_TMP") or "/tmp/oku_soak") .. "/" .. mode
os.execute("mkdir -p '" .. tmp .. "'")

local texts, failures = 0, {}
function CallBack(text)
  texts = texts + 1
  if not (text:find(":OK$") or text:find(":%%")) and #failures < 10 then
    failures[#failures + 1] = text
  end
end

local function rss_kb()
  local f = assert(io.open("/proc/self/status", "r"))
  local status = f:read("*a")
  f:close()
  return tonumber(status:match("VmRSS:%s*(%d+)"))
end

-- Rows of `width` pixels at `bytes_per_pixel` with a pattern, top row first.
local function pattern_rows(width, height, bytes_per_pixel, modulo)
  local rows = {}
  for y = 0, height - 1 do
    local row = {}
    for x = 0, width * bytes_per_pixel - 1 do row[#row + 1] = string.char((x * 7 + y * 13) % modulo) end
    rows[#rows + 1] = table.concat(row)
  end
  return B.rows(rows)
end

local w, h = 29, 23
local recipes = {
  {name = "gray8", width = w, height = h, bits = 8, palette = B.gray_palette(256),
   data = pattern_rows(w, h, 1, 256)},
  {name = "bw1", width = w, height = h, bits = 1, palette = B.bw,
   data = pattern_rows(math.ceil(w / 8), h, 1, 256)},
  {name = "indexed4-topdown", width = w, height = -h, bits = 4, palette = B.gray_palette(16),
   data = pattern_rows(math.ceil(w / 2), h, 1, 256)},
  {name = "rle8", width = w, height = h, bits = 8, compression = 1, palette = B.gray_palette(256),
   data = (function()
     local codes = {}
     for y = 1, h do codes[#codes + 1] = string.char(w - 3, y, 3, 255 - y, 0, 0) end
     return table.concat(codes) .. "\0\1"
   end)()},
  {name = "rgb24", width = w, height = h, bits = 24, data = pattern_rows(w, h, 3, 256)},
  {name = "rgb16", width = w, height = h, bits = 16, data = pattern_rows(w + w % 2, h, 2, 256)},
  {name = "rgb32", width = w, height = h, bits = 32, data = pattern_rows(w, h, 4, 256)},
}
local inputs = {}
for i, s in ipairs(recipes) do
  local path = tmp .. "/" .. s.name .. ".bmp"
  local f = assert(io.open(path, "wb"))
  f:write(B.build(s))
  f:close()
  inputs[i] = {path = path, out = tmp .. "/" .. s.name .. ".out.bmp"}
end

local function cycle(i)
  local input = inputs[(i - 1) % #inputs + 1]
  local image = FromBMP(input.path)
  if image == nil then
    failures[#failures + 1] = "no image from " .. input.path
    return
  end
  local width, height = image:Width(), image:Height()
  if width ~= w or height ~= h then failures[#failures + 1] = "geometry of " .. input.path end
  image:Bpp(); image:Stride(); image:Padding(); image:Resolution()
  image:IsRGB(); image:IsBW(); image:IsIndexed(); image:IsGray()
  image:GetColor(i % width, i % height)
  image:IsEqual(image)
  if not ToBMP(image, input.out) then failures[#failures + 1] = "ToBMP of " .. input.path end
  if mode == "delete" then image:Delete() end
end

local first
for i = 1, cycles do
  cycle(i)
  if i == 100 then
    collectgarbage("collect")
    first = rss_kb()
  end
end
collectgarbage("collect")
local last = rss_kb()
first = first or last

print(string.format("soak %s: %d cycles, %d texts; VmRSS after 100 cycles %d kB, at the end %d kB, growth %d kB",
                    mode, cycles, texts, first, last, last - first))
for _, input in ipairs(inputs) do
  os.remove(input.path)
  os.remove(input.out)
end
os.remove(tmp)
os.remove((tmp:gsub("/[^/]*$", "")))  -- succeeds once the other mode is done too
for _, f in ipairs(failures) do io.stderr:write("soak failure: ", f, "\n") end
if #failures > 0 then os.exit(1) end
if judge and last - first > margin_kb then
  io.stderr:write(string.format("soak %s: memory grew by %d kB (margin %d kB)\n", mode, last - first, margin_kb))
  os.exit(1)
end
