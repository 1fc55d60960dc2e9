/*
 * Tests KSVNoise's lookup tables and its simplex and Worley generators. For the tables, mostly
 * structure is checked, with a few anchor entries. perm must be a permutation stored twice, so
 * index i + 256 needs no wrap. The simplex table must map the comparison code of every strict
 * ordering of four coordinates to the rank of each axis. The raw generators are probed for range,
 * continuity and non-finite input, and the octave forms are checked as normalized sums of raw
 * terms at doubling frequency.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "ksvlib/interp/KSVNoise.h"

namespace {

using N = KSVNoise;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(KSVNoise, Tables)
{
    // perm: a permutation of 0..255, written twice.
    int seen[256] = {};
    for (int i = 0; i < 256; ++i) {
        ASSERT_GE(N::perm[i], 0);
        ASSERT_LT(N::perm[i], 256);
        ++seen[N::perm[i]];
        EXPECT_EQ(N::perm[i], N::perm[i + 256]);
    }
    for (int v : seen) EXPECT_EQ(v, 1);
    EXPECT_EQ(N::perm[0], 151);
    EXPECT_EQ(N::perm[255], 180);

    // Gradients: cube edge midpoints (two of +-1, one 0) and tesseract ones.
    for (const auto& g : N::grad3) EXPECT_EQ(std::abs(g[0]) + std::abs(g[1]) + std::abs(g[2]), 2);
    for (const auto& g : N::grad4) {
        EXPECT_EQ(std::abs(g[0]) + std::abs(g[1]) + std::abs(g[2]) + std::abs(g[3]), 3);
        EXPECT_TRUE(g[0] == 0 || g[1] == 0 || g[2] == 0 || g[3] == 0);
    }

    // simplex: for every strict ordering of four coordinates, the row the six
    // comparisons select gives each axis its rank.
    int order[4] = {0, 1, 2, 3};
    do {
        float v[4];
        for (int a = 0; a < 4; ++a) v[a] = static_cast<float>(order[a]);
        // The code weights v0 > v1, v0 > v2, v1 > v2, v0 > v3, v1 > v3 and v2 > v3 by 32 down to
        // 1. For order {2, 0, 3, 1} that is 32 + 4 + 1 = 37, and row 37 must read 2, 0, 3, 1.
        const int c = 32 * (v[0] > v[1]) + 16 * (v[0] > v[2]) + 8 * (v[1] > v[2]) + 4 * (v[0] > v[3]) +
                      2 * (v[1] > v[3]) + (v[2] > v[3]);
        for (int a = 0; a < 4; ++a) EXPECT_EQ(N::simplex[c][a], order[a]) << "row " << c;
    } while (std::next_permutation(order, order + 4));

    const float first[8] = {0.7055475f, 0.533424f, 0.5795186f, 0.2895625f,
                            0.301948f,  0.7747401f, 0.0140176f, 0.7607236f};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(N::randomTable01[static_cast<size_t>(i)], first[i], 5e-8f);
    double sum = 0.0;
    for (float r : N::randomTable01) {
        ASSERT_GE(r, 0.0f);
        ASSERT_LT(r, 1.0f);
        sum += r;
    }
    // A mean near 0.5 over all 1024 entries guards against a shifted or rescaled table.
    EXPECT_NEAR(sum / 1024.0, 0.5, 0.03);

    for (int k = 0; k < 27; ++k) {
        const auto& o = N::worleyPos[static_cast<size_t>(k)];
        // Each entry is an offset of -1, 0 or 1 per axis, stored so that the offsets plus one,
        // read as base-3 digits, give k back; k = 13 is (0, 0, 0).
        EXPECT_EQ(k, (o[0] + 1) + 3 * (o[1] + 1) + 9 * (o[2] + 1));
    }
}

TEST(KSVNoise, FastFloor)
{
    const struct
    {
        float v;
        int want;
    } cases[] = {{-1.0f, -2}, {0.0f, -1}, {-0.5f, -1}, {0.5f, 0}, {1.0f, 1}, {2.75f, 2}, {-2.25f, -3},
                 {1e20f, 268435457}, {-1e20f, -268435457}, {kInf, 268435457}, {-kInf, -268435457}};
    for (const auto& c : cases) EXPECT_EQ(N::FastFloor(c.v), c.want) << c.v;
    (void)N::FastFloor(kNaN);  // defined, no conversion of a NaN
}

TEST(KSVNoise, SimplexRaw)
{
    EXPECT_EQ(N::Simplex_Raw_Noise_2D(0, 0), 0.0f);
    EXPECT_EQ(N::Simplex_Raw_Noise_3D(0, 0, 0), 0.0f);
    EXPECT_EQ(N::Simplex_Raw_Noise_4D(0, 0, 0, 0), 0.0f);

    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    float lo = 0, hi = 0;
    for (int i = 0; i < 3000; ++i) {
        const float x = u(gen), y = u(gen), z = u(gen), w = u(gen);
        for (float v : {N::Simplex_Raw_Noise_2D(x, y), N::Simplex_Raw_Noise_3D(x, y, z),
                        N::Simplex_Raw_Noise_4D(x, y, z, w)}) {
            ASSERT_TRUE(std::isfinite(v));
            // The 1.05 limit leaves slight headroom above unit range, and lo and hi then confirm
            // that the output actually reaches past ±0.5.
            ASSERT_LE(std::fabs(v), 1.05f);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // Continuous: a tiny step moves the value a little.
        ASSERT_NEAR(N::Simplex_Raw_Noise_3D(x, y, z), N::Simplex_Raw_Noise_3D(x + 1e-3f, y, z), 0.05f);
    }
    EXPECT_LT(lo, -0.5f);
    EXPECT_GT(hi, 0.5f);

    // Nowhere has no noise; huge coordinates stay defined.
    for (float bad : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(N::Simplex_Raw_Noise_2D(bad, 1), 0.0f);
        EXPECT_EQ(N::Simplex_Raw_Noise_3D(1, bad, 2), 0.0f);
        EXPECT_EQ(N::Simplex_Raw_Noise_4D(1, 2, 3, bad), 0.0f);
        EXPECT_EQ(N::Worley_Raw_Noise_4D(bad, 1, 2, 3, 1, 20), 0.0f);
    }
    for (float big : {3e9f, -3e9f, 1e30f})
        EXPECT_TRUE(std::isfinite(N::Simplex_Raw_Noise_4D(big, big, -big, big)));
}

TEST(KSVNoise, OctaveSumsOfRawTerms)
{
    const float x = 0.37f, y = -1.61f, z = 2.3f, w = 0.9f;
    // With one octave the persistence never applies, so the result is the raw noise at frequency 2
    // over an amplitude sum of 1.
    for (float p : {0.0f, 0.5f, 0.7f, 3.0f})
        EXPECT_EQ(N::Simplex_Octave_Noise_2D(1, p, 2.0f, x, y), N::Simplex_Raw_Noise_2D(2 * x, 2 * y));
    EXPECT_EQ(N::Simplex_Octave_Noise_4D(2, 0.5f, 1.0f, x, y, z, w),
              (N::Simplex_Raw_Noise_4D(x, y, z, w) + 0.5f * N::Simplex_Raw_Noise_4D(2 * x, 2 * y, 2 * z, 2 * w)) /
                  1.5f);
    // Three octaves at scale 0.5 and persistence 0.25: frequencies 0.5, 1, 2.
    const float s3 = N::Simplex_Raw_Noise_3D(0.5f * x, 0.5f * y, 0.5f * z) + N::Simplex_Raw_Noise_3D(x, y, z) * 0.25f +
                     N::Simplex_Raw_Noise_3D(2 * x, 2 * y, 2 * z) * 0.0625f;
    // Amplitudes 1, 0.25 and 0.0625 sum to 1.3125, the divisor that normalizes the octave sum.
    EXPECT_EQ(N::Simplex_Octave_Noise_3D(3, 0.25f, 0.5f, x, y, z), s3 / 1.3125f);
    const float wo = N::Worley_Raw_Noise_4D(x, y, z, w, 2, 40) +
                     N::Worley_Raw_Noise_4D(2 * x, 2 * y, 2 * z, 2 * w, 2, 40) * 0.5f;
    EXPECT_EQ(N::Worley_Octave_Noise_4D(2, 0.5f, 1.0f, x, y, z, w, 2, 40), wo / 1.5f);

    // Zero or negative octave counts return 0 rather than dividing by an empty amplitude sum.
    for (int oct : {0, -3}) {
        EXPECT_EQ(N::Simplex_Octave_Noise_2D(oct, 0.5f, 1, x, y), 0.0f);
        EXPECT_EQ(N::Simplex_Octave_Noise_3D(oct, 0.5f, 1, x, y, z), 0.0f);
        EXPECT_EQ(N::Simplex_Octave_Noise_4D(oct, 0.5f, 1, x, y, z, w), 0.0f);
        EXPECT_EQ(N::Worley_Octave_Noise_4D(oct, 0.5f, 1, x, y, z, w, 1, 20), 0.0f);
    }
}

TEST(KSVNoise, WorleyRangeMetricsAndShapes)
{
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> u(-20.0f, 20.0f);
    float lo = 1, hi = 0;
    for (int i = 0; i < 2000; ++i) {
        const float x = u(gen), y = u(gen), z = u(gen), w = u(gen);
        // Metric 9 and shape 52 lie beyond the others tried and must still keep the value in [0,
        // 1].
        for (short metric : {0, 1, 2, 3, 9})
            for (short shape : {0, 20, 40, 52}) {
                const float v = N::Worley_Raw_Noise_4D(x, y, z, w, metric, shape);
                ASSERT_GE(v, 0.0f);
                ASSERT_LE(v, 1.0f);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        // Every metric up to 1 is Euclidean.
        const float e = N::Worley_Raw_Noise_4D(x, y, z, w, 1, 20);
        ASSERT_EQ(N::Worley_Raw_Noise_4D(x, y, z, w, 0, 20), e);
        ASSERT_EQ(N::Worley_Raw_Noise_4D(x, y, z, w, -5, 20), e);
        // Chebyshev <= Euclidean <= Manhattan distance, so the values order the other way.
        ASSERT_GE(N::Worley_Raw_Noise_4D(x, y, z, w, 2, 20), 0.0f);
        ASSERT_LE(N::Worley_Raw_Noise_4D(x, y, z, w, 2, 20), e + 1e-6f);
        ASSERT_GE(N::Worley_Raw_Noise_4D(x, y, z, w, 3, 20), e - 1e-6f);
        // Shapes: linear 1 - u and smooth 1 - u^2 (3 - 2u) of the same distance.
        const float d = 1.0f - e;
        ASSERT_NEAR(N::Worley_Raw_Noise_4D(x, y, z, w, 1, 40), 1.0f - d * d * (3.0f - 2.0f * d), 1e-6f);
    }
    EXPECT_LT(lo, 0.3f);
    EXPECT_GT(hi, 0.8f);
}

}  // namespace
