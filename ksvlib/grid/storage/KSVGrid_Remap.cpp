// Remapping every cell by a function of its own value: a linear range remap,
// levels with gamma (up to four controls), and the normalisation of a vector
// field held in three grids.
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// The levels of one value given amount f, low L, high H and gamma; the levels
// act on the distance from rangeStart, symmetrically below it.
struct Levels
{
    float rangeStart, g, invG;

    float Apply(float old, float f, float L, float H, float gamma) const
    {
        // A NaN cell stays itself (quieted): through the blend's sum two NaNs
        // would meet, and which one comes out would follow the operand order
        // the compiler picks, which can differ between the team's copy of a
        // loop and the inline one.
        if (old != old) return old + 0.0f;
        float u = (old - rangeStart) * invG;
        if (!(L == H)) {
            const float m = u < 0.0f ? -u : u;
            if (!(m >= 1.0f)) {
                float t = (m - L) / (H - L);
                if (t < 0.0f) t = 0.0f;
                if (gamma != 1.0f) {
                    const double p = gamma < 1e-9f ? 1e9 : static_cast<double>(1.0f / gamma);
                    t = static_cast<float>(std::pow(static_cast<double>(t), p));
                }
                u = (u < 0.0f || u != u) ? -t : t;
            }
        } else if (L > u) {
            u = 0.0f;
        }
        return old * (1.0f - f) + (u * g + rangeStart) * f;
    }
};

}  // namespace

int KSVGrid::RescaleInPlace(float inA, float inB, float outA, float outB, bool clamp)
{
    if (!cells) return ksverr::kInvalidState;
    if (inA == inB) return ksverr::kIllegalParameter;
    if (inA == outA && inB == outB) return clamp ? ClampInPlace(outA, outB) : 0;
    const float r = 1.0f / (inB - inA);
    const float span = outB - outA;
    const float scale = span * r;
    ForDepth(bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        if (clamp) {
            EachCell<decltype(D)::value>(*this, IsThreaded(), [=](typename C::T& c) {
                float t = (C::Read(c) - inA) * r;
                if (t > 1.0f)
                    t = 1.0f;
                else if (t < 0.0f)
                    t = 0.0f;
                c = C::Store(t * span + outA);
            });
        } else {
            EachCell<decltype(D)::value>(*this, IsThreaded(), [=](typename C::T& c) {
                c = C::Store((C::Read(c) - inA) * scale + outA);
            });
        }
    });
    return 0;
}

int KSVGrid::LevelInPlace(float amount, const __ControlStruct* amountControl, float low,
                          const __ControlStruct* lowControl, float gamma, const __ControlStruct* gammaControl,
                          float high, const __ControlStruct* highControl, float rangeStart, float rangeEnd)
{
    if (!cells) return ksverr::kInvalidState;
    const float g = std::fabs(rangeEnd - rangeStart);
    if (g < 1e-12f) return 0;
    const Levels lv{rangeStart, g, 1.0f / g};

    // The parse writes the controls' activity flags into the callers' records.
    __ControlStruct* list[4] = {const_cast<__ControlStruct*>(amountControl), const_cast<__ControlStruct*>(lowControl),
                                const_cast<__ControlStruct*>(gammaControl), const_cast<__ControlStruct*>(highControl)};
    bool shrink[4] = {true, false, false, false};
    KSVVector3i mn{0, 0, 0}, mx{0, 0, 0};
    const bool active = ControlParseAndSetIndexRegion(*this, list, shrink, 4, mn, mx);
    if (mx.x < mn.x) return 0;

    if (active) {
        // Each weight fades its parameter towards neutral; the amount does the
        // blending, so no blend rule follows. Low and high keep their order.
        const bool threaded = IsThreaded();
        ForDepth(bitDepth, [&](auto D) {
            using C = Cell<decltype(D)::value>;
            typename C::T* cs = static_cast<typename C::T*>(cells);
            ForRegion(*this, threaded, mn, mx, [&](const CellAt& c) {
                float A = amount, L = low, G = gamma, H = high;
                const float wA = ControlGetValueAndFalloff(A, amountControl, c.centre, c.index, nullptr);
                const float wL = ControlGetValueAndFalloff(L, lowControl, c.centre, c.index, nullptr);
                const float wG = ControlGetValueAndFalloff(G, gammaControl, c.centre, c.index, nullptr);
                const float wH = ControlGetValueAndFalloff(H, highControl, c.centre, c.index, nullptr);
                float f = wA * A;
                if (f < 0.0f)
                    f = 0.0f;
                else if (f > 1.0f)
                    f = 1.0f;
                cs[c.index] = C::Store(lv.Apply(C::Read(cs[c.index]), f, wL * L, wH * H + (1.0f - wH),
                                                wG * G + (1.0f - wG)));
            });
        });
        return 0;
    }

    if (amount <= 0.0f) return 0;
    if (low == 0.0f && gamma == 1.0f && high == 1.0f) return 0;
    const float f = amount > 1.0f ? 1.0f : amount;
    const float L = low < high ? low : high;
    const float H = low < high ? high : low;
    ForDepth(bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        EachCell<decltype(D)::value>(*this, IsThreaded(), [=](typename C::T& c) {
            c = C::Store(lv.Apply(C::Read(c), f, L, H, gamma));
        });
    });
    return 0;
}

int KSVGrid::NormalizeInPlace(KSVGrid& x, KSVGrid& y, KSVGrid& z, KSVVector3f fallback, float length)
{
    if (const int code = VectorTripleCode(x, y, z)) return code;
    ForDepth(x.bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        using T = typename C::T;
        T* cx = static_cast<T*>(x.cells);
        T* cy = static_cast<T*>(y.cells);
        T* cz = static_cast<T*>(z.cells);
        const T fx = C::Store(fallback.x), fy = C::Store(fallback.y), fz = C::Store(fallback.z);
        ForChunks(x.IsThreaded(), x.cellCount, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                const float a = C::Read(cx[i]), bb = C::Read(cy[i]), c = C::Read(cz[i]);
                const float m = std::sqrt(a * a + bb * bb + c * c);
                if (m < 1e-15f) {
                    cx[i] = fx;
                    cy[i] = fy;
                    cz[i] = fz;
                } else {
                    cx[i] = C::Store(a / m * length);
                    cy[i] = C::Store(bb / m * length);
                    cz[i] = C::Store(c / m * length);
                }
            }
        });
    });
    return 0;
}
