// The flatness sums of the centres waiting for their frames, eight side by
// side where the processor allows. Each centre's sum is one chain of
// dependent additions in record order, which one centre at a time waits on
// at every record; eight chains in lanes wait once for all eight, every lane
// doing PlaneDistanceSum's operations in its order.
#include <cmath>
#include <cstddef>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define KSV_PCA_FLATNESS_LANES 1
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"

namespace {

using Record = KSVGeometry::pcaNrm_record;
constexpr int kLanes = 8;

// The affine road of PlaneDistanceSum for records [from, n) of one centre,
// added to D. Inlined into the lanes: legacy instructions called from them
// would each pay for the wide registers' upper halves.
__attribute__((always_inline)) inline double AffineTail(const Record* records, int from, int n, const float z[4],
                                                        const float h[4], double D)
{
    if (h[3] == 1.0f) {
        for (int i = from; i < n; ++i) {
            const Record& r = records[i];
            const float d = r.offset[0] * z[0] + r.offset[1] * z[1] + r.offset[2] * z[2];
            D += r.weight * std::fabs(d);
        }
    } else {
        const float w = h[3];
        for (int i = from; i < n; ++i) {
            const Record& r = records[i];
            const float d = (r.offset[0] * z[0] + r.offset[1] * z[1] + r.offset[2] * z[2]) / w;
            D += r.weight * std::fabs(d);
        }
    }
    return D;
}

#if KSV_PCA_FLATNESS_LANES
// The sums of four centres with affine frames, side by side while all four
// have records, then each on its own. The four records of a step are loaded
// whole and turned into rows of x, y and z. The quotient by h3 is exact
// where h3 is 1 (the plain road skips it there): when every lane's h3 is 1
// it is skipped here too, as it only costs time.
template <bool kDivide>
__attribute__((target("avx2"))) void AffineSums4(const Record* const r[4], const int n[4], const float* const z[4],
                                                 const float* const h[4], double sums[4])
{
    static_assert(offsetof(Record, offset) == sizeof(float), "a record's offset follows its first four bytes");
    int common = n[0];
    for (int k = 1; k < 4; ++k) common = n[k] < common ? n[k] : common;
    const __m128 Z0 = _mm_setr_ps(z[0][0], z[1][0], z[2][0], z[3][0]);
    const __m128 Z1 = _mm_setr_ps(z[0][1], z[1][1], z[2][1], z[3][1]);
    const __m128 Z2 = _mm_setr_ps(z[0][2], z[1][2], z[2][2], z[3][2]);
    const __m128 W = _mm_setr_ps(h[0][3], h[1][3], h[2][3], h[3][3]);
    const __m128 signBit = _mm_set1_ps(-0.0f);
    __m256d D = _mm256_setzero_pd();
    for (int i = 0; i < common; ++i) {
        // Each record's first four floats: four bytes not read, then x, y
        // and z; turned into rows of x, y and z.
        const __m128 r0 = _mm_loadu_ps(reinterpret_cast<const float*>(r[0] + i));
        const __m128 r1 = _mm_loadu_ps(reinterpret_cast<const float*>(r[1] + i));
        const __m128 r2 = _mm_loadu_ps(reinterpret_cast<const float*>(r[2] + i));
        const __m128 r3 = _mm_loadu_ps(reinterpret_cast<const float*>(r[3] + i));
        const __m128 t0 = _mm_unpacklo_ps(r0, r1), t1 = _mm_unpackhi_ps(r0, r1);
        const __m128 t2 = _mm_unpacklo_ps(r2, r3), t3 = _mm_unpackhi_ps(r2, r3);
        const __m128 x = _mm_movehl_ps(t2, t0), y = _mm_movelh_ps(t1, t3), zz = _mm_movehl_ps(t3, t1);
        __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, Z0), _mm_mul_ps(y, Z1)), _mm_mul_ps(zz, Z2));
        if (kDivide) d = _mm_div_ps(d, W);
        d = _mm_andnot_ps(signBit, d);
        const __m256d w = _mm256_setr_pd(r[0][i].weight, r[1][i].weight, r[2][i].weight, r[3][i].weight);
        D = _mm256_add_pd(D, _mm256_mul_pd(w, _mm256_cvtps_pd(d)));
    }
    alignas(32) double out[4];
    _mm256_store_pd(out, D);
    for (int k = 0; k < 4; ++k) sums[k] = AffineTail(r[k], common, n[k], z[k], h[k], out[k]);
}
#endif

}  // namespace

void ksvpca::PlaneDistanceSumsPlain(const Record* records, int64_t stride, const int count[8], const float z[8][4],
                                    const float h[8][4], const bool framed[8], double sums[8])
{
    for (int k = 0; k < kLanes; ++k)
        if (framed[k]) sums[k] = PlaneDistanceSum(records + k * stride, count[k], z[k], h[k]);
}

void ksvpca::PlaneDistanceSums(const Record* records, int64_t stride, const int count[8], const float z[8][4],
                               const float h[8][4], const bool framed[8], double sums[8])
{
#if KSV_PCA_FLATNESS_LANES
    if (ksvcpu::HasAvx2()) {
        for (int q = 0; q < kLanes; q += 4) {
            const Record* r[4];
            const float* zq[4];
            const float* hq[4];
            bool lanes = true, divide = false;
            for (int k = 0; k < 4; ++k) {
                r[k] = records + (q + k) * stride;
                zq[k] = z[q + k];
                hq[k] = h[q + k];
                lanes = lanes && framed[q + k] && AffineFrame(z[q + k], h[q + k]);
                divide = divide || h[q + k][3] != 1.0f;
            }
            if (!lanes) {
                for (int k = q; k < q + 4; ++k)
                    if (framed[k]) sums[k] = PlaneDistanceSum(records + k * stride, count[k], z[k], h[k]);
            } else if (divide) {
                AffineSums4<true>(r, count + q, zq, hq, sums + q);
            } else {
                AffineSums4<false>(r, count + q, zq, hq, sums + q);
            }
        }
        return;
    }
#endif
    PlaneDistanceSumsPlain(records, stride, count, z, h, framed, sums);
}
