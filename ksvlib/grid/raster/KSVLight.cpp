/*
 * Works out how strongly a light reaches a point and the cosine at which it strikes a surface
 * there. The point-taking overloads form the offset from the light's position and its length, then
 * defer to the offset overloads. Point and spot intensities both go through DistanceFalloff, with
 * the spot's cone factor passed in.
 */
#include "ksvlib/grid/raster/KSVLight.h"

#include <cmath>

namespace {

// Distance rule of point and spot lights, the cone factor k applied where it
// stands in each branch.
float DistanceFalloff(const KSVLight& L, float d, float k, bool spot)
{
    const float I = L.intensity;
    if (L.windowOn) {
        if (d >= L.windowEnd) return 0.0f;
        if (d <= L.windowStart) return spot ? k * I : I;
        if (L.decayOn && !L.linearDecay) {
            // Window ramp raised to the decay exponent, e.g. start 2, end 4, factor 0.5, d 3: base
            // 0.5, exponent 2 gives 0.25·I.
            const float r = static_cast<float>(std::pow(static_cast<double>((L.windowEnd - d) * L.windowRampFactor),
                                                        static_cast<double>(L.decayExponent)));
            return spot ? k * r * I : r * I;
        }
        const float r = (L.windowEnd - d) * L.windowRampFactor;
        return spot ? r * k * I : r * I;
    }
    if (L.decayOn) {
        // max(d, 1) keeps a NaN distance NaN.
        const float m = d < 1.0f ? 1.0f : d;
        if (L.linearDecay) {
            if (spot) return k / (1.0f > d ? 1.0f : d) * I;
            return d < 1.0f ? I : I / d;
        }
        // Distances under 1 use 1, so decay never lifts intensity above I; d 2, exponent 2 gives
        // I/4.
        const float p = static_cast<float>(std::pow(static_cast<double>(m), static_cast<double>(L.decayExponent)));
        return spot ? k / p * I : I / p;
    }
    return spot ? k * I : I;
}

}  // namespace

float KSVLight::GetIntensity(const KSVVector3f& offset, float d) const
{
    if (intensity == 0.0f) return 0.0f;
    if (type == typePoint) return DistanceFalloff(*this, d, 1.0f, false);
    if (type == typeSpot) {
        // A zero distance would divide by zero in the cone cosine below.
        if (d < 1e-15f) return 0.0f;
        const float c = offset.Dot(spotAxis) / d;
        if (c <= coneOuterCos) return 0.0f;
        // Linear from 0 at the outer cosine to 1 at the inner: inner 0.9, outer 0.7, factor 5, c
        // 0.8 gives 0.5.
        const float k = c >= coneInnerCos ? 1.0f : (c - coneInnerCos) * coneRampFactor + 1.0f;
        return DistanceFalloff(*this, d, k, true);
    }
    return intensity;
}

float KSVLight::GetIntensity(const KSVVector3f& point) const
{
    if (intensity == 0.0f) return 0.0f;
    if (type != typePoint && type != typeSpot) return intensity;
    const KSVVector3f offset = point - position;
    return GetIntensity(offset, offset.Length());
}

float KSVLight::GetIncidence(const KSVVector3f& offset, float d, const KSVVector3f& normal) const
{
    if (type == typeDistant) return normal.Dot(directionToLight);
    if (type != typePoint && type != typeSpot) return 0.0f;
    if (d < 1e-15f) return 0.0f;  // a NaN distance passes
    // The offset runs from light to point, so a normal facing the light gives a positive cosine.
    return -normal.Dot(offset) / d;
}

float KSVLight::GetIncidence(const KSVVector3f& point, const KSVVector3f& normal) const
{
    const KSVVector3f offset = point - position;
    return GetIncidence(offset, offset.Length(), normal);
}
