// Boxes and ellipsoids: the ray axes agree, thin boxes, sampling, ramps,
// checks, the array form and threaded draws.
#include <algorithm>
#include <climits>
#include <cmath>
#include <random>

#include "grid/raster/draw_util.h"
#include "ksvlib/foundation/KSVBox.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using namespace gridtest;
using namespace drawtest;

namespace {

using G = KSVGrid;

// A box of the given sizes around centre, turned by `degrees` about z then
// by half of it about x.
KSVBox MakeBox(KSVVector3f centre, KSVVector3f sizes, float degrees)
{
    const float a = degrees * 3.14159265f / 180.0f, b = 0.5f * a;
    const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    // Rows are the box axes: Rz then Rx.
    const KSVMatrix3f rot{ca, sa, 0, -sa * cb, ca * cb, sb, sa * sb, -ca * sb, cb};
    KSVBox box;
    box.Set(KSVVector3f{-0.5f * sizes.x, -0.5f * sizes.y, -0.5f * sizes.z},
            KSVVector3f{0.5f * sizes.x, 0.5f * sizes.y, 0.5f * sizes.z}, KSVVector3f{1, 1, 1}, rot, centre);
    return box;
}

struct BoxArgs
{
    float inner = 0, outer = 0, edge = 0;
    float value = 1, weight = 1;
    int mode = G::drawMode_blend, innerFalloff = 0, edgeFalloff = 0;
    bool ellipsoid = false;
    int rayAxis = 0, samplesA = 3, samplesB = 3, coarse = 8, fine = 2;
    bool keepThin = false;
};

int Draw(KSVGrid& g, const KSVBox& box, const BoxArgs& a, bool* drawn = nullptr,
         const G::__ControlStruct* weightControl = nullptr)
{
    return g.DrawKSVBox(box, a.inner, a.outer, a.edge, a.value, nullptr, a.weight, weightControl,
                        G::m_enum_drawModes(a.mode), G::m_enum_falloffTypes(a.innerFalloff),
                        G::m_enum_falloffTypes(a.edgeFalloff), a.ellipsoid, a.rayAxis, a.samplesA, a.samplesB,
                        a.coarse, a.fine, a.keepThin, drawn);
}

}  // namespace

TEST(DrawBox, EveryRayAxisWritesTheSameCells)
{
    for (bool ellipsoid : {false, true}) {
        const KSVBox box = MakeBox({6.3f, 5.8f, 6.1f}, {7.0f, 3.5f, 5.0f}, 33.0f);
        KSVGrid ref;
        FillConstant(ref, {13, 12, 12}, KSVGrid::bitDepth32, 0.0f);
        BoxArgs a;
        a.ellipsoid = ellipsoid;
        a.edge = 0.6f;
        a.edgeFalloff = 2;
        a.inner = 0.1f;
        a.outer = 0.3f;
        a.innerFalloff = 3;
        a.rayAxis = 0;
        ASSERT_EQ(Draw(ref, box, a), 0);
        int written = 0;
        for (int axis : {-2, -1, 1, 2}) {
            KSVGrid g;
            FillConstant(g, {13, 12, 12}, KSVGrid::bitDepth32, 0.0f);
            a.rayAxis = axis;
            ASSERT_EQ(Draw(g, box, a), 0);
            written = 0;
            for (int64_t i = 0; i < g.cellCount; ++i) {
                EXPECT_EQ(At(g, i) != 0.0f, At(ref, i) != 0.0f) << axis << " cell " << i;
                EXPECT_NEAR(At(g, i), At(ref, i), 1e-5f);
                written += At(g, i) != 0.0f;
            }
        }
        EXPECT_GT(written, 50);
    }
}

// The coverage of the cell centred at p by the plain sample loop, with the
// box coordinates computed directly (the draw accumulates them along a run).
double PlainCoverage(const KSVBox& box, KSVVector3f p, const BoxArgs& a, const int n[3], bool ellipsoid)
{
    const float s[3] = {box.sizes.x, box.sizes.y, box.sizes.z};
    const KSVVector3f q = p - box.centre;
    const float* ax = &box.axes.m0;
    const float c[3] = {(q.x * ax[0] + q.y * ax[1] + q.z * ax[2]) / s[0],
                        (q.x * ax[3] + q.y * ax[4] + q.z * ax[5]) / s[1],
                        (q.x * ax[6] + q.y * ax[7] + q.z * ax[8]) / s[2]};
    const float fi = a.inner, fo = std::fmax(a.inner, a.outer), fe = a.edgeFalloff ? a.edge : 1.0f;
    double sum = 0.0;
    for (int k2 = 0; k2 < n[2]; ++k2)
        for (int k1 = 0; k1 < n[1]; ++k1)
            for (int k0 = 0; k0 < n[0]; ++k0) {
                const int k[3] = {k0, k1, k2};
                float U[3];
                for (int i = 0; i < 3; ++i) U[i] = c[i] + (k[i] - 0.5f * (n[i] - 1)) * (1.0f / (n[i] * s[i]));
                const double q2 = double(U[0]) * U[0] + double(U[1]) * U[1] + double(U[2]) * U[2];
                const double m = std::fmax(std::fabs(U[0]), std::fmax(std::fabs(U[1]), std::fabs(U[2])));
                const double r = ellipsoid ? 2.0 * std::sqrt(q2) : 2.0 * m;
                if (r > 1.0) continue;
                double g = r <= fi ? 0.0 : (a.innerFalloff == 0 || r >= fo ? 1.0 : (r - fi) / (fo - fi));
                if (a.innerFalloff == 3) g = g * g;
                double h = r <= fe ? 1.0 : 1.0 - (r - fe) / (1.0 - fe);
                sum += g * h;
            }
    return sum / (n[0] * n[1] * n[2]);
}

TEST(DrawBox, CoverageIsTheMeanOfTheSamples)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pos(3.0f, 7.0f), size(0.8f, 6.0f), angle(0.0f, 90.0f);
    for (int k = 0; k < 40; ++k) {
        const KSVBox box = MakeBox({pos(rng), pos(rng), pos(rng)}, {size(rng), size(rng), size(rng)}, angle(rng));
        BoxArgs a;
        a.ellipsoid = k % 2 == 0;
        a.samplesA = a.samplesB = 1 + k % 4;
        a.inner = (k % 3) * 0.2f;
        a.outer = a.inner + 0.3f;
        a.innerFalloff = k % 5 == 0 ? 3 : 0;
        a.edge = 0.5f;
        a.edgeFalloff = k % 4 == 1 ? 0 : 2;
        a.rayAxis = k % 5 - 2;
        KSVGrid g;
        FillConstant(g, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
        ASSERT_EQ(Draw(g, box, a), 0);
        const int n[3] = {a.samplesA, a.samplesA, a.samplesA};
        const KSVVector3i lo{std::max(0, int(box.boundsMin.x)), std::max(0, int(box.boundsMin.y)),
                             std::max(0, int(box.boundsMin.z))};
        const KSVVector3i hi{std::min(9, int(box.boundsMax.x)), std::min(9, int(box.boundsMax.y)),
                             std::min(9, int(box.boundsMax.z))};
        for (int z = 0; z < 10; ++z)
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 10; ++x) {
                    const bool in = x >= lo.x && x <= hi.x && y >= lo.y && y <= hi.y && z >= lo.z && z <= hi.z;
                    const double cov = in ? PlainCoverage(box, {x + 0.5f, y + 0.5f, z + 0.5f}, a, n, a.ellipsoid) : 0;
                    EXPECT_NEAR(At(g, x, y, z), cov, 2e-5) << k << " " << x << " " << y << " " << z;
                }
    }
}

TEST(DrawBox, ThinBoxesAreDrawnOnePointFiveCellsThickAtTheVolumeRatio)
{
    const KSVBox thin = MakeBox({5.2f, 5.1f, 4.9f}, {4.0f, 0.5f, 3.0f}, 20.0f);
    const KSVBox grown = MakeBox({5.2f, 5.1f, 4.9f}, {4.0f, 1.5f, 3.0f}, 20.0f);
    KSVGrid a, b;
    FillConstant(a, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(b, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
    BoxArgs args;
    args.mode = G::drawMode_set;  // weight 1, then a third of it
    args.keepThin = true;
    ASSERT_EQ(Draw(a, thin, args), 0);
    args.mode = G::drawMode_blend;
    args.weight = 1.0f / 3.0f;
    args.keepThin = false;
    ASSERT_EQ(Draw(b, grown, args), 0);
    double sum = 0.0;
    for (int64_t i = 0; i < a.cellCount; ++i) {
        EXPECT_NEAR(At(a, i), At(b, i), 1e-6f);
        sum += At(a, i);
    }
    EXPECT_GT(sum, 1.0);
}

TEST(DrawBox, SamplingRampsAndWeights)
{
    // Size 4 at cell size 1: the run steps of a quarter add up exactly, so the
    // middle cell's middle sample lies on the centre.
    const KSVBox box = MakeBox({5.5f, 5.5f, 5.5f}, {4.0f, 4.0f, 4.0f}, 0.0f);
    KSVGrid g;
    FillConstant(g, {11, 11, 11}, KSVGrid::bitDepth32, 2.0f);
    const KSVGrid start(g);
    BoxArgs a;
    a.mode = G::drawMode_set;
    a.weight = 0.2f;
    a.value = 9.0f;
    a.edge = 0.3f;  // ignored without an edge falloff
    ASSERT_EQ(Draw(g, box, a), 0);
    // Fully inside: the value exactly (mode 0 blends at weight 1). The centre
    // cell's middle sample weighs 0 (inner start 0), so it is a little short.
    EXPECT_EQ(At(g, 4, 6, 5), 9.0f);
    EXPECT_LT(At(g, 5, 5, 5), 9.0f);
    EXPECT_GT(At(g, 5, 5, 5), 8.0f);
    // One sample per axis at the centre: that cell keeps its value.
    KSVGrid c(start);
    a.samplesA = a.samplesB = 1;
    ASSERT_EQ(Draw(c, box, a), 0);
    EXPECT_EQ(At(c, 5, 5, 5), 2.0f);
    EXPECT_EQ(At(c, 4, 5, 5), 9.0f);

    // Sample bounds are held to 1..5 in either order.
    KSVGrid p(start), q(start);
    a.samplesA = 9;
    a.samplesB = -3;
    a.coarse = 4;
    a.fine = 1;
    ASSERT_EQ(Draw(p, box, a), 0);
    a.samplesA = 1;
    a.samplesB = 5;
    ASSERT_EQ(Draw(q, box, a), 0);
    EXPECT_TRUE(SameCells(p, q));

    // A hard hollow to 0.4 of the radius: the middle keeps its value.
    KSVGrid h(start);
    a.samplesA = a.samplesB = 1;
    a.inner = 0.4f;
    a.outer = 0.9f;
    ASSERT_EQ(Draw(h, box, a), 0);
    EXPECT_EQ(At(h, 5, 5, 5), 2.0f);
    EXPECT_EQ(At(h, 5, 5, 4), 9.0f);

    // The edge ramp falls toward the surface: the outer layer gets less.
    KSVGrid e(start);
    a.samplesA = a.samplesB = 2;
    a.inner = 0;
    a.edge = 0.5f;
    a.edgeFalloff = 2;
    a.mode = G::drawMode_add;
    a.weight = 1.0f;
    a.value = 1.0f;
    ASSERT_EQ(Draw(e, box, a), 0);
    EXPECT_EQ(At(e, 5, 5, 5), 3.0f);
    EXPECT_FLOAT_EQ(At(e, 5, 5, 3), 2.125f);
}

// The sample counts' size bounds over the whole int range: a fine bound of
// INT_MAX samples every box as finely as any bound past its size (where
// h + 1 overflowed), a coarse bound at or below the fine one steps from the
// most samples to the fewest at once.
TEST(DrawBox, SampleSizeBoundsOverTheIntRange)
{
    const KSVBox box = MakeBox({5.5f, 5.5f, 5.5f}, {4.0f, 3.0f, 5.0f}, 20.0f);
    auto draw = [&](int coarse, int fine) {
        KSVGrid g;
        FillConstant(g, {11, 11, 11}, KSVGrid::bitDepth32, 0.0f);
        BoxArgs a;
        a.mode = G::drawMode_add;
        a.samplesA = 1;
        a.samplesB = 5;
        a.coarse = coarse;
        a.fine = fine;
        EXPECT_EQ(Draw(g, box, a), 0);
        return g;
    };
    const KSVGrid finest = draw(1001, 1000), coarsest = draw(2, 1);
    EXPECT_FALSE(SameCells(finest, coarsest));
    const struct
    {
        int coarse, fine;
        const KSVGrid& like;
    } cases[] = {{INT_MAX, INT_MAX, finest}, {INT_MIN, INT_MAX, finest}, {INT_MAX, INT_MIN, finest},
                 {INT_MAX, -1, finest},      {INT_MIN, INT_MIN, coarsest}, {-1, INT_MIN, coarsest}};
    for (const auto& c : cases) EXPECT_TRUE(SameCells(draw(c.coarse, c.fine), c.like)) << c.coarse << ", " << c.fine;
}

TEST(DrawBox, ChecksAndEarlyReturns)
{
    KSVGrid g;
    FillConstant(g, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    const KSVGrid start(g);
    BoxArgs a;
    bool drawn = true;
    KSVGrid empty;
    EXPECT_EQ(Draw(empty, MakeBox({4, 4, 4}, {2, 2, 2}, 0), a, &drawn), ksverr::kInvalidState);
    EXPECT_FALSE(drawn);
    const struct
    {
        KSVVector3f centre, sizes;
        int rayAxis;
        int code;
    } cases[] = {
        {{4, 4, 4}, {2, 0, 2}, 0, 0},          // no size
        {{4, 4, 4}, {2, 2, 2}, 3, 7},          // a bad ray axis on a box that is drawn
        {{40, 4, 4}, {2, 2, 2}, 3, 0},         // the same outside the grid
        {{4, 4, 8.1f}, {2, 2, 2}, 0, 0},       // bounds start in the last layer
        {{4, 4, -1.0f}, {2, 2, 2}, 0, 0},      // bounds end at the grid's minimum
        {{NAN, 4, 4}, {2, 2, 2}, 0, 0},        // no finite bounds
        {{4, 4, 4}, {2, 2, INFINITY}, 0, 0},   // no finite bounds
    };
    for (const auto& c : cases) {
        a.rayAxis = c.rayAxis;
        EXPECT_EQ(Draw(g, MakeBox(c.centre, c.sizes, 0), a, &drawn), c.code) << c.centre.x;
        EXPECT_FALSE(drawn);
    }
    a.rayAxis = 0;
    a.weight = -1.0f;
    EXPECT_EQ(Draw(g, MakeBox({4, 4, 4}, {2, 2, 2}, 0), a, &drawn), 0);
    a.weight = 1.0f;
    a.mode = G::drawMode_add;
    a.value = 0.0f;
    EXPECT_EQ(Draw(g, MakeBox({4, 4, 4}, {2, 2, 2}, 0), a, &drawn), 0);
    EXPECT_FALSE(drawn);
    EXPECT_TRUE(SameCells(g, start));

    // A weight grid that is 0 on one half leaves that half alone, even in mode 0.
    KSVGrid w;
    FillConstant(w, {8, 8, 8}, KSVGrid::bitDepth32, 1.0f);
    for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 4; ++x) Poke(w, x, y, z, 0.0f);
    G::__ControlStruct wc = WeightGrid(w);
    a.mode = G::drawMode_set;
    a.value = 5.0f;
    ASSERT_EQ(Draw(g, MakeBox({4, 4, 4}, {4, 4, 4}, 0), a, &drawn, &wc), 0);
    EXPECT_TRUE(drawn);
    EXPECT_EQ(At(g, 3, 4, 4), 0.0f);
    EXPECT_EQ(At(g, 4, 4, 4), 5.0f);
}

TEST(DrawBoxArray, WeightRuleDepthsAndTheFlag)
{
    const KSVBox box = MakeBox({4.1f, 3.8f, 4.3f}, {3.0f, 2.5f, 3.5f}, 15.0f);
    KSVGrid f, b, ref;
    FillConstant(f, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(b, {8, 8, 8}, KSVGrid::bitDepth8, 0.0f);
    FillConstant(ref, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    KSVGrid* grids[2] = {&f, &b};
    const float values[2] = {3.0f, 100.0f};
    bool drawn = true;
    auto array = [&](int count, float weight, int mode) {
        KSVGrid::DrawKSVBoxGridArray_unsecure(grids, count, box, 0, 0, 0.5f, values, weight, G::m_enum_drawModes(mode),
                                              G::falloff_none, G::falloff_linear, true, -2, 2, 4, 6, 1, true, &drawn);
    };
    array(2, 0.0f, G::drawMode_blend);
    EXPECT_FALSE(drawn);
    EXPECT_EQ(f.GetCellContentSum(true), 0.0);
    array(2, 0.0f, G::drawMode_set);
    EXPECT_TRUE(drawn);
    BoxArgs a;
    a.value = 3.0f;
    a.edge = 0.5f;
    a.edgeFalloff = 2;
    a.ellipsoid = true;
    a.rayAxis = -2;
    a.samplesA = 2;
    a.samplesB = 4;
    a.coarse = 6;
    a.fine = 1;
    a.keepThin = true;
    ASSERT_EQ(Draw(ref, box, a), 0);
    EXPECT_TRUE(SameCells(f, ref));
    EXPECT_NEAR(At(b, 4, 4, 4), 100.0f * At(f, 4, 4, 4) / 3.0f, 1.0f);  // its own value and depth
    EXPECT_GT(At(b, 4, 4, 4), 10.0f);
    array(0, 1.0f, G::drawMode_add);
    EXPECT_TRUE(drawn);
}

TEST(DrawBox, ThreadedAndInlineDrawsGiveIdenticalCells)
{
    const KSVBox box = MakeBox({12.2f, 10.1f, 9.3f}, {20.0f, 14.0f, 12.0f}, 25.0f);
    for (Depth d : kDepths) {
        KSVGrid start;
        FillRandom(start, {24, 20, 18}, d, 9);
        G::__ControlStruct fall = Sphere({12, 10, 9}, 8, 0.7f, 2);
        for (int axis : {0, 1, 2}) {
            ExpectThreadIdentical(start, [&](KSVGrid& g) {
                return g.DrawKSVBox(box, 0.1f, 0.5f, 0.7f, 1.5f, nullptr, 0.9f, &fall, G::drawMode_add,
                                    G::falloff_square, G::falloff_root, axis == 1, axis, 2, 2, 8, 2, false, nullptr);
            }, "DrawKSVBox");
        }
        ExpectThreadIdentical(start, [&](KSVGrid& g) {
            KSVGrid* grids[1] = {&g};
            const float v = -0.5f;
            KSVGrid::DrawKSVBoxGridArray_unsecure(grids, 1, box, 0, 0, 0.5f, &v, 0.7f, G::drawMode_blend,
                                                  G::falloff_none, G::falloff_linear, true, -1, 1, 2, 8, 2, false,
                                                  nullptr);
            return 0;
        }, "array");
    }
}

// Grids laid on one lattice, as the particle surfacer's tiles are: the same
// ellipsoid, its centre given in each grid's own cells (on a 2^-14 lattice,
// exact there), must give the same bits on the cells the grids share,
// wherever either grid's edge cuts it and whichever way the runs go.
TEST(DrawBoxArray, GridsOnOneLatticeAgreeOnSharedCells)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), pos(-5.0f, 25.0f), size(0.2f, 12.0f), edge(0.0f, 1.0f);
    const int offsets[][3] = {{7, -5, 11}, {-12, 3, 0}, {19, 19, -19}, {0, 0, 13}};
    auto onLattice = [](float v) { return std::round(v * 16384.0f) / 16384.0f; };
    int shared = 0;
    for (int k = 0; k < 600; ++k) {
        float q[4] = {u(rng), u(rng), u(rng), u(rng)};
        const float l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (float& x : q) x /= l;
        const float w = q[0], x = q[1], y = q[2], z = q[3];
        const KSVMatrix3f rot{1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
                              2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
                              2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
        // Now and then one far longer than the grids (runs restart their coordinates).
        const float R = 0.5f * size(rng) * (k % 10 == 0 ? 60.0f : 1.0f);
        const KSVVector3f scale{size(rng) / 6.0f, size(rng) / 6.0f, size(rng) / 6.0f};
        const KSVVector3f centre{onLattice(pos(rng)), onLattice(pos(rng)), onLattice(pos(rng))};
        const int* o = offsets[k % 4];
        const KSVVector3f shift{float(o[0]), float(o[1]), float(o[2])};
        KSVGrid a, b;
        FillConstant(a, {20, 20, 20}, KSVGrid::bitDepth32, 0.0f);
        FillConstant(b, {20, 20, 20}, KSVGrid::bitDepth32, 0.0f);
        const int rayAxis = k % 5 - 2;
        const float fe = k % 3 ? edge(rng) : 0.0f;
        auto draw = [&](KSVGrid& g, const KSVVector3f& at) {
            KSVBox box;
            box.Set(KSVVector3f{R, R, R}, KSVVector3f{-R, -R, -R}, scale, rot, at);
            KSVGrid* grids[1] = {&g};
            const float value = 1.0f;
            KSVGrid::DrawKSVBoxGridArray_unsecure(grids, 1, box, 0, 0, fe, &value, 0.8f, G::drawMode_add,
                                                  G::falloff_none, G::m_enum_falloffTypes(k % 4), true, rayAxis,
                                                  1 + k % 3, 3 + k % 3, 14, 1 + k % 7, true, nullptr);
        };
        draw(a, centre);
        draw(b, centre - shift);
        for (int cz = 0; cz < 20; ++cz)
            for (int cy = 0; cy < 20; ++cy)
                for (int cx = 0; cx < 20; ++cx) {
                    const int bx = cx - o[0], by = cy - o[1], bz = cz - o[2];
                    if (bx < 0 || by < 0 || bz < 0 || bx >= 20 || by >= 20 || bz >= 20) continue;
                    const uint32_t va = FloatBits(a, Index(a, cx, cy, cz)), vb = FloatBits(b, Index(b, bx, by, bz));
                    ASSERT_EQ(va, vb) << "box " << k << " cell " << cx << " " << cy << " " << cz;
                    shared += va != 0;
                }
    }
    EXPECT_GT(shared, 5000);
}
