#pragma once
// Corner and polygon geometry shared by the derived-data cache and the mesh
// operations that need a polygon's normal without the cache's node flags:
// one arithmetic, so both give the same bits (not part of the public
// interface).
#include <cmath>
#include <cstdint>

#include <type_traits>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace ksvdyn {

constexpr uint16_t kHalfOne = 0x3C00;  // 1.0 as a 16-bit float

// Cross product at a corner: (next - P) x (prev - P), in the component order
// the stored convexity was decided with.
inline KSVVector3f CornerCross(const KSVVector3f& prev, const KSVVector3f& at, const KSVVector3f& next)
{
    const KSVVector3f u = prev - at;
    const KSVVector3f v = next - at;
    return {u.z * v.y - u.y * v.z, u.x * v.z - u.z * v.x, u.y * v.x - u.x * v.y};
}

// Cosine of the corner angle as a 16-bit float; 1 at a corner with a side
// too short to have a direction.
inline uint16_t CornerCosineBits(const KSVVector3f& prev, const KSVVector3f& at, const KSVVector3f& next)
{
    const KSVVector3f u = prev - at;
    const KSVVector3f v = next - at;
    const float uu = u.LengthSquared();
    const float vv = v.LengthSquared();
    if (uu < 1e-12 || vv < 1e-12) return kHalfOne;
    const float dot = u.Dot(v);
    const float cosine = static_cast<float>(static_cast<double>(dot) /
                                            (std::sqrt(static_cast<double>(uu)) * std::sqrt(static_cast<double>(vv))));
    return KSVHalf(cosine).bits;
}

// Whether a 16-bit float reads back below 1 in magnitude: its bits without
// the sign are below those of 1.0 (infinities and NaNs lie above).
inline bool HalfBelowOne(uint16_t bits) { return (bits & 0x7FFF) < kHalfOne; }

// Whether the corner's cosine, stored as a 16-bit float, reads back below 1
// in magnitude: HalfBelowOne(CornerCosineBits(...)) without the square roots
// and the division in most cases. A float rounds to a half below 1 exactly
// when it is below 1 - 2^-12 in magnitude, and the double cosine rounds to
// such a float exactly when it is below the midpoint 1 - 2^-12 - 2^-25; that
// is decided on the squares, dot^2 against midpoint^2 |u|^2 |v|^2, both
// exact or once rounded in double, wherever they differ by more than 1e-13
// relative (the cosine's own rounding is below 1e-15); closer cases take
// the full computation.
inline bool CornerCosineBelowOne(const KSVVector3f& prev, const KSVVector3f& at, const KSVVector3f& next)
{
    const KSVVector3f u = prev - at;
    const KSVVector3f v = next - at;
    const float uu = u.LengthSquared();
    const float vv = v.LengthSquared();
    if (uu < 1e-12 || vv < 1e-12) return false;  // stored as 1
    const double dot = u.Dot(v);
    const double mid = 1.0 - 0x1p-12 - 0x1p-25;
    const double a = dot * dot;
    const double b = mid * mid * (static_cast<double>(uu) * static_cast<double>(vv));
    if (a < b * (1.0 - 1e-13)) return true;
    if (a > b * (1.0 + 1e-13)) return false;
    return HalfBelowOne(CornerCosineBits(prev, at, next));
}

// Convexity of each corner of a polygon of c > 3 corners from its corner
// cross products: convex[k] = 1 for a convex or straight corner, 0 for a
// reflex one. Untouched (all convex) unless the crosses disagree in sign along
// the dominant axis; then the projected signed area orients them.
inline void CornerConvexity(const int* idx, int c, const KSVVector3f* pos, const KSVVector3f* cross,
                            unsigned char* convex, int stride)
{
    // What std::fmax gives here, inline: the maximum is never NaN and the
    // magnitudes never -0, so a NaN magnitude (compares false) is passed over.
    auto larger = [](float m, float x) { return x > m ? x : m; };
    float mx = 0.0f, my = 0.0f, mz = 0.0f;
    for (int k = 0; k < c; ++k) {
        mx = larger(mx, std::fabs(cross[k].x));
        my = larger(my, std::fabs(cross[k].y));
        mz = larger(mz, std::fabs(cross[k].z));
    }
    int axis;
    if (mz >= mx && mz >= my)
        axis = 2;
    else if (my >= mx && my >= mz)
        axis = 1;
    else
        axis = 0;
    int positive = 0, negative = 0;
    for (int k = 0; k < c; ++k) {
        const float s = cross[k].At(axis);
        if (s > 0.0f) ++positive;
        if (s < 0.0f) ++negative;
    }
    if (positive == 0 || negative == 0) return;
    // Orientation from the signed area projected across the axis.
    const int ia = axis == 0 ? 1 : (axis == 1 ? 2 : 0);
    const int ib = axis == 0 ? 2 : (axis == 1 ? 0 : 1);
    float area = 0.0f;
    for (int k = 0; k < c; ++k) {
        const KSVVector3f& p0 = pos[idx[k]];
        const KSVVector3f& p1 = pos[idx[k + 1 < c ? k + 1 : 0]];
        area += p0.At(ia) * p1.At(ib) - p1.At(ia) * p0.At(ib);
    }
    const float orient = area >= 0.0f ? 1.0f : -1.0f;
    for (int k = 0; k < c; ++k) convex[k * stride] = orient * cross[k].At(axis) >= 0.0f ? 1 : 0;
}

// The node flags of one polygon of c corners (four bytes a corner: 0, the
// convexity in bit 0, the corner's cosine as a 16-bit float), as the cache
// holds them: a polygon with a corner outside the vertex range has every
// corner convex with cosine 1. `cross` is room for c corner crosses.
inline void PolygonNodeFlags(const int* idx, int c, int numVert, const KSVVector3f* pos, KSVVector3f* cross,
                             unsigned char* flags)
{
    if (!CornersInRange(idx, c, numVert)) {
        for (int k = 0; k < c; ++k) {
            unsigned char* f = flags + 4 * k;
            f[0] = 0;
            f[1] = 1;
            f[2] = static_cast<unsigned char>(kHalfOne & 0xFF);
            f[3] = static_cast<unsigned char>(kHalfOne >> 8);
        }
        return;
    }
    for (int k = 0; k < c; ++k) {
        const KSVVector3f& at = pos[idx[k]];
        const KSVVector3f& prev = pos[idx[k > 0 ? k - 1 : c - 1]];
        const KSVVector3f& next = pos[idx[k + 1 < c ? k + 1 : 0]];
        cross[k] = CornerCross(prev, at, next);
        const uint16_t cosBits = CornerCosineBits(prev, at, next);
        unsigned char* f = flags + 4 * k;
        f[0] = 0;
        f[1] = 1;
        f[2] = static_cast<unsigned char>(cosBits & 0xFF);
        f[3] = static_cast<unsigned char>(cosBits >> 8);
    }
    if (c > 3) CornerConvexity(idx, c, pos, cross, flags + 1, 4);
}

// The normal of a polygon whose corners are all vertices (1 <= c <= 255),
// taken at its first corner whose cosine does not read back as +-1, turned
// over at a reflex corner: what the cache's polygon normals hold. C > 0
// fixes the corner count at compile time (c must equal it), so the walk
// over the corners unrolls; 0 takes any count.
template <int C>
inline KSVVector3f PolygonNormalOf(const int* idx, int count, const KSVVector3f* pos)
{
    const int c = C > 0 ? C : count;
    auto at = [&](int k) -> const KSVVector3f& { return pos[idx[k]]; };
    auto prev = [&](int k) -> const KSVVector3f& { return pos[idx[k > 0 ? k - 1 : c - 1]]; };
    auto next = [&](int k) -> const KSVVector3f& { return pos[idx[k + 1 < c ? k + 1 : 0]]; };
    int j = 0;
    for (int k = 0; k < c; ++k)
        if (CornerCosineBelowOne(prev(k), at(k), next(k))) {
            j = k;
            break;
        }
    KSVVector3f n = CornerCross(prev(j), at(j), next(j));
    const float len = n.Length();
    if (!(len < 1e-15f)) n = KSVVector3f{n.x / len, n.y / len, n.z / len};
    if (c > 3) {
        KSVVector3f cross[C > 0 ? C : 255];
        unsigned char convex[C > 0 ? C : 255];
        for (int k = 0; k < c; ++k) {
            cross[k] = CornerCross(prev(k), at(k), next(k));
            convex[k] = 1;
        }
        CornerConvexity(idx, c, pos, cross, convex, 1);
        if (!convex[j]) n = -n;
    }
    return n;
}

inline KSVVector3f PolygonNormal(const int* idx, int c, const KSVVector3f* pos)
{
    return PolygonNormalOf<0>(idx, c, pos);
}

#if KSV_SSE2
// CornerCosineBelowOne's first test at four corners whose sides' vectors
// are u and v, in doubles two lanes at a time: bit t is set where lane t's
// corner decides at once (no short side, the cosine clearly below 1).
inline int CornersDecideAtOnce4(__m128 ux, __m128 uy, __m128 uz, __m128 vx, __m128 vy, __m128 vz)
{
    const __m128 uu = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, ux), _mm_mul_ps(uy, uy)), _mm_mul_ps(uz, uz));
    const __m128 vv = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)), _mm_mul_ps(vz, vz));
    const __m128 dot = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, vx), _mm_mul_ps(uy, vy)), _mm_mul_ps(uz, vz));
    const double mid = 1.0 - 0x1p-12 - 0x1p-25;
    const __m128d tiny = _mm_set1_pd(1e-12), mm = _mm_set1_pd(mid * mid), below = _mm_set1_pd(1.0 - 1e-13);
    int clear = 0;
    for (int h = 0; h < 2; ++h) {
        const __m128d uuD = _mm_cvtps_pd(h ? _mm_movehl_ps(uu, uu) : uu);
        const __m128d vvD = _mm_cvtps_pd(h ? _mm_movehl_ps(vv, vv) : vv);
        const __m128d dotD = _mm_cvtps_pd(h ? _mm_movehl_ps(dot, dot) : dot);
        const __m128d a = _mm_mul_pd(dotD, dotD);
        const __m128d b = _mm_mul_pd(mm, _mm_mul_pd(uuD, vvD));
        const __m128d ok = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(uuD, tiny), _mm_cmpge_pd(vvD, tiny)),
                                      _mm_cmplt_pd(a, _mm_mul_pd(b, below)));
        clear |= _mm_movemask_pd(ok) << (2 * h);
    }
    return clear;
}

// CornerCross's last step on four crosses: each divided by its length where
// that is not tiny, into r[axis][lane].
inline void UnitCrosses4(__m128 nx, __m128 ny, __m128 nz, float (&r)[3][4])
{
    const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(nx, nx), _mm_mul_ps(ny, ny)), _mm_mul_ps(nz, nz)));
    const __m128 keep = _mm_cmplt_ps(len, _mm_set1_ps(1e-15f));  // false for NaN: divides, as !(len < 1e-15f)
    _mm_storeu_ps(r[0], _mm_or_ps(_mm_and_ps(keep, nx), _mm_andnot_ps(keep, _mm_div_ps(nx, len))));
    _mm_storeu_ps(r[1], _mm_or_ps(_mm_and_ps(keep, ny), _mm_andnot_ps(keep, _mm_div_ps(ny, len))));
    _mm_storeu_ps(r[2], _mm_or_ps(_mm_and_ps(keep, nz), _mm_andnot_ps(keep, _mm_div_ps(nz, len))));
}
#endif

// The corners of four polygons of N corners each (idx[0 .. 4N - 1], all
// vertices) laid out [corner][axis][polygon], for four-lane arithmetic.
template <int N>
inline void GatherCorners4(const int* idx, const KSVVector3f* pos, float (*c)[3][4])
{
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < N; ++k) {
            const KSVVector3f& q = pos[idx[N * t + k]];
            c[k][0][t] = q.x;
            c[k][1][t] = q.y;
            c[k][2][t] = q.z;
        }
}

// Normals of four triangles in a row (corners idx[0 .. 11], all vertices),
// each the same bits as PolygonNormal(idx + 3 t, 3, pos). A triangle whose
// first corner decides at once (no short side, the cosine clearly below 1:
// nearly every one) takes the very same operations four lanes wide; any
// other takes PolygonNormal itself.
inline void TriangleNormals4(const int* idx, const KSVVector3f* pos, KSVVector3f* out)
{
#if KSV_SSE2
    alignas(16) float c[3][3][4];  // [corner][axis][triangle]
    GatherCorners4<3>(idx, pos, c);
    // At corner 0: prev is corner 2, next is corner 1.
    const __m128 ax = _mm_load_ps(c[0][0]), ay = _mm_load_ps(c[0][1]), az = _mm_load_ps(c[0][2]);
    const __m128 ux = _mm_sub_ps(_mm_load_ps(c[2][0]), ax), uy = _mm_sub_ps(_mm_load_ps(c[2][1]), ay),
                 uz = _mm_sub_ps(_mm_load_ps(c[2][2]), az);
    const __m128 vx = _mm_sub_ps(_mm_load_ps(c[1][0]), ax), vy = _mm_sub_ps(_mm_load_ps(c[1][1]), ay),
                 vz = _mm_sub_ps(_mm_load_ps(c[1][2]), az);
    const int clear = CornersDecideAtOnce4(ux, uy, uz, vx, vy, vz);
    // CornerCross and the division by its length.
    const __m128 nx = _mm_sub_ps(_mm_mul_ps(uz, vy), _mm_mul_ps(uy, vz));
    const __m128 ny = _mm_sub_ps(_mm_mul_ps(ux, vz), _mm_mul_ps(uz, vx));
    const __m128 nz = _mm_sub_ps(_mm_mul_ps(uy, vx), _mm_mul_ps(ux, vy));
    alignas(16) float r[3][4];
    UnitCrosses4(nx, ny, nz, r);
    for (int t = 0; t < 4; ++t)
        out[t] = (clear >> t) & 1 ? KSVVector3f{r[0][t], r[1][t], r[2][t]} : PolygonNormal(idx + 3 * t, 3, pos);
#else
    for (int t = 0; t < 4; ++t) out[t] = PolygonNormal(idx + 3 * t, 3, pos);
#endif
}

// Signed area of a polygon whose corners are all vertices: half the
// winding's cross-product sum projected on its normal.
inline float PolygonArea(const int* idx, int c, const KSVVector3f* pos, const KSVVector3f& normal)
{
    KSVVector3f s{0.0f, 0.0f, 0.0f};
    for (int k = 0; k < c; ++k) {
        const KSVVector3f& a = pos[idx[k]];
        const KSVVector3f& b = pos[idx[k + 1 < c ? k + 1 : 0]];
        s.x += a.y * b.z - b.y * a.z;
        s.y += a.z * b.x - b.z * a.x;
        s.z += a.x * b.y - b.x * a.y;
    }
    return 0.5f * s.Dot(normal);
}

// Mean of the corner positions of a polygon whose corners are all vertices.
inline KSVVector3f PolygonCentre(const int* idx, int c, const KSVVector3f* pos)
{
    KSVVector3f s{0.0f, 0.0f, 0.0f};
    for (int k = 0; k < c; ++k) s += pos[idx[k]];
    return s * (1.0f / static_cast<float>(c));
}

// No per-polygon visit for VertexNormalsFromPolygons.
struct NoPolygonVisit
{
};

// A vertex normal from the polygon normals summed at the vertex: made unit
// length (left as it is when too short), or `up` where no corner meets it.
inline void FinishSummedNormal(KSVVector3f& s, int corners, const KSVVector3f& up)
{
    if (corners == 0) {
        s = up;
        return;
    }
    const float len = s.Length();
    if (!(len < 1e-15f)) s = KSVVector3f{s.x / len, s.y / len, s.z / len};
}

// The vertex normals of the first numPoly polygons into `out` (one per
// vertex), as the cache defines them: with node normals their average per
// vertex, else the normalised sum of the normals of the vertex's polygons
// ((0, 1, 0) for a vertex without any). corners[v] is the count of corners
// at v, taken here in the same pass when `count` is set (corners is then
// working room). Adding each polygon's normal at its corners
// in polygon order adds them in the order of the adjacent-polygon lists, so
// neither those lists nor stored polygon normals are needed. Unless `visit`
// is a NoPolygonVisit, visit(p, corners of p, corner count, normal of p) is
// called for every polygon whose corners are all vertices, in order.
template <typename Visit>
void VertexNormalsFromPolygons(const KSVGeometry& g, int numPoly, int* corners, bool count, KSVVector3f* out,
                               Visit visit)
{
    constexpr bool kVisit = !std::is_same<Visit, NoPolygonVisit>::value;
    const int V = g.numVert;
    const unsigned char* counts = g.polyNumNodes;
    const KSVVector3f up{0.0f, 1.0f, 0.0f};
    const KSVVector3f zero{0.0f, 0.0f, 0.0f};
    // Four triangles at once on the SSE2 road; the plain one takes them one
    // by one (the same normals).
    const bool lanes = ksvcpu::Road(ksvcpu::kSse2);
    if (g.nodeNrm) {
        AverageNodesAtVertices(out, g.nodeNrm, corners, count, numPoly, g.polyVInd, counts, V, zero, up);
        if constexpr (kVisit) {
            const int* idx = g.polyVInd;
            for (int p = 0; p < numPoly; ++p) {
                const int c = counts[p];
                // Triangles in a row, four at a time, as below.
                if (lanes && c == 3 && p + 4 <= numPoly && counts[p + 1] == 3 && counts[p + 2] == 3 &&
                    counts[p + 3] == 3 && CornersInRange(idx, 12, V)) {
                    KSVVector3f n4[4];
                    TriangleNormals4(idx, g.vertPos, n4);
                    for (int t = 0; t < 4; ++t, idx += 3) visit(p + t, idx, 3, n4[t]);
                    p += 3;
                    continue;
                }
                if (c > 0 && CornersInRange(idx, c, V)) visit(p, idx, c, PolygonNormal(idx, c, g.vertPos));
                idx += c;
            }
        }
        return;
    }
    for (int v = 0; v < V; ++v) out[v] = zero;
    if (count)
        for (int v = 0; v < V; ++v) corners[v] = 0;
    const int* idx = g.polyVInd;
    for (int p = 0; p < numPoly; ++p) {
        const int c = counts[p];
        // Triangles in a row, four at a time: the same normals, added in the
        // same order.
        if (lanes && c == 3 && p + 4 <= numPoly && counts[p + 1] == 3 && counts[p + 2] == 3 && counts[p + 3] == 3 &&
            CornersInRange(idx, 12, V)) {
            KSVVector3f n4[4];
            TriangleNormals4(idx, g.vertPos, n4);
            for (int t = 0; t < 4; ++t, idx += 3) {
                if constexpr (kVisit) visit(p + t, idx, 3, n4[t]);
                for (int k = 0; k < 3; ++k) {
                    out[idx[k]] += n4[t];
                    if (count) ++corners[idx[k]];
                }
            }
            p += 3;
            continue;
        }
        // A polygon with a corner that is no vertex has no geometry: a zero normal.
        KSVVector3f n = zero;
        if (c > 0 && CornersInRange(idx, c, V)) {
            n = PolygonNormal(idx, c, g.vertPos);
            if constexpr (kVisit) visit(p, idx, c, n);
        }
        for (int k = 0; k < c; ++k)
            if (InRange(idx[k], V)) {
                out[idx[k]] += n;
                if (count) ++corners[idx[k]];
            }
        idx += c;
    }
    for (int v = 0; v < V; ++v) FinishSummedNormal(out[v], corners[v], up);
}

// The normal of a polygon of c > 0 corners that are all vertices, from the
// positions and its node flags (four bytes a corner): the cross at its first
// corner whose stored cosine is not +-1 (the first corner when none is),
// divided by its length unless that is below 1e-15, and turned over at a
// reflex corner.
inline KSVVector3f PolygonNormalFromNodeFlags(const int* idx, int c, const unsigned char* flags,
                                              const KSVVector3f* pos)
{
    int j = 0;
    for (int k = 0; k < c; ++k) {
        const uint16_t bits = static_cast<uint16_t>(flags[4 * k + 2] | (flags[4 * k + 3] << 8));
        if (HalfBelowOne(bits)) {
            j = k;
            break;
        }
    }
    KSVVector3f n = CornerCross(pos[idx[j > 0 ? j - 1 : c - 1]], pos[idx[j]], pos[idx[j + 1 < c ? j + 1 : 0]]);
    const float len = n.Length();
    if (!(len < 1e-15f)) n = KSVVector3f{n.x / len, n.y / len, n.z / len};
    if (!(flags[4 * j + 1] & 1)) n = -n;
    return n;
}

}  // namespace ksvdyn
