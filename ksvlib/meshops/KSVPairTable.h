#pragma once
// Vertex pairs (edges, either way round) numbered in the order they come,
// found by their ends through an open-addressing hash table: for the few
// edges an operation follows while it changes them, where an edge table of
// the whole mesh would cost more than the work (not part of the public
// interface). The containers throw std::bad_alloc when memory is short.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ksvmesh {

class PairTable
{
public:
    // Room for `pairs` without growing.
    void Reserve(size_t pairs)
    {
        m_pairs.reserve(pairs);
        size_t size = 16;
        while (size < 2 * pairs) size *= 2;
        if (size > m_slots.size()) Rehash(size);
    }
    int Size() const { return static_cast<int>(m_pairs.size()); }
    int Lo(int i) const { return m_pairs[size_t(i)].lo; }
    int Hi(int i) const { return m_pairs[size_t(i)].hi; }

    // The number of pair {u, v}, or -1.
    int Find(int u, int v) const
    {
        if (m_slots.empty()) return -1;
        const int lo = std::min(u, v), hi = std::max(u, v);
        const size_t mask = m_slots.size() - 1;
        for (size_t s = Slot(lo, hi, mask);; s = (s + 1) & mask) {
            const int i = m_slots[s];
            if (i < 0 || (m_pairs[size_t(i)].lo == lo && m_pairs[size_t(i)].hi == hi)) return i;
        }
    }
    // The number of pair {u, v}, added (as the next number) when new.
    int FindOrAdd(int u, int v)
    {
        const int found = Find(u, v);
        if (found >= 0) return found;
        if (2 * (m_pairs.size() + 1) > m_slots.size()) Rehash(std::max<size_t>(16, 2 * m_slots.size()));
        m_pairs.push_back({std::min(u, v), std::max(u, v)});
        Place(Size() - 1);
        return Size() - 1;
    }

private:
    struct Pair
    {
        int lo, hi;
    };
    static size_t Slot(int lo, int hi, size_t mask)
    {
        uint64_t h = uint64_t(uint32_t(lo)) * 0x9E3779B97F4A7C15ull;
        h = (h ^ uint32_t(hi)) * 0xC2B2AE3D27D4EB4Full;
        return size_t(h >> 32) & mask;
    }
    void Place(int i)
    {
        const size_t mask = m_slots.size() - 1;
        size_t s = Slot(m_pairs[size_t(i)].lo, m_pairs[size_t(i)].hi, mask);
        while (m_slots[s] >= 0) s = (s + 1) & mask;
        m_slots[s] = i;
    }
    void Rehash(size_t size)
    {
        m_slots.assign(size, -1);
        for (int i = 0; i < Size(); ++i) Place(i);
    }

    std::vector<Pair> m_pairs;
    std::vector<int> m_slots;  // pair numbers, -1 where empty; a power of two in size
};

}  // namespace ksvmesh
