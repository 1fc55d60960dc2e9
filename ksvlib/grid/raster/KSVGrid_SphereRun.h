#pragma once
// A run of small spheres drawn into one grid in order: what one call of
// KSVGrid::DrawSphereGridArray_unsecure per sphere (one grid, no inner ramp)
// draws, to the bit, without the per-call setup. Spheres of one radius share
// their ramps, and the cells of several spheres are worked out together
// before the writes, which keep the spheres' order.
#include "ksvlib/grid/storage/KSVGrid.h"

namespace ksvgrid {

struct RunSphere
{
    KSVVector3f center;  // in the grid's units, as the array draw takes it
    float radius;        // likewise
    float edgeFraction;
    float value, weight;
};

// Each sphere as DrawSphereGridArray_unsecure(&grid, 1, center, radius, 0,
// 0, edgeFraction, &value, weight, mode, falloff_none, edgeFalloff) draws
// it; drawn: whether any of them covered a cell.
void DrawSphereRun(KSVGrid& grid, const RunSphere* spheres, int count, KSVGrid::m_enum_drawModes mode,
                   KSVGrid::m_enum_falloffTypes edgeFalloff, bool* drawn);

}  // namespace ksvgrid
