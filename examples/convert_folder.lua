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

local shell = dofile(((arg and arg[0] or ""):match("^(.*[/\\])") or "") .. "shell.lua")

-- Progress texts look like "FromBMP:%40"; the status text ends each call. On
-- a terminal they redraw the file's line; into a log or a pipe each is a
-- line of its own.
local redraw = shell.stdout_is_terminal()
local current, status = "", nil
function CallBack(text)
  local operation, percent = text:match("^(%a+):%%(%-?%d+)$")
  if percent then
    local line = string.format("%-30s %-7s %3d%%", current, operation, tonumber(percent))
    io.write(redraw and ("\r" .. line) or (line .. "\n"))
    io.flush()
  else
    status = text
  end
end

shell.make_folder(output)
local written, failed, cancelled = 0, 0, false
for _, name in ipairs(shell.bmp_files(input)) do
  current, status = shell.printable(name), nil
  local image = FromBMP(input .. "/" .. name)
  if image then
    status = nil
    ToBMP(image, output .. "/" .. name)
    image:Delete()
  end
  -- On a terminal the status covers the whole of the last progress text.
  io.write(string.format(redraw and "\r%-30s %-12s\n" or "%-30s %s\n", current, status or "no status"))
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
