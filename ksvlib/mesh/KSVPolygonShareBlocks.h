#pragma once
// Polygons in blocks of a fixed length, each marked with the threads whose
// vertex shares (ksvthread::ThreadShare over the vertices) its corners
// reach. A thread of a team that adds only at its own vertices, walking the
// polygons in order, walks only the blocks marked with it: each vertex still
// meets its polygons in order, and the blocks left out hold none of its
// vertices. The marks take one walk over the corners on the team, instead of
// a walk over every polygon by every thread (library sources only: it needs
// OpenMP where it is compiled).
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVThreadBlocks.h"

namespace ksvdyn {

class PolygonShareBlocks
{
public:
    // Marks for `team` threads (2 to 64) over `count` polygons whose corner
    // counts are `corners` and whose corners are `idx`, laid out one after
    // another, among `numVert` vertices (corners outside them mark nothing).
    // False when there is no room: then every thread walks every polygon.
    bool Build(int count, const unsigned char* corners, const int* idx, int numVert, int team)
    {
        m_team = 0;
        if (count <= 0 || numVert <= 0 || team < 2 || team > 64) return false;
        try {
            m_first = ksvthread::PolygonBlockFirstNodes(count, corners, kLength);
            m_marks.assign(m_first.size(), 0);
        } catch (const std::bad_alloc&) {
            m_first.clear();
            m_marks.clear();
            return false;
        }
        m_count = count;
        const int64_t blocks = static_cast<int64_t>(m_first.size());
        const int64_t share = (static_cast<int64_t>(numVert) + team - 1) / team;
        const double inverse = 1.0 / static_cast<double>(share);
        const unsigned verts = static_cast<unsigned>(numVert);
#pragma omp parallel for schedule(dynamic, 16) num_threads(team)
        for (int64_t b = 0; b < blocks; ++b) {
            const int* at = idx + m_first[static_cast<size_t>(b)];
            const int64_t end = std::min<int64_t>(count, (b + 1) * kLength);
            uint64_t mark = 0;
            for (int64_t p = b * kLength; p < end; ++p)
                for (int k = 0; k < corners[p]; ++k, ++at) {
                    const unsigned v = static_cast<unsigned>(*at);
                    if (v < verts) mark |= uint64_t(1) << ShareOf(v, share, inverse);
                }
            m_marks[static_cast<size_t>(b)] = mark;
        }
        m_team = team;
        return true;
    }

    // Calls fn(begin, end, firstNode) for the runs of polygons thread t of a
    // team of `threads` walks, in order: the marked blocks when the marks
    // were made for that team, else every polygon of `count`.
    template <typename Fn>
    void ForThread(int count, int threads, int t, Fn&& fn) const
    {
        if (threads != m_team || count != m_count) {
            if (count > 0) fn(0, count, int64_t(0));
            return;
        }
        const uint64_t bit = uint64_t(1) << t;
        const int64_t blocks = static_cast<int64_t>(m_marks.size());
        for (int64_t b = 0; b < blocks;) {
            if (!(m_marks[static_cast<size_t>(b)] & bit)) {
                ++b;
                continue;
            }
            // Marked blocks in a row make one run.
            int64_t e = b + 1;
            while (e < blocks && (m_marks[static_cast<size_t>(e)] & bit)) ++e;
            fn(static_cast<int>(b * kLength), static_cast<int>(std::min<int64_t>(count, e * kLength)),
               m_first[static_cast<size_t>(b)]);
            b = e;
        }
    }

    int Team() const { return m_team; }

    // The mean number of thread shares a block's corners reach (0 without marks).
    double MeanShares() const
    {
        if (m_marks.empty()) return 0.0;
        int64_t bits = 0;
        for (uint64_t m : m_marks) bits += __builtin_popcountll(m);
        return static_cast<double>(bits) / static_cast<double>(m_marks.size());
    }

private:
    static constexpr int64_t kLength = 64;

    // v / share without a division per corner: the product with the
    // inverse, put right by one either way where rounding took it over a
    // multiple of share.
    static int64_t ShareOf(unsigned v, int64_t share, double inverse)
    {
        int64_t q = static_cast<int64_t>(static_cast<double>(v) * inverse);
        q -= static_cast<int64_t>(q * share > v);
        q += static_cast<int64_t>((q + 1) * share <= v);
        return q;
    }
    std::vector<int64_t> m_first;
    std::vector<uint64_t> m_marks;
    int m_count = 0;
    int m_team = 0;
};

}  // namespace ksvdyn
