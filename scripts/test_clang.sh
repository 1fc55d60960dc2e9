#!/usr/bin/env bash
# Builds the library and its tests with clang and its own OpenMP runtime
# (Release) and runs them: code that is only correct under one compiler or
# one runtime (thread counts of parallel regions, float code generation)
# shows here. By default only the test programs most likely to differ
# (foundation, particles, meshops) and the readers' hash check are built
# and run, to keep CI short; KSV_CLANG_TESTS=all builds everything and runs
# every test.
# Usage: test_clang.sh [counts-file]; the file receives "passed failed".
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/ctest_counts.sh
counts=${1:-/dev/null}
echo "0 1" >"$counts"  # a run cut short counts as one failure
jobs=$(nproc)
fail() {
  echo "clang: $1"
  echo "0 1" >"$counts"
  exit 1
}

cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DKSV_TESTS=ON >/dev/null || fail "configure failed"
targets=()
if [ "${KSV_CLANG_TESTS:-some}" != all ]; then
  targets=(--target test_foundation test_particles test_meshops road_hashes)
fi
cmake --build build-clang -j "$jobs" "${targets[@]}" || fail "build failed"
# The point is the other runtime: make sure the tests did not get the GNU one.
if ! ldd build-clang/test_foundation | grep -q 'libomp\.so'; then
  fail "test_foundation is not linked against clang's OpenMP runtime (libomp)"
fi

log=$(mktemp)
# Programs left unbuilt stand in ctest's list as <program>_NOT_BUILT.
(cd build-clang && ctest --output-on-failure -j "$jobs" -E '_NOT_BUILT$') | tee "$log"
counted=$(ctest_counts "$log")
rm -f "$log"
[ -n "$counted" ] || fail "ctest gave no summary"
read -r total failed <<<"$counted"
echo "$((total - failed)) $failed" >"$counts"
echo "clang tests: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
