/*
 * Builds a closed shell from a mesh. Every vertex is copied into two layers pushed along its
 * normal, by offsetB and by offsetA. Each polygon appears once per layer, the A layer with its
 * corners reversed and its node normals negated, and each border edge gets a quad wall joining the
 * two layers. With `relative`, the pushes are scaled by each vertex's smoothed average distance to
 * its neighbours, and the user float chunks chosen by selA and selB scale each layer. It returns 0
 * on success or on an empty mesh, -1 when the cached data cannot be had, and 10 when allocation
 * fails.
 */
#pragma once
// The extrusion written plainly, step after step as it is defined (walls from
// the edge table, every array built by one loop over its elements): the
// reference the operation's roads must match bit for bit.
#include <cstdint>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVEdgeRun.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace extruderef {

// Codes as the operation's (the tests feed it meshes where nothing fails).
inline int ReferenceExtrude(KSVGeometry& g, float offsetA, float offsetB, unsigned char relative, int iterations,
                            int selA, int selB)
{
    // An empty mesh is left untouched and counts as success.
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    const float* scale = nullptr;
    if (relative) {
        float* dist = g._DynGetVertAvrgDistToAdjVert();
        if (!dist) return -1;
        if (iterations > 0 && g.SmoothPerVertexData(1.0f, nullptr, iterations, dist, g.numVert, ksv_dataTypeFloat) != 0)
            return -1;
        scale = dist;
    }
    const int numEdges = g._DynGetNumEdges();
    const KSVGeometry::m_struct_edge* edges = g._DynGetEdges();
    const int* edgePolyNum = g._DynGetEdgeAdjPolyNum();
    int* const* edgePolys = g._DynGetEdgeAdjPolyArr();
    const int* offsets = g._DynGetPolyVIndOffset();
    const KSVVector3f* nrm = g._DynGetVertNrm();
    if ((numEdges > 0 && !edges) || !edgePolyNum || !edgePolys || !offsets || !nrm) return -1;

    const int n = g.numVert, P = g.numPoly;
    const int64_t C = g.GetNumNodes();
    struct Wall
    {
        int a, b;
        int64_t na, nb;
    };
    std::vector<Wall> walls;
    // Only edges with exactly one adjacent polygon are borders; edges shared by two or more
    // polygons, or by none, get no wall. Each wall records the edge in its polygon's winding, a
    // then b, with their node indices for UVW and colour.
    for (int e = 0; e < numEdges; ++e) {
        if (edgePolyNum[e] != 1) continue;
        const int p = edgePolys[e][0];
        const int k = g.polyNumNodes[p];
        const int* corners = g.polyVInd + offsets[p];
        const int j = ksvmesh::EdgeStartCorner(corners, k, edges[e].v0, edges[e].v1);
        const int jn = (j + 1) % k;
        walls.push_back({corners[j], corners[jn], offsets[p] + j, offsets[p] + jn});
    }
    const int64_t E = static_cast<int64_t>(walls.size());

    ksvmesh::VertexArrays verts(g.memory);
    ksvmesh::PolygonArrays polys(g.memory);
    // Layer B takes vertices 0..n-1 and layer A takes n..2n-1. The nodes are two copies of the C
    // original nodes, followed by four per wall.
    if (!verts.Allocate(g, 2 * int64_t(n)) || !polys.Allocate(g, 2 * int64_t(P) + E, 2 * C + 4 * E)) return 10;
    const float* userA = ksvmesh::UserFloatChunk(g, selA);
    const float* userB = ksvmesh::UserFloatChunk(g, selB);
    for (int v = 0; v < n; ++v) {
        const float s = scale ? scale[v] : 1.0f;
        verts.pos[v] = g.vertPos[v] + (offsetB * s * (userB ? userB[v] : 1.0f)) * nrm[v];
        verts.pos[n + v] = g.vertPos[v] + (offsetA * s * (userA ? userA[v] : 1.0f)) * nrm[v];
        verts.CopyAttributes(g, v, v);
        verts.CopyAttributes(g, v, n + v);
    }
    int64_t src = 0;
    for (int p = 0; p < P; ++p) {
        const int k = g.polyNumNodes[p];
        polys.counts[p] = polys.counts[P + p] = static_cast<unsigned char>(k);
        for (int i = 0; i < k; ++i) {
            // The A copy writes the corners backwards: with k = 3, src = 0 and C = 10, corner 0
            // goes to node 12 and corner 2 goes to node 10.
            const int64_t base = src + i, copy = C + src + k - 1 - i;
            polys.indices[base] = g.polyVInd[base];
            polys.indices[copy] = g.polyVInd[base] + n;
            if (polys.nrm) polys.nrm[base] = g.nodeNrm[base], polys.nrm[copy] = -g.nodeNrm[base];
            if (polys.uvw) polys.uvw[base] = polys.uvw[copy] = g.nodeUvw[base];
            if (polys.col) polys.col[base] = polys.col[copy] = g.nodeCol[base];
        }
        src += k;
    }
    for (int64_t w = 0; w < E; ++w) {
        const int64_t q = 2 * C + 4 * w;
        const Wall& e = walls[static_cast<size_t>(w)];
        polys.counts[2 * P + w] = 4;
        // The wall walks the edge from b to a, against its polygon's direction, and then back
        // along the A layer. Both of its layers reuse the border nodes' UVW and colour.
        const int corner[4] = {e.b, e.a, e.a + n, e.b + n};
        const int64_t node[4] = {e.nb, e.na, e.na, e.nb};
        for (int i = 0; i < 4; ++i) {
            polys.indices[q + i] = corner[i];
            if (polys.nrm) polys.nrm[q + i] = {0.0f, 0.0f, 0.0f};
            if (polys.uvw) polys.uvw[q + i] = g.nodeUvw[node[i]];
            if (polys.col) polys.col[q + i] = g.nodeCol[node[i]];
        }
    }
    // The cached edges, normals and distances describe the old mesh, so they are dropped before
    // the new arrays are installed.
    g._DynClear(KSVGeometry::resetAll);
    verts.InstallInto(g, 2 * n);
    polys.InstallInto(g, static_cast<int>(2 * P + E));
    g.SetIllegalPolygonNodeNormalsFromPolygonNormal();
    // When A lies beyond B, the layers swap sides, so every polygon's corner order is reversed.
    if (offsetA > offsetB) g.Modify_InvertVertexIndicesOrderOfPolygons(true);
    // Clears again so that no cache built during the steps above outlives them.
    g._DynClear(KSVGeometry::resetAll);
    return 0;
}

}  // namespace extruderef
