// Closing holes: every loop of border edges that can be followed without a
// branch, within a corner and a size limit, becomes one new polygon running
// against its neighbours along the border (so it faces the same way).
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVVertexBits.h"
#include "ksvlib/meshops/KSVEdgeRun.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "ksvlib/meshops/KSVRunMover.h"

namespace {

using ksvdyn::TempArray;

constexpr signed char kFree = 1;
constexpr signed char kUsed = -1;

struct Box
{
    KSVVector3f lo{0, 0, 0}, hi{0, 0, 0};
    void Start(const KSVVector3f& p) { lo = hi = p; }
    void Grow(const KSVVector3f& p)
    {
        if (p.x < lo.x) lo.x = p.x;
        if (p.y < lo.y) lo.y = p.y;
        if (p.z < lo.z) lo.z = p.z;
        if (p.x > hi.x) hi.x = p.x;
        if (p.y > hi.y) hi.y = p.y;
        if (p.z > hi.z) hi.z = p.z;
    }
    bool WiderThan(float m) const { return hi.x - lo.x > m || hi.y - lo.y > m || hi.z - lo.z > m; }
};

// Appends `add` entries behind the first `have` of an array (grown as
// GrowKeeping does). False on refusal (the array may keep a larger capacity
// then; its contents are unchanged).
template <typename T, typename Fill>
bool Append(KSVMemory& rec, ksv_enum_threading threading, T** arr, int64_t have, int64_t add, Fill fill)
{
    if (!*arr) return true;
    if (!ksvmesh::GrowKeeping(rec, threading, arr, have, have + add)) return false;
    for (int64_t i = 0; i < add; ++i) (*arr)[have + i] = fill(i);
    return true;
}

// The border edges (one polygon each) in edge-list order. `from` is the end
// at which the edge's polygon starts running along it (-1 when the polygon
// cannot be followed along it, which only an illegal polygon causes); such an
// edge can still be walked through but starts no loop.
struct BorderEdge
{
    int v0, v1;
    int from;
};

// The hole loops found by walking the border edges.
struct Loops
{
    explicit Loops(KSVMemory& r) : rec(r) {}
    ~Loops()
    {
        ksvmem::Free(rec, counts);
        ksvmem::Free(rec, corners);
    }
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    KSVMemory& rec;
    unsigned char* counts = nullptr;
    int* corners = nullptr;
    int64_t numLoops = 0;
    int64_t numCorners = 0;
};

// Walks the border: every loop that can be followed without a branch, within
// the corner and size limits, is collected. `numBorder` (the count of edges
// with one polygon) sizes the loop records. False on a refused allocation.
bool WalkBorders(KSVGeometry& g, const BorderEdge* edges, int64_t numEdges, int64_t numBorder, float maxExtent,
                 unsigned char maxCorners, Loops& out)
{
    const int64_t room = numBorder / 3 + 1;
    out.counts = ksvmem::Alloc<unsigned char>(g.memory, room);
    out.corners = ksvmem::Alloc<int>(g.memory, 3 * room);
    TempArray<signed char> state(g.memory, numEdges, false);
    // The border edges at each vertex: every edge end as (vertex << 32) |
    // edge, sorted, so each vertex's edges lie together in edge order (a
    // few border edges need no table over all vertices).
    TempArray<int64_t> ends(g.memory, 2 * numEdges, false);
    if (!out.counts || !out.corners || !state || !ends) return false;
    for (int64_t i = 0; i < numEdges; ++i) {
        state[i] = kFree;
        ends[2 * i] = (static_cast<int64_t>(edges[i].v0) << 32) | i;
        ends[2 * i + 1] = (static_cast<int64_t>(edges[i].v1) << 32) | i;
    }
    int64_t* const endsBegin = ends.get();
    int64_t* const endsEnd = endsBegin + 2 * numEdges;
    std::sort(endsBegin, endsEnd);

    auto otherEnd = [&](int64_t e, int v) { return edges[e].v0 == v ? edges[e].v1 : edges[e].v0; };
    // Free border edges at v; with exactly one, *only is that one.
    auto freeEdgesAt = [&](int v, int64_t* only) {
        int n = 0;
        const int64_t key = static_cast<int64_t>(v) << 32;
        for (const int64_t* j = std::lower_bound(endsBegin, endsEnd, key); j < endsEnd && (*j >> 32) == v; ++j) {
            const int64_t e = *j & 0xFFFFFFFF;
            if (state[e] == kFree) {
                ++n;
                *only = e;
            }
        }
        return n;
    };

    const bool sized = maxExtent > 0.0f;
    int64_t freeLeft = numEdges;
    for (int64_t e = 0; e < numEdges && freeLeft > 2; ++e) {
        if (state[e] != kFree || edges[e].from < 0) continue;
        // Orient against the polygon: the new polygon runs the edge backwards.
        const int from = edges[e].from;
        const int first = otherEnd(e, from);
        int64_t dummy;
        if (freeEdgesAt(from, &dummy) != 2) continue;

        state[e] = kUsed;
        --freeLeft;
        int* loop = out.corners + out.numCorners;
        int len = 0;
        loop[len++] = first;
        loop[len++] = from;
        Box box;
        if (sized) {
            box.Start(g.vertPos[first]);
            box.Grow(g.vertPos[from]);
        }
        for (;;) {
            int64_t next = -1;
            if (freeEdgesAt(loop[len - 1], &next) != 1) break;  // branch or dead end
            state[next] = kUsed;
            --freeLeft;
            const int w = otherEnd(next, loop[len - 1]);
            if (w == first) {
                if (len < 3) break;
                out.counts[out.numLoops++] = static_cast<unsigned char>(len);
                out.numCorners += len;
                break;
            }
            if (len >= maxCorners) break;
            if (sized) {
                box.Grow(g.vertPos[w]);
                if (box.WiderThan(maxExtent)) break;
            }
            loop[len++] = w;
        }
    }
    return true;
}

// Appends the loops as polygons; nrm(i), uvw(i) and col(i) give the node data
// of loop corner i. False on a refused allocation (the polygon count is
// raised only when every array has grown).
template <typename Nrm, typename Uvw, typename Col>
bool AppendLoops(KSVGeometry& g, const Loops& loops, Nrm nrm, Uvw uvw, Col col)
{
    if (g.numPoly + loops.numLoops > INT_MAX) return false;
    const int64_t nodes = g.GetNumNodes();
    const int* nc = loops.corners;
    const ksv_enum_threading mode = g.threading;
    const bool ok = Append(g.memory, mode, &g.polyNumNodes, g.numPoly, loops.numLoops,
                           [&](int64_t i) { return loops.counts[i]; }) &&
                    Append(g.memory, mode, &g.polyVInd, nodes, loops.numCorners, [&](int64_t i) { return nc[i]; }) &&
                    Append(g.memory, mode, &g.nodeNrm, nodes, loops.numCorners, nrm) &&
                    Append(g.memory, mode, &g.nodeUvw, nodes, loops.numCorners, uvw) &&
                    Append(g.memory, mode, &g.nodeCol, nodes, loops.numCorners, col);
    if (!ok) return false;
    g.numPoly += static_cast<int>(loops.numLoops);
    return true;
}

}  // namespace

// The general road: border edges from the mesh's edge tables, node data from
// the cached per-vertex data. It serves any mesh, illegal polygons included.
int ksvops::CloseHolesGeneral(KSVGeometry& g, float maxExtent, unsigned char maxCorners)
{
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    if (maxExtent == 0.0f || maxCorners <= 2) return 0;

    const int numEdges = g._DynGetNumEdges();
    const int* edgePolyNum = g._DynGetEdgeAdjPolyNum();
    if (!edgePolyNum) return ksverr::kDynEdgeAdjPolyNum;  // also tells a failed edge count from no edges
    if (numEdges <= 0) return 0;
    int64_t numBorder = 0;
    for (int e = 0; e < numEdges; ++e) numBorder += edgePolyNum[e] == 1;
    if (numBorder <= 2) return 0;
    const KSVGeometry::m_struct_edge* edges = g._DynGetEdges();
    if (!edges) return ksverr::kDynEdges;
    if (!g._DynGetVertAdjEdgeNum()) return ksverr::kDynVertAdjEdgeNum;
    if (!g._DynGetVertAdjEdgeArr()) return ksverr::kDynVertAdjEdgeArr;
    int** edgePolys = g._DynGetEdgeAdjPolyArr();
    if (!edgePolys) return ksverr::kDynEdgeAdjPolyArr;
    const int* offsets = g._DynGetPolyVIndOffset();
    if (!offsets) return ksverr::kDynPolyVIndOffset;

    Loops loops(g.memory);
    auto finish = [&](int code) {
        g._DynClear(KSVGeometry::resetAll);
        return code;
    };
    // Edges of illegal polygons may name vertices that do not exist, or join a
    // vertex to itself; they never take part in a loop.
    auto inRange = [&](int v) { return ksvdyn::InRange(v, g.numVert); };
    int64_t numFree = 0;
    for (int e = 0; e < numEdges; ++e)
        numFree += edgePolyNum[e] == 1 && inRange(edges[e].v0) && inRange(edges[e].v1) && edges[e].v0 != edges[e].v1;
    {
        TempArray<BorderEdge> border(g.memory, numFree, false);
        if (!border) return finish(ksverr::kMemory);
        int64_t n = 0;
        for (int e = 0; e < numEdges; ++e) {
            const KSVGeometry::m_struct_edge& ed = edges[e];
            if (edgePolyNum[e] != 1 || !inRange(ed.v0) || !inRange(ed.v1) || ed.v0 == ed.v1) continue;
            const int p = edgePolys[e][0];
            const int* pc = g.polyVInd + offsets[p];
            const int c = ksvmesh::EdgeStartCorner(pc, g.polyNumNodes[p], ed.v0, ed.v1);
            border[n++] = {ed.v0, ed.v1, c < 0 ? -1 : pc[c]};
        }
        if (!WalkBorders(g, border.get(), n, numBorder, maxExtent, maxCorners, loops)) return finish(ksverr::kMemory);
    }
    if (loops.numLoops == 0) return finish(0);

    // Node data of the new corners comes from the mesh as it was.
    const KSVVector3f* vNrm = nullptr;
    const KSVVector3f* vUvw = nullptr;
    const KSVColor4f* vCol = nullptr;
    if (g.nodeNrm && !(vNrm = g._DynGetVertNrm())) return finish(ksverr::kDynVertNrm);
    if (g.nodeUvw && !(vUvw = g._DynGetVertUvw())) return finish(ksverr::kDynVertUvw);
    if (g.nodeCol && !(vCol = g._DynGetVertCol())) return finish(ksverr::kDynVertCol);
    const int* nc = loops.corners;
    const bool ok = AppendLoops(
        g, loops, [&](int64_t i) { return vNrm[nc[i]]; }, [&](int64_t i) { return vUvw[nc[i]]; },
        [&](int64_t i) { return vCol[nc[i]]; });
    return finish(ok ? 0 : ksverr::kMemory);
}

namespace {

// Closing along the border edges `edges` (a census's, in edge-list order).
// Any refusal before the mesh changes hands the call to the general road,
// which then answers as it always has.
int CloseAlong(KSVGeometry& g, float maxExtent, unsigned char maxCorners, const ksvdyn::CensusEdge* edges,
               int64_t numBorder)
{
    auto general = [&]() { return ksvops::CloseHolesGeneral(g, maxExtent, maxCorners); };
    if (numBorder <= 2) return 0;
    Loops loops(g.memory);
    {
        TempArray<BorderEdge> border(g.memory, numBorder, false);
        if (!border) return general();
        for (int64_t i = 0; i < numBorder; ++i) {
            const ksvdyn::CensusEdge& e = edges[i];
            border[i] = {e.a, e.b, e.backward ? e.b : e.a};  // the way the edge's one side runs
        }
        if (!WalkBorders(g, border.get(), numBorder, numBorder, maxExtent, maxCorners, loops)) return general();
    }
    if (loops.numLoops == 0) {
        ksvdyn::KeptAdjacency kept(g);
        g._DynClear(KSVGeometry::resetAll);
        if (ksvdyn::KeepsAdjacency(g)) kept.PutBack(nullptr, 0);
        return 0;
    }

    // Per-vertex node data of the mesh as it was, at the loops' vertices:
    // each has a slot in the order they first come. A bit per vertex marks
    // them for the walk over all corners (it stays in the cache); the slot
    // table is read, and written, at the picked vertices only.
    ksvmesh::VertexBits isPicked(g.memory, g.numVert);
    TempArray<int> slot(g.memory, g.numVert, false);
    if (!isPicked || !slot) return general();
    int numPicked = 0;
    for (int64_t i = 0; i < loops.numCorners; ++i) {
        const int v = loops.corners[i];
        if (isPicked.Test(v)) continue;
        isPicked.Set(v);
        slot[v] = numPicked++;
    }
    const int64_t nodes = g.GetNumNodes();
    TempArray<int> count(g.memory, numPicked, false);
    TempArray<KSVVector3f> avgNrm(g.memory, g.nodeNrm ? numPicked : 0, false);
    TempArray<KSVVector3f> avgUvw(g.memory, g.nodeUvw ? numPicked : 0, false);
    TempArray<KSVColor4f> avgCol(g.memory, g.nodeCol ? numPicked : 0, false);
    if (!count || !avgNrm || !avgUvw || !avgCol) return general();
    const KSVVector3f zero{0.0f, 0.0f, 0.0f};
    const KSVColor4f none{0.0f, 0.0f, 0.0f, 0.0f};
    // All three averages in one walk over the corners, each sum in node order
    // as every average of node values at vertices takes it.
    {
        KSVVector3f* const sumNrm = g.nodeNrm ? avgNrm.get() : nullptr;
        KSVVector3f* const sumUvw = g.nodeUvw ? avgUvw.get() : nullptr;
        KSVColor4f* const sumCol = g.nodeCol ? avgCol.get() : nullptr;
        int* const num = count.get();
        const int* const at = slot.get();
        for (int s = 0; s < numPicked; ++s) {
            num[s] = 0;
            if (sumNrm) sumNrm[s] = zero;
            if (sumUvw) sumUvw[s] = zero;
            if (sumCol) sumCol[s] = none;
        }
        auto add = [&](int64_t k) {
            const int s = at[g.polyVInd[k]];
            if (sumNrm) sumNrm[s] = ksvdyn::NodeSum(sumNrm[s], g.nodeNrm[k]);
            if (sumUvw) sumUvw[s] = ksvdyn::NodeSum(sumUvw[s], g.nodeUvw[k]);
            if (sumCol) sumCol[s] = ksvdyn::NodeSum(sumCol[s], g.nodeCol[k]);
            ++num[s];
        };
        auto picked = [&](int64_t k) {
            const int v = g.polyVInd[k];
            return ksvdyn::InRange(v, g.numVert) && isPicked.Test(v);
        };
        if (sumNrm || sumUvw || sumCol) {
            // On the team, blocks of corners find the picked ones apart (a
            // few among millions); the sums then take them in node order.
            const int team = ksvthread::TeamFor(g.threading, nodes);
            bool summed = false;
            if (team > 1) {
                const int64_t length = ksvthread::BlockLength(nodes, team);
                const int64_t blocks = (nodes + length - 1) / length;
                std::vector<std::vector<int64_t>> found;
                std::atomic<bool> refused{false};
                try {
                    found.resize(static_cast<size_t>(blocks));
                } catch (const std::bad_alloc&) {
                    refused = true;
                }
                if (!refused.load()) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
                    for (int64_t b = 0; b < blocks; ++b) {
                        try {
                            for (int64_t k = b * length, end = std::min(nodes, (b + 1) * length); k < end; ++k)
                                if (picked(k)) found[b].push_back(k);
                        } catch (const std::bad_alloc&) {
                            refused.store(true, std::memory_order_relaxed);
                        }
                    }
                }
                if (!refused.load()) {
                    for (const std::vector<int64_t>& in : found)
                        for (const int64_t k : in) add(k);
                    summed = true;
                }
            }
            if (!summed)
                for (int64_t k = 0; k < nodes; ++k)
                    if (picked(k)) add(k);
        }
        const KSVVector3f up{0.0f, 1.0f, 0.0f};
        for (int s = 0; s < numPicked; ++s) {
            if (num[s] == 0) {
                if (sumNrm) sumNrm[s] = up;
                if (sumUvw) sumUvw[s] = zero;
                if (sumCol) sumCol[s] = none;
                continue;
            }
            const float f = 1.0f / static_cast<float>(num[s]);
            if (sumNrm) sumNrm[s] = ksvdyn::NodeScale(sumNrm[s], f);
            if (sumUvw) sumUvw[s] = ksvdyn::NodeScale(sumUvw[s], f);
            if (sumCol) sumCol[s] = ksvdyn::NodeScale(sumCol[s], f);
        }
    }
    const int* nc = loops.corners;
    // The new polygons come after all others: only the loops' vertices have
    // new lists in the adjacency, longer by what the new polygons offer.
    ksvdyn::KeptAdjacency kept(g);
    const int firstNew = g.numPoly;
    const bool ok = AppendLoops(
        g, loops, [&](int64_t i) { return avgNrm[slot[nc[i]]]; }, [&](int64_t i) { return avgUvw[slot[nc[i]]]; },
        [&](int64_t i) { return avgCol[slot[nc[i]]]; });
    g._DynClear(KSVGeometry::resetAll);
    if (ok && ksvdyn::KeepsAdjacency(g)) kept.PutBackAppended(firstNew);
    return ok ? 0 : ksverr::kMemory;
}

}  // namespace

// The road for meshes whose polygons are all legal: the border edges come
// from the census taken with the vertex adjacency (no edge table), and the
// node data of the new corners is averaged at the loops' vertices only.
int KSVGeometry::Modify_CloseHoles(float maxExtent, unsigned char maxCorners)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    if (maxExtent == 0.0f || maxCorners <= 2) return 0;
    // With the edge tables at hand the general road costs nothing extra.
    if (dynEdgeList && dynEdgeAdjPolyNum && dynVertAdjEdgeNum && dynPolyVIndOffset)
        return ksvops::CloseHolesGeneral(*this, maxExtent, maxCorners);

    ksvdyn::EdgeCensus census(memory, ksvdyn::kCensusBorder);
    if (!_DynTakeEdgeCensus(census)) return ksvops::CloseHolesGeneral(*this, maxExtent, maxCorners);
    return CloseAlong(*this, maxExtent, maxCorners, census.edges, census.count);
}

// The border edges handed over stand for the census: the same edges in the
// same order.
int ksvops::CloseHolesAlongBorder(KSVGeometry& g, float maxExtent, unsigned char maxCorners, const BorderEdges& border)
{
    if (!border.valid) return g.Modify_CloseHoles(maxExtent, maxCorners);
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    if (maxExtent == 0.0f || maxCorners <= 2) return 0;
    return CloseAlong(g, maxExtent, maxCorners, border.edges.data(), static_cast<int64_t>(border.edges.size()));
}
