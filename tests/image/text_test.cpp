// Bitmap-font text: the built-in tables, measuring, drawing and font header files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "image/image_files_util.h"
#include "image/image_util.h"
#include "ksvlib/image/KSVImage.h"

using imgtest::At8;
using imgtest::Make8;
using imgtest::Px8;
using Plot = KSVImage::__PlotStruct;

namespace {

struct Box
{
    // An empty box starts with x0 and y0 at 1 << 30 and x1 and y1 at -1, so the first changed
    // pixel sets all four and Box{} means nothing changed.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool operator==(const Box& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

// The bounding box of the pixels that differ from `marker`.
Box Changed(const KSVImage& img, Px8 marker)
{
    // Scans every pixel and grows the box around each one that differs from marker.
    Box b;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (At8(img, x, y) != marker) {
                b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
            }
    return b;
}

Plot White(int x, int y)
{
    Plot p;
    // Whole-pixel and float positions agree, and all four components at 1 make opaque white.
    p.x = x, p.y = y, p.fx = float(x), p.fy = float(y);
    for (float& c : p.rgbaF) c = 1;
    return p;
}

// A background that is neither black, white nor transparent black, so a pixel written in any of
// those shows up in Changed.
const Px8 kMarker = {1, 2, 3, 4};

}  // namespace

TEST(ImageText, Dimensions)
{
    KSVImage img;
    int w = -1, h = -1;
    // Tab moves to the next multiple of 4 columns: a at 0, b at 1, c at 4, so 5 columns * 6 = 30
    // wide on one 12-pixel line.
    img.GetTextDimension("ab\tc", KSVImage::font06x12, 0, &w, &h);
    EXPECT_EQ(w, 30);
    EXPECT_EQ(h, 12);
    // With the last argument 0, carriage return and line feed each break the line, giving 3 lines
    // * 16 = 48; with 1 the same text measures a single 8 x 16 line.
    img.GetTextDimension("a\r\nb", KSVImage::font08x16, 0, &w, &h);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 48);
    img.GetTextDimension("a\r\nb", KSVImage::font08x16, 1, &w, &h);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 16);
    // A null text is zero wide but still one line of 24 tall.
    img.GetTextDimension(nullptr, KSVImage::font24x24, 0, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 24);
    // Font 7 is none of the four and measures as 8 x 16; the second line's tab takes x to column
    // 4, and two lines give 32.
    img.GetTextDimension("abc\n\tx", static_cast<KSVImage::m_enum_fonts>(7), 0, &w, &h);
    EXPECT_EQ(w, 40);  // 5 columns of the 8 x 16 font
    EXPECT_EQ(h, 32);
    img.GetTextDimension("x", KSVImage::font11x24, 0, &w, nullptr);
    EXPECT_EQ(w, 11);
    img.GetTextDimension("x", KSVImage::font11x24, 0, nullptr, nullptr);
}

TEST(ImageText, BuiltInTablesAreFilledOnce)
{
    // First use from several threads at once: all see the same filled tables.
    std::vector<const unsigned char*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads make the first call at once, and each must get the address of _fontTable24x24.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&seen, t] { seen[t] = KSVImage::GetFontTable(KSVImage::font24x24, nullptr, nullptr); });
    for (auto& t : threads) t.join();
    for (const unsigned char* s : seen) EXPECT_EQ(s, KSVImage::_fontTable24x24);

    struct Case
    {
        KSVImage::m_enum_fonts font;
        int w, h;
    };
    for (const Case& c : {Case{KSVImage::font24x24, 24, 24}, Case{KSVImage::font06x12, 6, 12},
                          Case{KSVImage::font08x16, 8, 16}, Case{KSVImage::font11x24, 11, 24}}) {
        int w = 0, h = 0;
        const unsigned char* t = KSVImage::GetFontTable(c.font, &w, &h);
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        // Glyphs are stored by character code, each w * h pixels of 4 bytes, so alpha is every
        // fourth byte from offset 3.
        const int glyph = 4 * w * h;
        auto coverage = [&](int ch) {
            int sum = 0;
            for (int k = 3; k < glyph; k += 4) sum += t[ch * glyph + k];
            return sum;
        };
        // Code 0, the space and 0x85 carry no alpha at all.
        EXPECT_EQ(coverage(0), 0);
        EXPECT_EQ(coverage(' '), 0);
        EXPECT_EQ(coverage(0x85), 0);  // control codes stay empty
        // Each listed glyph has more alpha than four fully covered pixels, 4 * 255.
        for (int ch : {int('A'), int('g'), int('0'), int('~'), 0xE9 /* e acute */, 0xFF})
            EXPECT_GT(coverage(ch), 255 * 4) << c.w << " " << ch;
        // Covered pixels are white, empty ones transparent black.
        for (int k = 0; k < 256 * glyph; k += 4)
            ASSERT_EQ(t[k] + t[k + 1] + t[k + 2], t[k + 3] ? 765 : 0);
    }
    // An out-of-range font value gets the 8 x 16 table.
    EXPECT_EQ(KSVImage::GetFontTable(static_cast<KSVImage::m_enum_fonts>(-3), nullptr, nullptr),
              KSVImage::_fontTable08x16);
}

TEST(ImageText, EveryPrintableGlyphDraws)
{
    // A glyph without coverage (one rendered outside its cell) draws nothing.
    for (KSVImage::m_enum_fonts font :
         {KSVImage::font24x24, KSVImage::font06x12, KSVImage::font08x16, KSVImage::font11x24}) {
        int w = 0, h = 0;
        const unsigned char* t = KSVImage::GetFontTable(font, &w, &h);
        const int glyph = 4 * w * h;
        // Every code from 33 to 255 outside 127..160 needs at least one pixel with non-zero alpha.
        for (int ch = 33; ch < 256; ++ch) {
            if (ch >= 127 && ch <= 160) continue;  // control codes and the no-break space
            int covered = 0;
            for (int k = 3; k < glyph; k += 4) covered += t[ch * glyph + k] != 0;
            EXPECT_GT(covered, 0) << w << "x" << h << " glyph " << ch;
        }
    }
}

TEST(ImageText, AnchoringAndReplaceCells)
{
    struct Case
    {
        int align;
        Box box;
    };
    // "AB" in the 8 x 16 font at (20, 20); replace writes every pixel of its cells.
    const Case cases[] = {
        {0, {12, 12, 27, 27}},       // centred
        {1 | 16, {20, 20, 35, 35}},  // top-left
        {2 | 32, {4, 4, 19, 19}},    // right and bottom edges
        {1 | 32, {20, 4, 35, 19}},
    };
    // AB is two 8 x 16 cells, 16 x 16 in all: centred at (20, 20) it spans 20 - 8 = 12 to 12 + 15
    // = 27, and flags 2 | 32 put the right and bottom edges at 19, from 20 - 16 = 4.
    for (const Case& c : cases) {
        KSVImage img;
        Make8(img, 40, 40, {kMarker});
        img.DrawText(White(20, 20), "AB", KSVImage::font08x16, c.align, KSVImage::drawReplace, 0, 0);
        EXPECT_EQ(Changed(img, kMarker), c.box) << c.align;
    }
    // Blanks are cells too in replace mode; in overlay they leave nothing.
    KSVImage img;
    Make8(img, 40, 40, {kMarker});
    img.DrawText(White(0, 0), " \t ", KSVImage::font06x12, 1 | 16, KSVImage::drawReplace, 0, 0);
    EXPECT_EQ(Changed(img, kMarker), (Box{0, 0, 29, 11}));  // columns 0 and 4
    // (2, 2) is in the first space's cell and becomes transparent black; (8, 2) is in column 1,
    // jumped by the tab, and keeps the marker.
    EXPECT_EQ(At8(img, 2, 2), (Px8{0, 0, 0, 0}));
    EXPECT_EQ(At8(img, 8, 2), kMarker);
    Make8(img, 40, 40, {kMarker});
    // Overlay of blank cells changes no pixel.
    img.DrawText(White(0, 0), "  ", KSVImage::font06x12, 1 | 16, KSVImage::drawOverlay, 0, 0);
    EXPECT_EQ(Changed(img, kMarker), Box{});
    // A second line starts one cell lower at column 0.
    Make8(img, 40, 40, {kMarker});
    img.DrawText(White(0, 0), "\nX", KSVImage::font06x12, 1 | 16, KSVImage::drawReplace, 0, 0);
    // X sits in column 0 of the second line, rows 12 to 23.
    EXPECT_EQ(Changed(img, kMarker), (Box{0, 12, 5, 23}));
}

TEST(ImageText, BlendsTintClipAndShadow)
{
    // Overlay in red: covered pixels take the tint, the glyph's coverage as alpha.
    KSVImage img;
    Make8(img, 30, 30, {{0, 0, 0, 0}});
    Plot red = White(5, 5);
    red.rgbaF[1] = red.rgbaF[2] = 0;
    // Only red is left in the tint, so green and blue must stay 0 everywhere.
    img.DrawText(red, "I", KSVImage::font08x16, 1 | 16, KSVImage::drawOverlay, 0, 0);
    const Box ink = Changed(img, {0, 0, 0, 0});
    ASSERT_LE(ink.x1, 12);
    ASSERT_GE(ink.x0, 5);
    int full = 0;
    for (int y = ink.y0; y <= ink.y1; ++y)
        for (int x = ink.x0; x <= ink.x1; ++x) {
            const Px8 p = At8(img, x, y);
            EXPECT_EQ(p[1] + p[2], 0);
            if (p[3] == 255) {
                EXPECT_EQ(p[0], 255);
                ++full;
            }
        }
    // At least four pixels take full coverage, alpha 255 with red 255.
    EXPECT_GE(full, 4);

    // A shadow in mode 0 at whole pixels is not drawn; in overlay it is drawn
    // after the text, one pixel right and down, in black.
    KSVImage a, b;
    Make8(a, 30, 30, {kMarker});
    Make8(b, 30, 30, {kMarker});
    a.DrawText(White(5, 5), "I", KSVImage::font08x16, 1 | 16, KSVImage::drawReplace, 0, 0);
    b.DrawText(White(5, 5), "I", KSVImage::font08x16, 1 | 16, KSVImage::drawReplace, 1, 0);
    // Shadow 1 in replace mode at whole pixels draws exactly what shadow 0 draws.
    EXPECT_TRUE(imgtest::SamePixels(a, b));
    Make8(a, 30, 30, {{0, 0, 0, 0}});
    Make8(b, 30, 30, {{0, 0, 0, 0}});
    a.DrawText(White(5, 5), "I", KSVImage::font08x16, 1 | 16, KSVImage::drawOverlay, 0, 0);
    b.DrawText(White(5, 5), "I", KSVImage::font08x16, 1 | 16, KSVImage::drawOverlay, 1, 0);
    const Box textBox = Changed(a, {0, 0, 0, 0}), both = Changed(b, {0, 0, 0, 0});
    // The shadow, offset by (1, 1), grows the text's box by one pixel to the right and down.
    EXPECT_EQ(both, (Box{textBox.x0, textBox.y0, textBox.x1 + 1, textBox.y1 + 1}));
    const Px8 corner = At8(b, textBox.x1 + 1, textBox.y1 + 1);
    // The new box's bottom-right corner lies outside the text's box, so only the shadow covers it:
    // black with some alpha.
    EXPECT_EQ(corner[0] + corner[1] + corner[2], 0);
    EXPECT_GT(corner[3], 0);

    // The clip rectangle bounds every pixel; 16-bit and float images are drawn too.
    KSVImage clipped;
    Make8(clipped, 40, 40, {kMarker});
    Plot p = White(0, 0);
    // Clip to x 3..9 and y 2..30; the 11 x 24 cells reach only row 23, so the changed box is 3..9
    // by 2..23.
    p.clipOn = 1, p.clipMinX = 3, p.clipMaxX = 9, p.clipMinY = 2, p.clipMaxY = 30;
    clipped.DrawText(p, "WWWW", KSVImage::font11x24, 1 | 16, KSVImage::drawReplace, 0, 0);
    EXPECT_EQ(Changed(clipped, kMarker), (Box{3, 2, 9, 23}));
    for (auto depth : {KSVImage::bitDepth16, KSVImage::bitDepth32}) {
        KSVImage deep;
        ASSERT_EQ(deep.Set(30, 30, depth, nullptr, 1), 0);
        deep.DrawText(White(15, 15), "#", KSVImage::font24x24, 0, KSVImage::drawAdd, 0, 0);
        float mn, mx;
        deep.GetChannelMinMax(KSVImage::channelAlpha, mn, mx);
        // The strongest alpha reaches the top of each depth's range: 65535 in 16 bits, 1.0 in
        // float.
        EXPECT_EQ(mx, depth == KSVImage::bitDepth16 ? 65535.0f : 1.0f);
    }
}

TEST(ImageText, SubPixelText)
{
    KSVImage img;
    Make8(img, 30, 30, {{0, 0, 0, 0}});
    // With the last argument 1, blank cells write nothing even in replace mode, unlike the
    // whole-pixel case above.
    img.DrawText(White(3, 3), "  ", KSVImage::font08x16, 1 | 16, KSVImage::drawReplace, 0, 1);
    EXPECT_EQ(Changed(img, {0, 0, 0, 0}), Box{});
    Plot p = White(0, 0);
    // Starting at 4.5, the 8-pixel cell straddles half pixels on both sides, and the checks keep
    // it within 4..13.
    p.fx = 4.5f, p.fy = 2.0f;
    img.DrawText(p, "|", KSVImage::font08x16, 1 | 16, KSVImage::drawReplace, 0, 1);
    const Box b = Changed(img, {0, 0, 0, 0});
    EXPECT_GE(b.x0, 4);
    EXPECT_LE(b.x1, 13);
    // Half-pixel offsets split the coverage: no pixel is fully covered.
    for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x) EXPECT_LT(At8(img, x, y)[3], 255);
    // Tint alpha 0 in overlay leaves every pixel as it was.
    p.rgbaF[3] = 0;
    Make8(img, 30, 30, {{0, 0, 0, 0}});
    img.DrawText(p, "|", KSVImage::font08x16, 1 | 16, KSVImage::drawOverlay, 0, 1);
    EXPECT_EQ(Changed(img, {0, 0, 0, 0}), Box{});
    // Far above the image, and a text of many lines below it: nothing, quickly.
    std::string lines;
    // 100000 lines starting at y 100, all below the 30-pixel-high image.
    for (int i = 0; i < 100000; ++i) lines += "A\n";
    p = White(0, 100);
    img.DrawText(p, lines.c_str(), KSVImage::font08x16, 1 | 16, KSVImage::drawOverlay, 0, 0);
    // A single line ten million pixels above the top.
    p.y = -10000000;
    img.DrawText(p, "A", KSVImage::font08x16, 1 | 16, KSVImage::drawOverlay, 0, 0);
    EXPECT_EQ(Changed(img, {0, 0, 0, 0}), Box{});
}

namespace {

class FontHeader : public imgtest::ImageFileTest
{
};

// The RGBA values of every glyph block of a font header file, in order.
std::vector<std::vector<int>> ParseBlocks(const std::string& text)
{
    // Each block starts after newline, tab, brace, tab and ends at the next tab and closing brace;
    // the numbers inside are read with strtol, skipping commas and spaces, and the search resumes
    // at the block's end.
    std::vector<std::vector<int>> blocks;
    size_t at = 0;
    while ((at = text.find("\n\t{\t", at)) != std::string::npos) {
        at += 4;
        const size_t end = text.find("\t}", at);
        std::vector<int> v;
        const char* s = text.c_str() + at;
        const char* e = text.c_str() + end;
        while (s < e) {
            char* next;
            v.push_back(int(std::strtol(s, &next, 10)));
            s = next;
            while (s < e && (*s == ',' || *s == ' ')) ++s;
        }
        blocks.push_back(v);
        at = end;
    }
    return blocks;
}

}  // namespace

TEST_F(FontHeader, LayoutAndCodes)
{
    KSVImage sheet;
    // A 128 x 192 sheet holds 16 x 16 cells of 8 x 12, since 16 * 8 = 128 and 16 * 12 = 192; its
    // name appears in the file's header.
    ASSERT_EQ(sheet.Set(128, 192, KSVImage::bitDepth8, "sheet.tga", 1), 0);
    const std::string path = Path("font.h");
    ASSERT_EQ(sheet.CreateFontHeaderFile(path.c_str(), 8, 12, 16, 16, 0), 0);
    const std::string text = ksvtest::ReadFile(path);
    const std::string head = "\n// " + std::string(123, '-') +
                             "\n// header file written by the function KSVImage::CreateFontHeaderFile()."
                             "\n//          Input image: \"sheet.tga\""
                             "\n// number of characters: 256"
                             "\n//  width of characters:   8 pixels"
                             "\n// height of characters:  12 pixels"
                             "\n// -------\n// -----\n// ---\n// -\n\n{"
                             "\n\t// char 0\n\t{\t  0,   0,   0,   0,   0,   0,   0,   0, ";
    // The text opens with a fixed comment block giving the input image, the count and the cell
    // size, then the opening brace and char 0's first eight values.
    EXPECT_EQ(text.substr(0, head.size()), head);
    const std::string tail = "   0\t}\n};\n\n\n// - end of file -\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    const auto blocks = ParseBlocks(text);
    ASSERT_EQ(blocks.size(), 256u);
    // Each glyph block holds 8 * 12 = 96 pixels of 4 values.
    for (const auto& b : blocks) EXPECT_EQ(b.size(), 96u * 4);

    // 16 x 6 cells in 8 columns and 32 rows also span 128 x 192 and still give 256 glyphs.
    ASSERT_EQ(sheet.CreateFontHeaderFile(path.c_str(), 16, 6, 8, 32, 0), 0);
    EXPECT_EQ(ParseBlocks(ksvtest::ReadFile(path)).size(), 256u);
    // 15 columns * 16 rows = 240 glyphs returns 7, as does a null path.
    EXPECT_EQ(sheet.CreateFontHeaderFile(path.c_str(), 8, 12, 15, 16, 0), 7);
    EXPECT_EQ(sheet.CreateFontHeaderFile(nullptr, 8, 12, 16, 16, 0), 7);
    // Cell width 7 (16 * 7 = 112, not 128) returns 84 and height 11 (16 * 11 = 176, not 192)
    // returns 85; a missing folder gives 45 and an empty image 6.
    EXPECT_EQ(sheet.CreateFontHeaderFile(path.c_str(), 7, 12, 16, 16, 0), 84);
    EXPECT_EQ(sheet.CreateFontHeaderFile(path.c_str(), 8, 11, 16, 16, 0), 85);
    EXPECT_EQ(sheet.CreateFontHeaderFile(Path("no/folder/font.h").c_str(), 8, 12, 16, 16, 0), 45);
    KSVImage none;
    EXPECT_EQ(none.CreateFontHeaderFile(path.c_str(), 8, 12, 16, 16, 0), 6);

    // A full disk is reported, and the file that was there stays.
    const std::string before = ksvtest::ReadFile(path);
    {
        ksvtest::FileSizeLimit limit(4096);
        // With writes capped at 4096 bytes the 256 blocks cannot be written, so the call returns
        // 48 and the earlier file stays as it was.
        EXPECT_EQ(sheet.CreateFontHeaderFile(path.c_str(), 8, 12, 16, 16, 0), 48);
    }
    EXPECT_EQ(ksvtest::ReadFile(path), before);
}

TEST_F(FontHeader, SheetOfABuiltInFontGivesItsTableBack)
{
    for (auto font : {KSVImage::font24x24, KSVImage::font06x12, KSVImage::font08x16, KSVImage::font11x24}) {
        int w = 0, h = 0;
        const unsigned char* table = KSVImage::GetFontTable(font, &w, &h);
        // 16 x 16 glyphs, as the table holds them.
        KSVImage sheet;
        ASSERT_EQ(sheet.Set(16 * w, 16 * h, KSVImage::bitDepth8, "builtin", 0), 0);
        // Glyph g goes to cell (g % 16, g / 16): its row gy lands on sheet row (g / 16) * h + gy
        // at column (g % 16) * w, so g = 17 in the 8 x 16 font gives row 16 + gy, column 8.
        for (int g = 0; g < 256; ++g)
            for (int gy = 0; gy < h; ++gy)
                std::memcpy(sheet.pixels + 4 * ((int64_t(g / 16) * h + gy) * sheet.width + (g % 16) * w),
                            table + 4 * (int64_t(g) * w * h + gy * w), size_t(4 * w));
        const std::string path = Path("builtin.h");
        ASSERT_EQ(sheet.CreateFontHeaderFile(path.c_str(), w, h, 16, 16, 0), 0);
        const auto blocks = ParseBlocks(ksvtest::ReadFile(path));
        ASSERT_EQ(blocks.size(), 256u);
        std::vector<int> all;
        for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
        ASSERT_EQ(all.size(), size_t(256) * w * h * 4);
        // The header lists the glyphs in code order, top row first, as RGBA, exactly as the table
        // stores them.
        for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], table[k]) << w << " at " << k;
    }
}
