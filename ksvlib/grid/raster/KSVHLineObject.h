#pragma once
// A horizontal-line set: the record the run-set draws read. It stands apart
// from KSVGrid (which names it m_struct_hLineObject) so that a declaration
// is all a host bridge needs.
#include <cstdint>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVVector.h"

// A solid voxelised on a lattice n = subdivision + 1 times finer than a
// grid of cellSize, anchored at the world origin, given as runs of
// sub-cells along one axis. Filled and owned by the caller; the draws read
// the fields up to boxMax, the rest is for the callers.
struct KSVHLineObject
{
    float cellSize;
    int32_t subdivision;
    uint32_t plane;       // a ksv_enum_planes: the runs go along z, x, y for 0, 1, 2
    int32_t runCount;
    int32_t* runStarts;   // runCount sub-cell triples (x, y, z)
    int32_t* runLengths;  // sub-cells per run along the run axis
    KSVVector3f boxMin;
    KSVVector3f boxMax;
    int16_t drawMode;
    uint16_t groupId;
    float value;
    float weight;
    KSVVector3f motion;
    KSVColor4f color;
};
