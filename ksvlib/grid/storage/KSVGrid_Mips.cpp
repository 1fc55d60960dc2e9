// Mip levels: coarser copies of a grid owned by it. Level k has twice the
// cell size of level k - 1, its box is the grid's own box grown by 1 % of the
// level's cell size (never the parent level's box, so rounding does not creep
// from level to level), and its cells are the volume mean of its parent's.
#include <new>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

namespace {

constexpr int kMaxLevels = 10;

// Corners and cell size of the level whose parent has cell size `parentSize`.
void LevelCorners(const KSVGrid& g, float parentSize, KSVVector3f& a, KSVVector3f& b, float& size)
{
    size = 2.0f * parentSize;
    const float m = 0.01f * size;
    a = {g.boxMin.x - m, g.boxMin.y - m, g.boxMin.z - m};
    b = {g.boxMax.x + m, g.boxMax.y + m, g.boxMax.z + m};
}

// Whether `level` has the layout the two-corner Set gives for a, b, size.
bool HasLayout(const KSVGrid& level, const KSVVector3f& a, const KSVVector3f& b, float size)
{
    KSVVector3f lo, hi;
    KSVVector3i res;
    if (!ksvgrid::CornerLayout(a, b, size, lo, hi, res)) return false;
    return level.boxMin == lo && level.boxMax == hi && level.cellSize == size;
}

}  // namespace

int KSVGrid::MipgridsClear()
{
    if (mipgrids) {
        for (int32_t i = 0; i < mipgridCount; ++i) mipgrids[i].~KSVGrid();
        ksvmem::FreeBlock(memory, mipgrids);
    }
    mipgrids = nullptr;
    mipgridCount = 0;
    return 0;
}

int KSVGrid::MipgridsCreate(int count, bool keep)
{
    if (!cells) return ksverr::kInvalidState;
    if (count <= 0) return MipgridsClear();
    if (count > kMaxLevels) count = kMaxLevels;

    if (!keep) {
        MipgridsClear();
        mipgrids = ksvmem::AllocZero<KSVGrid>(memory, count);
        if (!mipgrids) return ksverr::kMemory;
        for (int i = 0; i < count; ++i) new (&mipgrids[i]) KSVGrid();
    } else {
        const int old = mipgrids ? mipgridCount : 0;
        for (int i = count; i < old; ++i) mipgrids[i].~KSVGrid();
        const int kept = old < count ? old : count;
        mipgridCount = kept;
        // A level record holds only pointers to blocks of its own, so the
        // records move with the array block.
        void* block = mipgrids;
        int64_t bytes = 0;
        if (!ksvmem::ArrayBytes(count, sizeof(KSVGrid), &bytes) || !ksvmem::Realloc(memory, &block, bytes)) {
            MipgridsClear();
            return ksverr::kMemory;
        }
        mipgrids = static_cast<KSVGrid*>(block);
        for (int i = kept; i < count; ++i) new (&mipgrids[i]) KSVGrid();
    }
    mipgridCount = count;

    for (int i = 0; i < count; ++i) {
        KSVGrid& level = mipgrids[i];
        const KSVGrid& parent = i == 0 ? *this : mipgrids[i - 1];
        level.threadingMode = threadingMode;
        level.threadingThreshold = threadingThreshold;
        KSVVector3f a, b;
        float size;
        LevelCorners(*this, parent.cellSize, a, b, size);
        if (keep && level.cells && level.bitDepth == parent.bitDepth && HasLayout(level, a, b, size)) continue;
        const int code = level.Set(a, b, size, parent.bitDepth, nullptr, initZero, 0.0f,
                                   KSVInterpolation::INTERPOLATION_LINEAR, false);
        if (code != 0) {
            MipgridsClear();
            return code;
        }
        level.MathInPlace(parent, 1.0f, mathBlend, KSVInterpolation::INTERPOLATION_LINEAR, false, 0.0f);
    }
    return 0;
}

bool KSVGrid::MipgridsValid() const
{
    if (!cells) return false;
    if (mipgridCount <= 0) return true;
    if (!mipgrids) return false;
    for (int i = 0; i < mipgridCount; ++i) {
        const KSVGrid& level = mipgrids[i];
        const KSVGrid& parent = i == 0 ? *this : mipgrids[i - 1];
        if (!level.cells || level.bitDepth != parent.bitDepth) return false;
        KSVVector3f a, b;
        float size;
        LevelCorners(*this, parent.cellSize, a, b, size);
        if (!HasLayout(level, a, b, size)) return false;
    }
    return true;
}
