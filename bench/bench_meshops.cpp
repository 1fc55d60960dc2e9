// The in-place mesh operations of the readers' load-and-repair chain, each with
// the arguments the readers pass, on procedural meshes of about one million
// triangles (or the quads of as many). The mesh is rebuilt outside the timed
// part before every run, so each figure is one call on a fresh mesh.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "ksvlib/mesh/KSVGeometry.h"

namespace {

constexpr int kRings = 500;
constexpr int kSegs = 1000;  // 2 * kSegs * (kRings - 1) = 998,000 triangles

// Latitude-longitude sphere appended to the mesh's arrays being built.
struct Builder
{
    KSVGeometry& g;
    int64_t v = 0, p = 0, n = 0;

    void Reserve(int64_t verts, int64_t polys, int64_t nodes, bool nodeNormals)
    {
        g.Clear();
        g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, verts);
        g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, polys);
        g.polyVInd = ksvmem::Alloc<int>(g.memory, nodes);
        if (nodeNormals) g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, nodes);
    }
    void Poly(std::initializer_list<int> c)
    {
        g.polyNumNodes[p++] = static_cast<unsigned char>(c.size());
        for (int i : c) {
            if (g.nodeNrm) {
                const KSVVector3f& q = g.vertPos[i];
                const float l = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
                g.nodeNrm[n] = {q.x / l, q.y / l, q.z / l};
            }
            g.polyVInd[n++] = i;
        }
    }
    // quads: one quad per cell instead of two triangles; holeEvery: leave out
    // every holeEvery-th cell of the middle rings (0 = closed).
    void Sphere(float r, bool inward, bool quads, int holeEvery, int rings = kRings, int segs = kSegs)
    {
        const int first = static_cast<int>(v);
        const double pi = 3.14159265358979323846;
        g.vertPos[v++] = {0, 0, r};
        for (int i = 1; i < rings; ++i)
            for (int j = 0; j < segs; ++j) {
                const double t = pi * i / rings, f = 2 * pi * j / segs;
                g.vertPos[v++] = {static_cast<float>(r * std::sin(t) * std::cos(f)),
                                  static_cast<float>(r * std::sin(t) * std::sin(f)), static_cast<float>(r * std::cos(t))};
            }
        g.vertPos[v++] = {0, 0, -r};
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

void TriangleSphere(KSVGeometry& g, bool nodeNormals = false, int holeEvery = 0)
{
    Builder b{g};
    b.Reserve(kVerts, kPolys, 3 * kPolys, nodeNormals);
    b.Sphere(1.0f, false, false, holeEvery);
}

// The sphere with a copy of every 97th triangle behind the others: some
// 30,000 edges with three polygons to repair.
void SphereWithCopies(KSVGeometry& g)
{
    constexpr int64_t kCopies = kPolys / 97 + 1;
    Builder b{g};
    b.Reserve(kVerts, kPolys + kCopies, 3 * (kPolys + kCopies), true);
    b.Sphere(1.0f, false, false, 0);
    for (int64_t p = 0; p < kPolys; p += 97) {
        const int* c = g.polyVInd + 3 * p;
        b.Poly({c[0], c[1], c[2]});
    }
    g.numPoly = static_cast<int>(b.p);
}

// Outer wall facing out, inner wall facing in: half a million triangles each.
constexpr int kShellRings = 354, kShellSegs = 707;  // 2 * 707 * 353 = 499,142 triangles a wall
void Shell(KSVGeometry& g)
{
    Builder b{g};
    const int64_t verts = int64_t(kShellSegs) * (kShellRings - 1) + 2;
    const int64_t polys = 2 * int64_t(kShellSegs) * (kShellRings - 1);
    b.Reserve(2 * verts, 2 * polys, 6 * polys, false);
    b.Sphere(2.0f, false, false, 0, kShellRings, kShellSegs);
    b.Sphere(1.0f, true, false, 0, kShellRings, kShellSegs);
}

void QuadSphere(KSVGeometry& g)
{
    Builder b{g};
    b.Reserve(kVerts, kPolys, 3 * kPolys, true);
    b.Sphere(1.0f, false, true, 0);
}

template <typename Build, typename Op>
void Run(benchmark::State& state, Build build, Op op)
{
    KSVGeometry g;
    for (auto _ : state) {
        state.PauseTiming();
        build(g);
        state.ResumeTiming();
        benchmark::DoNotOptimize(op(g));
    }
    state.counters["polygons_after"] = g.numPoly;
}

void BM_CheckAndFixNonManifoldEdges(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g); },
        [](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); });
}
void BM_CheckAndFixNonManifoldEdgesRepairs(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { SphereWithCopies(g); },
        [](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); });
}
void BM_CloseHoles(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g, true, 7); },
        [](KSVGeometry& g) { return g.Modify_CloseHoles(-1.0f, 255); });
}
void BM_InvertVertexIndicesOrderOfPolygons(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g, true); },
        [](KSVGeometry& g) {
            g.Modify_InvertVertexIndicesOrderOfPolygons(true);
            return 0;
        });
}
void BM_RemoveInteriors(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { Shell(g); }, [](KSVGeometry& g) { return g.Modify_RemoveInteriors(true); });
}
void BM_Quadrangulate(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g, true); },
        [](KSVGeometry& g) { return g.Modify_Quadrangulate(30.0f, 45.0f); });
}
void BM_TriangulateFivePlus(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { QuadSphere(g); }, [](KSVGeometry& g) { return g.Modify_TriangulateFivePlus(); });
}
void BM_TriangulateConcave(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { QuadSphere(g); }, [](KSVGeometry& g) { return g.Modify_TriangulateConcave(); });
}
void BM_Triangulate(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { QuadSphere(g); },
        [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); });
}

// Motion vectors, node UVWs and node colours on top of a built sphere, for the
// blurs of those arrays.
void AddBlurData(KSVGeometry& g)
{
    const int64_t nodes = g.GetNumNodes();
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, g.numVert);
    for (int v = 0; v < g.numVert; ++v) g.vertMot[v] = {0.1f * g.vertPos[v].y, 0.0f, 0.0f};
    g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, nodes);
    g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, nodes);
    for (int64_t k = 0; k < nodes; ++k) {
        const KSVVector3f& q = g.vertPos[g.polyVInd[k]];
        g.nodeUvw[k] = {q.x + 0.01f * static_cast<float>(k % 3), q.y, 0.0f};
        g.nodeCol[k] = {q.x, q.y, q.z, 1.0f};
    }
}

// Blur and smoothing counts of the readers' settings (0 to 10); 4 is typical.
constexpr int kReaderIterations = 4;

void BM_BlurNormals(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g, true); },
        [](KSVGeometry& g) { return g.Modify_BlurNormals(1.0f, kReaderIterations); });
}
void BM_BlurMotions(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g); AddBlurData(g); },
        [](KSVGeometry& g) { return g.Modify_BlurMotions(1.0f, kReaderIterations); });
}
void BM_BlurColors(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g); AddBlurData(g); },
        [](KSVGeometry& g) { return g.Modify_BlurColors(1.0f, kReaderIterations); });
}
void BM_BlurUVWs(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g); AddBlurData(g); },
        [](KSVGeometry& g) { return g.Modify_BlurUVWs(1.0f, kReaderIterations); });
}
void BM_Push(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g, true); },
        [](KSVGeometry& g) { return g.Modify_Push(0.5f, 1, 4); });
}
// An open surface, so the walls along its borders are built too.
void BM_Extrude(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g, true, 7); },
        [](KSVGeometry& g) { return g.Modify_Extrude(-0.5f, 0.5f, 1, 4, 0, 0); });
}
// The same without node normals: a third of the new arrays' bytes.
void BM_ExtrudeNoNodeNormals(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g, false, 7); },
        [](KSVGeometry& g) { return g.Modify_Extrude(-0.5f, 0.5f, 1, 4, 0, 0); });
}
void BM_Smooth(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g); },
        [](KSVGeometry& g) { return g.Modify_Smooth(1.0f, kReaderIterations); });
}
// The yardstick of the chain: one smoothing pass, its adjacency included.
void BM_SmoothOnePass(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g); }, [](KSVGeometry& g) { return g.Modify_Smooth(1.0f, 1); });
}
void BM_DisconnectPolygons(benchmark::State& s)
{
    Run(s, [](KSVGeometry& g) { TriangleSphere(g, true); AddBlurData(g); },
        [](KSVGeometry& g) { return g.Modify_DisconnectPolygons(false, 2, 1.0f, 1.0f, 1.0f, 3); });
}

}  // namespace

BENCHMARK(BM_SmoothOnePass)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckAndFixNonManifoldEdges)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckAndFixNonManifoldEdgesRepairs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CloseHoles)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_InvertVertexIndicesOrderOfPolygons)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RemoveInteriors)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Quadrangulate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TriangulateFivePlus)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TriangulateConcave)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Triangulate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BlurNormals)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BlurMotions)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BlurColors)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BlurUVWs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Push)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Extrude)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExtrudeNoNodeNormals)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Smooth)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DisconnectPolygons)->Unit(benchmark::kMillisecond)->Iterations(5);
