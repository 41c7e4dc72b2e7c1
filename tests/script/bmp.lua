-- Builds BMP files in memory for tests, field by field.
local B = {}

function B.le32(v)
  v = v % 4294967296
  return string.char(v % 256, math.floor(v / 256) % 256, math.floor(v / 65536) % 256,
                     math.floor(v / 16777216) % 256)
end

function B.le16(v)
  v = v % 65536
  return string.char(v % 256, math.floor(v / 256) % 256)
end

-- Bytes of one stored row of `width` pixels at `bits`, padded to 4.
function B.row_bytes(width, bits)
  return math.floor((width * bits + 31) / 32) * 4
end

-- recipe fields: width, height (negative: top-down), bits, compression,
-- palette = {{r,g,b},...}, clr_used, off_bits (default: right after the
-- table), xppm, masks = {r,g,b}, info_size (40), data (raw pixel bytes),
-- magic ("BM").
function B.build(s)
  local palette = s.palette or {}
  local table_bytes = {}
  for i, c in ipairs(palette) do
    table_bytes[i] = string.char(c[3], c[2], c[1], 0)
  end
  local table_str = table.concat(table_bytes)
  local info_size = s.info_size or 40
  local masks = ""
  if s.masks then masks = B.le32(s.masks[1]) .. B.le32(s.masks[2]) .. B.le32(s.masks[3]) end
  local data = s.data or ""
  -- Masks follow a 40-byte info header; a longer header holds them itself.
  local extra = ""
  if info_size > 40 then
    extra = masks .. string.rep("\0", math.max(0, info_size - 40 - #masks))
    masks = ""
  end
  local off = s.off_bits or (14 + 40 + #extra + #masks + #table_str)
  local header = "BM" .. B.le32(off + #data) .. B.le16(0) .. B.le16(0) .. B.le32(off)
    .. B.le32(info_size) .. B.le32(s.width) .. B.le32(s.height) .. B.le16(1)
    .. B.le16(s.bits) .. B.le32(s.compression or 0) .. B.le32(#data)
    .. B.le32(s.xppm or 2835) .. B.le32(s.xppm or 2835)
    .. B.le32(s.clr_used or #palette) .. B.le32(0)
  if s.magic then header = s.magic .. header:sub(3) end
  return header .. extra .. masks .. table_str .. data
end

-- Uncompressed rows, given top row first as strings of pixel bytes; pads
-- each to 4 bytes and stores them bottom row first.
function B.rows(rows)
  local out = {}
  for i = #rows, 1, -1 do
    local r = rows[i]
    out[#out + 1] = r .. string.rep("\0", (4 - #r % 4) % 4)
  end
  return table.concat(out)
end

B.bw = {{0, 0, 0}, {255, 255, 255}}
B.wb = {{255, 255, 255}, {0, 0, 0}}

function B.gray_palette(n)
  local p = {}
  for i = 0, n - 1 do
    local v = math.floor(i * 255 / math.max(1, n - 1))
    p[#p + 1] = {v, v, v}
  end
  return p
end

return B
