#pragma once
// Internal to the grid sources: the frame every cell pass is built from.
//
//  - Cell<D>: reads and stores of one bit depth (1, 2, 4). Results computed in
//    float are stored by Cell<D>::Store; 8-bit integer adds by AddInt8.
//  - ForDepth / ForDepthPair: resolve the depth (pair) once, outside the loops,
//    and hand the body a compile-time depth; no per-depth copies of a loop.
//  - ForChunks: the whole-array pass (consecutive equal chunks, one per thread
//    of the default team when threaded, else inline on the calling thread).
//  - ForRegion: the region pass (z slices in chunks over the threads, rows and
//    cells ascending, the cell centre's x advanced by adding cellSize).
//  - ControlledValuePass: a region pass with a control per cell and the blend
//    rule; ParseOne: the one-control entry step.
//  - Scratch: the temporary-memory protocol of every operation that needs a
//    working buffer. ReduceChunks: per-thread slots merged in thread order.
//
// Every pass writes disjoint cells per thread and does the same arithmetic per
// cell whatever the team, so threaded and inline runs give identical cells.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/grid/storage/KSVGrid.h"

namespace ksvgrid {

// ---- Cell reads and stores ----

template <int D>
struct Cell;

template <>
struct Cell<1>
{
    using T = int8_t;
    static float Read(T c) { return static_cast<float>(c); }
    // Saturated, else truncated toward zero; NaN stores 0.
    static T Store(float r)
    {
        if (r > 127.0f) return 127;
        if (r < -128.0f) return -128;
        if (r != r) return 0;
        return static_cast<T>(static_cast<int>(r));
    }
};

template <>
struct Cell<2>
{
    using T = KSVHalf;
    static float Read(T c) { return KSVHalf::ksv_toFloat[c.bits]; }
    // Both zeros store +0; the dropped mantissa bits round half up.
    static T Store(float r) { return KSVHalf(r); }
};

template <>
struct Cell<4>
{
    using T = float;
    static float Read(T c) { return c; }
    static T Store(float r) { return r; }
};

template <int D>
using CellT = typename Cell<D>::T;

// The value read at an index of a grid of depth D.
template <int D>
struct ReadScalar
{
    const CellT<D>* x;
    float operator()(int64_t i) const { return Cell<D>::Read(x[i]); }
};

// The length at an index of a vector held in three grids of depth D (squares
// summed in single precision in the order x, y, z).
template <int D>
struct ReadLength
{
    const CellT<D>* x;
    const CellT<D>* y;
    const CellT<D>* z;
    float operator()(int64_t i) const
    {
        const float a = Cell<D>::Read(x[i]), b = Cell<D>::Read(y[i]), c = Cell<D>::Read(z[i]);
        return std::sqrt(a * a + b * b + c * c);
    }
};

// The integer add of 8-bit cells: the addend truncated toward zero, the sum
// clamped to -128..127. An addend beyond the cell range saturates the same way
// whatever its size, so it is clamped before the conversion (no wrap, no
// undefined conversion); a NaN addend gives 0, as the 8-bit store of NaN does.
struct Int8Addend
{
    int32_t value;
    bool nan;
};

inline Int8Addend MakeInt8Addend(double a)
{
    if (a != a) return {0, true};
    if (a > 256.0) a = 256.0;
    if (a < -256.0) a = -256.0;
    return {static_cast<int32_t>(a), false};
}

inline int8_t AddInt8(int8_t cell, Int8Addend a)
{
    if (a.nan) return 0;
    const int32_t s = static_cast<int32_t>(cell) + a.value;
    return static_cast<int8_t>(s > 127 ? 127 : (s < -128 ? -128 : s));
}

// The name field takes a given name (cut to what it holds) or becomes empty.
inline void CopyName(char (&dst)[2048], const char* src)
{
    if (!src) {
        dst[0] = 0;
        return;
    }
    KSVTools::char_strcpy(dst, static_cast<int>(sizeof(dst)), src);
}

// ---- Falloff curves ----

// The curve of a ramp parameter p in 0..1 by KSVGrid::m_enum_falloffTypes:
// 1 sqrt(p), 3 p^2, 4 p^3, any other value p. Type 0 means "no ramp": what
// stands in for it is each caller's own rule, so test it before calling.
// The one curve of the control falloffs, the shape draws and the twist.
inline float FalloffCurve(int type, float p)
{
    switch (type) {
    case KSVGrid::falloff_root: return std::sqrt(p);
    case KSVGrid::falloff_square: return p * p;
    case KSVGrid::falloff_cube: return p * p * p;
    default: return p;
    }
}

// ---- Depth dispatch ----

template <int D>
using Depth = std::integral_constant<int, D>;

inline bool ValidDepth(int d) { return d == 1 || d == 2 || d == 4; }

// Calls f(Depth<d>{}); false (nothing called) for a depth other than 1, 2, 4.
template <class F>
bool ForDepth(int d, F&& f)
{
    switch (d) {
    case 1: f(Depth<1>{}); return true;
    case 2: f(Depth<2>{}); return true;
    case 4: f(Depth<4>{}); return true;
    default: return false;
    }
}

// Calls f(Depth<a>{}, Depth<b>{}) for one of the nine pairs.
template <class F>
bool ForDepthPair(int a, int b, F&& f)
{
    if (!ValidDepth(a) || !ValidDepth(b)) return false;
    return ForDepth(a, [&](auto A) { ForDepth(b, [&](auto B) { f(A, B); }); });
}

// Bytes of the cell array (cellCount * bitDepth, 64-bit).
inline int64_t CellBytes(const KSVGrid& g) { return g.cellCount * static_cast<int64_t>(g.bitDepth); }

// ---- Whole-array pass ----

// Thread t of T takes [t * chunk, min(count, (t + 1) * chunk)), chunk = ceil(count / T).
struct Chunk
{
    int64_t begin, end;
};

inline Chunk ChunkOf(int64_t count, int T, int t)
{
    const int64_t chunk = count / T + (count % T != 0 ? 1 : 0);
    int64_t b = chunk * t;
    if (b > count) b = count;
    int64_t e = b + chunk;
    if (e > count) e = count;
    return {b, e};
}

// fn(begin, end) over [0, count): one chunk per thread of the default team when
// threaded, else the whole range once on the calling thread.
template <class Fn>
void ForChunks(bool threaded, int64_t count, Fn&& fn)
{
    if (count <= 0) return;
    if (!threaded) {
        fn(int64_t(0), count);
        return;
    }
#pragma omp parallel
    {
        const Chunk c = ChunkOf(count, omp_get_num_threads(), omp_get_thread_num());
        if (c.begin < c.end) fn(c.begin, c.end);
    }
}

// Bytes copied in consecutive chunks, on the team when threaded.
inline void CopyBytes(void* dst, const void* src, int64_t bytes, bool threaded)
{
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    ForChunks(threaded, bytes, [&](int64_t b, int64_t e) { std::memcpy(d + b, s + b, static_cast<size_t>(e - b)); });
}

// op(cell&) for every cell of a grid of depth D.
template <int D, class Op>
void EachCell(KSVGrid& g, bool threaded, Op op)
{
    CellT<D>* c = static_cast<CellT<D>*>(g.cells);
    ForChunks(threaded, g.cellCount, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) op(c[i]);
    });
}

// op(dst&, src) for the cells of two grids at the same index.
template <int D, int S, class Op>
void EachCellPair(KSVGrid& dst, const KSVGrid& src, bool threaded, Op op)
{
    CellT<D>* d = static_cast<CellT<D>*>(dst.cells);
    const CellT<S>* s = static_cast<const CellT<S>*>(src.cells);
    ForChunks(threaded, dst.cellCount, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) op(d[i], s[i]);
    });
}

// ---- Region pass ----

// One cell of a region walk.
struct CellAt
{
    int64_t index;
    KSVVector3f centre;
    int x, y, z;
};

// fn(const CellAt&) over the inclusive region mn..mx: its z slices cut into
// consecutive chunks over the threads, rows and cells ascending. The centre is
// cellSize * (index + 0.5) + boxMin, with x advanced by adding cellSize along
// the row.
template <class Fn>
void ForRegion(const KSVGrid& g, bool threaded, const KSVVector3i& mn, const KSVVector3i& mx, Fn&& fn)
{
    if (mx.x < mn.x || mx.y < mn.y || mx.z < mn.z) return;
    const int64_t slices = static_cast<int64_t>(mx.z) - mn.z + 1;
    const float cs = g.cellSize;
    ForChunks(threaded, slices, [&](int64_t zb, int64_t ze) {
        CellAt c;
        for (int64_t zi = zb; zi < ze; ++zi) {
            c.z = mn.z + static_cast<int>(zi);
            c.centre.z = (static_cast<float>(c.z) + 0.5f) * cs + g.boxMin.z;
            for (c.y = mn.y; c.y <= mx.y; ++c.y) {
                c.centre.y = (static_cast<float>(c.y) + 0.5f) * cs + g.boxMin.y;
                c.centre.x = (static_cast<float>(mn.x) + 0.5f) * cs + g.boxMin.x;
                c.index = static_cast<int64_t>(g.resolution.x) * c.y + mn.x + g.sliceXY * c.z;
                for (c.x = mn.x; c.x <= mx.x; ++c.x, ++c.index) {
                    fn(static_cast<const CellAt&>(c));
                    c.centre.x += cs;
                }
            }
        }
    });
}

// The blend rule of controlled passes: the plain result where the weight is
// exactly 1, else r * w + old * (1 - w) (a NaN weight gives NaN).
inline float BlendByWeight(float r, float old, float w) { return w == 1.0f ? r : r * w + old * (1.0f - w); }

// The one-control entry step: region and activity of `control`.
inline bool ParseOne(KSVGrid& g, const KSVGrid::__ControlStruct* control, bool shrink, KSVVector3i& mn,
                     KSVVector3i& mx)
{
    // The parse writes the control's activity flags into the caller's record.
    KSVGrid::__ControlStruct* list[1] = {const_cast<KSVGrid::__ControlStruct*>(control)};
    bool flags[1] = {shrink};
    mn = {0, 0, 0};
    mx = {0, 0, 0};
    return KSVGrid::ControlParseAndSetIndexRegion(g, list, flags, 1, mn, mx);
}

// The controlled region pass of a one-value operation: per cell v = value,
// w = the control's weight (which may change v), r = op(old, v, cell), and the
// cell receives the blend of r and old by w through its depth's store.
template <class Op>
void ControlledValuePass(KSVGrid& g, const KSVGrid::__ControlStruct* control, float value, const KSVVector3i& mn,
                         const KSVVector3i& mx, Op op)
{
    const bool threaded = g.IsThreaded();
    ForDepth(g.bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        typename C::T* cells = static_cast<typename C::T*>(g.cells);
        ForRegion(g, threaded, mn, mx, [&](const CellAt& c) {
            float v = value;
            const float w = KSVGrid::ControlGetValueAndFalloff(v, control, c.centre, c.index, nullptr);
            const float old = C::Read(cells[c.index]);
            cells[c.index] = C::Store(BlendByWeight(op(old, v, c), old, w));
        });
    });
}

// The entry of a one-value, one-control operation: 6 without cells, the
// region with shrinking allowed, 0 for an empty region, and the controlled
// pass with `op` when the control is active. True when the call is complete
// (its result in *code); false when the operation goes on uncontrolled.
template <class Op>
bool ControlledEntry(KSVGrid& g, const KSVGrid::__ControlStruct* control, float value, Op op, int* code)
{
    *code = 0;
    if (!g.cells) {
        *code = ksverr::kInvalidState;
        return true;
    }
    KSVVector3i mn, mx;
    const bool active = ParseOne(g, control, true, mn, mx);
    if (mx.x < mn.x) return true;
    if (!active) return false;
    ControlledValuePass(g, control, value, mn, mx, op);
    return true;
}

// The checks of a vector triple x, y, z: 6 when any has no cells, 76 when y's
// or z's resolution differs from x's, 81 when their depths differ; else 0.
inline int VectorTripleCode(const KSVGrid& x, const KSVGrid& y, const KSVGrid& z)
{
    if (!x.cells || !y.cells || !z.cells) return ksverr::kInvalidState;
    if (!(y.resolution == x.resolution) || !(z.resolution == x.resolution)) return ksverr::kResolutionsDontMatch;
    if (y.bitDepth != x.bitDepth || z.bitDepth != x.bitDepth) return ksverr::kBitDepthsDontMatch;
    return 0;
}

// The checks of an operation on this grid and a vector triple x, y, z: 6 when
// any has no cells, 76 when a resolution differs from this grid's, 81 when
// the triple's depths differ (this grid's may be any); else 0.
inline int TripleCode(const KSVGrid& g, const KSVGrid& x, const KSVGrid& y, const KSVGrid& z)
{
    if (!g.cells || !x.cells || !y.cells || !z.cells) return ksverr::kInvalidState;
    if (!(x.resolution == g.resolution)) return ksverr::kResolutionsDontMatch;
    return VectorTripleCode(x, y, z);
}

// ---- Placement of one grid on another ----

// Offsets and cell indices beyond this lie outside every grid; clamping to it
// keeps region arithmetic in 64 bits free of overflow.
constexpr int64_t kFarCells = int64_t(1) << 40;

// A float cell coordinate truncated toward zero, clamped far outside any grid
// (NaN gives 0).
inline int64_t TruncCells(float v)
{
    if (v != v) return 0;
    if (v <= -1e12f) return -kFarCells;
    if (v >= 1e12f) return kFarCells;
    return static_cast<int64_t>(v);
}

// The whole-cell offset (to - from) * inv: the single-precision product,
// rounded half away from zero in double. NaN counts as far away.
inline int64_t CellOffset(float to, float from, float inv)
{
    const double x = static_cast<double>((to - from) * inv);
    if (x != x) return kFarCells;
    if (x <= -1e12) return -kFarCells;
    if (x >= 1e12) return kFarCells;
    return static_cast<int64_t>(x > 0.0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5));
}

inline int64_t Max64(int64_t a, int64_t b) { return a < b ? b : a; }
inline int64_t Min64(int64_t a, int64_t b) { return a < b ? a : b; }

// Boxes that only touch are apart; NaN corners count as overlapping (the
// passes clamp whatever region follows).
inline bool BoxesApart(const KSVGrid& a, const KSVGrid& b)
{
    return b.boxMin.x >= a.boxMax.x || b.boxMin.y >= a.boxMax.y || b.boxMin.z >= a.boxMax.z ||
           a.boxMin.x >= b.boxMax.x || a.boxMin.y >= b.boxMax.y || a.boxMin.z >= b.boxMax.z;
}

// The layout the two-corner Set gives: corners ordered and snapped to the cell
// size, the resolution rounded (at least 1), hi = lo + res * cellSize. False
// for a cell size or corners that cannot lay out a box (Set's 158 or 7).
bool CornerLayout(const KSVVector3f& cornerA, const KSVVector3f& cornerB, float cellSize, KSVVector3f& lo,
                  KSVVector3f& hi, KSVVector3i& res);

// A header-only grid over a caller's buffer. Its cell pointer is let go before
// the grid is cleared, so the buffer outlives it.
struct LentGrid
{
    KSVGrid grid;
    ~LentGrid() { grid.cells = nullptr; }

    // Lays the grid out over `buffer` as `like` is laid out (resolution, cell
    // size, box, threading settings) in the given depth.
    void LayOver(const KSVGrid& like, KSVGrid::m_enum_bitDepths depth, void* buffer)
    {
        grid.threadingMode = like.threadingMode;
        grid.threadingThreshold = like.threadingThreshold;
        grid.Set(like.resolution, depth, nullptr, false, true);
        grid.cellSize = like.cellSize;
        grid.invCellSize = like.invCellSize;
        grid.boxMin = like.boxMin;
        grid.boxMax = like.boxMax;
        grid.cells = buffer;
    }
};

// ---- Turning value vectors ----

// v turned by the angle (degrees) about k = v x d, normalised from a length of
// 1e-15 on: a positive angle turns the vector away from d. Without a
// direction (k near 0) the vector only scales by cos(angle). A zero or NaN
// angle leaves v as it is.
inline KSVVector3f TurnVector(const KSVVector3f& v, const KSVVector3f& d, float degrees)
{
    if (!(degrees != 0.0f) || degrees != degrees) return v;
    KSVVector3f k = v.Cross(d);
    const float len = k.Length();
    if (len >= 1e-15f) k = {k.x / len, k.y / len, k.z / len};
    const float phi = degrees * 0.017453292f;
    const float c = std::cos(phi), s = std::sin(phi), r = 1.0f - c;
    const KSVVector3f kv = k.Cross(v);
    const float dot = k.Dot(v);
    return {v.x * c - kv.x * s + k.x * (dot * r), v.y * c - kv.y * s + k.y * (dot * r),
            v.z * c - kv.z * s + k.z * (dot * r)};
}

// ---- Scratch buffers ----

// A working buffer by the temporary-memory protocol: a kept buffer of the
// caller's record when it is large enough or has an owner to charge, else a
// per-call buffer charged to the grid (`gridMemory`) and freed with this
// object. A null record stands for a zeroed one of the call's own.
class Scratch
{
public:
    Scratch(KSVMemory::__TemporaryMemoryStruct* temp, KSVMemory& gridMemory, int64_t bytes)
        : m_rec(temp ? temp : &m_local), m_mem(gridMemory)
    {
        if (bytes >= 1) m_data = ksvmem::ScratchAcquire(*m_rec, m_mem, bytes);
    }
    ~Scratch() { ksvmem::ScratchRelease(*m_rec, m_mem); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Null when the buffer could not be had (the operation's memory error).
    void* data() const { return m_data; }
    template <class T>
    T* as() const
    {
        return static_cast<T*>(m_data);
    }

private:
    KSVMemory::__TemporaryMemoryStruct m_local{};
    KSVMemory::__TemporaryMemoryStruct* m_rec;
    KSVMemory& m_mem;
    void* m_data = nullptr;
};

// ---- Per-thread slots ----

// fn(slot&, begin, end) over [0, count) in consecutive chunks, one slot per
// thread, then merge(slot) for every slot in thread order on the calling
// thread. The slots are sized from the team that actually runs (the region is
// fixed to that many threads), so no thread can index past them. Not threaded,
// or when the slots cannot be had: one slot over the whole range.
template <class Slot, class Fn, class Merge>
void ReduceChunks(bool threaded, int64_t count, const Slot& init, Fn&& fn, Merge&& merge)
{
    if (threaded && count > 0) {
        const int T = omp_get_max_threads() > 0 ? omp_get_max_threads() : 1;
        Slot* slots = static_cast<Slot*>(std::malloc(sizeof(Slot) * static_cast<size_t>(T)));
        if (slots) {
            for (int i = 0; i < T; ++i) new (&slots[i]) Slot(init);
            int used = 1;
#pragma omp parallel num_threads(T)
            {
                const int n = omp_get_num_threads();
                const int t = omp_get_thread_num();
#pragma omp master
                used = n;
                const Chunk c = ChunkOf(count, n, t);
                if (t < T && c.begin < c.end) fn(slots[t], c.begin, c.end);
            }
            for (int i = 0; i < used && i < T; ++i) merge(static_cast<const Slot&>(slots[i]));
            for (int i = 0; i < T; ++i) slots[i].~Slot();
            std::free(slots);
            return;
        }
    }
    Slot s(init);
    if (count > 0) fn(s, int64_t(0), count);
    merge(static_cast<const Slot&>(s));
}

}  // namespace ksvgrid
