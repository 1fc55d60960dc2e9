#!/usr/bin/env bash
# The plain build: the library and its tests built with KSV_NO_SIMD
# (ksvlib/foundation/KSVPlatform.h: no wide road is compiled, and
# ksvcpu::Native() answers plain) under AddressSanitizer and UBSan, and the
# whole suite run natively. The plain side of every compile-time twin
# (docs/performance.md) is compiled and tested here on any machine, against
# the same expectations as the wide roads, and road_hashes compares its
# bytes with the x86 build's plain level. Installs nothing beyond what
# scripts/setup.sh does.
# Usage: test_plain.sh [counts-file]; the file receives "passed failed".
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/ctest_counts.sh
step_begin plain "${1:-}"
jobs=${KSV_JOBS:-$(nproc)}

start=$(date +%s)
cmake -S . -B build-plain -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKSV_SANITIZE=ON -DKSV_NO_SIMD=ON \
      -DKSV_TESTS=ON >/dev/null || fail "configure failed"
cmake --build build-plain -j "$jobs" || fail "build failed"
built=$(date +%s)
# A build that still had a wide road would test nothing new.
native=$(./build-plain/test_foundation --ksv-native-level) || fail "test_foundation does not start"
[ "$native" = plain ] || fail "the build's own level is $native, not plain"

export OMP_WAIT_POLICY=passive
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The library's main roads as hashes of their bytes, on this build and on
# the x86 build at the plain level, where the SSE2 side of the twins that
# ask no level still runs: one more test, which fails on any line that
# differs and on any run that fails. The particle scenes take too long
# under ASan; KSV_PLAIN_HASHES names the parts to compare. They run beside
# the suite, whose last minutes are a few long tests on few cores.
if [ ! -f build-rel/build.ninja ]; then
  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKSV_TESTS=ON >/dev/null || fail "x86 configure failed"
fi
cmake --build build-rel -j "$jobs" --target road_hashes >/dev/null || fail "x86 road_hashes build failed"
read -ra parts <<<"${KSV_PLAIN_HASHES:-polygonize ops readers chain}"
data=()
[ -d ../shared/data ] && data=(--data ../shared/data)
hashes=$step_tmp
for part in "${parts[@]}"; do
  (./build-rel/road_hashes --level plain --only "$part" "${data[@]}" >"$hashes/x86.$part" 2>"$hashes/x86.$part.err"
   echo $? >"$hashes/x86.$part.rc") &
  (./build-plain/road_hashes --only "$part" "${data[@]}" >"$hashes/plain.$part" 2>"$hashes/plain.$part.err"
   echo $? >"$hashes/plain.$part.rc") &
done
step_ctest build-plain

wait
same=1
for part in "${parts[@]}"; do
  for side in x86 plain; do
    rc=$(cat "$hashes/$side.$part.rc" 2>/dev/null || echo "none")
    if [ "$rc" != 0 ]; then
      echo "plain: road_hashes --only $part on the $side build ended with code $rc:"
      tail -n 20 "$hashes/$side.$part.err"
      same=0
    fi
  done
  if ! diff <(tail -n +2 "$hashes/x86.$part") <(tail -n +2 "$hashes/plain.$part") >"$hashes/diff"; then
    echo "plain: road_hashes --only $part differs from the x86 build's plain level (< x86, > plain build):"
    head -n 20 "$hashes/diff"
    same=0
  fi
done
total=$((total + 1))
[ "$same" -eq 1 ] || failed=$((failed + 1))
echo "plain road_hashes (${parts[*]}): $([ "$same" -eq 1 ] && echo "the x86 plain level's bytes" || echo "DIFFER")" \
     "($(for part in "${parts[@]}"; do tail -n +2 "$hashes/x86.$part"; done | wc -l) lines)"
echo "$((total - failed)) $failed" >"$counts"
echo "plain tests: $((total - failed)) passed, $failed failed" \
     "(build $((built - start))s, tests and hashes side by side $(($(date +%s) - built))s)"
[ "$failed" -eq 0 ]
