#pragma once
// The sphere coverage's lens volume on its eight-lane (AVX-512) road without
// the divider (internal header: KSVGrid_Spheres_Masked.cpp's lanes, and the
// test that drives its rare division fallback).
#include "ksvlib/foundation/KSVPlatform.h"

#if KSV_X86_TARGETS
#include <immintrin.h>

namespace ksvgrid {


struct LensQuotient512
{
    // The lens volume num / den in V, and a third of it in float, without
    // the divider: each lane that reads it (not in `unread`) must round to
    // the float the quotient itself gives, and a lane whose result lies near
    // the middle between two floats has the division (practically never).
    // The estimate has the quotient's sign wherever the sign is read: a
    // positive den gives a positive reciprocal, and a zero one a NaN, which
    // the window sends to the division unless the lane is unread.
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static __m256 LensThird(__m512d num, __m512d den, __mmask8 unread, __m512d& V)
    {
        V = NearQuotient(num, den);
        const __m512d third = _mm512_mul_pd(_mm512_set1_pd(0.33333), V);
        if (__mmask8(~unread) & NearFloatMiddle(third)) {
            V = _mm512_div_pd(num, den);
            return Narrow(_mm512_mul_pd(_mm512_set1_pd(0.33333), V));
        }
        return Narrow(third);
    }
    // num / den within a few units in the last place: the reciprocal
    // estimate refined twice (relative error near 2^-56 before the
    // roundings). For den > 0.
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static __m512d NearQuotient(__m512d num, __m512d den)
    {
        const __m512d one = _mm512_set1_pd(1.0);
        __m512d y = _mm512_maskz_rcp14_pd(0xff, den);
        y = _mm512_fmadd_pd(y, _mm512_fnmadd_pd(den, y, one), y);
        y = _mm512_fmadd_pd(y, _mm512_fnmadd_pd(den, y, one), y);
        return _mm512_mul_pd(num, y);
    }
    // The lanes of t (a product within a few units in the last place of its
    // exact counterpart) whose rounding to float might differ from that
    // counterpart's: t scaled by 1 -+ 2^-44 rounds to two floats. Rounding
    // keeps the order, so where both ends give one float every value between
    // does.
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static __mmask8 NearFloatMiddle(__m512d t)
    {
        const __m256 lo = Narrow(_mm512_mul_pd(t, _mm512_set1_pd(1.0 - 0x1p-44)));
        const __m256 hi = Narrow(_mm512_mul_pd(t, _mm512_set1_pd(1.0 + 0x1p-44)));
        return _mm256_cmp_ps_mask(lo, hi, _CMP_NEQ_UQ);
    }
    // Eight doubles rounded to float (the masked form: the plain one leaves
    // the compiler warning of an undefined source).
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static __m256 Narrow(__m512d a) { return _mm512_maskz_cvtpd_ps(0xff, a); }
};


}  // namespace ksvgrid

#endif
