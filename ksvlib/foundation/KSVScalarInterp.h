#pragma once
// Scalar four-point interpolation shared by the vector and colour types.
// Both pass through p1 at t = 0 and p2 at t = 1; the caller rounds once.
#include "ksvlib/foundation/KSVHalf.h"

namespace ksvinterp {

// The plain four-point cubic (not a Catmull-Rom or Hermite spline);
// t squared is formed in float, the rest in double.
inline double Cubic(float t, double p0, double p1, double p2, double p3)
{
    const double a0 = p3 - p2 - p0 + p1;
    const double a1 = p0 - p1 - a0;
    const double a2 = p2 - p0;
    const double t2 = t * t;
    return p1 + (t * a0 * t2 + a1 * t2 + a2 * t);
}

// The uniform Catmull-Rom spline, in double.
inline double CatmullRom(float t, double p0, double p1, double p2, double p3)
{
    const double td = t;
    return p1 + 0.5 * td * ((p2 - p0) + td * ((2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) + td * (3.0 * (p1 - p2) + p3 - p0)));
}

// One of the kernels above, as a template argument.
using Kernel = double (*)(float t, double p0, double p1, double p2, double p3);

// One channel through kernel F, rounded once: a float channel to float, a
// half channel (read as float) back to a half.
template <Kernel F>
inline float Channel(float t, float p0, float p1, float p2, float p3)
{
    return static_cast<float>(F(t, p0, p1, p2, p3));
}
template <Kernel F>
inline KSVHalf Channel(float t, KSVHalf p0, KSVHalf p1, KSVHalf p2, KSVHalf p3)
{
    return KSVHalf(static_cast<float>(F(t, p0.ToFloat(), p1.ToFloat(), p2.ToFloat(), p3.ToFloat())));
}

}  // namespace ksvinterp
