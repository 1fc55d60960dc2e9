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
#include <cstdint>

#include "ksvlib/foundation/KSVVector.h"

// Per cube index: bit e set when edge e is cut.
extern const uint16_t mct_EdgeTable[256];
// Per cube index: edge numbers, three per triangle, then -1 to the end.
extern const int8_t mct_TriTable[256][16];

// The point on the edge p1 -> p2 where the values cross iso. An end within
// the snap tolerance of iso (1e-5, or half of |iso| where that is smaller and
// iso is not zero) stands for the crossing, and a flat edge gives p1.
void VertexInterp(float iso, const KSVVector3f& p1, const KSVVector3f& p2, float value1, float value2,
                  KSVVector3f& out);

// The tetrahedron with cube corners a, b, c, d: writes 0, 1 or 2 triangles to
// out (room for two) and returns how many.
char PolygoniseTri(const KSVVector3f* positions, const float* values, char a, char b, char c, char d, float iso,
                   KSVVector3f* out);
