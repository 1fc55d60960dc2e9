#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "meshops/ops_util.h"
#include "meshops/roads_util.h"

using opsfix::Poly;

namespace {

// Vertices 0 and 1 are the ends of the edge under repair; the others are the
// apexes of the polygons around it.
std::vector<KSVVector3f> Fan(int apexes)
{
    std::vector<KSVVector3f> p = {{0, 0, 0}, {2, 0, 0}};
    for (int i = 0; i < apexes; ++i) p.push_back({1, static_cast<float>(i + 1), static_cast<float>(i % 2)});
    return p;
}

struct Case
{
    std::string name;
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    bool nonManifold, doubleEdges;
    std::vector<Poly> expect;  // empty: unchanged, derived data kept
    int added;                 // new vertices, all at the midpoint of 0 and 1
};

}  // namespace

TEST(NonManifold, RepairsAndPairing)
{
    const std::vector<Case> cases = {
        {"four polygons, alternating: two pairs", Fan(4), {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {1, 0, 5}}, true, false,
         {{0, 6, 1, 2}, {1, 6, 0, 3}, {0, 7, 1, 4}, {1, 7, 0, 5}}, 2},
        {"three polygons a-b, a-b, b-a: first and third pair", Fan(3), {{0, 1, 2}, {0, 1, 3}, {1, 0, 4}}, true, false,
         {{0, 5, 1, 2}, {0, 6, 1, 3}, {1, 5, 0, 4}}, 2},
        {"double edge: each triangle its own midpoint", Fan(2), {{0, 1, 2}, {0, 1, 3}}, false, true,
         {{0, 4, 1, 2}, {0, 5, 1, 3}}, 2},
        {"double edge found from the later corner", Fan(2), {{2, 0, 1}, {1, 3, 0}}, true, true,
         {{2, 0, 4, 1}, {1, 3, 0, 5}}, 2},
        {"double-edge switch ignores non-manifold edges", Fan(4), {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {1, 0, 5}}, false,
         true, {}, 0},
        {"non-manifold switch ignores double edges", Fan(2), {{0, 1, 2}, {0, 1, 3}}, true, false, {}, 0},
        {"both switches off", Fan(2), {{0, 1, 2}, {0, 1, 3}}, false, false, {}, 0},
        {"manifold pair untouched", Fan(2), {{0, 1, 2}, {1, 0, 3}}, true, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        opsfix::Build(g, c.pos, c.polys);
        ASSERT_NE(g._DynGetEdges(), nullptr);
        EXPECT_EQ(g.Modify_CheckAndFixNonManifoldEdges(c.nonManifold, c.doubleEdges), 0);
        if (c.expect.empty()) {
            EXPECT_EQ(opsfix::Polys(g), c.polys);
            EXPECT_EQ(g.numVert, static_cast<int>(c.pos.size()));
            EXPECT_NE(g.dynEdgeList, nullptr);
            continue;
        }
        EXPECT_EQ(opsfix::Polys(g), c.expect);
        ASSERT_EQ(g.numVert, static_cast<int>(c.pos.size()) + c.added);
        for (int v = static_cast<int>(c.pos.size()); v < g.numVert; ++v) EXPECT_EQ(g.vertPos[v], (KSVVector3f{1, 0, 0}));
        EXPECT_EQ(g.dynEdgeList, nullptr);
        // The repaired edge is gone; nothing is used by more than two polygons.
        EXPECT_EQ(opsfix::EdgeUses(g).count({0, 1}), 0u);
        EXPECT_LE(opsfix::MaxEdgeUse(g), 2);
        EXPECT_TRUE(opsfix::ConsistentlyOriented(g));
        EXPECT_TRUE(opsfix::IndicesValid(g));
    }
}

// Vertex data of the new vertices is the average of the edge's ends; node
// data of an inserted corner is the average of the two corners around it, the
// normal renormalised unless it cancels out.
TEST(NonManifold, CarriesVertexAndNodeData)
{
    KSVGeometry g;
    opsfix::Build(g, Fan(2), {{0, 1, 2}, {0, 1, 3}});
    const int v = g.numVert;
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, v);
    g.vertUsrCol = ksvmem::Alloc<KSVColor4f>(g.memory, v);
    g.vertUsrVec[1] = ksvmem::Alloc<KSVVector3f>(g.memory, v);
    g.vertUsrFlt[3] = ksvmem::Alloc<float>(g.memory, v);
    for (int i = 0; i < v; ++i) {
        const float f = static_cast<float>(i);
        g.vertMot[i] = {f, 0, 0};
        g.vertUsrCol[i] = {f, f, f, 2 * f};
        g.vertUsrVec[1][i] = {0, f, 0};
        g.vertUsrFlt[3][i] = 10 * f;
    }
    opsfix::AddNodeData(g);
    g.nodeNrm[0] = {0, 0, 1};   // polygon 0: opposite normals at the edge's corners
    g.nodeNrm[1] = {0, 0, -1};
    g.nodeNrm[3] = {0, 3, 0};   // polygon 1: two normals that average to a diagonal
    g.nodeNrm[4] = {4, 0, 0};
    ASSERT_EQ(g.Modify_CheckAndFixNonManifoldEdges(true, true), 0);
    ASSERT_EQ(g.numVert, 6);
    for (int n : {4, 5}) {
        EXPECT_EQ(g.vertMot[n], (KSVVector3f{0.5f, 0, 0}));
        EXPECT_EQ(g.vertUsrCol[n].a, 1.0f);
        EXPECT_EQ(g.vertUsrVec[1][n], (KSVVector3f{0, 0.5f, 0}));
        EXPECT_EQ(g.vertUsrFlt[3][n], 5.0f);
    }
    EXPECT_EQ(g.vertUsrVec[0], nullptr);
    // Polygon 0 is (0, 4, 1, 2): node 1 is the insertion.
    EXPECT_EQ(g.nodeNrm[1], (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(g.nodeUvw[1], (KSVVector3f{0.5f, 1.0f, -0.5f}));
    EXPECT_EQ(g.nodeCol[1].b, 1.5f);
    // Polygon 1 is (0, 5, 1, 3): node 5 is the insertion.
    EXPECT_NEAR(g.nodeNrm[5].x, 0.8f, 1e-6f);
    EXPECT_NEAR(g.nodeNrm[5].y, 0.6f, 1e-6f);
    EXPECT_EQ(g.nodeUvw[5], (KSVVector3f{3.5f, 4.0f, -3.5f}));
}

// A polygon on two repaired edges gains a corner after each edge's start.
TEST(NonManifold, PolygonOnTwoRepairedEdges)
{
    // Quad 0-1-2-3 shares 0->1 with triangle (0,1,4) and 2->3 with (2,3,5):
    // two double edges.
    KSVGeometry g;
    opsfix::Build(g, {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {1, -1, 1}, {1, 3, 1}},
                  {{0, 1, 2, 3}, {0, 1, 4}, {2, 3, 5}});
    ASSERT_EQ(g.Modify_CheckAndFixNonManifoldEdges(false, true), 0);
    EXPECT_EQ(opsfix::Polys(g), (std::vector<Poly>{{0, 6, 1, 2, 8, 3}, {0, 7, 1, 4}, {2, 9, 3, 5}}));
    EXPECT_EQ(g.vertPos[8], (KSVVector3f{1, 2, 0}));
    EXPECT_LE(opsfix::MaxEdgeUse(g), 2);
}

// A repair that would give a polygon more than 255 corners is refused as a
// whole; the mesh stays as it was.
TEST(NonManifold, CornerLimitRefused)
{
    for (int k : {254, 255}) {
        std::vector<KSVVector3f> pos;
        Poly big;
        for (int i = 0; i < k; ++i) {
            const float t = 6.2831853f * i / k;
            pos.push_back({std::cos(t), std::sin(t), 0});
            big.push_back(i);
        }
        pos.push_back({0.5f, 0.5f, 1});
        KSVGeometry g;
        opsfix::Build(g, pos, {big, {0, 1, k}});  // same direction along 0->1
        const int rc = g.Modify_CheckAndFixNonManifoldEdges(true, true);
        if (k == 254) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(g.polyNumNodes[0], 255);
            EXPECT_TRUE(opsfix::IndicesValid(g));
        } else {
            EXPECT_EQ(rc, 149);
            EXPECT_EQ(g.numVert, k + 1);
            EXPECT_EQ(g.polyNumNodes[0], 255);
            EXPECT_EQ(opsfix::Polys(g)[1], (Poly{0, 1, k}));
        }
    }
}

TEST(NonManifold, RefusedMemoryKeepsMesh)
{
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            opsfix::Build(g, Fan(4), {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {1, 0, 5}, {2, 3, 4}});
            opsfix::AddNodeData(g);
            g.vertMot = ksvmem::AllocZero<KSVVector3f>(g.memory, g.numVert);
            g.vertUsrFlt[2] = ksvmem::AllocZero<float>(g.memory, g.numVert);
        },
        [](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); });
    EXPECT_GT(refused, 0);
}

// A closed sphere with a fin of extra triangles glued along a ring of edges:
// after the repair no edge has more than two polygons and all indices hold.
TEST(NonManifold, SphereWithFins)
{
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 8, 12, false);
    const int apex = static_cast<int>(pos.size());
    pos.push_back({0, 0, 3});
    for (int j = 0; j < 12; ++j) polys.push_back({1 + j, 1 + (j + 1) % 12, apex});  // along ring 1, same way round
    KSVGeometry g;
    opsfix::Build(g, pos, polys);
    ASSERT_GT(opsfix::MaxEdgeUse(g), 2);
    ASSERT_EQ(g.Modify_CheckAndFixNonManifoldEdges(true, true), 0);
    EXPECT_LE(opsfix::MaxEdgeUse(g), 2);
    EXPECT_TRUE(opsfix::IndicesValid(g));
    EXPECT_EQ(g.numPoly, static_cast<int>(polys.size()));
    EXPECT_GT(g.numVert, static_cast<int>(pos.size()));
}

namespace {

// Outward faces of the tetrahedron on vertices a, b, c, d.
void AddTetrahedron(std::vector<Poly>& polys, const std::vector<KSVVector3f>& pos, int a, int b, int c, int d)
{
    const KSVVector3f n = (pos[b] - pos[a]).Cross(pos[c] - pos[a]);
    if (n.Dot(pos[d] - pos[a]) > 0) std::swap(b, c);
    for (const Poly& f : {Poly{a, b, c}, Poly{a, d, b}, Poly{b, d, c}, Poly{c, d, a}}) polys.push_back(f);
}

// Every edge in exactly two polygons, once each way.
void ExpectClosed(const KSVGeometry& g)
{
    const auto uses = opsfix::DirectedUses(g);
    for (const auto& e : uses) {
        EXPECT_EQ(e.second, 1) << e.first.first << "-" << e.first.second;
        EXPECT_EQ(uses.count({e.first.second, e.first.first}), 1u)
            << e.first.first << "-" << e.first.second << " has no way back";
    }
}

}  // namespace

// The triangulation that follows a repair must not cut the repaired polygons
// along the edge the repair took away: two tetrahedra sharing an edge, in
// every order of their faces' corners, stay closed through both.
TEST(NonManifold, RepairHoldsThroughTriangulation)
{
    const std::vector<KSVVector3f> pos = {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0.2f}, {0.4f, 0.6f, 1}, {0.6f, -1, 0.1f},
                                          {0.5f, -0.4f, -1}};
    for (int rot = 0; rot < 81; ++rot) {
        std::vector<Poly> polys;
        AddTetrahedron(polys, pos, 0, 1, 2, 3);
        AddTetrahedron(polys, pos, 0, 1, 4, 5);
        // Each face around the shared edge starts at another corner.
        int r = rot, f = 0;
        for (Poly& p : polys) {
            const bool onEdge = std::count(p.begin(), p.end(), 0) && std::count(p.begin(), p.end(), 1);
            if (!onEdge) continue;
            std::rotate(p.begin(), p.begin() + r % 3, p.end());
            r /= 3;
            ++f;
        }
        ASSERT_EQ(f, 4);
        SCOPED_TRACE("rotation " + std::to_string(rot));
        KSVGeometry g;
        opsfix::Build(g, pos, polys);
        ASSERT_EQ(g.Modify_CheckAndFixNonManifoldEdges(true, true), 0);
        EXPECT_LE(opsfix::MaxEdgeUse(g), 2);
        ASSERT_EQ(g.Modify_Triangulate(nullptr, 0, false), 0);
        for (const Poly& p : opsfix::Polys(g)) EXPECT_EQ(p.size(), 3u);
        EXPECT_LE(opsfix::MaxEdgeUse(g), 2);
        ExpectClosed(g);
    }
}

// Many pairs of tetrahedra, their faces on the shared edges in every order
// of corners, repaired: the triangulation's roads (few polygons split among
// many, the blocks rebuilt, on one thread or a team, the cache's flags)
// give the same closed mesh, node data carried along.
TEST(NonManifold, RepairedClustersSameOnEveryRoad)
{
    const std::vector<KSVVector3f> unit = {{0, 0, 0},     {1, 0, 0},        {0.5f, 1, 0.2f},
                                           {0.4f, 0.6f, 1}, {0.6f, -1, 0.1f}, {0.5f, -0.4f, -1}};
    const ksvtest::SmallTeamGrain grain;
    for (const int clusters : {60, 1500}) {
        SCOPED_TRACE(clusters);
        std::vector<KSVVector3f> pos;
        std::vector<Poly> polys;
        for (int c = 0; c < clusters; ++c) {
            const int first = static_cast<int>(pos.size());
            for (const KSVVector3f& u : unit) pos.push_back({u.x + 3.0f * (c % 40), u.y + 3.0f * (c / 40), u.z});
            std::vector<Poly> own;
            AddTetrahedron(own, pos, first, first + 1, first + 2, first + 3);
            AddTetrahedron(own, pos, first, first + 1, first + 4, first + 5);
            int r = c % 81;
            for (Poly& p : own) {
                if (std::count(p.begin(), p.end(), first) && std::count(p.begin(), p.end(), first + 1)) {
                    std::rotate(p.begin(), p.begin() + r % 3, p.end());
                    r /= 3;
                }
                polys.push_back(p);
            }
        }
        KSVGeometry source;
        opsfix::Build(source, pos, polys);
        ASSERT_EQ(source.Modify_CheckAndFixNonManifoldEdges(true, true), 0);
        opsfix::AddNodeData(source);
        KSVGeometry general;
        roadsfix::CopyMesh(source, general);
        ASSERT_EQ(ksvops::TriangulateGeneral(general, nullptr, 0, false), 0);
        EXPECT_LE(opsfix::MaxEdgeUse(general), 2);
        ExpectClosed(general);
        for (const bool team : {false, true}) {
            KSVGeometry g;
            roadsfix::CopyMesh(source, g);
            g.threading = team ? ksv_threadingMulti : ksv_threadingSingle;
            ASSERT_EQ(g.Modify_Triangulate(nullptr, 0, false), 0);
            g.threading = ksv_threadingSingle;
            EXPECT_EQ(roadsfix::Difference(g, general), "") << "team " << team;
        }
    }
}
