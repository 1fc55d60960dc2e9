#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Internal.h"
#include "mesh/mesh_fixtures.h"
#include "meshops/ops_util.h"
#include "meshops/quadrangulate_reference.h"
#include "meshops/roads_util.h"
#include "support/scoped.h"

using opsfix::Poly;

namespace {

const std::vector<KSVVector3f> kSquare = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
// The same square folded by 40 degrees along its diagonal 0-2.
const std::vector<KSVVector3f> kFolded = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.11697778f, 0.88302222f, 0.45451948f}};
// A rhombus of 60 and 120 degree corners (30 degrees off square everywhere).
const std::vector<KSVVector3f> kRhombus = {{0, 0, 0}, {1, 0, 0}, {1.5f, 0.8660254f, 0}, {0.5f, 0.8660254f, 0}};
// A parallelogram (0, 4, 1, 2) 45 degrees off square, sharing triangle
// (0, 1, 2) with the unit square.
const std::vector<KSVVector3f> kCompete = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, -1, 0}};

// A fan of four triangles around vertex 0 where three neighbouring pairs all
// pass; pair scores about 35.7, 27.7 and 14.9 degrees in fan order.
const std::vector<KSVVector3f> kFan = {{0, 0, 0},           {-0.5f, 0.96f, 0}, {-1.07f, -0.22f, 0},
                                       {-0.6f, -1.13f, 0}, {0.88f, -1.24f, 0}, {0.85f, -0.32f, 0}};

// Three triangles on the edge 0-1: (0, 1, 2), thin (10 degrees at 0), pairs
// with neither of the others across it; (1, 0, 3) and (0, 1, 4) make a
// square. Two fins (0, 2, 5) and (0, 2, 6) pair with the thin one across
// 0-2. Then a square of its own (7 to 10).
const std::vector<KSVVector3f> kThreeOnEdge = {
    {0, 0, 0},       {1, 0, 0},   {0.98480775f, 0.17364818f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0},
    {-0.01519225f, 0.17364818f, 0}, {-0.01519225f, 0.176f, 0}, {3, 0, 0},        {4, 0, 0},
    {4, 1, 0},       {3, 1, 0}};

// A strip 0.1 long and 1e-8 wide: each half's normal is 1e-9 long.
const std::vector<KSVVector3f> kThinStrip = {{0, 0, 0}, {0.1f, 0, 0}, {0.1f, 1e-8f, 0}, {0, 1e-8f, 0}};

struct Case
{
    std::string name;
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    float normalAngle, cornerDev;
    std::vector<Poly> expect;  // empty: unchanged
    bool keepsCache;
};

// The polygons regrouped: runs of nine quads between runs of a few
// triangles, each kind in its own order, so that the walk meets long
// stretches of polygons with nothing to pair.
std::vector<Poly> RunsOfQuads(const std::vector<Poly>& polys)
{
    std::vector<Poly> quads, tris, out;
    for (const Poly& p : polys) (p.size() == 3 ? tris : quads).push_back(p);
    size_t q = 0, t = 0;
    for (size_t round = 0; q < quads.size() || t < tris.size(); ++round) {
        for (int i = 0; i < 9 && q < quads.size(); ++i) out.push_back(quads[q++]);
        for (size_t i = 0; i < 2 + round % 5 && t < tris.size(); ++i) out.push_back(tris[t++]);
    }
    return out;
}

// The cells of a grid of (n + 1)^2 vertices, each split into two triangles
// along the diagonal from its first corner where alongFirst() says so, else
// along the other.
template <typename Coin>
std::vector<Poly> SplitCells(int n, Coin&& alongFirst)
{
    std::vector<Poly> polys;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            if (alongFirst()) {
                polys.push_back({a, b, c});
                polys.push_back({a, c, d});
            } else {
                polys.push_back({a, b, d});
                polys.push_back({b, c, d});
            }
        }
    return polys;
}

// The quads of `source` on one thread and on the team are the first
// version's, at normal angle 30 and corner tolerance `cornerDev`.
void ExpectFirstVersionOnBothRoads(const KSVGeometry& source, float cornerDev, KSVGeometry* first = nullptr)
{
    KSVGeometry want;
    roadsfix::CopyMesh(source, want);
    ASSERT_EQ(quadref::ReferenceQuadrangulate(want, 30, cornerDev), 0);
    for (const ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
        KSVGeometry g;
        roadsfix::CopyMesh(source, g);
        g.threading = mode;
        ASSERT_EQ(g.Modify_Quadrangulate(30, cornerDev), 0);
        EXPECT_EQ(roadsfix::Difference(g, want), "") << "threading " << int(mode);
    }
    if (first) roadsfix::CopyMesh(want, *first);
}
}  // namespace

TEST(Quadrangulate, MergesAndRefusals)
{
    const std::vector<Case> cases = {
        {"flat square", kSquare, {{0, 1, 2}, {0, 2, 3}}, 30, 45, {{0, 1, 2, 3}}, false},
        {"folded square too steep for 30", kFolded, {{0, 1, 2}, {0, 2, 3}}, 30, 45, {}, false},
        {"folded square within 45", kFolded, {{0, 1, 2}, {0, 2, 3}}, 45, 45, {{0, 1, 2, 3}}, false},
        {"rhombus merges in the second pass", kRhombus, {{0, 1, 2}, {0, 2, 3}}, 30, 45, {{0, 1, 2, 3}}, false},
        {"rhombus beyond the full tolerance", kRhombus, {{0, 1, 2}, {0, 2, 3}}, 30, 29, {}, false},
        {"strict pass first: the square wins the shared triangle", kCompete, {{1, 0, 4}, {0, 1, 2}, {0, 2, 3}}, 30, 60,
         {{1, 0, 4}, {0, 1, 2, 3}}, false},
        {"loose first pass: the parallelogram comes first", kCompete, {{1, 0, 4}, {0, 1, 2}, {0, 2, 3}}, 30, 100,
         {{0, 2, 3}, {0, 4, 1, 2}}, false},
        {"of three passing pairs only the first two compete", kFan, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}}, 30, 80,
         {{0, 1, 2}, {0, 4, 5}, {0, 2, 3, 4}}, false},
        {"opposite windings never merge", kSquare, {{0, 1, 2}, {0, 3, 2}}, 180, 90, {}, false},
        {"other polygons keep their place", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {3, 0, 0}, {4, 0, 0}, {4, 1, 0}},
         {{0, 1, 2}, {4, 5, 6, 3}, {0, 2, 3}}, 30, 45, {{4, 5, 6, 3}, {0, 1, 2, 3}}, false},
        {"one triangle", kSquare, {{0, 1, 2}, {0, 1, 2, 3}}, 30, 45, {}, true},
        {"negative angle", kSquare, {{0, 1, 2}, {0, 2, 3}}, -1, 45, {}, true},
        // The thin triangle fails with (1, 0, 3) at vertex 0 and is taken there
        // by a fin; the square across 0-1 is still made at vertex 1 in the
        // strict pass, before the square of its own.
        {"a pair failing on an edge of three leaves the other two to pair", kThreeOnEdge,
         {{0, 1, 2}, {1, 0, 3}, {0, 2, 5}, {0, 2, 6}, {0, 1, 4}, {7, 8, 9}, {7, 9, 10}}, 30, 20,
         {{0, 2, 6}, {0, 1, 2, 5}, {0, 3, 1, 4}, {7, 8, 9, 10}}, false},
        {"no vertex shared by two triangles", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {5, 0, 0}, {6, 0, 0}, {6, 1, 0}},
         {{0, 1, 2}, {3, 4, 5}}, 30, 45, {}, true},
        // Normals too short for floats (a product of lengths below 1e-15)
        // still tell a fold: folded flat, the fin would make a quad whose
        // halves cancel; the same strip lying flat merges.
        {"a thin fin folded flat stays two triangles", kThinStrip, {{0, 1, 3}, {1, 0, 2}}, 30, 45, {}, false},
        {"a thin strip lying flat merges", kThinStrip, {{0, 1, 2}, {0, 2, 3}}, 30, 45, {{0, 1, 2, 3}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        opsfix::Build(g, c.pos, c.polys);
        ASSERT_NE(g._DynGetPolyFlags(), nullptr);
        EXPECT_EQ(g.Modify_Quadrangulate(c.normalAngle, c.cornerDev), 0);
        EXPECT_EQ(opsfix::Polys(g), c.expect.empty() ? c.polys : c.expect);
        EXPECT_EQ(g.dynPolyFlags != nullptr, c.keepsCache);
        EXPECT_TRUE(opsfix::IndicesValid(g));
    }
}

// Node data of the quad: Q, X and P from the first triangle, Y from the second.
TEST(Quadrangulate, NodeDataFollowsCorners)
{
    KSVGeometry g;
    opsfix::Build(g, kSquare, {{0, 1, 2}, {0, 2, 3}});
    opsfix::AddNodeData(g);
    ASSERT_EQ(g.Modify_Quadrangulate(30, 45), 0);
    ASSERT_EQ(opsfix::Polys(g), (std::vector<Poly>{{0, 1, 2, 3}}));
    // Source nodes: 0, 1, 2 of the first triangle, then node 5 (vertex 3).
    const float from[4] = {0, 1, 2, 5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g.nodeUvw[i].x, from[i]);
        EXPECT_EQ(g.nodeNrm[i].z, 1 + from[i]);
        EXPECT_EQ(g.nodeCol[i].b, 3 * from[i]);
    }
}

// A grid of right triangles pairs up completely; every corner index stays in
// range and every polygon is a quad or a triangle.
TEST(Quadrangulate, GridPairsUp)
{
    const int n = 12;
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) pos.push_back({static_cast<float>(x), static_cast<float>(y), 0});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x;
            polys.push_back({a, a + 1, a + n + 2});
            polys.push_back({a, a + n + 2, a + n + 1});
        }
    KSVGeometry g;
    opsfix::Build(g, pos, polys);
    ASSERT_EQ(g.Modify_Quadrangulate(30, 45), 0);
    EXPECT_EQ(g.numPoly, n * n);
    EXPECT_TRUE(opsfix::IndicesValid(g));
    EXPECT_TRUE(opsfix::ConsistentlyOriented(g));
    for (int p = 0; p < g.numPoly; ++p) EXPECT_EQ(g.polyNumNodes[p], 4);
}

// A refused allocation at any stage, the last rebuild included, leaves the
// mesh exactly as it was: no triangle stays marked as merged.
TEST(Quadrangulate, RefusedMemoryLeavesNoMarks)
{
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            opsfix::Build(g, kCompete, {{1, 0, 4}, {0, 1, 2}, {0, 2, 3}, {0, 1, 2, 3}});
            opsfix::AddNodeData(g);
        },
        [](KSVGeometry& g) { return g.Modify_Quadrangulate(30, 45); });
    EXPECT_GT(refused, 0);

    // On a team of two, whose lists, pairs found ahead and per-thread
    // buffers are larger: limits a page apart.
    const ksvtest::SmallTeamGrain grain;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(2);
    KSVGeometry source;
    opsfix::WavyGrid(source, 20, 1);
    int teamRefused = 0;
    for (int64_t extra = 0;; extra += 4096) {
        if (extra > int64_t{1} << 26) {
            ADD_FAILURE() << "the operation never succeeded";
            break;
        }
        KSVGeometry g;
        roadsfix::CopyMesh(source, g);
        g.threading = ksv_threadingMulti;
        const opsfix::Snapshot before(g);
        g.memory.limitOn = 1;
        g.memory.limitBytes = g.memory.currentBytes + extra;
        if (g.Modify_Quadrangulate(30, 45) == 0) break;
        ++teamRefused;
        EXPECT_TRUE(opsfix::Snapshot(g) == before) << "extra " << extra;
    }
    omp_set_num_threads(saved);
    EXPECT_GT(teamRefused, 10);
}

// On the team the pairs are scored ahead of the greedy walk: the quads must
// be the one-thread ones, bit for bit, on random meshes (hub fans, fins,
// illegal polygons) and on wavy grids where many pivots have more passing
// pairs than are kept ahead, one with long runs of quads between its
// triangles, at several team sizes and tolerances.
TEST(Quadrangulate, TeamGivesTheOneThreadMesh)
{
    const ksvtest::SmallTeamGrain grain;
    const int saved = omp_get_max_threads();
    const struct
    {
        float normalAngle, cornerDev;
    } limits[] = {{30, 45}, {60, 80}, {10, 20}};
    auto onTeam = [](KSVGeometry& g, float normalAngle, float cornerDev) {
        g.threading = ksv_threadingMulti;
        return g.Modify_Quadrangulate(normalAngle, cornerDev);
    };
    auto alone = [](KSVGeometry& g, float normalAngle, float cornerDev) {
        g.threading = ksv_threadingSingle;
        return g.Modify_Quadrangulate(normalAngle, cornerDev);
    };
    for (int threads : {2, 3, 8}) {
        omp_set_num_threads(threads);
        for (const auto& l : limits) {
            SCOPED_TRACE(std::to_string(threads) + " threads, corner " + std::to_string(l.cornerDev));
            roadsfix::ExpectSameRoads([&](KSVGeometry& g) { return onTeam(g, l.normalAngle, l.cornerDev); },
                                      [&](KSVGeometry& g) { return alone(g, l.normalAngle, l.cornerDev); }, 60);
            for (unsigned seed = 1; seed <= 4; ++seed) {
                KSVGeometry source, a, b;
                opsfix::WavyGrid(source, 70, seed);
                if (seed == 4) {
                    const std::vector<KSVVector3f> pos(source.vertPos, source.vertPos + source.numVert);
                    const std::vector<Poly> polys = RunsOfQuads(opsfix::Polys(source));
                    source.Clear();
                    opsfix::Build(source, pos, polys);
                }
                roadsfix::CopyMesh(source, a);
                roadsfix::CopyMesh(source, b);
                ASSERT_EQ(onTeam(a, l.normalAngle, l.cornerDev), 0);
                ASSERT_EQ(alone(b, l.normalAngle, l.cornerDev), 0);
                EXPECT_LT(a.numPoly, source.numPoly);
                ASSERT_EQ(roadsfix::Difference(a, b), "") << "seed " << seed;
            }
        }
    }
    omp_set_num_threads(saved);
}

// The quads decided on one share of the team while other work on the same
// mesh (here: node colours written afresh from the corners' positions, made
// on the mesh's record as a transfer makes its arrays) runs on the other,
// whose threads then join the search for pairs (the work here is short, so
// they join early): the mesh of that work followed by the one-thread
// quadrangulation, at several team sizes; the caller's thread settings come
// back as they were.
// Work that fails leaves the mesh untouched.
TEST(Quadrangulate, DecidedBesideOtherWorkGivesTheSequentialMesh)
{
    const ksvtest::SmallTeamGrain grain;
    const int saved = omp_get_max_threads();
    const int levels = omp_get_max_active_levels();
    auto colour = [](KSVGeometry& g) {
        const int64_t nodes = g.GetNumNodes();
        if (!g.nodeCol) g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, nodes > 0 ? nodes : 1);
        if (!g.nodeCol) return 10;
        ksvthread::ForBlocks(g.threading, nodes, [&](int64_t lo, int64_t hi) {
            for (int64_t k = lo; k < hi; ++k) {
                const int v = g.polyVInd[k];
                const KSVVector3f q = v >= 0 && v < g.numVert ? g.vertPos[v] : KSVVector3f{0, 0, 0};
                g.nodeCol[k] = {q.x, q.y, q.z, float(k % 7)};
            }
        });
        return 0;
    };
    auto beside = [&](KSVGeometry& g, float normalAngle, float cornerDev) {
        g.threading = ksv_threadingMulti;
        ksvquad::Plan plan(g.memory);
        if (const int code = ksvquad::DecideBeside(g, normalAngle, cornerDev, plan, [&] { return colour(g); }))
            return code;
        return ksvquad::Finish(g, plan);
    };
    auto sequential = [&](KSVGeometry& g, float normalAngle, float cornerDev) {
        g.threading = ksv_threadingSingle;
        if (const int code = colour(g)) return code;
        return g.Modify_Quadrangulate(normalAngle, cornerDev);
    };
    for (int threads : {2, 3, 8}) {
        omp_set_num_threads(threads);
        for (const float cornerDev : {45.0f, 80.0f}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, corner " + std::to_string(cornerDev));
            roadsfix::ExpectSameRoads([&](KSVGeometry& g) { return beside(g, 30, cornerDev); },
                                      [&](KSVGeometry& g) { return sequential(g, 30, cornerDev); }, 40);
            for (unsigned seed = 1; seed <= 2; ++seed) {
                KSVGeometry source, a, b;
                opsfix::WavyGrid(source, 70, seed);
                roadsfix::CopyMesh(source, a);
                roadsfix::CopyMesh(source, b);
                ASSERT_EQ(beside(a, 30, cornerDev), 0);
                ASSERT_EQ(sequential(b, 30, cornerDev), 0);
                EXPECT_LT(a.numPoly, source.numPoly);
                ASSERT_EQ(roadsfix::Difference(a, b), "") << "seed " << seed;
            }
            EXPECT_EQ(omp_get_max_threads(), threads);
            EXPECT_EQ(omp_get_max_active_levels(), levels);
        }
    }
    omp_set_num_threads(saved);

    KSVGeometry source, a;
    opsfix::WavyGrid(source, 40, 3);
    roadsfix::CopyMesh(source, a);
    a.threading = ksv_threadingMulti;
    {
        ksvquad::Plan plan(a.memory);
        EXPECT_EQ(ksvquad::DecideBeside(a, 30, 45, plan, [] { return 7; }), 7);
    }
    EXPECT_EQ(roadsfix::Difference(a, source), "");
}

// Corner and fold angles a hair's breadth either side of the limits, where
// the pass or fail is read from cosine bounds rather than angles: rhombi
// whose corners are off square by about half the corner limit (the strict
// pass) and the full limit, squares folded along a diagonal by about the
// normal limit, and squares with a side of (nearly) no length, on one thread
// and on the team.
TEST(Quadrangulate, AtItsLimitsMatchesFirstVersion)
{
    const float normalAngle = 30.0f, cornerDev = 45.0f;
    const double rad = 3.14159265358979323846 / 180.0;
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    auto add = [&](const KSVVector3f (&q)[4]) {
        // All in one place (moved apart they would lose the bits that matter).
        const int b = static_cast<int>(pos.size());
        for (const KSVVector3f& c : q) pos.push_back(c);
        polys.push_back({b, b + 1, b + 2});
        polys.push_back({b, b + 2, b + 3});
    };
    for (const double limit : {cornerDev / 2.0, double(cornerDev)})
        for (int k = -300; k <= 300; ++k) {
            const double t = (90.0 + limit + k * 2e-6) * rad;
            const float c = static_cast<float>(std::cos(t)), sn = static_cast<float>(std::sin(t));
            add({{0, 0, 0}, {1, 0, 0}, {1 + c, sn, 0}, {c, sn, 0}});
        }
    for (int k = -300; k <= 300; ++k) {
        // The square (0, 1, 2, 3) with corner 3 turned about the diagonal 0-2.
        const double f = (normalAngle + k * 2e-6) * rad;
        const double u = 0.5 * (1 - std::cos(f)), h = std::sin(f) / std::sqrt(2.0);
        add({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {static_cast<float>(u), static_cast<float>(1 - u), static_cast<float>(h)}});
    }
    // Squares with a side too short to measure a corner by: none merges.
    for (const float side : {0.0f, 1e-9f, 1e-7f}) {
        add({{0, 0, 0}, {side, 0, 0}, {1, 1, 0}, {0, 1, 0}});
        add({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1 - side, 0}});
    }
    KSVGeometry source;
    opsfix::Build(source, pos, polys);
    KSVGeometry want;
    roadsfix::CopyMesh(source, want);
    ASSERT_EQ(quadref::ReferenceQuadrangulate(want, normalAngle, cornerDev), 0);
    // Every rhombus near half the limit merges (in the second pass), about
    // half of the others.
    const int merged = source.numPoly - want.numPoly;
    ASSERT_GT(merged, 601 + 200);
    ASSERT_LT(merged, 601 + 1000);
    const ksvtest::SmallTeamGrain grain;
    for (const ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
        KSVGeometry g;
        roadsfix::CopyMesh(source, g);
        g.threading = mode;
        ASSERT_EQ(g.Modify_Quadrangulate(normalAngle, cornerDev), 0);
        EXPECT_EQ(roadsfix::Difference(g, want), "") << "threading " << int(mode);
    }
}

// A vertex with many pairs: squares standing around one corner like the
// pages of a book, each split along its diagonal from that corner. With
// hundreds of triangles at it, the corner comes first in the walk and takes
// the better of the first two pages (the second; the first is sheared). With a few small triangles first, whose corners take
// the first pages before the book's corner comes, that corner finds its
// pairs beyond those kept ahead: again the better of the next two (the
// later; the earlier is sheared). Either way the quads come out in an order
// only that corner's search gives. The largest book has more triangles at
// its corner than the team's 16-bit counts of a vertex's triangles hold.
TEST(Quadrangulate, CornerOfManyPages)
{
    const struct
    {
        int pages, takenFirst;
    } cases[] = {{100, 0}, {300, 0}, {40, 6}, {33000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pages) + " pages, " + std::to_string(c.takenFirst) + " taken first");
        std::vector<KSVVector3f> pos = {{0, 0, 0}};
        std::vector<Poly> polys, first;
        for (int i = 0; i < c.pages; ++i) {
            const float phi = 3.14159265f * static_cast<float>(i) / static_cast<float>(c.pages);
            const float shear = i == c.takenFirst ? 0.15f : 0.0f;
            const KSVVector3f out{std::cos(phi), std::sin(phi), 0};
            const int b = static_cast<int>(pos.size());
            pos.push_back(out);
            pos.push_back({out.x + shear, out.y, 1});
            pos.push_back({shear, 0, 1});
            polys.push_back({0, b, b + 1});
            polys.push_back({0, b + 1, b + 2});
            if (i < c.takenFirst) {
                const int d = static_cast<int>(pos.size());
                pos.push_back({out.x + 0.1f, out.y, 1.2f});
                pos.push_back({out.x, out.y + 0.1f, 1.3f});
                first.push_back({b + 1, d, d + 1});
            }
        }
        polys.insert(polys.begin(), first.begin(), first.end());
        KSVGeometry source;
        opsfix::Build(source, pos, polys);
        KSVGeometry want;
        roadsfix::CopyMesh(source, want);
        ASSERT_EQ(quadref::ReferenceQuadrangulate(want, 30, 45), 0);
        ASSERT_EQ(want.numPoly, c.pages + c.takenFirst);
        // After the small triangles and the pages their corners took, the page
        // after the sheared one (pages take three vertices, those taken first
        // two more).
        const int b = 1 + 5 * c.takenFirst + 3;
        ASSERT_EQ(opsfix::Polys(want)[static_cast<size_t>(2 * c.takenFirst)], (Poly{0, b, b + 1, b + 2}));
        const ksvtest::SmallTeamGrain grain;
        for (const ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
            KSVGeometry g;
            roadsfix::CopyMesh(source, g);
            g.threading = mode;
            ASSERT_EQ(g.Modify_Quadrangulate(30, 45), 0);
            EXPECT_EQ(roadsfix::Difference(g, want), "") << "threading " << int(mode);
        }
    }
}

// Grids whose corners sit a few float steps either side of the corner limits
// (right isosceles triangles near 45 degrees, sheared cells near 67.5 and
// 112.5), jittered at random, so that the corners the passes decide from
// each triangle's own angles and from one range of cosines fall on every
// float near the bounds: the quads are the first version's, on one thread
// and on the team, at tolerances where the range is used and where it is
// not (a limit so small or so large that the bounds leave too many floats).
TEST(Quadrangulate, NearTheLimitsOnRandomGridsMatchesFirstVersion)
{
    const ksvtest::SmallTeamGrain grain;
    const float limits[] = {45.0f, 22.5f, 0.0001f, 89.0f};
    const double shear = 67.5 * 3.14159265358979323846 / 180.0;
    const int n = 40;
    std::mt19937 rng(4711u);
    std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
    for (int grid = 0; grid < 4; ++grid) {
        const bool sheared = grid % 2 == 1;
        const float size = grid < 2 ? 1.0f : 0.37f;
        std::vector<KSVVector3f> pos;
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const float px = sheared ? float(x + y * std::cos(shear)) : float(x);
                const float py = sheared ? float(y * std::sin(shear)) : float(y);
                pos.push_back({size * px + 2e-7f * jitter(rng), size * py + 2e-7f * jitter(rng),
                               size * 1e-6f * jitter(rng)});
            }
        const std::vector<Poly> polys = SplitCells(n, [&] { return jitter(rng) < 0.0f; });
        KSVGeometry source;
        opsfix::Build(source, pos, polys);
        for (const float cornerDev : limits) {
            SCOPED_TRACE("grid " + std::to_string(grid) + ", corner " + std::to_string(cornerDev));
            ExpectFirstVersionOnBothRoads(source, cornerDev);
        }
    }
}

// Pairs that compete on scores a float step or two apart: grids of cells
// square but for the rounding of their corners' positions (far from the
// origin, turned about it), so that most scores are a few float steps above
// zero and ties are broken by their last bits; and grids of rhombi between
// 40 and 50 degrees off square. The scores taken on lanes give the quads of
// the scores taken one by one and of the first version.
TEST(Quadrangulate, ScoresOnLanesMatchPlainScores)
{
    const ksvtest::SmallTeamGrain grain;
    const int n = 48;
    std::mt19937 rng(97u);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int grid = 0; grid < 6; ++grid) {
        const bool rhombi = grid >= 4;
        const double turn = 0.3 + 0.4 * grid, h = rhombi ? 1.0 : 0.1 + 0.37 * grid;
        const double skew = rhombi ? (40.0 + 10.0 * unit(rng)) * 3.14159265358979323846 / 180.0 : 0.0;
        const double ox = rhombi ? 0.0 : 1000.3 * grid, oy = rhombi ? 0.0 : -77.1 * grid;
        std::vector<KSVVector3f> pos;
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const double u = h * (x + y * std::sin(skew)), v = h * y * std::cos(skew);
                pos.push_back({static_cast<float>(ox + u * std::cos(turn) - v * std::sin(turn)),
                               static_cast<float>(oy + u * std::sin(turn) + v * std::cos(turn)),
                               rhombi ? 0.01f * unit(rng) : 0.0f});
            }
        const std::vector<Poly> polys = SplitCells(n, [&] { return unit(rng) < 0.5f; });
        KSVGeometry source;
        opsfix::Build(source, pos, polys);
        KSVGeometry want;
        roadsfix::CopyMesh(source, want);
        ASSERT_EQ(quadref::ReferenceQuadrangulate(want, 30, 60), 0);
        ASSERT_LT(want.numPoly, source.numPoly * 3 / 4);
        for (const bool lanes : {true, false})
            for (const ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
                SCOPED_TRACE("grid " + std::to_string(grid) + (lanes ? ", lanes" : ", plain") + ", threading " +
                             std::to_string(int(mode)));
                const ksvtest::ScopedLevel cap(lanes ? ksvcpu::kAvx512 : ksvcpu::kPlain);
                KSVGeometry g;
                roadsfix::CopyMesh(source, g);
                g.threading = mode;
                ASSERT_EQ(g.Modify_Quadrangulate(30, 60), 0);
                EXPECT_EQ(roadsfix::Difference(g, want), "");
            }
    }
}

// Jittered grids with fins: triangles added on existing edges, in either
// winding, with their third corner where it nearly completes a quad with the
// triangle they lean on, and copies of triangles; the polygons partly
// shuffled. Many pairs fail and are met again from their edge's other end,
// on edges of two triangles and of more: the quads are the first version's,
// on one thread and on the team.
TEST(Quadrangulate, FinsAndFailingPairsMatchFirstVersion)
{
    const ksvtest::SmallTeamGrain grain;
    const int n = 24;
    std::mt19937 rng(2027u);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int grid = 0; grid < 6; ++grid) {
        std::vector<KSVVector3f> pos;
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x)
                pos.push_back({x + 0.4f * (unit(rng) - 0.5f), y + 0.4f * (unit(rng) - 0.5f), 0.1f * unit(rng)});
        std::vector<Poly> polys = SplitCells(n, [&] { return unit(rng) < 0.5f; });
        const size_t cells = polys.size();
        for (size_t p = 0; p < cells; ++p) {
            const Poly t = polys[p];
            const float roll = unit(rng);
            if (roll < 0.3f) {
                // A fin on side e of t: its corner near t's far corner
                // mirrored, the winding that pairs with t or the other.
                const int e = static_cast<int>(3 * unit(rng)) % 3;
                const int a = t[size_t(e)], b = t[size_t(e + 1) % 3], c = t[size_t(e + 2) % 3];
                const KSVVector3f m = pos[size_t(a)] + pos[size_t(b)] - pos[size_t(c)];
                const int d = static_cast<int>(pos.size());
                pos.push_back({m.x + 0.3f * (unit(rng) - 0.5f), m.y + 0.3f * (unit(rng) - 0.5f), m.z});
                polys.push_back(unit(rng) < 0.75f ? Poly{b, a, d} : Poly{a, b, d});
            } else if (roll < 0.35f) {
                polys.push_back(unit(rng) < 0.5f ? t : Poly{t[0], t[2], t[1]});
            }
        }
        for (size_t k = 0; k < polys.size() / 4; ++k)
            std::swap(polys[size_t(unit(rng) * float(polys.size() - 1))], polys[size_t(unit(rng) * float(polys.size() - 1))]);
        KSVGeometry source;
        opsfix::Build(source, pos, polys);
        const float cornerDev = grid % 2 ? 20.0f : 45.0f;
        SCOPED_TRACE("grid " + std::to_string(grid) + ", corner " + std::to_string(cornerDev));
        KSVGeometry want;
        ExpectFirstVersionOnBothRoads(source, cornerDev, &want);
        // Enough pairs are taken for the failing ones to matter.
        EXPECT_LT(want.numPoly, source.numPoly * 9 / 10);
    }
}
