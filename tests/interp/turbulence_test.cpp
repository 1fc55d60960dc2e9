/*
 * Tests KSVTurbulence, which fills a 128^3 float tile with one of several generators and samples
 * it through the loop-border samplers of KSVInterpolation. A tile must be generated first; with no
 * tile, or after a refused allocation, the plain GetNoise forms return 0. A time value selects a
 * layer whose position offset is built from tile values, as Layer mirrors here, with whole time
 * steps 17 layers apart. The memory counters track the tile and any scratch tiles against an
 * optional byte limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ksvlib/interp/KSVTurbulence.h"

namespace {

using T = KSVTurbulence;
using I = KSVInterpolation;
using V3 = KSVVector3f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const KSVVector3i kRes{128, 128, 128};

// x-fastest layout with stride 128, the same layout the samplers read with kRes.
float At(const T& t, int x, int y, int z) { return t.tile[x + 128 * (y + 128 * z)]; }

V3 Layer(const T& t, unsigned c)
{
    const float cf = static_cast<float>(c);
    // Offset for layer c: each axis moves by a multiple of c plus 128 times a tile value read at
    // c, c + 3 or c + 7, masked into the 128^3 = 2097152 cells.
    return V3{3.0f * cf + 128.0f * t.tile[c & 0x1FFFFF], 7.0f * cf + 128.0f * t.tile[(c + 3) & 0x1FFFFF],
              cf + 128.0f * t.tile[(c + 7) & 0x1FFFFF]};
}

TEST(KSVTurbulence, CheckerboardTypes)
{
    T t;
    // Cells of 2 voxels alternate: an even x/2 + y/2 + z/2 gives 1. (2, 2, 2) sums to 3 and gives
    // 0, and (5, 1, 127) sums to 2 + 0 + 63 = 65, which also gives 0.
    t.RegenerateNoiseTile(T::TURB_CHECKER_2, 99);
    ASSERT_NE(t.tile, nullptr);
    EXPECT_EQ(At(t, 0, 0, 0), 1.0f);
    EXPECT_EQ(At(t, 2, 0, 0), 0.0f);
    EXPECT_EQ(At(t, 2, 2, 0), 1.0f);
    EXPECT_EQ(At(t, 2, 2, 2), 0.0f);
    EXPECT_EQ(At(t, 1, 1, 1), 1.0f);
    EXPECT_EQ(At(t, 5, 1, 127), 0.0f);
    // With 8-voxel cells, (15, 15, 15) lies in cell (1, 1, 1), an odd sum, so 0; (16, 0, 0) lies
    // in cell 2, so 1.
    t.RegenerateNoiseTile(T::TURB_CHECKER_8, 0);
    EXPECT_EQ(At(t, 7, 7, 7), 1.0f);
    EXPECT_EQ(At(t, 8, 0, 0), 0.0f);
    EXPECT_EQ(At(t, 8, 8, 0), 1.0f);
    EXPECT_EQ(At(t, 15, 15, 15), 0.0f);
    EXPECT_EQ(At(t, 16, 0, 0), 1.0f);
    // An unknown type leaves the tile as it is.
    t.RegenerateNoiseTile(static_cast<T::m_enum_turbTypes>(9), 1);
    EXPECT_EQ(At(t, 8, 8, 0), 1.0f);
}

TEST(KSVTurbulence, RandomTypesFollowTheStandardGenerator)
{
    T t;
    // The tile is filled in order from a std::mt19937 seeded with the given seed, each output
    // divided by 2^32 - 1. 5489 is the generator's default seed.
    t.RegenerateNoiseTile(T::TURB_RANDOM_01, 5489);
    std::mt19937 ref(5489);
    const double first = ref();
    EXPECT_EQ(first, 3499211612.0);
    EXPECT_EQ(t.tile[0], static_cast<float>(first / 4294967295.0));
    EXPECT_EQ(t.tile[1], static_cast<float>(ref() / 4294967295.0));
    t.RegenerateNoiseTile(T::TURB_RANDOM_11, 7);
    float lo = 1, hi = -1;
    // RANDOM_11 must span nearly all of [-1, 1].
    for (int k = 0; k < T::kTileCells; ++k) {
        lo = std::min(lo, t.tile[k]);
        hi = std::max(hi, t.tile[k]);
    }
    EXPECT_GE(lo, -1.0f);
    EXPECT_LT(lo, -0.999f);
    EXPECT_LE(hi, 1.0f);
    EXPECT_GT(hi, 0.999f);
}

TEST(KSVTurbulence, WaveletTile)
{
    T t;
    t.RegenerateNoiseTile(T::TURB_WAVELET, 42);
    ASSERT_NE(t.tile, nullptr);
    double sum = 0, sq = 0;
    for (int k = 0; k < T::kTileCells; ++k) {
        ASSERT_TRUE(std::isfinite(t.tile[k]));
        sum += t.tile[k];
        sq += static_cast<double>(t.tile[k]) * t.tile[k];
    }
    const double mean = sum / T::kTileCells, sd = std::sqrt(sq / T::kTileCells - mean * mean);
    EXPECT_LT(std::fabs(mean), 0.01 * sd);
    EXPECT_GT(sd, 0.1);
    // Only the finest band is left: x neighbours lean against each other,
    // where white noise would show no correlation at all (within about 0.001).
    double corr = 0;
    // Lag-one correlation along the flat array. Pairs that cross a row boundary are included; they
    // are a small share of all pairs.
    for (int k = 0; k < T::kTileCells - 1; ++k) corr += static_cast<double>(t.tile[k]) * t.tile[k + 1];
    const double rho = corr / (T::kTileCells - 1) / (sd * sd);
    EXPECT_LT(rho, -0.03);
    EXPECT_GT(rho, -0.5);
    // Scratch tiles were charged while they lived and are gone now.
    EXPECT_GE(t.memory.peakBytes, 3 * 8388608);
    EXPECT_GE(t.memory.currentBytes, 8388608);
    EXPECT_LT(t.memory.currentBytes, 2 * 8388608);

    T u;
    u.RegenerateNoiseTile(T::TURB_WAVELET, 42);
    // The same seed must give the same tile bit for bit, and another seed must change it.
    EXPECT_EQ(0, std::memcmp(t.tile, u.tile, sizeof(float) * T::kTileCells));
    u.RegenerateNoiseTile(T::TURB_WAVELET, 43);
    EXPECT_NE(0, std::memcmp(t.tile, u.tile, sizeof(float) * T::kTileCells));
}

TEST(KSVTurbulence, MemoryLimits)
{
    T refused;
    refused.memory.limitOn = 1;
    // One byte short of a tile, so the allocation is refused and the tile stays null.
    refused.memory.limitBytes = 8388608 - 1;
    refused.RegenerateNoiseTile(T::TURB_RANDOM_01, 1);
    EXPECT_EQ(refused.tile, nullptr);
    EXPECT_EQ(refused.GetNoise(V3{1, 2, 3}, 0.0f, I::INTERPOLATION_LINEAR), 0.0f);

    // Room for the tile but not the scratch tiles: the tile stays as it was.
    T tight;
    tight.memory.limitOn = 1;
    // 12 MiB fits the 8 MiB tile but not the wavelet's scratch tiles. The failed regeneration must
    // keep the checker values and never push the peak to the limit.
    tight.memory.limitBytes = 12 * 1048576;
    tight.RegenerateNoiseTile(T::TURB_CHECKER_2, 1);
    ASSERT_NE(tight.tile, nullptr);
    tight.RegenerateNoiseTile(T::TURB_WAVELET, 1);
    EXPECT_EQ(At(tight, 0, 0, 0), 1.0f);
    EXPECT_EQ(At(tight, 2, 0, 0), 0.0f);
    EXPECT_LT(tight.memory.peakBytes, 12 * 1048576);
}

TEST(KSVTurbulence, GetNoiseAndTimeLayers)
{
    T none;
    EXPECT_EQ(none.GetNoise(V3{1, 2, 3}, 2.5f, I::INTERPOLATION_CUBIC), 0.0f);
    EXPECT_EQ(none.GetNoiseDerivativeY(V3{1, 2, 3}, 2.5f), 0.0f);
    EXPECT_EQ(none.GetNoise(V3{1, 2, 3}, 2.5f, 3, 0.5f, I::INTERPOLATION_CUBIC), 0.0f);

    T t;
    t.RegenerateNoiseTile(T::TURB_RANDOM_11, 3);
    const V3 p{10.3f, -4.6f, 200.2f};
    // Nearest and unknown kinds yield 0. A negative time samples with no layer offset, so a whole
    // position returns its element.
    EXPECT_EQ(t.GetNoise(p, 0.0f, I::INTERPOLATION_NEAREST), 0.0f);
    EXPECT_EQ(t.GetNoise(p, 0.0f, static_cast<I::m_enum_type>(30)), 0.0f);
    EXPECT_EQ(t.GetNoise(V3{5, 6, 7}, -1.0f, I::INTERPOLATION_LINEAR), At(t, 5, 6, 7));

    // Each kind reads the tile through its loop sampler.
    EXPECT_EQ(t.GetNoise(p, -1.0f, I::INTERPOLATION_CUBIC_LIN), I::Tricubic_loop_lin(t.tile, kRes, p));
    EXPECT_EQ(t.GetNoise(p, -1.0f, I::INTERPOLATION_CATMULLROM), I::TriCatmullRom_loop(t.tile, kRes, p));

    // Whole time: one layer; fractional: the next layer blended in.
    const float s34 = I::Trilinear_loop(t.tile, kRes, p + Layer(t, 34));
    const float s51 = I::Trilinear_loop(t.tile, kRes, p + Layer(t, 51));
    EXPECT_EQ(t.GetNoise(p, 2.0f, I::INTERPOLATION_LINEAR), s34);
    EXPECT_EQ(t.GetNoise(p, 2.5f, I::INTERPOLATION_LINEAR),
              static_cast<float>(s34 + 0.5 * (static_cast<double>(s51) - s34)));
    EXPECT_EQ(t.GetNoise(p, 0.0f, I::INTERPOLATION_LINEAR), I::Trilinear_loop(t.tile, kRes, p + Layer(t, 0)));

    // Times without a layer sample unshifted; huge times wrap their layer count.
    const float plain = t.GetNoise(p, -1.0f, I::INTERPOLATION_CUBIC);
    for (float bad : {kNaN, kInf, -kInf}) EXPECT_EQ(t.GetNoise(p, bad, I::INTERPOLATION_CUBIC), plain);
    for (float big : {3e9f, 1e20f, 3.4e38f})
        EXPECT_TRUE(std::isfinite(t.GetNoise(p, big, I::INTERPOLATION_CATMULLROM_CUT)));
    // Positions far outside and non-finite stay inside the tile.
    for (float bad : {kNaN, kInf, -1e30f})
        EXPECT_TRUE(std::isfinite(t.GetNoise(V3{bad, 1, 2}, 1.5f, I::INTERPOLATION_CUBIC)));
}

TEST(KSVTurbulence, OctaveForms)
{
    T t;
    t.RegenerateNoiseTile(T::TURB_RANDOM_01, 11);
    const V3 p{3.3f, 70.1f, -9.8f};
    const float time = 1.25f;
    for (auto kind : {I::INTERPOLATION_LINEAR, I::INTERPOLATION_CATMULLROM_LIN})
        EXPECT_EQ(t.GetNoise(p, time, 1, 0.3f, kind), t.GetNoise(p, time, kind));
    // Octave k samples at p * 2^k and time * 2^k with weight persistence^k, then divides by the
    // weight sum, here 1 + 0.5 = 1.5.
    EXPECT_EQ(t.GetNoise(p, time, 2, 0.5f, I::INTERPOLATION_CUBIC),
              (t.GetNoise(p, time, I::INTERPOLATION_CUBIC) + t.GetNoise(p * 2.0f, 2 * time, I::INTERPOLATION_CUBIC) * 0.5f) /
                  1.5f);
    EXPECT_EQ(t.GetNoiseDerivativeZ(p, time, 1, 0.5f), t.GetNoiseDerivativeZ(p, time));
    EXPECT_EQ(t.GetNoiseDerivativeX(p, time, 2, 0.25f),
              (t.GetNoiseDerivativeX(p, time) + t.GetNoiseDerivativeX(p * 2.0f, 2 * time) * 0.25f) / 1.25f);
    // No octaves: no value, with or without a tile.
    T empty;
    // Zero or negative octave counts give NaN here, with or without a tile, unlike the KSVNoise
    // octave forms, which return 0.
    for (const T* tt : {&t, &empty})
        for (int oct : {0, -2}) {
            EXPECT_TRUE(std::isnan(tt->GetNoise(p, time, oct, 0.5f, I::INTERPOLATION_LINEAR)));
            EXPECT_TRUE(std::isnan(tt->GetNoiseDerivativeX(p, time, oct, 0.5f)));
            EXPECT_TRUE(std::isnan(tt->GetNoiseDerivativeY(p, time, oct, 0.5f)));
            EXPECT_TRUE(std::isnan(tt->GetNoiseDerivativeZ(p, time, oct, 0.5f)));
        }
    EXPECT_EQ(empty.GetNoise(p, time, 1, 0.5f, I::INTERPOLATION_LINEAR), 0.0f);
}

TEST(KSVTurbulence, DerivativesOfARamp)
{
    // tile = x: the quadratic B-spline reproduces the ramp, so its slope is 1
    // along x and 0 along y and z away from the wrap at x = 127 | 0.
    T t;
    // The checker call only serves to allocate the tile, which is then overwritten with x.
    t.RegenerateNoiseTile(T::TURB_CHECKER_2, 0);
    for (int z = 0; z < 128; ++z)
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) t.tile[x + 128 * (y + 128 * z)] = static_cast<float>(x);
    const struct
    {
        V3 p;
    } cases[] = {{V3{10.3f, 5.5f, 7.0f}}, {V3{64.0f, -3.2f, 1000.7f}}, {V3{2.0f, 127.9f, -0.4f}},
                 {V3{100.75f, 260.1f, -129.5f}}, {V3{10.0f - 128.0f * 4, 1, 2}}};
    // The cases include negative and far positions on each axis, plus an x shifted by four whole
    // tiles, which must show the same slope.
    for (const auto& c : cases) {
        EXPECT_NEAR(t.GetNoiseDerivativeX(c.p, -1.0f), 1.0f, 1e-5f) << c.p.x;
        EXPECT_NEAR(t.GetNoiseDerivativeY(c.p, -1.0f), 0.0f, 1e-5f);
        EXPECT_NEAR(t.GetNoiseDerivativeZ(c.p, -1.0f), 0.0f, 1e-5f);
    }
    // Non-finite positions give a derivative of 0, and a huge time must still give a finite
    // result.
    for (float bad : {kNaN, kInf}) {
        EXPECT_EQ(t.GetNoiseDerivativeX(V3{bad, 1, 2}, -1.0f), 0.0f);
        EXPECT_EQ(t.GetNoiseDerivativeZ(V3{1, 2, bad}, 0.5f), 0.0f);
    }
    EXPECT_TRUE(std::isfinite(t.GetNoiseDerivativeY(V3{1, 2, 3}, 4e9f)));
}

}  // namespace
