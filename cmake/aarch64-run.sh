#!/bin/sh
# Runs one 64-bit Arm program of the cross build (cmake/aarch64-linux-gnu.cmake)
# under user-mode emulation: aarch64-run.sh PROGRAM [ARGS...]. The toolchain
# file makes it the emulator that ctest and gtest_discover_tests go through,
# and scripts/test_aarch64.sh runs road_hashes with it, so the qemu command
# line is written here only. The cross compiler's own C library is used
# throughout: without the library path, the loader from /usr/aarch64-linux-gnu
# would take the arm64 architecture's libc (another build of it), and a
# program hangs in its first thread.
exec qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib "$@"
