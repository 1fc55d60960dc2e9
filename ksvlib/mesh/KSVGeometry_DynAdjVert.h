#pragma once
// The build of the vertex adjacency group (not part of the public interface;
// library sources only: it needs OpenMP where it is compiled).
//
// Neighbours in the order first met (each corner offers its next, then its
// previous corner). Lists are first filled with repeats (VertAdjVertBuild),
// then each list keeps the first occurrence of every neighbour (AdjListKeep):
// the same order as a linear search on insertion, in time linear in the node
// count even around a pole vertex. The edge census, when asked, is taken
// along while the lists are kept (see KSVGeometry_EdgeCensus.h).
#include <cstdint>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_DynCornerBlocks.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVPolygonShareBlocks.h"

namespace ksvdyn {

// Every vertex's mean neighbour distance into dist: vertices apart, so on
// any threads.
void FillAverageDistances(float* dist, const KSVVector3f* pos, const int* const* lists, const int* num, int V,
                          ksv_enum_threading threading);

// Lists of up to this many raw entries are deduplicated by KeepShort.
constexpr int kShortRaw = 48;

// Every list's count is written once the lists are kept; only a build given
// up half way leaves them all zero, so that the group then holds empty lists.
bool GiveUpVertAdjVert(KSVGeometry& g);

// The raw lists: every corner at a vertex in the range offers its next and
// previous corner (those in the range), in polygon order at each vertex. In
// the raw list of vertex a, corner ordinal i at a offers entries 2i (its
// next corner) and 2i + 1 (its previous one) when every polygon is legal.
class VertAdjVertBuild
{
public:
    // P: the polygons whose corner arrays can be read.
    VertAdjVertBuild(KSVGeometry& g, int P, EdgeCensus* census);
    VertAdjVertBuild(const VertAdjVertBuild&) = delete;
    VertAdjVertBuild& operator=(const VertAdjVertBuild&) = delete;

    // The whole build: raw lists, then kept (and the census taken) by
    // AdjListKeep. False when memory ran out.
    bool Run();

private:
    // Counting the raw entries per vertex into the cursor.
    void Count();
    void CountOneThread();
    void CountOnTeam();
    void CountByAtomics();
    void CountByBlocks();
    bool AnyIllegalOnTeam() const;
    // The lists' places in the storage; false when out of memory.
    bool Place();
    bool Allocate(int64_t total);
    // Filling the raw entries.
    void FillOneThread();
    void FillByBlocks();
    void FillByOwner();
    // visit(corners, count, k, v) for every corner at a vertex, by owners of
    // vertex ranges on the team (or in order on one thread).
    template <typename Visit>
    void ByOwner(Visit visit);

    KSVGeometry& m_g;
    EdgeCensus* const m_census;
    const int m_V, m_P;
    const ksv_enum_threading m_threading;
    const unsigned char* const m_counts;
    const int* const m_nodes;
    // Per vertex its raw entries' count, then the place of its next entry,
    // then its raw list's end.
    TempArray<int64_t> m_cursor;
    const int m_team;
    // On the team, owners of vertex ranges place the entries, each walking
    // only the blocks of polygons that reach its vertices (without the
    // marks, every polygon). Where the blocks reach on average more than a
    // quarter of the shares (polygons far out of vertex order), blocks of
    // polygons place them (CornerBlocks) unless their windows are as wide,
    // and then the counts are added by blocks of polygons.
    PolygonShareBlocks m_reach;
    const bool m_reached;
    CornerBlocks m_blocks;
    const bool m_planned;
    TempArray<int> m_placedNum;  // by blocks: each list's entries
    const bool m_byBlocks;
    // On one thread the count finds out whether every polygon is legal (with
    // or without the census): the lists are then placed and filled as runs
    // of whole triangles.
    bool m_legal;
    int64_t m_legalCorners = -1;  // the corners, when the one-thread count finds every polygon legal
    int64_t m_maxRaw = 0;
};

// Keeps the first occurrence of every neighbour in each raw list, packs the
// lists one after another and, when asked, takes the edge census along.
class AdjListKeep
{
public:
    // ends[v]: the end of v's raw list (from the storage's start); maxRaw:
    // the longest raw list; legal: every polygon legal (the census serves).
    AdjListKeep(KSVGeometry& g, EdgeCensus* census, const int64_t* ends, int64_t maxRaw, bool legal);
    AdjListKeep(const AdjListKeep&) = delete;
    AdjListKeep& operator=(const AdjListKeep&) = delete;

    bool Run();

private:
    bool KeepByMarks();
    bool KeepOnTeam();
    void KeepViaSlots(int v, int* to = nullptr);
    bool PackLists(bool inOrder = false);
    int64_t RawCount(int v) const { return (m_storage + m_ends[v]) - m_lists[v]; }

    // The census roads (KSVGeometry_DynAdjVertCensus.cpp). TakeCensus: -1
    // when it cannot be taken (the lists are then kept without it), else
    // whether the build succeeded.
    int TakeCensus();
    bool CensusOneThread(int64_t* uses, int* cornersLeft, bool& complete);
    bool CensusOnTeam(int censusTeam, int64_t* teamUses, int64_t* uses, bool& complete);
    template <typename Emit>
    void CensusAt(int v, int64_t* uses, bool viaSlot, Emit emit, int* to = nullptr);
    template <typename Emit>
    void BordersAt(int v, unsigned char* mark, Emit emit, int* to);

    KSVGeometry& m_g;
    EdgeCensus* const m_census;
    const int m_V;
    const ksv_enum_threading m_threading;
    int* const m_storage;
    int** const m_lists;
    int* const m_listNum;
    const int64_t* const m_ends;
    const int64_t m_maxRaw;
    const bool m_legal;
    // On one thread every list goes through the table: with the census as
    // slots (on a regular mesh their branches are learnt, and beat KeepShort
    // there), without it as marks of the list that last took each neighbour
    // (no branch at all, on a regular mesh or one of welded pieces).
    const bool m_oneThread;
    // On the team without the census the table is made only once a long list is met.
    const bool m_useSlots;
    // slot[u]: where u went in the list being built; it is current when that
    // entry of the list holds u (stale values from other lists never do).
    // (One thread without the census keeps marks in it instead.)
    TempArray<int> m_slotArr;
    int* m_slot;
    bool m_wantBorder = false, m_wantIrregular = false;
};

}  // namespace ksvdyn
