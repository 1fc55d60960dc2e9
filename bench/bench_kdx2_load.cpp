// Loading a binary .kdx2 frame of one million triangles through Set, next to
// plain reads of the same bytes (see bench_load_util.h): positions and
// polygons only, and with per-vertex colours, motions and normals (colours
// and normals spread to the nodes on loading).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_load_util.h"
#include "bench/bench_util.h"

namespace {

const std::string& FramePath(int withData)
{
    static std::string paths[2];
    std::string& path = paths[withData];
    if (path.empty()) {
        path = ksvbench::TempPath("bench_kdx2_" + std::to_string(withData)) + ".kdx2";
        KSVGeometry g;
        ksvbench::BuildWavyGrid(g, 708, withData != 0, withData != 0);  // 1,002,528 triangles, 502,681 vertices
        if (g.KDX2_Save(path.c_str(), 1, withData, withData, withData) != 0) std::abort();
        if (!std::getenv("KSV_BENCH_KEEP")) std::atexit([] {
            for (const std::string& p : paths)
                if (!p.empty()) std::remove(p.c_str());
        });
    }
    return path;
}

// Arguments: 0 = positions and polygons, 1 = with per-vertex data; then the load mode
// (first, next frame, cold first).
void BM_Kdx2Load(benchmark::State& state)
{
    const std::string& path = FramePath(static_cast<int>(state.range(0)));
    ksvbench::RunLoad(
        state, path,
        [&](KSVGeometry& g) { return g.Set(path.c_str(), 1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, 0); },
        static_cast<ksvbench::LoadMode>(state.range(1)));
}

}  // namespace

[[maybe_unused]] const bool kRegistered =
    ksvbench::RegisterLoads("BM_Kdx2Load", BM_Kdx2Load, "data", {0, 1});
