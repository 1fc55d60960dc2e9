// Mip levels: coarser copies of a grid owned by it.
#include "ksvlib/grid/storage/KSVGrid.h"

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
