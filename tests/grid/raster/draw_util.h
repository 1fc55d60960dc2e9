#pragma once
// Small fixtures shared by the drawing tests.
#include <omp.h>

#include <functional>

#include "grid/grid_util.h"

namespace drawtest {

using gridtest::Depth;

// A control whose weight grid replaces the value it is given by the grid's
// cell (times amount). The grid must have the drawn grid's resolution.
inline KSVGrid::__ControlStruct WeightGrid(KSVGrid& weights, float amount = 1.0f, int mode = 1)
{
    KSVGrid::__ControlStruct c;
    c.weightGrid = &weights;
    c.weightAmount = amount;
    c.weightMode = mode;
    return c;
}

// Runs draw on a mode-0 copy and a mode-1 copy of `start` (a team of three)
// and expects the same codes and cell bytes.
inline void ExpectThreadIdentical(const KSVGrid& start, const std::function<int(KSVGrid&)>& draw, const char* what)
{
    KSVGrid a(start), b(start);
    a.threadingMode = 0;
    b.threadingMode = 1;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(3);
    EXPECT_EQ(draw(a), draw(b)) << what;
    omp_set_num_threads(saved);
    EXPECT_TRUE(gridtest::SameCells(a, b)) << what;
}

}  // namespace drawtest
