#pragma once
// The dense voxel grid: resolution.x * resolution.y * resolution.z cells of one
// storage width, cell (x, y, z) at linear index x + y * resX + z * resX * resY.
// Only the layout read by the mesh builders is declared so far.
#include <cstdint>

#include "ksvlib/foundation/KSVVector.h"

class KSVGrid
{
public:
    // Bytes per cell.
    enum m_enum_bitDepths : int32_t
    {
        bitDepth8 = 1,   // signed 8-bit integer
        bitDepth16 = 2,  // KSVHalf
        bitDepth32 = 4   // float
    };

    // Axis-aligned runs of cells of a voxelised solid.
    struct m_struct_hLineObject;

    void* cells = nullptr;  // cellCount * bitDepth bytes, or null for a grid without cells
    KSVVector3i resolution = {0, 0, 0};
    int64_t cellCount = 0;  // resolution.x * resolution.y * resolution.z
    m_enum_bitDepths bitDepth = static_cast<m_enum_bitDepths>(0);
};
