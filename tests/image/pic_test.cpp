// PIC files: the mixed-run encoder, round trips, every encoding on reading,
// refused and hostile files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/image_files_util.h"
#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

using imgtest::At8;
using imgtest::Make8;
using imgtest::Px8;
using ksvtest::ReadFile;
using ksvtest::WriteFile;

namespace {

class PicFile : public imgtest::ImageFileTest
{
};

// The bytes SIPic_WriteScanline writes for one row.
std::string Scanline(const std::vector<Px8>& row)
{
    FILE* f = std::tmpfile();
    if (!f) return "";
    std::vector<unsigned int> px(row.size());
    if (!row.empty()) std::memcpy(px.data(), row.data(), 4 * row.size());
    const int ok = KSVImage::SIPic_WriteScanline(f, px.data(), unsigned(row.size()));
    std::string s(size_t(std::ftell(f)), '\0');
    std::rewind(f);
    const size_t got = std::fread(&s[0], 1, s.size(), f);
    std::fclose(f);
    return ok && got == s.size() ? s : "failed";
}

// The alpha packet's bytes of a row whose colour is one run.
std::string AlphaBytes(const std::vector<uint8_t>& alpha)
{
    std::vector<Px8> row;
    for (uint8_t a : alpha) row.push_back({7, 7, 7, a});
    const std::string s = Scanline(row);
    const size_t colourBytes = alpha.size() > 127 ? 6 : 4;  // the colour run
    return s.substr(colourBytes);
}

std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b) s += char(v);
    return s;
}

// A header for w x h with the given packets (chained, bits, encoding, mask).
std::string Header(int w, int h, const std::vector<std::array<int, 4>>& packets)
{
    std::string s(104, '\0');
    imgtest::PutBE32(s, 0, 0x5380F634);
    s.replace(88, 4, "PICT");
    imgtest::PutBE16(s, 92, w);
    imgtest::PutBE16(s, 94, h);
    for (const auto& p : packets) s += Bytes({p[0], p[1], p[2], p[3]});
    return s;
}

}  // namespace

TEST_F(PicFile, MixedRunEncoder)
{
    const int a = 10, b = 20, c = 30;
    EXPECT_EQ(AlphaBytes({a, a, b}), Bytes({129, a, 0, b}));
    EXPECT_EQ(AlphaBytes({a, b, b}), Bytes({0, a, 129, b}));
    EXPECT_EQ(AlphaBytes({a, b, c}), Bytes({2, a, b, c}));
    EXPECT_EQ(AlphaBytes(std::vector<uint8_t>(300, a)), Bytes({128, 0x01, 0x2C, a}));
    std::vector<uint8_t> distinct;
    for (int i = 0; i < 129; ++i) distinct.push_back(uint8_t(i));
    const std::string d = AlphaBytes(distinct);
    ASSERT_EQ(d.size(), 1u + 128 + 2);
    EXPECT_EQ(uint8_t(d[0]), 127);
    EXPECT_EQ(uint8_t(d[129]), 0);
    EXPECT_EQ(uint8_t(d[130]), 128);
    distinct.pop_back();
    EXPECT_EQ(AlphaBytes(distinct).size(), 1u + 128);
    // Colour values are three bytes, red first.
    EXPECT_EQ(Scanline({{1, 2, 3, 9}, {4, 5, 6, 9}}), Bytes({1, 1, 2, 3, 4, 5, 6, 129, 9}));
    EXPECT_EQ(Scanline({}), "");
}

TEST_F(PicFile, RoundTrips)
{
    KSVImage img;
    imgtest::MakePattern8(img, 300, 9, 3);
    ASSERT_EQ(img.SIPic_Save(Path("p.pic").c_str(), "comment"), 0);
    const std::string bytes = ReadFile(Path("p.pic"));
    EXPECT_EQ(bytes.substr(0, 4), Bytes({0x53, 0x80, 0xF6, 0x34}));
    EXPECT_EQ(bytes.substr(8, 8), std::string("comment\0", 8));
    EXPECT_EQ(bytes.substr(104, 8), Bytes({1, 8, 2, 0xE0, 0, 8, 2, 0x10}));
    // The first scanline is the top row.
    std::vector<Px8> top;
    for (int x = 0; x < 300; ++x) top.push_back(At8(img, x, 0));
    const std::string first = Scanline(top);
    EXPECT_EQ(bytes.substr(112, first.size()), first);

    KSVImage back;
    int w = 0, h = 0;
    KSVImage::m_enum_bitDepths d{};
    ASSERT_EQ(back.SIPic_Load(Path("p.pic").c_str(), 1, &w, &h, &d), 0);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 9);
    EXPECT_EQ(d, KSVImage::bitDepth8);
    EXPECT_TRUE(imgtest::SamePixels(back, img));

    KSVImage f;
    ASSERT_EQ(f.Set(img), 0);
    ASSERT_EQ(f.PutBitDepth(KSVImage::bitDepth32), 1);
    ASSERT_EQ(f.SIPic_Save(Path("f.pic").c_str(), nullptr), 0);
    ASSERT_EQ(back.SIPic_Load(Path("f.pic").c_str(), 1, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(imgtest::SamePixels(back, img));
}

TEST_F(PicFile, ReadsEveryEncoding)
{
    // 3 x 1: red raw, green pure runs, blue and alpha mixed runs in one packet.
    const std::string body = Bytes({1, 2, 3}) + Bytes({2, 50, 5, 60}) + Bytes({128, 0, 2, 7, 8, 0, 9, 10});
    WriteFile(Path("enc.pic"), Header(3, 1, {{1, 8, 0, 0x80}, {1, 8, 1, 0x40}, {0, 8, 2, 0x30}}) + body);
    KSVImage img;
    ASSERT_EQ(img.SIPic_Load(Path("enc.pic").c_str(), 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(At8(img, 0, 0), (Px8{1, 50, 7, 8}));
    EXPECT_EQ(At8(img, 2, 0), (Px8{3, 60, 9, 10}));  // the pure run of 5 is cut at the row's end

    // Colour alone: alpha comes out opaque. Two rows, the first on top.
    WriteFile(Path("rgb.pic"), Header(1, 2, {{0, 8, 0, 0xE0}}) + Bytes({1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(img.SIPic_Load(Path("rgb.pic").c_str(), 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(At8(img, 0, 0), (Px8{1, 2, 3, 255}));
    EXPECT_EQ(At8(img, 0, 1), (Px8{4, 5, 6, 255}));
}

TEST_F(PicFile, RefusedAndHostileFiles)
{
    struct Case
    {
        std::string file;
        int code;
    };
    std::string notPict = Header(1, 1, {{0, 8, 0, 0xF0}}) + Bytes({1, 2, 3, 4});
    notPict[88] = 'X';
    std::string magic = Header(1, 1, {{0, 8, 0, 0xF0}}) + Bytes({1, 2, 3, 4});
    magic[3] = 0;
    const Case cases[] = {
        {notPict, 53},
        {magic, 53},
        {Header(0, 1, {{0, 8, 0, 0xF0}}), 53},
        {Header(1, 0, {{0, 8, 0, 0xF0}}), 53},
        // An unknown encoding anywhere in the chain, not only first.
        {Header(1, 1, {{1, 8, 0, 0x80}, {0, 8, 3, 0x70}}) + Bytes({1, 2, 3, 4}), 53},
        {Header(1, 1, {{0, 8, 0, 0x00}}), 53},  // no channel at all
        // A mixed-run record passing the row's end.
        {Header(2, 1, {{0, 8, 2, 0xF0}}) + Bytes({130, 1, 2, 3, 4}), 47},
        {Header(2, 1, {{0, 8, 2, 0xF0}}) + Bytes({128, 0, 3, 1, 2, 3, 4}), 47},
        // Chained packets end with the file.
        {Header(1, 1, {{1, 8, 0, 0x80}}), 47},
        // Big sizes that the remaining bytes cannot describe.
        {Header(65535, 65535, {{0, 8, 0, 0xF0}}) + std::string(64, '\0'), 47},
        {Header(65535, 65535, {{0, 8, 1, 0xF0}}) + std::string(64, '\0'), 47},
    };
    for (const Case& c : cases) {
        WriteFile(Path("bad.pic"), c.file);
        KSVImage img;
        EXPECT_EQ(img.SIPic_Load(Path("bad.pic").c_str(), 1, nullptr, nullptr, nullptr), c.code);
        EXPECT_LT(img.memory.peakBytes, 1 << 20);
    }

    KSVImage src;
    imgtest::MakePattern8(src, 40, 3);
    ASSERT_EQ(src.SIPic_Save(Path("v.pic").c_str(), nullptr), 0);
    const std::string good = ReadFile(Path("v.pic"));
    for (size_t n = 0; n < good.size(); ++n) {
        WriteFile(Path("cut.pic"), good.substr(0, n));
        KSVImage img;
        EXPECT_EQ(img.SIPic_Load(Path("cut.pic").c_str(), 1, nullptr, nullptr, nullptr), 47) << n;
    }
    KSVImage img;
    EXPECT_EQ(img.SIPic_Load(Path("missing.pic").c_str(), 1, nullptr, nullptr, nullptr), 45);

    // The public scanline reader refuses unknown encodings too.
    KSVImage::__SIPicChannel second{8, 5, 0x10, nullptr}, first{8, 0, 0x80, &second};
    unsigned char row[4] = {};
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("AB", f);
    std::rewind(f);
    EXPECT_EQ(KSVImage::SIPic_ReadScanline(f, row, 1, &first, 4), 0);
    std::fclose(f);
}

TEST_F(PicFile, FailedSaveKeepsThePreviousFile)
{
    KSVImage small, big, none;
    imgtest::MakePattern8(small, 2, 2);
    imgtest::MakePattern8(big, 200, 200);
    const std::string path = Path("keep.pic");
    ASSERT_EQ(small.SIPic_Save(path.c_str(), nullptr), 0);
    const std::string before = ReadFile(path);
    {
        ksvtest::FileSizeLimit limit(8 * 1024);
        EXPECT_EQ(big.SIPic_Save(path.c_str(), nullptr), 70);
    }
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(ksvtest::ListFolder(folder_), std::vector<std::string>{"keep.pic"});
    EXPECT_EQ(none.SIPic_Save(path.c_str(), nullptr), 58);
    EXPECT_EQ(small.SIPic_Save(Path("no/such/folder.pic").c_str(), nullptr), 68);
}
