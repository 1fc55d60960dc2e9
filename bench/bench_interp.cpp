// Samples per second of each interpolation kernel over a 256^3 float grid at
// random positions, one thread. Positions cover the grid and a margin of two
// cells around it, so the border roads are taken as often as a grid sampled
// near its faces takes them; the interior road carries the rest.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ksvlib/interp/KSVInterpolation.h"

namespace {

constexpr int kRes = 256;
constexpr int kPositions = 1 << 16;

using Sampler = float (*)(const float*, const KSVVector3i&, const KSVVector3f&);

const std::vector<float>& Grid()
{
    static std::vector<float> g;
    if (g.empty()) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        g.resize(static_cast<size_t>(kRes) * kRes * kRes);
        for (float& v : g) v = u(rng);
    }
    return g;
}

const std::vector<KSVVector3f>& Positions()
{
    static std::vector<KSVVector3f> p;
    if (p.empty()) {
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-2.0f, kRes + 1.0f);
        p.resize(kPositions);
        for (auto& v : p) v = {u(rng), u(rng), u(rng)};
    }
    return p;
}

void Run(benchmark::State& state, Sampler f)
{
    const float* grid = Grid().data();
    const std::vector<KSVVector3f>& pos = Positions();
    const KSVVector3i res{kRes, kRes, kRes};
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(grid, res, pos[i]));
        i = (i + 1) & (kPositions - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

#define KSV_BENCH_SAMPLER(name)                                                    \
    void BM_##name(benchmark::State& s)                                            \
    {                                                                              \
        Run(s, static_cast<Sampler>(&KSVInterpolation::name));                     \
    }                                                                              \
    BENCHMARK(BM_##name);

KSV_BENCH_SAMPLER(Trilinear_zero)
KSV_BENCH_SAMPLER(Trilinear_loop)
KSV_BENCH_SAMPLER(Trilinear_hold)
KSV_BENCH_SAMPLER(Tricubic_zero)
KSV_BENCH_SAMPLER(Tricubic_loop)
KSV_BENCH_SAMPLER(Tricubic_hold)
KSV_BENCH_SAMPLER(Tricubic_hold_cut)
KSV_BENCH_SAMPLER(Tricubic_hold_lin)
KSV_BENCH_SAMPLER(TriCatmullRom_zero)
KSV_BENCH_SAMPLER(TriCatmullRom_loop)
KSV_BENCH_SAMPLER(TriCatmullRom_hold)
KSV_BENCH_SAMPLER(TriCatmullRom_hold_cut)
KSV_BENCH_SAMPLER(TriCatmullRom_hold_lin)

}  // namespace
