// Spheres packed along a curve, with and without corner spheres.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "curves/curve_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

namespace {

using curvetest::ExpectVecNear;
using curvetest::Make;
constexpr auto kLinear = KSVInterpolation::INTERPOLATION_LINEAR;

struct Args
{
    std::vector<float> radii = {1.0f};
    int orientation = 0;
    float radiusScale = 1.0f;
    int order = 0, seed = 0;
    float tolerance = 0.0f, start = 0.0f, end = 1.0f;
    int maxSpheres = 100;
};

// The call's result, copied out and freed through the memory record.
struct Result
{
    int code;
    std::vector<KSVMatrix4f> spheres;
};

Result Spheres(KSVCurve& c, const Args& a, KSVMemory& memory)
{
    KSVMatrix4f* out = reinterpret_cast<KSVMatrix4f*>(&memory);  // overwritten on entry
    int n = -1;
    Result r;
    r.code = c.DistributeSpheresAlongCurve(a.radii.empty() ? nullptr : a.radii.data(),
                                           static_cast<int>(a.radii.size()), a.orientation, kLinear, kLinear,
                                           kLinear, a.radiusScale, a.order, a.seed, a.tolerance, a.start, a.end,
                                           a.maxSpheres, memory, out, n);
    EXPECT_EQ(out == nullptr, n == 0);
    if (out) r.spheres.assign(out, out + n);
    ksvmem::Free(memory, out);
    EXPECT_EQ(memory.currentBytes, 0);
    return r;
}

Result Spheres(KSVCurve& c, const Args& a)
{
    KSVMemory memory;
    return Spheres(c, a, memory);
}

KSVVector3f Centre(const KSVMatrix4f& m) { return {m.m12, m.m13, m.m14}; }

TEST(CurveSpheres, PackingStretchesToFillTheRange)
{
    const struct
    {
        float length;
        int maxSpheres;
        std::vector<float> centres;
        float stretch;
    } cases[] = {
        {10.0f, 100, {1, 3, 5, 7, 9}, 1.0f},
        {11.0f, 100, {1.1f, 3.3f, 5.5f, 7.7f, 9.9f}, 1.1f},
        {10.0f, 3, {10.0f / 6, 5.0f, 50.0f / 6}, 10.0f / 6},
        {1.5f, 100, {}, 0.0f},  // a radius larger than half the range: nothing
    };
    for (const auto& k : cases) {
        KSVCurve c;
        Make(c, {{0, 0, 0}, {k.length, 0, 0}});
        Args a;
        a.maxSpheres = k.maxSpheres;
        const Result r = Spheres(c, a);
        ASSERT_EQ(r.code, 0);
        ASSERT_EQ(r.spheres.size(), k.centres.size()) << k.length;
        for (size_t j = 0; j < r.spheres.size(); ++j) {
            const KSVMatrix4f& m = r.spheres[j];
            ExpectVecNear(Centre(m), {k.centres[j], 0, 0}, 1e-5f);
            EXPECT_EQ(m.m3, 1.0f);
            EXPECT_NEAR(m.m7, k.stretch, 1e-6f);
            EXPECT_EQ(m.m11, 0.0f);
            EXPECT_EQ(m.m15, 0.0f);
            EXPECT_EQ(m.m0, 1.0f);  // no orientation: identity frame
            EXPECT_EQ(m.m5, 1.0f);
            EXPECT_EQ(m.m10, 1.0f);
        }
    }
}

TEST(CurveSpheres, RadiusOrders)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {20, 0, 0}});
    Args a;
    a.radii = {1.0f, 2.0f};
    a.seed = 1;
    // List order from seed mod count: 2, 1, 2, 1, 2, 1 (18 of 20), stretched by 20/18.
    Result r = Spheres(c, a);
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.spheres.size(), 6u);
    float edge = 0.0f;
    for (size_t j = 0; j < 6; ++j) {
        const KSVMatrix4f& m = r.spheres[j];
        const int index = j % 2 == 0 ? 1 : 0;
        EXPECT_EQ(m.m11, static_cast<float>(index));
        EXPECT_EQ(m.m3, a.radii[index]);
        // Touching: each centre one stretched radius past the previous edge.
        EXPECT_NEAR(m.m12, edge + m.m7 * m.m3, 1e-4f);
        edge = m.m12 + m.m7 * m.m3;
    }
    EXPECT_NEAR(edge, 20.0f, 1e-4f);

    // Random order: the generator's outputs modulo the count, the same on every call.
    a.order = 1;
    a.seed = 7;
    r = Spheres(c, a);
    std::mt19937 gen(7);
    for (const KSVMatrix4f& m : r.spheres) EXPECT_EQ(m.m11, static_cast<float>(gen() % 2));
    const Result again = Spheres(c, a);
    ASSERT_EQ(again.spheres.size(), r.spheres.size());
    for (size_t j = 0; j < r.spheres.size(); ++j) EXPECT_EQ(Centre(again.spheres[j]), Centre(r.spheres[j]));

    a.order = 5;  // any other order: always the first radius
    r = Spheres(c, a);
    EXPECT_EQ(r.spheres.size(), 10u);
}

TEST(CurveSpheres, ArgumentChecks)
{
    KSVCurve unset, onePoint, c;
    Make(onePoint, {{0, 0, 0}});
    Make(c, {{0, 0, 0}, {10, 0, 0}});
    const struct
    {
        const char* what;
        KSVCurve* curve;
        void (*edit)(Args&);
        int code;
    } cases[] = {
        {"unset curve", &unset, [](Args&) {}, ksverr::kInvalidState},
        {"one point", &onePoint, [](Args&) {}, 0},
        {"no spheres wanted, bad radii", &c, [](Args& a) { a.maxSpheres = 0, a.radii = {0.0f}; }, 0},
        {"no radii", &c, [](Args& a) { a.radii.clear(); }, ksverr::kIllegalParameter},
        {"radius 0", &c, [](Args& a) { a.radii = {1.0f, 0.0f}; }, ksverr::kIllegalParameter},
        {"negative seed", &c, [](Args& a) { a.seed = -1; }, ksverr::kIllegalParameter},
        {"negative scale", &c, [](Args& a) { a.radiusScale = -1.0f; }, ksverr::kIllegalParameter},
        {"negative maximum", &c, [](Args& a) { a.maxSpheres = -1; }, ksverr::kIllegalParameter},
        {"corners on part of the curve", &c, [](Args& a) { a.tolerance = 0.1f, a.end = 0.5f; },
         ksverr::kIllegalCombination},
        {"empty range", &c, [](Args& a) { a.start = 0.6f, a.end = 0.4f; }, 0},
    };
    for (const auto& k : cases) {
        Args a;
        k.edit(a);
        const Result r = Spheres(*k.curve, a);
        EXPECT_EQ(r.code, k.code) << k.what;
        EXPECT_TRUE(r.spheres.empty()) << k.what;
    }
}

TEST(CurveSpheres, CornerSpheresOnAnOpenCurve)
{
    // An L of two legs of 10; the middle point of the first leg is not a corner.
    KSVCurve c;
    Make(c, {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}, {10, 10, 0}});
    Args a;
    a.tolerance = 0.1f;
    a.radiusScale = 1.0f;
    Result r = Spheres(c, a);
    ASSERT_EQ(r.code, 0);
    // Corner, 3 packed over 2..9, corner, 3 packed over 11..18, last corner.
    ASSERT_EQ(r.spheres.size(), 9u);
    const float corner[] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (size_t j = 0; j < 9; ++j) EXPECT_EQ(r.spheres[j].m15, corner[j]) << j;
    ExpectVecNear(Centre(r.spheres[0]), {1, 0, 0});
    ExpectVecNear(Centre(r.spheres[4]), {10, 0, 0});
    ExpectVecNear(Centre(r.spheres[8]), {10, 9, 0});
    ExpectVecNear(Centre(r.spheres[1]), {2 + 7.0f / 6, 0, 0}, 1e-5f);
    EXPECT_NEAR(r.spheres[1].m7, 7.0f / 6, 1e-6f);
    EXPECT_EQ(r.spheres[0].m7, 1.0f);

    // The bound holds across corners and runs.
    for (int maxSpheres : {1, 2, 4, 5, 8}) {
        a.maxSpheres = maxSpheres;
        EXPECT_EQ(Spheres(c, a).spheres.size(), static_cast<size_t>(maxSpheres));
    }

    // Scaled corner spheres shorten the runs; list order wraps around the radii.
    a.maxSpheres = 100;
    a.radiusScale = 2.0f;
    a.radii = {1.0f, 0.5f};
    a.seed = 1;
    r = Spheres(c, a);
    ASSERT_EQ(r.code, 0);
    ASSERT_GE(r.spheres.size(), 3u);
    EXPECT_EQ(r.spheres.front().m11, 1.0f);
    EXPECT_EQ(r.spheres.front().m3, 1.0f);
    ExpectVecNear(Centre(r.spheres.front()), {1, 0, 0});
    EXPECT_EQ(r.spheres.back().m11, 1.0f);  // indices 1, 0, 1 at the three corners
    ExpectVecNear(Centre(r.spheres.back()), {10, 9, 0});
}

TEST(CurveSpheres, CornerSpheresOnAClosedCurve)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, true);
    Args a;
    a.tolerance = 0.1f;
    a.orientation = 1;
    const Result r = Spheres(c, a);
    ASSERT_EQ(r.code, 0);
    // Four corners at the points themselves, each followed by 4 spheres over 8 units.
    ASSERT_EQ(r.spheres.size(), 20u);
    const KSVVector3f corners[] = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}};
    for (int k = 0; k < 4; ++k) {
        ExpectVecNear(Centre(r.spheres[5 * k]), corners[k]);
        EXPECT_EQ(r.spheres[5 * k].m15, 1.0f);
    }
    // The closing run lies on the segment back to the first point.
    ExpectVecNear(Centre(r.spheres[19]), {0, 2, 0}, 1e-5f);
    // Orientation 1 at a corner: x along the point's own tangent (the
    // diagonal at (10, 0, 0)), y towards the up vector (0, 1, 0).
    const KSVMatrix4f& m = r.spheres[5];
    const float h = std::sqrt(0.5f);
    ExpectVecNear({m.m0, m.m1, m.m2}, {h, h, 0});
    ExpectVecNear({m.m4, m.m5, m.m6}, {-h, h, 0});
}

TEST(CurveSpheres, OrientationFrames)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {0, 0, 10}});  // along z, up y
    Args a;
    a.orientation = 1;
    Result r = Spheres(c, a);
    ASSERT_EQ(r.spheres.size(), 5u);
    const KSVMatrix4f& m = r.spheres[0];
    ExpectVecNear({m.m0, m.m1, m.m2}, {0, 0, 1});
    ExpectVecNear({m.m4, m.m5, m.m6}, {0, 1, 0});
    ExpectVecNear({m.m8, m.m9, m.m10}, {-1, 0, 0});
    a.orientation = 2;
    r = Spheres(c, a);
    const KSVMatrix4f& y = r.spheres[0];
    ExpectVecNear({y.m4, y.m5, y.m6}, {0, 1, 0});
    ExpectVecNear({y.m0, y.m1, y.m2}, {0, 0, 1});
}

TEST(CurveSpheres, RefusedMemoryLeavesNoResult)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}});
    for (float tolerance : {0.0f, 0.1f}) {
        Args a;
        a.tolerance = tolerance;
        KSVMemory memory;
        memory.limitOn = 1;
        memory.limitBytes = 100;  // one matrix, not two
        const Result r = Spheres(c, a, memory);
        EXPECT_EQ(r.code, ksverr::kMemory) << tolerance;
        EXPECT_TRUE(r.spheres.empty());
    }
}

// Under any memory limit the corner mode either answers in full or refuses
// with no result: a run refused memory is never dropped from an answer that
// reports success.
TEST(CurveSpheres, EveryLimitGivesTheWholeAnswerOrNone)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {20, 10, 0}});
    Args a;
    a.tolerance = 0.1f;
    a.radii = {0.5f};
    const Result full = Spheres(c, a);
    ASSERT_EQ(full.code, 0);
    ASSERT_GT(full.spheres.size(), 4u);
    int refused = 0;
    for (int64_t limit = 0; limit <= 64 * static_cast<int64_t>(full.spheres.size()) * 8; limit += 32) {
        KSVMemory memory;
        memory.limitOn = 1;
        memory.limitBytes = limit;
        const Result r = Spheres(c, a, memory);
        if (r.code == ksverr::kMemory) {
            ++refused;
            EXPECT_TRUE(r.spheres.empty()) << limit;
            continue;
        }
        ASSERT_EQ(r.code, 0) << limit;
        ASSERT_EQ(r.spheres.size(), full.spheres.size()) << limit;
        EXPECT_EQ(std::memcmp(r.spheres.data(), full.spheres.data(), full.spheres.size() * sizeof(KSVMatrix4f)), 0)
            << limit;
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
