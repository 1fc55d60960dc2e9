/*
 * Checks the 2-, 3- and 4-dimensional float matrices: eigenvalues, in-place inversion,
 * determinants and building rotations from quaternions, axis-angle pairs and direction/up frames.
 * The helpers read the nine fields m0..m8 of a 3x3 matrix as rows of three and multiply row
 * vectors on the left. Most checks are tolerances, but a few compare raw bytes. Those confirm that
 * a refused inversion leaves the matrix untouched and that special inputs yield the identity
 * exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ksvlib/foundation/KSVMatrix.h"
#include "foundation/foundation_util.h"

namespace {

using V = KSVVector3f;
using namespace foundtest;

// Reads three consecutive floats starting at m0, relying on the nine fields lying contiguously in
// row order; i must be 0, 1 or 2.
V Row(const KSVMatrix3f& m, int i)
{
    const float* f = &m.m0 + 3 * i;
    return V{f[0], f[1], f[2]};
}

// Row vector times matrix: component j is the dot of v with column j (m_j, m_{j+3}, m_{j+6}), so
// V{1,0,0} yields row 0.
V Times(const V& v, const KSVMatrix3f& m)
{
    return V{v.x * m.m0 + v.y * m.m3 + v.z * m.m6, v.x * m.m1 + v.y * m.m4 + v.z * m.m7,
             v.x * m.m2 + v.y * m.m5 + v.z * m.m8};
}

void ExpectMatNear(const KSVMatrix3f& a, const KSVMatrix3f& b, float eps)
{
    for (int i = 0; i < 3; ++i) ExpectVecNear(Row(a, i), Row(b, i), eps);
}

// A byte comparison, so even a write that changes only the sign of a zero counts as a change.
bool SameBits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

TEST(KSVMatrix2f, Eigenvalues)
{
    // count is the expected return, v0 and v1 the expected contents; 9 matches the prefill,
    // showing nothing was written.
    struct Case
    {
        KSVMatrix2f m;
        int count;
        float v0, v1;
    } cases[] = {
        {{1, 0, 0, 1}, 1, 1, 1},    // repeated
        {{0, 1, -1, 0}, 0, 9, 9},   // rotation: none real, nothing written
        {{2, 1, 1, 2}, 2, 1, 3},    // ascending
        {{4, 0, 0, -2}, 2, -2, 4},
    };
    for (const Case& c : cases) {
        float v[2] = {9, 9};
        // ASSERT here leaves the whole test on the first wrong count, since later values would be
        // meaningless.
        ASSERT_EQ(c.m.GetEigenvalues(v), c.count);
        EXPECT_EQ(v[0], c.v0);
        EXPECT_EQ(v[1], c.v1);
    }
    // A null output array gives 0 even though this matrix has a real root.
    EXPECT_EQ((KSVMatrix2f{1, 0, 0, 1}).GetEigenvalues(nullptr), 0);
}

TEST(KSVMatrix3f, InvertInPlace)
{
    const KSVMatrix3f a{2, -1, 0.5f, 1, 3, -2, 0, 4, 1};
    KSVMatrix3f inv = a;
    ASSERT_TRUE(inv.InvertInPlace());
    // Row i of a times inv must equal row i of the identity, which together checks a * inv = I.
    for (int i = 0; i < 3; ++i) ExpectVecNear(Times(Row(a, i), inv), Row(kI3, i), 1e-6f);

    // Row 1 is twice row 0, so the determinant is exactly zero.
    const KSVMatrix3f singular{1, 2, 3, 2, 4, 6, 0, 1, 1};
    KSVMatrix3f s = singular;
    EXPECT_FALSE(s.InvertInPlace());
    EXPECT_TRUE(SameBits(&s, &singular, sizeof(s)));
}

TEST(KSVMatrix3f, RotationFromQuaternion)
{
    KSVMatrix3f m{};
    // The all-zero quaternion and (1,0,0,0) both give the identity bit for bit, showing the first
    // argument is the scalar part.
    m.SetRotationFromQuaternion(0, 0, 0, 0);
    EXPECT_TRUE(SameBits(&m, &kI3, sizeof(m)));
    m.SetRotationFromQuaternion(1, 0, 0, 0);
    EXPECT_TRUE(SameBits(&m, &kI3, sizeof(m)));

    // 90 degrees about z, given unnormalised: x turns onto y (row vectors).
    const double h = std::sqrt(0.5);
    // Scaled by 3 to show the input is normalised; (h,0,0,h) is a half angle of 45 degrees about
    // z.
    m.SetRotationFromQuaternion(3 * h, 0, 0, 3 * h);
    ExpectVecNear(Times(V{1, 0, 0}, m), V{0, 1, 0}, 1e-7f);
    ExpectVecNear(Times(V{0, 1, 0}, m), V{-1, 0, 0}, 1e-7f);

    // The axis-angle form is its transpose: it turns by minus the angle.
    const V axis{0.48f, -0.6f, 0.64f};
    const float angle = 0.7f;
    // The axis is unit (0.2304 + 0.36 + 0.4096 = 1), so (cos, axis * sin) of the half angle is a
    // unit quaternion.
    const double s = std::sin(angle / 2.0);
    m.SetRotationFromQuaternion(std::cos(angle / 2.0), axis.x * s, axis.y * s, axis.z * s);
    KSVMatrix3f aa, aah;
    aa.SetRotationFromUnitAxisAngle_ambiguous(axis, angle);
    // The second matrix is m transposed, built by swapping m1/m3, m2/m6 and m5/m7.
    ExpectMatNear(aa, KSVMatrix3f{m.m0, m.m3, m.m6, m.m1, m.m4, m.m7, m.m2, m.m5, m.m8}, 1e-6f);
    // The half axis is read through the half table.
    const KSVVector3h hx{KSVHalf(axis.x), KSVHalf(axis.y), KSVHalf(axis.z)};
    aah.SetRotationFromUnitAxisAngle_ambiguous(hx, angle);
    KSVMatrix3f ref;
    // Feeding the halves back as floats must give the same bits, so the half overload only
    // converts its input.
    ref.SetRotationFromUnitAxisAngle_ambiguous(V{hx.x.ToFloat(), hx.y.ToFloat(), hx.z.ToFloat()}, angle);
    EXPECT_TRUE(SameBits(&aah, &ref, sizeof(ref)));
}

TEST(KSVMatrix3f, Eigenvalues)
{
    float re[3], im[3];
    const KSVMatrix3f diag{3, 0, 0, 0, 1, 0, 0, 0, 2};
    // With the flag true the roots come in no fixed order, hence the sort before comparing.
    ASSERT_EQ(diag.GetEigenvalues(re, im, true), 3);
    float sorted[3] = {re[0], re[1], re[2]};
    std::sort(sorted, sorted + 3);
    EXPECT_NEAR(sorted[0], 1, 1e-5f);
    EXPECT_NEAR(sorted[1], 2, 1e-5f);
    EXPECT_NEAR(sorted[2], 3, 1e-5f);

    // Singular: refused with the flag, one root 0 without it.
    const KSVMatrix3f singular{1, 2, 0, 2, 4, 0, 0, 0, 5};
    // Rows 0 and 1 are dependent, so the flagged call refuses this matrix.
    EXPECT_EQ(singular.GetEigenvalues(re, im, true), 0);
    const int n = singular.GetEigenvalues(re, im, false);
    ASSERT_EQ(n, 3);
    float smallest = 1e9f;
    for (int i = 0; i < n; ++i) smallest = std::min(smallest, std::fabs(re[i]));
    EXPECT_NEAR(smallest, 0.0f, 1e-5f);

    // A rotation about z: 1 and the pair cos +- i sin.
    KSVMatrix3f rot;
    // A half angle of 0.3 turns by 0.6, so the roots are 1 and cos 0.6 +- i sin 0.6; the real root
    // comes first, then the conjugate pair.
    rot.SetRotationFromQuaternion(std::cos(0.3), 0, 0, std::sin(0.3));
    ASSERT_EQ(rot.GetEigenvalues(re, im, false), 3);
    EXPECT_NEAR(re[0], 1, 1e-5f);
    EXPECT_EQ(im[0], 0.0f);
    EXPECT_NEAR(re[1], std::cos(0.6), 1e-5f);
    EXPECT_EQ(re[1], re[2]);
    EXPECT_NEAR(std::fabs(im[1]), std::sin(0.6), 1e-5f);
    EXPECT_EQ(im[1], -im[2]);

    // Either output array being null gives 0.
    EXPECT_EQ(diag.GetEigenvalues(nullptr, im, false), 0);
    EXPECT_EQ(diag.GetEigenvalues(re, nullptr, false), 0);
}

TEST(KSVMatrix3f, SymmetricEigenDecomposition)
{
    V vec[3];
    float val[3];
    (KSVMatrix3f{3, 0, 0, 0, 1, 0, 0, 0, 2}).EigenDecompositionOfSymmetricMatrix(vec, val);
    // Exact equality: a diagonal input must come back unchanged, sorted ascending, with each
    // vector on its axis up to sign.
    EXPECT_EQ(val[0], 1.0f);
    EXPECT_EQ(val[1], 2.0f);
    EXPECT_EQ(val[2], 3.0f);
    const V expected[3] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::fabs(vec[k].Dot(expected[k])), 1.0f, 1e-7f) << k;

    // Random symmetric matrices (repeated eigenvalues among them): A v = l v,
    // ascending values, orthonormal vectors.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-2, 2);
    for (int trial = 0; trial < 200; ++trial) {
        KSVMatrix3f a;
        if (trial == 0) {
            // Trial 0 has a triple root; trial 1 is rank one with roots 0, 0 and 3.
            a = KSVMatrix3f{2, 0, 0, 0, 2, 0, 0, 0, 2};
        } else if (trial == 1) {
            a = KSVMatrix3f{1, 1, 1, 1, 1, 1, 1, 1, 1};  // 0, 0, 3
        } else {
            const float d0 = u(rng), d1 = u(rng), d2 = u(rng), o0 = u(rng), o1 = u(rng), o2 = u(rng);
            // Off-diagonal values are mirrored so the matrix is symmetric.
            a = KSVMatrix3f{d0, o0, o1, o0, d1, o2, o1, o2, d2};
        }
        a.EigenDecompositionOfSymmetricMatrix(vec, val);
        ASSERT_LE(val[0], val[1]);
        ASSERT_LE(val[1], val[2]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(vec[k].Length(), 1.0f, 1e-5f);
            // Because a is symmetric, v * a equals a * v, so this checks A v = l v.
            ExpectVecNear(Times(vec[k], a), vec[k] * val[k], 2e-5f);
            // Pairing k with (k + 1) % 3 covers all three pairs.
            EXPECT_NEAR(vec[k].Dot(vec[(k + 1) % 3]), 0.0f, 1e-5f);
        }
    }
    // A NaN must neither hang nor read past the work arrays.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    (KSVMatrix3f{1, nan, 0, nan, 1, 0, 0, 0, 1}).EigenDecompositionOfSymmetricMatrix(vec, val);
    // Only returning matters here; no values are checked.
    const float inf = std::numeric_limits<float>::infinity();
    (KSVMatrix3f{inf, 1, 0, 1, 1, 0, 0, 0, 1}).EigenDecompositionOfSymmetricMatrix(vec, val);
}

TEST(KSVMatrix3f, RotationFromDirectionAndUpVector)
{
    const float pi = 3.14159265f;
    struct Case
    {
        V d, u;
        float roll;
        bool directionFirst;
        KSVMatrix3f expected;
    } cases[] = {
        {{1, 0, 0}, {0, 1, 0}, 0, true, kI3},
        {{-1, 0, 0}, {0, 1, 0}, 0, true, {-1, 0, 0, 0, 1, 0, 0, 0, -1}},
        {{1, 0, 0}, {0, 0, 1}, 0, true, {1, 0, 0, 0, 0, 1, 0, -1, 0}},
        {{0, 0, 1}, {0, 1, 0}, 0, true, {0, 0, 1, 0, 1, 0, -1, 0, 0}},
        {{1, 0, 0}, {0, 1, 0}, 0, false, kI3},
        {{0, 0, 1}, {0, 1, 0}, 0, false, {0, 0, 1, 0, 1, 0, -1, 0, 0}},
        {{1, 0, 0}, {0, -1, 0}, 0, false, {1, 0, 0, 0, -1, 0, 0, 0, -1}},  // up along -y
        // A roll of +90 degrees: row 1 onto minus the former row 2 ...
        {{1, 0, 0}, {0, 1, 0}, pi / 2, true, {1, 0, 0, 0, 0, -1, 0, 1, 0}},
        // ... and, up first, row 0 onto the former row 2.
        {{1, 0, 0}, {0, 1, 0}, pi / 2, false, {0, 0, 1, 0, 1, 0, -1, 0, 0}},
        // Parallel direction and up: the first turn alone.
        {{0, 1, 0}, {0, 2, 0}, 0, true, {0, 1, 0, -1, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d.x << "," << c.d.y << "," << c.d.z << " u " << c.u.x << ","
                                        << c.u.y << "," << c.u.z << " roll " << c.roll << " " << c.directionFirst);
        KSVMatrix3f m;
        // directionFirst picks whether the direction (true) or the up vector (false) fixes its row
        // exactly, the other being adjusted.
        m.SetRotationFromDirectionAndUpVector(c.d, c.u, c.roll, c.directionFirst);
        ExpectMatNear(m, c.expected, 1e-6f);
    }

    // General vectors: an orthonormal right-handed frame led by the unit
    // direction (or up), with the other in the plane of both.
    const V d = V{1, 2, -2} * (1.0f / 3.0f), u{0.3f, 1, 0.5f};
    KSVMatrix3f m;
    m.SetRotationFromDirectionAndUpVector(d, u, 0, true);
    // d has length 3 before scaling by 1/3, so row 0 must equal it.
    ExpectVecNear(Row(m, 0), d, 1e-6f);
    EXPECT_NEAR(Row(m, 1).Dot(d), 0, 1e-6f);
    // Orthogonal to d x u puts row 1 in the plane of d and u; a positive dot with u fixes its
    // sign.
    EXPECT_NEAR(Row(m, 1).Dot(d.Cross(u)), 0, 1e-6f);
    EXPECT_GT(Row(m, 1).Dot(u), 0);
    // Row 2 being row 0 x row 1 makes the frame right-handed.
    ExpectVecNear(Row(m, 2), Row(m, 0).Cross(Row(m, 1)), 1e-6f);

    // Up is normalised because in the up-first form row 1 is compared with it directly.
    const V un = u * (1.0f / u.Length());
    m.SetRotationFromDirectionAndUpVector(d, un, 0, false);
    ExpectVecNear(Row(m, 1), un, 1e-6f);
    EXPECT_NEAR(Row(m, 0).Dot(d.Cross(un)), 0, 1e-6f);
    EXPECT_GT(Row(m, 0).Dot(d), 0);
    ExpectVecNear(Row(m, 2), Row(m, 0).Cross(Row(m, 1)), 1e-6f);
}

TEST(KSVMatrix4f, DeterminantAndInverse)
{
    // The determinant of a diagonal matrix is the product 2 * 3 * 4 * 5 = 120.
    EXPECT_EQ((KSVMatrix4f{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5}).GetDeterminant(), 120.0f);
    // Swapping two rows flips the sign; a shear keeps it.
    EXPECT_EQ((KSVMatrix4f{0, 3, 0, 0, 2, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5}).GetDeterminant(), -120.0f);
    // Lower-triangular, so again the product of the diagonal.
    EXPECT_EQ((KSVMatrix4f{2, 0, 0, 0, 7, 3, 0, 0, 1, 2, 4, 0, 5, 6, 7, 5}).GetDeterminant(), 120.0f);

    const KSVMatrix4f a{1, 2, 0, 0.5f, -1, 3, 1, 0, 0, 1, 2, 0.25f, 4, -2, 1, 1};
    KSVMatrix4f inv = a;
    ASSERT_TRUE(inv.InvertInPlace());
    const float* A = &a.m0;
    const float* B = &inv.m0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            // Row-major product: element (r, c) sums A(r, k) * B(k, c).
            for (int k = 0; k < 4; ++k) s += A[r * 4 + k] * B[k * 4 + c];
            EXPECT_NEAR(s, r == c ? 1.0f : 0.0f, 1e-5f) << r << "," << c;
        }
    // det(inverse) must be 1 / det(a).
    EXPECT_NEAR(inv.GetDeterminant() * a.GetDeterminant(), 1.0f, 1e-5f);

    // Row 1 is twice row 0, so the determinant is exactly 0 and inversion must fail without
    // writing.
    const KSVMatrix4f singular{1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 0, 0, 0, 1, 0};
    KSVMatrix4f s = singular;
    EXPECT_EQ(s.GetDeterminant(), 0.0f);
    EXPECT_FALSE(s.InvertInPlace());
    EXPECT_TRUE(SameBits(&s, &singular, sizeof(s)));
}

}  // namespace
