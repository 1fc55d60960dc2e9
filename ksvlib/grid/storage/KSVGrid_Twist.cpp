// Twisting a grid about an axis: each cell takes the value the grid held
// before the call at its centre turned about the axis, by an angle blended
// between an inner and an outer angle across a band of radii, growing with the
// height along the axis and faded with it. Values are sampled from a copy of
// the cells, so the result does not depend on the order cells are visited in.
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// The per-call constants of the twist.
struct Twist
{
    KSVVector3f centre, a;  // a: the unit axis
    float A, B, k;          // inner and outer angle, angle per unit height (radians, negated)
    float C, D, F;          // inner and outer radius, 1 / band width
    float Ki, Ko;           // slopes that continue the band inward and outward
    short innerMode, outerMode;
    int radialCurve, heightCurve;
    float G, Hs, He, I;  // height fade: strength, start, end, 1 / length

    // The angle at offset d from the centre; 0 leaves the cell as it is.
    float Angle(const KSVVector3f& d) const
    {
        const float h = d.x * a.x + d.y * a.y + d.z * a.z;
        const KSVVector3f q{d.x - h * a.x, d.y - h * a.y, d.z - h * a.z};
        const float r = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
        float inner = A, outer = B, f, g;
        if (r <= C) {
            if (innerMode == 0 && r != C) return 0.0f;
            if (innerMode >= 2) inner = A + (r - C) * Ki * F * (B - A);
            f = 1.0f;
            g = 0.0f;
        } else if (r >= D) {
            if (outerMode == 0 && r != D) return 0.0f;
            if (outerMode >= 2) outer = B + (r - D) * Ko * F * (B - A);
            f = 0.0f;
            g = 1.0f;
        } else if (radialCurve == KSVGrid::falloff_none) {
            f = 1.0f;
            g = 0.0f;
        } else {
            f = FalloffCurve(radialCurve, 1.0f - (r - C) * F);
            g = 1.0f - f;
        }
        float angle = (inner + k * h) * f + (outer + k * h) * g;
        if (angle == 0.0f || G == 0.0f) return angle;
        const float ah = std::fabs(h);
        float fade;
        if (ah <= Hs) fade = 0.0f;
        else if (ah >= He) fade = 1.0f;
        else fade = heightCurve == KSVGrid::falloff_none ? 0.0f : FalloffCurve(heightCurve, (ah - Hs) * I);
        return angle * (1.0f - fade * G);
    }

    // The sample point: d turned by -angle about the axis, plus the centre.
    KSVVector3f Source(const KSVVector3f& d, float angle) const
    {
        const float c = std::cos(angle), s = std::sin(angle), e = 1.0f - c;
        return {(a.x * a.x * e + c) * d.x + (a.x * a.y * e + a.z * s) * d.y + (a.x * a.z * e - a.y * s) * d.z +
                    centre.x,
                (a.x * a.y * e - a.z * s) * d.x + (a.y * a.y * e + c) * d.y + (a.y * a.z * e + a.x * s) * d.z +
                    centre.y,
                (a.x * a.z * e + a.y * s) * d.x + (a.y * a.z * e - a.x * s) * d.y + (a.z * a.z * e + c) * d.z +
                    centre.z};
    }
};

// Slopes (inside, outside) that continue a radial curve beyond the band.
void Slopes(int curve, float& ki, float& ko)
{
    switch (curve) {
    case KSVGrid::falloff_root: ki = 0.0f, ko = 0.5f; break;
    case KSVGrid::falloff_linear: ki = 1.0f, ko = 1.0f; break;
    case KSVGrid::falloff_square: ki = 0.0f, ko = 2.0f; break;
    case KSVGrid::falloff_cube: ki = 0.0f, ko = 3.0f; break;
    default: ki = 0.0f, ko = 0.0f; break;
    }
}

}  // namespace

int KSVGrid::TwistInPlace(float strength, const KSVVector3f& centre, const KSVVector3f& axis, float innerAngle,
                          float outerAngle, float twistPerLength, float innerRadius, float outerRadius,
                          short innerMode, short outerMode, m_enum_falloffTypes radialFalloff, float axialStrength,
                          m_enum_falloffTypes axialFalloff, float axialStart, float axialEnd,
                          KSVInterpolation::m_enum_type interpolation, KSVMemory::__TemporaryMemoryStruct* temp)
{
    if (!cells) return ksverr::kInvalidState;
    if (strength == 0.0f) return 0;
    if (innerAngle == 0.0f && outerAngle == 0.0f && twistPerLength == 0.0f) return 0;
    const float len = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    if (len < 1e-15f) return ksverr::kIllegalParameter;
    const int64_t bytes = CellBytes(*this);
    if (!ValidDepth(bitDepth) || bytes < 1) return ksverr::kMemory;
    Scratch scratch(temp, memory, bytes);
    if (!scratch.data()) return ksverr::kMemory;

    const bool threaded = IsThreaded();
    CopyBytes(scratch.data(), cells, bytes, threaded);
    // The copy takes this grid's own layout, so every sample reads inside the
    // buffer at the positions the cells had.
    LentGrid copy;
    copy.LayOver(*this, bitDepth, scratch.data());
    const KSVGrid& src = copy.grid;

    Twist t;
    t.centre = centre;
    t.a = {axis.x / len, axis.y / len, axis.z / len};
    const float w = strength * -0.0174532924f;
    t.A = innerAngle * w;
    t.B = outerAngle * w;
    t.k = twistPerLength * w;
    t.C = innerRadius > 0.0f ? innerRadius : 0.0f;
    t.D = outerRadius > t.C ? outerRadius : t.C;
    t.F = t.D - t.C > 0.0f ? 1.0f / (t.D - t.C) : 1.0f;
    // A NaN strength of the height fade counts as none.
    t.G = axialStrength > 0.0f ? (axialStrength < 1.0f ? axialStrength : 1.0f) : 0.0f;
    t.Hs = axialStart > 0.0f ? axialStart : 0.0f;
    t.He = axialEnd > t.Hs ? axialEnd : t.Hs;
    t.I = t.He - t.Hs > 0.0f ? 1.0f / (t.He - t.Hs) : 1.0f;
    if (t.B - t.A == 0.0f) t.Ki = t.Ko = 0.0f;
    else Slopes(radialFalloff, t.Ki, t.Ko);
    t.innerMode = innerMode;
    t.outerMode = outerMode;
    t.radialCurve = radialFalloff;
    t.heightCurve = axialFalloff;

    ForDepth(bitDepth, [&](auto D) {
        using Cd = Cell<decltype(D)::value>;
        typename Cd::T* out = static_cast<typename Cd::T*>(cells);
        ForRegion(*this, threaded, {0, 0, 0}, {resolution.x - 1, resolution.y - 1, resolution.z - 1},
                  [&](const CellAt& c) {
                      const KSVVector3f d{c.centre.x - centre.x, c.centre.y - centre.y, c.centre.z - centre.z};
                      const float angle = t.Angle(d);
                      if (angle == 0.0f) return;
                      out[c.index] = Cd::Store(src.GetCellContentInterpolated_zero(t.Source(d, angle), interpolation));
                  });
    });
    return 0;
}
