// Buoyancy: remap and clamp of the driving field, direction modes and
// turning, the speed-limit fade, codes and the working-grid road.
#include <cmath>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

// Defaults for one Buoyancy call: unit strength, ambient 0, both speed bounds at -1 so the limit
// is off, the identity remap 0..1 → 0..1, no clamp, direction +y, mode 0, no controls, and
// workCellSize 0.
struct LiftArgs
{
    float strength = 1.0f, ambient = 0.0f, limitStart = -1.0f, limitSpeed = -1.0f;
    float inLow = 0.0f, inHigh = 1.0f, outLow = 0.0f, outHigh = 1.0f;
    bool clamp = false;
    KSVVector3f direction{0, 1, 0};
    int mode = 0;
    const KSVGrid::__ControlStruct* strengthControl = nullptr;
    const KSVGrid::__ControlStruct* directionControl = nullptr;
    float workCellSize = 0.0f;
};

// Forwards LiftArgs to KSVGrid::Buoyancy in its argument order, passing null for every argument
// the struct does not hold.
int Lift(const LiftArgs& s, KSVGrid& driver, Velocity& v)
{
    return KSVGrid::Buoyancy(s.strength, s.strengthControl, driver, s.ambient, nullptr, s.limitStart, s.limitSpeed,
                             s.inLow, s.inHigh, s.outLow, s.outHigh, s.clamp, s.direction, s.mode,
                             s.directionControl, v.x, v.y, v.z, s.workCellSize, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

TEST(FluidBuoyancy, RemapClampAndDirection)
{
    // Traced: 0.25 remapped from 0..1 onto 10..0 gives 10 − 2.5 = 7.5. The value 3 mapped onto
    // 2..1 gives −1, clamped into [1,2] to 1. The value −3 gives 5, clamped to 2. Direction
    // (0,0,2) acts as (0,0,1), so 0.5 lands on z.
    const struct
    {
        const char* what;
        float s;
        float inLow, inHigh, outLow, outHigh;
        bool clamp;
        KSVVector3f dir;
        KSVVector3f expect;
    } cases[] = {
        {"plain", 0.25f, 0, 1, 0, 1, false, {0, 1, 0}, {0, 0.25f, 0}},
        {"remap 0..1 onto 10..0", 0.25f, 0, 1, 10, 0, false, {0, 1, 0}, {0, 7.5f, 0}},
        {"clamp to [1, 2]", 3.0f, 0, 1, 2, 1, true, {0, 1, 0}, {0, 1.0f, 0}},
        {"clamp from below", -3.0f, 0, 1, 2, 1, true, {0, 0, 1}, {0, 0, 2.0f}},
        {"direction normalised", 0.5f, 0, 1, 0, 1, false, {0, 0, 2}, {0, 0, 0.5f}},
    };
    for (const auto& c : cases)
        for (Depth d : {KSVGrid::bitDepth8, KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
            // At 8 bits only the integer driving values 3 and −3 are run.
            if (d == KSVGrid::bitDepth8 && c.s != std::floor(c.s)) continue;
            KSVGrid S;
            FillConstant(S, {4, 3, 5}, d, c.s);
            Velocity v({4, 3, 5}, KSVGrid::bitDepth32, Velocity::Const(0), Velocity::Const(0), Velocity::Const(0));
            LiftArgs s;
            s.inLow = c.inLow, s.inHigh = c.inHigh, s.outLow = c.outLow, s.outHigh = c.outHigh, s.clamp = c.clamp;
            s.direction = c.dir;
            ASSERT_EQ(Lift(s, S, v), 0) << c.what;
            // Each check reads a different cell and a different component.
            EXPECT_EQ(At(v.x, 1, 1, 1), c.expect.x) << c.what;
            EXPECT_EQ(At(v.y, 2, 0, 3), c.expect.y) << c.what;
            EXPECT_EQ(At(v.z, 3, 2, 4), c.expect.z) << c.what;
        }
    // The ambient value everywhere: nothing moves.
    KSVGrid S;
    // The driving value equals the ambient of 2.5 in every cell.
    FillConstant(S, {4, 3, 5}, KSVGrid::bitDepth32, 2.5f);
    // The 16-bit velocity is compared bit for bit against the untouched reference.
    Velocity v({4, 3, 5}, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    const Velocity ref({4, 3, 5}, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    LiftArgs s;
    s.ambient = 2.5f;
    ASSERT_EQ(Lift(s, S, v), 0);
    EXPECT_TRUE(SameVelocity(v, ref));
}

TEST(FluidBuoyancy, SpeedLimitFadesTheForceOut)
{
    // Flow along the force at 0.5, 1.25, 1.5, 2 and 3; against it at -3.
    const float speeds[] = {0.5f, 1.25f, 1.5f, 2.0f, 3.0f, -3.0f};
    // Traced with limitStart 1 and limitSpeed 2: cells at or below speed 1 gain the full force,
    // falling linearly to nothing at 2, so 1.25 gains 0.75 and 1.5 gains 0.5. Flow against the
    // force (−3) gains all of it.
    const float gained[] = {1.0f, 0.75f, 0.5f, 0.0f, 0.0f, 1.0f};
    KSVGrid S;
    // The driver is 1 along a 6×1×1 row, with one speed per x.
    FillConstant(S, {6, 1, 1}, KSVGrid::bitDepth32, 1.0f);
    Velocity v({6, 1, 1}, KSVGrid::bitDepth32, Velocity::Const(0), [&](int x, int, int) { return speeds[x]; },
               Velocity::Const(0));
    LiftArgs s;
    s.limitStart = 1.0f;
    s.limitSpeed = 2.0f;
    ASSERT_EQ(Lift(s, S, v), 0);
    for (int x = 0; x < 6; ++x) EXPECT_FLOAT_EQ(At(v.y, x, 0, 0) - speeds[x], gained[x]) << speeds[x];
    // A negative force flips the direction, so the flow it meets is along it.
    Velocity down({6, 1, 1}, KSVGrid::bitDepth32, Velocity::Const(0), [&](int x, int, int) { return -speeds[x]; },
                  Velocity::Const(0));
    s.strength = -1.0f;
    ASSERT_EQ(Lift(s, S, down), 0);
    // Mirrored case: the flow −speeds[x] under a force of −1 changes by −gained[x].
    for (int x = 0; x < 6; ++x) EXPECT_FLOAT_EQ(At(down.y, x, 0, 0) + speeds[x], -gained[x]) << speeds[x];
    // A negative bound switches the limit off.
    for (float off : {-1.0f, -0.5f}) {
        Velocity free({6, 1, 1}, KSVGrid::bitDepth32, Velocity::Const(0), [&](int x, int, int) { return speeds[x]; },
                      Velocity::Const(0));
        LiftArgs t;
        t.limitStart = off;
        t.limitSpeed = 2.0f;
        // With the limit off, every cell gains the full 1, the speed-3 cell included.
        ASSERT_EQ(Lift(t, S, free), 0);
        for (int x = 0; x < 6; ++x) EXPECT_FLOAT_EQ(At(free.y, x, 0, 0) - speeds[x], 1.0f);
    }
}

TEST(FluidBuoyancy, DirectionModesAndTurning)
{
    KSVGrid S;
    FillConstant(S, {5, 4, 3}, KSVGrid::bitDepth32, 2.0f);
    // Mode 1 pushes along the flow; a still cell stays still.
    Velocity v({5, 4, 3}, KSVGrid::bitDepth32, [](int x, int, int) { return x == 0 ? 0.0f : 3.0f; },
               [](int x, int, int) { return x == 0 ? 0.0f : 4.0f; }, Velocity::Const(0));
    LiftArgs s;
    s.mode = 1;
    ASSERT_EQ(Lift(s, S, v), 0);
    EXPECT_EQ(At(v.x, 0, 1, 1), 0.0f);
    // The flow (3,4) has length 5, so the force of 2 is applied along (0.6,0.8).
    EXPECT_FLOAT_EQ(At(v.x, 2, 1, 1), 3.0f + 2.0f * 0.6f);
    EXPECT_FLOAT_EQ(At(v.y, 2, 1, 1), 4.0f + 2.0f * 0.8f);
    // Other modes: flow plus direction, normalised.
    Velocity w({5, 4, 3}, KSVGrid::bitDepth32, Velocity::Const(1), Velocity::Const(0), Velocity::Const(0));
    s.mode = 2;
    ASSERT_EQ(Lift(s, S, w), 0);
    // Flow (1,0,0) plus direction (0,1,0), normalised, is (√0.5, √0.5, 0), which is then scaled by
    // the force of 2.
    EXPECT_FLOAT_EQ(At(w.x, 1, 1, 1), 1.0f + 2.0f * std::sqrt(0.5f));

    // A direction control without noise turns nothing but scales by cos.
    KSVGrid ones;
    FillConstant(ones, {5, 4, 3}, KSVGrid::bitDepth32, 1.0f);
    // The control weights the direction by an all-ones grid with noiseAngle 60, so the force of 2
    // along y shrinks to 1 with no sideways part.
    KSVGrid::__ControlStruct turn;
    turn.weightGrid = &ones;
    turn.weightAmount = 1.0f;
    turn.weightMode = 4;  // value * 1
    turn.noiseAngle = 60.0f;
    Velocity c({5, 4, 3}, KSVGrid::bitDepth32, Velocity::Const(0), Velocity::Const(0), Velocity::Const(0));
    LiftArgs t;
    t.directionControl = &turn;
    ASSERT_EQ(Lift(t, S, c), 0);
    EXPECT_NEAR(At(c.y, 1, 1, 1), 1.0f, 1e-6f);  // 2 * cos 60
}

TEST(FluidBuoyancy, EarlyReturnsAndCodes)
{
    KSVGrid S, small, empty;
    FillConstant(S, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(small, {4, 4, 3}, KSVGrid::bitDepth32, 1.0f);
    Velocity v({4, 4, 4}, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    const Velocity ref({4, 4, 4}, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    Velocity v8({4, 4, 4}, KSVGrid::bitDepth8, Velocity::Const(1), Velocity::Const(1), Velocity::Const(1));
    Velocity mixed({4, 4, 4}, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    KSVGrid halfZ;
    FillConstant(halfZ, {4, 4, 4}, KSVGrid::bitDepth16, 0);
    LiftArgs s;
    // An empty driver gives 6; a driver at another resolution gives 76.
    EXPECT_EQ(Lift(s, empty, v), 6);
    EXPECT_EQ(Lift(s, small, v), 76);
    // A velocity triple mixing 32-bit x and y with a 16-bit z gives 81.
    EXPECT_EQ(KSVGrid::Buoyancy(1, nullptr, S, 0, nullptr, -1, -1, 0, 1, 0, 1, false, {0, 1, 0}, 0, nullptr,
                                mixed.x, mixed.y, halfZ, 0, nullptr, nullptr, nullptr, nullptr),
              81);
    // An 8-bit velocity gives 55.
    EXPECT_EQ(Lift(s, S, v8), 55);
    LiftArgs eq;
    eq.inHigh = 0.0f;
    // Equal input bounds (inLow = inHigh = 0) leave no width to remap and give 7. A zero direction
    // gives 7 as well.
    EXPECT_EQ(Lift(eq, S, v), 7);
    LiftArgs zeroDir;
    zeroDir.direction = {0, 0, 0};
    EXPECT_EQ(Lift(zeroDir, S, v), 7);
    zeroDir.strength = 0.0f;  // strength 0 without a control returns first
    EXPECT_EQ(Lift(zeroDir, S, v), 0);
    // A full-strength falloff outside the grid: an empty region.
    const KSVGrid::__ControlStruct away = Sphere({40, 40, 40}, 2, 1.0f);
    LiftArgs far;
    far.strengthControl = &away;
    EXPECT_EQ(Lift(far, S, v), 0);
    // Every call above left v as it was.
    EXPECT_TRUE(SameVelocity(v, ref));
}

TEST(FluidBuoyancy, WorkingGridsAddOnlyTheForce)
{
    // A force on a coarser working grid comes back as the force: with the
    // flow read there, mode 1 and the speed limit act as they do in place.
    const KSVVector3i res{8, 8, 8};
    KSVGrid S;
    FillConstant(S, res, KSVGrid::bitDepth32, 1.0f);
    for (int mode : {0, 1}) {
        Velocity here(res, KSVGrid::bitDepth32, Velocity::Const(0.5f), Velocity::Const(0.25f), Velocity::Const(0));
        Velocity coarse(res, KSVGrid::bitDepth32, Velocity::Const(0.5f), Velocity::Const(0.25f), Velocity::Const(0));
        LiftArgs s;
        s.mode = mode;
        s.strength = 0.5f;
        ASSERT_EQ(Lift(s, S, here), 0);
        // The working cells are twice the velocity's own cell size of 1.
        s.workCellSize = 2.0f;
        ASSERT_EQ(Lift(s, S, coarse), 0);
        // Only the interior cells 2..5 on each axis are compared, within 1e-5.
        for (int z = 2; z < 6; ++z)
            for (int y = 2; y < 6; ++y)
                for (int x = 2; x < 6; ++x) {
                    EXPECT_NEAR(At(coarse.x, x, y, z), At(here.x, x, y, z), 1e-5f) << mode;
                    EXPECT_NEAR(At(coarse.y, x, y, z), At(here.y, x, y, z), 1e-5f) << mode;
                }
        // The velocity's own cell size computes in place.
        Velocity same(res, KSVGrid::bitDepth32, Velocity::Const(0.5f), Velocity::Const(0.25f), Velocity::Const(0));
        s.workCellSize = 1.0f;
        ASSERT_EQ(Lift(s, S, same), 0);
        // At the velocity's own cell size the result matches the in-place run bit for bit.
        EXPECT_TRUE(SameVelocity(same, here));
    }
    // Refused working cells: 10, nothing changed.
    Velocity v(res, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    const Velocity ref(res, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    OwnedTemp tight;
    tight.owner.limitOn = 1;
    // The temporary record goes in the third of the four trailing pointers. Its refusal returns 10
    // and leaves v untouched.
    EXPECT_EQ(KSVGrid::Buoyancy(1, nullptr, S, 0, nullptr, -1, -1, 0, 1, 0, 1, false, {0, 1, 0}, 0, nullptr, v.x,
                                v.y, v.z, 2.0f, nullptr, nullptr, &tight.rec, nullptr),
              10);
    EXPECT_TRUE(SameVelocity(v, ref));
}
