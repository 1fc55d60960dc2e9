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

// Eight centres' sums side by side against each centre's own, bit for bit:
// frames of every kind (rotations, whose h3 is 1 or next to it, scaled
// ones, general ones taking the projective sum, none), counts from none to
// far apart, offsets with the edge values mixed in.
TEST(NormalsViaPCAFlatness, EightSumsAreEachCentresOwn)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 15);
    const float special[] = {0.0f, -0.0f, 1e-30f, 3e37f, -3e37f};
    constexpr int kStride = 70;
    std::vector<KSVGeometry::pcaNrm_record> recs(8 * kStride);
    int lanesDivided = 0, lanesKept = 0;  // quads of lanes
    for (int n = 0; n < 6000; ++n) {
        float z[8][4], h[8][4];
        bool framed[8];
        int count[8];
        const int alike = pick(rng) * 4;
        for (int k = 0; k < 8; ++k) {
            KSVMatrix3f R;
            // 0 rotation, 1 scaled rotation, 2 general, 3 no frame: any
            // mix, or affine ones with some scaled, or mostly rotations.
            const int kind = n % 7 == 0 ? pick(rng) % 4 : n % 3 == 1 ? pick(rng) / 12 : (pick(rng) < 13 ? 0 : pick(rng) % 4);
            R.SetRotationFromQuaternion(unit(rng), unit(rng), unit(rng), unit(rng));
            if (kind == 1) {
                const float s = std::ldexp(1.0f + unit(rng), pick(rng) - 8);
                for (float* e = &R.m0; e <= &R.m8; ++e) *e *= s;
            } else if (kind == 2) {
                for (float* e = &R.m0; e <= &R.m8; ++e) *e = pick(rng) < 3 ? 0.0f : unit(rng);
            }
            const KSVMatrix4f F{R.m0, R.m1, R.m2, 0.0f, R.m3, R.m4, R.m5, 0.0f,
                                R.m6, R.m7, R.m8, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
            framed[k] = kind != 3 && ksvmatrix::InverseColumns23(F, z[k], h[k]);
            if (kind == 2 && framed[k] && pick(rng) < 4) z[k][3] = 0.25f * unit(rng);  // projective
            if (kind == 1 && framed[k] && pick(rng) < 8) h[k][3] *= 1.0f + 0.5f * unit(rng);  // a quotient
            count[k] = n % 5 == 0 ? alike : pick(rng) * 4 + pick(rng) % 4;
            for (int i = 0; i < count[k]; ++i) {
                KSVGeometry::pcaNrm_record& r = recs[k * kStride + i];
                r.vertex = i;
                for (float& o : r.offset) {
                    const int p = pick(rng);
                    o = p < 5 ? special[p] : unit(rng);
                }
                r.distance = 0.0f;
                r.weight = pick(rng) < 2 ? 0.0 : static_cast<double>(unit(rng)) + 1.0;
            }
        }
        for (int q = 0; q < 8; q += 4) {
            bool affine = true, kept = true;
            for (int k = q; k < q + 4; ++k) {
                affine = affine && framed[k] && ksvpca::AffineFrame(z[k], h[k]);
                kept = kept && h[k][3] == 1.0f;
            }
            if (affine) ++(kept ? lanesKept : lanesDivided);
        }
        double lanes[8], plain[8];
        for (int k = 0; k < 8; ++k) lanes[k] = plain[k] = -1.0;
        ksvpca::PlaneDistanceSums(recs.data(), kStride, count, z, h, framed, lanes);
        ksvpca::PlaneDistanceSumsPlain(recs.data(), kStride, count, z, h, framed, plain);
        for (int k = 0; k < 8; ++k) {
            const double own = framed[k] ? ksvpca::PlaneDistanceSum(recs.data() + k * kStride, count[k], z[k], h[k]) : -1.0;
            // A NaN's payload may come from either operand of an addition.
            if (std::isnan(own)) {
                EXPECT_TRUE(std::isnan(plain[k]) && std::isnan(lanes[k])) << "case " << n << " centre " << k;
                continue;
            }
            ASSERT_EQ(Bits(plain[k]), Bits(own)) << "case " << n << " centre " << k;
            ASSERT_EQ(Bits(lanes[k]), Bits(own)) << "case " << n << " centre " << k << " count " << count[k];
        }
    }
    // Four affine frames side by side, with and without a quotient.
    EXPECT_GT(lanesKept, 1000);
    EXPECT_GT(lanesDivided, 1000);
}

}  // namespace
