#pragma once
// The extrusion's runs in lanes: the reversed layer's runs of eight triangles
// (values, corner indices, colours) and the walls' normals four quads at a
// time, each with its one-by-one twin and the same bits. Included by
// KSVGeometry_Extrude_Shell.cpp only.
#include <cstdint>
#include <cstring>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"

namespace ksvextrude {

// Whether a vector is zero (each component +0 or -0), without a branch per
// component: the bits past the sign are all clear.
inline bool IsZero(const KSVVector3f& m)
{
    uint32_t x, y, z;
    std::memcpy(&x, &m.x, sizeof(x));
    std::memcpy(&y, &m.y, sizeof(y));
    std::memcpy(&z, &m.z, sizeof(z));
    return ((x | y | z) << 1) == 0;
}

// Runs of eight triangles (24 nodes) of the shell's reversed layer: each
// triangle's corners in reverse order. With SSE2 a node of three floats is
// read and written as four, the fourth belonging to the next node and
// overwritten by the next store; the run's last node is read and written as
// three, so nothing outside the run is touched.
constexpr int kRunTriangles = 8;
constexpr int kRunNodes = 3 * kRunTriangles;

// Node values of three floats reversed from `src` to `dst` (24 each), every
// bit pattern XORed with `flip` (the sign bit negates exactly as unary minus
// does, signed zeros and NaN payloads included; zero copies). Returns a bit
// per triangle that has a zero value (each component +0 or -0) before the
// flip, the lowest for the first triangle.
inline unsigned ReverseTriangles3(const KSVVector3f* src, KSVVector3f* dst, uint32_t flip)
{
    unsigned zero = 0;
#if KSV_SSE2
    const __m128i f = _mm_set1_epi32(static_cast<int>(flip));
    const __m128i none = _mm_setzero_si128();
    float* const out = &dst[0].x;
    auto isZero = [&](__m128i v) {  // the first three lanes past their sign bits
        return (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_slli_epi32(v, 1), none))) & 7) == 7;
    };
    for (int t = 0; t < kRunTriangles; ++t) {
        const float* in = &src[3 * t].x;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3));
        __m128i c;
        if (t + 1 < kRunTriangles) {
            c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 6));
        } else {
            c = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 6)),
                                   _mm_castps_si128(_mm_load_ss(in + 8)));
        }
        zero |= (unsigned(isZero(a)) | unsigned(isZero(b)) | unsigned(isZero(c))) << t;
        float* o = out + 9 * t;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_xor_si128(c, f));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3), _mm_xor_si128(b, f));
        const __m128i last = _mm_xor_si128(a, f);
        if (t + 1 < kRunTriangles) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 6), last);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), last);
            _mm_store_ss(o + 8, _mm_castsi128_ps(_mm_shuffle_epi32(last, 2)));
        }
    }
#else
    for (int t = 0; t < kRunTriangles; ++t)
        for (int j = 0; j < 3; ++j) {
            uint32_t w[3];
            std::memcpy(w, &src[3 * t + 2 - j], sizeof(w));
            if (((w[0] | w[1] | w[2]) << 1) == 0) zero |= 1u << t;
            for (uint32_t& x : w) x ^= flip;
            std::memcpy(&dst[3 * t + j], w, sizeof(w));
        }
#endif
    return zero;
}

// Corner indices of a run reversed from `src` to `dst`, `shift` added.
inline void ReverseTriangleIndices(const int* src, int* dst, int shift)
{
#if KSV_SSE2
    const __m128i s = _mm_set1_epi32(shift);
    for (int t = 0; t + 1 < kRunTriangles; ++t) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * t),
                         _mm_add_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(3, 0, 1, 2)), s));
    }
    const int t = kRunTriangles - 1;
#else
    for (int t = 0; t < kRunTriangles; ++t)
#endif
    {
        dst[3 * t] = src[3 * t + 2] + shift;
        dst[3 * t + 1] = src[3 * t + 1] + shift;
        dst[3 * t + 2] = src[3 * t] + shift;
    }
}

// Colours of a run reversed from `src` to `dst`.
inline void ReverseTriangleColours(const KSVColor4f* src, KSVColor4f* dst)
{
    for (int t = 0; t < 3 * kRunTriangles; t += 3) {
        dst[t] = src[t + 2];
        dst[t + 1] = src[t + 1];
        dst[t + 2] = src[t];
    }
}

// Normals of four quads (corners idx[0 .. 15], all vertices), each the same
// bits as PolygonNormalOf<4>(idx + 4 t, 4, pos). A quad whose first corner
// decides at once (no short side, the cosine clearly below 1) and whose
// corner crosses agree in sign along their dominant axis (no reflex corner
// to turn the normal over: nearly every wall) takes the very same
// operations four lanes wide; any other takes PolygonNormalOf<4> itself.
inline void QuadNormals4(const int* idx, const KSVVector3f* pos, KSVVector3f* out)
{
#if KSV_SSE2
    alignas(16) float c[4][3][4];  // [corner][axis][quad]
    ksvdyn::GatherCorners4<4>(idx, pos, c);
    // The cross at corner k, (next - P) x (prev - P) as CornerCross takes it,
    // and the two sides' vectors.
    struct Corner
    {
        __m128 ux, uy, uz, vx, vy, vz, nx, ny, nz;
    };
    auto corner = [&](int k) {
        const int prev = (k + 3) & 3, next = (k + 1) & 3;
        Corner r;
        const __m128 ax = _mm_load_ps(c[k][0]), ay = _mm_load_ps(c[k][1]), az = _mm_load_ps(c[k][2]);
        r.ux = _mm_sub_ps(_mm_load_ps(c[prev][0]), ax);
        r.uy = _mm_sub_ps(_mm_load_ps(c[prev][1]), ay);
        r.uz = _mm_sub_ps(_mm_load_ps(c[prev][2]), az);
        r.vx = _mm_sub_ps(_mm_load_ps(c[next][0]), ax);
        r.vy = _mm_sub_ps(_mm_load_ps(c[next][1]), ay);
        r.vz = _mm_sub_ps(_mm_load_ps(c[next][2]), az);
        r.nx = _mm_sub_ps(_mm_mul_ps(r.uz, r.vy), _mm_mul_ps(r.uy, r.vz));
        r.ny = _mm_sub_ps(_mm_mul_ps(r.ux, r.vz), _mm_mul_ps(r.uz, r.vx));
        r.nz = _mm_sub_ps(_mm_mul_ps(r.uy, r.vx), _mm_mul_ps(r.ux, r.vy));
        return r;
    };
    const Corner k0 = corner(0), k1 = corner(1), k2 = corner(2), k3 = corner(3);
    int clear = ksvdyn::CornersDecideAtOnce4(k0.ux, k0.uy, k0.uz, k0.vx, k0.vy, k0.vz);
    // CornerConvexity: the largest magnitudes of the crosses' components (a
    // NaN passed over), the dominant axis, and whether the crosses' signs
    // along it disagree.
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    auto largest = [&](__m128 a, __m128 b, __m128 c2, __m128 d) {
        __m128 m = _mm_setzero_ps();
        for (__m128 x : {a, b, c2, d}) m = _mm_max_ps(_mm_and_ps(x, absMask), m);  // x > m ? x : m
        return m;
    };
    const __m128 mx = largest(k0.nx, k1.nx, k2.nx, k3.nx);
    const __m128 my = largest(k0.ny, k1.ny, k2.ny, k3.ny);
    const __m128 mz = largest(k0.nz, k1.nz, k2.nz, k3.nz);
    const __m128 onZ = _mm_and_ps(_mm_cmpge_ps(mz, mx), _mm_cmpge_ps(mz, my));
    const __m128 onY = _mm_andnot_ps(onZ, _mm_and_ps(_mm_cmpge_ps(my, mx), _mm_cmpge_ps(my, mz)));
    const __m128 onX = _mm_andnot_ps(_mm_or_ps(onZ, onY), _mm_castsi128_ps(_mm_set1_epi32(-1)));
    auto along = [&](const Corner& k) {
        return _mm_or_ps(_mm_or_ps(_mm_and_ps(onZ, k.nz), _mm_and_ps(onY, k.ny)), _mm_and_ps(onX, k.nx));
    };
    const __m128 zero = _mm_setzero_ps();
    __m128 anyPositive = zero, anyNegative = zero;
    for (const Corner* k : {&k0, &k1, &k2, &k3}) {
        const __m128 sAxis = along(*k);
        anyPositive = _mm_or_ps(anyPositive, _mm_cmpgt_ps(sAxis, zero));
        anyNegative = _mm_or_ps(anyNegative, _mm_cmplt_ps(sAxis, zero));
    }
    clear &= ~_mm_movemask_ps(_mm_and_ps(anyPositive, anyNegative));
    // CornerCross at corner 0 and the division by its length.
    alignas(16) float r[3][4];
    ksvdyn::UnitCrosses4(k0.nx, k0.ny, k0.nz, r);
    for (int t = 0; t < 4; ++t)
        out[t] = (clear >> t) & 1 ? KSVVector3f{r[0][t], r[1][t], r[2][t]}
                                  : ksvdyn::PolygonNormalOf<4>(idx + 4 * t, 4, pos);
#else
    for (int t = 0; t < 4; ++t) out[t] = ksvdyn::PolygonNormalOf<4>(idx + 4 * t, 4, pos);
#endif
}

}  // namespace ksvextrude
