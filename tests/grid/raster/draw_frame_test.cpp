// The drawing vocabulary: falloff curves, the weight rule, the ramp
// fractions, the draw stores per depth and cell bounds.
#include <cmath>

#include "grid/raster/draw_util.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"

using namespace gridtest;
using namespace ksvgrid;

TEST(DrawFrame, FalloffCurves)
{
    const struct
    {
        int type;
        float p, out;
    } cases[] = {{1, 0.25f, 0.5f}, {2, 0.25f, 0.25f}, {3, 0.25f, 0.0625f}, {4, 0.25f, 0.015625f}, {9, 0.25f, 0.25f},
                 {0, 0.7f, 0.7f}};
    for (const auto& c : cases) EXPECT_EQ(FalloffCurve(c.type, c.p), c.out) << c.type;
}

TEST(DrawFrame, WeightRuleAndFractions)
{
    EXPECT_EQ(PrepareWeight(0.2f, 0).weight, 1.0f);  // mode 0 blends at full weight
    EXPECT_EQ(PrepareWeight(0.2f, 0).mode, 1);
    EXPECT_EQ(PrepareWeight(-3.0f, 2).weight, 0.0f);
    EXPECT_EQ(PrepareWeight(5.0f, 7).weight, 1.0f);
    EXPECT_TRUE(std::isnan(PrepareWeight(NAN, 1).weight));

    // An outer fraction below the inner one collapses the inner ramp to a step.
    const DrawFractions f = PrepareFractions(0.5f, 0.2f, 0.3f, 2, 3);
    EXPECT_EQ(f.fi, 0.5f);
    EXPECT_EQ(f.fo, 0.5f);
    EXPECT_EQ(f.fe, 0.3f);
    EXPECT_EQ(f.edgeCurve, 3);
    // Edge falloff 0: a linear edge from the shape's default start.
    const DrawFractions g = PrepareFractions(-1.0f, 4.0f, 0.3f, 0, 0);
    EXPECT_EQ(g.fi, 0.0f);
    EXPECT_EQ(g.fo, 1.0f);
    EXPECT_TRUE(g.edgeDefault);
    EXPECT_EQ(g.edgeCurve, 2);
}

TEST(DrawFrame, StoresPerDepth)
{
    // 8-bit: blends clamp and truncate the float result; adds drop the
    // fraction of the product before adding, and clamp before narrowing.
    const struct
    {
        int8_t old;
        float v, w;
        bool add;
        int8_t out;
    } bytes[] = {{50, 100, 1, false, 100}, {50, 100, 0, false, 50}, {-5, 2.7f, 1, true, -3},
                 {100, 200, 1, true, 127}, {0, 40000, 1, true, 127},   {0, -40000, 1, true, -128},
                 {5, -2.7f, 1, true, 3},    {10, NAN, 1, true, 0}};
    for (const auto& c : bytes) {
        int8_t cell = c.old;
        DrawCell<1>(cell, c.v, c.w, c.add);
        EXPECT_EQ(cell, c.out) << c.old << " " << c.v;
    }
    // 16-bit: a zero result is stored as +0; 32-bit as computed.
    KSVHalf h(-0.0f);
    h.bits = 0x8000;
    DrawCell<2>(h, 0.0f, 1.0f, false);
    EXPECT_EQ(h.bits, 0x0000);
    float f = 1.0f;
    DrawCell<4>(f, 3.0f, 0.5f, false);
    EXPECT_EQ(f, 2.0f);
    DrawCell<4>(f, 3.0f, 0.5f, true);
    EXPECT_EQ(f, 3.5f);
}

TEST(DrawFrame, CellBoundsHoldHugeAndNaNValues)
{
    EXPECT_EQ(CellBound(1e20f, -1, 64), 64);
    EXPECT_EQ(CellBound(-1e20f, -1, 64), -1);
    EXPECT_EQ(CellBound(NAN, -1, 64), -1);
    EXPECT_EQ(CellBound(-0.7f, -1, 64), 0);  // toward zero
    EXPECT_EQ(CellBound(12.9f, -1, 64), 12);
}
