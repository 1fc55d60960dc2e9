#pragma once
// Internal: the shared bodies of the samplers. One template per kernel; the
// border rule, the 1D step and the element type are its parameters, so every
// member of a family runs the same code and differs only where it must.
#include <climits>
#include <cmath>
#include <cstddef>

#include "ksvlib/interp/KSVInterpolation.h"

namespace ksvinterp_detail {

// floorf to int; NaN, infinities and floors outside the int range give INT_MIN,
// which every border below treats as far outside (never as an index).
inline int FloorToInt(float p)
{
    const float f = std::floor(p);
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return INT_MIN;
    return static_cast<int>(f);
}

// Periodic wrap into [0, n - 1e-4]; NaN and infinities land on the upper bound.
// Above n = 2048 the bound rounds to n itself.
inline float WrapLoop(float p, int n)
{
    const float nf = static_cast<float>(n);
    // Within one period fmod is the identity; skipping it there saves its cost
    // on the common road without changing a bit.
    const double nd = nf;
    double w;
    if (p >= 0.0f) {
        const double a = p;
        w = a < nd ? a : std::fmod(a, nd);
    } else {
        const double a = -static_cast<double>(p);
        w = nd - (a < nd ? a : std::fmod(a, nd));
    }
    float wf = static_cast<float>(w);
    const float hi = nf - 1e-4f;
    if (!(wf <= hi)) wf = hi;
    return wf;
}

inline float Lerp(float a, float b, float s)
{
    return static_cast<float>(static_cast<double>(a) +
                              (static_cast<double>(b) - static_cast<double>(a)) * static_cast<double>(s));
}

inline ptrdiff_t Index(int x, int y, int z, int nx, int ny)
{
    return static_cast<ptrdiff_t>(x) +
           static_cast<ptrdiff_t>(nx) * (static_cast<ptrdiff_t>(y) + static_cast<ptrdiff_t>(ny) * z);
}

// ---- Trilinear ----------------------------------------------------------

struct LinearAxis
{
    int i0, i1;
    bool in0, in1;  // false: the offset lies outside the array (zero border only)
    float t;
};

struct LinearZero
{
    static bool Place(float p, int n, LinearAxis& a)
    {
        const int i = FloorToInt(p);
        if (i == INT_MIN || i + 1 < 0 || i >= n) return false;
        a.i0 = i;
        a.i1 = i + 1;
        a.in0 = i >= 0;
        a.in1 = i + 1 < n;
        a.t = p - static_cast<float>(i);
        return true;
    }
};

struct LinearHold
{
    static bool Place(float p, int n, LinearAxis& a)
    {
        float q = p > 0.0f ? p : 0.0f;  // NaN and -inf become 0
        const float hi = static_cast<float>(n) - 0.9999f;
        if (q > hi) q = hi;
        const int i = static_cast<int>(q);
        a.i0 = i;
        a.i1 = i + 1 < n ? i + 1 : i;
        a.in0 = a.in1 = true;
        a.t = q - static_cast<float>(i);
        return true;
    }
};

struct LinearLoop
{
    static bool Place(float p, int n, LinearAxis& a)
    {
        const float w = WrapLoop(p, n);
        const int c = static_cast<int>(w);
        a.t = w - static_cast<float>(c);
        a.i0 = c % n;
        a.i1 = a.i0 + 1 < n ? a.i0 + 1 : 0;
        a.in0 = a.in1 = true;
        return true;
    }
};

template <typename Border>
inline bool PlaceLinear(const KSVVector3i& res, const KSVVector3f& pos, LinearAxis ax[3])
{
    return Border::Place(pos.x, res.x, ax[0]) && Border::Place(pos.y, res.y, ax[1]) &&
           Border::Place(pos.z, res.z, ax[2]);
}

template <typename T>
inline float ReadCorner(const T* cells, const LinearAxis ax[3], int nx, int ny, int cx, int cy, int cz)
{
    const bool in = (cx ? ax[0].in1 : ax[0].in0) && (cy ? ax[1].in1 : ax[1].in0) && (cz ? ax[2].in1 : ax[2].in0);
    if (!in) return 0.0f;
    const int x = cx ? ax[0].i1 : ax[0].i0;
    const int y = cy ? ax[1].i1 : ax[1].i0;
    const int z = cz ? ax[2].i1 : ax[2].i0;
    return KSVInterpolation::ReadElement(cells[Index(x, y, z, nx, ny)]);
}

template <typename T>
inline float BlendLinear(const T* cells, const KSVVector3i& res, const LinearAxis ax[3])
{
    const int nx = res.x, ny = res.y;
    const float tx = ax[0].t, ty = ax[1].t, tz = ax[2].t;
    const float l00 = Lerp(ReadCorner(cells, ax, nx, ny, 0, 0, 0), ReadCorner(cells, ax, nx, ny, 1, 0, 0), tx);
    const float l10 = Lerp(ReadCorner(cells, ax, nx, ny, 0, 1, 0), ReadCorner(cells, ax, nx, ny, 1, 1, 0), tx);
    const float l01 = Lerp(ReadCorner(cells, ax, nx, ny, 0, 0, 1), ReadCorner(cells, ax, nx, ny, 1, 0, 1), tx);
    const float l11 = Lerp(ReadCorner(cells, ax, nx, ny, 0, 1, 1), ReadCorner(cells, ax, nx, ny, 1, 1, 1), tx);
    const float m0 = Lerp(l00, l10, ty);
    const float m1 = Lerp(l01, l11, ty);
    return Lerp(m0, m1, tz);
}

template <typename Border, typename T>
inline float TrilinearSample(const T* cells, const KSVVector3i& res, const KSVVector3f& pos)
{
    LinearAxis ax[3];
    if (!PlaceLinear<Border>(res, pos, ax)) return 0.0f;
    return BlendLinear(cells, res, ax);
}

// ---- Four-point kernels (tricubic and Catmull-Rom) ------------------------

struct CubicAxis
{
    int c;          // base index; the samples are at c - 1 .. c + 2
    float t;
    int idx[4];     // element index of each offset (general road)
    bool in[4];     // false: outside the array, reads 0 (zero border only)
};

struct CubicZero
{
    static bool Place(float p, int n, CubicAxis& a)
    {
        const int c = FloorToInt(p);
        if (c < -2 || c > n) return false;  // INT_MIN included
        a.c = c;
        a.t = p - static_cast<float>(c);
        return true;
    }
    static void Indices(int n, CubicAxis& a)
    {
        for (int k = 0; k < 4; ++k) {
            const int i = a.c - 1 + k;
            a.in[k] = i >= 0 && i < n;
            a.idx[k] = a.in[k] ? i : 0;
        }
    }
};

struct CubicHold
{
    static bool Place(float p, int n, CubicAxis& a)
    {
        const int c = FloorToInt(p);
        a.t = p - static_cast<float>(c);
        // Far outside every offset clamps to the edge; bounding the base first
        // keeps the offsets below from overflowing.
        a.c = c < -3 ? -3 : (c > n + 1 ? n + 1 : c);
        return true;
    }
    static void Indices(int n, CubicAxis& a)
    {
        for (int k = 0; k < 4; ++k) {
            const int i = a.c - 1 + k;
            a.idx[k] = i < 0 ? 0 : (i > n - 1 ? n - 1 : i);
            a.in[k] = true;
        }
    }
};

struct CubicLoop
{
    static bool Place(float p, int n, CubicAxis& a)
    {
        const float w = WrapLoop(p, n);
        a.c = static_cast<int>(w);  // 0..n
        a.t = w - static_cast<float>(a.c);
        return true;
    }
    static void Indices(int n, CubicAxis& a)
    {
        for (int k = 0; k < 4; ++k) {
            a.idx[k] = (n + a.c - 1 + k) % n;  // never negative: c >= 0
            a.in[k] = true;
        }
    }
};

// The 1D steps as types, so the body can take them as a parameter.
struct StepCubic
{
    template <typename U> static float Run(const U* p, float t) { return KSVInterpolation::Cubic(p, t); }
};
struct StepCubicCut
{
    template <typename U> static float Run(const U* p, float t) { return KSVInterpolation::Cubic_cut(p, t); }
};
struct StepCubicLin
{
    template <typename U> static float Run(const U* p, float t) { return KSVInterpolation::Cubic_lin(p, t); }
};
struct StepCatmullRom
{
    template <typename U> static float Run(const U* p, float t) { return KSVInterpolation::CatmullRom(p, t); }
};
struct StepCatmullRomCut
{
    template <typename U> static float Run(const U* p, float t) { return KSVInterpolation::CatmullRom_cut(p, t); }
};
struct StepCatmullRomLin
{
    template <typename U> static float Run(const U* p, float t) { return KSVInterpolation::CatmullRom_lin(p, t); }
};

// x steps over 16 rows, y steps over 4 layers, one z step. With kInterior the
// positions whose 64 samples all lie well inside walk the array directly; the
// result is the same either way (the general road exists on its own for tests).
template <typename Border, typename Step, typename T, bool kInterior = true>
inline float CubicSample(const T* cells, const KSVVector3i& res, const KSVVector3f& pos)
{
    CubicAxis ax, ay, az;
    if (!Border::Place(pos.x, res.x, ax) || !Border::Place(pos.y, res.y, ay) || !Border::Place(pos.z, res.z, az))
        return 0.0f;
    const int nx = res.x, ny = res.y, nz = res.z;
    float rows[4], layers[4];

    if (kInterior && ax.c >= 1 && ax.c <= nx - 4 && ay.c >= 1 && ay.c <= ny - 4 && az.c >= 1 && az.c <= nz - 4) {
        const ptrdiff_t sy = nx, sz = static_cast<ptrdiff_t>(nx) * ny;
        const T* base = cells + Index(ax.c - 1, ay.c - 1, az.c - 1, nx, ny);
        for (int kz = 0; kz < 4; ++kz) {
            const T* layer = base + kz * sz;
            for (int ky = 0; ky < 4; ++ky) rows[ky] = Step::Run(layer + ky * sy, ax.t);
            layers[kz] = Step::Run(rows, ay.t);
        }
        return Step::Run(layers, az.t);
    }

    Border::Indices(nx, ax);
    Border::Indices(ny, ay);
    Border::Indices(nz, az);
    float row[4];
    for (int kz = 0; kz < 4; ++kz) {
        for (int ky = 0; ky < 4; ++ky) {
            const bool inYZ = ay.in[ky] && az.in[kz];
            const ptrdiff_t rowBase = Index(0, ay.idx[ky], az.idx[kz], nx, ny);
            for (int kx = 0; kx < 4; ++kx)
                row[kx] = inYZ && ax.in[kx] ? KSVInterpolation::ReadElement(cells[rowBase + ax.idx[kx]]) : 0.0f;
            rows[ky] = Step::Run(row, ax.t);
        }
        layers[kz] = Step::Run(rows, ay.t);
    }
    return Step::Run(layers, az.t);
}

}  // namespace ksvinterp_detail

// Defines one cubic member: its body is the shared four-point sampler with the
// given border rule and step; each public overload forwards to the body of its
// element type.
#define KSV_INTERP_CUBIC_MEMBER(M, Border, Step)                                                                \
    template <typename T>                                                                                       \
    float KSVInterpolation::M##_privateInline(const T* cells, const KSVVector3i& res, const KSVVector3f& pos)   \
    {                                                                                                           \
        using namespace ksvinterp_detail;                                                                       \
        return CubicSample<Border, Step>(cells, res, pos);                                                      \
    }                                                                                                           \
    float KSVInterpolation::M(const float* c, const KSVVector3i& r, const KSVVector3f& p)                       \
    {                                                                                                           \
        return M##_privateInline(c, r, p);                                                                      \
    }                                                                                                           \
    float KSVInterpolation::M(const KSVHalf* c, const KSVVector3i& r, const KSVVector3f& p)                     \
    {                                                                                                           \
        return M##_privateInline(c, r, p);                                                                      \
    }                                                                                                           \
    float KSVInterpolation::M(const char* c, const KSVVector3i& r, const KSVVector3f& p)                        \
    {                                                                                                           \
        return M##_privateInline(c, r, p);                                                                      \
    }
