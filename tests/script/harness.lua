-- Shared by the script tests. Works under okuhost, lua5.1 and luajit: under a
-- stock interpreter it loads the module with require (on Windows, whose DLL
-- has only the host's entry, it registers it and gives the registry an empty
-- "LBitmapData" metatable, as a host must).
local H = {}

H.module = os.getenv("OKU_MODULE")
H.runner = os.getenv("OKU_RUNNER") or "lua5.1"
H.kind = os.getenv("OKU_RUNNER_KIND") or "lua5.1"
H.tmp = os.getenv("OKU_TEST_TMP") or "/tmp/oku_script_tests"
-- True under valgrind's memcheck, where checks that only hold pixels against
-- another decoder are left to the normal build: there they take seconds.
H.memcheck = os.getenv("OKU_MEMCHECK") == "1"
-- True in the AddressSanitizer build, whose allocator holds freed blocks back.
H.sanitized = os.getenv("OKU_SANITIZED") == "1"
-- Under a Windows interpreter os.execute and io.popen go through cmd.exe.
H.windows = package.config:sub(1, 1) == "\\"

-- A path quoted for the command shell.
function H.quote(path)
  if H.windows then return '"' .. path .. '"' end
  return "'" .. path:gsub("'", "'\\''") .. "'"
end

-- A path as the system's commands spell it: cmd.exe wants backslashes.
function H.native(path)
  if H.windows then return (path:gsub("/", "\\")) end
  return path
end

-- Creates a folder and its parents; an existing one is fine.
function H.mkdir(path)
  if H.windows then
    os.execute("mkdir " .. H.quote(H.native(path)) .. " 2>NUL")
  else
    os.execute("mkdir -p " .. H.quote(path))
  end
end

-- Removes a folder and everything in it; a missing one is fine.
function H.rmtree(path)
  if H.windows then
    os.execute("rmdir /s /q " .. H.quote(H.native(path)) .. " 2>NUL")
  else
    os.execute("rm -rf " .. H.quote(path))
  end
end

-- A shell command that runs `command` in the folder `dir`.
function H.in_folder(dir, command)
  if H.windows then return "cd /d " .. H.quote(H.native(dir)) .. " && " .. command end
  return "cd " .. H.quote(dir) .. " && " .. command
end

H.mkdir(H.tmp)
-- The folder of the module, where require finds it.
H.module_folder = H.module and (H.module:match("^(.*)[/\\][^/\\]*$") or ".")

if FromBMP == nil then
  if H.windows then
    -- The Windows DLL has the host's entry only.
    local registry = debug.getregistry()
    if registry.LBitmapData == nil then registry.LBitmapData = {} end
    local register = assert(package.loadlib(H.module, "register_in_engine"))
    register()
  else
    package.cpath = H.module_folder .. "/?.so;" .. package.cpath
    require "oku_BMP"
    -- Loaded without the host's entry, which announces itself.
    H.required = true
  end
end
H.has_methods = type(debug.getregistry().LBitmapData.__index) == "table"
  and debug.getregistry().LBitmapData.__index.Width ~= nil

-- Every text the plug-in sends lands in H.texts.
H.texts = {}
function CallBack(text) H.texts[#H.texts + 1] = text end
function H.reset() H.texts = {} end
-- Texts that are not progress texts.
function H.statuses()
  local out = {}
  for _, t in ipairs(H.texts) do
    if not t:find(":%%") then out[#out + 1] = t end
  end
  return out
end
function H.progress()
  local out = {}
  for _, t in ipairs(H.texts) do
    if t:find(":%%") then out[#out + 1] = t end
  end
  return out
end

local passed, failed = 0, 0
local current = "?"

local function describe(v)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) == "table" then
    local parts = {}
    for i, x in ipairs(v) do parts[i] = describe(x) end
    return "{" .. table.concat(parts, ", ") .. "}"
  end
  return tostring(v)
end
H.describe = describe

local function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) ~= "table" then return a == b end
  if #a ~= #b then return false end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
H.same = same

function H.eq(actual, expected, what)
  if not same(actual, expected) then
    error((what or "value") .. ": expected " .. describe(expected) .. ", got " .. describe(actual), 2)
  end
end

function H.check(cond, what)
  if not cond then error(what or "check failed", 2) end
end

-- Runs fn as one named case; a raised error fails the case, not the file.
function H.case(name, fn)
  current = name
  H.reset()
  local ok, err = pcall(fn)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    io.stderr:write("FAIL ", name, ": ", tostring(err), "\n")
  end
end

function H.done()
  print(string.format("%d passed, %d failed", passed, failed))
  if failed > 0 then os.exit(1) end
end

-- An independent decoder's reading of a BMP file (ImageMagick's convert):
-- red, green, blue bytes, top row first; empty when it reads nothing. For
-- the peer report and for making references only: no verdict rests on it.
function H.decode_elsewhere(path)
  local p = assert(io.popen("convert " .. H.quote(path) .. " -depth 8 rgb:- 2>/dev/null"))
  local out = p:read("*a")
  p:close()
  return out
end

-- The RGB bytes of an image as GetColor gives them, top row first; with
-- `precision` (bits per channel, red, green, blue) the bits below those of
-- each channel cleared.
function H.pixels(image, precision)
  local out = {}
  local drop = {}
  for c = 1, 3 do drop[c] = 2 ^ (8 - (precision and precision[c] or 8)) end
  for y = 0, image:Height() - 1 do
    for x = 0, image:Width() - 1 do
      local c = image:GetColor(x, y)
      out[#out + 1] = string.char(c[1] - c[1] % drop[1], c[2] - c[2] % drop[2],
                                  c[3] - c[3] % drop[3])
    end
  end
  return table.concat(out)
end

-- Whether a program is on PATH (not asked under Windows).
function H.have(program)
  if H.windows then return false end
  local ok = os.execute("command -v " .. program .. " >/dev/null 2>&1")
  return ok == 0 or ok == true
end

-- ImageMagick's reading of `path` held to `image`, as a line of the peer
-- report under `subject`: agree, differ (with the first pixel that does),
-- refused or missing. Asks nothing unless the report is wanted.
function H.report_elsewhere(subject, image, path, precision)
  if not H.peer_report then return end
  if H.have_convert == nil then H.have_convert = H.have("convert") end
  if not H.have_convert then
    H.report("missing", "ImageMagick", subject, "convert is not on PATH")
    return
  end
  local theirs = H.decode_elsewhere(path)
  if theirs == "" then
    H.report("refused", "ImageMagick", subject, "convert read nothing")
    return
  end
  local difference = H.first_difference(image, theirs, precision)
  if difference then
    H.report("differ", "ImageMagick", subject, difference)
  else
    H.report("agree", "ImageMagick", subject, "")
  end
end

-- The first pixel where `image` and `expected` (bytes as decode_elsewhere
-- and H.pixels give them) disagree, as a text; nil when none does. `precision` (bits per
-- channel, red, green, blue) compares only the top bits of each channel.
function H.first_difference(image, expected, precision)
  local width, height = image:Width(), image:Height()
  if #expected ~= width * height * 3 then
    return "the other reading has " .. #expected .. " bytes for " .. width .. "x" .. height
  end
  for y = 0, height - 1 do
    for x = 0, width - 1 do
      local at = (y * width + x) * 3
      local want = {expected:byte(at + 1, at + 3)}
      local got = image:GetColor(x, y)
      for c, bits in ipairs(precision or {}) do
        local drop = 2 ^ (8 - bits)
        got[c], want[c] = math.floor(got[c] / drop), math.floor(want[c] / drop)
      end
      if not same(got, want) then
        return "pixel (" .. x .. ", " .. y .. "): expected " .. describe(want) .. ", got " ..
               describe(got)
      end
    end
  end
  return nil
end

function H.path(name) return H.tmp .. "/" .. name end

-- The id of the process running this script (the shell's parent), and
-- whether its cancel event exists: POSIX named semaphores show as
-- /dev/shm/sem.NAME on Linux.
function H.host_pid()
  local p = assert(io.popen("echo $PPID"))
  local id = p:read("*l")
  p:close()
  return id
end

function H.cancel_event_exists(id)
  local f = io.open("/dev/shm/sem.VELLOMAR_CANCELED_EVENT_" .. id)
  if f then f:close() end
  return f ~= nil
end

function H.write(name, bytes)
  local path = H.path(name)
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
  return path
end

function H.read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

-- Runs a Lua snippet in a fresh process of the same runner; gives its exit
-- success, standard output and standard error.
local child_count = 0
function H.run(code)
  child_count = child_count + 1
  local base = H.path("child" .. child_count)
  local f = assert(io.open(base .. ".lua", "w"))
  f:write("local H = require 'harness'\n", code)
  f:close()
  local ok = os.execute(H.runner .. " " .. H.quote(base .. ".lua") .. " >" .. H.quote(base .. ".out")
                        .. " 2>" .. H.quote(base .. ".err"))
  -- lua5.1 gives the status number, luajit (5.2 mode off) the same.
  local success = (ok == 0 or ok == true)
  return success, H.text(H.read(base .. ".out") or ""), H.text(H.read(base .. ".err") or "")
end

-- Runs a shell command line; gives its standard output and error together,
-- and its exit status.
local exec_count = 0
function H.exec(command)
  if H.windows then
    -- cmd.exe hands the exit status to system(), and so to os.execute.
    exec_count = exec_count + 1
    local out = H.path("exec" .. exec_count .. ".out")
    local status = os.execute(command .. " >" .. H.quote(out) .. " 2>&1")
    return H.text(H.read(out) or ""), status
  end
  local p = assert(io.popen(command .. " 2>&1; echo \"exit=$?\""))
  local out = p:read("*a")
  p:close()
  local status = tonumber(out:match("exit=(%d+)\n$"))
  return (out:gsub("exit=%d+\n$", "")), status
end

-- The report of live peers (OKU_PEER_REPORT, set in the release tree for
-- our host only). A peer that differs, refuses or is missing adds a line to
-- the report and fails nothing: verdicts rest on the references kept in
-- tests/references (OKU_REFERENCES). One file per script, started afresh.
H.references = os.getenv("OKU_REFERENCES")
H.peer_report = os.getenv("OKU_PEER_REPORT")
local report_file
function H.report(verdict, peer, subject, detail)
  if not H.peer_report then return end
  if not report_file then
    local script = (arg and arg[0] or "script"):match("([^/\\]+)%.lua$") or "script"
    report_file = io.open(H.peer_report .. "/" .. script .. ".tsv", "w")
    if not report_file then return end
  end
  local clean = (tostring(detail or "")):gsub("[\t\r\n]", " ")
  report_file:write(verdict, "\t", peer, "\t", subject, "\t", clean, "\n")
  report_file:flush()
end

-- A digest of a byte string: two polynomial sums modulo primes, exact in a
-- double, printed as 16 hex digits. Enough to tell pixels from a reference
-- without keeping them; no defence against a chosen collision.
function H.digest(s)
  local a, b = 1, 0
  local byte = string.byte
  for i = 1, #s, 4096 do
    local chunk = {byte(s, i, math.min(i + 4095, #s))}
    for j = 1, #chunk do
      local v = chunk[j]
      a = (a * 257 + v) % 4294967291
      b = (b * 65599 + v + 1) % 2147483629
    end
  end
  -- Halves, as a 32-bit interpreter formats no number above 2^31 in hex.
  return string.format("%04x%04x%08x", math.floor(a / 65536), a % 65536, b)
end

-- Console output with Windows line ends made plain.
function H.text(s)
  if H.windows then return (s:gsub("\r\n", "\n")) end
  return s
end

return H
