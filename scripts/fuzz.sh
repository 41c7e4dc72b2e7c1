#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [PARALLEL_JOBS] [TARGET...]
# The corpus of each target grows in build-fuzz/corpus/<target>, starting
# from seeds made from the test fixtures and the regression folder. A finding
# (a crash, a sanitizer report, a broken invariant, a leak, a timeout) is
# saved in build-fuzz/findings and fails the run; turn it into a named file
# in tests/fuzz/regressions once it is understood. Each target's outcome is
# written to build-fuzz/results.tsv (target, ok or failed, executions,
# findings); the file exists only once the build has succeeded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
jobs=${2:-1}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
dir="$root/build-fuzz"
results="$dir/results.tsv"
rm -f "$results"

bash "$root/scripts/build.sh" "$dir" -DOKU_FUZZ=ON -DOKU_TESTS=OFF -DOKU_BENCH=OFF -DOKU_MODULE_ONLY=OFF \
  -DOKU_SANITIZE=OFF -DOKU_TSAN=OFF -DOKU_VALGRIND=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$dir"/tests/fuzz/fuzz_*; do targets+=("$(basename "$t")"); done
fi

mkdir -p "$dir/findings"
: >"$results"
total=0
status=0
for target in "${targets[@]}"; do
  corpus="$dir/corpus/$target"
  logs="$dir/logs/$target"
  mkdir -p "$corpus" "$logs"
  rm -f "$logs"/*.log
  "$dir/tests/fuzz/oku_fuzz_replay" --write-seeds "$corpus" >/dev/null
  echo "== fuzz: $target, ${seconds}s, $jobs job(s)"
  before=$(find "$dir/findings" -type f | wc -l)
  failed=0
  # Each job writes its own log; libFuzzer's own output goes there too.
  (cd "$logs" && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$dir/tests/fuzz/$target" "$corpus" "$root/tests/fuzz/regressions" \
       -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/findings/$target-" -jobs="$jobs" -workers="$jobs" \
       >"$logs/driver.log" 2>&1) || failed=1
  runs=$(cat "$logs"/*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  after=$(find "$dir/findings" -type f | wc -l)
  [ "$after" -gt "$before" ] && failed=1
  echo "   $runs executions, corpus $(find "$corpus" -type f | wc -l) files, findings $((after - before))"
  printf '%s\t%s\t%s\t%s\n' "$target" "$([ $failed -eq 0 ] && echo ok || echo failed)" "$runs" \
    "$((after - before))" >>"$results"
  [ $failed -eq 0 ] || status=1
  total=$((total + runs))
done
echo "== fuzz: $total executions in all"
if [ $status -ne 0 ]; then
  echo "fuzz: finding(s) in $dir/findings; logs in $dir/logs" >&2
  grep -h -A3 -E "ERROR|fuzz finding|SUMMARY" "$dir"/logs/*/*.log | head -40 >&2 || true
fi
exit $status
