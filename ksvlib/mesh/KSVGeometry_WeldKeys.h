#pragma once
// What a grid's surfacing tells the weld of its triangle lists about where
// the corners came from (KSVGeometry::SetInPlace; KSVGeometry::SetSurfacing
// makes both for a float grid): the cubes it walked, and the corners'
// lattice keys.
#include <cstdint>

#include "ksvlib/foundation/KSVVector.h"

namespace ksvweld {

// The cubes a grid's surfacing walked: cube (x, y, z) of the count grid has
// its low corner at ((first + (x, y, z)) + 0.5) * cell + origin, each axis
// worked out in float as the surfacing does, and its high corner a cell on.
struct CubeLattice
{
    KSVVector3i first;
    KSVVector3f origin;
    float cell;
};

// The lattice keys of a surfacing's corners, each naming the lattice segment
// its vertex lies on, as KSVGeometry::SetSurfacing works them out: corners of
// one key are the copies of one surface vertex and are welded whatever their
// distance; corners of different keys never are, however close.
struct CornerKeys
{
    const uint64_t* corner;  // one per corner
    KSVVector3i points;      // the grid whose cells the keys' points count
    int slots;               // the slots a point's keys use (0 .. slots - 1)
    uint64_t* vertex;        // optional, room for every corner: each vertex's key
    bool used = false;       // set by the weld: the keys made the mesh (vertex holds its keys)
};

}  // namespace ksvweld
