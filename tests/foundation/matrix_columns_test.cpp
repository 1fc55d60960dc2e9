// The partial 4x4 inverse against the full one, bit for bit, on random
// matrices with the awkward values mixed in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMatrix_Columns.h"
#include "foundation/foundation_util.h"

namespace {

TEST(MatrixColumns, InverseColumnsMatchTheFullInverse)
{
    std::mt19937 rng(17);
    int inverted = 0;
    for (int n = 0; n < 20000; ++n) {
        KSVMatrix4f a;
        float* e = &a.m0;
        // Half of them shaped like an embedded 3x3 frame, the rest general.
        const bool frame = n % 2 == 0;
        for (int i = 0; i < 16; ++i) e[i] = foundtest::MatrixEntry(rng);
        if (frame) a.m3 = a.m7 = a.m11 = a.m12 = a.m13 = a.m14 = 0.0f, a.m15 = 1.0f;
        // A quarter: frames with ordinary entries only.
        if (n % 4 == 0)
            for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10}) e[i] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);

        KSVMatrix4f full = a;
        const bool ok = full.InvertInPlace();
        float c2[4] = {7, 7, 7, 7}, c3[4] = {7, 7, 7, 7};
        ASSERT_EQ(ksvmatrix::InverseColumns23(a, c2, c3), ok) << n;
        if (!ok) {
            for (int r = 0; r < 4; ++r) EXPECT_EQ(c2[r], 7.0f);
            continue;
        }
        ++inverted;
        const float* f = &full.m0;
        for (int r = 0; r < 4; ++r) {
            ASSERT_EQ(foundtest::FloatBits(c2[r]), foundtest::FloatBits(f[r * 4 + 2])) << n << " row " << r;
            ASSERT_EQ(foundtest::FloatBits(c3[r]), foundtest::FloatBits(f[r * 4 + 3])) << n << " row " << r;
        }
    }
    EXPECT_GT(inverted, 10000);
}

}  // namespace
