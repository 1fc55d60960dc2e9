#pragma once
// The feature smoother's fours (vertices 4g .. 4g + 3 walked together, one
// per lane) and their slots: the lane steps, each the same single-precision
// operations in the same order as one vertex at a time. Included by the
// smoother only.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVVector.h"

namespace ksvsmooth {

#if KSV_SSE2
// The terms 0.5 - 0.5 cos(angle between the edge and the unit normal n) of
// four edges e, one lane each, in EdgeAngleSum's operations; `deg` in the
// lanes of edges shorter than 1e-15 (whose quotients may not be numbers).
inline __m128 EdgeTerms4(__m128 ex, __m128 ey, __m128 ez, __m128 nx, __m128 ny, __m128 nz, __m128 deg)
{
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(ex, ex), _mm_mul_ps(ey, ey)), _mm_mul_ps(ez, ez)));
    const __m128 ux = _mm_div_ps(ex, len), uy = _mm_div_ps(ey, len), uz = _mm_div_ps(ez, len);
    const __m128 dot = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, nx), _mm_mul_ps(uy, ny)), _mm_mul_ps(uz, nz));
    const __m128 term = _mm_sub_ps(half, _mm_mul_ps(half, dot));
    const __m128 shortEdge = _mm_cmplt_ps(len, _mm_set1_ps(1e-15f));
    return _mm_or_ps(_mm_and_ps(shortEdge, deg), _mm_andnot_ps(shortEdge, term));
}
#endif

#if KSV_SSE2
// The neighbour lists of the four vertices v .. v + 3, read an entry of each
// at a time up to the longest (at least `atLeast`): past a list's end its
// last entry is read again (a vertex without neighbours reads itself) and
// Use leaves its lane out.
struct FourLists
{
    FourLists(int* const* adj, const int* adjNum, const int& v, int atLeast) : longest(atLeast)
    {
        for (int l = 0; l < 4; ++l) {
            const int k = adjNum[v + l];
            list[l] = k > 0 ? adj[v + l] : &v;
            top[l] = k > 0 ? k - 1 : 0;
            longest = std::max(longest, k);
        }
        counts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(adjNum + v));
    }
    int At(int l, int j) const { return list[l][j < top[l] ? j : top[l]]; }
    // All bits set in the lanes whose lists have an entry j.
    __m128 Use(int j) const { return _mm_castsi128_ps(_mm_cmpgt_epi32(counts, _mm_set1_epi32(j))); }

    const int* list[4];
    int top[4];
    int longest;
    __m128i counts;
};

// Lane l of x, y and z as sums[l].
inline void StoreLanes(__m128 x, __m128 y, __m128 z, KSVVector3f* sums)
{
    alignas(16) float a[3][4];
    _mm_store_ps(a[0], x);
    _mm_store_ps(a[1], y);
    _mm_store_ps(a[2], z);
    for (int l = 0; l < 4; ++l) sums[l] = KSVVector3f{a[0][l], a[1][l], a[2][l]};
}
#endif

#if KSV_SSE2
// x, y and z of four vectors, one lane each.
struct Lanes3
{
    __m128 x, y, z;
};

// NeighbourSum of the four vertices v .. v + 3, one lane each: every lane
// adds its list's entries in list order from +0, and +0 past its count (at
// least eight terms, as many as the longest list), which leaves each sum as
// NeighbourSum makes it to the bit. A vertex without neighbours gets a sum it
// does not use.
inline Lanes3 NeighbourLanes4(const KSVVector3f* data, int* const* adj, const int* adjNum, int v)
{
    const FourLists lists(adj, adjNum, v, 8);
    __m128 sx = _mm_setzero_ps(), sy = _mm_setzero_ps(), sz = _mm_setzero_ps();
    for (int j = 0; j < lists.longest; ++j) {
        const KSVVector3f &p0 = data[lists.At(0, j)], &p1 = data[lists.At(1, j)];
        const KSVVector3f &p2 = data[lists.At(2, j)], &p3 = data[lists.At(3, j)];
        const __m128 use = lists.Use(j);
        sx = _mm_add_ps(sx, _mm_and_ps(use, _mm_setr_ps(p0.x, p1.x, p2.x, p3.x)));
        sy = _mm_add_ps(sy, _mm_and_ps(use, _mm_setr_ps(p0.y, p1.y, p2.y, p3.y)));
        sz = _mm_add_ps(sz, _mm_and_ps(use, _mm_setr_ps(p0.z, p1.z, p2.z, p3.z)));
    }
    return Lanes3{sx, sy, sz};
}

// EdgeAngleLanes4's walk over a four's first `slots` entries, for both
// forms of its lists: fetch(j, x, y, z) gives the four neighbours at entry
// j; the lanes whose counts do not pass j add +0.
template <class Fetch>
inline Lanes3 EdgeAngleWalk4(const KSVVector3f* in, int v, const KSVVector3f* unitN, float degenerate, int64_t slots,
                             __m128i counts, const Fetch& fetch, __m128& acc)
{
    const KSVVector3f *c = in + v, *n = unitN + v;
    const __m128 cx = _mm_setr_ps(c[0].x, c[1].x, c[2].x, c[3].x), cy = _mm_setr_ps(c[0].y, c[1].y, c[2].y, c[3].y),
                 cz = _mm_setr_ps(c[0].z, c[1].z, c[2].z, c[3].z);
    const __m128 nx = _mm_setr_ps(n[0].x, n[1].x, n[2].x, n[3].x), ny = _mm_setr_ps(n[0].y, n[1].y, n[2].y, n[3].y),
                 nz = _mm_setr_ps(n[0].z, n[1].z, n[2].z, n[3].z);
    const __m128 deg = _mm_set1_ps(degenerate);
    __m128 sx = _mm_setzero_ps(), sy = _mm_setzero_ps(), sz = _mm_setzero_ps(), sa = _mm_setzero_ps();
    __m128i j = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi32(1);
    for (int64_t s = 0; s < slots; ++s) {
        __m128 px, py, pz;
        fetch(s, px, py, pz);
        const __m128 use = _mm_castsi128_ps(_mm_cmpgt_epi32(counts, j));
        j = _mm_add_epi32(j, one);
        sx = _mm_add_ps(sx, _mm_and_ps(use, px));
        sy = _mm_add_ps(sy, _mm_and_ps(use, py));
        sz = _mm_add_ps(sz, _mm_and_ps(use, pz));
        const __m128 value =
            EdgeTerms4(_mm_sub_ps(px, cx), _mm_sub_ps(py, cy), _mm_sub_ps(pz, cz), nx, ny, nz, deg);
        sa = _mm_add_ps(sa, _mm_and_ps(use, value));
    }
    acc = sa;
    return Lanes3{sx, sy, sz};
}

// For the four vertices v .. v + 3, one lane each: in acc, EdgeAngleSum
// against unitN[v + l] with the terms added in edge order from +0 (a lane
// past its count adds +0, which leaves the sum as it is), and returned the
// sum of the neighbours' positions as NeighbourSum makes it. The neighbours
// are fetched once for both. The same operations as one vertex at a time,
// so the same bits; a vertex without neighbours gets values it does not use.
inline Lanes3 EdgeAngleLanes4(const KSVVector3f* in, int* const* adj, const int* adjNum, int v,
                              const KSVVector3f* unitN, float degenerate, __m128& acc)
{
    const FourLists lists(adj, adjNum, v, 0);
    auto fetch = [&](int64_t s, __m128& px, __m128& py, __m128& pz) {
        const int j = static_cast<int>(s);
        const KSVVector3f &p0 = in[lists.At(0, j)], &p1 = in[lists.At(1, j)];
        const KSVVector3f &p2 = in[lists.At(2, j)], &p3 = in[lists.At(3, j)];
        px = _mm_setr_ps(p0.x, p1.x, p2.x, p3.x);
        py = _mm_setr_ps(p0.y, p1.y, p2.y, p3.y);
        pz = _mm_setr_ps(p0.z, p1.z, p2.z, p3.z);
    };
    return EdgeAngleWalk4(in, v, unitN, degenerate, lists.longest, lists.counts, fetch, acc);
}
#endif

// The neighbour lists of each four of vertices 4g .. 4g + 3 laid out for
// the lane walks: slot j of a four holds entry j of each of its four lists
// (past a list's end its last entry, as FourLists reads it) as the offset of
// the neighbour's x from the four's first x among the floats of a vector
// array. A pass then reads a four's lists as one run instead of four,
// without clamping an entry or scaling an index, and the walks of a
// smoothing (two a pass) share it. Sixteen bits an offset: neighbours lie
// mostly close by in the numbering, and the table is the smoother's
// largest, whose fresh pages cost time as well as memory.
using SlotOffset = int16_t;
constexpr int kSlotReach = INT16_MAX / 3;  // vectors either way
// A four whose slots would reach farther takes them 32 bits wide; one that
// reads the last vector, whose row would reach past the end of the array,
// or has a vertex without neighbours, reads its lists itself.
constexpr int32_t kNoSlots = INT32_MIN;

// The tables, released on every road.
struct FourSlotsMemory
{
    SlotOffset* narrow = nullptr;  // four a slot
    int32_t* wide = nullptr;  // four a slot
    // A four's first narrow slot, ~ its first wide slot, or kNoSlots; it has
    // as many as its longest list.
    int32_t* first = nullptr;

    void Release(KSVMemory& rec)
    {
        ksvmem::Free(rec, narrow);
        ksvmem::Free(rec, wide);
        ksvmem::Free(rec, first);
        narrow = nullptr;
        wide = nullptr;
        first = nullptr;
    }
};

#if KSV_SSE2
// The vectors at four offsets as lanes: each read as a row of 16 bytes
// (x, y, z and the next vector's x) and the four rows turned into lanes.
// Not for the last vector of an array, whose row reaches past its end.
template <class Offset>
inline void RowsToLanes(const float* data, const Offset* at, __m128& x, __m128& y, __m128& z)
{
    const __m128 r0 = _mm_loadu_ps(data + at[0]), r1 = _mm_loadu_ps(data + at[1]);
    const __m128 r2 = _mm_loadu_ps(data + at[2]), r3 = _mm_loadu_ps(data + at[3]);
    const __m128 lo01 = _mm_unpacklo_ps(r0, r1), lo23 = _mm_unpacklo_ps(r2, r3);
    const __m128 hi01 = _mm_unpackhi_ps(r0, r1), hi23 = _mm_unpackhi_ps(r2, r3);
    x = _mm_movelh_ps(lo01, lo23);
    y = _mm_movehl_ps(lo23, lo01);
    z = _mm_movelh_ps(hi01, hi23);
}

// NeighbourLanes4 from a four's slots (`data`: the four's first x): the same entries in the same order
// (a list past its count adds +0 for the slots the longest list has, which
// leaves its sum as it is), so the same sums. Each vertex adds its
// neighbours' rows as they lie (the row's fourth float, a neighbour's
// neighbour, makes a sum nobody reads), and only the four sums are turned
// into lanes: no shuffles a slot.
template <class Offset>
inline Lanes3 SlotLanes4(const float* data, const Offset* at, int64_t slots, __m128i counts)
{
    const __m128i k0 = _mm_shuffle_epi32(counts, 0x00), k1 = _mm_shuffle_epi32(counts, 0x55);
    const __m128i k2 = _mm_shuffle_epi32(counts, 0xAA), k3 = _mm_shuffle_epi32(counts, 0xFF);
    auto use = [](__m128i k, __m128i j, __m128 row) {
        return _mm_and_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(k, j)), row);
    };
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
    __m128i j = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi32(1);
    for (int64_t s = 0; s < slots; ++s, at += 4) {
        s0 = _mm_add_ps(s0, use(k0, j, _mm_loadu_ps(data + at[0])));
        s1 = _mm_add_ps(s1, use(k1, j, _mm_loadu_ps(data + at[1])));
        s2 = _mm_add_ps(s2, use(k2, j, _mm_loadu_ps(data + at[2])));
        s3 = _mm_add_ps(s3, use(k3, j, _mm_loadu_ps(data + at[3])));
        j = _mm_add_epi32(j, one);
    }
    const __m128 lo01 = _mm_unpacklo_ps(s0, s1), lo23 = _mm_unpacklo_ps(s2, s3);
    const __m128 hi01 = _mm_unpackhi_ps(s0, s1), hi23 = _mm_unpackhi_ps(s2, s3);
    return Lanes3{_mm_movelh_ps(lo01, lo23), _mm_movehl_ps(lo23, lo01), _mm_movelh_ps(hi01, hi23)};
}

// EdgeAngleLanes4 from a four's slots, the same operations in the same order.
template <class Offset>
inline Lanes3 SlotEdgeAngleLanes4(const KSVVector3f* in, const Offset* at, int64_t slots, __m128i counts, int v,
                                  const KSVVector3f* unitN, float degenerate, __m128& acc)
{
    const float* data = &in[v].x;
    auto fetch = [&](int64_t s, __m128& px, __m128& py, __m128& pz) { RowsToLanes(data, at + 4 * s, px, py, pz); };
    return EdgeAngleWalk4(in, v, unitN, degenerate, slots, counts, fetch, acc);
}

// Four vectors in lanes as the three 16-byte rows they take in an array
// (x0 y0 z0 x1, y1 z1 x2 y2, z2 x3 y3 z3), so that a vertex's own values
// are read and written as they lie, without turning them into lanes.
inline void LanesToRows(const Lanes3& s, __m128* row)
{
    const __m128 xy01 = _mm_unpacklo_ps(s.x, s.y), xy23 = _mm_unpackhi_ps(s.x, s.y);
    row[0] = _mm_shuffle_ps(xy01, _mm_shuffle_ps(s.z, s.x, _MM_SHUFFLE(1, 1, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0));
    row[1] = _mm_shuffle_ps(_mm_shuffle_ps(s.y, s.z, _MM_SHUFFLE(1, 1, 1, 1)), xy23, _MM_SHUFFLE(1, 0, 2, 0));
    row[2] = _mm_shuffle_ps(_mm_shuffle_ps(s.z, s.x, _MM_SHUFFLE(3, 3, 2, 2)),
                            _mm_shuffle_ps(s.y, s.z, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
}

// One value per vector of four, laid out as the rows of LanesToRows: each
// value thrice in a row.
inline void SpreadToRows(__m128 s, __m128* row)
{
    row[0] = _mm_shuffle_ps(s, s, _MM_SHUFFLE(1, 0, 0, 0));
    row[1] = _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 2, 1, 1));
    row[2] = _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 2));
}

// The 16-byte rows of the vectors p[0 .. 3].
inline __m128 LoadRow(const KSVVector3f* p, int r) { return _mm_loadu_ps(&p->x + 4 * r); }
inline void StoreRow(KSVVector3f* p, int r, __m128 row) { _mm_storeu_ps(&p->x + 4 * r, row); }

// All four of the vertices v .. v + 3 have neighbours; the lanes' counts.
inline bool AllHaveNeighbours(const int* adjNum, int v, __m128i& counts)
{
    counts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(adjNum + v));
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(counts, _mm_setzero_si128()))) == 0xF;
}

// The vertices lo..hi-1 of a block: four that all have neighbours at a time
// through four(v, counts) (counts: their neighbour counts), the rest one by
// one: a four with a vertex of no neighbours, the last few.
template <class One, class Four>
inline void ByFours(const int* adjNum, int64_t lo, int64_t hi, const One& one, const Four& four)
{
    int v = static_cast<int>(lo);
    for (; hi - v >= 4; v += 4) {
        __m128i counts;
        if (AllHaveNeighbours(adjNum, v, counts))
            four(v, counts);
        else
            for (int l = 0; l < 4; ++l) one(v + l);
    }
    for (; v < hi; ++v) one(v);
}
#endif

#if KSV_SSE2
// The slots of the whole fours of the n vertices, four blocks of fours a
// thread of the team: a four with a vertex without neighbours gets none (it
// goes one by one). False, and nothing kept, when memory is short or the
// slots would be too many to number.
bool BuildFourSlots(KSVMemory& rec, const int* adjNum, int* const* adj, int n, int team, FourSlotsMemory& mem);
#endif

}  // namespace ksvsmooth
