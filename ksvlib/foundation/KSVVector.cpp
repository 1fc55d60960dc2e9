// Out-of-line operations of the vector types: grid snapping, interpolation
// and the point-in-box test.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVScalarInterp.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVVector.h"

namespace {

// Rounds halves away from zero through a 32-bit integer. A quotient outside
// that range (or NaN) has no integer; the component is then left as it was.
float SnapComponent(float v, double inv, double cell, bool toCentre)
{
    // q is the coordinate measured in cells.
    const double q = v * inv;
    // Centre snapping floors, then adds half a cell: with cell 1, 2.3 gives 2.5 and -0.2 gives
    // -0.5.
    if (toCentre) return static_cast<float>((std::floor(q) + 0.5) * cell);
    // Halves go away from zero, so q = 2.5 gives 3 and -2.5 gives -3 after the truncating cast.
    const double r = q > 0.0 ? q + 0.5 : q - 0.5;
    // The open bounds keep the truncation within int32, and the negated form also rejects NaN.
    if (!(r > -2147483649.0 && r < 2147483648.0)) return v;
    return static_cast<float>(static_cast<int32_t>(r) * cell);
}

// Each component through the scalar kernel F, rounded once (float and half
// vectors alike).
template <ksvinterp::Kernel F, typename V>
V& InterpolateXYZ(V& out, float t, const V& p0, const V& p1, const V& p2, const V& p3)
{
    out.x = ksvinterp::Channel<F>(t, p0.x, p1.x, p2.x, p3.x);
    out.y = ksvinterp::Channel<F>(t, p0.y, p1.y, p2.y, p3.y);
    out.z = ksvinterp::Channel<F>(t, p0.z, p1.z, p2.z, p3.z);
    return out;
}

}  // namespace

KSVVector3f& KSVVector3f::SnapToGridInPlace(double cellSize, bool toCellCentre)
{
    // A cell size that is zero, negative or NaN leaves the vector unchanged.
    if (!(cellSize > 0.0)) return *this;
    // The inverse is computed once and shared by all three components.
    const double inv = 1.0 / cellSize;
    x = SnapComponent(x, inv, cellSize, toCellCentre);
    y = SnapComponent(y, inv, cellSize, toCellCentre);
    z = SnapComponent(z, inv, cellSize, toCellCentre);
    return *this;
}

KSVVector3f& KSVVector3f::InterpolateCubic(float t, const KSVVector3f& p0, const KSVVector3f& p1,
                                           const KSVVector3f& p2, const KSVVector3f& p3)
{
    return InterpolateXYZ<ksvinterp::Cubic>(*this, t, p0, p1, p2, p3);
}

KSVVector3f& KSVVector3f::InterpolateCatmullRom(float t, const KSVVector3f& p0, const KSVVector3f& p1,
                                                const KSVVector3f& p2, const KSVVector3f& p3)
{
    return InterpolateXYZ<ksvinterp::CatmullRom>(*this, t, p0, p1, p2, p3);
}

bool KSVVector3f::IsInsideBox(const KSVMatrix4f& box, unsigned char isInverse) const
{
    KSVMatrix4f inv = box;
    // With isInverse zero the box matrix is inverted here, and a singular box gives false. The
    // point is then mapped by the inverse and must land in the cube [-1, 1] on every axis.
    if (!isInverse && !inv.InvertInPlace()) return false;
    // w comes from entries m3, m7, m11 and m15 and divides each coordinate. A w of 0 gives an
    // infinity or NaN, and the negated range tests reject both.
    const float w = x * inv.m3 + y * inv.m7 + z * inv.m11 + inv.m15;
    const float X = (x * inv.m0 + y * inv.m4 + z * inv.m8 + inv.m12) / w;
    // Each axis returns early, so Y and Z are not computed once X is out of range.
    if (!(X >= -1.0f && X <= 1.0f)) return false;
    const float Y = (x * inv.m1 + y * inv.m5 + z * inv.m9 + inv.m13) / w;
    if (!(Y >= -1.0f && Y <= 1.0f)) return false;
    const float Z = (x * inv.m2 + y * inv.m6 + z * inv.m10 + inv.m14) / w;
    return Z >= -1.0f && Z <= 1.0f;
}

KSVVector3h& KSVVector3h::InterpolateCubic(float t, const KSVVector3h& p0, const KSVVector3h& p1,
                                           const KSVVector3h& p2, const KSVVector3h& p3)
{
    return InterpolateXYZ<ksvinterp::Cubic>(*this, t, p0, p1, p2, p3);
}

KSVVector3h& KSVVector3h::InterpolateCatmullRom(float t, const KSVVector3h& p0, const KSVVector3h& p1,
                                                const KSVVector3h& p2, const KSVVector3h& p3)
{
    return InterpolateXYZ<ksvinterp::CatmullRom>(*this, t, p0, p1, p2, p3);
}

bool KSVVector3h::IsInsideBox(const KSVMatrix4f& box, unsigned char isInverse) const
{
    KSVMatrix4f inv = box;
    if (!isInverse && !inv.InvertInPlace()) return false;
    // The half components are widened to float once, so the products below run in float.
    const float px = x.ToFloat(), py = y.ToFloat(), pz = z.ToFloat();
    // Half precision throughout: each sum and each quotient is rounded to a half.
    const auto half = [](float f) { return KSVHalf(f).ToFloat(); };
    const float w = half(px * inv.m3 + py * inv.m7 + pz * inv.m11 + inv.m15);
    const float xs = half(px * inv.m0 + py * inv.m4 + pz * inv.m8 + inv.m12);
    const float ys = half(px * inv.m1 + py * inv.m5 + pz * inv.m9 + inv.m13);
    const float zs = half(px * inv.m2 + py * inv.m6 + pz * inv.m10 + inv.m14);
    // The quotient is taken in float and only then rounded to half.
    const float X = half(xs / w);
    if (!(X >= -1.0f && X <= 1.0f)) return false;
    const float Y = half(ys / w);
    if (!(Y >= -1.0f && Y <= 1.0f)) return false;
    const float Z = half(zs / w);
    return Z >= -1.0f && Z <= 1.0f;
}
