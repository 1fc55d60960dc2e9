// Renders the four built-in bitmap fonts of KSVImage from DejaVu Sans Mono
// and writes them as run-length coded coverage bytes into a C++ source file.
// Run through gen_font_tables.sh; the output is committed, so the library
// itself needs neither FreeType nor the font.
//
// Glyph c of a font is the character with code point c (ISO 8859-1): 32..126
// and 160..255 are drawn, the control codes stay empty. Each glyph sits in
// its cell on a common baseline, centred horizontally; a glyph that would
// reach past the cell is moved inside it when it fits.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Font
{
    const char* name;  // as in KSVImage::m_enum_fonts
    int w, h;          // cell
    int pixels;        // nominal size
    bool bold;
};

// In the order of KSVImage::m_enum_fonts.
const Font kFonts[4] = {
    {"24x24", 24, 24, 20, true},
    {"06x12", 6, 12, 10, false},
    {"08x16", 8, 16, 13, false},
    {"11x24", 11, 24, 18, false},
};

// Coverage of the 256 glyphs, cell after cell, rows from the top.
std::vector<unsigned char> Render(FT_Library lib, const std::string& dir, const Font& f)
{
    FT_Face face;
    const std::string file = dir + (f.bold ? "/DejaVuSansMono-Bold.ttf" : "/DejaVuSansMono.ttf");
    if (FT_New_Face(lib, file.c_str(), 0, &face) != 0) {
        std::fprintf(stderr, "cannot open %s\n", file.c_str());
        std::exit(1);
    }
    FT_Set_Pixel_Sizes(face, 0, FT_UInt(f.pixels));
    const double ascender = face->size->metrics.ascender / 64.0;
    const double descender = -face->size->metrics.descender / 64.0;
    const int baseline = int(std::lround((f.h - (ascender + descender)) / 2 + ascender));
    std::vector<unsigned char> cov(size_t(256) * f.w * f.h, 0);
    for (int c = 0; c < 256; ++c) {
        if (c < 32 || (c >= 127 && c < 160)) continue;
        if (FT_Load_Char(face, FT_ULong(c), FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) continue;
        const FT_GlyphSlot g = face->glyph;
        const int advance = int(g->advance.x >> 6);
        int x0 = (f.w - advance) / 2 + g->bitmap_left;
        int y0 = baseline - g->bitmap_top;
        // A glyph reaching past an edge of the cell is moved inside when it
        // fits: at 6 x 12 the underscore lies wholly below the cell and would
        // draw nothing, and the bar would lose its foot.
        const int rows = int(g->bitmap.rows), cols = int(g->bitmap.width);
        if (rows <= f.h) y0 = std::clamp(y0, 0, f.h - rows);
        if (cols <= f.w) x0 = std::clamp(x0, 0, f.w - cols);
        unsigned char* cell = cov.data() + size_t(c) * f.w * f.h;
        for (unsigned r = 0; r < g->bitmap.rows; ++r)
            for (unsigned k = 0; k < g->bitmap.width; ++k) {
                const int x = x0 + int(k), y = y0 + int(r);
                if (x < 0 || y < 0 || x >= f.w || y >= f.h) continue;
                const unsigned char v = g->bitmap.buffer[r * unsigned(g->bitmap.pitch) + k];
                if (v > cell[y * f.w + x]) cell[y * f.w + x] = v;
            }
    }
    FT_Done_Face(face);
    return cov;
}

// Byte codes: t < 128 is followed by t + 1 literal coverage bytes; t >= 128
// stands for t - 126 zero bytes (2 to 129). Single zeros go as literals.
std::vector<unsigned char> Pack(const std::vector<unsigned char>& cov)
{
    std::vector<unsigned char> out;
    size_t i = 0;
    while (i < cov.size()) {
        size_t z = 0;
        while (i + z < cov.size() && cov[i + z] == 0 && z < 129) ++z;
        if (z >= 2) {
            out.push_back((unsigned char)(z + 126));
            i += z;
            continue;
        }
        size_t n = 0;  // literals up to the next pair of zeros
        while (i + n < cov.size() && n < 128 &&
               !(cov[i + n] == 0 && i + n + 1 < cov.size() && cov[i + n + 1] == 0))
            ++n;
        if (n == 0) n = 1;
        out.push_back((unsigned char)(n - 1));
        out.insert(out.end(), cov.begin() + long(i), cov.begin() + long(i + n));
        i += n;
    }
    return out;
}

std::string Base64(const std::vector<unsigned char>& b)
{
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < b.size(); i += 3) {
        const unsigned v = unsigned(b[i]) << 16 | (i + 1 < b.size() ? unsigned(b[i + 1]) << 8 : 0) |
                           (i + 2 < b.size() ? b[i + 2] : 0);
        s += k[v >> 18 & 63];
        s += k[v >> 12 & 63];
        s += i + 1 < b.size() ? k[v >> 6 & 63] : '=';
        s += i + 2 < b.size() ? k[v & 63] : '=';
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <font folder> <output.cpp>\n", argv[0]);
        return 2;
    }
    FT_Library lib;
    if (FT_Init_FreeType(&lib) != 0) return 1;
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    std::fprintf(out,
                 "// Generated by tools/fonts/gen_font_tables.sh: do not edit.\n"
                 "// Glyphs rendered from DejaVu Sans Mono (fonts-dejavu-core). Copyright (c) 2003 by\n"
                 "// Bitstream, Inc. All Rights Reserved. Bitstream Vera is a trademark of Bitstream,\n"
                 "// Inc. DejaVu changes are in public domain. Licence: tools/fonts/LICENSE.DejaVu.\n"
                 "#include \"ksvlib/image/KSVImage_FontData.h\"\n\nnamespace ksvimg {\n\n"
                 "const FontCoverage kFontCoverage[4] = {\n");
    for (const Font& f : kFonts) {
        const std::vector<unsigned char> packed = Pack(Render(lib, argv[1], f));
        const std::string text = Base64(packed);
        std::fprintf(out, "    // %s\n    {%d, %d, %zu,\n", f.name, f.w, f.h, packed.size());
        for (size_t i = 0; i < text.size(); i += 96)
            std::fprintf(out, "     \"%s\"\n", text.substr(i, 96).c_str());
        std::fprintf(out, "    },\n");
    }
    std::fprintf(out, "};\n\n}  // namespace ksvimg\n");
    FT_Done_FreeType(lib);
    return std::fclose(out) == 0 ? 0 : 1;
}
