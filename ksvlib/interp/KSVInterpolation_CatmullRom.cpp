// The Catmull-Rom samplers: one member per border rule and overshoot handling.
#include "ksvlib/interp/KSVInterpolation_Kernels.h"

// Each line pairs one border rule with one Catmull-Rom step: CubicZero reads 0 outside the array,
// CubicLoop wraps the position and CubicHold clamps indices to the edge. The macro gives each
// member float, KSVHalf and char overloads over the shared CubicSample body.
KSV_INTERP_CUBIC_MEMBER(TriCatmullRom_zero, CubicZero, StepCatmullRom)
KSV_INTERP_CUBIC_MEMBER(TriCatmullRom_zero_cut, CubicZero, StepCatmullRomCut)
KSV_INTERP_CUBIC_MEMBER(TriCatmullRom_zero_lin, CubicZero, StepCatmullRomLin)
KSV_INTERP_CUBIC_MEMBER(TriCatmullRom_loop, CubicLoop, StepCatmullRom)
KSV_INTERP_CUBIC_MEMBER(TriCatmullRom_loop_cut, CubicLoop, StepCatmullRomCut)
KSV_INTERP_CUBIC_MEMBER(TriCatmullRom_loop_lin, CubicLoop, StepCatmullRomLin)
KSV_INTERP_CUBIC_MEMBER(TriCatmullRom_hold, CubicHold, StepCatmullRom)
KSV_INTERP_CUBIC_MEMBER(TriCatmullRom_hold_cut, CubicHold, StepCatmullRomCut)
KSV_INTERP_CUBIC_MEMBER(TriCatmullRom_hold_lin, CubicHold, StepCatmullRomLin)
