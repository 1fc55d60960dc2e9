#pragma once
// Loops over contiguous blocks on the default team (library sources only:
// it needs OpenMP where it is compiled).
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ksvlib/foundation/KSVThreading.h"

namespace ksvthread {

// Elements each thread of a loop should have at least: a loop starts no more
// threads than it has grains of work, so short loops stay on the calling
// thread and a busy machine is asked for fewer threads that could stall the
// loop's end. Tests lower it to reach the team roads on small meshes.
inline int64_t& TeamGrain()
{
    static int64_t grain = 131072;
    return grain;
}

// The threads a loop over n elements starts in this mode (1: none).
inline int TeamFor(ksv_enum_threading threading, int64_t n)
{
    if (threading != ksv_threadingMulti) return 1;
    const int64_t grains = n / std::max<int64_t>(1, TeamGrain());
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(grains, omp_get_max_threads())));
}

// The contiguous share [lo, hi) of [0, n) owned by thread i of a team of t:
// shares in thread order, the last ones possibly empty.
inline void ThreadShare(int64_t n, int64_t t, int64_t i, int64_t& lo, int64_t& hi)
{
    const int64_t chunk = (n + t - 1) / t;
    lo = std::min(n, i * chunk);
    hi = std::min(n, lo + chunk);
}

// Block length for n elements on a team: a few blocks per thread, so that
// threads that come free take over the blocks of a thread the system has
// set aside.
inline int64_t BlockLength(int64_t n, int team) { return std::max<int64_t>(1, (n + 8 * team - 1) / (8 * team)); }

// Calls fn(begin, end) for contiguous blocks covering [0, n), handed out to
// the team of TeamFor threads as they come free, or once for all of [0, n)
// on the calling thread when that team is one thread. For loops whose
// elements are computed independently, so every element gets the same
// result whichever thread computes it.
template <typename Fn>
void ForBlocks(ksv_enum_threading threading, int64_t n, Fn&& fn)
{
    if (n <= 0) return;
    const int team = TeamFor(threading, n);
    if (team <= 1) {
        fn(int64_t(0), n);
        return;
    }
    const int64_t length = BlockLength(n, team);
    const int64_t blocks = (n + length - 1) / length;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) fn(b * length, std::min(n, (b + 1) * length));
}

// starts[b + 1] = total(b) for blocks [0, blocks), worked out on a team of
// `team` threads (each block on its own), then turned into a running sum:
// starts[b] is where block b's share begins, starts[blocks] the whole.
// `starts` holds blocks + 1 entries.
template <typename Total>
void BlockStarts(int team, int64_t blocks, int64_t* starts, Total&& total)
{
    starts[0] = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) starts[b + 1] = total(b);
    for (int64_t b = 0; b < blocks; ++b) starts[b + 1] += starts[b];
}

// The node index of the first corner of each block of `length` polygons
// (the last block may be shorter) among `count` polygons whose corner counts
// are `corners`, laid out one after another: one pass over the counts on the
// calling thread (a byte per polygon: cheaper than starting the team twice).
inline std::vector<int64_t> PolygonBlockFirstNodes(int count, const unsigned char* corners, int64_t length)
{
    const int64_t blocks = count > 0 ? (count + length - 1) / length : 0;
    std::vector<int64_t> first(static_cast<size_t>(blocks), 0);
    for (int64_t b = 0, nodes = 0; b < blocks; ++b) {
        first[b] = nodes;
        for (int64_t p = b * length, end = std::min<int64_t>(count, (b + 1) * length); p < end; ++p) nodes += corners[p];
    }
    return first;
}

// As ForBlocks over `count` polygons whose corner counts are `corners`
// (polygons laid out one after another): fn(begin, end, firstNode) also gets
// the node index of the block's first corner (PolygonBlockFirstNodes).
template <typename Fn>
void ForPolygonBlocks(ksv_enum_threading threading, int count, const unsigned char* corners, Fn&& fn)
{
    if (count <= 0) return;
    const int team = TeamFor(threading, count);
    if (team <= 1) {
        fn(0, count, int64_t(0));
        return;
    }
    const int64_t length = BlockLength(count, team);
    const int64_t blocks = (count + length - 1) / length;
    const std::vector<int64_t> first = PolygonBlockFirstNodes(count, corners, length);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b)
        fn(static_cast<int>(b * length), static_cast<int>(std::min<int64_t>(count, (b + 1) * length)), first[b]);
}

}  // namespace ksvthread
