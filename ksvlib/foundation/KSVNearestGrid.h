#pragma once
// Closest-element queries near a known element: the positions sorted into a
// uniform grid of cells. A query that starts from an element close to its
// answer (a vertex moved a little from where it was) proves the answer from
// the few cells around it, without a tree to walk down or up.
//
// It answers as KSVOctreeNearest does where that copy finds one element at
// the least distance: both find the true least distance, measured the same
// way. Where several elements share that distance (their order is the
// octree's business) it says so, with the distance; where the known element
// is too far from the query for a few cells, the caller asks the copy.
#include <cstdint>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVVector.h"


class KSVNearestGrid
{
public:
    KSVNearestGrid() = default;
    ~KSVNearestGrid() { Clear(); }
    KSVNearestGrid(const KSVNearestGrid&) = delete;
    KSVNearestGrid& operator=(const KSVNearestGrid&) = delete;

    // The arrays are charged to `rec` (which must outlive the grid); the
    // positions must outlive it too. False when none has a number, one has
    // an infinite coordinate or there is no memory. `beside(user)`, when
    // given, is called once: in mode 1 on a thread of the team beside the
    // fill (which takes no memory meanwhile), else on the calling thread.
    bool Build(const KSVVector3f* positions, int count, KSVMemory& rec,
               ksv_enum_threading threading = ksv_threadingSingle, void (*beside)(void*) = nullptr,
               void* user = nullptr);
    void Clear();
    bool IsBuilt() const { return m_built; }

    // What a query answers when the hint is no use (no element, no number,
    // too far for a few cells) or q has no number: a search has to answer.
    static constexpr int kAskCopy = -2;
    // What it answers when more than one element lies at the least
    // distance (distanceSquared then that distance).
    static constexpr int kTie = -3;

    // The element closest to q and its squared distance, looked for within
    // the hint's distance (the hint is an element near q).
    int FindClosestElement(const KSVVector3f& q, int hint, float& distanceSquared) const;

    // The bounding box of the elements held (those with numbers); false
    // when the grid is not made.
    bool ElementBox(KSVVector3f& lo, KSVVector3f& hi) const
    {
        lo = m_boxLo;
        hi = m_boxHi;
        return m_built;
    }
    // How many elements were left out for a coordinate that is not a number.
    int NumLeftOut() const { return m_numElements - m_numHeld; }
    // Calls fn(index) for every element at lo .. hi (bounds included), in no
    // set order; true (as the search copy's, which may run out of room).
    template <typename Fn>
    bool ForEachInBox(const KSVVector3f& lo, const KSVVector3f& hi, Fn&& fn) const;

private:
    // Cells a query may open before it hands over to the copy.
    static constexpr int kMaxCells = 64;

    // The running closest element and the count of those at its distance.
    struct Best
    {
        float d2;
        int index;
        int count;
    };
    // The cells from[a] .. to[a] along each axis; false when more than kMaxCells.
    bool CellsWithin(const KSVVector3f& q, float d2, int from[3], int to[3]) const;
    // The query from the hint's best on the road the level chose for it
    // (kWide: SSE2 lanes; else the plain twin, with the same bits).
    template <bool kWide>
    int Search(const KSVVector3f& q, Best best, float& distanceSquared) const;
    // Every element in those cells at or below the best so far; the best's
    // own element met again is not counted twice.
    template <bool kWide>
    void Scan(const KSVVector3f& q, const int from[3], const int to[3], Best& best) const;
    // Past the last element: lanes a query may read beyond a cell's run.
    static constexpr int kPad = 4;

    // The box, the cells and the arrays (charged to rec); false when there
    // is nothing to hold or no memory.
    bool Plan(const KSVVector3f* positions, int count, KSVMemory& rec);
    // The elements into their cells; cellOf has room for count.
    void Fill(const KSVVector3f* positions, int count, int* cellOf);
    // The cells' corner, edge and counts for the elements' box; false when
    // its span overflows.
    bool Size(const float spanLo[3], const float spanHi[3], int held);
    // The cell of coordinate v along axis a: floor of its offset from the
    // grid's corner in cells, held to the grid. It never decreases as v
    // grows, so a cell below the one of v only holds elements below v.
    int CellAlong(int a, float v) const
    {
        const float t = (v - m_lo[a]) * m_scale[a];
        if (!(t > 0.0f)) return 0;
        if (t >= static_cast<float>(m_dims[a])) return m_dims[a] - 1;
        return static_cast<int>(t);
    }

    const KSVVector3f* m_elemPos = nullptr;
    int m_numElements = 0;
    int m_numHeld = 0;
    KSVVector3f m_boxLo = {0.0f, 0.0f, 0.0f}, m_boxHi = {0.0f, 0.0f, 0.0f};
    bool m_built = false;
    KSVMemory* m_memory = nullptr;
    float m_lo[3] = {0.0f, 0.0f, 0.0f};
    float m_scale[3] = {0.0f, 0.0f, 0.0f};  // cells per unit
    int m_dims[3] = {0, 0, 0};
    // Held elements by cell (x fastest), each cell's in index order, then
    // kPad lanes of NaN; m_start[c] .. m_start[c + 1] are cell c's.
    float* m_xs = nullptr;
    float* m_ys = nullptr;
    float* m_zs = nullptr;
    int* m_ids = nullptr;
    int* m_start = nullptr;
};

template <typename Fn>
bool KSVNearestGrid::ForEachInBox(const KSVVector3f& lo, const KSVVector3f& hi, Fn&& fn) const
{
    if (!m_built || !(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z)) return true;
    // An element in the box lies in a cell between those of its corners.
    const int from[3] = {CellAlong(0, lo.x), CellAlong(1, lo.y), CellAlong(2, lo.z)};
    const int to[3] = {CellAlong(0, hi.x), CellAlong(1, hi.y), CellAlong(2, hi.z)};
    for (int z = from[2]; z <= to[2]; ++z)
        for (int y = from[1]; y <= to[1]; ++y) {
            const int row = (z * m_dims[1] + y) * m_dims[0];
            for (int j = m_start[row + from[0]], e = m_start[row + to[0] + 1]; j < e; ++j)
                if (m_xs[j] >= lo.x && m_xs[j] <= hi.x && m_ys[j] >= lo.y && m_ys[j] <= hi.y && m_zs[j] >= lo.z &&
                    m_zs[j] <= hi.z)
                    fn(m_ids[j]);
        }
    return true;
}
