// Cells with content, the bounding box and the twist on a 256^3 float grid
// holding a ball of radius 80 cells (with a soft rim) in a zero background,
// on the calling thread (argument 0) and on the runtime's default team
// (argument 1). Items are the grid's cells.
//
// x_memcpy = the time of one memcpy of the grid's 64 MiB on the same threads,
// measured in the same iterations, over the operation's time (above 1: the
// operation is faster than copying the grid once). The machine is shared:
// compare the ratios.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "bench/bench_grid_util.h"
#include "ksvlib/grid/storage/KSVGrid.h"

namespace {

constexpr int kRes = 256;

KSVGrid& Ball()
{
    static KSVGrid g;
    if (!g.cells) {
        g.Set({kRes, kRes, kRes}, KSVGrid::bitDepth32, "ball", false, false);
        float* c = static_cast<float*>(g.cells);
        const float m = kRes / 2.0f;
        for (int z = 0; z < kRes; ++z)
            for (int y = 0; y < kRes; ++y)
                for (int x = 0; x < kRes; ++x) {
                    const float r = std::sqrt((x - m) * (x - m) + (y - m) * (y - m) + (z - m) * (z - m));
                    c[x + kRes * (y + int64_t(kRes) * z)] = std::max(0.0f, std::min(1.0f, 81.0f - r));
                }
    }
    return g;
}

using ksvbench::Seconds;

// `op` per iteration beside a memcpy of the grid on the same threads.
template <class Op>
void Run(benchmark::State& state, KSVGrid& g, Op op)
{
    const bool all = state.range(0) != 0;
    g.threadingMode = all ? 1 : 0;
    double bestOp = 1e30, bestCopy = 1e30;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ksvbench::CopyOnce(g.cells, g.cellCount * int64_t(g.bitDepth), all);
        bestCopy = std::min(bestCopy, Seconds(t0));
        t0 = std::chrono::steady_clock::now();
        op(g);
        const double s = Seconds(t0);
        bestOp = std::min(bestOp, s);
        state.SetIterationTime(s);
    }
    state.SetItemsProcessed(state.iterations() * g.cellCount);
    state.counters["x_memcpy"] = bestCopy / bestOp;
    state.counters["threads"] = all ? omp_get_max_threads() : 1;
}

// The mask is kept between calls, as a caller that counts every frame would.
KSVMemory::__TemporaryMemoryStruct& Kept()
{
    static KSVMemory owner;
    static KSVMemory::__TemporaryMemoryStruct temp;
    temp.owner = &owner;
    return temp;
}

// About 2.2 million cells of the ball listed with indices and positions.
void BM_CwcCountAndAlloc(benchmark::State& state)
{
    Run(state, Ball(), [](KSVGrid& g) {
        g.CwcCountAndAlloc(nullptr, nullptr, 0.5f, false, false, false, false, ksv_planeXY, 0, 0, true, false, true,
                           &Kept());
        benchmark::DoNotOptimize(g.cwcCount);
    });
}

// The ball's surface shell only (about 80 thousand cells).
void BM_CwcCountSurface(benchmark::State& state)
{
    Run(state, Ball(), [](KSVGrid& g) {
        g.CwcCountAndAlloc(nullptr, nullptr, 0.5f, false, false, true, false, ksv_planeXY, 0, 0, true, true, true,
                           &Kept());
        benchmark::DoNotOptimize(g.cwcCount);
    });
}

void BM_CwcGetBoundingBox(benchmark::State& state)
{
    Run(state, Ball(), [](KSVGrid& g) {
        KSVVector3f a, b;
        KSVVector3i i, j;
        benchmark::DoNotOptimize(g.CwcGetBoundingBox(nullptr, nullptr, 0.0f, 0.01f, 0.0f, a, b, i, j));
    });
}

// A 30 degree twist over the whole grid (inner angle 1, outer 0.5 at radii 20
// and 100, held beyond), sampled trilinearly from the kept copy. Every cell
// turns; the ball is twisted back and forth so it stays a ball.
void BM_TwistInPlace(benchmark::State& state)
{
    static KSVGrid g(Ball());
    const KSVVector3f centre{128.0f, 128.0f, 128.0f}, axis{0.2f, 0.3f, 1.0f};
    float sign = 1.0f;
    Run(state, g, [&](KSVGrid& grid) {
        grid.TwistInPlace(30.0f * sign, centre, axis, 1.0f, 0.5f, 0.1f, 20.0f, 100.0f, 1, 1,
                          KSVGrid::falloff_linear, 0.0f, KSVGrid::falloff_none, 0.0f, 0.0f,
                          KSVInterpolation::INTERPOLATION_LINEAR, &Kept());
        sign = -sign;
    });
}

#define KSV_DERIVED_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
KSV_DERIVED_BENCH(BM_CwcCountAndAlloc);
KSV_DERIVED_BENCH(BM_CwcCountSurface);
KSV_DERIVED_BENCH(BM_CwcGetBoundingBox);
KSV_DERIVED_BENCH(BM_TwistInPlace);

}  // namespace
