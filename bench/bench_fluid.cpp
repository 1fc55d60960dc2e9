// One fluid solver step on a 128^3 float scene, on one thread (threading mode
// 0) and on all threads (mode 1): the projection with 50 conjugate-gradient
// iterations, the MacCormack advection of a density field in place, and the
// self-advection of the velocity. Scratch records have owners, so a step
// allocates nothing.
//
// Counters (milliseconds per call, mean over the iterations): project,
// density, velocity = the three operations of the step; cg50 = the 50
// conjugate-gradient iterations alone on the same grid (the projection's
// divergence and gradient passes are project - cg50); sl = one
// semi-Lagrangian pass, the unit each MacCormack advection runs twice.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>

#include "ksvlib/grid/storage/KSVGrid.h"

namespace {

constexpr int kRes = 128;

struct Temp
{
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct rec;
    Temp() { rec.owner = &owner; }
};

struct Scene
{
    KSVGrid vx, vy, vz, density, work;
    Temp t[8];

    Scene()
    {
        for (KSVGrid* g : {&vx, &vy, &vz, &density, &work})
            g->Set({kRes, kRes, kRes}, KSVGrid::bitDepth32, nullptr, true, false);
        float* x = static_cast<float*>(vx.cells);
        float* y = static_cast<float*>(vy.cells);
        float* z = static_cast<float*>(vz.cells);
        float* d = static_cast<float*>(density.cells);
        const float c = 0.5f * kRes, k = 6.2831853f / kRes;
        for (int kz = 0, i = 0; kz < kRes; ++kz)
            for (int ky = 0; ky < kRes; ++ky)
                for (int kx = 0; kx < kRes; ++kx, ++i) {
                    x[i] = 1.5f * std::sin(k * ky) * std::cos(k * kz);
                    y[i] = 1.5f * std::sin(k * kz) * std::cos(k * kx) + 0.5f;
                    z[i] = 1.5f * std::sin(k * kx) * std::cos(k * ky);
                    const float r2 = (kx - c) * (kx - c) + (ky - 0.3f * kRes) * (ky - 0.3f * kRes) + (kz - c) * (kz - c);
                    d[i] = r2 < 400.0f ? 1.0f : 0.0f;
                }
    }

    void SetThreads(bool all)
    {
        for (KSVGrid* g : {&vx, &vy, &vz, &density, &work}) g->threadingMode = all ? 1 : 0;
    }
};

Scene& TheScene()
{
    static Scene s;
    return s;
}

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FluidStep(benchmark::State& state)
{
    Scene& s = TheScene();
    const bool all = state.range(0) != 0;
    s.SetThreads(all);
    double project = 0, density = 0, velocity = 0, cg = 0, sl = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        KSVGrid::ProjectInPlace(KSVGrid::linearSolve_conjugateGradient, 1.0f, 50, 0.0f, s.vx, s.vy, s.vz, nullptr,
                                0, &s.t[0].rec, &s.t[1].rec, &s.t[2].rec, &s.t[3].rec, &s.t[4].rec);
        const double a = Since(t0);
        t0 = std::chrono::steady_clock::now();
        s.density.Advect(s.density, 1.0f, nullptr, 1.0f, 0.0f, 0.0f, s.vx, s.vy, s.vz, nullptr, &s.t[0].rec,
                         &s.t[1].rec, &s.t[2].rec);
        const double b = Since(t0);
        t0 = std::chrono::steady_clock::now();
        KSVGrid::AdvectTrioInPlace(s.vx, s.vy, s.vz, 1.0f, nullptr, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, s.vx, s.vy,
                                   s.vz, nullptr, &s.t[0].rec, &s.t[1].rec, &s.t[2].rec, &s.t[3].rec, &s.t[5].rec,
                                   &s.t[6].rec, s.vx.memory);
        const double c = Since(t0);
        state.SetIterationTime((a + b + c) * 1e-3);
        project += a;
        density += b;
        velocity += c;

        // The parts, outside the step's time.
        state.PauseTiming();
        t0 = std::chrono::steady_clock::now();
        s.work.LinSolvePCG(s.density, 1.0f, 50, -1.0f, 0x3F, 0, 0, nullptr, &s.t[2].rec, &s.t[3].rec, &s.t[4].rec);
        cg += Since(t0);
        t0 = std::chrono::steady_clock::now();
        s.work.AdvectSemiLangrange(s.density, 1.0f, nullptr, 0.0f, 0.0f, s.vx, s.vy, s.vz);
        sl += Since(t0);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["project"] = project / n;
    state.counters["density"] = density / n;
    state.counters["velocity"] = velocity / n;
    state.counters["cg50"] = cg / n;
    state.counters["sl"] = sl / n;
    state.counters["threads"] = all ? omp_get_max_threads() : 1;
}

BENCHMARK(BM_FluidStep)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
