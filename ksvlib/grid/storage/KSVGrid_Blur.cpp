// Blurs on the stencil of a cell and its six face neighbours. Every step reads
// the cells from one buffer and writes them to another (a scratch copy, or
// for whole grids the grid and a scratch buffer in turn), so a step does not
// depend on the order or the threads in which cells are visited. Neighbours
// outside the grid read 0.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

constexpr float kOneSeventh = 0.14285715f;

// The weighted stencil (c + w S6) / (6 w + 1) is taken as (c + w S6) H with
// H = 1 / (6 w + 1) up to this weight, and above it as c H + S6 G with
// G = 1 / (6 + 1 / w), both factors at most 1: the first form's 6 w and
// w S6 overflow from about 5.7e37 on (sooner for large cells), and the
// infinity times H = 0 that follows is not a number.
constexpr float kPlainWeight = 65536.0f;

struct SplitWeights
{
    float H, G;
};

inline SplitWeights Split(float w)
{
    const double W = w;
    return {static_cast<float>(1.0 / (6.0 * W + 1.0)), static_cast<float>(1.0 / (6.0 + 1.0 / W))};
}

// One cell of the weighted stencil at any weight above 0.
inline float Weighted(float c, float s6, float w)
{
    if (w <= kPlainWeight) return (c + w * s6) * (1.0f / (6.0f * w + 1.0f));
    const SplitWeights s = Split(w);
    return c * s.H + s6 * s.G;
}

// The six neighbours of cell c from the buffer, summed as (x pair + y pair) + z pair.
template <int D>
float NeighbourSum(const KSVGrid& g, const CellT<D>* buf, const CellAt& c)
{
    using C = Cell<D>;
    const int64_t nx = g.resolution.x, slice = g.sliceXY;
    const int64_t i = c.index;
    const float xm = c.x > 0 ? C::Read(buf[i - 1]) : 0.0f;
    const float xp = c.x + 1 < g.resolution.x ? C::Read(buf[i + 1]) : 0.0f;
    const float ym = c.y > 0 ? C::Read(buf[i - nx]) : 0.0f;
    const float yp = c.y + 1 < g.resolution.y ? C::Read(buf[i + nx]) : 0.0f;
    const float zm = c.z > 0 ? C::Read(buf[i - slice]) : 0.0f;
    const float zp = c.z + 1 < g.resolution.z ? C::Read(buf[i + slice]) : 0.0f;
    return ((xm + xp) + (ym + yp)) + (zm + zp);
}

// One step over the region mn..mx: the cell becomes Store(f(c, S6, cell, old)).
template <int D, class F>
void StencilStep(KSVGrid& g, const CellT<D>* buf, bool threaded, const KSVVector3i& mn, const KSVVector3i& mx, F f)
{
    using C = Cell<D>;
    CellT<D>* cells = static_cast<CellT<D>*>(g.cells);
    ForRegion(g, threaded, mn, mx, [&](const CellAt& c) {
        const float s6 = NeighbourSum<D>(g, buf, c);
        cells[c.index] = f(C::Read(buf[c.index]), s6, c, cells[c.index]);
    });
}

// The inner cells of a row with all four neighbour rows present, x = 1 up,
// as many as a row road takes; returns the first x it left to the plain loop.
// Whole: every cell of any row (a missing neighbour row is null), or false
// to leave the row to the loops.
struct NoRowRoad
{
    template <class T>
    int64_t operator()(const T*, const T*, const T*, const T*, const T*, T*, int64_t) const
    {
        return 1;
    }
    template <class T>
    bool Whole(const T*, const T*, const T*, const T*, const T*, T*, int64_t) const
    {
        return false;
    }
};

#if KSV_X86_TARGETS
// The weighted stencil (c + weight S6) H on float rows, eight cells at a
// time: the plain loop's sums and products in its order, so the same bits.
// Every inner cell is done, the last eight overlapping those before (the
// row is read from another buffer than the one written).
KSV_TARGET_AVX2 int64_t WeightedRowAvx2(const float* r, const float* ym, const float* yp,
                                         const float* zm, const float* zp, float* out, int64_t nx,
                                         float weight, float H)
{
    if (nx - 2 < 8) return 1;
    const __m256 w = _mm256_set1_ps(weight), h = _mm256_set1_ps(H);
    for (int64_t at = 1; at < nx - 1; at += 8) {
        const int64_t x = at + 8 <= nx - 1 ? at : nx - 9;
        const __m256 xs = _mm256_add_ps(_mm256_loadu_ps(r + x - 1), _mm256_loadu_ps(r + x + 1));
        const __m256 ys = _mm256_add_ps(_mm256_loadu_ps(ym + x), _mm256_loadu_ps(yp + x));
        const __m256 zs = _mm256_add_ps(_mm256_loadu_ps(zm + x), _mm256_loadu_ps(zp + x));
        const __m256 s6 = _mm256_add_ps(_mm256_add_ps(xs, ys), zs);
        _mm256_storeu_ps(out + x, _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(r + x), _mm256_mul_ps(w, s6)), h));
    }
    return nx - 1;
}

// Sixteen cells of a neighbour row under a lane mask; a missing row reads +0.
KSV_TARGET_AVX512 KSV_ALWAYS_INLINE __m512 RowLanes(const float* p, int64_t x, __mmask16 m)
{
    return p ? _mm512_maskz_loadu_ps(m, p + x) : _mm512_setzero_ps();
}

// A whole row sixteen cells at a time: its end cells' missing neighbours
// and the rows that are missing (null) read +0 under lane masks, as the
// plain loop adds a 0 for them.
KSV_TARGET_AVX512 void WeightedWholeRow512(const float* r, const float* ym, const float* yp,
                                           const float* zm, const float* zp, float* out,
                                           int64_t nx, float weight, float H)
{
    const __m512 w = _mm512_set1_ps(weight), h = _mm512_set1_ps(H);
    for (int64_t x = 0; x < nx; x += 16) {
        const int64_t left = nx - x;
        const __mmask16 m = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1u);
        const __mmask16 high = __mmask16(m & (left > 16 ? 0xffffu : (1u << (left - 1)) - 1u));  // cell nx too
        const __m512 c = _mm512_maskz_loadu_ps(m, r + x);
        // The left neighbours: at the row's start cell -1 is missing, and
        // r - 1 may lie before the array (a pointer not to be formed, masked
        // or not), so they are the own cells moved up a lane.
        const __m512 xm =
            x == 0 ? _mm512_maskz_expand_ps(__mmask16(m & 0xfffe), c) : _mm512_maskz_loadu_ps(m, r + x - 1);
        const __m512 xs = _mm512_add_ps(xm, _mm512_maskz_loadu_ps(high, r + x + 1));
        const __m512 ys = _mm512_add_ps(RowLanes(ym, x, m), RowLanes(yp, x, m));
        const __m512 zs = _mm512_add_ps(RowLanes(zm, x, m), RowLanes(zp, x, m));
        const __m512 s6 = _mm512_add_ps(_mm512_add_ps(xs, ys), zs);
        _mm512_mask_storeu_ps(out + x, m, _mm512_mul_ps(_mm512_add_ps(c, _mm512_mul_ps(w, s6)), h));
    }
}

// Whether n cells hold zero bits (+0), sixteen at a time and the tail under a
// mask; ends at the first vector with another value (a dense field's rows
// mostly do at their first).
KSV_TARGET_AVX512 bool ZeroBitsRow512(const uint32_t* row, int64_t n)
{
    int64_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m512i v = _mm512_loadu_si512(row + x);
        if (_mm512_test_epi32_mask(v, v)) return false;
    }
    if (x == n) return true;
    const __mmask16 m = __mmask16((1u << (n - x)) - 1u);
    const __m512i v = _mm512_maskz_loadu_epi32(m, row + x);
    return _mm512_test_epi32_mask(v, v) == 0;
}

// The weighted stencil's row roads: eight cells at a time on the inner cells
// of full rows, or sixteen at a time on every row.
struct WeightedRowsAvx2 : NoRowRoad
{
    float weight, H;
    int64_t operator()(const float* r, const float* ym, const float* yp, const float* zm, const float* zp,
                       float* out, int64_t nx) const
    {
        return WeightedRowAvx2(r, ym, yp, zm, zp, out, nx, weight, H);
    }
};

struct WeightedRows512
{
    float weight, H;
    int64_t operator()(const float*, const float*, const float*, const float*, const float*, float*, int64_t) const
    {
        return 1;  // every row goes whole
    }
    bool Whole(const float* r, const float* ym, const float* yp, const float* zm, const float* zp, float* out,
               int64_t nx) const
    {
        WeightedWholeRow512(r, ym, yp, zm, zp, out, nx, weight, H);
        return true;
    }
};
#endif

// One step of f on one slice of nx by ny cells (rows `stride` cells apart),
// row by row, from the source slices below, own and above (null past the
// grid's ends) into out: cell =
// f(c, S6). Rows with all four neighbour rows present take a road without
// per-cell tests (their inner cells first through `rowRoad`); the sum has the
// same terms in the same order on every road (a missing neighbour adds 0).
//
// Rows that `zero(y)` names are set to zero bits instead (see FusedSteps).
struct NoZeroRows
{
    bool operator()(int64_t) const { return false; }
};

template <int D, class F, class RowRoad, class ZeroRows = NoZeroRows>
void StencilSlice(int64_t nx, int64_t ny, const CellT<D>* below, const CellT<D>* own, const CellT<D>* above,
                  CellT<D>* cells, F& f, RowRoad& rowRoad, int64_t stride, ZeroRows zero = ZeroRows())
{
    using C = Cell<D>;
    for (int64_t y = 0; y < ny; ++y) {
        const int64_t row = y * stride;
        if (zero(y)) {
            std::memset(static_cast<void*>(cells + row), 0, sizeof(CellT<D>) * size_t(nx));
            continue;
        }
        const CellT<D>* r = own + row;
        const CellT<D>* ym = y > 0 ? r - stride : nullptr;
        const CellT<D>* yp = y + 1 < ny ? r + stride : nullptr;
        const CellT<D>* zm = below ? below + row : nullptr;
        const CellT<D>* zp = above ? above + row : nullptr;
        CellT<D>* out = cells + row;
        if (rowRoad.Whole(r, ym, yp, zm, zp, out, nx)) continue;
        auto cell = [&](int64_t x, bool inner) {
            const float xm = x > 0 ? C::Read(r[x - 1]) : 0.0f;
            const float xp = x + 1 < nx ? C::Read(r[x + 1]) : 0.0f;
            const float a = inner || ym ? C::Read(ym[x]) : 0.0f;
            const float b = inner || yp ? C::Read(yp[x]) : 0.0f;
            const float c = inner || zm ? C::Read(zm[x]) : 0.0f;
            const float d = inner || zp ? C::Read(zp[x]) : 0.0f;
            out[x] = f(C::Read(r[x]), ((xm + xp) + (a + b)) + (c + d));
        };
        if (ym && yp && zm && zp && nx > 2) {
            cell(0, true);
            for (int64_t x = rowRoad(r, ym, yp, zm, zp, out, nx); x < nx - 1; ++x) {
                const float s6 = ((C::Read(r[x - 1]) + C::Read(r[x + 1])) + (C::Read(ym[x]) + C::Read(yp[x]))) +
                                 (C::Read(zm[x]) + C::Read(zp[x]));
                out[x] = f(C::Read(r[x]), s6);
            }
            cell(nx - 1, true);
        } else {
            for (int64_t x = 0; x < nx; ++x) cell(x, false);
        }
    }
}

// One step over the whole grid of g's layout, slice by slice, from buf into cells.
template <int D, class F, class RowRoad = NoRowRoad>
void StencilStepWhole(const KSVGrid& g, const CellT<D>* buf, CellT<D>* cells, bool threaded, F f,
                      RowRoad rowRoad = RowRoad())
{
    const int64_t nx = g.resolution.x, ny = g.resolution.y, nz = g.resolution.z, slice = g.sliceXY;
    ForChunks(threaded, nz, [&](int64_t zb, int64_t ze) {
        for (int64_t z = zb; z < ze; ++z)
            StencilSlice<D>(nx, ny, z > 0 ? buf + (z - 1) * slice : nullptr, buf + z * slice,
                            z + 1 < nz ? buf + (z + 1) * slice : nullptr, cells + z * slice, f, rowRoad, nx);
    });
}

// Whether FusedSteps can take `steps` steps on g's layout: its rings of three
// slices per step between the first and the last fit in a grid-sized scratch.
bool FusedFits(const KSVGrid& g, int64_t steps) { return steps >= 2 && 3 * (steps - 1) <= g.resolution.z; }

// `steps` whole-grid steps of f from `from` into cells in one sweep over the
// slices, on the calling thread: step k makes its slice z as soon as step
// k - 1 has made slices z - 1 .. z + 1, and the steps between the first and
// the last keep their last three slices in rings in the scratch, so the
// grid is read and written once instead of once a step. Every cell takes the
// same values through the same operations as step by step. The last step
// writes slice z after the first has read `from` up to slice z + steps - 1,
// so `from` may be the cells themselves.
//
// With a box (lo..hi, inside the grid) the steps run over the box alone, as
// if the grid ended at its sides: every array keeps the grid's layout, and
// only the box's cells are read and written.
//
// With `zeros` (float cells, f(+0, +0) = +0), a row whose own cells and four
// neighbour rows were all +0 at the step before is +0 again, and is set so
// without its sums: a tile's field is empty over much of its air.
template <int D, class F, class RowRoad = NoRowRoad>
void FusedSteps(const KSVGrid& g, const CellT<D>* from, CellT<D>* cells, CellT<D>* scratch, int64_t steps, F f,
                RowRoad rowRoad = RowRoad(), const KSVVector3i* lo = nullptr, const KSVVector3i* hi = nullptr,
                bool zeros = false)
{
    const int64_t sx = g.resolution.x, slice = g.sliceXY;
    const int64_t x0 = lo ? lo->x : 0, y0 = lo ? lo->y : 0, z0 = lo ? lo->z : 0;
    const int64_t nx = lo ? int64_t(hi->x) - x0 + 1 : sx, ny = lo ? int64_t(hi->y) - y0 + 1 : g.resolution.y,
                  nz = lo ? int64_t(hi->z) - z0 + 1 : g.resolution.z;
    const int64_t inSlice = x0 + y0 * sx, corner = inSlice + z0 * slice;  // the box's first cell
    auto ring = [&](int64_t k, int64_t z) { return scratch + ((k - 1) * 3 + z % 3) * slice + inSlice; };
    // Step k's slice z of the box (step 0: from); null past its ends.
    auto made = [&](int64_t k, int64_t z) -> const CellT<D>* {
        if (z < 0 || z >= nz) return nullptr;
        return k == 0 ? from + z * slice + corner : ring(k, z);
    };
    // Whether each row of step k's last three slices is all +0 (k < steps),
    // and how many are; a slice past the box's ends counts as such. A slice
    // without one makes the next step's slice as the plain sweep does, and
    // so does every slice without `zeros` or without room for the marks.
    const size_t marks = zeros ? size_t(steps) * 3 * size_t(ny) + 1 : 0;
    std::unique_ptr<uint8_t[]> flags(marks ? new (std::nothrow) uint8_t[marks] : nullptr);
    std::unique_ptr<int64_t[]> counts(marks ? new (std::nothrow) int64_t[size_t(steps) * 3] : nullptr);
    if (!flags || !counts) {
        for (int64_t front = 0; front < nz + steps - 1; ++front)
            for (int64_t k = 1; k <= steps; ++k) {
                const int64_t z = front - (k - 1);
                if (z < 0 || z >= nz) continue;
                CellT<D>* out = k == steps ? cells + z * slice + corner : ring(k, z);
                StencilSlice<D>(nx, ny, made(k - 1, z - 1), made(k - 1, z), made(k - 1, z + 1), out, f, rowRoad, sx);
            }
        return;
    }
    auto zeroRow = [&](int64_t k, int64_t z) -> uint8_t* { return flags.get() + (k * 3 + z % 3) * ny; };
    auto zeroCount = [&](int64_t k, int64_t z) -> int64_t& { return counts[size_t(k * 3 + z % 3)]; };
#if KSV_X86_TARGETS
    const bool lanes = ksvcpu::Road(ksvcpu::kAvx512);
#endif
    auto scan = [&](int64_t z) {  // the rows of from's slice z
        uint8_t* at = zeroRow(0, z);
        const uint32_t* c = reinterpret_cast<const uint32_t*>(made(0, z));
        int64_t n = 0;
#if KSV_X86_TARGETS
        if (lanes) {
            for (int64_t y = 0; y < ny; ++y) {
                const bool zero = ZeroBitsRow512(c + y * sx, nx);
                at[y] = zero;
                n += zero;
            }
            zeroCount(0, z) = n;
            return;
        }
#endif
        for (int64_t y = 0; y < ny; ++y) {
            // Most rows of a dense field end at their first cell.
            const uint32_t* row = c + y * sx;
            int64_t x = 0;
            while (x < nx && row[x] == 0) ++x;
            at[y] = x == nx;
            n += x == nx;
        }
        zeroCount(0, z) = n;
    };
    for (int64_t front = 0; front < nz + steps - 1; ++front)
        for (int64_t k = 1; k <= steps; ++k) {
            const int64_t z = front - (k - 1);
            if (z < 0 || z >= nz) continue;
            if (k == 1) {
                if (z == 0) scan(0);
                if (z + 1 < nz) scan(z + 1);
            }
            CellT<D>* out = k == steps ? cells + z * slice + corner : ring(k, z);
            uint8_t* mark = k < steps ? zeroRow(k, z) : nullptr;
            if (zeroCount(k - 1, z) == 0) {
                StencilSlice<D>(nx, ny, made(k - 1, z - 1), made(k - 1, z), made(k - 1, z + 1), out, f, rowRoad, sx);
                if (mark) {
                    std::memset(mark, 0, size_t(ny));
                    zeroCount(k, z) = 0;
                }
                continue;
            }
            const uint8_t* below = z > 0 ? zeroRow(k - 1, z - 1) : nullptr;
            const uint8_t* own = zeroRow(k - 1, z);
            const uint8_t* above = z + 1 < nz ? zeroRow(k - 1, z + 1) : nullptr;
            int64_t n = 0;
            auto zero = [&](int64_t y) {
                const bool is = own[y] && (!below || below[y]) && (!above || above[y]) &&
                                (y == 0 || own[y - 1]) && (y + 1 == ny || own[y + 1]);
                if (mark) mark[y] = is;
                n += is;
                return is;
            };
            StencilSlice<D>(nx, ny, made(k - 1, z - 1), made(k - 1, z), made(k - 1, z + 1), out, f, rowRoad, sx,
                            zero);
            if (mark) zeroCount(k, z) = n;
        }
}

// Copies the cells of mn..mx into the buffer at their own indices, by z slices.
void CopyRegion(const KSVGrid& g, void* buf, bool threaded, const KSVVector3i& mn, const KSVVector3i& mx)
{
    const int64_t d = g.bitDepth;
    const size_t rowBytes = static_cast<size_t>((int64_t(mx.x) - mn.x + 1) * d);
    ForChunks(threaded, int64_t(mx.z) - mn.z + 1, [&](int64_t zb, int64_t ze) {
        for (int64_t z = mn.z + zb; z < mn.z + ze; ++z)
            for (int64_t y = mn.y; y <= mx.y; ++y) {
                const int64_t off = (z * g.sliceXY + y * g.resolution.x + mn.x) * d;
                std::memcpy(static_cast<char*>(buf) + off, static_cast<const char*>(g.cells) + off, rowBytes);
            }
    });
}

// `steps` whole-grid steps of f from `from` into g's cells, through g's cells
// and the scratch buffer in turn (every cell is written at every step); the
// last one lands in g's cells, copied over from the scratch when it ends there.
// step(i) says which f step i takes.
template <int D, class Step>
void PingPong(KSVGrid& g, const CellT<D>* from, CellT<D>* scratch, int64_t steps, bool threaded, Step&& step)
{
    CellT<D>* cells = static_cast<CellT<D>*>(g.cells);
    // Step k writes to the cells when steps - k is odd, so the last step lands
    // there; a source that is the grid itself is first read from the scratch.
    const CellT<D>* src = from;
    if (from == cells && steps % 2 == 1 && steps > 0) {
        CopyBytes(scratch, cells, CellBytes(g), threaded);
        src = scratch;
    }
    for (int64_t k = 0; k < steps; ++k) {
        CellT<D>* dst = (steps - k) % 2 == 1 ? cells : scratch;
        step(k, src, dst);
        src = dst;
    }
}

// `steps` whole-grid steps of the weighted stencil from `from` into g's
// cells; with a box, steps over it alone in one sweep (see FusedSteps: the
// caller has checked FusedFits and one thread).
template <int D>
void WeightedWhole(KSVGrid& g, const CellT<D>* from, CellT<D>* scratch, float weight, int64_t steps, bool threaded,
                   const KSVVector3i* lo = nullptr, const KSVVector3i* hi = nullptr)
{
    using C = Cell<D>;
    CellT<D>* cells = static_cast<CellT<D>*>(g.cells);
    // A row of +0 cells and +0 neighbours stays +0: (+0 + weight * +0) H,
    // or +0 H + +0 G.
    const bool zeros = D == 4 && weight > 0.0f && std::isfinite(weight);
    auto sweep = [&](auto f, auto rows) {
        if (lo || (!threaded && FusedFits(g, steps))) {
            FusedSteps<D>(g, from, cells, scratch, steps, f, rows, lo, hi, zeros);
            return;
        }
        PingPong<D>(g, from, scratch, steps, threaded, [&](int64_t, const CellT<D>* src, CellT<D>* dst) {
            StencilStepWhole<D>(g, src, dst, threaded, f, rows);
        });
    };
    if (weight > kPlainWeight) {
        const SplitWeights s = Split(weight);
        sweep([=](float c, float s6) { return C::Store(c * s.H + s6 * s.G); }, NoRowRoad());
        return;
    }
    const float H = 1.0f / (weight * 6.0f + 1.0f);
    auto f = [=](float c, float s6) { return C::Store((c + weight * s6) * H); };
    auto run = [&](auto rows) { sweep(f, rows); };
#if KSV_X86_TARGETS
    if constexpr (D == 4) {
        if (ksvcpu::Road(ksvcpu::kAvx512)) {
            run(WeightedRows512{weight, H});
            return;
        }
        if (ksvcpu::Road(ksvcpu::kAvx2)) {
            WeightedRowsAvx2 rows;
            rows.weight = weight;
            rows.H = H;
            run(rows);
            return;
        }
    }
#endif
    run(NoRowRoad());
}

}  // namespace

int KSVGrid::BlurInPlace(float amount, KSVMemory::__TemporaryMemoryStruct* temp)
{
    if (!cells) return ksverr::kInvalidState;
    if (amount <= 0.0f) return 0;
    // An infinite amount would never finish.
    if (std::isinf(amount)) return ksverr::kIllegalParameter;
    const int64_t bytes = CellBytes(*this);
    if (!ValidDepth(bitDepth) || bytes < 1) return ksverr::kMemory;
    Scratch scratch(temp, memory, bytes);
    if (!scratch.data()) return ksverr::kMemory;

    double whole = 0.0;
    const float f = static_cast<float>(std::modf(static_cast<double>(amount), &whole));
    // A NaN amount makes no step; a finite huge one is held at INT_MAX steps.
    const int64_t W = whole != whole ? -1 : (whole > double(INT_MAX) ? INT_MAX : static_cast<int64_t>(whole));
    const float b = 1.0f - f;
    const float a = f * kOneSeventh;
    const bool threaded = IsThreaded();
    const int64_t steps = W + (f > 1e-12f ? 1 : 0);
    ForDepth(bitDepth, [&](auto D) {
        constexpr int d = decltype(D)::value;
        using C = Cell<d>;
        PingPong<d>(*this, static_cast<CellT<d>*>(cells), scratch.as<CellT<d>>(), steps, threaded,
                    [&](int64_t i, const CellT<d>* src, CellT<d>* dst) {
                        if (i < W)
                            StencilStepWhole<d>(*this, src, dst, threaded,
                                                [](float c, float s6) { return C::Store((s6 + c) * kOneSeventh); });
                        else
                            StencilStepWhole<d>(*this, src, dst, threaded,
                                                [a, b](float c, float s6) { return C::Store(b * c + (c + s6) * a); });
                    });
    });
    return 0;
}

int KSVGrid::BlurInPlace(float weight, const __ControlStruct* control, int iterations,
                         KSVMemory::__TemporaryMemoryStruct* temp)
{
    if (!cells) return ksverr::kInvalidState;
    if (iterations <= 0) return 0;
    KSVVector3i mn, mx;
    const bool active = ParseOne(*this, control, true, mn, mx);
    if (mx.x < mn.x) return 0;
    if (!active && !(weight > 0.0f)) return 0;
    const int64_t bytes = CellBytes(*this);
    if (!ValidDepth(bitDepth) || bytes < 1) return ksverr::kMemory;
    Scratch scratch(temp, memory, bytes);
    if (!scratch.data()) return ksverr::kMemory;

    const bool threaded = IsThreaded();
    ForDepth(bitDepth, [&](auto D) {
        constexpr int d = decltype(D)::value;
        using C = Cell<d>;
        const CellT<d>* buf = scratch.as<const CellT<d>>();
        if (!active) {
            WeightedWhole<d>(*this, static_cast<CellT<d>*>(cells), scratch.as<CellT<d>>(), weight, iterations,
                             threaded);
            return;
        }
        // Only the region is written; its one-cell ring is read, so the copy
        // covers the region grown by one cell (clipped to the grid).
        const KSVVector3i cmn{mn.x > 0 ? mn.x - 1 : 0, mn.y > 0 ? mn.y - 1 : 0, mn.z > 0 ? mn.z - 1 : 0};
        const KSVVector3i cmx{mx.x < resolution.x - 1 ? mx.x + 1 : mx.x, mx.y < resolution.y - 1 ? mx.y + 1 : mx.y,
                              mx.z < resolution.z - 1 ? mx.z + 1 : mx.z};
        for (int it = 0; it < iterations; ++it) {
            CopyRegion(*this, scratch.data(), threaded, cmn, cmx);
            StencilStep<d>(*this, buf, threaded, mn, mx, [&](float c, float s6, const CellAt& at, CellT<d> oldCell) {
                float v = weight;
                const float w = ControlGetValueAndFalloff(v, control, at.centre, at.index, nullptr);
                if (!(v > 0.0f && w > 0.0f)) return oldCell;
                return C::Store(BlendByWeight(Weighted(c, s6, v), C::Read(oldCell), w));
            });
        }
    });
    return 0;
}

int KSVGrid::BlurFrom(const KSVGrid& source, float weight, int iterations, KSVMemory::__TemporaryMemoryStruct* temp)
{
    if (!cells || !source.cells) return ksverr::kInvalidState;
    const bool sameLayout = resolution == source.resolution && bitDepth == source.bitDepth && &source != this;
    if (sameLayout && (iterations <= 0 || !(weight > 0.0f))) return Copy(source);
    KSVVector3i mn, mx;
    if (!sameLayout || ParseOne(*this, nullptr, true, mn, mx) || mx.x < mn.x) {
        // Any other case is a copy blurred where it lies.
        const int code = Copy(source);
        return code ? code : BlurInPlace(weight, nullptr, iterations, temp);
    }
    const int64_t bytes = CellBytes(*this);
    if (!ValidDepth(bitDepth) || bytes < 1) return ksverr::kMemory;
    Scratch scratch(temp, memory, bytes);
    if (!scratch.data()) return ksverr::kMemory;
    const bool threaded = IsThreaded();
    ForDepth(bitDepth, [&](auto D) {
        constexpr int d = decltype(D)::value;
        WeightedWhole<d>(*this, static_cast<const CellT<d>*>(source.cells), scratch.as<CellT<d>>(), weight,
                         iterations, threaded);
    });
    return 0;
}

int KSVGrid::BlurFrom(const KSVGrid& source, float weight, int iterations, const KSVVector3i& keepMin,
                      const KSVVector3i& keepMax, KSVMemory::__TemporaryMemoryStruct* temp)
{
    if (!cells || !source.cells) return ksverr::kInvalidState;
    const bool sameLayout = resolution == source.resolution && bitDepth == source.bitDepth && &source != this;
    // Steps over a box: the wrong values its sides make (as if the grid
    // ended there) move inward one cell a step, so the box is the kept one
    // grown by a cell a step; its sides on the grid's own read 0 as the whole
    // blur does. Anything else is the whole blur.
    if (!sameLayout || IsThreaded() || !(weight > 0.0f) || iterations <= 0 || !FusedFits(*this, iterations))
        return BlurFrom(source, weight, iterations, temp);
    if (keepMax.x < keepMin.x || keepMax.y < keepMin.y || keepMax.z < keepMin.z) return 0;
    const int64_t g = iterations;
    auto low = [&](int k) { return int(std::max<int64_t>(0, int64_t(k) - g)); };
    auto high = [&](int k, int n) { return int(std::min<int64_t>(n - 1, int64_t(k) + g)); };
    const KSVVector3i lo{low(keepMin.x), low(keepMin.y), low(keepMin.z)};
    const KSVVector3i hi{high(keepMax.x, resolution.x), high(keepMax.y, resolution.y), high(keepMax.z, resolution.z)};
    if (hi.x < lo.x || hi.y < lo.y || hi.z < lo.z) return 0;
    KSVVector3i mn, mx;
    if (ParseOne(*this, nullptr, true, mn, mx) || mx.x < mn.x) return BlurFrom(source, weight, iterations, temp);
    const int64_t bytes = CellBytes(*this);
    if (!ValidDepth(bitDepth) || bytes < 1) return ksverr::kMemory;
    Scratch scratch(temp, memory, bytes);
    if (!scratch.data()) return ksverr::kMemory;
    ForDepth(bitDepth, [&](auto D) {
        constexpr int d = decltype(D)::value;
        WeightedWhole<d>(*this, static_cast<const CellT<d>*>(source.cells), scratch.as<CellT<d>>(), weight,
                         iterations, false, &lo, &hi);
    });
    return 0;
}
