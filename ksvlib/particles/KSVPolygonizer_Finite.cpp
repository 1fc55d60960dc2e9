// Every float setting a build reads is a finite number: a NaN passes every
// clamp of the check and an infinity turns into a clamp's bound, and either
// gives an empty or broken mesh without a word. CheckAndFix refuses them
// with the code of the group the setting belongs to, its line naming the
// setting.
#include <cmath>

#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Fields.h"

namespace ksvpoly {

namespace {

// The first field of the list whose refusal is `code` and whose value is not
// a finite number, as the caller spells it; null when there is none. The
// streak default is read only while its bit is set.
const char* FirstNonFinite(const KSVPolygonizer& p, int code)
{
    if (code == ksverr::kPolygonizerStreakDefaultNotFinite && !(p.mppDefault.flags & 1)) return nullptr;
#define KSV_FIELD(field, stage, finite) \
    if ((finite) == code && !std::isfinite(double(p.field))) return #field;
    KSV_POLYGONIZER_FIELDS(KSV_FIELD)
#undef KSV_FIELD
    return nullptr;
}

}  // namespace

int NonFiniteSettings(const KSVPolygonizer& p, NonFinite* found, int capacity)
{
    int count = 0;
    // One refusal a group, naming its first setting that is not finite.
    for (int code = ksverr::kPolygonizerSurfacingNotFinite; code <= ksverr::kPolygonizerStreakDefaultNotFinite; ++code) {
        const char* field = FirstNonFinite(p, code);
        if (field && count < capacity) found[count++] = {code, field};
    }
    return count;
}

const char* RefusedField(const KSVPolygonizer& p, int code)
{
    if (code < ksverr::kPolygonizerSurfacingNotFinite || code > ksverr::kPolygonizerStreakDefaultNotFinite)
        return nullptr;
    return FirstNonFinite(p, code);
}

}  // namespace ksvpoly
