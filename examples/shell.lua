-- What the example scripts need from the system beyond Lua: listing a
-- folder, making one, and whether standard output is a terminal. Lua 5.1
-- can do none of these itself, so they go through the shell (a POSIX shell,
-- or cmd.exe on Windows), and every name given to it is quoted so that it
-- stays one name and is never run. The examples load it from their own
-- folder, which arg[0] names.
local shell = {}

shell.windows = package.config:sub(1, 1) == "\\"

-- `text` as one word for the shell. POSIX: in single quotes, where nothing
-- is special, a ' itself written as '\''. cmd.exe: in double quotes, which
-- no Windows file name holds, where only % is special; each % becomes
-- %%cd:~,%, which cmd reads as a % that starts no variable.
function shell.quote(text)
  if shell.windows then
    return '"' .. text:gsub("/", "\\"):gsub("%%", "%%%%cd:~,%%") .. '"'
  end
  return "'" .. text:gsub("'", "'\\''") .. "'"
end

-- The names in folder `dir` that end in .bmp (any case), sorted; names
-- starting with a dot are left out, as `ls` leaves them out. POSIX names
-- may hold line breaks: find ends each name with a zero byte.
function shell.bmp_files(dir)
  local command
  if shell.windows then
    -- The folder's entries, asked for with a pattern: Wine's dir takes a
    -- folder named with a % for a file.
    command = "dir /b " .. shell.quote(dir:gsub("[/\\]+$", "") .. "\\*")
  else
    -- A folder named "-" would be cd's previous folder.
    if dir:sub(1, 1) == "-" then dir = "./" .. dir end
    command = "cd -- " .. shell.quote(dir) .. " && find . -mindepth 1 -maxdepth 1 -print0"
  end
  local p = assert(io.popen(command))
  local listing = p:read("*a")
  p:close()
  local names = {}
  local pattern = shell.windows and "([^\r\n]+)" or "%./([^%z]+)%z"
  for name in listing:gmatch(pattern) do
    if name:sub(1, 1) ~= "." and name:lower():match("%.bmp$") then names[#names + 1] = name end
  end
  table.sort(names)
  return names
end

-- Makes folder `dir` and its parents; an existing folder is fine.
function shell.make_folder(dir)
  if shell.windows then
    os.execute("mkdir " .. shell.quote(dir) .. " 2>NUL")
  else
    os.execute("mkdir -p -- " .. shell.quote(dir))
  end
end

-- Whether standard output is a terminal. Windows: taken as no, so that a
-- log gets plain lines.
function shell.stdout_is_terminal()
  if shell.windows then return false end
  local status = os.execute("test -t 1")
  return status == 0 or status == true
end

-- `name` for a line of output: control characters written as \n, \t or
-- \xNN, so that a name holding a line break stays on its line.
function shell.printable(name)
  return (name:gsub("[%c\127]", function(c)
    if c == "\n" then return "\\n" elseif c == "\t" then return "\\t" elseif c == "\r" then return "\\r" end
    return string.format("\\x%02x", c:byte())
  end))
end

return shell
