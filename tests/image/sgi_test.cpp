// SGI files: layout, round trips, refused headers and hostile sizes.
#include <gtest/gtest.h>

#include <string>

#include "image/image_files_util.h"
#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

using imgtest::At8;
using imgtest::Byte;
using imgtest::Chan;
using ksvtest::ReadFile;
using ksvtest::WriteFile;

namespace {

// Shares the file fixture's Path() and folder_.
class SgiFile : public imgtest::ImageFileTest
{
};

// A valid 8-bit header for a w x h image, without planes.
std::string Header(int w, int h, int bpc = 1)
{
    // A 512-byte header: big-endian 474 at 0, bytes per channel at 3, 3 at 4, width at 6, height
    // at 8, 4 channels at 10 and the maximum at 16; every other byte, the storage byte 2 included,
    // stays 0.
    std::string s(512, '\0');
    imgtest::PutBE16(s, 0, 474);
    s[3] = char(bpc);
    imgtest::PutBE16(s, 4, 3);
    imgtest::PutBE16(s, 6, w);
    imgtest::PutBE16(s, 8, h);
    imgtest::PutBE16(s, 10, 4);
    imgtest::PutBE32(s, 16, bpc == 1 ? 255 : 65535);
    return s;
}

}  // namespace

TEST_F(SgiFile, RoundTripsAtEightAndSixteenBits)
{
    KSVImage img;
    imgtest::MakePattern8(img, 7, 5);
    for (int sixteen = 0; sixteen < 2; ++sixteen) {
        const std::string path = Path("rt.sgi");
        ASSERT_EQ(img.SGI_Save(path.c_str(), sixteen, "pattern"), 0);
        const std::string bytes = ReadFile(path);
        // Header plus four uncompressed planes: 512 + 7 * 5 * 4 = 652 bytes at 8 bits and 512 +
        // 280 = 792 at 16.
        ASSERT_EQ(bytes.size(), 512u + 7 * 5 * 4 * (1 + sixteen));
        EXPECT_EQ(Byte(bytes, 3), 1u + sixteen);
        EXPECT_EQ(Byte(bytes, 19), 255u);
        // The maximum is big-endian in bytes 16 to 19: 255 sets only byte 19, while 65535 sets
        // bytes 18 and 19.
        EXPECT_EQ(Byte(bytes, 18), sixteen ? 255u : 0u);
        // The first plane row is the picture's bottom row.
        EXPECT_EQ(Byte(bytes, 512), At8(img, 0, 4)[0]);

        KSVImage back;
        int w = 0, h = 0;
        KSVImage::m_enum_bitDepths d{};
        // Load flag 1 reads the pixels as well as the size and depth, and the image's name becomes
        // the path.
        ASSERT_EQ(back.SGI_Load(path.c_str(), 1, &w, &h, &d), 0);
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 5);
        EXPECT_EQ(d, sixteen ? KSVImage::bitDepth16 : KSVImage::bitDepth8);
        EXPECT_STREQ(back.name, path.c_str());
        if (sixteen) {
            // The 16-bit load is narrowed back to 8 bits before it is compared with the 8-bit
            // source.
            ASSERT_EQ(back.PutBitDepth(KSVImage::bitDepth8), 1);
        }
        EXPECT_TRUE(imgtest::SamePixels(back, img));
    }
    // A 16-bit image keeps all its bits.
    KSVImage deep;
    ASSERT_EQ(deep.Set(3, 2, KSVImage::bitDepth16, nullptr, 0), 0);
    // i * 2731 + 1 runs up to 62814, spreading values over the 16-bit range so that any dropped
    // low bits would show in the compare.
    for (int i = 0; i < 24; ++i) reinterpret_cast<uint16_t*>(deep.pixels)[i] = uint16_t(i * 2731 + 1);
    ASSERT_EQ(deep.SGI_Save(Path("deep.sgi").c_str(), 1, nullptr), 0);
    KSVImage back;
    ASSERT_EQ(back.SGI_Load(Path("deep.sgi").c_str(), 1, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(imgtest::SamePixels(back, deep));
}

TEST_F(SgiFile, FloatImagesAndNames)
{
    KSVImage f;
    ASSERT_EQ(f.Set(1, 1, KSVImage::bitDepth32, nullptr, 0), 0);
    // Channels are clamped to 0..1 and rounded: 0.5 * 255 = 127.5 gives 128, -0.2 gives 0, 1.7
    // gives 255 and 0.25 * 255 = 63.75 gives 64.
    f.FillChannels(0.5f, -0.2f, 1.7f, 0.25f);
    const std::string name(100, 'x');
    ASSERT_EQ(f.SGI_Save(Path("f.sgi").c_str(), 0, name.c_str()), 0);
    const std::string bytes = ReadFile(Path("f.sgi"));
    // The name field is 80 bytes from offset 24: a 100-character name keeps 79 characters and a
    // closing zero.
    EXPECT_EQ(bytes.substr(24, 80), std::string(79, 'x') + '\0');
    EXPECT_EQ(Byte(bytes, 512), 128u);  // rounded as PutBitDepth rounds
    EXPECT_EQ(Byte(bytes, 513), 0u);
    EXPECT_EQ(Byte(bytes, 514), 255u);
    EXPECT_EQ(Byte(bytes, 515), 64u);
    EXPECT_EQ(f.bitDepth, KSVImage::bitDepth32);  // the image itself is not converted

    KSVImage none;
    // No pixels gives 58, and a path into a missing folder gives 60.
    EXPECT_EQ(none.SGI_Save(Path("none.sgi").c_str(), 0, nullptr), 58);
    EXPECT_EQ(f.SGI_Save(Path("no/such/folder.sgi").c_str(), 0, nullptr), 60);
}

TEST_F(SgiFile, RefusedHeaders)
{
    // One header change per case: offset, field width in bytes (1, or 2 and 4 written big-endian),
    // value written and the code expected.
    struct Case
    {
        size_t at;
        int bytes;
        uint32_t value;
        int code;
    };
    const Case cases[] = {
        {0, 2, 475, 50},  // magic
        {2, 1, 1, 53},    // run-length storage
        {3, 1, 4, 55},    // 4 bytes per channel
        {4, 2, 2, 53},    // dimension
        {10, 2, 3, 53},   // three channels
        {12, 4, 1, 53},   // minimum
        {16, 4, 65535, 53},  // maximum that does not match 8 bits
        {104, 4, 1, 53},  // colour map
    };
    // A valid 2 x 2 file: the header plus 2 * 2 * 4 = 16 plane bytes.
    std::string good = Header(2, 2) + std::string(16, '\x07');
    for (const Case& c : cases) {
        std::string s = good;
        if (c.bytes == 1) s[c.at] = char(c.value);
        if (c.bytes == 2) imgtest::PutBE16(s, c.at, c.value);
        if (c.bytes == 4) imgtest::PutBE32(s, c.at, c.value);
        WriteFile(Path("bad.sgi"), s);
        KSVImage img;
        EXPECT_EQ(img.SGI_Load(Path("bad.sgi").c_str(), 1, nullptr, nullptr, nullptr), c.code) << c.at;
        // No refused file leaves pixels allocated.
        EXPECT_EQ(img.pixels, nullptr);
    }
    // Every cut of the file is a read error, found before the pixels are allocated.
    for (size_t n = 0; n < good.size(); ++n) {
        WriteFile(Path("cut.sgi"), good.substr(0, n));
        KSVImage img;
        EXPECT_EQ(img.SGI_Load(Path("cut.sgi").c_str(), 1, nullptr, nullptr, nullptr), 47) << n;
        EXPECT_EQ(img.pixels, nullptr);
    }
    KSVImage img;
    // A missing file gives 45.
    EXPECT_EQ(img.SGI_Load(Path("missing.sgi").c_str(), 1, nullptr, nullptr, nullptr), 45);
}

TEST_F(SgiFile, HeaderOnlyAndHostileSizes)
{
    // The header alone reports the size without touching the image.
    WriteFile(Path("big.sgi"), Header(65535, 65535, 2));
    KSVImage img;
    ASSERT_EQ(img.Set(1, 1, KSVImage::bitDepth8, "kept", 0), 0);
    int w = 0, h = 0;
    KSVImage::m_enum_bitDepths d{};
    // The file is only the 512-byte header; flag 0 reads just that, so size and depth come back
    // while the image keeps its 1 x 1 pixels and its name.
    ASSERT_EQ(img.SGI_Load(Path("big.sgi").c_str(), 0, &w, &h, &d), 0);
    EXPECT_EQ(w, 65535);
    EXPECT_EQ(d, KSVImage::bitDepth16);
    EXPECT_STREQ(img.name, "kept");
    // Loading it asks for 34 GB the file cannot hold: refused before allocating.
    EXPECT_EQ(img.SGI_Load(Path("big.sgi").c_str(), 1, nullptr, nullptr, nullptr), 47);
    // 65535 * 65535 * 4 channels * 2 bytes is about 3.4e10 bytes; a peak below 1 MiB shows that
    // buffer was never requested.
    EXPECT_LT(img.memory.peakBytes, 1 << 20);
}

TEST_F(SgiFile, FailedSaveKeepsThePreviousFile)
{
    KSVImage small, big;
    imgtest::MakePattern8(small, 2, 2);
    imgtest::MakePattern8(big, 200, 200);
    const std::string path = Path("keep.sgi");
    ASSERT_EQ(small.SGI_Save(path.c_str(), 0, nullptr), 0);
    const std::string before = ReadFile(path);
    {
        // File writes are capped at 8 KiB inside this scope, and 200 * 200 * 4 = 160000 plane
        // bytes cannot fit, giving 62.
        ksvtest::FileSizeLimit limit(8 * 1024);
        EXPECT_EQ(big.SGI_Save(path.c_str(), 0, nullptr), 62);
    }
    EXPECT_EQ(ReadFile(path), before);
    // The old file is byte-for-byte intact and no other file is left in the folder.
    EXPECT_EQ(ksvtest::ListFolder(folder_), std::vector<std::string>{"keep.sgi"});
}
