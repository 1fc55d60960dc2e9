// Merging pairs of adjacent, nearly coplanar triangles into nearly
// rectangular quads. Candidates are searched around each vertex among the
// triangles that use it; of the first two passing pairs the one closer to a
// rectangle wins. A strict pass (half the corner tolerance) runs first, so
// well-shaped quads are taken before looser ones compete for their triangles.
// On a team the per-vertex lists, the pair tests and the rebuild run on the
// team. The greedy walk that takes the pairs stays on the calling thread; the
// other threads find every pivot's first passing pairs ahead of it, block by
// block, so the walk touches only what was found. The decisions read only
// positions and corners, and the rebuild is a step of its own, so that the
// decisions can run beside other work on the mesh that leaves those alone.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVMath_AcosLanes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Internal.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace {

constexpr float kHalfPi = 1.5707963f;

// Polygon states during the passes.
constexpr unsigned char kFree = 0;      // a triangle that can still pair
constexpr unsigned char kConsumed = 1;  // a triangle merged into a quad
constexpr unsigned char kAside = 2;     // not a triangle, or an illegal one: left alone

// One merge candidate: T1 and T2 by polygon, the corners of the quad as
// positions (0 to 2) within the two triangles (Q, X, P from T1, Y from T2),
// and the score once it is known (it is only needed when two compete).
struct __trianglePair__
{
    bool set = false;
    bool scored = false;
    int t1 = 0, t2 = 0;
    unsigned char q1 = 0, x1 = 0, p1 = 0, y2 = 0;
    float score = 0.0f;
};

// A triangle around a pivot vertex: the polygon, the pivot's place (0 to 2)
// in it, the vertices of the corners after and before the pivot, and whether
// the triangle's own angle at each of those two passes the pass's corner
// test.
struct Around
{
    int t;
    unsigned char k;
    bool nextPasses, prevPasses;
    int next, prev;
};

// Triangle t, its corners tc, as seen from the pivot v among them, with its
// pass's angle bits `ok`. (A triangle that can pair has three distinct
// corners, so the pivot is at most one of them: its place is read off
// without a branch.)
inline Around AroundPivot(int t, const int* tc, int v, int ok)
{
    static constexpr unsigned char kAfter[3] = {1, 2, 0}, kBefore[3] = {2, 0, 1};
    const int k = int(tc[1] == v) | int(tc[2] == v) << 1;
    return Around{t, static_cast<unsigned char>(k), bool(ok >> kAfter[k] & 1), bool(ok >> kBefore[k] & 1),
                  tc[kAfter[k]], tc[kBefore[k]]};
}

using ksvquad::QuadPick;

// A passing pair found ahead of the greedy walk: T1 and T2, the corners
// packed two bits each (Q, X, P, Y from the low bits up), and the score when
// `scored`.
struct PairAhead
{
    int t1, t2;
    float score;
    unsigned char corners;
    bool scored;
};

// The pairs kept ahead per pivot at most: the walk takes at most the first
// two that are still free, and finds further ones itself when the kept ones
// run out. A block's pivots keep theirs side by side, in the order the walk
// comes to them.
constexpr int kKeptAhead = 8;
constexpr unsigned char kMoreAhead = 0x80;     // the pivot may have further pairs after the kept ones
constexpr unsigned char kVisitedAhead = 0x40;  // the walk has been at the pivot in this pass
constexpr unsigned char kCountAhead = 0x0f;    // the pairs kept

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

#if defined(__SSE2__)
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

#if defined(__SSE2__)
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
#if defined(__SSE2__)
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
#if defined(__SSE2__)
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

#if defined(__SSE2__)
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
#if defined(__SSE2__)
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
#if defined(__SSE2__)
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
#if defined(__SSE2__)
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

// Whether the angle between the two normals exceeds a.
inline bool NormalsApart(const KSVVector3f& n1, const KSVVector3f& n2, float a, const NormalCut& cut)
{
    const float l = n1.Length() * n2.Length();
    if (l < 1e-15f) return 0.0f > a;
    float cs = n1.Dot(n2) / l;
    cs = cs < -1.0f ? -1.0f : (cs > 1.0f ? 1.0f : cs);
    if (cs > cut.pass) return false;
    if (cs < cut.fail) return true;
    return static_cast<float>(std::acos(static_cast<double>(cs))) > a;
}

// The rows of a pivot's triangles on the one-thread walk, one array per
// field (each with room for a last group of four): the partners of a first
// triangle are sought four at a time, in one test for the four rather than
// a branch on each that mostly cannot be foreseen.
struct PivotRows
{
    int* t;       // polygon
    int* next;    // vertex after the pivot
    int* prev;    // vertex before the pivot
    int* nextOk;  // -1 when the triangle's angle at `next` passes, else 0
    int* prevOk;  // the same at `prev`
    unsigned char* k;  // the pivot's place in the triangle

    static int64_t Stride(int64_t longest) { return (longest + 7) & ~int64_t(3); }
    PivotRows(int* all, int64_t longest)
    {
        const int64_t n = Stride(longest);
        t = all, next = t + n, prev = next + n, nextOk = prev + n, prevOk = nextOk + n;
        k = reinterpret_cast<unsigned char*>(prevOk + n);
    }
    // The ints the rows take, the places counted as ints.
    static int64_t Ints(int64_t longest) { return 5 * Stride(longest) + (Stride(longest) + 3) / 4; }
};

// Of the rows g to g + 3 as T2, those that make a pair with row i as T1
// (cornersOf's edge and angle tests), as lane bits, and in `edgeAfter` those
// where T2's edge before the pivot is T1's after it; only rows past i and
// before n count.
inline int PairLanes(const PivotRows& r, int64_t i, int64_t g, int64_t n, int& edgeAfter)
{
#if defined(__SSE2__)
    auto row = [g](const int* a) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + g)); };
    const __m128i after = _mm_cmpeq_epi32(row(r.prev), _mm_set1_epi32(r.next[i]));
    const __m128i before = _mm_andnot_si128(after, _mm_cmpeq_epi32(row(r.next), _mm_set1_epi32(r.prev[i])));
    const __m128i ok =
        _mm_or_si128(_mm_and_si128(_mm_and_si128(after, row(r.nextOk)), _mm_set1_epi32(r.prevOk[i])),
                     _mm_and_si128(_mm_and_si128(before, row(r.prevOk)), _mm_set1_epi32(r.nextOk[i])));
    const __m128i lane = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(g)), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i inside = _mm_and_si128(_mm_cmpgt_epi32(lane, _mm_set1_epi32(static_cast<int>(i))),
                                         _mm_cmplt_epi32(lane, _mm_set1_epi32(static_cast<int>(n))));
    edgeAfter = _mm_movemask_ps(_mm_castsi128_ps(after));
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(ok, inside)));
#else
    int lanes = 0;
    edgeAfter = 0;
    for (int l = 0; l < 4; ++l) {
        const int64_t j = g + l;
        if (j <= i || j >= n) continue;
        if (r.next[i] == r.prev[j]) {
            edgeAfter |= 1 << l;
            lanes |= (r.prevOk[i] & r.nextOk[j] & 1) << l;
        } else if (r.prev[i] == r.next[j]) {
            lanes |= (r.nextOk[i] & r.prevOk[j] & 1) << l;
        }
    }
    return lanes;
#endif
}

// Whether rows 0 to n - 1 hold exactly two triangles with vertex w: a pair
// on the edge from the pivot to w is then the only pair across it. (A
// triangle not in the rows has neither angle that could let it pair across
// an edge of the pivot.)
inline bool OnlyPairOnEdge(const PivotRows& r, int64_t n, int w)
{
    int on = 0;
    for (int64_t i = 0; i < n; ++i) on += int(r.next[i] == w) | int(r.prev[i] == w);
    return on == 2;
}

// Clears the angle bits (pass bits from `shift`) of the pair's corners X in
// T1 and Y in T2: those are the angles facing the pair's shared edge, whose
// only use is to let the two pair across it.
inline void ForgetPair(unsigned char* bits, const __trianglePair__& pair, int shift)
{
    bits[pair.t1] = static_cast<unsigned char>(bits[pair.t1] & ~(1 << (shift + pair.x1)));
    bits[pair.t2] = static_cast<unsigned char>(bits[pair.t2] & ~(1 << (shift + pair.y2)));
}

// A triangle's state as the walk changes it while the team reads it ahead.
inline bool IsFree(const unsigned char* state, int t) { return __atomic_load_n(state + t, __ATOMIC_RELAXED) == kFree; }
inline void Take(unsigned char* state, int t) { __atomic_store_n(state + t, kConsumed, __ATOMIC_RELAXED); }

}  // namespace

void ksvquad::AheadJoin::Open(bool (*find)(void*, int), void* context, int firstSlot)
{
    find_ = find;
    context_ = context;
    firstSlot_ = firstSlot;
    pass_.store(++passes_);
}

void ksvquad::AheadJoin::Close()
{
    pass_.store(0);
    // A joiner that saw the pass open before this is counted inside it.
    for (int spins = 0; inside_.load();)
        if (++spins < 256)
            __builtin_ia32_pause();
        else
            std::this_thread::yield();
}

void ksvquad::AheadJoin::Join(int slot)
{
    int searched = 0;  // the last pass this thread searched in
    for (int spins = 0; !done_.load(std::memory_order_acquire);) {
        const int pass = pass_.load();
        if (pass && pass != searched) {
            inside_.fetch_add(1);
            // Seen open again once inside: Close waits for it to leave.
            if (pass_.load() == pass) {
                while (find_(context_, firstSlot_ + slot)) {
                }
                searched = pass;
            }
            inside_.fetch_sub(1);
            spins = 0;
            continue;
        }
        if (++spins < 256)
            __builtin_ia32_pause();
        else
            std::this_thread::yield();
    }
}

int ksvquad::Decide(const KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, int tris, Plan& plan,
                    AheadJoin* join)
{
    // Whatever way this returns, threads come to help are let go.
    struct LetGo
    {
        AheadJoin* join;
        ~LetGo()
        {
            if (join) join->Done();
        }
    } letGo{join};
    plan.Release();
    KSVMemory& memory = *plan.rec;
    const KSVVector3f* const vertPos = g.vertPos;
    const int numVert = g.numVert, numPoly = g.numPoly;
    const unsigned char* const polyNumNodes = g.polyNumNodes;
    const int* const polyVInd = g.polyVInd;
    const ksv_enum_threading threading = g.threading;
    if (!ksvquad::HasWork(g, maxNormalAngle) || tris < 2) return 0;

    const float degToRad = static_cast<float>(3.14159265358979323846 / 180.0);
    const float a = maxNormalAngle * degToRad;
    const float b = maxCornerDeviation * degToRad;

    // Triangles that can pair: three distinct corners, all of them vertices.
    // Anything else is left alone (and never indexes a per-vertex array).
    int64_t* nodeAt = nullptr;       // per-polygon first node
    unsigned char* state = nullptr;  // per polygon: kFree, kConsumed or kAside
    unsigned char* passBits = nullptr;  // per triangle: its angles passing the corner test (CornerPassBits)
    int64_t* listAt = nullptr;       // per vertex: triangle count, then list start (V + 1)
    int* lists = nullptr;            // per-vertex triangle lists, by polygon, ascending
    unsigned char* visited = nullptr;   // per vertex, on one thread: the walk has been at it in this pass
    int* pivotRows = nullptr;           // on one thread: the pivot's triangles (PivotRows)
    QuadPick* picks = nullptr;          // the quads made, in order
    Around* around = nullptr;           // the free triangles of the pivot at hand (one run per thread)
    PairAhead* ahead = nullptr;         // the team's first passing pairs, at most kKeptAhead per vertex
    uint32_t* firstAhead = nullptr;     // per vertex: its first pair in `ahead`
    unsigned char* numAhead = nullptr;  // per vertex: pairs kept ahead, | kMoreAhead
    PairAhead* blockAhead = nullptr;    // per thread: a block's pairs as they are found
    int* blockPivots = nullptr;         // per thread: the block's pivots that kept pairs
    std::unique_ptr<std::atomic<unsigned char>[]> blockDone;  // per polygon block: its pivots' pairs found
    // Polygons per block of pairs found ahead of the walk (2048 by default;
    // small where tests lower the grain, so that they see many blocks).
    const int64_t walkBlock = std::max<int64_t>(16, ksvthread::TeamGrain() / 64);
    auto release = [&]() {
        ksvmem::Free(memory, nodeAt);
        ksvmem::Free(memory, state);
        ksvmem::Free(memory, passBits);
        ksvmem::Free(memory, listAt);
        ksvmem::Free(memory, lists);
        ksvmem::Free(memory, visited);
        ksvmem::Free(memory, pivotRows);
        ksvmem::Free(memory, picks);
        ksvmem::Free(memory, around);
        ksvmem::Free(memory, ahead);
        ksvmem::Free(memory, firstAhead);
        ksvmem::Free(memory, numAhead);
        ksvmem::Free(memory, blockAhead);
        ksvmem::Free(memory, blockPivots);
    };
    auto fail = [&]() {
        release();
        plan.code = ksverr::kMemory;
        return plan.code;
    };

    const int polyTeam = ksvthread::TeamFor(threading, numPoly);
    // When every polygon is a triangle, a polygon's first node is three
    // times its number: no table is kept, and finding a triangle's corners
    // takes one read less.
    const bool allTriangles =
        std::all_of(polyNumNodes, polyNumNodes + numPoly, [](unsigned char n) { return n == 3; });
    if (!allTriangles) nodeAt = ksvmem::Alloc<int64_t>(memory, numPoly);
    state = ksvmem::Alloc<unsigned char>(memory, numPoly);
    listAt = ksvmem::AllocZero<int64_t>(memory, static_cast<int64_t>(numVert) + 1);
    if ((!allTriangles && !nodeAt) || !state || !listAt) return fail();
    const int64_t* const firstNodes = nodeAt;
    auto nodeOf = [firstNodes](int64_t t) { return firstNodes ? firstNodes[t] : 3 * t; };

    // Each polygon's first node and state, and per vertex its triangles'
    // count, which becomes the start of its list. On a team each share of
    // the polygons counts into its own 16-bit counts, which become the places
    // of the share's first entries within each list, so that the shares fill
    // the lists side by side, each list in polygon order (when a vertex has
    // more triangles than the counts hold, all are counted on the calling
    // thread).
    int64_t numTris = 0, nodes = 0;
    const int shares = polyTeam;
    uint16_t* shareCounts = shares > 1 ? ksvmem::AllocZero<uint16_t>(memory, int64_t(shares) * numVert) : nullptr;
    auto countsOf = [&](int s) { return shareCounts + int64_t(s) * numVert; };
    auto shareOf = [&](int s, int64_t& lo, int64_t& hi) { ksvthread::ThreadShare(numPoly, shares, s, lo, hi); };
    bool counted = false;
    if (shareCounts) {
        // Each share's first node (the shares are blocks of this length).
        const std::vector<int64_t> shareNodes =
            ksvthread::PolygonBlockFirstNodes(numPoly, polyNumNodes, (numPoly + shares - 1) / shares);
        std::vector<int64_t> shareTris(static_cast<size_t>(shares), 0);
        std::atomic<bool> full{false};
#pragma omp parallel for schedule(static, 1) num_threads(shares)
        for (int s = 0; s < shares; ++s) {
            int64_t lo, hi, tris = 0;
            shareOf(s, lo, hi);
            if (lo == hi) continue;
            int64_t at = shareNodes[static_cast<size_t>(s)];
            uint16_t* count = countsOf(s);
            bool over = false;
            for (int64_t p = lo; p < hi; ++p) {
                if (nodeAt) nodeAt[p] = at;
                const int* idx = polyVInd + at;
                if (polyNumNodes[p] == 3 && !ksvdyn::TriangleIsIllegal(idx, numVert)) {
                    state[p] = kFree;
                    ++tris;
                    for (int c = 0; c < 3; ++c) over |= ++count[idx[c]] == 0;
                } else {
                    state[p] = kAside;
                }
                at += polyNumNodes[p];
            }
            shareTris[s] = tris;
            if (over) full.store(true, std::memory_order_relaxed);
        }
        for (int s = 0; s < shares; ++s) numTris += shareTris[s];
        nodes = nodeOf(numPoly - 1) + polyNumNodes[numPoly - 1];
        ksvthread::ForBlocks(threading, numVert, [&](int64_t lo, int64_t hi) {
            bool over = false;
            for (int64_t v = lo; v < hi; ++v) {
                int64_t n = 0;
                for (int s = 0; s < shares; ++s) {
                    uint16_t& c = countsOf(s)[v];
                    const int64_t here = c;
                    c = static_cast<uint16_t>(n);
                    n += here;
                }
                over |= n > 0xffff;
                listAt[v] = n;
            }
            if (over) full.store(true, std::memory_order_relaxed);
        });
        counted = !full.load(std::memory_order_relaxed);
        if (!counted) {
            std::memset(listAt, 0, sizeof(int64_t) * size_t(numVert));
            ksvmem::Free(memory, shareCounts);
            numTris = 0;
        }
    }
    if (!counted) {
        nodes = 0;
        for (int p = 0; p < numPoly; ++p) {
            if (nodeAt) nodeAt[p] = nodes;
            const int* idx = polyVInd + nodes;
            if (polyNumNodes[p] == 3 && !ksvdyn::TriangleIsIllegal(idx, numVert)) {
                state[p] = kFree;
                ++numTris;
                for (int c = 0; c < 3; ++c) ++listAt[idx[c]];
            } else {
                state[p] = kAside;
            }
            nodes += polyNumNodes[p];
        }
    }
    bool shared = false;
    int64_t longest = 0, start = 0;
    for (int v = 0; v < numVert; ++v) {
        const int64_t n = listAt[v];
        shared |= n >= 2;
        longest = std::max(longest, n);
        listAt[v] = start;
        start += n;
    }
    listAt[numVert] = start;
    if (!shared) {
        ksvmem::Free(memory, shareCounts);
        release();
        return 0;
    }

    lists = ksvmem::Alloc<int>(memory, 3 * numTris);
    passBits = ksvmem::Alloc<unsigned char>(memory, numPoly);
    const int64_t maxQuads = numTris / 2;
    picks = ksvmem::Alloc<QuadPick>(memory, maxQuads);
    // On the team every pivot's first pairs are found ahead of the walk,
    // which picks among them in the order it would have found them.
    // (With more pairs than 32 bits can place, on the calling thread.)
    const int team =
        int64_t(kKeptAhead) * numVert > int64_t(UINT32_MAX) ? 1 : ksvthread::TeamFor(threading, 3 * numTris);
    // The pivots of a block: at most one per corner.
    const int64_t blockPivotsMax = 3 * walkBlock;
    // Search slots: the team's, then those of threads that join it.
    const int slots = team + (join && team > 1 ? join->Threads() : 0);
    around = ksvmem::Alloc<Around>(memory, longest * slots);
    if (!lists || !picks || !around || !passBits) {
        ksvmem::Free(memory, shareCounts);
        return fail();
    }
    if (team > 1) {
        ahead = ksvmem::Alloc<PairAhead>(memory, int64_t(kKeptAhead) * numVert);
        firstAhead = ksvmem::Alloc<uint32_t>(memory, numVert);
        numAhead = ksvmem::Alloc<unsigned char>(memory, numVert);
        blockAhead = ksvmem::Alloc<PairAhead>(memory, kKeptAhead * blockPivotsMax * slots);
        blockPivots = ksvmem::Alloc<int>(memory, blockPivotsMax * slots);
        blockDone.reset(new (std::nothrow) std::atomic<unsigned char>[(numPoly + walkBlock - 1) / walkBlock]);
    } else {
        visited = ksvmem::Alloc<unsigned char>(memory, numVert);
        // Zeroed: the lanes past a pivot's rows are read, and never count.
        pivotRows = ksvmem::AllocZero<int>(memory, PivotRows::Ints(longest));
    }
    if (team > 1 ? !ahead || !firstAhead || !numAhead || !blockAhead || !blockPivots || !blockDone
                 : !visited || !pivotRows) {
        ksvmem::Free(memory, shareCounts);
        return fail();
    }
    if (shareCounts) {
#pragma omp parallel for schedule(static, 1) num_threads(shares)
        for (int s = 0; s < shares; ++s) {
            int64_t lo, hi;
            shareOf(s, lo, hi);
            uint16_t* count = countsOf(s);
            for (int64_t p = lo; p < hi; ++p) {
                if (state[p] != kFree) continue;
                const int* idx = polyVInd + nodeOf(p);
                for (int c = 0; c < 3; ++c) lists[listAt[idx[c]] + count[idx[c]]++] = static_cast<int>(p);
            }
        }
        ksvmem::Free(memory, shareCounts);
    } else {
        // Each start moves on to the next list's as its list fills.
        for (int p = 0; p < numPoly; ++p) {
            if (state[p] != kFree) continue;
            const int* idx = polyVInd + nodeOf(p);
            for (int c = 0; c < 3; ++c) lists[listAt[idx[c]]++] = p;
        }
        std::memmove(listAt + 1, listAt, sizeof(int64_t) * size_t(numVert));
        listAt[0] = 0;
    }

    const KSVVector3f* pos = vertPos;
    int64_t numQuads = 0;
    // The two passes' corner tests (half the caller's tolerance, then the
    // caller's), each with its range of cosines where the triangles
    // outnumber the floats that finding it measures.
    const int64_t mostUndecided = std::min<int64_t>(numTris, 1 << 16);
    const CornerTest passTest[2] = {CornerTestFor(b / 2.0f, mostUndecided), CornerTestFor(b, mostUndecided)};
    ksvthread::ForBlocks(threading, numPoly, [&](int64_t lo, int64_t hi) {
        CornerPassBits(pos, numVert, polyVInd, state, nodeOf, lo, hi, passTest[0], passTest[1], passBits);
    });
    int bitShift = 0;  // the pass's bits in passBits
    // The pairs' scores take their arc cosines on SSE2 lanes, else one by one
    // from the library: the same scores either way.
    const bool plainScores = !ksvcpu::Road(ksvcpu::kSse2);
    const NormalCut normalCut = NormalCutFor(a);
    // The pivot's triangle `t` as seen from the pivot v.
    auto aroundOf = [&](int t, int v) { return AroundPivot(t, polyVInd + nodeOf(t), v, passBits[t] >> bitShift); };
    // P, Q, X within T1 and Y within T2 around pivot v, as places and as
    // vertices (read off the two records); false when the two share no edge
    // through the pivot, or their windings disagree.
    auto cornersOf = [](int v, const Around& t1, const Around& t2, __trianglePair__& out, int (&at)[4]) {
        int pc, qc, xc, yc;
        // X and Y are angles of T1 and T2: a pair where either fails the
        // corner test is passed over here.
        if (t1.next == t2.prev) {
            if (!t1.prevPasses || !t2.nextPasses) return false;
            pc = t1.k, qc = (t1.k + 1) % 3, xc = (t1.k + 2) % 3, yc = (t2.k + 1) % 3;
            at[0] = v, at[1] = t1.next, at[2] = t1.prev, at[3] = t2.next;
        } else if (t1.prev == t2.next) {
            if (!t1.nextPasses || !t2.prevPasses) return false;
            pc = (t1.k + 2) % 3, qc = t1.k, xc = (t1.k + 1) % 3, yc = (t2.k + 2) % 3;
            at[0] = t1.prev, at[1] = v, at[2] = t1.next, at[3] = t2.prev;
        } else {
            return false;
        }
        out.t1 = t1.t, out.t2 = t2.t;
        out.q1 = static_cast<unsigned char>(qc), out.x1 = static_cast<unsigned char>(xc);
        out.p1 = static_cast<unsigned char>(pc), out.y2 = static_cast<unsigned char>(yc);
        return true;
    };
    // Tests one pair around pivot v, T1 before T2; fills `out` (all but the
    // score) and returns true when it passes.
    auto tryPair = [&](int v, const Around& t1, const Around& t2, const CornerTest& cut,
                       __trianglePair__& out) __attribute__((always_inline)) {
        int at[4];  // P, Q, X, Y
        if (!cornersOf(v, t1, t2, out, at)) return false;
        const KSVVector3f& P = pos[at[0]];
        const KSVVector3f& Q = pos[at[1]];
        const KSVVector3f& X = pos[at[2]];
        const KSVVector3f& Y = pos[at[3]];
        if (!CornersPass(P, Q, X, Y, cut)) return false;
        if (NormalsApart((P - X).Cross(Q - X), (Q - Y).Cross(P - Y), a, normalCut)) return false;
        out.set = true;
        out.scored = false;
        return true;
    };
    // The mean of a passing pair's four corner deviations.
    auto scoreOf = [&](__trianglePair__& w) {
        if (w.scored) return w.score;
        const int* c1 = polyVInd + nodeOf(w.t1);
        const KSVVector3f& P = pos[c1[w.p1]];
        const KSVVector3f& Q = pos[c1[w.q1]];
        const KSVVector3f& X = pos[c1[w.x1]];
        const KSVVector3f& Y = pos[polyVInd[nodeOf(w.t2) + w.y2]];
        w.score = QuadScore(P, Q, X, Y, plainScores);
        w.scored = true;
        return w.score;
    };
    // Of the first two passing pairs the one closer to a rectangle (equal
    // scores keep the first): its triangles are taken.
    auto emit = [&](__trianglePair__& first, __trianglePair__& second) -> const __trianglePair__& {
        const __trianglePair__& w = second.set && scoreOf(first) > scoreOf(second) ? second : first;
        picks[numQuads++] = {w.t1, w.t2, w.q1, w.x1, w.p1, w.y2};
        Take(state, w.t1);
        Take(state, w.t2);
        return w;
    };

    // The passing pairs of pivot v among its triangles free now, in the
    // walk's order (T1 before T2 in the pivot's list, T1 first), after the
    // pair of polygons (afterT1, afterT2): found(pair) until it returns
    // false. The lists run in polygon order, so the pairs come in the order
    // of their polygons. Runs on thread `slot`'s buffer.
    auto scan = [&](int v, int slot, int afterT1, int afterT2, const CornerTest& cut, auto&& found) {
        Around* const freeTris = around + longest * slot;
        const int* list = lists + listAt[v];
        const int64_t len = listAt[v + 1] - listAt[v];
        int64_t n = 0;
        // Each triangle is written at the next place, which moves on only
        // when it is free and one of its angles at the two corners besides
        // the pivot passes (one that passes at neither is in no passing
        // pair here): no branch on whether it is.
        for (int64_t i = 0; i < len; ++i) {
            const Around t = aroundOf(list[i], v);
            freeTris[n] = t;
            n += IsFree(state, list[i]) & (t.nextPasses | t.prevPasses);
        }
        for (int64_t i = 0; i + 1 < n; ++i) {
            if (freeTris[i].t < afterT1) continue;
            for (int64_t j = i + 1; j < n; ++j) {
                if (freeTris[i].t == afterT1 && freeTris[j].t <= afterT2) continue;
                __trianglePair__ cand;
                if (!tryPair(v, freeTris[i], freeTris[j], cut, cand)) continue;
                if (!found(cand)) return;
            }
        }
    };
    // Ahead of the walk, on the team: a pivot's first passing pairs among
    // its triangles free at the time, all scored when there are two or more
    // (whichever two of them the walk finds still free, it compares them
    // without scoring on its own thread). Triangles only ever get taken, so
    // the walk's pairs at the pivot are these with both triangles still free,
    // then those its scan finds after them; a pivot with none never makes a
    // quad in this pass.
    // Its pairs go to `kept`; it returns how many.
    auto pairsAhead = [&](int v, int slot, const CornerTest& cut, int keep, PairAhead* kept) {
        int k = 0;
        bool more = false;
        __trianglePair__ all[kKeptAhead];
        scan(v, slot, -1, -1, cut, [&](const __trianglePair__& pair) {
            all[k] = pair;
            kept[k++] = {pair.t1, pair.t2, 0.0f,
                         static_cast<unsigned char>(pair.q1 | pair.x1 << 2 | pair.p1 << 4 | pair.y2 << 6), false};
            // Whether there are more is left to the walk.
            more = k == keep;
            return !more;
        });
        if (k >= 2)
            for (int i = 0; i < k; ++i) {
                kept[i].score = scoreOf(all[i]);
                kept[i].scored = true;
            }
        numAhead[v] = static_cast<unsigned char>(k | (more ? kMoreAhead : 0));
        return k;
    };
    // The pivots of polygon block `blk` found ahead: each vertex at the first
    // triangle of its list, which comes before any triangle the walk can
    // visit it from. The block's pairs are gathered on the thread, then
    // placed together in `ahead` at the next free place.
    std::atomic<int64_t> aheadUsed{0};
    auto aheadOfBlock = [&](int64_t blk, int slot, const CornerTest& cut, int keep) {
        PairAhead* const found = blockAhead + kKeptAhead * blockPivotsMax * slot;
        int* const pivots = blockPivots + blockPivotsMax * slot;
        int64_t numFound = 0, numPivots = 0;
        for (int64_t p = blk * walkBlock, end = std::min<int64_t>(numPoly, p + walkBlock); p < end; ++p) {
            if (__atomic_load_n(state + p, __ATOMIC_RELAXED) == kAside) continue;
            const int* tc = polyVInd + nodeOf(p);
            for (int c = 0; c < 3; ++c) {
                const int v = tc[c];
                if (lists[listAt[v]] != p) continue;
                const int k = pairsAhead(v, slot, cut, keep, found + numFound);
                if (!k) continue;
                firstAhead[v] = static_cast<uint32_t>(numFound);
                pivots[numPivots++] = v;
                numFound += k;
            }
        }
        const int64_t at = aheadUsed.fetch_add(numFound, std::memory_order_relaxed);
        std::memcpy(ahead + at, found, sizeof(PairAhead) * size_t(numFound));
        for (int64_t i = 0; i < numPivots; ++i) firstAhead[pivots[i]] += static_cast<uint32_t>(at);
    };

    // The walk on one thread, pass `pass`: each vertex in the order its
    // polygons come, once, with the walk's scan and pick. Nothing else reads
    // the arrays meanwhile, so they are read plainly through local pointers
    // (the compiler keeps them in registers across the stores), and a
    // triangle's first node is found by the mesh's own rule (`firstOf`).
    // A triangle taken has its angle bits cleared as well, so that a row
    // reads one byte, not two, for whether it counts. Before the second pass
    // the lists drop their triangles taken in the first and those none of
    // whose angles pass its test, which can pair no more: the order of the
    // rest stays.
    auto walkAlone = [&](int pass, auto firstOf) {
        const int* const vind = polyVInd;
        unsigned char* const bits = passBits;
        unsigned char* const st = state;
        int* const lst = lists;
        int64_t* const at = listAt;
        unsigned char* const seen = visited;
        const PivotRows rows(pivotRows, longest);
        const KSVVector3f* const xyz = pos;
        [[maybe_unused]] const int lastVert = numVert - 1;
        const CornerTest cut = passTest[pass];
        const NormalCut nCut = normalCut;
        const float maxAngle = a;
        const int shift = 3 * pass;
        QuadPick* const out = picks;
        int64_t made = numQuads;
        if (pass > 0) {
            int64_t to = 0, from = 0;
            for (int v = 0; v < numVert; ++v) {
                const int64_t end = at[v + 1];
                at[v] = to;
                for (int64_t i = from; i < end; ++i) {
                    const int t = lst[i];
                    lst[to] = t;
                    to += (bits[t] >> 3) != 0;
                }
                from = end;
            }
            at[numVert] = to;
        }
        std::memset(seen, 0, static_cast<size_t>(numVert));
        static constexpr unsigned char kAfter[3] = {1, 2, 0}, kBefore[3] = {2, 0, 1};
        // The angle bits at the places after and before the pivot (bits 0
        // and 1), by the pivot's place and the triangle's three bits.
        static constexpr unsigned char kBeside[3][8] = {{0, 0, 1, 1, 2, 2, 3, 3},
                                                        {0, 2, 0, 2, 1, 3, 1, 3},
                                                        {0, 1, 2, 3, 0, 1, 2, 3}};
        for (int p = 0; p < numPoly; ++p) {
            if (st[p] != kFree) continue;
            const int* corners = vind + firstOf(p);
            // The corners not yet visited, read at once: a pivot marks
            // only itself, and the three are distinct.
            int fresh = int(!seen[corners[0]]) | int(!seen[corners[1]]) << 1 | int(!seen[corners[2]]) << 2;
            for (; fresh; fresh &= fresh - 1) {
                const int v = corners[__builtin_ctz(fresh)];
                seen[v] = 1;
                const int* list = lst + at[v];
                const int64_t len = at[v + 1] - at[v];
                // Each triangle is written at the next row, which moves on
                // only when one of its angles at the two corners besides the
                // pivot passes (never for one taken: its bits are cleared).
                int64_t n = 0;
                for (int64_t i = 0; i < len; ++i) {
                    const int t = list[i];
                    const int* tc = vind + firstOf(t);
                    // (Places looked up rather than chosen: a choice
                    // becomes a branch that cannot be foreseen.)
                    const int k = int(tc[1] == v) | int(tc[2] == v) << 1;
                    const int beside = kBeside[k][bits[t] >> shift & 7];
                    rows.t[n] = t;
                    rows.k[n] = static_cast<unsigned char>(k);
                    rows.next[n] = tc[kAfter[k]];
                    rows.prev[n] = tc[kBefore[k]];
                    rows.nextOk[n] = -(beside & 1);
                    rows.prevOk[n] = -(beside >> 1);
                    n += beside != 0;
                }
                __trianglePair__ pair[2];  // the first two passing pairs
                int found = 0;
#if defined(__SSE2__)
                // Their corners' cosines and side products, for the scores.
                __m128 pairCs[2], pairL[2];
#endif
                // T1 by T1, its partners in the order of their rows, as
                // cornersOf pairs them.
                for (int64_t i = 0; i + 1 < n && found < 2; ++i) {
                    const int k1 = rows.k[i];
                    for (int64_t g = (i + 1) & ~int64_t(3); g < n && found < 2; g += 4) {
                        int edgeAfter;
                        for (int lanes = PairLanes(rows, i, g, n, edgeAfter); lanes; lanes &= lanes - 1) {
                            const int l = __builtin_ctz(lanes);
                            const int64_t j = g + l;
                            __trianglePair__& cand = pair[found];
                            int q[4];  // P, Q, X, Y
                            if (edgeAfter >> l & 1) {
                                cand.p1 = static_cast<unsigned char>(k1);
                                cand.q1 = kAfter[k1];
                                cand.x1 = kBefore[k1];
                                cand.y2 = kAfter[rows.k[j]];
                                q[0] = v, q[1] = rows.next[i], q[2] = rows.prev[i], q[3] = rows.next[j];
                            } else {
                                cand.p1 = kBefore[k1];
                                cand.q1 = static_cast<unsigned char>(k1);
                                cand.x1 = kAfter[k1];
                                cand.y2 = kBefore[rows.k[j]];
                                q[0] = rows.prev[i], q[1] = v, q[2] = rows.next[i], q[3] = rows.prev[j];
                            }
                            cand.t1 = rows.t[i], cand.t2 = rows.t[j];
                            const KSVVector3f &P = xyz[q[0]], &Q = xyz[q[1]], &X = xyz[q[2]], &Y = xyz[q[3]];
#if defined(__SSE2__)
                            QuadCornerCosines(PositionRow(xyz, lastVert, q[0]), PositionRow(xyz, lastVert, q[1]),
                                              PositionRow(xyz, lastVert, q[2]), PositionRow(xyz, lastVert, q[3]),
                                              pairCs[found], pairL[found]);
                            const bool cornersPass = CornerLanesPass(pairCs[found], pairL[found], cut) == 0xf;
#else
                            const bool cornersPass = CornersPass(P, Q, X, Y, cut);
#endif
                            if (!cornersPass ||
                                NormalsApart((P - X).Cross(Q - X), (Q - Y).Cross(P - Y), maxAngle, nCut)) {
                                // The pair's other pivot, the shared edge's far
                                // end, would measure the same four corners: when
                                // the two are the only rows on that edge, neither
                                // can pair across it in this pass, and the angle
                                // bits that let them try are cleared.
                                if (OnlyPairOnEdge(rows, n, q[edgeAfter >> l & 1 ? 1 : 0]))
                                    ForgetPair(bits, cand, shift);
                                continue;
                            }
                            cand.set = true;
                            cand.scored = false;
                            if (++found == 2) break;
                        }
                    }
                }
                if (!found) continue;
                // Of two, the one closer to a rectangle (equal scores keep
                // the first), scored from the cosines already at hand.
                auto score = [&](int f) {
#if defined(__SSE2__)
                    if (!plainScores) return LaneScore(pairCs[f], pairL[f]);
#endif
                    return scoreOf(pair[f]);
                };
                const __trianglePair__& w = found == 2 && score(0) > score(1) ? pair[1] : pair[0];
                out[made++] = {w.t1, w.t2, w.q1, w.x1, w.p1, w.y2};
                st[w.t1] = kConsumed;
                st[w.t2] = kConsumed;
                bits[w.t1] = 0;
                bits[w.t2] = 0;
            }
        }
        numQuads = made;
    };
    for (int pass = 0; pass < 2; ++pass) {
        const CornerTest& cut = passTest[pass];
        bitShift = 3 * pass;
        if (team <= 1) {
            if (firstNodes)
                walkAlone(pass, [firstNodes](int64_t t) { return firstNodes[t]; });
            else
                walkAlone(pass, [](int64_t t) { return 3 * t; });
            continue;
        }
        // On the team the calling thread walks while the others find the
        // pairs ahead of it, block by block in polygon order; it walks a
        // block once every block up to it is done, and finds pairs itself
        // when the others fall behind. The strict pass takes most pivots'
        // first pairs; in the second many of the pairs found ahead are taken
        // by the time their pivot comes, so more are kept.
        const int keep = pass == 0 ? 4 : kKeptAhead;
        const int64_t blocks = (numPoly + walkBlock - 1) / walkBlock;
        std::atomic<int64_t> nextBlock{0};
        aheadUsed.store(0, std::memory_order_relaxed);
        for (int64_t blk = 0; blk < blocks; ++blk) blockDone[blk].store(0, std::memory_order_relaxed);
        auto produce = [&](int slot) {
            const int64_t blk = nextBlock.fetch_add(1, std::memory_order_relaxed);
            if (blk >= blocks) return false;
            aheadOfBlock(blk, slot, cut, keep);
            blockDone[blk].store(1, std::memory_order_release);
            return true;
        };
        if (join)
            join->Open([](void* context, int slot) { return (*static_cast<decltype(produce)*>(context))(slot); },
                       &produce, team);
#pragma omp parallel num_threads(team)
        {
            if (omp_get_thread_num() != 0) {
                while (produce(omp_get_thread_num())) {
                }
            } else {
                for (int64_t blk = 0; blk < blocks; ++blk) {
                    // Waiting on a block another thread holds: on a busy
                    // machine that thread may be off its core, so the wait
                    // soon gives the core away.
                    for (int spins = 0; !blockDone[blk].load(std::memory_order_acquire);)
                        if (!produce(0)) {
                            if (++spins < 256)
                                __builtin_ia32_pause();
                            else
                                std::this_thread::yield();
                        }
                    for (int64_t p = blk * walkBlock, end = std::min<int64_t>(numPoly, p + walkBlock); p < end; ++p) {
                        // The counts and first pairs of the corners a few
                        // polygons on, ahead of need.
                        if (p + 8 < numPoly && state[p + 8] != kAside)
                            for (const int* tc = polyVInd + nodeOf(p + 8), *tcEnd = tc + 3; tc < tcEnd; ++tc) {
                                __builtin_prefetch(numAhead + *tc);
                                __builtin_prefetch(firstAhead + *tc);
                            }
                        if (state[p] != kFree) continue;
                        const int* corners = polyVInd + nodeOf(p);
                        for (int c = 0; c < 3; ++c) {
                            const int v = corners[c];
                            // A pivot with no pairs ahead would make nothing;
                            // one visited is marked in its count.
                            unsigned char& mark = numAhead[v];
                            if (!mark || (mark & kVisitedAhead)) continue;
                            mark |= kVisitedAhead;
                            __trianglePair__ first, second;
                            auto take = [&](const __trianglePair__& pair) {
                                (first.set ? second : first) = pair;
                                return !second.set;
                            };
                            // From those found ahead first.
                            const unsigned char info = mark;
                            const int count = info & kCountAhead;
                            const PairAhead* kept = ahead + firstAhead[v];
                            int afterT1 = -1, afterT2 = -1;
                            for (int k = 0; k < count && !second.set; ++k) {
                                const PairAhead& f = kept[k];
                                const int t1 = f.t1, t2 = f.t2;
                                afterT1 = t1, afterT2 = t2;
                                if (state[t1] != kFree || state[t2] != kFree) continue;
                                __trianglePair__ pair;
                                pair.set = true;
                                pair.scored = f.scored;
                                pair.score = f.score;
                                pair.t1 = t1, pair.t2 = t2;
                                pair.q1 = f.corners & 3, pair.x1 = (f.corners >> 2) & 3;
                                pair.p1 = (f.corners >> 4) & 3, pair.y2 = (f.corners >> 6) & 3;
                                take(pair);
                            }
                            if ((info & kMoreAhead) && !second.set) scan(v, 0, afterT1, afterT2, cut, take);
                            if (first.set) emit(first, second);
                        }
                    }
                }
            }
        }
        if (join) join->Close();
    }
    ksvmem::Free(memory, lists);
    ksvmem::Free(memory, passBits);
    ksvmem::Free(memory, visited);
    ksvmem::Free(memory, pivotRows);
    ksvmem::Free(memory, listAt);
    ksvmem::Free(memory, ahead);
    ksvmem::Free(memory, firstAhead);
    ksvmem::Free(memory, numAhead);
    ksvmem::Free(memory, blockAhead);
    ksvmem::Free(memory, blockPivots);
    ksvmem::Free(memory, around);

    plan.nodeAt = nodeAt;
    plan.state = state;
    plan.picks = picks;
    nodeAt = nullptr;
    state = nullptr;
    picks = nullptr;
    plan.numQuads = numQuads;
    plan.nodes = nodes;
    plan.ready = true;
    return 0;
}

void ksvquad::Plan::Release()
{
    ksvmem::Free(*rec, nodeAt);
    ksvmem::Free(*rec, state);
    ksvmem::Free(*rec, picks);
    nodeAt = nullptr;
    state = nullptr;
    picks = nullptr;
    numQuads = nodes = 0;
    ready = false;
    code = 0;
}

namespace {

// The rebuild of a ready plan: returns 0 or the code of a refused allocation.
int Rebuild(KSVGeometry& g, const ksvquad::Plan& plan)
{
    const int numPoly = g.numPoly;
    const ksv_enum_threading threading = g.threading;
    const int64_t* const firstNodes = plan.nodeAt;
    auto nodeOf = [firstNodes](int64_t t) { return firstNodes ? firstNodes[t] : 3 * t; };
    const unsigned char* const state = plan.state;
    const int64_t numQuads = plan.numQuads, nodes = plan.nodes;
    const int polyTeam = ksvthread::TeamFor(threading, numPoly);
    ksvmesh::PolygonArrays rebuilt(g.memory);
    // Rebuild: the polygons that stay, in order, then the quads in the order made.
    const int newPolys = numPoly - static_cast<int>(numQuads);
    const int64_t newNodes = nodes - 2 * numQuads;
    // The mesh itself was never marked: a refusal leaves nothing to undo.
    if (!rebuilt.Allocate(g, newPolys, newNodes)) return ksverr::kMemory;

    // The polygons that stay, block by block: each block's place in the new
    // arrays is the sum of what the blocks before it keep.
    {
        const int rebuildTeam = polyTeam;
        const int64_t length = ksvthread::BlockLength(numPoly, rebuildTeam);
        const int64_t blocks = (numPoly + length - 1) / length;
        std::vector<int64_t> keptPolys(static_cast<size_t>(blocks) + 1, 0), keptNodes(static_cast<size_t>(blocks) + 1, 0);
        const unsigned char* const polyNumNodes = g.polyNumNodes;
        auto nodeEnd = [&](int64_t p) { return p < numPoly ? nodeOf(p) : nodes; };
        auto keep = [&](int64_t blk) {
            const int64_t lo = blk * length, hi = std::min<int64_t>(numPoly, lo + length);
            int64_t dropped = 0;
            for (int64_t p = lo; p < hi; ++p) dropped += state[p] == kConsumed;
            keptPolys[blk + 1] = hi - lo - dropped;
            keptNodes[blk + 1] = nodeEnd(hi) - nodeOf(lo) - 3 * dropped;
        };
        auto copy = [&](int64_t blk) {
            const int64_t lo = blk * length, hi = std::min<int64_t>(numPoly, lo + length);
            int64_t outPoly = keptPolys[blk], dst = keptNodes[blk];
            for (int64_t p = lo; p < hi;) {
                if (state[p] == kConsumed) {
                    ++p;
                    continue;
                }
                const int64_t first = p;
                while (p < hi && state[p] != kConsumed) ++p;
                std::memcpy(rebuilt.counts + outPoly, polyNumNodes + first, static_cast<size_t>(p - first));
                outPoly += p - first;
                const int64_t n = nodeEnd(p) - nodeOf(first);
                rebuilt.CopyCorners(g, dst, nodeOf(first), n);
                dst += n;
            }
        };
        if (rebuildTeam > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(rebuildTeam)
            for (int64_t blk = 0; blk < blocks; ++blk) keep(blk);
        } else {
            for (int64_t blk = 0; blk < blocks; ++blk) keep(blk);
        }
        for (int64_t blk = 0; blk < blocks; ++blk) {
            keptPolys[blk + 1] += keptPolys[blk];
            keptNodes[blk + 1] += keptNodes[blk];
        }
        if (rebuildTeam > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(rebuildTeam)
            for (int64_t blk = 0; blk < blocks; ++blk) copy(blk);
        } else {
            for (int64_t blk = 0; blk < blocks; ++blk) copy(blk);
        }
    }
    // Then the quads in the order they were made: Q, X, P from the first
    // triangle and Y from the second.
    // Local pointers, and the corner counts set apart: no byte store in the
    // loop that could alias the arrays' pointers. Each quad's sources are
    // looked up once for all arrays.
    const int64_t quadsAt = newPolys - numQuads, dst = newNodes - 4 * numQuads;
    unsigned char* const outCounts = rebuilt.counts + quadsAt;
    int* const outIdx = rebuilt.indices + dst;
    KSVVector3f* const outNrm = rebuilt.nrm ? rebuilt.nrm + dst : nullptr;
    KSVVector3f* const outUvw = rebuilt.uvw ? rebuilt.uvw + dst : nullptr;
    KSVColor4f* const outCol = rebuilt.col ? rebuilt.col + dst : nullptr;
    const int* const inIdx = g.polyVInd;
    const KSVVector3f* const inNrm = g.nodeNrm;
    const KSVVector3f* const inUvw = g.nodeUvw;
    const KSVColor4f* const inCol = g.nodeCol;
    const QuadPick* const made = plan.picks;
    ksvthread::ForBlocks(threading, numQuads, [&](int64_t lo, int64_t hi) {
        std::memset(outCounts + lo, 4, static_cast<size_t>(hi - lo));
        for (int64_t q = lo; q < hi; ++q) {
            const QuadPick& w = made[q];
            const int64_t s1 = nodeOf(w.t1);
            const int64_t from[4] = {s1 + w.q, s1 + w.x, s1 + w.p, nodeOf(w.t2) + w.y};
            const int64_t to = 4 * q;
            for (int i = 0; i < 4; ++i) outIdx[to + i] = inIdx[from[i]];
            if (outNrm)
                for (int i = 0; i < 4; ++i) outNrm[to + i] = inNrm[from[i]];
            if (outUvw)
                for (int i = 0; i < 4; ++i) outUvw[to + i] = inUvw[from[i]];
            if (outCol)
                for (int i = 0; i < 4; ++i) outCol[to + i] = inCol[from[i]];
        }
    });

    rebuilt.InstallInto(g, newPolys);
    return 0;
}

}  // namespace

int ksvquad::Finish(KSVGeometry& g, Plan& plan)
{
    if (!plan.code && !plan.ready) return 0;
    const int code = plan.code ? plan.code : Rebuild(g, plan);
    plan.Release();
    g._DynClear(-1);
    return code;
}

bool ksvquad::DecidesBeside(const KSVGeometry& g)
{
    // A limit on the record would make a refusal depend on how the two
    // interleave: with one, they run one after the other as ever. Within a
    // caller's team the two would get no threads of their own.
    return g.threading == ksv_threadingMulti && omp_get_max_threads() >= 2 && !g.memory.limitOn && !omp_in_parallel();
}

int ksvquad::DecideBesideWith(KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, Plan& plan,
                              int (*call)(void*), void* context)
{
    plan.Release();
    if (!DecidesBeside(g)) {
        const int code = call(context);
        if (code) return code;
        if (HasWork(g, maxNormalAngle)) Decide(g, maxNormalAngle, maxCornerDeviation, g._DynGetNumPolyTris(), plan);
        return 0;
    }
    // The triangle count is derived data: taken before the two start, so
    // that nothing of the mesh's is made while `beside` may use it.
    const int tris = HasWork(g, maxNormalAngle) ? g._DynGetNumPolyTris() : 0;
    // The decisions keep their own record, which no other thread charges;
    // the mesh's record is left to `beside`.
    plan.rec = &plan.own;
    const int all = omp_get_max_threads();
    // The walk of the decisions holds one thread; the rest of their share
    // finds pairs ahead of it.
    const int besideThreads = std::max(1, (3 * all + 4) / 8);
    const int decideThreads = std::max(1, all - besideThreads);
    const int levels = omp_get_max_active_levels();
    if (levels < 2) omp_set_max_active_levels(2);
    int code = 0;
    // Once `beside` is done, its threads help find the pairs ahead of the walk.
    AheadJoin join(besideThreads);
#pragma omp parallel sections num_threads(2)
    {
#pragma omp section
        {
            omp_set_num_threads(decideThreads);
            Decide(g, maxNormalAngle, maxCornerDeviation, tris, plan, &join);
        }
#pragma omp section
        {
            omp_set_num_threads(besideThreads);
            code = call(context);
#pragma omp parallel num_threads(besideThreads)
            join.Join(omp_get_thread_num());
        }
    }
    if (levels < 2) omp_set_max_active_levels(levels);
    // The record's peak counts the decisions' work as if it had all been
    // held at the mesh's own peak.
    g.memory.peakBytes += plan.own.peakBytes;
    return code;
}

int KSVGeometry::Modify_Quadrangulate(float maxNormalAngle, float maxCornerDeviation)
{
    if (!ksvquad::HasWork(*this, maxNormalAngle)) return 0;
    const int tris = _DynGetNumPolyTris();
    if (tris < 2) return 0;
    ksvquad::Plan plan(memory);
    ksvquad::Decide(*this, maxNormalAngle, maxCornerDeviation, tris, plan);
    return ksvquad::Finish(*this, plan);
}
