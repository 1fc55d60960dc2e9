#pragma once
// Small image fixtures and pixel accessors the image tests share.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ksvlib/image/KSVImage.h"

namespace imgtest {

using Px8 = std::array<uint8_t, 4>;

// An 8-bit image of w x h pixels filled row by row from px (cycled when shorter).
inline void Make8(KSVImage& img, int w, int h, std::initializer_list<Px8> px)
{
    ASSERT_EQ(img.Set(w, h, KSVImage::bitDepth8, "fixture", 1), 0);
    std::vector<Px8> v(px);
    for (int64_t i = 0; i < int64_t(w) * h; ++i) std::memcpy(img.pixels + 4 * i, v[i % v.size()].data(), 4);
}

// A deterministic 8-bit pattern with runs and noise, so encoders meet both.
inline void MakePattern8(KSVImage& img, int w, int h, uint32_t seed = 1)
{
    ASSERT_EQ(img.Set(w, h, KSVImage::bitDepth8, "pattern", 0), 0);
    uint32_t s = seed;
    for (int64_t i = 0; i < int64_t(w) * h; ++i) {
        s = s * 1664525u + 1013904223u;
        uint8_t* p = img.pixels + 4 * i;
        if ((i / 7) % 3 == 0) {
            p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255;  // runs
        } else {
            p[0] = uint8_t(s >> 24), p[1] = uint8_t(s >> 16), p[2] = uint8_t(s >> 8), p[3] = uint8_t(s);
        }
    }
}

inline Px8 At8(const KSVImage& img, int x, int y)
{
    Px8 p;
    std::memcpy(p.data(), img.pixels + 4 * (int64_t(y) * img.width + x), 4);
    return p;
}

inline void Put8(KSVImage& img, int x, int y, Px8 p)
{
    std::memcpy(img.pixels + 4 * (int64_t(y) * img.width + x), p.data(), 4);
}

template <typename T>
T* Chan(KSVImage& img, int x, int y)
{
    return reinterpret_cast<T*>(img.pixels) + 4 * (int64_t(y) * img.width + x);
}

inline bool SamePixels(const KSVImage& a, const KSVImage& b)
{
    return a.width == b.width && a.height == b.height && a.bitDepth == b.bitDepth && a.pixels && b.pixels &&
           std::memcmp(a.pixels, b.pixels, size_t(a.GetPixelBytes())) == 0;
}

}  // namespace imgtest
