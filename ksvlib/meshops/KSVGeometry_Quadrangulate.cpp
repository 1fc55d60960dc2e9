// Merging pairs of adjacent, nearly coplanar triangles into nearly
// rectangular quads. Candidates are searched around each vertex among the
// triangles that use it; of the first two passing pairs the one closer to a
// rectangle wins. A strict pass (half the corner tolerance) runs first, so
// well-shaped quads are taken before looser ones compete for their triangles.
// On a team the pairs are scored ahead of each pass, every pivot apart; the
// greedy walk that takes them stays on the calling thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace {

constexpr float kHalfPi = 1.5707963f;

// One merge candidate: T1 and T2 by polygon, the corners of the quad as
// positions within the two triangles (Q, X, P from T1, Y from T2), the score.
struct __trianglePair__
{
    bool set;
    int t1, t2;
    int q1, x1, p1, y2;
    float score;
};

// A triangle around a pivot vertex: the polygon, the pivot's place (0 to 2)
// in it and the vertices of the corners after and before the pivot.
struct Around
{
    int t, k;
    int next, prev;
};

// A quad made: its two triangles and the positions (0 to 2) of its corners Q,
// X and P in the first and Y in the second.
struct QuadPick
{
    int t1, t2;
    unsigned char q, x, p, y;
};

// A passing pair around a pivot, found ahead of the greedy walk: T1 and T2
// as places in the pivot's triangle list, and the pair's score.
struct PairAhead
{
    uint16_t i, j;
    float score;
};

// The pairs kept ahead per pivot: the walk takes at most the first two that
// are still free, and finds further ones itself when the kept ones run out.
constexpr int kKeptAhead = 4;
constexpr unsigned char kMoreAhead = 0x80;  // the pivot may have further pairs after the kept ones
constexpr int64_t kMaxAheadPlace = 65535;   // places beyond are left to the walk

// Cosine bounds outside which a test's outcome is certain without the arc
// cosine: the thresholds' cosines widened by a margin (1e-5) far beyond the
// rounding of the arc cosine and of the float arithmetic around it. A bound
// of +-2 never decides.
struct CosineCut
{
    double above = 2.0;   // certain outcome for cosines above this
    double below = -2.0;  // and for cosines below this
};

// Corner tolerance t: a corner fails when its angle is below pi/2 - t or
// above pi/2 + t.
inline CosineCut CornerCut(float t)
{
    CosineCut cut;
    if (!(t >= 0.0f && t <= 1.5f)) return cut;
    cut.above = std::cos(static_cast<double>(kHalfPi) - t) + 1e-5;
    cut.below = std::cos(static_cast<double>(kHalfPi) + t) - 1e-5;
    return cut;
}

constexpr float kFails = 1e30f;  // a deviation beyond any tolerance in use

// Deviation from a right angle of the corner at a between b and c, whose
// sides ab and ac have the lengths lb and lc. (A side's length is the same
// from either end: only the squares of its components enter it.) kFails
// where the corner certainly fails the tolerance `cut` stands for.
inline float CornerDeviation(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c, float lb, float lc,
                             const CosineCut& cut)
{
    const KSVVector3f e0 = b - a, e1 = c - a;
    const float l = lb * lc;
    if (l < 1e-15f) return kHalfPi;
    float cs = e0.Dot(e1) / l;
    cs = cs < -1.0f ? -1.0f : (cs > 1.0f ? 1.0f : cs);
    if (cs > cut.above || cs < cut.below) return kFails;
    return std::fabs(kHalfPi - static_cast<float>(std::acos(static_cast<double>(cs))));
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

}  // namespace

int KSVGeometry::Modify_Quadrangulate(float maxNormalAngle, float maxCornerDeviation)
{
    if (!vertPos || numVert <= 0 || numPoly < 2 || maxNormalAngle < 0.0f) return 0;
    if (_DynGetNumPolyTris() < 2) return 0;

    const float degToRad = static_cast<float>(3.14159265358979323846 / 180.0);
    const float a = maxNormalAngle * degToRad;
    const float b = maxCornerDeviation * degToRad;

    // Triangles that can pair: three distinct corners, all of them vertices.
    // Anything else is left alone (and never indexes a per-vertex array).
    int64_t* start = nullptr;      // per-polygon first node (triangles only used)
    int64_t* listAt = nullptr;     // per-vertex triangle count, then list start (V + 1)
    int* lists = nullptr;          // per-vertex triangle lists, by polygon
    unsigned char* consumed = nullptr;
    unsigned char* visited = nullptr;
    QuadPick* picks = nullptr;  // the quads made, in order
    Around* around = nullptr;   // the free triangles of the pivot at hand (one run per thread)
    int* places = nullptr;        // the free triangles' places in the pivot's list (one run per thread)
    PairAhead* ahead = nullptr;   // the team's first passing pairs, kKeptAhead per vertex
    unsigned char* numAhead = nullptr;  // per vertex: pairs kept ahead, | kMoreAhead
    ksvmesh::PolygonArrays rebuilt(memory);
    auto release = [&]() {
        ksvmem::Free(memory, start);
        ksvmem::Free(memory, listAt);
        ksvmem::Free(memory, lists);
        ksvmem::Free(memory, consumed);
        ksvmem::Free(memory, visited);
        ksvmem::Free(memory, picks);
        ksvmem::Free(memory, around);
        ksvmem::Free(memory, ahead);
        ksvmem::Free(memory, numAhead);
        ksvmem::Free(memory, places);
    };
    auto fail = [&]() {
        release();
        _DynClear(-1);
        return ksverr::kMemory;
    };

    start = ksvmem::Alloc<int64_t>(memory, numPoly);
    listAt = ksvmem::AllocZero<int64_t>(memory, static_cast<int64_t>(numVert) + 1);
    if (!start || !listAt) return fail();
    int64_t numTris = 0, nodes = 0;
    for (int p = 0; p < numPoly; ++p) {
        start[p] = -1;
        if (polyNumNodes[p] == 3 && !ksvdyn::TriangleIsIllegal(polyVInd + nodes, numVert)) {
            start[p] = nodes;
            ++numTris;
            for (int c = 0; c < 3; ++c) ++listAt[polyVInd[nodes + c] + 1];
        }
        nodes += polyNumNodes[p];
    }
    bool shared = false;
    for (int v = 1; v <= numVert && !shared; ++v) shared = listAt[v] >= 2;
    if (!shared) {
        release();
        return 0;
    }
    for (int v = 0; v < numVert; ++v) listAt[v + 1] += listAt[v];

    lists = ksvmem::Alloc<int>(memory, 3 * numTris);
    consumed = ksvmem::AllocZero<unsigned char>(memory, numPoly);
    visited = ksvmem::Alloc<unsigned char>(memory, numVert);
    const int64_t maxQuads = numTris / 2;
    picks = ksvmem::Alloc<QuadPick>(memory, maxQuads);
    int64_t longest = 0;
    for (int v = 0; v < numVert; ++v) longest = std::max(longest, listAt[v + 1] - listAt[v]);
    // The team finds every pivot's first pairs ahead of each pass; the greedy
    // walk then picks among them, in the order it would have found them.
    const int team = ksvthread::TeamFor(threading, 3 * numTris);
    around = ksvmem::Alloc<Around>(memory, longest * team);
    places = ksvmem::Alloc<int>(memory, longest * team);
    if (!lists || !consumed || !visited || !picks || !around || !places) return fail();
    if (team > 1) {
        ahead = ksvmem::Alloc<PairAhead>(memory, int64_t(kKeptAhead) * numVert);
        numAhead = ksvmem::Alloc<unsigned char>(memory, numVert);
        if (!ahead || !numAhead) return fail();
    }
    {
        // Fill at the running ends, then the starts are where the previous list ends.
        for (int p = 0; p < numPoly; ++p)
            if (start[p] >= 0)
                for (int c = 0; c < 3; ++c) lists[listAt[polyVInd[start[p] + c]]++] = p;
        for (int v = numVert; v > 0; --v) listAt[v] = listAt[v - 1];
        listAt[0] = 0;
    }

    const KSVVector3f* pos = vertPos;
    int64_t numQuads = 0;
    const NormalCut normalCut = NormalCutFor(a);
    // The pivot's triangle `t` as seen from the pivot v.
    auto aroundOf = [&](int t, int v) {
        const int* tc = polyVInd + start[t];
        const int k = tc[0] == v ? 0 : (tc[1] == v ? 1 : 2);
        return Around{t, k, tc[(k + 1) % 3], tc[(k + 2) % 3]};
    };
    // P, Q, X within T1 and Y within T2; false when the two share no edge
    // through the pivot, or their windings disagree.
    auto cornersOf = [](const Around& t1, const Around& t2, int& pc, int& qc, int& xc, int& yc) {
        if (t1.next == t2.prev) {
            pc = t1.k, qc = (t1.k + 1) % 3, xc = (t1.k + 2) % 3, yc = (t2.k + 1) % 3;
        } else if (t1.prev == t2.next) {
            pc = (t1.k + 2) % 3, qc = t1.k, xc = (t1.k + 1) % 3, yc = (t2.k + 2) % 3;
        } else {
            return false;
        }
        return true;
    };
    // Tests one pair around a pivot, T1 before T2; fills `out` and returns
    // true when it passes.
    auto tryPair = [&](const Around& t1, const Around& t2, float tol, const CosineCut& cut,
                       __trianglePair__& out) __attribute__((always_inline)) {
        int pc = 0, qc = 0, xc = 0, yc = 0;
        if (!cornersOf(t1, t2, pc, qc, xc, yc)) return false;
        const int* c1 = polyVInd + start[t1.t];
        const int* c2 = polyVInd + start[t2.t];
        const KSVVector3f& P = pos[c1[pc]];
        const KSVVector3f& Q = pos[c1[qc]];
        const KSVVector3f& X = pos[c1[xc]];
        const KSVVector3f& Y = pos[c2[yc]];
        const float px = (P - X).Length(), qx = (Q - X).Length();
        const float d0 = CornerDeviation(X, P, Q, px, qx, cut);
        if (d0 > tol) return false;
        const float py = (P - Y).Length(), qy = (Q - Y).Length();
        const float d1 = CornerDeviation(Y, P, Q, py, qy, cut);
        if (d1 > tol) return false;
        const float d2 = CornerDeviation(P, X, Y, px, py, cut);
        if (d2 > tol) return false;
        const float d3 = CornerDeviation(Q, X, Y, qx, qy, cut);
        if (d3 > tol) return false;
        if (NormalsApart((P - X).Cross(Q - X), (Q - Y).Cross(P - Y), a, normalCut)) return false;
        out = {true, t1.t, t2.t, qc, xc, pc, yc, (d0 + d1 + d2 + d3) * 0.25f};
        return true;
    };
    auto emit = [&](const __trianglePair__& w) {
        picks[numQuads++] = {w.t1, w.t2, static_cast<unsigned char>(w.q1), static_cast<unsigned char>(w.x1),
                             static_cast<unsigned char>(w.p1), static_cast<unsigned char>(w.y2)};
        consumed[w.t1] = consumed[w.t2] = 1;
    };

    // The passing pairs of pivot v among its triangles free now, in the
    // walk's order (T1 before T2 in the pivot's list, T1 first), after the
    // pair at places (afterI, afterJ): found(i, j, pair) with the places of
    // T1 and T2, until it returns false. Runs on thread `slot`'s buffers.
    auto scan = [&](int v, int slot, int64_t afterI, int64_t afterJ, float tol, const CosineCut& cut, auto&& found) {
        Around* const freeTris = around + longest * slot;
        int* const place = places + longest * slot;
        const int* list = lists + listAt[v];
        const int64_t len = listAt[v + 1] - listAt[v];
        int64_t n = 0;
        for (int64_t i = 0; i < len; ++i)
            if (!consumed[list[i]]) {
                place[n] = static_cast<int>(i);
                freeTris[n++] = aroundOf(list[i], v);
            }
        for (int64_t i = 0; i + 1 < n; ++i) {
            if (place[i] < afterI) continue;
            for (int64_t j = i + 1; j < n; ++j) {
                if (place[i] == afterI && place[j] <= afterJ) continue;
                __trianglePair__ cand;
                if (!tryPair(freeTris[i], freeTris[j], tol, cut, cand)) continue;
                if (!found(place[i], place[j], cand)) return;
            }
        }
    };
    // Ahead of a pass, on the team: each pivot's first passing pairs among
    // the triangles free when the pass starts. Triangles only ever get taken,
    // so the walk's pairs at a pivot are these with both triangles still
    // free, then those the pivot's scan finds after them.
    auto scanAhead = [&](float tol, const CosineCut& cut) {
        const int64_t length = ksvthread::BlockLength(numVert, team);
        const int64_t blocks = (numVert + length - 1) / length;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (int64_t blk = 0; blk < blocks; ++blk) {
            const int slot = omp_get_thread_num();
            for (int64_t v = blk * length, e = std::min<int64_t>(numVert, v + length); v < e; ++v) {
                if (listAt[v + 1] - listAt[v] > kMaxAheadPlace + 1) {
                    numAhead[v] = kMoreAhead;
                    continue;
                }
                PairAhead* kept = ahead + kKeptAhead * v;
                unsigned char k = 0;
                bool more = false;
                scan(static_cast<int>(v), slot, -1, -1, tol, cut, [&](int i, int j, const __trianglePair__& pair) {
                    if (k == kKeptAhead) {
                        more = true;
                        return false;
                    }
                    kept[k++] = {static_cast<uint16_t>(i), static_cast<uint16_t>(j), pair.score};
                    return true;
                });
                numAhead[v] = static_cast<unsigned char>(k | (more ? kMoreAhead : 0));
            }
        }
    };

    for (int pass = 0; pass < 2; ++pass) {
        const float tol = pass == 0 ? b / 2.0f : b;
        const CosineCut cut = CornerCut(tol);
        if (team > 1) scanAhead(tol, cut);
        std::memset(visited, 0, static_cast<size_t>(numVert));
        for (int p = 0; p < numPoly; ++p) {
            if (start[p] < 0 || consumed[p]) continue;
            for (int c = 0; c < 3; ++c) {
                const int v = polyVInd[start[p] + c];
                if (visited[v]) continue;
                visited[v] = 1;
                // Of the first two passing pairs of free triangles the one
                // closer to a rectangle: from those found ahead first.
                __trianglePair__ first{}, second{};
                if (team <= 1) {
                    // The pivot's triangles that are still free, each with the
                    // pivot's place in it and its corners after and before it.
                    const int* list = lists + listAt[v];
                    const int64_t len = listAt[v + 1] - listAt[v];
                    int64_t n = 0;
                    for (int64_t i = 0; i < len; ++i)
                        if (!consumed[list[i]]) around[n++] = aroundOf(list[i], v);
                    for (int64_t i = 0; i + 1 < n && !second.set; ++i)
                        for (int64_t j = i + 1; j < n && !second.set; ++j) {
                            __trianglePair__ cand;
                            if (!tryPair(around[i], around[j], tol, cut, cand)) continue;
                            (first.set ? second : first) = cand;
                        }
                    if (first.set) emit(second.set && first.score > second.score ? second : first);
                    continue;
                }
                auto take = [&](const __trianglePair__& pair) {
                    (first.set ? second : first) = pair;
                    return !second.set;
                };
                int64_t afterI = -1, afterJ = -1;
                bool more = true;
                {
                    const unsigned char count = numAhead[v] & ~kMoreAhead;
                    more = (numAhead[v] & kMoreAhead) != 0;
                    const int* list = lists + listAt[v];
                    for (int k = 0; k < count && !second.set; ++k) {
                        const PairAhead& f = ahead[int64_t(kKeptAhead) * v + k];
                        afterI = f.i, afterJ = f.j;
                        if (consumed[list[f.i]] || consumed[list[f.j]]) continue;
                        const Around t1 = aroundOf(list[f.i], v), t2 = aroundOf(list[f.j], v);
                        int pc = 0, qc = 0, xc = 0, yc = 0;
                        cornersOf(t1, t2, pc, qc, xc, yc);
                        take({true, t1.t, t2.t, qc, xc, pc, yc, f.score});
                    }
                }
                if (more && !second.set)
                    scan(v, 0, afterI, afterJ, tol, cut,
                         [&](int, int, const __trianglePair__& pair) { return take(pair); });
                if (first.set) emit(second.set && first.score > second.score ? second : first);
            }
        }
    }
    ksvmem::Free(memory, lists);
    ksvmem::Free(memory, visited);
    ksvmem::Free(memory, listAt);
    ksvmem::Free(memory, ahead);
    ksvmem::Free(memory, numAhead);
    ksvmem::Free(memory, places);
    ksvmem::Free(memory, around);

    // Rebuild: the polygons that stay, in order, then the quads in the order made.
    const int newPolys = numPoly - static_cast<int>(numQuads);
    const int64_t newNodes = nodes - 2 * numQuads;
    // The mesh itself was never marked: a refusal leaves nothing to undo.
    if (!rebuilt.Allocate(*this, newPolys, newNodes)) return fail();

    // The polygons that stay, run by run.
    int64_t dst = 0;
    int outPoly = 0;
    auto copyRun = [&](int firstPoly, int endPoly, int64_t from, int64_t n) {
        std::memcpy(rebuilt.counts + outPoly, polyNumNodes + firstPoly, static_cast<size_t>(endPoly - firstPoly));
        outPoly += endPoly - firstPoly;
        rebuilt.CopyCorners(*this, dst, from, n);
        dst += n;
    };
    int64_t src = 0;
    for (int p = 0; p < numPoly;) {
        if (consumed[p]) {
            src += polyNumNodes[p++];
            continue;
        }
        const int first = p;
        const int64_t from = src;
        while (p < numPoly && !consumed[p]) src += polyNumNodes[p++];
        copyRun(first, p, from, src - from);
    }
    // Then the quads in the order they were made: Q, X, P from the first
    // triangle and Y from the second.
    // Local pointers, and the corner counts set apart: no byte store in the
    // loop that could alias the arrays' pointers. Each quad's sources are
    // looked up once for all arrays.
    std::memset(rebuilt.counts + outPoly, 4, static_cast<size_t>(numQuads));
    int* const outIdx = rebuilt.indices + dst;
    KSVVector3f* const outNrm = rebuilt.nrm ? rebuilt.nrm + dst : nullptr;
    KSVVector3f* const outUvw = rebuilt.uvw ? rebuilt.uvw + dst : nullptr;
    KSVColor4f* const outCol = rebuilt.col ? rebuilt.col + dst : nullptr;
    const int* const inIdx = polyVInd;
    const KSVVector3f* const inNrm = nodeNrm;
    const KSVVector3f* const inUvw = nodeUvw;
    const KSVColor4f* const inCol = nodeCol;
    for (int64_t q = 0; q < numQuads; ++q) {
        const QuadPick& w = picks[q];
        const int64_t s1 = start[w.t1];
        const int64_t from[4] = {s1 + w.q, s1 + w.x, s1 + w.p, start[w.t2] + w.y};
        const int64_t to = 4 * q;
        for (int i = 0; i < 4; ++i) outIdx[to + i] = inIdx[from[i]];
        if (outNrm)
            for (int i = 0; i < 4; ++i) outNrm[to + i] = inNrm[from[i]];
        if (outUvw)
            for (int i = 0; i < 4; ++i) outUvw[to + i] = inUvw[from[i]];
        if (outCol)
            for (int i = 0; i < 4; ++i) outCol[to + i] = inCol[from[i]];
    }

    rebuilt.InstallInto(*this, newPolys);
    release();
    _DynClear(-1);
    return 0;
}
