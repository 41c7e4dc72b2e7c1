-- File names beyond ASCII: paths arrive as UTF-8 and must reach the file
-- system unchanged (on Windows through the wide-character functions).
local H = require "harness"

-- Made by tests/CMakeLists.txt under this name.
local fixtures = assert(os.getenv("OKU_FIXTURES"), "OKU_FIXTURES is not set")
local folder = fixtures .. "/Grüße 日本"
local existing = folder .. "/ünï ✓.bmp"

H.case("a file under a non-ASCII folder and name opens", function()
  local image = FromBMP(existing)
  H.eq(type(image), "userdata", "result")
  H.eq(H.texts, {"FromBMP:OK"}, "texts")
end)

H.case("missing non-ASCII and invalid UTF-8 names fail with the path intact", function()
  local cases = {
    {"missing non-ASCII", folder .. "/fehlt-ß.bmp"},
    {"invalid UTF-8", folder .. "/\255\254.bmp"},
  }
  for _, c in ipairs(cases) do
    local ok, out, err = H.run(string.format(
      "local n = select('#', FromBMP(%q))\nprint(n, H.texts[1])", c[2]))
    H.check(ok, err)
    H.eq(err, "Error: can't open '" .. c[2] .. "'\n", c[1] .. ": console line")
    H.check(out:find("0\tFromBMP:FAIL", 1, true), c[1] .. ": " .. out)
  end
end)

H.case("ToBMP writes under a non-ASCII name that FromBMP then opens", function()
  local image = FromBMP(existing)
  -- One file per runner: the runners of a build share the fixture folder.
  local target = folder .. "/写入 " .. H.kind .. ".bmp"
  H.eq(ToBMP(image, target), true, "written")
  local again = FromBMP(target)
  H.eq(type(again), "userdata", "read back")
  H.eq(H.statuses(), {"FromBMP:OK", "ToBMP:OK", "FromBMP:OK"}, "texts")
  if H.has_methods then H.eq(again:IsEqual(image), true, "the same image") end
end)

H.done()
