// Derived topology of the mesh: counts, adjacency, edges, polygons per edge,
// offsets, neighbour distances, border loops and islands.
//
// Corner indices outside the vertex range occur only in illegal polygons, which
// the cleaning removes; until then every group skips such corners (and the sides
// that touch them) so that nothing outside the per-vertex arrays is read.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVPolygonShareBlocks.h"

using ksvdyn::InRange;
using ksvdyn::TempArray;

namespace {

// Every vertex's mean neighbour distance into dist: vertices apart, so on
// any threads.
void FillAverageDistances(float* dist, const KSVVector3f* pos, const int* const* lists, const int* num, int V,
                          ksv_enum_threading threading)
{
    ksvthread::ForBlocks(threading, V, [&](int64_t lo, int64_t hi) {
        for (int64_t v = lo; v < hi; ++v) dist[v] = ksvdyn::AverageDistance(pos, static_cast<int>(v), lists[v], num[v]);
    });
}

// Lists of up to this many raw entries are deduplicated by KeepShort.
constexpr int kShortRaw = 48;

// Keeps the first occurrence of every entry of list[0, count), count <=
// kShortRaw, in order in place and returns how many are kept. Each entry is
// compared with the entries before it eight at a time, in a copy of the list
// (comparing with the kept ones would load what was stored just before), and
// stored at the kept end, which moves on only for a new one: whether an
// entry is new follows no pattern a branch could learn on a mesh of welded
// pieces.
inline int KeepShort(int* list, int count)
{
    alignas(16) int from[kShortRaw + 8];
    // Exactly the list: past it, other threads may be keeping theirs.
    int i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= count; i += 4)
        _mm_store_si128(reinterpret_cast<__m128i*>(from + i),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + i)));
#endif
    for (; i < count; ++i) from[i] = list[i];
    int* const to = list;
    int n = 0;
    for (int j = 0; j < count; ++j) {
        const int u = from[j];
        unsigned found = 0;
#if defined(__SSE2__)
        const __m128i key = _mm_set1_epi32(u);
        for (int g = 0; g < j; g += 8) {
            // Lanes at or past entry j are not looked at.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + g));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + g + 4));
            const unsigned m =
                static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, key)))) |
                static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(b, key)))) << 4;
            // Only the lanes before entry j.
            found |= m & ((1u << std::min(j - g, 8)) - 1u);
        }
#else
        for (int q = 0; q < j; ++q) found |= static_cast<unsigned>(from[q] == u);
#endif
        to[n] = u;
        n += found == 0;
    }
    return n;
}

// Whether any of eight triangles (corners idx[0 .. 23]) is illegal, as
// TriangleIsIllegal tells, four corners to a register: every corner is
// compared with the next (a with b, b with c) and the one after (c with a)
// in place, without gathering the triangles' corners by position.
inline bool EightTrianglesIllegal(const int* idx, int numVert)
{
#if defined(__SSE2__)
    // Unsigned i < n as a signed compare, the sign bits flipped.
    const __m128i flip = _mm_set1_epi32(INT_MIN);
    const __m128i limit = _mm_set1_epi32(static_cast<int>(static_cast<unsigned>(numVert) ^ 0x80000000u));
    __m128i v[7];
    for (int i = 0; i < 6; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + 4 * i));
    v[6] = _mm_setzero_si128();  // past the run: its lanes are never looked at
    // Corner k = 4 i + lane: the next one is compared where k % 3 is 0 or 1,
    // the one after where k % 3 is 0 (the pattern repeats every 3 registers).
    const __m128i withNext[3] = {_mm_setr_epi32(-1, -1, 0, -1), _mm_setr_epi32(-1, 0, -1, -1),
                                 _mm_setr_epi32(0, -1, -1, 0)};
    const __m128i withAfter[3] = {_mm_setr_epi32(-1, 0, 0, -1), _mm_setr_epi32(0, 0, -1, 0),
                                  _mm_setr_epi32(0, -1, 0, 0)};
    __m128i inRange = _mm_set1_epi32(-1), same = _mm_setzero_si128();
    for (int i = 0; i < 6; ++i) {
        inRange = _mm_and_si128(inRange, _mm_cmplt_epi32(_mm_xor_si128(v[i], flip), limit));
        const __m128i next = _mm_or_si128(_mm_srli_si128(v[i], 4), _mm_slli_si128(v[i + 1], 12));
        const __m128i after = _mm_or_si128(_mm_srli_si128(v[i], 8), _mm_slli_si128(v[i + 1], 8));
        same = _mm_or_si128(same, _mm_and_si128(_mm_cmpeq_epi32(v[i], next), withNext[i % 3]));
        same = _mm_or_si128(same, _mm_and_si128(_mm_cmpeq_epi32(v[i], after), withAfter[i % 3]));
    }
    return _mm_movemask_epi8(_mm_andnot_si128(same, inRange)) != 0xFFFF;
#else
    bool illegal = false;
    for (int t = 0; t < 8; ++t) illegal |= ksvdyn::TriangleIsIllegal(idx + 3 * t, numVert);
    return illegal;
#endif
}

// Whether the quad idx[0 .. 3] is illegal, as PolyIsIllegal tells, without
// a branch.
inline bool QuadIsIllegal(const int* idx, int numVert)
{
    const int a = idx[0], b = idx[1], c = idx[2], d = idx[3];
    const int bad = !InRange(a, numVert) + !InRange(b, numVert) + !InRange(c, numVert) + !InRange(d, numVert) +
                    (a == b) + (a == c) + (a == d) + (b == c) + (b == d) + (c == d);
    return bad != 0;
}

// Turns counts[0, n) into the places where each count's run starts, runs
// one after another (blocks of the range sum theirs on the team, then each
// block places its runs). Returns the total, with the largest count in
// *largest; false, nothing changed, on one thread or short of memory.
bool StartsOnTeam(ksv_enum_threading threading, int64_t* counts, int n, int64_t* total, int64_t* largest)
{
    const int team = ksvthread::TeamFor(threading, n);
    if (team <= 1) return false;
    const int64_t length = ksvthread::BlockLength(n, team);
    const int blocks = static_cast<int>((n + length - 1) / length);
    std::vector<int64_t> at, most;
    try {
        at.assign(static_cast<size_t>(blocks) + 1, 0);
        most.assign(static_cast<size_t>(blocks), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ksvthread::BlockStarts(team, blocks, at.data(), [&](int64_t b) {
        int64_t sum = 0, big = 0;
        for (int64_t i = b * length, hi = std::min<int64_t>(n, i + length); i < hi; ++i) {
            sum += counts[i];
            big = std::max(big, counts[i]);
        }
        most[static_cast<size_t>(b)] = big;
        return sum;
    });
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int b = 0; b < blocks; ++b) {
        int64_t place = at[b];
        for (int64_t i = b * length, hi = std::min<int64_t>(n, i + length); i < hi; ++i) {
            const int64_t c = counts[i];
            counts[i] = place;
            place += c;
        }
    }
    *total = at[blocks];
    *largest = *std::max_element(most.begin(), most.end());
    return true;
}

// The lists packed one after another in vertex order into fresh storage, on
// the team: in place, a list could only move once the lists before it had.
// False, with nothing changed, on one thread or short of memory.
bool PackListsOnTeam(KSVMemory& memory, ksv_enum_threading threading, int V, int** lists, const int* num,
                     int*& storage)
{
    const int team = ksvthread::TeamFor(threading, V);
    if (team <= 1) return false;
    const int64_t length = ksvthread::BlockLength(V, team);
    const int blocks = static_cast<int>((V + length - 1) / length);
    std::vector<int64_t> at;
    try {
        at.assign(static_cast<size_t>(blocks) + 1, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ksvthread::BlockStarts(team, blocks, at.data(), [&](int64_t b) {
        int64_t n = 0;
        for (int64_t v = b * length, hi = std::min<int64_t>(V, v + length); v < hi; ++v) n += num[v];
        return n;
    });
    if (at[blocks] < 1) return false;
    int* const packed = ksvmem::Alloc<int>(memory, at[blocks]);
    if (!packed) return false;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int b = 0; b < blocks; ++b) {
        int* to = packed + at[b];
        for (int64_t v = b * length, hi = std::min<int64_t>(V, v + length); v < hi; ++v) {
            std::memcpy(to, lists[v], sizeof(int) * static_cast<size_t>(num[v]));
            lists[v] = to;
            to += num[v];
        }
    }
    ksvmem::Free(memory, storage);
    storage = packed;
    return true;
}

// Lists of per-vertex entries made by the polygons' corners, filled on a team
// with the entries at every vertex in polygon order, as one thread walking
// the polygons makes them. The polygons are cut into contiguous blocks handed
// out as threads come free. Each block counts its entries per vertex over the
// window of vertices its corners name; summed in block order, those counts
// give every block the place of its first entry in each list.
class CornerBlocks
{
public:
    CornerBlocks(KSVMemory& memory, int team, int V, int P, const unsigned char* counts, const int* nodes)
        : m_memory(memory), m_team(team), m_V(V), m_P(P), m_counts(counts), m_nodes(nodes),
          m_length(ksvthread::BlockLength(P, team)), m_blocks(static_cast<int>((P + m_length - 1) / m_length))
    {
    }
    ~CornerBlocks() { ksvmem::Free(m_memory, m_local); }
    CornerBlocks(const CornerBlocks&) = delete;
    CornerBlocks& operator=(const CornerBlocks&) = delete;

    // The windows and their scratch; false when declined: polygons out of
    // vertex order (every window nearly the whole mesh) or no memory.
    bool Plan()
    {
        try {
            m_first.resize(static_cast<size_t>(m_blocks) + 1);
            m_winAt.resize(static_cast<size_t>(m_blocks) + 1);
            m_winLo.resize(static_cast<size_t>(m_blocks));
            m_winHi.resize(static_cast<size_t>(m_blocks));
        } catch (const std::bad_alloc&) {
            return false;
        }
        int64_t nodes = 0;
        for (int b = 0; b < m_blocks; ++b) {
            m_first[b] = nodes;
            for (int64_t p = b * m_length, end = std::min<int64_t>(m_P, p + m_length); p < end; ++p)
                nodes += m_counts[p];
        }
        m_first[m_blocks] = nodes;
#pragma omp parallel for schedule(dynamic, 1) num_threads(m_team)
        for (int b = 0; b < m_blocks; ++b) {
            int lo = INT_MAX, hi = -1;
            for (int64_t i = m_first[b]; i < m_first[b + 1]; ++i) {
                const int v = m_nodes[i];
                if (InRange(v, m_V)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            m_winLo[b] = hi < 0 ? 0 : lo;
            m_winHi[b] = hi + 1;
        }
        int64_t width = 0;
        for (int b = 0; b < m_blocks; ++b) {
            m_winAt[b] = width;
            width += m_winHi[b] - m_winLo[b];
        }
        m_winAt[m_blocks] = width;
        if (width > 4 * static_cast<int64_t>(m_V) + 4096) return false;
        m_local = ksvmem::Alloc<int>(m_memory, width);
        return m_local != nullptr;
    }

    // num[v]: the entries at v, where entries(id, c, k) is the number corner
    // k of the polygon at id (c corners; its vertex valid) makes. Each block's
    // count becomes its first entry's place within each list. sums, when
    // given, gets the entries of each block of VertexBlockLength() vertices.
    template <typename Entries>
    void Count(int* num, Entries entries, std::vector<int64_t>* sums = nullptr)
    {
#pragma omp parallel for schedule(dynamic, 1) num_threads(m_team)
        for (int b = 0; b < m_blocks; ++b) {
            int* const at = Local(b);
            std::fill(m_local + m_winAt[b], m_local + m_winAt[b + 1], 0);
            Walk(b, [&](const int* id, int c, int k, int v, int) { at[v] += entries(id, c, k); });
        }
        const int64_t vertLength = VertexBlockLength();
        const int vertBlocks = static_cast<int>((m_V + vertLength - 1) / vertLength);
        if (sums) sums->assign(static_cast<size_t>(vertBlocks), 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(m_team)
        for (int s = 0; s < vertBlocks; ++s) {
            const int64_t lo = s * vertLength, hi = std::min<int64_t>(m_V, lo + vertLength);
            std::fill(num + lo, num + hi, 0);
            for (int b = 0; b < m_blocks; ++b) {
                int* const at = Local(b);
                const int64_t from = std::max<int64_t>(lo, m_winLo[b]), to = std::min<int64_t>(hi, m_winHi[b]);
                for (int64_t v = from; v < to; ++v) {
                    const int n = at[v];
                    at[v] = num[v];
                    num[v] += n;
                }
            }
            if (sums) {
                int64_t sum = 0;
                for (int64_t v = lo; v < hi; ++v) sum += num[v];
                (*sums)[s] = sum;
            }
        }
    }

    int64_t VertexBlockLength() const { return ksvthread::BlockLength(m_V, m_team); }

    // fill(id, c, k, v, p, place) for every corner k at a valid vertex v, in
    // polygon order within each block, place the index of its first entry
    // within v's list; fill returns the entries it made.
    template <typename Fn>
    void Fill(Fn fill)
    {
#pragma omp parallel for schedule(dynamic, 1) num_threads(m_team)
        for (int b = 0; b < m_blocks; ++b) {
            int* const at = Local(b);
            Walk(b, [&](const int* id, int c, int k, int v, int p) { at[v] += fill(id, c, k, v, p, at[v]); });
        }
    }

private:
    int* Local(int b) const { return m_local + m_winAt[b] - m_winLo[b]; }

    template <typename Visit>
    void Walk(int b, Visit visit) const
    {
        const int* id = m_nodes + m_first[b];
        for (int p = static_cast<int>(b * m_length), end = static_cast<int>(std::min<int64_t>(m_P, p + m_length));
             p < end; ++p) {
            const int c = m_counts[p];
            for (int k = 0; k < c; ++k)
                if (InRange(id[k], m_V)) visit(id, c, k, id[k], p);
            id += c;
        }
    }

    KSVMemory& m_memory;
    const int m_team, m_V, m_P;
    const unsigned char* const m_counts;
    const int* const m_nodes;
    const int64_t m_length;
    const int m_blocks;
    std::vector<int64_t> m_first, m_winAt;
    std::vector<int> m_winLo, m_winHi;
    int* m_local = nullptr;
};

// The vertex -> polygon lists on the team. 1: built; 0: declined, nothing
// allocated; -1: out of memory for the group.
int VertAdjPolyOnTeam(KSVMemory& memory, int team, int V, int P, const unsigned char* counts, const int* polyVInd,
                      int*& numOut, int*& storageOut, int**& arrOut)
{
    CornerBlocks blocks(memory, team, V, P, counts, polyVInd);
    if (!blocks.Plan()) return 0;
    int* const num = ksvmem::Alloc<int>(memory, V);
    if (!num) return 0;
    numOut = num;
    std::vector<int64_t> start;
    try {
        blocks.Count(num, [](const int*, int, int) { return 1; }, &start);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int64_t valid = 0;
    for (int64_t& s : start) {
        const int64_t n = s;
        s = valid;
        valid += n;
    }
    storageOut = ksvmem::Alloc<int>(memory, valid);
    arrOut = ksvmem::Alloc<int*>(memory, V);
    if (!storageOut || !arrOut) return -1;
    int* const storage = storageOut;
    int** const arr = arrOut;
    const int64_t length = blocks.VertexBlockLength();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t s = 0; s < static_cast<int64_t>(start.size()); ++s) {
        int* to = storage + start[s];
        for (int64_t v = s * length, end = std::min<int64_t>(V, v + length); v < end; ++v) {
            arr[v] = to;
            to += num[v];
        }
    }
    blocks.Fill([&](const int*, int, int, int v, int p, int place) {
        arr[v][place] = p;
        return 1;
    });
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Counts
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynCalcVertUsage()
{
    const int V = numVert;
    const int P = _DynNumPolyUsable();
    TempArray<unsigned char> used(memory, V, true);
    if (!used) return false;
    // The illegal-polygon count walks the same corners: when it is not known
    // yet it is taken along, so a clean reads the corner arrays once.
    const bool countIllegal = dynNumPolyIllegalCount < 0;
    int illegal = 0;
    // Local pointers: a byte store may alias anything, members would be reloaded after each.
    unsigned char* const mark = used.get();
    const unsigned char* const counts = polyNumNodes;
    const int* idx = polyVInd;
    for (int p = 0; p < P;) {
        if (P - p >= 8 && ksvdyn::EightTriangles(counts + p)) {
            for (int k = 0; k < 24; ++k)
                if (InRange(idx[k], V)) mark[idx[k]] = 1;
            if (countIllegal)
                for (int t = 0; t < 8; ++t) illegal += ksvdyn::TriangleIsIllegal(idx + 3 * t, V) ? 1 : 0;
            idx += 24;
            p += 8;
            continue;
        }
        const int c = counts[p];
        for (int k = 0; k < c; ++k)
            if (InRange(idx[k], V)) mark[idx[k]] = 1;
        if (countIllegal) illegal += ksvdyn::PolyIsIllegal(idx, c, V) ? 1 : 0;
        idx += c;
        ++p;
    }
    int n = 0;
    for (int v = 0; v < V; ++v) n += mark[v];
    dynNumVertUsedCount = n;
    dynNumVertUnusedCount = V - n;
    // As the illegal count's own computation: missing corner arrays make every polygon illegal.
    if (countIllegal) dynNumPolyIllegalCount = (P == 0 && numPoly > 0) ? numPoly : illegal;
    return true;
}

bool KSVGeometry::_DynCalcPolyIllegal()
{
    const int P = _DynNumPolyUsable();
    const int V = numVert;
    const unsigned char* const counts = polyNumNodes;
    int n = 0;
    const int* idx = polyVInd;
    for (int p = 0; p < P;) {
        if (P - p >= 8 && ksvdyn::EightTriangles(counts + p)) {
            for (int t = 0; t < 8; ++t) n += ksvdyn::TriangleIsIllegal(idx + 3 * t, V) ? 1 : 0;
            idx += 24;
            p += 8;
            continue;
        }
        const int c = counts[p];
        n += ksvdyn::PolyIsIllegal(idx, c, V) ? 1 : 0;
        idx += c;
        ++p;
    }
    // A mesh whose corner arrays are missing still has its polygons: all illegal.
    if (P == 0 && numPoly > 0) n = numPoly;
    dynNumPolyIllegalCount = n;
    return true;
}

bool KSVGeometry::_DynCalcPolyCounts()
{
    int tris = 0, quads = 0, fivePlus = 0, twoMinus = 0;
    const int P = (polyNumNodes && numPoly > 0) ? numPoly : 0;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (c == 3)
            ++tris;
        else if (c == 4)
            ++quads;
        else if (c >= 5)
            ++fivePlus;
        else
            ++twoMinus;
    }
    dynNumPolyTrisCount = tris;
    dynNumPolyQuadsCount = quads;
    dynNumPolyFivePlusCount = fivePlus;
    dynNumPolyTwoMinusCount = twoMinus;
    return true;
}

// ---------------------------------------------------------------------------
// Adjacency
// ---------------------------------------------------------------------------

// Neighbours in the order first met (each corner offers its next, then its
// previous corner). Lists are first filled with repeats, then each list keeps
// the first occurrence of every neighbour: the same order as a linear search
// on insertion, in time linear in the node count even around a pole vertex.
bool KSVGeometry::_DynCalcVertAdjVert() { return _DynBuildVertAdjVert(nullptr); }

// Builds the group and, when asked, takes the edge census along (see
// KSVGeometry_EdgeCensus.h): in the raw list of vertex a, corner ordinal i at
// a offers entries 2i (its next corner) and 2i + 1 (its previous one), so the
// repeats of b there are the polygon sides along edge {a, b}, and the entry's
// parity tells the way each runs.
bool KSVGeometry::_DynBuildVertAdjVert(ksvdyn::EdgeCensus* census)
{
    const int V = numVert;
    const int P = _DynNumPolyUsable();

    TempArray<int64_t> cursor(memory, static_cast<int64_t>(V) + 1, true);
    if (!cursor) return false;

    // visit(corners, count, k, v) for every corner k at a vertex v in
    // [lo, hi) of polygons [first, end), whose first corner is node `node`,
    // in order.
    auto walkCorners = [&](int lo, int hi, int first, int end, int64_t node, auto& visit) {
        const int* id = polyVInd + node;
        for (int p = first; p < end; ++p) {
            const int c = polyNumNodes[p];
            for (int k = 0; k < c; ++k) {
                const int v = id[k];
                if (v >= lo && v < hi) visit(id, c, k, v);
            }
            id += c;
        }
    };
    const int team = ksvthread::TeamFor(threading, P);

    // On the team, owners of vertex ranges place the entries, each walking
    // only the blocks of polygons that reach its vertices (without the
    // marks, every polygon). Where the blocks reach on average more than a
    // quarter of the shares (polygons far out of vertex order), blocks of
    // polygons place them (CornerBlocks) unless their windows are as wide,
    // and then the counts are added by blocks of polygons.
    ksvdyn::PolygonShareBlocks reach;
    const bool reached =
        team > 1 && reach.Build(P, polyNumNodes, polyVInd, V, team) && 4 * reach.MeanShares() <= team;
    CornerBlocks blocks(memory, std::max(team, 1), V, P, polyNumNodes, polyVInd);
    const bool planned = team > 1 && !reached && blocks.Plan();
    TempArray<int> placedNum(memory, planned ? V : 0, false);
    const bool byBlocks = planned && placedNum;
    // On the team each thread owns a contiguous range of vertices and walks
    // the polygons that reach it, touching only its own vertices' entries:
    // at every vertex the polygons still come in order, whichever thread owns it.
    auto byOwner = [&](auto visit) {
        if (team <= 1) {
            walkCorners(0, V, 0, P, 0, visit);
            return;
        }
#pragma omp parallel num_threads(team)
        {
            const int threads = omp_get_num_threads(), t = omp_get_thread_num();
            int64_t lo, hi;
            ksvthread::ThreadShare(V, threads, t, lo, hi);
            if (lo < hi)
                reach.ForThread(P, threads, t, [&](int first, int end, int64_t node) {
                    walkCorners(static_cast<int>(lo), static_cast<int>(hi), first, end, node, visit);
                });
        }
    };
    auto countOnTeam = [&]() {
        if (team <= 1 || reached) {
            byOwner([&](const int*, int, int, int v) { cursor[v] += 2; });
            return;
        }
        if (!byBlocks) {
            // Counts come out the same in any order: blocks of polygons add
            // theirs straight away instead of every thread walking them all.
            int64_t* const count = cursor.get();
            ksvthread::ForPolygonBlocks(threading, P, polyNumNodes, [&](int lo, int hi, int64_t first) {
                const int* id = polyVInd + first;
                for (int p = lo; p < hi; ++p) {
                    const int c = polyNumNodes[p];
                    for (int k = 0; k < c; ++k) {
                        const int v = id[k];
                        if (!InRange(v, V)) continue;
#pragma omp atomic
                        count[v] += 2;
                    }
                    id += c;
                }
            });
            return;
        }
        int* const num = placedNum.get();
        blocks.Count(num, [V](const int* id, int c, int k) {
            return static_cast<int>(InRange(id[k + 1 < c ? k + 1 : 0], V)) +
                   static_cast<int>(InRange(id[k > 0 ? k - 1 : c - 1], V));
        });
        ksvthread::ForBlocks(threading, V, [&](int64_t lo, int64_t hi) {
            for (int64_t v = lo; v < hi; ++v) cursor[v] = num[v];
        });
    };

    // On one thread the count finds out whether every polygon is legal (with
    // or without the census): the lists are then placed and filled as runs
    // of whole triangles.
    bool legal = (census || team <= 1) && P == numPoly;
    int64_t legalCorners = -1;  // the corners, when the one-thread count finds every polygon legal
    if (census && team > 1) {
        // Legality is one flag over independent polygons; the counts by owner.
        std::atomic<bool> illegal{false};
        ksvthread::ForPolygonBlocks(threading, P, polyNumNodes, [&](int lo, int hi, int64_t first) {
            const int* idx = polyVInd + first;
            for (int p = lo; p < hi; ++p) {
                const int c = polyNumNodes[p];
                if (ksvdyn::PolyIsIllegal(idx, c, V)) {
                    illegal.store(true, std::memory_order_relaxed);
                    return;
                }
                idx += c;
            }
        });
        legal = legal && !illegal.load();
        countOnTeam();
    } else if (census || team <= 1) {
        // Runs of eight triangles are taken at once, so the walk does not
        // wait for each count before the next polygon's corners; legality
        // is gathered without branches.
        const unsigned char* const counts = polyNumNodes;
        int64_t* const count = cursor.get();
        const int* idx = polyVInd;
        bool illegal = !legal;
        for (int p = 0; p < P;) {
            if (P - p >= 8 && ksvdyn::EightTriangles(counts + p)) {
                if (EightTrianglesIllegal(idx, V)) {
                    illegal = true;
                    for (int k = 0; k < 24; ++k)
                        if (InRange(idx[k], V)) count[idx[k]] += 2;
                } else {
                    // Every corner a vertex: no test per corner.
                    for (int k = 0; k < 24; ++k) count[idx[k]] += 2;
                }
                idx += 24;
                p += 8;
                continue;
            }
            const int c = counts[p];
            // A legal quad (the rule among quads and triangles) without a
            // test per corner.
            if (c == 4 && !QuadIsIllegal(idx, V)) {
                for (int k = 0; k < 4; ++k) count[idx[k]] += 2;
                idx += 4;
                ++p;
                continue;
            }
            illegal |= ksvdyn::PolyIsIllegal(idx, c, V);
            for (int k = 0; k < c; ++k)
                if (InRange(idx[k], V)) count[idx[k]] += 2;
            idx += c;
            ++p;
        }
        legal = !illegal;
        if (legal) legalCorners = idx - polyVInd;
    } else {
        countOnTeam();
    }
    // Every list's count is written below; only a build given up half way
    // leaves them all zero, so that the group then holds empty lists.
    auto giveUp = [&]() {
        if (dynVertAdjVertNum) std::fill(dynVertAdjVertNum, dynVertAdjVertNum + V, 0);
        return false;
    };
    auto allocate = [&](int64_t total) {
        dynVertAdjVertStorage = ksvmem::Alloc<int>(memory, total);
        dynVertAdjVertArr = ksvmem::Alloc<int*>(memory, V);
        dynVertAdjVertNum = ksvmem::Alloc<int>(memory, V);
        return dynVertAdjVertStorage && dynVertAdjVertArr && dynVertAdjVertNum;
    };
    // With every corner a vertex the raw entries are two per corner, known
    // before the lists' starts: the lists are placed in the same pass.
    const bool placedEarly = legalCorners >= 0;
    if (placedEarly && !allocate(2 * legalCorners)) return giveUp();
    int64_t total = 0, maxRaw = 0;
    int** const starts = placedEarly ? dynVertAdjVertArr : nullptr;
    const bool startsTaken = !placedEarly && StartsOnTeam(threading, cursor.get(), V, &total, &maxRaw);
    for (int v = 0; v < V && !startsTaken; ++v) {
        const int64_t n = cursor[v];
        cursor[v] = total;
        if (starts) starts[v] = dynVertAdjVertStorage + total;
        total += n;
        if (n > maxRaw) maxRaw = n;
    }
    legal = legal && maxRaw <= INT_MAX;  // raw positions are kept as int

    if (!placedEarly && !allocate(total)) return giveUp();
    int* storage = dynVertAdjVertStorage;
    if (!placedEarly) {
        int** const arr = dynVertAdjVertArr;
        ksvthread::ForBlocks(threading, V, [&](int64_t lo, int64_t hi) {
            for (int64_t v = lo; v < hi; ++v) arr[v] = storage + cursor[v];
        });
    }

    if (legal && team <= 1) {
        // Every corner is a vertex: the same entries in the same order as
        // the walk below, runs of eight triangles taken at once.
        int64_t* const at = cursor.get();
        const unsigned char* const counts = polyNumNodes;
        const int* id = polyVInd;
        // The pair in one store where the byte order allows (next first, as
        // two int stores leave it): half the stores into lines that are
        // mostly not in the cache.
        // The cursor is read once: the pair's store may alias it, and would
        // have it read again for the increment.
        auto put = [&](int v, int next, int prev) {
            const int64_t place = at[v];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            const uint64_t pair =
                static_cast<uint32_t>(next) | static_cast<uint64_t>(static_cast<uint32_t>(prev)) << 32;
            std::memcpy(storage + place, &pair, sizeof(pair));
#else
            int* const to = storage + place;
            to[0] = next;
            to[1] = prev;
#endif
            at[v] = place + 2;
        };
        for (int p = 0; p < P;) {
            if (P - p >= 8 && ksvdyn::EightTriangles(counts + p)) {
                for (int t = 0; t < 8; ++t, id += 3) {
                    const int a = id[0], b = id[1], c = id[2];
                    put(a, b, c);
                    put(b, c, a);
                    put(c, a, b);
                }
                p += 8;
                continue;
            }
            const int c = counts[p];
            if (c == 4) {
                const int a = id[0], b = id[1], e = id[2], d = id[3];
                put(a, b, d);
                put(b, e, a);
                put(e, d, b);
                put(d, a, e);
                id += 4;
                ++p;
                continue;
            }
            for (int k = 0; k < c; ++k) put(id[k], id[k + 1 < c ? k + 1 : 0], id[k > 0 ? k - 1 : c - 1]);
            id += c;
            ++p;
        }
    } else if (byBlocks) {
        blocks.Fill([&](const int* id, int c, int k, int v, int, int place) {
            const int next = id[k + 1 < c ? k + 1 : 0];
            const int prev = id[k > 0 ? k - 1 : c - 1];
            int* const to = storage + cursor[v] + place;
            int n = 0;
            if (InRange(next, V)) to[n++] = next;
            if (InRange(prev, V)) to[n++] = prev;
            return n;
        });
        // Each list's end, as the walk by owners leaves it.
        const int* const num = placedNum.get();
        ksvthread::ForBlocks(threading, V, [&](int64_t lo, int64_t hi) {
            for (int64_t v = lo; v < hi; ++v) cursor[v] += num[v];
        });
    } else {
        byOwner([&](const int* id, int c, int k, int v) {
            const int next = id[k + 1 < c ? k + 1 : 0];
            const int prev = id[k > 0 ? k - 1 : c - 1];
            if (InRange(next, V)) storage[cursor[v]++] = next;
            if (InRange(prev, V)) storage[cursor[v]++] = prev;
        });
    }

    // Local pointers throughout, so that no member is reloaded after a store.
    int** const lists = dynVertAdjVertArr;
    int* const listNum = dynVertAdjVertNum;
    const int64_t* const ends = cursor.get();
    // Lists longer than this (poles, fans) are deduplicated through the slot
    // table; on the team shorter ones, the rule on a surface, by KeepShort
    // (the census searches the kept prefix). All keep the first occurrence
    // of every neighbour in order.
    constexpr int64_t kShortList = kShortRaw;
    // On one thread every list goes through the table: with the census as
    // slots (on a regular mesh their branches are learnt, and beat KeepShort
    // there), without it as marks of the list that last took each neighbour
    // (no branch at all, on a regular mesh or one of welded pieces).
    const bool oneThread = ksvthread::TeamFor(threading, V) <= 1;
    // On the team without the census the table is made only once a long list is met.
    const bool useSlots = census || oneThread;
    // slot[u]: where u went in the list being built; it is current when that
    // entry of the list holds u (stale values from other lists never do).
    // (One thread without the census keeps marks in it instead.)
    TempArray<int> slotArr(memory, useSlots ? V : 0, true);
    if (useSlots && !slotArr) return giveUp();
    int* slot = useSlots ? slotArr.get() : nullptr;  // an empty array may still have an address
    // Once every list is kept in place, the lists are packed one after another
    // from the start of the storage, in vertex order (each list moves down over
    // entries already moved or its own), so every later walk over the lists
    // reads half the memory the raw layout spans. The neighbour distances are
    // taken then when the census asks for them and they are not held already.
    // `inOrder`: every list was kept at the packed end already.
    auto packLists = [&](bool inOrder = false) {
        if (!inOrder && PackListsOnTeam(memory, threading, V, lists, listNum, dynVertAdjVertStorage)) inOrder = true;
        int64_t packed = 0;
        for (int v = 0; v < V && !inOrder; ++v) {
            const int n = listNum[v];
            int* to = storage + packed;
            if (to != lists[v]) std::memmove(to, lists[v], sizeof(int) * static_cast<size_t>(n));
            lists[v] = to;
            packed += n;
        }
        if (census && census->wantDistances && !dynVertAvrgDistToAdjVert && vertPos) {
            float* dist = ksvmem::Alloc<float>(memory, V);
            if (dist) FillAverageDistances(dist, vertPos, lists, listNum, V, threading);
            dynVertAvrgDistToAdjVert = dist;
        }
        return true;
    };
    // Keeps the first occurrence of every neighbour in v's list, through the
    // slot table: at `to` when given (the packed end: it starts no later than
    // v's raw entries, and no entry is written before it is read), else in place.
    auto dedupe = [&](int v, int* to = nullptr) {
        const int* raw = lists[v];
        const int64_t rawCount = (storage + ends[v]) - raw;
        int* list = to ? to : lists[v];
        int n = 0;
        for (int64_t j = 0; j < rawCount; ++j) {
            const int u = raw[j];
            const int s = slot[u];
            if (s < n && list[s] == u) continue;
            slot[u] = n;
            list[n++] = u;
        }
        lists[v] = list;
        listNum[v] = n;
    };
    if (census) {
        census->legal = legal;
        census->complete = false;
    }
    if (census && legal) {
        // Per neighbour in the list being built, in one word (one store per
        // raw entry): its uses times 4, plus in bit 0 the first use's
        // direction (the raw entry's parity) and in bit 1 whether the second
        // use runs the other way.
        TempArray<int64_t> usesArr(memory, maxRaw, false);
        // On one thread the corner counts are taken in the pass over the
        // lists below.
        int* cornersLeft = nullptr;
        if (census->wantCorners) {
            ksvmem::Free(memory, census->corners);
            census->corners = ksvmem::Alloc<int>(memory, V);
            if (int* const corners = census->corners) {
                if (ksvthread::TeamFor(threading, V) <= 1)
                    cornersLeft = corners;
                else
                    ksvthread::ForBlocks(threading, V, [&](int64_t lo, int64_t hi) {
                        for (int64_t v = lo; v < hi; ++v)
                            corners[v] = static_cast<int>(((storage + ends[v]) - lists[v]) / 2);
                    });
            }
        }
        if (usesArr && (census->corners || !census->wantCorners)) {
            const bool wantBorder = (census->want & ksvdyn::kCensusBorder) != 0;
            const bool wantIrregular = (census->want & ksvdyn::kCensusIrregular) != 0;
            // Deduplicates v's list (through the slot table, or for short
            // lists by searching the kept prefix: the same list either way)
            // and hands each edge to list at v to emit, in list order, while
            // emit accepts them.
            // The kept list goes to `to` when given (the packed end), else
            // it stays in place.
            auto censusAt = [&](int v, int64_t* uses, bool viaSlot, auto emit, int* to = nullptr) {
                const int* raw = lists[v];
                int* list = to ? to : lists[v];
                const int64_t rawCount = (storage + ends[v]) - raw;
                int n = 0;
                // Neighbours along plain interior edges (two uses, opposite
                // ways), counted on the way: when they are all, nothing at v
                // is listed.
                int plain = 0;
                for (int64_t j = 0; j < rawCount; ++j) {
                    const int u = raw[j];
                    int s;
                    if (viaSlot) {
                        // Without a branch on the stale slot (as in bordersAt).
                        const int at = slot[u];
                        const bool below = at < n;
                        s = (below & (list[below ? at : 0] == u)) ? at : n;
                    } else {
                        s = 0;
                        while (s < n && list[s] != u) ++s;
                    }
                    if (s == n) {
                        if (viaSlot) slot[u] = n;
                        uses[n] = 4 | (j & 1);
                        list[n++] = u;
                        continue;
                    }
                    int64_t x = uses[s] + 4;
                    if (x >> 2 == 2) {
                        const int64_t other = (j ^ x) & 1;
                        x |= other << 1;
                        plain += static_cast<int>(other);
                    } else if (x >> 2 == 3) {
                        plain -= static_cast<int>((x >> 1) & 1);
                    }
                    uses[s] = x;
                }
                listNum[v] = n;
                lists[v] = list;
                if (plain == n) return;
                // Without branches until an edge is listed: which neighbours
                // lie above v follows no pattern a branch could learn.
                for (int s = 0; s < n; ++s) {
                    const int64_t x = uses[s];
                    const int64_t k = x >> 2;
                    const bool sameWay = (k == 2) & !(x & 2);
                    const bool kind = ((k == 1) & wantBorder) | (((k >= 3) | sameWay) & wantIrregular);
                    // Each edge is listed at its lower end.
                    if (kind & (list[s] >= v))
                        if (!emit(ksvdyn::CensusEdge{v, list[s], static_cast<int>(k), (x & 1) != 0})) return;
                }
            };
            // Border edges alone, through the slot table: the same list and
            // edges as censusAt, with one byte per neighbour (bit 0 set while
            // it has one use, bit 1 that use's direction) and a count of
            // the neighbours with one use.
            auto bordersAt = [&](int v, unsigned char* mark, auto emit, int* to) {
                const int* raw = lists[v];
                int* list = to;
                const int64_t rawCount = (storage + ends[v]) - raw;
                // The table in a local: the byte stores below may alias the
                // captured pointer, which would be read again for every entry.
                int* const slots = slot;
                int n = 0, single = 0;
                for (int64_t j = 0; j < rawCount; ++j) {
                    const int u = raw[j];
                    const int s = slots[u];
                    // One branch, on whether u is kept already: a stale slot
                    // (from another list) is below n in no pattern a branch
                    // could learn. list[0] is in the storage even before
                    // anything is kept, and then not looked at.
                    const bool below = s < n;
                    if (below & (list[below ? s : 0] == u)) {
                        single -= mark[s] & 1;
                        mark[s] &= 2;
                        continue;
                    }
                    slots[u] = n;
                    mark[n] = static_cast<unsigned char>(1 | ((j & 1) << 1));
                    list[n++] = u;
                    ++single;
                }
                listNum[v] = n;
                lists[v] = list;
                if (single == 0) return;
                for (int s = 0; s < n; ++s)
                    if ((mark[s] & 1) & (list[s] >= v))
                        if (!emit(ksvdyn::CensusEdge{v, list[s], 1, (mark[s] & 2) != 0})) return;
            };
            bool complete = true;
            auto add = [&](const ksvdyn::CensusEdge& e) { return complete && (complete = census->Add(e)); };
            // On the team, blocks of vertices take their short lists' edges
            // into lists of their own, which are then added in block order;
            // long lists (poles, fans) wait for that pass, which takes them
            // through the slot table in their place among the block's edges.
            const int censusTeam = ksvthread::TeamFor(threading, V);
            const int64_t length = ksvthread::BlockLength(V, censusTeam);
            const int64_t blocks = (V + length - 1) / length;
            TempArray<int64_t> teamUses(memory, censusTeam > 1 ? censusTeam * maxRaw : 0, false);
            std::vector<std::vector<ksvdyn::CensusEdge>> found;
            std::vector<unsigned char> blockState;  // bit 0: a long list waits; bit 1: out of memory
            bool onTeam = censusTeam > 1 && (teamUses || maxRaw == 0);
            if (onTeam) {
                try {
                    found.resize(static_cast<size_t>(blocks));
                    blockState.assign(static_cast<size_t>(blocks), 0);
                } catch (const std::bad_alloc&) {
                    onTeam = false;
                }
            }
            auto isLong = [&](int v) { return (storage + ends[v]) - lists[v] > kShortList; };
            if (!onTeam) {
                unsigned char* const marks = reinterpret_cast<unsigned char*>(usesArr.get());
                int64_t packed = 0;
                for (int v = 0; v < V; ++v) {
                    if (cornersLeft) cornersLeft[v] = static_cast<int>(((storage + ends[v]) - lists[v]) / 2);
                    if (wantBorder && !wantIrregular)
                        bordersAt(v, marks, add, storage + packed);
                    else
                        censusAt(v, usesArr.get(), true, add, storage + packed);
                    packed += listNum[v];
                }
            } else {
#pragma omp parallel num_threads(censusTeam)
                {
                    int64_t* const uses = teamUses.get() + omp_get_thread_num() * maxRaw;
#pragma omp for schedule(dynamic, 1)
                    for (int64_t b = 0; b < blocks; ++b) {
                        std::vector<ksvdyn::CensusEdge>& out = found[b];
                        bool room = true;
                        auto keep = [&](const ksvdyn::CensusEdge& e) {
                            if (!room) return false;
                            try {
                                out.push_back(e);
                            } catch (const std::bad_alloc&) {
                                room = false;
                            }
                            return room;
                        };
                        const int hi = static_cast<int>(std::min<int64_t>(V, (b + 1) * length));
                        for (int v = static_cast<int>(b * length); v < hi; ++v) {
                            if (isLong(v))
                                blockState[b] |= 1;
                            else
                                censusAt(v, uses, false, keep);
                        }
                        if (!room) blockState[b] |= 2;
                    }
                }
                for (int64_t b = 0; b < blocks; ++b) {
                    const std::vector<ksvdyn::CensusEdge>& in = found[b];
                    if (!(blockState[b] & 1)) {
                        for (const ksvdyn::CensusEdge& e : in) add(e);
                    } else {
                        // Each edge was listed at its lower end, a: the block's
                        // edges run in the order of a.
                        size_t i = 0;
                        const int hi = static_cast<int>(std::min<int64_t>(V, (b + 1) * length));
                        for (int v = static_cast<int>(b * length); v < hi; ++v) {
                            if (isLong(v))
                                censusAt(v, usesArr.get(), true, add);
                            else
                                for (; i < in.size() && in[i].a == v; ++i) add(in[i]);
                        }
                    }
                    // A block that could not keep its edges leaves the census incomplete.
                    if (blockState[b] & 2) complete = false;
                }
            }
            census->complete = complete;
            return packLists(!onTeam);
        }
    }
    if (oneThread) {
        // The table holds, per neighbour, 1 + the last vertex whose list took
        // it (it starts at zero): an entry is a repeat when its mark is v's.
        // One load and no branch per entry, where the slot's position would
        // take a second load that waits on the first. Each list goes to the
        // packed end, which writes nothing past the raw entry just read.
        int* const mark = slot;
        int64_t packed = 0;
        for (int v = 0; v < V; ++v) {
            const int* const raw = lists[v];
            const int64_t rawCount = (storage + ends[v]) - raw;
            int* const list = storage + packed;
            const int tag = v + 1;
            int n = 0;
            for (int64_t j = 0; j < rawCount; ++j) {
                const int u = raw[j];
                const bool repeat = mark[u] == tag;
                list[n] = u;
                mark[u] = tag;
                n += !repeat;
            }
            lists[v] = list;
            listNum[v] = n;
            packed += n;
        }
        return packLists(true);
    }
    // Every list is deduplicated on its own: the short ones on any threads.
    std::atomic<bool> anyLong{false};
    ksvthread::ForBlocks(threading, V, [&](int64_t lo, int64_t hi) {
        for (int v = static_cast<int>(lo); v < static_cast<int>(hi); ++v) {
            int* list = lists[v];
            const int64_t rawCount = (storage + ends[v]) - list;
            if (rawCount > kShortList) {
                anyLong.store(true, std::memory_order_relaxed);
                continue;
            }
            listNum[v] = KeepShort(list, static_cast<int>(rawCount));
        }
    });
    if (anyLong.load()) {
        TempArray<int> longSlots(memory, slot ? 0 : V, true);
        if (!slot) slot = longSlots.get();
        if (!slot) return giveUp();
        for (int v = 0; v < V; ++v)
            if ((storage + ends[v]) - lists[v] > kShortList) dedupe(v);
    }
    return packLists();
}

// The adjacency group, built afresh with the census taken along. False when
// the census cannot serve (illegal polygons, or memory); the group may still
// have been computed then.
bool KSVGeometry::_DynTakeEdgeCensus(ksvdyn::EdgeCensus& census)
{
    if (!vertPos || numVert < 1) return false;
    _DynClear(resetVertAdjVert);
    if (!_DynBuildVertAdjVert(&census)) {
        _DynClear(resetVertAdjVert);
        return false;
    }
    return census.legal && census.complete;
}

// Every valid corner lists its polygon at its vertex (twice for a vertex used twice).
bool KSVGeometry::_DynCalcVertAdjPoly()
{
    const int V = numVert;
    const int P = _DynNumPolyUsable();
    const int64_t N = GetNumNodes();
    if (N > INT_MAX) return false;

    const int team = ksvthread::TeamFor(threading, P);
    if (team > 1) {
        const int done = VertAdjPolyOnTeam(memory, team, V, P, polyNumNodes, polyVInd, dynVertAdjPolyNum,
                                           dynVertAdjPolyStorage, dynVertAdjPolyArr);
        if (done != 0) return done > 0;
    }

    dynVertAdjPolyNum = ksvmem::AllocZero<int>(memory, V);
    if (!dynVertAdjPolyNum) return false;
    // Local pointers: an int store may alias the members' targets.
    int* const num = dynVertAdjPolyNum;
    const int* const nodes = polyVInd;
    const unsigned char* const counts = polyNumNodes;
    // The counts need no polygon bounds: every node is a corner.
    int64_t valid = 0;
    for (int64_t i = 0; i < N; ++i) {
        const int v = nodes[i];
        if (InRange(v, V)) {
            ++num[v];
            ++valid;
        }
    }
    dynVertAdjPolyStorage = ksvmem::Alloc<int>(memory, valid);
    dynVertAdjPolyArr = ksvmem::Alloc<int*>(memory, V);
    if (!dynVertAdjPolyStorage || !dynVertAdjPolyArr) return false;
    int* const storage = dynVertAdjPolyStorage;
    int** const lists = dynVertAdjPolyArr;
    // num becomes each list's write position in the storage (below INT_MAX,
    // as the nodes are), and after the fill its end: the lists lie one after
    // another in vertex order, so each starts where the one before ends.
    int at = 0;
    for (int v = 0; v < V; ++v) {
        const int n = num[v];
        num[v] = at;
        at += n;
    }
    const int* idx = nodes;
    for (int p = 0; p < P;) {
        if (P - p >= 8 && ksvdyn::EightTriangles(counts + p)) {
            for (int t = 0; t < 8; ++t, ++p, idx += 3)
                for (int k = 0; k < 3; ++k)
                    if (InRange(idx[k], V)) storage[num[idx[k]]++] = p;
            continue;
        }
        const int c = counts[p];
        for (int k = 0; k < c; ++k)
            if (InRange(idx[k], V)) storage[num[idx[k]]++] = p;
        idx += c;
        ++p;
    }
    int begin = 0;
    for (int v = 0; v < V; ++v) {
        const int end = num[v];
        lists[v] = storage + begin;
        num[v] = end - begin;
        begin = end;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Edges
// ---------------------------------------------------------------------------

// Edges are numbered while walking the vertices in order: entry b of vertex a's
// adjacency list opens edge (a, b) when b >= a; when b < a the edge was opened
// at b. Entry j of a vertex's edge list is the edge to entry j of its adjacency
// list. The edges opened at lower ends are then delivered to their upper ends
// in buckets, so no list is searched.
bool KSVGeometry::_DynCalcEdges()
{
    if (!_DynNeed(resetVertAdjVert)) return false;
    const int V = numVert;
    const int* adjNum = dynVertAdjVertNum;
    int** adj = dynVertAdjVertArr;

    int64_t adjSum = 0;
    int64_t edgeCount = 0;
    for (int a = 0; a < V; ++a) {
        adjSum += adjNum[a];
        for (int j = 0; j < adjNum[a]; ++j)
            if (adj[a][j] >= a) ++edgeCount;
    }
    if (edgeCount > INT_MAX) return false;
    const int E = static_cast<int>(edgeCount);
    dynNumEdges = E;

    dynEdgeList = ksvmem::Alloc<m_struct_edge>(memory, E);
    dynVertAdjEdgeStorage = ksvmem::Alloc<int>(memory, adjSum);
    dynVertAdjEdgeArr = ksvmem::Alloc<int*>(memory, V);
    dynVertAdjEdgeNum = ksvmem::AllocZero<int>(memory, V);
    if (!dynEdgeList || !dynVertAdjEdgeStorage || !dynVertAdjEdgeArr || !dynVertAdjEdgeNum) return false;

    // Upper ends: how many edges each vertex receives from lower vertices.
    TempArray<int64_t> inStart(memory, static_cast<int64_t>(V) + 1, true);
    TempArray<int> inEdges(memory, E, false);
    TempArray<int> position(memory, V, false);
    if (!inStart || !inEdges || !position) return false;

    int* store = dynVertAdjEdgeStorage;
    int e = 0;
    for (int a = 0; a < V; ++a) {
        dynVertAdjEdgeArr[a] = store;
        for (int j = 0; j < adjNum[a]; ++j) {
            const int b = adj[a][j];
            if (b < a) continue;
            dynEdgeList[e].v0 = a;
            dynEdgeList[e].v1 = b;
            store[j] = e++;
            if (b != a) ++inStart[b + 1];
        }
        store += adjNum[a];
    }
    for (int v = 0; v < V; ++v) inStart[v + 1] += inStart[v];
    // Edges are in increasing order of their lower end, so each bucket lists its
    // edges in that order too.
    for (int i = 0; i < E; ++i) {
        const m_struct_edge& edge = dynEdgeList[i];
        if (edge.v1 != edge.v0) inEdges[inStart[edge.v1]++] = i;
    }
    // inStart[b] is now the end of b's bucket; its start is inStart[b - 1].
    for (int b = 0; b < V; ++b) {
        const int64_t from = b > 0 ? inStart[b - 1] : 0;
        const int64_t to = inStart[b];
        if (from == to) continue;
        for (int j = 0; j < adjNum[b]; ++j) position[adj[b][j]] = j;
        for (int64_t t = from; t < to; ++t) {
            const int edgeIdx = inEdges[t];
            dynVertAdjEdgeArr[b][position[dynEdgeList[edgeIdx].v0]] = edgeIdx;
        }
    }
    for (int a = 0; a < V; ++a) dynVertAdjEdgeNum[a] = adjNum[a];
    return true;
}

// Edge of the side from corner k to the next corner; -1 for a side with an end
// outside the vertex range. The shorter of the two ends' lists is searched.
bool KSVGeometry::_DynCalcPolyEInd()
{
    if (!_DynNeed(resetEdges)) return false;
    const int V = numVert;
    const int P = _DynNumPolyUsable();
    const int64_t N = GetNumNodes();
    dynPolyEInd = ksvmem::Alloc<int>(memory, N);
    if (!dynPolyEInd) return false;
    const int* adjNum = dynVertAdjVertNum;
    int** adj = dynVertAdjVertArr;
    int** adjEdge = dynVertAdjEdgeArr;

    const int* idx = polyVInd;
    int* out = dynPolyEInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        for (int k = 0; k < c; ++k) {
            int a = idx[k];
            int b = idx[k + 1 < c ? k + 1 : 0];
            int edgeIdx = -1;
            if (InRange(a, V) && InRange(b, V)) {
                if (adjNum[b] < adjNum[a]) {
                    const int t = a;
                    a = b;
                    b = t;
                }
                for (int j = 0; j < adjNum[a]; ++j)
                    if (adj[a][j] == b) {
                        edgeIdx = adjEdge[a][j];
                        break;
                    }
            }
            out[k] = edgeIdx;
        }
        idx += c;
        out += c;
    }
    return true;
}

bool KSVGeometry::_DynCalcEdgeAdjPoly()
{
    if (!_DynNeed(resetPolyEInd) || !_DynIsComputed(resetEdges)) return false;
    const int E = dynNumEdges;
    const int P = _DynNumPolyUsable();
    if (GetNumNodes() > INT_MAX) return false;

    dynEdgeAdjPolyNum = ksvmem::AllocZero<int>(memory, E);
    if (!dynEdgeAdjPolyNum) return false;
    int* num = dynEdgeAdjPolyNum;
    const int* eind = dynPolyEInd;
    int64_t total = 0;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        for (int k = 0; k < c; ++k)
            if (eind[k] >= 0) {
                ++num[eind[k]];
                ++total;
            }
        eind += c;
    }
    dynEdgeAdjPolyStorage = ksvmem::Alloc<int>(memory, total);
    dynEdgeAdjPolyArr = ksvmem::Alloc<int*>(memory, E);
    if (!dynEdgeAdjPolyStorage || !dynEdgeAdjPolyArr) return false;
    int* at = dynEdgeAdjPolyStorage;
    for (int e = 0; e < E; ++e) {
        dynEdgeAdjPolyArr[e] = at;
        at += num[e];
        num[e] = 0;
    }
    eind = dynPolyEInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        for (int k = 0; k < c; ++k) {
            const int e = eind[k];
            if (e >= 0) dynEdgeAdjPolyArr[e][num[e]++] = p;
        }
        eind += c;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Offsets and distances
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynCalcPolyVIndOffset()
{
    if (GetNumNodes() > INT_MAX) return false;  // offsets are 32-bit
    const int P = numPoly > 0 && polyNumNodes ? numPoly : 0;
    dynPolyVIndOffset = ksvmem::Alloc<int>(memory, P);
    if (!dynPolyVIndOffset) return false;
    int offset = 0;
    for (int p = 0; p < P; ++p) {
        dynPolyVIndOffset[p] = offset;
        offset += polyNumNodes[p];
    }
    return true;
}

bool KSVGeometry::_DynCalcVertAvrgDist()
{
    if (!_DynNeed(resetVertAdjVert)) return false;
    const int V = numVert;
    dynVertAvrgDistToAdjVert = ksvmem::Alloc<float>(memory, V);
    if (!dynVertAvrgDistToAdjVert) return false;
    FillAverageDistances(dynVertAvrgDistToAdjVert, vertPos, dynVertAdjVertArr, dynVertAdjVertNum, V, threading);
    return true;
}

// ---------------------------------------------------------------------------
// Border loops
// ---------------------------------------------------------------------------

// Both ends of every edge with exactly one polygon are border vertices. A loop
// starts at the lowest unvisited border vertex and steps to the first still
// unvisited border vertex in the adjacency list; the end of each loop is kept
// complemented in the list until the loop ends are collected.
bool KSVGeometry::_DynCalcBorderLoops()
{
    if (!_DynNeed(resetVertAdjVert) || !_DynNeed(resetEdges) || !_DynNeed(resetEdgeAdjPoly)) return false;
    const int V = numVert;
    const int E = dynNumEdges;
    if (E <= 0) return false;

    TempArray<unsigned char> marked(memory, V, true);
    if (!marked) return false;
    for (int e = 0; e < E; ++e)
        if (dynEdgeAdjPolyNum[e] == 1) {
            marked[dynEdgeList[e].v0] = 1;
            marked[dynEdgeList[e].v1] = 1;
        }
    int B = 0;
    for (int v = 0; v < V; ++v) B += marked[v];
    if (B == 0) {
        dynNumVertBL = 0;
        return true;
    }

    dynVertBLVertIdx = ksvmem::Alloc<int>(memory, B);
    if (!dynVertBLVertIdx) return false;
    int* list = dynVertBLVertIdx;
    int n = 0;
    int loops = 0;
    for (int s = 0; s < V && n < B; ++s) {
        if (!marked[s]) continue;
        int cur = s;
        for (;;) {
            list[n++] = cur;
            marked[cur] = 0;
            const int* adj = dynVertAdjVertArr[cur];
            const int deg = dynVertAdjVertNum[cur];
            int next = -1;
            for (int j = 0; j < deg; ++j)
                if (marked[adj[j]]) {
                    next = adj[j];
                    break;
                }
            if (next < 0) break;
            cur = next;
        }
        list[n - 1] = ~list[n - 1];
        ++loops;
    }

    dynVertBLIntIdx = ksvmem::Alloc<int>(memory, loops);
    if (!dynVertBLIntIdx) return false;
    int L = 0;
    for (int i = 0; i < n; ++i)
        if (list[i] < 0) {
            list[i] = ~list[i];
            dynVertBLIntIdx[L++] = i;
        }
    dynNumVertBL = L;
    return true;
}

// ---------------------------------------------------------------------------
// Islands
// ---------------------------------------------------------------------------

// Connected parts over the adjacency, numbered in the order of their lowest
// vertex. The fill uses an explicit stack: a long strip of polygons would
// otherwise nest one call per vertex.
bool KSVGeometry::_DynCalcIslands()
{
    if (!_DynNeed(resetVertAdjVert)) return false;
    const int V = numVert;
    dynVertIID = ksvmem::Alloc<int>(memory, V);
    if (!dynVertIID) return false;
    TempArray<int> stack(memory, V, false);
    if (!stack) return false;
    int* island = dynVertIID;
    for (int v = 0; v < V; ++v) island[v] = -1;

    int I = 0;
    for (int s = 0; s < V; ++s) {
        if (island[s] != -1) continue;
        island[s] = I;
        int top = 0;
        stack[top++] = s;
        while (top > 0) {
            const int v = stack[--top];
            const int* adj = dynVertAdjVertArr[v];
            const int deg = dynVertAdjVertNum[v];
            for (int j = 0; j < deg; ++j) {
                const int u = adj[j];
                if (island[u] != -1) continue;
                island[u] = I;
                stack[top++] = u;
            }
        }
        ++I;
    }
    dynNumVertI = I;

    dynVertIStorage = ksvmem::Alloc<int>(memory, V);
    dynVertINum = ksvmem::AllocZero<int>(memory, I);
    dynVertIArr = ksvmem::Alloc<int*>(memory, I);
    if (!dynVertIStorage || !dynVertINum || !dynVertIArr) return false;
    for (int v = 0; v < V; ++v) ++dynVertINum[island[v]];
    int* at = dynVertIStorage;
    for (int i = 0; i < I; ++i) {
        dynVertIArr[i] = at;
        at += dynVertINum[i];
        dynVertINum[i] = 0;
    }
    for (int v = 0; v < V; ++v) {
        const int i = island[v];
        dynVertIArr[i][dynVertINum[i]++] = v;
    }
    return true;
}

bool KSVGeometry::_DynCalcIslandCenters()
{
    if (!_DynNeed(resetIslands)) return false;
    const int I = dynNumVertI;
    if (I <= 0) return false;
    dynVertICtr = ksvmem::AllocZero<KSVVector3f>(memory, I);
    if (!dynVertICtr) return false;
    for (int v = 0; v < numVert; ++v) dynVertICtr[dynVertIID[v]] += vertPos[v];
    for (int i = 0; i < I; ++i) dynVertICtr[i] *= 1.0f / static_cast<float>(dynVertINum[i]);
    return true;
}

// Signed polygon areas summed at the island of each polygon's first corner.
bool KSVGeometry::_DynCalcIslandAreas()
{
    if (!_DynNeed(resetIslands) || !_DynNeed(resetPolyAreas)) return false;
    const int I = dynNumVertI;
    if (I <= 0) return false;
    dynVertIArea = ksvmem::AllocZero<float>(memory, I);
    if (!dynVertIArea) return false;
    const int P = _DynNumPolyUsable();
    const int* idx = polyVInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (c > 0 && InRange(idx[0], numVert)) dynVertIArea[dynVertIID[idx[0]]] += dynPolyAreas[p];
        idx += c;
    }
    return true;
}
