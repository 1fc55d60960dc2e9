// Loading a .ksv frame of one million triangles through Set, next to plain
// reads of the same bytes (see bench_load_util.h): positions and polygons
// only, with per-node normals and motions, and with per-vertex normals and
// motions (spread to the nodes on loading).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_load_util.h"
#include "bench/bench_util.h"

namespace {

enum Case
{
    kPlain = 0,
    kPerNode = 1,
    kPerVertex = 2
};

const std::string& FramePath(int c)
{
    static std::string paths[3];
    std::string& path = paths[c];
    if (path.empty()) {
        path = ksvbench::TempPath("bench_ksv_" + std::to_string(c)) + ".ksv";
        KSVGeometry g;
        ksvbench::BuildWavyGrid(g, 708, true, false);  // 1,002,528 triangles
        const unsigned char normals = c == kPlain ? 0 : c == kPerNode ? 2 : 1;
        const unsigned char motions = c == kPlain ? 0 : 1;
        if (g.KSV_Save(path.c_str(), normals, motions, 0, 0, nullptr, nullptr, nullptr) != 0) std::abort();
        if (!std::getenv("KSV_BENCH_KEEP")) std::atexit([] {
            for (const std::string& p : paths)
                if (!p.empty()) std::remove(p.c_str());
        });
    }
    return path;
}

// Arguments: the file's case, then the load mode (first, next frame, cold first).
void BM_KsvLoad(benchmark::State& state)
{
    const std::string& path = FramePath(static_cast<int>(state.range(0)));
    ksvbench::RunLoad(
        state, path,
        [&](KSVGeometry& g) { return g.Set(path.c_str(), 1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, 0); },
        static_cast<ksvbench::LoadMode>(state.range(1)));
}

}  // namespace

[[maybe_unused]] const bool kRegistered =
    ksvbench::RegisterLoads("BM_KsvLoad", BM_KsvLoad, "case", {kPlain, kPerNode, kPerVertex});
