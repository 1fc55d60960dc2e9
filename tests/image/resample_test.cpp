// Mirroring, halving, shrinking in x, dithering and the colour key.
#include <gtest/gtest.h>

#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

using imgtest::At8;
using imgtest::Chan;
using imgtest::Make8;
using imgtest::Px8;

// Columns, then both axes, then rows: the three mirrors compose to the identity, and the z-buffer
// moves with the pixels at each step.
TEST(ImageResample, FlipTwiceGivesTheImageBack)
{
    KSVImage img, start;
    imgtest::MakePattern8(img, 5, 3);
    ASSERT_EQ(img.CreateZBuffer(), 0);
    // Each depth equals its row-major index y * 5 + x, so a depth value shows which source pixel
    // landed where.
    for (int i = 0; i < 15; ++i) img.zBuffer[i] = float(i);
    ASSERT_EQ(start.Set(img), 0);
    img.FlipHV(1, 0);
    EXPECT_EQ(At8(img, 0, 0), At8(start, 4, 0));
    EXPECT_EQ(img.zBuffer[0], 4.0f);
    // After the column mirror, mirroring both axes leaves only a row mirror, so (4, 0) holds
    // start's (4, 2) and its depth is 2 * 5 + 4 = 14.
    img.FlipHV(1, 1);
    EXPECT_EQ(At8(img, 4, 0), At8(start, 4, 2));
    EXPECT_EQ(img.zBuffer[4], 14.0f);
    img.FlipHV(0, 1);
    EXPECT_TRUE(imgtest::SamePixels(img, start));
    for (int i = 0; i < 15; ++i) EXPECT_EQ(img.zBuffer[i], float(i));
}

TEST(ImageResample, QuarterSize)
{
    KSVImage img;
    Make8(img, 5, 3, {{0, 0, 0, 0}});
    imgtest::Put8(img, 0, 0, {4, 8, 1, 255});
    imgtest::Put8(img, 1, 0, {4, 8, 1, 255});
    imgtest::Put8(img, 0, 1, {4, 8, 1, 255});
    imgtest::Put8(img, 1, 1, {0, 0, 2, 255});
    ASSERT_EQ(img.CreateZBuffer(), 0);
    // Depth of source pixel (2, 0), the top-left of output pixel (1, 0)'s block; the depth is
    // picked, not averaged.
    img.zBuffer[2] = 9;
    // Odd sizes round down, 5 x 3 to 2 x 1, so column 4 and row 2 are dropped; the first block
    // sums to 12, 24, 5 and 1020, which shift right by 2 to 3, 6, 1 and 255.
    img.ResampleToQuarterSize();
    ASSERT_EQ(img.width, 2);
    ASSERT_EQ(img.height, 1);
    EXPECT_EQ(At8(img, 0, 0), (Px8{3, 6, 1, 255}));  // sum >> 2
    EXPECT_EQ(img.zBuffer[1], 9.0f);                 // depth of (2x, 2y)

    KSVImage thin;
    // A one-pixel-wide image is left at 1 x 8.
    Make8(thin, 1, 8, {{1, 1, 1, 1}});
    thin.ResampleToQuarterSize();
    EXPECT_EQ(thin.width, 1);
    EXPECT_EQ(thin.height, 8);

    KSVImage f;
    ASSERT_EQ(f.Set(2, 2, KSVImage::bitDepth32, nullptr, 0), 0);
    // Three reds of 0.5 and one of 1.5 average to (0.5 * 3 + 1.5) / 4 = 0.75.
    f.FillChannels(0.5f, 0.25f, 1, 1);
    Chan<float>(f, 1, 1)[0] = 1.5f;
    f.ResampleToQuarterSize();
    EXPECT_EQ(Chan<float>(f, 0, 0)[0], 0.75f);
}

TEST(ImageResample, ScaleInX)
{
    KSVImage img;
    Make8(img, 4, 1, {{10, 0, 0, 0}, {20, 0, 0, 0}, {30, 0, 0, 0}, {40, 0, 0, 0}});
    // A target equal to the width returns 1; a wider target and 0 return 0, and the width stays 4
    // throughout.
    EXPECT_EQ(img.ScaleInX(4), 1);
    EXPECT_EQ(img.ScaleInX(5), 0);
    EXPECT_EQ(img.ScaleInX(0), 0);
    EXPECT_EQ(img.width, 4);
    // 4 to 2 averages neighbouring pairs: (10 + 20) / 2 = 15 and (30 + 40) / 2 = 35.
    ASSERT_EQ(img.ScaleInX(2), 1);
    ASSERT_EQ(img.width, 2);
    EXPECT_EQ(At8(img, 0, 0)[0], 15);
    EXPECT_EQ(At8(img, 1, 0)[0], 35);

    // 100 -> 20 halves to 50 and 25 first; a constant row stays constant and
    // every row is written compactly.
    KSVImage wide;
    ASSERT_EQ(wide.Set(100, 3, KSVImage::bitDepth16, nullptr, 0), 0);
    // Half of 65535 is 32767.5, so each colour may round either way, hence the tolerance of 1;
    // alpha 1 is exactly 65535.
    wide.FillChannels(0.5f, 0.5f, 0.5f, 1);
    ASSERT_EQ(wide.CreateZBuffer(), 0);
    ASSERT_EQ(wide.ScaleInX(20), 1);
    EXPECT_EQ(wide.width, 20);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 20; ++x) {
            EXPECT_NEAR(Chan<uint16_t>(wide, x, y)[0], 32767, 1);
            EXPECT_EQ(Chan<uint16_t>(wide, x, y)[3], 65535);
        }
    // The last pixel of the new 20 x 3 layout is index 2 * 20 + 19 = 59, and its depth reads 1e32.
    EXPECT_EQ(wide.zBuffer[59], 1e32f);

    // Each output takes pixels k and k + 1 with weights t and r - t.
    KSVImage three;
    ASSERT_EQ(three.Set(3, 1, KSVImage::bitDepth32, nullptr, 1), 0);
    Chan<float>(three, 0, 0)[0] = 0;
    Chan<float>(three, 1, 0)[0] = 3;
    Chan<float>(three, 2, 0)[0] = 6;
    // With r = 3 / 2 = 1.5 the two weights of each output sum to r, so dividing by 1.5 keeps a
    // constant row constant.
    ASSERT_EQ(three.ScaleInX(2), 1);
    EXPECT_FLOAT_EQ(Chan<float>(three, 0, 0)[0], 1.0f);  // (0 * 1 + 3 * 0.5) / 1.5
    EXPECT_FLOAT_EQ(Chan<float>(three, 1, 0)[0], 5.0f);  // (3 * 0.5 + 6 * 1) / 1.5
}

TEST(ImageResample, MonochromeDither)
{
    // Pure black and white are already two-level, so every pixel, its alpha of 77 included, comes
    // back as it was.
    for (uint8_t v : {uint8_t(0), uint8_t(255)}) {
        KSVImage img;
        Make8(img, 4, 3, {{v, v, v, 77}});
        ASSERT_EQ(img.ConvertToMonochrome(true), 0);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) EXPECT_EQ(At8(img, x, y), (Px8{v, v, v, 77}));
    }
    KSVImage grey;
    // Mid grey 128 alternates 255 and 0 along the first row.
    Make8(grey, 4, 2, {{128, 128, 128, 0}});
    ASSERT_EQ(grey.ConvertToMonochrome(true), 0);
    EXPECT_EQ(At8(grey, 0, 0)[0], 255);
    EXPECT_EQ(At8(grey, 1, 0)[0], 0);
    EXPECT_EQ(At8(grey, 2, 0)[0], 255);
    EXPECT_EQ(At8(grey, 3, 0)[0], 0);

    // Colour planes dither independently; 16-bit values come back shifted.
    KSVImage w;
    ASSERT_EQ(w.Set(2, 1, KSVImage::bitDepth16, nullptr, 0), 0);
    // Red 1 and green 0 are already two-level and blue 0.6 goes to 255 at the first pixel; output
    // levels are 255 << 8 = 65280, not 65535, and alpha 0.5 reads 32767.
    w.FillChannels(1, 0, 0.6f, 0.5f);
    ASSERT_EQ(w.ConvertToMonochrome(false), 0);
    EXPECT_EQ(Chan<uint16_t>(w, 0, 0)[0], 255 << 8);
    EXPECT_EQ(Chan<uint16_t>(w, 0, 0)[1], 0);
    EXPECT_EQ(Chan<uint16_t>(w, 0, 0)[2], 255 << 8);
    EXPECT_EQ(Chan<uint16_t>(w, 0, 0)[3], 32767);

    KSVImage none;
    // An image without pixels returns 6.
    EXPECT_EQ(none.ConvertToMonochrome(true), 6);
    KSVImage limited;
    Make8(limited, 8, 8, {{128, 128, 128, 0}});
    limited.memory.limitOn = 1;
    // The limit equals what the image already holds, so any further allocation fails: the call
    // returns 10 and pixel (0, 0) keeps 128.
    limited.memory.limitBytes = limited.memory.currentBytes;
    EXPECT_EQ(limited.ConvertToMonochrome(true), 10);
    EXPECT_EQ(At8(limited, 0, 0)[0], 128);
}

TEST(ImageResample, ColourKeyFilter)
{
    // A 5 x 4 HSV image: a 3 x 3 patch of the key colour in the top-left corner.
    KSVImage img;
    Make8(img, 5, 4, {{60, 200, 200, 9}});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) imgtest::Put8(img, x, y, {172, 100, 100, 9});  // hue 172 is -8 after centring
    int minX, minY, maxX, maxY;
    // Marked pixels become 128, 128, 0 and the rest 0, 0, 0, with alpha kept; the neighbour pass
    // sets blue to 255 where the whole 3 x 3 neighbourhood is marked, and the min and max cover
    // only those pixels.
    ASSERT_EQ(img.Filter(175, 100, 100, 5, 5, 5, 9, 9, nullptr, minX, minY, maxX, maxY), 0);
    EXPECT_EQ(At8(img, 0, 0), (Px8{128, 128, 0, 9}));
    EXPECT_EQ(At8(img, 4, 3), (Px8{0, 0, 0, 9}));
    EXPECT_EQ(At8(img, 1, 1)[2], 255);  // the only pixel with 9 marked neighbours
    EXPECT_EQ(minX, 1);
    EXPECT_EQ(maxX, 1);
    EXPECT_EQ(minY, 1);
    EXPECT_EQ(maxY, 1);

    // Too small for the neighbour pass: the mask alone, nothing found.
    KSVImage small;
    Make8(small, 2, 5, {{0, 0, 0, 0}});
    ASSERT_EQ(small.Filter(0, 0, 0, 1, 1, 1, 0, 0, nullptr, minX, minY, maxX, maxY), 0);
    EXPECT_EQ(At8(small, 1, 4), (Px8{128, 128, 0, 0}));
    // Nothing found leaves min at the image size (2, 5) and max at -1, an empty box.
    EXPECT_EQ(minX, 2);
    EXPECT_EQ(minY, 5);
    EXPECT_EQ(maxX, -1);
    EXPECT_EQ(maxY, -1);

    KSVImage other;
    Make8(other, 3, 3, {{0, 0, 0, 0}});
    // A second image sized 3 x 3 against this 2 x 5 returns 7.
    EXPECT_EQ(small.Filter(0, 0, 0, 1, 1, 1, 0, 0, &other, minX, minY, maxX, maxY), 7);
    KSVImage f;
    ASSERT_EQ(f.Set(3, 3, KSVImage::bitDepth32, nullptr, 1), 0);
    // A float image is accepted as well and returns 0.
    EXPECT_EQ(f.Filter(0, 0, 0, 1, 1, 1, 0, 0, nullptr, minX, minY, maxX, maxY), 0);
    EXPECT_EQ(Chan<float>(f, 0, 0)[0], 0.0f);
}
