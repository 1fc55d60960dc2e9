// Refreshing derived data, lengths, carried up vectors, values along the
// length and even resampling.
#include <cmath>

#include "curves/curve_util.h"
#include "ksvlib/foundation/KSVHalf.h"

using curvetest::ExpectVecNear;
using curvetest::Make;
using curvetest::Positions;
using V = std::vector<KSVVector3f>;
using K = KSVInterpolation;

namespace {

const float kS = std::sqrt(2.0f) / 2.0f;

}  // namespace

TEST(CurveRefresh, TangentsAndLengthsOfOpenAndClosedCurves)
{
    struct Case
    {
        bool closed;
        V tangents;
        std::vector<float> segments;
        float length;
    } cases[] = {
        {false, {{1, 0, 0}, {kS, kS, 0}, {0, 1, 0}}, {1, 1, 0}, 2.0f},
        {true, {{0, -1, 0}, {kS, kS, 0}, {-1, 0, 0}}, {1, 1, std::sqrt(2.0f)}, 2.0f + std::sqrt(2.0f)},
    };
    for (const Case& k : cases) {
        KSVCurve c;
        Make(c, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, k.closed);
        const KSVCurve::m_struct_ctrlPnt* p = c.GetControlPoints(true, true, true);
        ASSERT_EQ(p, c.points);
        for (int i = 0; i < 3; ++i) {
            ExpectVecNear(p[i].tangent, k.tangents[i]);
            EXPECT_FLOAT_EQ(p[i].segmentLength, k.segments[i]);
            EXPECT_FALSE(p[i].tangentDirty || p[i].upDirty || p[i].segmentLengthDirty);
        }
        EXPECT_FLOAT_EQ(c.GetLength(), k.length);
        EXPECT_FALSE(c.tangentsDirty || c.upVectorsDirty || c.lengthsDirty);
    }
    KSVCurve unset;
    EXPECT_EQ(unset.GetControlPoints(true, true, true), nullptr);
    EXPECT_EQ(unset.GetLength(), 0.0f);
}

TEST(CurveRefresh, DegenerateTangentsAreRepairedFromNeighbours)
{
    // All points coincide: the first falls back to (1, 0, 0), the others copy
    // their repaired predecessor.
    KSVCurve c;
    Make(c, V(4, KSVVector3f{2, 2, 2}));
    c.GetControlPoints(true, false, false);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.points[i].tangent, (KSVVector3f{1, 0, 0}));
        EXPECT_EQ(c.points[i].tangentDirty, 0);
    }

    // Three coincident points at a bend: only the middle one has no direction
    // of its own and takes the sum of its neighbours' tangents.
    KSVCurve d;
    Make(d, {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 1, 0}});
    d.GetControlPoints(true, false, false);
    ExpectVecNear(d.points[1].tangent, {1, 0, 0});
    ExpectVecNear(d.points[3].tangent, {0, 1, 0});
    ExpectVecNear(d.points[2].tangent, {kS, kS, 0});
}

TEST(CurveRefresh, UpVectorsAreNormalisedAndTheLengthIsCached)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {3, 4, 0}});
    c.points[0].up = {0, 0, 5};
    c.points[1].up = {0, 0, 0};
    EXPECT_FLOAT_EQ(c.GetLength(), 5.0f);
    // Lengths alone leave tangents and ups to a later refresh.
    EXPECT_TRUE(c.points[0].upDirty && c.points[0].tangentDirty);
    c.EvaluateDynamicData(false);
    EXPECT_EQ(c.points[0].up, (KSVVector3f{0, 0, 1}));
    EXPECT_EQ(c.points[1].up, (KSVVector3f{0, 1, 0}));

    // The cached length is answered without a walk: a segment changed behind
    // the curve's back does not show.
    c.points[0].segmentLength = 100.0f;
    EXPECT_FLOAT_EQ(c.GetLength(), 5.0f);
    c.EvaluateDynamicData(true);
    EXPECT_FLOAT_EQ(c.GetLength(), 5.0f);
}

TEST(CurveUpVectors, CarriedAlongTheCurve)
{
    // Along x: (0, 0, 1) everywhere.
    KSVCurve x;
    Make(x, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
    x.GenerateUpVectors();
    for (int i = 0; i < 3; ++i) ExpectVecNear(x.points[i].up, {0, 0, 1});

    // Along z the reference axis is parallel: the first falls back to
    // (0, 1, 0), which is carried on.
    KSVCurve z;
    Make(z, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}});
    z.GenerateUpVectors();
    for (int i = 0; i < 3; ++i) ExpectVecNear(z.points[i].up, {0, 1, 0});

    // Around a right-angle corner the frame turns with the curve and stays
    // perpendicular to each tangent.
    KSVCurve b;
    Make(b, {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {1, 0, 2}});
    b.GenerateUpVectors();
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(b.points[i].up.Dot(b.points[i].tangent), 0.0f, 1e-6f);
        EXPECT_NEAR(b.points[i].up.Length(), 1.0f, 1e-6f);
    }
    ExpectVecNear(b.points[3].up, {-1, 0, 0});
}

TEST(CurveAlongLength, EndsDefaultsAndKernels)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {2, 2, 2}});
    KSVVector3f p, t, u;

    // Before the start and beyond the end.
    c.GetDataOnCurveFromLength(-1.0f, &p, &t, &u, K::INTERPOLATION_LINEAR, K::INTERPOLATION_LINEAR,
                               K::INTERPOLATION_LINEAR);
    EXPECT_EQ(p, (KSVVector3f{0, 0, 0}));
    c.GetDataOnCurveFromLength(100.0f, &p, &t, nullptr, K::INTERPOLATION_LINEAR, K::INTERPOLATION_LINEAR,
                               K::INTERPOLATION_LINEAR);
    EXPECT_EQ(p, (KSVVector3f{2, 2, 2}));
    c.SetAsClosed();
    c.GetDataOnCurveFromLength(100.0f, &p, nullptr, nullptr, K::INTERPOLATION_LINEAR, K::INTERPOLATION_LINEAR,
                               K::INTERPOLATION_LINEAR);
    EXPECT_EQ(p, (KSVVector3f{0, 0, 0}));
    c.SetAsOpen();

    // Linear in the middle of the second segment.
    c.GetDataOnCurveFromLength(3.0f, &p, &t, &u, K::INTERPOLATION_LINEAR, K::INTERPOLATION_LINEAR,
                               K::INTERPOLATION_LINEAR);
    ExpectVecNear(p, {2, 1, 0});
    // The blend of the two stored tangents, normalised.
    const KSVVector3f mix = c.points[1].tangent + (c.points[2].tangent - c.points[1].tangent) * 0.5f;
    ExpectVecNear(t, mix * (1.0f / mix.Length()));

    // Step kernel: the segment's start point and the chord.
    c.GetDataOnCurveFromLength(3.0f, &p, &t, &u, K::INTERPOLATION_NEAREST, K::INTERPOLATION_NEAREST,
                               K::INTERPOLATION_CUBIC_CUT);
    EXPECT_EQ(p, (KSVVector3f{2, 0, 0}));
    ExpectVecNear(t, {0, 1, 0});
    EXPECT_EQ(u, c.points[1].up);

    // Cubic kernels pass through the control points and, on the first
    // segment of an open curve, use the first point twice.
    for (K::m_enum_type k : {K::INTERPOLATION_CUBIC, K::INTERPOLATION_CATMULLROM}) {
        c.GetDataOnCurveFromLength(2.0f, &p, nullptr, nullptr, k, k, k);
        ExpectVecNear(p, {2, 0, 0});
        c.GetDataOnCurveFromLength(1.0f, &p, nullptr, nullptr, k, k, k);
        KSVVector3f want;
        if (k == K::INTERPOLATION_CUBIC)
            want.InterpolateCubic(0.5f, c.points[0].position, c.points[0].position, c.points[1].position,
                                  c.points[2].position);
        else
            want.InterpolateCatmullRom(0.5f, c.points[0].position, c.points[0].position, c.points[1].position,
                                       c.points[2].position);
        EXPECT_EQ(p, want);
    }

    // On an unset or empty curve each given output keeps its default.
    KSVCurve e;
    p = t = u = {9, 9, 9};
    e.GetDataOnCurveFromLength(1.0f, &p, &t, &u, K::INTERPOLATION_LINEAR, K::INTERPOLATION_LINEAR,
                               K::INTERPOLATION_LINEAR);
    EXPECT_EQ(p, (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(t, (KSVVector3f{1, 0, 0}));
    EXPECT_EQ(u, (KSVVector3f{0, 1, 0}));
}

TEST(CurveAlongLength, ClosedCurvesWrapTheirKernelPoints)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, true);
    KSVVector3f p;
    // Halfway along the closing segment, the kernel uses points 2, 3, 0, 1.
    c.GetDataOnCurveFromLength(3.5f, &p, nullptr, nullptr, K::INTERPOLATION_CATMULLROM, K::INTERPOLATION_LINEAR,
                               K::INTERPOLATION_LINEAR);
    KSVVector3f want;
    want.InterpolateCatmullRom(0.5f, c.points[2].position, c.points[3].position, c.points[0].position,
                               c.points[1].position);
    EXPECT_EQ(p, want);
    EXPECT_NEAR(p.y, 0.5f, 1e-6f);
}

TEST(CurveResample, EvenSpacingAndRefusals)
{
    KSVCurve src;
    Make(src, {{0, 0, 0}, {4, 0, 0}, {10, 0, 0}});
    src.userWords[3] = 11;
    struct Case
    {
        float start, end;
        int count, code;
    } cases[] = {{0, 1, 5, 0}, {1, 0, 5, 0}, {-3, 7, 5, 0}, {0.5f, 0.5f, 5, 7}, {0, 1, 1, 7}, {NAN, 1, 5, 7}};
    for (const Case& k : cases) {
        KSVCurve dst;
        ASSERT_EQ(dst.Set(src, k.start, k.end, k.count), k.code) << k.start << " " << k.end << " " << k.count;
        if (k.code) {
            EXPECT_EQ(dst.points, nullptr);
            continue;
        }
        ASSERT_EQ(dst.count, 5);
        for (int j = 0; j < 5; ++j) EXPECT_FLOAT_EQ(dst.points[j].position.x, 2.5f * j);
        EXPECT_EQ(dst.userWords[3], 11u);
        EXPECT_EQ(dst.closed, 0);
        EXPECT_TRUE(dst.points[2].tangentDirty && dst.lengthsDirty);
    }

    // count < 0 takes the source's count; a part of the range.
    KSVCurve part;
    ASSERT_EQ(part.Set(src, 0.25f, 0.75f, -1), 0);
    ASSERT_EQ(part.count, 3);
    EXPECT_FLOAT_EQ(part.points[0].position.x, 2.5f);
    EXPECT_FLOAT_EQ(part.points[2].position.x, 7.5f);

    KSVCurve unset, dst;
    EXPECT_EQ(dst.Set(unset, 0, 1, 5), 6);

    // A source of zero length gives default points.
    KSVCurve dot;
    Make(dot, {{3, 3, 3}, {3, 3, 3}});
    ASSERT_EQ(dst.Set(dot, 0, 1, 3), 0);
    EXPECT_EQ(dst.points[1].position, (KSVVector3f{0, 0, 0}));
}

TEST(CurveResample, ClosedSquareVisitsEveryCorner)
{
    KSVCurve sq, dst;
    const V corners = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    Make(sq, corners, true);
    ASSERT_EQ(dst.Set(sq, 0, 1, 5), 0);
    V want = corners;
    want.push_back(corners[0]);
    EXPECT_EQ(Positions(dst), want);
    EXPECT_EQ(dst.closed, 0);
}

TEST(CurveResample, PointFieldsAndEveryUserDataType)
{
    KSVCurve src;
    Make(src, {{0, 0, 0}, {2, 0, 0}});
    src.points[0].radius = 1.0f;
    src.points[1].radius = 3.0f;
    src.points[1].roll = 1.0f;
    src.points[1].up = {1, 1, 0};
    const struct
    {
        const char* name;
        int type;
    } arrays[] = {{"v", 0}, {"vh", 1}, {"c", 2}, {"ch", 3}, {"h", 7}, {"s", 8}, {"u", 9}, {"f", 14}, {"d", 15}};
    for (const auto& a : arrays) ASSERT_EQ(src.AddUserData(a.name, a.type), 0);
    curvetest::Data<KSVVector3f>(src, "v", 0)[1] = {2, 4, 6};
    KSVHalf* vh = curvetest::Data<KSVHalf>(src, "vh", 1);
    vh[3] = vh[4] = vh[5] = KSVHalf(1.0f);
    curvetest::Data<KSVColor4f>(src, "c", 2)[1] = {1, 1, 1, 1};
    KSVHalf* ch = curvetest::Data<KSVHalf>(src, "ch", 3);
    for (int k = 4; k < 8; ++k) ch[k] = KSVHalf(2.0f);
    curvetest::Data<KSVHalf>(src, "h", 7)[1] = KSVHalf(3.0f);
    signed char* s = curvetest::Data<signed char>(src, "s", 8);
    s[0] = -128;
    s[1] = -127;
    unsigned char* u = curvetest::Data<unsigned char>(src, "u", 9);
    u[0] = 250;
    u[1] = 255;
    curvetest::Data<float>(src, "f", 14)[1] = 5.0f;
    curvetest::Data<double>(src, "d", 15)[1] = 7.0;

    KSVCurve dst;
    ASSERT_EQ(dst.Set(src, 0, 1, 3), 0);
    ASSERT_EQ(dst.userDataCount, 9);
    EXPECT_EQ(dst.points[1].position, (KSVVector3f{1, 0, 0}));
    EXPECT_EQ(dst.points[1].radius, 2.0f);
    EXPECT_EQ(dst.points[1].roll, 0.5f);
    EXPECT_EQ(dst.points[1].up, (KSVVector3f{0.5f, 1.0f, 0}));  // not normalised until a refresh
    EXPECT_EQ(curvetest::Data<KSVVector3f>(dst, "v", 0)[1], (KSVVector3f{1, 2, 3}));
    EXPECT_EQ(curvetest::Data<KSVHalf>(dst, "vh", 1)[3].ToFloat(), 0.5f);
    EXPECT_EQ(curvetest::Data<KSVColor4f>(dst, "c", 2)[1].a, 0.5f);
    EXPECT_EQ(curvetest::Data<KSVHalf>(dst, "ch", 3)[7].ToFloat(), 1.0f);
    EXPECT_EQ(curvetest::Data<KSVHalf>(dst, "h", 7)[1].ToFloat(), 1.5f);
    EXPECT_EQ(curvetest::Data<signed char>(dst, "s", 8)[1], -127);  // -127.5 truncated toward zero
    EXPECT_EQ(curvetest::Data<unsigned char>(dst, "u", 9)[1], 252);  // 252.5 truncated
    EXPECT_EQ(curvetest::Data<unsigned char>(dst, "u", 9)[2], 255);
    EXPECT_EQ(curvetest::Data<float>(dst, "f", 14)[1], 2.5f);
    EXPECT_EQ(curvetest::Data<double>(dst, "d", 15)[1], 3.5);

    // Resampling a curve into itself works from a copy.
    ASSERT_EQ(src.Set(src, 0, 1, 5), 0);
    EXPECT_EQ(src.count, 5);
    EXPECT_EQ(curvetest::Data<unsigned char>(src, "u", 9)[2], 252);
    EXPECT_FLOAT_EQ(src.points[4].position.x, 2.0f);
}
