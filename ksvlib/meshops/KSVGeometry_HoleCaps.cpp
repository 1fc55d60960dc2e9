// Triangulating with the hole caps mended (KSVHoleCaps.h): the caps'
// triangles that cut along an edge the mesh already has take the other
// diagonal.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVOwnedArray.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVHoleCaps.h"
#include "ksvlib/mesh/KSVVertexBits.h"

namespace {

// A polygon side between two corners of the caps: its ends (lower first),
// its polygon and whether it runs from the lower end to the higher.
struct Side
{
    int lo, hi, poly;
    bool up;
    bool operator<(const Side& o) const
    {
        return lo != o.lo ? lo < o.lo : hi != o.hi ? hi < o.hi : poly != o.poly ? poly < o.poly : up < o.up;
    }
    bool SameEdge(const Side& o) const { return lo == o.lo && hi == o.hi; }
};

// The most flips the mending makes per edge it found crowded.
constexpr int kFlipsPerEdge = 4;

// The sides of the triangle mesh's polygons (three corners each, from
// polygon 0) between two corners of the caps (`ends`), sorted.
bool TakeSides(const KSVGeometry& g, const ksvmesh::VertexBits& ends, std::vector<Side>& sides)
{
    try {
        sides.clear();
        for (int p = 0; p < g.numPoly; ++p) {
            const int* c = g.polyVInd + 3 * int64_t(p);
            for (int j = 0; j < 3; ++j) {
                const int u = c[j], v = c[j < 2 ? j + 1 : 0];
                if (ends.Test(u) && ends.Test(v)) sides.push_back({std::min(u, v), std::max(u, v), p, u < v});
            }
        }
        std::sort(sides.begin(), sides.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool HasEdge(const std::vector<Side>& sides, int u, int v)
{
    const Side key{std::min(u, v), std::max(u, v), -1, false};
    const auto it = std::lower_bound(sides.begin(), sides.end(), key);
    return it != sides.end() && it->SameEdge(key);
}

// Triangle p's corners turned so that it runs a -> b first: its third
// corner, or -1 when it does not run a -> b.
int ThirdAfter(const KSVGeometry& g, int p, int a, int b)
{
    const int* c = g.polyVInd + 3 * int64_t(p);
    for (int j = 0; j < 3; ++j)
        if (c[j] == a && c[j < 2 ? j + 1 : 0] == b) return c[j > 0 ? j - 1 : 2];
    return -1;
}

KSVVector3f UnitNormal(const KSVGeometry& g, int a, int b, int c)
{
    const KSVVector3f n = (g.vertPos[b] - g.vertPos[a]).Cross(g.vertPos[c] - g.vertPos[a]);
    const float len = n.Length();
    return len > 0.0f ? n * (1.0f / len) : KSVVector3f{0.0f, 0.0f, 0.0f};
}

// One crowded edge (its sides from `at` to `end` of `sides`) mended by a
// flip of a pair of cap triangles; false when no pair can take the other
// diagonal.
bool FlipOne(KSVGeometry& g, int firstCap, const std::vector<Side>& sides, size_t at, size_t end)
{
    int bestT = -1, bestU = -1, bestX = -1, bestY = -1;
    float best = -2.0f;
    const int lo = sides[at].lo, hi = sides[at].hi;
    for (size_t i = at; i < end; ++i) {
        if (sides[i].poly < firstCap || !sides[i].up) continue;
        for (size_t j = at; j < end; ++j) {
            if (sides[j].poly < firstCap || sides[j].up) continue;
            // t runs lo -> hi, u hi -> lo.
            const int t = sides[i].poly, u = sides[j].poly;
            const int x = ThirdAfter(g, t, lo, hi), y = ThirdAfter(g, u, hi, lo);
            if (x < 0 || y < 0 || x == y || HasEdge(sides, x, y)) continue;
            const float flat = UnitNormal(g, lo, hi, x).Dot(UnitNormal(g, hi, lo, y));
            if (flat > best) {
                best = flat;
                bestT = t, bestU = u, bestX = x, bestY = y;
            }
        }
    }
    if (bestT < 0) return false;
    // (lo, hi, x) and (hi, lo, y) around the quad lo -> y -> hi -> x.
    int* t = g.polyVInd + 3 * int64_t(bestT);
    int* u = g.polyVInd + 3 * int64_t(bestU);
    t[0] = lo, t[1] = bestY, t[2] = bestX;
    u[0] = bestY, u[1] = hi, u[2] = bestX;
    return true;
}

int MendCaps(KSVGeometry& g, int firstCap)
{
    ksvmesh::VertexBits ends(g.memory, g.numVert);
    if (!ends) return ksverr::kMemory;
    for (int p = firstCap; p < g.numPoly; ++p)
        for (int j = 0; j < 3; ++j) ends.Set(g.polyVInd[3 * int64_t(p) + j]);
    std::vector<Side> sides;
    if (!TakeSides(g, ends, sides)) return ksverr::kMemory;
    // Each flip leaves the crowded edge with two polygons fewer and makes an
    // edge the mesh did not have: the sides are taken anew after each.
    int crowded = 0;
    for (size_t i = 0; i < sides.size();) {
        size_t e = i;
        while (e < sides.size() && sides[e].SameEdge(sides[i])) ++e;
        crowded += e - i > 2 ? 1 : 0;
        i = e;
    }
    bool flipped = false;
    for (int flips = 0; flips < kFlipsPerEdge * crowded; ++flips) {
        bool any = false;
        for (size_t i = 0; i < sides.size() && !any;) {
            size_t e = i;
            while (e < sides.size() && sides[e].SameEdge(sides[i])) ++e;
            if (e - i > 2) any = FlipOne(g, firstCap, sides, i, e);
            i = e;
        }
        if (!any) break;
        flipped = true;
        if (!TakeSides(g, ends, sides)) return ksverr::kMemory;
    }
    if (flipped) g._DynClear(KSVGeometry::resetAll);
    return 0;
}

}  // namespace

int ksvops::TriangulateMendingCaps(KSVGeometry& g, int firstCap)
{
    // The caps' triangles come last, in their order.
    int64_t capTriangles = 0;
    const bool caps = g.polyNumNodes && firstCap >= 0 && firstCap < g.numPoly;
    for (int p = caps ? firstCap : g.numPoly; p < g.numPoly; ++p) capTriangles += g.polyNumNodes[p] - 2;
    if (const int code = g.Modify_Triangulate(nullptr, 0, false)) return code;
    if (!caps || capTriangles <= 0 || capTriangles > g.numPoly || g.GetNumNodes() != 3 * int64_t(g.numPoly)) return 0;
    return MendCaps(g, g.numPoly - int(capTriangles));
}
