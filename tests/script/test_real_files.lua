-- BMP files that nobody here made (scripts/fetch-samples.sh): a suite of
-- good (g), questionable (q) and bad (b) files and an image library's own
-- test images (more). Each picture is held to ImageMagick's reading where
-- that reading is right, to the other files of the suite that store the
-- same picture differently, and to what ToBMP makes of it.
local H = require "harness"

local dir = os.getenv("OKU_SAMPLES")
if not H.has_methods then
  print("skipped: this host installs no LBitmapData methods")
  H.done()
  return
end
if dir == nil or H.read(dir .. "/complete") == nil then
  print("skipped: no sample files (scripts/fetch-samples.sh DIR, then OKU_SAMPLES=DIR)")
  H.done()
  return
end

local function sample(name) return dir .. "/" .. name .. ".bmp" end

local function read(name)
  H.reset()
  local image = FromBMP(sample(name))
  H.check(image, name .. " refused: " .. table.concat(H.statuses(), ", "))
  return image
end

-- Files that ImageMagick reads as they are meant, with the bits per channel
-- that agree: 16-bit channels are shifted here and scaled there. (Wider
-- channels, as in q/rgb32-111110, are scaled there and rounded.)
local agreed = {
  {"g/pal1"}, {"g/pal1bg"}, {"g/pal1wb"}, {"g/pal4"}, {"g/pal4rle"}, {"g/pal8"}, {"g/pal8-0"},
  {"g/pal8nonsquare"}, {"g/pal8os2"}, {"g/pal8rle"}, {"g/pal8topdown"}, {"g/pal8v4"},
  {"g/pal8v5"}, {"g/pal8w124"}, {"g/pal8w125"}, {"g/pal8w126"},
  {"g/rgb16-565", {5, 6, 5}}, {"g/rgb16-565pal", {5, 6, 5}}, {"g/rgb16", {5, 5, 5}},
  {"g/rgb24"}, {"g/rgb24pal"}, {"g/rgb32"}, {"g/rgb32bf"},
  {"q/pal1p1"}, {"q/pal4rletrns"}, {"q/pal8offs"}, {"q/pal8os2sp"}, {"q/pal8os2v2-16"},
  {"q/pal8rletrns"}, {"q/rgb16-231"}, {"q/rgb24largepal"}, {"q/rgb24lprof"}, {"q/rgb24prof"},
  {"q/rgb32bf-xbgr"}, {"q/rgb32fakealpha"},
  {"q/rgba16-4444", {4, 4, 4}}, {"q/rgba32"},
  {"more/hopper"}, {"more/hopper_emboss"}, {"more/hopper_rle8"}, {"more/hopper_rle8_greyscale"},
  {"more/hopper_rle8_row_overflow"}, {"more/pal8_offset"}, {"more/rgb32bf-abgr"},
  {"more/rgb32bf-rgba"},
}

-- The same picture stored in other ways: each file reads the same pixels as
-- the first of its group. ImageMagick misreads the 64-byte OS/2 header.
local groups = {
  {"g/pal8", "g/pal8-0", "g/pal8os2", "g/pal8rle", "g/pal8topdown", "g/pal8v4", "g/pal8v5",
   "q/pal8offs", "q/pal8os2sp", "q/pal8os2v2", "q/pal8os2v2-16", "q/pal8oversizepal",
   "b/rletopdown", "b/badpalettesize"},
  {"g/rgb24", "g/rgb24pal", "g/rgb32", "g/rgb32bf", "q/rgb24largepal", "q/rgb24lprof",
   "q/rgb24prof", "q/rgb32bf-xbgr", "q/rgb32fakealpha", "more/rgb32bf-abgr"},
  {"g/pal1", "g/pal1wb", "b/badbitssize", "b/baddens1", "b/baddens2", "b/badheadersize",
   "b/badplanes"},
  {"g/pal4", "g/pal4rle"},
  {"g/rgb16-565", "g/rgb16-565pal"},
}

-- Files that hold no pixels this reader can give: refused, with nothing
-- else said.
local refused = {
  "b/badbitcount", "b/badwidth", "b/reallybig", "b/shortfile", "q/rgb24jpeg", "q/rgb24png",
  "more/l2rgb_read",
}

local function pixels_of(image)
  local out = {}
  for y = 0, image:Height() - 1 do
    for x = 0, image:Width() - 1 do
      local c = image:GetColor(x, y)
      out[#out + 1] = string.char(c[1], c[2], c[3])
    end
  end
  return table.concat(out)
end

if not H.windows and not H.memcheck then
  -- cmd.exe cannot start the Linux convert.
  for _, f in ipairs(agreed) do
    H.case("as ImageMagick reads it: " .. f[1], function()
      local difference = H.first_difference(read(f[1]), H.decode_elsewhere(sample(f[1])), f[2])
      H.check(difference == nil, f[1] .. ": " .. tostring(difference))
    end)
  end
end

for _, group in ipairs(groups) do
  H.case("the same picture however stored: " .. group[1], function()
    local reference = read(group[1])
    local want = pixels_of(reference)
    for i = 2, #group do
      local image = read(group[i])
      H.eq({image:Width(), image:Height()}, {reference:Width(), reference:Height()}, group[i])
      H.check(pixels_of(image) == want, group[i] .. " differs from " .. group[1])
    end
  end)
end

H.case("files without readable pixels are refused", function()
  for _, name in ipairs(refused) do
    H.reset()
    H.eq(FromBMP(sample(name)), nil, name)
    H.eq(H.statuses(), {"FromBMP:FAIL"}, name .. " texts")
  end
end)

-- Every file, the bad ones included, is read or refused cleanly, and what is
-- read comes back from ToBMP as the same image.
for _, set in ipairs({"g", "q", "b", "more"}) do
  H.case("read or refused, and written back: every file in " .. set, function()
    local names = {}
    local folder = H.quote(H.native(dir .. "/" .. set))
    local listing = H.exec((H.windows and "dir /b " or "ls ") .. folder)
    for name in listing:gmatch("([^\r\n]+)%.bmp") do names[#names + 1] = name end
    H.check(#names > 5, "files found in " .. set)
    for _, name in ipairs(names) do
      H.reset()
      local image = FromBMP(sample(set .. "/" .. name))
      local status = H.statuses()
      if image == nil then
        H.eq(status, {"FromBMP:FAIL"}, name .. " texts")
      else
        H.eq(status, {"FromBMP:OK"}, name .. " texts")
        local copy = H.path("copy.bmp")
        H.check(ToBMP(image, copy), name .. ": ToBMP failed")
        local back = FromBMP(copy)
        H.check(back, name .. ": the copy was refused")
        local same
        local resolution = image:Resolution()
        if resolution > 0 and resolution <= 214748 then
          same = back:IsEqual(image)
        else
          -- 0 dots per inch reads back as the default, and the pixels per
          -- metre of more than 214748 wrap when written.
          same = pixels_of(back) == pixels_of(image)
        end
        H.check(same, name .. " changed on the way back")
        back:Delete()
      end
    end
  end)
end

H.done()
