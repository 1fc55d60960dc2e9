// Moving a surface along its vertex normals: the push inflates or deflates it,
// the extrusion turns it into a closed shell of two layers joined by walls
// along its borders.
#include <climits>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVEdgeRun.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace {


// Each vertex's average distance to its neighbours, smoothed over the mesh, in
// the cache; `*scale` stays null when distances are absolute.
int RelativeScale(KSVGeometry& g, unsigned char relative, int iterations, const float** scale)
{
    *scale = nullptr;
    if (!relative) return 0;
    float* dist = g._DynGetVertAvrgDistToAdjVert();
    if (!dist) return ksverr::kDynVertAvrgDist;
    if (iterations > 0) {
        const int rc = g.SmoothPerVertexData(1.0f, nullptr, iterations, dist, g.numVert, ksv_dataTypeFloat);
        if (rc != 0) return rc;
    }
    *scale = dist;
    return 0;
}

}  // namespace

int KSVGeometry::Modify_Push(float distance, unsigned char relative, int smoothIterations)
{
    if (!vertPos || distance == 0.0f || numVert <= 0 || numPoly <= 0) return 0;
    auto finish = [this](int code) {
        _DynClear(resetAll);
        return code;
    };
    const float* scale = nullptr;
    const int rc = RelativeScale(*this, relative, smoothIterations, &scale);
    if (rc != 0) return finish(rc);
    const KSVVector3f* nrm = _DynGetVertNrm();
    if (!nrm) return finish(ksverr::kDynVertNrm);

    KSVVector3f* moved = ksvmem::Alloc<KSVVector3f>(memory, numVert);
    if (!moved) return finish(ksverr::kMemory);
    for (int v = 0; v < numVert; ++v) {
        const float d = scale ? distance * scale[v] : distance;
        moved[v] = vertPos[v] + d * nrm[v];
    }
    ksvmem::Free(memory, vertPos);
    vertPos = moved;
    return finish(0);
}

int KSVGeometry::Modify_Extrude(float offsetA, float offsetB, unsigned char relative, int smoothIterations,
                                int factorA, int factorB)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    auto finish = [this](int code) {
        _DynClear(resetAll);
        return code;
    };
    // The copy layer's corners are offsets of the base layer's: they must name
    // real vertices.
    if (!ksvmesh::CornersValid(*this)) return finish(ksverr::kCorruptPolygons);
    const float* scale = nullptr;
    int rc = RelativeScale(*this, relative, smoothIterations, &scale);
    if (rc != 0) return finish(rc);

    const int numEdges = _DynGetNumEdges();
    const m_struct_edge* edges = _DynGetEdges();
    if (!edges && numEdges > 0) return finish(ksverr::kDynEdges);
    const int* edgePolyNum = _DynGetEdgeAdjPolyNum();
    if (!edgePolyNum) return finish(ksverr::kDynEdgeAdjPolyNum);
    int* const* edgePolys = _DynGetEdgeAdjPolyArr();
    if (!edgePolys) return finish(ksverr::kDynEdgeAdjPolyArr);
    const int* offsets = _DynGetPolyVIndOffset();
    if (!offsets) return finish(ksverr::kDynPolyVIndOffset);
    const KSVVector3f* nrm = _DynGetVertNrm();
    if (!nrm) return finish(ksverr::kDynVertNrm);

    int64_t borderEdges = 0;
    for (int e = 0; e < numEdges; ++e) borderEdges += edgePolyNum[e] == 1;

    const int n = numVert;
    const int64_t numNodes = GetNumNodes();
    const int64_t newVerts = 2 * static_cast<int64_t>(n);
    const int64_t newPolys = 2 * static_cast<int64_t>(numPoly) + borderEdges;
    const int64_t newNodes = 2 * numNodes + 4 * borderEdges;
    if (newVerts > INT_MAX) return finish(ksverr::kTooManyVertices);
    if (newPolys > INT_MAX) return finish(ksverr::kMemory);

    ksvmesh::VertexArrays verts(memory);
    ksvmesh::PolygonArrays polys(memory);
    if (!verts.Allocate(*this, newVerts) || !polys.Allocate(*this, newPolys, newNodes)) return finish(ksverr::kMemory);

    // Vertices: base layer i at offset B, copy layer n + i at offset A.
    const float* userA = ksvmesh::UserFloatChunk(*this, factorA);
    const float* userB = ksvmesh::UserFloatChunk(*this, factorB);
    for (int v = 0; v < n; ++v) {
        const float s = scale ? scale[v] : 1.0f;
        const float fa = userA ? userA[v] : 1.0f;
        const float fb = userB ? userB[v] : 1.0f;
        verts.pos[v] = vertPos[v] + (offsetB * s * fb) * nrm[v];
        verts.pos[n + v] = vertPos[v] + (offsetA * s * fa) * nrm[v];
        verts.CopyAttributes(*this, v, v);
        verts.CopyAttributes(*this, v, n + v);
    }

    // The base layer: the polygons as they are.
    for (int p = 0; p < numPoly; ++p) polys.counts[p] = polyNumNodes[p];
    for (int64_t k = 0; k < numNodes; ++k) polys.indices[k] = polyVInd[k];
    if (polys.nrm)
        for (int64_t k = 0; k < numNodes; ++k) polys.nrm[k] = nodeNrm[k];
    if (polys.uvw)
        for (int64_t k = 0; k < numNodes; ++k) polys.uvw[k] = nodeUvw[k];
    if (polys.col)
        for (int64_t k = 0; k < numNodes; ++k) polys.col[k] = nodeCol[k];

    // The copy layer: every polygon reversed onto the copied vertices.
    int64_t src = 0;
    int64_t dst = numNodes;
    for (int p = 0; p < numPoly; ++p) {
        const int k = polyNumNodes[p];
        polys.counts[numPoly + p] = static_cast<unsigned char>(k);
        for (int i = 0; i < k; ++i) {
            const int64_t from = src + k - 1 - i;
            polys.indices[dst + i] = polyVInd[from] + n;
            if (polys.nrm) polys.nrm[dst + i] = -nodeNrm[from];
            if (polys.uvw) polys.uvw[dst + i] = nodeUvw[from];
            if (polys.col) polys.col[dst + i] = nodeCol[from];
        }
        src += k;
        dst += k;
    }

    // Walls: one quad per border edge, running against the edge's polygon.
    int64_t q = 2 * static_cast<int64_t>(numPoly);
    for (int e = 0; e < numEdges; ++e) {
        if (edgePolyNum[e] != 1) continue;
        const int p = edgePolys[e][0];
        const int k = polyNumNodes[p];
        const int* corners = polyVInd + offsets[p];
        int j = ksvmesh::EdgeStartCorner(corners, k, edges[e].v0, edges[e].v1);
        if (j < 0) j = 0;  // cannot happen: the edge was found on this polygon
        const int jn = j + 1 == k ? 0 : j + 1;
        const int a = corners[j];
        const int b = corners[jn];
        const int64_t na = offsets[p] + j;
        const int64_t nb = offsets[p] + jn;
        polys.counts[q++] = 4;
        int* quad = polys.indices + dst;
        quad[0] = b;
        quad[1] = a;
        quad[2] = a + n;
        quad[3] = b + n;
        if (polys.nrm)
            for (int i = 0; i < 4; ++i) polys.nrm[dst + i] = KSVVector3f{0.0f, 0.0f, 0.0f};
        if (polys.uvw) {
            polys.uvw[dst] = nodeUvw[nb];
            polys.uvw[dst + 1] = nodeUvw[na];
            polys.uvw[dst + 2] = nodeUvw[na];
            polys.uvw[dst + 3] = nodeUvw[nb];
        }
        if (polys.col) {
            polys.col[dst] = nodeCol[nb];
            polys.col[dst + 1] = nodeCol[na];
            polys.col[dst + 2] = nodeCol[na];
            polys.col[dst + 3] = nodeCol[nb];
        }
        dst += 4;
    }

    _DynClear(resetAll);
    verts.InstallInto(*this, static_cast<int>(newVerts));
    polys.InstallInto(*this, static_cast<int>(newPolys));

    // Walls come with zero node normals: they take their polygon's normal.
    SetIllegalPolygonNodeNormalsFromPolygonNormal();
    // The layer further along the normals always faces outward.
    if (offsetA > offsetB) Modify_InvertVertexIndicesOrderOfPolygons(true);
    return finish(0);
}
