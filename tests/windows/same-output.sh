#!/usr/bin/env bash
# Runs same_output.lua in the Linux build (stock lua5.1 with oku_BMP.so) and
# in the Windows build (lua.exe with oku_BMP.dll, under Wine), then wants the
# two output folders to hold the same files with the same bytes:
#   same-output.sh LUA51 LINUX_MODULE WIN_LUA_EXE WIN_MODULE SCRIPT_DIR EXAMPLES OUT
set -euo pipefail
lua51=$1 linux_module=$2 win_lua=$3 win_module=$4 script_dir=$5 examples=$6 out=$7
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -f "$linux_module" ]; then
  echo "same-output: no Linux module at $linux_module (build the Linux tree first)" >&2
  exit 1
fi
# Wine sees the Unix root as drive Z:.
win() { printf 'Z:%s' "${1//\//\\}"; }

rm -rf "$out"
mkdir -p "$out/linux" "$out/windows"
OKU_MODULE=$linux_module OKU_TEST_TMP=$out/linux OKU_EXAMPLES=$examples \
  LUA_PATH="$script_dir/?.lua;;" "$lua51" "$here/same_output.lua"
OKU_MODULE=$(win "$win_module") OKU_TEST_TMP=$(win "$out/windows") OKU_EXAMPLES=$(win "$examples") \
  LUA_PATH="$(win "$script_dir")\\?.lua;;" wine "$win_lua" "$(win "$here/same_output.lua")"

# Child scripts of the harness may differ; the samples and the log may not.
status=0
for f in "$out"/linux/*.bmp "$out"/linux/texts.log; do
  name=$(basename "$f")
  if ! cmp "$f" "$out/windows/$name"; then status=1; fi
done
count_linux=$(ls "$out"/linux/*.bmp | wc -l)
count_windows=$(ls "$out"/windows/*.bmp | wc -l)
if [ "$count_linux" -ne "$count_windows" ]; then
  echo "same-output: $count_linux files from Linux, $count_windows from Windows" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  diff "$out/linux/texts.log" "$out/windows/texts.log" >&2 || true
  exit 1
fi
echo "same-output: $count_linux files the same"
