#pragma once
// An axis picked by number: 1 x, 2 y, any other value z.
enum ksv_enum_components : int
{
    ksv_componentX = 1,
    ksv_componentY = 2,
    ksv_componentZ = 3
};
