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
step_begin clang "${1:-}"
jobs=${KSV_JOBS:-$(nproc)}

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

# Programs left unbuilt stand in ctest's list as <program>_NOT_BUILT.
step_ctest build-clang -E '_NOT_BUILT$'
echo "$((total - failed)) $failed" >"$counts"
echo "clang tests: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
