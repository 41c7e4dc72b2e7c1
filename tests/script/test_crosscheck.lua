-- GetColor on every pixel of small files of each depth and encoding that
-- the reader takes, held to the pixels in tests/references/crosscheck.lua.
-- Where the peer report is wanted, ImageMagick's reading of each file adds
-- a line to it and fails nothing.
local H = require "harness"
local B = require "bmp"

if not H.has_methods then
  print("skipped: this host installs no LBitmapData methods")
  H.done()
  return
end

local fixtures = require "crosscheck_fixtures"
local loaded, reference = pcall(dofile, (H.references or "?") .. "/crosscheck.lua")

H.case("every fixture has its reference, and every reference its fixture", function()
  H.check(loaded, "tests/references/crosscheck.lua: " .. tostring(reference))
  local names = {}
  for _, f in ipairs(fixtures) do
    names[f[1]] = true
    H.check(reference[f[1]], "no reference for " .. f[1])
  end
  for name in pairs(reference) do
    H.check(name == "peers" or names[name], "a reference without a fixture: " .. name)
  end
end)

-- Reference pixels as bytes, and the number of rows they give.
local function reference_bytes(hex)
  local rows = 0
  for _ in hex:gmatch("%x+") do rows = rows + 1 end
  return (hex:gsub("%s", ""):gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end)), rows
end

for i, f in ipairs(fixtures) do
  H.case("every pixel as the reference holds it: " .. f[1], function()
    local want = loaded and reference[f[1]]
    H.check(want, "no reference for " .. f[1])
    local path = H.write("cross" .. i .. ".bmp", B.build(f[2]))
    local image = FromBMP(path)
    H.check(image, "FromBMP refused " .. f[1] .. ": " .. table.concat(H.texts, ", "))
    H.eq(want.precision, f[4], f[1] .. ": the reference's precision")
    local bytes, rows = reference_bytes(want[1])
    H.eq(rows, image:Height(), f[1] .. ": rows")
    local difference = H.first_difference(image, bytes, f[4])
    H.check(difference == nil, f[1] .. ": " .. tostring(difference))
    if H.peer_report then
      local peer = f[3] and H.write("cross" .. i .. "_peer.bmp", B.build(f[3])) or path
      H.report_elsewhere(f[1], image, peer, f[4])
    end
  end)
end

H.done()
