// The OBJ reader's line scans on random bytes and on runs of lines of one
// kind: the count pass with the wide instructions against the baseline ones,
// and the token split of a line (both widths) against a byte-by-byte reading
// of it; corner parts that repeat the vertex part against the same parts read
// on their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_WavefrontPasses.h"
#include "mesh/file_util.h"
#include "mesh/mesh_fixtures.h"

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

// The wide counts of a padded text (512-bit and 256-bit vectors, where the
// level has them) against the baseline count.
void ExpectWideCountAsBaseline(const std::string& text, int round)
{
    ksvobj::Counts base;
    {
        const ksvtest::ScopedLevel baseline(ksvcpu::kAvx);
        ksvobj::CountWindow(text.data(), base);
    }
    for (const bool allow512 : {true, false}) {
        const ksvtest::ScopedLevel level(allow512 ? ksvcpu::kAvx512 : ksvcpu::kAvx2);
        ksvobj::Counts wide;
        ksvobj::CountWindow(text.data(), wide);
        EXPECT_EQ(wide.v, base.v) << round << " " << allow512;
        EXPECT_EQ(wide.vt, base.vt) << round << " " << allow512;
        EXPECT_EQ(wide.vn, base.vn) << round << " " << allow512;
        EXPECT_EQ(wide.faces, base.faces) << round << " " << allow512;
        EXPECT_EQ(wide.corners, base.corners) << round << " " << allow512;
        EXPECT_EQ(wide.firstVtTokens, base.firstVtTokens) << round << " " << allow512;
        EXPECT_EQ(wide.tooManyCorners, base.tooManyCorners) << round << " " << allow512;
    }
}

TEST(WavefrontScan, WideCountMatchesTheBaseline)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 300; ++round) {
        std::string text = RandomText(rng, 1 + static_cast<int>(rng() % 200));
        text.append(static_cast<size_t>(ksvobj::kTextPad) + 64, '\0');
        ExpectWideCountAsBaseline(text, round);
    }
}

// Files as exporters write them: long runs of lines of one kind, short and
// long, so whole blocks hold one kind; now and then a line that breaks the
// run (another key, a tab or carriage return behind the key, a face of more
// than 255 corners, the first vt line inside a run of vn lines).
std::string RunsText(std::mt19937& rng)
{
    static const char* const keys[] = {"v ", "vt ", "vn ", "f ", "f "};
    static const char* const odd[] = {"p ", "v\t", "f\t", "vt\r", "vx ", "g a ", "# f 1 2", "f", "vn", "", "  f 1 2 3"};
    std::string t;
    std::string number = "0";
    for (int run = 0; run < 12; ++run) {
        const std::string key = keys[rng() % 5];
        const int lines = static_cast<int>(rng() % 300);
        const int width = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 12 : 4));
        for (int i = 0; i < lines; ++i) {
            if (rng() % 97 == 0) {
                t += odd[rng() % (sizeof odd / sizeof odd[0])];
            } else {
                t += key;
            }
            int tokens = static_cast<int>(rng() % 5);
            if (rng() % 400 == 0) tokens = 250 + static_cast<int>(rng() % 10);
            for (int k = 0; k < tokens; ++k) {
                number = std::to_string(rng() % (width < 3 ? 10 : 100000));
                t += number;
                if (key[0] == 'f' && rng() % 2) t += "/" + number + "/" + number;
                t += rng() % 50 == 0 ? "  " : " ";
            }
            t += rng() % 20 == 0 ? "\r\n" : "\n";
        }
    }
    return t;
}

TEST(WavefrontScan, WideCountOfRunsMatchesTheBaseline)
{
    std::mt19937 rng(34);
    for (int round = 0; round < 400; ++round) {
        // Shifted by a few bytes so the runs meet the blocks everywhere.
        std::string text = std::string(rng() % 64, '\n') + RunsText(rng);
        text.append(static_cast<size_t>(ksvobj::kTextPad) + 64, '\0');
        ExpectWideCountAsBaseline(text, round);
        if (HasFailure()) return;
    }
}

// A line split with SplitLine names exactly the tokens a byte-by-byte reading
// finds, and the usual line (no control byte before its end, at most 128
// bytes) is always split.
TEST(WavefrontScan, SplitLineMatchesAByteByByteReading)
{
#if !KSV_X86_TARGETS
    GTEST_SKIP() << "SplitLine is a road of the x86 levels: not built here";
#else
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
                if (!ksvcpu::AtLeast(ksvcpu::kAvx2)) continue;
                n = ksvobj::SplitLineAvx2(p, starts, &lineEnd);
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
#endif
}

// Code and arrays of a load of `text` with normals and UVWs (wide false:
// the level capped below AVX2, the baseline instructions only).
std::string LoadBytes(const std::string& text, bool wide = true)
{
    const ksvtest::ScopedLevel level(wide ? ksvcpu::kAvx512 : ksvcpu::kAvx);
    const std::string path = ksvtest::TempPath("objscan", "in.obj");
    ksvtest::WriteFile(path, text);
    KSVGeometry g;
    const int rc = ksvobj::LoadInPieces(g, path.c_str(), true, true, nullptr, false, 1, 1, true);
    std::remove(path.c_str());
    std::string out = std::to_string(rc) + ":" + std::to_string(g.numVert) + ":" + std::to_string(g.numPoly) + ":";
    ksvtest::AppendMeshArrays(out, g, false);
    return out;
}

// Texture and normal parts that repeat the vertex part's text, or nearly do
// (a digit more or less, one digit changed, leading zeros, another number,
// empty, more text behind), load as the same parts written with a '+' (which
// the repeat cannot match) do, with the wide instructions and without.
TEST(WavefrontScan, RepeatedCornerPartsReadAsWritten)
{
    std::mt19937 rng(33);
    int loaded = 0;  // rounds without a bad part: the rest compare failures only
    for (int round = 0; round < 40; ++round) {
        // Every part stays in range (a digit more included), but for a bad vertex in some rounds.
        const int nv = 300, nvt = 3100, nvn = 3100;
        std::string head;
        for (int i = 0; i < nv; ++i) head += "v " + std::to_string(i % 17) + " " + std::to_string(i % 5) + " 0.5\n";
        for (int i = 0; i < nvt; ++i) head += "vt 0." + std::to_string(i) + " 0.25\n";
        for (int i = 0; i < nvn; ++i) head += "vn 0 1 0." + std::to_string(i) + "\n";
        std::string plain = head, plus = head;
        const int faces = 300;
        for (int f = 0; f < faces; ++f) {
            plain += "f";
            plus += "f";
            for (int c = 0; c < 3 + static_cast<int>(rng() % 3); ++c) {
                std::string v = std::to_string(1 + rng() % (round % 8 == 7 && f == faces - 1 ? nv + 5 : nv));
                // Leading zeros now and then, up to the longest run read at once and past it.
                if (rng() % 5 == 0) v = std::string(1 + rng() % 6, '0') + v;
                auto part = [&]() -> std::string {
                    const std::string shorter = v.substr(0, v.size() - 1);  // a digit less
                    std::string other = v;  // one digit changed: the last, or the one before
                    const size_t at = other.size() - 1 - (other.size() > 1 && rng() % 2 ? 1 : 0);
                    do {
                        other[at] = static_cast<char>('0' + rng() % 10);
                    } while (other[at] == v[at] || std::stoi(other) == 0);
                    switch (rng() % 9) {
                        case 0: return v + std::to_string(rng() % 10);  // a digit more
                        case 1: return v.size() > 1 && std::stoi(shorter) ? shorter : v;
                        case 2: return "0" + v;
                        case 3: return std::to_string(1 + rng() % 3000);
                        case 4: return round % 4 == 3 ? std::string() : v;
                        case 5: return other;
                        default: return v;
                    }
                };
                const std::string t = part(), n = part();
                const bool withNormal = rng() % 4 != 0;
                // Now and then more text in the token after its last part;
                // most leave a part empty, which fails the whole load, so
                // only some rounds have them.
                static const char* const tails[] = {"/", "x", "/9", "//"};
                const std::string tail = round % 5 == 4 && rng() % 6 == 0 ? tails[rng() % 4] : "";
                plain += " " + v + "/" + t + (withNormal ? "/" + n : "") + tail;
                plus += " " + v + "/" + (t.empty() ? t : "+" + t) + (withNormal ? "/+" + n : "") + tail;
            }
            plain += "\n";
            plus += "\n";
        }
        const std::string want = LoadBytes(plus);
        loaded += want.compare(0, 2, "0:") == 0;
        EXPECT_EQ(LoadBytes(plain), want) << "round " << round;
        EXPECT_EQ(LoadBytes(plain, false), want) << "round " << round;
    }
    EXPECT_GT(loaded, 20);
}

}  // namespace
