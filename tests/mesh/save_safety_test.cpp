// A save that fails, whatever the format and wherever it fails, leaves the
// file that was there byte for byte and no stray file beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/file_util.h"
#include "mesh/mesh_fixtures.h"

namespace {

using ksvtest::ListFolder;
using ksvtest::ReadFile;

struct Format
{
    const char* ext;
    KSVGeometry::m_enum_fileFormats format;
};

const Format kFormats[] = {
    {"ksv", KSVGeometry::fileFormatKSV},           {"kdx2", KSVGeometry::fileFormatKDX2Binary},
    {"kdx2", KSVGeometry::fileFormatKDX2Ascii},    {"obj", KSVGeometry::fileFormatWavefront},
    {"bin", KSVGeometry::fileFormatRealflow},
};

class SaveSafety : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = ksvtest::TempPath("savesafety", "dir");
        ASSERT_EQ(std::system(("rm -rf '" + folder_ + "' && mkdir '" + folder_ + "'").c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }
    std::string folder_;
};

TEST_F(SaveSafety, CutOffWritesKeepThePreviousFile)
{
    KSVGeometry small, big;
    ksvtest::MakeTriangle(small);
    ksvtest::MakeGrid(big, 60, 60);
    for (const Format& f : kFormats) {
        SCOPED_TRACE(std::to_string(f.format));
        const std::string name = "frame.0001." + std::string(f.ext);
        const std::string path = folder_ + "/" + name;
        ASSERT_EQ(small.Save(path.c_str(), 1, 0, f.format, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
        const std::string before = ReadFile(path);
        ASSERT_FALSE(before.empty());
        {
            // The file size limit cuts the write off part-way, as a full disk does.
            ksvtest::FileSizeLimit limit(8 * 1024);
            EXPECT_EQ(big.Save(path.c_str(), 1, 0, f.format, 0, 0, 0, 0, nullptr, nullptr, nullptr), 135);
        }
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{name});
        // And the same save succeeds once there is room.
        EXPECT_EQ(big.Save(path.c_str(), 1, 0, f.format, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
        EXPECT_GT(ReadFile(path).size(), before.size());
        EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{name});
        ASSERT_EQ(std::remove(path.c_str()), 0);
    }
}

TEST_F(SaveSafety, RefusedSavesTouchNoFile)
{
    KSVGeometry g;
    ksvtest::MakeTriangle(g);
    const std::string path = folder_ + "/keep.ksv";
    ASSERT_EQ(g.KSV_Save(path.c_str(), 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    const std::string before = ReadFile(path);
    unsigned char badSel[4] = {2, 0, 0, 0};
    // Modes and selections out of range are refused before the file is opened.
    EXPECT_EQ(g.KSV_Save(path.c_str(), 3, 0, 0, 0, nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(g.KSV_Save(path.c_str(), 0, 2, 0, 0, nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(g.KSV_Save(path.c_str(), 0, 0, 3, 0, nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(g.KSV_Save(path.c_str(), 0, 0, 0, 3, nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(g.KSV_Save(path.c_str(), 0, 0, 0, 0, nullptr, nullptr, badSel), 7);
    // Any writer refuses an empty mesh (132) alike.
    const std::string obj = folder_ + "/keep.obj";
    ASSERT_EQ(g.WAVEFRONT_Save(obj.c_str(), 0, 0), 0);
    const std::string objBefore = ReadFile(obj);
    KSVGeometry empty;
    EXPECT_EQ(empty.KSV_Save(path.c_str(), 0, 0, 0, 0, nullptr, nullptr, nullptr), 132);
    EXPECT_EQ(empty.Save(obj.c_str(), 1, 0, KSVGeometry::fileFormatByExtension, 0, 0, 0, 0, nullptr, nullptr, nullptr),
              132);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(ReadFile(obj), objBefore);
    EXPECT_EQ(ListFolder(folder_), (std::vector<std::string>{"keep.ksv", "keep.obj"}));
}

}  // namespace
