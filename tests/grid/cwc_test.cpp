// Cells with content: the content tests of every form, surface and slab
// regions, the lists and their memory, and the bounding box with its growth.
#include <cmath>
#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "grid/grid_util.h"

using namespace gridtest;

namespace {

// A quiet NaN shared by the tests below. The scalar and triple content tests count it as content,
// while the bounding-box tests treat it as background.
const float kNaN = std::nanf("");

// Counts with no list kept; the count or the error code (negated).
int64_t CountOnly(KSVGrid& g, float t, bool abs = false, KSVGrid* y = nullptr, KSVGrid* z = nullptr,
                  bool length = false, bool surface = false)
{
    // The three list flags before the record are all false, so only cwcCount is set and no index,
    // cell-index or position list is built. The slab flag is also off.
    const int code = g.CwcCountAndAlloc(y, z, t, abs, length, surface, false, ksv_planeXY, 0, 0, false, false,
                                        false, nullptr);
    // Counts are never negative, so a negated error code cannot be mistaken for a count. A zero
    // result means a count of 0 with no error.
    return code ? -code : int64_t(g.cwcCount);
}

// The threshold 0.5 lets every cell of a grid filled with 1 pass, so the count is the number of
// cells in the slab alone.
int CountSlab(KSVGrid& g, ksv_enum_planes plane, float centre, float width)
{
    // Only the cell-index list is asked for, which lets the callers read the layer of the first
    // and last listed cells.
    const int code =
        g.CwcCountAndAlloc(nullptr, nullptr, 0.5f, false, false, false, true, plane, centre, width, false, true,
                           false, nullptr);
    return code ? -code : int(g.cwcCount);
}

// The placed grid of the list tests: cell size 0.5 from (1, -2, 0.5).
void Placed(KSVGrid& g, KSVVector3i res, Depth d)
{
    // The upper corner is the lower corner plus half a unit per cell, so the grid resolves to
    // exactly res cells of size 0.5.
    ASSERT_EQ(g.Set({1.0f, -2.0f, 0.5f}, {1.0f + 0.5f * res.x, -2.0f + 0.5f * res.y, 0.5f + 0.5f * res.z}, 0.5f, d,
                    nullptr, KSVGrid::initZero, 0, KSVInterpolation::INTERPOLATION_NEAREST, false),
              0);
    // Later index and position arithmetic relies on the resolution being exactly the one
    // requested.
    ASSERT_EQ(g.resolution, res);
}

}  // namespace

TEST(GridCwc, OneCellListedWithIndexTripleAndCentre)
{
    for (Depth d : kDepths) {
        KSVGrid g;
        Placed(g, {4, 4, 4}, d);
        Poke(g, 1, 2, 3, 2.0f);
        // Only the poked cell holds 2.0, above the threshold 1.0, so exactly one cell is listed.
        // All three lists are requested.
        ASSERT_EQ(g.CwcCountAndAlloc(nullptr, nullptr, 1.0f, false, false, false, false, ksv_planeXY, 0, 0, true,
                                     true, true, nullptr),
                  0);
        ASSERT_EQ(g.cwcCount, 1u);
        // The flat index runs x fastest: 1 + 2 * 4 + 3 * 16 = 57.
        EXPECT_EQ(g.cwcIndices[0], 57);
        EXPECT_EQ(g.cwcCellIndices[0], (KSVVector3i{1, 2, 3}));
        // Positions are cell centres, boxMin + (i + 0.5) * cellSize, so x = 1 + 1.5 * 0.5 = 1.75.
        EXPECT_EQ(g.cwcPositions[0].x, 1.0f + 1.5f * 0.5f);
        EXPECT_EQ(g.cwcPositions[0].y, -2.0f + 2.5f * 0.5f);
        EXPECT_EQ(g.cwcPositions[0].z, 0.5f + 3.5f * 0.5f);
    }
}

TEST(GridCwc, ContentTestsOfTheScalarForm)
{
    KSVGrid f;
    Fill(f, {4, 1, 1}, KSVGrid::bitDepth32, {1.0f, 1.5f, kNaN, -3.0f});
    // The test is strict, so 1.0 fails while 1.5 and NaN pass. The value -3 fails unless the
    // absolute value is taken.
    EXPECT_EQ(CountOnly(f, 1.0f), 2);        // the cell at the threshold is not content, NaN is
    EXPECT_EQ(CountOnly(f, 1.0f, true), 3);  // |-3|
    EXPECT_EQ(CountOnly(f, -10.0f), 4);

    KSVGrid b;
    Fill(b, {3, 1, 1}, KSVGrid::bitDepth8, {-128, -127, 127});
    // Only -128 passes at 127.5. The values -127 and 127 read as 127 and fall short.
    EXPECT_EQ(CountOnly(b, 127.5f, true), 1);  // -128 reads as 128
    EXPECT_EQ(CountOnly(b, 126.5f, true), 3);
}

TEST(GridCwc, ContentTestsOfTheTripleForms)
{
    for (Depth d : kDepths) {
        KSVGrid x, y, z;
        Fill(x, {2, 1, 1}, d, {3, -5});
        Fill(y, {2, 1, 1}, d, {4, 1});
        Fill(z, {2, 1, 1}, d, {0, 2});
        // Squared length 25 against the squared threshold; the sign of the threshold does not count.
        const struct
        {
            float t;
            int64_t n;
        } lengths[] = {{4.9f, 2}, {5.0f, 1}, {-4.9f, 2}, {5.5f, 0}};  // 30 for (-5, 1, 2)
        for (const auto& c : lengths) EXPECT_EQ(CountOnly(x, c.t, false, &y, &z, true), c.n) << d << " " << c.t;
        // The largest signed components are 4 for cell 0 and 2 for cell 1, so only cell 0 exceeds
        // 3.5.
        EXPECT_EQ(CountOnly(x, 3.5f, false, &y, &z), 1);  // largest component: 4 and 2
        EXPECT_EQ(CountOnly(x, 3.5f, true, &y, &z), 2);   // |-5|
    }
    KSVGrid x, y, z;
    Fill(x, {1, 1, 1}, KSVGrid::bitDepth32, {0});
    Fill(y, {1, 1, 1}, KSVGrid::bitDepth32, {kNaN});
    Fill(z, {1, 1, 1}, KSVGrid::bitDepth32, {0});
    EXPECT_EQ(CountOnly(x, 1.0f, false, &y, &z), 1);  // a NaN component is content
    // 8-bit squared lengths are summed as integers: 3 * 127^2 stays exact.
    KSVGrid bx, by, bz;
    for (KSVGrid* g : {&bx, &by, &bz}) Fill(*g, {1, 1, 1}, KSVGrid::bitDepth8, {127});
    // The squared length is 3 * 16129 = 48387, which lies just above the squared threshold
    // 48386.5, so the cell counts.
    EXPECT_EQ(CountOnly(bx, std::sqrt(48386.5f), false, &by, &bz, true), 1);
}

TEST(GridCwc, SurfaceCellsOnly)
{
    for (Depth d : kDepths) {
        KSVGrid g;
        FillConstant(g, {5, 5, 5}, d, 0.0f);
        for (int z = 1; z < 4; ++z)
            for (int y = 1; y < 4; ++y)
                for (int x = 1; x < 4; ++x) Poke(g, x, y, z, 1.0f);
        // The 3x3x3 block holds 27 content cells. Only its centre (2, 2, 2) has content on all
        // sides, which leaves 26 surface cells.
        EXPECT_EQ(CountOnly(g, 0.5f, false, nullptr, nullptr, false, true), 26);
        // A NaN neighbour does not pass: the centre becomes a surface cell.
        if (d != KSVGrid::bitDepth8) {
            Poke(g, 2, 2, 1, kNaN);
            // The NaN cell still counts as content. The centre has lost a passing neighbour, so it
            // joins the surface: 26 + 1 = 27.
            EXPECT_EQ(CountOnly(g, 0.5f, false, nullptr, nullptr, false, true), 27);
        }
        FillConstant(g, {5, 5, 5}, d, 1.0f);
        // When every cell is content the grid's border does not create a surface, so the count is
        // 0. The flat grid with only two cells along y shows the same result.
        EXPECT_EQ(CountOnly(g, 0.5f, false, nullptr, nullptr, false, true), 0);
        FillConstant(g, {5, 2, 5}, d, 1.0f);
        EXPECT_EQ(CountOnly(g, 0.5f, false, nullptr, nullptr, false, true), 0);
    }
}

TEST(GridCwc, SlabLayers)
{
    KSVGrid g;
    FillConstant(g, {3, 4, 10}, KSVGrid::bitDepth32, 1.0f);
    // The expected layers run from 3 to 5, which gives three layers of 3 * 4 = 12 cells.
    ASSERT_EQ(CountSlab(g, ksv_planeXY, 0.5f, 0.2f), 3 * 12);
    EXPECT_EQ(g.cwcCellIndices[0].z, 3);
    EXPECT_EQ(g.cwcCellIndices[35].z, 5);
    FillConstant(g, {3, 4, 11}, KSVGrid::bitDepth32, 1.0f);
    // A width of zero still selects one layer, here layer 5.
    ASSERT_EQ(CountSlab(g, ksv_planeXY, 0.5f, 0.0f), 12);
    EXPECT_EQ(g.cwcCellIndices[0].z, 5);
    EXPECT_EQ(CountSlab(g, ksv_planeYZ, 0.0f, 0.0f), 4 * 11);  // x = 0 only
    EXPECT_EQ(g.cwcCellIndices[0].x, 0);
    // With two y layers, 2 and 3, of 3 * 11 cells each, the count is 66.
    EXPECT_EQ(CountSlab(g, ksv_planeXZ, 1.0f, 0.5f), 2 * 3 * 11);  // y from trunc(2.25) = 2 to 4, held to 3
    EXPECT_EQ(g.cwcCellIndices[0].y, 2);
    // Unknown planes and non-finite or huge slabs: nothing counted, no fault.
    EXPECT_EQ(CountSlab(g, static_cast<ksv_enum_planes>(7), 0.5f, 0.2f), 0);
    // Nothing was counted, so no cell-index list remains.
    EXPECT_EQ(g.cwcCellIndices, nullptr);
    EXPECT_EQ(CountSlab(g, ksv_planeXY, kNaN, 0.2f), 0);
    // A huge width covers all 11 layers: 12 * 11 = 132 cells.
    EXPECT_EQ(CountSlab(g, ksv_planeXY, 0.5f, 1e30f), 12 * 11);  // far below to far above
    // A slab centred far below the grid covers no layer.
    EXPECT_EQ(CountSlab(g, ksv_planeXY, -1e30f, 1.0f), 0);
}

TEST(GridCwc, MismatchesAndFailuresLeaveNoLists)
{
    KSVGrid x, y, z, yh, yc, empty;
    FillConstant(x, {3, 3, 3}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(y, {3, 3, 3}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(z, {3, 3, 3}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(yh, {3, 3, 3}, KSVGrid::bitDepth16, 1.0f);
    Placed(yc, {3, 3, 3}, KSVGrid::bitDepth32);
    KSVGrid y4;
    FillConstant(y4, {3, 3, 4}, KSVGrid::bitDepth32, 1.0f);
    // The threshold is 0 on grids of 1, so every one of the 27 cells passes. All lists are asked
    // for, except that the position list follows the positions flag.
    auto call = [&](KSVGrid* gy, KSVGrid* gz, bool positions) {
        return x.CwcCountAndAlloc(gy, gz, 0, false, false, false, false, ksv_planeXY, 0, 0, true, true, positions,
                                  nullptr);
    };
    const struct
    {
        KSVGrid* y;
        KSVGrid* z;
        bool positions;
        int code;
    } cases[] = {{&y, nullptr, false, 20}, {nullptr, &z, false, 20}, {&empty, &z, false, 6},
                 {&y4, &z, false, 161},    {&yh, &z, false, 162},    {&yc, &z, true, 163},
                 {&yc, &z, false, 0}};
    for (const auto& c : cases) {
        // A full set of lists is built first in each case, so a failing call can be seen to remove
        // lists that were already there.
        ASSERT_EQ(call(&y, &z, true), 0);
        ASSERT_EQ(x.cwcCount, 27u);
        EXPECT_EQ(call(c.y, c.z, c.positions), c.code);
        if (c.code) {
            EXPECT_EQ(x.cwcCount, 0u);
            EXPECT_EQ(x.cwcIndices, nullptr);
            EXPECT_EQ(x.cwcCellIndices, nullptr);
            EXPECT_EQ(x.cwcPositions, nullptr);
        }
    }
    // A grid with no cells of its own returns the same code as an empty y grid.
    EXPECT_EQ(empty.CwcCountAndAlloc(nullptr, nullptr, 0, false, false, false, false, ksv_planeXY, 0, 0, true, true,
                                     true, nullptr),
              6);

    // Counting only: the count stays without lists until a free.
    ASSERT_EQ(CountOnly(x, 0.0f), 27);
    EXPECT_EQ(x.cwcIndices, nullptr);
    // Freeing with every flag false still resets the count kept by the counting-only call.
    x.CwcFree(false, false, false);
    EXPECT_EQ(x.cwcCount, 0u);

    // A refused mask or list: 10, no lists, and the grid's bytes back where they were.
    const int64_t held = x.memory.currentBytes;
    x.memory.limitOn = 1;
    x.memory.limitBytes = held + 20;
    // One mask byte per cell needs 27 bytes, which exceeds the 20 allowed.
    EXPECT_EQ(call(nullptr, nullptr, false), 10);  // the 27-byte mask
    // The mask fits, but the 27 int32 indices alone need 108 bytes, more than the 64 left.
    x.memory.limitBytes = held + 27 + 64;
    EXPECT_EQ(call(nullptr, nullptr, true), 10);  // the lists do not all fit
    EXPECT_EQ(x.cwcIndices, nullptr);
    // Both refusals return everything they charged, leaving the grid's byte count where it was.
    EXPECT_EQ(x.memory.currentBytes, held);
    x.memory.limitOn = 0;
}

TEST(GridCwc, KeptMaskIsReused)
{
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct rec;
    rec.owner = &owner;
    // With a record the mask goes into rec.data and is charged to the record's owner.
    ASSERT_EQ(g.CwcCountAndAlloc(nullptr, nullptr, 0, false, false, false, false, ksv_planeXY, 0, 0, false, false,
                                 false, &rec),
              0);
    void* kept = rec.data;
    ASSERT_NE(kept, nullptr);
    const int64_t ownerBytes = owner.currentBytes, gridBytes = g.memory.currentBytes;
    // The second call reuses the same buffer, so neither the owner's nor the grid's byte count
    // grows.
    ASSERT_EQ(g.CwcCountAndAlloc(nullptr, nullptr, 0, false, false, false, false, ksv_planeXY, 0, 0, false, false,
                                 false, &rec),
              0);
    EXPECT_EQ(rec.data, kept);
    EXPECT_EQ(owner.currentBytes, ownerBytes);
    EXPECT_EQ(g.memory.currentBytes, gridBytes);
    EXPECT_EQ(g.cwcCount, 64u);
    // The mask belongs to the record's owner, so the test frees it there.
    ksvmem::Free(owner, rec.data);
}

TEST(GridCwc, ListsAreTheSameOnAnyTeam)
{
    for (Depth d : kDepths) {
        KSVGrid g, y, z;
        FillRandom(g, {9, 7, 11}, d, 21);
        FillRandom(y, {9, 7, 11}, d, 22);
        FillRandom(z, {9, 7, 11}, d, 23);
        for (bool surface : {false, true}) {
            std::vector<int32_t> first;
            // The lambda runs once per team size, and t == 0 comes first, so the first run's list
            // becomes the reference.
            OverThreadCounts(g, [&](int t) {
                ASSERT_EQ(g.CwcCountAndAlloc(&y, &z, 2.0f, false, false, surface, true, ksv_planeXZ, 0.4f, 0.7f,
                                             true, true, true, nullptr),
                          0);
                std::vector<int32_t> list(g.cwcIndices, g.cwcIndices + g.cwcCount);
                if (t == 0) first = list;
                EXPECT_EQ(list, first) << "team " << t;
                // Each entry must agree across its three lists: the flat index matches the index
                // triple, and the position is the cell centre.
                for (uint32_t k = 0; k < g.cwcCount; ++k) {
                    const KSVVector3i c = g.cwcCellIndices[k];
                    EXPECT_EQ(g.cwcIndices[k], Index(g, c.x, c.y, c.z));
                    EXPECT_EQ(g.cwcPositions[k].y, (c.y + 0.5f) * g.cellSize + g.boxMin.y);
                }
            });
            // A list this long ensures the comparison across team sizes is not vacuous.
            EXPECT_GT(first.size(), 10u);
        }
    }
}

TEST(GridCwcBox, BandAroundTheBackground)
{
    for (Depth d : kDepths) {
        KSVGrid g;
        Placed(g, {5, 6, 7}, d);
        g.Put(2.0f, nullptr);
        KSVVector3f wmin{9, 9, 9}, wmax{9, 9, 9};
        KSVVector3i imin{9, 9, 9}, imax{9, 9, 9};
        // Every cell equals the background, so the call returns 0. The index bounds are still set
        // to the whole grid, but the world bounds are left unwritten.
        EXPECT_EQ(g.CwcGetBoundingBox(nullptr, nullptr, 2.0f, 0.0f, 0, wmin, wmax, imin, imax), 0);
        EXPECT_EQ(imin, (KSVVector3i{0, 0, 0}));
        EXPECT_EQ(imax, (KSVVector3i{4, 5, 6}));
        EXPECT_EQ(wmin, (KSVVector3f{9, 9, 9}));  // not written

        Poke(g, 2, 3, 4, 5.0f);
        auto check = [&](int t) {
            // The value 2 lies within 1.5 of the background 3, while 5 lies 2 away, so only the
            // poked cell forms the box.
            EXPECT_EQ(g.CwcGetBoundingBox(nullptr, nullptr, 3.0f, -1.5f, 0, wmin, wmax, imin, imax), 1) << t;
            EXPECT_EQ(imin, (KSVVector3i{2, 3, 4}));
            EXPECT_EQ(imax, (KSVVector3i{2, 3, 4}));
            // The world box spans from the lower corner of the minimum cell to the upper corner of
            // the maximum cell.
            EXPECT_EQ(wmin, (KSVVector3f{1.0f + 2 * 0.5f, -2.0f + 3 * 0.5f, 0.5f + 4 * 0.5f}));
            EXPECT_EQ(wmax, (KSVVector3f{1.0f + 3 * 0.5f, -2.0f + 4 * 0.5f, 0.5f + 5 * 0.5f}));
        };
        // Teams of several sizes on one depth keep the many small regions cheap.
        if (d == KSVGrid::bitDepth32) OverThreadCounts(g, check);
        else check(0);
        // At a band of 2 the poked cell's distance of 2 is not beyond it, so no content is found.
        EXPECT_EQ(g.CwcGetBoundingBox(nullptr, nullptr, 3.0f, 2.0f, 0, wmin, wmax, imin, imax), 0);
    }
    KSVGrid n;
    FillConstant(n, {3, 3, 3}, KSVGrid::bitDepth32, kNaN);  // NaN is background
    KSVVector3f wmin, wmax;
    KSVVector3i imin, imax;
    EXPECT_EQ(n.CwcGetBoundingBox(nullptr, nullptr, 0.0f, 0.0f, 0, wmin, wmax, imin, imax), 0);
}

TEST(GridCwcBox, TightBoxOfScatteredContentOnAnyTeam)
{
    for (Depth d : kDepths) {
        KSVGrid g, y, z;
        FillConstant(g, {9, 8, 7}, d, 0.0f);
        FillConstant(y, {9, 8, 7}, d, 0.0f);
        FillConstant(z, {9, 8, 7}, d, 0.0f);
        Poke(g, 2, 5, 3, 1.0f);
        Poke(y, 6, 1, 4, -1.0f);
        Poke(z, 4, 3, 5, 1.0f);
        auto check = [&](int t) {
            KSVVector3f wmin, wmax;
            KSVVector3i imin, imax;
            // A cell is content when any component passes, and y's -1 passes by magnitude. The box
            // spans (2, 1, 3) to (6, 5, 5).
            ASSERT_EQ(g.CwcGetBoundingBox(&y, &z, 0.0f, 0.5f, 0, wmin, wmax, imin, imax), 1);
            EXPECT_EQ(imin, (KSVVector3i{2, 1, 3})) << t;
            EXPECT_EQ(imax, (KSVVector3i{6, 5, 5})) << t;
        };
        if (d == KSVGrid::bitDepth16) OverThreadCounts(g, check);
        else check(0);
    }
}

TEST(GridCwcBox, RandomContentMatchesTheBruteForceBox)
{
    std::mt19937 rng(3);
    KSVGrid g;
    FillConstant(g, {11, 9, 8}, KSVGrid::bitDepth32, 0.0f);
    // The team size is set for the whole process, so it is saved and restored afterwards.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(3);
    for (int trial = 0; trial < 40; ++trial) {
        // All cells are reset to 0 before new content is poked.
        g.Put(0.0f, nullptr);
        KSVVector3i mn{99, 99, 99}, mx{-1, -1, -1};
        const int n = 1 + int(rng() % 4);
        for (int k = 0; k < n; ++k) {
            const int x = int(rng() % 11), y = int(rng() % 9), z = int(rng() % 8);
            Poke(g, x, y, z, (rng() % 2) ? 1.0f : -1.0f);
            mn = {std::min(mn.x, x), std::min(mn.y, y), std::min(mn.z, z)};
            mx = {std::max(mx.x, x), std::max(mx.y, y), std::max(mx.z, z)};
        }
        for (int mode : {0, 1}) {
            // Team mode is checked only on every eighth trial.
            if (mode == 1 && trial % 8) continue;  // teams are slow on a busy machine
            g.threadingMode = mode;
            KSVVector3f wmin, wmax;
            KSVVector3i imin, imax;
            ASSERT_EQ(g.CwcGetBoundingBox(nullptr, nullptr, 0.0f, 0.5f, 0, wmin, wmax, imin, imax), 1);
            EXPECT_EQ(imin, mn) << trial << " mode " << mode;
            EXPECT_EQ(imax, mx) << trial << " mode " << mode;
        }
    }
    omp_set_num_threads(saved);
}

TEST(GridCwcBox, GrowthByTheVectors)
{
    // Cell size 0.5, scale 1: s = 2 cells per unit; 0.3 carries ceil(0.6) = 1.
    KSVGrid x, y, z;
    for (KSVGrid* g : {&x, &y, &z}) Placed(*g, {5, 5, 5}, KSVGrid::bitDepth32);
    Poke(x, 2, 2, 2, 0.3f);
    KSVVector3f wmin, wmax;
    KSVVector3i imin, imax;
    // With 0.3 * 2 cells per unit = 0.6, rounding up grows the box by one cell in +x.
    ASSERT_EQ(x.CwcGetBoundingBox(&y, &z, 0.0f, 0.0f, 1.0f, wmin, wmax, imin, imax), 1);
    EXPECT_EQ(imin, (KSVVector3i{2, 2, 2}));
    EXPECT_EQ(imax, (KSVVector3i{3, 2, 2}));
    // A negative component grows the box toward -x instead.
    Poke(x, 2, 2, 2, -0.3f);
    ASSERT_EQ(x.CwcGetBoundingBox(&y, &z, 0.0f, 0.0f, 1.0f, wmin, wmax, imin, imax), 1);
    EXPECT_EQ(imin, (KSVVector3i{1, 2, 2}));
    EXPECT_EQ(imax, (KSVVector3i{2, 2, 2}));
    // Not clipped: the box may begin below the grid.
    Poke(x, 2, 2, 2, 0.0f);
    Poke(x, 0, 1, 1, -0.1f);
    // With -0.1 * 5 * 2 = -1, the box grows one cell below the grid, so wmin.x is boxMin.x - 0.5.
    ASSERT_EQ(x.CwcGetBoundingBox(&y, &z, 0.0f, 0.0f, 5.0f, wmin, wmax, imin, imax), 1);
    EXPECT_EQ(imin.x, -1);
    EXPECT_EQ(wmin.x, x.boxMin.x - 0.5f);
    // No growth in scalar form, for a scale of 0, or from NaN; huge values stay in range.
    ASSERT_EQ(x.CwcGetBoundingBox(nullptr, nullptr, 0.0f, 0.0f, 5.0f, wmin, wmax, imin, imax), 1);
    EXPECT_EQ(imin.x, 0);
    ASSERT_EQ(x.CwcGetBoundingBox(&y, &z, 0.0f, 0.0f, 0.0f, wmin, wmax, imin, imax), 1);
    EXPECT_EQ(imin.x, 0);
    Poke(y, 0, 1, 1, kNaN);
    Poke(z, 0, 1, 1, 1e30f);
    // A NaN component adds no growth in y. A huge z component is held within int range.
    ASSERT_EQ(x.CwcGetBoundingBox(&y, &z, 0.0f, 0.0f, 5.0f, wmin, wmax, imin, imax), 1);
    EXPECT_EQ(imin.y, 1);
    EXPECT_EQ(imax.y, 1);
    EXPECT_GT(imax.z, 1000000);

    // A half-given or mismatched triple: 0, nothing written.
    KSVGrid y4;
    FillConstant(y4, {5, 5, 4}, KSVGrid::bitDepth32, 0.0f);
    imin = {7, 7, 7};
    // Both calls return 0 and leave imin unchanged.
    EXPECT_EQ(x.CwcGetBoundingBox(&y, nullptr, 0.0f, 0.0f, 1.0f, wmin, wmax, imin, imax), 0);
    EXPECT_EQ(x.CwcGetBoundingBox(&y4, &z, 0.0f, 0.0f, 1.0f, wmin, wmax, imin, imax), 0);
    EXPECT_EQ(imin, (KSVVector3i{7, 7, 7}));
}

TEST(GridCwc, SetsThatReplaceTheContentsDropListsAndLevels)
{
    const KSVVector3i res{4, 4, 4};
    const KSVVector3f lo{0, 0, 0}, hi{4, 4, 4};
    KSVGrid other;
    FillConstant(other, res, KSVGrid::bitDepth32, 2.0f);
    const struct
    {
        const char* what;
        std::function<int(KSVGrid&)> set;
        bool keeps;
    } cases[] = {
        {"same layout, no init", [&](KSVGrid& g) { return g.Set(res, KSVGrid::bitDepth32, "n", false, false); }, true},
        {"same layout, cleared", [&](KSVGrid& g) { return g.Set(res, KSVGrid::bitDepth32, nullptr, true, false); }, false},
        {"from a grid", [&](KSVGrid& g) { return g.Set(other); }, false},
        {"corners, value", [&](KSVGrid& g) {
             return g.Set(lo, hi, 1.0f, KSVGrid::bitDepth32, nullptr, KSVGrid::initValue, 3.0f,
                          KSVInterpolation::INTERPOLATION_LINEAR, false);
         }, false},
        {"corners, resampled", [&](KSVGrid& g) {
             return g.Set(lo, {8, 4, 4}, 1.0f, KSVGrid::bitDepth32, nullptr, KSVGrid::initResample, 0.0f,
                          KSVInterpolation::INTERPOLATION_LINEAR, false);
         }, false},
    };
    for (const auto& c : cases) {
        KSVGrid g;
        FillConstant(g, res, KSVGrid::bitDepth32, 1.0f);
        // One mip level and a 64-entry index list exist before each Set, so the test can see which
        // forms drop them.
        ASSERT_EQ(g.MipgridsCreate(1, false), 0);
        ASSERT_EQ(g.CwcCountAndAlloc(nullptr, nullptr, 0.5f, false, false, false, false, ksv_planeXY, 0, 0, true,
                                     false, false, nullptr),
                  0);
        ASSERT_EQ(c.set(g), 0) << c.what;
        // Only a Set with the same layout and no initialisation keeps the lists, the count and the
        // mip level. Every other form drops them.
        EXPECT_EQ(g.cwcIndices != nullptr, c.keeps) << c.what;
        EXPECT_EQ(g.cwcCount, c.keeps ? 64u : 0u) << c.what;
        EXPECT_EQ(g.mipgridCount, c.keeps ? 1 : 0) << c.what;
    }
}
