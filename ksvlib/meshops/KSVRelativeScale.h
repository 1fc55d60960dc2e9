#pragma once
// The local mesh resolution that push and extrusion scale their distances by,
// taken in one sweep over the vertex adjacency (not part of the public
// interface).
#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvops {

// Each vertex's mean distance to its neighbours, then `iterations` passes of
// the plain neighbour average over them (amount 1, no weights, in float):
// the very numbers of the average distances smoothed in place by
// SmoothPerVertexData, written to out (numVert floats). The distances and the
// passes run one behind another a block of vertices at a time, so each
// block's neighbour lists come from memory once for all of them. Runs on the
// calling thread. False when the adjacency or working memory cannot be had;
// out is then undefined.
bool SmoothedNeighbourDistances(KSVGeometry& g, int iterations, float* out);

}  // namespace ksvops
