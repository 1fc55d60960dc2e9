// Border marks by sides: every side of a legal polygon is listed once at its
// lower vertex, so an edge's uses are the times its upper vertex occurs in
// that short list; an edge used once marks both its ends.
#include "ksvlib/meshops/KSVBorderMarks.h"
#include "ksvlib/foundation/KSVPlatform.h"

#include <cstdint>
#include <cstring>
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace ksvops {

namespace {

// Marks v and every upper end that occurs once in v's list of `count` (each
// end's uses tallied in word[u]: 4 * (1 + the lower end whose list met it
// last) + its uses there, counted up to two).
inline void MarkByWords(int v, const int* up, int count, int64_t* word, unsigned char* marks)
{
    const int64_t tag = (int64_t(v) + 1) << 2;
    for (int j = 0; j < count; ++j) {
        const int u = up[j];
        const int64_t w = word[u];
        const int64_t uses = (w & ~int64_t(3)) == tag ? (w & 3) : 0;
        word[u] = tag | (uses < 2 ? uses + 1 : 2);
    }
    for (int j = 0; j < count; ++j) {
        const int u = up[j];
        if ((word[u] & 3) == 1) marks[v] = marks[u] = 1;
    }
}

#if KSV_X86_TARGETS
// The lists of up to eight ends (most of a surface's) in one vector each:
// every end against the seven turns of its list, without the words' loads
// and stores; longer lists by the words. The same marks.
KSV_TARGET_AVX2 void MarkByListsAvx2(const int* first, const int* up, int V, int64_t* word,
                                                     unsigned char* marks)
{
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Past a list's end: a value no vertex has.
    const __m256i pad = _mm256_set1_epi32(-1);
    int begin = 0;
    for (int v = 0; v < V; ++v) {
        const int end = first[v], count = end - begin;
        if (count > 8) {
            MarkByWords(v, up + begin, count, word, marks);
            begin = end;
            continue;
        }
        const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lane);
        const __m256i a = _mm256_blendv_epi8(pad, _mm256_maskload_epi32(up + begin, live), live);
        __m256i twice = _mm256_setzero_si256();
        for (int turn = 1; turn < 8; ++turn) {
            const __m256i by = _mm256_and_si256(_mm256_add_epi32(lane, _mm256_set1_epi32(turn)), _mm256_set1_epi32(7));
            twice = _mm256_or_si256(twice, _mm256_cmpeq_epi32(a, _mm256_permutevar8x32_epi32(a, by)));
        }
        unsigned once = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(twice, live))));
        if (once) marks[v] = 1;
        for (; once; once &= once - 1) marks[up[begin + __builtin_ctz(once)]] = 1;
        begin = end;
    }
}
#else
void MarkByListsAvx2(const int*, const int*, int, int64_t*, unsigned char*) {}
#endif

}  // namespace

bool BorderMarksBySides(KSVGeometry& g, unsigned char* marks)
{
    using ksvdyn::TempArray;
    const int V = g.numVert, P = g.numPoly;
    if (V <= 0) return true;
    if (P < 0 || (P > 0 && (!g.polyNumNodes || !g.polyVInd))) return false;
    const unsigned char* const counts = g.polyNumNodes;
    const int* const nodes = g.polyVInd;

    // start[v + 1]: the sides whose lower end is v, counted; legality on the way.
    TempArray<int> start(g.memory, int64_t(V) + 1, true);
    if (!start) return false;
    int* const first = start.get();
    int64_t sides = 0;
    const int* id = nodes;
    auto low = [](int a, int b) { return a < b ? a : b; };
    for (int p = 0; p < P; ++p) {
        const int c = counts[p];
        if (ksvdyn::PolyIsIllegal(id, c, V)) return false;
        if (c == 3) {
            // The rule on a surfacing: no loop over the corners.
            const int a = id[0], b = id[1], d = id[2];
            ++first[low(a, b) + 1];
            ++first[low(b, d) + 1];
            ++first[low(d, a) + 1];
        } else {
            for (int k = 0; k < c; ++k) ++first[low(id[k], id[k + 1 < c ? k + 1 : 0]) + 1];
        }
        sides += c;
        id += c;
    }
    if (sides > INT32_MAX) return false;
    int longest = 0;
    for (int v = 0; v < V; ++v) {
        longest = first[v + 1] > longest ? first[v + 1] : longest;
        first[v + 1] += first[v];
    }
    const bool wide = ksvcpu::Road(ksvcpu::kAvx2);

    // The upper ends, list by list (first[v] runs to the end of v's list).
    TempArray<int> upper(g.memory, sides > 0 ? sides : 1, false);
    // The upper ends' tallies (see MarkByWords), for the lists the lanes
    // leave to the words.
    TempArray<int64_t> seen(g.memory, !wide || longest > 8 ? V : 1, true);
    if (!upper || !seen) return false;
    id = nodes;
    int* const to = upper.get();
    auto put = [&](int a, int b) { to[first[low(a, b)]++] = a < b ? b : a; };
    for (int p = 0; p < P; ++p) {
        const int c = counts[p];
        if (c == 3) {
            put(id[0], id[1]);
            put(id[1], id[2]);
            put(id[2], id[0]);
        } else {
            for (int k = 0; k < c; ++k) put(id[k], id[k + 1 < c ? k + 1 : 0]);
        }
        id += c;
    }

    std::memset(marks, 0, size_t(V));
    if (wide) {
        MarkByListsAvx2(first, upper.get(), V, seen.get(), marks);
        return true;
    }
    int begin = 0;
    for (int v = 0; v < V; ++v) {
        MarkByWords(v, upper.get() + begin, first[v] - begin, seen.get(), marks);
        begin = first[v];
    }
    return true;
}

}  // namespace ksvops
