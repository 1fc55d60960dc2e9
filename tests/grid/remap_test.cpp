// Remapping cells by their own values: rescale, levels with gamma and
// controls, and the normalisation of a vector triple.
#include <cmath>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using namespace gridtest;

TEST(GridRemap, Rescale)
{
    const struct
    {
        float inA, inB, outA, outB;
        bool clamp;
        std::vector<float> in, out;
    } cases[] = {
        {0, 1, 0, 10, false, {0.5f, 2.0f, -1.0f}, {5, 20, -10}},
        {0, 1, 0, 10, true, {0.5f, 2.0f, -1.0f}, {5, 10, 0}},
        {0, 1, 1, 0, false, {0.25f, 1.0f, 0.0f}, {0.75f, 0, 1}},
        {0, 1, 0, 1, true, {-0.5f, 0.5f, 1.5f}, {0, 0.5f, 1}},  // the identity clamps
        {0, 1, 0, 1, false, {-0.5f, 0.5f, 1.5f}, {-0.5f, 0.5f, 1.5f}},
        {0, 10, 0, 1, false, {15, -5, 5}, {1.5f, -0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        KSVGrid g;
        Fill(g, {3, 1, 1}, KSVGrid::bitDepth32, c.in);
        EXPECT_EQ(g.RescaleInPlace(c.inA, c.inB, c.outA, c.outB, c.clamp), 0);
        EXPECT_EQ(Values(g), c.out) << c.inA << ".." << c.inB << " -> " << c.outA << ".." << c.outB;
    }
    KSVGrid b, none;
    Fill(b, {2, 1, 1}, KSVGrid::bitDepth8, {100, -3});
    EXPECT_EQ(b.RescaleInPlace(0, 100, -1000, 1000, false), 0);  // 8-bit saturates
    EXPECT_EQ(Values(b), (std::vector<float>{127, -128}));
    EXPECT_EQ(b.RescaleInPlace(3, 3, 0, 1, false), ksverr::kIllegalParameter);
    EXPECT_EQ(none.RescaleInPlace(0, 1, 0, 2, false), ksverr::kInvalidState);
}

TEST(GridRemap, LevelsWithoutControls)
{
    const struct
    {
        float amount, low, gamma, high;
        std::vector<float> in, out;
    } cases[] = {
        // low 0.2 over the range 0..1; outside the range values stay; symmetric below 0.
        {1, 0.2f, 1, 1, {0.6f, 0.1f, 1.5f, -0.6f}, {0.5f, 0, 1.5f, -0.5f}},
        {0.5f, 0.2f, 1, 1, {0.6f, 0, 0, 0}, {0.55f, 0, 0, 0}},
        {1, 0, 2, 1, {0.25f, 0, 0, 0}, {0.5f, 0, 0, 0}},
        // low = high: a threshold on the signed value.
        {1, 0.3f, 1, 0.3f, {0.2f, -0.6f, 0.3f, 1.7f}, {0, 0, 0.3f, 1.7f}},
        // reversed levels are ordered; an amount above 1 acts as 1.
        {3, 0.8f, 1, 0.2f, {0.5f, 0, 0, 0}, {0.5f, 0, 0, 0}},
        // a gamma below 1e-9 raises with 1e9: anything below 1 goes to 0.
        {1, 0, 0, 1, {0.999f, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        KSVGrid g;
        Fill(g, {4, 1, 1}, KSVGrid::bitDepth32, c.in);
        EXPECT_EQ(g.LevelInPlace(c.amount, nullptr, c.low, nullptr, c.gamma, nullptr, c.high, nullptr, 0, 1), 0);
        const std::vector<float> v = Values(g);
        for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.out[i], 1e-6f) << c.low << " " << i;
    }
    // Nothing to do: identity, no amount, an empty range.
    KSVGrid g;
    FillRandom(g, {3, 3, 3}, KSVGrid::bitDepth16, 4);
    const KSVGrid before(g);
    EXPECT_EQ(g.LevelInPlace(1, nullptr, 0, nullptr, 1, nullptr, 1, nullptr, 0, 1), 0);
    EXPECT_EQ(g.LevelInPlace(0, nullptr, 0.5f, nullptr, 1, nullptr, 1, nullptr, 0, 1), 0);
    EXPECT_EQ(g.LevelInPlace(1, nullptr, 0.5f, nullptr, 1, nullptr, 1, nullptr, 2, 2), 0);
    EXPECT_TRUE(SameCells(g, before));
}

TEST(GridRemap, LevelsUnderControls)
{
    // A full-strength sphere on the amount narrows the region; weights of 1
    // keep reversed levels in their order (the map runs backwards).
    KSVGrid g;
    FillConstant(g, {4, 1, 1}, KSVGrid::bitDepth32, 0.4f);
    const KSVGrid::__ControlStruct amount = Sphere({1.5f, 0.5f, 0.5f}, 0.4f, 1.0f);
    const KSVGrid::__ControlStruct full = Sphere({1.5f, 0.5f, 0.5f}, 50.0f, 1.0f);
    ASSERT_EQ(g.LevelInPlace(1, &amount, 0.8f, &full, 1, nullptr, 0.2f, &full, 0, 1), 0);
    // (0.4 - 0.8) / (0.2 - 0.8) = 2/3, where ordered levels would give 1/3.
    EXPECT_NEAR(At(g, 1), 2.0f / 3.0f, 1e-6f);
    EXPECT_EQ(At(g, 0), 0.4f);
    EXPECT_EQ(At(g, 2), 0.4f);  // in the narrowed region, but outside the sphere
    EXPECT_EQ(At(g, 3), 0.4f);
    ASSERT_EQ(g.LevelInPlace(1, &amount, 0.4f, &full, 1, nullptr, 0.2f, &full, 0, 1), 0);
    EXPECT_EQ(At(g, 1), 0.0f);  // below 0 is raised to 0

    // A falloff weight of 0.5 on low fades it halfway to 0; on the amount it
    // halves the blend. An inverted hard sphere of 0.5 gives 0.5 everywhere.
    const KSVGrid::__ControlStruct half = Sphere({0, 0, 0}, 100.0f, 0.5f, 0, true);
    FillConstant(g, {4, 1, 1}, KSVGrid::bitDepth32, 0.6f);
    ASSERT_EQ(g.LevelInPlace(1, nullptr, 0.4f, &half, 1, nullptr, 1, nullptr, 0, 1), 0);
    EXPECT_NEAR(At(g, 0), 0.5f, 1e-6f);  // low 0.2: (0.6 - 0.2) / 0.8
    FillConstant(g, {4, 1, 1}, KSVGrid::bitDepth32, 0.6f);
    ASSERT_EQ(g.LevelInPlace(1, &half, 0.2f, nullptr, 1, nullptr, 1, nullptr, 0, 1), 0);
    EXPECT_NEAR(At(g, 0), 0.55f, 1e-6f);

    // A weight of 0 on the amount keeps the cell: an inverted hard sphere
    // around the cell of amount 1.
    const KSVGrid::__ControlStruct hole = Sphere({0.5f, 0.5f, 0.5f}, 0.3f, 1.0f, 0, true);
    FillConstant(g, {4, 1, 1}, KSVGrid::bitDepth32, 0.6f);
    ASSERT_EQ(g.LevelInPlace(1, &hole, 0.2f, nullptr, 1, nullptr, 1, nullptr, 0, 1), 0);
    EXPECT_EQ(At(g, 0), 0.6f);
    EXPECT_NEAR(At(g, 1), 0.5f, 1e-6f);
}

TEST(GridRemap, NormalizeTriples)
{
    KSVGrid x, y, z;
    Fill(x, {2, 1, 1}, KSVGrid::bitDepth32, {3, 0});
    Fill(y, {2, 1, 1}, KSVGrid::bitDepth32, {4, 0});
    Fill(z, {2, 1, 1}, KSVGrid::bitDepth32, {0, 0});
    ASSERT_EQ(KSVGrid::NormalizeInPlace(x, y, z, {7, 8, 9}, 2.0f), 0);
    EXPECT_EQ(Values(x), (std::vector<float>{1.2f, 7}));
    EXPECT_EQ(Values(y), (std::vector<float>{1.6f, 8}));
    EXPECT_EQ(Values(z), (std::vector<float>{0, 9}));

    KSVGrid a, b, c;
    Fill(a, {1, 1, 1}, KSVGrid::bitDepth8, {100});
    Fill(b, {1, 1, 1}, KSVGrid::bitDepth8, {0});
    Fill(c, {1, 1, 1}, KSVGrid::bitDepth8, {0});
    ASSERT_EQ(KSVGrid::NormalizeInPlace(a, b, c, {0, 0, 0}, 200.0f), 0);
    EXPECT_EQ(At(a, 0), 127.0f);

    KSVGrid none, wide, half;
    FillConstant(wide, {3, 1, 1}, KSVGrid::bitDepth8, 0);
    FillConstant(half, {1, 1, 1}, KSVGrid::bitDepth16, 0);
    EXPECT_EQ(KSVGrid::NormalizeInPlace(a, none, c, {}, 1), ksverr::kInvalidState);
    EXPECT_EQ(KSVGrid::NormalizeInPlace(a, b, wide, {}, 1), ksverr::kResolutionsDontMatch);
    EXPECT_EQ(KSVGrid::NormalizeInPlace(a, half, c, {}, 1), ksverr::kBitDepthsDontMatch);
}
