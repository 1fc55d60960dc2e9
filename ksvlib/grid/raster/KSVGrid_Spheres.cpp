// Spheres drawn with sub-cell accuracy: each cell near the sphere gets the
// share of it that the sphere covers (near corner, far corner and centre
// through the inner and edge ramps; a lens volume of the cell's own sphere at
// the surface), written by the draw mode.
#include <cassert>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVLanes.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"
#include "ksvlib/grid/raster/KSVGrid_SphereQuotient.h"
#include "ksvlib/grid/raster/KSVGrid_SphereRun.h"

using namespace ksvgrid;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kUnitSphereVolume = 4.1887902047863905;  // 4/3 pi
constexpr float kCellSphereRadius = 0.62035f;            // a sphere of volume 1

// One sphere in cell units with its ramps.
struct SphereShape
{
    KSVVector3f c;  // centre
    float r, q;     // radius (at least 1.5) and the weight factor of small spheres
    float r2;
    RadialRamps ramps;

    float Gh(float d2) const { return ramps.At(d2); }

    // Squared distances from the centre along one axis for cell index i: to
    // the near face, the far face and the middle.
    struct Axis
    {
        float n2, f2, m2;
    };
    static Axis AxisParts(float ca, int i)
    {
        const float lo = static_cast<float>(i), mid = lo + 0.5f;
        const bool upper = ca >= mid;
        const float n = (upper ? lo + 1.0f : lo) - ca;
        const float f = (upper ? lo : lo + 1.0f) - ca;
        const float m = mid - ca;
        return {n * n, f * f, m * m};
    }

    // The covered share of a cell from the squared distances of its near
    // corner, far corner and middle.
    float CoverageOf(float dN2, float dF2, float dM2) const
    {
        if (r2 >= dF2) return 0.33333f * (Gh(dN2) + Gh(dF2) + Gh(dM2));
        const float dM = std::sqrt(dM2);
        const float R = kCellSphereRadius + r;
        if (dM >= R) return 0.0f;
        float U;
        if (r >= kCellSphereRadius + dM) {
            U = 0.3333292f;
        } else {
            const double dm = dM, rr = r, RR = R;
            double V;
            if (double(kCellSphereRadius) >= dm + rr)
                V = kUnitSphereVolume * rr * rr * rr;
            else
                V = kPi * (RR - dm) * (RR - dm) *
                    (dm * dm + 2.0 * dm * RR - 3.0 * (rr * rr + 0.384834141) + 3.7221 * rr) / (12.0 * dm);
            if (!(V > 0.0)) return 0.0f;
            U = static_cast<float>(0.33333 * V);
        }
        float sum = 0.0f;
        if (dN2 < r2) sum += Gh(dN2);
        if (dF2 < r2) sum += Gh(dF2);
        if (dM2 < r2) sum += Gh(dM2);
        return U * sum;
    }

    // The covered share of cell (x, y, z); squared distances summed as
    // x + (y + z), as the row walks do.
    float Coverage(int x, int y, int z) const
    {
        const Axis ax = AxisParts(c.x, x), ay = AxisParts(c.y, y), az = AxisParts(c.z, z);
        return CoverageOf(ax.n2 + (ay.n2 + az.n2), ax.f2 + (ay.f2 + az.f2), ax.m2 + (ay.m2 + az.m2));
    }
};

// The shape of a sphere of `radius` cells around `centre` (world units) in the
// layout of g; false for a radius or centre that is not finite (nothing drawn).
// The centre in cells of g; false when it or the radius is not finite.
__attribute__((always_inline)) inline bool PlaceSphere(SphereShape& s, const KSVGrid& g, const KSVVector3f& centre, float radius)
{
    s.c = KSVVector3f{(centre.x - g.boxMin.x) * g.invCellSize, (centre.y - g.boxMin.y) * g.invCellSize,
                      (centre.z - g.boxMin.z) * g.invCellSize};
    return std::isfinite(radius) && std::isfinite(s.c.x) && std::isfinite(s.c.y) && std::isfinite(s.c.z);
}

// The radius (finite, in cells) and the ramps: all of the shape but its centre.
__attribute__((always_inline)) inline void ShapeRadius(SphereShape& s, float radius, const DrawFractions& f)
{
    s.r = radius;
    s.q = 1.0f;
    if (s.r < 1.5f) {
        const double r = s.r;
        s.q = static_cast<float>(kUnitSphereVolume * r * r * r) / 14.13717f;
        s.r = 1.5f;
    }
    RadialRamps& rr = s.ramps;
    rr.a = f.fi * s.r;
    const float o = f.fo * s.r;
    rr.e = s.r - 1.0f;
    if (!f.edgeDefault && f.fe * s.r < rr.e) rr.e = f.fe * s.r;
    rr.k1 = o - rr.a > 0.0f ? 1.0f / (o - rr.a) : 1.0f;
    rr.k2 = 1.0f / (s.r - rr.e);
    s.r2 = s.r * s.r;
    rr.a2 = rr.a * rr.a;
    rr.b2 = o * o;
    rr.e2 = rr.e * rr.e;
    rr.innerCurve = f.innerCurve;
    rr.edgeCurve = f.edgeCurve;
}

bool PrepareSphere(SphereShape& s, const KSVGrid& g, const KSVVector3f& centre, float radius,
                   const DrawFractions& f)
{
    if (!PlaceSphere(s, g, centre, radius)) return false;
    ShapeRadius(s, radius, f);
    return true;
}

// The cells of the sphere's bounding cube within mn..mx; false when the
// sphere lies outside (on some axis c - r >= limit, or c + r <= 0, where the
// limit is the resolution, less one for the single-grid draw).
__attribute__((always_inline)) inline bool SphereBounds(const SphereShape& s, const KSVGrid& g, int limitLess, const KSVVector3i& mn,
                  const KSVVector3i& mx, KSVVector3i& lo, KSVVector3i& hi)
{
    const float c[3] = {s.c.x, s.c.y, s.c.z};
    const int res[3] = {g.resolution.x, g.resolution.y, g.resolution.z};
    const int rmn[3] = {mn.x, mn.y, mn.z}, rmx[3] = {mx.x, mx.y, mx.z};
    int l[3], h[3];
    for (int a = 0; a < 3; ++a) {
        if (c[a] - s.r >= float(res[a] - limitLess) || c[a] + s.r <= 0.0f) return false;
        const int bl = CellBound(c[a] - s.r, -1, res[a]);
        const int bh = CellBound(c[a] + s.r, -1, res[a]);
        l[a] = bl > rmn[a] ? bl : rmn[a];
        h[a] = bh < rmx[a] ? bh : rmx[a];
    }
    lo = {l[0], l[1], l[2]};
    hi = {h[0], h[1], h[2]};
    return lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z;
}

// Value and weight of a scalar draw.
struct ScalarDraw
{
    float value, valueFactor;
    const KSVGrid::__ControlStruct* valueControl;
    float weight, weightFactor;
    const KSVGrid::__ControlStruct* weightControl;
    bool add;
};

// One sphere into one grid: every cell of lo..hi has its controls evaluated;
// those with a positive control weight are written (by coverage, possibly 0).
void DrawScalarSphere(KSVGrid& g, const SphereShape& s, const KSVVector3i& lo, const KSVVector3i& hi, bool threaded,
                      const ScalarDraw& d, DrawnFlag* drawn)
{
    ForDepth(g.bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        CellT<dd>* cells = static_cast<CellT<dd>*>(g.cells);
        ForRegion(g, threaded, lo, hi, [&](const CellAt& at) {
            const float cov = s.Coverage(at.x, at.y, at.z);
            float v = d.value;
            const float f1 = KSVGrid::ControlGetValueAndFalloff(v, d.valueControl, at.centre, at.index, nullptr);
            float c = d.weight;
            const float f2 = KSVGrid::ControlGetValueAndFalloff(c, d.weightControl, at.centre, at.index, nullptr);
            float sw = f2 * c;
            if (sw > 1.0f) sw = 1.0f;
            if (!(sw > 0.0f)) return;
            if (drawn) drawn->Set();
            DrawCell<dd>(cells[at.index], (f1 * d.valueFactor) * v, (d.weightFactor * sw) * cov, d.add);
        });
    });
}

// Values, weights and controls of a vector draw.
struct VectorDraw
{
    float value[3];
    const KSVGrid::__ControlStruct* valueControl[3];
    const KSVGrid::__ControlStruct* rotationControl;  // null unless it varies
    float weight[3];
    const KSVGrid::__ControlStruct* weightControl[3];
    bool add, radial;
};

// One sphere into a vector triple: no cell is skipped; the value vector goes
// through its controls, the direction to the centre (radial) and the turn.
void DrawVectorSphere(KSVGrid* grids[3], const SphereShape& s, const KSVVector3f& centre, const KSVVector3i& lo,
                      const KSVVector3i& hi, bool threaded, const VectorDraw& d, const float valueFactor[3],
                      const float weightFactor[3])
{
    const KSVGrid& g = *grids[0];
    ForDepth(g.bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        CellT<dd>* cells[3] = {static_cast<CellT<dd>*>(grids[0]->cells), static_cast<CellT<dd>*>(grids[1]->cells),
                               static_cast<CellT<dd>*>(grids[2]->cells)};
        ForRegion(g, threaded, lo, hi, [&](const CellAt& at) {
            const float cov = s.Coverage(at.x, at.y, at.z);
            float v[3], w[3];
            for (int k = 0; k < 3; ++k) {
                float x = d.value[k];
                const float f = KSVGrid::ControlGetValueAndFalloff(x, d.valueControl[k], at.centre, at.index, nullptr);
                v[k] = (f * valueFactor[k]) * x;
            }
            float angle = 0.0f;
            KSVVector3f axis{0.0f, 0.0f, 0.0f};
            if (d.rotationControl) {
                angle = d.rotationControl->noiseAngle;
                const float f =
                    KSVGrid::ControlGetValueAndFalloff(angle, d.rotationControl, at.centre, at.index, &axis);
                angle = f * angle;
            }
            for (int k = 0; k < 3; ++k) {
                float x = d.weight[k];
                const float f = KSVGrid::ControlGetValueAndFalloff(x, d.weightControl[k], at.centre, at.index, nullptr);
                w[k] = KSVMath::Clamp01(f * x);
            }
            KSVVector3f vec{v[0], v[1], v[2]};
            if (d.radial) {
                KSVVector3f dir = centre - at.centre;
                const float len = dir.Length();
                if (len >= 1e-15f) dir = KSVVector3f{dir.x / len, dir.y / len, dir.z / len};
                vec = KSVVector3f{vec.x * dir.x, vec.y * dir.y, vec.z * dir.z};
            }
            vec = TurnVector(vec, axis, angle);
            const float out[3] = {vec.x, vec.y, vec.z};
            for (int k = 0; k < 3; ++k) DrawCell<dd>(cells[k][at.index], out[k], (w[k] * weightFactor[k]) * cov, d.add);
        });
    });
}

#if KSV_X86_TARGETS
// The coverage of a small sphere's cells in lanes: CoverageOf's operations
// on the same values in the same order, both of its roads worked out and the
// lane's own picked, so the same bits without its branches (a small sphere's
// cells fall on either road in no order, and the lens volume's division
// waits long). A large sphere keeps the plain road: most of its cells lie
// wholly inside, where that road skips the roots.
struct SphereLanes
{
    double rr = 0.0, RR = 0.0, smallV = 0.0, c3 = 0.0, c4 = 0.0;  // the lens terms that do not depend on the cell
    float out = 0.0f;  // the least squared middle distance whose root reaches r + 0.62035
    bool lensOnly = false;  // the cell's own sphere never lies wholly within this one

    SphereLanes() = default;
    explicit SphereLanes(const SphereShape& s)
    {
        // A cell whose middle lies that far is not covered (nor wholly inside:
        // its far corner lies further still), so it need not take a lane.
        const float R = kCellSphereRadius + s.r;
        out = R * R;
        while (!(std::sqrt(out) >= R)) out = std::nextafter(out, HUGE_VALF);
        while (std::sqrt(std::nextafter(out, 0.0f)) >= R) out = std::nextafter(out, 0.0f);
        rr = s.r;
        RR = double(kCellSphereRadius + s.r);
        smallV = kUnitSphereVolume * rr * rr * rr;
        c3 = 3.0 * (rr * rr + 0.384834141);
        c4 = 3.7221 * rr;
        // 0.62035 >= dm + rr fails for every root dm >= 0 (and a NaN).
        lensOnly = rr > double(kCellSphereRadius);
    }
};

// The lanes of the coverage kernel (KSVGrid_SphereCoverage_Kernel.h): four
// float lanes on AVX, their masks float lanes (all ones or zero) and their
// double parts in 256-bit vectors; eight on AVX-512 with 512-bit lane masks
// and the double parts in 512-bit vectors, where this processor takes the
// roots and the division at the cost of four lanes. The double lanes are
// the shared ones (KSVLanes.h), and so are the four float lanes, with AVX's
// blend for Pick and Drop.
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

// All lanes written in the AVX-512 forms below (the unmasked ones leave the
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

namespace cover4 {
using L = CoverAvx;
#define KSV_COVER_TARGET KSV_TARGET_AVX
#include "ksvlib/grid/raster/KSVGrid_SphereCoverage_Kernel.h"
#undef KSV_COVER_TARGET
}  // namespace cover4

namespace cover8 {
using L = CoverAvx512;
#define KSV_COVER_TARGET KSV_TARGET_AVX512
#include "ksvlib/grid/raster/KSVGrid_SphereCoverage_Kernel.h"
#undef KSV_COVER_TARGET
}  // namespace cover8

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

// AxisParts in four lanes: the parts of cells first + 0..3 along an axis
// whose centre coordinate is c, the cells past `last` repeating it. Built in
// registers: scalar parts stored and read back as one vector would stall on
// the store forwarding.
KSV_TARGET_AVX2 KSV_ALWAYS_INLINE void AxisLanes(float c, int first, int last, __m128& n2,
                                                  __m128& f2, __m128& m2)
{
    const __m128i at = _mm_min_epi32(_mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3)),
                                     _mm_set1_epi32(last));
    const __m128 cc = _mm_set1_ps(c);
    const __m128 lo = _mm_cvtepi32_ps(at);
    const __m128 mid = _mm_add_ps(lo, _mm_set1_ps(0.5f)), hi = _mm_add_ps(lo, _mm_set1_ps(1.0f));
    const __m128 upper = _mm_cmp_ps(cc, mid, _CMP_GE_OQ);
    const __m128 n = _mm_sub_ps(_mm_blendv_ps(lo, hi, upper), cc);
    const __m128 f = _mm_sub_ps(_mm_blendv_ps(hi, lo, upper), cc);
    const __m128 m = _mm_sub_ps(mid, cc);
    n2 = _mm_mul_ps(n, n);
    f2 = _mm_mul_ps(f, f);
    m2 = _mm_mul_ps(m, m);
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

// NarrowCoverage with the ramp curves as constants where the sphere has no
// inner ramp (the polygonizer's particles), else read from the sphere; only
// the masked road draws (FloatOut).
template <int kInner, int kEdge, class Out>
int NarrowPick(bool masked, const SphereShape& s, const SphereLanes& L, const KSVGrid& g, const KSVVector3i& lo,
               const KSVVector3i& hi, int z0, int z1, const Out& out)
{
    if (masked) return NarrowCoverageMasked<kInner, kEdge>(s, L, g, lo, hi, z0, z1, out);
    if constexpr (std::is_same_v<Out, ListOut>)
        return NarrowCoverage<kInner, kEdge>(s, L, g, lo, hi, z0, z1, out.index, out.cover);
    return 0;
}

template <class Out>
int NarrowCoverageAny(bool masked, const SphereShape& s, const SphereLanes& L, const KSVGrid& g,
                      const KSVVector3i& lo, const KSVVector3i& hi, int z0, int z1, const Out& out)
{
    constexpr int kNone = KSVGrid::falloff_none;
    if (s.ramps.innerCurve == kNone) {
        switch (s.ramps.edgeCurve) {
        case KSVGrid::falloff_none: return NarrowPick<kNone, kNone>(masked, s, L, g, lo, hi, z0, z1, out);
        case KSVGrid::falloff_root:
            return NarrowPick<kNone, KSVGrid::falloff_root>(masked, s, L, g, lo, hi, z0, z1, out);
        case KSVGrid::falloff_linear:
            return NarrowPick<kNone, KSVGrid::falloff_linear>(masked, s, L, g, lo, hi, z0, z1, out);
        case KSVGrid::falloff_square:
            return NarrowPick<kNone, KSVGrid::falloff_square>(masked, s, L, g, lo, hi, z0, z1, out);
        case KSVGrid::falloff_cube:
            return NarrowPick<kNone, KSVGrid::falloff_cube>(masked, s, L, g, lo, hi, z0, z1, out);
        default: break;
        }
    }
    return NarrowPick<-1, -1>(masked, s, L, g, lo, hi, z0, z1, out);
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
#endif

// fn(index, coverage) for the covered cells of lo..hi in slices z0..z1, in
// index order. Each row walks just the cells whose middle lies within reach
// (a cell further than r + 0.62035 from the centre is not covered; a cell of
// margin keeps rounding on the safe side).
template <class Fn>
void CoveredCells(const SphereShape& s, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi, int z0,
                  int z1, Fn&& fn)
{
    const double reach = double(kCellSphereRadius) + s.r;
    for (int z = z0; z <= z1; ++z) {
        const SphereShape::Axis az = SphereShape::AxisParts(s.c.z, z);
        for (int y = lo.y; y <= hi.y; ++y) {
            const SphereShape::Axis ay = SphereShape::AxisParts(s.c.y, y);
            const double room = reach * reach - (double(ay.m2) + double(az.m2));
            if (room < -4.0 * reach) continue;
            const double half = room > 0.0 ? std::sqrt(room) : 0.0;
            const int x0 = CellBound(float(double(s.c.x) - half - 1.5), lo.x - 1, hi.x + 1);
            const int x1 = CellBound(float(double(s.c.x) + half + 0.5), lo.x - 1, hi.x + 1);
            const int xb = x0 > lo.x ? x0 : lo.x, xe = x1 < hi.x ? x1 : hi.x;
            const float yzN = ay.n2 + az.n2, yzF = ay.f2 + az.f2, yzM = ay.m2 + az.m2;
            int64_t index = xb + int64_t(g.resolution.x) * y + g.sliceXY * z;
            for (int x = xb; x <= xe; ++x, ++index) {
                const SphereShape::Axis ax = SphereShape::AxisParts(s.c.x, x);
                const float cov = s.CoverageOf(ax.n2 + yzN, ax.f2 + yzF, ax.m2 + yzM);
                if (cov > 0.0f) fn(index, cov);
            }
        }
    }
}

// The vector draw's parameters after the weight rule, its seven controls
// parsed on gridX (none narrows). False when an early exit ends the call.
bool PrepareVectorDraw(VectorDraw& d, KSVGrid& gx, const float value[3], const KSVGrid::__ControlStruct* const vc[3],
                       const KSVGrid::__ControlStruct* rot, const float weight[3],
                       const KSVGrid::__ControlStruct* const wc[3], int mode, bool radial, KSVVector3i& mn,
                       KSVVector3i& mx)
{
    for (int k = 0; k < 3; ++k) {
        const DrawWeight pw = PrepareWeight(weight[k], mode);
        d.weight[k] = pw.weight;
        d.value[k] = value[k];
        d.valueControl[k] = vc[k];
        d.weightControl[k] = wc[k];
    }
    if (mode == KSVGrid::drawMode_set) mode = KSVGrid::drawMode_blend;
    d.add = mode == KSVGrid::drawMode_add;
    d.radial = radial;
    const bool active = ParseControls(gx, {vc[0], vc[1], vc[2], rot, wc[0], wc[1], wc[2]},
                                      {false, false, false, false, false, false, false}, mn, mx);
    if (mx.x < mn.x) return false;
    d.rotationControl = Varies(rot) ? rot : nullptr;
    return !VectorDrawEmpty(active, d.value, d.weight, d.add);
}

}  // namespace

int KSVGrid::DrawSphere(const KSVVector3f& center, float radius, float innerFraction, float outerFraction,
                        float edgeFraction, float value, const __ControlStruct* valueControl, float weight,
                        const __ControlStruct* weightControl, m_enum_drawModes drawMode,
                        m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff, bool* drawn)
{
    SetDrawn(drawn, false);
    if (!cells) return ksverr::kInvalidState;
    if (radius <= 0.0f) return 0;
    const DrawWeight pw = PrepareWeight(weight, drawMode);
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    SphereShape s;
    const bool finite = PrepareSphere(s, *this, center, radius * invCellSize, fr);

    KSVVector3i mn, mx;
    const bool active = ParseControls(*this, {valueControl, weightControl}, {false, true}, mn, mx);
    if (mx.x < mn.x) return 0;
    const bool add = pw.mode == drawMode_add;
    if (ScalarDrawEmpty(active, value, valueControl, pw.weight, weightControl, add)) return 0;

    KSVVector3i lo, hi;
    if (!finite || !SphereBounds(s, *this, 1, mn, mx, lo, hi)) return 0;
    DrawnFlag flag;
    const ScalarDraw d{value, 1.0f, valueControl, pw.weight, s.q, weightControl, add};
    DrawScalarSphere(*this, s, lo, hi, DrawTeam(*this, RegionCells(lo, hi)), d, &flag);
    SetDrawn(drawn, flag.Get());
    return 0;
}

int KSVGrid::DrawSphere3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const KSVVector3f& center, float radius,
                          float innerFraction, float outerFraction, float edgeFraction, float valueX,
                          const __ControlStruct* valueXControl, float valueY, const __ControlStruct* valueYControl,
                          float valueZ, const __ControlStruct* valueZControl, const __ControlStruct* rotationControl,
                          float weightX, const __ControlStruct* weightXControl, float weightY,
                          const __ControlStruct* weightYControl, float weightZ, const __ControlStruct* weightZControl,
                          m_enum_drawModes drawMode, m_enum_falloffTypes innerFalloff,
                          m_enum_falloffTypes edgeFalloff, bool radial)
{
    if (!gridX.cells || !gridY.cells || !gridZ.cells) return ksverr::kInvalidState;
    if (radius <= 0.0f) return 0;
    const int code = VectorTripleCode(gridX, gridY, gridZ);
    if (code != 0) return code;

    const float values[3] = {valueX, valueY, valueZ};
    const float weights[3] = {weightX, weightY, weightZ};
    const __ControlStruct* const vc[3] = {valueXControl, valueYControl, valueZControl};
    const __ControlStruct* const wc[3] = {weightXControl, weightYControl, weightZControl};
    VectorDraw d;
    KSVVector3i mn, mx;
    if (!PrepareVectorDraw(d, gridX, values, vc, rotationControl, weights, wc, drawMode, radial, mn, mx)) return 0;

    SphereShape s;
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    KSVVector3i lo, hi;
    if (!PrepareSphere(s, gridX, center, radius * gridX.invCellSize, fr) || !SphereBounds(s, gridX, 0, mn, mx, lo, hi))
        return 0;
    KSVGrid* grids[3] = {&gridX, &gridY, &gridZ};
    const float ones[3] = {1.0f, 1.0f, 1.0f};
    const float q[3] = {s.q, s.q, s.q};
    DrawVectorSphere(grids, s, center, lo, hi, DrawTeam(gridX, RegionCells(lo, hi)), d, ones, q);
    return 0;
}

void KSVGrid::DrawSphereGridArray_unsecure(KSVGrid** grids, int gridCount, const KSVVector3f& center, float radius,
                                           float innerFraction, float outerFraction, float edgeFraction,
                                           const float* values, float weight, m_enum_drawModes drawMode,
                                           m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff,
                                           bool* drawn)
{
    SetDrawn(drawn, false);
    if (radius <= 0.0f) return;
    const DrawWeight pw = PrepareWeight(weight, drawMode);
    if (pw.weight <= 0.0f) return;
    const KSVGrid& g = *grids[0];
    SphereShape s;
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    const KSVVector3i whole{g.resolution.x - 1, g.resolution.y - 1, g.resolution.z - 1};
    KSVVector3i lo, hi;
    if (!PrepareSphere(s, g, center, radius * g.invCellSize, fr) || !SphereBounds(s, g, 0, {0, 0, 0}, whole, lo, hi))
        return;
    const float w = pw.weight * s.q;
    const bool add = pw.mode == drawMode_add;
    auto write = [&](int64_t index, float cov) {
        for (int i = 0; i < gridCount; ++i) DrawAt(*grids[i], index, values[i], cov * w, add);
    };
    const int64_t cells = RegionCells(lo, hi);
    if (cells <= kMinTeamCells) {
        // A small sphere: its rows lie far apart in a large grid, so their
        // lines are requested first and the coverage computed while they
        // come in; the writes then find them in the cache.
        for (int i = 0; i < gridCount; ++i) PrefetchRegion(*grids[i], lo, hi);
        // Room for the coverage lanes' whole eights.
        int64_t index[kMinTeamCells + 7];
        float cover[kMinTeamCells + 7];
        int n = 0;
        // The road: the lanes (512-bit masks, else four-wide) for a sphere
        // at most four cells wide in x, else cell by cell.
        bool listed = false;
#if KSV_X86_TARGETS
        if (hi.x - lo.x < 4) {
            if (ksvcpu::Road(ksvcpu::kAvx512)) {
                if (gridCount == 1 && g.bitDepth == bitDepth32) {
                    const FloatOut out{static_cast<float*>(g.cells), g.resolution.x, values[0], w, add};
                    n = NarrowCoverageAny(true, s, SphereLanes(s), g, lo, hi, lo.z, hi.z, out);
                    SetDrawn(drawn, n > 0);
                    return;
                }
                n = NarrowCoverageAny(true, s, SphereLanes(s), g, lo, hi, lo.z, hi.z, ListOut{index, cover});
                listed = true;
            } else if (ksvcpu::Road(ksvcpu::kAvx2)) {
                n = NarrowCoverageAny(false, s, SphereLanes(s), g, lo, hi, lo.z, hi.z, ListOut{index, cover});
                listed = true;
            }
        }
#endif
        if (!listed)
            CoveredCells(s, g, lo, hi, lo.z, hi.z, [&](int64_t i, float cov) {
                index[n] = i;
                cover[n++] = cov;
            });
        if (gridCount == 1 && g.bitDepth == bitDepth32) {
            // One float grid (the polygonizer's field alone): its cells
            // straight, without the per-cell look at the depth.
            float* cells = static_cast<float*>(g.cells);
            const float v = values[0];
            if (add)
                for (int k = 0; k < n; ++k) DrawCell<4>(cells[index[k]], v, cover[k] * w, true);
            else
                for (int k = 0; k < n; ++k) DrawCell<4>(cells[index[k]], v, cover[k] * w, false);
        } else {
            for (int k = 0; k < n; ++k) write(index[k], cover[k]);
        }
        SetDrawn(drawn, n > 0);
        return;
    }
    DrawnFlag flag;
    ForChunks(DrawTeam(g, cells), int64_t(hi.z) - lo.z + 1, [&](int64_t zb, int64_t ze) {
        bool any = false;
        CoveredCells(s, g, lo, hi, lo.z + int(zb), lo.z + int(ze) - 1, [&](int64_t i, float cov) {
            any = true;
            write(i, cov);
        });
        if (any) flag.Set();
    });
    SetDrawn(drawn, flag.Get());
}

void ksvgrid::DrawSphereRun(KSVGrid& grid, const RunSphere* spheres, int count, KSVGrid::m_enum_drawModes mode,
                            KSVGrid::m_enum_falloffTypes edgeFalloff, bool* drawn)
{
    SetDrawn(drawn, false);
#if KSV_X86_TARGETS
    if (grid.bitDepth == KSVGrid::bitDepth32 && ksvcpu::Road(ksvcpu::kAvx512)) {
        constexpr int kNone = KSVGrid::falloff_none;
        bool d = false;
        switch (PrepareFractions(0.0f, 0.0f, 0.0f, kNone, edgeFalloff).edgeCurve) {
        case KSVGrid::falloff_none: d = MaskedRun<kNone, kNone>(grid, spheres, count, mode, edgeFalloff); break;
        case KSVGrid::falloff_root:
            d = MaskedRun<kNone, KSVGrid::falloff_root>(grid, spheres, count, mode, edgeFalloff);
            break;
        case KSVGrid::falloff_linear:
            d = MaskedRun<kNone, KSVGrid::falloff_linear>(grid, spheres, count, mode, edgeFalloff);
            break;
        case KSVGrid::falloff_square:
            d = MaskedRun<kNone, KSVGrid::falloff_square>(grid, spheres, count, mode, edgeFalloff);
            break;
        case KSVGrid::falloff_cube:
            d = MaskedRun<kNone, KSVGrid::falloff_cube>(grid, spheres, count, mode, edgeFalloff);
            break;
        default: d = MaskedRun<-1, -1>(grid, spheres, count, mode, edgeFalloff); break;
        }
        SetDrawn(drawn, d);
        return;
    }
#endif
    KSVGrid* one[1] = {&grid};
    bool any = false;
    for (int k = 0; k < count; ++k) {
        const RunSphere& q = spheres[k];
        bool d = false;
        KSVGrid::DrawSphereGridArray_unsecure(one, 1, q.center, q.radius, 0.0f, 0.0f, q.edgeFraction, &q.value,
                                              q.weight, mode, KSVGrid::falloff_none, edgeFalloff, &d);
        any = any || d;
    }
    SetDrawn(drawn, any);
}

int KSVGrid::DrawSphereSet(const KSVVector3f* positions, const float* radii, float radiusScale,
                           const float* valueFactors, const float* weightFactors, int count, float value,
                           const __ControlStruct* valueControl, float weight, const __ControlStruct* weightControl,
                           m_enum_drawModes drawMode, float innerFraction, float outerFraction, float edgeFraction,
                           m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff)
{
    if (!cells) return ksverr::kInvalidState;
    if (count < 1 || !(radiusScale > 0.0f)) return 0;
    if (!positions || !radii) return ksverr::kNullPointer;
    const DrawWeight pw = PrepareWeight(weight, drawMode);
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    KSVVector3i mn, mx;
    const bool active = ParseControls(*this, {valueControl, weightControl}, {false, false}, mn, mx);
    if (mx.x < mn.x) return 0;
    const bool add = pw.mode == drawMode_add;
    if (ScalarDrawEmpty(active, value, valueControl, pw.weight, weightControl, add)) return 0;

    const float scale = radiusScale * invCellSize;
    for (int i = 0; i < count; ++i) {
        // A sphere without a positive finite radius has nothing to draw.
        const float r = scale * radii[i];
        if (!(r > 0.0f)) continue;
        SphereShape s;
        KSVVector3i lo, hi;
        if (!PrepareSphere(s, *this, positions[i], r, fr) || !SphereBounds(s, *this, 0, mn, mx, lo, hi)) continue;
        float p = s.q;
        if (weightFactors) {
            p = s.q * weightFactors[i];
            if (!(p > 0.0f)) continue;
            if (p > 1.0f) p = 1.0f;
        }
        const ScalarDraw d{value, valueFactors ? valueFactors[i] : 1.0f, valueControl, pw.weight, p, weightControl,
                           add};
        DrawScalarSphere(*this, s, lo, hi, false, d, nullptr);
    }
    return 0;
}

int KSVGrid::DrawSphereSet3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const KSVVector3f* positions,
                             const float* radii, float radiusScale, const KSVVector3f* valueVectors,
                             const KSVVector3f* weightVectors, int count, float valueX,
                             const __ControlStruct* valueXControl, float valueY, const __ControlStruct* valueYControl,
                             float valueZ, const __ControlStruct* valueZControl,
                             const __ControlStruct* rotationControl, float weightX,
                             const __ControlStruct* weightXControl, float weightY,
                             const __ControlStruct* weightYControl, float weightZ,
                             const __ControlStruct* weightZControl, m_enum_drawModes drawMode, float innerFraction,
                             float outerFraction, float edgeFraction, m_enum_falloffTypes innerFalloff,
                             m_enum_falloffTypes edgeFalloff, bool radial)
{
    if (!gridX.cells || !gridY.cells || !gridZ.cells) return ksverr::kInvalidState;
    if (count < 1 || !(radiusScale > 0.0f)) return 0;
    if (!positions || !radii) return ksverr::kNullPointer;
    const int code = VectorTripleCode(gridX, gridY, gridZ);
    if (code != 0) return code;

    const float values[3] = {valueX, valueY, valueZ};
    const float weights[3] = {weightX, weightY, weightZ};
    const __ControlStruct* const vc[3] = {valueXControl, valueYControl, valueZControl};
    const __ControlStruct* const wc[3] = {weightXControl, weightYControl, weightZControl};
    VectorDraw d;
    KSVVector3i mn, mx;
    if (!PrepareVectorDraw(d, gridX, values, vc, rotationControl, weights, wc, drawMode, radial, mn, mx)) return 0;
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);

    KSVGrid* grids[3] = {&gridX, &gridY, &gridZ};
    const float scale = radiusScale * gridX.invCellSize;
    for (int i = 0; i < count; ++i) {
        const float r = scale * radii[i];
        if (!(r > 0.0f)) continue;
        SphereShape s;
        KSVVector3i lo, hi;
        if (!PrepareSphere(s, gridX, positions[i], r, fr) || !SphereBounds(s, gridX, 0, mn, mx, lo, hi)) continue;
        float p[3] = {s.q, s.q, s.q};
        if (weightVectors) {
            const KSVVector3f& wv = weightVectors[i];
            p[0] = s.q * wv.x;
            p[1] = s.q * wv.y;
            p[2] = s.q * wv.z;
            if (p[0] <= 0.0f && p[1] <= 0.0f && p[2] <= 0.0f) continue;
            for (float& x : p) x = KSVMath::Clamp01(x);
        }
        const float vf[3] = {valueVectors ? valueVectors[i].x : 1.0f, valueVectors ? valueVectors[i].y : 1.0f,
                             valueVectors ? valueVectors[i].z : 1.0f};
        DrawVectorSphere(grids, s, positions[i], lo, hi, false, d, vf, p);
    }
    return 0;
}
