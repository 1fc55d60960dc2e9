#pragma once
// The quadrangulation's decisions as one object per call, its steps and
// what each step hands the next: the setup steps (triangle states, per-vertex
// lists, angle bits), then each pass on one of two roads: the one-thread walk
// (WalkAlone) or, on a team, the walk fed with pairs found ahead of it
// (WalkTeam); both take the same pairs in the same order. Shared by the
// setup, the one-thread road and the team road, each in its own file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVOwnedArray.h"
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
#if KSV_SSE2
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


// What the decisions read of the mesh, with the angles in radians.
struct DecideMesh
{
    const KSVVector3f* pos;
    int numVert, numPoly;
    const unsigned char* polyNumNodes;
    const int* polyVInd;
    ksv_enum_threading threading;
    float a, b;  // the normal angle and corner tolerance
};

// The triangles that can pair: three distinct corners, all of them vertices.
// Anything else is left alone (and never indexes a per-vertex array). Made by
// the count; its arrays go to the plan at the end.
struct PairableTriangles
{
    explicit PairableTriangles(KSVMemory& rec) : nodeAt(rec), state(rec) {}
    // per polygon: its first node; empty when every polygon is a triangle
    // (its first node is then three times its number)
    ksvmem::OwnedArray<int64_t> nodeAt;
    ksvmem::OwnedArray<unsigned char> state;  // per polygon: kFree, kConsumed or kAside
    int64_t numTris = 0;  // the triangles that can pair
    int64_t nodes = 0;    // the corners of the mesh

    int64_t NodeOf(int64_t t) const { return nodeAt ? nodeAt[t] : 3 * t; }
};

// Per vertex the count of its triangles (V + 1 entries, the last unused);
// when the shares of the polygons counted side by side, also each share's
// 16-bit counts, turned into the places of its first entries in each list.
struct TriangleCounts
{
    explicit TriangleCounts(KSVMemory& rec) : perVertex(rec), shareCounts(rec) {}
    ksvmem::OwnedArray<int64_t> perVertex;
    ksvmem::OwnedArray<uint16_t> shareCounts;
    int shares = 1;
};

// What counting leaves: the triangles, and the counts for the lists; `ok`
// false when an allocation was refused.
struct Counted
{
    PairableTriangles tris;
    TriangleCounts counts;
    bool ok = false;

private:
    friend class Decider;
    explicit Counted(KSVMemory& rec) : tris(rec), counts(rec) {}
};

// The lists' places, made of the counts (the same block): each vertex's list
// start, the longest list and whether any vertex has two triangles.
struct ListPlaces
{
    ksvmem::OwnedArray<int64_t> start;  // V + 1
    ksvmem::OwnedArray<uint16_t> shareCounts;
    int shares;
    int64_t longest = 0;
    bool anyShared = false;

private:
    friend class Decider;
    explicit ListPlaces(TriangleCounts&& counts)
        : start(std::move(counts.perVertex)), shareCounts(std::move(counts.shareCounts)), shares(counts.shares)
    {
    }
};

// The per-vertex triangle lists, by polygon, ascending: vertex v's from
// at[v] to at[v + 1].
struct TriangleLists
{
    ksvmem::OwnedArray<int64_t> at;  // V + 1
    ksvmem::OwnedArray<int> tris;
    int64_t longest;  // the longest list

private:
    friend class Decider;
    TriangleLists(ksvmem::OwnedArray<int64_t>&& starts, ksvmem::OwnedArray<int>&& storage, int64_t longestList)
        : at(std::move(starts)), tris(std::move(storage)), longest(longestList)
    {
    }
};

// The one-thread walk's own arrays.
struct AloneArrays
{
    explicit AloneArrays(KSVMemory& rec) : visited(rec), pivotRows(rec) {}
    ksvmem::OwnedArray<unsigned char> visited;  // per vertex: the walk has been at it in this pass
    ksvmem::OwnedArray<int> pivotRows;          // the pivot's triangles (PivotRows)
};

// The team road's own arrays.
struct TeamArrays
{
    explicit TeamArrays(KSVMemory& rec)
        : ahead(rec), firstAhead(rec), numAhead(rec), blockAhead(rec), blockPivots(rec)
    {
    }
    ksvmem::OwnedArray<PairAhead> ahead;         // the first passing pairs, at most kKeptAhead per vertex
    ksvmem::OwnedArray<uint32_t> firstAhead;     // per vertex: its first pair in `ahead`
    ksvmem::OwnedArray<unsigned char> numAhead;  // per vertex: pairs kept ahead, | kMoreAhead
    ksvmem::OwnedArray<PairAhead> blockAhead;    // per search slot: a block's pairs as they are found
    ksvmem::OwnedArray<int> blockPivots;         // per search slot: the block's pivots that kept pairs
    std::unique_ptr<std::atomic<unsigned char>[]> blockDone;  // per polygon block: its pivots' pairs found
    int64_t blockPivotsMax = 0;  // the pivots of a block: at most one per corner
};

// What the walk of either road needs beside the lists: the lists' storage
// until they are filled, every triangle's angle bits, the quads made and each
// search slot's triangles at the pivot; `team` threads walk (more than one:
// the team road, whose arrays are then held, else the one-thread walk's).
// `ok` false when an allocation was refused.
struct WalkArrays
{
    ksvmem::OwnedArray<int> lists;
    ksvmem::OwnedArray<unsigned char> passBits;  // per triangle: its angles passing each pass's corner test
    ksvmem::OwnedArray<QuadPick> picks;          // the quads made, in order
    ksvmem::OwnedArray<Around> around;           // per search slot: the free triangles of the pivot at hand
    int team = 1;
    AloneArrays alone;
    TeamArrays onTeam;
    bool ok = false;

private:
    friend class Decider;
    explicit WalkArrays(KSVMemory& rec) : lists(rec), passBits(rec), picks(rec), around(rec), alone(rec), onTeam(rec) {}
};

// The passes' tests, once every triangle's angle bits for them are marked:
// the corner tests (half the caller's tolerance, then the caller's), the
// normal test, and whether the scores take their arc cosines one by one.
struct PassTests
{
    CornerTest corner[2];
    NormalCut normal;
    float maxAngle;
    bool plainScores;

private:
    friend class Decider;
    PassTests() = default;
};

// One call's decisions, as its steps: each takes what the steps before it
// made, so that they cannot run in another order. The arrays are allocated
// on the plan's record in a fixed order, so that a limit refuses the same
// allocation whatever road runs; each step's arrays free themselves.
class Decider
{
public:
    Decider(const KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, Plan& plan, AheadJoin* join);
    Decider(const Decider&) = delete;
    Decider& operator=(const Decider&) = delete;

    // The steps in their order; returns the decisions' code.
    int Run();

private:
    // Setup (KSVGeometry_Quadrangulate_Decide.cpp).
    Counted CountTriangles() const;
    bool CountShares(Counted& out) const;
    void CountAlone(Counted& out) const;
    ListPlaces PlaceLists(TriangleCounts&& counts) const;
    WalkArrays AllocateWalk(const PairableTriangles& tris, const ListPlaces& places) const;
    TriangleLists FillLists(const PairableTriangles& tris, ListPlaces&& places, ksvmem::OwnedArray<int>&& storage) const;
    PassTests MarkCorners(const PairableTriangles& tris, unsigned char* passBits) const;
    int Fail();
    int HandOver(PairableTriangles&& tris, ksvmem::OwnedArray<QuadPick>&& picks, int64_t numQuads);

    // A pass on one road; each returns the quads made, counted on from
    // `made`. The one-thread road (KSVGeometry_Quadrangulate_Alone.cpp):
    int64_t WalkAlone(int pass, const PairableTriangles& tris, TriangleLists& lists, WalkArrays& arrays,
                      const PassTests& tests, int64_t made) const;
    // The team road (KSVGeometry_Quadrangulate_Ahead.cpp).
    int64_t WalkTeam(int pass, const PairableTriangles& tris, const TriangleLists& lists, WalkArrays& arrays,
                     const PassTests& tests, int64_t made) const;

    KSVMemory& m_memory;
    Plan& m_plan;
    AheadJoin* const m_join;
    const DecideMesh m_mesh;
    // Polygons per block of pairs found ahead of the walk (2048 by default;
    // small where tests lower the grain, so that they see many blocks).
    const int64_t m_walkBlock;
};

}  // namespace ksvquad
