-- The LBitmapData methods as scripts meet them: queries, colours, comparison,
-- release, printing and where each method finds its arguments. They need a
-- host that installs the methods (okuhost); the stock interpreters skip.
local H = require "harness"
local B = require "bmp"

if not H.has_methods then
  print("skipped: this host installs no LBitmapData methods")
  H.done()
  return
end

local function count(...) return select("#", ...) end

-- Raises inside pcall and gives the message; fails when nothing is raised.
local function raises(fn, ...)
  local ok, err = pcall(fn, ...)
  H.check(not ok, "expected an error")
  return tostring(err)
end

local function has(text, part)
  H.check(text:find(part, 1, true), "expected " .. string.format("%q", part) .. " in " .. text)
end

local files = {
  gray8 = H.write("m_gray8.bmp", B.build{
    width = 3, height = 2, bits = 8, palette = B.gray_palette(256),
    data = B.rows{"\1\2\3", "\4\5\6"}}),
  -- Width 10: the second byte of each row holds two pixels and six spare bits.
  bw10 = H.write("m_bw10.bmp", B.build{
    width = 10, height = 2, bits = 1, palette = B.bw,
    data = B.rows{"\128\64", "\127\128"}}),
  -- The same colours with the table white, black; the spare bits of the rows
  -- differ once the reader has turned the bits round.
  wb10 = H.write("m_wb10.bmp", B.build{
    width = 10, height = 2, bits = 1, palette = B.wb,
    data = B.rows{"\127\128", "\128\127"}}),
  bw16 = H.write("m_bw16.bmp", B.build{
    width = 16, height = 1, bits = 1, palette = B.bw, xppm = 0,
    data = B.rows{"\1\128"}}),
  -- Two colours that are not black and white stay indexed.
  two1 = H.write("m_two1.bmp", B.build{
    width = 3, height = 1, bits = 1, palette = {{10, 20, 30}, {200, 100, 50}},
    data = B.rows{"\160"}}),
  pal4 = H.write("m_pal4.bmp", B.build{
    width = 5, height = 1, bits = 4,
    palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {1, 2, 3}},
    data = B.rows{"\18\52\0"}}),
  -- A table of two entries, a pixel with index 5.
  short8 = H.write("m_short8.bmp", B.build{
    width = 2, height = 1, bits = 8, palette = {{9, 8, 7}, {6, 5, 4}},
    data = B.rows{"\1\5"}}),
  -- Stored blue, green, red; a 16-bit pixel 0x7FFF and one of 0x001F.
  rgb24 = H.write("m_rgb24.bmp", B.build{
    width = 3, height = 1, bits = 24, data = B.rows{"\30\20\10\0\0\0\255\255\255"}}),
  rgb16 = H.write("m_rgb16.bmp", B.build{
    width = 2, height = 1, bits = 16, data = B.rows{"\255\127\31\0"}}),
}
files.gray8_again = H.write("m_gray8_again.bmp", H.read(files.gray8))
files.gray8_dpi = H.write("m_gray8_dpi.bmp", B.build{
  width = 3, height = 2, bits = 8, palette = B.gray_palette(256), xppm = 3780,
  data = B.rows{"\1\2\3", "\4\5\6"}})
files.gray8_pixel = H.write("m_gray8_pixel.bmp", B.build{
  width = 3, height = 2, bits = 8, palette = B.gray_palette(256),
  data = B.rows{"\1\2\3", "\4\5\7"}})

local function open(name)
  local image = FromBMP(files[name])
  H.check(image ~= nil, "could not read " .. name)
  return image
end

local queries = {"Width", "Height", "Padding", "Stride", "Bpp", "Resolution",
                 "IsRGB", "IsGray", "IsIndexed", "IsBW"}
local tests = {"IsRGB", "IsGray", "IsIndexed", "IsBW"}

H.case("queries give the record's figures and exactly one format test is true", function()
  local cases = {
    -- name, width, height, stride, padding, bpp, resolution, format test
    {"gray8", 3, 2, 3, 1, 8, 72, "IsIndexed"},
    {"gray8_dpi", 3, 2, 3, 1, 8, 96, "IsIndexed"},
    {"bw10", 10, 2, 2, 2, 1, 72, "IsBW"},
    {"bw16", 16, 1, 2, 1, 1, 200, "IsBW"},
    {"two1", 3, 1, 3, 1, 8, 72, "IsIndexed"},
    {"pal4", 5, 1, 5, 1, 8, 72, "IsIndexed"},
    {"rgb24", 3, 1, 9, 1, 24, 72, "IsRGB"},
    {"rgb16", 2, 1, 6, 1, 24, 72, "IsRGB"},
  }
  for _, c in ipairs(cases) do
    local image = open(c[1])
    local got = {image:Width(), image:Height(), image:Stride(), image:Padding(), image:Bpp(),
                 image:Resolution()}
    H.eq(got, {c[2], c[3], c[4], c[5], c[6], c[7]}, c[1] .. " figures")
    for _, t in ipairs(tests) do H.eq(image[t](image), t == c[8], c[1] .. ":" .. t) end
  end
end)

H.case("queries read self only and ignore further arguments", function()
  local image = open("gray8")
  H.eq({image:Width(1, 2), image:Height("x"), image:Bpp(image), image:IsIndexed(false)},
       {3, 2, 8, true}, "with extra arguments")
  H.eq(count(image:Width(1, 2)), 1, "result count")
end)

H.case("a self that is not an image raises the type error", function()
  local image = open("gray8")
  for _, q in ipairs(queries) do
    local method = image[q]
    has(raises(method), "userdata expected, got no value")
    has(raises(method, 5), "userdata expected, got number")
    has(raises(method, io.stdout), "LBitmapData expected, got userdata")
  end
end)

H.case("GetColor gives each pixel's colour whatever the format", function()
  local cases = {
    {"gray8", 0, 0, {1, 1, 1}}, {"gray8", 2, 0, {3, 3, 3}}, {"gray8", 2, 1, {6, 6, 6}},
    -- Black-and-white: the most significant bit is the leftmost pixel.
    {"bw10", 0, 0, {255, 255, 255}}, {"bw10", 1, 0, {0, 0, 0}}, {"bw10", 8, 0, {0, 0, 0}},
    {"bw10", 9, 0, {255, 255, 255}}, {"bw10", 0, 1, {0, 0, 0}}, {"bw10", 8, 1, {255, 255, 255}},
    {"wb10", 0, 0, {255, 255, 255}}, {"wb10", 1, 0, {0, 0, 0}}, {"wb10", 9, 0, {255, 255, 255}},
    {"wb10", 0, 1, {0, 0, 0}}, {"wb10", 8, 1, {255, 255, 255}},
    {"bw16", 7, 0, {255, 255, 255}}, {"bw16", 8, 0, {255, 255, 255}}, {"bw16", 15, 0, {0, 0, 0}},
    {"two1", 0, 0, {200, 100, 50}}, {"two1", 1, 0, {10, 20, 30}}, {"two1", 2, 0, {200, 100, 50}},
    {"pal4", 0, 0, {255, 0, 0}}, {"pal4", 1, 0, {0, 255, 0}}, {"pal4", 2, 0, {0, 0, 255}},
    {"pal4", 3, 0, {1, 2, 3}}, {"pal4", 4, 0, {0, 0, 0}},
    -- An index beyond the two entries of the table: an unused entry, black.
    {"short8", 0, 0, {6, 5, 4}}, {"short8", 1, 0, {0, 0, 0}},
    {"rgb24", 0, 0, {10, 20, 30}}, {"rgb24", 1, 0, {0, 0, 0}}, {"rgb24", 2, 0, {255, 255, 255}},
    -- 16-bit channels are shifted into place, not scaled.
    {"rgb16", 0, 0, {248, 248, 248}}, {"rgb16", 1, 0, {0, 0, 248}},
  }
  local images = {}
  for _, c in ipairs(cases) do
    images[c[1]] = images[c[1]] or open(c[1])
    H.eq(images[c[1]]:GetColor(c[2], c[3]), c[4], c[1] .. " (" .. c[2] .. ", " .. c[3] .. ")")
  end
end)

H.case("GetColor gives a fresh table holding exactly the keys 1, 2 and 3", function()
  local image = open("pal4")
  local a, b = image:GetColor(1, 0), image:GetColor(1, 0)
  H.check(a ~= b, "the same table twice")
  a[1] = 99
  H.eq(b, {0, 255, 0}, "second table after changing the first")
  local keys = 0
  for k in pairs(b) do
    keys = keys + 1
    H.check(k == 1 or k == 2 or k == 3, "key " .. tostring(k))
  end
  H.eq(keys, 3, "number of keys")
  H.eq(H.statuses(), {"FromBMP:OK"}, "texts")
end)

H.case("GetColor outside the image gives no values and no text", function()
  local image = open("gray8")  -- 3 x 2
  H.reset()
  local outside = {{-1, 0}, {0, -1}, {3, 0}, {0, 2}, {3, 2}, {-1, -1},
                   {2 ^ 31, 0}, {-2 ^ 31, 0}, {1e15, 1e15}}
  -- Coordinates are what luaL_checkinteger makes of them: where lua_Integer
  -- has 32 bits (Windows), 2^32 becomes 0 and lands inside.
  if string.format("%d", 2 ^ 32) == "4294967296" then outside[#outside + 1] = {0, 2 ^ 32} end
  for _, at in ipairs(outside) do
    H.eq(count(image:GetColor(at[1], at[2])), 0, "results at " .. at[1] .. ", " .. at[2])
  end
  H.eq(H.texts, {}, "texts")
  H.eq(image:GetColor(2, 1), {6, 6, 6}, "the last pixel")
end)

H.case("GetColor counts its arguments from the top: y, then x, then self", function()
  local image = open("gray8")
  -- image:GetColor(x): x is taken as y and the image as x.
  has(raises(image.GetColor, image, 1), "number expected, got userdata")
  -- image:GetColor(x, y, z): z is y, y is x, and x stands where self should.
  has(raises(image.GetColor, image, 1, 1, 1), "userdata expected, got number")
  has(raises(image.GetColor, image, 1, "y"), "number expected, got string")
  has(raises(image.GetColor, 1, 1), "userdata expected, got no value")
  has(raises(image.GetColor), "number expected, got no value")
  -- A numeric string is a number to the Lua state.
  H.eq(image:GetColor("2", "1"), {6, 6, 6}, "numeric strings")
end)

H.case("FromBMP(p):GetColor(0, 0) reads an image nothing else refers to", function()
  H.eq(FromBMP(files.pal4):GetColor(0, 0), {255, 0, 0}, "pal4")
  H.eq(FromBMP(files.gray8):GetColor(0, 1), {4, 4, 4}, "gray8")
end)

H.case("IsEqual compares self with the image given", function()
  local a, again = open("gray8"), open("gray8_again")
  H.eq(a:IsEqual(a), true, "with itself")
  H.eq(a:IsEqual(again), true, "the same file read twice")
  H.eq(again:IsEqual(a), true, "reversed")
  for _, other in ipairs{"gray8_dpi", "gray8_pixel", "pal4", "bw10"} do
    H.eq(a:IsEqual(open(other)), false, "gray8 against " .. other)
  end
  local bw, wb = open("bw10"), open("wb10")
  for x = 0, 9 do
    H.eq(bw:GetColor(x, 0), wb:GetColor(x, 0), "colour at " .. x)
  end
  H.eq(bw:IsEqual(wb), false, "the same colours, other spare bits")
  H.eq(H.statuses(), {"FromBMP:OK", "FromBMP:OK", "FromBMP:OK", "FromBMP:OK", "FromBMP:OK",
                      "FromBMP:OK", "FromBMP:OK", "FromBMP:OK"}, "texts")
  has(raises(a.IsEqual, a, 5), "userdata expected, got number")
  has(raises(a.IsEqual, a), "userdata expected, got no value")
  has(raises(a.IsEqual, 5, a), "userdata expected, got number")
end)

H.case("a released image answers queries with nothing and methods with a text", function()
  local image = open("gray8")
  local other = open("gray8_again")
  local before = tostring(image)
  image:Delete()
  H.reset()
  for _, q in ipairs(queries) do
    H.eq(count(image[q](image)), 0, q .. " results")
  end
  H.eq(H.texts, {}, "texts from the queries")
  H.eq(tostring(image), before, "tostring after Delete")

  local cases = {
    {"GetColor", function() return image:GetColor(0, 0) end, {}},
    {"IsEqual, self released", function() return image:IsEqual(other) end, {false}},
    {"IsEqual, other released", function() return other:IsEqual(image) end, {false}},
    -- The other image is taken first; when it is released, self is not examined.
    {"IsEqual, other released, self no image", function() return other.IsEqual(5, image) end,
     {false}},
  }
  for _, c in ipairs(cases) do
    H.reset()
    H.eq({c[2]()}, c[3], c[1] .. " results")
    local method = c[1]:match("^%a+")
    H.eq(H.texts, {"Error in function " .. method .. " - No image"}, c[1] .. " texts")
  end
  H.eq(other:Width(), 3, "the other image is live")
end)

H.case("Delete releases the last argument, twice is harmless", function()
  local a, b = open("gray8"), open("pal4")
  a:Delete(b)
  H.eq({a:Width(), count(b:Width())}, {3, 0}, "a live, b released")
  b:Delete()
  b:Delete()
  a:Delete()
  a:Delete()
  H.eq(count(a:Width()), 0, "a released")
  H.eq(count(a:Delete()), 0, "Delete's results")
  has(raises(a.Delete), "LBitmapData expected, got no value")
  has(raises(a.Delete, 5), "LBitmapData expected, got number")
  has(raises(a.Delete, a, io.stdout), "LBitmapData expected, got userdata")
end)

H.case("tostring gives the block's address, before and after Delete", function()
  local a, b = open("gray8"), open("gray8")
  local text = tostring(a)
  -- The address as the C library prints %p: "0x..." on glibc, bare hex digits on Windows.
  H.check(text:match("^LBitmapData: 0x%x+$") or text:match("^LBitmapData: %x+$"), text)
  H.check(text ~= tostring(b), "two images, one text")
  a:Delete()
  H.eq(tostring(a), text, "after Delete")
end)

H.case("ToBMP refuses a released image", function()
  if ToBMP == nil then return end  -- the writer is not in this build
  local image = open("gray8")
  image:Delete()
  H.reset()
  H.eq({ToBMP(image, H.path("released.bmp"))}, {false}, "result")
  H.eq(H.texts, {"ToBMP:FAIL - no image source"}, "texts")
end)

H.case("many images read and dropped while the collector runs", function()
  for i = 1, 400 do
    local image = FromBMP(files[i % 2 == 0 and "gray8" or "bw10"])
    H.check(image:Height() == 2, "height")
    if i % 50 == 0 then collectgarbage("collect") end
    if i % 7 == 0 then image:Delete() end
    H.reset()
  end
  collectgarbage("collect")
end)

H.done()
