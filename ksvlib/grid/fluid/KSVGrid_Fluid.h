#pragma once
// Internal to the fluid sources: what every solver step shares on top of the
// grid pass frame. The solver works on KSVHalf and float cells only, so its
// depth dispatch covers those two; inner-cell passes walk the rows of the
// cells 1 .. res - 2 on every axis with whole z slices per thread; sums over
// cells are per-thread double partials added in thread order.
#include <initializer_list>

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

namespace ksvfluid {

template <int D>
using Cell = ksvgrid::Cell<D>;
template <int D>
using CellT = ksvgrid::CellT<D>;

// f(Depth<2>) or f(Depth<4>); false (nothing called) for any other depth.
template <class F>
bool ForSolverDepth(int d, F&& f)
{
    switch (d) {
    case 2: f(ksvgrid::Depth<2>{}); return true;
    case 4: f(ksvgrid::Depth<4>{}); return true;
    default: return false;
    }
}

template <class F>
bool ForSolverDepthPair(int a, int b, F&& f)
{
    if ((a != 2 && a != 4) || (b != 2 && b != 4)) return false;
    return ForSolverDepth(a, [&](auto A) { ForSolverDepth(b, [&](auto B) { f(A, B); }); });
}

// A value as the cell type stores it (half: rounded through KSVHalf).
template <int D>
inline float Rounded(float v)
{
    return Cell<D>::Read(Cell<D>::Store(v));
}

inline bool HasInnerCells(const KSVGrid& g)
{
    return g.resolution.x >= 3 && g.resolution.y >= 3 && g.resolution.z >= 3;
}

// fn(first, last) for each inner row: the cell indices [first, last) of
// x = 1 .. resX - 2 at one (y, z). The inner z slices are cut into
// consecutive chunks over the threads (or run inline).
template <class Fn>
void ForInnerRows(const KSVGrid& g, bool threaded, Fn&& fn)
{
    if (!HasInnerCells(g)) return;
    const int nx = g.resolution.x, ny = g.resolution.y;
    const int64_t sxy = g.sliceXY;
    ksvgrid::ForChunks(threaded, g.resolution.z - 2, [&](int64_t zb, int64_t ze) {
        for (int64_t z = zb + 1; z < ze + 1; ++z)
            for (int y = 1; y < ny - 1; ++y) {
                const int64_t first = 1 + static_cast<int64_t>(nx) * y + sxy * z;
                fn(first, first + nx - 2);
            }
    });
}

// The sum of rowSum(first, last) (a double) over the inner rows: per-thread
// partials added in thread order, so a team size always gives the same bits.
template <class RowSum>
double SumInnerRows(const KSVGrid& g, bool threaded, RowSum&& rowSum)
{
    double total = 0.0;
    if (!HasInnerCells(g)) return total;
    const int nx = g.resolution.x, ny = g.resolution.y;
    const int64_t sxy = g.sliceXY;
    ksvgrid::ReduceChunks(
        threaded, g.resolution.z - 2, 0.0,
        [&](double& slot, int64_t zb, int64_t ze) {
            // Summed locally: the slots of the threads share cache lines.
            double s = 0.0;
            for (int64_t z = zb + 1; z < ze + 1; ++z)
                for (int y = 1; y < ny - 1; ++y) {
                    const int64_t first = 1 + static_cast<int64_t>(nx) * y + sxy * z;
                    s += rowSum(first, first + nx - 2);
                }
            slot = s;
        },
        [&](const double& s) { total += s; });
    return total;
}

// An optional obstacle: 6 without cells, 82 unless it holds KSVHalf cells,
// 76 for another resolution than `like`; 0 when absent or fit.
inline int ObstacleCode(const KSVGrid* obstacle, const KSVGrid& like)
{
    if (!obstacle) return 0;
    if (!obstacle->cells) return ksverr::kInvalidState;
    if (obstacle->bitDepth != KSVGrid::bitDepth16) return ksverr::kObstacleNotHalf;
    if (!(obstacle->resolution == like.resolution)) return ksverr::kResolutionsDontMatch;
    return 0;
}

// The checks both linear solvers share, in their order: 6 a grid without
// cells, 42 the rhs is x, 76 another resolution, 81 another depth, 55 a depth
// other than half or float, then the obstacle's.
inline int SolverCode(const KSVGrid& x, const KSVGrid& rhs, const KSVGrid* obstacle)
{
    if (!x.cells || !rhs.cells) return ksverr::kInvalidState;
    if (&rhs == &x) return ksverr::kNotInPlace;
    if (!(rhs.resolution == x.resolution)) return ksverr::kResolutionsDontMatch;
    if (rhs.bitDepth != x.bitDepth) return ksverr::kBitDepthsDontMatch;
    if (x.bitDepth != KSVGrid::bitDepth16 && x.bitDepth != KSVGrid::bitDepth32) return ksverr::kUnsupportedBitDepth;
    return ObstacleCode(obstacle, x);
}

// The checks of an advection into dst, in their order: 6 a grid without
// cells, 76 another resolution, 81 a source of another depth or velocity
// components of different depths, 159 another cell size (exact; NaN never
// matches), 55 8-bit velocity or destination, 42 the source is dst.
inline int AdvectCode(const KSVGrid& dst, const KSVGrid& src, const KSVGrid& vx, const KSVGrid& vy,
                      const KSVGrid& vz)
{
    if (!dst.cells || !src.cells || !vx.cells || !vy.cells || !vz.cells) return ksverr::kInvalidState;
    if (!(src.resolution == dst.resolution) || !(vx.resolution == dst.resolution) ||
        !(vy.resolution == dst.resolution) || !(vz.resolution == dst.resolution))
        return ksverr::kResolutionsDontMatch;
    if (src.bitDepth != dst.bitDepth || vy.bitDepth != vx.bitDepth || vz.bitDepth != vx.bitDepth)
        return ksverr::kBitDepthsDontMatch;
    if (!(src.cellSize == dst.cellSize) || !(vx.cellSize == dst.cellSize) || !(vy.cellSize == vx.cellSize) ||
        !(vz.cellSize == vx.cellSize))
        return ksverr::kCellSizeMismatch;
    if (vx.bitDepth == KSVGrid::bitDepth8 || dst.bitDepth == KSVGrid::bitDepth8) return ksverr::kUnsupportedBitDepth;
    if (&src == &dst) return ksverr::kNotInPlace;
    return 0;
}

// A control's step at one cell: the time step through the control's value
// terms, times its falloff, in double.
inline double ControlledStep(const KSVGrid::__ControlStruct* control, float timeStep, const ksvgrid::CellAt& c)
{
    float value = timeStep;
    const float falloff = KSVGrid::ControlGetValueAndFalloff(value, control, c.centre, c.index, nullptr);
    return static_cast<double>(value) * static_cast<double>(falloff);
}

// A control's value at one cell, starting from `start`, times its falloff;
// `noise` receives the control's noise vector when given.
inline float ControlledValue(float start, const KSVGrid::__ControlStruct* control, const ksvgrid::CellAt& c,
                             KSVVector3f* noise = nullptr)
{
    float value = start;
    const float falloff = KSVGrid::ControlGetValueAndFalloff(value, control, c.centre, c.index, noise);
    return value * falloff;
}

// A temporary-memory record passed for two roles of one call would hand one
// buffer out twice, or free the first role's per-call buffer for the second:
// a record already given for an earlier role is replaced by none (a per-call
// buffer of the later role's own).
using TempRecord = KSVMemory::__TemporaryMemoryStruct;
inline TempRecord* Unshared(TempRecord* t, std::initializer_list<const TempRecord*> earlier)
{
    for (const TempRecord* e : earlier)
        if (t && t == e) return nullptr;
    return t;
}

// The cells of a grid of any depth, read and stored by that depth per cell
// (for optional grids whose depth is free): 8-bit as the signed integer, with
// stores truncated and clamped; half through the table and the conversion.
struct AnyCells
{
    void* cells = nullptr;
    int depth = 0;
    AnyCells() = default;
    explicit AnyCells(const KSVGrid* g)
        : cells(g ? g->cells : nullptr), depth(g ? static_cast<int>(g->bitDepth) : 0)
    {
    }
    float Read(int64_t i) const
    {
        switch (depth) {
        case 1: return Cell<1>::Read(static_cast<const int8_t*>(cells)[i]);
        case 2: return Cell<2>::Read(static_cast<const KSVHalf*>(cells)[i]);
        default: return static_cast<const float*>(cells)[i];
        }
    }
    void Store(int64_t i, float v) const
    {
        switch (depth) {
        case 1: static_cast<int8_t*>(cells)[i] = Cell<1>::Store(v); break;
        case 2: static_cast<KSVHalf*>(cells)[i] = Cell<2>::Store(v); break;
        default: static_cast<float*>(cells)[i] = v; break;
        }
    }
};

// An optional vector triple of any depth; absent, it reads (0, 0, 0).
struct AnyTriple
{
    AnyCells x, y, z;
    bool given = false;
    AnyTriple(const KSVGrid* gx, const KSVGrid* gy, const KSVGrid* gz)
        : x(gx), y(gy), z(gz), given(gx && gy && gz)
    {
    }
    KSVVector3f At(int64_t i) const
    {
        if (!given) return {0.0f, 0.0f, 0.0f};
        return {x.Read(i), y.Read(i), z.Read(i)};
    }
};

// The velocity vector of a triple of depth D: read per cell, stored per
// component through the depth's conversion.
template <int D>
struct VectorCells
{
    CellT<D>* x;
    CellT<D>* y;
    CellT<D>* z;
    VectorCells(KSVGrid& gx, KSVGrid& gy, KSVGrid& gz)
        : x(static_cast<CellT<D>*>(gx.cells)), y(static_cast<CellT<D>*>(gy.cells)), z(static_cast<CellT<D>*>(gz.cells))
    {
    }
    KSVVector3f At(int64_t i) const { return {Cell<D>::Read(x[i]), Cell<D>::Read(y[i]), Cell<D>::Read(z[i])}; }
    void Put(int64_t i, const KSVVector3f& v) const
    {
        x[i] = Cell<D>::Store(v.x);
        y[i] = Cell<D>::Store(v.y);
        z[i] = Cell<D>::Store(v.z);
    }
};

inline const KSVHalf* HalfCells(const KSVGrid* g) { return g ? static_cast<const KSVHalf*>(g->cells) : nullptr; }
inline float HalfAt(const KSVHalf* h, int64_t i) { return KSVHalf::ksv_toFloat[h[i].bits]; }

}  // namespace ksvfluid
