-- ToBMP as scripts meet it: where it takes its arguments from, its result,
-- its status texts and the files it leaves.
local H = require "harness"
local B = require "bmp"

local gray_table = B.gray_palette(256)
local src = H.write("src8.bmp", B.build{
  width = 3, height = 2, bits = 8, palette = gray_table, data = B.rows{"\1\2\3", "\4\5\6"}})
local tall = H.write("tall8.bmp", B.build{
  width = 4, height = 100, bits = 8, palette = gray_table, data = string.rep("\7\8\9\10", 100)})

-- The pixel rows of a written 8-bit file with a full table.
local function rows_of(path) return (H.read(path) or ""):sub(54 + 1024 + 1) end

H.case("an image is written, read back, with one OK status and true", function()
  local image = FromBMP(src)
  local out = H.path("out.bmp")
  os.remove(out)
  H.reset()
  H.eq({ToBMP(image, out)}, {true}, "results")
  H.eq(H.statuses(), {"ToBMP:OK"}, "status texts")
  H.eq(H.texts[#H.texts], "ToBMP:OK", "the status comes last")
  H.eq(rows_of(out), rows_of(src), "rows")
  H.eq(type(FromBMP(out)), "userdata", "read back")
end)

H.case("an existing file is replaced whole", function()
  local p = H.write("replaced.bmp", string.rep("x", 5000))
  H.eq({ToBMP(FromBMP(src), p)}, {true}, "results")
  H.eq(#H.read(p), 54 + 1024 + 8, "size")
  H.eq(rows_of(p), rows_of(src), "rows")
end)

H.case("a missing, empty or unusable path gives false before the image is looked at", function()
  local image = FromBMP(src)
  local cases = {
    {"only the image", function() return ToBMP(image) end},
    {"no arguments", function() return ToBMP() end},
    {"nil image, empty path", function() return ToBMP(nil, "") end},
    {"image, empty path", function() return ToBMP(image, "") end},
    {"image, nil path", function() return ToBMP(image, nil) end},
    {"image, table path", function() return ToBMP(image, {}) end},
    {"image, boolean path", function() return ToBMP(image, true) end},
  }
  for _, c in ipairs(cases) do
    H.reset()
    H.eq({c[2]()}, {false}, c[1] .. ": results")
    H.eq(H.texts, {"ToBMP:FAIL - no destination path"}, c[1] .. ": texts")
  end
end)

H.case("anything but an image before the path raises and sends nothing", function()
  local p = H.path("never.bmp")
  local image = FromBMP(src)
  local cases = {
    {"only a path", function() return ToBMP(p) end, "got no value"},
    {"nil image", function() return ToBMP(nil, p) end, "got nil"},
    {"a number", function() return ToBMP(5, p) end, "got number"},
    {"a table", function() return ToBMP({}, p) end, "got table"},
    {"another userdata", function() return ToBMP(io.stdout, p) end, "LBitmapData expected"},
    {"the image first, then two paths", function() return ToBMP(image, "x", p) end, "got string"},
  }
  for _, c in ipairs(cases) do
    os.remove(p)
    H.reset()
    local ok, err = pcall(c[2])
    H.eq(ok, false, c[1] .. ": raised")
    H.check(tostring(err):find(c[3], 1, true), c[1] .. ": message " .. tostring(err))
    H.eq(H.texts, {}, c[1] .. ": texts")
    H.eq(H.read(p), nil, c[1] .. ": file")
  end
end)

H.case("the image is the argument just before the path", function()
  local p = H.path("third.bmp")
  os.remove(p)
  H.eq({ToBMP("ignored", FromBMP(src), p)}, {true}, "results")
  H.eq(rows_of(p), rows_of(src), "rows")
end)

H.case("a number path writes the file of that name", function()
  local folder = H.path("numbers")
  H.mkdir(folder)
  os.remove(folder .. "/5")
  local child = H.path("number_child.lua")
  local f = assert(io.open(child, "w"))
  f:write("local H = require 'harness'\n",
          string.format("print(ToBMP(FromBMP(%q), 5), H.texts[#H.texts])\n", src))
  f:close()
  -- Run in that folder, so that the name "5" lands there.
  local p = assert(io.popen(H.in_folder(folder, H.runner .. " " .. H.quote(child)) .. " 2>&1"))
  local output = p:read("*a")
  p:close()
  H.check(output:find("true\tToBMP:OK", 1, true), output)
  H.eq(rows_of(folder .. "/5"), rows_of(src), "rows of the file named 5")
end)

H.case("an image nobody refers to survives a write with progress and collections", function()
  local q = H.path("tall_out.bmp")
  os.remove(q)
  local saved = CallBack
  CallBack = function(text)
    collectgarbage("collect")
    saved(text)
  end
  local ok = ToBMP(FromBMP(tall), q)
  CallBack = saved
  H.eq(ok, true, "result")
  H.eq(H.statuses(), {"FromBMP:OK", "ToBMP:OK"}, "statuses")
  H.eq(H.progress(), {"ToBMP:%10", "ToBMP:%20", "ToBMP:%30", "ToBMP:%40", "ToBMP:%50",
                      "ToBMP:%60", "ToBMP:%70", "ToBMP:%80", "ToBMP:%90"}, "progress")
  H.eq(rows_of(q), rows_of(tall), "rows")
end)

H.case("without CallBack the boolean still comes back", function()
  local image = FromBMP(src)
  local saved = CallBack
  CallBack = nil
  local ok = {ToBMP(image, H.path("no_callback.bmp"))}
  local bad = {ToBMP(image, "")}
  CallBack = saved
  H.eq(ok, {true}, "written")
  H.eq(bad, {false}, "no path")
end)

H.case("a failing write gives false, FAIL and the writer's console line", function()
  local target = H.path("missing_dir") .. "/x.bmp"
  local ok, out, err = H.run(string.format(
    "print(ToBMP(FromBMP(%q), %q), H.texts[#H.texts])", src, target))
  H.check(ok, err)
  H.check(out:find("false\tToBMP:FAIL\n", 1, true), out)
  H.eq(err, "Error: can't open '" .. target .. "'\n", "console")
end)

H.case("a cancel from the host gives false, FALSE and leaves the older file", function()
  if RequestCancel == nil then return end  -- only our host can signal the event
  local p = H.write("cancelled.bmp", "old contents")
  local image = FromBMP(tall)
  local saved = CallBack
  CallBack = function(text)
    if text == "ToBMP:%10" then RequestCancel() end
    saved(text)
  end
  H.reset()
  local result = {ToBMP(image, p)}
  CallBack = saved
  H.eq(result, {false}, "results")
  H.eq(H.texts, {"ToBMP:%10", "ToBMP:FALSE"}, "texts")
  H.eq(H.read(p), "old contents", "file")
end)

H.case("a write that ends the process from CallBack leaves nothing behind", function()
  for _, existing in ipairs{false, true} do
    local dir = H.path(existing and "ended_replacing" or "ended_new")
    H.rmtree(dir)
    H.mkdir(dir)
    local p = dir .. "/out.bmp"
    if existing then H.write((existing and "ended_replacing" or "ended_new") .. "/out.bmp", "old contents") end
    H.run(string.format([[
function CallBack(text) if text == "ToBMP:%%50" then os.exit(3) end end
ToBMP(FromBMP(%q), %q)
]], tall, p))
    local listing = H.exec(H.windows and ("dir /b /a " .. H.quote(H.native(dir))) or ("ls -A " .. H.quote(dir)))
    H.eq(listing, existing and "out.bmp\n" or "", (existing and "replacing" or "new") .. ": folder")
    if existing then H.eq(H.read(p), "old contents", "the old file") end
  end
end)

H.case("a file with a second name is written in place, and both names show it", function()
  local dir = H.path("two_names")
  H.rmtree(dir)
  H.mkdir(dir)
  local one = H.write("two_names/one.bmp", "old contents")
  local two = dir .. "/two.bmp"
  local command = H.windows and ("mklink /H " .. H.quote(H.native(two)) .. " " .. H.quote(H.native(one)))
                             or ("ln " .. H.quote(one) .. " " .. H.quote(two))
  local _, status = H.exec(command)
  if status ~= 0 or H.read(two) ~= "old contents" then return end  -- no hard links here
  H.eq({ToBMP(FromBMP(src), one)}, {true}, "results")
  H.eq(rows_of(one), rows_of(src), "rows")
  H.eq(H.read(two), H.read(one), "the other name")
end)

H.case("releasing the image from CallBack does not pull the pixels away", function()
  local image = FromBMP(tall)
  if not (H.has_methods and image.Delete) then return end
  local q = H.path("released_meanwhile.bmp")
  local saved = CallBack
  CallBack = function(text)
    if text:find(":%%") then image:Delete() end
    saved(text)
  end
  local ok = ToBMP(image, q)
  CallBack = saved
  H.eq(ok, true, "result")
  H.eq(rows_of(q), rows_of(tall), "rows")
end)

H.case("large images come back byte for byte, rows made apart from the writes", function()
  -- Megabytes of rows with padding, so that the rows are made on a second
  -- thread and written in many pieces; odd widths leave bytes to carry over.
  local cases = {
    {"24-bit", 1001, 800, 24, nil},
    {"8-bit", 3001, 700, 8, gray_table},
    {"1-bit", 30001, 600, 1, B.bw},
    {"24-bit, with its space reserved", 1701, 1700, 24, nil},
  }
  for _, c in ipairs(cases) do
    local name, width, height, bits, palette = c[1], c[2], c[3], c[4], c[5]
    local used = math.ceil(width * bits / 8)
    local rows = {}
    for y = 1, height do
      local seed = y * 7919
      local bytes = {}
      for x = 1, 64 do bytes[x] = string.char((seed + x * 31) % 256) end
      local run = table.concat(bytes)
      rows[y] = string.rep(run, math.ceil(used / 64)):sub(1, used)
    end
    -- Bits past the width are not the image's: keep them zero.
    if bits == 1 and width % 8 ~= 0 then
      local unit = 2 ^ (8 - width % 8)
      for y = 1, height do
        local last = rows[y]:byte(-1)
        rows[y] = rows[y]:sub(1, -2) .. string.char(last - last % unit)
      end
    end
    local src = H.write("large" .. width .. ".bmp",
      B.build{width = width, height = height, bits = bits, palette = palette, data = B.rows(rows)})
    local out = H.path("large-out" .. width .. ".bmp")
    os.remove(out)
    local image = FromBMP(src)
    H.eq(type(image), "userdata", name .. ": read")
    H.eq({ToBMP(image, out)}, {true}, name .. ": results")
    local skip = 54 + 4 * (palette and #palette or 0)
    local written, source = H.read(out) or "", H.read(src)
    H.eq(#written, #source, name .. ": size")
    H.check(written:sub(skip + 1) == source:sub(skip + 1), name .. ": rows")
  end
end)

H.done()
