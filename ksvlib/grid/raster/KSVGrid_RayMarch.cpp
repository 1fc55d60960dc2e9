// Volume ray marching: density, two colour channels and an emission ramp
// sampled along the ray (coarser mip levels as the distance grows), lights
// with self-shadow and object shadows, composited front to back. Everything
// that does not change along the ray is worked out before the loop, which
// allocates nothing and advances the position by adding the step vector.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/grid/raster/KSVLight.h"
#include "ksvlib/grid/raster/KSVRayMarch_Internal.h"
#include "ksvlib/grid/raster/KSVTrace.h"

namespace {

using Params = KSVGrid::__RayMarchParams;
using Channel = KSVGrid::__RayMarchChannel;

inline float C01(float x) { return x > 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); }

// Ramp counts are held to the 256 entries a ramp has.
inline int RampCount(int32_t n) { return n < 0 ? 0 : (n > 256 ? 256 : n); }

// ramp[i] + f (ramp[i + 1] - ramp[i]) at x = (count - 1) v for v in (0, 1),
// blended in double. The index stops at count - 2, where a v just below 1
// that rounds x up to count - 1 still finds its pair.
inline float RampBlend(const float* ramp, int count, float v)
{
    if (count == 1) return ramp[0];
    const float x = static_cast<float>(count - 1) * v;
    int i = static_cast<int>(x);
    if (i > count - 2) i = count - 2;
    const float f = x - static_cast<float>(i);
    return static_cast<float>(static_cast<double>(ramp[i]) +
                              static_cast<double>(f) * (static_cast<double>(ramp[i + 1]) - ramp[i]));
}

// The remap, gamma-or-threshold and ramp stages of one channel record, with
// their factors worked out once per march.
struct Shaper
{
    bool remap = false, clamp = false;
    float inLow = 0.0f, outLow = 0.0f, outRange = 0.0f, invIn = 0.0f, factor = 0.0f;
    bool gamma = false, threshold = false, power = false;
    float low = 0.0f, invRange = 0.0f, invGamma = 1.0f;
    int rampCount = 0;
    const float* ramp = nullptr;

    explicit Shaper(const Channel& c)
    {
        remap = c.remapOn != 0;
        if (remap) {
            clamp = c.remapClamp != 0;
            inLow = c.remapInLow;
            outLow = c.remapOutLow;
            outRange = c.remapOutHigh - c.remapOutLow;
            invIn = 1.0f / (c.remapInHigh - c.remapInLow);
            factor = outRange * invIn;
        }
        gamma = c.gammaOn != 0;
        if (gamma) {
            low = c.gammaLow;
            const float range = c.gammaHigh - c.gammaLow;
            threshold = !(range != 0.0f);
            if (!threshold) {
                invRange = 1.0f / range;
                invGamma = 1.0f / c.gamma;
                power = invGamma != 1.0f;
            }
        }
        rampCount = RampCount(c.rampCount);
        ramp = c.ramp;
    }

    float operator()(float v) const
    {
        if (remap) v = clamp ? outLow + outRange * C01((v - inLow) * invIn) : (v - inLow) * factor + outLow;
        if (gamma) {
            if (threshold) {
                if (v < low) v = 0.0f;  // a NaN stays
            } else {
                const float u = (v - low) * invRange;
                v = u > 0.0f ? u : 0.0f;
                if (power) v = static_cast<float>(std::pow(static_cast<double>(v), static_cast<double>(invGamma)));
            }
        }
        if (rampCount) {
            if (!(v > 0.0f)) return ramp[0];  // NaN counts as below the ramp
            if (v >= 1.0f) return ramp[rampCount - 1];
            v = RampBlend(ramp, rampCount, v);
        }
        return v;
    }
};

// Samples of one grid of a channel, from coarser levels as the distance
// grows: level n + f (n whole) blends levels n and n + 1.
struct Sampler
{
    const KSVGrid* grid = nullptr;
    KSVInterpolation::m_enum_type type = KSVInterpolation::INTERPOLATION_NEAREST;
    int levels = 0;  // mip levels in use
    float from = 0.0f;
    float scale = 0.0f;  // t times this: distance in units of the first mip's reach

    Sampler() = default;
    // The levels in use are the fewest of the marching grid's, the channel's
    // limit and the sampled grid's own; a mip distance or factor that is not
    // positive uses none.
    Sampler(const KSVGrid& marching, const KSVGrid* g, KSVInterpolation::m_enum_type t, const Channel& c)
        : grid(g), type(t), from(c.mipDistance)
    {
        int L = marching.mipgridCount < c.mipLevelLimit ? marching.mipgridCount : c.mipLevelLimit;
        if (g && g->mipgridCount < L) L = g->mipgridCount;
        if (!g || !g->mipgrids || L < 0) L = 0;
        const float reach = static_cast<float>(c.mipFactor) * marching.cellSize * c.mipDistance;
        if (!(c.mipDistance > 0.0f) || c.mipFactor <= 0 || !(reach > 0.0f)) L = 0;
        levels = L;
        if (L) scale = 1.0f / reach;
    }

    float Level(int k, const KSVVector3f& p) const
    {
        const KSVGrid& g = k == 0 ? *grid : grid->mipgrids[k - 1];
        return g.GetCellContentInterpolated_zero(p, type);
    }

    float operator()(const KSVVector3f& p, float t) const
    {
        if (levels == 0 || t < from) return Level(0, p);
        const float x = t * scale;
        if (!(x > 1.0f)) return Level(0, p);
        const float invLn2 = static_cast<float>(1.0 / std::log(2.0));
        const float lambda = static_cast<float>(std::log(static_cast<double>(x)) * invLn2);
        // Held in floating point before any conversion.
        if (!(lambda < static_cast<float>(levels))) return Level(levels, p);
        const int n = static_cast<int>(lambda);
        const double f = static_cast<double>(lambda) - n;
        const double a = Level(n, p), b = Level(n + 1, p);
        return static_cast<float>(a + f * (b - a));
    }
};

// A colour channel: constant, optionally times three grids.
struct ColorChannel
{
    const KSVGrid::__RayMarchColor& rec;
    bool grids;
    Sampler r, g, b;
    Shaper shape;

    ColorChannel(const KSVGrid& marching, const KSVGrid::__RayMarchColor& c)
        : rec(c),
          grids(c.gridR && c.gridG && c.gridB && c.gridR->cells && c.gridG->cells && c.gridB->cells),
          shape(c.channel)
    {
        if (grids) {
            r = Sampler(marching, c.gridR, c.interpolation, c.channel);
            g = Sampler(marching, c.gridG, c.interpolation, c.channel);
            b = Sampler(marching, c.gridB, c.interpolation, c.channel);
        }
    }

    void Sample(const KSVVector3f& p, float t, float* out) const
    {
        out[0] = rec.color[0];
        out[1] = rec.color[1];
        out[2] = rec.color[2];
        if (grids) {
            out[0] *= r(p, t);
            out[1] *= g(p, t);
            out[2] *= b(p, t);
        }
        for (int i = 0; i < 3; ++i) out[i] = shape(out[i] * rec.channel.multiplier);
    }
};

bool TransformationApplied(const KSVTransformation& T)
{
    const KSVMatrix3f& R = T.rotation;
    return T.scale[0] != 1.0f || T.scale[1] != 1.0f || T.scale[2] != 1.0f || R.m0 != 1.0f || R.m1 != 0.0f ||
           R.m2 != 0.0f || R.m3 != 0.0f || R.m4 != 1.0f || R.m5 != 0.0f || R.m6 != 0.0f || R.m7 != 0.0f ||
           R.m8 != 1.0f || T.position[0] != 0.0f || T.position[1] != 0.0f || T.position[2] != 0.0f;
}

// Round half away from zero on the lattice of step u.
inline double OnLattice(double v, double u) { return std::round(v / u) * u; }

// A ray of unit length from `origin` along `direction`.
KSVRay UnitRay(const KSVVector3f& origin, const KSVVector3f& direction)
{
    KSVRay r;
    r.origin = origin;
    r.SetDirection(direction);
    r.length = 1.0f;
    return r;
}

}  // namespace

void ksvmarch::MakeShadowParams(const Params& P, Params& S)
{
    S = Params{};
    for (int i = 0; i < 3; ++i) {
        S.transformation.scale[i] = P.transformation.scale[i];
        S.transformation.position[i] = P.transformation.position[i];
    }
    S.transformation.rotation = P.transformation.rotation;
    S.transformation.matrix = P.transformation.matrix;
    S.transformation.matrix.m3 = S.transformation.matrix.m7 = S.transformation.matrix.m11 = 0.0f;
    S.transformation.matrix.m15 = 1.0f;
    S.settings = P.shadowSettings;
    S.settings.density.multiplier = P.settings.density.multiplier * P.shadowSettings.density.multiplier;
    S.color1.color[0] = S.color1.color[1] = S.color1.color[2] = 1.0f;
    S.color1.unlitWeight = 1.0f;
}

KSVColor4f KSVGrid::RayMarch(const KSVRay& ray, const __RayMarchParams& P, bool pointMode, float limit) const
{
    const KSVColor4f empty{0.0f, 0.0f, 0.0f, 0.0f};
    const __RayMarchSettings& set = P.settings;
    const Channel& dens = set.density;

    // Into the grid's space; t stays a distance along the world ray.
    const KSVTransformation& T = P.transformation;
    const bool applied = TransformationApplied(T);
    KSVRay local = ray;
    float steps = set.stepsPerCell;
    if (applied) {
        const KSVMatrix3f& R = T.rotation;
        const KSVVector3f rows[3] = {{R.m0, R.m1, R.m2}, {R.m3, R.m4, R.m5}, {R.m6, R.m7, R.m8}};
        const KSVVector3f o = ray.origin - KSVVector3f{T.position[0], T.position[1], T.position[2]};
        float org[3], dir[3];
        for (int i = 0; i < 3; ++i) {
            const float s = T.scale[i] == 0.0f ? 1.0f : 1.0f / T.scale[i];
            org[i] = rows[i].Dot(o) * s;
            dir[i] = rows[i].Dot(ray.direction) * s;
        }
        local.origin = {org[0], org[1], org[2]};
        local.SetDirection({dir[0], dir[1], dir[2]});
        const float m = (std::fabs(T.scale[0]) + std::fabs(T.scale[1]) + std::fabs(T.scale[2])) * 0.3333333f;
        if (m <= 1e-9f) return empty;
        steps /= m;
    }
    // A NaN step count marches nowhere.
    if (!cells || dens.multiplier == 0.0f || !(steps > 0.0f) || set.nearClip >= limit) return empty;

    // The record of the shadow marches through this grid.
    // (Made only when needed: the record is large, and the shadow marches
    // themselves come through here once per lit sample.)
    std::optional<__RayMarchParams> shadow;
    if (P.selfShadowStrength > 0.0f && P.lightCount != 0) ksvmarch::MakeShadowParams(P, shadow.emplace());

    const float s = cellSize / steps;
    const KSVVector3f stepVec = local.direction * s;

    // Entry: the box grown by one step and laid on the step lattice.
    float t0 = 0.0f, t1 = 0.0f;
    int64_t N = 1;
    if (!pointMode) {
        const double u = s;
        const KSVVector3f lo{static_cast<float>(OnLattice(boxMin.x - u, u)),
                             static_cast<float>(OnLattice(boxMin.y - u, u)),
                             static_cast<float>(OnLattice(boxMin.z - u, u))};
        const KSVVector3f hi{static_cast<float>(OnLattice(boxMax.x + u, u)),
                             static_cast<float>(OnLattice(boxMax.y + u, u)),
                             static_cast<float>(OnLattice(boxMax.z + u, u))};
        if (!KSVMath::TestIntersectionBetweenRayAndBox(lo, hi, local, t0, t1, set.nearClip, set.farClip)) return empty;
        const double n = std::round((static_cast<double>(t1) - t0) * steps * invCellSize);
        // Held in floating point before the conversion.
        N = n > 0.0 ? (n < 4.0e18 ? static_cast<int64_t>(n) : int64_t(4e18)) : 0;
    }

    // Per-march constants.
    const Shaper densShape(dens);
    const Sampler densSample(*this, this, set.densityInterpolation, dens);
    const ColorChannel col1(*this, P.color1), col2(*this, P.color2);
    const __RayMarchEmission& em = P.emission;
    const int emCount = RampCount(em.colorCount);
    const bool emOn = em.grid && em.grid->cells && em.strength > 0.0f && em.channel.multiplier > 0.0f && emCount > 0;
    Sampler emSample;
    float emLast[3] = {0.0f, 0.0f, 0.0f};
    if (emOn) {
        emSample = Sampler(*this, em.grid, em.interpolation, em.channel);
        emLast[0] = em.rampR[emCount - 1];
        emLast[1] = em.rampG[emCount - 1];
        emLast[2] = em.rampB[emCount - 1];
    }
    const Shaper emShape(em.channel);
    const float e1 = std::max(set.nearClip, set.nearClip + set.fadeIn);
    const float e2 = std::max(e1, set.farClip - set.fadeOut);
    const float invFadeIn = set.fadeIn > 0.0f ? 1.0f / set.fadeIn : 1.0f;
    const float invFadeOut = set.fadeOut > 0.0f ? 1.0f / set.fadeOut : 1.0f;
    const float g = s * dens.multiplier;
    const bool litWeights = P.color1.litWeight != 0.0f || P.color2.litWeight != 0.0f;
    const bool anyLights = P.lightCount > 0 && P.lights && litWeights;
    const bool objectShadows = P.objects && P.receiver;
    const float beta = dens.opacityLimit;

    if (N <= 0 || set.maxDistance <= t0 || limit <= t0) return empty;

    float t = t0;
    KSVVector3f p = local.origin + local.direction * t0;
    float alpha = 0.0f;
    float res[3] = {0.0f, 0.0f, 0.0f};
    for (int64_t k = 0;;) {
        float J = densShape(densSample(p, t));
        if (!pointMode) {
            J *= g;
            if (set.fadeIn > 0.0f && t < e1)
                J = (t - set.nearClip) * invFadeIn * J;
            else if (set.fadeOut > 0.0f && t > e2)
                J = (set.farClip - t) * invFadeOut * J;
        }
        if (J > dens.threshold) {
            // Emission.
            float e[3] = {0.0f, 0.0f, 0.0f};
            float eps = 0.0f;
            if (emOn) {
                const float l = emShape(emSample(p, t) * em.channel.multiplier);
                if (l >= 0.999f) {
                    for (int c = 0; c < 3; ++c) e[c] = l * em.strength * emLast[c];
                } else if (l > 0.0f) {
                    e[0] = RampBlend(em.rampR, emCount, l) * l * em.strength;
                    e[1] = RampBlend(em.rampG, emCount, l) * l * em.strength;
                    e[2] = RampBlend(em.rampB, emCount, l) * l * em.strength;
                }
                eps = C01(0.33333f * (e[0] + e[1] + e[2]));
            }

            // Colours, sampled only where they can show.
            const bool lit = anyLights && eps < 1.0f;
            float c1[3] = {P.color1.color[0], P.color1.color[1], P.color1.color[2]};
            float c2[3] = {P.color2.color[0], P.color2.color[1], P.color2.color[2]};
            if (lit || P.color1.unlitWeight != 0.0f) col1.Sample(p, t, c1);
            if (lit || P.color2.unlitWeight != 0.0f) col2.Sample(p, t, c2);

            // Light arriving.
            float light[3] = {0.0f, 0.0f, 0.0f};
            if (lit) {
                const KSVVector3f W = applied ? TransformPoint(T.matrix, p) : p;
                for (int li = 0; li < P.lightCount; ++li) {
                    const KSVLight& L = P.lights[li];
                    KSVVector3f offset{0.0f, 0.0f, 0.0f};
                    float d = 0.0f, I;
                    if (L.type == KSVLight::typeDistant) {
                        I = L.GetIntensity(W);
                    } else {
                        offset = W - L.position;
                        d = offset.Length();
                        I = L.GetIntensity(offset, d);
                    }
                    const float sigma = L.shadowStrength;
                    // Only point, distant and spot lights have a direction to
                    // shadow along; a point at the light itself has none.
                    const bool shadows = std::fabs(I) > 0.001f && sigma > 0.0f &&
                                         (P.selfShadowStrength > 0.0f || objectShadows) &&
                                         (L.type == KSVLight::typeDistant ||
                                          ((L.type == KSVLight::typePoint || L.type == KSVLight::typeSpot) && d > 0.0f));
                    if (shadows) {
                        const bool distant = L.type == KSVLight::typeDistant;
                        KSVRay toLight = UnitRay(
                            W, distant ? L.directionToLight : KSVVector3f{-offset.x / d, -offset.y / d, -offset.z / d});
                        const float reach = distant ? FLT_MAX : d;
                        if (P.selfShadowStrength > 0.0f) {
                            shadow->settings.maxDistance = reach;
                            const float a = RayMarch(toLight, *shadow, false, FLT_MAX).a;
                            I = std::max(0.0f, 1.0f - sigma * P.selfShadowStrength * a) * I;
                        }
                        if (objectShadows && std::fabs(I) > 0.001f) {
                            const float D = KSVTrace::GetShadowDensity(toLight, *P.receiver, -1, false, false,
                                                                       P.objects, P.objectCount, reach, true);
                            I = std::max(0.0f, 1.0f - D * sigma) * I;
                        }
                    }
                    light[0] += I * L.color[0];
                    light[1] += I * L.color[1];
                    light[2] += I * L.color[2];
                }
            }

            // Front-to-back compositing, cut at the opacity limit.
            float h = dens.frontToBack ? (1.0f - alpha) * J : J;
            if (alpha + h > beta) {
                h = std::max(0.0f, beta - alpha);
                alpha = 1.0f;
            } else {
                alpha = alpha + h;
            }
            const float w = 1.0f - eps;
            for (int c = 0; c < 3; ++c)
                res[c] += h * ((P.color1.unlitWeight + w * P.color1.litWeight * light[c]) * c1[c] +
                               (P.color2.unlitWeight + w * P.color2.litWeight * light[c]) * c2[c] + eps * e[c]);
            if (alpha >= beta) break;
        }
        ++k;
        t += s;
        if (k == N || !(t < set.maxDistance) || !(t < limit)) break;
        p += stepVec;
    }
    return KSVColor4f{res[0], res[1], res[2], alpha};
}
