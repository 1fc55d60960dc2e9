// Border marks from the polygons' sides against the edge tables' marks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVBorderMarks.h"
#include "meshops/ops_util.h"
#include "meshops/roads_util.h"

namespace {

using opsfix::Poly;

// The marks of the edge tables: ends of edges that one polygon uses.
std::vector<unsigned char> TableMarks(const KSVGeometry& source)
{
    KSVGeometry g;
    roadsfix::CopyMesh(source, g);
    EXPECT_NE(g._DynGetEdges(), nullptr);
    std::vector<unsigned char> m(size_t(g.numVert) + 1, 7);
    EXPECT_EQ(g.GetBorderVertexMarks(m.data()), 0);
    m.pop_back();
    return m;
}

TEST(BorderMarksBySides, SmallMeshes)
{
    struct Case
    {
        const char* name;
        std::vector<Poly> polys;
        std::vector<unsigned char> marks;
    } cases[] = {
        {"one triangle", {{0, 1, 2}}, {1, 1, 1, 0, 0}},
        {"closed tetrahedron", {{0, 1, 2}, {0, 3, 1}, {1, 3, 2}, {2, 3, 0}}, {0, 0, 0, 0, 0}},
        // Edge 0-1 used three times and 1-2 twice the same way: neither is a
        // border, the fins' outer edges are.
        {"fin on a shared edge", {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {1, 2, 0}}, {1, 1, 0, 1, 1}},
        {"quad beside a triangle", {{0, 1, 2, 3}, {1, 4, 2}}, {1, 1, 1, 1, 1}},
        {"vertex no polygon uses", {{0, 1, 2}, {2, 1, 3}}, {1, 1, 1, 1, 0}},
    };
    const std::vector<KSVVector3f> pos{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}, {2, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        opsfix::Build(g, pos, c.polys);
        std::vector<unsigned char> m(pos.size(), 7);
        ASSERT_TRUE(ksvops::BorderMarksBySides(g, m.data()));
        EXPECT_EQ(m, c.marks);
        EXPECT_EQ(m, TableMarks(g));
    }
}

// Discs of m triangles around a hub, closed or open, the hub numbered first
// (its list holds every spoke, twice where two triangles share it: past
// eight ends and within) or last (its list empty, each rim vertex's short).
TEST(BorderMarksBySides, FansAroundAHubOfEveryValence)
{
    for (const int m : {3, 4, 5, 8, 9, 17})
        for (const bool closed : {true, false})
            for (const bool hubFirst : {true, false}) {
                SCOPED_TRACE(::testing::Message() << m << " triangles, closed " << closed << ", hub first " << hubFirst);
                const int rim = closed ? m : m + 1, hub = hubFirst ? 0 : rim;
                auto rimVertex = [&](int i) { return (hubFirst ? 1 : 0) + i % rim; };
                std::vector<KSVVector3f> pos(size_t(rim) + 1);
                for (int i = 0; i < rim; ++i) {
                    const float a = 6.2831853f * float(i) / float(closed ? rim : rim + 1);
                    pos[size_t(rimVertex(i))] = {std::cos(a), std::sin(a), 0.1f * float(i % 3)};
                }
                pos[size_t(hub)] = {0.0f, 0.0f, 0.5f};
                std::vector<Poly> polys;
                for (int i = 0; i < m; ++i) polys.push_back({hub, rimVertex(i), rimVertex(i + 1)});
                KSVGeometry g;
                opsfix::Build(g, pos, polys);
                std::vector<unsigned char> m1(pos.size(), 7);
                ASSERT_TRUE(ksvops::BorderMarksBySides(g, m1.data()));
                // The rim is the border; the hub is on it when the fan is open.
                std::vector<unsigned char> want(pos.size(), 1);
                want[size_t(hub)] = closed ? 0 : 1;
                EXPECT_EQ(m1, want);
                EXPECT_EQ(m1, TableMarks(g));
            }
}

// Random meshes with holes, flips, doubled polygons and fins: the same marks
// as the tables; meshes with illegal polygons are refused or marked alike.
TEST(BorderMarksBySides, RandomMeshesMarkAsTheTables)
{
    std::mt19937 rng(77);
    roadsfix::Options opt;
    opt.maxSide = 14;
    int served = 0, marked = 0;
    for (int i = 0; i < 120; ++i) {
        KSVGeometry g;
        roadsfix::RandomMesh(g, rng, i % 4 == 3 ? roadsfix::Kind::Hostile : roadsfix::Kind::Clean, opt);
        std::vector<unsigned char> m(size_t(g.numVert) + 1, 7);
        if (!ksvops::BorderMarksBySides(g, m.data())) {
            EXPECT_EQ(i % 4, 3) << "mesh " << i;
            continue;
        }
        EXPECT_EQ(m.back(), 7) << "mesh " << i;
        m.pop_back();
        ASSERT_EQ(m, TableMarks(g)) << "mesh " << i;
        ++served;
        for (unsigned char x : m) marked += x;
    }
    EXPECT_GE(served, 90);
    EXPECT_GT(marked, 1000);
}

}  // namespace
