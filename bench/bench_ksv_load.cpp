// Loading a .ksv frame through Set, next to plain reads of the same bytes
// (see bench_load_util.h). Two meshes: a grid of one million triangles
// (positions and polygons only, with per-node normals and motions, and with
// per-vertex normals and motions, spread to the nodes on loading), and a
// grid of one million quads (1001 x 1001 vertices) as a reader's frame saved
// from a file with node normals and node UVWs: per-vertex normals and UVWs
// spread to the nodes on loading, and the same grid without them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_load_util.h"
#include "bench/bench_util.h"

namespace {

enum Case
{
    kPlain = 0,
    kPerNode = 1,
    kPerVertex = 2,
    kQuadsPlain = 3,
    kQuadsNormalsUvws = 4,
};
constexpr int kCases = 5;

// A wavy grid of side x side quads whose corners carry the vertex's normal and UVW.
void BuildWavyQuads(KSVGeometry& g, int side, bool nodeData)
{
    const int row = side + 1;
    const int nv = row * row;
    const int np = side * side;
    g.numVert = nv;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, nv);
    std::vector<KSVVector3f> nrm(static_cast<size_t>(nv));
    for (int y = 0, v = 0; y < row; ++y)
        for (int x = 0; x < row; ++x, ++v) {
            const float fx = 0.05f * float(x), fy = 0.07f * float(y);
            g.vertPos[v] = KSVVector3f{float(x), float(y), 0.5f * std::sin(fx) * std::cos(fy)};
            const float dx = -0.025f * std::cos(fx) * std::cos(fy), dy = 0.035f * std::sin(fx) * std::sin(fy);
            const float len = std::sqrt(dx * dx + dy * dy + 1.0f);
            nrm[v] = KSVVector3f{dx / len, dy / len, 1.0f / len};
        }
    g.numPoly = np;
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, np);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, 4 * int64_t(np));
    if (nodeData) {
        g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, 4 * int64_t(np));
        g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, 4 * int64_t(np));
    }
    int64_t k = 0;
    for (int y = 0, p = 0; y < side; ++y)
        for (int x = 0; x < side; ++x, ++p) {
            const int a = y * row + x;
            for (int t : {a, a + 1, a + row + 1, a + row}) {
                g.polyVInd[k] = t;
                if (nodeData) {
                    g.nodeNrm[k] = nrm[t];
                    g.nodeUvw[k] = KSVVector3f{float(t % row) / float(side), float(t / row) / float(side), 0.0f};
                }
                ++k;
            }
            g.polyNumNodes[p] = 4;
        }
}

const std::string& FramePath(int c)
{
    static std::string paths[kCases];
    std::string& path = paths[c];
    if (path.empty()) {
        path = ksvbench::TempPath("bench_ksv_" + std::to_string(c)) + ".ksv";
        KSVGeometry g;
        int rc = 0;
        if (c >= kQuadsPlain) {
            BuildWavyQuads(g, 1000, c == kQuadsNormalsUvws);
            rc = g.Save(path.c_str(), 1, 0, KSVGeometry::fileFormatKSV, 1, 0, 0, 1, nullptr, nullptr, nullptr);
        } else {
            ksvbench::BuildWavyGrid(g, 708, true, false);  // 1,002,528 triangles
            const unsigned char normals = c == kPlain ? 0 : c == kPerNode ? 2 : 1;
            const unsigned char motions = c == kPlain ? 0 : 1;
            rc = g.KSV_Save(path.c_str(), normals, motions, 0, 0, nullptr, nullptr, nullptr);
        }
        if (rc != 0) std::abort();
        if (!std::getenv("KSV_BENCH_KEEP")) std::atexit([] {
            for (const std::string& p : paths)
                if (!p.empty()) std::remove(p.c_str());
        });
    }
    return path;
}

// Arguments: the file's case, then the load mode (first, next frame, cold first, next frame into a new mesh).
void BM_KsvLoad(benchmark::State& state)
{
    const std::string& path = FramePath(static_cast<int>(state.range(0)));
    ksvbench::RunLoad(
        state, path,
        [&](KSVGeometry& g) { return g.Set(path.c_str(), 1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, 0); },
        static_cast<ksvbench::LoadMode>(state.range(1)));
}

}  // namespace

[[maybe_unused]] const bool kRegistered = ksvbench::RegisterLoads(
    "BM_KsvLoad", BM_KsvLoad, "case", {kPlain, kPerNode, kPerVertex, kQuadsPlain, kQuadsNormalsUvws}, true);
