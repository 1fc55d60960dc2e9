// Particle centres on the tiles' drawing lattice: the lane road against the
// plain one, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace {

uint32_t Bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Both roads on one centre; a message naming the centre on a mismatch.
::testing::AssertionResult SameCentre(const KSVVector3f& c, double cell, const double first[3])
{
    const KSVVector3f a = ksvpoly::LatticeCentre(c, cell, first, false);
    const KSVVector3f b = ksvpoly::LatticeCentre(c, cell, first, true);
    const float pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z};
    for (int k = 0; k < 3; ++k)
        if (Bits(pa[k]) != Bits(pb[k]))
            return ::testing::AssertionFailure()
                   << "axis " << k << " of (" << c.x << ", " << c.y << ", " << c.z << ") cell " << cell << ": "
                   << pa[k] << " against " << pb[k];
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(PolygonizerLattice, LanesRoundAndHoldAsThePlainRoad)
{
    if (!ksvpoly::LatticeLanes()) GTEST_SKIP() << "no lanes on this processor";
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Cells of a power of two put exact halves of the 2^-14 lattice step
    // (rounded away from zero) within reach; the others land anywhere.
    const double cells[] = {1.0 / 3.0, 0.5, 1.0, double(1.0f / 3.0f), 0.1, 1e-30};
    const double firsts[][3] = {{0, 0, 0}, {-7, 12, 300}, {1e6, -1e6, 3}, {-2e29, 2e29, 0}};
    // Edge values on every axis: halves of the step either sign, zeros of
    // either sign, whole values past 2^52, out of float range, not finite.
    const float edges[] = {0.5f / 16384.0f, -0.5f / 16384.0f, 1.5f / 16384.0f, -2.5f / 16384.0f,
                           0.0f,            -0.0f,            3.0e15f,         -3.0e15f,
                           1e30f,           -1e30f,           inf,             -inf,
                           nan,             1e-40f,           12.5f,           -12.5f};
    for (double cell : cells)
        for (const auto& first : firsts)
            for (float x : edges)
                for (float y : {edges[0], edges[5], edges[9], edges[12]})
                    EXPECT_TRUE(SameCentre(KSVVector3f{x, y, -x}, cell, first));

    // Random centres over many magnitudes, and exact half steps of a cell of 0.5.
    std::mt19937 rng(35);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> power(-20, 40), step(-4000000, 4000000);
    for (int k = 0; k < 20000; ++k) {
        const double cell = cells[k % 6];
        const double* first = firsts[(k / 6) % 4];
        auto any = [&] { return unit(rng) * std::ldexp(1.0f, power(rng)); };
        auto half = [&] { return (float(step(rng)) + 0.5f) * (0.5f / 16384.0f); };
        const KSVVector3f c = k % 3 == 0 ? KSVVector3f{half(), half(), half()} : KSVVector3f{any(), any(), any()};
        ASSERT_TRUE(SameCentre(c, k % 3 == 0 ? 0.5 : cell, first)) << k;
    }
}
