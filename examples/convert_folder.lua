-- Reads every BMP file in a folder and writes it again into another folder
-- (24-bit for colour images, 8-bit with the palette for indexed ones, 1-bit
-- for black and white), showing progress. Under okuhost, Ctrl-C stops the
-- file being worked on and ends the run.
--   okuhost examples/convert_folder.lua INPUT_FOLDER OUTPUT_FOLDER
-- A host has registered the plug-in already; a stock interpreter loads it
-- here, from where LUA_CPATH points (LUA_CPATH='build/?.so;;').
if FromBMP == nil then require "oku_BMP" end
local input, output = ...
if not output then
  io.stderr:write("usage: okuhost examples/convert_folder.lua INPUT_FOLDER OUTPUT_FOLDER\n")
  os.exit(2)
end
if not ToBMP then
  io.stderr:write("this build of the plug-in cannot write BMP files\n")
  os.exit(2)
end

-- Progress texts look like "FromBMP:%40"; the status text ends each call.
local current, status = "", nil
function CallBack(text)
  local operation, percent = text:match("^(%a+):%%(%-?%d+)$")
  if percent then
    io.write(string.format("\r%-30s %-7s %3d%%", current, operation, tonumber(percent)))
    io.flush()
  else
    status = text
  end
end

-- The shell is cmd.exe on Windows and a POSIX shell elsewhere.
local windows = package.config:sub(1, 1) == "\\"
local function list_command(dir)
  if windows then return 'dir /b "' .. dir:gsub("/", "\\") .. '"' end
  return "ls -1 '" .. dir .. "'"
end
local function mkdir_command(dir)
  if windows then return 'mkdir "' .. dir:gsub("/", "\\") .. '" 2>NUL' end
  return "mkdir -p '" .. dir .. "'"
end

local function bmp_files(dir)
  local files = {}
  local p = assert(io.popen(list_command(dir)))
  for name in p:lines() do
    if name:lower():match("%.bmp$") then files[#files + 1] = name end
  end
  p:close()
  return files
end

os.execute(mkdir_command(output))
local written, failed, cancelled = 0, 0, false
for _, name in ipairs(bmp_files(input)) do
  current, status = name, nil
  local image = FromBMP(input .. "/" .. name)
  if image then
    status = nil
    ToBMP(image, output .. "/" .. name)
    image:Delete()
  end
  io.write(string.format("\r%-30s %s\n", name, status or "no status"))
  if status and status:match(":FALSE$") then
    cancelled = true
    break
  elseif status and status:match(":OK$") then
    written = written + 1
  else
    failed = failed + 1
  end
end
print(string.format("%d written, %d failed%s", written, failed, cancelled and ", cancelled" or ""))
os.exit((failed == 0 and not cancelled) and 0 or 1)
