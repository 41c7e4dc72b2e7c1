-- A host that reads an image, deletes it and then waits, calling nothing:
-- the memory the read took must go back by itself within seconds, whatever
-- the allocator kept warm for the next read. Linux only (it reads VmRSS);
-- the sanitizer and valgrind allocators keep freed memory on purpose.
local H = require "harness"
local B = require "bmp"

local function resident_kb()
  local status = io.open("/proc/self/status")
  if not status then return nil end
  local kb
  for line in status:lines() do
    kb = kb or tonumber(line:match("^VmRSS:%s+(%d+)"))
  end
  status:close()
  return kb
end

if H.sanitized or H.memcheck or H.windows or not resident_kb() then
  print("skipped: needs Linux's VmRSS and the plain allocator")
  H.done()
  return
end
if not H.has_methods then
  print("skipped: this host installs no LBitmapData methods")
  H.done()
  return
end

local kWidth, kHeight = 6000, 4000
local kMarginKb = 8 * 1024
local kWaitSeconds = 15
local kStep = 0.25

-- Written a row at a time, so that the script's own heap stays small.
local function write_image(path)
  local row_bytes = B.row_bytes(kWidth, 24)
  local header = B.build{width = kWidth, height = kHeight, bits = 24}
  -- The header's sizes, as the file will hold them.
  header = "BM" .. B.le32(54 + row_bytes * kHeight) .. header:sub(7, 34)
    .. B.le32(row_bytes * kHeight) .. header:sub(39)
  local f = assert(io.open(path, "wb"))
  f:write(header)
  local row = string.rep("\20\120\220", kWidth) .. string.rep("\0", row_bytes - 3 * kWidth)
  for _ = 1, kHeight do f:write(row) end
  f:close()
end

H.case("after Delete, an idle host's resident size returns to what it was", function()
  local path = H.path("idle.bmp")
  write_image(path)
  collectgarbage("collect")
  local before = resident_kb()
  local image = FromBMP(path)
  H.check(image ~= nil and image:Width() == kWidth, "the image reads")
  local loaded = resident_kb()
  image:Delete()
  image = nil
  os.remove(path)
  collectgarbage("collect")
  -- From here on nothing calls the module; the figure is looked at every
  -- quarter second until it is back or the wait is over.
  local now = resident_kb()
  local waited = 0
  while now - before > kMarginKb and waited < kWaitSeconds do
    os.execute("sleep " .. kStep)
    waited = waited + kStep
    now = resident_kb()
  end
  print(string.format("resident: %d kB before the read, %d with the image, %d after %.2f s idle",
                      before, loaded, now, waited))
  H.check(loaded - before > 60 * 1024, "the read took the image's memory")
  H.check(now - before <= kMarginKb,
          string.format("%d kB more than before the read after %d s idle", now - before, kWaitSeconds))
end)

H.done()
