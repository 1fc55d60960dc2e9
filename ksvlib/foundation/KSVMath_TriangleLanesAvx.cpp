// The eight-lane point-triangle distance, built for AVX (see the build
// file); called only where the level (KSVCpu.h) is AVX or above. Shares no inline function
// with the rest of the library: it includes nothing of it but the lane
// header.
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVMath_TriangleLanes.h"

#if defined(__AVX__)
namespace {

struct Lanes8
{
    using F = __m256;
    static constexpr int kLanes = 8;
    static F Set(float v) { return _mm256_set1_ps(v); }
    static F Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F Div(F a, F b) { return _mm256_div_ps(a, b); }
    static F And(F a, F b) { return _mm256_and_ps(a, b); }
    static F Or(F a, F b) { return _mm256_or_ps(a, b); }
    static F AndNot(F m, F b) { return _mm256_andnot_ps(m, b); }
    static F Xor(F a, F b) { return _mm256_xor_ps(a, b); }
    static F Pick(F m, F a, F b) { return _mm256_or_ps(_mm256_and_ps(m, a), _mm256_andnot_ps(m, b)); }
    static F Le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static F Ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static F Lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static F Gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static F Unordered(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
};

}  // namespace

bool ksvmath_lanes::DistancesAvx(const float* const a[8], const float* const b[8], const float* const c[8],
                                 const float p[3], float* out)
{
    __m256 rows[kRows];
    const float* const* corners[3] = {a, b, c};
    for (int k = 0; k < 3; ++k)
        for (int d = 0; d < 3; ++d) {
            const float* const* v = corners[k];
            rows[3 * k + d] = _mm256_setr_ps(v[0][d], v[1][d], v[2][d], v[3][d], v[4][d], v[5][d], v[6][d], v[7][d]);
        }
    for (int d = 0; d < 3; ++d) rows[kPx + d] = _mm256_set1_ps(p[d]);
    DistancesOfRows<Lanes8>(rows, out);
    return true;
}
#else
bool ksvmath_lanes::DistancesAvx(const float* const*, const float* const*, const float* const*, const float*, float*)
{
    return false;
}
#endif
