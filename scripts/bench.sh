#!/usr/bin/env bash
# Builds the benchmark and runs it twice: the Linux module against
# FreeImage, SDL2, stb and OpenCV, then the Windows build (32-bit, under
# Wine, in a Wine prefix of its own) against stb, with the Linux figures set
# beside the Windows ones; then, under each interpreter, a loop that drops
# its images against one that deletes them.
#   scripts/bench.sh [--linux-only | --windows-only] [--dir DIR] [OKU_BENCH OPTIONS...]
# (oku_bench options: --smoke --sizes --regime --only --runs --child-runs
# --idle-wait --batch --encode-sizes; see README.md, "Benchmarks")
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=yes windows=yes smoke= dir="$root/build-bench/bench-data"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --linux-only) windows= ;;
    --windows-only) linux= ;;
    --dir) dir=$2; shift ;;
    --smoke) smoke=given; args+=("$1") ;;
    *) args+=("$1") ;;
  esac
  shift
done
figures="$root/build-bench/bench-figures.tsv"

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build-bench" -DOKU_TESTS=OFF -DOKU_BENCH=ON
if [ -n "$windows" ]; then
  bash "$root/scripts/setup-windows.sh"
  bash "$root/scripts/build.sh" "$root/build-bench-win32" -DOKU_TESTS=OFF -DOKU_BENCH=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake"
fi

mkdir -p "$dir"
if [ -n "$linux" ]; then
  echo "== Linux"
  "$root/build-bench/bench/oku_bench" --dir "$dir" --figures "$figures" "${args[@]}"
fi

if [ -n "$windows" ]; then
  echo
  echo "== Windows under Wine"
  # Wine sees the Unix root as drive Z:.
  winpath() { printf 'Z:%s' "${1//\//\\}"; }
  export WINEPREFIX="$root/build-bench-win32/wine" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  bash "$root/tests/windows/wine-session.sh" start
  trap 'bash "$root/tests/windows/wine-session.sh" stop' EXIT
  mkdir -p "$dir-win32"
  against=()
  [ -n "$linux" ] && [ -s "$figures" ] && against=(--linux "$(winpath "$figures")")
  wine "$root/build-bench-win32/bench/oku_bench.exe" --dir "$(winpath "$dir-win32")" \
    "${against[@]}" "${args[@]}"
fi

[ -n "$linux" ] || exit 0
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
