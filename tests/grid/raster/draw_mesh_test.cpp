// Mesh factors of the line-set and position-set draws: the value times the
// mesh's U or motion, the weight times its red, at the closest surface point.
#include <vector>

#include "grid/raster/draw_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

using namespace gridtest;

namespace {

using G = KSVGrid;

// Two triangles over (0..4)^2 at z = 0.5: UVW (0.5, 2, 3), colour red 0.25 and
// motion (1, -2, 0.5) everywhere.
void Square(KSVGeometry& m, bool colors = true)
{
    // Four corners at z = 0.5 joined by two triangles through the shared diagonal 0–2; the
    // six-entry UVW and colour arrays hold one value per triangle corner, while motion below has
    // one entry per vertex.
    ksvtest::SetMesh(m, {{0, 0, 0.5f}, {4, 0, 0.5f}, {4, 4, 0.5f}, {0, 4, 0.5f}}, {3, 3}, {0, 1, 2, 0, 2, 3});
    ksvtest::SetNodeVectors(m, m.nodeUvw, std::vector<KSVVector3f>(6, KSVVector3f{0.5f, 2.0f, 3.0f}));
    if (colors) {
        m.nodeCol = ksvmem::Alloc<KSVColor4f>(m.memory, 6);
        for (int i = 0; i < 6; ++i) m.nodeCol[i] = {0.25f, 0.5f, 1.0f, 1.0f};
    }
    m.vertMot = ksvmem::Alloc<KSVVector3f>(m.memory, 4);
    for (int i = 0; i < 4; ++i) m.vertMot[i] = {1.0f, -2.0f, 0.5f};
}

}  // namespace

TEST(DrawMesh, LineSetsTakeUAndRed)
{
    KSVGeometry m;
    Square(m);
    G::m_struct_hLineObject set{};
    int32_t starts[3] = {0, 1, 0};
    int32_t lengths[1] = {4};
    // One run of length 4 from (0, 1, 0) inside a box of ±9, so it covers cells x 0..3 of row y 1,
    // z 0 in the 4×4×1 target.
    set = {1.0f, 0, 1, 1, starts, lengths, {-9, -9, -9}, {9, 9, 9}, 0, 0, 0, 0, {0, 0, 0}, {0, 0, 0, 0}};
    const struct
    {
        bool uvw, red;
        float out;
    } cases[] = {{false, false, 4.0f}, {true, false, 2.0f}, {false, true, 1.0f}, {true, true, 0.5f}};
    for (const auto& c : cases) {
        KSVGrid g;
        FillConstant(g, {4, 4, 1}, KSVGrid::bitDepth32, 0.0f);
        ASSERT_EQ(g.DrawHLineSet(set, 4.0f, nullptr, 1.0f, nullptr, G::drawMode_add, &m, c.uvw, c.red, nullptr,
                                 nullptr),
                  0);
        for (int x = 0; x < 4; ++x) EXPECT_NEAR(At(g, x, 1, 0), c.out, 1e-5f) << c.uvw << c.red;
    }
    // The vector form: the value times the motion.
    KSVGrid x, y, z;
    for (KSVGrid* g : {&x, &y, &z}) FillConstant(*g, {4, 4, 1}, KSVGrid::bitDepth32, 0.0f);
    const G::__ControlStruct* none = nullptr;
    // Each component is 2 times the motion (1, -2, 0.5), giving 2, -4 and 1 in x, y and z.
    ASSERT_EQ(KSVGrid::DrawHLineSet3D(x, y, z, set, 2, none, 2, none, 2, none, none, 1, none, 1, none, 1, none,
                                      G::drawMode_add, &m, false, true, false, false, false, false, nullptr, nullptr,
                                      nullptr),
              0);
    EXPECT_NEAR(At(x, 2, 1, 0), 2.0f, 1e-5f);
    EXPECT_NEAR(At(y, 2, 1, 0), -4.0f, 1e-5f);
    EXPECT_NEAR(At(z, 2, 1, 0), 1.0f, 1e-5f);

    // A mesh that cannot give colours: 87, nothing drawn.
    KSVGeometry plain;
    Square(plain, false);
    KSVGrid g;
    FillConstant(g, {4, 4, 1}, KSVGrid::bitDepth32, 0.0f);
    // The cell sum stays 0 afterwards, so the missing colours are reported before any cell is
    // written.
    EXPECT_EQ(g.DrawHLineSet(set, 4.0f, nullptr, 1.0f, nullptr, G::drawMode_add, &plain, false, true, nullptr, nullptr),
              ksverr::kDynFailed);
    EXPECT_EQ(g.GetCellContentSum(true), 0.0);
}

TEST(DrawMesh, PositionSetsTakeUAndRed)
{
    KSVGeometry m;
    Square(m);
    // The centre of cell (1, 2, 0), lying on the square at z = 0.5, so the closest surface point
    // is the point itself and the factors are read there.
    const KSVVector3f p{1.5f, 2.5f, 0.5f};
    const struct
    {
        bool uvw, red;
        float out;
    } cases[] = {{false, false, 4.0f}, {true, false, 2.0f}, {false, true, 1.0f}, {true, true, 0.5f}};
    for (const auto& c : cases) {
        KSVGrid g;
        FillConstant(g, {4, 4, 1}, KSVGrid::bitDepth32, 0.0f);
        ASSERT_EQ(g.DrawPositionSet(&p, 1, 4.0f, nullptr, 1.0f, nullptr, G::drawMode_add, &m, c.uvw, c.red, nullptr),
                  0);
        EXPECT_NEAR(At(g, 1, 2, 0), c.out, 1e-5f) << c.uvw << c.red;
    }
}
