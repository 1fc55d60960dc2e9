// The particle polygonizer at scale, on 1,000,000 particles: a water column
// standing in a pool (a jittered lattice of spacing 0.5, jitter +-0.05) and
// droplets of 40 particles flung around it; scene 0 has 16 % of the particles
// in 4,000 droplets, scene 1 (calmer) 2 % in 500. Every particle: radius 1/3,
// falloff 1/6 linear, add mode, value 1. Modes: 0 the default settings, 1
// surfacing only (no normals, no finishing chain), 2 defaults with denoise
// and anisotropy on. On one thread (all = 0) and on every core (all = 1).
// Reported per run: particles/s, cpu/wall (process CPU time over wall time
// of the build), cpu_s (that CPU time: on a busy machine the steadier
// measure of one-thread work), the peak resident memory the build added, the
// output size,
// and the time and peak of each phase, taken from the arrival of the build's
// log lines (octree: tile octree and tile grids; tiles: drawing and surfacing;
// merge: tile merge and seam weld; finishing: clean to PCA normals).
// Beside it, where OpenVDB is installed, the same particles as a union of
// spheres of radius rad + falloff / 2 (ParticlesToLevelSet, voxel 1/3, half
// width 3) surfaced by volumeToMesh: the yardstick.
//
// Every case should run in a fresh process (the allocator keeps what an
// earlier case freed): bench/polygonizer_ratios.py runs each on its own and
// prints the ratios.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_load_util.h"
#include "bench/bench_util.h"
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

constexpr float kRadius = 1.0f / 3.0f, kFalloff = 1.0f / 6.0f;

// A pool 100 x 6 x 100 units, a column of 30 x 30 units standing in its
// middle (as high as the lattice left for it needs), and droplets of 40
// particles (the lattice points nearest a centre) in the air around the
// column; `droplets` of them. A fixed order from a fixed seed.
std::vector<KSVVector3f> ColumnAndPool(int count, int droplets)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float s = 0.5f;
    auto jitter = [&](float x, float y, float z) {
        return KSVVector3f{x + 0.1f * (u(rng) - 0.5f), y + 0.1f * (u(rng) - 0.5f), z + 0.1f * (u(rng) - 0.5f)};
    };
    std::vector<KSVVector3f> out;
    out.reserve(count);
    const int lattice = count - 40 * droplets;
    // The pool, 200 x 12 x 200 lattice points.
    for (int k = 0; k < 200; ++k)
        for (int j = 0; j < 12; ++j)
            for (int i = 0; i < 200 && int(out.size()) < lattice; ++i) out.push_back(jitter(s * i, s * j, s * k));
    // The column, 60 x 60 lattice points across, from the pool's surface up.
    for (int j = 12; int(out.size()) < lattice; ++j)
        for (int k = 70; k < 130 && int(out.size()) < lattice; ++k)
            for (int i = 70; i < 130 && int(out.size()) < lattice; ++i) out.push_back(jitter(s * i, s * j, s * k));
    const float top = out.empty() ? 0.0f : out.back().y;
    // The 40 lattice offsets nearest the origin (ties in a fixed order).
    std::vector<KSVVector3f> ball;
    for (int k = -3; k <= 3; ++k)
        for (int j = -3; j <= 3; ++j)
            for (int i = -3; i <= 3; ++i) ball.push_back({s * i, s * j, s * k});
    std::stable_sort(ball.begin(), ball.end(),
                     [](const KSVVector3f& a, const KSVVector3f& b) { return a.LengthSquared() < b.LengthSquared(); });
    ball.resize(40);
    // Droplet centres in a shell around the column, from the pool to above its top.
    for (int d = 0; d < droplets; ++d) {
        const float angle = 6.2831853f * u(rng), r = 17.0f + 25.0f * u(rng);
        const KSVVector3f c{50.0f + r * std::cos(angle), 6.0f + (top + 10.0f) * u(rng), 50.0f + r * std::sin(angle)};
        for (const KSVVector3f& o : ball) out.push_back(jitter(c.x + o.x, c.y + o.y, c.z + o.z));
    }
    return out;
}

constexpr int kParticles = 1000000;
constexpr int kDroplets[2] = {4000, 500};  // 16 % and 2 % of the particles

const std::vector<KSVVector3f>& Scene(int scene)
{
    static std::vector<KSVVector3f> scenes[2];
    if (scenes[scene].empty()) scenes[scene] = ColumnAndPool(kParticles, kDroplets[scene]);
    return scenes[scene];
}

// Process CPU time in seconds.
double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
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

// The output's bytes as one hash (positions, polygons, node normals), for
// checking that builds of different versions or thread counts agree.
uint64_t MeshHash(const KSVGeometry& g)
{
    using ksvbench::Fnv;
    uint64_t h = ksvbench::kFnvBasis;
    if (g.vertPos) h = Fnv(h, g.vertPos, sizeof(KSVVector3f) * size_t(g.numVert));
    if (g.polyNumNodes) h = Fnv(h, g.polyNumNodes, size_t(g.numPoly));
    int64_t nodes = 0;
    for (int k = 0; k < g.numPoly; ++k) nodes += g.polyNumNodes[k];
    if (g.polyVInd) h = Fnv(h, g.polyVInd, sizeof(int) * size_t(nodes));
    if (g.nodeNrm) h = Fnv(h, g.nodeNrm, sizeof(KSVVector3f) * size_t(nodes));
    return h;
}

// scene, mode (0 defaults, 1 surfacing only, 2 defaults with the particle
// passes), all threads (1) or one (0). KSV_BENCH_HASH=1 prints a hash of the
// output.
void BM_Polygonizer(benchmark::State& state)
{
    const int scene = int(state.range(0));
    const int mode = int(state.range(1));
    const bool all = state.range(2) != 0;
    const std::vector<KSVVector3f>& pos = Scene(scene);
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(all ? maxThreads : 1);
    polytest::OneValue one;
    one.rad = kRadius;
    one.fof = kFalloff;
    PhaseClock phases;
    KSVGeometry out;
    double peak = 0.0, base = 0.0, cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        out.Clear();
        KSVPolygonizer p;
        p.threading = all ? 1 : 0;
        out.threading = static_cast<ksv_enum_threading>(p.threading);
        one.Attach(p, pos.data(), int(pos.size()));
        if (mode == 1) {
            p.pzNormals = 0;
            p.fixEdges = p.closeHoles = p.smooth = p.quadrangulate = p.pcaNormals = 0;
        } else if (mode == 2) {
            p.dnStrength = 0.5f;
            p.pcaPower = 1.0;
        }
        p.logFn = PhaseClock::Fn;
        p.logUser = &phases;
        if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) state.SkipWithError("CheckAndFix");
        base = 1024.0 * double(ksvbench::StatusKiB("VmRSS:"));
        phases.Start();
        const double cpu0 = CpuSeconds();
        const Clock::time_point wall0 = Clock::now();
        const int code = p.BuildGeometry(out);
        wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        cpu = CpuSeconds() - cpu0;
        peak = PeakRss();  // since the last line
        for (double phasePeak : phases.peak) peak = std::max(peak, phasePeak);
        if (code != 0) state.SkipWithError(("BuildGeometry failed: " + std::to_string(code)).c_str());
    }
    omp_set_num_threads(maxThreads);
    if (std::getenv("KSV_BENCH_HASH"))
        std::printf("scene %d mode %d threads %d: mesh hash %016llx\n", scene, mode, all ? maxThreads : 1,
                    static_cast<unsigned long long>(MeshHash(out)));
    const double runs = double(state.iterations());
    state.counters["particles/s"] = benchmark::Counter(double(pos.size()) * runs, benchmark::Counter::kIsRate);
    state.counters["cpu/wall"] = wall > 0.0 ? cpu / wall : 0.0;
    state.counters["cpu_s"] = cpu;
    state.counters["peakAdded_MB"] = (peak - base) / 1048576.0;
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
    ->ArgNames({"scene", "mode", "all"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Args({0, 2, 1})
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

// scene, all threads (1) or one (0).
void BM_VdbParticlesToMesh(benchmark::State& state)
{
    const int scene = int(state.range(0));
    const bool all = state.range(1) != 0;
    const std::vector<KSVVector3f>& pos = Scene(scene);
    openvdb::initialize();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                all ? size_t(omp_get_max_threads()) : size_t(1));
    const double voxel = 1.0 / 3.0;
    const VdbParticles particles{&pos, kRadius + 0.5 * kFalloff};
    size_t points = 0, polygons = 0;
    double peak = 0.0, base = 0.0, cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        base = 1024.0 * double(ksvbench::StatusKiB("VmRSS:"));
        ResetPeakRss();
        const double cpu0 = CpuSeconds();
        const Clock::time_point wall0 = Clock::now();
        openvdb::FloatGrid::Ptr grid = openvdb::createLevelSet<openvdb::FloatGrid>(voxel, 3.0);
        openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*grid);
        raster.setRmin(1.0);
        raster.rasterizeSpheres(particles);
        raster.finalize(true);
        std::vector<openvdb::Vec3s> vertices;
        std::vector<openvdb::Vec3I> tris;
        std::vector<openvdb::Vec4I> quads;
        openvdb::tools::volumeToMesh(*grid, vertices, tris, quads, 0.0, 0.0);
        wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        cpu = CpuSeconds() - cpu0;
        peak = PeakRss();
        points = vertices.size();
        polygons = tris.size() + quads.size();
    }
    state.counters["particles/s"] =
        benchmark::Counter(double(pos.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu/wall"] = wall > 0.0 ? cpu / wall : 0.0;
    state.counters["cpu_s"] = cpu;
    state.counters["peakAdded_MB"] = (peak - base) / 1048576.0;
    state.counters["vertices"] = double(points);
    state.counters["polygons"] = double(polygons);
}
BENCHMARK(BM_VdbParticlesToMesh)
    ->ArgNames({"scene", "all"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
