// Spheres: coverage, small spheres, ramps, early exits and the drawn flag,
// the vector, array and set forms, and threaded draws.
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "grid/raster/draw_util.h"
#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"
#include "ksvlib/grid/raster/KSVGrid_SphereRun.h"
#include "support/scoped.h"

using namespace gridtest;
using namespace drawtest;

namespace {

using G = KSVGrid;

// A small sphere's cells packed for the coverage lanes by 512-bit lane masks
// at the AVX-512 level, by table in four lanes capped to AVX2 (a run started
// lower takes its own level in both).
constexpr ksvcpu::Level kPackings[] = {ksvcpu::kAvx512, ksvcpu::kAvx2};

// One sphere into g: value 1, weight 1, blend, no ramps, linear edge.
int Ball(KSVGrid& g, KSVVector3f c, float r, float inner = 0, float outer = 0, int innerFalloff = 0,
         bool* drawn = nullptr)
{
    return g.DrawSphere(c, r, inner, outer, 0, 1.0f, nullptr, 1.0f, nullptr, G::drawMode_blend,
                        G::m_enum_falloffTypes(innerFalloff), G::falloff_none, drawn);
}

// Spheres below 1.5 cells: the weight of the 1.5-cell sphere times the volume ratio.
float SmallSphereFactor(double r) { return static_cast<float>(4.1887902047863905 * r * r * r) / 14.13717f; }

}  // namespace

TEST(DrawSphere, SmallSpheresAreDrawnAtOnePointFiveCellsScaledByVolume)
{
    const KSVVector3f c{4.2f, 3.9f, 4.1f};
    KSVGrid ref, one, half;
    FillConstant(ref, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(one, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(half, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(Ball(ref, c, 1.5f), 0);
    ASSERT_EQ(Ball(one, c, 1.0f), 0);
    ASSERT_EQ(Ball(half, c, 0.5f), 0);
    EXPECT_NEAR(SmallSphereFactor(1.0), 0.2963f, 1e-4f);
    EXPECT_NEAR(SmallSphereFactor(0.5), 0.0370f, 1e-4f);
    int covered = 0;
    for (int64_t i = 0; i < ref.cellCount; ++i) {
        EXPECT_EQ(At(one, i), SmallSphereFactor(1.0) * At(ref, i));
        EXPECT_EQ(At(half, i), SmallSphereFactor(0.5) * At(ref, i));
        covered += At(ref, i) > 0.0f;
    }
    EXPECT_GT(covered, 8);
}

TEST(DrawSphere, CoverageInsideOnTheEdgeAndAtCorners)
{
    KSVGrid g;
    FillConstant(g, {14, 14, 14}, KSVGrid::bitDepth32, 0.0f);
    const KSVVector3f c{7.3f, 6.6f, 7.45f};
    const float r = 5.0f;
    ASSERT_EQ(Ball(g, c, r), 0);
    for (int z = 0; z < 14; ++z)
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 14; ++x) {
                // The far corner within r - 1 (the linear edge starts there).
                const float fx = std::fmax(std::fabs(x - c.x), std::fabs(x + 1 - c.x));
                const float fy = std::fmax(std::fabs(y - c.y), std::fabs(y + 1 - c.y));
                const float fz = std::fmax(std::fabs(z - c.z), std::fabs(z + 1 - c.z));
                const float mx = x + 0.5f - c.x, my = y + 0.5f - c.y, mz = z + 0.5f - c.z;
                const float dm = std::sqrt(mx * mx + (my * my + mz * mz));
                if (fx * fx + (fy * fy + fz * fz) <= (r - 1) * (r - 1))
                    EXPECT_EQ(At(g, x, y, z), 0.33333f * 3.0f);  // not 1
                else if (dm >= r + 0.62035f)
                    EXPECT_EQ(At(g, x, y, z), 0.0f);
                else
                    EXPECT_LT(At(g, x, y, z), 0.99999f);
            }

    // A centre on a cell corner is the near corner of eight cells, whose inner
    // ramp is 0 there: two of the three points count. A centre on a cell
    // centre does the same to that cell.
    KSVGrid k;
    FillConstant(k, {12, 12, 12}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(Ball(k, {6, 6, 6}, 4.0f), 0);
    for (int x : {5, 6}) EXPECT_EQ(At(k, x, 5, 6), 0.33333f * 2.0f);
    KSVGrid m;
    FillConstant(m, {12, 12, 12}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(Ball(m, {6.5f, 6.5f, 6.5f}, 4.0f), 0);
    EXPECT_EQ(At(m, 6, 6, 6), 0.33333f * 2.0f);
    EXPECT_EQ(At(m, 7, 6, 6), 0.33333f * 3.0f);
}

TEST(DrawSphere, HollowBallLeavesItsInside)
{
    KSVGrid g;
    FillConstant(g, {14, 14, 14}, KSVGrid::bitDepth32, 7.0f);
    const KSVVector3f c{7.2f, 7.1f, 6.9f};
    ASSERT_EQ(Ball(g, c, 5.0f, 0.5f, 0.5f, 0), 0);
    EXPECT_EQ(At(g, 7, 7, 6), 7.0f);  // all three points within 2.5 cells
    EXPECT_EQ(At(g, 7, 7, 7), 7.0f);
    EXPECT_LT(At(g, 7, 7, 10), 7.0f);  // in the shell
}

TEST(DrawSphere, ChecksExitsAndTheDrawnFlag)
{
    KSVGrid empty;
    bool drawn = true;
    EXPECT_EQ(Ball(empty, {1, 1, 1}, 2, 0, 0, 0, &drawn), ksverr::kInvalidState);
    EXPECT_FALSE(drawn);

    KSVGrid g;
    FillConstant(g, {10, 10, 10}, KSVGrid::bitDepth32, 2.0f);
    const KSVGrid start(g);
    const KSVVector3f c{5.1f, 4.8f, 5.3f};
    auto draw = [&](float value, float weight, int mode, const G::__ControlStruct* wc, bool* d) {
        return g.DrawSphere(c, 3.0f, 0, 0, 0, value, nullptr, weight, wc, G::m_enum_drawModes(mode), G::falloff_none,
                            G::falloff_none, d);
    };
    // A weight clamped to 0 and value 0 in add mode return before any pass.
    drawn = true;
    EXPECT_EQ(draw(1.0f, -3.0f, 1, nullptr, &drawn), 0);
    EXPECT_FALSE(drawn);
    EXPECT_EQ(draw(0.0f, 1.0f, 2, nullptr, &drawn), 0);
    EXPECT_FALSE(drawn);
    EXPECT_EQ(Ball(g, c, 0.0f, 0, 0, 0, &drawn), 0);
    EXPECT_EQ(Ball(g, c, NAN, 0, 0, 0, &drawn), 0);
    EXPECT_EQ(Ball(g, {NAN, 1, 1}, 3.0f, 0, 0, 0, &drawn), 0);
    EXPECT_EQ(Ball(g, c, INFINITY, 0, 0, 0, &drawn), 0);
    EXPECT_FALSE(drawn);
    EXPECT_TRUE(SameCells(g, start));

    // A weight control that varies the weight: no exit; adding 0 changes no
    // cell, and the flag says the cells were reached.
    KSVGrid half;
    FillConstant(half, {10, 10, 10}, KSVGrid::bitDepth32, 0.5f);
    G::__ControlStruct wc = WeightGrid(half);
    EXPECT_EQ(draw(0.0f, 1.0f, 2, &wc, &drawn), 0);
    EXPECT_TRUE(drawn);
    EXPECT_TRUE(SameCells(g, start));

    // Mode 0 at weight 0.2 blends at weight 1 (as mode 1 at weight 5, held
    // to 1); mode 7 blends at its own weight.
    auto blend = [&](int mode, float weight) {
        KSVGrid m(start);
        EXPECT_EQ(m.DrawSphere(c, 3.0f, 0, 0, 0, 9.0f, nullptr, weight, nullptr, G::m_enum_drawModes(mode),
                               G::falloff_none, G::falloff_none, nullptr),
                  0);
        return m;
    };
    EXPECT_TRUE(SameCells(blend(0, 0.2f), blend(1, 5.0f)));
    EXPECT_TRUE(SameCells(blend(7, 0.2f), blend(1, 0.2f)));
    EXPECT_FALSE(SameCells(blend(7, 0.2f), blend(0, 0.2f)));
    // Under the weight grid of 0.5 a full cell blends halfway.
    KSVGrid w(start);
    ASSERT_EQ(w.DrawSphere(c, 3.0f, 0, 0, 0, 4.0f, nullptr, 1.0f, &wc, G::drawMode_blend, G::falloff_none,
                           G::falloff_none, nullptr),
              0);
    EXPECT_FLOAT_EQ(At(w, 5, 4, 5), 2.0f + 0.5f * 0.99999f * 2.0f);
}

TEST(DrawSphere, HugeRadiusCoversTheWholeGrid)
{
    KSVGrid g;
    FillConstant(g, {5, 4, 3}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(Ball(g, {2.3f, 1.7f, 1.2f}, 1e10f), 0);
    for (int64_t i = 0; i < g.cellCount; ++i) EXPECT_EQ(At(g, i), 0.33333f * 3.0f);
}

TEST(DrawSphere, LastLayerIsSkippedOnlyByTheSingleGridDraw)
{
    KSVGrid a, b;
    FillConstant(a, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(b, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    const KSVVector3f c{4.0f, 4.0f, 9.0f};  // c - r = 7.5: in the last layer
    bool drawn = true;
    EXPECT_EQ(Ball(a, c, 1.5f, 0, 0, 0, &drawn), 0);
    EXPECT_FALSE(drawn);
    EXPECT_EQ(a.GetCellContentSum(true), 0.0);
    KSVGrid* grids[1] = {&b};
    const float one = 1.0f;
    KSVGrid::DrawSphereGridArray_unsecure(grids, 1, c, 1.5f, 0, 0, 0, &one, 1.0f, G::drawMode_blend, G::falloff_none,
                                          G::falloff_none, &drawn);
    EXPECT_TRUE(drawn);
    EXPECT_GT(At(b, 4, 4, 7), 0.0f);
}

TEST(DrawSphereArray, WeightRuleGridsOfEachDepthAndTheFlag)
{
    const KSVVector3f c{3.4f, 3.6f, 3.5f};
    KSVGrid f, h, b, ref;
    FillConstant(f, {7, 7, 7}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(h, {7, 7, 7}, KSVGrid::bitDepth16, 0.0f);
    FillConstant(b, {7, 7, 7}, KSVGrid::bitDepth8, 0.0f);
    FillConstant(ref, {7, 7, 7}, KSVGrid::bitDepth32, 0.0f);
    KSVGrid* grids[3] = {&f, &h, &b};
    const float values[3] = {2.0f, 3.0f, 100.0f};
    bool drawn = true;

    // Mode 1 at weight 0: nothing; mode 0 at weight 0: drawn at weight 1.
    KSVGrid::DrawSphereGridArray_unsecure(grids, 3, c, 2.5f, 0, 0, 0, values, 0.0f, G::drawMode_blend,
                                          G::falloff_none, G::falloff_none, &drawn);
    EXPECT_FALSE(drawn);
    EXPECT_EQ(f.GetCellContentSum(true), 0.0);
    KSVGrid::DrawSphereGridArray_unsecure(grids, 3, c, 2.5f, 0, 0, 0, values, 0.0f, G::drawMode_set, G::falloff_none,
                                          G::falloff_none, &drawn);
    EXPECT_TRUE(drawn);
    ASSERT_EQ(ref.DrawSphere(c, 2.5f, 0, 0, 0, 2.0f, nullptr, 1.0f, nullptr, G::drawMode_blend, G::falloff_none,
                             G::falloff_none, nullptr),
              0);
    EXPECT_TRUE(SameCells(f, ref));
    // Each grid with its own value and depth.
    EXPECT_FLOAT_EQ(At(f, 3, 3, 3), 2.0f * 0.99999f);
    EXPECT_EQ(At(h, 3, 3, 3), KSVHalf(3.0f * 0.99999f).ToFloat());
    EXPECT_EQ(At(b, 3, 3, 3), 99.0f);

    // No grids still reports whether the sphere covers a cell.
    KSVGrid::DrawSphereGridArray_unsecure(grids, 0, c, 2.5f, 0, 0, 0, values, 1.0f, G::drawMode_add, G::falloff_none,
                                          G::falloff_none, &drawn);
    EXPECT_TRUE(drawn);
}

TEST(DrawSphereArray, WritesWhatTheSingleGridDrawWrites)
{
    // The array form walks only the cells within reach of each row; the
    // single-grid draw every cell of the bounding cube. Where both draw, the
    // cells agree to the bit.
    // Every pair of curves, fractions that open and close the ramps, radii
    // below the smallest drawn one and around one and a half cells; every
    // tenth sphere large in a larger grid (long rows, drawn on the team);
    // added and blended in turn. Small spheres on each packing of their lanes
    // the processor has.
    for (const ksvcpu::Level level : kPackings) {
        const ksvtest::ScopedLevel cap(level);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> pos(-3.0f, 12.0f), rad(0.2f, 7.0f), unit(-0.2f, 1.2f);
        std::uniform_real_distribution<float> far(-6.0f, 46.0f), large(6.0f, 22.0f);
        const G::m_enum_falloffTypes curves[] = {G::falloff_none, G::falloff_linear, G::falloff_root, G::falloff_square,
                                                 G::falloff_cube};
        for (int k = 0; k < 600; ++k) {
            const bool big = k % 10 == 9;
            const KSVVector3f c =
                big ? KSVVector3f{far(rng), far(rng), far(rng)} : KSVVector3f{pos(rng), pos(rng), pos(rng)};
            const float r = big ? large(rng) : k % 4 == 0 ? 1.5f : (k % 4 == 1 ? 0.5f * rad(rng) : rad(rng));
            const float fi = k < 150 ? 0.2f : unit(rng), fo = k < 150 ? 0.5f : unit(rng),
                        fe = k < 150 ? 0.7f : unit(rng);
            const G::m_enum_falloffTypes inner = k < 150 ? G::falloff_root : curves[k % 5],
                                         edge = k < 150 ? G::falloff_cube : curves[(k / 5) % 5];
            KSVGrid a, b;
            const KSVVector3i size = big ? KSVVector3i{40, 36, 38} : KSVVector3i{11, 10, 12};
            FillConstant(a, size, KSVGrid::bitDepth32, 0.25f);
            FillConstant(b, size, KSVGrid::bitDepth32, 0.25f);
            b.threadingMode = 1;
            bool da = false, db = false;
            const G::m_enum_drawModes mode = k % 2 ? G::drawMode_blend : G::drawMode_add;
            ASSERT_EQ(a.DrawSphere(c, r, fi, fo, fe, 3.0f, nullptr, 0.9f, nullptr, mode, inner, edge, &da), 0);
            KSVGrid* grids[1] = {&b};
            const float v = 3.0f;
            KSVGrid::DrawSphereGridArray_unsecure(grids, 1, c, r, fi, fo, fe, &v, 0.9f, mode, inner, edge, &db);
            if (!da) continue;  // the last layer, or nothing to draw
            EXPECT_TRUE(SameCells(a, b)) << k << " " << ksvcpu::LevelName(level);
        }
    }
}

TEST(DrawSphereArray, OneFloatGridDrawsWhatListedCellsDraw)
{
    // One float grid takes a small sphere's cells straight from its coverage
    // lanes; two float grids take them from the listed cells. Particle-like
    // spheres (around one and a half cells, centres on the 2^-14 cell
    // lattice, many over one another) into varied cells (NaN and -0 among
    // them), added and blended, each pair of curves; every eighth a large
    // sphere of which a sliver of columns reaches the grid (many rows, worked
    // out in several batches): the same bits and the same flag, on each
    // packing of the lanes.
    for (const ksvcpu::Level level : kPackings) {
        const ksvtest::ScopedLevel cap(level);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> pos(-1.5f, 11.5f), rad(0.3f, 2.2f), value(-2.0f, 2.0f);
        const G::m_enum_falloffTypes curves[] = {G::falloff_none, G::falloff_linear, G::falloff_root, G::falloff_square,
                                                 G::falloff_cube};
        const float fractions[] = {0.0f, 0.2f, 2.0f / 3.0f, 1.0f};
        KSVGrid one, two[2];
        FillRandom(one, {10, 11, 12}, KSVGrid::bitDepth32, 5);
        FillRandom(two[0], {10, 11, 12}, KSVGrid::bitDepth32, 5);
        FillRandom(two[1], {10, 11, 12}, KSVGrid::bitDepth32, 5);
        KSVGrid* single[1] = {&one};
        KSVGrid* pair[2] = {&two[0], &two[1]};
        for (int k = 0; k < 400; ++k) {
            auto at = [&] { return std::round(pos(rng) * 16384.0f) / 16384.0f; };
            KSVVector3f c{at(), at(), at()};
            float r = k % 3 == 0 ? 1.5f : rad(rng);
            if (k % 8 == 7) {
                r = 2.0f * rad(rng) + 2.0f;
                c.x = std::round((0.5f - r + 0.25f * pos(rng)) * 16384.0f) / 16384.0f;
            }
            const float v = value(rng), fi = fractions[k % 4], fo = fractions[(k / 4) % 4],
                        fe = fractions[(k / 2) % 4];
            const G::m_enum_falloffTypes inner = curves[k % 5], edge = curves[(k / 5) % 5];
            const G::m_enum_drawModes mode = k % 3 == 1 ? G::drawMode_blend : G::drawMode_add;
            const float values[2] = {v, v};
            bool d1 = false, d2 = true;
            KSVGrid::DrawSphereGridArray_unsecure(single, 1, c, r, fi, fo, fe, values, 0.8f, mode, inner, edge, &d1);
            KSVGrid::DrawSphereGridArray_unsecure(pair, 2, c, r, fi, fo, fe, values, 0.8f, mode, inner, edge, &d2);
            EXPECT_EQ(d1, d2) << k;
            ASSERT_TRUE(SameCells(one, two[0])) << k << " " << ksvcpu::LevelName(level);
            ASSERT_TRUE(SameCells(one, two[1])) << k << " " << ksvcpu::LevelName(level);
        }
    }
}

TEST(DrawSphereArray, LanesAgreeWithThePlainRoadOnBordersAndExtremes)
{
    // Centres on cell borders and middles and one float off them, radii on
    // half cells and one float off 1.5, tiny, huge and not finite: the lanes
    // (a run of one sphere and the array draw, each packing the processor
    // has) draw what the single-grid draw's plain cell walk draws, added and
    // blended, with each edge curve and a fraction that closes the edge ramp.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float parts[] = {0.0f, 0.5f, 0.25f, std::nextafter(1.0f, 0.0f), std::nextafter(0.5f, 0.0f),
                           std::nextafter(0.5f, 1.0f), 1e-7f};
    const float radii[] = {0.5f,  1.0f,  1.5f,  2.0f,  2.5f, std::nextafter(1.5f, 0.0f), std::nextafter(1.5f, 2.0f),
                           1e-30f, 1e-3f, 1e30f, nan,   inf};
    const G::m_enum_falloffTypes curves[] = {G::falloff_linear, G::falloff_none, G::falloff_root, G::falloff_square,
                                             G::falloff_cube};
    const KSVVector3i size{12, 11, 13};
    for (const ksvcpu::Level level : kPackings) {
        const ksvtest::ScopedLevel cap(level);
        for (int i = 0; i < 49; ++i)
            for (int k = 0; k < int(std::size(radii)); ++k) {
                const KSVVector3f c{5.0f + parts[i % 7], 4.0f + parts[i / 7], 6.0f + parts[(3 * i + k) % 7]};
                const float r = radii[k], fe = i % 5 == 4 ? 1.0f : 2.0f / 3.0f;
                const G::m_enum_falloffTypes edge = curves[(i + k) % 5];
                const G::m_enum_drawModes mode = (i + k) % 2 ? G::drawMode_blend : G::drawMode_add;
                const float v = 1.75f;
                KSVGrid plain, lanes, run;
                for (KSVGrid* g : {&plain, &lanes, &run}) FillConstant(*g, size, KSVGrid::bitDepth32, 0.25f);
                bool dl = false, dr = false;
                ASSERT_EQ(plain.DrawSphere(c, r, 0.0f, 0.0f, fe, v, nullptr, 0.8f, nullptr, mode, G::falloff_none,
                                           edge, nullptr),
                          0);
                KSVGrid* grids[1] = {&lanes};
                KSVGrid::DrawSphereGridArray_unsecure(grids, 1, c, r, 0.0f, 0.0f, fe, &v, 0.8f, mode, G::falloff_none,
                                                      edge, &dl);
                const ksvgrid::RunSphere one{c, r, fe, v, 0.8f};
                ksvgrid::DrawSphereRun(run, &one, 1, mode, edge, &dr);
                EXPECT_TRUE(SameCells(lanes, run)) << i << " " << k;
                EXPECT_EQ(dl, dr) << i << " " << k;
                EXPECT_TRUE(SameCells(plain, lanes)) << i << " radius " << r << " " << ksvcpu::LevelName(level);
            }
    }
}

TEST(DrawSphere3D, RadialValuesRotationAndChecks)
{
    KSVGrid x, y, z;
    for (KSVGrid* g : {&x, &y, &z}) FillConstant(*g, {9, 9, 9}, KSVGrid::bitDepth32, 0.0f);
    const KSVVector3f c{4.5f, 4.5f, 4.5f};
    auto draw = [&](float vx, const G::__ControlStruct* rot, bool radial) {
        return KSVGrid::DrawSphere3D(x, y, z, c, 3.0f, 0, 0, 0, vx, nullptr, 1.0f, nullptr, 1.0f, nullptr, rot, 1.0f,
                                     nullptr, 1.0f, nullptr, 1.0f, nullptr, G::drawMode_blend, G::falloff_none,
                                     G::falloff_none, radial);
    };
    // Values (1, 1, 1) along the direction to the centre: negative x on the +x side.
    ASSERT_EQ(draw(1.0f, nullptr, true), 0);
    EXPECT_LT(At(x, 5, 4, 4), 0.0f);
    EXPECT_EQ(At(y, 5, 4, 4), 0.0f);
    EXPECT_GT(At(x, 3, 4, 4), 0.0f);
    for (KSVGrid* g : {&x, &y, &z}) EXPECT_EQ(At(*g, 4, 4, 4), 0.0f);  // the centre cell: no direction

    // A rotation control that varies through its weight grid alone has no
    // direction: a turn of 60 degrees halves the value; a NaN angle turns nothing.
    for (KSVGrid* g : {&x, &y, &z}) FillConstant(*g, {9, 9, 9}, KSVGrid::bitDepth32, 0.0f);
    KSVGrid ones;
    FillConstant(ones, {9, 9, 9}, KSVGrid::bitDepth32, 1.0f);
    G::__ControlStruct rot = WeightGrid(ones, 1.0f, 4);  // angle times 1
    rot.noiseAngle = 60.0f;
    ASSERT_EQ(draw(4.0f, &rot, false), 0);
    EXPECT_NEAR(At(x, 4, 4, 4), 0.5f * 4.0f * 0.66666f, 1e-5f);
    EXPECT_NEAR(At(y, 4, 4, 4), 0.5f * 1.0f * 0.66666f, 1e-5f);
    for (KSVGrid* g : {&x, &y, &z}) FillConstant(*g, {9, 9, 9}, KSVGrid::bitDepth32, 0.0f);
    rot.noiseAngle = NAN;
    ASSERT_EQ(draw(4.0f, &rot, false), 0);
    EXPECT_FLOAT_EQ(At(x, 4, 4, 4), 4.0f * 0.66666f);

    KSVGrid odd, half;
    FillConstant(odd, {9, 9, 8}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(half, {9, 9, 9}, KSVGrid::bitDepth16, 0.0f);
    const G::__ControlStruct* none = nullptr;
    EXPECT_EQ(KSVGrid::DrawSphere3D(x, y, odd, c, 3, 0, 0, 0, 1, none, 1, none, 1, none, none, 1, none, 1, none, 1,
                                    none, G::drawMode_blend, G::falloff_none, G::falloff_none, false),
              ksverr::kResolutionsDontMatch);
    EXPECT_EQ(KSVGrid::DrawSphere3D(x, y, half, c, 3, 0, 0, 0, 1, none, 1, none, 1, none, none, 1, none, 1, none, 1,
                                    none, G::drawMode_blend, G::falloff_none, G::falloff_none, false),
              ksverr::kBitDepthsDontMatch);
}

TEST(DrawSphereSet, SpheresInTurnFactorsAndChecks)
{
    KSVGrid one, two;
    FillConstant(one, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(two, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
    const KSVVector3f pos[2] = {{5.2f, 4.9f, 5.1f}, {5.2f, 4.9f, 5.1f}};
    const float radii[2] = {1.5f, 1.5f};
    auto set = [&](KSVGrid& g, const float* wf, int count, float scale) {
        return g.DrawSphereSet(pos, radii, scale, nullptr, wf, count, 1.5f, nullptr, 1.0f, nullptr, G::drawMode_add,
                               0, 0, 0, G::falloff_none, G::falloff_none);
    };
    // Two identical spheres add twice; a radius scale of 2 draws 3-cell spheres.
    ASSERT_EQ(set(two, nullptr, 2, 2.0f), 0);
    ASSERT_EQ(set(one, nullptr, 1, 2.0f), 0);
    for (int64_t i = 0; i < one.cellCount; ++i) EXPECT_EQ(At(two, i), At(one, i) + At(one, i));
    ASSERT_EQ(one.DrawSphere(pos[0], 3.0f, 0, 0, 0, 1.5f, nullptr, 1.0f, nullptr, G::drawMode_add, G::falloff_none,
                             G::falloff_none, nullptr),
              0);
    EXPECT_TRUE(SameCells(one, two));
    // A weight factor of 0 skips its sphere.
    const float wf[2] = {1.0f, 0.0f};
    KSVGrid three;
    FillConstant(three, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(set(three, wf, 2, 2.0f), 0);
    FillConstant(one, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(set(one, nullptr, 1, 2.0f), 0);
    EXPECT_TRUE(SameCells(three, one));

    EXPECT_EQ(set(one, nullptr, 0, 1.0f), 0);
    EXPECT_EQ(set(one, nullptr, 2, 0.0f), 0);
    EXPECT_EQ(one.DrawSphereSet(nullptr, radii, 1, nullptr, nullptr, 2, 1, nullptr, 1, nullptr, G::drawMode_add, 0, 0,
                                0, G::falloff_none, G::falloff_none),
              ksverr::kNullPointer);

    // The vector set: per-sphere value vectors; 76 for a mismatched triple.
    KSVGrid x, y, z, odd;
    for (KSVGrid* g : {&x, &y, &z}) FillConstant(*g, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(odd, {10, 10, 9}, KSVGrid::bitDepth32, 0.0f);
    const KSVVector3f vv[2] = {{1, 2, 3}, {0, 0, 0}};
    const G::__ControlStruct* none = nullptr;
    ASSERT_EQ(KSVGrid::DrawSphereSet3D(x, y, z, pos, radii, 2.0f, vv, nullptr, 1, 1, none, 1, none, 1, none, none, 1,
                                       none, 1, none, 1, none, G::drawMode_add, 0, 0, 0, G::falloff_none,
                                       G::falloff_none, false),
              0);
    EXPECT_EQ(At(z, 5, 4, 5), 3.0f * At(x, 5, 4, 5));
    EXPECT_GT(At(x, 5, 4, 5), 0.9f);
    EXPECT_EQ(KSVGrid::DrawSphereSet3D(x, y, odd, pos, radii, 1, nullptr, nullptr, 1, 1, none, 1, none, 1, none, none,
                                       1, none, 1, none, 1, none, G::drawMode_add, 0, 0, 0, G::falloff_none,
                                       G::falloff_none, false),
              ksverr::kResolutionsDontMatch);
}

TEST(DrawSphere, ThreadedAndInlineDrawsGiveIdenticalCells)
{
    for (Depth d : kDepths) {
        KSVGrid start;
        FillRandom(start, {24, 20, 18}, d, 5);
        G::__ControlStruct fall = Sphere({12, 10, 9}, 8, 0.7f, 2);
        ExpectThreadIdentical(start, [&](KSVGrid& g) {
            return g.DrawSphere({12.3f, 9.8f, 9.1f}, 9.0f, 0.2f, 0.6f, 0.8f, 1.25f, nullptr, 0.8f, &fall,
                                G::drawMode_add, G::falloff_root, G::falloff_square, nullptr);
        }, "DrawSphere");
        ExpectThreadIdentical(start, [&](KSVGrid& g) {
            KSVGrid* grids[2] = {&g, &g};
            const float values[2] = {0.5f, -1.0f};
            KSVGrid::DrawSphereGridArray_unsecure(grids, 2, {11, 10, 9}, 12.0f, 0, 0.3f, 0, values, 0.6f,
                                                  G::drawMode_blend, G::falloff_cube, G::falloff_none, nullptr);
            return 0;
        }, "array");
        ExpectThreadIdentical(start, [&](KSVGrid& g) {
            const G::__ControlStruct* none = nullptr;
            return KSVGrid::DrawSphere3D(g, g, g, {12, 10, 9}, 10.0f, 0, 0, 0, 1, none, 2, none, 3, none, none, 1,
                                         none, 0.5f, none, 1, none, G::drawMode_blend, G::falloff_none,
                                         G::falloff_none, true);
        }, "DrawSphere3D");
    }
}
