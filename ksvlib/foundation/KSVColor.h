/*
 * Declares two RGBA colour types, one of 32-bit floats and one of KSVHalf values, that share cubic
 * and Catmull-Rom interpolation over four samples. The float type adds per-channel distance
 * helpers and a black-body colour lookup backed by six 512-entry tables.
 */
#pragma once
// RGBA colours of floats and of 16-bit floats.
#include "ksvlib/foundation/KSVHalf.h"

struct KSVColor4f
{
    float r, g, b, a;

    static float GetMinComponentDistance(const KSVColor4f& c0, const KSVColor4f& c1);
    static float GetMaxComponentDistance(const KSVColor4f& c0, const KSVColor4f& c1);
    // Alpha is always set to the given value, even when the result is black.
    KSVColor4f& SetFromBlackbodyTemperature(double kelvin, bool redNormalised, bool clampToOne, float alpha);
    KSVColor4f& InterpolateCubic(float t, const KSVColor4f& c0, const KSVColor4f& c1, const KSVColor4f& c2,
                                 const KSVColor4f& c3);
    KSVColor4f& InterpolateCatmullRom(float t, const KSVColor4f& c0, const KSVColor4f& c1, const KSVColor4f& c2,
                                      const KSVColor4f& c3);

    // Black-body colour from 1000 K (row 0) to 10000 K (row 511) in steps of
    // 9000/511 K: plain, and with green and blue divided by red.
    static const float _blackbody1000Kto10000K_R________[512];
    static const float _blackbody1000Kto10000K_G________[512];
    static const float _blackbody1000Kto10000K_B________[512];
    static const float _blackbody1000Kto10000K_R_normRed[512];
    static const float _blackbody1000Kto10000K_G_normRed[512];
    static const float _blackbody1000Kto10000K_B_normRed[512];
};

// Its interpolations use the same per-channel kernels as KSVColor4f, with each result stored back
// as a half.
struct KSVColor4h
{
    KSVHalf r, g, b, a;

    KSVColor4h& InterpolateCubic(float t, const KSVColor4h& c0, const KSVColor4h& c1, const KSVColor4h& c2,
                                 const KSVColor4h& c3);
    KSVColor4h& InterpolateCatmullRom(float t, const KSVColor4h& c0, const KSVColor4h& c1, const KSVColor4h& c2,
                                      const KSVColor4h& c3);
};

// These checks require packed channels with no padding: four 4-byte floats and four 2-byte halves.
static_assert(sizeof(KSVColor4f) == 16, "KSVColor4f layout");
static_assert(sizeof(KSVColor4h) == 8, "KSVColor4h layout");
