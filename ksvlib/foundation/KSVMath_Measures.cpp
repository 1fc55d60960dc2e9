// Sphere overlap, closest points of two lines and the roots of a cubic.
#include <cmath>

#include "ksvlib/foundation/KSVMath.h"

namespace {

// Real cube root with the sign of x.
double SignedCbrt(double x)
{
    if (x == 0.0) return 0.0;
    // std::pow gives NaN for a negative base with exponent 1/3, so the root is taken of |x| and
    // the sign put back: SignedCbrt(-8) gives -2.
    const double r = std::pow(std::fabs(x), 1.0 / 3.0);
    return x < 0.0 ? -r : r;
}

float Det3(const KSVVector3f& r0, const KSVVector3f& r1, const KSVVector3f& r2) { return r0.Dot(r1.Cross(r2)); }

}  // namespace

float KSVMath::GetSphereSphereIntersectionVolume(const KSVVector3f& c1, float r1, const KSVVector3f& c2, float r2,
                                                 float* distance)
{
    const float d = (c1 - c2).Length();
    if (distance) *distance = d;
    // Disjoint or just touching spheres share no volume. *distance has already been written, so it
    // is reported in every case.
    if (d >= r1 + r2) return 0.0f;
    constexpr double k4PiOver3 = 4.1887902047863905;
    // One sphere lies wholly inside the other, so the overlap is the smaller sphere. These two
    // tests also catch d == 0 for non-NaN radii, so the lens formula below never divides by zero.
    if (r2 >= d + r1) return static_cast<float>(r1 * (k4PiOver3 * r1) * r1);
    if (r1 >= d + r2) return static_cast<float>(r2 * (k4PiOver3 * r2) * r2);
    const float pi = 3.1415927f;
    // Lens volume, with h the depth of the overlap: r1 = r2 = 1 and d = 1 give h = 1 and 5 pi /
    // 12, about 1.309.
    const float h = r1 + r2 - d;
    return pi * (h * h) * (d * d + 2.0f * d * (r1 + r2) - 3.0f * (r1 * r1 + r2 * r2) + 6.0f * r1 * r2) /
           (12.0f * d);
}

float KSVMath::GetDistanceBetweenTwoLines(const KSVVector3f& p1, KSVVector3f& d1, const KSVVector3f& p2,
                                          KSVVector3f& d2, float& t1, float& t2, KSVVector3f& q1, KSVVector3f& q2)
{
    const float l1 = d1.Length();
    // A near-zero direction returns -1 and leaves t1, t2, q1 and q2 unset. When only d2 fails, d1
    // has already been normalised in place.
    if (l1 < 1e-15f) return -1.0f;
    d1 *= 1.0f / l1;
    const float l2 = d2.Length();
    if (l2 < 1e-15f) return -1.0f;
    d2 *= 1.0f / l2;

    const KSVVector3f n = d1.Cross(d2);
    const KSVVector3f dp = p2 - p1;
    const float nn = n.LengthSquared();
    // Non-parallel lines. Example: p1 = 0, d1 = x, p2 = (0, 0, 1) and d2 = y give n = z, t1 = t2 =
    // 0, and a distance of 1.
    if (nn >= 1e-12f) {
        t1 = Det3(dp, d2, n) / nn;
        t2 = Det3(dp, d1, n) / nn;
        q1 = p1 + d1 * t1;
        q2 = p2 + d2 * t2;
        return (q1 - q2).Length();
    }
    t1 = t2 = 0.0f;
    q1 = p1;
    q2 = p2;
    return d1.Cross(dp).Length();
}

int KSVMath::GetRootsOfCubicFunction(float a, float b, float c, float d, float* re, float* im)
{
    if (!re || !im) return 0;

    // A NaN a also enters here, where every disc test fails and 0 is returned. Substituting x = t
    // + m gives the depressed cubic t^3 + p t + q.
    if (a != 0.0f || std::isnan(a)) {
        const double B = b / a, C = c / a, D = d / a;
        const double m = -B / 3.0;
        const double p = C - B * B / 3.0;
        const double q = 2.0 * B * B * B / 27.0 - B * C / 3.0 + D;
        const double disc = q * q / 4.0 + p * p * p / 27.0;

        if (disc > 0.0) {  // one real root and a complex pair
            const double sq = std::sqrt(disc);
            // For x^3 - 1: m = p = 0, q = -1 and disc = 1/4, so u = 1 and v = 0, giving the roots
            // 1 and -0.5 +- i sqrt(3)/2.
            const double u = SignedCbrt(-q / 2.0 + sq), v = SignedCbrt(-q / 2.0 - sq);
            const double half = m - (u + v) / 2.0;
            const double imag = (u - v) * 1.7320508075688772 * 0.5;
            re[0] = static_cast<float>(u + m + v);
            re[1] = re[2] = static_cast<float>(half);
            im[0] = 0.0f;
            im[1] = static_cast<float>(imag);
            im[2] = static_cast<float>(-imag);
            return 3;
        }
        if (disc == 0.0) {
            if (p == 0.0 && q == 0.0) {  // triple root
                re[0] = static_cast<float>(m);
                im[0] = 0.0f;
                return 1;
            }
            // With u = v = cbrt(-q/2) the roots are 2u and -u. For x^3 - 3x + 2: p = -3 and q = 2,
            // so the simple root is -2 and the double root 1.
            re[0] = static_cast<float>(SignedCbrt(-4.0 * q) + m);  // simple root
            re[1] = static_cast<float>(SignedCbrt(q / 2.0) + m);   // double root
            im[0] = im[1] = 0.0f;
            return 2;
        }
        if (disc < 0.0) {  // three real roots: smallest, largest, middle
            constexpr double kPiOver3 = 1.0471975511965976;
            const double r = std::sqrt(-4.0 * p / 3.0);
            // Rounding can push the cosine a hair past 1 near a double root.
            double cosPhi = std::sqrt(-27.0 / (p * p * p)) * (-q / 2.0);
            if (cosPhi > 1.0) cosPhi = 1.0;
            if (cosPhi < -1.0) cosPhi = -1.0;
            const double phi = std::acos(cosPhi);
            re[0] = static_cast<float>(m - r * std::cos(phi / 3.0 - kPiOver3));
            re[1] = static_cast<float>(m + r * std::cos(phi / 3.0));
            re[2] = static_cast<float>(m - r * std::cos(phi / 3.0 + kPiOver3));
            im[0] = im[1] = im[2] = 0.0f;
            return 3;
        }
        return 0;  // not a number
    }

    // With a == 0 the quadratic b x^2 + c x + d is solved for real roots only: a negative
    // discriminant returns 0.
    im[0] = im[1] = 0.0f;
    if (b != 0.0f) {
        const float k = -c / (2.0f * b);
        const float g = k * k - d / b;
        if (g < 0.0f) return 0;
        if (g == 0.0f) {
            re[0] = re[1] = k;
            return 1;
        }
        const float sg = std::sqrt(g);
        re[0] = k - sg;
        re[1] = k + sg;
        return 2;
    }
    if (c != 0.0f) {
        re[0] = re[1] = -d / c;
        return 1;
    }
    return 0;
}
