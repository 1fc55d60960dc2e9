// PIC image files: a big-endian header, a chain of channel packets, then the
// scanlines top row first, each packet's channels stored uncompressed, in pure
// runs or in mixed runs.
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_Internal.h"

namespace {

constexpr uint32_t kMagic = 0x5380F634u;
constexpr int kHeaderBytes = 104;
constexpr int kCommentBytes = 80;
constexpr int kMaxPackets = 4;
constexpr uint8_t kMaskRed = 0x80, kMaskGreen = 0x40, kMaskBlue = 0x20, kMaskAlpha = 0x10;

// Reads one value of count bytes into the pixel's channel offsets.
inline bool ReadValue(FILE* f, unsigned char* value, int count)
{
    for (int j = 0; j < count; ++j) {
        // Fails at end of file, so a partly read value is never stored.
        const int c = getc_unlocked(f);
        if (c == EOF) return false;
        value[j] = static_cast<unsigned char>(c);
    }
    return true;
}

inline void StoreValue(unsigned char* px, const unsigned char* value, int count, const int* offsets)
{
    // offsets[j] is the channel (0 red to 3 alpha) that byte j of the value belongs to.
    for (int j = 0; j < count; ++j) px[offsets[j]] = value[j];
}

}  // namespace

unsigned short KSVImage::SIPic_ReadShort(FILE* file)
{
    // Both reads sit in one declaration, whose initialisers run in order, so a is always the
    // first, high byte.
    const int a = getc(file), b = getc(file);
    return static_cast<unsigned short>((a & 0xFF) << 8 | (b & 0xFF));
}

unsigned int KSVImage::SIPic_ReadInt(FILE* file)
{
    // hi is read in its own statement because the operands of | may be evaluated in either order,
    // and this keeps the high half first.
    const unsigned int hi = SIPic_ReadShort(file);
    return hi << 16 | SIPic_ReadShort(file);
}

void KSVImage::SIPic_WriteShort(FILE* file, unsigned int value)
{
    // Writes the high byte first, matching SIPic_ReadShort.
    putc(static_cast<int>((value >> 8) & 0xFF), file);
    putc(static_cast<int>(value & 0xFF), file);
}

void KSVImage::SIPic_WriteInt(FILE* file, unsigned int value)
{
    SIPic_WriteShort(file, value >> 16);
    SIPic_WriteShort(file, value & 0xFFFF);
}

// An uncompressed packet holds one value of count bytes per pixel, with step bytes between pixels
// in the row.
int KSVImage::SIPic_ChannelReadRaw(FILE* file, unsigned char* row, int width, int count, int* offsets, int step)
{
    unsigned char value[4];
    for (int i = 0; i < width; ++i, row += step) {
        if (!ReadValue(file, value, count)) return 0;
        StoreValue(row, value, count, offsets);
    }
    return 1;
}

// A pure run is a count byte followed by one value repeated that many times. A run longer than
// what is left of the row is cut to fit, so width 300 takes a run of 255 and then one of 45. A
// count of 0 reads a value and stores nothing.
int KSVImage::SIPic_ChannelReadPure(FILE* file, unsigned char* row, int width, int count, int* offsets, int step)
{
    unsigned char value[4];
    for (int left = width; left > 0;) {
        const int n = getc_unlocked(file);
        if (n == EOF || !ReadValue(file, value, count)) return 0;
        const int take = n < left ? n : left;
        for (int i = 0; i < take; ++i, row += step) StoreValue(row, value, count, offsets);
        left -= take;
    }
    return 1;
}

// A header below 128 means h + 1 literal values follow. A header of 129..255 means one value
// repeated h - 127 times, and 128 is followed by a big-endian 16-bit count, so header 130 and a
// value store it 3 times. Any group longer than what remains of the row fails the read.
int KSVImage::SIPic_ChannelReadMixed(FILE* file, unsigned char* row, int width, int count, int* offsets, int step)
{
    unsigned char value[4];
    for (int left = width; left > 0;) {
        const int h = getc_unlocked(file);
        if (h == EOF) return 0;
        if (h < 128) {
            const int n = h + 1;
            if (n > left) return 0;
            for (int i = 0; i < n; ++i, row += step) {
                if (!ReadValue(file, value, count)) return 0;
                StoreValue(row, value, count, offsets);
            }
            left -= n;
            continue;
        }
        int n = h - 127;
        if (h == 128) {
            const int a = getc_unlocked(file), b = getc_unlocked(file);
            if (a == EOF || b == EOF) return 0;
            n = a << 8 | b;
        }
        if (n > left || !ReadValue(file, value, count)) return 0;
        for (int i = 0; i < n; ++i, row += step) StoreValue(row, value, count, offsets);
        left -= n;
    }
    return 1;
}

// Each packet fills its channels across the whole row before the next packet starts, so the
// packets' data follow one another in the file.
int KSVImage::SIPic_ReadScanline(FILE* file, unsigned char* row, int width, __SIPicChannel* channels, int step)
{
    if (!channels) return 0;
    if (width <= 0) return 1;
    for (__SIPicChannel* c = channels; c; c = c->next) {
        int offsets[4], count = 0;
        const uint8_t masks[4] = {kMaskRed, kMaskGreen, kMaskBlue, kMaskAlpha};
        // Channel bits map from high to low onto red, green, blue and alpha, so a value's bytes
        // land in that order: mask 0xE0 gives offsets 0, 1, 2.
        for (int k = 0; k < 4; ++k)
            if (c->channels & masks[k]) offsets[count++] = k;
        int ok = 0;
        switch (c->type & 0x0F) {
        case 0: ok = SIPic_ChannelReadRaw(file, row, width, count, offsets, step); break;
        case 1: ok = SIPic_ChannelReadPure(file, row, width, count, offsets, step); break;
        case 2: ok = SIPic_ChannelReadMixed(file, row, width, count, offsets, step); break;
        default: ok = 0; break;  // skipping it would misalign every packet after it
        }
        if (!ok) return 0;
    }
    return 1;
}

// Rows are filled from the last one up, each pixel being one unsigned int of four bytes.
int KSVImage::SIPic_ReadScanlines(FILE* file, unsigned int* pixelRows, int w, int h, __SIPicChannel* channels,
                                  unsigned int /*flag*/)
{
    for (int y = h - 1; y >= 0; --y) {
        unsigned char* row = reinterpret_cast<unsigned char*>(pixelRows + int64_t(y) * w);
        if (!SIPic_ReadScanline(file, row, w, channels, 4)) return 0;
    }
    return 1;
}

namespace {

// The mixed-run encoder of one channel group over a scanline: values of
// `size` bytes (3 for colour, 1 for alpha), held as the low bytes of a u32.
class MixedRunWriter
{
public:
    MixedRunWriter(FILE* f, int size) : m_f(f), m_size(size) {}

    // The buffer holds either a run of m_buf[0] with count m_n (m_same) or up to 127 differing
    // literals. A run has no cap of its own; SIPic_Save refuses widths over 65535, which fits the
    // 16-bit count of WriteRun.
    void Push(uint32_t v)
    {
        if (m_n == 0) {
            m_buf[0] = v;
            m_n = 1;
        } else if (m_n == 1) {
            // The second value decides the mode: an equal value starts a run and a different one
            // starts literals.
            m_same = v == m_buf[0];
            if (!m_same) m_buf[1] = v;
            m_n = 2;
        } else if (m_same) {
            if (v == m_buf[0]) {
                ++m_n;
            } else {
                WriteRun();
                m_buf[0] = v;
                m_n = 1;
            }
        } else if (v != m_buf[m_n - 1]) {
            m_buf[m_n] = v;
            // The 128th literal fills the largest literal group (header 127), so the group is
            // flushed at once.
            if (m_n == 127) {
                WriteLiterals(128);
                m_n = 0;
                m_same = false;
            } else {
                ++m_n;
            }
        } else {
            // The last stored value repeats: the values before it go as
            // literals, and it starts a run.
            WriteLiterals(m_n - 1);
            // For example, with literals A, B and then B arriving, A goes out as one literal
            // (header 0) and B becomes a run of 2.
            m_buf[0] = v;
            m_n = 2;
            m_same = true;
        }
    }

    void Finish()
    {
        if (m_n == 0) return;
        // A lone value is written as a single literal (header 0), since runs start at 2.
        if (m_n >= 2 && m_same)
            WriteRun();
        else
            WriteLiterals(m_n);
        m_n = 0;
    }

private:
    void WriteRun()
    {
        // Runs longer than 127 use the three-byte form: 128, then the count high byte first.
        // Shorter runs use m_n + 127, which the reader turns back into a count with h - 127.
        if (m_n > 127) {
            putc_unlocked(128, m_f);
            putc_unlocked((m_n >> 8) & 0xFF, m_f);
            putc_unlocked(m_n & 0xFF, m_f);
        } else {
            putc_unlocked(m_n + 127, m_f);
        }
        PutValue(m_buf[0]);
    }
    void WriteLiterals(int count)
    {
        // The header is count - 1, so 1..128 literals give 0..127, below every run header.
        putc_unlocked(count - 1, m_f);
        for (int i = 0; i < count; ++i) PutValue(m_buf[i]);
    }
    void PutValue(uint32_t v)
    {
        // Writes the low byte first, so a colour packed as R | G << 8 | B << 16 goes out as R, G,
        // B, the order in which the reader stores the 0xE0 channels.
        for (int j = 0; j < m_size; ++j) putc_unlocked(static_cast<int>((v >> (8 * j)) & 0xFF), m_f);
    }

    FILE* m_f;
    int m_size;
    uint32_t m_buf[128];
    int m_n = 0;
    bool m_same = false;
};

}  // namespace

// Writes one row as two mixed-run packets, colour across the whole row and then alpha, in the
// order of the packet chain that SIPic_Save writes.
int KSVImage::SIPic_WriteScanline(FILE* file, unsigned int* pixelRow, unsigned int w)
{
    if (w == 0) return 1;
    const unsigned char* px = reinterpret_cast<const unsigned char*>(pixelRow);
    MixedRunWriter colour(file, 3), alpha(file, 1);
    for (unsigned int i = 0; i < w; ++i) {
        const unsigned char* p = px + 4 * int64_t(i);
        colour.Push(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
        // putc_unlocked reports nothing itself, so the stream's error flag is polled to stop early
        // after a failed write.
        if (ferror(file)) return 0;
    }
    colour.Finish();
    if (ferror(file)) return 0;
    for (unsigned int i = 0; i < w; ++i) {
        alpha.Push(px[4 * int64_t(i) + 3]);
        if (ferror(file)) return 0;
    }
    alpha.Finish();
    return ferror(file) ? 0 : 1;
}

// Reads the header and packet chain and reports the size through any non-null out pointers. Only
// with loadPixels non-zero does it read the rows, top row first, into an 8-bit image.
int KSVImage::SIPic_Load(const char* path, unsigned char loadPixels, int* outWidth, int* outHeight,
                         m_enum_bitDepths* outDepth)
{
    ksvimg::InFile in(path);
    FILE* f = in.File();
    if (!f) return ksverr::kCannotFindFile;
    unsigned char h[kHeaderBytes];
    if (!in.Read(h, kHeaderBytes)) return ksverr::kReadError;
    // Width and height are 16-bit fields at offsets 92 and 94, so each is at most 65535.
    const int w = ksvimg::BigEndian16(h + 92), hh = ksvimg::BigEndian16(h + 94);
    if (ksvimg::BigEndian32(h) != kMagic || std::memcmp(h + 88, "PICT", 4) != 0 || w < 1 || hh < 1)
        return ksverr::kUnsupportedFileFormat;

    // The packet chain; an encoding this reader does not know would leave
    // every later packet's data misaligned.
    __SIPicChannel chain[kMaxPackets];
    int packets = 0;
    uint8_t allChannels = 0;
    // At most kMaxPackets packets are read, so a fourth packet that claims another follows still
    // ends the list.
    for (bool chained = true; chained && packets < kMaxPackets; ++packets) {
        unsigned char p[4];
        if (!in.Read(p, 4)) return ksverr::kReadError;
        // A non-zero byte 0 means another packet follows. Bytes 1, 2 and 3 are the size, the
        // encoding (low four bits) and the channel mask.
        chained = p[0] != 0;
        chain[packets].size = p[1];
        chain[packets].type = p[2];
        chain[packets].channels = p[3];
        chain[packets].next = nullptr;
        if (packets > 0) chain[packets - 1].next = &chain[packets];
        if ((p[2] & 0x0F) > 2) return ksverr::kUnsupportedFileFormat;
        allChannels |= p[3];
    }
    // A chain that carries none of the four channels is refused.
    if (!(allChannels & (kMaskRed | kMaskGreen | kMaskBlue | kMaskAlpha))) return ksverr::kUnsupportedFileFormat;

    if (outWidth) *outWidth = w;
    if (outHeight) *outHeight = hh;
    if (outDepth) *outDepth = bitDepth8;
    if (!loadPixels) return 0;

    // Before allocating: the fewest bytes each scanline can take, times the
    // rows, must fit what the file holds.
    int64_t least = 0;
    // Raw takes count bytes per pixel. A pure run covers at most 255 pixels with 1 + count bytes,
    // and a mixed run is taken at its most compact, 65535 pixels for 1 + count bytes. For example,
    // width 1000 with raw RGB and mixed alpha needs at least 3000 + 2 bytes a row.
    for (int k = 0; k < packets; ++k) {
        int count = 0;
        for (int b = 4; b < 8; ++b) count += (chain[k].channels >> b) & 1;
        switch (chain[k].type & 0x0F) {
        case 0: least += int64_t(w) * count; break;
        case 1: least += (w + 254) / 255 * int64_t(1 + count); break;
        default: least += (w + 65534) / 65535 * int64_t(1 + count); break;
        }
    }
    // With sizes within 65535 and at most four channels per packet, least * hh stays far inside
    // int64_t.
    if (least * hh > in.Left()) return ksverr::kReadError;
    // Zero-filled: channels that no packet carries read 0 (alpha: opaque).
    const int rc = ksvimg::SetForLoad(*this, w, hh, bitDepth8, path, 1);
    if (rc != 0) return rc;
    // Alpha is set to 255 only when no packet carries it; otherwise the file's alpha is kept.
    if (!(allChannels & kMaskAlpha)) FillChannel(channelAlpha, 1.0f);
    for (int y = 0; y < hh; ++y) {
        if (!SIPic_ReadScanline(f, pixels + 4 * int64_t(y) * w, w, chain, 4)) return ksverr::kReadError;
    }
    return 0;
}

// The header is followed by a fixed two-packet chain and then every row, top row first, in the
// form SIPic_Load reads.
int KSVImage::SIPic_Save(const char* path, const char* imageName)
{
    // The header holds 16-bit sizes: a larger image cannot be stored.
    if (!pixels || width > 65535 || height > 65535) return ksverr::kImageNotSavable;
    // tmp owns the 8-bit copy when a conversion is needed, and it lives until the rows are written
    // because src may point into it.
    KSVImage tmp;
    KSVImage* src = ksvimg::AtDepth(*this, tmp, bitDepth8);
    if (!src) return ksverr::kPicSavePrepare;

    KSVSafeFile out;
    if (!out.Open(path)) return ksverr::kPicSaveOpen;
    FILE* f = out.File();
    // The buffer holds the header plus two 4-byte packet records, zeroed so unset fields and the
    // comment's tail are 0.
    unsigned char h[kHeaderBytes + 8] = {};
    ksvimg::PutBigEndian32(h, kMagic);
    const unsigned char version[4] = {0x40, 0x60, 0x01, 0xA3};
    std::memcpy(h + 4, version, 4);
    ksvimg::FillNameField(reinterpret_cast<char*>(h + 8), kCommentBytes, imageName);
    std::memcpy(h + 88, "PICT", 4);
    ksvimg::PutBigEndian16(h + 92, uint32_t(width));
    ksvimg::PutBigEndian16(h + 94, uint32_t(height));
    ksvimg::PutBigEndian32(h + 96, 0x3F800000u);  // pixel ratio 1.0
    ksvimg::PutBigEndian16(h + 100, 3);           // full frame
    // The first packet is chained, 8 bits, mixed runs, red/green/blue; the second is last in the
    // chain and alpha only, matching the order of SIPic_WriteScanline.
    const unsigned char packets[8] = {1, 8, 2, 0xE0, 0, 8, 2, 0x10};
    std::memcpy(h + kHeaderBytes, packets, 8);
    if (KSVTools::File_fwrite(h, 1, sizeof h, f) != int64_t(sizeof h) || ferror(f)) return ksverr::kPicSaveWrite;
    for (int y = 0; y < height; ++y) {
        unsigned int* row = reinterpret_cast<unsigned int*>(src->pixels + 4 * int64_t(y) * width);
        if (!SIPic_WriteScanline(f, row, uint32_t(width))) return ksverr::kPicSaveWrite;
    }
    // A failed Commit is reported as a write error, even after every row has gone out.
    return out.Commit() ? 0 : ksverr::kPicSaveWrite;
}
