// KSVOctree: the bounding box of a build's elements, on three roads that give
// the same box: one pass (the plain road), four elements at a time, and
// blocks folded on the team.
#include <algorithm>
#include <cmath>
#include <limits>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"

namespace ksvoctree {

namespace {

// The fold of the bounding box over elements first..end - 1. The whole box
// starts from element 0's bare position (`bare`); a block of a parallel fold
// starts from its first element's own box.
void SerialBox(const KSVOctree& t, bool grown, int first, int end, bool bare, KSVVector3f& outLo, KSVVector3f& outHi)
{
    // Folded in locals: the outputs of a team's blocks share cache lines.
    const KSVVector3f* pos = t.elemPos;
    const float* radius = t.elemRadius;
    KSVVector3f lo = pos[first], hi = pos[first];
    if (grown) {
        int i = first;
        if (!bare) {
            const float r = std::fabs(radius[i]);
            lo = {lo.x - r, lo.y - r, lo.z - r};
            hi = {hi.x + r, hi.y + r, hi.z + r};
            ++i;
        }
        for (; i < end; ++i) {
            const KSVVector3f& p = pos[i];
            const float r = std::fabs(radius[i]);
            lo = {std::fmin(lo.x, p.x - r), std::fmin(lo.y, p.y - r), std::fmin(lo.z, p.z - r)};
            hi = {std::fmax(hi.x, p.x + r), std::fmax(hi.y, p.y + r), std::fmax(hi.z, p.z + r)};
        }
    } else {
        for (int i = first + 1; i < end; ++i) {
            const KSVVector3f& p = pos[i];
            lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
            hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
        }
    }
    outLo = lo;
    outHi = hi;
}

// The same fold, four elements at a time, as the smallest and largest value
// that is a number (from +-infinity on). That is the one-pass fold's result
// unless a bound is zero (which zero it keeps depends on the order) or no
// value was a number (it keeps a NaN): then false, and the one-pass fold decides.
// An SSE2 road, taken where the level allows it; without SSE2 there is none.
bool NumberBox(const KSVOctree& t, bool grown, KSVVector3f& outLo, KSVVector3f& outHi)
{
#if KSV_SSE2
    const int n = t.numElements;
    const float* pos = &t.elemPos[0].x;
    const float* radius = t.elemRadius;
    const float inf = std::numeric_limits<float>::infinity();
    // The three vectors of four elements hold x y z x, y z x y and z x y z.
    __m128 lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = _mm_set1_ps(inf);
        hi[k] = _mm_set1_ps(-inf);
    }
    const __m128 sign = _mm_set1_ps(-0.0f);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 v[3] = {_mm_loadu_ps(pos + 3 * i), _mm_loadu_ps(pos + 3 * i + 4), _mm_loadu_ps(pos + 3 * i + 8)};
        if (grown) {
            const __m128 r = _mm_andnot_ps(sign, _mm_loadu_ps(radius + i));
            const __m128 rk[3] = {_mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 0, 0, 0)),
                                  _mm_shuffle_ps(r, r, _MM_SHUFFLE(2, 2, 1, 1)),
                                  _mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 3, 3, 2))};
            for (int k = 0; k < 3; ++k) {
                // A NaN operand leaves the second one: values that are not numbers pass.
                lo[k] = _mm_min_ps(_mm_sub_ps(v[k], rk[k]), lo[k]);
                hi[k] = _mm_max_ps(_mm_add_ps(v[k], rk[k]), hi[k]);
            }
        } else {
            for (int k = 0; k < 3; ++k) {
                lo[k] = _mm_min_ps(v[k], lo[k]);
                hi[k] = _mm_max_ps(v[k], hi[k]);
            }
        }
    }
    float l[12], h[12];
    for (int k = 0; k < 3; ++k) {
        _mm_storeu_ps(l + 4 * k, lo[k]);
        _mm_storeu_ps(h + 4 * k, hi[k]);
    }
    float bl[3] = {inf, inf, inf}, bh[3] = {-inf, -inf, -inf};
    auto take = [&](int axis, float low, float high) {
        if (low < bl[axis]) bl[axis] = low;
        if (high > bh[axis]) bh[axis] = high;
    };
    for (int j = 0; j < 12; ++j) take(j % 3, l[j], h[j]);
    // The whole box starts from element 0's bare position.
    for (int a = 0; a < 3; ++a) take(a, pos[a], pos[a]);
    for (; i < n; ++i) {
        const float r = grown ? std::fabs(radius[i]) : 0.0f;
        for (int a = 0; a < 3; ++a) {
            const float v = pos[3 * i + a];
            take(a, grown ? v - r : v, grown ? v + r : v);
        }
    }
    for (int a = 0; a < 3; ++a)
        if (bl[a] == 0.0f || bh[a] == 0.0f || bl[a] == inf || bh[a] == -inf) return false;
    outLo = {bl[0], bl[1], bl[2]};
    outHi = {bh[0], bh[1], bh[2]};
    return true;
#else
    (void)t;
    (void)grown;
    (void)outLo;
    (void)outHi;
    return false;
#endif
}

// The same box from blocks folded on the team, then in block order. The fold
// is the smallest and largest value that is a number, and so does not depend
// on the order, except which zero (+0 or -0) a bound of zero keeps and which
// NaN a bound without numbers keeps: then false, and the serial fold decides.
bool ParallelBox(const KSVOctree& t, bool grown, int threads, KSVVector3f& lo, KSVVector3f& hi)
{
    const int n = t.numElements;
    if (threads < 2 || n < 65536 || plainRoadOnly) return false;
    constexpr int kMaxBlocks = 256;
    const int blocks = std::min(threads, kMaxBlocks);
    KSVVector3f blo[kMaxBlocks], bhi[kMaxBlocks];
#pragma omp parallel for schedule(static, 1) num_threads(blocks)
    for (int b = 0; b < blocks; ++b) {
        int first, end;
        BlockRange(n, blocks, b, first, end);
        if (first < end) SerialBox(t, grown, first, end, false, blo[b], bhi[b]);
    }
    lo = t.elemPos[0];
    hi = t.elemPos[0];
    for (int b = 0; b < blocks; ++b) {
        int first, end;
        BlockRange(n, blocks, b, first, end);
        if (first >= n) break;
        lo = {std::fmin(lo.x, blo[b].x), std::fmin(lo.y, blo[b].y), std::fmin(lo.z, blo[b].z)};
        hi = {std::fmax(hi.x, bhi[b].x), std::fmax(hi.y, bhi[b].y), std::fmax(hi.z, bhi[b].z)};
    }
    for (float v : {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z})
        if (v == 0.0f || std::isnan(v)) return false;
    return true;
}

}  // namespace

void ElementBox(const KSVOctree& t, bool grown, int threads, KSVVector3f& lo, KSVVector3f& hi)
{
    if (!ParallelBox(t, grown, threads, lo, hi) &&
        (plainRoadOnly || !ksvcpu::Road(ksvcpu::kSse2) || !NumberBox(t, grown, lo, hi)))
        SerialBox(t, grown, 0, t.numElements, true, lo, hi);
}

}  // namespace ksvoctree
