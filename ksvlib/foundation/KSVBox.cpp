// Oriented boxes: layout from corners, world bounds, face normals and ray
// intersection (world bounds first, then the box's own unit cube).
#include "ksvlib/foundation/KSVBox.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "ksvlib/foundation/KSVMath.h"

namespace {

// The axes of a unit box, and so also their inverse.
const KSVMatrix3f kIdentity3{1, 0, 0, 0, 1, 0, 0, 0, 1};

// One box the ray hit: its index in the caller's array and the entry and exit t; hits are sorted
// by tNear.
struct HitRecord
{
    int index;
    float tNear;
    float tFar;
};

// The lower corner and the extent of the box between two corners.
void OrderCorners(const KSVVector3f& a, const KSVVector3f& b, KSVVector3f& lo, KSVVector3f& ext)
{
    // Per-axis min and max let the corners come in any order: a=(2,0,5) and b=(1,3,4) give
    // lo=(1,0,4) and ext=(1,3,1).
    lo = KSVVector3f{std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z)};
    const KSVVector3f hi{std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z)};
    ext = hi - lo;
}

KSVVector3f Row(const KSVMatrix3f& m, int i)
{
    // Reads three consecutive floats from m0, m3 or m6; any i other than 0 or 1 gives row 2.
    const float* r = i == 0 ? &m.m0 : (i == 1 ? &m.m3 : &m.m6);
    return KSVVector3f{r[0], r[1], r[2]};
}

}  // namespace

KSVBox::KSVBox() : userData(0), userFlags{0, 0} { SetUnit(); }

// Resets every field, derived ones included, to a unit cube centred at the origin, whose bounds
// are -0.5..0.5.
void KSVBox::SetUnit()
{
    sizes = KSVVector3f{1, 1, 1};
    axes = kIdentity3;
    centre = KSVVector3f{0, 0, 0};
    matrix = KSVMatrix4f{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    invSizes = KSVVector3f{1, 1, 1};
    invAxes = kIdentity3;
    negCentre = KSVVector3f{-0.0f, -0.0f, -0.0f};
    boundsMin = KSVVector3f{-0.5f, -0.5f, -0.5f};
    boundsMax = KSVVector3f{0.5f, 0.5f, 0.5f};
}

// Must follow any change to sizes, axes or centre. Matrix rows are the axes scaled by size, with
// the centre as the last row, and CalcAABB runs last because it reads that matrix.
void KSVBox::Derive()
{
    const KSVVector3f a0 = Row(axes, 0) * sizes.x, a1 = Row(axes, 1) * sizes.y, a2 = Row(axes, 2) * sizes.z;
    matrix = KSVMatrix4f{a0.x, a0.y, a0.z, 0, a1.x, a1.y, a1.z, 0, a2.x, a2.y, a2.z, 0, centre.x, centre.y, centre.z, 1};
    // A zero size maps to 1 rather than infinity, so a flat box still gives finite box
    // coordinates.
    invSizes = KSVVector3f{sizes.x == 0.0f ? 1.0f : 1.0f / sizes.x, sizes.y == 0.0f ? 1.0f : 1.0f / sizes.y,
                           sizes.z == 0.0f ? 1.0f : 1.0f / sizes.z};
    invAxes = KSVMatrix3f{axes.m0, axes.m3, axes.m6, axes.m1, axes.m4, axes.m7, axes.m2, axes.m5, axes.m8};
    negCentre = -centre;
    CalcAABB();
}

// Sizes are the corner extent times the per-axis scale, and the midpoint goes through tf.matrix:
// corners (0,0,0) and (2,4,6) with unit scale give sizes (2,4,6) and midpoint (1,2,3).
void KSVBox::Set(const KSVVector3f& cornerA, const KSVVector3f& cornerB, const KSVTransformation& tf)
{
    SetUnit();
    KSVVector3f lo, ext;
    OrderCorners(cornerA, cornerB, lo, ext);
    axes = tf.rotation;
    sizes = KSVVector3f{ext.x * tf.scale[0], ext.y * tf.scale[1], ext.z * tf.scale[2]};
    const KSVVector3f mid = lo + ext * 0.5f;
    centre = TransformPoint(tf.matrix, mid.x, mid.y, mid.z);
    Derive();
}

void KSVBox::Set(const KSVVector3f& cornerA, const KSVVector3f& cornerB, const KSVVector3f& scale,
                 const KSVMatrix3f& rotation, const KSVVector3f& position)
{
    SetUnit();
    KSVVector3f lo, ext;
    OrderCorners(cornerA, cornerB, lo, ext);
    axes = rotation;
    sizes = KSVVector3f{ext.x * scale.x, ext.y * scale.y, ext.z * scale.z};
    const KSVVector3f mid = lo + ext * 0.5f;
    // Scales the midpoint, rotates it as a row vector by the matrix rows, then adds the position.
    const float sx = mid.x * scale.x, sy = mid.y * scale.y, sz = mid.z * scale.z;
    const KSVMatrix3f& r = rotation;
    centre = KSVVector3f{sx * r.m0 + sy * r.m3 + sz * r.m6 + position.x, sx * r.m1 + sy * r.m4 + sz * r.m7 + position.y,
                         sx * r.m2 + sy * r.m5 + sz * r.m8 + position.z};
    Derive();
}

void KSVBox::SetSizes(const KSVVector3f& newSizes)
{
    sizes = newSizes;
    Derive();
}

void KSVBox::CalcAABB()
{
    // Bits 0, 1 and 2 of i choose -0.5 or +0.5 on x, y and z, so the eight passes visit every
    // corner; the first corner seeds both bounds.
    for (int i = 0; i < 8; ++i) {
        const KSVVector3f p =
            TransformPoint(matrix, (i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f);
        if (i == 0) {
            boundsMin = boundsMax = p;
            continue;
        }
        boundsMin = KSVVector3f{std::fmin(boundsMin.x, p.x), std::fmin(boundsMin.y, p.y), std::fmin(boundsMin.z, p.z)};
        boundsMax = KSVVector3f{std::fmax(boundsMax.x, p.x), std::fmax(boundsMax.y, p.y), std::fmax(boundsMax.z, p.z)};
    }
}

void KSVBox::GetNormal(const KSVVector3f& point, KSVVector3f& normal) const
{
    // Box units put the surface at ±0.5 on some axis; the face is the axis with the largest
    // absolute coordinate. For example, b=(0.2,-0.5,0.1) gives face 1 with sign -1. Ties favour x,
    // then y, and the centre itself gives +x.
    const KSVVector3f q = point + negCentre;
    const float b[3] = {q.Dot(Row(axes, 0)) * invSizes.x, q.Dot(Row(axes, 1)) * invSizes.y,
                        q.Dot(Row(axes, 2)) * invSizes.z};
    const float ax = std::fabs(b[0]), ay = std::fabs(b[1]), az = std::fabs(b[2]);
    const int face = (ax >= ay && ax >= az) ? 0 : ((ay >= ax && ay >= az) ? 1 : 2);
    const float sign = b[face] >= 0.0f ? 1.0f : -1.0f;
    normal = Row(axes, face) * sign;
}

bool KSVBox::RayIntersection(const KSVRay& ray, float& tNear, float& tFar, float tMin, float tMax) const
{
    // The world bounds give a quick rejection; the exact unit-cube test then overwrites tNear and
    // tFar.
    if (!KSVMath::TestIntersectionBetweenRayAndBox(boundsMin, boundsMax, ray, tNear, tFar, tMin, tMax)) return false;
    // The map into box units is affine, so t keeps its meaning on the local ray.
    const KSVVector3f o = ray.origin - centre;
    const KSVVector3f a0 = Row(axes, 0), a1 = Row(axes, 1), a2 = Row(axes, 2);
    KSVRay local;
    // The offset from the centre is projected onto each axis and divided by that size, so the box
    // becomes the cube -0.5..0.5.
    local.origin = KSVVector3f{o.Dot(a0) * invSizes.x, o.Dot(a1) * invSizes.y, o.Dot(a2) * invSizes.z};
    local.SetDirection(KSVVector3f{ray.direction.Dot(a0) * invSizes.x, ray.direction.Dot(a1) * invSizes.y,
                                   ray.direction.Dot(a2) * invSizes.z});
    const KSVVector3f half{0.5f, 0.5f, 0.5f};
    return KSVMath::TestIntersectionBetweenRayAndBox(-half, half, local, tNear, tFar, tMin, tMax);
}

// Compares tNear values for qsort; equal values, and NaNs, compare as 0.
int KSVBox::rigc_compare(const void* a, const void* b)
{
    const float ta = static_cast<const HitRecord*>(a)->tNear, tb = static_cast<const HitRecord*>(b)->tNear;
    if (ta < tb) return -1;
    if (tb < ta) return 1;
    return 0;
}

bool KSVBox::RayIntersectionGetClosest(const KSVRay& ray, const KSVBox** boxes, int numBoxes, int* indices,
                                       float* tNears, int& count, bool& overlapping, float tMin, float tMax)
{
    overlapping = false;
    // Missing arrays, no boxes or no capacity all report zero hits.
    if (!boxes || !indices || !tNears || numBoxes <= 0 || count <= 0) {
        count = 0;
        return false;
    }
    const int capacity = count;
    float tn, tf;
    if (numBoxes == 1) {
        if (boxes[0] && boxes[0]->RayIntersection(ray, tn, tf, tMin, tMax)) {
            indices[0] = 0;
            tNears[0] = tn;
            count = 1;
            return true;
        }
        count = 0;
        return false;
    }

    // Up to 128 records live on the stack and more come from malloc; if allocation fails, no hits
    // are reported.
    HitRecord onStack[128];
    HitRecord* rec = onStack;
    if (numBoxes > 128) {
        rec = static_cast<HitRecord*>(std::malloc(sizeof(HitRecord) * static_cast<size_t>(numBoxes)));
        if (!rec) {
            count = 0;
            return false;
        }
    }
    int hits = 0;
    for (int i = 0; i < numBoxes; ++i)
        if (boxes[i] && boxes[i]->RayIntersection(ray, tn, tf, tMin, tMax)) rec[hits++] = HitRecord{i, tn, tf};

    // Two hits are ordered with a single swap instead of qsort.
    if (hits == 2) {
        if (rec[0].tNear > rec[1].tNear) {
            const HitRecord t = rec[0];
            rec[0] = rec[1];
            rec[1] = t;
        }
    } else if (hits > 2) {
        std::qsort(rec, static_cast<size_t>(hits), sizeof(HitRecord), rigc_compare);
    }
    // Sorting comes before truncation, so the nearest hits are kept: five hits with a capacity of
    // 3 keep the three nearest.
    count = hits < capacity ? hits : capacity;
    for (int k = 0; k < count; ++k) {
        indices[k] = rec[k].index;
        tNears[k] = rec[k].tNear;
    }
    // Overlap is checked only between the hits written out, comparing one hit's exit with the next
    // hit's entry.
    for (int k = 0; k + 1 < count; ++k)
        if (rec[k].tFar > rec[k + 1].tNear) overlapping = true;

    if (rec != onStack) std::free(rec);
    return count > 0;
}

bool KSVBox::RayIntersectionGetClosest(const KSVRay& ray, const KSVBox** boxes, int numBoxes, int& index,
                                       float& tNear, float& tFar, float tMin, float tMax)
{
    index = -1;
    if (!boxes || numBoxes <= 0) return false;
    if (numBoxes == 1) {
        if (boxes[0] && boxes[0]->RayIntersection(ray, tNear, tFar, tMin, tMax)) {
            index = 0;
            return true;
        }
        return false;
    }
    // In this branch tNear and tFar are written only when some box is hit.
    float bestNear = FLT_MAX, bestFar = FLT_MAX;
    for (int i = 0; i < numBoxes; ++i) {
        float tn, tf;
        if (boxes[i] && boxes[i]->RayIntersection(ray, tn, tf, tMin, tMax) && tn < bestNear) {
            bestNear = tn;
            bestFar = tf;
            index = i;
        }
    }
    if (index < 0) return false;
    tNear = bestNear;
    tFar = bestFar;
    return true;
}
