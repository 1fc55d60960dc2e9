#!/usr/bin/env bash
# Installs the Debian packages the build, tests, benchmarks and fuzzers need.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev libomp-14-dev libgtest-dev libbenchmark-dev
      libnanoflann-dev libtinyobjloader-dev libstb-dev zlib1g-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
