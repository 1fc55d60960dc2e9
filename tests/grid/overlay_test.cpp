// Laying a coverage grid onto a target by whole-cell offsets: overlay and add,
// scalar and vector forms, mesh factors and the rotation of the vector forms.
#include <cmath>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

using namespace gridtest;

namespace {

// A row of n cells of size 1 from x = x0, every cell v.
void Row(KSVGrid& g, int n, float x0, Depth d, float v)
{
    FillConstant(g, {n, 1, 1}, d, v);
    g.boxMin.x += x0;
    g.boxMax.x += x0;
}

// Two triangles over (0..4)^2 at z = 0.5 with UVW (0.5, 2, 3) on every corner
// and motion (1, -2, 0.5) on every vertex.
void Square(KSVGeometry& m)
{
    ksvtest::SetMesh(m, {{0, 0, 0.5f}, {4, 0, 0.5f}, {4, 4, 0.5f}, {0, 4, 0.5f}}, {3, 3}, {0, 1, 2, 0, 2, 3});
    ksvtest::SetNodeVectors(m, m.nodeUvw, std::vector<KSVVector3f>(6, KSVVector3f{0.5f, 2.0f, 3.0f}));
    m.vertMot = ksvmem::Alloc<KSVVector3f>(m.memory, 4);
    for (int i = 0; i < 4; ++i) m.vertMot[i] = {1.0f, -2.0f, 0.5f};
}

// Every cell near v (mesh values are blended barycentrically).
void ExpectAll(const KSVGrid& g, float v)
{
    for (int64_t i = 0; i < g.cellCount; ++i) EXPECT_NEAR(At(g, i), v, 1e-5f) << i;
}

}  // namespace

TEST(GridOverlay, ScalarOverlayAndAdd)
{
    // value 2 over 1 at coverage 0.5 and weight 1 -> 1.5; coverage 3 -> the value.
    const struct
    {
        float alpha, expect;
    } overlay[] = {{0.5f, 1.5f}, {3.0f, 2.0f}, {0.0f, 1.0f}, {-1.0f, 1.0f}, {std::nanf(""), 1.0f}};
    for (const auto& c : overlay) {
        KSVGrid g, a;
        Row(g, 1, 0, KSVGrid::bitDepth32, 1.0f);
        Row(a, 1, 0, KSVGrid::bitDepth32, c.alpha);
        ASSERT_EQ(g.OverlayInPlace(a, 2.0f, nullptr, nullptr, false), 0);
        EXPECT_EQ(At(g, 0), c.expect) << c.alpha;
    }
    // value 10, alpha 0.5 over a cell of 2: 6. Add: density 0.5 times 2 adds 1,
    // a density above 1 adds the weight, a negative one nothing.
    KSVGrid g, a;
    Row(g, 3, 0, KSVGrid::bitDepth32, 2.0f);
    Fill(a, {3, 1, 1}, KSVGrid::bitDepth32, {0.5f, 3.0f, -1.0f});
    ASSERT_EQ(g.OverlayInPlace(a, 10.0f, nullptr, nullptr, false), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{6, 10, 2}));
    Row(g, 3, 0, KSVGrid::bitDepth32, 2.0f);
    ASSERT_EQ(g.AddInPlace(a, 2.0f, nullptr, nullptr, false), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{3, 4, 2}));

    // An uncovered cell stays bit for bit in every depth; an 8-bit source is a mask.
    for (Depth d : kDepths) {
        KSVGrid t, m;
        FillRandom(t, {4, 1, 1}, d, 3);
        KSVGrid before(t);
        Fill(m, {4, 1, 1}, KSVGrid::bitDepth8, {0, -5, 1, 0});
        ASSERT_EQ(t.OverlayInPlace(m, 7.0f, nullptr, nullptr, false), 0);
        EXPECT_EQ(std::memcmp(t.cells, before.cells, d), 0);
        EXPECT_EQ(std::memcmp(static_cast<char*>(t.cells) + d, static_cast<char*>(before.cells) + d, d), 0);
        EXPECT_EQ(At(t, 2), 7.0f);
    }
}

TEST(GridOverlay, PlacementAndRefusals)
{
    // A source 2.4 cells below the target: source cell x + 2 on target cell x;
    // only the overlap changes.
    KSVGrid g, s;
    Row(g, 4, 0, KSVGrid::bitDepth16, 0.0f);
    Fill(s, {4, 1, 1}, KSVGrid::bitDepth32, {0.25f, 0.5f, 0.75f, 1.0f});
    s.boxMin.x -= 2.4f;
    s.boxMax.x -= 2.4f;
    ASSERT_EQ(g.AddInPlace(s, 4.0f, nullptr, nullptr, false), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{3, 4, 0, 0}));

    // A full-strength sphere narrows the region.
    Row(g, 4, 0, KSVGrid::bitDepth32, 0.0f);
    Row(s, 4, 0, KSVGrid::bitDepth32, 1.0f);
    const KSVGrid::__ControlStruct sphere = Sphere({3.5f, 0.5f, 0.5f}, 0.4f, 1.0f);
    ASSERT_EQ(g.OverlayInPlace(s, 5.0f, &sphere, nullptr, false), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{0, 0, 0, 5}));

    // Refusals change nothing.
    KSVGrid fine, none, apart;
    Row(fine, 4, 0, KSVGrid::bitDepth32, 1.0f);
    fine.cellSize = 1.0000001f;
    Row(apart, 2, 4.0f, KSVGrid::bitDepth32, 1.0f);  // touches at x = 4
    KSVGeometry bare;
    Row(g, 4, 0, KSVGrid::bitDepth32, 0.0f);
    EXPECT_EQ(g.OverlayInPlace(fine, 1, nullptr, nullptr, false), ksverr::kCellSizeMismatch);
    EXPECT_EQ(g.AddInPlace(none, 1, nullptr, nullptr, false), ksverr::kInvalidState);
    EXPECT_EQ(none.OverlayInPlace(g, 1, nullptr, nullptr, false), ksverr::kInvalidState);
    EXPECT_EQ(g.OverlayInPlace(apart, 1, nullptr, nullptr, false), 0);
    EXPECT_EQ(g.OverlayInPlace(s, 1, nullptr, &bare, true), ksverr::kInvalidState);  // no positions
    EXPECT_EQ(g.AddInPlace(s, 1, nullptr, &bare, false), 0);  // a mesh not asked for is ignored
    EXPECT_EQ(Values(g), (std::vector<float>{1, 1, 1, 1}));
    // A mesh that cannot answer vertex UVWs: 87.
    KSVGeometry tri;
    ksvtest::MakeTriangle(tri);
    EXPECT_EQ(g.OverlayInPlace(s, 1, nullptr, &tri, true), ksverr::kDynFailed);
    EXPECT_EQ(Values(g), (std::vector<float>{1, 1, 1, 1}));
}

TEST(GridOverlay, MeshUScalesTheValue)
{
    KSVGeometry m;
    Square(m);
    KSVGrid g, a;
    FillConstant(g, {4, 4, 1}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(a, {4, 4, 1}, KSVGrid::bitDepth32, 1.0f);
    g.threadingMode = 1;
    ASSERT_EQ(g.OverlayInPlace(a, 10.0f, nullptr, &m, true), 0);
    ExpectAll(g, 5.0f);
    ASSERT_EQ(g.AddInPlace(a, 2.0f, nullptr, &m, true), 0);
    ExpectAll(g, 6.0f);
}

TEST(GridOverlay, VectorFormsTurnAndShape)
{
    KSVGrid tx, ty, tz, sx, sy, sz;
    for (KSVGrid* t : {&tx, &ty, &tz}) FillConstant(*t, {1, 1, 1}, KSVGrid::bitDepth32, 0.0f);
    for (KSVGrid* s : {&sx, &sy, &sz}) FillConstant(*s, {1, 1, 1}, KSVGrid::bitDepth8, 1.0f);

    // (1, 0, 0) turned by 90 degrees with the noise direction (0, 1, 0) -> (0, -1, 0);
    // a direction along the vector, or none, only scales it by cos(angle).
    const struct
    {
        KSVVector3f v, d;
        float degrees;
        KSVVector3f expect;
    } turns[] = {
        {{1, 0, 0}, {0, 1, 0}, 90, {0, -1, 0}},
        {{1, 0, 0}, {0, 1, 0}, -90, {0, 1, 0}},
        {{0, 2, 0}, {0, 0, 5}, 180, {0, -2, 0}},
        {{3, 0, 0}, {1, 0, 0}, 60, {1.5f, 0, 0}},
        {{3, 0, 4}, {0, 0, 0}, 180, {-3, 0, -4}},
        {{3, 0, 4}, {0, 1, 0}, std::nanf(""), {3, 0, 4}},
    };
    for (const auto& c : turns) {
        const KSVVector3f r = ksvgrid::TurnVector(c.v, c.d, c.degrees);
        EXPECT_NEAR(r.x, c.expect.x, 1e-5f) << c.degrees;
        EXPECT_NEAR(r.y, c.expect.y, 1e-5f) << c.degrees;
        EXPECT_NEAR(r.z, c.expect.z, 1e-5f) << c.degrees;
    }

    // Through the entry: a rotation control active by its weight grid alone
    // has no direction, so the vector only scales by cos(angle); a NaN angle
    // turns nothing.
    KSVGrid wg;
    FillConstant(wg, {1, 1, 1}, KSVGrid::bitDepth32, 60.0f);
    KSVGrid::__ControlStruct rot;
    rot.weightGrid = &wg;
    rot.weightMode = 1;
    rot.weightAmount = 1.0f;
    ASSERT_EQ(KSVGrid::AddInPlace3D(tx, ty, tz, sx, sy, sz, 2.0f, nullptr, 4.0f, nullptr, 0.0f, nullptr, &rot, nullptr,
                                    false, false, false),
              0);
    EXPECT_NEAR(At(tx, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(At(ty, 0), 2.0f, 1e-6f);
    rot.noiseAngle = std::nanf("");
    wg.Put(std::nanf(""), nullptr);
    ASSERT_EQ(KSVGrid::AddInPlace3D(tx, ty, tz, sx, sy, sz, 2.0f, nullptr, 4.0f, nullptr, 0.0f, nullptr, &rot, nullptr,
                                    false, false, false),
              0);
    EXPECT_NEAR(At(tx, 0), 3.0f, 1e-6f);
    EXPECT_NEAR(At(ty, 0), 6.0f, 1e-6f);

    // Densities: (0, 0, 0.5) still touches all three targets; all zero leaves them.
    Fill(sx, {1, 1, 1}, KSVGrid::bitDepth8, {0});
    Fill(sy, {1, 1, 1}, KSVGrid::bitDepth8, {0});
    Fill(sz, {1, 1, 1}, KSVGrid::bitDepth8, {0});
    ASSERT_EQ(KSVGrid::OverlayInPlace3D(tx, ty, tz, sx, sy, sz, 9, nullptr, 9, nullptr, 9, nullptr, nullptr, nullptr,
                                        false, false, false),
              0);
    EXPECT_NEAR(At(tx, 0), 3.0f, 1e-6f);
    KSVGrid half;
    Fill(half, {1, 1, 1}, KSVGrid::bitDepth32, {0.5f});
    for (KSVGrid* s : {&sx, &sy}) ASSERT_EQ(s->PutBitDepth(KSVGrid::bitDepth32), 1);
    ASSERT_EQ(sz.PutBitDepth(KSVGrid::bitDepth32), 1);
    sz.Copy(half);
    ASSERT_EQ(KSVGrid::OverlayInPlace3D(tx, ty, tz, sx, sy, sz, 9, nullptr, 9, nullptr, 9, nullptr, nullptr, nullptr,
                                        false, false, false),
              0);
    EXPECT_NEAR(At(tx, 0), 3.0f, 1e-6f);
    EXPECT_EQ(At(tz, 0), 4.5f);

    // Mismatched triples, in the order of the checks.
    KSVGrid odd, none, h;
    FillConstant(odd, {2, 1, 1}, KSVGrid::bitDepth32, 0);
    FillConstant(h, {1, 1, 1}, KSVGrid::bitDepth16, 0);
    auto add = [&](KSVGrid& a, KSVGrid& b, KSVGrid& c, KSVGrid& d, KSVGrid& e, KSVGrid& f) {
        return KSVGrid::AddInPlace3D(a, b, c, d, e, f, 1, nullptr, 1, nullptr, 1, nullptr, nullptr, nullptr, false,
                                     false, false);
    };
    EXPECT_EQ(add(tx, none, tz, sx, sy, sz), ksverr::kInvalidState);
    EXPECT_EQ(add(tx, odd, tz, sx, sy, sz), ksverr::kResolutionsDontMatch);
    EXPECT_EQ(add(tx, h, tz, sx, sy, sz), ksverr::kBitDepthsDontMatch);
    EXPECT_EQ(add(tx, ty, tz, sx, h, sz), ksverr::kBitDepthsDontMatch);
    KSVGrid scaled(sx);
    scaled.cellSize = 0.5f;
    EXPECT_EQ(add(tx, ty, tz, scaled, scaled, scaled), ksverr::kCellSizeMismatch);
}

TEST(GridOverlay, VectorFormsWithAMesh)
{
    KSVGeometry m;
    Square(m);
    KSVGrid tx, ty, tz, s;
    for (KSVGrid* t : {&tx, &ty, &tz}) FillConstant(*t, {2, 2, 1}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(s, {2, 2, 1}, KSVGrid::bitDepth32, 1.0f);
    // Normal (0, 0, 1) times motion (1, -2, 0.5) times UVW (0.5, 2, 3) on (1, 1, 1).
    ASSERT_EQ(KSVGrid::AddInPlace3D(tx, ty, tz, s, s, s, 1, nullptr, 1, nullptr, 1, nullptr, nullptr, &m, true, true,
                                    true),
              0);
    ExpectAll(tx, 0.0f);
    ExpectAll(tz, 1.5f);
    ASSERT_EQ(KSVGrid::AddInPlace3D(tx, ty, tz, s, s, s, 1, nullptr, 1, nullptr, 1, nullptr, nullptr, &m, false, true,
                                    false),
              0);
    ExpectAll(ty, -2.0f);

    // A mesh without motions asked for motions: 87, nothing written.
    KSVGeometry still;
    ksvtest::MakeTwoTriangles(still);
    EXPECT_EQ(KSVGrid::OverlayInPlace3D(tx, ty, tz, s, s, s, 1, nullptr, 1, nullptr, 1, nullptr, nullptr, &still,
                                        false, true, false),
              ksverr::kDynFailed);
    ExpectAll(ty, -2.0f);
}
