// Every float setting a build reads is a finite number: a NaN passes every
// clamp of the check and an infinity turns into a clamp's bound, and either
// gives an empty or broken mesh without a word. CheckAndFix refuses them
// with the code of the group the setting belongs to.
#include <cmath>
#include <initializer_list>

#include "ksvlib/particles/KSVPolygonizer_Bounds.h"

namespace ksvpoly {

namespace {

bool Finite(std::initializer_list<double> values)
{
    for (const double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

bool Finite(const KSVVector3f& v) { return Finite({v.x, v.y, v.z}); }

}  // namespace

int NonFiniteSettings(const KSVPolygonizer& p, int* codes, int capacity)
{
    int found = 0;
    auto check = [&](bool finite, int code) {
        if (!finite && found < capacity) codes[found++] = code;
    };
    check(Finite({p.pzIsoValue, p.pzGradientStep, p.pzNormalBlur, p.pzBlur, p.pzWeldFactor}),
          ksverr::kPolygonizerSurfacingNotFinite);
    check(Finite(p.roMin) && Finite(p.roMax), ksverr::kPolygonizerRegionNotFinite);
    check(Finite({p.dnStrength, p.dnPower, p.dnRadiusFactor}), ksverr::kPolygonizerDenoiseNotFinite);
    check(Finite({p.pcaPower, p.pcaRadiusFactor, p.pcaWeightThreshold, p.pcaMinRatio, p.pcaMaxStretch}) &&
              Finite(p.pcaAxisA) && Finite(p.pcaAxisB),
          ksverr::kPolygonizerAnisotropyNotFinite);
    const float* w = p.smoothWeights;
    const float* a = p.smoothAngles;
    check(Finite({p.closeHolesValue, p.smoothAmount, w[0], w[1], w[2], a[0], a[1], a[2], p.quadAngles[0],
                  p.quadAngles[1], p.pcaNormalsAmount, p.pcaNormalsDistance, p.pcaNormalsFactor, p.pcaNormalsParamA,
                  p.pcaNormalsParamB}),
          ksverr::kPolygonizerFinishingNotFinite);
    const KSVPolygonizer::m_struct_mpProperty& m = p.mppDefault;
    check(!(m.flags & 1) || Finite({m.samplesPerCell, m.velocityScale, m.offset, m.shrink}),
          ksverr::kPolygonizerStreakDefaultNotFinite);
    return found;
}

}  // namespace ksvpoly
