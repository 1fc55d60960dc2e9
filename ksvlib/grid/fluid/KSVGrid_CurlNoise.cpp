// Noise stirring of a velocity triple: the curl of three animated simplex
// potentials (divergence-free), combined by a math mode; and the turning of
// each vector away from a control's noise direction.
#include <cmath>

#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"
#include "ksvlib/interp/KSVNoise.h"

using namespace ksvfluid;

namespace {

// The settings CurlPass reads per cell; `gain` already holds the amplitude, the mean potential
// size and the 1/h of the difference quotient.
struct CurlArgs
{
    float strength;
    const KSVGrid::__ControlStruct* control;  // null: no control active
    KSVGrid::m_enum_mathModes mode;
    int octaves;
    float persistence;
    float scale[3];
    float w[3];  // the fourth noise coordinate of each potential
    // Half-width of the central difference, so each derivative samples two points 2h apart.
    float h;
    float gain;
};

template <int D>
void CurlPass(KSVGrid& gx, KSVGrid& gy, KSVGrid& gz, const KSVVector3i& mn, const KSVVector3i& mx,
              const CurlArgs& a)
{
    const VectorCells<D> v(gx, gy, gz);
    auto psi = [&](int k, const KSVVector3f& q) {
        return KSVNoise::Simplex_Octave_Noise_4D(a.octaves, a.persistence, a.scale[k], q.x, q.y, q.z, a.w[k]);
    };
    ksvgrid::ForRegion(gx, gx.IsThreaded(), mn, mx, [&](const ksvgrid::CellAt& c) {
        float value = a.strength, fo = 1.0f;
        // With an active control, `value` becomes the control's value at this cell and `fo` its
        // falloff; without one, the plain strength is used with falloff 1.
        if (a.control) fo = KSVGrid::ControlGetValueAndFalloff(value, a.control, c.centre, c.index, nullptr);
        if (value == 0.0f) return;
        const KSVVector3f p = c.centre;
        const float h = a.h;
        // d(k, axis): psi_k(p + h e_axis) - psi_k(p - h e_axis).
        auto d = [&](int k, int axis) {
            KSVVector3f hi = p, lo = p;
            hi.At(axis) += h;
            lo.At(axis) -= h;
            return psi(k, hi) - psi(k, lo);
        };
        // The curl of the potential vector (psi0, psi1, psi2): x = dpsi2/dy - dpsi1/dz, y =
        // dpsi0/dz - dpsi2/dx, z = dpsi1/dx - dpsi0/dy. Each d() lacks the 1/(2h), which gain
        // supplies.
        const float curl[3] = {a.gain * (d(2, 1) - d(1, 2)), a.gain * (d(0, 2) - d(2, 0)),
                               a.gain * (d(1, 0) - d(0, 1))};
        const KSVVector3f old = v.At(c.index);
        // Share of the old vector kept by blend and multiply: |value| 0.3 gives b = 0.7, and
        // |value| above 1 gives 0.
        const float b = std::fabs(value) > 1.0f ? 0.0f : 1.0f - std::fabs(value);
        float out[3];
        for (int k = 0; k < 3; ++k) {
            const float o = old.At(k), cv = curl[k] * value;
            float n;
            switch (a.mode) {
            case KSVGrid::mathBlend: n = cv + b * o; break;
            case KSVGrid::mathAdd: n = o + cv; break;
            case KSVGrid::mathSubtract: n = o - cv; break;
            // Only multiply reaches here, since CurlNoise returns early for any other mode besides
            // blend, add and subtract.
            default: n = (cv + b) * o; break;
            }
            out[k] = ksvgrid::BlendByWeight(n, o, fo);
        }
        v.Put(c.index, {out[0], out[1], out[2]});
    });
}

}  // namespace

int KSVGrid::CurlNoise(KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, float strength, const __ControlStruct* control,
                       m_enum_mathModes mode, float amplitude, float step, float time, int octaves, float persistence,
                       const KSVVector3f& sizes)
{
    if (const int code = ksvgrid::VectorTripleCode(vx, vy, vz)) return code;
    if (vx.bitDepth == bitDepth8) return ksverr::kUnsupportedBitDepth;
    // Both scale the noise added to every cell.
    if (std::isnan(strength) || std::isnan(amplitude)) return ksverr::kIllegalParameter;
    KSVVector3i mn, mx;
    const bool active = ksvgrid::ParseOne(vx, control, true, mn, mx);
    if (mx.x < mn.x) return 0;
    // With no active control, a non-positive strength would stir nothing.
    if (!active && strength <= 0.0f) return 0;
    if (amplitude <= 0.0f) return 0;
    // Other modes leave every cell as it is.
    if (mode != mathBlend && mode != mathAdd && mode != mathSubtract && mode != mathMultiply) return 0;

    CurlArgs a{};
    a.strength = strength;
    a.control = active ? control : nullptr;
    a.mode = mode;
    a.octaves = octaves;
    a.persistence = persistence;
    const float size[3] = {sizes.x, sizes.y, sizes.z};
    // Noise frequency per potential is 1/(3 size): a size of 2 gives 0.16666667, and a zero size
    // gives frequency 0.
    for (int k = 0; k < 3; ++k) a.scale[k] = size[k] == 0.0f ? 0.0f : 0.33333334f / size[k];
    const float half = 0.5f * vx.cellSize;
    // h is the smaller of step and half a cell: cellSize 0.5 with step 1 gives h = 0.25. A NaN
    // step fails the test and falls back to the half cell.
    a.h = step < half ? step : half;
    // Catches a zero, negative or NaN h before it divides the gain.
    if (!(a.h >= 1e-9f)) a.h = 1e-9f;
    a.w[0] = time;
    // Each potential gets its own fourth coordinate, so the three noise fields differ.
    a.w[1] = time + 123.45679f;
    a.w[2] = time + 234.56789f;
    // gain = mean size / (2h) * amplitude: sizes (1,1,1), amplitude 2 and h 0.1 give 3 *
    // 0.16666667 * 2 / 0.1 = 10.
    a.gain = (sizes.x + sizes.y + sizes.z) * 0.16666667f * amplitude / a.h;
    // Only half and float grids run here; 8-bit was already rejected.
    ForSolverDepth(vx.bitDepth, [&](auto D) { CurlPass<decltype(D)::value>(vx, vy, vz, mn, mx, a); });
    return 0;
}

int KSVGrid::TurbulizeVectorFieldInPlace(KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, const __ControlStruct* control)
{
    if (const int code = ksvgrid::VectorTripleCode(vx, vy, vz)) return code;
    if (!control) return ksverr::kNullPointer;
    KSVVector3i mn, mx;
    const bool active = ksvgrid::ParseOne(vx, control, true, mn, mx);
    // Nothing turns unless the region is non-empty and both the control and its value are active.
    if (mx.x < mn.x || !active || !control->valueActive) return 0;
    if (control->noiseAngle == 0.0f && control->noiseAmplitude == 0.0f) return 0;
    ksvgrid::ForDepth(vx.bitDepth, [&](auto D) {
        const VectorCells<decltype(D)::value> v(vx, vy, vz);
        ksvgrid::ForRegion(vx, vx.IsThreaded(), mn, mx, [&](const ksvgrid::CellAt& c) {
            KSVVector3f n{0.0f, 0.0f, 0.0f};
            // `n` receives the control's noise direction, and `angle` is noiseAngle run through
            // the control and times its falloff.
            const float angle = ControlledValue(control->noiseAngle, control, c, &n);
            if (angle == 0.0f) return;
            v.Put(c.index, ksvgrid::TurnVector(v.At(c.index), n, angle));
        });
    });
    return 0;
}
