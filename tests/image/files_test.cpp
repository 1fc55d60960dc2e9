// The image file front end: formats by extension, loading and saving by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "image/image_files_util.h"
#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

using imgtest::Byte;
using ksvtest::ListFolder;
using ksvtest::ReadFile;
using ksvtest::WriteFile;

namespace {

// Fixture that gives each front-end test its own fresh folder; it adds nothing to ImageFileTest.
class ImageFrontEnd : public imgtest::ImageFileTest
{
};

using Loader = std::function<int(KSVImage&, const std::string&)>;

// Each loader is called with 1 and three null pointers, which is the full-load form. The peer
// tests use the header-only form, with 0 and output pointers.
int LoadSgi(KSVImage& img, const std::string& p) { return img.SGI_Load(p.c_str(), 1, nullptr, nullptr, nullptr); }
int LoadTga(KSVImage& img, const std::string& p) { return img.TARGA_Load(p.c_str(), 1, nullptr, nullptr, nullptr); }
int LoadPic(KSVImage& img, const std::string& p) { return img.SIPic_Load(p.c_str(), 1, nullptr, nullptr, nullptr); }
// Set(path) picks the loader from the file's extension, so this one Loader covers all three
// formats.
int LoadByName(KSVImage& img, const std::string& p) { return img.Set(p.c_str()); }

// Small files that describe big images.
std::string SgiFile(int w, int h)
{
    // A 512-byte header of big-endian fields, where bytes 6 and 8 carry width and height and byte
    // 3 the bytes per channel, as the plain SGI decoding reads them. Unlike the run-length files
    // below, all w * h * 4 pixel bytes of 0x40 follow.
    std::string s(512, '\0');
    imgtest::PutBE16(s, 0, 474);
    s[3] = 1;
    imgtest::PutBE16(s, 4, 3);
    imgtest::PutBE16(s, 6, uint32_t(w));
    imgtest::PutBE16(s, 8, uint32_t(h));
    imgtest::PutBE16(s, 10, 4);
    imgtest::PutBE32(s, 16, 255);
    return s + std::string(size_t(w) * h * 4, '\x40');
}

std::string TgaRunLengthFile(int w, int h)
{
    std::string s(18, '\0');
    // For the plain TGA decoding, any image type other than 2 is run-length. Width and height
    // follow at 12 and 14, low byte first, and 32 at byte 16 makes each pixel 4 bytes.
    s[2] = 10;
    s[12] = char(w), s[13] = char(w >> 8), s[14] = char(h), s[15] = char(h >> 8);
    s[16] = 32;
    // Each packet is a header 0xFF, meaning a run of 0x7F + 1 = 128 pixels, followed by one 4-byte
    // pixel. A 2048 x 2048 image therefore needs 32768 packets, 163840 bytes for 16 MiB of pixels.
    for (int64_t n = int64_t(w) * h; n > 0; n -= 128) s += std::string("\xFF\x10\x20\x30\xFF", 5);
    return s;
}

// One mixed-run packet for the four channels; every row one run.
std::string PicRunFile(int w, int h)
{
    // A 104-byte header with width and height big-endian at 92 and 94.
    std::string s(104, '\0');
    imgtest::PutBE32(s, 0, 0x5380F634);
    s.replace(88, 4, "PICT");
    imgtest::PutBE16(s, 92, uint32_t(w));
    imgtest::PutBE16(s, 94, uint32_t(h));
    // The single channel packet: first byte 0 ends the list, encoding 2 means mixed runs, and mask
    // 0xF0 selects all four channels.
    s += std::string("\x00\x08\x02\xF0", 4);
    // 0x80 means a 16-bit count follows, here set to w, and then one value per channel. That is 7
    // bytes per row, so 4096 x 1024 fits in 104 + 4 + 7 * 1024 = 7276 bytes.
    std::string row("\x80\x00\x00\x10\x20\x30\xFF", 7);
    row[1] = char(w >> 8), row[2] = char(w);
    for (int y = 0; y < h; ++y) s += row;
    return s;
}

}  // namespace

TEST(ImageFormats, FormatFromPath)
{
    struct Case
    {
        const char* path;
        int format;
    };
    // Extensions match regardless of case, and only after the last dot of the last path part.
    // "/a.b/c" has no extension, "b.pic.bak" ends in an unknown one, and ".tga" alone counts.
    const Case cases[] = {
        {"/a/b.PIC", 2}, {"/a/b.pic.bak", -1}, {"/a.b/c", -1}, {"x.exr", 3}, {"y.Sgi", 0},
        {"z.tga", 1},    {"noext", -1},        {".tga", 1},    {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(KSVImage::GetFileFormatFromFilepath(c.path), c.format) << c.path;
    EXPECT_EQ(KSVImage::GetFileFormatFromFilepath(nullptr), -1);
}

TEST_F(ImageFrontEnd, LoadByName)
{
    KSVImage img;
    imgtest::MakePattern8(img, 5, 4);
    // The upper-case extension is still recognised when loading by name.
    ASSERT_EQ(img.TARGA_Save(Path("image.TGA").c_str()), 0);
    std::string path = Path("image.TGA");
    const std::string copy = path;
    KSVImage back;
    ASSERT_EQ(back.Set(path.c_str()), 0);
    EXPECT_EQ(path, copy);  // the caller's path is not touched
    EXPECT_STREQ(back.name, path.c_str());
    EXPECT_TRUE(imgtest::SamePixels(back, img));
    ASSERT_EQ(back.Set(back.name), 0);  // a reload by the image's own name
    EXPECT_TRUE(imgtest::SamePixels(back, img));

    struct Case
    {
        std::string name;
        bool create;
        int code;
    };
    // Each case starts from a loaded 2x2 image and expects its pixels freed and its name set to
    // the path that failed, whatever the code.
    const Case cases[] = {
        {"missing.xyz", false, 45},  // missing: found out before the extension is looked at
        {"image.exr", true, 57},
        {"noextension", true, 51},
        {"image.png", true, 51},
        {"broken.sgi", true, 47},
    };
    for (const Case& c : cases) {
        // Two bytes are too short for any format, so the code depends on which loader the
        // extension reaches.
        if (c.create) WriteFile(Path(c.name), "\x01\xDA");
        KSVImage one;
        imgtest::MakePattern8(one, 2, 2);
        EXPECT_EQ(one.Set(Path(c.name).c_str()), c.code) << c.name;
        EXPECT_EQ(one.pixels, nullptr);
        EXPECT_EQ(std::string(one.name), Path(c.name));  // named after the file that failed
    }
    // A null path and a path exactly kNameCapacity long both return 7.
    EXPECT_EQ(back.Set(static_cast<const char*>(nullptr)), 7);
    const std::string tooLong(KSVImage::kNameCapacity, 'a');
    EXPECT_EQ(back.Set(tooLong.c_str()), 7);
}

TEST_F(ImageFrontEnd, SaveByFormatAndDepth)
{
    KSVImage img;
    imgtest::MakePattern8(img, 3, 2);
    const std::string out = Path("out");
    // With 0 the format's extension is appended to the name, giving out.tga.
    ASSERT_EQ(img.Save(out.c_str(), 0, KSVImage::fileFormatTGA, static_cast<KSVImage::m_enum_bitDepths>(0), 0, nullptr),
              0);
    const std::string tga = ReadFile(out + ".tga");
    ASSERT_FALSE(tga.empty());
    // With 1 the name is used as given. The bytes match the earlier file, so depth 0 writes TGA at
    // 8 bits, like bitDepth8.
    ASSERT_EQ(img.Save((out + ".tga").c_str(), 1, KSVImage::fileFormatTGA, KSVImage::bitDepth8, 0, nullptr), 0);
    EXPECT_EQ(ReadFile(out + ".tga"), tga);
    ASSERT_EQ(img.Save(out.c_str(), 0, KSVImage::fileFormatPIC, KSVImage::bitDepth16, 0, "hello"), 0);
    // The comment text lands at byte 8, followed by its terminating zero.
    EXPECT_EQ(ReadFile(out + ".pic").substr(8, 6), std::string("hello\0", 6));

    // SGI at depth 0 follows the image: 8 bits for an 8-bit image, else 16.
    const auto zero = static_cast<KSVImage::m_enum_bitDepths>(0);
    ASSERT_EQ(img.Save(out.c_str(), 0, KSVImage::fileFormatSGI, zero, 0, nullptr), 0);
    // Byte 3 of the SGI header holds bytes per channel: 1 for this 8-bit image and 2 for the float
    // copy below.
    EXPECT_EQ(Byte(ReadFile(out + ".sgi"), 3), 1u);
    KSVImage f;
    ASSERT_EQ(f.Set(img), 0);
    ASSERT_EQ(f.PutBitDepth(KSVImage::bitDepth32), 1);
    ASSERT_EQ(f.Save(out.c_str(), 0, KSVImage::fileFormatSGI, zero, 0, nullptr), 0);
    EXPECT_EQ(Byte(ReadFile(out + ".sgi"), 3), 2u);
    ASSERT_EQ(f.Save(out.c_str(), 0, KSVImage::fileFormatSGI, KSVImage::bitDepth32, 0, nullptr), 0);
    EXPECT_EQ(Byte(ReadFile(out + ".sgi"), 3), 1u);

    struct Case
    {
        int format, depth, code;
    };
    // Format 3 gives 57, as loading an EXR file does. -1 and 4 lie outside the formats and give
    // 50. Depth 3 for TGA and depth 8 for SGI give 55.
    const Case cases[] = {{3, 0, 57}, {-1, 0, 50}, {4, 0, 50}, {1, 3, 55}, {0, 8, 55}};
    for (const Case& c : cases)
        EXPECT_EQ(img.Save(Path("x").c_str(), 0, static_cast<KSVImage::m_enum_fileFormats>(c.format),
                           static_cast<KSVImage::m_enum_bitDepths>(c.depth), 0, nullptr),
                  c.code);
    EXPECT_EQ(img.Save(nullptr, 0, KSVImage::fileFormatTGA, zero, 0, nullptr), 7);
    // The name with its extension must fit; a longer one is refused, not cut.
    const std::string longPath = folder_ + "/" + std::string(2052 - folder_.size() - 1, 'p');
    // The path is 2052 characters long before the extension is added.
    EXPECT_EQ(img.Save(longPath.c_str(), 0, KSVImage::fileFormatTGA, zero, 0, nullptr), 7);
    KSVImage none;
    // An image without pixels returns 58 from Save and EXR_Save alike.
    EXPECT_EQ(none.Save(out.c_str(), 0, KSVImage::fileFormatTGA, zero, 0, nullptr), 58);
    EXPECT_EQ(none.EXR_Save(out.c_str(), 0), 58);
    EXPECT_EQ(img.EXR_Load(out.c_str(), 1, nullptr, nullptr, nullptr), 57);
    // Only the three successful outputs remain: the failed saves left no file, neither "x" nor the
    // long name.
    EXPECT_EQ(ListFolder(folder_), (std::vector<std::string>{"out.pic", "out.sgi", "out.tga"}));
}

TEST_F(ImageFrontEnd, PipesAreRefusedWithoutWaiting)
{
    const std::string fifo = Path("pipe.tga");
    // The fifo is given a .tga name so that loading by name reaches the TGA loader.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<const char*, Loader> loaders[] = {
        {"sgi", LoadSgi}, {"tga", LoadTga}, {"pic", LoadPic}, {"by name", LoadByName}};
    for (const auto& l : loaders) {
        KSVImage img;
        // Each load runs on its own thread, so a loader blocked in open shows up as a timeout
        // instead of hanging the test.
        auto pending = std::async(std::launch::async, [&] { return l.second(img, fifo); });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A reader blocked in open: a writer that closes at once frees it.
            const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) close(w);
            ADD_FAILURE() << l.first << " waited on the pipe";
        }
        // Every loader refuses the pipe with 45, the same code a missing file gets.
        EXPECT_EQ(pending.get(), 45) << l.first;
        EXPECT_EQ(img.pixels, nullptr) << l.first;
    }
}

TEST_F(ImageFrontEnd, ACallersMemoryLimitHoldsThroughEveryLoader)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        Loader load;
        int64_t pixelBytes;
    };
    const Case cases[] = {
        {"big.sgi", SgiFile(512, 512), LoadSgi, 512 * 512 * 4},
        {"big.tga", TgaRunLengthFile(2048, 2048), LoadTga, 2048 * 2048 * 4},
        {"big.pic", PicRunFile(4096, 1024), LoadPic, 4096 * 1024 * 4},
    };
    for (const Case& c : cases) {
        const std::string path = Path(c.name);
        WriteFile(path, c.bytes);
        // Each file goes through its format's own loader and then through Set by name.
        for (const Loader& load : {c.load, Loader(LoadByName)}) {
            KSVImage img;
            imgtest::MakePattern8(img, 3, 3);
            img.memory.limitOn = 1;
            // The limit is half the pixel bytes; for 512 x 512 x 4 = 1048576 that allows 524288.
            img.memory.limitBytes = c.pixelBytes / 2;
            // The load is refused with 10. The old 3x3 pixels are freed, nothing stays counted,
            // and the peak stays under the limit, so no full pixel buffer was counted.
            EXPECT_EQ(load(img, path), 10) << c.name;
            EXPECT_EQ(img.pixels, nullptr) << c.name;
            EXPECT_EQ(img.memory.currentBytes, 0) << c.name;
            EXPECT_LT(img.memory.peakBytes, c.pixelBytes / 2) << c.name;
            // The limit stays the caller's: with room the file loads under it.
            EXPECT_EQ(img.memory.limitOn, 1) << c.name;
            // Twice the pixel bytes leaves room, and the same object then loads the file.
            img.memory.limitBytes = c.pixelBytes * 2;
            EXPECT_EQ(load(img, path), 0) << c.name;
            EXPECT_EQ(img.memory.limitOn, 1) << c.name;
            EXPECT_EQ(img.memory.limitBytes, c.pixelBytes * 2) << c.name;
        }
    }

    // A valid file of under half a megabyte describing 65535 x 65535 pixels
    // (17 GB): a limit refuses it; without one it is refused only when the
    // machine has less memory than that.
    const std::string huge = Path("huge.pic");
    WriteFile(huge, PicRunFile(65535, 65535));
    KSVImage img;
    img.memory.limitOn = 1;
    img.memory.limitBytes = int64_t(1) << 30;
    // 65535 * 65535 * 4 = 17179344900 bytes against a 1 GiB limit. A zero peak shows the refusal
    // came before any allocation was counted.
    EXPECT_EQ(img.SIPic_Load(huge.c_str(), 1, nullptr, nullptr, nullptr), 10);
    EXPECT_EQ(img.memory.peakBytes, 0);
    // Runs only when physical memory is reported as above 0 and is smaller than the pixel bytes.
    if (ksvmem::PhysicalBytes() > 0 && ksvmem::PhysicalBytes() < int64_t(65535) * 65535 * 4) {
        KSVImage unlimited;
        EXPECT_EQ(unlimited.SIPic_Load(huge.c_str(), 1, nullptr, nullptr, nullptr), 10);
        EXPECT_EQ(unlimited.memory.peakBytes, 0);
    }
}
