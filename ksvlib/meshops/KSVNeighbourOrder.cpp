// The breadth-first renumbering of a vertex adjacency.
#include "ksvlib/meshops/KSVNeighbourOrder.h"

#include <cstring>

namespace ksvmesh {

namespace {
// How far ahead in the queue a vertex's count and list start are fetched,
// and its list.
constexpr int kFar = 16, kNear = 8;
}  // namespace

void NeighbourOrder::Release()
{
    ksvmem::Free(m_rec, order);
    ksvmem::Free(m_rec, place);
    ksvmem::Free(m_rec, num);
    ksvmem::Free(m_rec, lists);
}

bool NeighbourOrder::Build(const int* adjNum, int* const* adj, int n)
{
    Release();
    if (n <= 0) return false;
    order = ksvmem::Alloc<int>(m_rec, n);
    place = ksvmem::Alloc<int>(m_rec, n);
    num = ksvmem::Alloc<int>(m_rec, n);
    lists = ksvmem::Alloc<int*>(m_rec, n);
    if (!order || !place || !num || !lists) {
        Release();
        return false;
    }
    std::memset(place, 0xFF, sizeof(int) * static_cast<size_t>(n));  // -1: not reached
    // The queue is the new order itself: the vertex at `head` is the next
    // one whose list is renamed; every entry of it has a number by then.
    int next = 0, head = 0;
    const unsigned count = static_cast<unsigned>(n);
    for (int s = 0; s < n; ++s) {
        if (place[s] >= 0) continue;
        place[s] = next;
        order[next++] = s;
        for (; head < next; ++head) {
            // The vertices ahead in the queue lie anywhere in the old
            // numbering: their counts and list starts are fetched early.
            if (next - head > kFar) {
                const int far = order[head + kFar];
                __builtin_prefetch(adjNum + far);
                __builtin_prefetch(adj + far);
                __builtin_prefetch(adj[order[head + kNear]]);
            }
            const int v = order[head];
            const int k = adjNum[v];
            int* const list = adj[v];
            num[head] = k;
            lists[head] = list;
            for (int j = 0; j < k; ++j) {
                const int w = list[j];
                if (static_cast<unsigned>(w) >= count) {
                    // Name back what was renamed: the lists before this one
                    // and this one's first j entries.
                    for (int h = 0; h <= head; ++h)
                        for (int i = 0, e = h < head ? num[h] : j; i < e; ++i) lists[h][i] = order[lists[h][i]];
                    Release();
                    return false;
                }
                if (place[w] < 0) {
                    place[w] = next;
                    order[next++] = w;
                }
                list[j] = place[w];
            }
        }
    }
    return true;
}

}  // namespace ksvmesh
