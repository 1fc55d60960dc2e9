/*
 * Tests FileReadDataASCIIParticles, which turns lines of whitespace-separated fields into position
 * and colour arrays according to a string of column letters. The fixture writes each text to its
 * own file in a temporary folder. Read calls the reader with a KSVMemory record, copies any
 * returned arrays into a Result, frees them with ksvmem::Free and checks that the record's byte
 * count is back at zero. The tests cover column and line parsing, which arrays come back, error
 * codes, refusal under a memory limit, and the sequence of progress callbacks.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVTools.h"
#include "foundation/foundation_util.h"

namespace {

struct Result
{
    // rc and count start at -99, so a case where the reader never sets them shows up as a
    // mismatch.
    int rc = -99;
    int count = -99;
    // Set only when the reader hands back a non-null array for that output.
    bool gotPos = false, gotCol = false;
    std::vector<KSVVector3f> pos;
    std::vector<KSVColor4f> col;
};

class ParticleFiles : public foundtest::TempDirTest
{
protected:
    ParticleFiles() : TempDirTest("ksvparticles") {}
    // Each call writes a new file, p0.txt, p1.txt and so on, under root_, so no two cases share a
    // file.
    std::string Write(const std::string& text)
    {
        const std::string path = root_ + "/p" + std::to_string(files_++) + ".txt";
        EXPECT_TRUE(KSVTools::FileWriteData(path.c_str(), text.data(), static_cast<int64_t>(text.size())));
        return path;
    }
    // Reads, copies the arrays out, frees them and checks that the record is
    // back where it started.
    Result Read(const std::string& path, const char* columns, int skip = 0, bool wantPos = true,
                bool wantCol = true)
    {
        Result r;
        KSVMemory mem;
        // Passing nullptr instead of &pos or &col says that array is not wanted. The starting
        // values are not null, so a reader that leaves them unset cannot pass for one that
        // returned null.
        KSVVector3f* pos = reinterpret_cast<KSVVector3f*>(&r);  // must be overwritten
        KSVColor4f* col = reinterpret_cast<KSVColor4f*>(&r);
        // The two nullptrs are the progress callback and its user pointer, as the progress test
        // shows by passing record and &calls in their place.
        r.rc = KSVTools::FileReadDataASCIIParticles(path.c_str(), columns, skip, &mem, nullptr, nullptr, false,
                                                    r.count, wantPos ? &pos : nullptr, wantCol ? &col : nullptr);
        if (wantPos && pos) {
            r.gotPos = true;
            r.pos.assign(pos, pos + r.count);
            ksvmem::Free(mem, pos);
        }
        if (wantCol && col) {
            r.gotCol = true;
            r.col.assign(col, col + r.count);
            ksvmem::Free(mem, col);
        }
        // Every byte the reader counted in mem must be released by the two Free calls above, and a
        // refused read must have counted nothing.
        EXPECT_EQ(mem.currentBytes, 0);
        return r;
    }
    int files_ = 0;
};

}  // namespace

TEST_F(ParticleFiles, ColumnsAndLines)
{
    struct Case
    {
        const char* what;
        std::string text;
        const char* columns;
        int skip;
        std::vector<KSVVector3f> pos;  // empty: no positions expected
        std::vector<KSVColor4f> col;   // empty: no colours expected
    };
    // One short record padded by 300000 spaces before and 200000 tabs after, then a last line with
    // no newline, which still counts as a particle.
    const std::string longLine = std::string(300000, ' ') + "7 8 9" + std::string(200000, '\t') + "\n1 1 1";
    const Case cases[] = {
        {"a short line is skipped", "1 2 3\n4 5\n6 7 8", "XYZ", 0, {{1, 2, 3}, {6, 7, 8}}, {}},
        {"null columns read XYZ", "1 2 3\n", nullptr, 0, {{1, 2, 3}}, {}},
        {"XYZR: g = b = 0, alpha 1", "1 2 3 0.5\n4 5 6 0.25\n", "XYZR", 0, {{1, 2, 3}, {4, 5, 6}},
         {{0.5f, 0, 0, 1}, {0.25f, 0, 0, 1}}},
        {"a word header is a particle of zeros", "x y z\n1 2 3\n", "XYZ", 0, {{0, 0, 0}, {1, 2, 3}}, {}},
        {"a skipped header", "x y z\n1 2 3\n", "XYZ", 1, {{1, 2, 3}}, {}},
        {"ignored columns", "1 9 2 9 3\n", "XIYIZ", 0, {{1, 2, 3}}, {}},
        {"case is ignored, all colour columns", "1 2 3 .1 .2 .3 .4", "xyzrgba", 0, {{1, 2, 3}},
         {{0.1f, 0.2f, 0.3f, 0.4f}}},
        {"only colours", "1 2 3 4\n", "RGBA", 0, {}, {{1, 2, 3, 4}}},
        {"a repeated column takes the later field", "1 2\n", "XX", 0, {{2, 0, 0}}, {}},
        {"extra fields are ignored", "1 2 3 4 5 6\n", "XYZ", 0, {{1, 2, 3}}, {}},
        {"CR LF, tabs and form feeds separate fields", "1\t2\f3\r\n\r\n4 5 6\r\n", "XYZ", 0, {{1, 2, 3}, {4, 5, 6}},
         {}},
        {"text after a number, and a word, read as far as they are numbers", "1abc 2e1x -q\n", "XYZ", 0,
         {{1, 20, 0}}, {}},
        {"more header lines than lines", "1 2 3\n4 5 6\n", "XYZ", 5, {}, {}},
        {"a line far longer than any buffer", longLine, "XYZ", 0, {{7, 8, 9}, {1, 1, 1}}, {}},
        {"zero bytes are field characters", std::string("1 2 3\n4\0 5 6\n", 12), "XYZ", 0, {{1, 2, 3}, {4, 5, 6}},
         {}},
    };
    for (const Case& c : cases) {
        const Result r = Read(Write(c.text), c.columns, c.skip);
        EXPECT_EQ(r.rc, 0) << c.what;
        // When no positions are expected, the number of colours gives the expected particle count.
        const size_t n = c.pos.empty() ? c.col.size() : c.pos.size();
        EXPECT_EQ(r.count, static_cast<int>(n)) << c.what;
        EXPECT_EQ(r.gotPos, !c.pos.empty()) << c.what;
        EXPECT_EQ(r.gotCol, !c.col.empty()) << c.what;
        // Bounded by both sizes, so a wrong count fails the count check instead of reading past a
        // vector.
        for (size_t i = 0; i < c.pos.size() && i < r.pos.size(); ++i) EXPECT_EQ(r.pos[i], c.pos[i]) << c.what;
        for (size_t i = 0; i < c.col.size() && i < r.col.size(); ++i) {
            EXPECT_EQ(r.col[i].r, c.col[i].r) << c.what;
            EXPECT_EQ(r.col[i].g, c.col[i].g) << c.what;
            EXPECT_EQ(r.col[i].b, c.col[i].b) << c.what;
            EXPECT_EQ(r.col[i].a, c.col[i].a) << c.what;
        }
    }
}

TEST_F(ParticleFiles, ArraysOnlyWhenAskedAndNamed)
{
    const std::string path = Write("1 2 3\n4 5 6\n");
    Result r = Read(path, "XYZ", 0, true, true);  // colours asked, none named
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 2);
    EXPECT_TRUE(r.gotPos);
    EXPECT_FALSE(r.gotCol);
    r = Read(path, "XYZ", 0, false, false);  // only the count
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 2);

    // Without a memory record nothing is counted and the arrays still come back.
    int count = 0;
    KSVVector3f* pos = nullptr;
    // No memory record is passed here, and the returned array is released with std::free rather
    // than ksvmem::Free.
    EXPECT_EQ(KSVTools::FileReadDataASCIIParticles(path.c_str(), "XYZ", 0, nullptr, nullptr, nullptr, true, count,
                                                   &pos, nullptr),
              0);
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(pos[1], (KSVVector3f{4, 5, 6}));
    std::free(pos);
}

TEST_F(ParticleFiles, Errors)
{
    const std::string good = Write("1 2 3\n");
    struct Case
    {
        const char* what;
        std::string path;
        const char* columns;
        int rc;
    };
    // 129 letters, one more than the 128 that are still accepted further down.
    const std::string tooLong(129, 'X');
    // Expected codes: 46 for an empty file, 45 for a missing path or a folder, 7 for an empty or
    // overlong description. Each refusal must also set count to 0 and return no array.
    const Case cases[] = {
        {"empty file", Write(""), "XYZ", 46},
        {"missing file", root_ + "/missing.txt", "XYZ", 45},
        {"a folder", root_, "XYZ", 45},
        {"empty description", good, "", 7},
        {"description of 129 characters", good, tooLong.c_str(), 7},
    };
    for (const Case& c : cases) {
        const Result r = Read(c.path, c.columns);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.count, 0) << c.what;
        EXPECT_FALSE(r.gotPos) << c.what;
        EXPECT_FALSE(r.gotCol) << c.what;
    }
    EXPECT_EQ(Read(good, std::string(128, 'X').c_str()).rc, 0);  // 128 is still a description

    int count = 5;
    // count and pos start as non-zero values, so the null-path refusal, code 20, can be seen to
    // write neither.
    KSVVector3f* pos = reinterpret_cast<KSVVector3f*>(&count);
    EXPECT_EQ(KSVTools::FileReadDataASCIIParticles(nullptr, "XYZ", 0, nullptr, nullptr, nullptr, false, count, &pos,
                                                   nullptr),
              20);
    EXPECT_EQ(count, 5);  // nothing written for a null path
}

TEST_F(ParticleFiles, MemoryLimitLeavesTheRecordAsItWas)
{
    const std::string path = Write("1 2 3 1\n4 5 6 1\n7 8 9 1\n");
    // Limits from nothing up to plenty: each run either fails with 10 and
    // leaves nothing behind, or succeeds.
    int refused = 0;
    // The limit rises in 8-byte steps, and the loop stops at the first limit that lets the whole
    // read through.
    for (int64_t limit = 0; limit < 4096; limit += 8) {
        KSVMemory mem;
        mem.limitOn = 1;
        mem.limitBytes = limit;
        mem.currentBytes = 0;
        int count = -1;
        KSVVector3f* pos = nullptr;
        KSVColor4f* col = nullptr;
        const int rc = KSVTools::FileReadDataASCIIParticles(path.c_str(), "XYZR", 0, &mem, nullptr, nullptr, false,
                                                            count, &pos, &col);
        if (rc != 0) {
            ++refused;
            // Whichever allocation runs out, a refusal returns 10 with count 0, both arrays null
            // and the record back at 0 bytes.
            EXPECT_EQ(rc, 10);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(pos, nullptr);
            EXPECT_EQ(col, nullptr);
            EXPECT_EQ(mem.currentBytes, 0);
            continue;
        }
        EXPECT_EQ(count, 3);
        ksvmem::Free(mem, pos);
        ksvmem::Free(mem, col);
        EXPECT_EQ(mem.currentBytes, 0);
        break;
    }
    EXPECT_GT(refused, 2);  // refusals of the text and of each array
}

TEST_F(ParticleFiles, ProgressRunsFromZeroTo100InSteps)
{
    std::string text;
    // 500 lines of the form "i 1 2", so the read reports many progress steps.
    for (int i = 0; i < 500; ++i) text += std::to_string(i) + " 1 2\n";
    const std::string path = Write(text);
    std::vector<double> calls;
    // A lambda with no captures converts to the plain function pointer the reader takes, and the
    // vector travels through the user pointer.
    auto record = [](void* user, double value) { static_cast<std::vector<double>*>(user)->push_back(value); };
    int count = 0;
    KSVVector3f* pos = nullptr;
    KSVMemory mem;
    ASSERT_EQ(KSVTools::FileReadDataASCIIParticles(path.c_str(), "XYZ", 0, &mem, record, &calls, false, count, &pos,
                                                   nullptr),
              0);
    EXPECT_EQ(count, 500);
    ksvmem::Free(mem, pos);

    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), 0.0);
    EXPECT_EQ(calls.back(), 100.0);
    // In between: the read pieces, then the two passes, counted 0, 1, 2, ...
    for (size_t i = 1; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], static_cast<double>(i - 1));
    // The number of calls is held between a lower and an upper bound, so a change in how often
    // progress is reported, while reading or during the passes, fails here.
    EXPECT_GE(calls.size(), 2u + 20u + 20u + 55u - 3u);
    EXPECT_LE(calls.size(), 2u + 22u + 21u + 56u);
}
