// Smoothing that leaves no polygon without area (KSVKeepArea.h): pieces the
// smoothing squashed get their positions back, the corners of the polygons
// still without area part, and the pieces that cannot be parted go.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVOwnedArray.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/meshops/KSVKeepArea.h"

namespace {

// A polygon left with less than this share of the squared vector area it
// had before the smoothing (a thousandth of its area) counts as squashed.
constexpr double kSquashed = 1e-6;
// Rounds of parting at most, the first half towards the neighbours' middle,
// the second along the polygons' normals; each moves a corner an eighth of
// the way.
constexpr int kPartRounds = 8;
constexpr double kPartStep = 0.125;
// Pieces of at most this many vertices that the parting leaves with a
// polygon without area go: a few samples' worth of surface whose corners
// the coordinates cannot hold apart.
constexpr int kSmallPiece = 64;
// So do those it leaves at most this many float steps across on every axis
// with less than kNextToNone of the area of the mesh's mean polygon: it
// moves a corner by a float step at least, and a piece it could part only by
// such steps has polygons of next to no area. (Far from the origin a cell
// may span only a few float steps: there a small piece of real surface has
// the area of the polygons around it.)
constexpr double kFewSteps = 8.0;
constexpr double kNextToNone = 1e-6;

// Twice a polygon's vector area: the sum of its fan's cross products, in
// double from the float corners.
void VectorArea(const KSVVector3f* pos, const int* c, int n, double* s)
{
    const KSVVector3f& o = pos[c[0]];
    s[0] = s[1] = s[2] = 0.0;
    for (int k = 1; k + 1 < n; ++k) {
        const KSVVector3f& a = pos[c[k]];
        const KSVVector3f& b = pos[c[k + 1]];
        const double ax = double(a.x) - o.x, ay = double(a.y) - o.y, az = double(a.z) - o.z;
        const double bx = double(b.x) - o.x, by = double(b.y) - o.y, bz = double(b.z) - o.z;
        s[0] += ay * bz - az * by;
        s[1] += az * bx - ax * bz;
        s[2] += ax * by - ay * bx;
    }
}

// The squared length of twice a polygon's vector area: 0 exactly when its
// corners share places or lie on one line; -1 for an illegal polygon.
double AreaSquared(const KSVVector3f* pos, const int* c, int n, int numVert)
{
    if (ksvdyn::PolyIsIllegal(c, n, numVert)) return -1.0;
    double s[3];
    VectorArea(pos, c, n, s);
    return s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
}

// AreaSquared of a triangle: the same operations as the fan of one.
inline double TriangleAreaSquared(const KSVVector3f& o, const KSVVector3f& a, const KSVVector3f& b)
{
    const double ax = double(a.x) - o.x, ay = double(a.y) - o.y, az = double(a.z) - o.z;
    const double bx = double(b.x) - o.x, by = double(b.y) - o.y, bz = double(b.z) - o.z;
    const double s0 = ay * bz - az * by, s1 = az * bx - ax * bz, s2 = ax * by - ay * bx;
    return s0 * s0 + s1 * s1 + s2 * s2;
}

// The islands of a mesh from its cache: per vertex its island, and per
// island its vertices.
struct Islands
{
    int count = 0;
    const int* of = nullptr;
    int* sizes = nullptr;
    int** lists = nullptr;

    int Take(KSVGeometry& g)
    {
        count = g._DynGetNumVertI();
        if (count <= 0) return ksverr::kDynNumVertI;
        of = g._DynGetVertIID(&sizes, &lists);
        return of && sizes && lists ? 0 : ksverr::kDynVertIID;
    }
};

// The vertex adjacency the parting reads.
struct Rings
{
    const int* num = nullptr;
    int* const* verts = nullptr;
    const int* polyNum = nullptr;
    int* const* polys = nullptr;
    const int* polyFirst = nullptr;  // each polygon's first corner

    int Take(KSVGeometry& g)
    {
        if (!(num = g._DynGetVertAdjVertNum())) return ksverr::kDynVertAdjVertNum;
        if (!(verts = g._DynGetVertAdjVertArr())) return ksverr::kDynVertAdjVertArr;
        if (!(polyNum = g._DynGetVertAdjPolyNum())) return ksverr::kDynVertAdjPolyNum;
        if (!(polys = g._DynGetVertAdjPolyArr())) return ksverr::kDynVertAdjPolyArr;
        if (!(polyFirst = g._DynGetPolyVIndOffset())) return ksverr::kDynPolyVIndOffset;
        return 0;
    }
};

// Per polygon (`marks`) bit 0: legal and without area; bit 1: squashed by
// the smoothing (without area, or with less than kSquashed of the squared
// area it had at `before`). The count of each.
struct Marked
{
    int zero = 0, squashed = 0;
};
Marked MarkSmoothed(const KSVGeometry& g, const KSVVector3f* before, unsigned char* marks)
{
    Marked m;
    const unsigned numVert = unsigned(g.numVert);
    const KSVVector3f* pos = g.vertPos;
    int64_t corner = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int n = g.polyNumNodes[p];
        const int* c = g.polyVInd + corner;
        corner += n;
        bool zero, squashed;
        if (n == 3) {
            // Triangles, nearly all of a mesh, without the general loop.
            const int a = c[0], b = c[1], d = c[2];
            if (unsigned(a) >= numVert || unsigned(b) >= numVert || unsigned(d) >= numVert || a == b || b == d ||
                a == d) {
                marks[p] = 0;
                continue;
            }
            const double now = TriangleAreaSquared(pos[a], pos[b], pos[d]);
            zero = now == 0.0;
            squashed = zero || now < kSquashed * TriangleAreaSquared(before[a], before[b], before[d]);
        } else {
            const double now = AreaSquared(pos, c, n, g.numVert);
            zero = now == 0.0;
            squashed = zero || (now > 0.0 && now < kSquashed * AreaSquared(before, c, n, g.numVert));
        }
        marks[p] = static_cast<unsigned char>((zero ? 1 : 0) | (squashed ? 2 : 0));
        m.zero += zero;
        m.squashed += squashed;
    }
    return m;
}

// Per polygon 1 when legal and without area; their count.
int MarkZeroArea(const KSVGeometry& g, unsigned char* marks)
{
    int count = 0;
    int64_t corner = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int n = g.polyNumNodes[p];
        marks[p] = AreaSquared(g.vertPos, g.polyVInd + corner, n, g.numVert) == 0.0 ? 1 : 0;
        count += marks[p];
        corner += n;
    }
    return count;
}

// The sum of the squared distances of an island's vertices from their middle.
double Spread(const KSVVector3f* pos, const int* verts, int n)
{
    double m[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < n; ++i) {
        const KSVVector3f& p = pos[verts[i]];
        m[0] += p.x, m[1] += p.y, m[2] += p.z;
    }
    for (double& x : m) x /= n;
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        const KSVVector3f& p = pos[verts[i]];
        const double d[3] = {p.x - m[0], p.y - m[1], p.z - m[2]};
        s += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    }
    return s;
}

// The pieces with a squashed polygon (bit 1 of `marks`) whose spread the
// smoothing cut to less than half get their positions from `before`; true
// when any did. `hit`: room for a mark per island.
bool KeepSquashedPieces(KSVGeometry& g, const Islands& islands, const KSVVector3f* before, const unsigned char* marks,
                        unsigned char* hit)
{
    std::memset(hit, 0, size_t(islands.count));
    int64_t corner = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        if (marks[p] & 2) hit[islands.of[g.polyVInd[corner]]] = 1;
        corner += g.polyNumNodes[p];
    }
    bool kept = false;
    for (int i = 0; i < islands.count; ++i) {
        if (!hit[i]) continue;
        const int* verts = islands.lists[i];
        const int n = islands.sizes[i];
        if (4.0 * Spread(g.vertPos, verts, n) >= Spread(before, verts, n)) continue;
        for (int k = 0; k < n; ++k) g.vertPos[verts[k]] = before[verts[k]];
        kept = true;
    }
    return kept;
}

// Where a corner of a polygon without area moves in a round (from the
// positions before the round): an eighth of the way towards the middle of
// its neighbours, or (`outward`) an eighth of its mean distance to them
// along the sum of its polygons' vector areas, which parts the two sides of
// a sheet without thickness. A step the coordinates cannot hold moves one
// float step along its largest part.
KSVVector3f PartedPosition(const KSVGeometry& g, const Rings& r, int v, bool outward)
{
    const KSVVector3f& p = g.vertPos[v];
    const int k = r.num[v];
    if (k <= 0) return p;
    double m[3] = {0.0, 0.0, 0.0}, reach = 0.0;
    for (int j = 0; j < k; ++j) {
        const KSVVector3f& q = g.vertPos[r.verts[v][j]];
        const double d[3] = {double(q.x) - p.x, double(q.y) - p.y, double(q.z) - p.z};
        m[0] += d[0], m[1] += d[1], m[2] += d[2];
        reach += std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
    double step[3] = {kPartStep * m[0] / k, kPartStep * m[1] / k, kPartStep * m[2] / k};
    if (outward) {
        double n[3] = {0.0, 0.0, 0.0};
        for (int j = 0; j < r.polyNum[v]; ++j) {
            const int f = r.polys[v][j];
            double a[3];
            VectorArea(g.vertPos, g.polyVInd + r.polyFirst[f], g.polyNumNodes[f], a);
            n[0] += a[0], n[1] += a[1], n[2] += a[2];
        }
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (!(len > 0.0)) return p;
        const double f = kPartStep * reach / k / len;
        step[0] = f * n[0], step[1] = f * n[1], step[2] = f * n[2];
    }
    KSVVector3f to{float(p.x + step[0]), float(p.y + step[1]), float(p.z + step[2])};
    if (to == p) {
        int a = 0;
        for (int b = 1; b < 3; ++b)
            if (std::fabs(step[b]) > std::fabs(step[a])) a = b;
        if (step[a] != 0.0) (&to.x)[a] = std::nextafter((&p.x)[a], step[a] > 0.0 ? HUGE_VALF : -HUGE_VALF);
    }
    return to;
}

// fn(corners, count) for every polygon marked in `zero`, in order.
template <typename Fn>
void ForMarked(const KSVGeometry& g, const unsigned char* zero, Fn&& fn)
{
    int64_t corner = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int n = g.polyNumNodes[p];
        if (zero[p]) fn(g.polyVInd + corner, n);
        corner += n;
    }
}

// One round of parting: every corner of a polygon without area moves (all
// from the positions before the round); of two corners of such a polygon
// that would land on one place, the later one stays. `to` holds a place per
// vertex. The count of vertices that took part, listed in `list`.
int PartRound(KSVGeometry& g, const unsigned char* zero, const Rings& rings, bool outward, unsigned char* moves,
              int* list, KSVVector3f* to)
{
    std::memset(moves, 0, size_t(g.numVert));
    int count = 0;
    ForMarked(g, zero, [&](const int* c, int n) {
        for (int k = 0; k < n; ++k)
            if (!moves[c[k]]) {
                moves[c[k]] = 1;
                list[count++] = c[k];
            }
    });
    for (int i = 0; i < count; ++i) to[list[i]] = PartedPosition(g, rings, list[i], outward);
    ForMarked(g, zero, [&](const int* c, int n) {
        for (int k = 0; k < n; ++k)
            for (int j = k + 1; j < n; ++j)
                if (to[c[j]] == to[c[k]]) to[c[j]] = g.vertPos[c[j]];
    });
    for (int i = 0; i < count; ++i) g.vertPos[list[i]] = to[list[i]];
    return count;
}

// The marks of the polygons around the `count` listed vertices made anew
// (no other polygon's corners moved); the count of polygons without area,
// `left` before.
int Remark(const KSVGeometry& g, const Rings& rings, const int* list, int count, unsigned char* zero, int left)
{
    for (int i = 0; i < count; ++i) {
        const int v = list[i];
        for (int j = 0; j < rings.polyNum[v]; ++j) {
            const int f = rings.polys[v][j];
            const double area = AreaSquared(g.vertPos, g.polyVInd + rings.polyFirst[f], g.polyNumNodes[f], g.numVert);
            const unsigned char now = area == 0.0 ? 1 : 0;
            left += int(now) - int(zero[f]);
            zero[f] = now;
        }
    }
    return left;
}

// Whether coordinates lo .. hi lie within kFewSteps float steps.
bool FewSteps(float lo, float hi)
{
    const float far = std::max(std::fabs(lo), std::fabs(hi));
    const double step = double(std::nextafter(far, HUGE_VALF)) - far;
    return double(hi) - lo <= kFewSteps * step;
}

// Whether the `n` vertices `verts` lie within kFewSteps float steps on every
// axis.
bool FewStepsAcross(const KSVVector3f* pos, const int* verts, int n)
{
    for (int a = 0; a < 3; ++a) {
        float lo = pos[verts[0]].At(a), hi = lo;
        for (int k = 1; k < n; ++k) {
            const float x = pos[verts[k]].At(a);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        if (!FewSteps(lo, hi)) return false;
    }
    return true;
}

// What becomes of an island.
enum Fate : unsigned char
{
    kStays = 0,
    kVoid = 1,            // left with polygons without area: all, or it is small
    kPartedFewSteps = 2,  // small, parted only a few float steps across
};

// What the parting tells the removal: per island, whether it had a polygon
// without area before the parting, and room for its area.
struct Parted
{
    const unsigned char* islands;
    double* area;
};

// The islands' fates (`marks`): kVoid for those left with polygons without
// area whose polygons all lack it or that have at most kSmallPiece
// vertices; with `parted`, kPartedFewSteps for the others of at most
// kSmallPiece vertices that had one before the parting and are left a few
// float steps across with next to no area. The count of the polygons of
// those that go (`polygons`: room for a count per island).
int MarkVoidIslands(const KSVGeometry& g, const Islands& islands, const unsigned char* zero, const Parted* parted,
                    unsigned char* marks, int* polygons)
{
    std::memset(polygons, 0, sizeof(int) * size_t(islands.count));
    std::memset(marks, 0, size_t(islands.count));
    if (parted) std::fill_n(parted->area, islands.count, 0.0);
    // Bit 0: a polygon without area; bit 1: one with area. Areas twice over.
    double total = 0.0;
    int64_t corner = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int n = g.polyNumNodes[p];
        const int i = islands.of[g.polyVInd[corner]];
        marks[i] |= zero[p] ? 1 : 2;
        ++polygons[i];
        if (parted) {
            const double a = std::sqrt(std::max(0.0, AreaSquared(g.vertPos, g.polyVInd + corner, n, g.numVert)));
            parted->area[i] += a;
            total += a;
        }
        corner += n;
    }
    const double nextToNone = kNextToNone * total / g.numPoly;
    int count = 0;
    for (int i = 0; i < islands.count; ++i) {
        const bool small = islands.sizes[i] <= kSmallPiece;
        if (marks[i] == 1 || ((marks[i] & 1) && small))
            marks[i] = kVoid;
        else if (parted && parted->islands[i] && small && parted->area[i] < nextToNone &&
                 FewStepsAcross(g.vertPos, islands.lists[i], islands.sizes[i]))
            marks[i] = kPartedFewSteps;
        else
            marks[i] = kStays;
        count += marks[i] != kStays ? polygons[i] : 0;
    }
    return count;
}

// The arrays of the rare road, all taken before anything changes.
struct Scratch
{
    ksvmem::OwnedArray<unsigned char> hit, voids, moves;
    ksvmem::OwnedArray<int> polygons, list, ids;
    ksvmem::OwnedArray<KSVVector3f> to, unparted;
    ksvmem::OwnedArray<double> area;

    explicit Scratch(KSVMemory& rec)
        : hit(rec), voids(rec), moves(rec), polygons(rec), list(rec), ids(rec), to(rec), unparted(rec), area(rec)
    {
    }
    bool Allocate(const KSVGeometry& g, const Islands& islands)
    {
        return hit.Allocate(islands.count) && voids.Allocate(islands.count) && polygons.Allocate(islands.count) &&
               area.Allocate(islands.count) && moves.Allocate(g.numVert) && list.Allocate(g.numVert) &&
               to.Allocate(g.numVert) && unparted.Allocate(g.numVert) && ids.Allocate(g.numPoly);
    }
    void Free()
    {
        hit.Free(), voids.Free(), moves.Free(), polygons.Free(), list.Free(), ids.Free(), to.Free(), unparted.Free();
        area.Free();
    }
};

// Per island (`parted`): whether it has a polygon marked without area.
void MarkParted(const KSVGeometry& g, const Islands& islands, const unsigned char* zero, unsigned char* parted)
{
    std::memset(parted, 0, size_t(islands.count));
    ForMarked(g, zero, [&](const int* c, int) { parted[islands.of[c[0]]] = 1; });
}

// The polygons marked without area (`zero`, `left` of them) parted in
// rounds; their count after.
int Part(KSVGeometry& g, const Rings& rings, unsigned char* zero, int left, Scratch& s)
{
    for (int round = 0; round < kPartRounds && left > 0; ++round) {
        const int moved = PartRound(g, zero, rings, round >= kPartRounds / 2, s.moves.get(), s.list.get(), s.to.get());
        left = Remark(g, rings, s.list.get(), moved, zero, left);
    }
    return left;
}

// The islands that go (MarkVoidIslands): their polygons listed in `ids`,
// their count (`voids` and `polygons`: room for one entry per island).
int ListVoidPolygons(const KSVGeometry& g, const Islands& islands, const unsigned char* zero, const Parted* parted,
                     unsigned char* voids, int* polygons, int* ids)
{
    const int removed = MarkVoidIslands(g, islands, zero, parted, voids, polygons);
    int64_t corner = 0;
    for (int p = 0, k = 0; p < g.numPoly && k < removed; ++p) {
        if (voids[islands.of[g.polyVInd[corner]]]) ids[k++] = p;
        corner += g.polyNumNodes[p];
    }
    return removed;
}

}  // namespace

int ksvops::SmoothKeepingArea(KSVGeometry& g, double passes, float factorHigh, float factorMid, float factorLow,
                              float angleHigh, float angleMid, float angleLow, int measurePasses, bool removePieces,
                              int* kept)
{
    if (kept) *kept = 0;
    const auto smooth = [&]() {
        return g.Modify_Smooth(passes, factorHigh, factorMid, factorLow, angleHigh, angleMid, angleLow,
                               measurePasses);
    };
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0 || !g.polyNumNodes || !g.polyVInd) return smooth();
    ksvmem::OwnedArray<KSVVector3f> before(g.memory, g.numVert, false);
    ksvmem::OwnedArray<unsigned char> marks(g.memory, g.numPoly, false);
    if (!before || !marks) return ksverr::kMemory;
    std::memcpy(before.get(), g.vertPos, sizeof(KSVVector3f) * size_t(g.numVert));
    if (const int code = smooth()) return code;
    const Marked marked = MarkSmoothed(g, before.get(), marks.get());
    if (marked.squashed == 0) return 0;  // a polygon without area counts as squashed

    // The rare road, on the islands and vertex adjacency of the cache; a
    // refusal on the way leaves the positions from before the smoothing.
    Islands islands;
    Rings rings;
    Scratch scratch(g.memory);
    int code = islands.Take(g);
    if (!code) code = rings.Take(g);
    if (!code && !scratch.Allocate(g, islands)) code = ksverr::kMemory;
    int removed = 0;
    if (!code) {
        int left = marked.zero;
        if (KeepSquashedPieces(g, islands, before.get(), marks.get(), scratch.hit.get()))
            left = MarkZeroArea(g, marks.get());
        else
            for (int p = 0; p < g.numPoly; ++p) marks.get()[p] &= 1;
        // The islands the parting works on, and where it starts (hit is
        // free again).
        MarkParted(g, islands, marks.get(), scratch.hit.get());
        std::memcpy(scratch.unparted.get(), g.vertPos, sizeof(KSVVector3f) * size_t(g.numVert));
        left = Part(g, rings, marks.get(), left, scratch);
        const Parted parted{scratch.hit.get(), scratch.area.get()};
        const int pieces = ListVoidPolygons(g, islands, marks.get(), &parted, scratch.voids.get(),
                                            scratch.polygons.get(), scratch.ids.get());
        if (removePieces) {
            removed = pieces;
        } else if (pieces > 0) {
            if (kept) *kept = pieces;
            // Kept, a piece parted only a few float steps across gets its
            // polygons without area back: RemovePiecesWithoutArea finds it.
            for (int i = 0; i < islands.count; ++i)
                if (scratch.voids.get()[i] == kPartedFewSteps)
                    for (int k = 0; k < islands.sizes[i]; ++k)
                        g.vertPos[islands.lists[i][k]] = scratch.unparted.get()[islands.lists[i][k]];
        }
    }
    g._DynClear(KSVGeometry::resetAll);
    const bool all = removed == g.numPoly;
    if (!code && removed > 0 && !all) code = g.Modify_RemovePolygons(scratch.ids.get(), removed, false);
    if (code) {
        std::memcpy(g.vertPos, before.get(), sizeof(KSVVector3f) * size_t(g.numVert));
        return code;
    }
    if (removed > 0 && !all) return g.Modify_RemoveUnusedVertices();
    if (all) {
        // Nothing stays: the arrays go before the mesh's memory record is reset.
        before.Free();
        marks.Free();
        scratch.Free();
        g.Clear();
    }
    return 0;
}

int ksvops::RemovePiecesWithoutArea(KSVGeometry& g)
{
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0 || !g.polyNumNodes || !g.polyVInd) return 0;
    ksvmem::OwnedArray<unsigned char> zero(g.memory, g.numPoly, false);
    if (!zero) return ksverr::kMemory;
    if (MarkZeroArea(g, zero.get()) == 0) return 0;
    Islands islands;
    int code = islands.Take(g);
    bool all = false;
    {
        ksvmem::OwnedArray<unsigned char> voids(g.memory);
        ksvmem::OwnedArray<int> polygons(g.memory), ids(g.memory);
        if (!code && !(voids.Allocate(islands.count) && polygons.Allocate(islands.count) && ids.Allocate(g.numPoly)))
            code = ksverr::kMemory;
        const int removed =
            code ? 0 : ListVoidPolygons(g, islands, zero.get(), nullptr, voids.get(), polygons.get(), ids.get());
        g._DynClear(KSVGeometry::resetAll);
        all = removed > 0 && removed == g.numPoly;
        if (!code && removed > 0 && !all) {
            code = g.Modify_RemovePolygons(ids.get(), removed, false);
            if (!code) code = g.Modify_RemoveUnusedVertices();
        }
    }
    // Nothing stays: the arrays go before the mesh's memory record is reset.
    zero.Free();
    if (!code && all) g.Clear();
    return code;
}
