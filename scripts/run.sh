#!/usr/bin/env bash
# Builds everything (release) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKSV_TESTS=OFF
cmake --build build -j "$(nproc)"
./build/ksvdemo "$@"
