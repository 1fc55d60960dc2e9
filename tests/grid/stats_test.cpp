// Statistics: sums with and without the border, extremes with their first
// cells whatever the thread count, vector lengths and NaN / infinity counts.
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "grid/grid_util.h"
#include "support/scoped.h"

using namespace gridtest;

namespace {

// Cells holding it are skipped by the extremes but still reach the average, as the NaN tests below
// expect.
const float kNaN = std::nanf("");

}  // namespace

// 27 cells of 1 with the centre set to 5 and the corner to -5 sum to 25 + 5 - 5 = 25. Without the
// one-cell border only the centre (1, 1, 1) is left, giving 5.
TEST(GridStats, SumsWithAndWithoutBorder)
{
    for (Depth d : kDepths) {
        KSVGrid g;
        FillConstant(g, {3, 3, 3}, d, 1.0f);
        Poke(g, 1, 1, 1, 5.0f);
        Poke(g, 0, 0, 0, -5.0f);
        // The checks repeat at each thread count the helper sets, and t names that count in
        // failure messages.
        OverThreadCounts(g, [&](int t) {
            EXPECT_EQ(g.GetCellContentSum(true), 25.0) << t;
            EXPECT_EQ(g.GetCellContentSum(false), 5.0) << t;
        });
    }
    // With only two cells along x every cell lies on the border, so the inner sum is 0 and the
    // full one is 32 * 3 = 96.
    KSVGrid thin;
    FillConstant(thin, {2, 4, 4}, KSVGrid::bitDepth32, 3.0f);
    EXPECT_EQ(thin.GetCellContentSum(false), 0.0);
    EXPECT_EQ(thin.GetCellContentSum(true), 96.0);
    // A grid that was never set sums to 0 rather than failing.
    KSVGrid none;
    EXPECT_EQ(none.GetCellContentSum(true), 0.0);
}

TEST(GridStats, TripleSumsAndMismatches)
{
    // Each grid holds its single given value at index 0 and zeros elsewhere, so cell 0 is the
    // vector (3, 4, 0). With x's centre set to 1, the lengths sum to 5 + 1 = 6, and without the
    // border only the centre's 1 remains.
    KSVGrid x, y, z, zh;
    Fill(x, {3, 3, 3}, KSVGrid::bitDepth32, {3});
    Fill(y, {3, 3, 3}, KSVGrid::bitDepth32, {4});
    Fill(z, {3, 3, 3}, KSVGrid::bitDepth32, {0});
    // Same resolution as x, y and z but 16-bit, so any triple that includes it mismatches in
    // depth.
    Fill(zh, {3, 3, 3}, KSVGrid::bitDepth16, {0});
    Poke(x, 1, 1, 1, 1.0f);
    OverThreadCounts(x, [&](int) {
        EXPECT_EQ(KSVGrid::GetCellContentSum(x, y, z, true), 6.0);
        EXPECT_EQ(KSVGrid::GetCellContentSum(x, y, z, false), 1.0);
    });
    float mx = 9, mn = 9, avg = 9;
    long long mi = 9, xi = 9;
    KSVVector3i mc{9, 9, 9}, xc{9, 9, 9};
    // A depth mismatch returns 0 and writes 0 into every output given, which overwrites the 9s set
    // above.
    EXPECT_EQ(KSVGrid::GetCellContentSum(x, y, zh, true), 0.0);
    EXPECT_EQ(KSVGrid::GetMinMaxAverageLength(x, y, zh, &mn, &mx, &avg, &mi, &mc, &xi, &xc), 0.0f);
    EXPECT_EQ(mn, 0.0f);
    EXPECT_EQ(mx, 0.0f);
    EXPECT_EQ(avg, 0.0f);
    EXPECT_EQ(mi, 0);
    EXPECT_EQ(xc, (KSVVector3i{0, 0, 0}));

    // (3, 4, 0) at index 0, zeros elsewhere: the minimum length sits at index 1.
    OverThreadCounts(x, [&](int t) {
        // The maximum length 5 is at index 0, and the average is (5 + 1) / 27.
        EXPECT_FLOAT_EQ(KSVGrid::GetMinMaxAverageLength(x, y, z, &mn, &mx, &avg, &mi, &mc, &xi, &xc), 5.0f);
        EXPECT_EQ(mn, 0.0f) << t;
        EXPECT_EQ(mi, 1) << t;
        EXPECT_EQ(xi, 0) << t;
        EXPECT_FLOAT_EQ(avg, 5.0f / 27.0f + 1.0f / 27.0f);
    });
}

TEST(GridStats, ExtremesTakeTheFirstCellAtEveryThreadCount)
{
    // -2 first appears at index 1 and 7 first at index 2, the later repeats are ignored, and the
    // average is 13 / 5 = 2.6.
    KSVGrid g;
    Fill(g, {5, 1, 1}, KSVGrid::bitDepth32, {3, -2, 7, -2, 7});
    OverThreadCounts(g, [&](int t) {
        float mn, mx, avg;
        long long mi, xi;
        KSVVector3i mc, xc;
        EXPECT_EQ(g.GetMinMaxAverageValue(&mn, &mx, &avg, &mi, &mc, &xi, &xc), 7.0f);
        EXPECT_EQ(mn, -2.0f);
        EXPECT_EQ(mi, 1) << t;
        EXPECT_EQ(xi, 2) << t;
        EXPECT_EQ(xc, (KSVVector3i{2, 0, 0}));
        EXPECT_FLOAT_EQ(avg, 2.6f);
        // Without a minimum pointer the minimum is not tracked: index 0.
        mi = 5;
        g.GetMinMaxAverageValue(nullptr, nullptr, nullptr, &mi, &mc, &xi, nullptr);
        EXPECT_EQ(mi, 0);
        EXPECT_EQ(mc, (KSVVector3i{0, 0, 0}));
        EXPECT_EQ(xi, 2);
    });

    // Equal extremes far apart (other blocks, other threads), and a zero whose
    // sign is that of the first zero cell.
    KSVGrid big;
    // 6000 cells with x running fastest, so index 10 is cell (10, 0, 0). The first -3 and the
    // first 4 must win even when later equal values fall to other threads.
    FillConstant(big, {20, 15, 20}, KSVGrid::bitDepth32, 1.0f);
    for (int64_t i : {10, 900, 4500}) Poke(big, i, -3.0f);
    for (int64_t i : {2500, 5999}) Poke(big, i, 4.0f);
    OverThreadCounts(big, [&](int t) {
        long long mi = -1, xi = -1;
        KSVVector3i mc;
        float mn;
        big.GetMinMaxAverageValue(&mn, nullptr, nullptr, &mi, &mc, &xi, nullptr);
        EXPECT_EQ(mi, 10) << t;
        EXPECT_EQ(mc, (KSVVector3i{10, 0, 0}));
        EXPECT_EQ(xi, 2500) << t;
    });
    KSVGrid zeros;
    FillConstant(zeros, {9, 1, 1}, KSVGrid::bitDepth32, 1.0f);
    // -0 comes first and the later +0 does not compare lower, so the minimum keeps index 3 and its
    // negative sign.
    Poke(zeros, 3, -0.0f);
    Poke(zeros, 5, 0.0f);
    float mn = 9;
    long long mi = -1;
    zeros.GetMinMaxAverageValue(&mn, nullptr, nullptr, &mi, nullptr, nullptr, nullptr);
    EXPECT_EQ(mi, 3);
    EXPECT_TRUE(std::signbit(mn));
}

TEST(GridStats, NaNCellsAndSentinels)
{
    KSVGrid g;
    // The NaNs at 0 and 2 are skipped, giving a maximum of 2 at 1 and a minimum of -1 at 3, while
    // the average picks up the NaN.
    Fill(g, {4, 1, 1}, KSVGrid::bitDepth32, {kNaN, 2, kNaN, -1});
    OverThreadCounts(g, [&](int) {
        float mn, mx, avg;
        long long mi, xi;
        EXPECT_EQ(g.GetMinMaxAverageValue(&mn, &mx, &avg, &mi, nullptr, &xi, nullptr), 2.0f);
        EXPECT_EQ(mn, -1.0f);
        EXPECT_EQ(mi, 3);
        EXPECT_EQ(xi, 1);
        EXPECT_TRUE(std::isnan(avg));
    });
    // No cell beats the start values: they are reported at index 0.
    Fill(g, {2, 1, 1}, KSVGrid::bitDepth32, {kNaN, kNaN});
    float mn, mx, avg;
    long long mi = 7;
    // With only NaN cells, the returned maximum is the start value -1e32, the minimum is the start
    // value 1e32, and both indices stay at 0.
    EXPECT_EQ(g.GetMinMaxAverageValue(&mn, &mx, &avg, &mi, nullptr, nullptr, nullptr), -1e32f);
    EXPECT_EQ(mn, 1e32f);
    EXPECT_EQ(mi, 0);

    KSVGrid b;
    // 8-bit cells hold signed values, so -5 sums as -5.
    Fill(b, {2, 1, 1}, KSVGrid::bitDepth8, {-5, 0});
    EXPECT_EQ(b.GetCellContentSum(true), -5.0);
    KSVGrid none;
    mx = 3;
    // An unset grid returns 0 and writes 0 into the maximum it is given.
    EXPECT_EQ(none.GetMinMaxAverageValue(nullptr, &mx, nullptr, nullptr, nullptr, nullptr, nullptr), 0.0f);
    EXPECT_EQ(mx, 0.0f);
}

TEST(GridStats, NaNAndInfinityCounts)
{
    KSVGrid h;
    // The result is true when any NaN or infinity is found, and the first of each is located by
    // cell index: (0, 1, 0) is index 3, ahead of the -infinity at (2, 1, 0), index 5.
    ASSERT_EQ(h.Set({3, 2, 1}, KSVGrid::bitDepth16, nullptr, true, false), 0);
    Poke(h, 1, 0, 0, kNaN);
    Poke(h, 0, 1, 0, INFINITY);
    Poke(h, 2, 1, 0, -1e6f);  // beyond the half range: -infinity
    long long nans, infs;
    KSVVector3i firstNaN, firstInf;
    EXPECT_TRUE(h.GetNaNINF(nans, firstNaN, infs, firstInf));
    EXPECT_EQ(nans, 1);
    EXPECT_EQ(firstNaN, (KSVVector3i{1, 0, 0}));
    EXPECT_EQ(infs, 2);
    EXPECT_EQ(firstInf, (KSVVector3i{0, 1, 0}));

    KSVGrid b;
    // 8-bit cells can hold neither, so the result is false and both counts are 0.
    FillConstant(b, {2, 2, 2}, KSVGrid::bitDepth8, 1);
    EXPECT_FALSE(b.GetNaNINF(nans, firstNaN, infs, firstInf));
    EXPECT_EQ(nans + infs, 0);
}

// The extremes and sums take eight lanes at a time with SSE2 where the level
// allows it, else lane by lane: the same bits, first cells and sums at every
// level this run can take, with NaN, infinities, both zeros and a block
// whose last lanes are cut short.
TEST(GridStats, ExtremesAndSumsAlikeAtEveryLevel)
{
    // A fixed seed gives every level the same cells.
    std::mt19937 rng(66);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    const float specials[] = {kNaN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-40f, -3.0f};
    KSVGrid g, x, y, z;
    for (KSVGrid* grid : {&g, &x, &y, &z}) {
        // 19 * 13 * 17 = 4199 cells, 7 past the last full block of eight. Every 29th cell from
        // index 5 takes a special value picked by i % 7.
        std::vector<float> v(19 * 13 * 17);
        for (size_t i = 0; i < v.size(); ++i) v[i] = i % 29 == 5 ? specials[i % 7] : u(rng);
        Fill(*grid, {19, 13, 17}, KSVGrid::bitDepth32, v);
    }
    auto outputs = [&] {
        std::vector<double> out;
        OverThreadCounts(g, [&](int) {
            float mn = 0, mx = 0, avg = 0, len[3] = {};
            long long mi = 0, xi = 0, li[2] = {};
            out.push_back(g.GetMinMaxAverageValue(&mn, &mx, &avg, &mi, nullptr, &xi, nullptr));
            out.insert(out.end(), {mn, mx, avg, double(mi), double(xi)});
            out.push_back(KSVGrid::GetMinMaxAverageLength(x, y, z, &len[0], &len[1], &len[2], &li[0], nullptr,
                                                          &li[1], nullptr));
            out.insert(out.end(), {len[0], len[1], len[2], double(li[0]), double(li[1])});
        });
        // The results are compared as bit patterns, so NaN matches NaN and -0 differs from +0.
        std::vector<uint64_t> bits(out.size());
        std::memcpy(bits.data(), out.data(), sizeof(double) * out.size());
        return bits;
    };
    std::vector<uint64_t> plain;
    for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
        const ksvtest::ScopedLevel scoped(level);
        const std::vector<uint64_t> got = outputs();
        // The other levels can only be checked against the plain result, so kPlain must come
        // before them in the list.
        if (level == ksvcpu::kPlain) plain = got;
        else EXPECT_EQ(got, plain) << ksvcpu::LevelName(level);
    }
}
