#!/usr/bin/env bash
# Builds and runs every test: the normal build (unit tests, our host, the
# stock lua5.1 and luajit interpreters, the LuaRocks build), the sanitizer
# build, two Lua states in two threads under ThreadSanitizer, the whole
# suite once more under valgrind's memcheck, a bounded run of the fuzz
# targets, and the 32-bit Windows build under Wine.
#   scripts/test.sh [STAGE...]   stages: release asan tsan valgrind fuzz windows (default: all)
#   OKU_CTEST_ARGS="-R unit"     extra arguments for every stage's ctest
# Each stage configures its tree with every option it relies on, so that
# whatever configured the tree before (the demo turns the tests off in
# build/) changes nothing. Every stage named runs, whatever the ones before
# it did; a table of them all comes at the end, and the run fails when any
# stage did (a build that fails, a failing test, a ctest that finds none).
# Only a failing set-up stops the run at once: then nothing could run.
set -uo pipefail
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
read -ra ctest_extra <<<"${OKU_CTEST_ARGS:-}"

for setup in setup.sh setup-windows.sh; do
  bash "$root/scripts/$setup" || {
    rc=$?
    echo "test.sh: set-up failed (scripts/$setup, exit $rc); no stage can run without it" >&2
    exit 1
  }
done
# Without the samples, the test that reads them skips; that is no reason
# to hold back every other test.
samples_note=""
if ! bash "$root/scripts/fetch-samples.sh" "$root/build-samples"; then
  samples_note="the samples could not be fetched (scripts/fetch-samples.sh); the tests that read them skip"
  echo "test.sh: $samples_note" >&2
fi

# Options every tree states; each stage adds or overrides its own.
common=(-DOKU_TESTS=ON -DOKU_MODULE_ONLY=OFF -DOKU_SANITIZE=OFF -DOKU_TSAN=OFF -DOKU_VALGRIND=OFF
        -DOKU_FUZZ=OFF)

# One row of the table per stage (and per check that belongs to one).
row_name=() row_result=() row_tests=() row_failed=() row_skipped=() row_time=() row_note=()
failed_tests=()
any_failed=0
add_row() {  # name result tests failed skipped seconds note
  row_name+=("$1") row_result+=("$2") row_tests+=("$3") row_failed+=("$4") row_skipped+=("$5")
  row_time+=("$6") row_note+=("$7")
  [ "$2" = ok ] || [ "$2" = skipped ] || any_failed=1
}

# Counts a ctest run from its JUnit file into n_tests, n_failed, n_skipped
# and n_names (the failed tests). CTest files a test that could not start
# (no executable, a failed fixture) as skipped there but fails it; only the
# skips that a test asked for count as skipped.
count_junit() {
  local counts
  counts=$(awk '
    function attr(name,   s) {
      if (!match($0, name "=\"[^\"]*\"")) return ""
      s = substr($0, RSTART + length(name) + 2, RLENGTH - length(name) - 3)
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&amp;/, "\\&", s)
      return s
    }
    function fail() { failed++; names = names (names == "" ? "" : " ") name }
    /<testcase / { tests++; name = attr("name"); status = attr("status"); open = 1
                   if (status == "fail") fail()
                   else if (status == "disabled") skipped++
                   else if (status != "notrun") open = 0 }
    /<skipped / && open && status == "notrun" {
      if (attr("message") ~ /^SKIP_(REGULAR_EXPRESSION_MATCHED|RETURN_CODE)/) skipped++
      else fail()
      open = 0 }
    /<\/testcase>/ { if (open && status == "notrun") fail(); open = 0 }
    END { printf "%d %d %d %s\n", tests, failed, skipped, names }' "$1")
  read -r n_tests n_failed n_skipped n_names <<<"$counts"
}

# Builds one tree and runs its ctest; adds the stage's row. The caller may
# look at stage_built and stage_junit afterwards.
# run_stage NAME DIR [ENV=VALUE...] -- [CMAKE OPTIONS...]
run_stage() {
  local name=$1 dir=$2 start rc note result
  shift 2
  local env=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  start=$SECONDS
  stage_built=0
  stage_junit="$dir/ctest-junit.xml"
  rm -f "$stage_junit"
  if ! bash "$root/scripts/build.sh" "$dir" "$@"; then
    echo "test.sh: $name: the build failed" >&2
    add_row "$name" FAILED - - - $((SECONDS - start)) "build failed"
    return
  fi
  stage_built=1
  [ "$name" = release ] && before_release_ctest
  (cd "$dir" && env "${env[@]}" ctest --output-on-failure --no-tests=error -j"$jobs" \
     --output-junit "$stage_junit" "${ctest_extra[@]}")
  rc=$?
  if [ ! -s "$stage_junit" ]; then
    add_row "$name" FAILED - - - $((SECONDS - start)) "ctest gave no results (exit $rc)"
    return
  fi
  count_junit "$stage_junit"
  result=ok note=""
  if [ "$n_failed" -gt 0 ]; then
    result=FAILED note="$n_failed failed"
    failed_tests+=("$name: $n_names")
  elif [ "$n_tests" -eq 0 ]; then
    result=FAILED note="no tests found"
  elif [ $rc -ne 0 ]; then
    result=FAILED note="ctest exit $rc"
  fi
  add_row "$name" "$result" "$n_tests" "$n_failed" "$n_skipped" $((SECONDS - start)) "$note"
}

# The live peers' report is of this run alone.
before_release_ctest() {
  rm -rf "$root/build/peer-report"
  mkdir -p "$root/build/peer-report"
}

# The checks after the release tests fail the release stage as well, so
# that its row alone tells whether all of it passed.
release_checks() {
  local i=$(( ${#row_name[@]} - 1 )) start reasons=()
  if [ $stage_built -eq 0 ]; then
    add_row "  soak figures" FAILED - - - 0 "build failed"
    add_row "  bench smoke" FAILED - - - 0 "build failed"
    return
  fi
  start=$SECONDS
  echo "== soak figures"
  if [ ! -s "$stage_junit" ] || ! grep -q '<testcase name="soak\.' "$stage_junit"; then
    add_row "  soak figures" skipped - - - 0 "the soak tests did not run"
  elif grep -h "^soak .*VmRSS" "$root/build/Testing/Temporary/LastTest.log"; then
    add_row "  soak figures" ok 1 0 0 $((SECONDS - start)) ""
  else
    echo "test.sh: the soak tests printed no figures" >&2
    add_row "  soak figures" FAILED 1 1 0 $((SECONDS - start)) "no figures"
    reasons+=("soak: no figures")
  fi

  start=$SECONDS
  echo "== benchmark smoke run (small images; the figures are not judged)"
  if "$root/build/bench/oku_bench" --smoke --dir "$root/build/bench-smoke"; then
    add_row "  bench smoke" ok 1 0 0 $((SECONDS - start)) ""
  else
    add_row "  bench smoke" FAILED 1 1 0 $((SECONDS - start)) "exit $?"
    reasons+=("bench smoke failed")
  fi

  local reason
  for reason in "${reasons[@]}"; do
    row_result[i]=FAILED
    row_note[i]="${row_note[i]:+${row_note[i]}; }$reason"
  done
}

fuzz_stage() {
  local start=$SECONDS results="$root/build-fuzz/results.tsv" rc targets failed runs
  bash "$root/scripts/fuzz.sh" 60 "$(( jobs < 2 ? 1 : 2 ))"
  rc=$?
  if [ ! -f "$results" ]; then
    add_row fuzz FAILED - - - $((SECONDS - start)) "build failed"
    return
  fi
  targets=$(wc -l <"$results")
  failed=$(awk -F'\t' '$2 != "ok"' "$results" | wc -l)
  runs=$(awk -F'\t' '{ s += $3 } END { print s + 0 }' "$results")
  if [ "$failed" -gt 0 ]; then
    failed_tests+=("fuzz: $(awk -F'\t' '$2 != "ok" { printf "%s ", $1 }' "$results")")
    add_row fuzz FAILED "$targets" "$failed" - $((SECONDS - start)) "$failed target(s) failed; $runs executions"
  elif [ $rc -ne 0 ] || [ "$targets" -eq 0 ]; then
    add_row fuzz FAILED "$targets" 0 - $((SECONDS - start)) "fuzz.sh exit $rc; $runs executions"
  else
    add_row fuzz ok "$targets" 0 - $((SECONDS - start)) "$runs executions (targets)"
  fi
}

print_table() {
  local i fmt="%-15s %-7s %6s %7s %8s %8s%s\n"
  echo
  echo "== test summary"
  # shellcheck disable=SC2059
  printf "$fmt" stage result tests failed skipped seconds "  note"
  for i in "${!row_name[@]}"; do
    # shellcheck disable=SC2059
    printf "$fmt" "${row_name[i]}" "${row_result[i]}" "${row_tests[i]}" "${row_failed[i]}" \
      "${row_skipped[i]}" "${row_time[i]}" "${row_note[i]:+  ${row_note[i]}}"
  done
  # A long list of failed tests is cut short: ctest's output above has it all.
  local line names
  for line in "${failed_tests[@]}"; do
    read -ra names <<<"${line#*: }"
    if [ ${#names[@]} -gt 12 ]; then
      echo "failed in ${line%%: *}: ${names[*]:0:12} and $(( ${#names[@]} - 12 )) more"
    else
      echo "failed in $line"
    fi
  done
  if [ -n "$samples_note" ]; then echo "note: $samples_note"; fi
}
trap 'print_table; echo "test.sh: interrupted" >&2; exit 130' INT

if wants release; then
  echo "== build and test: release"
  run_stage release "$root/build" -- "${common[@]}" -DOKU_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  release_checks
  bash "$root/scripts/peer-report.sh" "$root/build/peer-report" || true
fi

if wants asan; then
  echo "== build and test: AddressSanitizer + UndefinedBehaviorSanitizer"
  run_stage asan "$root/build-asan" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 -- \
    "${common[@]}" -DOKU_SANITIZE=ON -DOKU_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
fi

if wants tsan; then
  echo "== build and test: ThreadSanitizer (two Lua states in two threads)"
  run_stage tsan "$root/build-tsan" -- "${common[@]}" -DOKU_TSAN=ON -DOKU_TESTS=OFF \
    -DOKU_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

if wants valgrind; then
  echo "== build and test: valgrind memcheck"
  run_stage valgrind "$root/build-valgrind" -- "${common[@]}" -DOKU_VALGRIND=ON -DOKU_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

if wants fuzz; then
  echo "== bounded fuzz run: each target 60 seconds (a finding fails the run)"
  fuzz_stage
fi

# After release: its same-output test compares with the module in build/.
if wants windows; then
  echo "== build and test: 32-bit Windows under Wine"
  run_stage windows "$root/build-win32" -- "${common[@]}" -DOKU_BENCH=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake"
fi

print_table
if [ $any_failed -ne 0 ]; then
  echo "== tests failed (see the table)"
  exit 1
fi
if [ ${#stages[@]} -eq ${#all_stages[@]} ]; then
  echo "== all tests passed"
else
  echo "== tests passed: ${stages[*]}"
fi
