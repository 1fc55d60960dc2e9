#pragma once
// The two-dimensional image: one buffer of interleaved RGBA pixels at 8, 16 or
// 32 bits per channel, an optional depth buffer and the image's name. Row 0 is
// the top row; pixel (x, y) is element x + y * width. Operations that fail
// return a code of the shared error table; every buffer is charged to `memory`.
#include <cstdint>
#include <cstdio>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVMemory.h"

class KSVImage
{
public:
    // Bytes per channel.
    enum m_enum_bitDepths : int32_t
    {
        bitDepth8 = 1,   // u8, 0..255
        bitDepth16 = 2,  // u16 in machine order, 0..65535
        bitDepth32 = 4   // f32, nominally 0..1, not clamped
    };

    enum m_enum_channels : int32_t
    {
        channelRed = 0,
        channelGreen = 1,
        channelBlue = 2,
        channelAlpha = 3,
        channelZ = 4
    };

    enum m_enum_fileFormats : int32_t
    {
        fileFormatUnknown = -1,
        fileFormatSGI = 0,
        fileFormatTGA = 1,
        fileFormatPIC = 2,
        fileFormatEXR = 3
    };

    enum m_enum_drawModes : int32_t
    {
        drawReplace = 0,
        drawOverlay = 1,
        drawAdd = 2,
        drawScreen = 3
    };

    // Any other value selects the 8 x 16 font.
    enum m_enum_fonts : int32_t
    {
        font24x24 = 0,
        font06x12 = 1,
        font08x16 = 2,
        font11x24 = 3
    };

    // One point to plot: position, colour in the three depth forms, clipping and depth.
    struct __PlotStruct
    {
        int32_t x = 0, y = 0;  // whole-pixel position (column, row)
        float fx = 0, fy = 0;  // sub-pixel position
        uint8_t rgba8[4] = {0, 0, 0, 0};
        uint16_t rgba16[4] = {0, 0, 0, 0};
        float rgbaF[4] = {0, 0, 0, 0};
        int32_t clipMinX = 0, clipMaxX = 0, clipMinY = 0, clipMaxY = 0;  // inclusive
        uint8_t clipOn = 0;
        uint8_t reserved[2] = {0, 0};
        uint8_t zEdges = 0;  // a hidden pixel is drawn when a neighbour is not hidden
        float z = 0;
    };

    // One channel packet of a PIC file as read.
    struct __SIPicChannel
    {
        uint8_t size = 0;      // bits per channel
        uint8_t type = 0;      // encoding: 0 uncompressed, 1 pure runs, 2 mixed runs
        uint8_t channels = 0;  // mask: 0x80 red, 0x40 green, 0x20 blue, 0x10 alpha
        __SIPicChannel* next = nullptr;
    };

    static constexpr int kNameCapacity = 2048;

    KSVMemory memory;
    unsigned char* pixels = nullptr;  // null: the image is empty
    float* zBuffer = nullptr;         // width * height depths, or null
    int32_t width = 0;
    int32_t height = 0;
    m_enum_bitDepths bitDepth = static_cast<m_enum_bitDepths>(0);  // 0 while empty
    char name[kNameCapacity] = {};

    KSVImage() = default;
    ~KSVImage() { Clear(); }
    KSVImage(const KSVImage&) = delete;
    KSVImage& operator=(const KSVImage&) = delete;

    // ---- buffer, bit depths, pixel access ----

    void Clear();
    // A new image; a name of kNameCapacity characters or more is refused (7).
    int Set(int width, int height, m_enum_bitDepths bitDepth, const char* name, unsigned char clear);
    // Copy. Copying an image onto itself leaves it empty and answers 7.
    int Set(KSVImage& source);
    // Crop of the inclusive rectangle; corners in any order.
    int Set(KSVImage& source, int x0, int y0, int x1, int y1);
    // 8-bit image from packed RGB triples; an image of that size and depth is reused.
    int Set(int width, int height, const unsigned char* rgb, unsigned char alpha);
    int CreateZBuffer();
    unsigned char PutBitDepth(m_enum_bitDepths bitDepth);
    int Extract8bitRGB(unsigned char* out, int width, int height);
    KSVColor4f& GetPixelRGBA(int x, int y, KSVColor4f& colour) const;
    void GetPixelRGBAZ(__PlotStruct& p) const;
    void GetChannelMinMax(m_enum_channels channel, float& min, float& max) const;
    void GetChannelMinMaxMax2(m_enum_channels channel, float& min, float& max, float& max2) const;
    int GetRegionAverageRGBA(int x0, int y0, int x1, int y1, float& r, float& g, float& b, float& a) const;

    // Bytes of the pixel buffer (0 while empty).
    int64_t GetPixelBytes() const;

    // ---- channel and colour operations ----

    void SwapRedAndBlue(unsigned char flipVertically);
    void Premultiply();
    void Unpremultiply();
    static void ConvertRGBtoHSV(float r, float g, float b, float& h, float& s, float& v);
    static void ConvertHSVtoRGB(float h, float s, float v, float& r, float& g, float& b);
    int RGBtoHSV(KSVImage* source);
    void Invert(unsigned char colours, unsigned char alpha);
    void ScaleRGB(float factor);
    void PutChannelsFromChannel(m_enum_channels channel);
    void FillChannels(float r, float g, float b, float a);
    void FillChannel(m_enum_channels channel, float value);

    // ---- resampling, filtering, flipping, monochrome ----

    void FlipHV(unsigned char horizontal, unsigned char vertical);
    void ResampleToQuarterSize();
    unsigned char ScaleInX(int newWidth);
    int ConvertToMonochrome(bool grey);
    int Filter(short hue, short saturation, short value, short hueTolerance, short saturationTolerance,
               short valueTolerance, int minCount, int minCount2, KSVImage* source, int& minX, int& minY,
               int& maxX, int& maxY);

    // ---- plotting, lines, rectangles ----

    void PlotOverlay(const __PlotStruct& p);
    void PlotAdd(const __PlotStruct& p);
    void PlotScreen(const __PlotStruct& p);
    void PlotOverlayAA(const __PlotStruct& p);
    void PlotAddAA(const __PlotStruct& p);
    void PlotScreenAA(const __PlotStruct& p);
    void DrawLine(__PlotStruct start, __PlotStruct end, unsigned char subPixel, m_enum_drawModes mode);
    void DrawRectangle(const __PlotStruct& a, const __PlotStruct& b, unsigned char filled, unsigned char subPixel,
                       m_enum_drawModes mode);

    // ---- bitmap-font text ----

    // The four glyph tables, 256 glyphs of w x h RGBA pixels each; filled on
    // first use (GetFontTable, or any text call), read-only afterwards.
    static unsigned char _fontTable24x24[256 * 24 * 24 * 4];
    static unsigned char _fontTable06x12[256 * 6 * 12 * 4];
    static unsigned char _fontTable08x16[256 * 8 * 16 * 4];
    static unsigned char _fontTable11x24[256 * 11 * 24 * 4];
    // The filled table of a font and its cell size; safe from any thread.
    static const unsigned char* GetFontTable(m_enum_fonts font, int* cellWidth, int* cellHeight);

    void GetTextDimension(const char* text, m_enum_fonts font, unsigned char firstLineOnly, int* width,
                          int* height) const;
    void DrawText(__PlotStruct p, const char* text, m_enum_fonts font, int align, m_enum_drawModes mode,
                  float shadow, unsigned char subPixel);
    int CreateFontHeaderFile(const char* path, int glyphWidth, int glyphHeight, int columns, int rows,
                             unsigned char flag);

    // ---- SGI files ----

    static bool SGI_ReadByte(FILE* file, unsigned char* value);
    static bool SGI_ReadShort(FILE* file, unsigned short* value);
    static bool SGI_ReadLong(FILE* file, unsigned int* value);
    static bool SGI_WriteByte(FILE* file, unsigned char value);
    static bool SGI_WriteShort(FILE* file, unsigned short value);
    static bool SGI_WriteLong(FILE* file, unsigned int value);
    int SGI_Load(const char* path, unsigned char loadPixels, int* width, int* height, m_enum_bitDepths* bitDepth);
    int SGI_Save(const char* path, unsigned char sixteenBit, const char* imageName);

    // ---- TGA files ----

    int TARGA_Load(const char* path, unsigned char loadPixels, int* width, int* height, m_enum_bitDepths* bitDepth);
    int TARGA_Save(const char* path);

    // ---- PIC files ----

    static unsigned short SIPic_ReadShort(FILE* file);
    static unsigned int SIPic_ReadInt(FILE* file);
    static void SIPic_WriteShort(FILE* file, unsigned int value);
    static void SIPic_WriteInt(FILE* file, unsigned int value);
    static int SIPic_ChannelReadRaw(FILE* file, unsigned char* row, int width, int count, int* offsets, int step);
    static int SIPic_ChannelReadPure(FILE* file, unsigned char* row, int width, int count, int* offsets, int step);
    static int SIPic_ChannelReadMixed(FILE* file, unsigned char* row, int width, int count, int* offsets, int step);
    static int SIPic_ReadScanline(FILE* file, unsigned char* row, int width, __SIPicChannel* channels, int step);
    static int SIPic_ReadScanlines(FILE* file, unsigned int* pixels, int width, int height, __SIPicChannel* channels,
                                   unsigned int flag);
    static int SIPic_WriteScanline(FILE* file, unsigned int* pixels, unsigned int width);
    int SIPic_Load(const char* path, unsigned char loadPixels, int* width, int* height, m_enum_bitDepths* bitDepth);
    int SIPic_Save(const char* path, const char* imageName);

    // ---- file front end ----

    static m_enum_fileFormats GetFileFormatFromFilepath(const char* path);
    int Set(const char* path);
    int Save(const char* path, unsigned char pathHasExtension, m_enum_fileFormats format, m_enum_bitDepths bitDepth,
             float exrOption, const char* imageName);
    int EXR_Load(const char* path, unsigned char loadPixels, int* width, int* height, m_enum_bitDepths* bitDepth);
    int EXR_Save(const char* path, float exrOption);

private:
    void PlotReplace(const __PlotStruct& p);
    void PlotMode(const __PlotStruct& p, m_enum_drawModes mode);
    void PlotModeAA(const __PlotStruct& p, m_enum_drawModes mode);
    void DrawTextPass(const __PlotStruct& p, const char* text, m_enum_fonts font, int align, m_enum_drawModes mode,
                      unsigned char subPixel);
};
