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

namespace {

// The bits, with every NaN alike: which NaN an operation with two NaN
// operands returns depends on the operand order the compiler picks.
uint32_t Bits(float f)
{
    if (std::isnan(f)) return 0x7fc00000u;
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// Mostly ordinary values, sometimes zeros of either sign, tiny, huge,
// infinite or NaN entries.
float Entry(std::mt19937& rng)
{
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-40f, 3e38f, kInf, -kInf,
                             std::numeric_limits<float>::quiet_NaN()};
    std::uniform_int_distribution<int> pick(0, 39);
    const int k = pick(rng);
    if (k < static_cast<int>(sizeof(special) / sizeof(special[0]))) return special[k];
    return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
}

TEST(MatrixColumns, InverseColumnsMatchTheFullInverse)
{
    std::mt19937 rng(17);
    int inverted = 0;
    for (int n = 0; n < 20000; ++n) {
        KSVMatrix4f a;
        float* e = &a.m0;
        // Half of them shaped like an embedded 3x3 frame, the rest general.
        const bool frame = n % 2 == 0;
        for (int i = 0; i < 16; ++i) e[i] = Entry(rng);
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
            ASSERT_EQ(Bits(c2[r]), Bits(f[r * 4 + 2])) << n << " row " << r;
            ASSERT_EQ(Bits(c3[r]), Bits(f[r * 4 + 3])) << n << " row " << r;
        }
    }
    EXPECT_GT(inverted, 10000);
}

}  // namespace
