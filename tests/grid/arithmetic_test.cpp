// Scalar arithmetic: add, subtract, scale, invert, absolute, clamp, adding
// grids and vector lengths, and mirroring.
#include <cmath>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using namespace gridtest;

namespace {
// A quiet NaN for the cases where NaN cells must pass through, be cleared or come out of a sum.
const float kNaN = std::nanf("");
}

TEST(GridArithmetic, EightBitAddOfAValue)
{
    KSVGrid g;
    Fill(g, {4, 1, 1}, KSVGrid::bitDepth8, {-5, 100, -100, 0});
    // The truncated value is added in integers; a huge addend saturates
    // instead of wrapping through 16 bits.
    ASSERT_EQ(g.AddInPlace(0.7f, nullptr), 0);
    // 0.7 truncates to 0, so every cell stays as it was.
    EXPECT_EQ(Values(g), (std::vector<float>{-5, 100, -100, 0}));
    ASSERT_EQ(g.AddInPlace(40000.0f, nullptr), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{127, 127, 127, 127}));
    // Subtracting 1e20 saturates the other way, to the 8-bit minimum.
    ASSERT_EQ(g.SubInPlace(1e20f, nullptr), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{-128, -128, -128, -128}));

    // Through an active control the sum is formed in float and then stored.
    Fill(g, {4, 1, 1}, KSVGrid::bitDepth8, {-5, 5, 0, 0});
    // A sphere of radius 100 gives weight 1 to all four cells, so -5 + 0.7 = -4.3 is truncated
    // toward zero to -4.
    KSVGrid::__ControlStruct full = Sphere({0, 0, 0}, 100, 1.0f);
    ASSERT_EQ(g.AddInPlace(0.7f, &full), 0);
    EXPECT_EQ(At(g, 0), -4.0f);
    // Falloff 0.5 everywhere (a sphere of no radius): (5 - 0.5) * 0.5 + 5 * 0.5 = 4.75.
    KSVGrid::__ControlStruct half = Sphere({0, 0, 0}, 0, 0.5f);
    ASSERT_EQ(g.AddInPlace(-0.5f, &half), 0);
    // Cell 1 held 5 after the previous step, and the 4.75 from the comment above is truncated to
    // 4.
    EXPECT_EQ(At(g, 1), 4.0f);
}

TEST(GridArithmetic, AddValueFloatHalfAndControls)
{
    KSVGrid f, h;
    Fill(f, {3, 1, 1}, KSVGrid::bitDepth32, {1, -2, kNaN});
    ASSERT_EQ(f.AddInPlace(0.5f, nullptr), 0);
    EXPECT_EQ(At(f, 0), 1.5f);
    // A NaN cell stays NaN after the addition.
    EXPECT_TRUE(std::isnan(At(f, 2)));
    Fill(h, {2, 1, 1}, KSVGrid::bitDepth16, {-0.5f, 1});
    ASSERT_EQ(h.AddInPlace(0.5f, nullptr), 0);
    EXPECT_EQ(HalfBits(h, 0), 0x0000);  // a zero sum stores +0
    EXPECT_EQ(At(h, 1), 1.5f);

    // SubInPlace is AddInPlace of the negated value, with the same control.
    KSVGrid a, b;
    FillRandom(a, {6, 5, 4}, KSVGrid::bitDepth16, 5);
    // The copy gives the second call the same control input as the first.
    KSVGrid::__ControlStruct c = Sphere({2, 2, 2}, 2.5f, 0.7f, 1);
    KSVGrid::__ControlStruct c2 = c;
    ASSERT_EQ(b.Set(a), 0);
    ASSERT_EQ(a.SubInPlace(1.25f, &c), 0);
    ASSERT_EQ(b.AddInPlace(-1.25f, &c2), 0);
    EXPECT_TRUE(SameCells(a, b));
}

TEST(GridArithmetic, ScaleShortCuts)
{
    KSVGrid f;
    Fill(f, {4, 1, 1}, KSVGrid::bitDepth32, {0, kNaN, 2, -3});
    ASSERT_EQ(f.ScaleInPlace(1.0f, nullptr), 0);
    EXPECT_EQ(At(f, 2), 2.0f);
    ASSERT_EQ(f.ScaleInPlace(-1.0f, nullptr), 0);  // the sign flip: 0 becomes -0
    EXPECT_EQ(FloatBits(f, 0), 0x80000000u);
    EXPECT_EQ(At(f, 3), 3.0f);
    ASSERT_EQ(f.ScaleInPlace(1.5f, nullptr), 0);
    EXPECT_EQ(At(f, 3), 4.5f);
    ASSERT_EQ(f.ScaleInPlace(0.0f, nullptr), 0);  // NaN cells too
    EXPECT_EQ(Values(f), (std::vector<float>{0, 0, 0, 0}));

    KSVGrid b;
    Fill(b, {3, 1, 1}, KSVGrid::bitDepth8, {-128, 100, -7});
    // Negating -128 has no 8-bit result and clamps to 127; 100 and -7 simply change sign.
    ASSERT_EQ(b.ScaleInPlace(-1.0f, nullptr), 0);
    EXPECT_EQ(Values(b), (std::vector<float>{127, -100, 7}));
    // 127 * 1.5 = 190.5 clamps to 127, -150 clamps to -128, and 7 * 1.5 = 10.5 truncates to 10.
    ASSERT_EQ(b.ScaleInPlace(1.5f, nullptr), 0);
    EXPECT_EQ(Values(b), (std::vector<float>{127, -128, 10}));

    KSVGrid h;
    Fill(h, {2, 1, 1}, KSVGrid::bitDepth16, {0, 2});
    ASSERT_EQ(h.ScaleInPlace(-1.0f, nullptr), 0);
    // Negating a half zero sets only the sign bit.
    EXPECT_EQ(HalfBits(h, 0), 0x8000);
    KSVGrid::__ControlStruct c = Sphere({0, 0, 0}, 100, 1.0f);
    // Under a control that covers every cell, the -2 left by the negation doubles to -4.
    ASSERT_EQ(h.ScaleInPlace(2.0f, &c), 0);
    EXPECT_EQ(At(h, 1), -4.0f);
}

TEST(GridArithmetic, InvertAbsoluteClamp)
{
    KSVGrid b;
    Fill(b, {3, 1, 1}, KSVGrid::bitDepth8, {-128, 5, 127});
    ASSERT_EQ(b.InvertInPlace(3.0f), 0);  // 131 clamps
    // Inverting computes value minus cell: 3 - 5 = -2 and 3 - 127 = -124.
    EXPECT_EQ(Values(b), (std::vector<float>{127, -2, -124}));
    ASSERT_EQ(b.InvertInPlace(0.0f), 0);
    // With a value of 0, the inversion negates every cell.
    EXPECT_EQ(Values(b), (std::vector<float>{-127, 2, 124}));
    Fill(b, {3, 1, 1}, KSVGrid::bitDepth8, {-128, -5, 6});
    // The absolute value of -128 clamps to 127.
    ASSERT_EQ(b.AbsoluteInPlace(), 0);
    EXPECT_EQ(Values(b), (std::vector<float>{127, 5, 6}));
    // Bounds beyond the 8-bit range change nothing.
    ASSERT_EQ(b.ClampInPlace(-300, 300), 0);
    EXPECT_EQ(Values(b), (std::vector<float>{127, 5, 6}));
    ASSERT_EQ(b.ClampInPlace(5.9f, -3.7f), 0);  // bounds stored by the 8-bit rule: -3 .. 5
    // The bounds are taken in either order; all three cells are at least 5, so each becomes 5.
    EXPECT_EQ(Values(b), (std::vector<float>{5, 5, 5}));

    KSVGrid h;
    ASSERT_EQ(h.Set({3, 1, 1}, KSVGrid::bitDepth16, nullptr, true, false), 0);
    static_cast<KSVHalf*>(h.cells)[0].bits = 0x8000;  // -0
    static_cast<KSVHalf*>(h.cells)[1] = KSVHalf(-2.0f);
    static_cast<KSVHalf*>(h.cells)[2].bits = 0xFE00;  // a negative NaN
    ASSERT_EQ(h.AbsoluteInPlace(), 0);
    // The half absolute clears the sign of -2 but leaves the bits of -0 and of the negative NaN as
    // they were.
    EXPECT_EQ(HalfBits(h, 0), 0x8000);
    EXPECT_EQ(At(h, 1), 2.0f);
    EXPECT_EQ(HalfBits(h, 2), 0xFE00);
    // Inverting with 0 flips the sign bit of every half cell, turning -0 into +0 and the negative
    // NaN into a positive one.
    ASSERT_EQ(h.InvertInPlace(0.0f), 0);
    EXPECT_EQ(HalfBits(h, 0), 0x0000);
    EXPECT_EQ(HalfBits(h, 2), 0x7E00);
    ASSERT_EQ(h.InvertInPlace(kNaN), 0);  // NaN is not 0: value - cell
    EXPECT_TRUE(std::isnan(At(h, 1)));

    KSVGrid f;
    Fill(f, {4, 1, 1}, KSVGrid::bitDepth32, {kNaN, -0.0f, 7, -7});
    ASSERT_EQ(f.AbsoluteInPlace(), 0);
    // The float form also keeps -0 under the absolute, as the half form does.
    EXPECT_EQ(FloatBits(f, 1), 0x80000000u);
    EXPECT_EQ(At(f, 3), 7.0f);
    // The bounds are again given in reversed order: the NaN passes through, -0 rises to 2 and 7
    // drops to 5.
    ASSERT_EQ(f.ClampInPlace(5, 2), 0);
    EXPECT_TRUE(std::isnan(At(f, 0)));
    EXPECT_EQ(At(f, 1), 2.0f);
    EXPECT_EQ(At(f, 2), 5.0f);

    KSVGrid none;
    // A default-constructed grid refuses each operation with kInvalidState.
    EXPECT_EQ(none.InvertInPlace(1), ksverr::kInvalidState);
    EXPECT_EQ(none.AbsoluteInPlace(), ksverr::kInvalidState);
    EXPECT_EQ(none.ClampInPlace(0, 1), ksverr::kInvalidState);
    EXPECT_EQ(none.ScaleInPlace(2, nullptr), ksverr::kInvalidState);
    EXPECT_EQ(none.AddInPlace(2, nullptr), ksverr::kInvalidState);
}

TEST(GridArithmetic, AddAndSubtractGridsInEveryDepthPair)
{
    // 8-bit destinations add the source truncated toward zero, in integers.
    const struct
    {
        // Target value, source value, source depth as the Depth number 1, 2 or 4, whether to
        // subtract, and the expected 8-bit cell. For example, 126 + 2 clamps to 127, -127 - 2
        // clamps to -128, and a NaN source leaves 0.
        float t, s;
        int sourceDepth;
        bool sub;
        float expect;
    } b8[] = {
        {100, 2.9f, 4, false, 102}, {126, 2.9f, 4, false, 127}, {-127, -2.9f, 4, false, -128},
        {100, 100, 1, false, 127},  {-100, 100, 1, true, -128}, {5, -0.5f, 2, false, 5},
        {10, 1e20f, 4, true, -128}, {10, kNaN, 4, false, 0},
    };
    for (const auto& k : b8) {
        KSVGrid t, s;
        Fill(t, {1, 1, 1}, KSVGrid::bitDepth8, {k.t});
        Fill(s, {1, 1, 1}, static_cast<Depth>(k.sourceDepth), {k.s});
        ASSERT_EQ(k.sub ? t.SubInPlace(s) : t.AddInPlace(s), 0);
        EXPECT_EQ(At(t, 0), k.expect) << k.t << " " << k.s;
    }
    // Float and half destinations add the source's value.
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32})
        for (Depth sd : kDepths) {
            KSVGrid t, s;
            // Every depth holds 1.5, -3, 2 and -4 exactly, so subtracting and then adding back
            // returns the same cells.
            Fill(t, {2, 1, 1}, d, {1.5f, -3});
            Fill(s, {2, 1, 1}, sd, {2, -4});
            ASSERT_EQ(t.SubInPlace(s), 0);
            EXPECT_EQ(Values(t), (std::vector<float>{-0.5f, 1}));
            ASSERT_EQ(t.AddInPlace(s), 0);
            EXPECT_EQ(Values(t), (std::vector<float>{1.5f, -3}));
        }
    KSVGrid t, other, none;
    ASSERT_EQ(t.Set({2, 2, 2}, KSVGrid::bitDepth32, nullptr, true, false), 0);
    ASSERT_EQ(other.Set({2, 2, 3}, KSVGrid::bitDepth32, nullptr, true, false), 0);
    // The two grids differ only in their z resolution.
    EXPECT_EQ(t.AddInPlace(other), ksverr::kResolutionsDontMatch);
    // An empty source is refused as an invalid state.
    EXPECT_EQ(t.SubInPlace(none), ksverr::kInvalidState);
}

TEST(GridArithmetic, AddLengthOfATriple)
{
    KSVGrid x, y, z;
    Fill(x, {2, 1, 1}, KSVGrid::bitDepth16, {3, 2.9f});
    Fill(y, {2, 1, 1}, KSVGrid::bitDepth16, {4, 0});
    Fill(z, {2, 1, 1}, KSVGrid::bitDepth16, {0, 0});
    // The triple adds sqrt(x*x + y*y + z*z) to each cell. Cell 0 gets sqrt(9 + 16) = 5, so 1
    // becomes 6, and in 8 bits 125 + 5 clamps to 127. Half 2.9 is not exact, so cell 1 expects the
    // stored x value within a tolerance.
    const struct
    {
        Depth d;
        float t0, t1;
        float e0, e1;
    } cases[] = {
        {KSVGrid::bitDepth32, 1, 0, 6, At(x, 1)},
        {KSVGrid::bitDepth16, 1, 0, 6, At(x, 1)},
        {KSVGrid::bitDepth8, 125, 0, 127, 2},  // the whole part of 2.9 is added
    };
    for (const auto& k : cases) {
        KSVGrid t;
        Fill(t, {2, 1, 1}, k.d, {k.t0, k.t1});
        ASSERT_EQ(t.AddInPlace(x, y, z), 0);
        EXPECT_EQ(At(t, 0), k.e0);
        EXPECT_NEAR(At(t, 1), k.e1, 2e-3f);
    }
    KSVGrid t, zf, none;
    Fill(t, {2, 1, 1}, KSVGrid::bitDepth32, {0, 0});
    Fill(zf, {2, 1, 1}, KSVGrid::bitDepth32, {0, 0});
    // A float target accepts half sources, so the depth check runs among the three sources: a
    // float z beside half x and y is refused.
    EXPECT_EQ(t.AddInPlace(x, y, zf), ksverr::kBitDepthsDontMatch);
    EXPECT_EQ(t.AddInPlace(x, none, z), ksverr::kInvalidState);
    KSVGrid wide;
    Fill(wide, {3, 1, 1}, KSVGrid::bitDepth16, {0});
    // A source three cells long against two is a resolution mismatch.
    EXPECT_EQ(t.AddInPlace(x, y, wide), ksverr::kResolutionsDontMatch);
}

TEST(GridArithmetic, FlipMirrorsBitForBit)
{
    KSVGrid g;
    Fill(g, {3, 1, 1}, KSVGrid::bitDepth8, {1, 2, 3});
    // Flipping only x reverses the row.
    ASSERT_EQ(g.FlipInPlace(true, false, false), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{3, 2, 1}));

    for (Depth d : kDepths) {
        KSVGrid a;
        FillRandom(a, {5, 4, 3}, d, 21);
        KSVGrid b(a);
        ASSERT_EQ(b.FlipInPlace(true, true, true), 0);
        for (int zz = 0; zz < 3; ++zz)
            for (int yy = 0; yy < 4; ++yy)
                for (int xx = 0; xx < 5; ++xx) {
                    // Flipping all three axes sends cell (x, y, z) to (4 - x, 3 - y, 2 - z); two
                    // NaNs count as equal.
                    const float u = At(a, xx, yy, zz), v = At(b, 4 - xx, 3 - yy, 2 - zz);
                    EXPECT_TRUE(u == v || (std::isnan(u) && std::isnan(v)));
                }
        // Flipping again restores the original grid, cell for cell.
        ASSERT_EQ(b.FlipInPlace(true, true, true), 0);
        EXPECT_TRUE(SameCells(a, b));
    }
}
