-- The example scripts in examples/, run as their users run them: through
-- the host, on small files made here.
local H = require "harness"
local B = require "bmp"

local examples = os.getenv("OKU_EXAMPLES")
if not H.has_methods or not examples then
  print("skipped: the examples need a host that installs the LBitmapData methods")
  H.done()
  return
end

-- The command line that runs an example with arguments, each quoted with
-- `quote`.
local function example_command(quote, script, ...)
  local args = {}
  for i, a in ipairs{...} do args[i] = quote(a) end
  -- A stock interpreter finds the module where LUA_CPATH says.
  local cpath = H.required and "LUA_CPATH=" .. H.quote(H.module_folder .. "/?.so;;") .. " " or ""
  return cpath .. H.runner .. " " .. H.quote(examples .. "/" .. script) .. " " .. table.concat(args, " ")
end

-- Runs an example with arguments; gives its output and exit status.
local function example(script, ...)
  return H.exec(example_command(H.quote, script, ...))
end

local function has(text, part)
  H.check(text:find(part, 1, true), "expected " .. string.format("%q", part) .. " in:\n" .. text)
end

local gray = H.write("ex_gray.bmp", B.build{
  width = 3, height = 2, bits = 8, palette = B.gray_palette(256),
  data = B.rows{"\1\2\2", "\2\9\9"}})
local gray_again = H.write("ex_gray_again.bmp", H.read(gray))
local gray_dpi = H.write("ex_gray_dpi.bmp", B.build{
  width = 3, height = 2, bits = 8, palette = B.gray_palette(256), xppm = 3780,
  data = B.rows{"\1\2\2", "\2\9\9"}})
local gray_pixel = H.write("ex_gray_pixel.bmp", B.build{
  width = 3, height = 2, bits = 8, palette = B.gray_palette(256),
  data = B.rows{"\1\2\2", "\2\9\8"}})
-- The same colours stored with the table the other way round: after reading,
-- the spare bits at the end of each row differ.
local bw = H.write("ex_bw.bmp", B.build{
  width = 10, height = 1, bits = 1, palette = B.bw, data = B.rows{"\128\64"}})
local wb = H.write("ex_wb.bmp", B.build{
  width = 10, height = 1, bits = 1, palette = B.wb, data = B.rows{"\127\128"}})
local broken = H.write("ex_broken.bmp", "BM" .. string.rep("\0", 10))

H.case("info prints size, format, rows and the colours used most", function()
  local out, status = example("info.lua", gray, bw)
  H.eq(status, 0, "exit status")
  has(out, gray .. ":\n  3 x 2 pixels, 8 bits per pixel, indexed, 72 dpi\n"
        .. "  rows of 3 bytes (padding figure 1)\n"
        .. "  3 distinct colours; most used: #020202 x3, #090909 x2, #010101 x1\n")
  has(out, "1 bits per pixel, black and white, 72 dpi")
  has(out, "rows of 2 bytes (padding figure 2)")
  has(out, "2 distinct colours; most used: #000000 x8, #ffffff x2")
end)

H.case("info names a file it cannot read and fails", function()
  local out, status = example("info.lua", broken, gray)
  H.eq(status, 1, "exit status")
  has(out, broken .. ": FromBMP:FAIL")
  has(out, "3 x 2 pixels")
end)

H.case("compare tells the same image from different ones", function()
  local cases = {
    {gray, gray_again, 0, "same image"},
    {gray, gray_dpi, 1, "different: 3x2, 8 bpp, 72 dpi against 3x2, 8 bpp, 96 dpi"},
    {gray, gray_pixel, 1, "different: 1 of 6 pixels, first at (2, 1): 9,9,9 against 8,8,8"},
    {bw, wb, 1, "different storage, same colours"},
    {gray, broken, 2, broken .. ": FromBMP:FAIL"},
  }
  for _, c in ipairs(cases) do
    local out, status = example("compare.lua", c[1], c[2])
    H.eq(status, c[3], "exit status for " .. c[4])
    has(out, c[4])
  end
end)

H.case("convert_folder writes every file again and reports each", function()
  if ToBMP == nil then return end  -- this build cannot write
  local input, output = H.path("ex_in"), H.path("ex_out")
  H.rmtree(input)
  H.rmtree(output)
  H.mkdir(input)
  for name, path in pairs{["a.bmp"] = gray, ["b.bmp"] = bw, ["c.BMP"] = broken} do
    local f = assert(io.open(input .. "/" .. name, "wb"))
    f:write(H.read(path))
    f:close()
  end
  local out, status = example("convert_folder.lua", input, output)
  H.eq(status, 1, "exit status with one broken file")
  has(out, "a.bmp                          ToBMP:OK")
  has(out, "c.BMP                          FromBMP:FAIL")
  has(out, "2 written, 1 failed")
  for _, name in ipairs{"a.bmp", "b.bmp"} do
    local compared, same = example("compare.lua", input .. "/" .. name, output .. "/" .. name)
    H.eq(same, 0, name .. " written again: " .. compared)
  end
end)

-- Names that a shell would split, expand or run. Windows names hold no
-- quotes, line breaks or < > |, but cmd.exe has & ^ ( ) and %VARIABLE%.
local hostile
if H.windows then
  hostile = {
    input = "Bob's pictures & %OS% ^ (1)",
    output = "out & echo PWNED %OS%",
    files = {"it's.bmp", "a&echo PWNED.bmp", "%OS%.bmp", "100% x^y !z!.bmp", "-dash.BMP"},
  }
else
  hostile = {
    input = "Bob's pictures $(touch PWNED) `touch PWNED`",
    output = "x';touch PWNED;'",
    files = {"it's.bmp", "line\nbreak.bmp", "x';touch PWNED;'.bmp", "$(touch PWNED).bmp",
             "-dash.BMP", " lead and trail .bmp"},
  }
end

-- Runs an example in `dir` with arguments quoted for the shell as the
-- examples quote them; gives its output and exit status.
local function example_in(dir, shell, script, ...)
  return H.exec(H.in_folder(dir, example_command(shell.quote, script, ...)))
end

H.case("convert_folder and demo take names with quotes, spaces, line breaks and shell syntax, and run none",
       function()
  if ToBMP == nil then return end  -- this build cannot write
  local shell = dofile(examples .. "/shell.lua")
  local dir = H.path("ex_names")
  H.rmtree(dir)
  H.mkdir(dir)
  local input = dir .. "/" .. hostile.input
  shell.make_folder(input)
  for _, name in ipairs(hostile.files) do
    local f = assert(io.open(input .. "/" .. name, "wb"))
    f:write(H.read(gray))
    f:close()
  end
  local count = #hostile.files
  local out, status = example_in(dir, shell, "convert_folder.lua", hostile.input, hostile.output)
  H.eq(status, 0, "convert_folder's exit status: " .. out)
  has(out, count .. " written, 0 failed")
  has(out, "it's.bmp                       ToBMP:OK\n")
  if not H.windows then has(out, "line\\nbreak.bmp                ToBMP:OK\n") end
  local demo_out, demo_status = example_in(dir, shell, "demo.lua", hostile.input, hostile.output .. " 2")
  H.eq(demo_status, 0, "demo's exit status: " .. demo_out)
  has(demo_out, count .. " files read, 0 failed")
  for _, name in ipairs(hostile.files) do
    for _, folder in ipairs{hostile.output, hostile.output .. " 2"} do
      local copy = FromBMP(dir .. "/" .. folder .. "/" .. name)
      H.check(copy and copy:IsEqual(FromBMP(gray)), "no copy of " .. string.format("%q", name) .. " in " .. folder)
    end
  end
  for _, folder in ipairs{dir, input, dir .. "/" .. hostile.output} do
    H.eq(H.read(folder .. "/PWNED"), nil, "a file made by a name run as a command, in " .. folder)
  end
end)

H.case("convert_folder writes plain lines into a log", function()
  if ToBMP == nil then return end
  local input, output = H.path("ex_log_in"), H.path("ex_log_out")
  H.rmtree(input)
  H.mkdir(input)
  local f = assert(io.open(input .. "/a.bmp", "wb"))
  f:write(H.read(gray))
  f:close()
  local out, status = example("convert_folder.lua", input, output)
  H.eq(status, 0, "exit status")
  H.check(not out:find("\r", 1, true), "carriage returns in the log:\n" .. out)
  -- Under a stock interpreter no announcement comes first.
  local lines = "\n" .. out
  H.check(lines:find("\na.bmp +ToBMP +%d+%%\n"), "no progress line of its own:\n" .. out)
  has(lines, "\na.bmp                          ToBMP:OK\n")
end)

H.case("the demo reads the sample images", function()
  local out, status = example("demo.lua", examples .. "/images")
  H.eq(status, 0, "exit status")
  has(out, "checker1.bmp")
  H.check(out:find("%d+ files read, %d+ failed\n"), out)
end)

H.done()
