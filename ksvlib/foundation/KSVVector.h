/*
 * Defines three-component vectors in float, half and 32-bit integer form, all plain aggregates
 * built by brace initialisation. Only the float form carries inline dot, cross, length and
 * per-axis access, along with free component-wise operators and exact equality. The float and half
 * forms both declare cubic and Catmull-Rom interpolation and a box test, and the float form also
 * declares grid snapping. The size checks at the end pin each type to three packed components.
 */
#pragma once
// Three-component vectors: the position, direction, normal, UVW and motion
// types of the library. Plain aggregates; row vectors (v' = v * M).
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVHalf.h"

// A declaration is enough here because the box tests take the matrix only by const reference.
struct KSVMatrix4f;

struct KSVVector3f
{
    float x, y, z;

    KSVVector3f& SnapToGridInPlace(double cellSize, bool toCellCentre);
    KSVVector3f& InterpolateCubic(float t, const KSVVector3f& p0, const KSVVector3f& p1, const KSVVector3f& p2,
                                  const KSVVector3f& p3);
    KSVVector3f& InterpolateCatmullRom(float t, const KSVVector3f& p0, const KSVVector3f& p1, const KSVVector3f& p2,
                                       const KSVVector3f& p3);
    bool IsInsideBox(const KSVMatrix4f& box, unsigned char isInverse) const;

    // Small inline arithmetic shared by the whole library.
    float Dot(const KSVVector3f& o) const { return x * o.x + y * o.y + z * o.z; }
    KSVVector3f Cross(const KSVVector3f& o) const
    {
        // The cross product is right-handed: (1,0,0) x (0,1,0) gives (0*0-0*1, 0*0-1*0, 1*1-0*0) =
        // (0,0,1).
        return KSVVector3f{y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
    }
    float LengthSquared() const { return x * x + y * y + z * z; }
    float Length() const { return std::sqrt(LengthSquared()); }
    // Component axis: 0 x, 1 y, any other z.
    float At(int axis) const { return axis == 0 ? x : (axis == 1 ? y : z); }
    // Returns a reference so that a component can be written by index; as in the const form, an
    // index of -1 or 5 both select z.
    float& At(int axis) { return axis == 0 ? x : (axis == 1 ? y : z); }
};

inline KSVVector3f operator+(const KSVVector3f& a, const KSVVector3f& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline KSVVector3f operator-(const KSVVector3f& a, const KSVVector3f& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline KSVVector3f operator-(const KSVVector3f& a) { return {-a.x, -a.y, -a.z}; }
inline KSVVector3f operator*(const KSVVector3f& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
// A scalar on either side gives the same component-wise product.
inline KSVVector3f operator*(float s, const KSVVector3f& a) { return {a.x * s, a.y * s, a.z * s}; }
// The compound operators change the left operand in place and return it, so calls can be chained.
inline KSVVector3f& operator+=(KSVVector3f& a, const KSVVector3f& b)
{
    a.x += b.x;
    a.y += b.y;
    a.z += b.z;
    return a;
}
inline KSVVector3f& operator-=(KSVVector3f& a, const KSVVector3f& b)
{
    a.x -= b.x;
    a.y -= b.y;
    a.z -= b.z;
    return a;
}
inline KSVVector3f& operator*=(KSVVector3f& a, float s)
{
    a.x *= s;
    a.y *= s;
    a.z *= s;
    return a;
}
// Compares exactly, with no tolerance: a NaN component makes == false and != true, while 0.0f and
// -0.0f compare equal.
inline bool operator==(const KSVVector3f& a, const KSVVector3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
inline bool operator!=(const KSVVector3f& a, const KSVVector3f& b) { return !(a == b); }

struct KSVVector3h
{
    KSVHalf x, y, z;

    KSVVector3h& InterpolateCubic(float t, const KSVVector3h& p0, const KSVVector3h& p1, const KSVVector3h& p2,
                                  const KSVVector3h& p3);
    KSVVector3h& InterpolateCatmullRom(float t, const KSVVector3h& p0, const KSVVector3h& p1, const KSVVector3h& p2,
                                       const KSVVector3h& p3);
    bool IsInsideBox(const KSVMatrix4f& box, unsigned char isInverse) const;
};

struct KSVVector3i
{
    int32_t x, y, z;
};

// The integer vector has equality only; no arithmetic is defined for it.
inline bool operator==(const KSVVector3i& a, const KSVVector3i& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// A size of exactly three components means there is no padding, so an array of n of these can be
// read as a flat array of 3n floats, halves or 32-bit ints.
static_assert(sizeof(KSVVector3f) == 12, "KSVVector3f layout");
static_assert(sizeof(KSVVector3h) == 6, "KSVVector3h layout");
static_assert(sizeof(KSVVector3i) == 12, "KSVVector3i layout");
