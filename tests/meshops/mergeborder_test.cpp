// Merging close border vertices: pairs and triples, the neighbour limit, the
// island filter, tips first, collapsing polygons and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "meshops/ops_util.h"
#include "meshops/roads_util.h"

namespace {

using opsfix::Poly;

// Two triangles sharing no vertex; vertices 3 and 4 lie 0.001 from 2 and 1.
void SplitPair(KSVGeometry& g)
{
    opsfix::Build(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.001f, 1, 0}, {1.001f, 0, 0}, {1, 1, 0}},
                  {{0, 1, 2}, {3, 4, 5}});
    g.vertMot = opsfix::Copy<KSVVector3f>(g.memory, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {4, 0, 0}, {3, 0, 0}, {5, 0, 0}});
    g.vertUsrFlt[3] = opsfix::Copy<float>(g.memory, {0, 10, 20, 40, 30, 50});
    opsfix::AddNodeData(g);
}

TEST(MergeBorderVertices, CoincidentPairsBecomeASharedEdge)
{
    KSVGeometry g;
    SplitPair(g);
    const opsfix::Snapshot before(g);
    ASSERT_EQ(g.Modify_MergeBorderVertices(6, 0.01f, 4, false, false), 0);
    ASSERT_EQ(g.numVert, 4);
    ASSERT_EQ(g.numPoly, 2);
    EXPECT_EQ(opsfix::Polys(g), (std::vector<Poly>{{0, 1, 2}, {2, 1, 3}}));
    EXPECT_FLOAT_EQ(g.vertPos[1].x, 1.0005f);
    EXPECT_FLOAT_EQ(g.vertPos[2].x, 0.0005f);
    EXPECT_EQ(g.vertMot[1].x, 2.0f);  // (1 + 3) / 2
    EXPECT_EQ(g.vertMot[2].x, 3.0f);  // (2 + 4) / 2
    EXPECT_EQ(g.vertMot[3].x, 5.0f);
    EXPECT_EQ(g.vertUsrFlt[3][2], 30.0f);
    EXPECT_EQ(opsfix::Snapshot(g).uvw, before.uvw);  // node data of kept corners untouched
    EXPECT_EQ(opsfix::BorderEdgeCount(g), 4);
}

TEST(MergeBorderVertices, NothingToMergeOnlyClearsDerivedData)
{
    struct Case
    {
        const char* name;
        bool closed;
        float distance;
    } cases[] = {{"distance 0", false, 0.0f}, {"pairs farther than the distance", false, 0.0005f},
                 {"closed tetrahedron", true, 10.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        if (c.closed) {
            ksvtest::MakeTetrahedron(g);
        } else {
            SplitPair(g);
        }
        const opsfix::Snapshot before(g);
        ASSERT_GT(g._DynGetNumEdges(), 0);
        ASSERT_NE(g._DynGetVertNrm(), nullptr);
        EXPECT_EQ(g.Modify_MergeBorderVertices(6, c.distance, 4, false, false), 0);
        EXPECT_TRUE(opsfix::Snapshot(g) == before);
        EXPECT_EQ(g.dynNumEdges, -1);
        EXPECT_EQ(g.dynVertNrm, nullptr);
    }
}

TEST(MergeBorderVertices, RefusedArgumentsTouchNothing)
{
    struct Case
    {
        int depth;
        float distance;
        int maxNeighbours;
    } cases[] = {{3, 0.01f, 4}, {6, 0.01f, 0}, {6, -0.01f, 4}};
    for (const Case& c : cases) {
        KSVGeometry g;
        SplitPair(g);
        const opsfix::Snapshot before(g);
        ASSERT_GT(g._DynGetNumEdges(), 0);
        EXPECT_EQ(g.Modify_MergeBorderVertices(c.depth, c.distance, c.maxNeighbours, false, false), 0);
        EXPECT_TRUE(opsfix::Snapshot(g) == before);
        EXPECT_GT(g.dynNumEdges, 0) << "derived data kept";
    }
}

// Three triangles, each with one corner near the origin (0.002 and 0.003 away).
TEST(MergeBorderVertices, NeighbourLimitDecidesHowManyJoin)
{
    struct Case
    {
        int maxNeighbours;
        int vertices;
        float x0, y0;
    } cases[] = {{2, 7, 0.002f / 3, 0.001f},
                 {1, 8, 0.001f, 0.0f},
                 {5, 7, 0.002f / 3, 0.001f},
                 {INT_MAX, 7, 0.002f / 3, 0.001f}};  // sizes nothing by the limit
    for (const Case& c : cases) {
        KSVGeometry g;
        opsfix::Build(g,
                      {{0, 0, 0}, {-1, -1, 0}, {-1, 0, 0}, {0.002f, 0, 0}, {1, -1, 0}, {1, 0, 0},
                       {0, 0.003f, 0}, {0, 1, 0}, {1, 1, 0}},
                      {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}});
        ASSERT_EQ(g.Modify_MergeBorderVertices(5, 0.01f, c.maxNeighbours, false, false), 0);
        EXPECT_EQ(g.numVert, c.vertices) << "max " << c.maxNeighbours;
        EXPECT_FLOAT_EQ(g.vertPos[0].x, c.x0);
        EXPECT_FLOAT_EQ(g.vertPos[0].y, c.y0);
        EXPECT_TRUE(opsfix::IndicesValid(g));
    }
}

TEST(MergeBorderVertices, OtherIslandsOnlyKeepsOneIslandApart)
{
    // A bow tie: one island whose vertices 2 and 3 lie 0.001 apart.
    for (bool otherIslands : {false, true}) {
        KSVGeometry g;
        opsfix::Build(g, {{0, 0, 0}, {-1, 1, 0}, {0, 1, 0}, {0.001f, 1, 0}, {1, 1, 0}}, {{0, 2, 1}, {0, 4, 3}});
        ASSERT_EQ(g.Modify_MergeBorderVertices(5, 0.01f, 4, otherIslands, false), 0);
        EXPECT_EQ(g.numVert, otherIslands ? 5 : 4);
    }
}

TEST(MergeBorderVertices, TipsPairUpFirstWhenAsked)
{
    // Vertex 0 is an open fan's centre (three neighbours, not a tip); tips 4
    // and 7 are corners of lone triangles, 0.003 and 0.0055 from it.
    auto build = [](KSVGeometry& g) {
        opsfix::Build(g,
                      {{0, 0, 0}, {-1, -1, 0}, {-1.5f, 0, 0}, {-1, 1, 0}, {0.003f, 0, 0}, {0.5f, -1, 0}, {1, -1, 0},
                       {0.0055f, 0, 0}, {0.5f, 1, 0}, {1, 1, 0}},
                      {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    };
    auto hasX = [](const KSVGeometry& g, float x) {
        for (int v = 0; v < g.numVert; ++v)
            if (g.vertPos[v].x == x) return true;
        return false;
    };
    struct Case
    {
        bool tipsFirst;
        float x0, xTip;  // vertex 0 and the tip left standing
    } cases[] = {{false, 0.0015f, 0.0055f}, {true, 0.0f, (0.003f + 0.0055f) / 2}};
    for (const Case& c : cases) {
        KSVGeometry g;
        build(g);
        ASSERT_EQ(g.Modify_MergeBorderVertices(6, 0.004f, 1, false, c.tipsFirst), 0);
        ASSERT_EQ(g.numVert, 9);
        EXPECT_FLOAT_EQ(g.vertPos[0].x, c.x0) << "tips first " << c.tipsFirst;
        EXPECT_TRUE(hasX(g, c.xTip)) << "tips first " << c.tipsFirst;
    }
}

TEST(MergeBorderVertices, CollapsedTrianglesGoAway)
{
    // A tiny triangle next to a big one: the tiny one collapses to a point.
    KSVGeometry g;
    opsfix::Build(g, {{0, 0, 0}, {0.001f, 0, 0}, {0, 0.001f, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}},
                  {{0, 1, 2}, {3, 4, 5}});
    opsfix::AddNodeData(g);
    ASSERT_EQ(g.Modify_MergeBorderVertices(5, 0.01f, 4, false, false), 0);
    EXPECT_EQ(g.numVert, 4);
    ASSERT_EQ(g.numPoly, 1);
    EXPECT_EQ(opsfix::Polys(g), (std::vector<Poly>{{1, 2, 3}}));
    EXPECT_EQ(g.nodeUvw[0].x, 3.0f);  // the big triangle's own node data moved along

    // The tiny triangle alone: nothing is left, so the mesh is cleared.
    KSVGeometry h;
    opsfix::Build(h, {{0, 0, 0}, {0.001f, 0, 0}, {0, 0.001f, 0}}, {{0, 1, 2}});
    ASSERT_EQ(h.Modify_MergeBorderVertices(5, 0.01f, 4, false, false), 0);
    EXPECT_EQ(h.numVert, 0);
    EXPECT_EQ(h.numPoly, 0);
    EXPECT_EQ(h.vertPos, nullptr);
}

TEST(MergeBorderVertices, RefusedAllocationsKeepAValidMesh)
{
    // Until the rebuild can allocate, the topology stays as it was (positions
    // may already hold the averages); then the pairs are merged.
    int refused = 0;
    for (int64_t extra = 0;; extra += 8) {
        KSVGeometry g;
        SplitPair(g);
        const std::vector<Poly> polys = opsfix::Polys(g);
        g.memory.limitOn = 1;
        g.memory.limitBytes = g.memory.currentBytes + extra;
        const int rc = g.Modify_MergeBorderVertices(6, 0.01f, 4, false, false);
        if (rc == 0) {
            EXPECT_EQ(g.numVert, 4);
            break;
        }
        ASSERT_TRUE(rc == 10 || rc == 97 || rc == 100) << rc;  // memory, or the edge tables it needs
        ++refused;
        EXPECT_EQ(g.numVert, 6);
        EXPECT_EQ(opsfix::Polys(g), polys);
        ASSERT_LT(extra, 1 << 20);
    }
    EXPECT_GT(refused, 3);
}

TEST(MergeBorderVertices, ThreadingModeOneMergesTheSame)
{
    // Tiles of a grid, each with its own copy of the shared borders.
    auto build = [](KSVGeometry& g) {
        std::vector<KSVVector3f> pos;
        std::vector<Poly> polys;
        for (int t = 0; t < 16; ++t) {
            const float ox = static_cast<float>(t % 4) * 4, oy = static_cast<float>(t / 4) * 4;
            const int b = static_cast<int>(pos.size());
            for (int y = 0; y <= 4; ++y)
                for (int x = 0; x <= 4; ++x) pos.push_back({ox + x, oy + y, 0.0001f * t});
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    const int v = b + y * 5 + x;
                    polys.push_back({v, v + 1, v + 6, v + 5});
                }
        }
        opsfix::Build(g, pos, polys);
    };
    KSVGeometry a, b;
    build(a);
    build(b);
    b.threading = ksv_threadingMulti;
    ASSERT_EQ(a.Modify_MergeBorderVertices(7, 0.01f, 8, true, true), 0);
    ASSERT_EQ(b.Modify_MergeBorderVertices(7, 0.01f, 8, true, true), 0);
    EXPECT_EQ(a.numVert, 17 * 17);
    EXPECT_TRUE(opsfix::Snapshot(a) == opsfix::Snapshot(b));
    EXPECT_EQ(opsfix::BorderEdgeCount(a), 64);
    EXPECT_EQ(opsfix::MaxEdgeUse(a), 2);
}

// Border vertices read from the edge census (the road without edge
// tables, here on the team) and from the edge tables give the same weld on
// random meshes: holes, fins, flips, hubs, and illegal polygons (which send
// the census road to the tables).
TEST(MergeBorderVertices, CensusAndEdgeTablesWeldTheSame)
{
    const ksvtest::SmallTeamGrain grain;
    roadsfix::Options opt;
    opt.maxSide = 20;
    for (const bool tipsFirst : {false, true}) {
        SCOPED_TRACE(tipsFirst);
        int welded = 0;
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) {
                const int before = g.numVert;
                g.threading = ksv_threadingMulti;
                const int rc = g.Modify_MergeBorderVertices(6, 1.0f, 3, false, tipsFirst);
                g.threading = ksv_threadingSingle;
                welded += g.numVert != before;
                return rc;
            },
            [&](KSVGeometry& g) {
                if (!g._DynGetEdges() || !g._DynGetEdgeAdjPolyNum()) return -1;
                return g.Modify_MergeBorderVertices(6, 1.0f, 3, false, tipsFirst);
            },
            60, opt);
        EXPECT_GT(welded, 30);
    }
}

// The weld as weld(g) does it on the team, the mesh handed back on one
// thread for the compare.
template <class Weld>
int OnTeam(KSVGeometry& g, Weld&& weld)
{
    g.threading = ksv_threadingMulti;
    const int rc = weld(g);
    g.threading = ksv_threadingSingle;
    return rc;
}

// The team numbers the survivors block by block and rewires the corners in
// parallel, skipping the compaction when no corner repeats: the one-thread
// mesh at weld distances that collapse many polygons, a few, or none.
TEST(MergeBorderVertices, TeamWeldsAsOneThread)
{
    const ksvtest::SmallTeamGrain grain;
    roadsfix::Options opt;
    opt.maxSide = 20;
    for (const float distance : {0.05f, 0.3f, 1.0f}) {
        SCOPED_TRACE(distance);
        int shrunk = 0;
        auto weld = [&](KSVGeometry& g) { return g.Modify_MergeBorderVertices(6, distance, 4, false, false); };
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) {
                const int before = g.numPoly;
                const int rc = OnTeam(g, weld);
                shrunk += g.numPoly < before;
                return rc;
            },
            weld, 40, opt);
        if (distance > 0.5f) {
            EXPECT_GT(shrunk, 10);
        }
    }
}

// On larger meshes where the weld collapses a few polygons among thousands,
// the team drops them block by block, each block reaching back into the
// one before it: the one-thread mesh every time.
TEST(MergeBorderVertices, TeamCompactsAsOneThread)
{
    const ksvtest::SmallTeamGrain grain;
    roadsfix::Options opt;
    opt.maxSide = 70;
    for (const float distance : {0.55f, 0.75f, 1.0f}) {
        SCOPED_TRACE(distance);
        int shrunk = 0;
        auto weld = [&](KSVGeometry& g) { return g.Modify_MergeBorderVertices(6, distance, 4, false, false); };
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) {
                const int before = g.numPoly;
                const int rc = OnTeam(g, weld);
                shrunk += g.numPoly < before;
                return rc;
            },
            weld, 12, opt);
        EXPECT_GT(shrunk, 3);
    }
}

// The team searches every border vertex ahead and keeps a few candidates
// each; those with more are searched again in their turn: the one-thread
// weld at wide reaches, tips first or not.
TEST(MergeBorderVertices, TeamWeldsManyCandidatesAsOneThread)
{
    const ksvtest::SmallTeamGrain grain;
    roadsfix::Options opt;
    opt.maxSide = 20;
    for (const bool tipsFirst : {false, true}) {
        SCOPED_TRACE(tipsFirst);
        auto weld = [&](KSVGeometry& g) { return g.Modify_MergeBorderVertices(6, 1.6f, 12, false, tipsFirst); };
        roadsfix::ExpectSameRoads([&](KSVGeometry& g) { return OnTeam(g, weld); }, weld, 12, opt);
    }
}

// A weld hands on its vertex-use and illegal-polygon counts: the very counts
// a fresh look at the welded mesh takes, on one thread and on the team.
// Random tiles of a jittered lattice, each with its own copy of the shared
// borders, some with vertices no polygon uses, polygons that repeat a corner
// (illegal, yet nothing to drop), and some whose repeats the weld drops: a
// corner beside its twin, a polygon left with two corners (its own vertices
// then used by none), a polygon that still repeats one after the drop.
TEST(MergeBorderVertices, HandsOnTheCountsAFreshLookTakes)
{
    const ksvtest::SmallTeamGrain grain;
    std::mt19937 rng(4711u);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const int tilesX = uni(1, 4), tilesY = uni(1, 4), side = uni(2, 6);
        std::vector<KSVVector3f> pos;
        std::vector<Poly> polys;
        auto lattice = [&](int x, int y) {
            const unsigned h = (static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u) % 1000u;
            return KSVVector3f{x + 0.0002f * h, y - 0.0003f * h, 0.001f * h};
        };
        for (int t = 0; t < tilesX * tilesY; ++t) {
            const int ox = (t % tilesX) * side, oy = (t / tilesX) * side;
            const int b = static_cast<int>(pos.size());
            for (int y = 0; y <= side; ++y)
                for (int x = 0; x <= side; ++x) pos.push_back(lattice(ox + x, oy + y));
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    const int v = b + y * (side + 1) + x;
                    if (uni(0, 9) == 0)
                        polys.push_back({v, v + 1, v, v + side + 1});  // a repeated corner, not adjacent
                    else
                        polys.push_back({v, v + 1, v + side + 2, v + side + 1});
                }
            if (uni(0, 2) == 0) pos.push_back({-5.0f, -5.0f, static_cast<float>(t)});  // used by no polygon
            if (i % 3 == 0) continue;
            const int v = b + uni(0, side - 1);
            switch (uni(0, 3)) {
                case 0: polys.push_back({v, v, v + 1, v + side + 2}); break;  // one corner dropped
                case 1: polys.push_back({v, v + 1, v}); break;                // left with two: goes
                case 2: polys.push_back({v, v, v + 1, v, v + side + 1}); break;  // repeats after the drop
                default: {
                    const int own = static_cast<int>(pos.size());  // only this polygon uses them
                    pos.push_back({-7.0f, 3.0f * t, 0.0f});
                    pos.push_back({-7.5f, 3.0f * t, 0.0f});
                    polys.push_back({own, own + 1, own + 1});
                }
            }
        }
        KSVGeometry g;
        opsfix::Build(g, pos, polys);
        g.threading = i % 2 ? ksv_threadingMulti : ksv_threadingSingle;
        const int before = g.numVert;
        ASSERT_EQ(g.Modify_MergeBorderVertices(6, 0.01f, 8, false, false), 0);
        if (tilesX * tilesY > 1) {
            EXPECT_LT(g.numVert, before);
            ASSERT_GE(g.dynNumVertUsedCount, 0);
        }
        if (g.dynNumVertUsedCount < 0) continue;
        const int used = g.dynNumVertUsedCount, unused = g.dynNumVertUnusedCount;
        const int illegal = g.dynNumPolyIllegalCount;
        g._DynClear(KSVGeometry::resetAll);
        EXPECT_EQ(g._DynGetNumVertUsed(), used);
        EXPECT_EQ(g._DynGetNumVertUnused(), unused);
        EXPECT_EQ(g._DynGetNumPolyIllegal(), illegal);
    }
}

// A mesh's border vertices from the edge census (legal polygons, no edge
// tables yet) and from the edge tables: the same marks on random meshes,
// the hostile ones (illegal polygons) taking the tables either way.
TEST(MergeBorderVertices, BorderMarksFromCensusAndTablesAgree)
{
    std::mt19937 rng(41);
    roadsfix::Options opt;
    opt.maxSide = 14;
    int marked = 0;
    for (int i = 0; i < 80; ++i) {
        KSVGeometry source, census, tables;
        roadsfix::RandomMesh(source, rng, i % 4 == 3 ? roadsfix::Kind::Hostile : roadsfix::Kind::Clean, opt);
        roadsfix::CopyMesh(source, census);
        roadsfix::CopyMesh(source, tables);
        ASSERT_NE(tables._DynGetEdges(), nullptr);
        ASSERT_NE(tables._DynGetEdgeAdjPolyNum(), nullptr);
        std::vector<unsigned char> a(size_t(source.numVert) + 1, 7), b(size_t(source.numVert) + 1, 7);
        ASSERT_EQ(census.GetBorderVertexMarks(a.data()), 0);
        ASSERT_EQ(tables.GetBorderVertexMarks(b.data()), 0);
        ASSERT_EQ(a, b) << "mesh " << i;
        for (int v = 0; v < source.numVert; ++v) marked += a[size_t(v)] != 0;
    }
    EXPECT_GT(marked, 500);
}

}  // namespace

TEST(MergeBorderVertices, PartsMarksMergeAsTheCensusOfTheWhole)
{
    // Sheets of jittered quads laid side by side, each its own part with its
    // own copy of the shared rows, some with holes and loose triangles; the
    // merged mesh welds the same from the parts' marks as from its own edges,
    // and with the border's tree built ahead from the parts, on one thread
    // and on the team (a tree over other positions is passed over).
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> jitter(-0.002f, 0.002f);
    for (int round = 0; round < 8; ++round) {
        const int parts = 2 + round % 4;
        std::vector<KSVGeometry> sheets(parts);
        for (int s = 0; s < parts; ++s) {
            const int w = 2 + int(rng() % 4), h = 2 + int(rng() % 4);
            std::vector<KSVVector3f> pos;
            std::vector<Poly> polys;
            for (int j = 0; j <= h; ++j)
                for (int i = 0; i <= w; ++i)
                    pos.push_back({float(s * 3 + i) + jitter(rng), float(j) + jitter(rng), jitter(rng)});
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i) {
                    if (rng() % 7 == 0) continue;  // a hole
                    const int a = j * (w + 1) + i, b = a + 1, c = a + w + 2, d = a + w + 1;
                    if (rng() % 2) {
                        polys.push_back({a, b, c});
                        polys.push_back({a, c, d});
                    } else {
                        polys.push_back({a, b, c, d});
                    }
                }
            if (polys.empty()) polys.push_back({0, 1, w + 1});
            opsfix::Build(sheets[s], pos, polys);
            std::vector<KSVVector3f> mot;
            for (size_t v = 0; v < pos.size(); ++v) mot.push_back({float(v), float(s), 1.0f});
            sheets[s].vertMot = opsfix::Copy<KSVVector3f>(sheets[s].memory, mot);
        }
        std::vector<unsigned char> marks;
        for (KSVGeometry& s : sheets) {
            std::vector<unsigned char> m(size_t(s.numVert));
            ASSERT_EQ(s.GetBorderVertexMarks(m.data()), 0);
            s._DynClear(KSVGeometry::resetAll);
            marks.insert(marks.end(), m.begin(), m.end());
        }
        // The marked vertices' positions in merged order, for trees built
        // ahead from the parts; and the same with two swapped, a tree the
        // weld must pass over.
        std::vector<KSVVector3f> border;
        {
            size_t at = 0;
            for (const KSVGeometry& s : sheets)
                for (int v = 0; v < s.numVert; ++v, ++at)
                    if (marks[at]) border.push_back(s.vertPos[v]);
        }
        std::vector<KSVVector3f> swapped = border;
        std::swap(swapped.front(), swapped.back());
        for (float distance : {0.003f, 0.01f, 1.2f}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " distance " << distance);
            KSVGeometry census, given;
            ASSERT_EQ(census.Merge(sheets.data(), parts, true), 0);
            ASSERT_EQ(given.Merge(sheets.data(), parts, true), 0);
            ASSERT_EQ(size_t(given.numVert), marks.size());
            ASSERT_EQ(census.Modify_MergeBorderVertices(8, distance, 24, false, false), 0);
            ASSERT_EQ(given.Modify_MergeBorderVertices(marks.data(), 8, distance, 24), 0);
            EXPECT_TRUE(opsfix::Snapshot(census) == opsfix::Snapshot(given));
            ASSERT_EQ(census.numVert, given.numVert);
            EXPECT_EQ(std::memcmp(census.vertMot, given.vertMot, sizeof(KSVVector3f) * size_t(census.numVert)), 0);
            for (const bool team : {false, true})
                for (const std::vector<KSVVector3f>* positions : {&border, &swapped}) {
                    SCOPED_TRACE(::testing::Message() << (team ? "team" : "one thread")
                                                      << (positions == &border ? ", tree ahead" : ", wrong tree"));
                    const ksvtest::SmallTeamGrain grain;
                    const ksv_enum_threading mode = team ? ksv_threadingMulti : ksv_threadingSingle;
                    KSVOctree tree;
                    ASSERT_EQ(KSVGeometry::BuildBorderTree(tree, positions->data(), int(positions->size()), 8, mode), 0);
                    KSVGeometry ahead;
                    ASSERT_EQ(ahead.Merge(sheets.data(), parts, true), 0);
                    ahead.threading = mode;
                    ASSERT_EQ(ahead.Modify_MergeBorderVertices(marks.data(), 8, distance, 24, &tree), 0);
                    EXPECT_TRUE(opsfix::Snapshot(census) == opsfix::Snapshot(ahead));
                    ASSERT_EQ(census.numVert, ahead.numVert);
                    EXPECT_EQ(std::memcmp(census.vertMot, ahead.vertMot, sizeof(KSVVector3f) * size_t(census.numVert)),
                              0);
                }
        }
    }
}

// The border's tree is never deeper than the octree takes (30): welds asked
// for depths 31 and 32, with the border's own tree or one built ahead at
// that depth, give the depth-30 mesh, on one thread and on the team.
TEST(MergeBorderVertices, DepthsPastTheTreesCapWeldAsThirty)
{
    const ksvtest::SmallTeamGrain grain;
    KSVGeometry source;
    roadsfix::TeamMesh(source, 60, 5);
    std::vector<unsigned char> marks(size_t(source.numVert));
    ASSERT_EQ(source.GetBorderVertexMarks(marks.data()), 0);
    source._DynClear(KSVGeometry::resetAll);
    std::vector<KSVVector3f> border;
    for (int v = 0; v < source.numVert; ++v)
        if (marks[size_t(v)]) border.push_back(source.vertPos[v]);
    for (const bool team : {false, true}) {
        const ksv_enum_threading mode = team ? ksv_threadingMulti : ksv_threadingSingle;
        KSVGeometry at30;
        roadsfix::CopyMesh(source, at30);
        at30.threading = mode;
        ASSERT_EQ(at30.Modify_MergeBorderVertices(marks.data(), 30, 0.01f, 24), 0);
        ASSERT_LT(at30.numVert, source.numVert);  // the seam welds
        for (const int depth : {31, 32})
            for (const bool ahead : {false, true}) {
                SCOPED_TRACE(::testing::Message() << (team ? "team" : "one thread") << ", depth " << depth
                                                  << (ahead ? ", tree ahead" : ", own tree"));
                KSVOctree tree;
                if (ahead) {
                    ASSERT_EQ(KSVGeometry::BuildBorderTree(tree, border.data(), int(border.size()), depth, mode), 0);
                }
                KSVGeometry g;
                roadsfix::CopyMesh(source, g);
                g.threading = mode;
                ASSERT_EQ(g.Modify_MergeBorderVertices(marks.data(), depth, 0.01f, 24, ahead ? &tree : nullptr), 0);
                EXPECT_TRUE(opsfix::Snapshot(g) == opsfix::Snapshot(at30));
                ASSERT_EQ(g.numVert, at30.numVert);
                EXPECT_EQ(std::memcmp(g.vertPos, at30.vertPos, sizeof(KSVVector3f) * size_t(g.numVert)), 0);
            }
    }
}

// With keys, keyed border vertices merge exactly when their keys agree: a
// pair of one key far beyond the distance, never a pair of different keys
// within it; a vertex without a key merges by the distance alone.
TEST(MergeBorderVertices, KeysDecideForKeyedVertices)
{
    using Key = ksvweld::SeamKey;
    const Key a{5, 6, 7, 0}, b{5, 6, 7, 1}, c{-9, 0, 1 << 30, 3}, d{5, 6, 8, 0}, e{5, 6, 7, 2}, none{0, 0, 0, -1};
    const struct
    {
        const char* name;
        float apart;  // how far vertices 3 and 4 lie from 2 and 1
        Key k[6];
        int vertices;
    } cases[] = {
        {"one key far apart", 0.3f, {c, a, b, b, a, none}, 4},
        {"different keys within the distance", 0.001f, {c, a, b, d, e, none}, 6},
        {"no keys: the distance decides", 0.001f, {none, none, none, none, none, none}, 4},
        {"no keys beyond the distance", 0.3f, {none, none, none, none, none, none}, 6},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        KSVGeometry g;
        opsfix::Build(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {k.apart, 1, 0}, {1 + k.apart, 0, 0}, {1, 1, 0}},
                      {{0, 1, 2}, {3, 4, 5}});
        const unsigned char border[6] = {1, 1, 1, 1, 1, 1};
        ASSERT_EQ(g.Modify_MergeBorderVertices(border, 6, 0.01f, 4, nullptr, k.k), 0);
        EXPECT_EQ(g.numVert, k.vertices);
        EXPECT_EQ(g.numPoly, 2);
        if (k.vertices == 4) {
            EXPECT_EQ(opsfix::Polys(g), (std::vector<Poly>{{0, 1, 2}, {2, 1, 3}}));
            EXPECT_FLOAT_EQ(g.vertPos[2].x, 0.5f * k.apart);
        }
    }
}
