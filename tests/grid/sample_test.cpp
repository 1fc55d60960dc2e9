// Sampling a grid at world positions, the six-sample gradient and the array
// dispatch with the clamped border.
#include <cmath>

#include "grid/grid_util.h"
#include "ksvlib/interp/KSVInterpolation.h"

using namespace gridtest;
using I = KSVInterpolation;

namespace {

// A 4x3x2 grid at box minimum (1, 2, 3), cell size 0.5, cell i holding i + 1.
void Ramp(KSVGrid& g, Depth d)
{
    ASSERT_EQ(g.Set({1, 2, 3}, {3, 3.5f, 4}, 0.5f, d, nullptr, KSVGrid::initZero, 0, I::INTERPOLATION_LINEAR, false),
              0);
    ASSERT_EQ(g.resolution, (KSVVector3i{4, 3, 2}));
    for (int64_t i = 0; i < g.cellCount; ++i) Poke(g, i, float(i + 1));
}

}  // namespace

TEST(GridSample, NearestZeroAndLoop)
{
    for (Depth d : kDepths) {
        KSVGrid g;
        Ramp(g, d);
        EXPECT_EQ(g.GetCellContentInterpolated_zero(g.boxMax, I::INTERPOLATION_NEAREST), 0.0f);
        // Half a cell below the box minimum still reads cell 0 (truncation).
        EXPECT_EQ(g.GetCellContentInterpolated_zero({0.75f, 1.75f, 2.75f}, I::INTERPOLATION_NEAREST), 1.0f);
        EXPECT_EQ(g.GetCellContentInterpolated_zero({1.6f, 2.1f, 3.6f}, I::INTERPOLATION_NEAREST), 14.0f);
        EXPECT_EQ(g.GetCellContentInterpolated_zero({std::nanf(""), 2, 3}, I::INTERPOLATION_NEAREST), 0.0f);
        // Periodic: one box width to the left reads 0 (the wrap rounds up to
        // the resolution), one to the right reads cell 0.
        EXPECT_EQ(g.GetCellContentInterpolated_loop({-1.0f, 2, 3}, I::INTERPOLATION_NEAREST), 0.0f);
        EXPECT_EQ(g.GetCellContentInterpolated_loop({3.0f, 2, 3}, I::INTERPOLATION_NEAREST), 1.0f);
        EXPECT_EQ(g.GetCellContentInterpolated_loop({1.1f - 2.0f, 2.1f + 1.5f, 3.1f}, I::INTERPOLATION_NEAREST), 1.0f);
        EXPECT_EQ(g.GetCellContentInterpolated_zero({2, 2, 3}, static_cast<I::m_enum_type>(33)), 0.0f);
    }
    KSVGrid none;
    EXPECT_EQ(none.GetCellContentInterpolated_zero({0, 0, 0}, I::INTERPOLATION_LINEAR), 0.0f);
}

TEST(GridSample, KernelsSampleInCellUnitsOfTheDepth)
{
    for (Depth d : kDepths) {
        KSVGrid g;
        Ramp(g, d);
        // A cell centre gives the cell with every interpolating kernel.
        const KSVVector3f centre{1 + 1.5f * 0.5f, 2 + 1.5f * 0.5f, 3 + 0.25f};
        for (I::m_enum_type t : {I::INTERPOLATION_LINEAR, I::INTERPOLATION_CUBIC, I::INTERPOLATION_CATMULLROM_LIN})
            EXPECT_FLOAT_EQ(g.GetCellContentInterpolated_zero(centre, t), 6.0f) << d << " " << t;
        // Halfway between cells 0 and 1 along x.
        EXPECT_FLOAT_EQ(g.GetCellContentInterpolated_zero({1.5f, 2.25f, 3.25f}, I::INTERPOLATION_LINEAR), 1.5f);
        // Outside by more than the kernel's reach: 0; periodic: the wrapped cell.
        EXPECT_EQ(g.GetCellContentInterpolated_zero({-5, 2.25f, 3.25f}, I::INTERPOLATION_LINEAR), 0.0f);
        EXPECT_FLOAT_EQ(g.GetCellContentInterpolated_loop({1.25f + 2.0f, 2.25f, 3.25f}, I::INTERPOLATION_LINEAR),
                        1.0f);
    }
}

TEST(GridSample, GradientIsTheUnhalvedDownhillDifference)
{
    KSVGrid g;
    ASSERT_EQ(g.Set({8, 6, 6}, KSVGrid::bitDepth32, nullptr, true, false), 0);
    g.cellSize = 0.5f;
    g.invCellSize = 2.0f;
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) Poke(g, x, y, z, 3.0f * x);  // 6 per world unit
    KSVVector3f out{9, 9, 9};
    const KSVVector3f p{2.0f, 1.5f, 1.5f};
    EXPECT_EQ(&g.GetCellGradient_zero(p, out, 1.0f, I::INTERPOLATION_LINEAR), &out);
    EXPECT_FLOAT_EQ(out.x, -6.0f);  // -2 * 3 per cell * 1 cell
    EXPECT_FLOAT_EQ(out.y, 0.0f);
    EXPECT_FLOAT_EQ(out.z, 0.0f);
    g.GetCellGradient_loop(p, out, 0.5f, I::INTERPOLATION_LINEAR);
    EXPECT_FLOAT_EQ(out.x, -3.0f);
    for (float step : {0.0f, -1.0f}) {
        out = {9, 9, 9};
        g.GetCellGradient_zero(p, out, step, I::INTERPOLATION_LINEAR);
        EXPECT_EQ(out, (KSVVector3f{0, 0, 0}));
    }
}

TEST(GridSample, HoldDispatchOverArrays)
{
    const KSVVector3i res{3, 2, 2};
    float f[12];
    KSVHalf h[12];
    for (int i = 0; i < 12; ++i) {
        f[i] = float(i * i);
        h[i] = KSVHalf(f[i]);
    }
    const KSVVector3f pos{0.3f, 0.6f, 0.2f}, far{-7, 9, 1};
    const struct
    {
        I::m_enum_type t;
        float (*ff)(const float*, const KSVVector3i&, const KSVVector3f&);
    } table[] = {
        {I::INTERPOLATION_LINEAR, &I::Trilinear_hold},        {I::INTERPOLATION_CUBIC, &I::Tricubic_hold},
        {I::INTERPOLATION_CUBIC_CUT, &I::Tricubic_hold_cut},  {I::INTERPOLATION_CUBIC_LIN, &I::Tricubic_hold_lin},
        {I::INTERPOLATION_CATMULLROM, &I::TriCatmullRom_hold},
        {I::INTERPOLATION_CATMULLROM_CUT, &I::TriCatmullRom_hold_cut},
        {I::INTERPOLATION_CATMULLROM_LIN, &I::TriCatmullRom_hold_lin},
    };
    for (const auto& k : table) {
        EXPECT_EQ(I::TriInterpolation_hold<float>(f, res, pos, k.t), k.ff(f, res, pos));
        EXPECT_EQ(I::TriInterpolation_hold<float>(f, res, far, k.t), k.ff(f, res, far));
    }
    EXPECT_EQ(I::TriInterpolation_hold<KSVHalf>(h, res, pos, I::INTERPOLATION_LINEAR), I::Trilinear_hold(h, res, pos));
    EXPECT_EQ(I::TriInterpolation_hold<float>(f, res, {1, 1, 1}, I::INTERPOLATION_NEAREST), 0.0f);
    EXPECT_EQ(I::TriInterpolation_hold<KSVHalf>(h, res, {1, 1, 1}, static_cast<I::m_enum_type>(21)), 0.0f);
}
