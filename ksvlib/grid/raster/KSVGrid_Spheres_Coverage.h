#pragma once
// The spheres' coverage model: a sphere in cell units with its ramps
// (SphereShape), the share of a cell it covers (near corner, far corner and
// centre through the inner and edge ramps; a lens volume of the cell's own
// sphere at the surface), the cells it can reach, and the covered cells of a
// region one by one: the plain road, which every other road gives to the
// bit. The small spheres choose their road in KSVGrid_Spheres.cpp
// (DrawSphereGridArray_unsecure, DrawSphereRun). Internal to the
// KSVGrid_Spheres files.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"

namespace ksvspheres {
using namespace ksvgrid;

constexpr double kPi = 3.141592653589793;
constexpr double kUnitSphereVolume = 4.1887902047863905;  // 4/3 pi
constexpr float kCellSphereRadius = 0.62035f;            // a sphere of volume 1

// One sphere in cell units with its ramps.
struct SphereShape
{
    KSVVector3f c;  // centre
    float r, q;     // radius (at least 1.5) and the weight factor of small spheres
    float r2;
    RadialRamps ramps;

    float Gh(float d2) const { return ramps.At(d2); }

    // Squared distances from the centre along one axis for cell index i: to
    // the near face, the far face and the middle.
    struct Axis
    {
        float n2, f2, m2;
    };
    static Axis AxisParts(float ca, int i)
    {
        const float lo = static_cast<float>(i), mid = lo + 0.5f;
        const bool upper = ca >= mid;
        const float n = (upper ? lo + 1.0f : lo) - ca;
        const float f = (upper ? lo : lo + 1.0f) - ca;
        const float m = mid - ca;
        return {n * n, f * f, m * m};
    }

    // The covered share of a cell from the squared distances of its near
    // corner, far corner and middle; inlined into each walk over cells, as a
    // call per cell would cost the plain road a good part of its time.
    KSV_ALWAYS_INLINE float CoverageOf(float dN2, float dF2, float dM2) const
    {
        if (r2 >= dF2) return 0.33333f * (Gh(dN2) + Gh(dF2) + Gh(dM2));
        const float dM = std::sqrt(dM2);
        const float R = kCellSphereRadius + r;
        if (dM >= R) return 0.0f;
        float U;
        if (r >= kCellSphereRadius + dM) {
            U = 0.3333292f;
        } else {
            const double dm = dM, rr = r, RR = R;
            double V;
            if (double(kCellSphereRadius) >= dm + rr)
                V = kUnitSphereVolume * rr * rr * rr;
            else
                V = kPi * (RR - dm) * (RR - dm) *
                    (dm * dm + 2.0 * dm * RR - 3.0 * (rr * rr + 0.384834141) + 3.7221 * rr) / (12.0 * dm);
            if (!(V > 0.0)) return 0.0f;
            U = static_cast<float>(0.33333 * V);
        }
        float sum = 0.0f;
        if (dN2 < r2) sum += Gh(dN2);
        if (dF2 < r2) sum += Gh(dF2);
        if (dM2 < r2) sum += Gh(dM2);
        return U * sum;
    }

    // The covered share of cell (x, y, z); squared distances summed as
    // x + (y + z), as the row walks do.
    float Coverage(int x, int y, int z) const
    {
        const Axis ax = AxisParts(c.x, x), ay = AxisParts(c.y, y), az = AxisParts(c.z, z);
        return CoverageOf(ax.n2 + (ay.n2 + az.n2), ax.f2 + (ay.f2 + az.f2), ax.m2 + (ay.m2 + az.m2));
    }
};

// The centre in cells of g; false when it or the radius is not finite.
__attribute__((always_inline)) inline bool PlaceSphere(SphereShape& s, const KSVGrid& g, const KSVVector3f& centre, float radius)
{
    s.c = KSVVector3f{(centre.x - g.boxMin.x) * g.invCellSize, (centre.y - g.boxMin.y) * g.invCellSize,
                      (centre.z - g.boxMin.z) * g.invCellSize};
    return std::isfinite(radius) && std::isfinite(s.c.x) && std::isfinite(s.c.y) && std::isfinite(s.c.z);
}

// The radius (finite, in cells) and the ramps: all of the shape but its centre.
__attribute__((always_inline)) inline void ShapeRadius(SphereShape& s, float radius, const DrawFractions& f)
{
    s.r = radius;
    s.q = 1.0f;
    if (s.r < 1.5f) {
        const double r = s.r;
        s.q = static_cast<float>(kUnitSphereVolume * r * r * r) / 14.13717f;
        s.r = 1.5f;
    }
    RadialRamps& rr = s.ramps;
    rr.a = f.fi * s.r;
    const float o = f.fo * s.r;
    rr.e = s.r - 1.0f;
    if (!f.edgeDefault && f.fe * s.r < rr.e) rr.e = f.fe * s.r;
    rr.k1 = o - rr.a > 0.0f ? 1.0f / (o - rr.a) : 1.0f;
    rr.k2 = 1.0f / (s.r - rr.e);
    s.r2 = s.r * s.r;
    rr.a2 = rr.a * rr.a;
    rr.b2 = o * o;
    rr.e2 = rr.e * rr.e;
    rr.innerCurve = f.innerCurve;
    rr.edgeCurve = f.edgeCurve;
}

// The cells of the sphere's bounding cube within mn..mx; false when the
// sphere lies outside (on some axis c - r >= limit, or c + r <= 0, where the
// limit is the resolution, less one for the single-grid draw).
__attribute__((always_inline)) inline bool SphereBounds(const SphereShape& s, const KSVGrid& g, int limitLess, const KSVVector3i& mn,
                  const KSVVector3i& mx, KSVVector3i& lo, KSVVector3i& hi)
{
    const float c[3] = {s.c.x, s.c.y, s.c.z};
    const int res[3] = {g.resolution.x, g.resolution.y, g.resolution.z};
    const int rmn[3] = {mn.x, mn.y, mn.z}, rmx[3] = {mx.x, mx.y, mx.z};
    int l[3], h[3];
    for (int a = 0; a < 3; ++a) {
        if (c[a] - s.r >= float(res[a] - limitLess) || c[a] + s.r <= 0.0f) return false;
        const int bl = CellBound(c[a] - s.r, -1, res[a]);
        const int bh = CellBound(c[a] + s.r, -1, res[a]);
        l[a] = bl > rmn[a] ? bl : rmn[a];
        h[a] = bh < rmx[a] ? bh : rmx[a];
    }
    lo = {l[0], l[1], l[2]};
    hi = {h[0], h[1], h[2]};
    return lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z;
}

// fn(index, coverage) for the covered cells of lo..hi in slices z0..z1, in
// index order. Each row walks just the cells whose middle lies within reach
// (a cell further than r + 0.62035 from the centre is not covered; a cell of
// margin keeps rounding on the safe side).
template <class Fn>
void CoveredCells(const SphereShape& s, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi, int z0,
                  int z1, Fn&& fn)
{
    const double reach = double(kCellSphereRadius) + s.r;
    for (int z = z0; z <= z1; ++z) {
        const SphereShape::Axis az = SphereShape::AxisParts(s.c.z, z);
        for (int y = lo.y; y <= hi.y; ++y) {
            const SphereShape::Axis ay = SphereShape::AxisParts(s.c.y, y);
            const double room = reach * reach - (double(ay.m2) + double(az.m2));
            if (room < -4.0 * reach) continue;
            const double half = room > 0.0 ? std::sqrt(room) : 0.0;
            const int x0 = CellBound(float(double(s.c.x) - half - 1.5), lo.x - 1, hi.x + 1);
            const int x1 = CellBound(float(double(s.c.x) + half + 0.5), lo.x - 1, hi.x + 1);
            const int xb = x0 > lo.x ? x0 : lo.x, xe = x1 < hi.x ? x1 : hi.x;
            const float yzN = ay.n2 + az.n2, yzF = ay.f2 + az.f2, yzM = ay.m2 + az.m2;
            int64_t index = xb + int64_t(g.resolution.x) * y + g.sliceXY * z;
            for (int x = xb; x <= xe; ++x, ++index) {
                const SphereShape::Axis ax = SphereShape::AxisParts(s.c.x, x);
                const float cov = s.CoverageOf(ax.n2 + yzN, ax.f2 + yzF, ax.m2 + yzM);
                if (cov > 0.0f) fn(index, cov);
            }
        }
    }
}

}  // namespace ksvspheres
