// Procedural meshes at scale: a million particles turned into spheres and
// into boxes, and a million mesh vertices sampled from a 256^3 float grid
// (values by the trilinear sampler, normals by every kernel), on one thread
// and on the default team.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVParticle.h"

namespace {

constexpr int kParticles = 1000000;
constexpr int kVertices = 1000000;
constexpr int kGridSide = 256;

const std::vector<KSVParticle>& Particles()
{
    static const std::vector<KSVParticle> ps = [] {
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> u(0.0f, 100.0f), s(0.05f, 0.3f);
        std::vector<KSVParticle> out(kParticles);
        for (KSVParticle& p : out) {
            const KSVVector3f c{u(gen), u(gen), u(gen)};
            const float r = s(gen);
            p = KSVParticle::BoxRecord({c.x - r, c.y - r, c.z - r}, {c.x + r, c.y + r, c.z + r});
        }
        return out;
    }();
    return ps;
}

// shape; with all optional data or none. Spheres take the smallest circle (5
// points, 12 vertices, 50 corners each) to keep the mesh near 350 MB.
void BM_ParticlesToMesh(benchmark::State& state)
{
    std::vector<KSVParticle> ps = Particles();
    const int shape = static_cast<int>(state.range(0));
    const unsigned char data = static_cast<unsigned char>(state.range(1));
    for (KSVParticle& p : ps) p.shape = shape;
    KSVGeometry g;
    for (auto _ : state) {
        const int code =
            g.SetGeometryFromParticles(ps.data(), kParticles, data, data, data, data, -5.0f, nullptr, 3, 16, nullptr, 0, 0);
        if (code != 0) state.SkipWithError("SetGeometryFromParticles failed");
        benchmark::DoNotOptimize(g.vertPos);
    }
    state.counters["vertices"] = g.numVert;
    state.counters["corners"] = static_cast<double>(g.GetNumNodes());
    state.SetItemsProcessed(state.iterations() * kParticles);
}
BENCHMARK(BM_ParticlesToMesh)
    ->ArgNames({"shape", "data"})
    ->Args({KSVParticle::shapeSphere, 0})
    ->Args({KSVParticle::shapeSphere, 1})
    ->Args({KSVParticle::shapeBox, 0})
    ->Args({KSVParticle::shapeBox, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

KSVGrid& Field()
{
    static KSVGrid* grid = [] {
        auto* g = new KSVGrid();
        g->Set(KSVVector3i{kGridSide, kGridSide, kGridSide}, KSVGrid::bitDepth32, "field", false, false);
        float* c = static_cast<float*>(g->cells);
        std::mt19937 gen(2);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int64_t i = 0; i < g->cellCount; ++i) c[i] = u(gen);
        return g;
    }();
    return *grid;
}

// A million vertices at random places in the grid, one triangle per three.
void MakeCloud(KSVGeometry& g, ksv_enum_threading threading)
{
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.0f, float(kGridSide));
    g.Clear();
    g.threading = threading;
    g.numVert = kVertices;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, kVertices);
    for (int v = 0; v < kVertices; ++v) g.vertPos[v] = {u(gen), u(gen), u(gen)};
    g.numPoly = kVertices / 3;
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, g.numPoly);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, 3 * int64_t(g.numPoly));
    for (int p = 0; p < g.numPoly; ++p) g.polyNumNodes[p] = 3;
    for (int k = 0; k < 3 * g.numPoly; ++k) g.polyVInd[k] = k;
}

// Values of one grid into a user float chunk.
void BM_GridValuesOntoVertices(benchmark::State& state)
{
    KSVGrid& field = Field();
    KSVGeometry g;
    MakeCloud(g, static_cast<ksv_enum_threading>(state.range(0)));
    for (auto _ : state) {
        if (g.SetVertexUserFloatsFromGrids(0, field, nullptr) != 0) state.SkipWithError("sampling failed");
        benchmark::DoNotOptimize(g.vertUsrFlt[0]);
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}
BENCHMARK(BM_GridValuesOntoVertices)->ArgName("threaded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Corner normals from the gradient: six samples per vertex with the kernel.
void BM_GridNormalsOntoMesh(benchmark::State& state)
{
    KSVGrid& field = Field();
    KSVGeometry g;
    MakeCloud(g, static_cast<ksv_enum_threading>(state.range(1)));
    const auto kernel = static_cast<KSVInterpolation::m_enum_type>(state.range(0));
    for (auto _ : state) {
        if (g.SetPolygonNodeNormalsFromGrid(field, 0.5f, kernel, false) != 0) state.SkipWithError("normals failed");
        benchmark::DoNotOptimize(g.nodeNrm);
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}
BENCHMARK(BM_GridNormalsOntoMesh)
    ->ArgNames({"kernel", "threaded"})
    ->ArgsProduct({{20, 40, 41, 42, 50, 51, 52}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
