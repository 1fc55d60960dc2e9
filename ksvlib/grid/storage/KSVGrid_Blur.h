#pragma once
// Internal to the blurs and their tests.

namespace ksvgrid {

// Tests only: the most cells the weighted blur's rows take at a time (16 or
// 8 where the processor has them; 1 keeps the plain loop).
extern int blurRowLanes;

}  // namespace ksvgrid
