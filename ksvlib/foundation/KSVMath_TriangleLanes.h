// The point-triangle distance over lanes of triangles, for the library's
// own four- and eight-lane roads (KSVMath_TriangleLanes*.cpp); not a public
// header. Every case of the one-triangle search
// (KSVMath::GetSquareDistanceBetweenPointAndTriangle) is worked out in every
// lane and the lane's own case picked by masks: each lane runs the same float
// operations in the same order as the one-triangle code, so results match it
// bit for bit (the build contracts no multiply-adds). The lane types are
// the shared ones (KSVLanes.h). Includes nothing: the eight-lane file is
// built for another instruction set and must share no inline function built
// for another level with the rest of the library.
#pragma once

namespace ksvmath_lanes {

// Rows of the input (each kLanes floats): the corners a, b, c by coordinate,
// then the point's coordinates repeated.
enum Row
{
    kAx, kAy, kAz, kBx, kBy, kBz, kCx, kCy, kCz, kPx, kPy, kPz, kRows
};
// Rows of the output: squared distance (-1: none), then the weights of a, b
// and c.
enum OutRow
{
    kSq, kWa, kWb, kWc, kOutRows
};

// Eight lanes on a processor with AVX: false (nothing written) where this
// build has no such road. The corners are read where they lie (x, y, z in
// a row; a lane holding no triangle has all three at p): the input rows are
// made in registers, not stored lane by lane and loaded whole, which stalls
// each load until its eight stores are written.
bool DistancesAvx(const float* const a[8], const float* const b[8], const float* const c[8], const float p[3],
                  float* out);

namespace {

// The rows given as lanes (in[kAx] .. in[kPz]). L: the lane type and its
// operations (Set, Load, Store, Add, Sub, Mul, Div, And, Or, AndNot(m, b) =
// b without m, Xor, Pick(m, a, b) = m ? a : b, Le, Ge, Lt, Gt, Unordered),
// kLanes wide.
template <class L>
void DistancesOfRows(const typename L::F* in, float* out)
{
    using F = typename L::F;
    constexpr int N = L::kLanes;
    const F zero = L::Set(0.0f), one = L::Set(1.0f), two = L::Set(2.0f), sign = L::Set(-0.0f);
    struct V
    {
        F x, y, z;
    };
    const auto load = [&](int row) { return V{in[row], in[row + 1], in[row + 2]}; };
    const auto sub = [](const V& a, const V& b) { return V{L::Sub(a.x, b.x), L::Sub(a.y, b.y), L::Sub(a.z, b.z)}; };
    const auto dot = [](const V& a, const V& b) {
        return L::Add(L::Add(L::Mul(a.x, b.x), L::Mul(a.y, b.y)), L::Mul(a.z, b.z));
    };
    const V A = load(kAx), B = load(kBx), C = load(kCx), P = load(kPx);
    const V e0 = sub(B, A), e1 = sub(C, A);
    const F a00 = dot(e0, e0), a11 = dot(e1, e1);
    const F degenerate = L::Or(L::Le(a00, zero), L::Le(a11, zero));
    const V dv = sub(A, P);
    const F a01 = dot(e0, e1);
    const F b0 = dot(dv, e0), b1 = dot(dv, e1), k0 = dot(dv, dv);
    const F det = L::AndNot(sign, L::Sub(L::Mul(a00, a11), L::Mul(a01, a01)));
    const F s = L::Sub(L::Mul(a01, b1), L::Mul(a11, b0));
    const F t = L::Sub(L::Mul(a01, b0), L::Mul(a00, b1));

    // A lane's outcome: the weights of b and c and the squared distance.
    struct Outcome
    {
        F s, t, sq;
    };
    const auto quad = [&](F ss, F tt) {
        return L::Add(L::Add(L::Mul(ss, L::Add(L::Add(L::Mul(a00, ss), L::Mul(a01, tt)), L::Mul(two, b0))),
                             L::Mul(tt, L::Add(L::Add(L::Mul(a01, ss), L::Mul(a11, tt)), L::Mul(two, b1)))),
                      k0);
    };
    // The far end of an edge from a: axx + 2 bx + k0.
    const auto end = [&](F axx, F bx) { return L::Add(L::Add(axx, L::Mul(two, bx)), k0); };
    // On an edge from a, x free and y = 0: x, and the squared distance.
    const auto edge = [&](F axx, F bx, F& x, F& sq) {
        const F nbx = L::Xor(bx, sign);
        const F atA = L::Ge(bx, zero), atEnd = L::Ge(nbx, axx);
        const F xm = L::Div(nbx, axx);
        x = L::Pick(atA, zero, L::Pick(atEnd, one, xm));
        sq = L::Pick(atA, k0, L::Pick(atEnd, end(axx, bx), L::Add(L::Mul(bx, xm), k0)));
    };
    const F denom = L::Add(L::Sub(a00, L::Mul(two, a01)), a11);
    // On edge bc at x = num / denom, held at x = 1; xIsS: x is s (else t).
    const auto edgeBC = [&](F axx, F bx, F num, bool xIsS) {
        const F atEnd = L::Ge(num, denom);
        const F xm = L::Div(num, denom), ym = L::Sub(one, xm);
        const F x = L::Pick(atEnd, one, xm), y = L::Pick(atEnd, zero, ym);
        const F sq = L::Pick(atEnd, end(axx, bx), xIsS ? quad(xm, ym) : quad(ym, xm));
        return xIsS ? Outcome{x, y, sq} : Outcome{y, x, sq};
    };
    // Beyond the edge where x < 0: on edge bc, or on the edge along y.
    const auto beyond = [&](F axx, F bx, F ayy, F by, bool xIsS) {
        const F u0 = L::Add(a01, bx), u1 = L::Add(ayy, by);
        const F toBC = L::Gt(u1, u0);
        const Outcome bc = edgeBC(axx, bx, L::Sub(u1, u0), xIsS);
        const F atEnd = L::Le(u1, zero), atA = L::Ge(by, zero);
        const F ym = L::Div(L::Xor(by, sign), ayy);
        const F y = L::Pick(atEnd, one, L::Pick(atA, zero, ym));
        const F ySq = L::Pick(atEnd, end(ayy, by), L::Pick(atA, k0, L::Add(L::Mul(by, ym), k0)));
        const F sq = L::Pick(toBC, bc.sq, ySq);
        return xIsS ? Outcome{L::Pick(toBC, bc.s, zero), L::Pick(toBC, bc.t, y), sq}
                    : Outcome{L::Pick(toBC, bc.s, y), L::Pick(toBC, bc.t, zero), sq};
    };

    // Inside the wedge at a (s + t <= det): the face, or an edge from a.
    const F inWedge = L::Le(L::Add(s, t), det);
    const F sAbove = L::Ge(s, zero), tAbove = L::Ge(t, zero);
    const F sBelow = L::Lt(s, zero), tBelow = L::Lt(t, zero);
    const F face = L::And(sAbove, tAbove);
    const F edgeS = L::Or(L::AndNot(tAbove, sAbove), L::AndNot(sAbove, L::And(tBelow, L::Lt(b0, zero))));
    const F inv = L::Div(one, det);
    const F fs = L::Mul(s, inv), ft = L::Mul(t, inv);
    const F faceSq = quad(fs, ft);
    F es, esSq, et, etSq;
    edge(a00, b0, es, esSq);
    edge(a11, b1, et, etSq);
    const Outcome wedge{L::Pick(face, fs, L::Pick(edgeS, es, zero)), L::Pick(face, ft, L::Pick(edgeS, zero, et)),
                        L::Pick(face, faceSq, L::Pick(edgeS, esSq, etSq))};
    // Outside it: beyond an edge from a, or before edge bc.
    const Outcome pastS = beyond(a00, b0, a11, b1, true);
    const Outcome pastT = beyond(a11, b1, a00, b0, false);
    const F num = L::Sub(L::Sub(L::Add(a11, b1), a01), b0);
    const F atC = L::Le(num, zero);
    const Outcome bc = edgeBC(a00, b0, num, true);
    const F useS = sBelow, useT = L::AndNot(sBelow, tBelow);
    const auto outside = [&](F ps, F pt, F atCorner, F before) {
        return L::Pick(useS, ps, L::Pick(useT, pt, L::Pick(atC, atCorner, before)));
    };
    F rs = L::Pick(inWedge, wedge.s, outside(pastS.s, pastT.s, zero, bc.s));
    F rt = L::Pick(inWedge, wedge.t, outside(pastS.t, pastT.t, one, bc.t));
    F rsq = L::Pick(inWedge, wedge.sq, outside(pastS.sq, pastT.sq, end(a11, b1), bc.sq));

    rsq = L::Pick(L::Lt(rsq, zero), zero, rsq);  // rounding near the plane
    const F nan = L::Or(L::Or(L::Unordered(rs, rs), L::Unordered(rt, rt)), L::Unordered(rsq, rsq));
    const F unset = L::Or(nan, degenerate);
    rs = L::AndNot(unset, rs);
    rt = L::AndNot(unset, rt);
    rsq = L::Pick(unset, L::Set(-1.0f), rsq);
    L::Store(out + kSq * N, rsq);
    L::Store(out + kWa * N, L::AndNot(degenerate, L::Sub(L::Sub(one, rs), rt)));
    L::Store(out + kWb * N, rs);
    L::Store(out + kWc * N, rt);
}

template <class L>
void Distances(const float* in, float* out)
{
    typename L::F rows[kRows];
    for (int r = 0; r < kRows; ++r) rows[r] = L::Load(in + r * L::kLanes);
    DistancesOfRows<L>(rows, out);
}

}  // namespace
}  // namespace ksvmath_lanes
