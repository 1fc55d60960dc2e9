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

// Tests one pair around pivot v, T1 before T2; fills `out` (all but the
// score) and returns true when it passes.
__attribute__((always_inline)) inline bool ksvquad::Decider::TryPair(int v, const Around& t1, const Around& t2,
                                                                     const CornerTest& cut, __trianglePair__& out) const
{
    int at[4];  // P, Q, X, Y
    if (!CornersOf(v, t1, t2, out, at)) return false;
    const KSVVector3f& P = pos[at[0]];
    const KSVVector3f& Q = pos[at[1]];
    const KSVVector3f& X = pos[at[2]];
    const KSVVector3f& Y = pos[at[3]];
    if (!CornersPass(P, Q, X, Y, cut)) return false;
    if (NormalsApart((P - X).Cross(Q - X), (Q - Y).Cross(P - Y), a, normalCut)) return false;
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
void ksvquad::Decider::Scan(int v, int slot, int afterT1, int afterT2, const CornerTest& cut, Found&& found)
{
    Around* const freeTris = around + longest * slot;
    const int* list = lists + listAt[v];
    const int64_t len = listAt[v + 1] - listAt[v];
    int64_t n = 0;
    // Each triangle is written at the next place, which moves on only
    // when it is free and one of its angles at the two corners besides
    // the pivot passes (one that passes at neither is in no passing
    // pair here): no branch on whether it is.
    for (int64_t i = 0; i < len; ++i) {
        const Around t = AroundOf(list[i], v);
        freeTris[n] = t;
        n += IsFree(state, list[i]) & (t.nextPasses | t.prevPasses);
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
float ksvquad::Decider::ScoreOf(__trianglePair__& w) const
{
    if (w.scored) return w.score;
    return MeasurePairScore(w, polyVInd, pos, [this](int64_t t) { return NodeOf(t); }, plainScores);
}

// Of the first two passing pairs the one closer to a rectangle (equal
// scores keep the first): its triangles are taken.
void ksvquad::Decider::Emit(__trianglePair__& first, __trianglePair__& second)
{
    const __trianglePair__& w = second.set && ScoreOf(first) > ScoreOf(second) ? second : first;
    picks[numQuads++] = {w.t1, w.t2, w.q1, w.x1, w.p1, w.y2};
    Take(state, w.t1);
    Take(state, w.t2);
}

// Ahead of the walk, on the team: a pivot's first passing pairs among its
// triangles free at the time, all scored when there are two or more
// (whichever two of them the walk finds still free, it compares them without
// scoring on its own thread). Triangles only ever get taken, so the walk's
// pairs at the pivot are these with both triangles still free, then those
// its scan finds after them; a pivot with none never makes a quad in this
// pass. Its pairs go to `kept`; it returns how many.
int ksvquad::Decider::PairsAhead(int v, int slot, const CornerTest& cut, int keep, PairAhead* kept)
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
    numAhead[v] = static_cast<unsigned char>(k | (more ? kMoreAhead : 0));
    return k;
}

// The pivots of polygon block `blk` found ahead: each vertex at the first
// triangle of its list, which comes before any triangle the walk can visit
// it from. The block's pairs are gathered on the thread, then placed
// together in `ahead` at the next free place.
void ksvquad::Decider::AheadOfBlock(int64_t blk, int slot, const CornerTest& cut, int keep)
{
    PairAhead* const found = blockAhead + kKeptAhead * blockPivotsMax * slot;
    int* const pivots = blockPivots + blockPivotsMax * slot;
    int64_t numFound = 0, numPivots = 0;
    for (int64_t p = blk * walkBlock, end = std::min<int64_t>(numPoly, p + walkBlock); p < end; ++p) {
        if (__atomic_load_n(state + p, __ATOMIC_RELAXED) == kAside) continue;
        const int* tc = polyVInd + NodeOf(p);
        for (int c = 0; c < 3; ++c) {
            const int v = tc[c];
            if (lists[listAt[v]] != p) continue;
            const int k = PairsAhead(v, slot, cut, keep, found + numFound);
            if (!k) continue;
            firstAhead[v] = static_cast<uint32_t>(numFound);
            pivots[numPivots++] = v;
            numFound += k;
        }
    }
    const int64_t at = aheadUsed.fetch_add(numFound, std::memory_order_relaxed);
    std::memcpy(ahead + at, found, sizeof(PairAhead) * size_t(numFound));
    for (int64_t i = 0; i < numPivots; ++i) firstAhead[pivots[i]] += static_cast<uint32_t>(at);
}

// Finds the pairs of the pass's next block not yet taken, on search slot
// `slot`; false once none is left.
bool ksvquad::Decider::FindAhead(int slot)
{
    const int64_t blk = nextBlock.fetch_add(1, std::memory_order_relaxed);
    if (blk >= aheadBlocks) return false;
    AheadOfBlock(blk, slot, *aheadCut, aheadKeep);
    blockDone[blk].store(1, std::memory_order_release);
    return true;
}

// At pivot v, once per pass: its first two pairs still free, from those
// found ahead first, then from its own scan after them when there may be
// more; the closer to a rectangle is made.
void ksvquad::Decider::PickAtPivot(int v, const CornerTest& cut)
{
    // A pivot with no pairs ahead would make nothing; one visited is marked
    // in its count.
    unsigned char& mark = numAhead[v];
    if (!mark || (mark & kVisitedAhead)) return;
    mark |= kVisitedAhead;
    __trianglePair__ first, second;
    auto take = [&](const __trianglePair__& pair) {
        (first.set ? second : first) = pair;
        return !second.set;
    };
    const unsigned char info = mark;
    const int count = info & kCountAhead;
    const PairAhead* kept = ahead + firstAhead[v];
    int afterT1 = -1, afterT2 = -1;
    for (int k = 0; k < count && !second.set; ++k) {
        const PairAhead& f = kept[k];
        const int t1 = f.t1, t2 = f.t2;
        afterT1 = t1, afterT2 = t2;
        if (state[t1] != kFree || state[t2] != kFree) continue;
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
void ksvquad::Decider::WalkBlock(int64_t blk, const CornerTest& cut)
{
    for (int64_t p = blk * walkBlock, end = std::min<int64_t>(numPoly, p + walkBlock); p < end; ++p) {
        // The counts and first pairs of the corners a few polygons on, ahead
        // of need.
        if (p + 8 < numPoly && state[p + 8] != kAside)
            for (const int* tc = polyVInd + NodeOf(p + 8), *tcEnd = tc + 3; tc < tcEnd; ++tc) {
                __builtin_prefetch(numAhead + *tc);
                __builtin_prefetch(firstAhead + *tc);
            }
        if (state[p] != kFree) continue;
        const int* corners = polyVInd + NodeOf(p);
        for (int c = 0; c < 3; ++c) PickAtPivot(corners[c], cut);
    }
}

// One pass on the team. The strict pass takes most pivots' first pairs; in
// the second many of the pairs found ahead are taken by the time their pivot
// comes, so more are kept.
void ksvquad::Decider::WalkTeam(int pass)
{
    const CornerTest& cut = passTest[pass];
    aheadCut = &cut;
    aheadKeep = pass == 0 ? 4 : kKeptAhead;
    aheadBlocks = (numPoly + walkBlock - 1) / walkBlock;
    nextBlock.store(0, std::memory_order_relaxed);
    aheadUsed.store(0, std::memory_order_relaxed);
    const int64_t blocks = aheadBlocks;
    for (int64_t blk = 0; blk < blocks; ++blk) blockDone[blk].store(0, std::memory_order_relaxed);
    if (join)
        join->Open([](void* context, int slot) { return static_cast<Decider*>(context)->FindAhead(slot); }, this,
                   team);
#pragma omp parallel num_threads(team)
    {
        if (omp_get_thread_num() != 0) {
            while (FindAhead(omp_get_thread_num())) {
            }
        } else {
            for (int64_t blk = 0; blk < blocks; ++blk) {
                // Waiting on a block another thread holds: on a busy
                // machine that thread may be off its core, so the wait
                // soon gives the core away.
                for (int spins = 0; !blockDone[blk].load(std::memory_order_acquire);)
                    if (!FindAhead(0)) {
                        if (++spins < 256)
                            KSVSpinPause();
                        else
                            std::this_thread::yield();
                    }
                WalkBlock(blk, cut);
            }
        }
    }
    if (join) join->Close();
}
