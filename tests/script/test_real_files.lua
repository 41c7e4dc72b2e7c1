-- BMP files that nobody here made (scripts/fetch-samples.sh): a suite of
-- good (g), questionable (q) and bad (b) files and an image library's own
-- test images (more), pinned by tests/references/samples.sha256. Each
-- picture is held to its reference (tests/references/samples.lua), to the
-- other files of the suite that store the same picture differently, and to
-- what ToBMP makes of it. Only files as pinned are held to anything; where
-- the peer report is wanted, ImageMagick's reading adds lines to it.
local H = require "harness"

local dir = os.getenv("OKU_SAMPLES")
if not H.has_methods then
  print("skipped: this host installs no LBitmapData methods")
  H.done()
  return
end
local pinned_list = dir and H.read(dir .. "/pinned.txt")
if pinned_list == nil then
  local why = dir and H.read(dir .. "/unavailable.txt")
  if why then
    print("skipped: no sample files: " .. why:gsub("%s+$", ""))
  elseif dir and H.read(dir .. "/complete") then
    print("skipped: the samples are not checked against their list (scripts/fetch-samples.sh " ..
          dir .. ")")
  else
    print("skipped: no sample files (scripts/fetch-samples.sh DIR, then OKU_SAMPLES=DIR)")
  end
  H.done()
  return
end

local function sample(name) return dir .. "/" .. name .. ".bmp" end

-- Every listed sample, in the list's order, and why one is not held to
-- anything: changed since pinned, or missing.
local listed, unheld = {}, {}
do
  local pinned = {}
  for name in pinned_list:gmatch("([^\r\n]+)%.bmp") do pinned[name] = true end
  local list = H.read((H.references or "?") .. "/samples.sha256") or ""
  for name in list:gmatch("%x+  ([^\r\n]+)%.bmp") do
    listed[#listed + 1] = name
    if not pinned[name] then
      local present = H.read(sample(name)) ~= nil
      unheld[name] = present and "changed since pinned" or "missing"
      H.report(present and "changed" or "absent", "samples", name,
               present and "its sha256 is not that of tests/references/samples.sha256"
               or "not in " .. dir)
    end
  end
end
local loaded, reference = pcall(dofile, (H.references or "?") .. "/samples.lua")
local held_count = #listed
for _ in pairs(unheld) do held_count = held_count - 1 end
if held_count == 0 then
  print("skipped: no sample file is as pinned (scripts/fetch-samples.sh " .. dir .. " names them)")
  H.done()
  return
end

-- The names of `names` that are as pinned; those that are not are said.
local function held(case, names)
  local out = {}
  for _, name in ipairs(names) do
    if unheld[name] then
      print("not held, " .. case .. ": " .. name .. " " .. unheld[name])
    else
      out[#out + 1] = name
    end
  end
  return out
end

local function read(name)
  H.reset()
  local image = FromBMP(sample(name))
  H.check(image, name .. " refused: " .. table.concat(H.statuses(), ", "))
  return image
end

-- Pixels by file, read once: the reference and group cases share them.
local pixel_cache = {}
local function pixels_of(name, image)
  if not pixel_cache[name] then pixel_cache[name] = H.pixels(image or read(name)) end
  return pixel_cache[name]
end
-- Bytes with each channel cut to `precision` bits.
local function masked(bytes, precision)
  if not precision then return bytes end
  local drop = {}
  for c = 1, 3 do drop[c] = 2 ^ (8 - precision[c]) end
  return (bytes:gsub("(.)(.)(.)", function(r, g, b)
    r, g, b = r:byte(), g:byte(), b:byte()
    return string.char(r - r % drop[1], g - g % drop[2], b - b % drop[3])
  end))
end

H.case("the samples' references load, each of a listed sample", function()
  H.check(loaded, "tests/references/samples.lua: " .. tostring(reference))
  local is_listed = {}
  for _, name in ipairs(listed) do is_listed[name] = true end
  for name in pairs(reference) do
    H.check(name == "peers" or is_listed[name], name .. " is not in samples.sha256")
  end
end)

-- Files whose reading a peer confirmed (or that were checked by hand), held
-- to their width, height and pixels at the precision the peer agreed on.
local referenced = {}
if loaded then
  for name in pairs(reference) do
    if name ~= "peers" then referenced[#referenced + 1] = name end
  end
  table.sort(referenced)
end
for _, name in ipairs(referenced) do
  if held("as its reference", {name})[1] then
    H.case("as its reference: " .. name, function()
      local want = reference[name]
      local image = read(name)
      H.eq({image:Width(), image:Height()}, {want[1], want[2]}, name .. ": size")
      local digest = H.digest(masked(pixels_of(name, image), want.precision))
      H.check(digest == want[3], name .. ": pixels with digest " .. digest .. ", the reference's " ..
              want[3])
      H.report_elsewhere(name, image, sample(name), want.precision)
    end)
  end
end

-- The same picture stored in other ways: each file reads the same pixels as
-- the first of its group. ImageMagick misreads the 64-byte OS/2 header.
local groups = {
  {"g/pal8", "g/pal8-0", "g/pal8os2", "g/pal8rle", "g/pal8topdown", "g/pal8v4", "g/pal8v5",
   "q/pal8offs", "q/pal8os2sp", "q/pal8os2v2", "q/pal8os2v2-16", "q/pal8oversizepal",
   "b/rletopdown", "b/badpalettesize"},
  {"g/rgb24", "g/rgb24pal", "g/rgb32", "g/rgb32bf", "q/rgb24largepal", "q/rgb24lprof",
   "q/rgb24prof", "q/rgb32bf-xbgr", "q/rgb32fakealpha", "more/rgb32bf-abgr"},
  {"g/pal1", "g/pal1wb", "b/badbitssize", "b/baddens1", "b/baddens2", "b/badheadersize",
   "b/badplanes"},
  {"g/pal4", "g/pal4rle"},
  {"g/rgb16-565", "g/rgb16-565pal"},
}

-- Files that hold no pixels this reader can give: refused, with nothing
-- else said.
local refused = {
  "b/badbitcount", "b/badwidth", "b/reallybig", "b/shortfile", "q/rgb24jpeg", "q/rgb24png",
  "more/l2rgb_read",
}

for _, group in ipairs(groups) do
  local case = "the same picture however stored: " .. group[1]
  local members = held(case, group)
  if #members > 1 then
    H.case(case, function()
      local first = read(members[1])
      local want = pixels_of(members[1], first)
      for i = 2, #members do
        local image = read(members[i])
        H.eq({image:Width(), image:Height()}, {first:Width(), first:Height()}, members[i])
        H.check(pixels_of(members[i], image) == want, members[i] .. " differs from " .. members[1])
      end
    end)
  end
end

H.case("files without readable pixels are refused", function()
  for _, name in ipairs(held("refused", refused)) do
    H.reset()
    H.eq(FromBMP(sample(name)), nil, name)
    H.eq(H.statuses(), {"FromBMP:FAIL"}, name .. " texts")
  end
end)

-- Every file, the bad ones included, is read or refused cleanly, and what is
-- read comes back from ToBMP as the same image.
for _, set in ipairs({"g", "q", "b", "more"}) do
  local case = "read or refused, and written back: every file in " .. set
  local names = {}
  for _, name in ipairs(listed) do
    if name:sub(1, #set + 1) == set .. "/" then names[#names + 1] = name end
  end
  names = held(case, names)
  H.case(case, function()
    for _, name in ipairs(names) do
      H.reset()
      local image = FromBMP(sample(name))
      local status = H.statuses()
      if image == nil then
        H.eq(status, {"FromBMP:FAIL"}, name .. " texts")
      else
        H.eq(status, {"FromBMP:OK"}, name .. " texts")
        local copy = H.path("copy.bmp")
        H.check(ToBMP(image, copy), name .. ": ToBMP failed")
        local back = FromBMP(copy)
        H.check(back, name .. ": the copy was refused")
        local same
        local resolution = image:Resolution()
        if resolution > 0 and resolution <= 214748 then
          same = back:IsEqual(image)
        else
          -- 0 dots per inch reads back as the default, and the pixels per
          -- metre of more than 214748 wrap when written.
          same = H.pixels(back) == pixels_of(name, image)
        end
        H.check(same, name .. " changed on the way back")
        back:Delete()
      end
    end
  end)
end

H.done()
