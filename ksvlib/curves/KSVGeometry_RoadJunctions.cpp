// The surfaces of road-end groups: a junction is a fan around a centre
// vertex with rounded kerb corners between neighbouring roads; a simple
// connection bridges the ends lane by lane where their lanes overlap.
#include "ksvlib/curves/KSVRoads_Internal.h"

namespace ksvroads {

namespace {

constexpr float kLaneWith = 37.0f, kLaneAgainst = 21.0f, kCentreShift = 8.0f;
constexpr float kWalkLeft = 22.0f, kWalkRight = 38.0f;

}  // namespace

int Builder::Lanes(const RoadEnd& e) const
{
    const Settings& s = SettingsOf(e);
    return e.isStart ? s.laneCount : s.laneCount + s.laneChange;
}

int Builder::ReverseLanes(const RoadEnd& e) const
{
    const Settings& s = SettingsOf(e);
    int r = s.reverseLaneCount;
    // A lane that ends (or has not begun) is missing from the end's row.
    if (!e.isStart && s.laneChange == -1 && s.laneChangeIndex < s.reverseLaneCount) --r;
    const int added = s.laneChangeIndex + (s.laneChangeSide ? 0 : 1);
    if (e.isStart && s.laneChange == 1 && added < s.reverseLaneCount) --r;
    return r;
}

int Builder::Column(const RoadEnd& e, int j) const
{
    const Settings& s = SettingsOf(e);
    return (e.isStart ? s.startRoadVertex : s.endRoadVertex) + j;
}

// ---- junction fans ----

int64_t Builder::CountJunctionVertices() const
{
    int64_t n = 0;
    for (int gi = 0; gi < m_numGroups; ++gi) {
        const Group& g = m_groups[gi];
        if (g.simple) continue;
        n += 1 + g.memberCount;
        for (int k = 0; k < g.memberCount; ++k)
            if (ThreeGaps(*g.members[k], *g.members[(k + 1) % g.memberCount])) n += 2;
    }
    return n;
}

void Builder::PlaceJunctionVertices(Group& g)
{
    const int m = g.memberCount;
    const KSVVector3f c = g.centre;
    g.centreVertex = AddVertex(c, {0.0f, 0.0f, 0.0f});
    for (int k = 0; k < m; ++k) {
        // The facing road edges of this member's row (Y) and the next one's (X),
        // and their other edges (Y', X').
        const RoadEnd& a = *g.members[k];
        const RoadEnd& b = *g.members[(k + 1) % m];
        const int na = Lanes(a), nb = Lanes(b);
        const int y = Column(a, a.isStart ? 0 : na), y2 = Column(a, a.isStart ? na : 0);
        const int x = Column(b, b.isStart ? nb : 0), x2 = Column(b, b.isStart ? 0 : nb);
        const int dy = a.isStart ? -1 : 1, dx = b.isStart ? 1 : -1;  // outward onto the sidewalks
        const int gaps = ThreeGaps(a, b) ? 3 : 1;
        g.gapVertex[k] = m_mesh.numVert;
        for (int l = 0; l < gaps; ++l) {
            const KSVVector3f Y = Pos(y + l * dy), X = Pos(x + l * dx);
            const KSVVector3f toY = (Y + Pos(y2)) * 0.5f - c, toX = (X + Pos(x2)) * 0.5f - c;
            const KSVVector3f dY = NormalisedOr(toY, toY), dX = NormalisedOr(toX, toX);
            // The straight midpoint, averaged with the midpoint of the two
            // corners pulled a third of their distance toward the centre.
            const float pull = (Y - X).Length() * -0.333f;
            const KSVVector3f p = ((Y + X) * 0.5f + ((dY * pull + Y) + (dX * pull + X)) * 0.5f) * 0.5f;
            AddVertex(p, {-static_cast<float>(l), 0.0f, 0.0f});
        }
    }
}

void Builder::EmitJunction(const Group& g)
{
    const int m = g.memberCount;
    const int C = g.centreVertex;
    for (int k = 0; k < m; ++k) {
        const RoadEnd& E = *g.members[k];
        const RoadEnd& P = *g.members[(k + m - 1) % m];
        const RoadEnd& N = *g.members[(k + 1) % m];
        const int gP = g.gapVertex[(k + m - 1) % m], gN = g.gapVertex[k];
        const int n = Lanes(E);
        const int a = E.isStart ? -1 : 1;
        const int b = Column(E, E.isStart ? n : 0);  // the edge facing P; b + n a faces N
        const int e = b + n * a;

        // Kerb and walkway corners, their vectors running from the gap to the road.
        if (FacesPrevious(E)) {
            const float code = E.isStart ? kWalkRight : kWalkLeft;
            if (ThreeGaps(P, E)) {
                Quad(gP + 1, b - a, b, gP, gP, b, gP + 1, b - a, 1.0f, code);
                Quad(gP + 2, b - 2 * a, b - a, gP + 1, gP + 1, b - a, gP + 2, b - 2 * a, 1.0f, code);
            } else {
                Tri(gP, b - a, b, gP, b - a, gP, b, 1.0f, code);
                Tri(gP, b - 2 * a, b - a, gP, b - 2 * a, gP, b - a, 1.0f, code);
            }
        }
        // ... and from the road to the gap on the other side.
        if (FacesNext(E)) {
            const float code = E.isStart ? kWalkLeft : kWalkRight;
            if (ThreeGaps(E, N)) {
                Quad(e + a, gN + 1, gN, e, e, gN, e + a, gN + 1, 1.0f, code);
                Quad(e + 2 * a, gN + 2, gN + 1, e + a, e + a, gN + 1, e + 2 * a, gN + 2, 1.0f, code);
            } else {
                Tri(gN, e, e + a, e, gN, e + a, gN, 1.0f, code);
                Tri(gN, e + a, e + 2 * a, e + a, gN, e + 2 * a, gN, 1.0f, code);
            }
        }

        // Lanes into the centre: the lane between columns j and j + 1.
        if (n < 1) continue;
        const int reverse = ReverseLanes(E);
        const auto lane = [&](int j, const KSVVector3f& dir, std::initializer_list<int> corners) {
            const int index = E.isStart ? n - 1 - j : j;
            const bool forward = index >= reverse;
            const float code = forward ? kLaneWith : kLaneAgainst;
            const float sign = n == 1 ? (forward ? -1.0f : 1.0f) : (forward == (E.isStart != 0) ? -1.0f : 1.0f);
            int v[4];
            KSVVector3f dirs[4];
            float codes[4];
            int count = 0;
            for (const int c : corners) {
                v[count] = c;
                dirs[count] = dir * sign;
                codes[count++] = c == C ? code + kCentreShift : code;
            }
            Polygon(count, v, dirs, codes, 0.0f);
        };
        const auto col = [&](int j) { return b + j * a; };
        if (n == 1) {
            const KSVVector3f mid = m_dirs ? (Pos(col(0)) + Pos(col(1))) * 0.5f - Pos(C) : KSVVector3f{0, 0, 0};
            lane(0, Vec(gP, col(0)), {C, gP, col(0)});
            lane(0, mid, {C, col(0), col(1)});
            lane(0, Vec(gN, col(1)), {C, col(1), gN});
            continue;
        }
        KSVVector3f p = Vec(col(0), gP), q = Vec(col(n), gN);
        if (m_keepDirections)
            p = (p + Vec(col(1), C)) * 0.5f;
        else
            q = (q + Vec(col(n - 1), C)) * 0.5f;
        lane(0, p, {col(1), C, gP, col(0)});
        for (int j = 1; j <= n - 2; ++j) {
            const float t = static_cast<float>(j) / static_cast<float>(n - 1);
            lane(j, p * (1.0f - t) + q * t, {C, col(j), col(j + 1)});
        }
        lane(n - 1, q, {C, col(n - 1), col(n), gN});
    }
}

// ---- simple connections ----

void Builder::Bridge(const int (&a)[3], const int (&b)[3], bool aHas, bool bHas, bool high, float code)
{
    if (!aHas && !bHas) return;
    const int ae = a[0], ai = a[1], ao = a[2], be = b[0], bi = b[1], bo = b[2];
    // Written as at the low side (vectors from B to A); the high side turns
    // the winding round and runs its vectors from A to B.
    const float sign = high ? -1.0f : 1.0f;
    const auto tri = [&](int c0, int c1, int c2, int f1, int t1, int f2, int t2) {
        if (high)
            Tri(c0, c2, c1, f1, t1, f2, t2, sign, code);
        else
            Tri(c0, c1, c2, f1, t1, f2, t2, sign, code);
    };
    const auto quad = [&](int c0, int c1, int c2, int c3, int f1, int t1, int f2, int t2) {
        if (high)
            Quad(c3, c2, c1, c0, f1, t1, f2, t2, sign, code);
        else
            Quad(c0, c1, c2, c3, f1, t1, f2, t2, sign, code);
    };
    if (aHas && bHas) {
        quad(bi, ai, ae, be, bi, ai, be, ae);
        quad(bo, ao, ai, bi, bo, ao, bi, ai);
    } else if (aHas) {
        tri(be, ai, ae, be, ai, be, ae);
        tri(be, ao, ai, be, ao, be, ai);
    } else {
        tri(ae, be, bi, be, ae, bi, ae);
        tri(ae, bi, bo, bi, ae, bo, ae);
    }
}

void Builder::EmitConnection(const Group& g)
{
    const int m = g.memberCount;
    const auto outward = [](const RoadEnd& e) { return e.isStart ? -e.point->tangent : e.point->tangent; };

    // The widest member sets the reference direction; members pointing along
    // it form side A, the others side B.
    int widest = 0;
    for (int i = 1; i < m; ++i)
        if (g.members[i]->point->radius > g.members[widest]->point->radius) widest = i;
    const KSVVector3f ref = outward(*g.members[widest]);
    bool agree[kMaxMembers];
    int first = -1, agreeing = 0;
    for (int i = 0; i < m; ++i) {
        agree[i] = outward(*g.members[i]).Dot(ref) > 0.0f;
        agreeing += agree[i];
        if (agree[i] && first < 0) first = i;
    }
    if (first < 0 || agreeing == m) return;
    int start = first;
    while (agree[(start + m - 1) % m]) start = (start + m - 1) % m;
    const RoadEnd* A[kMaxMembers];
    const RoadEnd* B[kMaxMembers];
    int numA = 0, numB = 0;
    while (agree[(start + numA) % m]) {
        A[numA] = g.members[(start + numA) % m];
        ++numA;
    }
    for (int i = m - 1; i >= numA; --i) B[numB++] = g.members[(start + i) % m];

    // Lateral axis across the connection (x when ref and up are parallel).
    const KSVVector3f across = ref.Cross(g.up);
    const KSVVector3f s = across.Length() < kTiny ? KSVVector3f{1.0f, 0.0f, 0.0f} : NormalisedOr(across, across);
    const auto lat = [&](int v) { return (Pos(v) - g.centre).Dot(s); };

    // Each side walks its members' columns in increasing lateral order.
    struct Side
    {
        const RoadEnd* e;
        int lanes, first, dir;
    };
    const auto sideA = [&](const RoadEnd* e) {
        const int n = Lanes(*e);
        return e->isStart ? Side{e, n, Column(*e, n), -1} : Side{e, n, Column(*e, 0), 1};
    };
    const auto sideB = [&](const RoadEnd* e) {
        const int n = Lanes(*e);
        return e->isStart ? Side{e, n, Column(*e, 0), 1} : Side{e, n, Column(*e, n), -1};
    };
    int ai = 0, bi = 0, as = 0, bs = 0;
    while (ai < numA && bi < numB) {
        const Side sa = sideA(A[ai]), sb = sideB(B[bi]);
        if (sa.lanes < 1) {
            ++ai;
            as = 0;
            continue;
        }
        if (sb.lanes < 1) {
            ++bi;
            bs = 0;
            continue;
        }
        const int a0 = sa.first + as * sa.dir, a1 = a0 + sa.dir;
        const int b0 = sb.first + bs * sb.dir, b1 = b0 + sb.dir;
        const float pa0 = lat(a0), pa1 = lat(a1), pb0 = lat(b0), pb1 = lat(b1);
        const float wa = pa1 - pa0, wb = pb1 - pb0;
        const float overlap = (pa1 < pb1 ? pa1 : pb1) - (pa0 > pb0 ? pa0 : pb0);
        bool advanceA, advanceB;
        if (overlap > 0.0f && wa > 0.0f && wb > 0.0f && overlap > 0.5f * (wa > wb ? wa : wb)) {
            const RoadEnd& ea = *sa.e;
            const RoadEnd& eb = *sb.e;
            const int laneIndex = ea.isStart ? sa.lanes - 1 - as : as;
            const bool forward = laneIndex >= ReverseLanes(ea);
            const float code = forward ? kLaneWith : kLaneAgainst, sign = forward ? -1.0f : 1.0f;
            if (ea.isStart)
                Quad(b0, a0, a1, b1, a0, b0, a1, b1, sign, code);
            else
                Quad(b0, a0, a1, b1, b0, a0, b1, a1, sign, code);

            if (HasWalk(ea, true) || HasWalk(ea, false) || HasWalk(eb, true) || HasWalk(eb, false)) {
                // The first lanes bridge the low sides, the last lanes the high sides.
                const int da = sa.dir, db = sb.dir;
                const bool aLow = as == 0 && HasWalk(ea, da == 1), bLow = bs == 0 && HasWalk(eb, db == 1);
                const bool aHigh = as == sa.lanes - 1 && HasWalk(ea, da == -1);
                const bool bHigh = bs == sb.lanes - 1 && HasWalk(eb, db == -1);
                Bridge({a0, a0 - da, a0 - 2 * da}, {b0, b0 - db, b0 - 2 * db}, aLow, bLow, false,
                       da == 1 ? kWalkLeft : kWalkRight);
                Bridge({a1, a1 + da, a1 + 2 * da}, {b1, b1 + db, b1 + 2 * db}, aHigh, bHigh, true,
                       da == -1 ? kWalkLeft : kWalkRight);
            }
            advanceA = advanceB = true;
        } else {
            advanceA = pb0 + 0.5f * wb >= pa0 + 0.5f * wa;
            advanceB = !advanceA;
        }
        if (advanceA && ++as >= sa.lanes) {
            ++ai;
            as = 0;
        }
        if (advanceB && ++bs >= sb.lanes) {
            ++bi;
            bs = 0;
        }
    }
}

}  // namespace ksvroads
