// Triangulating hole caps without cutting along an edge the mesh already
// has: the cap of a hole whose loop passes two corners joined inside the
// mesh takes the other diagonal; a mesh without caps is the triangulation's.
#include <gtest/gtest.h>

#include <vector>

#include "ksvlib/meshops/KSVHoleCaps.h"
#include "mesh/mesh_fixtures.h"
#include "meshops/ops_util.h"

namespace {

using opsfix::Poly;

// A square sheet of two triangles joined along the diagonal 0-2 (the other
// side of the square is the hole), and with `tent` a tent over a second
// square hole beside it. Closing the holes gives square caps, which the
// triangulation cuts along 0-2 as well.
void Sheet(KSVGeometry& g, bool tent)
{
    std::vector<KSVVector3f> pos = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    std::vector<Poly> polys = {{0, 2, 1}, {0, 3, 2}};
    if (tent) {
        pos.insert(pos.end(), {{3, 0, 0}, {4, 0, 0}, {4, 1, 0}, {3, 1, 0}, {3.5f, 0.5f, 1}});
        polys.insert(polys.end(), {{4, 8, 5}, {5, 8, 6}, {6, 8, 7}, {7, 8, 4}});
    }
    opsfix::Build(g, pos, polys);
}

TEST(HoleCaps, ACapCutAlongAnInsideEdgeTakesTheOtherDiagonal)
{
    for (const bool tent : {false, true}) {
        SCOPED_TRACE(tent ? "beside a tent" : "alone");
        KSVGeometry plain, mended;
        Sheet(plain, tent);
        Sheet(mended, tent);
        const int firstCap = plain.numPoly;
        ASSERT_EQ(plain.Modify_CloseHoles(100.0f, 255), 0);
        ASSERT_EQ(mended.Modify_CloseHoles(100.0f, 255), 0);
        ASSERT_EQ(plain.numPoly, firstCap + (tent ? 2 : 1));
        // The fault: the cap's cut gives the inside edge four polygons.
        ASSERT_EQ(plain.Modify_Triangulate(nullptr, 0, false), 0);
        ASSERT_EQ(opsfix::MaxEdgeUse(plain), 4);

        ASSERT_EQ(ksvops::TriangulateMendingCaps(mended, firstCap), 0);
        EXPECT_EQ(mended.numPoly, plain.numPoly);
        EXPECT_EQ(opsfix::MaxEdgeUse(mended), 2);
        EXPECT_EQ(opsfix::BorderEdgeCount(mended), 0);
        EXPECT_TRUE(opsfix::ConsistentlyOriented(mended));
        // The sheet and the tent keep their triangles, the tent's cap the
        // triangulation's cut: two triangles differ.
        const std::vector<Poly> a = opsfix::Polys(plain), b = opsfix::Polys(mended);
        int differ = 0;
        for (size_t p = 0; p < a.size(); ++p) {
            if (p < size_t(firstCap)) {
                EXPECT_EQ(a[p], b[p]) << p;
            }
            differ += a[p] != b[p] ? 1 : 0;
        }
        EXPECT_EQ(differ, 2);
    }
}

TEST(HoleCaps, WithoutCapsTheTriangulations)
{
    KSVGeometry plain, mended;
    opsfix::Cube(plain);
    opsfix::Cube(mended);
    ASSERT_EQ(plain.Modify_Triangulate(nullptr, 0, false), 0);
    ASSERT_EQ(ksvops::TriangulateMendingCaps(mended, mended.numPoly), 0);
    EXPECT_TRUE(opsfix::SameBytes(plain, mended));
}

}  // namespace
