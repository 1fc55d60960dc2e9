// Operation controls: which terms of a control take part and the index region
// they leave an operation (parsed once per call), and the value and falloff
// weight of one control at one cell (evaluated on many threads at once).
#include <climits>
#include <cmath>

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"
#include "ksvlib/interp/KSVNoise.h"
#include "ksvlib/interp/KSVTurbulence.h"

using namespace ksvgrid;

namespace {

// floor / ceil of a bound in cell units, taken to int only once it lies in
// [-1, res]: a huge or infinite falloff cannot overflow the conversion. A NaN
// bound narrows nothing (INT_MIN / INT_MAX).
int HeldBound(float f, int res, int nanBound)
{
    // NaN is the only value unequal to itself. The fallback is INT_MIN for a low bound and INT_MAX
    // for a high one, so the comparisons in Narrow leave that side as it was.
    if (f != f) return nanBound;
    // Bounds are held to -1 and res, just outside the valid indices 0..res-1. A region wholly off
    // the grid therefore still comes out empty. Example: a high bound of -5 cells becomes -1,
    // below a low of 0.
    if (f < -1.0f) return -1;
    if (f > float(res)) return res;
    // f is already a whole number inside [-1, res] here, so the conversion is exact.
    return static_cast<int>(f);
}

// The low side rounds down and the high side rounds up, so partly covered cells stay in. Example:
// 2.3 gives 2 as a low bound and 3 as a high bound.
int LowBound(float u, int res) { return HeldBound(std::floor(u), res, INT_MIN); }
int HighBound(float u, int res) { return HeldBound(std::ceil(u), res, INT_MAX); }

// Intersects the region with the cells from lo to hi (world units). False when
// the region is then empty.
bool Narrow(const KSVGrid& g, const KSVVector3f& lo, const KSVVector3f& hi, KSVVector3i& mn, KSVVector3i& mx)
{
    // World positions become cell units measured from boxMin, taken per axis.
    const float lows[3] = {(lo.x - g.boxMin.x) * g.invCellSize, (lo.y - g.boxMin.y) * g.invCellSize,
                           (lo.z - g.boxMin.z) * g.invCellSize};
    const float highs[3] = {(hi.x - g.boxMin.x) * g.invCellSize, (hi.y - g.boxMin.y) * g.invCellSize,
                            (hi.z - g.boxMin.z) * g.invCellSize};
    int* mins[3] = {&mn.x, &mn.y, &mn.z};
    int* maxs[3] = {&mx.x, &mx.y, &mx.z};
    const int res[3] = {g.resolution.x, g.resolution.y, g.resolution.z};
    // Each axis can only tighten the bounds already held, so calls for several controls intersect
    // their regions.
    for (int a = 0; a < 3; ++a) {
        const int l = LowBound(lows[a], res[a]);
        const int h = HighBound(highs[a], res[a]);
        if (l > *mins[a]) *mins[a] = l;
        if (h < *maxs[a]) *maxs[a] = h;
    }
    // The region is empty once any axis has its minimum above its maximum.
    return !(mn.x > mx.x || mn.y > mx.y || mn.z > mx.z);
}

// Only the resolutions are compared, not depth or placement.
bool SameLayout(const KSVGrid& a, const KSVGrid& b) { return a.resolution == b.resolution; }

// A weight grid's cell as float by its own depth; 0 for another depth.
float ReadAt(const KSVGrid& g, int depth, long long i)
{
    // The depth is passed in separately: the Y and Z grids of a triple are read with the X grid's
    // depth, which parsing requires them to share.
    switch (depth) {
    case 1: return Cell<1>::Read(static_cast<const CellT<1>*>(g.cells)[i]);
    case 2: return Cell<2>::Read(static_cast<const CellT<2>*>(g.cells)[i]);
    case 4: return Cell<4>::Read(static_cast<const CellT<4>*>(g.cells)[i]);
    default: return 0.0f;
    }
}

// The value modes 1..5 and the amplitude modes 31..35 share one table.
float ApplyMode(int mode, float value, float t)
{
    // Mode 1 replaces, 2 adds, 3 subtracts, 4 multiplies and 5 divides. A zero divisor counts as
    // 1, leaving the value as it was.
    switch (mode) {
    case 1: return t;
    case 2: return value + t;
    case 3: return value - t;
    case 4: return value * t;
    case 5: return value / (t == 0.0f ? 1.0f : t);
    default: return value;
    }
}

// Fade table entry for a unit coordinate (0 for NaN).
float Fade(float u)
{
    // [0, 1] maps onto entries 0..2047. Example: 0.5 gives 1023.995, which truncates to 1023.
    // Values above 1 take 2047; negatives and NaN fail the first test and take 0.
    const int i = u >= 0.0f ? (u <= 1.0f ? static_cast<int>(u * 2047.99f) : 2047) : 0;
    return KSVMath::table2048Fade01Cosine[static_cast<size_t>(i)];
}

// The trilinear blend of the eight corner weights: single-precision products,
// summed in double in corner order.
float BoxBlend(const float* corners, float ux, float uy, float uz)
{
    double sum = 0.0;
    // Bit 0 of k picks the upper x weight, bit 1 the upper y weight and bit 2 the upper z weight.
    // At ux = uy = uz = 0 only corners[0] has weight.
    for (int k = 0; k < 8; ++k) {
        const float wx = (k & 1) ? ux : 1.0f - ux;
        const float wy = (k & 2) ? uy : 1.0f - uy;
        const float wz = (k & 4) ? uz : 1.0f - uz;
        sum += static_cast<double>(corners[k] * wx * wy * wz);
    }
    return static_cast<float>(sum);
}

float SphereCurve(int curve, float d2, float invRadius)
{
    // Curve 0 means no falloff: the weight is 1 everywhere inside the radius.
    if (curve == 0) return 1.0f;
    // s is the remaining fraction of the radius. Example: halfway out it is 0.5.
    const float s = static_cast<float>(1.0 - std::sqrt(static_cast<double>(d2)) * static_cast<double>(invRadius));
    return ksvgrid::FalloffCurve(curve, s);
}

// Raw noise of the control at noise coordinates n and a time.
float RawNoise(const KSVGrid::__ControlStruct& c, const KSVVector3f& n, float time)
{
    constexpr float kBaseFrequency = 0.3333333f;
    // A zero noiseWorley selects the simplex octaves; otherwise the Worley octaves get the low 16
    // bits of noiseInterpolation.
    if (c.noiseBuiltin) {
        if (c.noiseWorley == 0)
            return KSVNoise::Simplex_Octave_Noise_4D(c.noiseOctaves, c.noisePersistence, kBaseFrequency, n.x, n.y, n.z,
                                                     time);
        return KSVNoise::Worley_Octave_Noise_4D(c.noiseOctaves, c.noisePersistence, kBaseFrequency, n.x, n.y, n.z,
                                                time, c.noiseWorley,
                                                static_cast<short>(static_cast<int>(c.noiseInterpolation) & 0xFFFF));
    }
    // Parsing activates non-builtin noise only when turbulence and its tile are set, so this call
    // has a target.
    return c.turbulence->GetNoise(n, time, c.noiseOctaves, c.noisePersistence, c.noiseInterpolation);
}

}  // namespace

bool KSVGrid::ControlParseAndSetIndexRegion(KSVGrid& grid, __ControlStruct** controls, bool* shrink, int count,
                                            KSVVector3i& minIndex, KSVVector3i& maxIndex)
{
    // Every early false return leaves an empty region, one whose maximum lies below its minimum.
    minIndex = {0, 0, 0};
    maxIndex = {-1, -1, -1};
    if (!grid.cells || !controls || !shrink || count <= 0) return false;
    minIndex = {0, 0, 0};
    maxIndex = {grid.resolution.x - 1, grid.resolution.y - 1, grid.resolution.z - 1};
    bool result = false;
    for (int i = 0; i < count; ++i) {
        __ControlStruct* c = controls[i];
        if (!c) continue;
        // All flags are cleared first, so flags from an earlier parse cannot survive into this
        // one.
        c->active = c->weightActive = c->noiseActive = c->sphereActive = c->boxActive = 0;

        // Exactly one of the Y and Z grids given is a half triple, which turns the weight off.
        const bool tripleHalf = (c->weightGridY != nullptr) != (c->weightGridZ != nullptr);
        if (c->weightGrid && c->weightAmount != 0.0f && c->weightMode != 0 && !tripleHalf && c->weightGrid->cells &&
            SameLayout(*c->weightGrid, grid)) {
            c->weightActive = 1;
            // A vector triple needs all three grids filled, with matching resolution and depth.
            // Otherwise the weight is off even if the X grid alone would do.
            if (c->weightGridY) {
                const KSVGrid& x = *c->weightGrid;
                const KSVGrid& y = *c->weightGridY;
                const KSVGrid& z = *c->weightGridZ;
                if (!y.cells || !z.cells || !SameLayout(x, y) || !SameLayout(x, z) || x.bitDepth != y.bitDepth ||
                    x.bitDepth != z.bitDepth)
                    c->weightActive = 0;
            }
        }
        // The tile's octave sums are undefined for no octaves: such a noise is off.
        if ((c->noiseBuiltin || (c->turbulence && c->turbulence->tile)) &&
            (c->noiseAmplitude != 0.0f || c->weightActive) && c->noiseScale.x != 0.0f && c->noiseScale.y != 0.0f &&
            c->noiseScale.z != 0.0f && c->noiseOctaves > 0)
            c->noiseActive = 1;
        // An inverted sphere of zero radius would give f = 1 everywhere and so a weight of 1,
        // hence it stays off.
        if (c->sphereAmount > 0.0f && (c->sphereRadius > 0.0f || !c->sphereInvert)) c->sphereActive = 1;
        if (c->boxAmount > 0.0f && !(c->boxAllOne && c->boxExtend)) c->boxActive = 1;
        c->valueActive = (c->weightActive || c->noiseActive) ? 1 : 0;
        // A control with no part active is skipped and does not make the result true.
        if (!c->valueActive && !c->sphereActive && !c->boxActive) continue;

        c->active = 1;
        // Shrinking is taken only at full amount and without inversion. Outside the shape the
        // weight is then exactly 0, so those cells need no visit. A sphere narrows to its bounding
        // cube.
        if (shrink[i]) {
            if (c->sphereActive && c->sphereAmount == 1.0f && !c->sphereInvert) {
                const KSVVector3f r{c->sphereRadius, c->sphereRadius, c->sphereRadius};
                // One control's empty intersection empties the whole operation at once, whatever
                // the other controls hold.
                if (!Narrow(grid, c->sphereCentre - r, c->sphereCentre + r, minIndex, maxIndex)) {
                    minIndex = {0, 0, 0};
                    maxIndex = {-1, -1, -1};
                    return false;
                }
            }
            if (c->boxActive && c->boxAmount == 1.0f && !c->boxExtend && !c->boxInvert) {
                if (!Narrow(grid, c->boxMin, c->boxMax, minIndex, maxIndex)) {
                    minIndex = {0, 0, 0};
                    maxIndex = {-1, -1, -1};
                    return false;
                }
            }
        }
        // The result is true once at least one control is active.
        result = true;
    }
    return result;
}

float KSVGrid::ControlGetValueAndFalloff(float& value, const __ControlStruct* control, const KSVVector3f& position,
                                         long long cellIndex, KSVVector3f* noiseVector)
{
    // A missing or inactive control leaves value untouched and gives full weight.
    if (!control || !control->active) return 1.0f;
    const __ControlStruct& c = *control;

    float w = 0.0f;
    // An index outside the weight grid skips the whole weight step, so w stays 0 for the amplitude
    // modes below.
    if (c.weightActive && cellIndex >= 0 && cellIndex < c.weightGrid->cellCount) {
        const KSVGrid& gx = *c.weightGrid;
        if (c.weightGridY) {
            const float x = ReadAt(gx, gx.bitDepth, cellIndex);
            const float y = ReadAt(*c.weightGridY, gx.bitDepth, cellIndex);
            const float z = ReadAt(*c.weightGridZ, gx.bitDepth, cellIndex);
            // A vector triple contributes its length.
            w = std::sqrt(x * x + y * y + z * z);
        } else {
            w = ReadAt(gx, gx.bitDepth, cellIndex);
        }
        // The remap sends remapInLow to remapOutLow and remapInHigh to remapOutHigh, linearly.
        if (c.weightRemap)
            w = (w - c.remapInLow) / (c.remapInHigh - c.remapInLow) * (c.remapOutHigh - c.remapOutLow) +
                c.remapOutLow;
        // The clamp takes the output range in either order, and applies even without the remap.
        if (c.weightClamp) {
            const float lo = c.remapOutLow < c.remapOutHigh ? c.remapOutLow : c.remapOutHigh;
            const float hi = c.remapOutLow < c.remapOutHigh ? c.remapOutHigh : c.remapOutLow;
            w = w < lo ? lo : (w > hi ? hi : w);
        }
        if (c.weightMode >= 1 && c.weightMode <= 5) {
            const float old = value;
            value = ApplyMode(c.weightMode, value, c.weightAmount * w);
            // An amount strictly inside (-1, 1) blends back toward the old value by |amount|.
            // Example: replace with amount 0.25, old 10, w 4: t = 1, and the result is 0.75*10 +
            // 0.25*1 = 7.75.
            if (c.weightAmount > -1.0f && c.weightAmount < 1.0f) {
                const float a = std::fabs(c.weightAmount);
                value = (1.0f - a) * old + a * value;
            }
        }
    }

    if (c.noiseActive) {
        const KSVVector3f n{(c.noiseOffset.x - position.x) * c.noiseFrequency.x,
                            (c.noiseOffset.y - position.y) * c.noiseFrequency.y,
                            (c.noiseOffset.z - position.z) * c.noiseFrequency.z};
        float r = RawNoise(c, n, c.noiseTime);
        // The shaping order is absolute, then invert, then negate.
        if (c.noiseAbsolute) r = std::fabs(r);
        if (c.noiseInvert) r = 1.0f - r;
        if (c.noiseNegate) r = -r;
        // Equal bounds act as a threshold. Otherwise magnitudes below 1 get levels and gamma with
        // their sign kept, and magnitudes of 1 or more pass unchanged.
        if (c.noiseHigh == c.noiseLow) {
            if (r < c.noiseLow) r = 0.0f;
        } else if (std::fabs(r) < 1.0f) {
            float q = (std::fabs(r) - c.noiseLow) / (c.noiseHigh - c.noiseLow);
            if (q < 0.0f) q = 0.0f;
            if (c.noiseGamma != 1.0f) {
                // A gamma below 1e-9 gives the exponent 1e9.
                const double e = c.noiseGamma >= 1e-9f ? static_cast<double>(1.0f / c.noiseGamma) : 1e9;
                q = static_cast<float>(std::pow(static_cast<double>(q), e));
            }
            r = r < 0.0f ? -q : q;
        }
        float amp = c.noiseAmplitude;
        // Modes 31..35 apply the same table to the amplitude, with the same blend by |amount|.
        if (c.weightMode >= 31 && c.weightMode <= 35) {
            amp = ApplyMode(c.weightMode - 30, amp, c.weightAmount * w);
            if (c.weightAmount > -1.0f && c.weightAmount < 1.0f) {
                const float a = std::fabs(c.weightAmount);
                amp = (1.0f - a) * c.noiseAmplitude + a * amp;
            }
        }
        value = value + amp * r;
        if (noiseVector) {
            // The builtin vector samples the same point at times shifted by 7, 11 and 17.
            if (c.noiseBuiltin) {
                noiseVector->x = RawNoise(c, n, c.noiseTime + 7.0f);
                noiseVector->y = RawNoise(c, n, c.noiseTime + 11.0f);
                noiseVector->z = RawNoise(c, n, c.noiseTime + 17.0f);
            } else {
                noiseVector->x = c.turbulence->GetNoiseDerivativeX(n, c.noiseTime, c.noiseOctaves, c.noisePersistence);
                noiseVector->y = c.turbulence->GetNoiseDerivativeY(n, c.noiseTime, c.noiseOctaves, c.noisePersistence);
                noiseVector->z = c.turbulence->GetNoiseDerivativeZ(n, c.noiseTime, c.noiseOctaves, c.noisePersistence);
            }
        }
    }

    // The falloff starts at 1, and the sphere and box each multiply into it.
    float W = 1.0f;
    if (c.sphereActive) {
        const KSVVector3f d = c.sphereCentre - position;
        const float d2 = d.x * d.x + d.y * d.y + d.z * d.z;
        // Amount lerps from no effect to f. Example: amount 0.5 outside the sphere gives W = 0.5.
        float f = d2 < c.sphereRadiusSq ? SphereCurve(c.sphereFalloff, d2, c.sphereInvRadius) : 0.0f;
        if (c.sphereInvert) f = 1.0f - f;
        W = c.sphereAmount * f + (1.0f - c.sphereAmount);
    }
    if (c.boxActive) {
        float ux = (position.x - c.boxMin.x) * c.boxInvSize.x;
        float uy = (position.y - c.boxMin.y) * c.boxInvSize.y;
        float uz = (position.z - c.boxMin.z) * c.boxInvSize.z;
        float f;
        // The inside test uses the unit coordinates before any clamping.
        const bool inside = ux >= 0.0f && ux <= 1.0f && uy >= 0.0f && uy <= 1.0f && uz >= 0.0f && uz <= 1.0f;
        if (!c.boxExtend && !inside) {
            f = 0.0f;
        } else if (c.boxAllZero) {
            f = 0.0f;
        } else if (c.boxAllOne) {
            f = 1.0f;
        } else {
            // With extend, outside cells are clamped onto the box and take the blend at its
            // nearest face.
            if (c.boxExtend) {
                ux = KSVMath::Clamp01(ux);
                uy = KSVMath::Clamp01(uy);
                uz = KSVMath::Clamp01(uz);
            }
            if (c.boxFade) {
                ux = Fade(ux);
                uy = Fade(uy);
                uz = Fade(uz);
            }
            f = BoxBlend(c.boxCorners, ux, uy, uz);
        }
        if (c.boxInvert) f = 1.0f - f;
        W = W * (c.boxAmount * f + (1.0f - c.boxAmount));
    }
    return W;
}
