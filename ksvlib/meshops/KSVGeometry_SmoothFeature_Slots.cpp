// The slots of the feature smoother's fours: each four's neighbour lists
// laid out entry by entry, one lane a list, for the lane walks.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Fours.h"

namespace ksvsmooth {

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
// A four's slots (the four of vertex `own`, whose longest list has
// `longest` entries) from its lists, offsets within `reach` vectors of the n:
// 0, or 1 when it reads the last vector, or 2 when an offset reaches farther.
// Entry j of the four lists at a time, one lane each, written as one slot;
// what the places of a four that reaches farther get is of no matter, as
// they are never read.
template <class Offset>
inline int LayFourSlots(const int* adjNum, int* const* adj, int n, int own, int longest, Offset* to, int reach)
{
    const int* const l0 = adj[own];
    const int* const l1 = adj[own + 1];
    const int* const l2 = adj[own + 2];
    const int* const l3 = adj[own + 3];
    const int t0 = adjNum[own] - 1, t1 = adjNum[own + 1] - 1, t2 = adjNum[own + 2] - 1, t3 = adjNum[own + 3] - 1;
    const __m128i base = _mm_set1_epi32(own), above = _mm_set1_epi32(reach), below = _mm_set1_epi32(-reach);
    const __m128i lastVector = _mm_set1_epi32(n - 1);
    __m128i far = _mm_setzero_si128(), readsLast = _mm_setzero_si128();
    for (int j = 0; j < longest; ++j) {
        const __m128i u =
            _mm_setr_epi32(l0[j < t0 ? j : t0], l1[j < t1 ? j : t1], l2[j < t2 ? j : t2], l3[j < t3 ? j : t3]);
        const __m128i d = _mm_sub_epi32(u, base);
        far = _mm_or_si128(far, _mm_or_si128(_mm_cmpgt_epi32(d, above), _mm_cmplt_epi32(d, below)));
        readsLast = _mm_or_si128(readsLast, _mm_cmpeq_epi32(u, lastVector));
        // 3 d fits 32 bits: |d| < n <= INT32_MAX / 3. Narrow places take
        // it saturated, exact within the reach.
        const __m128i d3 = _mm_add_epi32(_mm_add_epi32(d, d), d);
        if constexpr (sizeof(Offset) == 2)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 4 * j), _mm_packs_epi32(d3, d3));
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4 * j), d3);
    }
    return _mm_movemask_epi8(far) ? 2 : _mm_movemask_epi8(readsLast) ? 1 : 0;
}

bool BuildFourSlots(KSVMemory& rec, const int* adjNum, int* const* adj, int n, int team, FourSlotsMemory& mem)
{
    mem = FourSlotsMemory{};
    if (n > INT32_MAX / 3) return false;  // a wide offset would not fit
    const int64_t fours = n / 4;
    mem.first = ksvmem::Alloc<int32_t>(rec, std::max<int64_t>(1, fours));
    if (!mem.first) return false;
    int32_t* const first = mem.first;
    auto slots = [&](int64_t g) {
        int longest = 0;
        for (int l = 0; l < 4; ++l) {
            const int k = adjNum[4 * g + l];
            if (k <= 0) return 0;
            longest = std::max(longest, k);
        }
        return longest;
    };
    const int64_t blocks = std::max<int64_t>(1, std::min<int64_t>(fours, 4 * static_cast<int64_t>(team)));
    const int64_t length = (fours + blocks - 1) / blocks;
    std::vector<int64_t> starts(static_cast<size_t>(blocks) + 1), wideStarts(static_cast<size_t>(blocks) + 1, 0);
    ksvthread::BlockStarts(team, blocks, starts.data(), [&](int64_t b) {
        int64_t total = 0;
        for (int64_t g = b * length, end = std::min(fours, (b + 1) * length); g < end; ++g) total += slots(g);
        return total;
    });
    const int64_t total = starts[static_cast<size_t>(blocks)];
    if (total >= INT32_MAX - 1) {
        mem.Release(rec);
        return false;
    }
    // Every four takes its narrow place, so that the lists are read once:
    // the places of the fours that reach farther stay unwritten.
    mem.narrow = ksvmem::Alloc<SlotOffset>(rec, 4 * std::max<int64_t>(1, total));
    if (!mem.narrow) {
        mem.Release(rec);
        return false;
    }
    constexpr int32_t kWideLater = kNoSlots + 1;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) {
        int64_t at = starts[static_cast<size_t>(b)], wide = 0;
        for (int64_t g = b * length, end = std::min(fours, (b + 1) * length); g < end; ++g) {
            const int longest = slots(g);
            const int own = static_cast<int>(4 * g);
            const int laid =
                longest > 0 ? LayFourSlots(adjNum, adj, n, own, longest, mem.narrow + 4 * at, kSlotReach) : 1;
            first[g] = laid == 0 ? static_cast<int32_t>(at) : laid == 1 ? kNoSlots : kWideLater;
            if (laid == 2) wide += longest;
            at += longest;
        }
        wideStarts[static_cast<size_t>(b) + 1] = wide;
    }
    for (int64_t b = 0; b < blocks; ++b) wideStarts[static_cast<size_t>(b) + 1] += wideStarts[static_cast<size_t>(b)];
    const int64_t wideTotal = wideStarts[static_cast<size_t>(blocks)];
    if (wideTotal == 0) return true;
    // Without memory for the wide slots their fours read their lists.
    mem.wide = wideTotal < INT32_MAX - 1 ? ksvmem::Alloc<int32_t>(rec, 4 * wideTotal) : nullptr;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) {
        int64_t at = wideStarts[static_cast<size_t>(b)];
        for (int64_t g = b * length, end = std::min(fours, (b + 1) * length); g < end; ++g) {
            if (first[g] != kWideLater) continue;
            const int longest = slots(g);
            first[g] = mem.wide &&
                               LayFourSlots(adjNum, adj, n, static_cast<int>(4 * g), longest, mem.wide + 4 * at,
                                            INT32_MAX / 3) == 0
                           ? static_cast<int32_t>(~at)
                           : kNoSlots;
            at += longest;
        }
    }
    return true;
}
#endif

}  // namespace ksvsmooth
