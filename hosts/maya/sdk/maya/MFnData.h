/*
 * Data kinds a typed attribute can be created with.
 */
#pragma once
class MFnData
{
public:
    enum Type
    {
        kInvalid = 0,
        kNumeric,
        kString,
        kMesh
    };
};
