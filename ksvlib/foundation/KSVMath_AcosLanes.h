// Arc cosines of float cosines, rounded to float: four at a time, each bit
// for bit static_cast<float>(std::acos(static_cast<double>(c))).
//
// The lanes approximate acos in double (the classic rational form of asin
// on [0, 1/2], with the half-angle step beyond it) to within a few units in
// the last place of a double, and keep the float nearest the approximation
// y only where every value within y * 2^-40 of it rounds to the same float.
// The library's acos is documented to be within one unit in the last place
// of a double, far inside that guard, so it rounds to the same float; every
// other lane (a NaN, or a value close to the midpoint between two floats,
// about one in 2^15) takes std::acos itself.
#pragma once

#include <cmath>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

namespace ksvmath {

#if KSV_SSE2
namespace acoslanes {

// acos of two doubles in [-1, 1] (an approximation, see above).
inline __m128d Approx(__m128d x)
{
    const __m128d half = _mm_set1_pd(0.5), one = _mm_set1_pd(1.0);
    const __m128d signBit = _mm_set1_pd(-0.0);
    const __m128d ax = _mm_andnot_pd(signBit, x);
    const __m128d big = _mm_cmpgt_pd(ax, half);
    // Beyond 1/2: acos |x| = 2 asin s with s = sqrt((1 - |x|) / 2).
    const __m128d zBig = _mm_mul_pd(_mm_sub_pd(one, ax), half);
    const __m128d z = _mm_or_pd(_mm_and_pd(big, zBig), _mm_andnot_pd(big, _mm_mul_pd(x, x)));
    const __m128d s = _mm_or_pd(_mm_and_pd(big, _mm_sqrt_pd(zBig)), _mm_andnot_pd(big, x));
    // asin s = s + s r(z), r = z p(z) / q(z), z = s^2.
    auto poly = [z](double c0, double c1, double c2, double c3, double c4, double c5) {
        __m128d p = _mm_set1_pd(c5);
        p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(c4));
        p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(c3));
        p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(c2));
        p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(c1));
        return _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(c0));
    };
    const __m128d p = _mm_mul_pd(z, poly(1.66666666666666657415e-01, -3.25565818622400915405e-01,
                                          2.01212532134862925881e-01, -4.00555345006794114027e-02,
                                          7.91534994289814532176e-04, 3.47933107596021167570e-05));
    const __m128d q = poly(1.0, -2.40339491173441421878e+00, 2.02094576023350569471e+00,
                           -6.88283971605453293030e-01, 7.70381505559019352791e-02, 0.0);
    const __m128d as = _mm_add_pd(s, _mm_mul_pd(s, _mm_div_pd(p, q)));
    // Up to 1/2: pi/2 - asin x; beyond: 2 asin s, or pi minus that below 0.
    const __m128d small = _mm_sub_pd(_mm_set1_pd(1.5707963267948966), as);
    const __m128d twice = _mm_add_pd(as, as);
    const __m128d negative = _mm_cmplt_pd(x, _mm_setzero_pd());
    const __m128d large =
        _mm_or_pd(_mm_and_pd(negative, _mm_sub_pd(_mm_set1_pd(3.141592653589793), twice)), _mm_andnot_pd(negative, twice));
    return _mm_or_pd(_mm_and_pd(big, large), _mm_andnot_pd(big, small));
}

// The floats of y * (1 - 2^-40) and y * (1 + 2^-40) (y >= 0), as four lanes
// from two pairs.
inline void Bounds(__m128d y01, __m128d y23, __m128& lo, __m128& hi)
{
    const __m128d down = _mm_set1_pd(1.0 - 0x1p-40), up = _mm_set1_pd(1.0 + 0x1p-40);
    lo = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(y01, down)), _mm_cvtpd_ps(_mm_mul_pd(y23, down)));
    hi = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(y01, up)), _mm_cvtpd_ps(_mm_mul_pd(y23, up)));
}

}  // namespace acoslanes

// float(std::acos(double(c))) of four floats c in [-1, 1] or NaN (what a
// clamped cosine holds), bit for bit.
inline __m128 AcosToFloat4(__m128 c)
{
    const __m128d y01 = acoslanes::Approx(_mm_cvtps_pd(c));
    const __m128d y23 = acoslanes::Approx(_mm_cvtps_pd(_mm_movehl_ps(c, c)));
    __m128 lo, hi;
    acoslanes::Bounds(y01, y23, lo, hi);
    // A NaN compares unequal to itself.
    int near = 0xf & ~_mm_movemask_ps(_mm_cmpeq_ps(lo, hi));
    if (__builtin_expect(near == 0, 1)) return lo;
    alignas(16) float in[4], out[4];
    _mm_store_ps(in, c);
    _mm_store_ps(out, lo);
    for (; near; near &= near - 1) {
        const int lane = __builtin_ctz(near);
        out[lane] = static_cast<float>(std::acos(static_cast<double>(in[lane])));
    }
    return _mm_load_ps(out);
}
#endif

// Whether the four lanes above are built here: without SSE2 every lane
// takes std::acos (the plain twin), so none is ever handed back.
#if KSV_SSE2
constexpr bool kAcosLanesBuilt = true;
#else
constexpr bool kAcosLanesBuilt = false;
#endif

// The same on arrays (for tests): out[i] for the four c[i]; returns how many
// lanes took std::acos (all four without SSE2).
inline int AcosToFloat4(const float* c, float* out)
{
#if KSV_SSE2
    const __m128 v = _mm_loadu_ps(c);
    const __m128d y01 = acoslanes::Approx(_mm_cvtps_pd(v));
    const __m128d y23 = acoslanes::Approx(_mm_cvtps_pd(_mm_movehl_ps(v, v)));
    __m128 lo, hi;
    acoslanes::Bounds(y01, y23, lo, hi);
    _mm_storeu_ps(out, AcosToFloat4(v));
    return __builtin_popcount(0xf & ~_mm_movemask_ps(_mm_cmpeq_ps(lo, hi)));
#else
    for (int i = 0; i < 4; ++i) out[i] = static_cast<float>(std::acos(static_cast<double>(c[i])));
    return 4;
#endif
}

}  // namespace ksvmath
