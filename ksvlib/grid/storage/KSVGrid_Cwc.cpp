// Cells with content: lists of the cells that hold a value.
#include "ksvlib/grid/storage/KSVGrid.h"

void KSVGrid::CwcFree(bool indices, bool cellIndices, bool positions)
{
    if (indices) ksvmem::Free(memory, cwcIndices);
    if (cellIndices) ksvmem::Free(memory, cwcCellIndices);
    if (positions) ksvmem::Free(memory, cwcPositions);
    if (!cwcIndices && !cwcCellIndices && !cwcPositions) cwcCount = 0;
}
