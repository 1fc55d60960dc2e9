// Grid math on its three placement roads and the mip build, around a 256^3
// float grid, on the calling thread (argument 0) and on the runtime's default
// team (argument 1). Items are the cells written.
//  - shift: a 256^3 grid folds in a 256^3 source placed 3.4 cells off;
//  - volume: a 128^3 grid of cell size 2 takes the mean of the 256^3 source;
//  - sampled: a 256^3 grid samples a 128^3 source of cell size 2 trilinearly;
//  - mips: four levels of the 256^3 grid (128^3 down to 16^3).
#include <benchmark/benchmark.h>

#include <random>

#include "ksvlib/grid/storage/KSVGrid.h"

namespace {

constexpr int kRes = 256;
const auto kLinear = KSVInterpolation::INTERPOLATION_LINEAR;

void Random(KSVGrid& g, int res, float cellSize, float shift)
{
    const KSVVector3f lo{shift, 0, 0};
    const KSVVector3f hi{shift + res * cellSize, res * cellSize, res * cellSize};
    g.Set(lo, hi, cellSize, KSVGrid::bitDepth32, nullptr, KSVGrid::initNone, 0, kLinear, false);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    float* c = static_cast<float*>(g.cells);
    for (int64_t i = 0; i < g.cellCount; ++i) c[i] = u(rng);
}

const KSVGrid& Fine()
{
    static KSVGrid g;
    if (!g.cells) Random(g, kRes, 1.0f, 0.0f);
    return g;
}

const KSVGrid& Coarse()
{
    static KSVGrid g;
    if (!g.cells) Random(g, kRes / 2, 2.0f, 0.0f);
    return g;
}

void Road(benchmark::State& state, int res, float cellSize, float shift, const KSVGrid& source)
{
    KSVGrid g;
    Random(g, res, cellSize, shift);
    g.threadingMode = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        g.MathInPlace(source, 0.5f, KSVGrid::mathBlend, kLinear, false, 0.0f);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * g.cellCount);
}

void BM_MathShift(benchmark::State& s) { Road(s, kRes, 1.0f, 3.4f, Fine()); }
void BM_MathVolumeMean(benchmark::State& s) { Road(s, kRes / 2, 2.0f, 0.0f, Fine()); }
void BM_MathSampled(benchmark::State& s) { Road(s, kRes, 1.0f, 0.0f, Coarse()); }

void BM_MipgridsCreate(benchmark::State& state)
{
    KSVGrid g;
    g.Set(Fine());
    g.threadingMode = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        g.MipgridsCreate(4, false);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * g.cellCount);
}

}  // namespace

BENCHMARK(BM_MathShift)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MathVolumeMean)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MathSampled)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MipgridsCreate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
