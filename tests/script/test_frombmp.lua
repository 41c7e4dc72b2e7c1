-- FromBMP as scripts meet it: results, status texts, console lines and the
-- position of its argument.
local H = require "harness"
local B = require "bmp"

local gray8 = H.write("gray8.bmp", B.build{
  width = 3, height = 2, bits = 8, palette = B.gray_palette(256),
  data = B.rows{"\1\2\3", "\4\5\6"}})
local bw1 = H.write("bw1.bmp", B.build{
  width = 10, height = 2, bits = 1, palette = B.bw,
  data = B.rows{"\128\64", "\255\192"}})

H.case("an 8-bit and a 1-bit file read with one OK status each", function()
  for _, path in ipairs{gray8, bw1} do
    H.reset()
    local image = FromBMP(path)
    H.eq(type(image), "userdata", "result of " .. path)
    H.eq(H.texts, {"FromBMP:OK"}, "texts")
    H.eq(getmetatable(image), debug.getregistry().LBitmapData, "metatable")
  end
end)

H.case("missing, empty and non-string paths fail with no values", function()
  local cases = {
    {"no argument", function() return select("#", FromBMP()) end},
    {"nil", function() return select("#", FromBMP(nil)) end},
    {"empty", function() return select("#", FromBMP("")) end},
    {"table", function() return select("#", FromBMP({})) end},
  }
  for _, c in ipairs(cases) do
    H.reset()
    H.eq(c[2](), 0, c[1] .. ": result count")
    H.eq(H.texts, {"FromBMP:FAIL"}, c[1] .. ": texts")
  end
end)

H.case("the path is the last argument", function()
  local image = FromBMP("/nonexistent/x.bmp", gray8)
  H.eq(type(image), "userdata", "result")
  H.reset()
  H.eq(select("#", FromBMP(gray8, "/nonexistent/x.bmp")), 0, "with the bad path last")
end)

H.case("a number path is read as its string form", function()
  local child = H.path("numbers")
  H.mkdir(child)
  local f = assert(io.open(child .. "/5", "wb"))
  f:write(H.read(gray8))
  f:close()
  -- Run in that folder, so that the name "5" resolves there.
  local cmd = H.in_folder(child, H.runner .. " " .. H.quote(H.path("number_child.lua")))
  local g = assert(io.open(H.path("number_child.lua"), "w"))
  g:write("local H = require 'harness'\nlocal img = FromBMP(5)\n",
          "print(type(img), H.texts[1])\n")
  g:close()
  local p = assert(io.popen(cmd .. " 2>&1"))
  local output = p:read("*a")
  p:close()
  H.check(output:find("userdata\tFromBMP:OK", 1, true), output)
end)

H.case("without CallBack the image is still returned", function()
  local saved = CallBack
  CallBack = nil
  local image = FromBMP(gray8)
  CallBack = saved
  H.eq(type(image), "userdata", "result")
end)

H.case("failures write the reader's console line", function()
  local bad = H.write("bad.bmp", "XY" .. string.rep("\0", 60))
  local short = H.write("short.bmp", H.read(gray8):sub(1, 40))
  local depth3 = H.write("depth3.bmp", B.build{width = 1, height = 1, bits = 3, data = "\0\0\0\0"})
  local cases = {
    {bad, "BMP READ HEADER FAIL.\n"},
    {short, "BMP READ HEADER FAIL.\n"},
    {depth3, "Error: Unsuported BMP format\n"},
    {H.path("missing.bmp"), "Error: can't open '" .. H.path("missing.bmp") .. "'\n"},
  }
  for _, c in ipairs(cases) do
    local ok, out, err = H.run(string.format(
      "local n = select('#', FromBMP(%q))\nprint(n, H.texts[1])", c[1]))
    H.check(ok, err)
    H.eq(err, c[2], "console line for " .. c[1])
    H.check(out:find("0\tFromBMP:FAIL", 1, true), out)
  end
end)

H.case("register_in_engine announces itself on standard output", function()
  local ok, out, err = H.run(
    "if H.required then assert(package.loadlib(H.module, 'register_in_engine'))() end")
  H.check(ok, err)
  H.check(out:find("registered - BMP plug-in\n", 1, true), out)
end)

H.done()
