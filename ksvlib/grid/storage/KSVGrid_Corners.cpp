// Set by corners: the box spanned by two corners, snapped to the cell size,
// with the cells allocated or reused through Set by resolution and filled by
// an init mode.
#include <climits>
#include <cmath>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

namespace {

// Cells along one axis: (hi - lo) / cellSize rounded half away from zero, at
// least 1; -1 when it is not finite or past what a resolution holds.
int AxisCells(float lo, float hi, float cellSize)
{
    const double d = static_cast<double>(hi - lo) * (1.0 / static_cast<double>(cellSize));
    if (!(d < 2147483647.0)) return -1;
    const double r = std::round(d);
    return r < 1.0 ? 1 : static_cast<int>(r);
}

// This grid is cleared and takes over the whole record of `from` (memory
// record, cells, layout, name, box); `from` is left empty.
void TakeOver(KSVGrid& to, KSVGrid& from)
{
    to.Clear();
    to.memory = from.memory;
    to.cells = from.cells;
    to.resolution = from.resolution;
    to.sliceXY = from.sliceXY;
    to.sliceYZ = from.sliceYZ;
    to.sliceXZ = from.sliceXZ;
    to.cellCount = from.cellCount;
    to.bitDepth = from.bitDepth;
    std::memcpy(to.name, from.name, sizeof(to.name));
    to.cellSize = from.cellSize;
    to.invCellSize = from.invCellSize;
    to.boxMin = from.boxMin;
    to.boxMax = from.boxMax;
    from.cells = nullptr;
    from.memory = KSVMemory{};
    from.Clear();
}

}  // namespace

bool ksvgrid::CornerLayout(const KSVVector3f& cornerA, const KSVVector3f& cornerB, float cellSize, KSVVector3f& lo,
                           KSVVector3f& hi, KSVVector3i& res)
{
    // A NaN or infinite cell size cannot lay out a box either.
    if (!(cellSize > 0.0f) || std::isinf(cellSize)) return false;
    lo = {cornerA.x < cornerB.x ? cornerA.x : cornerB.x, cornerA.y < cornerB.y ? cornerA.y : cornerB.y,
          cornerA.z < cornerB.z ? cornerA.z : cornerB.z};
    hi = {cornerA.x < cornerB.x ? cornerB.x : cornerA.x, cornerA.y < cornerB.y ? cornerB.y : cornerA.y,
          cornerA.z < cornerB.z ? cornerB.z : cornerA.z};
    lo.SnapToGridInPlace(cellSize, false);
    hi.SnapToGridInPlace(cellSize, false);
    res = {AxisCells(lo.x, hi.x, cellSize), AxisCells(lo.y, hi.y, cellSize), AxisCells(lo.z, hi.z, cellSize)};
    // Corners that are not finite, or a box of more cells than a resolution holds.
    if (res.x < 1 || res.y < 1 || res.z < 1 || !std::isfinite(lo.x) || !std::isfinite(lo.y) || !std::isfinite(lo.z))
        return false;
    hi = {lo.x + float(res.x) * cellSize, lo.y + float(res.y) * cellSize, lo.z + float(res.z) * cellSize};
    return true;
}

int KSVGrid::Set(const KSVVector3f& cornerA, const KSVVector3f& cornerB, float newCellSize,
                 m_enum_bitDepths depth, const char* newName, m_enum_init init, float value,
                 KSVInterpolation::m_enum_type interpolation, bool headerOnly)
{
    if (!(newCellSize > 0.0f) || std::isinf(newCellSize)) {
        Clear();
        return ksverr::kCellSizeNotPositive;
    }
    if (init < initNone || init > initResample) return 0;

    KSVVector3f lo, hi;
    KSVVector3i res;
    if (!ksvgrid::CornerLayout(cornerA, cornerB, newCellSize, lo, hi, res)) {
        Clear();
        return ksverr::kIllegalParameter;
    }

    int code = 0;
    switch (init) {
    case initNone:
    case initZero: code = Set(res, depth, newName, init == initZero, headerOnly); break;
    case initValue:
        code = Set(res, depth, newName, false, headerOnly);
        if (code == 0 && cells) {
            // New contents: lists and levels of the old ones no longer hold.
            CwcFree(true, true, true);
            MipgridsClear();
            Put(value, nullptr);
        }
        break;
    case initResample:
        if (headerOnly) {
            Clear();
            return ksverr::kIllegalCombination;
        }
        if (!cells) {
            code = Set(res, depth, newName, true, false);
            break;
        }
        if (newCellSize == cellSize && lo == boxMin && hi == boxMax && res == resolution) {
            if (depth == bitDepth) return 0;
            // The same layout in another storage width: the cells convert in
            // place (a resampling at equal layout reads them one to one).
            if (!ksvgrid::ValidDepth(depth)) {
                Clear();
                return ksverr::kIllegalParameter;
            }
            if (!PutBitDepth(depth)) {
                Clear();
                return ksverr::kMemory;
            }
            ksvgrid::CopyName(name, newName);
            return 0;
        }
        {
            // The old contents are poured into a fresh grid of the new layout
            // (cells this grid's box does not reach stay 0), which then
            // replaces this grid.
            KSVGrid fresh;
            fresh.threadingMode = threadingMode;
            fresh.threadingThreshold = threadingThreshold;
            code = fresh.Set(res, depth, newName, true, false);
            if (code == 0) {
                fresh.cellSize = newCellSize;
                fresh.invCellSize = 1.0f / newCellSize;
                fresh.boxMin = lo;
                fresh.boxMax = hi;
                code = fresh.MathInPlace(*this, 1.0f, mathBlend, interpolation, false, 0.0f);
            }
            if (code != 0) {
                Clear();
                return code;
            }
            TakeOver(*this, fresh);
            return 0;
        }
    default: return 0;
    }
    if (code != 0) {
        Clear();
        return code;
    }
    cellSize = newCellSize;
    invCellSize = 1.0f / newCellSize;
    boxMin = lo;
    boxMax = hi;
    return 0;
}
