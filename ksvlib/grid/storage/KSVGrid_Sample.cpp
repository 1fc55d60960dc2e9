// Sampling a grid at world positions with any interpolation kind, outside
// counting 0 or the grid repeating, and the six-sample gradient. Read-only:
// any number of threads may sample a grid nobody writes.
#include <cmath>

#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"
#include "ksvlib/interp/KSVInterpolation_Dispatch.h"

using namespace ksvgrid;
using ksvinterp::Border;

namespace {

// A cell by the grid's depth; i, j, k inside the grid.
float ReadCell(const KSVGrid& g, int i, int j, int k)
{
    const int64_t idx = static_cast<int64_t>(g.resolution.x) * j + i + g.sliceXY * k;
    float v = 0.0f;
    ForDepth(g.bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        v = C::Read(static_cast<const typename C::T*>(g.cells)[idx]);
    });
    return v;
}

// The nearest cell at cell coordinates u: truncated toward zero, 0 outside
// (also for NaN, tested before the conversion).
float Nearest(const KSVGrid& g, const KSVVector3f& u)
{
    if (!(u.x > -1.0f && u.x < float(g.resolution.x) && u.y > -1.0f && u.y < float(g.resolution.y) &&
          u.z > -1.0f && u.z < float(g.resolution.z)))
        return 0.0f;
    return ReadCell(g, static_cast<int>(u.x), static_cast<int>(u.y), static_cast<int>(u.z));
}

// Periodic wrap into [0, res) in double; a value that rounds up to res (or
// NaN) then fails the bounds test of Nearest.
float Wrap(float u, int res)
{
    const double r = res;
    if (u >= 0.0f) return static_cast<float>(std::fmod(static_cast<double>(u), r));
    return static_cast<float>(r - std::fmod(-static_cast<double>(u), r));
}

template <Border B>
float Sample(const KSVGrid& g, const KSVVector3f& position, KSVInterpolation::m_enum_type type)
{
    if (!g.cells) return 0.0f;
    KSVVector3f u{(position.x - g.boxMin.x) * g.invCellSize, (position.y - g.boxMin.y) * g.invCellSize,
                  (position.z - g.boxMin.z) * g.invCellSize};
    if (type == KSVInterpolation::INTERPOLATION_NEAREST) {
        if (B == Border::loop)
            u = {Wrap(u.x, g.resolution.x), Wrap(u.y, g.resolution.y), Wrap(u.z, g.resolution.z)};
        return Nearest(g, u);
    }
    const KSVVector3f p{u.x - 0.5f, u.y - 0.5f, u.z - 0.5f};
    float v = 0.0f;
    ForDepth(g.bitDepth, [&](auto D) {
        using T = CellT<decltype(D)::value>;
        // The samplers' 8-bit overload takes the cells as char.
        using E = std::conditional_t<std::is_same<T, int8_t>::value, char, T>;
        v = ksvinterp::SampleByKind<B>(static_cast<const E*>(g.cells), g.resolution, p, type);
    });
    return v;
}

// out = f(p - h) - f(p + h) per axis, h = step cells, positions formed by
// successive float steps.
template <Border B>
KSVVector3f& SampledGradient(const KSVGrid& g, const KSVVector3f& p, KSVVector3f& out, float step,
                      KSVInterpolation::m_enum_type type)
{
    if (step <= 0.0f || !g.cells) {
        out = {0.0f, 0.0f, 0.0f};
        return out;
    }
    const float h = step * g.cellSize;
    const float h2 = h + h;
    const float xm = p.x - h, xp = xm + h2, xc = xp - h;
    const float ym = p.y - h, yp = ym + h2, yc = yp - h;
    const float zm = p.z - h, zp = zm + h2;
    const float gx = Sample<B>(g, {xm, p.y, p.z}, type) - Sample<B>(g, {xp, p.y, p.z}, type);
    const float gy = Sample<B>(g, {xc, ym, p.z}, type) - Sample<B>(g, {xc, yp, p.z}, type);
    const float gz = Sample<B>(g, {xc, yc, zm}, type) - Sample<B>(g, {xc, yc, zp}, type);
    out = {gx, gy, gz};
    return out;
}

}  // namespace

float KSVGrid::GetCellContentInterpolated_zero(KSVVector3f position, KSVInterpolation::m_enum_type type) const
{
    return Sample<Border::zero>(*this, position, type);
}

float KSVGrid::GetCellContentInterpolated_loop(KSVVector3f position, KSVInterpolation::m_enum_type type) const
{
    return Sample<Border::loop>(*this, position, type);
}

KSVVector3f& KSVGrid::GetCellGradient_zero(const KSVVector3f& position, KSVVector3f& out, float step,
                                           KSVInterpolation::m_enum_type type) const
{
    return SampledGradient<Border::zero>(*this, position, out, step, type);
}

KSVVector3f& KSVGrid::GetCellGradient_loop(const KSVVector3f& position, KSVVector3f& out, float step,
                                           KSVInterpolation::m_enum_type type) const
{
    return SampledGradient<Border::loop>(*this, position, out, step, type);
}
