// The OBJ reader's line scans on random bytes: the count pass with the wide
// instructions against the baseline ones, and the token split of a line (both
// widths) against a byte-by-byte reading of it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry_WavefrontPasses.h"

namespace {

// Text of OBJ-like lines cut from bytes of every class: blanks, tabs and the
// other white space, both line breaks, other control bytes, high bytes, keys,
// digits and separators; now and then a zero byte.
std::string RandomText(std::mt19937& rng, int lines)
{
    static const std::string keys[] = {"v ", "vt ", "vn ", "f ", "p ", "g ", "v\t", "vt", "f", "# ", ""};
    static const char bytes[] = {' ', ' ', ' ', '\t', '\v', '\f', '\r', '\n', '1', '2', '/', '/', '.', '-',
                                 'v', 't', 'n', 'f', 'e', '\x01', '\x1f', '\x7f', '\x80', '\xff'};
    std::string t;
    for (int i = 0; i < lines; ++i) {
        t += keys[rng() % (sizeof keys / sizeof keys[0])];
        const int n = static_cast<int>(rng() % (rng() % 8 == 0 ? 600 : 60));
        for (int k = 0; k < n; ++k) {
            // Mostly digits and single blanks, as in real files.
            const unsigned r = rng() % 4;
            t += r == 0 ? bytes[rng() % sizeof bytes] : r == 1 ? ' ' : static_cast<char>('0' + rng() % 10);
        }
        if (rng() % 200 == 0) t += '\0';
        t += rng() % 3 == 0 ? "\r\n" : "\n";
    }
    return t;
}

TEST(WavefrontScan, WideCountMatchesTheBaseline)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 300; ++round) {
        std::string text = RandomText(rng, 1 + static_cast<int>(rng() % 200));
        text.append(static_cast<size_t>(ksvobj::kTextPad) + 64, '\0');
        ksvobj::Counts wide, base;
        ksvobj::CountWindow(text.data(), wide, true);
        ksvobj::CountWindow(text.data(), base, false);
        EXPECT_EQ(wide.v, base.v) << round;
        EXPECT_EQ(wide.vt, base.vt) << round;
        EXPECT_EQ(wide.vn, base.vn) << round;
        EXPECT_EQ(wide.faces, base.faces) << round;
        EXPECT_EQ(wide.corners, base.corners) << round;
        EXPECT_EQ(wide.firstVtTokens, base.firstVtTokens) << round;
        EXPECT_EQ(wide.tooManyCorners, base.tooManyCorners) << round;
    }
}

// A line split with SplitLine names exactly the tokens a byte-by-byte reading
// finds, and the usual line (no control byte before its end, at most 128
// bytes) is always split.
TEST(WavefrontScan, SplitLineMatchesAByteByByteReading)
{
    std::mt19937 rng(32);
    int split = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = RandomText(rng, 1);
        text.append(160, '\0');
        const char* p = text.data();
        std::vector<const char*> want;
        bool usual = true;
        const char* end = p;
        for (; *end && !ksvobj::IsBreak(*end); ++end) {
            const bool gap = ksvobj::IsSpace(*end);
            if (!gap && (end == p || ksvobj::IsSpace(end[-1]))) want.push_back(end);
            usual &= *end == ' ' || static_cast<unsigned char>(*end) > ' ';
        }
        usual &= end - p < 128;
        for (int road = 0; road < 2; ++road) {
            const char* starts[ksvobj::kSplitStarts];
            const char* lineEnd = nullptr;
            int n = ksvobj::SplitLine(p, starts, &lineEnd);
            if (road == 1) {
#if defined(__x86_64__) && defined(__GNUC__)
                if (!__builtin_cpu_supports("avx2")) continue;
                n = ksvobj::SplitLineWide(p, starts, &lineEnd);
#else
                continue;
#endif
            }
            if (n < 0) {
                EXPECT_FALSE(usual) << round << ", road " << road << ": " << text.c_str();
                continue;
            }
            ++split;
            ASSERT_EQ(n, static_cast<int>(want.size())) << round << ", road " << road << ": " << text.c_str();
            EXPECT_EQ(lineEnd, end) << round;
            for (int i = 0; i < n; ++i) EXPECT_EQ(starts[i], want[static_cast<size_t>(i)]) << round << ", token " << i;
        }
    }
    EXPECT_GT(split, 5000);
}

}  // namespace
