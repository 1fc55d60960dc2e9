// Image buffers: creation, copies, crops, bit-depth conversion, pixel reads.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

using imgtest::At8;
using imgtest::Chan;
using imgtest::Make8;
using imgtest::Px8;

namespace {

// Checks every field a refused call must clear; used after refusals to show the old image is
// emptied rather than kept.
void ExpectEmpty(const KSVImage& img)
{
    EXPECT_EQ(img.pixels, nullptr);
    EXPECT_EQ(img.zBuffer, nullptr);
    EXPECT_EQ(img.width, 0);
    EXPECT_EQ(img.height, 0);
    EXPECT_EQ(img.bitDepth, 0);
}

}  // namespace

TEST(ImageBuffer, SetChecksSizeDepthAndName)
{
    for (auto depth : {KSVImage::bitDepth8, KSVImage::bitDepth16, KSVImage::bitDepth32}) {
        KSVImage img;
        ASSERT_EQ(img.Set(1, 1, depth, "one", 1), 0);
        // Pixel bytes are four channels times the depth value, so the depth values count bytes per
        // channel.
        EXPECT_EQ(img.GetPixelBytes(), 4 * depth);
        EXPECT_STREQ(img.name, "one");
        // Memory accounting covers at least the pixels and falls back to zero after Clear.
        EXPECT_GE(img.memory.currentBytes, 4 * depth);
        img.Clear();
        EXPECT_EQ(img.memory.currentBytes, 0);
    }
    struct Case
    {
        int w, h, depth, code;
    };
    // Zero or negative sizes and depths 3 or 0 give 7; INT_MAX by INT_MAX at 4 bytes overflows the
    // byte count and gives 10. Each case starts from a valid 2 x 2 image, which the refusal
    // empties.
    const Case cases[] = {
        {0, 5, 1, 7}, {5, 0, 1, 7}, {-1, 5, 1, 7}, {5, 5, 3, 7}, {5, 5, 0, 7},
        // Sizes whose byte count does not fit are refused, never wrapped into a small buffer.
        {INT_MAX, INT_MAX, 4, 10},
    };
    for (const Case& c : cases) {
        KSVImage img;
        ASSERT_EQ(img.Set(2, 2, KSVImage::bitDepth8, "old", 0), 0);
        EXPECT_EQ(img.Set(c.w, c.h, static_cast<KSVImage::m_enum_bitDepths>(c.depth), nullptr, 0), c.code);
        ExpectEmpty(img);
    }
    // A name that does not fit the name field is refused, not cut.
    KSVImage img;
    // A name of exactly the capacity's length is refused; one character shorter is accepted.
    const std::string longName(KSVImage::kNameCapacity, 'n');
    EXPECT_EQ(img.Set(2, 2, KSVImage::bitDepth8, longName.c_str(), 0), 7);
    ExpectEmpty(img);
    EXPECT_EQ(img.Set(2, 2, KSVImage::bitDepth8, longName.c_str() + 1, 0), 0);
    // The image's own name survives being passed back to it.
    EXPECT_EQ(img.Set(3, 3, KSVImage::bitDepth8, img.name, 0), 0);
    EXPECT_EQ(std::string(img.name), longName.substr(1));
}

TEST(ImageBuffer, CopyCarriesPixelsNameAndDepthBuffer)
{
    KSVImage src;
    // Make8 names its image "fixture", as the copy's name check shows.
    Make8(src, 3, 2, {{1, 2, 3, 4}, {5, 6, 7, 8}});
    ASSERT_EQ(src.CreateZBuffer(), 0);
    src.zBuffer[4] = 2.5f;
    KSVImage copy;
    ASSERT_EQ(copy.Set(src), 0);
    EXPECT_TRUE(imgtest::SamePixels(copy, src));
    EXPECT_STREQ(copy.name, "fixture");
    ASSERT_NE(copy.zBuffer, nullptr);
    EXPECT_EQ(copy.zBuffer[4], 2.5f);
    // Depth entries left untouched keep the 1e32f starting value.
    EXPECT_EQ(copy.zBuffer[0], 1e32f);

    // Onto itself: emptied, 7 (the copy has nothing left to read).
    EXPECT_EQ(copy.Set(copy), 7);
    ExpectEmpty(copy);
}

TEST(ImageBuffer, CropInAnyCornerOrder)
{
    KSVImage src;
    ASSERT_EQ(src.Set(4, 3, KSVImage::bitDepth16, "src", 0), 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) Chan<uint16_t>(src, x, y)[c] = uint16_t(1000 * y + 10 * x + c);
    KSVImage a, b;
    // Corners are inclusive and may come in either order: (1,0)-(2,1) and (2,1)-(1,0) both give
    // the same 2 x 2 image.
    ASSERT_EQ(a.Set(src, 1, 0, 2, 1), 0);
    ASSERT_EQ(b.Set(src, 2, 1, 1, 0), 0);
    EXPECT_TRUE(imgtest::SamePixels(a, b));
    ASSERT_EQ(a.width, 2);
    ASSERT_EQ(a.height, 2);
    // Crop pixel (1,1) is source (2,1): 1000*1 + 10*2 + channel 2 = 1022.
    EXPECT_EQ(Chan<uint16_t>(a, 1, 1)[2], 1000 + 20 + 2);
    // A crop carries no depth buffer.
    EXPECT_EQ(a.zBuffer, nullptr);

    // x1 = 4 equals the width of 4, past the last column.
    EXPECT_EQ(a.Set(src, 0, 0, 4, 0), 7);  // x1 past the width
    ExpectEmpty(a);
    KSVImage empty;
    // An empty source gives 6.
    EXPECT_EQ(a.Set(empty, 0, 0, 0, 0), 6);
    // From itself: refused before anything changes.
    EXPECT_EQ(src.Set(src, 0, 0, 1, 1), 42);
    EXPECT_EQ(src.width, 4);
}

TEST(ImageBuffer, SetFromRgbReusesAMatchingImage)
{
    const unsigned char rgb[6] = {1, 2, 3, 4, 5, 6};
    KSVImage img;
    ASSERT_EQ(img.Set(2, 1, KSVImage::bitDepth8, "kept", 0), 0);
    ASSERT_EQ(img.CreateZBuffer(), 0);
    // Same size and depth: the image is reused, keeping its name and depth buffer; every alpha
    // takes the value passed.
    ASSERT_EQ(img.Set(2, 1, rgb, 200), 0);
    EXPECT_STREQ(img.name, "kept");
    EXPECT_NE(img.zBuffer, nullptr);
    // Pixel 1 takes bytes 3 to 5 of the RGB data.
    EXPECT_EQ(At8(img, 1, 0), (Px8{4, 5, 6, 200}));
    // A 1 x 2 size does not match 2 x 1, so the image is rebuilt without name or depth buffer.
    ASSERT_EQ(img.Set(1, 2, rgb, 9), 0);  // another size: a fresh image
    EXPECT_STREQ(img.name, "");
    EXPECT_EQ(img.zBuffer, nullptr);
    EXPECT_EQ(At8(img, 0, 1), (Px8{4, 5, 6, 9}));
    // Null data gives 7 and, unlike Set's size refusals, leaves the pixels as they were.
    EXPECT_EQ(img.Set(1, 2, nullptr, 9), 7);
    EXPECT_EQ(At8(img, 0, 1), (Px8{4, 5, 6, 9}));  // a refused call changes nothing
}

TEST(ImageBuffer, DepthBufferStartsFar)
{
    KSVImage img;
    // No pixels means no depth buffer: 6.
    EXPECT_EQ(img.CreateZBuffer(), 6);
    ASSERT_EQ(img.Set(2, 2, KSVImage::bitDepth8, nullptr, 0), 0);
    ASSERT_EQ(img.CreateZBuffer(), 0);
    img.zBuffer[3] = 0;
    ASSERT_EQ(img.CreateZBuffer(), 0);  // refilled when it exists
    uint32_t bits;
    std::memcpy(&bits, &img.zBuffer[3], 4);
    // The refilled entry is compared bit for bit with the starting value.
    EXPECT_EQ(bits, 0x749DC5AEu);
}

TEST(ImageBuffer, PutBitDepthConversions)
{
    KSVImage img;
    ASSERT_EQ(img.Set(2, 1, KSVImage::bitDepth32, nullptr, 0), 0);
    const float in[8] = {0.5f, -0.2f, 1.7f, 0.0f, 1.0f, 0.25f, 0.002f, -0.0f};
    std::memcpy(img.pixels, in, sizeof in);
    // The float copy is kept so the 16-bit conversion starts from the same floats.
    KSVImage f16;
    ASSERT_EQ(f16.Set(img), 0);
    ASSERT_EQ(img.PutBitDepth(KSVImage::bitDepth8), 1);
    EXPECT_EQ(img.bitDepth, KSVImage::bitDepth8);
    // Floats are scaled by 255, rounded and clamped: 0.5 gives 127.5, then 128; -0.2 gives 0; 1.7
    // gives 255.
    EXPECT_EQ(At8(img, 0, 0), (Px8{128, 0, 255, 0}));
    EXPECT_EQ(At8(img, 1, 0), (Px8{255, 64, 1, 0}));  // 63.75 -> 64, 0.51 -> 1
    ASSERT_EQ(f16.PutBitDepth(KSVImage::bitDepth16), 1);
    // Scaled by 65535 and rounded: 0.5 gives 32767.5, then 32768; 0.25 gives 16383.75, then 16384.
    EXPECT_EQ(Chan<uint16_t>(f16, 0, 0)[0], 32768);
    EXPECT_EQ(Chan<uint16_t>(f16, 0, 0)[2], 65535);
    EXPECT_EQ(Chan<uint16_t>(f16, 1, 0)[1], 16384);

    // 8 -> 16 -> 8 gives the bytes back; 255 becomes 65280 on the way up.
    KSVImage round;
    Make8(round, 3, 1, {{0, 1, 127, 255}, {128, 200, 254, 3}});
    KSVImage start;
    ASSERT_EQ(start.Set(round), 0);
    ASSERT_EQ(round.PutBitDepth(KSVImage::bitDepth16), 1);
    // Up to 16 bits the byte moves to the high half: 255 * 256 = 65280, and the way back down
    // restores every byte.
    EXPECT_EQ(Chan<uint16_t>(round, 0, 0)[3], 65280);
    ASSERT_EQ(round.PutBitDepth(KSVImage::bitDepth8), 1);
    EXPECT_TRUE(imgtest::SamePixels(round, start));
    // 8 -> float and 16 -> float.
    ASSERT_EQ(round.PutBitDepth(KSVImage::bitDepth32), 1);
    EXPECT_EQ(Chan<float>(round, 0, 0)[3], 1.0f);
    // To float, 8-bit values are divided by 255 and 16-bit ones by 65535.
    EXPECT_EQ(Chan<float>(round, 0, 0)[2], 127 / 255.0f);
    KSVImage s16;
    ASSERT_EQ(s16.Set(1, 1, KSVImage::bitDepth16, nullptr, 1), 0);
    Chan<uint16_t>(s16, 0, 0)[1] = 65535;
    ASSERT_EQ(s16.PutBitDepth(KSVImage::bitDepth32), 1);
    EXPECT_EQ(Chan<float>(s16, 0, 0)[1], 1.0f);

    // Nothing to do, nothing possible, or refused by the memory limit.
    EXPECT_EQ(s16.PutBitDepth(KSVImage::bitDepth32), 1);
    EXPECT_EQ(s16.PutBitDepth(static_cast<KSVImage::m_enum_bitDepths>(3)), 1);
    EXPECT_EQ(s16.bitDepth, KSVImage::bitDepth32);
    KSVImage none;
    // An empty image reports 0.
    EXPECT_EQ(none.PutBitDepth(KSVImage::bitDepth8), 0);
    KSVImage limited;
    Make8(limited, 64, 64, {{7, 7, 7, 7}});
    limited.memory.limitOn = 1;
    // The limit equals what the 8-bit image uses, so the four-times-larger float image is refused
    // and the old pixels stay.
    limited.memory.limitBytes = limited.memory.currentBytes;
    EXPECT_EQ(limited.PutBitDepth(KSVImage::bitDepth32), 0);
    EXPECT_EQ(limited.bitDepth, KSVImage::bitDepth8);
    EXPECT_EQ(At8(limited, 63, 63), (Px8{7, 7, 7, 7}));
}

TEST(ImageBuffer, Extract8bitRgbChecksAndConverts)
{
    KSVImage img;
    unsigned char out[12];
    // An empty image gives 6.
    EXPECT_EQ(img.Extract8bitRGB(out, 2, 2), 6);
    ASSERT_EQ(img.Set(2, 2, KSVImage::bitDepth32, nullptr, 1), 0);
    Chan<float>(img, 1, 1)[0] = 0.5f;
    Chan<float>(img, 1, 1)[2] = 2.0f;
    EXPECT_EQ(img.Extract8bitRGB(nullptr, 2, 2), 7);
    EXPECT_EQ(img.Extract8bitRGB(out, 0, 2), 7);
    // A wrong width gives 77, both wrong 80, a wrong height 78.
    EXPECT_EQ(img.Extract8bitRGB(out, 3, 2), 77);
    EXPECT_EQ(img.Extract8bitRGB(out, 3, 3), 80);
    EXPECT_EQ(img.Extract8bitRGB(out, 2, 3), 78);
    ASSERT_EQ(img.Extract8bitRGB(out, 2, 2), 0);
    // Bytes 9 to 11 are pixel (1,1), the fourth pixel at three bytes each: 0.5 rounds to 128, and
    // 2.0 clamps to 255.
    EXPECT_EQ(out[9], 128);
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(out[11], 255);
    EXPECT_EQ(img.bitDepth, KSVImage::bitDepth32);  // the image itself stays float
}

TEST(ImageBuffer, PixelReadsAtEveryDepth)
{
    KSVImage img;
    Make8(img, 2, 1, {{255, 0, 51, 128}});
    ASSERT_EQ(img.CreateZBuffer(), 0);
    img.zBuffer[1] = 4.0f;
    KSVColor4f c;
    img.GetPixelRGBA(1, 0, c);
    EXPECT_FLOAT_EQ(c.r, 1.0f);
    // 8-bit channels are divided by 255: 51 gives 0.2.
    EXPECT_FLOAT_EQ(c.b, 0.2f);
    img.GetPixelRGBA(2, 0, c);
    // x = 2 is past the 2-pixel width, so all channels read as zero.
    EXPECT_EQ(c.a, 0.0f);  // outside: zero colour

    KSVImage::__PlotStruct p;
    p.x = 1;
    img.GetPixelRGBAZ(p);
    EXPECT_EQ(p.rgba8[3], 128);
    // The 16-bit copy is the byte moved up 8 bits: 128 gives 32768.
    EXPECT_EQ(p.rgba16[3], 128 << 8);
    EXPECT_FLOAT_EQ(p.rgbaF[0], 1.0f);
    EXPECT_EQ(p.z, 4.0f);

    KSVImage f;
    ASSERT_EQ(f.Set(1, 1, KSVImage::bitDepth32, nullptr, 0), 0);
    const float v[4] = {1.5f, 0.5f, -1.0f, 1.0f};
    std::memcpy(f.pixels, v, sizeof v);
    KSVImage::__PlotStruct q;
    f.GetPixelRGBAZ(q);
    EXPECT_EQ(q.rgba16[0], 65535);
    // Float reads truncate here: 0.5 gives 32767 and 127, where PutBitDepth rounded to 32768; 1.5
    // clamps to 65535 and -1 to 0.
    EXPECT_EQ(q.rgba16[1], 32767);
    EXPECT_EQ(q.rgba8[1], 127);
    EXPECT_EQ(q.rgba8[2], 0);
    EXPECT_EQ(q.rgba8[3], 255);
    q.x = 5;
    q.rgba8[0] = 9;
    // x = 5 is outside the 1 x 1 image, so the preset 9 survives.
    f.GetPixelRGBAZ(q);  // outside: nothing written
    EXPECT_EQ(q.rgba8[0], 9);
}

TEST(ImageBuffer, ChannelStatistics)
{
    KSVImage img;
    Make8(img, 2, 2, {{3, 0, 0, 0}, {7, 0, 0, 0}, {7, 0, 0, 0}, {5, 0, 0, 0}});
    float mn, mx, mx2;
    img.GetChannelMinMaxMax2(KSVImage::channelRed, mn, mx, mx2);
    EXPECT_EQ(mn, 3);
    EXPECT_EQ(mx, 7);
    // The second maximum is the largest value below the maximum: red is 3, 7, 7, 5, so the
    // repeated 7 is skipped and 5 is chosen.
    EXPECT_EQ(mx2, 5);
    img.GetChannelMinMaxMax2(KSVImage::channelGreen, mn, mx, mx2);
    EXPECT_EQ(mx2, 0);  // nothing strictly between: min
    img.GetChannelMinMaxMax2(KSVImage::channelZ, mn, mx, mx2);  // no depth buffer
    // Without a depth buffer, all three results are zero.
    EXPECT_EQ(mn + mx + mx2, 0);
    ASSERT_EQ(img.CreateZBuffer(), 0);
    img.zBuffer[2] = -3;
    img.GetChannelMinMax(KSVImage::channelZ, mn, mx);
    EXPECT_EQ(mn, -3);
    // Untouched depth entries keep the far value, so it is the maximum.
    EXPECT_EQ(mx, 1e32f);

    // Pixels of the rectangle outside the image count as 0.
    KSVImage white;
    Make8(white, 3, 3, {{255, 255, 255, 255}});
    float r, g, b, a;
    // Corners (3,3) and (2,2) take in four pixels, of which only (2,2) lies inside, so the average
    // is 1/4.
    EXPECT_EQ(white.GetRegionAverageRGBA(3, 3, 2, 2, r, g, b, a), 0);
    EXPECT_FLOAT_EQ(r, 0.25f);
    EXPECT_FLOAT_EQ(a, 0.25f);
    // A rectangle entirely outside averages to zero but still returns 0.
    EXPECT_EQ(white.GetRegionAverageRGBA(5, 5, 9, 9, r, g, b, a), 0);
    EXPECT_EQ(r, 0);
    KSVImage none;
    // An empty image gives 6.
    EXPECT_EQ(none.GetRegionAverageRGBA(0, 0, 1, 1, r, g, b, a), 6);
}
