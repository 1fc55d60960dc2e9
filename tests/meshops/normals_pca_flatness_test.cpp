// The flatness sum's shortcut for rotation frames against the general
// projective sum, bit for bit, on random records and frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMatrix_Columns.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"

namespace {

uint64_t Bits(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, sizeof(u));
    return u;
}

TEST(NormalsViaPCAFlatness, ShortcutGivesTheProjectiveSum)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 15);
    const float special[] = {0.0f, -0.0f, 1e-30f, 3e37f, -3e37f};
    std::vector<KSVGeometry::pcaNrm_record> recs(40);
    int shortcut = 0, divided = 0;
    for (int n = 0; n < 20000; ++n) {
        // A frame from a random rotation, or scaled, or a general 3x3.
        KSVMatrix3f R;
        const int kind = n % 4;
        if (kind < 3) {
            R.SetRotationFromQuaternion(unit(rng), unit(rng), unit(rng), unit(rng));
            if (kind == 1) {
                const float s = std::ldexp(1.0f + unit(rng), pick(rng) - 8);
                for (float* e = &R.m0; e <= &R.m8; ++e) *e *= s;
            }
        } else {
            for (float* e = &R.m0; e <= &R.m8; ++e) *e = pick(rng) < 3 ? 0.0f : unit(rng);
        }
        const KSVMatrix4f F{R.m0, R.m1, R.m2, 0.0f, R.m3, R.m4, R.m5, 0.0f,
                            R.m6, R.m7, R.m8, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
        float z[4], h[4];
        if (!ksvmatrix::InverseColumns23(F, z, h)) continue;
        // Finite offsets, the odd one zero, tiny or big enough to overflow.
        const int count = 1 + pick(rng) * 2;
        for (int i = 0; i < count; ++i) {
            KSVGeometry::pcaNrm_record& r = recs[i];
            r.vertex = i;
            for (float& o : r.offset) {
                const int k = pick(rng);
                o = k < 5 ? special[k] : unit(rng);
            }
            r.distance = 0.0f;
            r.weight = i == 0 ? 0.0 : static_cast<double>(unit(rng)) + 1.0;
        }
        const double fast = ksvpca::PlaneDistanceSum(recs.data(), count, z, h);
        const double ref = ksvpca::PlaneDistanceSumProjective(recs.data(), count, z, h);
        ASSERT_EQ(Bits(fast), Bits(ref)) << n;
        if (h[0] == 0.0f && h[1] == 0.0f && h[2] == 0.0f && z[3] == 0.0f) ++(h[3] == 1.0f ? shortcut : divided);
    }
    // Both shortcuts are exercised.
    EXPECT_GT(shortcut, 1000);
    EXPECT_GT(divided, 1000);
}

}  // namespace
