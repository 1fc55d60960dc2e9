// Advection: the semi-Lagrangian trace and sampling, MacCormack's estimate and
// limiter, the dispatch with its in-place road, and the trio.
#include <cmath>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

// Sl maps onto AdvectSemiLangrange as dst, src, dt, control, blend, limit, then the three velocity
// components; blend and limit default to 0 and the control to none.
int Sl(KSVGrid& dst, KSVGrid& src, Velocity& v, float dt, float blend = 0.0f, float limit = 0.0f,
       const KSVGrid::__ControlStruct* ctl = nullptr)
{
    return dst.AdvectSemiLangrange(src, dt, ctl, blend, limit, v.x, v.y, v.z);
}

// Mc passes 0 in the slot after strength and null for both scratch records; strength is required,
// obstacle and limit default to none and 0.
int Mc(KSVGrid& dst, KSVGrid& src, Velocity& v, float dt, float strength, KSVGrid* obstacle = nullptr,
       float limit = 0.0f, const KSVGrid::__ControlStruct* ctl = nullptr)
{
    return dst.AdvectMacCormack(src, dt, ctl, strength, 0.0f, limit, v.x, v.y, v.z, obstacle, nullptr, nullptr);
}

// Coord gives the x, y or z index for component 0, 1 or 2 as a float; a source filled with it
// reads back, by linear sampling, the point it was sampled at.
float Coord(int c, int x, int y, int z) { return float(c == 0 ? x : (c == 1 ? y : z)); }

// A swirl that carries values across cells in every direction.
Velocity Swirl(KSVVector3i res, Depth d)
{
    // The x part depends on y and z, y on x and z, z on x and y, so no component is uniform and
    // traces fall between cells.
    return Velocity(
        res, d, [](int, int y, int z) { return 0.6f * std::sin(0.5f * y) + 0.1f * z; },
        [](int x, int, int z) { return -0.7f * std::cos(0.4f * x) + 0.05f * z; },
        [](int x, int y, int) { return 0.3f * std::sin(0.3f * (x + y)); });
}

}  // namespace

// Velocity (3, 4, 0) at dt 1 sends cell (10, 10, 10) back to (7, 6, 10) when no limit applies, and
// limits 0 and -2 behave that way. With limit 1 the step of length 5 is cut to length 1 in the
// same direction: (10 - 0.6, 10 - 0.8, 10) = (9.4, 9.2, 10).
TEST(FluidAdvectSL, DeparturePointWithAndWithoutTheSpeedLimit)
{
    const KSVVector3i res{14, 13, 12};
    Velocity v(res, KSVGrid::bitDepth32, Velocity::Const(3), Velocity::Const(4), Velocity::Const(0));
    // Sources holding their own coordinate read the departure point back.
    const struct
    {
        float limit;
        float expect[3];
    } cases[] = {{1.0f, {9.4f, 9.2f, 10.0f}}, {0.0f, {7, 6, 10}}, {-2.0f, {7, 6, 10}}};
    for (const auto& c : cases)
        for (int axis = 0; axis < 3; ++axis) {
            KSVGrid src, dst;
            FillField(src, res, KSVGrid::bitDepth32, [axis](int x, int y, int z) { return Coord(axis, x, y, z); });
            FillConstant(dst, res, KSVGrid::bitDepth32, 0);
            ASSERT_EQ(Sl(dst, src, v, 1.0f, 0.0f, c.limit), 0);
            EXPECT_NEAR(At(dst, 10, 10, 10), c.expect[axis], 1e-5f) << c.limit << " axis " << axis;
        }
    // Far outside the grid the trace reads the held border cells.
    Velocity fast(res, KSVGrid::bitDepth32, Velocity::Const(100), Velocity::Const(-100), Velocity::Const(0));
    KSVGrid src, dst;
    FillField(src, res, KSVGrid::bitDepth32, Wavy);
    FillConstant(dst, res, KSVGrid::bitDepth32, 0);
    ASSERT_EQ(Sl(dst, src, fast, 1.0f, 1.0f), 0);
    EXPECT_EQ(At(dst, 5, 4, 3), At(src, 0, res.y - 1, 3));
}

// With no velocity every blend reproduces the source at both depths. A dt of 0 is held to bit
// equality even under a moving field.
TEST(FluidAdvectSL, StillFieldsAndZeroStepsCopyAndBlendMixesTheKernels)
{
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        const KSVVector3i res{7, 6, 8};
        KSVGrid src, dst;
        FillField(src, res, d, Wavy);
        FillConstant(dst, res, d, 0);
        Velocity still(res, KSVGrid::bitDepth32, Velocity::Const(0), Velocity::Const(0), Velocity::Const(0));
        for (float blend : {0.0f, 0.5f, 1.0f}) {
            ASSERT_EQ(Sl(dst, src, still, 2.0f, blend), 0);
            EXPECT_TRUE(SameCells(dst, src)) << d << " " << blend;
        }
        // Time step 0 copies the bits, NaN and -0 included.
        KSVGrid odd;
        FillRandom(odd, res, d, 3);
        Velocity swirl = Swirl(res, KSVGrid::bitDepth16);
        ASSERT_EQ(Sl(dst, odd, swirl, 0.0f, 0.3f), 0);
        EXPECT_TRUE(SameCells(dst, odd));
    }
    const KSVVector3i res{9, 8, 7};
    KSVGrid src, lin, cr, mix;
    FillField(src, res, KSVGrid::bitDepth32, Wavy);
    for (KSVGrid* g : {&lin, &cr, &mix}) FillConstant(*g, res, KSVGrid::bitDepth32, 0);
    Velocity swirl = Swirl(res, KSVGrid::bitDepth32);
    // Blend 0.5 must equal the mean of blend 0 and blend 1 within 1e-6 per cell. The two kernels
    // must differ in at least one cell, or the mix would show nothing.
    ASSERT_EQ(Sl(lin, src, swirl, 1.3f, 0.0f), 0);
    ASSERT_EQ(Sl(cr, src, swirl, 1.3f, 1.0f), 0);
    ASSERT_EQ(Sl(mix, src, swirl, 1.3f, 0.5f), 0);
    int differ = 0;
    for (int64_t i = 0; i < src.cellCount; ++i) {
        EXPECT_NEAR(At(mix, i), 0.5f * (At(lin, i) + At(cr, i)), 1e-6f);
        differ += At(lin, i) != At(cr, i);
    }
    EXPECT_GT(differ, 0);
}

// whole is the plain full step, the expected value for cells the control leaves fully active.
TEST(FluidAdvectSL, ControlScalesTheStepWithinItsRegion)
{
    const KSVVector3i res{10, 9, 8};
    KSVGrid src, dst, whole;
    FillField(src, res, KSVGrid::bitDepth32, Wavy);
    FillConstant(dst, res, KSVGrid::bitDepth32, 7);
    FillConstant(whole, res, KSVGrid::bitDepth32, 0);
    Velocity swirl = Swirl(res, KSVGrid::bitDepth32);
    ASSERT_EQ(Sl(whole, src, swirl, 1.0f), 0);
    // A hard sphere (amount 1, not inverted): inside cells are advected,
    // everything else keeps the source value.
    const KSVGrid::__ControlStruct sphere = Sphere({5.0f, 4.5f, 4.0f}, 2.2f, 1.0f);
    ASSERT_EQ(Sl(dst, src, swirl, 1.0f, 0.0f, 0.0f, &sphere), 0);
    int inside = 0;
    for (int z = 0; z < res.z; ++z)
        for (int y = 0; y < res.y; ++y)
            for (int x = 0; x < res.x; ++x) {
                // Cell centres sit at index + 0.5; a cell is inside when its centre's squared
                // distance to (5, 4.5, 4) is below 2.2 squared, 4.84.
                const float dx = x + 0.5f - 5.0f, dy = y + 0.5f - 4.5f, dz = z + 0.5f - 4.0f;
                const bool in = dx * dx + dy * dy + dz * dz < 2.2f * 2.2f;
                inside += in;
                EXPECT_EQ(At(dst, x, y, z), in ? At(whole, x, y, z) : At(src, x, y, z)) << x << y << z;
            }
    // More than 10 inside cells keeps the check from passing over an empty region.
    EXPECT_GT(inside, 10);
    // Half the step in every cell: a soft control of amount 0.5 inverted.
    KSVGrid halfStep, halfControlled;
    FillConstant(halfStep, res, KSVGrid::bitDepth32, 0);
    FillConstant(halfControlled, res, KSVGrid::bitDepth32, 0);
    // The radius-100 sphere covers every cell, so each gets dt 1 scaled by 0.5, matching a plain
    // run at dt 0.5 bit for bit.
    const KSVGrid::__ControlStruct halfAll = Sphere({5, 5, 5}, 100, 0.5f, 0, true);
    ASSERT_EQ(Sl(halfStep, src, swirl, 0.5f), 0);
    ASSERT_EQ(Sl(halfControlled, src, swirl, 1.0f, 0.0f, 0.0f, &halfAll), 0);
    EXPECT_TRUE(SameCells(halfStep, halfControlled));
    // A full falloff outside the grid: a plain copy.
    const KSVGrid::__ControlStruct away = Sphere({50, 50, 50}, 2, 1.0f);
    ASSERT_EQ(Sl(dst, src, swirl, 1.0f, 0.0f, 0.0f, &away), 0);
    EXPECT_TRUE(SameCells(dst, src));
}

// Each row has one fault with all other inputs valid; each call must return its code and leave dst
// bit-identical to before.
TEST(FluidAdvectSL, CodesInTheirOrderLeaveTheDestination)
{
    const KSVVector3i res{5, 5, 5};
    KSVGrid dst, src, srcHalf, srcSmall, empty, moved;
    FillRandom(dst, res, KSVGrid::bitDepth32, 1);
    FillRandom(src, res, KSVGrid::bitDepth32, 2);
    FillRandom(srcHalf, res, KSVGrid::bitDepth16, 2);
    FillRandom(srcSmall, {5, 5, 4}, KSVGrid::bitDepth32, 2);
    // moved holds src's cells with cell size 0.5, unlike the velocity grids, which gives 159.
    moved.Set(src);
    moved.cellSize = 0.5f;
    Velocity v(res, KSVGrid::bitDepth32, Wavy, Wavy, Wavy), vHalf(res, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    Velocity v8(res, KSVGrid::bitDepth8, Velocity::Const(1), Velocity::Const(1), Velocity::Const(1));
    // nanSize is the y velocity with a NaN cell size; used as the y component it also gives 159.
    KSVGrid nanSize(v.y);
    nanSize.cellSize = std::nanf("");
    // before is taken ahead of all rows and compared after each, so a row that wrote before
    // failing would show.
    const KSVGrid before(dst);
    struct Case
    {
        const char* what;
        std::function<int()> run;
        int code;
    } cases[] = {
        {"source without cells", [&] { return Sl(dst, empty, v, 1); }, 6},
        {"source resolution", [&] { return Sl(dst, srcSmall, v, 1); }, 76},
        {"source depth", [&] { return Sl(dst, srcHalf, v, 1); }, 81},
        {"mixed velocity depths",
         [&] { return dst.AdvectSemiLangrange(src, 1, nullptr, 0, 0, v.x, vHalf.y, v.z); }, 81},
        {"source cell size", [&] { return Sl(dst, moved, v, 1); }, 159},
        {"NaN velocity cell size", [&] { return dst.AdvectSemiLangrange(src, 1, nullptr, 0, 0, v.x, nanSize, v.z); },
         159},
        {"8-bit velocity", [&] { return Sl(dst, src, v8, 1); }, 55},
        {"in place", [&] { return Sl(dst, dst, v, 1); }, 42},
        {"MacCormack in place", [&] { return Mc(dst, dst, v, 1, 1); }, 42},
        {"MacCormack 8-bit velocity", [&] { return Mc(dst, src, v8, 1, 1); }, 55},
        {"MacCormack float obstacle", [&] { return Mc(dst, src, v, 1, 1, &src); }, 82},
        {"MacCormack obstacle resolution",
         [&] {
             KSVGrid ob;
             FillConstant(ob, {5, 4, 5}, KSVGrid::bitDepth16, 0);
             return Mc(dst, src, v, 1, 1, &ob);
         },
         76},
        {"MacCormack obstacle without cells",
         [&] {
             KSVGrid ob;
             // ob has the grid's resolution and 16-bit depth but no cells, and gives 6 as a source
             // without cells does.
             ob.Set(res, KSVGrid::bitDepth16, nullptr, false, true);
             return Mc(dst, src, v, 1, 1, &ob);
         },
         6},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.run(), c.code) << c.what;
        EXPECT_TRUE(SameCells(dst, before)) << c.what;
    }
    // An 8-bit destination and source with a 32-bit velocity also give 55, so the depth rule
    // covers the advected grids too.
    KSVGrid dst8, src8;
    FillRandom(dst8, res, KSVGrid::bitDepth8, 1);
    FillRandom(src8, res, KSVGrid::bitDepth8, 1);
    EXPECT_EQ(Sl(dst8, src8, v, 1), 55);
}

// Strength 0 and -1 both give the semi-Lagrangian result, compared with the same control, blend
// 0.6 and limit 0.8.
TEST(FluidMacCormack, StrengthZeroIsSemiLagrangianAndUniformSourcesStay)
{
    const KSVVector3i res{9, 8, 10};
    Velocity swirl = Swirl(res, KSVGrid::bitDepth16);
    KSVGrid src, a, b;
    FillField(src, res, KSVGrid::bitDepth32, Wavy);
    FillConstant(a, res, KSVGrid::bitDepth32, 0);
    FillConstant(b, res, KSVGrid::bitDepth32, 0);
    const KSVGrid::__ControlStruct ctl = Sphere({4, 4, 5}, 3, 0.7f, 2);
    for (float s : {0.0f, -1.0f}) {
        ASSERT_EQ(a.AdvectMacCormack(src, 1.4f, &ctl, s, 0.6f, 0.8f, swirl.x, swirl.y, swirl.z, nullptr, nullptr,
                                     nullptr),
                  0);
        ASSERT_EQ(b.AdvectSemiLangrange(src, 1.4f, &ctl, 0.6f, 0.8f, swirl.x, swirl.y, swirl.z), 0);
        EXPECT_TRUE(SameCells(a, b));
    }
    // A uniform 0.375 field must come back bit-exact under strength 1 at dt 2 for both depths.
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        KSVGrid u, out;
        FillConstant(u, res, d, 0.375f);
        FillConstant(out, res, d, 0);
        ASSERT_EQ(Mc(out, u, swirl, 2.0f, 1.0f), 0);
        EXPECT_TRUE(SameCells(out, u));
    }
}

TEST(FluidMacCormack, LimiterHoldsTheEstimateWithinTheForwardRange)
{
    const KSVVector3i res{10, 9, 8};
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        Velocity swirl = Swirl(res, KSVGrid::bitDepth32);
        KSVGrid src, fwd, bwd, full, half;
        // Cells with (x + y) % 3 == 0 are set to 1, and these sharp steps push some estimates
        // outside the local range.
        FillField(src, res, d, [](int x, int y, int z) { return (x + y) % 3 == 0 ? 1.0f : Wavy(x, y, z); });
        for (KSVGrid* g : {&fwd, &bwd, &full, &half}) FillConstant(*g, res, d, 0);
        const float dt = 1.5f;
        ASSERT_EQ(Sl(fwd, src, swirl, dt), 0);
        ASSERT_EQ(Sl(bwd, fwd, swirl, -dt), 0);
        ASSERT_EQ(Mc(full, src, swirl, dt, 1.0f), 0);
        ASSERT_EQ(Mc(half, src, swirl, dt, 0.5f), 0);
        int limited = 0, corrected = 0;
        for (int z = 1; z < res.z - 1; ++z)
            for (int y = 1; y < res.y - 1; ++y)
                for (int x = 1; x < res.x - 1; ++x) {
                    // b and f are the cell's backward and forward points. If either leaves [1, n -
                    // 2] on any axis, the result must equal F exactly.
                    const float ux = At(swirl.x, x, y, z) * dt, uy = At(swirl.y, x, y, z) * dt,
                                uz = At(swirl.z, x, y, z) * dt;
                    const float b[3] = {x - ux, y - uy, z - uz}, f[3] = {x + ux, y + uy, z + uz};
                    const float F = At(fwd, x, y, z);
                    bool in = true;
                    for (int a = 0; a < 3; ++a) {
                        const int n = a == 0 ? res.x : (a == 1 ? res.y : res.z);
                        in = in && b[a] >= 1 && b[a] <= n - 2 && f[a] >= 1 && f[a] <= n - 2;
                    }
                    if (!in) {
                        EXPECT_EQ(At(full, x, y, z), F);
                        continue;
                    }
                    // lo and hi span the eight fwd cells around the backward point. b is at least
                    // 1, so int() is the floor; bits 0, 1 and 2 of k add 1 along x, y and z, so k
                    // = 6 reads (bx, by + 1, bz + 1).
                    float lo = 1e30f, hi = -1e30f;
                    for (int k = 0; k < 8; ++k) {
                        const float v = At(fwd, int(b[0]) + (k & 1), int(b[1]) + (k >> 1 & 1), int(b[2]) + (k >> 2));
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                    const float r = At(full, x, y, z);
                    EXPECT_GE(r, lo);
                    EXPECT_LE(r, hi);
                    // limited counts cells whose estimate, formed in double and rounded once,
                    // leaves [lo, hi]; corrected counts results moved off F.
                    const float est = float(F + 0.5 * (double(At(src, x, y, z)) - At(bwd, x, y, z)));
                    limited += est < lo || est > hi;
                    corrected += r != F;
                    // Strength 0.5 lands halfway between F and the full result; the depth stored
                    // as halves (d == 2) gets 2e-3 for its rounding.
                    EXPECT_NEAR(At(half, x, y, z), 0.5f * (F + r), d == 2 ? 2e-3f : 1e-6f);
                }
        // Both counts must be positive, or the bounds above would hold with nothing to hold.
        EXPECT_GT(corrected, 5) << d;
        EXPECT_GT(limited, 0) << d;
        // The outer layer: the estimate of the cell inward, never limited.
        const float est = float(At(fwd, 1, 3, 3) + 0.5 * (double(At(src, 1, 3, 3)) - At(bwd, 1, 3, 3)));
        // For the half depth the stored value is the estimate rounded through KSVHalf.
        EXPECT_EQ(At(full, 0, 3, 3), d == 2 ? KSVHalf(est).ToFloat() : est);
    }
}

// plain is the unobstructed result. The search finds an interior cell it changed, then places an
// obstacle on one of the eight cells that cell's backward trace reads.
TEST(FluidMacCormack, ObstaclesAndUnreadableTracesKeepTheForwardValue)
{
    const KSVVector3i res{9, 9, 9};
    Velocity v(res, KSVGrid::bitDepth32, Velocity::Const(0.6f), Velocity::Const(0.3f), Velocity::Const(0));
    KSVGrid src, fwd;
    FillField(src, res, KSVGrid::bitDepth32, [](int x, int y, int z) { return float((x * 7 + y * 3 + z) % 5); });
    FillConstant(fwd, res, KSVGrid::bitDepth32, 0);
    ASSERT_EQ(Sl(fwd, src, v, 1.0f), 0);
    KSVGrid plain(fwd);
    ASSERT_EQ(Mc(plain, src, v, 1.0f, 1.0f), 0);
    // A cell the limiter corrects; its backward point (x - 0.6, y - 0.3, z)
    // has its eight cells from (x - 1, y - 1, z) on.
    int cx = 0, cy = 0, cz = 0;
    // The search stops at the first changed cell; x starts at 2, so cx still 0 means none was
    // found.
    for (int z = 2; z < 6 && !cx; ++z)
        for (int y = 2; y < 7 && !cx; ++y)
            for (int x = 2; x < 7 && !cx; ++x)
                if (At(plain, x, y, z) != At(fwd, x, y, z)) cx = x, cy = y, cz = z;
    ASSERT_NE(cx, 0);
    for (float o : {0.6f, 0.5f}) {
        KSVGrid obst, out(fwd);
        FillConstant(obst, res, KSVGrid::bitDepth16, 0);
        // (cx - 1, cy, cz + 1) lies among those eight cells. Obstacle value 0.6 makes the cell
        // keep F while 0.5 leaves the plain result, so only values above 0.5 count.
        Poke(obst, cx - 1, cy, cz + 1, o);
        ASSERT_EQ(Mc(out, src, v, 1.0f, 1.0f, &obst), 0);
        EXPECT_EQ(At(out, cx, cy, cz), o > 0.5f ? At(fwd, cx, cy, cz) : At(plain, cx, cy, cz)) << o;
    }
    // A NaN velocity cell cannot place its eight cells: it keeps F.
    Poke(v.x, 4, 4, 4, std::nanf(""));
    KSVGrid fwdNan(fwd), out(fwd);
    ASSERT_EQ(Sl(fwdNan, src, v, 1.0f), 0);
    ASSERT_EQ(Mc(out, src, v, 1.0f, 1.0f), 0);
    EXPECT_EQ(At(out, 4, 4, 4), At(fwdNan, 4, 4, 4));
}

TEST(FluidMacCormack, ThinGridsCopyOrSkipTheLimiter)
{
    // With 2 cells along x the whole output equals the source, replacing the 9s.
    Velocity vx2({2, 5, 5}, KSVGrid::bitDepth32, Velocity::Const(0.5f), Velocity::Const(0.5f), Velocity::Const(0));
    KSVGrid src, dst;
    FillField(src, {2, 5, 5}, KSVGrid::bitDepth32, Wavy);
    FillConstant(dst, {2, 5, 5}, KSVGrid::bitDepth32, 9);
    ASSERT_EQ(Mc(dst, src, vx2, 1.0f, 1.0f), 0);
    EXPECT_TRUE(SameCells(dst, src));

    // Two cells along y: the estimate everywhere, nothing else.
    const KSVVector3i res{6, 2, 5};
    Velocity v(res, KSVGrid::bitDepth32, Velocity::Const(0.7f), Velocity::Const(0.2f), Velocity::Const(-0.4f));
    KSVGrid s, f, b, out;
    FillField(s, res, KSVGrid::bitDepth32, Wavy);
    for (KSVGrid* g : {&f, &b, &out}) FillConstant(*g, res, KSVGrid::bitDepth32, 0);
    ASSERT_EQ(Sl(f, s, v, 1.0f), 0);
    ASSERT_EQ(Sl(b, f, v, -1.0f), 0);
    ASSERT_EQ(Mc(out, s, v, 1.0f, 1.0f), 0);
    for (int64_t i = 0; i < s.cellCount; ++i)
        EXPECT_EQ(At(out, i), float(At(f, i) + 0.5 * (double(At(s, i)) - At(b, i))));
}

// ref uses no scratch records. One OwnedTemp record in both slots must give the same cells and
// leave bytes counted on its owner.
TEST(FluidMacCormack, BuffersFollowTheScratchProtocol)
{
    const KSVVector3i res{7, 7, 7};
    Velocity v = Swirl(res, KSVGrid::bitDepth32);
    KSVGrid src, dst, ref;
    FillField(src, res, KSVGrid::bitDepth16, Wavy);
    FillConstant(dst, res, KSVGrid::bitDepth16, 0);
    FillConstant(ref, res, KSVGrid::bitDepth16, 0);
    ASSERT_EQ(Mc(ref, src, v, 1, 1), 0);
    OwnedTemp f;
    // One record for both roles: the backward grid gets a buffer of its own.
    ASSERT_EQ(dst.AdvectMacCormack(src, 1, nullptr, 1, 0, 0, v.x, v.y, v.z, nullptr, &f.rec, &f.rec), 0);
    EXPECT_TRUE(SameCells(dst, ref));
    EXPECT_GT(f.owner.currentBytes, 0);
    const KSVGrid before(dst);
    // Capping dst's memory at its current bytes gives 10, both with no records and with the record
    // in the first slot only, and dst stays as before.
    dst.memory.limitOn = 1;
    dst.memory.limitBytes = dst.memory.currentBytes;
    EXPECT_EQ(Mc(dst, src, v, 1, 1), 10);
    EXPECT_EQ(dst.AdvectMacCormack(src, 1, nullptr, 1, 0, 0, v.x, v.y, v.z, nullptr, &f.rec, nullptr), 10);
    EXPECT_TRUE(SameCells(dst, before));
}

TEST(FluidAdvect, DispatchAndTheInPlaceRoad)
{
    const KSVVector3i res{8, 7, 6};
    Velocity v = Swirl(res, KSVGrid::bitDepth32);
    KSVGrid src, a, b;
    FillField(src, res, KSVGrid::bitDepth32, Wavy);
    FillConstant(a, res, KSVGrid::bitDepth32, 0);
    FillConstant(b, res, KSVGrid::bitDepth32, 0);
    // Strength > 0 (or NaN) is MacCormack, else semi-Lagrangian.
    ASSERT_EQ(a.Advect(src, 1.2f, nullptr, 0.5f, 0.3f, 0, v.x, v.y, v.z, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(b.AdvectMacCormack(src, 1.2f, nullptr, 0.5f, 0.3f, 0, v.x, v.y, v.z, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(SameCells(a, b));
    ASSERT_EQ(a.Advect(src, 1.2f, nullptr, 0.0f, 0.3f, 0, v.x, v.y, v.z, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(b.AdvectSemiLangrange(src, 1.2f, nullptr, 0.3f, 0, v.x, v.y, v.z), 0);
    EXPECT_TRUE(SameCells(a, b));

    // In place: the same as advecting a copy; a half source is converted.
    KSVGrid self(src), half;
    FillField(half, res, KSVGrid::bitDepth16, Wavy);
    KSVGrid halfAsFloat(src);
    halfAsFloat.Copy(half);
    OwnedTemp t1;
    ASSERT_EQ(self.Advect(self, 1.2f, nullptr, 1.0f, 0, 0, v.x, v.y, v.z, nullptr, &t1.rec, &t1.rec, nullptr), 0);
    ASSERT_EQ(b.Advect(src, 1.2f, nullptr, 1.0f, 0, 0, v.x, v.y, v.z, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(SameCells(self, b));
    ASSERT_EQ(a.Advect(half, 1.2f, nullptr, 1.0f, 0, 0, v.x, v.y, v.z, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(b.Advect(halfAsFloat, 1.2f, nullptr, 1.0f, 0, 0, v.x, v.y, v.z, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(SameCells(a, b));

    // Time step 0 in place: nothing without a control; with one the road runs
    // (its buffer is taken) and the step of 0 leaves the cells.
    const KSVGrid kept(self);
    OwnedTemp t2;
    ASSERT_EQ(self.Advect(self, 0.0f, nullptr, 1, 0, 0, v.x, v.y, v.z, nullptr, &t2.rec, nullptr, nullptr), 0);
    EXPECT_EQ(t2.owner.peakBytes, 0);
    const KSVGrid::__ControlStruct ctl = Sphere({4, 4, 3}, 2, 0.5f);
    ASSERT_EQ(self.Advect(self, 0.0f, &ctl, 0, 0, 0, v.x, v.y, v.z, nullptr, &t2.rec, nullptr, nullptr), 0);
    EXPECT_GT(t2.owner.peakBytes, 0);
    EXPECT_TRUE(SameCells(self, kept));

    // Codes: no cells 6; the copy's 76; a refused copy 10.
    KSVGrid empty, small;
    FillConstant(small, {8, 7, 5}, KSVGrid::bitDepth16, 0);
    EXPECT_EQ(self.Advect(empty, 1, nullptr, 1, 0, 0, v.x, v.y, v.z, nullptr, nullptr, nullptr, nullptr), 6);
    EXPECT_EQ(self.Advect(small, 1, nullptr, 1, 0, 0, v.x, v.y, v.z, nullptr, nullptr, nullptr, nullptr), 76);
    self.memory.limitOn = 1;
    self.memory.limitBytes = self.memory.currentBytes;
    EXPECT_EQ(self.Advect(self, 1, nullptr, 0, 0, 0, v.x, v.y, v.z, nullptr, nullptr, nullptr, nullptr), 10);
    EXPECT_TRUE(SameCells(self, kept));
}

// Velocity (1, 0, 0) at dt 1 moves each value one cell up in x, and column x = 0 keeps its own
// value. t is advected by the separate v, and start is its untouched copy.
TEST(FluidTrio, ShiftsByOneCellAndKeepsAUniformVelocity)
{
    const KSVVector3i res{6, 4, 5};
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        Velocity v(res, d, Velocity::Const(1), Velocity::Const(0), Velocity::Const(0));
        Velocity t(res, KSVGrid::bitDepth32, Wavy, [](int x, int y, int z) { return Wavy(z, y, x); },
                   [](int x, int y, int z) { return float(x + 10 * y + 100 * z); });
        const Velocity start(res, KSVGrid::bitDepth32, Wavy, [](int x, int y, int z) { return Wavy(z, y, x); },
                             [](int x, int y, int z) { return float(x + 10 * y + 100 * z); });
        ASSERT_EQ(KSVGrid::AdvectTrioInPlace(t.x, t.y, t.z, 1.0f, nullptr, 0, 0, 0, 0, 0, 0, v.x, v.y, v.z, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, t.x.memory),
                  0);
        for (int z = 0; z < res.z; ++z)
            for (int y = 0; y < res.y; ++y)
                for (int x = 0; x < res.x; ++x) {
                    const int from = x > 0 ? x - 1 : 0;
                    EXPECT_EQ(At(t.x, x, y, z), At(start.x, from, y, z));
                    EXPECT_EQ(At(t.z, x, y, z), At(start.z, from, y, z));
                }
        // A uniform velocity advecting itself, with targets given in the order y, x, z, must leave
        // all three components equal to a fresh uniform field.
        const Velocity same(res, d, Velocity::Const(1), Velocity::Const(0), Velocity::Const(0));
        ASSERT_EQ(KSVGrid::AdvectTrioInPlace(v.y, v.x, v.z, 1.0f, nullptr, 0.7f, 0, 0, 1.0f, 0, 0, v.x, v.y, v.z,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, v.x.memory),
                  0);
        EXPECT_TRUE(SameCells(v.x, same.x) && SameCells(v.y, same.y) && SameCells(v.z, same.z)) << d;
    }
}

// The trio must equal advecting each component of its own copy by c, the unchanged pre-step
// velocity. Updating one component before tracing the next would break the match.
TEST(FluidTrio, SelfAdvectionUsesThePreStepVelocity)
{
    const KSVVector3i res{7, 6, 8};
    Velocity v = Swirl(res, KSVGrid::bitDepth32);
    Velocity c = Swirl(res, KSVGrid::bitDepth32), ref = Swirl(res, KSVGrid::bitDepth32);
    OwnedTemp t5, t6;
    ASSERT_EQ(KSVGrid::AdvectTrioInPlace(v.x, v.y, v.z, 1.1f, nullptr, 0.8f, 0.4f, 0, 0, 0, 0, v.x, v.y, v.z, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, &t5.rec, &t6.rec, v.x.memory),
              0);
    KSVGrid* out[3] = {&ref.x, &ref.y, &ref.z};
    KSVGrid* from[3] = {&c.x, &c.y, &c.z};
    for (int a = 0; a < 3; ++a)
        ASSERT_EQ(out[a]->Advect(*from[a], 1.1f, nullptr, 0.8f, 0.4f, 0, c.x, c.y, c.z, nullptr, nullptr, nullptr,
                                 nullptr),
                  0);
    EXPECT_TRUE(SameCells(v.x, ref.x) && SameCells(v.y, ref.y) && SameCells(v.z, ref.z));
    EXPECT_GT(t5.owner.peakBytes, 0);  // the components' MacCormack buffers
}

TEST(FluidTrio, LengthRestorationGivesBackTheAdvectedLength)
{
    const KSVVector3i res{9, 8, 7};
    const float L = 2.5f;
    // A field of one length whose direction turns across the grid.
    Velocity t(res, KSVGrid::bitDepth32, [L](int x, int y, int) { return L * std::cos(0.6f * x + 0.4f * y); },
               [L](int x, int y, int) { return L * std::sin(0.6f * x + 0.4f * y); }, Velocity::Const(0));
    Velocity v = Swirl(res, KSVGrid::bitDepth32);
    KSVMemory mem;
    ASSERT_EQ(KSVGrid::AdvectTrioInPlace(t.x, t.y, t.z, 1.3f, nullptr, 0, 0.5f, 0, 1.0f, 0, 0, v.x, v.y, v.z, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, mem),
              0);
    for (int64_t i = 0; i < t.x.cellCount; ++i) {
        const double len = std::sqrt(double(At(t.x, i)) * At(t.x, i) + double(At(t.y, i)) * At(t.y, i));
        ASSERT_NEAR(len, L, 1e-5) << i;
    }
    // Peak bytes above 0 with current bytes back at 0 show the call's buffers were all given back.
    EXPECT_GT(mem.peakBytes, 0);
    EXPECT_EQ(mem.currentBytes, 0);

    // Where the field is zero the advected length is 0: the vectors go to 0.
    Velocity z(res, KSVGrid::bitDepth32, [](int x, int, int) { return x < 4 ? 0.0f : 1.0f; }, Velocity::Const(0),
               Velocity::Const(0));
    Velocity right(res, KSVGrid::bitDepth32, Velocity::Const(1), Velocity::Const(0), Velocity::Const(0));
    // At velocity (1, 0, 0) and dt 1, cell x = 4 traces to x = 3, whose length is 0, so it goes to
    // 0 despite holding 1; x = 5 traces to x = 4 and keeps 1.
    ASSERT_EQ(KSVGrid::AdvectTrioInPlace(z.x, z.y, z.z, 1.0f, nullptr, 0, 0, 0, 0.25f, 0, 0, right.x, right.y,
                                         right.z, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, mem),
              0);
    EXPECT_EQ(At(z.x, 4, 3, 3), 0.0f);
    EXPECT_EQ(At(z.x, 5, 3, 3), 1.0f);
}

// Each call must return its code with no grid changed. The codes are 6 for no cells, 76 for a
// target or velocity of the wrong size, and 81 for mixed depths, including a float target beside
// half ones. 8-bit targets give 55, a float obstacle 82 and a wrong-size obstacle 76.
TEST(FluidTrio, CodesAndRefusalsChangeNothing)
{
    const KSVVector3i res{5, 5, 5};
    Velocity v(res, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    Velocity t(res, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    const Velocity vs(res, KSVGrid::bitDepth32, Wavy, Wavy, Wavy), ts(res, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    KSVGrid empty, small, half, byte8, obstFloat, obstSmall;
    FillConstant(small, {5, 5, 4}, KSVGrid::bitDepth32, 0);
    FillConstant(half, res, KSVGrid::bitDepth16, 0);
    FillConstant(byte8, res, KSVGrid::bitDepth8, 0);
    FillConstant(obstFloat, res, KSVGrid::bitDepth32, 0);
    FillConstant(obstSmall, {5, 4, 5}, KSVGrid::bitDepth16, 0);
    KSVMemory mem;
    // run fixes dt 1 and the scalar slots 1, 0, 0, 1, 1, 0, so only the grids and obstacle vary.
    auto run = [&](KSVGrid& tx, KSVGrid& ty, KSVGrid& tz, KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, KSVGrid* o) {
        return KSVGrid::AdvectTrioInPlace(tx, ty, tz, 1.0f, nullptr, 1, 0, 0, 1, 1, 0, vx, vy, vz, o, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, mem);
    };
    EXPECT_EQ(run(t.x, t.y, empty, v.x, v.y, v.z, nullptr), 6);
    EXPECT_EQ(run(t.x, t.y, t.z, v.x, small, v.z, nullptr), 76);
    EXPECT_EQ(run(t.x, small, t.z, v.x, v.y, v.z, nullptr), 76);
    EXPECT_EQ(run(t.x, t.y, t.z, v.x, v.y, half, nullptr), 81);
    EXPECT_EQ(run(t.x, v.y, t.z, v.x, v.y, v.z, nullptr), 81);
    EXPECT_EQ(run(byte8, byte8, byte8, v.x, v.y, v.z, nullptr), 55);
    EXPECT_EQ(run(t.x, t.y, t.z, v.x, v.y, v.z, &obstFloat), 82);
    EXPECT_EQ(run(t.x, t.y, t.z, v.x, v.y, v.z, &obstSmall), 76);
    // Targets partly the velocity grids: refused.
    Velocity w(res, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    const Velocity ws(res, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    // Both calls overlap the velocity only in part and return 8; w.y and w.z, passed beside v.x,
    // must stay unchanged.
    EXPECT_EQ(run(v.x, w.y, w.z, v.x, v.y, v.z, nullptr), 8);
    EXPECT_EQ(run(v.x, v.x, v.y, v.x, v.y, v.z, nullptr), 8);
    EXPECT_TRUE(SameCells(w.y, ws.y) && SameCells(w.z, ws.z));
    // Time step 0 without a control: nothing.
    EXPECT_EQ(KSVGrid::AdvectTrioInPlace(t.x, t.y, t.z, 0.0f, nullptr, 1, 0, 0, 1, 1, 0, v.x, v.y, v.z, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, mem),
              0);
    // Refused buffers: the length field, then the velocity copies.
    mem.limitOn = 1;
    mem.limitBytes = 0;
    EXPECT_EQ(run(t.x, t.y, t.z, v.x, v.y, v.z, nullptr), 10);
    // Here the fourth scalar slot is 0 where run passes 1, and the targets are the velocity
    // itself.
    EXPECT_EQ(KSVGrid::AdvectTrioInPlace(v.x, v.y, v.z, 1.0f, nullptr, 1, 0, 0, 0, 1, 0, v.x, v.y, v.z, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, mem),
              10);
    // After every code, velocity and targets must still match their untouched copies vs and ts.
    EXPECT_TRUE(SameCells(v.x, vs.x) && SameCells(v.y, vs.y) && SameCells(v.z, vs.z));
    EXPECT_TRUE(SameCells(t.x, ts.x) && SameCells(t.y, ts.y) && SameCells(t.z, ts.z));
}
