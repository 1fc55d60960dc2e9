// Channel and colour operations.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

using imgtest::At8;
using imgtest::Chan;
using imgtest::Make8;
using imgtest::Px8;

TEST(ImageColour, SwapRedAndBlueWithAndWithoutFlip)
{
    KSVImage img;
    Make8(img, 2, 3, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {17, 18, 19, 20}, {21, 22, 23, 24}});
    // Make8 fills row by row, so pixel (0,0) is {1,2,3,4}; with argument 0 only the first and
    // third channels trade places and the rows stay where they are.
    img.SwapRedAndBlue(0);
    EXPECT_EQ(At8(img, 0, 0), (Px8{3, 2, 1, 4}));
    // A second unflipped swap restores every pixel, so the flipped call starts from the bytes
    // Make8 wrote.
    img.SwapRedAndBlue(0);
    // Rows 0 and 2 trade places; every row, the middle one included, swaps once.
    img.SwapRedAndBlue(1);
    // Row 2 began with {17,18,19,20} at x 0. The flip moves it to row 0, and the swap turns it
    // into {19,18,17,20}.
    EXPECT_EQ(At8(img, 0, 0), (Px8{19, 18, 17, 20}));
    EXPECT_EQ(At8(img, 1, 2), (Px8{7, 6, 5, 8}));
    EXPECT_EQ(At8(img, 0, 1), (Px8{11, 10, 9, 12}));
}

TEST(ImageColour, PremultiplyAndBack)
{
    KSVImage img;
    Make8(img, 3, 1, {{200, 100, 50, 128}, {10, 20, 30, 0}, {10, 20, 30, 255}});
    img.Premultiply();
    // Each colour is scaled by alpha 128 and truncated: 200 gives 100, 100 gives 50 and 50 gives
    // 25. Alpha itself is unchanged.
    EXPECT_EQ(At8(img, 0, 0), (Px8{100, 50, 25, 128}));
    EXPECT_EQ(At8(img, 1, 0), (Px8{0, 0, 0, 0}));
    // Dividing back by 128 out of 255 gives 100*255/128 = 199.2, 50*255/128 = 99.6 and 25*255/128
    // = 49.8, each truncated.
    img.Unpremultiply();
    EXPECT_EQ(At8(img, 0, 0), (Px8{199, 99, 49, 128}));  // truncated both ways
    Make8(img, 2, 1, {{10, 20, 30, 0}, {10, 20, 30, 255}});
    img.Unpremultiply();  // alpha 0 and full alpha are left alone
    EXPECT_EQ(At8(img, 0, 0), (Px8{10, 20, 30, 0}));
    EXPECT_EQ(At8(img, 1, 0), (Px8{10, 20, 30, 255}));
    // 200 at alpha 100 unpremultiplies to 200*255/100 = 510, which is beyond the 8-bit range.
    Make8(img, 1, 1, {{200, 0, 0, 100}});
    img.Unpremultiply();
    EXPECT_EQ(At8(img, 0, 0)[0], 255);  // clamped

    KSVImage w;
    ASSERT_EQ(w.Set(1, 1, KSVImage::bitDepth16, nullptr, 0), 0);
    uint16_t* c = Chan<uint16_t>(w, 0, 0);
    c[0] = 65535, c[1] = 1000, c[2] = 3, c[3] = 32768;
    // Red 65535 at alpha 32768 gives 32768 and green 1000 gives 500. Blue 3 gives 1.5, which is
    // truncated to 1.
    w.Premultiply();
    EXPECT_EQ(c[0], 32768);
    EXPECT_EQ(c[1], 500);
    EXPECT_EQ(c[2], 1);
    KSVImage f;
    ASSERT_EQ(f.Set(1, 1, KSVImage::bitDepth32, nullptr, 0), 0);
    float* v = Chan<float>(f, 0, 0);
    v[0] = 0.8f, v[1] = 2, v[2] = 0, v[3] = 0.5f;
    // Float colours are multiplied by alpha directly, so 0.8 * 0.5 = 0.4 and green 2 becomes 1.
    // Unpremultiplying divides back to 0.8 and 2.
    f.Premultiply();
    EXPECT_FLOAT_EQ(v[0], 0.4f);
    f.Unpremultiply();
    EXPECT_FLOAT_EQ(v[0], 0.8f);
    EXPECT_FLOAT_EQ(v[1], 2.0f);  // unclamped
}

TEST(ImageColour, HsvConversions)
{
    struct Case
    {
        float r, g, b, h, s, v;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 1, 1},       {0, 0, 1, 240, 1, 1}, {1, 0, 0.5f, 330, 1, 1}, {0, 1, 0, 120, 1, 1},
        {2, -1, 0, 0, 1, 1},      // clamped first
        {0.5f, 0.5f, 0.5f, 0, 0, 0.5f},  // grey: no hue
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        float h, s, v;
        // Hue is in degrees and saturation and value are in 0..1. For {1, 0, 0.5}, red is largest
        // and blue is half of it, so the hue falls 30 degrees short of a full turn, at 330.
        KSVImage::ConvertRGBtoHSV(c.r, c.g, c.b, h, s, v);
        EXPECT_FLOAT_EQ(h, c.h);
        EXPECT_FLOAT_EQ(s, c.s);
        EXPECT_FLOAT_EQ(v, c.v);
    }
    float r, g, b, r2, g2, b2;
    // A negative hue wraps by whole turns, so -30 must give bit-for-bit the colour that 330 gives;
    // that is why the checks below use EXPECT_EQ.
    KSVImage::ConvertHSVtoRGB(-30, 1, 1, r, g, b);
    KSVImage::ConvertHSVtoRGB(330, 1, 1, r2, g2, b2);
    EXPECT_EQ(r, r2);
    EXPECT_EQ(g, g2);
    EXPECT_EQ(b, b2);
    EXPECT_FLOAT_EQ(r, 1);
    EXPECT_FLOAT_EQ(g, 0);
    EXPECT_FLOAT_EQ(b, 0.5f);
    // 960 degrees is two full turns plus 240, which is pure blue.
    KSVImage::ConvertHSVtoRGB(720 + 240, 1, 1, r, g, b);
    EXPECT_FLOAT_EQ(b, 1);
    EXPECT_FLOAT_EQ(r, 0);
    // With saturation 0 the hue is ignored and every channel equals the value exactly.
    KSVImage::ConvertHSVtoRGB(123, 0, 0.25f, r, g, b);
    EXPECT_EQ(g, 0.25f);
    // Hues without an angle finish instead of stepping forever.
    KSVImage::ConvertHSVtoRGB(NAN, 1, 1, r, g, b);
    KSVImage::ConvertHSVtoRGB(1e30f, 1, 1, r, g, b);
    KSVImage::ConvertHSVtoRGB(-INFINITY, 1, 1, r, g, b);
}

TEST(ImageColour, IntegerHsvOfAnImage)
{
    KSVImage img;
    Make8(img, 4, 1, {{255, 0, 0, 7}, {0, 0, 255, 7}, {128, 128, 128, 7}, {255, 0, 128, 7}});
    KSVImage src;
    ASSERT_EQ(src.Set(img), 0);
    // With a null source the image converts itself. The 8-bit result keeps alpha, stores hue in
    // half degrees and scales saturation and value to 255.
    ASSERT_EQ(img.RGBtoHSV(nullptr), 0);
    EXPECT_EQ(At8(img, 0, 0), (Px8{0, 255, 255, 7}));
    EXPECT_EQ(At8(img, 1, 0)[0], 120);
    EXPECT_EQ(At8(img, 2, 0), (Px8{0, 0, 128, 7}));
    EXPECT_EQ(At8(img, 3, 0)[0], 165);  // 330 degrees in half degrees
    // From a source, with only this image's colour channels written.
    KSVImage dst;
    Make8(dst, 4, 1, {{1, 1, 1, 99}});
    // Converting from src writes src's hue, saturation and value into dst but keeps dst's alpha of
    // 99 rather than src's 7.
    ASSERT_EQ(dst.RGBtoHSV(&src), 0);
    EXPECT_EQ(At8(dst, 0, 0), (Px8{0, 255, 255, 99}));
    KSVImage other;
    Make8(other, 3, 1, {{1, 1, 1, 1}});
    // A source 3 pixels wide against this 4-wide image returns 7 and leaves dst unchanged.
    EXPECT_EQ(dst.RGBtoHSV(&other), 7);
    EXPECT_EQ(At8(dst, 0, 0), (Px8{0, 255, 255, 99}));
    KSVImage none;
    EXPECT_EQ(none.RGBtoHSV(nullptr), 6);

    // Many images converting at once share the fixed table safely.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            KSVImage mine;
            Make8(mine, 16, 16, {{0, 0, 255, 0}});
            EXPECT_EQ(mine.RGBtoHSV(nullptr), 0);
            EXPECT_EQ(At8(mine, 15, 15)[0], 120);
        });
    for (auto& t : threads) t.join();
}

TEST(ImageColour, InvertScaleAndFills)
{
    KSVImage img;
    Make8(img, 1, 1, {{0, 100, 255, 10}});
    // Invert(1, 0) turns only the colours into 255 minus each, so 0, 100 and 255 become 255, 155
    // and 0, and alpha stays 10.
    img.Invert(1, 0);
    EXPECT_EQ(At8(img, 0, 0), (Px8{255, 155, 0, 10}));
    img.Invert(0, 1);
    EXPECT_EQ(At8(img, 0, 0), (Px8{255, 155, 0, 245}));

    struct Scale
    {
        float factor;
        Px8 in, out;
    };
    // 8-bit results truncate and clamp: 255 * 0.5 = 127.5 gives 127, 3 * 0.25 = 0.75 gives 0, and
    // 200 * 2 = 400 is held at 255.
    const Scale scales[] = {
        {0.5f, {255, 3, 0, 9}, {127, 1, 0, 9}}, {0.25f, {255, 3, 0, 9}, {63, 0, 0, 9}},
        {2, {200, 3, 0, 9}, {255, 6, 0, 9}},    {-1, {200, 3, 0, 9}, {0, 0, 0, 0}},
        {1, {200, 3, 0, 9}, {200, 3, 0, 9}},    {0.3f, {100, 10, 1, 9}, {30, 3, 0, 9}},
    };
    for (const Scale& s : scales) {
        Make8(img, 1, 1, {s.in});
        img.ScaleRGB(s.factor);
        EXPECT_EQ(At8(img, 0, 0), s.out) << s.factor;
    }
    KSVImage f;
    ASSERT_EQ(f.Set(1, 1, KSVImage::bitDepth32, nullptr, 0), 0);
    f.FillChannels(0.5f, 1, 2, 0.75f);
    // Float channels are not clamped, so blue 2 * -2 reads -4 while alpha stays 0.75.
    f.ScaleRGB(-2);
    EXPECT_EQ(Chan<float>(f, 0, 0)[2], -4.0f);
    EXPECT_EQ(Chan<float>(f, 0, 0)[3], 0.75f);
    f.ScaleRGB(0);
    EXPECT_EQ(Chan<float>(f, 0, 0)[3], 0.0f);

    KSVImage w;
    ASSERT_EQ(w.Set(3, 2, KSVImage::bitDepth16, nullptr, 0), 0);
    // Each value is scaled to 65535 and held within range: 0.5 gives 32767, -1 gives 0, 2 gives
    // 65535 and NaN gives 0.
    w.FillChannels(0.5f, -1, 2, NAN);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const uint16_t* c = Chan<uint16_t>(w, x, y);
            EXPECT_EQ(c[0], 32767);
            EXPECT_EQ(c[1], 0);
            EXPECT_EQ(c[2], 65535);
            EXPECT_EQ(c[3], 0);
        }
    w.FillChannel(KSVImage::channelAlpha, 1);
    w.FillChannel(KSVImage::channelZ, 0.5f);  // not a colour channel: nothing
    EXPECT_EQ(Chan<uint16_t>(w, 2, 1)[3], 65535);
    EXPECT_EQ(Chan<uint16_t>(w, 2, 1)[0], 32767);
    // Blue holds 65535 after the fill and is copied out, so red and green read 65535 as well.
    w.PutChannelsFromChannel(KSVImage::channelBlue);
    EXPECT_EQ(Chan<uint16_t>(w, 1, 1)[0], 65535);
    EXPECT_EQ(Chan<uint16_t>(w, 1, 1)[1], 65535);
}
