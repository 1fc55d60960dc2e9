#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ksvlib/foundation/KSVBox.h"
#include "ksvlib/foundation/KSVCamera.h"
#include "ksvlib/foundation/KSVMath.h"
#include "foundation/foundation_util.h"

namespace {

using V = KSVVector3f;
using namespace foundtest;

KSVMatrix3f RotZ(float a)
{
    const float c = std::cos(a), s = std::sin(a);
    return KSVMatrix3f{c, s, 0, -s, c, 0, 0, 0, 1};  // rows: images of x, y, z
}

// The transformation whose matrix composes scale, rotation and position.
KSVTransformation Compose(V scale, const KSVMatrix3f& r, V pos)
{
    KSVTransformation t;
    t.scale[0] = scale.x, t.scale[1] = scale.y, t.scale[2] = scale.z;
    t.rotation = r;
    t.position[0] = pos.x, t.position[1] = pos.y, t.position[2] = pos.z;
    t.matrix = KSVMatrix4f{scale.x * r.m0, scale.x * r.m1, scale.x * r.m2, 0, scale.y * r.m3, scale.y * r.m4,
                           scale.y * r.m5, 0, scale.z * r.m6, scale.z * r.m7, scale.z * r.m8, 0,
                           pos.x,          pos.y,          pos.z,          1};
    return t;
}

KSVBox Cube(V centre, float size, float angleZ = 0)
{
    KSVBox b;
    b.Set(V{-0.5f, -0.5f, -0.5f}, V{0.5f, 0.5f, 0.5f}, V{size, size, size}, RotZ(angleZ), centre);
    return b;
}

TEST(KSVBox, UnitBoxAndBothSetForms)
{
    const KSVBox unit;
    EXPECT_EQ(unit.sizes, (V{1, 1, 1}));
    EXPECT_EQ(unit.boundsMin, (V{-0.5f, -0.5f, -0.5f}));
    EXPECT_EQ(unit.boundsMax, (V{0.5f, 0.5f, 0.5f}));
    EXPECT_TRUE(std::signbit(unit.negCentre.x));

    KSVBox a, b;
    a.Set(V{1, 2, 3}, V{-1, 0, 1}, V{2, 1, 1}, kI3, V{10, 0, 0});
    b.Set(V{-1, 0, 1}, V{1, 2, 3}, Compose(V{2, 1, 1}, kI3, V{10, 0, 0}));
    for (const KSVBox* box : {&a, &b}) {
        EXPECT_EQ(box->sizes, (V{4, 2, 2}));
        EXPECT_EQ(box->centre, (V{10, 1, 2}));
        EXPECT_EQ(box->negCentre, (V{-10, -1, -2}));
        EXPECT_EQ(box->invSizes, (V{0.25f, 0.5f, 0.5f}));
        EXPECT_EQ(box->boundsMin, (V{8, 0, 1}));
        EXPECT_EQ(box->boundsMax, (V{12, 2, 3}));
        EXPECT_EQ(box->matrix.m0, 4.0f);
        EXPECT_EQ(box->matrix.m12, 10.0f);
        EXPECT_EQ(box->matrix.m15, 1.0f);
    }
    // Turned and scaled: both forms still agree, the inverse axes are the
    // transpose, and the bounds cover the turned corners.
    const KSVMatrix3f r = RotZ(0.6f);
    a.Set(V{0, 0, 0}, V{1, 2, 3}, V{2, 1, 0.5f}, r, V{1, -1, 4});
    b.Set(V{0, 0, 0}, V{1, 2, 3}, Compose(V{2, 1, 0.5f}, r, V{1, -1, 4}));
    ExpectVecNear(a.centre, b.centre, 1e-6f);
    EXPECT_EQ(a.sizes, b.sizes);
    ExpectVecNear(a.boundsMin, b.boundsMin, 1e-5f);
    ExpectVecNear(a.boundsMax, b.boundsMax, 1e-5f);
    EXPECT_EQ(a.invAxes.m1, r.m3);
    EXPECT_EQ(a.invAxes.m3, r.m1);

    // 45 degrees about z: a 2x2 square spans +-sqrt(2).
    const KSVBox turned = Cube(V{0, 0, 0}, 2, 0.78539816f);
    EXPECT_NEAR(turned.boundsMax.x, std::sqrt(2.0f), 1e-5f);
    EXPECT_NEAR(turned.boundsMin.y, -std::sqrt(2.0f), 1e-5f);
    EXPECT_NEAR(turned.boundsMax.z, 1.0f, 1e-6f);

    // A flat box: the zero size gets an inverse size of 1.
    KSVBox flat;
    flat.Set(V{0, 0, 0}, V{1, 1, 0}, V{1, 1, 1}, kI3, V{0, 0, 0});
    EXPECT_EQ(flat.invSizes, (V{1, 1, 1}));
    EXPECT_EQ(flat.boundsMin.z, 0.0f);
    EXPECT_EQ(flat.boundsMax.z, 0.0f);
}

TEST(KSVBox, GetNormal)
{
    KSVBox b;
    b.Set(V{-1, -1, -1}, V{1, 1, 1}, V{2, 1, 1}, RotZ(1.5707963f), V{5, 0, 0});  // x axis now along world y
    struct Case
    {
        V point, normal;
    } cases[] = {
        {{5, 2, 0}, {0, 1, 0}},     // centre of the +x face
        {{5, -2, 0}, {0, -1, 0}},   // -x face
        {{4, 0, 0}, {-1, 0, 0}},    // the y axis points along world -x: the +y face
        {{5, 0, 0.9f}, {0, 0, 1}},
        {{5, 2, 1}, {0, 1, 0}},     // |b_x| = |b_z|: x wins
    };
    for (const Case& c : cases) {
        V n;
        b.GetNormal(c.point, n);
        ExpectVecNear(n, c.normal, 1e-6f);
    }
}

TEST(KSVBox, RayIntersection)
{
    const KSVBox b = Cube(V{0, 0, 0}, 2, 0.5f);
    float tn, tf;
    // From inside: entry at tMin, exit where the ray leaves the turned face.
    ASSERT_TRUE(b.RayIntersection(MakeRay(V{0, 0, 0}, V{0, 0, 1}), tn, tf, 0, 100));
    EXPECT_EQ(tn, 0.0f);
    EXPECT_NEAR(tf, 1.0f, 1e-6f);
    // Through the centre along a box axis: faces at distance 1.
    const V axis0{b.axes.m0, b.axes.m1, b.axes.m2};
    ASSERT_TRUE(b.RayIntersection(MakeRay(axis0 * -5.0f, axis0), tn, tf, 0, 100));
    EXPECT_NEAR(tn, 4.0f, 1e-5f);
    EXPECT_NEAR(tf, 6.0f, 1e-5f);
    // A longer direction scales t, the box-space map keeps it.
    ASSERT_TRUE(b.RayIntersection(MakeRay(axis0 * -5.0f, axis0 * 2.0f), tn, tf, 0, 100));
    EXPECT_NEAR(tn, 2.0f, 1e-5f);

    // Two diamonds (cubes turned 45 degrees) whose world bounds overlap: a
    // ray through the notch between them crosses both bounds, neither box.
    const KSVBox left = Cube(V{-0.7f, 0, 0}, 1.2f, 0.78539816f), right = Cube(V{0.7f, 0, 0}, 1.2f, 0.78539816f);
    const KSVRay notch = MakeRay(V{0, -0.75f, -5}, V{0, 0, 1});
    for (const KSVBox* box : {&left, &right}) {
        EXPECT_TRUE(KSVMath::TestIntersectionBetweenRayAndBox(box->boundsMin, box->boundsMax, notch, tn, tf, 0, 100));
        EXPECT_FALSE(box->RayIntersection(notch, tn, tf, 0, 100));
    }
    const KSVBox* pair[] = {&left, &right};
    int index;
    EXPECT_FALSE(KSVBox::RayIntersectionGetClosest(notch, pair, 2, index, tn, tf, 0, 100));

    // A zero direction misses.
    EXPECT_FALSE(b.RayIntersection(MakeRay(V{0, 0, 0}, V{0, 0, 0}), tn, tf, 0, 100));
}

struct ListResult
{
    bool hit;
    int count;
    bool overlapping;
    std::vector<int> indices;
    std::vector<float> tNears;
};

ListResult List(const KSVRay& ray, const std::vector<const KSVBox*>& boxes, int capacity)
{
    ListResult r;
    r.indices.assign(capacity > 0 ? capacity : 1, -7);
    r.tNears.assign(capacity > 0 ? capacity : 1, -7);
    r.count = capacity;
    r.overlapping = true;
    r.hit = KSVBox::RayIntersectionGetClosest(ray, const_cast<const KSVBox**>(boxes.data()),
                                              static_cast<int>(boxes.size()), r.indices.data(), r.tNears.data(),
                                              r.count, r.overlapping, 0, 1000);
    return r;
}

TEST(KSVBox, RayIntersectionGetClosestList)
{
    const KSVRay ray = MakeRay(V{-10, 0, 0}, V{1, 0, 0});
    // Three boxes in a row along x, given far to near, with a gap entry.
    const KSVBox b0 = Cube(V{0, 0, 0}, 1), b1 = Cube(V{3, 0, 0}, 1), b2 = Cube(V{6, 0, 0}, 1);
    const KSVBox off = Cube(V{0, 5, 0}, 1);
    ListResult r = List(ray, {&b2, nullptr, &b1, &off, &b0}, 2);
    EXPECT_TRUE(r.hit);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.indices, (std::vector<int>{4, 2}));
    EXPECT_EQ(r.tNears, (std::vector<float>{9.5f, 12.5f}));
    EXPECT_FALSE(r.overlapping);

    // Two hits, the nearer second; capacity 1 keeps only it.
    r = List(ray, {&b1, &b0}, 1);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.indices[0], 1);
    r = List(ray, {&b1, &b0}, 4);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.indices[0], 1);
    EXPECT_EQ(r.indices[1], 0);

    // Touching neighbours do not overlap; nested boxes do.
    const KSVBox t0 = Cube(V{0, 0, 0}, 1), t1 = Cube(V{1, 0, 0}, 1), big = Cube(V{0, 0, 0}, 3);
    EXPECT_FALSE(List(ray, {&t0, &t1}, 2).overlapping);
    EXPECT_FALSE(List(ray, {&t0, &t1, &b2}, 3).overlapping);
    r = List(ray, {&t0, &big}, 2);
    EXPECT_TRUE(r.overlapping);
    EXPECT_EQ(r.indices[0], 1);
    EXPECT_TRUE(List(ray, {&b2, &t0, &big}, 3).overlapping);

    // One entry, and the refused arguments.
    r = List(ray, {&b1}, 3);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.tNears[0], 12.5f);
    EXPECT_FALSE(List(ray, {&off}, 3).hit);
    EXPECT_EQ(List(ray, {&off}, 3).count, 0);
    EXPECT_FALSE(List(ray, {nullptr}, 3).hit);
    r = List(ray, {&b0, &b1}, 0);
    EXPECT_FALSE(r.hit);
    EXPECT_EQ(r.count, 0);
    EXPECT_FALSE(List(ray, {&off, &off, &off}, 3).hit);

    // More entries than the records on the stack: nearest first all the same.
    std::vector<KSVBox> row(300);
    std::vector<const KSVBox*> ptrs;
    for (int i = 0; i < 300; ++i) {
        row[i] = Cube(V{float(299 - i) * 2.0f, 0, 0}, 1);  // entry i lies at x = 2 (299 - i)
        ptrs.push_back(&row[i]);
    }
    r = List(ray, ptrs, 5);
    EXPECT_EQ(r.count, 5);
    EXPECT_EQ(r.indices, (std::vector<int>{299, 298, 297, 296, 295}));
    EXPECT_EQ(r.tNears[4], 17.5f);
    EXPECT_FALSE(r.overlapping);
}

TEST(KSVBox, RayIntersectionGetClosestSingle)
{
    const KSVRay ray = MakeRay(V{-10, 0, 0}, V{1, 0, 0});
    const KSVBox near = Cube(V{0, 0, 0}, 1), far = Cube(V{5, 0, 0}, 1), twin = Cube(V{0, 0.2f, 0}, 1);
    const KSVBox off = Cube(V{0, 5, 0}, 1);
    const KSVBox* boxes[] = {&far, nullptr, &near, &twin, &off};
    int index = 9;
    float tn = 0, tf = 0;
    ASSERT_TRUE(KSVBox::RayIntersectionGetClosest(ray, boxes, 5, index, tn, tf, 0, 1000));
    EXPECT_EQ(index, 2);  // equally near: the earlier entry
    EXPECT_EQ(tn, 9.5f);
    EXPECT_EQ(tf, 10.5f);

    ASSERT_TRUE(KSVBox::RayIntersectionGetClosest(ray, boxes, 1, index, tn, tf, 0, 1000));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(tn, 14.5f);

    const KSVBox* none[] = {&off, nullptr};
    EXPECT_FALSE(KSVBox::RayIntersectionGetClosest(ray, none, 2, index, tn, tf, 0, 1000));
    EXPECT_EQ(index, -1);
    EXPECT_FALSE(KSVBox::RayIntersectionGetClosest(ray, nullptr, 2, index, tn, tf, 0, 1000));
    EXPECT_FALSE(KSVBox::RayIntersectionGetClosest(ray, boxes, 0, index, tn, tf, 0, 1000));
    EXPECT_EQ(index, -1);
}

TEST(KSVCamera, EyeRay)
{
    const int w = 7, h = 5;
    KSVCamera cam;
    cam.position = V{1, 2, 3};
    cam.orientation = kI3;
    cam.imagePlaneDistance = 1;
    cam.imageHeightScale = float(h) / w;
    cam.offsetX = cam.offsetY = 0;
    cam.pixelScaleX = 1.0f / w;
    cam.pixelScaleY = 1.0f / h;

    KSVRay ray;
    cam.CalculateEyeRay(3, 2, ray);  // the centre pixel
    EXPECT_EQ(ray.origin, (V{1, 2, 3}));
    EXPECT_EQ(ray.direction, (V{0, 0, -1}));
    EXPECT_EQ(ray.length, 1.0f);
    EXPECT_EQ(ray.invDirection.z, -1.0f);
    EXPECT_EQ(ray.sign[2], 1);

    // The top-left pixel looks left and up; rows grow downwards.
    cam.CalculateEyeRay(0, 0, ray);
    const V p{-0.5f + 0.5f / w, (0.5f - 0.5f / h) * h / w, -1};
    ExpectVecNear(ray.direction, p * (1.0f / p.Length()), 1e-6f);
    EXPECT_EQ(ray.sign[0], 1);
    EXPECT_EQ(ray.sign[1], 0);
    EXPECT_NEAR(ray.invDirection.x * ray.direction.x, 1.0f, 1e-6f);

    // A camera turned 90 degrees about y looks along minus its turned z axis.
    cam.orientation = KSVMatrix3f{0, 0, -1, 0, 1, 0, 1, 0, 0};
    cam.CalculateEyeRay(3, 2, ray);
    ExpectVecNear(ray.direction, V{-1, 0, 0}, 1e-7f);
}

}  // namespace
