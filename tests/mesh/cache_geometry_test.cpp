// Derived geometry: node and polygon flags, polygon normals, signed areas and
// centres, and the per-vertex normals, UVWs and colours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "mesh_fixtures.h"

namespace {

using G = KSVGeometry;

void ExpectVec(const KSVVector3f& got, const KSVVector3f& want, float tol = 1e-6f)
{
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

uint16_t CosineBits(const unsigned char* flags, int node)
{
    return static_cast<uint16_t>(flags[4 * node + 2] | (flags[4 * node + 3] << 8));
}

// One polygon per mesh: convexity of each corner, polygon flags, normal,
// area and centre.
TEST(MeshCacheGeometry, SinglePolygonTable)
{
    struct Case
    {
        const char* name;
        std::function<void(G&)> make;
        std::vector<int> convex;
        int flags;
        KSVVector3f normal;
        float area;
        KSVVector3f centre;
    };
    const Case cases[] = {
        {"square", [](G& g) { ksvtest::MakeUnitSquare(g); }, {1, 1, 1, 1}, 0x01, {0, 0, 1}, 1.0f, {0.5f, 0.5f, 0}},
        {"reversed square", [](G& g) { ksvtest::MakeUnitSquare(g, true); }, {1, 1, 1, 1}, 0x01, {0, 0, -1}, 1.0f,
         {0.5f, 0.5f, 0}},
        {"L hexagon", [](G& g) { ksvtest::MakeLHexagon(g); }, {1, 1, 1, 0, 1, 1}, 0, {0, 0, 1}, 3.0f, {1, 1, 0}},
        // The first proper corner is the reflex one: its cross product points
        // down and is turned over.
        {"L hexagon from reflex corner", [](G& g) { ksvtest::MakeLHexagon(g, 3); }, {0, 1, 1, 1, 1, 1}, 0,
         {0, 0, 1}, 3.0f, {1, 1, 0}},
        {"triangle", [](G& g) { ksvtest::MakeTriangle(g); }, {1, 1, 1}, 0x01, {0, 0, 1}, 0.5f,
         {1.0f / 3, 1.0f / 3, 0}},
        {"clockwise triangle", [](G& g) { ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 2, 1}); },
         {1, 1, 1}, 0x01, {0, 0, -1}, 0.5f, {1.0f / 3, 1.0f / 3, 0}},
        // Corners 0 and 1 coincide: both store cosine 1, the normal comes from corner 2.
        {"quad with coincident corners",
         [](G& g) { ksvtest::SetMesh(g, {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {4}, {0, 1, 2, 3}); },
         {1, 1, 1, 1}, 0x01, {0, 0, 1}, 0.5f, {0.25f, 0.25f, 0}},
        // Collinear: no corner has a usable cosine; corner 0's zero cross product stays zero.
        {"collinear quad",
         [](G& g) { ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {4}, {0, 1, 2, 3}); },
         {1, 1, 1, 1}, 0x01, {0, 0, 0}, 0.0f, {1.5f, 0, 0}},
        // Upright quad in the yz plane: the dominant axis is x.
        {"quad in yz plane",
         [](G& g) { ksvtest::SetMesh(g, {{0, 0, 0}, {0, 2, 0}, {0, 2, 2}, {0, 0, 2}}, {4}, {0, 1, 2, 3}); },
         {1, 1, 1, 1}, 0x01, {1, 0, 0}, 4.0f, {0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        G g;
        c.make(g);
        const unsigned char* nodeFlags = g._DynGetPolyNodeFlags();
        ASSERT_NE(nodeFlags, nullptr);
        for (size_t k = 0; k < c.convex.size(); ++k) EXPECT_EQ(nodeFlags[4 * k + 1] & 1, c.convex[k]) << k;
        EXPECT_EQ(g._DynGetPolyFlags()[0], c.flags);
        ExpectVec(g._DynGetPolyNrm()[0], c.normal);
        EXPECT_NEAR(g._DynGetPolyAreas()[0], c.area, 1e-6f);
        ExpectVec(g._DynGetPolyCenters()[0], c.centre);
    }
}

TEST(MeshCacheGeometry, CornerCosinesAsHalves)
{
    G square;
    ksvtest::MakeUnitSquare(square);
    const unsigned char* f = square._DynGetPolyNodeFlags();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(CosineBits(f, k), 0) << k;  // right angles: +0

    G quad;
    ksvtest::SetMesh(quad, {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {4}, {0, 1, 2, 3});
    f = quad._DynGetPolyNodeFlags();
    EXPECT_EQ(CosineBits(f, 0), KSVHalf(1.0f).bits);
    EXPECT_EQ(CosineBits(f, 1), KSVHalf(1.0f).bits);

    G equilateral;
    ksvtest::SetMesh(equilateral, {{0, 0, 0}, {2, 0, 0}, {1, std::sqrt(3.0f), 0}}, {3}, {0, 1, 2});
    f = equilateral._DynGetPolyNodeFlags();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(KSVHalf::FromBits(CosineBits(f, k)).ToFloat(), 0.5f, 1e-3f);

    G line;
    ksvtest::SetMesh(line, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {4}, {0, 1, 2, 3});
    f = line._DynGetPolyNodeFlags();
    EXPECT_EQ(KSVHalf::FromBits(CosineBits(f, 0)).ToFloat(), 1.0f);
    EXPECT_EQ(KSVHalf::FromBits(CosineBits(f, 1)).ToFloat(), -1.0f);
}

TEST(MeshCacheGeometry, IllegalPolygonsAreFlaggedOnly)
{
    G g;
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {4, 2, 4}, {0, 1, 2, 3, 0, 1, 0, 1, 1, 2});
    const unsigned char* flags = g._DynGetPolyFlags();
    EXPECT_EQ(std::vector<int>(flags, flags + 3), (std::vector<int>{0x01, 0x80, 0x80}));
}

TEST(MeshCacheGeometry, VertexNormalsFromPolygonNormals)
{
    G g;
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {7, 7, 7}}, {3, 3, 3, 3},
                     {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
    const KSVVector3f* n = g._DynGetVertNrm();
    ASSERT_NE(n, nullptr);
    const float s = 1.0f / std::sqrt(3.0f);
    ExpectVec(n[0], {-s, -s, -s});
    for (int v = 0; v < 4; ++v) EXPECT_NEAR(n[v].Length(), 1.0f, 1e-6f);
    EXPECT_EQ(n[4], (KSVVector3f{0, 1, 0}));  // used by no polygon
}

// With node data, each vertex gets the plain average of its corners' values
// (not normalised); UVWs and colours exist only when node data does.
TEST(MeshCacheGeometry, VertexAveragesOfNodeData)
{
    G g;
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {9, 9, 9}}, {3, 3}, {0, 1, 2, 0, 2, 3});
    EXPECT_EQ(g._DynGetVertUvw(), nullptr);
    EXPECT_EQ(g._DynGetVertUvw(), nullptr);
    EXPECT_EQ(g._DynGetVertCol(), nullptr);

    const std::vector<KSVVector3f> perNode{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    ksvtest::SetNodeVectors(g, g.nodeNrm, perNode);
    ksvtest::SetNodeVectors(g, g.nodeUvw, perNode);
    g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, 6);
    for (int k = 0; k < 6; ++k) g.nodeCol[k] = KSVColor4f{k < 3 ? 1.0f : 0.0f, 0, 0, 1};
    g._DynClear(G::resetAll);

    const KSVVector3f* n = g._DynGetVertNrm();
    const KSVVector3f* uvw = g._DynGetVertUvw();
    const KSVColor4f* col = g._DynGetVertCol();
    ASSERT_TRUE(n && uvw && col);
    ExpectVec(n[0], {0.5f, 0.5f, 0});
    ExpectVec(n[1], {1, 0, 0});
    ExpectVec(n[3], {0, 1, 0});
    ExpectVec(uvw[2], {0.5f, 0.5f, 0});
    EXPECT_FLOAT_EQ(col[0].r, 0.5f);
    EXPECT_FLOAT_EQ(col[0].a, 1.0f);
    EXPECT_FLOAT_EQ(col[3].r, 0.0f);
    // Vertex 4 has no corner: normal up, UVW and colour zero.
    EXPECT_EQ(n[4], (KSVVector3f{0, 1, 0}));
    EXPECT_EQ(uvw[4], (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(col[4].a, 0.0f);
}

TEST(MeshCacheGeometry, IslandAreasAndCentres)
{
    G g;
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 0, 0}, {7, 0, 0}, {7, 2, 0}, {5, 2, 0}},
                     {4, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 4, 6, 7});
    ASSERT_EQ(g._DynGetNumVertI(), 2);
    const float* area = g._DynGetVertIArea();
    EXPECT_FLOAT_EQ(area[0], 1.0f);
    EXPECT_FLOAT_EQ(area[1], 4.0f);
    ExpectVec(g._DynGetVertICtr()[1], {6, 1, 0});
}

}  // namespace

// Polygon normals computed one polygon at a time agree bit for bit with the
// cache's, taken from its node flags; and the vertex normals and UVWs, now
// computed without the per-vertex polygon lists, agree with sums over those
// lists as the cache once took them. Random polygons of 1 to 9 corners
// (concave, repeated positions, collinear runs, a few with bad or repeated
// corners), with and without node data.
TEST(MeshCacheGeometry, StandaloneNormalsMatchCache)
{
    std::srand(7);
    auto rnd = [](int n) { return std::rand() % n; };
    for (int round = 0; round < 200; ++round) {
        std::vector<KSVVector3f> pos;
        for (int i = 0; i < 24; ++i) {
            const float x = static_cast<float>(rnd(5)), y = static_cast<float>(rnd(5));
            const float z = round % 3 == 0 ? 0.0f : 0.1f * static_cast<float>(rnd(7));
            pos.push_back({x, y, z});  // coarse grid: coincident and collinear points are common
        }
        std::vector<int> counts, idx;
        for (int p = 0; p < 12; ++p) {
            const int c = p == 0 ? 1 + rnd(2) : 3 + rnd(7);
            counts.push_back(c);
            std::vector<int> used;
            while (static_cast<int>(used.size()) < c) {
                const int v = rnd(24);
                bool seen = false;
                for (int u : used) seen = seen || u == v;
                if (!seen) used.push_back(v);
            }
            if (p == 1 && round % 4 == 0) used[1] = 30;     // no such vertex
            if (p == 2 && round % 5 == 0) used[2] = used[0];  // a vertex twice
            idx.insert(idx.end(), used.begin(), used.end());
        }
        G g;
        ksvtest::SetMesh(g, pos, counts, idx);
        if (round % 2) {
            std::vector<KSVVector3f> nn, uv;
            for (size_t k = 0; k < idx.size(); ++k) {
                nn.push_back({0.5f * rnd(3) - 0.5f, 1.0f, -0.25f * rnd(5)});
                uv.push_back({0.1f * rnd(9), 0.3f * rnd(4), 0.0f});
            }
            ksvtest::SetNodeVectors(g, g.nodeNrm, nn);
            ksvtest::SetNodeVectors(g, g.nodeUvw, uv);
        }
        const KSVVector3f* polyNrm = g._DynGetPolyNrm();
        const int* adjNum = g._DynGetVertAdjPolyNum();
        int** adj = g._DynGetVertAdjPolyArr();
        ASSERT_TRUE(polyNrm && adjNum && adj);
        int64_t start = 0;
        for (int p = 0; p < g.numPoly; ++p) {
            const int c = g.polyNumNodes[p];
            bool valid = true;
            for (int k = 0; k < c; ++k) valid = valid && g.polyVInd[start + k] < g.numVert;
            const KSVVector3f n = valid ? ksvdyn::PolygonNormal(g.polyVInd + start, c, g.vertPos) : KSVVector3f{};
            ASSERT_EQ(std::memcmp(&n, &polyNrm[p], sizeof n), 0) << "round " << round << " polygon " << p;
            start += c;
        }
        // The cache's vertex data, computed on a copy that has no lists.
        G fresh;
        ksvtest::SetMesh(fresh, pos, counts, idx);
        if (g.nodeNrm) {
            ksvtest::SetNodeVectors(fresh, fresh.nodeNrm, std::vector<KSVVector3f>(g.nodeNrm, g.nodeNrm + idx.size()));
            ksvtest::SetNodeVectors(fresh, fresh.nodeUvw, std::vector<KSVVector3f>(g.nodeUvw, g.nodeUvw + idx.size()));
        }
        const KSVVector3f* vertNrm = fresh._DynGetVertNrm();
        ASSERT_NE(vertNrm, nullptr);
        EXPECT_EQ(fresh.dynVertAdjPolyArr, nullptr);
        // The definition: sums over the per-vertex polygon lists.
        std::vector<int64_t> polyStart;
        for (int p = 0, o = 0; p < g.numPoly; o += g.polyNumNodes[p++]) polyStart.push_back(o);
        for (int v = 0; v < g.numVert; ++v) {
            KSVVector3f want{0, 0, 0}, uvw{0, 0, 0};
            if (g.nodeNrm) {
                for (int64_t k = 0; k < static_cast<int64_t>(idx.size()); ++k)
                    if (idx[k] == v) {
                        want = want + g.nodeNrm[k];
                        uvw = uvw + g.nodeUvw[k];
                    }
                const float f = 1.0f / static_cast<float>(adjNum[v]);
                want = adjNum[v] > 0 ? want * f : KSVVector3f{0, 1, 0};
                uvw = adjNum[v] > 0 ? uvw * f : KSVVector3f{0, 0, 0};
                const KSVVector3f* vertUvw = fresh._DynGetVertUvw();
                ASSERT_EQ(std::memcmp(&uvw, &vertUvw[v], sizeof uvw), 0) << "round " << round << " vertex " << v;
            } else if (adjNum[v] == 0) {
                want = {0, 1, 0};
            } else {
                for (int j = 0; j < adjNum[v]; ++j) want += polyNrm[adj[v][j]];
                const float len = want.Length();
                if (!(len < 1e-15f)) want = KSVVector3f{want.x / len, want.y / len, want.z / len};
            }
            ASSERT_EQ(std::memcmp(&want, &vertNrm[v], sizeof want), 0) << "round " << round << " vertex " << v;
        }
        // With node normals every polygon is visited with its own normal.
        std::vector<KSVVector3f> standalone(g.numVert);
        std::vector<int> corners(g.numVert);
        ksvdyn::VertexNormalsFromPolygons(g, g.numPoly, corners.data(), true, standalone.data(),
                                          [&](int p, const int*, int, const KSVVector3f& n) {
                                              EXPECT_EQ(std::memcmp(&n, &polyNrm[p], sizeof n), 0);
                                          });
    }
}

// The corner pick of the polygon normal reads the cosine's bits directly:
// the same answer as reading the half back, for every bit pattern.
TEST(MeshCacheGeometry, HalfBelowOneForEveryPattern)
{
    for (uint32_t b = 0; b < 65536; ++b) {
        const uint16_t bits = static_cast<uint16_t>(b);
        ASSERT_EQ(ksvdyn::HalfBelowOne(bits), std::fabs(KSVHalf::FromBits(bits).ToFloat()) < 1.0f) << b;
    }
}

// The corner pick without square roots agrees with the stored cosine's
// reading, also right at the boundary (corners of about 1.27 and 178.73
// degrees, one float step apart) and for degenerate and huge sides.
TEST(MeshCacheGeometry, CornerPickWithoutRootsMatches)
{
    std::srand(11);
    auto frand = [](float lo, float hi) { return lo + (hi - lo) * static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX); };
    const double edge = std::acos(1.0 - 0x1p-12 - 0x1p-25);
    int boundary = 0;
    for (int i = 0; i < 400000; ++i) {
        KSVVector3f at{frand(-2, 2), frand(-2, 2), frand(-2, 2)};
        KSVVector3f prev, next;
        const float scale = std::pow(10.0f, frand(-6, 6));
        if (i % 2) {
            // Near the boundary angle, on either side of it, in a random frame.
            const double t = (i % 4 == 1 ? edge : 3.14159265358979 - edge) + (frand(-1, 1) * 1e-6);
            const float l1 = scale * frand(0.5f, 2), l2 = scale * frand(0.5f, 2);
            prev = {at.x + l1, at.y, at.z};
            next = {at.x + l2 * static_cast<float>(std::cos(t)), at.y + l2 * static_cast<float>(std::sin(t)), at.z};
        } else {
            prev = {at.x + scale * frand(-1, 1), at.y + scale * frand(-1, 1), at.z + scale * frand(-1, 1)};
            next = {at.x + scale * frand(-1, 1), at.y + scale * frand(-1, 1), at.z + scale * frand(-1, 1)};
            if (i % 10 == 0) next = prev;  // a straight fold back
        }
        const bool want = ksvdyn::HalfBelowOne(ksvdyn::CornerCosineBits(prev, at, next));
        ASSERT_EQ(ksvdyn::CornerCosineBelowOne(prev, at, next), want) << i;
        boundary += i % 2 && want;
    }
    EXPECT_GT(boundary, 1000);  // both outcomes occur at the boundary
    EXPECT_LT(boundary, 199000);
}

// Four triangle normals at once give PolygonNormal's bits for every kind of
// triangle: ordinary ones at many scales, corners at the cosine boundary,
// short and repeated sides, straight triangles, sides that overflow, and
// corners with no number or an infinity.
TEST(MeshCacheGeometry, FourTriangleNormalsMatchOneByOne)
{
    std::srand(12);
    auto frand = [](float lo, float hi) { return lo + (hi - lo) * static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX); };
    const double edge = std::acos(1.0 - 0x1p-12 - 0x1p-25);
    const float odd[] = {NAN, INFINITY, -INFINITY, 3e38f, 1e-40f, 0.0f};
    auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    std::vector<KSVVector3f> pos(12);
    int idx[12];
    for (int k = 0; k < 12; ++k) idx[k] = (k * 5) % 12;  // corners out of order, as meshes have them
    int fallbacks = 0;
    for (int round = 0; round < 100000; ++round) {
        for (int t = 0; t < 4; ++t) {
            KSVVector3f& a = pos[idx[3 * t]];
            KSVVector3f& b = pos[idx[3 * t + 1]];
            KSVVector3f& c = pos[idx[3 * t + 2]];
            const float scale = std::pow(10.0f, frand(-7, 7));
            a = {frand(-2, 2), frand(-2, 2), frand(-2, 2)};
            b = {a.x + scale * frand(-1, 1), a.y + scale * frand(-1, 1), a.z + scale * frand(-1, 1)};
            c = {a.x + scale * frand(-1, 1), a.y + scale * frand(-1, 1), a.z + scale * frand(-1, 1)};
            switch (std::rand() % 8) {
                case 0: {  // corner 0 near the boundary angle, either side
                    const double ang = (std::rand() % 2 ? edge : 3.14159265358979 - edge) + frand(-1, 1) * 1e-6;
                    c = {a.x + scale, a.y, a.z};
                    b = {a.x + scale * static_cast<float>(std::cos(ang)), a.y + scale * static_cast<float>(std::sin(ang)),
                         a.z};
                    break;
                }
                case 1: b = a; break;                                       // a repeated corner
                case 2: c = {2 * b.x - a.x, 2 * b.y - a.y, 2 * b.z - a.z}; break;  // straight
                case 3: (&b.x)[std::rand() % 3] = odd[std::rand() % 6]; break;
                case 4: a = {a.x * 1e18f, a.y * 1e18f, a.z * 1e18f}; break;  // squares overflow
                default: break;
            }
        }
        KSVVector3f four[4];
        ksvdyn::TriangleNormals4(idx, pos.data(), four);
        for (int t = 0; t < 4; ++t) {
            const KSVVector3f one = ksvdyn::PolygonNormal(idx + 3 * t, 3, pos.data());
            ASSERT_TRUE(same(four[t].x, one.x) && same(four[t].y, one.y) && same(four[t].z, one.z))
                << "round " << round << " triangle " << t;
            fallbacks += !ksvdyn::CornerCosineBelowOne(pos[idx[3 * t + 2]], pos[idx[3 * t]], pos[idx[3 * t + 1]]);
        }
    }
    EXPECT_GT(fallbacks, 10000);  // the one-by-one road is exercised too
}

// On the team each thread adds only at its own vertices and walks only the
// polygons that reach them. A grid in row order (each thread's polygons in
// one stretch), with a tenth of its vertices swapped about (lone polygons
// reaching far threads) and with all of them shuffled: the vertex normals
// from polygon normals and from node normals are the one-thread bytes.
TEST(MeshCacheGeometry, TeamVertexNormalsWithFarCorners)
{
    const ksvtest::SmallTeamGrain grain;
    std::mt19937 rng(5);
    const int n = 60;
    std::vector<KSVVector3f> grid;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            grid.push_back({float(x), float(y), 0.3f * std::sin(0.7f * x) * std::cos(0.4f * y)});
    const int V = static_cast<int>(grid.size());
    for (int swapped : {0, V / 10, V}) {
        SCOPED_TRACE(swapped);
        std::vector<int> order(static_cast<size_t>(V));
        for (int v = 0; v < V; ++v) order[v] = v;
        for (int s = 0; s < swapped; ++s) std::swap(order[rng() % V], order[rng() % V]);
        std::vector<KSVVector3f> pos(static_cast<size_t>(V));
        for (int v = 0; v < V; ++v) pos[order[v]] = grid[v];
        std::vector<int> counts, idx;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const int a = order[y * (n + 1) + x], b = order[y * (n + 1) + x + 1];
                const int c = order[(y + 1) * (n + 1) + x + 1], d = order[(y + 1) * (n + 1) + x];
                if ((x + y) % 5 == 0) {
                    counts.push_back(4);
                    idx.insert(idx.end(), {a, b, c, d});
                } else {
                    counts.insert(counts.end(), {3, 3});
                    idx.insert(idx.end(), {a, b, c, a, c, d});
                }
            }
        std::vector<KSVVector3f> nodeNrm(idx.size());
        for (size_t i = 0; i < nodeNrm.size(); ++i) nodeNrm[i] = {float(i % 7) - 3.0f, float(i % 3), 1.0f};
        for (bool nodes : {false, true}) {
            G one, team;
            ksvtest::SetMesh(one, pos, counts, idx);
            ksvtest::SetMesh(team, pos, counts, idx);
            team.threading = ksv_threadingMulti;
            for (G* g : {&one, &team}) {
                if (nodes) ksvtest::SetNodeVectors(*g, g->nodeNrm, nodeNrm);
                ASSERT_NE(g->_DynGetVertNrm(), nullptr);
            }
            EXPECT_EQ(0, std::memcmp(one.dynVertNrm, team.dynVertNrm, sizeof(KSVVector3f) * V)) << nodes;
        }
    }
}
