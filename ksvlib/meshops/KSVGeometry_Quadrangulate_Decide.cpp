// The quadrangulation's decisions: the setup every road shares (triangle
// states, per-vertex triangle lists, the corner tests' angle bits), the
// passes on the road the mesh's threading gives, and the hand-over of the
// quads to the plan.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Decide.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Internal.h"

ksvquad::Decider::Decider(const KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, Plan& plan_,
                          AheadJoin* join_)
    : memory(*plan_.rec),
      plan(plan_),
      join(join_),
      pos(g.vertPos),
      numVert(g.numVert),
      numPoly(g.numPoly),
      polyNumNodes(g.polyNumNodes),
      polyVInd(g.polyVInd),
      threading(g.threading),
      a(maxNormalAngle * static_cast<float>(3.14159265358979323846 / 180.0)),
      b(maxCornerDeviation * static_cast<float>(3.14159265358979323846 / 180.0)),
      walkBlock(std::max<int64_t>(16, ksvthread::TeamGrain() / 64))
{
}

ksvquad::Decider::~Decider()
{
    ksvmem::Free(memory, shareCounts);
    ksvmem::Free(memory, nodeAt);
    ksvmem::Free(memory, state);
    ksvmem::Free(memory, passBits);
    ksvmem::Free(memory, listAt);
    ksvmem::Free(memory, lists);
    ksvmem::Free(memory, visited);
    ksvmem::Free(memory, pivotRows);
    ksvmem::Free(memory, picks);
    ksvmem::Free(memory, around);
    ksvmem::Free(memory, ahead);
    ksvmem::Free(memory, firstAhead);
    ksvmem::Free(memory, numAhead);
    ksvmem::Free(memory, blockAhead);
    ksvmem::Free(memory, blockPivots);
}

int ksvquad::Decider::Run()
{
    if (!CountTriangles()) return Fail();
    if (!PlaceLists()) return 0;
    if (!AllocateWalk()) return Fail();
    if (shareCounts)
        FillListsShares();
    else
        FillListsAlone();
    MarkCorners();
    for (int pass = 0; pass < 2; ++pass) {
        bitShift = 3 * pass;
        if (team <= 1)
            WalkAlone(pass);
        else
            WalkTeam(pass);
    }
    return HandOver();
}

int ksvquad::Decider::Fail()
{
    plan.code = ksverr::kMemory;
    return plan.code;
}

// Each polygon's first node and state, and per vertex its triangles' count,
// which becomes the start of its list (PlaceLists). On a team the shares of
// the polygons count side by side (CountShares); else, or when they cannot,
// the calling thread counts (CountAlone).
bool ksvquad::Decider::CountTriangles()
{
    // When every polygon is a triangle, a polygon's first node is three
    // times its number: no table is kept, and finding a triangle's corners
    // takes one read less.
    const bool allTriangles =
        std::all_of(polyNumNodes, polyNumNodes + numPoly, [](unsigned char n) { return n == 3; });
    if (!allTriangles) nodeAt = ksvmem::Alloc<int64_t>(memory, numPoly);
    state = ksvmem::Alloc<unsigned char>(memory, numPoly);
    listAt = ksvmem::AllocZero<int64_t>(memory, static_cast<int64_t>(numVert) + 1);
    if ((!allTriangles && !nodeAt) || !state || !listAt) return false;
    shares = ksvthread::TeamFor(threading, numPoly);
    if (!CountShares()) CountAlone();
    return true;
}

// Each share of the polygons counts into its own 16-bit counts, which become
// the places of the share's first entries within each list, so that the
// shares fill the lists side by side, each list in polygon order. False when
// there are no shares, or a vertex has more triangles than the counts hold:
// then the calling thread counts them all.
bool ksvquad::Decider::CountShares()
{
    shareCounts = shares > 1 ? ksvmem::AllocZero<uint16_t>(memory, int64_t(shares) * numVert) : nullptr;
    if (!shareCounts) return false;
    // Each share's first node (the shares are blocks of this length).
    const std::vector<int64_t> shareNodes =
        ksvthread::PolygonBlockFirstNodes(numPoly, polyNumNodes, (numPoly + shares - 1) / shares);
    std::vector<int64_t> shareTris(static_cast<size_t>(shares), 0);
    std::atomic<bool> full{false};
#pragma omp parallel for schedule(static, 1) num_threads(shares)
    for (int s = 0; s < shares; ++s) {
        int64_t lo, hi, tris = 0;
        ShareOf(s, lo, hi);
        if (lo == hi) continue;
        int64_t at = shareNodes[static_cast<size_t>(s)];
        uint16_t* count = CountsOf(s);
        bool over = false;
        for (int64_t p = lo; p < hi; ++p) {
            if (nodeAt) nodeAt[p] = at;
            const int* idx = polyVInd + at;
            if (polyNumNodes[p] == 3 && !ksvdyn::TriangleIsIllegal(idx, numVert)) {
                state[p] = kFree;
                ++tris;
                for (int c = 0; c < 3; ++c) over |= ++count[idx[c]] == 0;
            } else {
                state[p] = kAside;
            }
            at += polyNumNodes[p];
        }
        shareTris[s] = tris;
        if (over) full.store(true, std::memory_order_relaxed);
    }
    for (int s = 0; s < shares; ++s) numTris += shareTris[s];
    nodes = NodeOf(numPoly - 1) + polyNumNodes[numPoly - 1];
    ksvthread::ForBlocks(threading, numVert, [&](int64_t lo, int64_t hi) {
        bool over = false;
        for (int64_t v = lo; v < hi; ++v) {
            int64_t n = 0;
            for (int s = 0; s < shares; ++s) {
                uint16_t& c = CountsOf(s)[v];
                const int64_t here = c;
                c = static_cast<uint16_t>(n);
                n += here;
            }
            over |= n > 0xffff;
            listAt[v] = n;
        }
        if (over) full.store(true, std::memory_order_relaxed);
    });
    if (!full.load(std::memory_order_relaxed)) return true;
    std::memset(listAt, 0, sizeof(int64_t) * size_t(numVert));
    ksvmem::Free(memory, shareCounts);
    numTris = 0;
    return false;
}

void ksvquad::Decider::CountAlone()
{
    nodes = 0;
    for (int p = 0; p < numPoly; ++p) {
        if (nodeAt) nodeAt[p] = nodes;
        const int* idx = polyVInd + nodes;
        if (polyNumNodes[p] == 3 && !ksvdyn::TriangleIsIllegal(idx, numVert)) {
            state[p] = kFree;
            ++numTris;
            for (int c = 0; c < 3; ++c) ++listAt[idx[c]];
        } else {
            state[p] = kAside;
        }
        nodes += polyNumNodes[p];
    }
}

// The counts become the lists' starts. False when no vertex has two
// triangles: then no pair can be made.
bool ksvquad::Decider::PlaceLists()
{
    bool shared = false;
    int64_t start = 0;
    for (int v = 0; v < numVert; ++v) {
        const int64_t n = listAt[v];
        shared |= n >= 2;
        longest = std::max(longest, n);
        listAt[v] = start;
        start += n;
    }
    listAt[numVert] = start;
    return shared;
}

// The lists, the picks and what the pass's road needs: on the team the
// pairs found ahead and the blocks' marks, on one thread the walk's marks and
// rows.
bool ksvquad::Decider::AllocateWalk()
{
    lists = ksvmem::Alloc<int>(memory, 3 * numTris);
    passBits = ksvmem::Alloc<unsigned char>(memory, numPoly);
    const int64_t maxQuads = numTris / 2;
    picks = ksvmem::Alloc<QuadPick>(memory, maxQuads);
    // On the team every pivot's first pairs are found ahead of the walk,
    // which picks among them in the order it would have found them.
    // (With more pairs than 32 bits can place, on the calling thread.)
    team = int64_t(kKeptAhead) * numVert > int64_t(UINT32_MAX) ? 1 : ksvthread::TeamFor(threading, 3 * numTris);
    blockPivotsMax = 3 * walkBlock;
    // Search slots: the team's, then those of threads that join it.
    const int slots = team + (join && team > 1 ? join->Threads() : 0);
    around = ksvmem::Alloc<Around>(memory, longest * slots);
    if (!lists || !picks || !around || !passBits) return false;
    if (team > 1) {
        ahead = ksvmem::Alloc<PairAhead>(memory, int64_t(kKeptAhead) * numVert);
        firstAhead = ksvmem::Alloc<uint32_t>(memory, numVert);
        numAhead = ksvmem::Alloc<unsigned char>(memory, numVert);
        blockAhead = ksvmem::Alloc<PairAhead>(memory, kKeptAhead * blockPivotsMax * slots);
        blockPivots = ksvmem::Alloc<int>(memory, blockPivotsMax * slots);
        blockDone.reset(new (std::nothrow) std::atomic<unsigned char>[(numPoly + walkBlock - 1) / walkBlock]);
        return ahead && firstAhead && numAhead && blockAhead && blockPivots && blockDone;
    }
    visited = ksvmem::Alloc<unsigned char>(memory, numVert);
    // Zeroed: the lanes past a pivot's rows are read, and never count.
    pivotRows = ksvmem::AllocZero<int>(memory, PivotRows::Ints(longest));
    return visited && pivotRows;
}

// The shares fill the lists side by side from the places their counts left.
void ksvquad::Decider::FillListsShares()
{
#pragma omp parallel for schedule(static, 1) num_threads(shares)
    for (int s = 0; s < shares; ++s) {
        int64_t lo, hi;
        ShareOf(s, lo, hi);
        uint16_t* count = CountsOf(s);
        for (int64_t p = lo; p < hi; ++p) {
            if (state[p] != kFree) continue;
            const int* idx = polyVInd + NodeOf(p);
            for (int c = 0; c < 3; ++c) lists[listAt[idx[c]] + count[idx[c]]++] = static_cast<int>(p);
        }
    }
    ksvmem::Free(memory, shareCounts);
}

void ksvquad::Decider::FillListsAlone()
{
    // Each start moves on to the next list's as its list fills.
    for (int p = 0; p < numPoly; ++p) {
        if (state[p] != kFree) continue;
        const int* idx = polyVInd + NodeOf(p);
        for (int c = 0; c < 3; ++c) lists[listAt[idx[c]]++] = p;
    }
    std::memmove(listAt + 1, listAt, sizeof(int64_t) * size_t(numVert));
    listAt[0] = 0;
}

// The two passes' corner tests (half the caller's tolerance, then the
// caller's), each with its range of cosines where the triangles outnumber
// the floats that finding it measures, and every triangle's angle bits for
// both.
void ksvquad::Decider::MarkCorners()
{
    const int64_t mostUndecided = std::min<int64_t>(numTris, 1 << 16);
    passTest[0] = CornerTestFor(b / 2.0f, mostUndecided);
    passTest[1] = CornerTestFor(b, mostUndecided);
    const int64_t* const firstNodes = nodeAt;
    auto nodeOf = [firstNodes](int64_t t) { return firstNodes ? firstNodes[t] : 3 * t; };
    ksvthread::ForBlocks(threading, numPoly, [&](int64_t lo, int64_t hi) {
        CornerPassBits(pos, numVert, polyVInd, state, nodeOf, lo, hi, passTest[0], passTest[1], passBits);
    });
    // The pairs' scores take their arc cosines on SSE2 lanes, else one by one
    // from the library: the same scores either way.
    plainScores = !ksvcpu::Road(ksvcpu::kSse2);
    normalCut = NormalCutFor(a);
}

// The scratch is freed; the states, first nodes and quads go to the plan.
int ksvquad::Decider::HandOver()
{
    ksvmem::Free(memory, lists);
    ksvmem::Free(memory, passBits);
    ksvmem::Free(memory, visited);
    ksvmem::Free(memory, pivotRows);
    ksvmem::Free(memory, listAt);
    ksvmem::Free(memory, ahead);
    ksvmem::Free(memory, firstAhead);
    ksvmem::Free(memory, numAhead);
    ksvmem::Free(memory, blockAhead);
    ksvmem::Free(memory, blockPivots);
    ksvmem::Free(memory, around);

    plan.nodeAt = nodeAt;
    plan.state = state;
    plan.picks = picks;
    nodeAt = nullptr;
    state = nullptr;
    picks = nullptr;
    plan.numQuads = numQuads;
    plan.nodes = nodes;
    plan.ready = true;
    return 0;
}

int ksvquad::Decide(const KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, int tris, Plan& plan,
                    AheadJoin* join)
{
    // Whatever way this returns, threads come to help are let go.
    struct LetGo
    {
        AheadJoin* join;
        ~LetGo()
        {
            if (join) join->Done();
        }
    } letGo{join};
    plan.Release();
    if (!HasWork(g, maxNormalAngle) || tris < 2) return 0;
    Decider decider(g, maxNormalAngle, maxCornerDeviation, plan, join);
    return decider.Run();
}
