// The weld of a surfacing's triangle lists by groups of corners that can
// reach each other, for KSVGeometry::Set.
#pragma once

#include <cstdint>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/mesh/KSVGeometry_WeldKeys.h"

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
// lattice (optional): where the counted cubes lie when the lists are a
// marching-cubes surfacing of them (see CubeLattice); their corners are then
// grouped by the cube edges they lie on.
bool WeldByGroups(KSVMemory& memory, const signed char* counts, const KSVVector3i& resolution, const int* starts,
                  int n, const KSVVector3f* start, KSVVector3f* P, KSVVector3f* Nr, int* R, float threshold,
                  const CubeLattice* lattice = nullptr);

// A vertex's lattice key on the world lattice, for the weld of tile seams:
// the key's first point as cells from the world origin, and its slot (see
// ksvgrid::SoupKey); slot -1: the vertex has none.
struct SeamKey
{
    int64_t x, y, z;
    int32_t slot;
};
inline bool SameKey(const SeamKey& a, const SeamKey& b)
{
    return a.slot >= 0 && a.slot == b.slot && a.x == b.x && a.y == b.y && a.z == b.z;
}

// The weld by keys: R[k] the first corner of corner k's key, and that corner's
// position and normal (with `normals`) the mean of its key's corners, summed
// in corner order. The keys' points of a slice of corners lie on its two
// planes of cells (as a surfacing's cubes, cell by cell, put them). False,
// with nothing changed but R, when a key lies outside the point grid, a
// position is not finite or memory is short.
bool WeldByKeys(KSVMemory& memory, const CornerKeys& keys, int n, KSVVector3f* P, KSVVector3f* Nr, bool normals,
                int* R);

// Union-find over subgroups, parent(s) the parent slot of subgroup s
// (wherever the road keeps it): the root of s, paths halved on the way.
template <typename Parent>
inline int FindUp(Parent&& parent, int s)
{
    while (parent(s) != s) {
        parent(s) = parent(parent(s));
        s = parent(s);
    }
    return s;
}

// The root of s among parents kept in one array.
inline int FindUp(int* up, int s)
{
    return FindUp([up](int i) -> int& { return up[i]; }, s);
}

// Joins the sets of a and b under the smaller root, so that a group's root
// is its earliest subgroup whatever order the joins come in.
template <typename Parent>
inline void JoinUp(Parent&& parent, int a, int b)
{
    a = FindUp(parent, a);
    b = FindUp(parent, b);
    if (a != b) parent(a > b ? a : b) = a < b ? a : b;
}

// Corners grouped by the cube edges they lie on (see the .cpp): sub[k] the
// subgroup of corner k, up the subgroups' union-find parents (room for n),
// numSub their count. Taken only where every corner lies on an edge of its
// cube and the cells are wide against `link`, the least distance between
// corners of different groups (false otherwise).
bool EdgeSubgroups(KSVMemory& memory, const CubeLattice& lattice, const uint32_t* triCell,
                   const KSVVector3i& resolution, int n, const KSVVector3f* P, double link, int* sub, int* up, int& numSub);

// Whether Set welds by groups where it can (on unless a test turns it off to
// compare with the cell loop).
bool& GroupsEnabled();

}  // namespace ksvweld
