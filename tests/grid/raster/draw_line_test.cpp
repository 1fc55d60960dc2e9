// Lines of cells and plotted points.
#include <cmath>
#include <vector>

#include "grid/raster/draw_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using namespace gridtest;

namespace {

using G = KSVGrid;
using Cells = std::vector<KSVVector3i>;

G::__PlotStruct Plot(KSVVector3i index, float value = 1.0f, float weight = 1.0f)
{
    G::__PlotStruct p{};
    p.index = index;
    p.value = value;
    p.valueHalf = KSVHalf(value);
    p.valueByte = static_cast<int8_t>(value);
    p.weight = weight;
    return p;
}

G::__PlotStruct At3(KSVVector3f position, float value = 1.0f, float weight = 1.0f)
{
    G::__PlotStruct p = Plot({0, 0, 0}, value, weight);
    p.position = position;
    return p;
}

// The cells a draw numbered: each visit adds 1 to a zeroed float grid.
Cells Marked(const KSVGrid& g)
{
    Cells out;
    for (int z = 0; z < g.resolution.z; ++z)
        for (int y = 0; y < g.resolution.y; ++y)
            for (int x = 0; x < g.resolution.x; ++x)
                if (At(g, x, y, z) != 0.0f) out.push_back({x, y, z});
    return out;
}

// The cells a line by indices visits.
Cells Walk(KSVVector3i from, KSVVector3i to, bool includeEnd, KSVVector3i res = {6, 6, 6})
{
    KSVGrid g;
    FillConstant(g, res, KSVGrid::bitDepth32, 0.0f);
    EXPECT_EQ(g.DrawLineByIndices(Plot(from), Plot(to), G::drawMode_add, includeEnd), 0);
    return Marked(g);
}

bool Contains(const Cells& cs, KSVVector3i c)
{
    for (const KSVVector3i& x : cs)
        if (x == c) return true;
    return false;
}

}  // namespace

TEST(DrawLine, ByIndicesWalksFaceNeighboursTiesYThenZThenX)
{
    const Cells a = Walk({0, 0, 0}, {3, 1, 0}, true);
    const Cells expectA = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}};
    ASSERT_EQ(a.size(), expectA.size());
    for (const KSVVector3i& c : expectA) EXPECT_TRUE(Contains(a, c));
    const Cells noEnd = Walk({0, 0, 0}, {3, 1, 0}, false);
    EXPECT_EQ(noEnd.size(), 4u);
    EXPECT_FALSE(Contains(noEnd, {3, 1, 0}));

    const Cells b = Walk({0, 0, 0}, {2, 2, 2}, true);
    const Cells expectB = {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 2, 1}, {1, 2, 2}, {2, 2, 2}};
    ASSERT_EQ(b.size(), expectB.size());
    for (const KSVVector3i& c : expectB) EXPECT_TRUE(Contains(b, c));

    EXPECT_EQ(Walk({2, 3, 1}, {2, 3, 1}, true).size(), 1u);
    EXPECT_EQ(Walk({2, 3, 1}, {2, 3, 1}, false).size(), 0u);
}

TEST(DrawLine, ByIndicesEntersAndLeavesTheGrid)
{
    const Cells in = Walk({-5, 2, 2}, {3, 2, 2}, true, {4, 4, 4});
    EXPECT_EQ(in.size(), 4u);
    const Cells out = Walk({2, 2, 2}, {-5, 2, 2}, true, {4, 4, 4});
    EXPECT_EQ(out.size(), 3u);
    EXPECT_FALSE(Contains(out, {3, 2, 2}));
    EXPECT_EQ(Walk({-3, -1, 0}, {-1, 5, 2}, true).size(), 0u);  // x below the grid at both ends
}

TEST(DrawLine, ModesAndValueFormsPerDepth)
{
    // Set writes the record's form for the depth; blend and add use the weight
    // unclamped; modes past 2 write nothing.
    const struct
    {
        Depth depth;
        int mode;
        float weight;
        float out;
    } cases[] = {{KSVGrid::bitDepth32, 0, 0.0f, 3.0f},  {KSVGrid::bitDepth32, 1, 0.5f, 2.5f},
                 {KSVGrid::bitDepth32, 1, 2.0f, 4.0f},  {KSVGrid::bitDepth32, 2, 2.0f, 8.0f},
                 {KSVGrid::bitDepth32, 7, 1.0f, 2.0f},  {KSVGrid::bitDepth32, 1, 0.0f, 2.0f},
                 {KSVGrid::bitDepth16, 0, 1.0f, 3.0f},  {KSVGrid::bitDepth8, 0, 1.0f, 3.0f},
                 {KSVGrid::bitDepth8, 2, 0.9f, 4.0f}};
    for (const auto& c : cases) {
        KSVGrid g;
        FillConstant(g, {4, 4, 4}, c.depth, 2.0f);
        ASSERT_EQ(g.DrawLineByIndices(Plot({0, 1, 1}, 3.0f, c.weight), Plot({3, 1, 1}), G::m_enum_drawModes(c.mode),
                                      true),
                  0);
        EXPECT_EQ(At(g, 2, 1, 1), c.out) << c.depth << " mode " << c.mode;
        EXPECT_EQ(At(g, 2, 2, 1), 2.0f);
    }
    KSVGrid empty;
    EXPECT_EQ(empty.DrawLineByIndices(Plot({0, 0, 0}), Plot({1, 0, 0}), G::drawMode_set, true),
              ksverr::kInvalidState);
}

TEST(DrawLine, WorldLinesClipSnapAndTraverse)
{
    auto line = [](KSVVector3f a, KSVVector3f b, bool snap, int mode = G::drawMode_add, float weight = 1.0f) {
        KSVGrid g;
        FillConstant(g, {6, 5, 4}, KSVGrid::bitDepth32, 0.0f);
        EXPECT_EQ(g.DrawLine(At3(a, 1.0f, weight), At3(b), G::m_enum_drawModes(mode), snap), 0);
        return Marked(g);
    };
    for (bool snap : {true, false}) {
        const Cells c = line({0.2f, 0.2f, 0.2f}, {3.7f, 0.2f, 0.2f}, snap);
        ASSERT_EQ(c.size(), 4u) << snap;
        for (int x = 0; x < 4; ++x) EXPECT_TRUE(Contains(c, {x, 0, 0}));
    }
    // A diagonal passes one face at a time from end to end; the major-axis
    // walk takes one cell per step.
    const Cells t = line({0.3f, 0.6f, 0.5f}, {5.6f, 3.2f, 3.1f}, false);
    EXPECT_TRUE(Contains(t, {0, 0, 0}));
    EXPECT_TRUE(Contains(t, {5, 3, 3}));
    EXPECT_EQ(t.size(), 1u + 5u + 3u + 3u);
    const Cells s = line({0.3f, 0.6f, 0.5f}, {5.6f, 3.2f, 3.1f}, true);
    EXPECT_EQ(s.size(), 6u);
    // Clipped to the box: a line from far outside through the grid.
    const Cells far = line({-1e5f, 2.5f, 1.5f}, {1e5f, 2.5f, 1.5f}, false);
    EXPECT_EQ(far.size(), 6u);
    // Mode 0 writes at weight 0; mode 1 at weight 0 returns at once; a segment
    // outside the box, a point outside and NaN ends draw nothing.
    EXPECT_EQ(line({0.5f, 0.5f, 0.5f}, {2.5f, 0.5f, 0.5f}, false, G::drawMode_set, 0.0f).size(), 3u);
    EXPECT_EQ(line({0.5f, 0.5f, 0.5f}, {2.5f, 0.5f, 0.5f}, false, G::drawMode_blend, 0.0f).size(), 0u);
    EXPECT_EQ(line({-3, 0.5f, 0.5f}, {-1, 4.5f, 0.5f}, false).size(), 0u);
    EXPECT_EQ(line({-3, 0.5f, 0.5f}, {-3, 0.5f, 0.5f}, true).size(), 0u);
    EXPECT_EQ(line({1.5f, 1.5f, 1.5f}, {1.5f, 1.5f, 1.5f}, false).size(), 1u);
    EXPECT_EQ(line({NAN, 0.5f, 0.5f}, {2.5f, 0.5f, 0.5f}, false).size(), 0u);
}

TEST(DrawLine, PlotsSpreadOverTheEightCells)
{
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    // At a cell centre: that cell only, at min(1, weight); mode 0 adds.
    ASSERT_EQ(g.PlotAntialiased(At3({1.5f, 2.5f, 0.5f}, 4.0f, 3.0f), G::drawMode_set), 0);
    ASSERT_EQ(g.PlotAntialiased(At3({1.5f, 2.5f, 0.5f}, 4.0f, 3.0f), G::drawMode_add), 0);
    EXPECT_EQ(At(g, 1, 2, 0), 8.0f);
    EXPECT_EQ(g.GetCellContentSum(true), 8.0);
    // Halfway along x: half the weight to each.
    ASSERT_EQ(g.PlotAntialiased(At3({3.0f, 0.5f, 3.5f}, 2.0f, 1.0f), G::drawMode_add), 0);
    EXPECT_EQ(At(g, 2, 0, 3), 1.0f);
    EXPECT_EQ(At(g, 3, 0, 3), 1.0f);
    // Blend in mode 1; outside, NaN and a weight of 0 draw nothing.
    ASSERT_EQ(g.PlotAntialiased(At3({1.5f, 2.5f, 0.5f}, 2.0f, 0.5f), G::drawMode_blend), 0);
    EXPECT_EQ(At(g, 1, 2, 0), 5.0f);
    const double sum = g.GetCellContentSum(true);
    EXPECT_EQ(g.PlotAntialiased(At3({-0.6f, 0.5f, 0.5f}), G::drawMode_add), 0);
    EXPECT_EQ(g.PlotAntialiased(At3({NAN, 0.5f, 0.5f}), G::drawMode_add), 0);
    EXPECT_EQ(g.PlotAntialiased(At3({0.5f, 0.5f, 0.5f}, 1.0f, 0.0f), G::drawMode_add), 0);
    EXPECT_EQ(g.GetCellContentSum(true), sum);

    // By indices: always an add, weight unclamped; outside or weight <= 0: nothing.
    g.PlotAddByIndices(Plot({0, 3, 3}, 3.0f, 2.0f));
    EXPECT_EQ(At(g, 0, 3, 3), 6.0f);
    g.PlotAddByIndices(Plot({4, 3, 3}, 3.0f, 2.0f));
    g.PlotAddByIndices(Plot({0, 3, 3}, 3.0f, NAN));
    EXPECT_EQ(g.GetCellContentSum(true), sum + 6.0);
    KSVGrid h;
    FillConstant(h, {2, 2, 2}, KSVGrid::bitDepth8, 120.0f);
    h.PlotAddByIndices(Plot({1, 1, 1}, 100.0f, 1.0f));
    EXPECT_EQ(At(h, 1, 1, 1), 127.0f);
}
