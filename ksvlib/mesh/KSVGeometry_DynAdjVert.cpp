// The vertex adjacency group's raw lists: counted, placed and filled on one
// thread, by owners of vertex ranges, or by blocks of polygons.
#include "ksvlib/mesh/KSVGeometry_DynAdjVert.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVThreadBlocks.h"

namespace ksvdyn {

namespace {

// Whether any of eight triangles (corners idx[0 .. 23]) is illegal, as
// TriangleIsIllegal tells, four corners to a register: every corner is
// compared with the next (a with b, b with c) and the one after (c with a)
// in place, without gathering the triangles' corners by position.
inline bool EightTrianglesIllegal(const int* idx, int numVert)
{
#if KSV_SSE2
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
    for (int t = 0; t < 8; ++t) illegal |= TriangleIsIllegal(idx + 3 * t, numVert);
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

// visit(corners, count, k, v) for every corner k at a vertex v in [lo, hi)
// of polygons [first, end), whose first corner is node `node`, in order.
template <typename Visit>
inline void WalkCorners(const unsigned char* counts, const int* nodes, int lo, int hi, int first, int end,
                        int64_t node, Visit& visit)
{
    const int* id = nodes + node;
    for (int p = first; p < end; ++p) {
        const int c = counts[p];
        for (int k = 0; k < c; ++k) {
            const int v = id[k];
            if (v >= lo && v < hi) visit(id, c, k, v);
        }
        id += c;
    }
}

}  // namespace

void FillAverageDistances(float* dist, const KSVVector3f* pos, const int* const* lists, const int* num, int V,
                          ksv_enum_threading threading)
{
    ksvthread::ForBlocks(threading, V, [&](int64_t lo, int64_t hi) {
        for (int64_t v = lo; v < hi; ++v) dist[v] = AverageDistance(pos, static_cast<int>(v), lists[v], num[v]);
    });
}

bool GiveUpVertAdjVert(KSVGeometry& g)
{
    if (g.dynVertAdjVertNum) std::fill(g.dynVertAdjVertNum, g.dynVertAdjVertNum + g.numVert, 0);
    return false;
}

VertAdjVertBuild::VertAdjVertBuild(KSVGeometry& g, int P, EdgeCensus* census)
    : m_g(g), m_census(census), m_V(g.numVert), m_P(P), m_threading(g.threading), m_counts(g.polyNumNodes),
      m_nodes(g.polyVInd)
{
}

bool VertAdjVertBuild::Run()
{
    KSVMemory& memory = m_g.memory;
    TempArray<int64_t> counts(memory, static_cast<int64_t>(m_V) + 1, true);
    if (!counts) return false;
    // The team's road (see Road), its scratch allocated in this order.
    const int team = ksvthread::TeamFor(m_threading, m_P);
    PolygonShareBlocks reach;
    const bool reached = team > 1 && reach.Build(m_P, m_counts, m_nodes, m_V, team) && 4 * reach.MeanShares() <= team;
    CornerBlocks blocks(memory, std::max(team, 1), m_V, m_P, m_counts, m_nodes);
    const bool planned = team > 1 && !reached && blocks.Plan();
    TempArray<int> placedNum(memory, planned ? m_V : 0, false);
    const bool byBlocks = planned && placedNum;
    const Road road{team, reach, reached, byBlocks ? &blocks : nullptr, placedNum.get()};

    RawCounts counted = Count(road, std::move(counts));
    RawPlaces places = Place(std::move(counted));
    if (!places.placed) return GiveUpVertAdjVert(m_g);
    const RawEnds ends = Fill(road, std::move(places));
    AdjListKeep keep(m_g, m_census, ends.end.get(), ends.maxRaw, ends.legal);
    return keep.Run();
}

// ---------------------------------------------------------------------------
// Counting
// ---------------------------------------------------------------------------

template <typename Visit>
void VertAdjVertBuild::ByOwner(const Road& road, Visit visit) const
{
    // On the team each thread owns a contiguous range of vertices and walks
    // the polygons that reach it, touching only its own vertices' entries:
    // at every vertex the polygons still come in order, whichever thread owns it.
    const unsigned char* const counts = m_counts;
    const int* const nodes = m_nodes;
    const int V = m_V, P = m_P;
    if (road.team <= 1) {
        WalkCorners(counts, nodes, 0, V, 0, P, 0, visit);
        return;
    }
    const PolygonShareBlocks& reach = road.reach;
#pragma omp parallel num_threads(road.team)
    {
        const int threads = omp_get_num_threads(), t = omp_get_thread_num();
        int64_t lo, hi;
        ksvthread::ThreadShare(V, threads, t, lo, hi);
        if (lo < hi)
            reach.ForThread(P, threads, t, [&](int first, int end, int64_t node) {
                WalkCorners(counts, nodes, static_cast<int>(lo), static_cast<int>(hi), first, end, node, visit);
            });
    }
}

// Legality is asked where the census or the one-thread fill can use it,
// of every polygon.
VertAdjVertBuild::RawCounts VertAdjVertBuild::Count(const Road& road, TempArray<int64_t>&& counts) const
{
    RawCounts out{std::move(counts), false, -1};
    int64_t* const count = out.count.get();
    const bool asksLegal = (m_census || road.team <= 1) && m_P == m_g.numPoly;
    if (m_census && road.team > 1) {
        // Legality is one flag over independent polygons; the counts by owner.
        out.allLegal = asksLegal && !AnyIllegalOnTeam();
        CountOnTeam(road, count);
    } else if (m_census || road.team <= 1) {
        out.allLegal = CountOneThread(count, asksLegal, out.legalCorners);
    } else {
        CountOnTeam(road, count);
    }
    return out;
}

bool VertAdjVertBuild::AnyIllegalOnTeam() const
{
    const unsigned char* const counts = m_counts;
    const int* const nodes = m_nodes;
    const int V = m_V;
    std::atomic<bool> illegal{false};
    ksvthread::ForPolygonBlocks(m_threading, m_P, counts, [&](int lo, int hi, int64_t first) {
        const int* idx = nodes + first;
        for (int p = lo; p < hi; ++p) {
            const int c = counts[p];
            if (PolyIsIllegal(idx, c, V)) {
                illegal.store(true, std::memory_order_relaxed);
                return;
            }
            idx += c;
        }
    });
    return illegal.load();
}

// Runs of eight triangles are taken at once, so the walk does not wait for
// each count before the next polygon's corners; legality is gathered
// without branches. Returns whether every polygon is legal (false when not
// asked), and then the corners in legalCorners.
bool VertAdjVertBuild::CountOneThread(int64_t* count, bool asksLegal, int64_t& legalCorners) const
{
    const unsigned char* const counts = m_counts;
    const int* const nodes = m_nodes;
    const int* idx = nodes;
    const int V = m_V, P = m_P;
    bool illegal = !asksLegal;
    for (int p = 0; p < P;) {
        if (P - p >= 8 && EightTriangles(counts + p)) {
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
        illegal |= PolyIsIllegal(idx, c, V);
        for (int k = 0; k < c; ++k)
            if (InRange(idx[k], V)) count[idx[k]] += 2;
        idx += c;
        ++p;
    }
    if (!illegal) legalCorners = idx - nodes;
    return !illegal;
}

void VertAdjVertBuild::CountOnTeam(const Road& road, int64_t* count) const
{
    if (road.team <= 1 || road.reached) {
        ByOwner(road, [count](const int*, int, int, int v) { count[v] += 2; });
        return;
    }
    if (!road.blocks) {
        CountByAtomics(count);
        return;
    }
    CountByBlocks(road, count);
}

// Counts come out the same in any order: blocks of polygons add theirs
// straight away instead of every thread walking them all.
void VertAdjVertBuild::CountByAtomics(int64_t* count) const
{
    const unsigned char* const counts = m_counts;
    const int* const nodes = m_nodes;
    const int V = m_V;
    ksvthread::ForPolygonBlocks(m_threading, m_P, counts, [&](int lo, int hi, int64_t first) {
        const int* id = nodes + first;
        for (int p = lo; p < hi; ++p) {
            const int c = counts[p];
            for (int k = 0; k < c; ++k) {
                const int v = id[k];
                if (!InRange(v, V)) continue;
#pragma omp atomic
                count[v] += 2;
            }
            id += c;
        }
    });
}

void VertAdjVertBuild::CountByBlocks(const Road& road, int64_t* cursor) const
{
    int* const num = road.placedNum;
    const int V = m_V;
    road.blocks->Count(num, [V](const int* id, int c, int k) {
        return static_cast<int>(InRange(id[k + 1 < c ? k + 1 : 0], V)) +
               static_cast<int>(InRange(id[k > 0 ? k - 1 : c - 1], V));
    });
    ksvthread::ForBlocks(m_threading, V, [&](int64_t lo, int64_t hi) {
        for (int64_t v = lo; v < hi; ++v) cursor[v] = num[v];
    });
}

// ---------------------------------------------------------------------------
// Placing
// ---------------------------------------------------------------------------

bool VertAdjVertBuild::Allocate(int64_t total) const
{
    KSVGeometry& g = m_g;
    g.dynVertAdjVertStorage = ksvmem::Alloc<int>(g.memory, total);
    g.dynVertAdjVertArr = ksvmem::Alloc<int*>(g.memory, m_V);
    g.dynVertAdjVertNum = ksvmem::Alloc<int>(g.memory, m_V);
    return g.dynVertAdjVertStorage && g.dynVertAdjVertArr && g.dynVertAdjVertNum;
}

// Each list's count becomes the place of its first raw entry.
VertAdjVertBuild::RawPlaces VertAdjVertBuild::Place(RawCounts&& counted) const
{
    RawPlaces out{std::move(counted.count), 0, false, false};
    // With every corner a vertex the raw entries are two per corner, known
    // before the lists' starts: the lists are placed in the same pass.
    const bool placedEarly = counted.legalCorners >= 0;
    if (placedEarly && !Allocate(2 * counted.legalCorners)) return out;
    int64_t* const cursor = out.next.get();
    const int V = m_V;
    int64_t total = 0, maxRaw = 0;
    int** const starts = placedEarly ? m_g.dynVertAdjVertArr : nullptr;
    int* const early = placedEarly ? m_g.dynVertAdjVertStorage : nullptr;
    const bool startsTaken = !placedEarly && StartsOnTeam(m_threading, cursor, V, &total, &maxRaw);
    for (int v = 0; v < V && !startsTaken; ++v) {
        const int64_t n = cursor[v];
        cursor[v] = total;
        if (starts) starts[v] = early + total;
        total += n;
        if (n > maxRaw) maxRaw = n;
    }
    out.maxRaw = maxRaw;
    out.legal = counted.allLegal && maxRaw <= INT_MAX;  // raw positions are kept as int

    if (!placedEarly && !Allocate(total)) return out;
    if (!placedEarly) {
        int* const storage = m_g.dynVertAdjVertStorage;
        int** const arr = m_g.dynVertAdjVertArr;
        ksvthread::ForBlocks(m_threading, V, [&](int64_t lo, int64_t hi) {
            for (int64_t v = lo; v < hi; ++v) arr[v] = storage + cursor[v];
        });
    }
    out.placed = true;
    return out;
}

// ---------------------------------------------------------------------------
// Filling
// ---------------------------------------------------------------------------

// Each list's place moves on to its end as the list fills: on one thread
// when every polygon is legal, else by blocks of polygons or by owners.
VertAdjVertBuild::RawEnds VertAdjVertBuild::Fill(const Road& road, RawPlaces&& places) const
{
    RawEnds out{std::move(places.next), places.maxRaw, places.legal};
    int64_t* const cursor = out.end.get();
    if (places.legal && road.team <= 1)
        FillOneThread(cursor);
    else if (road.blocks)
        FillByBlocks(road, cursor);
    else
        FillByOwner(road, cursor);
    return out;
}

// Every corner is a vertex: the same entries in the same order as the walk
// by owners, runs of eight triangles taken at once.
void VertAdjVertBuild::FillOneThread(int64_t* at) const
{
    int* const storage = m_g.dynVertAdjVertStorage;
    const unsigned char* const counts = m_counts;
    const int* id = m_nodes;
    const int P = m_P;
    // The pair in one store where the byte order allows (next first, as
    // two int stores leave it): half the stores into lines that are
    // mostly not in the cache.
    // The cursor is read once: the pair's store may alias it, and would
    // have it read again for the increment.
    auto put = [&](int v, int next, int prev) {
        const int64_t place = at[v];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        const uint64_t pair = static_cast<uint32_t>(next) | static_cast<uint64_t>(static_cast<uint32_t>(prev)) << 32;
        std::memcpy(storage + place, &pair, sizeof(pair));
#else
        int* const to = storage + place;
        to[0] = next;
        to[1] = prev;
#endif
        at[v] = place + 2;
    };
    for (int p = 0; p < P;) {
        if (P - p >= 8 && EightTriangles(counts + p)) {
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
}

void VertAdjVertBuild::FillByBlocks(const Road& road, int64_t* cursor) const
{
    int* const storage = m_g.dynVertAdjVertStorage;
    const int V = m_V;
    road.blocks->Fill([&](const int* id, int c, int k, int v, int, int place) {
        const int next = id[k + 1 < c ? k + 1 : 0];
        const int prev = id[k > 0 ? k - 1 : c - 1];
        int* const to = storage + cursor[v] + place;
        int n = 0;
        if (InRange(next, V)) to[n++] = next;
        if (InRange(prev, V)) to[n++] = prev;
        return n;
    });
    // Each list's end, as the walk by owners leaves it.
    const int* const num = road.placedNum;
    ksvthread::ForBlocks(m_threading, V, [&](int64_t lo, int64_t hi) {
        for (int64_t v = lo; v < hi; ++v) cursor[v] += num[v];
    });
}

void VertAdjVertBuild::FillByOwner(const Road& road, int64_t* cursor) const
{
    int* const storage = m_g.dynVertAdjVertStorage;
    const int V = m_V;
    ByOwner(road, [&](const int* id, int c, int k, int v) {
        const int next = id[k + 1 < c ? k + 1 : 0];
        const int prev = id[k > 0 ? k - 1 : c - 1];
        if (InRange(next, V)) storage[cursor[v]++] = next;
        if (InRange(prev, V)) storage[cursor[v]++] = prev;
    });
}

}  // namespace ksvdyn
