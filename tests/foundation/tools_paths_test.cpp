#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVTools.h"
#include "foundation/foundation_util.h"

namespace {

struct JoinCase
{
    const char* directory;
    const char* name;
    const char* extension;
    int frame;
    const char* expected;
};

TEST(KSVToolsPaths, BuildFilepathDirectoryForm)
{
    const JoinCase cases[] = {
        {"/Temp/Cache/", "File.#", ".kdx2", 7, "/Temp/Cache//File.7.kdx2"},
        {"C:\\Temp\\Cache\\", "File.#", ".kdx2", 7, "C:/Temp/Cache//File.7.kdx2"},
        {"/d", "f.#", "kdx2", 3, "/d/f.3.kdx2"},          // a dot is put in front
        {"/d", "f.#", "", 3, "/d/f.3"},                   // no extension, no dot
        {"/d", "f.####", ".obj", 12, "/d/f.0012.obj"},
        {"/d", "f.##", ".obj", 12345, "/d/f.12345.obj"},  // more digits than the run
        {"/d", "f.####", ".obj", -1, "/d/f.-001.obj"},    // the sign counts towards the width
        {"/d", "f.#", ".obj", INT_MIN, "/d/f.-2147483648.obj"},
        {"/d", "a##_b###", ".bin", 5, "/d/a05_b###.bin"}, // only the first run
        {"/shot#/cache", "f.###", ".ksv", 9, "/shot9/cache/f.###.ksv"},
        {"/d", "plain", ".ksv", 9, "/d/plain.ksv"},
        {"", "f#", ".ksv", 1, "/f1.ksv"},
    };
    for (const JoinCase& c : cases) {
        char out[KSVTools::kPathCapacity];
        EXPECT_EQ(KSVTools::BuildFilepath(c.directory, c.name, c.extension, c.frame, out), out);
        EXPECT_STREQ(out, c.expected) << c.directory << " " << c.name;
    }
}

TEST(KSVToolsPaths, BuildFilepathPatternForm)
{
    char out[64];
    EXPECT_EQ(KSVTools::BuildFilepath("C:\\seq\\f.###.obj", 42, out), out);
    EXPECT_STREQ(out, "C:/seq/f.042.obj");
    EXPECT_EQ(KSVTools::BuildFilepath(nullptr, 1, out), out);
    EXPECT_STREQ(out, "");
    const char pattern[] = "f.#";
    EXPECT_EQ(KSVTools::BuildFilepath(pattern, 1, const_cast<char*>(pattern)), nullptr);
    EXPECT_STREQ(pattern, "f.#");
}

TEST(KSVToolsPaths, BuildFilepathRefusals)
{
    char out[32] = "untouched";
    EXPECT_EQ(KSVTools::BuildFilepath("/d", "f", ".x", 1, nullptr), nullptr);
    // An output that is one of the inputs is refused and the input kept.
    char dir[16] = "/dir";
    EXPECT_EQ(KSVTools::BuildFilepath(dir, "f", ".x", 1, dir), nullptr);
    EXPECT_STREQ(dir, "/dir");
    // A null input gives an empty output.
    EXPECT_EQ(KSVTools::BuildFilepath("/d", nullptr, ".x", 1, out), out);
    EXPECT_STREQ(out, "");

    // Results that do not fit the output are refused without writing past it.
    std::vector<char> small(12, 'z');
    EXPECT_EQ(KSVTools::BuildFilepath("/d", "f.#", ".obj", 1, small.data(), 10), nullptr);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[10], 'z');
    EXPECT_EQ(KSVTools::BuildFilepath("/d", "f.#", ".obj", 1, small.data(), 11), small.data());
    EXPECT_STREQ(small.data(), "/d/f.1.obj");
    EXPECT_EQ(small[11], 'z');
    // Frame digits grow the text past the buffer.
    EXPECT_EQ(KSVTools::BuildFilepath("/d", "f.#", ".obj", 123, small.data(), 12), nullptr);
    // A '#' run as long as the buffer.
    const std::string hashes(40, '#');
    EXPECT_EQ(KSVTools::BuildFilepath(hashes.c_str(), 1, out, sizeof(out)), nullptr);

    // The joined text alone is limited to the readers' 2048 bytes.
    const std::string longDir(1535, 'd'), longName(511, 'n');
    std::vector<char> huge(8192);
    EXPECT_EQ(KSVTools::BuildFilepath(longDir.c_str(), longName.c_str(), ".kdx2", 1, huge.data(), 8192), nullptr);
    const std::string fitDir(2047 - 1 - 511 - 5, 'd');
    EXPECT_EQ(KSVTools::BuildFilepath(fitDir.c_str(), longName.c_str(), ".kdx2", 1, huge.data(), 8192), huge.data());
    EXPECT_EQ(std::strlen(huge.data()), 2047u);
}

TEST(KSVToolsPaths, MakeSystemCompatiblePathInPlace)
{
    char p[] = "C:\\a\\b/c";
    KSVTools::MakeSystemCompatiblePathInPlace(p);
    EXPECT_STREQ(p, "C:/a/b/c");
    KSVTools::MakeSystemCompatiblePathInPlace(nullptr);
}

// Runs each test inside its own temporary folder.
class KSVToolsFolders : public foundtest::TempDirTest
{
protected:
    KSVToolsFolders() : TempDirTest("ksvtools") {}
    void SetUp() override
    {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(getcwd(oldCwd_, sizeof(oldCwd_)), oldCwd_);
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(oldCwd_), 0);
        TempDirTest::TearDown();
    }
    static bool IsDir(const char* p)
    {
        struct stat st;
        return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
    }
    char oldCwd_[4096];
};

TEST_F(KSVToolsFolders, RelativePathWithFileName)
{
    EXPECT_TRUE(KSVTools::EnsureFolderExists("a/b/c/file.ksv", 1));
    EXPECT_TRUE(IsDir("a"));
    EXPECT_TRUE(IsDir("a/b"));
    EXPECT_TRUE(IsDir("a/b/c"));
    EXPECT_FALSE(KSVTools::FolderExists("a/b/c/file.ksv"));
    // Flag clear: the last component becomes a folder too.
    EXPECT_TRUE(KSVTools::EnsureFolderExists("a\\b\\c\\d", 0));
    EXPECT_TRUE(IsDir("a/b/c/d"));
    // A bare file name needs no folder.
    EXPECT_TRUE(KSVTools::EnsureFolderExists("frame.obj", 1));
    EXPECT_FALSE(KSVTools::FolderExists("frame.obj"));
}

TEST_F(KSVToolsFolders, AbsolutePathAndFailures)
{
    const std::string deep = root_ + "/x/y/z/";
    EXPECT_TRUE(KSVTools::EnsureFolderExists(deep.c_str(), 0));
    EXPECT_TRUE(IsDir((root_ + "/x/y/z").c_str()));
    EXPECT_FALSE(KSVTools::EnsureFolderExists(nullptr, 0));
    EXPECT_TRUE(KSVTools::EnsureFolderExists("", 0));
    EXPECT_TRUE(KSVTools::EnsureFolderExists("/file", 1));
    // A file in the place of a folder: the folder below it cannot be made.
    ASSERT_TRUE(KSVTools::FileWriteData("plain", "x", 1));
    EXPECT_FALSE(KSVTools::EnsureFolderExists("plain/sub/f.ksv", 1));
    // Too long for the work buffer: refused, nothing created.
    const std::string tooLong = "long/" + std::string(2100, 'p');
    EXPECT_FALSE(KSVTools::EnsureFolderExists(tooLong.c_str(), 0));
    EXPECT_FALSE(KSVTools::FolderExists("long"));
}

} // namespace
