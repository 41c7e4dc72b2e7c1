#!/usr/bin/env bash
# Builds and runs every test: the normal build (unit tests, our host, the
# stock lua5.1 and luajit interpreters, the LuaRocks build), the sanitizer
# build, two Lua states in two threads under ThreadSanitizer, the whole
# suite once more under valgrind's memcheck, a bounded run of the fuzz
# targets, and the 32-bit Windows build under Wine.
#   scripts/test.sh [STAGE...]   stages: release asan tsan valgrind fuzz windows (default: all)
# Each stage configures its tree with every option it relies on, so that
# whatever configured the tree before (the demo turns the tests off in
# build/) changes nothing; a stage whose ctest finds no tests fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
all_stages=(release asan tsan valgrind fuzz windows)
stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then stages=("${all_stages[@]}"); fi
for stage in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $stage "*) ;;
    *) echo "test.sh: unknown stage '$stage' (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done
wants() { case " ${stages[*]} " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

bash "$root/scripts/setup.sh"
bash "$root/scripts/setup-windows.sh"
bash "$root/scripts/fetch-samples.sh" "$root/build-samples"

# Options every tree states; each stage adds or overrides its own.
common=(-DOKU_TESTS=ON -DOKU_MODULE_ONLY=OFF -DOKU_SANITIZE=OFF -DOKU_TSAN=OFF -DOKU_VALGRIND=OFF
        -DOKU_FUZZ=OFF)
run_ctest() { (cd "$1" && shift && ctest --output-on-failure --no-tests=error -j"$jobs" "$@"); }

if wants release; then
  echo "== build and test: release"
  bash "$root/scripts/build.sh" "$root/build" "${common[@]}" -DOKU_BENCH=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  run_ctest "$root/build"
  echo "== soak figures"
  grep -h "^soak .*VmRSS" "$root/build/Testing/Temporary/LastTest.log" || {
    echo "test.sh: the soak tests printed no figures" >&2
    exit 1
  }

  echo "== benchmark smoke run (small images; the figures are not judged)"
  "$root/build/bench/oku_bench" --smoke --dir "$root/build/bench-smoke"
fi

if wants asan; then
  echo "== build and test: AddressSanitizer + UndefinedBehaviorSanitizer"
  bash "$root/scripts/build.sh" "$root/build-asan" "${common[@]}" -DOKU_SANITIZE=ON -DOKU_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest "$root/build-asan"
fi

if wants tsan; then
  echo "== build and test: ThreadSanitizer (two Lua states in two threads)"
  bash "$root/scripts/build.sh" "$root/build-tsan" "${common[@]}" -DOKU_TSAN=ON -DOKU_TESTS=OFF \
    -DOKU_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  run_ctest "$root/build-tsan"
fi

if wants valgrind; then
  echo "== build and test: valgrind memcheck"
  bash "$root/scripts/build.sh" "$root/build-valgrind" "${common[@]}" -DOKU_VALGRIND=ON -DOKU_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  run_ctest "$root/build-valgrind"
fi

if wants fuzz; then
  echo "== bounded fuzz run: each target 60 seconds (a finding fails the run)"
  bash "$root/scripts/fuzz.sh" 60 "$(( jobs < 2 ? 1 : 2 ))"
fi

if wants windows; then
  echo "== build and test: 32-bit Windows under Wine"
  bash "$root/scripts/build.sh" "$root/build-win32" "${common[@]}" -DOKU_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake"
  run_ctest "$root/build-win32"
fi

if [ ${#stages[@]} -eq ${#all_stages[@]} ]; then
  echo "== all tests passed"
else
  echo "== tests passed: ${stages[*]}"
fi
