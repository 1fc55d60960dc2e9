// Light intensities and incidence.
#include <gtest/gtest.h>

#include <cmath>

#include "ksvlib/grid/raster/KSVLight.h"

namespace {

// Every case starts from these fixed fields. Each test then switches on only the flags it needs,
// so the cone, window and decay numbers below rest on these values.
KSVLight Light(uint8_t type, float intensity = 2.0f)
{
    KSVLight L{};
    L.type = type;
    L.intensity = intensity;
    L.position = {1.0f, 2.0f, 3.0f};
    L.spotAxis = {1.0f, 0.0f, 0.0f};
    L.directionToLight = {0.0f, 0.0f, 1.0f};
    L.coneInnerCos = 0.9f;
    L.coneOuterCos = 0.5f;
    // The ramp factors are the reciprocals of the band widths: 1 / (0.9 - 0.5) = 2.5 across the
    // cone's edge and 1 / (6 - 2) = 0.25 across the window.
    L.coneRampFactor = 1.0f / (0.9f - 0.5f);
    L.windowStart = 2.0f;
    L.windowEnd = 6.0f;
    L.windowRampFactor = 1.0f / 4.0f;
    L.decayExponent = 2.0f;
    return L;
}

}  // namespace

TEST(Light, IntensityByTypeDecayAndWindow)
{
    const KSVVector3f x{1, 0, 0};
    const struct
    {
        const char* what;
        uint8_t type, window, decay, linear;
        float d;
        // With the window on, the expected values are intensity times (6 - d) / 4, raised to the
        // exponent under power decay; for example, d = 3 with linear decay gives 2 * 0.75 = 1.5.
        float expect;
    } cases[] = {
        {"linear decay inside unit distance", 1, 0, 1, 1, 0.5f, 2.0f},
        {"linear decay", 1, 0, 1, 1, 4.0f, 0.5f},
        {"power decay exponent 2", 1, 0, 1, 0, 2.0f, 0.5f},
        {"power decay below 1 holds", 1, 0, 1, 0, 0.5f, 2.0f},
        {"no decay", 1, 0, 0, 0, 9.0f, 2.0f},
        {"window before start", 1, 1, 1, 0, 2.0f, 2.0f},
        {"window from the end on", 1, 1, 0, 0, 6.0f, 0.0f},
        {"window linear ramp", 1, 1, 0, 0, 5.0f, 0.5f},
        {"window linear decay ramp", 1, 1, 1, 1, 3.0f, 1.5f},
        {"window powered ramp", 1, 1, 1, 0, 4.0f, 0.5f},  // (2/4)^2 * 2
        {"distant ignores distance", 2, 1, 1, 0, 100.0f, 2.0f},
        {"type 0 everywhere", 0, 1, 1, 0, 100.0f, 2.0f},
        {"type 4 everywhere", 4, 0, 1, 0, 100.0f, 2.0f},
    };
    for (const auto& c : cases) {
        KSVLight L = Light(c.type);
        L.windowOn = c.window;
        L.decayOn = c.decay;
        L.linearDecay = c.linear;
        // The offset x * d and the distance d agree here, so both forms are held to the same
        // expectation.
        EXPECT_FLOAT_EQ(L.GetIntensity(x * c.d, c.d), c.expect) << c.what;
        // The point form measures the same offset from the light's position.
        EXPECT_FLOAT_EQ(L.GetIntensity(L.position + x * c.d), c.expect) << c.what;
    }

    KSVLight off = Light(1, 0.0f);
    off.decayOn = 1;
    // A zero intensity at zero distance is expected to give exactly zero.
    EXPECT_EQ(off.GetIntensity(x * 0.0f, 0.0f), 0.0f);
    KSVLight nan = Light(1);
    nan.decayOn = 1;
    // A NaN distance is expected to come through as NaN.
    EXPECT_TRUE(std::isnan(nan.GetIntensity(x, std::nanf(""))));
}

TEST(Light, SpotCone)
{
    KSVLight L = Light(3);
    L.decayOn = 1;
    L.linearDecay = 1;
    const float d = 4.0f;
    auto at = [&](float cosine) {
        // A unit direction whose x share is the cosine to the spot axis (1, 0, 0).
        const KSVVector3f dir{cosine, std::sqrt(1.0f - cosine * cosine), 0.0f};
        return L.GetIntensity(dir * d, d);
    };
    EXPECT_FLOAT_EQ(at(1.0f), 0.5f);                  // inside the inner cone: decay only
    EXPECT_EQ(at(0.5f), 0.0f);                        // the outer cosine itself
    // (0.7 - 0.5) * 2.5 = 0.5 of the decayed 2 / 4.
    EXPECT_NEAR(at(0.7f), 0.25f, 1e-5f);              // halfway: half the decayed intensity
    EXPECT_EQ(at(0.3f), 0.0f);
    EXPECT_EQ(L.GetIntensity({0, 0, 0}, 0.0f), 0.0f);  // no direction at the light
    L.windowOn = 1;
    EXPECT_NEAR(at(0.7f), 0.5f * 0.5f * 2.0f, 1e-5f);  // window ramp (6 - 4) / 4 times the cone
}

TEST(Light, Incidence)
{
    const KSVVector3f n{0, 0, 1};
    KSVLight distant = Light(2);
    // The distant light's direction matches the normal, whatever the point.
    EXPECT_FLOAT_EQ(distant.GetIncidence(KSVVector3f{5, 5, 5}, n), 1.0f);
    KSVLight point = Light(1);
    // A point below the light, facing up toward it.
    const KSVVector3f below = point.position - KSVVector3f{0, 0, 2};
    EXPECT_FLOAT_EQ(point.GetIncidence(below, n), 1.0f);
    // The offset form: (0, 0, -2) from the light at distance 2 is the same point below.
    EXPECT_FLOAT_EQ(point.GetIncidence(KSVVector3f{0, 0, -2}, 2.0f, n), 1.0f);
    EXPECT_EQ(point.GetIncidence(point.position, n), 0.0f);
    // Type 0 gives no incidence, although its intensity is full everywhere.
    EXPECT_EQ(Light(0).GetIncidence(below, n), 0.0f);
}
