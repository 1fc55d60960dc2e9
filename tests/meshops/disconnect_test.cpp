/*
 * Tests Modify_DisconnectPolygons in two forms. In the plain form every polygon corner gets a
 * vertex of its own. In the solid form every polygon is thickened into a closed slab made of a
 * bottom, a top and side quads. Each test builds a mesh with the fixture helpers, takes a Snapshot
 * or marks each vertex with its own index, runs the operation once and traces the new vertices
 * back to their sources. The last test sweeps memory limits and checks for refusal code 10, the
 * code for a polygon with an invalid index, and an empty mesh.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "mesh/mesh_fixtures.h"
#include "meshops/ops_util.h"
#include "meshops/shell_util.h"

using opsfix::Poly;

// The readers' call: every corner gets a vertex of its own carrying the data
// of the vertex it used; polygons and node data keep their order; a vertex no
// polygon used is gone.
TEST(Disconnect, PlainCube)
{
    KSVGeometry g;
    opsfix::Cube(g);
    // One extra vertex that no polygon uses.
    std::vector<KSVVector3f> pos(g.vertPos, g.vertPos + 8);
    pos.push_back({9, 9, 9});
    // Rebuilding from the nine positions with the cube's own polygons leaves vertex 8 used by no
    // polygon.
    opsfix::Build(g, pos, opsfix::Polys(g));
    opsfix::AddNodeData(g);
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, 9);
    g.vertUsrCol = ksvmem::Alloc<KSVColor4f>(g.memory, 9);
    g.vertUsrVec[1] = ksvmem::Alloc<KSVVector3f>(g.memory, 9);
    g.vertUsrFlt[3] = ksvmem::Alloc<float>(g.memory, 9);
    // Each per-vertex channel stores the vertex's own index, plus 10 for the user floats, so every
    // new vertex can be traced to the one it was copied from.
    for (int v = 0; v < 9; ++v) {
        const float f = static_cast<float>(v);
        g.vertMot[v] = {f, 0, 0};
        g.vertUsrCol[v] = {0, f, 0, 1};
        g.vertUsrVec[1][v] = {0, 0, f};
        g.vertUsrFlt[3][v] = 10 + f;
    }
    const opsfix::Snapshot before(g);
    const std::vector<Poly> oldPolys = before.polys;

    ASSERT_EQ(g.Modify_DisconnectPolygons(false, 2, 1.0f, 1.0f, 1.0f, 3), 0);
    // Six quads of four corners give 24 vertices; the unused ninth vertex is not copied.
    ASSERT_EQ(g.numVert, 24);
    ASSERT_EQ(g.numPoly, 6);
    EXPECT_TRUE(opsfix::IndicesValid(g));
    int k = 0;
    for (int p = 0; p < 6; ++p) {
        ASSERT_EQ(g.polyNumNodes[p], 4);
        for (int c = 0; c < 4; ++c, ++k) {
            const int old = oldPolys[p][c];
            // New vertices are numbered in corner order, so corner k names vertex k.
            EXPECT_EQ(g.polyVInd[k], k);
            EXPECT_EQ(g.vertPos[k].x, before.pos[3 * old]);
            EXPECT_EQ(g.vertPos[k].z, before.pos[3 * old + 2]);
            EXPECT_EQ(g.vertMot[k].x, static_cast<float>(old));
            EXPECT_EQ(g.vertUsrCol[k].g, static_cast<float>(old));
            EXPECT_EQ(g.vertUsrVec[1][k].z, static_cast<float>(old));
            EXPECT_EQ(g.vertUsrFlt[3][k], 10.0f + old);
        }
    }
    // User vector slot 0 was never allocated and is still null afterwards.
    EXPECT_EQ(g.vertUsrVec[0], nullptr);
    const opsfix::Snapshot after(g);
    // Node arrays compare equal as a whole because polygon order and corner order are kept.
    EXPECT_EQ(after.nrm, before.nrm);
    EXPECT_EQ(after.uvw, before.uvw);
    EXPECT_EQ(after.col, before.col);
    // No two polygons share a vertex any more.
    EXPECT_EQ(opsfix::BorderEdgeCount(g), 24);
}

// Solid form on one right triangle (0,0,0), (1,0,0), (0,1,0) facing +z:
// thickness scale per corner by mode, and the slab always faces outward.
TEST(Disconnect, SolidTriangle)
{
    const float r2 = std::sqrt(2.0f);
    struct Case
    {
        std::string name;
        float thickness, top, bottom;
        unsigned char source, mode;
        std::vector<float> topZ;  // z of the three top vertices
    };
    // Mode 1 at corner (1,0,0) has adjacent sides 1 and √2, so with thickness 1 its top sits at
    // 0.5·(1+√2) ≈ 1.207. Mode 2 with thickness 2 puts every corner at 2·(2+√2)/3 ≈ 2.276.
    const std::vector<Case> cases = {
        {"polygon normal, mode 0, scales 1", 1.0f, 1.0f, 1.0f, 1, 0, {1, 1, 1}},
        {"negative thickness: the copy below, no reversal", -1.0f, 1.0f, 1.0f, 1, 0, {-1, -1, -1}},
        {"mode 1: half the two adjacent sides", 1.0f, 1.0f, 1.0f, 1, 1, {1, 0.5f * (1 + r2), 0.5f * (1 + r2)}},
        {"mode 2: mean side length", 2.0f, 1.0f, 1.0f, 1, 2,
         {2 * (2 + r2) / 3, 2 * (2 + r2) / 3, 2 * (2 + r2) / 3}},
        {"mode 3: mean neighbour distance", 1.0f, 1.0f, 1.0f, 1, 3, {1, 0.5f * (1 + r2), 0.5f * (1 + r2)}},
        {"unknown mode: 1", 1.0f, 1.0f, 1.0f, 1, 9, {1, 1, 1}},
        {"node normals (length 2)", 1.0f, 1.0f, 1.0f, 0, 0, {2, 2, 2}},
        {"vertex normals (from the node normals)", 1.0f, 1.0f, 1.0f, 7, 0, {2, 2, 2}},
        {"top scale 0: top collapses to its centroid", 1.0f, 0.0f, 1.0f, 1, 0, {1, 1, 1}},
        {"bottom scale 2", 1.0f, 1.0f, 2.0f, 1, 0, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        ksvtest::MakeTriangle(g);
        ksvtest::SetNodeVectors(g, g.nodeNrm, {{0, 0, 2}, {0, 0, 2}, {0, 0, 2}});
        ksvtest::SetNodeVectors(g, g.nodeUvw, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
        ASSERT_EQ(g.Modify_DisconnectPolygons(true, c.source, c.thickness, c.top, c.bottom, c.mode), 0);
        ASSERT_EQ(g.numVert, 6);
        // Three base and three top vertices; a bottom and a top triangle plus three side quads.
        ASSERT_EQ(g.numPoly, 5);
        const std::vector<Poly> polys = opsfix::Polys(g);
        // Only the combined size of the two triangles is checked, not which of them comes first.
        EXPECT_EQ(polys[0].size() + polys[1].size(), 6u);
        for (int p = 2; p < 5; ++p) EXPECT_EQ(polys[p].size(), 4u);
        for (int j = 0; j < 3; ++j) {
            // Base vertices 0–2 stay at z 0, and their top copies are vertices 3–5.
            EXPECT_EQ(g.vertPos[j].z, 0.0f);
            EXPECT_NEAR(g.vertPos[3 + j].z, c.topZ[j], 1e-6f) << j;
        }
        const KSVVector3f centroid{1.0f / 3, 1.0f / 3, 0};
        if (c.top == 0.0f)
            for (int j = 3; j < 6; ++j) {
                EXPECT_NEAR(g.vertPos[j].x, centroid.x, 1e-6f);
                EXPECT_NEAR(g.vertPos[j].y, centroid.y, 1e-6f);
            }
        if (c.bottom == 2.0f) {
            // Bottom scale 2 pushes vertex 1 away from the centroid: x = 2·(1−1/3)+1/3 = 5/3.
            EXPECT_NEAR(g.vertPos[1].x, 2 * (1 - centroid.x) + centroid.x, 1e-6f);
        }
        // With a collapsed top the slab has no volume, so the shell and UVW checks are skipped.
        if (c.top != 0.0f) {
            shellfix::ExpectOutwardShell(g);
            // Side quads repeat the UVWs of their two base corners.
            std::set<float> sideU;
            // Nodes 6–17 are the twelve corners of the three side quads, which follow the two
            // triangles' six corners.
            for (int64_t k = 6; k < 18; ++k) sideU.insert(g.nodeUvw[k].x);
            EXPECT_EQ(sideU, (std::set<float>{0, 1, 2}));
        }
    }
}

// Every polygon of a cube becomes a closed slab of its own.
TEST(Disconnect, SolidCube)
{
    KSVGeometry g;
    opsfix::Cube(g);
    opsfix::AddNodeData(g, false, true, true);
    ASSERT_EQ(g.Modify_DisconnectPolygons(true, 1, 0.1f, 0.9f, 1.0f, 2), 0);
    // Each of the six faces gets eight vertices. It also gets a top, a bottom and four sides, so
    // there are 36 polygons with 144 corners.
    EXPECT_EQ(g.numVert, 48);
    EXPECT_EQ(g.numPoly, 24 + 12);
    EXPECT_EQ(g.GetNumNodes(), 144);
    shellfix::ExpectOutwardShell(g);
    EXPECT_EQ(g.nodeNrm, nullptr);
    // Six separate slabs.
    ASSERT_EQ(g._DynGetNumVertI(), 6);
}

TEST(Disconnect, RefusalsKeepMesh)
{
    for (bool solid : {false, true}) {
        SCOPED_TRACE(solid ? "solid" : "plain");
        std::set<int> codes;
        const int refused = opsfix::SweepMemoryLimit(
            [](KSVGeometry& g) {
                opsfix::Cube(g);
                opsfix::AddNodeData(g);
            },
            [&codes, solid](KSVGeometry& g) {
                const int rc = g.Modify_DisconnectPolygons(solid, 2, 0.5f, 1.0f, 1.0f, 3);
                // Only non-zero return codes are collected, so a refusal with 10 can be told apart
                // from other failures.
                if (rc != 0) codes.insert(rc);
                return rc;
            });
        EXPECT_GT(refused, 0);
        EXPECT_EQ(codes.count(10), 1u);
    }
    KSVGeometry g;
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 1, -1});
    const opsfix::Snapshot before(g);
    // A negative corner index makes the plain form return 138, and the snapshot shows the mesh is
    // unchanged.
    EXPECT_EQ(g.Modify_DisconnectPolygons(false, 2, 1.0f, 1.0f, 1.0f, 3), 138);
    EXPECT_TRUE(opsfix::Snapshot(g) == before);
    KSVGeometry empty;
    EXPECT_EQ(empty.Modify_DisconnectPolygons(true, 2, 1.0f, 1.0f, 1.0f, 3), 0);
}
