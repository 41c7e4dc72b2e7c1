-- The module as a stock interpreter loads it, with require, and images that
-- scripts drop without Delete: the collector frees them as it goes.
local H = require "harness"
local B = require "bmp"

if H.windows then
  print("skipped: the Windows DLL has only the host's entry")
  H.done()
  return
end

local gray8 = H.write("rq_gray8.bmp", B.build{
  width = 3, height = 2, bits = 8, palette = B.gray_palette(256),
  data = B.rows{"\1\2\3", "\4\5\6"}})
local cpath = string.format("package.cpath = %q .. '/?.so;' .. package.cpath\n", H.module_folder)

H.case("require gives FromBMP and ToBMP, sets them as globals and prints nothing", function()
  local ok, out, err = H.run(cpath .. string.format([[
local m = require "oku_BMP"
local image = m.FromBMP(%q)
print(type(m), m.FromBMP == FromBMP, m.ToBMP == ToBMP, require "oku_BMP" == m)
print(image:Width(), image:Height(), tostring(image):match("^LBitmapData: 0x%%x+$") ~= nil,
      m.ToBMP(image, %q), FromBMP(%q):IsEqual(image))
]], gray8, H.path("rq_copy.bmp"), H.path("rq_copy.bmp")))
  H.check(ok, err)
  local expected = "table\ttrue\ttrue\ttrue\n3\t2\ttrue\ttrue\ttrue\n"
  -- A host has announced itself when it registered the module.
  if H.kind == "okuhost" then expected = "registered - BMP plug-in\n" .. expected end
  H.eq(out, expected, "output")
end)

H.case("the module exports the host's entry and require's, nothing else", function()
  -- A look at the file, not at memory: valgrind would trace nm itself.
  if H.memcheck then return end
  local out, status = H.exec("nm -D --defined-only " .. H.quote(H.module))
  H.eq(status, 0, "nm: " .. out)
  local names = {}
  for name in out:gmatch("%x+ %u ([%w_]+)\n") do names[#names + 1] = name end
  table.sort(names)
  H.eq(names, {"luaopen_oku_BMP", "register_in_engine"}, "exports")
end)

H.case("require completes the registry's LBitmapData table and keeps what a host set there",
       function()
  local ok, out, err = H.run(cpath .. string.format([[
local registry = debug.getregistry()
local function host_gc() end
local cases = {
  {"missing", nil},
  {"empty", {}},
  {"own Width", {__index = {Width = function() return "host" end}}},
  {"own __gc and __tostring", {__gc = host_gc, __tostring = function() return "host text" end}},
  {"__index a function", {__index = function(_, key) return function() return "host " .. key end end}},
}
local function try(call)
  local ok, result = pcall(call)
  return ok and tostring(result) or "error"
end
local complete
for _, c in ipairs(cases) do
  registry.LBitmapData = c[2]
  package.loaded.oku_BMP = nil
  require "oku_BMP"
  local entry = registry.LBitmapData
  local image = FromBMP(%q)
  local width = try(function() return image:Width() end)
  local height = try(function() return image:Height() end)
  local kept = c[2] == nil and "new" or entry == c[2] and "same" or "replaced"
  local meta = getmetatable(image)
  local gc = meta and (meta.__gc == host_gc and "host gc" or type(meta.__gc)) or "no metatable"
  print(c[1] .. ":", kept, width, height, gc,
        (tostring(image):gsub("0x%%x+", "ADDRESS")))
  complete = complete or entry
  -- Freed by our Delete whatever the case left the image with.
  registry.LBitmapData = complete
  debug.setmetatable(image, complete)
  complete.__index.Delete(image)
end
]], gray8))
  H.check(ok, err)
  local expected = table.concat({
    "missing:\tnew\t3\t2\tfunction\tLBitmapData: ADDRESS",
    "empty:\tsame\t3\t2\tfunction\tLBitmapData: ADDRESS",
    "own Width:\tsame\thost\t2\tfunction\tLBitmapData: ADDRESS",
    "own __gc and __tostring:\tsame\t3\t2\thost gc\thost text",
    "__index a function:\tsame\thost Width\thost Height\tfunction\tLBitmapData: ADDRESS",
  }, "\n") .. "\n"
  H.eq(out:sub(-#expected), expected, "output")
end)

-- Images of such a host would get no methods and no __gc: never freed.
H.case("require refuses a registry LBitmapData entry that is no table, and installs nothing", function()
  local ok, out, err = H.run(cpath .. [[
local registry = debug.getregistry()
for _, entry in ipairs({"text", 42, true, print}) do
  registry.LBitmapData = entry
  package.loaded.oku_BMP, FromBMP, ToBMP = nil, nil, nil
  local loaded, message = pcall(require, "oku_BMP")
  print(loaded, (tostring(message):gsub("^.-oku_BMP: ", "")), FromBMP == nil, ToBMP == nil,
        registry.LBitmapData == entry)
end
]])
  H.check(ok, err)
  local function line(kind)
    return 'false\tthe registry\'s "LBitmapData" entry is a ' .. kind ..
           ', not a metatable\ttrue\ttrue\ttrue\n'
  end
  local expected = line("string") .. line("number") .. line("boolean") .. line("function")
  H.eq(out:sub(-#expected), expected, "output")
end)

H.case("images dropped without Delete are collected: 60 reads of a large one peak at a few", function()
  local width, height = 2000, 1500
  local row = string.rep("\30\20\10", width)
  local big = H.write("rq_big24.bmp", B.build{
    width = width, height = height, bits = 24, data = string.rep(row, height)})
  row = nil
  collectgarbage("collect")
  -- Under the sanitizer and valgrind, freed memory is held back on purpose:
  -- fewer reads, and only the figure.
  local reads = (H.memcheck or H.sanitized) and 6 or 60
  local ok, out, err = H.run(string.format([[
local function status(key)
  local f = assert(io.open("/proc/self/status"))
  local text = f:read("*a")
  f:close()
  return tonumber(text:match(key .. ":%%s*(%%d+)"))
end
collectgarbage("collect")
local before = status("VmRSS")
for i = 1, %d do
  local image = FromBMP(%q)
  assert(image, H.texts[#H.texts])
end
print("peak kB", status("VmHWM") - before)
]], reads, big))
  H.check(ok, err)
  local peak_kb = tonumber(out:match("peak kB\t(%d+)"))
  H.check(peak_kb, out)
  local image_kb = width * height * 3 / 1024
  print(string.format("  %d dropped reads of %dx%d: peak %.1f images above the start",
                      reads, width, height, peak_kb / image_kb))
  if reads == 60 then
    H.check(peak_kb <= 5 * image_kb, string.format("peak %d kB, one image %d kB", peak_kb, image_kb))
  end
end)

H.done()
