// The weld of a surfacing's triangle lists by groups of corners that can
// reach each other, for KSVGeometry::Set.
#pragma once

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVVector.h"

namespace ksvweld {

// The cell weld (cells in z, y, x order; each own corner's representative
// takes, in candidate order, every other representative of the cell's and its
// neighbours' corners closer than `threshold`, then becomes their average)
// done group by group: corners are grouped so that no two groups can ever come
// within the weld distance of each other, and each group is replayed alone in
// the order the cell loop meets its corners. P, Nr and R come out as the cell
// loop leaves them. Returns false when that cannot be shown for this list (a
// NaN or huge position, an average drifting too far from its
// representative's start, a group too large, a memory failure); P, Nr and R
// are then left in an unknown state.
// counts: the cells' triangle counts, x fastest; starts: each cell's first
// corner; start: the corners' positions as given (P starts as their copy, R
// as every corner its own representative). Start may be P itself: the weld
// is then done in the caller's lists, and a false return puts back every
// position and normal it changed (R still as left).
bool WeldByGroups(KSVMemory& memory, const signed char* counts, const KSVVector3i& resolution, const int* starts,
                  int n, const KSVVector3f* start, KSVVector3f* P, KSVVector3f* Nr, int* R, float threshold);

// Whether Set welds by groups where it can (on unless a test turns it off to
// compare with the cell loop).
bool& GroupsEnabled();

}  // namespace ksvweld
