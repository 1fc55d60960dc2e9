// Position sets: the trilinear splat and the value forms through a density
// grid.
#include <cmath>
#include <vector>

#include "grid/raster/draw_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using namespace gridtest;
using namespace drawtest;

namespace {

using G = KSVGrid;

int Splat(KSVGrid& g, std::vector<KSVVector3f> p, float weight = 1.0f, const G::__ControlStruct* wc = nullptr)
{
    return g.DrawPositionSet_Add1_unsecure(p.data(), static_cast<int>(p.size()), weight, wc, nullptr, false);
}

}  // namespace

TEST(DrawPositionSet, SplatSharesAroundEachPoint)
{
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(Splat(g, {{1.5f, 2.5f, 0.5f}}), 0);  // a cell centre: that cell only
    EXPECT_EQ(At(g, 1, 2, 0), 1.0f);
    EXPECT_EQ(g.GetCellContentSum(true), 1.0);
    ASSERT_EQ(Splat(g, {{3.0f, 0.5f, 3.5f}}), 0);  // halfway along x
    EXPECT_EQ(At(g, 2, 0, 3), 0.5f);
    EXPECT_EQ(At(g, 3, 0, 3), 0.5f);
    // On the box minimum half the share falls outside; beyond u = -1 nothing
    // lands; NaN points are out of reach.
    ASSERT_EQ(Splat(g, {{0.0f, 1.5f, 1.5f}, {-0.6f, 1.5f, 1.5f}, {NAN, 1.5f, 1.5f}, {1.5f, 1.5f, 1e30f}}), 0);
    EXPECT_EQ(At(g, 0, 1, 1), 0.5f);
    EXPECT_EQ(g.GetCellContentSum(true), 2.5);
    // The weight is held to 1 and scales the shares.
    ASSERT_EQ(Splat(g, {{2.5f, 3.5f, 2.5f}}, 7.0f), 0);
    ASSERT_EQ(Splat(g, {{2.5f, 3.5f, 2.0f}}, 0.5f), 0);
    EXPECT_EQ(At(g, 2, 3, 2), 1.25f);
    EXPECT_EQ(At(g, 2, 3, 1), 0.25f);

    // 8-bit cells take only whole shares.
    KSVGrid b;
    FillConstant(b, {4, 4, 4}, KSVGrid::bitDepth8, 0.0f);
    ASSERT_EQ(Splat(b, {{1.5f, 1.5f, 1.5f}, {2.6f, 1.5f, 1.5f}}), 0);
    EXPECT_EQ(At(b, 1, 1, 1), 1.0f);
    EXPECT_EQ(b.GetCellContentSum(true), 1.0);
}

TEST(DrawPositionSet, SplatControlsAndTheVectorForm)
{
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    // A full sphere falloff outside the grid: nothing; a weight <= 0 without a
    // control that varies it: nothing; a grid without cells: nothing.
    G::__ControlStruct out = Sphere({40, 40, 40}, 2, 1.0f);
    EXPECT_EQ(Splat(g, {{1.5f, 1.5f, 1.5f}}, 1.0f, &out), 0);
    EXPECT_EQ(Splat(g, {{1.5f, 1.5f, 1.5f}}, 0.0f), 0);
    EXPECT_EQ(g.GetCellContentSum(true), 0.0);
    KSVGrid empty;
    EXPECT_EQ(Splat(empty, {{1.5f, 1.5f, 1.5f}}), 0);
    EXPECT_EQ(g.DrawPositionSet_Add1_unsecure(nullptr, 0, 1.0f, nullptr, nullptr, false), 0);
    // The control is evaluated at the point: a falloff of 0.5 there halves it.
    G::__ControlStruct half = Sphere({1.5f, 1.5f, 1.5f}, 10, 0.5f, 0, true);
    ASSERT_EQ(Splat(g, {{1.5f, 1.5f, 1.5f}}, 1.0f, &half), 0);
    EXPECT_EQ(At(g, 1, 1, 1), 0.5f);

    // Vector form: one weight per grid, each grid its own depth.
    KSVGrid x, y, z;
    FillConstant(x, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(y, {4, 4, 4}, KSVGrid::bitDepth16, 0.0f);
    FillConstant(z, {4, 4, 4}, KSVGrid::bitDepth8, 0.0f);
    const KSVVector3f p[2] = {{2.5f, 1.5f, 0.5f}, {3.0f, 1.5f, 0.5f}};
    ASSERT_EQ(KSVGrid::DrawPositionSet3D_Add1_unsecure(x, y, z, p, 2, 1.0f, nullptr, 0.5f, nullptr, 0.0f, nullptr,
                                                       nullptr, false, false),
              0);
    EXPECT_EQ(At(x, 2, 1, 0), 1.5f);
    EXPECT_EQ(At(y, 2, 1, 0), 0.75f);
    EXPECT_EQ(At(z, 2, 1, 0), 0.0f);
    EXPECT_EQ(KSVGrid::DrawPositionSet3D_Add1_unsecure(x, y, empty, p, 2, 1, nullptr, 1, nullptr, 1, nullptr, nullptr,
                                                       false, false),
              ksverr::kInvalidState);
}
