#pragma once
// What the push (KSVGeometry_Push.cpp) and the extrusion
// (KSVGeometry_Extrude*.cpp) share: the distance scale of the relative
// modes, and whether a mesh's vertex loops run on the calling thread.
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVRelativeScale.h"

namespace ksvpush {

// Each vertex's average distance to its neighbours, smoothed over the mesh;
// `*scale` stays null when distances are absolute. With `room` of at least
// numVert floats (roomCount) it is taken there in one sweep over the
// adjacency, else (a team, whose cache takes the distances on all its
// threads, or a sweep without its working memory) in the cache. The count
// goes with the room because a block asked for with no floats is still a
// block: a room sized for one road must not reach the other.
inline int RelativeScale(KSVGeometry& g, unsigned char relative, int iterations, float* room, int64_t roomCount,
                         const float** scale)
{
    *scale = nullptr;
    if (!relative) return 0;
    if (room && roomCount >= g.numVert && ksvops::SmoothedNeighbourDistances(g, iterations, room)) {
        *scale = room;
        return 0;
    }
    float* dist = g._DynGetVertAvrgDistToAdjVert();
    if (!dist) return ksverr::kDynVertAvrgDist;
    if (iterations > 0) {
        const int rc = g.SmoothPerVertexData(1.0f, nullptr, iterations, dist, g.numVert, ksv_dataTypeFloat);
        if (rc != 0) return rc;
    }
    *scale = dist;
    return 0;
}

// True when the mesh's vertex loops run on the calling thread.
inline bool OneThread(const KSVGeometry& g) { return ksvthread::TeamFor(g.threading, g.numVert) <= 1; }

}  // namespace ksvpush
