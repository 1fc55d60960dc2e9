/*
 * Tests two mesh operations: reversing the corner order of every polygon, and removing interior
 * islands. Reversal must move each corner's node data (uvw, colour, normal) with the corner. When
 * asked, it also negates node normals, so two negating passes restore the exact bits. It drops
 * cached vertex and polygon normals, so the next request is computed facing the other way.
 * Interior removal is checked on nested and separate spheres facing in or out, under the area test
 * and the neighbour test, with one thread and several, and under refused memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "meshops/ops_util.h"

using opsfix::Poly;

namespace {

// Spheres of 8 x 12 triangles; the i-th is inward when inward[i].
void Spheres(KSVGeometry& g, const std::vector<std::pair<KSVVector3f, float>>& where, const std::vector<bool>& inward)
{
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    for (size_t i = 0; i < where.size(); ++i)
        opsfix::SphereArrays(pos, polys, where[i].first, where[i].second, 8, 12, inward[i]);
    opsfix::Build(g, pos, polys);
}

// Triangles in one 8 x 12 sphere: 2 * 12 * 7 = 168. Spheres appends sphere after sphere, so the
// outer sphere of a case holds polygons 0 to 167.
constexpr int kSpherePolys = 2 * 12 * 7;

}  // namespace

TEST(Invert, ReversesCornersWithTheirData)
{
    KSVGeometry g;
    opsfix::Build(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 1, 2, 3}});
    opsfix::AddNodeData(g);
    g.Modify_InvertVertexIndicesOrderOfPolygons(false);
    EXPECT_EQ(opsfix::Polys(g), (std::vector<Poly>{{2, 1, 0}, {3, 2, 1, 0}}));
    // Node k held the data of node k; after reversal node 0 has node 2's, node 3 node 6's.
    EXPECT_EQ(g.nodeUvw[0].x, 2.0f);
    EXPECT_EQ(g.nodeUvw[3].x, 6.0f);
    EXPECT_EQ(g.nodeCol[4].r, 5.0f);
    EXPECT_EQ(g.nodeNrm[1].z, 2.0f);
}

TEST(Invert, TwiceWithNegationRestoresBits)
{
    KSVGeometry g;
    opsfix::Build(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 2, 0}}, {{0, 1, 2, 3, 4}, {0, 2, 3}});
    opsfix::AddNodeData(g);
    // x is +0.0 and y is -0.0. After one negating pass x must read -0.0 and y +0.0, which only a
    // sign-bit or byte check can tell apart.
    g.nodeNrm[0] = {0.0f, -0.0f, 0.25f};
    const opsfix::Snapshot before(g);
    // Eight nodes: the five corners of the pentagon plus the three of the triangle. The raw bytes
    // are kept so that memcmp catches a flipped zero sign, which == would miss.
    std::vector<KSVVector3f> bits(g.nodeNrm, g.nodeNrm + 8);
    g.Modify_InvertVertexIndicesOrderOfPolygons(true);
    EXPECT_TRUE(std::signbit(g.nodeNrm[4].x));  // old node 0, now the last of polygon 0
    EXPECT_FALSE(std::signbit(g.nodeNrm[4].y));
    g.Modify_InvertVertexIndicesOrderOfPolygons(true);
    EXPECT_TRUE(opsfix::Snapshot(g) == before);
    EXPECT_EQ(std::memcmp(bits.data(), g.nodeNrm, bits.size() * sizeof(KSVVector3f)), 0);
}

TEST(Invert, WithoutNodeNormalsOnlyReverses)
{
    KSVGeometry g;
    opsfix::Build(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{0, 1, 2}});
    g.Modify_InvertVertexIndicesOrderOfPolygons(true);
    EXPECT_EQ(opsfix::Polys(g), (std::vector<Poly>{{2, 1, 0}}));
    EXPECT_EQ(g.nodeNrm, nullptr);
}

// The inversion drops every cached datum, so the next normal is the new one.
TEST(Invert, LeavesNoStaleNormals)
{
    KSVGeometry g;
    opsfix::Build(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{0, 1, 2}});
    // Corners 0, 1, 2 run counterclockwise in the xy plane, so the cached vertex normal points
    // along +z. After reversal it must point along -z.
    ASSERT_NE(g._DynGetVertNrm(), nullptr);
    ASSERT_GT(g.dynVertNrm[0].z, 0.99f);
    g.Modify_InvertVertexIndicesOrderOfPolygons(true);
    EXPECT_EQ(g.dynVertNrm, nullptr);
    EXPECT_EQ(g.dynPolyNrm, nullptr);
    ASSERT_NE(g._DynGetVertNrm(), nullptr);
    EXPECT_LT(g.dynVertNrm[0].z, -0.99f);
}

TEST(RemoveInteriors, DecidesPerIsland)
{
    struct Case
    {
        std::string name;
        std::vector<bool> inward;  // outer sphere (radius 2), inner sphere (radius 1)
        bool areaTest;
        int keptPolys;  // -1: mesh cleared
    };
    const std::vector<Case> cases = {
        {"shell: inner wall goes (area test)", {false, true}, true, kSpherePolys},
        {"shell: inner wall goes (neighbour test)", {false, true}, false, kSpherePolys},
        {"two outward spheres stay (area test)", {false, false}, true, 2 * kSpherePolys},
        {"two outward spheres stay (neighbour test)", {false, false}, false, 2 * kSpherePolys},
        {"everything inward: cleared", {true, true}, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        Spheres(g, {{{0, 0, 0}, 2.0f}, {{0, 0, 0}, 1.0f}}, c.inward);
        // Set after building and before removal. The cleared case checks that emptying the mesh
        // does not reset the threading mode.
        g.threading = ksv_threadingMulti;
        const int verts = g.numVert;
        const std::vector<Poly> all = opsfix::Polys(g);
        const std::vector<Poly> outer(all.begin(), all.begin() + kSpherePolys);
        // Fills the normal cache first, so the final check can see that it survives only in the
        // cases where no polygon was removed.
        ASSERT_NE(g._DynGetVertNrm(), nullptr);
        EXPECT_EQ(g.Modify_RemoveInteriors(c.areaTest), 0);
        if (c.keptPolys < 0) {
            EXPECT_EQ(g.numVert, 0);
            EXPECT_EQ(g.numPoly, 0);
            EXPECT_EQ(g.vertPos, nullptr);
            EXPECT_EQ(g.threading, ksv_threadingMulti);
            continue;
        }
        ASSERT_EQ(g.numPoly, c.keptPolys);
        EXPECT_EQ(g.numVert, verts);  // removed islands leave their vertices
        const std::vector<Poly> now = opsfix::Polys(g);
        EXPECT_TRUE(std::equal(outer.begin(), outer.end(), now.begin()));
        // Only the two-outward-spheres cases remove nothing. Every other kept case must have
        // dropped the cached normals.
        EXPECT_EQ(g.dynVertNrm != nullptr, c.keptPolys == 2 * kSpherePolys) << "no work keeps derived data";
    }
}

// A flat open patch has every neighbour in its tangent plane: never interior
// in the neighbour test, whichever way it faces.
TEST(RemoveInteriors, FlatPatchStaysInNeighbourTest)
{
    // Reversing the patch without negation tests both facings. Since the patch is flat, neither
    // facing may count as interior.
    for (bool flip : {false, true}) {
        KSVGeometry g;
        opsfix::Build(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}},
                      {{0, 1, 2, 3}, {1, 4, 5, 2}});
        if (flip) g.Modify_InvertVertexIndicesOrderOfPolygons(false);
        EXPECT_EQ(g.Modify_RemoveInteriors(false), 0);
        EXPECT_EQ(g.numPoly, 2);
    }
}

// Many islands over several threads decide exactly as one thread does.
TEST(RemoveInteriors, ThreadingModesAgree)
{
    std::vector<std::pair<KSVVector3f, float>> where;
    std::vector<bool> inward;
    // Spheres sit 3 apart along x with radii 1 to 1.36, so none overlap. With i % 3 == 1 inward,
    // 12 of the 37 go and 25 stay.
    for (int i = 0; i < 37; ++i) {
        where.push_back({{static_cast<float>(3 * i), 0, 0}, 1.0f + 0.01f * i});
        inward.push_back(i % 3 == 1);
    }
    for (bool areaTest : {true, false}) {
        KSVGeometry single, multi;
        Spheres(single, where, inward);
        Spheres(multi, where, inward);
        multi.threading = ksv_threadingMulti;
        ASSERT_EQ(single.Modify_RemoveInteriors(areaTest), 0);
        ASSERT_EQ(multi.Modify_RemoveInteriors(areaTest), 0);
        EXPECT_EQ(single.numPoly, 25 * kSpherePolys);
        EXPECT_EQ(opsfix::Polys(single), opsfix::Polys(multi));
    }
}

TEST(RemoveInteriors, RefusedMemoryKeepsPolygons)
{
    // The builder makes a coarser 3 x 4 shell of two spheres, the inner one facing inward. The
    // count returned must be positive.
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            std::vector<KSVVector3f> pos;
            std::vector<Poly> polys;
            opsfix::SphereArrays(pos, polys, {0, 0, 0}, 2.0f, 3, 4, false);
            opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 3, 4, true);
            opsfix::Build(g, pos, polys);
        },
        [](KSVGeometry& g) { return g.Modify_RemoveInteriors(true); });
    EXPECT_GT(refused, 0);
}
