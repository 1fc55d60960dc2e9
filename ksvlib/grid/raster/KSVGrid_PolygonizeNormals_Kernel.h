// The batched normals of vertices on grid lines, one vertex a lane: the
// differences of GridLineDifferences, with the same lerps on the same values.
// Included by KSVGrid_Polygonize_Lanes.cpp inside its own namespace after `L` (the
// lane operations, L::kLanes wide) and KSV_NORMAL_TARGET (the instruction
// set's function attribute) are defined, so that every function here carries
// the set it is built for: the four-lane road (AVX2) and the eight-lane one
// (AVX-512) are this code on their own lanes. Not a header of its own (no
// include guard).
//
// Masks are float lanes, all ones or zero.

using F = L::F;  // float lanes
using I = L::I;  // 32-bit integer lanes: cell offsets
using W = L::W;  // fractions as the lerps take them
using S = L::S;  // a stride as offsets are multiplied by it

#define KSV_NORMAL_INLINE KSV_NORMAL_TARGET KSV_ALWAYS_INLINE

// The coordinates lie in 0 .. 2^31 and none is -0, so truncation is the
// floor: the floor as an integer and the fraction left.
KSV_NORMAL_INLINE I Floor(F x, F& t)
{
    const I f = L::Int(x);
    t = L::Sub(x, L::Float(f));
    return f;
}

// The lanes of r that hold -0.
KSV_NORMAL_INLINE I NegativeZeros(F r) { return L::EqI(L::AsI(r), L::SetI(INT32_MIN)); }

// Whether the lanes of x are whole numbers (x in 0 .. 2^31).
KSV_NORMAL_INLINE F Whole(F x) { return L::Eq(x, L::Float(L::Int(x))); }

// Whether the lanes of x - h, x + h and x lie where their 2 x 2 x 2 cells are
// inside an axis of n cells (Inside). Rounding keeps the order of x - |h|, x
// and x + |h|, so the outer two tell (NaN anywhere: no).
KSV_NORMAL_INLINE F InsideAxis(F x, float h, int n)
{
    const F r = L::Set(std::fabs(h));
    return L::And(L::Ge(L::Sub(x, r), L::Set(0.0f)), L::Lt(L::Add(x, r), L::Set(static_cast<float>(n - 1))));
}

// The grid coordinates of positions p (x, y, z lanes), whose cell centres
// are whole numbers.
KSV_NORMAL_INLINE void CellCoords(const KSVGrid& G, const F* p, F* q)
{
    const float bmin[3] = {G.boxMin.x, G.boxMin.y, G.boxMin.z};
    for (int a = 0; a < 3; ++a)
        q[a] = L::Sub(L::Mul(L::Sub(p[a], L::Set(bmin[a])), L::Set(G.invCellSize)), L::Set(0.5f));
}

// The pair of samples across axis P of vertices on lines along axis A (the
// third axis O has no fraction): blends along the lower of A and P, then
// along the higher; gives the first sample less the second.
template <int A, int P>
KSV_NORMAL_INLINE F PlanePair(const float* c, const S* st, const F* q, float h, I fa, W ta, F live, I& bad)
{
    constexpr int O = 3 - A - P;
    const I base = L::AddI(L::Times(fa, st[A]), L::Times(L::Int(q[O]), st[O]));
    F r[2];
    // Blending along A first, both samples blend along A at the same fraction;
    // where the second's lower row is the first's upper one (a step below a
    // cell), that blend is the same blend of the same cells: taken over.
    I lastAt2 = L::SetI(0);
    F lastL1 = L::Set(0.0f);
    for (int side = 0; side < 2; ++side) {
        const F x = side ? L::Add(q[P], L::Set(h)) : L::Sub(q[P], L::Set(h));
        F tp;
        const I at = L::AddI(base, L::Times(Floor(x, tp), st[P]));
        const S s1 = st[A < P ? A : P], s2 = st[A < P ? P : A];
        const W t1 = A < P ? ta : L::Frac(tp), t2 = A < P ? L::Frac(tp) : ta;
        const I at2 = L::Step(at, s2);
        constexpr bool x1 = (A < P ? A : P) == 0;
        const bool same = A < P && side == 1 && L::SameWhere(at, lastAt2, live);
        const F l0 = same ? lastL1 : L::LerpAt<x1>(c, at, s1, live, t1);
        const F l1 = L::LerpAt<x1>(c, at2, s1, live, t1);
        lastAt2 = at2;
        lastL1 = l1;
        r[side] = L::Lerp(l0, l1, t2);
        bad = L::OrI(bad, L::OrI(NegativeZeros(r[side]), L::OrI(NegativeZeros(l0), NegativeZeros(l1))));
    }
    return L::Sub(r[0], r[1]);
}

// Unit normals (from 1e-15 on) of the vertices at p[0..2] (x, y, z lanes)
// asked for by cube edges along axis A. The lanes whose vertex does not take
// GridLineDifferences' road along A, or whose blends met -0, are set in the
// returned mask and left to Normal.
template <int A>
KSV_NORMAL_TARGET int GridLineLanes(const KSVGrid& G, const F* p, float h, F* n)
{
    const float* c = static_cast<const float*>(G.cells);
    const S st[3] = {L::Stride(1), L::Stride(G.resolution.x), L::Stride(static_cast<int32_t>(G.sliceXY))};
    constexpr int B = A == 0 ? 1 : 0, C = A == 2 ? 1 : 2;
    const int res[3] = {G.resolution.x, G.resolution.y, G.resolution.z};
    F q[3], whole[3];
    CellCoords(G, p, q);
    F live = L::AllOnes();
    for (int a = 0; a < 3; ++a) {
        live = L::And(live, InsideAxis(q[a], h, res[a]));
        whole[a] = Whole(q[a]);
    }
    // GridLineDifferences' pick: x when y and z are whole, else y when x and
    // z are, else z when x and y are.
    const F onX = L::And(whole[1], whole[2]), onY = L::And(whole[0], whole[2]);
    const F pick = A == 0   ? onX
                   : A == 1 ? L::AndNot(onX, onY)
                            : L::AndNot(L::Or(onX, onY), L::And(whole[0], whole[1]));
    live = L::And(live, pick);
    if (L::None(live)) {
        for (int a = 0; a < 3; ++a) n[a] = L::Set(0.0f);
        return (1 << L::kLanes) - 1;
    }
    F ta;
    const I fa = Floor(q[A], ta);
    const W taw = L::Frac(ta);
    I bad = L::SetI(0);
    // Along the line: one blend per sample.
    const I across = L::AddI(L::Times(L::Int(q[B]), st[B]), L::Times(L::Int(q[C]), st[C]));
    F r[2];
    for (int side = 0; side < 2; ++side) {
        const F x = side ? L::Add(q[A], L::Set(h)) : L::Sub(q[A], L::Set(h));
        F t;
        const I at = L::AddI(across, L::Times(Floor(x, t), st[A]));
        r[side] = L::LerpAt<A == 0>(c, at, st[A], live, L::Frac(t));
        bad = L::OrI(bad, NegativeZeros(r[side]));
    }
    n[A] = L::Sub(r[0], r[1]);
    n[B] = PlanePair<A, B>(c, st, q, h, fa, taw, live, bad);
    n[C] = PlanePair<A, C>(c, st, q, h, fa, taw, live, bad);
    const F len = L::Sqrt(L::Add(L::Add(L::Mul(n[0], n[0]), L::Mul(n[1], n[1])), L::Mul(n[2], n[2])));
    const F scale = L::NotLess(len, L::Set(1e-15f));
    for (int a = 0; a < 3; ++a) n[a] = L::Blend(n[a], L::Div(n[a], len), scale);
    return L::Left(bad, live);
}

#undef KSV_NORMAL_INLINE
