#pragma once
// The quadrangulation's measures: the corner test of a pair's four corners
// (on SSE2 lanes, each lane with the plain road's operations, so with its
// values), the normal test across the pair's shared edge, the score that
// picks between two pairs, and the per-triangle angle bits that pass over
// pairs whose corners X or Y fail. Only the scores' arc cosines are a road
// chosen by level (`Road(kSse2)` where the decisions start); the corner
// tests on lanes are SSE2 code that runs at every level.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVMath_AcosLanes.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvquad {

constexpr float kHalfPi = 1.5707963f;

// Polygon states during the passes.
constexpr unsigned char kFree = 0;      // a triangle that can still pair
constexpr unsigned char kConsumed = 1;  // a triangle merged into a quad
constexpr unsigned char kAside = 2;     // not a triangle, or an illegal one: left alone

// Cosine bounds of a corner test with tolerance t: a corner passes when its
// angle lies within [pi/2 - t, pi/2 + t], so its cosine within [cos(pi/2 + t),
// cos(pi/2 - t)]. Widened and narrowed by a margin (1e-5) far beyond the
// rounding of the arc cosine and of the float arithmetic around it, they
// decide most corners without the arc cosine. Bounds of +-2 never decide.
struct CosineCut
{
    double failAbove = 2.0, failBelow = -2.0;  // certain failure outside these
    double passLo = 2.0, passHi = -2.0;        // certain pass within these
};

inline CosineCut CornerCut(float t)
{
    CosineCut cut;
    if (!(t >= 0.0f && t <= 1.5f)) return cut;
    const double lo = std::cos(static_cast<double>(kHalfPi) + t), hi = std::cos(static_cast<double>(kHalfPi) - t);
    cut.failAbove = hi + 1e-5;
    cut.failBelow = lo - 1e-5;
    cut.passLo = lo + 1e-5;
    cut.passHi = hi - 1e-5;
    return cut;
}

// Deviation from a right angle of the corner at a between b and c, whose
// sides ab and ac have the lengths lb and lc. (A side's length is the same
// from either end: only the squares of its components enter it.)
inline float CornerDeviation(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c, float lb, float lc)
{
    const KSVVector3f e0 = b - a, e1 = c - a;
    const float l = lb * lc;
    if (l < 1e-15f) return kHalfPi;
    float cs = e0.Dot(e1) / l;
    cs = cs < -1.0f ? -1.0f : (cs > 1.0f ? 1.0f : cs);
    return std::fabs(kHalfPi - static_cast<float>(std::acos(static_cast<double>(cs))));
}

// Whether that deviation stays within the tolerance t (cut: its bounds):
// the arc cosine only near the bounds. The lane roads take its place where
// SSE2 is there.
[[maybe_unused]] inline bool CornerPasses(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c, float lb, float lc, float t,
                         const CosineCut& cut)
{
    const KSVVector3f e0 = b - a, e1 = c - a;
    const float l = lb * lc;
    if (l < 1e-15f) return !(kHalfPi > t);
    float cs = e0.Dot(e1) / l;
    cs = cs < -1.0f ? -1.0f : (cs > 1.0f ? 1.0f : cs);
    if (cs > cut.failAbove || cs < cut.failBelow) return false;
    if (cs >= cut.passLo && cs <= cut.passHi) return true;
    return !(std::fabs(kHalfPi - static_cast<float>(std::acos(static_cast<double>(cs)))) > t);
}

// The floats from a up to b (a <= b, neither a NaN), a excluded: their
// bit patterns read as integers run in the floats' order.
inline int64_t FloatSteps(float a, float b)
{
    auto key = [](float f) {
        int32_t k;
        std::memcpy(&k, &f, sizeof k);
        return k < 0 ? -int64_t(k & 0x7fffffff) : int64_t(k);
    };
    return key(b) - key(a);
}

// The corner test with tolerance t as it reads a clamped float cosine: the
// cut's bounds as floats that compare as the double bounds do, and, where
// those leave at most `most` floats undecided (a few thousand at the usual
// tolerances), every float cosine that passes as one range [lo, hi], found
// by testing each undecided float once with the arc cosine (a cosine that is
// not a number passes too, as it does there).
struct CornerTest
{
    float t = 0.0f;
    CosineCut cut;
    float failAbove = 2.0f, failBelow = -2.0f, passLo = 2.0f, passHi = -2.0f;
    bool ranged = false;  // the range decides every cosine
    float lo = 0.0f, hi = 0.0f;
};

inline CornerTest CornerTestFor(float t, int64_t most)
{
    CornerTest test;
    test.t = t;
    test.cut = CornerCut(t);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The largest float at or below an upper bound, the smallest at or above
    // a lower one.
    auto atOrBelow = [](double d) {
        const float f = static_cast<float>(d);
        return static_cast<double>(f) > d ? std::nextafter(f, -kInf) : f;
    };
    auto atOrAbove = [](double d) {
        const float f = static_cast<float>(d);
        return static_cast<double>(f) < d ? std::nextafter(f, kInf) : f;
    };
    test.failAbove = atOrBelow(test.cut.failAbove);
    test.failBelow = atOrAbove(test.cut.failBelow);
    test.passLo = atOrAbove(test.cut.passLo);
    test.passHi = atOrBelow(test.cut.passHi);
    if (!(test.passLo <= test.passHi && test.failBelow <= test.passLo && test.passHi <= test.failAbove &&
          test.failBelow >= -1.0f && test.failAbove <= 1.0f) ||
        FloatSteps(test.failBelow, test.passLo) + FloatSteps(test.passHi, test.failAbove) > most)
        return test;
    auto passes = [t](float cs) {
        return !(std::fabs(kHalfPi - static_cast<float>(std::acos(static_cast<double>(cs)))) > t);
    };
    // Below the sure passes the undecided floats must fail up to some float
    // and pass from it on; above them, pass up to some float and fail after.
    float lo = test.passLo;
    bool passing = false;
    for (float cs = test.failBelow; cs < test.passLo; cs = std::nextafter(cs, kInf)) {
        const bool p = passes(cs);
        if (passing && !p) return test;
        if (p && !passing) lo = cs, passing = true;
    }
    float hi = test.passHi;
    passing = true;
    for (float cs = std::nextafter(test.passHi, kInf); cs <= test.failAbove; cs = std::nextafter(cs, kInf)) {
        const bool p = passes(cs);
        if (!passing && p) return test;
        if (p) hi = cs;
        passing = p;
    }
    test.lo = lo;
    test.hi = hi;
    test.ranged = true;
    return test;
}

#if KSV_SSE2
// Which of four corners pass CornerPasses with the test's tolerance, as lane
// bits, from their cosines `cs` (clamped as there) and products of side
// lengths `l`.
inline int CornerLanesPass(__m128 cs, __m128 l, const CornerTest& test)
{
    const int shortSide = _mm_movemask_ps(_mm_cmplt_ps(l, _mm_set1_ps(1e-15f)));
    const int shortOk = kHalfPi > test.t ? 0 : shortSide;
    if (test.ranged) {
        const __m128 in = _mm_and_ps(_mm_cmpge_ps(cs, _mm_set1_ps(test.lo)), _mm_cmple_ps(cs, _mm_set1_ps(test.hi)));
        return shortOk | (_mm_movemask_ps(_mm_or_ps(in, _mm_cmpunord_ps(cs, cs))) & ~shortSide);
    }
    const int fail = _mm_movemask_ps(
        _mm_or_ps(_mm_cmpgt_ps(cs, _mm_set1_ps(test.failAbove)), _mm_cmplt_ps(cs, _mm_set1_ps(test.failBelow))));
    const int pass = _mm_movemask_ps(
        _mm_and_ps(_mm_cmpge_ps(cs, _mm_set1_ps(test.passLo)), _mm_cmple_ps(cs, _mm_set1_ps(test.passHi))));
    int ok = shortOk | (pass & ~(shortSide | fail));
    int near = 0xf & ~(shortSide | fail | pass);
    if (near) {
        alignas(16) float c[4];
        _mm_store_ps(c, cs);
        for (; near; near &= near - 1) {
            const int lane = __builtin_ctz(near);
            if (!(std::fabs(kHalfPi - static_cast<float>(std::acos(static_cast<double>(c[lane])))) > test.t))
                ok |= 1 << lane;
        }
    }
    return ok;
}
#endif

#if KSV_SSE2
// Vertex v's position as a row of four floats: one load (the last vertex's,
// with no float after it, put together).
inline __m128 PositionRow(const KSVVector3f* pos, int lastVert, int v)
{
    return v < lastVert ? _mm_loadu_ps(&pos[v].x) : _mm_setr_ps(pos[v].x, pos[v].y, pos[v].z, 0.0f);
}

// The cosines (clamped) at the corners X, Y, P, Q of the quad P, X, Q, Y (at
// X and Y between P and Q, at P and Q between X and Y), one corner a lane,
// and the products of their sides' lengths, each lane with the same
// operations as CornerPasses and CornerDeviation, so with the same values.
// The corners come as rows (x, y, z, any), turned into lanes once and
// shuffled into the orders each side needs.
inline void QuadCornerCosines(__m128 rowP, __m128 rowQ, __m128 rowX, __m128 rowY, __m128& cs, __m128& l)
{
    _MM_TRANSPOSE4_PS(rowP, rowQ, rowX, rowY);
    // Lanes P, Q, X, Y of each coordinate.
    const __m128 x = rowP, y = rowQ, z = rowX;
    auto pqpq = [](__m128 c) { return _mm_shuffle_ps(c, c, _MM_SHUFFLE(1, 0, 1, 0)); };
    auto xxyy = [](__m128 c) { return _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 2, 2)); };
    auto xypq = [](__m128 c) { return _mm_shuffle_ps(c, c, _MM_SHUFFLE(1, 0, 3, 2)); };
    auto ppxx = [](__m128 c) { return _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 2, 0, 0)); };
    auto qqyy = [](__m128 c) { return _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 1, 1)); };
    // The sides P-X, Q-X, P-Y, Q-Y and their lengths px, qx, py, qy.
    const __m128 dx = _mm_sub_ps(pqpq(x), xxyy(x));
    const __m128 dy = _mm_sub_ps(pqpq(y), xxyy(y));
    const __m128 dz = _mm_sub_ps(pqpq(z), xxyy(z));
    const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
    // Corners X, Y, P, Q: lb * lc = px qx, py qy, px py, qx qy.
    l = _mm_mul_ps(_mm_shuffle_ps(len, len, _MM_SHUFFLE(1, 0, 2, 0)), _mm_shuffle_ps(len, len, _MM_SHUFFLE(3, 2, 3, 1)));
    // Their sides b - a and c - a: P-X and Q-X, P-Y and Q-Y, X-P and Y-P, X-Q and Y-Q.
    const __m128 ax = xypq(x), ay = xypq(y), az = xypq(z);
    const __m128 bx = _mm_sub_ps(ppxx(x), ax), cx = _mm_sub_ps(qqyy(x), ax);
    const __m128 by = _mm_sub_ps(ppxx(y), ay), cy = _mm_sub_ps(qqyy(y), ay);
    const __m128 bz = _mm_sub_ps(ppxx(z), az), cz = _mm_sub_ps(qqyy(z), az);
    const __m128 dot = _mm_add_ps(_mm_add_ps(_mm_mul_ps(bx, cx), _mm_mul_ps(by, cy)), _mm_mul_ps(bz, cz));
    cs = _mm_div_ps(dot, l);
    const __m128 minus = _mm_set1_ps(-1.0f), plus = _mm_set1_ps(1.0f);
    const __m128 below = _mm_cmplt_ps(cs, minus), above = _mm_cmpgt_ps(cs, plus);
    cs = _mm_or_ps(_mm_and_ps(below, minus), _mm_andnot_ps(below, cs));
    cs = _mm_or_ps(_mm_and_ps(above, plus), _mm_andnot_ps(above, cs));
}

inline void QuadCornerCosines(const KSVVector3f& P, const KSVVector3f& Q, const KSVVector3f& X, const KSVVector3f& Y,
                              __m128& cs, __m128& l)
{
    auto row = [](const KSVVector3f& c) { return _mm_setr_ps(c.x, c.y, c.z, 0.0f); };
    QuadCornerCosines(row(P), row(Q), row(X), row(Y), cs, l);
}
#endif

// Whether the four corners of the quad P, X, Q, Y all pass CornerPasses,
// each lane working out one corner's cosine (QuadCornerCosines) and bounds
// with the same outcome; only the corners near a bound take the arc cosine,
// one by one. One test for the four, rather than a branch on each corner
// that mostly cannot be foreseen.
#if KSV_SSE2
// The same, handing back the cosines and side products it worked out (for
// LaneScore).
inline bool CornersPass(const KSVVector3f& P, const KSVVector3f& Q, const KSVVector3f& X, const KSVVector3f& Y,
                        const CornerTest& test, __m128& cs, __m128& l)
{
    QuadCornerCosines(P, Q, X, Y, cs, l);
    return CornerLanesPass(cs, l, test) == 0xf;
}
#endif
inline bool CornersPass(const KSVVector3f& P, const KSVVector3f& Q, const KSVVector3f& X, const KSVVector3f& Y,
                        const CornerTest& test)
{
#if KSV_SSE2
    __m128 cs, l;
    return CornersPass(P, Q, X, Y, test, cs, l);
#else
    const float px = (P - X).Length(), qx = (Q - X).Length();
    const float py = (P - Y).Length(), qy = (Q - Y).Length();
    const float t = test.t;
    const CosineCut& cut = test.cut;
    return CornerPasses(X, P, Q, px, qx, t, cut) && CornerPasses(Y, P, Q, py, qy, t, cut) &&
           CornerPasses(P, X, Y, px, py, t, cut) && CornerPasses(Q, X, Y, qx, qy, t, cut);
#endif
}

#if KSV_SSE2
// The mean of four corner deviations from their cosines and side products
// (QuadCornerCosines): the arc cosines four at once, each the value
// CornerDeviation takes, summed in its order.
inline float LaneScore(__m128 cs, __m128 l)
{
    const __m128 halfPi = _mm_set1_ps(kHalfPi);
    const __m128 dev = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(halfPi, ksvmath::AcosToFloat4(cs)));
    const __m128 shortSide = _mm_cmplt_ps(l, _mm_set1_ps(1e-15f));
    alignas(16) float d[4];
    _mm_store_ps(d, _mm_or_ps(_mm_and_ps(shortSide, halfPi), _mm_andnot_ps(shortSide, dev)));
    return (d[0] + d[1] + d[2] + d[3]) * 0.25f;
}
#endif

// The mean of the four corner deviations of the quad P, X, Q, Y (corners as
// in CornersPass): on lanes the cosines of QuadCornerCosines and their arc
// cosines four at once, each the value CornerDeviation takes, summed in the
// same order. `plain` takes CornerDeviation corner by corner.
inline float QuadScore(const KSVVector3f& P, const KSVVector3f& Q, const KSVVector3f& X, const KSVVector3f& Y,
                       bool plain)
{
#if KSV_SSE2
    if (!plain) {
        __m128 cs, l;
        QuadCornerCosines(P, Q, X, Y, cs, l);
        return LaneScore(cs, l);
    }
#else
    (void)plain;
#endif
    const float px = (P - X).Length(), qx = (Q - X).Length();
    const float py = (P - Y).Length(), qy = (Q - Y).Length();
    const float d0 = CornerDeviation(X, P, Q, px, qx);
    const float d1 = CornerDeviation(Y, P, Q, py, qy);
    const float d2 = CornerDeviation(P, X, Y, px, py);
    const float d3 = CornerDeviation(Q, X, Y, qx, qy);
    return (d0 + d1 + d2 + d3) * 0.25f;
}

// Per triangle p in [lo, hi) that can pair (state kFree), whether its own
// angle at each place k passes the corner test: bit k with test f0, bit
// 3 + k with f1; 0 for the others. A quad's corners X and Y are angles
// of its triangles, measured there as here (a side's length and a dot
// product do not depend on which end or which side comes first), so a pair
// whose X or Y fails is passed over without measuring it.
#if KSV_SSE2
// The four bits of m, one to a byte: bit i as bit 0 of byte i.
inline uint32_t Spread(int m)
{
    static constexpr uint32_t kSpread[16] = {0x00000000, 0x00000001, 0x00000100, 0x00000101, 0x00010000, 0x00010001,
                                             0x00010100, 0x00010101, 0x01000000, 0x01000001, 0x01000100, 0x01000101,
                                             0x01010000, 0x01010001, 0x01010100, 0x01010101};
    return kSpread[m & 0xf];
}
#endif

template <typename NodeOf>
void CornerPassBits(const KSVVector3f* pos, int numVert, const int* polyVInd, const unsigned char* state,
                    NodeOf nodeOf, int64_t lo, int64_t hi, const CornerTest& f0, const CornerTest& f1,
                    unsigned char* bits)
{
#if KSV_SSE2
    const int lastVert = numVert - 1;
    for (int64_t p = lo; p < hi; p += 4) {
        const int lanes = static_cast<int>(std::min<int64_t>(4, hi - p));
        // Lanes past the end or not free measure the triangle of vertex 0.
        static constexpr int kNone[3] = {0, 0, 0};
        const int* tc[4];
        int freeLanes = 0;
        for (int i = 0; i < 4; ++i) {
            const bool use = i < lanes && state[p + i] == kFree;
            freeLanes |= int(use) << i;
            tc[i] = use ? polyVInd + nodeOf(p + i) : kNone;
        }
        // Each position as one row, the four turned into lanes.
        auto load = [&](int v) { return PositionRow(pos, lastVert, v); };
        auto corner = [&](int k, __m128& x, __m128& y, __m128& z) {
            __m128 r0 = load(tc[0][k]), r1 = load(tc[1][k]), r2 = load(tc[2][k]), r3 = load(tc[3][k]);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            x = r0, y = r1, z = r2;
        };
        __m128 ax, ay, az, bx, by, bz, cx, cy, cz;
        corner(0, ax, ay, az);
        corner(1, bx, by, bz);
        corner(2, cx, cy, cz);
        auto length = [](__m128 x, __m128 y, __m128 z) {
            return _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)));
        };
        const __m128 lab = length(_mm_sub_ps(bx, ax), _mm_sub_ps(by, ay), _mm_sub_ps(bz, az));
        const __m128 lbc = length(_mm_sub_ps(cx, bx), _mm_sub_ps(cy, by), _mm_sub_ps(cz, bz));
        const __m128 lca = length(_mm_sub_ps(ax, cx), _mm_sub_ps(ay, cy), _mm_sub_ps(az, cz));
        // The cosine at corner a between b and c, clamped.
        auto cosine = [](__m128 ax, __m128 ay, __m128 az, __m128 bx, __m128 by, __m128 bz, __m128 cx, __m128 cy,
                         __m128 cz, __m128 l) {
            const __m128 ux = _mm_sub_ps(bx, ax), wx = _mm_sub_ps(cx, ax);
            const __m128 uy = _mm_sub_ps(by, ay), wy = _mm_sub_ps(cy, ay);
            const __m128 uz = _mm_sub_ps(bz, az), wz = _mm_sub_ps(cz, az);
            const __m128 dot = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, wx), _mm_mul_ps(uy, wy)), _mm_mul_ps(uz, wz));
            __m128 cs = _mm_div_ps(dot, l);
            const __m128 minus = _mm_set1_ps(-1.0f), plus = _mm_set1_ps(1.0f);
            const __m128 below = _mm_cmplt_ps(cs, minus), above = _mm_cmpgt_ps(cs, plus);
            cs = _mm_or_ps(_mm_and_ps(below, minus), _mm_andnot_ps(below, cs));
            return _mm_or_ps(_mm_and_ps(above, plus), _mm_andnot_ps(above, cs));
        };
        const __m128 la = _mm_mul_ps(lab, lca), lb = _mm_mul_ps(lab, lbc), lc = _mm_mul_ps(lca, lbc);
        const __m128 csa = cosine(ax, ay, az, bx, by, bz, cx, cy, cz, la);
        const __m128 csb = cosine(bx, by, bz, ax, ay, az, cx, cy, cz, lb);
        const __m128 csc = cosine(cx, cy, cz, ax, ay, az, bx, by, bz, lc);
        const int a0 = CornerLanesPass(csa, la, f0), b0 = CornerLanesPass(csb, lb, f0),
                  c0 = CornerLanesPass(csc, lc, f0);
        const int a1 = CornerLanesPass(csa, la, f1), b1 = CornerLanesPass(csb, lb, f1),
                  c1 = CornerLanesPass(csc, lc, f1);
        // Lane i's bits in byte i: each mask's bits spread one to a byte.
        const uint32_t out = (Spread(a0) | Spread(b0) << 1 | Spread(c0) << 2 | Spread(a1) << 3 | Spread(b1) << 4 |
                              Spread(c1) << 5) & Spread(freeLanes) * 0xffu;
        if (lanes == 4) {
            std::memcpy(bits + p, &out, 4);
        } else {
            for (int i = 0; i < lanes; ++i) bits[p + i] = static_cast<unsigned char>(out >> 8 * i);
        }
    }
#else
    (void)numVert;
    for (int64_t p = lo; p < hi; ++p) {
        if (state[p] != kFree) {
            bits[p] = 0;
            continue;
        }
        const int* tc = polyVInd + nodeOf(p);
        const KSVVector3f &A = pos[tc[0]], &B = pos[tc[1]], &C = pos[tc[2]];
        const float lab = (B - A).Length(), lbc = (C - B).Length(), lca = (A - C).Length();
        unsigned char b = 0;
        for (int k = 0; k < 2; ++k) {
            const CornerTest& f = k == 0 ? f0 : f1;
            b |= static_cast<unsigned char>((CornerPasses(A, B, C, lab, lca, f.t, f.cut) |
                                             CornerPasses(B, A, C, lab, lbc, f.t, f.cut) << 1 |
                                             CornerPasses(C, A, B, lca, lbc, f.t, f.cut) << 2)
                                            << 3 * k);
        }
        bits[p] = b;
    }
#endif
}

// Normal angle limit a (radians): cosines above `pass` certainly pass,
// cosines below `fail` certainly fail.
struct NormalCut
{
    double pass = 2.0, fail = -2.0;
};

inline NormalCut NormalCutFor(float a)
{
    NormalCut cut;
    if (!(a >= 0.0f && a <= 3.0f)) return cut;
    cut.pass = std::cos(static_cast<double>(a)) + 1e-5;
    cut.fail = std::cos(static_cast<double>(a)) - 1e-5;
    return cut;
}

// The fold test of normals too short for the float measure below (a sliver,
// or a piece smoothed to a speck): they still point somewhere, and two
// triangles folded onto one another would make a quad whose halves cancel,
// a polygon without area. The normals of T1 (P, Q, X) and T2 (Q, P, Y) are
// worked out again in doubles, where the products of the sides neither
// round away nor underflow; a triangle without any area pairs as before
// (the quad then has the other's).
inline bool ShortNormalsApart(const KSVVector3f& P, const KSVVector3f& Q, const KSVVector3f& X, const KSVVector3f& Y,
                              float a)
{
    auto normal = [](const KSVVector3f& o, const KSVVector3f& b, const KSVVector3f& c, double (&n)[3]) {
        const double u[3] = {double(b.x) - o.x, double(b.y) - o.y, double(b.z) - o.z};
        const double w[3] = {double(c.x) - o.x, double(c.y) - o.y, double(c.z) - o.z};
        n[0] = u[1] * w[2] - u[2] * w[1];
        n[1] = u[2] * w[0] - u[0] * w[2];
        n[2] = u[0] * w[1] - u[1] * w[0];
    };
    double n1[3], n2[3];
    normal(X, P, Q, n1);
    normal(Y, Q, P, n2);
    const double l1 = std::sqrt(n1[0] * n1[0] + n1[1] * n1[1] + n1[2] * n1[2]);
    const double l2 = std::sqrt(n2[0] * n2[0] + n2[1] * n2[1] + n2[2] * n2[2]);
    if (!(l1 > 0.0 && l2 > 0.0)) return 0.0f > a;
    const double cs = std::clamp((n1[0] * n2[0] + n1[1] * n2[1] + n1[2] * n2[2]) / (l1 * l2), -1.0, 1.0);
    return static_cast<float>(std::acos(cs)) > a;
}

// Whether the angle between the normals of T1 (P, Q, X) and T2 (Q, P, Y)
// exceeds a.
inline bool NormalsApart(const KSVVector3f& P, const KSVVector3f& Q, const KSVVector3f& X, const KSVVector3f& Y,
                         float a, const NormalCut& cut)
{
    const KSVVector3f n1 = (P - X).Cross(Q - X), n2 = (Q - Y).Cross(P - Y);
    const float l = n1.Length() * n2.Length();
    if (l < 1e-15f) return ShortNormalsApart(P, Q, X, Y, a);
    float cs = n1.Dot(n2) / l;
    cs = cs < -1.0f ? -1.0f : (cs > 1.0f ? 1.0f : cs);
    if (cs > cut.pass) return false;
    if (cs < cut.fail) return true;
    return static_cast<float>(std::acos(static_cast<double>(cs))) > a;
}

}  // namespace ksvquad
