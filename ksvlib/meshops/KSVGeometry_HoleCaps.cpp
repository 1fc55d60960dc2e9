// Triangulating with the hole caps mended (KSVHoleCaps.h): the caps'
// triangles that cut along an edge the mesh already has take the other
// diagonal.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <queue>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVHoleCaps.h"
#include "ksvlib/meshops/KSVPairTable.h"
#include "ksvlib/mesh/KSVVertexBits.h"

namespace {

// The most flips the mending makes per edge it found crowded.
constexpr int kFlipsPerEdge = 4;

// A polygon side along an edge: its polygon and whether it runs from the
// edge's lower end to the higher.
struct Side
{
    int poly;
    bool up;
    bool operator<(const Side& o) const { return poly != o.poly ? poly < o.poly : up < o.up; }
    bool operator==(const Side& o) const { return poly == o.poly && up == o.up; }
};

// The sides along one edge: `count` from `first` of the side pool (room
// for `room`), in polygon order.
struct SideRange
{
    int64_t first;
    int count, room;
};

// The edges of the triangle mesh between corners of the caps with the
// sides of its triangles along them, kept up to date through the flips.
class CapEdges
{
public:
    // The sides of every triangle (three corners each, from polygon 0)
    // between two corners of the caps (`ends`).
    void Take(const KSVGeometry& g, const ksvmesh::VertexBits& ends);

    int NumEdges() const { return m_ends.Size(); }
    int Lo(int e) const { return m_ends.Lo(e); }
    int Hi(int e) const { return m_ends.Hi(e); }
    int Count(int e) const { return m_ranges[size_t(e)].count; }
    const Side* SidesOf(int e) const { return m_sides.data() + m_ranges[size_t(e)].first; }
    // Edges in the order of their ends.
    uint64_t Key(int e) const { return uint64_t(uint32_t(Lo(e))) << 32 | uint32_t(Hi(e)); }
    // An edge the mesh has: one with sides.
    bool Has(int u, int v) const
    {
        const int e = m_ends.Find(u, v);
        return e >= 0 && Count(e) > 0;
    }
    // Triangle p's sides (corners c) leave their edges before it changes
    // corners, and join them after; `touched` gets each edge.
    void Leave(const int* c, int p, std::vector<int>& touched);
    void Join(const int* c, int p, std::vector<int>& touched);

private:
    ksvmesh::PairTable m_ends;
    std::vector<SideRange> m_ranges;  // per edge
    std::vector<Side> m_sides;
};

void CapEdges::Take(const KSVGeometry& g, const ksvmesh::VertexBits& ends)
{
    // A side as its edge's ends (lower in the high half) and, in the order
    // of its polygon, the polygon and its way.
    struct Listed
    {
        uint64_t edge;
        uint32_t side;  // 2 polygon + up
        bool operator<(const Listed& o) const { return edge != o.edge ? edge < o.edge : side < o.side; }
    };
    auto each = [&](auto&& fn) {
        for (int p = 0; p < g.numPoly; ++p) {
            const int* c = g.polyVInd + 3 * int64_t(p);
            for (int j = 0; j < 3; ++j) {
                const int u = c[j], v = c[j < 2 ? j + 1 : 0];
                if (ends.Test(u) && ends.Test(v)) fn(p, u, v);
            }
        }
    };
    size_t count = 0;
    each([&](int, int, int) { ++count; });
    std::vector<Listed> listed;
    listed.reserve(count);
    each([&](int p, int u, int v) {
        const uint64_t edge = uint64_t(uint32_t(std::min(u, v))) << 32 | uint32_t(std::max(u, v));
        listed.push_back({edge, 2 * uint32_t(p) + (u < v ? 1 : 0)});
    });
    // Each edge's sides in polygon order, the edges numbered in the order
    // of their ends.
    std::sort(listed.begin(), listed.end());
    size_t edges = 0;
    for (size_t i = 0; i < listed.size(); ++i) edges += i == 0 || listed[i].edge != listed[i - 1].edge ? 1 : 0;
    m_ends.Reserve(edges);
    m_ranges.reserve(edges);
    m_sides.reserve(listed.size());
    for (size_t i = 0; i < listed.size();) {
        size_t e = i;
        while (e < listed.size() && listed[e].edge == listed[i].edge) ++e;
        m_ends.FindOrAdd(int(listed[i].edge >> 32), int(uint32_t(listed[i].edge)));
        m_ranges.push_back({int64_t(m_sides.size()), int(e - i), int(e - i)});
        for (; i < e; ++i) m_sides.push_back({int(listed[i].side >> 1), (listed[i].side & 1) != 0});
    }
}

void CapEdges::Leave(const int* c, int p, std::vector<int>& touched)
{
    for (int j = 0; j < 3; ++j) {
        const int u = c[j], v = c[j < 2 ? j + 1 : 0];
        const int e = m_ends.Find(u, v);
        if (e < 0) continue;
        SideRange& r = m_ranges[size_t(e)];
        Side* s = m_sides.data() + r.first;
        Side* end = s + r.count;
        Side* at = std::find(s, end, Side{p, u < v});
        if (at == end) continue;
        std::copy(at + 1, end, at);
        --r.count;
        touched.push_back(e);
    }
}

void CapEdges::Join(const int* c, int p, std::vector<int>& touched)
{
    for (int j = 0; j < 3; ++j) {
        const int u = c[j], v = c[j < 2 ? j + 1 : 0];
        const int e = m_ends.FindOrAdd(u, v);
        if (e == int(m_ranges.size())) m_ranges.push_back({int64_t(m_sides.size()), 0, 0});
        SideRange& r = m_ranges[size_t(e)];
        if (r.count == r.room) {
            // Moved to the pool's end with more room.
            const int64_t to = int64_t(m_sides.size());
            const int room = std::max(2, 2 * r.room);
            m_sides.resize(m_sides.size() + size_t(room));
            std::copy(m_sides.begin() + r.first, m_sides.begin() + r.first + r.count, m_sides.begin() + to);
            r.first = to;
            r.room = room;
        }
        Side* s = m_sides.data() + r.first;
        Side* end = s + r.count;
        const Side side{p, u < v};
        Side* at = std::upper_bound(s, end, side);
        std::copy_backward(at, end, end + 1);
        *at = side;
        ++r.count;
        touched.push_back(e);
    }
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

// A pair of cap triangles on a crowded edge that takes the other diagonal:
// t runs lo -> hi with third corner x, u hi -> lo with y.
struct Flip
{
    int t = -1, u = -1, x = -1, y = -1;
};

// The flattest pair of cap triangles on crowded edge e, one running each
// way, whose other diagonal the mesh does not have (the first of equals in
// polygon order); none (t < 0) when there is no such pair.
Flip BestFlip(const KSVGeometry& g, int firstCap, const CapEdges& edges, int e)
{
    Flip best;
    float flattest = -2.0f;
    const int lo = edges.Lo(e), hi = edges.Hi(e), n = edges.Count(e);
    const Side* sides = edges.SidesOf(e);
    for (int i = 0; i < n; ++i) {
        if (sides[i].poly < firstCap || !sides[i].up) continue;
        for (int j = 0; j < n; ++j) {
            if (sides[j].poly < firstCap || sides[j].up) continue;
            const int t = sides[i].poly, u = sides[j].poly;
            const int x = ThirdAfter(g, t, lo, hi), y = ThirdAfter(g, u, hi, lo);
            if (x < 0 || y < 0 || x == y || edges.Has(x, y)) continue;
            const float flat = UnitNormal(g, lo, hi, x).Dot(UnitNormal(g, hi, lo, y));
            if (flat > flattest) {
                flattest = flat;
                best = {t, u, x, y};
            }
        }
    }
    return best;
}

// Crowded edges in the order of their ends, each listed once while armed.
// An edge whose flip was refused stays refused until one of its triangles
// changes: the mesh only gains edges, which only refuse more flips.
class CrowdedQueue
{
public:
    explicit CrowdedQueue(int numEdges) : m_armed(size_t(numEdges), 0) {}
    void Arm(const CapEdges& edges, int e)
    {
        if (size_t(e) >= m_armed.size()) m_armed.resize(size_t(e) + 1, 0);
        if (m_armed[size_t(e)] || edges.Count(e) <= 2) return;
        m_armed[size_t(e)] = 1;
        m_queue.push({edges.Key(e), e});
    }
    // The first armed edge, disarmed; -1 when none is left.
    int Take()
    {
        if (m_queue.empty()) return -1;
        const int e = m_queue.top().second;
        m_queue.pop();
        m_armed[size_t(e)] = 0;
        return e;
    }

private:
    using Entry = std::pair<uint64_t, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_queue;
    std::vector<unsigned char> m_armed;
};

// Every crowded edge gets up to kFlipsPerEdge flips: each round flips the
// pair of the first crowded edge (in the order of its ends) that has one.
// A flip leaves the crowded edge with two polygons fewer and makes an edge
// the mesh did not have; only the edges of the two triangles change.
int MendCaps(KSVGeometry& g, int firstCap)
{
    ksvmesh::VertexBits ends(g.memory, g.numVert);
    if (!ends) return ksverr::kMemory;
    for (int p = firstCap; p < g.numPoly; ++p)
        for (int j = 0; j < 3; ++j) ends.Set(g.polyVInd[3 * int64_t(p) + j]);
    bool flipped = false;
    int code = 0;
    try {
        CapEdges edges;
        edges.Take(g, ends);
        CrowdedQueue queue(edges.NumEdges());
        int crowded = 0;
        for (int e = 0; e < edges.NumEdges(); ++e) {
            crowded += edges.Count(e) > 2 ? 1 : 0;
            queue.Arm(edges, e);
        }
        std::vector<int> touched;
        for (int flips = 0; flips < kFlipsPerEdge * crowded; ++flips) {
            Flip f;
            int e = -1;
            while (f.t < 0 && (e = queue.Take()) >= 0)
                if (edges.Count(e) > 2) f = BestFlip(g, firstCap, edges, e);
            if (f.t < 0) break;
            const int lo = edges.Lo(e), hi = edges.Hi(e);
            int* t = g.polyVInd + 3 * int64_t(f.t);
            int* u = g.polyVInd + 3 * int64_t(f.u);
            touched.clear();
            edges.Leave(t, f.t, touched);
            edges.Leave(u, f.u, touched);
            // (lo, hi, x) and (hi, lo, y) around the quad lo -> y -> hi -> x.
            t[0] = lo, t[1] = f.y, t[2] = f.x;
            u[0] = f.y, u[1] = hi, u[2] = f.x;
            edges.Join(t, f.t, touched);
            edges.Join(u, f.u, touched);
            for (const int d : touched) queue.Arm(edges, d);
            flipped = true;
        }
    } catch (const std::bad_alloc&) {
        code = ksverr::kMemory;
    }
    if (flipped) g._DynClear(KSVGeometry::resetAll);
    return code;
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
