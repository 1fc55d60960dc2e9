/*
 * Evaluates a periodic 128^3 tile as a continuous field. LoopSampler picks the interpolation
 * function, SampleInTime moves the sample point to a tile-driven place for each whole time step
 * and blends two steps, and BSplineDerivative gives a partial derivative of the quadratic
 * B-spline. Octaves scales position and time by 2^o and averages the octaves by weight. Every
 * method only reads tile, so the tile must not be regenerated while they run.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include "ksvlib/interp/KSVOctaves.h"
#include "ksvlib/interp/KSVTurbulence.h"

namespace {

// Masking with 127 wraps any integer, negative ones included, onto the periodic tile.
constexpr int M = KSVTurbulence::kTileMask;
// This wraps a layer index to a cell of the whole tile, so small layer numbers read its first
// cells.
constexpr uint32_t kLayerMask = KSVTurbulence::kTileCells - 1;

using Sampler = float (*)(const float*, const KSVVector3i&, const KSVVector3f&);

Sampler LoopSampler(KSVInterpolation::m_enum_type kind)
{
    // Any kind not listed gives null, and GetNoise then returns 0.
    switch (kind) {
    case KSVInterpolation::INTERPOLATION_LINEAR: return &KSVInterpolation::Trilinear_loop;
    case KSVInterpolation::INTERPOLATION_CUBIC: return &KSVInterpolation::Tricubic_loop;
    case KSVInterpolation::INTERPOLATION_CUBIC_CUT: return &KSVInterpolation::Tricubic_loop_cut;
    case KSVInterpolation::INTERPOLATION_CUBIC_LIN: return &KSVInterpolation::Tricubic_loop_lin;
    case KSVInterpolation::INTERPOLATION_CATMULLROM: return &KSVInterpolation::TriCatmullRom_loop;
    case KSVInterpolation::INTERPOLATION_CATMULLROM_CUT: return &KSVInterpolation::TriCatmullRom_loop_cut;
    case KSVInterpolation::INTERPOLATION_CATMULLROM_LIN: return &KSVInterpolation::TriCatmullRom_loop_lin;
    default: return nullptr;
    }
}

// Where time layer c lies in the tile: a large whole-cell stride plus a jitter
// of up to 128 cells read from the tile itself.
KSVVector3f LayerOffset(const float* tile, uint32_t c)
{
    const float cf = static_cast<float>(c);
    return KSVVector3f{3.0f * cf + 128.0f * tile[c & kLayerMask], 7.0f * cf + 128.0f * tile[(c + 3u) & kLayerMask],
                       cf + 128.0f * tile[(c + 7u) & kLayerMask]};
}

// Samples at the time's layer, blending into the next layer by the fraction.
// Layers count in 32-bit unsigned arithmetic, so whole steps are taken modulo
// 2^32; a negative, NaN or infinite time samples the position unshifted.
template <typename F>
float SampleInTime(const float* tile, const KSVVector3f& p, float time, F sample)
{
    if (!(time >= 0.0f) || !std::isfinite(time)) return sample(p);
    double whole;
    const float frac = static_cast<float>(std::modf(static_cast<double>(time), &whole));
    // Taking fmod by 2^32 first keeps the integer conversion in range for huge times, so whole
    // steps count modulo 2^32.
    const uint32_t w = static_cast<uint32_t>(static_cast<uint64_t>(std::fmod(whole, 4294967296.0)));
    // Layers are 17 apart. For time 2.25, w is 2, so the samples are layer 34 and layer 51, and
    // the result is s1 + 0.25 * (s2 - s1).
    const uint32_t c = 17u * w;
    const float s1 = sample(p + LayerOffset(tile, c));
    // A whole time needs no second layer.
    if (frac == 0.0f) return s1;
    const float s2 = sample(p + LayerOffset(tile, c + 17u));
    return static_cast<float>(static_cast<double>(s1) + static_cast<double>(frac) * (static_cast<double>(s2) - s1));
}

// Quadratic B-spline evaluation of the tile, differentiated along one axis.
float BSplineDerivative(const float* tile, const KSVVector3f& p, int axis)
{
    const float c[3] = {p.x, p.y, p.z};
    float w[3][3];
    int mid[3];
    for (int d = 0; d < 3; ++d) {
        if (!std::isfinite(c[d])) return 0.0f;  // no slope without a place
        // For example, x = 3.2 gives q = 2.7, m = 3 and s = 0.3, so the cells 2, 3 and 4 are read.
        const float q = c[d] - 0.5f;
        const float m = std::ceil(q);
        const float s = m - q;
        // The whole number m taken modulo the tile without an int overflow.
        mid[d] = static_cast<int>(std::fmod(static_cast<double>(m), 128.0));
        if (d == axis) {
            // For s = 0.3 the derivative weights are -0.3, -0.4 and 0.7. They always sum to 0, so
            // a constant tile has no slope.
            w[d][0] = -s;
            w[d][1] = 2.0f * s - 1.0f;
            w[d][2] = 1.0f - s;
        } else {
            // For s = 0.3 the smoothing weights are 0.045, 0.71 and 0.245, summing to 1.
            w[d][0] = s * s / 2.0f;
            w[d][2] = (1.0f - s) * (1.0f - s) / 2.0f;
            w[d][1] = 1.0f - w[d][0] - w[d][2];
        }
    }
    float result = 0.0f;
    for (int f = 0; f < 3; ++f) {
        const int x = (mid[0] + f - 1) & M;
        for (int g = 0; g < 3; ++g) {
            const int y = (mid[1] + g - 1) & M;
            for (int h = 0; h < 3; ++h) {
                const int z = (mid[2] + h - 1) & M;
                const float weight = w[0][f] * w[1][g] * w[2][h];
                // The layout is x fastest, then y, then z.
                result += weight * tile[x + 128 * (y + 128 * z)];
            }
        }
    }
    return result;
}

float Derivative(const float* tile, const KSVVector3f& position, float time, int axis)
{
    if (!tile) return 0.0f;
    return SampleInTime(tile, position, time,
                        [tile, axis](const KSVVector3f& q) { return BSplineDerivative(tile, q, axis); });
}

// Octave o at position and time times 2^o. No octave at all has no value:
// NaN (a caller that means "noise off" asks for no noise instead).
template <typename F>
float Octaves(const KSVVector3f& position, float time, int octaves, float persistence, F single)
{
    if (octaves <= 0) return std::numeric_limits<float>::quiet_NaN();
    return ksvinterp_detail::OctaveSum(octaves, persistence, 1.0f,
                                       [&](float f) { return single(position * f, time * f); });
}

}  // namespace

float KSVTurbulence::GetNoise(const KSVVector3f& position, float time,
                              KSVInterpolation::m_enum_type interpolation) const
{
    if (!tile) return 0.0f;
    const Sampler sampler = LoopSampler(interpolation);
    if (!sampler) return 0.0f;
    // The sampler treats the tile as 128 cells along each axis. res lives until this call returns,
    // so the lambda may hold it by reference.
    const KSVVector3i res{kTileSize, kTileSize, kTileSize};
    const float* cells = tile;
    return SampleInTime(cells, position, time,
                        [cells, sampler, &res](const KSVVector3f& q) { return sampler(cells, res, q); });
}

float KSVTurbulence::GetNoise(const KSVVector3f& position, float time, int octaves, float persistence,
                              KSVInterpolation::m_enum_type interpolation) const
{
    return Octaves(position, time, octaves, persistence,
                   [this, interpolation](const KSVVector3f& p, float t) { return GetNoise(p, t, interpolation); });
}

// Axis 0, 1 and 2 select x, y and z in BSplineDerivative.
float KSVTurbulence::GetNoiseDerivativeX(const KSVVector3f& p, float t) const { return Derivative(tile, p, t, 0); }
float KSVTurbulence::GetNoiseDerivativeY(const KSVVector3f& p, float t) const { return Derivative(tile, p, t, 1); }
float KSVTurbulence::GetNoiseDerivativeZ(const KSVVector3f& p, float t) const { return Derivative(tile, p, t, 2); }

float KSVTurbulence::GetNoiseDerivativeX(const KSVVector3f& position, float time, int octaves,
                                         float persistence) const
{
    // The position and the time are both scaled by the octave frequency before the derivative is
    // taken.
    return Octaves(position, time, octaves, persistence,
                   [this](const KSVVector3f& p, float t) { return Derivative(tile, p, t, 0); });
}
float KSVTurbulence::GetNoiseDerivativeY(const KSVVector3f& position, float time, int octaves,
                                         float persistence) const
{
    return Octaves(position, time, octaves, persistence,
                   [this](const KSVVector3f& p, float t) { return Derivative(tile, p, t, 1); });
}
float KSVTurbulence::GetNoiseDerivativeZ(const KSVVector3f& position, float time, int octaves,
                                         float persistence) const
{
    return Octaves(position, time, octaves, persistence,
                   [this](const KSVVector3f& p, float t) { return Derivative(tile, p, t, 2); });
}
