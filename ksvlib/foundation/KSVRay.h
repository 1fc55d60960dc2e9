#pragma once
// Ray record: the inverse direction and its signs are stored so that slab
// tests need no divisions. Whoever builds a ray fills every field.
#include "ksvlib/foundation/KSVVector.h"

struct KSVRay
{
    KSVVector3f origin;
    KSVVector3f direction;     // unit length in eye rays; any length in box-local rays
    float length;              // |direction|; 0 makes every slab test miss
    KSVVector3f invDirection;  // 1/direction per component (infinite for 0)
    int32_t sign[3];           // 1 where the inverse component is negative

    // Fills direction, length, inverse direction and signs from d.
    void SetDirection(const KSVVector3f& d)
    {
        direction = d;
        length = d.Length();
        invDirection = KSVVector3f{1.0f / d.x, 1.0f / d.y, 1.0f / d.z};
        sign[0] = invDirection.x < 0.0f;
        sign[1] = invDirection.y < 0.0f;
        sign[2] = invDirection.z < 0.0f;
    }
};

static_assert(sizeof(KSVRay) == 52, "KSVRay layout");
