// Mirroring, halving, shrinking in x, dithering and the HSV colour key.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_Internal.h"

using ksvimg::Channels;
using ksvimg::DispatchDepth;
using ksvimg::FullScale;
using ksvimg::PixelCount;

namespace {

// Shrinks a block to `bytes`; a refused or failed shrink keeps the larger block.
template <typename T>
void ShrinkBlock(KSVMemory& memory, T*& block, int64_t bytes)
{
    void* p = block;
    if (ksvmem::Realloc(memory, &p, bytes)) block = static_cast<T*>(p);
}

// Row y exchanged with row h - 1 - y, in place (no scratch row needed).
template <typename T>
void MirrorRows(T* data, int64_t rowValues, int h)
{
    // Only h / 2 pairs are swapped, so an odd height leaves its middle row in place, e.g. h 5
    // swaps rows 0 with 4 and 1 with 3.
    for (int y = 0; y < h / 2; ++y)
        std::swap_ranges(data + y * rowValues, data + (y + 1) * rowValues, data + (int64_t(h) - 1 - y) * rowValues);
}

// Every row reversed, in groups of `group` values.
template <typename T>
void MirrorColumns(T* data, int w, int h, int group)
{
    for (int y = 0; y < h; ++y) {
        T* row = data + int64_t(y) * w * group;
        // group keeps one pixel's values together; an odd width leaves the centre pixel in place.
        for (int a = 0, b = w - 1; a < b; ++a, --b)
            std::swap_ranges(row + int64_t(a) * group, row + int64_t(a + 1) * group, row + int64_t(b) * group);
    }
}

}  // namespace

void KSVImage::FlipHV(unsigned char horizontal, unsigned char vertical)
{
    if (!pixels) return;
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        // The z buffer is mirrored the same way below, so depth stays aligned with colour.
        if (horizontal) MirrorColumns(Channels<T>(*this), width, height, 4);
        if (vertical) MirrorRows(Channels<T>(*this), 4 * int64_t(width), height);
    });
    if (zBuffer) {
        if (horizontal) MirrorColumns(zBuffer, width, height, 1);
        if (vertical) MirrorRows(zBuffer, width, height);
    }
}

void KSVImage::ResampleToQuarterSize()
{
    // An odd last row or column is dropped: 5 x 3 becomes 2 x 1.
    if (!pixels || width < 2 || height < 2) return;
    const int nw = width / 2, nh = height / 2;
    const int64_t rowValues = 4 * int64_t(width);
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        T* c = Channels<T>(*this);
        T* out = c;  // every write lands at or before the values still to be read
        for (int y = 0; y < nh; ++y) {
            const T* a = c + 2 * int64_t(y) * rowValues;
            const T* b = a + rowValues;
            for (int x = 0; x < nw; ++x, a += 8, b += 8, out += 4) {
                for (int k = 0; k < 4; ++k) {
                    // Integer averages sum in 32 bits and truncate, e.g. 1, 2, 2, 2 gives 7 >> 2 =
                    // 1.
                    if constexpr (sizeof(T) == 4)
                        out[k] = (a[k] + a[k + 4] + b[k] + b[k + 4]) * 0.25f;
                    else
                        out[k] = T((uint32_t(a[k]) + a[k + 4] + b[k] + b[k + 4]) >> 2);
                }
            }
        }
    });
    if (zBuffer) {
        // Depth keeps the top-left sample of each 2 x 2 block, not an average; each write at y *
        // nw + x lies at or before its read at 2y * width + 2x.
        for (int y = 0; y < nh; ++y)
            for (int x = 0; x < nw; ++x)
                zBuffer[int64_t(y) * nw + x] = zBuffer[2 * int64_t(y) * width + 2 * x];
    }
    // The size is updated first because PixelCount gives the byte counts for the shrinks.
    width = nw;
    height = nh;
    ShrinkBlock(memory, pixels, PixelCount(*this) * 4 * bitDepth);
    if (zBuffer) ShrinkBlock(memory, zBuffer, PixelCount(*this) * int64_t(sizeof(float)));
}

unsigned char KSVImage::ScaleInX(int newWidth)
{
    // Only shrinking is done: a larger width or a missing block returns 0.
    if (!pixels || newWidth < 1 || newWidth > width) return 0;
    if (newWidth == width) return 1;
    // Each final step shrinks by a ratio of at most 2.
    while (newWidth < width / 2) ScaleInX(width / 2);
    if (newWidth == width) return 1;
    const float r = float(width) / float(newWidth);
    const int n = newWidth;
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        T* c = Channels<T>(*this);
        for (int i = 0; i < height; ++i) {
            const T* src = c + 4 * int64_t(i) * width;
            T* dst = c + 4 * int64_t(i) * n;  // at or before every value still to be read
            for (int j = 0; j < n; ++j) {
                const double l = j * double(r);
                const int k = static_cast<int>(std::floor(l));
                const int k1 = std::min(k + 1, width - 1);
                const double t = 1 - (l - k);
                T v[4];
                for (int ch = 0; ch < 4; ++ch) {
                    // Output j blends source k and k1 with weights t and r - t over r: with r
                    // 1.25, j 1 gives l 1.25 and t 0.75, so 0.6 of pixel 1 and 0.4 of pixel 2; k1
                    // clamps at the last column.
                    const double o = (src[4 * k + ch] * t + src[4 * k1 + ch] * (r - t)) / r;
                    if constexpr (sizeof(T) == 4)
                        v[ch] = float(o);
                    else
                        v[ch] = T(ksvimg::TruncToChannel(o, FullScale<T>()));
                }
                std::memcpy(dst + 4 * j, v, sizeof v);
            }
        }
    });
    if (zBuffer) {
        for (int i = 0; i < height; ++i)
            for (int j = 0; j < n; ++j)
                zBuffer[int64_t(i) * n + j] =
                    zBuffer[int64_t(i) * width + static_cast<int>(std::floor(j * double(r)))];
    }
    width = n;
    ShrinkBlock(memory, pixels, PixelCount(*this) * 4 * bitDepth);
    if (zBuffer) ShrinkBlock(memory, zBuffer, PixelCount(*this) * int64_t(sizeof(float)));
    return 1;
}

namespace {

// Floyd-Steinberg error diffusion of one plane to the values 0 and 255.
void Dither(uint8_t* plane, int w, int h)
{
    auto add = [](uint8_t& v, int e) { v = uint8_t(std::clamp(int(v) + e, 0, 255)); };
    for (int y = 0; y < h; ++y) {
        uint8_t* row = plane + int64_t(y) * w;
        uint8_t* below = y + 1 < h ? row + w : nullptr;
        for (int x = 0; x < w; ++x) {
            const int old = row[x];
            // Thresholds at 128 and spreads the error right and below by 7, 3, 5 and 1 sixteenths,
            // truncated: an error of 100 adds 43, 18, 31 and 6.
            const int now = old < 128 ? 0 : 255;
            const int e = old - now;
            row[x] = uint8_t(now);
            if (x + 1 < w) add(row[x + 1], e * 7 / 16);
            if (below) {
                if (x > 0) add(below[x - 1], e * 3 / 16);
                add(below[x], e * 5 / 16);
                if (x + 1 < w) add(below[x + 1], e / 16);
            }
        }
    }
}

}  // namespace

int KSVImage::ConvertToMonochrome(bool grey)
{
    // Returns kInvalidState without pixels and kMemory when the scratch planes cannot be
    // allocated.
    if (!pixels) return ksverr::kInvalidState;
    const int64_t n = PixelCount(*this);
    // grey builds one plane from the channel average; otherwise R, G and B each get a plane at
    // offset k * n, dithered separately.
    const int planes = grey ? 1 : 3;
    uint8_t* plane = ksvmem::Alloc<uint8_t>(memory, n * planes);
    if (!plane) return ksverr::kMemory;
    // 84.99991f (bits 0x42A9FFF4): (R + G + B) / 3 on a 0..255 scale, just below an exact third.
    float greyScale;
    const uint32_t greyBits = 0x42A9FFF4u;
    std::memcpy(&greyScale, &greyBits, sizeof greyScale);
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        const T* c = Channels<T>(*this);
        for (int64_t i = 0; i < n; ++i, c += 4) {
            if (grey) {
                if constexpr (sizeof(T) == 1)
                    plane[i] = uint8_t((c[0] + c[1] + c[2]) / 3);
                else if constexpr (sizeof(T) == 2)
                    plane[i] = uint8_t((uint32_t(c[0]) + c[1] + c[2]) / 768);
                else
                    plane[i] = uint8_t(ksvimg::TruncToChannel((c[0] + c[1] + c[2]) * greyScale, 255));
            } else {
                for (int k = 0; k < 3; ++k) {
                    if constexpr (sizeof(T) == 1)
                        plane[k * n + i] = c[k];
                    else if constexpr (sizeof(T) == 2)
                        plane[k * n + i] = uint8_t(c[k] >> 8);
                    else
                        plane[k * n + i] = uint8_t(ksvimg::TruncToChannel(c[k] * 255.0f, 255));
                }
            }
        }
        for (int k = 0; k < planes; ++k) Dither(plane + k * n, width, height);
        T* d = Channels<T>(*this);
        // Only the three colour channels are written, alpha stays; a dithered 255 becomes 65280 in
        // 16-bit images and 1.0 in float ones.
        for (int64_t i = 0; i < n; ++i, d += 4) {
            for (int k = 0; k < 3; ++k) {
                const uint8_t v = plane[(grey ? 0 : k) * n + i];
                if constexpr (sizeof(T) == 1)
                    d[k] = v;
                else if constexpr (sizeof(T) == 2)
                    d[k] = uint16_t(v << 8);
                else
                    d[k] = v / 255.0f;
            }
        }
    });
    ksvmem::Free(memory, plane);
    return 0;
}

int KSVImage::Filter(short hue, short saturation, short value, short hueTolerance, short saturationTolerance,
                     short valueTolerance, int minCount, int minCount2, KSVImage* source, int& minX, int& minY,
                     int& maxX, int& maxY)
{
    // The box starts empty (min at the size, max at -1) and stays so when nothing passes, and also
    // for non-8-bit images, which return 0 untouched.
    minX = width;
    minY = height;
    maxX = maxY = -1;
    if (!pixels) return ksverr::kInvalidState;
    // A separate source must match size and depth; without one the image filters itself, each
    // pixel read before its channels are overwritten.
    if (source &&
        (!source->pixels || source->width != width || source->height != height || source->bitDepth != bitDepth))
        return ksverr::kIllegalParameter;
    if (bitDepth != bitDepth8) return 0;
    if (!source) source = this;

    // Pass 1: channel 0 marks the close pixels, channel 1 the near ones.
    const int centre = hue > 90 ? hue - 180 : hue;
    const int64_t n = PixelCount(*this);
    const uint8_t* s = source->pixels;
    uint8_t* d = pixels;
    for (int64_t i = 0; i < n; ++i, s += 4, d += 4) {
        const int H = s[0], S = s[1], V = s[2];
        int dH = std::abs(centre - H);
        if (dH > 2 * hueTolerance) dH = std::abs(centre + 180 - H);
        const int dS = std::abs(saturation - S), dV = std::abs(value - V);
        // near uses doubled tolerances and close also needs the plain ones, so every close pixel
        // is near.
        const bool near = dH <= 2 * hueTolerance && dS <= 2 * saturationTolerance && dV <= 2 * valueTolerance;
        const bool close = near && dH <= hueTolerance && dS <= saturationTolerance && dV <= valueTolerance;
        // Marks of 128 let pass 2 count them by shifting the 3 x 3 sum right 7 bits: 9 marks sum
        // to 1152, which gives 9.
        d[0] = close ? 128 : 0;
        d[1] = near ? 128 : 0;
        d[2] = 0;
    }

    // Pass 2: pixels with enough marked neighbours (themselves included).
    const int64_t row = 4 * int64_t(width);
    // The one-pixel border is never tested, so it cannot enter the box.
    for (int y = 1; y <= height - 2; ++y) {
        for (int x = 1; x <= width - 2; ++x) {
            const uint8_t* c = pixels + int64_t(y) * row + 4 * int64_t(x);
            int s0 = 0, s1 = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const uint8_t* q = c + dy * row + 4 * dx;
                    s0 += q[0];
                    s1 += q[1];
                }
            if ((s0 >> 7) >= minCount && (s1 >> 7) >= minCount2) {
                minX = std::min(minX, x);
                minY = std::min(minY, y);
                maxX = std::max(maxX, x);
                maxY = std::max(maxY, y);
                // Passing pixels get 255 in channel 2; the counts read only channels 0 and 1, so
                // earlier hits do not change later counts.
                pixels[int64_t(y) * row + 4 * int64_t(x) + 2] = 255;
            }
        }
    }
    return 0;
}
