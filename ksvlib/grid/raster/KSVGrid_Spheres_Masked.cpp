// The spheres' masked road (AVX-512): four rows of a slice at a time in
// sixteen lanes under 512-bit masks, the kept cells packed by compresses into
// batches, their coverage eight at a time on the coverage kernel built for
// AVX-512 (cover8), then listed or drawn at once into a float grid; and runs
// of small spheres whose cells share the batches. Chosen at the avx512 level
// in KSVGrid_Spheres.cpp: by DrawSphereGridArray_unsecure for a sphere at
// most four cells wide in x, and by DrawSphereRun for a run on a float grid.
// Every lane gives CoverageOf's bits.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ksvlib/foundation/KSVLanes.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/grid/raster/KSVGrid_SphereQuotient.h"
#include "ksvlib/grid/raster/KSVGrid_Spheres_Lanes.h"

#if KSV_X86_TARGETS
namespace ksvspheres {

namespace {

// The lanes of the coverage kernel (KSVGrid_SphereCoverage_Kernel.h): eight
// float lanes with 512-bit lane masks and the double parts in 512-bit
// vectors, where this processor takes the roots and the division at the
// cost of four lanes. The double lanes are the shared ones (KSVLanes.h); all
// lanes are written in the AVX-512 forms below (the unmasked ones leave the
// compiler warning of an undefined source).
struct CoverAvx512
{
    using F = __m256;
    using M = __mmask8;
    using Doubles = ksvlanes::Doubles8;
    using D = Doubles::D;

    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Set(float v) { return _mm256_set1_ps(v); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Sqrt(F a) { return _mm256_sqrt_ps(a); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Le(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Lt(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Ge(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Gt(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M NoLanes() { return 0; }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Either(M a, M b) { return M(a | b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static bool Any(M m) { return m != 0; }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Pick(M m, F a, F b) { return _mm256_mask_blend_ps(m, b, a); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Keep(M m, F v) { return _mm256_maskz_mov_ps(m, v); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Drop(M m, F v) { return _mm256_maskz_mov_ps(M(~m), v); }

    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D Wide(F a) { return _mm512_maskz_cvtps_pd(0xff, a); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Narrow(D a) { return _mm512_maskz_cvtpd_ps(0xff, a); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Positive(D V)
    {
        return _mm512_cmp_pd_mask(V, _mm512_setzero_pd(), _CMP_GT_OQ);
    }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F LensThird(D num, D den, M unread, D& V)
    {
        return LensQuotient512::LensThird(num, den, unread, V);
    }
};

namespace cover8 {
using L = CoverAvx512;
#define KSV_COVER_TARGET KSV_TARGET_AVX512
#include "ksvlib/grid/raster/KSVGrid_SphereCoverage_Kernel.h"
#undef KSV_COVER_TARGET
}  // namespace cover8

// The coverage of eight packed cells, their middles' float roots dM and the
// ramps gM and gF of their middles and far corners worked out ahead
// (MiddleAndFarRamps): gM holds where the middle is inside or the cell wholly
// inside, gF where the cell is wholly inside, the only lanes that read them.
template <int kInner, int kEdge>
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE __m256 CoverageEight(
    const SphereShape& s, const SphereLanes& L, const float* near, const float* farthest, const float* middle,
    __m256 dM, __m256 gM, __m256 gF)
{
    return cover8::Coverage<kInner, kEdge>(s, L, _mm256_load_ps(near), _mm256_load_ps(farthest),
                                           _mm256_load_ps(middle), dM, gM, &gF);
}

// The lower and the upper eight of sixteen float lanes (masked forms, as
// with Wide).
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE __m256 LowerEight(__m512 v)
{
    return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(v), 0));
}
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE __m256 UpperEight(__m512 v)
{
    return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(v), 1));
}

// The ramps of the first `count` of sixteen packed squared distances, eight
// at a time (the lanes past count are not worked out).
template <int kInner, int kEdge>
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE __m512 RampPacked(const RadialRamps& r,
                                                    __m512 d2, int count)
{
    const __m256 lo = LowerEight(d2);
    const __m256 rl = cover8::Ramp<kInner, kEdge>(r, lo, CoverAvx512::Doubles::Sqrt(CoverAvx512::Wide(lo)));
    __m512d both = _mm512_maskz_broadcast_f64x4(0x0f, _mm256_castps_pd(rl));
    if (count > 8) {
        const __m256 hi = UpperEight(d2);
        const __m256 rh = cover8::Ramp<kInner, kEdge>(r, hi, CoverAvx512::Doubles::Sqrt(CoverAvx512::Wide(hi)));
        both = _mm512_mask_broadcast_f64x4(both, 0xf0, _mm256_castps_pd(rh));
    }
    return _mm512_castpd_ps(both);
}

// The middles' float roots and the ramps of the middles and far corners of
// sixteen packed cells, for CoverageEight. Only the lanes that read a ramp
// (see there) have it worked out: the middle's is wanted in about a third of
// a small sphere's cells, the far corner's in few, so their distances are
// packed together and mostly take one eight of double roots instead of
// two to four. The ramp is a function of a lane's own distance, the same bits
// wherever it is worked out, and the float root of a float is the double
// root rounded (double holds more than twice float's digits).
struct MiddleAndFar
{
    __m512 dM, gM, gF;
};

template <int kInner, int kEdge>
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE MiddleAndFar MiddleAndFarRamps(
    const SphereShape& s, const float* farthest, const float* middle)
{
    const __m512 dF2 = _mm512_load_ps(farthest), dM2 = _mm512_load_ps(middle);
    const __m512 r2 = _mm512_set1_ps(s.r2);
    const __mmask16 inside = _mm512_cmp_ps_mask(r2, dF2, _CMP_GE_OQ);
    const __mmask16 wantM = __mmask16(inside | _mm512_cmp_ps_mask(dM2, r2, _CMP_LT_OQ));
    MiddleAndFar o;
    o.dM = _mm512_maskz_sqrt_ps(0xffff, dM2);
    o.gF = _mm512_setzero_ps();
    const int kM = int(_mm_popcnt_u32(wantM)), kF = int(_mm_popcnt_u32(inside));
    const __m512 packedM = _mm512_maskz_compress_ps(wantM, dM2);
    if (!kF) {
        o.gM = _mm512_maskz_expand_ps(wantM, RampPacked<kInner, kEdge>(s.ramps, packedM, kM));
        return o;
    }
    const __m512 packedF = _mm512_maskz_compress_ps(inside, dF2);
    if (kM + kF <= 16) {
        // The far corners' distances after the middles', worked out together.
        const __mmask16 tail = __mmask16(0xffffu << kM);
        const __m512 ramps =
            RampPacked<kInner, kEdge>(s.ramps, _mm512_mask_expand_ps(packedM, tail, packedF), kM + kF);
        o.gM = _mm512_maskz_expand_ps(wantM, ramps);
        o.gF = _mm512_maskz_expand_ps(inside, _mm512_maskz_compress_ps(tail, ramps));
        return o;
    }
    o.gM = _mm512_maskz_expand_ps(wantM, RampPacked<kInner, kEdge>(s.ramps, packedM, kM));
    o.gF = _mm512_maskz_expand_ps(inside, RampPacked<kInner, kEdge>(s.ramps, packedF, kF));
    return o;
}

// A batch of the masked road: up to kBatchGroups groups of four rows by four
// columns, their kept cells packed in order (the squared distances and the
// cell indices), each group's kept lanes and first cell, and the coverage of
// the packed cells once worked out.
constexpr int kBatchGroups = 8;

struct MaskedBatch
{
    alignas(64) float bn[16 * kBatchGroups + 16], bf[16 * kBatchGroups + 16], bm[16 * kBatchGroups + 16];
    alignas(64) int64_t bi[16 * kBatchGroups + 16];
    alignas(64) float c[16 * kBatchGroups + 8];
    __mmask16 keep[kBatchGroups];
    int64_t first[kBatchGroups];
    float value[kBatchGroups], weight[kBatchGroups];  // of each group's sphere
    int groups = 0, k = 0;
};

// Where the masked road's covered cells go: their indices and coverages
// listed (whole eights are stored: index and cover have room for seven
// more), each eight's packed to the front by a compress instead of the
// table.
struct ListOut
{
    static constexpr bool kIndices = true;
    int64_t* index;
    float* cover;

    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE int Take(const MaskedBatch& b, int n) const
    {
        for (int q = 0; q < b.k; q += 8) {
            const __m256 cv = _mm256_load_ps(b.c + q);
            const unsigned live = b.k - q >= 8 ? 0xffu : (1u << (b.k - q)) - 1u;
            const __mmask8 m = __mmask8(_mm256_cmp_ps_mask(cv, _mm256_setzero_ps(), _CMP_GT_OQ) & live);
            _mm256_storeu_ps(cover + n, _mm256_maskz_compress_ps(m, cv));
            _mm512_storeu_si512(index + n, _mm512_maskz_compress_epi64(m, _mm512_load_si512(b.bi + q)));
            n += _mm_popcnt_u32(m);
        }
        return n;
    }
};

// Or drawn at once into one float grid, as DrawCell<4> does: each group's
// coverage spread back over its sixteen lanes, its rows read and written
// with lane masks, so that neither lists nor single cells are read back.
// The groups go in order with their own sphere's value and weight (the
// spheres of a run share a batch).
struct FloatOut
{
    static constexpr bool kIndices = false;
    float* cells;
    int64_t rowStep;
    float value, weight;
    bool add;

    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE int Take(const MaskedBatch& b, int n) const
    {
        const __m512 one = _mm512_set1_ps(1.0f);
        int o = 0;
        for (int q = 0; q < b.groups; ++q) {
            const __mmask16 keep = b.keep[q];
            const __m512 cv = _mm512_maskz_expand_ps(keep, _mm512_loadu_ps(b.c + o));
            o += int(_mm_popcnt_u32(keep));
            const unsigned covered = _mm512_mask_cmp_ps_mask(keep, cv, _mm512_setzero_ps(), _CMP_GT_OQ);
            n += int(_mm_popcnt_u32(covered));
            // The group's weights and weighted values in one go for its
            // rows (the same product in each lane as row by row).
            const __m512 w = _mm512_mul_ps(cv, _mm512_set1_ps(b.weight[q]));
            const __m512 wv = _mm512_mul_ps(w, _mm512_set1_ps(b.value[q]));
            const __m512 rest = add ? w : _mm512_sub_ps(one, w);
            float* row = cells + b.first[q];
            for (int r = 0; r < 4 && covered >> 4 * r; ++r, row += rowStep) {
                const __mmask8 m = __mmask8(covered >> 4 * r & 0xfu);
                if (!m) continue;
                const __m128 old = _mm_maskz_loadu_ps(m, row);
                const __m128 now = add ? _mm_add_ps(old, Quarter(wv, r))
                                       : _mm_add_ps(_mm_mul_ps(Quarter(rest, r), old), Quarter(wv, r));
                _mm_mask_storeu_ps(row, m, now);
            }
        }
        return n;
    }

    // Lanes 4r .. 4r + 3 of v (the masked form: the plain one leaves the
    // compiler warning of an undefined source).
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static __m128 Quarter(__m512 v, int r)
    {
        switch (r) {
        case 0: return _mm512_maskz_extractf32x4_ps(0xf, v, 0);
        case 1: return _mm512_maskz_extractf32x4_ps(0xf, v, 1);
        case 2: return _mm512_maskz_extractf32x4_ps(0xf, v, 2);
        default: return _mm512_maskz_extractf32x4_ps(0xf, v, 3);
        }
    }
};

// The batch's coverage eight cells at a time (its tail filled with copies of
// the first cell), then handed to out; the batch emptied.
template <int kInner, int kEdge, class Out>
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE int FlushBatch(
    const SphereShape& s, const SphereLanes& L, MaskedBatch& b, const Out& out, int n)
{
    // The eights' and sixteens' aligned loads and stores.
    assert(ksvmem::Aligned(b.bn, 64) && ksvmem::Aligned(b.bf, 64) && ksvmem::Aligned(b.bm, 64) &&
           ksvmem::Aligned(b.bi, 64) && ksvmem::Aligned(b.c, 64));
    if (b.k) {
        for (int q = b.k; q < (b.k + 15) / 16 * 16; ++q) {
            b.bn[q] = b.bn[0];
            b.bf[q] = b.bf[0];
            b.bm[q] = b.bm[0];
        }
        for (int q = 0; q < b.k; q += 16) {
            const MiddleAndFar mf = MiddleAndFarRamps<kInner, kEdge>(s, b.bf + q, b.bm + q);
            _mm256_store_ps(b.c + q,
                            CoverageEight<kInner, kEdge>(s, L, b.bn + q, b.bf + q, b.bm + q,
                                                         LowerEight(mf.dM), LowerEight(mf.gM), LowerEight(mf.gF)));
            if (b.k - q > 8)
                _mm256_store_ps(b.c + q + 8,
                                CoverageEight<kInner, kEdge>(s, L, b.bn + q + 8, b.bf + q + 8, b.bm + q + 8,
                                                             UpperEight(mf.dM), UpperEight(mf.gM), UpperEight(mf.gF)));
        }
        n = out.Take(b, n);
    }
    b.groups = 0;
    b.k = 0;
    return n;
}

// Four lanes of v over sixteen as pick says.
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE __m512 Over(__m512i pick, __m128 v)
{
    return _mm512_maskz_permutexvar_ps(0xffff, pick, _mm512_zextps128_ps512(v));
}

// NarrowCoverage with 512-bit lane masks: four rows of a slice at a time in
// sixteen lanes (a row's y part plus the slice's z part spread over its four
// columns, then the x parts added, x + (y + z) as the row walk sums), packed
// by compresses into batches of groups with the sphere's value and weight;
// the same cells kept in the same order, handed to sink as a batch fills
// (the last batch is left to the caller). A row out of reach
// needs no skip: its middles lie at least as far as its own middle distance
// (adding the x part, never negative, rounds no lower), and its far corners
// further still, so none of its lanes is kept.
template <int kInner, int kEdge, class Out>
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE int AppendMasked(
    const SphereShape& s, const SphereLanes& L, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi,
    int z0, int z1, float value, float weight, MaskedBatch& b, const Out& sink, int n)
{
    const int w = hi.x - lo.x + 1;
    __m128 xn, xf, xm;
    AxisLanes(s.c.x, lo.x, hi.x, xn, xf, xm);
    // Four lanes over sixteen: each repeated four times (spread) or the four
    // in turn (tile).
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    const __m512i tile = _mm512_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
    const __m512 XN = Over(tile, xn), XF = Over(tile, xf), XM = Over(tile, xm);
    const unsigned columns = (1u << w) - 1u;
    const __m512 r2 = _mm512_set1_ps(s.r2), out = _mm512_set1_ps(L.out);
    const int64_t sx = g.resolution.x, sxy = g.sliceXY;
    // Each lane's cell from a group's first: its column and row.
    const __m512i offLo = _mm512_setr_epi64(0, 1, 2, 3, sx, sx + 1, sx + 2, sx + 3);
    const __m512i offHi = _mm512_add_epi64(offLo, _mm512_set1_epi64(2 * sx));
    // The groups' y parts spread over their lanes once for all slices (a
    // small sphere's few rows): a lane's y part plus the slice's z part is
    // the same sum as spread after adding.
    constexpr int kGroups = 2;
    __m512 yn[kGroups], yf[kGroups], ym[kGroups];
    const int groups = (hi.y - lo.y) / 4 + 1;
    const bool few = groups <= kGroups;
    for (int q = 0; few && q < groups; ++q) {
        __m128 an, af, am;
        AxisLanes(s.c.y, lo.y + 4 * q, hi.y, an, af, am);
        yn[q] = Over(spread, an);
        yf[q] = Over(spread, af);
        ym[q] = Over(spread, am);
    }
    // The group's rows, a bit each, four lanes apart.
    static constexpr unsigned kRowBits[5] = {0u, 0x1u, 0x11u, 0x111u, 0x1111u};
    for (int z = z0; z <= z1; ++z) {
        const SphereShape::Axis az = SphereShape::AxisParts(s.c.z, z);
        const __m512 zn = _mm512_set1_ps(az.n2), zf = _mm512_set1_ps(az.f2), zm = _mm512_set1_ps(az.m2);
        for (int q = 0; q < groups; ++q) {
            const int y = lo.y + 4 * q;
            __m512 an, af, am;
            if (few) {
                an = yn[q];
                af = yf[q];
                am = ym[q];
            } else {
                __m128 n4, f4, m4;
                AxisLanes(s.c.y, y, hi.y, n4, f4, m4);
                an = Over(spread, n4);
                af = Over(spread, f4);
                am = Over(spread, m4);
            }
            const unsigned valid = columns * kRowBits[hi.y - y + 1 < 4 ? hi.y - y + 1 : 4];
            const __m512 dN2 = _mm512_add_ps(XN, _mm512_add_ps(an, zn));
            const __m512 dF2 = _mm512_add_ps(XF, _mm512_add_ps(af, zf));
            const __m512 dM2 = _mm512_add_ps(XM, _mm512_add_ps(am, zm));
            // Kept as in NarrowCoverage.
            const __mmask16 some = _mm512_cmp_ps_mask(dN2, r2, _CMP_LT_OQ) | _mm512_cmp_ps_mask(dM2, r2, _CMP_LT_OQ);
            const __mmask16 keep = __mmask16(
                valid & (_mm512_cmp_ps_mask(r2, dF2, _CMP_GE_OQ) | (_mm512_cmp_ps_mask(dM2, out, _CMP_LT_OQ) & some)));
            if (!keep) continue;
            const int k = b.k;
            _mm512_storeu_ps(b.bn + k, _mm512_maskz_compress_ps(keep, dN2));
            _mm512_storeu_ps(b.bf + k, _mm512_maskz_compress_ps(keep, dF2));
            _mm512_storeu_ps(b.bm + k, _mm512_maskz_compress_ps(keep, dM2));
            const int64_t first = lo.x + sx * y + sxy * z;
            if constexpr (Out::kIndices) {
                const __m512i at = _mm512_set1_epi64(first);
                const __mmask8 low = __mmask8(keep), high = __mmask8(keep >> 8);
                const int kl = k + int(_mm_popcnt_u32(low));
                _mm512_storeu_si512(b.bi + k, _mm512_maskz_compress_epi64(low, _mm512_add_epi64(at, offLo)));
                _mm512_storeu_si512(b.bi + kl, _mm512_maskz_compress_epi64(high, _mm512_add_epi64(at, offHi)));
            }
            b.keep[b.groups] = keep;
            b.value[b.groups] = value;
            b.weight[b.groups] = weight;
            b.first[b.groups++] = first;
            b.k = k + int(_mm_popcnt_u32(keep));
            if (b.groups == kBatchGroups) n = FlushBatch<kInner, kEdge>(s, L, b, sink, n);
        }
    }
    return n;
}

// One sphere by the masked road, its batches worked out as they fill.
template <int kInner, int kEdge, class Out>
KSV_TARGET_AVX512 int NarrowCoverageMasked(
    const SphereShape& s, const SphereLanes& L, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi,
    int z0, int z1, const Out& sink)
{
    MaskedBatch b;
    float value = 0.0f, weight = 0.0f;
    if constexpr (std::is_same_v<Out, FloatOut>) {
        value = sink.value;
        weight = sink.weight;
    }
    const int n = AppendMasked<kInner, kEdge>(s, L, g, lo, hi, z0, z1, value, weight, b, sink, 0);
    return FlushBatch<kInner, kEdge>(s, L, b, sink, n);
}

// A run on the masked road with the curves fixed. Spheres of one radius
// and edge fraction in a row share a shape (its centre set for each), and
// their cells fill the batches together; a sphere the road does not take
// (a large one) has the batch before it written, then its own call.
// Returns whether a cell was covered.
template <int kInner, int kEdge>
KSV_TARGET_AVX512 bool MaskedRun(KSVGrid& g, const RunSphere* spheres,
                                  int count, KSVGrid::m_enum_drawModes mode,
                                  KSVGrid::m_enum_falloffTypes edgeFalloff)
{
    const KSVVector3i whole{g.resolution.x - 1, g.resolution.y - 1, g.resolution.z - 1};
    const FloatOut out{static_cast<float*>(g.cells), g.resolution.x, 0.0f, 0.0f,
                       PrepareWeight(1.0f, mode).mode == KSVGrid::drawMode_add};
    MaskedBatch b;
    SphereShape shape{};
    SphereLanes lanes;
    uint32_t radiusBits = 0, edgeBits = 0;
    bool shaped = false, any = false;
    int n = 0;
    for (int k = 0; k < count; ++k) {
        const RunSphere& q = spheres[k];
        if (q.radius <= 0.0f) continue;
        const DrawWeight pw = PrepareWeight(q.weight, mode);
        if (pw.weight <= 0.0f) continue;
        const float r = q.radius * g.invCellSize;
        if (!PlaceSphere(shape, g, q.center, r)) continue;
        uint32_t rb, eb;
        std::memcpy(&rb, &r, 4);
        std::memcpy(&eb, &q.edgeFraction, 4);
        if (!shaped || rb != radiusBits || eb != edgeBits) {
            n = FlushBatch<kInner, kEdge>(shape, lanes, b, out, n);
            ShapeRadius(shape, r,
                        PrepareFractions(0.0f, 0.0f, q.edgeFraction, KSVGrid::falloff_none, edgeFalloff));
            lanes = SphereLanes(shape);
            radiusBits = rb;
            edgeBits = eb;
            shaped = true;
        }
        KSVVector3i lo, hi;
        if (!SphereBounds(shape, g, 0, {0, 0, 0}, whole, lo, hi)) continue;
        if (RegionCells(lo, hi) <= kMinTeamCells && hi.x - lo.x < 4) {
            PrefetchRegion(g, lo, hi);
            n = AppendMasked<kInner, kEdge>(shape, lanes, g, lo, hi, lo.z, hi.z, q.value, pw.weight * shape.q, b,
                                            out, n);
            continue;
        }
        n = FlushBatch<kInner, kEdge>(shape, lanes, b, out, n);
        KSVGrid* one[1] = {&g};
        bool d = false;
        KSVGrid::DrawSphereGridArray_unsecure(one, 1, q.center, q.radius, 0.0f, 0.0f, q.edgeFraction, &q.value,
                                              q.weight, mode, KSVGrid::falloff_none, edgeFalloff, &d);
        any = any || d;
    }
    n = FlushBatch<kInner, kEdge>(shape, lanes, b, out, n);
    return any || n > 0;
}

}  // namespace

int CoveredMasked(const SphereShape& s, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi,
                  int64_t* index, float* cover)
{
    const SphereLanes L(s);
    return WithCurves(s.ramps.innerCurve, s.ramps.edgeCurve, [&](auto inner, auto edge) {
        return NarrowCoverageMasked<decltype(inner)::value, decltype(edge)::value>(s, L, g, lo, hi, lo.z, hi.z,
                                                                                   ListOut{index, cover});
    });
}

int DrawMasked(const SphereShape& s, KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi, float value,
               float weight, bool add)
{
    const SphereLanes L(s);
    const FloatOut out{static_cast<float*>(g.cells), g.resolution.x, value, weight, add};
    return WithCurves(s.ramps.innerCurve, s.ramps.edgeCurve, [&](auto inner, auto edge) {
        return NarrowCoverageMasked<decltype(inner)::value, decltype(edge)::value>(s, L, g, lo, hi, lo.z, hi.z, out);
    });
}

bool DrawRunMasked(KSVGrid& g, const RunSphere* spheres, int count, KSVGrid::m_enum_drawModes mode,
                   KSVGrid::m_enum_falloffTypes edgeFalloff)
{
    constexpr int kNone = KSVGrid::falloff_none;
    const int edgeCurve = PrepareFractions(0.0f, 0.0f, 0.0f, kNone, edgeFalloff).edgeCurve;
    return WithCurves(kNone, edgeCurve, [&](auto inner, auto edge) {
        return MaskedRun<decltype(inner)::value, decltype(edge)::value>(g, spheres, count, mode, edgeFalloff);
    });
}

}  // namespace ksvspheres
#endif
