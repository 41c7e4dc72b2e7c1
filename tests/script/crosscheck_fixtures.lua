-- Small files of each depth and encoding that the reader takes, made from a
-- fixed seed: tests/references/crosscheck.lua holds their pixels. Each
-- fixture is {name, the file's fields for B.build, those of the copy a peer
-- reads (or nil), bits per channel that the reference holds (or nil: all)}.
local B = require "bmp"

-- The multiplier is split in halves so that every product stays exact in a
-- double: a 32-bit interpreter computing in the x87's wider registers would
-- otherwise round the whole product differently and make other files.
local seed = 12345
local function byte()
  local high = (seed * 16838) % 32768
  seed = (high * 65536 + seed * 20077 + 12345) % 2147483648
  return math.floor(seed / 65536) % 256
end
local function bytes(n)
  local out = {}
  for i = 1, n do out[i] = string.char(byte()) end
  return table.concat(out)
end
local function palette(n)
  local p = {}
  for i = 1, n do p[i] = {byte(), byte(), byte()} end
  return p
end

-- Random indices below `colors`, row by row, and the rows packed at `bits`.
local function random_indices(width, height, colors)
  local rows = {}
  for r = 1, height do
    rows[r] = {}
    for x = 1, width do rows[r][x] = byte() % colors end
  end
  return rows
end
local function pack(rows, bits)
  local out = {}
  for r, indices in ipairs(rows) do
    local row, acc, used = {}, 0, 0
    for _, v in ipairs(indices) do
      acc = acc * 2 ^ bits + v
      used = used + bits
      if used == 8 then row[#row + 1], acc, used = string.char(acc), 0, 0 end
    end
    if used > 0 then row[#row + 1] = string.char(acc * 2 ^ (8 - used)) end
    out[r] = table.concat(row)
  end
  return out
end

-- An indexed file; `peer_bits` gives the depth of the copy that a peer
-- reads, for depths it does not take itself (the same indices and table,
-- stored at 8 bits).
local function indexed(name, width, height, bits, colors, peer_bits)
  local rows = random_indices(width, math.abs(height), colors)
  local table_ = palette(colors)
  local function fields(b)
    return {width = width, height = height, bits = b, palette = table_, data = B.rows(pack(rows, b))}
  end
  return {name, fields(bits), peer_bits and fields(peer_bits)}
end

local function two_colour(name, width, height, colours)
  local rows = random_indices(width, math.abs(height), 2)
  return {name, {width = width, height = height, bits = 1, palette = colours,
                 data = B.rows(pack(rows, 1))}}
end

-- Direct-colour rows of random bytes: every bit pattern of the pixels turns
-- up, unused mask bits included.
local function direct(name, width, height, bits, masks, precision)
  local rows = {}
  for r = 1, math.abs(height) do rows[r] = bytes(width * bits / 8) end
  return {name, {width = width, height = height, bits = bits, masks = masks,
                 compression = masks and 3 or 0, data = B.rows(rows)}, nil, precision}
end

-- An RLE stream (given as bytes) with a 16-entry table; a peer reads it as
-- it stands.
local function rle(name, width, height, bits, stream)
  return {name, {width = width, height = height, bits = bits, compression = bits == 8 and 1 or 2,
                 palette = palette(16), data = string.char(unpack(stream))}}
end

return {
  indexed("8-bit", 7, 5, 8, 256),
  indexed("8-bit, 20 colours", 6, 3, 8, 20),
  indexed("8-bit, top row first", 5, -4, 8, 256),
  indexed("4-bit", 9, 3, 4, 16),
  indexed("4-bit, 5 colours, top row first", 11, -2, 4, 5),
  indexed("2-bit (a peer reads it at 8 bits)", 7, 3, 2, 4, 8),
  indexed("1-bit, two colours", 13, 3, 1, 2),
  two_colour("1-bit black and white", 19, 3, B.bw),
  two_colour("1-bit white and black, top row first", 9, -2, B.wb),
  direct("24-bit", 7, 3, 24),
  direct("24-bit, top row first", 5, -2, 24),
  direct("32-bit", 5, 3, 32),
  direct("32-bit, masks red and blue swapped", 4, -2, 32, {0xFF, 0xFF00, 0xFF0000}),
  -- 16-bit channels are shifted here and scaled by ImageMagick: only their
  -- top bits are held to a reference.
  direct("16-bit 5-5-5", 5, 3, 16, nil, {5, 5, 5}),
  direct("16-bit 5-6-5 masks", 6, 2, 16, {0xF800, 0x07E0, 0x001F}, {5, 6, 5}),
  -- Bottom row: a run of 3, an absolute run of 3 with its pad byte, end of
  -- line; a run of 6; a move of two pixels right, a run of 2, end of bitmap.
  rle("RLE8", 6, 3, 8, {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 6, 5, 0, 0, 0, 2, 2, 0, 2, 7, 0, 1}),
  -- A run of 5 alternating two indices, an absolute run of 3 nibbles; a run
  -- of 8; end of bitmap.
  rle("RLE4", 8, 2, 4, {5, 0x12, 0, 3, 0x34, 0x50, 0, 0, 8, 0x9A, 0, 0, 0, 1}),
}
