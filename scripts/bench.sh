#!/usr/bin/env bash
# Builds the benchmark and runs it: our codec against FreeImage, SDL2, stb
# and OpenCV on the same files, with a table of medians, ratios and peak
# memory, back to back and cold; then, under each interpreter, a loop that
# drops its images against one that deletes them.
#   scripts/bench.sh [--smoke] [--size WxH] [--runs N] [--batch N] [--dir DIR]
#                    [--only TEXT] [--pause S] [--cold-runs N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build-bench" -DOKU_TESTS=OFF -DOKU_BENCH=ON
dir=
smoke=
for a in "$@"; do
  [ "$a" = --dir ] && dir=given
  [ "$a" = --smoke ] && smoke=given
done
if [ -z "$dir" ]; then
  set -- --dir "$root/build-bench/bench-data" "$@"
fi
"$root/build-bench/bench/oku_bench" "$@"

# The same file read again and again, under each interpreter.
data="$root/build-bench/bench-data"
mkdir -p "$data"
if [ -n "$smoke" ]; then size=1000x1000 reads=20; else size=6000x4000 reads=60; fi
file="$data/collector-$size.bmp"
okuhost=("$root/build-bench/okuhost" --module "$root/build-bench/oku_BMP.so")
[ -f "$file" ] || "${okuhost[@]}" "$root/bench/make_bmp.lua" "$file" "${size%x*}" "${size#*x}" >/dev/null
echo
echo "== images left to the collector against Delete: $reads reads of a ${size} 24-bit file"
for runner in okuhost lua5.1 luajit; do
  for mode in drop delete; do
    if [ "$runner" = okuhost ]; then
      line=$("${okuhost[@]}" "$root/bench/collector.lua" "$file" "$reads" "$mode" | tail -1)
    else
      line=$(LUA_CPATH="$root/build-bench/?.so;;" "$runner" "$root/bench/collector.lua" "$file" "$reads" "$mode")
    fi
    printf '%-8s %s\n' "$runner" "$line"
  done
done
