// Repair of edges shared by more than two polygons (non-manifold) and of edges
// two polygons run along in the same direction (double edges): every polygon
// on such an edge gets a corner at the edge's midpoint; polygons that run the
// edge in opposite directions are paired and share their midpoint vertex, all
// others get one of their own, so the offending edge disappears.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVVertexBits.h"
#include "ksvlib/meshops/KSVCornerRuns.h"
#include "ksvlib/meshops/KSVEdgeRun.h"
#include "ksvlib/meshops/KSVEdgeSides.h"
#include "ksvlib/meshops/KSVMeshArrays.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "ksvlib/meshops/KSVRunMover.h"

namespace {

template <typename T>
inline T Mid(const T& a, const T& b)
{
    return (a + b) * 0.5f;
}
inline KSVColor4f Mid(const KSVColor4f& a, const KSVColor4f& b)
{
    return {(a.r + b.r) * 0.5f, (a.g + b.g) * 0.5f, (a.b + b.b) * 0.5f, (a.a + b.a) * 0.5f};
}

// Grows one optional vertex array to `total` entries (as GrowKeeping does)
// and writes the midpoint of each new vertex's edge behind the existing
// entries. False on refusal.
template <typename T>
bool GrowWithMidpoints(KSVMemory& rec, ksv_enum_threading threading, T** arr, int oldCount, int64_t total,
                       const KSVGeometry::m_struct_edge* ends, int64_t added)
{
    if (!*arr) return true;
    if (!ksvmesh::GrowKeeping(rec, threading, arr, oldCount, total)) return false;
    T* a = *arr;
    for (int64_t k = 0; k < added; ++k) a[oldCount + k] = Mid(a[ends[k].v0], a[ends[k].v1]);
    return true;
}

// The edges to repair, in repair order, and per edge the polygons along it
// in ascending order (a polygon once per side it has on the edge).
struct RepairUse
{
    int poly;
    int corner;  // where the polygon starts running along the edge; -1: it does not
    int from;    // the vertex at that corner; -1 when there is none
};
struct RepairEdge
{
    KSVGeometry::m_struct_edge ends;
    bool pair;  // non-manifold: pair the polygons running opposite ways
    int uses;
    int64_t firstUse;
};

// Working lists, charged to the mesh and released on every road.
struct RepairLists
{
    explicit RepairLists(KSVMemory& r) : rec(r) {}
    ~RepairLists()
    {
        ksvmem::Free(rec, edges);
        ksvmem::Free(rec, uses);
    }
    RepairLists(const RepairLists&) = delete;
    RepairLists& operator=(const RepairLists&) = delete;
    bool Allocate(int64_t numEdges, int64_t numUses)
    {
        edges = ksvmem::Alloc<RepairEdge>(rec, numEdges);
        uses = ksvmem::Alloc<RepairUse>(rec, numUses);
        return edges && uses;
    }

    KSVMemory& rec;
    RepairEdge* edges = nullptr;
    RepairUse* uses = nullptr;
    int64_t numEdges = 0;
    int64_t numUses = 0;
};

// A repair that changes at most this many polygons, inserting at most this
// many corners, moves the others over within the arrays (the runs' saved
// heads stay small) instead of copying every corner into fresh pages: the
// polygonizer's seams leave some twenty among millions.
constexpr int64_t kFewRepaired = 4096;
constexpr int64_t kFewInsertions = 4096;

// The few changed polygons `marked` (ascending) get their corners in place:
// each one's rebuilt corners are written aside first (writeMarked(to, i, src,
// o) writes those of marked polygon i, whose first corner is at `src`, from
// corner o of `to` on, and returns their count), the corners between them
// move right by the corners inserted before them, each array within its own
// block where that has room, and the rebuilt corners go into the gaps.
// growVertices() adds the midpoint vertices once nothing else can be
// refused. *served is false, with the mesh as it was, when memory is short
// before anything changed.
template <typename WriteMarked, typename GrowVertices>
int RepairInPlace(KSVGeometry& g, const int* marked, int64_t numMarked, int64_t insertions,
                  const WriteMarked& writeMarked, const GrowVertices& growVertices, bool* served)
{
    *served = false;
    KSVMemory& memory = g.memory;
    const unsigned char* counts = g.polyNumNodes;
    const int64_t srcNodes = g.GetNumNodes();
    ksvdyn::TempArray<int64_t> srcAt(memory, numMarked, false);
    if (!srcAt) return 0;
    int64_t total = 0;
    for (int64_t i = 0, p = 0; i < numMarked; ++i) {
        for (; p < marked[i]; ++p) total += counts[p];
        srcAt[i] = total;
    }
    int64_t asideNodes = insertions;
    for (int64_t i = 0; i < numMarked; ++i) asideNodes += counts[marked[i]];
    ksvmesh::PolygonArrays aside(memory);
    ksvdyn::TempArray<int64_t> asideAt(memory, numMarked + 1, false);
    std::vector<ksvmesh::Run> runs;
    try {
        runs.reserve(static_cast<size_t>(numMarked) + 1);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!asideAt || !aside.Allocate(g, numMarked, asideNodes)) return 0;
    asideAt[0] = 0;
    for (int64_t i = 0; i < numMarked; ++i) asideAt[i + 1] = asideAt[i] + writeMarked(aside, i, srcAt[i], asideAt[i]);
    int64_t from = 0, shift = 0;
    for (int64_t i = 0; i <= numMarked; ++i) {
        const int64_t to = i < numMarked ? srcAt[i] : srcNodes;
        runs.push_back({from, to - from, shift});
        if (i == numMarked) break;
        const int k = counts[marked[i]];
        from = to + k;
        shift += asideAt[i + 1] - asideAt[i] - k;
    }
    ksvmesh::CornerArraysMover mover(g);
    if (!mover.Prepare(srcNodes + insertions, runs)) return 0;
    *served = true;
    if (!growVertices()) return ksverr::kMemory;

    const int64_t pieces = mover.Pieces();
    const int team = ksvthread::TeamFor(g.threading, srcNodes);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t j = 0; j < pieces; ++j) mover.Move(j);
    for (int64_t i = 0; i < numMarked; ++i) {
        const int64_t at = srcAt[i] + runs[static_cast<size_t>(i)].shift, n = asideAt[i + 1] - asideAt[i];
        const int64_t a = asideAt[i];
        mover.Place(at, aside.indices + a, aside.nrm ? aside.nrm + a : nullptr, aside.uvw ? aside.uvw + a : nullptr,
                    aside.col ? aside.col + a : nullptr, n);
        g.polyNumNodes[marked[i]] = static_cast<unsigned char>(n);
    }
    mover.Install();
    return 0;
}

// Midpoint vertices and the rebuilt corners for the listed edges. Every road
// past the lists clears the cache.
int ApplyRepairs(KSVGeometry& g, const RepairLists& lists)
{
    KSVMemory& memory = g.memory;
    const int numPoly = g.numPoly;
    const unsigned char* polyNumNodes = g.polyNumNodes;
    ksvmesh::PolygonArrays rebuilt(memory);
    auto finish = [&](int code) {
        g._DynClear(KSVGeometry::resetAll);
        return code;
    };

    // The polygons on listed edges, ascending, each with a run of insertion
    // slots (one per corner, -1 or the number of the midpoint to insert after
    // that corner). Only these few polygons are looked at one by one.
    // A bit per polygon picks them, in order and once each, and numbers them
    // by rank (a sort of the uses took longer than the rest of the layout).
    ksvmesh::RankedBits picked(memory, numPoly);
    if (!picked) return finish(ksverr::kMemory);
    for (int64_t u = 0; u < lists.numUses; ++u) picked.Set(lists.uses[u].poly);
    const int64_t numMarked = picked.TakeRanks();
    ksvdyn::TempArray<int> marked(memory, numMarked, false);
    if (!marked) return finish(ksverr::kMemory);
    {
        int64_t i = 0;
        picked.ForEach([&](int p) { marked[i++] = p; });
    }
    ksvdyn::TempArray<int64_t> slotAt(memory, numMarked + 1, false);
    if (!slotAt) return finish(ksverr::kMemory);
    slotAt[0] = 0;
    for (int64_t i = 0; i < numMarked; ++i) slotAt[i + 1] = slotAt[i] + polyNumNodes[marked[i]];
    ksvdyn::TempArray<int> slots(memory, slotAt[numMarked], false);
    ksvdyn::TempArray<KSVGeometry::m_struct_edge> newEnds(memory, lists.numUses, false);  // each midpoint's edge
    int maxUses = 0;
    for (int64_t i = 0; i < lists.numEdges; ++i)
        if (lists.edges[i].uses > maxUses) maxUses = lists.edges[i].uses;
    ksvdyn::TempArray<unsigned char> matched(memory, maxUses, false);
    if (!slots || !newEnds || !matched) return finish(ksverr::kMemory);
    for (int64_t k = 0; k < slotAt[numMarked]; ++k) slots[k] = -1;
    auto slotsOf = [&](int p) { return slots.get() + slotAt[picked.Rank(p)]; };

    // Midpoint vertices, numbered in creation order.
    int64_t created = 0;
    for (int64_t i = 0; i < lists.numEdges; ++i) {
        const RepairEdge& e = lists.edges[i];
        const int n = e.uses;
        const RepairUse* use = lists.uses + e.firstUse;
        auto assign = [&](const RepairUse& u, int64_t k) {
            if (u.corner >= 0) slotsOf(u.poly)[u.corner] = static_cast<int>(k);
        };
        if (!e.pair) {  // double edge: one midpoint each
            for (int j = 0; j < n; ++j) {
                newEnds[created] = e.ends;
                assign(use[j], created++);
            }
            continue;
        }
        for (int j = 0; j < n; ++j) matched[j] = 0;
        for (int j = 0; j < n; ++j) {
            if (matched[j]) continue;
            int partner = -1;
            for (int q = j + 1; q < n && partner < 0; ++q)
                if (!matched[q] && use[q].from >= 0 && use[j].from >= 0 && use[q].from != use[j].from) partner = q;
            newEnds[created] = e.ends;
            assign(use[j], created);
            if (partner >= 0) {
                matched[partner] = 1;
                assign(use[partner], created);
            }
            ++created;
        }
    }

    // Corner totals of the rebuilt mesh; no polygon may pass the 8-bit limit.
    int64_t insertions = 0;
    for (int64_t i = 0; i < numMarked; ++i) {
        const int c = polyNumNodes[marked[i]];
        int add = 0;
        for (int k = 0; k < c; ++k) add += slots[slotAt[i] + k] >= 0;
        if (c + add > 255) return finish(ksverr::kTooManyCorners);
        insertions += add;
    }
    const int numVert = g.numVert;
    if (static_cast<int64_t>(numVert) + created > INT_MAX) return finish(ksverr::kTooManyVertices);
    const int64_t newNodes = g.GetNumNodes() + insertions;

    // The vertex arrays grow before any corner can point at the new vertices;
    // until the count is raised the extra capacity is not part of the mesh.
    const int64_t total = numVert + created;
    const KSVGeometry::m_struct_edge* ends = newEnds.get();
    const ksv_enum_threading mode = g.threading;
    auto growVertices = [&]() {
        bool grown = GrowWithMidpoints(memory, mode, &g.vertPos, numVert, total, ends, created) &&
                     GrowWithMidpoints(memory, mode, &g.vertMot, numVert, total, ends, created) &&
                     GrowWithMidpoints(memory, mode, &g.vertUsrCol, numVert, total, ends, created);
        for (int i = 0; i < 2 && grown; ++i)
            grown = GrowWithMidpoints(memory, mode, &g.vertUsrVec[i], numVert, total, ends, created);
        for (int i = 0; i < 4 && grown; ++i)
            grown = GrowWithMidpoints(memory, mode, &g.vertUsrFlt[i], numVert, total, ends, created);
        return grown;
    };

    // Marked polygon i's corners, rebuilt, from corner o of `to` on (its
    // first corner is at `src` of the mesh); returns how many.
    auto writeCorners = [&](ksvmesh::PolygonArrays& to, int64_t i, int64_t src, int64_t o) {
        const int k = polyNumNodes[marked[i]];
        const int* slot = slots.get() + slotAt[i];
        const KSVVector3f* nodeNrm = g.nodeNrm;
        const KSVVector3f* nodeUvw = g.nodeUvw;
        const KSVColor4f* nodeCol = g.nodeCol;
        const int64_t first = o;
        for (int c = 0; c < k; ++c) {
            const int64_t a = src + c;
            to.CopyCorner(g, o++, a);
            if (slot[c] < 0) continue;
            const int64_t b = src + (c + 1 == k ? 0 : c + 1);
            to.indices[o] = numVert + slot[c];
            if (to.nrm) {
                KSVVector3f m = Mid(nodeNrm[a], nodeNrm[b]);
                const float len = m.Length();
                if (len >= 1e-15f) m = {m.x / len, m.y / len, m.z / len};
                to.nrm[o] = m;
            }
            if (to.uvw) to.uvw[o] = Mid(nodeUvw[a], nodeUvw[b]);
            if (to.col) to.col[o] = Mid(nodeCol[a], nodeCol[b]);
            ++o;
        }
        return static_cast<int>(o - first);
    };

    if (numMarked <= kFewRepaired && insertions <= kFewInsertions) {
        bool served = false;
        const int code = RepairInPlace(g, marked.get(), numMarked, insertions, writeCorners, growVertices, &served);
        if (served) {
            if (code == 0) g.numVert = static_cast<int>(total);
            return finish(code);
        }
    }

    // The runs of kept polygons between the marked ones, and where each
    // marked polygon's corners come from and go to.
    ksvdyn::TempArray<ksvmesh::CornerRun> runs(memory, numMarked + 1, false);
    ksvdyn::TempArray<int64_t> markedAt(memory, 2 * numMarked, false);
    if (!runs || !markedAt || !rebuilt.Allocate(g, numPoly, newNodes)) return finish(ksverr::kMemory);
    if (!growVertices()) return finish(ksverr::kMemory);
    // The polygons between the marked ones keep their corners: their runs
    // are laid out first, then copied in blocks (on the team when the mode
    // allows); only the marked polygons are written corner by corner.
    {
        int64_t o = 0, src = 0;
        int p = 0;
        for (int64_t i = 0; i <= numMarked; ++i) {
            const int stop = i < numMarked ? marked[i] : numPoly;
            int64_t n = 0;
            for (int q = p; q < stop; ++q) n += polyNumNodes[q];
            std::memcpy(rebuilt.counts + p, polyNumNodes + p, static_cast<size_t>(stop - p));
            runs[i] = {o, src, n};
            o += n;
            src += n;
            if (i == numMarked) break;
            markedAt[2 * i] = src;
            markedAt[2 * i + 1] = o;
            const int k = polyNumNodes[stop];
            int add = 0;
            for (int c = 0; c < k; ++c) add += slots[slotAt[i] + c] >= 0;
            src += k;
            o += k + add;
            p = stop + 1;
        }
    }
    auto writeMarked = [&](int64_t i) {
        const int out = writeCorners(rebuilt, i, markedAt[2 * i], markedAt[2 * i + 1]);
        rebuilt.counts[marked[i]] = static_cast<unsigned char>(out);
    };
    const ksvmesh::CornerArrays to{rebuilt.indices, rebuilt.nrm, rebuilt.uvw, rebuilt.col};
    int64_t kept = 0;
    for (int64_t i = 0; i <= numMarked; ++i) kept += runs[i].n;
    if (ksvthread::TeamFor(g.threading, kept) > 1) {
        ksvmesh::CopyCornerRuns(to, g, memory, runs.get(), numMarked + 1);
        for (int64_t i = 0; i < numMarked; ++i) writeMarked(i);
    } else {
        // On one thread each marked polygon follows the run before it, while
        // the lines the run ended in are still in the cache.
        for (int64_t i = 0; i <= numMarked; ++i) {
            ksvmesh::CopyCornerRange(to, g, runs[i].dst, runs[i].src, runs[i].n);
            if (i < numMarked) writeMarked(i);
        }
    }

    rebuilt.InstallInto(g, numPoly);
    g.numVert = static_cast<int>(total);
    return finish(0);
}

}  // namespace

// The general road: the repair lists from the mesh's edge tables. It serves
// any mesh, illegal polygons included.
int ksvops::CheckAndFixNonManifoldEdgesGeneral(KSVGeometry& g, bool nonManifold, bool doubleEdges)
{
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    if (!nonManifold && !doubleEdges) return 0;

    const KSVGeometry::m_struct_edge* edges = g._DynGetEdges();
    if (!edges) return ksverr::kDynEdges;
    const int numEdges = g._DynGetNumEdges();
    const int* edgePolyNum = g._DynGetEdgeAdjPolyNum();
    if (!edgePolyNum) return ksverr::kDynEdgeAdjPolyNum;
    int** edgePolys = g._DynGetEdgeAdjPolyArr();
    if (!edgePolys) return ksverr::kDynEdgeAdjPolyArr;
    const int* offsets = g._DynGetPolyVIndOffset();
    if (!offsets) return ksverr::kDynPolyVIndOffset;

    const int numVert = g.numVert;
    // The vertex at which polygon p starts running along edge e, or -1.
    auto startCorner = [&](int p, const KSVGeometry::m_struct_edge& e) {
        return ksvmesh::EdgeStartCorner(g.polyVInd + offsets[p], g.polyNumNodes[p], e.v0, e.v1);
    };
    // Edges of illegal polygons may name vertices that do not exist; no
    // midpoint can be made for them.
    auto inRange = [&](int e) {
        return ksvdyn::InRange(edges[e].v0, numVert) && ksvdyn::InRange(edges[e].v1, numVert);
    };
    auto isNonManifold = [&](int e) { return edgePolyNum[e] >= 3 && inRange(e); };
    auto isDouble = [&](int e) {
        if (edgePolyNum[e] != 2 || !inRange(e)) return false;
        const int c0 = startCorner(edgePolys[e][0], edges[e]);
        const int c1 = startCorner(edgePolys[e][1], edges[e]);
        if (c0 < 0 || c1 < 0) return false;
        return g.polyVInd[offsets[edgePolys[e][0]] + c0] == g.polyVInd[offsets[edgePolys[e][1]] + c1];
    };

    int64_t numListed = 0, numUses = 0;
    for (int e = 0; e < numEdges; ++e)
        if ((nonManifold && isNonManifold(e)) || (doubleEdges && isDouble(e))) {
            ++numListed;
            numUses += edgePolyNum[e];
        }
    if (numListed == 0) return 0;

    RepairLists lists(g.memory);
    if (!lists.Allocate(numListed, numUses)) {
        g._DynClear(KSVGeometry::resetAll);
        return ksverr::kMemory;
    }
    auto list = [&](int e, bool pair) {
        RepairEdge& r = lists.edges[lists.numEdges++];
        r = {edges[e], pair, edgePolyNum[e], lists.numUses};
        for (int j = 0; j < edgePolyNum[e]; ++j) {
            const int p = edgePolys[e][j];
            const int c = startCorner(p, edges[e]);
            lists.uses[lists.numUses++] = {p, c, c < 0 ? -1 : g.polyVInd[offsets[p] + c]};
        }
    };
    if (nonManifold)
        for (int e = 0; e < numEdges; ++e)
            if (isNonManifold(e)) list(e, true);
    if (doubleEdges)
        for (int e = 0; e < numEdges; ++e)
            if (isDouble(e)) list(e, false);
    return ApplyRepairs(g, lists);
}

namespace {

// The border edges of the mesh a repair left, from the census taken before
// it. Every side along a repaired edge got a midpoint vertex, numbered above
// all old ones: only the repaired edges' ends (`affected`, a bit per old
// vertex) have new neighbour lists (the midpoints' edges are listed at those
// ends, their lower ends), so every other vertex's census entries stand as
// they were, and the ends' entries are worked out again from their corners
// in node order (`hits`, by vertex; those at midpoints are passed over).
// False on a refused allocation.
bool BorderAfterRepair(const ksvdyn::EdgeCensus& census, const ksvmesh::VertexBits& affected,
                       const std::vector<ksvdyn::CornerHit>& hits, int oldNumVert, ksvops::BorderEdges& out)
{
    std::vector<std::pair<int, int>> entries;  // (neighbour, raw position)
    std::vector<std::pair<int, int>> firsts;   // (first raw position, neighbour) of single ones
    std::vector<ksvdyn::CensusEdge> fresh;
    try {
        // Per end: its raw neighbour list (each corner offers its next, then
        // its previous corner), the neighbours kept in the order first met;
        // those met once lie on a border edge, listed here when above v.
        for (size_t h = 0; h < hits.size() && hits[h].v < oldNumVert;) {
            const int v = hits[h].v;
            entries.clear();
            int j = 0;
            for (; h < hits.size() && hits[h].v == v; ++h) {
                entries.push_back({hits[h].next, j++});
                entries.push_back({hits[h].prev, j++});
            }
            std::sort(entries.begin(), entries.end());
            firsts.clear();
            for (size_t e = 0; e < entries.size();) {
                size_t f = e;
                while (f < entries.size() && entries[f].first == entries[e].first) ++f;
                if (f - e == 1 && entries[e].first >= v) firsts.push_back({entries[e].second, entries[e].first});
                e = f;
            }
            std::sort(firsts.begin(), firsts.end());
            for (const auto& x : firsts) fresh.push_back({v, x.second, 1, (x.first & 1) != 0});
        }
        // The untouched entries and the ends' new ones, both by lower end.
        out.edges.clear();
        size_t n = 0;
        for (int64_t i = 0; i < census.count; ++i) {
            const ksvdyn::CensusEdge& e = census.edges[i];
            if (e.uses != 1 || affected.Test(e.a)) continue;
            for (; n < fresh.size() && fresh[n].a < e.a; ++n) out.edges.push_back(fresh[n]);
            out.edges.push_back(e);
        }
        out.edges.insert(out.edges.end(), fresh.begin() + static_cast<std::ptrdiff_t>(n), fresh.end());
    } catch (const std::bad_alloc&) {
        out.edges.clear();
        return false;
    }
    return true;
}

}  // namespace

// The road for meshes whose polygons are all legal (every loaded mesh after
// its clean): the edges to repair come from the census taken with the vertex
// adjacency, so no edge table is built; only the repaired edges' sides are
// looked up. Anything it cannot serve goes the general road. Asked for the
// border too, the census lists it along, and it is mended where the repair
// changed it.
int ksvops::CheckAndFixNonManifoldEdgesKeepBorder(KSVGeometry& g, bool nonManifold, bool doubleEdges,
                                                  BorderEdges* border)
{
    if (border) border->valid = false;
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    if (!nonManifold && !doubleEdges) return 0;
    auto general = [&]() { return ksvops::CheckAndFixNonManifoldEdgesGeneral(g, nonManifold, doubleEdges); };
    // With the edge tables at hand the general road costs nothing extra.
    if (g.dynEdgeList && g.dynEdgeAdjPolyNum && g.dynPolyVIndOffset) return general();

    ksvdyn::EdgeCensus census(g.memory, ksvdyn::kCensusIrregular | (border ? ksvdyn::kCensusBorder : 0u));
    if (!g._DynTakeEdgeCensusFor(census)) return general();

    // Non-manifold edges first, then double edges, each in edge-list order.
    auto inPass = [&](const ksvdyn::CensusEdge& e, int pass) {
        return pass == 0 ? (nonManifold && e.uses >= 3) : (doubleEdges && e.uses == 2);
    };
    auto listed = [&](int64_t i) { return inPass(census.edges[i], 0) || inPass(census.edges[i], 1); };
    int64_t numListed = 0, numUses = 0;
    for (int64_t i = 0; i < census.count; ++i)
        if (listed(i)) {
            ++numListed;
            numUses += census.edges[i].uses;
        }
    if (numListed == 0) {
        if (border) {
            try {
                border->edges.clear();
                for (int64_t i = 0; i < census.count; ++i)
                    if (census.edges[i].uses == 1) border->edges.push_back(census.edges[i]);
                border->valid = true;
            } catch (const std::bad_alloc&) {
                border->edges.clear();
            }
        }
        return 0;
    }

    // A refusal here, before the mesh changes, hands the call to the general road.
    RepairLists lists(g.memory);
    ksvdyn::TempArray<int64_t> firstSide(g.memory, census.count, false);
    ksvdyn::TempArray<ksvmesh::EdgeSide> sides(g.memory, numUses, false);
    if (!lists.Allocate(numListed, numUses) || !firstSide || !sides) return general();
    int64_t at = 0;
    for (int64_t i = 0; i < census.count; ++i) {
        firstSide[i] = at;
        if (listed(i)) at += census.edges[i].uses;
    }
    if (!ksvmesh::CollectEdgeSides(g, census.edges, census.count, firstSide.get(), sides.get(), listed))
        return general();

    for (int pass = 0; pass < 2; ++pass)
        for (int64_t i = 0; i < census.count; ++i) {
            const ksvdyn::CensusEdge& e = census.edges[i];
            if (!inPass(e, pass)) continue;
            lists.edges[lists.numEdges++] = {{e.a, e.b}, pass == 0, e.uses, lists.numUses};
            for (int j = 0; j < e.uses; ++j) {
                const ksvmesh::EdgeSide& s = sides[firstSide[i] + j];
                // A legal polygon runs along the edge the way this side does.
                lists.uses[lists.numUses++] = {s.poly, s.corner, s.from};
            }
        }
    const int oldNumVert = g.numVert;
    // The census's adjacency outlives the repair: only the repaired edges'
    // ends and the midpoints have new lists, worked out from the same
    // corners the border's mending reads.
    ksvdyn::KeptAdjacency kept(g);
    if (!ksvdyn::KeepsAdjacency(g)) kept.Drop();
    const int code = ApplyRepairs(g, lists);
    if (code != 0 || (!border && !kept.Held())) return code;
    bool gathered = false;
    std::vector<int> ends;
    ksvmesh::VertexBits affected(g.memory, oldNumVert);
    std::vector<ksvdyn::CornerHit> hits;
    try {
        ends.reserve(static_cast<size_t>(2 * lists.numEdges));
        for (int64_t i = 0; i < lists.numEdges; ++i)
            for (const int v : {lists.edges[i].ends.v0, lists.edges[i].ends.v1}) {
                ends.push_back(v);
                if (affected) affected.Set(v);
            }
        gathered = affected && ksvdyn::GatherCornerHits(g, 0, oldNumVert, affected.Words(), hits);
    } catch (const std::bad_alloc&) {
        gathered = false;
    }
    if (border) border->valid = gathered && BorderAfterRepair(census, affected, hits, oldNumVert, *border);
    if (gathered)
        kept.PutBack(ends.data(), static_cast<int64_t>(ends.size()), hits);
    else
        kept.Drop();
    return code;
}

int KSVGeometry::Modify_CheckAndFixNonManifoldEdges(bool nonManifold, bool doubleEdges)
{
    return ksvops::CheckAndFixNonManifoldEdgesKeepBorder(*this, nonManifold, doubleEdges, nullptr);
}
