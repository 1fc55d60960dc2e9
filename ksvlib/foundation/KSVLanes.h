// The lane types the wide roads share: four floats (SSE2), eight floats
// (AVX), four doubles (AVX) and eight doubles (AVX-512), each a struct of static operations a kernel
// template is written against (L::Add(a, b) ...). A road adds what only it
// needs by deriving from one. Each operation is one or a few instructions
// with the plain operator's rounding, so a lane does what the plain road
// does to its value. Masks are lanes of all ones or all zeros (mask
// registers for the eight doubles).
#pragma once

#include "ksvlib/foundation/KSVPlatform.h"

#if KSV_X86_TARGETS
#include <immintrin.h>

namespace ksvlanes {

// Four floats in 128 bits: x86-64's own lanes, for the SSE2 level and above.
struct Floats4
{
    using F = __m128;
    static constexpr int kLanes = 4;
    KSV_ALWAYS_INLINE static F Set(float v) { return _mm_set1_ps(v); }
    KSV_ALWAYS_INLINE static F AllOnes() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
    KSV_ALWAYS_INLINE static F Load(const float* p) { return _mm_loadu_ps(p); }
    KSV_ALWAYS_INLINE static void Store(float* p, F v) { _mm_storeu_ps(p, v); }
    KSV_ALWAYS_INLINE static F Add(F a, F b) { return _mm_add_ps(a, b); }
    KSV_ALWAYS_INLINE static F Sub(F a, F b) { return _mm_sub_ps(a, b); }
    KSV_ALWAYS_INLINE static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
    KSV_ALWAYS_INLINE static F Div(F a, F b) { return _mm_div_ps(a, b); }
    KSV_ALWAYS_INLINE static F Sqrt(F a) { return _mm_sqrt_ps(a); }
    KSV_ALWAYS_INLINE static F And(F a, F b) { return _mm_and_ps(a, b); }
    KSV_ALWAYS_INLINE static F Or(F a, F b) { return _mm_or_ps(a, b); }
    // b without the lanes of m.
    KSV_ALWAYS_INLINE static F AndNot(F m, F b) { return _mm_andnot_ps(m, b); }
    KSV_ALWAYS_INLINE static F Xor(F a, F b) { return _mm_xor_ps(a, b); }
    // m ? a : b.
    KSV_ALWAYS_INLINE static F Pick(F m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    // The comparisons: false where either side is a NaN, but NotLess and
    // Unordered, true there.
    KSV_ALWAYS_INLINE static F Le(F a, F b) { return _mm_cmple_ps(a, b); }
    KSV_ALWAYS_INLINE static F Ge(F a, F b) { return _mm_cmpge_ps(a, b); }
    KSV_ALWAYS_INLINE static F Lt(F a, F b) { return _mm_cmplt_ps(a, b); }
    KSV_ALWAYS_INLINE static F Gt(F a, F b) { return _mm_cmpgt_ps(a, b); }
    KSV_ALWAYS_INLINE static F Eq(F a, F b) { return _mm_cmpeq_ps(a, b); }
    KSV_ALWAYS_INLINE static F NotLess(F a, F b) { return _mm_cmpnlt_ps(a, b); }
    KSV_ALWAYS_INLINE static F Unordered(F a, F b) { return _mm_cmpunord_ps(a, b); }
    // The lanes of m as bits.
    KSV_ALWAYS_INLINE static int Bits(F m) { return _mm_movemask_ps(m); }
};

// Eight floats in 256 bits, for the AVX level and above.
struct Floats8
{
    using F = __m256;
    static constexpr int kLanes = 8;
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Set(float v) { return _mm256_set1_ps(v); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F AllOnes() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Load(const float* p) { return _mm256_loadu_ps(p); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static void Store(float* p, F v) { _mm256_storeu_ps(p, v); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Div(F a, F b) { return _mm256_div_ps(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Sqrt(F a) { return _mm256_sqrt_ps(a); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F And(F a, F b) { return _mm256_and_ps(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Or(F a, F b) { return _mm256_or_ps(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F AndNot(F m, F b) { return _mm256_andnot_ps(m, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Xor(F a, F b) { return _mm256_xor_ps(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Pick(F m, F a, F b)
    {
        return _mm256_or_ps(_mm256_and_ps(m, a), _mm256_andnot_ps(m, b));
    }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Eq(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F NotLess(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_NLT_UQ); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Unordered(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static int Bits(F m) { return _mm256_movemask_ps(m); }
};

// Four doubles in 256 bits, for the AVX level and above.
struct Doubles4
{
    using D = __m256d;
    using M = __m256d;
    static constexpr int kLanes = 4;
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Set(double v) { return _mm256_set1_pd(v); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Load(const double* p) { return _mm256_loadu_pd(p); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static void Store(double* p, D v) { _mm256_storeu_pd(p, v); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Add(D a, D b) { return _mm256_add_pd(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Sub(D a, D b) { return _mm256_sub_pd(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Mul(D a, D b) { return _mm256_mul_pd(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Div(D a, D b) { return _mm256_div_pd(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Sqrt(D a) { return _mm256_sqrt_pd(a); }
    // The instruction's maximum: b where either is a NaN.
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Max(D a, D b) { return _mm256_max_pd(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Abs(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Neg(D a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M And(M a, M b) { return _mm256_and_pd(a, b); }
    // b without the lanes of m.
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M AndNot(M m, M b) { return _mm256_andnot_pd(m, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M Or(M a, M b) { return _mm256_or_pd(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M AllLanes()
    {
        const D z = _mm256_setzero_pd();
        return _mm256_cmp_pd(z, z, _CMP_EQ_OQ);
    }
    // m ? a : b.
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Pick(M m, D a, D b) { return _mm256_blendv_pd(b, a, m); }
    // The comparison of predicate P (_CMP_...).
    template <int P>
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M Cmp(D a, D b)
    {
        return _mm256_cmp_pd(a, b, P);
    }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M Ge(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M Le(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M Eq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    // The lanes of m as bits; whether any is set.
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static int Bits(M m) { return _mm256_movemask_pd(m); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static bool Any(M m) { return _mm256_movemask_pd(m) != 0; }
};

// Eight doubles in 512 bits with mask registers, for the avx512 level (the
// masked forms where the unmasked ones leave the compiler warning of an
// undefined source).
struct Doubles8
{
    using D = __m512d;
    using M = __mmask8;
    static constexpr int kLanes = 8;
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D Set(double v) { return _mm512_set1_pd(v); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D Add(D a, D b) { return _mm512_add_pd(a, b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D Sub(D a, D b) { return _mm512_sub_pd(a, b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D Mul(D a, D b) { return _mm512_mul_pd(a, b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D Div(D a, D b) { return _mm512_div_pd(a, b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D Sqrt(D a) { return _mm512_maskz_sqrt_pd(0xff, a); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Ge(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    // m ? a : b.
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D Pick(M m, D a, D b) { return _mm512_mask_blend_pd(m, b, a); }
};

}  // namespace ksvlanes
#endif
