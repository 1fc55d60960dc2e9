#pragma once
// Per-vertex lists made by the polygons' corners, placed and filled on a team
// by blocks of polygons (not part of the public interface; library sources
// only: it needs OpenMP where it is compiled).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace ksvdyn {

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
        : m_team(team), m_V(V), m_P(P), m_counts(counts), m_nodes(nodes), m_local(memory)
    {
        m_length = ksvthread::BlockLength(P, team);
        m_blocks = static_cast<int>((P + m_length - 1) / m_length);
    }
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
        return m_local.Allocate(width);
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
            std::fill(m_local.get() + m_winAt[b], m_local.get() + m_winAt[b + 1], 0);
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
    int* Local(int b) const { return m_local.get() + m_winAt[b] - m_winLo[b]; }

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

    const int m_team, m_V, m_P;
    const unsigned char* const m_counts;
    const int* const m_nodes;
    int64_t m_length;  // polygons per block
    int m_blocks;
    std::vector<int64_t> m_first, m_winAt;
    std::vector<int> m_winLo, m_winHi;
    TempArray<int> m_local;  // each block's counts over its window of vertices
};

}  // namespace ksvdyn
