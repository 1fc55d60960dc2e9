// Bitmap-font text: the four built-in glyph tables, measuring, drawing, and
// font header files written from a sheet of 256 glyphs.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_FontData.h"
#include "ksvlib/image/KSVImage_Internal.h"

// Static storage starts all zero. A table Expand rejects stays fully transparent. Glyph g of a
// w-by-h font begins at byte g*w*h*4.
unsigned char KSVImage::_fontTable24x24[256 * 24 * 24 * 4];
unsigned char KSVImage::_fontTable06x12[256 * 6 * 12 * 4];
unsigned char KSVImage::_fontTable08x16[256 * 8 * 16 * 4];
unsigned char KSVImage::_fontTable11x24[256 * 11 * 24 * 4];

namespace {

// Standard base-64 alphabet. Any other character gives -1, which Expand skips.
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Expands one font's packed coverage into RGBA glyphs: white where covered,
// coverage as alpha. A table that does not decode to its exact size stays empty.
void Expand(const ksvimg::FontCoverage& font, unsigned char* table)
{
    // One coverage byte per glyph pixel across all 256 glyphs.
    const size_t cells = size_t(256) * font.cellWidth * font.cellHeight;
    std::vector<unsigned char> packed;
    packed.reserve(font.packedBytes + 2);
    unsigned bits = 0;
    int have = 0;
    for (const char* s = font.base64; *s; ++s) {
        const int v = Base64Value(*s);
        if (v < 0) continue;  // padding
        // Only the last 24 bits are kept; fewer than 14 are ever pending. Two characters give 12
        // bits: one byte comes out, and 4 bits wait.
        bits = (bits << 6 | unsigned(v)) & 0xFFFFFF;
        have += 6;
        if (have >= 8) {
            have -= 8;
            // The cast drops the already emitted bits above the new byte.
            packed.push_back(static_cast<unsigned char>(bits >> have));
        }
    }
    // Bytes decoded past packedBytes, from trailing bits, are discarded.
    packed.resize(std::min(packed.size(), font.packedBytes));
    std::vector<unsigned char> cov;
    cov.reserve(cells);
    // Tags of 128 and up give t-126 zeros (2..129); smaller tags copy the next t+1 bytes (1..128),
    // clipped at the end of the data. Tag 130 gives 4 zeros; tag 2 copies 3 bytes. Output running
    // past cells stops the loop and fails the size check.
    for (size_t i = 0; i < packed.size() && cov.size() <= cells;) {
        const unsigned t = packed[i++];
        if (t >= 128) {
            cov.insert(cov.end(), t - 126, 0);
        } else {
            const size_t n = std::min<size_t>(t + 1, packed.size() - i);
            cov.insert(cov.end(), packed.begin() + long(i), packed.begin() + long(i + n));
            i += n;
        }
    }
    if (cov.size() != cells) return;
    for (size_t k = 0; k < cells; ++k) {
        const unsigned char a = cov[k], c = a ? 255 : 0;
        table[4 * k] = table[4 * k + 1] = table[4 * k + 2] = c;
        table[4 * k + 3] = a;
    }
}

struct FontInfo
{
    unsigned char* table;
    int w, h;
};

// Any font value other than the three named falls back to the 8x16 table.
FontInfo Font(KSVImage::m_enum_fonts font)
{
    switch (font) {
    case KSVImage::font24x24: return {KSVImage::_fontTable24x24, 24, 24};
    case KSVImage::font06x12: return {KSVImage::_fontTable06x12, 6, 12};
    case KSVImage::font11x24: return {KSVImage::_fontTable11x24, 11, 24};
    default: return {KSVImage::_fontTable08x16, 8, 16};
    }
}

// Columns of the widest line and the number of lines; tabs go to the next
// multiple of 4, and a carriage return and a line feed each end a line.
struct TextSize
{
    // An empty or null text measures 0 columns and 1 line.
    int64_t cols = 0, lines = 1;
};

TextSize Measure(const char* text, bool firstLineOnly)
{
    TextSize t;
    if (!text) return t;
    int64_t col = 0;
    for (const char* p = text; *p; ++p) {
        // "\r\n" ends two lines: "ab\r\ncd" measures 3 lines.
        if (*p == '\n' || *p == '\r') {
            if (firstLineOnly) break;
            ++t.lines;
            col = 0;
            continue;
        }
        // A tab goes to the next multiple of 4 even from one: column 5 gives 8, and column 4 also
        // gives 8.
        col = *p == '\t' ? (col & ~int64_t(3)) + 4 : col + 1;
        t.cols = std::max(t.cols, col);
    }
    return t;
}

// Only caps at the top; the products passed in are never negative.
int ClampToInt(int64_t v)
{
    return v > INT_MAX ? INT_MAX : int(v);
}

}  // namespace

const unsigned char* KSVImage::GetFontTable(m_enum_fonts font, int* cellWidth, int* cellHeight)
{
    // Filled once, on first use, by whichever thread comes first; the others wait.
    static const bool expanded = [] {
        const m_enum_fonts order[4] = {font24x24, font06x12, font08x16, font11x24};
        // Entry k of kFontCoverage fills order[k]: 0 is 24x24, 1 is 6x12, 2 is 8x16 and 3 is
        // 11x24. The table is returned even if Expand rejected it.
        for (int k = 0; k < 4; ++k) Expand(ksvimg::kFontCoverage[k], Font(order[k]).table);
        return true;
    }();
    (void)expanded;
    const FontInfo f = Font(font);
    if (cellWidth) *cellWidth = f.w;
    if (cellHeight) *cellHeight = f.h;
    return f.table;
}

// Width is the widest line's columns times the cell width. A null text gives width 0 and one cell
// of height.
void KSVImage::GetTextDimension(const char* text, m_enum_fonts font, unsigned char firstLineOnly, int* outWidth,
                                int* outHeight) const
{
    const FontInfo f = Font(font);
    const TextSize t = Measure(text, firstLineOnly);
    if (outWidth) *outWidth = ClampToInt(t.cols * f.w);
    if (outHeight) *outHeight = ClampToInt(t.lines * f.h);
}

void KSVImage::DrawText(__PlotStruct p, const char* text, m_enum_fonts font, int align, m_enum_drawModes mode,
                        float shadow, unsigned char subPixel)
{
    if (!pixels || !text || !*text) return;
    DrawTextPass(p, text, font, align, mode, subPixel);
    if (shadow > 0 && (subPixel || mode != drawReplace)) {
        // The shadow: black, one pixel right and down, drawn after the text.
        float s = shadow * p.rgbaF[3];
        // Shadow alpha is shadow times the text alpha, kept in 0..1; a NaN ends at 0. Shadow 0.5
        // with alpha 0.8 gives 0.4, and rgba8 alpha 102.
        s = s > 1 ? 1 : s > 0 ? s : 0;
        __PlotStruct q = p;
        q.x += 1, q.y += 1, q.fx += 1, q.fy += 1;
        for (int k = 0; k < 3; ++k) q.rgba8[k] = 0, q.rgba16[k] = 0, q.rgbaF[k] = 0;
        q.rgba8[3] = uint8_t(s * 255);
        q.rgba16[3] = uint16_t(s * 65535);
        q.rgbaF[3] = s;
        DrawTextPass(q, text, font, align, mode, subPixel);
    }
}

void KSVImage::DrawTextPass(const __PlotStruct& p, const char* text, m_enum_fonts font, int align,
                            m_enum_drawModes mode, unsigned char subPixel)
{
    // Measured over all lines, whatever the caller measured. Text made only of line ends has 0
    // columns and draws nothing.
    const TextSize size = Measure(text, false);
    if (size.cols == 0) return;
    if (p.rgbaF[3] == 0 && (subPixel || mode != drawReplace)) return;
    // Every mode other than overlay, add and screen counts as replace. In whole-pixel replace
    // mode, fully transparent glyph pixels are still plotted (see drawGlyph).
    const bool replace = mode != drawOverlay && mode != drawAdd && mode != drawScreen;
    int w = 0, h = 0;
    const unsigned char* table = GetFontTable(font, &w, &h);
    const int64_t textW = size.cols * w, textH = size.lines * h;

    // Anchor: whole pixels at (x, y), sub-pixel at (fx, fy).
    double x = subPixel ? double(p.fx) : double(p.x);
    double y = subPixel ? double(p.fy) : double(p.y);
    // Bit 1 keeps x as the left edge; otherwise bit 2 puts x at the right edge, and neither
    // centres with integer halving. textW 17 centred subtracts 8. Bits 16 and 32 do the same for
    // y.
    if (!(align & 1)) x -= (align & 2) ? double(textW) : double(textW / 2);
    if (!(align & 16)) y -= (align & 32) ? double(textH) : double(textH >> 1);
    if (!ksvimg::UsableCoordinate(x) || !ksvimg::UsableCoordinate(y)) return;

    const ksvimg::Window win = ksvimg::DrawWindow(*this, p);
    const double wxmin = win.xmin - 2.0, wxmax = win.xmax + 2.0, wymin = win.ymin - 2.0, wymax = win.ymax + 2.0;
    // The window is widened by 2 pixels per side, and the whole text box is tested before any
    // glyph is touched.
    if (x + double(textW) - 1 < wxmin || x > wxmax || y + double(textH) - 1 < wymin || y > wymax) return;

    float tint[4];
    // The glyph byte, 0..255, times the colour over 255. A white texel gives the colour itself;
    // coverage 128 at alpha 1 gives alpha about 0.502.
    for (int k = 0; k < 4; ++k) tint[k] = p.rgbaF[k] * (1.0f / 255);

    // One copy serves every pixel; only colour and position are overwritten.
    __PlotStruct q = p;
    auto drawGlyph = [&](const unsigned char* glyph, double cx, double cy) {
        // int() truncates toward zero, so -0.5 becomes 0, not -1.
        const int ix = int(cx), iy = int(cy);
        for (int gy = 0; gy < h; ++gy) {
            for (int gx = 0; gx < w; ++gx) {
                const unsigned char* g = glyph + 4 * (gy * w + gx);
                if (g[3] == 0 && (subPixel || !replace)) continue;
                for (int k = 0; k < 4; ++k) {
                    const float v = g[k] * tint[k];
                    q.rgbaF[k] = v;
                    q.rgba8[k] = uint8_t(ksvimg::FloatToChannelTrunc(v, 255));
                    q.rgba16[k] = uint16_t(ksvimg::FloatToChannelTrunc(v, 65535));
                }
                if (subPixel) {
                    q.fx = float(cx + gx), q.fy = float(cy + gy);
                    PlotModeAA(q, mode);
                } else {
                    q.x = ix + gx, q.y = iy + gy;
                    PlotMode(q, mode);
                }
            }
        }
    };

    int64_t col = 0, line = 0;
    // Read as unsigned, so bytes 128..255 select glyphs 128..255 instead of negative offsets.
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s) {
        const unsigned char c = *s;
        if (c == '\n' || c == '\r') {
            ++line;
            col = 0;
        } else if (c == '\t') {
            col = (col & ~int64_t(3)) + 4;
        } else {
            const double cx = x + double(col) * w, cy = y + double(line) * h;
            // Cells wholly right of the window would have every pixel refused.
            if (!(subPixel && c == ' ') && cx + w - 1 >= wxmin && cy + h - 1 >= wymin && cx <= wxmax)
                drawGlyph(table + size_t(c) * w * h * 4, cx, cy);
            ++col;
        }
        // Later lines only lie lower, so once a line starts below the window nothing more can
        // show.
        if (y + double(line) * h > wymax) break;
    }
}

// The image must be a sheet of exactly 256 glyph cells, columns by rows. A 16x16 sheet of 8x16
// glyphs needs 128x256 pixels. The output is an initializer of 256 blocks of RGBA quadruples. The
// image itself is left unchanged: an unpremultiplied 8-bit copy is written.
int KSVImage::CreateFontHeaderFile(const char* path, int glyphWidth, int glyphHeight, int columns, int rows,
                                   unsigned char /*flag*/)
{
    if (!pixels) return ksverr::kInvalidState;
    if (!path || columns < 1 || rows < 1 || int64_t(columns) * rows != 256) return ksverr::kIllegalParameter;
    if (int64_t(columns) * glyphWidth != width) return ksverr::kResolutionXNotOkay;
    if (int64_t(rows) * glyphHeight != height) return ksverr::kResolutionYNotOkay;
    KSVImage sheet;
    if (sheet.Set(*this) != 0) return -1;
    sheet.Unpremultiply();
    if (!sheet.PutBitDepth(bitDepth8)) return -1;

    KSVFileWriter out;
    if (!out.Open(path)) return ksverr::kCannotFindFile;
    out.Text("\n// ");
    for (int i = 0; i < 123; ++i) out.Text("-");
    out.Text("\n// header file written by the function KSVImage::CreateFontHeaderFile().");
    out.Text("\n//          Input image: \"");
    out.Text(name);
    out.Text("\"");
    out.Print("\n// number of characters: %d", 256);
    out.Print("\n//  width of characters: % 3d pixels", glyphWidth);
    out.Print("\n// height of characters: % 3d pixels", glyphHeight);
    out.Text("\n// -------\n// -----\n// ---\n// -\n\n{");
    for (int g = 0; g < 256; ++g) {
        // Glyph g sits in sheet row g / columns, column g % columns.
        const int r = g / columns, c = g % columns;
        out.Print("\n\t// char %d\n\t{\t", g);
        for (int gy = 0; gy < glyphHeight; ++gy) {
            const unsigned char* px =
                sheet.pixels + 4 * ((int64_t(r) * glyphHeight + gy) * width + int64_t(c) * glyphWidth);
            for (int gx = 0; gx < glyphWidth; ++gx, px += 4) {
                // The longest pixel entry is 2 + 4*3 + 3*2 = 20 bytes, within the 24 reserved.
                // Commit then keeps only the n bytes written.
                char* d = out.Reserve(24);
                int n = 0;
                // Every pixel of a glyph except its first is preceded by ", ".
                if (gx > 0 || gy > 0) d[n++] = ',', d[n++] = ' ';
                for (int k = 0; k < 4; ++k) {
                    // "%3d" for 0..255, then ", " between the channels.
                    const int v = px[k];
                    // 7 prints as "  7" and 42 as " 42".
                    d[n++] = v >= 100 ? char('0' + v / 100) : ' ';
                    d[n++] = v >= 10 ? char('0' + v / 10 % 10) : ' ';
                    d[n++] = char('0' + v % 10);
                    if (k < 3) d[n++] = ',', d[n++] = ' ';
                }
                out.Commit(size_t(n));
            }
        }
        // The last block has no trailing comma.
        out.Text(g < 255 ? "\t}," : "\t}");
    }
    out.Text("\n};\n\n\n// - end of file -\n");
    return out.Close() ? 0 : ksverr::kWriteError;
}
