#pragma once
// A breadth-first renumbering of a mesh's vertices with their neighbour
// lists, for walks that read every vertex's neighbours many times over: the
// vertices a walk meets together then lie close together in memory (not
// part of the public interface).
#include "ksvlib/foundation/KSVMemory.h"

namespace ksvmesh {

// New vertex i is old vertex order[i]; old vertex v is new vertex place[v].
// The vertices are numbered as a breadth-first search over the lists reaches
// them, each vertex not reached yet (in the old order) starting a new
// search. List i (num[i] entries from lists[i]) is old list order[i] with
// its entries renamed and in their old order, so a sum over a list adds the
// same values in the same order in either numbering; a count of 0 or less is
// kept as it is, with no entries.
class NeighbourOrder
{
public:
    explicit NeighbourOrder(KSVMemory& rec) : m_rec(rec) {}
    ~NeighbourOrder() { Release(); }
    NeighbourOrder(const NeighbourOrder&) = delete;
    NeighbourOrder& operator=(const NeighbourOrder&) = delete;

    // False, with nothing kept, when memory is short, n is not positive or
    // an entry names no vertex.
    bool Build(const int* adjNum, const int* const* adj, int n);
    void Release();

    int* order = nullptr;
    int* place = nullptr;
    int* num = nullptr;
    int** lists = nullptr;

private:
    KSVMemory& m_rec;
    int* m_entries = nullptr;
};

}  // namespace ksvmesh
