// Isolated polygons (sharing no vertex with any other polygon) become closed
// solids: a prism along the vertex normals, straight or with rounded bottom
// and top edges made of quarter-circle arcs.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace {


// The segment count is clamped to this maximum.
constexpr int kMaxSegments = 1024;
constexpr int kAngles = kMaxSegments + 4;  // K + 2 entries are used
// Per-corner scratch size. Polygon sizes are stored in one byte each, as the memcpy of the counts
// shows, so M never exceeds 255.
constexpr int kCorners = 256;

KSVVector3f NormalizedOrSame(const KSVVector3f& v)
{
    const float len = v.Length();
    // A vector of near-zero length is returned unchanged rather than divided by almost nothing.
    return len < 1e-15f ? v : KSVVector3f{v.x / len, v.y / len, v.z / len};
}

// Corner bisectors of the closed polygon q[0..m): the normalised sum of the
// unit vectors towards both neighbours, pointing the way the bevel goes.
void Bisectors(const KSVVector3f* q, const float* bevel, int m, KSVVector3f* out)
{
    for (int j = 0; j < m; ++j) {
        const KSVVector3f& prev = q[(j + m - 1) % m];
        const KSVVector3f& next = q[(j + 1) % m];
        // The sum of the unit vectors towards both neighbours points into the corner's angle. A
        // negative bevel turns the result around.
        KSVVector3f b = NormalizedOrSame(NormalizedOrSame(prev - q[j]) + NormalizedOrSame(next - q[j]));
        out[j] = bevel[j] < 0.0f ? -b : b;
    }
}

}  // namespace

// Returns 0 on success or an error code. Polygons that share a vertex with another polygon are
// left untouched.
int KSVGeometry::Modify_ExtrudeIsolatedPolygons(float depth, int depthSelector, unsigned char rounded, float bevel,
                                                int bevelAbsolute, int bevelSelector, int segments,
                                                unsigned char relativeDepth)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    // This refusal happens before finish exists, so the caches are not cleared.
    if (_DynGetNumPolyIllegal() > 0) return ksverr::kIllegalPolygons;
    auto finish = [this](int code) {
        _DynClear(resetAll);
        return code;
    };

    // segments is clamped to 0..1024. With K = 0 each rounded arc keeps only its end points.
    const int K = segments < 0 ? 0 : (segments > kMaxSegments ? kMaxSegments : segments);
    const int* offsets = _DynGetPolyVIndOffset();
    if (!offsets) return finish(ksverr::kDynPolyVIndOffset);
    const int* adjPolyNum = _DynGetVertAdjPolyNum();
    if (!adjPolyNum) return finish(ksverr::kDynEdgeAdjPolyNum);

    // Isolated polygons, ascending, and the sizes of everything they add.
    int numIsolated = 0;
    for (int p = 0; p < numPoly; ++p) {
        const int* idx = polyVInd + offsets[p];
        bool isolated = true;
        // A polygon is isolated when each of its corner vertices belongs to exactly one polygon.
        for (int j = 0; j < polyNumNodes[p] && isolated; ++j) isolated = adjPolyNum[idx[j]] == 1;
        numIsolated += isolated;
    }
    if (numIsolated == 0) return finish(0);
    int* isolatedList = ksvmem::Alloc<int>(memory, numIsolated);
    if (!isolatedList) return finish(ksverr::kMemory);
    // The guard frees the list on every return below.
    struct ListGuard
    {
        KSVMemory& rec;
        int*& list;
        ~ListGuard() { ksvmem::Free(rec, list); }
    } guard{memory, isolatedList};

    // Rounded solids have K+1 bottom-arc rings (r = 0..K) and K+2 top-arc rings (r = K+1..2K+2). K
    // = 2 therefore gives 7 rings, and a straight prism has one.
    const int64_t R = rounded ? 2 * static_cast<int64_t>(K) + 3 : 1;
    int64_t newVerts = 0, newPolys = 0, newNodes = 0;
    for (int p = 0, n = 0; p < numPoly; ++p) {
        const int* idx = polyVInd + offsets[p];
        bool isolated = true;
        for (int j = 0; j < polyNumNodes[p] && isolated; ++j) isolated = adjPolyNum[idx[j]] == 1;
        if (!isolated) continue;
        isolatedList[n++] = p;
        const int64_t M = polyNumNodes[p];
        // Each ring adds M vertices and M side quads, and the cap adds one polygon of M nodes. A
        // straight triangle adds 3 vertices, 4 polygons and 15 nodes.
        newVerts += R * M;
        newPolys += R * M + 1;
        newNodes += 4 * R * M + M;
    }

    const float* avgDist = _DynGetVertAvrgDistToAdjVert();
    if (!avgDist) return finish(ksverr::kDynVertAvrgDist);
    const KSVVector3f* vNrm = _DynGetVertNrm();
    if (!vNrm) return finish(ksverr::kDynVertNrm);

    const int64_t totalVerts = numVert + newVerts;
    const int64_t totalPolys = numPoly + newPolys;
    const int64_t oldNodes = GetNumNodes();
    if (totalVerts > INT_MAX) return finish(ksverr::kTooManyVertices);
    if (totalPolys > INT_MAX) return finish(ksverr::kMemory);

    ksvmesh::VertexArrays verts(memory);
    ksvmesh::PolygonArrays polys(memory);
    if (!verts.Allocate(*this, totalVerts) || !polys.Allocate(*this, totalPolys, oldNodes + newNodes))
        return finish(ksverr::kMemory);
    // The old vertices and polygons keep their indices, and the new ones are appended after them.
    std::memcpy(verts.pos, vertPos, static_cast<size_t>(numVert) * sizeof(KSVVector3f));
    verts.CopyAttributesOfAll(*this, 0);
    std::memcpy(polys.counts, polyNumNodes, static_cast<size_t>(numPoly));
    polys.CopyCorners(*this, 0, 0, oldNodes);

    float cosTable[kAngles], sinTable[kAngles];
    // The table holds K+2 angles from 0 to a quarter turn. K = 1 gives 0, 45 and 90 degrees.
    for (int m = 0; m <= K + 1; ++m) {
        const float angle = static_cast<float>(m) * 1.5707963f / static_cast<float>(K + 1);
        cosTable[m] = std::cos(angle);
        sinTable[m] = std::sin(angle);
    }

    // A missing user chunk leaves its multiplier at 1.
    const float* depthScale = ksvmesh::UserFloatChunk(*this, depthSelector);
    const float* bevelScale = ksvmesh::UserFloatChunk(*this, bevelSelector);
    KSVVector3f offset[kCorners], normal[kCorners], bisector[kCorners], ring[kCorners];
    float bevelAmount[kCorners];
    int64_t nextVert = numVert;
    int64_t nextPoly = numPoly;
    int64_t nextNode = oldNodes;

    for (int i = 0; i < numIsolated; ++i) {
        const int p = isolatedList[i];
        const int M = polyNumNodes[p];
        const int64_t o = offsets[p];
        const int* corner = polyVInd + o;
        const int64_t base = nextVert;

        float sumOffset = 0.0f;
        for (int j = 0; j < M; ++j) {
            const int c = corner[j];
            const float amount = depth * (relativeDepth ? avgDist[c] : 1.0f) * (depthScale ? depthScale[c] : 1.0f);
            offset[j] = amount * vNrm[c];
            normal[j] = vNrm[c];
            float b = bevel * (bevelAbsolute ? 1.0f : avgDist[c]) * (bevelScale ? bevelScale[c] : 1.0f);
            // The bevel stays just under half of the smaller of the depth and the mean neighbour
            // distance, so the bottom and top arcs cannot meet. A negative or NaN value fails the
            // test and becomes 0.
            const float limit = 0.4999f * std::fmin(std::fabs(amount), avgDist[c]);
            if (!(b >= 0.0f)) b = 0.0f;
            if (b > limit) b = limit;
            // The bevel takes the sign of the depth, so it follows the extrusion direction.
            bevelAmount[j] = amount < 0.0f ? -b : b;
            sumOffset += amount;
        }
        // The solid's orientation follows the sign of the mean offset. A zero mean counts as
        // inward.
        const bool outward = sumOffset / static_cast<float>(M) > 0.0f;
        // Ring r, corner j lies at base + r*M + j.
        auto vertex = [&](int64_t r, int j) { return base + r * M + j; };

        if (!rounded) {
            for (int j = 0; j < M; ++j) verts.pos[vertex(0, j)] = vertPos[corner[j]] + offset[j];
        } else {
            for (int j = 0; j < M; ++j) ring[j] = vertPos[corner[j]];
            Bisectors(ring, bevelAmount, M, bisector);
            for (int j = 0; j < M; ++j) {
                const KSVVector3f& q = ring[j];
                const float b = bevelAmount[j];
                for (int r = 0; r <= K; ++r) {
                    const int m = r + 1;
                    // For m = 1..K+1 the bottom arc runs from near the corner's bevelled position
                    // towards q + b*normal, which it reaches at the last step where cos = 0.
                    verts.pos[vertex(r, j)] =
                        q + (b * (1.0f - cosTable[m])) * normal[j] + (b * (1.0f - sinTable[m])) * bisector[j];
                }
                for (int r = K + 1; r <= 2 * K + 2; ++r) {
                    const int m = r - K - 1;
                    // Before bending, the top arc rises from offset - b*normal at m = 0 to the
                    // full offset at m = K+1.
                    verts.pos[vertex(r, j)] = q + offset[j] - (b * (1.0f - sinTable[m])) * normal[j];
                }
                // The original corner itself moves along its bisector by b, becoming the start of
                // the bottom arc.
                verts.pos[corner[j]] = q + b * bisector[j];
            }
            // The top arcs bend towards the top ring's own bisectors.
            for (int j = 0; j < M; ++j) ring[j] = verts.pos[vertex(2 * K + 2, j)];
            Bisectors(ring, bevelAmount, M, bisector);
            for (int j = 0; j < M; ++j)
                for (int r = K + 1; r <= 2 * K + 2; ++r) {
                    const int m = r - K - 1;
                    // The bend grows from nothing at m = 0 to b at m = K+1, so the last ring is
                    // inset like the bottom.
                    verts.pos[vertex(r, j)] += (bevelAmount[j] * (1.0f - cosTable[m])) * bisector[j];
                }
        }
        for (int64_t r = 0; r < R; ++r)
            for (int j = 0; j < M; ++j) verts.CopyAttributes(*this, corner[j], vertex(r, j));
        nextVert += R * M;

        // Side quads, ring by ring.
        for (int64_t r = 0; r < R; ++r)
            for (int j = 0; j < M; ++j) {
                const int j1 = (j + 1) % M;
                // Ring 0 is joined to the original polygon's corners, and each later ring to the
                // ring below it.
                const int64_t l0 = r == 0 ? corner[j] : vertex(r - 1, j);
                const int64_t l1 = r == 0 ? corner[j1] : vertex(r - 1, j1);
                const int64_t u0 = vertex(r, j), u1 = vertex(r, j1);
                // The quad winding flips with the extrusion direction so that every side faces out
                // of the solid.
                const int64_t quad[4] = {outward ? l0 : u0, outward ? l1 : u1, outward ? u1 : l1, outward ? u0 : l0};
                const int from[4] = {j, j1, j1, j};
                polys.counts[nextPoly++] = 4;
                for (int k = 0; k < 4; ++k, ++nextNode) {
                    polys.indices[nextNode] = static_cast<int>(quad[k]);
                    // Zero node normals mark the sides to receive their polygon's normal once the
                    // arrays are installed.
                    if (polys.nrm) polys.nrm[nextNode] = KSVVector3f{0, 0, 0};
                    if (polys.uvw) polys.uvw[nextNode] = nodeUvw[o + from[k]];
                    if (polys.col) polys.col[nextNode] = nodeCol[o + from[k]];
                }
            }

        // Cap on the last ring; reversed (with flipped normals) when extruded inward.
        polys.counts[nextPoly++] = static_cast<unsigned char>(M);
        for (int j = 0; j < M; ++j, ++nextNode) {
            polys.indices[nextNode] = static_cast<int>(vertex(R - 1, outward ? j : M - 1 - j));
            if (polys.nrm) polys.nrm[nextNode] = outward ? nodeNrm[o + j] : -nodeNrm[o + j];
            if (polys.uvw) polys.uvw[nextNode] = nodeUvw[o + j];
            if (polys.col) polys.col[nextNode] = nodeCol[o + j];
        }

        // Extruded outward, the polygon itself becomes the bottom and faces away.
        if (outward) {
            for (int j = 0; j < M; ++j) {
                // The original polygon's corners are reversed in place, and its normals negated.
                polys.indices[o + j] = corner[M - 1 - j];
                if (polys.nrm) polys.nrm[o + j] = -nodeNrm[o + j];
            }
        }
    }

    _DynClear(resetAll);
    verts.InstallInto(*this, static_cast<int>(totalVerts));
    polys.InstallInto(*this, static_cast<int>(totalPolys));
    // Side quads were given zero node normals, and this fills them from their polygons.
    SetIllegalPolygonNodeNormalsFromPolygonNormal();
    return finish(0);
}
