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

ksvquad::Decider::Decider(const KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, Plan& plan,
                          AheadJoin* join)
    : m_memory(*plan.rec),
      m_plan(plan),
      m_join(join),
      m_mesh{g.vertPos,
             g.numVert,
             g.numPoly,
             g.polyNumNodes,
             g.polyVInd,
             g.threading,
             maxNormalAngle * static_cast<float>(3.14159265358979323846 / 180.0),
             maxCornerDeviation * static_cast<float>(3.14159265358979323846 / 180.0)},
      m_walkBlock(std::max<int64_t>(16, ksvthread::TeamGrain() / 64))
{
}

int ksvquad::Decider::Run()
{
    Counted counted = CountTriangles();
    if (!counted.ok) return Fail();
    PairableTriangles& tris = counted.tris;
    ListPlaces places = PlaceLists(std::move(counted.counts));
    if (!places.anyShared) return 0;
    WalkArrays arrays = AllocateWalk(tris, places);
    if (!arrays.ok) return Fail();
    TriangleLists lists = FillLists(tris, std::move(places), std::move(arrays.lists));
    const PassTests tests = MarkCorners(tris, arrays.passBits.get());
    int64_t numQuads = 0;
    for (int pass = 0; pass < 2; ++pass)
        numQuads = arrays.team <= 1 ? WalkAlone(pass, tris, lists, arrays, tests, numQuads)
                                    : WalkTeam(pass, tris, lists, arrays, tests, numQuads);
    return HandOver(std::move(tris), std::move(arrays.picks), numQuads);
}

int ksvquad::Decider::Fail()
{
    m_plan.code = ksverr::kMemory;
    return m_plan.code;
}

// Each polygon's first node and state, and per vertex its triangles' count,
// which becomes the start of its list (PlaceLists). On a team the shares of
// the polygons count side by side (CountShares); else, or when they cannot,
// the calling thread counts (CountAlone).
ksvquad::Counted ksvquad::Decider::CountTriangles() const
{
    Counted out(m_memory);
    // When every polygon is a triangle, a polygon's first node is three
    // times its number: no table is kept, and finding a triangle's corners
    // takes one read less.
    const bool allTriangles = std::all_of(m_mesh.polyNumNodes, m_mesh.polyNumNodes + m_mesh.numPoly,
                                          [](unsigned char n) { return n == 3; });
    if (!allTriangles) out.tris.nodeAt.Allocate(m_mesh.numPoly);
    out.tris.state.Allocate(m_mesh.numPoly);
    out.counts.perVertex.AllocateZero(static_cast<int64_t>(m_mesh.numVert) + 1);
    if ((!allTriangles && !out.tris.nodeAt) || !out.tris.state || !out.counts.perVertex) return out;
    out.counts.shares = ksvthread::TeamFor(m_mesh.threading, m_mesh.numPoly);
    if (!CountShares(out)) CountAlone(out);
    out.ok = true;
    return out;
}

// Each share of the polygons counts into its own 16-bit counts, which become
// the places of the share's first entries within each list, so that the
// shares fill the lists side by side, each list in polygon order. False when
// there are no shares, or a vertex has more triangles than the counts hold:
// then the calling thread counts them all.
bool ksvquad::Decider::CountShares(Counted& out) const
{
    const int shares = out.counts.shares;
    const int numVert = m_mesh.numVert, numPoly = m_mesh.numPoly;
    if (shares <= 1 || !out.counts.shareCounts.AllocateZero(int64_t(shares) * numVert)) return false;
    const unsigned char* const polyNumNodes = m_mesh.polyNumNodes;
    const int* const polyVInd = m_mesh.polyVInd;
    int64_t* const nodeAt = out.tris.nodeAt.get();
    unsigned char* const state = out.tris.state.get();
    int64_t* const listCount = out.counts.perVertex.get();
    uint16_t* const shareCounts = out.counts.shareCounts.get();
    auto countsOf = [&](int s) { return shareCounts + int64_t(s) * numVert; };
    // Each share's first node (the shares are blocks of this length).
    const std::vector<int64_t> shareNodes =
        ksvthread::PolygonBlockFirstNodes(numPoly, polyNumNodes, (numPoly + shares - 1) / shares);
    std::vector<int64_t> shareTris(static_cast<size_t>(shares), 0);
    std::atomic<bool> full{false};
#pragma omp parallel for schedule(static, 1) num_threads(shares)
    for (int s = 0; s < shares; ++s) {
        int64_t lo, hi, tris = 0;
        ksvthread::ThreadShare(numPoly, shares, s, lo, hi);
        if (lo == hi) continue;
        int64_t at = shareNodes[static_cast<size_t>(s)];
        uint16_t* count = countsOf(s);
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
    int64_t numTris = 0;
    for (int s = 0; s < shares; ++s) numTris += shareTris[s];
    out.tris.numTris = numTris;
    out.tris.nodes = out.tris.NodeOf(numPoly - 1) + polyNumNodes[numPoly - 1];
    ksvthread::ForBlocks(m_mesh.threading, numVert, [&](int64_t lo, int64_t hi) {
        bool over = false;
        for (int64_t v = lo; v < hi; ++v) {
            int64_t n = 0;
            for (int s = 0; s < shares; ++s) {
                uint16_t& c = countsOf(s)[v];
                const int64_t here = c;
                c = static_cast<uint16_t>(n);
                n += here;
            }
            over |= n > 0xffff;
            listCount[v] = n;
        }
        if (over) full.store(true, std::memory_order_relaxed);
    });
    if (!full.load(std::memory_order_relaxed)) return true;
    std::memset(listCount, 0, sizeof(int64_t) * size_t(numVert));
    out.counts.shareCounts.Free();
    out.tris.numTris = 0;
    return false;
}

void ksvquad::Decider::CountAlone(Counted& out) const
{
    const int numVert = m_mesh.numVert, numPoly = m_mesh.numPoly;
    const unsigned char* const polyNumNodes = m_mesh.polyNumNodes;
    int64_t* const nodeAt = out.tris.nodeAt.get();
    unsigned char* const state = out.tris.state.get();
    int64_t* const listCount = out.counts.perVertex.get();
    int64_t nodes = 0, numTris = 0;
    for (int p = 0; p < numPoly; ++p) {
        if (nodeAt) nodeAt[p] = nodes;
        const int* idx = m_mesh.polyVInd + nodes;
        if (polyNumNodes[p] == 3 && !ksvdyn::TriangleIsIllegal(idx, numVert)) {
            state[p] = kFree;
            ++numTris;
            for (int c = 0; c < 3; ++c) ++listCount[idx[c]];
        } else {
            state[p] = kAside;
        }
        nodes += polyNumNodes[p];
    }
    out.tris.numTris = numTris;
    out.tris.nodes = nodes;
}

// The counts become the lists' starts. `anyShared` false when no vertex has
// two triangles: then no pair can be made.
ksvquad::ListPlaces ksvquad::Decider::PlaceLists(TriangleCounts&& counts) const
{
    ListPlaces places(std::move(counts));
    int64_t* const listAt = places.start.get();
    bool shared = false;
    int64_t start = 0, longest = 0;
    for (int v = 0; v < m_mesh.numVert; ++v) {
        const int64_t n = listAt[v];
        shared |= n >= 2;
        longest = std::max(longest, n);
        listAt[v] = start;
        start += n;
    }
    listAt[m_mesh.numVert] = start;
    places.longest = longest;
    places.anyShared = shared;
    return places;
}

// The lists' storage, the picks and what the pass's road needs: on the team
// the pairs found ahead and the blocks' marks, on one thread the walk's marks
// and rows.
ksvquad::WalkArrays ksvquad::Decider::AllocateWalk(const PairableTriangles& tris, const ListPlaces& places) const
{
    WalkArrays out(m_memory);
    const int numVert = m_mesh.numVert;
    const int64_t numTris = tris.numTris, longest = places.longest;
    out.lists.Allocate(3 * numTris);
    out.passBits.Allocate(m_mesh.numPoly);
    out.picks.Allocate(numTris / 2);
    // On the team every pivot's first pairs are found ahead of the walk,
    // which picks among them in the order it would have found them.
    // (With more pairs than 32 bits can place, on the calling thread.)
    const int team = int64_t(kKeptAhead) * numVert > int64_t(UINT32_MAX)
                         ? 1
                         : ksvthread::TeamFor(m_mesh.threading, 3 * numTris);
    out.team = team;
    const int64_t blockPivotsMax = 3 * m_walkBlock;
    // Search slots: the team's, then those of threads that join it.
    const int slots = team + (m_join && team > 1 ? m_join->Threads() : 0);
    out.around.Allocate(longest * slots);
    if (!out.lists || !out.picks || !out.around || !out.passBits) return out;
    if (team > 1) {
        TeamArrays& t = out.onTeam;
        t.blockPivotsMax = blockPivotsMax;
        t.ahead.Allocate(int64_t(kKeptAhead) * numVert);
        t.firstAhead.Allocate(numVert);
        t.numAhead.Allocate(numVert);
        t.blockAhead.Allocate(kKeptAhead * blockPivotsMax * slots);
        t.blockPivots.Allocate(blockPivotsMax * slots);
        t.blockDone.reset(
            new (std::nothrow) std::atomic<unsigned char>[(m_mesh.numPoly + m_walkBlock - 1) / m_walkBlock]);
        out.ok = t.ahead && t.firstAhead && t.numAhead && t.blockAhead && t.blockPivots && t.blockDone;
        return out;
    }
    out.alone.visited.Allocate(numVert);
    // Zeroed: the lanes past a pivot's rows are read, and never count.
    out.alone.pivotRows.AllocateZero(PivotRows::Ints(longest));
    out.ok = out.alone.visited && out.alone.pivotRows;
    return out;
}

// The lists filled from their places into `storage`: on the shares side by
// side from the places their counts left, else on the calling thread, each
// start moving on to the next list's as its list fills.
ksvquad::TriangleLists ksvquad::Decider::FillLists(const PairableTriangles& tris, ListPlaces&& places,
                                                   ksvmem::OwnedArray<int>&& storage) const
{
    const int numVert = m_mesh.numVert, numPoly = m_mesh.numPoly;
    const int* const polyVInd = m_mesh.polyVInd;
    const unsigned char* const state = tris.state.get();
    int64_t* const listAt = places.start.get();
    int* const lists = storage.get();
    if (places.shareCounts) {
        const int shares = places.shares;
        uint16_t* const shareCounts = places.shareCounts.get();
#pragma omp parallel for schedule(static, 1) num_threads(shares)
        for (int s = 0; s < shares; ++s) {
            int64_t lo, hi;
            ksvthread::ThreadShare(numPoly, shares, s, lo, hi);
            uint16_t* count = shareCounts + int64_t(s) * numVert;
            for (int64_t p = lo; p < hi; ++p) {
                if (state[p] != kFree) continue;
                const int* idx = polyVInd + tris.NodeOf(p);
                for (int c = 0; c < 3; ++c) lists[listAt[idx[c]] + count[idx[c]]++] = static_cast<int>(p);
            }
        }
        places.shareCounts.Free();
    } else {
        for (int p = 0; p < numPoly; ++p) {
            if (state[p] != kFree) continue;
            const int* idx = polyVInd + tris.NodeOf(p);
            for (int c = 0; c < 3; ++c) lists[listAt[idx[c]]++] = p;
        }
        std::memmove(listAt + 1, listAt, sizeof(int64_t) * size_t(numVert));
        listAt[0] = 0;
    }
    return TriangleLists(std::move(places.start), std::move(storage), places.longest);
}

// The two passes' corner tests (half the caller's tolerance, then the
// caller's), each with its range of cosines where the triangles outnumber
// the floats that finding it measures, and every triangle's angle bits for
// both into passBits.
ksvquad::PassTests ksvquad::Decider::MarkCorners(const PairableTriangles& tris, unsigned char* passBits) const
{
    PassTests tests;
    const int64_t mostUndecided = std::min<int64_t>(tris.numTris, 1 << 16);
    tests.corner[0] = CornerTestFor(m_mesh.b / 2.0f, mostUndecided);
    tests.corner[1] = CornerTestFor(m_mesh.b, mostUndecided);
    const int64_t* const firstNodes = tris.nodeAt.get();
    auto nodeOf = [firstNodes](int64_t t) { return firstNodes ? firstNodes[t] : 3 * t; };
    const unsigned char* const state = tris.state.get();
    ksvthread::ForBlocks(m_mesh.threading, m_mesh.numPoly, [&](int64_t lo, int64_t hi) {
        CornerPassBits(m_mesh.pos, m_mesh.numVert, m_mesh.polyVInd, state, nodeOf, lo, hi, tests.corner[0],
                       tests.corner[1], passBits);
    });
    // The pairs' scores take their arc cosines on SSE2 lanes, else one by one
    // from the library: the same scores either way.
    tests.plainScores = !ksvcpu::Road(ksvcpu::kSse2);
    tests.normal = NormalCutFor(m_mesh.a);
    tests.maxAngle = m_mesh.a;
    return tests;
}

// The states, first nodes and quads go to the plan (the walk's scratch frees
// itself as the steps' results go).
int ksvquad::Decider::HandOver(PairableTriangles&& tris, ksvmem::OwnedArray<QuadPick>&& picks, int64_t numQuads)
{
    m_plan.nodeAt = tris.nodeAt.Release();
    m_plan.state = tris.state.Release();
    m_plan.picks = picks.Release();
    m_plan.numQuads = numQuads;
    m_plan.nodes = tris.nodes;
    m_plan.ready = true;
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
