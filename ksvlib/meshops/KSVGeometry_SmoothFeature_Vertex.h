#pragma once
// The feature smoother's per-vertex math: a vertex's class weight from its
// measure (the class table), the measure's sum over the vertex's edges, the
// sum over its neighbours, and the unit class sums; on the fours' road the
// same single-precision operations in lanes. Included by the smoother only.
#include <algorithm>
#include <cstdint>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Fours.h"

namespace ksvsmooth {

inline KSVVector3f Unit(const KSVVector3f& v, float len) { return KSVVector3f{v.x / len, v.y / len, v.z / len}; }

// Measure at which a class starts: (1 + sin(angle)) / 2.
float ClassThreshold(float angleDeg);
// The weight of a class's pull back from its factor.
float ClassWeight(float factor);

struct ClassTable
{
    float tHigh, tMid, tLow;
    float wHigh, wMid, wLow;

    float Weight(float m) const
    {
        if (m >= tHigh) return wHigh;
        if (m <= tLow) return wLow;
        if (m < tMid) return wLow + (wMid - wLow) * ((m - tLow) / (tMid - tLow));
        return wMid + (wHigh - wMid) * ((m - tMid) / (tHigh - tMid));
    }

#if KSV_SSE2
    // Weight of four measures, one lane each: both ramps worked out with the
    // same operations, then the one Weight takes picked without a branch.
    __m128 Weight4(__m128 m) const
    {
        auto pick = [](__m128 take, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(take, a), _mm_andnot_ps(take, b)); };
        const __m128 high = _mm_set1_ps(tHigh), mid = _mm_set1_ps(tMid), low = _mm_set1_ps(tLow);
        const __m128 rampLow = _mm_add_ps(_mm_set1_ps(wLow), _mm_mul_ps(_mm_set1_ps(wMid - wLow),
                                                                       _mm_div_ps(_mm_sub_ps(m, low), _mm_set1_ps(tMid - tLow))));
        const __m128 rampHigh = _mm_add_ps(_mm_set1_ps(wMid), _mm_mul_ps(_mm_set1_ps(wHigh - wMid),
                                                                        _mm_div_ps(_mm_sub_ps(m, mid), _mm_set1_ps(tHigh - tMid))));
        __m128 w = pick(_mm_cmplt_ps(m, mid), rampLow, rampHigh);
        w = pick(_mm_cmple_ps(m, low), _mm_set1_ps(wLow), w);
        return pick(_mm_cmpge_ps(m, high), _mm_set1_ps(wHigh), w);
    }
#endif
};

// Sum over the k edges from `in[centre]` to `in[nb[j]]`, in edge order, of
// 0.5 - 0.5 cos(angle between the edge and unitN); `degenerate` for an edge
// shorter than 1e-15. The lengths, quotients and cosines of four edges at a
// time come from the same single-precision operations in the same order as
// one edge at a time, and the terms are added one by one in edge order, so
// the sum is the same to the bit; `fours` takes them so.
float EdgeAngleSum(const KSVVector3f* in, int centre, const int* nb, int k, const KSVVector3f& unitN,
                   float degenerate, bool fours);

// Sum of data[list[j]] over the k > 0 entries of a list, added in list order
// from +0. The first eight entries take no branch of their own, as a loop
// whose end varies from vertex to vertex is mispredicted about once a vertex:
// entries past the count read the last one and add +0 instead, which leaves
// the sum as it is to the bit (a sum started at +0 is never -0). It serves
// the vertices a step takes one by one (a block's last few, and the fours
// with a vertex without neighbours).
inline KSVVector3f NeighbourSum(const KSVVector3f* data, const int* list, int k)
{
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    const int top = k - 1;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const KSVVector3f& p = data[list[j < top ? j : top]];
        const bool use = j < k;
        sx += use ? p.x : 0.0f;
        sy += use ? p.y : 0.0f;
        sz += use ? p.z : 0.0f;
    }
    KSVVector3f sum{sx, sy, sz};
    for (int j = 8; j < k; ++j) sum += data[list[j]];
    return sum;
}

// The class directions of the vertices lo .. hi - 1 from the sums of their
// polygon normals: a vertex measures (bit 0 of `measured`) where it may
// (bit 1: more than one neighbour and more than one corner) and the sum is
// not shorter than 1e-15, with the unit sum; the sums of the others are
// left as they are. Four vertices at a time in lanes, the same operations
// as one at a time (where `fours`).
inline void UnitClassSums(KSVVector3f* sums, unsigned char* measured, int lo, int hi, bool fours)
{
    int v = lo;
#if KSV_SSE2
    for (; fours && v + 4 <= hi; v += 4) {
        const KSVVector3f* q = sums + v;
        const __m128 x = _mm_setr_ps(q[0].x, q[1].x, q[2].x, q[3].x), y = _mm_setr_ps(q[0].y, q[1].y, q[2].y, q[3].y),
                     z = _mm_setr_ps(q[0].z, q[1].z, q[2].z, q[3].z);
        const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)));
        const int longEnough = _mm_movemask_ps(_mm_cmpge_ps(len, _mm_set1_ps(1e-15f)));
        KSVVector3f unit[4];
        StoreLanes(_mm_div_ps(x, len), _mm_div_ps(y, len), _mm_div_ps(z, len), unit);
        for (int l = 0; l < 4; ++l) {
            const bool measures = (measured[v + l] & 2) && (longEnough >> l & 1);
            measured[v + l] = static_cast<unsigned char>((measured[v + l] & 2) | (measures ? 1 : 0));
            if (measures) sums[v + l] = unit[l];
        }
    }
#else
    (void)fours;
#endif
    for (; v < hi; ++v) {
        const float len = sums[v].Length();
        const bool measures = (measured[v] & 2) && len >= 1e-15f;
        measured[v] = static_cast<unsigned char>((measured[v] & 2) | (measures ? 1 : 0));
        if (measures) sums[v] = Unit(sums[v], len);
    }
}

}  // namespace ksvsmooth
