#pragma once
// What the spheres' two lane roads share: a sphere's lens terms (SphereLanes),
// a cell row's axis parts in four lanes, the ramp curves as constants, and
// the roads' entries: the four-lane road (AVX2, KSVGrid_Spheres_Four.cpp) and
// the masked batches (AVX-512, KSVGrid_Spheres_Masked.cpp). Both are chosen
// once per call in KSVGrid_Spheres.cpp (DrawSphereGridArray_unsecure for a
// small sphere, DrawSphereRun for a run). Internal to the KSVGrid_Spheres
// files.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/grid/raster/KSVGrid_SphereRun.h"
#include "ksvlib/grid/raster/KSVGrid_Spheres_Coverage.h"

#if KSV_X86_TARGETS
#include <immintrin.h>

namespace ksvspheres {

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

// fn(inner, edge) with the ramp curves as constants (std::integral_constant)
// where the sphere has no inner ramp (the polygonizer's particles), else -1
// for both: read from the sphere.
template <class Fn>
auto WithCurves(int innerCurve, int edgeCurve, Fn&& fn)
{
    using None = std::integral_constant<int, KSVGrid::falloff_none>;
    if (innerCurve == KSVGrid::falloff_none) {
        switch (edgeCurve) {
        case KSVGrid::falloff_none: return fn(None{}, None{});
        case KSVGrid::falloff_root: return fn(None{}, std::integral_constant<int, KSVGrid::falloff_root>{});
        case KSVGrid::falloff_linear: return fn(None{}, std::integral_constant<int, KSVGrid::falloff_linear>{});
        case KSVGrid::falloff_square: return fn(None{}, std::integral_constant<int, KSVGrid::falloff_square>{});
        case KSVGrid::falloff_cube: return fn(None{}, std::integral_constant<int, KSVGrid::falloff_cube>{});
        default: break;
        }
    }
    using Read = std::integral_constant<int, -1>;
    return fn(Read{}, Read{});
}

// The covered cells of a sphere at most four cells wide in x (lo..hi), into
// index and cover in index order (room for every cell of lo..hi and seven
// more); returns their count. Four lanes (AVX2) or 512-bit lane masks.
int CoveredFour(const SphereShape& s, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi,
                int64_t* index, float* cover);
int CoveredMasked(const SphereShape& s, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi,
                  int64_t* index, float* cover);
// Or drawn at once into one float grid as DrawCell<4> does (the masked
// road), value and weight each cell's; returns the count of covered cells.
int DrawMasked(const SphereShape& s, KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi, float value,
               float weight, bool add);
// A run of spheres into one float grid on the masked road
// (ksvgrid::DrawSphereRun); returns whether a cell was covered.
bool DrawRunMasked(KSVGrid& g, const RunSphere* spheres, int count, KSVGrid::m_enum_drawModes mode,
                   KSVGrid::m_enum_falloffTypes edgeFalloff);

}  // namespace ksvspheres

#endif
