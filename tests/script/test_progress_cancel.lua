-- Progress texts and cancel requests as scripts meet them. The cases that
-- cancel need the host's RequestCancel() (okuhost), those that look at the
-- event or send Ctrl-C a POSIX host; elsewhere they are skipped.
local H = require "harness"
local B = require "bmp"

-- 24 bits, 1 x 100: row y (from the top) is red y + 1, green 7, blue 200.
local rows24 = {}
for y = 0, 99 do rows24[#rows24 + 1] = string.char(200, 7, y + 1) end
local rgb24 = H.write("tall24.bmp", B.build{width = 1, height = 100, bits = 24, data = B.rows(rows24)})
-- 16 bits, 1 x 50, every pixel 0x7FFF.
local rows16 = {}
for _ = 1, 50 do rows16[#rows16 + 1] = "\255\127" end
local rgb16 = H.write("tall16.bmp", B.build{width = 1, height = 50, bits = 16, data = B.rows(rows16)})

-- Named semaphores show as /dev/shm/sem.NAME on Linux.
local shm = not H.windows and io.open("/dev/shm")
if shm then shm:close() end
local posix = shm ~= nil and shm ~= false
local pid, event_exists = H.host_pid, H.cancel_event_exists

-- Must come first: the module sends no percentage equal to the last one sent.
H.case("progress texts reach CallBack, rising, within 100", function()
  H.check(FromBMP(rgb24), "24-bit read")
  H.eq(H.progress(), {"FromBMP:%10", "FromBMP:%20", "FromBMP:%30", "FromBMP:%40", "FromBMP:%50",
                      "FromBMP:%60", "FromBMP:%70", "FromBMP:%80", "FromBMP:%90"}, "24 bits")
  H.eq(H.statuses(), {"FromBMP:OK"}, "24-bit status")
  H.reset()
  H.check(FromBMP(rgb16), "16-bit read")
  local last = 0
  for _, t in ipairs(H.progress()) do
    local percent = tonumber(t:match("^FromBMP:%%(%d+)$"))
    H.check(percent and percent >= 20 and percent <= 100 and percent >= last + 10, t)
    last = percent
  end
  H.check(#H.progress() >= 5, "16-bit progress: " .. H.describe(H.progress()))
  H.eq(H.statuses(), {"FromBMP:OK"}, "16-bit status")
end)

if posix then
  -- Without the event a poll only fails to open it: nothing is waited for.
  H.case("with no cancel event present no read waits", function()
    -- CallBack's own errors do not reach the read: note what it saw.
    local id = pid()
    local seen, present = 0, 0
    function CallBack(text)
      H.texts[#H.texts + 1] = text
      if text:find(":%%") then
        seen = seen + 1
        if event_exists(id) then present = present + 1 end
      end
    end
    H.check(FromBMP(rgb24), "read")
    H.check(seen > 0, "no progress seen")
    H.eq(present, 0, "progress texts seen while the event existed")
    H.eq(H.statuses(), {"FromBMP:OK"}, "status")
  end)
end

if not RequestCancel then
  print("cancel cases skipped: this runner has no RequestCancel")
  H.done()
  return
end

local function collect(text) H.texts[#H.texts + 1] = text end

H.case("RequestCancel() from inside CallBack cancels a 24-bit and a 16-bit read", function()
  for _, path in ipairs{rgb24, rgb16} do
    H.reset()
    local answers = {}
    function CallBack(text)
      collect(text)
      if text:find(":%%") then answers[#answers + 1] = RequestCancel() end
    end
    local values = select("#", FromBMP(path))
    CallBack = collect
    H.eq(answers, {true}, path .. ": RequestCancel answers")
    H.eq(values, 0, path .. ": values")
    H.eq(H.statuses(), {"FromBMP:FALSE"}, path .. ": status")
    H.eq(#H.progress(), 1, path .. ": progress texts before the cancel")
  end
end)

H.case("a cancel posted before a read stops it at its first poll; the next read runs to its end",
       function()
  CallBack = collect
  H.eq(RequestCancel(), true, "RequestCancel result")
  H.eq(select("#", FromBMP(rgb24)), 0, "first read: values")
  H.eq(H.texts, {"FromBMP:FALSE"}, "first read: texts")
  H.reset()
  local image = FromBMP(rgb24)
  H.check(image, "second read")
  H.eq(H.statuses(), {"FromBMP:OK"}, "second read: status")
  H.eq(H.progress()[#H.progress()], "FromBMP:%90", "second read: last progress")
  if H.has_methods then
    H.eq(image:GetColor(0, 0), {1, 7, 200}, "top row, read last")
    H.eq(image:GetColor(0, 99), {100, 7, 200}, "bottom row, read first")
  end
end)

-- A child of the same runner; `options` go before the script.
local function run_host(options, code)
  local runner = H.runner
  H.runner = runner .. " " .. options
  local ok, out, err = H.run(code)
  H.runner = runner
  return ok, out, err
end

H.case("with the event present and never signalled, every poll waits and the read goes on",
       function()
  local ok, out, err = run_host("--cancel-event", string.format(
    "print(FromBMP(%q) ~= nil, #H.progress(), H.statuses()[1])", rgb24))
  H.check(ok, "child failed: " .. err)
  H.check(out:find("true\t9\tFromBMP:OK", 1, true), out)
end)

if not posix then
  print("child-process cancel cases skipped: they need a POSIX host")
  H.done()
  return
end

local child_prelude = string.format([[
local rgb24 = %q
local pid, event_exists = H.host_pid, H.cancel_event_exists
print("pid " .. pid())
]], rgb24)

local function child_pid(out) return out:match("pid (%d+)") end

H.case("--cancel-event: the event exists from the start and is removed at exit", function()
  local ok, out, err = run_host("--cancel-event", child_prelude .. [[
print("exists", event_exists(pid()))
]])
  H.check(ok, "child failed: " .. err)
  H.check(out:find("exists\ttrue", 1, true), out)
  H.check(not event_exists(child_pid(out)), "event left behind")
end)

H.case("an event made by RequestCancel is removed also when the script calls os.exit", function()
  local ok, out, err = run_host("", child_prelude .. [[
print("requested", RequestCancel(), event_exists(pid()))
os.exit(0)
]])
  H.check(ok, "child failed: " .. err)
  H.check(out:find("requested\ttrue\ttrue", 1, true), out)
  H.check(not event_exists(child_pid(out)), "event left behind")
end)

-- The interrupts come from a shell left running in the background: while
-- os.execute runs, the host ignores Ctrl-C as the C library's system() has
-- it. The child learns that its host made the request from the host's line
-- on standard error, which H.run keeps in a file beside the script.
H.case("Ctrl-C cancels a read; a second one while the request is pending ends the host", function()
  local ok, out = run_host("", child_prelude .. [[
local errors = (arg[0]:gsub("%.lua$", ".err"))
local function requests()
  local n = 0
  for _ in (H.read(errors) or ""):gmatch("cancel requested") do n = n + 1 end
  return n
end
local function interrupt_and_wait(count)
  os.execute("(sleep 0.1; kill -INT $PPID) >/dev/null 2>&1 &")
  local start = os.clock()
  while requests() < count and os.clock() - start < 60 do end
end
local interrupted = false
function CallBack(text)
  H.texts[#H.texts + 1] = text
  if text:find(":%%") and not interrupted then
    interrupted = true
    interrupt_and_wait(1)
  end
end
print("read", select("#", FromBMP(rgb24)), H.statuses()[1])
io.stdout:flush()
interrupt_and_wait(2)
interrupt_and_wait(3)
print("still running")
]])
  H.check(not ok, "the host did not end")
  H.check(out:find("read\t0\tFromBMP:FALSE", 1, true), out)
  H.check(not out:find("still running", 1, true), out)
  H.check(not event_exists(child_pid(out)), "event left behind")
end)

H.done()
