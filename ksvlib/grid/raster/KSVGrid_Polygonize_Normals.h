#pragma once
// The polygonizer's vertex normals: one at a time (Normal) on every road, and
// many at a time in the batch that the batched walk fills and flushes (its
// lane roads in KSVGrid_Polygonize_Lanes.cpp); the check that the cells the
// normals read allow the fast roads (KSVGrid_Polygonize_Normals.cpp).
// Internal to the KSVGrid_Polygonize files.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"
#include "ksvlib/interp/KSVInterpolation_Kernels.h"

#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

namespace ksvsurf {
using namespace ksvgrid;

// The sampler's 8-bit overload takes the cells as char.
template <int D>
using SampleT = std::conditional_t<D == 1, char, CellT<D>>;

// The zero-border trilinear sample of the interpolation kernels at a
// position whose eight cells all lie inside the grid: the same arithmetic
// without the border tests.
template <int D>
inline float InteriorTrilinear(const CellT<D>* c, int64_t sx, int64_t sxy, float x, float y, float z)
{
    using ksvinterp_detail::Lerp;
    const float fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const CellT<D>* b = c + static_cast<int64_t>(fx) + sx * static_cast<int64_t>(fy) + sxy * static_cast<int64_t>(fz);
    const float tx = x - fx, ty = y - fy, tz = z - fz;
    auto R = [](CellT<D> v) { return Cell<D>::Read(v); };
    const float l00 = Lerp(R(b[0]), R(b[1]), tx);
    const float l10 = Lerp(R(b[sx]), R(b[sx + 1]), tx);
    const float l01 = Lerp(R(b[sxy]), R(b[sxy + 1]), tx);
    const float l11 = Lerp(R(b[sxy + sx]), R(b[sxy + sx + 1]), tx);
    return Lerp(Lerp(l00, l10, ty), Lerp(l01, l11, ty), tz);
}

// The three differences of the vertex normal where every sample lies inside.
template <int D>
inline KSVVector3f PlainDifferences(const CellT<D>* c, int64_t sx, int64_t sxy, const KSVVector3f& q, float xm,
                                    float xp, float ym, float yp, float zm, float zp)
{
    return {InteriorTrilinear<D>(c, sx, sxy, xm, q.y, q.z) - InteriorTrilinear<D>(c, sx, sxy, xp, q.y, q.z),
            InteriorTrilinear<D>(c, sx, sxy, q.x, ym, q.z) - InteriorTrilinear<D>(c, sx, sxy, q.x, yp, q.z),
            InteriorTrilinear<D>(c, sx, sxy, q.x, q.y, zm) - InteriorTrilinear<D>(c, sx, sxy, q.x, q.y, zp)};
}

// The same, by the road the call chose (avx: float cells in AVX's double
// lanes; other cells have the plain road only).
template <int D>
inline KSVVector3f InteriorDifferences(const CellT<D>* c, int64_t sx, int64_t sxy, const KSVVector3f& q, float xm,
                                       float xp, float ym, float yp, float zm, float zp, bool, bool)
{
    return PlainDifferences<D>(c, sx, sxy, q, xm, xp, ym, yp, zm, zp);
}

#if KSV_X86_TARGETS
// Float cells on processors with AVX: the same lerps in double lanes
// (KSVGrid_Polygonize_Normals.cpp); with `finite`, vertices on grid lines may
// skip the lerps at fraction 0.
KSV_TARGET_AVX KSVVector3f InteriorDifferencesAvx(const float* c, int64_t sx, int64_t sxy,
                                                   const KSVVector3f& q, float xm, float xp, float ym,
                                                   float yp, float zm, float zp, bool finite);

template <>
inline KSVVector3f InteriorDifferences<4>(const float* c, int64_t sx, int64_t sxy, const KSVVector3f& q, float xm,
                                          float xp, float ym, float yp, float zm, float zp, bool finite, bool avx)
{
    if (avx) return InteriorDifferencesAvx(c, sx, sxy, q, xm, xp, ym, yp, zm, zp, finite);
    return PlainDifferences<4>(c, sx, sxy, q, xm, xp, ym, yp, zm, zp);
}
#endif

// Whether the 2 x 2 x 2 cells at each of the coordinates lie inside an axis
// of n cells (NaN: no).
inline bool Inside(float a, float b, float c, int n)
{
    const float hi = static_cast<float>(n - 1);
    return a >= 0.0f && b >= 0.0f && c >= 0.0f && a < hi && b < hi && c < hi;
}

// The vertex normal: the trilinear difference of F over +-h cells per axis,
// toward the lower values, unit length from 1e-15 on. With `finite` (F's
// cells read are finite and none is -0) vertices on grid lines may skip the
// lerps at fraction 0; `avx` is the call's road for interior samples.
template <int D>
KSVVector3f Normal(const KSVGrid& F, const KSVVector3f& position, float h, bool finite, bool avx)
{
    const KSVVector3i& r = F.resolution;
    const KSVVector3f q{(position.x - F.boxMin.x) * F.invCellSize - 0.5f,
                        (position.y - F.boxMin.y) * F.invCellSize - 0.5f,
                        (position.z - F.boxMin.z) * F.invCellSize - 0.5f};
    const float xm = q.x - h, xp = q.x + h, ym = q.y - h, yp = q.y + h, zm = q.z - h, zp = q.z + h;
    KSVVector3f n;
    if (Inside(xm, xp, q.x, r.x) && Inside(ym, yp, q.y, r.y) && Inside(zm, zp, q.z, r.z)) {
        const CellT<D>* c = static_cast<const CellT<D>*>(F.cells);
        const int64_t sx = r.x, sxy = F.sliceXY;
        n = InteriorDifferences<D>(c, sx, sxy, q, xm, xp, ym, yp, zm, zp, finite, avx);
    } else {
        using namespace ksvinterp_detail;
        const SampleT<D>* c = static_cast<const SampleT<D>*>(F.cells);
        auto T = [&](float x, float y, float z) { return TrilinearSample<LinearZero>(c, r, KSVVector3f{x, y, z}); };
        n = {T(xm, q.y, q.z) - T(xp, q.y, q.z), T(q.x, ym, q.z) - T(q.x, yp, q.z), T(q.x, q.y, zm) - T(q.x, q.y, zp)};
    }
    const float L = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    if (!(L < 1e-15f)) n = {n.x / L, n.y / L, n.z / L};
    return n;
}

// Whether the cells of F the normals read, the cell rows first .. end - 1 of
// the box lo .. hi (rows numbered y first, then z, from the box's corner),
// are finite and none is -0: the fast normal road's condition. avx2: the
// call's road for the check.
bool FiniteWithoutNegativeZero(const KSVGrid& F, const KSVVector3i& lo, const KSVVector3i& hi, int64_t first,
                               int64_t end, bool avx2);

// The roads of a call's vertex normals, chosen once (NormalRoadsFor).
enum class LaneRoad { kNone, kFour, kEight };  // batched: none, AVX2's four lanes, AVX-512's eight
struct NormalRoads
{
    bool interiorAvx = false;          // interior differences in AVX's double lanes
    bool finiteAvx2 = false;           // the finite check in AVX2's lanes
    LaneRoad lanes = LaneRoad::kNone;  // normals batched in lanes
};

// Vertex normals asked for during the walk and worked out later, many at a
// time. Requests are numbered from 0 in each batch. Each emitted corner
// records where its normal will be (a request's entry, or the memo's entry of
// a known normal) and takes it at the flush; a fill copies a request's normal
// to a memo slot, and waiting memo slots are marked free again when the
// batch is done.
class NormalBatch
{
public:
    // Room kept per cube: 12 requests, 15 corners, 8 memo slots to fill and
    // 12 to free.
    static constexpr int kRequests = 512, kCorners = 8 * kRequests, kFills = 2 * kRequests;

    // On the call's lane road (none: no batch).
    explicit NormalBatch(LaneRoad lanes)
    {
#if KSV_X86_TARGETS
        m_lanes = lanes;
#endif
        if (lanes == LaneRoad::kNone) return;
        m_pos.reset(new (std::nothrow) KSVVector3f[kRequests]);
        m_out.reset(new (std::nothrow) KSVVector3f[kRequests + 1]);  // + 1: Flush's 16-byte reads
        m_corners.reset(new (std::nothrow) const KSVVector3f*[kCorners]);
        m_fills.reset(new (std::nothrow) Fill[kFills]);
        m_resets.reset(new (std::nothrow) int32_t*[kRequests]);
        m_lines.reset(new (std::nothrow) Lines[3]);
        if (!m_pos || !m_out || !m_corners || !m_fills || !m_resets || !m_lines) m_pos.reset();
    }
    bool Active() const { return m_pos != nullptr; }

    // Whether batches of normals on F can run in lanes (where the level has
    // them, NormalRoadsFor): float cells, finite and without -0 (checked by
    // the caller), and lane offsets of 32 bits.
    static bool LanesFit(const KSVGrid& F)
    {
#if KSV_X86_TARGETS
        return F.bitDepth == KSVGrid::bitDepth32 && F.sliceXY * F.resolution.z <= INT32_MAX;
#else
        (void)F;
        return false;
#endif
    }
    // The corners from here on have their normals written from `normals` on.
    void Into(KSVVector3f* normals) { m_normals = normals; }
    bool Room() const
    {
        return m_requests + 12 <= kRequests && m_cornersN + 15 <= kCorners && m_fillsN + 8 <= kFills &&
               m_resetsN + 12 <= kRequests;
    }
    // A request for the normal at `at`, a vertex on a cube edge along axis.
    int32_t Add(const KSVVector3f& at, int axis)
    {
        m_pos[m_requests] = at;
        Lines& l = m_lines[axis];
        l.p[0][l.n] = at.x;
        l.p[1][l.n] = at.y;
        l.p[2][l.n] = at.z;
        l.id[l.n++] = m_requests;
        return m_requests++;
    }
    // Where request id's normal will be.
    const KSVVector3f* At(int32_t id) const { return &m_out[id]; }
    // Where the next corners record their normals' places; Emitted(n) keeps
    // n of them. A place is a request's (At) or a memo entry's holding a
    // known normal: an entry is written again only by a fill, which comes
    // after the corners' copy at the flush, or in a later slice, and the batch
    // is flushed before each slice. A place has a float of room after it.
    const KSVVector3f** Corners() { return m_corners.get() + m_cornersN; }
    void Emitted(int n) { m_cornersN += n; }
    void Want(KSVVector3f* where, int32_t id) { m_fills[m_fillsN++] = {where, id}; }
    void Free(int32_t* pending) { m_resets[m_resetsN++] = pending; }

    // Works out the normals of the requests and writes what waits for them.
    // finite: F's cells read so far are finite and none is -0; avx: the
    // call's road for interior normals.
    template <int D>
    void Flush(const KSVGrid& F, float h, bool finite, bool avx)
    {
        Evaluate<D>(F, h, finite, avx);
        int c = 0;
#if KSV_X86_TARGETS
        // 16 bytes at a time: each store's fourth float is the next corner's
        // first, written again right after; the last corner is copied as is.
        // (Batches run on the lane roads only: the level has SSE2.)
        float* to = &m_normals[0].x;
        for (; c + 1 < m_cornersN; ++c) _mm_storeu_ps(to + 3 * c, _mm_loadu_ps(&m_corners[c]->x));
#endif
        for (; c < m_cornersN; ++c) m_normals[c] = *m_corners[c];
        m_normals += m_cornersN;
        for (int f = 0; f < m_fillsN; ++f) *m_fills[f].where = m_out[m_fills[f].id];
        for (int r = 0; r < m_resetsN; ++r) *m_resets[r] = -1;
        m_requests = m_cornersN = m_fillsN = m_resetsN = 0;
    }

private:
    struct Fill
    {
        KSVVector3f* where;
        int32_t id;
    };
    // Requests from cube edges along one axis: positions, padded to whole
    // lanes at the flush.
    struct Lines
    {
        float p[3][kRequests + 7];
        int32_t id[kRequests + 7];
        int n = 0;
    };

    template <int D>
    void Evaluate(const KSVGrid& F, float h, bool finite, bool avx)
    {
#if KSV_X86_TARGETS
        if constexpr (D == 4) {
            if (finite && m_lanes != LaneRoad::kNone) {
                EvaluateLanes(F, h, avx);
                return;
            }
        }
#endif
        for (int r = 0; r < m_requests; ++r) m_out[r] = Normal<D>(F, m_pos[r], h, finite, avx);
        for (int a = 0; a < 3; ++a) m_lines[a].n = 0;
    }


#if KSV_X86_TARGETS
    // The requests of each edge axis, four (or eight) at a time
    // (KSVGrid_Polygonize_Lanes.cpp).
    void EvaluateLanes(const KSVGrid& F, float h, bool avx);
    template <int A>
    KSV_TARGET_AVX512 void Fetch8(const KSVGrid& F, float h, const Lines& l, int first);
    template <int A>
    KSV_TARGET_AVX512 void GridLines8(const KSVGrid& F, float h);
#endif


    std::unique_ptr<KSVVector3f[]> m_pos, m_out;  // the requests' positions and normals
    std::unique_ptr<const KSVVector3f*[]> m_corners;
    KSVVector3f* m_normals = nullptr;
    std::unique_ptr<Fill[]> m_fills;
    std::unique_ptr<int32_t*[]> m_resets;
    std::unique_ptr<Lines[]> m_lines;
    int m_requests = 0, m_cornersN = 0, m_fillsN = 0, m_resetsN = 0;
#if KSV_X86_TARGETS
    LaneRoad m_lanes = LaneRoad::kNone;
    int32_t m_rest[kRequests];  // requests the grid-line lanes left
    int m_restN = 0;
#endif
};

// The check that the cells of F the normals read are finite and none is -0
// (the condition of the normals' fast road): those of the cut cubes and
// NormalGridMargin around them, as rows of that box (y first, then z, from
// its corner).
class FiniteCheck
{
public:
    // cutLo .. cutHi: the cut cubes' box (the counting walk's).
    FiniteCheck(const KSVGrid& F, const KSVVector3i& cutLo, const KSVVector3i& cutHi, float h, bool many, int64_t ny,
                bool avx2)
        : m_field(F), m_avx2(avx2)
    {
        const float reach = std::fabs(h);
        const KSVVector3i& fr = F.resolution;
        m_lo = {0, 0, 0};
        m_hi = {fr.x - 1, fr.y - 1, fr.z - 1};
        if (many && reach < static_cast<float>(std::min({fr.x, fr.y, fr.z}))) {
            const int g = KSVGrid::NormalGridMargin(h);
            m_lo = {std::max(cutLo.x - g, 0), std::max(cutLo.y - g, 0), std::max(cutLo.z - g, 0)};
            m_hi = {std::min(cutHi.x + 1 + g, fr.x - 1), std::min(cutHi.y + 1 + g, fr.y - 1),
                   std::min(cutHi.z + 1 + g, fr.z - 1)};
        }
        m_boxRows = int64_t(m_hi.y) - m_lo.y + 1;
        m_allRows = m_boxRows * (int64_t(m_hi.z) - m_lo.z + 1);
        m_piece = m_boxRows / ny + 1;
        m_ahead = reach < static_cast<float>(fr.z) ? static_cast<int64_t>(reach) + 4 : fr.z;
    }

    // Whether the cells checked so far passed.
    bool Ok() const { return m_ok; }

    // Cube by cube: the whole box before the walk (many: the check pays).
    void Whole(bool many) { m_ok = many && FiniteWithoutNegativeZero(m_field, m_lo, m_hi, 0, m_allRows, m_avx2); }

    // Batched, the check runs a few slices ahead of the batches, a piece at
    // each cube row, while the walk is near (one pass less over memory). The
    // normals of cube slice k read F's slices up to k + 2 + |h| (a slice more
    // for rounding): those are checked before the slice starts. A bad cell
    // turns the fast road off from there on, and what was worked out before
    // read none of it.
    void Ahead() { m_ok = true; }
    // At the first cube row of slice k, after the slice below was flushed.
    void SliceStart(int64_t k) { To(RowsBelow(k + m_ahead)); }
    // At every cube row of slice k: a piece for the next slice.
    void Piece(int64_t k) { To(std::min(m_checked + m_piece, RowsBelow(k + m_ahead + 1))); }

private:
    int64_t RowsBelow(int64_t slice) const { return std::clamp((slice - m_lo.z) * m_boxRows, int64_t(0), m_allRows); }
    void To(int64_t end)
    {
        end = std::min(end, m_allRows);
        if (m_ok && m_checked < end) m_ok = FiniteWithoutNegativeZero(m_field, m_lo, m_hi, m_checked, end, m_avx2);
        m_checked = std::max(m_checked, end);
    }

    const KSVGrid& m_field;
    bool m_avx2;
    bool m_ok = false;
    KSVVector3i m_lo, m_hi;
    int64_t m_boxRows, m_allRows, m_piece, m_ahead;
    int64_t m_checked = 0;  // rows of the box checked, from the first
};

}  // namespace ksvsurf
