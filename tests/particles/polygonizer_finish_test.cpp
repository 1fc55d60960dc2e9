#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "particles/polygonizer_util.h"

using polytest::Cloud;

namespace {

// Polygon sides along each ordered edge.
std::map<std::pair<int, int>, int> DirectedSides(const KSVGeometry& g)
{
    std::map<std::pair<int, int>, int> sides;
    int64_t o = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int k = g.polyNumNodes[p];
        for (int j = 0; j < k; ++j) ++sides[{g.polyVInd[o + j], g.polyVInd[o + (j + 1) % k]}];
        o += k;
    }
    return sides;
}

// The edges of more than two polygons, or run twice the same way.
int NonManifoldEdges(const KSVGeometry& g)
{
    const auto sides = DirectedSides(g);
    int bad = 0;
    for (const auto& s : sides) {
        const auto back = sides.find({s.first.second, s.first.first});
        const int across = back == sides.end() ? 0 : back->second;
        bad += s.second > 1 || (s.first.first < s.first.second && s.second + across > 2);
    }
    return bad;
}

}  // namespace

// Scenes whose tile seams weld into edges of more than two polygons (a weld
// distance of a third of a cell): the finishing chain's edge repair takes
// them apart, and its triangulation must not put them back, on one thread
// or the team.
TEST(PolygonizerFinish, RepairedEdgesStayRepaired)
{
    for (const unsigned seed : {29u, 43u, 53u, 83u, 119u}) {
        Cloud cloud;
        cloud.pos = polytest::Ball(20 + seed % 30, 1.5f, {0.37f, 0.11f, -0.23f}, seed);
        cloud.rad = 0.25f + 0.05f * (seed % 5);
        cloud.fof = 0.1f;
        cloud.iso = 0.3f;
        for (const int threading : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " threading " << threading);
            KSVPolygonizer p;
            cloud.Attach(p);
            p.pzMethod = 2;
            p.pzResolution = 4.0f + seed % 4;
            p.pzTileSize = 6 + seed % 5;
            p.pzWeldFactor = 0.3f;
            p.threading = threading;
            KSVGeometry out;
            ASSERT_EQ(polytest::Build(p, out), 0);
            ASSERT_GT(out.numPoly, 0);
            EXPECT_EQ(NonManifoldEdges(out), 0);
        }
    }
}
