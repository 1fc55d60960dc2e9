#!/usr/bin/env bash
# Installs the peer libraries the benchmarks compare against (not needed by the
# library, the tests or CI).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
pkgs=(libboost-dev libembree-dev libopenvdb-dev libtinyobjloader-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
