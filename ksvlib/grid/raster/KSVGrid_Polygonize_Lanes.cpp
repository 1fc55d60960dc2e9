// The polygonizer's normal batch in lanes: the lane traits of AVX2 (four
// lanes) and AVX-512 (eight), the grid-line kernel and the full trilinear
// differences on them, and the batch's evaluation, axis by axis, on the road
// the call chose (NormalRoadsFor in KSVGrid_Polygonize.cpp). Every lane gives
// Normal's bits. Internal to the KSVGrid_Polygonize files.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVLanes.h"
#include "ksvlib/grid/raster/KSVGrid_Polygonize_Normals.h"

#if KSV_X86_TARGETS
namespace ksvsurf {

namespace {

// Vertices on grid lines, many at a time in lanes: the kernel in
// KSVGrid_PolygonizeNormals_Kernel.h on four lanes with AVX2 and on eight
// with AVX-512. Each lerp runs in double lanes and is rounded to float, as
// the interpolation kernel's Lerp. The float and double lanes are the
// shared ones (KSVLanes.h); each width adds its cell reads, integer lanes
// and blend.

// Four lanes: the lerps in the double lanes of a 256-bit vector, the cells
// read by gathers, strides and masks in vector lanes.
struct Avx2Lanes : ksvlanes::Floats4
{
    using W = __m128;   // widened in each lerp
    using S = __m128i;  // the stride in every lane
    using I = __m128i;

    // m ? b : a.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static F Blend(F a, F b, F m) { return _mm_blendv_ps(a, b, m); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I SetI(int32_t v) { return _mm_set1_epi32(v); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I AsI(F a) { return _mm_castps_si128(a); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I Int(F a) { return _mm_cvttps_epi32(a); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static F Float(I a) { return _mm_cvtepi32_ps(a); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I AddI(I a, I b) { return _mm_add_epi32(a, b); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I OrI(I a, I b) { return _mm_or_si128(a, b); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I EqI(I a, I b) { return _mm_cmpeq_epi32(a, b); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static S Stride(int32_t s) { return _mm_set1_epi32(s); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I Times(I x, S s) { return _mm_mullo_epi32(x, s); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I Step(I at, S s) { return _mm_add_epi32(at, s); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static W Frac(F t) { return t; }
    // Whether no lane is set.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static bool None(F m) { return !_mm_movemask_ps(m); }
    // Whether a and b agree in the lanes of `live`.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static bool SameWhere(I a, I b, F live)
    {
        const __m128 dead = _mm_cmpeq_ps(live, _mm_setzero_ps());
        return _mm_movemask_ps(_mm_or_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)), dead)) == 15;
    }
    // The lanes of bad and those not of live, as bits.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static int Left(I bad, F live)
    {
        return _mm_movemask_ps(_mm_or_ps(_mm_castsi128_ps(bad), _mm_cmpeq_ps(live, _mm_setzero_ps())));
    }

    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static F Lerp(F a, F b, W t)
    {
        using D = ksvlanes::Doubles4;
        const __m256d lo = _mm256_cvtps_pd(a);
        return _mm256_cvtpd_ps(D::Add(lo, D::Mul(D::Sub(_mm256_cvtps_pd(b), lo), _mm256_cvtps_pd(t))));
    }
    // The cells at `at` in the lanes of `live` (others 0).
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static F Gather(const float* c, I at, F live)
    {
        return _mm_mask_i32gather_ps(_mm_setzero_ps(), c, at, live, 4);
    }
    // The cells at `at` (a) and at + 1 (b) in the lanes of `live` (others 0):
    // both from one gather of cell pairs.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static void GatherPair(const float* c, I at, F live, F& a, F& b)
    {
        const __m256i pairs = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(),
                                                          reinterpret_cast<const long long*>(c), at,
                                                          _mm256_cvtepi32_epi64(_mm_castps_si128(live)), 4);
        const __m256 ab =
            _mm256_permutevar8x32_ps(_mm256_castsi256_ps(pairs), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
        a = _mm256_castps256_ps128(ab);
        b = _mm256_extractf128_ps(ab, 1);
    }
    // The lerps at t of the cells at `at` and at + s in the lanes of `live`
    // (others 0); s = 1 on x (Stride1) gathers both cells of each lane at once.
    template <bool Stride1>
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static F LerpAt(const float* c, I at, S s, F live, W t)
    {
        if constexpr (Stride1) {
            F a, b;
            GatherPair(c, at, live, a, b);
            return Lerp(a, b, t);
        } else {
            return Lerp(Gather(c, at, live), Gather(c, _mm_add_epi32(at, s), live), t);
        }
    }
};

namespace normals4 {
using L = Avx2Lanes;
#define KSV_NORMAL_TARGET KSV_TARGET_AVX2
#include "ksvlib/grid/raster/KSVGrid_PolygonizeNormals_Kernel.h"
#undef KSV_NORMAL_TARGET

// InteriorTrilinear<4> of four samples whose first cells are at `at`, with
// fractions t: the kernel's seven lerps in its order, a lane per sample.
KSV_TARGET_AVX2 inline __m128 Trilinear4(const float* c, __m128i at, const __m128i* st, __m128 live,
                                         const __m128* t)
{
    const __m128i y = _mm_add_epi32(at, st[1]), z = _mm_add_epi32(at, st[2]);
    const __m128 l00 = L::LerpAt<true>(c, at, st[0], live, t[0]);
    const __m128 l10 = L::LerpAt<true>(c, y, st[0], live, t[0]);
    const __m128 l01 = L::LerpAt<true>(c, z, st[0], live, t[0]);
    const __m128 l11 = L::LerpAt<true>(c, _mm_add_epi32(z, st[1]), st[0], live, t[0]);
    return L::Lerp(L::Lerp(l00, l10, t[1]), L::Lerp(l01, l11, t[1]), t[2]);
}

// A sample from its x lerps l00 l10 l01 l11 at fractions ty, tz.
KSV_TARGET_AVX2 inline __m128 LerpYZ(__m128 l00, __m128 l10, __m128 l01, __m128 l11, __m128 ty,
                                     __m128 tz)
{
    return L::Lerp(L::Lerp(l00, l10, ty), L::Lerp(l01, l11, ty), tz);
}

// Unit normals (from 1e-15 on) of four vertices at p[0..2] by the full
// trilinear differences, a lane per vertex: what Normal gives wherever its
// samples lie inside (on finite cells without -0 the grid-line road, when it
// holds, gives the same bits). The lanes whose samples reach past the border, or whose position is
// NaN, are marked in the returned mask and left to Normal.
KSV_TARGET_AVX2 int TrilinearLanes(const KSVGrid& G, const __m128* p, float h, __m128* n)
{
    const float* c = static_cast<const float*>(G.cells);
    const int32_t sx = G.resolution.x, sxy = static_cast<int32_t>(G.sliceXY);
    const __m128i st[3] = {_mm_set1_epi32(1), _mm_set1_epi32(sx), _mm_set1_epi32(sxy)};
    const float bmin[3] = {G.boxMin.x, G.boxMin.y, G.boxMin.z};
    const int res[3] = {G.resolution.x, G.resolution.y, G.resolution.z};
    __m128 live = _mm_castsi128_ps(_mm_set1_epi32(-1));
    // Per axis: the floors (as cell offsets) and fractions of q, q - h, q + h.
    __m128i at[3][3];
    __m128 t[3][3];
    for (int a = 0; a < 3; ++a) {
        const __m128 q = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(p[a], _mm_set1_ps(bmin[a])), _mm_set1_ps(G.invCellSize)),
                                    _mm_set1_ps(0.5f));
        live = _mm_and_ps(live, InsideAxis(q, h, res[a]));
        const __m128 x[3] = {q, _mm_sub_ps(q, _mm_set1_ps(h)), _mm_add_ps(q, _mm_set1_ps(h))};
        for (int k = 0; k < 3; ++k) at[a][k] = _mm_mullo_epi32(Floor(x[k], t[a][k]), st[a]);
    }
    if (!_mm_movemask_ps(live)) return 15;
    // Samples one cell away on every axis in every live lane (a step of 1):
    // the six samples read 20 rows of cells about (fx, fy, fz), each x pair
    // once, and the four central rows' cells fx - 1 .. fx + 2 from two pair
    // gathers.
    __m128i unit = _mm_castps_si128(live);
    for (int a = 0; a < 3; ++a)
        unit = _mm_and_si128(unit, _mm_and_si128(_mm_cmpeq_epi32(_mm_add_epi32(at[a][1], st[a]), at[a][0]),
                                                 _mm_cmpeq_epi32(_mm_sub_epi32(at[a][2], st[a]), at[a][0])));
    if (_mm_movemask_ps(_mm_castsi128_ps(unit)) == _mm_movemask_ps(live)) {
        const __m128i base = _mm_add_epi32(_mm_add_epi32(at[0][0], at[1][0]), at[2][0]);
        auto row = [&](int dy, int dz) { return _mm_add_epi32(base, _mm_set1_epi32(dy * sx + dz * sxy)); };
        const __m128 tx = t[0][0];
        // Off-x samples' x lerps by row (dy + 1, dz + 1); the -x and +x
        // samples' x lerps of the central rows (dy, dz in 0 .. 1).
        __m128 o[4][4], xm[2][2], xp[2][2];
        for (int dz = 0; dz < 2; ++dz)
            for (int dy = 0; dy < 2; ++dy) {
                const __m128i r = row(dy, dz);
                __m128 c0, c1, c2, c3;
                L::GatherPair(c, _mm_sub_epi32(r, st[0]), live, c0, c1);
                L::GatherPair(c, _mm_add_epi32(r, st[0]), live, c2, c3);
                xm[dy][dz] = L::Lerp(c0, c1, t[0][1]);
                o[dy + 1][dz + 1] = L::Lerp(c1, c2, tx);
                xp[dy][dz] = L::Lerp(c2, c3, t[0][2]);
            }
        for (int k = 0; k < 2; ++k) {
            o[0][k + 1] = L::LerpAt<true>(c, row(-1, k), st[0], live, tx);
            o[3][k + 1] = L::LerpAt<true>(c, row(2, k), st[0], live, tx);
            o[k + 1][0] = L::LerpAt<true>(c, row(k, -1), st[0], live, tx);
            o[k + 1][3] = L::LerpAt<true>(c, row(k, 2), st[0], live, tx);
        }
        const __m128 ty = t[1][0], tz = t[2][0];
        n[0] = _mm_sub_ps(LerpYZ(xm[0][0], xm[1][0], xm[0][1], xm[1][1], ty, tz),
                          LerpYZ(xp[0][0], xp[1][0], xp[0][1], xp[1][1], ty, tz));
        n[1] = _mm_sub_ps(LerpYZ(o[0][1], o[1][1], o[0][2], o[1][2], t[1][1], tz),
                          LerpYZ(o[2][1], o[3][1], o[2][2], o[3][2], t[1][2], tz));
        n[2] = _mm_sub_ps(LerpYZ(o[1][0], o[2][0], o[1][1], o[2][1], ty, t[2][1]),
                          LerpYZ(o[1][2], o[2][2], o[1][3], o[2][3], ty, t[2][2]));
    } else {
        for (int a = 0; a < 3; ++a) {
            __m128 v[2];
            for (int side = 0; side < 2; ++side) {
                __m128i base = _mm_setzero_si128();
                __m128 f[3];
                for (int b = 0; b < 3; ++b) {
                    const int k = b == a ? 1 + side : 0;
                    base = _mm_add_epi32(base, at[b][k]);
                    f[b] = t[b][k];
                }
                v[side] = Trilinear4(c, base, st, live, f);
            }
            n[a] = _mm_sub_ps(v[0], v[1]);
        }
    }
    const __m128 L = _mm_sqrt_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(n[0], n[0]), _mm_mul_ps(n[1], n[1])), _mm_mul_ps(n[2], n[2])));
    const __m128 scale = _mm_cmpnlt_ps(L, _mm_set1_ps(1e-15f));
    for (int a = 0; a < 3; ++a) n[a] = _mm_blendv_ps(n[a], _mm_div_ps(n[a], L), scale);
    return _mm_movemask_ps(_mm_cmpeq_ps(live, _mm_setzero_ps()));
}
}  // namespace normals4


// Eight lanes where the processor has AVX-512: the lerps in the eight double
// lanes of a 512-bit vector, the cells read one lane at a time (gathers are
// slow on some processors, and a lane's x pair is one 8-byte read). Masks
// stay in vector lanes, as on four lanes: cheaper to combine than mask
// registers on some processors.
struct Avx512Lanes : ksvlanes::Floats8
{
    using I = __m256i;
    using W = __m512d;  // widened once
    using S = int32_t;

    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Blend(F a, F b, F m) { return _mm256_blendv_ps(a, b, m); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static I SetI(int32_t v) { return _mm256_set1_epi32(v); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static I AsI(F a) { return _mm256_castps_si256(a); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static I Int(F a) { return _mm256_cvttps_epi32(a); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Float(I a) { return _mm256_cvtepi32_ps(a); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static I AddI(I a, I b) { return _mm256_add_epi32(a, b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static I OrI(I a, I b) { return _mm256_or_si256(a, b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static I EqI(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static S Stride(int32_t s) { return s; }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static I Times(I x, S s) { return _mm256_mullo_epi32(x, _mm256_set1_epi32(s)); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static I Step(I at, S s) { return _mm256_add_epi32(at, _mm256_set1_epi32(s)); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static W Frac(F t) { return Wide(t); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static bool None(F m) { return _mm256_testz_si256(AsI(m), AsI(m)); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static bool SameWhere(I a, I b, F live)
    {
        return _mm256_testc_si256(_mm256_cmpeq_epi32(a, b), AsI(live));
    }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static int Left(I bad, F live)
    {
        const __m256i dead = _mm256_cmpeq_epi32(AsI(live), _mm256_setzero_si256());
        return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(bad, dead)));
    }

    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F Lerp(F a, F b, W t) { return LerpWide(Wide(a), Wide(b), t); }
    // The lerps at t of the cells at `at` and at + s in the lanes of `live`
    // (the others read the first cells of the grid).
    template <bool Stride1>
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F LerpAt(const float* c, I at, S s, F live, W t)
    {
        alignas(32) int32_t i[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(i), _mm256_and_si256(AsI(live), at));
        __m512d a, b;
        if constexpr (Stride1) {
            Pairs(c, i, a, b);
        } else {
            a = Cells(c, i);
            b = Cells(c + s, i);
        }
        return LerpWide(a, b, t);
    }

    // Floats widened to double (all lanes written: the unmasked forms leave
    // the compiler warning of an undefined source).
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static W Wide(F x) { return _mm512_maskz_cvtps_pd(0xff, x); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static F LerpWide(W a, W b, W t)
    {
        using D = ksvlanes::Doubles8;
        return _mm512_maskz_cvtpd_ps(0xff, D::Add(a, D::Mul(D::Sub(b, a), t)));
    }
    // The cells at at[lane] (a) and at[lane] + 1 (b), in double.
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static void Pairs(const float* c, const int32_t* at, W& a, W& b)
    {
        auto two = [&](int l0, int l1) {
            const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + at[l0]));
            return _mm_loadh_pi(_mm_castsi128_ps(lo), reinterpret_cast<const __m64*>(c + at[l1]));
        };
        // The pairs of lanes 0 2 4 6 and of 1 3 5 7, widened: the unpacks put
        // the lanes back in order.
        const W even = Wide(_mm256_set_m128(two(4, 6), two(0, 2)));
        const W odd = Wide(_mm256_set_m128(two(5, 7), two(1, 3)));
        a = _mm512_maskz_unpacklo_pd(0xff, even, odd);
        b = _mm512_maskz_unpackhi_pd(0xff, even, odd);
    }
    // The cells at at[lane], in double.
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static W Cells(const float* c, const int32_t* at)
    {
        return Wide(_mm256_setr_ps(c[at[0]], c[at[1]], c[at[2]], c[at[3]], c[at[4]], c[at[5]], c[at[6]], c[at[7]]));
    }
};

namespace normals8 {
using L = Avx512Lanes;
#define KSV_NORMAL_TARGET KSV_TARGET_AVX512
#include "ksvlib/grid/raster/KSVGrid_PolygonizeNormals_Kernel.h"
#undef KSV_NORMAL_TARGET
}  // namespace normals8

}  // namespace

// The requests of each edge axis, four (or eight) at a time.
void NormalBatch::EvaluateLanes(const KSVGrid& F, float h, bool avx)
{
    // With a step of one cell the full differences read each cell row
    // once and cost little more than the grid-line lanes, which most
    // vertices would leave anyway: every vertex takes them at once (on
    // four lanes: NormalRoadsFor).
    const bool full = h == 1.0f;
    const bool eight = m_lanes == LaneRoad::kEight;
    for (int a = 0; a < 3; ++a) {
        Lines& l = m_lines[a];
        if (!l.n) continue;
        // The last lanes repeat the last request.
        for (int pad = l.n; pad % (eight ? 8 : 4); ++pad) {
            for (int x = 0; x < 3; ++x) l.p[x][pad] = l.p[x][l.n - 1];
            l.id[pad] = l.id[l.n - 1];
        }
        if (eight) {
            if (a == 0) GridLines8<0>(F, h);
            if (a == 1) GridLines8<1>(F, h);
            if (a == 2) GridLines8<2>(F, h);
            l.n = 0;
            continue;
        }
        for (int first = 0; first < l.n; first += 4) {
            __m128 p[3], n[3];
            alignas(16) float v[3][4];
            for (int x = 0; x < 3; ++x) p[x] = _mm_loadu_ps(l.p[x] + first);
            const int bad = full     ? normals4::TrilinearLanes(F, p, h, n)
                            : a == 0 ? normals4::GridLineLanes<0>(F, p, h, n)
                            : a == 1 ? normals4::GridLineLanes<1>(F, p, h, n)
                                     : normals4::GridLineLanes<2>(F, p, h, n);
            for (int x = 0; x < 3; ++x) _mm_store_ps(v[x], n[x]);
            for (int lane = 0; lane < 4 && first + lane < l.n; ++lane) {
                const int32_t r = l.id[first + lane];
                if (bad >> lane & 1) {
                    if (full)
                        m_out[r] = Normal<4>(F, m_pos[r], h, true, avx);
                    else
                        m_rest[m_restN++] = r;
                    continue;
                }
                m_out[r] = KSVVector3f{v[0][lane], v[1][lane], v[2][lane]};
            }
        }
        l.n = 0;
    }
    // Vertices off grid lines (most of them: a world position seldom
    // maps onto a line exactly) take the full differences, also in lanes.
    for (int first = 0; first < m_restN; first += 4) {
        __m128 p[3], n[3];
        alignas(16) float v[3][4];
        int32_t id[4];
        for (int lane = 0; lane < 4; ++lane) id[lane] = m_rest[std::min(first + lane, m_restN - 1)];
        for (int x = 0; x < 3; ++x)
            p[x] = _mm_setr_ps(m_pos[id[0]].At(x), m_pos[id[1]].At(x), m_pos[id[2]].At(x), m_pos[id[3]].At(x));
        const int bad = normals4::TrilinearLanes(F, p, h, n);
        for (int x = 0; x < 3; ++x) _mm_store_ps(v[x], n[x]);
        for (int lane = 0; lane < 4 && first + lane < m_restN; ++lane) {
            const int32_t r = id[lane];
            m_out[r] = bad >> lane & 1 ? Normal<4>(F, m_pos[r], h, true, avx)
                                      : KSVVector3f{v[0][lane], v[1][lane], v[2][lane]};
        }
    }
    m_restN = 0;
}

// Asks for the cells of requests first .. first + 7 along axis A in the
// slices of their lowest and highest samples, a set of lanes before they
// are read: the walk has long left the one and not yet read the other.
// Only the vertex's own column (and on y lines the next row) is asked for;
// the other cells of those slices' rows share its cache lines or were
// read near the walk.
template <int A>
KSV_TARGET_AVX512 void NormalBatch::Fetch8(const KSVGrid& F, float h, const Lines& l,
                                            int first)
{
    const float* c = static_cast<const float*>(F.cells);
    const int32_t sx = F.resolution.x, sxy = static_cast<int32_t>(F.sliceXY);
    const __m256i last = _mm256_set1_epi32(static_cast<int32_t>(F.sliceXY * F.resolution.z) - sx - 1);
    __m256 p[3], q[3];
    for (int x = 0; x < 3; ++x) p[x] = _mm256_loadu_ps(l.p[x] + first);
    normals8::CellCoords(F, p, q);
    const float reach = std::fabs(h);
    const __m256i column = _mm256_add_epi32(_mm256_cvttps_epi32(q[0]), Avx512Lanes::Times(_mm256_cvttps_epi32(q[1]), sx));
    const __m256i low = Avx512Lanes::Times(_mm256_cvttps_epi32(_mm256_sub_ps(q[2], _mm256_set1_ps(reach))), sxy);
    const __m256i high = Avx512Lanes::Times(_mm256_cvttps_epi32(_mm256_add_ps(q[2], _mm256_set1_ps(reach + 1.0f))), sxy);
    alignas(32) int32_t at[2][8];
    for (int side = 0; side < 2; ++side) {
        // Clamped into the grid (a position far out, or NaN, asks for
        // nothing it needs).
        const __m256i cell = _mm256_add_epi32(column, side ? high : low);
        _mm256_store_si256(reinterpret_cast<__m256i*>(at[side]),
                           _mm256_min_epi32(_mm256_max_epi32(cell, _mm256_setzero_si256()), last));
    }
    for (int side = 0; side < 2; ++side)
        for (int lane = 0; lane < 8; ++lane) {
            _mm_prefetch(reinterpret_cast<const char*>(c + at[side][lane]), _MM_HINT_T0);
            if (A == 1) _mm_prefetch(reinterpret_cast<const char*>(c + at[side][lane] + sx), _MM_HINT_T0);
        }
}

// The requests of edges along axis A, eight at a time; the lanes left
// join m_rest.
template <int A>
KSV_TARGET_AVX512 void NormalBatch::GridLines8(const KSVGrid& F, float h)
{
    const Lines& l = m_lines[A];
    for (int first = 0; first < l.n; first += 8) {
        __m256 p[3], n[3];
        alignas(32) float v[3][8];
        for (int x = 0; x < 3; ++x) p[x] = _mm256_loadu_ps(l.p[x] + first);
        if (first + 8 < l.n) Fetch8<A>(F, h, l, first + 8);
        const int bad = normals8::GridLineLanes<A>(F, p, h, n);
        for (int x = 0; x < 3; ++x) _mm256_store_ps(v[x], n[x]);
        for (int lane = 0; lane < 8 && first + lane < l.n; ++lane) {
            const int32_t r = l.id[first + lane];
            if (bad >> lane & 1)
                m_rest[m_restN++] = r;
            else
                m_out[r] = KSVVector3f{v[0][lane], v[1][lane], v[2][lane]};
        }
    }
}

}  // namespace ksvsurf
#endif
