// Normals by principal components and polishing: argument checks, flat and
// rough neighbourhoods, the confidence limits, passes and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMatrix_Columns.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"
#include "meshops/ops_util.h"

namespace {

using opsfix::Poly;

// Node normals from one normal per vertex.
void SetVertexNormals(KSVGeometry& g, const std::vector<KSVVector3f>& perVertex)
{
    std::vector<KSVVector3f> nodes(g.GetNumNodes());
    for (size_t k = 0; k < nodes.size(); ++k) nodes[k] = perVertex[g.polyVInd[k]];
    ksvtest::SetNodeVectors(g, g.nodeNrm, nodes);
}

KSVVector3f Unit(KSVVector3f v) { return v * (1.0f / v.Length()); }

float Tilt(const KSVVector3f& n) { return std::acos(std::fmin(1.0f, n.z / n.Length())); }

// A flat 8 x 8 grid of quads with normals tilted by up to ~0.2 rad, and a lone
// triangle far away (vertices 81..83).
void NoisyGrid(KSVGeometry& g)
{
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    for (int y = 0; y <= 8; ++y)
        for (int x = 0; x <= 8; ++x) pos.push_back({float(x), float(y), 0});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int v = y * 9 + x;
            polys.push_back({v, v + 1, v + 10, v + 9});
        }
    pos.insert(pos.end(), {{100, 0, 0}, {101, 0, 0}, {100, 1, 0}});
    polys.push_back({81, 82, 83});
    opsfix::Build(g, pos, polys);
    std::vector<KSVVector3f> n(pos.size());
    for (size_t v = 0; v < n.size(); ++v)
        n[v] = Unit({0.2f * std::sin(1.7f * v), 0.2f * std::cos(2.3f * v), 1.0f});
    SetVertexNormals(g, n);
}

int Pca(KSVGeometry& g, float flatness, char* msg = nullptr, int passes = 1)
{
    return g.Modify_CreateNormalsViaPCA(passes, 1.0f, 2.5, 1.0, 4, 100, flatness, 0.5f, 0, true, msg);
}

TEST(NormalsViaPCA, ArgumentCodesLeaveMeshAndMessageAlone)
{
    struct Case
    {
        int passes;
        float strength;
        double radius, power;
        int minN, maxN;
        int code;
    } cases[] = {
        {1, 1, 0.0, 1, 1, 10, 7},  {1, 1, -1.0, 1, 1, 10, 7}, {1, 1, 1.0, 0.0, 1, 10, 7},
        {1, 1, 1.0, 1, -5, -1, 7}, {1, 1, 1.0, 1, 5, 4, 8},   {1, 1, 1.0, 1, 1, 0, 8},
        {1, 1, 1.0, 1, 5, -1, 8},  {0, 1, 0.0, 0, 5, 4, 0},   {1, 0, 0.0, 0, 5, 4, 0},
    };
    for (const Case& c : cases) {
        KSVGeometry g;
        NoisyGrid(g);
        const opsfix::Snapshot before(g);
        char msg[16] = "keep";
        EXPECT_EQ(g.Modify_CreateNormalsViaPCA(c.passes, c.strength, c.radius, c.power, c.minN, c.maxN, 0.1f, 0.5f, 0,
                                               true, msg),
                  c.code)
            << c.minN << " " << c.maxN;
        EXPECT_STREQ(msg, "keep");
        EXPECT_TRUE(opsfix::Snapshot(g) == before);
    }
}

// A maximum of 0 neighbours gathers nothing: success, every normal kept.
TEST(NormalsViaPCA, NoNeighboursAllowedKeepsTheNormals)
{
    for (int minN : {0, -3}) {
        KSVGeometry g;
        NoisyGrid(g);
        const opsfix::Snapshot before(g);
        char msg[16] = "keep";
        EXPECT_EQ(g.Modify_CreateNormalsViaPCA(1, 1.0f, 2.5, 1.0, minN, 0, 0.1f, 0.5f, 0, true, msg), 0);
        EXPECT_STREQ(msg, "");
        EXPECT_TRUE(opsfix::Snapshot(g) == before);
        EXPECT_EQ(g.nodeCol, nullptr);
    }
}

TEST(NormalsViaPCA, FlatNeighbourhoodsTakeTheirNeighboursMean)
{
    KSVGeometry g;
    NoisyGrid(g);
    float before = 0.0f;
    for (int v = 0; v < 81; ++v) before = std::fmax(before, Tilt(g._DynGetVertNrm()[v]));
    const KSVVector3f lone = Unit(g._DynGetVertNrm()[82]);
    char msg[8] = "x";
    ASSERT_EQ(Pca(g, 0.1f, msg), 0);
    EXPECT_STREQ(msg, "");
    float after = 0.0f;
    for (int v = 0; v < 81; ++v) after = std::fmax(after, Tilt(g.dynVertNrm[v]));
    EXPECT_LT(after, 0.5f * before);
    for (int64_t k = 0; k < g.GetNumNodes(); ++k) {
        const int v = g.polyVInd[k];
        EXPECT_EQ(g.nodeNrm[k], g.dynVertNrm[v]);
        EXPECT_NEAR(g.nodeNrm[k].Length(), 1.0f, 1e-5f);
        // Green on the grid; red on the lone triangle (3 vertices, fewer than 4).
        const float c = v < 81 ? 1.0f : 0.0f;
        EXPECT_EQ(g.nodeCol[k].g, c) << "vertex " << v;
        EXPECT_EQ(g.nodeCol[k].r, 1.0f - c) << "vertex " << v;
    }
    EXPECT_NEAR(g.dynVertNrm[82].x, lone.x, 1e-6f);
    EXPECT_NEAR(g.dynVertNrm[82].y, lone.y, 1e-6f);
}

TEST(NormalsViaPCA, ZeroFlatnessLimitKeepsEveryNormal)
{
    KSVGeometry g;
    NoisyGrid(g);
    std::vector<KSVVector3f> expected(g.numVert);
    for (int v = 0; v < g.numVert; ++v) expected[v] = Unit(g._DynGetVertNrm()[v]);
    ASSERT_EQ(Pca(g, 0.0f), 0);
    for (int v = 0; v < g.numVert; ++v) {
        EXPECT_NEAR(g.dynVertNrm[v].x, expected[v].x, 1e-6f);
        EXPECT_NEAR(g.dynVertNrm[v].y, expected[v].y, 1e-6f);
    }
    for (int64_t k = 0; k < g.GetNumNodes(); ++k) EXPECT_EQ(g.nodeCol[k].r, 1.0f);
}

// Settings at the ends of their range keep every normal a finite unit
// vector. Powers of 100 to 1000 drive the weights below the smallest normal
// float (every neighbour of the grid at radius 1.05 weighs about
// 0.06^power, at radius 2.5 up to 0.91^power): a vertex whose weights all
// fell below it keeps its own normal, where the normal average was divided
// by a subnormal sum and became NaN. A flatness limit past the float range
// (flatness times radius) is held at the largest float, where its infinity
// with a full-confidence fraction of 0 made every confidence NaN.
TEST(NormalsViaPCA, SettingsAtTheEndsOfTheirRangeKeepUnitNormals)
{
    enum Kept
    {
        kSome,   // the weights of the flat grid are normal floats: most normals move
        kAll,    // every grid normal stays
        kAny
    };
    struct Case
    {
        double radius, power;
        float flatness, full;
        Kept kept;
    } cases[] = {
        {1.05, 30.0, 0.1f, 0.5f, kSome},     {2.5, 30.0, 0.1f, 0.5f, kSome},    {1.05, 100.0, 0.1f, 0.5f, kAll},
        {1.05, 1000.0, 0.1f, 0.5f, kAll},    {2.5, 300.0, 0.1f, 0.5f, kAny},    {2.5, 1000.0, 0.1f, 0.5f, kAny},
        {2.5, 1.0, FLT_MAX, 0.0f, kSome},    {2.5, 1.0, 1e38f, 0.0f, kSome},    {2.5, 1.0, FLT_MAX, 0.5f, kSome},
        {2.5, 1.0, 1e-40f, 0.5f, kAny},      {2.5, 1.0, 1e-40f, 0.0f, kAny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius << ", power " << c.power << ", flatness "
                                        << c.flatness << ", full " << c.full);
        KSVGeometry g;
        NoisyGrid(g);
        std::vector<KSVVector3f> start(g.numVert);
        for (int v = 0; v < g.numVert; ++v) start[v] = Unit(g._DynGetVertNrm()[v]);
        ASSERT_EQ(
            g.Modify_CreateNormalsViaPCA(1, 1.0f, c.radius, c.power, 4, 100, c.flatness, c.full, 0, false, nullptr),
            0);
        int bad = 0, kept = 0;
        for (int64_t k = 0; k < g.GetNumNodes(); ++k) {
            const KSVVector3f& n = g.nodeNrm[k];
            bad += std::isfinite(n.x + n.y + n.z) && std::fabs(n.Length() - 1.0f) < 1e-5f ? 0 : 1;
        }
        for (int v = 0; v < 81; ++v) kept += (g.dynVertNrm[v] - start[v]).Length() < 1e-6f ? 1 : 0;
        EXPECT_EQ(bad, 0);
        if (c.kept == kAll) {
            EXPECT_EQ(kept, 81);
        }
        if (c.kept == kSome) {
            EXPECT_LT(kept, 9);
        }
    }
}

TEST(NormalsViaPCA, NeighboursFacingAwayTakeNoPart)
{
    // Centre vertex 40 of a flat grid; its neighbour 41 faces away (dot < 0),
    // the rest face up. Counted in, 41 would pull the centre towards +x.
    KSVGeometry g;
    ksvtest::MakeGrid(g, 8, 8);
    std::vector<KSVVector3f> n(g.numVert, KSVVector3f{0, 0, 1});
    n[41] = Unit({1, 0, -0.05f});
    SetVertexNormals(g, n);
    ASSERT_EQ(g.Modify_CreateNormalsViaPCA(1, 1.0f, 1.5, 1.0, 3, 50, 0.1f, 0.5f, 0, false, nullptr), 0);
    EXPECT_NEAR(g.dynVertNrm[40].x, 0.0f, 1e-6f);
    EXPECT_NEAR(g.dynVertNrm[40].z, 1.0f, 1e-6f);
}

// A bumpy sphere with its own normals.
void Bumpy(KSVGeometry& g)
{
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 24, 32, false);
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = pos[i] * (1.0f + 0.03f * std::sin(5.0f * i));
    opsfix::Build(g, pos, polys);
}

TEST(NormalsViaPCA, ThreadingModeOneAndPassesAgree)
{
    KSVGeometry a, b, c;
    for (KSVGeometry* g : {&a, &b, &c}) Bumpy(*g);
    b.threading = ksv_threadingMulti;
    ASSERT_EQ(a.Modify_CreateNormalsViaPCA(2, 0.8f, 0.4, 2.0, 4, 64, 0.2f, 0.3f, 2, true, nullptr), 0);
    ASSERT_EQ(b.Modify_CreateNormalsViaPCA(2, 0.8f, 0.4, 2.0, 4, 64, 0.2f, 0.3f, 2, true, nullptr), 0);
    for (int pass = 0; pass < 2; ++pass)
        ASSERT_EQ(c.Modify_CreateNormalsViaPCA(1, 0.8f, 0.4, 2.0, 4, 64, 0.2f, 0.3f, 2, true, nullptr), 0);
    const opsfix::Snapshot sa(a);
    EXPECT_TRUE(sa == opsfix::Snapshot(b));
    EXPECT_TRUE(sa == opsfix::Snapshot(c));
    // Some vertices kept part of their normal, some took the new one fully.
    float lo = 1.0f, hi = 0.0f;
    for (int64_t k = 0; k < a.GetNumNodes(); ++k) {
        lo = std::fmin(lo, a.nodeCol[k].g);
        hi = std::fmax(hi, a.nodeCol[k].g);
    }
    EXPECT_LT(lo, hi);
}

// Every pass after the first works from what the first found (no pass
// moves a vertex, so the neighbourhoods, weights and confidences stand) and
// gives the bytes of the operation called once per pass: every centre
// walked, centres that gathered too few records, every confidence 0 (where
// normals with a component of -0 are walked all the same, as the blend
// shows the new normal's sign there), a normal that is not a number, and a
// ball that holds the whole mesh; on one thread and on the team.
TEST(NormalsViaPCA, LaterPassesGiveTheBytesOfOnePassAtATime)
{
    enum Spoil
    {
        kNone,
        kNegativeZeros,
        kNotANumber
    };
    struct Case
    {
        const char* name;
        double radius;
        int minN, maxN;
        float flatness;
        int smooth;
        bool colours;
        Spoil spoil;
    } cases[] = {
        {"every centre", 0.4, 4, 64, 0.2f, 2, true, kNone},
        {"too few records", 0.3, 12, 64, 0.2f, 2, true, kNone},
        {"confidence 0", 0.4, 4, 64, 0.0f, 0, false, kNegativeZeros},
        {"not a number", 0.4, 4, 64, 0.0f, 1, true, kNotANumber},
        {"ball holding the mesh", 1e30, 4, 200, 0.2f, 2, true, kNone},
    };
    auto bytes = [](const KSVGeometry& g, const void* data, size_t size) {
        const unsigned char* b = static_cast<const unsigned char*>(data);
        return data ? std::vector<unsigned char>(b, b + size * g.GetNumNodes()) : std::vector<unsigned char>();
    };
    for (const Case& c : cases)
        for (bool multi : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (multi ? ", team" : ", one thread"));
            KSVGeometry a, b;
            for (KSVGeometry* g : {&a, &b}) {
                Bumpy(*g);
                g->threading = multi ? ksv_threadingMulti : ksv_threadingSingle;
                // Node normals first: built by the operation, they would
                // build the vertex normals afresh.
                ASSERT_EQ(g->RegeneratePolygonNodeNormalsFromVertexNormals(), 0);
                KSVVector3f* n = g->_DynGetVertNrm();
                ASSERT_NE(n, nullptr);
                for (int v = 0; v < g->numVert; v += 3) {
                    if (c.spoil == kNegativeZeros) n[v].x = -0.0f;
                    if (c.spoil == kNotANumber && v == 300) n[v].y = std::numeric_limits<float>::quiet_NaN();
                }
            }
            const auto run = [&](KSVGeometry& g, int passes) {
                return g.Modify_CreateNormalsViaPCA(passes, 1.0f, c.radius, 2.0, c.minN, c.maxN, c.flatness, 0.3f,
                                                    c.smooth, c.colours, nullptr);
            };
            ASSERT_EQ(run(a, 3), 0);
            for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(run(b, 1), 0);
            EXPECT_EQ(std::memcmp(a.dynVertNrm, b.dynVertNrm, sizeof(KSVVector3f) * a.numVert), 0);
            EXPECT_TRUE(bytes(a, a.nodeNrm, sizeof(KSVVector3f)) == bytes(b, b.nodeNrm, sizeof(KSVVector3f)));
            EXPECT_TRUE(bytes(a, a.nodeCol, sizeof(KSVColor4f)) == bytes(b, b.nodeCol, sizeof(KSVColor4f)));
        }
}

// A later pass leaves a centre unwalked where the blend by its confidence
// gives the same bits whatever its finite new normal: then it blends with
// its own normal in place of the new one. Normals with zeros of both signs,
// infinities and not-a-numbers, confidences of 0, -0 and just above, new
// normals of either sign.
TEST(NormalsViaPCA, BlendKeepsOnlyWhereTheNewNormalCannotShow)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float values[] = {0.0f, -0.0f, 0.6f, -0.8f, 1e-30f, inf, nan};
    const float confidences[] = {0.0f, -0.0f, 1e-45f, 0.5f};
    const float news[] = {0.0f, -0.0f, 1.0f, -1.0f, 3e-39f};
    auto same = [](const KSVVector3f& a, const KSVVector3f& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
    int kept = 0, shown = 0;
    for (float x : values)
        for (float y : values)
            for (float c : confidences) {
                const KSVVector3f n{x, y, 0.5f};
                // Whether two new normals give other bits; the pass puts n
                // in where it is finite (all normals are then).
                const KSVVector3f first = ksvpca::Blended(n, {news[0], news[0], 0.5f}, c);
                bool shows = std::isfinite(x) && std::isfinite(y) && !same(ksvpca::Blended(n, n, c), first);
                for (float mx : news)
                    for (float my : news) shows |= !same(ksvpca::Blended(n, {mx, my, 0.5f}, c), first);
                if (ksvpca::BlendKeeps(c, n)) {
                    ++kept;
                    EXPECT_FALSE(shows) << x << " " << y << " " << c;
                }
                shown += shows;
            }
    // Both kinds met: n with a -0 at confidence 0 shows the new normal's sign.
    EXPECT_GT(kept, 0);
    EXPECT_GT(shown, 0);
    EXPECT_FALSE(ksvpca::BlendKeeps(0.0f, {-0.0f, 1.0f, 0.0f}));
}

// The gathering as the plain recursion it stands for: the vertices recorded
// around `centre`, in order.
std::vector<int> GatherByRecursion(KSVGeometry& g, int centre, float r2, int capacity)
{
    const int* num = g._DynGetVertAdjVertNum();
    int* const* adj = g._DynGetVertAdjVertArr();
    std::vector<char> seen(g.numVert, 0);
    std::vector<int> out{centre};
    seen[centre] = 1;
    const KSVVector3f c = g.vertPos[centre];
    std::function<void(int)> step = [&](int u) {
        if (seen[u] || static_cast<int>(out.size()) == capacity) return;
        seen[u] = 1;
        const KSVVector3f o = g.vertPos[u] - c;
        if (o.x * o.x + o.y * o.y + o.z * o.z >= r2) return;
        out.push_back(u);
        for (int j = 0; j < num[u]; ++j) step(adj[u][j]);
    };
    for (int j = 0; j < num[centre]; ++j) step(adj[centre][j]);
    return out;
}

// The walk on its explicit stack records the same vertices in the same order
// as the recursion, cut at the same capacity, for every centre; one state
// serves all centres as in the operation (flags reset from the visited list,
// or stamps left as they are).
TEST(NormalsViaPCA, GatheringIsTheDepthFirstWalkInsideTheBall)
{
    KSVGeometry g;
    opsfix::WavyGrid(g, 24, 3);
    ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
    struct Case
    {
        float radius;
        int capacity;
    } cases[] = {{0.6f, 1000}, {1.7f, 1000}, {3.2f, 1000}, {3.2f, 9}, {2.5f, 1}, {6.0f, 40}};
    for (const Case& k : cases) {
        const int cap = std::min(k.capacity, g.numVert);
        std::vector<KSVGeometry::pcaNrm_record> records(cap);
        std::vector<unsigned char> visited(g.numVert, 0);
        std::vector<int> list(g.numVert);
        std::vector<const int*> stackNext(cap), stackEnd(cap);
        std::vector<int> stamps(g.numVert, 0);
        KSVGeometry::pcaNrm_neighbors s{};
        s.records = records.data();
        s.capacity = cap;
        s.radiusSq = k.radius * k.radius;
        s.visited = visited.data();
        s.visitedList = list.data();
        s.stackNext = stackNext.data();
        s.stackEnd = stackEnd.data();
        // Road 0: the gathering step on each adjacent vertex in turn; road 1:
        // the walk around the centre with flags; road 2: with stamps, in the
        // order the operation takes its centres.
        for (int v = 0; v < g.numVert; v += 7) {
            for (int road = 0; road < 3; ++road) {
                if (road == 0) {
                    for (int i = 0; i < s.numVisited; ++i) visited[list[i]] = 0;
                    s.numVisited = 0;
                    s.centre = v;
                    s.centrePos = g.vertPos[v];
                    visited[v] = 1;
                    list[s.numVisited++] = v;
                    records[0] = {v, {0, 0, 0}, 0.0f, 0.0};
                    s.numRecords = 1;
                    for (int j = 0; j < g.dynVertAdjVertNum[v]; ++j)
                        g.pcaNrm_findAndFillNeighbors_recursive(s, g.dynVertAdjVertArr[v][j]);
                } else if (road == 1) {
                    ksvpca::Gather(g, s, v);
                } else {
                    ksvpca::GatherStamped(g, s, stamps.data(), v);
                }
                const std::vector<int> want = GatherByRecursion(g, v, s.radiusSq, cap);
                std::vector<int> got;
                for (int i = 0; i < s.numRecords; ++i) got.push_back(records[i].vertex);
                ASSERT_EQ(got, want) << "radius " << k.radius << " capacity " << k.capacity << " vertex " << v
                                     << " road " << road;
                for (int i = 1; i < s.numRecords; ++i) {
                    const KSVVector3f o = g.vertPos[records[i].vertex] - g.vertPos[v];
                    EXPECT_EQ(records[i].distance, o.x * o.x + o.y * o.y + o.z * o.z);
                }
            }
        }
    }
}

// With every loop on the team, mode 1 gives the one-thread bytes: normals,
// colours, confidence smoothing and passes.
TEST(NormalsViaPCA, TeamGivesTheOneThreadResult)
{
    const ksvtest::SmallTeamGrain grain;
    for (unsigned seed : {1u, 2u, 3u}) {
        KSVGeometry a, b;
        opsfix::WavyGrid(a, 40, seed);
        opsfix::WavyGrid(b, 40, seed);
        b.threading = ksv_threadingMulti;
        const int passes = 1 + static_cast<int>(seed % 2), iterations = static_cast<int>(seed) - 1;
        for (KSVGeometry* g : {&a, &b})
            ASSERT_EQ(g->Modify_CreateNormalsViaPCA(passes, 0.9f, 2.2, 0.3, 4, 48, 0.15f, 0.1f, iterations, seed != 2,
                                                    nullptr),
                      0);
        EXPECT_TRUE(opsfix::SameBytes(a, b)) << seed;
    }
}

// The mesh of `src` with its vertices renumbered in a random order, polygons
// and node normals as they were: neighbours then meet in no regular order.
void Renumbered(const KSVGeometry& src, KSVGeometry& g, unsigned seed)
{
    std::vector<int> order(src.numVert);
    for (int v = 0; v < src.numVert; ++v) order[v] = v;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    std::vector<KSVVector3f> pos(src.numVert);
    for (int v = 0; v < src.numVert; ++v) pos[order[v]] = src.vertPos[v];
    std::vector<Poly> polys;
    for (int p = 0, k = 0; p < src.numPoly; ++p) {
        Poly poly;
        for (int c = 0; c < src.polyNumNodes[p]; ++c) poly.push_back(order[src.polyVInd[k++]]);
        polys.push_back(poly);
    }
    opsfix::Build(g, pos, polys);
    g.nodeNrm = opsfix::Copy(g.memory, std::vector<KSVVector3f>(src.nodeNrm, src.nodeNrm + src.GetNumNodes()));
}

// Each vertex's confidence computed on its own, as plainly as it reads:
// gathered by the walk, every weight computed, then the frame and the
// flatness. With `target`, also each vertex's new normal: the weighted mean
// of the neighbours' normals facing its own, or its own normal.
std::vector<float> PlainConfidence(KSVGeometry& g, double radius, double power, int minNeighbours, int maxNeighbours,
                                   float flatness, float fullConfidence, std::vector<KSVVector3f>* target = nullptr)
{
    const KSVVector3f* const normals = g._DynGetVertNrm();
    if (target) target->assign(normals, normals + g.numVert);
    const int V = g.numVert;
    const int cap = std::min(maxNeighbours, V);
    std::vector<KSVGeometry::pcaNrm_record> records(cap);
    std::vector<unsigned char> visited(V, 0);
    std::vector<int> list(V);
    std::vector<const int*> stackNext(cap), stackEnd(cap);
    KSVGeometry::pcaNrm_neighbors s{};
    s.records = records.data();
    s.capacity = cap;
    s.radiusSq = static_cast<float>(radius * radius);
    s.visited = visited.data();
    s.visitedList = list.data();
    s.stackNext = stackNext.data();
    s.stackEnd = stackEnd.data();
    const float x = static_cast<float>(static_cast<double>(flatness) * radius), h = fullConfidence * x;
    const float slope = x - h > 0.0f ? 1.0f / (x - h) : 1.0f;
    auto smooth = [](double t) { return 0.5 * t * (t * (3.0 - 2.0 * t) + 1.0); };
    std::vector<float> conf(V, 0.0f);
    for (int v = 0; v < V; ++v) {
        ksvpca::Gather(g, s, v);
        if (s.numRecords < minNeighbours) continue;
        const KSVVector3f nv = normals[v];
        KSVVector3f sum{0.0f, 0.0f, 0.0f};
        double A = 0.0;
        double W = 0.0, m[6] = {};
        for (int i = 0; i < s.numRecords; ++i) {
            KSVGeometry::pcaNrm_record& r = records[i];
            const float d = std::sqrt(r.distance);
            r.weight = 0.0;
            if (static_cast<double>(d) < radius && d > 0.0f) {
                const double t = 2.0 * d / radius;
                r.weight = std::pow(smooth(t <= 1.0 ? t : 2.0 - t), power);
            }
            const double w = r.weight, ox = r.offset[0], oy = r.offset[1], oz = r.offset[2];
            W += w;
            m[0] += w * ox * ox, m[1] += w * ox * oy, m[2] += w * ox * oz;
            m[3] += w * oy * oy, m[4] += w * oy * oz, m[5] += w * oz * oz;
            const KSVVector3f& nk = normals[r.vertex];
            const float dot = nk.Dot(nv);
            if (dot <= 0.0f) continue;
            const double a = dot >= 0.5f ? w : w * smooth(static_cast<double>(2.0f * dot));
            sum += nk * static_cast<float>(a);
            A += a;
        }
        if (target) {
            if (A > 0.0) sum *= static_cast<float>(1.0 / A);
            const float len = sum.Length();
            (*target)[v] = len < 1e-15f ? nv : KSVVector3f{sum.x / len, sum.y / len, sum.z / len};
        }
        float f[6];
        for (int k = 0; k < 6; ++k) f[k] = static_cast<float>(W > 0.0 ? m[k] / W : m[k]);
        KSVMatrix3f R{f[0], f[1], f[2], f[1], f[3], f[4], f[2], f[4], f[5]};
        KSVVector3f axes[3];
        float values[3];
        R.EigenDecompositionOfSymmetricMatrix(axes, values);
        R.SetRotationFromDirectionAndUpVector(axes[2], axes[1], 0.0f, true);
        const KSVMatrix4f R4{R.m0, R.m1, R.m2, 0.0f, R.m3, R.m4, R.m5, 0.0f,
                             R.m6, R.m7, R.m8, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
        float z[4], hc[4];
        double D = 0.0;
        if (ksvmatrix::InverseColumns23(R4, z, hc)) {
            D = ksvpca::PlaneDistanceSumProjective(records.data(), s.numRecords, z, hc);
            if (W > 0.0) D /= W;
        }
        const float Df = static_cast<float>(D);
        if (Df >= x) conf[v] = 0.0f;
        else if (Df <= h) conf[v] = 1.0f;
        else {
            const float t = 1.0f - slope * (Df - h);
            conf[v] = 0.5f * t * (t * (3.0f - 2.0f * t) + 1.0f);
        }
    }
    return conf;
}

// The operation's confidence (the colours' green, unsmoothed) is the plain
// one of every vertex, whatever order and threads its centres are taken in
// and however many are left out for too few neighbours.
TEST(NormalsViaPCA, ConfidenceIsEachCentresOwn)
{
    const ksvtest::SmallTeamGrain grain;
    struct Case
    {
        unsigned seed;
        bool renumber;
        double radius;
        ksv_enum_threading mode;
        int minNeighbours;
        int maxNeighbours;
    } cases[] = {{1, false, 2.2, ksv_threadingSingle, 4, 200}, {2, true, 3.0, ksv_threadingSingle, 27, 200},
                 {3, false, 3.0, ksv_threadingMulti, 27, 200}, {4, true, 2.8, ksv_threadingMulti, 4, 200},
                 {5, false, 3.5, ksv_threadingSingle, 4, 9}};
    for (const Case& k : cases) {
        KSVGeometry grid, g;
        opsfix::WavyGrid(grid, 36, k.seed);
        if (k.renumber) Renumbered(grid, g, k.seed);
        else opsfix::WavyGrid(g, 36, k.seed);
        ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
        const std::vector<float> want = PlainConfidence(g, k.radius, 0.3, k.minNeighbours, k.maxNeighbours, 0.15f, 0.1f);
        g.threading = k.mode;
        ASSERT_EQ(g.Modify_CreateNormalsViaPCA(1, 1.0f, k.radius, 0.3, k.minNeighbours, k.maxNeighbours, 0.15f, 0.1f, 0,
                                               true, nullptr),
                  0);
        int differ = 0, between = 0;
        for (int64_t n = 0; n < g.GetNumNodes(); ++n) {
            const float c = want[g.polyVInd[n]];
            differ += std::memcmp(&g.nodeCol[n].g, &c, sizeof(float)) != 0;
            between += c > 0.0f && c < 1.0f;
        }
        EXPECT_EQ(differ, 0) << "seed " << k.seed;
        EXPECT_GT(between, 0) << "seed " << k.seed;  // the smooth part of the ramp is met
    }
}

// The centres' blocks cover [0, n) in order, none longer than asked; on a
// team the last two per thread are the shortest.
TEST(NormalsViaPCA, CentreBlocksCoverTheVerticesWithShortOnesLast)
{
    struct Case
    {
        int64_t n, length;
        int threads;
    } cases[] = {{1, 1, 1}, {739, 739, 1}, {739, 10, 1}, {1000, 64, 8}, {5, 1, 8}, {40, 27, 8}, {738966, 8192, 8}};
    for (const Case& c : cases) {
        const std::vector<int64_t> s = ksvpca::CentreBlocks(c.n, c.length, c.threads);
        const std::string name = std::to_string(c.n) + "/" + std::to_string(c.length) + "/" + std::to_string(c.threads);
        ASSERT_GE(s.size(), 2u) << name;
        EXPECT_EQ(s.front(), 0) << name;
        EXPECT_EQ(s.back(), c.n) << name;
        const int64_t blocks = static_cast<int64_t>(s.size()) - 1;
        const int64_t shortest = c.threads > 1 ? std::max<int64_t>(1, c.length / 16) : c.length;
        for (int64_t b = 0; b < blocks; ++b) {
            EXPECT_GT(s[b + 1], s[b]) << name << " block " << b;
            EXPECT_LE(s[b + 1] - s[b], b >= blocks - 2 * c.threads ? shortest : c.length) << name << " block " << b;
        }
    }
    EXPECT_EQ(ksvpca::CentreBlocks(738966, 8192, 8).size(), 119u);  // 86 long (the last in part), 16 + 16 short
}

// The confidence smoothing and the blend as plain steps: every half step
// over all vertices, then each vertex normal blended towards its target.
std::vector<float> PlainSmoothed(const KSVGeometry& g, std::vector<float> c, int iterations)
{
    std::vector<float> next(c.size());
    for (int half = 0; half < 2 * iterations; ++half) {
        for (int v = 0; v < g.numVert; ++v) {
            const int n = g.dynVertAdjVertNum[v];
            float sum = 0.0f;
            for (int j = 0; j < n; ++j) sum += c[g.dynVertAdjVertArr[v][j]];
            next[v] = n > 0 ? 0.5f * (sum / static_cast<float>(n) + c[v]) : c[v];
        }
        c.swap(next);
    }
    return c;
}

KSVVector3f PlainBlend(const KSVVector3f& n, const KSVVector3f& m, float c)
{
    const KSVVector3f r{n.x * (1.0f - c) + c * m.x, n.y * (1.0f - c) + c * m.y, n.z * (1.0f - c) + c * m.z};
    const float len = r.Length();
    return len >= 1e-15f ? KSVVector3f{r.x / len, r.y / len, r.z / len} : r;
}

// The operation's normals and confidences (smoothed, blended, copied to the
// nodes) are those every centre gets computed plainly on its own, whatever
// order and threads its centres are taken in, and however many are left out
// for too few neighbours: every record's weight, the normal average and the
// frame are each centre's own.
TEST(NormalsViaPCA, NormalsAreEachCentresOwn)
{
    const ksvtest::SmallTeamGrain grain;
    struct Case
    {
        unsigned seed;
        bool renumber;
        double radius;
        ksv_enum_threading mode;
        int minNeighbours;  // high: about every second centre is left out
    } cases[] = {{1, false, 2.2, ksv_threadingSingle, 4}, {2, false, 3.5, ksv_threadingSingle, 4},
                 {3, true, 2.8, ksv_threadingSingle, 4},  {4, true, 4.0, ksv_threadingSingle, 4},
                 {5, false, 3.0, ksv_threadingMulti, 4},  {6, true, 3.3, ksv_threadingMulti, 4},
                 {7, false, 3.0, ksv_threadingSingle, 27}, {8, false, 3.0, ksv_threadingMulti, 27}};
    const int iterations = 2;
    for (const Case& k : cases) {
        KSVGeometry grid, g;
        opsfix::WavyGrid(grid, 36, k.seed);
        if (k.renumber) Renumbered(grid, g, k.seed);
        else opsfix::WavyGrid(g, 36, k.seed);
        ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
        const std::vector<KSVVector3f> before(g._DynGetVertNrm(), g._DynGetVertNrm() + g.numVert);
        std::vector<KSVVector3f> target;
        const std::vector<float> c0 =
            PlainConfidence(g, k.radius, 0.3, k.minNeighbours, 200, 0.15f, 0.1f, &target);
        const std::vector<float> c = PlainSmoothed(g, c0, iterations);
        g.threading = k.mode;
        ASSERT_EQ(g.Modify_CreateNormalsViaPCA(1, 1.0f, k.radius, 0.3, k.minNeighbours, 200, 0.15f, 0.1f, iterations,
                                               true, nullptr),
                  0);
        int normals = 0, colours = 0, turned = 0;
        for (int64_t n = 0; n < g.GetNumNodes(); ++n) {
            const int v = g.polyVInd[n];
            const KSVVector3f want = PlainBlend(before[v], target[v], c[v]);
            normals += std::memcmp(&g.nodeNrm[n], &want, sizeof(want)) != 0;
            colours += std::memcmp(&g.nodeCol[n].g, &c[v], sizeof(float)) != 0;
            turned += !(want == before[v]);
        }
        EXPECT_EQ(normals, 0) << "seed " << k.seed;
        EXPECT_EQ(colours, 0) << "seed " << k.seed;
        EXPECT_GT(turned, g.GetNumNodes() / 4) << "seed " << k.seed;  // the normals moved
    }
}

// Smoothed confidences (the colours' green) are the plain smoothing of the
// unsmoothed ones, for both operations, on one thread and on the team; the
// polished normals are the plain blend towards the face average by them.
TEST(NormalsViaPCA, SmoothedConfidenceAndBlendAreThePlainSteps)
{
    const ksvtest::SmallTeamGrain grain;
    for (const bool polish : {false, true})
        for (const int iterations : {1, 3})
            for (const ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
                auto run = [&](KSVGeometry& g, int iters) {
                    g.threading = mode;
                    return polish ? g.Modify_PolishNormals(0.9f, 60.0f, 20.0f, iters, true)
                                  : g.Modify_CreateNormalsViaPCA(1, 0.9f, 2.5, 0.3, 4, 100, 0.15f, 0.1f, iters, true,
                                                                 nullptr);
                };
                const unsigned seed = 11u + static_cast<unsigned>(iterations);
                KSVGeometry raw, g;
                opsfix::WavyGrid(raw, 30, seed);
                opsfix::WavyGrid(g, 30, seed);
                ASSERT_EQ(run(raw, 0), 0);
                std::vector<float> c0(raw.numVert, 0.0f);
                for (int64_t k = 0; k < raw.GetNumNodes(); ++k) c0[raw.polyVInd[k]] = raw.nodeCol[k].g;

                ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
                const std::vector<KSVVector3f> n0(g._DynGetVertNrm(), g._DynGetVertNrm() + g.numVert);
                std::vector<KSVVector3f> face(g.numVert);
                const int* polyNum = g._DynGetVertAdjPolyNum();
                int* const* polys = g._DynGetVertAdjPolyArr();
                const KSVVector3f* pNrm = g._DynGetPolyNrm();
                ASSERT_TRUE(polyNum && polys && pNrm);
                for (int v = 0; v < g.numVert; ++v) {
                    KSVVector3f s{0.0f, 0.0f, 0.0f};
                    for (int j = 0; j < polyNum[v]; ++j) s += pNrm[polys[v][j]];
                    const float len = s.Length();
                    face[v] = len >= 1e-15f ? KSVVector3f{s.x / len, s.y / len, s.z / len} : s;
                }
                const std::vector<float> want = PlainSmoothed(g, c0, iterations);
                ASSERT_EQ(run(g, iterations), 0);

                int colours = 0, normals = 0, moved = 0;
                for (int64_t k = 0; k < g.GetNumNodes(); ++k) {
                    const int v = g.polyVInd[k];
                    colours += std::memcmp(&g.nodeCol[k].g, &want[v], sizeof(float)) != 0;
                    moved += want[v] != c0[v];
                    if (!polish) continue;
                    const KSVVector3f b = PlainBlend(n0[v], face[v], want[v]);
                    normals += std::memcmp(&g.nodeNrm[k], &b, sizeof(b)) != 0;
                }
                const std::string name = std::string(polish ? "polish" : "pca") + " iterations " +
                                         std::to_string(iterations) + " mode " + std::to_string(int(mode));
                EXPECT_EQ(colours, 0) << name;
                EXPECT_EQ(normals, 0) << name;
                EXPECT_GT(moved, 0) << name;  // the smoothing changed something
            }
}

// A gently curved grid, tilted and turned so that no axis is special, with
// noise of the given height and node normals near the surface's: flat enough
// that many centres take full confidence, with others around the limit.
void GentleGrid(KSVGeometry& g, int n, float bend, float noise, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float c = std::cos(0.7f), s = std::sin(0.7f), t = 0.35f;
    std::vector<KSVVector3f> pos;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            const float px = x + 0.2f * u(rng), py = y + 0.2f * u(rng);
            const float pz = bend * std::sin(0.11f * px) * std::cos(0.07f * py) + noise * u(rng);
            pos.push_back({c * px - s * py, s * c * px + c * c * py - t * pz, t * px + s * py + pz});
        }
    std::vector<Poly> polys;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x, b = a + 1, d = a + n + 1, e = a + n + 2;
            if (u(rng) < 0.0f) polys.push_back({a, b, e, d});
            else {
                polys.push_back({a, b, e});
                polys.push_back({a, e, d});
            }
        }
    opsfix::Build(g, pos, polys);
    std::vector<KSVVector3f> nrm(g.GetNumNodes());
    for (KSVVector3f& v : nrm) v = Unit(KSVVector3f{t, -s, 1.0f} + KSVVector3f{0.05f * u(rng), 0.05f * u(rng), 0.0f});
    g.nodeNrm = opsfix::Copy(g.memory, nrm);
}

// An ellipsoid with axes (a, b, c) and its exact normals at the nodes: each
// neighbourhood's distance from its plane follows the local curvature, so
// centres meet the limit all along a smooth range, with little between the
// bound that tells flat ones apart and their distances.
void Ellipsoid(KSVGeometry& g, float a, float b, float c)
{
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 40, 56, false);
    for (KSVVector3f& p : pos) p = {a * p.x, b * p.y, c * p.z};
    opsfix::Build(g, pos, polys);
    std::vector<KSVVector3f> nrm(g.GetNumNodes());
    for (size_t k = 0; k < nrm.size(); ++k) {
        const KSVVector3f& p = pos[g.polyVInd[k]];
        nrm[k] = Unit({p.x / (a * a), p.y / (b * b), p.z / (c * c)});
    }
    g.nodeNrm = opsfix::Copy(g.memory, nrm);
}

// Flat neighbourhoods are told apart without their frames; the confidence
// is still each centre's own, from fully flat to just past the limit, on
// one thread and on the team: on noisy grids, and on ellipsoids, whose
// distances lie close to the bound that tells flat ones apart.
TEST(NormalsViaPCA, FlatNeighbourhoodsKeepTheirOwnConfidence)
{
    const ksvtest::SmallTeamGrain grain;
    // Nodes whose confidence differs from the plain one's, and the plain
    // confidences that are full and that lie on the ramp.
    struct Tally
    {
        int differ = 0, full = 0, partial = 0;
    };
    auto tally = [](const KSVGeometry& g, const std::vector<float>& want) {
        Tally t;
        for (int64_t m = 0; m < g.GetNumNodes(); ++m) {
            const float c = want[g.polyVInd[m]];
            t.differ += std::memcmp(&g.nodeCol[m].g, &c, sizeof(float)) != 0;
            t.full += c == 1.0f;
            t.partial += c > 0.0f && c < 1.0f;
        }
        return t;
    };
    struct Case
    {
        unsigned seed;
        float bend, noise;
        double radius;
        float flatness, fullConfidence;
        ksv_enum_threading mode;
        bool ramp;  // the smooth part of the ramp is met (none when both limits are one)
    } cases[] = {{1, 0.0f, 0.002f, 3.0, 0.15f, 0.1f, ksv_threadingSingle, false},
                 {2, 0.5f, 0.08f, 3.0, 0.15f, 0.1f, ksv_threadingMulti, true},
                 {3, 1.5f, 0.1f, 3.5, 0.15f, 0.1f, ksv_threadingSingle, true},
                 {4, 0.2f, 0.2f, 2.5, 0.15f, 0.3f, ksv_threadingMulti, true},
                 {5, 0.1f, 0.02f, 4.0, 0.05f, 0.05f, ksv_threadingSingle, true},
                 {6, 0.3f, 0.05f, 3.0, 0.02f, 1.0f, ksv_threadingSingle, false}};
    for (const Case& k : cases) {
        KSVGeometry g;
        GentleGrid(g, 40, k.bend, k.noise, k.seed);
        ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
        const std::vector<float> want = PlainConfidence(g, k.radius, 0.3, 4, 200, k.flatness, k.fullConfidence);
        g.threading = k.mode;
        ASSERT_EQ(g.Modify_CreateNormalsViaPCA(1, 1.0f, k.radius, 0.3, 4, 200, k.flatness, k.fullConfidence, 0, true,
                                               nullptr),
                  0);
        const Tally t = tally(g, want);
        EXPECT_EQ(t.differ, 0) << "seed " << k.seed;
        EXPECT_GT(t.full, 0) << "seed " << k.seed;
        if (k.ramp) {
            EXPECT_GT(t.partial, 0) << "seed " << k.seed;
        }
    }
    struct Round
    {
        float a, b, c;
        double radius;
        float fullConfidence;
        ksv_enum_threading mode;
    } rounds[] = {{10, 6, 3, 1.4, 0.1f, ksv_threadingSingle}, {8, 5, 12, 2.1, 0.3f, ksv_threadingMulti}};
    for (const Round& k : rounds) {
        KSVGeometry g;
        Ellipsoid(g, k.a, k.b, k.c);
        ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
        const std::vector<float> want = PlainConfidence(g, k.radius, 0.3, 4, 200, 0.15f, k.fullConfidence);
        g.threading = k.mode;
        ASSERT_EQ(g.Modify_CreateNormalsViaPCA(1, 1.0f, k.radius, 0.3, 4, 200, 0.15f, k.fullConfidence, 0, true, nullptr),
                  0);
        const Tally t = tally(g, want);
        EXPECT_EQ(t.differ, 0) << "axes " << k.a << " " << k.b << " " << k.c;
        EXPECT_GT(t.full, 0) << "axes " << k.a << " " << k.b << " " << k.c;
        EXPECT_GT(t.partial, 0) << "axes " << k.a << " " << k.b << " " << k.c;
    }
}

// The neighbour records are sized by the vertices there are, not by the
// maximum alone: a maximum of INT_MAX on a small mesh under a tight memory
// limit succeeds and gives the result of a maximum equal to the vertex count.
TEST(NormalsViaPCA, HugeMaximumNeighbourCountOnASmallMesh)
{
    for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
        KSVGeometry a, b;
        opsfix::WavyGrid(a, 24, 9);
        opsfix::WavyGrid(b, 24, 9);
        a.threading = b.threading = mode;
        a.memory.limitOn = 1;
        a.memory.limitBytes = a.memory.currentBytes + (int64_t{64} << 20);
        ASSERT_EQ(a.Modify_CreateNormalsViaPCA(1, 1.0f, 3.0, 0.3, 4, INT_MAX, 0.15f, 0.1f, 1, false, nullptr), 0);
        ASSERT_EQ(b.Modify_CreateNormalsViaPCA(1, 1.0f, 3.0, 0.3, 4, b.numVert, 0.15f, 0.1f, 1, false, nullptr), 0);
        EXPECT_TRUE(opsfix::SameBytes(a, b));
    }
}

// Under any memory limit the operation gives the unlimited result or a
// memory code with the normals untouched; the lanes' marks need more than
// the one-centre walk, and where they are refused the walk one centre at a
// time still succeeds, below the unlimited run's peak.
TEST(NormalsViaPCA, EveryMemoryLimitGivesTheResultOrTheMemoryCode)
{
    // The mesh's derived arrays are made before the limit, so that the
    // operation's own arrays make its peak.
    auto mesh = [](KSVGeometry& g, ksv_enum_threading mode) {
        opsfix::WavyGrid(g, 96, 5);
        g.threading = mode;
        ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
        ASSERT_NE(g._DynGetVertNrm(), nullptr);
    };
    auto run = [](KSVGeometry& g) {
        return g.Modify_CreateNormalsViaPCA(1, 1.0f, 3.0, 0.3, 4, 64, 0.15f, 0.1f, 1, false, nullptr);
    };
    for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
        KSVGeometry full, untouched;
        mesh(full, mode);
        mesh(untouched, mode);
        const int64_t start = full.memory.currentBytes;
        full.memory.peakBytes = start;
        ASSERT_EQ(run(full), 0);
        const int64_t need = full.memory.peakBytes - start;
        int belowPeak = 0;
        constexpr int kSteps = 64;
        for (int k = 0; k < kSteps; ++k) {
            KSVGeometry g;
            mesh(g, mode);
            g.memory.limitOn = 1;
            g.memory.limitBytes = g.memory.currentBytes + need * k / kSteps;
            const int rc = run(g);
            if (rc == 0) {
                EXPECT_TRUE(opsfix::SameBytes(g, full)) << "limit step " << k;
                ++belowPeak;
            } else {
                EXPECT_EQ(rc, ksverr::kMemory) << "limit step " << k;
                EXPECT_TRUE(opsfix::SameBytes(g, untouched)) << "limit step " << k;
            }
        }
        EXPECT_GT(belowPeak, 0) << "threading " << mode;
    }
}

// Centre vertex of a fan whose rim lies at height z (rim radius 1); every
// normal is (0, 0, 1), so the centre's largest normal-to-edge angle is
// 90 degrees minus the rim's elevation.
float PolishCentre(float rimElevationDeg, float angle, float transition)
{
    KSVGeometry g;
    ksvtest::MakeFan(g, 8);
    const float z = std::tan(rimElevationDeg * 3.14159265f / 180.0f);
    for (int v = 1; v < g.numVert; ++v) g.vertPos[v].z = z;
    SetVertexNormals(g, std::vector<KSVVector3f>(g.numVert, KSVVector3f{0, 0, 1}));
    EXPECT_EQ(g.Modify_PolishNormals(1.0f, angle, transition, 0, true), 0);
    return g.nodeCol[0].g;  // node 0 is the centre's
}

TEST(PolishNormals, AngleAndTransitionAreClamped)
{
    struct Case
    {
        const char* name;
        float elevation, angle, transition;
        float confidence;
    } cases[] = {
        {"50 deg, angle 45", 40, 45, 10, 0.5f},
        {"50 deg, angle 30 works as 45", 40, 30, 10, 0.5f},
        {"50 deg, angle 48", 40, 48, 10, 0.848f},
        {"140 deg, angle 135", -50, 135, 10, 0.5f},
        {"140 deg, angle 150 works as 135", -50, 150, 10, 0.5f},
        {"50 deg, transition 0 works as 0.001", 40, 45, 0, 0.0f},
        {"50 deg, transition -5 works as 0.001", 40, 45, -5, 0.0f},
        {"flat, angle 90", 0, 90, 10, 1.0f},
        {"flat, angle 60", 0, 60, 10, 0.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(PolishCentre(c.elevation, c.angle, c.transition), c.confidence, 2e-3f) << c.name;
}

TEST(PolishNormals, SmoothVerticesTakeTheFaceAverage)
{
    KSVGeometry g;
    ksvtest::MakeGrid(g, 4, 4);
    std::vector<KSVVector3f> n(g.numVert, KSVVector3f{0, 0, 1});
    n[12] = Unit({0.3f, 0, 1});
    SetVertexNormals(g, n);
    const opsfix::Snapshot untouched(g);
    ASSERT_EQ(g.Modify_PolishNormals(0.0f, 90, 10, 0, false), 0);  // no strength: nothing
    EXPECT_TRUE(opsfix::Snapshot(g) == untouched);

    ASSERT_EQ(g.Modify_PolishNormals(1.0f, 135, 10, 0, false), 0);
    for (int64_t k = 0; k < g.GetNumNodes(); ++k) {
        EXPECT_NEAR(g.nodeNrm[k].x, 0.0f, 1e-6f);
        EXPECT_NEAR(g.nodeNrm[k].z, 1.0f, 1e-6f);
    }

    KSVGeometry bare;  // no node normals: nothing to polish
    ksvtest::MakeGrid(bare, 2, 2);
    EXPECT_EQ(bare.Modify_PolishNormals(1.0f, 90, 10, 0, true), 0);
    EXPECT_EQ(bare.nodeNrm, nullptr);
    EXPECT_EQ(bare.nodeCol, nullptr);
}

}  // namespace
