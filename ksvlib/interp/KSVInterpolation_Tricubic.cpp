// The tricubic samplers: one member per border rule and overshoot handling.
#include "ksvlib/interp/KSVInterpolation_Kernels.h"

// These are the same nine border-and-step pairings as the Catmull-Rom members, using the cubic
// steps instead. Every one runs CubicSample, so a change to a border rule or to the interior
// shortcut there reaches all of them.
KSV_INTERP_CUBIC_MEMBER(Tricubic_zero, CubicZero, StepCubic)
KSV_INTERP_CUBIC_MEMBER(Tricubic_zero_cut, CubicZero, StepCubicCut)
KSV_INTERP_CUBIC_MEMBER(Tricubic_zero_lin, CubicZero, StepCubicLin)
KSV_INTERP_CUBIC_MEMBER(Tricubic_loop, CubicLoop, StepCubic)
KSV_INTERP_CUBIC_MEMBER(Tricubic_loop_cut, CubicLoop, StepCubicCut)
KSV_INTERP_CUBIC_MEMBER(Tricubic_loop_lin, CubicLoop, StepCubicLin)
KSV_INTERP_CUBIC_MEMBER(Tricubic_hold, CubicHold, StepCubic)
KSV_INTERP_CUBIC_MEMBER(Tricubic_hold_cut, CubicHold, StepCubicCut)
KSV_INTERP_CUBIC_MEMBER(Tricubic_hold_lin, CubicHold, StepCubicLin)
