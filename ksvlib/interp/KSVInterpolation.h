#pragma once
// Samplers over dense 3D arrays (x fastest) of float, KSVHalf or signed 8-bit
// elements at a fractional position in element units; element (x, y, z) sits
// at the integer position (x, y, z). Stateless: any number of threads may
// sample shared arrays at once. Nothing here allocates or reports errors.
#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVScalarInterp.h"
#include "ksvlib/foundation/KSVVector.h"

class KSVInterpolation
{
public:
    // Kind of interpolation; the values are stored and compared by number.
    enum m_enum_type : int
    {
        INTERPOLATION_NEAREST = 0,
        INTERPOLATION_LINEAR = 20,
        INTERPOLATION_CUBIC = 40,
        INTERPOLATION_CUBIC_CUT = 41,
        INTERPOLATION_CUBIC_LIN = 42,
        INTERPOLATION_CATMULLROM = 50,
        INTERPOLATION_CATMULLROM_CUT = 51,
        INTERPOLATION_CATMULLROM_LIN = 52
    };

    // 1D lookup in values[0..count-1]: linear blend for kind 20, the element at
    // the integer part of the index for every other kind; ends held.
    static float GetInterpolatedArrayValueByIndex(const float* values, int count, double index, m_enum_type type);

    // Element reads: the float every kernel works with.
    static float ReadElement(float v) { return v; }
    static float ReadElement(KSVHalf v) { return KSVHalf::ksv_toFloat[v.bits]; }
    static float ReadElement(char v) { return static_cast<float>(static_cast<signed char>(v)); }

    // 1D steps over four consecutive samples p[0..3] at fraction t, running
    // from p[1] at t = 0 to p[2] at t = 1. Computed in double, rounded once.
    // _cut clamps into the interval of p[1] and p[2]; _lin falls back to the
    // straight blend of p[1] and p[2] wherever the curve leaves that interval.
    template <typename T>
    static float Cubic(const T* p, float t)
    {
        return static_cast<float>(
            ksvinterp::Cubic(t, ReadElement(p[0]), ReadElement(p[1]), ReadElement(p[2]), ReadElement(p[3])));
    }
    template <typename T>
    static float Cubic_cut(const T* p, float t)
    {
        return OvershootCut(ReadElement(p[1]), ReadElement(p[2]), Cubic(p, t));
    }
    template <typename T>
    static float Cubic_lin(const T* p, float t)
    {
        return OvershootLin(ReadElement(p[1]), ReadElement(p[2]), t, Cubic(p, t));
    }
    template <typename T>
    static float CatmullRom(const T* p, float t)
    {
        return static_cast<float>(
            ksvinterp::CatmullRom(t, ReadElement(p[0]), ReadElement(p[1]), ReadElement(p[2]), ReadElement(p[3])));
    }
    template <typename T>
    static float CatmullRom_cut(const T* p, float t)
    {
        return OvershootCut(ReadElement(p[1]), ReadElement(p[2]), CatmullRom(p, t));
    }
    template <typename T>
    static float CatmullRom_lin(const T* p, float t)
    {
        return OvershootLin(ReadElement(p[1]), ReadElement(p[2]), t, CatmullRom(p, t));
    }

    // Trilinear: zero (outside reads 0), loop (periodic) and hold (edge held).
    static float Trilinear_zero(const float* cells, const KSVVector3i& res, const KSVVector3f& pos);
    static float Trilinear_zero(const KSVHalf* cells, const KSVVector3i& res, const KSVVector3f& pos);
    static float Trilinear_zero(const char* cells, const KSVVector3i& res, const KSVVector3f& pos);
    static float Trilinear_loop(const float* cells, const KSVVector3i& res, const KSVVector3f& pos);
    static float Trilinear_loop(const KSVHalf* cells, const KSVVector3i& res, const KSVVector3f& pos);
    static float Trilinear_loop(const char* cells, const KSVVector3i& res, const KSVVector3f& pos);
    static float Trilinear_hold(const float* cells, const KSVVector3i& res, const KSVVector3f& pos);
    static float Trilinear_hold(const KSVHalf* cells, const KSVVector3i& res, const KSVVector3f& pos);
    static float Trilinear_hold(const char* cells, const KSVVector3i& res, const KSVVector3f& pos);
    // Three arrays into x, y, z; four arrays into r, g, b, a.
    static void Trilinear_zero(const float* cx, const float* cy, const float* cz, const KSVVector3i& res,
                               const KSVVector3f& pos, KSVVector3f& out);
    static void Trilinear_zero(const KSVHalf* cx, const KSVHalf* cy, const KSVHalf* cz, const KSVVector3i& res,
                               const KSVVector3f& pos, KSVVector3f& out);
    static void Trilinear_zero(const char* cx, const char* cy, const char* cz, const KSVVector3i& res,
                               const KSVVector3f& pos, KSVVector3f& out);
    static void Trilinear_hold(const float* cx, const float* cy, const float* cz, const KSVVector3i& res,
                               const KSVVector3f& pos, KSVVector3f& out);
    static void Trilinear_hold(const KSVHalf* cx, const KSVHalf* cy, const KSVHalf* cz, const KSVVector3i& res,
                               const KSVVector3f& pos, KSVVector3f& out);
    static void Trilinear_hold(const char* cx, const char* cy, const char* cz, const KSVVector3i& res,
                               const KSVVector3f& pos, KSVVector3f& out);
    static void Trilinear_hold(const float* cr, const float* cg, const float* cb, const float* ca,
                               const KSVVector3i& res, const KSVVector3f& pos, KSVColor4f& out);
    static void Trilinear_hold(const KSVHalf* cr, const KSVHalf* cg, const KSVHalf* cb, const KSVHalf* ca,
                               const KSVVector3i& res, const KSVVector3f& pos, KSVColor4f& out);
    static void Trilinear_hold(const char* cr, const char* cg, const char* cb, const char* ca,
                               const KSVVector3i& res, const KSVVector3f& pos, KSVColor4f& out);

#define KSV_INTERP_DECLARE_SAMPLER(name)                                                \
    static float name(const float* cells, const KSVVector3i& res, const KSVVector3f& pos);   \
    static float name(const KSVHalf* cells, const KSVVector3i& res, const KSVVector3f& pos); \
    static float name(const char* cells, const KSVVector3i& res, const KSVVector3f& pos);

    // Four-point cubic through the two middle samples (slopes from the outer ones).
    KSV_INTERP_DECLARE_SAMPLER(Tricubic_zero)
    KSV_INTERP_DECLARE_SAMPLER(Tricubic_zero_cut)
    KSV_INTERP_DECLARE_SAMPLER(Tricubic_zero_lin)
    KSV_INTERP_DECLARE_SAMPLER(Tricubic_loop)
    KSV_INTERP_DECLARE_SAMPLER(Tricubic_loop_cut)
    KSV_INTERP_DECLARE_SAMPLER(Tricubic_loop_lin)
    KSV_INTERP_DECLARE_SAMPLER(Tricubic_hold)
    KSV_INTERP_DECLARE_SAMPLER(Tricubic_hold_cut)
    KSV_INTERP_DECLARE_SAMPLER(Tricubic_hold_lin)

    // Uniform Catmull-Rom spline.
    KSV_INTERP_DECLARE_SAMPLER(TriCatmullRom_zero)
    KSV_INTERP_DECLARE_SAMPLER(TriCatmullRom_zero_cut)
    KSV_INTERP_DECLARE_SAMPLER(TriCatmullRom_zero_lin)
    KSV_INTERP_DECLARE_SAMPLER(TriCatmullRom_loop)
    KSV_INTERP_DECLARE_SAMPLER(TriCatmullRom_loop_cut)
    KSV_INTERP_DECLARE_SAMPLER(TriCatmullRom_loop_lin)
    KSV_INTERP_DECLARE_SAMPLER(TriCatmullRom_hold)
    KSV_INTERP_DECLARE_SAMPLER(TriCatmullRom_hold_cut)
    KSV_INTERP_DECLARE_SAMPLER(TriCatmullRom_hold_lin)

#undef KSV_INTERP_DECLARE_SAMPLER

    // The hold-border sampler of a kind over a float or KSVHalf array (position
    // in element units); kind 0 and unknown kinds give 0.
    template <typename T>
    static float TriInterpolation_hold(const T* cells, const KSVVector3i& res, const KSVVector3f& pos,
                                       m_enum_type type);

private:
    static float OvershootCut(float p1, float p2, float v)
    {
        if (p1 <= p2) {
            const float m = p2 < v ? p2 : v;
            return p1 > m ? p1 : m;
        }
        const float m = p1 < v ? p1 : v;
        return p2 > m ? p2 : m;
    }
    static float OvershootLin(float p1, float p2, float t, float v)
    {
        const bool outside = p1 <= p2 ? (p1 > v || v > p2) : (p2 > v || v > p1);
        if (!outside) return v;
        return static_cast<float>(static_cast<double>(p1) +
                                  static_cast<double>(t) * (static_cast<double>(p2) - static_cast<double>(p1)));
    }

    // The bodies of the cubic samplers, one template per member, instantiated
    // per element type (defined next to their public members).
    template <typename T> static float Tricubic_zero_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float Tricubic_zero_cut_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float Tricubic_zero_lin_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float Tricubic_loop_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float Tricubic_loop_cut_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float Tricubic_loop_lin_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float Tricubic_hold_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float Tricubic_hold_cut_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float Tricubic_hold_lin_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float TriCatmullRom_zero_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float TriCatmullRom_zero_cut_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float TriCatmullRom_zero_lin_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float TriCatmullRom_loop_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float TriCatmullRom_loop_cut_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float TriCatmullRom_loop_lin_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float TriCatmullRom_hold_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float TriCatmullRom_hold_cut_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
    template <typename T> static float TriCatmullRom_hold_lin_privateInline(const T*, const KSVVector3i&, const KSVVector3f&);
};
