// Grid math on its three roads (whole-cell shift, volume mean, sampled) and
// both coverage forms, the resampling Set by corners, and mip levels.
#include <cmath>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using namespace gridtest;

namespace {

const auto kLinear = KSVInterpolation::INTERPOLATION_LINEAR;
const auto kNearest = KSVInterpolation::INTERPOLATION_NEAREST;

// A grid laid out by corners with every cell v(x, y, z).
template <class F>
void Place(KSVGrid& g, KSVVector3f lo, KSVVector3f hi, float cs, Depth d, F v)
{
    ASSERT_EQ(g.Set(lo, hi, cs, d, nullptr, KSVGrid::initZero, 0.0f, kLinear, false), 0);
    for (int z = 0; z < g.resolution.z; ++z)
        for (int y = 0; y < g.resolution.y; ++y)
            for (int x = 0; x < g.resolution.x; ++x) Poke(g, x, y, z, v(x, y, z));
}

void Constant(KSVGrid& g, KSVVector3f lo, KSVVector3f hi, float cs, Depth d, float v)
{
    Place(g, lo, hi, cs, d, [v](int, int, int) { return v; });
}

}  // namespace

TEST(GridMath, ModesAndAmountsOnOneLayout)
{
    const struct
    {
        int mode;
        float amount, expect;
    } cases[] = {
        {0, 1.0f, 2.0f},  {0, -1.0f, -2.0f}, {0, 2.0f, 4.0f},  {0, 0.25f, 3.5f}, {0, -0.5f, 1.0f},
        {1, 0.5f, 5.0f},  {2, 0.5f, 3.0f},   {2, -0.5f, 5.0f}, {3, 1.0f, 8.0f},  {3, 2.0f, 16.0f},
        {3, 0.5f, 6.0f},  {0, 0.0f, 4.0f},   {1, 0.0f, 4.0f},  {2, 0.0f, 4.0f},  {3, 0.0f, 4.0f},
    };
    for (const auto& c : cases) {
        KSVGrid g, s;
        Constant(g, {0, 0, 0}, {2, 2, 2}, 1.0f, KSVGrid::bitDepth32, 4.0f);
        Constant(s, {0, 0, 0}, {2, 2, 2}, 1.0f, KSVGrid::bitDepth32, 2.0f);
        EXPECT_EQ(g.MathInPlace(s, c.amount, KSVGrid::m_enum_mathModes(c.mode), kLinear, true, 9.0f), 0);
        EXPECT_EQ(Values(g), std::vector<float>(8, c.expect)) << c.mode << " " << c.amount;
    }

    // An unknown mode is refused after the overlap test; the other grid may be
    // this grid.
    KSVGrid g, far;
    Constant(g, {0, 0, 0}, {2, 2, 2}, 1.0f, KSVGrid::bitDepth8, 100.0f);
    Constant(far, {2, 0, 0}, {4, 2, 2}, 1.0f, KSVGrid::bitDepth32, 1.0f);  // shares a face only
    EXPECT_EQ(g.MathInPlace(g, 1.0f, KSVGrid::m_enum_mathModes(4), kLinear, false, 0), ksverr::kIllegalParameter);
    EXPECT_EQ(g.MathInPlace(far, 1.0f, KSVGrid::m_enum_mathModes(4), kLinear, false, 0), 0);
    EXPECT_EQ(g.MathInPlace(far, 1.0f, KSVGrid::mathBlend, kLinear, false, 0), 0);
    EXPECT_EQ(At(g, 0), 100.0f);
    EXPECT_EQ(g.MathInPlace(g, 1.0f, KSVGrid::mathAdd, kLinear, false, 0), 0);  // 100 + 100 saturates
    EXPECT_EQ(At(g, 0), 127.0f);
    KSVGrid none;
    EXPECT_EQ(g.MathInPlace(none, 1.0f, KSVGrid::mathAdd, kLinear, false, 0), ksverr::kInvalidState);
    EXPECT_EQ(none.MathInPlace(g, 1.0f, KSVGrid::mathAdd, kLinear, false, 0), ksverr::kInvalidState);

    // 8-bit: -3.7 stores -3; a sum over 127 saturates.
    KSVGrid b, f;
    Constant(b, {0, 0, 0}, {1, 1, 1}, 1.0f, KSVGrid::bitDepth8, 10.0f);
    Constant(f, {0, 0, 0}, {1, 1, 1}, 1.0f, KSVGrid::bitDepth32, -3.7f);
    ASSERT_EQ(b.MathInPlace(f, 1.0f, KSVGrid::mathBlend, kLinear, false, 0), 0);
    EXPECT_EQ(At(b, 0), -3.0f);
}

TEST(GridMath, ShiftByWholeCells)
{
    // Source box 2.4 cells along +x: source column x lands on column x + 2.
    auto column = [](int x, int, int) { return float(x + 1); };
    KSVGrid g, s;
    Constant(g, {0, 0, 0}, {4, 1, 1}, 1.0f, KSVGrid::bitDepth32, -1.0f);
    Place(s, {0, 0, 0}, {4, 1, 1}, 1.0f, KSVGrid::bitDepth16, column);
    s.boxMin.x += 2.4f;
    s.boxMax.x += 2.4f;
    ASSERT_EQ(g.MathInPlace(s, 1.0f, KSVGrid::mathBlend, kLinear, false, 0), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{-1, -1, 1, 2}));
    // With fillOutside the two columns the source does not reach use the outside value.
    Constant(g, {0, 0, 0}, {4, 1, 1}, 1.0f, KSVGrid::bitDepth32, -1.0f);
    ASSERT_EQ(g.MathInPlace(s, 1.0f, KSVGrid::mathAdd, kLinear, true, 10.0f), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{9, 9, 0, 1}));

    // Half a cell rounds away from zero, both ways; so do 2.5 cells.
    const struct
    {
        float shift;
        std::vector<float> expect;
    } shifts[] = {{0.5f, {0, 1, 2, 3}}, {-0.5f, {2, 3, 4, 0}}, {2.5f, {0, 0, 0, 1}}, {-2.5f, {4, 0, 0, 0}}};
    for (const auto& c : shifts) {
        Constant(g, {0, 0, 0}, {4, 1, 1}, 1.0f, KSVGrid::bitDepth32, 0.0f);
        Place(s, {0, 0, 0}, {4, 1, 1}, 1.0f, KSVGrid::bitDepth8, column);
        s.boxMin.x += c.shift;
        s.boxMax.x += c.shift;
        ASSERT_EQ(g.MathInPlace(s, 1.0f, KSVGrid::mathBlend, kLinear, false, 0), 0);
        EXPECT_EQ(Values(g), c.expect) << c.shift;
    }
}

TEST(GridMath, VolumeMeanOfLargerCells)
{
    // Cell size 2 over an aligned cell size 1: the mean of the eight cells it
    // covers, also when a kernel is asked for.
    auto v = [](int x, int y, int z) { return float(x + 4 * y + 16 * z); };
    for (auto kind : {kLinear, kNearest}) {
        KSVGrid g, s;
        Constant(g, {0, 0, 0}, {4, 4, 4}, 2.0f, KSVGrid::bitDepth32, 0.0f);
        Place(s, {0, 0, 0}, {4, 4, 4}, 1.0f, KSVGrid::bitDepth16, v);
        ASSERT_EQ(g.MathInPlace(s, 1.0f, KSVGrid::mathBlend, kind, false, 0), 0);
        for (int z = 0; z < 2; ++z)
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 2; ++x) {
                    float mean = 0;
                    for (int k = 0; k < 8; ++k) mean += v(2 * x + (k & 1), 2 * y + (k >> 1 & 1), 2 * z + (k >> 2));
                    EXPECT_EQ(At(g, x, y, z), mean / 8) << x << y << z;
                }
    }

    // A source of cell size 1 covering half of the first cell of a 2-cell row:
    // the overlap road gives that cell half the mean, the fill road adds half
    // the outside value; a cell wholly outside gets the outside value.
    KSVGrid g, s;
    Constant(s, {1, 0, 0}, {2, 2, 2}, 1.0f, KSVGrid::bitDepth32, 8.0f);
    Constant(g, {0, 0, 0}, {4, 2, 2}, 2.0f, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(g.MathInPlace(s, 1.0f, KSVGrid::mathBlend, kLinear, false, 0), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{4, 1}));
    Constant(g, {0, 0, 0}, {4, 2, 2}, 2.0f, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(g.MathInPlace(s, 1.0f, KSVGrid::mathBlend, kLinear, true, 6.0f), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{7, 6}));

    // A cell lying just before the source on two axes covers none of it,
    // whatever its third axis does.
    Constant(g, {0, 0, 0}, {2, 2, 2}, 2.0f, KSVGrid::bitDepth32, 1.0f);
    g.boxMin = {-1.5f, -2.5f, 0};
    g.boxMax = {0.5f, -0.5f, 2};
    ASSERT_EQ(g.MathInPlace(s, 1.0f, KSVGrid::mathBlend, kLinear, true, 0.0f), 0);
    EXPECT_EQ(At(g, 0), 0.0f);

    // A source ending exactly on a cell boundary: the cell that starts there
    // is not reached and keeps its value on the overlap road.
    Constant(s, {0, 0, 0}, {2, 2, 2}, 1.0f, KSVGrid::bitDepth32, 8.0f);
    Constant(g, {0, 0, 0}, {4, 2, 2}, 2.0f, KSVGrid::bitDepth8, 3.0f);
    ASSERT_EQ(g.MathInPlace(s, 1.0f, KSVGrid::mathBlend, kLinear, false, 0), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{8, 3}));
}

TEST(GridMath, SampledAtFinerCentres)
{
    // A source of cell size 2 sampled trilinearly at the centres of cells of
    // size 1: centres a quarter of a source cell from its centres.
    KSVGrid g, s;
    Place(s, {0, 0, 0}, {4, 2, 2}, 2.0f, KSVGrid::bitDepth32, [](int x, int, int) { return x == 0 ? 0.0f : 4.0f; });
    Constant(g, {0, 0, 0}, {4, 2, 2}, 1.0f, KSVGrid::bitDepth32, -1.0f);
    ASSERT_EQ(g.MathInPlace(s, 1.0f, KSVGrid::mathBlend, kLinear, false, 0), 0);
    // x centres 0.5, 1.5, 2.5, 3.5 are source coordinates -0.25, 0.25, 0.75,
    // 1.25 from the first centre; the zero border pulls the ends down, and y
    // and z lie a quarter inside from the borders too (weight 0.75 each).
    const float yz = 0.75f * 0.75f;
    EXPECT_FLOAT_EQ(At(g, 0, 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(At(g, 1, 0, 0), 1.0f * yz);
    EXPECT_FLOAT_EQ(At(g, 2, 0, 0), 3.0f * yz);
    EXPECT_FLOAT_EQ(At(g, 3, 0, 0), 4.0f * 0.75f * yz);

    // The fill road does not use the outside value: a cell beyond the kernel's
    // reach samples 0, which leaves it as it was in add mode.
    KSVGrid big;
    Constant(big, {0, 0, 0}, {12, 1, 1}, 1.0f, KSVGrid::bitDepth32, 5.0f);
    ASSERT_EQ(big.MathInPlace(s, 1.0f, KSVGrid::mathAdd, kLinear, true, 100.0f), 0);
    EXPECT_EQ(At(big, 11, 0, 0), 5.0f);
    EXPECT_GT(At(big, 2, 0, 0), 5.0f);
}

TEST(GridMath, SetByCornersResamples)
{
    // Cells of 1 over (0..4)^3 resampled onto cells of 2 over (2..6)^3: each
    // new cell the mean of the old cells inside it, the part beyond the old
    // box counting 0.
    KSVGrid g;
    Place(g, {0, 0, 0}, {4, 4, 4}, 1.0f, KSVGrid::bitDepth32, [](int x, int, int) { return float(x); });
    g.threadingMode = 1;
    std::strcpy(g.name, "old");
    ASSERT_EQ(g.Set({2, 2, 2}, {6, 6, 6}, 2.0f, KSVGrid::bitDepth16, "new", KSVGrid::initResample, 0, kLinear, false),
              0);
    EXPECT_EQ(g.resolution, (KSVVector3i{2, 2, 2}));
    EXPECT_EQ(g.bitDepth, 2);
    EXPECT_STREQ(g.name, "new");
    EXPECT_EQ(g.threadingMode, 1);
    EXPECT_EQ(g.boxMin, (KSVVector3f{2, 2, 2}));
    EXPECT_EQ(At(g, 0, 0, 0), 2.5f);
    EXPECT_EQ(At(g, 1, 0, 0), 0.0f);
    EXPECT_EQ(At(g, 0, 1, 1), 0.0f);
    EXPECT_GT(g.memory.currentBytes, 0);

    // Equal cell sizes shift; a finer layout samples with the kind given.
    KSVGrid h;
    Place(h, {0, 0, 0}, {2, 1, 1}, 1.0f, KSVGrid::bitDepth32, [](int x, int, int) { return float(x + 1); });
    ASSERT_EQ(h.Set({1, 0, 0}, {3, 1, 1}, 1.0f, KSVGrid::bitDepth32, nullptr, KSVGrid::initResample, 0, kLinear,
                    false),
              0);
    EXPECT_EQ(Values(h), (std::vector<float>{2, 0}));
}

TEST(GridMips, BuildTenLevelsAtMost)
{
    KSVGrid g;
    FillRandom(g, {10, 10, 10}, KSVGrid::bitDepth16, 5);
    EXPECT_TRUE(g.MipgridsValid());  // no levels
    ASSERT_EQ(g.MipgridsCreate(15, false), 0);
    ASSERT_EQ(g.mipgridCount, 10);
    EXPECT_TRUE(g.MipgridsValid());
    // Level 2 is laid out from the grid's own box grown by 1 % of 4.
    const KSVGrid& l2 = g.mipgrids[1];
    EXPECT_EQ(l2.cellSize, 4.0f);
    EXPECT_EQ(l2.bitDepth, 2);
    KSVGrid ref;
    ASSERT_EQ(ref.Set({-0.04f, -0.04f, -0.04f}, {10.04f, 10.04f, 10.04f}, 4.0f, KSVGrid::bitDepth16, nullptr,
                      KSVGrid::initZero, 0, kLinear, true),
              0);
    EXPECT_EQ(l2.boxMin, ref.boxMin);
    EXPECT_EQ(l2.boxMax, ref.boxMax);
    EXPECT_EQ(g.mipgrids[9].cellSize, 1024.0f);

    // A grown box no longer matches the levels.
    g.boxMax.x += 2.0f;
    EXPECT_FALSE(g.MipgridsValid());
    g.boxMax.x -= 2.0f;
    EXPECT_EQ(g.MipgridsCreate(0, false), 0);
    EXPECT_EQ(g.mipgridCount, 0);
    EXPECT_EQ(g.mipgrids, nullptr);

    KSVGrid none;
    EXPECT_EQ(none.MipgridsCreate(2, false), ksverr::kInvalidState);
    EXPECT_EQ(none.MipgridsCreate(0, false), ksverr::kInvalidState);
    EXPECT_FALSE(none.MipgridsValid());
}

TEST(GridMips, LevelsHoldTheVolumeMeanAndAreCharged)
{
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 8.0f);
    const int64_t before = g.memory.currentBytes;
    ASSERT_EQ(g.MipgridsCreate(2, false), 0);
    EXPECT_GT(g.memory.currentBytes, before);  // the level array
    const KSVGrid& l1 = g.mipgrids[0];
    // Cells of 2 over 0..4: the snapped box is the grid's, every cell 8.
    EXPECT_EQ(l1.resolution, (KSVVector3i{2, 2, 2}));
    EXPECT_EQ(Values(l1), std::vector<float>(8, 8.0f));
    EXPECT_GT(l1.memory.currentBytes, 0);

    // keep leaves a level of the right layout alone; a new count adds levels.
    const void* cells = l1.cells;
    ASSERT_EQ(g.MipgridsCreate(3, true), 0);
    EXPECT_EQ(g.mipgridCount, 3);
    EXPECT_EQ(g.mipgrids[0].cells, cells);
    EXPECT_TRUE(g.MipgridsValid());
    ASSERT_EQ(g.MipgridsCreate(1, true), 0);
    EXPECT_EQ(g.mipgridCount, 1);

    // A limit that refuses the level array leaves no levels.
    g.memory.limitOn = 1;
    g.memory.limitBytes = g.memory.currentBytes;
    EXPECT_EQ(g.MipgridsCreate(4, false), ksverr::kMemory);
    EXPECT_EQ(g.mipgridCount, 0);
    EXPECT_EQ(g.mipgrids, nullptr);

    // A cell size that cannot lay out a level: the level Set's code.
    g.memory.limitOn = 0;
    g.cellSize = 0.0f;
    EXPECT_EQ(g.MipgridsCreate(2, false), ksverr::kCellSizeNotPositive);
    EXPECT_EQ(g.mipgridCount, 0);
}

TEST(GridMips, SetFromAGridRebuildsItsLevelCount)
{
    KSVGrid src, dst;
    FillRandom(src, {6, 5, 4}, KSVGrid::bitDepth32, 9);
    ASSERT_EQ(src.MipgridsCreate(2, false), 0);
    FillConstant(dst, {6, 5, 4}, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(dst.MipgridsCreate(3, false), 0);
    const void* cells = dst.cells;
    ASSERT_EQ(dst.Set(src), 0);
    EXPECT_EQ(dst.cells, cells);  // same layout: the cells are reused
    ASSERT_EQ(dst.mipgridCount, 2);
    EXPECT_TRUE(SameCells(dst.mipgrids[1], src.mipgrids[1]));

    // From a grid without levels the levels go; from one of its own levels
    // the grid becomes that level.
    KSVGrid plain;
    FillConstant(plain, {6, 5, 4}, KSVGrid::bitDepth32, 2.0f);
    ASSERT_EQ(dst.Set(plain), 0);
    EXPECT_EQ(dst.mipgridCount, 0);
    ASSERT_EQ(dst.Set(src), 0);
    ASSERT_EQ(dst.Set(dst.mipgrids[1]), 0);
    EXPECT_TRUE(SameCells(dst, src.mipgrids[1]));
    EXPECT_EQ(dst.mipgridCount, 0);
}
