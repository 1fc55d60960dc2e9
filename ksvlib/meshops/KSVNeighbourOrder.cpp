// The breadth-first renumbering of a vertex adjacency.
#include "ksvlib/meshops/KSVNeighbourOrder.h"

#include <cstdint>
#include <cstring>

namespace ksvmesh {

void NeighbourOrder::Release()
{
    ksvmem::Free(m_rec, order);
    ksvmem::Free(m_rec, place);
    ksvmem::Free(m_rec, num);
    ksvmem::Free(m_rec, lists);
    ksvmem::Free(m_rec, m_entries);
    order = place = num = m_entries = nullptr;
    lists = nullptr;
}

bool NeighbourOrder::Build(const int* adjNum, const int* const* adj, int n)
{
    Release();
    if (n <= 0) return false;
    int64_t total = 0;
    for (int v = 0; v < n; ++v) total += adjNum[v] > 0 ? adjNum[v] : 0;
    order = ksvmem::Alloc<int>(m_rec, n);
    place = ksvmem::Alloc<int>(m_rec, n);
    num = ksvmem::Alloc<int>(m_rec, n);
    lists = ksvmem::Alloc<int*>(m_rec, n);
    m_entries = ksvmem::Alloc<int>(m_rec, total > 0 ? total : 1);
    if (!order || !place || !num || !lists || !m_entries) {
        Release();
        return false;
    }
    std::memset(place, 0xFF, sizeof(int) * static_cast<size_t>(n));  // -1: not reached
    // The queue is the new order itself: the vertex at `head` is the next
    // one numbered whose list is written, and every entry of its list has a
    // number by the time the entry is written, so the lists are written in
    // the new order, one after another.
    int next = 0, head = 0;
    int* to = m_entries;
    const unsigned count = static_cast<unsigned>(n);
    for (int s = 0; s < n; ++s) {
        if (place[s] >= 0) continue;
        place[s] = next;
        order[next++] = s;
        for (; head < next; ++head) {
            const int v = order[head];
            const int k = adjNum[v];
            num[head] = k;
            lists[head] = to;
            const int* from = adj[v];
            for (int j = 0; j < k; ++j) {
                const int w = from[j];
                if (static_cast<unsigned>(w) >= count) {
                    Release();
                    return false;
                }
                if (place[w] < 0) {
                    place[w] = next;
                    order[next++] = w;
                }
                *to++ = place[w];
            }
        }
    }
    return true;
}

}  // namespace ksvmesh
