// Ray tests: refraction and the slab test against axis-aligned boxes.
#include <cmath>
#include <utility>

#include "ksvlib/foundation/KSVMath.h"

// Works on a unit copy of v, normalized through a double inverse length, and writes that copy
// unchanged when the indices are near zero, the ray is head-on or grazing, or k below is negative.
// The normal is taken by value so the leaving branch can flip it.
void KSVMath::CalculateRefractedDirection(KSVVector3f normal, const KSVVector3f& v, float n1, float n2,
                                          KSVVector3f& out)
{
    const float len2 = v.LengthSquared();
    if (len2 <= 0.0f) {
        out = v;
        return;
    }
    const double inv = 1.0 / static_cast<double>(std::sqrt(len2));
    const KSVVector3f vn{static_cast<float>(v.x * inv), static_cast<float>(v.y * inv), static_cast<float>(v.z * inv)};
    out = vn;
    if (n1 <= 1e-6f || n2 <= 1e-6f) return;
    const float c = vn.Dot(normal);
    if (c > 0.999999f || c < -0.999999f || std::fabs(c) < 1e-6f) return;  // head-on or grazing

    float eta, cc;
    // On both branches cc ends up negative and the normal points against vn, so the one formula
    // below serves both sides.
    if (c < 0.0f) {  // entering against the normal
        eta = n2 / n1;
        cc = c;
    } else {  // leaving along the normal
        eta = n1 / n2;
        normal = -normal;
        cc = -c;
    }
    // k is the squared cosine of the bent ray. Example: eta 1.5 and cc -0.5 give 1 - 2.25 * 0.75 =
    // -0.6875, so vn stands.
    const float k = 1.0f - eta * eta * (1.0f - cc * cc);
    if (k < 0.0f) return;  // total internal reflection
    // Since cc < 0, -eta * cc is positive. Example: eta 1 and cc -0.6 give k 0.36 and coef 0.6 -
    // 0.6 = 0, so out = vn.
    const float coef = static_cast<float>(static_cast<double>(-eta * cc) - std::sqrt(static_cast<double>(k)));
    out = vn * eta + normal * coef;
}

// Slab test built on the ray's precomputed invDirection and sign flags, which swap each axis's
// pair so the first value is the entry plane. tNear and tFar shrink to the overlap of the three
// slabs, then are clamped to [tMin, tMax]. A zero-length ray misses with both set to 0.
bool KSVMath::TestIntersectionBetweenRayAndBox(const KSVVector3f& lo, const KSVVector3f& hi, const KSVRay& ray,
                                               float& tNear, float& tFar, float tMin, float tMax)
{
    if (ray.length == 0.0f) {
        tNear = tFar = 0.0f;
        return false;
    }
    const KSVVector3f& o = ray.origin;
    const KSVVector3f& inv = ray.invDirection;

    tNear = (lo.x - o.x) * inv.x;
    tFar = (hi.x - o.x) * inv.x;
    if (ray.sign[0]) std::swap(tNear, tFar);

    float t0 = (lo.y - o.y) * inv.y;
    float t1 = (hi.y - o.y) * inv.y;
    if (ray.sign[1]) std::swap(t0, t1);
    // The slab intervals are disjoint, so no point of the ray lies in the box.
    if (tNear > t1 || t0 > tFar) return false;
    if (t0 > tNear) tNear = t0;
    if (t1 < tFar) tFar = t1;

    t0 = (lo.z - o.z) * inv.z;
    t1 = (hi.z - o.z) * inv.z;
    if (ray.sign[2]) std::swap(t0, t1);
    if (tNear > t1 || t0 > tFar) return false;
    if (t0 > tNear) tNear = t0;
    if (t1 < tFar) tFar = t1;

    // The overlap must meet the open query range; only then is it clipped to it.
    if (tNear < tMax && tFar > tMin) {
        if (tNear < tMin) tNear = tMin;
        if (tFar > tMax) tFar = tMax;
        return true;
    }
    return false;
}
