#include "ksvlib/interp/KSVInterpolation_Kernels.h"

using namespace ksvinterp_detail;

// Each body is the shared four-point sampler with its border rule and step;
// each public overload forwards to the body of its element type.
#define KSV_TRICUBIC_MEMBER(M, Border, Step)                                                                       \
    template <typename T>                                                                                \
    float KSVInterpolation::M##_privateInline(const T* cells, const KSVVector3i& res, const KSVVector3f& pos) \
    {                                                                                                    \
        return CubicSample<Border, Step>(cells, res, pos);                                               \
    }                                                                                                    \
    float KSVInterpolation::M(const float* c, const KSVVector3i& r, const KSVVector3f& p)                \
    {                                                                                                    \
        return M##_privateInline(c, r, p);                                                               \
    }                                                                                                    \
    float KSVInterpolation::M(const KSVHalf* c, const KSVVector3i& r, const KSVVector3f& p)              \
    {                                                                                                    \
        return M##_privateInline(c, r, p);                                                               \
    }                                                                                                    \
    float KSVInterpolation::M(const char* c, const KSVVector3i& r, const KSVVector3f& p)                 \
    {                                                                                                    \
        return M##_privateInline(c, r, p);                                                               \
    }

KSV_TRICUBIC_MEMBER(Tricubic_zero, CubicZero, StepCubic)
KSV_TRICUBIC_MEMBER(Tricubic_zero_cut, CubicZero, StepCubicCut)
KSV_TRICUBIC_MEMBER(Tricubic_zero_lin, CubicZero, StepCubicLin)
KSV_TRICUBIC_MEMBER(Tricubic_loop, CubicLoop, StepCubic)
KSV_TRICUBIC_MEMBER(Tricubic_loop_cut, CubicLoop, StepCubicCut)
KSV_TRICUBIC_MEMBER(Tricubic_loop_lin, CubicLoop, StepCubicLin)
KSV_TRICUBIC_MEMBER(Tricubic_hold, CubicHold, StepCubic)
KSV_TRICUBIC_MEMBER(Tricubic_hold_cut, CubicHold, StepCubicCut)
KSV_TRICUBIC_MEMBER(Tricubic_hold_lin, CubicHold, StepCubicLin)
