// Particle centres in a tile's own cells (see TileCentres in the internal
// header): one at a time, or a block of them in lanes, the same operations
// on the same values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

constexpr double kCellQuantum = 16384.0;
constexpr double kFar = 1e30;

// std::round (halves away from zero) inline: a library call per axis of
// every drawn particle otherwise. Below 2^52 the whole part and the fraction
// are exact; from there on every double is whole (or not a number).
inline double RoundHalfAway(double v)
{
    const double a = std::fabs(v);
    if (!(a < 0x1p52)) return v;
    const double whole = static_cast<double>(static_cast<int64_t>(a));
    // Picked without a branch: the fractions of particle centres fall on
    // either side of a half at random.
    const double up = a - whole >= 0.5 ? 1.0 : 0.0;
    return std::copysign(whole + up, v);
}

#if KSV_X86_TARGETS
// One axis of eight centres: RoundHalfAway and the rest in double lanes
// (the masked forms where the plain ones leave the compiler warning of an
// undefined source).
// The truncation below 2^52 is the integer one; the sign goes back on a
// sum that is never negative, as copysign puts it; dividing by the quantum
// (a power of two) is multiplying by its inverse, both exact roundings of
// the same number.
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE __m256 AxisLanes(__m256 x, __m512d cell, double first)
{
    const __m512d v = _mm512_mul_pd(_mm512_div_pd(_mm512_maskz_cvtps_pd(0xff, x), cell), _mm512_set1_pd(kCellQuantum));
    const __m512i sign = _mm512_set1_epi64(INT64_MIN), bits = _mm512_castpd_si512(v);
    const __m512d a = _mm512_castsi512_pd(_mm512_maskz_andnot_epi64(0xff, sign, bits));
    const __mmask8 small = _mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p52), _CMP_LT_OQ);
    const __m512d whole = _mm512_maskz_roundscale_pd(0xff, a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __mmask8 up = _mm512_cmp_pd_mask(_mm512_sub_pd(a, whole), _mm512_set1_pd(0.5), _CMP_GE_OQ);
    const __m512d away = _mm512_mask_add_pd(whole, up, whole, _mm512_set1_pd(1.0));
    const __m512d rounded = _mm512_castsi512_pd(
        _mm512_mask_or_epi64(bits, small, _mm512_castpd_si512(away), _mm512_and_si512(sign, bits)));
    const __m512d q = _mm512_sub_pd(_mm512_mul_pd(rounded, _mm512_set1_pd(1.0 / kCellQuantum)), _mm512_set1_pd(first));
    // min(1e30, q) then max(-1e30, .): a NaN ends at 1e30.
    const __m512d far = _mm512_set1_pd(kFar);
    const __m512d low = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(q, far, _CMP_LT_OQ), far, q);
    const __m512d held =
        _mm512_mask_blend_pd(_mm512_cmp_pd_mask(_mm512_set1_pd(-kFar), low, _CMP_LT_OQ), _mm512_set1_pd(-kFar), low);
    return _mm512_maskz_cvtpd_ps(0xff, held);
}

KSV_TARGET_AVX512 void CentresLanes(const KSVVector3f* pos, const int* ids, int count, float cell,
                                                     const double first[3], KSVVector3f* out)
{
    const __m512d c = _mm512_set1_pd(double(cell));
    for (int b = 0; b < count; b += 8) {
        const int n = std::min(8, count - b);
        // The positions are far apart in memory: loaded one by one, all
        // before any is waited on.
        alignas(32) float x[8] = {}, y[8] = {}, z[8] = {};
        for (int q = 0; q < n; ++q) {
            const KSVVector3f& p = pos[ids[b + q]];
            x[q] = p.x;
            y[q] = p.y;
            z[q] = p.z;
        }
        alignas(32) float cx[8], cy[8], cz[8];
        _mm256_store_ps(cx, AxisLanes(_mm256_load_ps(x), c, first[0]));
        _mm256_store_ps(cy, AxisLanes(_mm256_load_ps(y), c, first[1]));
        _mm256_store_ps(cz, AxisLanes(_mm256_load_ps(z), c, first[2]));
        for (int q = 0; q < n; ++q) out[b + q] = {cx[q], cy[q], cz[q]};
    }
}
#endif

}  // namespace

KSVVector3f TileCentre(const KSVVector3f& centre, float cell, const double first[3])
{
    // Held within float range: a centre that far away draws nothing either way.
    auto axis = [&](float x, int a) {
        const double q = RoundHalfAway(double(x) / double(cell) * kCellQuantum) / kCellQuantum - first[a];
        return static_cast<float>(std::max(-kFar, std::min(kFar, q)));
    };
    return {axis(centre.x, 0), axis(centre.y, 1), axis(centre.z, 2)};
}

void TileCentres(const KSVVector3f* pos, const int* ids, int count, float cell, const double first[3],
                 KSVVector3f* out)
{
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx512)) {
        CentresLanes(pos, ids, count, cell, first, out);
        return;
    }
#endif
    for (int k = 0; k < count; ++k) out[k] = TileCentre(pos[ids[k]], cell, first);
}

}  // namespace ksvpoly
