// Arc cosines four at a time, rounded to float, against the library's acos
// rounded the same way, bit for bit: edge cosines, cosines whose lanes hand
// the value to the library, runs of neighbouring floats and millions of
// random ones, with the share handed to the library held low.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVMath_AcosLanes.h"

namespace {

float LibraryAcos(float c) { return static_cast<float>(std::acos(static_cast<double>(c))); }

bool SameBits(float a, float b)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

float FromBits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Runs the cosines four at a time (the last group padded with its first);
// returns the lanes handed to the library and counts the mismatches.
struct Outcome
{
    int64_t handed = 0, wrong = 0;
};
Outcome Check(const std::vector<float>& cs)
{
    Outcome o;
    for (size_t i = 0; i < cs.size(); i += 4) {
        float in[4], out[4];
        for (size_t k = 0; k < 4; ++k) in[k] = i + k < cs.size() ? cs[i + k] : cs[i];
        o.handed += ksvmath::AcosToFloat4(in, out);
        for (size_t k = 0; k < 4; ++k) {
            const float want = LibraryAcos(in[k]);
            if (!SameBits(out[k], want) && ++o.wrong <= 5)
                ADD_FAILURE() << "acos(" << std::hexfloat << in[k] << ") = " << want << ", got " << out[k];
        }
    }
    return o;
}

TEST(MathAcosLanes, EdgeCosines)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> edges = {1.0f, -1.0f, 0.0f, -0.0f, 0.5f, -0.5f, std::nextafter(0.5f, 1.0f),
                                      std::nextafter(0.5f, 0.0f), std::nextafter(-0.5f, -1.0f),
                                      std::nextafter(-0.5f, 0.0f), std::nextafter(1.0f, 0.0f),
                                      std::nextafter(-1.0f, 0.0f), std::numeric_limits<float>::denorm_min(),
                                      -std::numeric_limits<float>::min(), 1e-20f, 0.70710678f, -0.70710678f,
                                      0.8660254f, 0.38268343f, 0.92387953f, nan, -nan};
    const Outcome o = Check(edges);
    EXPECT_EQ(o.wrong, 0);
}

// Cosines whose approximations lie so near the midpoint between two floats
// that their lanes must take the library's value, alone and among others.
TEST(MathAcosLanes, NearMidpointsTakeTheLibrary)
{
    const std::vector<float> near = {-0x1.c47d2ap-2f, 0x1.c4adap-2f,  0x1.c564bep-2f,  0x1.c62e8ep-2f,
                                     -0x1.c661f4p-2f, -0x1.c70642p-2f, -0x1.823234p-1f, 0x1.82554ep-1f,
                                     -0x1.82dd82p-1f, 0x1.836788p-1f};
    for (const float c : near) {
        SCOPED_TRACE(c);
        const Outcome alone = Check({c, c, c, c});
        EXPECT_EQ(alone.handed, 4);
        const Outcome among = Check({0.25f, c, -0.75f, 0.999f});
        EXPECT_EQ(among.handed, ksvmath::kAcosLanesBuilt ? 1 : 4);  // without lanes all take the library
        EXPECT_EQ(alone.wrong + among.wrong, 0);
    }
}

// Every float of a few long runs (around 0, the switch at +-1/2 and both
// ends) and random floats: uniform over [-1, 1] and uniform over the bit
// patterns of its floats (which reaches the tiny cosines and those next to
// +-1).
TEST(MathAcosLanes, RunsAndRandomCosines)
{
    std::vector<float> cs;
    for (const float centre : {0.0f, 0.5f, -0.5f, 1.0f, -1.0f}) {
        float up = centre, down = centre;
        for (int k = 0; k < 100000; ++k) {
            if (up < 1.0f) cs.push_back(up = std::nextafter(up, 2.0f));
            if (down > -1.0f) cs.push_back(down = std::nextafter(down, -2.0f));
        }
    }
    std::mt19937 rng(1234u);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::uniform_int_distribution<uint32_t> pattern(0u, 0x3f800000u);
    for (int k = 0; k < 1500000; ++k) {
        cs.push_back(uniform(rng));
        cs.push_back(FromBits(pattern(rng) | (k % 2 ? 0x80000000u : 0u)));
    }
    const Outcome o = Check(cs);
    EXPECT_EQ(o.wrong, 0);
    // About one lane in 2^15 is handed over (without lanes, every one).
    if (ksvmath::kAcosLanesBuilt)
        EXPECT_LT(o.handed, static_cast<int64_t>(cs.size() / 4000));
    else
        EXPECT_EQ(o.handed, static_cast<int64_t>((cs.size() + 3) / 4 * 4));
}

}  // namespace
