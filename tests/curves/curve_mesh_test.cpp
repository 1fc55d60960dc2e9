// Tubes and ribbons along curves.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "curves/curve_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

using curvetest::ExpectVecNear;
using curvetest::Make;

// The 25 arguments with the plain defaults of the tests.
struct Args
{
    // ribbon 0 builds tubes and 1 builds flat ribbons in the cases below. The booleans switch on
    // normals, motion vectors, colours, profile scaling and UVWs, and absolute puts the along
    // coordinate in length units.
    int ribbon = 0;
    bool normals = false, motions = false, colors = false, profile = false, uvws = false, absolute = false;
    float alongScale = 1.0f, aroundScale = 1.0f, alongOffset = 0.0f, aroundOffset = 0.0f;
    bool capStart = false, capEnd = false;
    KSVInterpolation::m_enum_type kernel = KSVInterpolation::INTERPOLATION_LINEAR;
    // lengthDensity 0 adds no rings between control points. A negative value adds that many rings
    // per segment, so -2 gives four rings on one segment.
    float lengthDensity = 0.0f;
    const float* lengthFactors = nullptr;
    // A negative sidesDensity is a fixed side count, so -8 gives eight sides on a tube. A positive
    // one is sides per unit of cross-section size, as SidesFollowTheCrossSection shows.
    float sidesDensity = -8.0f;
    const float* sidesFactors = nullptr;
    // Clamp for the side count. Tubes still get three sides when minSides is 2, and no mesh gets
    // more than 255 sides even when maxSides is 1000.
    int minSides = 3, maxSides = 255;
    // Optional per-curve mask. A zero entry leaves that curve out.
    const char* mask = nullptr;
    // With skipThin set, a curve whose largest radius is at most thinRadius is left out. A
    // negative thinRadius switches the filter off.
    bool skipThin = false;
    float thinRadius = 0.0f;
};

// Passes every field to SetGeometryFromCurves in its parameter order and returns that call's code:
// 0 on success, or ksverr::kNullPointer or ksverr::kMemory for the refusals in
// CurvesLeftOutAndRefusals.
int Build(KSVGeometry& g, const KSVCurve* curves, int count, const Args& a)
{
    return g.SetGeometryFromCurves(curves, count, a.ribbon, a.normals, a.motions, a.colors, a.profile, a.uvws,
                                   a.absolute, a.alongScale, a.aroundScale, a.alongOffset, a.aroundOffset,
                                   a.capStart, a.capEnd, a.kernel, a.lengthDensity, a.lengthFactors, a.sidesDensity,
                                   a.sidesFactors, a.minSides, a.maxSides, a.mask, a.skipThin, a.thinRadius);
}

// firstCorner is the offset of the polygon's first corner in polyVInd, so callers keep a running
// sum of polyNumNodes. The result is not normalised; only its sign along an axis is tested.
KSVVector3f PolygonNormal(const KSVGeometry& g, int64_t firstCorner, int corners)
{
    // Newell's sum: the right-hand normal of the corner order.
    KSVVector3f n{0.0f, 0.0f, 0.0f};
    for (int c = 0; c < corners; ++c) {
        const KSVVector3f& p = g.vertPos[g.polyVInd[firstCorner + c]];
        // The modulo closes the loop from the last corner back to the first.
        const KSVVector3f& q = g.vertPos[g.polyVInd[firstCorner + (c + 1) % corners]];
        n.x += (p.y - q.y) * (p.z + q.z);
        n.y += (p.z - q.z) * (p.x + q.x);
        n.z += (p.x - q.x) * (p.y + q.y);
    }
    return n;
}

struct Counts
{
    int vertices, polygons;
};

// Each case meshes one segment of length 10. An open tube with eight sides has two rings of 8,
// giving 16 vertices and 8 quads, and each cap adds a centre vertex and 8 triangles. Closing the
// curve drops the caps and adds a band of quads back to the first ring. Ribbons ignore caps and
// have sides + 1 vertices per ring.
TEST(CurveMeshes, CountsOfTubesAndRibbons)
{
    struct Case
    {
        const char* what;
        bool closed;
        int ribbon;
        bool capStart, capEnd;
        float lengthDensity, sidesDensity;
        int minSides, maxSides;
        Counts expected;
    };
    const Case cases[] = {
        {"open tube", false, 0, false, false, 0.0f, -8.0f, 3, 255, {16, 8}},
        {"both caps", false, 0, true, true, 0.0f, -8.0f, 3, 255, {18, 24}},
        {"start cap", false, 0, true, false, 0.0f, -8.0f, 3, 255, {17, 16}},
        {"closed, caps ignored", true, 0, true, true, 0.0f, -8.0f, 3, 255, {16, 16}},
        {"two extra rings per segment", false, 0, false, false, -2.0f, -8.0f, 3, 255, {32, 24}},
        {"a ring per unit length", false, 0, false, false, 0.5f, -8.0f, 3, 255, {56, 48}},
        {"tube sides at least 3", false, 0, false, false, 0.0f, -2.0f, 2, 255, {6, 3}},
        {"sides at most 255", false, 0, false, false, 0.0f, -1000.0f, 3, 1000, {510, 255}},
        {"ribbon of one quad", false, 1, true, true, 0.0f, -1.0f, 1, 255, {4, 1}},
        {"closed ribbon", true, 1, false, false, 0.0f, -3.0f, 1, 255, {8, 6}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        KSVCurve c;
        Make(c, {{0, 0, 0}, {10, 0, 0}}, k.closed);
        Args a;
        a.ribbon = k.ribbon;
        a.capStart = k.capStart;
        a.capEnd = k.capEnd;
        a.lengthDensity = k.lengthDensity;
        a.sidesDensity = k.sidesDensity;
        a.minSides = k.minSides;
        a.maxSides = k.maxSides;
        KSVGeometry g;
        ASSERT_EQ(Build(g, &c, 1, a), 0);
        EXPECT_EQ(g.numVert, k.expected.vertices);
        EXPECT_EQ(g.numPoly, k.expected.polygons);
        // The corner total is the sum of polyNumNodes, and every corner must index an existing
        // vertex.
        int64_t corners = 0;
        for (int p = 0; p < g.numPoly; ++p) corners += g.polyNumNodes[p];
        for (int64_t i = 0; i < corners; ++i) {
            ASSERT_GE(g.polyVInd[i], 0);
            ASSERT_LT(g.polyVInd[i], g.numVert);
        }
    }
}

// Worked values: tubes of radius 1, 2 and 10 give pi, 2 pi and 10 pi sides, that is 3, 6 and 31. A
// ribbon of radius 2 gives 4, and one of radius 0.1 gives 0.2, which still comes out as one side.
TEST(CurveMeshes, SidesFollowTheCrossSection)
{
    // sidesDensity sides per unit: pi * radius for tubes, 2 * radius for ribbons.
    const struct
    {
        int ribbon;
        float radius, density;
        int sides;
    } cases[] = {{0, 1.0f, 1.0f, 3}, {0, 2.0f, 1.0f, 6}, {0, 10.0f, 1.0f, 31}, {1, 2.0f, 1.0f, 4}, {1, 0.1f, 1.0f, 1}};
    for (const auto& k : cases) {
        KSVCurve c;
        Make(c, {{0, 0, 0}, {1, 0, 0}});
        for (int i = 0; i < 2; ++i) c.points[i].radius = k.radius;
        Args a;
        a.ribbon = k.ribbon;
        a.sidesDensity = k.density;
        // minSides 1 keeps the default lower bound of 3 from masking the computed counts.
        a.minSides = 1;
        KSVGeometry g;
        ASSERT_EQ(Build(g, &c, 1, a), 0);
        EXPECT_EQ(g.numPoly, k.sides) << k.ribbon << " " << k.radius;
    }
}

TEST(CurveMeshes, TubeRingsSitOnTheCircleAndFaceOutwards)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {10, 0, 0}});
    // Point 0 keeps radius 1, so ring 0 has radius 1 and ring 1 has radius 2.
    c.points[1].radius = 2.0f;
    Args a;
    a.capStart = a.capEnd = true;
    a.normals = true;
    KSVGeometry g;
    ASSERT_EQ(Build(g, &c, 1, a), 0);
    // Two cap centres plus two rings of the default eight sides.
    ASSERT_EQ(g.numVert, 18);
    // Vertex order: start centre, ring 0, ring 1, end centre.
    ExpectVecNear(g.vertPos[0], {0, 0, 0});
    ExpectVecNear(g.vertPos[17], {10, 0, 0});
    // Frame along x with up y: vertex j = sin(a_j) * y + cos(a_j) * z.
    ExpectVecNear(g.vertPos[1], {0, 0, 1});
    ExpectVecNear(g.vertPos[3], {0, 1, 0});
    ExpectVecNear(g.vertPos[9], {10, 0, 2});
    for (int j = 0; j < 8; ++j) {
        // 6.2831855 is 2 pi in float, so the angle steps by pi/4 per vertex.
        const float a0 = j * 6.2831855f / 8.0f;
        ExpectVecNear(g.vertPos[1 + j], {0, std::sin(a0), std::cos(a0)}, 1e-5f);
        ExpectVecNear(g.vertPos[9 + j], {10, 2 * std::sin(a0), 2 * std::cos(a0)}, 1e-5f);
    }
    // Polygon order: 8 start triangles, 8 quads, 8 end triangles; each faces
    // out of the tube, and so do the regenerated node normals.
    int64_t k = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int n = g.polyNumNodes[p];
        EXPECT_EQ(n, p < 8 || p >= 16 ? 3 : 4);
        const KSVVector3f nrm = PolygonNormal(g, k, n);
        // Start-cap triangles face back along -x, and end-cap triangles face forward along +x.
        if (p < 8) {
            EXPECT_LT(nrm.x, 0.0f) << p;
        }
        if (p >= 16) {
            EXPECT_GT(nrm.x, 0.0f) << p;
        }
        if (p >= 8 && p < 16) {
            // The sum of the four corners points from the axis out to the quad, so a positive dot
            // product with the normal's y and z parts means the quad faces outwards.
            KSVVector3f mid{0, 0, 0};
            for (int i = 0; i < 4; ++i) mid += g.vertPos[g.polyVInd[k + i]];
            EXPECT_GT(nrm.y * mid.y + nrm.z * mid.z, 0.0f) << p;
        }
        k += n;
    }
    ASSERT_NE(g.nodeNrm, nullptr);
    for (int64_t i = 0; i < k; ++i) {
        const KSVVector3f& q = g.vertPos[g.polyVInd[i]];
        const KSVVector3f& n = g.nodeNrm[i];
        // Cap centres lie on the axis at squared distance 0, so the 0.5 threshold checks only ring
        // corners, which sit at squared distance 1 or 4.
        if (q.y * q.y + q.z * q.z > 0.5f) {
            EXPECT_GT(n.y * q.y + n.z * q.z, 0.0f) << i;
        }
    }
}

TEST(CurveMeshes, ClosedCurveJoinsItsLastRingToTheFirst)
{
    KSVCurve c;
    // Three points with four sides give three rings, or 12 vertices. The closing segment makes a
    // third band of quads, so there are 12 polygons.
    Make(c, {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, true);
    Args a;
    a.sidesDensity = -4.0f;
    KSVGeometry g;
    ASSERT_EQ(Build(g, &c, 1, a), 0);
    ASSERT_EQ(g.numVert, 12);
    ASSERT_EQ(g.numPoly, 12);
    // The last ring's quads: (8 + j + 1, 8 + j, j, j + 1) with wrap.
    const int* last = g.polyVInd + 8 * 4;
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(last[4 * j + 0], 8 + (j + 1) % 4);
        EXPECT_EQ(last[4 * j + 1], 8 + j);
        EXPECT_EQ(last[4 * j + 2], j);
        EXPECT_EQ(last[4 * j + 3], (j + 1) % 4);
    }
}

TEST(CurveMeshes, RibbonSpansTheRadiusAlongTheFrame)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {0, 0, 5}});  // along z, up y: the frame's y axis is y
    for (int i = 0; i < 2; ++i) c.points[i].radius = 3.0f;
    Args a;
    a.ribbon = 1;
    a.sidesDensity = -1.0f;
    a.minSides = 1;
    KSVGeometry g;
    ASSERT_EQ(Build(g, &c, 1, a), 0);
    // A one-sided ribbon has two vertices per ring, at minus and plus the radius along the frame's
    // y axis.
    ASSERT_EQ(g.numVert, 4);
    ExpectVecNear(g.vertPos[0], {0, -3, 0});
    ExpectVecNear(g.vertPos[1], {0, 3, 0});
    ExpectVecNear(g.vertPos[2], {0, -3, 5});
    ExpectVecNear(g.vertPos[3], {0, 3, 5});
    // The single quad runs 1, 0, 2, 3: the +y corner of ring 0 first, then the -y corner, then
    // across to ring 1 and back up.
    EXPECT_EQ(g.polyVInd[0], 1);
    EXPECT_EQ(g.polyVInd[1], 0);
    EXPECT_EQ(g.polyVInd[2], 2);
    EXPECT_EQ(g.polyVInd[3], 3);
}

TEST(CurveMeshes, KernelPlacesTheRingsBetweenPoints)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}});
    // Only the middle point is wide, so the kernel alone decides the radius halfway along segment
    // 0.
    c.points[1].radius = 3.0f;
    Args a;
    a.lengthDensity = -1.0f;  // one ring halfway along each segment
    a.sidesDensity = -3.0f;
    const struct
    {
        KSVInterpolation::m_enum_type kernel;
        KSVVector3f centre;
        float radius;
    } cases[] = {{KSVInterpolation::INTERPOLATION_LINEAR, {2, 0, 0}, 2.0f},
                 {KSVInterpolation::INTERPOLATION_NEAREST, {0, 0, 0}, 1.0f},
                 {KSVInterpolation::INTERPOLATION_CATMULLROM, {2.0f, -0.25f, 0}, 2.125f}};
    // Linear gives the mean of points 0 and 1, (2, 0, 0), with radius (1 + 3) / 2 = 2. Nearest
    // gives point 0. The Catmull-Rom values match (-P0 + 9 P1 + 9 P2 - P3) / 16 with the first
    // point repeated: x = (36 - 4) / 16 = 2, y = -4 / 16, radius (-1 + 9 + 27 - 1) / 16 = 2.125.
    for (const auto& k : cases) {
        a.kernel = k.kernel;
        KSVGeometry g;
        ASSERT_EQ(Build(g, &c, 1, a), 0);
        // Five rings: the three points plus one ring halfway along each segment, each with three
        // sides.
        ASSERT_EQ(g.numVert, 5 * 3);
        // Ring 1 (vertices 3..5): its centre is the mean of its three vertices.
        KSVVector3f mid{0, 0, 0};
        for (int j = 3; j < 6; ++j) mid += g.vertPos[j] * (1.0f / 3.0f);
        ExpectVecNear(mid, k.centre, 1e-5f);
        // The ring is centred on the curve, so the distance from one vertex to the mean is the
        // ring radius.
        EXPECT_NEAR((g.vertPos[3] - mid).Length(), k.radius, 1e-5f) << k.kernel;
    }
}

TEST(CurveMeshes, UserDataOnlyOfItsOwnType)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {10, 0, 0}});
    // Type 0 holds a KSVVector3f per point. "M" feeds the motion vectors and "PS" feeds the
    // profile scale.
    ASSERT_EQ(c.AddUserData("M", 0), 0);
    ASSERT_EQ(c.AddUserData("PS", 0), 0);
    auto* m = curvetest::Data<KSVVector3f>(c, "M", 0);
    m[0] = {1, 2, 3};
    m[1] = {4, 5, 6};
    auto* ps = curvetest::Data<KSVVector3f>(c, "PS", 0);
    ps[0] = ps[1] = {2, 1, 1};
    Args a;
    a.sidesDensity = -4.0f;
    a.motions = a.colors = a.profile = true;

    KSVCurve wrongColour;  // "C" of three floats counts as missing
    Make(wrongColour, {{0, 0, 0}, {10, 0, 0}});
    ASSERT_EQ(wrongColour.AddUserData("C", 0), 0);
    KSVGeometry g;
    // This curve has no "M" or "PS", so its motion is zero. The colours checked next are the ones
    // used when no usable "C" exists.
    ASSERT_EQ(Build(g, &wrongColour, 1, a), 0);
    ASSERT_NE(g.nodeCol, nullptr);
    ASSERT_NE(g.vertMot, nullptr);
    const KSVColor4f nearC = g.nodeCol[0], farC = g.nodeCol[2];
    EXPECT_EQ(nearC.r, 0.2f);
    EXPECT_EQ(nearC.b, 0.2f);
    EXPECT_EQ(farC.r, 1.0f);
    EXPECT_EQ(farC.g, 0.0f);
    ExpectVecNear(g.vertMot[0], {0, 0, 0});

    ASSERT_EQ(c.AddUserData("C", 2), 0);
    auto* col = curvetest::Data<KSVColor4f>(c, "C", 2);
    col[0] = {1, 0, 0, 1};
    col[1] = {0, 0, 1, 1};
    ASSERT_EQ(Build(g, &c, 1, a), 0);
    // Corners 0 and 1 of the first quad sit on ring 0 and take point 0's red; corners 2 and 3 sit
    // on ring 1 and take point 1's blue.
    EXPECT_EQ(g.nodeCol[0].r, 1.0f);
    EXPECT_EQ(g.nodeCol[1].r, 1.0f);
    EXPECT_EQ(g.nodeCol[2].b, 1.0f);
    EXPECT_EQ(g.nodeCol[3].b, 1.0f);
    ExpectVecNear(g.vertMot[0], {1, 2, 3});
    // With four sides, vertices 4 to 7 form ring 1 and carry point 1's motion.
    ExpectVecNear(g.vertMot[7], {4, 5, 6});
    // Profile x scales the frame's y axis: (0, 2, 0) at j = 1, (0, 0, 1) at j = 0.
    ExpectVecNear(g.vertPos[0], {0, 0, 1});
    ExpectVecNear(g.vertPos[1], {0, 2, 0}, 1e-6f);
}

TEST(CurveMeshes, UVWsAlongAndAround)
{
    KSVCurve c;
    // The segment lengths are 10 and 30, 40 in all, so segment 0 covers a quarter of the along
    // range.
    Make(c, {{0, 0, 0}, {10, 0, 0}, {10, 30, 0}});
    Args a;
    a.uvws = true;
    a.capStart = a.capEnd = true;
    a.sidesDensity = -4.0f;
    a.alongScale = 2.0f;
    a.alongOffset = 0.5f;
    a.aroundScale = 1.0f;
    a.aroundOffset = 0.25f;
    KSVGeometry g;
    ASSERT_EQ(Build(g, &c, 1, a), 0);
    ASSERT_NE(g.nodeUvw, nullptr);
    // Start cap: w = 0 whatever the offset; centre u = 0.5/4 - 0.25.
    ExpectVecNear(g.nodeUvw[0], {0.125f - 0.25f, 0, 0});
    ExpectVecNear(g.nodeUvw[1], {-0.25f, 0, 0});
    ExpectVecNear(g.nodeUvw[2], {0.0f, 0, 0});
    // First quad of segment 0: v from -1 to -1 + 2 * 10/40; corners (u1,v) (u0,v) (u0,v') (u1,v').
    const KSVVector3f* q = g.nodeUvw + 12;
    ExpectVecNear(q[0], {0.0f, -1.0f, 0});
    ExpectVecNear(q[1], {-0.25f, -1.0f, 0});
    ExpectVecNear(q[2], {-0.25f, -0.5f, 0});
    ExpectVecNear(q[3], {0.0f, -0.5f, 0});
    // Last quad of segment 1 ends at the curve's end: v' = -1 + 2 = 1 (seam u = 0.75).
    const KSVVector3f* last = g.nodeUvw + 12 + 7 * 4;
    ExpectVecNear(last[0], {0.75f, -0.5f, 0});
    ExpectVecNear(last[3], {0.75f, 1.0f, 0});
    // End cap: w = the last ring's along coordinate.
    const KSVVector3f* endCap = g.nodeUvw + 12 + 8 * 4;
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(endCap[i].y, 1.0f);

    a.absolute = true;  // along in length units
    ASSERT_EQ(Build(g, &c, 1, a), 0);
    // Corner 2 of the first quad now reads -1 + 2 × 10 = 19, that is alongScale times the 10 units
    // of segment 0.
    ExpectVecNear(g.nodeUvw[12 + 2], {-0.25f, -1.0f + 20.0f, 0});
}

TEST(CurveMeshes, CurvesLeftOutAndRefusals)
{
    KSVCurve cs[3];
    Make(cs[0], {{0, 0, 0}, {1, 0, 0}});
    Make(cs[1], {{0, 0, 0}});  // one point: left out
    Make(cs[2], {{0, 5, 0}, {1, 5, 0}});
    cs[2].points[0].radius = 0.5f;
    cs[2].points[1].radius = 0.25f;
    Args a;
    a.sidesDensity = -3.0f;
    KSVGeometry g;
    // A null array is refused only when the count is positive. Count 0 succeeds with nothing
    // built.
    EXPECT_EQ(Build(g, nullptr, 2, a), ksverr::kNullPointer);
    EXPECT_EQ(Build(g, nullptr, 0, a), 0);
    // Curve 1 has one point and is skipped. Curves 0 and 2 give two rings of three vertices each,
    // 12 vertices in all.
    ASSERT_EQ(Build(g, cs, 3, a), 0);
    EXPECT_EQ(g.numVert, 12);

    // The none mask keeps no curve. The last mask keeps curves 1 and 2, but curve 1 is skipped
    // anyway.
    const char none[3] = {0, 0, 0}, last[3] = {0, 1, 1};
    a.mask = none;
    a.normals = true;
    ASSERT_EQ(Build(g, cs, 3, a), 0);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.vertPos, nullptr);
    a.mask = nullptr;
    ASSERT_EQ(Build(g, &cs[1], 1, a), 0);  // nothing meshed: no normals to make either
    EXPECT_EQ(g.numVert, 0);
    a.mask = last;
    a.normals = false;
    ASSERT_EQ(Build(g, cs, 3, a), 0);
    EXPECT_EQ(g.numVert, 6);
    // Only curve 2 is meshed, and its first vertex lies 0.5 (its start radius) along z from (0, 5,
    // 0).
    ExpectVecNear(g.vertPos[0], {0, 5, 0.5f});

    a.mask = nullptr;
    a.skipThin = true;
    a.thinRadius = 0.5f;  // equal to curve 2's largest radius: left out
    ASSERT_EQ(Build(g, cs, 3, a), 0);
    // Curve 0 has radius 1 and stays; curve 2 goes.
    EXPECT_EQ(g.numVert, 6);
    a.thinRadius = -1.0f;  // switches the filter off
    ASSERT_EQ(Build(g, cs, 3, a), 0);
    EXPECT_EQ(g.numVert, 12);

    // A ring count no mesh can hold is refused before anything is allocated.
    a.skipThin = false;
    a.lengthDensity = -1e12f;
    // Zeroing the peak lets the check below see only this call's allocations.
    g.memory.peakBytes = 0;
    EXPECT_EQ(Build(g, cs, 3, a), ksverr::kMemory);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.vertPos, nullptr);
    EXPECT_LT(g.memory.peakBytes, 1 << 20);
}

}  // namespace
