// The vertex adjacency group's lists kept: the first occurrence of every
// neighbour in each raw list, in order, then the lists packed one after
// another.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry_DynAdjVert.h"

namespace ksvdyn {

namespace {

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
#if KSV_SSE2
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
#if KSV_SSE2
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

}  // namespace

AdjListKeep::AdjListKeep(KSVGeometry& g, EdgeCensus* census, const int64_t* ends, int64_t maxRaw, bool legal)
    : m_g(g), m_census(census), m_V(g.numVert), m_threading(g.threading), m_storage(g.dynVertAdjVertStorage),
      m_lists(g.dynVertAdjVertArr), m_listNum(g.dynVertAdjVertNum), m_ends(ends), m_maxRaw(maxRaw), m_legal(legal),
      m_oneThread(ksvthread::TeamFor(g.threading, g.numVert) <= 1),
      m_useSlots(census || ksvthread::TeamFor(g.threading, g.numVert) <= 1), m_slotArr(g.memory)
{
    // The table, empty when the lists do not go through it from the start
    // (an empty array may still have an address).
    m_slotArr.AllocateZero(m_useSlots ? m_V : 0);
    m_slot = m_useSlots ? m_slotArr.get() : nullptr;
}

bool AdjListKeep::Run()
{
    if (m_useSlots && !m_slotArr) return GiveUpVertAdjVert(m_g);
    if (m_census) {
        m_census->legal = m_legal;
        m_census->complete = false;
    }
    if (m_census && m_legal) {
        const int taken = TakeCensus();
        if (taken >= 0) return taken != 0;
    }
    if (m_oneThread) return KeepByMarks();
    return KeepOnTeam();
}

// Once every list is kept in place, the lists are packed one after another
// from the start of the storage, in vertex order (each list moves down over
// entries already moved or its own), so every later walk over the lists
// reads half the memory the raw layout spans. The neighbour distances are
// taken then when the census asks for them and they are not held already.
// `inOrder`: every list was kept at the packed end already.
bool AdjListKeep::PackLists(bool inOrder)
{
    KSVGeometry& g = m_g;
    int** const lists = m_lists;
    int* const listNum = m_listNum;
    const int V = m_V;
    if (!inOrder && PackListsOnTeam(g.memory, m_threading, V, lists, listNum, g.dynVertAdjVertStorage))
        inOrder = true;
    int* const storage = m_storage;
    int64_t packed = 0;
    for (int v = 0; v < V && !inOrder; ++v) {
        const int n = listNum[v];
        int* to = storage + packed;
        if (to != lists[v]) std::memmove(to, lists[v], sizeof(int) * static_cast<size_t>(n));
        lists[v] = to;
        packed += n;
    }
    if (m_census && m_census->wantDistances && !g.dynVertAvrgDistToAdjVert && g.vertPos) {
        float* dist = ksvmem::Alloc<float>(g.memory, V);
        if (dist) FillAverageDistances(dist, g.vertPos, lists, listNum, V, m_threading);
        g.dynVertAvrgDistToAdjVert = dist;
    }
    return true;
}

// Keeps the first occurrence of every neighbour in v's list, through the
// slot table: at `to` when given (the packed end: it starts no later than
// v's raw entries, and no entry is written before it is read), else in place.
void AdjListKeep::KeepViaSlots(int v, int* to)
{
    int** const lists = m_lists;
    int* const slot = m_slot;
    const int* raw = lists[v];
    const int64_t rawCount = RawCount(v);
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
    m_listNum[v] = n;
}

// The table holds, per neighbour, 1 + the last vertex whose list took it (it
// starts at zero): an entry is a repeat when its mark is v's. One load and
// no branch per entry, where the slot's position would take a second load
// that waits on the first. Each list goes to the packed end, which writes
// nothing past the raw entry just read.
bool AdjListKeep::KeepByMarks()
{
    int* const mark = m_slot;
    int** const lists = m_lists;
    int* const listNum = m_listNum;
    int* const storage = m_storage;
    const int64_t* const ends = m_ends;
    const int V = m_V;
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
    return PackLists(true);
}

// Every list is deduplicated on its own: the short ones (the rule on a
// surface) by KeepShort on any threads, the longer ones (poles, fans)
// through the slot table, which is made only once a long list is met.
bool AdjListKeep::KeepOnTeam()
{
    int** const lists = m_lists;
    int* const listNum = m_listNum;
    int* const storage = m_storage;
    const int64_t* const ends = m_ends;
    const int V = m_V;
    std::atomic<bool> anyLong{false};
    ksvthread::ForBlocks(m_threading, V, [&](int64_t lo, int64_t hi) {
        for (int v = static_cast<int>(lo); v < static_cast<int>(hi); ++v) {
            int* list = lists[v];
            const int64_t rawCount = (storage + ends[v]) - list;
            if (rawCount > kShortRaw) {
                anyLong.store(true, std::memory_order_relaxed);
                continue;
            }
            listNum[v] = KeepShort(list, static_cast<int>(rawCount));
        }
    });
    if (anyLong.load()) {
        TempArray<int> longSlots(m_g.memory, m_slot ? 0 : V, true);
        if (!m_slot) m_slot = longSlots.get();
        if (!m_slot) return GiveUpVertAdjVert(m_g);
        for (int v = 0; v < V; ++v)
            if (RawCount(v) > kShortRaw) KeepViaSlots(v);
    }
    return PackLists();
}

}  // namespace ksvdyn
