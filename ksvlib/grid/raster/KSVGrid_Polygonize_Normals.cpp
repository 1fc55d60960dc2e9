// The polygonizer's vertex normals off the walk's inlined path: the interior
// differences of float cells in AVX's double lanes (with the grid-line
// shortcut), and the check that the cells the normals read are finite and
// none is -0, which the fast roads need. Internal to the KSVGrid_Polygonize
// files.
#include <algorithm>
#include <cstdint>

#include "ksvlib/grid/raster/KSVGrid_Polygonize_Normals.h"

namespace ksvsurf {

namespace {

#if KSV_X86_TARGETS
// Float cells on processors with AVX: the same lerps four at a time in double
// lanes, rounded to float after each step as the kernel does (the same
// operations on the same values, so the same bits).

// Where one sample reads: its first cell and the fractions per axis.
struct SamplePlace
{
    const float* b;
    float t[3];  // x y z
};

// The sample at (x, y, z), whose coordinates are floored to fx, fy, fz.
inline SamplePlace Place(const float* c, int64_t sx, int64_t sxy, float x, float fx, float y, float fy, float z,
                         float fz)
{
    return {c + static_cast<int64_t>(fx) + sx * static_cast<int64_t>(fy) + sxy * static_cast<int64_t>(fz),
            {x - fx, y - fy, z - fz}};
}

// The four x lerps of a sample: l00 l10 l01 l11.
KSV_TARGET_AVX inline __m128 LerpRowsAvx(const SamplePlace& p, int64_t sx, int64_t sxy)
{
    __m128 r0 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p.b));  // c000 c100
    r0 = _mm_loadh_pi(r0, reinterpret_cast<const __m64*>(p.b + sx));                    // .. c010 c110
    __m128 r1 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p.b + sxy));
    r1 = _mm_loadh_pi(r1, reinterpret_cast<const __m64*>(p.b + sxy + sx));
    const __m256d lo = _mm256_cvtps_pd(_mm_shuffle_ps(r0, r1, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d hi = _mm256_cvtps_pd(_mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_cvtpd_ps(_mm256_add_pd(lo, _mm256_mul_pd(_mm256_sub_pd(hi, lo), _mm256_set1_pd(p.t[0]))));
}

// InteriorTrilinear<4> at a and b, less at b: in float, as the kernel's results.
KSV_TARGET_AVX inline float DifferenceAvx(const SamplePlace& a, const SamplePlace& b, int64_t sx,
                                          int64_t sxy)
{
    const __m128 la = LerpRowsAvx(a, sx, sxy), lb = LerpRowsAvx(b, sx, sxy);
    // y: m0 = l00 .. l10, m1 = l01 .. l11 of both samples.
    const __m256d ylo = _mm256_cvtps_pd(_mm_shuffle_ps(la, lb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d yhi = _mm256_cvtps_pd(_mm_shuffle_ps(la, lb, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256d ty = _mm256_set_pd(b.t[1], b.t[1], a.t[1], a.t[1]);
    const __m128 m = _mm256_cvtpd_ps(_mm256_add_pd(ylo, _mm256_mul_pd(_mm256_sub_pd(yhi, ylo), ty)));  // m0 m1, a b
    // z: m0 .. m1 of both samples.
    const __m128d zlo = _mm_cvtps_pd(_mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128d zhi = _mm_cvtps_pd(_mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128 v = _mm_cvtpd_ps(_mm_add_pd(zlo, _mm_mul_pd(_mm_sub_pd(zhi, zlo), _mm_set_pd(b.t[2], a.t[2]))));
    return _mm_cvtss_f32(v) - _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
}

// Whether a lane of r holds -0.
inline bool AnyNegativeZero(__m128 r)
{
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(r), _mm_set1_epi32(INT32_MIN)))) != 0;
}

// With finite cells and no -0 among them or among the lerps' results, a lerp
// at fraction 0 gives its first value back bit for bit, so a sample whose
// fractions are 0 on some axes needs only the lerps along the others. A
// vertex on a grid line has two such axes: its pair along the line blends
// along one axis, the other two pairs along two. Each of these gives a - b of
// the pair in `out`, or false when a lerp gave -0 (then the full road runs).

// Along one axis of stride s.
KSV_TARGET_AVX inline bool LineDifference(const float* a, const float* b, int64_t s, float ta, float tb,
                                          float& out)
{
    const __m128d lo = _mm_cvtps_pd(_mm_setr_ps(a[0], b[0], 0.0f, 0.0f));
    const __m128d hi = _mm_cvtps_pd(_mm_setr_ps(a[s], b[s], 0.0f, 0.0f));
    const __m128 r = _mm_cvtpd_ps(_mm_add_pd(lo, _mm_mul_pd(_mm_sub_pd(hi, lo), _mm_cvtps_pd(_mm_setr_ps(ta, tb, 0.0f, 0.0f)))));
    out = _mm_cvtss_f32(r) - _mm_cvtss_f32(_mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 1, 1, 1)));
    return !AnyNegativeZero(r);
}

// Along the axis of stride s1 (fractions t1), then that of stride s2 (t2).
KSV_TARGET_AVX inline bool PlaneDifference(const float* a, const float* b, int64_t s1, int64_t s2,
                                           float t1a, float t1b, float t2a, float t2b, float& out)
{
    const __m256d lo = _mm256_cvtps_pd(_mm_setr_ps(a[0], a[s2], b[0], b[s2]));
    const __m256d hi = _mm256_cvtps_pd(_mm_setr_ps(a[s1], a[s1 + s2], b[s1], b[s1 + s2]));
    const __m256d t1 = _mm256_cvtps_pd(_mm_setr_ps(t1a, t1a, t1b, t1b));
    const __m128 m = _mm256_cvtpd_ps(_mm256_add_pd(lo, _mm256_mul_pd(_mm256_sub_pd(hi, lo), t1)));  // a0 a1 b0 b1
    const __m128d mlo = _mm_cvtps_pd(_mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128d mhi = _mm_cvtps_pd(_mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128 r = _mm_cvtpd_ps(
        _mm_add_pd(mlo, _mm_mul_pd(_mm_sub_pd(mhi, mlo), _mm_cvtps_pd(_mm_setr_ps(t2a, t2b, 0.0f, 0.0f)))));
    out = _mm_cvtss_f32(r) - _mm_cvtss_f32(_mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 1, 1, 1)));
    return !(AnyNegativeZero(m) || AnyNegativeZero(r));
}

// The three differences of a vertex on a grid line, or false.
KSV_TARGET_AVX inline bool GridLineDifferences(const SamplePlace* s, int64_t sx, int64_t sxy,
                                               KSVVector3f& n)
{
    // s: the samples at -x +x -y +y -z +z; each has the vertex's fractions
    // off its own axis. The line's axis is picked without branches, as
    // vertices fall on all three in no order.
    const bool zx = s[2].t[0] == 0.0f, zy = s[0].t[1] == 0.0f, zz = s[0].t[2] == 0.0f;
    const int a = zy && zz ? 0 : zx && zz ? 1 : zx && zy ? 2 : -1;
    if (a < 0) return false;
    const int64_t st[3] = {1, sx, sxy};
    const int b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;  // the other axes
    const int b1 = a < b ? a : b, b2 = a < b ? b : a, c1 = a < c ? a : c, c2 = a < c ? c : a;
    const SamplePlace *A = s + 2 * a, *B = s + 2 * b, *C = s + 2 * c;
    float da, db, dc;
    bool ok = LineDifference(A[0].b, A[1].b, st[a], A[0].t[a], A[1].t[a], da);
    ok &= PlaneDifference(B[0].b, B[1].b, st[b1], st[b2], B[0].t[b1], B[1].t[b1], B[0].t[b2], B[1].t[b2], db);
    ok &= PlaneDifference(C[0].b, C[1].b, st[c1], st[c2], C[0].t[c1], C[1].t[c1], C[0].t[c2], C[1].t[c2], dc);
    // Chosen, not stored by index: a store at a varying place read back
    // whole would wait on every vertex.
    n = {a == 0 ? da : db, a == 1 ? da : a == 0 ? db : dc, a == 2 ? da : dc};
    return ok;
}
#endif

// Whether every float cell first .. end - 1 (in memory order) is finite and
// none is -0: the fast normal road's condition (see GridLineDifferences).
inline bool FiniteWords(const uint32_t* c, int64_t first, int64_t end)
{
    uint32_t bad = 0;
    for (int64_t i = first; i < end; ++i) bad |= ((c[i] & 0x7f800000u) == 0x7f800000u) | (c[i] == 0x80000000u);
    return bad == 0;
}
#if KSV_X86_TARGETS
// The check reads every cell of the box: in wider lanes where there are.
KSV_TARGET_AVX2 bool FiniteWordsAvx2(const uint32_t* c, int64_t first, int64_t end)
{
    return FiniteWords(c, first, end);
}
#endif
// avx2: the call's road for the check.
bool FiniteWithoutNegativeZero(const KSVGrid& F, int64_t first, int64_t end, bool avx2)
{
    if (F.bitDepth != KSVGrid::bitDepth32) return false;
    const uint32_t* c = static_cast<const uint32_t*>(F.cells);
#if KSV_X86_TARGETS
    if (avx2) return FiniteWordsAvx2(c, first, end);
#else
    (void)avx2;
#endif
    return FiniteWords(c, first, end);
}

}  // namespace

#if KSV_X86_TARGETS
KSV_TARGET_AVX KSVVector3f InteriorDifferencesAvx(const float* c, int64_t sx, int64_t sxy,
                                                   const KSVVector3f& q, float xm, float xp, float ym,
                                                   float yp, float zm, float zp, bool finite)
{
    // The coordinates lie in 0 .. 2^31 and none is -0 (a sum or difference of
    // a cell coordinate, never -0, and the step), so truncation is the floor.
    alignas(16) float f[12];
    _mm_store_ps(f, _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_setr_ps(q.x, q.y, q.z, xm))));
    _mm_store_ps(f + 4, _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_setr_ps(xp, ym, yp, zm))));
    _mm_store_ps(f + 8, _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_setr_ps(zp, 0.0f, 0.0f, 0.0f))));
    const float fqx = f[0], fqy = f[1], fqz = f[2], fxm = f[3], fxp = f[4], fym = f[5], fyp = f[6], fzm = f[7],
                fzp = f[8];
    const SamplePlace s[6] = {Place(c, sx, sxy, xm, fxm, q.y, fqy, q.z, fqz), Place(c, sx, sxy, xp, fxp, q.y, fqy, q.z, fqz),
                              Place(c, sx, sxy, q.x, fqx, ym, fym, q.z, fqz), Place(c, sx, sxy, q.x, fqx, yp, fyp, q.z, fqz),
                              Place(c, sx, sxy, q.x, fqx, q.y, fqy, zm, fzm), Place(c, sx, sxy, q.x, fqx, q.y, fqy, zp, fzp)};
    KSVVector3f n;
    if (finite && GridLineDifferences(s, sx, sxy, n)) return n;
    return {DifferenceAvx(s[0], s[1], sx, sxy), DifferenceAvx(s[2], s[3], sx, sxy), DifferenceAvx(s[4], s[5], sx, sxy)};
}
#endif

// The same over the cell rows first .. end - 1 of the box lo .. hi (rows
// numbered y first, then z, from the box's corner).
bool FiniteWithoutNegativeZero(const KSVGrid& F, const KSVVector3i& lo, const KSVVector3i& hi, int64_t first,
                               int64_t end, bool avx2)
{
    const int64_t rows = int64_t(hi.y) - lo.y + 1;
    auto rowAt = [&](int64_t r) { return (lo.z + r / rows) * F.sliceXY + (lo.y + r % rows) * int64_t(F.resolution.x); };
    // Checking ahead of the walk, a few rows at each cube row, is too little
    // for the hardware to see a stream amid the walk's own: the rows that come
    // two such pieces later are asked for now (a hint, taken at every level).
    const int64_t allRows = rows * (int64_t(hi.z) - lo.z + 1), span = std::min(end - first, int64_t(8));
    const int64_t rowBytes = 4 * (int64_t(hi.x) - lo.x + 1);
    for (int64_t r = end + span * 2; r < std::min(end + span * 3, allRows); ++r) {
        const char* p = static_cast<const char*>(F.cells) + 4 * (rowAt(r) + lo.x);
        for (int64_t b = 0; b < rowBytes; b += 64) __builtin_prefetch(p + b, 0, 3);
    }
    for (int64_t r = first; r < end; ++r) {
        const int64_t at = rowAt(r);
        if (!FiniteWithoutNegativeZero(F, at + lo.x, at + hi.x + 1, avx2)) return false;
    }
    return true;
}

}  // namespace ksvsurf
