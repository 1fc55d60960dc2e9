#pragma once
// Parts of a 4x4 inverse for callers that read only some of its entries.
// Each value is computed with the very operations, in the same order, that
// KSVMatrix4f::InvertInPlace uses, so it matches that entry bit for bit; the
// row and column choices are fixed at compile time instead of looked up.
#include "ksvlib/foundation/KSVMatrix.h"

namespace ksvmatrix {

namespace detail {

// Index i of 0..2 skipping `skip` (one of 0..3).
constexpr int Keep(int skip, int i) { return i < skip ? i : i + 1; }

// The cofactor of row R, column C of a row-major 4x4 matrix; T is float, or
// a lane type whose operators do float's operations lane by lane.
template <int R, int C, typename T>
inline T Cofactor4(const T* m)
{
    constexpr int r0 = Keep(R, 0), r1 = Keep(R, 1), r2 = Keep(R, 2);
    constexpr int c0 = Keep(C, 0), c1 = Keep(C, 1), c2 = Keep(C, 2);
    const T e00 = m[r0 * 4 + c0], e01 = m[r0 * 4 + c1], e02 = m[r0 * 4 + c2];
    const T e10 = m[r1 * 4 + c0], e11 = m[r1 * 4 + c1], e12 = m[r1 * 4 + c2];
    const T e20 = m[r2 * 4 + c0], e21 = m[r2 * 4 + c1], e22 = m[r2 * 4 + c2];
    const T v = e00 * (e11 * e22 - e12 * e21) - e01 * (e10 * e22 - e12 * e20) + e02 * (e10 * e21 - e11 * e20);
    if ((R + C) & 1) return -v;
    return v;
}

}  // namespace detail

// Columns 2 and 3 of the inverse of `a` (entries m2, m6, m10, m14 and m3,
// m7, m11, m15 of what InvertInPlace would leave); false, with the columns
// untouched, where InvertInPlace fails.
inline bool InverseColumns23(const KSVMatrix4f& a, float col2[4], float col3[4])
{
    using detail::Cofactor4;
    const float* m = &a.m0;
    const float det = m[0] * Cofactor4<0, 0>(m) + m[1] * Cofactor4<0, 1>(m) + m[2] * Cofactor4<0, 2>(m) +
                      m[3] * Cofactor4<0, 3>(m);
    if (det == 0.0f) return false;
    const float inv = 1.0f / det;
    // Entry (r, c) of the inverse is the cofactor (c, r) over det.
    col2[0] = Cofactor4<2, 0>(m) * inv;
    col2[1] = Cofactor4<2, 1>(m) * inv;
    col2[2] = Cofactor4<2, 2>(m) * inv;
    col2[3] = Cofactor4<2, 3>(m) * inv;
    col3[0] = Cofactor4<3, 0>(m) * inv;
    col3[1] = Cofactor4<3, 1>(m) * inv;
    col3[2] = Cofactor4<3, 2>(m) * inv;
    col3[3] = Cofactor4<3, 3>(m) * inv;
    return true;
}

// Four matrices side by side where the processor allows: for each k,
// ok[k] and columns col2[k], col3[k] with the bits InverseColumns23(*a[k],
// ...) gives (the columns untouched where ok[k] is false).
void InverseColumns23x4(const KSVMatrix4f* const a[4], float col2[4][4], float col3[4][4], bool ok[4]);

}  // namespace ksvmatrix
