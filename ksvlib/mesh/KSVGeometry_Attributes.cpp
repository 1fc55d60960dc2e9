// Whole-mesh attribute helpers: motion scaling, bounds, on-demand node colour
// and UVW arrays, and regeneration of the node normals.
#include <algorithm>

#include "ksvlib/mesh/KSVGeometry.h"

void KSVGeometry::ScaleMotions(float factor)
{
    // Motions are scaled only when positions exist as well; without a motion array nothing
    // changes, and a factor of 0 zeroes every motion.
    if (!vertPos || !vertMot) return;
    for (int i = 0; i < numVert; ++i) vertMot[i] *= factor;
}

int KSVGeometry::GetBoundingBox(KSVVector3f& min, KSVVector3f& max, bool withMotions) const
{
    min = max = KSVVector3f{0.0f, 0.0f, 0.0f};
    // A mesh without positions, or with a negative vertex count, reports 6 with both corners left
    // at the origin.
    if (!vertPos || numVert < 0) return 6;
    // An empty mesh succeeds with a box collapsed to the origin.
    if (numVert == 0) return 0;
    min = max = vertPos[0];
    auto fold = [&](const KSVVector3f& p) {
        min.x = std::min(min.x, p.x), max.x = std::max(max.x, p.x);
        min.y = std::min(min.y, p.y), max.y = std::max(max.y, p.y);
        min.z = std::min(min.z, p.z), max.z = std::max(max.z, p.z);
    };
    for (int i = 1; i < numVert; ++i) fold(vertPos[i]);
    // With motions, each moved position is folded in on top of the plain positions, so the box
    // spans both ends: a vertex at (1,0,0) with motion (2,0,0) gives max.x of at least 3.
    if (withMotions && vertMot)
        for (int i = 0; i < numVert; ++i) fold(vertPos[i] + vertMot[i]);
    return 0;
}

KSVColor4f* KSVGeometry::GetPointerAtPolygonNodeColors()
{
    if (!vertPos) return nullptr;
    // The derived vertex colours are reset on every call, even when the array already exists,
    // because the returned pointer lets the caller change node colours.
    _DynClear(resetVertCol);
    if (nodeCol) return nodeCol;
    // One zero-filled colour per node; a failed allocation is returned as null.
    nodeCol = ksvmem::AllocZero<KSVColor4f>(memory, GetNumNodes());
    return nodeCol;
}

KSVVector3f* KSVGeometry::GetPointerAtPolygonNodeUVWs(bool fromPositions)
{
    if (!vertPos) return nullptr;
    _DynClear(resetVertUvw);
    const int64_t numNodes = GetNumNodes();
    if (!nodeUvw) {
        // The unzeroed allocation is enough from positions, since the loop below writes every
        // node.
        nodeUvw = fromPositions ? ksvmem::Alloc<KSVVector3f>(memory, numNodes)
                                : ksvmem::AllocZero<KSVVector3f>(memory, numNodes);
        if (!nodeUvw) return nullptr;
    }
    // From positions, an existing array is overwritten too, on each call.
    if (fromPositions) {
        // A corner outside the vertex range has no position to give.
        for (int64_t k = 0; k < numNodes; ++k) {
            const int v = polyVInd[k];
            nodeUvw[k] = (v >= 0 && v < numVert) ? vertPos[v] : KSVVector3f{0.0f, 0.0f, 0.0f};
        }
    }
    return nodeUvw;
}

int KSVGeometry::SetIllegalPolygonNodeNormalsFromPolygonNormal()
{
    if (!vertPos) return 6;
    // Without node normals there is nothing to repair, which counts as success.
    if (numVert <= 0 || numPoly <= 0 || !nodeNrm) return 0;
    const KSVVector3f* polyNrm = _DynGetPolyNrm();
    if (!polyNrm) return 121;
    // k runs over the nodes in polygon order, each polygon's corners stored one after another.
    int64_t k = 0;
    for (int p = 0; p < numPoly; ++p)
        for (int c = 0; c < polyNumNodes[p]; ++c, ++k) {
            KSVVector3f& n = nodeNrm[k];
            // Only an exactly zero normal counts as illegal; a tiny nonzero one such as (1e-9,0,0)
            // is kept.
            if (n.x == 0.0f && n.y == 0.0f && n.z == 0.0f) n = polyNrm[p];
        }
    return 0;
}

int KSVGeometry::RegeneratePolygonNodeNormalsFromVertexNormals()
{
    if (!vertPos) return 6;
    if (numVert <= 0 || numPoly <= 0) return 0;
    // The vertex normals must come from the polygon normals, so the node normals
    // step aside while they are computed; they are given back if anything fails.
    KSVVector3f* old = nodeNrm;
    nodeNrm = nullptr;
    _DynClear(resetVertNrm);
    auto restore = [&](int code) {
        nodeNrm = old;
        // Clearing again drops the vertex normals that were derived while the node normals were
        // hidden.
        _DynClear(resetVertNrm);
        return code;
    };
    const KSVVector3f* vertNrm = _DynGetVertNrm();
    if (!vertNrm) return restore(122);
    const int64_t numNodes = GetNumNodes();
    KSVVector3f* fresh = ksvmem::Alloc<KSVVector3f>(memory, numNodes);
    if (!fresh) return restore(10);
    for (int64_t k = 0; k < numNodes; ++k) {
        const int v = polyVInd[k];
        fresh[k] = (v >= 0 && v < numVert) ? vertNrm[v] : KSVVector3f{0.0f, 0.0f, 0.0f};
    }
    // The old node normals are freed only once the fresh array is complete.
    ksvmem::Free(memory, old);
    nodeNrm = fresh;
    return 0;
}

int KSVGeometry::RegeneratePolygonNodeNormalsFromPolygonNormals()
{
    if (!vertPos) return 6;
    if (numVert <= 0 || numPoly <= 0) return 0;
    const KSVVector3f* polyNrm = _DynGetPolyNrm();
    if (!polyNrm) return 121;
    if (!nodeNrm) {
        // Left unzeroed, because the loop below writes every node.
        nodeNrm = ksvmem::Alloc<KSVVector3f>(memory, GetNumNodes());
        if (!nodeNrm) return 10;
    }
    int64_t k = 0;
    for (int p = 0; p < numPoly; ++p)
        for (int c = 0; c < polyNumNodes[p]; ++c) nodeNrm[k++] = polyNrm[p];
    return 0;
}
