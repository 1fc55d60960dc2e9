// Roads without junctions: settings, rows, lanes, lane changes, sidewalks and
// the per-corner data.
#include "curves/road_util.h"

using curvetest::ExpectVecNear;
using roadtest::EditSettings;
using roadtest::ExpectValidRoadMesh;
using roadtest::MakeRoad;
using roadtest::Settings;
using roadtest::SetWalk;

namespace {

const std::vector<KSVVector3f> kStraight = {{0, 0, 0}, {10, 0, 0}};

int Build(KSVGeometry& g, KSVCurve* c, int n, bool data = false, bool keep = true)
{
    return g.CreateRoadsFromCurves(c, n, data, keep, false, 0);
}

}  // namespace

TEST(Roads, TwoLaneStraightRoad)
{
    KSVCurve c;
    MakeRoad(c, kStraight, 2);
    KSVGeometry g;
    ASSERT_EQ(Build(g, &c, 1, true), 0);
    ASSERT_EQ(g.numVert, 6);
    ASSERT_EQ(g.numPoly, 2);
    // Rows across the road: lateral -1, 0, 1 along direction x up.
    for (int j = 0; j < 3; ++j) {
        ExpectVecNear(g.vertPos[j], {0, 0, static_cast<float>(j - 1)});
        ExpectVecNear(g.vertPos[3 + j], {10, 0, static_cast<float>(j - 1)});
        EXPECT_EQ(g.vertMot[j], (KSVVector3f{0, 1, 0}));
        EXPECT_EQ(g.vertMot[3 + j], (KSVVector3f{0, 2, 0}));
    }
    EXPECT_EQ(roadtest::Corners(g, 0), (std::vector<int>{3, 0, 1, 4}));
    EXPECT_EQ(roadtest::Corners(g, 1), (std::vector<int>{4, 1, 2, 5}));
    const float laneCode[2] = {256, 1};
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 4; ++i) {
            const int64_t k = 4 * p + i;
            EXPECT_EQ(g.nodeCol[k].r, 33.0f);
            EXPECT_EQ(g.nodeCol[k].g, laneCode[p]);
            EXPECT_EQ(g.nodeCol[k].b, 0.0f);
            ExpectVecNear(g.nodeNrm[k], {10, 0, 0});
            EXPECT_EQ(g.nodeUvw[k], (KSVVector3f{0, 0, 0}));
        }
    ExpectValidRoadMesh(g);

    // One lane against the curve.
    EditSettings(c, [](Settings& s) { s.reverseLaneCount = 1; });
    ASSERT_EQ(Build(g, &c, 1, true), 0);
    EXPECT_EQ(g.nodeCol[0].r, 17.0f);
    EXPECT_EQ(g.nodeCol[0].g, 0.0f);
    ExpectVecNear(g.nodeNrm[0], {-10, 0, 0});
    EXPECT_EQ(g.nodeCol[4].r, 33.0f);
    EXPECT_EQ(g.nodeCol[4].g, 0.0f);

    // Without data no attribute arrays.
    ASSERT_EQ(Build(g, &c, 1, false), 0);
    EXPECT_EQ(g.vertMot, nullptr);
    EXPECT_EQ(g.nodeNrm, nullptr);
    EXPECT_EQ(g.nodeCol, nullptr);
}

TEST(Roads, ReversedDirectionsSwapLaneCodeBytes)
{
    KSVCurve c;
    MakeRoad(c, kStraight, 4);
    KSVGeometry keep, flip;
    ASSERT_EQ(Build(keep, &c, 1, true, true), 0);
    ASSERT_EQ(Build(flip, &c, 1, true, false), 0);
    ASSERT_EQ(keep.GetNumNodes(), flip.GetNumNodes());
    EXPECT_EQ(keep.nodeCol[4].g, 513.0f);  // lane 1 of 4: one from the middle, two from the edge
    EXPECT_EQ(flip.nodeCol[4].g, 258.0f);
    for (int64_t k = 0; k < keep.GetNumNodes(); ++k) {
        EXPECT_EQ(flip.nodeNrm[k], -keep.nodeNrm[k]);
        EXPECT_EQ(flip.nodeCol[k].r, keep.nodeCol[k].r);
    }
}

TEST(Roads, SettingsAreNormalisedAndWrittenBack)
{
    struct Case
    {
        uint16_t lanes;
        int8_t change;
        uint16_t index;
        uint16_t wantLanes;
        int8_t wantChange;
        uint16_t wantIndex;
        int verts, polys;
    } cases[] = {
        {0, 0, 0, 1, 0, 0, 4, 1},     // no lanes: one
        {1, -1, 0, 1, 0, 0, 4, 1},    // a one-lane road cannot lose its lane
        {2, 5, 9, 2, 1, 1, 7, 3},     // clamped change and index
        {3, -100, 1, 3, -1, 1, 7, 3}, // a lane ends: 4 columns, then 3
    };
    for (const Case& k : cases) {
        KSVCurve c;
        MakeRoad(c, kStraight, k.lanes);
        EditSettings(c, [&](Settings& s) {
            s.laneChange = k.change;
            s.laneChangeIndex = k.index;
        });
        KSVGeometry g;
        ASSERT_EQ(Build(g, &c, 1), 0);
        const Settings s = KSVGeometry::GetRoadSettings(c);
        EXPECT_EQ(s.laneCount, k.wantLanes);
        EXPECT_EQ(s.laneChange, k.wantChange);
        EXPECT_EQ(s.laneChangeIndex, k.wantIndex);
        EXPECT_EQ(g.numVert, k.verts) << k.lanes << " " << int(k.change);
        EXPECT_EQ(g.numPoly, k.polys);
        ExpectValidRoadMesh(g);
    }
}

TEST(Roads, LaneChanges)
{
    // A lane added along a 3-point curve: rows of 3, 4, 4 columns; the first
    // segment starts the new lane (index 1 here) as a triangle.
    KSVCurve c;
    MakeRoad(c, {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}, 2);
    EditSettings(c, [](Settings& s) { s.laneChange = 1; });
    KSVGeometry g;
    ASSERT_EQ(Build(g, &c, 1), 0);
    EXPECT_EQ(g.numVert, 11);
    ASSERT_EQ(g.numPoly, 6);
    int triangles = 0;
    for (int p = 0; p < g.numPoly; ++p) triangles += g.polyNumNodes[p] == 3;
    EXPECT_EQ(triangles, 1);
    // [its single column of row 0, its right and left column of row 1].
    EXPECT_EQ(roadtest::Corners(g, 1), (std::vector<int>{1, 5, 4}));
    // The new lane widens to full width: the last row spans four lanes' worth.
    ExpectVecNear(g.vertPos[7], {20, 0, -1});
    ExpectVecNear(g.vertPos[10], {20, 0, 2});
    ExpectValidRoadMesh(g);

    // On 2-point curves: added at full width in the second row, or ended in
    // the only segment (a triangle onto one column).
    struct Case
    {
        int8_t change;
        int verts, triangle;
    } cases[] = {{1, 7, 1}, {-1, 5, 0}};
    for (const Case& k : cases) {
        KSVCurve d;
        MakeRoad(d, kStraight, 2);
        EditSettings(d, [&](Settings& s) { s.laneChange = k.change; });
        ASSERT_EQ(Build(g, &d, 1), 0);
        EXPECT_EQ(g.numVert, k.verts);
        ASSERT_EQ(g.numPoly, k.change == 1 ? 3 : 2);
        EXPECT_EQ(g.polyNumNodes[k.triangle], 3);
        ExpectValidRoadMesh(g);
    }
    // Ending lane 0: [its left column of row 1, columns 0 and 1 of row 0].
    KSVCurve e;
    MakeRoad(e, kStraight, 2);
    EditSettings(e, [](Settings& s) { s.laneChange = -1; });
    ASSERT_EQ(Build(g, &e, 1), 0);
    EXPECT_EQ(roadtest::Corners(g, 0), (std::vector<int>{3, 0, 1}));
    EXPECT_EQ(roadtest::Corners(g, 1), (std::vector<int>{3, 1, 2, 4}));
}

TEST(Roads, EdgeAlignmentDuringALaneChange)
{
    // Where the left edge of the last row lies for each alignment of an added lane.
    struct Case
    {
        uint8_t align, side;
        float left;
    } cases[] = {{1, 0, -2}, {2, 0, -1}, {0, 1, -2}, {0, 0, -1}, {7, 0, -1.5f}};
    for (const Case& k : cases) {
        KSVCurve c;
        MakeRoad(c, kStraight, 2);
        EditSettings(c, [&](Settings& s) {
            s.laneChange = 1;
            s.laneChangeAlign = k.align;
            s.laneChangeSide = k.side;
        });
        KSVGeometry g;
        ASSERT_EQ(Build(g, &c, 1), 0);
        EXPECT_NEAR(g.vertPos[3].z, k.left, 1e-6f) << int(k.align) << " " << int(k.side);
        EXPECT_NEAR(g.vertPos[6].z - g.vertPos[3].z, 3.0f, 1e-6f);
    }
}

TEST(Roads, SidewalksRowsAndCollapsedEnds)
{
    // Both sidewalks along a straight road: rows of 2 + 2 + 2 vertices.
    KSVCurve c;
    MakeRoad(c, kStraight, 1);
    roadtest::SetBothWalks(c);
    KSVGeometry g;
    ASSERT_EQ(Build(g, &c, 1, true), 0);
    ASSERT_EQ(g.numVert, 12);
    ASSERT_EQ(g.numPoly, 5);
    const float lat[6] = {-2.25f, -1.25f, -1, 1, 1.25f, 2.25f};
    const float tag[6] = {2, 1, 0, 0, -1, -2};
    for (int j = 0; j < 6; ++j) {
        ExpectVecNear(g.vertPos[j], {0, j == 2 || j == 3 ? 0.0f : 0.2f, lat[j]});
        EXPECT_EQ(g.vertMot[j].x, tag[j]);
    }
    EXPECT_EQ(g.nodeCol[0].r, 18.0f);
    ExpectVecNear(g.nodeNrm[0], {-10, 0, 0});  // the left walk runs against the curve
    EXPECT_EQ(g.nodeCol[4 * 4].r, 34.0f);
    ExpectVecNear(g.nodeNrm[4 * 4], {10, 0, 0});
    const Settings s = KSVGeometry::GetRoadSettings(c);
    EXPECT_TRUE(s.startWalkLeft && s.startWalkRight && s.endWalkLeft && s.endWalkRight);
    ExpectValidRoadMesh(g);

    // A left sidewalk only at the first point: two triangles close it in the
    // first segment, later rows hold no sidewalk vertices.
    KSVCurve d;
    MakeRoad(d, {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}, 1);
    SetWalk(d, "swL", {{1, 0, 0.2f, 0.2f}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    ASSERT_EQ(Build(g, &d, 1, true), 0);
    EXPECT_EQ(g.numVert, 8);
    ASSERT_EQ(g.numPoly, 4);
    EXPECT_EQ(roadtest::Corners(g, 0), (std::vector<int>{4, 0, 1}));
    EXPECT_EQ(roadtest::Corners(g, 1), (std::vector<int>{4, 1, 2}));
    // The apex on the road edge of row 1 takes the mean of its two lines.
    const KSVVector3f l1 = g.vertPos[0] - g.vertPos[4], l2 = g.vertPos[1] - g.vertPos[4];
    ExpectVecNear(g.nodeNrm[0], (l1 + l2) * 0.5f);
    const Settings sd = KSVGeometry::GetRoadSettings(d);
    EXPECT_TRUE(sd.startWalkLeft && !sd.endWalkLeft && !sd.startWalkRight);
    ExpectValidRoadMesh(g);

    // A right sidewalk only at an inner point: every row it appears in is
    // sized for, and it opens and closes with triangles.
    KSVCurve e;
    MakeRoad(e, {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}, 1);
    SetWalk(e, "swR", {{0, 0, 0, 0}, {1, 0, 0.2f, 0.2f}, {0, 0, 0, 0}});
    ASSERT_EQ(Build(g, &e, 1), 0);
    EXPECT_EQ(g.numVert, 8);
    EXPECT_EQ(g.numPoly, 6);
    ExpectValidRoadMesh(g);

    // A sidewalk entry of another element type is no sidewalk.
    KSVCurve f;
    MakeRoad(f, kStraight, 1);
    ASSERT_EQ(f.AddUserData("swL", 0), 0);
    curvetest::Data<KSVVector3f>(f, "swL", 0)[0] = {1, 1, 1};
    ASSERT_EQ(Build(g, &f, 1), 0);
    EXPECT_EQ(g.numVert, 4);
}

TEST(Roads, CurvedAndClosedCurvesAndRefusals)
{
    // A closed curve is built from its first to its last row only.
    KSVCurve c;
    MakeRoad(c, {{0, 0, 0}, {10, 0, 0}, {10, 0, 10}}, 1);
    c.SetAsClosed();
    KSVGeometry g;
    ASSERT_EQ(Build(g, &c, 1), 0);
    EXPECT_EQ(g.numVert, 6);
    EXPECT_EQ(g.numPoly, 2);
    ExpectValidRoadMesh(g);

    // A road through a bend stays as wide as its radius says at every row.
    KSVCurve b;
    MakeRoad(b, {{0, 0, 0}, {10, 0, 0}, {10, 0, 10}, {0, 0, 10}}, 3, 1.5f);
    ASSERT_EQ(Build(g, &b, 1), 0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR((g.vertPos[4 * k + 3] - g.vertPos[4 * k]).Length(), 3.0f, 1e-5f);
    ExpectValidRoadMesh(g);

    KSVCurve two[2];
    MakeRoad(two[0], kStraight, 1);
    curvetest::Make(two[1], {{0, 0, 0}});
    EXPECT_EQ(Build(g, two, 2), 152);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.vertPos, nullptr);
    two[1].Clear();
    EXPECT_EQ(Build(g, two, 2), 151);
    EXPECT_EQ(Build(g, nullptr, 1), 7);
    EXPECT_EQ(Build(g, two, 0), 7);
    EXPECT_EQ(g.numPoly, 0);
}
