// Octree build and radius search over 1 and 10 million uniform random points,
// on one thread (mode 0) and on the runtime's default team (mode 1), next to
// a nanoflann k-d tree over the same points in the same run; builds with
// radius volumes and radius lists on their own.
//
// Depths give about four points per leaf; the radius (just below the leaf
// edge) gives about 12 neighbours per query. nanoflann counts the query point itself, the octree
// does not.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <nanoflann.hpp>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVOctree.h"

namespace {

constexpr int kQueries = 200000;
constexpr int kCapacity = 256;

const std::vector<KSVVector3f>& Points(int n)
{
    static std::vector<KSVVector3f> small, large;
    std::vector<KSVVector3f>& p = n <= 1000000 ? small : large;
    if (static_cast<int>(p.size()) != n) {
        std::mt19937 rng(12345u + n);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        p.resize(n);
        for (auto& v : p) v = {u(rng), u(rng), u(rng)};
    }
    return p;
}

int DepthFor(int n) { return n > 2000000 ? 8 : 7; }

// Just below the leaf edge (twice the extent 2 over 2^depth), as a caller
// tunes the depth to its radius: each search then looks at one leaf and its
// neighbours.
float RadiusFor(int n) { return 0.9f * 4.0f / static_cast<float>(1 << DepthFor(n)); }

int Threads(int mode) { return mode == 1 ? omp_get_max_threads() : 1; }

void PosCb(const void* elements, int i, const void*, KSVVector3f& out)
{
    out = static_cast<const KSVVector3f*>(elements)[i];
}

int BuildOctree(KSVOctree& t, const std::vector<KSVVector3f>& p, int mode)
{
    return t.Build(p.data(), static_cast<int>(p.size()), 12, nullptr, 0.0f, DepthFor(static_cast<int>(p.size())), 0,
                   0, 0, 0, 0, 0.0f, static_cast<ksv_enum_threading>(mode), PosCb, nullptr, nullptr, 0, nullptr,
                   nullptr, 1, 0);
}

struct Cloud
{
    const std::vector<KSVVector3f>* pts;
    size_t kdtree_get_point_count() const { return pts->size(); }
    float kdtree_get_pt(size_t i, size_t dim) const
    {
        const KSVVector3f& v = (*pts)[i];
        return dim == 0 ? v.x : (dim == 1 ? v.y : v.z);
    }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const
    {
        return false;
    }
};

using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, uint32_t>;

// One prepared index at a time: the 10 million point structures are large.
struct Prepared
{
    std::unique_ptr<KSVOctree> octree;
    int octreeN = 0, octreeMode = -1;
    Cloud cloud{nullptr};
    std::unique_ptr<KdTree> kd;
    int kdN = 0;

    const KSVOctree& Octree(int n, int mode)
    {
        kd.reset();
        kdN = 0;
        if (!octree || octreeN != n || octreeMode != mode) {
            octree.reset(new KSVOctree);
            if (BuildOctree(*octree, Points(n), mode) != 0) std::abort();
            octreeN = n;
            octreeMode = mode;
        }
        return *octree;
    }
    const KdTree& Kd(int n)
    {
        octree.reset();
        octreeN = 0;
        if (!kd || kdN != n) {
            kd.reset();
            cloud.pts = &Points(n);
            kd.reset(new KdTree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10)));
            kdN = n;
        }
        return *kd;
    }
};
Prepared g_prepared;

// Builds and clears again and again (the clearing untimed); the counters of
// the last build.
template <typename BuildFn>
void TimeBuilds(benchmark::State& state, int64_t n, int mode, BuildFn&& build)
{
    KSVOctree t;
    for (auto _ : state) {
        if (build(t) != 0) state.SkipWithError("build failed");
        state.PauseTiming();
        state.counters["cells"] = t.numLeaves + t.numNodes;
        state.counters["MB"] = static_cast<double>(t.memory.peakBytes) / 1e6;
        t.Clear();
        state.ResumeTiming();
    }
    state.counters["threads"] = Threads(mode);
    state.SetItemsProcessed(state.iterations() * n);
}

void TimeNanoflannBuilds(benchmark::State& state, const std::vector<KSVVector3f>& points)
{
    Cloud cloud{&points};
    for (auto _ : state) {
        std::unique_ptr<KdTree> kd(new KdTree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10)));
        benchmark::DoNotOptimize(kd.get());
        state.PauseTiming();
        kd.reset();
        state.ResumeTiming();
    }
    state.counters["threads"] = 1;  // this nanoflann builds on one thread
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(points.size()));
}

void BM_OctreeBuild(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const auto& p = Points(n);
    TimeBuilds(state, n, mode, [&](KSVOctree& t) { return BuildOctree(t, p, mode); });
}

// Cells also wherever a radius box reaches, with the leaves array and the
// per-leaf radius lists, as particle passes build it. Radii up to a leaf edge.
void FloatCb(const void*, int i, const void* user, float& out) { out = static_cast<const float*>(user)[i]; }

void BM_OctreeBuildVolumes(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const auto& p = Points(n);
    static std::vector<float> radii;
    if (static_cast<int>(radii.size()) != n) {
        std::mt19937 rng(777u + n);
        std::uniform_real_distribution<float> u(0.25f, 1.0f);
        radii.resize(n);
        for (float& r : radii) r = u(rng) * RadiusFor(n);
    }
    TimeBuilds(state, n, mode, [&](KSVOctree& t) {
        return t.Build(p.data(), n, 12, radii.data(), 0.0f, DepthFor(n), 0, 0, 1, 1, 1, 0.0f,
                       static_cast<ksv_enum_threading>(mode), PosCb, FloatCb, nullptr, 0, nullptr, nullptr, 0, 0);
    });
}

void BM_NanoflannBuild(benchmark::State& state) { TimeNanoflannBuilds(state, Points(static_cast<int>(state.range(0)))); }

void BM_OctreeFindNeighbors(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const KSVOctree& t = g_prepared.Octree(n, mode);
    const float r = RadiusFor(n);
    const int stride = n / kQueries;
    long long found = 0;
    for (auto _ : state) {
        long long sum = 0;
#pragma omp parallel num_threads(Threads(mode)) reduction(+ : sum)
        {
            std::vector<KSVOctree::m_struct_1xLONG_1xfloat> buf(kCapacity);
#pragma omp for schedule(static)
            for (int q = 0; q < kQueries; ++q) {
                int count = kCapacity;
                sum += t.FindNeighbors(q * stride, r, 0, -1, buf.data(), &count);
            }
        }
        found = sum;
    }
    state.counters["threads"] = Threads(mode);
    state.counters["found/query"] = static_cast<double>(found) / kQueries;
    state.SetItemsProcessed(state.iterations() * kQueries);
}

void BM_NanoflannRadiusSearch(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const KdTree& kd = g_prepared.Kd(n);
    const auto& p = Points(n);
    const float r = RadiusFor(n);
    const int stride = n / kQueries;
    long long found = 0;
    for (auto _ : state) {
        long long sum = 0;
#pragma omp parallel num_threads(Threads(mode)) reduction(+ : sum)
        {
            std::vector<std::pair<uint32_t, float>> matches;
            matches.reserve(kCapacity);
            const nanoflann::SearchParams params(32, 0.0f, false);
#pragma omp for schedule(static)
            for (int q = 0; q < kQueries; ++q) {
                const KSVVector3f& v = p[q * stride];
                sum += static_cast<long long>(kd.radiusSearch(&v.x, r * r, matches, params));
            }
        }
        found = sum;
    }
    state.counters["threads"] = Threads(mode);
    state.counters["found/query"] = static_cast<double>(found) / kQueries;
    state.SetItemsProcessed(state.iterations() * kQueries);
}

void BuildArgs(benchmark::internal::Benchmark* b)
{
    for (int n : {1000000, 10000000})
        for (int mode : {0, 1}) b->Args({n, mode});
    b->ArgNames({"points", "mode"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The mesh cache's vertex octree: depth 11, element lists on all levels, over
// the vertices of a wavy grid surface (one vertex per leaf or so: the deepest
// and most cell-heavy tree of the library), next to nanoflann over the same
// vertices.
const std::vector<KSVVector3f>& SurfaceVertices(int side)
{
    static std::vector<KSVVector3f> v;
    static int made = 0;
    if (made != side) {
        v.resize(static_cast<size_t>(side + 1) * (side + 1));
        for (int y = 0, k = 0; y <= side; ++y)
            for (int x = 0; x <= side; ++x, ++k)
                v[k] = {float(x), float(y), 0.05f * std::sin(0.37f * x) * std::cos(0.23f * y)};
        made = side;
    }
    return v;
}

int BuildVertexOctree(KSVOctree& t, const std::vector<KSVVector3f>& p, int mode)
{
    return t.Build(p.data(), static_cast<int>(p.size()), 12, nullptr, 0.0f, 11, 0, 0, 0, 0, 0, 0.0f,
                   static_cast<ksv_enum_threading>(mode), PosCb, nullptr, nullptr, 0, nullptr, nullptr, 1, 0);
}

void BM_VertexOctreeBuild(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const auto& p = SurfaceVertices(side);
    TimeBuilds(state, static_cast<int64_t>(p.size()), mode, [&](KSVOctree& t) { return BuildVertexOctree(t, p, mode); });
}

void BM_NanoflannVertexBuild(benchmark::State& state)
{
    TimeNanoflannBuilds(state, SurfaceVertices(static_cast<int>(state.range(0))));
}

// 708: a one-million-triangle grid (~0.5M vertices); 1000: one million vertices.
void VertexArgs(benchmark::internal::Benchmark* b)
{
    for (int side : {708, 1000})
        for (int mode : {0, 1}) b->Args({side, mode});
    b->ArgNames({"side", "mode"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_VertexOctreeBuild)->Apply(VertexArgs);
BENCHMARK(BM_NanoflannVertexBuild)->Arg(708)->Arg(1000)->ArgName("side")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OctreeBuild)->Apply(BuildArgs);
BENCHMARK(BM_OctreeBuildVolumes)->Apply(BuildArgs);
BENCHMARK(BM_NanoflannBuild)
    ->Arg(1000000)
    ->Arg(10000000)
    ->ArgName("points")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OctreeFindNeighbors)->Apply(BuildArgs);
BENCHMARK(BM_NanoflannRadiusSearch)->Apply(BuildArgs);
