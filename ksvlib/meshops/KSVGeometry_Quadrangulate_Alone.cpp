// The quadrangulation's one-thread road: the walk of one pass, each vertex
// in the order its polygons come, once, with the walk's scan and pick.
// Nothing else reads the arrays meanwhile, so they are read plainly through
// local pointers (the compiler keeps them in registers across the stores),
// and a triangle's first node is found by the mesh's own rule (`firstOf`).
// A triangle taken has its angle bits cleared as well, so that a row reads
// one byte, not two, for whether it counts.
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Decide.h"

namespace ksvquad {
namespace {

constexpr unsigned char kAfter[3] = {1, 2, 0}, kBefore[3] = {2, 0, 1};

// Before the second pass the lists drop their triangles taken in the first
// and those none of whose angles pass its test, which can pair no more: the
// order of the rest stays.
void DropSpent(int numVert, const unsigned char* bits, int* lst, int64_t* at)
{
    int64_t to = 0, from = 0;
    for (int v = 0; v < numVert; ++v) {
        const int64_t end = at[v + 1];
        at[v] = to;
        for (int64_t i = from; i < end; ++i) {
            const int t = lst[i];
            lst[to] = t;
            to += (bits[t] >> 3) != 0;
        }
        from = end;
    }
    at[numVert] = to;
}

// The first two passing pairs at a pivot, and on lanes their corners'
// cosines and side products, for the scores.
struct PivotPairs
{
    __trianglePair__ pair[2];
#if KSV_SSE2
    __m128 cs[2], l[2];
#endif
};

// What one pass of the walk reads and writes, held by value in a local of
// the walk so that the stores through `bits` and `st` cannot be taken to
// change it.
template <typename FirstOf>
struct AloneWalk
{
    const int* vind;
    unsigned char* bits;
    unsigned char* st;
    const int* lst;
    const int64_t* at;
    PivotRows rows;
    const KSVVector3f* xyz;
    int lastVert;
    CornerTest cut;
    NormalCut nCut;
    float maxAngle;
    int shift;
    bool plainScores;
    FirstOf firstOf;

    // Pivot v's triangles written as rows, each at the next row, which moves
    // on only when one of its angles at the two corners besides the pivot
    // passes (never for one taken: its bits are cleared). Returns the rows.
    __attribute__((always_inline)) int64_t Rows(int v) const
    {
        // The angle bits at the places after and before the pivot (bits 0
        // and 1), by the pivot's place and the triangle's three bits.
        static constexpr unsigned char kBeside[3][8] = {{0, 0, 1, 1, 2, 2, 3, 3},
                                                        {0, 2, 0, 2, 1, 3, 1, 3},
                                                        {0, 1, 2, 3, 0, 1, 2, 3}};
        const int* list = lst + at[v];
        const int64_t len = at[v + 1] - at[v];
        int64_t n = 0;
        for (int64_t i = 0; i < len; ++i) {
            const int t = list[i];
            const int* tc = vind + firstOf(t);
            // (Places looked up rather than chosen: a choice
            // becomes a branch that cannot be foreseen.)
            const int k = int(tc[1] == v) | int(tc[2] == v) << 1;
            const int beside = kBeside[k][bits[t] >> shift & 7];
            rows.t[n] = t;
            rows.k[n] = static_cast<unsigned char>(k);
            rows.next[n] = tc[kAfter[k]];
            rows.prev[n] = tc[kBefore[k]];
            rows.nextOk[n] = -(beside & 1);
            rows.prevOk[n] = -(beside >> 1);
            n += beside != 0;
        }
        return n;
    }

    // Rows i (T1) and j (T2) of pivot v's n rows as a pair, T2's edge before
    // the pivot T1's after it when `after`: its corners go to `cand` (on lanes
    // their cosines and side products to `cs`, `l`), and true when it passes
    // the corner and normal tests.
    __attribute__((always_inline)) bool PairPasses(int v, int64_t i, int64_t j, int64_t n, bool after,
                                                   __trianglePair__& cand, PivotPairs& found, int f) const
    {
        const int k1 = rows.k[i];
        int q[4];  // P, Q, X, Y
        if (after) {
            cand.p1 = static_cast<unsigned char>(k1);
            cand.q1 = kAfter[k1];
            cand.x1 = kBefore[k1];
            cand.y2 = kAfter[rows.k[j]];
            q[0] = v, q[1] = rows.next[i], q[2] = rows.prev[i], q[3] = rows.next[j];
        } else {
            cand.p1 = kBefore[k1];
            cand.q1 = static_cast<unsigned char>(k1);
            cand.x1 = kAfter[k1];
            cand.y2 = kBefore[rows.k[j]];
            q[0] = rows.prev[i], q[1] = v, q[2] = rows.next[i], q[3] = rows.prev[j];
        }
        cand.t1 = rows.t[i], cand.t2 = rows.t[j];
        const KSVVector3f &P = xyz[q[0]], &Q = xyz[q[1]], &X = xyz[q[2]], &Y = xyz[q[3]];
#if KSV_SSE2
        QuadCornerCosines(PositionRow(xyz, lastVert, q[0]), PositionRow(xyz, lastVert, q[1]),
                          PositionRow(xyz, lastVert, q[2]), PositionRow(xyz, lastVert, q[3]), found.cs[f],
                          found.l[f]);
        const bool cornersPass = CornerLanesPass(found.cs[f], found.l[f], cut) == 0xf;
#else
        (void)found, (void)f;
        const bool cornersPass = CornersPass(P, Q, X, Y, cut);
#endif
        if (!cornersPass || NormalsApart(P, Q, X, Y, maxAngle, nCut)) {
            // The pair's other pivot, the shared edge's far end, would
            // measure the same four corners: when the two are the only rows
            // on that edge, neither can pair across it in this pass, and the
            // angle bits that let them try are cleared.
            if (OnlyPairOnEdge(rows, n, q[after ? 1 : 0])) ForgetPair(bits, cand, shift);
            return false;
        }
        return true;
    }

    // The first two passing pairs among pivot v's n rows: T1 by T1, its
    // partners in the order of their rows, as CornersOf pairs them. Returns
    // how many (0 to 2).
    __attribute__((always_inline)) int FirstPairs(int v, int64_t n, PivotPairs& found) const
    {
        int count = 0;
        for (int64_t i = 0; i + 1 < n && count < 2; ++i) {
            for (int64_t g = (i + 1) & ~int64_t(3); g < n && count < 2; g += 4) {
                int edgeAfter;
                for (int lanes = PairLanes(rows, i, g, n, edgeAfter); lanes; lanes &= lanes - 1) {
                    const int l = __builtin_ctz(lanes);
                    __trianglePair__& cand = found.pair[count];
                    if (!PairPasses(v, i, g + l, n, edgeAfter >> l & 1, cand, found, count)) continue;
                    cand.set = true;
                    cand.scored = false;
                    if (++count == 2) break;
                }
            }
        }
        return count;
    }

    // The mean of pair f's four corner deviations: from the cosines already
    // at hand on lanes, else measured again corner by corner.
    __attribute__((always_inline)) float Score(PivotPairs& found, int f) const
    {
#if KSV_SSE2
        if (!plainScores) return LaneScore(found.cs[f], found.l[f]);
#endif
        return MeasurePairScore(found.pair[f], vind, xyz, firstOf, plainScores);
    }
};

// What one pass of the walk takes: the steps' arrays, read and written
// through plain pointers.
struct AlonePass
{
    const DecideMesh& mesh;
    unsigned char* state;
    unsigned char* passBits;
    int* lists;
    int64_t* listAt;
    int64_t longest;
    unsigned char* visited;
    int* pivotRows;
    QuadPick* picks;
    const PassTests& tests;
};

// One pass of the walk; returns the quads made, counted on from `made`.
// Kept out of line: inlined into its caller, the walk's loop is compiled
// with more instructions per pivot.
template <typename FirstOf>
__attribute__((noinline)) int64_t WalkPass(const AlonePass& d, int pass, int64_t made, FirstOf firstOf)
{
    const AloneWalk<FirstOf> walk{d.mesh.polyVInd,      d.passBits,        d.state,
                                  d.lists,              d.listAt,          PivotRows(d.pivotRows, d.longest),
                                  d.mesh.pos,           d.mesh.numVert - 1, d.tests.corner[pass],
                                  d.tests.normal,       d.tests.maxAngle,  3 * pass,
                                  d.tests.plainScores,  firstOf};
    const int* const vind = walk.vind;
    unsigned char* const bits = walk.bits;
    unsigned char* const st = walk.st;
    unsigned char* const seen = d.visited;
    QuadPick* const out = d.picks;
    const int numPoly = d.mesh.numPoly;
    if (pass > 0) DropSpent(d.mesh.numVert, bits, d.lists, d.listAt);
    std::memset(seen, 0, static_cast<size_t>(d.mesh.numVert));
    for (int p = 0; p < numPoly; ++p) {
        if (st[p] != kFree) continue;
        const int* corners = vind + firstOf(p);
        // The corners not yet visited, read at once: a pivot marks
        // only itself, and the three are distinct.
        int fresh = int(!seen[corners[0]]) | int(!seen[corners[1]]) << 1 | int(!seen[corners[2]]) << 2;
        for (; fresh; fresh &= fresh - 1) {
            const int v = corners[__builtin_ctz(fresh)];
            seen[v] = 1;
            const int64_t n = walk.Rows(v);
            PivotPairs found;
            const int count = walk.FirstPairs(v, n, found);
            if (!count) continue;
            // Of two, the one closer to a rectangle (equal scores keep
            // the first).
            const __trianglePair__& w =
                count == 2 && walk.Score(found, 0) > walk.Score(found, 1) ? found.pair[1] : found.pair[0];
            out[made++] = {w.t1, w.t2, w.q1, w.x1, w.p1, w.y2};
            st[w.t1] = kConsumed;
            st[w.t2] = kConsumed;
            bits[w.t1] = 0;
            bits[w.t2] = 0;
        }
    }
    return made;
}

}  // namespace
}  // namespace ksvquad

// The lists are the walk's own on one thread: the second pass drops from them
// what the first spent.
int64_t ksvquad::Decider::WalkAlone(int pass, const PairableTriangles& tris, TriangleLists& lists,
                                   WalkArrays& arrays, const PassTests& tests, int64_t made) const
{
    const AlonePass d{m_mesh,           tris.state.get(),          arrays.passBits.get(),
                      lists.tris.get(), lists.at.get(),            lists.longest,
                      arrays.alone.visited.get(), arrays.alone.pivotRows.get(), arrays.picks.get(),
                      tests};
    const int64_t* const firstNodes = tris.nodeAt.get();
    if (firstNodes) return WalkPass(d, pass, made, [firstNodes](int64_t t) { return firstNodes[t]; });
    return WalkPass(d, pass, made, [](int64_t t) { return 3 * t; });
}
