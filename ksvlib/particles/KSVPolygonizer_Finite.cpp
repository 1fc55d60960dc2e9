// Every float setting a build reads is a finite number: a NaN passes every
// clamp of the check and an infinity turns into a clamp's bound, and either
// gives an empty or broken mesh without a word. CheckAndFix refuses them
// with the code of the group the setting belongs to, its line naming the
// setting.
#include <cmath>
#include <initializer_list>

#include "ksvlib/particles/KSVPolygonizer_Bounds.h"

namespace ksvpoly {

namespace {

struct Setting
{
    const char* name;
    double value;
};

}  // namespace

int NonFiniteSettings(const KSVPolygonizer& p, NonFinite* found, int capacity)
{
    int count = 0;
    // One refusal a group, naming its first setting that is not finite.
    auto check = [&](int code, std::initializer_list<Setting> settings) {
        for (const Setting& s : settings)
            if (!std::isfinite(s.value)) {
                if (count < capacity) found[count++] = {code, s.name};
                return;
            }
    };
    // The field as the caller spells it, and its value.
#define KSV_SETTING(field) Setting{#field, double(p.field)}
#define KSV_VECTOR(field) KSV_SETTING(field.x), KSV_SETTING(field.y), KSV_SETTING(field.z)
    check(ksverr::kPolygonizerSurfacingNotFinite,
          {KSV_SETTING(pzIsoValue), KSV_SETTING(pzMaxCoreSeconds), KSV_SETTING(pzGradientStep),
           KSV_SETTING(pzNormalBlur), KSV_SETTING(pzBlur), KSV_SETTING(pzWeldFactor)});
    check(ksverr::kPolygonizerRegionNotFinite, {KSV_VECTOR(roMin), KSV_VECTOR(roMax)});
    check(ksverr::kPolygonizerDenoiseNotFinite,
          {KSV_SETTING(dnStrength), KSV_SETTING(dnPower), KSV_SETTING(dnRadiusFactor)});
    check(ksverr::kPolygonizerAnisotropyNotFinite,
          {KSV_SETTING(pcaPower), KSV_SETTING(pcaRadiusFactor), KSV_SETTING(pcaWeightThreshold),
           KSV_SETTING(pcaMinRatio), KSV_SETTING(pcaMaxStretch), KSV_VECTOR(pcaAxisA), KSV_VECTOR(pcaAxisB)});
    check(ksverr::kPolygonizerFinishingNotFinite,
          {KSV_SETTING(closeHolesValue), KSV_SETTING(smoothAmount), KSV_SETTING(smoothWeights[0]),
           KSV_SETTING(smoothWeights[1]), KSV_SETTING(smoothWeights[2]), KSV_SETTING(smoothAngles[0]),
           KSV_SETTING(smoothAngles[1]), KSV_SETTING(smoothAngles[2]), KSV_SETTING(quadAngles[0]),
           KSV_SETTING(quadAngles[1]), KSV_SETTING(pcaNormalsAmount), KSV_SETTING(pcaNormalsDistance),
           KSV_SETTING(pcaNormalsFactor), KSV_SETTING(pcaNormalsParamA), KSV_SETTING(pcaNormalsParamB)});
    if (p.mppDefault.flags & 1)
        check(ksverr::kPolygonizerStreakDefaultNotFinite,
              {KSV_SETTING(mppDefault.samplesPerCell), KSV_SETTING(mppDefault.velocityScale),
               KSV_SETTING(mppDefault.offset), KSV_SETTING(mppDefault.shrink)});
#undef KSV_VECTOR
#undef KSV_SETTING
    return count;
}

const char* RefusedField(const KSVPolygonizer& p, int code)
{
    if (code < ksverr::kPolygonizerSurfacingNotFinite || code > ksverr::kPolygonizerStreakDefaultNotFinite)
        return nullptr;
    NonFinite found[8];
    const int count = NonFiniteSettings(p, found, 8);
    for (int k = 0; k < count; ++k)
        if (found[k].code == code) return found[k].field;
    return nullptr;
}

}  // namespace ksvpoly
