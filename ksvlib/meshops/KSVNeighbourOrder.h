#pragma once
// A breadth-first renumbering of a mesh's vertices and their neighbour
// lists, for walks that read every vertex's neighbours many times over: the
// vertices a walk meets together then lie close together in memory (not
// part of the public interface).
#include "ksvlib/foundation/KSVMemory.h"

namespace ksvmesh {

// New vertex i is old vertex order[i]; old vertex v is new vertex place[v].
// The vertices are numbered as a breadth-first search over the lists reaches
// them, each vertex not reached yet (in the old order) starting a new
// search. The lists stay where they lie, their entries renamed and in their
// old order (a sum over a list adds the same values in the same order in
// either numbering): list i is num[i] entries from lists[i]; a count of 0 or
// less is kept as it is, with no entries.
class NeighbourOrder
{
public:
    explicit NeighbourOrder(KSVMemory& rec) : m_rec(rec) {}
    ~NeighbourOrder() { Release(); }
    NeighbourOrder(const NeighbourOrder&) = delete;
    NeighbourOrder& operator=(const NeighbourOrder&) = delete;

    // Renumbers the n vertices of the lists adj[v] (adjNum[v] entries each),
    // renaming their entries in place. False, with the lists as they were
    // and nothing kept, when memory is short, n is not positive or an entry
    // names no vertex.
    bool Build(const int* adjNum, int* const* adj, int n);
    // Frees place (once nothing more is to be renamed).
    void DropPlace() { ksvmem::Free(m_rec, place); }
    void Release();

    int* order = nullptr;
    int* place = nullptr;
    int* num = nullptr;
    int** lists = nullptr;

private:
    KSVMemory& m_rec;
};

}  // namespace ksvmesh
