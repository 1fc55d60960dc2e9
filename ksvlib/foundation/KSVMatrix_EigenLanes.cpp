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
#include "ksvlib/foundation/KSVLanes.h"
#include "ksvlib/foundation/KSVMatrix.h"

namespace {

#if KSV_X86_TARGETS
constexpr int kN = 3;

// Four lanes, and two sets of four taken as one set of eight: every
// operation is done on both halves, so that two decompositions' chains of
// dependent roots and divisions overlap.
using Four = ksvlanes::Doubles4;
struct Eight
{
    using Q = ksvlanes::Doubles4;
    struct D
    {
        __m256d a, b;
    };
    using M = D;
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Set(double v) { return {Q::Set(v), Q::Set(v)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Load(const double* p) { return {Q::Load(p), Q::Load(p + 4)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static void Store(double* p, D v)
    {
        Q::Store(p, v.a);
        Q::Store(p + 4, v.b);
    }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Add(D x, D y) { return {Q::Add(x.a, y.a), Q::Add(x.b, y.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Sub(D x, D y) { return {Q::Sub(x.a, y.a), Q::Sub(x.b, y.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Mul(D x, D y) { return {Q::Mul(x.a, y.a), Q::Mul(x.b, y.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Div(D x, D y) { return {Q::Div(x.a, y.a), Q::Div(x.b, y.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Sqrt(D x) { return {Q::Sqrt(x.a), Q::Sqrt(x.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Max(D x, D y) { return {Q::Max(x.a, y.a), Q::Max(x.b, y.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Abs(D x) { return {Q::Abs(x.a), Q::Abs(x.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Neg(D x) { return {Q::Neg(x.a), Q::Neg(x.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M And(M x, M y) { return {Q::And(x.a, y.a), Q::And(x.b, y.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M AndNot(M m, M y) { return {Q::AndNot(m.a, y.a), Q::AndNot(m.b, y.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M Or(M x, M y) { return {Q::Or(x.a, y.a), Q::Or(x.b, y.b)}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M AllLanes() { return {Q::AllLanes(), Q::AllLanes()}; }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static D Pick(M m, D x, D y)
    {
        return {Q::Pick(m.a, x.a, y.a), Q::Pick(m.b, x.b, y.b)};
    }
    template <int P>
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static M Cmp(D x, D y)
    {
        return {Q::Cmp<P>(x.a, y.a), Q::Cmp<P>(x.b, y.b)};
    }
    KSV_TARGET_AVX KSV_ALWAYS_INLINE static bool Any(M m) { return Q::Any(Q::Or(m.a, m.b)); }
};

template <class L>
KSV_TARGET_AVX2 KSV_ALWAYS_INLINE typename L::D Hypot(typename L::D a, typename L::D b)
{
    return L::Sqrt(L::Add(L::Mul(a, a), L::Mul(b, b)));
}

template <class L>
struct Lanes
{
    using T = typename L::D;
    T V[kN][kN], d[kN], e[kN];
};

// The Householder reduction (tred2).
template <class L>
KSV_TARGET_AVX2 KSV_ALWAYS_INLINE void Tred2(Lanes<L>& S)
{
    using T = typename L::D;
    T(&V)[kN][kN] = S.V;
    T* d = S.d;
    T* e = S.e;
    const T zero = L::Set(0.0), one = L::Set(1.0);
    for (int j = 0; j < kN; ++j) d[j] = V[kN - 1][j];

    for (int i = kN - 1; i > 0; --i) {
        T scale = zero, h = zero;
        for (int k = 0; k < i; ++k) scale = L::Add(scale, L::Abs(d[k]));
        const T flat = L::template Cmp<_CMP_EQ_OQ>(scale, zero);
        // The side a zero scale takes, on copies.
        Lanes<L> Z = S;
        Z.e[i] = d[i - 1];
        for (int j = 0; j < i; ++j) {
            Z.d[j] = V[i - 1][j];
            Z.V[i][j] = zero;
            Z.V[j][i] = zero;
        }
        // The other side, in place.
        for (int k = 0; k < i; ++k) {
            d[k] = L::Div(d[k], scale);
            h = L::Add(h, L::Mul(d[k], d[k]));
        }
        T f = d[i - 1];
        T g = L::Sqrt(h);
        g = L::Pick(L::template Cmp<_CMP_GT_OQ>(f, zero), L::Neg(g), g);
        e[i] = L::Mul(scale, g);
        h = L::Sub(h, L::Mul(f, g));
        d[i - 1] = L::Sub(f, g);
        for (int j = 0; j < i; ++j) e[j] = zero;
        for (int j = 0; j < i; ++j) {
            f = d[j];
            V[j][i] = f;
            g = L::Add(e[j], L::Mul(V[j][j], f));
            for (int k = j + 1; k <= i - 1; ++k) {
                g = L::Add(g, L::Mul(V[k][j], d[k]));
                e[k] = L::Add(e[k], L::Mul(V[k][j], f));
            }
            e[j] = g;
        }
        f = zero;
        for (int j = 0; j < i; ++j) {
            e[j] = L::Div(e[j], h);
            f = L::Add(f, L::Mul(e[j], d[j]));
        }
        const T hh = L::Div(f, L::Add(h, h));
        for (int j = 0; j < i; ++j) e[j] = L::Sub(e[j], L::Mul(hh, d[j]));
        for (int j = 0; j < i; ++j) {
            f = d[j];
            g = e[j];
            for (int k = j; k <= i - 1; ++k) V[k][j] = L::Sub(V[k][j], L::Add(L::Mul(f, e[k]), L::Mul(g, d[k])));
            d[j] = V[i - 1][j];
            V[i][j] = zero;
        }
        // Each lane keeps its own side.
        for (int r = 0; r < kN; ++r) {
            d[r] = L::Pick(flat, Z.d[r], d[r]);
            e[r] = L::Pick(flat, Z.e[r], e[r]);
            for (int c = 0; c < kN; ++c) V[r][c] = L::Pick(flat, Z.V[r][c], V[r][c]);
        }
        d[i] = L::Pick(flat, zero, h);
    }

    // Accumulate the transformations.
    for (int i = 0; i < kN - 1; ++i) {
        V[kN - 1][i] = V[i][i];
        V[i][i] = one;
        const T h = d[i + 1];
        const T apply = L::template Cmp<_CMP_NEQ_UQ>(h, zero);
        T dk[kN], Vk[kN][kN];
        for (int k = 0; k <= i; ++k) dk[k] = L::Div(V[k][i + 1], h);
        for (int r = 0; r < kN; ++r)
            for (int c = 0; c < kN; ++c) Vk[r][c] = V[r][c];
        for (int j = 0; j <= i; ++j) {
            T g = zero;
            for (int k = 0; k <= i; ++k) g = L::Add(g, L::Mul(Vk[k][i + 1], Vk[k][j]));
            for (int k = 0; k <= i; ++k) Vk[k][j] = L::Sub(Vk[k][j], L::Mul(g, dk[k]));
        }
        for (int k = 0; k <= i; ++k) {
            d[k] = L::Pick(apply, dk[k], d[k]);
            for (int j = 0; j <= i; ++j) V[k][j] = L::Pick(apply, Vk[k][j], V[k][j]);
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
template <class L>
KSV_TARGET_AVX2 KSV_ALWAYS_INLINE void Tql2(Lanes<L>& S)
{
    using T = typename L::D;
    T(&V)[kN][kN] = S.V;
    T* d = S.d;
    T* e = S.e;
    const T zero = L::Set(0.0), one = L::Set(1.0), two = L::Set(2.0);
    for (int i = 1; i < kN; ++i) e[i - 1] = e[i];
    e[kN - 1] = zero;

    T f = zero, tst1 = zero;
    const T eps = L::Set(std::ldexp(1.0, -52));
    for (int l = 0; l < kN; ++l) {
        // tst1 never becomes a NaN (fmax keeps the number), so the maximum
        // instruction, which returns its second operand on a NaN, agrees.
        tst1 = L::Max(L::Add(L::Abs(d[l]), L::Abs(e[l])), tst1);
        const T limit = L::Mul(eps, tst1);
        // at[m]: the lanes whose search for a small subdiagonal element
        // stops at m.
        T at[kN], open = L::AllLanes();
        for (int m = 0; m < kN; ++m) at[m] = zero;
        for (int m = l; m < kN - 1; ++m) {
            at[m] = L::And(open, L::template Cmp<_CMP_LE_OQ>(L::Abs(e[m]), limit));
            open = L::AndNot(at[m], open);
        }
        at[kN - 1] = open;
        // The lanes that iterate: those whose m lies past l.
        T active = L::AndNot(at[l], L::AllLanes());
        for (int iter = 0; iter < 1000 && L::Any(active); ++iter) {
            const T g0 = d[l];
            T p = L::Div(L::Sub(d[l + 1], g0), L::Mul(two, e[l]));
            T r = Hypot<L>(p, one);
            r = L::Pick(L::template Cmp<_CMP_LT_OQ>(p, zero), L::Neg(r), r);
            const T dl = L::Div(e[l], L::Add(p, r));
            const T dl1 = L::Mul(e[l], L::Add(p, r));
            d[l] = L::Pick(active, dl, d[l]);
            d[l + 1] = L::Pick(active, dl1, d[l + 1]);
            const T h0 = L::Sub(g0, dl);
            for (int i = l + 2; i < kN; ++i) d[i] = L::Pick(active, L::Sub(d[i], h0), d[i]);
            f = L::Pick(active, L::Add(f, h0), f);

            p = zero;
            for (int m = l; m < kN; ++m) p = L::Pick(at[m], d[m], p);
            T c = one, c2 = one, c3 = one, s = zero, s2 = zero;
            const T el1 = e[l + 1];
            for (int i = kN - 2; i >= l; --i) {
                // The lanes whose m - 1 reaches down to i.
                T in = zero;
                for (int m = i + 1; m < kN; ++m) in = L::Or(in, at[m]);
                in = L::And(in, active);
                const T nc3 = c2, nc2 = c, ns2 = s;
                const T g = L::Mul(c, e[i]);
                const T hp = L::Mul(c, p);
                const T rr = Hypot<L>(p, e[i]);
                const T ei1 = L::Mul(s, rr);
                const T ns = L::Div(e[i], rr);
                const T nc = L::Div(p, rr);
                const T np = L::Sub(L::Mul(nc, d[i]), L::Mul(ns, g));
                const T di1 = L::Add(hp, L::Mul(ns, L::Add(L::Mul(nc, g), L::Mul(ns, d[i]))));
                e[i + 1] = L::Pick(in, ei1, e[i + 1]);
                d[i + 1] = L::Pick(in, di1, d[i + 1]);
                for (int k = 0; k < kN; ++k) {
                    const T hk = V[k][i + 1];
                    const T a = L::Add(L::Mul(ns, V[k][i]), L::Mul(nc, hk));
                    const T b = L::Sub(L::Mul(nc, V[k][i]), L::Mul(ns, hk));
                    V[k][i + 1] = L::Pick(in, a, V[k][i + 1]);
                    V[k][i] = L::Pick(in, b, V[k][i]);
                }
                c3 = L::Pick(in, nc3, c3);
                c2 = L::Pick(in, nc2, c2);
                s2 = L::Pick(in, ns2, s2);
                s = L::Pick(in, ns, s);
                c = L::Pick(in, nc, c);
                p = L::Pick(in, np, p);
            }
            p = L::Div(L::Mul(L::Mul(L::Mul(L::Mul(L::Neg(s), s2), c3), el1), e[l]), dl1);
            e[l] = L::Pick(active, L::Mul(s, p), e[l]);
            d[l] = L::Pick(active, L::Mul(c, p), d[l]);
            // A lane stops where the subdiagonal element is small (or not a number).
            active = L::And(active, L::template Cmp<_CMP_GT_OQ>(L::Abs(e[l]), limit));
        }
        d[l] = L::Add(d[l], f);
        e[l] = zero;
    }

    // Selection sort, ascending; columns of V follow.
    for (int i = 0; i < kN - 1; ++i) {
        T p = d[i];
        T pick[kN];
        for (int j = i + 1; j < kN; ++j) {
            const T less = L::template Cmp<_CMP_LT_OQ>(d[j], p);
            for (int q = i + 1; q < j; ++q) pick[q] = L::AndNot(less, pick[q]);
            pick[j] = less;
            p = L::Pick(less, d[j], p);
        }
        for (int k = i + 1; k < kN; ++k) {
            d[k] = L::Pick(pick[k], d[i], d[k]);
            for (int j = 0; j < kN; ++j) {
                const T t = V[j][i];
                V[j][i] = L::Pick(pick[k], V[j][k], t);
                V[j][k] = L::Pick(pick[k], t, V[j][k]);
            }
        }
        d[i] = p;
    }
}

// N decompositions on the lanes of L (four or eight).
template <class L, int N>
KSV_TARGET_AVX2 KSV_ALWAYS_INLINE void Decompose(const KSVMatrix3f* const matrices[], KSVVector3f vectors[][3],
                                                  float values[][3])
{
    Lanes<L> S;
    for (int r = 0; r < kN; ++r)
        for (int c = 0; c < kN; ++c) {
            double a[N];
            for (int lane = 0; lane < N; ++lane) a[lane] = (&matrices[lane]->m0)[r * kN + c];
            S.V[r][c] = L::Load(a);
        }
    Tred2(S);
    Tql2(S);
    double d[kN][N], V[kN][kN][N];
    for (int k = 0; k < kN; ++k) {
        L::Store(d[k], S.d[k]);
        for (int r = 0; r < kN; ++r) L::Store(V[r][k], S.V[r][k]);
    }
    for (int lane = 0; lane < N; ++lane)
        for (int k = 0; k < kN; ++k) {
            values[lane][k] = static_cast<float>(d[k][lane]);
            vectors[lane][k] = KSVVector3f{static_cast<float>(V[0][k][lane]), static_cast<float>(V[1][k][lane]),
                                           static_cast<float>(V[2][k][lane])};
        }
}

KSV_TARGET_AVX2 void Decompose4(const KSVMatrix3f* const matrices[4], KSVVector3f vectors[4][3],
                                float values[4][3])
{
    Decompose<Four, 4>(matrices, vectors, values);
}
KSV_TARGET_AVX2 void Decompose8(const KSVMatrix3f* const matrices[8], KSVVector3f vectors[8][3],
                                float values[8][3])
{
    Decompose<Eight, 8>(matrices, vectors, values);
}
// The same instructions given the 32 vector registers of AVX-512: eight
// lanes' values fit in them, where with 16 they spill to the stack.
KSV_TARGET_AVX512 void Decompose8Wide(const KSVMatrix3f* const matrices[8],
                                      KSVVector3f vectors[8][3], float values[8][3])
{
    Decompose<Eight, 8>(matrices, vectors, values);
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
