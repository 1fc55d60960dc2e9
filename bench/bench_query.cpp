// One million closest-point queries on a one-million-triangle mesh (a wavy
// 708 x 708 grid split into triangles), on one thread and on the runtime's
// default team, next to nanoflann's nearest-vertex search over the same
// vertices and queries in the same run. The mesh query finds the closest
// vertex and then the foot point on its triangle fan and interpolates the
// normal; the k-d tree answers the nearest vertex alone. When Embree is
// installed, its exact closest-point query (a BVH over the triangles, the
// same point-triangle distance in its callback) runs on the same queries.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <nanoflann.hpp>
#include <random>
#include <vector>

#if KSV_BENCH_EMBREE
#include <embree3/rtcore.h>
#endif

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

constexpr int kSide = 708;  // 2 * 708^2 = 1,002,528 triangles
constexpr int kQueries = 1000000;

float Height(float x, float y) { return 0.05f * std::sin(0.37f * x) * std::cos(0.23f * y); }

// The grid mesh's arrays, without any derived data.
void MakeGrid(KSVGeometry& g)
{
    const int n = kSide + 1;
    g.numVert = n * n;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, g.numVert);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) g.vertPos[y * n + x] = {float(x), float(y), Height(float(x), float(y))};
    g.numPoly = 2 * kSide * kSide;
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, g.numPoly);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, 3 * static_cast<int64_t>(g.numPoly));
    int64_t k = 0;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const int v = y * n + x;
            const int tri[6] = {v, v + 1, v + n + 1, v, v + n + 1, v + n};
            for (int i = 0; i < 6; ++i) g.polyVInd[k++] = tri[i];
        }
    for (int p = 0; p < g.numPoly; ++p) g.polyNumNodes[p] = 3;
}

KSVGeometry& Mesh()
{
    static KSVGeometry g;
    if (g.numPoly > 0) return g;
    MakeGrid(g);
    if (!g.GetClosestValueFromPosition_prepare(false, false, false, false, false, false, false, nullptr, nullptr,
                                               nullptr, nullptr))
        std::abort();
    return g;
}

// Points up to one unit above or below the surface, anywhere over the grid.
const std::vector<KSVVector3f>& Queries()
{
    static std::vector<KSVVector3f> q;
    if (!q.empty()) return q;
    std::mt19937 rng(2024u);
    std::uniform_real_distribution<float> u(0.0f, float(kSide)), h(-1.0f, 1.0f);
    q.resize(kQueries);
    for (auto& p : q) {
        const float x = u(rng), y = u(rng);
        p = {x, y, Height(x, y) + h(rng)};
    }
    return q;
}

int Threads(int mode) { return mode == 1 ? omp_get_max_threads() : 1; }

struct Cloud
{
    const KSVGeometry* g;
    size_t kdtree_get_point_count() const { return static_cast<size_t>(g->numVert); }
    float kdtree_get_pt(size_t i, size_t dim) const
    {
        const KSVVector3f& v = g->vertPos[i];
        return dim == 0 ? v.x : (dim == 1 ? v.y : v.z);
    }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const
    {
        return false;
    }
};

using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, uint32_t>;

const KdTree& Kd()
{
    static Cloud cloud{&Mesh()};
    static std::unique_ptr<KdTree> kd(new KdTree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10)));
    return *kd;
}

void BM_ClosestValueFromPosition(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const KSVGeometry& g = Mesh();
    const auto& q = Queries();
    double sink = 0.0;
    for (auto _ : state) {
        double sum = 0.0;
#pragma omp parallel for num_threads(Threads(mode)) schedule(static) reduction(+ : sum)
        for (int i = 0; i < kQueries; ++i) {
            KSVVector3f pos, nrm;
            g.GetClosestValueFromPosition(q[i], -1, &pos, &nrm, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
            sum += pos.z + nrm.z;
        }
        sink = sum;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["threads"] = Threads(mode);
    state.SetItemsProcessed(state.iterations() * kQueries);
}

// Runs the nearest-vertex search `find(query, d2)` over all queries.
template <typename Find>
void TimeNearestVertex(benchmark::State& state, Find&& find)
{
    const int mode = static_cast<int>(state.range(0));
    const auto& q = Queries();
    long long sink = 0;
    for (auto _ : state) {
        long long sum = 0;
#pragma omp parallel for num_threads(Threads(mode)) schedule(static) reduction(+ : sum)
        for (int i = 0; i < kQueries; ++i) {
            float d2 = 0.0f;
            sum += find(q[i], d2);
        }
        sink = sum;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["threads"] = Threads(mode);
    state.SetItemsProcessed(state.iterations() * kQueries);
}

// The nearest-vertex step of the mesh query alone: the like-for-like figure
// next to the k-d tree. Through the octree itself, and through the compact
// copy the closest-value query uses (same answers).
void BM_MeshOctreeNearestVertex(benchmark::State& state)
{
    const KSVOctree& t = *Mesh().dynVertOctree;
    TimeNearestVertex(state, [&](const KSVVector3f& p, float& d2) { return t.FindClosestElement(p, d2); });
}

void BM_MeshCompactNearestVertex(benchmark::State& state)
{
    const KSVOctreeNearest& t = *Mesh().dynVertNearest;
    TimeNearestVertex(state, [&](const KSVVector3f& p, float& d2) { return t.FindClosestElement(p, d2); });
}

void BM_NanoflannNearestVertex(benchmark::State& state)
{
    const KdTree& kd = Kd();
    TimeNearestVertex(state, [&](const KSVVector3f& p, float& d2) {
        uint32_t index = 0;
        kd.knnSearch(&p.x, 1, &index, &d2);
        return static_cast<int>(index);
    });
}

// The whole preparation of a fresh mesh for the query (adjacency, normals,
// the vertex octree and its compact copy), as once per frame.
void BM_ClosestValuePrepare(benchmark::State& state)
{
    std::unique_ptr<KSVGeometry> g;
    for (auto _ : state) {
        state.PauseTiming();
        g.reset(new KSVGeometry());  // the last frame's mesh goes here, untimed
        MakeGrid(*g);
        state.ResumeTiming();
        if (!g->GetClosestValueFromPosition_prepare(false, false, false, false, false, false, false, nullptr, nullptr,
                                                    nullptr, nullptr))
            std::abort();
    }
}

// Making the compact copy from the mesh's vertex octree (done once per
// frame by the query's _prepare, after the octree itself).
void BM_CompactCopyBuild(benchmark::State& state)
{
    const KSVOctree& t = *Mesh().dynVertOctree;
    for (auto _ : state) {
        KSVMemory rec;
        KSVOctreeNearest copy;
        if (!copy.Build(t, rec)) std::abort();
        benchmark::DoNotOptimize(copy.IsBuilt());
    }
    state.SetItemsProcessed(state.iterations() * t.numElements);
}

#if KSV_BENCH_EMBREE
// Closest point on the mesh through Embree's point query: the callback
// measures each triangle the BVH hands it and shrinks the query radius.
struct EmbreeHit
{
    const KSVGeometry* g;
    KSVVector3f q;
    float bestD2;
    unsigned prim;
    KSVVector3f bary;
};

bool EmbreeClosestCallback(RTCPointQueryFunctionArguments* args)
{
    EmbreeHit& h = *static_cast<EmbreeHit*>(args->userPtr);
    const int* tri = h.g->polyVInd + 3 * static_cast<int64_t>(args->primID);
    KSVVector3f w;
    const float d2 = KSVMath::GetSquareDistanceBetweenPointAndTriangle(h.q, h.g->vertPos[tri[0]], h.g->vertPos[tri[1]],
                                                                       h.g->vertPos[tri[2]], nullptr, &w);
    if (d2 < 0.0f || !(d2 < h.bestD2)) return false;
    h.bestD2 = d2;
    h.prim = args->primID;
    h.bary = w;
    args->query->radius = std::sqrt(d2);
    return true;
}

struct EmbreeScene
{
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    EmbreeScene()
    {
        const KSVGeometry& g = Mesh();
        device = rtcNewDevice(nullptr);
        scene = rtcNewScene(device);
        RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        float* v = static_cast<float*>(
            rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, g.numVert));
        for (int i = 0; i < g.numVert; ++i) {
            v[3 * i] = g.vertPos[i].x;
            v[3 * i + 1] = g.vertPos[i].y;
            v[3 * i + 2] = g.vertPos[i].z;
        }
        unsigned* idx = static_cast<unsigned*>(
            rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, g.numPoly));
        for (int64_t k = 0; k < 3 * static_cast<int64_t>(g.numPoly); ++k) idx[k] = static_cast<unsigned>(g.polyVInd[k]);
        rtcCommitGeometry(geom);
        rtcAttachGeometry(scene, geom);
        rtcReleaseGeometry(geom);
        rtcCommitScene(scene);
    }
    ~EmbreeScene()
    {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
};

void BM_EmbreeClosestPoint(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    static EmbreeScene es;
    const KSVGeometry& g = Mesh();
    const auto& q = Queries();
    double sink = 0.0;
    for (auto _ : state) {
        double sum = 0.0;
#pragma omp parallel for num_threads(Threads(mode)) schedule(static) reduction(+ : sum)
        for (int i = 0; i < kQueries; ++i) {
            RTCPointQuery pq;
            pq.x = q[i].x;
            pq.y = q[i].y;
            pq.z = q[i].z;
            pq.time = 0.0f;
            pq.radius = INFINITY;
            RTCPointQueryContext ctx;
            rtcInitPointQueryContext(&ctx);
            EmbreeHit h{&g, q[i], INFINITY, RTC_INVALID_GEOMETRY_ID, {0.0f, 0.0f, 0.0f}};
            rtcPointQuery(es.scene, &pq, &ctx, EmbreeClosestCallback, &h);
            sum += h.bestD2;
        }
        sink = sum;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["threads"] = Threads(mode);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
#endif

}  // namespace

BENCHMARK(BM_ClosestValueFromPosition)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshOctreeNearestVertex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshCompactNearestVertex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NanoflannNearestVertex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClosestValuePrepare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompactCopyBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
#if KSV_BENCH_EMBREE
BENCHMARK(BM_EmbreeClosestPoint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
