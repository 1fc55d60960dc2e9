// Layout and lifetime of a grid: Set by resolution, Set from another grid,
// Copy, Clear, PutBitDepth and PutCorners.
#include "ksvlib/grid/storage/KSVGrid.h"

#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// The region pass forms its in-slice offset in 32 bits: slices of 2^31 cells
// and more are refused.
constexpr int64_t kMaxSliceCells = int64_t(1) << 31;

// Converts n cells of depth S into depth D within one block. Cells are moved
// through memcpy: both widths share the block.
template <int D, int S>
void ConvertInPlace(void* block, int64_t n, bool backwards)
{
    char* p = static_cast<char*>(block);
    auto one = [p](int64_t i) {
        CellT<S> v;
        std::memcpy(&v, p + i * S, S);
        const CellT<D> r = Cell<D>::Store(Cell<S>::Read(v));
        std::memcpy(p + i * D, &r, D);
    };
    if (backwards)
        for (int64_t i = n - 1; i >= 0; --i) one(i);
    else
        for (int64_t i = 0; i < n; ++i) one(i);
}

}  // namespace

KSVGrid::KSVGrid(const KSVGrid& source)
{
    threadingMode = source.threadingMode;
    threadingThreshold = source.threadingThreshold;
    Set(source);
}

void KSVGrid::Clear()
{
    const int32_t mode = threadingMode;
    const int64_t threshold = threadingThreshold;
    MipgridsClear();
    ksvmem::Free(memory, cells);
    CwcFree(true, true, true);
    ksvmem::Reset(memory);
    resolution = {0, 0, 0};
    sliceXY = sliceYZ = sliceXZ = 0;
    cellCount = 0;
    bitDepth = static_cast<m_enum_bitDepths>(0);
    name[0] = 0;
    cellSize = invCellSize = 0.0f;
    boxMin = boxMax = {0.0f, 0.0f, 0.0f};
    cwcCount = 0;
    threadingMode = mode;
    threadingThreshold = threshold;
}

int KSVGrid::Set(const KSVVector3i& res, m_enum_bitDepths depth, const char* newName, bool init, bool headerOnly)
{
    if (cells && !headerOnly && res == resolution && depth == bitDepth) {
        const KSVVector3f newMax{float(res.x), float(res.y), float(res.z)};
        const bool moved = boxMin != KSVVector3f{0.0f, 0.0f, 0.0f} || boxMax != newMax;
        CopyName(name, newName);
        boxMin = {0.0f, 0.0f, 0.0f};
        boxMax = newMax;
        // Lists and mip levels that describe other contents or another box go.
        if (init || moved) {
            CwcFree(true, true, true);
            MipgridsClear();
        }
        if (init) Put(0.0f, nullptr);
        return 0;
    }

    Clear();
    if (res.x < 1 || res.y < 1 || res.z < 1 || !ValidDepth(depth)) return ksverr::kIllegalParameter;
    const int64_t xy = static_cast<int64_t>(res.x) * res.y;
    if (xy >= kMaxSliceCells) return ksverr::kIllegalParameter;
    const int64_t count = xy * res.z;
    if (!headerOnly) {
        int64_t bytes = 0;
        if (!ksvmem::ArrayBytes(count, depth, &bytes)) return ksverr::kMemory;
        cells = ksvmem::Malloc(memory, bytes);
        if (!cells) return ksverr::kMemory;
    }
    resolution = res;
    sliceXY = xy;
    sliceYZ = static_cast<int64_t>(res.y) * res.z;
    sliceXZ = static_cast<int64_t>(res.z) * res.x;
    cellCount = count;
    bitDepth = depth;
    CopyName(name, newName);
    cellSize = invCellSize = 1.0f;
    boxMin = {0.0f, 0.0f, 0.0f};
    boxMax = {float(res.x), float(res.y), float(res.z)};
    if (!headerOnly && init) Put(0.0f, nullptr);
    return 0;
}

int KSVGrid::Set(const KSVGrid& source)
{
    if (&source == this) return cells ? 0 : ksverr::kIllegalParameter;
    if (mipgrids && &source >= mipgrids && &source < mipgrids + mipgridCount) {
        // One of this grid's own levels goes with the levels this Set
        // replaces: copy it out first.
        KSVGrid level(source);
        if (!level.cells) {
            Clear();
            return ksverr::kMemory;
        }
        return Set(level);
    }
    if (!source.cells) {
        Clear();
        return ksverr::kIllegalParameter;
    }
    if (!cells || !(resolution == source.resolution) || bitDepth != source.bitDepth) {
        Clear();
        int64_t bytes = 0;
        if (!ksvmem::ArrayBytes(source.cellCount, source.bitDepth, &bytes)) return ksverr::kMemory;
        cells = ksvmem::Malloc(memory, bytes);
        if (!cells) return ksverr::kMemory;
    } else {
        // The contents are replaced: the old lists and levels no longer hold.
        CwcFree(true, true, true);
        MipgridsClear();
    }
    resolution = source.resolution;
    sliceXY = source.sliceXY;
    sliceYZ = source.sliceYZ;
    sliceXZ = source.sliceXZ;
    cellCount = source.cellCount;
    bitDepth = source.bitDepth;
    std::memcpy(name, source.name, sizeof(name));
    name[sizeof(name) - 1] = 0;
    cellSize = source.cellSize;
    invCellSize = source.invCellSize;
    boxMin = source.boxMin;
    boxMax = source.boxMax;
    CopyBytes(cells, source.cells, CellBytes(source), IsThreaded());
    // As many levels as the source has, rebuilt from the new contents.
    const int code = MipgridsCreate(source.mipgridCount, false);
    if (code != 0) {
        Clear();
        return code;
    }
    return 0;
}

int KSVGrid::Copy(const KSVGrid& source)
{
    if (!cells || !source.cells) return ksverr::kInvalidState;
    if (!(resolution == source.resolution)) return ksverr::kResolutionsDontMatch;
    if (&source == this) return 0;
    const bool threaded = IsThreaded();
    if (bitDepth == source.bitDepth && ValidDepth(bitDepth)) {
        CopyBytes(cells, source.cells, CellBytes(*this), threaded);
        return 0;
    }
    ForDepthPair(bitDepth, source.bitDepth, [&](auto D, auto S) {
        using CD = Cell<decltype(D)::value>;
        using CS = Cell<decltype(S)::value>;
        EachCellPair<decltype(D)::value, decltype(S)::value>(*this, source, threaded,
                                       [](typename CD::T& d, typename CS::T s) { d = CD::Store(CS::Read(s)); });
    });
    return 0;
}

int KSVGrid::PutBitDepth(m_enum_bitDepths depth)
{
    if (!cells) return 0;
    if (depth == bitDepth || !ValidDepth(depth) || !ValidDepth(bitDepth)) return 1;
    int64_t bytes = 0;
    if (!ksvmem::ArrayBytes(cellCount, depth, &bytes)) return 0;
    const int64_t n = cellCount;
    const bool widen = depth > bitDepth;
    if (widen && !ksvmem::Realloc(memory, &cells, bytes)) return 0;
    // In place: widening runs from the last cell to the first, so no wide value
    // lands on a narrow one not yet read; narrowing from the first. To 8-bit the
    // value is clamped before it is converted, as every 8-bit store does: large
    // values saturate and NaN gives 0.
    ForDepthPair(depth, bitDepth, [&](auto D, auto S) {
        ConvertInPlace<decltype(D)::value, decltype(S)::value>(cells, n, widen);
    });
    // A refused or failed shrink keeps the larger block.
    if (!widen) ksvmem::Realloc(memory, &cells, bytes);
    bitDepth = depth;
    return 1;
}

int KSVGrid::PutCorners(const KSVVector3f& cornerA, const KSVVector3f& cornerB)
{
    KSVVector3f lo{cornerA.x < cornerB.x ? cornerA.x : cornerB.x, cornerA.y < cornerB.y ? cornerA.y : cornerB.y,
                   cornerA.z < cornerB.z ? cornerA.z : cornerB.z};
    const KSVVector3f hi{cornerA.x < cornerB.x ? cornerB.x : cornerA.x, cornerA.y < cornerB.y ? cornerB.y : cornerA.y,
                         cornerA.z < cornerB.z ? cornerB.z : cornerA.z};
    const double s = (double(hi.x - lo.x) / resolution.x + double(hi.y - lo.y) / resolution.y +
                      double(hi.z - lo.z) / resolution.z) /
                     3.0;
    lo.SnapToGridInPlace(s, false);
    cellSize = static_cast<float>(s);
    invCellSize = cellSize > 0.0f ? 1.0f / cellSize : 0.0f;
    boxMin = lo;
    boxMax = {lo.x + float(resolution.x) * cellSize, lo.y + float(resolution.y) * cellSize,
              lo.z + float(resolution.z) * cellSize};
    return 0;
}
