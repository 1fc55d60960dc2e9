// The image file front end: formats by extension, loading and saving by name.
#include <gtest/gtest.h>

#include <string>

#include "image/image_files_util.h"
#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

using imgtest::Byte;
using ksvtest::ListFolder;
using ksvtest::ReadFile;
using ksvtest::WriteFile;

namespace {

class ImageFrontEnd : public imgtest::ImageFileTest
{
};

}  // namespace

TEST(ImageFormats, FormatFromPath)
{
    struct Case
    {
        const char* path;
        int format;
    };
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
    const Case cases[] = {
        {"missing.xyz", false, 45},  // missing: found out before the extension is looked at
        {"image.exr", true, 57},
        {"noextension", true, 51},
        {"image.png", true, 51},
        {"broken.sgi", true, 47},
    };
    for (const Case& c : cases) {
        if (c.create) WriteFile(Path(c.name), "\x01\xDA");
        KSVImage one;
        imgtest::MakePattern8(one, 2, 2);
        EXPECT_EQ(one.Set(Path(c.name).c_str()), c.code) << c.name;
        EXPECT_EQ(one.pixels, nullptr);
        EXPECT_EQ(std::string(one.name), Path(c.name));  // named after the file that failed
    }
    EXPECT_EQ(back.Set(static_cast<const char*>(nullptr)), 7);
    const std::string tooLong(KSVImage::kNameCapacity, 'a');
    EXPECT_EQ(back.Set(tooLong.c_str()), 7);
}

TEST_F(ImageFrontEnd, SaveByFormatAndDepth)
{
    KSVImage img;
    imgtest::MakePattern8(img, 3, 2);
    const std::string out = Path("out");
    ASSERT_EQ(img.Save(out.c_str(), 0, KSVImage::fileFormatTGA, static_cast<KSVImage::m_enum_bitDepths>(0), 0, nullptr),
              0);
    const std::string tga = ReadFile(out + ".tga");
    ASSERT_FALSE(tga.empty());
    ASSERT_EQ(img.Save((out + ".tga").c_str(), 1, KSVImage::fileFormatTGA, KSVImage::bitDepth8, 0, nullptr), 0);
    EXPECT_EQ(ReadFile(out + ".tga"), tga);
    ASSERT_EQ(img.Save(out.c_str(), 0, KSVImage::fileFormatPIC, KSVImage::bitDepth16, 0, "hello"), 0);
    EXPECT_EQ(ReadFile(out + ".pic").substr(8, 6), std::string("hello\0", 6));

    // SGI at depth 0 follows the image: 8 bits for an 8-bit image, else 16.
    const auto zero = static_cast<KSVImage::m_enum_bitDepths>(0);
    ASSERT_EQ(img.Save(out.c_str(), 0, KSVImage::fileFormatSGI, zero, 0, nullptr), 0);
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
    const Case cases[] = {{3, 0, 57}, {-1, 0, 50}, {4, 0, 50}, {1, 3, 55}, {0, 8, 55}};
    for (const Case& c : cases)
        EXPECT_EQ(img.Save(Path("x").c_str(), 0, static_cast<KSVImage::m_enum_fileFormats>(c.format),
                           static_cast<KSVImage::m_enum_bitDepths>(c.depth), 0, nullptr),
                  c.code);
    EXPECT_EQ(img.Save(nullptr, 0, KSVImage::fileFormatTGA, zero, 0, nullptr), 7);
    // The name with its extension must fit; a longer one is refused, not cut.
    const std::string longPath = folder_ + "/" + std::string(2052 - folder_.size() - 1, 'p');
    EXPECT_EQ(img.Save(longPath.c_str(), 0, KSVImage::fileFormatTGA, zero, 0, nullptr), 7);
    KSVImage none;
    EXPECT_EQ(none.Save(out.c_str(), 0, KSVImage::fileFormatTGA, zero, 0, nullptr), 58);
    EXPECT_EQ(none.EXR_Save(out.c_str(), 0), 58);
    EXPECT_EQ(img.EXR_Load(out.c_str(), 1, nullptr, nullptr, nullptr), 57);
    EXPECT_EQ(ListFolder(folder_), (std::vector<std::string>{"out.pic", "out.sgi", "out.tga"}));
}
