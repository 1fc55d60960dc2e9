// Whole-grid passes on a 256^3 float grid (64 MiB), on one thread (threading
// mode 0) and on all threads (mode 1), beside a plain memcpy of the same bytes
// measured in the same run on the same threads (a parallel memcpy in equal
// chunks for all threads).
//
// Counters: cells/s (items), x_memcpy = memcpy time / pass time (above 1: the
// pass is faster than copying the grid once), bw_memcpy = the pass's own bytes
// moved per second (reads + writes of cells) over memcpy's (read + write).
// The machine is shared: compare the ratios, which are taken side by side.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "bench/bench_grid_util.h"
#include "ksvlib/grid/storage/KSVGrid.h"

namespace {

constexpr int kRes = 256;

KSVGrid& Target()
{
    static KSVGrid g;
    if (!g.cells) {
        g.Set({kRes, kRes, kRes}, KSVGrid::bitDepth32, "target", false, false);
        float* c = static_cast<float*>(g.cells);
        for (int64_t i = 0; i < g.cellCount; ++i) c[i] = float((i * 2654435761u) % 1000) * 0.001f;
    }
    return g;
}

KSVGrid& Source()
{
    static KSVGrid g;
    if (!g.cells) {
        g.Set({kRes, kRes, kRes}, KSVGrid::bitDepth32, "source", false, false);
        float* c = static_cast<float*>(g.cells);
        for (int64_t i = 0; i < g.cellCount; ++i) c[i] = float((i * 40503u) % 777) * 0.001f;
    }
    return g;
}

// One memcpy of the grid's bytes, on one thread or in equal chunks on all.
void CopyOnce(bool allThreads) { ksvbench::CopyOnce(Target().cells, Target().cellCount * 4, allThreads); }

using ksvbench::Seconds;

// Runs `pass` per iteration on the grid set to one or all threads, each time
// next to a memcpy of the grid on the same threads, so that both meet the
// same machine load; the ratios use the best time of each. `bytesMoved` is
// what the pass reads and writes of cells per call.
template <class Pass>
void Run(benchmark::State& state, double bytesMoved, Pass pass)
{
    const bool all = state.range(0) != 0;
    KSVGrid& g = Target();
    Source();
    g.threadingMode = all ? 1 : 0;
    Source().threadingMode = g.threadingMode;
    double bestPass = 1e30, bestCopy = 1e30;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        CopyOnce(all);
        bestCopy = std::min(bestCopy, Seconds(t0));
        t0 = std::chrono::steady_clock::now();
        pass(g);
        const double s = Seconds(t0);
        bestPass = std::min(bestPass, s);
        state.SetIterationTime(s);
    }
    const double gridBytes = double(g.cellCount) * 4.0;
    state.SetItemsProcessed(state.iterations() * g.cellCount);
    state.counters["x_memcpy"] = bestCopy / bestPass;
    state.counters["bw_memcpy"] = (bytesMoved / bestPass) / (2.0 * gridBytes / bestCopy);
    state.counters["threads"] = all ? omp_get_max_threads() : 1;
}

const double kGrid = double(kRes) * kRes * kRes * 4.0;

void BM_Memcpy(benchmark::State& state)
{
    Run(state, 2 * kGrid, [&](KSVGrid&) { CopyOnce(state.range(0) != 0); });
}

void BM_Put(benchmark::State& state)
{
    Run(state, kGrid, [](KSVGrid& g) { g.Put(0.25f, nullptr); });
}

void BM_AddInPlaceSource(benchmark::State& state)
{
    Run(state, 3 * kGrid, [](KSVGrid& g) { g.AddInPlace(Source()); });
}

void BM_AddInPlaceValue(benchmark::State& state)
{
    Run(state, 2 * kGrid, [](KSVGrid& g) { g.AddInPlace(0.001f, nullptr); });
}

void BM_MinMaxAverage(benchmark::State& state)
{
    Run(state, kGrid, [](KSVGrid& g) {
        float mn, mx, avg;
        long long mi, xi;
        benchmark::DoNotOptimize(g.GetMinMaxAverageValue(&mn, &mx, &avg, &mi, nullptr, &xi, nullptr));
    });
}

// One plain and one partial step: two copies (read + write) and two stencil
// steps (read the copy, write the grid).
void BM_BlurFractional(benchmark::State& state)
{
    static KSVMemory owner;
    static KSVMemory::__TemporaryMemoryStruct temp;
    temp.owner = &owner;
    Run(state, 8 * kGrid, [](KSVGrid& g) { g.BlurInPlace(1.5f, &temp); });
}

// The polygonizer's tile blurs on one thread: a 56^3 float field blurred
// twice in place, then a normal grid blurred three times from it.
void BM_BlurTile(benchmark::State& state)
{
    static KSVMemory owner;
    static KSVMemory::__TemporaryMemoryStruct temp;
    temp.owner = &owner;
    KSVGrid field, normals;
    field.Set({56, 56, 56}, KSVGrid::bitDepth32, "field", false, false);
    normals.Set({56, 56, 56}, KSVGrid::bitDepth32, "normals", false, false);
    float* c = static_cast<float*>(field.cells);
    for (auto _ : state) {
        state.PauseTiming();
        for (int64_t i = 0; i < field.cellCount; ++i) c[i] = float((i * 2654435761u) % 1000) * 0.001f;
        state.ResumeTiming();
        field.BlurInPlace(1.0f, nullptr, 2, &temp);
        normals.BlurFrom(field, 1.0f, 3, &temp);
    }
    benchmark::DoNotOptimize(static_cast<float*>(normals.cells)[1000]);
}
BENCHMARK(BM_BlurTile)->Unit(benchmark::kMicrosecond);

// The same blurs on a tile as the polygonizer meets them: a field that fills
// the slices below a wavy surface across the tile and is +0 above it (a pool
// or a wall of particles), the normal grid made only within six cells of the
// cubes the surface cuts (argument 1) or whole (0).
void BM_BlurSparseTile(benchmark::State& state)
{
    static KSVMemory owner;
    static KSVMemory::__TemporaryMemoryStruct temp;
    temp.owner = &owner;
    constexpr int n = 56;
    KSVGrid field, normals;
    field.Set({n, n, n}, KSVGrid::bitDepth32, "field", false, false);
    normals.Set({n, n, n}, KSVGrid::bitDepth32, "normals", false, false);
    normals.Put(0.0f, nullptr);
    float* c = static_cast<float*>(field.cells);
    auto height = [](int x, int y) { return 20.0f + 3.0f * std::sin(0.3f * float(x)) * std::cos(0.2f * float(y)); };
    const bool kept = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const float d = height(x, y) - float(z);
                    c[x + n * (y + n * z)] = d > 0.0f ? std::min(2.0f, 0.5f * d) : 0.0f;
                }
        state.ResumeTiming();
        field.BlurInPlace(1.0f, nullptr, 2, &temp);
        if (kept)
            normals.BlurFrom(field, 1.0f, 3, KSVVector3i{0, 0, 11}, KSVVector3i{n - 1, n - 1, 29}, &temp);
        else
            normals.BlurFrom(field, 1.0f, 3, &temp);
    }
    benchmark::DoNotOptimize(static_cast<float*>(normals.cells)[1000]);
}
BENCHMARK(BM_BlurSparseTile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#define KSV_GRID_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
KSV_GRID_BENCH(BM_Memcpy);
KSV_GRID_BENCH(BM_Put);
KSV_GRID_BENCH(BM_AddInPlaceValue);
KSV_GRID_BENCH(BM_AddInPlaceSource);
KSV_GRID_BENCH(BM_MinMaxAverage);
KSV_GRID_BENCH(BM_BlurFractional);

}  // namespace
