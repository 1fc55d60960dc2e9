// Four eigen decompositions of symmetric 3x3 matrices side by side: the
// Householder reduction and the implicit QL iterations of
// KSVMatrix_Eigen.cpp, each lane doing that road's operations in its order.
// A branch of the plain road becomes a mask: both sides are computed and
// each lane keeps the side its own test takes, and a lane whose QL
// iterations have ended keeps its values while the others go on. The
// decomposition is a chain of dependent roots and divisions, so four chains
// side by side take little longer than one.
#include <cmath>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define KSV_EIGEN_LANES 1
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMatrix.h"

namespace {

#if KSV_EIGEN_LANES
constexpr int kN = 3;

#define KSV_LANES __attribute__((target("avx2"), always_inline)) inline

// a where the mask is set, else b.
KSV_LANES __m256d Sel(__m256d mask, __m256d a, __m256d b) { return _mm256_blendv_pd(b, a, mask); }
KSV_LANES __m256d Abs(__m256d a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
KSV_LANES __m256d Neg(__m256d a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }
KSV_LANES __m256d Add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
KSV_LANES __m256d Sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
KSV_LANES __m256d Mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
KSV_LANES __m256d Div(__m256d a, __m256d b) { return _mm256_div_pd(a, b); }
KSV_LANES __m256d Hypot(__m256d a, __m256d b) { return _mm256_sqrt_pd(Add(Mul(a, a), Mul(b, b))); }
KSV_LANES bool Any(__m256d mask) { return _mm256_movemask_pd(mask) != 0; }

struct Lanes
{
    __m256d V[kN][kN], d[kN], e[kN];
};

// The Householder reduction (tred2).
__attribute__((target("avx2"))) void Tred2(Lanes& L)
{
    __m256d(&V)[kN][kN] = L.V;
    __m256d* d = L.d;
    __m256d* e = L.e;
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    for (int j = 0; j < kN; ++j) d[j] = V[kN - 1][j];

    for (int i = kN - 1; i > 0; --i) {
        __m256d scale = zero, h = zero;
        for (int k = 0; k < i; ++k) scale = Add(scale, Abs(d[k]));
        const __m256d flat = _mm256_cmp_pd(scale, zero, _CMP_EQ_OQ);
        // The side a zero scale takes, on copies.
        Lanes Z = L;
        Z.e[i] = d[i - 1];
        for (int j = 0; j < i; ++j) {
            Z.d[j] = V[i - 1][j];
            Z.V[i][j] = zero;
            Z.V[j][i] = zero;
        }
        // The other side, in place.
        for (int k = 0; k < i; ++k) {
            d[k] = Div(d[k], scale);
            h = Add(h, Mul(d[k], d[k]));
        }
        __m256d f = d[i - 1];
        __m256d g = _mm256_sqrt_pd(h);
        g = Sel(_mm256_cmp_pd(f, zero, _CMP_GT_OQ), Neg(g), g);
        e[i] = Mul(scale, g);
        h = Sub(h, Mul(f, g));
        d[i - 1] = Sub(f, g);
        for (int j = 0; j < i; ++j) e[j] = zero;
        for (int j = 0; j < i; ++j) {
            f = d[j];
            V[j][i] = f;
            g = Add(e[j], Mul(V[j][j], f));
            for (int k = j + 1; k <= i - 1; ++k) {
                g = Add(g, Mul(V[k][j], d[k]));
                e[k] = Add(e[k], Mul(V[k][j], f));
            }
            e[j] = g;
        }
        f = zero;
        for (int j = 0; j < i; ++j) {
            e[j] = Div(e[j], h);
            f = Add(f, Mul(e[j], d[j]));
        }
        const __m256d hh = Div(f, Add(h, h));
        for (int j = 0; j < i; ++j) e[j] = Sub(e[j], Mul(hh, d[j]));
        for (int j = 0; j < i; ++j) {
            f = d[j];
            g = e[j];
            for (int k = j; k <= i - 1; ++k) V[k][j] = Sub(V[k][j], Add(Mul(f, e[k]), Mul(g, d[k])));
            d[j] = V[i - 1][j];
            V[i][j] = zero;
        }
        // Each lane keeps its own side.
        for (int r = 0; r < kN; ++r) {
            d[r] = Sel(flat, Z.d[r], d[r]);
            e[r] = Sel(flat, Z.e[r], e[r]);
            for (int c = 0; c < kN; ++c) V[r][c] = Sel(flat, Z.V[r][c], V[r][c]);
        }
        d[i] = Sel(flat, zero, h);
    }

    // Accumulate the transformations.
    for (int i = 0; i < kN - 1; ++i) {
        V[kN - 1][i] = V[i][i];
        V[i][i] = one;
        const __m256d h = d[i + 1];
        const __m256d apply = _mm256_cmp_pd(h, zero, _CMP_NEQ_UQ);
        __m256d dk[kN], Vk[kN][kN];
        for (int k = 0; k <= i; ++k) dk[k] = Div(V[k][i + 1], h);
        for (int r = 0; r < kN; ++r)
            for (int c = 0; c < kN; ++c) Vk[r][c] = V[r][c];
        for (int j = 0; j <= i; ++j) {
            __m256d g = zero;
            for (int k = 0; k <= i; ++k) g = Add(g, Mul(Vk[k][i + 1], Vk[k][j]));
            for (int k = 0; k <= i; ++k) Vk[k][j] = Sub(Vk[k][j], Mul(g, dk[k]));
        }
        for (int k = 0; k <= i; ++k) {
            d[k] = Sel(apply, dk[k], d[k]);
            for (int j = 0; j <= i; ++j) V[k][j] = Sel(apply, Vk[k][j], V[k][j]);
        }
        for (int k = 0; k <= i; ++k) V[k][i + 1] = zero;
    }
    for (int j = 0; j < kN; ++j) {
        d[j] = V[kN - 1][j];
        V[kN - 1][j] = zero;
    }
    V[kN - 1][kN - 1] = one;
    e[0] = zero;
}

// The implicit QL iterations (tql2) and the ascending sort.
__attribute__((target("avx2"))) void Tql2(Lanes& L)
{
    __m256d(&V)[kN][kN] = L.V;
    __m256d* d = L.d;
    __m256d* e = L.e;
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0);
    for (int i = 1; i < kN; ++i) e[i - 1] = e[i];
    e[kN - 1] = zero;

    __m256d f = zero, tst1 = zero;
    const __m256d eps = _mm256_set1_pd(std::ldexp(1.0, -52));
    for (int l = 0; l < kN; ++l) {
        // tst1 never becomes a NaN (fmax keeps the number), so the maximum
        // instruction, which returns its second operand on a NaN, agrees.
        tst1 = _mm256_max_pd(Add(Abs(d[l]), Abs(e[l])), tst1);
        const __m256d limit = Mul(eps, tst1);
        // at[m]: the lanes whose search for a small subdiagonal element
        // stops at m.
        __m256d at[kN], open = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        for (int m = 0; m < kN; ++m) at[m] = zero;
        for (int m = l; m < kN - 1; ++m) {
            at[m] = _mm256_and_pd(open, _mm256_cmp_pd(Abs(e[m]), limit, _CMP_LE_OQ));
            open = _mm256_andnot_pd(at[m], open);
        }
        at[kN - 1] = open;
        // The lanes that iterate: those whose m lies past l.
        __m256d active = _mm256_andnot_pd(at[l], _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
        for (int iter = 0; iter < 1000 && Any(active); ++iter) {
            const __m256d g0 = d[l];
            __m256d p = Div(Sub(d[l + 1], g0), Mul(two, e[l]));
            __m256d r = Hypot(p, one);
            r = Sel(_mm256_cmp_pd(p, zero, _CMP_LT_OQ), Neg(r), r);
            const __m256d dl = Div(e[l], Add(p, r));
            const __m256d dl1 = Mul(e[l], Add(p, r));
            d[l] = Sel(active, dl, d[l]);
            d[l + 1] = Sel(active, dl1, d[l + 1]);
            const __m256d h0 = Sub(g0, dl);
            for (int i = l + 2; i < kN; ++i) d[i] = Sel(active, Sub(d[i], h0), d[i]);
            f = Sel(active, Add(f, h0), f);

            p = zero;
            for (int m = l; m < kN; ++m) p = Sel(at[m], d[m], p);
            __m256d c = one, c2 = one, c3 = one, s = zero, s2 = zero;
            const __m256d el1 = e[l + 1];
            for (int i = kN - 2; i >= l; --i) {
                // The lanes whose m - 1 reaches down to i.
                __m256d in = zero;
                for (int m = i + 1; m < kN; ++m) in = _mm256_or_pd(in, at[m]);
                in = _mm256_and_pd(in, active);
                const __m256d nc3 = c2, nc2 = c, ns2 = s;
                const __m256d g = Mul(c, e[i]);
                const __m256d hp = Mul(c, p);
                const __m256d rr = Hypot(p, e[i]);
                const __m256d ei1 = Mul(s, rr);
                const __m256d ns = Div(e[i], rr);
                const __m256d nc = Div(p, rr);
                const __m256d np = Sub(Mul(nc, d[i]), Mul(ns, g));
                const __m256d di1 = Add(hp, Mul(ns, Add(Mul(nc, g), Mul(ns, d[i]))));
                e[i + 1] = Sel(in, ei1, e[i + 1]);
                d[i + 1] = Sel(in, di1, d[i + 1]);
                for (int k = 0; k < kN; ++k) {
                    const __m256d hk = V[k][i + 1];
                    const __m256d a = Add(Mul(ns, V[k][i]), Mul(nc, hk));
                    const __m256d b = Sub(Mul(nc, V[k][i]), Mul(ns, hk));
                    V[k][i + 1] = Sel(in, a, V[k][i + 1]);
                    V[k][i] = Sel(in, b, V[k][i]);
                }
                c3 = Sel(in, nc3, c3);
                c2 = Sel(in, nc2, c2);
                s2 = Sel(in, ns2, s2);
                s = Sel(in, ns, s);
                c = Sel(in, nc, c);
                p = Sel(in, np, p);
            }
            p = Div(Mul(Mul(Mul(Mul(Neg(s), s2), c3), el1), e[l]), dl1);
            e[l] = Sel(active, Mul(s, p), e[l]);
            d[l] = Sel(active, Mul(c, p), d[l]);
            // A lane stops where the subdiagonal element is small (or not a number).
            active = _mm256_and_pd(active, _mm256_cmp_pd(Abs(e[l]), limit, _CMP_GT_OQ));
        }
        d[l] = Add(d[l], f);
        e[l] = zero;
    }

    // Selection sort, ascending; columns of V follow.
    for (int i = 0; i < kN - 1; ++i) {
        __m256d p = d[i];
        __m256d pick[kN];
        for (int j = i + 1; j < kN; ++j) {
            const __m256d less = _mm256_cmp_pd(d[j], p, _CMP_LT_OQ);
            for (int q = i + 1; q < j; ++q) pick[q] = _mm256_andnot_pd(less, pick[q]);
            pick[j] = less;
            p = Sel(less, d[j], p);
        }
        for (int k = i + 1; k < kN; ++k) {
            d[k] = Sel(pick[k], d[i], d[k]);
            for (int j = 0; j < kN; ++j) {
                const __m256d t = V[j][i];
                V[j][i] = Sel(pick[k], V[j][k], t);
                V[j][k] = Sel(pick[k], t, V[j][k]);
            }
        }
        d[i] = p;
    }
}

__attribute__((target("avx2"))) void Decompose4(const KSVMatrix3f* const matrices[4], KSVVector3f vectors[4][3],
                                               float values[4][3])
{
    Lanes L;
    float a[4][kN * kN];
    for (int lane = 0; lane < 4; ++lane) {
        const KSVMatrix3f& m = *matrices[lane];
        const float row[kN * kN] = {m.m0, m.m1, m.m2, m.m3, m.m4, m.m5, m.m6, m.m7, m.m8};
        for (int k = 0; k < kN * kN; ++k) a[lane][k] = row[k];
    }
    for (int r = 0; r < kN; ++r)
        for (int c = 0; c < kN; ++c) {
            const int k = r * kN + c;
            L.V[r][c] = _mm256_setr_pd(a[0][k], a[1][k], a[2][k], a[3][k]);
        }
    Tred2(L);
    Tql2(L);
    alignas(32) double d[kN][4], V[kN][kN][4];
    for (int k = 0; k < kN; ++k) {
        _mm256_store_pd(d[k], L.d[k]);
        for (int r = 0; r < kN; ++r) _mm256_store_pd(V[r][k], L.V[r][k]);
    }
    for (int lane = 0; lane < 4; ++lane)
        for (int k = 0; k < kN; ++k) {
            values[lane][k] = static_cast<float>(d[k][lane]);
            vectors[lane][k] = KSVVector3f{static_cast<float>(V[0][k][lane]), static_cast<float>(V[1][k][lane]),
                                           static_cast<float>(V[2][k][lane])};
        }
}
#endif

}  // namespace

void ksvmatrix::EigenDecompositions4(const KSVMatrix3f* const matrices[4], KSVVector3f vectors[4][3],
                                     float values[4][3])
{
#if KSV_EIGEN_LANES
    if (ksvcpu::HasAvx2()) {
        Decompose4(matrices, vectors, values);
        return;
    }
#endif
    for (int lane = 0; lane < 4; ++lane) matrices[lane]->EigenDecompositionOfSymmetricMatrix(vectors[lane], values[lane]);
}
