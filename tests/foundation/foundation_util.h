#pragma once
// Small helpers the value-type tests share.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/foundation/KSVVector.h"

namespace foundtest {

const KSVMatrix3f kI3{1, 0, 0, 0, 1, 0, 0, 0, 1};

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
