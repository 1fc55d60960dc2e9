// Splitting polygons of four or more corners into triangles, in place.
// Quads are cut along the diagonal through their larger angles, convex larger
// polygons into a fan from their first corner, non-convex ones by ear clipping
// guided by corner convexity. Node data travels with the corners.
//
// Then the flat-cut mend (FlatCutMender): the split polygons with a flat
// corner (each polygon the edge repair changed has one) are looked over once
// all are split, and one whose cut the result uses more than twice is split
// another way, so that a repaired polygon is not cut again along the edge its
// repair took away.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "ksvlib/mesh/KSVVertexBits.h"
#include "ksvlib/meshops/KSVMeshArrays.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "ksvlib/meshops/KSVPairTable.h"
#include "ksvlib/meshops/KSVRunMover.h"

namespace {

// A node flag record is four bytes: [1] convexity (bit 0), [2..3] the corner's
// cosine as a 16-bit float.
inline bool NodeConvex(const unsigned char* flags, int64_t node) { return (flags[node * 4 + 1] & 1) != 0; }

inline float NodeCosine(const unsigned char* flags, int64_t node)
{
    uint16_t bits;
    std::memcpy(&bits, flags + node * 4 + 2, 2);
    return KSVHalf::FromBits(bits).ToFloat();
}

// Grows with the interior angle: 0..2 for convex corners, 2..4 for reflex ones.
inline float PseudoAngle(const unsigned char* flags, int64_t node)
{
    const float c = NodeCosine(flags, node);
    return NodeConvex(flags, node) ? 1.0f - c : c + 3.0f;
}

// Destination of the rebuilt polygon arrays; one emitted triangle at a time.
struct TriangleWriter
{
    const KSVGeometry& src;
    unsigned char* counts;
    int* corners;
    KSVVector3f* nrm;
    KSVVector3f* uvw;
    KSVColor4f* col;
    int64_t poly = 0;
    int64_t node = 0;

    void Corner(int64_t from)
    {
        corners[node] = src.polyVInd[from];
        if (nrm) nrm[node] = src.nodeNrm[from];
        if (uvw) uvw[node] = src.nodeUvw[from];
        if (col) col[node] = src.nodeCol[from];
        ++node;
    }
    // Corners given relative to the source polygon's first node.
    void Triangle(int64_t base, int a, int b, int c)
    {
        counts[poly++] = 3;
        Corner(base + a);
        Corner(base + b);
        Corner(base + c);
    }
    void Copy(int64_t base, int k)
    {
        counts[poly++] = static_cast<unsigned char>(k);
        for (int i = 0; i < k; ++i) Corner(base + i);
    }
};

// A corner whose cosine reads -1 or 1: straight (as at a midpoint the edge
// repair inserts), a spike, or a side too short to have a direction. The
// triangle that cuts it off between its two sides has no area.
constexpr uint16_t kHalfMinusOne = 0xBC00;
inline bool NodeFlat(const unsigned char* flags, int node)
{
    uint16_t bits;
    std::memcpy(&bits, flags + node * 4 + 2, 2);
    return bits == kHalfMinusOne || bits == ksvdyn::kHalfOne;
}

// Whether triangle (a, b, c) of a polygon of k corners cuts off a flat
// corner between its two sides: a triangle without area.
inline bool CutsOffFlat(const unsigned char* flags, int k, int a, int b, int c)
{
    auto off = [&](int x, int y, int z) {
        if (!NodeFlat(flags, x)) return false;
        const int prev = x > 0 ? x - 1 : k - 1, next = x + 1 < k ? x + 1 : 0;
        return (y == next && z == prev) || (y == prev && z == next);
    };
    return off(a, b, c) || off(b, c, a) || off(c, a, b);
}

// Places 0 .. 255 of an ear clipping's working list as bits, for the last
// place of a kind at once.
class PlaceBits
{
public:
    void Set(int i, bool on)
    {
        const uint64_t bit = uint64_t(1) << (i & 63);
        m_words[i >> 6] = on ? m_words[i >> 6] | bit : m_words[i >> 6] & ~bit;
    }
    // The highest place set, or -1.
    int Last() const
    {
        for (int w = 3; w >= 0; --w)
            if (m_words[w]) return 64 * w + 63 - __builtin_clzll(m_words[w]);
        return -1;
    }
    // The lowest place set, or -1.
    int First() const
    {
        for (int w = 0; w < 4; ++w)
            if (m_words[w]) return 64 * w + __builtin_ctzll(m_words[w]);
        return -1;
    }

private:
    uint64_t m_words[4] = {0, 0, 0, 0};
};

// Ear clipping of a non-convex polygon of k >= 5 corners, numbered from
// corner r. The working list holds corner numbers of the polygon in a ring;
// its convexity starts from the node flags (`flags`: the polygon's own, from
// its first corner) and is re-judged against the polygon normal as ears are
// cut off. The ear cut is the last place of the list that is convex between
// two reflex corners, else the last convex beside a reflex one, else the
// last place: the places of each kind are kept as bits, so that a polygon of
// k corners costs k steps, not k^2. emit(a, b, c) takes each triangle.
template <typename Emit>
void ClipEars(const Emit& emit, const KSVGeometry& src, int64_t base, int k, const unsigned char* flags,
              const KSVVector3f& n, int r)
{
    int w[256];
    bool convex[256];
    unsigned char prev[256], next[256];
    for (int i = 0; i < k; ++i) {
        w[i] = i + r < k ? i + r : i + r - k;
        convex[i] = NodeConvex(flags, w[i]);
        prev[i] = static_cast<unsigned char>(i > 0 ? i - 1 : k - 1);
        next[i] = static_cast<unsigned char>(i + 1 < k ? i + 1 : 0);
    }
    const KSVVector3f* pos = src.vertPos;
    const int* idx = src.polyVInd + base;
    auto judge = [&](int cur) {
        const KSVVector3f& pc = pos[idx[w[cur]]];
        const KSVVector3f e1 = pos[idx[w[next[cur]]]] - pc;
        const KSVVector3f e0 = pos[idx[w[prev[cur]]]] - pc;
        convex[cur] = e1.Cross(e0).Dot(n) >= 0.0f;  // NaN is not convex
    };
    PlaceBits left, lone, beside;  // in the list; convex between two reflex; convex beside a reflex
    auto classify = [&](int i) {
        const bool reflexBefore = !convex[prev[i]], reflexAfter = !convex[next[i]];
        lone.Set(i, convex[i] && reflexBefore && reflexAfter);
        beside.Set(i, convex[i] && (reflexBefore || reflexAfter));
    };
    for (int i = 0; i < k; ++i) {
        left.Set(i, true);
        classify(i);
    }

    for (int a = k; a > 3;) {
        int tip = lone.Last();
        if (tip < 0) tip = beside.Last();
        if (tip < 0) tip = left.Last();
        const int before = prev[tip], after = next[tip];
        emit(w[tip], w[after], w[before]);
        next[before] = static_cast<unsigned char>(after);
        prev[after] = static_cast<unsigned char>(before);
        left.Set(tip, false);
        lone.Set(tip, false);
        beside.Set(tip, false);
        if (--a > 3) {
            judge(before);
            judge(after);
        }
        // The two re-judged corners and their outer neighbours, whose kind
        // reads them.
        classify(prev[before]);
        classify(before);
        classify(after);
        classify(next[after]);
    }
    const int first = left.First();
    emit(w[first], w[next[first]], w[next[next[first]]]);
}

// Whether a polygon of k corners has a flat corner (see NodeFlat).
inline bool HasFlatCorner(const unsigned char* flags, int k)
{
    bool flat = false;
    for (int i = 0; i < k; ++i) flat = flat || NodeFlat(flags, i);
    return flat;
}

// The triangles of one polygon of k >= 4 corners starting at node `base`:
// `flags` are its node flags (from its first corner), `polyFlags` its
// polygon flags and normal() its normal, all as the cache holds them. `out`
// takes each triangle as Triangle(base, a, b, c). Another split with r > 0:
// a quad's other diagonal (r = 1), a larger polygon's split with its corners
// numbered from corner r. True when the polygon, legal, has a flat corner.
template <typename Sink, typename Normal>
bool SplitPolygon(Sink& out, int64_t base, int k, const unsigned char* flags, unsigned char polyFlags, Normal normal,
                  int r = 0)
{
    if (k == 4) {
        bool cut02 = true;
        if (!(polyFlags & 1)) {
            const float m0 = PseudoAngle(flags, 0), m1 = PseudoAngle(flags, 1);
            const float m2 = PseudoAngle(flags, 2), m3 = PseudoAngle(flags, 3);
            cut02 = m0 + m2 >= m1 + m3;  // NaN takes the other diagonal
        }
        if (cut02 != (r == 1)) {
            out.Triangle(base, 0, 1, 2);
            out.Triangle(base, 0, 2, 3);
        } else {
            out.Triangle(base, 1, 2, 3);
            out.Triangle(base, 1, 3, 0);
        }
    } else if (polyFlags & 0x81) {
        // Convex, or illegal (its corner indices may point anywhere, so
        // no position is read for it).
        auto c = [&](int i) { return i + r < k ? i + r : i + r - k; };
        for (int i = 0; i < k - 2; ++i) out.Triangle(base, c(0), c(i + 1), c(i + 2));
    } else {
        ClipEars([&](int a, int b, int d) { out.Triangle(base, a, b, d); }, out.src, base, k, flags, normal(), r);
    }
    // An illegal polygon's corners are all flat as the cache holds them; its
    // cuts may name vertices that do not exist, and nothing mends them.
    return !(polyFlags & 0x80) && HasFlatCorner(flags, k);
}

// A polygon's node flags and polygon flags worked out on their own, the
// very values the cache would hold: the few polygons split need not the
// whole mesh's.
struct OwnFlags
{
    unsigned char flags[4 * 255];
    unsigned char polyFlags;

    OwnFlags(const KSVGeometry& g, const int* idx, int k)
    {
        KSVVector3f cross[255];
        ksvdyn::PolygonNodeFlags(idx, k, g.numVert, g.vertPos, cross, flags);
        // Legality is tested where the mesh counts illegal polygons; with
        // none counted none tests illegal either.
        polyFlags = 0x01;
        if (ksvdyn::PolyIsIllegal(idx, k, g.numVert)) {
            polyFlags = 0x80;
        } else {
            for (int c = 0; c < k; ++c)
                if (!NodeConvex(flags, c)) {
                    polyFlags = 0;
                    break;
                }
        }
    }
};

// The polygon's triangles with its own flags (see OwnFlags), its corners
// split another way with r > 0 (see SplitPolygon). True when the polygon
// has a flat corner.
template <typename Sink>
bool SplitPolygonOnItsOwn(Sink& out, int64_t base, int k, int r = 0)
{
    const KSVGeometry& g = out.src;
    const int* idx = g.polyVInd + base;
    const OwnFlags own(g, idx, k);
    return SplitPolygon(out, base, k, own.flags, own.polyFlags,
                        [&]() { return ksvdyn::PolygonNormal(idx, k, g.vertPos); }, r);
}

// A split polygon with a flat corner: where
// its corners come from, and where its triangles went.
struct FlatCut
{
    int poly;
    int k;
    int64_t srcNode;
    int64_t outPoly, outNode;
};

// A polygon's triangles as corner numbers, kept aside.
struct LocalTriangles
{
    const KSVGeometry& src;
    unsigned char t[253][3] = {};
    int n = 0;
    void Triangle(int64_t, int a, int b, int c)
    {
        t[n][0] = static_cast<unsigned char>(a);
        t[n][1] = static_cast<unsigned char>(b);
        t[n][2] = static_cast<unsigned char>(c);
        ++n;
    }
};

// Polygons with a flat corner, looked over once every polygon is split.
// Every polygon the edge repair changed has one (the midpoint it inserted):
// around a former edge, every polygon may cut along that edge again and it
// comes back with more than two polygons; a pair of polygons on the same
// corners both ways round (a sliver the repair opened) may both take the
// same cut. A listed polygon one of whose cuts is used more than twice in
// the result (an edge elsewhere, or the same cut of other polygons) is split
// another way (see SplitPolygon), the first whose cuts no other polygon
// uses, preferring one that cuts off no flat corner. Every other polygon
// keeps its triangles. The other ways are tried one at a time, as far as
// the first that will do: a polygon of k corners has k of them.
class FlatCutMender
{
public:
    FlatCutMender(KSVGeometry& g, const std::vector<FlatCut>& cuts) : m_g(g), m_memory(g.memory), m_cuts(cuts) {}

    // Every listed polygon's cuts as it split; the result's sides along them
    // are counted next (CountEdges). False on a refused allocation.
    bool Prepare()
    {
        try {
            m_firstCut.clear();
            m_list.clear();
            for (const FlatCut& s : m_cuts) {
                m_firstCut.push_back(static_cast<int64_t>(m_list.size()));
                const OwnFlags own(m_g, m_g.polyVInd + s.srcNode, s.k);
                Split(s, own, 0, m_list);
            }
            m_firstCut.push_back(static_cast<int64_t>(m_list.size()));
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!TakeEnds([&](const auto& mark) {
                for (const auto& p : m_list) {
                    mark(p.first);
                    mark(p.second);
                }
            }))
            return false;
        // Only the sides along the cuts count.
        try {
            for (const auto& p : m_list) Uses(p.first, p.second);
        } catch (const std::bad_alloc&) {
            return false;
        }
        m_addSides = false;
        return true;
    }

    // Marks the polygons one of whose cuts is used more than twice in the
    // result counted; false when there is none (or memory is short: then
    // Refused).
    bool Crowded()
    {
        try {
            m_crowded.assign(m_cuts.size(), 0);
        } catch (const std::bad_alloc&) {
            m_refused = true;
            return false;
        }
        bool any = false;
        for (size_t i = 0; i < m_cuts.size(); ++i) {
            for (int64_t c = m_firstCut[i]; c < m_firstCut[i + 1]; ++c)
                if (Uses(m_list[size_t(c)]) > 2) m_crowded[i] = 1;
            any = any || m_crowded[i];
        }
        return any;
    }

    // The crowded polygons' corners, between which any other way of
    // splitting cuts: the result's sides between them are counted anew
    // (CountEdges) for Mend. False on a refused allocation.
    bool PrepareOthers()
    {
        return TakeEnds([&](const auto& mark) {
            for (size_t i = 0; i < m_cuts.size(); ++i)
                if (m_crowded[i])
                    for (int c = 0; c < m_cuts[i].k; ++c) mark(m_g.polyVInd[m_cuts[i].srcNode + c]);
        });
    }

    // The polygons of the result: `counts` corners each, from `indices`.
    void CountEdges(const unsigned char* counts, const int* indices, int64_t numPoly)
    {
        int64_t o = 0;
        for (int64_t p = 0; p < numPoly; ++p) {
            const int k = counts[p];
            for (int j = 0; j < k; ++j) Count(indices[o + j], indices[o + (j + 1 < k ? j + 1 : 0)]);
            o += k;
        }
    }
    // One more polygon side of the result.
    void Count(int u, int v)
    {
        if (u < 0 || v < 0 || u >= m_g.numVert || v >= m_g.numVert || !m_ends->Test(u) || !m_ends->Test(v)) return;
        if (!m_addSides) {
            const int i = m_sides.Find(u, v);
            if (i >= 0) ++m_uses[size_t(i)];
            return;
        }
        try {
            ++Uses(u, v);
        } catch (const std::bad_alloc&) {
            m_refused = true;
        }
    }
    // True when memory ran short while counting or marking.
    bool Refused() const { return m_refused; }

    // Calls resplit(cut, r) for every crowded polygon to split the other way
    // r instead (see SplitPolygon), in polygon order. False on a refused
    // allocation (the polygons resplit before stay so).
    template <typename Resplit>
    bool Mend(const Resplit& resplit)
    {
        try {
            std::vector<std::pair<int, int>> own;
            Others others;
            for (size_t i = 0; i < m_cuts.size(); ++i) {
                if (!m_crowded[i]) continue;
                const FlatCut& s = m_cuts[i];
                const auto usualBegin = m_list.begin() + m_firstCut[i], usualEnd = m_list.begin() + m_firstCut[i + 1];
                // Its own cuts leave the count when it takes another corner.
                own.assign(usualBegin, usualEnd);
                std::sort(own.begin(), own.end());
                auto mine = [&](const std::pair<int, int>& p) {
                    const auto range = std::equal_range(own.begin(), own.end(), p);
                    return 2 * static_cast<int>(range.second - range.first);
                };
                const OwnFlags flags(m_g, m_g.polyVInd + s.srcNode, s.k);
                others.Start(s.k == 4 ? 2 : s.k);
                int pick = 0;
                for (int pass = 0; pass < 2 && !pick; ++pass)
                    for (int r = 1; r < others.ways && !pick; ++r) {
                        if (r > others.made) others.Make(*this, s, flags);
                        if (pass == 0 && !others.clean[size_t(r)]) continue;
                        bool free = true, same = true;
                        for (int64_t c = others.first[size_t(r)]; c < others.first[size_t(r) + 1] && free; ++c) {
                            const std::pair<int, int>& p = others.cuts[size_t(c)];
                            const int n = mine(p);
                            free = Uses(p) - n == 0;
                            same = same && n > 0;
                        }
                        if (free && !same) pick = r;
                    }
                if (!pick) continue;
                for (auto c = usualBegin; c != usualEnd; ++c) Uses(c->first, c->second) -= 2;
                for (int64_t c = others.first[size_t(pick)]; c < others.first[size_t(pick) + 1]; ++c)
                    Uses(others.cuts[size_t(c)].first, others.cuts[size_t(c)].second) += 2;
                resplit(s, pick);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

private:
    // One polygon's other ways of splitting (r from 1 on), made in order as
    // far as asked for: each way's cuts from first[r] of `cuts`, and whether
    // it cuts off no flat corner.
    struct Others
    {
        int ways = 0, made = 0;
        std::vector<int64_t> first;
        std::vector<unsigned char> clean;
        std::vector<std::pair<int, int>> cuts;

        void Start(int w)
        {
            ways = w;
            made = 0;
            first.assign(2, 0);
            clean.assign(1, 0);
            cuts.clear();
        }
        void Make(const FlatCutMender& m, const FlatCut& s, const OwnFlags& flags)
        {
            ++made;
            clean.push_back(m.Split(s, flags, made, cuts) ? 1 : 0);
            first.push_back(static_cast<int64_t>(cuts.size()));
        }
    };

    // The polygon split from corner r: its cuts (the triangles on their two
    // sides run along them in opposite directions: each once) added to
    // `cuts`; true when no triangle cuts off a flat corner.
    bool Split(const FlatCut& s, const OwnFlags& own, int r, std::vector<std::pair<int, int>>& cuts) const
    {
        const int* idx = m_g.polyVInd + s.srcNode;
        LocalTriangles tri{m_g};
        SplitPolygon(tri, s.srcNode, s.k, own.flags, own.polyFlags,
                     [&]() { return ksvdyn::PolygonNormal(idx, s.k, m_g.vertPos); }, r);
        bool flat = false;
        for (int t = 0; t < tri.n; ++t) flat = flat || CutsOffFlat(own.flags, s.k, tri.t[t][0], tri.t[t][1], tri.t[t][2]);
        for (int t = 0; t < tri.n; ++t)
            for (int j = 0; j < 3; ++j) {
                const int x = tri.t[t][j], y = tri.t[t][j < 2 ? j + 1 : 0];
                const int d = x > y ? x - y : y - x;
                if (d == 1 || d == s.k - 1 || x > y) continue;
                cuts.push_back(Ordered(idx[x], idx[y]));
            }
        return !flat;
    }

    // New ends (each given to the mark passed to markAll), and no sides
    // counted yet: every side between two ends counts from now on.
    template <typename MarkAll>
    bool TakeEnds(const MarkAll& markAll)
    {
        m_ends = std::make_unique<ksvmesh::VertexBits>(m_memory, m_g.numVert);
        if (!*m_ends) return false;
        ksvmesh::VertexBits& ends = *m_ends;
        const int numVert = m_g.numVert;
        markAll([&](int v) {
            if (ksvdyn::InRange(v, numVert)) ends.Set(v);
        });
        m_sides = ksvmesh::PairTable();
        m_uses.clear();
        m_addSides = true;
        m_refused = false;
        return true;
    }

    static std::pair<int, int> Ordered(int u, int v)
    {
        return u < v ? std::pair<int, int>{u, v} : std::pair<int, int>{v, u};
    }
    // The result's sides along {u, v} counted, made a count when new.
    int& Uses(int u, int v)
    {
        const int i = m_sides.FindOrAdd(u, v);
        if (size_t(i) == m_uses.size()) m_uses.push_back(0);
        return m_uses[size_t(i)];
    }
    int Uses(const std::pair<int, int>& p) const
    {
        const int i = m_sides.Find(p.first, p.second);
        return i >= 0 ? m_uses[size_t(i)] : 0;
    }

    const KSVGeometry& m_g;
    KSVMemory& m_memory;
    const std::vector<FlatCut>& m_cuts;
    std::vector<int64_t> m_firstCut;         // where each polygon's cuts start in m_list
    std::vector<std::pair<int, int>> m_list;  // the cuts of each polygon as it split
    std::vector<unsigned char> m_crowded;    // per polygon: a cut used more than twice
    std::unique_ptr<ksvmesh::VertexBits> m_ends;
    ksvmesh::PairTable m_sides;  // the result's sides between two ends
    std::vector<int> m_uses;     // per side: polygon sides along it in the result
    bool m_addSides = true;      // every side between two ends counts, not only those listed
    bool m_refused = false;
};

// Mends the flat triangles' polygons `cuts` once every polygon is split:
// countAll(mender) hands it every polygon side of the result, and the
// polygons split anew go to `out` in place of their triangles (as many).
// False on a refused allocation.
template <typename CountAll>
bool MendFlatCuts(KSVGeometry& g, const std::vector<FlatCut>& cuts, TriangleWriter& out,
                      const CountAll& countAll)
{
    if (cuts.empty()) return true;
    FlatCutMender mender(g, cuts);
    if (!mender.Prepare()) return false;
    countAll(mender);
    if (!mender.Crowded()) return !mender.Refused();
    // Other ways of splitting only for the few polygons that need them.
    if (!mender.PrepareOthers()) return false;
    countAll(mender);
    return !mender.Refused() && mender.Mend([&](const FlatCut& s, int r) {
        out.poly = s.outPoly;
        out.node = s.outNode;
        SplitPolygonOnItsOwn(out, s.srcNode, s.k, r);
    });
}

// Polygons a block of the fast road covers, and where its input and output
// start; and the polygons it splits, and where their list starts.
struct Block
{
    int64_t srcNode = 0;
    int64_t outPoly = 0, outNode = 0;
    int64_t splits = 0;
};

// A polygon the fast road splits: its index, first corner and corner count.
struct SplitAt
{
    int poly;
    int64_t node;
    int k;
};

// Splitting among many (SplitAmongMany) takes at most this many polygons,
// adding at most this many corners (the runs' saved heads stay small).
constexpr int64_t kFewSplits = 4096;
constexpr int64_t kFewCorners = 4096;
// Whether the polygon is listed (no list: all are).
inline bool Listed(const unsigned char* cand, int p) { return !cand || cand[p]; }

}  // namespace

namespace {

// The listed polygons (null: all of them), or null with *all set; false on
// a refused allocation.
bool ListCandidates(KSVGeometry& g, const int* ids, int count, bool invert, unsigned char** cand)
{
    *cand = nullptr;
    if (!ids || count <= 0) return true;
    *cand = ksvmem::Alloc<unsigned char>(g.memory, g.numPoly);
    if (!*cand) return false;
    std::memset(*cand, invert ? 1 : 0, static_cast<size_t>(g.numPoly));
    for (int i = 0; i < count; ++i)
        if (ids[i] >= 0 && ids[i] < g.numPoly) (*cand)[ids[i]] = invert ? 0 : 1;
    return true;
}


// The few polygons `splits` (in polygon order) split among many: their
// triangles are written aside first, then the polygons between them move
// right by the triangles added before them, each array within its own block
// where that has room, and the triangles go into the gaps. The very arrays
// the rebuild writes. False when memory is short (the polygons are then as
// they were; the arrays may have grown).
bool SplitAmongMany(KSVGeometry& g, const SplitAt* splits, int64_t numSplits, int64_t outPolys, int64_t outNodes,
                    int team)
{
    const int64_t srcNodes = g.GetNumNodes();
    int64_t asidePolys = 0, asideNodes = 0;
    for (int64_t i = 0; i < numSplits; ++i) {
        asidePolys += splits[i].k - 2;
        asideNodes += 3 * (splits[i].k - 2);
    }
    using ksvdyn::TempArray;
    TempArray<unsigned char> tCounts(g.memory, asidePolys, false);
    TempArray<int> tIdx(g.memory, asideNodes, false);
    TempArray<KSVVector3f> tNrm(g.memory, g.nodeNrm ? asideNodes : 0, false);
    TempArray<KSVVector3f> tUvw(g.memory, g.nodeUvw ? asideNodes : 0, false);
    TempArray<KSVColor4f> tCol(g.memory, g.nodeCol ? asideNodes : 0, false);
    if (!tCounts || !tIdx || !tNrm || !tUvw || !tCol) return false;
    TriangleWriter aside{g,
                         tCounts.get(),
                         tIdx.get(),
                         g.nodeNrm ? tNrm.get() : nullptr,
                         g.nodeUvw ? tUvw.get() : nullptr,
                         g.nodeCol ? tCol.get() : nullptr};
    std::vector<FlatCut> cuts;
    try {
        for (int64_t i = 0; i < numSplits; ++i) {
            const int64_t atPoly = aside.poly, atNode = aside.node;
            if (SplitPolygonOnItsOwn(aside, splits[i].node, splits[i].k))
                cuts.push_back({splits[i].poly, splits[i].k, splits[i].node, atPoly, atNode});
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The result: the polygons kept, as they stand, and the triangles aside.
    auto countAll = [&](FlatCutMender& m) {
        int64_t base = 0, next = 0;
        for (int p = 0; p < g.numPoly; ++p) {
            const int k = g.polyNumNodes[p];
            if (next < numSplits && splits[next].poly == p)
                ++next;
            else
                m.CountEdges(g.polyNumNodes + p, g.polyVInd + base, 1);
            base += k;
        }
        m.CountEdges(tCounts.get(), tIdx.get(), asidePolys);
    };
    if (!MendFlatCuts(g, cuts, aside, countAll)) return false;

    // The runs of polygons and of corners between the split ones.
    std::vector<ksvmesh::Run> polyRuns, nodeRuns;
    try {
        polyRuns.reserve(size_t(numSplits) + 1);
        nodeRuns.reserve(size_t(numSplits) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    int64_t poly = 0, node = 0, polyShift = 0, nodeShift = 0;
    for (int64_t i = 0; i <= numSplits; ++i) {
        const int64_t p = i < numSplits ? splits[i].poly : g.numPoly;
        const int64_t n = i < numSplits ? splits[i].node : srcNodes;
        polyRuns.push_back({poly, p - poly, polyShift});
        nodeRuns.push_back({node, n - node, nodeShift});
        if (i == numSplits) break;
        const int k = splits[i].k;
        poly = p + 1;
        node = n + k;
        polyShift += k - 3;
        nodeShift += 2 * k - 6;
    }
    ksvmesh::GrowingArray<unsigned char> counts(g.memory, g.polyNumNodes);
    if (!counts.Grow(outPolys)) return false;
    ksvmesh::RunMover<1> polyMover(g.memory, {counts.From()}, {counts.To()}, {1});
    ksvmesh::CornerArraysMover nodeMover(g);
    if (!nodeMover.Prepare(outNodes, nodeRuns) || !polyMover.Prepare(polyRuns)) return false;
    const int64_t polyPieces = polyMover.Pieces(), pieces = polyPieces + nodeMover.Pieces();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t j = 0; j < pieces; ++j) {
        if (j < polyPieces)
            polyMover.Move(j);
        else
            nodeMover.Move(j - polyPieces);
    }

    // The triangles into the gaps: each split polygon's go where its first
    // corner lands.
    int64_t fromPoly = 0, fromNode = 0;
    for (int64_t i = 0; i < numSplits; ++i) {
        const int64_t polys = splits[i].k - 2, nodes = 3 * polys;
        const int64_t toPoly = splits[i].poly + polyRuns[size_t(i)].shift;
        const int64_t toNode = splits[i].node + nodeRuns[size_t(i)].shift;
        std::memcpy(counts.Target() + toPoly, tCounts.get() + fromPoly, size_t(polys));
        nodeMover.Place(toNode, tIdx.get() + fromNode, g.nodeNrm ? tNrm.get() + fromNode : nullptr,
                        g.nodeUvw ? tUvw.get() + fromNode : nullptr, g.nodeCol ? tCol.get() + fromNode : nullptr, nodes);
        fromPoly += polys;
        fromNode += nodes;
    }
    counts.Install();
    nodeMover.Install();
    g.numPoly = static_cast<int>(outPolys);
    return true;
}

}  // namespace

// The general road: every polygon's node flags, polygon flags and normals
// from the cache, the polygons written out one by one on the calling thread.
int ksvops::TriangulateGeneral(KSVGeometry& g, const int* ids, int count, bool invert)
{
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    if (g._DynGetNumPolyTwoMinus() != 0) return ksverr::kIllegalPolygons;
    if (g._DynGetNumPolyQuads() == 0 && g._DynGetNumPolyFivePlus() == 0) return 0;
    if (ids && count <= 0 && !invert) return 0;

    const int numPoly = g.numPoly;
    const unsigned char* const polyNumNodes = g.polyNumNodes;
    unsigned char* cand = nullptr;
    if (!ListCandidates(g, ids, count, invert, &cand)) {
        g._DynClear(-1);
        return ksverr::kMemory;
    }
    auto finish = [&](int code) {
        ksvmem::Free(g.memory, cand);
        g._DynClear(-1);
        return code;
    };

    int64_t outPolys = 0, outNodes = 0;
    for (int p = 0; p < numPoly; ++p) {
        const int k = polyNumNodes[p];
        if (Listed(cand, p) && k > 3) {
            outPolys += k - 2;
            outNodes += 3 * (k - 2);
        } else {
            outPolys += 1;
            outNodes += k;
        }
    }
    if (outPolys > INT_MAX) return finish(ksverr::kTooManyTriangles);

    ksvmesh::PolygonArrays rebuilt(g.memory);
    if (!rebuilt.Allocate(g, outPolys, outNodes)) return finish(ksverr::kMemory);

    const unsigned char* nodeFlags = g._DynGetPolyNodeFlags();
    if (!nodeFlags) return finish(ksverr::kDynPolyNodeFlags);
    const unsigned char* polyFlags = g._DynGetPolyFlags();
    if (!polyFlags) return finish(ksverr::kDynPolyFlags);
    const KSVVector3f* polyNrm = g._DynGetPolyNrm();
    if (!polyNrm) return finish(ksverr::kDynPolyNrm);

    TriangleWriter out{g, rebuilt.counts, rebuilt.indices, rebuilt.nrm, rebuilt.uvw, rebuilt.col};
    std::vector<FlatCut> cuts;
    try {
        int64_t base = 0;
        for (int p = 0; p < numPoly; ++p) {
            const int k = polyNumNodes[p];
            const int64_t atPoly = out.poly, atNode = out.node;
            if (!Listed(cand, p) || k < 4)
                out.Copy(base, k);
            else if (SplitPolygon(out, base, k, nodeFlags + 4 * base, polyFlags[p], [&]() { return polyNrm[p]; }))
                cuts.push_back({p, k, base, atPoly, atNode});
            base += k;
        }
    } catch (const std::bad_alloc&) {
        return finish(ksverr::kMemory);
    }
    auto countAll = [&](FlatCutMender& m) { m.CountEdges(rebuilt.counts, rebuilt.indices, outPolys); };
    if (!MendFlatCuts(g, cuts, out, countAll)) return finish(ksverr::kMemory);
    rebuilt.InstallInto(g, static_cast<int>(outPolys));
    return finish(0);
}

// The fast road: only the polygons split have their node flags, polygon flags
// and normal worked out (the cache would take them for the whole mesh), the
// polygons kept go over run by run in block copies, and on the team blocks
// of polygons are counted and written apart, each into its own place.
int KSVGeometry::Modify_Triangulate(const int* ids, int count, bool invert)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    if (_DynGetNumPolyTwoMinus() != 0) return ksverr::kIllegalPolygons;
    if (_DynGetNumPolyQuads() == 0 && _DynGetNumPolyFivePlus() == 0) return 0;
    if (ids && count <= 0 && !invert) return 0;
    if (_DynNumPolyUsable() < numPoly) return ksvops::TriangulateGeneral(*this, ids, count, invert);

    unsigned char* cand = nullptr;
    if (!ListCandidates(*this, ids, count, invert, &cand)) {
        _DynClear(-1);
        return ksverr::kMemory;
    }
    auto finish = [&](int code) {
        ksvmem::Free(memory, cand);
        _DynClear(-1);
        return code;
    };

    const int team = ksvthread::TeamFor(threading, numPoly);
    const int64_t length = team > 1 ? ksvthread::BlockLength(numPoly, team) : numPoly;
    const int64_t numBlocks = (numPoly + length - 1) / length;
    ksvdyn::TempArray<Block> blocks(memory, numBlocks + 1, false);
    if (!blocks) return finish(ksverr::kMemory);
    auto eachBlock = [&](auto fn) {
        if (team <= 1) {
            fn(int64_t(0));
            return;
        }
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (int64_t b = 0; b < numBlocks; ++b) fn(b);
    };
    const unsigned char* counts = polyNumNodes;
    // Per block: its input corners, output polygons and output corners, and
    // the polygons it splits.
    eachBlock([&](int64_t b) {
        const int end = static_cast<int>(std::min<int64_t>(numPoly, (b + 1) * length));
        int64_t src = 0, polys = 0, nodes = 0, splits = 0;
        for (int p = static_cast<int>(b * length); p < end; ++p) {
            const int k = counts[p];
            src += k;
            if (k > 3 && Listed(cand, p)) {
                polys += k - 2;
                nodes += 3 * (k - 2);
                ++splits;
            } else {
                polys += 1;
                nodes += k;
            }
        }
        blocks[b + 1] = {src, polys, nodes, splits};
    });
    blocks[0] = Block{};
    for (int64_t b = 0; b < numBlocks; ++b) {
        blocks[b + 1].srcNode += blocks[b].srcNode;
        blocks[b + 1].outPoly += blocks[b].outPoly;
        blocks[b + 1].outNode += blocks[b].outNode;
        blocks[b + 1].splits += blocks[b].splits;
    }
    const int64_t outPolys = blocks[numBlocks].outPoly, outNodes = blocks[numBlocks].outNode;
    if (outPolys > INT_MAX) return finish(ksverr::kTooManyTriangles);

    // A few polygons split among many: the others move over within the
    // arrays whose blocks have room, which then need no new pages.
    const int64_t numSplits = blocks[numBlocks].splits;
    if (numSplits <= kFewSplits && outNodes - blocks[numBlocks].srcNode <= kFewCorners) {
        ksvdyn::TempArray<SplitAt> splits(memory, numSplits, false);
        if (splits) {
            eachBlock([&](int64_t b) {
                const int end = static_cast<int>(std::min<int64_t>(numPoly, (b + 1) * length));
                int64_t base = blocks[b].srcNode, at = blocks[b].splits;
                for (int p = static_cast<int>(b * length); p < end; ++p) {
                    const int k = counts[p];
                    if (k > 3 && Listed(cand, p)) splits[at++] = {p, base, k};
                    base += k;
                }
            });
            // Only the split polygons' corners have new lists in the
            // adjacency: the others keep their neighbours, and every polygon
            // its place among the others.
            std::vector<int> corners;
            try {
                for (int64_t i = 0; i < numSplits && ksvdyn::KeepsAdjacency(*this); ++i)
                    corners.insert(corners.end(), polyVInd + splits[i].node, polyVInd + splits[i].node + splits[i].k);
            } catch (const std::bad_alloc&) {
                corners.clear();
            }
            ksvdyn::KeptAdjacency kept(*this);
            if (corners.empty() || numSplits == 0 || !ksvdyn::KeepsAdjacency(*this)) kept.Drop();
            if (SplitAmongMany(*this, splits.get(), numSplits, outPolys, outNodes, team)) {
                const int code = finish(0);
                kept.PutBack(corners.data(), static_cast<int64_t>(corners.size()));
                return code;
            }
            kept.PutBack(nullptr, 0);  // nothing split
        }
        counts = polyNumNodes;  // the arrays may have grown elsewhere
    }

    ksvmesh::PolygonArrays rebuilt(memory);
    if (!rebuilt.Allocate(*this, outPolys, outNodes)) return finish(ksverr::kMemory);

    // Each block's polygons with a flat triangle, in polygon order.
    std::vector<std::vector<FlatCut>> blockCuts;
    try {
        blockCuts.resize(static_cast<size_t>(numBlocks));
    } catch (const std::bad_alloc&) {
        return finish(ksverr::kMemory);
    }
    std::atomic<bool> refused{false};
    eachBlock([&](int64_t b) {
        TriangleWriter out{*this, rebuilt.counts, rebuilt.indices, rebuilt.nrm, rebuilt.uvw, rebuilt.col};
        out.poly = blocks[b].outPoly;
        out.node = blocks[b].outNode;
        const int end = static_cast<int>(std::min<int64_t>(numPoly, (b + 1) * length));
        int64_t base = blocks[b].srcNode;
        int runStart = static_cast<int>(b * length);
        int64_t runBase = base;
        auto copyRun = [&](int upTo) {
            if (upTo <= runStart) return;
            std::memcpy(out.counts + out.poly, counts + runStart, static_cast<size_t>(upTo - runStart));
            rebuilt.CopyCorners(*this, out.node, runBase, base - runBase);
            out.poly += upTo - runStart;
            out.node += base - runBase;
        };
        for (int p = runStart; p < end; ++p) {
            const int k = counts[p];
            if (k > 3 && Listed(cand, p)) {
                copyRun(p);
                const int64_t atPoly = out.poly, atNode = out.node;
                if (SplitPolygonOnItsOwn(out, base, k)) try {
                        blockCuts[size_t(b)].push_back({p, k, base, atPoly, atNode});
                    } catch (const std::bad_alloc&) {
                        refused = true;
                    }
                runStart = p + 1;
                runBase = base + k;
            }
            base += k;
        }
        copyRun(end);
    });
    if (refused) return finish(ksverr::kMemory);
    std::vector<FlatCut> cuts;
    try {
        for (const auto& c : blockCuts) cuts.insert(cuts.end(), c.begin(), c.end());
    } catch (const std::bad_alloc&) {
        return finish(ksverr::kMemory);
    }
    TriangleWriter mended{*this, rebuilt.counts, rebuilt.indices, rebuilt.nrm, rebuilt.uvw, rebuilt.col};
    auto countAll = [&](FlatCutMender& m) { m.CountEdges(rebuilt.counts, rebuilt.indices, outPolys); };
    if (!MendFlatCuts(*this, cuts, mended, countAll)) return finish(ksverr::kMemory);
    rebuilt.InstallInto(*this, static_cast<int>(outPolys));
    return finish(0);
}

int KSVGeometry::Modify_TriangulateFivePlus()
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    const int n = _DynGetNumPolyFivePlus();
    if (n <= 0) {
        // Still goes through the triangulation's own checks (illegal polygons first).
        const int none = 0;
        return Modify_Triangulate(&none, 0, false);
    }
    int* list = ksvmem::Alloc<int>(memory, n);
    if (!list) return ksverr::kMemory;
    int entries = 0;
    for (int p = 0; p < numPoly && entries < n; ++p)
        if (polyNumNodes[p] > 4) list[entries++] = p;
    const int rc = Modify_Triangulate(list, entries, false);
    ksvmem::Free(memory, list);
    return rc;
}

int KSVGeometry::Modify_TriangulateConcave()
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    const unsigned char* flags = _DynGetPolyFlags();
    if (!flags) return ksverr::kDynPolyFlags;
    int n = 0;
    for (int p = 0; p < numPoly; ++p)
        if (!(flags[p] & 1)) ++n;
    if (n == 0) return 0;
    int* list = ksvmem::Alloc<int>(memory, n);
    if (!list) return ksverr::kMemory;
    int entries = 0;
    for (int p = 0; p < numPoly; ++p)
        if (!(flags[p] & 1)) list[entries++] = p;
    const int rc = Modify_Triangulate(list, entries, false);
    ksvmem::Free(memory, list);
    return rc;
}
