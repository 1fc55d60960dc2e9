#pragma once
// A grid plane named by the two axes it keeps; the third axis is the one it
// cuts across.
enum ksv_enum_planes : int
{
    ksv_planeXY = 0,  // across z
    ksv_planeYZ = 1,  // across x
    ksv_planeXZ = 2   // across y
};
