/*
 * Checks the numeric helpers of KSVTools against tables of inputs and the exact text or value each
 * must produce. The helpers covered are data-type sizes, dot-grouped integer formatting, timecodes
 * built from frames, seconds or free text, fractional smoothing passes over float arrays, and a
 * sleep call. Refusal cases return null and must leave a "keep" sentinel in the output buffer
 * untouched. The tests share no state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "ksvlib/foundation/KSVTools.h"

namespace {

TEST(KSVToolsNumbers, DataSizes)
{
    // Expected sizes are indexed by the format's numeric value, 0 to 19. The two checks below
    // expect 0 just outside that range, at -1 and 20, so the table and those bounds must grow
    // together.
    const int sizes[] = {12, 6, 16, 8, 16, 36, 64, 2, 1, 1, 4, 4, 8, 8, 4, 8, 0, 0, 0, 0};
    for (int t = 0; t < 20; ++t)
        EXPECT_EQ(KSVTools::GetDataSize(static_cast<ksv_enum_dataTypeFormats>(t)), sizes[t]) << t;
    EXPECT_EQ(KSVTools::GetDataSize(static_cast<ksv_enum_dataTypeFormats>(-1)), 0);
    EXPECT_EQ(KSVTools::GetDataSize(static_cast<ksv_enum_dataTypeFormats>(20)), 0);
    // CheckDataTypesAndSizes must report true and leave the text it is given unchanged.
    char text[4] = "abc";
    EXPECT_TRUE(KSVTools::CheckDataTypesAndSizes(text));
    EXPECT_STREQ(text, "abc");
    // Only called to show that it returns; its effect is not checked.
    KSVTools::OpenURLWithDefaultWebBrowser("http://localhost/");
}

TEST(KSVToolsNumbers, FormatInteger)
{
    struct Case
    {
        int64_t value;
        unsigned char pad;
        const char* text;
    };
    // At most three '.' separators are inserted: 1234567890123 splits off 123, 890 and 567 and
    // leaves 1234 whole in front, and INT64_MIN must come out with its sign and no overflow. With
    // pad set the text is right-aligned to 15 characters, so 1000 gets 10 spaces, 999999999999
    // already fills the width, and longer values are not cut.
    const Case cases[] = {
        {0, 0, "0"},
        {999, 0, "999"},
        {1000, 0, "1.000"},
        {1234567, 0, "1.234.567"},
        {1000000, 0, "1.000.000"},
        {1000000000, 0, "1.000.000.000"},
        {1234567890123, 0, "1234.567.890.123"},
        {1000, 1, "          1.000"},
        {999999999999, 1, "999.999.999.999"},
        {1234567890123, 1, "1234.567.890.123"},
        {INT64_MAX, 0, "9223372036.854.775.807"},
        {-1234, 0, "-1.234"},
        {INT64_MIN, 0, "-9223372036.854.775.808"},
    };
    for (const Case& c : cases) {
        char out[32];
        // On success FormatInteger returns the output pointer it was given.
        EXPECT_EQ(KSVTools::FormatInteger(c.value, out, c.pad), out);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(KSVToolsNumbers, Timecodes)
{
    char out[32];
    struct FrameCase
    {
        int frame;
        double fps;
        const char* text;
    };
    // Worked: 90 frames at 25 fps is 3 seconds and 15 frames. The third case is 3600 s + 61 s + 7
    // frames at 30 fps, which is one hour, one minute, one second and 7 frames. At 3 fps, frames 1
    // and 2 stay below the rate.
    const FrameCase frames[] = {
        {90, 25.0, "00:00:03:15"}, {0, 25.0, "00:00:00:00"}, {3600 * 30 + 61 * 30 + 7, 30.0, "01:01:01:07"},
        {1, 3.0, "00:00:00:01"},   {2, 3.0, "00:00:00:02"},
    };
    for (const FrameCase& c : frames) {
        EXPECT_EQ(KSVTools::TcMakeTimecodeFromFrame(c.frame, out, c.fps), out);
        EXPECT_STREQ(out, c.text);
    }
    struct SecondsCase
    {
        double seconds;
        double fps;
        const char* text;
    };
    // 360000 s is 100 hours, yet the text reads 99:60: hours stop at 99 and the remaining hour
    // stays in the minutes field. 1.99 s at 25 fps is 0.99 × 25 = 24.75 frames, which the expected
    // text shows as 25.
    const SecondsCase seconds[] = {
        {360000.0, 25.0, "99:60:00:00"},
        {359999.0, 25.0, "99:59:59:00"},
        {1.99, 25.0, "00:00:01:25"},  // the frames reach the rate without a carry
        {0.5, 24.0, "00:00:00:12"},
    };
    for (const SecondsCase& c : seconds) {
        EXPECT_EQ(KSVTools::TcMakeTimecodeFromSeconds(c.seconds, out, c.fps), out);
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
    // Every call below must return null and write nothing, which the final "keep" check proves.
    // The cases are a negative frame or time, a zero, NaN or 1e-300 rate, a null buffer, NaN
    // seconds and 1e30 seconds.
    std::strcpy(out, "keep");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromFrame(-1, out, 25.0), nullptr);
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromFrame(1, out, 0.0), nullptr);
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromFrame(1, nullptr, 25.0), nullptr);
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromSeconds(-0.5, out, 25.0), nullptr);
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromSeconds(nan, out, 25.0), nullptr);
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromSeconds(1.0, out, nan), nullptr);
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromSeconds(1e30, out, 25.0), nullptr);
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromFrame(1, out, 1e-300), nullptr);
    EXPECT_STREQ(out, "keep");
}

TEST(KSVToolsNumbers, TimecodeFromString)
{
    struct Case
    {
        const char* text;
        // Any of ' ', ':', ';', '.' and ',' may separate fields. For example, "0;10.2,1" reads
        // frames 0, seconds 10, minutes 2 and hours 1.
        const char* result;  // null: refused
    };
    // Fields are frames, seconds, minutes, hours in the order they appear.
    const Case cases[] = {
        {"12", "00:00:00:12"},
        {"5:3", "00:00:03:05"},
        {"0;10.2,1", "01:02:10:00"},
        {"0:0:0:1:7", "01:00:00:00"},     // a fourth separator ends the text
        {"x 5:ab 3", "00:00:03:05"},      // only what follows the last blank counts
        {"30:0", "00:00:01:05"},          // 30 frames at 25 fps
        {"", "00:00:00:00"},
        {"-50", nullptr},                  // negative total time
        {"0123456789012345678901234567890123456789012345678901234567890123", nullptr},
    };
    for (const Case& c : cases) {
        // Reset for each case so a refused case can be shown to have left the buffer alone.
        char out[32] = "keep";
        char* r = KSVTools::TcMakeTimecodeFromString(c.text, out, 25.0);
        if (c.result) {
            EXPECT_EQ(r, out) << c.text;
            EXPECT_STREQ(out, c.result) << c.text;
        } else {
            EXPECT_EQ(r, nullptr) << c.text;
            EXPECT_STREQ(out, "keep");
        }
    }
    char out[32];
    // A 63-character text is accepted while the 64-character one in the table is refused. A null
    // text and a negative rate are refused as well.
    const char longest[] = "012345678901234567890123456789012345678901234567890123456789012";  // 63
    EXPECT_NE(KSVTools::TcMakeTimecodeFromString(longest, out, 25.0), nullptr);
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromString(nullptr, out, 25.0), nullptr);
    EXPECT_EQ(KSVTools::TcMakeTimecodeFromString("1", out, -1.0), nullptr);
}

TEST(KSVToolsNumbers, SmoothArrayInPlace)
{
    float a[3] = {0.0f, 0.0f, 3.0f};
    // One full pass: an inner value becomes the mean of itself and its two neighbours, (0+0+3)/3 =
    // 1. An end value counts itself twice, (0+3+3)/3 = 2.
    KSVTools::SmoothArrayInPlace(a, 3, 1.0f);
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(a[1], 1.0f);
    EXPECT_EQ(a[2], 2.0f);

    // Half a pass blends halfway towards the full pass.
    float b[4] = {0.0f, 3.0f, 0.0f, 0.0f};
    // A full pass from {0,3,0,0}, with each value taken from before the pass, would give
    // {1,1,1,0}. Half a pass lands midway, e.g. b[1] = (3+1)/2 = 2.
    KSVTools::SmoothArrayInPlace(b, 4, 0.5f);
    EXPECT_FLOAT_EQ(b[0], 0.5f);
    EXPECT_FLOAT_EQ(b[1], 2.0f);
    EXPECT_FLOAT_EQ(b[2], 0.5f);
    EXPECT_FLOAT_EQ(b[3], 0.0f);

    // Two whole passes plus a quarter equal two passes, then the blended one.
    float c[5] = {1.0f, 5.0f, -2.0f, 8.0f, 0.0f};
    float d[5];
    std::memcpy(d, c, sizeof(c));
    // The fractional part runs after the whole passes, so 2.25 must match two full passes followed
    // by 0.25 exactly.
    KSVTools::SmoothArrayInPlace(c, 5, 2.25f);
    KSVTools::SmoothArrayInPlace(d, 5, 1.0f);
    KSVTools::SmoothArrayInPlace(d, 5, 1.0f);
    KSVTools::SmoothArrayInPlace(d, 5, 0.25f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c[i], d[i]);

    float e[3] = {1.0f, 2.0f, 9.0f};
    // None of these four calls may change e[0] or e[2]: fewer than three elements, a zero amount,
    // a NaN amount and a null array.
    KSVTools::SmoothArrayInPlace(e, 2, 1.0f);
    KSVTools::SmoothArrayInPlace(e, 3, 0.0f);
    KSVTools::SmoothArrayInPlace(e, 3, std::numeric_limits<float>::quiet_NaN());
    KSVTools::SmoothArrayInPlace(nullptr, 3, 1.0f);
    EXPECT_EQ(e[0], 1.0f);
    EXPECT_EQ(e[2], 9.0f);
}

TEST(KSVToolsNumbers, SleepyKitty)
{
    const auto t0 = std::chrono::steady_clock::now();
    // Timed with steady_clock, so a change of the wall clock cannot make the wait look shorter.
    KSVTools::SleepyKitty(30);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 30);
    // A negative duration must return; how long it takes is not checked.
    KSVTools::SleepyKitty(-5);
}

} // namespace
