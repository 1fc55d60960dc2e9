// The point-triangle distance four triangles at a time. Every case of the
// one-triangle search is worked out in every lane and the lane's own case
// picked by masks: each lane runs the same float operations in the same
// order as the one-triangle code, so results match it bit for bit (the
// build contracts no multiply-adds).
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVMath.h"

#if defined(__SSE2__)
namespace {

using F4 = __m128;

inline F4 Add(F4 a, F4 b) { return _mm_add_ps(a, b); }
inline F4 Sub(F4 a, F4 b) { return _mm_sub_ps(a, b); }
inline F4 Mul(F4 a, F4 b) { return _mm_mul_ps(a, b); }
inline F4 Div(F4 a, F4 b) { return _mm_div_ps(a, b); }
// m ? a : b, lane by lane (m all ones or all zeros).
inline F4 Pick(F4 m, F4 a, F4 b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
inline F4 And(F4 a, F4 b) { return _mm_and_ps(a, b); }
inline F4 Or(F4 a, F4 b) { return _mm_or_ps(a, b); }
inline F4 AndNot(F4 notThis, F4 b) { return _mm_andnot_ps(notThis, b); }

struct V4
{
    F4 x, y, z;
};

V4 Load(const KSVVector3f* const v[4])
{
    return {_mm_setr_ps(v[0]->x, v[1]->x, v[2]->x, v[3]->x), _mm_setr_ps(v[0]->y, v[1]->y, v[2]->y, v[3]->y),
            _mm_setr_ps(v[0]->z, v[1]->z, v[2]->z, v[3]->z)};
}
inline V4 Sub(const V4& a, const V4& b) { return {Sub(a.x, b.x), Sub(a.y, b.y), Sub(a.z, b.z)}; }
inline F4 Dot(const V4& a, const V4& b) { return Add(Add(Mul(a.x, b.x), Mul(a.y, b.y)), Mul(a.z, b.z)); }

// One lane's outcome: the weights of b and c and the squared distance.
struct Outcome
{
    F4 s, t, sq;
};

}  // namespace
#endif

void KSVMath::GetSquareDistancesBetweenPointAndTriangles4(const KSVVector3f& p, const KSVVector3f* const a[4],
                                                          const KSVVector3f* const b[4],
                                                          const KSVVector3f* const c[4], float sq[4],
                                                          KSVVector3f barycentric[4])
{
#if defined(__SSE2__)
    const F4 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
    const F4 sign = _mm_set1_ps(-0.0f);
    const V4 A = Load(a), B = Load(b), C = Load(c);
    const V4 P{_mm_set1_ps(p.x), _mm_set1_ps(p.y), _mm_set1_ps(p.z)};
    const V4 e0 = Sub(B, A), e1 = Sub(C, A);
    const F4 a00 = Dot(e0, e0), a11 = Dot(e1, e1);
    const F4 degenerate = Or(_mm_cmple_ps(a00, zero), _mm_cmple_ps(a11, zero));
    const V4 dv = Sub(A, P);
    const F4 a01 = Dot(e0, e1);
    const F4 b0 = Dot(dv, e0), b1 = Dot(dv, e1), k0 = Dot(dv, dv);
    const F4 det = _mm_andnot_ps(sign, Sub(Mul(a00, a11), Mul(a01, a01)));
    const F4 s = Sub(Mul(a01, b1), Mul(a11, b0));
    const F4 t = Sub(Mul(a01, b0), Mul(a00, b1));

    const auto quad = [&](F4 ss, F4 tt) {
        return Add(Add(Mul(ss, Add(Add(Mul(a00, ss), Mul(a01, tt)), Mul(two, b0))),
                       Mul(tt, Add(Add(Mul(a01, ss), Mul(a11, tt)), Mul(two, b1)))),
                   k0);
    };
    // The end of an edge: axx + 2 bx + k0.
    const auto end = [&](F4 axx, F4 bx) { return Add(Add(axx, Mul(two, bx)), k0); };
    // On an edge from a, x free and y = 0; x and sq.
    const auto edge = [&](F4 axx, F4 bx, F4& x, F4& out) {
        const F4 nbx = _mm_xor_ps(bx, sign);
        const F4 atA = _mm_cmpge_ps(bx, zero), atEnd = _mm_cmpge_ps(nbx, axx);
        const F4 xm = Div(nbx, axx);
        x = Pick(atA, zero, Pick(atEnd, one, xm));
        out = Pick(atA, k0, Pick(atEnd, end(axx, bx), Add(Mul(bx, xm), k0)));
    };
    const F4 denom = Add(Sub(a00, Mul(two, a01)), a11);
    // On edge bc at x = num / denom, held at x = 1; xIsS says which of s
    // and t is x.
    const auto edgeBC = [&](F4 axx, F4 bx, F4 num, bool xIsS) {
        const F4 atEnd = _mm_cmpge_ps(num, denom);
        const F4 xm = Div(num, denom), ym = Sub(one, xm);
        const F4 sm = xIsS ? xm : ym, tm = xIsS ? ym : xm;
        const F4 x = Pick(atEnd, one, xm), y = Pick(atEnd, zero, ym);
        return Outcome{xIsS ? x : y, xIsS ? y : x, Pick(atEnd, end(axx, bx), quad(sm, tm))};
    };
    // Beyond the edge where x < 0.
    const auto beyond = [&](F4 axx, F4 bx, F4 ayy, F4 by, bool xIsS) {
        const F4 u0 = Add(a01, bx), u1 = Add(ayy, by);
        const F4 toBC = _mm_cmpgt_ps(u1, u0);
        const Outcome bc = edgeBC(axx, bx, Sub(u1, u0), xIsS);
        const F4 atEnd = _mm_cmple_ps(u1, zero), atA = _mm_cmpge_ps(by, zero);
        const F4 ym = Div(_mm_xor_ps(by, sign), ayy);
        const F4 y = Pick(atEnd, one, Pick(atA, zero, ym));
        const F4 ySq = Pick(atEnd, end(ayy, by), Pick(atA, k0, Add(Mul(by, ym), k0)));
        const F4 x = Pick(toBC, xIsS ? bc.s : bc.t, zero);
        const F4 yy = Pick(toBC, xIsS ? bc.t : bc.s, y);
        return Outcome{xIsS ? x : yy, xIsS ? yy : x, Pick(toBC, bc.sq, ySq)};
    };

    // Inside the wedge of a (s + t <= det): the face, or an edge from a.
    const F4 inWedge = _mm_cmple_ps(Add(s, t), det);
    const F4 sAbove = _mm_cmpge_ps(s, zero), tAbove = _mm_cmpge_ps(t, zero);
    const F4 sBelow = _mm_cmplt_ps(s, zero), tBelow = _mm_cmplt_ps(t, zero);
    const F4 face = And(sAbove, tAbove);
    const F4 edgeS = Or(AndNot(tAbove, sAbove), AndNot(sAbove, And(tBelow, _mm_cmplt_ps(b0, zero))));
    const F4 inv = Div(one, det);
    const F4 fs = Mul(s, inv), ft = Mul(t, inv);
    const F4 faceSq = quad(fs, ft);
    F4 es, esSq, et, etSq;
    edge(a00, b0, es, esSq);
    edge(a11, b1, et, etSq);
    Outcome wedge{Pick(face, fs, Pick(edgeS, es, zero)), Pick(face, ft, Pick(edgeS, zero, et)),
                  Pick(face, faceSq, Pick(edgeS, esSq, etSq))};
    // Outside it: beyond an edge from a, or before edge bc.
    const Outcome pastS = beyond(a00, b0, a11, b1, true);
    const Outcome pastT = beyond(a11, b1, a00, b0, false);
    const F4 num = Sub(Sub(Add(a11, b1), a01), b0);
    const F4 atC = _mm_cmple_ps(num, zero);
    const Outcome bc = edgeBC(a00, b0, num, true);
    const Outcome before{Pick(atC, zero, bc.s), Pick(atC, one, bc.t), Pick(atC, end(a11, b1), bc.sq)};
    const F4 useS = sBelow, useT = AndNot(sBelow, tBelow);
    const Outcome outside{Pick(useS, pastS.s, Pick(useT, pastT.s, before.s)),
                          Pick(useS, pastS.t, Pick(useT, pastT.t, before.t)),
                          Pick(useS, pastS.sq, Pick(useT, pastT.sq, before.sq))};
    F4 rs = Pick(inWedge, wedge.s, outside.s), rt = Pick(inWedge, wedge.t, outside.t);
    F4 rsq = Pick(inWedge, wedge.sq, outside.sq);

    rsq = Pick(_mm_cmplt_ps(rsq, zero), zero, rsq);  // rounding near the plane
    const F4 nan = Or(Or(_mm_cmpunord_ps(rs, rs), _mm_cmpunord_ps(rt, rt)), _mm_cmpunord_ps(rsq, rsq));
    const F4 unset = Or(nan, degenerate);
    rs = AndNot(unset, rs);
    rt = AndNot(unset, rt);
    rsq = Pick(unset, _mm_set1_ps(-1.0f), rsq);
    const F4 w0 = AndNot(degenerate, Sub(Sub(one, rs), rt));
    alignas(16) float out[4][4];
    _mm_store_ps(out[0], w0);
    _mm_store_ps(out[1], rs);
    _mm_store_ps(out[2], rt);
    _mm_storeu_ps(sq, rsq);
    for (int l = 0; l < 4; ++l) barycentric[l] = KSVVector3f{out[0][l], out[1][l], out[2][l]};
#else
    for (int l = 0; l < 4; ++l)
        sq[l] = GetSquareDistanceBetweenPointAndTriangle(p, *a[l], *b[l], *c[l], nullptr, &barycentric[l]);
#endif
}
