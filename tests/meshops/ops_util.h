#pragma once
// Small meshes for the mesh operation tests, and independent checks of the
// invariants the operations must keep (computed here from the static arrays,
// never through the mesh's own cache).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

namespace opsfix {

using Poly = std::vector<int>;

template <typename T>
inline T* Copy(KSVMemory& rec, const std::vector<T>& v)
{
    T* p = ksvmem::Alloc<T>(rec, static_cast<int64_t>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) p[i] = v[i];
    return p;
}

inline void Build(KSVGeometry& g, const std::vector<KSVVector3f>& pos, const std::vector<Poly>& polys)
{
    std::vector<int> counts, idx;
    for (const Poly& p : polys) {
        counts.push_back(static_cast<int>(p.size()));
        idx.insert(idx.end(), p.begin(), p.end());
    }
    ksvtest::SetMesh(g, pos, counts, idx);
}

// Node data that tells every corner apart: node k gets (k, k + 0.5, -k)-like values.
inline void AddNodeData(KSVGeometry& g, bool nrm = true, bool uvw = true, bool col = true)
{
    const int64_t n = g.GetNumNodes();
    std::vector<KSVVector3f> a(n), b(n);
    std::vector<KSVColor4f> c(n);
    for (int64_t k = 0; k < n; ++k) {
        const float f = static_cast<float>(k);
        a[k] = {0.0f, 0.0f, 1.0f + f};
        b[k] = {f, f + 0.5f, -f};
        c[k] = {f, 2 * f, 3 * f, 1.0f};
    }
    if (nrm) g.nodeNrm = Copy(g.memory, a);
    if (uvw) g.nodeUvw = Copy(g.memory, b);
    if (col) g.nodeCol = Copy(g.memory, c);
}

inline std::vector<Poly> Polys(const KSVGeometry& g)
{
    std::vector<Poly> out;
    int64_t o = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        out.emplace_back(g.polyVInd + o, g.polyVInd + o + g.polyNumNodes[p]);
        o += g.polyNumNodes[p];
    }
    return out;
}

// Offset of each polygon's first node.
inline std::vector<int64_t> Offsets(const KSVGeometry& g)
{
    std::vector<int64_t> out;
    int64_t o = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        out.push_back(o);
        o += g.polyNumNodes[p];
    }
    return out;
}

// Every corner index names an existing vertex and every polygon has 3..255 corners.
inline bool IndicesValid(const KSVGeometry& g)
{
    for (const Poly& p : Polys(g)) {
        if (p.size() < 3) return false;
        for (int v : p)
            if (v < 0 || v >= g.numVert) return false;
    }
    return true;
}

// Number of polygon sides along each undirected edge.
inline std::map<std::pair<int, int>, int> EdgeUses(const KSVGeometry& g)
{
    std::map<std::pair<int, int>, int> uses;
    for (const Poly& p : Polys(g))
        for (size_t i = 0; i < p.size(); ++i) {
            int a = p[i], b = p[(i + 1) % p.size()];
            if (a > b) std::swap(a, b);
            ++uses[{a, b}];
        }
    return uses;
}

// Directed uses: how often each ordered side a -> b occurs.
inline std::map<std::pair<int, int>, int> DirectedUses(const KSVGeometry& g)
{
    std::map<std::pair<int, int>, int> uses;
    for (const Poly& p : Polys(g))
        for (size_t i = 0; i < p.size(); ++i) ++uses[{p[i], p[(i + 1) % p.size()]}];
    return uses;
}

inline int MaxEdgeUse(const KSVGeometry& g)
{
    int m = 0;
    for (const auto& e : EdgeUses(g)) m = e.second > m ? e.second : m;
    return m;
}

inline int BorderEdgeCount(const KSVGeometry& g)
{
    int n = 0;
    for (const auto& e : EdgeUses(g)) n += e.second == 1;
    return n;
}

// Consistent orientation: no ordered side occurs twice.
inline bool ConsistentlyOriented(const KSVGeometry& g)
{
    for (const auto& e : DirectedUses(g))
        if (e.second > 1) return false;
    return true;
}

// Unit cube, outward winding: vertices 0..7 at the corners, six quads.
inline void Cube(KSVGeometry& g, bool withTop = true)
{
    std::vector<KSVVector3f> pos = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                    {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    std::vector<Poly> polys = {{0, 3, 2, 1}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
    if (withTop) polys.push_back({4, 5, 6, 7});
    Build(g, pos, polys);
}

// Latitude-longitude sphere of triangles around `centre`; winding outward
// unless `inward`. Vertex indices start at `first` (for appending).
inline void SphereArrays(std::vector<KSVVector3f>& pos, std::vector<Poly>& polys, KSVVector3f centre, float r,
                         int rings, int segs, bool inward)
{
    const int first = static_cast<int>(pos.size());
    const double pi = 3.14159265358979323846;
    pos.push_back({centre.x, centre.y, centre.z + r});
    for (int i = 1; i < rings; ++i) {
        const double t = pi * i / rings;
        for (int j = 0; j < segs; ++j) {
            const double f = 2 * pi * j / segs;
            pos.push_back({centre.x + static_cast<float>(r * std::sin(t) * std::cos(f)),
                           centre.y + static_cast<float>(r * std::sin(t) * std::sin(f)),
                           centre.z + static_cast<float>(r * std::cos(t))});
        }
    }
    pos.push_back({centre.x, centre.y, centre.z - r});
    const int south = static_cast<int>(pos.size()) - 1;
    auto ring = [&](int i, int j) { return first + 1 + (i - 1) * segs + (j % segs); };
    auto add = [&](int a, int b, int c) { polys.push_back(inward ? Poly{a, c, b} : Poly{a, b, c}); };
    for (int j = 0; j < segs; ++j) add(first, ring(1, j), ring(1, j + 1));
    for (int i = 1; i < rings - 1; ++i)
        for (int j = 0; j < segs; ++j) {
            add(ring(i, j), ring(i + 1, j), ring(i + 1, j + 1));
            add(ring(i, j), ring(i + 1, j + 1), ring(i, j + 1));
        }
    for (int j = 0; j < segs; ++j) add(south, ring(rings - 1, j + 1), ring(rings - 1, j));
}

// A wavy n x n grid, large enough for the team roads: heights from a few
// waves plus jitter, about one cell in twelve left open, cells as a quad or
// as two triangles, and node normals that vary around the vertical.
inline void WavyGrid(KSVGeometry& g, int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<KSVVector3f> pos;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            pos.push_back({x + 0.2f * u(rng), y + 0.2f * u(rng),
                           0.8f * std::sin(0.31f * x) * std::cos(0.23f * y) + 0.15f * u(rng)});
    std::vector<Poly> polys;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            const float r = u(rng);
            if (r < -0.83f) continue;
            if (r < 0.0f) {
                polys.push_back({a, b, c, d});
            } else {
                polys.push_back({a, b, c});
                polys.push_back({a, c, d});
            }
        }
    Build(g, pos, polys);
    const int64_t nodes = g.GetNumNodes();
    std::vector<KSVVector3f> nrm(static_cast<size_t>(nodes));
    for (KSVVector3f& v : nrm) {
        v = {0.4f * u(rng), 0.4f * u(rng), 1.0f};
        v = v * (1.0f / v.Length());
    }
    g.nodeNrm = Copy(g.memory, nrm);
}

// Byte equality of two meshes' static arrays (a NaN or a zero's sign counts).
inline bool SameBytes(const KSVGeometry& a, const KSVGeometry& b)
{
    if (a.numVert != b.numVert || a.numPoly != b.numPoly) return false;
    const int64_t n = a.GetNumNodes();
    if (n != b.GetNumNodes()) return false;
    auto same = [](const void* x, const void* y, int64_t bytes) {
        if (!x || !y) return x == y;
        return std::memcmp(x, y, static_cast<size_t>(bytes)) == 0;
    };
    return same(a.vertPos, b.vertPos, 12 * int64_t{a.numVert}) && same(a.polyNumNodes, b.polyNumNodes, a.numPoly) &&
           same(a.polyVInd, b.polyVInd, 4 * n) && same(a.nodeNrm, b.nodeNrm, 12 * n) &&
           same(a.nodeUvw, b.nodeUvw, 12 * n) && same(a.nodeCol, b.nodeCol, 16 * n) &&
           same(a.vertMot, b.vertMot, 12 * int64_t{a.numVert});
}

// The static arrays of a mesh, for before/after comparison.
struct Snapshot
{
    int numVert = 0;
    std::vector<Poly> polys;
    std::vector<float> pos, nrm, uvw, col;

    explicit Snapshot(const KSVGeometry& g) : numVert(g.numVert), polys(Polys(g))
    {
        const int64_t n = g.GetNumNodes();
        if (g.vertPos) pos.assign(&g.vertPos[0].x, &g.vertPos[0].x + 3 * static_cast<int64_t>(g.numVert));
        if (g.nodeNrm) nrm.assign(&g.nodeNrm[0].x, &g.nodeNrm[0].x + 3 * n);
        if (g.nodeUvw) uvw.assign(&g.nodeUvw[0].x, &g.nodeUvw[0].x + 3 * n);
        if (g.nodeCol) col.assign(&g.nodeCol[0].r, &g.nodeCol[0].r + 4 * n);
    }
    bool operator==(const Snapshot& o) const
    {
        return numVert == o.numVert && polys == o.polys && pos == o.pos && nrm == o.nrm && uvw == o.uvw &&
               col == o.col;
    }
};

// Runs `op` on fresh meshes from `build`, with the memory limit raised from
// the mesh's own use in small steps until the operation succeeds. Every
// refused run must report a failure, leave the static mesh exactly as it was
// and leave no derived data behind that could describe another mesh. Returns
// the number of refused runs (so a caller can see the sweep did something).
template <typename Build, typename Op>
int SweepMemoryLimit(Build build, Op op)
{
    int refused = 0;
    for (int64_t extra = 0; extra < (int64_t{1} << 22); extra += 16) {
        KSVGeometry g;
        build(g);
        const Snapshot before(g);
        g.memory.limitOn = 1;
        g.memory.limitBytes = g.memory.currentBytes + extra;
        const int rc = op(g);
        if (rc == 0) return refused;
        ++refused;
        g.memory.limitOn = 0;
        if (!(Snapshot(g) == before)) {
            ADD_FAILURE() << "mesh changed by a refused run, code " << rc << ", extra " << extra;
            return refused;
        }
    }
    ADD_FAILURE() << "the operation never succeeded";
    return refused;
}

}  // namespace opsfix
