-- Reads one file of every depth and encoding and writes each image back with
-- ToBMP, into OKU_TEST_TMP: the inputs, the written files and a log of the
-- texts sent. The Linux and the Windows build run it on the same inputs;
-- same-output.sh then wants every file the same, byte for byte.
local H = require "harness"
local B = require "bmp"

assert(ToBMP ~= nil, "this build has no ToBMP")

-- A fixed byte sequence, so that both runs build the same files.
local seed = 20261222
local function bytes(n)
  local out = {}
  for i = 1, n do
    seed = (seed * 1103515245 + 12345) % 2147483648
    out[i] = string.char(math.floor(seed / 65536) % 256)
  end
  return table.concat(out)
end
local function palette(n)
  local p = {}
  for i = 1, n do
    local c = bytes(3)
    p[i] = {c:byte(1), c:byte(2), c:byte(3)}
  end
  return p
end
-- Random rows of `width` pixels at `bits`, stored bottom row first.
local function data(width, height, bits)
  local rows = {}
  for r = 1, height do rows[r] = bytes(math.floor((width * bits + 7) / 8)) end
  return B.rows(rows)
end

local samples = {
  {"rgb24_odd_width", {width = 37, height = 23, bits = 24, data = data(37, 23, 24)}},
  {"rgb24_top_down", {width = 13, height = -7, bits = 24, data = data(13, 7, 24)}},
  {"rgb32", {width = 9, height = 5, bits = 32, data = data(9, 5, 32)}},
  {"rgb32_fields", {width = 6, height = 4, bits = 32, compression = 3,
                    masks = {0x0000FF00, 0x00FF0000, 0xFF000000}, data = data(6, 4, 32)}},
  {"rgb16_555", {width = 11, height = 6, bits = 16, data = data(11, 6, 16)}},
  {"rgb16_565", {width = 10, height = 4, bits = 16, compression = 3,
                 masks = {0xF800, 0x07E0, 0x001F}, data = data(10, 4, 16)}},
  {"gray8", {width = 17, height = 9, bits = 8, palette = B.gray_palette(256), data = data(17, 9, 8)}},
  {"indexed8", {width = 7, height = 3, bits = 8, palette = palette(256), data = data(7, 3, 8)}},
  {"indexed4", {width = 15, height = 5, bits = 4, palette = palette(16), data = data(15, 5, 4)}},
  {"indexed2", {width = 9, height = 3, bits = 2, palette = palette(4), data = data(9, 3, 2)}},
  {"bw1", {width = 21, height = 4, bits = 1, palette = B.bw, data = data(21, 4, 1)}},
  {"wb1", {width = 8, height = 2, bits = 1, palette = B.wb, data = data(8, 2, 1)}},
  -- Runs, an absolute run, a delta, end of line and end of bitmap.
  {"rle8", {width = 8, height = 3, bits = 8, compression = 1, palette = palette(256),
            data = "\4\1\0\3\2\3\4\0\1\0\0\0\0\2\1\1\5\6\0\1"}},
  {"rle4", {width = 8, height = 2, bits = 4, compression = 2, palette = palette(16),
            data = "\5\18\0\3\52\80\0\0\8\171\0\1"}},
  -- OS/2 version 2 headers: RLE24 (runs, an absolute run with its pad byte,
  -- an end of line, a delta, end of bitmap) and a 1-bit Huffman code (end of
  -- line, 3 white, 5 black, end of line, 8 white) with either kind of table.
  {"rle24", {info_size = 64, width = 8, height = 3, bits = 24, compression = 4,
             data = "\3\10\20\30\0\3\1\2\3\4\5\6\7\8\9\0\2\40\50\60\0\0"
                    .. "\0\2\2\1\6\1\2\3\0\1"}},
  {"huffman_wb", {info_size = 64, width = 8, height = 2, bits = 1, compression = 3,
                  palette = B.wb, data = "\0\24\48\1\152"}},
  {"huffman_indexed", {info_size = 64, width = 8, height = 2, bits = 1, compression = 3,
                       palette = palette(2), data = "\0\24\48\1\152"}},
  -- Every channel value from 0 to 1.0 in blue, and values beyond both ends.
  {"rgba64", {width = 129, height = 64, bits = 64, data = (function()
    local out = {}
    for i = 0, 129 * 64 - 1 do
      out[#out + 1] = B.le16(i - 32) .. B.le16((i * 7) % 8400 - 100) .. B.le16(8192 - i) .. B.le16(i)
    end
    return table.concat(out)
  end)()}},
}
local examples = os.getenv("OKU_EXAMPLES")
for _, name in ipairs{"bands_rle8", "checker1", "plasma4", "sunset24", "sunset8"} do
  samples[#samples + 1] = {name, H.read(examples .. "/images/" .. name .. ".bmp")}
end

local log = {}
for _, s in ipairs(samples) do
  local name, recipe = s[1], s[2]
  local input = H.write(name .. ".in.bmp", type(recipe) == "string" and recipe or B.build(recipe))
  H.reset()
  local image = FromBMP(input)
  local written = image ~= nil and ToBMP(image, H.path(name .. ".out.bmp"))
  log[#log + 1] = name .. "\t" .. tostring(written) .. "\t" .. table.concat(H.texts, " ")
end
H.write("texts.log", table.concat(log, "\n") .. "\n")
print(#samples .. " samples written")
