#pragma once
// Internal to the blurs and their tests.

namespace ksvgrid {

// Tests only: the most cells the weighted blur's rows take at a time where
// the processor has them: 16 (every row whole), 8 (the inner cells of rows
// with all four neighbour rows) or 1 (the plain loops). Below 16 the sweep
// also looks for empty rows one cell at a time.
extern int blurRowLanes;

}  // namespace ksvgrid
