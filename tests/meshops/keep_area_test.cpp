// Smoothing that leaves no polygon without area: a mesh the smoothing
// leaves whole is the smoothing's to the bit; a small piece it folds to a
// point keeps its shape; corners at one place part; pieces without any area
// go; a refusal leaves the mesh as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ksvlib/meshops/KSVKeepArea.h"
#include "mesh/mesh_fixtures.h"
#include "meshops/ops_util.h"

namespace {

using opsfix::Poly;

// The polygonizer's default smoothing.
int Smooth(KSVGeometry& g, bool keepArea, double passes = 20.0)
{
    return keepArea ? ksvops::SmoothKeepingArea(g, passes, 0.333f, 1.0f, 1.0f, 5.0f, 0.0f, -5.0f, 10)
                    : g.Modify_Smooth(passes, 0.333f, 1.0f, 1.0f, 5.0f, 0.0f, -5.0f, 10);
}

// A closed piece of six vertices around a sample point of a lattice of unit
// cells, each on its own lattice edge, as the surfacing leaves where the
// field barely passes the iso value there: the smoothing folds it onto
// itself and pulls it to a point.
const std::vector<KSVVector3f> kDiamond = {{-37.5f, -17.5f, -56.587734f}, {-37.685364f, -17.5f, -56.5f},
                                           {-37.5f, -17.838726f, -56.5f},  {-37.391121f, -17.5f, -56.5f},
                                           {-37.5f, -17.5f, -56.194847f},  {-37.5f, -17.158014f, -56.5f}};
const std::vector<Poly> kDiamondPolys = {{0, 1, 2}, {2, 3, 0}, {2, 1, 4}, {2, 4, 3},
                                         {0, 5, 1}, {3, 5, 0}, {1, 5, 4}, {3, 4, 5}};

// A jittered sphere, with the diamond beside it (`at`: its corners all at
// that place instead, when given).
void SphereAndDiamond(KSVGeometry& g, bool diamond, const KSVVector3f* at = nullptr)
{
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    opsfix::SphereArrays(pos, polys, {-30.0f, -20.0f, -50.0f}, 3.0f, 10, 14, false);
    for (size_t v = 0; v < pos.size(); ++v) pos[v] += KSVVector3f{0.01f * float(v % 7), 0.0f, 0.013f * float(v % 5)};
    if (diamond) {
        const int first = int(pos.size());
        for (const KSVVector3f& p : kDiamond) pos.push_back(at ? *at : p);
        for (Poly p : kDiamondPolys) {
            for (int& c : p) c += first;
            polys.push_back(p);
        }
    }
    opsfix::Build(g, pos, polys);
}

TEST(KeepArea, AMeshTheSmoothingLeavesWholeIsTheSmoothings)
{
    for (const double passes : {20.0, 3.5, 1.0}) {
        KSVGeometry a, b;
        SphereAndDiamond(a, false);
        SphereAndDiamond(b, false);
        ASSERT_EQ(Smooth(a, false, passes), 0);
        ASSERT_EQ(Smooth(b, true, passes), 0);
        EXPECT_TRUE(opsfix::SameBytes(a, b)) << passes;
        EXPECT_EQ(ksvtest::ZeroAreaPolygons(b), 0);
    }
}

TEST(KeepArea, APieceFoldedToAPointKeepsItsShape)
{
    KSVGeometry plain, kept, sphere;
    SphereAndDiamond(plain, true);
    SphereAndDiamond(kept, true);
    SphereAndDiamond(sphere, false);
    ASSERT_EQ(Smooth(plain, false), 0);
    ASSERT_EQ(Smooth(kept, true), 0);
    ASSERT_EQ(Smooth(sphere, false), 0);
    // The fault: the smoothing alone leaves the diamond without area.
    ASSERT_EQ(ksvtest::ZeroAreaPolygons(plain), 8);

    EXPECT_EQ(ksvtest::ZeroAreaPolygons(kept), 0);
    ASSERT_EQ(kept.numVert, sphere.numVert + 6);
    ASSERT_EQ(kept.numPoly, sphere.numPoly + 8);
    for (int v = 0; v < sphere.numVert; ++v) EXPECT_EQ(kept.vertPos[v], sphere.vertPos[v]) << v;
    for (int v = 0; v < 6; ++v) EXPECT_EQ(kept.vertPos[sphere.numVert + v], kDiamond[size_t(v)]) << v;
    EXPECT_EQ(opsfix::Polys(kept), opsfix::Polys(plain));
}

// One vertex of a closed sphere split in two at one place: half its fan
// takes the copy, and two triangles without area close the split.
void SplitVertex(KSVGeometry& g)
{
    std::vector<KSVVector3f> pos;
    std::vector<Poly> polys;
    opsfix::SphereArrays(pos, polys, {1.0f, 2.0f, 3.0f}, 2.0f, 8, 12, false);
    // A vertex of the second ring (six triangles) and its fan in order around it.
    const int a = 13, copy = int(pos.size());
    pos.push_back(pos[a]);
    std::vector<int> fan;
    for (size_t f = 0; f < polys.size(); ++f)
        for (int c : polys[f])
            if (c == a) fan.push_back(int(f));
    ASSERT_GE(fan.size(), 6u);
    // Walk the fan: each triangle (a, x, y) is followed by the one that starts at y.
    auto next = [&](int f) {
        const Poly& p = polys[size_t(f)];
        int k = 0;
        while (p[size_t(k)] != a) ++k;
        return p[size_t((k + 2) % 3)];
    };
    auto prev = [&](int f) {
        const Poly& p = polys[size_t(f)];
        int k = 0;
        while (p[size_t(k)] != a) ++k;
        return p[size_t((k + 1) % 3)];
    };
    std::vector<int> order = {fan[0]};
    while (order.size() < fan.size())
        for (int f : fan)
            if (prev(f) == next(order.back())) {
                order.push_back(f);
                break;
            }
    // The second half of the fan takes the copy.
    const size_t half = order.size() / 2;
    const int c0 = prev(order[half]), c1 = prev(order[0]);
    for (size_t i = half; i < order.size(); ++i)
        for (int& c : polys[size_t(order[i])])
            if (c == a) c = copy;
    polys.push_back({a, c0, copy});
    polys.push_back({copy, c1, a});
    opsfix::Build(g, pos, polys);
}

TEST(KeepArea, CornersAtOnePlacePartAndPiecesWithoutAreaGo)
{
    // A hundred-millionth of a pass leaves the positions to the bit: what
    // parts the copies is the parting alone.
    KSVGeometry split;
    SplitVertex(split);
    ASSERT_EQ(ksvtest::ZeroAreaPolygons(split), 2);
    EXPECT_EQ(opsfix::BorderEdgeCount(split), 0);
    EXPECT_EQ(opsfix::MaxEdgeUse(split), 2);
    const std::vector<Poly> polys = opsfix::Polys(split);
    KSVGeometry plain;
    SplitVertex(plain);
    ASSERT_EQ(Smooth(plain, false, 1e-8), 0);
    ASSERT_EQ(ksvtest::ZeroAreaPolygons(plain), 2);
    ASSERT_EQ(Smooth(split, true, 1e-8), 0);
    EXPECT_EQ(ksvtest::ZeroAreaPolygons(split), 0);
    EXPECT_EQ(opsfix::Polys(split), polys);
    EXPECT_NE(split.vertPos[13], split.vertPos[split.numVert - 1]);

    // A diamond with every corner at one place goes; the sphere stays as
    // the smoothing leaves it; alone, nothing stays.
    const KSVVector3f at{-20.0f, -20.0f, -50.0f};
    KSVGeometry point, sphere;
    SphereAndDiamond(point, true, &at);
    SphereAndDiamond(sphere, false);
    ASSERT_EQ(Smooth(point, true), 0);
    ASSERT_EQ(Smooth(sphere, false), 0);
    EXPECT_TRUE(opsfix::SameBytes(point, sphere));

    // Unless pieces are to stay: then it keeps its place.
    KSVGeometry kept;
    SphereAndDiamond(kept, true, &at);
    int keptPolygons = -1;
    ASSERT_EQ(ksvops::SmoothKeepingArea(kept, 20.0, 0.333f, 1.0f, 1.0f, 5.0f, 0.0f, -5.0f, 10, false, &keptPolygons),
              0);
    ASSERT_EQ(kept.numVert, sphere.numVert + 6);
    for (int v = 0; v < 6; ++v) EXPECT_EQ(kept.vertPos[sphere.numVert + v], at) << v;
    EXPECT_EQ(keptPolygons, 8);
    // Taken away afterwards, it leaves the smoothing's mesh; nothing else
    // goes, and of the point alone nothing stays.
    ASSERT_EQ(ksvops::RemovePiecesWithoutArea(kept), 0);
    EXPECT_TRUE(opsfix::SameBytes(kept, sphere));
    ASSERT_EQ(ksvops::RemovePiecesWithoutArea(kept), 0);
    EXPECT_TRUE(opsfix::SameBytes(kept, sphere));
    KSVGeometry lone;
    opsfix::Build(lone, std::vector<KSVVector3f>(6, at), kDiamondPolys);
    ASSERT_EQ(ksvops::RemovePiecesWithoutArea(lone), 0);
    EXPECT_EQ(lone.numVert, 0);
    EXPECT_EQ(lone.numPoly, 0);

    KSVGeometry alone;
    opsfix::Build(alone, std::vector<KSVVector3f>(6, at), kDiamondPolys);
    ASSERT_EQ(Smooth(alone, true), 0);
    EXPECT_EQ(alone.numVert, 0);
    EXPECT_EQ(alone.numPoly, 0);

    // Beside a piece of fewer polygons than it has, the point goes alone.
    KSVGeometry small;
    std::vector<KSVVector3f> pos = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<Poly> polys4 = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    for (int k = 0; k < 6; ++k) pos.push_back(at);
    for (Poly p : kDiamondPolys) {
        for (int& c : p) c += 4;
        polys4.push_back(p);
    }
    opsfix::Build(small, pos, polys4);
    ASSERT_EQ(Smooth(small, true, 1e-8), 0);
    EXPECT_EQ(small.numVert, 4);
    EXPECT_EQ(small.numPoly, 4);
}

// The diamond with three corners at one place and the other three `steps`
// float steps from it along x, y and z, as the surfacing leaves a piece
// around a sample on the iso value: polygons without area that the parting
// moves apart by a few float steps.
std::vector<KSVVector3f> DiamondOfSteps(const KSVVector3f& at, int steps)
{
    auto moved = [&](int axis) {
        KSVVector3f p = at;
        for (int k = 0; k < steps; ++k) p.At(axis) = std::nextafter(p.At(axis), HUGE_VALF);
        return p;
    };
    // As kDiamond: -z, -x, -y, +x, +z, +y.
    return {at, at, at, moved(0), moved(2), moved(1)};
}

// A piece the parting leaves a few float steps across goes with the pieces
// without area (its polygons have next to none), on both roads; kept for a
// transfer it has its polygons without area back. One parted wider stays,
// and so does one as narrow far out, where its area is that of the
// polygons beside it.
TEST(KeepArea, APiecePartedAFewFloatStepsAcrossGoes)
{
    struct Case
    {
        int steps;
        float far;  // how far out the scene is on every axis
        bool goes;
    };
    for (const Case& c : {Case{1, 0.0f, true}, Case{3, 0.0f, true}, Case{1000, 0.0f, false}, Case{3, 3e5f, false}}) {
        SCOPED_TRACE(::testing::Message() << c.steps << " float steps, " << c.far << " out");
        std::vector<KSVVector3f> pos;
        std::vector<Poly> polys;
        opsfix::SphereArrays(pos, polys, {c.far - 30.0f, c.far - 20.0f, c.far - 50.0f}, 3.0f, 10, 14, false);
        for (size_t v = 0; v < pos.size(); ++v)
            pos[v] += KSVVector3f{0.01f * float(v % 7), 0.0f, 0.013f * float(v % 5)};
        KSVGeometry sphere;
        opsfix::Build(sphere, pos, polys);
        ASSERT_EQ(Smooth(sphere, false), 0);
        const int first = int(pos.size());
        for (const KSVVector3f& p : DiamondOfSteps({c.far - 20.0f, c.far - 20.0f, c.far - 50.0f}, c.steps))
            pos.push_back(p);
        for (Poly p : kDiamondPolys) {
            for (int& k : p) k += first;
            polys.push_back(p);
        }
        KSVGeometry removed, kept;
        opsfix::Build(removed, pos, polys);
        opsfix::Build(kept, pos, polys);
        ASSERT_GT(ksvtest::ZeroAreaPolygons(removed), 0);
        ASSERT_EQ(Smooth(removed, true), 0);
        int keptPolygons = -1;
        ASSERT_EQ(
            ksvops::SmoothKeepingArea(kept, 20.0, 0.333f, 1.0f, 1.0f, 5.0f, 0.0f, -5.0f, 10, false, &keptPolygons), 0);
        EXPECT_EQ(keptPolygons, c.goes ? 8 : 0);
        ASSERT_EQ(kept.numVert, sphere.numVert + 6);
        EXPECT_EQ(ksvtest::ZeroAreaPolygons(kept) > 0, c.goes);
        ASSERT_EQ(ksvops::RemovePiecesWithoutArea(kept), 0);
        for (const KSVGeometry* g : {&removed, &kept}) {
            if (c.goes) {
                EXPECT_TRUE(opsfix::SameBytes(*g, sphere));
            } else {
                EXPECT_EQ(g->numVert, sphere.numVert + 6);
                EXPECT_EQ(ksvtest::ZeroAreaPolygons(*g), 0);
            }
        }
    }
}

TEST(KeepArea, ARefusalLeavesTheMesh)
{
    const int refused = opsfix::SweepMemoryLimit([](KSVGeometry& g) { SphereAndDiamond(g, true); },
                                                 [](KSVGeometry& g) { return Smooth(g, true); });
    EXPECT_GT(refused, 3);
}

}  // namespace
