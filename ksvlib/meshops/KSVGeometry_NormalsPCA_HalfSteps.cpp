// The confidence smoothing's half step, eight vertices at a time where the
// processor allows: each lane sums its own neighbours in list order, so both
// roads give the same bits. One vertex at a time, the loop over a list ends
// at a different count almost every vertex and the processor guesses wrong
// there; eight lanes side by side end once per eight vertices.
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"

namespace {

inline float HalfStep(const float* from, int v, const int* adjNum, int* const* adj)
{
    const int n = adjNum[v];
    if (n <= 0) return from[v];
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) sum += from[adj[v][j]];
    return 0.5f * (sum / static_cast<float>(n) + from[v]);
}

#if KSV_X86_TARGETS
// Vertices [lo, lo + 8k) on lanes; returns the first vertex left over. A
// lane whose list has ended gathers nothing and adds -0, which leaves every
// sum as it is (a +0 sum included), so the lanes need not wait apart.
KSV_TARGET_AVX2 int HalfStepsAvx2(const float* from, float* to, int lo, int hi, const int* adjNum,
                                                  int* const* adj)
{
    const __m256 negZero = _mm256_set1_ps(-0.0f), half = _mm256_set1_ps(0.5f);
    int v = lo;
    for (; v + 8 <= hi; v += 8) {
        const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(adjNum + v));
        __m256i m = _mm256_max_epi32(n, _mm256_permute2x128_si256(n, n, 1));
        m = _mm256_max_epi32(m, _mm256_shuffle_epi32(m, 0x4e));
        m = _mm256_max_epi32(m, _mm256_shuffle_epi32(m, 0xb1));
        const int longest = _mm_cvtsi128_si32(_mm256_castsi256_si128(m));
        // The lists' addresses, four to a register; entry j is 4 j bytes on.
        __m256i at0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(adj + v));
        __m256i at1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(adj + v + 4));
        const __m256i step = _mm256_set1_epi64x(static_cast<long long>(sizeof(int)));
        __m256 sum = _mm256_setzero_ps();
        for (int j = 0; j < longest; ++j) {
            const __m256i live = _mm256_cmpgt_epi32(n, _mm256_set1_epi32(j));
            const __m128i w0 = _mm256_mask_i64gather_epi32(_mm_setzero_si128(), static_cast<const int*>(nullptr), at0,
                                                           _mm256_castsi256_si128(live), 1);
            const __m128i w1 = _mm256_mask_i64gather_epi32(_mm_setzero_si128(), static_cast<const int*>(nullptr), at1,
                                                           _mm256_extracti128_si256(live, 1), 1);
            const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(w0), w1, 1);
            sum = _mm256_add_ps(sum, _mm256_mask_i32gather_ps(negZero, from, w, _mm256_castsi256_ps(live), 4));
            at0 = _mm256_add_epi64(at0, step);
            at1 = _mm256_add_epi64(at1, step);
        }
        const __m256 own = _mm256_loadu_ps(from + v);
        const __m256 mean = _mm256_mul_ps(half, _mm256_add_ps(_mm256_div_ps(sum, _mm256_cvtepi32_ps(n)), own));
        const __m256 some = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_setzero_si256()));
        _mm256_storeu_ps(to + v, _mm256_blendv_ps(own, mean, some));
    }
    return v;
}
#endif

}  // namespace

void ksvpca::HalfStepsPlain(const float* from, float* to, int lo, int hi, const int* adjNum, int* const* adj)
{
    for (int v = lo; v < hi; ++v) to[v] = HalfStep(from, v, adjNum, adj);
}

void ksvpca::HalfSteps(const float* from, float* to, int lo, int hi, const int* adjNum, int* const* adj)
{
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx2)) lo = HalfStepsAvx2(from, to, lo, hi, adjNum, adj);
#endif
    HalfStepsPlain(from, to, lo, hi, adjNum, adj);
}
