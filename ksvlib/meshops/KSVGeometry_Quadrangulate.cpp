// Merging pairs of adjacent, nearly coplanar triangles into nearly
// rectangular quads. Candidates are searched around each vertex among the
// triangles that use it; of the first two passing pairs the one closer to a
// rectangle wins. A strict pass (half the corner tolerance) runs first, so
// well-shaped quads are taken before looser ones compete for their triangles.
// On a team the per-vertex lists, the pair tests and the rebuild run on the
// team. The greedy walk that takes the pairs stays on the calling thread; the
// other threads find every pivot's first passing pairs ahead of it, block by
// block, so the walk touches only what was found. The decisions read only
// positions and corners, and the rebuild is a step of its own, so that the
// decisions can run beside other work on the mesh that leaves those alone.
// This file holds the rebuild and the running of the decisions beside other
// work; the decisions are in KSVGeometry_Quadrangulate_Decide.cpp (setup),
// _Alone.cpp (the one-thread road) and _Ahead.cpp (the team road).
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Corners.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Internal.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

using ksvquad::kConsumed;
using ksvquad::QuadPick;

void ksvquad::AheadJoin::Open(bool (*find)(void*, int), void* context, int firstSlot)
{
    m_find = find;
    m_context = context;
    m_firstSlot = firstSlot;
    m_pass.store(++m_passes);
}

void ksvquad::AheadJoin::Close()
{
    m_pass.store(0);
    // A joiner that saw the pass open before this is counted inside it.
    for (int spins = 0; m_inside.load();)
        if (++spins < 256)
            KSVSpinPause();
        else
            std::this_thread::yield();
}

void ksvquad::AheadJoin::Join(int slot)
{
    int searched = 0;  // the last pass this thread searched in
    for (int spins = 0; !m_done.load(std::memory_order_acquire);) {
        const int pass = m_pass.load();
        if (pass && pass != searched) {
            m_inside.fetch_add(1);
            // Seen open again once inside: Close waits for it to leave.
            if (m_pass.load() == pass) {
                while (m_find(m_context, m_firstSlot + slot)) {
                }
                searched = pass;
            }
            m_inside.fetch_sub(1);
            spins = 0;
            continue;
        }
        if (++spins < 256)
            KSVSpinPause();
        else
            std::this_thread::yield();
    }
}

void ksvquad::Plan::Release()
{
    ksvmem::Free(*rec, nodeAt);
    ksvmem::Free(*rec, state);
    ksvmem::Free(*rec, picks);
    nodeAt = nullptr;
    state = nullptr;
    picks = nullptr;
    numQuads = nodes = 0;
    ready = false;
    code = 0;
}

namespace {

// The polygons that stay, in order, block by block: each block's place in
// the new arrays is the sum of what the blocks before it keep.
void CopyKept(const KSVGeometry& g, const ksvquad::Plan& plan, ksvmesh::PolygonArrays& rebuilt)
{
    const int numPoly = g.numPoly;
    const int64_t* const firstNodes = plan.nodeAt;
    auto nodeOf = [firstNodes](int64_t t) { return firstNodes ? firstNodes[t] : 3 * t; };
    const unsigned char* const state = plan.state;
    const int64_t nodes = plan.nodes;
    const int rebuildTeam = ksvthread::TeamFor(g.threading, numPoly);
    const int64_t length = ksvthread::BlockLength(numPoly, rebuildTeam);
    const int64_t blocks = (numPoly + length - 1) / length;
    std::vector<int64_t> keptPolys(static_cast<size_t>(blocks) + 1, 0), keptNodes(static_cast<size_t>(blocks) + 1, 0);
    const unsigned char* const polyNumNodes = g.polyNumNodes;
    auto nodeEnd = [&](int64_t p) { return p < numPoly ? nodeOf(p) : nodes; };
    auto keep = [&](int64_t blk) {
        const int64_t lo = blk * length, hi = std::min<int64_t>(numPoly, lo + length);
        int64_t dropped = 0;
        for (int64_t p = lo; p < hi; ++p) dropped += state[p] == kConsumed;
        keptPolys[blk + 1] = hi - lo - dropped;
        keptNodes[blk + 1] = nodeEnd(hi) - nodeOf(lo) - 3 * dropped;
    };
    auto copy = [&](int64_t blk) {
        const int64_t lo = blk * length, hi = std::min<int64_t>(numPoly, lo + length);
        int64_t outPoly = keptPolys[blk], dst = keptNodes[blk];
        for (int64_t p = lo; p < hi;) {
            if (state[p] == kConsumed) {
                ++p;
                continue;
            }
            const int64_t first = p;
            while (p < hi && state[p] != kConsumed) ++p;
            std::memcpy(rebuilt.counts + outPoly, polyNumNodes + first, static_cast<size_t>(p - first));
            outPoly += p - first;
            const int64_t n = nodeEnd(p) - nodeOf(first);
            rebuilt.CopyCorners(g, dst, nodeOf(first), n);
            dst += n;
        }
    };
    if (rebuildTeam > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(rebuildTeam)
        for (int64_t blk = 0; blk < blocks; ++blk) keep(blk);
    } else {
        for (int64_t blk = 0; blk < blocks; ++blk) keep(blk);
    }
    for (int64_t blk = 0; blk < blocks; ++blk) {
        keptPolys[blk + 1] += keptPolys[blk];
        keptNodes[blk + 1] += keptNodes[blk];
    }
    if (rebuildTeam > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(rebuildTeam)
        for (int64_t blk = 0; blk < blocks; ++blk) copy(blk);
    } else {
        for (int64_t blk = 0; blk < blocks; ++blk) copy(blk);
    }
}

// Then the quads in the order they were made, from polygon `quadsAt` and
// corner `dst` on: Q, X, P from the first triangle and Y from the second.
// Local pointers, and the corner counts set apart: no byte store in the
// loop that could alias the arrays' pointers. Each quad's sources are
// looked up once for all arrays.
void CopyQuads(const KSVGeometry& g, const ksvquad::Plan& plan, ksvmesh::PolygonArrays& rebuilt, int64_t quadsAt,
               int64_t dst)
{
    const int64_t* const firstNodes = plan.nodeAt;
    auto nodeOf = [firstNodes](int64_t t) { return firstNodes ? firstNodes[t] : 3 * t; };
    unsigned char* const outCounts = rebuilt.counts + quadsAt;
    int* const outIdx = rebuilt.indices + dst;
    KSVVector3f* const outNrm = rebuilt.nrm ? rebuilt.nrm + dst : nullptr;
    KSVVector3f* const outUvw = rebuilt.uvw ? rebuilt.uvw + dst : nullptr;
    KSVColor4f* const outCol = rebuilt.col ? rebuilt.col + dst : nullptr;
    const int* const inIdx = g.polyVInd;
    const KSVVector3f* const inNrm = g.nodeNrm;
    const KSVVector3f* const inUvw = g.nodeUvw;
    const KSVColor4f* const inCol = g.nodeCol;
    const QuadPick* const made = plan.picks;
    ksvthread::ForBlocks(g.threading, plan.numQuads, [&](int64_t lo, int64_t hi) {
        std::memset(outCounts + lo, 4, static_cast<size_t>(hi - lo));
        for (int64_t q = lo; q < hi; ++q) {
            const QuadPick& w = made[q];
            const int64_t s1 = nodeOf(w.t1);
            const int64_t from[4] = {s1 + w.q, s1 + w.x, s1 + w.p, nodeOf(w.t2) + w.y};
            const int64_t to = 4 * q;
            for (int i = 0; i < 4; ++i) outIdx[to + i] = inIdx[from[i]];
            if (outNrm)
                for (int i = 0; i < 4; ++i) outNrm[to + i] = inNrm[from[i]];
            if (outUvw)
                for (int i = 0; i < 4; ++i) outUvw[to + i] = inUvw[from[i]];
            if (outCol)
                for (int i = 0; i < 4; ++i) outCol[to + i] = inCol[from[i]];
        }
    });
}

// The rebuild of a ready plan: returns 0 or the code of a refused allocation.
int Rebuild(KSVGeometry& g, const ksvquad::Plan& plan)
{
    const int64_t numQuads = plan.numQuads;
    ksvmesh::PolygonArrays rebuilt(g.memory);
    // Rebuild: the polygons that stay, in order, then the quads in the order made.
    const int newPolys = g.numPoly - static_cast<int>(numQuads);
    const int64_t newNodes = plan.nodes - 2 * numQuads;
    // The mesh itself was never marked: a refusal leaves nothing to undo.
    if (!rebuilt.Allocate(g, newPolys, newNodes)) return ksverr::kMemory;
    CopyKept(g, plan, rebuilt);
    CopyQuads(g, plan, rebuilt, newPolys - numQuads, newNodes - 4 * numQuads);
    rebuilt.InstallInto(g, newPolys);
    return 0;
}

}  // namespace

int ksvquad::Finish(KSVGeometry& g, Plan& plan)
{
    if (!plan.code && !plan.ready) return 0;
    const int code = plan.code ? plan.code : Rebuild(g, plan);
    plan.Release();
    g._DynClear(-1);
    return code;
}

bool ksvquad::DecidesBeside(const KSVGeometry& g)
{
    // A limit on the record would make a refusal depend on how the two
    // interleave: with one, they run one after the other as ever. Within a
    // caller's team the two would get no threads of their own.
    return g.threading == ksv_threadingMulti && omp_get_max_threads() >= 2 && !g.memory.limitOn && !omp_in_parallel();
}

int ksvquad::DecideBesideWith(KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, Plan& plan,
                              int (*call)(void*), void* context)
{
    plan.Release();
    if (!DecidesBeside(g)) {
        const int code = call(context);
        if (code) return code;
        if (HasWork(g, maxNormalAngle)) Decide(g, maxNormalAngle, maxCornerDeviation, g._DynGetNumPolyTris(), plan);
        return 0;
    }
    // The triangle count is derived data: taken before the two start, so
    // that nothing of the mesh's is made while `beside` may use it.
    const int tris = HasWork(g, maxNormalAngle) ? g._DynGetNumPolyTris() : 0;
    // The decisions keep their own record, which no other thread charges;
    // the mesh's record is left to `beside`.
    plan.rec = &plan.own;
    const int all = omp_get_max_threads();
    // The walk of the decisions holds one thread; the rest of their share
    // finds pairs ahead of it.
    const int besideThreads = std::max(1, (3 * all + 4) / 8);
    const int decideThreads = std::max(1, all - besideThreads);
    const int levels = omp_get_max_active_levels();
    if (levels < 2) omp_set_max_active_levels(2);
    int code = 0;
    // Once `beside` is done, its threads help find the pairs ahead of the walk.
    AheadJoin join(besideThreads);
#pragma omp parallel sections num_threads(2)
    {
#pragma omp section
        {
            omp_set_num_threads(decideThreads);
            Decide(g, maxNormalAngle, maxCornerDeviation, tris, plan, &join);
        }
#pragma omp section
        {
            omp_set_num_threads(besideThreads);
            code = call(context);
#pragma omp parallel num_threads(besideThreads)
            join.Join(omp_get_thread_num());
        }
    }
    if (levels < 2) omp_set_max_active_levels(levels);
    // The record's peak counts the decisions' work as if it had all been
    // held at the mesh's own peak.
    g.memory.peakBytes += plan.own.peakBytes;
    return code;
}

int KSVGeometry::Modify_Quadrangulate(float maxNormalAngle, float maxCornerDeviation)
{
    if (!ksvquad::HasWork(*this, maxNormalAngle)) return 0;
    const int tris = _DynGetNumPolyTris();
    if (tris < 2) return 0;
    ksvquad::Plan plan(memory);
    ksvquad::Decide(*this, maxNormalAngle, maxCornerDeviation, tris, plan);
    return ksvquad::Finish(*this, plan);
}
