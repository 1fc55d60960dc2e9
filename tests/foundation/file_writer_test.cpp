#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/foundation_util.h"
#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "mesh/file_util.h"

namespace {

using ksvtest::ListFolder;
using ksvtest::ReadFile;

class SafeSave : public foundtest::TempDirTest
{
protected:
    SafeSave() : TempDirTest("ksvsave") {}
    std::string Path(const char* name) const { return root_ + "/" + name; }

    static bool Save(const std::string& path, const std::string& bytes)
    {
        KSVFileWriter w;
        if (!w.Open(path.c_str())) return false;
        w.Write(bytes.data(), bytes.size());
        return w.Close();
    }
    static mode_t Mode(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    }
};

TEST_F(SafeSave, NewAndReplacedFilesKeepModeAndLeaveNothingBehind)
{
    const std::string p = Path("a.ksv");
    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_TRUE(Save(p, "first"));
    EXPECT_EQ(ReadFile(p), "first");
    EXPECT_EQ(Mode(p) & 07777, 0666 & ~mask);

    // A replaced file keeps the permissions it had, odd ones included.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_TRUE(Save(p, "second, longer"));
    EXPECT_EQ(ReadFile(p), "second, longer");
    EXPECT_EQ(Mode(p) & 07777, 0640u);
    EXPECT_TRUE(S_ISREG(Mode(p)));
    EXPECT_EQ(ListFolder(root_), std::vector<std::string>{"a.ksv"});

    // FileWriteData goes the same road.
    ASSERT_TRUE(KSVTools::FileWriteData(p.c_str(), "x", 1));
    EXPECT_EQ(ReadFile(p), "x");
    EXPECT_EQ(Mode(p) & 07777, 0640u);
    EXPECT_EQ(ListFolder(root_), std::vector<std::string>{"a.ksv"});
}

TEST_F(SafeSave, FailuresKeepTheOldFileByteIdentical)
{
    const std::string p = Path("frame.0001.obj");
    const std::string good(3000, 'g');
    ASSERT_TRUE(Save(p, good));
    const std::string big(1 << 20, 'b');
    {
        // Cut off half-way, as on a full disk: every road must keep the old file.
        ksvtest::FileSizeLimit limit(64 * 1024);
        EXPECT_FALSE(Save(p, big));
        EXPECT_FALSE(KSVTools::FileWriteData(p.c_str(), big.data(), static_cast<int64_t>(big.size())));
        KSVSafeFile raw;
        ASSERT_TRUE(raw.Open(p.c_str()));
        EXPECT_LT(std::fwrite(big.data(), 1, big.size(), raw.File()), big.size());
        EXPECT_FALSE(raw.Commit());
    }
    {
        // A writer dropped without Close (an early return) discards its file.
        KSVFileWriter w;
        ASSERT_TRUE(w.Open(p.c_str()));
        w.Write(big.data(), big.size());
    }
    EXPECT_EQ(ReadFile(p), good);
    EXPECT_EQ(ListFolder(root_), std::vector<std::string>{"frame.0001.obj"});
}

TEST_F(SafeSave, LinksFoldersAndDevices)
{
    // Through a link: the file it names is replaced and the link stays.
    const std::string real = Path("real.bin"), link = Path("link.bin");
    ASSERT_TRUE(Save(real, "old"));
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_TRUE(Save(link, "new"));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(real), "new");
    EXPECT_EQ(ListFolder(root_), (std::vector<std::string>{"link.bin", "real.bin"}));

    // A folder or a missing folder cannot be written.
    EXPECT_FALSE(Save(root_, "x"));
    EXPECT_FALSE(Save(Path("no/such/folder.bin"), "x"));
    KSVSafeFile none;
    EXPECT_FALSE(none.Open(nullptr));
    EXPECT_FALSE(none.Open(""));
    EXPECT_FALSE(none.Commit());

    // Devices are written in place and stay devices.
    EXPECT_TRUE(Save("/dev/null", "x"));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(Save("/dev/full", std::string(100000, 'x')));
    }
}

}  // namespace
