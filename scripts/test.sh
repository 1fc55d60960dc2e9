#!/usr/bin/env bash
# Builds the library and its tests with AddressSanitizer + UBSan, runs every
# test, then runs each fuzz target for a bounded time on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKSV_SANITIZE=ON -DKSV_TESTS=ON
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest_log=$(mktemp)
status=0
(cd build-asan && ctest --output-on-failure -j "$jobs") | tee "$ctest_log" || status=1

fuzz_failed=0
if [ "$status" -eq 0 ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DKSV_FUZZ=ON -DKSV_TESTS=OFF
  cmake --build build-fuzz -j "$jobs"
  secs=${KSV_FUZZ_SECONDS:-30}
  for f in fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    corpus=fuzz/corpus/$name
    work=$(mktemp -d)
    log=$(mktemp)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    if ./build-fuzz/"$name" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 \
         -artifact_prefix="build-fuzz/$name-" "$work" >"$log" 2>&1; then
      echo "fuzz $name: ${secs}s clean ($(grep -o 'Done [0-9]* runs' "$log" | tail -n 1))"
    else
      echo "fuzz $name: FAILED"
      tail -n 60 "$log"
      fuzz_failed=$((fuzz_failed + 1))
    fi
    rm -rf "$work" "$log"
  done
fi

# The clang build with its own OpenMP runtime; its counts join the closing line.
clang_counts=$(mktemp); bash scripts/test_clang.sh "$clang_counts" || status=1; read -r clang_passed clang_failed <"$clang_counts" || true; rm -f "$clang_counts"

# One closing line for the whole run.
passed=$(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n 1 || true)
total=$(echo "$passed" | grep -oE 'out of [0-9]+' | grep -oE '[0-9]+' || echo 0)
failed=$(echo "$passed" | grep -oE '[0-9]+ tests failed' | grep -oE '^[0-9]+' || echo 0)
rm -f "$ctest_log"
[ -n "$total" ] || total=0
[ -n "$failed" ] || failed=0
echo "tests: $((total - failed + clang_passed)) passed, $((failed + fuzz_failed + clang_failed)) failed"
[ "$status" -eq 0 ] && [ "$fuzz_failed" -eq 0 ]
