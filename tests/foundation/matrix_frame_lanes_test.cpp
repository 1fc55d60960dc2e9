// Four rotations and four partial inverses side by side against the
// one-matrix routines, bit for bit, with lanes of different kinds in one
// call so that they take different sides of every test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMatrix_Columns.h"
#include "foundation/foundation_util.h"

namespace {

// A direction and an up vector of one kind.
void Pair(std::mt19937& rng, int kind, KSVVector3f& d, KSVVector3f& u, float& roll)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 5);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    d = {unit(rng), unit(rng), unit(rng)};
    u = {unit(rng), unit(rng), unit(rng)};
    roll = pick(rng) < 3 ? 0.0f : unit(rng) * 4.0f;
    switch (kind) {
    case 0: break;  // general, not unit
    case 1: {
        // Eigenvectors as the normals pass them: an orthonormal pair.
        KSVMatrix3f R;
        R.SetRotationFromQuaternion(unit(rng), unit(rng), unit(rng), unit(rng));
        d = {R.m0, R.m1, R.m2};
        u = {R.m3, R.m4, R.m5};
        break;
    }
    case 2: d = {pick(rng) < 3 ? 1.0f : -1.0f, 0.0f, 0.0f}; break;  // along x: the first turn's other side
    case 3: d = {unit(rng), 1e-20f * unit(rng), 0.0f}; break;       // nearly along x
    case 4: u = {2.0f * d.x, 2.0f * d.y, 2.0f * d.z}; break;        // up along the direction: no roll
    case 5: u = {0.0f, 0.0f, 0.0f}; break;
    case 6: d = {0.0f, pick(rng) < 3 ? 0.0f : -0.0f, 0.0f}; break;
    case 7: {
        const float s = std::ldexp(1.0f, pick(rng) * 20 - 60);
        d = {d.x * s, d.y * s, d.z * s};
        u = {u.x / s, u.y / s, u.z / s};
        break;
    }
    case 8: roll = -0.0f; break;
    default: {
        float* e = pick(rng) < 3 ? &d.x : &u.x;
        e[pick(rng) % 3] = pick(rng) < 3 ? nan : (pick(rng) < 3 ? inf : -inf);
        break;
    }
    }
}

TEST(KSVMatrixFrameLanes, FourRotationsGiveTheOneRotationBits)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> kinds(0, 9);
    for (int n = 0; n < 40000; ++n) {
        KSVVector3f d[4], u[4];
        float roll[4];
        // Every kind beside every other, and all four alike.
        const int same = n % 10;
        for (int lane = 0; lane < 4; ++lane) Pair(rng, n % 5 == 0 ? same : kinds(rng), d[lane], u[lane], roll[lane]);
        KSVMatrix3f lanes[4];
        ksvmatrix::RotationsFromDirectionAndUp4(d, u, roll, lanes);
        for (int lane = 0; lane < 4; ++lane) {
            KSVMatrix3f one;
            one.SetRotationFromDirectionAndUpVector(d[lane], u[lane], roll[lane], true);
            for (int e = 0; e < 9; ++e)
                ASSERT_EQ(foundtest::FloatBits((&lanes[lane].m0)[e]), foundtest::FloatBits((&one.m0)[e])) << "case " << n << " lane " << lane << " entry " << e;
        }
    }
}

TEST(KSVMatrixFrameLanes, FourInverseColumnsGiveTheOneMatrixBits)
{
    std::mt19937 rng(9);
    int refused = 0;
    for (int n = 0; n < 20000; ++n) {
        KSVMatrix4f a[4];
        for (int lane = 0; lane < 4; ++lane) {
            float* e = &a[lane].m0;
            for (int i = 0; i < 16; ++i) e[i] = foundtest::MatrixEntry(rng);
            const int kind = (n + lane) % 4;
            // Embedded 3x3 frames (as the normals build them), with ordinary
            // entries, singular ones, and general matrices.
            if (kind != 3) a[lane].m3 = a[lane].m7 = a[lane].m11 = a[lane].m12 = a[lane].m13 = a[lane].m14 = 0.0f,
                           a[lane].m15 = 1.0f;
            if (kind == 0)
                for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10}) e[i] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            if (kind == 1) a[lane].m4 = a[lane].m0, a[lane].m5 = a[lane].m1, a[lane].m6 = a[lane].m2;
        }
        const KSVMatrix4f* const in[4] = {&a[0], &a[1], &a[2], &a[3]};
        float c2[4][4], c3[4][4];
        bool ok[4];
        for (int lane = 0; lane < 4; ++lane)
            for (int r = 0; r < 4; ++r) c2[lane][r] = c3[lane][r] = 7.0f;
        ksvmatrix::InverseColumns23x4(in, c2, c3, ok);
        for (int lane = 0; lane < 4; ++lane) {
            float o2[4] = {7, 7, 7, 7}, o3[4] = {7, 7, 7, 7};
            const bool one = ksvmatrix::InverseColumns23(a[lane], o2, o3);
            ASSERT_EQ(ok[lane], one) << "case " << n << " lane " << lane;
            refused += !one;
            for (int r = 0; r < 4; ++r) {
                ASSERT_EQ(foundtest::FloatBits(c2[lane][r]), foundtest::FloatBits(o2[r])) << "case " << n << " lane " << lane << " row " << r;
                ASSERT_EQ(foundtest::FloatBits(c3[lane][r]), foundtest::FloatBits(o3[r])) << "case " << n << " lane " << lane << " row " << r;
            }
        }
    }
    // Singular lanes were met, beside invertible ones.
    EXPECT_GT(refused, 1000);
}

}  // namespace
