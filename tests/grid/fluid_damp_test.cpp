// Damping toward a rest value: the amount, obstacle bands, the surface rule
// and the controls.
#include <cmath>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

int Damp(KSVGrid& g, float amount, float rest = 0.0f, const KSVGrid::__ControlStruct* amountControl = nullptr,
         bool surface = false, float threshold = 0.0f, KSVGrid* obstacle = nullptr, float obstacleStrength = 0.0f)
{
    return g.DampInPlace(amount, amountControl, rest, nullptr, 123.0f, -7.0f, surface, threshold, obstacle,
                         obstacleStrength);
}

}  // namespace

TEST(FluidDamp, AmountAndRest)
{
    const struct
    {
        float amount, rest, factor;
    } cases[] = {{0.25f, 0.0f, 0.75f}, {1.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}, {0.5f, 1.0f, 0.5f}};
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32})
        for (const auto& c : cases) {
            KSVGrid g, ref;
            FillField(g, {5, 4, 3}, d, Wavy);
            FillField(ref, {5, 4, 3}, d, Wavy);
            ASSERT_EQ(Damp(g, c.amount, c.rest), 0);
            for (int64_t i = 0; i < g.cellCount; ++i) {
                const float e = (At(ref, i) - c.rest) * c.factor + c.rest;
                EXPECT_EQ(At(g, i), d == 2 ? KSVHalf(e).ToFloat() : e) << c.amount;
            }
        }
    // Amount 0 or below without a control or obstacle damping: untouched.
    KSVGrid g, ref;
    FillField(g, {5, 4, 3}, KSVGrid::bitDepth32, Wavy);
    FillField(ref, {5, 4, 3}, KSVGrid::bitDepth32, Wavy);
    EXPECT_EQ(Damp(g, 0.0f, 3.0f), 0);
    EXPECT_EQ(Damp(g, -1.0f, 3.0f), 0);
    EXPECT_TRUE(SameCells(g, ref));
}

TEST(FluidDamp, ObstacleBands)
{
    KSVGrid g, obst;
    FillConstant(g, {4, 1, 1}, KSVGrid::bitDepth32, 3.0f);
    FillField(obst, {4, 1, 1}, KSVGrid::bitDepth16, [](int x, int, int) {
        const float o[4] = {1.0f, 0.5f, 0.05f, 0.0f};
        return o[x];
    });
    ASSERT_EQ(Damp(g, 0.0f, 1.0f, nullptr, false, 0, &obst, 1.0f), 0);
    EXPECT_EQ(At(g, 0), 1.0f);                         // t = 0: the rest value
    EXPECT_EQ(At(g, 1), (3.0f - 1.0f) * 1.0f * 0.5f + 1.0f);  // t = 0.5
    EXPECT_EQ(At(g, 2), 3.0f);                         // t = 0.95: damped normally (amount 0)
    ASSERT_EQ(Damp(g, 0.5f, 1.0f, nullptr, false, 0, &obst, 1.0f), 0);
    EXPECT_EQ(At(g, 2), 2.0f);
    // An obstacle is checked even at strength 0.
    KSVGrid obstFloat, obstSmall;
    FillConstant(obstFloat, {4, 1, 1}, KSVGrid::bitDepth32, 0);
    FillConstant(obstSmall, {3, 1, 1}, KSVGrid::bitDepth16, 0);
    EXPECT_EQ(Damp(g, 0.5f, 0, nullptr, false, 0, &obstFloat, 0.0f), 82);
    EXPECT_EQ(Damp(g, 0.5f, 0, nullptr, false, 0, &obstSmall, 0.0f), 76);
    KSVGrid empty, byte8;
    FillConstant(byte8, {4, 1, 1}, KSVGrid::bitDepth8, 3);
    EXPECT_EQ(Damp(empty, 0.5f), 6);
    EXPECT_EQ(Damp(byte8, 0.5f), 55);
}

TEST(FluidDamp, SurfaceRuleSeesTheValuesBeforeThePass)
{
    // A 3^3 block of 2 in a 5^3 grid of 0.5, threshold 1: only the block's
    // centre is spared; the 0.5 cells are damped everywhere.
    for (int mode : {0, 1}) {
        KSVGrid g;
        FillField(g, {5, 5, 5}, KSVGrid::bitDepth32, [](int x, int y, int z) {
            return x >= 1 && x <= 3 && y >= 1 && y <= 3 && z >= 1 && z <= 3 ? 2.0f : 0.5f;
        });
        g.threadingMode = mode;
        ASSERT_EQ(Damp(g, 0.5f, 0.0f, nullptr, true, 1.0f), 0);
        EXPECT_EQ(At(g, 2, 2, 2), 2.0f);
        EXPECT_EQ(At(g, 1, 2, 2), 1.0f);
        EXPECT_EQ(At(g, 0, 2, 2), 0.25f);
    }
    // Border cells count their neighbours inside the grid only: a grid of 2s
    // has no surface at all.
    KSVGrid full;
    FillConstant(full, {3, 3, 3}, KSVGrid::bitDepth16, 2.0f);
    ASSERT_EQ(Damp(full, 0.5f, 0.0f, nullptr, true, 1.0f), 0);
    EXPECT_EQ(At(full, 0, 0, 0), 2.0f);
    // Refused snapshot: 10, nothing changed.
    KSVGrid lim;
    FillConstant(lim, {3, 3, 3}, KSVGrid::bitDepth32, 0.5f);
    lim.memory.limitOn = 1;
    lim.memory.limitBytes = lim.memory.currentBytes;
    EXPECT_EQ(Damp(lim, 0.5f, 0.0f, nullptr, true, 1.0f), 10);
    EXPECT_EQ(At(lim, 1, 1, 1), 0.5f);
}

TEST(FluidDamp, AmountControlBlendsByItsFalloff)
{
    KSVGrid g, ref;
    FillConstant(g, {9, 1, 1}, KSVGrid::bitDepth32, 4.0f);
    FillConstant(ref, {9, 1, 1}, KSVGrid::bitDepth32, 4.0f);
    // A linear sphere falloff of amount 1 around x = 0: weight 1 - r / 4.
    const KSVGrid::__ControlStruct sphere = Sphere({0.5f, 0.5f, 0.5f}, 4.0f, 1.0f, 2);
    ASSERT_EQ(Damp(g, 1.0f, 0.0f, &sphere), 0);
    for (int x = 0; x < 9; ++x) {
        const float w = x < 4 ? 1.0f - x / 4.0f : 0.0f;
        EXPECT_NEAR(At(g, x, 0, 0), (1.0f - w) * 4.0f, 1e-5f) << x;
    }
    // Outside the falloff's box the cells are not visited at all.
    EXPECT_EQ(At(g, 8, 0, 0), At(ref, 8, 0, 0));
}
