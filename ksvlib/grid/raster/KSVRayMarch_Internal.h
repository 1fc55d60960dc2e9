#pragma once
// Internal to the ray marcher and the shadow tracer.
#include "ksvlib/grid/storage/KSVGrid.h"

namespace ksvmarch {

// The record of a grid's shadow marches, made from its march record P: the
// transformation with the matrix's projection column cleared, P's shadow
// settings with the density multiplier times P's primary one, colour 1 white
// and unlit, nothing else (no lights, objects, emission or self-shadow, so a
// march with it starts no other). The caller sets the maximum distance.
void MakeShadowParams(const KSVGrid::__RayMarchParams& P, KSVGrid::__RayMarchParams& S);

}  // namespace ksvmarch
