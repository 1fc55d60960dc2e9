// The particle passes' neighbour searches at the default radius factor (2)
// and at 1e30, where every search reaches the whole cloud, on a cube of
// particles at one density (uniform, 800 particles per 6 x 6 x 6 units,
// radius 0.3, falloff 0.3, resolution 3, iso 0.6) of 20,000, 100,000,
// 200,000 and 400,000 particles: denoise (pass 0) and anisotropy (pass 1), each with 256
// neighbours, on one thread (team 0) and on the team of OpenMP threads
// (team 1; OMP_NUM_THREADS sets its size). The time is the pass's own, its octree and its
// searches, from the arrival of the build's log lines; the whole build's
// time is a counter, and so are the pass's processor time (cpu_s, every
// thread's) and the octree's size (leaves). A search at 1e30
// keeps its records as at any factor, so it still takes about
// 256 x ln(cloud / 256) records while it reads; the growth from 20,000 to
// 400,000 particles shows what that costs.
//
// KSV_BENCH_HASH=1 prints a hash of each output mesh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "tests/particles/polygonizer_inputs.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<KSVVector3f>& Cube(int n)
{
    static std::vector<KSVVector3f> pos;
    if (static_cast<int>(pos.size()) != n) {
        const float half = 3.0f * static_cast<float>(std::cbrt(n / 800.0));
        std::mt19937 rng(1234);
        std::uniform_real_distribution<float> u(-half, half);
        pos.resize(size_t(n));
        for (KSVVector3f& v : pos) v = {u(rng), u(rng), u(rng)};
    }
    return pos;
}

// The time of each log line, and of the lines that close a pass's octree
// and the pass.
struct PassClock
{
    const char* name;  // "denoise" or "PCA"
    Clock::time_point last, beforeOctree, done;
    double lastCpu = 0.0, beforeOctreeCpu = 0.0, doneCpu = 0.0;  // the process's processor time
    long leaves = 0;

    static double ProcessCpu()
    {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
    }

    static void Fn(const char* text, void* user) { static_cast<PassClock*>(user)->Line(text); }
    void Line(const char* text)
    {
        const Clock::time_point now = Clock::now();
        const double cpu = ProcessCpu();
        const std::string octree = std::string("time (") + name + " octree)";
        const std::string pass = std::string("time (") + name + "):";
        if (std::strstr(text, octree.c_str())) {
            beforeOctree = last;
            beforeOctreeCpu = lastCpu;
            if (const char* at = std::strstr(text, "#leaves = ")) leaves = std::atol(at + 10);
        }
        if (std::strstr(text, pass.c_str())) {
            done = now;
            doneCpu = cpu;
        }
        last = now;
        lastCpu = cpu;
    }
};

uint64_t MeshHash(const KSVGeometry& g)
{
    uint64_t h = ksvbench::kFnvBasis;
    if (g.vertPos) h = ksvbench::Fnv(h, g.vertPos, sizeof(KSVVector3f) * size_t(g.numVert));
    int64_t nodes = 0;
    for (int k = 0; k < g.numPoly; ++k) nodes += g.polyNumNodes[k];
    if (g.polyVInd) h = ksvbench::Fnv(h, g.polyVInd, sizeof(int) * size_t(nodes));
    return h;
}

// particles, pass (0 denoise, 1 anisotropy), factor (0: 2, 1: 1e30),
// threading (0 one thread, 1 the team).
void BM_ParticlePass(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const bool denoise = state.range(1) == 0;
    const float factor = state.range(2) ? 1e30f : 2.0f;
    const std::vector<KSVVector3f>& pos = Cube(n);
    polytest::OneValue one;
    one.rad = 0.3f;
    one.fof = 0.3f;
    PassClock clock{denoise ? "denoise" : "PCA", {}, {}, {}};
    KSVGeometry out;
    double build = 0.0;
    for (auto _ : state) {
        out.Clear();
        KSVPolygonizer p;
        p.threading = static_cast<int>(state.range(3));
        one.Attach(p, pos.data(), n);
        p.pzResolution = 3.0f;
        p.pzIsoValue = 0.6f;
        if (denoise) {
            p.dnStrength = 0.5f;
            p.dnRadiusFactor = factor;
        } else {
            p.pcaPower = 1.0;
            p.pcaRadiusFactor = factor;
        }
        p.logFn = PassClock::Fn;
        p.logUser = &clock;
        if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) state.SkipWithError("CheckAndFix");
        const Clock::time_point start = Clock::now();
        clock.last = clock.beforeOctree = clock.done = start;
        clock.lastCpu = clock.beforeOctreeCpu = clock.doneCpu = PassClock::ProcessCpu();
        const int code = p.BuildGeometry(out);
        build = std::chrono::duration<double>(Clock::now() - start).count();
        if (code != 0) state.SkipWithError(("BuildGeometry failed: " + std::to_string(code)).c_str());
        state.SetIterationTime(std::chrono::duration<double>(clock.done - clock.beforeOctree).count());
    }
    if (std::getenv("KSV_BENCH_HASH"))
        std::printf("%d particles, %s, factor %g: mesh hash %016llx\n", n, clock.name, double(factor),
                    static_cast<unsigned long long>(MeshHash(out)));
    state.counters["build_s"] = build;
    state.counters["cpu_s"] = clock.doneCpu - clock.beforeOctreeCpu;
    state.counters["leaves"] = static_cast<double>(clock.leaves);
    state.counters["polygons"] = out.numPoly;
}

}  // namespace

BENCHMARK(BM_ParticlePass)
    ->ArgNames({"particles", "pass", "huge", "team"})
    ->ArgsProduct({{20000, 100000, 200000, 400000}, {0, 1}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
