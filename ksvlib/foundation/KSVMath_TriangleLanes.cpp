// The point-triangle distance eight triangles at a time: on AVX in one
// sweep of eight lanes, else in two of four (SSE2), else one at a time, as
// the level allows.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVMath_TriangleLanes.h"

namespace {

#if defined(__SSE2__)
struct Lanes4
{
    using F = __m128;
    static constexpr int kLanes = 4;
    static F Set(float v) { return _mm_set1_ps(v); }
    static F Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, F v) { _mm_storeu_ps(p, v); }
    static F Add(F a, F b) { return _mm_add_ps(a, b); }
    static F Sub(F a, F b) { return _mm_sub_ps(a, b); }
    static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F Div(F a, F b) { return _mm_div_ps(a, b); }
    static F And(F a, F b) { return _mm_and_ps(a, b); }
    static F Or(F a, F b) { return _mm_or_ps(a, b); }
    static F AndNot(F m, F b) { return _mm_andnot_ps(m, b); }
    static F Xor(F a, F b) { return _mm_xor_ps(a, b); }
    static F Pick(F m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    static F Le(F a, F b) { return _mm_cmple_ps(a, b); }
    static F Ge(F a, F b) { return _mm_cmpge_ps(a, b); }
    static F Lt(F a, F b) { return _mm_cmplt_ps(a, b); }
    static F Gt(F a, F b) { return _mm_cmpgt_ps(a, b); }
    static F Unordered(F a, F b) { return _mm_cmpunord_ps(a, b); }
};
#endif

}  // namespace

void KSVMath::GetSquareDistancesBetweenPointAndTriangles(const KSVVector3f& p, int count,
                                                         const KSVVector3f* const a[8],
                                                         const KSVVector3f* const b[8],
                                                         const KSVVector3f* const c[8], float sq[8],
                                                         KSVVector3f barycentric[8])
{
    using namespace ksvmath_lanes;
    constexpr int N = 8;
    if (count <= 0) return;
    if (count > N) count = N;
    alignas(32) float out[kOutRows * N];
    const ksvcpu::Level level = ksvcpu::Current();
    if (level >= ksvcpu::kAvx) {
        // A lane not in use measures p from p.
        const float* at[3][N];
        const KSVVector3f* const* from[3] = {a, b, c};
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < N; ++l) at[k][l] = &(l < count ? *from[k][l] : p).x;
        if (DistancesAvx(at[0], at[1], at[2], &p.x, out)) {
            ksvcpu::Took(ksvcpu::kAvx);
            for (int l = 0; l < count; ++l) {
                sq[l] = out[kSq * N + l];
                barycentric[l] = KSVVector3f{out[kWa * N + l], out[kWb * N + l], out[kWc * N + l]};
            }
            return;
        }
    }
    // Rows of eight lanes; a lane not in use measures p from p.
    alignas(32) float in[kRows * N];
    const KSVVector3f* const* corners[3] = {a, b, c};
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < N; ++l) {
            const KSVVector3f& v = l < count ? *corners[k][l] : p;
            in[(3 * k) * N + l] = v.x;
            in[(3 * k + 1) * N + l] = v.y;
            in[(3 * k + 2) * N + l] = v.z;
        }
    for (int l = 0; l < N; ++l) {
        in[kPx * N + l] = p.x;
        in[kPy * N + l] = p.y;
        in[kPz * N + l] = p.z;
    }
    bool done = false;
#if defined(__SSE2__)
    // Sweeps of four lanes over the rows of eight, as far as lanes are in use.
    if (level >= ksvcpu::kSse2) ksvcpu::Took(ksvcpu::kSse2);
    for (int h = 0; level >= ksvcpu::kSse2 && 4 * h < count; ++h) {
        alignas(16) float in4[kRows * 4];
        alignas(16) float out4[kOutRows * 4];
        for (int r = 0; r < kRows; ++r)
            for (int l = 0; l < 4; ++l) in4[r * 4 + l] = in[r * N + 4 * h + l];
        Distances<Lanes4>(in4, out4);
        for (int r = 0; r < kOutRows; ++r)
            for (int l = 0; l < 4; ++l) out[r * N + 4 * h + l] = out4[r * 4 + l];
        done = true;
    }
#endif
    if (!done) {
        for (int l = 0; l < count; ++l)
            sq[l] = GetSquareDistanceBetweenPointAndTriangle(p, *a[l], *b[l], *c[l], nullptr, &barycentric[l]);
        return;
    }
    for (int l = 0; l < count; ++l) {
        sq[l] = out[kSq * N + l];
        barycentric[l] = KSVVector3f{out[kWa * N + l], out[kWb * N + l], out[kWc * N + l]};
    }
}
