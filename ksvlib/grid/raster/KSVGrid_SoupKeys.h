#pragma once
// The lattice places of a surfacing's corners. Every vertex Polygonize emits
// lies on a segment between two lattice points of its grid (the cell centres:
// a cube edge, or with tetrahedra also a face or the cube's diagonal), at one
// of its ends where a value lies within the snap tolerance of iso. Every cube
// that cuts a segment puts its vertex there, so a key naming the segment
// names the surface vertex: the copies of one vertex share it, and no two
// vertices do, however close they lie (those of segments that meet at a
// point on iso lie at the point itself). Internal to the library: users
// reach the keyed weld through KSVGeometry::SetSurfacing.
#include <cstdint>

#include "ksvlib/foundation/KSVVector.h"

class KSVGrid;

namespace ksvgrid {

// Key layout: the segment's first point (the lower in z, then y, then x)
// as cell x (bits 4-23), y (24-43) and z (44-63) of the grid, and its slot
// (bits 0-3): 0, 1, 2 the x, y and z edges, 4-13 the face and cube
// diagonals of the tetrahedra; slot 3 is no segment's.
constexpr int kKeyAxisBits = 20;
constexpr int kKeySlotBits = 4;
// The slots one method's keys use: marching cubes 0-2, tetrahedra 0-13.
constexpr int kKeySlotsCubes = 3, kKeySlotsTetrahedra = 14;

inline uint64_t SoupKey(int64_t x, int64_t y, int64_t z, int slot)
{
    return (uint64_t(z) << (kKeySlotBits + 2 * kKeyAxisBits)) | (uint64_t(y) << (kKeySlotBits + kKeyAxisBits)) |
           (uint64_t(x) << kKeySlotBits) | uint64_t(slot);
}
inline int64_t SoupKeyAxis(uint64_t key, int axis)
{
    return int64_t(key >> (kKeySlotBits + axis * kKeyAxisBits)) & ((int64_t(1) << kKeyAxisBits) - 1);
}
inline int SoupKeySlot(uint64_t key) { return int(key & ((1u << kKeySlotBits) - 1)); }

// keys[k] for every corner k of the soup that field.Polygonize made over the
// cubes from `first` on (its minimum index as the call clamped it), with iso
// and method as given and `counts` its count grid. False, with keys
// unspecified, when the soup cannot be that surfacing: not a float grid, a
// grid too wide for the keys, or a cube whose count differs from what its
// values give.
bool SoupKeys(const KSVGrid& field, const KSVVector3i& first, const KSVGrid& counts, float iso, bool tetrahedral,
              int64_t corners, uint64_t* keys);

}  // namespace ksvgrid
