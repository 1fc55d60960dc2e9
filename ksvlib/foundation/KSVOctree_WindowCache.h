#pragma once
// What one caller's capped radius searches share from one search to the
// next (KSVOctree::FindNeighbors with a cache). A search that reads a large
// cell in windows of its list (KSVOctree_Region.h) finds, in each window,
// the few elements that lie within its bound. Searches from the elements of
// one cell (the parent of their leaves), one after another, ask the same
// windows of the same cells with nearly the same bounds: the cache keeps,
// per window, every element of it that may lie within a reach of that
// cell's box, in list order with its position, so that the next search
// from the cell reads those few instead of walking the large cell again.
// Which elements a search takes, and in which order, stay those of a plain
// reading of the lists.
//
// One cache serves one thread; it may be used with any number of trees one
// after another (entries carry the build they were made from).
#include <cstdint>
#include <vector>

#include "ksvlib/foundation/KSVVector.h"

namespace ksvoctree {

class WindowCache
{
public:
    // An element of a window: its index and position.
    struct Candidate
    {
        int index;
        KSVVector3f pos;
    };

    // The elements at list places [from, to) of `list` whose squared gap to
    // the box of the cell `group` is not at or beyond reachSq (AtOrBeyond), in list
    // order (their indices and positions, x, y and z apart as ScanNear
    // reads them), for the tree of build stamp `stamp`.
    struct Entry
    {
        uint64_t stamp = 0;
        const void* group = nullptr;
        const int* list = nullptr;
        int from = 0, to = 0;
        double reachSq = -1.0;
        uint64_t lastUse = 0;
        std::vector<int> index;
        std::vector<float> x, y, z;

        // Sets the elements from `items` sorted by index.
        void Take(const std::vector<Candidate>& items)
        {
            const size_t n = items.size();
            index.resize(n);
            x.resize(n);
            y.resize(n);
            z.resize(n);
            for (size_t j = 0; j < n; ++j) {
                index[j] = items[j].index;
                x[j] = items[j].pos.x;
                y[j] = items[j].pos.y;
                z[j] = items[j].pos.z;
            }
        }
    };

    // Where an entry is gathered before it is sorted.
    std::vector<Candidate> scratch;

    // The entry of this key whose reach holds boundSq, or null.
    Entry* Find(uint64_t stamp, const void* group, const int* list, int from, int to, double boundSq)
    {
        for (Entry& e : m_entries)
            if (e.stamp == stamp && e.group == group && e.list == list && e.from == from && e.to == to &&
                boundSq <= e.reachSq) {
                e.lastUse = ++m_clock;
                return &e;
            }
        return nullptr;
    }

    // The entry to fill for this key: the one it had, else the least used;
    // emptied and keyed, with no reach until the caller sets it.
    Entry& Refill(uint64_t stamp, const void* group, const int* list, int from, int to)
    {
        Entry* slot = &m_entries[0];
        for (Entry& e : m_entries) {
            if (e.stamp == stamp && e.group == group && e.list == list && e.from == from && e.to == to) {
                slot = &e;
                break;
            }
            if (e.lastUse < slot->lastUse) slot = &e;
        }
        slot->stamp = stamp;
        slot->group = group;
        slot->list = list;
        slot->from = from;
        slot->to = to;
        slot->reachSq = -1.0;
        slot->lastUse = ++m_clock;
        return *slot;
    }

    // Gives back the memory of every entry.
    void Release()
    {
        for (Entry& e : m_entries) {
            e.stamp = 0;
            std::vector<int>().swap(e.index);
            for (std::vector<float>* v : {&e.x, &e.y, &e.z}) std::vector<float>().swap(*v);
        }
        std::vector<Candidate>().swap(scratch);
    }

private:
    // Windows of the cells around one group: a search reads about log2 of
    // the cloud over a few thousand of them, and the cells around it.
    static constexpr int kEntries = 24;
    Entry m_entries[kEntries];
    uint64_t m_clock = 0;
};

}  // namespace ksvoctree
