#pragma once
// Helpers shared by the KSVImage sources only: channel conversions, sizes and
// the clip window of lines and text.
#include <cmath>
#include <cstdint>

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
