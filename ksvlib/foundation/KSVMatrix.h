#pragma once
// 2x2, 3x3 and 4x4 float matrices, row by row; row vectors multiply from the
// left (v' = v * M), translation in m12..m14.
#include "ksvlib/foundation/KSVVector.h"

struct KSVMatrix2f
{
    float m0, m1, m2, m3;

    int GetEigenvalues(float* values) const;
};

struct KSVMatrix3f
{
    float m0, m1, m2, m3, m4, m5, m6, m7, m8;

    bool InvertInPlace();
    void SetRotationFromQuaternion(double w, double x, double y, double z);
    int GetEigenvalues(float* real, float* imaginary, bool refuseSingular) const;
    void EigenDecompositionOfSymmetricMatrix(KSVVector3f* vectors, float* values) const;
    void SetRotationFromUnitAxisAngle_ambiguous(const KSVVector3f& axis, float angle);
    void SetRotationFromUnitAxisAngle_ambiguous(const KSVVector3h& axis, float angle);
    void SetRotationFromDirectionAndUpVector(KSVVector3f direction, KSVVector3f up, float roll, bool directionFirst);
};

namespace ksvmatrix {
// The eigen decompositions of four symmetric matrices side by side where the
// processor allows, each with the bits of EigenDecompositionOfSymmetricMatrix.
void EigenDecompositions4(const KSVMatrix3f* const matrices[4], KSVVector3f vectors[4][3], float values[4][3]);
// Eight at a time: two sets of four whose chains overlap.
void EigenDecompositions8(const KSVMatrix3f* const matrices[8], KSVVector3f vectors[8][3], float values[8][3]);
// Four rotations side by side where the processor allows, each with the bits
// of SetRotationFromDirectionAndUpVector(directions[k], ups[k], rolls[k],
// true); the arc cosines, cosines and sines stay one library call each.
void RotationsFromDirectionAndUp4(const KSVVector3f directions[4], const KSVVector3f ups[4], const float rolls[4],
                                  KSVMatrix3f out[4]);
}  // namespace ksvmatrix

struct KSVMatrix4f
{
    float m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15;

    float GetDeterminant() const;
    bool InvertInPlace();
};

// A point through a matrix: row vector, translation in m12..m14, divided by w.
inline KSVVector3f TransformPoint(const KSVMatrix4f& m, float x, float y, float z)
{
    const float w = x * m.m3 + y * m.m7 + z * m.m11 + m.m15;
    return KSVVector3f{(x * m.m0 + y * m.m4 + z * m.m8 + m.m12) / w, (x * m.m1 + y * m.m5 + z * m.m9 + m.m13) / w,
                       (x * m.m2 + y * m.m6 + z * m.m10 + m.m14) / w};
}
inline KSVVector3f TransformPoint(const KSVMatrix4f& m, const KSVVector3f& p) { return TransformPoint(m, p.x, p.y, p.z); }

struct KSVTransformation
{
    float scale[3];
    KSVMatrix3f rotation;
    float position[3];
    KSVMatrix4f matrix;
};

static_assert(sizeof(KSVMatrix3f) == 36, "KSVMatrix3f layout");
static_assert(sizeof(KSVMatrix4f) == 64, "KSVMatrix4f layout");
