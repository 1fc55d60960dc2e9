// Combustion: the burn of one step, the gate, dissipation, outputs by draw
// mode and depth, the surface rule, obstacle shielding and codes.
#include <cmath>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

// The arguments of one call with a few fields set; everything else off.
struct Burn
{
    // With rate and dissipation both 0 and no control, a call changes nothing except the optional
    // border zeroing.
    float rate = 0.0f, yield = 1.0f, ignitionT = 0.0f, dissipation = 0.0f;
    const KSVGrid::__ControlStruct* rateControl = nullptr;
    bool keepRegion = false;
    KSVGrid* fuel = nullptr;
    KSVGrid* ignition = nullptr;
    KSVGrid* temperature = nullptr;
    // tDefault is the temperature read when no temperature grid is given; the gate cases below
    // rely on it.
    float tScale = 1.0f, tDefault = 0.0f;
    KSVGrid* oxygen = nullptr;
    // oxygenDefault is the oxygen read when no oxygen grid is given.
    float oxygenDefault = 1.0f;
    // Up to three outputs, each with its own draw mode and weight; a null output is not written.
    KSVGrid* out[3] = {nullptr, nullptr, nullptr};
    KSVGrid::m_enum_drawModes mode[3] = {KSVGrid::drawMode_add, KSVGrid::drawMode_add, KSVGrid::drawMode_add};
    float weight[3] = {1.0f, 1.0f, 1.0f};
    bool allIgnited = false, surfaceOnly = false;
    float threshold = 0.0f;
    bool zeroBorder = false;
    KSVGrid* obstacle = nullptr;
    KSVMemory::__TemporaryMemoryStruct* temp = nullptr;

    // Passes the fields to KSVGrid::Combustion in its argument order, with null for the three
    // controls the struct does not hold.
    int Run() const
    {
        return KSVGrid::Combustion(rate, rateControl, yield, nullptr, ignitionT, nullptr, dissipation, nullptr,
                                   keepRegion, fuel, ignition, temperature, tScale, tDefault, oxygen, oxygenDefault,
                                   out[0], mode[0], weight[0], out[1], mode[1], weight[1], out[2], mode[2], weight[2],
                                   allIgnited, surfaceOnly, threshold, zeroBorder, obstacle, temp);
    }
};

const KSVVector3i kRes{4, 4, 4};

}  // namespace

TEST(FluidCombustion, BurnLimitedByOxygen)
{
    KSVGrid fuel, oxygen, heat, smoke;
    FillConstant(fuel, kRes, KSVGrid::bitDepth32, 1.0f);
    FillConstant(oxygen, kRes, KSVGrid::bitDepth16, 0.2f);
    FillConstant(heat, kRes, KSVGrid::bitDepth32, 0.5f);
    FillConstant(smoke, kRes, KSVGrid::bitDepth32, 0.0f);
    Burn b;
    b.rate = 0.5f;
    b.yield = 3.0f;
    b.fuel = &fuel;
    b.oxygen = &oxygen;
    b.allIgnited = true;
    b.out[0] = &heat;
    b.out[1] = &smoke;
    b.mode[1] = KSVGrid::drawMode_set;
    // Traced: rate·fuel = 0.5 exceeds the stored oxygen of 0.2, so the burn is 0.2. Fuel loses
    // 0.2, oxygen drops to 0, heat gains 0.2 by adding, and smoke is set to 3·0.2.
    ASSERT_EQ(b.Run(), 0);
    const float o2 = KSVHalf(0.2f).ToFloat();  // the burn is the oxygen as stored
    EXPECT_FLOAT_EQ(At(fuel, 1, 2, 3), 1.0f - o2);
    EXPECT_EQ(At(oxygen, 1, 2, 3), 0.0f);
    EXPECT_FLOAT_EQ(At(heat, 1, 2, 3), 0.5f + o2);
    EXPECT_FLOAT_EQ(At(smoke, 1, 2, 3), 3.0f * o2);

    // A null fuel grid is a no-op, border zeroing included.
    Burn none = b;
    none.fuel = nullptr;
    none.zeroBorder = true;
    const KSVGrid heatBefore(heat);
    EXPECT_EQ(none.Run(), 0);
    // The earlier call's outputs stay as they were.
    EXPECT_TRUE(SameCells(heat, heatBefore));
    // Rate and dissipation 0 without a control: nothing, but the border
    // zeroing comes first.
    Burn idle;
    idle.fuel = &fuel;
    idle.zeroBorder = true;
    const KSVGrid fuelBefore(fuel);
    EXPECT_EQ(idle.Run(), 0);
    // The border cell (0,2,2) is zeroed, while the interior cell (1,2,2) keeps its fuel.
    EXPECT_EQ(At(fuel, 0, 2, 2), 0.0f);
    EXPECT_EQ(At(fuel, 1, 2, 2), At(fuelBefore, 1, 2, 2));
}

TEST(FluidCombustion, GateIgnitionAndDissipation)
{
    struct Case
    {
        const char* what;
        bool ignitedGrid, allIgnited;
        float temperature, dissipation, oxygen;
        // fuel and out3 are the values expected at (2,1,1) after the call.
        float fuel, out3;  // after the call
    } cases[] = {
        {"cold, not ignited", false, false, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f},
        {"all ignited", false, true, 1.0f, 0.0f, 1.0f, 0.5f, 0.0f},
        {"ignition grid", true, false, 1.0f, 0.0f, 1.0f, 0.5f, 0.0f},
        {"hot enough", false, false, 6.0f, 0.0f, 1.0f, 0.5f, 0.0f},
        {"no oxygen", false, true, 6.0f, 0.0f, 0.0f, 1.0f, 0.0f},
        {"dissipation lifts the gate", false, false, 1.0f, 0.5f, 1.0f, 0.25f, 0.25f},
        {"dissipation without oxygen", false, false, 1.0f, 0.5f, 0.0f, 0.5f, 0.5f},
        // Negative oxygen burns nothing; it never makes fuel.
        {"negative oxygen", false, false, 1.0f, 0.5f, -2.0f, 0.5f, 0.5f},
    };
    // Traced with rate 0.5 and ignition temperature 5: an ignited cell burns half its fuel,
    // leaving 0.5. Dissipation 0.5 then halves what remains (0.5 → 0.25, or 1 → 0.5 when nothing
    // burns), and out3 is set to the dissipated amount.
    for (const auto& c : cases) {
        KSVGrid fuel, ignition, out3;
        FillConstant(fuel, kRes, KSVGrid::bitDepth32, 1.0f);
        FillConstant(ignition, kRes, KSVGrid::bitDepth8, 1.0f);
        FillConstant(out3, kRes, KSVGrid::bitDepth32, 9.0f);
        Burn b;
        b.rate = 0.5f;
        b.ignitionT = 5.0f;
        b.fuel = &fuel;
        b.ignition = c.ignitedGrid ? &ignition : nullptr;
        // With no temperature grid, tDefault decides the gate: 1 stays below 5, while 6 exceeds
        // it.
        b.tDefault = c.temperature;
        b.dissipation = c.dissipation;
        b.oxygenDefault = c.oxygen;
        b.allIgnited = c.allIgnited;
        b.out[2] = &out3;
        b.mode[2] = KSVGrid::drawMode_set;
        ASSERT_EQ(b.Run(), 0) << c.what;
        EXPECT_FLOAT_EQ(At(fuel, 2, 1, 1), c.fuel) << c.what;
        // Where fuel is unchanged, out3 must keep its 9, because the set mode wrote nothing there.
        const bool touched = c.fuel != 1.0f;
        EXPECT_FLOAT_EQ(At(out3, 2, 1, 1), touched ? c.out3 : 9.0f) << c.what;
    }
}

TEST(FluidCombustion, OutputsByModeAndDepth)
{
    // b = 4 (fuel 8, rate 0.5) and b = 3 (fuel 6) into 8-bit outputs holding 10.
    const struct
    {
        float fuel;
        KSVGrid::m_enum_drawModes mode;
        float weight;
        float expect;
    } cases[] = {{8, KSVGrid::drawMode_blend, 0.5f, 7}, {6, KSVGrid::drawMode_add, 0.5f, 11},
                 {8, KSVGrid::drawMode_set, 0.5f, 4}, {8, static_cast<KSVGrid::m_enum_drawModes>(3), 1.0f, 10},
                 {6, KSVGrid::drawMode_add, 100.0f, 127}};
    // Traced: blend gives 10·0.5 + 4·0.5 = 7. Add gives 10 + 0.5·3 = 11.5, stored as 11. Set gives
    // 4. Mode 3 leaves 10. Add with weight 100 gives 310, held at 127.
    for (const auto& c : cases) {
        KSVGrid fuel, out;
        FillConstant(fuel, kRes, KSVGrid::bitDepth32, c.fuel);
        FillConstant(out, kRes, KSVGrid::bitDepth8, 10);
        Burn b;
        b.rate = 0.5f;
        b.fuel = &fuel;
        b.allIgnited = true;
        // Oxygen of 100 leaves the burn to rate·fuel alone.
        b.oxygenDefault = 100.0f;
        b.out[0] = &out;
        b.mode[0] = c.mode;
        b.weight[0] = c.weight;
        ASSERT_EQ(b.Run(), 0);
        EXPECT_EQ(At(out, 3, 3, 3), c.expect) << c.mode << " " << c.weight;
    }
    // 32-bit fuel passes through the half snapshot where it is processed;
    // fuel beyond the half range is held finite.
    for (float f : {1.0001f, 70000.0f}) {
        KSVGrid fuel;
        FillConstant(fuel, kRes, KSVGrid::bitDepth32, f);
        Burn b;
        b.rate = 0.25f;
        b.fuel = &fuel;
        b.allIgnited = true;
        // A huge oxygen value never limits the burn, and dissipation 0.5 then halves what is left.
        b.oxygenDefault = 1e9f;
        b.dissipation = 0.5f;
        ASSERT_EQ(b.Run(), 0);
        // 65504 is the largest finite half value, so 70000 is held to it.
        const float h = KSVHalf(f > 65504.0f ? 65504.0f : f).ToFloat();
        // A quarter of h burns, and the remaining three quarters are halved by dissipation.
        EXPECT_FLOAT_EQ(At(fuel, 1, 1, 1), (h - 0.25f * h) * 0.5f) << f;
    }
}

TEST(FluidCombustion, SurfaceRuleAndObstacleShielding)
{
    // A 4^3 block of fuel 1 inside 6^3 zeros: only its outer layer burns.
    KSVGrid fuel;
    FillField(fuel, {6, 6, 6}, KSVGrid::bitDepth32,
              [](int x, int y, int z) { return x >= 1 && x <= 4 && y >= 1 && y <= 4 && z >= 1 && z <= 4 ? 1.0f : 0.0f; });
    Burn b;
    b.rate = 0.5f;
    b.fuel = &fuel;
    b.allIgnited = true;
    b.surfaceOnly = true;
    b.threshold = 0.5f;
    ASSERT_EQ(b.Run(), 0);
    // (1,2,2) faces the zero cell at x=0 and burns half its fuel. (2,2,2) is enclosed by fuel on
    // all sides and keeps 1.
    EXPECT_EQ(At(fuel, 1, 2, 2), 0.5f);
    EXPECT_EQ(At(fuel, 2, 2, 2), 1.0f);
    EXPECT_EQ(At(fuel, 0, 2, 2), 0.0f);
    // A neighbour outside the region does not count: with the region x >= 2
    // the empty cells at x = 1 are not seen from x = 2.
    KSVGrid::__ControlStruct right;
    // The box covers x from 2 to 9 and reaches past the grid in y and z. All corners carry weight
    // 1, so the full rate applies for x >= 2.
    right.boxAmount = 1.0f;
    right.boxMin = {2.0f, -1.0f, -1.0f};
    right.boxMax = {9.0f, 9.0f, 9.0f};
    right.boxInvSize = {1.0f / 7.0f, 0.1f, 0.1f};
    for (float& corner : right.boxCorners) corner = 1.0f;
    for (bool keepRegion : {false, true}) {
        KSVGrid block;
        FillField(block, {6, 6, 6}, KSVGrid::bitDepth32, [](int x, int, int) { return x >= 2 ? 1.0f : 0.0f; });
        Burn r = b;
        r.fuel = &block;
        r.rateControl = &right;
        r.keepRegion = keepRegion;
        ASSERT_EQ(r.Run(), 0);
        // With keepRegion set, (2,3,3) burns as surface to 0.5; without it, the cell keeps 1.
        EXPECT_EQ(At(block, 2, 3, 3), keepRegion ? 0.5f : 1.0f);
        EXPECT_EQ(At(block, 5, 3, 3), 1.0f);  // the grid's edge is no surface either
    }

    // Obstacle: 1 shields everything, 0.5 shields half; the shielded share
    // stays fuel.
    KSVGrid f2, obst;
    FillConstant(f2, kRes, KSVGrid::bitDepth32, 1.0f);
    FillField(obst, kRes, KSVGrid::bitDepth16, [](int x, int, int) { return x == 0 ? 1.0f : (x == 1 ? 0.5f : 0.0f); });
    Burn o;
    o.rate = 0.1f;
    o.fuel = &f2;
    o.allIgnited = true;
    o.obstacle = &obst;
    ASSERT_EQ(o.Run(), 0);
    EXPECT_EQ(At(f2, 0, 1, 1), 1.0f);
    // Traced with rate 0.1: x=1 burns 0.1·(1 − 0.5) = 0.05, leaving 0.95. x=2 burns the full 0.1,
    // and x=0 burns nothing.
    EXPECT_FLOAT_EQ(At(f2, 1, 1, 1), 0.95f);
    EXPECT_FLOAT_EQ(At(f2, 2, 1, 1), 0.9f);
}

TEST(FluidCombustion, CodesAndTheSnapshotBuffer)
{
    KSVGrid fuel, small, empty, obstFloat, obstSmall;
    FillConstant(fuel, kRes, KSVGrid::bitDepth32, 1.0f);
    FillConstant(small, {4, 4, 3}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(obstFloat, kRes, KSVGrid::bitDepth32, 0.0f);
    FillConstant(obstSmall, {4, 3, 4}, KSVGrid::bitDepth16, 0.0f);
    const KSVGrid before(fuel);
    Burn b;
    b.rate = 0.5f;
    b.fuel = &fuel;
    b.allIgnited = true;
    b.temperature = &empty;
    // A temperature grid without cells gives 6.
    EXPECT_EQ(b.Run(), 6);
    b.temperature = &small;  // another resolution reads as a grid without cells
    EXPECT_EQ(b.Run(), 6);
    b.temperature = nullptr;
    b.obstacle = &obstFloat;
    // A 32-bit obstacle gives 82, an obstacle at another resolution gives 76, and an empty fuel
    // grid gives 6.
    EXPECT_EQ(b.Run(), 82);
    b.obstacle = &obstSmall;
    EXPECT_EQ(b.Run(), 76);
    b.obstacle = nullptr;
    b.fuel = &empty;
    EXPECT_EQ(b.Run(), 6);
    b.fuel = &fuel;
    // None of the rejected calls changed fuel.
    EXPECT_TRUE(SameCells(fuel, before));
    OwnedTemp tight;
    tight.owner.limitOn = 1;
    b.temp = &tight.rec;
    // A refused snapshot allocation returns 10 and leaves fuel intact.
    EXPECT_EQ(b.Run(), 10);
    EXPECT_TRUE(SameCells(fuel, before));
    OwnedTemp kept;
    b.temp = &kept.rec;
    ASSERT_EQ(b.Run(), 0);
    // An owner keeps the snapshot afterwards, at least two bytes, one half value, per cell.
    EXPECT_GE(kept.owner.currentBytes, fuel.cellCount * 2);
}
