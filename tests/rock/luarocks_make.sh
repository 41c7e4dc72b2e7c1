#!/usr/bin/env bash
# The module as LuaRocks builds it: `luarocks make` of a copy of the sources
# into a new tree, then lua5.1 and luajit require it from there, with the
# paths that `luarocks path` gives, and use it.
#   tests/rock/luarocks_make.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work/src"
# A copy without build trees: the rock builds inside its source folder.
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
(cd "$work/src" && CMAKE_BUILD_PARALLEL_LEVEL=4 luarocks make --tree "$work/tree" oku_bmp-dev-1.rockspec \
   >"$work/make.log" 2>&1) || { cat "$work/make.log"; exit 1; }
eval "$(luarocks path --tree "$work/tree")"

cat >"$work/use.lua" <<'LUA'
local input, output = ...
local texts = {}
function CallBack(text) texts[#texts + 1] = text end
local oku = require "oku_BMP"
local image = assert(oku.FromBMP(input), texts[#texts])
assert(oku.ToBMP(image, output), texts[#texts])
local written = texts[#texts]
local again = assert(FromBMP(output))
assert(again:IsEqual(image), "the copy differs")
io.write(image:Width(), "x", image:Height(), " ", image:Bpp(), " ", written, "\n")
image:Delete()
LUA
for interpreter in lua5.1 luajit; do
  out=$("$interpreter" "$work/use.lua" "$source_dir/examples/images/sunset8.bmp" "$work/copy.bmp")
  # Nothing but the script's own line: require prints no banner.
  if [ "$out" != "64x48 8 ToBMP:OK" ]; then
    echo "$interpreter: unexpected output: $out" >&2
    exit 1
  fi
  echo "$interpreter: $out"
done
