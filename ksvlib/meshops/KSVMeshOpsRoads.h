#pragma once
// The general roads of the mesh operations that also have a faster road for
// meshes whose polygons are all legal. The operations take the faster road
// where it serves and fall back to these; both give the same mesh, bit for bit
// (not part of the public interface; the tests compare the two).
#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvops {

int CheckAndFixNonManifoldEdgesGeneral(KSVGeometry& g, bool nonManifold, bool doubleEdges);
int CloseHolesGeneral(KSVGeometry& g, float maxExtent, unsigned char maxCorners);
int TriangulateGeneral(KSVGeometry& g, const int* ids, int count, bool invert);
int RemoveInteriorsGeneral(KSVGeometry& g, bool areaTest);
int ExtrudeGeneral(KSVGeometry& g, float offsetA, float offsetB, unsigned char relative, int smoothIterations,
                   int factorA, int factorB);

}  // namespace ksvops
