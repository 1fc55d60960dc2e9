// Drawing into a 256^3 float grid: spheres (the particle array form, and at
// the polygonizer's particle size into a tile-sized grid), small
// ellipsoids, position sets and line sets, on one thread (threading mode 0)
// and on all threads (mode 1). Small shapes stay on the calling thread in
// either mode (a team costs more than they do); the large spheres show the
// team at work. Counters: items (spheres, points, runs) per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ksvlib/foundation/KSVBox.h"
#include "ksvlib/grid/raster/KSVGrid_SphereRun.h"
#include "ksvlib/grid/storage/KSVGrid.h"

namespace {

constexpr int kRes = 256;

KSVGrid& Target(int mode)
{
    static KSVGrid g;
    if (!g.cells) g.Set({kRes, kRes, kRes}, KSVGrid::bitDepth32, "target", true, false);
    g.threadingMode = mode;
    return g;
}

// A deterministic stream of numbers in 0..1.
struct Lcg
{
    uint64_t s = 0x9E3779B97F4A7C15ull;
    float Next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return float((s >> 40) & 0xFFFFFF) / float(0x1000000);
    }
};

struct Spheres
{
    std::vector<KSVVector3f> centres;
    std::vector<float> radii;
};

const Spheres& MakeSpheres(int count, float rMin, float rMax)
{
    static Spheres small, large;
    Spheres& s = rMax < 10 ? small : large;
    if (s.centres.empty()) {
        Lcg r;
        for (int i = 0; i < count; ++i) {
            s.centres.push_back({4 + r.Next() * (kRes - 8), 4 + r.Next() * (kRes - 8), 4 + r.Next() * (kRes - 8)});
            s.radii.push_back(rMin + r.Next() * (rMax - rMin));
        }
    }
    return s;
}

void Spheres_Array(benchmark::State& state, int count, float rMin, float rMax)
{
    KSVGrid& g = Target(int(state.range(0)));
    const Spheres& s = MakeSpheres(count, rMin, rMax);
    KSVGrid* grids[1] = {&g};
    const float value = 1.0f;
    for (auto _ : state) {
        bool drawn = false;
        for (int i = 0; i < count; ++i)
            KSVGrid::DrawSphereGridArray_unsecure(grids, 1, s.centres[size_t(i)], s.radii[size_t(i)], 0, 0, 0, &value,
                                                  0.5f, KSVGrid::drawMode_add, KSVGrid::falloff_none,
                                                  KSVGrid::falloff_none, &drawn);
        benchmark::DoNotOptimize(drawn);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}

void BM_SpheresRadius2to4(benchmark::State& state) { Spheres_Array(state, 100000, 2.0f, 4.0f); }
void BM_SpheresRadius20to30(benchmark::State& state) { Spheres_Array(state, 100, 20.0f, 30.0f); }

// The particle polygonizer's own draw: spheres of 1.5 cells with a linear edge
// from two thirds of the radius, added into a tile of 56^3 cells (the centres
// on the 2^-14 cell lattice the tiles use).
// Lattice 0: centres at random; 1: on a lattice of 1.5 cells, jittered by
// up to 0.15 cells and taken x fastest (the polygonizer's fluid block, where
// each sphere overlaps the one before it). Run 1: drawn in runs of 256, as
// the polygonizer's tiles draw them.
void BM_ParticleSpheresInATile(benchmark::State& state)
{
    constexpr int kTile = 56, kCount = 200000;
    const bool lattice = state.range(0) != 0, run = state.range(1) != 0;
    static KSVGrid g;
    if (!g.cells) g.Set({kTile, kTile, kTile}, KSVGrid::bitDepth32, "tile", false, false);
    static std::vector<KSVVector3f> spread, rows;
    std::vector<KSVVector3f>& centres = lattice ? rows : spread;
    if (centres.empty()) {
        Lcg r;
        auto at = [&] { return std::round((2.0f + r.Next() * (kTile - 4)) * 16384.0f) / 16384.0f; };
        auto near = [&](float x) { return std::round((x + 0.3f * (r.Next() - 0.5f)) * 16384.0f) / 16384.0f; };
        constexpr int kSide = 34;  // lattice points per axis: 2 .. 51.5 cells
        for (int i = 0; i < kCount; ++i) {
            if (!lattice) {
                centres.push_back({at(), at(), at()});
                continue;
            }
            const int l = i % (kSide * kSide * kSide);
            centres.push_back({near(2.0f + 1.5f * float(l % kSide)), near(2.0f + 1.5f * float(l / kSide % kSide)),
                               near(2.0f + 1.5f * float(l / (kSide * kSide)))});
        }
    }
    KSVGrid* grids[1] = {&g};
    const float value = 1.0f;
    std::vector<ksvgrid::RunSphere> spheres;
    for (const KSVVector3f& c : centres) spheres.push_back({c, 1.5f, 2.0f / 3.0f, value, 1.0f});
    for (auto _ : state) {
        bool drawn = false;
        for (int i = 0; run && i < kCount; i += 256)
            ksvgrid::DrawSphereRun(g, spheres.data() + i, std::min(256, kCount - i), KSVGrid::drawMode_add,
                                   KSVGrid::falloff_linear, &drawn);
        for (int i = 0; !run && i < kCount; ++i)
            KSVGrid::DrawSphereGridArray_unsecure(grids, 1, centres[size_t(i)], 1.5f, 0.0f, 0.0f, 2.0f / 3.0f, &value,
                                                  1.0f, KSVGrid::drawMode_add, KSVGrid::falloff_none,
                                                  KSVGrid::falloff_linear, &drawn);
        benchmark::DoNotOptimize(drawn);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_EllipsoidsRadius2to4(benchmark::State& state)
{
    KSVGrid& g = Target(int(state.range(0)));
    const int count = 20000;
    const Spheres& s = MakeSpheres(100000, 2.0f, 4.0f);
    KSVGrid* grids[1] = {&g};
    const float value = 1.0f;
    std::vector<KSVBox> boxes(count);
    Lcg r;
    for (int i = 0; i < count; ++i) {
        const float a = r.Next() * 6.28f, ca = std::cos(a), sa = std::sin(a);
        const float d = 2.0f * s.radii[size_t(i)];
        boxes[size_t(i)].Set({-0.5f * d, -0.35f * d, -0.4f * d}, {0.5f * d, 0.35f * d, 0.4f * d}, {1, 1, 1},
                             {ca, sa, 0, -sa, ca, 0, 0, 0, 1}, s.centres[size_t(i)]);
    }
    for (auto _ : state) {
        bool drawn = false;
        for (int i = 0; i < count; ++i)
            KSVGrid::DrawKSVBoxGridArray_unsecure(grids, 1, boxes[size_t(i)], 0, 0, 0.5f, &value, 0.5f,
                                                  KSVGrid::drawMode_add, KSVGrid::falloff_none,
                                                  KSVGrid::falloff_linear, true, -2, 1, 3, 8, 2, true, &drawn);
        benchmark::DoNotOptimize(drawn);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}

void BM_PositionSet1M(benchmark::State& state)
{
    KSVGrid& g = Target(int(state.range(0)));
    static std::vector<KSVVector3f> points;
    if (points.empty()) {
        Lcg r;
        for (int i = 0; i < 1000000; ++i) points.push_back({r.Next() * kRes, r.Next() * kRes, r.Next() * kRes});
    }
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct keep;
    keep.owner = &owner;
    for (auto _ : state)
        benchmark::DoNotOptimize(g.DrawPositionSet(points.data(), int(points.size()), 1.0f, nullptr, 0.5f, nullptr,
                                                   KSVGrid::m_enum_drawModes(state.range(1)), nullptr, false, false,
                                                   &keep));
    ksvmem::FreeBlock(owner, keep.data);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(points.size()));
}

// 10k runs along x of 20 to 120 sub-cells through a ball-like region, with
// n sub-cells per cell (range 1) in add or blend mode (range 2).
void BM_LineSet10k(benchmark::State& state)
{
    KSVGrid& g = Target(int(state.range(0)));
    const int n = int(state.range(1));
    std::vector<int32_t> starts, lengths;
    Lcg r;
    for (int i = 0; i < 10000; ++i) {
        const int len = 20 + int(r.Next() * 100);
        starts.insert(starts.end(), {int(r.Next() * (kRes * n - len)), int(r.Next() * kRes * n),
                                     int(r.Next() * kRes * n)});
        lengths.push_back(len);
    }
    KSVGrid::m_struct_hLineObject set{};
    set.cellSize = 1.0f;
    set.subdivision = n - 1;
    set.plane = 1;
    set.runCount = 10000;
    set.runStarts = starts.data();
    set.runLengths = lengths.data();
    set.boxMin = {0, 0, 0};
    set.boxMax = {float(kRes), float(kRes), float(kRes)};
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct keep;
    keep.owner = &owner;
    for (auto _ : state)
        benchmark::DoNotOptimize(g.DrawHLineSet(set, 1.0f, nullptr, 0.5f, nullptr,
                                                KSVGrid::m_enum_drawModes(state.range(2)), nullptr, false, false,
                                                &keep, nullptr));
    ksvmem::FreeBlock(owner, keep.data);
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}

}  // namespace

BENCHMARK(BM_SpheresRadius2to4)->ArgName("mode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpheresRadius20to30)->ArgName("mode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParticleSpheresInATile)->ArgNames({"lattice", "run"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EllipsoidsRadius2to4)->ArgName("mode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionSet1M)->ArgNames({"mode", "draw"})->ArgsProduct({{0, 1}, {1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineSet10k)
    ->ArgNames({"mode", "n", "draw"})
    ->Args({0, 1, 2})
    ->Args({1, 1, 2})
    ->Args({0, 2, 2})
    ->Args({1, 2, 2})
    ->Args({0, 2, 1})
    ->Args({1, 2, 1})
    ->Unit(benchmark::kMillisecond);
