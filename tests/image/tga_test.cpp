// TGA files: the packet rule, round trips, reading every accepted kind,
// refused and hostile files, and a standard reader on our files.
#include <gtest/gtest.h>

#include <string>

#include "image/image_files_util.h"
#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

#if __has_include(<stb/stb_image.h>)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#include <stb/stb_image.h>
// Defined only when the stb header is present, and the standard-reader test is built only then.
#define KSV_HAVE_STB 1
#endif

using imgtest::At8;
using imgtest::Byte;
using imgtest::Make8;
using imgtest::Px8;
using ksvtest::ReadFile;
using ksvtest::WriteFile;

namespace {

class TgaFile : public imgtest::ImageFileTest
{
};

std::string Header(int type, int w, int h, int bits, int descriptor = 0)
{
    // An 18-byte header with id length, colour map fields and origin left at 0: type at 2, width
    // and height little-endian at 12 and 14, bits per pixel at 16 and descriptor at 17.
    std::string s(18, '\0');
    s[2] = char(type);
    s[12] = char(w), s[13] = char(w >> 8), s[14] = char(h), s[15] = char(h >> 8);
    s[16] = char(bits);
    s[17] = char(descriptor);
    return s;
}

}  // namespace

TEST_F(TgaFile, PacketRule)
{
    KSVImage one;
    Make8(one, 1, 1, {{1, 2, 3, 4}});
    ASSERT_EQ(one.TARGA_Save(Path("one.tga").c_str()), 0);
    // A 1 x 1 image is saved as type 10 at 32 bits: packet byte 0 for one pixel, then blue, green,
    // red and alpha.
    EXPECT_EQ(ReadFile(Path("one.tga")), Header(10, 1, 1, 32) + std::string("\x00\x03\x02\x01\x04", 5));

    // 200 equal pixels: a repetition of 128, then 72 pixels without repetition.
    KSVImage row;
    Make8(row, 200, 1, {{9, 8, 7, 6}});
    ASSERT_EQ(row.TARGA_Save(Path("row.tga").c_str()), 0);
    const std::string bytes = ReadFile(Path("row.tga"));
    // 18 header bytes, a run packet of 1 + 4, then a literal packet of 1 + 72 * 4.
    ASSERT_EQ(bytes.size(), 18u + 5 + 1 + 72 * 4);
    // 0xFF is a repetition (high bit set) of 127 + 1 = 128 pixels, and 71 is a literal of 72.
    EXPECT_EQ(Byte(bytes, 18), 0xFFu);
    EXPECT_EQ(bytes.substr(19, 4), "\x07\x08\x09\x06");
    EXPECT_EQ(Byte(bytes, 23), 71u);

    // A literal packet takes pixels while each differs from the one before,
    // so it ends with the first of a pair; runs cross row ends (the stream
    // is bottom row first).
    KSVImage mix;
    // Stream order is row 2 first: pixels 1, 2, 5 form a literal of 3 (header 2, bytes 18 to 30),
    // a run of 128 fives fills bytes 31 to 35, and the remaining 3 * 65 - 131 = 64 pixels follow
    // at 36 with 64 * 4 pixel bytes.
    Make8(mix, 65, 3, {{5, 5, 5, 5}});
    imgtest::Put8(mix, 0, 2, {1, 0, 0, 0});
    imgtest::Put8(mix, 1, 2, {2, 0, 0, 0});
    ASSERT_EQ(mix.TARGA_Save(Path("mix.tga").c_str()), 0);
    const std::string m = ReadFile(Path("mix.tga"));
    EXPECT_EQ(Byte(m, 18), 2u);           // 1, 2, 5
    EXPECT_EQ(Byte(m, 31), 0x80u | 127);  // then 128 fives, across rows
    EXPECT_EQ(Byte(m, 36), 63u);          // the last 64 pixels in one packet
    EXPECT_EQ(m.size(), 37u + 64 * 4);
}

TEST_F(TgaFile, RoundTripsAndConversion)
{
    KSVImage img;
    imgtest::MakePattern8(img, 33, 17);
    ASSERT_EQ(img.TARGA_Save(Path("p.tga").c_str()), 0);
    KSVImage back;
    int w = 0, h = 0;
    KSVImage::m_enum_bitDepths d{};
    ASSERT_EQ(back.TARGA_Load(Path("p.tga").c_str(), 1, &w, &h, &d), 0);
    EXPECT_TRUE(imgtest::SamePixels(back, img));
    EXPECT_EQ(d, KSVImage::bitDepth8);

    for (auto depth : {KSVImage::bitDepth16, KSVImage::bitDepth32}) {
        KSVImage deep, want;
        ASSERT_EQ(deep.Set(img), 0);
        // The deep copy is saved from 16 or 32 bits yet loads back equal to the 8-bit source, and
        // the copy keeps its own depth.
        ASSERT_EQ(deep.PutBitDepth(depth), 1);
        ASSERT_EQ(deep.TARGA_Save(Path("d.tga").c_str()), 0);
        ASSERT_EQ(back.TARGA_Load(Path("d.tga").c_str(), 1, nullptr, nullptr, nullptr), 0);
        EXPECT_TRUE(imgtest::SamePixels(back, img));
        EXPECT_EQ(deep.bitDepth, depth);
    }
}

#ifdef KSV_HAVE_STB
TEST_F(TgaFile, StandardReaderSeesTheSamePixels)
{
    KSVImage img;
    imgtest::MakePattern8(img, 150, 40, 7);
    ASSERT_EQ(img.TARGA_Save(Path("s.tga").c_str()), 0);
    const std::string bytes = ReadFile(Path("s.tga"));
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              int(bytes.size()), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 150);
    EXPECT_EQ(h, 40);
    // stb's decode of the saved file is byte-for-byte the image's own RGBA buffer.
    EXPECT_EQ(std::memcmp(px, img.pixels, size_t(img.GetPixelBytes())), 0);
    stbi_image_free(px);
}
#endif

TEST_F(TgaFile, ReadsEveryAcceptedKind)
{
    // 24-bit uncompressed, 2 x 2, bottom row first; alpha becomes 255. The
    // descriptor's top-left bit is not read.
    const std::string px24 = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
    // Blue, green, red triples, bottom row first: the first triple lands at (0, 1) as 3, 2, 1, and
    // the fourth at (1, 0) as 12, 11, 10.
    WriteFile(Path("u24.tga"), Header(2, 2, 2, 24, 0x20) + px24);
    KSVImage img;
    ASSERT_EQ(img.TARGA_Load(Path("u24.tga").c_str(), 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(At8(img, 0, 1), (Px8{3, 2, 1, 255}));
    EXPECT_EQ(At8(img, 1, 0), (Px8{12, 11, 10, 255}));

    // Run-length 24-bit with packets across rows; a last packet running past
    // the end is cut at the last pixel.
    const std::string rle = std::string("\x82\x0a\x0b\x0c", 4) + std::string("\x01\x01\x02\x03\x04\x05\x06", 7);
    // 0x82 repeats 0a 0b 0c three times, over the bottom row and on to (0, 0); 0x01 is a literal
    // of two, whose first pixel takes (1, 0) and whose second has no place.
    WriteFile(Path("r24.tga"), Header(10, 2, 2, 24) + rle);
    ASSERT_EQ(img.TARGA_Load(Path("r24.tga").c_str(), 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(At8(img, 0, 1), (Px8{12, 11, 10, 255}));
    EXPECT_EQ(At8(img, 0, 0), (Px8{12, 11, 10, 255}));
    EXPECT_EQ(At8(img, 1, 0), (Px8{3, 2, 1, 255}));
    // 0xFF asks for 128 copies of one 32-bit pixel in a 4-pixel image; all four are filled, up to
    // (1, 1).
    const std::string over = std::string("\xFF\x01\x02\x03\x04", 5);
    WriteFile(Path("over.tga"), Header(10, 2, 2, 32) + over);
    ASSERT_EQ(img.TARGA_Load(Path("over.tga").c_str(), 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(At8(img, 1, 1), (Px8{3, 2, 1, 4}));
}

TEST_F(TgaFile, RefusedAndHostileFiles)
{
    struct Case
    {
        std::string header;
        int code;
    };
    // Each variant changes one colour-map or id byte of a 1 x 1, 32-bit, type 2 header.
    std::string cmap = Header(2, 1, 1, 32);
    cmap[1] = 1;
    std::string id = Header(2, 1, 1, 32);
    id[0] = 3;
    std::string first = Header(2, 1, 1, 32);
    first[4] = 1;
    std::string len = Header(2, 1, 1, 32);
    len[5] = 1;
    std::string highLen = Header(2, 1, 1, 32);
    highLen[6] = 1;  // the high byte of the map length is not read
    // 16 bits per pixel, zero width and height 0x8000 are refused with 53 too.
    const Case cases[] = {
        {cmap, 53}, {id, 53}, {first, 53}, {len, 53}, {highLen, 0},
        {Header(2, 1, 1, 16), 53}, {Header(2, 0, 1, 32), 53}, {Header(2, 1, 0x8000, 32), 53},
    };
    for (const Case& c : cases) {
        // Four bytes of 0x01 give the single 32-bit pixel its data.
        WriteFile(Path("bad.tga"), c.header + std::string(4, '\x01'));
        KSVImage img;
        EXPECT_EQ(img.TARGA_Load(Path("bad.tga").c_str(), 1, nullptr, nullptr, nullptr), c.code);
    }

    // Every cut of a valid file fails as a read error, never loading unread bytes.
    KSVImage src;
    imgtest::MakePattern8(src, 9, 4);
    ASSERT_EQ(src.TARGA_Save(Path("v.tga").c_str()), 0);
    const std::string good = ReadFile(Path("v.tga"));
    for (size_t n = 0; n < good.size(); ++n) {
        WriteFile(Path("cut.tga"), good.substr(0, n));
        KSVImage img;
        EXPECT_EQ(img.TARGA_Load(Path("cut.tga").c_str(), 1, nullptr, nullptr, nullptr), 47) << n;
    }
    // A huge size claimed by a short file is refused before allocating.
    WriteFile(Path("huge.tga"), Header(10, 32767, 32767, 32) + std::string(100, '\xFF'));
    KSVImage img;
    // 32767 * 32767 * 4 bytes is about 4.3e9, against 100 bytes of data, so the call returns 47
    // with a peak under 1 MiB, while the header-only load (flag 0) still returns 0.
    EXPECT_EQ(img.TARGA_Load(Path("huge.tga").c_str(), 1, nullptr, nullptr, nullptr), 47);
    EXPECT_LT(img.memory.peakBytes, 1 << 20);
    EXPECT_EQ(img.TARGA_Load(Path("huge.tga").c_str(), 0, nullptr, nullptr, nullptr), 0);
    // A missing file gives 45.
    EXPECT_EQ(img.TARGA_Load(Path("missing.tga").c_str(), 1, nullptr, nullptr, nullptr), 45);
}

TEST_F(TgaFile, FailedSaveKeepsThePreviousFile)
{
    KSVImage small, big, none;
    imgtest::MakePattern8(small, 2, 2);
    imgtest::MakePattern8(big, 200, 200);
    const std::string path = Path("keep.tga");
    ASSERT_EQ(small.TARGA_Save(path.c_str()), 0);
    const std::string before = ReadFile(path);
    {
        // Writes capped at 8 KiB make the 200 x 200 save fail with 66, leaving the old file and no
        // other file behind.
        ksvtest::FileSizeLimit limit(8 * 1024);
        EXPECT_EQ(big.TARGA_Save(path.c_str()), 66);
    }
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(ksvtest::ListFolder(folder_), std::vector<std::string>{"keep.tga"});
    // No pixels gives 58, and a missing folder gives 64.
    EXPECT_EQ(none.TARGA_Save(path.c_str()), 58);
    EXPECT_EQ(small.TARGA_Save(Path("no/such/folder.tga").c_str()), 64);
}

TEST_F(TgaFile, SizesTheReaderTakesAsNegativeAreNotSaved)
{
    const std::string path = Path("keep.tga");
    KSVImage small;
    imgtest::MakePattern8(small, 2, 2);
    ASSERT_EQ(small.TARGA_Save(path.c_str()), 0);
    const std::string before = ReadFile(path);
    struct Case
    {
        int w, h, code;
    };
    // A width or height of 32768 or more returns 58 and keeps the old file; 32767 saves and loads
    // back equal.
    for (const Case& c : {Case{32768, 1, 58}, Case{1, 32768, 58}, Case{65535, 1, 58}, Case{32767, 1, 0}}) {
        KSVImage img;
        imgtest::MakePattern8(img, c.w, c.h);
        EXPECT_EQ(img.TARGA_Save(path.c_str()), c.code) << c.w << "x" << c.h;
        if (c.code != 0) {
            EXPECT_EQ(ReadFile(path), before) << c.w << "x" << c.h;
            continue;
        }
        KSVImage back;
        ASSERT_EQ(back.TARGA_Load(path.c_str(), 1, nullptr, nullptr, nullptr), 0);
        EXPECT_TRUE(imgtest::SamePixels(back, img));
    }
    EXPECT_EQ(ksvtest::ListFolder(folder_), std::vector<std::string>{"keep.tga"});
}
