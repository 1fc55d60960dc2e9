#pragma once
// The quadrangulation's decisions as one object per call: what they read,
// the arrays they build on the plan's record, and their steps. Decide runs
// the setup steps (triangle states, per-vertex lists, angle bits), then each
// pass on one of two roads: the one-thread walk (WalkAlone) or, on a team,
// the walk fed with pairs found ahead of it (WalkTeam); both take the same
// pairs in the same order. Shared by the setup, the one-thread road and the
// team road, each in its own file.
#include <atomic>
#include <cstdint>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Corners.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Internal.h"

namespace ksvquad {

// One merge candidate: T1 and T2 by polygon, the corners of the quad as
// positions (0 to 2) within the two triangles (Q, X, P from T1, Y from T2),
// and the score once it is known (it is only needed when two compete).
struct __trianglePair__
{
    bool set = false;
    bool scored = false;
    int t1 = 0, t2 = 0;
    unsigned char q1 = 0, x1 = 0, p1 = 0, y2 = 0;
    float score = 0.0f;
};

// Scores pair w by its four corners once and keeps the score in it; both
// walks measure it so. `firstOf(t)` is triangle t's first node.
template <typename FirstOf>
__attribute__((always_inline)) inline float MeasurePairScore(__trianglePair__& w, const int* vind,
                                                             const KSVVector3f* xyz, FirstOf firstOf, bool plainScores)
{
    const int* c1 = vind + firstOf(w.t1);
    const KSVVector3f& P = xyz[c1[w.p1]];
    const KSVVector3f& Q = xyz[c1[w.q1]];
    const KSVVector3f& X = xyz[c1[w.x1]];
    const KSVVector3f& Y = xyz[vind[firstOf(w.t2) + w.y2]];
    w.score = QuadScore(P, Q, X, Y, plainScores);
    w.scored = true;
    return w.score;
}

// A triangle around a pivot vertex: the polygon, the pivot's place (0 to 2)
// in it, the vertices of the corners after and before the pivot, and whether
// the triangle's own angle at each of those two passes the pass's corner
// test.
struct Around
{
    int t;
    unsigned char k;
    bool nextPasses, prevPasses;
    int next, prev;
};

// Triangle t, its corners tc, as seen from the pivot v among them, with its
// pass's angle bits `ok`. (A triangle that can pair has three distinct
// corners, so the pivot is at most one of them: its place is read off
// without a branch.)
inline Around AroundPivot(int t, const int* tc, int v, int ok)
{
    static constexpr unsigned char kAfter[3] = {1, 2, 0}, kBefore[3] = {2, 0, 1};
    const int k = int(tc[1] == v) | int(tc[2] == v) << 1;
    return Around{t, static_cast<unsigned char>(k), bool(ok >> kAfter[k] & 1), bool(ok >> kBefore[k] & 1),
                  tc[kAfter[k]], tc[kBefore[k]]};
}

// P, Q, X within T1 and Y within T2 around pivot v, as places and as
// vertices (read off the two records); false when the two share no edge
// through the pivot, or their windings disagree.
inline bool CornersOf(int v, const Around& t1, const Around& t2, __trianglePair__& out, int (&at)[4])
{
    int pc, qc, xc, yc;
    // X and Y are angles of T1 and T2: a pair where either fails the
    // corner test is passed over here.
    if (t1.next == t2.prev) {
        if (!t1.prevPasses || !t2.nextPasses) return false;
        pc = t1.k, qc = (t1.k + 1) % 3, xc = (t1.k + 2) % 3, yc = (t2.k + 1) % 3;
        at[0] = v, at[1] = t1.next, at[2] = t1.prev, at[3] = t2.next;
    } else if (t1.prev == t2.next) {
        if (!t1.nextPasses || !t2.prevPasses) return false;
        pc = (t1.k + 2) % 3, qc = t1.k, xc = (t1.k + 1) % 3, yc = (t2.k + 2) % 3;
        at[0] = t1.prev, at[1] = v, at[2] = t1.next, at[3] = t2.prev;
    } else {
        return false;
    }
    out.t1 = t1.t, out.t2 = t2.t;
    out.q1 = static_cast<unsigned char>(qc), out.x1 = static_cast<unsigned char>(xc);
    out.p1 = static_cast<unsigned char>(pc), out.y2 = static_cast<unsigned char>(yc);
    return true;
}

// A passing pair found ahead of the greedy walk: T1 and T2, the corners
// packed two bits each (Q, X, P, Y from the low bits up), and the score when
// `scored`.
struct PairAhead
{
    int t1, t2;
    float score;
    unsigned char corners;
    bool scored;
};

// The pairs kept ahead per pivot at most: the walk takes at most the first
// two that are still free, and finds further ones itself when the kept ones
// run out. A block's pivots keep theirs side by side, in the order the walk
// comes to them.
constexpr int kKeptAhead = 8;
constexpr unsigned char kMoreAhead = 0x80;     // the pivot may have further pairs after the kept ones
constexpr unsigned char kVisitedAhead = 0x40;  // the walk has been at the pivot in this pass
constexpr unsigned char kCountAhead = 0x0f;    // the pairs kept


// The rows of a pivot's triangles on the one-thread walk, one array per
// field (each with room for a last group of four): the partners of a first
// triangle are sought four at a time, in one test for the four rather than
// a branch on each that mostly cannot be foreseen.
struct PivotRows
{
    int* t;       // polygon
    int* next;    // vertex after the pivot
    int* prev;    // vertex before the pivot
    int* nextOk;  // -1 when the triangle's angle at `next` passes, else 0
    int* prevOk;  // the same at `prev`
    unsigned char* k;  // the pivot's place in the triangle

    static int64_t Stride(int64_t longest) { return (longest + 7) & ~int64_t(3); }
    PivotRows(int* all, int64_t longest)
    {
        const int64_t n = Stride(longest);
        t = all, next = t + n, prev = next + n, nextOk = prev + n, prevOk = nextOk + n;
        k = reinterpret_cast<unsigned char*>(prevOk + n);
    }
    // The ints the rows take, the places counted as ints.
    static int64_t Ints(int64_t longest) { return 5 * Stride(longest) + (Stride(longest) + 3) / 4; }
};

// Of the rows g to g + 3 as T2, those that make a pair with row i as T1
// (CornersOf's edge and angle tests), as lane bits, and in `edgeAfter` those
// where T2's edge before the pivot is T1's after it; only rows past i and
// before n count.
inline int PairLanes(const PivotRows& r, int64_t i, int64_t g, int64_t n, int& edgeAfter)
{
#if defined(__SSE2__)
    auto row = [g](const int* a) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + g)); };
    const __m128i after = _mm_cmpeq_epi32(row(r.prev), _mm_set1_epi32(r.next[i]));
    const __m128i before = _mm_andnot_si128(after, _mm_cmpeq_epi32(row(r.next), _mm_set1_epi32(r.prev[i])));
    const __m128i ok =
        _mm_or_si128(_mm_and_si128(_mm_and_si128(after, row(r.nextOk)), _mm_set1_epi32(r.prevOk[i])),
                     _mm_and_si128(_mm_and_si128(before, row(r.prevOk)), _mm_set1_epi32(r.nextOk[i])));
    const __m128i lane = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(g)), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i inside = _mm_and_si128(_mm_cmpgt_epi32(lane, _mm_set1_epi32(static_cast<int>(i))),
                                         _mm_cmplt_epi32(lane, _mm_set1_epi32(static_cast<int>(n))));
    edgeAfter = _mm_movemask_ps(_mm_castsi128_ps(after));
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(ok, inside)));
#else
    int lanes = 0;
    edgeAfter = 0;
    for (int l = 0; l < 4; ++l) {
        const int64_t j = g + l;
        if (j <= i || j >= n) continue;
        if (r.next[i] == r.prev[j]) {
            edgeAfter |= 1 << l;
            lanes |= (r.prevOk[i] & r.nextOk[j] & 1) << l;
        } else if (r.prev[i] == r.next[j]) {
            lanes |= (r.nextOk[i] & r.prevOk[j] & 1) << l;
        }
    }
    return lanes;
#endif
}

// Whether rows 0 to n - 1 hold exactly two triangles with vertex w: a pair
// on the edge from the pivot to w is then the only pair across it. (A
// triangle not in the rows has neither angle that could let it pair across
// an edge of the pivot.)
inline bool OnlyPairOnEdge(const PivotRows& r, int64_t n, int w)
{
    int on = 0;
    for (int64_t i = 0; i < n; ++i) on += int(r.next[i] == w) | int(r.prev[i] == w);
    return on == 2;
}

// Clears the angle bits (pass bits from `shift`) of the pair's corners X in
// T1 and Y in T2: those are the angles facing the pair's shared edge, whose
// only use is to let the two pair across it.
inline void ForgetPair(unsigned char* bits, const __trianglePair__& pair, int shift)
{
    bits[pair.t1] = static_cast<unsigned char>(bits[pair.t1] & ~(1 << (shift + pair.x1)));
    bits[pair.t2] = static_cast<unsigned char>(bits[pair.t2] & ~(1 << (shift + pair.y2)));
}

// A triangle's state as the walk changes it while the team reads it ahead.
inline bool IsFree(const unsigned char* state, int t) { return __atomic_load_n(state + t, __ATOMIC_RELAXED) == kFree; }
inline void Take(unsigned char* state, int t) { __atomic_store_n(state + t, kConsumed, __ATOMIC_RELAXED); }


// One call's decisions. The arrays are allocated on `memory` (the plan's
// record) in a fixed order, so that a limit refuses the same allocation
// whatever road runs; whatever is still held when the object goes is freed.
struct Decider
{
    Decider(const KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, Plan& plan, AheadJoin* join);
    ~Decider();
    Decider(const Decider&) = delete;
    Decider& operator=(const Decider&) = delete;

    // The steps in their order; returns the decisions' code.
    int Run();

    // Setup (KSVGeometry_Quadrangulate_Decide.cpp).
    bool CountTriangles();
    bool CountShares();
    void CountAlone();
    bool PlaceLists();
    bool AllocateWalk();
    void FillListsShares();
    void FillListsAlone();
    void MarkCorners();
    int Fail();
    int HandOver();

    // The one-thread road of a pass (KSVGeometry_Quadrangulate_Alone.cpp).
    void WalkAlone(int pass);

    // The team road of a pass (KSVGeometry_Quadrangulate_Ahead.cpp).
    void WalkTeam(int pass);
    bool FindAhead(int slot);
    void AheadOfBlock(int64_t blk, int slot, const CornerTest& cut, int keep);
    int PairsAhead(int v, int slot, const CornerTest& cut, int keep, PairAhead* kept);
    void WalkBlock(int64_t blk, const CornerTest& cut);
    void PickAtPivot(int v, const CornerTest& cut);
    template <typename Found>
    void Scan(int v, int slot, int afterT1, int afterT2, const CornerTest& cut, Found&& found);
    inline bool TryPair(int v, const Around& t1, const Around& t2, const CornerTest& cut,
                        __trianglePair__& out) const;
    float ScoreOf(__trianglePair__& w) const;
    void Emit(__trianglePair__& first, __trianglePair__& second);

    // A polygon's first node: three times its number when every polygon is
    // a triangle (no table kept).
    int64_t NodeOf(int64_t t) const { return nodeAt ? nodeAt[t] : 3 * t; }
    // The pivot's triangle `t` as seen from the pivot v.
    Around AroundOf(int t, int v) const { return AroundPivot(t, polyVInd + NodeOf(t), v, passBits[t] >> bitShift); }
    uint16_t* CountsOf(int s) const { return shareCounts + int64_t(s) * numVert; }
    void ShareOf(int s, int64_t& lo, int64_t& hi) const { ksvthread::ThreadShare(numPoly, shares, s, lo, hi); }

    // What the decisions read.
    KSVMemory& memory;
    Plan& plan;
    AheadJoin* join;
    const KSVVector3f* const pos;
    const int numVert, numPoly;
    const unsigned char* const polyNumNodes;
    const int* const polyVInd;
    const ksv_enum_threading threading;
    const float a, b;  // the normal angle and corner tolerance in radians

    // Triangles that can pair: three distinct corners, all of them vertices.
    // Anything else is left alone (and never indexes a per-vertex array).
    int64_t* nodeAt = nullptr;          // per-polygon first node
    unsigned char* state = nullptr;     // per polygon: kFree, kConsumed or kAside
    unsigned char* passBits = nullptr;  // per triangle: its angles passing the corner test (CornerPassBits)
    int64_t* listAt = nullptr;          // per vertex: triangle count, then list start (V + 1)
    int* lists = nullptr;               // per-vertex triangle lists, by polygon, ascending
    unsigned char* visited = nullptr;   // per vertex, on one thread: the walk has been at it in this pass
    int* pivotRows = nullptr;           // on one thread: the pivot's triangles (PivotRows)
    QuadPick* picks = nullptr;          // the quads made, in order
    Around* around = nullptr;           // the free triangles of the pivot at hand (one run per thread)
    PairAhead* ahead = nullptr;         // the team's first passing pairs, at most kKeptAhead per vertex
    uint32_t* firstAhead = nullptr;     // per vertex: its first pair in `ahead`
    unsigned char* numAhead = nullptr;  // per vertex: pairs kept ahead, | kMoreAhead
    PairAhead* blockAhead = nullptr;    // per thread: a block's pairs as they are found
    int* blockPivots = nullptr;         // per thread: the block's pivots that kept pairs
    std::unique_ptr<std::atomic<unsigned char>[]> blockDone;  // per polygon block: its pivots' pairs found
    uint16_t* shareCounts = nullptr;    // per share of the polygons: its counts per vertex (CountShares)

    // Polygons per block of pairs found ahead of the walk (2048 by default;
    // small where tests lower the grain, so that they see many blocks).
    const int64_t walkBlock;
    int shares = 1;             // the shares of the polygons counted side by side
    int64_t numTris = 0;        // the triangles that can pair
    int64_t nodes = 0;          // the corners of the mesh
    int64_t longest = 0;        // the longest per-vertex list
    int team = 1;               // the walk's threads: more than one for the team road
    int64_t blockPivotsMax = 0;  // the pivots of a block: at most one per corner
    int64_t numQuads = 0;

    // The passes.
    CornerTest passTest[2];  // half the caller's tolerance, then the caller's
    int bitShift = 0;        // the pass's bits in passBits
    bool plainScores = false;  // the scores' arc cosines one by one (no SSE2 road)
    NormalCut normalCut;
    // The team road's pass at hand: its blocks, its test and how many pairs
    // a pivot keeps; then, each on a line of its own so that taking a block
    // does not evict what the searching threads read, the next block to
    // search and the pairs placed in `ahead` so far.
    int64_t aheadBlocks = 0;
    const CornerTest* aheadCut = nullptr;
    int aheadKeep = 0;
    alignas(64) std::atomic<int64_t> nextBlock{0};
    alignas(64) std::atomic<int64_t> aheadUsed{0};
};

}  // namespace ksvquad
