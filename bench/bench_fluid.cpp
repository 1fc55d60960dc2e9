// Fluid solver steps on a 128^3 float scene, on one thread (threading mode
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
        // c is the grid centre, 64 cells, and k = 2π/128 makes each sine or cosine run one full
        // period across the grid; at ky = 32, for example, sin(k·ky) = sin(π/2) = 1.
        const float c = 0.5f * kRes, k = 6.2831853f / kRes;
        for (int kz = 0, i = 0; kz < kRes; ++kz)
            for (int ky = 0; ky < kRes; ++ky)
                for (int kx = 0; kx < kRes; ++kx, ++i) {
                    x[i] = 1.5f * std::sin(k * ky) * std::cos(k * kz);
                    // Each velocity component varies only with the other two coordinates. The y
                    // component also carries a constant +0.5 drift on top of the ±1.5 swirl.
                    y[i] = 1.5f * std::sin(k * kz) * std::cos(k * kx) + 0.5f;
                    z[i] = 1.5f * std::sin(k * kx) * std::cos(k * ky);
                    // The density is 1 inside a ball of radius 20 cells (r2 < 400) centred at (64,
                    // 38.4, 64), and 0 elsewhere.
                    const float r2 = (kx - c) * (kx - c) + (ky - 0.3f * kRes) * (ky - 0.3f * kRes) + (kz - c) * (kz - c);
                    d[i] = r2 < 400.0f ? 1.0f : 0.0f;
                }
    }

    // Mode 1 lets a grid's passes use all threads and mode 0 keeps them on one. The work grid is
    // included because LinSolvePCG runs on it below.
    void SetThreads(bool all)
    {
        for (KSVGrid* g : {&vx, &vy, &vz, &density, &work}) g->threadingMode = all ? 1 : 0;
    }
};

// The scene is built on the first call and shared by both benchmarks and all their arguments. Each
// step changes its velocity and density, so later runs start from the fields earlier runs left
// behind.
Scene& TheScene()
{
    static Scene s;
    return s;
}

// Returns the milliseconds elapsed since t0, as a double.
double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FluidStep(benchmark::State& state)
{
    Scene& s = TheScene();
    // Argument 0 runs the step on one thread and argument 1 runs it on all threads.
    const bool all = state.range(0) != 0;
    s.SetThreads(all);
    double project = 0, density = 0, velocity = 0, cg = 0, sl = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // This call uses scratch records t[0] to t[4] with no obstacle grid. The later advections
        // reuse t[0] to t[2], which is possible because the operations run one after another.
        KSVGrid::ProjectInPlace(KSVGrid::linearSolve_conjugateGradient, 1.0f, 50, 0.0f, s.vx, s.vy, s.vz, nullptr,
                                0, &s.t[0].rec, &s.t[1].rec, &s.t[2].rec, &s.t[3].rec, &s.t[4].rec);
        const double a = Since(t0);
        t0 = std::chrono::steady_clock::now();
        // The density is both the field being advected and its own source, so it is advected in
        // place.
        s.density.Advect(s.density, 1.0f, nullptr, 1.0f, 0.0f, 0.0f, s.vx, s.vy, s.vz, nullptr, &s.t[0].rec,
                         &s.t[1].rec, &s.t[2].rec);
        const double b = Since(t0);
        t0 = std::chrono::steady_clock::now();
        KSVGrid::AdvectTrioInPlace(s.vx, s.vy, s.vz, 1.0f, nullptr, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, s.vx, s.vy,
                                   s.vz, nullptr, &s.t[0].rec, &s.t[1].rec, &s.t[2].rec, &s.t[3].rec, &s.t[5].rec,
                                   &s.t[6].rec, s.vx.memory);
        const double c = Since(t0);
        // The manual iteration time is the three parts summed, converted from milliseconds to
        // seconds. The extra passes below are not included.
        state.SetIterationTime((a + b + c) * 1e-3);
        project += a;
        density += b;
        velocity += c;

        // The parts, outside the step's time.
        state.PauseTiming();
        t0 = std::chrono::steady_clock::now();
        // The solve runs on the work grid rather than the velocity and reuses records t[2] to
        // t[4]. This times 50 iterations without the projection's divergence and gradient passes.
        s.work.LinSolvePCG(s.density, 1.0f, 50, -1.0f, 0x3F, 0, 0, nullptr, &s.t[2].rec, &s.t[3].rec, &s.t[4].rec);
        cg += Since(t0);
        t0 = std::chrono::steady_clock::now();
        s.work.AdvectSemiLangrange(s.density, 1.0f, nullptr, 0.0f, 0.0f, s.vx, s.vy, s.vz);
        sl += Since(t0);
        state.ResumeTiming();
    }
    // n is the fixed iteration count set at registration, 4, so each counter is a mean over four
    // steps.
    const double n = double(state.iterations());
    state.counters["project"] = project / n;
    state.counters["density"] = density / n;
    state.counters["velocity"] = velocity / n;
    state.counters["cg50"] = cg / n;
    state.counters["sl"] = sl / n;
    // In mode 1 this reports the OpenMP team size the grids may use, not a measured thread count.
    state.counters["threads"] = all ? omp_get_max_threads() : 1;
}

// Both threading modes are registered with manual timing and a fixed count of 4 iterations, so
// setup cost stays out of the reported time.
BENCHMARK(BM_FluidStep)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// The full step as a caller composes it: combustion (fuel into heat), damping
// of the heat, buoyancy by the heat, vorticity confinement, curl noise, the
// obstacle conditions (a solid ball with normals), the projection (CG 50),
// the advection of the density and of the velocity. One counter per
// operation (ms per call, mean).
struct FullScene
{
    KSVGrid heat, fuel, obstacle, nx, ny, nz;
    Temp t[2];  // the combustion snapshot, the boundary flags
    FullScene()
    {
        // The obstacle ball is centred at (83.2, 57.6, 64) with a radius of 10.24 cells.
        const float c[3] = {0.65f * kRes, 0.45f * kRes, 0.5f * kRes}, r = 0.08f * kRes;
        for (KSVGrid* g : {&heat, &fuel}) g->Set({kRes, kRes, kRes}, KSVGrid::bitDepth32, nullptr, true, false);
        // The obstacle and the normals use 16-bit cells, which are filled through KSVHalf pointers
        // below.
        for (KSVGrid* g : {&obstacle, &nx, &ny, &nz})
            g->Set({kRes, kRes, kRes}, KSVGrid::bitDepth16, nullptr, true, false);
        float* f = static_cast<float*>(fuel.cells);
        KSVHalf* o = static_cast<KSVHalf*>(obstacle.cells);
        KSVHalf* n[3] = {static_cast<KSVHalf*>(nx.cells), static_cast<KSVHalf*>(ny.cells),
                         static_cast<KSVHalf*>(nz.cells)};
        for (int z = 0, i = 0; z < kRes; ++z)
            for (int y = 0; y < kRes; ++y)
                for (int x = 0; x < kRes; ++x, ++i) {
                    const float d[3] = {x - c[0], y - c[1], z - c[2]};
                    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                    o[i] = KSVHalf(len <= r ? 1.0f : 0.0f);
                    // The normal is the unit vector from the ball centre to the cell. It is
                    // written for every cell, not only those in the obstacle, and is set to 0 if
                    // the cell lies exactly on the centre.
                    for (int a = 0; a < 3; ++a) n[a][i] = KSVHalf(len > 0.0f ? d[a] / len : 0.0f);
                    // Fuel fills a block with y below 25 (128 / 5 in integer division) and x and z
                    // within 10 of 64. That is 19 × 25 × 19 = 9025 cells.
                    f[i] = y < kRes / 5 && std::fabs(x - 0.5f * kRes) < 10 && std::fabs(z - 0.5f * kRes) < 10 ? 1.0f
                                                                                                             : 0.0f;
                }
    }
    void SetThreads(bool all)
    {
        // Only heat and fuel get the mode here. The obstacle and normal grids keep whatever Set
        // gave them.
        for (KSVGrid* g : {&heat, &fuel}) g->threadingMode = all ? 1 : 0;
    }
};

FullScene& TheFullScene()
{
    static FullScene s;
    return s;
}

void BM_FluidFullStep(benchmark::State& state)
{
    // The full step advances the shared Scene's velocity and density, continuing from the state
    // BM_FluidStep left in them.
    Scene& s = TheScene();
    FullScene& f = TheFullScene();
    const bool all = state.range(0) != 0;
    s.SetThreads(all);
    f.SetThreads(all);
    // The enumerators index both ms and names, and kOps (9) is their length. The two arrays must
    // stay in the same order.
    enum { kBurn, kDamp, kBuoyancy, kVorticity, kCurlNoise, kBoundary, kProject, kDensity, kVelocity, kOps };
    const char* names[kOps] = {"combustion", "damp",    "buoyancy", "vorticity", "curlnoise",
                               "boundary",   "project", "density",  "velocity"};
    double ms[kOps] = {};
    for (auto _ : state) {
        double step = 0.0;
        // Runs one operation and adds its time to that operation's running total and to this
        // step's total.
        auto timed = [&](int op, auto&& run) {
            const auto t0 = std::chrono::steady_clock::now();
            run();
            const double t = Since(t0);
            ms[op] += t;
            step += t;
        };
        timed(kBurn, [&] {
            // Combustion adds into heat at weight 1 and into the shared density at weight 0.5,
            // uses the obstacle, and keeps its snapshot in FullScene's t[0].
            KSVGrid::Combustion(0.2f, nullptr, 1.0f, nullptr, 0.0f, nullptr, 0.0f, nullptr, false, &f.fuel, nullptr,
                                nullptr, 1.0f, 1.0f, nullptr, 1.0f, &f.heat, KSVGrid::drawMode_add, 1.0f, &s.density,
                                KSVGrid::drawMode_add, 0.5f, nullptr, KSVGrid::drawMode_set, 1.0f, true, false, 0.0f,
                                false, &f.obstacle, &f.t[0].rec);
        });
        timed(kDamp, [&] { f.heat.DampInPlace(0.05f, nullptr, 0.0f, nullptr, 0, 0, false, 0, &f.obstacle, 1.0f); });
        timed(kBuoyancy, [&] {
            KSVGrid::Buoyancy(0.05f, nullptr, f.heat, 0.0f, nullptr, 2.0f, 4.0f, 0, 1, 0, 1, false, {0, 1, 0}, 0,
                              nullptr, s.vx, s.vy, s.vz, 0.0f, nullptr, nullptr, nullptr, nullptr);
        });
        timed(kVorticity, [&] {
            KSVGrid::Vorticity(0.1f, nullptr, s.vx, s.vy, s.vz, &f.obstacle, s.vx, s.vy, s.vz, &s.t[0].rec,
                               &s.t[1].rec, &s.t[2].rec, &s.t[3].rec);
        });
        timed(kCurlNoise, [&] {
            KSVGrid::CurlNoise(s.vx, s.vy, s.vz, 0.1f, nullptr, KSVGrid::mathAdd, 1.0f, 0.5f, 0.0f, 1, 0.5f,
                               {16, 16, 16});
        });
        timed(kBoundary, [&] {
            // The boundary pass reads the ball's normals and keeps its flags in FullScene's t[1],
            // apart from the Scene records the other operations share.
            KSVGrid::BoundaryConditionsInPlace(s.vx, s.vy, s.vz, KSVGrid::boundary_interface, f.obstacle, &f.nx,
                                               &f.ny, &f.nz, nullptr, nullptr, nullptr, &f.t[1].rec);
        });
        timed(kProject, [&] {
            KSVGrid::ProjectInPlace(KSVGrid::linearSolve_conjugateGradient, 1.0f, 50, 0.0f, s.vx, s.vy, s.vz,
                                    &f.obstacle, 0x04, &s.t[0].rec, &s.t[1].rec, &s.t[2].rec, &s.t[3].rec,
                                    &s.t[4].rec);
        });
        timed(kDensity, [&] {
            s.density.Advect(s.density, 1.0f, nullptr, 1.0f, 0.0f, 0.0f, s.vx, s.vy, s.vz, &f.obstacle, &s.t[0].rec,
                             &s.t[1].rec, &s.t[2].rec);
        });
        timed(kVelocity, [&] {
            KSVGrid::AdvectTrioInPlace(s.vx, s.vy, s.vz, 1.0f, nullptr, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, s.vx,
                                       s.vy, s.vz, &f.obstacle, &s.t[0].rec, &s.t[1].rec, &s.t[2].rec, &s.t[3].rec,
                                       &s.t[5].rec, &s.t[6].rec, s.vx.memory);
        });
        // The iteration time is the sum of all nine operations, converted from milliseconds to
        // seconds.
        state.SetIterationTime(step * 1e-3);
    }
    const double n = double(state.iterations());
    // Each counter is the mean milliseconds per call for one operation, named by the matching
    // entry in names.
    for (int op = 0; op < kOps; ++op) state.counters[names[op]] = ms[op] / n;
    state.counters["threads"] = all ? omp_get_max_threads() : 1;
}

// Three fixed iterations per threading mode, with manual timing.
BENCHMARK(BM_FluidFullStep)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
