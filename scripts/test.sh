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
  # The settings target's records take from a tenth of a second to seconds
  # each, and a time limit would end it in its seeds: it runs as
  # $settings_shards processes, each over its share of the seeds and then a
  # fixed number of mutated inputs from a seed of its own (libFuzzer's -runs
  # counts the seeds and one empty input), so that every run tries the same
  # records. KSV_FUZZ_SETTINGS_INPUTS sets the mutated inputs of all shards.
  settings=fuzz_polygonizer_settings
  settings_shards=4
  settings_inputs=${KSV_FUZZ_SETTINGS_INPUTS:-2000}
  # Seeds near the target's cut of time (filament samples) run once and are
  # not mutated, so that no mutant just below the cut, built under the
  # sanitizers, holds its shard for long.
  settings_once=" filament_thickness_10 "
  # Each run takes one core: they run side by side, as many at once as there
  # are cores, and report in their order.
  fuzz_dir=$(mktemp -d)
  fuzz_one() {
    local run=$1 name=${1%%.*} out=$fuzz_dir/$1 work rc=0 limit
    work=$(mktemp -d)
    if [ "$name" = "$settings" ]; then
      local shard=${run#*.} k=0 seeds=0 once=()
      for seed in "fuzz/corpus/$name"/*; do
        if [ $((k % settings_shards)) -ne "$shard" ]; then
          :
        elif [[ "$settings_once" == *" $(basename "$seed") "* ]]; then
          once+=("$seed")
        else
          cp "$seed" "$work"/
          seeds=$((seeds + 1))
        fi
        k=$((k + 1))
      done
      if [ "${#once[@]}" -gt 0 ]; then
        ./build-fuzz/"$name" -rss_limit_mb=2048 -artifact_prefix="build-fuzz/$run-" "${once[@]}" \
          >"$out.log" 2>&1 || rc=$?
      fi
      limit="-runs=$((seeds + 1 + settings_inputs / settings_shards)) -seed=$((shard + 1))"
    else
      [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name"/. "$work"/
      limit="-max_total_time=$secs"
    fi
    # shellcheck disable=SC2086
    [ "$rc" -ne 0 ] || ./build-fuzz/"$name" $limit -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="build-fuzz/$run-" "$work" >>"$out.log" 2>&1 || rc=$?
    echo "$rc" >"$out.rc"
    rm -rf "$work"
  }
  # The settings target's shards first: they take the longest.
  fuzz_runs=()
  if [ -f "fuzz/$settings.cpp" ]; then
    for ((k = 0; k < settings_shards; ++k)); do fuzz_runs+=("$settings.$k"); done
  fi
  for f in fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    [ "$name" = "$settings" ] || fuzz_runs+=("$name")
  done
  fuzz_start=$(date +%s)
  for run in "${fuzz_runs[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$run" &
  done
  wait
  for run in "${fuzz_runs[@]}"; do
    log=$fuzz_dir/$run.log
    what="${secs}s"
    [ "${run%%.*}" = "$settings" ] && what="seeds + $((settings_inputs / settings_shards)) mutated inputs"
    if [ "$(cat "$fuzz_dir/$run.rc" 2>/dev/null)" = 0 ]; then
      echo "fuzz $run: $what clean ($(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -n 1))"
    else
      echo "fuzz $run: FAILED"
      tail -n 60 "$log"
      { echo "fuzz $run: FAILED"
        # A target's own verdict starts with its name.
        grep -E "ERROR|SUMMARY|Test unit written|^==[0-9]+==|^    #[0-9] |^${run%%.*}: " "$log" | head -n 30 || true
        # The input itself, so the run can be replayed from the log.
        for a in build-fuzz/"$run"-*; do
          if [ -f "$a" ]; then echo "input $a (base64): $(head -c 4096 "$a" | base64 -w 0)"; fi
        done; } >>"$fuzz_report"
      fuzz_failed=$((fuzz_failed + 1))
    fi
  done
  echo "fuzz step: $(( $(date +%s) - fuzz_start ))s"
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
