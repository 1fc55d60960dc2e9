// Set by corners: the box spanned by two corners, snapped to the cell size,
// with the cells allocated or reused through Set by resolution and filled by
// an init mode.
#include <climits>
#include <cmath>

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

}  // namespace

int KSVGrid::Set(const KSVVector3f& cornerA, const KSVVector3f& cornerB, float newCellSize,
                 m_enum_bitDepths depth, const char* newName, m_enum_init init, float value,
                 KSVInterpolation::m_enum_type interpolation, bool headerOnly)
{
    (void)interpolation;
    // A NaN or infinite cell size cannot lay out a box either.
    if (!(newCellSize > 0.0f) || std::isinf(newCellSize)) {
        Clear();
        return ksverr::kCellSizeNotPositive;
    }
    if (init < initNone || init > initResample) return 0;

    KSVVector3f lo{cornerA.x < cornerB.x ? cornerA.x : cornerB.x, cornerA.y < cornerB.y ? cornerA.y : cornerB.y,
                   cornerA.z < cornerB.z ? cornerA.z : cornerB.z};
    KSVVector3f hi{cornerA.x < cornerB.x ? cornerB.x : cornerA.x, cornerA.y < cornerB.y ? cornerB.y : cornerA.y,
                   cornerA.z < cornerB.z ? cornerB.z : cornerA.z};
    lo.SnapToGridInPlace(newCellSize, false);
    hi.SnapToGridInPlace(newCellSize, false);
    const KSVVector3i res{AxisCells(lo.x, hi.x, newCellSize), AxisCells(lo.y, hi.y, newCellSize),
                          AxisCells(lo.z, hi.z, newCellSize)};
    // Corners that are not finite, or a box of more cells than a resolution holds.
    if (res.x < 1 || res.y < 1 || res.z < 1 || !std::isfinite(lo.x) || !std::isfinite(lo.y) ||
        !std::isfinite(lo.z)) {
        Clear();
        return ksverr::kIllegalParameter;
    }
    hi = {lo.x + float(res.x) * newCellSize, lo.y + float(res.y) * newCellSize, lo.z + float(res.z) * newCellSize};

    int code = 0;
    switch (init) {
    case initNone:
    case initZero: code = Set(res, depth, newName, init == initZero, headerOnly); break;
    case initValue:
        code = Set(res, depth, newName, false, headerOnly);
        if (code == 0 && cells) Put(value, nullptr);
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
        // Resampling into another layout goes through the grid math; until it
        // is there this init is not supported and leaves the grid as it was.
        return 0;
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
