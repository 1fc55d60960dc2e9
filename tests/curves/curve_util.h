/*
 * Helpers for the curve tests: per-axis comparison of vectors, building a curve from positions
 * (optionally closed), reading its positions back, and fetching named user data as a typed
 * pointer.
 */
#pragma once
// Small helpers the curve tests share.
#include <gtest/gtest.h>

#include <vector>

#include "ksvlib/curves/KSVCurve.h"

namespace curvetest {

inline void ExpectVecNear(const KSVVector3f& a, const KSVVector3f& b, float eps = 1e-6f)
{
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

// A curve through the given positions (up (0, 1, 0) everywhere).
inline void Make(KSVCurve& c, const std::vector<KSVVector3f>& pts, bool closed = false)
{
    // A failed ASSERT_EQ here returns only from Make; the calling test keeps running with the
    // curve unset.
    ASSERT_EQ(c.Set(pts.data(), static_cast<int>(pts.size()), nullptr, 0), 0);
    if (closed) c.SetAsClosed();
}

inline std::vector<KSVVector3f> Positions(const KSVCurve& c)
{
    std::vector<KSVVector3f> out;
    for (int i = 0; i < c.count; ++i) out.push_back(c.points[i].position);
    return out;
}

template <typename T>
T* Data(KSVCurve& c, const char* name, int type)
{
    // The caller picks T to match the data stored under this name and type; the cast does not
    // check it.
    return static_cast<T*>(c.GetUserData(name, type));
}

}  // namespace curvetest
