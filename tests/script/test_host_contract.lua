-- What the plug-in asks of its host and what it promises back: registration,
-- the registry's "LBitmapData" entry, a CallBack that misbehaves, and __gc
-- called by hand.
local H = require "harness"
local B = require "bmp"

local gray8 = H.write("hc_gray8.bmp", B.build{
  width = 3, height = 2, bits = 8, palette = B.gray_palette(256),
  data = B.rows{"\1\2\3", "\4\5\6"}})
-- 24 bits, 1 x 100: enough rows for progress texts while reading and writing.
local rows24 = {}
for y = 0, 99 do rows24[#rows24 + 1] = string.char(200, 7, y + 1) end
local tall24 = H.write("hc_tall24.bmp", B.build{
  width = 1, height = 100, bits = 24, data = B.rows(rows24)})

H.case("register_in_engine sets FromBMP, then ToBMP, then announces itself, each time", function()
  -- The host or the harness has registered once already (require, which
  -- prints nothing, under a stock interpreter on Linux).
  local ok, out, err = H.run([[
local register = assert(package.loadlib(H.module, "register_in_engine"))
rawset(_G, "FromBMP", nil)
rawset(_G, "ToBMP", nil)
setmetatable(_G, {__newindex = function(t, k, v)
  io.write("set ", k, "\n")
  io.stdout:flush()
  rawset(t, k, v)
end})
local n = select("#", register())
setmetatable(_G, nil)
print("results", n, type(FromBMP), type(ToBMP))
]])
  H.check(ok, err)
  local expected = "set FromBMP\nset ToBMP\nregistered - BMP plug-in\nresults\t0\tfunction\tfunction\n"
  H.eq(out:sub(-#expected), expected, "output")
  H.eq(select(2, out:gsub("registered %- BMP plug%-in\n", "")), H.required and 1 or 2,
       "announcements")
end)

H.case("a registry entry that is nil or no table gives images without a metatable", function()
  for _, entry in ipairs{"nil", "'text'", "42", "true"} do
    local ok, out, err = H.run(string.format([[
local registry = debug.getregistry()
local metatable = registry.LBitmapData
registry.LBitmapData = %s
local image = FromBMP(%q)
print(type(image), getmetatable(image), H.texts[1])
-- Such an image is never collected; given its metatable back, it is.
debug.setmetatable(image, metatable)
registry.LBitmapData = metatable
image = nil
collectgarbage("collect")
]], entry, gray8))
    H.check(ok, entry .. ": " .. err)
    H.check(out:find("userdata\tnil\tFromBMP:OK\n", 1, true), entry .. ": " .. out)
  end
end)

H.case("register_in_engine leaves the module's image methods to a host that wants them", function()
  -- A host whose table holds entries of its own: they stay, the rest come.
  local ok, out, err = H.run(string.format([[
local registry = debug.getregistry()
local own = function() return "own" end
registry.LBitmapData = {__tostring = own, __index = {Width = function() return -1 end}}
assert(package.loadlib(H.module, "register_in_engine"))()
local complete = registry["oku_BMP.CompleteImageMetatable"]
print("entry", type(complete), select("#", complete()))
local metatable = registry.LBitmapData
local image = FromBMP(%q)
print("image", metatable.__tostring == own, type(metatable.__gc), image:Width(), image:Height())
]], gray8))
  H.check(ok, err)
  H.check(out:find("entry\tfunction\t0\nimage\ttrue\tfunction\t-1\t2\n", 1, true), out)
end)

H.case("a CallBack that raises, yields, is no function or goes away leaves reads and writes whole",
       function()
  local out = H.path("hc_callback_out.bmp")
  local heard = {}
  local callbacks = {
    {"raises a text", function() error("boom") end},
    {"raises a table", function() error({}) end},
    {"yields", function() coroutine.yield(1) end},
    {"returns many values", function() return 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 end},
    {"removes itself", function() CallBack = nil end},
    {"a number", 5},
    {"a callable table", setmetatable({}, {__call = function(_, text) heard[#heard + 1] = text end})},
  }
  local saved = CallBack
  for _, c in ipairs(callbacks) do
    os.remove(out)
    CallBack = c[2]
    -- In a coroutine, so that a yield has somewhere it could go.
    local got = {coroutine.wrap(function()
      local image = FromBMP(tall24)
      local written = ToBMP(image, out)
      local again = FromBMP(out)
      local corner = H.has_methods and again and again:GetColor(0, 99)
      return type(image), written, type(again), corner, select("#", FromBMP(H.path("hc_none.bmp")))
    end)()}
    CallBack = saved
    local corner = H.has_methods and {100, 7, 200} or false
    H.eq(got, {"userdata", true, "userdata", corner, 0}, c[1])
  end
  H.eq(#heard, 9 + 1 + 9 + 1 + 9 + 1 + 1, "texts heard by the callable table")
  H.eq({heard[10], heard[20], heard[30], heard[31]},
       {"FromBMP:OK", "ToBMP:OK", "FromBMP:OK", "FromBMP:FAIL"}, "statuses heard")
end)

H.case("reads nested through CallBack fit a small stack", function()
  if H.windows then return end  -- the stack limit is set by the POSIX shell
  -- Each read's first progress text starts the next read, 16 deep, in a
  -- process whose stack is smaller than a 32-bit Windows thread's.
  local rows = {}
  for y = 1, 10 do rows[y] = "\1\2\3" end
  local path = H.write("hc_nest24.bmp", B.build{width = 1, height = 10, bits = 24, data = B.rows(rows)})
  local child = H.path("hc_nest.lua")
  local f = assert(io.open(child, "w"))
  f:write("local H = require 'harness'\n", string.format([[
local budget, depth, deepest = 16, 0, 0
function CallBack(text)
  if budget > 0 and text:find("^FromBMP:%%%%") then
    budget = budget - 1
    depth = depth + 1
    if depth > deepest then deepest = depth end
    assert(FromBMP(%q))
    depth = depth - 1
  end
end
local image = FromBMP(%q)
print("deepest", deepest, image ~= nil)
]], path, path))
  f:close()
  local out, status = H.exec("ulimit -s 512 && " .. H.runner .. " " .. H.quote(child))
  H.eq(status, 0, out)
  H.check(out:find("deepest\t16\ttrue\n", 1, true), out)
end)

if not H.has_methods then
  print("__gc cases skipped: this host installs no LBitmapData methods")
  H.done()
  return
end

H.case("a script gets thousands of arguments, in ... and in arg; too many fail cleanly", function()
  local script = H.write("hc_args.lua", [[
local n = select("#", ...)
print(n, #arg, (select(n, ...)), arg[n], arg[0] ~= nil)
]])
  -- cmd.exe takes command lines of at most 8191 characters.
  local counts = H.windows and {43, 2000} or {43, 7000}
  for _, count in ipairs(counts) do
    local args = {}
    for i = 1, count do args[i] = tostring(i % 10) end
    local out, status = H.exec(H.runner .. " " .. H.quote(script) .. " " .. table.concat(args, " "))
    H.eq(status, 0, count .. " arguments: " .. out)
    local last = tostring(count % 10)
    H.check(out:find(string.format("%d\t%d\t%s\t%s\ttrue\n", count, count, last, last), 1, true),
            count .. " arguments: " .. out)
  end
  if H.windows or H.kind ~= "okuhost" then return end
  -- Beyond what one Lua 5.1 call takes, the host refuses, as lua5.1 does
  -- (luajit passes the first 9,999 and drops the rest).
  local out, status = H.exec(H.runner .. " " .. H.quote(script) .. string.rep(" x", 9000))
  H.check(status ~= 0 and out:find("too many arguments", 1, true), "9000 arguments: " .. out)
end)

H.case("__gc called by hand frees only images", function()
  local image = FromBMP(gray8)
  local gc = getmetatable(image).__gc
  local others = {{"a file", io.stdout}, {"a bare userdata", newproxy()},
                  {"a userdata with its own metatable", newproxy(true)}, {"a number", 5},
                  {"nothing", nil}}
  for _, c in ipairs(others) do
    local ok, err = pcall(gc, c[2])
    H.eq(ok, false, c[1] .. ": raised")
    H.check(tostring(err):find("LBitmapData expected", 1, true), c[1] .. ": " .. tostring(err))
  end
  H.check(io.stdout:write(""), "io.stdout after __gc refused it")
  H.eq(image:Width(), 3, "the image after the refusals")
  local text = tostring(image)
  gc(image)
  H.eq(select("#", image:Width()), 0, "Width after __gc")
  H.eq(tostring(image), text, "tostring after __gc")
  -- Released: neither Delete nor the collector frees the record again.
  image:Delete()
  image = nil
  collectgarbage("collect")
end)

H.case("__gc frees an image whose metatable the registry no longer holds", function()
  local ok, out, err = H.run(string.format([[
local image = FromBMP(%q)
local old = getmetatable(image)
debug.getregistry().LBitmapData = {}
old.__gc(image)
debug.getregistry().LBitmapData = old
print("width", select("#", image:Width()))
]], gray8))
  H.check(ok, err)
  H.check(out:find("width\t0\n", 1, true), out)
end)

H.done()
