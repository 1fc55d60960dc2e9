/*
 * Checks the polygon splitters (Modify_Triangulate, Modify_TriangulateFivePlus,
 * Modify_TriangulateConcave) on small meshes built with the opsfix helpers, comparing the polygons
 * they leave against hand-written lists. A table of cases covers convex fans, ear clipping,
 * selections and inverted selections, straight corners beside shared edges and a refused
 * two-corner polygon. Each case also checks that derived polygon data is dropped when polygons
 * change and kept when nothing changes. Further tests check node data per corner, refused memory
 * and large stars, and compare both cutting roads with a plain ear-clipping walk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "meshops/ops_util.h"

using opsfix::Poly;

namespace {

// A convex quad, a dart whose corner 1 is reflex, a convex hexagon and a
// pentagon with one reflex corner (3), all in the xy plane, counter-clockwise.
const std::vector<KSVVector3f> kSquare = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
// Counter-clockwise: the shoelace sum is 3. Corner 1 at (1, 0.5) sits inside the triangle 0-2-3,
// so it is the reflex one.
const std::vector<KSVVector3f> kDart = {{0, 0, 0}, {1, 0.5f, 0}, {2, 0, 0}, {1, 2, 0}};
// Corner 3 at (1, 1.5) dips below the top side 2-4, making it reflex.
const std::vector<KSVVector3f> kPentagon = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {1, 1.5f, 0}, {0, 2, 0}};
// A square 0..3 with 4 on the middle of its side 0-1 (a straight corner, as
// the edge repair leaves), and corners of polygons around it.
const std::vector<KSVVector3f> kNotched = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0},
                                           {1, 0, 0}, {1, -1, 0}, {3, 1, 1}};

// Six unit-circle corners at steps of pi/3 form a convex hexagon, numbered 0..5 counter-clockwise.
std::vector<KSVVector3f> Hexagon()
{
    std::vector<KSVVector3f> p;
    for (int i = 0; i < 6; ++i)
        p.push_back({std::cos(i * 1.0471976f), std::sin(i * 1.0471976f), 0.0f});
    p.push_back({5, 5, 0});  // 6, 7, 8: corners of two extra triangles around it
    p.push_back({6, 5, 0});
    p.push_back({5, 6, 0});
    return p;
}

// One table row: a mesh (positions and polygons), the operation to run on it, and what it must
// return and leave.
struct Case
{
    std::string name;
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    // Runs on a mesh freshly built from pos and polys.
    std::function<int(KSVGeometry&)> call;
    // Expected return code; 0 means success.
    int rc;
    std::vector<Poly> expect;  // empty: unchanged
};

const std::vector<Case>& Cases()
{
    // Built once on first use and shared by every later call.
    static const std::vector<Case> cases = {
        {"convex quad", kSquare, {{0, 1, 2, 3}}, [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); },
         0, {{0, 1, 2}, {0, 2, 3}}},
        {"dart cut through the reflex corner", kDart, {{0, 1, 2, 3}},
         [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }, 0, {{1, 2, 3}, {1, 3, 0}}},
        {"hexagon fan keeps its place", Hexagon(), {{6, 7, 8}, {0, 1, 2, 3, 4, 5}, {8, 7, 6}},
         [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }, 0,
         {{6, 7, 8}, {0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}, {8, 7, 6}}},
        {"concave pentagon by ear clipping", kPentagon, {{0, 1, 2, 3, 4}},
         [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }, 0, {{4, 0, 3}, {3, 0, 2}, {0, 1, 2}}},
        {"empty selection does nothing", kSquare, {{0, 1, 2, 3}, {0, 1, 2, 3}},
         [](KSVGeometry& g) {
             // A count of 0 makes the array unused, so nothing is selected and nothing may change.
             const int ids[1] = {0};
             return g.Modify_Triangulate(ids, 0, false);
         },
         0, {}},
        {"empty inverted selection takes all", kSquare, {{0, 1, 2, 3}, {0, 1, 2, 3}},
         [](KSVGeometry& g) {
             // Inverting an empty selection selects every polygon, so both quads are cut.
             const int ids[1] = {0};
             return g.Modify_Triangulate(ids, 0, true);
         },
         0, {{0, 1, 2}, {0, 2, 3}, {0, 1, 2}, {0, 2, 3}}},
        {"inverted selection spares the listed polygon", kSquare, {{0, 1, 2, 3}, {1, 2, 3, 0}, {0, 1, 2, 3}},
         [](KSVGeometry& g) {
             // -1 and 99 lie outside 0..2 and are skipped. Inverted, the selection is polygons 0
             // and 1, and polygon 2 stays a quad.
             const int ids[3] = {2, -1, 99};
             return g.Modify_Triangulate(ids, 3, true);
         },
         0, {{0, 1, 2}, {0, 2, 3}, {1, 2, 3}, {1, 3, 0}, {0, 1, 2, 3}}},
        {"plain selection, out-of-range ids ignored", kSquare, {{0, 1, 2, 3}, {1, 2, 3, 0}},
         [](KSVGeometry& g) {
             // The duplicate 1 cuts polygon 1 once, and 7 is past the two polygons and is skipped.
             const int ids[3] = {1, 1, 7};
             return g.Modify_Triangulate(ids, 3, false);
         },
         0, {{0, 1, 2, 3}, {1, 2, 3}, {1, 3, 0}}},
        {"two-corner polygon refused first", kSquare, {{0, 1, 2, 3}, {0, 1}},
         [](KSVGeometry& g) {
             // Polygon 1 has two corners and is unselected, yet the call returns 137 and leaves
             // even the selected quad whole.
             const int ids[1] = {0};
             return g.Modify_Triangulate(ids, 1, false);
         },
         137, {}},
        {"five-plus leaves quads and triangles", kSquare, {{0, 1, 2, 3}, {0, 1, 2}},
         [](KSVGeometry& g) { return g.Modify_TriangulateFivePlus(); }, 0, {}},
        {"five-plus splits only the pentagon", kPentagon, {{0, 1, 2, 3}, {0, 1, 2, 3, 4}},
         [](KSVGeometry& g) { return g.Modify_TriangulateFivePlus(); }, 0,
         {{0, 1, 2, 3}, {4, 0, 3}, {3, 0, 2}, {0, 1, 2}}},
        {"concave splits the dart, not the square", {{0, 0, 0}, {1, 0.5f, 0}, {2, 0, 0}, {1, 2, 0}, {5, 5, 0}, {6, 5, 0},
                                                     {6, 6, 0}, {5, 6, 0}},
         {{4, 5, 6, 7}, {0, 1, 2, 3}}, [](KSVGeometry& g) { return g.Modify_TriangulateConcave(); }, 0,
         {{4, 5, 6, 7}, {1, 2, 3}, {1, 3, 0}}},
        // Cuts along the two sides of a straight corner: the usual one unless
        // the result would hold that edge more than twice.
        {"cut on an edge elsewhere takes the other diagonal", kNotched, {{0, 4, 1, 2}, {1, 0, 5}},
         [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }, 0, {{4, 1, 2}, {4, 2, 0}, {1, 0, 5}}},
        {"cut across a straight corner on no other edge stays", kNotched, {{0, 4, 1, 2}},
         [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }, 0, {{0, 4, 1}, {0, 1, 2}}},
        {"both diagonals on edges keep the usual cut", kNotched, {{0, 4, 1, 2}, {1, 0, 5}, {4, 2, 6}},
         [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }, 0,
         {{0, 4, 1}, {0, 1, 2}, {1, 0, 5}, {4, 2, 6}}},
        {"fan from the first corner that cuts off no straight one", kNotched, {{0, 4, 1, 2, 3}, {1, 0, 5}},
         [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }, 0,
         {{4, 1, 2}, {4, 2, 3}, {4, 3, 0}, {1, 0, 5}}},
        {"an illegal quad beside them is cut as always", kNotched, {{0, 4, 1, 2}, {1, 0, 5}, {0, 1, 99, 2}},
         [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }, 0,
         {{4, 1, 2}, {4, 2, 0}, {1, 0, 5}, {0, 1, 99}, {0, 99, 2}}},
        {"concave on a convex mesh", kSquare, {{0, 1, 2, 3}}, [](KSVGeometry& g) { return g.Modify_TriangulateConcave(); },
         0, {}},
    };
    return cases;
}

}  // namespace

TEST(Triangulate, SplitsAndSelections)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        KSVGeometry g;
        opsfix::Build(g, c.pos, c.polys);
        // Forces the per-polygon flags to be computed, so the checks below can tell whether the
        // operation kept or dropped them.
        ASSERT_NE(g._DynGetPolyFlags(), nullptr);
        EXPECT_EQ(c.call(g), c.rc);
        if (c.expect.empty()) {
            EXPECT_EQ(opsfix::Polys(g), c.polys);
            // Unchanged polygons must leave the computed flags in place.
            EXPECT_NE(g.dynPolyFlags, nullptr) << "no work must keep the derived data";
        } else {
            EXPECT_EQ(opsfix::Polys(g), c.expect);
            // A change must drop the flags and reset the triangle count to -1.
            EXPECT_EQ(g.dynPolyFlags, nullptr);
            EXPECT_EQ(g.dynNumPolyTrisCount, -1);
        }
    }
}

// A mesh of triangles only gives the cut no work, so the computed polygon normals survive and the
// polygon count stays 2.
TEST(Triangulate, TrianglesOnlyKeepDerivedData)
{
    KSVGeometry g;
    opsfix::Build(g, kSquare, {{0, 1, 2}, {0, 2, 3}});
    ASSERT_NE(g._DynGetPolyNrm(), nullptr);
    EXPECT_EQ(g.Modify_Triangulate(nullptr, 0, false), 0);
    EXPECT_NE(g.dynPolyNrm, nullptr);
    EXPECT_EQ(g.numPoly, 2);
}

// Every emitted corner carries the node data of the source corner of its
// vertex (each vertex occurs once here, at the corner of the same number).
TEST(Triangulate, NodeDataFollowsCorners)
{
    // Each shape uses vertex i at corner i, so a node's expected data can be derived from its
    // vertex index alone.
    for (const auto& shape : {std::make_pair(kPentagon, Poly{0, 1, 2, 3, 4}), std::make_pair(kDart, Poly{0, 1, 2, 3}),
                              std::make_pair(Hexagon(), Poly{0, 1, 2, 3, 4, 5})}) {
        KSVGeometry g;
        opsfix::Build(g, shape.first, {shape.second});
        opsfix::AddNodeData(g);
        ASSERT_EQ(g.Modify_Triangulate(nullptr, 0, false), 0);
        // A k-corner polygon becomes k - 2 triangles with 3 nodes each, for example 3 and 9 for
        // the pentagon.
        const int k = static_cast<int>(shape.second.size());
        ASSERT_EQ(g.numPoly, k - 2);
        ASSERT_EQ(g.GetNumNodes(), 3 * (k - 2));
        for (int64_t n = 0; n < g.GetNumNodes(); ++n) {
            // The expected values assume AddNodeData gives the corner of vertex v the normal (0,
            // 0, 1 + v), the UVW (v, v + 0.5, -v) and green 2v.
            const float v = static_cast<float>(g.polyVInd[n]);
            EXPECT_EQ(g.nodeNrm[n], (KSVVector3f{0, 0, 1 + v}));
            EXPECT_EQ(g.nodeUvw[n], (KSVVector3f{v, v + 0.5f, -v}));
            EXPECT_EQ(g.nodeCol[n].g, 2 * v);
        }
    }
}

// A refused allocation at any stage leaves the polygons as they were.
TEST(Triangulate, RefusedMemoryKeepsPolygons)
{
    // The first lambda rebuilds the pentagon, quad and triangle with node data; the second runs
    // the cut. The sweep must report a positive count.
    const int refused = opsfix::SweepMemoryLimit(
        [](KSVGeometry& g) {
            opsfix::Build(g, kPentagon, {{0, 1, 2, 3, 4}, {0, 1, 2, 3}, {1, 2, 3}});
            opsfix::AddNodeData(g);
        },
        [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); });
    EXPECT_GT(refused, 0);
}

// A larger random-ish star polygon: the result always has k - 2 triangles over
// the polygon's own corners, each used, and every index in range.
TEST(Triangulate, ConcaveStarsStayValid)
{
    // 255 corners is the largest polygon these tests cut.
    for (int k : {5, 8, 31, 255}) {
        std::vector<KSVVector3f> pos;
        Poly poly;
        for (int i = 0; i < k; ++i) {
            // Odd corners on the inner radius 0.4 are reflex and even ones are convex. For odd k,
            // corners k-1 and 0 are two outer corners side by side.
            const float r = (i % 2) ? 0.4f : 1.0f;
            const float t = 6.2831853f * i / k;
            pos.push_back({r * std::cos(t), r * std::sin(t), 0.0f});
            poly.push_back(i);
        }
        KSVGeometry g;
        opsfix::Build(g, pos, {poly});
        ASSERT_EQ(g.Modify_Triangulate(nullptr, 0, false), 0);
        EXPECT_EQ(g.numPoly, k - 2);
        EXPECT_TRUE(opsfix::IndicesValid(g));
        std::vector<int> used(k, 0);
        for (const Poly& t : opsfix::Polys(g)) {
            ASSERT_EQ(t.size(), 3u);
            for (int v : t) used[v] = 1;
        }
        // Every one of the k corners must appear in some triangle, with no corner left out.
        EXPECT_EQ(std::count(used.begin(), used.end(), 1), k);
    }
}

namespace {

// Ear clipping as it was written first, for comparison: each ear is found by
// a walk over the whole working list (k^2 steps for k corners). `flags` are
// the polygon's node flags (bit 0 of byte 1: convex), `n` its normal.
std::vector<Poly> PlainEars(const KSVGeometry& g, const Poly& poly, const unsigned char* flags, const KSVVector3f& n)
{
    const int k = int(poly.size());
    // Working list of places into poly. An ear's tip is erased from it, and the count a shrinks
    // with it.
    std::vector<int> w(size_t(k), 0);
    std::vector<bool> convex(size_t(k), false);
    for (int i = 0; i < k; ++i) {
        w[size_t(i)] = i;
        // Starts from the mesh's own convexity bits, so the first choice matches the library's
        // view of the corners.
        convex[size_t(i)] = (flags[4 * i + 1] & 1) != 0;
    }
    auto at = [&](int place) { return g.vertPos[poly[size_t(w[size_t(place)])]]; };
    // A corner counts as convex when (next - cur) x (prev - cur) points along n, or is zero. A
    // straight corner therefore counts as convex.
    auto judge = [&](int cur, int a) {
        const KSVVector3f e1 = at((cur + 1) % a) - at(cur), e0 = at((cur - 1 + a) % a) - at(cur);
        convex[size_t(cur)] = e1.Cross(e0).Dot(n) >= 0.0f;
    };
    std::vector<Poly> out;
    auto emit = [&](int a, int b, int c) { out.push_back({poly[size_t(a)], poly[size_t(b)], poly[size_t(c)]}); };
    for (int a = k; a > 3;) {
        // Wraps j - 1 = -1 and j + 1 = a around the working list.
        auto reflex = [&](int j) { return !convex[size_t((j + a) % a)]; };
        int tip = -1;
        // First choice, scanning from the last place down: a convex corner with both neighbours
        // reflex.
        for (int j = a - 1; j >= 0 && tip < 0; --j)
            if (convex[size_t(j)] && reflex(j - 1) && reflex(j + 1)) tip = j;
        // Second choice: a convex corner with at least one reflex neighbour. For kPentagon, place
        // 4 is taken (neighbour 3 is reflex), which gives {4, 0, 3}.
        for (int j = a - 1; j >= 0 && tip < 0; --j)
            if (convex[size_t(j)] && (reflex(j - 1) || reflex(j + 1))) tip = j;
        // With no reflex corner left, the last place is cut. For the pentagon's remaining 0, 1, 2,
        // 3 this gives {3, 0, 2} and then {0, 1, 2}, as the table expects.
        if (tip < 0) tip = a - 1;
        // The triangle is emitted as tip, next, previous. This order is what the expected lists
        // compare against.
        emit(w[size_t(tip)], w[size_t((tip + 1) % a)], w[size_t((tip - 1 + a) % a)]);
        w.erase(w.begin() + tip);
        // Erasing from both lists keeps convexity aligned with the working places.
        convex.erase(convex.begin() + tip);
        // After the erase, the tip's old neighbours sit at places tip - 1 and tip, and only they
        // change shape. A final triangle needs no judging.
        if (--a > 3) {
            judge((tip - 1 + a) % a, a);
            judge(tip % a, a);
        }
    }
    emit(w[0], w[1], w[2]);
    return out;
}

}  // namespace

// Jagged stars of up to 255 corners (radii and heights at random, no three
// corners on a line): reflex runs of every length, cut as the plain walk
// cuts them, on every road.
TEST(Triangulate, LargeConcavePolygonsAreCutAsThePlainWalkCutsThem)
{
    // A fixed seed keeps the polygons the same on every run.
    std::mt19937 rng(74);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    int clipped = 0;
    for (const int k : {5, 6, 9, 40, 128, 255})
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(::testing::Message() << k << " corners, round " << round);
            std::vector<KSVVector3f> pos;
            Poly poly;
            for (int i = 0; i < k; ++i) {
                // Alternating radii first, then any.
                const float radius = round >= 3 ? 0.05f + 0.95f * u(rng)
                                     : i % 2    ? 0.05f + 0.1f * u(rng)
                                                : 0.6f + 0.4f * u(rng);
                // The angle jitter stays under half a step, so corners keep their angular order
                // and the star stays simple.
                const float t = 6.2831853f * (i + 0.5f * u(rng)) / k;
                // Round 0 is flat; later rounds lift the corners out of plane by up to 0.05 times
                // the round.
                pos.push_back({radius * std::cos(t), radius * std::sin(t), 0.05f * round * u(rng)});
                poly.push_back(i);
            }
            KSVGeometry g;
            opsfix::Build(g, pos, {poly});
            const unsigned char* flags = g._DynGetPolyNodeFlags();
            const KSVVector3f* normal = g._DynGetPolyNrm();
            ASSERT_TRUE(flags && normal && g._DynGetPolyFlags());
            // Bit 0 of the polygon flags marks a convex polygon, which is cut as a fan rather than
            // by ears.
            if (g.dynPolyFlags[0] & 1) continue;  // convex: a fan
            ++clipped;
            const std::vector<Poly> plain = PlainEars(g, poly, flags, *normal);
            // The fast road and the general road must both match the plain walk's triangles
            // exactly.
            for (const bool fast : {true, false}) {
                KSVGeometry cut;
                opsfix::Build(cut, pos, {poly});
                ASSERT_EQ(fast ? cut.Modify_Triangulate(nullptr, 0, false)
                               : ksvops::TriangulateGeneral(cut, nullptr, 0, false),
                          0);
                EXPECT_EQ(opsfix::Polys(cut), plain) << (fast ? "fast road" : "general road");
            }
        }
    // Of the 36 polygons, at least 30 must have been concave, so that the comparison actually ran.
    EXPECT_GE(clipped, 30);
}
