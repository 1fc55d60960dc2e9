#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "meshops/ops_util.h"
#include "meshops/shell_util.h"

namespace {

using opsfix::Poly;

int Straight(KSVGeometry& g, float depth) { return g.Modify_ExtrudeIsolatedPolygons(depth, 0, 0, 0.0f, 1, 0, 0, 0); }

void ExpectNear(const KSVVector3f& a, const KSVVector3f& b, float tol = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

}  // namespace

TEST(ExtrudeIsolated, OneQuadBecomesAnOutwardBox)
{
    struct Case
    {
        const char* what;
        float depth;
        Poly quad, cap;
        float capZ;
    };
    const Case cases[] = {
        // Outward: the quad turns into the bottom, the cap faces up.
        {"depth 1", 1.0f, {3, 2, 1, 0}, {4, 5, 6, 7}, 1.0f},
        // Inward: the quad keeps its winding as the top, the cap below is reversed.
        {"depth -1", -1.0f, {0, 1, 2, 3}, {7, 6, 5, 4}, -1.0f},
    };
    for (const Case& c : cases) {
        KSVGeometry g;
        ksvtest::MakeUnitSquare(g);
        ASSERT_EQ(Straight(g, c.depth), 0) << c.what;
        ASSERT_EQ(g.numVert, 8) << c.what;
        ASSERT_EQ(g.numPoly, 6) << c.what;
        const std::vector<Poly> polys = opsfix::Polys(g);
        EXPECT_EQ(polys[0], c.quad) << c.what;
        EXPECT_EQ(polys[5], c.cap) << c.what;
        for (int v = 0; v < 4; ++v) {
            ExpectNear(g.vertPos[4 + v], g.vertPos[v] + KSVVector3f{0, 0, c.capZ});
            EXPECT_EQ(polys[1 + v].size(), 4u) << c.what;
        }
        shellfix::ExpectOutwardShell(g);
        EXPECT_NEAR(shellfix::SignedVolume(g), 1.0, 1e-6) << c.what;
    }
}

TEST(ExtrudeIsolated, NodeDataOfBottomSidesAndCap)
{
    KSVGeometry g;
    ksvtest::MakeUnitSquare(g);
    opsfix::AddNodeData(g);  // node k: normal (0,0,1+k), uvw (k, k+.5, -k), colour (k, 2k, 3k, 1)
    ASSERT_EQ(Straight(g, 1.0f), 0);
    ASSERT_EQ(g.GetNumNodes(), 4 + 16 + 4);
    for (int j = 0; j < 4; ++j) {
        const float f = static_cast<float>(j);
        // Bottom: reversed corners, negated normals, UVWs and colours left in place.
        EXPECT_EQ(g.nodeNrm[j], (KSVVector3f{0, 0, -1 - f}));
        EXPECT_EQ(g.nodeUvw[j], (KSVVector3f{f, f + 0.5f, -f}));
        // Cap: the quad's own node data, corner by corner.
        EXPECT_EQ(g.nodeNrm[20 + j], (KSVVector3f{0, 0, 1 + f}));
        EXPECT_EQ(g.nodeUvw[20 + j], (KSVVector3f{f, f + 0.5f, -f}));
        EXPECT_EQ(g.nodeCol[20 + j].g, 2 * f);
    }
    // Side j: UVWs of corners j, j+1, j+1, j and the flat normal of the wall.
    const KSVVector3f wallNormals[4] = {{0, -1, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}};
    for (int j = 0; j < 4; ++j) {
        const int from[4] = {j, (j + 1) % 4, (j + 1) % 4, j};
        for (int k = 0; k < 4; ++k) {
            const int node = 4 + 4 * j + k;
            EXPECT_EQ(g.nodeUvw[node].x, static_cast<float>(from[k])) << "side " << j;
            EXPECT_EQ(g.nodeCol[node].r, static_cast<float>(from[k])) << "side " << j;
            ExpectNear(g.nodeNrm[node], wallNormals[j]);
        }
    }
}

TEST(ExtrudeIsolated, RoundedEdgesFollowQuarterCircles)
{
    KSVGeometry g;
    ksvtest::MakeUnitSquare(g);
    // K = 0: three rings; bevel 0.2 (absolute), depth 1.
    ASSERT_EQ(g.Modify_ExtrudeIsolatedPolygons(1.0f, 0, 1, 0.2f, 1, 0, 0, 0), 0);
    ASSERT_EQ(g.numVert, 4 + 3 * 4);
    ASSERT_EQ(g.numPoly, 1 + 3 * 4 + 1);
    const float d = 0.2f * std::sqrt(0.5f);  // the bevel along the corner bisector
    ExpectNear(g.vertPos[0], {d, d, 0});             // inset bottom
    ExpectNear(g.vertPos[4], {0, 0, 0.2f});          // end of the bottom arc
    ExpectNear(g.vertPos[8], {0, 0, 0.8f});          // start of the top arc
    ExpectNear(g.vertPos[12], {d, d, 1.0f});         // inset top
    ExpectNear(g.vertPos[14], {1 - d, 1 - d, 1.0f});
    shellfix::ExpectOutwardShell(g);

    // Bevels beyond half the depth or the neighbour distance are clamped to 0.4999 of the smaller.
    ksvtest::MakeUnitSquare(g);
    ASSERT_EQ(g.Modify_ExtrudeIsolatedPolygons(1.0f, 0, 1, 5.0f, 1, 0, 2, 0), 0);
    const float c = 0.4999f * std::sqrt(0.5f);
    ExpectNear(g.vertPos[0], {c, c, 0});
    shellfix::ExpectOutwardShell(g);

    // Extruded inward the rounded solid still faces outward.
    ksvtest::MakeUnitSquare(g);
    ASSERT_EQ(g.Modify_ExtrudeIsolatedPolygons(-1.0f, 0, 1, 0.2f, 1, 0, 3, 0), 0);
    shellfix::ExpectOutwardShell(g);
}

TEST(ExtrudeIsolated, SegmentsAreClampedTo0Through1024)
{
    const struct
    {
        int segments, rings;
    } cases[] = {{-5, 3}, {0, 3}, {1, 5}, {5000, 2051}};
    for (const auto& c : cases) {
        KSVGeometry g;
        ksvtest::MakeUnitSquare(g);
        ASSERT_EQ(g.Modify_ExtrudeIsolatedPolygons(1.0f, 0, 1, 0.1f, 1, 0, c.segments, 0), 0);
        EXPECT_EQ(g.numVert, 4 + 4 * c.rings) << c.segments;
        EXPECT_EQ(g.numPoly, 1 + 4 * c.rings + 1) << c.segments;
    }
}

TEST(ExtrudeIsolated, DepthScalesPerVertex)
{
    struct Case
    {
        const char* what;
        float scale;               // size of the square
        unsigned char relative;    // depth times the distance to the neighbours
        bool userFloats;           // depth times user float chunk 2
        float z[4];
    };
    const Case cases[] = {
        {"absolute", 2.0f, 0, false, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"relative", 2.0f, 1, false, {1.0f, 1.0f, 1.0f, 1.0f}},
        {"user floats", 1.0f, 0, true, {0.5f, 1.0f, 1.5f, 2.0f}},
    };
    for (const Case& c : cases) {
        KSVGeometry g;
        const float s = c.scale;
        opsfix::Build(g, {{0, 0, 0}, {s, 0, 0}, {s, s, 0}, {0, s, 0}}, {{0, 1, 2, 3}});
        g.vertUsrFlt[1] = opsfix::Copy(g.memory, std::vector<float>{1, 2, 3, 4});
        ASSERT_EQ(g.Modify_ExtrudeIsolatedPolygons(0.5f, c.userFloats ? 2 : 0, 0, 0.0f, 1, 0, 0, c.relative), 0);
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(g.vertPos[4 + j].z, c.z[j], 1e-6f) << c.what;
            EXPECT_EQ(g.vertUsrFlt[1][4 + j], g.vertUsrFlt[1][j]) << c.what;  // new vertices keep their user data
        }
    }
}

TEST(ExtrudeIsolated, OnlyIsolatedPolygonsAreExtruded)
{
    KSVGeometry g;
    // Two triangles sharing an edge, then a loose quad.
    opsfix::Build(g,
                  {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 0, 0}, {6, 0, 0}, {6, 1, 0}, {5, 1, 0}},
                  {{0, 1, 2}, {0, 2, 3}, {4, 5, 6, 7}});
    ASSERT_EQ(Straight(g, 1.0f), 0);
    EXPECT_EQ(g.numVert, 12);
    const std::vector<Poly> polys = opsfix::Polys(g);
    ASSERT_EQ(polys.size(), 3u + 5u);
    EXPECT_EQ(polys[0], (Poly{0, 1, 2}));
    EXPECT_EQ(polys[1], (Poly{0, 2, 3}));
    EXPECT_EQ(polys[2], (Poly{7, 6, 5, 4}));
    EXPECT_EQ(polys[7], (Poly{8, 9, 10, 11}));
}

TEST(ExtrudeIsolated, NothingToDo)
{
    // Shared vertices only: 0, mesh unchanged, derived data cleared.
    KSVGeometry g;
    ksvtest::MakeTwoTriangles(g);
    const opsfix::Snapshot before(g);
    ASSERT_NE(g._DynGetPolyNrm(), nullptr);
    EXPECT_EQ(Straight(g, 1.0f), 0);
    EXPECT_TRUE(opsfix::Snapshot(g) == before);
    EXPECT_EQ(g.dynPolyNrm, nullptr);

    // An illegal polygon: 137, nothing changed.
    opsfix::Build(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 1, 2}, {3, 3, 1}});
    const opsfix::Snapshot illegal(g);
    EXPECT_EQ(Straight(g, 1.0f), 137);
    EXPECT_TRUE(opsfix::Snapshot(g) == illegal);

    // No polygons.
    KSVGeometry empty;
    EXPECT_EQ(Straight(empty, 1.0f), 0);
}

TEST(ExtrudeIsolated, RefusedMemoryLeavesTheMeshUnchanged)
{
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            ksvtest::MakeUnitSquare(g);
            opsfix::AddNodeData(g);
        },
        [](KSVGeometry& g) { return g.Modify_ExtrudeIsolatedPolygons(1.0f, 0, 1, 0.1f, 1, 0, 2, 0); });
    EXPECT_GT(refused, 0);
}
