-- Writes a 24-bit BMP of WIDTH x HEIGHT with a gradient, for the benchmark:
--   okuhost bench/make_bmp.lua FILE WIDTH HEIGHT
local path, width, height = arg[1], tonumber(arg[2]), tonumber(arg[3])
local function le(v, n)
  local out = {}
  for i = 1, n do
    out[i] = string.char(v % 256)
    v = math.floor(v / 256)
  end
  return table.concat(out)
end
local row_bytes = math.floor((width * 3 + 3) / 4) * 4
local f = assert(io.open(path, "wb"))
f:write("BM", le(54 + row_bytes * height, 4), le(0, 4), le(54, 4), le(40, 4), le(width, 4),
        le(height, 4), le(1, 2), le(24, 2), le(0, 4), le(row_bytes * height, 4), le(2835, 4),
        le(2835, 4), le(0, 4), le(0, 4))
for y = 0, height - 1 do
  local row = {}
  for x = 0, width - 1 do row[#row + 1] = string.char(x % 256, y % 256, (x + y) % 256) end
  f:write(table.concat(row), string.rep("\0", row_bytes - width * 3))
end
f:close()
