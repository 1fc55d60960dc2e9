#!/usr/bin/env bash
# Builds the library and its test programs for 64-bit Arm (Debian's cross
# compiler, Release) and runs them under user-mode emulation (qemu-aarch64,
# through cmake/aarch64-run.sh): a portability check. There no x86 road is
# built: the plain twin of every `__SSE2__` block and every plain road is what
# runs, and the tests that compare bytes with stored hashes or with the plain
# road show that it gives the x86 bytes.
# What it needs, and installs with Debian's dpkg and apt where it is missing:
# the arm64 architecture (dpkg --add-architecture arm64), the cross compiler
# (g++-aarch64-linux-gnu), qemu-user and GoogleTest for arm64
# (libgtest-dev:arm64). Installing takes root, or sudo without a password;
# without them, or when apt cannot install, it fails at once with a sentence
# that says what to install, and builds nothing.
# Emulation is slow, so by default only the test programs whose code holds
# the plain twins (foundation, grid, mesh, meshops) are built and run, and
# road_hashes compares the parts that do not replay the particle scenes;
# KSV_AARCH64_TESTS=all builds and runs every test program, and
# KSV_AARCH64_HASHES names the road_hashes parts to compare. The comparison
# reads the OBJ files of ../shared/data where that folder is beside the
# repository, else the repository's own (road_hashes' default).
# Usage: test_aarch64.sh [counts-file]; the file receives "passed failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
. scripts/ctest_counts.sh
step_begin aarch64 "${1:-}"
jobs=${KSV_JOBS:-$(nproc)}

start=$(date +%s)
# ---- What the step needs ----
pkgs=(g++-aarch64-linux-gnu qemu-user libgtest-dev:arm64)
need_arch=0
missing=()
if command -v dpkg >/dev/null && command -v apt-get >/dev/null; then
  dpkg --print-foreign-architectures | grep -qx arm64 || need_arch=1
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
else
  if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null; then
    fail "needs the cross compiler aarch64-linux-gnu-g++, qemu-aarch64 and GoogleTest built for arm64, and installs them only with Debian's dpkg and apt, which this machine does not have"
  fi
fi
if [ "$need_arch" -eq 1 ] || [ ${#missing[@]} -gt 0 ]; then
  what="${missing[*]}"
  [ "$need_arch" -eq 1 ] && what="the arm64 architecture (dpkg --add-architecture arm64) and ${what:-nothing else}"
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    # sudo -n never waits for a password: CI has no one to type it.
    sudo -n true 2>/dev/null ||
      fail "needs root to install $what; run it as root, give sudo without a password, or install them by hand (scripts/test_aarch64.sh says how)"
    SUDO=(sudo -n)
  fi
  echo "aarch64: installing $what (a few minutes)"
  added=0
  if [ "$need_arch" -eq 1 ]; then
    "${SUDO[@]}" dpkg --add-architecture arm64 || fail "dpkg cannot add the arm64 architecture"
    added=1
  fi
  # Another install holding apt's lock is waited for, two minutes at most;
  # no question is asked (no standard input).
  apt=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 -qq)
  apt_log=$step_tmp/apt.log
  if [ ${#missing[@]} -gt 0 ] &&
     { ! "${apt[@]}" update >"$apt_log" 2>&1 </dev/null ||
       ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >>"$apt_log" 2>&1 </dev/null; }; then
    tail -n 15 "$apt_log"
    # An architecture that the package sources do not carry would make every
    # later apt-get update of this machine complain: take it back.
    back=""
    if [ "$added" -eq 1 ] && "${SUDO[@]}" dpkg --remove-architecture arm64 2>/dev/null; then
      back="; the arm64 architecture it added is taken back"
    fi
    fail "apt cannot install ${missing[*]} (its last lines above$back): the package sources must carry arm64 packages, or install them by hand"
  fi
fi
installed=$(date +%s)

# (The toolchain file is read on the first configure only: no warning that a
# later one leaves it unused.)
cmake -S . -B build-aarch64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DKSV_TESTS=ON --no-warn-unused-cli \
      -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null || fail "configure failed"
targets=()
if [ "${KSV_AARCH64_TESTS:-some}" != all ]; then
  targets=(--target test_foundation test_grid test_mesh test_meshops road_hashes)
fi
cmake --build build-aarch64 -j "$jobs" "${targets[@]}" || fail "build failed"
built=$(date +%s)

# The library's main roads as hashes of their bytes, here and on this
# machine (the x86 roads at its own level): one more test, which fails on
# any line that differs.
if [ ! -f build-rel/build.ninja ]; then
  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKSV_TESTS=ON >/dev/null || fail "native configure failed"
fi
cmake --build build-rel -j "$jobs" --target road_hashes >/dev/null || fail "native road_hashes build failed"
hashes=$step_tmp
# shellcheck disable=SC2206
parts=(${KSV_AARCH64_HASHES:-polygonize ops readers chain})
# The shared files beside the repository where they are, else the tool's own
# OBJ files inside it.
data=()
dataset="the repository's own OBJ files (fuzz/corpus/fuzz_obj)"
if [ -d ../shared/data ]; then
  data=(--data ../shared/data)
  dataset="../shared/data"
fi
# Each run keeps its output, its stderr and its exit code: a run that dies is
# named with its code and its last words, not found later as lines missing.
pids=()
runs=()
for part in "${parts[@]}"; do
  ./build-rel/road_hashes --only "$part" "${data[@]}" >"$hashes/x86.$part" 2>"$hashes/x86.$part.err" &
  pids+=($!)
  runs+=("x86.$part")
  cmake/aarch64-run.sh build-aarch64/road_hashes --only "$part" "${data[@]}" \
    >"$hashes/arm.$part" 2>"$hashes/arm.$part.err" &
  pids+=($!)
  runs+=("arm.$part")
done
# The test programs run while the hash runs do: the longest of those takes
# longer under emulation than the whole suite.
# Programs left unbuilt stand in ctest's list as <program>_NOT_BUILT.
step_ctest build-aarch64 -E '_NOT_BUILT$'
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  echo $? >"$hashes/${runs[$i]}.rc"
done
total=$((total + 1))
same=1
verdict="the x86 bytes"
for part in "${parts[@]}"; do
  ran=1
  for side in x86 arm; do
    rc=$(cat "$hashes/$side.$part.rc")
    [ "$rc" -eq 0 ] && continue
    how="exit code $rc"
    [ "$rc" -gt 128 ] && how="$how, killed by SIG$(kill -l $((rc - 128)) 2>/dev/null || echo "$((rc - 128))")"
    where=$([ "$side" = x86 ] && echo "on this machine" || echo "under qemu")
    echo "aarch64: road_hashes --only $part $where failed ($how); its stderr ends:"
    tail -n 20 "$hashes/$side.$part.err"
    ran=0
  done
  [ "$ran" -eq 1 ] || { same=0; verdict="FAILED (see above)"; continue; }
  # Each run starts with its level line; a run without it did not start.
  if ! grep -q '^level ' "$hashes/x86.$part" || ! grep -q '^level ' "$hashes/arm.$part"; then
    echo "aarch64: road_hashes --only $part printed no level line (x86: $(wc -l <"$hashes/x86.$part") lines," \
         "aarch64: $(wc -l <"$hashes/arm.$part") lines); their stderr ends:"
    tail -n 5 "$hashes/x86.$part.err" "$hashes/arm.$part.err"
    same=0
    verdict="FAILED (see above)"
  elif ! diff <(tail -n +2 "$hashes/x86.$part") <(tail -n +2 "$hashes/arm.$part") >"$hashes/diff"; then
    echo "aarch64: road_hashes --only $part differs from x86 (< x86, > aarch64):"
    head -n 20 "$hashes/diff"
    same=0
    [ "$verdict" = "the x86 bytes" ] && verdict="DIFFER"
  fi
done
[ "$same" -eq 1 ] || failed=$((failed + 1))
lines=0
for part in "${parts[@]}"; do lines=$((lines + $(grep -vc '^level' "$hashes/x86.$part"))); done
echo "aarch64 road_hashes (${parts[*]}) on $dataset: $verdict ($lines lines)"
echo "$((total - failed)) $failed" >"$counts"
end=$(date +%s)
echo "aarch64 tests (qemu): $((total - failed)) passed, $failed failed" \
     "(road_hashes compared on $dataset; install $((installed - start))s, build $((built - installed))s, run $((end - built))s)"
[ "$failed" -eq 0 ]
