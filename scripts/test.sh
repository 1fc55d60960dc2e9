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
(cd build-asan && ctest --output-on-failure -j "$jobs")

if ls fuzz/*.cpp >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DKSV_FUZZ=ON -DKSV_TESTS=OFF
  cmake --build build-fuzz -j "$jobs"
  secs=${KSV_FUZZ_SECONDS:-30}
  for f in fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    corpus=fuzz/corpus/$name
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "fuzzing $name for ${secs}s"
    ./build-fuzz/"$name" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 "$work"
    rm -rf "$work"
  done
fi
