// Loading a RealFlow .bin frame of one million triangles through Set, next to
// plain reads of the same bytes (see bench_load_util.h): positions and
// polygons only (the texture and velocity chunks skipped), and with motions
// and UVWs (per-vertex texture values spread to the nodes on loading).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_load_util.h"
#include "bench/bench_util.h"

namespace {

const std::string& FramePath()
{
    static std::string path;
    if (path.empty()) {
        path = ksvbench::TempPath("bench_realflow") + ".bin";
        KSVGeometry g;
        ksvbench::BuildWavyGrid(g, 708, false, false);  // 1,002,528 triangles
        // Per-node UVWs of a planar projection, so the file carries them per vertex.
        const int64_t nodes = g.GetNumNodes();  // a walk over the polygons: once, not per node
        g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, nodes);
        for (int64_t k = 0; k < nodes; ++k) {
            const KSVVector3f& p = g.vertPos[g.polyVInd[k]];
            g.nodeUvw[k] = KSVVector3f{p.x / 708.0f, p.y / 708.0f, 0.0f};
        }
        if (g.REALFLOW_Save(path.c_str(), 1, 1) != 0) std::abort();
        if (!std::getenv("KSV_BENCH_KEEP")) std::atexit([] { std::remove(path.c_str()); });
    }
    return path;
}

// Arguments: 0 = positions and polygons, 1 = with motions and UVWs; then the load mode
// (first, next frame, cold first).
void BM_RealflowLoad(benchmark::State& state)
{
    const std::string& path = FramePath();
    const unsigned char data = state.range(0) != 0;
    ksvbench::RunLoad(
        state, path,
        [&](KSVGeometry& g) { return g.Set(path.c_str(), 0, data, 0, data, nullptr, nullptr, nullptr, nullptr, 0); },
        static_cast<ksvbench::LoadMode>(state.range(1)));
}

}  // namespace

[[maybe_unused]] const bool kRegistered =
    ksvbench::RegisterLoads("BM_RealflowLoad", BM_RealflowLoad, "data", {0, 1});
