#!/usr/bin/env bash
# Builds everything (release) and runs the main job: the sample frame sequence
# is read frame by frame through the Maya and the Cinema 4D reader plug-ins in
# their stand-in hosts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKSV_TESTS=OFF
cmake --build build -j "$(nproc)"
mkdir -p out
echo "== .ksv frames 1-5, with motions and UVs, sub-frame shift 0.5"
./build/hosts/maya/maya_host --plugin build/plugins/Vornalis.mll \
  --set m_flPath="$PWD/samples/" --set m_flName=ripple.#### --set m_flFormat=4 \
  --set m_flLoadNormals=on --set m_flLoadMotions=on --set m_flLoadUVWs=on \
  --set m_flIdxFractionStrength=0.5 --frames 1-5 --obj out/ripple.0005.obj "$@"
echo "== RealFlow .bin frames 1-5, triangulated, smoothed"
./build/hosts/maya/maya_host --plugin build/plugins/Vornalis.mll --name binReader \
  --set m_flPath="$PWD/samples/" --set m_flName=ripple.#### --set m_flFormat=3 \
  --set m_flLoadMotions=on --set m_flLoadUVWs=on --set m_fxTriangulate=2 --set m_fxSimpleSmooth=2 \
  --frames 1-5 --obj out/ripple.0005.bin.obj
echo "== Cinema 4D reader: .ksv frames 1-5, normals, motions and UVWs, left-handed"
./build/hosts/cinema4d/c4d_host --plugin build/plugins/Vornalis.cdl64 \
  --set 1011="$PWD/samples/" --set 1012=ripple.#### --set 1013=4 \
  --set 1030=on --set 1031=on --set 1032=on --set 1022=0.5 --frames 1-5 --obj out/ripple.0005.c4d.obj
echo "== Cinema 4D reader: RealFlow .bin frames 1-5, triangulated"
./build/hosts/cinema4d/c4d_host --plugin build/plugins/Vornalis.cdl64 --name binReader \
  --set 1011="$PWD/samples/" --set 1012=ripple.#### --set 1013=3 \
  --set 1031=on --set 1032=on --set 1209=2 --frames 1-5 --obj out/ripple.0005.bin.c4d.obj
echo "== Modo item: .ksv frames 1-5 evaluated, sampled, rendered and drawn"
./build/hosts/modo/modo_host --plugin build/plugins/Vornalis.lx \
  --set vnLs_flPath="$PWD/samples/" --set vnLs_flName=ripple.#### --set vnLs_flFormat=0 \
  --set vnLs_flLoadNormals=on --set vnLs_flLoadMotions=on --set vnLs_flLoadUVWs=on \
  --set vnLs_flIdxFractionStrength=0.5 --frames 1-5 --obj out/ripple.0005.modo.obj
echo "== Modo item: RealFlow .bin in scene-time mode (25 fps), UVWs swapped, points drawn"
./build/hosts/modo/modo_host --plugin build/plugins/Vornalis.lx --fps 25 \
  --set vnLs_flPath="$PWD/samples/" --set vnLs_flName=ripple.#### --set vnLs_flFormat=3 \
  --set vnLs_flIndexMode=7 --set vnLs_flLoadUVWs=on --set vnLs_dtSwapUVWs=2 --set vnLs_vpDisplay=1 \
  --frames 1-5 --obj out/ripple.0005.bin.modo.obj
echo "== particles -> polygonizer -> .ksv frames: make_samples writes the splash sequence afresh"
./build/make_samples out/samples | grep -v "^\[splash\]     time"
echo "== the splash frames through the Maya, Cinema 4D and Modo readers, normals and motions"
./build/hosts/maya/maya_host --plugin build/plugins/Vornalis.mll --name splashReader \
  --set m_flPath="$PWD/out/samples/" --set m_flName=splash.#### --set m_flFormat=4 \
  --set m_flLoadNormals=on --set m_flLoadMotions=on --frames 1-5 --obj out/splash.0005.obj
./build/hosts/cinema4d/c4d_host --plugin build/plugins/Vornalis.cdl64 --name splashReader \
  --set 1011="$PWD/out/samples/" --set 1012=splash.#### --set 1013=4 \
  --set 1030=on --set 1031=on --frames 1-5 --obj out/splash.0005.c4d.obj
./build/hosts/modo/modo_host --plugin build/plugins/Vornalis.lx \
  --set vnLs_flPath="$PWD/out/samples/" --set vnLs_flName=splash.#### --set vnLs_flFormat=0 \
  --set vnLs_flLoadNormals=on --set vnLs_flLoadMotions=on --frames 1-5 --obj out/splash.0005.modo.obj
