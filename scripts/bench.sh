#!/usr/bin/env bash
# Builds the benchmark and runs it: our codec against FreeImage, SDL2, stb
# and OpenCV on the same files, with a table of medians, ratios and peak
# memory, back to back and cold.
#   scripts/bench.sh [--smoke] [--size WxH] [--runs N] [--batch N] [--dir DIR]
#                    [--only TEXT] [--pause S] [--cold-runs N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build-bench" -DOKU_TESTS=OFF -DOKU_BENCH=ON
dir=
for a in "$@"; do [ "$a" = --dir ] && dir=given; done
if [ -z "$dir" ]; then
  set -- --dir "$root/build-bench/bench-data" "$@"
fi
exec "$root/build-bench/bench/oku_bench" "$@"
