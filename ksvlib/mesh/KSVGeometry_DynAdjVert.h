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

    // The whole build, as its steps, each taking what the one before it
    // made: the raw lists counted, placed and filled, then kept (and the
    // census taken) by AdjListKeep. False when memory ran out.
    bool Run();

private:
    // How the team counts and places the entries. On the team, owners of
    // vertex ranges place them, each walking only the blocks of polygons
    // that reach its vertices (`reach`; without its marks, every polygon).
    // Where the blocks reach on average more than a quarter of the shares
    // (polygons far out of vertex order: not `reached`), blocks of polygons
    // place them (`blocks`, with each list's entries in `placedNum`) unless
    // their windows are as wide, and then the counts are added by blocks of
    // polygons.
    struct Road
    {
        int team;
        const PolygonShareBlocks& reach;
        bool reached;
        CornerBlocks* blocks;  // null: not by blocks
        int* placedNum;
    };
    // Per vertex its raw entries' count, and whether every polygon is legal
    // (asked only where the census or the one-thread fill can use it; then,
    // on one thread, the corners).
    struct RawCounts
    {
        TempArray<int64_t> count;  // V + 1
        bool allLegal;
        int64_t legalCorners;  // -1 unless the one-thread count found every polygon legal
    };
    // Per vertex the place of its next raw entry; the longest raw list; and
    // `legal`: every polygon legal and every raw place an int (the lists are
    // then filled as runs of whole triangles on one thread, and the census
    // serves). `placed` false when memory ran out.
    struct RawPlaces
    {
        TempArray<int64_t> next;  // V + 1
        int64_t maxRaw;
        bool legal;
        bool placed;
    };
    // Per vertex its raw list's end, with what placing found.
    struct RawEnds
    {
        TempArray<int64_t> end;  // V + 1
        int64_t maxRaw;
        bool legal;
    };

    // Counting the raw entries per vertex.
    RawCounts Count(const Road& road, TempArray<int64_t>&& counts) const;
    bool CountOneThread(int64_t* count, bool asksLegal, int64_t& legalCorners) const;
    void CountOnTeam(const Road& road, int64_t* count) const;
    void CountByAtomics(int64_t* count) const;
    void CountByBlocks(const Road& road, int64_t* cursor) const;
    bool AnyIllegalOnTeam() const;
    // The lists' places in the storage; `placed` false when out of memory.
    RawPlaces Place(RawCounts&& counted) const;
    bool Allocate(int64_t total) const;
    // Filling the raw entries.
    RawEnds Fill(const Road& road, RawPlaces&& places) const;
    void FillOneThread(int64_t* at) const;
    void FillByBlocks(const Road& road, int64_t* cursor) const;
    void FillByOwner(const Road& road, int64_t* cursor) const;
    // visit(corners, count, k, v) for every corner at a vertex, by owners of
    // vertex ranges on the team (or in order on one thread).
    template <typename Visit>
    void ByOwner(const Road& road, Visit visit) const;

    KSVGeometry& m_g;
    EdgeCensus* const m_census;
    const int m_V, m_P;
    const ksv_enum_threading m_threading;
    const unsigned char* const m_counts;
    const int* const m_nodes;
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
    int* m_slot = nullptr;
    bool m_wantBorder = false, m_wantIrregular = false;
};

}  // namespace ksvdyn
