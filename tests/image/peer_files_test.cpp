// Image files written by other programs (other projects' test suites, and two
// independent writers): each one's code, size and depth through the front end
// and its format's own loader, every loaded pixel against a plain decoding of
// the file's bytes, and the orientation the readers give to twin files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"
#include "mesh/file_util.h"

namespace {

// Every case and twin path is relative to this folder; the string literal from KSV_SHARED_DATA_DIR
// is joined with the suffix at compile time.
const std::string kRoot = KSV_SHARED_DATA_DIR "/image-peers/";

// Picks the format's own loader for the header probe and the full load, and picks the plain
// decoding that the pixels are checked against.
enum Loader { kSgi, kTga, kPic };

// One peer file, together with what both entry points must return for it.
struct Case
{
    const char* file;
    Loader loader;
    int setCode;     // KSVImage::Set(path) on the file's own name
    int loaderCode;  // the format's loader on the same file, whatever its extension
    // Expected width, height and the int value of the bit depth: 1 for 8-bit and 2 for 16-bit
    // files. They are zero where loaderCode is not 0, because refused files are checked no
    // further.
    int w, h, depth;
};

// clang-format off
const Case kCases[] = {
    // pillow
    {"pillow/200x32_rgb_bl_raw.tga", kTga, 0, 0, 200, 32, 1},
    {"pillow/200x32_rgb_bl_rle.tga", kTga, 0, 0, 200, 32, 1},
    {"pillow/200x32_rgb_tl_raw.tga", kTga, 0, 0, 200, 32, 1},
    {"pillow/200x32_rgb_tl_rle.tga", kTga, 0, 0, 200, 32, 1},
    {"pillow/200x32_rgba_bl_raw.tga", kTga, 0, 0, 200, 32, 1},
    {"pillow/200x32_rgba_bl_rle.tga", kTga, 0, 0, 200, 32, 1},
    {"pillow/200x32_rgba_tl_raw.tga", kTga, 0, 0, 200, 32, 1},
    {"pillow/200x32_rgba_tl_rle.tga", kTga, 0, 0, 200, 32, 1},
    {"pillow/200x32_l_bl_raw.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/200x32_l_tl_rle.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/200x32_la_bl_raw.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/200x32_la_tl_rle.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/200x32_p_bl_raw.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/200x32_p_tl_rle.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/1x1_l_bl_raw.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/tga_id_field.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/rgb32rle_top_right.tga", kTga, 0, 0, 199, 199, 1},
    {"pillow/rgb32rle_bottom_right.tga", kTga, 0, 0, 199, 199, 1},
    {"pillow/cross_scan_line.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/cross_scan_line_truncated.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/rgba16.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/la.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/p_16.tga", kTga, 53, 53, 0, 0, 0},
    {"pillow/hopper.rgb", kSgi, 51, 53, 0, 0, 0},
    {"pillow/hopper.bw", kSgi, 51, 53, 0, 0, 0},
    {"pillow/hopper.sgi", kSgi, 53, 53, 0, 0, 0},
    {"pillow/hopper16.rgb", kSgi, 51, 53, 0, 0, 0},
    {"pillow/transparent.sgi", kSgi, 0, 0, 200, 150, 1},
    {"pillow/tv16.sgi", kSgi, 53, 53, 0, 0, 0},
    {"pillow/tv.rgb", kSgi, 51, 53, 0, 0, 0},
    {"pillow/ossfuzz-5730089102868480.sgi", kSgi, 53, 53, 0, 0, 0},
    {"pillow/crash-754d9c7ec485ffb76a90eeaab191ef69a2a3a3cd.sgi", kSgi, 53, 53, 0, 0, 0},
    // kde
    {"kde/rgb.tga", kTga, 0, 0, 32, 32, 1},
    {"kde/rgba.tga", kTga, 0, 0, 32, 32, 1},
    {"kde/bw.tga", kTga, 53, 53, 0, 0, 0},
    {"kde/bwa.tga", kTga, 53, 53, 0, 0, 0},
    {"kde/colormapped.tga", kTga, 53, 53, 0, 0, 0},
    {"kde/rgb-gimp-2.8.10-bottom-left.tga", kTga, 0, 0, 32, 32, 1},
    {"kde/rgb-gimp-2.8.10-top-left.tga", kTga, 0, 0, 32, 32, 1},
    {"kde/rgb-gimp-2.8.10-rle-bottom-left.tga", kTga, 0, 0, 32, 32, 1},
    {"kde/rgb-gimp-2.8.10-rle-top-left.tga", kTga, 0, 0, 32, 32, 1},
    {"kde/rgb16.tga", kTga, 53, 53, 0, 0, 0},
    {"kde/devarea.tga", kTga, 0, 0, 131, 131, 1},
    {"kde/extarea.tga", kTga, 53, 53, 0, 0, 0},
    {"kde/top_left.tga", kTga, 0, 0, 480, 160, 1},
    {"kde/bw.rgb", kSgi, 51, 53, 0, 0, 0},
    {"kde/rgb.rgb", kSgi, 51, 53, 0, 0, 0},
    {"kde/rgb-gimp-2.8.10-uncompressed.rgb", kSgi, 51, 53, 0, 0, 0},
    {"kde/rgb-gimp-2.8.10-rle.rgb", kSgi, 51, 53, 0, 0, 0},
    {"kde/rgb-gimp-2.8.10-aggressive-rle.rgb", kSgi, 51, 53, 0, 0, 0},
    {"kde/testcard_rgba.rgb", kSgi, 51, 53, 0, 0, 0},
    {"kde/write_Format_RGBA8888.rgb", kSgi, 51, 53, 0, 0, 0},
    {"kde/write_Format_Grayscale16.rgb", kSgi, 51, 53, 0, 0, 0},
    {"kde/write_Format_RGBA64.rgb", kSgi, 51, 53, 0, 0, 0},
    {"kde/write_Format_RGBA8888.tga", kTga, 0, 0, 96, 96, 1},
    {"kde/write_Format_RGB888.tga", kTga, 0, 0, 96, 96, 1},
    {"kde/4x4-alpha-uncompressed.pic", kPic, 0, 0, 4, 4, 1},
    {"kde/4x4-alpha.pic", kPic, 0, 0, 4, 4, 1},
    {"kde/4x4-simple-color-uncompressed.pic", kPic, 0, 0, 4, 4, 1},
    {"kde/4x4-simple-color.pic", kPic, 0, 0, 4, 4, 1},
    {"kde/long-comment.pic", kPic, 0, 0, 4, 4, 1},
    {"kde/long-runs.pic", kPic, 0, 0, 200, 4, 1},
    {"kde/short-comment.pic", kPic, 0, 0, 4, 4, 1},
    {"kde/write_Format_RGBA8888.pic", kPic, 0, 0, 96, 96, 1},
    {"kde/write_Format_RGB888.pic", kPic, 0, 0, 96, 96, 1},
    // image-rs
    {"image-rs/bottom_left.tga", kTga, 0, 0, 75, 70, 1},
    {"image-rs/bottom_right.tga", kTga, 0, 0, 75, 70, 1},
    {"image-rs/top_left.tga", kTga, 0, 0, 75, 70, 1},
    {"image-rs/top_right.tga", kTga, 0, 0, 75, 70, 1},
    {"image-rs/b5-attrib.tga", kTga, 53, 53, 0, 0, 0},
    {"image-rs/cmap_offset.tga", kTga, 53, 53, 0, 0, 0},
    {"image-rs/black_white.tga", kTga, 0, 0, 1280, 720, 1},
    {"image-rs/flip-zero-height.tga", kTga, 53, 53, 0, 0, 0},
    {"image-rs/orientation-zero-width.tga", kTga, 53, 53, 0, 0, 0},
    {"image-rs/overfull-image.tga", kTga, 53, 53, 0, 0, 0},
    {"image-rs/slice-copy-length.tga", kTga, 53, 53, 0, 0, 0},
    {"image-rs/bad-color-map.tga", kTga, 53, 53, 0, 0, 0},
    // oiio
    {"oiio/UTC24.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/UTC32.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/CTC24.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/CTC32.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/UTC16.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/CTC16.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/UBW8.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/CBW8.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/UCM8.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/CCM8.TGA", kTga, 53, 53, 0, 0, 0},
    {"oiio/round_grill.tga", kTga, 0, 0, 256, 256, 1},
    {"oiio/A4.pic", kPic, 0, 0, 64, 64, 1},
    {"oiio/astone64.pic", kPic, 0, 0, 64, 64, 1},
    // made-here
    {"made-here/im_rgba8.sgi", kSgi, 0, 0, 256, 256, 1},
    {"made-here/im_rgba16.sgi", kSgi, 0, 0, 256, 256, 2},
    {"made-here/im_gradient_rgba16.sgi", kSgi, 0, 0, 300, 40, 2},
    {"made-here/im_rgba8_rle.sgi", kSgi, 53, 53, 0, 0, 0},
    {"made-here/im_rgb8.sgi", kSgi, 53, 53, 0, 0, 0},
    {"made-here/im_rgba8_rle.tga", kTga, 0, 0, 256, 256, 1},
    {"made-here/pil_rgba8.sgi", kSgi, 0, 0, 200, 150, 1},
    {"made-here/pil_rgba8_rle.tga", kTga, 0, 0, 32, 32, 1},
};
// clang-format on

// ---- Plain decodings of the files' bytes, written apart from the readers ----

struct Ref
{
    // depth is bytes per channel, so px holds w * h * 4 * depth bytes.
    int w = 0, h = 0, depth = 1;
    std::vector<uint8_t> px;  // top row first, 4 channels of `depth` bytes
    // Set only when a decoder finished without needing bytes past the end; an early return leaves
    // it false.
    bool ok = false;
};

// A read past the end gives 0 instead of indexing out of range, so a short file decodes to zeros
// and the ok flag decides the outcome.
unsigned U8(const std::string& s, size_t at) { return at < s.size() ? uint8_t(s[at]) : 0u; }

// TGA: rows from the bottom up whatever the descriptor says; type 2 is raw,
// anything else run-length.
Ref DecodeTga(const std::string& s)
{
    Ref r;
    // Width and height are little-endian at 12 and 14. Byte 16 is bits per pixel, so 32 gives 4
    // bytes and 24 gives 3.
    r.w = U8(s, 12) | U8(s, 13) << 8;
    r.h = U8(s, 14) | U8(s, 15) << 8;
    const int bpp = U8(s, 16) / 8;
    r.px.assign(size_t(r.w) * r.h * 4, 0);
    // Pixel data is read from right after the 18-byte fixed header.
    size_t at = 18;
    int64_t k = 0;
    const int64_t n = int64_t(r.w) * r.h;
    auto put = [&](size_t from) {
        // Stored pixel k lands bottom row first: with w 200 and h 32, k 0 goes to row 31, column
        // 0, and k 200 goes to row 30.
        const int64_t row = r.h - 1 - k / r.w, col = k % r.w;
        uint8_t* d = &r.px[size_t(row * r.w + col) * 4];
        // Stored order is blue, green, red, then alpha when present; three-byte pixels get alpha
        // 255.
        d[0] = uint8_t(U8(s, from + 2)), d[1] = uint8_t(U8(s, from + 1)), d[2] = uint8_t(U8(s, from));
        d[3] = bpp == 4 ? uint8_t(U8(s, from + 3)) : 255;
        ++k;
    };
    while (k < n) {
        // Type 2 stores every pixel as bpp bytes in turn, with no packet headers.
        if (U8(s, 2) == 2) {
            put(at);
            at += size_t(bpp);
            continue;
        }
        // The run-length data ran out before the image was full, so ok stays false.
        if (at >= s.size()) return r;
        const unsigned head = U8(s, at++);
        // The low 7 bits hold the count less one: header 0x85 is a run of 6, and 0x05 is six
        // literal pixels.
        const int count = int(head & 0x7F) + 1;
        // k < n keeps a packet from writing past the last pixel.
        for (int i = 0; i < count && k < n; ++i) {
            put(at);
            // A literal packet steps over each pixel. A run packet reuses its one value and steps
            // over it once after the loop.
            if (!(head & 0x80)) at += size_t(bpp);
        }
        if (head & 0x80) at += size_t(bpp);
    }
    // The raw branch does not compare at with the size while reading, so this final comparison is
    // what marks a short raw file.
    r.ok = at <= s.size();
    return r;
}

// SGI verbatim planes, red to alpha, each plane's first row at the bottom.
Ref DecodeSgi(const std::string& s)
{
    Ref r;
    // Byte 3 is bytes per channel, and width and height are big-endian at 6 and 8.
    r.depth = int(U8(s, 3));
    r.w = U8(s, 6) << 8 | U8(s, 7);
    r.h = U8(s, 8) << 8 | U8(s, 9);
    r.px.assign(size_t(r.w) * r.h * 4 * size_t(r.depth), 0);
    for (int c = 0; c < 4; ++c)
        for (int j = 0; j < r.h; ++j)
            for (int i = 0; i < r.w; ++i) {
                // From 512 on, channel c's whole plane comes first, then row j within it. For 256
                // x 256 at depth 1, red (0,0) is at 512 and green (0,0) is at 512 + 65536.
                const size_t from = 512 + ((size_t(c) * r.h + size_t(j)) * r.w + size_t(i)) * size_t(r.depth);
                // Plane row j goes to image row h - 1 - j, so the first stored row ends up at the
                // bottom.
                const size_t to = (size_t(r.h - 1 - j) * r.w + size_t(i)) * 4 + size_t(c);
                if (r.depth == 1) {
                    r.px[to] = uint8_t(U8(s, from));
                } else {
                    // The file stores the high byte first. The value is copied in native order,
                    // which is the layout the loaded pixels are compared against byte by byte.
                    const uint16_t v = uint16_t(U8(s, from) << 8 | U8(s, from + 1));
                    std::memcpy(&r.px[to * 2], &v, 2);
                }
            }
    // Only the length is checked: the decoding reads four channels verbatim and looks at no other
    // header field.
    r.ok = 512 + size_t(r.w) * r.h * 4 * size_t(r.depth) <= s.size();
    return r;
}

// PIC: scanlines top row first; per packet raw, pure-run or mixed-run values.
// Channels no packet carries read 0, alpha 255.
Ref DecodePic(const std::string& s)
{
    Ref r;
    // Width and height are big-endian at 92 and 94.
    r.w = U8(s, 92) << 8 | U8(s, 93);
    r.h = U8(s, 94) << 8 | U8(s, 95);
    r.px.assign(size_t(r.w) * r.h * 4, 0);
    // Alpha starts at 255, so a file whose packets never carry alpha reads as opaque.
    for (size_t i = 3; i < r.px.size(); i += 4) r.px[i] = 255;
    struct Packet
    {
        unsigned encoding;
        std::vector<int> offsets;
    };
    std::vector<Packet> packets;
    size_t at = 104;
    // Channel packets begin at 104, four bytes each. A nonzero first byte means another packet
    // follows, the low nibble of byte 2 is the encoding, and byte 3's bits 0x80 to 0x10 select red
    // to alpha. At most four packets are read.
    for (bool more = true; more && packets.size() < 4; at += 4) {
        Packet p{U8(s, at + 2) & 0x0F, {}};
        for (int c = 0; c < 4; ++c)
            if (U8(s, at + 3) & (0x80 >> c)) p.offsets.push_back(c);
        packets.push_back(p);
        more = U8(s, at) != 0;
    }
    // Every row holds each packet's data in packet order, so packets carrying different channels
    // interleave row by row.
    for (int y = 0; y < r.h; ++y) {
        for (const Packet& p : packets) {
            uint8_t* row = &r.px[size_t(y) * r.w * 4];
            // One value byte per selected channel.
            const size_t vb = p.offsets.size();
            // Writes count pixels from x, stopping at the row's end, and advances x past them.
            auto fill = [&](int& x, size_t from, int count) {
                for (int i = 0; i < count && x < r.w; ++i, ++x)
                    for (size_t j = 0; j < vb; ++j) row[size_t(x) * 4 + size_t(p.offsets[j])] = uint8_t(U8(s, from + j));
            };
            for (int x = 0; x < r.w;) {
                // Data ran out mid-row, so the decoding returns with ok still false.
                if (at >= s.size()) return r;
                // Encoding 0 stores one pixel of vb raw bytes.
                if (p.encoding == 0) {
                    fill(x, at, 1);
                    at += vb;
                } else if (p.encoding == 1) {
                    const int count = int(U8(s, at));
                    fill(x, at + 1, count);
                    at += 1 + vb;
                } else {
                    // In mixed encoding, a header below 128 starts h + 1 raw pixels and one above
                    // 128 a run of h - 127. Exactly 128 takes a big-endian 16-bit count, as in
                    // PicRunFile, where 0x80 0x10 0x00 repeats one value 4096 times.
                    const unsigned h = U8(s, at++);
                    if (h < 128) {
                        for (unsigned i = 0; i <= h; ++i, at += vb) fill(x, at, 1);
                    } else {
                        int count = int(h) - 127;
                        if (h == 128) count = int(U8(s, at) << 8 | U8(s, at + 1)), at += 2;
                        fill(x, at, count);
                        at += vb;
                    }
                }
            }
        }
    }
    r.ok = at <= s.size();
    return r;
}

// True when the file exists and is readable.
bool Exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

class ImagePeers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without the data set's README, every test in the fixture is skipped rather than failed.
        if (!Exists(kRoot + "README.txt")) GTEST_SKIP() << "no peer files at " << kRoot;
    }
};

// Full load with no header outputs; the default case is PIC, since Loader has three values.
int RunLoader(KSVImage& img, Loader loader, const std::string& path)
{
    switch (loader) {
    case kSgi: return img.SGI_Load(path.c_str(), 1, nullptr, nullptr, nullptr);
    case kTga: return img.TARGA_Load(path.c_str(), 1, nullptr, nullptr, nullptr);
    default: return img.SIPic_Load(path.c_str(), 1, nullptr, nullptr, nullptr);
    }
}

TEST_F(ImagePeers, EveryFileGivesItsCodeSizeAndPixels)
{
    int loaded = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string path = kRoot + c.file;
        ASSERT_TRUE(Exists(path));
        KSVImage img;
        // By name, the extension chooses the loader. ".rgb" and ".bw" are not known extensions, so
        // those SGI files give 51 here but 53 from the SGI loader.
        EXPECT_EQ(img.Set(path.c_str()), c.setCode);
        // The name is recorded even when the load fails.
        EXPECT_STREQ(img.name, path.c_str());
        if (c.setCode != 0) {
            EXPECT_EQ(img.pixels, nullptr);
            EXPECT_EQ(img.width, 0);
        }
        // The header alone, then the whole load, through the format's own loader.
        KSVImage direct;
        int w = -1, h = -1;
        KSVImage::m_enum_bitDepths d = KSVImage::m_enum_bitDepths(0);
        // 0 asks for the header only: w, h and d are filled in and no pixels are made, which the
        // next checks confirm.
        const int headerCode = c.loader == kSgi   ? direct.SGI_Load(path.c_str(), 0, &w, &h, &d)
                               : c.loader == kTga ? direct.TARGA_Load(path.c_str(), 0, &w, &h, &d)
                                                  : direct.SIPic_Load(path.c_str(), 0, &w, &h, &d);
        EXPECT_EQ(headerCode, c.loaderCode);
        EXPECT_EQ(direct.pixels, nullptr);
        // The full load must give the same code as the header probe.
        EXPECT_EQ(RunLoader(direct, c.loader, path), c.loaderCode);
        direct.Clear();
        // Refused files stop here, so w, h and d are only checked for accepted files.
        if (c.loaderCode != 0) continue;
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(int(d), c.depth);
        ASSERT_NE(img.pixels, nullptr);
        EXPECT_EQ(img.width, c.w);
        EXPECT_EQ(img.height, c.h);
        EXPECT_EQ(int(img.bitDepth), c.depth);

        const std::string bytes = ksvtest::ReadFile(path);
        // The pixels compared are img's, loaded by Set; every accepted row here also has setCode
        // 0.
        const Ref ref = c.loader == kSgi ? DecodeSgi(bytes) : c.loader == kTga ? DecodeTga(bytes) : DecodePic(bytes);
        ASSERT_TRUE(ref.ok);
        // Equal sizes also confirm the depth, because a 16-bit buffer is twice as long.
        ASSERT_EQ(ref.px.size(), size_t(img.GetPixelBytes()));
        int64_t differ = 0;
        // Counts the differing bytes instead of stopping at the first, so one message shows how
        // far apart the two decodings are.
        for (size_t i = 0; i < ref.px.size(); ++i) differ += ref.px[i] != img.pixels[i];
        EXPECT_EQ(differ, 0) << "bytes differing from the plain decoding";
        ++loaded;
    }
    // 44 is the number of kCases rows with loaderCode 0, so every accepted file must reach the
    // comparison.
    EXPECT_EQ(loaded, 44);
}

// ---- Twins: files of one picture, related by a known transform ----

enum Relation { kSame, kFlipV, kWiden16 };

// Two files that hold the same picture.
struct Twin
{
    const char* a;
    const char* b;
    Relation rel;  // how b's loaded pixels follow from a's
};

// The TGA reader takes every file bottom row first and left to right, whatever
// its descriptor says, so a file stored top row first loads flipped.
const Twin kTwins[] = {
    {"pillow/200x32_rgb_bl_raw.tga", "pillow/200x32_rgb_bl_rle.tga", kSame},
    {"pillow/200x32_rgb_bl_raw.tga", "pillow/200x32_rgb_tl_raw.tga", kFlipV},
    {"pillow/200x32_rgb_tl_raw.tga", "pillow/200x32_rgb_tl_rle.tga", kSame},
    {"pillow/200x32_rgba_bl_raw.tga", "pillow/200x32_rgba_bl_rle.tga", kSame},
    {"pillow/200x32_rgba_bl_raw.tga", "pillow/200x32_rgba_tl_raw.tga", kFlipV},
    {"pillow/200x32_rgba_tl_raw.tga", "pillow/200x32_rgba_tl_rle.tga", kSame},
    // These hold the same pixel bytes and differ in the descriptor alone.
    {"pillow/rgb32rle_bottom_right.tga", "pillow/rgb32rle_top_right.tga", kSame},
    {"image-rs/bottom_left.tga", "image-rs/top_left.tga", kSame},
    {"image-rs/bottom_left.tga", "image-rs/bottom_right.tga", kSame},
    {"image-rs/bottom_left.tga", "image-rs/top_right.tga", kSame},
    {"kde/rgb-gimp-2.8.10-bottom-left.tga", "kde/rgb-gimp-2.8.10-top-left.tga", kFlipV},
    {"kde/rgb-gimp-2.8.10-bottom-left.tga", "kde/rgb-gimp-2.8.10-rle-bottom-left.tga", kSame},
    {"kde/rgb-gimp-2.8.10-top-left.tga", "kde/rgb-gimp-2.8.10-rle-top-left.tga", kSame},
    {"kde/rgba.tga", "made-here/pil_rgba8_rle.tga", kSame},
    {"kde/4x4-alpha-uncompressed.pic", "kde/4x4-alpha.pic", kSame},
    {"kde/4x4-simple-color-uncompressed.pic", "kde/4x4-simple-color.pic", kSame},
    {"kde/4x4-simple-color.pic", "kde/long-comment.pic", kSame},
    {"kde/4x4-simple-color.pic", "kde/short-comment.pic", kSame},
    // PIC files are stored top row first: their top-left TGA twins load flipped.
    {"kde/write_Format_RGBA8888.pic", "kde/write_Format_RGBA8888.tga", kFlipV},
    {"kde/write_Format_RGB888.pic", "kde/write_Format_RGB888.tga", kFlipV},
    {"pillow/transparent.sgi", "made-here/pil_rgba8.sgi", kSame},
    // Its writer stored the top row first under a bottom-left descriptor, so
    // it loads upside down against the SGI file made from the same picture.
    {"made-here/im_rgba8.sgi", "made-here/im_rgba8_rle.tga", kFlipV},
    {"made-here/im_rgba8.sgi", "made-here/im_rgba16.sgi", kWiden16},
};

// Loads by name and expects success; the image is returned either way, and callers check its
// pixels.
std::unique_ptr<KSVImage> Load(const char* file)
{
    auto img = std::make_unique<KSVImage>();
    EXPECT_EQ(img->Set((kRoot + file).c_str()), 0) << file;
    return img;
}

TEST_F(ImagePeers, TwinFilesLoadAsTheSamePictureInTheReadersOrientation)
{
    for (const Twin& t : kTwins) {
        SCOPED_TRACE(std::string(t.a) + " / " + t.b);
        const auto a = Load(t.a), b = Load(t.b);
        ASSERT_TRUE(a->pixels && b->pixels);
        ASSERT_EQ(a->width, b->width);
        ASSERT_EQ(a->height, b->height);
        int64_t differ = 0;
        for (int y = 0; y < a->height; ++y)
            for (int x = 0; x < a->width; ++x) {
                // No relation mirrors columns, so b is read at the same x, and right-origin files
                // pair with left-origin ones as kSame.
                const int bx = x;
                // kFlipV pairs row y with row h - 1 - y; with 32 rows, row 0 of a matches row 31
                // of b.
                const int by = t.rel == kFlipV ? a->height - 1 - y : y;
                const imgtest::Px8 pa = imgtest::At8(*a, x, y);
                for (int c = 0; c < 4; ++c) {
                    if (t.rel == kWiden16) {
                        // The 16-bit writer widened each 8-bit value v to v * 257.
                        const uint16_t v = imgtest::Chan<uint16_t>(*b, bx, by)[c];
                        // An 8-bit 200 must read 51400 in the 16-bit file.
                        differ += v != pa[size_t(c)] * 257;
                    } else {
                        // For 8-bit pairs, each of the four channels must match exactly.
                        differ += imgtest::At8(*b, bx, by)[size_t(c)] != pa[size_t(c)];
                    }
                }
            }
        EXPECT_EQ(differ, 0);
        // The pair must show a picture, not two blanks.
        float lo, hi;
        // lo < hi requires red to vary somewhere in a, so two blank images cannot pass.
        a->GetChannelMinMax(KSVImage::channelRed, lo, hi);
        EXPECT_LT(lo, hi);
    }
}

TEST_F(ImagePeers, PixelsSitWhereThePictureHasThem)
{
    struct Pin
    {
        const char* file;
        int x, y;
        imgtest::Px8 rgba;
    };
    // Coordinates count from row 0 of the loaded image. The red block at y 230 in the SGI file
    // sits at y 25 in its TGA twin, since 256 - 1 - 230 = 25. Likewise, (0,0) of the bottom-left
    // 200x32 file is (0,31) of its top-left twin.
    const Pin pins[] = {
        // The test card's red block sits at the bottom centre of the picture.
        {"made-here/im_rgba8.sgi", 128, 230, {234, 69, 65, 255}},
        {"made-here/im_rgba8.sgi", 200, 60, {255, 255, 255, 255}},
        {"made-here/im_rgba8_rle.tga", 128, 25, {234, 69, 65, 255}},
        {"pillow/transparent.sgi", 0, 0, {0, 0, 0, 0}},
        {"pillow/transparent.sgi", 100, 75, {138, 48, 48, 241}},
        {"pillow/200x32_rgba_bl_raw.tga", 0, 0, {9, 41, 4, 255}},
        {"pillow/200x32_rgba_bl_raw.tga", 199, 0, {95, 154, 20, 255}},
        {"pillow/200x32_rgba_bl_raw.tga", 100, 16, {193, 71, 46, 51}},
        {"pillow/200x32_rgba_tl_rle.tga", 0, 31, {9, 41, 4, 255}},
        {"kde/rgb-gimp-2.8.10-bottom-left.tga", 16, 16, {193, 179, 140, 255}},
    };
    for (const Pin& p : pins) {
        SCOPED_TRACE(std::string(p.file) + " " + std::to_string(p.x) + "," + std::to_string(p.y));
        const auto img = Load(p.file);
        ASSERT_NE(img->pixels, nullptr);
        // At8 reads four 8-bit channels, and every pinned file is 8-bit.
        EXPECT_EQ(imgtest::At8(*img, p.x, p.y), p.rgba);
    }
}

TEST_F(ImagePeers, SixteenBitGradientKeepsBothBytesAndItsOrientation)
{
    // 300 x 40, red/green/blue run from #102030 at the top to #f0e0d0 at the
    // bottom, alpha from 0 at the left edge rising to the right.
    const auto img = Load("made-here/im_gradient_rgba16.sgi");
    ASSERT_NE(img->pixels, nullptr);
    ASSERT_EQ(img->bitDepth, KSVImage::bitDepth16);
    const uint16_t* top = imgtest::Chan<uint16_t>(*img, 0, 0);
    const uint16_t* bottom = imgtest::Chan<uint16_t>(*img, 0, img->height - 1);
    const uint16_t* right = imgtest::Chan<uint16_t>(*img, img->width - 1, 0);
    // 0x10 * 257 = 0x1010, so each check allows up to 0x200 either way around the 8-bit end colour
    // widened to 16 bits.
    EXPECT_NEAR(top[0], 0x1010, 0x200);
    EXPECT_NEAR(top[1], 0x2020, 0x200);
    EXPECT_NEAR(top[2], 0x3030, 0x200);
    EXPECT_NEAR(bottom[0], 0xF0F0, 0x200);
    EXPECT_NEAR(bottom[2], 0xD0D0, 0x200);
    // The left column is fully transparent.
    EXPECT_EQ(top[3], 0);
    EXPECT_GT(right[3], 0xF000);
    // Both bytes carry information: some value is not a multiple of 257.
    bool lowByteUsed = false;
    // Scans row 5 and stops at the first alpha that is not a multiple of 257. Every value of the
    // form v * 257 would mean the low byte only repeats the high byte.
    for (int x = 0; x < img->width && !lowByteUsed; ++x) lowByteUsed = imgtest::Chan<uint16_t>(*img, x, 5)[3] % 257 != 0;
    EXPECT_TRUE(lowByteUsed);
}

TEST_F(ImagePeers, SgiFilesUnderAnotherExtensionReadThroughTheirLoaderAsSgi)
{
    // Copied under ".sgi", the front end reaches the SGI loader and its code.
    const char* files[] = {"pillow/hopper.rgb", "pillow/hopper.bw", "pillow/tv.rgb", "kde/testcard_rgba.rgb"};
    // Each copy is written beside this temporary path with "_copy.sgi" appended and removed after
    // its check.
    const std::string dir = ksvtest::TempPath("imagepeers", "ext");
    for (const char* f : files) {
        SCOPED_TRACE(f);
        const std::string copy = dir + "_copy.sgi";
        ksvtest::WriteFile(copy, ksvtest::ReadFile(kRoot + f));
        KSVImage img;
        // 53 matches the SGI loader's code for these files in kCases, whereas under their own
        // extension Set gave 51.
        EXPECT_EQ(img.Set(copy.c_str()), 53);
        std::remove(copy.c_str());
    }
}

}  // namespace
