#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "meshops/ops_util.h"

using opsfix::Poly;

namespace {

// A flat ring of quads around the origin: `segs` vertices on the inner circle
// (radius 1) then `segs` on the outer one (radius 2); two border loops.
void Annulus(KSVGeometry& g, int segs)
{
    std::vector<KSVVector3f> pos;
    for (int r = 1; r <= 2; ++r)
        for (int i = 0; i < segs; ++i) {
            const double t = 6.283185307179586 * i / segs;
            pos.push_back({static_cast<float>(r * std::cos(t)), static_cast<float>(r * std::sin(t)), 0.0f});
        }
    std::vector<Poly> polys;
    for (int i = 0; i < segs; ++i) {
        const int j = (i + 1) % segs;
        polys.push_back({i, segs + i, segs + j, j});
    }
    opsfix::Build(g, pos, polys);
}

void CheckClosed(const KSVGeometry& g)
{
    EXPECT_EQ(opsfix::BorderEdgeCount(g), 0);
    EXPECT_TRUE(opsfix::ConsistentlyOriented(g));
    EXPECT_TRUE(opsfix::IndicesValid(g));
}

}  // namespace

TEST(CloseHoles, OpenCubeGetsItsTop)
{
    KSVGeometry g;
    opsfix::Cube(g, false);
    opsfix::AddNodeData(g, true, false, true);
    // Per-vertex data of the mesh before the call, from an identical mesh.
    KSVGeometry ref;
    opsfix::Cube(ref, false);
    opsfix::AddNodeData(ref, true, false, true);
    const KSVVector3f* vn = ref._DynGetVertNrm();
    const KSVColor4f* vc = ref._DynGetVertCol();
    ASSERT_TRUE(vn && vc);

    ASSERT_EQ(g.Modify_CloseHoles(-1.0f, 255), 0);
    ASSERT_EQ(g.numPoly, 6);
    EXPECT_EQ(opsfix::Polys(g)[5], (Poly{4, 5, 6, 7}));
    CheckClosed(g);
    EXPECT_EQ(g.nodeUvw, nullptr);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(g.nodeNrm[20 + c], vn[4 + c]);
        EXPECT_EQ(g.nodeCol[20 + c].g, vc[4 + c].g);
    }
    EXPECT_EQ(g.dynEdgeList, nullptr);
}

TEST(CloseHoles, LimitsAndNoWork)
{
    struct Case
    {
        std::string name;
        int shape;  // 0 open cube, 1 single triangle, 2 hexagon, 3 closed cube
        float extent;
        int corners;
        std::vector<Poly> added;  // the new polygons
        bool keepsCache;          // an early return leaves the derived data
    };
    const std::vector<Case> cases = {
        {"single triangle closed by its reverse", 1, -1.0f, 255, {{1, 0, 2}}, false},
        {"hexagon within the corner limit", 2, -1.0f, 6, {{1, 0, 5, 4, 3, 2}}, false},
        {"hexagon hole larger than the corner limit", 2, -1.0f, 5, {}, false},
        {"extent wide enough", 0, 1.0f, 255, {{4, 5, 6, 7}}, false},
        {"extent smaller than the hole", 0, 0.99f, 255, {}, false},
        {"extent NaN means no limit", 0, NAN, 255, {{4, 5, 6, 7}}, false},
        {"extent exactly 0 does nothing", 0, 0.0f, 255, {}, true},
        {"two corners do nothing", 0, -1.0f, 2, {}, true},
        {"closed cube has no hole", 3, -1.0f, 255, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        if (c.shape == 0 || c.shape == 3) opsfix::Cube(g, c.shape == 3);
        if (c.shape == 1) opsfix::Build(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
        if (c.shape == 2) {
            std::vector<KSVVector3f> pos;
            for (int i = 0; i < 6; ++i) pos.push_back({std::cos(i * 1.0471976f), std::sin(i * 1.0471976f), 0});
            opsfix::Build(g, pos, {{0, 1, 2, 3, 4, 5}});
        }
        const std::vector<Poly> before = opsfix::Polys(g);
        ASSERT_NE(g._DynGetPolyVIndOffset(), nullptr);
        EXPECT_EQ(g.Modify_CloseHoles(c.extent, static_cast<unsigned char>(c.corners)), 0);
        std::vector<Poly> expect = before;
        expect.insert(expect.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(opsfix::Polys(g), expect);
        EXPECT_EQ(g.dynPolyVIndOffset != nullptr, c.keepsCache);
        if (!c.added.empty()) CheckClosed(g);
    }
}

// Border loops of 255 vertices close as one polygon each; loops of 256 cannot.
TEST(CloseHoles, CornerLimitAtFullWidth)
{
    for (int segs : {255, 256}) {
        KSVGeometry g;
        Annulus(g, segs);
        ASSERT_EQ(g.Modify_CloseHoles(-1.0f, 255), 0);
        if (segs == 255) {
            ASSERT_EQ(g.numPoly, segs + 2);
            EXPECT_EQ(g.polyNumNodes[segs], 255);
            EXPECT_EQ(g.polyNumNodes[segs + 1], 255);
            CheckClosed(g);
        } else {
            EXPECT_EQ(g.numPoly, segs);
            EXPECT_EQ(opsfix::BorderEdgeCount(g), 2 * segs);
        }
    }
}

// A sphere with both polar caps cut off: two holes, each closed facing out.
TEST(CloseHoles, SphereWithTwoHoles)
{
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 10, 16, false);
    polys.erase(polys.begin(), polys.begin() + 16);  // north fan
    polys.resize(polys.size() - 16);                 // south fan
    KSVGeometry g;
    opsfix::Build(g, pos, polys);
    ASSERT_EQ(opsfix::BorderEdgeCount(g), 32);
    ASSERT_EQ(g.Modify_CloseHoles(-1.0f, 255), 0);
    ASSERT_EQ(g.numPoly, static_cast<int>(polys.size()) + 2);
    EXPECT_EQ(g.polyNumNodes[g.numPoly - 1], 16);
    CheckClosed(g);
    // The north hole (lower vertex numbers) is closed first and faces up.
    ASSERT_NE(g._DynGetPolyNrm(), nullptr);
    EXPECT_GT(g.dynPolyNrm[g.numPoly - 2].z, 0.99f);
    EXPECT_LT(g.dynPolyNrm[g.numPoly - 1].z, -0.99f);
}

TEST(CloseHoles, RefusedMemoryKeepsPolygons)
{
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            opsfix::Cube(g, false);
            opsfix::AddNodeData(g);
        },
        [](KSVGeometry& g) { return g.Modify_CloseHoles(-1.0f, 255); });
    EXPECT_GT(refused, 0);
}

// Two holes touching at vertex 12 of a 4 x 4 grid of quads (cells (1,1) and
// (2,2) missing): the walk that reaches 12 with three free border edges there
// gives up, so the first hole stays open; the second hole's loop starts at 12
// and closes. The outer border closes as one polygon.
TEST(CloseHoles, HolesTouchingAtOneVertex)
{
    std::vector<KSVVector3f> pos;
    for (int y = 0; y <= 4; ++y)
        for (int x = 0; x <= 4; ++x) pos.push_back({static_cast<float>(x), static_cast<float>(y), 0});
    std::vector<Poly> polys;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            if (!(x == 1 && y == 1) && !(x == 2 && y == 2)) {
                const int a = y * 5 + x;
                polys.push_back({a, a + 1, a + 6, a + 5});
            }
    KSVGeometry g;
    opsfix::Build(g, pos, polys);
    ASSERT_EQ(g.Modify_CloseHoles(-1.0f, 255), 0);
    ASSERT_EQ(g.numPoly, 16);
    const std::vector<Poly> now = opsfix::Polys(g);
    EXPECT_EQ(now[14].size(), 16u);
    EXPECT_EQ(now[15], (Poly{12, 13, 18, 17}));
    EXPECT_EQ(opsfix::BorderEdgeCount(g), 4);
    EXPECT_TRUE(opsfix::ConsistentlyOriented(g));
}
