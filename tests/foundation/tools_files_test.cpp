/*
 * Checks KSVTools' file helpers inside the fixture's temporary folder: length, existence and
 * deletion, whole-file reads and writes, and the stdio wrappers. Each test builds its paths under
 * root_ and writes its own files first. It then checks both the normal results and the failure
 * values, which are -1, false, 0 or null depending on the helper.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ksvlib/foundation/KSVTools.h"
#include "foundation/foundation_util.h"

namespace {

class KSVToolsFiles : public foundtest::TempDirTest
{
protected:
    KSVToolsFiles() : TempDirTest("ksvfiles") {}
    // Plain concatenation, so a name such as "no/such/dir" points into subfolders that nobody
    // creates.
    std::string Path(const char* name) const { return root_ + "/" + name; }
};

TEST_F(KSVToolsFiles, LengthExistsDelete)
{
    const std::string empty = Path("empty.bin"), missing = Path("missing.bin"), data = Path("data.bin");
    ASSERT_TRUE(KSVTools::FileWriteData(empty.c_str(), "", 0));
    ASSERT_TRUE(KSVTools::FileWriteData(data.c_str(), "0123456789", 10));
    EXPECT_EQ(KSVTools::FileLength(empty.c_str()), 0);
    EXPECT_EQ(KSVTools::FileLength(data.c_str()), 10);
    // A missing file and a null path both answer -1, the same as a folder.
    EXPECT_EQ(KSVTools::FileLength(missing.c_str()), -1);
    EXPECT_EQ(KSVTools::FileLength(nullptr), -1);
    EXPECT_EQ(KSVTools::FileLength(root_.c_str()), -1);  // a folder has no byte length

    EXPECT_TRUE(KSVTools::FileExists(empty.c_str()));
    EXPECT_FALSE(KSVTools::FileExists(missing.c_str()));
    EXPECT_FALSE(KSVTools::FileExists(nullptr));
    EXPECT_TRUE(KSVTools::FolderExists(root_.c_str()));
    EXPECT_TRUE(KSVTools::FolderExists(data.c_str()));
    EXPECT_FALSE(KSVTools::FolderExists(missing.c_str()));
    EXPECT_FALSE(KSVTools::FolderExists(nullptr));

    EXPECT_TRUE(KSVTools::FileDelete(data.c_str()));
    // Deleting again fails, which shows the first call really removed the file.
    EXPECT_FALSE(KSVTools::FileDelete(data.c_str()));
    EXPECT_FALSE(KSVTools::FileDelete(nullptr));
}

TEST_F(KSVToolsFiles, ReadAndWriteWholeFiles)
{
    const std::string p = Path("whole.bin");
    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(KSVTools::FileWriteData(p.c_str(), bytes, 5));

    unsigned char buf[8] = {};
    int64_t got = -7;
    EXPECT_TRUE(KSVTools::FileReadData(p.c_str(), buf, 8, &got));  // shorter file: no failure
    EXPECT_EQ(got, 5);
    EXPECT_EQ(buf[4], 5);
    // A smaller request reads only that many bytes and reports 3.
    EXPECT_TRUE(KSVTools::FileReadData(p.c_str(), buf, 3, &got));
    EXPECT_EQ(got, 3);

    got = -7;
    EXPECT_TRUE(KSVTools::FileReadData(Path("nope").c_str(), buf, 0, &got));  // length 0 never opens
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(KSVTools::FileReadData(Path("nope").c_str(), buf, 4, &got));
    // A negative length, a null buffer and a null path each fail.
    EXPECT_FALSE(KSVTools::FileReadData(p.c_str(), buf, -1, &got));
    EXPECT_FALSE(KSVTools::FileReadData(p.c_str(), nullptr, 4, &got));
    EXPECT_FALSE(KSVTools::FileReadData(nullptr, buf, 4, &got));

    EXPECT_FALSE(KSVTools::FileWriteData(p.c_str(), bytes, -1));
    EXPECT_FALSE(KSVTools::FileWriteData(p.c_str(), nullptr, 1));
    // A path inside a folder that does not exist makes the write fail.
    EXPECT_FALSE(KSVTools::FileWriteData(Path("no/such/dir").c_str(), bytes, 1));
    // Writing empties an existing file first.
    ASSERT_TRUE(KSVTools::FileWriteData(p.c_str(), bytes, 2));
    // A length of 2 after writing 2 of the 5 bytes shows the old file was truncated, not
    // overwritten in place.
    EXPECT_EQ(KSVTools::FileLength(p.c_str()), 2);
}

TEST_F(KSVToolsFiles, StdioLayerToleratesNull)
{
    char buf[4];
    // Each wrapper answers a null argument with its failure value instead of passing it to stdio.
    EXPECT_EQ(KSVTools::File_fopen(nullptr, "rb"), nullptr);
    EXPECT_EQ(KSVTools::File_fopen(Path("x").c_str(), nullptr), nullptr);
    EXPECT_EQ(KSVTools::File_fread(buf, 1, 4, nullptr), 0);
    EXPECT_EQ(KSVTools::File_fwrite(buf, 1, 4, nullptr), 0);
    EXPECT_EQ(KSVTools::File_fseek(nullptr, 0, SEEK_SET), -1);
    EXPECT_EQ(KSVTools::File_ftell(nullptr), -1);
    EXPECT_EQ(KSVTools::File_fclose(nullptr), -1);

    const std::string p = Path("io.bin");
    FILE* f = KSVTools::File_fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const int values[3] = {7, 8, 9};
    // Three 4-byte ints make a 12-byte file.
    EXPECT_EQ(KSVTools::File_fwrite(values, 4, 3, f), 3);
    EXPECT_EQ(KSVTools::File_fwrite(nullptr, 4, 3, f), 0);
    EXPECT_EQ(KSVTools::File_fclose(f), 0);

    f = KSVTools::File_fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // After seeking past the first int, 8 bytes remain, so reading three elements yields two: 8
    // and 9.
    EXPECT_EQ(KSVTools::File_fseek(f, 4, SEEK_SET), 0);
    EXPECT_EQ(KSVTools::File_ftell(f), 4);
    int back[3] = {};
    EXPECT_EQ(KSVTools::File_fread(back, 4, 3, f), 2);  // whole elements only
    EXPECT_EQ(back[1], 9);
    EXPECT_EQ(KSVTools::File_fread(nullptr, 4, 1, f), 0);
    EXPECT_EQ(KSVTools::File_fseek(f, 0, SEEK_END), 0);
    // Seeking to the end reports all 12 bytes written.
    EXPECT_EQ(KSVTools::File_ftell(f), 12);
    EXPECT_EQ(KSVTools::File_fclose(f), 0);
}

} // namespace
