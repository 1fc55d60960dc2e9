#pragma once
// The polygonizer's cube walk: the cubes that have inside and outside
// corners, found from the bit rows; a cube's corners and its marching-cubes
// or tetrahedra step; the counting walk; and the emitting walk's steps, which
// take the normals from the edge memo, the batch or one at a time. Internal
// to the KSVGrid_Polygonize files.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "ksvlib/grid/raster/KSVGrid_Polygonize_Bits.h"
#include "ksvlib/grid/raster/KSVGrid_Polygonize_Memo.h"
#include "ksvlib/grid/raster/KSVGrid_Polygonize_Normals.h"
#include "ksvlib/grid/raster/KSVPolygonise_Internal.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

namespace ksvsurf {
using namespace ksvgrid;

// Cells per bit-row segment: the bit rows of one segment live on the stack.
constexpr int kSegmentWords = 256;
constexpr int64_t kSegmentCells = int64_t(64) * kSegmentWords;

// Calls row(j, k) at the start of every cube row and cube(i, j, k, index) for
// every cube of the region that has inside and outside corners, in region
// order (i fastest, then j, then k). Cube (i, j, k) joins the cells i..i+1,
// j..j+1, k..k+1; its index has bit c set when corner c is inside.
//
// With `cut` (a bit per cube row in region order, set where the row has such
// a cube: a walk before has found them) the other rows are passed by
// without reading their cells. The bit rows held stay right for the next
// row: a row without such a cube has all four of its bit rows alike (each
// cube's corners alike, and neighbours share corners), so its upper rows
// are its lower ones, which the last row walked left.
template <int D, class Row, class Cube>
void WalkCubes(const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi, float iso, BitRoad road, Row&& row,
               Cube&& cube, const uint64_t* cut = nullptr)
{
    const CellT<D>* cells = static_cast<const CellT<D>*>(g.cells);
    const int64_t sx = g.resolution.x, sxy = g.sliceXY;
    const BitRows<D> flags(iso, road);
    uint64_t store[4][kSegmentWords];
    uint64_t* r[4] = {store[0], store[1], store[2], store[3]};
    int64_t at = 0;  // the cube row's place in region order
    for (int64_t k = lo.z; k <= hi.z; ++k) {
        bool fresh = true;  // the bit rows hold nothing of this slice yet
        for (int64_t j = lo.y; j <= hi.y; ++j, ++at) {
            row(j, k);
            if (cut && !(cut[at >> 6] >> (at & 63) & 1)) continue;
            for (int64_t x0 = lo.x; x0 <= hi.x; x0 += kSegmentCells - 1) {
                // Cubes x0 .. x0 + nc - 1 read the cells x0 .. x0 + nc.
                const int64_t nc = hi.x - x0 + 1 < kSegmentCells - 1 ? hi.x - x0 + 1 : kSegmentCells - 1;
                const int64_t n = nc + 1;
                const int words = static_cast<int>((n + 63) / 64);
                const bool single = x0 == lo.x && nc == hi.x - lo.x + 1;
                if (single && !fresh) {
                    // The rows j of this cube row are the rows j + 1 of the last.
                    std::swap(r[0], r[1]);
                    std::swap(r[2], r[3]);
                } else {
                    flags.Row(cells + x0 + sx * j + sxy * k, n, r[0]);
                    flags.Row(cells + x0 + sx * j + sxy * (k + 1), n, r[2]);
                }
                flags.Row(cells + x0 + sx * (j + 1) + sxy * k, n, r[1]);
                flags.Row(cells + x0 + sx * (j + 1) + sxy * (k + 1), n, r[3]);
                fresh = !single;
                for (int w = 0; w < words; ++w) {
                    // Word w of each row and the same row moved down by one
                    // cell (the cubes' upper x corners).
                    uint64_t a[4], b[4];
                    for (int q = 0; q < 4; ++q) {
                        a[q] = r[q][w];
                        b[q] = (a[q] >> 1) | (w + 1 < words ? r[q][w + 1] << 63 : 0);
                    }
                    const uint64_t all = a[0] & a[1] & a[2] & a[3] & b[0] & b[1] & b[2] & b[3];
                    const uint64_t any = a[0] | a[1] | a[2] | a[3] | b[0] | b[1] | b[2] | b[3];
                    uint64_t mixed = any & ~all;
                    const int64_t left = nc - int64_t(64) * w;
                    if (left < 64) mixed &= (uint64_t(1) << left) - 1;
                    while (mixed) {
                        const int bit = __builtin_ctzll(mixed);
                        mixed &= mixed - 1;
                        const int index = static_cast<int>((a[0] >> bit & 1) | (b[0] >> bit & 1) << 1 |
                                                           (b[1] >> bit & 1) << 2 | (a[1] >> bit & 1) << 3 |
                                                           (a[2] >> bit & 1) << 4 | (b[2] >> bit & 1) << 5 |
                                                           (b[3] >> bit & 1) << 6 | (a[3] >> bit & 1) << 7);
                        cube(x0 + 64 * w + bit, j, k, index);
                    }
                }
            }
        }
    }
}

// The corners of cube (i, j, k): positions at the cell centres and values as
// floats. The batched walk reads them only where it places an edge's vertex
// itself (most of its edges take theirs from the memo); the other roads take
// all eight (All).
template <int D>
struct CubeCorners
{
    const CellT<D>* b;
    const int64_t* offset;  // corner c's cell from corner 0's (Offsets)
    int64_t sx, sxy;
    float x[2], y[2], z[2];

    CubeCorners(const KSVGrid& g, const int64_t* offsets, int64_t i, int64_t j, int64_t k)
        : b(static_cast<const CellT<D>*>(g.cells) + i + g.resolution.x * j + g.sliceXY * k), offset(offsets),
          sx(g.resolution.x), sxy(g.sliceXY)
    {
        const float cs = g.cellSize;
        x[0] = CellCentre(i, cs, g.boxMin.x);
        y[0] = CellCentre(j, cs, g.boxMin.y);
        z[0] = CellCentre(k, cs, g.boxMin.z);
        x[1] = x[0] + cs;
        y[1] = y[0] + cs;
        z[1] = z[0] + cs;
    }
    // The cell offsets of corners 0..7 in a grid with rows of sx and slices
    // of sxy cells.
    static void Offsets(int64_t sx, int64_t sxy, int64_t* offsets)
    {
        for (int c = 0; c < 8; ++c) offsets[c] = kCornerX[c] + sx * kCornerY[c] + sxy * (c >> 2);
    }
    KSVVector3f Corner(int c) const { return {x[kCornerX[c]], y[kCornerY[c]], z[c >> 2]}; }
    float Value(int c) const { return Cell<D>::Read(b[offset[c]]); }
    // All eight, their cells addressed from the strides (a corner known at
    // compile time needs no table).
    void All(KSVVector3f* p, float* v) const
    {
        for (int c = 0; c < 8; ++c) {
            p[c] = Corner(c);
            v[c] = Cell<D>::Read(b[kCornerX[c] + sx * kCornerY[c] + sxy * (c >> 2)]);
        }
    }
    // The vertex on cut edge e, as EdgeVertex places it from All's corners.
    void Edge(int e, IsoCut cut, KSVVector3f& out) const
    {
        const int a = kEdgeCorners[e][0], c = kEdgeCorners[e][1];
        SharedEdgeVertex(cut, Corner(a), Corner(c), Value(a), Value(c), out);
    }
};

// The vertex on cut edge e of a cube whose corners and values are p and v.
inline void EdgeVertex(int e, const KSVVector3f* p, const float* v, IsoCut cut, KSVVector3f& out)
{
    const int a = kEdgeCorners[e][0], b = kEdgeCorners[e][1];
    SharedEdgeVertex(cut, p[a], p[b], v[a], v[b], out);
}

// each(e) for every edge e the surface cuts in cube `index`, in edge order.
template <class EachEdge>
inline void ForCutEdges(int index, EachEdge&& each)
{
    unsigned mask = mct_EdgeTable[index];
    while (mask) {
        const int e = __builtin_ctz(mask);
        mask &= mask - 1;
        each(e);
    }
}

// The vertex on each edge the surface cuts in cube `index`, into list[e],
// then each(e).
template <class EachEdge>
inline void CutEdges(int index, const KSVVector3f* p, const float* v, IsoCut cut, KSVVector3f* list,
                     EachEdge&& each)
{
    ForCutEdges(index, [&](int e) {
        EdgeVertex(e, p, v, cut, list[e]);
        each(e);
    });
}

// The marching-cubes step: the cut edges' vertices, then the row's
// triangles. Returns the vertices written. With `normals` each cut edge's
// normal is worked out once, normal(e, position), and copied to every corner
// on that edge.
template <class NormalOf>
inline int MarchCube(int index, const KSVVector3f* p, const float* v, IsoCut cut, KSVVector3f* out,
                     KSVVector3f* normals, NormalOf&& normal)
{
    KSVVector3f list[12], nlist[12];
    CutEdges(index, p, v, cut, list, [&](int e) {
        if (normals) nlist[e] = normal(e, list[e]);
    });
    const int8_t* row = mct_TriTable[index];
    int n = 0;
    for (; row[n] != -1; ++n) {
        out[n] = list[row[n]];
        if (normals) normals[n] = nlist[row[n]];
    }
    return n;
}

// The same step, with normals that may wait: ref(e, vertex) places the
// vertex of cut edge e (or takes it from where it was kept) and gives where
// its normal will be found at the flush. Each corner records its edge's
// place; the batch writes the corners' normals at the flush, in order.
template <class Batch, class NormalRef>
inline int MarchCubeDeferred(int index, KSVVector3f* out, Batch& batch, NormalRef&& ref)
{
    KSVVector3f list[12];
    const KSVVector3f* from[12];
    ForCutEdges(index, [&](int e) { from[e] = ref(e, list[e]); });
    const int8_t* row = mct_TriTable[index];
    const KSVVector3f** corners = batch.Corners();
    int n = 0;
    for (; row[n] != -1; ++n) {
        out[n] = list[row[n]];
        corners[n] = from[row[n]];
    }
    batch.Emitted(n);
    return n;
}

inline int TetraCube(const KSVVector3f* p, const float* v, IsoCut cut, KSVVector3f* out)
{
    int n = 0;
    for (const auto& t : kTetrahedra)
        n += 3 * PolygoniseTriShared(p, v, t[0], t[1], t[2], t[3], cut, out + n);
    return n;
}

// What the counting walk finds: the triangles, the cut cubes' box (handed to
// `ready`, and bounding the normals' check) and the cube rows with a cut cube
// (for the emitting walk; without the room it walks them all: the same soup).
struct Census
{
    int64_t total = 0;
    KSVVector3i cutLo{INT_MAX, INT_MAX, INT_MAX}, cutHi{INT_MIN, INT_MIN, INT_MIN};
    std::unique_ptr<uint64_t[]> cutRows;
};

// The counting walk's steps: tables only, no interpolation, so that the
// arrays are allocated once at their exact size.
class Counter
{
public:
    // counts: the count grid's cells, or null; boxed: keep the cut cubes' box.
    Counter(const uint8_t* table, int8_t* counts, uint64_t* cutRows, const KSVVector3i& lo, int64_t nx, int64_t ny,
            bool boxed)
        : m_table(table), m_counts(counts), m_cutRows(cutRows), m_lo(lo), m_nx(nx), m_ny(ny), m_boxed(boxed)
    {
    }

    // At the start of cube row (j, k).
    void Row(int64_t j, int64_t k)
    {
        ++m_rowAt;
        if (m_boxed) {
            FoldRow();
            m_rowJ = static_cast<int>(j);
            m_rowK = static_cast<int>(k);
        }
        if (!m_counts) return;
        const int64_t first = m_nx * ((j - m_lo.y) + m_ny * (k - m_lo.z));
        std::memset(m_counts + first, 0, static_cast<size_t>(m_nx));
        m_rowBase = first - m_lo.x;
    }

    // Cube i of the row, cut with corner index `index`.
    void Cube(int64_t i, int index)
    {
        if (m_cutRows) m_cutRows[m_rowAt >> 6] |= uint64_t(1) << (m_rowAt & 63);
        m_total += m_table[index];
        if (m_counts) m_counts[m_rowBase + i] = static_cast<int8_t>(m_table[index]);
        if (m_boxed) {
            m_rowLo = std::min(m_rowLo, static_cast<int>(i));
            m_rowHi = std::max(m_rowHi, static_cast<int>(i));
        }
    }

    // A row's cut cubes give its x span; the row joins the box when the next
    // row starts (and the last after the walk), which spares the cubes the y
    // and z bounds.
    void FoldRow()
    {
        if (m_rowHi < m_rowLo) return;
        m_cutLo = {std::min(m_cutLo.x, m_rowLo), std::min(m_cutLo.y, m_rowJ), std::min(m_cutLo.z, m_rowK)};
        m_cutHi = {std::max(m_cutHi.x, m_rowHi), std::max(m_cutHi.y, m_rowJ), std::max(m_cutHi.z, m_rowK)};
        m_rowLo = INT_MAX;
        m_rowHi = INT_MIN;
    }

    // After the walk.
    void Into(Census& census)
    {
        if (m_boxed) FoldRow();
        census.total = m_total;
        census.cutLo = m_cutLo;
        census.cutHi = m_cutHi;
    }

private:
    const uint8_t* m_table;
    int8_t* m_counts;
    uint64_t* m_cutRows;
    KSVVector3i m_lo;
    int64_t m_nx, m_ny;
    bool m_boxed;
    int64_t m_total = 0;
    int64_t m_rowAt = -1;    // the cube row's place in region order
    int64_t m_rowBase = -1;  // count-grid index of cube (0, j, k) of the current row
    int m_rowLo = INT_MAX, m_rowHi = INT_MIN, m_rowJ = 0, m_rowK = 0;
    KSVVector3i m_cutLo{INT_MAX, INT_MAX, INT_MAX}, m_cutHi{INT_MIN, INT_MIN, INT_MIN};
};

// The counting walk over the cubes lo .. hi; rows: keep the cut rows.
template <int D>
Census Count(const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi, float iso, BitRoad road,
             const uint8_t* table, int8_t* counts, bool rows, bool boxed)
{
    Census census;
    const int64_t nx = int64_t(hi.x) - lo.x + 1, ny = int64_t(hi.y) - lo.y + 1;
    const int64_t cubeRows = ny * (int64_t(hi.z) - lo.z + 1);
    if (rows) census.cutRows.reset(new (std::nothrow) uint64_t[size_t((cubeRows + 63) / 64)]());
    Counter counter(table, counts, census.cutRows.get(), lo, nx, ny, boxed);
    WalkCubes<D>(
        g, lo, hi, iso, road, [&](int64_t j, int64_t k) { counter.Row(j, k); },
        [&](int64_t i, int64_t, int64_t, int index) { counter.Cube(i, index); });
    counter.Into(census);
    return census;
}

// What the emitting walk works from.
struct Surface
{
    const KSVGrid& grid;
    const KSVGrid& F;  // the normals' grid
    KSVVector3i lo, hi;
    IsoCut cut;
    float h;
    bool tetrahedral;
    BitRoad bits;
    NormalRoads roads;
};

// The emitting walk's steps on cells of depth D. Two roads: batched
// (marching cubes whose normals wait for the batch, in lanes) and cube by
// cube (tetrahedra, or marching cubes with normals from the memo, sampled at
// each vertex, or none).
template <int D>
class Emitter
{
public:
    Emitter(const Surface& s, EdgeNormals& memo, NormalBatch& batch, FiniteCheck& check)
        : m_s(s), m_memo(memo), m_batch(batch), m_check(check)
    {
        CubeCorners<D>::Offsets(s.grid.resolution.x, s.grid.sliceXY, m_offsets);
    }

    void RunBatched(KSVVector3f* vout, const uint64_t* cutRows)
    {
        WalkCubes<D>(
            m_s.grid, m_s.lo, m_s.hi, m_s.cut.iso, m_s.bits, [&](int64_t j, int64_t k) { BatchedRow(j, k); },
            [&](int64_t i, int64_t j, int64_t k, int index) { vout += BatchedCube(i, j, k, index, vout); }, cutRows);
        Flush();
    }

    void RunCubeByCube(KSVVector3f* vout, KSVVector3f* nout, const uint64_t* cutRows)
    {
        WalkCubes<D>(
            m_s.grid, m_s.lo, m_s.hi, m_s.cut.iso, m_s.bits,
            [&](int64_t j, int64_t k) {
                if (j == m_s.lo.y && m_memo.Active()) m_memo.Slice(k);
            },
            [&](int64_t i, int64_t j, int64_t k, int index) {
                const int n = CubeByCube(i, j, k, index, vout, nout);
                vout += n;
                if (nout) nout += n;
            },
            cutRows);
    }

private:
    void Flush() { m_batch.Flush<D>(m_s.F, m_s.h, m_check.Ok(), m_s.roads.interiorAvx); }

    void BatchedRow(int64_t j, int64_t k)
    {
        if (j == m_s.lo.y) {
            Flush();  // the slice below: checked far enough
            m_check.SliceStart(k);
        }
        m_check.Piece(k);  // for the next slice
        if (j == m_s.lo.y) m_memo.Slice(k);
    }

    int BatchedCube(int64_t i, int64_t j, int64_t k, int index, KSVVector3f* out)
    {
        const CubeCorners<D> cube(m_s.grid, m_offsets, i, j, k);
        if (!m_batch.Room()) Flush();
        return MarchCubeDeferred(index, out, m_batch, [&](int e, KSVVector3f& at) -> const KSVVector3f* {
            const int axis = e >= 8 ? 2 : (e & 1);
            if (e < 4) return BottomEdge(cube, e, axis, at);
            if (e < 8) return TopEdge(cube, i, j, e, axis, at);
            return SideEdge(cube, i, j, e, at);
        });
    }

    // Deferring, the vertex of cut edge e into `at` and where its normal will
    // be. Bottom edges (0..3) take both from the slice below where it shares
    // them.
    const KSVVector3f* BottomEdge(const CubeCorners<D>& cube, int e, int axis, KSVVector3f& at)
    {
        if (m_memo.HasBelow()) {
            const size_t t = m_memo.Take();
            at = m_memo.BelowVertex(t);
            return &m_memo.BelowNormal(t);
        }
        cube.Edge(e, m_s.cut, at);
        return m_batch.At(m_batch.Add(at, axis));
    }

    // Top edges (4..7) are queued for the slice above, their normal shared
    // with the twin before them in y or x where that placed the same bits.
    const KSVVector3f* TopEdge(const CubeCorners<D>& cube, int64_t i, int64_t j, int e, int axis, KSVVector3f& at)
    {
        cube.Edge(e, m_s.cut, at);
        const int64_t twin = m_memo.TwinPlace(i, j, e, at);
        const size_t put = m_memo.Put(i, e);
        *m_memo.QueuedVertex(put) = at;
        if (twin >= 0 && *m_memo.Waiting(twin) < 0) {
            const KSVVector3f* known = m_memo.Queued(twin);
            *m_memo.Queued(put) = *known;
            *m_memo.Waiting(put) = -1;
            return known;
        }
        const int32_t id = twin >= 0 ? *m_memo.Waiting(twin) : m_batch.Add(at, axis);
        m_batch.Want(m_memo.Queued(put), id);
        m_batch.Free(m_memo.Waiting(put));
        *m_memo.Waiting(put) = id;
        return m_batch.At(id);
    }

    // Z edges (8..11) are kept in the memo's slots for the cubes around them.
    const KSVVector3f* SideEdge(const CubeCorners<D>& cube, int64_t i, int64_t j, int e, KSVVector3f& at)
    {
        bool first = true;
        const int64_t slot = m_memo.SlotPlace(i, j, e, first);
        if (slot >= 0 && !first) {
            at = *m_memo.SlotVertex(slot);
            const int32_t waiting = *m_memo.SlotWaiting(slot);
            return waiting < 0 ? m_memo.SlotNormal(slot) : m_batch.At(waiting);
        }
        cube.Edge(e, m_s.cut, at);
        if (slot < 0) return m_batch.At(m_batch.Add(at, 2));
        *m_memo.SlotVertex(slot) = at;
        // A slot still waiting for an earlier request is filled in order:
        // this request's fill comes later.
        const int32_t id = m_batch.Add(at, 2);
        m_batch.Want(m_memo.SlotNormal(slot), id);
        m_batch.Free(m_memo.SlotWaiting(slot));
        *m_memo.SlotWaiting(slot) = id;
        return m_batch.At(id);
    }

    // Cube by cube: the triangles of cube (i, j, k) into out (and their
    // normals into normals, if any); returns the vertices written.
    int CubeByCube(int64_t i, int64_t j, int64_t k, int index, KSVVector3f* out, KSVVector3f* normals)
    {
        KSVVector3f p[8];
        float v[8];
        CubeCorners<D>(m_s.grid, m_offsets, i, j, k).All(p, v);
        if (m_s.tetrahedral) {
            const int n = TetraCube(p, v, m_s.cut, out);
            for (int q = 0; q < n && normals; ++q) normals[q] = VertexNormal(out[q]);
            return n;
        }
        if (m_memo.Active())
            return MarchCube(index, p, v, m_s.cut, out, normals,
                             [&](int e, const KSVVector3f& at) { return MemoNormal(i, j, e, at, p, v); });
        return MarchCube(index, p, v, m_s.cut, out, normals,
                         [&](int, const KSVVector3f& at) { return VertexNormal(at); });
    }

    KSVVector3f VertexNormal(const KSVVector3f& at) const
    {
        return Normal<D>(m_s.F, at, m_s.h, m_check.Ok(), m_s.roads.interiorAvx);
    }

    // The normal of cut edge e of cube (i, j), whose corners and values are p
    // and v, from the memo where an earlier cube sampled it.
    KSVVector3f MemoNormal(int64_t i, int64_t j, int e, const KSVVector3f& at, const KSVVector3f* p, const float* v)
    {
        if (e < 4) return m_memo.HasBelow() ? m_memo.Below() : VertexNormal(at);
        if (e < 8) {
            const KSVVector3f* twin = m_memo.Twin(i, j, e, at, p, v, m_s.cut);
            const KSVVector3f n = twin ? *twin : VertexNormal(at);
            m_memo.Top(i, e, n);
            return n;
        }
        bool first = true;
        KSVVector3f* slot = m_memo.Slot(i, j, e, first);
        if (!slot) return VertexNormal(at);
        if (first) *slot = VertexNormal(at);
        return *slot;
    }

    const Surface& m_s;
    EdgeNormals& m_memo;
    NormalBatch& m_batch;
    FiniteCheck& m_check;
    int64_t m_offsets[8];
};

}  // namespace ksvsurf
