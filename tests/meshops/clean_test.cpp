// Cleaning, removal and sorting of mesh elements.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

namespace {

// Node normals that name their own corner: x = vertex index, y = polygon.
void TagNodes(KSVGeometry& g)
{
    g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, g.GetNumNodes());
    int64_t k = 0;
    for (int p = 0; p < g.numPoly; ++p)
        for (int c = 0; c < g.polyNumNodes[p]; ++c, ++k) g.nodeNrm[k] = KSVVector3f{float(g.polyVInd[k]), float(p), 0};
}

// Vertex data that names its own position: motion = position x 2, user float = x.
void TagVertices(KSVGeometry& g)
{
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, g.numVert);
    g.vertUsrFlt[2] = ksvmem::Alloc<float>(g.memory, g.numVert);
    for (int v = 0; v < g.numVert; ++v) {
        g.vertMot[v] = g.vertPos[v] * 2.0f;
        g.vertUsrFlt[2][v] = g.vertPos[v].x;
    }
}

std::vector<int> Counts(const KSVGeometry& g) { return std::vector<int>(g.polyNumNodes, g.polyNumNodes + g.numPoly); }
std::vector<int> Indices(const KSVGeometry& g) { return std::vector<int>(g.polyVInd, g.polyVInd + g.GetNumNodes()); }

// Everything static, for "nothing changed" comparisons.
struct Snapshot
{
    std::vector<float> data;
    explicit Snapshot(const KSVGeometry& g)
    {
        data.push_back(float(g.numVert));
        data.push_back(float(g.numPoly));
        for (int v = 0; v < g.numVert; ++v) Add(g.vertPos[v]), Add(g.vertMot ? g.vertMot[v] : KSVVector3f{});
        for (int p = 0; p < g.numPoly; ++p) data.push_back(g.polyNumNodes[p]);
        for (int64_t k = 0; k < g.GetNumNodes(); ++k)
            data.push_back(float(g.polyVInd[k])), Add(g.nodeNrm ? g.nodeNrm[k] : KSVVector3f{});
    }
    void Add(const KSVVector3f& v) { data.insert(data.end(), {v.x, v.y, v.z}); }
};

// Five triangles over a row of points; polygon p uses vertices p, p+1, p+2.
void BuildFan(KSVGeometry& g)
{
    std::vector<KSVVector3f> pos;
    for (int i = 0; i < 7; ++i) pos.push_back(KSVVector3f{float(i), float(i % 2), 0});
    ksvtest::SetMesh(g, pos, {3, 3, 3, 3, 3}, {0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5, 4, 5, 6});
}

// Polygon areas put straight into the cache, to test the thresholds exactly.
void InjectAreas(KSVGeometry& g, const std::vector<float>& areas)
{
    g.dynPolyAreas = ksvmem::Alloc<float>(g.memory, areas.size());
    std::copy(areas.begin(), areas.end(), g.dynPolyAreas);
}

}  // namespace

TEST(Clean, NothingToDoKeepsDerivedData)
{
    KSVGeometry g;
    BuildFan(g);
    ASSERT_NE(g._DynGetPolyCenters(), nullptr);
    EXPECT_EQ(g.Modify_Clean(true, true, false), 0);
    EXPECT_NE(g.dynPolyCenters, nullptr);
    EXPECT_EQ(g.numPoly, 5);

    // Degenerate removal always runs, and always ends by clearing.
    EXPECT_EQ(g.Modify_Clean(false, false, true), 0);
    EXPECT_EQ(g.dynPolyCenters, nullptr);
    EXPECT_EQ(g.numPoly, 5);

    KSVGeometry fresh;
    EXPECT_EQ(fresh.Modify_Clean(true, true, true), 0);
}

TEST(Clean, DegenerateThreshold)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // kept, removed, removed (1e-23f lies just below 1e-23), removed, kept, kept
    const std::vector<float> areas = {2e-23f, -5e-24f, 1e-23f, nan, inf, -1.0f};
    KSVGeometry g;
    std::vector<int> counts(6, 3), idx;
    for (int p = 0; p < 6; ++p) idx.insert(idx.end(), {0, 1, 2});
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, counts, idx);
    TagNodes(g);
    for (int p = 0; p < 6; ++p)
        for (int c = 0; c < 3; ++c) g.nodeNrm[3 * p + c].y = float(p);
    InjectAreas(g, areas);
    ASSERT_EQ(g.Modify_Clean(false, false, true), 0);
    ASSERT_EQ(g.numPoly, 3);
    EXPECT_EQ(g.nodeNrm[0].y, 0.0f);
    EXPECT_EQ(g.nodeNrm[3].y, 4.0f);
    EXPECT_EQ(g.nodeNrm[6].y, 5.0f);
}

TEST(Clean, IllegalPolygonsGoOnceAndTheirVerticesFollow)
{
    KSVGeometry g;
    // Polygon 1 has an out-of-range corner and a NaN area: listed twice, removed once.
    // Polygon 3 repeats a vertex; polygon 4 has two corners. Vertex 6 is used only by polygon 1.
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}, {3, 3, 3}},
                     {3, 3, 3, 3, 2}, {0, 1, 2, 6, 1, 99, 1, 3, 2, 1, 4, 1, 4, 5});
    TagVertices(g);
    InjectAreas(g, {0.5f, std::nanf(""), 0.5f, 0.0f, 0.0f});
    ASSERT_EQ(g.Modify_Clean(true, true, true), 0);
    EXPECT_EQ(Counts(g), (std::vector<int>{3, 3}));
    EXPECT_EQ(Indices(g), (std::vector<int>{0, 1, 2, 1, 3, 2}));
    ASSERT_EQ(g.numVert, 4);
    EXPECT_EQ(g.vertMot[3], g.vertPos[3] * 2.0f);
}

// A clean that removed something leaves its counts behind; they must agree
// with a recount, and a second clean must change nothing.
TEST(Clean, CountsLeftByACleanMatchARecount)
{
    KSVGeometry g;
    // Polygon 1 names a missing vertex, polygon 2 repeats one; vertex 5 is unused.
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 0, 0}, {9, 9, 9}}, {3, 3, 3, 4},
                     {0, 1, 2, 1, 3, 7, 2, 2, 3, 1, 4, 3, 2});
    ASSERT_EQ(g.Modify_Clean(true, true, false), 0);
    const Snapshot once(g);
    const int used = g._DynGetNumVertUsed(), unused = g._DynGetNumVertUnused(), illegal = g._DynGetNumPolyIllegal();
    g._DynClear(KSVGeometry::resetAll);
    EXPECT_EQ(g._DynGetNumVertUsed(), used);
    EXPECT_EQ(g._DynGetNumVertUnused(), unused);
    EXPECT_EQ(g._DynGetNumPolyIllegal(), illegal);
    EXPECT_EQ(used, 5);
    EXPECT_EQ(illegal, 0);
    ASSERT_EQ(g.Modify_Clean(true, true, false), 0);
    EXPECT_EQ(Snapshot(g).data, once.data);
}

// Legality of triangles and larger polygons, counted alone and along with the vertex usage.
TEST(Clean, IllegalCountsByShape)
{
    struct Case
    {
        std::vector<int> counts, idx;
        int illegal;
    };
    const std::vector<Case> cases = {
        {{3}, {0, 1, 2}, 0},          {{3}, {0, 1, 3}, 1},          {{3}, {-1, 1, 2}, 1},
        {{3}, {0, 0, 2}, 1},          {{3}, {0, 1, 0}, 1},          {{3}, {0, 1, 1}, 1},
        {{4}, {0, 1, 2, 0}, 1},       {{4}, {0, 1, 2, 3}, 1},       {{2, 3}, {0, 1, 2, 1, 0}, 1},
        {{3, 3}, {0, 1, 2, 2, 1, 0}, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        for (bool usageFirst : {false, true}) {
            KSVGeometry g;
            ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, cases[i].counts, cases[i].idx);
            if (usageFirst) g._DynGetNumVertUsed();
            EXPECT_EQ(g._DynGetNumPolyIllegal(), cases[i].illegal) << "case " << i << " usage first " << usageFirst;
        }
    }

    // Long runs of triangles are walked in blocks: illegal ones inside a block
    // and a quad that breaks a block must count the same.
    std::vector<int> counts, idx;
    for (int p = 0; p < 21; ++p) {
        if (p == 12) {
            counts.push_back(4);
            idx.insert(idx.end(), {0, 2, 4, 8});
            continue;
        }
        counts.push_back(3);
        idx.insert(idx.end(), {p % 8, (p + 1) % 8, (p + 2) % 8});
    }
    idx[3 * 3 + 1] = 10;  // polygon 3: a missing vertex
    idx[3 * 5 + 2] = idx[3 * 5];  // polygon 5: a vertex twice
    idx[3 * 17 + 1 + 1] = -1;  // polygon 17 (behind the quad): a negative index
    std::vector<KSVVector3f> pos(10, KSVVector3f{0, 0, 0});
    for (bool usageFirst : {false, true}) {
        KSVGeometry g;
        ksvtest::SetMesh(g, pos, counts, idx);
        if (usageFirst) {
            EXPECT_EQ(g._DynGetNumVertUsed(), 9);  // vertex 9 unused; 8 only in the quad
        }
        EXPECT_EQ(g._DynGetNumPolyIllegal(), 3) << "usage first " << usageFirst;
        EXPECT_EQ(g._DynGetNumVertUnused(), 1);
    }
}

TEST(Clean, RemovePolygonsSelections)
{
    struct Case
    {
        const char* what;
        std::vector<int> ids;
        bool nullIds;
        int count;
        bool invert;
        int code;
        std::vector<int> keptFirstVertex;  // first corner of each kept polygon
    };
    const std::vector<Case> cases = {
        {"out of range and repeated ids", {-1, 7, 7}, false, 3, false, 0, {0, 1, 2, 3, 4}},
        {"two ids, one repeated", {3, 1, 3}, false, 3, false, 0, {0, 2, 4}},
        {"invert keeps the listed in order", {4, 0, 2}, false, 3, true, 0, {0, 2, 4}},
        {"null list, no count", {}, true, 0, false, 0, {0, 1, 2, 3, 4}},
        {"null list, invert removes all", {}, true, 0, true, 0, {}},
        {"null list with a count", {}, true, 2, false, 8, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KSVGeometry g;
        BuildFan(g);
        TagNodes(g);
        ASSERT_NE(g._DynGetPolyCenters(), nullptr);
        EXPECT_EQ(g.Modify_RemovePolygons(c.nullIds ? nullptr : c.ids.data(), c.count, c.invert), c.code);
        std::vector<int> first;
        for (int p = 0; p < g.numPoly; ++p) first.push_back(g.polyVInd[3 * p]);
        EXPECT_EQ(first, c.keptFirstVertex);
        EXPECT_EQ(g.numVert, 7);  // vertices are never removed here
        for (int64_t k = 0; k < g.GetNumNodes(); ++k) EXPECT_EQ(g.nodeNrm[k].x, float(g.polyVInd[k]));
        if (c.code == 8) {
            EXPECT_NE(g.dynPolyCenters, nullptr);  // refused before any work
        }
        if (c.keptFirstVertex.empty()) {
            EXPECT_TRUE(g.polyVInd == nullptr && g.nodeNrm == nullptr);
        }
    }
}

TEST(Clean, RemoveUnusedVerticesKeepsOrderAndCarriesData)
{
    KSVGeometry g;
    BuildFan(g);
    TagVertices(g);
    g.vertUsrCol = ksvmem::Alloc<KSVColor4f>(g.memory, 7);
    for (int v = 0; v < 7; ++v) g.vertUsrCol[v] = KSVColor4f{float(v), 0, 0, 1};
    const int drop[] = {0, 4};
    ASSERT_EQ(g.Modify_RemovePolygons(drop, 2, false), 0);
    EXPECT_EQ(g.numVert, 7);
    ASSERT_EQ(g.Modify_Clean(true, false, false), 0);
    ASSERT_EQ(g.numVert, 5);  // vertices 0 and 6 belonged to the removed polygons only
    EXPECT_EQ(Indices(g), (std::vector<int>{0, 1, 2, 1, 2, 3, 2, 3, 4}));
    for (int v = 0; v < g.numVert; ++v) {
        EXPECT_EQ(g.vertPos[v].x, float(v + 1));
        EXPECT_EQ(g.vertMot[v], g.vertPos[v] * 2.0f);
        EXPECT_EQ(g.vertUsrFlt[2][v], g.vertPos[v].x);
        EXPECT_EQ(g.vertUsrCol[v].r, g.vertPos[v].x);
    }
    // A direct call on a corner outside the range leaves it outside.
    KSVGeometry h;
    ksvtest::SetMesh(h, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {9, 9, 9}}, {3}, {0, 2, 77});
    ASSERT_EQ(h.Modify_RemoveUnusedVertices(), 0);
    EXPECT_EQ(h.numVert, 2);
    EXPECT_EQ(Indices(h), (std::vector<int>{0, 1, -1}));
}

TEST(Clean, RemovePolygonsRegion)
{
    // Polygon 0 touches the box at one corner, polygon 1 lies wholly inside, polygon 2 wholly outside.
    auto build = [](KSVGeometry& g) {
        ksvtest::SetMesh(g, {{-1, -1, 0}, {0, 0, 0}, {-1, 0, 0}, {0.2f, 0.2f, 0}, {0.8f, 0.2f, 0}, {0.5f, 0.8f, 0},
                             {5, 5, 0}, {6, 5, 0}, {5, 6, 0}},
                         {3, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    };
    const KSVVector3f a{1, 1, 1}, b{0, 0, -1};
    struct Case
    {
        bool touching;
        std::vector<int> kept;  // first corners of the kept polygons
    };
    for (const Case& c : {Case{true, {6}}, Case{false, {3}}}) {
        SCOPED_TRACE(c.touching);
        KSVGeometry g;
        build(g);
        ASSERT_EQ(g.Modify_RemovePolygonsRegion(a, b, c.touching), 0);
        std::vector<int> first;
        for (int p = 0; p < g.numPoly; ++p) first.push_back(g.polyVInd[3 * p]);
        EXPECT_EQ(first, c.kept);
        EXPECT_EQ(g.numVert, 9);
    }
    KSVGeometry g;
    build(g);
    EXPECT_EQ(g.Modify_RemovePolygonsRegion(a, a, true), 0);
    EXPECT_EQ(g.numPoly, 3);
}

TEST(Clean, SortVerticesByZThenYThenX)
{
    KSVGeometry g;
    ksvtest::SetMesh(g, {{0, 0, 1}, {5, 5, 0}, {1, 0, 0}, {0, 0, 0}}, {3, 3}, {0, 1, 2, 1, 2, 3});
    TagVertices(g);
    TagNodes(g);
    ASSERT_EQ(g.Modify_SortVertices(), 0);
    const std::vector<KSVVector3f> want = {{0, 0, 0}, {1, 0, 0}, {5, 5, 0}, {0, 0, 1}};
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(g.vertPos[v], want[v]);
        EXPECT_EQ(g.vertMot[v], want[v] * 2.0f);
    }
    EXPECT_EQ(Indices(g), (std::vector<int>{3, 2, 1, 2, 1, 0}));
}

TEST(Clean, SortPolygonsByCoordinateSums)
{
    KSVGeometry g;
    // A quad at z = 0.5 (sum 2.0) before a triangle at z = 0.6 (sum 1.8): the triangle goes first.
    const KSVVector3f q{0, 0, 0.5f}, t{0, 0, 0.6f};
    ksvtest::SetMesh(g, {q, q, q, q, t, t, t}, {4, 3}, {0, 1, 2, 3, 4, 5, 6});
    TagNodes(g);
    ASSERT_EQ(g.Modify_SortPolygons(), 0);
    EXPECT_EQ(Counts(g), (std::vector<int>{3, 4}));
    EXPECT_EQ(Indices(g), (std::vector<int>{4, 5, 6, 0, 1, 2, 3}));
    for (int64_t k = 0; k < 7; ++k) EXPECT_EQ(g.nodeNrm[k].x, float(g.polyVInd[k]));
}

// Under every memory limit an operation either completes consistently or
// returns 10 with the mesh exactly as it was.
TEST(Clean, RefusedAllocationsLeaveTheMeshAsItWas)
{
    struct Op
    {
        const char* what;
        std::function<int(KSVGeometry&)> run;
    };
    const int drop[] = {1, 3};
    const std::vector<Op> ops = {
        {"sort polygons", [](KSVGeometry& g) { return g.Modify_SortPolygons(); }},
        {"sort vertices", [](KSVGeometry& g) { return g.Modify_SortVertices(); }},
        {"remove polygons", [&](KSVGeometry& g) { return g.Modify_RemovePolygons(drop, 2, false); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.what);
        bool sawRefusal = false, sawSuccess = false;
        for (int64_t slack = 0; slack < 4096 && !sawSuccess; slack += 8) {
            KSVGeometry g;
            BuildFan(g);
            for (int v = 0; v < 7; ++v) g.vertPos[v].z = float(7 - v);  // so both sorts reorder
            g.polyVInd[14] = 99;  // a corner outside the range rides along
            TagVertices(g);
            TagNodes(g);
            const Snapshot before(g);
            const std::vector<KSVVector3f> oldPos(g.vertPos, g.vertPos + g.numVert);
            g.memory.limitOn = 1;
            g.memory.limitBytes = g.memory.currentBytes + slack;
            const int rc = op.run(g);
            if (rc != 0) {
                sawRefusal |= rc == 10;
                EXPECT_EQ(Snapshot(g).data, before.data) << "slack " << slack;
            } else {
                sawSuccess = true;
                // Every corner still carries its own node data and names its old vertex.
                for (int64_t k = 0; k < g.GetNumNodes(); ++k) {
                    const int v = g.polyVInd[k];
                    if (v == 99) continue;
                    ASSERT_TRUE(v >= 0 && v < g.numVert);
                    EXPECT_EQ(g.vertPos[v], oldPos[static_cast<int>(g.nodeNrm[k].x)]);
                    EXPECT_EQ(g.vertMot[v], g.vertPos[v] * 2.0f);
                }
            }
        }
        EXPECT_TRUE(sawRefusal);
        EXPECT_TRUE(sawSuccess);
    }
}
