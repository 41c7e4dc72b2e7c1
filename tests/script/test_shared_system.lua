-- ToBMP on a system of several users: plain user ids through setpriv, and
-- the files, links, ACLs, attributes and mounts they share. The kernel
-- decides what may be opened; a saved file keeps what it was. Needs root to
-- become other users (CI runs as root); skips otherwise, and on Windows.
local H = require "harness"
local B = require "bmp"

local function skip(why)
  print("skipped: " .. why)
  H.done()
  os.exit(0)
end
if H.windows then skip("Windows") end
-- Under memcheck every system tool it starts is traced too, and some of them
-- leak by design; the sanitizer build runs these cases.
if H.memcheck then skip("memcheck") end
local id = H.exec("id -u")
if id ~= "0\n" then skip("not root") end
if select(2, H.exec("command -v setpriv")) ~= 0 then skip("no setpriv") end
local has_acl = select(2, H.exec("command -v setfacl && command -v getfattr")) == 0

-- Users of the cases: A owns files, B is another user, M a member of A's group.
local A = {uid = 4242, gid = 5000}
local Bu = {uid = 4243, gid = 4243}
local M = {uid = 4243, gid = 4243, groups = "5000"}
local N = {uid = 4250, gid = 4250}

-- The other users run the module, the runner and the harness from this
-- tree; a checkout below a folder they cannot enter leaves nothing to test.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local reach = string.format("setpriv --reuid=%d --regid=%d --clear-groups test -r %s -a -r %s",
                            Bu.uid, Bu.gid, H.quote(H.module or ""), H.quote(here .. "/harness.lua"))
if select(2, H.exec(reach)) ~= 0 then skip("the tree cannot be reached by other users") end

-- A world-searchable work area of our own (the build tree's scratch folder
-- may sit below folders other users cannot enter).
local area = H.exec("mktemp -d /tmp/oku-shared.XXXXXX"):gsub("\n$", "")
H.exec("chmod 755 " .. H.quote(area))

local function sh(command)
  local out, status = H.exec(command)
  return out, status
end
local function must(command)
  local out, status = sh(command)
  if status ~= 0 then error(command .. ": " .. out, 2) end
  return out
end

local image_bytes = B.build{width = 4, height = 3, bits = 8, palette = B.gray_palette(256),
                            data = string.rep("\1\2\3\4", 3)}
local src = area .. "/src.bmp"
do
  local f = assert(io.open(src, "wb"))
  f:write(image_bytes)
  f:close()
end
H.exec("chmod 644 " .. H.quote(src))

-- What ToBMP writes for src.
local expected = H.path("expected.bmp")
H.eq(ToBMP(FromBMP(src), expected), true, "the expected file")
local written = H.read(expected)

local function put(path, bytes)
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
end

-- Runs a Lua snippet (harness loaded, `src` known) as `user` (nil: root);
-- gives what it printed, standard error included, and its exit status.
-- `shape` is the shell line around the command ("%s" when not given).
local children = 0
local function as(user, code, shape)
  children = children + 1
  local script = area .. "/child" .. children .. ".lua"
  put(script, string.format("local H = require 'harness'\nlocal src = %q\n", src) .. code)
  H.exec("chmod 644 " .. H.quote(script))
  local prefix = ""
  if user then
    prefix = string.format("setpriv --reuid=%d --regid=%d %s ", user.uid, user.gid,
                           user.groups and ("--groups=" .. user.groups) or "--clear-groups")
  end
  return sh(string.format(shape or "%s", prefix .. H.runner .. " " .. H.quote(script)))
end

-- The line a child prints for one ToBMP call.
local function save_code(target)
  return string.format("print('result', ToBMP(FromBMP(src), %q), H.texts[#H.texts])\n", target)
end

local function stat(path, format) return (must("stat -c " .. H.quote(format) .. " " .. H.quote(path)):gsub("\n$", "")) end

local function fresh(name, owner, mode)
  local dir = area .. "/" .. name
  must("rm -rf " .. H.quote(dir) .. " && mkdir " .. H.quote(dir))
  must(string.format("chown %s %s && chmod %s %s", owner or "0:0", H.quote(dir), mode or "755", H.quote(dir)))
  return dir
end

H.case("a planted link is refused where the kernel refuses it", function()
  local saved = must("sysctl -n fs.protected_symlinks"):gsub("\n$", "")
  must("sysctl -qw fs.protected_symlinks=1")
  local ok, err = pcall(function()
    local sticky = fresh("planted", "0:0", "1777")
    local private = fresh("private", "4243:4243", "700")
    local file = private .. "/file.bmp"
    put(file, "B's own file")
    must("chown 4243:4243 " .. H.quote(file))
    local link = sticky .. "/planted.bmp"
    must(string.format("setpriv --reuid=4242 --regid=5000 --clear-groups ln -s %s %s", H.quote(file), H.quote(link)))
    local out = as(Bu, string.format("print('io.open', io.open(%q, 'wb') ~= nil)\n", link) .. save_code(link))
    H.check(out:find("io.open\tfalse", 1, true), "the kernel let B open it: " .. out)
    H.check(out:find("result\tfalse\tToBMP:FAIL", 1, true), out)
    H.check(out:find("Error: can't open '" .. link .. "'", 1, true), out)
    H.eq(H.read(file), "B's own file", "B's file")
    -- B's own link is followed as before.
    must("rm " .. H.quote(link))
    must(string.format("setpriv --reuid=4243 --regid=4243 --clear-groups ln -s %s %s", H.quote(file), H.quote(link)))
    out = as(Bu, save_code(link))
    H.check(out:find("result\ttrue\tToBMP:OK", 1, true), out)
    H.eq(H.read(file), written, "through B's own link")
  end)
  must("sysctl -qw fs.protected_symlinks=" .. saved)
  if not ok then error(err, 0) end
end)

H.case("a file keeps its owner, group, mode, ACL and attributes, whoever saves it", function()
  if not has_acl then print("skipped: no setfacl") return end
  -- The owner and root can replace it by a rename that carries it all; a
  -- member of its group cannot give it its owner and writes in place.
  local writers = {{"the owner", A}, {"root", nil}, {"a member of its group", M}}
  for _, w in ipairs(writers) do
    local dir = fresh("acl", "4242:5000", "2775")
    local file = dir .. "/shared.bmp"
    put(file, "old")
    must(string.format("chown 4242:5000 %s && chmod 660 %s", H.quote(file), H.quote(file)))
    must("setfacl -m u:4250:rw " .. H.quote(file))
    must("setfattr -n user.note -v kept " .. H.quote(file))
    local before = must("getfacl -cp " .. H.quote(file)) .. must("getfattr -d --absolute-names " .. H.quote(file))
    local shape = stat(file, "%u:%g %a %i")
    local out = as(w[2], save_code(file))
    H.check(out:find("result\ttrue\tToBMP:OK", 1, true), w[1] .. ": " .. out)
    H.eq(H.read(file), written, w[1] .. ": contents")
    H.eq(must("getfacl -cp " .. H.quote(file)) .. must("getfattr -d --absolute-names " .. H.quote(file)),
         before, w[1] .. ": ACL and attributes")
    H.eq(stat(file, "%u:%g %a"), shape:match("^(%S+ %S+)"), w[1] .. ": owner, group and mode")
    if w[2] == M then H.eq(stat(file, "%i"), shape:match("(%d+)$"), w[1] .. ": written in place") end
    local seen = as(N, string.format("print('read', H.read(%q) == H.read(%q))", file, expected))
    H.check(seen:find("read\ttrue", 1, true), w[1] .. ": the named user lost access: " .. seen)
    H.eq(must("ls -A " .. H.quote(dir)), "shared.bmp\n", w[1] .. ": folder")
  end
end)

H.case("writes the kernel allows are made, in place where a rename cannot keep the file", function()
  local cases = {
    {"another user's world-writable file in a sticky folder", function()
      local dir = fresh("sticky", "0:0", "1777")
      local file = dir .. "/open.bmp"
      put(file, "old")
      must("chown 4242:5000 " .. H.quote(file) .. " && chmod 666 " .. H.quote(file))
      return file, file
    end},
    {"a writable file in a folder this user cannot write", function()
      local dir = fresh("closed", "4242:5000", "755")
      local file = dir .. "/open.bmp"
      put(file, "old")
      must("chown 4242:5000 " .. H.quote(file) .. " && chmod 666 " .. H.quote(file))
      return file, file
    end},
    {"a file with a second name", function()
      local dir = fresh("linked", "4243:4243", "755")
      local file = dir .. "/one.bmp"
      put(file, "old")
      must("chown 4243:4243 " .. H.quote(file) .. " && ln " .. H.quote(file) .. " " .. H.quote(dir .. "/two.bmp"))
      return file, dir .. "/two.bmp"
    end},
  }
  for _, c in ipairs(cases) do
    local target, other = c[2]()
    local owner = stat(target, "%u:%g %a")
    local out = as(Bu, save_code(target))
    H.check(out:find("result\ttrue\tToBMP:OK", 1, true), c[1] .. ": " .. out)
    H.eq(H.read(target), written, c[1] .. ": contents")
    H.eq(H.read(other), written, c[1] .. ": the other name")
    H.eq(stat(target, "%u:%g %a"), owner, c[1] .. ": owner and mode")
    -- Where the folder takes no file of B's, the whole image was named in a
    -- folder for temporary files during the copy, and is gone after it.
    local name = target:match("[^/]*$")
    H.eq(sh("ls -A /var/tmp /tmp | grep -F ." .. H.quote(name) .. ".") , "", c[1] .. ": a copy left behind")
  end
  -- Where the folder takes no file of this user, a new one is refused as a
  -- plain create is.
  local out = as(Bu, save_code(area .. "/closed/new.bmp"))
  H.check(out:find("result\tfalse\tToBMP:FAIL", 1, true), out)
end)

H.case("a bind-mounted file is written through its mount", function()
  local dir = fresh("bind", "0:0", "755")
  local source, mounted = dir .. "/source.bmp", dir .. "/mounted.bmp"
  put(source, "old")
  put(mounted, "under the mount")
  if select(2, sh("mount --bind " .. H.quote(source) .. " " .. H.quote(mounted))) ~= 0 then
    print("skipped: mount --bind not permitted")
    return
  end
  local out = as(nil, save_code(mounted))
  sh("umount " .. H.quote(mounted))
  H.check(out:find("result\ttrue\tToBMP:OK", 1, true), out)
  H.eq(H.read(source), written, "the mounted file")
  H.eq(H.read(mounted), "under the mount", "the file under the mount")
end)

H.case("standard output is written directly, into a pipe or into the shell's file", function()
  local piped = area .. "/piped.out"
  local out, status = as(nil, save_code("/dev/stdout") .. "io.stderr:write('done\\n')",
                         "%s 2>/dev/null | cat > " .. H.quote(piped))
  H.eq(status, 0, "status")
  local got = H.read(piped)
  H.check(got:find(written, 1, true), "the image through the pipe")
  local redirected = area .. "/redirected.out"
  put(redirected, "old")
  local inode = stat(redirected, "%i")
  as(nil, save_code("/dev/stdout"), "%s >> " .. H.quote(redirected) .. " 2>/dev/null")
  H.eq(stat(redirected, "%i"), inode, "the shell's file stays the same file")
  H.check(H.read(redirected):find(written, 1, true), "the image in the shell's file")
end)

H.case("a pipe whose reader has gone fails the write and the host lives", function()
  local big = area .. "/big.bmp"
  put(big, B.build{width = 1000, height = 1000, bits = 24, data = string.rep("\1\2\3", 1000 * 1000)})
  H.exec("chmod 644 " .. H.quote(big))
  local code = string.format([[
local ok = ToBMP(FromBMP(%q), "/dev/stdout")
io.stderr:write("result\t", tostring(ok), "\t", H.texts[#H.texts], "\n")
local status = H.read("/proc/self/status") or ""
for _, field in ipairs{"SigPnd", "ShdPnd"} do
  local mask = status:match(field .. ":%%s*(%%x+)") or "0"
  local pipe = math.floor(tonumber(mask:sub(-4), 16) / 4096) %% 2
  io.stderr:write(field, " SIGPIPE ", pipe, "\n")
end
io.stderr:write("alive\n")
]], big)
  local err = area .. "/pipe.err"
  as(nil, code, "(%s 2>" .. H.quote(err) .. "; echo $? > " .. H.quote(err .. ".status")
                .. ") | head -c 100 >/dev/null")
  local text = H.read(err) or ""
  H.eq((H.read(err .. ".status") or ""):gsub("\n", ""), "0", "the host's exit status; " .. text)
  H.check(text:find("result\tfalse\tToBMP:FAIL\n", 1, true), text)
  H.check(text:find("BMP WRITE DATA fail.", 1, true), text)
  H.check(text:find("SigPnd SIGPIPE 0\nShdPnd SIGPIPE 0\nalive\n", 1, true), "a SIGPIPE left pending: " .. text)
end)

H.case("a write that is killed leaves nothing behind", function()
  local tall = area .. "/tall.bmp"
  put(tall, B.build{width = 4, height = 100, bits = 8, palette = B.gray_palette(256),
                    data = string.rep("\7\8\9\10", 100)})
  H.exec("chmod 644 " .. H.quote(tall))
  local ends = {
    {"os.exit in CallBack", "os.exit(3)"},
    {"SIGKILL", "os.execute('kill -KILL ' .. H.host_pid())"},
  }
  for _, e in ipairs(ends) do
    for _, existing in ipairs{false, true} do
      local what = e[1] .. (existing and ", replacing" or ", new file")
      local dir = fresh("killed", "0:0", "755")
      local file = dir .. "/out.bmp"
      if existing then put(file, "old") end
      as(nil, string.format([[
function CallBack(text) if text == "ToBMP:%%50" then %s end end
ToBMP(FromBMP(%q), %q)
]], e[2], tall, file))
      H.eq(must("ls -A " .. H.quote(dir)), existing and "out.bmp\n" or "", what .. ": folder")
      if existing then H.eq(H.read(file), "old", what .. ": the old file") end
    end
  end
end)

H.case("a full disk leaves the old file and its other names as they were", function()
  local dir = fresh("full", "0:0", "755")
  if select(2, sh("mount -t tmpfs -o size=64k oku-full " .. H.quote(dir))) ~= 0 then
    print("skipped: cannot mount a small file system")
    return
  end
  local ok, err = pcall(function()
    local big = area .. "/wide.bmp"
    put(big, B.build{width = 100, height = 200, bits = 24, data = string.rep("\1\2\3", 100 * 200)})
    local old = string.rep("o", 30000)
    for _, linked in ipairs{false, true} do
      local file = dir .. "/out.bmp"
      must("rm -f " .. H.quote(dir) .. "/*")
      put(file, old)
      if linked then must("ln " .. H.quote(file) .. " " .. H.quote(dir .. "/second.bmp")) end
      local out = as(nil, (save_code(file):gsub("FromBMP%(src%)", string.format("FromBMP(%q)", big))))
      H.check(out:find("result\tfalse\tToBMP:FAIL", 1, true), out)
      H.eq(H.read(file), old, "the old file")
      if linked then H.eq(H.read(dir .. "/second.bmp"), old, "its other name") end
      H.eq(must("ls -A " .. H.quote(dir)), linked and "out.bmp\nsecond.bmp\n" or "out.bmp\n", "folder")
    end
  end)
  sh("umount " .. H.quote(dir))
  if not ok then error(err, 0) end
end)

H.exec("rm -rf " .. H.quote(area))
H.done()
