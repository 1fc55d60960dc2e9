#include "ksvlib/interp/KSVInterpolation_Kernels.h"

using namespace ksvinterp_detail;

// Each body is the shared four-point sampler with its border rule and step;
// each public overload forwards to the body of its element type.
#define KSV_CATMULLROM_MEMBER(M, Border, Step)                                                                       \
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

KSV_CATMULLROM_MEMBER(TriCatmullRom_zero, CubicZero, StepCatmullRom)
KSV_CATMULLROM_MEMBER(TriCatmullRom_zero_cut, CubicZero, StepCatmullRomCut)
KSV_CATMULLROM_MEMBER(TriCatmullRom_zero_lin, CubicZero, StepCatmullRomLin)
KSV_CATMULLROM_MEMBER(TriCatmullRom_loop, CubicLoop, StepCatmullRom)
KSV_CATMULLROM_MEMBER(TriCatmullRom_loop_cut, CubicLoop, StepCatmullRomCut)
KSV_CATMULLROM_MEMBER(TriCatmullRom_loop_lin, CubicLoop, StepCatmullRomLin)
KSV_CATMULLROM_MEMBER(TriCatmullRom_hold, CubicHold, StepCatmullRom)
KSV_CATMULLROM_MEMBER(TriCatmullRom_hold_cut, CubicHold, StepCatmullRomCut)
KSV_CATMULLROM_MEMBER(TriCatmullRom_hold_lin, CubicHold, StepCatmullRomLin)
