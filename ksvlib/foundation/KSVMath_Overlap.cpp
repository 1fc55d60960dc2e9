// Overlap of oriented boxes (separating planes among the world axes, the faces
// and the face diagonals of both boxes), contact time of two moving boxes and
// the approximate gap between two ellipsoids.
#include <cmath>

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVMatrix.h"

namespace {

// Corners of the cube -1..1, x fastest.
const float kCube[8][3] = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                           {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};

// All eight points beyond one face plane of the cube -1..1.
bool FacesSeparate(const KSVVector3f* c)
{
    // Given the other box's corners in this box's local frame, where the box is the cube -1..1, a
    // face plane separates when all eight corners lie past it on one axis.
    for (int axis = 0; axis < 3; ++axis) {
        int below = 0, above = 0;
        for (int i = 0; i < 8; ++i) {
            const float v = c[i].At(axis);
            below += v < -1.0f;
            above += v > 1.0f;
        }
        if (below == 8 || above == 8) return true;
    }
    return false;
}

// All eight points beyond one diagonal plane (|a| + |b| = 2 of a pair of axes)
// of the cube; each point counts in the first bucket it falls in.
bool DiagonalsSeparate(const KSVVector3f* c)
{
    // The planes |a| + |b| = 2 run through the cube's edges parallel to the third axis. All eight
    // points in one bucket means that plane separates.
    static const int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& pair : kPairs) {
        int bucket[4] = {0, 0, 0, 0};
        for (int i = 0; i < 8; ++i) {
            const float a = c[i].At(pair[0]), b = c[i].At(pair[1]);
            if (a + b > 2.0f)
                ++bucket[0];
            else if (b - a > 2.0f)
                ++bucket[1];
            else if (a - b > 2.0f)
                ++bucket[2];
            else if (-a - b > 2.0f)
                ++bucket[3];
        }
        for (int k : bucket)
            if (k == 8) return true;
    }
    return false;
}

KSVVector3f Position(const KSVTransformation& t) { return KSVVector3f{t.position[0], t.position[1], t.position[2]}; }

// Moves a box's position and its matrix's translation row together.
void PlaceAt(KSVTransformation& t, const KSVVector3f& p, bool resetLastColumn)
{
    // The translation lives in m12, m13 and m14, so position and matrix stay in step.
    // resetLastColumn also sets m3, m7, m11 and m15 to 0, 0, 0 and 1.
    t.position[0] = t.matrix.m12 = p.x;
    t.position[1] = t.matrix.m13 = p.y;
    t.position[2] = t.matrix.m14 = p.z;
    if (resetLastColumn) {
        t.matrix.m3 = t.matrix.m7 = t.matrix.m11 = 0.0f;
        t.matrix.m15 = 1.0f;
    }
}

// Only `mover` moves (speed > 0): contact at its closest approach to `rest`, or -1.
float OneMoving(const KSVTransformation& mover, const KSVVector3f& motion, float speed,
                const KSVTransformation& rest, int depth)
{
    // -d is the distance along u to the mover's closest approach to rest's centre. Overlap is
    // tested only there, and the time, not capped at 1, is -d / speed. For example, a mover at 0,
    // rest at (10, 0, 0) and motion (5, 0, 0) give a time of 2.
    const KSVVector3f u = motion * (1.0f / speed);
    const float d = u.Dot(Position(mover) - Position(rest));
    if (-d < 0.0f) return -1.0f;  // moving away
    KSVTransformation moved = mover;
    PlaceAt(moved, Position(mover) - u * d, false);
    return KSVMath::TestIntersectionOBBvxOBB(moved.matrix, rest.matrix, depth) ? -d / speed : -1.0f;
}

}  // namespace

bool KSVMath::TestIntersectionOBBvxOBB(const KSVMatrix4f& a, const KSVMatrix4f& b, int depth)
{
    KSVVector3f ca[8], cb[8];
    for (int i = 0; i < 8; ++i) {
        const KSVVector3f p{kCube[i][0], kCube[i][1], kCube[i][2]};
        ca[i] = TransformPoint(a, p);
        cb[i] = TransformPoint(b, p);
    }
    // These are the world-axis bounds of both corner sets; a gap on any axis separates the boxes.
    for (int axis = 0; axis < 3; ++axis) {
        float minA = ca[0].At(axis), maxA = minA, minB = cb[0].At(axis), maxB = minB;
        for (int i = 1; i < 8; ++i) {
            minA = std::fmin(minA, ca[i].At(axis));
            maxA = std::fmax(maxA, ca[i].At(axis));
            minB = std::fmin(minB, cb[i].At(axis));
            maxB = std::fmax(maxB, cb[i].At(axis));
        }
        if (minA > maxB || minB > maxA) return false;
    }
    if (depth < 0) return true;

    // b's corners are tested in a's frame. A singular a has its planes skipped, and the test goes
    // on with b.
    KSVVector3f local[8];
    KSVMatrix4f inv = a;
    if (inv.InvertInPlace()) {
        for (int i = 0; i < 8; ++i) local[i] = TransformPoint(inv, cb[i]);
        if (FacesSeparate(local)) return false;
        if (depth > 0 && DiagonalsSeparate(local)) return false;
    }
    inv = b;
    // With no planes of b to test, the boxes count as overlapping.
    if (!inv.InvertInPlace()) return true;
    for (int i = 0; i < 8; ++i) local[i] = TransformPoint(inv, ca[i]);
    if (FacesSeparate(local)) return false;
    if (depth == 0) return true;
    return !DiagonalsSeparate(local);
}

float KSVMath::TestIntersectionBetweenTwoMovingBoxes(const KSVTransformation& a, const KSVVector3f& motionA,
                                                     const KSVTransformation& b, const KSVVector3f& motionB,
                                                     int depth, int subSteps)
{
    if (TestIntersectionOBBvxOBB(a.matrix, b.matrix, depth)) return 0.0f;
    const float sA = motionA.Length(), sB = motionB.Length();
    // When only one box moves, the other is tested at its closest approach.
    if (sA == 0.0f && sB == 0.0f) return -1.0f;
    if (sB == 0.0f) return OneMoving(a, motionA, sA, b, depth);
    if (sA == 0.0f) return OneMoving(b, motionB, sB, a, depth);

    // The centres' paths are treated as lines. dA and dB are copies, since the call normalises
    // them, so t1 and t2 are distances. Each distance is turned into motion units by its own box's
    // speed, taking the larger distance. For example, a at 0 moving (1, 0, 0) and b at (5, -5, 0)
    // moving (0, 1, 0) give t1 = t2 = 5 and a time of 5.
    if (subSteps < 1) {
        KSVVector3f dA = motionA, dB = motionB, qA, qB;
        float t1 = 0.0f, t2 = 0.0f;
        GetDistanceBetweenTwoLines(Position(a), dA, Position(b), dB, t1, t2, qA, qB);
        if (t1 < 0.0f && t2 < 0.0f) return -1.0f;
        const float time = t1 >= t2 ? t1 / sA : t2 / sB;
        KSVTransformation movedA = a, movedB = b;
        PlaceAt(movedA, Position(a) + motionA * time, true);
        PlaceAt(movedB, Position(b) + motionB * time, true);
        return TestIntersectionOBBvxOBB(movedA.matrix, movedB.matrix, depth) ? time : -1.0f;
    }

    // The motion is split into subSteps + 1 steps, each tested from its start. A hit o, in step
    // units, maps to (o + i) h: with subSteps = 3, o = 0.5 in step 2 gives 0.625.
    const float h = 1.0f / static_cast<float>(subSteps + 1);
    const KSVVector3f stepA = motionA * h, stepB = motionB * h;
    for (int i = 0; i <= subSteps; ++i) {
        const float fi = static_cast<float>(i);
        KSVTransformation startA = a, startB = b;
        PlaceAt(startA, Position(a) + stepA * fi, true);
        PlaceAt(startB, Position(b) + stepB * fi, true);
        const float o = TestIntersectionBetweenTwoMovingBoxes(startA, stepA, startB, stepB, depth, 0);
        if (o >= 0.0f) return (o + fi) * h;
    }
    return -1.0f;
}

float KSVMath::GetApproximateDistanceBetweenTwoEllipsoids(const KSVTransformation& a, const KSVTransformation& b)
{
    const KSVVector3f pa = Position(a), pb = Position(b);
    const float d = (pa - pb).Length();
    // Coincident centres, or a NaN distance, count as touching.
    if (!(d > 0.0f)) return 0.0f;
    KSVMatrix4f invA = a.matrix, invB = b.matrix;
    invA.InvertInPlace();  // a singular matrix stays as it is
    invB.InvertInPlace();
    // Each centre is taken into the other's local frame, where the ellipsoid is the unit sphere; a
    // length of at most 1 means the centre is inside.
    const KSVVector3f la = TransformPoint(invA, pb);
    if (la.LengthSquared() <= 1.0f) return 0.0f;
    const KSVVector3f lb = TransformPoint(invB, pa);
    if (lb.LengthSquared() <= 1.0f) return 0.0f;
    // The unit direction toward the other centre, mapped back, gives a surface point on the line
    // of centres. The gap is d minus both surface lengths, floored at 0: unit spheres 5 apart give
    // 3.
    const KSVVector3f sa = TransformPoint(a.matrix, la * (1.0f / la.Length()));
    const KSVVector3f sb = TransformPoint(b.matrix, lb * (1.0f / lb.Length()));
    const float gap = d - (pa - sa).Length() - (pb - sb).Length();
    return gap > 0.0f ? gap : 0.0f;
}
