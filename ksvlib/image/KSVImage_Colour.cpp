// Channel and colour operations in place, at every bit depth.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_Internal.h"

using ksvimg::Channels;
using ksvimg::DispatchDepth;
using ksvimg::FullScale;
using ksvimg::PixelCount;

// Each pixel is four channel values in R, G, B, A order. With flipVertically zero, only red and
// blue trade places. Otherwise the image is also turned upside down in the same pass.
void KSVImage::SwapRedAndBlue(unsigned char flipVertically)
{
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        T* c = Channels<T>(*this);
        // The distance between rows is counted in channel values, not bytes, since c is already
        // typed by depth. The int64_t keeps y * rowValues from overflowing int on large images.
        const int64_t rowValues = 4 * static_cast<int64_t>(width);
        if (!flipVertically) {
            const int64_t n = PixelCount(*this);
            for (int64_t i = 0; i < n; ++i, c += 4) std::swap(c[0], c[2]);
            return;
        }
        // Rows are paired from the outside in, and (height + 1) / 2 includes the middle row of an
        // odd height. For height 3, y = 0 pairs with row 2 and y = 1 pairs with itself.
        for (int y = 0; y < (height + 1) / 2; ++y) {
            T* a = c + y * rowValues;
            T* b = c + (static_cast<int64_t>(height) - 1 - y) * rowValues;
            for (int x = 0; x < width; ++x, a += 4, b += 4) {
                // a equals b only on the middle row of an odd height, where each pixel is paired
                // with itself, so only its red and blue are exchanged.
                if (a != b) {
                    // The pixels trade places, each with red and blue exchanged.
                    const T r = a[0], g = a[1], bl = a[2], al = a[3];
                    a[0] = b[2], a[1] = b[1], a[2] = b[0], a[3] = b[3];
                    b[0] = bl, b[1] = g, b[2] = r, b[3] = al;
                } else {
                    std::swap(a[0], a[2]);
                }
            }
        }
    });
}

// Scales red, green and blue by alpha and leaves alpha unchanged. Integer depths truncate: 8-bit
// red 200 with alpha 128 gives 200 * 128 / 255 = 100.39, stored as 100.
void KSVImage::Premultiply()
{
    const int64_t n = PixelCount(*this);
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        T* c = Channels<T>(*this);
        for (int64_t i = 0; i < n; ++i, c += 4) {
            if constexpr (sizeof(T) == 1) {
                const float f = c[3] / 255.0f;
                for (int k = 0; k < 3; ++k) c[k] = T(c[k] * f);
            } else if constexpr (sizeof(T) == 2) {
                // The product is taken in 32 bits, since 65535 * 65535 = 4294836225 still fits in
                // uint32_t, and the division by 65535 brings it back to channel range.
                for (int k = 0; k < 3; ++k) c[k] = T(uint32_t(c[k]) * c[3] / 65535u);
            } else {
                for (int k = 0; k < 3; ++k) c[k] = c[k] * c[3];
            }
        }
    });
}

// Divides red, green and blue by alpha, the reverse of Premultiply up to the truncation both
// apply. Pixels with zero or full alpha are left as they are.
void KSVImage::Unpremultiply()
{
    const int64_t n = PixelCount(*this);
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        T* c = Channels<T>(*this);
        for (int64_t i = 0; i < n; ++i, c += 4) {
            if constexpr (sizeof(T) == 4) {
                // Written as a negated test, this skips alpha at or below 0, at or above 1, and
                // NaN, so there is never a division by zero.
                if (!(c[3] > 0 && c[3] < 1)) continue;
                const float inv = 1 / c[3];
                for (int k = 0; k < 3; ++k) c[k] = c[k] * inv;
            } else {
                constexpr uint32_t full = FullScale<T>();
                if (c[3] == 0 || c[3] == full) continue;
                const float a = c[3] * (1.0f / full);
                const float inv = 1 / a;
                // Results are truncated and clamped to full scale. 8-bit red 100 with alpha 128
                // gives 100 / (128 / 255) = 199.2, stored as 199, and a colour above its alpha
                // clamps to 255.
                for (int k = 0; k < 3; ++k) c[k] = T(ksvimg::TruncToChannel(c[k] * inv, full));
            }
        }
    });
}

// Inputs are clamped to 0..1 first. h comes out in degrees in 0..360, and s and v in 0..1.
void KSVImage::ConvertRGBtoHSV(float r, float g, float b, float& h, float& s, float& v)
{
    r = std::clamp(r, 0.0f, 1.0f);
    g = std::clamp(g, 0.0f, 1.0f);
    b = std::clamp(b, 0.0f, 1.0f);
    v = std::max(r, std::max(g, b));
    if (v == 0) {
        s = 0;
        h = 0;
        return;
    }
    const float d = v - std::min(r, std::min(g, b));
    s = d / v;
    if (d == 0) {
        h = 0;  // grey: no hue (the formula would divide 0 by 0)
        return;
    }
    // Ties go to red, then green, so exactly one sector formula applies. For example, r = 1, g =
    // 0, b = 0.5 gives d = 1 and h = -30, which the wrap below turns into 330.
    if (r == v)
        h = (g - b) / d * 60;
    else if (g == v)
        h = ((b - r) / d + 2) * 60;
    else
        h = ((r - g) / d + 4) * 60;
    if (h < 0) h += 360;
}

void KSVImage::ConvertHSVtoRGB(float h, float s, float v, float& r, float& g, float& b)
{
    // With no saturation the hue cannot matter, so it is not checked for being finite.
    if (s == 0) {
        r = g = b = v;
        return;
    }
    // A hue that is not finite has no angle; far-off hues are brought near by
    // fmod first so that the stepping below stays short.
    if (!std::isfinite(h)) h = 0;
    if (std::fabs(h) >= 3600) h = std::fmod(h, 360.0f);
    while (h < 0) h += 360;
    while (h >= 360) h -= 360;
    // The hue is now in sixths of a turn: i picks the sector and f is the position within it. For
    // example, h = 90, s = 1, v = 1 gives i = 1, f = 0.5, p = 0 and q = 0.5, so r = 0.5, g = 1, b
    // = 0.
    h = h / 60;
    const int i = static_cast<int>(std::floor(h));
    const float f = h - i;
    const float p = v * (1 - s);
    const float q = v * (1 - s * f);
    const float t = v * (1 - s * (1 - f));
    switch (i) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
    }
}

namespace {

// Reciprocals of 0..255 in fixed point with 12 fractional bits, made at
// compile time so that no conversion ever races to build it.
constexpr std::array<int32_t, 256> MakeDivTable()
{
    std::array<int32_t, 256> t{};
    // Entry 0 stays 0, so in RGBtoHSV a grey pixel (diff 0) gets hue 0 and a black pixel (V 0)
    // gets saturation 0.
    t[0] = 0;
    for (int x = 1; x < 256; ++x) t[x] = (2 * 255 * 4096 + x) / (2 * x);  // floor(255 * 4096 / x + 0.5)
    return t;
}
constexpr std::array<int32_t, 256> div_table = MakeDivTable();

}  // namespace

// Writes the HSV of source, or of this image when source is null, into this image's first three
// channels, leaving alpha as it was. Each source pixel is read fully before it is written, which
// lets the in-place case work. Only 8-bit and float depths are converted; at any other depth the
// call returns 0 with pixels unchanged.
int KSVImage::RGBtoHSV(KSVImage* source)
{
    if (!pixels) return ksverr::kInvalidState;
    if (!source) source = this;
    if (!source->pixels || source->width != width || source->height != height || source->bitDepth != bitDepth)
        return ksverr::kIllegalParameter;
    const int64_t n = PixelCount(*this);
    if (bitDepth == bitDepth8) {
        const uint8_t* s = source->pixels;
        uint8_t* d = pixels;
        for (int64_t i = 0; i < n; ++i, s += 4, d += 4) {
            const int R = s[0], G = s[1], B = s[2];
            const int V = std::max(R, std::max(G, B));
            const int diff = V - std::min(R, std::min(G, B));
            // m is the hue numerator already offset by its sector, 0, 2 or 4 times diff, so m /
            // diff spans -1 to 5 sixths of a turn.
            const int m = R == V ? G - B : G == V ? (B - R) + 2 * diff : (R - G) + 4 * diff;
            // The hue is in halves of a degree so that it fits a byte: m / diff times about 29.9,
            // with 2^18 added to round. For pure green, diff = 255, div_table = 4096 and m = 510
            // give (31334400 + 262144) >> 19 = 60, half of 120 degrees.
            int H = (div_table[diff] * 15 * m + 262144) >> 19;  // arithmetic shift: floor
            if (H < 0) H += 180;
            d[0] = uint8_t(H);
            // Saturation is diff * 255 / V in fixed point. For V = 255 the table gives 4096, and
            // the shift by 12 leaves diff itself.
            d[1] = uint8_t((div_table[V] * diff) >> 12);
            d[2] = uint8_t(V);
        }
    } else if (bitDepth == bitDepth32) {
        const float* s = Channels<float>(*source);
        float* d = Channels<float>(*this);
        for (int64_t i = 0; i < n; ++i, s += 4, d += 4) {
            float h, sat, v;
            ConvertRGBtoHSV(s[0], s[1], s[2], h, sat, v);
            d[0] = h, d[1] = sat, d[2] = v;
        }
    }
    return 0;
}

// colours selects red, green and blue, and alpha selects alpha. Each chosen channel becomes full
// scale minus its value (1 - v for float), and with both zero nothing changes.
void KSVImage::Invert(unsigned char colours, unsigned char alpha)
{
    const int64_t n = PixelCount(*this);
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        T* c = Channels<T>(*this);
        const int from = colours ? 0 : 3, to = alpha ? 4 : 3;
        if (from >= to) return;
        for (int64_t i = 0; i < n; ++i, c += 4)
            for (int k = from; k < to; ++k) c[k] = T(FullScale<T>() - c[k]);
    });
}

// Multiplies red, green and blue by factor. Alpha is kept, except when the factor clears the whole
// image.
void KSVImage::ScaleRGB(float factor)
{
    if (factor == 1) return;
    const int64_t n = PixelCount(*this);
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        T* c = Channels<T>(*this);
        if constexpr (sizeof(T) == 4) {
            if (factor == 0) {
                // A zero factor clears all four channels, alpha included.
                std::fill(c, c + 4 * n, 0.0f);
                return;
            }
            for (int64_t i = 0; i < n; ++i, c += 4)
                for (int k = 0; k < 3; ++k) c[k] *= factor;
        } else {
            // At integer depths any factor at or below zero clears every channel, alpha included.
            if (factor <= 0) {
                std::memset(c, 0, static_cast<size_t>(4 * n) * sizeof(T));
                return;
            }
            // Halving and quartering use a shift, which gives the same truncated result as the
            // multiply. Other factors truncate and clamp at full scale, so 8-bit 200 times 1.5
            // gives 255.
            const int shift = factor == 0.25f ? 2 : factor == 0.5f ? 1 : 0;
            for (int64_t i = 0; i < n; ++i, c += 4)
                for (int k = 0; k < 3; ++k)
                    c[k] = shift ? T(c[k] >> shift) : T(ksvimg::TruncToChannel(c[k] * factor, FullScale<T>()));
        }
    });
}

// Copies one channel into all four, alpha included, and channel numbers outside 0..3 do nothing.
// The chained assignment reads c[channel] before any store, so every channel index works.
void KSVImage::PutChannelsFromChannel(m_enum_channels channel)
{
    if (channel < 0 || channel > 3) return;
    const int64_t n = PixelCount(*this);
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        T* c = Channels<T>(*this);
        for (int64_t i = 0; i < n; ++i, c += 4) c[0] = c[1] = c[2] = c[3] = c[channel];
    });
}

namespace {

// A fill value in the channel type: truncation of v * full scale in double,
// clamped; floats as given.
template <typename T>
T FillValue(float v)
{
    // Integer values are truncated, so 0.5 at 8 bits gives 127.5, stored as 127. Values outside
    // 0..1 clamp.
    if constexpr (sizeof(T) == 4)
        return v;
    else
        return T(ksvimg::TruncToChannel(v * double(FullScale<T>()), FullScale<T>()));
}

}  // namespace

void KSVImage::FillChannels(float r, float g, float b, float a)
{
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        const T v[4] = {FillValue<T>(r), FillValue<T>(g), FillValue<T>(b), FillValue<T>(a)};
        T* c = Channels<T>(*this);
        // Row 0 is filled one pixel at a time, then every later row is copied whole from it.
        for (int x = 0; x < width; ++x) std::memcpy(c + 4 * static_cast<int64_t>(x), v, sizeof v);
        const size_t rowBytes = sizeof v * static_cast<size_t>(width);
        for (int y = 1; y < height; ++y) std::memcpy(c + 4 * static_cast<int64_t>(y) * width, c, rowBytes);
    });
}

// Sets one channel of every pixel and leaves the other three. Stepping by 4 from the channel's
// offset reaches the same channel of each pixel.
void KSVImage::FillChannel(m_enum_channels channel, float value)
{
    if (channel < 0 || channel > 3) return;
    const int64_t n = PixelCount(*this);
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        const T v = FillValue<T>(value);
        T* c = Channels<T>(*this) + channel;
        for (int64_t i = 0; i < n; ++i) c[4 * i] = v;
    });
}
