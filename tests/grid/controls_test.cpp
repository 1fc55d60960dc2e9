// Operation controls: activity flags, region narrowing, weight modes, noise
// shaping and falloffs, and the two Put forms under a control.
#include <cmath>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/interp/KSVNoise.h"

using namespace gridtest;

namespace {

bool Parse(KSVGrid& g, KSVGrid::__ControlStruct* c, bool shrink, KSVVector3i& mn, KSVVector3i& mx)
{
    KSVGrid::__ControlStruct* list[1] = {c};
    bool flags[1] = {shrink};
    return KSVGrid::ControlParseAndSetIndexRegion(g, list, flags, 1, mn, mx);
}

}  // namespace

TEST(GridControls, FullSphereNarrowsTheRegionAndPutsInside)
{
    KSVGrid g;
    FillConstant(g, {10, 10, 10}, KSVGrid::bitDepth32, -1.0f);
    KSVGrid::__ControlStruct c = Sphere({5, 5, 5}, 2, 1.0f);
    KSVVector3i mn, mx;
    EXPECT_TRUE(Parse(g, &c, true, mn, mx));
    EXPECT_EQ(mn, (KSVVector3i{3, 3, 3}));
    EXPECT_EQ(mx, (KSVVector3i{7, 7, 7}));
    ASSERT_EQ(g.Put(4.0f, &c), 0);
    for (int z = 0; z < 10; ++z)
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) {
                const float dx = x + 0.5f - 5, dy = y + 0.5f - 5, dz = z + 0.5f - 5;
                EXPECT_EQ(At(g, x, y, z), dx * dx + dy * dy + dz * dz < 4.0f ? 4.0f : -1.0f);
            }

    // Inverted it does not narrow; inverted with no radius it takes no part.
    c.sphereInvert = 1;
    EXPECT_TRUE(Parse(g, &c, true, mn, mx));
    EXPECT_EQ(mx, (KSVVector3i{9, 9, 9}));
    c.sphereRadius = 0;
    EXPECT_FALSE(Parse(g, &c, true, mn, mx));
    EXPECT_EQ(c.active, 0);
}

TEST(GridControls, RegionNarrowingEdgeCases)
{
    KSVGrid g;
    FillConstant(g, {6, 6, 6}, KSVGrid::bitDepth32, 1.0f);
    KSVVector3i mn, mx;
    // Entirely outside: an empty region, and Put changes nothing.
    KSVGrid::__ControlStruct out = Sphere({50, 50, 50}, 2, 1.0f);
    EXPECT_FALSE(Parse(g, &out, true, mn, mx));
    EXPECT_LT(mx.x, mn.x);
    EXPECT_EQ(g.Put(9.0f, &out), 0);
    EXPECT_EQ(g.GetCellContentSum(true), 216.0);
    // A huge radius covers the whole grid (the bounds are clamped before they
    // become ints).
    KSVGrid::__ControlStruct huge = Sphere({3, 3, 3}, 1e10f, 1.0f);
    EXPECT_TRUE(Parse(g, &huge, true, mn, mx));
    EXPECT_EQ(mn, (KSVVector3i{0, 0, 0}));
    EXPECT_EQ(mx, (KSVVector3i{5, 5, 5}));
    EXPECT_EQ(g.Put(2.0f, &huge), 0);
    EXPECT_EQ(g.GetCellContentSum(true), 432.0);
    // A full box narrows to its cells; extended or inverted it does not.
    KSVGrid::__ControlStruct box;
    box.boxAmount = 1;
    box.boxMin = {1.2f, 0, 0};
    box.boxMax = {2.5f, 6, 6};
    box.boxAllOne = 1;
    EXPECT_TRUE(Parse(g, &box, true, mn, mx));
    EXPECT_EQ(mn.x, 1);
    EXPECT_EQ(mx.x, 3);
    box.boxInvert = 1;
    EXPECT_TRUE(Parse(g, &box, true, mn, mx));
    EXPECT_EQ(mn.x, 0);
    // A box whose corners are all one and that extends everywhere takes no part.
    box.boxInvert = 0;
    box.boxExtend = 1;
    EXPECT_FALSE(Parse(g, &box, true, mn, mx));
    // Without cells or controls: false and an empty region.
    KSVGrid none;
    EXPECT_FALSE(Parse(none, &huge, true, mn, mx));
    EXPECT_EQ(mx, (KSVVector3i{-1, -1, -1}));
}

TEST(GridControls, WeightModes)
{
    KSVGrid g, w;
    FillConstant(g, {2, 2, 2}, KSVGrid::bitDepth32, 0.0f);
    Fill(w, {2, 2, 2}, KSVGrid::bitDepth16, {4, 0, 2, -2});
    KSVGrid::__ControlStruct c;
    c.weightGrid = &w;
    KSVVector3i mn, mx;
    const KSVVector3f p{0.5f, 0.5f, 0.5f};
    const struct
    {
        int mode;
        float amount;
        long long cell;
        float value;
        float expect;
    } cases[] = {
        {1, 1.0f, 0, 3.0f, 4.0f},   {2, 1.0f, 0, 3.0f, 7.0f},  {3, 1.0f, 0, 3.0f, -1.0f},
        {4, 2.0f, 2, 3.0f, 12.0f},  {5, 1.0f, 0, 3.0f, 0.75f}, {5, 1.0f, 1, 3.0f, 3.0f},  // t = 0 divides by 1
        {1, 0.5f, 0, 6.0f, 4.0f},   // 0.5 * 6 + (t = 2)
        {1, -0.5f, 0, 6.0f, 2.0f},  // (1 - 0.5) * 6 + 0.5 * (-2)
        {7, 1.0f, 0, 3.0f, 3.0f},   // active, but changes nothing
        {1, 1.0f, 99, 3.0f, 3.0f},  // no weight cell at this index: the value stays
    };
    for (const auto& k : cases) {
        c.weightMode = k.mode;
        c.weightAmount = k.amount;
        ASSERT_TRUE(Parse(g, &c, true, mn, mx));
        float v = k.value;
        EXPECT_EQ(KSVGrid::ControlGetValueAndFalloff(v, &c, p, k.cell, nullptr), 1.0f);
        EXPECT_FLOAT_EQ(v, k.expect) << k.mode << " " << k.amount;
    }
    // Remap 0..4 -> 10..20, then clamp into 10..12.
    c.weightMode = 1;
    c.weightAmount = 1;
    c.weightRemap = 1;
    c.remapInLow = 0, c.remapInHigh = 4, c.remapOutLow = 10, c.remapOutHigh = 20;
    Parse(g, &c, true, mn, mx);
    float v = 0;
    KSVGrid::ControlGetValueAndFalloff(v, &c, p, 2, nullptr);
    EXPECT_FLOAT_EQ(v, 15.0f);
    c.weightClamp = 1;  // -2 remaps to 5, clamped to 10
    KSVGrid::ControlGetValueAndFalloff(v = 0, &c, p, 3, nullptr);
    EXPECT_FLOAT_EQ(v, 10.0f);

    // A triple weighs by its length; mixed depths or a missing y switch it off.
    KSVGrid y, z;
    Fill(y, {2, 2, 2}, KSVGrid::bitDepth16, {3});
    Fill(z, {2, 2, 2}, KSVGrid::bitDepth16, {0});
    KSVGrid::__ControlStruct t;
    t.weightGrid = &w;
    t.weightGridY = &y;
    t.weightGridZ = &z;
    t.weightMode = 1;
    t.weightAmount = 1;
    ASSERT_TRUE(Parse(g, &t, true, mn, mx));
    KSVGrid::ControlGetValueAndFalloff(v = 0, &t, p, 0, nullptr);
    EXPECT_FLOAT_EQ(v, 5.0f);
    ASSERT_EQ(z.PutBitDepth(KSVGrid::bitDepth32), 1);
    EXPECT_FALSE(Parse(g, &t, true, mn, mx));
    t.weightGridY = nullptr;
    EXPECT_FALSE(Parse(g, &t, true, mn, mx));
}

TEST(GridControls, BuiltinNoiseIsShapedAndScaled)
{
    KSVGrid g;
    FillConstant(g, {3, 3, 3}, KSVGrid::bitDepth32, 0.0f);
    KSVGrid::__ControlStruct c;
    c.noiseBuiltin = 1;
    c.noiseAmplitude = 2.0f;
    c.noiseOctaves = 2;
    c.noisePersistence = 0.5f;
    c.noiseTime = 0.25f;
    c.noiseOffset = {0.3f, 0.1f, -0.2f};
    c.noiseScale = {1, 1, 1};
    c.noiseFrequency = {1.5f, 2.0f, 0.5f};
    c.noiseLow = 0.0f;
    c.noiseHigh = 0.5f;
    c.noiseGamma = 1.0f;
    KSVVector3i mn, mx;
    ASSERT_TRUE(Parse(g, &c, true, mn, mx));
    ASSERT_EQ(c.noiseActive, 1);
    for (int i = 0; i < 20; ++i) {
        const KSVVector3f p{0.37f * i, 1.1f - 0.2f * i, 0.05f * i * i};
        const KSVVector3f n{(c.noiseOffset.x - p.x) * 1.5f, (c.noiseOffset.y - p.y) * 2.0f,
                            (c.noiseOffset.z - p.z) * 0.5f};
        const float r = KSVNoise::Simplex_Octave_Noise_4D(2, 0.5f, 0.3333333f, n.x, n.y, n.z, 0.25f);
        // Below 1 in magnitude the noise maps 0..0.5 onto 0..1, keeping its sign.
        const float shaped = std::fabs(r) < 1.0f ? (r < 0 ? -1.0f : 1.0f) * (std::fabs(r) / 0.5f) : r;
        float v = 1.0f;
        KSVVector3f dir{9, 9, 9};
        EXPECT_EQ(KSVGrid::ControlGetValueAndFalloff(v, &c, p, 0, &dir), 1.0f);
        EXPECT_FLOAT_EQ(v, 1.0f + 2.0f * shaped);
        EXPECT_EQ(dir.x, KSVNoise::Simplex_Octave_Noise_4D(2, 0.5f, 0.3333333f, n.x, n.y, n.z, 7.25f));
        EXPECT_EQ(dir.z, KSVNoise::Simplex_Octave_Noise_4D(2, 0.5f, 0.3333333f, n.x, n.y, n.z, 17.25f));
    }
    // Equal low and high: a threshold only.
    c.noiseLow = c.noiseHigh = 0.2f;
    c.noiseAmplitude = 1.0f;
    for (int i = 0; i < 20; ++i) {
        const KSVVector3f p{0.37f * i, 0.5f, 0.5f};
        const KSVVector3f n{(c.noiseOffset.x - p.x) * 1.5f, (c.noiseOffset.y - p.y) * 2.0f,
                            (c.noiseOffset.z - p.z) * 0.5f};
        const float r = KSVNoise::Simplex_Octave_Noise_4D(2, 0.5f, 0.3333333f, n.x, n.y, n.z, 0.25f);
        float v = 0.0f;
        KSVGrid::ControlGetValueAndFalloff(v, &c, p, 0, nullptr);
        EXPECT_EQ(v, r < 0.2f ? 0.0f : r);
    }
    // No octaves, no scale or no amplitude: the noise takes no part.
    c.noiseOctaves = 0;
    EXPECT_FALSE(Parse(g, &c, true, mn, mx));
    c.noiseOctaves = 2;
    c.noiseScale.y = 0;
    EXPECT_FALSE(Parse(g, &c, true, mn, mx));
}

TEST(GridControls, BoxFalloff)
{
    KSVGrid::__ControlStruct c;
    c.active = c.boxActive = 1;
    c.boxAmount = 1;
    c.boxMin = {0, 0, 0};
    c.boxMax = {2, 2, 2};
    c.boxInvSize = {0.5f, 0.5f, 0.5f};
    for (int k = 0; k < 8; ++k) c.boxCorners[k] = float(k & 1);  // 1 on the x = 1 face
    float v = 0;
    EXPECT_FLOAT_EQ(KSVGrid::ControlGetValueAndFalloff(v, &c, {0.5f, 1, 1}, 0, nullptr), 0.25f);
    EXPECT_EQ(KSVGrid::ControlGetValueAndFalloff(v, &c, {2.5f, 1, 1}, 0, nullptr), 0.0f);  // outside
    c.boxExtend = 1;
    EXPECT_EQ(KSVGrid::ControlGetValueAndFalloff(v, &c, {2.5f, 1, 1}, 0, nullptr), 1.0f);
    c.boxExtend = 0;
    c.boxFade = 1;  // u = 0.5 fades to the table's middle
    EXPECT_NEAR(KSVGrid::ControlGetValueAndFalloff(v, &c, {1, 1, 1}, 0, nullptr), 0.5f, 1e-3f);
    c.boxAllOne = 1;
    EXPECT_EQ(KSVGrid::ControlGetValueAndFalloff(v, &c, {0.1f, 1, 1}, 0, nullptr), 1.0f);
    c.boxInvert = 1;
    c.boxAmount = 0.25f;
    EXPECT_EQ(KSVGrid::ControlGetValueAndFalloff(v, &c, {0.1f, 1, 1}, 0, nullptr), 0.75f);
    // Sphere curves at half the radius: s = 0.5.
    KSVGrid::__ControlStruct s = Sphere({0, 0, 0}, 2, 1.0f);
    s.active = s.sphereActive = 1;
    const float curves[][2] = {{0, 1.0f}, {1, 0.70710677f}, {2, 0.5f}, {3, 0.25f}, {4, 0.125f}, {9, 0.5f}};
    for (const auto& k : curves) {
        s.sphereFalloff = int(k[0]);
        EXPECT_FLOAT_EQ(KSVGrid::ControlGetValueAndFalloff(v, &s, {1, 0, 0}, 0, nullptr), k[1]) << k[0];
    }
    EXPECT_EQ(KSVGrid::ControlGetValueAndFalloff(v, nullptr, {1, 0, 0}, 0, nullptr), 1.0f);
}

TEST(GridControls, RampPut)
{
    KSVGrid g;
    ASSERT_EQ(g.Set({100, 1, 1}, KSVGrid::bitDepth8, nullptr, true, false), 0);
    ASSERT_EQ(g.Put(2, 3, nullptr, ksv_componentX, true), 0);
    for (int x = 0; x < 100; ++x) EXPECT_EQ(At(g, x, 0, 0), x >= 22 ? 127.0f : 6.0f * x);

    KSVGrid f;
    ASSERT_EQ(f.Set({1, 1, 4}, KSVGrid::bitDepth32, nullptr, true, false), 0);
    ASSERT_EQ(f.Put(2, 1, nullptr, ksv_componentZ, false), 0);  // by cell centre
    EXPECT_EQ(Values(f), (std::vector<float>{1, 3, 5, 7}));
    KSVGrid::__ControlStruct c = Sphere({0.5f, 0.5f, 2}, 1.1f, 1.0f);
    ASSERT_EQ(f.Put(0, 3, &c, ksv_componentX, false), 0);  // scale 0 fills with 0 whatever the control
    EXPECT_EQ(Values(f), (std::vector<float>{0, 0, 0, 0}));
    KSVGrid none;
    EXPECT_EQ(none.Put(1, 1, nullptr, ksv_componentX, false), ksverr::kInvalidState);
    EXPECT_EQ(none.Put(1, nullptr), ksverr::kInvalidState);
    EXPECT_EQ(none.nop_template_(1, nullptr), ksverr::kInvalidState);
}

TEST(GridControls, NopTemplateWritesWeightTimesValueOnFloatCells)
{
    KSVGrid f, b;
    FillConstant(f, {4, 1, 1}, KSVGrid::bitDepth32, 5.0f);
    FillConstant(b, {4, 1, 1}, KSVGrid::bitDepth8, 5.0f);
    KSVGrid::__ControlStruct c = Sphere({0, 0.5f, 0.5f}, 2.0f, 1.0f, 2);  // linear: 1 - d / 2
    EXPECT_EQ(f.nop_template_(2.0f, &c), 0);
    EXPECT_EQ(b.nop_template_(2.0f, &c), 0);
    EXPECT_EQ(Values(f), (std::vector<float>{1.5f, 0.5f, 0.0f, 0.0f}));
    EXPECT_EQ(Values(b), (std::vector<float>{5, 5, 5, 5}));
    EXPECT_EQ(f.nop_template_(2.0f, nullptr), 0);  // the whole-array bodies change nothing
    EXPECT_EQ(Values(f), (std::vector<float>{1.5f, 0.5f, 0.0f, 0.0f}));
}
