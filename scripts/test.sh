#!/usr/bin/env bash
# Builds and runs every test: the normal build (unit tests, our host, the
# stock lua5.1 and luajit interpreters, the LuaRocks build), the sanitizer
# build, two Lua states in two threads under ThreadSanitizer, the whole
# suite once more under valgrind's memcheck, a bounded run of the fuzz
# targets, and the 32-bit Windows build under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$root/scripts/setup.sh"
bash "$root/scripts/setup-windows.sh"
bash "$root/scripts/fetch-samples.sh" "$root/build-samples"

echo "== build and test: release"
bash "$root/scripts/build.sh" "$root/build" -DOKU_BENCH=ON
(cd "$root/build" && ctest --output-on-failure -j"$jobs")
echo "== soak figures"
grep -h "^soak .*VmRSS" "$root/build/Testing/Temporary/LastTest.log" || true

echo "== benchmark smoke run (small images; the figures are not judged)"
"$root/build/bench/oku_bench" --smoke --dir "$root/build/bench-smoke"

echo "== build and test: AddressSanitizer + UndefinedBehaviorSanitizer"
bash "$root/scripts/build.sh" "$root/build-asan" -DOKU_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$jobs")

echo "== build and test: ThreadSanitizer (two Lua states in two threads)"
bash "$root/scripts/build.sh" "$root/build-tsan" -DOKU_TSAN=ON -DOKU_TESTS=OFF -DOKU_BENCH=OFF
(cd "$root/build-tsan" && ctest --output-on-failure)

echo "== build and test: valgrind memcheck"
bash "$root/scripts/build.sh" "$root/build-valgrind" -DOKU_VALGRIND=ON -DOKU_BENCH=OFF
(cd "$root/build-valgrind" && ctest --output-on-failure -j"$jobs")

echo "== bounded fuzz run: each target 60 seconds (a finding fails the run)"
bash "$root/scripts/fuzz.sh" 60 "$(( jobs < 2 ? 1 : 2 ))"

echo "== build and test: 32-bit Windows under Wine"
bash "$root/scripts/build.sh" "$root/build-win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake"
(cd "$root/build-win32" && ctest --output-on-failure -j"$jobs")

echo "== all tests passed"
