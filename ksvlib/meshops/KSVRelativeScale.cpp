// The local mesh resolution for push and extrusion: the neighbour distances
// and their smoothing passes in one sweep, each pass a few blocks of vertices
// behind the one it reads, so the neighbour lists are read from memory once
// instead of once per pass.
#include "ksvlib/meshops/KSVRelativeScale.h"

#include <algorithm>
#include <cstdint>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace {

using ksvdyn::TempArray;

constexpr int kBlock = 1024;  // vertices a stage takes at a time
constexpr int kGroup = 4;     // passes that run behind one another in one sweep

constexpr float kAmount = 1.0f;  // of each pass: the neighbours' mean replaces the value

// One vertex of a pass of the neighbour average, in the arithmetic
// SmoothPerVertexData uses for float data with amount 1 and no weights.
inline float Average(const float* in, int v, const int* list, int k)
{
    const float keep = 1.0f - kAmount;
    if (k <= 0) return in[v];
    float sum = 0.0f;
    for (int j = 0; j < k; ++j) sum += in[list[j]];
    const float f = kAmount / static_cast<float>(k);
    return sum * f + keep * in[v];
}

#if KSV_SSE2
// Four vertices v .. v + 3 at once, one to a lane. A lane adds +0 once its
// list has ended: its sum started at +0 and so is never -0, and adding +0
// changes no other value. The division and the last steps are each lane's
// own, as in Average and ksvdyn::AverageDistance.
inline void Average4(const float* in, float* out, int v, const int* num, int* const* lists)
{
    const int k0 = num[v], k1 = num[v + 1], k2 = num[v + 2], k3 = num[v + 3];
    const int *l0 = lists[v], *l1 = lists[v + 1], *l2 = lists[v + 2], *l3 = lists[v + 3];
    const __m128i k = _mm_setr_epi32(k0, k1, k2, k3);
    __m128 sum = _mm_setzero_ps();
    if (k0 == k1 && k0 == k2 && k0 == k3) {
        // Lists of one length (the rule on a regular surface).
        for (int j = 0; j < k0; ++j) sum = _mm_add_ps(sum, _mm_setr_ps(in[l0[j]], in[l1[j]], in[l2[j]], in[l3[j]]));
    } else {
        const int kmax = std::max(std::max(k0, k1), std::max(k2, k3));
        for (int j = 0; j < kmax; ++j) {
            const int i0 = j < k0 ? l0[j] : v, i1 = j < k1 ? l1[j] : v;
            const int i2 = j < k2 ? l2[j] : v, i3 = j < k3 ? l3[j] : v;
            const __m128 x = _mm_setr_ps(in[i0], in[i1], in[i2], in[i3]);
            const __m128 live = _mm_castsi128_ps(_mm_cmpgt_epi32(k, _mm_set1_epi32(j)));
            sum = _mm_add_ps(sum, _mm_and_ps(live, x));
        }
    }
    const __m128 own = _mm_loadu_ps(in + v);
    const __m128 f = _mm_div_ps(_mm_set1_ps(kAmount), _mm_cvtepi32_ps(k));
    const __m128 r = _mm_add_ps(_mm_mul_ps(sum, f), _mm_mul_ps(_mm_set1_ps(1.0f - kAmount), own));
    const __m128 none = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(1), k));
    _mm_storeu_ps(out + v, _mm_or_ps(_mm_and_ps(none, own), _mm_andnot_ps(none, r)));
}

// The lengths from (px, py, pz) to the positions i0 .. i3, one to a lane,
// taken as KSVVector3f::Length takes them (a square root is correctly rounded
// either way).
inline __m128 Length4(const KSVVector3f* pos, int i0, int i1, int i2, int i3, __m128 px, __m128 py, __m128 pz)
{
    const KSVVector3f &a = pos[i0], &b = pos[i1], &c = pos[i2], &d = pos[i3];
    const __m128 dx = _mm_sub_ps(_mm_setr_ps(a.x, b.x, c.x, d.x), px);
    const __m128 dy = _mm_sub_ps(_mm_setr_ps(a.y, b.y, c.y, d.y), py);
    const __m128 dz = _mm_sub_ps(_mm_setr_ps(a.z, b.z, c.z, d.z), pz);
    return _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
}

// The mean neighbour distances of vertices v .. v + 3, one to a lane, the
// lengths summed in list order.
inline void MeanDistance4(const KSVVector3f* pos, float* out, int v, const int* num, int* const* lists, int* far)
{
    const int k0 = num[v], k1 = num[v + 1], k2 = num[v + 2], k3 = num[v + 3];
    const int *l0 = lists[v], *l1 = lists[v + 1], *l2 = lists[v + 2], *l3 = lists[v + 3];
    const int kmax = std::max(std::max(k0, k1), std::max(k2, k3));
    const KSVVector3f &p0 = pos[v], &p1 = pos[v + 1], &p2 = pos[v + 2], &p3 = pos[v + 3];
    const __m128 px = _mm_setr_ps(p0.x, p1.x, p2.x, p3.x);
    const __m128 py = _mm_setr_ps(p0.y, p1.y, p2.y, p3.y);
    const __m128 pz = _mm_setr_ps(p0.z, p1.z, p2.z, p3.z);
    const __m128i k = _mm_setr_epi32(k0, k1, k2, k3);
    __m128 sum = _mm_setzero_ps();
    int top = *far;
    if (k0 == k1 && k0 == k2 && k0 == k3) {
        // Lists of one length (the rule on a regular surface): no lane ends
        // early, so every length is added as it comes.
        for (int j = 0; j < k0; ++j) {
            const int i0 = l0[j], i1 = l1[j], i2 = l2[j], i3 = l3[j];
            top = std::max(std::max(top, std::max(i0, i1)), std::max(i2, i3));
            sum = _mm_add_ps(sum, Length4(pos, i0, i1, i2, i3, px, py, pz));
        }
    } else {
        for (int j = 0; j < kmax; ++j) {
            const int i0 = j < k0 ? l0[j] : v, i1 = j < k1 ? l1[j] : v + 1;
            const int i2 = j < k2 ? l2[j] : v + 2, i3 = j < k3 ? l3[j] : v + 3;
            top = std::max(std::max(top, std::max(i0, i1)), std::max(i2, i3));
            const __m128 live = _mm_castsi128_ps(_mm_cmpgt_epi32(k, _mm_set1_epi32(j)));
            sum = _mm_add_ps(sum, _mm_and_ps(live, Length4(pos, i0, i1, i2, i3, px, py, pz)));
        }
    }
    *far = top;
    const __m128 mean = _mm_div_ps(sum, _mm_cvtepi32_ps(k));
    const __m128 some = _mm_castsi128_ps(_mm_cmpgt_epi32(k, _mm_setzero_si128()));
    _mm_storeu_ps(out + v, _mm_and_ps(some, mean));
}
#endif

}  // namespace

bool ksvops::SmoothedNeighbourDistances(KSVGeometry& g, int iterations, float* out)
{
    const int V = g.numVert;
    if (!g.vertPos || V <= 0) return false;
    const int* num = g._DynGetVertAdjVertNum();
    int* const* lists = g._DynGetVertAdjVertArr();
    if (!num || !lists) return false;
    // The smoothing leaves fewer than two vertices, or a mesh without
    // polygons, as they are.
    const int passes = iterations > 0 && V >= 2 && g.numPoly > 0 ? iterations : 0;
    const int group = std::min(passes, kGroup);
    const int64_t blocks = (V + kBlock - 1) / kBlock;
    // reach[b]: the last block that the lists of blocks 0 .. b name, so a pass
    // may take block b once the pass before it has done blocks 0 .. reach[b].
    TempArray<int64_t> reach(g.memory, blocks, false);
    // Pass q (0: the distances) writes slot q mod (group + 1): within a sweep
    // of at most `group` passes no slot is written while it is still read.
    // The last pass's slot is out itself.
    TempArray<float> room(g.memory, static_cast<int64_t>(group) * V, false);
    if (!reach || (group > 0 && !room)) return false;
    const int ring = group + 1;
    auto slot = [&](int q) -> float* {
        const int j = q % ring, last = passes % ring;
        if (j == last) return out;
        return room.get() + static_cast<int64_t>(j < last ? j : j - 1) * V;
    };
    const KSVVector3f* pos = g.vertPos;
    // Four vertices at a time with SSE2 where the level allows it, else one
    // by one: the same bits.
    const bool wide = ksvcpu::Road(ksvcpu::kSse2);
#if !KSV_SSE2
    (void)wide;
#endif
    auto runStage = [&](int q, int64_t b) {
        const int lo = static_cast<int>(b * kBlock);
        const int hi = static_cast<int>(std::min<int64_t>(V, (b + 1) * static_cast<int64_t>(kBlock)));
        const float* in = q > 0 ? slot(q - 1) : nullptr;
        float* to = slot(q);
        int far = lo;
        int v = lo;
#if KSV_SSE2
        if (wide) {
            for (; v + 4 <= hi; v += 4) {
                if (q > 0)
                    Average4(in, to, v, num, lists);
                else
                    MeanDistance4(pos, to, v, num, lists, &far);
            }
        }
#endif
        for (; v < hi; ++v) {
            const int* list = lists[v];
            const int n = num[v];
            if (q > 0) {
                to[v] = Average(in, v, list, n);
                continue;
            }
            to[v] = ksvdyn::AverageDistance(pos, v, list, n);
            for (int j = 0; j < n; ++j) far = std::max(far, list[j]);
        }
        if (q == 0) reach[b] = std::max<int64_t>(b > 0 ? reach[b - 1] : 0, far / kBlock);
    };
    // The first sweep takes the distances and passes 1 .. group; each later
    // one the next passes, from the last sweep's result.
    for (int from = 0, to = group; from <= passes; from = to + 1, to = std::min(passes, to + kGroup)) {
        const int stages = to - from + 1;
        int64_t done[kGroup + 1] = {};
        for (int64_t b = 0; b < blocks; ++b) {
            runStage(from, b);
            done[0] = b + 1;
            for (int s = 1; s < stages; ++s)
                while (done[s] < done[s - 1] && reach[done[s]] < done[s - 1]) runStage(from + s, done[s]++);
        }
    }
    return true;
}
