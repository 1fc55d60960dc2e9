// The in-place mesh operations of the readers' load-and-repair chain, each with
// the arguments the readers pass, on procedural meshes of about one million
// triangles (or the quads of as many), each in two kinds: bare (positions and
// polygons only) and full, carrying what a loaded frame carries (node
// normals, node UVWs, node colours and motion vectors). Every operation is
// timed on both kinds, next to one smoothing pass on the same kind as the
// yardstick (meshops_ratios.py prints the ratios). The mesh is rebuilt
// outside the timed part before every run, so each figure is one call on a
// fresh mesh.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_util.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"

namespace {

constexpr int kRings = 500;
constexpr int kSegs = 1000;  // 2 * kSegs * (kRings - 1) = 998,000 triangles

// What a mesh carries besides positions and polygons.
enum class Kind { Bare, Full };

// Latitude-longitude sphere with a gentle ripple, appended to the mesh's
// arrays being built. In the full kind every corner gets the normal, UVW and
// colour of its vertex and every vertex a motion vector.
struct Builder
{
    KSVGeometry& g;
    Kind kind;
    int64_t v = 0, p = 0, n = 0;
    float sign = 1.0f;  // of the node normals: -1 on an inward sphere

    void Reserve(int64_t verts, int64_t polys, int64_t nodes)
    {
        g.Clear();
        g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, verts);
        g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, polys);
        g.polyVInd = ksvmem::Alloc<int>(g.memory, nodes);
        if (kind == Kind::Full) {
            g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, verts);
            g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, nodes);
            g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, nodes);
            g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, nodes);
        }
    }
    void Vertex(double r, double t, double f)
    {
        const double rr = r * (1.0 + 0.01 * std::sin(12 * t) * std::sin(12 * f));
        const KSVVector3f q{static_cast<float>(rr * std::sin(t) * std::cos(f)),
                            static_cast<float>(rr * std::sin(t) * std::sin(f)), static_cast<float>(rr * std::cos(t))};
        if (g.vertMot) g.vertMot[v] = {0.1f * q.y, -0.1f * q.x, 0.01f};
        g.vertPos[v++] = q;
    }
    void Poly(std::initializer_list<int> c)
    {
        g.polyNumNodes[p++] = static_cast<unsigned char>(c.size());
        for (int i : c) {
            if (g.nodeNrm) {
                const KSVVector3f& q = g.vertPos[i];
                const float l = sign * std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
                g.nodeNrm[n] = {q.x / l, q.y / l, q.z / l};
                g.nodeUvw[n] = {0.5f + 0.5f * q.x, 0.5f + 0.5f * q.z, 0.0f};
                g.nodeCol[n] = {0.5f + 0.5f * q.x, 0.5f + 0.5f * q.y, 0.5f + 0.5f * q.z, 1.0f};
            }
            g.polyVInd[n++] = i;
        }
    }
    // quads: one quad per cell instead of two triangles; holeEvery: leave out
    // every holeEvery-th cell of every third middle ring (0 = closed).
    void Sphere(float r, bool inward, bool quads, int holeEvery, int rings = kRings, int segs = kSegs)
    {
        sign = inward ? -1.0f : 1.0f;
        const int first = static_cast<int>(v);
        const double pi = 3.14159265358979323846;
        Vertex(r, 0.0, 0.0);
        for (int i = 1; i < rings; ++i)
            for (int j = 0; j < segs; ++j) Vertex(r, pi * i / rings, 2 * pi * j / segs);
        Vertex(r, pi, 0.0);
        const int south = static_cast<int>(v) - 1;
        auto at = [&](int i, int j) { return first + 1 + (i - 1) * segs + (j % segs); };
        auto tri = [&](int a, int b, int c) { inward ? Poly({a, c, b}) : Poly({a, b, c}); };
        for (int j = 0; j < segs; ++j) tri(first, at(1, j), at(1, j + 1));
        for (int i = 1; i < rings - 1; ++i)
            for (int j = 0; j < segs; ++j) {
                if (holeEvery && i > 2 && i < rings - 3 && (i * segs + j) % holeEvery == 0 && i % 3 == 0) continue;
                const int a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
                if (quads) {
                    inward ? Poly({a, d, c, b}) : Poly({a, b, c, d});
                } else {
                    tri(a, b, c);
                    tri(a, c, d);
                }
            }
        for (int j = 0; j < segs; ++j) tri(south, at(rings - 1, j + 1), at(rings - 1, j));
        g.numVert = static_cast<int>(v);
        g.numPoly = static_cast<int>(p);
    }
};

constexpr int64_t kVerts = int64_t(kSegs) * (kRings - 1) + 2;
constexpr int64_t kPolys = 2 * int64_t(kSegs) * (kRings - 1);

void TriangleSphere(KSVGeometry& g, Kind kind)
{
    Builder b{g, kind};
    b.Reserve(kVerts, kPolys, 3 * kPolys);
    b.Sphere(1.0f, false, false, 0);
}

// The sphere with holes: cells of every third middle ring left out.
void HoledSphere(KSVGeometry& g, Kind kind)
{
    Builder b{g, kind};
    b.Reserve(kVerts, kPolys, 3 * kPolys);
    b.Sphere(1.0f, false, false, 7);
}

// The sphere with a copy of every 97th triangle behind the others: some
// 30,000 edges with three polygons to repair.
void SphereWithCopies(KSVGeometry& g, Kind kind)
{
    constexpr int64_t kCopies = kPolys / 97 + 1;
    Builder b{g, kind};
    b.Reserve(kVerts, kPolys + kCopies, 3 * (kPolys + kCopies));
    b.Sphere(1.0f, false, false, 0);
    for (int64_t p = 0; p < kPolys; p += 97) {
        const int* c = g.polyVInd + 3 * p;
        b.Poly({c[0], c[1], c[2]});
    }
    g.numPoly = static_cast<int>(b.p);
}

// Two nested spheres as the walls of a shell: the outer facing out, the
// inner facing in, half a million triangles each.
constexpr int kShellRings = 354, kShellSegs = 707;  // 2 * 707 * 353 = 499,142 triangles a wall
void Shell(KSVGeometry& g, Kind kind)
{
    Builder b{g, kind};
    const int64_t verts = int64_t(kShellSegs) * (kShellRings - 1) + 2;
    const int64_t polys = 2 * int64_t(kShellSegs) * (kShellRings - 1);
    b.Reserve(2 * verts, 2 * polys, 6 * polys);
    b.Sphere(2.0f, false, false, 0, kShellRings, kShellSegs);
    b.Sphere(1.0f, true, false, 0, kShellRings, kShellSegs);
}

void QuadSphere(KSVGeometry& g, Kind kind)
{
    Builder b{g, kind};
    b.Reserve(kVerts, kPolys, 4 * kPolys);
    b.Sphere(1.0f, false, true, 0);
}

// The result's bytes as one hash (positions, motions, polygons and every node
// array), for checking that builds of different versions agree.
uint64_t MeshHash(const KSVGeometry& g)
{
    uint64_t h = ksvbench::kFnvBasis;
    const int64_t nodes = g.numPoly > 0 ? g.GetNumNodes() : 0;
    auto add = [&](const void* data, int64_t bytes) {
        if (data) h = ksvbench::Fnv(h, data, static_cast<size_t>(bytes));
    };
    add(g.vertPos, int64_t(sizeof(KSVVector3f)) * g.numVert);
    add(g.vertMot, int64_t(sizeof(KSVVector3f)) * g.numVert);
    add(g.polyNumNodes, g.numPoly);
    add(g.polyVInd, int64_t(sizeof(int)) * nodes);
    add(g.nodeNrm, int64_t(sizeof(KSVVector3f)) * nodes);
    add(g.nodeUvw, int64_t(sizeof(KSVVector3f)) * nodes);
    add(g.nodeCol, int64_t(sizeof(KSVColor4f)) * nodes);
    return h;
}

// KSV_BENCH_HASH=1 prints a hash of each benchmark's last result.
template <typename Build, typename Op>
void Run(benchmark::State& state, Build build, Op op)
{
    const Kind kind = state.range(0) ? Kind::Full : Kind::Bare;
    KSVGeometry g;
    for (auto _ : state) {
        state.PauseTiming();
        build(g, kind);
        state.ResumeTiming();
        benchmark::DoNotOptimize(op(g));
    }
    state.counters["polygons_after"] = g.numPoly;
    if (std::getenv("KSV_BENCH_HASH")) {
        // The benchmark's name, from the type of its operation.
        const char* name = std::strstr(__PRETTY_FUNCTION__, "BM_");
        const int length = name ? static_cast<int>(std::strcspn(name, "(")) : 0;
        std::printf("%.*s/full:%d: result hash %016llx\n", length, name ? name : "", kind == Kind::Full ? 1 : 0,
                    static_cast<unsigned long long>(MeshHash(g)));
    }
}

// Blur and smoothing counts of the readers' settings (0 to 10); 4 is typical.
constexpr int kReaderIterations = 4;

void BM_CheckAndFixNonManifoldEdges(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); });
}
void BM_CheckAndFixNonManifoldEdgesRepairs(benchmark::State& s)
{
    Run(s, SphereWithCopies, [](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); });
}
void BM_CloseHoles(benchmark::State& s)
{
    Run(s, HoledSphere, [](KSVGeometry& g) { return g.Modify_CloseHoles(-1.0f, 255); });
}
void BM_InvertVertexIndicesOrderOfPolygons(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) {
        g.Modify_InvertVertexIndicesOrderOfPolygons(true);
        return 0;
    });
}
void BM_RemoveInteriors(benchmark::State& s)
{
    Run(s, Shell, [](KSVGeometry& g) { return g.Modify_RemoveInteriors(true); });
}
void BM_Quadrangulate(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_Quadrangulate(30.0f, 45.0f); });
}
void BM_TriangulateFivePlus(benchmark::State& s)
{
    Run(s, QuadSphere, [](KSVGeometry& g) { return g.Modify_TriangulateFivePlus(); });
}
void BM_TriangulateConcave(benchmark::State& s)
{
    Run(s, QuadSphere, [](KSVGeometry& g) { return g.Modify_TriangulateConcave(); });
}
void BM_Triangulate(benchmark::State& s)
{
    Run(s, QuadSphere, [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); });
}
void BM_ScaleMotions(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) {
        g.ScaleMotions(0.5f);
        return 0;
    });
}
void BM_BlurNormals(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_BlurNormals(1.0f, kReaderIterations); });
}
void BM_BlurMotions(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_BlurMotions(1.0f, kReaderIterations); });
}
void BM_BlurColors(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_BlurColors(1.0f, kReaderIterations); });
}
void BM_BlurUVWs(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_BlurUVWs(1.0f, kReaderIterations); });
}
void BM_SwapComponents(benchmark::State& s)
{
    using G = KSVGeometry;
    Run(s, TriangleSphere, [](G& g) {
        return g.Modify_SwapComponents(G::dataNodeUvw, G::component1, G::component0, G::component2, G::component3);
    });
}
void BM_Push(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_Push(0.5f, 1, 4); });
}
// An open surface, so the walls along its borders are built too.
void BM_Extrude(benchmark::State& s)
{
    Run(s, HoledSphere, [](KSVGeometry& g) { return g.Modify_Extrude(-0.5f, 0.5f, 1, 4, 0, 0); });
}
// A negative thickness: the shell comes out turned inside out.
void BM_ExtrudeNegative(benchmark::State& s)
{
    Run(s, HoledSphere, [](KSVGeometry& g) { return g.Modify_Extrude(0.5f, -0.5f, 1, 4, 0, 0); });
}
// The extrusion's first step alone: the vertex adjacency built with the
// census of border edges and the corners at each vertex.
void BM_BorderCensus(benchmark::State& s)
{
    Run(s, HoledSphere, [](KSVGeometry& g) {
        ksvdyn::EdgeCensus census(g.memory, ksvdyn::kCensusBorder);
        census.wantCorners = true;
        census.Reserve(g.numVert / 4);
        return g._DynTakeEdgeCensusFor(census) ? census.count : int64_t(-1);
    });
}
void BM_Smooth(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_Smooth(1.0f, kReaderIterations); });
}
// The yardstick of the chain: one smoothing pass, its adjacency included.
void BM_SmoothOnePass(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_Smooth(1.0f, 1); });
}
void BM_DisconnectPolygons(benchmark::State& s)
{
    Run(s, TriangleSphere, [](KSVGeometry& g) { return g.Modify_DisconnectPolygons(false, 2, 1.0f, 1.0f, 1.0f, 3); });
}

}  // namespace

// Argument 0: the bare mesh; 1: the full one.
#define KSV_MESHOP(fn) BENCHMARK(fn)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)
KSV_MESHOP(BM_SmoothOnePass);
KSV_MESHOP(BM_ScaleMotions);
KSV_MESHOP(BM_BlurNormals);
KSV_MESHOP(BM_BlurMotions);
KSV_MESHOP(BM_BlurColors);
KSV_MESHOP(BM_BlurUVWs);
KSV_MESHOP(BM_SwapComponents);
KSV_MESHOP(BM_CheckAndFixNonManifoldEdges);
KSV_MESHOP(BM_CheckAndFixNonManifoldEdgesRepairs);
KSV_MESHOP(BM_CloseHoles);
KSV_MESHOP(BM_InvertVertexIndicesOrderOfPolygons);
KSV_MESHOP(BM_Quadrangulate);
KSV_MESHOP(BM_RemoveInteriors);
KSV_MESHOP(BM_Push);
KSV_MESHOP(BM_Extrude);
KSV_MESHOP(BM_ExtrudeNegative);
KSV_MESHOP(BM_BorderCensus);
KSV_MESHOP(BM_TriangulateFivePlus);
KSV_MESHOP(BM_TriangulateConcave);
KSV_MESHOP(BM_Triangulate);
KSV_MESHOP(BM_Smooth);
KSV_MESHOP(BM_DisconnectPolygons);
