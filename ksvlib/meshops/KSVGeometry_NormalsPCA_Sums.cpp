// A centre's weight bases and weighted moments, several records or sums at
// a time where the processor allows: every lane does the plain road's
// operations in its order, so both roads give the same bits.
#include <cmath>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define KSV_PCA_SUMS_AVX2 1
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"

namespace {

using Record = KSVGeometry::pcaNrm_record;

#if KSV_PCA_SUMS_AVX2
// Four bases at a time: root, ratio, the smaller of t and 2 - t and the
// smoothstep on four doubles, the range test as a mask.
__attribute__((target("avx2"))) int WeightBasesAvx2(const Record* records, const int* pending, int n, double radius,
                                                    double* bases)
{
    const __m256d R = _mm256_set1_pd(radius), zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0),
                  two = _mm256_set1_pd(2.0), three = _mm256_set1_pd(3.0), half = _mm256_set1_pd(0.5);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m128 d2 = _mm_setr_ps(records[pending[j]].distance, records[pending[j + 1]].distance,
                                      records[pending[j + 2]].distance, records[pending[j + 3]].distance);
        const __m256d d = _mm256_cvtps_pd(_mm_sqrt_ps(d2));
        const __m256d in = _mm256_and_pd(_mm256_cmp_pd(d, R, _CMP_LT_OQ), _mm256_cmp_pd(d, zero, _CMP_GT_OQ));
        const __m256d t = _mm256_div_pd(_mm256_mul_pd(two, d), R);
        // The smaller of t and u as std::min(t, u) takes it: u where u < t.
        const __m256d x = _mm256_min_pd(_mm256_sub_pd(two, t), t);
        const __m256d inner = _mm256_add_pd(_mm256_mul_pd(x, _mm256_sub_pd(three, _mm256_mul_pd(two, x))), one);
        const __m256d s = _mm256_mul_pd(_mm256_mul_pd(half, x), inner);
        _mm256_storeu_pd(bases + j, _mm256_and_pd(in, s));
    }
    return j;
}

// Per record, the products (w ox) ox, (w ox) oy, (w ox) oz, (w oy) oy in one
// register and (w oy) oz, (w oz) oz, (w 1) 1 in another, each lane added to
// its own sum in record order.
__attribute__((target("avx2"))) void MomentSumsAvx2(const Record* records, int n, double sums[7])
{
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    for (int i = 0; i < n; ++i) {
        // The offset and the distance after it, as four doubles.
        const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(records[i].offset));
        const __m256d w = _mm256_broadcast_sd(&records[i].weight);
        const __m256d p = _mm256_mul_pd(w, _mm256_permute4x64_pd(o, _MM_SHUFFLE(1, 0, 0, 0)));
        a = _mm256_add_pd(a, _mm256_mul_pd(p, _mm256_permute4x64_pd(o, _MM_SHUFFLE(1, 2, 1, 0))));
        const __m256d q = _mm256_blend_pd(_mm256_permute4x64_pd(o, _MM_SHUFFLE(3, 3, 2, 1)), one, 0xC);
        const __m256d r = _mm256_blend_pd(_mm256_permute4x64_pd(o, _MM_SHUFFLE(3, 3, 2, 2)), one, 0xC);
        b = _mm256_add_pd(b, _mm256_mul_pd(_mm256_mul_pd(w, q), r));
    }
    alignas(32) double lo[4], hi[4];
    _mm256_store_pd(lo, a);
    _mm256_store_pd(hi, b);
    sums[0] = hi[2];
    sums[1] = lo[0];
    sums[2] = lo[1];
    sums[3] = lo[2];
    sums[4] = lo[3];
    sums[5] = hi[0];
    sums[6] = hi[1];
}

// Lane k of `lanes` adds w |(ox z0 + oy z1) + oz z2| for its records in
// order; a lane past its count (or not in `lanes`) adds nothing.
__attribute__((target("avx2"))) void PlaneSumsAvx2(const Record* const records[4], const int n[4],
                                                   const float z[4][4], unsigned lanes, double D[4])
{
    int count[4], last[4];
    int steps = 0;
    for (int k = 0; k < 4; ++k) {
        count[k] = (lanes >> k) & 1u ? n[k] : 0;
        // Lanes past their count read their last record (or the first
        // slot, which every buffer has) and drop it.
        last[k] = count[k] > 0 ? count[k] - 1 : 0;
        if (count[k] > steps) steps = count[k];
    }
    const __m128 z0 = _mm_setr_ps(z[0][0], z[1][0], z[2][0], z[3][0]);
    const __m128 z1 = _mm_setr_ps(z[0][1], z[1][1], z[2][1], z[3][1]);
    const __m128 z2 = _mm_setr_ps(z[0][2], z[1][2], z[2][2], z[3][2]);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128i counts = _mm_setr_epi32(count[0], count[1], count[2], count[3]);
    __m256d sum = _mm256_setzero_pd();
    for (int i = 0; i < steps; ++i) {
        const Record& a = records[0][i < last[0] ? i : last[0]];
        const Record& b = records[1][i < last[1] ? i : last[1]];
        const Record& c = records[2][i < last[2] ? i : last[2]];
        const Record& d = records[3][i < last[3] ? i : last[3]];
        const __m128 ox = _mm_setr_ps(a.offset[0], b.offset[0], c.offset[0], d.offset[0]);
        const __m128 oy = _mm_setr_ps(a.offset[1], b.offset[1], c.offset[1], d.offset[1]);
        const __m128 oz = _mm_setr_ps(a.offset[2], b.offset[2], c.offset[2], d.offset[2]);
        const __m128 dist = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ox, z0), _mm_mul_ps(oy, z1)), _mm_mul_ps(oz, z2));
        const __m256d w = _mm256_setr_pd(a.weight, b.weight, c.weight, d.weight);
        const __m256d term = _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_andnot_ps(sign, dist)));
        const __m256d take = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpgt_epi32(counts, _mm_set1_epi32(i))));
        sum = _mm256_blendv_pd(sum, _mm256_add_pd(sum, term), take);
    }
    alignas(32) double out[4];
    _mm256_store_pd(out, sum);
    for (int k = 0; k < 4; ++k)
        if ((lanes >> k) & 1u) D[k] = out[k];
}
#endif

}  // namespace

void ksvpca::WeightBasesPlain(const Record* records, const int* pending, int n, double radius, double* bases)
{
    for (int j = 0; j < n; ++j) bases[j] = WeightBase(records[pending[j]].distance, radius);
}

void ksvpca::WeightBases(const Record* records, const int* pending, int n, double radius, double* bases)
{
    int j = 0;
#if KSV_PCA_SUMS_AVX2
    if (ksvcpu::HasAvx2()) j = WeightBasesAvx2(records, pending, n, radius, bases);
#endif
    WeightBasesPlain(records, pending + j, n - j, radius, bases + j);
}

void ksvpca::MomentSumsPlain(const Record* records, int n, double sums[7])
{
    double W = 0.0, sxx = 0.0, sxy = 0.0, sxz = 0.0, syy = 0.0, syz = 0.0, szz = 0.0;
    for (int i = 0; i < n; ++i) {
        const Record& r = records[i];
        const double w = r.weight, ox = r.offset[0], oy = r.offset[1], oz = r.offset[2];
        W += w;
        sxx += w * ox * ox;
        sxy += w * ox * oy;
        sxz += w * ox * oz;
        syy += w * oy * oy;
        syz += w * oy * oz;
        szz += w * oz * oz;
    }
    sums[0] = W;
    sums[1] = sxx;
    sums[2] = sxy;
    sums[3] = sxz;
    sums[4] = syy;
    sums[5] = syz;
    sums[6] = szz;
}

void ksvpca::MomentSums(const Record* records, int n, double sums[7])
{
#if KSV_PCA_SUMS_AVX2
    if (ksvcpu::HasAvx2()) {
        MomentSumsAvx2(records, n, sums);
        return;
    }
#endif
    MomentSumsPlain(records, n, sums);
}

void ksvpca::PlaneDistanceSums4(const Record* const records[4], const int n[4], const float z[4][4],
                                const float h[4][4], double D[4])
{
    unsigned lanes = 0;
#if KSV_PCA_SUMS_AVX2
    // The frames that rotations give: the shortcut adds the plain products.
    if (ksvcpu::HasAvx2())
        for (int k = 0; k < 4; ++k)
            lanes |= unsigned(h[k][0] == 0.0f && h[k][1] == 0.0f && h[k][2] == 0.0f && h[k][3] == 1.0f &&
                              z[k][3] == 0.0f)
                     << k;
    if (lanes) PlaneSumsAvx2(records, n, z, lanes, D);
#endif
    for (int k = 0; k < 4; ++k)
        if (!((lanes >> k) & 1u)) D[k] = PlaneDistanceSum(records[k], n[k], z[k], h[k]);
}
