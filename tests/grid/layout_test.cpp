// Grid layout and lifetime: Set by resolution, from another grid and by
// corners, Copy, PutBitDepth, PutCorners, Clear, memory accounting and the
// threading decision.
#include <cmath>
#include <cstring>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using namespace gridtest;

// Set by resolution {4, 3, 2} at 16 bits: cellCount = 4*3*2 = 24, sliceXY = 4*3 = 12, sliceYZ =
// 3*2 = 6 and sliceXZ = 4*2 = 8. The charge must cover at least 24 cells of 2 bytes = 48 bytes,
// and Clear must bring it back to 0.
TEST(GridLayout, SetByResolutionLaysOutTheBoxAndCharges)
{
    KSVGrid g;
    ASSERT_EQ(g.Set({4, 3, 2}, KSVGrid::bitDepth16, "density", true, false), 0);
    EXPECT_EQ(g.cellCount, 24);
    EXPECT_EQ(g.sliceXY, 12);
    EXPECT_EQ(g.sliceYZ, 6);
    EXPECT_EQ(g.sliceXZ, 8);
    EXPECT_STREQ(g.name, "density");
    EXPECT_EQ(g.cellSize, 1.0f);
    EXPECT_EQ(g.invCellSize, 1.0f);
    EXPECT_EQ(g.boxMax, (KSVVector3f{4, 3, 2}));
    EXPECT_GE(g.memory.currentBytes, 48);
    // With the init flag true, every half cell reads back as zero bits.
    for (int64_t i = 0; i < g.cellCount; ++i) EXPECT_EQ(HalfBits(g, i), 0);
    g.Clear();
    EXPECT_EQ(g.memory.currentBytes, 0);
    EXPECT_EQ(g.cells, nullptr);
    EXPECT_EQ(g.bitDepth, 0);
}

TEST(GridLayout, SetWithTheSameLayoutKeepsTheCells)
{
    KSVGrid g;
    // Corners 0..2 at cell size 0.5 give a 4x4x4 layout with every cell 3.0, so the Set by
    // resolution below asks for the very same layout.
    ASSERT_EQ(g.Set({0, 0, 0}, {2, 2, 2}, 0.5f, KSVGrid::bitDepth32, "a", KSVGrid::initValue, 3.0f,
                    KSVInterpolation::INTERPOLATION_LINEAR, false),
              0);
    const void* cells = g.cells;
    // Same resolution and width with init false: the buffer is kept and still holds 3.0. The null
    // name becomes the empty string, and boxMax becomes {4, 4, 4} even though cellSize stays 0.5.
    ASSERT_EQ(g.Set({4, 4, 4}, KSVGrid::bitDepth32, nullptr, false, false), 0);
    EXPECT_EQ(g.cells, cells);
    EXPECT_EQ(At(g, 5), 3.0f);
    EXPECT_STREQ(g.name, "");
    EXPECT_EQ(g.boxMin, (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(g.boxMax, (KSVVector3f{4, 4, 4}));
    EXPECT_EQ(g.cellSize, 0.5f);  // a cell size set by corners stays
    // Same layout again, now with init true: the kept cells are zeroed rather than reallocated.
    ASSERT_EQ(g.Set({4, 4, 4}, KSVGrid::bitDepth32, "b", true, false), 0);
    EXPECT_EQ(At(g, 5), 0.0f);
}

// Refused layouts: a zero axis, a negative axis, an unsupported width of 3, and 65536*32768 = 2^31
// cells in one XY slice.
TEST(GridLayout, RefusedSetsLeaveTheGridCleared)
{
    KSVGrid g;
    struct Case
    {
        KSVVector3i res;
        int depth;
        bool headerOnly;
    } cases[] = {
        {{4, 0, 4}, 4, false},
        {{-1, 2, 2}, 1, true},
        {{2, 2, 2}, 3, false},
        // The region pass indexes a slice in 32 bits: resX * resY reaching 2^31 is refused.
        {{65536, 32768, 1}, 1, true},
    };
    for (const Case& c : cases) {
        // A valid 3x3x3 grid is set up before each case, so the test shows that a refused Set
        // clears the grid: no cells, no count and no charge.
        ASSERT_EQ(g.Set({3, 3, 3}, KSVGrid::bitDepth32, "x", true, false), 0);
        EXPECT_EQ(g.Set(c.res, static_cast<Depth>(c.depth), "y", true, c.headerOnly), ksverr::kIllegalParameter);
        EXPECT_EQ(g.cells, nullptr);
        EXPECT_EQ(g.cellCount, 0);
        EXPECT_EQ(g.memory.currentBytes, 0);
    }
    // 65535*32768 = 2^31 - 32768 is accepted, and sliceXY keeps the full 64-bit product.
    ASSERT_EQ(g.Set({65535, 32768, 1}, KSVGrid::bitDepth8, nullptr, false, true), 0);  // just below
    EXPECT_EQ(g.sliceXY, 65535LL * 32768LL);
}

TEST(GridLayout, ANewLayoutIsNotRefusedByAnEarlierLimit)
{
    // Set clears first, and clearing drops the limit.
    KSVGrid g;
    g.memory.limitOn = 1;
    g.memory.limitBytes = 100;
    // 10*10*10 cells of 4 bytes need 4000 bytes, far above the 100-byte limit set just before, yet
    // Set succeeds.
    EXPECT_EQ(g.Set({10, 10, 10}, KSVGrid::bitDepth32, nullptr, true, false), 0);
    EXPECT_EQ(g.memory.limitOn, 0);
}

TEST(GridLayout, ClearKeepsThreadingAndDropsTheLimit)
{
    KSVGrid g;
    // Threading fields are set before any layout so the test can show they survive both Set and
    // Clear.
    g.threadingMode = 2;
    g.threadingThreshold = 77;
    ASSERT_EQ(g.Set({2, 2, 2}, KSVGrid::bitDepth8, "n", true, false), 0);
    g.memory.limitOn = 1;
    g.memory.limitBytes = 1 << 20;
    g.Clear();
    EXPECT_EQ(g.threadingMode, 2);
    EXPECT_EQ(g.threadingThreshold, 77);
    EXPECT_EQ(g.memory.limitOn, 0);
    EXPECT_EQ(g.memory.limitBytes, 0);
    // Memory tracking stays on after Clear; only the limit fields go back to zero.
    EXPECT_EQ(g.memory.track, 1);
}

TEST(GridLayout, ThreadingDecision)
{
    struct Case
    {
        int mode;
        int64_t threshold;
        KSVVector3i res;
        bool threaded;
    } cases[] = {
        {0, 2, {10, 10, 10}, false}, {1, 0, {1, 1, 1}, true},      {2, 1000, {999, 1, 1}, false},
        {2, 1000, {1000, 1, 1}, true}, {2, 1, {1000, 1, 1}, false}, {-3, 2, {2, 1, 1}, true},
    };
    for (const Case& c : cases) {
        KSVGrid g;
        g.threadingMode = c.mode;
        g.threadingThreshold = c.threshold;
        ASSERT_EQ(g.Set(c.res, KSVGrid::bitDepth8, nullptr, true, false), 0);
        EXPECT_EQ(g.IsThreaded(), c.threaded) << c.mode << " " << c.threshold << " " << c.res.x;
    }
    // A grid with no cells is never threaded, even under mode 2 with a threshold it would
    // otherwise meet.
    KSVGrid empty;
    empty.threadingMode = 2;
    empty.threadingThreshold = 2;
    EXPECT_FALSE(empty.IsThreaded());
}

TEST(GridLayout, SetFromSourceDeepCopiesAndKeepsThreading)
{
    KSVGrid src;
    FillRandom(src, {5, 4, 3}, KSVGrid::bitDepth16, 3);
    std::strcpy(src.name, "source");
    src.boxMin = {1, 2, 3};
    src.threadingMode = 1;
    KSVGrid dst;
    dst.threadingMode = 2;
    // Set from a grid allocates its own buffer and copies the name and box, but keeps the
    // destination's threadingMode of 2.
    ASSERT_EQ(dst.Set(src), 0);
    EXPECT_TRUE(SameCells(dst, src));
    EXPECT_NE(dst.cells, src.cells);
    EXPECT_STREQ(dst.name, "source");
    EXPECT_EQ(dst.boxMin, src.boxMin);
    EXPECT_EQ(dst.threadingMode, 2);

    KSVGrid copy(src);  // the copy takes the source's threading fields
    EXPECT_TRUE(SameCells(copy, src));
    EXPECT_EQ(copy.threadingMode, 1);

    KSVGrid none;
    // Setting from a grid without cells is refused and leaves the destination cleared.
    EXPECT_EQ(dst.Set(none), ksverr::kIllegalParameter);
    EXPECT_EQ(dst.cells, nullptr);
}

TEST(GridLayout, CopyConvertsBetweenDepths)
{
    KSVGrid f, b;
    // Float to 8 bits: 300 clamps to 127 and -300 to -128. 12.9 and -12.9 truncate toward zero to
    // 12 and -12, and NaN becomes 0.
    Fill(f, {5, 1, 1}, KSVGrid::bitDepth32, {300.0f, -300.0f, 12.9f, -12.9f, std::nanf("")});
    ASSERT_EQ(b.Set({5, 1, 1}, KSVGrid::bitDepth8, nullptr, true, false), 0);
    ASSERT_EQ(b.Copy(f), 0);
    EXPECT_EQ(Values(b), (std::vector<float>{127, -128, 12, -12, 0}));

    KSVGrid h;
    ASSERT_EQ(h.Set({5, 1, 1}, KSVGrid::bitDepth16, nullptr, true, false), 0);
    // Widening 8 to 16 bits keeps each value exactly.
    ASSERT_EQ(h.Copy(b), 0);
    EXPECT_EQ(Values(h), (std::vector<float>{127, -128, 12, -12, 0}));

    KSVGrid other, none;
    ASSERT_EQ(other.Set({4, 1, 1}, KSVGrid::bitDepth32, nullptr, true, false), 0);
    // A 4-cell source against 5 cells is a resolution mismatch; a source without cells is an
    // invalid state.
    EXPECT_EQ(b.Copy(other), ksverr::kResolutionsDontMatch);
    EXPECT_EQ(b.Copy(none), ksverr::kInvalidState);
}

TEST(GridLayout, PutBitDepthNarrowsAndWidens)
{
    KSVGrid g;
    // 1e10 and -1e10 clamp to 127 and -128, and -5.9 truncates to -5.
    Fill(g, {6, 1, 1}, KSVGrid::bitDepth32, {300.0f, std::nanf(""), 1e10f, -1e10f, -5.9f, 42.0f});
    EXPECT_EQ(g.PutBitDepth(KSVGrid::bitDepth8), 1);
    EXPECT_EQ(g.bitDepth, 1);
    // Clamped before the conversion: no sign flip for large values, NaN gives 0.
    EXPECT_EQ(Values(g), (std::vector<float>{127, 0, 127, -128, -5, 42}));
    EXPECT_EQ(g.PutBitDepth(KSVGrid::bitDepth32), 1);
    EXPECT_EQ(Values(g), (std::vector<float>{127, 0, 127, -128, -5, 42}));
    EXPECT_EQ(g.PutBitDepth(KSVGrid::bitDepth16), 1);
    EXPECT_EQ(g.PutBitDepth(KSVGrid::bitDepth32), 1);
    EXPECT_EQ(Values(g), (std::vector<float>{127, 0, 127, -128, -5, 42}));
    EXPECT_EQ(g.PutBitDepth(static_cast<Depth>(3)), 1);
    EXPECT_EQ(g.bitDepth, 4);
    EXPECT_EQ(g.PutBitDepth(KSVGrid::bitDepth32), 1);

    KSVGrid none;
    // Only a grid without cells gets 0.
    EXPECT_EQ(none.PutBitDepth(KSVGrid::bitDepth8), 0);
}

TEST(GridLayout, PutBitDepthWideningRefusedByTheLimitChangesNothing)
{
    KSVGrid g;
    // 64*4*4 = 1024 one-byte cells; widening to 32 bits needs about 4096 bytes, far past the limit
    // of the current charge plus 100.
    Fill(g, {64, 4, 4}, KSVGrid::bitDepth8, {-5, 3});
    const int64_t before = g.memory.currentBytes;
    g.memory.limitOn = 1;
    g.memory.limitBytes = before + 100;
    // The refused widening returns 0 and leaves width, values and charge as they were.
    EXPECT_EQ(g.PutBitDepth(KSVGrid::bitDepth32), 0);
    EXPECT_EQ(g.bitDepth, 1);
    EXPECT_EQ(At(g, 0), -5.0f);
    EXPECT_EQ(g.memory.currentBytes, before);
}

TEST(GridLayout, PutCornersPlacesAFixedResolution)
{
    KSVGrid g;
    // Header only: the layout is fixed at 4x2x2 before any corners are given.
    ASSERT_EQ(g.Set({4, 2, 2}, KSVGrid::bitDepth8, nullptr, true, true), 0);
    // The x extent 2.1 - 0.1 = 2.0 over 4 cells gives cell size 0.5. The box starts at 0 and spans
    // 4*0.5 = 2 along x and 2*0.5 = 1 along y.
    EXPECT_EQ(g.PutCorners({2.1f, 1.1f, 1.1f}, {0.1f, 0.1f, 0.1f}), 0);
    EXPECT_FLOAT_EQ(g.cellSize, 0.5f);
    EXPECT_FLOAT_EQ(g.invCellSize, 2.0f);
    EXPECT_FLOAT_EQ(g.boxMin.x, 0.0f);
    EXPECT_FLOAT_EQ(g.boxMax.x, 2.0f);
    EXPECT_FLOAT_EQ(g.boxMax.y, 1.0f);
}

TEST(GridCorners, SnapsTheBoxAndDerivesTheResolution)
{
    KSVGrid g;
    // Each corner rounds to the nearest multiple of 0.5: 0.2/0.5 = 0.4 gives 0, 1.9/0.5 = 3.8
    // gives 4 (so 2.0), 1.1/0.5 = 2.2 gives 2 (so 1.0), and 0.3/0.5 = 0.6 gives 1 (so 0.5). That
    // yields resolution {4, 2, 1}.
    ASSERT_EQ(g.Set({0.2f, 0.2f, 0.2f}, {1.9f, 1.1f, 0.3f}, 0.5f, KSVGrid::bitDepth32, "c", KSVGrid::initZero, 0,
                    KSVInterpolation::INTERPOLATION_LINEAR, false),
              0);
    EXPECT_EQ(g.resolution, (KSVVector3i{4, 2, 1}));
    EXPECT_EQ(g.boxMin, (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(g.boxMax, (KSVVector3f{2, 1, 0.5f}));
    EXPECT_EQ(g.cellSize, 0.5f);
    EXPECT_EQ(g.invCellSize, 2.0f);

    // A box of zero size still gets one cell, and the 8-bit fill truncates 9.7 to 9.
    ASSERT_EQ(g.Set({3, 3, 3}, {3, 3, 3}, 1.0f, KSVGrid::bitDepth8, nullptr, KSVGrid::initValue, 9.7f,
                    KSVInterpolation::INTERPOLATION_LINEAR, false),
              0);
    EXPECT_EQ(g.resolution, (KSVVector3i{1, 1, 1}));
    EXPECT_EQ(At(g, 0), 9.0f);
}

TEST(GridCorners, InitModesAndRefusals)
{
    const auto lin = KSVInterpolation::INTERPOLATION_LINEAR;
    KSVGrid g;
    ASSERT_EQ(g.Set({0, 0, 0}, {2, 2, 2}, 1.0f, KSVGrid::bitDepth32, "old", KSVGrid::initValue, 2.0f, lin, false), 0);
    // The current layout again with init 3: untouched, the old name stays.
    EXPECT_EQ(g.Set({0, 0, 0}, {2, 2, 2}, 1.0f, KSVGrid::bitDepth32, "new", KSVGrid::initResample, 0, lin, false), 0);
    EXPECT_STREQ(g.name, "old");
    EXPECT_EQ(At(g, 3), 2.0f);
    // The same layout in another width converts the cells.
    EXPECT_EQ(g.Set({0, 0, 0}, {2, 2, 2}, 1.0f, KSVGrid::bitDepth16, "new", KSVGrid::initResample, 0, lin, false), 0);
    EXPECT_EQ(g.bitDepth, 2);
    EXPECT_EQ(At(g, 3), 2.0f);
    // An unknown init changes nothing; a cell size test comes first.
    EXPECT_EQ(g.Set({1, 1, 1}, {5, 5, 5}, 0.5f, KSVGrid::bitDepth8, "z", static_cast<KSVGrid::m_enum_init>(7), 0, lin,
                    false),
              0);
    // Cell size 0.5 passes its check, but init 7 leaves the earlier 2x2x2 layout in place.
    EXPECT_EQ(g.resolution, (KSVVector3i{2, 2, 2}));
    // Resample together with a final argument of true is refused, and the refusal clears the grid.
    EXPECT_EQ(g.Set({0, 0, 0}, {2, 2, 2}, 1.0f, KSVGrid::bitDepth16, "n", KSVGrid::initResample, 0, lin, true),
              ksverr::kIllegalCombination);
    EXPECT_EQ(g.cells, nullptr);

    // Zero, negative, NaN and infinite cell sizes are refused even with the unknown init 7.
    const float bad[] = {0.0f, -1.0f, std::nanf(""), INFINITY};
    for (float cs : bad) {
        ASSERT_EQ(g.Set({2, 2, 2}, KSVGrid::bitDepth8, nullptr, true, false), 0);
        EXPECT_EQ(g.Set({0, 0, 0}, {2, 2, 2}, cs, KSVGrid::bitDepth8, nullptr, static_cast<KSVGrid::m_enum_init>(7), 0,
                        lin, false),
                  ksverr::kCellSizeNotPositive);
        EXPECT_EQ(g.cells, nullptr);
    }
    // Corners that are not finite, or a box of more cells than a resolution holds.
    EXPECT_EQ(g.Set({0, 0, 0}, {std::nanf(""), 1, 1}, 1.0f, KSVGrid::bitDepth8, nullptr, KSVGrid::initZero, 0, lin,
                    true),
              ksverr::kIllegalParameter);
    // 1e30 / 1.0 cells along x cannot fit a resolution.
    EXPECT_EQ(g.Set({0, 0, 0}, {1e30f, 1, 1}, 1.0f, KSVGrid::bitDepth8, nullptr, KSVGrid::initZero, 0, lin, true),
              ksverr::kIllegalParameter);
    // A grid without cells resampled: zeroed cells of the new layout.
    EXPECT_EQ(g.Set({0, 0, 0}, {2, 1, 1}, 1.0f, KSVGrid::bitDepth8, nullptr, KSVGrid::initResample, 0, lin, false), 0);
    EXPECT_EQ(Values(g), (std::vector<float>{0, 0}));
}
