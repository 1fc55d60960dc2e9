#pragma once
// Helpers shared by the KSVImage sources only: channel conversions, sizes, the
// clip window of lines and text, and the pieces the file formats share.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/image/KSVImage.h"

namespace ksvimg {

inline int64_t PixelCount(const KSVImage& img)
{
    return static_cast<int64_t>(img.width) * img.height;
}

// Calls f with a value of the image's channel type (uint8_t, uint16_t, float);
// nothing for an empty image.
template <typename F>
inline void DispatchDepth(const KSVImage& img, F&& f)
{
    if (!img.pixels) return;
    switch (img.bitDepth) {
    case KSVImage::bitDepth8: f(uint8_t{}); break;
    case KSVImage::bitDepth16: f(uint16_t{}); break;
    case KSVImage::bitDepth32: f(float{}); break;
    }
}

// Full scale of a channel type: 255, 65535 or 1.
template <typename T>
constexpr T FullScale()
{
    if constexpr (sizeof(T) == 1) return T(255);
    else if constexpr (sizeof(T) == 2) return T(65535);
    else return T(1);
}

template <typename T>
inline T* Channels(const KSVImage& img)
{
    return reinterpret_cast<T*>(img.pixels);
}

// Float to an integer channel of full scale `full`: v * full in single
// precision, rounded half away from zero in double, clamped; NaN gives 0.
inline uint32_t RoundFloatToChannel(float v, float full)
{
    const double p = static_cast<double>(v * full);
    if (!(p > 0)) return 0;  // negatives and NaN round to 0 or below
    const double r = std::trunc(p + 0.5);
    return r >= full ? static_cast<uint32_t>(full) : static_cast<uint32_t>(r);
}

// Truncation of v (a product in the channel's scale), clamped to 0..full; NaN gives 0.
inline uint32_t TruncToChannel(double v, uint32_t full)
{
    if (!(v > 0)) return 0;
    if (v >= full) return full;
    return static_cast<uint32_t>(v);
}

// Float colour value to an integer channel: truncation of v * full for v in
// 0..1, 0 below (and for NaN), full scale above.
inline uint32_t FloatToChannelTrunc(float v, uint32_t full)
{
    if (!(v >= 0)) return 0;
    if (v > 1) return full;
    return static_cast<uint32_t>(v * static_cast<float>(full));
}

// A float coordinate that a pixel loop may take in whole pixels: finite and
// well inside the int range.
inline bool UsableCoordinate(double v)
{
    return std::isfinite(v) && std::fabs(v) < 1.0e9;
}

// The pixel rectangle lines and text may touch: the clip rectangle when it is
// on and overlaps the image, else the image; callers grow it by 2.
struct Window
{
    int xmin, xmax, ymin, ymax;
};

inline Window DrawWindow(const KSVImage& img, const KSVImage::__PlotStruct& p)
{
    Window w{0, img.width - 1, 0, img.height - 1};
    if (p.clipOn && p.clipMinX < img.width && p.clipMaxX >= 0 && p.clipMaxX >= p.clipMinX &&
        p.clipMinY < img.height && p.clipMaxY >= 0 && p.clipMaxY >= p.clipMinY) {
        w.xmin = p.clipMinX > 0 ? p.clipMinX : 0;
        w.xmax = p.clipMaxX < img.width - 1 ? p.clipMaxX : img.width - 1;
        w.ymin = p.clipMinY > 0 ? p.clipMinY : 0;
        w.ymax = p.clipMaxY < img.height - 1 ? p.clipMaxY : img.height - 1;
    }
    return w;
}

}  // namespace ksvimg

namespace ksvimg {

// A file opened for binary reading, closed on every return. Only regular
// files open: their size bounds everything a header may ask for.
class InFile
{
public:
    explicit InFile(const char* path)
    {
        // Tested before opening too: opening a pipe waits for a writer.
        if (!KSVTools::FileIsRegular(path)) return;
        m_file = KSVTools::File_fopen(path, "rb");
        if (!m_file) return;
        struct stat st;
        if (fstat(fileno(m_file), &st) != 0 || !S_ISREG(st.st_mode)) {
            KSVTools::File_fclose(m_file);
            m_file = nullptr;
            return;
        }
        m_size = static_cast<int64_t>(st.st_size);
    }
    ~InFile()
    {
        if (m_file) KSVTools::File_fclose(m_file);
    }
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;

    FILE* File() const { return m_file; }
    // Bytes from the current position to the end.
    int64_t Left() const
    {
        const int64_t pos = KSVTools::File_ftell(m_file);
        return pos < 0 || pos > m_size ? 0 : m_size - pos;
    }
    bool Read(void* dst, int64_t bytes) { return KSVTools::File_fread(dst, 1, bytes, m_file) == bytes; }

private:
    FILE* m_file = nullptr;
    int64_t m_size = 0;
};

// The memory limit a caller set on an image. Clear lifts it; the loaders keep
// it across their own clears, so a caller can cap what a file asks for.
struct KeptLimit
{
    int16_t on;
    int64_t bytes;
    explicit KeptLimit(const KSVImage& img) : on(img.memory.limitOn), bytes(img.memory.limitBytes) {}
    void Restore(KSVImage& img) const
    {
        img.memory.limitOn = on;
        img.memory.limitBytes = bytes;
    }
};

// Set's allocation on a cleared image: w x h pixels of the depth, zeroed when
// clear is non-zero, and the name when given. 7 for a bad size or depth, 10
// when the memory is refused.
int AllocatePixels(KSVImage& img, int w, int h, KSVImage::m_enum_bitDepths depth, const char* name,
                   unsigned char clear);

// A loader's Set(w, h, depth, name, clear): the limit the image had on entry
// still applies, and no buffer larger than the machine's memory is asked for
// (10, the image left empty).
int SetForLoad(KSVImage& img, int w, int h, KSVImage::m_enum_bitDepths depth, const char* name, unsigned char clear);

// The image at the given depth: the image itself, or a converted copy in tmp;
// null when the copy or the conversion failed.
inline KSVImage* AtDepth(KSVImage& img, KSVImage& tmp, KSVImage::m_enum_bitDepths depth)
{
    if (img.bitDepth == depth) return &img;
    if (tmp.Set(img) != 0 || !tmp.PutBitDepth(depth)) return nullptr;
    return &tmp;
}

// A comment or name field: zero bytes with up to size - 1 characters of text.
inline void FillNameField(char* field, int size, const char* text)
{
    std::memset(field, 0, static_cast<size_t>(size));
    if (text) std::memcpy(field, text, strnlen(text, static_cast<size_t>(size) - 1));
}

inline uint16_t BigEndian16(const uint8_t* b) { return uint16_t(b[0] << 8 | b[1]); }
inline uint32_t BigEndian32(const uint8_t* b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
inline void PutBigEndian16(uint8_t* b, uint32_t v)
{
    b[0] = uint8_t(v >> 8), b[1] = uint8_t(v);
}
inline void PutBigEndian32(uint8_t* b, uint32_t v)
{
    b[0] = uint8_t(v >> 24), b[1] = uint8_t(v >> 16), b[2] = uint8_t(v >> 8), b[3] = uint8_t(v);
}

}  // namespace ksvimg
