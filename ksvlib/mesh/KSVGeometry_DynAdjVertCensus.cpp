// The edge census taken while the vertex adjacency's lists are kept (see
// KSVGeometry_EdgeCensus.h): in the raw list of vertex a, corner ordinal i
// at a offers entries 2i (its next corner) and 2i + 1 (its previous one), so
// the repeats of b there are the polygon sides along edge {a, b}, and the
// entry's parity tells the way each runs.
#include <omp.h>

#include <algorithm>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry_DynAdjVert.h"

namespace ksvdyn {

// Per neighbour in the list being built, in one word (one store per raw
// entry): its uses times 4, plus in bit 0 the first use's direction (the raw
// entry's parity) and in bit 1 whether the second use runs the other way.
int AdjListKeep::TakeCensus()
{
    EdgeCensus& census = *m_census;
    KSVGeometry& g = m_g;
    const int V = m_V;
    TempArray<int64_t> usesArr(g.memory, m_maxRaw, false);
    // On one thread the corner counts are taken in the pass over the
    // lists below.
    int* cornersLeft = nullptr;
    if (census.wantCorners) {
        ksvmem::Free(g.memory, census.corners);
        census.corners = ksvmem::Alloc<int>(g.memory, V);
        if (int* const corners = census.corners) {
            if (ksvthread::TeamFor(m_threading, V) <= 1) {
                cornersLeft = corners;
            } else {
                int** const lists = m_lists;
                int* const storage = m_storage;
                const int64_t* const ends = m_ends;
                ksvthread::ForBlocks(m_threading, V, [&](int64_t lo, int64_t hi) {
                    for (int64_t v = lo; v < hi; ++v)
                        corners[v] = static_cast<int>(((storage + ends[v]) - lists[v]) / 2);
                });
            }
        }
    }
    if (!usesArr || (!census.corners && census.wantCorners)) return -1;
    m_wantBorder = (census.want & kCensusBorder) != 0;
    m_wantIrregular = (census.want & kCensusIrregular) != 0;
    bool complete = true;
    // On the team, blocks of vertices take their short lists' edges into
    // lists of their own, which are then added in block order; long lists
    // (poles, fans) wait for that pass, which takes them through the slot
    // table in their place among the block's edges.
    const int censusTeam = ksvthread::TeamFor(m_threading, V);
    TempArray<int64_t> teamUses(g.memory, censusTeam > 1 ? censusTeam * m_maxRaw : 0, false);
    const bool onTeam = censusTeam > 1 && (teamUses || m_maxRaw == 0) &&
                        CensusOnTeam(censusTeam, teamUses.get(), usesArr.get(), complete);
    if (!onTeam) CensusOneThread(usesArr.get(), cornersLeft, complete);
    census.complete = complete;
    return PackLists(!onTeam) ? 1 : 0;
}

// Deduplicates v's list (through the slot table, or for short lists by
// searching the kept prefix: the same list either way) and hands each edge
// to list at v to emit, in list order, while emit accepts them. The kept
// list goes to `to` when given (the packed end), else it stays in place.
template <typename Emit>
void AdjListKeep::CensusAt(int v, int64_t* uses, bool viaSlot, Emit emit, int* to)
{
    int** const lists = m_lists;
    int* const slot = m_slot;
    const bool wantBorder = m_wantBorder, wantIrregular = m_wantIrregular;
    const int* raw = lists[v];
    int* list = to ? to : lists[v];
    const int64_t rawCount = RawCount(v);
    int n = 0;
    // Neighbours along plain interior edges (two uses, opposite ways),
    // counted on the way: when they are all, nothing at v is listed.
    int plain = 0;
    for (int64_t j = 0; j < rawCount; ++j) {
        const int u = raw[j];
        int s;
        if (viaSlot) {
            // Without a branch on the stale slot (as in BordersAt).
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
    m_listNum[v] = n;
    lists[v] = list;
    if (plain == n) return;
    // Without branches until an edge is listed: which neighbours lie above v
    // follows no pattern a branch could learn.
    for (int s = 0; s < n; ++s) {
        const int64_t x = uses[s];
        const int64_t k = x >> 2;
        const bool sameWay = (k == 2) & !(x & 2);
        const bool kind = ((k == 1) & wantBorder) | (((k >= 3) | sameWay) & wantIrregular);
        // Each edge is listed at its lower end.
        if (kind & (list[s] >= v))
            if (!emit(CensusEdge{v, list[s], static_cast<int>(k), (x & 1) != 0})) return;
    }
}

// Border edges alone, through the slot table: the same list and edges as
// CensusAt, with one byte per neighbour (bit 0 set while it has one use, bit
// 1 that use's direction) and a count of the neighbours with one use.
template <typename Emit>
void AdjListKeep::BordersAt(int v, unsigned char* mark, Emit emit, int* to)
{
    // Locals: the byte stores below may alias any member, which would be
    // read again for every entry.
    int** const lists = m_lists;
    int* const listNum = m_listNum;
    int* const slots = m_slot;
    const int* raw = lists[v];
    int* list = to;
    const int64_t rawCount = RawCount(v);
    int n = 0, single = 0;
    for (int64_t j = 0; j < rawCount; ++j) {
        const int u = raw[j];
        const int s = slots[u];
        // One branch, on whether u is kept already: a stale slot (from
        // another list) is below n in no pattern a branch could learn.
        // list[0] is in the storage even before anything is kept, and then
        // not looked at.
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
            if (!emit(CensusEdge{v, list[s], 1, (mark[s] & 2) != 0})) return;
}

// Every list through the slot table in vertex order, each kept at the
// packed end, its edges added as they come.
bool AdjListKeep::CensusOneThread(int64_t* uses, int* cornersLeft, bool& complete)
{
    EdgeCensus& census = *m_census;
    auto add = [&](const CensusEdge& e) { return complete && (complete = census.Add(e)); };
    int** const lists = m_lists;
    int* const listNum = m_listNum;
    int* const storage = m_storage;
    const int64_t* const ends = m_ends;
    const bool bordersOnly = m_wantBorder && !m_wantIrregular;
    unsigned char* const marks = reinterpret_cast<unsigned char*>(uses);
    int64_t packed = 0;
    for (int v = 0; v < m_V; ++v) {
        if (cornersLeft) cornersLeft[v] = static_cast<int>(((storage + ends[v]) - lists[v]) / 2);
        if (bordersOnly)
            BordersAt(v, marks, add, storage + packed);
        else
            CensusAt(v, uses, true, add, storage + packed);
        packed += listNum[v];
    }
    return true;
}

// Blocks of vertices on the team, then their edges added in block order.
// False, nothing done, when the blocks' lists cannot be had.
bool AdjListKeep::CensusOnTeam(int censusTeam, int64_t* teamUses, int64_t* uses, bool& complete)
{
    const int V = m_V;
    const int64_t length = ksvthread::BlockLength(V, censusTeam);
    const int64_t blocks = (V + length - 1) / length;
    std::vector<std::vector<CensusEdge>> found;
    std::vector<unsigned char> blockState;  // bit 0: a long list waits; bit 1: out of memory
    try {
        found.resize(static_cast<size_t>(blocks));
        blockState.assign(static_cast<size_t>(blocks), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int64_t maxRaw = m_maxRaw;
#pragma omp parallel num_threads(censusTeam)
    {
        int64_t* const threadUses = teamUses + omp_get_thread_num() * maxRaw;
#pragma omp for schedule(dynamic, 1)
        for (int64_t b = 0; b < blocks; ++b) {
            std::vector<CensusEdge>& out = found[b];
            bool room = true;
            auto keep = [&](const CensusEdge& e) {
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
                if (RawCount(v) > kShortRaw)
                    blockState[b] |= 1;
                else
                    CensusAt(v, threadUses, false, keep);
            }
            if (!room) blockState[b] |= 2;
        }
    }
    EdgeCensus& census = *m_census;
    auto add = [&](const CensusEdge& e) { return complete && (complete = census.Add(e)); };
    for (int64_t b = 0; b < blocks; ++b) {
        const std::vector<CensusEdge>& in = found[b];
        if (!(blockState[b] & 1)) {
            for (const CensusEdge& e : in) add(e);
        } else {
            // Each edge was listed at its lower end, a: the block's edges run
            // in the order of a.
            size_t i = 0;
            const int hi = static_cast<int>(std::min<int64_t>(V, (b + 1) * length));
            for (int v = static_cast<int>(b * length); v < hi; ++v) {
                if (RawCount(v) > kShortRaw)
                    CensusAt(v, uses, true, add);
                else
                    for (; i < in.size() && in[i].a == v; ++i) add(in[i]);
            }
        }
        // A block that could not keep its edges leaves the census incomplete.
        if (blockState[b] & 2) complete = false;
    }
    return true;
}

}  // namespace ksvdyn
