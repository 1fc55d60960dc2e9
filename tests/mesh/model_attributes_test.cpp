// Whole-mesh attribute helpers: motions, bounds, node arrays and node normals.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

namespace {

// A unit square facing +z and, sharing its edge 1-2, a square wound the other way (facing -z).
void BuildTwoSquares(KSVGeometry& g)
{
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}}, {4, 4},
                     {0, 1, 2, 3, 1, 2, 5, 4});
}

const KSVVector3f kUp{0, 0, 1}, kDown{0, 0, -1}, kZero{0, 0, 0};

}  // namespace

TEST(ModelAttributes, ScaleMotionsAndBoundingBox)
{
    KSVGeometry g;
    KSVVector3f lo{9, 9, 9}, hi{9, 9, 9};
    EXPECT_EQ(g.GetBoundingBox(lo, hi, true), 6);
    EXPECT_TRUE(lo == kZero && hi == kZero);
    g.ScaleMotions(2.0f);  // nothing to scale, nothing breaks

    ksvtest::SetMesh(g, {{1, -2, 3}, {-4, 5, 0.5f}}, {}, {});
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, 2);
    g.vertMot[0] = {10, 0, 0};
    g.vertMot[1] = {0, 0, -1};
    g.ScaleMotions(0.5f);
    EXPECT_EQ(g.vertMot[0], (KSVVector3f{5, 0, 0}));
    EXPECT_EQ(g.vertMot[1], (KSVVector3f{0, 0, -0.5f}));

    ASSERT_EQ(g.GetBoundingBox(lo, hi, false), 0);
    EXPECT_EQ(lo, (KSVVector3f{-4, -2, 0.5f}));
    EXPECT_EQ(hi, (KSVVector3f{1, 5, 3}));
    ASSERT_EQ(g.GetBoundingBox(lo, hi, true), 0);
    EXPECT_EQ(lo, (KSVVector3f{-4, -2, 0}));
    EXPECT_EQ(hi, (KSVVector3f{6, 5, 3}));

    g.numVert = 0;  // positions but no vertices
    lo = hi = KSVVector3f{1, 1, 1};
    EXPECT_EQ(g.GetBoundingBox(lo, hi, true), 0);
    EXPECT_TRUE(lo == kZero && hi == kZero);
    g.numVert = 2;
}

TEST(ModelAttributes, NodeArraysOnDemand)
{
    KSVGeometry g;
    EXPECT_EQ(g.GetPointerAtPolygonNodeColors(), nullptr);
    EXPECT_EQ(g.GetPointerAtPolygonNodeUVWs(true), nullptr);

    BuildTwoSquares(g);
    KSVColor4f* col = g.GetPointerAtPolygonNodeColors();
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(col[7].a, 0.0f);
    EXPECT_EQ(g.GetPointerAtPolygonNodeColors(), col);

    KSVVector3f* uvw = g.GetPointerAtPolygonNodeUVWs(false);
    ASSERT_NE(uvw, nullptr);
    EXPECT_EQ(uvw[5], kZero);
    ASSERT_EQ(g.GetPointerAtPolygonNodeUVWs(true), uvw);
    EXPECT_EQ(uvw[6], g.vertPos[5]);
    EXPECT_EQ(uvw[7], g.vertPos[4]);

    // Over a corner without a vertex nothing outside the positions is read.
    g.polyVInd[7] = 1000;
    ASSERT_NE(g.GetPointerAtPolygonNodeUVWs(true), nullptr);
    EXPECT_EQ(uvw[7], kZero);

    // A refused allocation gives null.
    KSVGeometry h;
    BuildTwoSquares(h);
    h.memory.limitOn = 1;
    h.memory.limitBytes = h.memory.currentBytes;
    EXPECT_EQ(h.GetPointerAtPolygonNodeColors(), nullptr);
    EXPECT_EQ(h.GetPointerAtPolygonNodeUVWs(false), nullptr);
}

TEST(ModelAttributes, ZeroNodeNormalsTakeThePolygonNormal)
{
    KSVGeometry g;
    EXPECT_EQ(g.SetIllegalPolygonNodeNormalsFromPolygonNormal(), 6);
    BuildTwoSquares(g);
    EXPECT_EQ(g.SetIllegalPolygonNodeNormalsFromPolygonNormal(), 0);  // no node normals: nothing to do
    EXPECT_EQ(g.nodeNrm, nullptr);

    g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, 8);
    for (int k = 0; k < 8; ++k) g.nodeNrm[k] = KSVVector3f{1, 0, 0};
    g.nodeNrm[1] = KSVVector3f{-0.0f, 0, 0};
    g.nodeNrm[2] = KSVVector3f{std::nanf(""), 0, 0};
    g.nodeNrm[6] = kZero;
    ASSERT_EQ(g.SetIllegalPolygonNodeNormalsFromPolygonNormal(), 0);
    EXPECT_EQ(g.nodeNrm[1], kUp);
    EXPECT_TRUE(std::isnan(g.nodeNrm[2].x));
    EXPECT_EQ(g.nodeNrm[6], kDown);
    EXPECT_EQ(g.nodeNrm[0], (KSVVector3f{1, 0, 0}));
}

TEST(ModelAttributes, RegenerateNodeNormals)
{
    KSVGeometry g;
    EXPECT_EQ(g.RegeneratePolygonNodeNormalsFromPolygonNormals(), 6);
    EXPECT_EQ(g.RegeneratePolygonNodeNormalsFromVertexNormals(), 6);

    BuildTwoSquares(g);
    ASSERT_EQ(g.RegeneratePolygonNodeNormalsFromPolygonNormals(), 0);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(g.nodeNrm[k], k < 4 ? kUp : kDown) << k;

    // Vertex normals come from the polygon normals, not from the old node normals:
    // the shared vertices 1 and 2 sit between an up and a down face.
    for (int k = 0; k < 8; ++k) g.nodeNrm[k] = KSVVector3f{1, 0, 0};
    ASSERT_EQ(g.RegeneratePolygonNodeNormalsFromVertexNormals(), 0);
    EXPECT_EQ(g.nodeNrm[0], kUp);
    EXPECT_EQ(g.nodeNrm[6], kDown);
    EXPECT_EQ(g.nodeNrm[1], g.nodeNrm[4]);  // both corners of vertex 1
    EXPECT_NE(g.nodeNrm[1], (KSVVector3f{1, 0, 0}));

    // A refused allocation keeps the old node normals.
    for (int k = 0; k < 8; ++k) g.nodeNrm[k] = KSVVector3f{0, 1, 0};
    g._DynClear(KSVGeometry::resetAll);
    g.memory.limitOn = 1;
    g.memory.limitBytes = g.memory.currentBytes;
    EXPECT_NE(g.RegeneratePolygonNodeNormalsFromVertexNormals(), 0);
    ASSERT_NE(g.nodeNrm, nullptr);
    EXPECT_EQ(g.nodeNrm[3], (KSVVector3f{0, 1, 0}));
}
