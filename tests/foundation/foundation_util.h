#pragma once
// Small helpers the value-type tests share.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/foundation/KSVVector.h"

namespace foundtest {

const KSVMatrix3f kI3{1, 0, 0, 0, 1, 0, 0, 0, 1};

// The bits of a float, with every NaN alike: which NaN an operation with two
// NaN operands returns depends on the operand order the compiler picks.
inline uint32_t FloatBits(float f)
{
    if (std::isnan(f)) return 0x7fc00000u;
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// A matrix entry: mostly ordinary values, sometimes zeros of either sign,
// tiny, huge, infinite or NaN.
inline float MatrixEntry(std::mt19937& rng)
{
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-40f, 3e38f, kInf, -kInf,
                             std::numeric_limits<float>::quiet_NaN()};
    std::uniform_int_distribution<int> pick(0, 39);
    const int k = pick(rng);
    if (k < static_cast<int>(sizeof(special) / sizeof(special[0]))) return special[k];
    return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
}

inline KSVRay MakeRay(KSVVector3f o, KSVVector3f d)
{
    KSVRay r;
    r.origin = o;
    r.SetDirection(d);
    return r;
}

inline void ExpectVecNear(const KSVVector3f& a, const KSVVector3f& b, float eps)
{
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

// A fresh folder under /tmp for each test (named after `stem`), removed with
// everything in it afterwards.
class TempDirTest : public ::testing::Test
{
protected:
    explicit TempDirTest(const char* stem) : stem_(stem) {}
    void SetUp() override
    {
        std::string tmpl = std::string("/tmp/") + stem_ + "_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        root_ = tmpl;
    }
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string root_;

private:
    const char* stem_;
};

}  // namespace foundtest
