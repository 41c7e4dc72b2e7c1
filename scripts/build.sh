#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh DIR [CMAKE OPTIONS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$root" -B "$dir" -G Ninja -DOKU_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -- -j"$(nproc)"
