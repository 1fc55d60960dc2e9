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

TEST(DrawPositionSet, DensityOverlaidOrAdded)
{
    const struct
    {
        int mode;
        float weight;
        int copies;
        float out;
    } cases[] = {{G::drawMode_blend, 1.0f, 1, 5.0f}, {G::drawMode_add, 1.0f, 1, 7.0f},
                 {G::drawMode_blend, 1.0f, 10, 5.0f}, {G::drawMode_add, 1.0f, 10, 7.0f},
                 {G::drawMode_set, 0.5f, 1, 3.5f},  {9, 1.0f, 1, 7.0f}};
    for (const auto& c : cases) {
        KSVGrid g;
        FillConstant(g, {5, 5, 5}, KSVGrid::bitDepth32, 2.0f);
        const std::vector<KSVVector3f> p(size_t(c.copies), KSVVector3f{2.5f, 1.5f, 3.5f});
        ASSERT_EQ(g.DrawPositionSet(p.data(), c.copies, 5.0f, nullptr, c.weight, nullptr, G::m_enum_drawModes(c.mode),
                                    nullptr, false, false, nullptr),
                  0);
        EXPECT_EQ(At(g, 2, 1, 3), c.out) << c.mode << " " << c.copies;
        EXPECT_EQ(g.GetCellContentSum(true) - At(g, 2, 1, 3), 124 * 2.0) << c.mode;
    }

    // 8-bit targets gather the density in floats: a point between two cells
    // adds half the value to each.
    KSVGrid b;
    FillConstant(b, {4, 4, 4}, KSVGrid::bitDepth8, 0.0f);
    const KSVVector3f mid{2.0f, 1.5f, 1.5f};
    ASSERT_EQ(b.DrawPositionSet(&mid, 1, 100.0f, nullptr, 1.0f, nullptr, G::drawMode_add, nullptr, false, false,
                                nullptr),
              0);
    EXPECT_EQ(At(b, 1, 1, 1), 50.0f);
    EXPECT_EQ(At(b, 2, 1, 1), 50.0f);

    // Checks: null points with a count, none, points out of reach.
    EXPECT_EQ(b.DrawPositionSet(nullptr, 1, 1, nullptr, 1, nullptr, G::drawMode_add, nullptr, false, false, nullptr),
              ksverr::kNullPointer);
    EXPECT_EQ(b.DrawPositionSet(nullptr, 0, 1, nullptr, 1, nullptr, G::drawMode_add, nullptr, false, false, nullptr),
              0);
    const KSVVector3f far[2] = {{-9, 1, 1}, {NAN, 1, 1}};
    EXPECT_EQ(b.DrawPositionSet(far, 2, 1, nullptr, 1, nullptr, G::drawMode_add, nullptr, false, false, nullptr), 0);
    KSVGrid empty;
    EXPECT_EQ(empty.DrawPositionSet(&mid, 1, 1, nullptr, 1, nullptr, G::drawMode_add, nullptr, false, false, nullptr),
              ksverr::kInvalidState);
}

TEST(DrawPositionSet, DensityGridLongerThanItsTarget)
{
    // A target half a cell off the lattice: the density grid can be a cell
    // longer per axis; its buffer is sized by its own cells.
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    g.boxMin = {-0.5f, -0.5f, -0.5f};
    g.boxMax = {3.5f, 3.5f, 3.5f};
    std::vector<KSVVector3f> p;
    for (int i = 0; i < 4; ++i) p.push_back({float(i), float(i), float(i)});
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct keep;
    keep.owner = &owner;
    ASSERT_EQ(g.DrawPositionSet(p.data(), 4, 3.0f, nullptr, 1.0f, nullptr, G::drawMode_blend, nullptr, false, false,
                                &keep),
              0);
    EXPECT_EQ(keep.capacityBytes, 5 * 5 * 5 * 4);
    EXPECT_GT(g.GetCellContentSum(true), 0.0);
    ksvmem::FreeBlock(owner, keep.data);
}

TEST(DrawPositionSet3D, DensityTriplesAndChecks)
{
    KSVGrid x, y, z;
    for (KSVGrid* g : {&x, &y, &z}) FillConstant(*g, {6, 6, 6}, KSVGrid::bitDepth32, 1.0f);
    const KSVVector3f p{2.5f, 3.5f, 1.5f};
    const G::__ControlStruct* none = nullptr;
    ASSERT_EQ(KSVGrid::DrawPositionSet3D(x, y, z, &p, 1, 2.0f, none, 3.0f, none, 4.0f, none, none, 1.0f, none, 0.5f,
                                         none, 0.0f, none, G::drawMode_blend, nullptr, false, false, false, false,
                                         nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(At(x, 2, 3, 1), 2.0f);
    EXPECT_EQ(At(y, 2, 3, 1), 2.0f);  // half way from 1 to 3
    EXPECT_EQ(At(z, 2, 3, 1), 1.0f);
    ASSERT_EQ(KSVGrid::DrawPositionSet3D(x, y, z, &p, 1, 2.0f, none, 3.0f, none, 4.0f, none, none, 1.0f, none, 1.0f,
                                         none, 1.0f, none, G::drawMode_add, nullptr, false, false, false, false,
                                         nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(At(z, 2, 3, 1), 5.0f);

    KSVGrid odd, half;
    FillConstant(odd, {6, 6, 7}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(half, {6, 6, 6}, KSVGrid::bitDepth16, 0.0f);
    EXPECT_EQ(KSVGrid::DrawPositionSet3D(x, y, odd, &p, 1, 1, none, 1, none, 1, none, none, 1, none, 1, none, 1, none,
                                         G::drawMode_add, nullptr, false, false, false, false, nullptr, nullptr,
                                         nullptr),
              ksverr::kResolutionsDontMatch);
    EXPECT_EQ(KSVGrid::DrawPositionSet3D(x, y, half, &p, 1, 1, none, 1, none, 1, none, none, 1, none, 1, none, 1, none,
                                         G::drawMode_add, nullptr, false, false, false, false, nullptr, nullptr,
                                         nullptr),
              ksverr::kBitDepthsDontMatch);
    EXPECT_EQ(KSVGrid::DrawPositionSet3D(x, y, z, nullptr, 1, 1, none, 1, none, 1, none, none, 1, none, 1, none, 1,
                                         none, G::drawMode_add, nullptr, false, false, false, false, nullptr, nullptr,
                                         nullptr),
              ksverr::kNullPointer);
}
