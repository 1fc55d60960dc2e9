// Simplification, smoothing and transformation of curves.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "curves/curve_util.h"

using curvetest::ExpectVecNear;
using curvetest::Make;
using curvetest::Positions;
using V = std::vector<KSVVector3f>;

TEST(CurveSimplify, CollinearAndToleranceEdge)
{
    struct Case
    {
        V in;
        float tol;
        size_t kept;
    } cases[] = {
        {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 0.001f, 2},
        {{{0, 0, 0}, {1, 1, 0}, {2, 0, 0}}, 1.0f, 3},        // exactly at the tolerance: stays
        {{{0, 0, 0}, {1, 0.999f, 0}, {2, 0, 0}}, 1.0f, 2},   // strictly inside: goes
        {{{0, 0, 0}, {1, 1, 0}, {2, 0, 0}}, 0.0f, 3},        // no tolerance: plain copy
        {{{0, 0, 0}, {5, 0, 0}}, 1.0f, 2},                   // too short to split
        {{{0, 0, 0}, {0.3f, 0.3f, 0}, {0, 0, 0}}, 0.5f, 2},  // coincident ends: from the first point
        {{{0, 0, 0}, {0.3f, 0.45f, 0}, {0, 0, 0}}, 0.5f, 3},
    };
    for (const Case& k : cases) {
        KSVCurve src, dst;
        Make(src, k.in);
        ASSERT_EQ(dst.Simplify(src, k.tol), 0);
        EXPECT_EQ(static_cast<size_t>(dst.count), k.kept) << k.in[1].y << " tol " << k.tol;
        EXPECT_EQ(dst.points[0].position, k.in.front());
        EXPECT_EQ(dst.points[dst.count - 1].position, k.in.back());
    }
    KSVCurve unset, dst;
    Make(dst, {{0, 0, 0}, {1, 0, 0}});
    EXPECT_EQ(dst.Simplify(unset, 1.0f), 6);
    EXPECT_EQ(dst.count, 2);  // unchanged
}

TEST(CurveSimplify, ZigzagSplitsAtTheFirstFarthestAndUserDataFollows)
{
    // Points 1 and 3 are equally far from the chord. Splitting at 1 leaves the
    // run 1..4, whose interior lies within 0.7 of its chord: 0, 1, 4 stay.
    // (Splitting at 3 would have kept 0, 3, 4.)
    KSVCurve src, dst;
    Make(src, {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 1, 0}, {4, 0, 0}});
    ASSERT_EQ(src.AddUserData("idx", 14), 0);
    float* idx = curvetest::Data<float>(src, "idx", 14);
    for (int i = 0; i < 5; ++i) idx[i] = static_cast<float>(i);
    src.points[1].spare = 42;
    src.userWords[1] = 5;

    ASSERT_EQ(dst.Simplify(src, 0.7f), 0);
    ASSERT_EQ(dst.count, 3);
    const float* out = curvetest::Data<float>(dst, "idx", 14);
    const float want[3] = {0, 1, 4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i], want[i]);
        EXPECT_EQ(dst.points[i].position, src.points[static_cast<int>(want[i])].position);
    }
    EXPECT_EQ(dst.points[1].spare, 42);
    EXPECT_EQ(dst.userWords[1], 5u);
    EXPECT_EQ(dst.length, -1.0f);

    // In place: the work happens on a copy.
    ASSERT_EQ(src.Simplify(src, 0.7f), 0);
    EXPECT_EQ(src.count, 3);
    EXPECT_EQ(curvetest::Data<float>(src, "idx", 14)[2], 4.0f);
}

TEST(CurveSimplify, ClosedCurvesStayClosedAndIgnoreTheClosingSegment)
{
    // A square: the split runs from the first to the last point only, so the
    // closing segment never keeps a point; the corner far from that chord does.
    KSVCurve src, dst;
    Make(src, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, true);
    ASSERT_EQ(dst.Simplify(src, 0.1f), 0);
    EXPECT_EQ(dst.closed, 1);
    const V want = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    EXPECT_EQ(Positions(dst), want);
    EXPECT_NEAR(dst.GetLength(), 8.0f, 1e-6f);
}

TEST(CurveSimplify, RecursiveSplitMarksWithTheNaNPattern)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
    KSVCurve::Simplify_recursive(c.points, c.count, 0.1f);
    for (int i : {1, 2}) {
        uint32_t bits;
        std::memcpy(&bits, &c.points[i].position.x, 4);
        EXPECT_EQ(bits, 0x7FBFFFFFu);
        EXPECT_TRUE(KSVCurve::IsMarkedRemoved(c.points[i]));
    }
    EXPECT_FALSE(KSVCurve::IsMarkedRemoved(c.points[0]));
    EXPECT_FALSE(KSVCurve::IsMarkedRemoved(c.points[3]));
}

TEST(CurveSmooth, OnePassOfAnOpenCurve)
{
    const KSVVector3f p0{0, 0, 0}, p1{4, 8, 0}, p2{8, 0, 4};
    KSVCurve c;
    Make(c, {p0, p1, p2});
    c.EvaluateDynamicData(false);
    ASSERT_FLOAT_EQ(c.length, c.GetLength());
    c.SmoothInPlace(1.0f, true, false);
    EXPECT_EQ(c.points[0].position, (p0 * 3.0f + p1) * 0.25f);
    EXPECT_EQ(c.points[1].position, (p0 + p1 * 2.0f + p2) * 0.25f);
    EXPECT_EQ(c.points[2].position, (p1 + p2 * 3.0f) * 0.25f);
    EXPECT_EQ(c.points[1].up, (KSVVector3f{0, 1, 0}));
    // The length follows the new positions, not the cache.
    EXPECT_TRUE(c.lengthsDirty && c.tangentsDirty && c.points[1].segmentLengthDirty);
    const float l = (c.points[1].position - c.points[0].position).Length() +
                    (c.points[2].position - c.points[1].position).Length();
    EXPECT_NEAR(c.GetLength(), l, 1e-5f);
}

TEST(CurveSmooth, FractionsClosedCurvesAndNoOps)
{
    const V pts = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {-2, 2, 0}};

    // 1.5 = a full pass and half a pass; 0.5 = half a pass alone.
    KSVCurve a, b;
    Make(a, pts);
    Make(b, pts);
    a.SmoothInPlace(1.5f, true, false);
    b.SmoothInPlace(1.0f, true, false);
    b.SmoothInPlace(0.5f, true, false);
    EXPECT_EQ(Positions(a), Positions(b));

    KSVCurve h;
    Make(h, pts);
    h.SmoothInPlace(0.5f, true, false);
    // Point 1 alone: 0.5 * old + 0.5 * (P0 + P2 + 2 P1) / 4.
    ExpectVecNear(h.points[1].position, pts[1] * 0.5f + ((pts[0] + pts[2]) + pts[1] * 2.0f) * 0.25f * 0.5f);

    // Closed: the first point's neighbours are the last and the second.
    KSVCurve c;
    Make(c, pts, true);
    c.SmoothInPlace(1.0f, true, false);
    EXPECT_EQ(c.points[0].position, ((pts[4] + pts[1]) + pts[0] * 2.0f) * 0.25f);
    // The last point's P is point 3 from before the pass, its N the first
    // point as it was at the start of the pass.
    EXPECT_EQ(c.points[4].position, ((pts[3] + pts[0]) + pts[4] * 2.0f) * 0.25f);

    // Up vectors only: positions stay, the ups are marked for normalising.
    KSVCurve u;
    Make(u, pts);
    u.points[0].up = {1, 0, 0};
    u.EvaluateDynamicData(false);
    u.SmoothInPlace(1.0f, false, true);
    EXPECT_EQ(Positions(u), pts);
    EXPECT_EQ(u.points[0].up, (KSVVector3f{0.75f, 0.25f, 0}));
    EXPECT_TRUE(u.upVectorsDirty && u.points[3].upDirty);
    EXPECT_FALSE(u.lengthsDirty);

    // Nothing happens for amount 0, no switches, or two points.
    for (float amount : {0.0f, -1.0f, NAN}) {
        KSVCurve z;
        Make(z, pts);
        z.SmoothInPlace(amount, true, true);
        EXPECT_EQ(Positions(z), pts);
    }
    KSVCurve two;
    Make(two, {{0, 0, 0}, {1, 1, 1}});
    two.SmoothInPlace(3.0f, true, true);
    EXPECT_EQ(two.points[1].position, (KSVVector3f{1, 1, 1}));
}

TEST(CurveTransform, MovesPointsScalesRadiiAndTurnsUps)
{
    KSVCurve c;
    Make(c, {{1, 0, 0}, {0, 2, 0}});
    c.points[1].radius = 2.0f;
    c.points[0].roll = 0.25f;
    c.EvaluateDynamicData(false);

    KSVTransformation t{};
    t.scale[0] = 1;
    t.scale[1] = 2;
    t.scale[2] = 3;
    // A quarter turn about z (x -> y), then a shift by (10, 0, 0).
    t.matrix = KSVMatrix4f{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1};
    c.MulByTransformationInPlace(t);
    EXPECT_EQ(c.points[0].position, (KSVVector3f{10, 1, 0}));
    EXPECT_EQ(c.points[1].position, (KSVVector3f{8, 0, 0}));
    EXPECT_EQ(c.points[0].radius, 2.0f);
    EXPECT_EQ(c.points[1].radius, 4.0f);
    EXPECT_EQ(c.points[0].up, (KSVVector3f{-1, 0, 0}));
    EXPECT_EQ(c.points[0].roll, 0.25f);
    EXPECT_TRUE(c.tangentsDirty && c.upVectorsDirty && c.lengthsDirty);
    EXPECT_EQ(c.length, -1.0f);
    EXPECT_NEAR(c.GetLength(), std::sqrt(5.0f), 1e-6f);
}
