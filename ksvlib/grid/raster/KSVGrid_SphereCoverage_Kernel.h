// The coverage of a small sphere's cells in lanes: CoverageOf's operations on
// the same values in the same order, both of its roads worked out and the
// lane's own picked, so the same bits without its branches. Included by
// KSVGrid_Spheres_Four.cpp and KSVGrid_Spheres_Masked.cpp inside their own
// namespaces after `L` (the lane operations) and KSV_COVER_TARGET (the
// instruction set's function attribute) are defined, so that every function
// here carries the set it is built for: the four-lane road (AVX) and the
// eight-lane one (AVX-512) are this code on their own lanes. Not a header of
// its own (no include guard).

using F = L::F;          // float lanes
using Q = L::Doubles;    // double lanes, as many, and their operations
using D = Q::D;
using M = L::M;          // a mask of float lanes
using DM = Q::M;         // a mask of double lanes

#define KSV_COVER_INLINE KSV_COVER_TARGET KSV_ALWAYS_INLINE

KSV_COVER_INLINE F Curve(int type, F p)
{
    switch (type) {
    case KSVGrid::falloff_root: return L::Sqrt(p);
    case KSVGrid::falloff_square: return L::Mul(p, p);
    case KSVGrid::falloff_cube: return L::Mul(L::Mul(p, p), p);
    default: return p;
    }
}

// RadialRamps::At in lanes, given the root of d2 in double; the curves kInner
// and kEdge when known ahead (-1: read from r). Without an inner ramp its
// lanes are all clear: g is one and the inner part is left out.
template <int kInner, int kEdge>
KSV_COVER_INLINE F Ramp(const RadialRamps& r, F d2, D d)
{
    const int innerCurve = kInner >= 0 ? kInner : r.innerCurve;
    const int edgeCurve = kEdge >= 0 ? kEdge : r.edgeCurve;
    const F one = L::Set(1.0f);
    const M none = L::Le(d2, L::Set(r.a2));
    const M edge = L::Gt(d2, L::Set(r.e2));
    const F ph = L::Narrow(Q::Sub(Q::Set(1.0), Q::Mul(Q::Sub(d, Q::Set(double(r.e))), Q::Set(double(r.k2)))));
    // One times the edge curve is the curve itself (no lane holds a
    // signalling NaN): the edge lanes take it, the others one.
    const F h = L::Pick(edge, Curve(edgeCurve, ph), one);
    if (kInner == KSVGrid::falloff_none) return L::Drop(none, h);
    const M inner = innerCurve != KSVGrid::falloff_none ? L::Lt(d2, L::Set(r.b2)) : L::NoLanes();
    const F pg = L::Narrow(Q::Mul(Q::Sub(d, Q::Set(double(r.a))), Q::Set(double(r.k1))));
    const F g = L::Pick(inner, Curve(innerCurve, pg), one);
    const F v = L::Pick(L::Either(inner, edge), L::Mul(g, h), one);
    return L::Drop(none, v);
}

// The coverage of cells from the squared distances of their near corners,
// far corners and middles (CoverageOf), given the middles' float roots dM and
// ramps gM (read where the middle or the whole cell is inside) and, unless
// null, the far corners' ramps gF (read where the cell is wholly inside).
template <int kInner, int kEdge>
KSV_COVER_INLINE F Coverage(const SphereShape& s, const SphereLanes& sl, F dN2, F dF2, F dM2, F dM, F gM,
                            const F* gF)
{
    const F zero = L::Set(0.0f);
    const F r2 = L::Set(s.r2);
    // The cell wholly within the sphere.
    const M inside = L::Ge(r2, dF2);
    const F gN = Ramp<kInner, kEdge>(s.ramps, dN2, Q::Sqrt(L::Wide(dN2)));

    // Else the lens of the cell's own sphere. Every packed cell is wholly
    // inside or has its middle nearer than r + 0.62035 (the packing keeps no
    // other), so none is too far for the lens.
    const M big = L::Ge(L::Set(s.r), L::Add(L::Set(kCellSphereRadius), dM));
    const D dm = L::Wide(dM), RR = Q::Set(sl.RR);
    const D gap = Q::Sub(RR, dm);
    const D poly = Q::Add(Q::Sub(Q::Add(Q::Mul(dm, dm), Q::Mul(Q::Mul(Q::Set(2.0), dm), RR)), Q::Set(sl.c3)),
                           Q::Set(sl.c4));
    const D num = Q::Mul(Q::Mul(Q::Mul(Q::Set(kPi), gap), gap), poly);
    const D den = Q::Mul(Q::Set(12.0), dm);
    D V;
    F lens;
    if (sl.lensOnly) {
        // The lanes that read the lens: not wholly inside, not under the big
        // share.
        lens = L::LensThird(num, den, L::Either(big, inside), V);
    } else {
        V = Q::Div(num, den);
        const DM small = Q::Ge(Q::Set(double(kCellSphereRadius)), Q::Add(dm, Q::Set(sl.rr)));
        V = Q::Pick(small, Q::Set(sl.smallV), V);
        lens = L::Narrow(Q::Mul(Q::Set(0.33333), V));
    }
    const M positive = L::Positive(V);
    const F U = L::Pick(big, L::Set(0.3333292f), lens);
    const M something = L::Either(big, positive);
    F sum = L::Add(zero, L::Keep(L::Lt(dN2, r2), gN));
    const M middleIn = L::Lt(dM2, r2);
    // The far corner's ramp counts only in cells wholly inside (its distance
    // below r2 makes a cell so): most lane sets have none, and skip its
    // root, its part of the sum (adding a +0 to a sum that is not -0, as
    // 0 + x never is, leaves it) and the whole cell's share.
    if (!L::Any(inside)) {
        sum = L::Add(sum, L::Keep(middleIn, gM));
        return L::Keep(something, L::Mul(U, sum));
    }
    const F far = gF ? *gF : Ramp<kInner, kEdge>(s.ramps, dF2, Q::Sqrt(L::Wide(dF2)));
    const F whole = L::Mul(L::Set(0.33333f), L::Add(L::Add(gN, far), gM));
    sum = L::Add(sum, L::Keep(L::Lt(dF2, r2), far));
    sum = L::Add(sum, L::Keep(middleIn, gM));
    const F partial = L::Keep(something, L::Mul(U, sum));
    return L::Pick(inside, whole, partial);
}

#undef KSV_COVER_INLINE
