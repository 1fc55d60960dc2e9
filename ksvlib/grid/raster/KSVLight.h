#pragma once
// Light source of the volume renderer: a plain record the caller fills, with
// the intensity a point receives (distance decay, distance window, spot cone)
// and the cosine of incidence on a surface. Read-only: any number of threads
// may evaluate one light.
#include <cstdint>

#include "ksvlib/foundation/KSVVector.h"

struct KSVLight
{
    enum m_enum_types : uint8_t
    {
        typePoint = 1,
        typeDistant = 2,
        typeSpot = 3  // any other type shines with its intensity everywhere
    };

    KSVVector3f position;
    float unused0[9];
    KSVVector3f spotAxis;         // unit direction a spot shines in
    KSVVector3f directionToLight; // unit direction from the scene toward a distant light
    uint8_t type;
    uint8_t windowOn;
    uint8_t decayOn;
    uint8_t linearDecay;  // set: 1/d (and a linear window ramp); clear: 1/d^exponent
    float color[3];
    float unused1;
    float intensity;       // exactly 0 makes every result 0
    float shadowStrength;  // > 0: the ray marcher traces shadows, scaled by it
    float unused2[2];
    float coneInnerCos;  // > coneOuterCos
    float coneOuterCos;
    float unused3;
    float coneRampFactor;  // 1 / (inner - outer) ends the cone ramp at the outer cosine
    float windowStart;
    float windowEnd;
    float unused4;
    float windowRampFactor;  // 1 / (end - start) makes the window ramp 1 at its start
    float decayExponent;

    // Intensity at a point given as its offset from the light and the
    // offset's length (the ray marcher has both at hand).
    float GetIntensity(const KSVVector3f& offset, float distance) const;
    float GetIntensity(const KSVVector3f& point) const;
    // Cosine of incidence on a surface with the given normal; 0 for lights
    // without a direction.
    float GetIncidence(const KSVVector3f& offset, float distance, const KSVVector3f& normal) const;
    float GetIncidence(const KSVVector3f& point, const KSVVector3f& normal) const;
};
