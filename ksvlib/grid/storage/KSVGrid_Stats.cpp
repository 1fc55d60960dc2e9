// Read-only measurements: sums of cells or of vector lengths, extremes and
// averages with the cells where the extremes lie, and NaN / infinity counts.
//
// Sums run in double. Threads sum their own chunk and the partial sums are
// added in thread order after the region. Extremes start from +-1e32 and are
// replaced only by strictly smaller (larger) values; the per-thread results
// merge in thread order, so the first cell in index order wins ties whatever
// the number of threads, and NaN cells never become extremes.
#include <cmath>

#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

constexpr float kMinStart = 1e32f;
constexpr float kMaxStart = -1e32f;

bool TripleUsable(const KSVGrid& x, const KSVGrid& y, const KSVGrid& z)
{
    return x.cells && y.cells && z.cells && x.resolution == y.resolution && x.resolution == z.resolution &&
           x.bitDepth == y.bitDepth && x.bitDepth == z.bitDepth && ValidDepth(x.bitDepth);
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
        ReduceChunks(threaded, g.cellCount, 0.0,
                     [&](double& s, int64_t b, int64_t e) {
                         for (int64_t i = b; i < e; ++i) s += term(i);
                     },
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
                             for (int64_t i = row + 1; i < row + r.x - 1; ++i) s += term(i);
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

// Extremes of key(i) over all cells, and the sum of add(i) when wanted.
template <class Key, class Add>
Extremes ScanExtremes(const KSVGrid& g, bool wantMin, bool wantSum, Key key, Add add)
{
    Extremes all;
    bool first = true;
    ReduceChunks(g.IsThreaded(), g.cellCount, Extremes{},
                 [&](Extremes& s, int64_t b, int64_t e) {
                     for (int64_t i = b; i < e; ++i) {
                         const float v = key(i);
                         if (wantMin && v < s.min) {
                             s.min = v;
                             s.minIdx = i;
                         }
                         if (v > s.max) {
                             s.max = v;
                             s.maxIdx = i;
                         }
                         if (wantSum) s.sum += add(i, v);
                     }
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
        e = ScanExtremes(*this, minimum != nullptr, average != nullptr, [c](int64_t i) { return C::Read(c[i]); },
                         [](int64_t, float v) { return static_cast<double>(v); });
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
        e = ScanExtremes(
            x, minimum != nullptr, average != nullptr,
            [=](int64_t i) {
                const float a = C::Read(cx[i]), b = C::Read(cy[i]), c = C::Read(cz[i]);
                return a * a + b * b + c * c;
            },
            [](int64_t, float q) { return std::sqrt(static_cast<double>(q)); });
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
