#pragma once
// The general roads of the mesh operations that also have a faster road for
// meshes whose polygons are all legal. The operations take the faster road
// where it serves and fall back to these; both give the same mesh, bit for bit
// (not part of the public interface; the tests compare the two).
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"

namespace ksvops {

int CheckAndFixNonManifoldEdgesGeneral(KSVGeometry& g, bool nonManifold, bool doubleEdges);
int CloseHolesGeneral(KSVGeometry& g, float maxExtent, unsigned char maxCorners);
int TriangulateGeneral(KSVGeometry& g, const int* ids, int count, bool invert);
int RemoveInteriorsGeneral(KSVGeometry& g, bool areaTest);
int ExtrudeGeneral(KSVGeometry& g, float offsetA, float offsetB, unsigned char relative, int smoothIterations,
                   int factorA, int factorB);

// The border edges of a mesh (one polygon each) as a census lists them, in
// edge-list order: handed from an edge repair to the hole closing straight
// after it, so that the closing takes no census of its own. `valid` only
// while they describe the mesh as it is.
struct BorderEdges
{
    std::vector<ksvdyn::CensusEdge> edges;
    bool valid = false;
};

// Modify_CheckAndFixNonManifoldEdges that also leaves the border edges of the
// mesh it leaves in `border` where its census tells them (else not valid).
int CheckAndFixNonManifoldEdgesKeepBorder(KSVGeometry& g, bool nonManifold, bool doubleEdges, BorderEdges* border);
// Modify_CloseHoles along the border edges handed over when they are valid.
int CloseHolesAlongBorder(KSVGeometry& g, float maxExtent, unsigned char maxCorners, const BorderEdges& border);

}  // namespace ksvops
