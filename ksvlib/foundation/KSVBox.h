#pragma once
// Oriented box: sizes, axes and centre, plus everything a ray test needs
// (box matrix of the cube -0.5..0.5, inverse sizes and axes, negated centre,
// world axis-aligned bounds).
#include <cstdint>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/foundation/KSVVector.h"

struct KSVBox
{
    KSVVector3f sizes;      // edge lengths along the box's own axes
    KSVMatrix3f axes;       // row i: world direction of axis i
    KSVVector3f centre;
    KSVMatrix4f matrix;     // maps the cube -0.5..0.5 onto the box
    KSVVector3f invSizes;   // 1/size, or 1 where a size is 0
    KSVMatrix3f invAxes;    // transpose of the axes
    KSVVector3f negCentre;
    KSVVector3f boundsMin;  // world axis-aligned bounds of the corners
    KSVVector3f boundsMax;
    // Caller's tags; no box operation reads or writes them.
    int64_t userData;
    int32_t userFlags[2];

    KSVBox();  // the unit box, tags zero

    void Set(const KSVVector3f& cornerA, const KSVVector3f& cornerB, const KSVTransformation& transformation);
    void Set(const KSVVector3f& cornerA, const KSVVector3f& cornerB, const KSVVector3f& scale,
             const KSVMatrix3f& rotation, const KSVVector3f& position);
    void CalcAABB();
    // New sizes with the derived fields and bounds rebuilt; axes and centre stay.
    void SetSizes(const KSVVector3f& newSizes);
    void GetNormal(const KSVVector3f& point, KSVVector3f& normal) const;
    bool RayIntersection(const KSVRay& ray, float& tNear, float& tFar, float tMin, float tMax) const;

    // Every box hit, nearest first; count is the capacity in and the number
    // written out; overlapping tells whether consecutive hits overlap.
    static bool RayIntersectionGetClosest(const KSVRay& ray, const KSVBox** boxes, int numBoxes, int* indices,
                                          float* tNears, int& count, bool& overlapping, float tMin, float tMax);
    // The nearest box hit; the first of equally near boxes wins.
    static bool RayIntersectionGetClosest(const KSVRay& ray, const KSVBox** boxes, int numBoxes, int& index,
                                          float& tNear, float& tFar, float tMin, float tMax);
    static int rigc_compare(const void* a, const void* b);

private:
    void SetUnit();
    void Derive();
};
