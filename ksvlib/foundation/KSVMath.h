#pragma once
// Geometric tests and measures on points, triangles, rays, lines and spheres.
// Stateless and allocation-free: safe to call from any thread.
#include <array>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/foundation/KSVVector.h"

class KSVMath
{
public:
    enum m_enum_interpolationTypes : int
    {
        INTERPOLATION_LINEAR = 0,
        INTERPOLATION_COSINE = 2
    };

    // v held to 0..1; a NaN passes through.
    static float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

    // Entry i = 0.5 - 0.5 cos(pi i / 2047): 0 at entry 0, 1 at entry 2047.
    static const std::array<float, 2048> table2048Fade01Cosine;

    // Point in triangle by projection on the plane that drops the normal's
    // largest coordinate; optional weights of a, b and c.
    static bool TestPointInTriangle(const KSVVector3f& p, const KSVVector3f& normal, const KSVVector3f& a,
                                    const KSVVector3f& b, const KSVVector3f& c, KSVVector3f* barycentric);
    // Point in triangle by the sum of the angles it sees (2 pi inside).
    static bool TestPointInTriangle(const KSVVector3f& p, const KSVVector3f& a, const KSVVector3f& b,
                                    const KSVVector3f& c, float minAngleSum);

    // Hit parameter t within tMin..tMax (inclusive), or -1. Both sides hit.
    static float TestIntersectionBetweenRayAndTriangle(const KSVRay& ray, const KSVVector3f& normal,
                                                       const KSVVector3f& a, const KSVVector3f& b,
                                                       const KSVVector3f& c, float tMin, float tMax,
                                                       KSVVector3f& hit, KSVVector3f& barycentric);
    static float TestIntersectionBetweenRayAndTriangle(const KSVRay& ray, const KSVVector3f& a, const KSVVector3f& b,
                                                       const KSVVector3f& c, float tMin, float tMax,
                                                       KSVVector3f& hit, KSVVector3f& barycentric);

    // Snell's law; n1 behind the normal, n2 in front. Keeps the normalised
    // incident direction where no refraction applies.
    static void CalculateRefractedDirection(KSVVector3f normal, const KSVVector3f& incident, float n1, float n2,
                                            KSVVector3f& refracted);

    // Trilinear blend of corners i + 2j + 4k at fractions (x, y, z).
    static void TriInterpolationVector3f(const KSVVector3f* corners, float fx, float fy, float fz,
                                         m_enum_interpolationTypes weighting, KSVVector3f& result);

    // Slab test against an axis-aligned box, clipped to tMin..tMax.
    static bool TestIntersectionBetweenRayAndBox(const KSVVector3f& boxMin, const KSVVector3f& boxMax,
                                                 const KSVRay& ray, float& tNear, float& tFar, float tMin,
                                                 float tMax);

    // Squared distance, or -1 for a degenerate edge.
    static float GetSquareDistanceBetweenPointAndTriangle(const KSVVector3f& p, const KSVVector3f& a,
                                                          const KSVVector3f& b, const KSVVector3f& c,
                                                          KSVVector3f* closest, KSVVector3f* barycentric);

    // The same for up to eight triangles (a[l], b[l], c[l] for l < count) at
    // once: each lane's distance and weights are bit for bit those of the
    // call above (closest point not asked for), without its branches.
    static void GetSquareDistancesBetweenPointAndTriangles(const KSVVector3f& p, int count,
                                                           const KSVVector3f* const a[8],
                                                           const KSVVector3f* const b[8],
                                                           const KSVVector3f* const c[8], float sq[8],
                                                           KSVVector3f barycentric[8]);

    // Returns the radius; centroid and 0 for a degenerate triangle.
    static float GetTriangleCircumcenter(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c,
                                         KSVVector3f& centre);

    // Douglas-Peucker in place; count is updated.
    static void SimplifyLinearSpline(KSVVector3f* points, int& count, float tolerance);
    // Marks dropped interior points with the NaN bit pattern 0x7FBFFFFF in x.
    static void SimplifyLinearSpline_recursive(KSVVector3f* points, int count, float tolerance);

    static float GetSphereSphereIntersectionVolume(const KSVVector3f& c1, float r1, const KSVVector3f& c2, float r2,
                                                   float* distance);
    static float GetTrianglePerimeter(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c);

    // Closest points of two lines; the directions are normalised in place.
    // Returns the distance, or -1 for a zero direction.
    static float GetDistanceBetweenTwoLines(const KSVVector3f& p1, KSVVector3f& d1, const KSVVector3f& p2,
                                            KSVVector3f& d2, float& t1, float& t2, KSVVector3f& q1,
                                            KSVVector3f& q2);

    // Roots of a x^3 + b x^2 + c x + d; returns the number of entries written.
    static int GetRootsOfCubicFunction(float a, float b, float c, float d, float* re, float* im);

    // Area weights of a, b and c; true when p lies in the triangle.
    static bool GetTriangleBarycentricCoordinates(const KSVVector3f& p, const KSVVector3f& a, const KSVVector3f& b,
                                                  const KSVVector3f& c, KSVVector3f& weights);

    // ---- box overlap and ellipsoid distance ----
    // Boxes and ellipsoids are the cube -1..1 and the unit sphere mapped through
    // a matrix (perspective divide). The overlap test is conservative: false
    // only when it found a separating plane. depth < 0 tries the world axes
    // only, 0 adds the faces of both boxes, > 0 also their diagonal planes.
    static bool TestIntersectionOBBvxOBB(const KSVMatrix4f& a, const KSVMatrix4f& b, int depth);
    // Time of first contact in units of the motion vectors (0 = now), or -1.
    static float TestIntersectionBetweenTwoMovingBoxes(const KSVTransformation& a, const KSVVector3f& motionA,
                                                       const KSVTransformation& b, const KSVVector3f& motionB,
                                                       int depth, int subSteps);
    // Gap between the surfaces along the line of centres; 0 when a centre
    // lies inside the other ellipsoid.
    static float GetApproximateDistanceBetweenTwoEllipsoids(const KSVTransformation& a, const KSVTransformation& b);
};
