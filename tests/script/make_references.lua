-- Prints a reference file of tests/references from our reader, with each
-- entry's check by a peer installed here: ImageMagick's convert, and for
-- files it refuses Pillow (/usr/bin/python3 with PIL). An entry that no peer
-- confirms is marked UNCHECKED: check it by hand, or leave it out.
--   OKU_MODULE=build/oku_BMP.so LUA_PATH='tests/script/?.lua;;' \
--     lua5.1 tests/script/make_references.lua crosscheck|samples [SAMPLES DIR]
local H = require "harness"
local B = require "bmp"
local what, dir = arg[1], arg[2] or "build-samples"

local function version(package)
  local p = assert(io.popen("dpkg-query -W -f '${Version}' " .. package .. " 2>/dev/null"))
  local v = p:read("*a")
  p:close()
  return v ~= "" and v or "not installed"
end
local im = "ImageMagick " .. version("imagemagick-6.q16") .. " (imagemagick-6.q16)"
local pil = "Pillow " .. version("python3-pil") .. " (python3-pil)"

local function pillow(path)
  local p = assert(io.popen("/usr/bin/python3 -c 'import sys; from PIL import Image; " ..
    "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' " ..
    H.quote(path) .. " 2>/dev/null"))
  local out = p:read("*a")
  p:close()
  return out
end

-- Which peer agrees with our reading of `path` (the peer's copy `peer_path`).
local function checked(image, peer_path, precision, with_pillow)
  local theirs = H.decode_elsewhere(peer_path)
  local difference = H.first_difference(image, theirs, precision)
  if difference == nil then return "im" end
  if not with_pillow then return nil, "ImageMagick: " .. difference end
  local pil_difference = H.first_difference(image, pillow(peer_path), precision)
  if pil_difference == nil then return "pil" end
  return nil, "ImageMagick: " .. difference .. "; Pillow: " .. pil_difference
end

local function precision_text(p)
  return p and string.format(", precision = {%d, %d, %d}", p[1], p[2], p[3]) or ""
end

local out = {}
local function emit(line) out[#out + 1] = line end
if what == "crosscheck" then
  emit("-- The pixels of each file of tests/script/crosscheck_fixtures.lua, as our")
  emit("-- reader gives them and a peer confirmed: made by")
  emit("-- tests/script/make_references.lua crosscheck (see README.md here).")
  emit("-- 16-bit files hold only the top bits of each channel (precision): we shift")
  emit("-- a 5-bit 31 to 248, ImageMagick scales it to 255, and the bits below the")
  emit("-- precision are cleared on both sides before they are compared.")
else
  emit("-- The pixels of sample files (tests/references/samples.sha256) as our")
  emit("-- reader gives them and a peer confirmed: made by")
  emit("-- tests/script/make_references.lua samples (see README.md here). 16-bit")
  emit("-- channels are shifted here and scaled by the peers: those files keep only")
  emit("-- the top bits of each channel (precision), cleared below on both sides.")
end
emit("return {")
emit(string.format("  peers = {\n    im = %q,\n    pil = %q,\n  },", im, pil))

if what == "crosscheck" then
  emit("  -- name = {RGB hex, rows top first; precision: bits per channel held;")
  emit("  -- checked: the peer whose reading agreed, or hand}")
  for i, f in ipairs(require "crosscheck_fixtures") do
    local path = H.write("ref" .. i .. ".bmp", B.build(f[2]))
    local image = assert(FromBMP(path), f[1])
    local peer = f[3] and H.write("ref" .. i .. "_peer.bmp", B.build(f[3])) or path
    local by, why = checked(image, peer, f[4], false)
    local rows = {}
    local bytes = H.pixels(image, f[4])
    local stride = image:Width() * 3
    for r = 0, image:Height() - 1 do
      rows[#rows + 1] = (bytes:sub(r * stride + 1, (r + 1) * stride):gsub(".", function(c)
        return string.format("%02x", c:byte())
      end))
    end
    if not by then emit("  -- UNCHECKED: " .. why) end
    emit(string.format("  [%q] = {%q%s, checked = %q},", f[1], table.concat(rows, " "),
                       precision_text(f[4]), by or "UNCHECKED"))
  end
elseif what == "samples" then
  -- The files whose pixels a peer reads as they are meant, with the bits per
  -- channel that agree.
  local names = {
    {"g/pal1"}, {"g/pal1bg"}, {"g/pal1wb"}, {"g/pal4"}, {"g/pal4rle"}, {"g/pal8"}, {"g/pal8-0"},
    {"g/pal8nonsquare"}, {"g/pal8os2"}, {"g/pal8rle"}, {"g/pal8topdown"}, {"g/pal8v4"},
    {"g/pal8v5"}, {"g/pal8w124"}, {"g/pal8w125"}, {"g/pal8w126"},
    {"g/rgb16-565", {5, 6, 5}}, {"g/rgb16-565pal", {5, 6, 5}}, {"g/rgb16", {5, 5, 5}},
    {"g/rgb24"}, {"g/rgb24pal"}, {"g/rgb32"}, {"g/rgb32bf"},
    {"q/pal1p1"}, {"q/pal4rletrns"}, {"q/pal8offs"}, {"q/pal8os2sp"}, {"q/pal8os2v2-16"},
    {"q/pal8rletrns"}, {"q/rgb16-231"}, {"q/rgb24largepal"}, {"q/rgb24lprof"}, {"q/rgb24prof"},
    {"q/rgb32bf-xbgr"}, {"q/rgb32fakealpha"},
    {"q/rgba16-4444", {4, 4, 4}}, {"q/rgba32"},
    {"more/hopper"}, {"more/hopper_emboss"}, {"more/hopper_rle8"},
    {"more/hopper_rle8_greyscale"}, {"more/hopper_rle8_row_overflow"}, {"more/pal8_offset"},
    {"more/rgb32bf-abgr"}, {"more/rgb32bf-rgba"},
    {"b/badfilesize"}, {"q/pal8os2v2"}, {"more/hopper_emboss_more"},
  }
  emit("  -- name = {width, height, digest of the RGB pixels (H.digest) with each")
  emit("  -- channel cut to its precision; checked: the peer whose reading agreed,")
  emit("  -- or hand}")
  for _, n in ipairs(names) do
    local path = dir .. "/" .. n[1] .. ".bmp"
    local image = assert(FromBMP(path), n[1])
    local by, why = checked(image, path, n[2], true)
    if not by then emit("  -- UNCHECKED: " .. why) end
    emit(string.format("  [%q] = {%d, %d, %q%s, checked = %q},", n[1], image:Width(),
                       image:Height(), H.digest(H.pixels(image, n[2])), precision_text(n[2]),
                       by or "UNCHECKED"))
  end
else
  io.stderr:write("make_references.lua: crosscheck or samples\n")
  os.exit(2)
end
emit("}")
print(table.concat(out, "\n"))
