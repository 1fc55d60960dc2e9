// The quadrangulation's team road: the calling thread walks while the others
// find the pairs ahead of it, block by block in polygon order; it walks a
// block once every block up to it is done, and finds pairs itself when the
// others fall behind. Threads of an AheadJoin may join the search.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Decide.h"

namespace ksvquad {
namespace {

// One pass on the team: what it reads, and the pass's own values (its
// corner test, its angle bits, how many pairs a pivot keeps ahead, its
// blocks). The strict pass takes most pivots' first pairs; in the second
// many of the pairs found ahead are taken by the time their pivot comes, so
// more are kept.
class TeamPass
{
public:
    TeamPass(const DecideMesh& mesh, const PairableTriangles& tris, const TriangleLists& lists, WalkArrays& arrays,
             const PassTests& tests, int pass, int64_t walkBlock, int64_t made)
        : m_pos(mesh.pos),
          m_polyVInd(mesh.polyVInd),
          m_numPoly(mesh.numPoly),
          m_nodeAt(tris.nodeAt.get()),
          m_state(tris.state.get()),
          m_passBits(arrays.passBits.get()),
          m_lists(lists.tris.get()),
          m_listAt(lists.at.get()),
          m_longest(lists.longest),
          m_around(arrays.around.get()),
          m_ahead(arrays.onTeam.ahead.get()),
          m_firstAhead(arrays.onTeam.firstAhead.get()),
          m_numAhead(arrays.onTeam.numAhead.get()),
          m_blockAhead(arrays.onTeam.blockAhead.get()),
          m_blockPivots(arrays.onTeam.blockPivots.get()),
          m_blockDone(arrays.onTeam.blockDone.get()),
          m_blockPivotsMax(arrays.onTeam.blockPivotsMax),
          m_picks(arrays.picks.get()),
          m_team(arrays.team),
          m_walkBlock(walkBlock),
          m_blocks((mesh.numPoly + walkBlock - 1) / walkBlock),
          m_cut(tests.corner[pass]),
          m_normal(tests.normal),
          m_maxAngle(tests.maxAngle),
          m_plainScores(tests.plainScores),
          m_bitShift(3 * pass),
          m_keep(pass == 0 ? 4 : kKeptAhead),
          m_numQuads(made)
    {
    }
    TeamPass(const TeamPass&) = delete;
    TeamPass& operator=(const TeamPass&) = delete;

    // The pass, with the threads of `join` (or null) helping the search;
    // returns the quads made, counted on from `made`.
    int64_t Walk(AheadJoin* join);

private:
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
    int64_t NodeOf(int64_t t) const { return m_nodeAt ? m_nodeAt[t] : 3 * t; }
    // The pivot's triangle `t` as seen from the pivot v.
    Around AroundOf(int t, int v) const
    {
        return AroundPivot(t, m_polyVInd + NodeOf(t), v, m_passBits[t] >> m_bitShift);
    }

    const KSVVector3f* const m_pos;
    const int* const m_polyVInd;
    const int m_numPoly;
    const int64_t* const m_nodeAt;
    unsigned char* const m_state;
    const unsigned char* const m_passBits;
    const int* const m_lists;
    const int64_t* const m_listAt;
    const int64_t m_longest;
    Around* const m_around;
    PairAhead* const m_ahead;
    uint32_t* const m_firstAhead;
    unsigned char* const m_numAhead;
    PairAhead* const m_blockAhead;
    int* const m_blockPivots;
    std::atomic<unsigned char>* const m_blockDone;
    const int64_t m_blockPivotsMax;
    QuadPick* const m_picks;
    const int m_team;
    const int64_t m_walkBlock;
    const int64_t m_blocks;
    const CornerTest& m_cut;
    const NormalCut m_normal;
    const float m_maxAngle;
    const bool m_plainScores;
    const int m_bitShift;  // the pass's bits in the angle bits
    const int m_keep;      // the pairs a pivot keeps ahead at most
    int64_t m_numQuads;
    // Each on a line of its own, so that taking a block does not evict what
    // the searching threads read: the next block to search and the pairs
    // placed in `ahead` so far.
    alignas(64) std::atomic<int64_t> m_nextBlock{0};
    alignas(64) std::atomic<int64_t> m_aheadUsed{0};
};

// Tests one pair around pivot v, T1 before T2; fills `out` (all but the
// score) and returns true when it passes.
__attribute__((always_inline)) inline bool TeamPass::TryPair(int v, const Around& t1, const Around& t2,
                                                             const CornerTest& cut, __trianglePair__& out) const
{
    int at[4];  // P, Q, X, Y
    if (!CornersOf(v, t1, t2, out, at)) return false;
    const KSVVector3f& P = m_pos[at[0]];
    const KSVVector3f& Q = m_pos[at[1]];
    const KSVVector3f& X = m_pos[at[2]];
    const KSVVector3f& Y = m_pos[at[3]];
    if (!CornersPass(P, Q, X, Y, cut)) return false;
    if (NormalsApart(P, Q, X, Y, m_maxAngle, m_normal)) return false;
    out.set = true;
    out.scored = false;
    return true;
}

// The passing pairs of pivot v among its triangles free now, in the walk's
// order (T1 before T2 in the pivot's list, T1 first), after the pair of
// polygons (afterT1, afterT2): found(pair) until it returns false. The lists
// run in polygon order, so the pairs come in the order of their polygons.
// Runs on thread `slot`'s buffer.
template <typename Found>
void TeamPass::Scan(int v, int slot, int afterT1, int afterT2, const CornerTest& cut, Found&& found)
{
    Around* const freeTris = m_around + m_longest * slot;
    const int* list = m_lists + m_listAt[v];
    const int64_t len = m_listAt[v + 1] - m_listAt[v];
    int64_t n = 0;
    // Each triangle is written at the next place, which moves on only
    // when it is free and one of its angles at the two corners besides
    // the pivot passes (one that passes at neither is in no passing
    // pair here): no branch on whether it is.
    for (int64_t i = 0; i < len; ++i) {
        const Around t = AroundOf(list[i], v);
        freeTris[n] = t;
        n += IsFree(m_state, list[i]) & (t.nextPasses | t.prevPasses);
    }
    for (int64_t i = 0; i + 1 < n; ++i) {
        if (freeTris[i].t < afterT1) continue;
        for (int64_t j = i + 1; j < n; ++j) {
            if (freeTris[i].t == afterT1 && freeTris[j].t <= afterT2) continue;
            __trianglePair__ cand;
            if (!TryPair(v, freeTris[i], freeTris[j], cut, cand)) continue;
            if (!found(cand)) return;
        }
    }
}

// The mean of a passing pair's four corner deviations.
float TeamPass::ScoreOf(__trianglePair__& w) const
{
    if (w.scored) return w.score;
    return MeasurePairScore(w, m_polyVInd, m_pos, [this](int64_t t) { return NodeOf(t); }, m_plainScores);
}

// Of the first two passing pairs the one closer to a rectangle (equal
// scores keep the first): its triangles are taken.
void TeamPass::Emit(__trianglePair__& first, __trianglePair__& second)
{
    const __trianglePair__& w = second.set && ScoreOf(first) > ScoreOf(second) ? second : first;
    m_picks[m_numQuads++] = {w.t1, w.t2, w.q1, w.x1, w.p1, w.y2};
    Take(m_state, w.t1);
    Take(m_state, w.t2);
}

// Ahead of the walk, on the team: a pivot's first passing pairs among its
// triangles free at the time, all scored when there are two or more
// (whichever two of them the walk finds still free, it compares them without
// scoring on its own thread). Triangles only ever get taken, so the walk's
// pairs at the pivot are these with both triangles still free, then those
// its scan finds after them; a pivot with none never makes a quad in this
// pass. Its pairs go to `kept`; it returns how many.
int TeamPass::PairsAhead(int v, int slot, const CornerTest& cut, int keep, PairAhead* kept)
{
    int k = 0;
    bool more = false;
    __trianglePair__ all[kKeptAhead];
    Scan(v, slot, -1, -1, cut, [&](const __trianglePair__& pair) {
        all[k] = pair;
        kept[k++] = {pair.t1, pair.t2, 0.0f,
                     static_cast<unsigned char>(pair.q1 | pair.x1 << 2 | pair.p1 << 4 | pair.y2 << 6), false};
        // Whether there are more is left to the walk.
        more = k == keep;
        return !more;
    });
    if (k >= 2)
        for (int i = 0; i < k; ++i) {
            kept[i].score = ScoreOf(all[i]);
            kept[i].scored = true;
        }
    m_numAhead[v] = static_cast<unsigned char>(k | (more ? kMoreAhead : 0));
    return k;
}

// The pivots of polygon block `blk` found ahead: each vertex at the first
// triangle of its list, which comes before any triangle the walk can visit
// it from. The block's pairs are gathered on the thread, then placed
// together in `ahead` at the next free place.
void TeamPass::AheadOfBlock(int64_t blk, int slot, const CornerTest& cut, int keep)
{
    PairAhead* const found = m_blockAhead + kKeptAhead * m_blockPivotsMax * slot;
    int* const pivots = m_blockPivots + m_blockPivotsMax * slot;
    int64_t numFound = 0, numPivots = 0;
    for (int64_t p = blk * m_walkBlock, end = std::min<int64_t>(m_numPoly, p + m_walkBlock); p < end; ++p) {
        if (__atomic_load_n(m_state + p, __ATOMIC_RELAXED) == kAside) continue;
        const int* tc = m_polyVInd + NodeOf(p);
        for (int c = 0; c < 3; ++c) {
            const int v = tc[c];
            if (m_lists[m_listAt[v]] != p) continue;
            const int k = PairsAhead(v, slot, cut, keep, found + numFound);
            if (!k) continue;
            m_firstAhead[v] = static_cast<uint32_t>(numFound);
            pivots[numPivots++] = v;
            numFound += k;
        }
    }
    const int64_t at = m_aheadUsed.fetch_add(numFound, std::memory_order_relaxed);
    std::memcpy(m_ahead + at, found, sizeof(PairAhead) * size_t(numFound));
    for (int64_t i = 0; i < numPivots; ++i) m_firstAhead[pivots[i]] += static_cast<uint32_t>(at);
}

// Finds the pairs of the pass's next block not yet taken, on search slot
// `slot`; false once none is left.
bool TeamPass::FindAhead(int slot)
{
    const int64_t blk = m_nextBlock.fetch_add(1, std::memory_order_relaxed);
    if (blk >= m_blocks) return false;
    AheadOfBlock(blk, slot, m_cut, m_keep);
    m_blockDone[blk].store(1, std::memory_order_release);
    return true;
}

// At pivot v, once per pass: its first two pairs still free, from those
// found ahead first, then from its own scan after them when there may be
// more; the closer to a rectangle is made.
void TeamPass::PickAtPivot(int v, const CornerTest& cut)
{
    // A pivot with no pairs ahead would make nothing; one visited is marked
    // in its count.
    unsigned char& mark = m_numAhead[v];
    if (!mark || (mark & kVisitedAhead)) return;
    mark |= kVisitedAhead;
    __trianglePair__ first, second;
    auto take = [&](const __trianglePair__& pair) {
        (first.set ? second : first) = pair;
        return !second.set;
    };
    const unsigned char info = mark;
    const int count = info & kCountAhead;
    const PairAhead* kept = m_ahead + m_firstAhead[v];
    int afterT1 = -1, afterT2 = -1;
    for (int k = 0; k < count && !second.set; ++k) {
        const PairAhead& f = kept[k];
        const int t1 = f.t1, t2 = f.t2;
        afterT1 = t1, afterT2 = t2;
        if (m_state[t1] != kFree || m_state[t2] != kFree) continue;
        __trianglePair__ pair;
        pair.set = true;
        pair.scored = f.scored;
        pair.score = f.score;
        pair.t1 = t1, pair.t2 = t2;
        pair.q1 = f.corners & 3, pair.x1 = (f.corners >> 2) & 3;
        pair.p1 = (f.corners >> 4) & 3, pair.y2 = (f.corners >> 6) & 3;
        take(pair);
    }
    if ((info & kMoreAhead) && !second.set) Scan(v, 0, afterT1, afterT2, cut, take);
    if (first.set) Emit(first, second);
}

// The walk through polygon block `blk`, on the calling thread, once its
// pairs are found.
void TeamPass::WalkBlock(int64_t blk, const CornerTest& cut)
{
    for (int64_t p = blk * m_walkBlock, end = std::min<int64_t>(m_numPoly, p + m_walkBlock); p < end; ++p) {
        // The counts and first pairs of the corners a few polygons on, ahead
        // of need.
        if (p + 8 < m_numPoly && m_state[p + 8] != kAside)
            for (const int* tc = m_polyVInd + NodeOf(p + 8), *tcEnd = tc + 3; tc < tcEnd; ++tc) {
                __builtin_prefetch(m_numAhead + *tc);
                __builtin_prefetch(m_firstAhead + *tc);
            }
        if (m_state[p] != kFree) continue;
        const int* corners = m_polyVInd + NodeOf(p);
        for (int c = 0; c < 3; ++c) PickAtPivot(corners[c], cut);
    }
}

int64_t TeamPass::Walk(AheadJoin* join)
{
    const int64_t blocks = m_blocks;
    for (int64_t blk = 0; blk < blocks; ++blk) m_blockDone[blk].store(0, std::memory_order_relaxed);
    if (join)
        join->Open([](void* context, int slot) { return static_cast<TeamPass*>(context)->FindAhead(slot); }, this,
                   m_team);
#pragma omp parallel num_threads(m_team)
    {
        if (omp_get_thread_num() != 0) {
            while (FindAhead(omp_get_thread_num())) {
            }
        } else {
            for (int64_t blk = 0; blk < blocks; ++blk) {
                // Waiting on a block another thread holds: on a busy
                // machine that thread may be off its core, so the wait
                // soon gives the core away.
                for (int spins = 0; !m_blockDone[blk].load(std::memory_order_acquire);)
                    if (!FindAhead(0)) {
                        if (++spins < 256)
                            KSVSpinPause();
                        else
                            std::this_thread::yield();
                    }
                WalkBlock(blk, m_cut);
            }
        }
    }
    if (join) join->Close();
    return m_numQuads;
}

}  // namespace
}  // namespace ksvquad

int64_t ksvquad::Decider::WalkTeam(int pass, const PairableTriangles& tris, const TriangleLists& lists,
                                   WalkArrays& arrays, const PassTests& tests, int64_t made) const
{
    TeamPass teamPass(m_mesh, tris, lists, arrays, tests, pass, m_walkBlock, made);
    return teamPass.Walk(m_join);
}
