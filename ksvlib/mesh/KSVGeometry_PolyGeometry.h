#pragma once
// Corner and polygon geometry shared by the derived-data cache and the mesh
// operations that need a polygon's normal without the cache's node flags:
// one arithmetic, so both give the same bits (not part of the public
// interface).
#include <cmath>
#include <cstdint>

#include <type_traits>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace ksvdyn {

constexpr uint16_t kHalfOne = 0x3C00;  // 1.0 as a 16-bit float

// Cross product at a corner: (next - P) x (prev - P), in the component order
// the stored convexity was decided with.
inline KSVVector3f CornerCross(const KSVVector3f& prev, const KSVVector3f& at, const KSVVector3f& next)
{
    const KSVVector3f u = prev - at;
    const KSVVector3f v = next - at;
    return {u.z * v.y - u.y * v.z, u.x * v.z - u.z * v.x, u.y * v.x - u.x * v.y};
}

// Cosine of the corner angle as a 16-bit float; 1 at a corner with a side
// too short to have a direction.
inline uint16_t CornerCosineBits(const KSVVector3f& prev, const KSVVector3f& at, const KSVVector3f& next)
{
    const KSVVector3f u = prev - at;
    const KSVVector3f v = next - at;
    const float uu = u.LengthSquared();
    const float vv = v.LengthSquared();
    if (uu < 1e-12 || vv < 1e-12) return kHalfOne;
    const float dot = u.Dot(v);
    const float cosine = static_cast<float>(static_cast<double>(dot) /
                                            (std::sqrt(static_cast<double>(uu)) * std::sqrt(static_cast<double>(vv))));
    return KSVHalf(cosine).bits;
}

// Whether a 16-bit float reads back below 1 in magnitude: its bits without
// the sign are below those of 1.0 (infinities and NaNs lie above).
inline bool HalfBelowOne(uint16_t bits) { return (bits & 0x7FFF) < kHalfOne; }

// Whether the corner's cosine, stored as a 16-bit float, reads back below 1
// in magnitude: HalfBelowOne(CornerCosineBits(...)) without the square roots
// and the division in most cases. A float rounds to a half below 1 exactly
// when it is below 1 - 2^-12 in magnitude, and the double cosine rounds to
// such a float exactly when it is below the midpoint 1 - 2^-12 - 2^-25; that
// is decided on the squares, dot^2 against midpoint^2 |u|^2 |v|^2, both
// exact or once rounded in double, wherever they differ by more than 1e-13
// relative (the cosine's own rounding is below 1e-15); closer cases take
// the full computation.
inline bool CornerCosineBelowOne(const KSVVector3f& prev, const KSVVector3f& at, const KSVVector3f& next)
{
    const KSVVector3f u = prev - at;
    const KSVVector3f v = next - at;
    const float uu = u.LengthSquared();
    const float vv = v.LengthSquared();
    if (uu < 1e-12 || vv < 1e-12) return false;  // stored as 1
    const double dot = u.Dot(v);
    const double mid = 1.0 - 0x1p-12 - 0x1p-25;
    const double a = dot * dot;
    const double b = mid * mid * (static_cast<double>(uu) * static_cast<double>(vv));
    if (a < b * (1.0 - 1e-13)) return true;
    if (a > b * (1.0 + 1e-13)) return false;
    return HalfBelowOne(CornerCosineBits(prev, at, next));
}

inline float Component(const KSVVector3f& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

// Convexity of each corner of a polygon of c > 3 corners from its corner
// cross products: convex[k] = 1 for a convex or straight corner, 0 for a
// reflex one. Untouched (all convex) unless the crosses disagree in sign along
// the dominant axis; then the projected signed area orients them.
inline void CornerConvexity(const int* idx, int c, const KSVVector3f* pos, const KSVVector3f* cross,
                            unsigned char* convex, int stride)
{
    // What std::fmax gives here, inline: the maximum is never NaN and the
    // magnitudes never -0, so a NaN magnitude (compares false) is passed over.
    auto larger = [](float m, float x) { return x > m ? x : m; };
    float mx = 0.0f, my = 0.0f, mz = 0.0f;
    for (int k = 0; k < c; ++k) {
        mx = larger(mx, std::fabs(cross[k].x));
        my = larger(my, std::fabs(cross[k].y));
        mz = larger(mz, std::fabs(cross[k].z));
    }
    int axis;
    if (mz >= mx && mz >= my)
        axis = 2;
    else if (my >= mx && my >= mz)
        axis = 1;
    else
        axis = 0;
    int positive = 0, negative = 0;
    for (int k = 0; k < c; ++k) {
        const float s = Component(cross[k], axis);
        if (s > 0.0f) ++positive;
        if (s < 0.0f) ++negative;
    }
    if (positive == 0 || negative == 0) return;
    // Orientation from the signed area projected across the axis.
    const int ia = axis == 0 ? 1 : (axis == 1 ? 2 : 0);
    const int ib = axis == 0 ? 2 : (axis == 1 ? 0 : 1);
    float area = 0.0f;
    for (int k = 0; k < c; ++k) {
        const KSVVector3f& p0 = pos[idx[k]];
        const KSVVector3f& p1 = pos[idx[k + 1 < c ? k + 1 : 0]];
        area += Component(p0, ia) * Component(p1, ib) - Component(p1, ia) * Component(p0, ib);
    }
    const float orient = area >= 0.0f ? 1.0f : -1.0f;
    for (int k = 0; k < c; ++k) convex[k * stride] = orient * Component(cross[k], axis) >= 0.0f ? 1 : 0;
}

// The normal of a polygon whose corners are all vertices (1 <= c <= 255),
// taken at its first corner whose cosine does not read back as +-1, turned
// over at a reflex corner: what the cache's polygon normals hold.
inline KSVVector3f PolygonNormal(const int* idx, int c, const KSVVector3f* pos)
{
    auto at = [&](int k) -> const KSVVector3f& { return pos[idx[k]]; };
    auto prev = [&](int k) -> const KSVVector3f& { return pos[idx[k > 0 ? k - 1 : c - 1]]; };
    auto next = [&](int k) -> const KSVVector3f& { return pos[idx[k + 1 < c ? k + 1 : 0]]; };
    int j = 0;
    for (int k = 0; k < c; ++k)
        if (CornerCosineBelowOne(prev(k), at(k), next(k))) {
            j = k;
            break;
        }
    KSVVector3f n = CornerCross(prev(j), at(j), next(j));
    const float len = n.Length();
    if (!(len < 1e-15f)) n = KSVVector3f{n.x / len, n.y / len, n.z / len};
    if (c > 3) {
        KSVVector3f cross[255];
        unsigned char convex[255];
        for (int k = 0; k < c; ++k) {
            cross[k] = CornerCross(prev(k), at(k), next(k));
            convex[k] = 1;
        }
        CornerConvexity(idx, c, pos, cross, convex, 1);
        if (!convex[j]) n = -n;
    }
    return n;
}

// Signed area of a polygon whose corners are all vertices: half the
// winding's cross-product sum projected on its normal.
inline float PolygonArea(const int* idx, int c, const KSVVector3f* pos, const KSVVector3f& normal)
{
    KSVVector3f s{0.0f, 0.0f, 0.0f};
    for (int k = 0; k < c; ++k) {
        const KSVVector3f& a = pos[idx[k]];
        const KSVVector3f& b = pos[idx[k + 1 < c ? k + 1 : 0]];
        s.x += a.y * b.z - b.y * a.z;
        s.y += a.z * b.x - b.z * a.x;
        s.z += a.x * b.y - b.x * a.y;
    }
    return 0.5f * s.Dot(normal);
}

// Mean of the corner positions of a polygon whose corners are all vertices.
inline KSVVector3f PolygonCentre(const int* idx, int c, const KSVVector3f* pos)
{
    KSVVector3f s{0.0f, 0.0f, 0.0f};
    for (int k = 0; k < c; ++k) s += pos[idx[k]];
    return s * (1.0f / static_cast<float>(c));
}

// No per-polygon visit for VertexNormalsFromPolygons.
struct NoPolygonVisit
{
};

// The vertex normals of the first numPoly polygons into `out` (one per
// vertex), as the cache defines them: with node normals their average per
// vertex, else the normalised sum of the normals of the vertex's polygons
// ((0, 1, 0) for a vertex without any). corners[v] is the count of corners
// at v, taken here in the same pass when `count` is set (corners is then
// working room). Adding each polygon's normal at its corners
// in polygon order adds them in the order of the adjacent-polygon lists, so
// neither those lists nor stored polygon normals are needed. Unless `visit`
// is a NoPolygonVisit, visit(p, corners of p, corner count, normal of p) is
// called for every polygon whose corners are all vertices, in order.
template <typename Visit>
void VertexNormalsFromPolygons(const KSVGeometry& g, int numPoly, int* corners, bool count, KSVVector3f* out,
                               Visit visit)
{
    constexpr bool kVisit = !std::is_same<Visit, NoPolygonVisit>::value;
    const int V = g.numVert;
    const unsigned char* counts = g.polyNumNodes;
    const KSVVector3f up{0.0f, 1.0f, 0.0f};
    const KSVVector3f zero{0.0f, 0.0f, 0.0f};
    if (g.nodeNrm) {
        AverageNodesAtVertices(out, g.nodeNrm, corners, count, numPoly, g.polyVInd, counts, V, zero, up);
        if constexpr (kVisit) {
            const int* idx = g.polyVInd;
            for (int p = 0; p < numPoly; ++p) {
                const int c = counts[p];
                if (c > 0 && CornersInRange(idx, c, V)) visit(p, idx, c, PolygonNormal(idx, c, g.vertPos));
                idx += c;
            }
        }
        return;
    }
    for (int v = 0; v < V; ++v) out[v] = zero;
    if (count)
        for (int v = 0; v < V; ++v) corners[v] = 0;
    const int* idx = g.polyVInd;
    for (int p = 0; p < numPoly; ++p) {
        const int c = counts[p];
        // A polygon with a corner that is no vertex has no geometry: a zero normal.
        KSVVector3f n = zero;
        if (c > 0 && CornersInRange(idx, c, V)) {
            n = PolygonNormal(idx, c, g.vertPos);
            if constexpr (kVisit) visit(p, idx, c, n);
        }
        for (int k = 0; k < c; ++k)
            if (InRange(idx[k], V)) {
                out[idx[k]] += n;
                if (count) ++corners[idx[k]];
            }
        idx += c;
    }
    for (int v = 0; v < V; ++v) {
        if (corners[v] == 0) {
            out[v] = up;
            continue;
        }
        KSVVector3f& s = out[v];
        const float len = s.Length();
        if (!(len < 1e-15f)) s = KSVVector3f{s.x / len, s.y / len, s.z / len};
    }
}

}  // namespace ksvdyn
