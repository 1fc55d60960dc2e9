/*
 * Coordinate spaces; kObject is an alias for kPreTransform.
 */
#pragma once
class MSpace
{
public:
    enum Space
    {
        kInvalid = 0,
        kTransform,
        kPreTransform,
        kPostTransform,
        kWorld,
        kObject = kPreTransform
    };
};
