// Reading pixels and channel statistics.
#include <algorithm>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_Internal.h"

using ksvimg::Channels;
using ksvimg::DispatchDepth;
using ksvimg::PixelCount;

// Out-of-range coordinates or a missing pixel block leave the result all zero, alpha included.
KSVColor4f& KSVImage::GetPixelRGBA(int x, int y, KSVColor4f& colour) const
{
    colour = {0, 0, 0, 0};
    if (!pixels || x < 0 || y < 0 || x >= width || y >= height) return colour;
    // Channels are interleaved four per pixel, so pixel (x, y) starts at value 4 * (y * width +
    // x); the 64-bit product keeps large images from overflowing int.
    const int64_t k = 4 * (static_cast<int64_t>(y) * width + x);
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        const T* c = Channels<T>(*this) + k;
        // Integer channels map to 0..1 by their full scale, e.g. a 16-bit 32768 gives about 0.5;
        // float channels pass through unscaled, so values outside 0..1 come back as stored.
        const float scale = sizeof(T) == 1 ? 1.0f / 255 : sizeof(T) == 2 ? 1.0f / 65535 : 1.0f;
        colour = {c[0] * scale, c[1] * scale, c[2] * scale, c[3] * scale};
    });
    return colour;
}

// Fills the 8-bit, 16-bit and float copies of the colour from whichever one the image stores, plus
// z when a depth buffer exists; outside the image the record is left as it was.
void KSVImage::GetPixelRGBAZ(__PlotStruct& p) const
{
    if (!pixels || p.x < 0 || p.y < 0 || p.x >= width || p.y >= height) return;
    const int64_t i = static_cast<int64_t>(p.y) * width + p.x;
    const int64_t k = 4 * i;
    for (int c = 0; c < 4; ++c) {
        if (bitDepth == bitDepth8) {
            const uint8_t v = pixels[k + c];
            p.rgba8[c] = v;
            p.rgbaF[c] = v * (1.0f / 255);
            // Widening by shift maps 255 to 65280, not 65535, and narrowing from 16 bits keeps
            // only the high byte.
            p.rgba16[c] = uint16_t(v << 8);
        } else if (bitDepth == bitDepth16) {
            const uint16_t v = Channels<uint16_t>(*this)[k + c];
            p.rgba16[c] = v;
            p.rgbaF[c] = v * (1.0f / 65535);
            p.rgba8[c] = uint8_t(v >> 8);
        } else {
            const float v = Channels<float>(*this)[k + c];
            p.rgbaF[c] = v;
            p.rgba16[c] = uint16_t(ksvimg::FloatToChannelTrunc(v, 65535));
            p.rgba8[c] = uint8_t(ksvimg::FloatToChannelTrunc(v, 255));
        }
    }
    if (zBuffer) p.z = zBuffer[i];
}

namespace {

// Calls f(value) for every stored value of the channel, as a float; false
// when the image or the channel offers none.
template <typename F>
bool ForChannel(const KSVImage& img, KSVImage::m_enum_channels channel, F f)
{
    if (!img.pixels || channel < 0 || channel > 4) return false;
    const int64_t n = PixelCount(img);
    // Depth comes from the separate z buffer, one float per pixel, rather than from the
    // interleaved colour block.
    if (channel == KSVImage::channelZ) {
        if (!img.zBuffer) return false;
        for (int64_t i = 0; i < n; ++i) f(img.zBuffer[i]);
        return true;
    }
    DispatchDepth(img, [&](auto tag) {
        using T = decltype(tag);
        // Colour channels are read at stride 4, starting at the channel's offset inside the first
        // pixel.
        const T* c = Channels<T>(img) + channel;
        for (int64_t i = 0; i < n; ++i) f(static_cast<float>(c[4 * i]));
    });
    return true;
}

}  // namespace

void KSVImage::GetChannelMinMax(m_enum_channels channel, float& min, float& max) const
{
    // When ForChannel yields nothing (no pixels, no z buffer or a channel outside 0..4) both stay
    // 0; otherwise the first value seeds both.
    min = 0;
    max = 0;
    bool first = true;
    ForChannel(*this, channel, [&](float v) {
        if (first) {
            min = max = v;
            first = false;
        } else {
            if (v < min) min = v;
            if (v > max) max = v;
        }
    });
}

void KSVImage::GetChannelMinMaxMax2(m_enum_channels channel, float& min, float& max, float& max2) const
{
    // A second pass finds the largest value strictly below max, e.g. values 1, 3, 3, 2 give min 1,
    // max 3, max2 2; when every value equals max, max2 stays at min.
    GetChannelMinMax(channel, min, max);
    max2 = min;
    const float top = max;
    ForChannel(*this, channel, [&](float v) {
        if (v < top && v > max2) max2 = v;
    });
}

int KSVImage::GetRegionAverageRGBA(int x0, int y0, int x1, int y1, float& r, float& g, float& b, float& a) const
{
    r = g = b = a = 0;
    if (!pixels) return ksverr::kInvalidState;
    // Corners may come in either order; a rectangle wholly outside the image returns 0 with all
    // four averages at zero.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    if (x1 < 0 || y1 < 0 || x0 >= width || y0 >= height) return 0;
    const int cx0 = std::max(x0, 0), cx1 = std::min(x1, width - 1);
    const int cy0 = std::max(y0, 0), cy1 = std::min(y1, height - 1);
    double sum[4] = {0, 0, 0, 0};
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        for (int y = cy0; y <= cy1; ++y) {
            const T* c = Channels<T>(*this) + 4 * (static_cast<int64_t>(y) * width + cx0);
            for (int x = cx0; x <= cx1; ++x, c += 4)
                for (int k = 0; k < 4; ++k) sum[k] += c[k];
        }
    });
    // Pixels of the rectangle outside the image count as 0.
    const double count = (static_cast<double>(x1) - x0 + 1) * (static_cast<double>(y1) - y0 + 1);
    // Example: 8-bit, rectangle (-1, 0)-(0, 0) with red 200 at (0, 0) gives sum 200, count 2 and r
    // = 200 / 2 / 255, about 0.39.
    const double full = bitDepth == bitDepth8 ? 255.0 : bitDepth == bitDepth16 ? 65535.0 : 1.0;
    r = static_cast<float>(sum[0] / count / full);
    g = static_cast<float>(sum[1] / count / full);
    b = static_cast<float>(sum[2] / count / full);
    a = static_cast<float>(sum[3] / count / full);
    return 0;
}
