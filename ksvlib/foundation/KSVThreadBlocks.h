#pragma once
// Loops over contiguous blocks on the default team (library sources only:
// it needs OpenMP where it is compiled).
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ksvlib/foundation/KSVThreading.h"

namespace ksvthread {

// Below this many elements a loop stays on the calling thread: starting the
// team would cost more than it saves.
constexpr int64_t kMinTeamWork = 4096;

// Calls fn(begin, end) for the contiguous blocks of [0, n), one block per
// thread (ceil(n / team) elements each, in thread order), on the default team
// in mode 1 when n is at least kMinTeamWork, else once on the calling thread.
// For loops whose elements are computed independently, so every element gets
// the same result whichever thread computes it.
template <typename Fn>
void ForBlocks(ksv_enum_threading threading, int64_t n, Fn&& fn)
{
    if (n <= 0) return;
    if (threading != ksv_threadingMulti || n < kMinTeamWork) {
        fn(int64_t(0), n);
        return;
    }
#pragma omp parallel
    {
        const int64_t team = omp_get_num_threads();
        const int64_t chunk = (n + team - 1) / team;
        const int64_t begin = omp_get_thread_num() * chunk;
        const int64_t end = begin + chunk < n ? begin + chunk : n;
        if (begin < end) fn(begin, end);
    }
}

// As ForBlocks over `count` polygons whose corner counts are `corners`
// (polygons laid out one after another): fn(begin, end, firstNode) also gets
// the node index of the block's first corner. The blocks' corner sums are
// taken on the team before the calls.
template <typename Fn>
void ForPolygonBlocks(ksv_enum_threading threading, int count, const unsigned char* corners, Fn&& fn)
{
    if (count <= 0) return;
    if (threading != ksv_threadingMulti || count < kMinTeamWork) {
        fn(0, count, int64_t(0));
        return;
    }
    const int most = omp_get_max_threads();
    std::vector<int64_t> sums(static_cast<size_t>(most > 0 ? most : 1), 0);
#pragma omp parallel num_threads(most)
    {
        const int team = omp_get_num_threads();
        const int tid = omp_get_thread_num();
        const int chunk = static_cast<int>((int64_t(count) + team - 1) / team);
        const int begin = static_cast<int>(std::min<int64_t>(int64_t(tid) * chunk, count));
        const int end = static_cast<int>(std::min<int64_t>(int64_t(begin) + chunk, count));
        int64_t own = 0;
        for (int p = begin; p < end; ++p) own += corners[p];
        sums[tid] = own;
#pragma omp barrier
        int64_t first = 0;
        for (int t = 0; t < tid; ++t) first += sums[t];
        if (begin < end) fn(begin, end, first);
    }
}

}  // namespace ksvthread
