// Out-of-line operations of the colour types: distances, interpolation and
// the black-body colour.
#include "ksvlib/foundation/KSVColor.h"

#include <cmath>

#include "ksvlib/foundation/KSVScalarInterp.h"

float KSVColor4f::GetMinComponentDistance(const KSVColor4f& c0, const KSVColor4f& c1)
{
    // Alpha counts as a channel: (0,0,0,1) against (1,0.5,0,1) gives 0 here and 1 from the max
    // form.
    return std::fmin(std::fmin(std::fabs(c0.r - c1.r), std::fabs(c0.g - c1.g)),
                     std::fmin(std::fabs(c0.b - c1.b), std::fabs(c0.a - c1.a)));
}

float KSVColor4f::GetMaxComponentDistance(const KSVColor4f& c0, const KSVColor4f& c1)
{
    return std::fmax(std::fmax(std::fabs(c0.r - c1.r), std::fabs(c0.g - c1.g)),
                     std::fmax(std::fabs(c0.b - c1.b), std::fabs(c0.a - c1.a)));
}

KSVColor4f& KSVColor4f::SetFromBlackbodyTemperature(double kelvin, bool redNormalised, bool clampToOne, float alpha)
{
    a = alpha;
    // Not greater than boiling water (a NaN included): no visible glow.
    if (!(kelvin > 373.15)) {
        r = g = b = 0.0f;
        return *this;
    }
    // Every lookup below reads the same three table rows, so switching to the red-normalised
    // tables changes only the values, never the indexing.
    const float* tr = redNormalised ? _blackbody1000Kto10000K_R_normRed : _blackbody1000Kto10000K_R________;
    const float* tg = redNormalised ? _blackbody1000Kto10000K_G_normRed : _blackbody1000Kto10000K_G________;
    const float* tb = redNormalised ? _blackbody1000Kto10000K_B_normRed : _blackbody1000Kto10000K_B________;

    if (kelvin < 1000.0) {
        // Quadratic rise from black to the 1000 K colour.
        const double u = (kelvin - 373.15) / 626.85;
        const float s = static_cast<float>(u * u);
        r = tr[0] * s;
        g = tg[0] * s;
        b = tb[0] * s;
    } else {
        // Above 10000 K the last segment is extended, not held.
        const double c = (kelvin - 1000.0) * 511.0 / 9000.0;
        int i;
        float f;
        if (c < 511.0) {
            i = static_cast<int>(c);
            f = static_cast<float>(c - i);
        } else {
            // Temperatures of 10000 K and above stay on the 510..511 segment and let f grow past
            // 1: 19000 K gives c=1022 and f=512.
            i = 510;
            f = static_cast<float>(c - 510.0);
        }
        const auto lerp = [&](const float* t) {
            const double d = static_cast<double>(t[i + 1]) - t[i];
            // A flat segment stays flat even for an infinite temperature.
            return d == 0.0 ? t[i] : static_cast<float>(t[i] + d * f);
        };
        r = lerp(tr);
        g = lerp(tg);
        b = lerp(tb);
    }
    // Extending the last segment can push a channel below zero, so each channel is floored at 0.
    if (r < 0.0f) r = 0.0f;
    if (g < 0.0f) g = 0.0f;
    if (b < 0.0f) b = 0.0f;
    if (clampToOne) {
        if (r > 1.0f) r = 1.0f;
        if (g > 1.0f) g = 1.0f;
        if (b > 1.0f) b = 1.0f;
    }
    return *this;
}

namespace {

// Each channel through the scalar kernel F, rounded once (float and half
// colours alike).
template <ksvinterp::Kernel F, typename C>
C& InterpolateRGBA(C& out, float t, const C& c0, const C& c1, const C& c2, const C& c3)
{
    // Each channel is interpolated on its own, so alpha follows the same curve as the colour.
    out.r = ksvinterp::Channel<F>(t, c0.r, c1.r, c2.r, c3.r);
    out.g = ksvinterp::Channel<F>(t, c0.g, c1.g, c2.g, c3.g);
    out.b = ksvinterp::Channel<F>(t, c0.b, c1.b, c2.b, c3.b);
    out.a = ksvinterp::Channel<F>(t, c0.a, c1.a, c2.a, c3.a);
    return out;
}

}  // namespace

// The four interpolation members only choose the kernel and forward to the shared per-channel
// template.
KSVColor4f& KSVColor4f::InterpolateCubic(float t, const KSVColor4f& c0, const KSVColor4f& c1, const KSVColor4f& c2,
                                         const KSVColor4f& c3)
{
    return InterpolateRGBA<ksvinterp::Cubic>(*this, t, c0, c1, c2, c3);
}

KSVColor4f& KSVColor4f::InterpolateCatmullRom(float t, const KSVColor4f& c0, const KSVColor4f& c1,
                                              const KSVColor4f& c2, const KSVColor4f& c3)
{
    return InterpolateRGBA<ksvinterp::CatmullRom>(*this, t, c0, c1, c2, c3);
}

KSVColor4h& KSVColor4h::InterpolateCubic(float t, const KSVColor4h& c0, const KSVColor4h& c1, const KSVColor4h& c2,
                                         const KSVColor4h& c3)
{
    return InterpolateRGBA<ksvinterp::Cubic>(*this, t, c0, c1, c2, c3);
}

KSVColor4h& KSVColor4h::InterpolateCatmullRom(float t, const KSVColor4h& c0, const KSVColor4h& c1,
                                              const KSVColor4h& c2, const KSVColor4h& c3)
{
    return InterpolateRGBA<ksvinterp::CatmullRom>(*this, t, c0, c1, c2, c3);
}
