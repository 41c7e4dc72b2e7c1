#!/usr/bin/env bash
# Builds the plug-in and runs the demo script over the BMP files in examples/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
echo "== building"
bash "$root/scripts/build.sh" "$root/build" -DOKU_TESTS=OFF
echo "== running examples/demo.lua"
"$root/build/okuhost" "$root/examples/demo.lua" "$root/examples/images" "$root/build/demo-out"
