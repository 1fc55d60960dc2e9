#include <gtest/gtest.h>

#include <cmath>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVVector.h"

namespace {

using V = KSVVector3f;

KSVVector3h H(float x, float y, float z) { return KSVVector3h{KSVHalf(x), KSVHalf(y), KSVHalf(z)}; }

TEST(KSVVector, SnapToGrid)
{
    struct Case
    {
        V in;
        double cell;
        bool centre;
        V out;
    } cases[] = {
        {{0.74f, -0.25f, 0.25f}, 0.5, false, {0.5f, -0.5f, 0.5f}},    // halves go away from zero
        {{0.74f, -0.25f, 0.25f}, 0.5, true, {0.75f, -0.25f, 0.25f}},  // cell centres
        {{-1.3f, 2.6f, 0}, 1.0, false, {-1, 3, 0}},
        {{-1.3f, 2.6f, 0}, 1.0, true, {-1.5f, 2.5f, 0.5f}},
        {{0.74f, -0.25f, 0.25f}, 0.0, false, {0.74f, -0.25f, 0.25f}},  // no cell size: unchanged
        {{0.74f, -0.25f, 0.25f}, -1.0, true, {0.74f, -0.25f, 0.25f}},
        {{1e30f, -3e30f, 0.3f}, 1e-10, false, {1e30f, -3e30f, 0.3f}},  // no 32-bit integer: kept
    };
    for (const Case& c : cases) {
        V v = c.in;
        EXPECT_EQ(v.SnapToGridInPlace(c.cell, c.centre), c.out) << c.in.x << " cell " << c.cell << " " << c.centre;
    }
}

// Every form of both interpolations, on the values 0, 1, 2, 3 in each
// component: both pass through p1 and p2; Catmull-Rom keeps the straight
// line, the plain cubic does not.
TEST(KSVVector, InterpolationAllForms)
{
    struct Case
    {
        float t, cubic, catmullRom;
    } cases[] = {{0.0f, 1.0f, 1.0f}, {1.0f, 2.0f, 2.0f}, {0.25f, 1.34375f, 1.25f}, {0.5f, 1.5f, 1.5f}, {0.75f, 1.65625f, 1.75f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const V f0{0, 0, 0}, f1{1, 1, 1}, f2{2, 2, 2}, f3{3, 3, 3};
        V v;
        EXPECT_EQ(v.InterpolateCubic(c.t, f0, f1, f2, f3), (V{c.cubic, c.cubic, c.cubic}));
        EXPECT_EQ(v.InterpolateCatmullRom(c.t, f0, f1, f2, f3), (V{c.catmullRom, c.catmullRom, c.catmullRom}));

        const KSVVector3h h0 = H(0, 0, 0), h1 = H(1, 1, 1), h2 = H(2, 2, 2), h3 = H(3, 3, 3);
        KSVVector3h h;
        h.InterpolateCubic(c.t, h0, h1, h2, h3);
        EXPECT_EQ(h.z.ToFloat(), c.cubic);
        h.InterpolateCatmullRom(c.t, h0, h1, h2, h3);
        EXPECT_EQ(h.y.ToFloat(), c.catmullRom);

        const KSVColor4f c0{0, 0, 0, 0}, c1{1, 1, 1, 1}, c2{2, 2, 2, 2}, c3{3, 3, 3, 3};
        KSVColor4f col;
        col.InterpolateCubic(c.t, c0, c1, c2, c3);
        EXPECT_EQ(col.a, c.cubic);  // alpha like the other channels
        EXPECT_EQ(col.r, c.cubic);
        col.InterpolateCatmullRom(c.t, c0, c1, c2, c3);
        EXPECT_EQ(col.a, c.catmullRom);
        EXPECT_EQ(col.g, c.catmullRom);

        const KSVColor4h k0{KSVHalf(0.f), KSVHalf(0.f), KSVHalf(0.f), KSVHalf(0.f)},
            k1{KSVHalf(1.f), KSVHalf(1.f), KSVHalf(1.f), KSVHalf(1.f)},
            k2{KSVHalf(2.f), KSVHalf(2.f), KSVHalf(2.f), KSVHalf(2.f)},
            k3{KSVHalf(3.f), KSVHalf(3.f), KSVHalf(3.f), KSVHalf(3.f)};
        KSVColor4h kh;
        kh.InterpolateCubic(c.t, k0, k1, k2, k3);
        EXPECT_EQ(kh.a.ToFloat(), c.cubic);
        kh.InterpolateCatmullRom(c.t, k0, k1, k2, k3);
        EXPECT_EQ(kh.b.ToFloat(), c.catmullRom);
    }
    // Components are independent, and a half result of zero is stored as +0.
    V v;
    v.InterpolateCatmullRom(0.5f, V{0, 10, -4}, V{1, 20, -4}, V{2, 30, -4}, V{3, 40, -4});
    EXPECT_EQ(v, (V{1.5f, 25, -4}));
    KSVVector3h h;
    h.InterpolateCubic(0.5f, H(1, 0, 0), H(-1, 0, 0), H(1, 0, 0), H(-1, 0, 0));
    EXPECT_EQ(h.x.bits, 0u);
}

TEST(KSVVector, IsInsideBox)
{
    const KSVMatrix4f identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Scale 2 and moved by (10, 0, 0): the cube spans 8..12, -2..2, -2..2.
    const KSVMatrix4f box{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 10, 0, 0, 1};
    const KSVMatrix4f singular{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // A perspective row: w = 1 + x, so X = x / (1 + x).
    const KSVMatrix4f perspective{1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    struct Case
    {
        V p;
        const KSVMatrix4f* m;
        unsigned char isInverse;
        bool inside;
    } cases[] = {
        {{1, 1, 1}, &identity, 0, true},  // bounds included
        {{-1, -1, -1}, &identity, 1, true},
        {{1.0001f, 0, 0}, &identity, 0, false},
        {{0, 1.0001f, 0}, &identity, 0, false},
        {{0, 0, -1.0001f}, &identity, 0, false},
        {{11.9f, -2, 1.5f}, &box, 0, true},
        {{12.1f, 0, 0}, &box, 0, false},
        {{0.6f, 0, 0}, &box, 1, false},  // the flag takes the matrix as the inverse: 10 + 1.2
        {{-4.6f, 0, 0}, &box, 1, true},
        {{0, 0, 0}, &singular, 0, false},  // cannot be inverted
        {{1000, 0, 0}, &perspective, 1, true},
        {{-0.4f, 0, 0}, &perspective, 1, true},
        {{-0.6f, 0, 0}, &perspective, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.p.IsInsideBox(*c.m, c.isInverse), c.inside) << c.p.x << "," << c.p.y << "," << c.p.z;
        const KSVVector3h h = H(c.p.x, c.p.y, c.p.z);
        if (KSVVector3f{h.x.ToFloat(), h.y.ToFloat(), h.z.ToFloat()} == c.p && c.p.x < 100) {
            EXPECT_EQ(h.IsInsideBox(*c.m, c.isInverse), c.inside) << c.p.x << "," << c.p.y << "," << c.p.z;
        }
    }
    // The half form rounds the mapped coordinate to half precision: 1.0002
    // becomes 1 and counts as inside, where the float form says outside.
    const KSVMatrix4f stretch{1.0002f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_FALSE((V{1, 0, 0}).IsInsideBox(stretch, 1));
    EXPECT_TRUE(H(1, 0, 0).IsInsideBox(stretch, 1));
}

TEST(KSVColor, ComponentDistances)
{
    const KSVColor4f a{0.5f, 0.25f, 1.0f, 0.0f}, b{0.75f, 0.125f, 0.0f, -0.0625f};
    EXPECT_EQ(KSVColor4f::GetMinComponentDistance(a, b), 0.0625f);
    EXPECT_EQ(KSVColor4f::GetMaxComponentDistance(a, b), 1.0f);
    EXPECT_EQ(KSVColor4f::GetMaxComponentDistance(b, a), 1.0f);
    EXPECT_EQ(KSVColor4f::GetMinComponentDistance(a, a), 0.0f);
}

}  // namespace
