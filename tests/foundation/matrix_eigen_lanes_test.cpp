// Four eigen decompositions side by side against the one-matrix routine, bit
// for bit, with lanes of different kinds in one call so that they take
// different branches and different numbers of iterations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "ksvlib/foundation/KSVMatrix.h"

#include "foundation/foundation_util.h"

namespace {

// The same bits, or both not numbers.
bool Same(float a, float b) { return foundtest::FloatBits(a) == foundtest::FloatBits(b); }

KSVMatrix3f Symmetric(float xx, float xy, float xz, float yy, float yz, float zz)
{
    return {xx, xy, xz, xy, yy, yz, xz, yz, zz};
}

// R diag(a, b, c) R' for a random rotation R.
KSVMatrix3f Rotated(std::mt19937& rng, float a, float b, float c)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    KSVMatrix3f R;
    R.SetRotationFromQuaternion(unit(rng), unit(rng), unit(rng), unit(rng));
    const float* r = &R.m0;
    const float l[3] = {a, b, c};
    float m[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 3; ++k) s += r[i * 3 + k] * l[k] * r[j * 3 + k];
            m[i * 3 + j] = s;
        }
    return Symmetric(m[0], m[1], m[2], m[4], m[5], m[8]);
}

KSVMatrix3f Case(std::mt19937& rng, int kind)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 5);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float a = unit(rng), b = unit(rng), c = unit(rng);
    switch (kind) {
    case 0: return Symmetric(unit(rng), unit(rng), unit(rng), unit(rng), unit(rng), unit(rng));
    case 1: return Symmetric(0, 0, 0, 0, 0, 0);
    case 2: return Symmetric(a, 0, 0, pick(rng) < 2 ? a : b, 0, pick(rng) < 2 ? a : c);  // diagonal
    case 3: return Symmetric(a * a, a * b, a * c, b * b, b * c, c * c);               // rank 1
    case 4: return Rotated(rng, a, a, b);                                               // a repeated eigenvalue
    case 5: return Rotated(rng, a, a, a);
    case 6: {
        // Zero entries where the reduction tests them.
        const float v[6] = {a, b, c, unit(rng), unit(rng), unit(rng)};
        float w[6];
        for (int k = 0; k < 6; ++k) w[k] = pick(rng) < 3 ? 0.0f : v[k];
        return Symmetric(w[0], w[1], w[2], w[3], w[4], w[5]);
    }
    case 7: {
        // Moments as the normals take them: a flat patch, thin across.
        const float s = std::ldexp(1.0f, -pick(rng) * 4);
        return Rotated(rng, 0.1f + 0.05f * a, 0.1f + 0.05f * b, s * 1e-3f * (1.0f + c));
    }
    case 8: {
        const float s = std::ldexp(1.0f, pick(rng) * 20 - 60);
        return Symmetric(a * s, b * s, c * s, unit(rng) * s, unit(rng) * s, unit(rng) * s);
    }
    case 9: {
        KSVMatrix3f m = Symmetric(a, b, c, unit(rng), unit(rng), unit(rng));
        (&m.m0)[pick(rng)] = pick(rng) < 3 ? nan : (pick(rng) < 3 ? inf : -inf);
        return m;
    }
    default: {
        // Not symmetric: the same operations all the same.
        KSVMatrix3f m;
        for (float* e = &m.m0; e <= &m.m8; ++e) *e = unit(rng);
        return m;
    }
    }
}

// N decompositions at a time (four, or eight as two interleaved sets of
// four), every lane against the one-matrix routine.
template <int N>
void CheckLanes(unsigned seed, int cases)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kinds(0, 10);
    for (int n = 0; n < cases; ++n) {
        KSVMatrix3f m[N];
        // Every kind beside every other, and all lanes alike.
        const int same = n % 11;
        for (int lane = 0; lane < N; ++lane) m[lane] = Case(rng, n % 5 == 0 ? same : kinds(rng));
        const KSVMatrix3f* in[N];
        for (int lane = 0; lane < N; ++lane) in[lane] = &m[lane];
        KSVVector3f vectors[N][3];
        float values[N][3];
        if (N == 8) ksvmatrix::EigenDecompositions8(in, vectors, values);
        else ksvmatrix::EigenDecompositions4(in, vectors, values);
        for (int lane = 0; lane < N; ++lane) {
            KSVVector3f v[3];
            float d[3];
            m[lane].EigenDecompositionOfSymmetricMatrix(v, d);
            for (int k = 0; k < 3; ++k) {
                ASSERT_TRUE(Same(values[lane][k], d[k])) << N << " lanes, case " << n << " lane " << lane << " value " << k;
                ASSERT_TRUE(Same(vectors[lane][k].x, v[k].x) && Same(vectors[lane][k].y, v[k].y) &&
                            Same(vectors[lane][k].z, v[k].z))
                    << N << " lanes, case " << n << " lane " << lane << " vector " << k;
            }
        }
    }
}

TEST(KSVMatrix3fEigenLanes, FourAtATimeGiveTheOneMatrixBits) { CheckLanes<4>(21, 40000); }

TEST(KSVMatrix3fEigenLanes, EightAtATimeGiveTheOneMatrixBits) { CheckLanes<8>(23, 20000); }

}  // namespace
