/*
 * Tests Modify_Push and Modify_Extrude, and runs a family of smoothing, blurring, pushing,
 * extruding and disconnecting operations over meshes with degenerate polygons. Each test builds a
 * small mesh from the shared fixtures, calls one Modify_ method and compares the result with
 * positions, polygons and node values worked out by hand, or with an opsfix::Snapshot taken
 * beforehand. The refusal tests hand a build lambda and an operation lambda to
 * opsfix::SweepMemoryLimit, which rebuilds the mesh under a rising memory limit and checks that
 * every refused run leaves the mesh as it was; the lambdas here also collect the failure codes
 * they see. Closed results are judged with shellfix::ExpectOutwardShell.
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

namespace {

// Grid of quads in the xy plane with spacing 2, facing +z.
void Grid2(KSVGeometry& g, int nx, int ny)
{
    ksvtest::MakeGrid(g, nx, ny);
    // Only positions are scaled, so the grid stays at z = 0 and neighbouring vertices end up 2
    // apart; the relative cases below depend on that spacing (0.5 relative gives a move of 0.5 x 2
    // = 1).
    for (int v = 0; v < g.numVert; ++v) g.vertPos[v] *= 2.0f;
}

// Unit square facing +z with node normals (0, 0, 1) and node UVWs that tell
// the corners apart: corner k has UVW (k, 10 + k, 0).
void Square(KSVGeometry& g)
{
    ksvtest::MakeUnitSquare(g);
    // One vector per corner of the square's single quad, in node order.
    ksvtest::SetNodeVectors(g, g.nodeNrm, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
    // UVW x equals the corner index, so the extrusion test can trace which corner each copied node
    // came from.
    ksvtest::SetNodeVectors(g, g.nodeUvw, {{0, 10, 0}, {1, 11, 0}, {2, 12, 0}, {3, 13, 0}});
}

}  // namespace

// ---------------------------------------------------------------------------
// Push
// ---------------------------------------------------------------------------

TEST(Push, MovesAlongNormals)
{
    const float nan = std::nanf("");
    struct Case
    {
        std::string name;
        float distance;
        unsigned char relative;
        int iterations;
        // The grid starts at z = 0, so the expected final z equals the move.
        float dz;  // expected move of every vertex
        // Whether the vertex normal cache filled before the call is still present afterwards; only
        // the zero-distance case expects it kept.
        bool keepsCache;
    };
    const std::vector<Case> cases = {
        {"absolute", 0.5f, 0, 4, 0.5f, false},
        {"relative to the neighbour distance", 0.5f, 1, 0, 1.0f, false},
        {"relative, smoothed (uniform spacing stays)", 0.5f, 1, 4, 1.0f, false},
        {"inward", -0.25f, 0, 0, -0.25f, false},
        {"NaN distance goes on", nan, 0, 0, nan, false},
        {"distance 0 does nothing", 0.0f, 1, 4, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        Grid2(g, 3, 2);
        const opsfix::Snapshot before(g);
        // Fetching the vertex normals fills dynVertNrm, so the last check can tell whether the
        // operation dropped that cache.
        ASSERT_NE(g._DynGetVertNrm(), nullptr);
        EXPECT_EQ(g.Modify_Push(c.distance, c.relative, c.iterations), 0);
        for (int v = 0; v < g.numVert; ++v) {
            // NaN never compares equal, so the NaN case only checks that every z became NaN and
            // skips the x check.
            if (std::isnan(c.dz)) {
                EXPECT_TRUE(std::isnan(g.vertPos[v].z));
            } else {
                EXPECT_FLOAT_EQ(g.vertPos[v].z, c.dz) << v;
                // Snapshot stores positions flat, three floats per vertex, so vertex v's x is
                // pos[3 * v]; the move must be purely along z.
                EXPECT_EQ(g.vertPos[v].x, before.pos[3 * v]) << v;
            }
        }
        EXPECT_EQ(opsfix::Polys(g), before.polys);
        EXPECT_EQ(g.dynVertNrm != nullptr, c.keepsCache);
    }
}

// Every corner of a cube moves away from the centre.
TEST(Push, CubeInflates)
{
    KSVGeometry g;
    opsfix::Cube(g);
    // A corner normal along the cube's diagonal has components of 1/√3 in size, so a move of √3
    // shifts each coordinate by 1: 0 becomes -1 and 1 becomes 2, both 1.5 from the centre 0.5.
    ASSERT_EQ(g.Modify_Push(std::sqrt(3.0f), 0, 0), 0);
    for (int v = 0; v < 8; ++v) {
        const KSVVector3f& p = g.vertPos[v];
        for (float c : {p.x, p.y, p.z}) EXPECT_NEAR(std::fabs(c - 0.5f), 1.5f, 1e-5f) << v;
    }
}

TEST(Push, RefusedMemoryKeepsMesh)
{
    std::set<int> codes;
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            opsfix::Cube(g);
            opsfix::AddNodeData(g);
        },
        [&codes](KSVGeometry& g) {
            // Relative distance with smoothing iterations, so the run also has to build the
            // per-vertex neighbour distance data.
            const int rc = g.Modify_Push(0.5f, 1, 4);
            if (rc != 0) {
                codes.insert(rc);
                // A refused run must not leave a partly built neighbour distance array behind.
                EXPECT_EQ(g.dynVertAvrgDistToAdjVert, nullptr);
            }
            return rc;
        });
    EXPECT_GT(refused, 0);
    // Different limits stop the operation at different allocations, so the sweep is expected to
    // meet both codes.
    EXPECT_EQ(codes.count(106), 1u);
    EXPECT_EQ(codes.count(10), 1u);
}

// ---------------------------------------------------------------------------
// Extrusion
// ---------------------------------------------------------------------------

TEST(Extrude, OneQuad)
{
    KSVGeometry g;
    Square(g);
    ASSERT_EQ(g.Modify_Extrude(-1.0f, 1.0f, 0, 0, 0, 0), 0);
    // Four original vertices plus four copies; the top quad, the reversed bottom quad and one wall
    // per side.
    ASSERT_EQ(g.numVert, 8);
    ASSERT_EQ(g.numPoly, 6);
    shellfix::ExpectOutwardShell(g);
    for (int v = 0; v < 4; ++v) {
        // The originals move by B to z = 1 and their copies by A to z = -1, straight below.
        EXPECT_EQ(g.vertPos[v].z, 1.0f);
        EXPECT_EQ(g.vertPos[4 + v].z, -1.0f);
        EXPECT_EQ(g.vertPos[4 + v].x, g.vertPos[v].x);
    }
    const std::vector<Poly> polys = opsfix::Polys(g);
    EXPECT_EQ(polys[0], (Poly{0, 1, 2, 3}));
    // The copy layer's quad is reversed so it faces -z; its node i uses vertex 7 - i, the copy of
    // vertex 3 - i, which is why its UVW x reads 3 - i.
    EXPECT_EQ(polys[1], (Poly{7, 6, 5, 4}));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g.nodeNrm[i], (KSVVector3f{0, 0, 1}));
        EXPECT_EQ(g.nodeNrm[4 + i], (KSVVector3f{0, 0, -1}));
        EXPECT_EQ(g.nodeUvw[4 + i].x, static_cast<float>(3 - i));
    }
    // One wall per side a -> b of the quad: corners b, a, a + 4, b + 4, the
    // UVWs of b, a, a, b, and the wall's outward normal at every corner.
    std::set<int> sides;
    // Walls follow the two caps, as polygons 2 to 5.
    for (int p = 2; p < 6; ++p) {
        const Poly& w = polys[p];
        ASSERT_EQ(w.size(), 4u);
        const int b = w[0], a = w[1];
        // b follows a around the top quad, so the wall runs b -> a, against the top's side, which
        // keeps the two consistently oriented.
        EXPECT_EQ(b, (a + 1) % 4);
        EXPECT_EQ(w[2], a + 4);
        EXPECT_EQ(w[3], b + 4);
        sides.insert(a);
        // Both caps have four nodes, so wall p's first node is 8 + 4 (p - 2).
        const int64_t n0 = 8 + 4 * (p - 2);
        const float u[4] = {static_cast<float>(b), static_cast<float>(a), static_cast<float>(a),
                            static_cast<float>(b)};
        const KSVVector3f mid = 0.5f * (g.vertPos[a] + g.vertPos[b]);
        // A side midpoint of a unit square lies 0.5 from the centre, so doubling its offset from
        // (0.5, 0.5) gives the unit outward normal: midpoint (0.5, 0) gives (0, -1, 0).
        const KSVVector3f out{2.0f * (mid.x - 0.5f), 2.0f * (mid.y - 0.5f), 0.0f};
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(g.nodeUvw[n0 + c].x, u[c]);
            EXPECT_NEAR(g.nodeNrm[n0 + c].x, out.x, 1e-6f);
            EXPECT_NEAR(g.nodeNrm[n0 + c].y, out.y, 1e-6f);
            EXPECT_NEAR(g.nodeNrm[n0 + c].z, 0.0f, 1e-6f);
        }
    }
    EXPECT_EQ(sides.size(), 4u);
    EXPECT_EQ(g.dynEdgeList, nullptr);
}

// Closed surfaces get no walls; with A > B the whole result is turned over so
// the outer layer still faces out.
TEST(Extrude, ShellsFaceOutward)
{
    struct Case
    {
        std::string name;
        bool cube;
        float a, b;
        int verts, polys;
    };
    // Closed shapes only double their vertices and polygons; the open cube's four-side rim adds
    // four walls to its 2 x 5 quads.
    const std::vector<Case> cases = {
        {"quad", false, -0.1f, 0.1f, 8, 6},
        {"quad, A above B", false, 0.1f, -0.1f, 8, 6},
        {"closed cube", true, -0.1f, 0.1f, 16, 12},
        {"closed cube, A above B", true, 0.1f, -0.1f, 16, 12},
        {"open cube", true, -0.1f, 0.1f, 16, 10 + 4},
        {"offsets 0 still build the shell", false, 0.0f, 0.0f, 8, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        if (c.cube)
            opsfix::Cube(g, c.polys != 14);
        else
            ksvtest::MakeUnitSquare(g);
        opsfix::AddNodeData(g, false, true, true);
        // Node normals start out equal to their polygon normals, so after extrusion each must
        // still agree with its own polygon.
        ASSERT_EQ(g.RegeneratePolygonNodeNormalsFromPolygonNormals(), 0);
        ASSERT_EQ(g.Modify_Extrude(c.a, c.b, 0, 0, 0, 0), 0);
        EXPECT_EQ(g.numVert, c.verts);
        EXPECT_EQ(g.numPoly, c.polys);
        // With both offsets 0 the layers coincide and facing cannot be judged, so only valid
        // indices and a result without border edges are checked.
        if (c.a == c.b) {
            EXPECT_TRUE(opsfix::IndicesValid(g));
            EXPECT_EQ(opsfix::BorderEdgeCount(g), 0);
            continue;
        }
        shellfix::ExpectOutwardShell(g);
        // Every node normal agrees with its polygon's facing.
        ASSERT_NE(g._DynGetPolyNrm(), nullptr);
        int64_t k = 0;
        // k walks the nodes in polygon order, matching each node to the polygon it belongs to.
        for (int p = 0; p < g.numPoly; ++p)
            for (int i = 0; i < g.polyNumNodes[p]; ++i, ++k) EXPECT_GT(g.nodeNrm[k].Dot(g.dynPolyNrm[p]), 0.5f);
    }
}

TEST(Extrude, UserFloatScales)
{
    struct Case
    {
        int selA, selB;
        float zA, zB;
    };
    // A selector s scales that offset by vertUsrFlt[s - 1]: selector 1 reads 2 so A = -1 becomes
    // -2, selector 3 reads 3 so B = 1 becomes 3; selectors 0 and 5, and selector 2 with its array
    // unallocated, leave the offsets as given.
    const std::vector<Case> cases = {
        {0, 0, -1, 1}, {5, 5, -1, 1}, {1, 0, -2, 1}, {0, 3, -1, 3}, {2, 2, -1, 1},  // chunk 2 absent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.selA) + "/" + std::to_string(c.selB));
        KSVGeometry g;
        ksvtest::MakeUnitSquare(g);
        g.vertUsrFlt[0] = ksvmem::Alloc<float>(g.memory, 4);
        g.vertUsrFlt[2] = ksvmem::Alloc<float>(g.memory, 4);
        for (int v = 0; v < 4; ++v) g.vertUsrFlt[0][v] = 2.0f, g.vertUsrFlt[2][v] = 3.0f;
        ASSERT_EQ(g.Modify_Extrude(-1.0f, 1.0f, 0, 0, c.selA, c.selB), 0);
        for (int v = 0; v < 4; ++v) {
            EXPECT_FLOAT_EQ(g.vertPos[v].z, c.zB);
            EXPECT_FLOAT_EQ(g.vertPos[4 + v].z, c.zA);
            // The copied layer carries the originals' per-vertex floats.
            EXPECT_EQ(g.vertUsrFlt[0][4 + v], 2.0f);  // both layers keep the vertex data
        }
        // The unallocated float array must stay unallocated.
        EXPECT_EQ(g.vertUsrFlt[1], nullptr);
    }
}

// The readers' call: thickness t relative to the (smoothed) mesh spacing.
TEST(Extrude, ReadersRelativeThickness)
{
    KSVGeometry g;
    Grid2(g, 3, 3);
    const float t = 1.0f;
    // Relative offsets are scaled by the spacing of 2, so ±0.5 puts the layers at z = ±1;
    // smoothing a uniform spacing keeps it 2.
    ASSERT_EQ(g.Modify_Extrude(-t / 2, t / 2, 1, 4, 0, 0), 0);
    ASSERT_EQ(g.numVert, 32);
    // Nine quads in each layer and one wall for each of the 12 border sides of the 3 x 3 grid.
    ASSERT_EQ(g.numPoly, 18 + 12);
    for (int v = 0; v < 16; ++v) {
        EXPECT_FLOAT_EQ(g.vertPos[v].z, 1.0f);
        EXPECT_FLOAT_EQ(g.vertPos[16 + v].z, -1.0f);
    }
    shellfix::ExpectOutwardShell(g);
}

TEST(Extrude, RefusalsKeepMesh)
{
    std::set<int> codes;
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            // The open cube, so the extrusion also builds walls.
            opsfix::Cube(g, false);
            opsfix::AddNodeData(g);
        },
        [&codes](KSVGeometry& g) {
            const int rc = g.Modify_Extrude(-0.5f, 0.5f, 1, 4, 0, 0);
            if (rc != 0) codes.insert(rc);
            return rc;
        });
    EXPECT_GT(refused, 0);
    EXPECT_EQ(codes.count(10), 1u);

    // A corner naming a missing vertex cannot be copied.
    KSVGeometry g;
    // The second triangle's corner 7 lies past the three existing vertices.
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3, 3}, {0, 1, 2, 0, 2, 7});
    const opsfix::Snapshot before(g);
    EXPECT_EQ(g.Modify_Extrude(-0.5f, 0.5f, 0, 0, 0, 0), 138);
    EXPECT_TRUE(opsfix::Snapshot(g) == before);
    // No vertices or no polygons: nothing.
    KSVGeometry empty;
    // Both operations return 0 on a mesh with nothing in it.
    EXPECT_EQ(empty.Modify_Extrude(-0.5f, 0.5f, 1, 4, 0, 0), 0);
    EXPECT_EQ(empty.Modify_Push(1.0f, 1, 4), 0);
}

// ---------------------------------------------------------------------------
// Every operation of this family on meshes with degenerate polygons: no
// reads outside the arrays (the sanitizers watch), and whatever succeeds
// leaves every corner index in range with node arrays as long as the corners.
// ---------------------------------------------------------------------------

TEST(ShellOps, DegeneratePolygons)
{
    struct Shape
    {
        std::string name;
        std::vector<int> counts, indices;
    };
    std::vector<Shape> shapes = {
        {"empty polygon between triangles", {3, 0, 3}, {0, 1, 2, 0, 2, 3}},
        {"vertex used twice", {4, 3}, {0, 1, 0, 2, 1, 2, 3}},
        {"one and two corners", {1, 2, 3}, {0, 1, 2, 1, 2, 3}},
    };
    Shape big{"255 corners", {255}, {}};
    // The corners cycle over the four vertices; 255 is the largest count a polygon's count byte
    // holds.
    for (int i = 0; i < 255; ++i) big.indices.push_back(i % 4);
    shapes.push_back(big);

    using Op = int (*)(KSVGeometry&);
    const std::vector<std::pair<std::string, Op>> ops = {
        {"blur normals", [](KSVGeometry& g) { return g.Modify_BlurNormals(1.0f, 2); }},
        {"blur colours", [](KSVGeometry& g) { return g.Modify_BlurColors(1.0f, 2); }},
        {"blur uvws", [](KSVGeometry& g) { return g.Modify_BlurUVWs(1.0f, 2); }},
        {"blur motions", [](KSVGeometry& g) { return g.Modify_BlurMotions(1.0f, 2); }},
        {"smooth", [](KSVGeometry& g) { return g.Modify_Smooth(1.0f, 2); }},
        {"feature smooth", [](KSVGeometry& g) { return g.Modify_Smooth(2.0, 0.0f, 0.5f, 1.0f, 30, 0, -30, 2); }},
        {"facing smooth", [](KSVGeometry& g) { return g.Modify_SmoothFacingSurface(1.0f, 1.0f, 2, {0, 0, 1}); }},
        {"push", [](KSVGeometry& g) { return g.Modify_Push(0.1f, 1, 4); }},
        {"extrude", [](KSVGeometry& g) { return g.Modify_Extrude(-0.1f, 0.1f, 1, 4, 0, 0); }},
        {"extrude inverted", [](KSVGeometry& g) { return g.Modify_Extrude(0.1f, -0.1f, 0, 0, 1, 1); }},
        {"disconnect", [](KSVGeometry& g) { return g.Modify_DisconnectPolygons(false, 2, 1, 1, 1, 3); }},
        {"disconnect solid 1", [](KSVGeometry& g) { return g.Modify_DisconnectPolygons(true, 0, 0.2f, 0.5f, 2, 1); }},
        {"disconnect solid 2", [](KSVGeometry& g) { return g.Modify_DisconnectPolygons(true, 1, -0.2f, 1, 1, 2); }},
        {"disconnect solid 3", [](KSVGeometry& g) { return g.Modify_DisconnectPolygons(true, 2, 0.2f, 1, 1, 3); }},
    };
    for (const Shape& s : shapes)
        for (const auto& op : ops) {
            SCOPED_TRACE(s.name + ": " + op.first);
            KSVGeometry g;
            // The fourth vertex sits at z = 0.5, off the plane of the other three.
            ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}}, s.counts, s.indices);
            opsfix::AddNodeData(g);
            // Motion and user float arrays are allocated so the operations that carry them along
            // have data to read.
            g.vertMot = ksvmem::AllocZero<KSVVector3f>(g.memory, 4);
            g.vertUsrFlt[0] = ksvmem::AllocZero<float>(g.memory, 4);
            const int rc = op.second(g);
            if (rc != 0) {  // only the feature-preserving smoother refuses these
                EXPECT_EQ(op.first, "feature smooth");
                EXPECT_EQ(rc, 137);
                continue;
            }
            const int64_t nodes = g.GetNumNodes();
            float sum = 0.0f;
            // Reading every node and vertex array to its end lets the sanitizers catch arrays left
            // shorter than the corner or vertex count; sum only exists to make those reads.
            for (int64_t k = 0; k < nodes; ++k) {
                EXPECT_TRUE(g.polyVInd[k] >= 0 && g.polyVInd[k] < g.numVert) << k;
                sum += g.nodeNrm[k].x + g.nodeUvw[k].x + g.nodeCol[k].r;
            }
            for (int v = 0; v < g.numVert; ++v) sum += g.vertPos[v].x + g.vertMot[v].x + g.vertUsrFlt[0][v];
            (void)sum;
        }
}
