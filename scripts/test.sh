#!/usr/bin/env bash
# Builds the library and its tests with AddressSanitizer + UBSan, runs every
# test, then runs each fuzz target for a bounded time on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ctest_counts.sh
# The house rules a reading of the tree checks, before the long builds, and
# the check's own test: each fault it is for, planted in a scratch copy.
bash scripts/check_house.sh
bash scripts/check_house_test.sh
bash scripts/setup.sh
jobs=${KSV_JOBS:-$(nproc)}
# ctest runs several programs at once, each with a full OpenMP team: idle
# threads sleep instead of spinning, so the teams do not starve each other.
export OMP_WAIT_POLICY=passive
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKSV_SANITIZE=ON -DKSV_TESTS=ON
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest_log=$(mktemp)
status=0
(cd build-asan && ctest --output-on-failure -j "$jobs") | tee "$ctest_log" || status=1

fuzz_failed=0
# What each failed fuzz run said, repeated at the end so the log's tail names it.
fuzz_report=$(mktemp)
if [ "$status" -eq 0 ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DKSV_FUZZ=ON -DKSV_TESTS=OFF
  cmake --build build-fuzz -j "$jobs"
  secs=${KSV_FUZZ_SECONDS:-30}
  # Each target runs on one core: they run side by side, as many at once as
  # there are cores, and report in their order.
  fuzz_dir=$(mktemp -d)
  fuzz_one() {
    local name=$1 out=$fuzz_dir/$1 work rc=0
    work=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name"/. "$work"/
    ./build-fuzz/"$name" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="build-fuzz/$name-" "$work" >"$out.log" 2>&1 || rc=$?
    echo "$rc" >"$out.rc"
    rm -rf "$work"
  }
  for f in fuzz/*.cpp; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$(basename "$f" .cpp)" &
  done
  wait
  for f in fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    log=$fuzz_dir/$name.log
    if [ "$(cat "$fuzz_dir/$name.rc" 2>/dev/null)" = 0 ]; then
      echo "fuzz $name: ${secs}s clean ($(grep -o 'Done [0-9]* runs' "$log" | tail -n 1))"
    else
      echo "fuzz $name: FAILED"
      tail -n 60 "$log"
      { echo "fuzz $name: FAILED"
        # A target's own verdict starts with its name.
        grep -E "ERROR|SUMMARY|Test unit written|^==[0-9]+==|^    #[0-9] |^$name: " "$log" | head -n 30 || true
        # The input itself, so the run can be replayed from the log.
        for a in build-fuzz/"$name"-*; do
          if [ -f "$a" ]; then echo "input $a (base64): $(head -c 4096 "$a" | base64 -w 0)"; fi
        done; } >>"$fuzz_report"
      fuzz_failed=$((fuzz_failed + 1))
    fi
  done
  rm -rf "$fuzz_dir"
fi

# ---- Every instruction-set level below this machine's own ----
# The run above takes the roads of this processor's level. A Release build
# runs the whole suite again once per level below it (KSV_TEST_LEVEL caps the
# level in each test program), so the roads older processors take are tested
# here too, against the same expectations.
level_total=0
level_failed=0
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKSV_TESTS=ON
cmake --build build-rel -j "$jobs"
native=$(./build-rel/test_foundation --ksv-native-level)
for level in plain sse2 avx avx2 avx512; do
  [ "$level" = "$native" ] && break
  level_log=$(mktemp)
  start=$(date +%s)
  (cd build-rel && KSV_TEST_LEVEL=$level ctest --output-on-failure -j "$jobs") >"$level_log" 2>&1 || status=1
  read -r t f <<<"$(ctest_counts "$level_log")" || true
  t=${t:-0}
  f=${f:-0}
  echo "level $level: $((t - f)) passed, $f failed ($(( $(date +%s) - start ))s)"
  [ "$f" -eq 0 ] && [ "$t" -gt 0 ] || { grep -E 'Failed|\*\*\*|FAILED' "$level_log" | head -n 40; status=1; }
  level_total=$((level_total + t))
  level_failed=$((level_failed + f))
  rm -f "$level_log"
done
# ---- end of the levels ----

# The steps with scripts of their own: each writes "passed failed" into the
# file it is given, and their counts join the closing line.
steps_passed=0
steps_failed=0
run_step() {
  local counts passed failed
  counts=$(mktemp)
  bash "$1" "$counts" || status=1
  read -r passed failed <"$counts" || true
  rm -f "$counts"
  steps_passed=$((steps_passed + ${passed:-0}))
  steps_failed=$((steps_failed + ${failed:-1}))
}
# The plain build (KSV_NO_SIMD) under ASan and UBSan: every plain twin
# compiled and tested natively.
run_step scripts/test_plain.sh
# The clang build with its own OpenMP runtime.
run_step scripts/test_clang.sh
# The build for 64-bit Arm under emulation: the plain twins of the x86 roads
# run there.
run_step scripts/test_aarch64.sh

[ -s "$fuzz_report" ] && { echo "---- failed fuzz runs ----"; cat "$fuzz_report"; }
rm -f "$fuzz_report"
# One closing line for the whole run.
read -r total failed <<<"$(ctest_counts "$ctest_log")" || true
rm -f "$ctest_log"
total=${total:-0}
failed=${failed:-0}
echo "tests: $((total - failed + level_total - level_failed + steps_passed)) passed, $((failed + fuzz_failed + level_failed + steps_failed)) failed"
[ "$status" -eq 0 ] && [ "$fuzz_failed" -eq 0 ]
