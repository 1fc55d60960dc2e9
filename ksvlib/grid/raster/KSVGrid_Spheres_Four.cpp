// The spheres' four-lane road (AVX2): a small sphere's cells within reach
// worked out in lanes and packed without a branch per cell, then their
// coverage four at a time on the coverage kernel built for AVX (cover4).
// Chosen at the avx2 level in KSVGrid_Spheres.cpp
// (DrawSphereGridArray_unsecure) for a sphere at most four cells wide in x,
// where the masked road is not. Every lane gives CoverageOf's bits.
#include <cassert>
#include <cstdint>

#include "ksvlib/foundation/KSVLanes.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/grid/raster/KSVGrid_Spheres_Lanes.h"

#if KSV_X86_TARGETS
namespace ksvspheres {

namespace {

// The lanes of the coverage kernel (KSVGrid_SphereCoverage_Kernel.h): four
// float lanes on AVX, their masks float lanes (all ones or zero) and their
// double parts in 256-bit vectors. The double lanes are the shared ones
// (KSVLanes.h), and so are the four float lanes, with AVX's blend for Pick
// and Drop.
struct CoverAvx : ksvlanes::Floats4
{
    using M = __m128;
    using Doubles = ksvlanes::Doubles4;
    using D = Doubles::D;

    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M NoLanes() { return _mm_setzero_ps(); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M Either(M a, M b) { return _mm_or_ps(a, b); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static bool Any(M m) { return _mm_movemask_ps(m) != 0; }
    // m ? a : b; m ? v : 0; m ? 0 : v.
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Pick(M m, F a, F b) { return _mm_blendv_ps(b, a, m); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Keep(M m, F v) { return _mm_and_ps(m, v); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Drop(M m, F v) { return _mm_blendv_ps(v, _mm_setzero_ps(), m); }

    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Wide(F a) { return _mm256_cvtps_pd(a); }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F Narrow(D a) { return _mm256_cvtpd_ps(a); }
    // The lanes of V above zero: the double mask narrowed to float lanes,
    // all ones (a NaN with its sign set) or zero.
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M Positive(D V)
    {
        return _mm256_cvtpd_ps(_mm256_cmp_pd(V, _mm256_setzero_pd(), _CMP_GT_OQ));
    }
    // The lens volume num / den in V, and a third of it in float.
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static F LensThird(D num, D den, M, D& V)
    {
        V = _mm256_div_pd(num, den);
        return _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_set1_pd(0.33333), V));
    }
};

namespace cover4 {
using L = CoverAvx;
#define KSV_COVER_TARGET KSV_TARGET_AVX
#include "ksvlib/grid/raster/KSVGrid_SphereCoverage_Kernel.h"
#undef KSV_COVER_TARGET
}  // namespace cover4

// The coverage of four packed cells, their middles' roots and ramps worked
// out first. The float root is the double one rounded (double holds more
// than twice float's digits, so the two roundings agree).
template <int kInner, int kEdge>
KSV_TARGET_AVX KSV_ALWAYS_INLINE __m128 CoverageFour(const SphereShape& s, const SphereLanes& L,
                                                       const float* near, const float* farthest,
                                                       const float* middle)
{
    const __m128 dM2 = _mm_load_ps(middle);
    const __m256d rootM = _mm256_sqrt_pd(_mm256_cvtps_pd(dM2));
    return cover4::Coverage<kInner, kEdge>(s, L, _mm_load_ps(near), _mm_load_ps(farthest), dM2,
                                           _mm256_cvtpd_ps(rootM), cover4::Ramp<kInner, kEdge>(s.ramps, dM2, rootM),
                                           nullptr);
}

// For each set of kept lanes (a 4-bit mask): the lanes packed to the front
// in order, as float lanes (pick) and as 64-bit lanes (pick64), and their
// count.
struct PackTable
{
    alignas(16) int32_t pick[16][4];
    alignas(32) int32_t pick64[16][8];
    int count[16];

    PackTable()
    {
        for (int m = 0; m < 16; ++m) {
            int n = 0;
            for (int l = 0; l < 4; ++l)
                if (m >> l & 1) {
                    pick[m][n] = l;
                    pick64[m][2 * n] = 2 * l;
                    pick64[m][2 * n + 1] = 2 * l + 1;
                    ++n;
                }
            count[m] = n;
            for (int q = n; q < 4; ++q) {
                pick[m][q] = 0;
                pick64[m][2 * q] = 0;
                pick64[m][2 * q + 1] = 1;
            }
        }
    }
};

// Cells packed for the coverage lanes before they are worked out: a small
// sphere's cells within reach mostly fit in one pack.
constexpr int kPack = 64;

// The coverage of the first `count` cells of a pack (at most kPack, the
// lanes past it up to a whole four filled): they go to index and cover from
// n on, those covered kept, four at a time packed to the front by the table
// (whole fours are stored: index and cover have room for three more).
// Returns the new n.
template <int kInner, int kEdge>
KSV_TARGET_AVX2 KSV_ALWAYS_INLINE int EmitLanes(
    const SphereShape& s, const SphereLanes& L, const PackTable& pack, const float* bn, const float* bf,
    const float* bm, const int64_t* bi, int count, int64_t* index, float* cover, int n)
{
    alignas(16) float c[kPack];
    // The fours side by side: each alone waits long on its roots and division.
#pragma GCC unroll 4
    for (int q = 0; q < count; q += 4) _mm_store_ps(c + q, CoverageFour<kInner, kEdge>(s, L, bn + q, bf + q, bm + q));
    for (int q = 0; q < count; q += 4) {
        const __m128 cv = _mm_load_ps(c + q);
        const int live = count - q >= 4 ? 0xf : (1 << (count - q)) - 1;
        const int m = _mm_movemask_ps(_mm_cmp_ps(cv, _mm_setzero_ps(), _CMP_GT_OQ)) & live;
        _mm_storeu_ps(cover + n,
                      _mm_permutevar_ps(cv, _mm_load_si128(reinterpret_cast<const __m128i*>(pack.pick[m]))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(index + n),
                            _mm256_permutevar8x32_epi32(
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(bi + q)),
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(pack.pick64[m]))));
        n += _mm_popcnt_u32(unsigned(m));
    }
    return n;
}

// The covered cells of a sphere at most four cells wide in x, slices z0..z1,
// into index and cover in index order (room for every cell of lo..hi and
// three more); returns their count. Each row's cells within reach are worked out in
// lanes and packed, without a branch per cell, ahead of the coverage lanes.
template <int kInner, int kEdge>
KSV_TARGET_AVX2 int NarrowCoverage(const SphereShape& s, const SphereLanes& L,
                                   const KSVGrid& g, const KSVVector3i& lo,
                                   const KSVVector3i& hi, int z0, int z1, int64_t* index,
                                   float* cover)
{
    static const PackTable pack;
    const int w = hi.x - lo.x + 1;
    // The x parts of the four columns, the last repeated past w.
    __m128 XN, XF, XM;
    AxisLanes(s.c.x, lo.x, hi.x, XN, XF, XM);
    const __m128 valid = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(w), _mm_setr_epi32(0, 1, 2, 3)));
    const __m128 r2 = _mm_set1_ps(s.r2), out = _mm_set1_ps(L.out);
    const __m256i steps = _mm256_setr_epi64x(0, 1, 2, 3);
    // Not cleared (a sphere's worth of stores): only packed lanes are read,
    // and the tail's filling copies the first.
    alignas(32) float bn[kPack + 4], bf[kPack + 4], bm[kPack + 4];
    alignas(32) int64_t bi[kPack + 4];
    // The fours' aligned loads and stores, and the table's.
    assert(ksvmem::Aligned(bn, 32) && ksvmem::Aligned(bf, 32) && ksvmem::Aligned(bm, 32) &&
           ksvmem::Aligned(bi, 32) && ksvmem::Aligned(pack.pick, 16) && ksvmem::Aligned(pack.pick64, 32));
    // The y parts once for all slices (a small sphere's few rows).
    constexpr int kRows = 8;
    SphereShape::Axis rows[kRows];
    const bool few = hi.y - lo.y < kRows;
    for (int y = lo.y; few && y <= hi.y; ++y) rows[y - lo.y] = SphereShape::AxisParts(s.c.y, y);
    int k = 0, n = 0;
    for (int z = z0; z <= z1; ++z) {
        const SphereShape::Axis az = SphereShape::AxisParts(s.c.z, z);
        for (int y = lo.y; y <= hi.y; ++y) {
            const SphereShape::Axis ay = few ? rows[y - lo.y] : SphereShape::AxisParts(s.c.y, y);
            const float yzN = ay.n2 + az.n2, yzF = ay.f2 + az.f2, yzM = ay.m2 + az.m2;
            if (yzM >= L.out) continue;
            const __m128 dN2 = _mm_add_ps(XN, _mm_set1_ps(yzN)), dF2 = _mm_add_ps(XF, _mm_set1_ps(yzF)),
                         dM2 = _mm_add_ps(XM, _mm_set1_ps(yzM));
            // Kept: a cell wholly within the sphere, or one within reach
            // with a corner or its middle inside (else the ramps its
            // coverage sums are all left out, and it is 0). The far corner
            // lies no nearer than the near one on each axis, so in the sum
            // too (rounding keeps the order): it is inside only with the near one.
            const __m128 some = _mm_or_ps(_mm_cmp_ps(dN2, r2, _CMP_LT_OQ), _mm_cmp_ps(dM2, r2, _CMP_LT_OQ));
            const __m128 keep = _mm_and_ps(
                valid, _mm_or_ps(_mm_cmp_ps(r2, dF2, _CMP_GE_OQ), _mm_and_ps(_mm_cmp_ps(dM2, out, _CMP_LT_OQ), some)));
            const int m = _mm_movemask_ps(keep);
            const __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i*>(pack.pick[m]));
            _mm_storeu_ps(bn + k, _mm_permutevar_ps(dN2, pick));
            _mm_storeu_ps(bf + k, _mm_permutevar_ps(dF2, pick));
            _mm_storeu_ps(bm + k, _mm_permutevar_ps(dM2, pick));
            const int64_t first = lo.x + int64_t(g.resolution.x) * y + g.sliceXY * z;
            const __m256i at = _mm256_add_epi64(_mm256_set1_epi64x(first), steps);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(bi + k),
                                _mm256_permutevar8x32_epi32(
                                    at, _mm256_load_si256(reinterpret_cast<const __m256i*>(pack.pick64[m]))));
            k += _mm_popcnt_u32(unsigned(m));
            if (k >= kPack) {
                n = EmitLanes<kInner, kEdge>(s, L, pack, bn, bf, bm, bi, kPack, index, cover, n);
                k -= kPack;
                _mm_store_ps(bn, _mm_load_ps(bn + kPack));
                _mm_store_ps(bf, _mm_load_ps(bf + kPack));
                _mm_store_ps(bm, _mm_load_ps(bm + kPack));
                _mm256_store_si256(reinterpret_cast<__m256i*>(bi),
                                   _mm256_load_si256(reinterpret_cast<const __m256i*>(bi + kPack)));
            }
        }
    }
    if (k) {
        for (int q = k; q < (k + 3) / 4 * 4; ++q) {
            bn[q] = bn[0];
            bf[q] = bf[0];
            bm[q] = bm[0];
        }
        n = EmitLanes<kInner, kEdge>(s, L, pack, bn, bf, bm, bi, k, index, cover, n);
    }
    return n;
}

}  // namespace

int CoveredFour(const SphereShape& s, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi,
                int64_t* index, float* cover)
{
    const SphereLanes L(s);
    return WithCurves(s.ramps.innerCurve, s.ramps.edgeCurve, [&](auto inner, auto edge) {
        return NarrowCoverage<decltype(inner)::value, decltype(edge)::value>(s, L, g, lo, hi, lo.z, hi.z, index,
                                                                               cover);
    });
}

}  // namespace ksvspheres
#endif
