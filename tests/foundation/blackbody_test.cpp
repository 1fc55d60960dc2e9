#include <gtest/gtest.h>

#include "ksvlib/foundation/KSVColor.h"

namespace {

const float* const kR = KSVColor4f::_blackbody1000Kto10000K_R________;
const float* const kG = KSVColor4f::_blackbody1000Kto10000K_G________;
const float* const kB = KSVColor4f::_blackbody1000Kto10000K_B________;
const float* const kRn = KSVColor4f::_blackbody1000Kto10000K_R_normRed;
const float* const kGn = KSVColor4f::_blackbody1000Kto10000K_G_normRed;
const float* const kBn = KSVColor4f::_blackbody1000Kto10000K_B_normRed;

double RowKelvin(int row) { return 1000.0 + row * 9000.0 / 511.0; }

TEST(KSVBlackbody, ReferenceRowsAreExact)
{
    const struct
    {
        int row, r, g, b;
    } rows[] = {{0, 248, 38, 0},     {45, 251, 99, 0},    {89, 255, 160, 0},   {91, 255, 160, 1},
                {150, 255, 187, 73}, {200, 255, 209, 133}, {250, 255, 232, 194}, {300, 255, 254, 254},
                {301, 254, 254, 255}, {400, 230, 235, 255}, {450, 217, 226, 255}, {511, 201, 213, 255}};
    for (const auto& k : rows) {
        EXPECT_EQ(kR[k.row], k.r / 255.0f) << k.row;
        EXPECT_EQ(kG[k.row], k.g / 255.0f) << k.row;
        EXPECT_EQ(kB[k.row], k.b / 255.0f) << k.row;
        KSVColor4f c;
        c.SetFromBlackbodyTemperature(RowKelvin(k.row), false, false, 0.5f);
        EXPECT_NEAR(c.r * 255.0f, k.r, 1e-3f) << k.row;
        EXPECT_NEAR(c.g * 255.0f, k.g, 1e-3f) << k.row;
        EXPECT_NEAR(c.b * 255.0f, k.b, 1e-3f) << k.row;
        EXPECT_EQ(c.a, 0.5f);
    }
}

// The shape the rows between the reference rows must keep: every entry an
// 8-bit value over 255; red rises to 255 at row 89, holds to row 300 and
// falls; green peaks at row 300; blue is 0 to row 90 and 255 from row 301.
TEST(KSVBlackbody, TableShape)
{
    for (int i = 0; i < 512; ++i) {
        for (const float* t : {kR, kG, kB}) {
            const float v = t[i] * 255.0f;
            ASSERT_EQ(v, static_cast<float>(static_cast<int>(v + 0.5f))) << i;
        }
        EXPECT_EQ(kR[i] == 1.0f, i >= 89 && i <= 300) << i;
        EXPECT_EQ(kB[i] == 0.0f, i <= 90) << i;
        EXPECT_EQ(kB[i] == 1.0f, i >= 301) << i;
        if (i > 0 && i <= 300) {
            EXPECT_GE(kR[i], kR[i - 1]) << i;
            EXPECT_GE(kG[i], kG[i - 1]) << i;
            EXPECT_GE(kB[i], kB[i - 1]) << i;
        }
        if (i > 301) {
            EXPECT_LE(kR[i], kR[i - 1]) << i;
            EXPECT_LE(kG[i], kG[i - 1]) << i;
        }
    }
    EXPECT_EQ(kG[300], 254 / 255.0f);
}

TEST(KSVBlackbody, RedNormalisedTables)
{
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(kRn[i], i <= 88 ? kR[i] : 1.0f) << i;
        EXPECT_EQ(kGn[i], kG[i] / kR[i]) << i;
        EXPECT_EQ(kBn[i], kB[i] / kR[i]) << i;
    }
    EXPECT_NEAR(kGn[511], 1.0597f, 1e-4f);
    EXPECT_NEAR(kBn[511], 1.2687f, 1e-4f);
}

TEST(KSVBlackbody, Temperatures)
{
    KSVColor4f c;
    for (double t : {373.15, 0.0, -50.0}) {
        c.SetFromBlackbodyTemperature(t, false, false, 0.25f);
        EXPECT_EQ(c.r, 0.0f);
        EXPECT_EQ(c.g, 0.0f);
        EXPECT_EQ(c.b, 0.0f);
        EXPECT_EQ(c.a, 0.25f);
    }
    c.SetFromBlackbodyTemperature(1000.0, false, false, 1);
    EXPECT_EQ(c.r, kR[0]);
    EXPECT_EQ(c.g, kG[0]);
    c.SetFromBlackbodyTemperature(10000.0, false, false, 1);
    EXPECT_EQ(c.r, kR[511]);
    EXPECT_EQ(c.g, kG[511]);
    EXPECT_EQ(c.b, kB[511]);

    // The glow grows quadratically from black: halfway to 1000 K is a quarter.
    c.SetFromBlackbodyTemperature(373.15 + 626.85 / 2, false, false, 1);
    EXPECT_EQ(c.r, kR[0] * 0.25f);
    EXPECT_EQ(c.g, kG[0] * 0.25f);

    // Between rows: linear in the temperature.
    c.SetFromBlackbodyTemperature((RowKelvin(150) + RowKelvin(151)) / 2, false, false, 1);
    EXPECT_NEAR(c.g, (kG[150] + kG[151]) / 2, 1e-6f);

    // Beyond 10000 K the last segment goes on; the red-normalised colour
    // exceeds 1 until the second flag clamps it.
    c.SetFromBlackbodyTemperature(12000.0, false, false, 1);
    const float f = static_cast<float>(11000.0 * 511.0 / 9000.0 - 510.0);
    EXPECT_NEAR(c.r, kR[510] + (kR[511] - kR[510]) * f, 1e-6f);
    EXPECT_GE(c.r, 0.0f);
    c.SetFromBlackbodyTemperature(10000.0, true, false, 1);
    EXPECT_EQ(c.r, 1.0f);
    EXPECT_GT(c.g, 1.0f);
    EXPECT_GT(c.b, 1.2f);
    c.SetFromBlackbodyTemperature(10000.0, true, true, 1);
    EXPECT_EQ(c.g, 1.0f);
    EXPECT_EQ(c.b, 1.0f);
    // Far beyond the table a flat channel stays flat and a falling one is
    // held at 0.
    c.SetFromBlackbodyTemperature(1e9, false, false, 1);
    EXPECT_EQ(c.b, 1.0f);
    EXPECT_GE(c.r, 0.0f);
}

}  // namespace
