// Cells with content: lists of the cells whose value passes a threshold, and
// the tight box of the cells that leave a band around a background value.
//
// The count is two passes: a marking pass (threaded by z slices, one mask byte
// per cell) that also counts, then lists allocated at their final size and
// filled by one ascending walk over the mask on the calling thread.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// NaN-propagating maximum: the measure of a triple with a NaN component is NaN.
inline float Max3(float x, float y, float z)
{
    float m = (x > y || x != x) ? x : y;
    return (m > z || m != m) ? m : z;
}

// The measures S of a cell: content is !(t >= S) (so NaN is content); a
// surface neighbour test passes on S > t only.
template <int D, bool Abs>
struct ScalarMeasure
{
    const CellT<D>* x;
    float operator()(int64_t i) const
    {
        const float v = Cell<D>::Read(x[i]);
        return Abs ? std::fabs(v) : v;
    }
};

template <int D>
struct LengthMeasure
{
    const CellT<D>* x;
    const CellT<D>* y;
    const CellT<D>* z;
    float operator()(int64_t i) const
    {
        if (D == 1) {
            // 8-bit: squared length summed exactly in integers.
            const int32_t a = Cell<D>::Read(x[i]), b = Cell<D>::Read(y[i]), c = Cell<D>::Read(z[i]);
            return static_cast<float>(a * a + b * b + c * c);
        }
        const float a = Cell<D>::Read(x[i]), b = Cell<D>::Read(y[i]), c = Cell<D>::Read(z[i]);
        return a * a + b * b + c * c;
    }
};

template <int D, bool Abs>
struct MaxMeasure
{
    const CellT<D>* x;
    const CellT<D>* y;
    const CellT<D>* z;
    float operator()(int64_t i) const
    {
        float a = Cell<D>::Read(x[i]), b = Cell<D>::Read(y[i]), c = Cell<D>::Read(z[i]);
        if (Abs) {
            a = std::fabs(a);
            b = std::fabs(b);
            c = std::fabs(c);
        }
        return Max3(a, b, c);
    }
};

// Marks and counts the content cells of the region mn..mx (z slices over the
// threads). With surface, a content cell all of whose six neighbours pass is
// interior and not counted; the region keeps every neighbour inside the grid.
template <class M>
int64_t MarkAndCount(const KSVGrid& g, bool threaded, const M& measure, float t, bool surface, uint8_t* mask,
                     const KSVVector3i& mn, const KSVVector3i& mx)
{
    const int64_t nx = g.resolution.x, sxy = g.sliceXY;
    int64_t total = 0;
    ReduceChunks(
        threaded, int64_t(mx.z) - mn.z + 1, int64_t(0),
        [&](int64_t& count, int64_t zb, int64_t ze) {
            int64_t n = 0;
            for (int64_t z = mn.z + zb; z < mn.z + ze; ++z)
                for (int64_t y = mn.y; y <= mx.y; ++y) {
                    const int64_t row = z * sxy + y * nx;
                    for (int64_t i = row + mn.x; i <= row + mx.x; ++i) {
                        bool on = !(t >= measure(i));
                        if (on && surface)
                            on = !(measure(i - 1) > t && measure(i + 1) > t && measure(i - nx) > t &&
                                   measure(i + nx) > t && measure(i - sxy) > t && measure(i + sxy) > t);
                        mask[i] = on ? 1 : 0;
                        n += on ? 1 : 0;
                    }
                }
            count += n;
        },
        [&](const int64_t& count) { total += count; });
    return total;
}

// The slab's layers on an axis of n cells as [start, end], worked out in
// double and held to -1 .. n before the conversion (the caller clamps to the
// grid); non-finite inputs give false (nothing counted).
bool SlabRange(int n, float centre, float width, int64_t& start, int64_t& end)
{
    const float m = centre - 0.5f * width;
    const double a = std::trunc(static_cast<double>(static_cast<float>(n - 1) * m));
    const double e = a + std::round(static_cast<double>(static_cast<float>(n) * width));  // half away from zero
    if (!std::isfinite(a) || !std::isfinite(e)) return false;
    auto held = [n](double v) { return static_cast<int64_t>(v < -1.0 ? -1.0 : (v > n ? double(n) : v)); };
    start = held(a);
    end = held(e);
    return true;
}

// Whether the triple (y, z) goes with x: both null, or both given with x's
// cells, resolution and depth.
bool TripleMatches(const KSVGrid& x, const KSVGrid* y, const KSVGrid* z)
{
    if (!y && !z) return true;
    return y && z && VectorTripleCode(x, *y, *z) == 0;
}

bool SamePlacement(const KSVGrid& a, const KSVGrid& b)
{
    // Ordered comparisons: a NaN never matches.
    return a.cellSize == b.cellSize && a.boxMin.x == b.boxMin.x && a.boxMin.y == b.boxMin.y &&
           a.boxMin.z == b.boxMin.z && a.boxMax.x == b.boxMax.x && a.boxMax.y == b.boxMax.y &&
           a.boxMax.z == b.boxMax.z;
}

// The code of a vector count's triple (y, z) beside x: 0 when it goes with x.
int VectorCountCode(const KSVGrid& x, const KSVGrid* gridY, const KSVGrid* gridZ, bool keepPositions)
{
    if (!gridY || !gridZ) return ksverr::kNullPointer;
    if (!gridY->cells || !gridZ->cells) return ksverr::kInvalidState;
    if (!(gridY->resolution == x.resolution) || !(gridZ->resolution == x.resolution))
        return ksverr::kGridResolutionMismatch;
    if (gridY->bitDepth != x.bitDepth || gridZ->bitDepth != x.bitDepth) return ksverr::kBitDepthMismatch;
    if (keepPositions && (!SamePlacement(*gridY, x) || !SamePlacement(*gridZ, x)))
        return ksverr::kGridPlacementMismatch;
    return 0;
}

// The region a count walks: the slab's layers on its axis (useSlab), one
// cell in from every side (surfaceOnly: each cell's six neighbours inside),
// clipped to the grid. False when it is empty or the slab names no plane.
bool CountRegion(const KSVGrid& g, bool surfaceOnly, bool useSlab, ksv_enum_planes plane, float slabCentre,
                 float slabThickness, KSVVector3i& mn, KSVVector3i& mx)
{
    const int res[3] = {g.resolution.x, g.resolution.y, g.resolution.z};
    int64_t lo[3] = {0, 0, 0}, hi[3] = {res[0] - 1, res[1] - 1, res[2] - 1};
    if (useSlab) {
        const int axis = plane == ksv_planeXY ? 2 : (plane == ksv_planeYZ ? 0 : (plane == ksv_planeXZ ? 1 : -1));
        if (axis < 0) return false;
        if (!SlabRange(res[axis], slabCentre, slabThickness, lo[axis], hi[axis])) return false;
    }
    for (int a = 0; a < 3; ++a) {
        if (surfaceOnly) {
            lo[a] = Max64(lo[a], 1);
            hi[a] = Min64(hi[a], res[a] - 2);
        }
        lo[a] = Max64(lo[a], 0);
        hi[a] = Min64(hi[a], res[a] - 1);
        if (hi[a] < lo[a]) return false;
    }
    mn = {int(lo[0]), int(lo[1]), int(lo[2])};
    mx = {int(hi[0]), int(hi[1]), int(hi[2])};
    return true;
}

// The marking pass with the measure the options name, on the grids' depth.
int64_t MarkContent(const KSVGrid& g, const KSVGrid* gridY, const KSVGrid* gridZ, float t, bool useAbsolute,
                    bool useLength, bool surfaceOnly, uint8_t* mask, const KSVVector3i& mn, const KSVVector3i& mx)
{
    const bool vector = gridY != nullptr;
    const bool threaded = g.IsThreaded();
    int64_t total = 0;
    ForDepth(g.bitDepth, [&](auto D) {
        constexpr int d = decltype(D)::value;
        using T = CellT<d>;
        const T* x = static_cast<const T*>(g.cells);
        auto run = [&](const auto& m) { total = MarkAndCount(g, threaded, m, t, surfaceOnly, mask, mn, mx); };
        if (!vector) {
            if (useAbsolute) run(ScalarMeasure<d, true>{x});
            else run(ScalarMeasure<d, false>{x});
            return;
        }
        const T* y = static_cast<const T*>(gridY->cells);
        const T* z = static_cast<const T*>(gridZ->cells);
        if (useLength) run(LengthMeasure<d>{x, y, z});
        else if (useAbsolute) run(MaxMeasure<d, true>{x, y, z});
        else run(MaxMeasure<d, false>{x, y, z});
    });
    return total;
}

// The lists asked for (null: not kept), filled by one ascending walk over
// the mask of the region.
void FillLists(const KSVGrid& g, const uint8_t* mask, const KSVVector3i& mn, const KSVVector3i& mx,
               int32_t* indices, KSVVector3i* cellIndices, KSVVector3f* positions)
{
    int64_t k = 0;
    const int64_t nx = g.resolution.x, sxy = g.sliceXY;
    const float cellSize = g.cellSize;
    const KSVVector3f boxMin = g.boxMin;
    for (int z = mn.z; z <= mx.z; ++z) {
        const float pz = (static_cast<float>(z) + 0.5f) * cellSize + boxMin.z;
        for (int y = mn.y; y <= mx.y; ++y) {
            const int64_t row = z * sxy + y * nx;
            const float py = (static_cast<float>(y) + 0.5f) * cellSize + boxMin.y;
            auto emit = [&](int x) {
                if (indices) indices[k] = static_cast<int32_t>(row + x);
                if (cellIndices) cellIndices[k] = {x, y, z};
                if (positions) positions[k] = {(static_cast<float>(x) + 0.5f) * cellSize + boxMin.x, py, pz};
                ++k;
            };
            // Eight mask bytes at a time: empty runs are skipped at once.
            for (int x = mn.x; x <= mx.x;) {
                const int e = mx.x - x >= 7 ? x + 8 : mx.x + 1;
                if (e - x == 8) {
                    uint64_t eight;
                    std::memcpy(&eight, mask + row + x, 8);
                    if (!eight) {
                        x = e;
                        continue;
                    }
                }
                for (; x < e; ++x)
                    if (mask[row + x]) emit(x);
            }
        }
    }
}

}  // namespace

void KSVGrid::CwcFree(bool indices, bool cellIndices, bool positions)
{
    if (indices) ksvmem::Free(memory, cwcIndices);
    if (cellIndices) ksvmem::Free(memory, cwcCellIndices);
    if (positions) ksvmem::Free(memory, cwcPositions);
    if (!cwcIndices && !cwcCellIndices && !cwcPositions) cwcCount = 0;
}

int KSVGrid::CwcCountAndAlloc(KSVGrid* gridY, KSVGrid* gridZ, float threshold, bool useAbsolute, bool useLength,
                              bool surfaceOnly, bool useSlab, ksv_enum_planes plane, float slabCentre,
                              float slabThickness, bool keepIndices, bool keepCellIndices, bool keepPositions,
                              KSVMemory::__TemporaryMemoryStruct* temporaryMemory)
{
    CwcFree(true, true, true);
    if (!cells) return ksverr::kInvalidState;
    const bool vector = gridY || gridZ;
    if (vector) {
        const int code = VectorCountCode(*this, gridY, gridZ, keepPositions);
        if (code) return code;
    }
    KSVVector3i mn, mx;
    if (!CountRegion(*this, surfaceOnly, useSlab, plane, slabCentre, slabThickness, mn, mx)) return 0;
    // The index list holds 32-bit signed indices: a region reaching past them
    // cannot be listed.
    if (keepIndices && mx.x + int64_t(resolution.x) * mx.y + sliceXY * mx.z > INT32_MAX)
        return ksverr::kUlongOverflow;

    if (!ValidDepth(bitDepth)) return 0;
    Scratch scratch(temporaryMemory, memory, cellCount);
    if (!scratch.data()) return ksverr::kMemory;
    uint8_t* mask = scratch.as<uint8_t>();

    const float t = vector && useLength ? threshold * threshold : threshold;
    const int64_t total = MarkContent(*this, vector ? gridY : nullptr, vector ? gridZ : nullptr, t, useAbsolute,
                                      useLength, surfaceOnly, mask, mn, mx);
    if (total == 0) return 0;
    if (total > int64_t(UINT32_MAX)) return ksverr::kUlongOverflow;

    if (keepIndices && !(cwcIndices = ksvmem::Alloc<int32_t>(memory, total))) {
        CwcFree(true, true, true);
        return ksverr::kMemory;
    }
    if (keepCellIndices && !(cwcCellIndices = ksvmem::Alloc<KSVVector3i>(memory, total))) {
        CwcFree(true, true, true);
        return ksverr::kMemory;
    }
    if (keepPositions && !(cwcPositions = ksvmem::Alloc<KSVVector3f>(memory, total))) {
        CwcFree(true, true, true);
        return ksverr::kMemory;
    }
    if (keepIndices || keepCellIndices || keepPositions)
        FillLists(*this, mask, mn, mx, cwcIndices, cwcCellIndices, cwcPositions);
    cwcCount = static_cast<uint32_t>(total);
    return 0;
}

namespace {

// Content of CwcGetBoundingBox: a value below lo or above hi (never NaN); in
// the triple form any component.
template <int D>
struct BandTest
{
    const CellT<D>* x;
    const CellT<D>* y;  // null in the scalar form
    const CellT<D>* z;
    float lo, hi;
    bool Out(float v) const { return v < lo || v > hi; }
    bool operator()(int64_t i) const
    {
        if (Out(Cell<D>::Read(x[i]))) return true;
        return y && (Out(Cell<D>::Read(y[i])) || Out(Cell<D>::Read(z[i])));
    }
};

// Whether the box a..b (inclusive) holds a content cell.
template <class Test>
bool BoxHasContent(const KSVGrid& g, const Test& test, const KSVVector3i& a, const KSVVector3i& b)
{
    const int64_t nx = g.resolution.x, sxy = g.sliceXY;
    for (int64_t z = a.z; z <= b.z; ++z)
        for (int64_t y = a.y; y <= b.y; ++y) {
            const int64_t row = z * sxy + y * nx;
            for (int64_t i = row + a.x; i <= row + b.x; ++i)
                if (test(i)) return true;
        }
    return false;
}

// The first of `count` layers, in scan order, for which has(k) holds; count
// when none does. Threaded, thread t takes layers t, t + T, ... in order and
// stops at a layer past the best one found so far: every layer before the
// final answer is tested, so the answer does not depend on the team, and one
// region serves the whole scan.
template <class Has>
int64_t FirstLayer(bool threaded, int64_t count, Has&& has)
{
    if (!threaded || count < 2) {
        for (int64_t k = 0; k < count; ++k)
            if (has(k)) return k;
        return count;
    }
    std::atomic<int64_t> best{count};
#pragma omp parallel
    {
        const int64_t T = omp_get_num_threads();
        for (int64_t k = omp_get_thread_num(); k < count; k += T) {
            if (k > best.load(std::memory_order_relaxed)) break;
            if (has(k)) {
                int64_t cur = best.load(std::memory_order_relaxed);
                while (k < cur && !best.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
                }
                break;
            }
        }
    }
    return best.load();
}

struct IndexBox
{
    int64_t mn[3], mx[3];
};

// Whole cells a value v carries at s cells per unit: ceil for v >= 0, floor
// below; NaN carries nothing and the far ends are held inside 64 bits.
inline int64_t Carried(float v, float s)
{
    const float p = v * s;
    if (p != p) return 0;
    const float c = v >= 0.0f ? std::ceil(p) : std::floor(p);
    if (c >= 1e12f) return kFarCells;
    if (c <= -1e12f) return -kFarCells;
    return static_cast<int64_t>(c);
}

inline int ClampInt(int64_t v) { return static_cast<int>(v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v)); }

// The box a..b narrowed to the content's z slices and y rows, outside in;
// false (a..b unchanged) when it holds no content.
template <class Test>
bool ContentSlabs(const KSVGrid& g, const Test& test, bool threaded, KSVVector3i& a, KSVVector3i& b)
{
    auto has = [&](KSVVector3i p, KSVVector3i q) { return BoxHasContent(g, test, p, q); };
    const int64_t z0 = FirstLayer(threaded, int64_t(b.z) - a.z + 1,
                                  [&](int64_t k) { return has({a.x, a.y, a.z + int(k)}, {b.x, b.y, a.z + int(k)}); });
    if (z0 > int64_t(b.z) - a.z) return false;
    a.z += int(z0);
    b.z -= int(FirstLayer(threaded, int64_t(b.z) - a.z,
                          [&](int64_t k) { return has({a.x, a.y, b.z - int(k)}, {b.x, b.y, b.z - int(k)}); }));
    a.y += int(FirstLayer(threaded, int64_t(b.y) - a.y,
                          [&](int64_t k) { return has({a.x, a.y + int(k), a.z}, {b.x, a.y + int(k), b.z}); }));
    b.y -= int(FirstLayer(threaded, int64_t(b.y) - a.y,
                          [&](int64_t k) { return has({a.x, b.y - int(k), a.z}, {b.x, b.y - int(k), b.z}); }));
    return true;
}

// The x bounds of the content in the rows of a..b, row by row in memory
// order: each row is read only up to the best bound found so far (columns
// would touch one cell per cache line). Every row's first (last) content
// cell is the bound or lies beyond it, so the result is the same on any team.
template <class Test>
void ContentColumns(const KSVGrid& g, const Test& test, bool threaded, KSVVector3i& a, KSVVector3i& b)
{
    const int64_t nx = g.resolution.x, sxy = g.sliceXY, zs = int64_t(b.z) - a.z + 1;
    auto rows = [&](auto&& scan, int64_t init, bool lowest) {
        int64_t best = init;
        ReduceChunks(
            threaded, zs, init,
            [&](int64_t& own, int64_t zb, int64_t ze) {
                for (int64_t z = a.z + zb; z < a.z + ze; ++z)
                    for (int64_t y = a.y; y <= b.y; ++y) scan(z * sxy + y * nx, own);
            },
            [&](const int64_t& own) { best = lowest ? Min64(best, own) : Max64(best, own); });
        return best;
    };
    const int x0 = a.x, x1 = b.x;
    a.x = int(rows(
        [&](int64_t row, int64_t& own) {
            for (int64_t x = x0; x < own; ++x)
                if (test(row + x)) {
                    own = x;
                    return;
                }
        },
        x1, true));
    const int lo = a.x;
    b.x = int(rows(
        [&](int64_t row, int64_t& own) {
            for (int64_t x = x1; x > own; --x)
                if (test(row + x)) {
                    own = x;
                    return;
                }
        },
        lo, false));
}

// The box a..b grown to where each cell's vector (x, y, z at s cells per
// unit) carries it.
template <int D>
IndexBox MotionBox(const KSVGrid& g, const CellT<D>* const v[3], float s, bool threaded, const KSVVector3i& a,
                   const KSVVector3i& b)
{
    IndexBox box{{a.x, a.y, a.z}, {b.x, b.y, b.z}};
    const int64_t nx = g.resolution.x, sxy = g.sliceXY;
    ReduceChunks(
        threaded, int64_t(b.z) - a.z + 1, box,
        [&](IndexBox& own, int64_t zb, int64_t ze) {
            for (int64_t z = a.z + zb; z < a.z + ze; ++z)
                for (int64_t y = a.y; y <= b.y; ++y)
                    for (int64_t x = a.x; x <= b.x; ++x) {
                        const int64_t i = z * sxy + y * nx + x;
                        const int64_t at[3] = {x, y, z};
                        for (int k = 0; k < 3; ++k) {
                            const int64_t p = at[k] + Carried(Cell<D>::Read(v[k][i]), s);
                            own.mn[k] = Min64(own.mn[k], p);
                            own.mx[k] = Max64(own.mx[k], p);
                        }
                    }
        },
        [&](const IndexBox& own) {
            for (int k = 0; k < 3; ++k) {
                box.mn[k] = Min64(box.mn[k], own.mn[k]);
                box.mx[k] = Max64(box.mx[k], own.mx[k]);
            }
        });
    return box;
}

}  // namespace

int KSVGrid::CwcGetBoundingBox(KSVGrid* gridY, KSVGrid* gridZ, float background, float tolerance,
                               float motionScale, KSVVector3f& worldMin, KSVVector3f& worldMax,
                               KSVVector3i& indexMin, KSVVector3i& indexMax)
{
    if (!cells || !ValidDepth(bitDepth) || !TripleMatches(*this, gridY, gridZ)) return 0;
    const bool vector = gridY != nullptr;
    indexMin = {0, 0, 0};
    indexMax = {resolution.x - 1, resolution.y - 1, resolution.z - 1};
    const float tol = std::fabs(tolerance);
    const float lo = background - tol, hi = background + tol;
    const bool threaded = IsThreaded();
    bool any = false;
    ForDepth(bitDepth, [&](auto D) {
        constexpr int d = decltype(D)::value;
        using T = CellT<d>;
        const BandTest<d> test{static_cast<const T*>(cells), vector ? static_cast<const T*>(gridY->cells) : nullptr,
                               vector ? static_cast<const T*>(gridZ->cells) : nullptr, lo, hi};
        // Outside in: z slices, then y rows within them, then x columns.
        if (!ContentSlabs(*this, test, threaded, indexMin, indexMax)) return;
        any = true;
        ContentColumns(*this, test, threaded, indexMin, indexMax);
    });
    if (!any) return 0;

    if (vector && motionScale > 0.0f) {
        const float s = motionScale * invCellSize;
        IndexBox box{};
        ForDepth(bitDepth, [&](auto D) {
            constexpr int d = decltype(D)::value;
            using T = CellT<d>;
            const T* v[3] = {static_cast<const T*>(cells), static_cast<const T*>(gridY->cells),
                             static_cast<const T*>(gridZ->cells)};
            box = MotionBox<d>(*this, v, s, threaded, indexMin, indexMax);
        });
        indexMin = {ClampInt(box.mn[0]), ClampInt(box.mn[1]), ClampInt(box.mn[2])};
        indexMax = {ClampInt(box.mx[0]), ClampInt(box.mx[1]), ClampInt(box.mx[2])};
    }
    worldMin = {boxMin.x + static_cast<float>(indexMin.x) * cellSize,
                boxMin.y + static_cast<float>(indexMin.y) * cellSize,
                boxMin.z + static_cast<float>(indexMin.z) * cellSize};
    worldMax = {boxMin.x + static_cast<float>(indexMax.x + int64_t(1)) * cellSize,
                boxMin.y + static_cast<float>(indexMax.y + int64_t(1)) * cellSize,
                boxMin.z + static_cast<float>(indexMax.z + int64_t(1)) * cellSize};
    return 1;
}
