// TGA image files: an 18-byte little-endian header, then true-colour pixels
// stored blue, green, red (, alpha), uncompressed or in run-length packets,
// the first row being the picture's bottom.
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_Internal.h"

namespace {

constexpr int kHeaderBytes = 18;

// Decodes run-length packets into n RGBA pixels. Packets are cut at the last
// pixel; the file ending first is a read error.
int DecodePackets(FILE* f, unsigned char* dst, int64_t n, int bytesPerPixel)
{
    unsigned char raw[128 * 4];
    int64_t done = 0;
    while (done < n) {
        const int h = getc_unlocked(f);
        if (h == EOF) return ksverr::kReadError;
        const int count = (h & 0x7F) + 1;
        const int take = static_cast<int>(n - done < count ? n - done : count);
        if (h & 0x80) {
            if (KSVTools::File_fread(raw, 1, bytesPerPixel, f) != bytesPerPixel) return ksverr::kReadError;
            const unsigned char px[4] = {raw[2], raw[1], raw[0], bytesPerPixel == 4 ? raw[3] : uint8_t(255)};
            for (int i = 0; i < take; ++i, dst += 4) std::memcpy(dst, px, 4);
        } else {
            const int64_t bytes = int64_t(take) * bytesPerPixel;
            if (KSVTools::File_fread(raw, 1, bytes, f) != bytes) return ksverr::kReadError;
            const unsigned char* s = raw;
            for (int i = 0; i < take; ++i, dst += 4, s += bytesPerPixel) {
                dst[0] = s[2], dst[1] = s[1], dst[2] = s[0];
                dst[3] = bytesPerPixel == 4 ? s[3] : 255;
            }
        }
        done += take;
    }
    return 0;
}

}  // namespace

int KSVImage::TARGA_Load(const char* path, unsigned char loadPixels, int* outWidth, int* outHeight,
                         m_enum_bitDepths* outDepth)
{
    ksvimg::InFile in(path);
    FILE* f = in.File();
    if (!f) return ksverr::kCannotFindFile;
    unsigned char h[kHeaderBytes];
    if (!in.Read(h, kHeaderBytes)) return ksverr::kReadError;
    const int w = int16_t(h[12] | h[13] << 8), hh = int16_t(h[14] | h[15] << 8);
    const int bits = h[16];
    if (h[0] != 0 || h[1] != 0 || h[3] != 0 || h[4] != 0 || h[5] != 0 || w < 1 || hh < 1 ||
        (bits != 24 && bits != 32))
        return ksverr::kUnsupportedFileFormat;
    if (outWidth) *outWidth = w;
    if (outHeight) *outHeight = hh;
    if (outDepth) *outDepth = bitDepth8;
    if (!loadPixels) return 0;

    // Before allocating: the pixel data must fit what the file holds (for
    // run-length data, one packet of at most 128 pixels per 1 + pixel bytes).
    const int bpp = bits / 8;
    const int64_t n = int64_t(w) * hh;
    const bool uncompressed = h[2] == 2;
    const int64_t least = uncompressed ? n * bpp : (n + 127) / 128 * (1 + bpp);
    if (least > in.Left()) return ksverr::kReadError;
    const int rc = ksvimg::SetForLoad(*this, w, hh, bitDepth8, path, 0);
    if (rc != 0) return rc;

    if (uncompressed) {
        if (!in.Read(pixels, n * bpp)) return ksverr::kReadError;
        if (bpp == 3) {
            // Widened from the last pixel backwards, so nothing is overwritten unread.
            for (int64_t i = n - 1; i >= 0; --i) {
                const unsigned char* s = pixels + 3 * i;
                unsigned char* d = pixels + 4 * i;
                const unsigned char b = s[0], g = s[1], r = s[2];
                d[0] = b, d[1] = g, d[2] = r, d[3] = 255;
            }
        }
        SwapRedAndBlue(1);  // blue, green, red -> red, green, blue, and bottom-up -> top-down in one pass
        return 0;
    }
    const int drc = DecodePackets(f, pixels, n, bpp);
    if (drc != 0) return drc;
    FlipHV(0, 1);
    return 0;
}

int KSVImage::TARGA_Save(const char* path)
{
    // The header's sizes are read back as signed 16-bit values: a larger
    // image would be written in a form no reader takes.
    if (!pixels || width > 32767 || height > 32767) return ksverr::kImageNotSavable;
    // The copy in file order: 8 bits, blue and red exchanged, bottom row first.
    KSVImage copy;
    if (copy.Set(*this) != 0 || !copy.PutBitDepth(bitDepth8)) return ksverr::kTgaSavePrepare;
    copy.SwapRedAndBlue(1);

    KSVFileWriter out;
    if (!out.Open(path)) return ksverr::kTgaSaveOpen;
    unsigned char header[kHeaderBytes] = {};
    header[2] = 10;
    header[12] = uint8_t(width), header[13] = uint8_t(width >> 8);
    header[14] = uint8_t(height), header[15] = uint8_t(height >> 8);
    header[16] = 32;
    out.Write(header, kHeaderBytes);

    // All pixels as one stream; two pixels are equal when all four bytes are.
    const int64_t n = int64_t(width) * height;
    const unsigned char* px = copy.pixels;
    auto at = [px](int64_t k) {
        uint32_t v;
        std::memcpy(&v, px + 4 * k, 4);
        return v;
    };
    int64_t pos = 0;
    while (pos + 128 < n) {
        int g = 2;
        const uint32_t first = at(pos);
        if (first == at(pos + 1)) {
            while (g < 128 && at(pos + g) == first) ++g;
            out.Value(uint8_t((g - 1) | 0x80));
            out.Write(px + 4 * pos, 4);
        } else {
            while (g < 128 && at(pos + g) != at(pos + g - 1)) ++g;
            out.Value(uint8_t(g - 1));
            out.Write(px + 4 * pos, 4 * size_t(g));
        }
        pos += g;
    }
    out.Value(uint8_t(n - pos - 1));
    out.Write(px + 4 * pos, 4 * size_t(n - pos));
    return out.Close() ? 0 : ksverr::kTgaSaveWrite;
}
