// Powers of many bases to one exponent, each bit for bit the value std::pow
// gives, four at a time where the processor has AVX2 and FMA
// (KSVMath_PowLanes.cpp tells how the wide road stays exact).
#pragma once
#include <cstdint>

namespace ksvmath {

// out[i] = std::pow(x[i], y) for i < n, bit for bit, for every x and y; out
// may be x. Returns how many of the n values were handed to std::pow itself
// (all of them where the wide road is missing or y is outside its range).
int64_t PowEach(const double* x, int64_t n, double y, double* out);

// The same on a chosen road: lanes 1 (std::pow for every value) or 4 (AVX2
// and FMA); -1 where this processor or build lacks it.
int64_t PowEachOn(int lanes, const double* x, int64_t n, double y, double* out);

// The road PowEach takes here: 4 or 1.
int PowEachLanes();

}  // namespace ksvmath
