#pragma once
// One cube of a scalar field turned into iso-surface triangles, by marching
// cubes or by six tetrahedra about the diagonal from corner 1 to corner 7.
//
// Corners: 0 (0,0,0) 1 (1,0,0) 2 (1,1,0) 3 (0,1,0) 4 (0,0,1) 5 (1,0,1)
// 6 (1,1,1) 7 (0,1,1), in cells from corner 0. A corner is inside when its
// value is below the iso value (equal or NaN: outside); bit c of the cube index
// is corner c. Edge e runs from its first corner to its second:
// (0,1) (1,2) (2,3) (3,0) (4,5) (5,6) (6,7) (7,4) (0,4) (1,5) (2,6) (3,7).
// Every triangle (A, B, C) has (B - A) x (C - A) pointing toward the inside
// corners, the lower values. Nothing here allocates or keeps state.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVVector.h"

namespace ksvpoly {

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

}  // namespace ksvpoly

// Per cube index: bit e set when edge e is cut.
extern const uint16_t mct_EdgeTable[256];
// Per cube index: edge numbers, three per triangle, then -1 to the end.
extern const int8_t mct_TriTable[256][16];

// The point on the edge p1 -> p2 where the values cross iso. Within the snap
// tolerance of iso (ksvpoly::SnapTolerance) an end stands for the crossing,
// and a flat edge gives p1.
inline void VertexInterp(float iso, const KSVVector3f& p1, const KSVVector3f& p2, float value1, float value2,
                         KSVVector3f& out)
{
    ksvpoly::InterpolatedVertex(ksvpoly::IsoCut(iso), p1, p2, value1, value2, out);
}

// The tetrahedron with cube corners a, b, c, d: writes 0, 1 or 2 triangles to
// out (room for two) and returns how many.
char PolygoniseTri(const KSVVector3f* positions, const float* values, char a, char b, char c, char d, float iso,
                   KSVVector3f* out);

namespace ksvpoly {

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
inline void SharedEdgeVertex(float iso, const KSVVector3f& p1, const KSVVector3f& p2, float value1, float value2,
                             KSVVector3f& out)
{
    SharedEdgeVertex(IsoCut(iso), p1, p2, value1, value2, out);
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

}  // namespace ksvpoly
