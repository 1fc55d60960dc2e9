#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVMath.h"
#include "foundation/foundation_util.h"
#include "support/scoped.h"

namespace {

using V = KSVVector3f;
using namespace foundtest;

TEST(KSVMath, CubicRoots)
{
    struct Case
    {
        float a, b, c, d;
        int count;
        float re[3], im[3];
    } cases[] = {
        {1, -6, 11, -6, 3, {1, 3, 2}, {0, 0, 0}},                         // three real: smallest, largest, middle
        {1, 0, 0, -1, 3, {1, -0.5f, -0.5f}, {0, 0.8660254f, -0.8660254f}},  // one real and a complex pair
        {1, 0, -3, 2, 2, {-2, 1}, {0, 0}},                                  // simple and double root
        {2, 0, -6, 4, 2, {-2, 1}, {0, 0}},                                  // same, leading factor divided out
        {1, 0, 0, 0, 1, {0}, {0}},                                          // triple root
        {0, 1, -3, 2, 2, {1, 2}, {0, 0}},                                   // quadratic
        {0, 1, -2, 1, 1, {1, 1}, {0, 0}},                                   // quadratic double root
        {0, 1, 0, 1, 0, {}, {}},                                            // quadratic without real roots
        {0, 0, 2, -3, 1, {1.5f, 1.5f}, {0, 0}},                             // linear
        {0, 0, 0, 5, 0, {}, {}},                                            // all leading terms zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "x3 + " << c.b << "x2 + " << c.c << "x + " << c.d);
        float re[3] = {99, 99, 99}, im[3] = {99, 99, 99};
        ASSERT_EQ(KSVMath::GetRootsOfCubicFunction(c.a, c.b, c.c, c.d, re, im), c.count);
        const int written = c.a != 0 && c.count == 2 ? 2 : (c.a == 0 && c.count > 0 ? 2 : c.count);
        for (int i = 0; i < written; ++i) {
            EXPECT_NEAR(re[i], c.re[i], 1e-6f) << i;
            EXPECT_NEAR(im[i], c.im[i], 1e-6f) << i;
        }
    }
    float re[3];
    EXPECT_EQ(KSVMath::GetRootsOfCubicFunction(1, 0, 0, 0, nullptr, re), 0);
    EXPECT_EQ(KSVMath::GetRootsOfCubicFunction(1, 0, 0, 0, re, nullptr), 0);
}

TEST(KSVMath, CubicRootsNearADoubleRootStayFinite)
{
    // (x - r)^2 (x - s): rounding may land on either side of a zero
    // discriminant; every root written must still be a number near r or s.
    const float pairs[][2] = {{1, 2}, {0.1f, 0.3f}, {-3, 7}, {1.0f / 3.0f, 5}, {10, 10.5f}};
    for (const auto& rs : pairs) {
        const double r = rs[0], s = rs[1];
        const float b = static_cast<float>(-(2 * r + s)), c = static_cast<float>(r * r + 2 * r * s),
                    d = static_cast<float>(-r * r * s);
        float re[3], im[3];
        const int n = KSVMath::GetRootsOfCubicFunction(1, b, c, d, re, im);
        ASSERT_GE(n, 1);
        for (int i = 0; i < n; ++i) {
            ASSERT_FALSE(std::isnan(re[i]));
            EXPECT_LT(std::min(std::fabs(re[i] - r), std::fabs(re[i] - s)), 2e-2) << r << " " << s;
        }
    }
}

TEST(KSVMath, PointInTriangleByProjection)
{
    const V a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0}, n{0, 0, 1};
    V w{9, 9, 9};
    ASSERT_TRUE(KSVMath::TestPointInTriangle(a, n, a, b, c, &w));
    EXPECT_EQ(w, (V{1, 0, 0}));
    ASSERT_TRUE(KSVMath::TestPointInTriangle(V{1, 1, 0}, n, a, b, c, &w));  // on edge bc
    EXPECT_EQ(w.y + w.z, 1.0f);
    ASSERT_TRUE(KSVMath::TestPointInTriangle(V{0.5f, 0.25f, 7}, n, a, b, c, &w));  // height ignored
    ExpectVecNear(w, V{0.625f, 0.25f, 0.125f}, 1e-7f);
    const V outside[] = {{-0.1f, 0.5f, 0}, {0.5f, -0.1f, 0}, {1.1f, 1, 0}, {3, 3, 0}};
    for (const V& p : outside) EXPECT_FALSE(KSVMath::TestPointInTriangle(p, n, a, b, c, nullptr));

    // A tie between the normal's components drops x: (5, .2, .2) is inside
    // in the yz projection, outside in any other.
    const V a2{1, 0, 0}, b2{0, 1, 0}, c2{0, 0, 1};
    EXPECT_TRUE(KSVMath::TestPointInTriangle(V{5, 0.2f, 0.2f}, V{1, 1, 1}, a2, b2, c2, nullptr));
    EXPECT_TRUE(KSVMath::TestPointInTriangle(V{5, 0.2f, 0.2f}, V{-1, 1, -1}, a2, b2, c2, nullptr));
    EXPECT_FALSE(KSVMath::TestPointInTriangle(V{5, 0.2f, 0.2f}, V{1, 1.01f, 1}, a2, b2, c2, nullptr));
}

TEST(KSVMath, PointInTriangleByAngleSum)
{
    const V a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0};
    const float nearly2Pi = 6.2831853f - 1e-3f;
    EXPECT_TRUE(KSVMath::TestPointInTriangle(V{0.5f, 0.5f, 0}, a, b, c, nearly2Pi));
    EXPECT_FALSE(KSVMath::TestPointInTriangle(V{2, 2, 0}, a, b, c, nearly2Pi));
    EXPECT_FALSE(KSVMath::TestPointInTriangle(V{0.5f, 0.5f, 1}, a, b, c, nearly2Pi));  // off the plane
}

TEST(KSVMath, RayTriangle)
{
    const V a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0}, n{0, 0, 1};
    struct Case
    {
        V origin, dir;
        float tMin, tMax, t;
    } cases[] = {
        {{0.5f, 0.5f, 5}, {0, 0, -1}, 0, 10, 5},   // plain hit
        {{0.5f, 0.5f, -5}, {0, 0, 1}, 0, 10, 5},   // from behind: no culling
        {{0.5f, 0.5f, 5}, {0, 0, -1}, 5, 10, 5},   // exactly at tMin counts
        {{0.5f, 0.5f, 5}, {0, 0, -1}, 0, 5, 5},    // exactly at tMax counts
        {{0.5f, 0.5f, 5}, {0, 0, -1}, 5.001f, 10, -1},
        {{0.5f, 0.5f, 5}, {0, 0, -1}, 0, 4.999f, -1},
        {{0.5f, 0.5f, 5}, {1, 0, 0}, 0, 10, -1},   // parallel to the plane
        {{0.5f, 0.5f, 5}, {0, 0, 1}, 0, 10, -1},   // plane behind the origin
    };
    for (const Case& k : cases) {
        const KSVRay ray = MakeRay(k.origin, k.dir);
        V hit, w;
        EXPECT_EQ(KSVMath::TestIntersectionBetweenRayAndTriangle(ray, n, a, b, c, k.tMin, k.tMax, hit, w), k.t);
        EXPECT_EQ(KSVMath::TestIntersectionBetweenRayAndTriangle(ray, a, b, c, k.tMin, k.tMax, hit, w), k.t);
    }
    // The plane is hit beside the triangle: -1, but the hit position is out.
    V hit{0, 0, 0}, w;
    EXPECT_EQ(KSVMath::TestIntersectionBetweenRayAndTriangle(MakeRay(V{3, 3, 2}, V{0, 0, -1}), n, a, b, c, 0, 10,
                                                             hit, w),
              -1.0f);
    EXPECT_EQ(hit, (V{3, 3, 0}));
    // A degenerate triangle has no normal.
    EXPECT_EQ(KSVMath::TestIntersectionBetweenRayAndTriangle(MakeRay(V{0, 0, 1}, V{0, 0, -1}), a, b, b * 2, 0, 10,
                                                             hit, w),
              -1.0f);
}

TEST(KSVMath, Refraction)
{
    const V n{0, 0, 1};
    const float s45 = std::sqrt(0.5f);
    V out;
    // Equal indices: the normalised incident direction, either way round.
    KSVMath::CalculateRefractedDirection(n, V{3, 0, -3}, 1.3f, 1.3f, out);
    ExpectVecNear(out, V{s45, 0, -s45}, 1e-6f);
    KSVMath::CalculateRefractedDirection(n, V{3, 0, 3}, 1.3f, 1.3f, out);
    ExpectVecNear(out, V{s45, 0, s45}, 1e-6f);

    // Entering the denser medium behind the normal bends towards it.
    KSVMath::CalculateRefractedDirection(n, V{1, 0, -1}, 1.5f, 1.0f, out);
    EXPECT_NEAR(out.x, s45 / 1.5f, 1e-6f);
    EXPECT_NEAR(out.Length(), 1.0f, 1e-6f);
    EXPECT_LT(out.z, 0.0f);
    // Leaving it at 40 degrees refracts; at 45 degrees (past 41.8) it is
    // reflected totally and the incident direction is kept.
    const float a40 = 40.0f * 3.14159265f / 180.0f;
    KSVMath::CalculateRefractedDirection(n, V{std::sin(a40), 0, std::cos(a40)}, 1.5f, 1.0f, out);
    EXPECT_NEAR(out.x, 1.5f * std::sin(a40), 1e-5f);
    KSVMath::CalculateRefractedDirection(n, V{1, 0, 1}, 1.5f, 1.0f, out);
    ExpectVecNear(out, V{s45, 0, s45}, 1e-6f);

    // Head-on, grazing, a zero index and a zero vector change nothing.
    KSVMath::CalculateRefractedDirection(n, V{0, 0, -2}, 1.5f, 1.0f, out);
    EXPECT_EQ(out, (V{0, 0, -1}));
    KSVMath::CalculateRefractedDirection(n, V{2, 0, 0}, 1.5f, 1.0f, out);
    EXPECT_EQ(out, (V{1, 0, 0}));
    KSVMath::CalculateRefractedDirection(n, V{1, 0, -1}, 0.0f, 1.0f, out);
    ExpectVecNear(out, V{s45, 0, -s45}, 1e-6f);
    KSVMath::CalculateRefractedDirection(n, V{0, 0, 0}, 1.5f, 1.0f, out);
    EXPECT_EQ(out, (V{0, 0, 0}));
}

TEST(KSVMath, FadeTable)
{
    const auto& t = KSVMath::table2048Fade01Cosine;
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_EQ(t[2047], 1.0f);
    for (int i : {1, 511, 1023, 1024, 1536, 2046})
        EXPECT_EQ(t[i], static_cast<float>(0.5 - 0.5 * std::cos(3.14159265358979323846 * i / 2047.0))) << i;
    for (int i = 1; i < 2048; ++i) ASSERT_GE(t[i], t[i - 1]) << i;
}

TEST(KSVMath, TriInterpolation)
{
    V corners[8];
    for (int i = 0; i < 8; ++i) corners[i] = V{float(i & 1), float((i >> 1) & 1) * 10, float((i >> 2) & 1) * 100};
    for (auto kind : {KSVMath::INTERPOLATION_LINEAR, KSVMath::INTERPOLATION_COSINE}) {
        V r;
        KSVMath::TriInterpolationVector3f(corners, 0, 0, 0, kind, r);
        EXPECT_EQ(r, corners[0]);
        KSVMath::TriInterpolationVector3f(corners, 1, 1, 1, kind, r);
        EXPECT_EQ(r, corners[7]);
        KSVMath::TriInterpolationVector3f(corners, -3, 1, 7, kind, r);  // clamped
        EXPECT_EQ(r, corners[6]);
    }
    // The corners are the trilinear cube itself: linear gives the fraction
    // back, the cosine weighting its fade.
    V r;
    KSVMath::TriInterpolationVector3f(corners, 0.25f, 0.5f, 0.75f, KSVMath::INTERPOLATION_LINEAR, r);
    ExpectVecNear(r, V{0.25f, 5, 75}, 1e-5f);
    KSVMath::TriInterpolationVector3f(corners, 0.25f, 0.5f, 0.75f, KSVMath::INTERPOLATION_COSINE, r);
    const auto& t = KSVMath::table2048Fade01Cosine;
    ExpectVecNear(r, V{t[511], t[1023] * 10, t[1535] * 100}, 1e-4f);
    // Any other weighting value is linear.
    KSVMath::TriInterpolationVector3f(corners, 0.25f, 0.5f, 0.75f, KSVMath::m_enum_interpolationTypes(1), r);
    ExpectVecNear(r, V{0.25f, 5, 75}, 1e-5f);
}

TEST(KSVMath, SlabTest)
{
    const V lo{-1, -1, -1}, hi{1, 1, 1};
    struct Case
    {
        V origin, dir;
        float tMin, tMax;
        bool hit;
        float tNear, tFar;
    } cases[] = {
        {{-5, 0, 0}, {1, 0, 0}, 0, 100, true, 4, 6},
        {{5, 0.5f, 0}, {-2, 0, 0}, 0, 100, true, 2, 3},   // negative direction, any length
        {{0, 0, 0}, {0, 0, 1}, 0, 100, true, 0, 1},       // starts inside: entry clipped to tMin
        {{0, 0, 0}, {0, 1, 0}, 0.5f, 100, true, 0.5f, 1},
        {{-5, 0, 0}, {1, 0, 0}, 0, 5, true, 4, 5},        // exit clipped to tMax
        {{-5, 0, 0}, {1, 0, 0}, 0, 4, false, 4, 6},       // entry at tMax: strict, unclipped values left
        {{-5, 0, 0}, {1, 0, 0}, 6, 100, false, 4, 6},
        {{-5, 2, 0}, {1, 0, 0}, 0, 100, false, 0, 0},     // passes above
        {{-5, -5, 0}, {1, 1, 0.1f}, 0, 100, true, 4, 6},  // diagonal
        {{-5, -4, 0}, {1, -1, 0}, 0, 100, false, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.origin.x << "," << k.origin.y << " dir " << k.dir.x << "," << k.dir.y);
        float tn = -7, tf = -7;
        ASSERT_EQ(KSVMath::TestIntersectionBetweenRayAndBox(lo, hi, MakeRay(k.origin, k.dir), tn, tf, k.tMin, k.tMax),
                  k.hit);
        if (k.hit || k.tNear != 0 || k.tFar != 0) {
            EXPECT_FLOAT_EQ(tn, k.tNear);
            EXPECT_FLOAT_EQ(tf, k.tFar);
        }
    }
    KSVRay still = MakeRay(V{0, 0, 0}, V{0, 0, 0});
    float tn = 5, tf = 5;
    EXPECT_FALSE(KSVMath::TestIntersectionBetweenRayAndBox(lo, hi, still, tn, tf, 0, 100));
    EXPECT_EQ(tn, 0.0f);
    EXPECT_EQ(tf, 0.0f);
}

// Independent reference: the plane projection when it falls inside, else the
// nearest of the three edge segments, all in double.
double ReferenceSquareDistance(const V& p, const V& a, const V& b, const V& c)
{
    auto seg = [&](const V& s, const V& e) {
        const double dx = e.x - s.x, dy = e.y - s.y, dz = e.z - s.z;
        double t = ((p.x - s.x) * dx + (p.y - s.y) * dy + (p.z - s.z) * dz) / (dx * dx + dy * dy + dz * dz);
        t = std::fmax(0.0, std::fmin(1.0, t));
        const double qx = s.x + t * dx - p.x, qy = s.y + t * dy - p.y, qz = s.z + t * dz - p.z;
        return qx * qx + qy * qy + qz * qz;
    };
    double best = std::fmin(seg(a, b), std::fmin(seg(b, c), seg(c, a)));
    const V n = (b - a).Cross(c - a);
    const double nl = n.Length();
    const double h = ((p.x - a.x) * n.x + (p.y - a.y) * n.y + (p.z - a.z) * n.z) / nl;
    const V q = p - n * float(h / nl);
    if (KSVMath::TestPointInTriangle(q, n, a, b, c, nullptr)) best = std::fmin(best, h * h);
    return best;
}

TEST(KSVMath, PointTriangleDistance)
{
    const V a{0, 0, 0}, b{4, 0, 0}, c{0, 3, 0};
    V q, w;
    EXPECT_EQ(KSVMath::GetSquareDistanceBetweenPointAndTriangle(V{1, 1, 0}, a, b, c, &q, &w), 0.0f);
    ExpectVecNear(q, V{1, 1, 0}, 1e-6f);
    ExpectVecNear(w, V{1 - 0.25f - 1 / 3.0f, 0.25f, 1 / 3.0f}, 1e-6f);
    // Corner regions give the squared distance to the corner itself.
    const struct
    {
        V p, corner;
    } corners[] = {{{-1, -2, 0}, a}, {{6, -1, 1}, b}, {{-1, 5, 2}, c}};
    for (const auto& k : corners) {
        EXPECT_FLOAT_EQ(KSVMath::GetSquareDistanceBetweenPointAndTriangle(k.p, a, b, c, &q, nullptr),
                        (k.p - k.corner).LengthSquared());
        ExpectVecNear(q, k.corner, 1e-6f);
    }
    // Every region against the reference, over a grid of points around a
    // skewed triangle; the closest point lies at the distance returned.
    const V a2{0.3f, -0.2f, 0.1f}, b2{2.1f, 0.4f, -0.5f}, c2{-0.4f, 1.7f, 0.6f};
    for (int i = -4; i <= 8; ++i)
        for (int j = -4; j <= 8; ++j)
            for (int k = -2; k <= 2; ++k) {
                const V p{i * 0.35f, j * 0.3f, k * 0.4f};
                const float d2 = KSVMath::GetSquareDistanceBetweenPointAndTriangle(p, a2, b2, c2, &q, &w);
                ASSERT_NEAR(d2, ReferenceSquareDistance(p, a2, b2, c2), 1e-4) << i << " " << j << " " << k;
                ASSERT_NEAR((q - p).LengthSquared(), d2, 1e-4);
                ExpectVecNear(a2 * w.x + b2 * w.y + c2 * w.z, q, 1e-5f);
            }
    // A degenerate edge: -1 with zeroed outputs.
    q = w = V{7, 7, 7};
    EXPECT_EQ(KSVMath::GetSquareDistanceBetweenPointAndTriangle(V{1, 1, 1}, a, a, c, &q, &w), -1.0f);
    EXPECT_EQ(q, (V{0, 0, 0}));
    EXPECT_EQ(w, (V{0, 0, 0}));
}

// Bits of a float: equality that tells -0 from 0 and holds NaN to NaN.
uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The eight-lane distance (on both roads: eight lanes where the processor
// has them, two sweeps of four) against the one-triangle one, bit for bit,
// over random triangles (plain, slivers, with coinciding or collinear
// corners, tiny, huge, with infinite or NaN coordinates) and points all
// round them.
TEST(KSVMath, PointTriangleDistanceLanesMatchOneAtATime)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto randomV = [&](float r) { return V{r * u(rng), r * u(rng), r * u(rng)}; };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    int degenerate = 0, faces = 0, edges = 0, corners = 0;
    for (int n = 0; n < 100000; ++n) {
        V tri[8][3];
        V p = randomV(2.0f);
        for (int l = 0; l < 8; ++l) {
            V& a = tri[l][0];
            V& b = tri[l][1];
            V& c = tri[l][2];
            a = randomV(1.0f), b = randomV(1.0f), c = randomV(1.0f);
            switch (rng() % 12) {
            case 0: b = a; break;
            case 1: c = a; break;
            case 2: c = b; break;
            case 3: c = a + (b - a) * 0.37f; break;  // collinear
            case 4: c = a + (b - a) * 0.5f + V{0, 1e-6f, 0}; break;  // sliver
            case 5: a = a * 1e-20f, b = b * 1e-20f, c = c * 1e-20f; break;
            case 6: a = a * 1e18f, b = b * 1e18f, c = c * 1e18f; break;
            case 7: (rng() % 2 ? b.y : c.x) = (rng() % 2 ? inf : nan); break;
            case 8: p = a; break;
            default: break;
            }
        }
        // Lanes in use: mostly all, else a few (the lanes past them are not
        // read: they hold no triangle).
        const int count = n % 4 ? 8 : 1 + n / 4 % 8;
        const V* pa[8] = {};
        const V* pb[8] = {};
        const V* pc[8] = {};
        for (int l = 0; l < count; ++l) pa[l] = &tri[l][0], pb[l] = &tri[l][1], pc[l] = &tri[l][2];
        // Every road the level allows: eight lanes, two sweeps of four, one by one.
        for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
            const ksvtest::ScopedLevel cap(level);
            float sq[8];
            V w[8];
            KSVMath::GetSquareDistancesBetweenPointAndTriangles(p, count, pa, pb, pc, sq, w);
            for (int l = 0; l < count; ++l) {
                V one;
                const float d =
                    KSVMath::GetSquareDistanceBetweenPointAndTriangle(p, *pa[l], *pb[l], *pc[l], nullptr, &one);
                ASSERT_EQ(Bits(sq[l]), Bits(d)) << n << " lane " << l << " level " << level;
                ASSERT_EQ(Bits(w[l].x), Bits(one.x)) << n << " lane " << l << " level " << level;
                ASSERT_EQ(Bits(w[l].y), Bits(one.y)) << n << " lane " << l << " level " << level;
                ASSERT_EQ(Bits(w[l].z), Bits(one.z)) << n << " lane " << l << " level " << level;
                if (level != ksvcpu::kPlain) continue;
                const int zeros = (one.x == 0.0f) + (one.y == 0.0f) + (one.z == 0.0f);
                degenerate += d < 0.0f;
                faces += d >= 0.0f && zeros == 0;
                edges += d >= 0.0f && zeros == 1;
                corners += d >= 0.0f && zeros == 2;
            }
        }
    }
    // The mix met every kind of outcome: none, the face, an edge, a corner.
    EXPECT_GT(degenerate, 1000);
    EXPECT_GT(faces, 1000);
    EXPECT_GT(edges, 1000);
    EXPECT_GT(corners, 1000);
}

// A corner (or the point, which fills the lanes not in use) may be the last
// thing readable: the lanes read x, y and z and nothing past them. The
// corners sit at the end of a page followed by one that cannot be read.
TEST(KSVMath, PointTriangleDistanceLanesReadNoFurtherThanTheCorners)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(mem) + page, page, PROT_NONE), 0);
    V* last = reinterpret_cast<V*>(static_cast<char*>(mem) + page - sizeof(V));
    const V corners[3] = {V{0.1f, 0.2f, 0.3f}, V{1.3f, -0.2f, 0.1f}, V{0.2f, 1.1f, -0.4f}};
    const V point{0.4f, 0.3f, 0.9f};
    // Which of a, b, c or the point lies last; lanes in use.
    for (int at = 0; at < 4; ++at)
        for (const int count : {1, 5, 8}) {
            V own[4] = {corners[0], corners[1], corners[2], point};
            *last = own[at];
            const V* where[4] = {&own[0], &own[1], &own[2], &own[3]};
            where[at] = last;
            const V* pa[8] = {};
            const V* pb[8] = {};
            const V* pc[8] = {};
            for (int l = 0; l < count; ++l) pa[l] = where[0], pb[l] = where[1], pc[l] = where[2];
            for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
                const ksvtest::ScopedLevel cap(level);
                float sq[8];
                V w[8];
                KSVMath::GetSquareDistancesBetweenPointAndTriangles(*where[3], count, pa, pb, pc, sq, w);
                V one;
                const float d =
                    KSVMath::GetSquareDistanceBetweenPointAndTriangle(point, corners[0], corners[1], corners[2],
                                                                      nullptr, &one);
                for (int l = 0; l < count; ++l) {
                    ASSERT_EQ(Bits(sq[l]), Bits(d)) << at << " " << count << " lane " << l << " level " << level;
                    ASSERT_EQ(Bits(w[l].y), Bits(one.y)) << at << " " << count << " lane " << l;
                    ASSERT_EQ(Bits(w[l].z), Bits(one.z)) << at << " " << count << " lane " << l;
                }
            }
        }
    munmap(mem, 2 * page);
}

TEST(KSVMath, Circumcentre)
{
    V centre;
    EXPECT_FLOAT_EQ(KSVMath::GetTriangleCircumcenter(V{0, 0, 0}, V{4, 0, 0}, V{0, 2, 0}, centre),
                    std::sqrt(5.0f));
    ExpectVecNear(centre, V{2, 1, 0}, 1e-6f);  // midpoint of the hypotenuse
    const V a{1, 2, 3}, b{4, -1, 2}, c{0, 5, -2};
    const float r = KSVMath::GetTriangleCircumcenter(a, b, c, centre);
    for (const V& p : {a, b, c}) EXPECT_NEAR((p - centre).Length(), r, 1e-4f);
    EXPECT_NEAR((b - a).Cross(c - a).Dot(centre - a), 0.0f, 1e-3f);  // in the plane
    // Collinear points: the centroid and radius 0.
    EXPECT_EQ(KSVMath::GetTriangleCircumcenter(V{0, 0, 0}, V{1, 1, 1}, V{3, 3, 3}, centre), 0.0f);
    ExpectVecNear(centre, V{4 / 3.0f, 4 / 3.0f, 4 / 3.0f}, 1e-6f);
}

std::vector<V> Simplified(std::vector<V> pts, float tol)
{
    int n = static_cast<int>(pts.size());
    KSVMath::SimplifyLinearSpline(pts.data(), n, tol);
    pts.resize(n);
    return pts;
}

TEST(KSVMath, SimplifyLinearSpline)
{
    std::vector<V> line;
    for (int i = 0; i < 10; ++i) line.push_back(V{float(i), 2.0f * i, 0});
    EXPECT_EQ(Simplified(line, 0.01f), (std::vector<V>{line.front(), line.back()}));

    const std::vector<V> three{{0, 0, 0}, {1, 1, 0}, {2, 0, 0}};
    EXPECT_EQ(Simplified(three, 0.5f), three);
    EXPECT_EQ(Simplified(three, 1.5f), (std::vector<V>{three[0], three[2]}));

    // One big tooth: the split at its tip makes the chords of both halves
    // steep, so only the small wobble at 1 falls within the tolerance.
    const std::vector<V> zig{{0, 0, 0}, {1, 0.05f, 0}, {2, -0.05f, 0}, {3, 2, 0}, {4, 0.05f, 0}, {5, 0, 0}};
    EXPECT_EQ(Simplified(zig, 0.2f), (std::vector<V>{zig[0], zig[2], zig[3], zig[4], zig[5]}));
    EXPECT_EQ(Simplified(zig, 0.7f), (std::vector<V>{zig[0], zig[2], zig[3], zig[5]}));
    const std::vector<V> gaz(zig.rbegin(), zig.rend());  // the same run backwards
    EXPECT_EQ(Simplified(gaz, 0.7f), (std::vector<V>{zig[5], zig[3], zig[2], zig[0]}));
    EXPECT_EQ(Simplified(zig, 0.0f), zig);  // tolerance 0: nothing happens
    EXPECT_EQ(Simplified(zig, -1.0f), zig);
    // Interior points beyond the chord's ends count by their distance to the end.
    const std::vector<V> overshoot{{0, 0, 0}, {3, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(Simplified(overshoot, 1.5f), overshoot);

    // The recursive step marks the dropped points with the NaN 0x7FBFFFFF.
    std::vector<V> marked = line;
    KSVMath::SimplifyLinearSpline_recursive(marked.data(), 10, 0.01f);
    for (int i = 1; i < 9; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &marked[i].x, 4);
        EXPECT_EQ(bits, 0x7FBFFFFFu) << i;
    }
    EXPECT_EQ(marked[0], line[0]);
    EXPECT_EQ(marked[9], line[9]);
}

TEST(KSVMath, SimplifyLinearSplineLongCurve)
{
    // A long, finely sampled curve: both ends and the order are kept.
    std::vector<V> arc;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double x = double(i) / n;
        arc.push_back(V{float(x), float(x * x * x * x * x * x * x * x), 0});
    }
    const std::vector<V> out = Simplified(arc, 1e-6f);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.front(), arc.front());
    EXPECT_EQ(out.back(), arc.back());
    for (size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i].x, out[i - 1].x);
}

TEST(KSVMath, SphereSphereVolume)
{
    const double k = 4.1887902047863905;
    float d = -1;
    EXPECT_FLOAT_EQ(KSVMath::GetSphereSphereIntersectionVolume(V{1, 1, 1}, 2, V{1, 1, 1}, 2, &d), float(k * 8));
    EXPECT_EQ(d, 0.0f);
    EXPECT_EQ(KSVMath::GetSphereSphereIntersectionVolume(V{0, 0, 0}, 1, V{3, 0, 0}, 2, &d), 0.0f);  // touching
    EXPECT_EQ(d, 3.0f);
    EXPECT_FLOAT_EQ(KSVMath::GetSphereSphereIntersectionVolume(V{0, 0, 0}, 1, V{0.5f, 0, 0}, 3, nullptr), float(k));
    EXPECT_FLOAT_EQ(KSVMath::GetSphereSphereIntersectionVolume(V{0, 0, 0}, 3, V{0.5f, 0, 0}, 1, nullptr), float(k));
    // Two unit spheres one radius apart: the lens 5 pi / 12.
    EXPECT_NEAR(KSVMath::GetSphereSphereIntersectionVolume(V{0, 0, 0}, 1, V{0, 1, 0}, 1, nullptr),
                5 * 3.14159265 / 12, 1e-6);
}

TEST(KSVMath, Perimeter)
{
    EXPECT_EQ(KSVMath::GetTrianglePerimeter(V{0, 0, 0}, V{3, 0, 0}, V{3, 4, 0}), 12.0f);
}

TEST(KSVMath, DistanceBetweenTwoLines)
{
    V d1{2, 0, 0}, d2{0, 3, 0}, q1, q2;
    float t1, t2;
    EXPECT_EQ(KSVMath::GetDistanceBetweenTwoLines(V{0, 0, 0}, d1, V{5, 7, 1}, d2, t1, t2, q1, q2), 1.0f);
    EXPECT_EQ(d1, (V{1, 0, 0}));
    EXPECT_EQ(d2, (V{0, 1, 0}));
    EXPECT_EQ(t1, 5.0f);
    EXPECT_EQ(t2, -7.0f);
    EXPECT_EQ(q1, (V{5, 0, 0}));
    EXPECT_EQ(q2, (V{5, 0, 1}));

    // Parallel lines: the start points and their distance across.
    d1 = V{0, 0, 4};
    d2 = V{0, 0, -1};
    EXPECT_FLOAT_EQ(KSVMath::GetDistanceBetweenTwoLines(V{0, 0, 0}, d1, V{3, 4, 9}, d2, t1, t2, q1, q2), 5.0f);
    EXPECT_EQ(t1, 0.0f);
    EXPECT_EQ(t2, 0.0f);
    EXPECT_EQ(q2, (V{3, 4, 9}));

    // A zero direction: -1; the first direction is still normalised.
    d1 = V{0, 2, 0};
    d2 = V{0, 0, 0};
    EXPECT_EQ(KSVMath::GetDistanceBetweenTwoLines(V{0, 0, 0}, d1, V{1, 0, 0}, d2, t1, t2, q1, q2), -1.0f);
    EXPECT_EQ(d1, (V{0, 1, 0}));
}

TEST(KSVMath, BarycentricCoordinates)
{
    const V a{0, 0, 0}, b{4, 0, 0}, c{0, 4, 0};
    V w;
    EXPECT_TRUE(KSVMath::GetTriangleBarycentricCoordinates(a, a, b, c, w));
    EXPECT_EQ(w, (V{1, 0, 0}));
    EXPECT_TRUE(KSVMath::GetTriangleBarycentricCoordinates(V{1, 2, 0}, a, b, c, w));
    EXPECT_EQ(w, (V{0.25f, 0.25f, 0.5f}));
    EXPECT_FALSE(KSVMath::GetTriangleBarycentricCoordinates(V{40, 40, 0}, a, b, c, w));
    EXPECT_GT(w.x + w.y + w.z, 1.0f);
    EXPECT_FALSE(KSVMath::GetTriangleBarycentricCoordinates(V{1, 1, 0}, a, b, b, w));
    EXPECT_EQ(w, (V{0.5f, 0.5f, 0.5f}));
}

}  // namespace
