#pragma once
// The library's own side of the cube step (KSVPolygonise.h): the corner and
// edge tables, the snap tolerance, the vertex placement that neighbouring
// cubes agree on, the six tetrahedra and the triangle counts. Polygonize and
// the soup keys share them; a change to where a vertex goes must reach both
// in the same change. Internal to the library: ksvlib.h does not include it.
// The grid's surfacing internals (these and the KSVGrid_Polygonize files)
// live in ksvsurf, apart from the particle polygonizer's ksvpoly: two inline
// helpers of one name there would be one function to the linker, silently.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/grid/raster/KSVPolygonise.h"

namespace ksvsurf {

// First and second corner of each edge.
inline constexpr int8_t kEdgeCorners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                               {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
// Corner c lies kCornerX[c], kCornerY[c] and c >> 2 cells from corner 0.
inline constexpr int kCornerX[8] = {0, 1, 1, 0, 0, 1, 1, 0}, kCornerY[8] = {0, 0, 1, 1, 0, 0, 1, 1};

// How near iso a value stands for the crossing itself: 1e-5, but for an iso
// other than zero never half the way from iso to zero or more, so that at a
// tiny iso an empty sample (value 0) is not taken for one on the surface.
inline float SnapTolerance(float iso)
{
    const float half = 0.5f * std::fabs(iso);
    return half < 0.00001f && iso != 0.0f ? half : 0.00001f;
}

// An iso value with its snap tolerance, worked out once for a whole surface
// instead of at every cut edge.
struct IsoCut
{
    float iso, snap;
    explicit IsoCut(float value) : iso(value), snap(SnapTolerance(value)) {}
};

// The point on the edge p1 -> p2 where the values cross cut.iso (see
// VertexInterp).
inline void InterpolatedVertex(IsoCut cut, const KSVVector3f& p1, const KSVVector3f& p2, float value1, float value2,
                               KSVVector3f& out)
{
    const float iso = cut.iso, eps = cut.snap;
    if (std::fabs(iso - value1) < eps) {
        out = p1;
        return;
    }
    if (std::fabs(iso - value2) < eps) {
        out = p2;
        return;
    }
    if (std::fabs(value1 - value2) < eps) {
        out = p1;
        return;
    }
    const float mu = (iso - value1) / (value2 - value1);
    out.x = (p2.x - p1.x) * mu + p1.x;
    out.y = (p2.y - p1.y) * mu + p1.y;
    out.z = (p2.z - p1.z) * mu + p1.z;
}

// The crossing on a cut edge as the extraction places it: VertexInterp, except
// when both ends lie within the snap tolerance of iso. VertexInterp then
// gives whichever end comes first, and as neighbouring cubes run a shared
// edge in opposite directions, they would put its vertex at different ends
// and open the surface; here the inside end (below iso) stands for the
// crossing either way.
inline void SharedEdgeVertex(IsoCut cut, const KSVVector3f& p1, const KSVVector3f& p2, float value1, float value2,
                             KSVVector3f& out)
{
    const float iso = cut.iso, eps = cut.snap;
    if (std::fabs(iso - value1) < eps && std::fabs(iso - value2) < eps) {
        out = value2 < iso ? p2 : p1;
        return;
    }
    InterpolatedVertex(cut, p1, p2, value1, value2, out);
}

// Where SharedEdgeVertex puts the crossing of a cut edge, from the values
// alone: 0 at p1, 1 at p2, -1 between them. The answer is the same whichever
// way the edge is run (both ends near iso: the inside one; one end near: that
// one), so every cube that cuts an edge agrees on it.
inline int SharedEdgeEnd(float iso, float value1, float value2)
{
    const float eps = SnapTolerance(iso);
    const bool near1 = std::fabs(iso - value1) < eps, near2 = std::fabs(iso - value2) < eps;
    if (near1 && near2) return value2 < iso ? 1 : 0;
    if (near1) return 0;
    if (near2) return 1;
    return std::fabs(value1 - value2) < eps ? 0 : -1;
}

// PolygoniseTri with its vertices placed by SharedEdgeVertex.
char PolygoniseTriShared(const KSVVector3f* positions, const float* values, char a, char b, char c, char d, IsoCut cut,
                         KSVVector3f* out);

// The six tetrahedra of a cube, as (a, b, c, d) corner numbers, in the order
// they are cut.
inline constexpr int8_t kTetrahedra[6][4] = {{0, 4, 1, 7}, {1, 4, 5, 7}, {1, 5, 6, 7},
                                             {0, 3, 7, 1}, {1, 3, 7, 2}, {1, 6, 2, 7}};

// The cube corners joined by each vertex that tetrahedron t (of kTetrahedra)
// cuts in a cube of index `cube`, in the order PolygoniseTriShared writes
// them: vertex v runs from corner ends[v][0] toward ends[v][1]. Returns the
// vertex count (three per triangle, at most six).
int TetraCutEnds(int cube, int t, int8_t (*ends)[2]);

// Triangles per cube index: marching cubes, and the six tetrahedra. Each
// equals what the step emits for the same corners.
extern const uint8_t kCubeTriangles[256];
extern const uint8_t (&kTetraTriangles)[256];

}  // namespace ksvsurf
