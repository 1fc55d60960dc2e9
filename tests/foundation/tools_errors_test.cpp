/*
 * Checks KSVTools::GetErrorDescription, whose message is the optional prefix, then "error N: "
 * when asked, then the code's text, with unknown codes giving "unknown error.". One table drives
 * the format cases, a sweep over every listed code checks the shape of the texts, and the last
 * test covers null, zero-sized and too-small buffers.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "ksvlib/foundation/KSVTools.h"

namespace {

// One call's inputs and the exact string the buffer must hold afterwards. A null prefix adds
// nothing.
struct DescriptionCase
{
    int code;
    bool withNumber;
    const char* prefix;
    const char* expected;
};

TEST(KSVToolsErrors, HeadAndText)
{
    // Codes 3, -1, 1000 and INT_MIN all fall back to "unknown error.", and the number is printed
    // in full when asked.
    const DescriptionCase cases[] = {
        {0, false, nullptr, "no error."},
        {30, true, "[Vornalis] ERROR: ", "[Vornalis] ERROR: error 30: unable to open file."},
        {45, false, "Vornalis: ", "Vornalis: unable to find or open file."},
        {-1, true, nullptr, "error -1: unknown error."},
        {1000, false, nullptr, "unknown error."},
        {3, true, "[Vornalis] ", "[Vornalis] error 3: unknown error."},
        {INT_MIN, true, nullptr, "error -2147483648: unknown error."},
        // Texts whose exact bytes are easy to get wrong.
        {11, false, nullptr, "unable to (re)allocate  memory, reached memory limit."},
        {42, false, nullptr, "this function does not support \"in place\""},
        {234, false, nullptr, "KSVPolygonizer: the member function Check() was not called or did not return true!"},
        {274, false, nullptr, "KSVPolygonizer: performance warning: very large tile border (relative to the tile size)."},
        {275, false, nullptr,
         "KSVPolygonizer: the particles reach too far from the origin for the resolution (a cell would span fewer "
         "than 4 float steps there)."},
        {276, false, nullptr,
         "KSVPolygonizer: the liquid filaments would add too many samples (over 4096 per particle, or over 512 MiB of "
         "them)."},
        {277, false, nullptr,
         "KSVPolygonizer: the resolution is not a finite number, or so small that its cell size is not."},
        {289, false, nullptr, "KSVPolygonizer: the smoothing passes were cut to 1000."},
        {297, false, nullptr,
         "KSVPolygonizer: the tile size was cut so that a thread's tile grids stay within 512 MiB."},
        {301, false, nullptr,
         "KSVPolygonizer: the resolution is too fine for the particles' radii (a radius and falloff past 64 tiles or "
         "the coordinate limit)."},
        {299, false, nullptr,
         "KSVPolygonizer: the build would take longer than pzMaxCoreSeconds allows, or make too many tiles (lower "
         "pzResolution, the streaks' velocityScale or samplesPerCell, or pzBlurIterations)."},
    };
    for (const DescriptionCase& c : cases) {
        char buf[512];
        // Filled with 'x', so a missing terminator or a stale byte would make the string
        // comparison fail.
        std::memset(buf, 'x', sizeof(buf));
        // On success the return value is the buffer itself.
        EXPECT_EQ(KSVTools::GetErrorDescription(c.code, buf, c.withNumber, c.prefix), buf);
        EXPECT_STREQ(buf, c.expected) << "code " << c.code;
    }
}

TEST(KSVToolsErrors, EveryListedTextIsASentenceOfTheTable)
{
    // Listed codes: 0..303 except 3 and 4. Each text starts
    // with a letter or a name, stays ASCII, and only 42 and 234 end without a
    // full stop.
    size_t longest = 0;
    int longestCode = -1;
    for (int code = 0; code <= 303; ++code) {
        char buf[512];
        KSVTools::GetErrorDescription(code, buf, false, nullptr);
        const std::string t(buf);
        if (code == 3 || code == 4) {
            EXPECT_EQ(t, "unknown error.");
            continue;
        }
        ASSERT_FALSE(t.empty());
        EXPECT_NE(t, "unknown error.") << code;
        const char last = t.back();
        if (code == 42)
            EXPECT_EQ(last, '"');
        else if (code == 234)
            EXPECT_EQ(last, '!');
        else
            EXPECT_EQ(last, '.') << code;
        // Every byte must be printable ASCII, so no control characters or multibyte text can slip
        // into the table.
        for (char ch : t) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << code;
        if (t.size() > longest) {
            longest = t.size();
            longestCode = code;
        }
    }
    // Code 299 holds the longest text at 185 characters, which fits the 512-byte buffers used
    // here.
    EXPECT_EQ(longestCode, 299);
    EXPECT_EQ(longest, 185u);
}

TEST(KSVToolsErrors, NullAndSmallBuffers)
{
    EXPECT_EQ(KSVTools::GetErrorDescription(30, nullptr, true, "prefix"), nullptr);
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    // A size of zero returns null and writes nothing, not even a terminator.
    EXPECT_EQ(KSVTools::GetErrorDescription(30, buf, true, "prefix", 0), nullptr);
    EXPECT_EQ(buf[0], 'x');
    // A message longer than its buffer is cut and terminated, never overrun.
    EXPECT_EQ(KSVTools::GetErrorDescription(30, buf, true, "[Vornalis] ERROR: ", 10), buf);
    EXPECT_STREQ(buf, "[Vornalis");
    EXPECT_EQ(buf[10], 'x');
    // The buffer is rewritten from its start.
    char big[64] = "old contents that must go";
    // Code 5's shorter text fully replaces the old contents.
    KSVTools::GetErrorDescription(5, big, false, nullptr, sizeof(big));
    EXPECT_STREQ(big, "no data.");
}

} // namespace
