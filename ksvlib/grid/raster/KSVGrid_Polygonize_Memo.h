#pragma once
// The polygonizer's edge memo: the normals (and, deferring, the vertices) of
// cube edges that several cubes cut, kept for the cubes after the first.
// Internal to the KSVGrid_Polygonize files.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/grid/raster/KSVPolygonise_Internal.h"
#include "ksvlib/grid/storage/KSVGrid.h"

namespace ksvsurf {

// Cell c's centre on an axis whose first cell starts at boxMin. Every road
// places corners through it: the memo shares what lands at the same bits.
inline float CellCentre(int64_t c, float cs, float boxMin) { return (static_cast<float>(c) + 0.5f) * cs + boxMin; }

// The normal is a function of the vertex position alone, and up to four
// cubes cut each grid edge. Where they place its vertex at the same bits,
// the first of them in walk order samples the normal and the others take it
// from here. Same bits: an edge run the same way between the same cells at
// the same corner coordinates. Edges are run the same way by the cubes above
// and below them (x and y edges) and by all four cubes around them (z
// edges); the corner coordinates of a shared grid plane are worked out from
// the two cubes on its sides (x0 of cube i against x0 of cube i - 1 plus a
// cell), and where they round apart nothing is shared across that plane. The
// first cube that cuts an edge is known from the walk order alone: every cube
// around a cut edge has inside and outside corners and is walked.
//
// The top x and y edges of a slice are its next slice's bottom edges, cut by
// the cubes of the same columns in the same order: a slice queues its top
// edges' normals as it cuts them and the next slice takes them in turn. The
// queues hold only cut edges, so they stay small where a slice-sized table
// would be pulled through the cache again for every slice.
//
// Deferring, the memo keeps each shared edge's vertex beside its normal: the
// cubes after the first take the vertex as it was placed (the same bits)
// instead of placing it again.
// The memo's large arrays come from the library's allocator, whose freed
// large blocks wait for the next call: a large grid's memo is megabytes,
// touched where the surface cuts, and fresh pages for it on every call cost
// more than the rest of its upkeep.
struct ScratchFree
{
    KSVMemory* rec = nullptr;
    void operator()(void* p) const { ksvmem::FreeBlock(*rec, p); }
};
template <class T>
using ScratchArray = std::unique_ptr<T[], ScratchFree>;

class EdgeNormals
{
public:
    EdgeNormals(const EdgeNormals&) = delete;
    EdgeNormals& operator=(const EdgeNormals&) = delete;
    EdgeNormals(bool on, bool deferring, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi)
        : m_lo(lo), m_nx(int64_t(hi.x) - lo.x + 1), m_ny(int64_t(hi.y) - lo.y + 1), m_cs(g.cellSize),
          m_boxMin(g.boxMin)
    {
        if (!on) return;
        const int64_t nz = int64_t(hi.z) - lo.z + 1;
        // Without the room every vertex samples: the same normals, only slower.
        // A queue has room for four edges a column; only what is cut is touched.
        const size_t room = static_cast<size_t>(4 * m_nx * m_ny);
        // The normals have a float of room after them for the batch's reads.
        m_queues[0] = Scratch<KSVVector3f>(room + 1);
        m_queues[1] = Scratch<KSVVector3f>(room + 1);
        m_rows.reset(new (std::nothrow) KSVVector3f[static_cast<size_t>(2 * (m_nx + 1) + 1)]);
        m_sides.reset(new (std::nothrow) size_t[static_cast<size_t>(2 * m_nx)]);
        if (deferring) {
            m_waiting = Scratch<int32_t>(room);
            m_rowsWaiting.reset(new (std::nothrow) int32_t[static_cast<size_t>(2 * (m_nx + 1))]);
            if (m_rowsWaiting) std::fill(m_rowsWaiting.get(), m_rowsWaiting.get() + 2 * (m_nx + 1), -1);
            m_vertices[0] = Scratch<KSVVector3f>(room);
            m_vertices[1] = Scratch<KSVVector3f>(room);
            m_rowVertices.reset(new (std::nothrow) KSVVector3f[static_cast<size_t>(2 * (m_nx + 1))]);
        }
        m_same.reset(new (std::nothrow) bool[static_cast<size_t>(m_nx + 1 + m_ny + 1 + nz + 1)]);
        if (!m_queues[0] || !m_queues[1] || !m_rows || !m_sides || !m_same) {
            m_queues[0].reset();
            return;
        }
        m_sameX = m_same.get();
        m_sameY = m_sameX + m_nx + 1;
        m_sameZ = m_sameY + m_ny + 1;
        SamePlanes(lo.x, m_nx, g.cellSize, g.boxMin.x, m_sameX);
        SamePlanes(lo.y, m_ny, g.cellSize, g.boxMin.y, m_sameY);
        SamePlanes(lo.z, nz, g.cellSize, g.boxMin.z, m_sameZ);
    }
    bool Active() const { return m_queues[0] != nullptr; }

    // With room to mark what waits, normals may be left to a batch: a queue
    // entry or a z-edge slot then holds the number of the request it waits
    // for (Waiting), -1 once it holds its normal. Batches are flushed before
    // each new slice, so the queue taken from never waits.
    bool Deferrable() const { return m_waiting && m_rowsWaiting && m_vertices[0] && m_vertices[1] && m_rowVertices; }

    // At the first cube row of slice k: the queue written so far becomes the
    // one to take from.
    void Slice(int64_t k)
    {
        std::swap(m_queues[0], m_queues[1]);
        std::swap(m_vertices[0], m_vertices[1]);
        m_taken = 0;
        m_put = 0;
        m_below = k > m_lo.z && m_sameZ[k - m_lo.z];
    }

    // Whether the bottom edges of this slice's cubes take their normals from
    // the slice below (Below), or sample them.
    bool HasBelow() const { return m_below; }
    const KSVVector3f& Below() { return m_queues[1][m_taken++]; }
    // Deferring: the queue place below of the next bottom edge, its normal
    // and its vertex.
    size_t Take() { return m_taken++; }
    const KSVVector3f& BelowNormal(size_t t) const { return m_queues[1][t]; }
    const KSVVector3f& BelowVertex(size_t t) const { return m_vertices[1][t]; }

    // Top edge e (4..7) of cube i of the current row gets normal n.
    void Top(int64_t i, int e, const KSVVector3f& n) { m_queues[0][Put(i, e)] = n; }

    // The queue place of top edge e of cube i of the current row, to be
    // written (and, deferring, its Waiting set).
    size_t Put(int64_t i, int e)
    {
        const int64_t ci = i - m_lo.x;
        if (e == 5) m_sides[static_cast<size_t>(ci)] = m_put;        // for edge 7 of cube i + 1
        if (e == 6) m_sides[static_cast<size_t>(m_nx + ci)] = m_put;  // for edge 4 of cube (i, j + 1)
        return m_put++;
    }
    KSVVector3f* Queued(size_t at) { return &m_queues[0][at]; }
    int32_t* Waiting(size_t at) { return &m_waiting[at]; }
    KSVVector3f* QueuedVertex(size_t at) { return &m_vertices[0][at]; }

    // Where z edge e (8..11) of cube (i, j) keeps its normal, or null when
    // the cube may not share it; `first` tells that no earlier cube has cut
    // it.
    KSVVector3f* Slot(int64_t i, int64_t j, int e, bool& first)
    {
        const int64_t at = SlotPlace(i, j, e, first);
        return at < 0 ? nullptr : &m_rows[at];
    }
    // The same as a place (-1: none), whose normal, Waiting and (deferring)
    // vertex follow.
    int64_t SlotPlace(int64_t i, int64_t j, int e, bool& first) const
    {
        const int64_t ci = i - m_lo.x, cj = j - m_lo.y;
        // z edges 8..11 at the grid points (0,0) (1,0) (1,1) (0,1) of the cube.
        const int dx = e == 9 || e == 10, dy = e >= 10;
        if (!m_sameX[ci + dx] || !m_sameY[cj + dy]) return -1;
        first = e == 8 ? (ci == 0 && cj == 0) : e == 9 ? cj == 0 : e == 11 ? ci == 0 : true;
        return ((cj + dy) & 1) * (m_nx + 1) + ci + dx;
    }
    KSVVector3f* SlotNormal(int64_t at) { return &m_rows[at]; }
    int32_t* SlotWaiting(int64_t at) { return &m_rowsWaiting[at]; }
    KSVVector3f* SlotVertex(int64_t at) { return &m_rowVertices[at]; }

    // An x or y edge is run one way by the cubes on one side of it and the
    // other way by those on the other, and the two ways often place the
    // vertex at the same bits. The normal of edge 4 (7) of cube (i, j, k),
    // whose corners and values are p and v, when edge 6 (5) of the cube
    // before it in y (x) put its vertex at the same bits as `at`; else null.
    // That vertex is worked out again from the same cells and that cube's
    // corner coordinates: cheaper than keeping it where the memo keeps no
    // vertices. The cube before has cut the edge (it is the same edge) and
    // queued its normal in this slice.
    const KSVVector3f* Twin(int64_t i, int64_t j, int e, const KSVVector3f& at, const KSVVector3f* p,
                            const float* v, IsoCut cut) const
    {
        const int64_t ci = i - m_lo.x, cj = j - m_lo.y;
        KSVVector3f there;
        size_t t;
        if (e == 4 && cj > 0) {
            // Edge 6 of cube (i, j - 1): corners 6 and 7 at its upper y.
            const float y1 = CellCentre(j - 1, m_cs, m_boxMin.y) + m_cs;
            SharedEdgeVertex(cut, KSVVector3f{p[5].x, y1, p[5].z}, KSVVector3f{p[4].x, y1, p[4].z}, v[5],
                                      v[4], there);
            t = m_sides[static_cast<size_t>(m_nx + ci)];
        } else if (e == 7 && ci > 0) {
            // Edge 5 of cube (i - 1, j): corners 5 and 6 at its upper x.
            const float x1 = CellCentre(i - 1, m_cs, m_boxMin.x) + m_cs;
            SharedEdgeVertex(cut, KSVVector3f{x1, p[4].y, p[4].z}, KSVVector3f{x1, p[7].y, p[7].z}, v[4],
                                      v[7], there);
            t = m_sides[static_cast<size_t>(ci - 1)];
        } else {
            return nullptr;
        }
        if (std::memcmp(&there, &at, sizeof(KSVVector3f)) != 0) return nullptr;
        return &m_queues[0][t];
    }
    // Deferring, the same from the twin's kept vertex: its queue place, or -1.
    int64_t TwinPlace(int64_t i, int64_t j, int e, const KSVVector3f& at) const
    {
        const int64_t ci = i - m_lo.x, cj = j - m_lo.y;
        size_t t;
        if (e == 4 && cj > 0)
            t = m_sides[static_cast<size_t>(m_nx + ci)];
        else if (e == 7 && ci > 0)
            t = m_sides[static_cast<size_t>(ci - 1)];
        else
            return -1;
        return std::memcmp(&m_vertices[0][t], &at, sizeof(KSVVector3f)) == 0 ? static_cast<int64_t>(t) : -1;
    }

private:
    template <class T>
    ScratchArray<T> Scratch(size_t n)
    {
        return ScratchArray<T>(ksvmem::Alloc<T>(m_scratch, static_cast<int64_t>(n)), ScratchFree{&m_scratch});
    }

    // same[p] for the grid planes p = 0 .. n of cubes first .. first + n - 1:
    // whether the cubes on both sides put the plane at the same bits (the
    // outer planes have one side).
    static void SamePlanes(int64_t first, int64_t n, float cs, float boxMin, bool* same)
    {
        same[0] = same[n] = true;
        for (int64_t p = 1; p < n; ++p) {
            const float a = CellCentre(first + p, cs, boxMin), b = CellCentre(first + p - 1, cs, boxMin) + cs;
            same[p] = std::memcmp(&a, &b, sizeof(float)) == 0;
        }
    }

    KSVVector3i m_lo;
    int64_t m_nx, m_ny;
    float m_cs;
    KSVVector3f m_boxMin;
    KSVMemory m_scratch;                        // the memo's own bytes, charged to no caller
    ScratchArray<KSVVector3f> m_queues[2];      // top edges of this slice, of the slice below
    size_t m_taken = 0, m_put = 0;
    bool m_below = false;
    std::unique_ptr<size_t[]> m_sides;       // queue places of edges 5 (this row) and 6 (last row) per column
    ScratchArray<int32_t> m_waiting;           // Waiting of the queue being written
    std::unique_ptr<int32_t[]> m_rowsWaiting;  // Waiting of m_rows
    std::unique_ptr<KSVVector3f[]> m_rows;  // z edges of two rows of grid points
    ScratchArray<KSVVector3f> m_vertices[2];  // deferring: the vertices of m_queues
    std::unique_ptr<KSVVector3f[]> m_rowVertices;  // and of m_rows
    std::unique_ptr<bool[]> m_same;
    bool *m_sameX = nullptr, *m_sameY = nullptr, *m_sameZ = nullptr;
};

}  // namespace ksvsurf
