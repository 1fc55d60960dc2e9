#pragma once
// Internal to the curve sources: the kernels that blend the values of four
// consecutive control points (a, b, c, d) between b (t = 0) and c (t = 1).
// Kernel 20 is the straight blend of b and c, 40 the four-point cubic, 50 the
// Catmull-Rom spline; every other kind holds b (the step behaviour).
#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVScalarInterp.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/interp/KSVInterpolation.h"

namespace ksvcurve {

constexpr float kTiny = 1e-15f;

// v / |v|, or `fallback` when v is shorter than kTiny.
inline KSVVector3f NormalisedOr(const KSVVector3f& v, const KSVVector3f& fallback)
{
    const float len = v.Length();
    if (len < kTiny) return fallback;
    return KSVVector3f{v.x / len, v.y / len, v.z / len};
}

inline bool IsSmoothKernel(int kernel)
{
    return kernel == KSVInterpolation::INTERPOLATION_LINEAR || kernel == KSVInterpolation::INTERPOLATION_CUBIC ||
           kernel == KSVInterpolation::INTERPOLATION_CATMULLROM;
}

inline KSVVector3f Blend(int kernel, float t, const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c,
                         const KSVVector3f& d)
{
    KSVVector3f r = b;
    if (kernel == KSVInterpolation::INTERPOLATION_LINEAR)
        r = b + (c - b) * t;
    else if (kernel == KSVInterpolation::INTERPOLATION_CUBIC)
        r.InterpolateCubic(t, a, b, c, d);
    else if (kernel == KSVInterpolation::INTERPOLATION_CATMULLROM)
        r.InterpolateCatmullRom(t, a, b, c, d);
    return r;
}

inline KSVColor4f Blend(int kernel, float t, const KSVColor4f& a, const KSVColor4f& b, const KSVColor4f& c,
                        const KSVColor4f& d)
{
    KSVColor4f r = b;
    if (kernel == KSVInterpolation::INTERPOLATION_LINEAR)
        r = KSVColor4f{b.r + (c.r - b.r) * t, b.g + (c.g - b.g) * t, b.b + (c.b - b.b) * t, b.a + (c.a - b.a) * t};
    else if (kernel == KSVInterpolation::INTERPOLATION_CUBIC)
        r.InterpolateCubic(t, a, b, c, d);
    else if (kernel == KSVInterpolation::INTERPOLATION_CATMULLROM)
        r.InterpolateCatmullRom(t, a, b, c, d);
    return r;
}

// Scalars (radius, roll) with the same formulas, in double.
inline float Blend(int kernel, float t, float a, float b, float c, float d)
{
    if (kernel == KSVInterpolation::INTERPOLATION_LINEAR)
        return static_cast<float>(static_cast<double>(b) + (static_cast<double>(c) - b) * t);
    if (kernel == KSVInterpolation::INTERPOLATION_CUBIC) return static_cast<float>(ksvinterp::Cubic(t, a, b, c, d));
    if (kernel == KSVInterpolation::INTERPOLATION_CATMULLROM)
        return static_cast<float>(ksvinterp::CatmullRom(t, a, b, c, d));
    return b;
}

}  // namespace ksvcurve
