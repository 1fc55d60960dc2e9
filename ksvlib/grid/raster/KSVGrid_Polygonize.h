#pragma once
// Internal to the surface extraction and its tests.

namespace ksvgrid {

// Tests only: the most vertices the batched normals on grid lines take at a
// time where the processor has them: 8 (AVX-512) or 4 (the AVX2 lanes).
extern int normalLanes;

}  // namespace ksvgrid
