// Four or eight eigen decompositions of symmetric 3x3 matrices side by side:
// the Householder reduction and the implicit QL iterations of
// KSVMatrix_Eigen.cpp, each lane doing that road's operations in its order.
// A branch of the plain road becomes a mask: both sides are computed and
// each lane keeps the side its own test takes, and a lane whose QL
// iterations have ended keeps its values while the others go on. The
// decomposition is a chain of dependent roots and divisions, so four chains
// side by side take little longer than one, and two such sets of four,
// interleaved, little longer than one set.
#include <cmath>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMatrix.h"

namespace {

#if KSV_X86_TARGETS
constexpr int kN = 3;

#define KSV_LANES __attribute__((target("avx2"), always_inline)) inline

// Two sets of four lanes taken as one set of eight: every operation is done
// on both halves, so that two decompositions' chains of dependent roots and
// divisions overlap.
struct Pair
{
    __m256d a, b;
};

// The operations the decomposition uses, on four lanes and on eight.
KSV_LANES __m256d Add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
KSV_LANES __m256d Sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
KSV_LANES __m256d Mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
KSV_LANES __m256d Div(__m256d a, __m256d b) { return _mm256_div_pd(a, b); }
KSV_LANES __m256d And(__m256d a, __m256d b) { return _mm256_and_pd(a, b); }
KSV_LANES __m256d AndNot(__m256d a, __m256d b) { return _mm256_andnot_pd(a, b); }
KSV_LANES __m256d Or(__m256d a, __m256d b) { return _mm256_or_pd(a, b); }
KSV_LANES __m256d Xor(__m256d a, __m256d b) { return _mm256_xor_pd(a, b); }
KSV_LANES __m256d Max(__m256d a, __m256d b) { return _mm256_max_pd(a, b); }
KSV_LANES __m256d Sqrt(__m256d a) { return _mm256_sqrt_pd(a); }
// a where the mask is set, else b.
KSV_LANES __m256d Sel(__m256d mask, __m256d a, __m256d b) { return _mm256_blendv_pd(b, a, mask); }
template <int P>
KSV_LANES __m256d Cmp(__m256d a, __m256d b)
{
    return _mm256_cmp_pd(a, b, P);
}
KSV_LANES bool Any(__m256d mask) { return _mm256_movemask_pd(mask) != 0; }
KSV_LANES void Set(__m256d& to, double v) { to = _mm256_set1_pd(v); }

KSV_LANES Pair Add(Pair x, Pair y) { return {Add(x.a, y.a), Add(x.b, y.b)}; }
KSV_LANES Pair Sub(Pair x, Pair y) { return {Sub(x.a, y.a), Sub(x.b, y.b)}; }
KSV_LANES Pair Mul(Pair x, Pair y) { return {Mul(x.a, y.a), Mul(x.b, y.b)}; }
KSV_LANES Pair Div(Pair x, Pair y) { return {Div(x.a, y.a), Div(x.b, y.b)}; }
KSV_LANES Pair And(Pair x, Pair y) { return {And(x.a, y.a), And(x.b, y.b)}; }
KSV_LANES Pair AndNot(Pair x, Pair y) { return {AndNot(x.a, y.a), AndNot(x.b, y.b)}; }
KSV_LANES Pair Or(Pair x, Pair y) { return {Or(x.a, y.a), Or(x.b, y.b)}; }
KSV_LANES Pair Xor(Pair x, Pair y) { return {Xor(x.a, y.a), Xor(x.b, y.b)}; }
KSV_LANES Pair Max(Pair x, Pair y) { return {Max(x.a, y.a), Max(x.b, y.b)}; }
KSV_LANES Pair Sqrt(Pair x) { return {Sqrt(x.a), Sqrt(x.b)}; }
KSV_LANES Pair Sel(Pair mask, Pair x, Pair y) { return {Sel(mask.a, x.a, y.a), Sel(mask.b, x.b, y.b)}; }
template <int P>
KSV_LANES Pair Cmp(Pair x, Pair y)
{
    return {Cmp<P>(x.a, y.a), Cmp<P>(x.b, y.b)};
}
KSV_LANES bool Any(Pair mask) { return _mm256_movemask_pd(_mm256_or_pd(mask.a, mask.b)) != 0; }
KSV_LANES void Set(Pair& to, double v) { to.a = to.b = _mm256_set1_pd(v); }

template <typename T>
KSV_LANES T All(double v)
{
    T t;
    Set(t, v);
    return t;
}
// Every bit set: the mask of all lanes.
template <typename T>
KSV_LANES T AllLanes()
{
    T t;
    Set(t, 0.0);
    return Cmp<_CMP_EQ_OQ>(t, t);
}
template <typename T>
KSV_LANES T Abs(T a)
{
    return AndNot(All<T>(-0.0), a);
}
template <typename T>
KSV_LANES T Neg(T a)
{
    return Xor(All<T>(-0.0), a);
}
template <typename T>
KSV_LANES T Hypot(T a, T b)
{
    return Sqrt(Add(Mul(a, a), Mul(b, b)));
}

template <typename T>
struct Lanes
{
    T V[kN][kN], d[kN], e[kN];
};

// The Householder reduction (tred2).
template <typename T>
KSV_LANES void Tred2(Lanes<T>& L)
{
    T(&V)[kN][kN] = L.V;
    T* d = L.d;
    T* e = L.e;
    const T zero = All<T>(0.0), one = All<T>(1.0);
    for (int j = 0; j < kN; ++j) d[j] = V[kN - 1][j];

    for (int i = kN - 1; i > 0; --i) {
        T scale = zero, h = zero;
        for (int k = 0; k < i; ++k) scale = Add(scale, Abs(d[k]));
        const T flat = Cmp<_CMP_EQ_OQ>(scale, zero);
        // The side a zero scale takes, on copies.
        Lanes<T> Z = L;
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
        T f = d[i - 1];
        T g = Sqrt(h);
        g = Sel(Cmp<_CMP_GT_OQ>(f, zero), Neg(g), g);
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
        const T hh = Div(f, Add(h, h));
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
        const T h = d[i + 1];
        const T apply = Cmp<_CMP_NEQ_UQ>(h, zero);
        T dk[kN], Vk[kN][kN];
        for (int k = 0; k <= i; ++k) dk[k] = Div(V[k][i + 1], h);
        for (int r = 0; r < kN; ++r)
            for (int c = 0; c < kN; ++c) Vk[r][c] = V[r][c];
        for (int j = 0; j <= i; ++j) {
            T g = zero;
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
template <typename T>
KSV_LANES void Tql2(Lanes<T>& L)
{
    T(&V)[kN][kN] = L.V;
    T* d = L.d;
    T* e = L.e;
    const T zero = All<T>(0.0), one = All<T>(1.0), two = All<T>(2.0);
    for (int i = 1; i < kN; ++i) e[i - 1] = e[i];
    e[kN - 1] = zero;

    T f = zero, tst1 = zero;
    const T eps = All<T>(std::ldexp(1.0, -52));
    for (int l = 0; l < kN; ++l) {
        // tst1 never becomes a NaN (fmax keeps the number), so the maximum
        // instruction, which returns its second operand on a NaN, agrees.
        tst1 = Max(Add(Abs(d[l]), Abs(e[l])), tst1);
        const T limit = Mul(eps, tst1);
        // at[m]: the lanes whose search for a small subdiagonal element
        // stops at m.
        T at[kN], open = AllLanes<T>();
        for (int m = 0; m < kN; ++m) at[m] = zero;
        for (int m = l; m < kN - 1; ++m) {
            at[m] = And(open, Cmp<_CMP_LE_OQ>(Abs(e[m]), limit));
            open = AndNot(at[m], open);
        }
        at[kN - 1] = open;
        // The lanes that iterate: those whose m lies past l.
        T active = AndNot(at[l], AllLanes<T>());
        for (int iter = 0; iter < 1000 && Any(active); ++iter) {
            const T g0 = d[l];
            T p = Div(Sub(d[l + 1], g0), Mul(two, e[l]));
            T r = Hypot(p, one);
            r = Sel(Cmp<_CMP_LT_OQ>(p, zero), Neg(r), r);
            const T dl = Div(e[l], Add(p, r));
            const T dl1 = Mul(e[l], Add(p, r));
            d[l] = Sel(active, dl, d[l]);
            d[l + 1] = Sel(active, dl1, d[l + 1]);
            const T h0 = Sub(g0, dl);
            for (int i = l + 2; i < kN; ++i) d[i] = Sel(active, Sub(d[i], h0), d[i]);
            f = Sel(active, Add(f, h0), f);

            p = zero;
            for (int m = l; m < kN; ++m) p = Sel(at[m], d[m], p);
            T c = one, c2 = one, c3 = one, s = zero, s2 = zero;
            const T el1 = e[l + 1];
            for (int i = kN - 2; i >= l; --i) {
                // The lanes whose m - 1 reaches down to i.
                T in = zero;
                for (int m = i + 1; m < kN; ++m) in = Or(in, at[m]);
                in = And(in, active);
                const T nc3 = c2, nc2 = c, ns2 = s;
                const T g = Mul(c, e[i]);
                const T hp = Mul(c, p);
                const T rr = Hypot(p, e[i]);
                const T ei1 = Mul(s, rr);
                const T ns = Div(e[i], rr);
                const T nc = Div(p, rr);
                const T np = Sub(Mul(nc, d[i]), Mul(ns, g));
                const T di1 = Add(hp, Mul(ns, Add(Mul(nc, g), Mul(ns, d[i]))));
                e[i + 1] = Sel(in, ei1, e[i + 1]);
                d[i + 1] = Sel(in, di1, d[i + 1]);
                for (int k = 0; k < kN; ++k) {
                    const T hk = V[k][i + 1];
                    const T a = Add(Mul(ns, V[k][i]), Mul(nc, hk));
                    const T b = Sub(Mul(nc, V[k][i]), Mul(ns, hk));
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
            active = And(active, Cmp<_CMP_GT_OQ>(Abs(e[l]), limit));
        }
        d[l] = Add(d[l], f);
        e[l] = zero;
    }

    // Selection sort, ascending; columns of V follow.
    for (int i = 0; i < kN - 1; ++i) {
        T p = d[i];
        T pick[kN];
        for (int j = i + 1; j < kN; ++j) {
            const T less = Cmp<_CMP_LT_OQ>(d[j], p);
            for (int q = i + 1; q < j; ++q) pick[q] = AndNot(less, pick[q]);
            pick[j] = less;
            p = Sel(less, d[j], p);
        }
        for (int k = i + 1; k < kN; ++k) {
            d[k] = Sel(pick[k], d[i], d[k]);
            for (int j = 0; j < kN; ++j) {
                const T t = V[j][i];
                V[j][i] = Sel(pick[k], V[j][k], t);
                V[j][k] = Sel(pick[k], t, V[j][k]);
            }
        }
        d[i] = p;
    }
}

KSV_LANES void Load(__m256d& t, const double* v) { t = _mm256_loadu_pd(v); }
KSV_LANES void Load(Pair& t, const double* v) { t = {_mm256_loadu_pd(v), _mm256_loadu_pd(v + 4)}; }
KSV_LANES void Store(double* v, __m256d t) { _mm256_storeu_pd(v, t); }
KSV_LANES void Store(double* v, Pair t)
{
    _mm256_storeu_pd(v, t.a);
    _mm256_storeu_pd(v + 4, t.b);
}

// N decompositions on lanes of type T (four or eight).
template <typename T, int N>
KSV_LANES void Decompose(const KSVMatrix3f* const matrices[], KSVVector3f vectors[][3], float values[][3])
{
    Lanes<T> L;
    for (int r = 0; r < kN; ++r)
        for (int c = 0; c < kN; ++c) {
            double a[N];
            for (int lane = 0; lane < N; ++lane) a[lane] = (&matrices[lane]->m0)[r * kN + c];
            Load(L.V[r][c], a);
        }
    Tred2(L);
    Tql2(L);
    double d[kN][N], V[kN][kN][N];
    for (int k = 0; k < kN; ++k) {
        Store(d[k], L.d[k]);
        for (int r = 0; r < kN; ++r) Store(V[r][k], L.V[r][k]);
    }
    for (int lane = 0; lane < N; ++lane)
        for (int k = 0; k < kN; ++k) {
            values[lane][k] = static_cast<float>(d[k][lane]);
            vectors[lane][k] = KSVVector3f{static_cast<float>(V[0][k][lane]), static_cast<float>(V[1][k][lane]),
                                           static_cast<float>(V[2][k][lane])};
        }
}

__attribute__((target("avx2"))) void Decompose4(const KSVMatrix3f* const matrices[4], KSVVector3f vectors[4][3],
                                                float values[4][3])
{
    Decompose<__m256d, 4>(matrices, vectors, values);
}
__attribute__((target("avx2"))) void Decompose8(const KSVMatrix3f* const matrices[8], KSVVector3f vectors[8][3],
                                                float values[8][3])
{
    Decompose<Pair, 8>(matrices, vectors, values);
}
// The same instructions given the 32 vector registers of AVX-512: eight
// lanes' values fit in them, where with 16 they spill to the stack.
__attribute__((target("avx2,avx512f,avx512vl"))) void Decompose8Wide(const KSVMatrix3f* const matrices[8],
                                                                     KSVVector3f vectors[8][3], float values[8][3])
{
    Decompose<Pair, 8>(matrices, vectors, values);
}
#endif

}  // namespace

void ksvmatrix::EigenDecompositions4(const KSVMatrix3f* const matrices[4], KSVVector3f vectors[4][3],
                                     float values[4][3])
{
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx2)) {
        Decompose4(matrices, vectors, values);
        return;
    }
#endif
    for (int lane = 0; lane < 4; ++lane) matrices[lane]->EigenDecompositionOfSymmetricMatrix(vectors[lane], values[lane]);
}

void ksvmatrix::EigenDecompositions8(const KSVMatrix3f* const matrices[8], KSVVector3f vectors[8][3],
                                     float values[8][3])
{
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx512)) {
        Decompose8Wide(matrices, vectors, values);
        return;
    }
    if (ksvcpu::Road(ksvcpu::kAvx2)) {
        Decompose8(matrices, vectors, values);
        return;
    }
#endif
    for (int lane = 0; lane < 8; ++lane) matrices[lane]->EigenDecompositionOfSymmetricMatrix(vectors[lane], values[lane]);
}
