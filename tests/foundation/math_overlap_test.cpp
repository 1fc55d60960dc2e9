/*
 * Checks three KSVMath overlap queries on boxes and ellipsoids built by Place: a static
 * oriented-box test at three depths, a moving-box contact time and an approximate ellipsoid gap.
 * Place builds a whole KSVTransformation. The static test takes only its matrix. The moving-box
 * and ellipsoid queries take the whole transformation, so scale, rotation, position and matrix
 * must describe the same placement.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVMatrix.h"

namespace {

// Box (cube -1..1) or ellipsoid (unit sphere) with half-sizes `s`, turned by
// `angle` about z, centred at `p`.
KSVTransformation Place(KSVVector3f s, KSVVector3f p, float angle = 0.0f)
{
    // The rotation turns the x axis to (c, n) and the y axis to (-n, c), a turn by `angle` about
    // z.
    const float c = std::cos(angle), n = std::sin(angle);
    KSVTransformation t{};
    t.scale[0] = s.x;
    t.scale[1] = s.y;
    t.scale[2] = s.z;
    t.rotation = KSVMatrix3f{c, n, 0, -n, c, 0, 0, 0, 1};
    t.position[0] = p.x;
    t.position[1] = p.y;
    t.position[2] = p.z;
    // The first three rows are the turned axes scaled by s.x, s.y and s.z, and the fourth row is
    // the position. With angle 0, s = (2, 1, 1) and p = (5, 0, 0), the local point (1, 0, 0) lands
    // at (7, 0, 0).
    t.matrix = KSVMatrix4f{c * s.x, n * s.x, 0, 0, -n * s.y, c * s.y, 0, 0, 0, 0, s.z, 0, p.x, p.y, p.z, 1};
    return t;
}

// Half-sizes of 1 give the cube -1..1 or the unit sphere.
const KSVVector3f kOne{1, 1, 1};

}  // namespace

TEST(KSVMathOverlap, OrientedBoxesAtEachDepth)
{
    // This is pi/4, so turned cubes become diamonds in the xy plane.
    const float quarter = 0.78539816f;
    struct Case
    {
        const char* what;
        KSVTransformation a, b;
        bool depthMinus1, depth0, depth1;
    };
    // For the diamonds, each reaches sqrt 2 = 1.414 along x. A gap of 2.2 < 2.83 overlaps their
    // world bounds. Along the diagonal the centres lie 3.11 apart but the diamonds reach only
    // 2.83, so they are apart. Only depth -1 reports them as overlapping.
    const Case cases[] = {
        {"identical", Place(kOne, {0, 0, 0}), Place(kOne, {0, 0, 0}), true, true, true},
        {"apart along x", Place(kOne, {0, 0, 0}), Place(kOne, {2.5f, 0, 0}), false, false, false},
        {"apart along z", Place(kOne, {0, 0, 0}), Place(kOne, {0.5f, 0.5f, -3}), false, false, false},
        {"touching faces", Place(kOne, {0, 0, 0}), Place(kOne, {2, 0, 0}), true, true, true},
        {"inside a larger box", Place({5, 5, 5}, {0, 0, 0}), Place({0.5f, 0.5f, 0.5f}, {1, -1, 2}), true, true,
         true},
        {"larger around a small one", Place({0.5f, 0.5f, 0.5f}, {1, -1, 2}), Place({5, 5, 5}, {0, 0, 0}), true,
         true, true},
        // Turned boxes whose world bounds overlap while a face of each separates them.
        {"diamonds on a diagonal", Place(kOne, {0, 0, 0}, quarter), Place(kOne, {2.2f, 2.2f, 0}, quarter), true,
         false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KSVMath::TestIntersectionOBBvxOBB(c.a.matrix, c.b.matrix, -1), c.depthMinus1) << c.what;
        EXPECT_EQ(KSVMath::TestIntersectionOBBvxOBB(c.a.matrix, c.b.matrix, 0), c.depth0) << c.what;
        EXPECT_EQ(KSVMath::TestIntersectionOBBvxOBB(c.a.matrix, c.b.matrix, 1), c.depth1) << c.what;
    }
}

// The flat box spans x from -1 to 1. A cube at 1.5 reaches back to 0.5 and overlaps it, while a
// cube at 3 starts at 2 and does not.
TEST(KSVMathOverlap, SingularBoxFallsBackToTheOtherBoxAndTheWorldAxes)
{
    // A flat box cannot be inverted: only B's faces and the world axes decide.
    const KSVTransformation flat = Place({1, 1, 0}, {0, 0, 0});
    EXPECT_TRUE(KSVMath::TestIntersectionOBBvxOBB(flat.matrix, Place(kOne, {1.5f, 0, 0}).matrix, 1));
    EXPECT_FALSE(KSVMath::TestIntersectionOBBvxOBB(flat.matrix, Place(kOne, {3, 0, 0}).matrix, 1));
    EXPECT_TRUE(KSVMath::TestIntersectionOBBvxOBB(flat.matrix, flat.matrix, 1));
}

TEST(KSVMathOverlap, MovingBoxes)
{
    const KSVVector3f still{0, 0, 0};
    struct Case
    {
        const char* what;
        KSVTransformation a;
        KSVVector3f va;
        KSVTransformation b;
        KSVVector3f vb;
        int subSteps;
        float expected;
    };
    // The result is 0 when the boxes already overlap, -1 when they never meet, and otherwise a
    // time. In "B moves towards A", a gap of 8 at speed 4 gives 2.
    const Case cases[] = {
        {"overlapping now", Place(kOne, {0.5f, 0, 0}), {3, 0, 0}, Place(kOne, {0, 0, 0}), still, 0, 0.0f},
        {"neither moves", Place(kOne, {5, 0, 0}), still, Place(kOne, {0, 0, 0}), still, 0, -1.0f},
        {"A moves away", Place(kOne, {-5, 0, 0}), {-2, 0, 0}, Place(kOne, {0, 0, 0}), still, 0, -1.0f},
        // Closest approach 5 along the motion, at speed 2.
        {"A moves towards B", Place(kOne, {-5, 0, 0}), {2, 0, 0}, Place(kOne, {0, 0, 0}), still, 0, 2.5f},
        {"B moves towards A", Place(kOne, {0, 0, 0}), still, Place(kOne, {0, 8, 0}), {0, -4, 0}, 0, 2.0f},
        {"A passes B too far off", Place(kOne, {-5, 3, 0}), {2, 0, 0}, Place(kOne, {0, 0, 0}), still, 0, -1.0f},
        // Crossing lines meet at the origin after 4 units along each.
        {"crossing paths", Place(kOne, {-4, 0, 0}), {4, 0, 0}, Place(kOne, {0, -4, 0}), {0, 4, 0}, 0, 1.0f},
        {"crossing paths, both behind", Place(kOne, {4, 0, 0}), {4, 0, 0}, Place(kOne, {0, 4, 0}), {0, 4, 0}, 0,
         -1.0f},
        // Head-on on one line: only the sub-steps find the contact (gap 8 at closing speed 20).
        {"head-on, no sub-steps", Place(kOne, {-5, 0, 0}), {10, 0, 0}, Place(kOne, {5, 0, 0}), {-10, 0, 0}, 0,
         -1.0f},
        {"head-on, four sub-steps", Place(kOne, {-5, 0, 0}), {10, 0, 0}, Place(kOne, {5, 0, 0}), {-10, 0, 0}, 4,
         0.4f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(KSVMath::TestIntersectionBetweenTwoMovingBoxes(c.a, c.va, c.b, c.vb, 0, c.subSteps), c.expected,
                    1e-5f)
            << c.what;
}

TEST(KSVMathOverlap, EllipsoidDistance)
{
    struct Case
    {
        const char* what;
        KSVTransformation a, b;
        float expected;
    };
    // The expected values are the gap between surfaces, or 0 once they overlap. Unit spheres 3
    // apart give 3 - 1 - 1 = 1. A stretched to half-size 2 against B at 5 gives 5 - 2 - 1 = 2.
    // Surfaces 2.5 apart with half-sizes 1.5 each overlap, giving 0.
    const Case cases[] = {
        {"unit spheres 3 apart", Place(kOne, {0, 0, 0}), Place(kOne, {3, 0, 0}), 1.0f},
        {"same centre", Place({2, 1, 1}, {1, 1, 1}), Place(kOne, {1, 1, 1}), 0.0f},
        {"B's centre inside A", Place({3, 3, 3}, {0, 0, 0}), Place(kOne, {2, 0, 0}), 0.0f},
        {"A's centre inside B", Place(kOne, {0, 2, 0}), Place({3, 3, 3}, {0, 0, 0}), 0.0f},
        {"stretched along the gap", Place({2, 1, 1}, {0, 0, 0}), Place(kOne, {5, 0, 0}), 2.0f},
        {"overlapping surfaces", Place({1.5f, 1, 1}, {0, 0, 0}), Place({1.5f, 1, 1}, {2.5f, 0, 0}), 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(KSVMath::GetApproximateDistanceBetweenTwoEllipsoids(c.a, c.b), c.expected, 1e-5f) << c.what;
}
