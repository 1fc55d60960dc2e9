// Kind dispatch over a bare array with the clamped border.
#include "ksvlib/interp/KSVInterpolation.h"
#include "ksvlib/interp/KSVInterpolation_Dispatch.h"

// Routes through SampleByKind with the hold border, so kind 0 (nearest) and unknown kinds return 0
// rather than a sample; callers that want nearest have to sample it themselves.
template <typename T>
float KSVInterpolation::TriInterpolation_hold(const T* cells, const KSVVector3i& res, const KSVVector3f& pos,
                                              m_enum_type type)
{
    return ksvinterp::SampleByKind<ksvinterp::Border::hold>(cells, res, pos, type);
}

// Only float and KSVHalf are instantiated here, so any other element type needs its own
// instantiation.
template float KSVInterpolation::TriInterpolation_hold<float>(const float*, const KSVVector3i&, const KSVVector3f&,
                                                              m_enum_type);
template float KSVInterpolation::TriInterpolation_hold<KSVHalf>(const KSVHalf*, const KSVVector3i&,
                                                                const KSVVector3f&, m_enum_type);
