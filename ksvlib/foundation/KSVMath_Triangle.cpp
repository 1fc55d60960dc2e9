// Point-in-triangle tests, ray-triangle hits, distances and measures of
// triangles.
#include <cmath>

#include "ksvlib/foundation/KSVMath.h"

namespace {

// Gives 0 when either vector is near zero length.
double AngleBetween(const KSVVector3f& u, const KSVVector3f& v)
{
    const float lengths = u.Length() * v.Length();
    if (lengths < 1e-15f) return 0.0;
    double c = static_cast<double>(u.Dot(v)) / static_cast<double>(lengths);
    // Rounding can push the cosine just past ±1, where acos would give NaN.
    if (c < -1.0) c = -1.0;
    if (c > 1.0) c = 1.0;
    return std::acos(c);
}

// Area of the triangle abc from a x b + b x c + c x a (its doubled normal).
float TriangleArea(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c)
{
    return 0.5f * (a.Cross(b) + b.Cross(c) + c.Cross(a)).Length();
}

}  // namespace

// Solves p - a = s (b - a) + t (c - a) in two coordinates. The weights are (1 - s - t, s, t). The
// normal only picks the axis to drop, so it need not be unit length. Example: a (0,0), b (1,0), c
// (0,1), p (0.25,0.25) give s = t = 0.25 and weights (0.5, 0.25, 0.25).
bool KSVMath::TestPointInTriangle(const KSVVector3f& p, const KSVVector3f& n, const KSVVector3f& a,
                                  const KSVVector3f& b, const KSVVector3f& c, KSVVector3f* barycentric)
{
    // Project onto the coordinate plane that drops the normal's largest axis.
    const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    float pu, pv, au, av, bu, bv, cu, cv;
    if (ax >= ay && ax >= az) {
        pu = p.y, pv = p.z, au = a.y, av = a.z, bu = b.y, bv = b.z, cu = c.y, cv = c.z;
    } else if (ay >= ax && ay >= az) {
        pu = p.x, pv = p.z, au = a.x, av = a.z, bu = b.x, bv = b.z, cu = c.x, cv = c.z;
    } else {
        pu = p.x, pv = p.y, au = a.x, av = a.y, bu = b.x, bv = b.y, cu = c.x, cv = c.y;
    }
    const double f = pu - au, g = pv - av;
    const double h = bu - au, m = bv - av;
    const double l = cu - au, o = cv - av;

    double s, t;
    // With h near zero the u row reduces to f = l t, so t comes from it alone and s from the v
    // row.
    if (std::fabs(h) >= static_cast<double>(1e-9f)) {
        // Eliminating s from f = h s + l t and g = m s + o t.
        t = (g * h - f * m) / (o * h - m * l);
        if (!(t >= 0.0 && t <= 1.0)) return false;  // a NaN from a degenerate projection fails too
        s = (f - l * t) / h;
    } else {
        t = f / l;
        if (!(t >= 0.0 && t <= 1.0)) return false;
        s = (g - o * t) / m;
    }
    if (!(s >= 0.0 && s + t <= 1.0)) return false;
    if (barycentric)
        *barycentric = KSVVector3f{static_cast<float>(1.0 - (s + t)), static_cast<float>(s), static_cast<float>(t)};
    return true;
}

// Angle-sum test: the angles a point inside subtends between the vertices sum to 2 pi, and less
// outside. A point on a vertex gets two angles of 0.
bool KSVMath::TestPointInTriangle(const KSVVector3f& p, const KSVVector3f& a, const KSVVector3f& b,
                                  const KSVVector3f& c, float minAngleSum)
{
    const KSVVector3f u = a - p, v = b - p, w = c - p;
    const double sum = AngleBetween(u, w) + (AngleBetween(u, v) + AngleBetween(v, w));
    return sum >= static_cast<double>(minAngleSum);
}

// Plane hit from n . (o + t d) = n . a, with -1 for a miss. hit is written before the triangle
// test. barycentric is set only on a hit.
float KSVMath::TestIntersectionBetweenRayAndTriangle(const KSVRay& ray, const KSVVector3f& n, const KSVVector3f& a,
                                                     const KSVVector3f& b, const KSVVector3f& c, float tMin,
                                                     float tMax, KSVVector3f& hit, KSVVector3f& barycentric)
{
    const float h = n.Dot(ray.direction);
    if (std::fabs(h) < 1e-15f) return -1.0f;
    const float t = (n.Dot(a) - n.Dot(ray.origin)) / h;
    if (t < tMin || t > tMax) return -1.0f;
    hit = ray.origin + ray.direction * t;
    return TestPointInTriangle(hit, n, a, b, c, &barycentric) ? t : -1.0f;
}

float KSVMath::TestIntersectionBetweenRayAndTriangle(const KSVRay& ray, const KSVVector3f& a, const KSVVector3f& b,
                                                     const KSVVector3f& c, float tMin, float tMax, KSVVector3f& hit,
                                                     KSVVector3f& barycentric)
{
    KSVVector3f n = (b - a).Cross(c - a);
    const float len = n.Length();
    // A degenerate triangle misses without touching hit or barycentric.
    if (len < 1e-15f) return -1.0f;
    n *= 1.0f / len;
    return TestIntersectionBetweenRayAndTriangle(ray, n, a, b, c, tMin, tMax, hit, barycentric);
}

// Minimizes Q(s,t) = |a + s e0 + t e1 - p|^2 = a00 s^2 + 2 a01 s t + a11 t^2 + 2 b0 s + 2 b1 t +
// k0 over the triangle s, t >= 0, s + t <= 1. It returns the squared distance, or -1 with zeroed
// outputs for a zero-length edge or a NaN result.
float KSVMath::GetSquareDistanceBetweenPointAndTriangle(const KSVVector3f& p, const KSVVector3f& a,
                                                        const KSVVector3f& b, const KSVVector3f& c,
                                                        KSVVector3f* closest, KSVVector3f* barycentric)
{
    const KSVVector3f e0 = b - a, e1 = c - a;
    const float a00 = e0.Dot(e0), a11 = e1.Dot(e1);
    if (a00 <= 0.0f || a11 <= 0.0f) {
        if (closest) *closest = KSVVector3f{0.0f, 0.0f, 0.0f};
        if (barycentric) *barycentric = KSVVector3f{0.0f, 0.0f, 0.0f};
        return -1.0f;
    }
    const KSVVector3f dv = a - p;
    const float a01 = e0.Dot(e1);
    const float b0 = dv.Dot(e0), b1 = dv.Dot(e1), k0 = dv.Dot(dv);
    // det is >= 0 by Cauchy-Schwarz; fabs absorbs rounding. s and t here are det times the
    // unconstrained minimizer, so the region tests below need no division.
    const float det = std::fabs(a00 * a11 - a01 * a01);
    float s = a01 * b1 - a11 * b0;
    float t = a01 * b0 - a00 * b1;
    float sq;

    const auto quad = [&](float ss, float tt) {
        return ss * (a00 * ss + a01 * tt + 2.0f * b0) + tt * (a01 * ss + a11 * tt + 2.0f * b1) + k0;
    };
    // The search is symmetric in s and t: each helper takes the coordinate it
    // solves for as x (with its terms axx, bx) and the other one as y.
    // On an edge from a: y = 0, x free.
    const auto edge = [&](float& x, float& y, float axx, float bx) {
        y = 0.0f;
        if (bx >= 0.0f) {
            x = 0.0f;
            // Minimizing axx x^2 + 2 bx x + k0 on [0, 1]. Example: axx 4 and bx -1 give x 0.25 and
            // sq k0 - 0.25.
            sq = k0;
        } else if (-bx >= axx) {
            x = 1.0f;
            sq = axx + 2.0f * bx + k0;
        } else {
            x = -bx / axx;
            sq = bx * x + k0;
        }
    };
    const float denom = a00 - 2.0f * a01 + a11;
    // On edge bc (x + y = 1) at x = num / denom, held at the end x = 1.
    const auto edgeBC = [&](float& x, float& y, float axx, float bx, float num) {
        // denom is |c - b|^2. num >= denom puts the minimum past the end x = 1.
        if (num >= denom) {
            x = 1.0f;
            y = 0.0f;
            sq = axx + 2.0f * bx + k0;
        } else {
            x = num / denom;
            y = 1.0f - x;
            sq = quad(s, t);
        }
    };
    // Beyond the edge where x < 0: the minimum lies on edge bc or on the edge
    // along y.
    const auto beyond = [&](float& x, float& y, float axx, float bx, float ayy, float by) {
        const float u0 = a01 + bx, u1 = ayy + by;
        // u1 > u0 means Q falls toward edge bc, so the minimum is on bc; otherwise it lies on the
        // edge x = 0.
        if (u1 > u0) {
            edgeBC(x, y, axx, bx, u1 - u0);
        } else {
            x = 0.0f;
            if (u1 <= 0.0f) {
                y = 1.0f;
                sq = ayy + 2.0f * by + k0;
            } else if (by >= 0.0f) {
                y = 0.0f;
                sq = k0;
            } else {
                y = -by / ayy;
                sq = by * y + k0;
            }
        }
    };

    // Below the line s + t = 1, scaled by det.
    if (s + t <= det) {
        if (s >= 0.0f) {
            if (t >= 0.0f) {
                // A zero det can leave s or t NaN here, which the check below turns into -1.
                const float inv = 1.0f / det;
                s *= inv;
                t *= inv;
                sq = quad(s, t);
            } else {
                edge(s, t, a00, b0);
            }
        } else if (t < 0.0f && b0 < 0.0f) {
            edge(s, t, a00, b0);
        } else {
            edge(t, s, a11, b1);
        }
    } else if (s < 0.0f) {
        beyond(s, t, a00, b0, a11, b1);
    } else if (t < 0.0f) {
        beyond(t, s, a11, b1, a00, b0);
    } else {
        // Beyond edge bc, num is det-free: the minimizer along bc is num / denom.
        const float num = a11 + b1 - a01 - b0;
        if (num <= 0.0f) {
            s = 0.0f;
            t = 1.0f;
            sq = a11 + 2.0f * b1 + k0;
        } else {
            edgeBC(s, t, a00, b0, num);
        }
    }

    if (sq < 0.0f) sq = 0.0f;  // rounding near the plane
    if (std::isnan(s) || std::isnan(t) || std::isnan(sq)) {
        s = t = 0.0f;
        sq = -1.0f;
    }
    if (closest) *closest = e1 * t + (e0 * s + a);
    if (barycentric) *barycentric = KSVVector3f{1.0f - s - t, s, t};
    return sq;
}

// d1..d3 are the edge dot products at a, b and c. s is the squared length of the edges' cross
// product. Returns the circumradius. Example: a (0,0,0), b (1,0,0), c (0,1,0) give d (0,1,1), s 1,
// centre (0.5,0.5,0) and radius 0.5 sqrt(2).
float KSVMath::GetTriangleCircumcenter(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c,
                                       KSVVector3f& centre)
{
    const float d1 = (c - a).Dot(b - a);
    const float d2 = (c - b).Dot(a - b);
    const float d3 = (a - c).Dot(b - c);
    const float c1 = d2 * d3, c2 = d3 * d1, c3 = d1 * d2;
    const float s = c1 + c2 + c3;
    if (s >= 1e-9f) {
        const KSVVector3f sum = a * (c2 + c3) + b * (c3 + c1) + c * (c1 + c2);
        const float twoS = 2.0f * s;
        centre = KSVVector3f{sum.x / twoS, sum.y / twoS, sum.z / twoS};
        const float q = (d1 + d2) * (d2 + d3) * (d1 + d3) / s;
        return static_cast<float>(0.5 * std::sqrt(static_cast<double>(q)));
    }
    // Near-collinear points get the centroid and radius 0.
    const float third = 0.3333333f;  // 0x3EAAAAAA
    centre = (a + b + c) * third;
    return 0.0f;
}

float KSVMath::GetTrianglePerimeter(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c)
{
    return ((a - b).Length() + (b - c).Length()) + (c - a).Length();
}

// Weights are unsigned sub-area ratios, so a point outside sums past 1. The 1.0001 bound allows
// rounding. Example: the centroid gives 1/3 each. A zero-area triangle gives 0.5 weights and
// false.
bool KSVMath::GetTriangleBarycentricCoordinates(const KSVVector3f& p, const KSVVector3f& a, const KSVVector3f& b,
                                                const KSVVector3f& c, KSVVector3f& weights)
{
    const float area = TriangleArea(a, b, c);
    if (!(area > 0.0f)) {
        weights = KSVVector3f{0.5f, 0.5f, 0.5f};
        return false;
    }
    weights = KSVVector3f{TriangleArea(p, b, c) / area, TriangleArea(a, p, c) / area, TriangleArea(a, b, p) / area};
    return weights.x + weights.y + weights.z <= 1.0001f;
}
