// Eigen decomposition of a symmetric 3x3 matrix: Householder reduction to
// tridiagonal form and the implicit QL method, in double precision.
#include <cmath>

#include "ksvlib/foundation/KSVMatrix.h"

namespace {

constexpr int kN = 3;

double hypot2(double a, double b) { return std::sqrt(a * a + b * b); }

// Householder reduction: d gets the diagonal, e the subdiagonal, V the
// accumulated orthogonal transform.
void tred2(double V[kN][kN], double d[kN], double e[kN])
{
    for (int j = 0; j < kN; ++j) d[j] = V[kN - 1][j];

    // Unrolled, so that every inner loop runs over a fixed count and is
    // unrolled in turn: the same operations in the same order.
#pragma GCC unroll 2
    for (int i = kN - 1; i > 0; --i) {
        double scale = 0.0, h = 0.0;
        for (int k = 0; k < i; ++k) scale += std::fabs(d[k]);
        if (scale == 0.0) {
            e[i] = d[i - 1];
            for (int j = 0; j < i; ++j) {
                d[j] = V[i - 1][j];
                V[i][j] = 0.0;
                V[j][i] = 0.0;
            }
        } else {
            for (int k = 0; k < i; ++k) {
                d[k] /= scale;
                h += d[k] * d[k];
            }
            double f = d[i - 1];
            double g = std::sqrt(h);
            if (f > 0) g = -g;
            e[i] = scale * g;
            h = h - f * g;
            d[i - 1] = f - g;
            for (int j = 0; j < i; ++j) e[j] = 0.0;

            for (int j = 0; j < i; ++j) {
                f = d[j];
                V[j][i] = f;
                g = e[j] + V[j][j] * f;
                for (int k = j + 1; k <= i - 1; ++k) {
                    g += V[k][j] * d[k];
                    e[k] += V[k][j] * f;
                }
                e[j] = g;
            }
            f = 0.0;
            for (int j = 0; j < i; ++j) {
                e[j] /= h;
                f += e[j] * d[j];
            }
            const double hh = f / (h + h);
            for (int j = 0; j < i; ++j) e[j] -= hh * d[j];
            for (int j = 0; j < i; ++j) {
                f = d[j];
                g = e[j];
                for (int k = j; k <= i - 1; ++k) V[k][j] -= (f * e[k] + g * d[k]);
                d[j] = V[i - 1][j];
                V[i][j] = 0.0;
            }
        }
        d[i] = h;
    }

    // Accumulate the transformations (unrolled as above).
#pragma GCC unroll 2
    for (int i = 0; i < kN - 1; ++i) {
        V[kN - 1][i] = V[i][i];
        V[i][i] = 1.0;
        const double h = d[i + 1];
        if (h != 0.0) {
            for (int k = 0; k <= i; ++k) d[k] = V[k][i + 1] / h;
            for (int j = 0; j <= i; ++j) {
                double g = 0.0;
                for (int k = 0; k <= i; ++k) g += V[k][i + 1] * V[k][j];
                for (int k = 0; k <= i; ++k) V[k][j] -= g * d[k];
            }
        }
        for (int k = 0; k <= i; ++k) V[k][i + 1] = 0.0;
    }
    for (int j = 0; j < kN; ++j) {
        d[j] = V[kN - 1][j];
        V[kN - 1][j] = 0.0;
    }
    V[kN - 1][kN - 1] = 1.0;
    e[0] = 0.0;
}

// Implicit QL iterations on the tridiagonal form; eigenvalues ascending,
// eigenvectors in the columns of V.
void tql2(double V[kN][kN], double d[kN], double e[kN])
{
    for (int i = 1; i < kN; ++i) e[i - 1] = e[i];
    e[kN - 1] = 0.0;

    double f = 0.0, tst1 = 0.0;
    const double eps = std::ldexp(1.0, -52);
    for (int l = 0; l < kN; ++l) {
        tst1 = std::fmax(tst1, std::fabs(d[l]) + std::fabs(e[l]));
        // Find a small subdiagonal element. e[kN-1] is 0, so only a NaN
        // could run past it: stop there instead of reading beyond the arrays.
        int m = l;
        while (m < kN - 1) {
            if (std::fabs(e[m]) <= eps * tst1) break;
            ++m;
        }
        if (m > l) {
            // Converges in a few sweeps for any finite input; the bound only
            // keeps a non-finite input from spinning forever.
            for (int iter = 0; iter < 1000; ++iter) {
                double g = d[l];
                double p = (d[l + 1] - g) / (2.0 * e[l]);
                double r = hypot2(p, 1.0);
                if (p < 0) r = -r;
                d[l] = e[l] / (p + r);
                d[l + 1] = e[l] * (p + r);
                const double dl1 = d[l + 1];
                double h = g - d[l];
                for (int i = l + 2; i < kN; ++i) d[i] -= h;
                f += h;

                p = d[m];
                double c = 1.0, c2 = c, c3 = c;
                const double el1 = e[l + 1];
                double s = 0.0, s2 = 0.0;
                for (int i = m - 1; i >= l; --i) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = hypot2(p, e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    for (int k = 0; k < kN; ++k) {
                        h = V[k][i + 1];
                        V[k][i + 1] = s * V[k][i] + c * h;
                        V[k][i] = c * V[k][i] - s * h;
                    }
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
                if (!(std::fabs(e[l]) > eps * tst1)) break;
            }
        }
        d[l] = d[l] + f;
        e[l] = 0.0;
    }

    // Selection sort, ascending; columns of V follow.
    for (int i = 0; i < kN - 1; ++i) {
        int k = i;
        double p = d[i];
        for (int j = i + 1; j < kN; ++j) {
            if (d[j] < p) {
                k = j;
                p = d[j];
            }
        }
        if (k != i) {
            d[k] = d[i];
            d[i] = p;
            for (int j = 0; j < kN; ++j) {
                const double t = V[j][i];
                V[j][i] = V[j][k];
                V[j][k] = t;
            }
        }
    }
}

void eigen_decomposition(const double A[kN][kN], double V[kN][kN], double d[kN])
{
    double e[kN];
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) V[i][j] = A[i][j];
    tred2(V, d, e);
    tql2(V, d, e);
}

}  // namespace

void KSVMatrix3f::EigenDecompositionOfSymmetricMatrix(KSVVector3f* vectors, float* values) const
{
    const double A[kN][kN] = {{m0, m1, m2}, {m3, m4, m5}, {m6, m7, m8}};
    double V[kN][kN], d[kN];
    eigen_decomposition(A, V, d);
    for (int k = 0; k < kN; ++k) {
        values[k] = static_cast<float>(d[k]);
        vectors[k] = KSVVector3f{static_cast<float>(V[0][k]), static_cast<float>(V[1][k]), static_cast<float>(V[2][k])};
    }
}
