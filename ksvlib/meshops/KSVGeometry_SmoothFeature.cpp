// Feature-preserving smoothing: a Laplacian step followed by a pull back
// towards the start and previous positions, whose strength depends on how
// sharply the surface bends at each vertex.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "ksvlib/mesh/KSVPolygonShareBlocks.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Flow.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Fours.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Internal.h"
#include "ksvlib/meshops/KSVNeighbourOrder.h"

namespace {

using namespace ksvsmooth;

inline KSVVector3f Unit(const KSVVector3f& v, float len) { return KSVVector3f{v.x / len, v.y / len, v.z / len}; }

// Measure at which a class starts: (1 + sin(angle)) / 2.
float ClassThreshold(float angleDeg)
{
    const float arg = (angleDeg + 90.0f) * 3.14159265358979323846f / 180.0f;
    return static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>(arg)));
}

float ClassWeight(float factor)
{
    if (factor > 1.0f) return 0.0f;
    if (factor < 0.0f) return 1.0f;
    return 1.0f - factor;
}

struct ClassTable
{
    float tHigh, tMid, tLow;
    float wHigh, wMid, wLow;

    float Weight(float m) const
    {
        if (m >= tHigh) return wHigh;
        if (m <= tLow) return wLow;
        if (m < tMid) return wLow + (wMid - wLow) * ((m - tLow) / (tMid - tLow));
        return wMid + (wHigh - wMid) * ((m - tMid) / (tHigh - tMid));
    }

#if defined(__SSE2__)
    // Weight of four measures, one lane each: both ramps worked out with the
    // same operations, then the one Weight takes picked without a branch.
    __m128 Weight4(__m128 m) const
    {
        auto pick = [](__m128 take, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(take, a), _mm_andnot_ps(take, b)); };
        const __m128 high = _mm_set1_ps(tHigh), mid = _mm_set1_ps(tMid), low = _mm_set1_ps(tLow);
        const __m128 rampLow = _mm_add_ps(_mm_set1_ps(wLow), _mm_mul_ps(_mm_set1_ps(wMid - wLow),
                                                                       _mm_div_ps(_mm_sub_ps(m, low), _mm_set1_ps(tMid - tLow))));
        const __m128 rampHigh = _mm_add_ps(_mm_set1_ps(wMid), _mm_mul_ps(_mm_set1_ps(wHigh - wMid),
                                                                        _mm_div_ps(_mm_sub_ps(m, mid), _mm_set1_ps(tHigh - tMid))));
        __m128 w = pick(_mm_cmplt_ps(m, mid), rampLow, rampHigh);
        w = pick(_mm_cmple_ps(m, low), _mm_set1_ps(wLow), w);
        return pick(_mm_cmpge_ps(m, high), _mm_set1_ps(wHigh), w);
    }
#endif
};

// Sum over the k edges from `in[centre]` to `in[nb[j]]`, in edge order, of
// 0.5 - 0.5 cos(angle between the edge and unitN); `degenerate` for an edge
// shorter than 1e-15. The lengths, quotients and cosines of four edges at a
// time come from the same single-precision operations in the same order as
// one edge at a time, and the terms are added one by one in edge order, so
// the sum is the same to the bit; `fours` takes them so.
float EdgeAngleSum(const KSVVector3f* in, int centre, const int* nb, int k, const KSVVector3f& unitN,
                   float degenerate, bool fours)
{
    const KSVVector3f c = in[centre];
    float acc = 0.0f;
#if defined(__SSE2__)
    if (fours) {
        const __m128 nx = _mm_set1_ps(unitN.x), ny = _mm_set1_ps(unitN.y), nz = _mm_set1_ps(unitN.z);
        const __m128 cx = _mm_set1_ps(c.x), cy = _mm_set1_ps(c.y), cz = _mm_set1_ps(c.z);
        const __m128 deg = _mm_set1_ps(degenerate);
        // The last group of fewer than four edges fills its spare lanes with its
        // first edge and leaves their terms out of the sum.
        for (int j = 0; j < k; j += 4) {
            const int lanes = std::min(4, k - j);
            const KSVVector3f& p0 = in[nb[j]];
            const KSVVector3f& p1 = lanes > 1 ? in[nb[j + 1]] : p0;
            const KSVVector3f& p2 = lanes > 2 ? in[nb[j + 2]] : p0;
            const KSVVector3f& p3 = lanes > 3 ? in[nb[j + 3]] : p0;
            const __m128 ex = _mm_sub_ps(_mm_setr_ps(p0.x, p1.x, p2.x, p3.x), cx);
            const __m128 ey = _mm_sub_ps(_mm_setr_ps(p0.y, p1.y, p2.y, p3.y), cy);
            const __m128 ez = _mm_sub_ps(_mm_setr_ps(p0.z, p1.z, p2.z, p3.z), cz);
            float t[4];
            _mm_storeu_ps(t, EdgeTerms4(ex, ey, ez, nx, ny, nz, deg));
            for (int l = 0; l < lanes; ++l) acc += t[l];
        }
        return acc;
    }
#else
    (void)fours;
#endif
    for (int j = 0; j < k; ++j) {
        const KSVVector3f e = in[nb[j]] - c;
        const float lenE = e.Length();
        acc += lenE < 1e-15f ? degenerate : 0.5f - 0.5f * Unit(e, lenE).Dot(unitN);
    }
    return acc;
}

// Where a polygon whose corners are all vertices (c >= 3) takes its normal
// at these positions: its first corner whose cosine does not read back as
// +-1 (else corner 0), in bits 0-7, and in bit 8 whether that corner is
// reflex, which turns the normal over. It is what the polygon's node flags
// tell ksvdyn::PolygonNormalFromNodeFlags, in two bytes a polygon instead of
// four a corner, and mostly without the corners' cosines past the first.
uint16_t NormalCorner(const int* idx, int c, const KSVVector3f* pos)
{
    auto at = [&](int k) -> const KSVVector3f& { return pos[idx[k]]; };
    auto prev = [&](int k) -> const KSVVector3f& { return pos[idx[k > 0 ? k - 1 : c - 1]]; };
    auto next = [&](int k) -> const KSVVector3f& { return pos[idx[k + 1 < c ? k + 1 : 0]]; };
    int j = 0;
    for (int k = 0; k < c; ++k)
        if (ksvdyn::CornerCosineBelowOne(prev(k), at(k), next(k))) {
            j = k;
            break;
        }
    if (c <= 3) return static_cast<uint16_t>(j);
    KSVVector3f cross[255];
    unsigned char convex[255];
    for (int k = 0; k < c; ++k) {
        cross[k] = ksvdyn::CornerCross(prev(k), at(k), next(k));
        convex[k] = 1;
    }
    ksvdyn::CornerConvexity(idx, c, pos, cross, convex, 1);
    return static_cast<uint16_t>(j | (convex[j] ? 0 : 0x100));
}

// NormalCorner of four triangles in a row (corners idx[0 .. 11], all
// vertices): corner 0 wherever its cosine is clearly below 1, four lanes
// at once.
#if defined(__SSE2__)
// The sides at corner 0 of four triangles in a row (corners idx[0 .. 11]),
// one lane per triangle: u towards corner 2 (the one before), v towards
// corner 1 (the one after).
// Each corner is read as one row of 16 bytes (x, y, z and a lane to
// ignore; the last vector of the array, whose 16 bytes would reach past its
// end, coordinate by coordinate), the sides are taken row by row, and the
// four rows of each side are turned into lanes: fewer reads and shuffles
// than gathering each coordinate, and the same subtractions.
struct CornerZeroSides4
{
    __m128 ux, uy, uz, vx, vy, vz;
    CornerZeroSides4(const int* idx, const KSVVector3f* pos, int last)
    {
        auto row = [&](int i) {
            if (i != last) return _mm_loadu_ps(reinterpret_cast<const float*>(pos + i));
            return _mm_setr_ps(pos[i].x, pos[i].y, pos[i].z, 0.0f);
        };
        __m128 u[4], v[4];
        for (int t = 0; t < 4; ++t) {
            const __m128 a = row(idx[3 * t]);
            u[t] = _mm_sub_ps(row(idx[3 * t + 2]), a);
            v[t] = _mm_sub_ps(row(idx[3 * t + 1]), a);
        }
        Lanes(u, ux, uy, uz);
        Lanes(v, vx, vy, vz);
    }
    // x, y and z of four rows as lanes.
    static void Lanes(const __m128* r, __m128& x, __m128& y, __m128& z)
    {
        const __m128 lo01 = _mm_unpacklo_ps(r[0], r[1]), lo23 = _mm_unpacklo_ps(r[2], r[3]);
        const __m128 hi01 = _mm_unpackhi_ps(r[0], r[1]), hi23 = _mm_unpackhi_ps(r[2], r[3]);
        x = _mm_movelh_ps(lo01, lo23);
        y = _mm_movehl_ps(lo23, lo01);
        z = _mm_movelh_ps(hi01, hi23);
    }
};
#endif

void TriangleNormalCorners4(const int* idx, const KSVVector3f* pos, int last, uint16_t* out, bool fours)
{
#if defined(__SSE2__)
    if (fours) {
        const CornerZeroSides4 s(idx, pos, last);
        const int clear = ksvdyn::CornersDecideAtOnce4(s.ux, s.uy, s.uz, s.vx, s.vy, s.vz);
        for (int t = 0; t < 4; ++t) out[t] = (clear >> t) & 1 ? uint16_t(0) : NormalCorner(idx + 3 * t, 3, pos);
        return;
    }
#else
    (void)fours;
#endif
    (void)last;
    for (int t = 0; t < 4; ++t) out[t] = NormalCorner(idx + 3 * t, 3, pos);
}

// The normal of a polygon whose corners are all vertices, taken where
// `corner` (from NormalCorner) says: the same operations as
// ksvdyn::PolygonNormalFromNodeFlags, so the same bits.
inline KSVVector3f NormalAt(const int* idx, int c, uint16_t corner, const KSVVector3f* pos)
{
    const int j = corner & 0xFF;
    KSVVector3f n = ksvdyn::CornerCross(pos[idx[j > 0 ? j - 1 : c - 1]], pos[idx[j]], pos[idx[j + 1 < c ? j + 1 : 0]]);
    const float len = n.Length();
    if (!(len < 1e-15f)) n = KSVVector3f{n.x / len, n.y / len, n.z / len};
    if (corner & 0x100) n = -n;
    return n;
}

#if defined(__SSE2__)
// The four triangles' normals from their sides at corner 0, where that is
// their normal corner, else each as NormalAt.
inline void NormalsFromSides4(const CornerZeroSides4& s, const int* idx, const uint16_t* corner,
                              const KSVVector3f* pos, KSVVector3f* out)
{
    const __m128 nx = _mm_sub_ps(_mm_mul_ps(s.uz, s.vy), _mm_mul_ps(s.uy, s.vz));
    const __m128 ny = _mm_sub_ps(_mm_mul_ps(s.ux, s.vz), _mm_mul_ps(s.uz, s.vx));
    const __m128 nz = _mm_sub_ps(_mm_mul_ps(s.uy, s.vx), _mm_mul_ps(s.ux, s.vy));
    alignas(16) float r[3][4];
    ksvdyn::UnitCrosses4(nx, ny, nz, r);
    for (int t = 0; t < 4; ++t)
        out[t] = corner[t] == 0 ? KSVVector3f{r[0][t], r[1][t], r[2][t]} : NormalAt(idx + 3 * t, 3, corner[t], pos);
}
#endif

// Normals of four triangles in a row (corners idx[0 .. 11], all vertices),
// each as NormalAt: those taken at corner 0 (nearly every one) four lanes
// wide, the very same operations.
__attribute__((always_inline)) inline void TriangleNormals4(const int* idx, const uint16_t* corner,
                                                            const KSVVector3f* pos, int last, KSVVector3f* out,
                                                            bool fours)
{
#if defined(__SSE2__)
    if (fours) {
        const CornerZeroSides4 s(idx, pos, last);
        NormalsFromSides4(s, idx, corner, pos, out);
        return;
    }
#else
    (void)fours;
#endif
    (void)last;
    for (int t = 0; t < 4; ++t) out[t] = NormalAt(idx + 3 * t, 3, corner[t], pos);
}

// TriangleNormalCorners4 and TriangleNormals4 of the same four triangles at
// the same positions, the corners at corner 0 gathered once for both.
void TriangleNormalsAndCorners4(const int* idx, const KSVVector3f* pos, int last, uint16_t* corner, KSVVector3f* out,
                                bool fours)
{
#if defined(__SSE2__)
    if (fours) {
        const CornerZeroSides4 s(idx, pos, last);
        const int clear = ksvdyn::CornersDecideAtOnce4(s.ux, s.uy, s.uz, s.vx, s.vy, s.vz);
        for (int t = 0; t < 4; ++t) corner[t] = (clear >> t) & 1 ? uint16_t(0) : NormalCorner(idx + 3 * t, 3, pos);
        NormalsFromSides4(s, idx, corner, pos, out);
        return;
    }
#endif
    TriangleNormalCorners4(idx, pos, last, corner, fours);
    TriangleNormals4(idx, corner, pos, last, out, fours);
}

// Sum of data[list[j]] over the k > 0 entries of a list, added in list order
// from +0. The first eight entries take no branch of their own, as a loop
// whose end varies from vertex to vertex is mispredicted about once a vertex:
// entries past the count read the last one and add +0 instead, which leaves
// the sum as it is to the bit (a sum started at +0 is never -0). It serves
// the vertices a step takes one by one (a block's last few, and the fours
// with a vertex without neighbours).
inline KSVVector3f NeighbourSum(const KSVVector3f* data, const int* list, int k)
{
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    const int top = k - 1;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const KSVVector3f& p = data[list[j < top ? j : top]];
        const bool use = j < k;
        sx += use ? p.x : 0.0f;
        sy += use ? p.y : 0.0f;
        sz += use ? p.z : 0.0f;
    }
    KSVVector3f sum{sx, sy, sz};
    for (int j = 8; j < k; ++j) sum += data[list[j]];
    return sum;
}

// The class directions of the vertices lo .. hi - 1 from the sums of their
// polygon normals: a vertex measures (bit 0 of `measured`) where it may
// (bit 1: more than one neighbour and more than one corner) and the sum is
// not shorter than 1e-15, with the unit sum; the sums of the others are
// left as they are. Four vertices at a time in lanes, the same operations
// as one at a time (where `fours`).
inline void UnitClassSums(KSVVector3f* sums, unsigned char* measured, int lo, int hi, bool fours)
{
    int v = lo;
#if defined(__SSE2__)
    for (; fours && v + 4 <= hi; v += 4) {
        const KSVVector3f* q = sums + v;
        const __m128 x = _mm_setr_ps(q[0].x, q[1].x, q[2].x, q[3].x), y = _mm_setr_ps(q[0].y, q[1].y, q[2].y, q[3].y),
                     z = _mm_setr_ps(q[0].z, q[1].z, q[2].z, q[3].z);
        const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)));
        const int longEnough = _mm_movemask_ps(_mm_cmpge_ps(len, _mm_set1_ps(1e-15f)));
        KSVVector3f unit[4];
        StoreLanes(_mm_div_ps(x, len), _mm_div_ps(y, len), _mm_div_ps(z, len), unit);
        for (int l = 0; l < 4; ++l) {
            const bool measures = (measured[v + l] & 2) && (longEnough >> l & 1);
            measured[v + l] = static_cast<unsigned char>((measured[v + l] & 2) | (measures ? 1 : 0));
            if (measures) sums[v + l] = unit[l];
        }
    }
#else
    (void)fours;
#endif
    for (; v < hi; ++v) {
        const float len = sums[v].Length();
        const bool measures = (measured[v] & 2) && len >= 1e-15f;
        measured[v] = static_cast<unsigned char>((measured[v] & 2) | (measures ? 1 : 0));
        if (measures) sums[v] = Unit(sums[v], len);
    }
}

// A vertex of a pass walks its neighbours twice and its polygons once: it
// counts as this many elements of an ordinary team loop.
constexpr int64_t kPassWork = 4;

// Work arrays of the smoother, released on every road.
struct FeatureWork
{
    KSVMemory& rec;
    KSVVector3f* scratch = nullptr;
    KSVVector3f* start = nullptr;
    KSVVector3f* diff = nullptr;
    float* weight = nullptr;  // of the vertex's class, from its latest measure
    KSVVector3f* classNrm = nullptr;  // unit sum of the vertex's polygon normals
    unsigned char* measured = nullptr;  // bit 0: the vertex measures with it; bit 1: it may
    uint16_t* corner = nullptr;  // NormalCorner of each polygon at the start positions
    FourSlotsMemory slots;

    explicit FeatureWork(KSVMemory& r) : rec(r) {}
    ~FeatureWork()
    {
        ksvmem::Free(rec, scratch);
        ksvmem::Free(rec, start);
        ksvmem::Free(rec, diff);
        ksvmem::Free(rec, weight);
        ksvmem::Free(rec, classNrm);
        ksvmem::Free(rec, measured);
        ksvmem::Free(rec, corner);
        slots.Release(rec);
    }

    // The scratch, and with the correction its arrays; false when memory is short.
    bool Allocate(int n, bool correct)
    {
        scratch = ksvmem::Alloc<KSVVector3f>(rec, n);
        if (!scratch) return false;
        if (!correct) return true;
        start = ksvmem::Alloc<KSVVector3f>(rec, n);
        diff = ksvmem::Alloc<KSVVector3f>(rec, n);
        weight = ksvmem::Alloc<float>(rec, n);
        classNrm = ksvmem::Alloc<KSVVector3f>(rec, n);
        measured = ksvmem::Alloc<unsigned char>(rec, n);
        return start && diff && weight && classNrm && measured;
    }
};

// The corners that name a vertex renamed through `to` (into or out of a
// numbering of the smoother's own); corners that name none stay as they are.
void RenameCorners(int* corners, int64_t count, const int* to, int n)
{
    const unsigned range = static_cast<unsigned>(n);
    for (int64_t k = 0; k < count; ++k) {
        const int v = corners[k];
        if (static_cast<unsigned>(v) < range) corners[k] = to[v];
    }
}

// The positions taken into a numbering of the smoother's own (vertex i
// being the mesh's vertex order[i]), through the scratch, and put back.
void TakeOrder(KSVVector3f* pos, KSVVector3f* scratch, const int* order, int n)
{
    for (int i = 0; i < n; ++i) scratch[i] = pos[order[i]];
    std::memcpy(pos, scratch, sizeof(KSVVector3f) * static_cast<size_t>(n));
}
void PutBack(KSVVector3f* pos, KSVVector3f* scratch, const int* order, int n)
{
    std::memcpy(scratch, pos, sizeof(KSVVector3f) * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[order[i]] = scratch[i];
}

// What a call asks for, settled from its arguments.
struct SmoothSettings
{
    int numPasses;
    int measurePasses;
    int last;  // the last pass
    float blend;  // of the last pass's result into its input
    ClassTable cls;
    bool correct;  // a class pulls back at all

    SmoothSettings(double passes, float factorHigh, float factorMid, float factorLow, float angleHigh, float angleMid,
                   float angleLow, int measure)
    {
        measurePasses = measure < 1 ? 1 : measure;
        numPasses = passes >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(std::ceil(passes));
        last = numPasses - 1;
        const double whole = std::floor(passes);
        blend = passes == whole ? 1.0f : static_cast<float>(std::fmod(passes, 1.0));
        cls.tHigh = ClassThreshold(angleHigh);
        cls.tMid = std::min(ClassThreshold(angleMid), cls.tHigh);
        cls.tLow = std::min(ClassThreshold(angleLow), cls.tMid);
        cls.wHigh = ClassWeight(factorHigh);
        cls.wMid = ClassWeight(factorMid);
        cls.wLow = ClassWeight(factorLow);
        correct = cls.wHigh > 0.0f || cls.wMid > 0.0f || cls.wLow > 0.0f;
    }
};

// A thread's first walk for the class directions notes the runs of
// consecutive polygons that touch its range; its later walks visit only
// those, in the same order.
struct PolygonRun
{
    int first, end;
    int64_t node;  // of the run's first corner
};

// One thread's walk for the class directions of the vertices lo .. hi - 1:
// the sum of the normals of each vertex's polygons (a polygon once for each
// corner it has there), added in polygon order, adding only at its own
// vertices. `count`: the first walk, which also counts the corners at each
// vertex (the same in every walk); `choose`: also choose the normal corners,
// on one thread, which walks every polygon once. The normals come from the
// positions `pos` at the corners NormalCorner chose at the start positions.
template <bool count, bool choose>
class ClassNormalWalk
{
public:
    ClassNormalWalk(KSVVector3f* sums, unsigned char* many, uint16_t* corner, const unsigned char* counts,
                    const int* polyVInd, const KSVVector3f* pos, int n, int lo, int hi, bool fours)
        : m_sums(sums),
          m_many(many),
          m_corner(corner),
          m_counts(counts),
          m_polyVInd(polyVInd),
          m_pos(pos),
          m_n(n),
          m_base(static_cast<unsigned>(lo)),
          m_width(static_cast<unsigned>(hi - lo)),
          // A thread that owns every vertex adds at every corner of a
          // polygon whose corners are all vertices without testing each, and
          // meets no polygon without a corner of its own but one that adds
          // nothing.
          m_whole(lo == 0 && hi == n),
          m_fours(fours)
    {
        // Later walks find their sums cleared by the last pass that read them.
        if constexpr (count)
            for (int v = lo; v < hi; ++v) {
                sums[v] = KSVVector3f{0.0f, 0.0f, 0.0f};
                many[v] = 0;
            }
    }

    // The polygons of the runs a walk before noted.
    void Runs(const std::vector<PolygonRun>& known)
    {
        for (const PolygonRun& r : known) {
            const int* idx = m_polyVInd + r.node;
            for (int p = r.first; p < r.end;) {
                if (AddFour(p, r.end, idx)) {
                    p += 4;
                    idx += 12;
                    continue;
                }
                Add(p, idx);
                idx += m_counts[p];
                ++p;
            }
        }
    }

    // The polygons of the stretches [stretch, stretchEnd) that touch the
    // range, each joining the runs in `note` (when given; on one thread none
    // are noted). False when a run could not be noted.
    bool Stretches(const PolygonRun* stretch, const PolygonRun* stretchEnd, std::vector<PolygonRun>* note)
    {
        bool noted = true;
        // Polygons p .. p + num - 1 join the runs.
        auto noteRun = [&](int p, int num, int64_t node) {
            if (note && !note->empty() && note->back().end == p) {
                note->back().end = p + num;
            } else if (note) {
                try {
                    note->push_back(PolygonRun{p, p + num, node});
                } catch (const std::bad_alloc&) {
                    noted = false;
                    note = nullptr;
                }
            }
        };
        const unsigned char* const counts = m_counts;
        for (; stretch != stretchEnd; ++stretch) {
            const int* idx = m_polyVInd + stretch->node;
            int64_t node = stretch->node;
            for (int p = stretch->first; p < stretch->end; ++p) {
                // Four triangles in lanes where each reaches the range.
                const bool four = stretch->end - p >= 4 && counts[p] == 3 && counts[p + 1] == 3 &&
                                  counts[p + 2] == 3 && counts[p + 3] == 3;
                if (four && Touches(idx, 3) && Touches(idx + 3, 3) && Touches(idx + 6, 3) && Touches(idx + 9, 3) &&
                    AddFour(p, stretch->end, idx)) {
                    noteRun(p, 4, node);
                    p += 3;
                    idx += 12;
                    node += 12;
                    continue;
                }
                const int c = counts[p];
                if (Touches(idx, c)) {
                    Add(p, idx);
                    noteRun(p, 1, node);
                }
                idx += c;
                node += c;
            }
        }
        return noted;
    }

    // The counted corners become the bit of the vertices that may measure.
    void Finish(const int* adjNum, int lo, int hi)
    {
        if constexpr (count)
            for (int v = lo; v < hi; ++v) m_many[v] = adjNum[v] > 1 && m_many[v] > 1 ? 2 : 0;
    }

private:
    void AddNormal(const int* idx, int c, const KSVVector3f& nrm, bool valid)
    {
        KSVVector3f* const sums = m_sums;
        unsigned char* const many = m_many;
        if (m_whole && valid) {
            for (int k = 0; k < c; ++k) {
                sums[idx[k]] += nrm;
                if constexpr (count) many[idx[k]] = static_cast<unsigned char>(std::min(2, many[idx[k]] + 1));
            }
            return;
        }
        const unsigned base = m_base, width = m_width;
        for (int k = 0; k < c; ++k)
            if (static_cast<unsigned>(idx[k]) - base < width) {
                sums[idx[k]] += nrm;
                if constexpr (count) many[idx[k]] = static_cast<unsigned char>(std::min(2, many[idx[k]] + 1));
            }
    }
    void Add(int p, const int* idx)
    {
        const int c = m_counts[p];
        const bool valid = ksvdyn::CornersInRange(idx, c, m_n);
        if constexpr (choose) m_corner[p] = c >= 3 && valid ? NormalCorner(idx, c, m_pos) : 0;
        KSVVector3f nrm{0.0f, 0.0f, 0.0f};
        if (valid) nrm = NormalAt(idx, c, m_corner[p], m_pos);
        AddNormal(idx, c, nrm, valid);
    }
    // Polygons p .. p + 3 (before `end`) when they are triangles whose
    // corners are all vertices: their normals four lanes wide, added in the
    // same order.
    bool AddFour(int p, int end, const int* idx)
    {
        const unsigned char* const counts = m_counts;
        if (end - p < 4 || counts[p] != 3 || counts[p + 1] != 3 || counts[p + 2] != 3 || counts[p + 3] != 3 ||
            !ksvdyn::CornersInRange(idx, 12, m_n))
            return false;
        KSVVector3f four[4];
        if constexpr (choose)
            TriangleNormalsAndCorners4(idx, m_pos, m_n - 1, m_corner + p, four, m_fours);
        else
            TriangleNormals4(idx, m_corner + p, m_pos, m_n - 1, four, m_fours);
        for (int q = 0; q < 4; ++q) AddNormal(idx + 3 * q, 3, four[q], true);
        return true;
    }
    bool Touches(const int* idx, int c) const
    {
        bool any = m_whole;
        for (int k = 0; k < c && !any; ++k) any = static_cast<unsigned>(idx[k]) - m_base < m_width;
        return any;
    }

    KSVVector3f* const m_sums;
    unsigned char* const m_many;  // while counting: corners at the vertex, up to 2
    uint16_t* const m_corner;
    const unsigned char* const m_counts;
    const int* const m_polyVInd;
    const KSVVector3f* const m_pos;
    const int m_n;
    const unsigned m_base, m_width;
    const bool m_whole;
    const bool m_fours;
};

// The smoothing of one call: the passes alternate between the mesh's array
// (the even passes' input) and the scratch. The polygon normals are always
// those of the mesh's own array, which on odd passes still holds the
// previous pass's input. Each road is the list of its steps.
class FeatureSmoother
{
public:
    FeatureSmoother(KSVGeometry& g, const SmoothSettings& set, FeatureWork& work, const int* adjNum,
                    int* const* adj, int usable, int team, bool fours)
        : m_g(g),
          m_set(set),
          m_work(work),
          m_adjNum(adjNum),
          m_adj(adj),
          m_n(g.numVert),
          m_usable(usable),
          m_team(team),
          m_fours(fours),
          m_own(g.vertPos),
          m_scratch(work.scratch),
          m_runs(static_cast<size_t>(team))
    {
    }

    // One thread in the mesh's order.
    int RunOneThread()
    {
        TakeSlots();
        if (m_set.correct && !TakeCornerTable()) return ksverr::kDynPolyNrm;
        RunPasses();
        return 0;
    }

    // One thread smooths a large mesh in a breadth-first numbering of its
    // own (`local`, built): the positions (in the mesh's array) and the
    // lists (renamed where they lie, in the mesh's adjacency, which goes at
    // the end anyway) renumbered, the corners renamed in place; the polygons
    // and each list keep their order, so every vertex adds the same values
    // in the same order. The result goes back in the mesh's order at the end.
    int RunLocalOrder(ksvmesh::NeighbourOrder& local)
    {
        TakeOrder(m_own, m_scratch, local.order, m_n);
        m_adjNum = local.num;
        m_adj = local.lists;
        TakeSlots();
        // The table of normal corners fails as a fetch of the polygon
        // normals would, with the positions back in the mesh's order.
        if (m_set.correct && !TakeCornerTable()) {
            PutBack(m_own, m_scratch, local.order, m_n);
            return ksverr::kDynPolyNrm;
        }
        // Nothing fails from here on.
        if (m_set.correct) RenameCorners(m_g.polyVInd, m_g.GetNumNodes(), local.place, m_n);
        local.DropPlace();
        RunPasses();
        if (m_set.correct) RenameCorners(m_g.polyVInd, m_g.GetNumNodes(), local.order, m_n);
        PutBack(m_own, m_scratch, local.order, m_n);
        return 0;
    }

    // A team over blocks of the mesh's order (the renumbering is one
    // thread's work).
    int RunTeam()
    {
        TakeSlots();
        if (m_set.correct && !TakeCornerTable()) return ksverr::kDynPolyNrm;
        // The blocks of polygons that reach each thread's range, for a walk
        // that has no runs yet.
        if (m_set.correct) m_reach.Build(m_usable, m_g.polyNumNodes, m_g.polyVInd, m_n, m_team);
        RunPasses();
        return 0;
    }

private:
    // The fours' slots; without memory for them the fours read the lists
    // themselves.
    void TakeSlots()
    {
#if defined(__SSE2__)
        m_slotted = m_fours && BuildFourSlots(m_g.memory, m_adjNum, m_adj, m_n, m_team, m_work.slots);
        m_slotFirst = m_work.slots.first;
        m_narrowSlots = m_work.slots.narrow;
        m_wideSlots = m_work.slots.wide;
#endif
    }

    // The table of normal corners stands in for the polygon normals (and
    // their node flags); false as a fetch of them would fail.
    bool TakeCornerTable()
    {
        m_work.corner = ksvmem::Alloc<uint16_t>(m_g.memory, std::max(m_usable, 1));
        return m_work.corner != nullptr;
    }

    void RunPasses();
    void RunStep(int first, int end, int step, int64_t lo, int64_t hi);
    void ChooseCorners();
    void TakeClassDirections(bool choose);
    template <bool count, bool choose>
    void WalkClassNormals(int threads, int t, int lo, int hi, std::vector<PolygonRun>* note,
                          const std::vector<PolygonRun>* known, bool& noted);

    template <bool measure, bool keep>
    void AverageBlock(int pass, bool fresh, bool clear, int64_t lo, int64_t hi);
    template <bool measure, bool keep>
    void AverageOne(const KSVVector3f* in, KSVVector3f* out, bool fresh, bool clear, int v);
    void CorrectBlock(int pass, int64_t lo, int64_t hi);
    void CorrectOne(const KSVVector3f* in, KSVVector3f* out, bool final, int v);
    void FinishVertex(const KSVVector3f* in, const KSVVector3f* out, bool final, int v);
    void BlendBlock(int64_t lo, int64_t hi);
#if defined(__SSE2__)
    template <bool measure, bool keep>
    void AverageFour(const KSVVector3f* in, KSVVector3f* out, bool fresh, bool clear, int v, __m128i counts);
    Lanes3 MeasureFour(const KSVVector3f* in, bool fresh, bool clear, int v, __m128i counts, __m128 inv);
    void CorrectFour(const KSVVector3f* in, KSVVector3f* out, bool final, int v, __m128i counts);

    // through(at, count) with the slots of the four at v (`counts`: its
    // neighbour counts), when it has them.
    template <class Through>
    __attribute__((always_inline)) bool WithSlots(int v, __m128i counts, Through&& through) const
    {
        if (!m_slotted || (v & 3) != 0) return false;
        const int32_t s0 = m_slotFirst[v >> 2];
        if (s0 == kNoSlots) return false;
        alignas(16) int k[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(k), counts);
        const int64_t count = std::max(std::max(k[0], k[1]), std::max(k[2], k[3]));
        if (s0 >= 0)
            through(m_narrowSlots + 4 * int64_t{s0}, count);
        else
            through(m_wideSlots + 4 * int64_t{~s0}, count);
        return true;
    }
#endif

    KSVGeometry& m_g;
    const SmoothSettings& m_set;
    FeatureWork& m_work;
    const int* m_adjNum;
    int* const* m_adj;
    const int m_n;
    const int m_usable;
    const int m_team;
    const bool m_fours;  // the SSE road: vertices four at a time in lanes
    KSVVector3f* const m_own;
    KSVVector3f* const m_scratch;
#if defined(__SSE2__)
    bool m_slotted = false;
    const int32_t* m_slotFirst = nullptr;
    const SlotOffset* m_narrowSlots = nullptr;
    const int32_t* m_wideSlots = nullptr;
#endif
    std::vector<std::vector<PolygonRun>> m_runs;
    int m_runThreads = 0;  // the team the runs were noted on; 0: none
    bool m_counted = false;  // the corners at each vertex are counted
    ksvdyn::PolygonShareBlocks m_reach;
};

// The passes between two fetches of the polygon normals run on one team,
// each block's steps in order, each as soon as the blocks it shares edges
// with are through the step before.
void FeatureSmoother::RunPasses()
{
    const int n = m_n;
    const bool correct = m_set.correct;
    const int numPasses = m_set.numPasses, measurePasses = m_set.measurePasses;
    // Blocks of whole fours, so that every four of a block has its slots.
    const int64_t length = m_team > 1 ? (ksvthread::BlockLength(n, m_team) + 3) / 4 * 4 : n;
    BlockFlow flow(m_adjNum, m_adj, n, length, m_team);
    const int stepsPerPass = correct ? 2 : 1;
    for (int first = 0; first < numPasses;) {
        // A measuring even pass takes the normals afresh; the odd pass after
        // it finds the mesh's array as it was and keeps them.
        int end = numPasses;
        if (correct && first < measurePasses) {
            // One thread chooses the corners in its first walk.
            if (first == 0 && m_team > 1) ChooseCorners();
            TakeClassDirections(first == 0 && m_team <= 1);
            if (first + 2 < measurePasses) end = std::min(first + 2, numPasses);
        }
        // Without the correction the blend is a step of its own.
        const int numSteps = (end - first) * stepsPerPass + (!correct && end == numPasses ? 1 : 0);
        flow.Reset();
#pragma omp parallel num_threads(m_team)
        flow.Run(numSteps, n, [&](int step, int64_t lo, int64_t hi) { RunStep(first, end, step, lo, hi); });
        first = end;
    }
}

// Step `step` of the passes first .. end - 1 on the vertices lo .. hi - 1.
// `Measure` and `Keep` (the first pass: keep the start; it measures) are
// fixed for each kind of pass, so that no vertex asks. The first pass after
// a walk for the class directions makes its sums units (`fresh`) as it
// meets each vertex, and the last pass before the next walk clears them
// once it has measured (`clear`): only the vertex's own pass reads them.
void FeatureSmoother::RunStep(int first, int end, int step, int64_t lo, int64_t hi)
{
    const int stepsPerPass = m_set.correct ? 2 : 1;
    const int pass = first + step / stepsPerPass;
    if (pass >= end) {
        BlendBlock(lo, hi);
    } else if (step % stepsPerPass != 0) {
        CorrectBlock(pass, lo, hi);
    } else if (!m_set.correct || pass >= m_set.measurePasses) {
        AverageBlock<false, false>(pass, false, false, lo, hi);
    } else {
        // A walk follows the run when it ends before the last measuring pass.
        const bool clear = pass + 1 == end && end < m_set.measurePasses;
        if (pass == 0)
            AverageBlock<true, true>(pass, true, clear, lo, hi);
        else
            AverageBlock<true, false>(pass, pass == first, clear, lo, hi);
    }
}

// The corners the normals are taken at, from the start positions.
void FeatureSmoother::ChooseCorners()
{
    uint16_t* const out = m_work.corner;
    const unsigned char* const counts = m_g.polyNumNodes;
    const int* const polyVInd = m_g.polyVInd;
    const KSVVector3f* const own = m_own;
    const int n = m_n;
    const bool fours = m_fours;
    ksvthread::ForPolygonBlocks(m_g.threading, m_usable, counts, [&](int lo, int hi, int64_t first) {
        const int* idx = polyVInd + first;
        for (int p = lo; p < hi;) {
            if (hi - p >= 4 && counts[p] == 3 && counts[p + 1] == 3 && counts[p + 2] == 3 && counts[p + 3] == 3 &&
                ksvdyn::CornersInRange(idx, 12, n)) {
                TriangleNormalCorners4(idx, own, n - 1, out + p, fours);
                p += 4;
                idx += 12;
                continue;
            }
            const int c = counts[p];
            out[p] = c >= 3 && ksvdyn::CornersInRange(idx, c, n) ? NormalCorner(idx, c, own) : 0;
            idx += c;
            ++p;
        }
    });
}

// The direction a vertex's edges are measured against: the sum of the
// normals of its polygons, made a unit. It is taken only at vertices of
// more than one neighbour and more than one such corner, and not when the
// sum is shorter than 1e-15. Each thread owns a range of vertices and walks
// the polygons that reach it; the normals come from the mesh's array at the
// corners NormalCorner chose at the start positions, as a fetch of the
// polygon normals with the node flags of the start would give them (zero for
// a polygon with a corner that is no vertex). Only a team notes runs: one
// thread's would be all the polygons.
void FeatureSmoother::TakeClassDirections(bool choose)
{
    const bool count = !m_counted;
    const int known = m_runThreads;
    const int n = m_n;
    int threadsUsed = 0;
    bool noted = true;
#pragma omp parallel num_threads(m_team)
    {
        const int threads = omp_get_num_threads(), t = omp_get_thread_num();
        int64_t lo, hi;
        ksvthread::ThreadShare(n, threads, t, lo, hi);
        const bool useRuns = threads > 1 && threads == known;
        std::vector<PolygonRun>* note = threads > 1 && !useRuns ? &m_runs[static_cast<size_t>(t)] : nullptr;
        const std::vector<PolygonRun>* runs = useRuns ? &m_runs[static_cast<size_t>(t)] : nullptr;
        bool mine = true;
        if (note) note->clear();
        const int l = static_cast<int>(lo), h = static_cast<int>(hi);
        if (lo < hi && choose)
            WalkClassNormals<true, true>(threads, t, l, h, note, runs, mine);
        else if (lo < hi && count)
            WalkClassNormals<true, false>(threads, t, l, h, note, runs, mine);
        else if (lo < hi)
            WalkClassNormals<false, false>(threads, t, l, h, note, runs, mine);
        if (!mine) {
#pragma omp atomic write
            noted = false;
        }
        if (t == 0) threadsUsed = threads;
    }
    if (threadsUsed != known) m_runThreads = threadsUsed > 1 && noted ? threadsUsed : 0;
    m_counted = true;
}

// Thread t's walk over the polygons that reach its range lo .. hi - 1: the
// runs `known` noted before, else the stretches of the blocks that reach the
// range (else every polygon), noting its runs in `note`.
template <bool count, bool choose>
void FeatureSmoother::WalkClassNormals(int threads, int t, int lo, int hi, std::vector<PolygonRun>* note,
                                       const std::vector<PolygonRun>* known, bool& noted)
{
    ClassNormalWalk<count, choose> walk(m_work.classNrm, m_work.measured, m_work.corner, m_g.polyNumNodes,
                                        m_g.polyVInd, m_own, m_n, lo, hi, m_fours);
    if (known) {
        walk.Runs(*known);
    } else {
        const int usable = m_usable;
        const PolygonRun every{0, usable, 0};
        std::vector<PolygonRun> blocks;
        try {
            m_reach.ForThread(usable, threads, t, [&](int begin, int end, int64_t node) {
                blocks.push_back(PolygonRun{begin, end, node});
            });
        } catch (const std::bad_alloc&) {
            blocks.clear();
        }
        const PolygonRun* stretch = blocks.empty() ? &every : blocks.data();
        const PolygonRun* const stretchEnd = blocks.empty() ? &every + 1 : blocks.data() + blocks.size();
        if (!walk.Stretches(stretch, stretchEnd, note)) noted = false;
    }
    walk.Finish(m_adjNum, lo, hi);
}

// Step 1 and 2 of a pass in one walk (they read the same input); the first
// pass also keeps the start positions.
template <bool measure, bool keep>
void FeatureSmoother::AverageBlock(int pass, bool fresh, bool clear, int64_t lo, int64_t hi)
{
    const KSVVector3f* in = (pass & 1) ? m_scratch : m_own;
    KSVVector3f* out = (pass & 1) ? m_own : m_scratch;
    auto one = [&](int v) { AverageOne<measure, keep>(in, out, fresh, clear, v); };
#if defined(__SSE2__)
    if (m_fours) {
        ByFours(m_adjNum, lo, hi, one,
                [&](int v, __m128i counts) { AverageFour<measure, keep>(in, out, fresh, clear, v, counts); });
        return;
    }
#endif
    for (int64_t v = lo; v < hi; ++v) one(static_cast<int>(v));
}

// The steps of one vertex or one four are forced inline into their block's
// loop, as they were written in it: a call would send the lanes' values
// through memory at every four.
// One vertex as it stands: on the plain road every one, on the fours' the
// last few of a block and the vertices of a four with one that has no
// neighbours.
template <bool measure, bool keep>
__attribute__((always_inline)) inline void FeatureSmoother::AverageOne(const KSVVector3f* in, KSVVector3f* out,
                                                                       bool fresh, bool clear, int v)
{
    FeatureWork& work = m_work;
    const int k = m_adjNum[v];
    if constexpr (measure) {
        const ClassTable& cls = m_set.cls;
        if (fresh) UnitClassSums(work.classNrm, work.measured, v, v + 1, m_fours);
        float m = cls.tMid;
        if (work.measured[v] & 1)
            m = EdgeAngleSum(in, v, m_adj[v], k, work.classNrm[v], cls.tMid, m_fours) *
                (1.0f / static_cast<float>(k));
        work.weight[v] = cls.Weight(m);
        if (clear) work.classNrm[v] = KSVVector3f{0.0f, 0.0f, 0.0f};
    }
    if constexpr (keep) work.start[v] = in[v];
    if (k <= 0) {
        out[v] = in[v];
        if (m_set.correct) work.diff[v] = KSVVector3f{0.0f, 0.0f, 0.0f};
        return;
    }
    out[v] = NeighbourSum(in, m_adj[v], k) * (1.0f / static_cast<float>(k));
    if (m_set.correct) work.diff[v] = out[v] - (0.5f * work.start[v] + 0.5f * in[v]);
}

#if defined(__SSE2__)
// Four vertices that all have neighbours at a time, whole in lanes: their
// sums (and measures) one lane each, then their own values row by row with
// each vertex's factors spread over its three coordinates, the same
// operations as one by one.
template <bool measure, bool keep>
__attribute__((always_inline)) inline void FeatureSmoother::AverageFour(const KSVVector3f* in, KSVVector3f* out,
                                                                        bool fresh, bool clear, int v, __m128i counts)
{
    FeatureWork& work = m_work;
    const __m128 inv = _mm_div_ps(_mm_set1_ps(1.0f), _mm_cvtepi32_ps(counts));
    Lanes3 sum;
    if constexpr (measure) {
        sum = MeasureFour(in, fresh, clear, v, counts, inv);
    } else {
        auto slotted = [&](const auto* at, int64_t count) { sum = SlotLanes4(&in[v].x, at, count, counts); };
        if (!WithSlots(v, counts, slotted)) sum = NeighbourLanes4(in, m_adj, m_adjNum, v);
    }
    if constexpr (keep) std::memcpy(work.start + v, in + v, 4 * sizeof(KSVVector3f));
    __m128 s[3], f[3];
    LanesToRows(sum, s);
    SpreadToRows(inv, f);
    const __m128 half = _mm_set1_ps(0.5f);
    for (int r = 0; r < 3; ++r) {
        const __m128 avg = _mm_mul_ps(s[r], f[r]);
        StoreRow(out + v, r, avg);
        if (m_set.correct) {
            const __m128 mid =
                _mm_add_ps(_mm_mul_ps(LoadRow(work.start + v, r), half), _mm_mul_ps(LoadRow(in + v, r), half));
            StoreRow(work.diff + v, r, _mm_sub_ps(avg, mid));
        }
    }
}

// The sums of the four's neighbours, and their measures and class weights
// (`inv`: one over each one's neighbour count).
__attribute__((always_inline)) inline Lanes3 FeatureSmoother::MeasureFour(const KSVVector3f* in, bool fresh, bool clear,
                                                                          int v, __m128i counts, __m128 inv)
{
    FeatureWork& work = m_work;
    const ClassTable& cls = m_set.cls;
    if (fresh) UnitClassSums(work.classNrm, work.measured, v, v + 4, true);
    Lanes3 sum;
    __m128 angles;
    if (!WithSlots(v, counts, [&](const auto* at, int64_t count) {
            sum = SlotEdgeAngleLanes4(in, at, count, counts, v, work.classNrm, cls.tMid, angles);
        }))
        sum = EdgeAngleLanes4(in, m_adj, m_adjNum, v, work.classNrm, cls.tMid, angles);
    if (clear)
        for (int l = 0; l < 4; ++l) work.classNrm[v + l] = KSVVector3f{0.0f, 0.0f, 0.0f};
    // The measures and class weights of the four.
    int flags;
    std::memcpy(&flags, work.measured + v, sizeof flags);
    flags &= 0x01010101;  // bit 0: measures
    const __m128i none = _mm_setzero_si128();
    const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(flags), none), none);
    const __m128 unmeasured = _mm_castsi128_ps(_mm_cmpeq_epi32(wide, none));
    const __m128 m =
        _mm_or_ps(_mm_and_ps(unmeasured, _mm_set1_ps(cls.tMid)), _mm_andnot_ps(unmeasured, _mm_mul_ps(angles, inv)));
    _mm_storeu_ps(work.weight + v, cls.Weight4(m));
    return sum;
}
#endif

// Step 3; the last pass also blends its result into the mesh's array
// (nothing of this step reads the pass's input or another vertex's output).
void FeatureSmoother::CorrectBlock(int pass, int64_t lo, int64_t hi)
{
    const KSVVector3f* in = (pass & 1) ? m_scratch : m_own;
    KSVVector3f* out = (pass & 1) ? m_own : m_scratch;
    const bool final = pass == m_set.last;
    auto one = [&](int v) { CorrectOne(in, out, final, v); };
#if defined(__SSE2__)
    if (m_fours) {
        ByFours(m_adjNum, lo, hi, one, [&](int v, __m128i counts) { CorrectFour(in, out, final, v, counts); });
        return;
    }
#endif
    for (int64_t v = lo; v < hi; ++v) one(static_cast<int>(v));
}

__attribute__((always_inline)) inline void FeatureSmoother::FinishVertex(const KSVVector3f* in, const KSVVector3f* out,
                                                                         bool final, int v)
{
    if (!final) return;
    const float blend = m_set.blend;
    KSVVector3f* const own = m_own;
    if (blend != 1.0f)
        own[v] = (1.0f - blend) * in[v] + blend * out[v];
    else if (out != own)
        own[v] = out[v];
}

__attribute__((always_inline)) inline void FeatureSmoother::CorrectOne(const KSVVector3f* in, KSVVector3f* out,
                                                                       bool final, int v)
{
    const int k = m_adjNum[v];
    if (k > 0) {
        const KSVVector3f sumB = NeighbourSum(m_work.diff, m_adj[v], k);
        const float w = m_work.weight[v];
        out[v] -= (0.5f * m_work.diff[v] + (0.5f / static_cast<float>(k)) * sumB) * w;
    }
    FinishVertex(in, out, final, v);
}

#if defined(__SSE2__)
// Four vertices that all have neighbours at a time: the sums one lane each,
// the correction row by row, as in AverageFour.
__attribute__((always_inline)) inline void FeatureSmoother::CorrectFour(const KSVVector3f* in, KSVVector3f* out,
                                                                        bool final, int v, __m128i counts)
{
    const KSVVector3f* const diff = m_work.diff;
    __m128 s[3], q[3], w[3];
    Lanes3 sum;
    if (!WithSlots(v, counts, [&](const auto* at, int64_t count) { sum = SlotLanes4(&diff[v].x, at, count, counts); }))
        sum = NeighbourLanes4(diff, m_adj, m_adjNum, v);
    LanesToRows(sum, s);
    SpreadToRows(_mm_div_ps(_mm_set1_ps(0.5f), _mm_cvtepi32_ps(counts)), q);
    SpreadToRows(_mm_loadu_ps(m_work.weight + v), w);
    const __m128 half = _mm_set1_ps(0.5f);
    for (int r = 0; r < 3; ++r) {
        const __m128 step = _mm_add_ps(_mm_mul_ps(LoadRow(diff + v, r), half), _mm_mul_ps(s[r], q[r]));
        StoreRow(out + v, r, _mm_sub_ps(LoadRow(out + v, r), _mm_mul_ps(step, w[r])));
    }
    if (final)
        for (int l = 0; l < 4; ++l) FinishVertex(in, out, final, v + l);
}
#endif

// Without the correction the blend takes a walk of its own.
void FeatureSmoother::BlendBlock(int64_t lo, int64_t hi)
{
    const int last = m_set.last;
    const float blend = m_set.blend;
    KSVVector3f* const own = m_own;
    const KSVVector3f* prev = (last & 1) ? m_scratch : own;
    const KSVVector3f* result = (last & 1) ? own : m_scratch;
    for (int64_t v = lo; v < hi; ++v) {
        if (blend != 1.0f)
            own[v] = (1.0f - blend) * prev[v] + blend * result[v];
        else if (result != own)
            own[v] = result[v];
    }
}

// The smoothing's fours, asked once a call: the plain road walks the
// vertices one by one, to the same bits.
bool FoursRoad()
{
#if defined(__SSE2__)
    return ksvcpu::Road(ksvcpu::kSse2);
#else
    return false;
#endif
}

// The smoothing once the call's checks are through: the adjacency, the work
// arrays, and the road for the mesh and the threading.
int SmoothWithFeatures(KSVGeometry& g, const SmoothSettings& set, int usable)
{
    const int* adjNum = g._DynGetVertAdjVertNum();
    if (!adjNum) return ksverr::kDynVertAdjVertNum;
    int* const* adj = g._DynGetVertAdjVertArr();
    if (!adj) return ksverr::kDynVertAdjVertArr;
    const int n = g.numVert;
    FeatureWork work(g.memory);
    if (!work.Allocate(n, set.correct)) return ksverr::kMemory;
    const int team = ksvthread::TeamFor(g.threading, static_cast<int64_t>(n) * kPassWork);
    FeatureSmoother smoother(g, set, work, adjNum, adj, usable, team, FoursRoad());
    if (team > 1) return smoother.RunTeam();
    // Without memory for the renumbering, the mesh's order.
    ksvmesh::NeighbourOrder local(g.memory);
    if (n >= ksvsmooth::localOrderFrom && local.Build(adjNum, adj, n)) return smoother.RunLocalOrder(local);
    return smoother.RunOneThread();
}

}  // namespace

// Measured to pay at 739 k vertices (about 4 % of the call); smaller meshes,
// whose arrays sit more in the caches, keep the mesh's order.
int ksvsmooth::localOrderFrom = 1 << 19;

int KSVGeometry::Modify_Smooth(double passes, float factorHigh, float factorMid, float factorLow, float angleHigh,
                               float angleMid, float angleLow, int measurePasses)
{
    // A NaN pass count cannot be turned into a number of passes: no work.
    if (!vertPos || numVert <= 0 || numPoly <= 0 || !(passes > static_cast<double>(1e-12f))) return 0;
    if (_DynGetNumPolyTwoMinus() > 0) return ksverr::kIllegalPolygons;
    const SmoothSettings set(passes, factorHigh, factorMid, factorLow, angleHigh, angleMid, angleLow, measurePasses);
    const int rc = SmoothWithFeatures(*this, set, _DynNumPolyUsable());
    _DynClear(resetAll);
    return rc;
}
