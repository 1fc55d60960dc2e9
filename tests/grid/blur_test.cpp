// Blurs: the fractional box blur, the weighted blur with and without a
// control, and the scratch-buffer protocol they acquire their copy by.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "support/scoped.h"

using namespace gridtest;

namespace {

const float kSeventh = 0.14285715f;

int Neighbours(int x, int y, int z, int n)
{
    auto in = [n](int v) { return v > 0 && v < n - 1; };
    return (in(x) ? 2 : 1) + (in(y) ? 2 : 1) + (in(z) ? 2 : 1);
}

}  // namespace

TEST(GridBlur, OnePlainStep)
{
    for (Depth d : kDepths) {
        KSVGrid g;
        FillConstant(g, {5, 5, 5}, d, 0.0f);
        Poke(g, 2, 2, 2, 7.0f);
        ASSERT_EQ(g.BlurInPlace(1.0f, nullptr), 0);
        EXPECT_EQ(g.GetCellContentSum(true), 7.0) << d;
        for (auto p : {KSVVector3i{2, 2, 2}, {1, 2, 2}, {3, 2, 2}, {2, 1, 2}, {2, 3, 2}, {2, 2, 1}, {2, 2, 3}})
            EXPECT_EQ(At(g, p.x, p.y, p.z), 1.0f);
    }
    // Missing neighbours count 0: faces 6/7, edges 5/7, corners 4/7.
    KSVGrid c;
    FillConstant(c, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(c.BlurInPlace(1.0f, nullptr), 0);
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_FLOAT_EQ(At(c, x, y, z), float(Neighbours(x, y, z, 4) + 1) * kSeventh);
    // 8-bit results truncate: 127 everywhere stays 127 inside; -3 alone becomes 0.
    KSVGrid b;
    FillConstant(b, {3, 3, 3}, KSVGrid::bitDepth8, 127.0f);
    ASSERT_EQ(b.BlurInPlace(1.0f, nullptr), 0);
    EXPECT_EQ(At(b, 1, 1, 1), 127.0f);
    EXPECT_EQ(At(b, 0, 0, 0), 72.0f);  // 4 * 127 / 7 = 72.57
    FillConstant(b, {3, 3, 3}, KSVGrid::bitDepth8, 0.0f);
    Poke(b, 1, 1, 1, -3.0f);
    ASSERT_EQ(b.BlurInPlace(1.0f, nullptr), 0);
    EXPECT_EQ(b.GetCellContentSum(true), 0.0);
}

TEST(GridBlur, PlainStepMatchesTheStencilEverywhere)
{
    // Interior rows and border rows take different roads: both must give
    // ((x pair) + (y pair)) + (z pair) with 0 for missing neighbours.
    for (Depth d : {KSVGrid::bitDepth8, KSVGrid::bitDepth32}) {
        KSVGrid g;
        FillRandom(g, {5, 4, 6}, d, 8);
        const KSVGrid before(g);
        ASSERT_EQ(g.BlurInPlace(1.0f, nullptr), 0);
        auto v = [&](int x, int y, int z) {
            const bool in = x >= 0 && y >= 0 && z >= 0 && x < 5 && y < 4 && z < 6;
            return in ? At(before, x, y, z) : 0.0f;
        };
        for (int z = 0; z < 6; ++z)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 5; ++x) {
                    const float s6 = ((v(x - 1, y, z) + v(x + 1, y, z)) + (v(x, y - 1, z) + v(x, y + 1, z))) +
                                     (v(x, y, z - 1) + v(x, y, z + 1));
                    const float r = (s6 + v(x, y, z)) * kSeventh;
                    const float expect = d == 1 ? float(int(r)) : r;
                    const float got = At(g, x, y, z);
                    EXPECT_TRUE(got == expect || (std::isnan(got) && std::isnan(expect))) << x << y << z;
                }
    }
}

TEST(GridBlur, FractionalAmounts)
{
    KSVGrid a, b;
    FillRandom(a, {6, 5, 4}, KSVGrid::bitDepth32, 7);
    ASSERT_EQ(a.Set({6, 5, 4}, KSVGrid::bitDepth32, nullptr, false, false), 0);
    for (int64_t i = 0; i < a.cellCount; ++i) Poke(a, i, float((i * 37) % 11));
    ASSERT_EQ(b.Set(a), 0);
    // 2.5 = two plain steps and one of weight 0.5.
    ASSERT_EQ(a.BlurInPlace(2.5f, nullptr), 0);
    ASSERT_EQ(b.BlurInPlace(1.0f, nullptr), 0);
    ASSERT_EQ(b.BlurInPlace(1.0f, nullptr), 0);
    ASSERT_EQ(b.BlurInPlace(0.5f, nullptr), 0);
    EXPECT_TRUE(SameCells(a, b));

    // A partial step: (1 - f) c + (c + S) f / 7.
    KSVGrid s;
    FillConstant(s, {3, 3, 3}, KSVGrid::bitDepth32, 0.0f);
    Poke(s, 1, 1, 1, 7.0f);
    ASSERT_EQ(s.BlurInPlace(0.25f, nullptr), 0);
    EXPECT_EQ(At(s, 1, 1, 1), 0.75f * 7.0f + 7.0f * (0.25f * kSeventh));
    EXPECT_EQ(At(s, 0, 1, 1), 7.0f * (0.25f * kSeventh));

    // Nothing for no amount, a NaN amount or a fraction at or below 1e-12;
    // an infinite amount is refused.
    for (float amount : {0.0f, -1.0f, std::nanf(""), 1e-13f}) {
        KSVGrid t(s);
        EXPECT_EQ(t.BlurInPlace(amount, nullptr), 0);
        EXPECT_TRUE(SameCells(t, s)) << amount;
    }
    EXPECT_EQ(s.BlurInPlace(INFINITY, nullptr), ksverr::kIllegalParameter);
    KSVGrid none;
    EXPECT_EQ(none.BlurInPlace(1.0f, nullptr), ksverr::kInvalidState);
    EXPECT_EQ(none.BlurInPlace(1.0f, nullptr, 1, nullptr), ksverr::kInvalidState);
}

TEST(GridBlur, WeightedSteps)
{
    KSVGrid g;
    FillConstant(g, {5, 5, 5}, KSVGrid::bitDepth32, 0.0f);
    Poke(g, 2, 2, 2, 7.0f);
    KSVGrid h(g);
    ASSERT_EQ(g.BlurInPlace(1.0f, nullptr, 1, nullptr), 0);  // weight 1 is a plain step
    EXPECT_EQ(At(g, 2, 2, 2), 1.0f);
    EXPECT_EQ(At(g, 2, 1, 2), 1.0f);
    ASSERT_EQ(h.BlurInPlace(0.5f, nullptr, 1, nullptr), 0);
    EXPECT_EQ(At(h, 2, 2, 2), 1.75f);
    EXPECT_EQ(At(h, 2, 2, 3), 0.875f);

    // Iterations or a weight of 0 (without a control) change nothing.
    const int64_t bytes = h.memory.currentBytes, peak = h.memory.peakBytes;
    KSVGrid k(h);
    EXPECT_EQ(h.BlurInPlace(1.0f, nullptr, 0, nullptr), 0);
    EXPECT_EQ(h.BlurInPlace(0.0f, nullptr, 3, nullptr), 0);
    EXPECT_TRUE(SameCells(h, k));
    EXPECT_EQ(h.memory.peakBytes, peak);
    EXPECT_EQ(h.memory.currentBytes, bytes);
}

// Weights up to the largest float: a step is (c + w S6) / (6 w + 1), near
// the neighbours' mean S6 / 6, on every road, for cells up to 1e30 (the
// product w S6 alone overflows at w 1e30 there, 6 w + 1 from about 5.7e37
// on, and an infinity times H = 0 was not a number); an infinite weight
// takes the mean itself.
TEST(GridBlur, WeightsUpToTheLargestFloat)
{
    const KSVVector3i res{19, 7, 12};
    std::mt19937 rng(5);
    for (const float scale : {1.0f, 1e30f}) {
        KSVGrid source;
        ASSERT_EQ(source.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
        std::uniform_real_distribution<float> u(-scale, scale);
        for (int64_t i = 0; i < source.cellCount; ++i) Poke(source, i, i % 5 ? u(rng) : 0.0f);
        for (const float weight : {65536.0f, 70000.0f, 1e30f, 6e37f, 1e38f, FLT_MAX, float(INFINITY)}) {
            SCOPED_TRACE(::testing::Message() << "cells up to " << scale << ", weight " << weight);
            KSVGrid one(source);
            ASSERT_EQ(one.BlurInPlace(weight, nullptr, 1, nullptr), 0);
            int wrong = 0;
            for (int z = 0; z < res.z; ++z)
                for (int y = 0; y < res.y; ++y)
                    for (int x = 0; x < res.x; ++x) {
                        double s6 = 0.0;
                        for (const KSVVector3i& d : {KSVVector3i{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0},
                                                     {0, 0, 1}, {0, 0, -1}}) {
                            const int a = x + d.x, b = y + d.y, c = z + d.z;
                            if (a >= 0 && a < res.x && b >= 0 && b < res.y && c >= 0 && c < res.z)
                                s6 += At(source, a, b, c);
                        }
                        const double c = At(source, x, y, z), w = weight;
                        const double want = std::isinf(w) ? s6 / 6.0 : (c + w * s6) / (6.0 * w + 1.0);
                        const float got = At(one, x, y, z);
                        wrong += std::isfinite(got) && std::fabs(got - want) <= 1e-6 * (std::fabs(c) + std::fabs(s6))
                                     ? 0
                                     : 1;
                    }
            EXPECT_EQ(wrong, 0);
            // Several steps: swept together, step by step on the team, from
            // another grid, kept to a box, and under a control of weight 1.
            KSVGrid many(source), team(source), from, kept, controlled(source);
            ASSERT_EQ(many.BlurInPlace(weight, nullptr, 3, nullptr), 0);
            team.threadingMode = 1;
            ASSERT_EQ(team.BlurInPlace(weight, nullptr, 3, nullptr), 0);
            EXPECT_TRUE(SameCells(team, many));
            ASSERT_EQ(from.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
            ASSERT_EQ(from.BlurFrom(source, weight, 3, nullptr), 0);
            EXPECT_TRUE(SameCells(from, many));
            ASSERT_EQ(kept.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
            ASSERT_EQ(kept.BlurFrom(source, weight, 3, {0, 0, 0}, {res.x - 1, res.y - 1, res.z - 1}, nullptr), 0);
            EXPECT_TRUE(SameCells(kept, many));
            const KSVGrid::__ControlStruct all = Sphere({9.5f, 3.5f, 6.0f}, 100.0f, 1.0f);
            ASSERT_EQ(controlled.BlurInPlace(weight, &all, 1, nullptr), 0);
            EXPECT_TRUE(SameCells(controlled, one));
        }
    }
}

// Several steps in one call, each read from the step before, equal as many
// calls of one step, on one thread (the steps swept together) and on the team
// (step by step); weight 1 equals as many plain steps (whose rows take no
// lanes); blurring from another grid equals copying it and then blurring.
// Every depth, layouts down to one cell wide and rows long enough for lanes
// with a tail, odd and even counts.
TEST(GridBlur, StepsInOneCallAndFromAnotherGrid)
{
    const KSVVector3i layouts[] = {{6, 5, 4}, {1, 7, 3}, {9, 1, 1}, {2, 2, 2}, {19, 7, 12}, {10, 4, 9}};
    unsigned seed = 40;
    for (Depth d : kDepths)
        for (const KSVVector3i& res : layouts)
            for (int steps : {1, 2, 3, 4})
                for (float weight : {0.5f, 1.0f, 2.0f}) {
                    SCOPED_TRACE(::testing::Message() << "depth " << d << ", " << res.x << "x" << res.y << "x"
                                                      << res.z << ", " << steps << " steps, weight " << weight);
                    KSVGrid source;
                    FillRandom(source, res, d, seed++);
                    KSVGrid many(source), one(source), from;
                    ASSERT_EQ(many.BlurInPlace(weight, nullptr, steps, nullptr), 0);
                    for (int k = 0; k < steps; ++k) ASSERT_EQ(one.BlurInPlace(weight, nullptr, 1, nullptr), 0);
                    EXPECT_TRUE(SameCells(many, one));
                    KSVGrid team(source);
                    team.threadingMode = 1;
                    ASSERT_EQ(team.BlurInPlace(weight, nullptr, steps, nullptr), 0);
                    EXPECT_TRUE(SameCells(team, many));
                    if (weight == 1.0f) {
                        KSVGrid plainSteps(source);
                        for (int k = 0; k < steps; ++k) ASSERT_EQ(plainSteps.BlurInPlace(1.0f, nullptr), 0);
                        EXPECT_TRUE(SameCells(plainSteps, many));
                    }
                    ASSERT_EQ(from.Set(res, d, nullptr, false, false), 0);
                    ASSERT_EQ(from.BlurFrom(source, weight, steps, nullptr), 0);
                    EXPECT_TRUE(SameCells(from, many));

                    KSVGrid plain(source), whole(source);
                    ASSERT_EQ(plain.BlurInPlace(float(steps) + 0.25f, nullptr), 0);
                    for (int k = 0; k < steps; ++k) ASSERT_EQ(whole.BlurInPlace(1.0f, nullptr), 0);
                    ASSERT_EQ(whole.BlurInPlace(0.25f, nullptr), 0);
                    EXPECT_TRUE(SameCells(plain, whole));
                }
    // No step, or no weight: a copy.
    KSVGrid source, to;
    FillRandom(source, {4, 3, 2}, KSVGrid::bitDepth32, 3);
    ASSERT_EQ(to.Set({4, 3, 2}, KSVGrid::bitDepth32, nullptr, false, false), 0);
    for (const auto& c : {std::make_pair(0.5f, 0), std::make_pair(0.0f, 2), std::make_pair(std::nanf(""), 2)}) {
        ASSERT_EQ(to.BlurFrom(source, c.first, c.second, nullptr), 0);
        EXPECT_TRUE(SameCells(to, source));
    }
    KSVGrid other;
    ASSERT_EQ(other.Set({4, 3, 3}, KSVGrid::bitDepth32, nullptr, false, false), 0);
    EXPECT_EQ(other.BlurFrom(source, 1.0f, 1, nullptr), ksverr::kResolutionsDontMatch);
}

// A blur from another grid kept to a box gives the whole blur's bytes on
// every cell of the box (clipped to the grid), whatever the grid held
// before: boxes inside, across and beyond the grid's sides, one cell and
// empty, every depth, layouts too thin for one sweep, rows with lanes.
TEST(GridBlur, FromAnotherGridWithinAKeptBox)
{
    const KSVVector3i layouts[] = {{12, 9, 10}, {19, 7, 12}, {3, 11, 8}, {9, 6, 4}, {25, 3, 7}};
    std::mt19937 rng(91);
    unsigned seed = 700;
    for (Depth d : kDepths)
        for (const KSVVector3i& res : layouts)
            for (int steps : {1, 2, 3, 4})
                for (int trial = 0; trial < 6; ++trial) {
                    const float weight = trial % 2 ? 1.0f : 0.75f;
                    KSVGrid source, whole, kept;
                    FillRandom(source, res, d, seed++);
                    ASSERT_EQ(whole.Set(res, d, nullptr, false, false), 0);
                    ASSERT_EQ(whole.BlurFrom(source, weight, steps, nullptr), 0);
                    FillRandom(kept, res, d, seed++);  // what a grid held before
                    const int n[3] = {res.x, res.y, res.z};
                    int lo[3], hi[3];
                    for (int a = 0; a < 3; ++a) {
                        std::uniform_int_distribution<int> at(-2, n[a] + 1);
                        lo[a] = at(rng);
                        hi[a] = trial == 5 ? lo[a] - 1 : lo[a] + int(rng() % unsigned(n[a] + 2)) - 1;
                    }
                    SCOPED_TRACE(::testing::Message() << "depth " << d << ", " << res.x << "x" << res.y << "x" << res.z
                                                      << ", " << steps << " steps, box " << lo[0] << "," << lo[1]
                                                      << "," << lo[2] << " .. " << hi[0] << "," << hi[1] << ","
                                                      << hi[2]);
                    ASSERT_EQ(kept.BlurFrom(source, weight, steps, KSVVector3i{lo[0], lo[1], lo[2]},
                                            KSVVector3i{hi[0], hi[1], hi[2]}, nullptr),
                              0);
                    int wrong = 0;
                    for (int z = std::max(lo[2], 0); z <= std::min(hi[2], n[2] - 1); ++z)
                        for (int y = std::max(lo[1], 0); y <= std::min(hi[1], n[1] - 1); ++y)
                            for (int x = std::max(lo[0], 0); x <= std::min(hi[0], n[0] - 1); ++x) {
                                const int64_t i = Index(whole, x, y, z) * d;
                                wrong += std::memcmp(static_cast<const char*>(whole.cells) + i,
                                                     static_cast<const char*>(kept.cells) + i, size_t(d)) != 0;
                            }
                    EXPECT_EQ(wrong, 0);
                }
}

// Sparse fields, mostly +0 with a few blobs (the air of a tile), rows of -0,
// lone cells and full slices beside empty ones, blurred in one sweep, step by step, on the team and kept
// to a box: the same bytes on every road.
TEST(GridBlur, SparseFieldsOnEveryRoad)
{
    const KSVVector3i layouts[] = {{24, 20, 18}, {9, 30, 12}, {40, 6, 9}};
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (const KSVVector3i& res : layouts)
        for (int trial = 0; trial < 4; ++trial) {
            KSVGrid source;
            FillConstant(source, res, KSVGrid::bitDepth32, 0.0f);
            const int n[3] = {res.x, res.y, res.z};
            for (int blob = 0; blob < 1 + trial; ++blob) {
                const float c[3] = {u(rng) * n[0], u(rng) * n[1], u(rng) * n[2]};
                for (int z = 0; z < n[2]; ++z)
                    for (int y = 0; y < n[1]; ++y)
                        for (int x = 0; x < n[0]; ++x) {
                            const float d = std::fabs(x - c[0]) + std::fabs(y - c[1]) + std::fabs(z - c[2]);
                            if (d < 3.0f) Poke(source, x, y, z, At(source, x, y, z) + 3.0f - d);
                        }
            }
            if (trial >= 2) {  // whole slices without an empty row beside empty ones
                const int z0 = int(rng() % unsigned(n[2] - 2));
                for (int z = z0; z < z0 + 2; ++z)
                    for (int y = 0; y < n[1]; ++y)
                        for (int x = 0; x < n[0]; ++x) Poke(source, x, y, z, 0.5f + u(rng));
            }
            const int y = int(rng() % unsigned(n[1])), z = int(rng() % unsigned(n[2]));
            for (int x = 0; x < n[0]; ++x) Poke(source, x, y, z, -0.0f);  // a row of -0
            Poke(source, int(rng() % unsigned(n[0])), int(rng() % unsigned(n[1])), int(rng() % unsigned(n[2])),
                 trial == 3 ? std::nanf("") : 1e-30f);
            for (int steps : {2, 3, 5})
                for (float weight : {1.0f, 0.3f}) {
                    SCOPED_TRACE(::testing::Message() << res.x << "x" << res.y << "x" << res.z << ", trial " << trial
                                                      << ", " << steps << " steps, weight " << weight);
                    KSVGrid fused(source), single(source), team(source), kept;
                    ASSERT_EQ(fused.BlurInPlace(weight, nullptr, steps, nullptr), 0);
                    for (int k = 0; k < steps; ++k) ASSERT_EQ(single.BlurInPlace(weight, nullptr, 1, nullptr), 0);
                    team.threadingMode = 1;
                    ASSERT_EQ(team.BlurInPlace(weight, nullptr, steps, nullptr), 0);
                    EXPECT_TRUE(SameCells(fused, single));
                    EXPECT_TRUE(SameCells(team, single));
                    FillConstant(kept, res, KSVGrid::bitDepth32, 7.0f);
                    ASSERT_EQ(kept.BlurFrom(source, weight, steps, KSVVector3i{-1, -1, -1}, res, nullptr), 0);
                    EXPECT_TRUE(SameCells(kept, single));
                }
        }
}

// The sweep's look for empty rows, sixteen cells at a time and one by one:
// a field empty but for one cell (or a -0, whose bits are not zero) at each
// place of a row, on rows around the lanes' widths and inside a kept box
// whose rows start and end off the lanes, blurs as step by step does.
TEST(GridBlur, EmptyRowsFoundAtEveryPlaceOfARow)
{
    const int widths[] = {5, 16, 17, 31, 32, 33, 56};
    for (const int w : widths)
        for (const float lone : {2.5f, -0.0f})
            for (int x = 0; x < w; ++x) {
                const KSVVector3i res{w, 5, 6};
                KSVGrid source;
                FillConstant(source, res, KSVGrid::bitDepth32, 0.0f);
                Poke(source, x, 2, 3, lone);
                KSVGrid single(source);
                for (int k = 0; k < 2; ++k) ASSERT_EQ(single.BlurInPlace(1.0f, nullptr, 1, nullptr), 0);
                // Whole rows in lanes (AVX-512), else the plain loops.
                for (const ksvcpu::Level level : {ksvcpu::kAvx512, ksvcpu::kAvx}) {
                    SCOPED_TRACE(::testing::Message() << "width " << w << ", cell " << x << " of " << lone << ", level "
                                                      << ksvcpu::LevelName(level));
                    const ksvtest::ScopedLevel cap(level);
                    KSVGrid fused(source), kept;
                    ASSERT_EQ(fused.BlurInPlace(1.0f, nullptr, 2, nullptr), 0);
                    FillConstant(kept, res, KSVGrid::bitDepth32, 7.0f);
                    // Kept one cell in from the x ends: the box's rows start at
                    // cell 1 when the blur's reach is taken off.
                    ASSERT_EQ(kept.BlurFrom(source, 1.0f, 2, KSVVector3i{3, 0, 0}, KSVVector3i{w - 4, 4, 5}, nullptr),
                              0);
                    EXPECT_TRUE(SameCells(fused, single));
                    for (int z = 0; z < res.z; ++z)
                        for (int y = 0; y < res.y; ++y)
                            for (int c = 3; c <= w - 4; ++c)
                                ASSERT_EQ(FloatBits(kept, Index(kept, c, y, z)),
                                          FloatBits(single, Index(single, c, y, z)))
                                    << c << " " << y << " " << z;
                }
            }
}

// The weighted blur's rows whole sixteen cells at a time (ends and missing
// rows under lane masks), inner cells eight at a time and one by one: the
// same bytes, on rows of every length around the lanes, random cells with
// NaN, -0 and infinities among them (and faces of -0), in one sweep, on the
// team and kept to a box. The NaN is the one inf - inf makes: a sum of two
// NaNs keeps one of them, and the compiler may order the plain loop's sums
// either way.
TEST(GridBlur, RowLanesGiveThePlainLoopsBytes)
{
    const int widths[] = {3, 9, 10, 17, 18, 19, 33, 34, 56, 61};
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    for (const int w : widths) {
        const KSVVector3i res{w, 7, 6};
        KSVGrid source;
        FillConstant(source, res, KSVGrid::bitDepth32, 0.0f);
        for (int64_t i = 0; i < source.cellCount; ++i) {
            const float specials[] = {-std::nanf(""), -0.0f, INFINITY, -INFINITY, 1e30f};
            Poke(source, i, rng() % 23 == 0 ? specials[rng() % 5] : u(rng));
        }
        // Faces of -0 on every other width: a missing neighbour adds +0, which a -0 sum shows.
        for (int z = 0; w % 2 && z < res.z; ++z)
            for (int y = 0; y < res.y; ++y)
                for (int x = 0; x < w; ++x)
                    if (x == 0 || y == 0 || z == 0 || x == w - 1 || y == res.y - 1) Poke(source, x, y, z, -0.0f);
        for (int steps : {1, 3})
            for (float weight : {1.0f, 0.37f}) {
                SCOPED_TRACE(::testing::Message() << "width " << w << ", " << steps << " steps, weight " << weight);
                std::unique_ptr<KSVGrid> out[3][3];
                // The plain loops, eight lanes (AVX2), sixteen (AVX-512).
                const ksvcpu::Level levels[3] = {ksvcpu::kAvx, ksvcpu::kAvx2, ksvcpu::kAvx512};
                for (int road = 0; road < 3; ++road) {
                    const ksvtest::ScopedLevel cap(levels[road]);
                    out[road][0] = std::make_unique<KSVGrid>(source);
                    ASSERT_EQ(out[road][0]->BlurInPlace(weight, nullptr, steps, nullptr), 0);
                    out[road][1] = std::make_unique<KSVGrid>(source);
                    out[road][1]->threadingMode = 1;
                    ASSERT_EQ(out[road][1]->BlurInPlace(weight, nullptr, steps, nullptr), 0);
                    out[road][2] = std::make_unique<KSVGrid>();
                    FillConstant(*out[road][2], res, KSVGrid::bitDepth32, 7.0f);
                    ASSERT_EQ(out[road][2]->BlurFrom(source, weight, steps, KSVVector3i{1, 1, 1},
                                                     KSVVector3i{w - 2, 5, 4}, nullptr),
                              0);
                }
                for (int road = 1; road < 3; ++road)
                    for (int form = 0; form < 3; ++form)
                        EXPECT_TRUE(SameCells(*out[road][form], *out[0][form]))
                            << "level " << ksvcpu::LevelName(levels[road]) << ", form " << form;
            }
    }
}

TEST(GridBlur, ControlledRegionWithHalo)
{
    KSVGrid g;
    FillRandom(g, {9, 8, 7}, KSVGrid::bitDepth16, 4);
    KSVGrid before(g), plain(g);
    // A full, hard sphere: the region is its bounding cells, weight 1 inside.
    KSVGrid::__ControlStruct c = Sphere({4.5f, 4, 3.5f}, 2.2f, 1.0f);
    ASSERT_EQ(g.BlurInPlace(0.8f, &c, 2, nullptr), 0);
    ASSERT_EQ(plain.BlurInPlace(0.8f, nullptr, 1, nullptr), 0);
    int inside = 0;
    for (int z = 0; z < 7; ++z)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 9; ++x) {
                const float dx = x + 0.5f - 4.5f, dy = y + 0.5f - 4, dz = z + 0.5f - 3.5f;
                const bool in = dx * dx + dy * dy + dz * dz < 2.2f * 2.2f;
                if (!in) {
                    // Weight 0 outside the sphere, and never visited outside its region.
                    EXPECT_EQ(HalfBits(g, Index(g, x, y, z)), HalfBits(before, Index(before, x, y, z)));
                } else {
                    ++inside;
                }
            }
    EXPECT_GT(inside, 20);

    // One iteration with the weight exactly 1 everywhere equals the plain weighted step.
    KSVGrid one(before);
    KSVGrid::__ControlStruct all = Sphere({4.5f, 4, 3.5f}, 100.0f, 1.0f);
    ASSERT_EQ(one.BlurInPlace(0.8f, &all, 1, nullptr), 0);
    EXPECT_TRUE(SameCells(one, plain));
}

TEST(GridBlur, ScratchProtocol)
{
    KSVGrid g;
    FillConstant(g, {8, 8, 8}, KSVGrid::bitDepth32, 1.0f);
    const int64_t cells = g.memory.currentBytes;

    // No record: the per-call buffer is charged to the grid and freed again.
    ASSERT_EQ(g.BlurInPlace(1.0f, nullptr), 0);
    EXPECT_EQ(g.memory.currentBytes, cells);
    EXPECT_GE(g.memory.peakBytes, cells + 2048);

    // An owner: the kept buffer is charged to it and stays for the next call.
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct temp;
    temp.owner = &owner;
    ASSERT_EQ(g.BlurInPlace(0.5f, nullptr, 2, &temp), 0);
    ASSERT_NE(temp.data, nullptr);
    EXPECT_EQ(temp.capacityBytes, 2048);
    EXPECT_EQ(temp.scratch, nullptr);
    EXPECT_EQ(g.memory.currentBytes, cells);
    const int64_t owned = owner.currentBytes, ownerPeak = owner.peakBytes, gridPeak = g.memory.peakBytes;
    void* kept = temp.data;
    // Room enough: nothing is allocated at all.
    ASSERT_EQ(g.BlurInPlace(1.5f, &temp), 0);
    EXPECT_EQ(temp.data, kept);
    EXPECT_EQ(owner.currentBytes, owned);
    EXPECT_EQ(owner.peakBytes, ownerPeak);
    EXPECT_EQ(g.memory.peakBytes, gridPeak);
    // A larger grid replaces the kept buffer by one of exactly its size.
    KSVGrid big;
    FillConstant(big, {8, 8, 9}, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(big.BlurInPlace(1.0f, &temp), 0);
    EXPECT_EQ(temp.capacityBytes, 8 * 8 * 9 * 4);
    ksvmem::FreeBlock(owner, temp.data);
    temp.data = nullptr;
    EXPECT_EQ(owner.currentBytes, 0);

    // A limit that leaves no room: 10, before any cell changes.
    KSVGrid lim;
    FillRandom(lim, {4, 4, 4}, KSVGrid::bitDepth16, 9);
    KSVGrid same(lim);
    lim.memory.limitOn = 1;
    lim.memory.limitBytes = lim.memory.currentBytes + 10;
    EXPECT_EQ(lim.BlurInPlace(1.0f, nullptr), ksverr::kMemory);
    EXPECT_EQ(lim.BlurInPlace(1.0f, nullptr, 1, nullptr), ksverr::kMemory);
    EXPECT_TRUE(SameCells(lim, same));
    KSVMemory tight;
    tight.limitOn = 1;
    tight.limitBytes = 10;
    KSVMemory::__TemporaryMemoryStruct refused;
    refused.owner = &tight;
    EXPECT_EQ(lim.BlurInPlace(1.0f, &refused), ksverr::kMemory);
    EXPECT_EQ(refused.data, nullptr);
    EXPECT_EQ(refused.capacityBytes, 0);
}
