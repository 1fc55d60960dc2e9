// Grid-to-grid copies: the converting Copy and the weighted copy of a grid or
// of the length of a vector triple.
#include <cmath>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using namespace gridtest;

TEST(GridCopy, ConvertsAndKeepsBits)
{
    KSVGrid f, b, h;
    Fill(f, {3, 1, 1}, KSVGrid::bitDepth32, {300.7f, -3.9f, std::nanf("")});
    ASSERT_EQ(b.Set({3, 1, 1}, KSVGrid::bitDepth8, nullptr, true, false), 0);
    ASSERT_EQ(b.Copy(f), 0);
    EXPECT_EQ(Values(b), (std::vector<float>{127, -3, 0}));
    Fill(b, {3, 1, 1}, KSVGrid::bitDepth8, {-5, 0, 0});
    ASSERT_EQ(h.Set({3, 1, 1}, KSVGrid::bitDepth16, nullptr, true, false), 0);
    ASSERT_EQ(h.Copy(b), 0);
    EXPECT_EQ(HalfBits(h, 0), 0xC500);

    // Within one depth the bits move: negative zeros and NaN payloads stay.
    KSVGrid a;
    ASSERT_EQ(a.Set({3, 1, 1}, KSVGrid::bitDepth16, nullptr, false, false), 0);
    static_cast<KSVHalf*>(a.cells)[0].bits = 0x8000;
    static_cast<KSVHalf*>(a.cells)[1].bits = 0x7E01;
    static_cast<KSVHalf*>(a.cells)[2].bits = 0xFC00;
    ASSERT_EQ(h.Copy(a), 0);
    EXPECT_TRUE(SameCells(h, a));
    EXPECT_EQ(h.Copy(h), 0);
    EXPECT_TRUE(SameCells(h, a));
}

TEST(GridCopy, WeightedUniform)
{
    const struct
    {
        float weight, limit;
        float expect;
    } cases[] = {
        {0.5f, 1.0f, 3.0f},   // the average of 2 and 4
        {2.0f, 3.0f, 8.0f},   // twice the source, nothing of the old value
        {3.0f, 2.0f, 8.0f},   // the limit caps the factor
        {1.0f, 5.0f, 4.0f},   // a plain copy
        {0.3f, 1.0f, 2.6f},   // 2 * 0.7 + 4 * 0.3
        {0.0f, 1.0f, 2.0f},   // no weight, no control: nothing
        {1.0f, 0.0f, 2.0f},   // no limit: nothing
    };
    for (const auto& c : cases) {
        KSVGrid g, s;
        FillConstant(g, {2, 2, 2}, KSVGrid::bitDepth32, 2.0f);
        FillConstant(s, {2, 2, 2}, KSVGrid::bitDepth32, 4.0f);
        ASSERT_EQ(g.Copy(c.weight, nullptr, c.limit, &s, nullptr, nullptr), 0);
        EXPECT_FLOAT_EQ(At(g, 7), c.expect) << c.weight << " " << c.limit;
    }

    // Triples copy their length, stored by this grid's depth.
    KSVGrid x, y, z, b;
    Fill(x, {2, 1, 1}, KSVGrid::bitDepth16, {3, 300});
    Fill(y, {2, 1, 1}, KSVGrid::bitDepth16, {4, 0});
    Fill(z, {2, 1, 1}, KSVGrid::bitDepth16, {0, 0});
    FillConstant(b, {2, 1, 1}, KSVGrid::bitDepth8, 0.0f);
    ASSERT_EQ(b.Copy(1.0f, nullptr, 1.0f, &x, &y, &z), 0);
    EXPECT_EQ(Values(b), (std::vector<float>{5, 127}));

    // A plain copy across depths converts; within one depth it is bitwise.
    KSVGrid n, m;
    FillRandom(n, {3, 2, 2}, KSVGrid::bitDepth32, 6);
    FillConstant(m, {3, 2, 2}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(m.Copy(1.0f, nullptr, 1.0f, &n, nullptr, nullptr), 0);
    EXPECT_TRUE(SameCells(m, n));
}

TEST(GridCopy, WeightedUnderAControl)
{
    // The region pass: a cell where the weight is 0 keeps its value; the
    // factor is min(limit, w * v) and blends on its own.
    KSVGrid g, s;
    FillConstant(g, {4, 1, 1}, KSVGrid::bitDepth32, 2.0f);
    FillConstant(s, {4, 1, 1}, KSVGrid::bitDepth32, 4.0f);
    const KSVGrid::__ControlStruct sphere = Sphere({1.0f, 0.5f, 0.5f}, 1.0f, 1.0f, 2);  // linear falloff
    ASSERT_EQ(g.Copy(1.0f, &sphere, 5.0f, &s, nullptr, nullptr), 0);
    // Centres 0.5 and 1.5 are half a radius away: weight 0.5; 2.5 and 3.5 outside.
    EXPECT_EQ(Values(g), (std::vector<float>{3, 3, 2, 2}));

    // Weight 0 with a falloff-only control does nothing; with a weight grid
    // that sets the value the control writes.
    FillConstant(g, {4, 1, 1}, KSVGrid::bitDepth32, 2.0f);
    ASSERT_EQ(g.Copy(0.0f, &sphere, 5.0f, &s, nullptr, nullptr), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{2, 2, 2, 2}));
    KSVGrid w;
    Fill(w, {4, 1, 1}, KSVGrid::bitDepth32, {0.25f, 1.0f, 0.0f, -1.0f});
    KSVGrid::__ControlStruct set;
    set.weightGrid = &w;
    set.weightMode = 1;
    set.weightAmount = 1.0f;
    ASSERT_EQ(g.Copy(0.0f, &set, 5.0f, &s, nullptr, nullptr), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{2.5f, 4, 2, 2}));
}

TEST(GridCopy, WeightedRefusals)
{
    KSVGrid g, s, none, wide, h;
    FillConstant(g, {2, 1, 1}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(s, {2, 1, 1}, KSVGrid::bitDepth32, 2.0f);
    FillConstant(wide, {3, 1, 1}, KSVGrid::bitDepth32, 2.0f);
    FillConstant(h, {2, 1, 1}, KSVGrid::bitDepth16, 2.0f);
    const struct
    {
        KSVGrid* self;
        const KSVGrid *src, *y, *z;
        float limit;
        int code;
    } cases[] = {
        {&none, &s, nullptr, nullptr, 1, ksverr::kInvalidState},
        {&g, nullptr, nullptr, nullptr, 1, ksverr::kNullPointer},
        {&g, &none, nullptr, nullptr, 1, ksverr::kInvalidState},
        {&g, &wide, nullptr, nullptr, 1, ksverr::kResolutionsDontMatch},
        {&g, &s, &s, nullptr, 0, 0},  // no limit comes before the triple checks
        {&g, &s, &s, nullptr, 1, ksverr::kIllegalParameter},
        {&g, &s, nullptr, &s, 1, ksverr::kIllegalParameter},
        {&g, &s, &none, &s, 1, ksverr::kInvalidState},
        {&g, &s, &s, &wide, 1, ksverr::kResolutionsDontMatch},
        {&g, &s, &h, &s, 1, ksverr::kBitDepthsDontMatch},
        {&g, &g, nullptr, nullptr, 1, 0},  // itself
    };
    for (const auto& c : cases) EXPECT_EQ(c.self->Copy(1.0f, nullptr, c.limit, c.src, c.y, c.z), c.code);
    EXPECT_EQ(Values(g), (std::vector<float>{1, 1}));
}
