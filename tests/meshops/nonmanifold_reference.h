/*
 * Repairs non-manifold edges (three or more polygons) and double edges (two polygons running the
 * same way) by giving each affected polygon a new midpoint vertex on that edge. Polygons on a
 * non-manifold edge that run it in opposite directions are paired and share one midpoint; every
 * other user gets its own. Repaired edges are listed first, then per-corner slots record which
 * midpoint follows each corner. Finally the vertex arrays grow by the midpoints and all polygon
 * arrays are rebuilt with interpolated node data. Once anything is allocated, every exit goes
 * through one cleanup that frees scratch memory and clears derived data.
 */
#pragma once
// Non-manifold and double edge repair as first written, before its speed
// work: the reference the current one must match bit for bit.
#include <climits>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVEdgeRun.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace nmref {

// Needs T to support + and scaling by a float; used for positions, vectors and scalars.
template <typename T>
inline T Mid(const T& a, const T& b)
{
    return (a + b) * 0.5f;
}
// Colours are averaged channel by channel, alpha included.
inline KSVColor4f Mid(const KSVColor4f& a, const KSVColor4f& b)
{
    return {(a.r + b.r) * 0.5f, (a.g + b.g) * 0.5f, (a.b + b.b) * 0.5f, (a.a + b.a) * 0.5f};
}

// Grows one optional vertex array to `total` entries and writes the midpoint
// of each new vertex's edge behind the existing entries. False on refusal.
template <typename T>
bool GrowWithMidpoints(KSVMemory& rec, T** arr, int oldCount, int64_t total, const KSVGeometry::m_struct_edge* ends,
                       int64_t added)
{
    // A missing optional array counts as success, so only the arrays the mesh has are grown.
    if (!*arr) return true;
    if (!ksvmem::Resize(rec, arr, total)) return false;
    T* a = *arr;
    // Entry k is the average of its edge's two endpoints; for example, ends[k] = {2, 5} writes
    // (a[2] + a[5]) / 2 at index oldCount + k.
    for (int64_t k = 0; k < added; ++k) a[oldCount + k] = Mid(a[ends[k].v0], a[ends[k].v1]);
    return true;
}


// Returns 0 when there is nothing to do or the repair succeeded; otherwise a ksverr code for
// missing derived tables, memory, too many corners or too many vertices.
inline int ReferenceCheckAndFix(KSVGeometry& g, bool nonManifold, bool doubleEdges)
{
    // These early exits and the table checks below return without calling finish, so derived data
    // is not cleared on them.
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

    // The vertex at which polygon p starts running along edge e, or -1.
    auto startCorner = [&](int p, const KSVGeometry::m_struct_edge& e) {
        return ksvmesh::EdgeStartCorner(g.polyVInd + offsets[p], g.polyNumNodes[p], e.v0, e.v1);
    };
    // Edges of illegal polygons may name vertices that do not exist; no
    // midpoint can be made for them.
    auto inRange = [&](int e) {
        return edges[e].v0 >= 0 && edges[e].v0 < g.numVert && edges[e].v1 >= 0 && edges[e].v1 < g.numVert;
    };
    auto isNonManifold = [&](int e) { return edgePolyNum[e] >= 3 && inRange(e); };
    // Both polygons start their run along the edge at the same vertex, so they traverse it in the
    // same direction.
    auto isDouble = [&](int e) {
        if (edgePolyNum[e] != 2 || !inRange(e)) return false;
        const int c0 = startCorner(edgePolys[e][0], edges[e]);
        const int c1 = startCorner(edgePolys[e][1], edges[e]);
        if (c0 < 0 || c1 < 0) return false;
        return g.polyVInd[offsets[edgePolys[e][0]] + c0] == g.polyVInd[offsets[edgePolys[e][1]] + c1];
    };

    // A non-manifold edge needs three or more users and a double edge exactly two, so no edge
    // counts twice and the fill below stays within numListed.
    int64_t numListed = 0;
    for (int e = 0; e < numEdges; ++e)
        if ((nonManifold && isNonManifold(e)) || (doubleEdges && isDouble(e))) ++numListed;
    if (numListed == 0) return 0;

    // Everything below reaches the working stage: every road clears the cache.
    int* repair = ksvmem::Alloc<int>(g.memory, numListed);
    unsigned char* marks = ksvmem::AllocZero<unsigned char>(g.memory, g.numPoly);
    int** slotOf = nullptr;
    int* slots = nullptr;
    KSVGeometry::m_struct_edge* newEnds = nullptr;  // the edge each new vertex is the midpoint of
    ksvmesh::PolygonArrays rebuilt(g.memory);
    unsigned char* matched = nullptr;
    int* runFrom = nullptr;
    auto finish = [&](int code) {
        ksvmem::Free(g.memory, repair);
        ksvmem::Free(g.memory, marks);
        ksvmem::Free(g.memory, slotOf);
        ksvmem::Free(g.memory, slots);
        ksvmem::Free(g.memory, newEnds);
        ksvmem::Free(g.memory, matched);
        ksvmem::Free(g.memory, runFrom);
        g._DynClear(-1);
        return code;
    };
    if (!repair || !marks) return finish(ksverr::kMemory);

    // Non-manifold edges are listed before double edges, which fixes the creation order and
    // numbering of the midpoint vertices.
    int64_t listed = 0, uses = 0;
    if (nonManifold)
        for (int e = 0; e < numEdges; ++e)
            if (isNonManifold(e)) repair[listed++] = e;
    if (doubleEdges)
        for (int e = 0; e < numEdges; ++e)
            if (isDouble(e)) repair[listed++] = e;
    for (int64_t i = 0; i < listed; ++i) {
        const int e = repair[i];
        uses += edgePolyNum[e];
        for (int j = 0; j < edgePolyNum[e]; ++j) marks[edgePolys[e][j]] = 1;
    }

    // Only marked polygons get slots: one per corner, holding the midpoint inserted after that
    // corner, or -1.
    int64_t numSlots = 0;
    for (int p = 0; p < g.numPoly; ++p)
        if (marks[p]) numSlots += g.polyNumNodes[p];
    slotOf = ksvmem::AllocZero<int*>(g.memory, g.numPoly);
    slots = ksvmem::Alloc<int>(g.memory, numSlots);
    newEnds = ksvmem::Alloc<KSVGeometry::m_struct_edge>(g.memory, uses);
    if (!slotOf || !slots || !newEnds) return finish(ksverr::kMemory);
    for (int64_t s = 0, p = 0; p < g.numPoly; ++p) {
        if (!marks[p]) continue;
        slotOf[p] = slots + s;
        for (int c = 0; c < g.polyNumNodes[p]; ++c) slots[s + c] = -1;
        s += g.polyNumNodes[p];
    }

    // Midpoint vertices, numbered in creation order. Per entry of an edge's
    // polygon list: whether it is already paired, and the vertex it runs from.
    int maxUses = 0;
    // The scratch arrays are sized for the longest polygon list among the repaired edges.
    for (int64_t i = 0; i < listed; ++i)
        if (edgePolyNum[repair[i]] > maxUses) maxUses = edgePolyNum[repair[i]];
    matched = ksvmem::Alloc<unsigned char>(g.memory, maxUses);
    runFrom = ksvmem::Alloc<int>(g.memory, maxUses);
    if (!matched || !runFrom) return finish(ksverr::kMemory);

    int64_t created = 0;
    for (int64_t i = 0; i < listed; ++i) {
        const int e = repair[i];
        const int n = edgePolyNum[e];
        const int* list = edgePolys[e];
        auto assign = [&](int p, int64_t k) {
            const int c = startCorner(p, edges[e]);
            if (c >= 0) slotOf[p][c] = static_cast<int>(k);
        };
        // Here n is 2, so each of the two polygons gets its own vertex; for example, two users of
        // edge (4, 7) both starting at 4 receive numVert+k and numVert+k+1.
        if (n < 3) {  // double edge: one midpoint each
            for (int j = 0; j < n; ++j) {
                newEnds[created] = edges[e];
                assign(list[j], created++);
            }
            continue;
        }
        for (int j = 0; j < n; ++j) {
            matched[j] = 0;
            const int c = startCorner(list[j], edges[e]);
            runFrom[j] = c < 0 ? -1 : g.polyVInd[offsets[list[j]] + c];
        }
        // Greedy pairing: each unmatched user takes the first later unmatched user that runs from
        // the other end. For example, runs from 4, 7, 4 pair users 0 and 1 on one midpoint, and
        // user 2 gets a second.
        for (int j = 0; j < n; ++j) {
            if (matched[j]) continue;
            int partner = -1;
            for (int q = j + 1; q < n && partner < 0; ++q)
                if (!matched[q] && runFrom[q] >= 0 && runFrom[j] >= 0 && runFrom[q] != runFrom[j]) partner = q;
            newEnds[created] = edges[e];
            assign(list[j], created);
            if (partner >= 0) {
                matched[partner] = 1;
                assign(list[partner], created);
            }
            ++created;
        }
    }

    // Corner totals of the rebuilt mesh; no polygon may pass the 8-bit limit.
    int64_t oldNodes = 0, insertions = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        oldNodes += g.polyNumNodes[p];
        if (!slotOf[p]) continue;
        int add = 0;
        for (int c = 0; c < g.polyNumNodes[p]; ++c) add += slotOf[p][c] >= 0;
        if (g.polyNumNodes[p] + add > 255) return finish(ksverr::kTooManyCorners);
        insertions += add;
    }
    // The new vertex count must still fit in an int.
    if (static_cast<int64_t>(g.numVert) + created > INT_MAX) return finish(ksverr::kTooManyVertices);
    const int64_t newNodes = oldNodes + insertions;

    if (!rebuilt.Allocate(g, g.numPoly, newNodes)) return finish(ksverr::kMemory);

    // The vertex arrays grow before any corner can point at the new vertices;
    // until the count is raised the extra capacity is not part of the mesh.
    const int64_t total = g.numVert + created;
    // The && chain stops at the first refusal.
    bool grown = GrowWithMidpoints(g.memory, &g.vertPos, g.numVert, total, newEnds, created) &&
                 GrowWithMidpoints(g.memory, &g.vertMot, g.numVert, total, newEnds, created) &&
                 GrowWithMidpoints(g.memory, &g.vertUsrCol, g.numVert, total, newEnds, created);
    for (int i = 0; i < 2 && grown; ++i)
        grown = GrowWithMidpoints(g.memory, &g.vertUsrVec[i], g.numVert, total, newEnds, created);
    for (int i = 0; i < 4 && grown; ++i)
        grown = GrowWithMidpoints(g.memory, &g.vertUsrFlt[i], g.numVert, total, newEnds, created);
    if (!grown) return finish(ksverr::kMemory);

    int* newIdx = rebuilt.indices;
    KSVVector3f* newNrm = rebuilt.nrm;
    KSVVector3f* newUvw = rebuilt.uvw;
    KSVColor4f* newCol = rebuilt.col;
    int64_t o = 0, src = 0;
    // Each old corner is copied, followed by a midpoint corner when its slot is set; the midpoint
    // sits between corner c and the next corner, wrapping to 0. For example, triangle (a, b, c)
    // with slot[2] = 0 becomes (a, b, c, numVert).
    for (int p = 0; p < g.numPoly; ++p) {
        const int k = g.polyNumNodes[p];
        const int* slot = slotOf[p];
        int out = 0;
        for (int c = 0; c < k; ++c) {
            const int64_t a = src + c;
            newIdx[o] = g.polyVInd[a];
            if (newNrm) newNrm[o] = g.nodeNrm[a];
            if (newUvw) newUvw[o] = g.nodeUvw[a];
            if (newCol) newCol[o] = g.nodeCol[a];
            ++o;
            ++out;
            if (!slot || slot[c] < 0) continue;
            const int64_t b = src + (c + 1 == k ? 0 : c + 1);
            newIdx[o] = g.numVert + slot[c];
            if (newNrm) {
                KSVVector3f m = Mid(g.nodeNrm[a], g.nodeNrm[b]);
                const float len = m.Length();
                // Near-zero midpoint normals are kept as they are, since dividing by their length
                // is not meaningful.
                if (len >= 1e-15f) m = {m.x / len, m.y / len, m.z / len};
                newNrm[o] = m;
            }
            if (newUvw) newUvw[o] = Mid(g.nodeUvw[a], g.nodeUvw[b]);
            if (newCol) newCol[o] = Mid(g.nodeCol[a], g.nodeCol[b]);
            ++o;
            ++out;
        }
        rebuilt.counts[p] = static_cast<unsigned char>(out);
        src += k;
    }

    // The rebuilt polygon arrays go in before numVert is raised, and finish then clears the
    // derived data that the new topology made stale.
    rebuilt.InstallInto(g, g.numPoly);
    g.numVert = static_cast<int>(total);
    return finish(0);
}

}  // namespace nmref
