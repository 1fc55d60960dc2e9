// Read-only measurements: sums of cells or of vector lengths, extremes and
// averages with the cells where the extremes lie, and NaN / infinity counts.
//
// Sums run in double. Threads sum their own chunk (in eight interleaved
// partial sums) and the partial sums are added in thread order after the
// region. Extremes start from +-1e32 and are
// replaced only by strictly smaller (larger) values; the per-thread results
// merge in thread order, so the first cell in index order wins ties whatever
// the number of threads, and NaN cells never become extremes.
#include <cmath>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

constexpr float kMinStart = 1e32f;
constexpr float kMaxStart = -1e32f;

bool TripleUsable(const KSVGrid& x, const KSVGrid& y, const KSVGrid& z)
{
    return VectorTripleCode(x, y, z) == 0 && ValidDepth(x.bitDepth);
}

// Sums of many cells keep eight running partial sums (lane k takes every
// eighth term) so that the additions do not wait on each other; the lanes are
// added pairwise at the end. The grouping depends only on the range.
constexpr int kLanes = 8;

template <class Term>
double SumRange(int64_t b, int64_t e, Term term)
{
    double lane[kLanes] = {};
    int64_t i = b;
    for (; i + kLanes <= e; i += kLanes)
        for (int k = 0; k < kLanes; ++k) lane[k] += term(i + k);
    for (int k = 0; i < e; ++i, ++k) lane[k] += term(i);
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// Sum of term(i) over all cells (withBorder) or over the interior cells
// (1..res-2 on every axis), on the grid's team when threaded.
template <class Term>
double SumCells(const KSVGrid& g, bool withBorder, Term term)
{
    const bool threaded = g.IsThreaded();
    double total = 0.0;
    auto merge = [&total](const double& s) { total += s; };
    if (withBorder) {
        ReduceChunks(threaded, g.cellCount, 0.0, [&](double& s, int64_t b, int64_t e) { s += SumRange(b, e, term); },
                     merge);
        return total;
    }
    const KSVVector3i& r = g.resolution;
    if (r.x < 3 || r.y < 3 || r.z < 3) return 0.0;
    ReduceChunks(threaded, int64_t(r.z) - 2, 0.0,
                 [&](double& s, int64_t zb, int64_t ze) {
                     for (int64_t z = zb + 1; z < ze + 1; ++z)
                         for (int64_t y = 1; y < r.y - 1; ++y) {
                             const int64_t row = z * g.sliceXY + y * r.x;
                             s += SumRange(row + 1, row + r.x - 1, term);
                         }
                 },
                 merge);
    return total;
}

struct Extremes
{
    float min = kMinStart;
    float max = kMaxStart;
    int64_t minIdx = 0;
    int64_t maxIdx = 0;
    double sum = 0.0;
};

// First index in [b, e) whose key equals v (one exists).
template <class Key>
int64_t FirstEqual(int64_t b, int64_t e, float v, Key key)
{
    for (int64_t i = b; i < e; ++i)
        if (key(i) == v) return i;
    return b;
}

// The extremes of key(i) over one block from eight lanes (lane k takes every
// eighth cell) with strict compares, so NaN is never taken, and the block's
// sum of key(i) (or of its square root) in double, lanes added pairwise.
// `wide`: eight lanes at a time with SSE2, as the level allows it; else
// lane by lane, with the same bits.
template <bool WantMin, bool WantSum, bool Root, class Key>
void BlockLanes(int64_t b, int64_t e, Key key, bool wide, float& bmin, float& bmax, double& bsum)
{
    float mn[kLanes], mx[kLanes];
    double sm[kLanes];
    int64_t i = b;
    for (int k = 0; k < kLanes; ++k) {
        mn[k] = kMinStart;
        mx[k] = kMaxStart;
        sm[k] = 0.0;
    }
#if KSV_SSE2
    // min_ps(v, m) is exactly v < m ? v : m (and max_ps likewise).
    if (wide) {
        __m128 mn0 = _mm_set1_ps(kMinStart), mn1 = mn0, mx0 = _mm_set1_ps(kMaxStart), mx1 = mx0;
        __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        for (; i + kLanes <= e; i += kLanes) {
            const __m128 v0 = _mm_setr_ps(key(i), key(i + 1), key(i + 2), key(i + 3));
            const __m128 v1 = _mm_setr_ps(key(i + 4), key(i + 5), key(i + 6), key(i + 7));
            if (WantMin) {
                mn0 = _mm_min_ps(v0, mn0);
                mn1 = _mm_min_ps(v1, mn1);
            }
            mx0 = _mm_max_ps(v0, mx0);
            mx1 = _mm_max_ps(v1, mx1);
            if (WantSum) {
                __m128d d0 = _mm_cvtps_pd(v0), d1 = _mm_cvtps_pd(_mm_movehl_ps(v0, v0));
                __m128d d2 = _mm_cvtps_pd(v1), d3 = _mm_cvtps_pd(_mm_movehl_ps(v1, v1));
                if (Root) {
                    d0 = _mm_sqrt_pd(d0);
                    d1 = _mm_sqrt_pd(d1);
                    d2 = _mm_sqrt_pd(d2);
                    d3 = _mm_sqrt_pd(d3);
                }
                s0 = _mm_add_pd(s0, d0);
                s1 = _mm_add_pd(s1, d1);
                s2 = _mm_add_pd(s2, d2);
                s3 = _mm_add_pd(s3, d3);
            }
        }
        _mm_storeu_ps(mn, mn0);
        _mm_storeu_ps(mn + 4, mn1);
        _mm_storeu_ps(mx, mx0);
        _mm_storeu_ps(mx + 4, mx1);
        _mm_storeu_pd(sm, s0);
        _mm_storeu_pd(sm + 2, s1);
        _mm_storeu_pd(sm + 4, s2);
        _mm_storeu_pd(sm + 6, s3);
    }
#else
    (void)wide;
#endif
    // The rest (all of it on the plain road), lane by lane.
    for (int k = 0; i < e; ++i, k = (k + 1) % kLanes) {
        const float v = key(i);
        if (WantMin) mn[k] = v < mn[k] ? v : mn[k];
        mx[k] = v > mx[k] ? v : mx[k];
        if (WantSum) sm[k] += Root ? std::sqrt(static_cast<double>(v)) : static_cast<double>(v);
    }
    bmin = mn[0];
    bmax = mx[0];
    for (int k = 1; k < kLanes; ++k) {
        bmin = mn[k] < bmin ? mn[k] : bmin;
        bmax = mx[k] > bmax ? mx[k] : bmax;
    }
    bsum = ((sm[0] + sm[1]) + (sm[2] + sm[3])) + ((sm[4] + sm[5]) + (sm[6] + sm[7]));
}

// Extremes of key(i) over [b, e) into s, block by block: only a block whose
// extreme beats the running one is searched again (from the cache) for the
// first cell holding it. The result is that of a scan in index order with
// strict compares: the first cell wins ties.
template <bool WantMin, bool WantSum, bool Root, class Key>
void ScanRange(Extremes& s, int64_t b, int64_t e, Key key, bool wide)
{
    constexpr int64_t kBlock = 2048;
    for (int64_t bb = b; bb < e; bb += kBlock) {
        const int64_t be = bb + kBlock < e ? bb + kBlock : e;
        float bmin, bmax;
        double bsum;
        BlockLanes<WantMin, WantSum, Root>(bb, be, key, wide, bmin, bmax, bsum);
        if (WantMin && bmin < s.min) {
            s.minIdx = FirstEqual(bb, be, bmin, key);
            s.min = key(s.minIdx);
        }
        if (bmax > s.max) {
            s.maxIdx = FirstEqual(bb, be, bmax, key);
            s.max = key(s.maxIdx);
        }
        if (WantSum) s.sum += bsum;
    }
}

// Extremes of key(i) over all cells, and the sum of add(key(i)) when wanted;
// per-thread results merge in thread order.
template <bool Root, class Key>
Extremes ScanExtremes(const KSVGrid& g, bool wantMin, bool wantSum, Key key)
{
    Extremes all;
    bool first = true;
    const bool wide = ksvcpu::Road(ksvcpu::kSse2);
    ReduceChunks(g.IsThreaded(), g.cellCount, Extremes{},
                 [&](Extremes& s, int64_t b, int64_t e) {
                     if (wantMin && wantSum) ScanRange<true, true, Root>(s, b, e, key, wide);
                     else if (wantMin) ScanRange<true, false, Root>(s, b, e, key, wide);
                     else if (wantSum) ScanRange<false, true, Root>(s, b, e, key, wide);
                     else ScanRange<false, false, Root>(s, b, e, key, wide);
                 },
                 [&](const Extremes& s) {
                     if (first) {
                         all = s;
                         first = false;
                         return;
                     }
                     if (wantMin && s.min < all.min) {
                         all.min = s.min;
                         all.minIdx = s.minIdx;
                     }
                     if (s.max > all.max) {
                         all.max = s.max;
                         all.maxIdx = s.maxIdx;
                     }
                     if (wantSum) all.sum += s.sum;
                 });
    return all;
}

KSVVector3i CellOf(const KSVGrid& g, int64_t i)
{
    const int64_t inSlice = i % g.sliceXY;
    return {static_cast<int>(inSlice % g.resolution.x), static_cast<int>(inSlice / g.resolution.x),
            static_cast<int>(i / g.sliceXY)};
}

struct Outputs
{
    float* minimum;
    float* maximum;
    float* average;
    long long* minIndex;
    KSVVector3i* minCell;
    long long* maxIndex;
    KSVVector3i* maxCell;

    void Zero() const
    {
        if (minimum) *minimum = 0.0f;
        if (maximum) *maximum = 0.0f;
        if (average) *average = 0.0f;
        if (minIndex) *minIndex = 0;
        if (minCell) *minCell = {0, 0, 0};
        if (maxIndex) *maxIndex = 0;
        if (maxCell) *maxCell = {0, 0, 0};
    }
    void Write(const KSVGrid& g, const Extremes& e, float mn, float mx) const
    {
        if (minimum) *minimum = mn;
        if (minIndex) *minIndex = e.minIdx;
        if (minCell) *minCell = CellOf(g, e.minIdx);
        if (maximum) *maximum = mx;
        if (maxIndex) *maxIndex = e.maxIdx;
        if (maxCell) *maxCell = CellOf(g, e.maxIdx);
        if (average) *average = static_cast<float>(e.sum / static_cast<double>(g.cellCount));
    }
};

}  // namespace

double KSVGrid::GetCellContentSum(bool withBorder) const
{
    if (!cells) return 0.0;
    double sum = 0.0;
    ForDepth(bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        const typename C::T* c = static_cast<const typename C::T*>(cells);
        sum = SumCells(*this, withBorder, [c](int64_t i) { return static_cast<double>(C::Read(c[i])); });
    });
    return sum;
}

double KSVGrid::GetCellContentSum(KSVGrid& x, KSVGrid& y, KSVGrid& z, bool withBorder)
{
    if (!TripleUsable(x, y, z)) return 0.0;
    double sum = 0.0;
    ForDepth(x.bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        const typename C::T* cx = static_cast<const typename C::T*>(x.cells);
        const typename C::T* cy = static_cast<const typename C::T*>(y.cells);
        const typename C::T* cz = static_cast<const typename C::T*>(z.cells);
        sum = SumCells(x, withBorder, [=](int64_t i) {
            const double a = C::Read(cx[i]), b = C::Read(cy[i]), c = C::Read(cz[i]);
            return static_cast<double>(static_cast<float>(std::sqrt(a * a + b * b + c * c)));
        });
    });
    return sum;
}

float KSVGrid::GetMinMaxAverageValue(float* minimum, float* maximum, float* average, long long* minIndex,
                                     KSVVector3i* minCell, long long* maxIndex, KSVVector3i* maxCell) const
{
    const Outputs out{minimum, maximum, average, minIndex, minCell, maxIndex, maxCell};
    out.Zero();
    if (!cells || !ValidDepth(bitDepth)) return 0.0f;
    Extremes e;
    ForDepth(bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        const typename C::T* c = static_cast<const typename C::T*>(cells);
        e = ScanExtremes<false>(*this, minimum != nullptr, average != nullptr,
                                [c](int64_t i) { return C::Read(c[i]); });
    });
    out.Write(*this, e, e.min, e.max);
    return e.max;
}

float KSVGrid::GetMinMaxAverageLength(KSVGrid& x, KSVGrid& y, KSVGrid& z, float* minimum, float* maximum,
                                      float* average, long long* minIndex, KSVVector3i* minCell,
                                      long long* maxIndex, KSVVector3i* maxCell)
{
    const Outputs out{minimum, maximum, average, minIndex, minCell, maxIndex, maxCell};
    out.Zero();
    if (!TripleUsable(x, y, z)) return 0.0f;
    Extremes e;
    ForDepth(x.bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        const typename C::T* cx = static_cast<const typename C::T*>(x.cells);
        const typename C::T* cy = static_cast<const typename C::T*>(y.cells);
        const typename C::T* cz = static_cast<const typename C::T*>(z.cells);
        // Extremes on the squared length, one root per extreme at the end.
        e = ScanExtremes<true>(x, minimum != nullptr, average != nullptr, [=](int64_t i) {
            const float a = C::Read(cx[i]), b = C::Read(cy[i]), c = C::Read(cz[i]);
            return a * a + b * b + c * c;
        });
    });
    const float mx = std::sqrt(e.max);
    out.Write(x, e, std::sqrt(e.min), mx);
    return mx;
}

bool KSVGrid::GetNaNINF(long long& nanCount, KSVVector3i& firstNaN, long long& infCount, KSVVector3i& firstInf)
{
    nanCount = infCount = 0;
    firstNaN = firstInf = {0, 0, 0};
    if (!cells || (bitDepth != bitDepth16 && bitDepth != bitDepth32)) return false;
    ForDepth(bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        const typename C::T* c = static_cast<const typename C::T*>(cells);
        int64_t i = 0;
        for (int z = 0; z < resolution.z; ++z)
            for (int y = 0; y < resolution.y; ++y)
                for (int x = 0; x < resolution.x; ++x, ++i) {
                    const float v = C::Read(c[i]);
                    if (v != v) {
                        if (nanCount++ == 0) firstNaN = {x, y, z};
                    } else if (std::isinf(v)) {
                        if (infCount++ == 0) firstInf = {x, y, z};
                    }
                }
    });
    return nanCount != 0 || infCount != 0;
}
