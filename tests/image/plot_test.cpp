// Plotting with the blend modes, anti-aliased points, lines and rectangles.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

using imgtest::At8;
using imgtest::Chan;
using imgtest::Make8;
using imgtest::Px8;
using Plot = KSVImage::__PlotStruct;

namespace {

Plot Colour8(int x, int y, Px8 c)
{
    Plot p;
    p.x = x, p.y = y;
    for (int k = 0; k < 4; ++k) p.rgba8[k] = c[k];
    return p;
}

// The pixels whose alpha is not 0, in row order.
std::vector<std::pair<int, int>> Touched(const KSVImage& img)
{
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (At8(img, x, y)[3] != 0) out.push_back({x, y});
    return out;
}

}  // namespace

// Each mode's expected values come from blending the colour by its alpha. Overlay of red at alpha
// 128 onto blue at alpha 0 gives red 255*128/255, about 128, and keeps 127 of the blue. Add gives
// red 100 + 200*128/255, about 200, green 10 + 20 = 30, and alpha 10 + 128 = 138. Screen of 255 at
// half alpha over 0 gives 128, and 128 at half gives 64.
TEST(ImagePlot, BlendsOnEightBits)
{
    struct Case
    {
        int mode;  // 1 overlay, 2 add, 3 screen
        Px8 pixel, colour, out;
    };
    const Case cases[] = {
        {1, {0, 0, 255, 0}, {255, 0, 0, 128}, {128, 0, 127, 128}},
        {1, {9, 9, 9, 9}, {1, 2, 3, 255}, {1, 2, 3, 255}},  // full alpha replaces
        {1, {9, 9, 9, 9}, {1, 2, 3, 0}, {9, 9, 9, 9}},      // no alpha: nothing
        {2, {100, 0, 0, 255}, {200, 0, 0, 255}, {255, 0, 0, 255}},
        {2, {100, 10, 0, 10}, {200, 40, 0, 128}, {200, 30, 0, 138}},
        {3, {0, 255, 0, 0}, {255, 0, 0, 255}, {255, 255, 0, 255}},
        {3, {0, 0, 0, 0}, {255, 128, 0, 128}, {128, 64, 0, 128}},
    };
    // Each case starts from a fresh 1 x 1 image, so no case sees the result of an earlier one.
    for (const Case& c : cases) {
        KSVImage img;
        Make8(img, 1, 1, {c.pixel});
        const Plot p = Colour8(0, 0, c.colour);
        if (c.mode == 1) img.PlotOverlay(p);
        if (c.mode == 2) img.PlotAdd(p);
        if (c.mode == 3) img.PlotScreen(p);
        EXPECT_EQ(At8(img, 0, 0), c.out) << c.mode;
    }
}

TEST(ImagePlot, BlendsOnFloatAndSixteenBits)
{
    KSVImage f;
    ASSERT_EQ(f.Set(1, 1, KSVImage::bitDepth32, nullptr, 0), 0);
    f.FillChannels(0.5f, 0, 1, 0.75f);
    Plot p;
    const float col[4] = {1, 1, 0, 0.5f};
    std::copy(col, col + 4, p.rgbaF);
    // Overlay takes red from 0.5 halfway to 1, giving 0.75, and blue from 1 halfway to 0, giving
    // 0.5.
    f.PlotOverlay(p);
    float* c = Chan<float>(f, 0, 0);
    EXPECT_FLOAT_EQ(c[0], 0.75f);
    EXPECT_FLOAT_EQ(c[2], 0.5f);
    EXPECT_FLOAT_EQ(c[3], 1.0f);
    f.PlotAdd(p);  // float add has no cap on colour
    // The colour is added at half weight: 0.75 + 1 * 0.5 = 1.25, so float red may pass 1.
    EXPECT_FLOAT_EQ(c[0], 1.25f);
    p.rgbaF[3] = NAN;  // NaN alpha draws nothing
    f.PlotScreen(p);
    f.PlotOverlay(p);
    EXPECT_FLOAT_EQ(c[0], 1.25f);

    KSVImage w;
    // A 16-bit overlay of 65535 at alpha 32768 (about half) onto a zero pixel gives 32768 in both
    // red and alpha.
    ASSERT_EQ(w.Set(1, 1, KSVImage::bitDepth16, nullptr, 1), 0);
    Plot q;
    q.rgba16[0] = 65535, q.rgba16[3] = 32768;
    q.rgba8[3] = 255;  // other depths' colours are not read
    w.PlotOverlay(q);
    EXPECT_EQ(Chan<uint16_t>(w, 0, 0)[0], 32768);
    EXPECT_EQ(Chan<uint16_t>(w, 0, 0)[3], 32768);
}

TEST(ImagePlot, ClipAndDepthTests)
{
    KSVImage img;
    Make8(img, 3, 3, {{0, 0, 0, 0}});
    Plot p = Colour8(1, 1, {255, 255, 255, 255});
    p.clipOn = 1;
    // The clip window holds only column 2, so a point at column 1 is rejected even though it is
    // inside the image.
    p.clipMinX = 2, p.clipMaxX = 2, p.clipMinY = 0, p.clipMaxY = 2;
    img.PlotOverlay(p);
    EXPECT_EQ(At8(img, 1, 1)[3], 0);
    p.clipOn = 0;
    p.x = 3;  // outside the image
    img.PlotOverlay(p);
    EXPECT_TRUE(Touched(img).empty());

    // Behind the depth buffer: skipped, unless zEdges finds a neighbour in front.
    ASSERT_EQ(img.CreateZBuffer(), 0);
    // Every depth value is 1 and the point's z is 2, so the point counts as behind and is skipped.
    for (int i = 0; i < 9; ++i) img.zBuffer[i] = 1;
    p.x = 1, p.z = 2;
    img.PlotOverlay(p);
    EXPECT_EQ(At8(img, 1, 1)[3], 0);
    p.zEdges = 1;
    img.PlotOverlay(p);
    EXPECT_EQ(At8(img, 1, 1)[3], 0);
    img.zBuffer[1 * 3 + 2] = 5;  // the right neighbour lies behind the point
    img.PlotOverlay(p);
    EXPECT_EQ(At8(img, 1, 1)[3], 255);
    // Plotting reads the depth buffer but leaves the centre entry at the value set above.
    EXPECT_EQ(img.zBuffer[4], 1.0f);  // never written
}

TEST(ImagePlot, AntiAliasedPoints)
{
    KSVImage img;
    Make8(img, 6, 6, {{0, 0, 0, 0}});
    Plot p = Colour8(0, 0, {255, 255, 255, 255});
    p.fx = 3.0f, p.fy = 4.0f;
    // A whole-number coordinate falls entirely on one pixel, so all of the alpha lands there.
    img.PlotOverlayAA(p);
    EXPECT_EQ(Touched(img), (std::vector<std::pair<int, int>>{{3, 4}}));
    EXPECT_EQ(At8(img, 3, 4)[3], 255);

    Make8(img, 6, 6, {{0, 0, 0, 0}});
    // A point centred on a pixel corner spreads a quarter of its coverage to each of the four
    // pixels around it.
    p.fx = 3.5f, p.fy = 4.5f;
    img.PlotAddAA(p);
    for (auto [x, y] : std::vector<std::pair<int, int>>{{3, 4}, {4, 4}, {3, 5}, {4, 5}})
        EXPECT_EQ(At8(img, x, y)[3], 63);  // trunc(255 / 4)

    Make8(img, 6, 6, {{0, 0, 0, 0}});
    // Coordinates off either edge and NaN draw nothing, so only the next plot may touch the image.
    for (float bad : {-1.0f, 6.0f, NAN}) {
        p.fx = bad, p.fy = 1;
        img.PlotScreenAA(p);
    }
    p.fx = -0.5f, p.fy = 0;  // half of it lands on column 0
    img.PlotOverlayAA(p);
    EXPECT_EQ(Touched(img), (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(At8(img, 0, 0)[3], 127);
}

TEST(ImagePlot, WholePixelLines)
{
    KSVImage img;
    Make8(img, 6, 4, {{0, 0, 0, 0}});
    const Plot a = Colour8(0, 0, {255, 0, 0, 255}), b = Colour8(4, 2, {255, 0, 0, 255});
    // The slope is 1/2, so at x = 1 and x = 3 the ideal y is 0.5 and 1.5. Those halves round
    // towards the end point: forwards they become 1 and 2, backwards 1 and 0. That is why the two
    // directions give mirrored pixel sets.
    img.DrawLine(a, b, 0, KSVImage::drawReplace);
    EXPECT_EQ(Touched(img), (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}));
    Make8(img, 6, 4, {{0, 0, 0, 0}});
    img.DrawLine(b, a, 0, KSVImage::drawReplace);  // backwards: rounding is symmetric
    EXPECT_EQ(Touched(img), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}));

    // Far outside the image: clipped to the window, the rest rejected by the plot test.
    KSVImage row;
    Make8(row, 10, 8, {{0, 0, 0, 0}});
    // Row 5 crosses the whole image, so exactly its 10 columns are drawn, however far the ends lie
    // outside.
    row.DrawLine(Colour8(-100, 5, {1, 1, 1, 255}), Colour8(100, 5, {1, 1, 1, 255}), 0, KSVImage::drawOverlay);
    EXPECT_EQ(Touched(row).size(), 10u);
    // This line lies wholly above the image and adds nothing; the extreme one after it must be
    // clipped without integer overflow.
    row.DrawLine(Colour8(-100, -50, {1, 1, 1, 255}), Colour8(100, -50, {1, 1, 1, 255}), 0, KSVImage::drawOverlay);
    row.DrawLine(Colour8(INT32_MIN, 0, {1, 1, 1, 255}), Colour8(INT32_MAX, 7, {1, 1, 1, 255}), 0,
                 KSVImage::drawOverlay);
    EXPECT_LE(Touched(row).size(), 20u);

    // Colours and alphas are interpolated; a line with no alpha at either end draws nothing.
    KSVImage grad;
    Make8(grad, 5, 1, {{0, 0, 0, 0}});
    grad.DrawLine(Colour8(0, 0, {0, 0, 0, 0}), Colour8(4, 0, {0, 0, 0, 0}), 0, KSVImage::drawReplace);
    EXPECT_TRUE(Touched(grad).empty());
    // Red moves from 0 to 200 over four steps, 50 per pixel, so pixel 2 gets 100.
    grad.DrawLine(Colour8(0, 0, {0, 0, 0, 255}), Colour8(4, 0, {200, 0, 0, 255}), 0, KSVImage::drawReplace);
    EXPECT_EQ(At8(grad, 2, 0)[0], 100);
    EXPECT_EQ(At8(grad, 4, 0)[0], 200);
}

TEST(ImagePlot, SubPixelLineCoverage)
{
    KSVImage img;
    ASSERT_EQ(img.Set(4, 1, KSVImage::bitDepth32, nullptr, 1), 0);
    Plot a, b;
    a.rgbaF[3] = b.rgbaF[3] = 1;
    a.fx = 0.5f, b.fx = 2.75f;
    // Column 2 gets 0.5 from each point beside it plus a quarter of the 0.25 point, 0.0625. The
    // other three quarters, 0.1875, go to column 3.
    img.DrawLine(a, b, 1, KSVImage::drawAdd);
    // Points at 0.5, 1.5, 2.5 (coverage 1, split over two pixels) and 2.75 (0.25).
    EXPECT_FLOAT_EQ(Chan<float>(img, 0, 0)[3], 0.5f);
    EXPECT_FLOAT_EQ(Chan<float>(img, 1, 0)[3], 1.0f);
    EXPECT_FLOAT_EQ(Chan<float>(img, 2, 0)[3], 1.0f);  // 1.0625, capped
    EXPECT_FLOAT_EQ(Chan<float>(img, 3, 0)[3], 0.5f + 0.1875f);

    a.fx = NAN;
    // A NaN end leaves the earlier sums unchanged.
    img.DrawLine(a, b, 1, KSVImage::drawAdd);  // no coordinate: nothing drawn
    EXPECT_FLOAT_EQ(Chan<float>(img, 0, 0)[3], 0.5f);
}

TEST(ImagePlot, Rectangles)
{
    KSVImage img;
    Make8(img, 5, 5, {{0, 0, 0, 0}});
    // Added with alpha 1: a pixel plotted twice would hold alpha 2.
    const Plot a = Colour8(1, 1, {10, 10, 10, 1}), b = Colour8(3, 3, {0, 0, 0, 0});
    img.DrawRectangle(a, b, 0, 0, KSVImage::drawAdd);
    const auto t = Touched(img);
    // The outline from 1,1 to 3,3 is the 3 x 3 ring of 8 pixels. Alpha 1 on each shows that no
    // corner is plotted twice.
    EXPECT_EQ(t.size(), 8u);
    for (auto [x, y] : t) EXPECT_EQ(At8(img, x, y)[3], 1);
    EXPECT_EQ(At8(img, 2, 2)[3], 0);

    Make8(img, 5, 5, {{0, 0, 0, 0}});
    Plot s = a, e = b;
    // The corners come in reverse order, yet the rectangle still covers columns 1 to 3 of rows 0
    // and 1.
    s.fx = 3.9f, s.fy = 0.2f, e.fx = 1.1f, e.fy = 1.7f;  // truncated: 3,0 and 1,1
    img.DrawRectangle(s, e, 1, 1, KSVImage::drawReplace);
    EXPECT_EQ(Touched(img), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 0}, {1, 1}, {2, 1}, {3, 1}}));

    Make8(img, 5, 5, {{0, 0, 0, 0}});
    Plot huge = a, far = a;
    // Corners at the extremes of int must be clipped to the image without overflow.
    huge.y = INT32_MIN, far.y = INT32_MAX, far.x = 2;
    img.DrawRectangle(huge, far, 1, 0, KSVImage::drawReplace);
    EXPECT_EQ(Touched(img).size(), 10u);  // columns 1 and 2 of every row
}
