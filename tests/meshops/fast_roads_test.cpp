// The faster roads of the mesh operations against their general roads, on
// random meshes: the same code and the same mesh, bit for bit.
#include <gtest/gtest.h>

#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "meshops/extrude_reference.h"
#include "meshops/nonmanifold_reference.h"
#include "meshops/quadrangulate_reference.h"
#include "meshops/roads_util.h"

TEST(FastRoads, CheckAndFixNonManifoldEdges)
{
    for (int flags = 1; flags < 4; ++flags) {
        const bool nonManifold = flags & 1, doubleEdges = flags & 2;
        SCOPED_TRACE(flags);
        int repaired = 0;
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) {
                const int before = g.numVert;
                const int rc = g.Modify_CheckAndFixNonManifoldEdges(nonManifold, doubleEdges);
                repaired += g.numVert != before;
                return rc;
            },
            [&](KSVGeometry& g) { return ksvops::CheckAndFixNonManifoldEdgesGeneral(g, nonManifold, doubleEdges); });
        EXPECT_GT(repaired, 50);  // the meshes do have edges to repair
        // The general road against the repair as first written.
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) { return ksvops::CheckAndFixNonManifoldEdgesGeneral(g, nonManifold, doubleEdges); },
            [&](KSVGeometry& g) { return nmref::ReferenceCheckAndFix(g, nonManifold, doubleEdges); });
    }
    roadsfix::ExpectSameUnderLimits([](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); },
                                    [](KSVGeometry& g) {
                                        return ksvops::CheckAndFixNonManifoldEdgesGeneral(g, true, true);
                                    });
}

TEST(FastRoads, CloseHoles)
{
    const struct
    {
        float extent;
        unsigned char corners;
    } limits[] = {{-1.0f, 255}, {1.5f, 255}, {-1.0f, 5}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.extent);
        int closed = 0;
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) {
                const int before = g.numPoly;
                const int rc = g.Modify_CloseHoles(l.extent, l.corners);
                closed += g.numPoly != before;
                return rc;
            },
            [&](KSVGeometry& g) { return ksvops::CloseHolesGeneral(g, l.extent, l.corners); });
        EXPECT_GT(closed, 50);
    }
    roadsfix::ExpectSameUnderLimits([](KSVGeometry& g) { return g.Modify_CloseHoles(-1.0f, 255); },
                                    [](KSVGeometry& g) { return ksvops::CloseHolesGeneral(g, -1.0f, 255); });
}

TEST(FastRoads, Extrude)
{
    const struct
    {
        float a, b;
        unsigned char relative;
        int iterations, selA, selB;
    } cases[] = {{-0.25f, 0.25f, 1, 4, 0, 0}, {0.3f, -0.1f, 0, 0, 2, 0}, {-0.5f, 0.5f, 1, 0, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        for (bool withNormals : {true, false}) {
            roadsfix::Options opt;
            opt.nodeNormals = withNormals;
            opt.nodeUvws = opt.nodeColors = withNormals;
            roadsfix::ExpectSameRoads(
                [&](KSVGeometry& g) { return g.Modify_Extrude(c.a, c.b, c.relative, c.iterations, c.selA, c.selB); },
                [&](KSVGeometry& g) {
                    return ksvops::ExtrudeGeneral(g, c.a, c.b, c.relative, c.iterations, c.selA, c.selB);
                },
                150, opt);
        }
    }
    roadsfix::ExpectSameUnderLimits(
        [](KSVGeometry& g) { return g.Modify_Extrude(-0.25f, 0.25f, 1, 4, 0, 0); },
        [](KSVGeometry& g) { return ksvops::ExtrudeGeneral(g, -0.25f, 0.25f, 1, 4, 0, 0); });
}

// Both roads against the plain extrusion, on meshes large enough that their
// node arrays are built in many blocks, with every per-node and per-vertex
// array and the user float scale in use; A beyond B turns the shell.
TEST(FastRoads, ExtrudeMatchesPlainShell)
{
    roadsfix::Options opt;
    opt.maxSide = 70;
    for (const float a : {-0.25f, 0.25f})
        for (int road = 0; road < 2; ++road) {
            SCOPED_TRACE(testing::Message() << "A " << a << ", road " << road);
            roadsfix::ExpectSameRoads(
                [&](KSVGeometry& g) {
                    return road == 0 ? g.Modify_Extrude(a, -a, 1, 4, 2, 0)
                                     : ksvops::ExtrudeGeneral(g, a, -a, 1, 4, 2, 0);
                },
                [&](KSVGeometry& g) { return extruderef::ReferenceExtrude(g, a, -a, 1, 4, 2, 0); }, 24, opt);
        }
}

// A mesh whose node colours pass a mebibyte, extruded again and again: from
// the second round on the shell is written into blocks the round before
// freed, whose pages are in memory, as frame after frame of a reader.
TEST(FastRoads, ExtrudeIntoReusedBlocks)
{
    roadsfix::Options opt;
    opt.maxSide = 200;
    std::mt19937 rng(5u);
    KSVGeometry source;
    do {
        roadsfix::RandomMesh(source, rng, roadsfix::Kind::Clean, opt);
    } while (source.GetNumNodes() < 40000);
    for (int round = 0; round < 3; ++round) {
        for (const float a : {-0.25f, 0.25f}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", A " << a);
            KSVGeometry fast, plain;
            roadsfix::CopyMesh(source, fast);
            roadsfix::CopyMesh(source, plain);
            ASSERT_EQ(fast.Modify_Extrude(a, -a, 1, 4, 0, 0), extruderef::ReferenceExtrude(plain, a, -a, 1, 4, 0, 0));
            ASSERT_EQ(roadsfix::Difference(fast, plain), "");
        }
    }
}

TEST(FastRoads, RemoveInteriors)
{
    for (bool areaTest : {true, false}) {
        SCOPED_TRACE(areaTest);
        int removed = 0;
        for (bool withNormals : {true, false}) {
            roadsfix::Options opt;
            opt.nodeNormals = withNormals;
            roadsfix::ExpectSameRoads(
                [&](KSVGeometry& g) {
                    const int before = g.numPoly;
                    const int rc = g.Modify_RemoveInteriors(areaTest);
                    removed += g.numPoly != before;
                    return rc;
                },
                [&](KSVGeometry& g) { return ksvops::RemoveInteriorsGeneral(g, areaTest); }, 300, opt);
        }
        EXPECT_GT(removed, 50);
    }
    roadsfix::ExpectSameUnderLimits([](KSVGeometry& g) { return g.Modify_RemoveInteriors(true); },
                                    [](KSVGeometry& g) { return ksvops::RemoveInteriorsGeneral(g, true); });
}

// Quadrangulation against its first version (no separate road: the whole
// operation was reworked).
TEST(FastRoads, QuadrangulateMatchesFirstVersion)
{
    const struct
    {
        float normalAngle, cornerDev;
    } limits[] = {{30, 45}, {60, 60}, {10, 20}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.cornerDev);
        int merged = 0;
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) {
                const int before = g.numPoly;
                const int rc = g.Modify_Quadrangulate(l.normalAngle, l.cornerDev);
                merged += g.numPoly != before;
                return rc;
            },
            [&](KSVGeometry& g) { return quadref::ReferenceQuadrangulate(g, l.normalAngle, l.cornerDev); });
        EXPECT_GT(merged, 50);
    }
    roadsfix::ExpectSameUnderLimits([](KSVGeometry& g) { return g.Modify_Quadrangulate(30, 45); },
                                    [](KSVGeometry& g) { return quadref::ReferenceQuadrangulate(g, 30, 45); });
}
