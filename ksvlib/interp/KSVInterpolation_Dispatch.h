#pragma once
// Internal: picks the sampler of an interpolation kind for one border, so
// every caller maps kinds onto kernels by the same table. Kind 0 (nearest) and
// unknown kinds give 0 here; callers that sample nearest do it themselves.
#include "ksvlib/interp/KSVInterpolation.h"

namespace ksvinterp {

enum class Border
{
    zero,
    loop,
    hold
};

template <Border B, typename T>
float SampleByKind(const T* cells, const KSVVector3i& res, const KSVVector3f& pos, KSVInterpolation::m_enum_type kind)
{
    using I = KSVInterpolation;
#define KSV_BY_BORDER(stem, suffix)                                                           \
    return B == Border::zero   ? I::stem##_zero##suffix(cells, res, pos)                      \
           : B == Border::loop ? I::stem##_loop##suffix(cells, res, pos)                      \
                               : I::stem##_hold##suffix(cells, res, pos)
    switch (kind) {
    case I::INTERPOLATION_LINEAR: KSV_BY_BORDER(Trilinear, );
    case I::INTERPOLATION_CUBIC: KSV_BY_BORDER(Tricubic, );
    case I::INTERPOLATION_CUBIC_CUT: KSV_BY_BORDER(Tricubic, _cut);
    case I::INTERPOLATION_CUBIC_LIN: KSV_BY_BORDER(Tricubic, _lin);
    case I::INTERPOLATION_CATMULLROM: KSV_BY_BORDER(TriCatmullRom, );
    case I::INTERPOLATION_CATMULLROM_CUT: KSV_BY_BORDER(TriCatmullRom, _cut);
    case I::INTERPOLATION_CATMULLROM_LIN: KSV_BY_BORDER(TriCatmullRom, _lin);
    default: return 0.0f;
    }
#undef KSV_BY_BORDER
}

}  // namespace ksvinterp
