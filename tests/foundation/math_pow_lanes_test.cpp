// Powers four at a time against std::pow, bit for bit, on every wide road
// this processor has: edge bases and exponents (including every input
// the wide roads hand back), then millions of random bases, with the share
// of values handed to std::pow held low.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVMath_PowLanes.h"

namespace {

bool SameBits(double a, double b)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

using ksvmath::PowRoad;

// The wide roads here, narrowest first (the widest is the one PowEach takes).
std::vector<PowRoad> WideRoads()
{
    std::vector<PowRoad> roads;
    for (const PowRoad road : {PowRoad::Avx2, PowRoad::Avx512Vl}) {
        double v = 0.5;
        if (ksvmath::PowEachOn(road, &v, 1, 0.3, &v) >= 0) roads.push_back(road);
    }
    return roads;
}
int Name(PowRoad road) { return static_cast<int>(road); }

// The road (0: the one PowEach picks) on x, out of place and in place,
// against std::pow; returns the number of values handed to std::pow and the
// number of mismatches.
struct Outcome
{
    int64_t calls = 0, wrong = 0;
};
int64_t Run(PowRoad road, const double* x, int64_t n, double y, double* out)
{
    return road != PowRoad::Plain ? ksvmath::PowEachOn(road, x, n, y, out) : ksvmath::PowEach(x, n, y, out);
}
Outcome Check(PowRoad road, const std::vector<double>& x, double y)
{
    Outcome o;
    std::vector<double> out(x.size()), inPlace = x;
    o.calls = Run(road, x.data(), static_cast<int64_t>(x.size()), y, out.data());
    const int64_t again = Run(road, inPlace.data(), static_cast<int64_t>(x.size()), y, inPlace.data());
    EXPECT_EQ(again, o.calls);
    for (size_t i = 0; i < x.size(); ++i) {
        const double r = std::pow(x[i], y);
        if (!SameBits(out[i], r) || !SameBits(inPlace[i], r)) {
            if (++o.wrong <= 5) ADD_FAILURE() << "road " << Name(road) << ": pow(" << std::hexfloat << x[i] << ", " << y << ") = " << r
                                             << ", got " << out[i] << " / " << inPlace[i];
        }
    }
    return o;
}

TEST(MathPowLanes, EdgeBasesAndExponents)
{
    const std::vector<PowRoad> roads = WideRoads();
    if (roads.empty()) GTEST_SKIP() << "no wide road on this processor";
    EXPECT_EQ(ksvmath::PowEachRoad(), roads.back());
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> bases = {1.0, DBL_MIN, std::nextafter(1.0, 0.0), std::nextafter(std::nextafter(1.0, 0.0), 0.0),
                                 1.0 - 0x1p-20, 0.5, 0.25, 0x1p-10, 0x1p-1000, std::nextafter(DBL_MIN, 1.0), 0.75,
                                 0.3, 1e-300, 2.0, 1024.0, std::nextafter(1.0, 2.0), 1e300, DBL_MAX,
                                 // handed to std::pow
                                 0.0, -0.0, -1.0, -0.5, -DBL_MIN, nan, inf, -inf, DBL_TRUE_MIN, 0x1p-1060};
    // Both sides of every edge of the logarithm's table intervals (below 1:
    // halves of 1 + 2^-8 + i/128, and 1 - 2^-9).
    for (int i = 0; i < 128; ++i) {
        const double edge = (1.0 + 0x1p-8 + i / 128.0) / 2.0;
        bases.push_back(edge);
        bases.push_back(std::nextafter(edge, 0.0));
    }
    bases.push_back(1.0 - 0x1p-9);
    bases.push_back(std::nextafter(1.0 - 0x1p-9, 0.0));
    const double exponents[] = {0.3, 0.5, 1.0, 2.0, 3.7, 1e-3, 16.0, std::nextafter(16.0, 17.0), 40.0, 0.0,
                                -0.0, -0.3, -2.0, 1e-310, DBL_MIN, inf, -inf, nan};
    // Every wide road, then PowEach (Plain here).
    std::vector<PowRoad> all = roads;
    all.push_back(PowRoad::Plain);
    for (const PowRoad road : all) {
        for (const double y : exponents) {
            // The whole list, then shorter ones for every tail length.
            for (size_t cut = 0; cut < 8; ++cut) {
                const std::vector<double> x(bases.begin(), bases.end() - cut);
                EXPECT_EQ(Check(road, x, y).wrong, 0) << "road " << Name(road) << ", exponent " << y;
            }
        }
    }
}

// The lanes keep values only where |p log x| is small enough for the
// library's stated error to leave room around the midpoints (270): past it
// every value is the library's own, on both sides of the limit.
TEST(MathPowLanes, LargeExponentsOfTheLogGoToTheLibrary)
{
    const std::vector<PowRoad> roads = WideRoads();
    if (roads.empty()) GTEST_SKIP() << "no wide road on this processor";
    std::mt19937_64 rng(270);
    std::uniform_real_distribution<double> spread(0.0, 1.0);
    struct Case
    {
        double y, lo, hi;  // p and the range of -p log x
        bool lanes;        // whether most values stay on the lanes
    };
    const Case cases[] = {{0.5, 200.0, 265.0, true}, {0.5, 275.0, 700.0, false}, {16.0, 275.0, 700.0, false},
                          {-0.5, 275.0, 700.0, false}, {2.0, 1.0, 260.0, true}};
    constexpr int kCount = 4096;
    for (const Case& c : cases) {
        std::vector<double> x(kCount);
        for (double& v : x) v = std::exp(-(c.lo + (c.hi - c.lo) * spread(rng)) / std::fabs(c.y));
        const Outcome o = Check(roads.back(), x, c.y);
        EXPECT_EQ(o.wrong, 0) << "exponent " << c.y;
        if (c.lanes)
            EXPECT_LT(o.calls, kCount / 4) << "exponent " << c.y;
        else
            EXPECT_EQ(o.calls, kCount) << "exponent " << c.y;
    }
}

// The share of values handed to std::pow is the width of the band kept
// clear around the midpoints: 1/24 ULP where |p log x| <= 16, 1/16 beyond,
// so a guard narrower than the proof allows shows here even where no
// random value lands on a wrong rounding of the library.
TEST(MathPowLanes, GuardBandsFollowTheSizeOfTheLog)
{
    const std::vector<PowRoad> roads = WideRoads();
    if (roads.empty()) GTEST_SKIP() << "no wide road on this processor";
    std::mt19937_64 rng(48);
    std::uniform_real_distribution<double> spread(0.0, 1.0);
    struct Case
    {
        double y, lo, hi;  // p and the range of -p log x
        double share;      // of the values handed to std::pow
    };
    const Case cases[] = {{0.30000001192092896, 0.0, 15.9, 1.0 / 24}, {3.7, 0.5, 15.9, 1.0 / 24},
                          {0.5, 16.1, 260.0, 1.0 / 16}, {12.0, 16.1, 200.0, 1.0 / 16}};
    constexpr int kCount = 1 << 17;
    for (const PowRoad road : roads) {
        for (const Case& c : cases) {
            std::vector<double> x(kCount);
            for (double& v : x) v = std::exp(-(c.lo + (c.hi - c.lo) * spread(rng)) / c.y);
            const Outcome o = Check(road, x, c.y);
            EXPECT_EQ(o.wrong, 0) << "road " << Name(road) << ", exponent " << c.y;
            EXPECT_NEAR(static_cast<double>(o.calls) / kCount, c.share, 0.004)
                << "road " << Name(road) << ", exponent " << c.y << ", -p log x in " << c.lo << ".." << c.hi;
        }
    }
}

TEST(MathPowLanes, RandomBasesMatchBitForBit)
{
    const std::vector<PowRoad> roads = WideRoads();
    if (roads.empty()) GTEST_SKIP() << "no wide road on this processor";
    std::mt19937_64 rng(35);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> power(0.0, 4.0);
    const double exponents[] = {0.3, 0.5, 2.0, 3.7, 1e-3, 12.0, power(rng), power(rng)};
    constexpr int kCount = 1 << 18;
    std::vector<double> uniform(kCount), logUniform(kCount);
    for (const PowRoad road : roads) {
        for (const double y : exponents) {
            for (int i = 0; i < kCount; ++i) {
                uniform[i] = 1.0 - unit(rng);                            // (0, 1]
                logUniform[i] = std::exp2(-1022.0 * (1.0 - unit(rng)));  // normals in (0, 1]
            }
            const Outcome a = Check(road, uniform, y), b = Check(road, logUniform, y);
            EXPECT_EQ(a.wrong, 0) << "road " << Name(road) << ", uniform, exponent " << y;
            EXPECT_EQ(b.wrong, 0) << "road " << Name(road) << ", log-uniform, exponent " << y;
            // All but the values near a midpoint (about 1 in 16) are decided
            // on the road.
            EXPECT_LT(a.calls, kCount / 10) << "road " << Name(road) << ", exponent " << y;
        }
        // Short runs, as the normals' weights come: every length up to 70,
        // each over consecutive stretches of the random bases.
        for (int length = 1; length <= 70; ++length) {
            for (int from = 0; from + length <= 2000; from += length) {
                const std::vector<double> x(uniform.begin() + from, uniform.begin() + from + length);
                EXPECT_EQ(Check(road, x, 0.3).wrong, 0) << "road " << Name(road) << ", length " << length;
            }
        }
    }
}

}  // namespace
