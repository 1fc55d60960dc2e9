// Volume ray marching and shadow tracing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>

#include "grid/grid_util.h"
#include "ksvlib/grid/raster/KSVLight.h"
#include "ksvlib/grid/raster/KSVTrace.h"
#include "mesh/mesh_fixtures.h"

using namespace gridtest;
using Params = KSVGrid::__RayMarchParams;

namespace {

KSVRay Ray(KSVVector3f origin, KSVVector3f direction)
{
    KSVRay r;
    r.origin = origin;
    r.SetDirection(direction * (1.0f / direction.Length()));
    r.length = 1.0f;
    return r;
}

// The record is large: keep it off the test's stack.
std::unique_ptr<Params> Basic(float multiplier = 1.0f)
{
    auto P = std::make_unique<Params>();
    P->settings.stepsPerCell = 1.0f;
    P->settings.densityInterpolation = KSVInterpolation::INTERPOLATION_NEAREST;
    P->settings.farClip = 1e9f;
    P->settings.maxDistance = 1e9f;
    P->settings.density.multiplier = multiplier;
    P->settings.density.opacityLimit = 1e9f;
    P->color1.color[0] = P->color1.color[1] = P->color1.color[2] = 1.0f;
    P->color1.channel.multiplier = 1.0f;
    P->color1.unlitWeight = 1.0f;
    P->shadowSettings = P->settings;
    return P;
}

void Dense(KSVGrid& g, int res, float v) { FillConstant(g, KSVVector3i{res, res, res}, KSVGrid::bitDepth32, v); }

bool Empty(const KSVColor4f& c) { return c.r == 0 && c.g == 0 && c.b == 0 && c.a == 0; }

KSVLight Distant(KSVVector3f toLight, float intensity = 1.0f)
{
    KSVLight L{};
    L.type = KSVLight::typeDistant;
    L.directionToLight = toLight;
    L.intensity = intensity;
    L.color[0] = L.color[1] = L.color[2] = 1.0f;
    return L;
}

}  // namespace

TEST(RayMarch, NothingToMarchGivesTheEmptyResult)
{
    KSVGrid g, none;
    Dense(g, 8, 0.5f);
    const KSVRay through = Ray({-5, 4, 4}, {1, 0, 0});
    auto P = Basic();
    EXPECT_FALSE(Empty(g.RayMarch(through, *P, false, FLT_MAX)));
    EXPECT_TRUE(Empty(none.RayMarch(through, *P, false, FLT_MAX)));
    EXPECT_TRUE(Empty(g.RayMarch(Ray({-5, 20, 4}, {1, 0, 0}), *P, false, FLT_MAX)));  // misses the box
    EXPECT_TRUE(Empty(g.RayMarch(through, *P, false, 0.0f)));                        // near clip at the limit
    for (float steps : {0.0f, -1.0f, std::nanf("")}) {
        auto Q = Basic();
        Q->settings.stepsPerCell = steps;
        EXPECT_TRUE(Empty(g.RayMarch(through, *Q, false, FLT_MAX))) << steps;
    }
    auto Z = Basic(0.0f);
    EXPECT_TRUE(Empty(g.RayMarch(through, *Z, false, FLT_MAX)));
}

TEST(RayMarch, OpacityLimitEndsAtExactlyOne)
{
    KSVGrid g;
    Dense(g, 8, 1.0f);
    auto P = Basic(0.3f);
    P->settings.density.opacityLimit = 0.99f;
    const KSVColor4f c = g.RayMarch(Ray({-5, 4.2f, 4.3f}, {1, 0, 0}), *P, false, FLT_MAX);
    EXPECT_EQ(c.a, 1.0f);
    EXPECT_NEAR(c.r, 0.99f, 1e-6f);  // the crossing sample adds only what was left below the limit

    // Front to back, each sample weighs by the transparency left.
    P->settings.density.opacityLimit = 1e9f;
    P->settings.density.frontToBack = 1;
    const KSVColor4f f = g.RayMarch(Ray({-5, 4.2f, 4.3f}, {1, 0, 0}), *P, false, FLT_MAX);
    EXPECT_GT(f.a, 0.9f);
    EXPECT_LT(f.a, 1.0f);
}

TEST(RayMarch, PointModeAndShaping)
{
    KSVGrid g;
    Dense(g, 4, 0.3f);
    auto P = Basic(5.0f);  // the multiplier is not applied in point mode
    P->color1.unlitWeight = 0.0f;
    const KSVRay at = Ray({2, 2, 2}, {0, 0, 1});
    KSVColor4f c = g.RayMarch(at, *P, true, FLT_MAX);
    EXPECT_EQ(c.r, 0.0f);
    EXPECT_FLOAT_EQ(c.a, 0.3f);
    P->settings.density.opacityLimit = 0.25f;
    EXPECT_EQ(g.RayMarch(at, *P, true, FLT_MAX).a, 1.0f);  // cut at the limit

    // Remap 0..0.6 onto 0..1 with clamp, then gamma 2 (square root).
    P->settings.density.opacityLimit = 10.0f;
    P->settings.density.remapOn = 1;
    P->settings.density.remapClamp = 1;
    P->settings.density.remapInHigh = 0.6f;
    P->settings.density.remapOutHigh = 1.0f;
    P->settings.density.gammaOn = 1;
    P->settings.density.gammaHigh = 1.0f;
    P->settings.density.gamma = 2.0f;
    EXPECT_NEAR(g.RayMarch(at, *P, true, FLT_MAX).a, std::sqrt(0.5f), 1e-6f);
    // Low == high: a threshold.
    P->settings.density.gammaLow = P->settings.density.gammaHigh = 0.6f;
    EXPECT_EQ(g.RayMarch(at, *P, true, FLT_MAX).a, 0.0f);
}

TEST(RayMarch, RampsStayInsideTheirEntries)
{
    KSVGrid g;
    Dense(g, 4, std::nextafter(1.0f, 0.0f));  // (count - 1) v rounds up to count - 1
    auto P = Basic();
    P->settings.density.opacityLimit = 1e9f;
    P->color1.unlitWeight = 0.0f;
    P->color1.color[0] = 1000.0f;  // what follows the density ramp in the record
    for (int i = 0; i < 256; ++i) P->settings.density.ramp[i] = i / 255.0f;
    const KSVRay at = Ray({2, 2, 2}, {0, 0, 1});
    const struct
    {
        int count;
        float expect;
    } cases[] = {{256, 1.0f}, {300, 1.0f}, {1, 0.0f}, {-4, std::nextafter(1.0f, 0.0f)}};
    for (const auto& c : cases) {
        P->settings.density.rampCount = c.count;
        EXPECT_NEAR(g.RayMarch(at, *P, true, FLT_MAX).a, c.expect, 1e-6f) << c.count;
    }
    // A NaN value reads the first entry.
    Dense(g, 4, std::nanf(""));
    P->settings.density.rampCount = 256;
    P->settings.density.ramp[0] = 0.25f;
    EXPECT_EQ(g.RayMarch(at, *P, true, FLT_MAX).a, 0.25f);
}

TEST(RayMarch, FadeInSilencesTheFirstSample)
{
    KSVGrid g;
    Dense(g, 8, 1.0f);
    auto P = Basic(0.1f);
    P->settings.nearClip = 1.0f;
    P->settings.maxDistance = 1.5f;  // one sample, at the near clip
    const KSVRay from = Ray({2, 4, 4}, {1, 0, 0});
    EXPECT_GT(g.RayMarch(from, *P, false, FLT_MAX).a, 0.0f);
    P->settings.fadeIn = 2.0f;
    EXPECT_EQ(g.RayMarch(from, *P, false, FLT_MAX).a, 0.0f);
}

TEST(RayMarch, ScaledTransformationSpacesSamplesInWorldUnits)
{
    KSVGrid g;
    Dense(g, 8, 1.0f);
    auto P = Basic(0.01f);
    // Trilinear: a sample that lands a rounding step beside a cell face
    // reads what its neighbour does.
    P->settings.densityInterpolation = KSVInterpolation::INTERPOLATION_LINEAR;
    const float plain = g.RayMarch(Ray({-5, 4.3f, 4.2f}, {1, 0, 0}), *P, false, FLT_MAX).a;
    for (int i = 0; i < 3; ++i) P->transformation.scale[i] = 2.0f;
    P->transformation.matrix.m0 = P->transformation.matrix.m5 = P->transformation.matrix.m10 = 2.0f;
    // Twice the world path, samples twice as far apart: twice the opacity.
    const float scaled = g.RayMarch(Ray({-10, 8.6f, 8.4f}, {1, 0, 0}), *P, false, FLT_MAX).a;
    EXPECT_NEAR(scaled, 2.0f * plain, 0.01f * plain);
    // No scale at all marches nothing.
    for (int i = 0; i < 3; ++i) P->transformation.scale[i] = 0.0f;
    EXPECT_TRUE(Empty(g.RayMarch(Ray({-10, 8.6f, 8.4f}, {1, 0, 0}), *P, false, FLT_MAX)));
}

TEST(RayMarch, MipLevelsInUse)
{
    KSVGrid g, colour, flat;
    ASSERT_EQ(g.Set(KSVVector3i{16, 16, 16}, KSVGrid::bitDepth32, nullptr, true, false), 0);
    for (int i = 0; i < 16; i += 2) Poke(g, i, 8, 8, 1.0f);
    ASSERT_EQ(g.MipgridsCreate(3, false), 0);
    Dense(colour, 16, 0.5f);  // no levels of its own
    auto P = Basic(0.5f);
    P->settings.densityInterpolation = KSVInterpolation::INTERPOLATION_LINEAR;
    P->color1.gridR = P->color1.gridG = P->color1.gridB = &colour;
    P->color1.channel.mipLevelLimit = 3;
    P->color1.channel.mipFactor = 1;
    P->color1.channel.mipDistance = 0.5f;
    const KSVRay r = Ray({-20, 8.5f, 8.5f}, {1, 0, 0});
    const KSVColor4f level0 = g.RayMarch(r, *P, false, FLT_MAX);
    EXPECT_GT(level0.a, 0.0f);
    // The colour grid has no levels: it keeps to level 0 whatever the limit.
    EXPECT_FLOAT_EQ(level0.r, 0.5f * level0.a);

    auto M = Basic(0.5f);
    *M = *P;
    M->settings.density.mipLevelLimit = 3;
    M->settings.density.mipFactor = 1;
    M->settings.density.mipDistance = 0.5f;
    EXPECT_NE(g.RayMarch(r, *M, false, FLT_MAX).a, level0.a);
    // A limit, distance or factor of 0 uses no levels.
    for (int which = 0; which < 3; ++which) {
        auto Q = Basic(0.5f);
        *Q = *M;
        if (which == 0) Q->settings.density.mipLevelLimit = 0;
        if (which == 1) Q->settings.density.mipDistance = 0.0f;
        if (which == 2) Q->settings.density.mipFactor = 0;
        EXPECT_EQ(g.RayMarch(r, *Q, false, FLT_MAX).a, level0.a) << which;
    }
}

TEST(RayMarch, LightsAddUpAndShadowsDim)
{
    KSVGrid g;
    Dense(g, 8, 1.0f);
    auto P = Basic(0.05f);
    P->color1.unlitWeight = 0.0f;
    P->color1.litWeight = 1.0f;
    KSVLight lights[3] = {Distant({0, 1, 0}), Distant({0, 1, 0}), Distant({0, 1, 0}, 0.0f)};
    const KSVRay r = Ray({-5, 4.1f, 4.2f}, {1, 0, 0});
    P->lights = lights;
    P->lightCount = 1;
    const KSVColor4f one = g.RayMarch(r, *P, false, FLT_MAX);
    EXPECT_GT(one.r, 0.0f);
    P->lightCount = 2;
    EXPECT_FLOAT_EQ(g.RayMarch(r, *P, false, FLT_MAX).r, 2.0f * one.r);

    // Self-shadow dims; a light of intensity 0 adds nothing and casts nothing.
    lights[0].shadowStrength = lights[2].shadowStrength = 1.0f;
    P->selfShadowStrength = 1.0f;
    P->lightCount = 1;
    const KSVColor4f shadowed = g.RayMarch(r, *P, false, FLT_MAX);
    EXPECT_LT(shadowed.r, one.r);
    EXPECT_EQ(shadowed.a, one.a);
    std::swap(lights[1], lights[2]);
    P->lightCount = 2;
    EXPECT_EQ(g.RayMarch(r, *P, false, FLT_MAX).r, shadowed.r);

    // A light of another type is not shadowed (it has no direction).
    KSVLight everywhere = lights[0];
    everywhere.type = 0;
    P->lights = &everywhere;
    P->lightCount = 1;
    EXPECT_FLOAT_EQ(g.RayMarch(r, *P, false, FLT_MAX).r, one.r);
}

TEST(RayMarch, EmissionRamp)
{
    KSVGrid g, heat;
    Dense(g, 4, 1.0f);
    Dense(heat, 4, 2.0f);
    auto P = Basic();
    P->color1.unlitWeight = 0.0f;
    P->emission.grid = &heat;
    P->emission.strength = 0.5f;
    P->emission.channel.multiplier = 1.0f;
    P->emission.colorCount = 300;  // held to 256
    for (int i = 0; i < 256; ++i) P->emission.rampR[i] = i / 255.0f;
    P->emission.rampG[255] = 0.2f;
    const KSVColor4f c = g.RayMarch(Ray({2, 2, 2}, {0, 0, 1}), *P, true, FLT_MAX);
    // l = 2 >= 0.999: l * strength * the last entries; weight c01(0.33333 * sum).
    const float e = 0.33333f * (1.0f + 0.2f);
    EXPECT_FLOAT_EQ(c.r, e * 1.0f);
    EXPECT_FLOAT_EQ(c.g, e * 0.2f);
    EXPECT_EQ(c.b, 0.0f);
}

TEST(RayMarch, RendersALitSphere)
{
    // A 12x12 image of a ball of density, lit from +x with self-shadow,
    // looked at along -z.
    const int res = 16;
    KSVGrid g;
    ASSERT_EQ(g.Set(KSVVector3i{res, res, res}, KSVGrid::bitDepth32, nullptr, true, false), 0);
    for (int k = 0; k < res; ++k)
        for (int j = 0; j < res; ++j)
            for (int i = 0; i < res; ++i) {
                const float d = (KSVVector3f{i + 0.5f, j + 0.5f, k + 0.5f} - KSVVector3f{8, 8, 8}).Length();
                Poke(g, i, j, k, d < 5.0f ? 1.0f : 0.0f);
            }
    auto P = Basic(0.5f);
    P->settings.densityInterpolation = KSVInterpolation::INTERPOLATION_LINEAR;
    P->settings.density.opacityLimit = 0.999f;
    P->color1.unlitWeight = 0.1f;
    P->color1.litWeight = 1.0f;
    P->selfShadowStrength = 1.0f;
    KSVLight sun = Distant({1, 0, 0}, 1.0f);
    sun.shadowStrength = 1.0f;
    P->lights = &sun;
    P->lightCount = 1;
    const int n = 12;
    KSVColor4f image[n][n];
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            image[y][x] = g.RayMarch(Ray({(x + 0.5f) * res / n, (y + 0.5f) * res / n, 30.0f}, {0, 0, -1}), *P, false,
                                     FLT_MAX);
    EXPECT_GT(image[n / 2][n / 2].a, 0.99f);
    EXPECT_TRUE(Empty(image[0][0]));
    EXPECT_TRUE(Empty(image[0][n - 1]));
    EXPECT_TRUE(Empty(image[n - 1][0]));
    EXPECT_TRUE(Empty(image[n - 1][n - 1]));
    int compared = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n / 2; ++x) {
            EXPECT_NEAR(image[y][n - 1 - x].a, image[y][x].a, 1e-5f);  // the ball is symmetric
            if (image[y][x].a < 0.05f) continue;
            EXPECT_GT(image[y][n - 1 - x].r, image[y][x].r) << x << "," << y;  // the lit side is brighter
            ++compared;
        }
    EXPECT_GT(compared, 10);
}

// ---- Shadow densities ----

namespace {

struct MeshObject
{
    KSVGeometry mesh;
    KSVTransformation T{};
    KSVTrace::m_struct_shadowFactors f{0, 1, 1, 1};
    KSVTrace::m_struct_object o;

    // A unit square at height z, or the given mesh.
    explicit MeshObject(float z = 0.0f, float cast = 1.0f)
    {
        ksvtest::SetMesh(mesh, {{-1, -1, z}, {1, -1, z}, {1, 1, z}, {-1, 1, z}}, {4}, {0, 1, 2, 3});
        Init(cast);
    }
    void Init(float cast)
    {
        T.scale[0] = T.scale[1] = T.scale[2] = 1.0f;
        T.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        f.cast = cast;
        EXPECT_TRUE(mesh.GetIntersectionWithRay_prepare(false, false, false, false, false, false, nullptr, nullptr,
                                                        nullptr));
        o.mesh = &mesh;
        o.shadowFactors = &f;
        o.transformation = &T;
    }
};

}  // namespace

TEST(ShadowDensity, AccumulatingOrAddingOtherObjects)
{
    MeshObject self(-5.0f), a(1.0f, 0.5f), b(2.0f, 0.5f), far(50.0f);
    KSVTrace::m_struct_object* list[] = {&a.o, nullptr, &self.o, &b.o};
    KSVRay up = Ray({0.1f, 0.2f, 0.0f}, {0, 0, 1});
    EXPECT_FLOAT_EQ(KSVTrace::GetShadowDensity(up, self.o, -1, false, false, list, 4, 10.0f, true), 0.75f);
    EXPECT_FLOAT_EQ(KSVTrace::GetShadowDensity(up, self.o, -1, false, false, list, 4, 10.0f, false), 1.0f);
    // Beyond the distance, or no distance at all.
    EXPECT_EQ(KSVTrace::GetShadowDensity(up, self.o, -1, false, false, list, 4, 1.5f, false), 0.5f);
    EXPECT_EQ(KSVTrace::GetShadowDensity(up, self.o, -1, false, false, list, 4, 0.0f, true), 0.0f);
    // Unusable records cast nothing.
    EXPECT_EQ(KSVTrace::GetShadowDensity(up, self.o, -1, false, false, nullptr, 2, 10.0f, true), 0.0f);
    self.f.receive = 0.0f;
    EXPECT_EQ(KSVTrace::GetShadowDensity(up, self.o, -1, false, false, list, 4, 10.0f, true), 0.0f);
    self.f.receive = 1.0f;
    self.o.shadowFactors = nullptr;
    EXPECT_EQ(KSVTrace::GetShadowDensity(up, self.o, -1, false, false, list, 4, 10.0f, true), 0.0f);
}

TEST(ShadowDensity, GridObjectsMarch)
{
    MeshObject self(-5.0f);
    KSVGrid g;
    Dense(g, 4, 1.0f);
    g.boxMin = {-2, -2, 1};
    g.boxMax = {2, 2, 5};
    auto P = Basic(0.1f);
    P->shadowSettings.density.multiplier = 1.0f;
    KSVTrace::m_struct_shadowFactors f{0, 0, 0.5f, 0};
    KSVTransformation T = P->transformation;
    KSVTrace::m_struct_object cloud;
    cloud.grid = &g;
    cloud.shadowFactors = &f;
    cloud.transformation = &T;
    cloud.rayMarchParams = P.get();
    KSVTrace::m_struct_object* list[] = {&cloud};
    KSVRay up = Ray({0.1f, 0.2f, 0.0f}, {0, 0, 1});
    const float opacity = g.RayMarch(up, *P, false, FLT_MAX).a;  // not the shadow record: same settings here
    const float d = KSVTrace::GetShadowDensity(up, self.o, -1, false, false, list, 1, 100.0f, true);
    EXPECT_GT(d, 0.0f);
    EXPECT_NEAR(d, 0.5f * opacity, 1e-6f);
}

TEST(ShadowDensity, SelfShadowOfAMeshPassesOverTheReceivingPolygon)
{
    // Two parallel squares: polygon 0 at z = 0 receives, polygon 1 at z = 1.
    MeshObject self;
    ksvtest::SetMesh(self.mesh, {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {-1, -1, 1}, {1, -1, 1}, {1, 1, 1},
                                 {-1, 1, 1}},
                     {4, 4}, {0, 1, 2, 3, 4, 5, 6, 7});
    self.Init(1.0f);
    self.f.selfShadow = 0.7f;
    KSVRay up = Ray({0.1f, 0.2f, 0.0f}, {0, 0, 1});
    EXPECT_FLOAT_EQ(KSVTrace::GetShadowDensity(up, self.o, 0, true, true, nullptr, 0, 10.0f, true), 0.7f);
    EXPECT_EQ(KSVTrace::GetShadowDensity(up, self.o, 0, true, true, nullptr, 0, 0.5f, true), 0.0f);
    // The first hit is the receiving polygon itself and nothing follows.
    KSVRay down = Ray({0.1f, 0.2f, 2.0f}, {0, 0, -1});
    EXPECT_EQ(KSVTrace::GetShadowDensity(down, self.o, 1, true, true, nullptr, 0, 1.5f, true), 0.0f);
    EXPECT_FLOAT_EQ(KSVTrace::GetShadowDensity(down, self.o, 1, true, true, nullptr, 0, 10.0f, true), 0.7f);
    EXPECT_EQ(KSVTrace::GetShadowDensity(down, self.o, 1, false, true, nullptr, 0, 10.0f, true), 0.0f);

    // Far along the ray a fixed step of 0.001 no longer moves past a hit:
    // the search still ends.
    MeshObject lone(40000.0f);
    lone.f.selfShadow = 1.0f;
    KSVRay along = Ray({0.1f, 0.2f, 0.0f}, {0, 0, 1});
    EXPECT_EQ(KSVTrace::GetShadowDensity(along, lone.o, 0, true, true, nullptr, 0, 1e6f, true), 0.0f);
}

TEST(ShadowDensity, SmoothNeighboursDoNotShadowEachOther)
{
    // Two triangles of one flat square share a vertex and their normal: a
    // hit on the neighbour is passed over, unless the receiving polygon is
    // not named. A folded neighbour facing the ray counts.
    MeshObject flat;
    ksvtest::MakeTwoTriangles(flat.mesh);
    flat.Init(1.0f);
    flat.f.selfShadow = 1.0f;
    KSVRay under = Ray({0.2f, 0.6f, -0.5f}, {0, 0, 1});  // hits triangle 1
    EXPECT_EQ(KSVTrace::GetShadowDensity(under, flat.o, 0, true, true, nullptr, 0, 5.0f, true), 0.0f);
    EXPECT_EQ(KSVTrace::GetShadowDensity(under, flat.o, -1, true, true, nullptr, 0, 5.0f, true), 1.0f);

    MeshObject folded;
    ksvtest::SetMesh(folded.mesh, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}}, {3, 3}, {0, 1, 2, 0, 2, 3});
    folded.Init(1.0f);
    folded.f.selfShadow = 1.0f;
    KSVRay toFold = Ray({0.6f, 0.3f, 0.0f}, {-1.0f, 1.0f, 0.2f});
    EXPECT_EQ(KSVTrace::GetShadowDensity(toFold, folded.o, 0, true, true, nullptr, 0, 5.0f, true), 1.0f);
}
