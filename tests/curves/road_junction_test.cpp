// Road ends snapped into junctions and connections: grouping, cut-back,
// ordering and the surfaces of both kinds of group.
#include <cmath>
#include <set>

#include "curves/road_util.h"

using curvetest::ExpectVecNear;
using roadtest::Dir;
using roadtest::EditSettings;
using roadtest::ExpectValidRoadMesh;
using roadtest::MakeRoad;
using roadtest::SetSnap;
using roadtest::Settings;

namespace {

int BuildJ(KSVGeometry& g, KSVCurve* c, int n, bool data = false, bool keep = true)
{
    return g.CreateRoadsFromCurves(c, n, data, keep, true, 4);
}

// Roads from far out toward the origin at the given angles (degrees, in the
// ground plane), each ending `near` from the origin with snap distance 2 and
// the given snap type there; road 0 runs outward (its start is at the junction).
void Star(std::vector<KSVCurve>& roads, const std::vector<float>& angles, int lanes, float near,
          unsigned char type = 0, float trim = 0.0f, bool walks = false)
{
    roads.resize(angles.size());
    for (size_t i = 0; i < angles.size(); ++i) {
        const KSVVector3f d = Dir(angles[i]);
        const bool outward = i == 0;
        MakeRoad(roads[i], outward ? std::vector<KSVVector3f>{d * near, d * 10.0f}
                                   : std::vector<KSVVector3f>{d * 10.0f, d * near},
                 lanes);
        if (walks) roadtest::SetBothWalks(roads[i]);
        if (outward)
            SetSnap(roads[i], 2.0f, 0.0f, type, 0);
        else
            SetSnap(roads[i], 0.0f, 2.0f, 0, type);
        EditSettings(roads[i], [&](Settings& s) { s.startTrimScale = s.endTrimScale = trim; });
    }
}

int RowVertices(const std::vector<KSVCurve>& roads, int perRow)
{
    int n = 0;
    for (const KSVCurve& c : roads) n += perRow * c.count;
    return n;
}

}  // namespace

TEST(RoadJunctions, ThreeOneLaneRoadsMeetInAFan)
{
    std::vector<KSVCurve> roads;
    Star(roads, {0, 120, 240}, 1, 0.5f, 2, 2.0f);
    KSVGeometry g;
    ASSERT_EQ(BuildJ(g, roads.data(), 3, true), 0);
    // Centre and one gap vertex per pair; three triangles per road.
    EXPECT_EQ(g.numVert, RowVertices(roads, 2) + 4);
    ASSERT_EQ(g.numPoly, 3 + 3 * 3);
    for (int p = 3; p < g.numPoly; ++p) EXPECT_EQ(g.polyNumNodes[p], 3);
    const int centre = RowVertices(roads, 2);
    ExpectVecNear(g.vertPos[centre], {0, 0, 0}, 1e-6f);
    // Corners at the centre carry the centre codes, the others the lane codes.
    for (int p = 3; p < g.numPoly; ++p) {
        const std::vector<int> v = roadtest::Corners(g, p);
        const int64_t k = roadtest::FirstNode(g, p);
        for (size_t i = 0; i < v.size(); ++i)
            EXPECT_EQ(g.nodeCol[k + i].r, v[i] == centre ? 45.0f : 37.0f);
        // One lane: [C, gap, road], [C, road, road], [C, road, gap], each
        // carrying its line into the junction (forward lanes run toward C).
        ASSERT_EQ(v[0], centre);
        const KSVVector3f* P = g.vertPos;
        KSVVector3f want;
        if (v[1] > centre)
            want = P[v[1]] - P[v[2]];
        else if (v[2] > centre)
            want = P[v[2]] - P[v[1]];
        else
            want = P[centre] - (P[v[1]] + P[v[2]]) * 0.5f;
        for (int i = 0; i < 3; ++i) ExpectVecNear(g.nodeNrm[k + i], want, 1e-5f);
    }
    // The road ends were written back: vertices of the end rows, angles.
    const Settings s0 = KSVGeometry::GetRoadSettings(roads[0]);
    EXPECT_EQ(s0.startRoadVertex, 0);
    EXPECT_EQ(s0.endRoadVertex, 2);
    EXPECT_EQ(KSVGeometry::GetRoadSettings(roads[1]).endRoadVertex, 6);
    ExpectValidRoadMesh(g);
}

TEST(RoadJunctions, SidewalksAddGapVerticesAndCorners)
{
    std::vector<KSVCurve> roads;
    Star(roads, {0, 120, 240}, 1, 0.5f, 2, 3.0f, true);
    KSVGeometry g;
    ASSERT_EQ(BuildJ(g, roads.data(), 3, true), 0);
    EXPECT_EQ(g.numVert, RowVertices(roads, 6) + 10);
    EXPECT_EQ(g.numPoly, 3 * 5 + 3 * (3 + 4));
    std::set<float> codes;
    for (int64_t k = 0; k < g.GetNumNodes(); ++k) codes.insert(g.nodeCol[k].r);
    EXPECT_EQ(codes, (std::set<float>{18, 22, 33, 34, 37, 38, 45}));
    ExpectValidRoadMesh(g);
}

TEST(RoadJunctions, CrowdedJunctionsCutTheirRoadsBack)
{
    // Radius 1, no sidewalks, trim scale 2: each end nearer than 2 to the
    // centre is moved back along its curve by 2 (a fraction 2 / length).
    std::vector<KSVCurve> roads;
    Star(roads, {0, 120, 240}, 1, 0.5f, 2, 2.0f);
    KSVGeometry g;
    ASSERT_EQ(BuildJ(g, roads.data(), 3), 0);
    for (int i = 0; i < 3; ++i) {
        const KSVCurve& c = roads[i];
        ASSERT_EQ(c.count, 2);
        const KSVVector3f end = i == 0 ? c.points[0].position : c.points[1].position;
        EXPECT_NEAR(end.Length(), 2.5f, 1e-5f) << i;
        // The user data is resampled with the points.
        EXPECT_NEAR(curvetest::Data<float>(roads[i], "snpD", 14)[i == 0 ? 0 : 1], 2.0f * 7.5f / 9.5f, 1e-5f);
    }
    // Snap type 0 ends stay where they are.
    std::vector<KSVCurve> plain;
    Star(plain, {0, 120, 240}, 1, 0.5f, 0, 2.0f);
    ASSERT_EQ(BuildJ(g, plain.data(), 3), 0);
    EXPECT_NEAR(plain[1].points[1].position.Length(), 0.5f, 1e-6f);
}

TEST(RoadJunctions, MembersAreOrderedAroundTheUpAxis)
{
    // Ends from +x, +z, -x, -z around a vertical up axis: the reference
    // direction is up x (1, 0, 0) = -z.
    std::vector<KSVCurve> roads;
    Star(roads, {0, 90, 180, 270}, 2, 0.5f, 2, 2.5f);
    KSVGeometry g;
    ASSERT_EQ(BuildJ(g, roads.data(), 4), 0);
    const float pi = 3.14159265f;
    EXPECT_NEAR(KSVGeometry::GetRoadSettings(roads[0]).startJunctionAngle, 1.5f * pi, 1e-5f);
    EXPECT_NEAR(KSVGeometry::GetRoadSettings(roads[1]).endJunctionAngle, pi, 1e-5f);
    EXPECT_NEAR(KSVGeometry::GetRoadSettings(roads[2]).endJunctionAngle, 0.5f * pi, 1e-5f);
    EXPECT_NEAR(KSVGeometry::GetRoadSettings(roads[3]).endJunctionAngle, 0.0f, 1e-5f);
    EXPECT_EQ(g.numVert, RowVertices(roads, 3) + 5);
    EXPECT_EQ(g.numPoly, 4 * 2 + 4 * 2);
    ExpectValidRoadMesh(g);
}

TEST(RoadJunctions, GroupingRules)
{
    KSVGeometry g;
    // Only one end with a snap distance: no junction work, nothing written.
    {
        KSVCurve c[2];
        MakeRoad(c[0], {{-10, 0, 0}, {-0.5f, 0, 0}}, 1);
        MakeRoad(c[1], {{0.5f, 0, 0}, {10, 0, 0}}, 1);
        SetSnap(c[0], 0.0f, 2.0f);
        ASSERT_EQ(BuildJ(g, c, 2), 0);
        EXPECT_EQ(g.numPoly, 2);
        EXPECT_EQ(KSVGeometry::GetRoadSettings(c[0]).endRoadVertex, 0);
    }
    // Snap distances are each end's own: 0.5 does not reach 1, but 2 does,
    // and the pair becomes one connection.
    {
        KSVCurve c[2];
        MakeRoad(c[0], {{-10, 0, 0}, {-0.5f, 0, 0}}, 1);
        MakeRoad(c[1], {{0.5f, 0, 0}, {10, 0, 0}}, 1);
        SetSnap(c[0], 0.0f, 0.5f);
        SetSnap(c[1], 2.0f, 0.0f);
        ASSERT_EQ(BuildJ(g, c, 2), 0);
        EXPECT_EQ(g.numPoly, 3);
        EXPECT_EQ(KSVGeometry::GetRoadSettings(c[1]).startRoadVertex, 4);
    }
    // A type-3 end met before any type-1 end in a group of three: -1, empty mesh.
    for (const auto& types : {std::vector<unsigned char>{0, 3, 1}, std::vector<unsigned char>{1, 3, 0}}) {
        std::vector<KSVCurve> roads;
        Star(roads, {0, 120, 240}, 1, 0.5f);
        for (int i = 0; i < 3; ++i) curvetest::Data<unsigned char>(roads[i], "snpT", 9)[i == 0 ? 0 : 1] = types[i];
        const int r = BuildJ(g, roads.data(), 3);
        if (types[0] == 1) {
            EXPECT_EQ(r, 0);  // a simple connection, whatever else it holds
            EXPECT_EQ(g.numVert, RowVertices(roads, 2));
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(g.numVert, 0);
            EXPECT_EQ(g.numPoly, 0);
        }
    }
    // Ten ends within reach: the first end's eight nearest join it (nine
    // indices), the first eight by end order become members.
    {
        std::vector<float> angles;
        for (int i = 0; i < 10; ++i) angles.push_back(36.0f * i);
        std::vector<KSVCurve> roads;
        Star(roads, angles, 1, 0.5f);
        ASSERT_EQ(BuildJ(g, roads.data(), 10), 0);
        EXPECT_EQ(g.numVert, RowVertices(roads, 2) + 1 + 8);
        EXPECT_EQ(g.numPoly, 10 + 8 * 3);
    }
}

TEST(RoadJunctions, StraightConnectionsBridgeLanesAndSidewalks)
{
    // Two two-lane roads meeting end to start, along x and along z.
    for (const KSVVector3f axis : {KSVVector3f{1, 0, 0}, KSVVector3f{0, 0, 1}, KSVVector3f{0, 0, -1}}) {
        for (bool walks : {false, true}) {
            KSVCurve c[2];
            MakeRoad(c[0], {axis * -10.0f, axis * -0.5f}, 2);
            MakeRoad(c[1], {axis * 0.5f, axis * 10.0f}, 2);
            if (walks) {
                roadtest::SetBothWalks(c[0]);
                roadtest::SetBothWalks(c[1]);
            }
            SetSnap(c[0], 0.0f, 2.0f);
            SetSnap(c[1], 2.0f, 0.0f);
            KSVGeometry g;
            ASSERT_EQ(BuildJ(g, c, 2, true), 0);
            const int strips = walks ? 2 * 6 : 2 * 2;
            ASSERT_EQ(g.numPoly, strips + 2 + (walks ? 4 : 0)) << axis.z << walks;
            // Each lane quad joins columns of equal lateral place.
            const int end0 = KSVGeometry::GetRoadSettings(c[0]).endRoadVertex;
            const int start1 = KSVGeometry::GetRoadSettings(c[1]).startRoadVertex;
            const int firstBridge = strips;
            EXPECT_EQ(roadtest::Corners(g, firstBridge), (std::vector<int>{start1, end0, end0 + 1, start1 + 1}));
            const int64_t k = roadtest::FirstNode(g, firstBridge);
            EXPECT_EQ(g.nodeCol[k].r, 37.0f);
            if (walks) {
                // Low side after the first lane quad, high side after the last,
                // each edge to edge and inner to inner, wound the other way round.
                using P = std::vector<int>;
                const int e = end0, s = start1;
                EXPECT_EQ(roadtest::Corners(g, strips + 1), (P{s - 1, e - 1, e, s}));
                EXPECT_EQ(roadtest::Corners(g, strips + 2), (P{s - 2, e - 2, e - 1, s - 1}));
                EXPECT_EQ(roadtest::Corners(g, strips + 4), (P{s + 2, e + 2, e + 3, s + 3}));
                EXPECT_EQ(roadtest::Corners(g, strips + 5), (P{s + 3, e + 3, e + 4, s + 4}));
                const int64_t low = roadtest::FirstNode(g, strips + 1), high = roadtest::FirstNode(g, strips + 4);
                EXPECT_EQ(g.nodeCol[low].r, 22.0f);
                EXPECT_EQ(g.nodeCol[high].r, 38.0f);
                ExpectVecNear(g.nodeNrm[low], g.vertPos[e - 1] - g.vertPos[s - 1]);   // from B to A
                ExpectVecNear(g.nodeNrm[high], g.vertPos[s + 2] - g.vertPos[e + 2]);  // from A to B
            }
            ExpectValidRoadMesh(g);
        }
    }
}

TEST(RoadJunctions, ConnectionsMatchOverlappingLanesOnly)
{
    KSVGeometry g;
    // A one-lane road whose lane covers the first lane of a two-lane road.
    {
        KSVCurve c[2];
        MakeRoad(c[0], {{-10, 0, 0}, {-0.5f, 0, 0}}, 2, 1.0f);
        MakeRoad(c[1], {{0.5f, 0, -0.5f}, {10, 0, -0.5f}}, 1, 0.5f);
        SetSnap(c[0], 0.0f, 2.0f);
        SetSnap(c[1], 2.0f, 0.0f);
        ASSERT_EQ(BuildJ(g, c, 2), 0);
        EXPECT_EQ(g.numPoly, 2 + 1 + 1);
        ExpectValidRoadMesh(g);
    }
    // A three-lane road shifted sideways: its middle lane overlaps neither
    // lane of the two-lane road well enough. The last lanes are matched with
    // B short of its last lane, so A's right sidewalk closes onto B's column.
    {
        KSVCurve c[2];
        MakeRoad(c[0], {{-12, 0, 0}, {-0.5f, 0, 0}}, 2);
        MakeRoad(c[1], {{0.5f, 0, 0.3f}, {6, 0, 1}, {12, 0, 3}}, 3);
        for (KSVCurve& r : c) roadtest::SetBothWalks(r);
        SetSnap(c[0], 0.0f, 2.0f);
        SetSnap(c[1], 2.0f, 0.0f);
        ASSERT_EQ(BuildJ(g, c, 2), 0);
        const int strips = 6 + 2 * 7;
        ASSERT_EQ(g.numPoly, strips + 6);
        const int e = KSVGeometry::GetRoadSettings(c[0]).endRoadVertex;
        const int s = KSVGeometry::GetRoadSettings(c[1]).startRoadVertex;
        using P = std::vector<int>;
        EXPECT_EQ(roadtest::Corners(g, strips + 3), (P{s + 1, e + 1, e + 2, s + 2}));
        EXPECT_EQ(roadtest::Corners(g, strips + 4), (P{s + 2, e + 2, e + 3}));
        EXPECT_EQ(roadtest::Corners(g, strips + 5), (P{s + 2, e + 3, e + 4}));
        ExpectValidRoadMesh(g);
    }
    // Two roads side by side, both ending toward +x: every member agrees with
    // the reference, so there is nothing to bridge.
    {
        KSVCurve c[2];
        MakeRoad(c[0], {{-10, 0, 0}, {0, 0, 0}}, 1, 0.4f);
        MakeRoad(c[1], {{-10, 0, 1}, {0, 0, 1}}, 1, 0.4f);
        SetSnap(c[0], 0.0f, 2.0f);
        SetSnap(c[1], 0.0f, 2.0f);
        ASSERT_EQ(BuildJ(g, c, 2), 0);
        EXPECT_EQ(g.numPoly, 2);
    }
}

TEST(RoadJunctions, SmallGridCityIsOneValidMeshInEitherThreadingMode)
{
    // 3 x 3 crossings 20 apart, streets of three points stopping 1 short of
    // them: corners become connections, edges three-way and the middle a
    // four-way junction; every street end is cut back.
    const auto city = [](std::vector<KSVCurve>& streets) {
        streets.clear();
        streets.resize(12);
        int n = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j)
                for (int axis = 0; axis < 2; ++axis) {
                    const float u = 20.0f * i, v0 = 20.0f * j + 1.0f, v1 = 20.0f * (j + 1) - 1.0f;
                    const KSVVector3f a = axis ? KSVVector3f{u, 0, v0} : KSVVector3f{v0, 0, u};
                    const KSVVector3f b = axis ? KSVVector3f{u, 0, v1} : KSVVector3f{v1, 0, u};
                    KSVCurve& c = streets[n++];
                    MakeRoad(c, {a, (a + b) * 0.5f, b}, 2, 2.0f);
                    roadtest::SetBothWalks(c);
                    SetSnap(c, 3.0f, 3.0f, 2, 2);
                    EditSettings(c, [](Settings& s) {
                        s.reverseLaneCount = 1;
                        s.startTrimScale = s.endTrimScale = 1.0f;
                    });
                }
    };
    std::vector<KSVCurve> a, b;
    city(a);
    city(b);
    KSVGeometry ga, gb;
    gb.threading = ksv_threadingMulti;
    ASSERT_EQ(ga.CreateRoadsFromCurves(a.data(), 12, true, true, true, 5), 0);
    ASSERT_EQ(gb.CreateRoadsFromCurves(b.data(), 12, true, true, true, 5), 0);
    ASSERT_EQ(ga.numVert, gb.numVert);
    ASSERT_EQ(ga.numPoly, gb.numPoly);
    for (int v = 0; v < ga.numVert; ++v) EXPECT_EQ(ga.vertPos[v], gb.vertPos[v]);
    for (int64_t k = 0; k < ga.GetNumNodes(); ++k) EXPECT_EQ(ga.polyVInd[k], gb.polyVInd[k]);
    // Rows: 12 streets x 3 rows x 7; junction vertices: the four-way one
    // (1 + 4 + 4 x 2) and four three-way ones (1 + 3 + 3 x 2).
    EXPECT_EQ(ga.numVert, 12 * 3 * 7 + 13 + 4 * 10);
    ExpectValidRoadMesh(ga);
}

TEST(RoadJunctions, RandomNetworksGiveLegalMeshes)
{
    // Random roads crowded into a small area, with every setting, lane change
    // and sidewalk pattern mixed, snapped into whatever groups they form.
    uint32_t seed = 12345;
    const auto rnd = [&](int n) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
    };
    const auto coord = [&] { return static_cast<float>(rnd(2001)) * 0.01f; };
    for (int run = 0; run < 100; ++run) {
        std::vector<KSVCurve> roads(2 + rnd(6));
        for (KSVCurve& c : roads) {
            std::vector<KSVVector3f> pts(2 + rnd(4));
            for (KSVVector3f& p : pts) p = {coord(), 0.0f, coord()};
            MakeRoad(c, pts, rnd(5), 0.3f + 0.2f * rnd(5));
            EditSettings(c, [&](Settings& s) {
                s.laneChange = static_cast<int8_t>(rnd(3) - 1);
                s.laneChangeSide = static_cast<uint8_t>(rnd(2));
                s.laneChangeAlign = static_cast<uint8_t>(rnd(4));
                s.laneChangeIndex = static_cast<uint16_t>(rnd(5));
                s.reverseLaneCount = static_cast<uint16_t>(rnd(5));
                s.startTrimScale = s.endTrimScale = 0.5f * rnd(4);
            });
            for (const char* side : {"swL", "swR"}) {
                if (rnd(3) == 0) continue;
                std::vector<KSVColor4f> w(c.count);
                for (KSVColor4f& x : w) x = {0.5f * rnd(3), 0.1f * rnd(3), 0.2f, 0.3f};
                roadtest::SetWalk(c, side, w);
            }
            SetSnap(c, rnd(4) ? 1.0f + rnd(8) : 0.0f, rnd(4) ? 1.0f + rnd(8) : 0.0f,
                    static_cast<unsigned char>(rnd(3)), static_cast<unsigned char>(rnd(3)));
        }
        KSVGeometry g;
        g.threading = run % 10 == 0 ? ksv_threadingMulti : ksv_threadingSingle;
        const int r = g.CreateRoadsFromCurves(roads.data(), static_cast<int>(roads.size()), run % 3 != 0,
                                              run % 4 != 0, true, 2 + rnd(6));
        ASSERT_EQ(r, 0) << "run " << run;
        int64_t k = 0;
        for (int p = 0; p < g.numPoly; ++p) {
            ASSERT_TRUE(g.polyNumNodes[p] == 3 || g.polyNumNodes[p] == 4);
            for (int i = 0; i < g.polyNumNodes[p]; ++i, ++k)
                ASSERT_LT(static_cast<unsigned>(g.polyVInd[k]), static_cast<unsigned>(g.numVert));
        }
        EXPECT_EQ(g._DynGetNumPolyIllegal(), 0) << "run " << run;
    }
}
