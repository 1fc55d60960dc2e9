// The particle polygonizer at scale: a dam-break-like pool with a splash
// (a breaking wave, droplet clusters, single drops) of 1M and 4M particles at the
// default settings, on one thread and on all threads; optionally with denoise
// and anisotropy on. Reported per run: particles/s, the peak resident set of
// the run, the output size, and the time of each phase, taken from the
// arrival of the build's log lines (octree: tile octree and tile grids; tiles:
// drawing and surfacing; merge: tile merge and seam weld; finishing: clean to
// PCA normals). Beside it, where OpenVDB is installed, the same particles as a
// union of spheres of the same reach (ParticlesToLevelSet at the same voxel
// size) surfaced by its VolumeToMesh: a yardstick for the surfacing core.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_load_util.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "tests/particles/polygonizer_inputs.h"

#if KSV_BENCH_OPENVDB
#include <openvdb/openvdb.h>
#include <openvdb/tools/ParticlesToLevelSet.h>
#include <openvdb/tools/VolumeToMesh.h>
#include <tbb/global_control.h>
#endif

namespace {

constexpr float kSpacing = 1.0f / 3.0f;  // particle spacing: one cell at the default resolution

// Pool (85 %) and splash (15 %) of `count` particles, every part filled at
// the pool's density (a jittered lattice), in a fixed order.
std::vector<KSVVector3f> DamBreak(int count)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<KSVVector3f> out;
    out.reserve(count);
    const float s = kSpacing;
    auto jitter = [&](float i, float j, float k) {
        return KSVVector3f{(i + 0.3f * (u(rng) - 0.5f)) * s, (j + 0.3f * (u(rng) - 0.5f)) * s,
                           (k + 0.3f * (u(rng) - 0.5f)) * s};
    };
    // The pool, twice as long as wide, 8 units deep.
    const int pool = count * 85 / 100;
    const float depth = 8.0f;
    const float width = std::sqrt(pool * s * s * s / (2.0f * depth));
    const int nx = int(2.0f * width / s), ny = int(depth / s), nz = int(width / s);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx && int(out.size()) < pool; ++x) out.push_back(jitter(x, y, z));
    // A breaking wave along the far wall: a ridge of radius 2 over the whole width.
    const int ridge = pool + count * 5 / 100;
    const KSVVector3f axis{1.8f * width, depth, 0.0f};
    for (int z = 0; z < nz && int(out.size()) < ridge; ++z)
        for (int y = 0; y < int(2.0f / s) && int(out.size()) < ridge; ++y)
            for (int x = -int(2.0f / s); x <= int(2.0f / s) && int(out.size()) < ridge; ++x) {
                const KSVVector3f p = jitter(x, y, z) + KSVVector3f{axis.x, axis.y, 0.0f};
                const float dx = p.x - axis.x, dy = p.y - axis.y;
                if (dx * dx + dy * dy <= 4.0f) out.push_back(p);
            }
    // Droplet clusters (radius 0.2..1.2) and single drops flung above it.
    while (int(out.size()) < count) {
        const KSVVector3f c{axis.x - 6.0f * u(rng), depth + 2.5f + 6.0f * u(rng), width * u(rng)};
        const float r = u(rng) < 0.3f ? 0.0f : 0.2f + u(rng);
        const int n = int(r / s);
        for (int k = -n; k <= n; ++k)
            for (int j = -n; j <= n; ++j)
                for (int i = -n; i <= n && int(out.size()) < count; ++i) {
                    const KSVVector3f o = jitter(i, j, k);
                    if (o.LengthSquared() <= r * r + 1e-6f) out.push_back(c + o);
                }
    }
    return out;
}

const std::vector<KSVVector3f>& Scene(int millions)
{
    static std::vector<KSVVector3f> scenes[5];
    if (scenes[millions].empty()) scenes[millions] = DamBreak(millions * 1000000);
    return scenes[millions];
}

// Peak resident set since the last reset, in bytes (0 where unknown).
void ResetPeakRss() { ksvbench::ResetPeak(); }
double PeakRss() { return 1024.0 * double(std::max<int64_t>(0, ksvbench::StatusKiB("VmHWM:"))); }

using Clock = std::chrono::steady_clock;

// Phase times and peaks from the arrival of the log lines: each line closes
// the phase it names, and the peak resident set is reset at every line, so
// each phase gets the highest set seen while it ran. KSV_BENCH_LOG=1 prints
// every line with its time.
struct PhaseClock
{
    enum Phase { kOctree, kPasses, kTiles, kMerge, kFinishing, kOther, kPhases };
    Clock::time_point last;
    double seconds[kPhases] = {};
    double peak[kPhases] = {};
    bool print = std::getenv("KSV_BENCH_LOG") != nullptr;

    void Start()
    {
        ResetPeakRss();
        last = Clock::now();
    }
    static void Fn(const char* text, void* user) { static_cast<PhaseClock*>(user)->Line(text); }
    void Line(const char* text)
    {
        const Clock::time_point now = Clock::now();
        const double s = std::chrono::duration<double>(now - last).count();
        const double rss = PeakRss();
        auto has = [text](const char* what) { return std::strstr(text, what) != nullptr; };
        Phase at = kOther;
        if (has("init octree/threads") || has("init group IDs"))
            at = kOctree;
        else if (has("denoise") || has("PCA") || has("liquid filaments"))
            at = kPasses;
        else if (has("(polygonize)"))
            at = kTiles;
        else if (has("merge"))
            at = kMerge;
        else if (has("cleanup") || has("smooth") || has("transfer") || has("quadrangulate") || has("interiors") ||
                 has("pca normals"))
            at = kFinishing;
        seconds[at] += s;
        if (rss > peak[at]) peak[at] = rss;
        if (print) std::printf("%8.3f s %7.0f MB | %s\n", s, rss / 1048576.0, text);
        ResetPeakRss();
        last = Clock::now();
    }
};

// millions of particles, all threads (1) or one (0), particle passes on (1).
void BM_Polygonizer(benchmark::State& state)
{
    const int millions = int(state.range(0));
    const bool all = state.range(1) != 0;
    const bool passes = state.range(2) != 0;
    const std::vector<KSVVector3f>& pos = Scene(millions);
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(all ? maxThreads : 1);
    polytest::OneValue one;
    one.rad = kSpacing;
    one.fof = 0.5f * kSpacing;
    PhaseClock phases;
    KSVGeometry out;
    double peak = 0.0;
    for (auto _ : state) {
        out.Clear();
        KSVPolygonizer p;
        p.threading = all ? 1 : 0;
        out.threading = static_cast<ksv_enum_threading>(p.threading);
        one.Attach(p, pos.data(), int(pos.size()));
        if (passes) {
            p.dnStrength = 0.5f;
            p.pcaPower = 1.0;
        }
        p.logFn = PhaseClock::Fn;
        p.logUser = &phases;
        if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) state.SkipWithError("CheckAndFix");
        phases.Start();
        const int code = p.BuildGeometry(out);
        peak = PeakRss();  // since the last line
        for (double phasePeak : phases.peak) peak = std::max(peak, phasePeak);
        if (code != 0) state.SkipWithError(("BuildGeometry failed: " + std::to_string(code)).c_str());
    }
    omp_set_num_threads(maxThreads);
    const double runs = double(state.iterations());
    state.counters["particles/s"] = benchmark::Counter(double(pos.size()) * runs, benchmark::Counter::kIsRate);
    state.counters["peakRSS_MB"] = peak / 1048576.0;
    state.counters["vertices"] = out.numVert;
    state.counters["polygons"] = out.numPoly;
    static const char* const names[PhaseClock::kPhases] = {"octree", "denoisePCA", "tiles", "merge", "finishing",
                                                           "other"};
    for (int k = 0; k < PhaseClock::kPhases; ++k) {
        state.counters[std::string("s_") + names[k]] = phases.seconds[k] / runs;
        state.counters[std::string("MB_") + names[k]] = phases.peak[k] / 1048576.0;
    }
    state.counters["threads"] = all ? maxThreads : 1;
}
BENCHMARK(BM_Polygonizer)
    ->ArgNames({"M", "all", "passes"})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({4, 0, 0})
    ->Args({4, 1, 0})
    ->Args({1, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

#if KSV_BENCH_OPENVDB
// The particle list the rasteriser reads: positions and one radius.
struct VdbParticles
{
    using PosType = openvdb::Vec3R;
    const std::vector<KSVVector3f>* pos;
    double radius;
    size_t size() const { return pos->size(); }
    void getPos(size_t n, openvdb::Vec3R& xyz) const
    {
        const KSVVector3f& p = (*pos)[n];
        xyz = openvdb::Vec3R(p.x, p.y, p.z);
    }
    void getPosRad(size_t n, openvdb::Vec3R& xyz, openvdb::Real& r) const
    {
        getPos(n, xyz);
        r = radius;
    }
};

void BM_VdbParticlesToMesh(benchmark::State& state)
{
    const int millions = int(state.range(0));
    const bool all = state.range(1) != 0;
    const std::vector<KSVVector3f>& pos = Scene(millions);
    openvdb::initialize();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                all ? size_t(omp_get_max_threads()) : size_t(1));
    const double voxel = 1.0 / 3.0;
    const VdbParticles particles{&pos, 1.5 * kSpacing};  // the polygonizer's reach rad + fof
    size_t points = 0, polygons = 0;
    double peak = 0.0;
    for (auto _ : state) {
        ResetPeakRss();
        openvdb::FloatGrid::Ptr grid = openvdb::createLevelSet<openvdb::FloatGrid>(voxel, 3.0);
        openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*grid);
        raster.setRmin(1.0);
        raster.rasterizeSpheres(particles);
        raster.finalize(true);
        std::vector<openvdb::Vec3s> vertices;
        std::vector<openvdb::Vec3I> tris;
        std::vector<openvdb::Vec4I> quads;
        openvdb::tools::volumeToMesh(*grid, vertices, tris, quads, 0.0, 0.0);
        peak = PeakRss();
        points = vertices.size();
        polygons = tris.size() + quads.size();
    }
    state.counters["particles/s"] =
        benchmark::Counter(double(pos.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peakRSS_MB"] = peak / 1048576.0;
    state.counters["vertices"] = double(points);
    state.counters["polygons"] = double(polygons);
}
BENCHMARK(BM_VdbParticlesToMesh)
    ->ArgNames({"M", "all"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
