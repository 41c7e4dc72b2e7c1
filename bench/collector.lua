-- What images cost that a script leaves to the collector, against the same
-- loop with Delete: the peak resident memory above the start, in images'
-- worth, and the time per read. Run by each interpreter in its own process:
--   okuhost bench/collector.lua FILE.bmp READS drop|delete
--   LUA_CPATH='build/?.so;;' lua5.1 bench/collector.lua FILE.bmp READS drop|delete
if FromBMP == nil then require "oku_BMP" end
local path, reads, mode = arg[1], tonumber(arg[2]), arg[3]
function CallBack() end

local function status(key)
  local f = assert(io.open("/proc/self/status"))
  local text = f:read("*a")
  f:close()
  return tonumber(text:match(key .. ":%s*(%d+)"))
end

local first = assert(FromBMP(path), "cannot read " .. path)
local image_kb = first:Stride() * first:Height() / 1024
first:Delete()
local before = status("VmRSS")
local start = os.clock()
for _ = 1, reads do
  local image = FromBMP(path)
  if mode == "delete" then image:Delete() end
end
local ms = (os.clock() - start) * 1000 / reads
print(string.format("%-7s %6.2f ms a read   peak %5.1f images   Lua heap %5.0f kB",
                    mode, ms, (status("VmHWM") - before) / image_kb, collectgarbage("count")))
