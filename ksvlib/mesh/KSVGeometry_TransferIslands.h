#pragma once
// The closest vertex of one island of a mesh, as that island's octree of the
// derived-data cache answers it (depth 10, lists on every level), without
// those octrees (internal to the attribute transfer). Such an octree takes
// some hundreds of bytes a vertex, and thousands on a small island, whose
// every vertex hangs on a path of its own ten cells deep: a transfer island
// to island over a mesh of many small islands held many times the mesh.
//
// Each island has a compact search copy of its vertices instead (some forty
// bytes a vertex). It finds the true nearest distance, as the octree does;
// only where several vertices share it does the answer follow the octree's
// cells. Such ties are settled by small octrees over the vertices around
// them, with the island octree's cells, and those that cannot be settled so
// by the island's octree, made for them alone and let go at once.
#include <cstdint>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVVector.h"

class KSVGeometry;
class KSVOctree;
class KSVOctreeNearest;

namespace ksvtransfer {

class IslandSearch
{
public:
    // The source's islands (its derived data) must be made and stay as they
    // are while this lives.
    explicit IslandSearch(KSVGeometry& source) : m_src(source) {}
    ~IslandSearch();
    IslandSearch(const IslandSearch&) = delete;
    IslandSearch& operator=(const IslandSearch&) = delete;

    // 0, kMemory, or kDynFailed where an island's octree cannot be made (a
    // position out of range). Islands are made on the team in mode 1.
    int Build();

    static constexpr int kNone = -1;  // the island gives no vertex: the whole mesh is asked
    static constexpr int kTie = -2;   // a tie for Settle

    // The closest vertex of island s to q and its squared distance, kTie or
    // kNone. `hint`, a vertex of the island near q (or any other value),
    // speeds the search up; the answer does not depend on it. Any number of
    // threads may ask at once.
    int Find(int s, const KSVVector3f& q, int hint, float& d2) const;

    // The closest vertices of island s to q[0 .. n - 1], whose Find met a tie,
    // into vertex and d2: 0 or kMemory (kDynFailed as Build). On one thread.
    int Settle(int s, const KSVVector3f* q, int n, int* vertex, float* d2);

private:
    int First(int s) const;
    int MakeIsland(int s, KSVMemory& rec, bool onTeam);
    int MakeIslands();
    int DeepTree(int s, KSVOctree*& tree) const;

    KSVGeometry& m_src;
    int m_numIslands = 0;
    KSVVector3f* m_pos = nullptr;        // the positions in island order (charged to the source)
    int* m_place = nullptr;              // each vertex's place in the island order (charged to the source)
    KSVOctreeNearest* m_copies = nullptr;  // one per island
    KSVOctree** m_deep = nullptr;        // an island's own octree where its copy could not be made
    // The copies' arrays are charged to records of the threads that made
    // them, and their sum to the source's record while they live.
    KSVMemory* m_records = nullptr;
    int m_numRecords = 0;
    int64_t m_charged = 0;
};

}  // namespace ksvtransfer
