#pragma once
// The weld of triangle lists cell by cell, from the corners as given (not
// part of the public interface): the road Set takes when the corners come
// without lattice keys and the weld by groups declines them.
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/grid/storage/KSVGrid.h"

namespace ksvweld {

// The roads of the candidate scans, chosen once per call at the level.
struct CellRoads
{
    bool sse2;    // fours
    bool avx2;    // eights
    bool avx512;  // KeepWithin
};
CellRoads ChooseCellRoads();

// Each corner's representative takes, in candidate order, every candidate
// representative closer than the threshold among the corners of its own
// cell's triangles and of the neighbouring cells' (cell by cell in z, y, x
// order), then becomes their average; R, P and Nr are the representatives,
// their positions and their normals, `starts` where each cell's corners
// start, `list` the corners in list order. 0, or ksverr::kMemory.
int WeldByCells(KSVMemory& memory, const KSVGrid& grid, const int* starts, KSVVector3f* P, KSVVector3f* Nr, int* R,
                const int* list, float threshold, const CellRoads& roads);

}  // namespace ksvweld
