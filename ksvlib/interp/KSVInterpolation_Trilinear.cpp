/*
 * Defines the trilinear members for float, KSVHalf and char arrays, including forms that sample
 * three or four channel arrays at one position. Each form places the three axes once with
 * LinearZero, LinearLoop or LinearHold and then blends each channel's array with BlendLinear.
 * Every channel therefore uses the same corner indices and weights, and all the channel arrays
 * must share res. The single-channel forms call TrilinearSample directly, and the macro at the end
 * stamps out the members for each element type.
 */
#include "ksvlib/interp/KSVInterpolation_Kernels.h"

using namespace ksvinterp_detail;

namespace {

// Three-channel sampler for the zero and hold borders: it places the axes once and blends three
// times.
template <typename Border, typename T>
void Trilinear3(const T* cx, const T* cy, const T* cz, const KSVVector3i& res, const KSVVector3f& pos,
                KSVVector3f& out)
{
    LinearAxis ax[3];
    // Placement fails only under LinearZero, when a coordinate is not finite, is below -1, or is n
    // or above. With n = 4, p = 4.0 fails, while p = -0.5 blends cell 0 with an outside 0 at
    // weight 0.5. A failed position gives a zero vector, just as the one-channel zero sampler
    // gives 0.
    if (!PlaceLinear<Border>(res, pos, ax)) {
        out = KSVVector3f{0.0f, 0.0f, 0.0f};
        return;
    }
    out.x = BlendLinear(cx, res, ax);
    out.y = BlendLinear(cy, res, ax);
    out.z = BlendLinear(cz, res, ax);
}

// Four-channel form, hold border only. The result of PlaceLinear is not checked because
// LinearHold::Place always returns true: it clamps each coordinate into [0, n - 0.9999] and sends
// NaN to 0. With n = 4 and p = 7.5 the coordinate becomes 3.0001, which gives i0 = i1 = 3 and t
// near 0.0001, so the edge cell comes back.
template <typename T>
void TrilinearHold4(const T* cr, const T* cg, const T* cb, const T* ca, const KSVVector3i& res,
                    const KSVVector3f& pos, KSVColor4f& out)
{
    LinearAxis ax[3];
    PlaceLinear<LinearHold>(res, pos, ax);
    out.r = BlendLinear(cr, res, ax);
    out.g = BlendLinear(cg, res, ax);
    out.b = BlendLinear(cb, res, ax);
    out.a = BlendLinear(ca, res, ax);
}

}  // namespace

// Stamps out six members for one element type. Each one only forwards, so all border behaviour
// lives in the kernels header. Zero and hold get three-channel forms; only hold gets a
// four-channel one.
#define KSV_TRILINEAR_FOR(T)                                                                                   \
    float KSVInterpolation::Trilinear_zero(const T* c, const KSVVector3i& r, const KSVVector3f& p)             \
    {                                                                                                          \
        return TrilinearSample<LinearZero>(c, r, p);                                                           \
    }                                                                                                          \
    float KSVInterpolation::Trilinear_loop(const T* c, const KSVVector3i& r, const KSVVector3f& p)             \
    {                                                                                                          \
        return TrilinearSample<LinearLoop>(c, r, p);                                                           \
    }                                                                                                          \
    float KSVInterpolation::Trilinear_hold(const T* c, const KSVVector3i& r, const KSVVector3f& p)             \
    {                                                                                                          \
        return TrilinearSample<LinearHold>(c, r, p);                                                           \
    }                                                                                                          \
    void KSVInterpolation::Trilinear_zero(const T* cx, const T* cy, const T* cz, const KSVVector3i& r,         \
                                          const KSVVector3f& p, KSVVector3f& out)                              \
    {                                                                                                          \
        Trilinear3<LinearZero>(cx, cy, cz, r, p, out);                                                         \
    }                                                                                                          \
    void KSVInterpolation::Trilinear_hold(const T* cx, const T* cy, const T* cz, const KSVVector3i& r,         \
                                          const KSVVector3f& p, KSVVector3f& out)                              \
    {                                                                                                          \
        Trilinear3<LinearHold>(cx, cy, cz, r, p, out);                                                         \
    }                                                                                                          \
    void KSVInterpolation::Trilinear_hold(const T* cr, const T* cg, const T* cb, const T* ca,                  \
                                          const KSVVector3i& r, const KSVVector3f& p, KSVColor4f& out)         \
    {                                                                                                          \
        TrilinearHold4(cr, cg, cb, ca, r, p, out);                                                             \
    }

KSV_TRILINEAR_FOR(float)
KSV_TRILINEAR_FOR(KSVHalf)
KSV_TRILINEAR_FOR(char)
