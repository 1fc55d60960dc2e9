// Combining a shaped source into a grid (rescale, levels, curve, blur) and
// flattening a grid into a slab.
#include <cmath>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using namespace gridtest;

namespace {

// Combines a float source holding `in` into a float grid of zeros.
std::vector<float> Shaped(const std::vector<float>& in, const KSVGrid::__Rescale& r, const KSVGrid::__Level& l,
                          const float* curve = nullptr, int count = 0, float amount = 1.0f)
{
    // The result is read back as floats; the set mode with blur 0 keeps the shaping steps alone in
    // play.
    KSVGrid g, s;
    Fill(s, {int(in.size()), 1, 1}, KSVGrid::bitDepth32, in);
    FillConstant(g, {int(in.size()), 1, 1}, KSVGrid::bitDepth32, 0.0f);
    // The arguments are source, amount, draw mode, blur, rescale, levels, curve, curve count, and
    // two kept-buffer records.
    EXPECT_EQ(g.CombineInPlace(s, amount, KSVGrid::drawMode_set, 0, r, l, curve, count, nullptr, nullptr), 0);
    return Values(g);
}

// The tests show the mapping: inA..inB goes linearly onto outA..outB, so with 0, 10, 0, 1 the
// value 15 gives 1.5. With clamp set, out-of-range values give 1 or 0, even when outA..outB is
// 7..9.
KSVGrid::__Rescale Rescale(float inA, float inB, float outA, float outB, bool clamp)
{
    KSVGrid::__Rescale r;
    r.active = 1;
    r.clamp = clamp;
    r.inA = inA, r.inB = inB, r.outA = outA, r.outB = outB;
    return r;
}

// Level(0.2, 1, 0.6) maps 0.4 to (0.4 - 0.2) / 0.4 = 0.5 and 1.0 to 2, and sends 0.1 below low to
// 0. A gamma of 0.5 squares 0.25 into 0.0625.
KSVGrid::__Level Level(float low, float gamma, float high)
{
    KSVGrid::__Level l;
    l.active = 1;
    l.low = low, l.gamma = gamma, l.high = high;
    return l;
}

void ExpectNear(const std::vector<float>& v, const std::vector<float>& e)
{
    ASSERT_EQ(v.size(), e.size());
    // Float shaping is compared within 1e-6 rather than exactly.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], e[i], 1e-6f) << i;
}

}  // namespace

TEST(GridCombine, ShapingSteps)
{
    // Value-initialised records, which leave the values unshaped in these tests.
    const KSVGrid::__Rescale off;
    const KSVGrid::__Level none;
    ExpectNear(Shaped({15, -5}, Rescale(0, 10, 0, 1, true), none), {1, 0});
    ExpectNear(Shaped({15, -5}, Rescale(0, 10, 0, 1, false), none), {1.5f, -0.5f});
    ExpectNear(Shaped({3, -2}, Rescale(2, 2, 7, 9, false), none), {3, -2});  // an empty input range: no rescale
    ExpectNear(Shaped({3, -2}, Rescale(2, 2, 7, 9, true), none), {1, 0});    // ... unless it clamps
    ExpectNear(Shaped({0.4f, 0.1f, 1.0f}, off, Level(0.2f, 1, 0.6f)), {0.5f, 0, 2});
    ExpectNear(Shaped({0.4f, 0.7f}, off, Level(0.5f, 1, 0.5f)), {0, 0.7f});
    ExpectNear(Shaped({0.25f}, off, Level(0, 0.5f, 1)), {0.0625f});
    // Three samples span 0..1 with linear interpolation, so 0.25 gives 0.5 and 0.5 gives 1. Inputs
    // past either end, and NaN, give 0. 0.99999994, the largest float below 1, gives 1 -
    // 0.99999988 = 1.19e-7.
    const float curve[] = {0, 1, 0};
    ExpectNear(Shaped({0.25f, 0.5f, 1.7f, -3, std::nanf(""), 0.99999994f}, off, none, curve, 3),
               {0.5f, 1, 0, 0, 0, 1.1920929e-7f});
    ExpectNear(Shaped({0.25f}, off, none, curve, 1), {0.25f});  // one sample is no curve
    // All steps in order: 5 -> 0.5 -> 0.25 -> the curve's 0.5, times 2.
    ExpectNear(Shaped({5}, Rescale(0, 10, 0, 1, false), Level(0, 1, 2), curve, 3, 2.0f), {1.0f});
}

TEST(GridCombine, StoresAndDrawModes)
{
    // Every draw mode adds.
    for (int mode = 0; mode < 3; ++mode) {
        KSVGrid g, s;
        FillConstant(g, {2, 1, 1}, KSVGrid::bitDepth16, 1.0f);
        FillConstant(s, {2, 1, 1}, KSVGrid::bitDepth8, 3.0f);
        ASSERT_EQ(g.CombineInPlace(s, 0.5f, KSVGrid::m_enum_drawModes(mode), 0, {}, {}, nullptr, 0, nullptr, nullptr),
                  0);
        EXPECT_EQ(Values(g), (std::vector<float>{2.5f, 2.5f}));
    }
    // 8-bit: the product is truncated, then added in integers.
    const struct
    {
        float cell, product, expect;
    } cases[] = {{5, -2.7f, 3}, {120, 30.5f, 127}, {10, -0.7f, 10}, {10, 200, 127}, {-100, -200, -128}};
    for (const auto& c : cases) {
        KSVGrid g, s;
        Fill(g, {1, 1, 1}, KSVGrid::bitDepth8, {c.cell});
        Fill(s, {1, 1, 1}, KSVGrid::bitDepth32, {c.product});
        ASSERT_EQ(g.CombineInPlace(s, 1.0f, KSVGrid::drawMode_add, 0, {}, {}, nullptr, 0, nullptr, nullptr), 0);
        EXPECT_EQ(At(g, 0), c.expect) << c.cell << " + " << c.product;
    }
    // A triple contributes its length.
    KSVGrid g, x, y, z;
    FillConstant(g, {1, 1, 1}, KSVGrid::bitDepth32, 1.0f);
    Fill(x, {1, 1, 1}, KSVGrid::bitDepth16, {3});
    Fill(y, {1, 1, 1}, KSVGrid::bitDepth16, {4});
    Fill(z, {1, 1, 1}, KSVGrid::bitDepth16, {0});
    // |(3, 4, 0)| = 5, times 2 is 10, and added to 1 gives 11 even in set mode. The three sources
    // are 16-bit and the grid is 32-bit.
    ASSERT_EQ(g.CombineInPlace(x, y, z, 2.0f, KSVGrid::drawMode_set, 0, {}, {}, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(At(g, 0), 11.0f);
}

TEST(GridCombine, BlurredCopies)
{
    // One cell blurred by one whole step: (c + 0) / 7. An 8-bit triple's
    // length is stored in 8 bits first: 127 rather than 141.
    KSVGrid g, x, y, z;
    FillConstant(g, {1, 1, 1}, KSVGrid::bitDepth32, 0.0f);
    Fill(x, {1, 1, 1}, KSVGrid::bitDepth8, {100});
    Fill(y, {1, 1, 1}, KSVGrid::bitDepth8, {100});
    Fill(z, {1, 1, 1}, KSVGrid::bitDepth8, {0});
    ASSERT_EQ(g.CombineInPlace(x, y, z, 1.0f, KSVGrid::drawMode_set, 1.0f, {}, {}, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(At(g, 0), 18.0f);  // 127 / 7 stored as 8-bit
    EXPECT_EQ(At(x, 0), 100.0f);  // the sources stay

    // A kept buffer with an owner serves the next call without allocating; a
    // record passed as both buffers gives the same cells as two records.
    KSVGrid s, a, b;
    FillRandom(s, {5, 4, 3}, KSVGrid::bitDepth16, 2);
    FillConstant(a, {5, 4, 3}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(b, {5, 4, 3}, KSVGrid::bitDepth32, 0.0f);
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct keep, blurKeep;
    keep.owner = &owner;
    blurKeep.owner = &owner;
    ASSERT_EQ(a.CombineInPlace(s, 1.5f, KSVGrid::drawMode_add, 2.5f, {}, {}, nullptr, 0, &keep, &blurKeep), 0);
    const void* kept = keep.data;
    // After the first call the owner's byte count holds the kept buffers.
    const int64_t held = owner.currentBytes;
    EXPECT_GT(held, 0);
    ASSERT_EQ(a.CombineInPlace(s, 1.5f, KSVGrid::drawMode_add, 2.5f, {}, {}, nullptr, 0, &keep, &blurKeep), 0);
    EXPECT_EQ(keep.data, kept);
    EXPECT_EQ(owner.currentBytes, held);
    // The same record passed as both the copy and the blur buffer.
    ASSERT_EQ(b.CombineInPlace(s, 1.5f, KSVGrid::drawMode_add, 2.5f, {}, {}, nullptr, 0, &keep, &keep), 0);
    ASSERT_EQ(b.CombineInPlace(s, 1.5f, KSVGrid::drawMode_add, 2.5f, {}, {}, nullptr, 0, &keep, &keep), 0);
    EXPECT_TRUE(SameCells(a, b));
    EXPECT_EQ(a.memory.currentBytes, b.memory.currentBytes);  // no per-call buffer left behind
    // The kept blocks belong to the owner, so the test frees them there.
    ksvmem::FreeBlock(owner, keep.data);
    ksvmem::FreeBlock(owner, blurKeep.data);

    // Without an owner the copy's buffer is charged to this grid, under its limit.
    const KSVGrid before(a);
    a.memory.limitOn = 1;
    // Sixteen spare bytes cannot hold a copy of a 5x4x3 source, so the call fails with kMemory and
    // leaves the cells as they were.
    a.memory.limitBytes = a.memory.currentBytes + 16;
    EXPECT_EQ(a.CombineInPlace(s, 1.0f, KSVGrid::drawMode_add, 1.0f, {}, {}, nullptr, 0, nullptr, nullptr),
              ksverr::kMemory);
    EXPECT_TRUE(SameCells(a, before));
    // An amount of 0 returns at once, blur or not.
    EXPECT_EQ(a.CombineInPlace(s, 0.0f, KSVGrid::drawMode_add, 1.0f, {}, {}, nullptr, 0, nullptr, nullptr), 0);
}

TEST(GridCombine, Refusals)
{
    KSVGrid g, s, none, wide, h;
    FillConstant(g, {2, 1, 1}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(s, {2, 1, 1}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(wide, {3, 1, 1}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(h, {2, 1, 1}, KSVGrid::bitDepth16, 1.0f);
    const KSVGrid::__Rescale r;
    const KSVGrid::__Level l;
    auto one = [&](KSVGrid& src, const float* c, int n) {
        return g.CombineInPlace(src, 1.0f, KSVGrid::drawMode_add, 0, r, l, c, n, nullptr, nullptr);
    };
    auto three = [&](KSVGrid& a, KSVGrid& b, KSVGrid& c) {
        return g.CombineInPlace(a, b, c, 1.0f, KSVGrid::drawMode_add, 0, r, l, nullptr, 0, nullptr, nullptr);
    };
    // The order of checks: an empty source, a size mismatch, a curve count with no curve, then,
    // for three sources, mismatched depths among them (16-bit h beside 32-bit s).
    EXPECT_EQ(one(none, nullptr, 0), ksverr::kInvalidState);
    EXPECT_EQ(one(wide, nullptr, 0), ksverr::kResolutionsDontMatch);
    EXPECT_EQ(one(s, nullptr, 3), ksverr::kNullPointer);
    EXPECT_EQ(three(s, none, s), ksverr::kInvalidState);
    EXPECT_EQ(three(s, s, wide), ksverr::kResolutionsDontMatch);
    EXPECT_EQ(three(s, h, s), ksverr::kBitDepthsDontMatch);
    EXPECT_EQ(Values(g), (std::vector<float>{1, 1}));
}

TEST(GridFlatten, ReducesColumnsOntoTheMiddleCell)
{
    KSVGrid s;
    Fill(s, {4, 6, 8}, KSVGrid::bitDepth16, {});
    // The cells cycle through -3..3.
    for (int64_t i = 0; i < s.cellCount; ++i) Poke(s, i, float(i % 7) - 3.0f);
    s.cellSize = 0.5f;
    s.invCellSize = 2.0f;
    s.boxMin = {1, 2, 3};
    s.boxMax = {3, 5, 7};
    const struct
    {
        ksv_enum_planes plane;
        KSVVector3i res;
        int n;
    } planes[] = {{ksv_planeXY, {4, 6, 1}, 8}, {ksv_planeYZ, {1, 6, 8}, 4}, {ksv_planeXZ, {4, 1, 8}, 6}};
    for (const auto& p : planes) {
        KSVGrid g;
        g.threadingMode = 1;
        ASSERT_EQ(g.Flatten(s, p.plane, KSVGrid::combineAverage, 2.0f, false), 0);
        EXPECT_EQ(g.resolution, p.res);
        // The depth reads 4 for a 16-bit source, and the cell size and threading mode survive the
        // call.
        EXPECT_EQ(g.bitDepth, 4);
        EXPECT_EQ(g.cellSize, 0.5f);
        EXPECT_EQ(g.threadingMode, 1);
        for (int z = 0; z < p.res.z; ++z)
            for (int y = 0; y < p.res.y; ++y)
                for (int x = 0; x < p.res.x; ++x) {
                    float sum = 0;
                    for (int k = 0; k < p.n; ++k) {
                        const int sx = p.plane == ksv_planeYZ ? k : x, sy = p.plane == ksv_planeXZ ? k : y,
                                  sz = p.plane == ksv_planeXY ? k : z;
                        sum += At(s, sx, sy, sz);
                    }
                    // combineAverage with factor 2 gives sum * 2 / n.
                    EXPECT_EQ(At(g, x, y, z), sum * 2.0f / float(p.n));
                }
    }
    // The slab lies on the source's middle cell (the upper of two).
    KSVGrid g;
    ASSERT_EQ(g.Flatten(s, ksv_planeXY, KSVGrid::combineSum, 1.0f, false), 0);
    // The source's z runs 3..7 in eight 0.5-wide cells; the middle cells are 3 and 4, and the
    // upper one spans 3 + 4 * 0.5 = 5 to 5.5.
    EXPECT_EQ(g.boxMin, (KSVVector3f{1, 2, 5}));
    EXPECT_EQ(g.boxMax, (KSVVector3f{3, 5, 5.5f}));
}

TEST(GridFlatten, ExtremesAbsoluteAndRefusals)
{
    KSVGrid s;
    Fill(s, {3, 1, 1}, KSVGrid::bitDepth8, {-3, 2, 5});
    const struct
    {
        KSVGrid::m_enum_combineModes mode;
        bool abs;
        float expect;
    } cases[] = {{KSVGrid::combineMinimum, true, 2},  {KSVGrid::combineMaximum, true, 5},
                 {KSVGrid::combineMinimum, false, -3}, {KSVGrid::combineAverage, true, 10.0f / 3.0f},
                 {KSVGrid::combineSum, true, 10}};
    for (const auto& c : cases) {
        KSVGrid g;
        ASSERT_EQ(g.Flatten(s, ksv_planeYZ, c.mode, 1.0f, c.abs), 0);
        EXPECT_FLOAT_EQ(At(g, 0), c.expect) << c.mode << " " << c.abs;
    }
    Fill(s, {3, 1, 1}, KSVGrid::bitDepth8, {-128, 3, -1});
    KSVGrid g;
    ASSERT_EQ(g.Flatten(s, ksv_planeYZ, KSVGrid::combineMaximum, 0.5f, true), 0);
    // 128 does not fit in 8 bits, yet the result is 128 * 0.5 = 64.
    EXPECT_EQ(At(g, 0), 64.0f);  // |-128| is 128

    // Refused calls leave the grid as it was, a grid flattening itself too.
    KSVGrid none;
    FillConstant(g, {2, 2, 2}, KSVGrid::bitDepth32, 4.0f);
    // The grid flattening itself is refused before anything else; plane 3 and combine modes 4 and
    // -1 lie outside the accepted values.
    EXPECT_EQ(g.Flatten(g, ksv_planeXY, KSVGrid::combineSum, 1, false), ksverr::kNotInPlace);
    EXPECT_EQ(g.Flatten(none, ksv_planeXY, KSVGrid::combineSum, 1, false), ksverr::kInvalidState);
    EXPECT_EQ(g.Flatten(s, ksv_enum_planes(3), KSVGrid::combineSum, 1, false), ksverr::kIllegalParameter);
    EXPECT_EQ(g.Flatten(s, ksv_planeXY, KSVGrid::m_enum_combineModes(4), 1, false), ksverr::kIllegalParameter);
    EXPECT_EQ(g.Flatten(s, ksv_planeXY, KSVGrid::m_enum_combineModes(-1), 1, false), ksverr::kIllegalParameter);
    EXPECT_EQ(Values(g), std::vector<float>(8, 4.0f));
    ASSERT_EQ(g.MipgridsCreate(1, false), 0);
    // One of the grid's own mipgrids as the source is refused as in place too.
    EXPECT_EQ(g.Flatten(g.mipgrids[0], ksv_planeXY, KSVGrid::combineSum, 1, false), ksverr::kNotInPlace);
}
