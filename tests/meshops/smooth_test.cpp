#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Internal.h"
#include "mesh/mesh_fixtures.h"
#include "meshops/ops_util.h"
#include "meshops/roads_util.h"
#include "support/scoped.h"

namespace {

void Sphere(KSVGeometry& g, float r = 1.0f)
{
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    opsfix::SphereArrays(pos, polys, {0, 0, 0}, r, 12, 16, false);
    opsfix::Build(g, pos, polys);
}

double MeanRadius(const KSVGeometry& g)
{
    double s = 0.0;
    for (int v = 0; v < g.numVert; ++v) s += g.vertPos[v].Length();
    return s / g.numVert;
}

void Jitter(KSVGeometry& g, float amount, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amount, amount);
    for (int v = 0; v < g.numVert; ++v) g.vertPos[v] += KSVVector3f{d(rng), d(rng), d(rng)};
}

std::vector<KSVVector3f> Positions(const KSVGeometry& g) { return {g.vertPos, g.vertPos + g.numVert}; }

void ExpectNear(const std::vector<KSVVector3f>& a, const std::vector<KSVVector3f>& b, float tol)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i].x, b[i].x, tol) << i;
        EXPECT_NEAR(a[i].y, b[i].y, tol) << i;
        EXPECT_NEAR(a[i].z, b[i].z, tol) << i;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The kernel
// ---------------------------------------------------------------------------

TEST(SmoothKernel, OneTriangle)
{
    const float nan = std::nanf("");
    struct Case
    {
        std::string name;
        float amount;
        int iterations;
        std::vector<float> weights;  // empty: none
        std::vector<float> expect;
    };
    const std::vector<Case> cases = {
        {"half strength blends mean and own value", 0.5f, 1, {}, {0.75f, 0.75f, 1.5f}},
        {"strength above 1 acts as 1", 2.0f, 1, {}, {1.5f, 1.5f, 0.0f}},
        {"zero weights change nothing", 1.0f, 1, {0, 0, 0}, {0, 0, 3}},
        {"weights past 1 / strength clamp to full averaging", 0.5f, 1, {4, 4, 4}, {1.5f, 1.5f, 0.0f}},
        {"per-vertex weight", 1.0f, 1, {0.5f, 0, 1}, {0.75f, 0.0f, 0.0f}},
        {"strength 0 does nothing", 0.0f, 1, {}, {0, 0, 3}},
        {"no iterations do nothing", 1.0f, 0, {}, {0, 0, 3}},
        {"NaN strength goes on", nan, 1, {}, {nan, nan, nan}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        ksvtest::MakeTriangle(g);
        std::vector<float> data = {0, 0, 3};
        EXPECT_EQ(g.SmoothPerVertexData(c.amount, c.weights.empty() ? nullptr : c.weights.data(), c.iterations,
                                        data.data(), 3, ksv_dataTypeFloat),
                  0);
        for (int i = 0; i < 3; ++i) {
            if (std::isnan(c.expect[i]))
                EXPECT_TRUE(std::isnan(data[i]));
            else
                EXPECT_FLOAT_EQ(data[i], c.expect[i]) << i;
        }
    }
}

// Several iterations in one call (ping-pong, with or without the final copy)
// equal the same number of single calls, for every element type.
TEST(SmoothKernel, IterationsEqualRepeatedSinglePasses)
{
    const ksv_enum_dataTypeFormats types[] = {ksv_dataTypeVector3f, ksv_dataTypeColor4f, ksv_dataTypeHalf,
                                              ksv_dataTypeFloat, ksv_dataTypeDouble};
    const size_t sizes[] = {12, 16, 2, 4, 8};
    for (int t = 0; t < 5; ++t)
        for (int iterations : {2, 3}) {
            SCOPED_TRACE(std::to_string(types[t]) + " x" + std::to_string(iterations));
            KSVGeometry g;
            ksvtest::MakeGrid(g, 4, 3);
            const size_t bytes = sizes[t] * static_cast<size_t>(g.numVert);
            std::vector<unsigned char> data(bytes);
            std::mt19937 rng(7u + t);
            if (types[t] == ksv_dataTypeHalf) {
                for (size_t i = 0; i < bytes; i += 2) {
                    const KSVHalf h(static_cast<float>(rng() % 2000) / 100.0f - 10.0f);
                    std::memcpy(&data[i], &h, 2);
                }
            } else if (types[t] == ksv_dataTypeDouble) {
                for (size_t i = 0; i < bytes; i += 8) {
                    const double d = static_cast<double>(rng() % 100000) / 7.0;
                    std::memcpy(&data[i], &d, 8);
                }
            } else {
                for (size_t i = 0; i < bytes; i += 4) {
                    const float f = static_cast<float>(rng() % 100000) / 7.0f;
                    std::memcpy(&data[i], &f, 4);
                }
            }
            std::vector<unsigned char> stepwise = data;
            ASSERT_EQ(g.SmoothPerVertexData(0.7f, nullptr, iterations, data.data(), g.numVert, types[t]), 0);
            for (int i = 0; i < iterations; ++i)
                ASSERT_EQ(g.SmoothPerVertexData(0.7f, nullptr, 1, stepwise.data(), g.numVert, types[t]), 0);
            EXPECT_EQ(data, stepwise);
            EXPECT_NE(data, std::vector<unsigned char>(bytes, 0));
        }
}

TEST(SmoothKernel, RefusedArguments)
{
    struct Case
    {
        std::string name;
        bool nullData;
        int count;
        ksv_enum_dataTypeFormats type;
        int code;
    };
    const std::vector<Case> cases = {
        {"three half floats are not supported", false, 3, ksv_dataTypeVector3h, 16},
        {"integers are not supported", false, 3, ksv_dataTypeInt32, 16},
        {"null array", true, 3, ksv_dataTypeFloat, 7},
        {"count differs from the vertex count", false, 2, ksv_dataTypeFloat, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        ksvtest::MakeTriangle(g);
        std::vector<float> data(32, 5.0f);
        data[0] = 1.0f;
        const std::vector<float> before = data;
        EXPECT_EQ(g.SmoothPerVertexData(1.0f, nullptr, 2, c.nullData ? nullptr : data.data(), c.count, c.type),
                  c.code);
        EXPECT_EQ(data, before);
    }
    // Fewer than two vertices: nothing to average, no error.
    KSVGeometry one;
    ksvtest::SetMesh(one, {{0, 0, 0}}, {3}, {0, 0, 0});
    float value = 1.0f;
    EXPECT_EQ(one.SmoothPerVertexData(1.0f, nullptr, 1, nullptr, 7, ksv_dataTypeVector3h), 0);
    EXPECT_EQ(one.SmoothPerVertexData(1.0f, nullptr, 1, &value, 1, ksv_dataTypeFloat), 0);
}

TEST(SmoothKernel, HalfNegativeZeroStoredAsPositiveZero)
{
    KSVGeometry g;
    ksvtest::MakeTriangle(g);
    KSVHalf data[3] = {KSVHalf::FromBits(0x8000), KSVHalf::FromBits(0x8000), KSVHalf::FromBits(0x8000)};
    ASSERT_EQ(g.SmoothPerVertexData(1.0f, nullptr, 1, data, 3, ksv_dataTypeHalf), 0);
    for (const KSVHalf& h : data) EXPECT_EQ(h.bits, 0);
}

// ---------------------------------------------------------------------------
// Position smoothing and blurs
// ---------------------------------------------------------------------------

TEST(Smooth, PositionsAveragedAndCacheCleared)
{
    struct Case
    {
        std::string name;
        float strength;
        int iterations;
        float centreZ, edgeZ;  // after the call
        bool keepsCache;
    };
    const std::vector<Case> cases = {
        {"one full pass", 1.0f, 1, 0.0f, 1.0f / 3.0f, false},
        {"NaN strength goes on", std::nanf(""), 1, std::nanf(""), std::nanf(""), false},
        {"strength 0", 0.0f, 1, 1.0f, 0.0f, true},
        {"no iterations", 1.0f, 0, 1.0f, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        ksvtest::MakeGrid(g, 2, 2);
        g.vertPos[4].z = 1.0f;  // the centre
        ASSERT_NE(g._DynGetVertNrm(), nullptr);
        EXPECT_EQ(g.Modify_Smooth(c.strength, c.iterations), 0);
        if (std::isnan(c.centreZ)) {
            EXPECT_TRUE(std::isnan(g.vertPos[4].z));
        } else {
            EXPECT_FLOAT_EQ(g.vertPos[4].z, c.centreZ);
            EXPECT_FLOAT_EQ(g.vertPos[1].z, c.edgeZ);
        }
        EXPECT_EQ(g.dynVertNrm != nullptr, c.keepsCache);
    }
}

// Two triangles sharing the edge 0-2; the corners of one vertex carry
// different node values (a seam). After the blur every corner of a vertex
// holds that vertex's smoothed value, and the smoothed per-vertex array stays.
TEST(Blur, ColoursAndUvwsCloseSeams)
{
    for (bool colours : {true, false}) {
        SCOPED_TRACE(colours ? "colours" : "uvws");
        KSVGeometry g;
        ksvtest::MakeTwoTriangles(g);
        opsfix::AddNodeData(g, false, !colours, colours);
        if (colours) {
            g.nodeCol[0] = {1, 0, 0, 1};  // vertex 0 in the first triangle: red
            g.nodeCol[3] = {0, 0, 1, 1};  // vertex 0 in the second: blue
        }
        ASSERT_EQ(colours ? g.Modify_BlurColors(1.0f, 2) : g.Modify_BlurUVWs(1.0f, 2), 0);
        const float* perVertex = colours ? &g.dynVertCol[0].r : &g.dynVertUvw[0].x;
        const float* nodes = colours ? &g.nodeCol[0].r : &g.nodeUvw[0].x;
        const int lanes = colours ? 4 : 3;
        ASSERT_NE(perVertex, nullptr);
        for (int k = 0; k < 6; ++k)
            for (int l = 0; l < lanes; ++l)
                EXPECT_EQ(nodes[k * lanes + l], perVertex[g.polyVInd[k] * lanes + l]) << k;
        if (colours) {
            EXPECT_NE(g.nodeCol[0].r, 1.0f);
        }
        // Blurring what is absent does nothing.
        EXPECT_EQ(colours ? g.Modify_BlurUVWs(1.0f, 2) : g.Modify_BlurColors(1.0f, 2), 0);
        EXPECT_EQ(colours ? g.nodeUvw : nullptr, nullptr);
        EXPECT_EQ(colours ? nullptr : g.nodeCol, nullptr);
    }
}

TEST(Blur, MotionsSmoothedInPlace)
{
    KSVGeometry g;
    ksvtest::MakeTriangle(g);
    EXPECT_EQ(g.Modify_BlurMotions(1.0f, 1), 0);  // no motions: nothing
    g.vertMot = ksvmem::AllocZero<KSVVector3f>(g.memory, 3);
    g.vertMot[2] = {3, 0, 0};
    ASSERT_EQ(g.Modify_BlurMotions(1.0f, 1), 0);
    EXPECT_FLOAT_EQ(g.vertMot[0].x, 1.5f);
    EXPECT_FLOAT_EQ(g.vertMot[2].x, 0.0f);
    EXPECT_NE(g.dynVertAdjVertNum, nullptr);  // derived data kept
}

// A cube's vertex normals point away from its centre and stay so under
// smoothing: every corner then carries its vertex's unit normal.
TEST(Blur, NormalsCreatedPerCorner)
{
    KSVGeometry g;
    opsfix::Cube(g);
    ASSERT_EQ(g.nodeNrm, nullptr);
    ASSERT_EQ(g.Modify_BlurNormals(1.0f, 3), 0);
    ASSERT_NE(g.nodeNrm, nullptr);
    const KSVVector3f* cached = g.dynVertNrm;
    ASSERT_NE(cached, nullptr);
    const float s = 1.0f / std::sqrt(3.0f);
    for (int k = 0; k < 24; ++k) {
        const KSVVector3f& p = g.vertPos[g.polyVInd[k]];
        EXPECT_NEAR(g.nodeNrm[k].x, (p.x - 0.5f) * 2 * s, 1e-6f);
        EXPECT_NEAR(g.nodeNrm[k].y, (p.y - 0.5f) * 2 * s, 1e-6f);
        EXPECT_NEAR(g.nodeNrm[k].z, (p.z - 0.5f) * 2 * s, 1e-6f);
        EXPECT_EQ(g.nodeNrm[k], cached[g.polyVInd[k]]);
    }
    // A second call works on from the cached normals.
    ASSERT_EQ(g.Modify_BlurNormals(1.0f, 1), 0);
    EXPECT_EQ(g.dynVertNrm, cached);
    EXPECT_EQ(g.Modify_BlurNormals(0.0f, 1), 0);
    EXPECT_EQ(g.Modify_BlurNormals(1.0f, 0), 0);
}

// Whatever fails (derived normals, the smoothing's scratch), the loaded node
// normals stay as they were.
TEST(Blur, NormalsKeptWhenAnythingFails)
{
    std::set<int> codes;
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            std::vector<KSVVector3f> pos;
            std::vector<opsfix::Poly> polys;
            opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 6, 8, false);
            opsfix::Build(g, pos, polys);
            opsfix::AddNodeData(g);
        },
        [&codes](KSVGeometry& g) {
            const int rc = g.Modify_BlurNormals(1.0f, 2);
            if (rc != 0) codes.insert(rc);
            return rc;
        });
    EXPECT_GT(refused, 0);
    EXPECT_EQ(codes.count(122), 1u);  // the vertex normals
    EXPECT_EQ(codes.count(102), 1u);  // the smoothing's neighbours

    // With the derived data ready, only the smoothing's scratch is left to fail.
    KSVGeometry g;
    opsfix::Cube(g);
    opsfix::AddNodeData(g);
    ASSERT_NE(g._DynGetVertNrm(), nullptr);
    ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
    const opsfix::Snapshot before(g);
    const KSVVector3f* loaded = g.nodeNrm;
    g.memory.limitOn = 1;
    g.memory.limitBytes = g.memory.currentBytes;
    EXPECT_EQ(g.Modify_BlurNormals(1.0f, 1), 10);
    EXPECT_EQ(g.nodeNrm, loaded);
    EXPECT_TRUE(opsfix::Snapshot(g) == before);
}

// ---------------------------------------------------------------------------
// Smoothing weighted by facing
// ---------------------------------------------------------------------------

// Two flat 3 x 3 vertex patches with in-plane noise: one in the xz plane
// facing +y exactly, one tilted to face (0, 0.6, 0.8).
TEST(SmoothFacing, WeightFollowsTheDirection)
{
    auto build = [](KSVGeometry& g) {
        std::vector<KSVVector3f> pos;
        std::vector<opsfix::Poly> polys;
        for (int patch = 0; patch < 2; ++patch) {
            const int first = static_cast<int>(pos.size());
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) {
                    const float u = static_cast<float>(i) + (i == 1 && j == 1 ? 0.3f : 0.0f);
                    const float w = static_cast<float>(j);
                    if (patch == 0)
                        pos.push_back({u, 0.0f, -w});  // normal +y
                    else
                        pos.push_back({u + 10.0f, 0.8f * w, -0.6f * w});  // normal (0, 0.6, 0.8)
                }
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    const int v = first + j * 3 + i;
                    polys.push_back({v, v + 1, v + 4, v + 3});
                }
        }
        opsfix::Build(g, pos, polys);
    };
    struct Case
    {
        std::string name;
        KSVVector3f direction;
        float exponent;
        bool flatMoves, tiltedMoves;
    };
    const std::vector<Case> cases = {
        {"zero direction means +y; exponent 0 keeps only exact facing", {0, 0, 0}, 0.0f, true, false},
        {"exponent 1", {0, 5, 0}, 1.0f, true, true},
        {"exponent 2", {0, 1, 0}, 2.0f, true, true},
        {"facing away", {0, -1, 0}, 1.0f, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        build(g);
        const KSVVector3f flatCentre = g.vertPos[4], tiltedCentre = g.vertPos[13];
        EXPECT_EQ(g.Modify_SmoothFacingSurface(1.0f, c.exponent, 1, c.direction), 0);
        EXPECT_EQ(g.vertPos[4] != flatCentre, c.flatMoves);
        EXPECT_EQ(g.vertPos[13] != tiltedCentre, c.tiltedMoves);
        EXPECT_EQ(g.dynVertNrm, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Feature-preserving smoothing
// ---------------------------------------------------------------------------

namespace {

int FeatureSmooth(KSVGeometry& g, double passes, float f = 0.2f)
{
    return g.Modify_Smooth(passes, f, f + 0.3f, f + 0.6f, 30.0f, 0.0f, -30.0f, 2);
}

}  // namespace

TEST(FeatureSmooth, FractionalPassesBlendTheLastTwo)
{
    auto run = [](double passes) {
        KSVGeometry g;
        Sphere(g);
        Jitter(g, 0.05f, 3);
        if (passes > 0) {
            EXPECT_EQ(FeatureSmooth(g, passes), 0);
        }
        return Positions(g);
    };
    const auto start = run(0), one = run(1), two = run(2), three = run(3);
    const auto half = run(2.5), third = run(0.3);
    std::vector<KSVVector3f> expectHalf, expectThird;
    for (size_t i = 0; i < start.size(); ++i) {
        expectHalf.push_back(0.5f * two[i] + 0.5f * three[i]);
        expectThird.push_back(0.7f * start[i] + 0.3f * one[i]);
    }
    ExpectNear(half, expectHalf, 1e-6f);
    ExpectNear(third, expectThird, 1e-6f);
    EXPECT_NE(one, two);
}

// The class angles are read within one turn: an angle whole turns away, up
// to the largest float (where (angle + 90) pi would overflow and every
// position become NaN), smooths to the same bytes.
TEST(FeatureSmooth, AnglesWholeTurnsApartSmoothAlike)
{
    auto smooth = [](int k, float angle) {
        float angles[3] = {30.0f, 0.0f, -30.0f};
        angles[k] = angle;
        KSVGeometry g;
        Sphere(g);
        Jitter(g, 0.05f, 6);
        EXPECT_EQ(g.Modify_Smooth(3.0, 0.0f, 0.5f, 0.0f, angles[0], angles[1], angles[2], 2), 0);
        return Positions(g);
    };
    for (const float far : {FLT_MAX, -FLT_MAX, 1e38f, -6e37f, 770.0f})
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << "angle " << k << " = " << far);
            const std::vector<KSVVector3f> got = smooth(k, far);
            for (const KSVVector3f& p : got) ASSERT_TRUE(std::isfinite(p.x + p.y + p.z));
            EXPECT_EQ(got, smooth(k, std::fmod(far, 360.0f)));
        }
}

// With every factor at 1 or above there is no correction: a plain Laplacian.
TEST(FeatureSmooth, FactorsAtOneArePlainAveraging)
{
    KSVGeometry a, b;
    Sphere(a);
    Sphere(b);
    Jitter(a, 0.05f, 4);
    Jitter(b, 0.05f, 4);
    ASSERT_EQ(a.Modify_Smooth(4.0, 1.0f, 1.5f, 7.0f, 30.0f, 0.0f, -30.0f, 2), 0);
    ASSERT_EQ(b.Modify_Smooth(1.0f, 4), 0);
    ExpectNear(Positions(a), Positions(b), 1e-6f);
}

// The correction pulls the surface back towards where it was: a sphere keeps
// most of its radius where plain averaging shrinks it.
TEST(FeatureSmooth, CorrectionKeepsVolume)
{
    KSVGeometry plain, kept;
    Sphere(plain);
    Sphere(kept);
    ASSERT_EQ(plain.Modify_Smooth(10.0, 1.0f, 1.0f, 1.0f, 30.0f, 0.0f, -30.0f, 10), 0);
    ASSERT_EQ(kept.Modify_Smooth(10.0, 0.0f, 0.0f, 0.0f, 30.0f, 0.0f, -30.0f, 10), 0);
    const double lostPlain = 1.0 - MeanRadius(plain);
    const double lostKept = 1.0 - MeanRadius(kept);
    EXPECT_GT(lostPlain, 0.05);
    EXPECT_LT(lostKept, lostPlain / 4);
}

TEST(FeatureSmooth, NoWorkAndIllegalPolygons)
{
    KSVGeometry g;
    Sphere(g);
    const auto start = Positions(g);
    ASSERT_NE(g._DynGetVertAdjVertNum(), nullptr);
    for (double passes : {0.0, 1e-13, -2.0, static_cast<double>(std::nanf(""))}) {
        EXPECT_EQ(FeatureSmooth(g, passes), 0);
        EXPECT_EQ(Positions(g), start);
        EXPECT_NE(g.dynVertAdjVertNum, nullptr);
    }
    KSVGeometry two;
    ksvtest::SetMesh(two, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3, 2}, {0, 1, 2, 0, 1});
    EXPECT_EQ(FeatureSmooth(two, 1.0), 137);
    EXPECT_EQ(two.vertPos[0], (KSVVector3f{0, 0, 0}));
}

namespace {

// The smoother written out plainly for a whole number of passes, one edge at
// a time and with the polygon normals computed afresh on every measuring
// pass, in the operation's arithmetic, with the class angles of FeatureSmooth
// and the given class factors in [0, 1]. The polygon normals come either from
// the mesh's own array (which on odd passes still holds the previous pass's
// input) or from the pass's input.
struct Factors
{
    float high = 0.2f, mid = 0.5f, low = 0.8f;
};

std::vector<KSVVector3f> ReferenceSmooth(const KSVGeometry& mesh, int passes, int measurePasses, bool ownArray,
                                         Factors f = {})
{
    KSVGeometry g;
    EXPECT_EQ(g.Set(mesh, nullptr, false), 0);
    const int n = g.numVert;
    const int* adjNum = g._DynGetVertAdjVertNum();
    int* const* adj = g._DynGetVertAdjVertArr();
    const int* polyNum = g._DynGetVertAdjPolyNum();
    int* const* polyAdj = g._DynGetVertAdjPolyArr();
    auto t = [](float deg) {
        return static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>((deg + 90.0f) * 3.14159265358979323846f / 180.0f)));
    };
    const float tHigh = t(30.0f), tMid = t(0.0f), tLow = t(-30.0f);
    const float wHigh = 1.0f - f.high, wMid = 1.0f - f.mid, wLow = 1.0f - f.low;
    std::vector<KSVVector3f> a(g.vertPos, g.vertPos + n), b(n), start = a, diff(n);
    std::vector<float> measure(n);
    std::vector<KSVVector3f>* in = &a;
    std::vector<KSVVector3f>* out = &b;
    for (int pass = 0; pass < passes; ++pass) {
        if (pass < measurePasses) {
            // The mesh's own array is `a` (the even passes' input).
            std::memcpy(g.vertPos, (ownArray ? a : *in).data(), sizeof(KSVVector3f) * n);
            g._DynClear(KSVGeometry::resetPolyNrm);
            const KSVVector3f* pn = g._DynGetPolyNrm();
            for (int v = 0; v < n; ++v) {
                float m = tMid;
                const int k = adjNum[v];
                if (k > 1 && polyNum[v] > 1) {
                    KSVVector3f sumN{0, 0, 0};
                    for (int j = 0; j < polyNum[v]; ++j) sumN += pn[polyAdj[v][j]];
                    const float len = sumN.Length();
                    if (len >= 1e-15f) {
                        const KSVVector3f u{sumN.x / len, sumN.y / len, sumN.z / len};
                        float acc = 0.0f;
                        for (int j = 0; j < k; ++j) {
                            const KSVVector3f e = (*in)[adj[v][j]] - (*in)[v];
                            const float le = e.Length();
                            acc += le < 1e-15f ? tMid : 0.5f - 0.5f * KSVVector3f{e.x / le, e.y / le, e.z / le}.Dot(u);
                        }
                        m = acc * (1.0f / static_cast<float>(k));
                    }
                }
                measure[v] = m;
            }
        }
        for (int v = 0; v < n; ++v) {
            if (adjNum[v] <= 0) {
                (*out)[v] = (*in)[v];
                diff[v] = {0, 0, 0};
                continue;
            }
            KSVVector3f sum{0, 0, 0};
            for (int j = 0; j < adjNum[v]; ++j) sum += (*in)[adj[v][j]];
            (*out)[v] = sum * (1.0f / static_cast<float>(adjNum[v]));
            diff[v] = (*out)[v] - (0.5f * start[v] + 0.5f * (*in)[v]);
        }
        for (int v = 0; v < n; ++v) {
            if (adjNum[v] <= 0) continue;
            const float m = measure[v];
            float w = m >= tHigh ? wHigh
                      : m <= tLow ? wLow
                      : m < tMid  ? wLow + (wMid - wLow) * ((m - tLow) / (tMid - tLow))
                                  : wMid + (wHigh - wMid) * ((m - tMid) / (tHigh - tMid));
            KSVVector3f sumB{0, 0, 0};
            for (int j = 0; j < adjNum[v]; ++j) sumB += diff[adj[v][j]];
            (*out)[v] -= (0.5f * diff[v] + (0.5f / static_cast<float>(adjNum[v])) * sumB) * w;
        }
        std::swap(in, out);
    }
    return *in;
}

float MaxDifference(const std::vector<KSVVector3f>& a, const std::vector<KSVVector3f>& b)
{
    float d = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, (a[i] - b[i]).Length());
    return d;
}

}  // namespace

// On odd passes the curvature classes take their polygon normals from the
// mesh's own array, which still holds the previous pass's input.
TEST(FeatureSmooth, ClassNormalsComeFromTheMeshArray)
{
    KSVGeometry g;
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 6, 8, false);
    opsfix::Build(g, pos, polys);
    Jitter(g, 0.25f, 9);
    const auto fromOwn = ReferenceSmooth(g, 3, 3, true);
    const auto fromInput = ReferenceSmooth(g, 3, 3, false);
    ASSERT_GT(MaxDifference(fromOwn, fromInput), 1e-3f);  // the fixture tells the two apart
    ASSERT_EQ(g.Modify_Smooth(3.0, 0.2f, 0.5f, 0.8f, 30.0f, 0.0f, -30.0f, 3), 0);
    EXPECT_LT(MaxDifference(Positions(g), fromOwn), 1e-5f);
}

// Closed fans side by side, each a hub with 9 to 20 rim vertices, so that
// hubs of long neighbour lists fall at every place of a group of four
// vertices; the rims are bent up and down at random.
void Fans(KSVGeometry& g, std::mt19937& rng)
{
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    for (int f = 0; f < 24; ++f) {
        const int hub = static_cast<int>(pos.size()), rim = 9 + f % 12;
        pos.push_back({3.0f * f, 0.0f, 0.0f});
        for (int i = 0; i < rim; ++i) {
            const float a = 6.2831853f * i / rim;
            pos.push_back({3.0f * f + std::cos(a), std::sin(a), static_cast<float>(rng() % 1000) / 2000.0f - 0.25f});
            polys.push_back({hub, hub + 1 + i, hub + 1 + (i + 1) % rim});
        }
    }
    opsfix::Build(g, pos, polys);
}

// The operation against the plain smoother, bit for bit, on random meshes
// (borders, holes, hubs of many neighbours, unused vertices), on fans, on grids with
// collapsed edges (edges of length zero) and on grids so large that sums
// overflow, for odd and even pass counts and measuring passes; with classes
// that all correct, and with the middle and low classes at weight 0 (whose
// vertices may keep their averages without a walk).
TEST(FeatureSmooth, MatchesThePlainSmootherBitForBit)
{
    std::mt19937 rng(21);
    std::vector<KSVGeometry> meshes(47);
    for (size_t i = 0; i + 11 < meshes.size(); ++i) roadsfix::RandomMesh(meshes[i], rng, roadsfix::Kind::Clean);
    Fans(meshes[meshes.size() - 11], rng);
    for (size_t i = meshes.size() - 10; i < meshes.size(); ++i) {
        KSVGeometry& g = meshes[i];
        opsfix::WavyGrid(g, 12, static_cast<unsigned>(i));
        if (i < meshes.size() - 6) {
            // Every third vertex onto its right-hand neighbour.
            for (int v = 0; v + 1 < g.numVert; v += 3) g.vertPos[v] = g.vertPos[v + 1];
        } else {
            // Differences near or past the largest float, or averages so
            // small that they round to zeros of either sign.
            const float scale = i % 3 == 0 ? 3e37f : i % 3 == 1 ? 2e38f : 3e-45f;
            for (int v = 0; v < g.numVert; ++v) g.vertPos[v] = g.vertPos[v] * scale;
        }
    }
    const struct
    {
        int passes, measurePasses;
    } runs[] = {{1, 1}, {2, 2}, {3, 3}, {5, 2}, {4, 10}};
    const Factors factors[] = {{0.2f, 0.5f, 0.8f}, {0.333f, 1.0f, 1.0f}};
    int compared = 0;
    for (size_t i = 0; i < meshes.size(); ++i)
        for (const auto& r : runs)
            for (const Factors& f : factors) {
                KSVGeometry g;
                ASSERT_EQ(g.Set(meshes[i], nullptr, false), 0);
                if (g._DynGetNumPolyTwoMinus() > 0) continue;
                const std::vector<KSVVector3f> want = ReferenceSmooth(g, r.passes, r.measurePasses, true, f);
                ASSERT_EQ(g.Modify_Smooth(static_cast<double>(r.passes), f.high, f.mid, f.low, 30.0f, 0.0f, -30.0f,
                                          r.measurePasses),
                          0);
                ASSERT_TRUE(roadsfix::SameBits(g.vertPos, want.data(), g.numVert))
                    << "mesh " << i << " passes " << r.passes << " measuring " << r.measurePasses << " factors "
                    << f.high << " " << f.mid << " " << f.low;
                ++compared;
            }
    EXPECT_GT(compared, 300);
}

// Grids of thousands of vertices in row order (neighbours a row behind and
// ahead) and with a tenth of their vertices swapped about (neighbours far
// behind or ahead), against the plain smoother bit for bit, on one thread
// and on the team: whole counts odd and even, and fractional ones, whose
// last pass blends into the array it reads when it is even.
TEST(FeatureSmooth, LongMeshesMatchThePlainSmoother)
{
    const ksvtest::SmallTeamGrain grain;
    std::mt19937 rng(31);
    KSVGeometry meshes[2];
    opsfix::WavyGrid(meshes[0], 72, 3);
    {
        KSVGeometry rows;
        opsfix::WavyGrid(rows, 72, 4);
        const int V = rows.numVert;
        std::vector<int> order(static_cast<size_t>(V)), some;
        for (int v = 0; v < V; ++v) order[v] = v;
        for (int v = 0; v < V; ++v)
            if (rng() % 10 == 0) some.push_back(v);
        std::vector<int> to = some;
        std::shuffle(to.begin(), to.end(), rng);
        for (size_t i = 0; i < some.size(); ++i) order[some[i]] = to[i];
        std::vector<KSVVector3f> pos(static_cast<size_t>(V));
        for (int v = 0; v < V; ++v) pos[order[v]] = rows.vertPos[v];
        std::vector<opsfix::Poly> polys = opsfix::Polys(rows);
        for (opsfix::Poly& poly : polys)
            for (int& corner : poly) corner = order[corner];
        opsfix::Build(meshes[1], pos, polys);
    }
    const struct
    {
        double passes;
        int measurePasses;
    } runs[] = {{3.0, 3}, {4.0, 2}, {2.5, 3}, {5.25, 10}};
    const Factors f{0.333f, 1.0f, 1.0f};
    for (const KSVGeometry& mesh : meshes)
        for (const auto& r : runs) {
            const int whole = static_cast<int>(std::ceil(r.passes));
            std::vector<KSVVector3f> want = ReferenceSmooth(mesh, whole, r.measurePasses, true, f);
            if (r.passes != whole) {
                const float blend = static_cast<float>(std::fmod(r.passes, 1.0));
                const std::vector<KSVVector3f> before = ReferenceSmooth(mesh, whole - 1, r.measurePasses, true, f);
                for (size_t v = 0; v < want.size(); ++v) want[v] = (1.0f - blend) * before[v] + blend * want[v];
            }
            for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
                KSVGeometry g;
                ASSERT_EQ(g.Set(mesh, nullptr, false), 0);
                g.threading = mode;
                ASSERT_EQ(g.Modify_Smooth(r.passes, f.high, f.mid, f.low, 30.0f, 0.0f, -30.0f, r.measurePasses), 0);
                EXPECT_TRUE(roadsfix::SameBits(g.vertPos, want.data(), g.numVert))
                    << (&mesh == meshes ? "rows " : "swapped ") << r.passes << " mode " << mode;
            }
        }
}

// Vertices of no polygon among a grid's, at every place of a group of four
// vertices (the fours of a step are worked whole only where every vertex has
// neighbours): each keeps its position, and the grid's vertices smooth as
// the plain smoother has them without the lone ones, with and without the
// correction, on one thread and on the team.
TEST(FeatureSmooth, LoneVerticesAmongTheFours)
{
    const ksvtest::SmallTeamGrain grain;
    KSVGeometry grid, rows;
    opsfix::WavyGrid(grid, 40, 8);
    ASSERT_EQ(rows.Set(grid, nullptr, false), 0);  // as the plain smoother takes it
    std::vector<int> at(static_cast<size_t>(rows.numVert));
    std::vector<KSVVector3f> pos;
    for (int v = 0; v < rows.numVert; ++v) {
        if (v % 5 == 0) pos.push_back({100.0f + v, -1.0f, 2.0f});
        at[v] = static_cast<int>(pos.size());
        pos.push_back(rows.vertPos[v]);
    }
    std::vector<opsfix::Poly> polys = opsfix::Polys(rows);
    for (opsfix::Poly& poly : polys)
        for (int& corner : poly) corner = at[corner];
    for (const Factors& f : {Factors{0.2f, 0.5f, 0.8f}, Factors{1.0f, 1.0f, 1.0f}}) {
        const std::vector<KSVVector3f> want = ReferenceSmooth(rows, 3, 2, true, f);
        ASSERT_EQ(want.size(), at.size());
        for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
            KSVGeometry g;
            opsfix::Build(g, pos, polys);
            ASSERT_EQ(g.numVert, static_cast<int>(pos.size()));
            g.threading = mode;
            ASSERT_EQ(g.Modify_Smooth(3.0, f.high, f.mid, f.low, 30.0f, 0.0f, -30.0f, 2), 0);
            std::vector<KSVVector3f> got;
            for (int v = 0; v < rows.numVert; ++v) {
                got.push_back(g.vertPos[at[v]]);
                if (v % 5 == 0) {
                    EXPECT_TRUE(roadsfix::SameBits(g.vertPos + at[v] - 1, &pos[at[v] - 1], 1)) << v;
                }
            }
            EXPECT_TRUE(roadsfix::SameBits(got.data(), want.data(), rows.numVert)) << f.high << " mode " << mode;
        }
    }
}

// A refusal at any point leaves the positions as they were.
TEST(FeatureSmooth, RefusedMemoryKeepsPositions)
{
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            std::vector<KSVVector3f> pos;
            std::vector<opsfix::Poly> polys;
            opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 5, 6, false);
            opsfix::Build(g, pos, polys);
        },
        [](KSVGeometry& g) { return g.Modify_Smooth(3.0, 0.0f, 0.5f, 1.0f, 30.0f, 0.0f, -30.0f, 3); });
    EXPECT_GT(refused, 0);
}

// The fours' neighbour slots are the smoother's largest work array; without
// memory for them the fours read their lists themselves, to the same bytes.
// Limits from just below the full run's peak downwards: every run that goes
// through matches the unlimited one, among them those refused the slots
// (or their table of first slots) but nothing else.
TEST(FeatureSmooth, SameBytesWithoutMemoryForTheSlots)
{
    // Only the fours' road builds slots; below it there is nothing to do without.
    if (!ksvcpu::AtLeast(ksvcpu::kSse2)) GTEST_SKIP() << "no fours at this level";
    KSVGeometry base;
    opsfix::WavyGrid(base, 30, 12);
    Jitter(base, 0.2f, 5);
    // The positions after a run under `limit` more bytes (none: no limit),
    // empty when refused; `peak`: the bytes the run took at most.
    auto run = [&](int64_t limit, int64_t& peak) {
        KSVGeometry g;
        EXPECT_EQ(g.Set(base, nullptr, false), 0);
        EXPECT_NE(g._DynGetVertAdjVertArr(), nullptr);
        const int64_t before = g.memory.currentBytes;
        g.memory.peakBytes = before;
        g.memory.limitOn = limit > 0;
        g.memory.limitBytes = before + limit;
        const bool through = g.Modify_Smooth(4.0, 0.2f, 0.5f, 0.8f, 30.0f, 0.0f, -30.0f, 3) == 0;
        peak = g.memory.peakBytes - before;
        return through ? Positions(g) : std::vector<KSVVector3f>{};
    };
    int64_t peak = 0, unused = 0;
    const std::vector<KSVVector3f> want = run(0, peak);
    ASSERT_FALSE(want.empty());
    // Runs that go through below a refused limit did without the slots.
    int without = 0;
    bool refused = false;
    for (int64_t limit = peak - 1; limit > 0; limit -= 128) {
        const std::vector<KSVVector3f> got = run(limit, unused);
        if (got.empty()) {
            refused = true;
            continue;
        }
        ASSERT_EQ(got.size(), want.size());
        ASSERT_TRUE(roadsfix::SameBits(got.data(), want.data(), static_cast<int>(want.size()))) << "limit " << limit;
        without += refused;
    }
    EXPECT_GT(without, 10);  // the slots took more than 1280 bytes
}

// A grid whose later half of vertices lies a gap further on in the
// numbering, the gap filled with vertices of no polygon: the neighbours
// across the gap lie around the reach of the fours' 16-bit slots (and far
// past it), which the fours that reach farther take 32 bits wide. The grid's
// vertices smooth as the plain smoother has them, on one thread and on the
// team, and the lone ones keep their positions.
TEST(FeatureSmooth, NeighboursFarAwayInTheNumbering)
{
    const ksvtest::SmallTeamGrain grain;
    KSVGeometry rows;
    opsfix::WavyGrid(rows, 12, 9);
    const int V = rows.numVert, half = V / 2;
    const std::vector<KSVVector3f> want = ReferenceSmooth(rows, 4, 3, true, Factors{});
    for (const int gap : {10900, 10906, 10911, 10915, 10918, 10922, 40000}) {
        auto at = [&](int v) { return v < half ? v : v + gap; };
        std::vector<KSVVector3f> pos(static_cast<size_t>(V + gap));
        for (int i = 0; i < V + gap; ++i) pos[i] = {-5.0f - i, 3.0f, 1.0f};
        for (int v = 0; v < V; ++v) pos[at(v)] = rows.vertPos[v];
        std::vector<opsfix::Poly> polys = opsfix::Polys(rows);
        for (opsfix::Poly& poly : polys)
            for (int& corner : poly) corner = at(corner);
        for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
            KSVGeometry g;
            opsfix::Build(g, pos, polys);
            ASSERT_EQ(g.numVert, V + gap);
            g.threading = mode;
            ASSERT_EQ(g.Modify_Smooth(4.0, 0.2f, 0.5f, 0.8f, 30.0f, 0.0f, -30.0f, 3), 0);
            std::vector<KSVVector3f> got;
            for (int v = 0; v < V; ++v) got.push_back(g.vertPos[at(v)]);
            EXPECT_TRUE(roadsfix::SameBits(got.data(), want.data(), V)) << "gap " << gap << " mode " << mode;
            EXPECT_TRUE(roadsfix::SameBits(g.vertPos + half, pos.data() + half, gap)) << "gap " << gap;
        }
    }
}

// With every loop on the team, mode 1 gives the one-thread bytes: the kernel
// on every data type, with and without weights, and the feature-preserving
// smoother with and without its correction and with a fractional pass count.
TEST(FeatureSmooth, TeamGivesTheOneThreadBytes)
{
    const ksvtest::SmallTeamGrain grain;
    KSVGeometry base;
    opsfix::WavyGrid(base, 40, 5);
    const int V = base.numVert;
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> weights(V);
    for (float& w : weights) w = u(rng);
    std::vector<float> values(static_cast<size_t>(4 * V));
    for (float& x : values) x = u(rng);
    std::vector<double> doubles(values.begin(), values.begin() + V);
    std::vector<KSVHalf> halves;
    for (int v = 0; v < V; ++v) halves.push_back(KSVHalf(values[v]));
    const struct
    {
        ksv_enum_dataTypeFormats type;
        void* data;
        size_t bytes;
    } kinds[] = {{ksv_dataTypeVector3f, values.data(), 12u * V}, {ksv_dataTypeColor4f, values.data(), 16u * V},
                 {ksv_dataTypeFloat, values.data(), 4u * V},     {ksv_dataTypeDouble, doubles.data(), 8u * V},
                 {ksv_dataTypeHalf, halves.data(), 2u * V}};
    for (const auto& k : kinds)
        for (const float* w : {static_cast<const float*>(nullptr), static_cast<const float*>(weights.data())}) {
            std::vector<unsigned char> a(static_cast<const unsigned char*>(k.data),
                                         static_cast<const unsigned char*>(k.data) + k.bytes);
            std::vector<unsigned char> b = a;
            KSVGeometry g;
            opsfix::WavyGrid(g, 40, 5);
            ASSERT_EQ(g.SmoothPerVertexData(0.7f, w, 3, a.data(), V, k.type), 0);
            g.threading = ksv_threadingMulti;
            ASSERT_EQ(g.SmoothPerVertexData(0.7f, w, 3, b.data(), V, k.type), 0);
            EXPECT_EQ(a, b) << k.type << (w ? " weighted" : "");
        }

    // Pass counts odd and even, whole and not, with the normals fetched once
    // or several times; factors of 1 or more give classes without correction.
    const struct
    {
        double passes;
        float high, mid, low;
        int measurePasses;
    } runs[] = {{3.0, 0.0f, 0.3f, 0.6f, 2},   {2.4, 0.5f, 0.8f, 1.1f, 2},  {4.0, 1.5f, 1.8f, 2.1f, 2},
                {7.0, 0.333f, 1.0f, 1.0f, 5}, {6.5, 0.2f, 0.5f, 1.0f, 10}, {8.0, 0.333f, 1.0f, 1.0f, 4}};
    // The grid in its row order (neighbours in the next blocks) and with its
    // vertices shuffled (neighbours in blocks anywhere).
    KSVGeometry rows, shuffled;
    opsfix::WavyGrid(rows, 40, 6);
    {
        std::vector<int> order(static_cast<size_t>(rows.numVert));
        for (int v = 0; v < rows.numVert; ++v) order[v] = v;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<KSVVector3f> pos(order.size());
        for (int v = 0; v < rows.numVert; ++v) pos[order[v]] = rows.vertPos[v];
        std::vector<opsfix::Poly> polys = opsfix::Polys(rows);
        for (opsfix::Poly& poly : polys)
            for (int& corner : poly) corner = order[corner];
        opsfix::Build(shuffled, pos, polys);
    }
    for (const KSVGeometry* mesh : {&rows, &shuffled})
        for (const auto& r : runs) {
            KSVGeometry a, b;
            ASSERT_EQ(a.Set(*mesh, nullptr, false), 0);
            ASSERT_EQ(b.Set(*mesh, nullptr, false), 0);
            b.threading = ksv_threadingMulti;
            for (KSVGeometry* g : {&a, &b})
                ASSERT_EQ(g->Modify_Smooth(r.passes, r.high, r.mid, r.low, 5.0f, 0.0f, -5.0f, r.measurePasses), 0);
            EXPECT_TRUE(opsfix::SameBytes(a, b))
                << (mesh == &rows ? "rows " : "shuffled ") << r.passes << " measuring " << r.measurePasses;
        }
}

// Triangles with a corner that names no vertex (past the end or negative)
// add a zero normal at their other corners: the one-thread walk, which owns
// every vertex, and the team's walks, which test each corner, give the same
// bytes, and no corner is written outside the arrays.
TEST(FeatureSmooth, CornersNamingNoVertex)
{
    const ksvtest::SmallTeamGrain grain;
    KSVGeometry rows;
    opsfix::WavyGrid(rows, 30, 7);
    const int V = rows.numVert;
    std::vector<KSVVector3f> pos(rows.vertPos, rows.vertPos + V);
    std::vector<opsfix::Poly> polys = opsfix::Polys(rows);
    for (int i = 0; i < 40; ++i) {
        const int a = (i * 37) % V, b = (i * 53 + 1) % V;
        polys.push_back(i % 2 ? opsfix::Poly{a, b, V + i} : opsfix::Poly{a, -1 - i, b});
    }
    KSVGeometry one, team;
    opsfix::Build(one, pos, polys);
    opsfix::Build(team, pos, polys);
    team.threading = ksv_threadingMulti;
    for (KSVGeometry* g : {&one, &team}) ASSERT_EQ(g->Modify_Smooth(4.0, 0.2f, 0.5f, 0.8f, 30.0f, 0.0f, -30.0f, 4), 0);
    EXPECT_TRUE(opsfix::SameBytes(one, team));
}

namespace {

// Modify_Smooth on one thread in the smoother's own numbering (own) or in
// the mesh's order.
int SmoothOnOneThread(KSVGeometry& g, bool own, double passes, Factors f, int measurePasses)
{
    const ksvtest::ScopedValue<int> road(ksvsmooth::localOrderFrom, own ? 0 : INT_MAX);
    g.threading = ksv_threadingSingle;
    return g.Modify_Smooth(passes, f.high, f.mid, f.low, 30.0f, 0.0f, -30.0f, measurePasses);
}

}  // namespace

// One thread smoothing in a breadth-first numbering of its own gives the
// code and every byte of the mesh's order (the corners named back): random
// meshes with borders, fins, unused vertices and illegal polygons, whole and
// fractional pass counts, with and without the correction; and under memory
// limits either the same or the mesh as it was.
TEST(FeatureSmooth, OwnNumberingGivesTheSameBytes)
{
    const struct
    {
        double passes;
        Factors f;
        int measurePasses;
    } runs[] = {{3.0, {0.2f, 0.5f, 0.8f}, 3}, {4.5, {0.333f, 1.0f, 1.0f}, 10}, {2.0, {1.0f, 1.0f, 1.0f}, 1}};
    for (const auto& r : runs) {
        auto smooth = [&r](bool own) {
            return [&r, own](KSVGeometry& g) { return SmoothOnOneThread(g, own, r.passes, r.f, r.measurePasses); };
        };
        roadsfix::ExpectSameRoads(smooth(true), smooth(false), 200);
        roadsfix::ExpectSameUnderLimits(smooth(true), smooth(false), 3);
    }
    // Under every limit from the run's peak down (16 bytes apart) it either
    // gives the unlimited bytes or refuses with the mesh as it was, also
    // once it has renumbered (the positions and corners back in the mesh's
    // order).
    KSVGeometry base;
    {
        // A sphere with its vertices shuffled (its ring order is breadth
        // first already).
        std::vector<KSVVector3f> pos;
        std::vector<opsfix::Poly> polys;
        opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 12, 16, false);
        std::vector<int> at(pos.size());
        for (size_t v = 0; v < at.size(); ++v) at[v] = static_cast<int>(v);
        std::mt19937 rng(4);
        std::shuffle(at.begin(), at.end(), rng);
        std::vector<KSVVector3f> moved(pos.size());
        for (size_t v = 0; v < at.size(); ++v) moved[at[v]] = pos[v];
        for (opsfix::Poly& poly : polys)
            for (int& corner : poly) corner = at[corner];
        opsfix::Build(base, moved, polys);
        Jitter(base, 0.1f, 4);
    }
    auto run = [&](KSVGeometry& g, int64_t limit, int64_t& peak) {
        EXPECT_EQ(g.Set(base, nullptr, false), 0);
        EXPECT_NE(g._DynGetVertAdjVertArr(), nullptr);  // its passing peak would hide the rest
        const int64_t before = g.memory.currentBytes;
        g.memory.peakBytes = before;
        g.memory.limitOn = limit > 0;
        g.memory.limitBytes = before + limit;
        const int rc = SmoothOnOneThread(g, true, 3.0, Factors{}, 3);
        g.memory.limitOn = 0;
        peak = g.memory.peakBytes - before;
        return rc;
    };
    KSVGeometry want;
    int64_t peak = 0, unused = 0;
    ASSERT_EQ(run(want, 0, peak), 0);
    const opsfix::Snapshot start(base);
    int refused = 0;
    for (int64_t limit = peak - 1; limit > 0; limit -= 16) {
        KSVGeometry g;
        if (run(g, limit, unused) == 0) {
            ASSERT_TRUE(opsfix::SameBytes(g, want)) << "limit " << limit;
        } else {
            ASSERT_TRUE(opsfix::Snapshot(g) == start) << "limit " << limit;
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
}

// The same on meshes whose numbering is far from breadth first: a grid with
// its vertices shuffled, fans of long lists among short ones, a grid with
// lone vertices among its own and triangles with corners that name no
// vertex (which keep their names).
TEST(FeatureSmooth, OwnNumberingOfShuffledAndLoneVertices)
{
    std::mt19937 rng(57);
    KSVGeometry rows;
    opsfix::WavyGrid(rows, 36, 2);
    Jitter(rows, 0.2f, 3);
    const int V = rows.numVert;
    struct Arrays
    {
        std::vector<KSVVector3f> pos;
        std::vector<opsfix::Poly> polys;
    };
    std::vector<Arrays> meshes(3);
    // The grid's vertices moved to new places `at`, with `total` vertices.
    auto moved = [&](const std::vector<int>& at, int total, Arrays& out) {
        out.pos.assign(static_cast<size_t>(total), KSVVector3f{-3.0f, 5.0f, 1.0f});
        for (int v = 0; v < V; ++v) out.pos[at[v]] = rows.vertPos[v];
        out.polys = opsfix::Polys(rows);
        for (opsfix::Poly& poly : out.polys)
            for (int& corner : poly) corner = at[corner];
    };
    std::vector<int> at(static_cast<size_t>(V));
    for (int v = 0; v < V; ++v) at[v] = v;
    std::shuffle(at.begin(), at.end(), rng);
    moved(at, V, meshes[0]);
    for (int v = 0; v < V; ++v) at[v] = v + v / 7;  // a lone vertex after every seventh
    moved(at, V + V / 7, meshes[1]);
    for (int v = 0; v < V; ++v) at[v] = v;
    moved(at, V, meshes[2]);
    for (int i = 0; i < 40; ++i) {
        const int a = (i * 37) % V, b = (i * 53 + 1) % V;
        meshes[2].polys.push_back(i % 2 ? opsfix::Poly{a, b, V + i} : opsfix::Poly{a, -1 - i, b});
    }
    for (size_t i = 0; i < meshes.size() + 1; ++i)
        for (const Factors& f : {Factors{0.2f, 0.5f, 0.8f}, Factors{1.0f, 1.0f, 1.0f}}) {
            KSVGeometry a, b;
            if (i == meshes.size()) {  // fans of long lists among short ones
                std::mt19937 fans(5);
                Fans(a, fans);
                fans.seed(5);
                Fans(b, fans);
            } else {
                opsfix::Build(a, meshes[i].pos, meshes[i].polys);
                opsfix::Build(b, meshes[i].pos, meshes[i].polys);
            }
            ASSERT_EQ(SmoothOnOneThread(a, true, 5.0, f, 3), 0);
            ASSERT_EQ(SmoothOnOneThread(b, false, 5.0, f, 3), 0);
            EXPECT_TRUE(opsfix::SameBytes(a, b)) << "mesh " << i << " factors " << f.high;
        }
}

// Capped to each level in turn, the smoother takes its fours only from SSE2
// up (the plain level walks the vertices one by one) and gives the plain
// level's bytes on every road: one thread in the mesh's order and in its own
// numbering, and the team (small blocks, so that it takes many). The meshes
// have seams, holes, fins, flipped polygons and boxes of their own.
TEST(FeatureSmooth, EveryLevelGivesThePlainBytes)
{
    const ksvtest::SmallTeamGrain grain;
    std::vector<KSVGeometry> meshes(4);
    roadsfix::TeamMesh(meshes[0], 45, 3);
    std::mt19937 rng(8);
    for (size_t i = 1; i < meshes.size(); ++i) roadsfix::RandomMesh(meshes[i], rng, roadsfix::Kind::Clean);
    for (size_t i = 0; i < meshes.size(); ++i)
        for (int road = 0; road < 3; ++road) {
            SCOPED_TRACE(testing::Message() << "mesh " << i << " road " << road);
            auto smooth = [&](ksvcpu::Level level) {
                const ksvtest::ScopedLevel cap(level);
                const ksvtest::ScopedValue<int> order(ksvsmooth::localOrderFrom, road == 1 ? 0 : INT_MAX);
                KSVGeometry g;
                EXPECT_EQ(g.Set(meshes[i], nullptr, false), 0);
                g.threading = road == 2 ? ksv_threadingMulti : ksv_threadingSingle;
                ksvcpu::ResetTaken();
                std::string out = std::to_string(g.Modify_Smooth(4.5, 0.2f, 0.5f, 0.8f, 30.0f, 0.0f, -30.0f, 3));
                if (ksvcpu::TakenIsKept()) {
                    EXPECT_LE(ksvcpu::HighestTaken(), level);
                    if (level == ksvcpu::kSse2) {
                        EXPECT_EQ(ksvcpu::HighestTaken(), ksvcpu::kSse2);
                    }
                }
                ksvtest::AppendMeshArrays(out, g, true);
                return out;
            };
            const std::string want = smooth(ksvcpu::kPlain);
            EXPECT_EQ(want.substr(0, 2), "0A");  // smoothed, positions present
            for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
                SCOPED_TRACE(ksvcpu::LevelName(level));
                EXPECT_EQ(smooth(level), want);
            }
        }
}
