/*
 * Numeric kinds a numeric attribute can be created with.
 */
#pragma once
class MFnNumericData
{
public:
    enum Type
    {
        kInvalid = 0,
        kBoolean,
        kShort,
        kInt,
        kFloat,
        kDouble
    };
};
