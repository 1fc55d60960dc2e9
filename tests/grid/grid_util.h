#pragma once
// Small grids and cell access shared by the grid tests.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/grid/storage/KSVGrid.h"

namespace gridtest {

using Depth = KSVGrid::m_enum_bitDepths;
constexpr Depth kDepths[3] = {KSVGrid::bitDepth8, KSVGrid::bitDepth16, KSVGrid::bitDepth32};

inline int64_t Index(const KSVGrid& g, int x, int y, int z) { return x + int64_t(g.resolution.x) * y + g.sliceXY * z; }

// A cell as float, by the grid's depth.
inline float At(const KSVGrid& g, int64_t i)
{
    switch (g.bitDepth) {
    case 1: return static_cast<const int8_t*>(g.cells)[i];
    case 2: return static_cast<const KSVHalf*>(g.cells)[i].ToFloat();
    default: return static_cast<const float*>(g.cells)[i];
    }
}
inline float At(const KSVGrid& g, int x, int y, int z) { return At(g, Index(g, x, y, z)); }

// Writes a value into a cell through the depth's conversion (8-bit: truncated).
inline void Poke(KSVGrid& g, int64_t i, float v)
{
    switch (g.bitDepth) {
    case 1: static_cast<int8_t*>(g.cells)[i] = static_cast<int8_t>(v); break;
    case 2: static_cast<KSVHalf*>(g.cells)[i] = KSVHalf(v); break;
    default: static_cast<float*>(g.cells)[i] = v; break;
    }
}
inline void Poke(KSVGrid& g, int x, int y, int z, float v) { Poke(g, Index(g, x, y, z), v); }

inline uint16_t HalfBits(const KSVGrid& g, int64_t i) { return static_cast<const KSVHalf*>(g.cells)[i].bits; }
inline uint32_t FloatBits(const KSVGrid& g, int64_t i)
{
    uint32_t u;
    std::memcpy(&u, static_cast<const float*>(g.cells) + i, 4);
    return u;
}

// A grid of the given layout whose cells hold `values` in index order.
inline void Fill(KSVGrid& g, KSVVector3i res, Depth depth, const std::vector<float>& values)
{
    ASSERT_EQ(g.Set(res, depth, nullptr, true, false), 0);
    for (size_t i = 0; i < values.size(); ++i) Poke(g, int64_t(i), values[i]);
}

inline void FillConstant(KSVGrid& g, KSVVector3i res, Depth depth, float v)
{
    ASSERT_EQ(g.Set(res, depth, nullptr, false, false), 0);
    for (int64_t i = 0; i < g.cellCount; ++i) Poke(g, i, v);
}

// Varied values in the depth's range, some of them special (NaN, -0, large).
inline void FillRandom(KSVGrid& g, KSVVector3i res, Depth depth, unsigned seed)
{
    ASSERT_EQ(g.Set(res, depth, nullptr, false, false), 0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(depth == 1 ? -120.0f : -3.0f, depth == 1 ? 120.0f : 3.0f);
    for (int64_t i = 0; i < g.cellCount; ++i) {
        float v = u(rng);
        if (depth != 1) {
            if (i % 17 == 3) v = -0.0f;
            if (i % 29 == 5) v = std::nanf("");
            if (i % 31 == 7) v = 1e4f;
        }
        Poke(g, i, v);
    }
}

inline std::vector<float> Values(const KSVGrid& g)
{
    std::vector<float> v(static_cast<size_t>(g.cellCount));
    for (int64_t i = 0; i < g.cellCount; ++i) v[size_t(i)] = At(g, i);
    return v;
}

// Same layout and the same cell bytes.
inline bool SameCells(const KSVGrid& a, const KSVGrid& b)
{
    return a.resolution == b.resolution && a.bitDepth == b.bitDepth &&
           std::memcmp(a.cells, b.cells, size_t(a.cellCount * a.bitDepth)) == 0;
}

// A control with only a sphere falloff.
inline KSVGrid::__ControlStruct Sphere(KSVVector3f centre, float radius, float amount, int falloff = 0,
                                       bool invert = false)
{
    KSVGrid::__ControlStruct c;
    c.sphereAmount = amount;
    c.sphereCentre = centre;
    c.sphereRadius = radius;
    c.sphereRadiusSq = radius * radius;
    c.sphereInvRadius = radius > 0 ? 1.0f / radius : 0.0f;
    c.sphereFalloff = falloff;
    c.sphereInvert = invert ? 1 : 0;
    return c;
}

// The built-in simplex noise on a control: two octaves of persistence 0.5,
// unit scale, the given frequency, shaped 0..1 with gamma 1.
inline void UseBuiltinNoise(KSVGrid::__ControlStruct& c, KSVVector3f frequency)
{
    c.noiseBuiltin = 1;
    c.noiseOctaves = 2;
    c.noisePersistence = 0.5f;
    c.noiseScale = {1, 1, 1};
    c.noiseFrequency = frequency;
    c.noiseLow = 0.0f;
    c.noiseHigh = 1.0f;
    c.noiseGamma = 1.0f;
}

// Runs f once on the calling thread (mode 0) and threaded (mode 1) with teams
// of several sizes; f gets the team size (0 for the calling thread).
template <class F>
void OverThreadCounts(KSVGrid& g, F f)
{
    const int saved = omp_get_max_threads();
    g.threadingMode = 0;
    f(0);
    g.threadingMode = 1;
    for (int t : {1, 2, 3, 7}) {
        omp_set_num_threads(t);
        f(t);
    }
    omp_set_num_threads(saved);
    g.threadingMode = 0;
}

}  // namespace gridtest
