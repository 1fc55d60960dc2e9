// Separating the polygons of a mesh: every corner gets a vertex of its own,
// or every polygon becomes a closed slab of its own.
#include <climits>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace {


// Moves points about their centroid by `factor`.
void ScaleAboutCentroid(KSVVector3f* pts, int k, float factor)
{
    // With no points there is no centroid, and returning here also avoids dividing by zero below.
    if (k <= 0) return;
    KSVVector3f c{0.0f, 0.0f, 0.0f};
    for (int i = 0; i < k; ++i) c += pts[i];
    c = c * (1.0f / static_cast<float>(k));
    // Each point keeps its direction from the centroid, with its distance multiplied by factor. A
    // factor of 0.5 pulls every point halfway in, and 1 leaves the points where they are.
    for (int i = 0; i < k; ++i) pts[i] = (pts[i] - c) * factor + c;
}

}  // namespace

// Returns 0 on success, otherwise an error code. Every exit after the first check passes through
// finish, which clears the derived caches.
int KSVGeometry::Modify_DisconnectPolygons(bool extrude, unsigned char normalSource, float thickness, float topScale,
                                           float bottomScale, unsigned char mode)
{
    // An empty mesh is left as it is and returns 0 without clearing any caches.
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    auto finish = [this](int code) {
        _DynClear(resetAll);
        return code;
    };
    // Each new vertex copies the vertex its corner names: that vertex must exist.
    if (!ksvmesh::CornersValid(*this)) return finish(ksverr::kCorruptPolygons);
    // The node count is the total number of corners over all polygons; both forms of the output
    // are sized from it.
    const int64_t numNodes = GetNumNodes();

    if (!extrude) {
        if (numNodes > INT_MAX) return finish(ksverr::kTooManyVertices);
        ksvmesh::VertexArrays verts(memory);
        if (!verts.Allocate(*this, numNodes)) return finish(ksverr::kMemory);
        verts.GatherFrom(*this, polyVInd, numNodes);
        // Nothing can fail from here on.
        for (int64_t k = 0; k < numNodes; ++k) polyVInd[k] = static_cast<int>(k);
        // Corner k now names vertex k, so the vertex count equals the node count. Two triangles
        // that share an edge go from 4 vertices to 6.
        verts.InstallInto(*this, static_cast<int>(numNodes));
        return finish(0);
    }

    // Solid form: normals of the chosen source, and neighbours for mode 3.
    const KSVVector3f* polyNrm = nullptr;
    const KSVVector3f* vertNrm = nullptr;
    // With normalSource 0, node normals are used when present, and vertex normals otherwise.
    // Source 1 uses polygon normals, and any other value also falls back to vertex normals.
    const bool fromNodes = normalSource == 0 && nodeNrm;
    if (normalSource == 1) {
        polyNrm = _DynGetPolyNrm();
        if (!polyNrm) return finish(ksverr::kDynPolyNrm);
    } else if (!fromNodes) {
        vertNrm = _DynGetVertNrm();
        if (!vertNrm) return finish(ksverr::kDynVertNrm);
    }
    const int* adjNum = nullptr;
    int* const* adj = nullptr;
    // Only mode 3 measures distances to neighbouring vertices, so the adjacency tables are fetched
    // only for it.
    if (mode == 3) {
        adjNum = _DynGetVertAdjVertNum();
        if (!adjNum) return finish(ksverr::kDynVertAdjVertNum);
        adj = _DynGetVertAdjVertArr();
        if (!adj) return finish(ksverr::kDynVertAdjVertArr);
    }

    // Each corner gives a base vertex and a top vertex. Each polygon gives a base face, a top face
    // and k side quads, which comes to 6k nodes. A triangle therefore becomes 6 vertices, 5
    // polygons and 18 nodes.
    const int64_t newVerts = 2 * numNodes;
    const int64_t newPolys = numNodes + 2 * static_cast<int64_t>(numPoly);
    const int64_t newNodes = 6 * numNodes;
    if (newVerts > INT_MAX) return finish(ksverr::kTooManyVertices);
    // Too many polygons is reported as a memory failure.
    if (newPolys > INT_MAX) return finish(ksverr::kMemory);

    ksvmesh::VertexArrays verts(memory);
    ksvmesh::PolygonArrays polys(memory);
    if (!verts.Allocate(*this, newVerts) || !polys.Allocate(*this, newPolys, newNodes)) return finish(ksverr::kMemory);

    const KSVVector3f zero{0.0f, 0.0f, 0.0f};
    int64_t node = 0;     // first corner of the polygon in the old list
    int64_t out = 0;      // next corner of the new list
    int64_t outPoly = 0;  // next new polygon
    for (int p = 0; p < numPoly; ++p) {
        const int k = polyNumNodes[p];
        const int* c = polyVInd + node;
        // Every earlier polygon used 2k vertices, so this polygon's block starts at twice its
        // first node. The base ring is V..V+k-1 and the top ring is V+k..V+2k-1.
        const int64_t V = 2 * node;  // first new vertex of this polygon
        KSVVector3f* base = verts.pos + V;
        KSVVector3f* top = verts.pos + V + k;

        float meanEdge = 0.0f;
        // The k > 0 guard keeps the modulo and the division away from zero.
        if (mode == 2 && k > 0) {
            for (int j = 0; j < k; ++j) meanEdge += (vertPos[c[(j + 1) % k]] - vertPos[c[j]]).Length();
            meanEdge /= static_cast<float>(k);
        }
        for (int j = 0; j < k; ++j) {
            const int v = c[j];
            // z stays 1 when thickness is absolute. Mode 1 uses the mean of the two edges at the
            // corner, mode 2 uses the polygon's mean edge, and mode 3 uses the mean distance to
            // adjacent vertices. In mode 3 a vertex with no neighbours keeps z = 1.
            float z = 1.0f;
            if (mode == 1) {
                const KSVVector3f& pj = vertPos[v];
                z = 0.5f * ((vertPos[c[(j + 1) % k]] - pj).Length() + (vertPos[c[(j + k - 1) % k]] - pj).Length());
            } else if (mode == 2) {
                z = meanEdge;
            } else if (mode == 3 && adjNum[v] > 0) {
                float sum = 0.0f;
                for (int i = 0; i < adjNum[v]; ++i) sum += (vertPos[adj[v][i]] - vertPos[v]).Length();
                z = sum / static_cast<float>(adjNum[v]);
            }
            const KSVVector3f& nj = fromNodes ? nodeNrm[node + j] : (polyNrm ? polyNrm[p] : vertNrm[v]);
            base[j] = vertPos[v];
            // With z = 2 and thickness 0.1, the top vertex lies 0.2 along the chosen normal.
            top[j] = vertPos[v] + (z * thickness) * nj;
            verts.CopyAttributes(*this, v, V + j);
            verts.CopyAttributes(*this, v, V + k + j);
        }
        // Scaling runs after the offset and uses each ring's own centroid, so the top and the base
        // can taper independently.
        if (topScale != 1.0f) ScaleAboutCentroid(top, k, topScale);
        if (bottomScale != 1.0f) ScaleAboutCentroid(base, k, bottomScale);

        // Base face, as it was.
        polys.counts[outPoly++] = static_cast<unsigned char>(k);
        for (int j = 0; j < k; ++j) {
            polys.indices[out + j] = static_cast<int>(V + j);
            if (polys.nrm) polys.nrm[out + j] = nodeNrm[node + j];
            if (polys.uvw) polys.uvw[out + j] = nodeUvw[node + j];
            if (polys.col) polys.col[out + j] = nodeCol[node + j];
        }
        out += k;
        // Top face, reversed, normals turned over.
        polys.counts[outPoly++] = static_cast<unsigned char>(k);
        for (int i = 0; i < k; ++i) {
            // The top face runs backwards, so node i takes its attributes from source corner
            // k-1-i. That corner's top vertex is V+2k-1-i.
            const int64_t from = node + k - 1 - i;
            polys.indices[out + i] = static_cast<int>(V + 2 * k - 1 - i);
            if (polys.nrm) polys.nrm[out + i] = -nodeNrm[from];
            if (polys.uvw) polys.uvw[out + i] = nodeUvw[from];
            if (polys.col) polys.col[out + i] = nodeCol[from];
        }
        out += k;
        // Sides.
        for (int i = 0; i < k; ++i) {
            const int i1 = i + 1 == k ? 0 : i + 1;
            polys.counts[outPoly++] = 4;
            int* quad = polys.indices + out;
            // Each quad runs base i, top i, top i1, base i1, joining corner i to the next corner
            // with wrap-around.
            quad[0] = static_cast<int>(V + i);
            quad[1] = static_cast<int>(V + k + i);
            quad[2] = static_cast<int>(V + k + i1);
            quad[3] = static_cast<int>(V + i1);
            if (polys.nrm)
                for (int t = 0; t < 4; ++t) polys.nrm[out + t] = zero;
            if (polys.uvw) {
                // The left edge of the quad takes corner i's UVW and the right edge takes corner
                // i1's, so every side stretches its base corners' coordinates upward.
                polys.uvw[out] = polys.uvw[out + 1] = nodeUvw[node + i];
                polys.uvw[out + 2] = polys.uvw[out + 3] = nodeUvw[node + i1];
            }
            if (polys.col) {
                polys.col[out] = polys.col[out + 1] = nodeCol[node + i];
                polys.col[out + 2] = polys.col[out + 3] = nodeCol[node + i1];
            }
            out += 4;
        }
        node += k;
    }

    // The caches describe the old topology, so they are dropped before the new arrays are
    // installed.
    _DynClear(resetAll);
    verts.InstallInto(*this, static_cast<int>(newVerts));
    polys.InstallInto(*this, static_cast<int>(newPolys));
    // Sides come with zero node normals: they take their polygon's normal.
    SetIllegalPolygonNodeNormalsFromPolygonNormal();
    // Slabs face outward for either sign of the thickness.
    if (thickness > 0.0f) Modify_InvertVertexIndicesOrderOfPolygons(true);
    return finish(0);
}
