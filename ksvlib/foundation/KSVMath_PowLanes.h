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

// The roads: std::pow for every value; four lanes on AVX2 and FMA; the
// same four lanes with AVX-512's registers and masks (the avx512 level).
enum class PowRoad
{
    Plain,
    Avx2,
    Avx512Vl
};

// The same on a chosen road; -1 where this processor or build lacks it.
int64_t PowEachOn(PowRoad road, const double* x, int64_t n, double y, double* out);

// The road PowEach takes here (the widest).
PowRoad PowEachRoad();

}  // namespace ksvmath
