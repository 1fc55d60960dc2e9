// The pass frame: cell stores to the bit, chunking, the blend rule, and every
// operation giving the same cells threaded and on the calling thread.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <functional>
#include <string>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVBox.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace gridtest;

TEST(GridFrame, StoresToTheBit)
{
    KSVGrid h;
    ASSERT_EQ(h.Set({1, 1, 1}, KSVGrid::bitDepth16, nullptr, true, false), 0);
    // 2^-11 is exactly half the 2^-10 spacing of half values just above 1, so this input is a tie
    // between 0x3C00 and 0x3C01. Expecting 0x3C01 shows that ties go up, not to the even pattern.
    h.Put(1.0f + std::ldexp(1.0f, -11), nullptr);  // the dropped half rounds up
    EXPECT_EQ(HalfBits(h, 0), 0x3C01);
    // A negative zero is stored as 0x0000, not 0x8000, so the sign of zero is lost in a 16-bit
    // cell.
    h.Put(-0.0f, nullptr);
    EXPECT_EQ(HalfBits(h, 0), 0x0000);

    KSVGrid b;
    // A single 8-bit cell lets each case below overwrite the same index 0 in turn.
    ASSERT_EQ(b.Set({1, 1, 1}, KSVGrid::bitDepth8, nullptr, true, false), 0);
    const struct
    {
        float in;
        float out;
    } cases[] = {{127.9f, 127}, {300, 127}, {-0.9f, 0}, {-128.7f, -128}, {-300, -128}, {std::nanf(""), 0}, {-5.5f, -5}};
    for (const auto& c : cases) {
        b.Put(c.in, nullptr);
        // Streaming c.in names the failing input in the report, because all cases share one
        // assertion.
        EXPECT_EQ(At(b, 0), c.out) << c.in;
    }
}

TEST(GridFrame, ChunksAreConsecutiveAndCeilSized)
{
    // Ten items over four threads take chunks of ceil(10 / 4) = 3, so the last thread gets only
    // the one leftover item, 9..10.
    const ksvgrid::Chunk expect[] = {{0, 3}, {3, 6}, {6, 9}, {9, 10}};
    for (int t = 0; t < 4; ++t) {
        const ksvgrid::Chunk c = ksvgrid::ChunkOf(10, 4, t);
        EXPECT_EQ(c.begin, expect[t].begin);
        EXPECT_EQ(c.end, expect[t].end);
    }
    // Five items over two threads: ceil(5 / 2) = 3, so thread 0 ends at 3 and thread 1 gets the
    // remaining two.
    EXPECT_EQ(ksvgrid::ChunkOf(5, 2, 0).end, 3);
    // With two items and four threads the chunk size is 1, so thread 3 would start past the end;
    // the test requires only that its chunk is empty.
    const ksvgrid::Chunk past = ksvgrid::ChunkOf(2, 4, 3);  // more threads than items
    EXPECT_EQ(past.begin, past.end);
}

TEST(GridFrame, RegionPassVisitsSlicesOnceWithCellCentres)
{
    KSVGrid g;
    ASSERT_EQ(g.Set({0.5f, 0, 0}, {3.5f, 2, 5}, 0.5f, KSVGrid::bitDepth32, nullptr, KSVGrid::initZero, 0,
                    KSVInterpolation::INTERPOLATION_LINEAR, false),
              0);
    // Mode 1 makes the region pass run on the OpenMP team rather than on the calling thread.
    g.threadingMode = 1;
    float* f = static_cast<float*>(g.cells);
    // The region bounds are inclusive on both ends, as the check at the end of the test treats
    // them.
    const KSVVector3i mn{1, 1, 0}, mx{4, 2, 9};
    ksvgrid::ForRegion(g, true, mn, mx, [&](const ksvgrid::CellAt& c) {
        EXPECT_EQ(c.index, Index(g, c.x, c.y, c.z));
        // A cell centre sits half a cell past its lower corner. For example, x = 1 gives 0.5 + 1.5
        // * 0.5 = 1.25.
        EXPECT_FLOAT_EQ(c.centre.y, g.boxMin.y + (c.y + 0.5f) * g.cellSize);
        EXPECT_FLOAT_EQ(c.centre.x, g.boxMin.x + (c.x + 0.5f) * g.cellSize);
        // Each visit adds one, so a cell reached twice would read 2 and a skipped cell would read
        // 0 in the sweep below.
        f[c.index] += 1.0f;
    });
    // The sweep covers the whole grid, so it also checks that no cell outside the region was
    // touched.
    for (int z = 0; z < g.resolution.z; ++z)
        for (int y = 0; y < g.resolution.y; ++y)
            for (int x = 0; x < g.resolution.x; ++x) {
                const bool in = x >= mn.x && x <= mx.x && y >= mn.y && y <= mx.y && z >= mn.z && z <= mx.z;
                EXPECT_EQ(At(g, x, y, z), in ? 1.0f : 0.0f);
            }
}

TEST(GridFrame, BlendRuleExactOneAndHalfWeight)
{
    KSVGrid g;
    // Every cell starts at 2 so the two blends below have a known old value.
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 2.0f);
    // A hard sphere of amount 0.5 covering the grid gives the weight exactly 1;
    // inverted it gives 0.5 everywhere.
    KSVGrid::__ControlStruct full = Sphere({2, 2, 2}, 100, 0.5f);
    // With weight 1 the new value replaces the old one completely: 4.
    g.Put(4.0f, &full);
    EXPECT_EQ(At(g, 0), 4.0f);
    KSVGrid::__ControlStruct half = Sphere({2, 2, 2}, 100, 0.5f, 0, true);
    // With weight 0.5 the old 4 and the new 2 average to 4 * 0.5 + 2 * 0.5 = 3.
    g.Put(2.0f, &half);
    EXPECT_EQ(At(g, 0), 3.0f);
}

TEST(GridFrame, ReduceChunksMergesEverySlotInThreadOrder)
{
    std::vector<int64_t> order;
    // Each slot starts at -1. The per-chunk step stores the chunk's begin in its slot, and the
    // merge step appends each slot in the order it is merged.
    ksvgrid::ReduceChunks(
        true, 1000, int64_t(-1),
        [](int64_t& s, int64_t b, int64_t) { s = b; }, [&](const int64_t& s) { order.push_back(s); });
    ASSERT_FALSE(order.empty());
    int64_t last = -1;
    // Slots still at -1 are skipped. The starts that remain must rise strictly, which shows the
    // merge runs in thread order.
    for (int64_t s : order)
        if (s >= 0) {
            EXPECT_GT(s, last);
            last = s;
        }
    // The first merged slot must belong to the chunk that starts at item 0.
    EXPECT_EQ(order[0], 0);
}

// Every operation of the frame gives bit-identical cells threaded (mode 1, the
// runtime's default team) and on the calling thread (mode 0).
TEST(GridFrame, ThreadedAndInlineRunsGiveIdenticalCells)
{
    using Op = std::function<int(KSVGrid&, KSVGrid&)>;
    // Operations that read the source grid. The loop below runs only these for source depths
    // unlike the grid's. The names must match the op names exactly, or an op is left out of the
    // mixed-depth runs.
    const std::string withSource[] = {"Outline", "AddGrid",   "SubGrid",     "Length",       "Copy",      "MathShift",
                                      "MathVolume", "MathSampled", "WeightedCopy", "Combine",   "CombineBlur",
                                      "FlattenXY", "FlattenYZ",   "FlattenXZ",    "Overlay",   "AddPlaced",
                                      "Vector3D"};
    KSVGrid::__ControlStruct ctl = Sphere({3.3f, 2.1f, 2.7f}, 2.6f, 0.8f, 2);
    KSVGrid::__ControlStruct shrink = Sphere({3.3f, 2.1f, 2.7f}, 2.6f, 1.0f, 1);
    // The lambdas pick controls by index from this array.
    const KSVGrid::__ControlStruct* ctls[] = {&ctl, &shrink};
    // A rotation control whose noise gives the direction and shapes the angle.
    KSVGrid::__ControlStruct turn;
    UseBuiltinNoise(turn, {0.4f, 0.3f, 0.5f});
    turn.noiseAmplitude = 30.0f;
    turn.noiseAngle = 40.0f;
    // The source moved and resized so that each road of the grid math runs.
    auto moved = [](const KSVGrid& s, float cellSize, float shift) {
        // The copy keeps the source's cells and resolution. Only the cell size and the placement
        // change.
        KSVGrid t(s);
        t.cellSize = cellSize;
        t.invCellSize = 1.0f / cellSize;
        t.boxMin = {shift, -shift, 0.5f * shift};
        // boxMax is recomputed from the new cell size so the box still spans exactly resolution
        // cells. For example, cell size 1 and shift 1.6 give x from 1.6 to 8.6 for seven cells.
        t.boxMax = {shift + cellSize * t.resolution.x, -shift + cellSize * t.resolution.y,
                    0.5f * shift + cellSize * t.resolution.z};
        return t;
    };
    const KSVGrid::__Rescale rescale{1, 1, -1.0f, 2.0f, 0.5f, -0.5f};
    const KSVGrid::__Level level{1, 0.1f, 0.7f, 0.9f};
    // The default-constructed rescale and level are passed where an op needs those arguments but
    // the test varies something else.
    const KSVGrid::__Rescale noRescale;
    const KSVGrid::__Level noLevel;
    const auto kLinear = KSVInterpolation::INTERPOLATION_LINEAR;
    const float curve[] = {0.0f, 1.0f, 0.25f, 0.5f};
    // Each op adds the return codes of its calls, so the expected 0 holds only if every call
    // returns 0.
    const std::pair<std::string, Op> ops[] = {
        {"Put", [](KSVGrid& g, KSVGrid&) { return g.Put(1.7f, nullptr); }},
        {"PutCtl", [&](KSVGrid& g, KSVGrid&) { return g.Put(1.7f, ctls[0]) + g.Put(-2.5f, ctls[1]); }},
        {"Ramp", [&](KSVGrid& g, KSVGrid&) { return g.Put(0.3f, 1.5f, ctls[0], ksv_componentY, false); }},
        {"Add", [](KSVGrid& g, KSVGrid&) { return g.AddInPlace(0.7f, nullptr); }},
        {"AddCtl", [&](KSVGrid& g, KSVGrid&) { return g.AddInPlace(0.7f, ctls[0]); }},
        {"Scale", [](KSVGrid& g, KSVGrid&) { return g.ScaleInPlace(-1.3f, nullptr); }},
        {"ScaleCtl", [&](KSVGrid& g, KSVGrid&) { return g.ScaleInPlace(1.3f, ctls[1]); }},
        {"Invert0", [](KSVGrid& g, KSVGrid&) { return g.InvertInPlace(0.0f); }},
        {"Invert", [](KSVGrid& g, KSVGrid&) { return g.InvertInPlace(2.5f); }},
        {"Abs", [](KSVGrid& g, KSVGrid&) { return g.AbsoluteInPlace(); }},
        {"Clamp", [](KSVGrid& g, KSVGrid&) { return g.ClampInPlace(1.0f, -0.5f); }},
        {"AddGrid", [](KSVGrid& g, KSVGrid& s) { return g.AddInPlace(s); }},
        {"SubGrid", [](KSVGrid& g, KSVGrid& s) { return g.SubInPlace(s); }},
        {"Length", [](KSVGrid& g, KSVGrid& s) { return g.AddInPlace(s, s, s); }},
        {"Flip", [](KSVGrid& g, KSVGrid&) { return g.FlipInPlace(true, true, true); }},
        {"Copy", [](KSVGrid& g, KSVGrid& s) { return g.Copy(s); }},
        {"Blur", [](KSVGrid& g, KSVGrid&) { return g.BlurInPlace(2.5f, nullptr); }},
        {"BlurWeighted", [](KSVGrid& g, KSVGrid&) { return g.BlurInPlace(0.7f, nullptr, 2, nullptr); }},
        {"BlurCtl", [&](KSVGrid& g, KSVGrid&) { return g.BlurInPlace(0.7f, ctls[0], 2, nullptr); }},
        {"Rescale",
         [](KSVGrid& g, KSVGrid&) {
             return g.RescaleInPlace(-1, 2, 5, -3, false) + g.RescaleInPlace(0, 1, 2, 3, true);
         }},
        {"Level",
         [](KSVGrid& g, KSVGrid&) {
             return g.LevelInPlace(0.8f, nullptr, 0.6f, nullptr, 0.4f, nullptr, 0.1f, nullptr, -1, 2);
         }},
        {"LevelCtl",
         [&](KSVGrid& g, KSVGrid&) {
             return g.LevelInPlace(1.0f, ctls[1], 0.2f, ctls[0], 2.0f, ctls[0], 0.9f, nullptr, -2, 2);
         }},
        {"Normalize",
         [](KSVGrid& g, KSVGrid&) {
             // y and z are copies of g, and y is inverted so the three normalised components
             // differ.
             KSVGrid y(g), z(g);
             y.InvertInPlace(1.0f);
             return KSVGrid::NormalizeInPlace(g, y, z, {1, 2, 3}, 1.5f);
         }},
        {"MathShift",
         [&](KSVGrid& g, KSVGrid& s) {
             const KSVGrid t = moved(s, 1.0f, 1.6f);
             return g.MathInPlace(t, 0.6f, KSVGrid::mathBlend, kLinear, false, 0) +
                    g.MathInPlace(t, 0.5f, KSVGrid::mathMultiply, kLinear, true, 2);
         }},
        {"MathVolume",
         [&](KSVGrid& g, KSVGrid& s) {
             const KSVGrid t = moved(s, 0.45f, 0.3f);
             return g.MathInPlace(t, 1.0f, KSVGrid::mathAdd, KSVInterpolation::INTERPOLATION_CUBIC, false, 0) +
                    g.MathInPlace(t, -0.4f, KSVGrid::mathBlend, KSVInterpolation::INTERPOLATION_NEAREST, true, 3);
         }},
        {"MathSampled",
         [&](KSVGrid& g, KSVGrid& s) {
             const KSVGrid t = moved(s, 1.7f, -0.9f);
             return g.MathInPlace(t, 0.7f, KSVGrid::mathSubtract, KSVInterpolation::INTERPOLATION_CATMULLROM, false,
                                  0) +
                    g.MathInPlace(t, 0.3f, KSVGrid::mathBlend, kLinear, true, 3);
         }},
        {"Mips",
         [](KSVGrid& g, KSVGrid&) {
             const int code = g.MipgridsCreate(3, false);
             // The new mip levels are blended back into g, so their contents reach the compared
             // cells.
             return code + g.MathInPlace(g.mipgrids[0], 0.5f, KSVGrid::mathBlend, kLinear, false, 0);
         }},
        {"WeightedCopy",
         [&](KSVGrid& g, KSVGrid& s) {
             return g.Copy(0.3f, nullptr, 1.0f, &s, nullptr, nullptr) + g.Copy(0.8f, ctls[0], 0.6f, &s, &s, &s);
         }},
        {"Combine",
         [&](KSVGrid& g, KSVGrid& s) {
             return g.CombineInPlace(s, 0.7f, KSVGrid::drawMode_set, 0, rescale, level, curve, 4, nullptr, nullptr) +
                    g.CombineInPlace(s, s, s, -2.5f, KSVGrid::drawMode_add, 0, noRescale, level, nullptr, 0, nullptr,
                                     nullptr);
         }},
        {"CombineBlur",
         [&](KSVGrid& g, KSVGrid& s) {
             return g.CombineInPlace(s, 0.7f, KSVGrid::drawMode_set, 1.5f, noRescale, noLevel, nullptr, 0, nullptr,
                                     nullptr) +
                    g.CombineInPlace(s, s, s, 1.3f, KSVGrid::drawMode_add, 0.6f, rescale, noLevel, nullptr, 0, nullptr,
                                     nullptr);
         }},
        {"FlattenXY",
         [](KSVGrid& g, KSVGrid& s) { return g.Flatten(s, ksv_planeXY, KSVGrid::combineAverage, 1.5f, false); }},
        {"FlattenYZ",
         [](KSVGrid& g, KSVGrid& s) { return g.Flatten(s, ksv_planeYZ, KSVGrid::combineMaximum, 1.0f, true); }},
        {"FlattenXZ",
         [](KSVGrid& g, KSVGrid& s) { return g.Flatten(s, ksv_planeXZ, KSVGrid::combineSum, -2.0f, true); }},
        {"Overlay",
         [&](KSVGrid& g, KSVGrid& s) {
             const KSVGrid t = moved(s, 1.0f, 1.0f);
             return g.OverlayInPlace(t, 2.5f, nullptr, nullptr, false) +
                    g.OverlayInPlace(t, -1.5f, ctls[0], nullptr, false);
         }},
        {"AddPlaced",
         [&](KSVGrid& g, KSVGrid& s) {
             const KSVGrid t = moved(s, 1.0f, -2.0f);
             return g.AddInPlace(t, 2.5f, ctls[1], nullptr, false) + g.AddInPlace(t, 0.5f, nullptr, nullptr, false);
         }},
        {"Vector3D",
         [&](KSVGrid& g, KSVGrid& s) {
             const KSVGrid t = moved(s, 1.0f, 1.0f);
             KSVGrid y(g), z(g);
             // The helper copies run inline in both the plain and the threaded run, so the two
             // runs differ only in g's mode.
             y.threadingMode = z.threadingMode = 0;
             return KSVGrid::AddInPlace3D(g, y, z, t, t, s, 1.0f, ctls[0], -0.5f, nullptr, 2.0f, nullptr, &turn,
                                          nullptr, false, false, false) +
                    KSVGrid::OverlayInPlace3D(g, y, z, t, s, t, 1.0f, nullptr, -0.5f, ctls[1], 2.0f, nullptr, &turn,
                                              nullptr, false, false, false);
         }},
        {"Border", [](KSVGrid& g, KSVGrid&) { return g.BorderInPlace(0x15, 0x2A, 0x3F, true, true); }},
        {"Gradient",
         [&](KSVGrid& g, KSVGrid&) {
             // g is the source (its team decides); the triple is folded back into it.
             KSVGrid x(g), y(g), z(g);
             // The three outputs are put at 32 bits whatever g's depth. The gradient tests refuse
             // a triple of mixed depths and one of 8-bit outputs.
             for (KSVGrid* t : {&x, &y, &z}) t->PutBitDepth(KSVGrid::bitDepth32);
             const int c = g.Gradient(x, y, z, 0.8f, nullptr, KSVGrid::mathBlend, 1.5f, true, {1, 0, 0}) +
                           g.Gradient(x, y, z, 1.0f, ctls[0], KSVGrid::mathMultiply, 0.5f, false, {});
             // The triple is folded back into g so the compared cells depend on the gradient
             // results.
             return c + g.AddInPlace(x, y, z);
         }},
        {"Outline",
         [](KSVGrid& g, KSVGrid& s) {
             return g.Outline(s, 0.7f, KSVGrid::mathAdd, 0.2f, 2.5f, true, 0.5f, 2, nullptr, nullptr);
         }},
        {"Twist",
         [](KSVGrid& g, KSVGrid&) {
             return g.TwistInPlace(40.0f, {3.1f, 2.2f, 2.9f}, {0.3f, 1.0f, 0.4f}, 1.0f, 0.5f, 10.0f, 1.0f, 2.5f, 2, 2,
                                   KSVGrid::falloff_square, 0.5f, KSVGrid::falloff_root, 0.5f, 2.0f,
                                   KSVInterpolation::INTERPOLATION_CATMULLROM, nullptr);
         }},
        {"Draw",
         [&](KSVGrid& g, KSVGrid&) {
             KSVBox box;
             // The 3x3 block has orthogonal unit rows (0.8, 0.6) and (-0.6, 0.8), a turn about z.
             box.Set({1, 1, 1}, {5, 4, 4}, {1, 1, 1}, {0.8f, 0.6f, 0, -0.6f, 0.8f, 0, 0, 0, 1}, {0.5f, 0, 0.5f});
             const KSVVector3f points[3] = {{1.2f, 2.5f, 3.1f}, {4.6f, 0.7f, 2.2f}, {3.3f, 3.3f, 3.3f}};
             int32_t starts[6] = {1, 2, 0, 3, 5, 2};
             int32_t lengths[2] = {9, 4};
             KSVGrid::m_struct_hLineObject runs{};
             // runs is zero-filled first and then assigned from the brace list, so every field has
             // a known value before the draw.
             runs = {1.0f, 1, 0, 2, starts, lengths, {-50, -50, -50}, {50, 50, 50}, 0, 0, 0, 0, {0, 0, 0}, {0, 0, 0, 0}};
             return g.DrawSphere({3.2f, 2.4f, 2.9f}, 2.2f, 0.1f, 0.4f, 0.5f, 1.5f, ctls[0], 0.8f, ctls[1],
                                 KSVGrid::drawMode_add, KSVGrid::falloff_root, KSVGrid::falloff_square, nullptr) +
                    g.DrawKSVBox(box, 0, 0.2f, 0.6f, -2.0f, nullptr, 0.7f, ctls[0], KSVGrid::drawMode_blend,
                                 KSVGrid::falloff_linear, KSVGrid::falloff_cube, true, -2, 2, 4, 6, 1, true, nullptr) +
                    g.DrawHLineSet(runs, 2.5f, ctls[0], 0.9f, nullptr, KSVGrid::drawMode_blend, nullptr, false,
                                   false, nullptr, nullptr) +
                    g.DrawPositionSet(points, 3, 1.5f, ctls[0], 1.0f, nullptr, KSVGrid::drawMode_add, nullptr, false,
                                      false, nullptr);
         }},
    };
    // A small team keeps the many short regions cheap on a busy machine.
    const int saved = omp_get_max_threads();
    // Only the mode-1 runs use this team size. The failures below are EXPECTs, so the restore at
    // the end is always reached.
    omp_set_num_threads(3);
    for (Depth d : kDepths)
        for (Depth sd : kDepths)
            for (const auto& op : ops) {
                const bool usesSource = std::find(std::begin(withSource), std::end(withSource), op.first) !=
                                        std::end(withSource);
                // Ops that ignore the source run once per grid depth rather than once per depth
                // pair.
                if (!usesSource && sd != d) continue;
                KSVGrid a, src;
                FillRandom(a, {7, 5, 6}, d, 11);
                // The two seeds differ, so the grid and the source hold different values.
                FillRandom(src, {7, 5, 6}, sd, 12);
                // b begins with a's exact cells and differs from it only in threading mode.
                KSVGrid b(a);
                b.threadingMode = 1;
                EXPECT_EQ(op.second(a, src), 0) << op.first << " depth " << d << " source " << sd;
                EXPECT_EQ(op.second(b, src), 0);
                // The comparison is by bytes, so the NaN and -0 cells that FillRandom plants must
                // come out with identical bit patterns, which comparing with == would not catch.
                EXPECT_TRUE(SameCells(a, b)) << op.first << " depth " << d << " source " << sd;
            }
    // The saved team size is restored so later tests get the runtime default.
    omp_set_num_threads(saved);
}
