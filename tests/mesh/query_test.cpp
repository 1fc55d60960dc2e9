// Closest-value and ray queries: preparation refusals, the values returned on
// and off vertices, fan triangles of polygons, and agreement between threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"
#include "meshops/ops_util.h"

namespace {

using ksvtest::SetMesh;

// Zeroes the whole transformation first, so the position and every member not set here start at
// zero. It then puts ones on the scale and on the rotation entries m0, m4 and m8; tests change
// only the members they need from this start.
KSVTransformation Identity()
{
    KSVTransformation t;
    std::memset(&t, 0, sizeof t);
    t.scale[0] = t.scale[1] = t.scale[2] = 1.0f;
    t.rotation.m0 = t.rotation.m4 = t.rotation.m8 = 1.0f;
    return t;
}

// The direction is passed through SetDirection rather than written as a field. The thread test
// gives directions of any length, such as the vector from a query point to the origin.
KSVRay Ray(KSVVector3f origin, KSVVector3f direction)
{
    KSVRay r;
    r.origin = origin;
    r.SetDirection(direction);
    return r;
}

// Compares each component with the same absolute tolerance, 1e-6 unless a caller passes another.
void ExpectNear(const KSVVector3f& a, const KSVVector3f& b, float eps = 1e-6f)
{
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

// Runs the closest-value preparation with the seven flags in the order of the Case table and
// returns whatever message it wrote.
std::string Prepare(KSVGeometry& g, std::vector<bool> flags, bool* ucol, bool* uvec, bool* uflt)
{
    char msg[64];
    // The buffer starts full of 'x'; the check below then requires success exactly when the
    // preparation leaves an empty message.
    std::memset(msg, 'x', sizeof msg);
    const bool ok = g.GetClosestValueFromPosition_prepare(flags[0], flags[1], flags[2], flags[3], flags[4], flags[5],
                                                          flags[6], ucol, uvec, uflt, msg);
    EXPECT_EQ(ok, msg[0] == '\0') << msg;
    return msg;
}

TEST(ClosestValuePrepare, RefusesInTableOrderWithItsMessage)
{
    // Each array marks one user-data chunk (0, 1 or 2) of four as requested.
    bool chunk0[4] = {true, false, false, false};
    bool chunk1[4] = {false, true, false, false};
    bool chunk2[4] = {false, false, true, false};
    struct Case
    {
        const char* name;
        bool quad;
        std::vector<bool> flags;  // islands, motions, uvws, colours, node normals, node uvws, node colours
        bool* ucol;
        bool* uvec;
        bool* uflt;
        const char* message;
    };
    // Every expected message is the first refusal met, so the order is tested. The quad is refused
    // before any missing data; "vertex uvws" also asks for colours but reports UVWs. "User colour"
    // also asks for node normals but reports the colour chunk, so user chunks are checked before
    // node data.
    const std::vector<Case> cases = {
        {"quad first", true, {1, 1, 1, 1, 1, 1, 1}, chunk0, chunk0, chunk0, "One or more polygons are not triangles."},
        {"all present", false, {1, 0, 0, 0, 0, 0, 0}, nullptr, nullptr, nullptr, ""},
        {"motions", false, {1, 1, 0, 0, 0, 0, 0}, nullptr, nullptr, nullptr, "GetVertMtn() == NULL"},
        {"vertex uvws", false, {0, 0, 1, 1, 0, 0, 0}, nullptr, nullptr, nullptr, "_DynGetVertUvw() failed"},
        {"vertex colours", false, {0, 0, 0, 1, 0, 0, 0}, nullptr, nullptr, nullptr, "_DynGetVertCol() failed"},
        {"user colour", false, {0, 0, 0, 0, 1, 0, 0}, chunk0, chunk2, chunk2, "GetVertUsrCol(0) == NULL"},
        {"user vector 1", false, {0, 0, 0, 0, 1, 0, 0}, nullptr, chunk1, chunk2, "GetVertUsrVec(1) == NULL"},
        {"user float 2", false, {0, 0, 0, 0, 1, 0, 0}, nullptr, chunk0, chunk2, "GetVertUsrFlt(2) == NULL"},
        {"user float 0 present", false, {0, 0, 0, 0, 0, 0, 0}, nullptr, chunk0, chunk0, ""},
        {"node normals", false, {0, 0, 0, 0, 1, 1, 1}, nullptr, nullptr, nullptr, "GetPolyNNrm() == NULL"},
        {"node uvws", false, {0, 0, 0, 0, 0, 1, 1}, nullptr, nullptr, nullptr, "GetPolyNUvw() == NULL"},
        {"node colours", false, {0, 0, 0, 0, 0, 0, 1}, nullptr, nullptr, nullptr, "GetPolyNCol() == NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        if (c.quad) {
            ksvtest::MakeUnitSquare(g);
        } else {
            ksvtest::MakeTwoTriangles(g);
            // The triangle meshes get user vector and user float chunk 0 for all four vertices, so
            // the cases asking only for index 0 pass.
            g.vertUsrVec[0] = opsfix::Copy<KSVVector3f>(g.memory, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
            g.vertUsrFlt[0] = opsfix::Copy<float>(g.memory, {0, 0, 0, 0});
        }
        EXPECT_EQ(Prepare(g, c.flags, c.ucol, c.uvec, c.uflt), c.message);
    }
}

// Two triangles of the unit square with motions, node data and a user float.
// Node normals of length 2 make every cached vertex normal (0, 0, 2).
void Square(KSVGeometry& g)
{
    ksvtest::MakeTwoTriangles(g);
    // One motion per vertex; vertex 2 gets (0, 0, 1), the value the on-vertex test expects.
    g.vertMot = opsfix::Copy<KSVVector3f>(g.memory, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}});
    // User float chunk 1 holds 10 to 40 by vertex, so vertex 2 reads 30.
    g.vertUsrFlt[1] = opsfix::Copy<float>(g.memory, {10, 20, 30, 40});
    opsfix::AddNodeData(g);
    // Six nodes, three for each of the two triangles.
    for (int k = 0; k < 6; ++k) g.nodeNrm[k] = {0, 0, 2};
}

TEST(ClosestValue, OnAVertexReturnsThatVertexsOwnValues)
{
    KSVGeometry g;
    Square(g);
    bool flt[4] = {false, true, false, false};
    // Asks for motions, vertex UVWs and colours, all three node arrays and user float chunk 1,
    // with no message buffer.
    ASSERT_TRUE(g.GetClosestValueFromPosition_prepare(false, true, true, true, true, true, true, nullptr, nullptr,
                                                      flt, nullptr));
    KSVVector3f pos, nrm, mot, uvw, nnrm, nuvw;
    KSVColor4f col, ncol;
    // The outputs start at -1 so the test sees that both were written; f0 asks for chunk 0, which
    // this mesh lacks.
    float f1 = -1, f0 = -1;
    // The slot index is the chunk index; slots 2 and 3 are null, so those chunks are not read.
    float* uf[4] = {&f0, &f1, nullptr, nullptr};
    // Vertex 2 is node 2 of triangle 0 (its first polygon) and node 4 of triangle 1.
    g.GetClosestValueFromPosition({1, 1, 0.00001f}, -1, &pos, &nrm, &mot, &uvw, &col, &nnrm, &nuvw, &ncol, nullptr,
                                  nullptr, uf);
    EXPECT_EQ(pos, (KSVVector3f{1, 1, 0}));
    EXPECT_EQ(nrm, (KSVVector3f{0, 0, 2}));  // not normalised again
    EXPECT_EQ(mot, (KSVVector3f{0, 0, 1}));
    EXPECT_EQ(f1, 30.0f);
    EXPECT_EQ(f0, 0.0f);  // the mesh has no chunk 0: zero
    EXPECT_EQ(nuvw, g.nodeUvw[2]);
    EXPECT_EQ(ncol.r, g.nodeCol[2].r);
    // Cached vertex UVW: the mean of the vertex's node UVWs.
    ExpectNear(uvw, (g.nodeUvw[2] + g.nodeUvw[4]) * 0.5f);
}

TEST(ClosestValue, AboveATriangleGivesTheFootPointAndAUnitNormal)
{
    KSVGeometry g;
    Square(g);
    ASSERT_TRUE(g.GetClosestValueFromPosition_prepare(false, true, false, false, true, true, false, nullptr, nullptr,
                                                      nullptr, nullptr));
    KSVVector3f pos, nrm, mot, nnrm, nuvw;
    // Above triangle 0 (0, 1, 2): weights 0.25, 0.5, 0.25.
    g.GetClosestValueFromPosition({0.75f, 0.25f, 3.0f}, -1, &pos, &nrm, &mot, nullptr, nullptr, &nnrm, &nuvw, nullptr,
                                  nullptr, nullptr, nullptr);
    ExpectNear(pos, {0.75f, 0.25f, 0});
    // Above a face both normals come back unit length, though the node normals have length 2,
    // unlike the on-vertex answer.
    ExpectNear(nrm, {0, 0, 1});
    ExpectNear(nnrm, {0, 0, 1});
    // The motion is blended with the same weights as the position: 0.25 of vertex 0, 0.5 of vertex
    // 1 and 0.25 of vertex 2.
    ExpectNear(mot, KSVVector3f{1, 0, 0} * 0.25f + KSVVector3f{0, 1, 0} * 0.5f + KSVVector3f{0, 0, 1} * 0.25f);
    ExpectNear(nuvw, g.nodeUvw[0] * 0.25f + g.nodeUvw[1] * 0.5f + g.nodeUvw[2] * 0.25f);
}

TEST(ClosestValue, IslandSelectsItsOctreeOutOfRangeSearchesEverything)
{
    KSVGeometry g;
    // Two separate triangles, one at the origin and one around x = 10, so the preparation finds
    // two islands.
    SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {10, 0, 0}, {11, 0, 0}, {10, 1, 0}}, {3, 3}, {0, 1, 2, 3, 4, 5});
    ASSERT_TRUE(g.GetClosestValueFromPosition_prepare(true, false, false, false, false, false, false, nullptr,
                                                      nullptr, nullptr, nullptr));
    ASSERT_EQ(g._DynGetNumVertI(), 2);
    const KSVVector3f q{10.2f, 0.2f, 1.0f};
    struct Case
    {
        int island;
        float x;
    } cases[] = {{-1, 10.2f}, {2, 10.2f}, {1, 10.2f}, {0, 1.0f}, {99, 10.2f}};
    for (const Case& c : cases) {
        KSVVector3f pos;
        g.GetClosestValueFromPosition(q, c.island, &pos, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
        EXPECT_NEAR(pos.x, c.x, 1e-6f) << "island " << c.island;
    }
}

TEST(ClosestValue, TrianglesWithCornersOutsideTheVerticesAreSkipped)
{
    KSVGeometry g;
    // The second triangle names vertex 99 of three. If the preparation accepts it, the query must
    // ignore it and answer from the first triangle alone.
    SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3, 3}, {0, 1, 2, 0, 2, 99});
    if (!g.GetClosestValueFromPosition_prepare(false, false, false, false, false, false, false, nullptr, nullptr,
                                               nullptr, nullptr))
        GTEST_SKIP() << "refused by the preparation";
    KSVVector3f pos;
    g.GetClosestValueFromPosition({0.1f, 0.2f, 1.0f}, -1, &pos, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
    ExpectNear(pos, {0.1f, 0.2f, 0});
}

TEST(RayQuery, HitsAQuadThroughBothFanTrianglesAndMisses)
{
    KSVGeometry g;
    ksvtest::MakeUnitSquare(g);
    // Node UVW = corner position: the interpolated UVW shows the weights went
    // to the right nodes of each fan triangle.
    ksvtest::SetNodeVectors(g, g.nodeUvw, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    // Only the outputs read below are prepared; the first flag, motions, stays off.
    ASSERT_TRUE(g.GetIntersectionWithRay_prepare(false, true, false, false, true, false, nullptr, nullptr, nullptr));
    const KSVTransformation id = Identity();
    // The two points lie in different fan triangles of the quad, (0, 1, 2) and (0, 2, 3), and both
    // must report polygon 0.
    for (KSVVector3f xy : {KSVVector3f{0.8f, 0.3f, 0}, KSVVector3f{0.3f, 0.8f, 0}}) {
        // Starts at -7 so a hit that leaves poly untouched would show.
        int poly = -7;
        KSVVector3f pos, nrm, uvw, nuvw;
        // Origin 2 above the plane with a unit direction downward, so the hit parameter is 2.
        const float t = g.GetIntersectionWithRay(Ray({xy.x, xy.y, 2}, {0, 0, -1}), id, 0.0f, 100.0f, poly, &pos, &nrm,
                                                 nullptr, &uvw, nullptr, nullptr, &nuvw, nullptr, nullptr, nullptr,
                                                 nullptr);
        EXPECT_FLOAT_EQ(t, 2.0f);
        EXPECT_EQ(poly, 0);
        ExpectNear(pos, xy);
        // Node UVWs equal the corner positions, so the interpolated UVW must come back as the hit
        // point itself.
        ExpectNear(nuvw, xy);
        ExpectNear(uvw, xy);
        ExpectNear(nrm, {0, 0, 1});
    }

    int poly = 5;
    KSVVector3f pos{7, 7, 7}, nrm{7, 7, 7}, mot{7, 7, 7};
    // (2, 2) lies outside the square, so this ray misses. On a miss the call returns -1 and sets
    // poly to -1; it zeroes the normal and the motion but leaves the position as it was.
    EXPECT_EQ(g.GetIntersectionWithRay(Ray({2, 2, 2}, {0, 0, -1}), id, 0.0f, 100.0f, poly, &pos, &nrm, &mot, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -1.0f);
    EXPECT_EQ(poly, -1);
    EXPECT_EQ(pos, (KSVVector3f{7, 7, 7}));
    EXPECT_EQ(nrm, (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(mot, (KSVVector3f{0, 0, 0}));
}

TEST(RayQuery, CoplanarOverlapsReportTheHigherIndex)
{
    KSVGeometry g;
    // Triangles 0 and 2 are the same triangle and triangle 1 covers both in the same plane, so all
    // three are hit at t = 1; the highest index, 2, is reported.
    SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {3, 3, 3},
            {0, 1, 2, 3, 4, 5, 0, 1, 2});
    ASSERT_TRUE(g.GetIntersectionWithRay_prepare(false, false, false, false, false, false, nullptr, nullptr, nullptr));
    int poly = -1;
    const float t = g.GetIntersectionWithRay(Ray({0.2f, 0.2f, 1}, {0, 0, -1}), Identity(), 0.0f, 10.0f, poly, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr);
    EXPECT_FLOAT_EQ(t, 1.0f);
    EXPECT_EQ(poly, 2);
}

TEST(RayQuery, TakesTheRayIntoMeshSpaceAndHonoursTheRange)
{
    KSVGeometry g;
    ksvtest::MakeUnitSquare(g);
    ASSERT_TRUE(g.GetIntersectionWithRay_prepare(false, false, false, false, false, false, nullptr, nullptr, nullptr));
    // Moved by (10, 0, 0), scaled 2 in x and 0 in y (y is then not scaled).
    KSVTransformation tr = Identity();
    tr.position[0] = 10;
    tr.scale[0] = 2;
    tr.scale[1] = 0;
    // In mesh space the ray starts at x = (10.5 - 10) / 2 = 0.25 and y = 0.25, since a zero scale
    // leaves y as it is. The hit position is reported there, at (0.25, 0.25, 0), while t stays 3.
    const KSVRay ray = Ray({10.5f, 0.25f, 3}, {0, 0, -1});
    struct Case
    {
        float tMax;
        float t;
        int poly;
    } cases[] = {{10.0f, 3.0f, 0}, {3.0f, 3.0f, 0}, {2.9f, -1.0f, -1}};
    for (const Case& c : cases) {
        int poly = 9;
        KSVVector3f pos{0, 0, 0};
        EXPECT_FLOAT_EQ(g.GetIntersectionWithRay(ray, tr, 0.0f, c.tMax, poly, &pos, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                        c.t);
        EXPECT_EQ(poly, c.poly);
        if (c.poly == 0) ExpectNear(pos, {0.25f, 0.25f, 0});
    }
}

TEST(RayQuery, PreparationRefusesIllegalPolygonsAndMissingData)
{
    bool flt2[4] = {false, false, true, false};
    struct Case
    {
        const char* name;
        std::function<void(KSVGeometry&)> build;
        std::function<bool(KSVGeometry&)> prepare;
    } cases[] = {
        {"illegal polygon", [](KSVGeometry& g) { SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 1, 1}); },
         [](KSVGeometry& g) { return g.GetIntersectionWithRay_prepare(0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr); }},
        {"motions", ksvtest::MakeTriangle,
         [](KSVGeometry& g) { return g.GetIntersectionWithRay_prepare(1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr); }},
        {"user float", ksvtest::MakeTriangle,
         [&](KSVGeometry& g) { return g.GetIntersectionWithRay_prepare(0, 0, 0, 0, 0, 0, nullptr, nullptr, flt2); }},
        {"node colours", ksvtest::MakeTriangle,
         [](KSVGeometry& g) { return g.GetIntersectionWithRay_prepare(0, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        KSVGeometry g;
        c.build(g);
        EXPECT_FALSE(c.prepare(g)) << c.name;
    }
}

// A bumpy closed sphere with motions: queries from an OpenMP team must give
// exactly the answers of the calling thread.
TEST(Queries, ManyThreadsGiveTheSerialAnswers)
{
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 40, 60, false);
    // Scales each vertex by 1 + 0.05 sin(7i), so the surface is bumpy rather than a perfect
    // sphere.
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = pos[i] * (1.0f + 0.05f * std::sin(7.0f * i));
    KSVGeometry g;
    opsfix::Build(g, pos, polys);
    std::vector<KSVVector3f> mot(pos.size());
    // Motion (i, 0, 1) differs at every vertex, so an answer blended from a wrong triangle would
    // differ too.
    for (size_t i = 0; i < pos.size(); ++i) mot[i] = {float(i), 0, 1};
    g.vertMot = opsfix::Copy(g.memory, mot);
    ASSERT_TRUE(g.GetClosestValueFromPosition_prepare(true, true, false, false, false, false, false, nullptr, nullptr,
                                                      nullptr, nullptr));
    // The ray preparation asks for motions (its first flag) for the hit motions compared below.
    ASSERT_TRUE(g.GetIntersectionWithRay_prepare(true, false, false, false, false, false, nullptr, nullptr, nullptr));

    const int n = 3000;
    // A fixed seed makes the 3000 query points in the cube [-1.5, 1.5] the same on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    std::vector<KSVVector3f> q(n);
    for (auto& p : q) p = {u(rng), u(rng), u(rng)};
    const KSVTransformation id = Identity();
    struct Answer
    {
        KSVVector3f pos, nrm, mot, hit, hitMot;
        float t;
        int poly;
        bool operator==(const Answer& o) const
        {
            return pos == o.pos && nrm == o.nrm && mot == o.mot && hit == o.hit && hitMot == o.hitMot && t == o.t &&
                   poly == o.poly;
        }
    };
    auto ask = [&](int i) {
        Answer a{};
        // The island argument cycles through -1, 0 and 1, so whole-mesh and per-island searches
        // run side by side.
        g.GetClosestValueFromPosition(q[i], (i % 3) - 1, &a.pos, &a.nrm, &a.mot, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
        // Each ray points from its query point toward the origin, the sphere's centre, with an
        // unbounded range.
        a.t = g.GetIntersectionWithRay(Ray(q[i], KSVVector3f{0, 0, 0} - q[i]), id, 0.0f, 1e30f, a.poly, &a.hit,
                                       nullptr, &a.hitMot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
        return a;
    };
    std::vector<Answer> serial(n), parallel(n);
    for (int i = 0; i < n; ++i) serial[i] = ask(i);
    int team = 0;
#pragma omp parallel num_threads(4)
    {
#pragma omp single
        // The runtime may give fewer than four threads, so only a team of at least one is
        // required.
        team = omp_get_num_threads();
#pragma omp for schedule(dynamic, 7)
        // Dynamic chunks of 7 spread neighbouring queries over different threads.
        for (int i = 0; i < n; ++i) parallel[i] = ask(i);
    }
    EXPECT_GE(team, 1);
    int differing = 0, hits = 0;
    for (int i = 0; i < n; ++i) {
        // Answers are compared with exact float equality, not a tolerance.
        differing += !(serial[i] == parallel[i]);
        hits += serial[i].poly >= 0;
    }
    EXPECT_EQ(differing, 0);
    // More than half the rays must hit, so the comparison is not made mostly of misses.
    EXPECT_GT(hits, n / 2);
}

}  // namespace
