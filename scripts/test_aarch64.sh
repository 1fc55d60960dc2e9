#!/usr/bin/env bash
# Builds the library and its test programs for 64-bit Arm (Debian's cross
# compiler, Release) and runs them under user-mode emulation (qemu-aarch64).
# There no x86 road is built: the plain twin of every `__SSE2__` block and
# every plain road is what runs, and the tests that compare bytes with
# stored hashes or with the plain road show that it gives the x86 bytes.
# Installs what it needs (the arm64 architecture, the cross compiler, qemu
# and the arm64 test libraries) when they are missing.
# Emulation is slow, so by default only the test programs whose code holds
# the plain twins (foundation, grid, mesh, meshops) are built and run, and
# road_hashes compares the parts that do not replay the particle scenes;
# KSV_AARCH64_TESTS=all builds and runs every test program, and
# KSV_AARCH64_HASHES names the road_hashes parts to compare.
# Usage: test_aarch64.sh [counts-file]; the file receives "passed failed".
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/ctest_counts.sh
counts=${1:-/dev/null}
echo "0 1" >"$counts"  # a run cut short counts as one failure
jobs=${KSV_JOBS:-$(nproc)}
fail() {
  echo "aarch64: $1"
  echo "0 1" >"$counts"
  exit 1
}

start=$(date +%s)
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64 || fail "cannot add the arm64 architecture"
fi
pkgs=(g++-aarch64-linux-gnu qemu-user libgtest-dev:arm64)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq || fail "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    fail "cannot install ${missing[*]}"
fi
installed=$(date +%s)

cmake -S . -B build-aarch64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DKSV_TESTS=ON \
      -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null || fail "configure failed"
targets=()
if [ "${KSV_AARCH64_TESTS:-some}" != all ]; then
  targets=(--target test_foundation test_grid test_mesh test_meshops road_hashes)
fi
cmake --build build-aarch64 -j "$jobs" "${targets[@]}" || fail "build failed"
built=$(date +%s)

log=$(mktemp)
# Programs left unbuilt stand in ctest's list as <program>_NOT_BUILT.
(cd build-aarch64 && ctest --output-on-failure -j "$jobs" -E '_NOT_BUILT$') | tee "$log"
counted=$(ctest_counts "$log")
rm -f "$log"
[ -n "$counted" ] || fail "ctest gave no summary"
read -r total failed <<<"$counted"

# The library's main roads as hashes of their bytes, here and on this
# machine (the x86 roads at its own level): one more test, which fails on
# any line that differs.
if [ ! -f build-rel/build.ninja ]; then
  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKSV_TESTS=ON >/dev/null || fail "native configure failed"
fi
cmake --build build-rel -j "$jobs" --target road_hashes >/dev/null || fail "native road_hashes build failed"
hashes=$(mktemp -d)
parts=(${KSV_AARCH64_HASHES:-polygonize ops readers chain})
# The shared files beside the repository where they are, else the tool's own
# OBJ files inside it.
data=()
[ -d ../shared/data ] && data=(--data ../shared/data)
for part in "${parts[@]}"; do
  ./build-rel/road_hashes --only "$part" "${data[@]}" >"$hashes/x86.$part" 2>/dev/null &
  qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib \
    build-aarch64/road_hashes --only "$part" "${data[@]}" >"$hashes/arm.$part" 2>/dev/null &
done
wait
total=$((total + 1))
same=1
for part in "${parts[@]}"; do
  # Each run starts with its level line; a run without it did not start.
  if ! diff <(tail -n +2 "$hashes/x86.$part") <(tail -n +2 "$hashes/arm.$part") >"$hashes/diff" ||
     ! grep -q '^level ' "$hashes/x86.$part" || ! grep -q '^level ' "$hashes/arm.$part"; then
    echo "aarch64: road_hashes --only $part differs from x86 (< x86, > aarch64):"
    head -n 20 "$hashes/diff"
    same=0
  fi
done
[ "$same" -eq 1 ] || failed=$((failed + 1))
echo "aarch64 road_hashes (${parts[*]}): $([ "$same" -eq 1 ] && echo "the x86 bytes" || echo "DIFFER")" \
     "($(cat "$hashes"/x86.* | grep -vc '^level') lines)"
rm -rf "$hashes"
echo "$((total - failed)) $failed" >"$counts"
end=$(date +%s)
echo "aarch64 tests (qemu): $((total - failed)) passed, $failed failed" \
     "(install $((installed - start))s, build $((built - installed))s, run $((end - built))s)"
[ "$failed" -eq 0 ]
