// Iso-surface extraction into a triangle soup. Two walks over the same cubes:
// the first counts (tables only, no interpolation) so that the arrays are
// allocated once at their exact size, the second emits.
//
// The walk is the speed of the whole: most cubes of a field are all inside or
// all outside. Each row of cells becomes a bit row of inside flags (64 cells
// per word); a cube row is then four bit rows, and the cubes that are neither
// all inside nor all outside come out of a few word operations. Only those
// cubes read their values. Bit rows are shared between neighbouring cube rows
// of one slice.
//
// A call chooses its roads by the instruction-set level at two dispatch
// points: BitRoadFor (the walks' bit rows) and NormalRoadsFor (the vertex
// normals, once the count is known). Every road gives the plain one's bytes.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/grid/raster/KSVPolygonise.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"
#include "ksvlib/interp/KSVInterpolation_Kernels.h"

#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

using namespace ksvgrid;

namespace {

constexpr int64_t kMaxTriangles = int64_t(1) << 30;

using ksvpoly::kCornerX;
using ksvpoly::kCornerY;
using ksvpoly::kEdgeCorners;

// Cell c's centre on an axis whose first cell starts at boxMin. Every road
// places corners through it: the memo shares what lands at the same bits.
inline float CellCentre(int64_t c, float cs, float boxMin) { return (static_cast<float>(c) + 0.5f) * cs + boxMin; }

// Cells per bit-row segment: the bit rows of one segment live on the stack.
constexpr int kSegmentWords = 256;
constexpr int64_t kSegmentCells = int64_t(64) * kSegmentWords;

// The sampler's 8-bit overload takes the cells as char.
template <int D>
using SampleT = std::conditional_t<D == 1, char, CellT<D>>;

// Which instructions turn cells into inside flags: chosen once per call
// (BitRoadFor), every road the same compares.
enum class BitRoad { kPlain, kSse2, kAvx512 };

// Inside flags of n cells (bit b of word w: cell 64 w + b below iso); the
// bits past n are clear. The plain road: a compare per cell (an ordered
// compare: NaN is never inside).
template <int D>
struct PlainBits
{
    float iso;
    uint64_t Word(const CellT<D>* c, int count) const
    {
        uint64_t m = 0;
        for (int b = 0; b < count; ++b) m |= static_cast<uint64_t>(Cell<D>::Read(c[b]) < iso) << b;
        return m;
    }
    uint64_t Full(const CellT<D>* c) const { return Word(c, 64); }
};

#if KSV_X86_TARGETS
// The inside flags of count (at most 64) floats, sixteen at a time and the
// tail under a mask: the same ordered compare as four at a time.
__attribute__((target("avx512f"))) uint64_t InsideBits16(const float* c, int count, float iso)
{
    const __m512 t = _mm512_set1_ps(iso);
    uint64_t m = 0;
    int b = 0;
    for (; b + 16 <= count; b += 16)
        m |= static_cast<uint64_t>(_mm512_cmp_ps_mask(_mm512_loadu_ps(c + b), t, _CMP_LT_OQ)) << b;
    if (b < count) {
        const __mmask16 live = static_cast<__mmask16>((1u << (count - b)) - 1u);
        m |= static_cast<uint64_t>(_mm512_mask_cmp_ps_mask(live, _mm512_maskz_loadu_ps(live, c + b), t, _CMP_LT_OQ))
             << b;
    }
    return m;
}

// Floats sixteen at a time where the processor has AVX-512.
struct Avx512Bits4
{
    float iso;
    uint64_t Word(const float* c, int count) const { return InsideBits16(c, count, iso); }
    uint64_t Full(const float* c) const { return InsideBits16(c, 64, iso); }
};

// Floats four at a time.
struct Sse2Bits4
{
    float iso;
    __m128 t;
    explicit Sse2Bits4(float isoValue) : iso(isoValue), t(_mm_set1_ps(isoValue)) {}
    // Rows shorter than a word (a tile's) are all tail: four at a time too.
    uint64_t Word(const float* c, int count) const
    {
        uint64_t m = 0;
        int b = 0;
        for (; b + 4 <= count; b += 4)
            m |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(c + b), t))) << b;
        for (; b < count; ++b) m |= static_cast<uint64_t>(c[b] < iso) << b;
        return m;
    }
    uint64_t Full(const float* c) const
    {
        uint64_t m = 0;
        for (int q = 0; q < 16; ++q)
            m |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(c + 4 * q), t))) << (4 * q);
        return m;
    }
};

// 8-bit cells sixteen at a time: c < iso is c < ceil(iso) for whole cells.
struct Sse2Bits1
{
    float iso;
    int mode;  // 0 none inside, 1 all inside, 2 compare with t
    __m128i t;
    explicit Sse2Bits1(float isoValue) : iso(isoValue), mode(0), t(_mm_setzero_si128())
    {
        if (isoValue > 127.0f) {
            mode = 1;
        } else if (isoValue > -128.0f) {  // NaN: none
            mode = 2;
            t = _mm_set1_epi8(static_cast<char>(static_cast<int>(std::ceil(isoValue))));
        }
    }
    uint64_t Word(const int8_t* c, int count) const
    {
        uint64_t m = 0;
        for (int b = 0; b < count; ++b) m |= static_cast<uint64_t>(static_cast<float>(c[b]) < iso) << b;
        return m;
    }
    uint64_t Full(const int8_t* c) const
    {
        if (mode != 2) return mode ? ~uint64_t(0) : 0;
        uint64_t m = 0;
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * q));
            m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, t)))) << (16 * q);
        }
        return m;
    }
};
#endif

// The inside flags of a row of n cells into bits, by one road's words.
template <class Bits, class T>
inline void FillBitRow(const Bits& words, const T* row, int64_t n, uint64_t* bits)
{
    const int64_t full = n / 64;
    for (int64_t w = 0; w < full; ++w) bits[w] = words.Full(row + 64 * w);
    const int rest = static_cast<int>(n - 64 * full);
    if (rest) bits[full] = words.Word(row + 64 * full, rest);
}

// The bit rows of one call, by its road (half cells have the plain one only).
template <int D>
struct BitRows
{
    PlainBits<D> plain;
    BitRows(float iso, BitRoad) : plain{iso} {}
    void Row(const CellT<D>* row, int64_t n, uint64_t* bits) const { FillBitRow(plain, row, n, bits); }
};

#if KSV_X86_TARGETS
template <>
struct BitRows<4>
{
    BitRoad road;
    PlainBits<4> plain;
    Sse2Bits4 sse2;
    Avx512Bits4 wide;
    BitRows(float iso, BitRoad r) : road(r), plain{iso}, sse2(iso), wide{iso} {}
    void Row(const float* row, int64_t n, uint64_t* bits) const
    {
        if (road == BitRoad::kAvx512)
            FillBitRow(wide, row, n, bits);
        else if (road == BitRoad::kSse2)
            FillBitRow(sse2, row, n, bits);
        else
            FillBitRow(plain, row, n, bits);
    }
};

template <>
struct BitRows<1>
{
    BitRoad road;
    PlainBits<1> plain;
    Sse2Bits1 sse2;
    BitRows(float iso, BitRoad r) : road(r), plain{iso}, sse2(iso) {}
    void Row(const int8_t* row, int64_t n, uint64_t* bits) const
    {
        if (road == BitRoad::kSse2)
            FillBitRow(sse2, row, n, bits);
        else
            FillBitRow(plain, row, n, bits);
    }
};
#endif

// The dispatch point of the walks' bit rows, once per call: sixteen floats at
// a time with AVX-512, else four (or sixteen 8-bit cells) with SSE2; half
// cells and the plain level compare one by one.
inline BitRoad BitRoadFor(int depth)
{
#if KSV_X86_TARGETS
    if (depth == KSVGrid::bitDepth32 && ksvcpu::Road(ksvcpu::kAvx512)) return BitRoad::kAvx512;
    if ((depth == KSVGrid::bitDepth32 || depth == KSVGrid::bitDepth8) && ksvcpu::Road(ksvcpu::kSse2))
        return BitRoad::kSse2;
#else
    (void)depth;
#endif
    return BitRoad::kPlain;
}

// Calls row(j, k) at the start of every cube row and cube(i, j, k, index) for
// every cube of the region that has inside and outside corners, in region
// order (i fastest, then j, then k). Cube (i, j, k) joins the cells i..i+1,
// j..j+1, k..k+1; its index has bit c set when corner c is inside.
//
// With `cut` (a bit per cube row in region order, set where the row has such
// a cube: a walk before has found them) the other rows are passed by
// without reading their cells. The bit rows held stay right for the next
// row: a row without such a cube has all four of its bit rows alike (each
// cube's corners alike, and neighbours share corners), so its upper rows
// are its lower ones, which the last row walked left.
template <int D, class Row, class Cube>
void WalkCubes(const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi, float iso, BitRoad road, Row&& row,
               Cube&& cube, const uint64_t* cut = nullptr)
{
    const CellT<D>* cells = static_cast<const CellT<D>*>(g.cells);
    const int64_t sx = g.resolution.x, sxy = g.sliceXY;
    const BitRows<D> flags(iso, road);
    uint64_t store[4][kSegmentWords];
    uint64_t* r[4] = {store[0], store[1], store[2], store[3]};
    int64_t at = 0;  // the cube row's place in region order
    for (int64_t k = lo.z; k <= hi.z; ++k) {
        bool fresh = true;  // the bit rows hold nothing of this slice yet
        for (int64_t j = lo.y; j <= hi.y; ++j, ++at) {
            row(j, k);
            if (cut && !(cut[at >> 6] >> (at & 63) & 1)) continue;
            for (int64_t x0 = lo.x; x0 <= hi.x; x0 += kSegmentCells - 1) {
                // Cubes x0 .. x0 + nc - 1 read the cells x0 .. x0 + nc.
                const int64_t nc = hi.x - x0 + 1 < kSegmentCells - 1 ? hi.x - x0 + 1 : kSegmentCells - 1;
                const int64_t n = nc + 1;
                const int words = static_cast<int>((n + 63) / 64);
                const bool single = x0 == lo.x && nc == hi.x - lo.x + 1;
                if (single && !fresh) {
                    // The rows j of this cube row are the rows j + 1 of the last.
                    std::swap(r[0], r[1]);
                    std::swap(r[2], r[3]);
                } else {
                    flags.Row(cells + x0 + sx * j + sxy * k, n, r[0]);
                    flags.Row(cells + x0 + sx * j + sxy * (k + 1), n, r[2]);
                }
                flags.Row(cells + x0 + sx * (j + 1) + sxy * k, n, r[1]);
                flags.Row(cells + x0 + sx * (j + 1) + sxy * (k + 1), n, r[3]);
                fresh = !single;
                for (int w = 0; w < words; ++w) {
                    // Word w of each row and the same row moved down by one
                    // cell (the cubes' upper x corners).
                    uint64_t a[4], b[4];
                    for (int q = 0; q < 4; ++q) {
                        a[q] = r[q][w];
                        b[q] = (a[q] >> 1) | (w + 1 < words ? r[q][w + 1] << 63 : 0);
                    }
                    const uint64_t all = a[0] & a[1] & a[2] & a[3] & b[0] & b[1] & b[2] & b[3];
                    const uint64_t any = a[0] | a[1] | a[2] | a[3] | b[0] | b[1] | b[2] | b[3];
                    uint64_t mixed = any & ~all;
                    const int64_t left = nc - int64_t(64) * w;
                    if (left < 64) mixed &= (uint64_t(1) << left) - 1;
                    while (mixed) {
                        const int bit = __builtin_ctzll(mixed);
                        mixed &= mixed - 1;
                        const int index = static_cast<int>((a[0] >> bit & 1) | (b[0] >> bit & 1) << 1 |
                                                           (b[1] >> bit & 1) << 2 | (a[1] >> bit & 1) << 3 |
                                                           (a[2] >> bit & 1) << 4 | (b[2] >> bit & 1) << 5 |
                                                           (b[3] >> bit & 1) << 6 | (a[3] >> bit & 1) << 7);
                        cube(x0 + 64 * w + bit, j, k, index);
                    }
                }
            }
        }
    }
}

// The corners of cube (i, j, k): positions at the cell centres and values as
// floats. The batched walk reads them only where it places an edge's vertex
// itself (most of its edges take theirs from the memo); the other roads take
// all eight (All).
template <int D>
struct CubeCorners
{
    const CellT<D>* b;
    const int64_t* offset;  // corner c's cell from corner 0's (Offsets)
    int64_t sx, sxy;
    float x[2], y[2], z[2];

    CubeCorners(const KSVGrid& g, const int64_t* offsets, int64_t i, int64_t j, int64_t k)
        : b(static_cast<const CellT<D>*>(g.cells) + i + g.resolution.x * j + g.sliceXY * k), offset(offsets),
          sx(g.resolution.x), sxy(g.sliceXY)
    {
        const float cs = g.cellSize;
        x[0] = CellCentre(i, cs, g.boxMin.x);
        y[0] = CellCentre(j, cs, g.boxMin.y);
        z[0] = CellCentre(k, cs, g.boxMin.z);
        x[1] = x[0] + cs;
        y[1] = y[0] + cs;
        z[1] = z[0] + cs;
    }
    // The cell offsets of corners 0..7 in a grid with rows of sx and slices
    // of sxy cells.
    static void Offsets(int64_t sx, int64_t sxy, int64_t* offsets)
    {
        for (int c = 0; c < 8; ++c) offsets[c] = kCornerX[c] + sx * kCornerY[c] + sxy * (c >> 2);
    }
    KSVVector3f Corner(int c) const { return {x[kCornerX[c]], y[kCornerY[c]], z[c >> 2]}; }
    float Value(int c) const { return Cell<D>::Read(b[offset[c]]); }
    // All eight, their cells addressed from the strides (a corner known at
    // compile time needs no table).
    void All(KSVVector3f* p, float* v) const
    {
        for (int c = 0; c < 8; ++c) {
            p[c] = Corner(c);
            v[c] = Cell<D>::Read(b[kCornerX[c] + sx * kCornerY[c] + sxy * (c >> 2)]);
        }
    }
    // The vertex on cut edge e, as EdgeVertex places it from All's corners.
    void Edge(int e, float iso, KSVVector3f& out) const
    {
        const int a = kEdgeCorners[e][0], c = kEdgeCorners[e][1];
        ksvpoly::SharedEdgeVertex(iso, Corner(a), Corner(c), Value(a), Value(c), out);
    }
};

// The vertex on cut edge e of a cube whose corners and values are p and v.
inline void EdgeVertex(int e, const KSVVector3f* p, const float* v, float iso, KSVVector3f& out)
{
    const int a = kEdgeCorners[e][0], b = kEdgeCorners[e][1];
    ksvpoly::SharedEdgeVertex(iso, p[a], p[b], v[a], v[b], out);
}

// each(e) for every edge e the surface cuts in cube `index`, in edge order.
template <class EachEdge>
inline void ForCutEdges(int index, EachEdge&& each)
{
    unsigned mask = mct_EdgeTable[index];
    while (mask) {
        const int e = __builtin_ctz(mask);
        mask &= mask - 1;
        each(e);
    }
}

// The vertex on each edge the surface cuts in cube `index`, into list[e],
// then each(e).
template <class EachEdge>
inline void CutEdges(int index, const KSVVector3f* p, const float* v, float iso, KSVVector3f* list, EachEdge&& each)
{
    ForCutEdges(index, [&](int e) {
        EdgeVertex(e, p, v, iso, list[e]);
        each(e);
    });
}

// The marching-cubes step: the cut edges' vertices, then the row's
// triangles. Returns the vertices written. With `normals` each cut edge's
// normal is worked out once, normal(e, position), and copied to every corner
// on that edge.
template <class NormalOf>
inline int MarchCube(int index, const KSVVector3f* p, const float* v, float iso, KSVVector3f* out,
                     KSVVector3f* normals, NormalOf&& normal)
{
    KSVVector3f list[12], nlist[12];
    CutEdges(index, p, v, iso, list, [&](int e) {
        if (normals) nlist[e] = normal(e, list[e]);
    });
    const int8_t* row = mct_TriTable[index];
    int n = 0;
    for (; row[n] != -1; ++n) {
        out[n] = list[row[n]];
        if (normals) normals[n] = nlist[row[n]];
    }
    return n;
}

// The same step, with normals that may wait: ref(e, vertex) places the
// vertex of cut edge e (or takes it from where it was kept) and gives where
// its normal will be found at the flush. Each corner records its edge's
// place; the batch writes the corners' normals at the flush, in order.
template <class Batch, class NormalRef>
inline int MarchCubeDeferred(int index, KSVVector3f* out, Batch& batch, NormalRef&& ref)
{
    KSVVector3f list[12];
    const KSVVector3f* from[12];
    ForCutEdges(index, [&](int e) { from[e] = ref(e, list[e]); });
    const int8_t* row = mct_TriTable[index];
    const KSVVector3f** corners = batch.Corners();
    int n = 0;
    for (; row[n] != -1; ++n) {
        out[n] = list[row[n]];
        corners[n] = from[row[n]];
    }
    batch.Emitted(n);
    return n;
}

// The normal is a function of the vertex position alone, and up to four
// cubes cut each grid edge. Where they place its vertex at the same bits,
// the first of them in walk order samples the normal and the others take it
// from here. Same bits: an edge run the same way between the same cells at
// the same corner coordinates. Edges are run the same way by the cubes above
// and below them (x and y edges) and by all four cubes around them (z
// edges); the corner coordinates of a shared grid plane are worked out from
// the two cubes on its sides (x0 of cube i against x0 of cube i - 1 plus a
// cell), and where they round apart nothing is shared across that plane. The
// first cube that cuts an edge is known from the walk order alone: every cube
// around a cut edge has inside and outside corners and is walked.
//
// The top x and y edges of a slice are its next slice's bottom edges, cut by
// the cubes of the same columns in the same order: a slice queues its top
// edges' normals as it cuts them and the next slice takes them in turn. The
// queues hold only cut edges, so they stay small where a slice-sized table
// would be pulled through the cache again for every slice.
//
// Deferring, the memo keeps each shared edge's vertex beside its normal: the
// cubes after the first take the vertex as it was placed (the same bits)
// instead of placing it again.
// The memo's large arrays come from the library's allocator, whose freed
// large blocks wait for the next call: a large grid's memo is megabytes,
// touched where the surface cuts, and fresh pages for it on every call cost
// more than the rest of its upkeep.
struct ScratchFree
{
    KSVMemory* rec = nullptr;
    void operator()(void* p) const { ksvmem::FreeBlock(*rec, p); }
};
template <class T>
using ScratchArray = std::unique_ptr<T[], ScratchFree>;

class EdgeNormals
{
public:
    EdgeNormals(const EdgeNormals&) = delete;
    EdgeNormals& operator=(const EdgeNormals&) = delete;
    EdgeNormals(bool on, bool deferring, const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi)
        : lo_(lo), nx_(int64_t(hi.x) - lo.x + 1), ny_(int64_t(hi.y) - lo.y + 1), cs_(g.cellSize),
          boxMin_(g.boxMin)
    {
        if (!on) return;
        const int64_t nz = int64_t(hi.z) - lo.z + 1;
        // Without the room every vertex samples: the same normals, only slower.
        // A queue has room for four edges a column; only what is cut is touched.
        const size_t room = static_cast<size_t>(4 * nx_ * ny_);
        // The normals have a float of room after them for the batch's reads.
        queues_[0] = Scratch<KSVVector3f>(room + 1);
        queues_[1] = Scratch<KSVVector3f>(room + 1);
        rows_.reset(new (std::nothrow) KSVVector3f[static_cast<size_t>(2 * (nx_ + 1) + 1)]);
        sides_.reset(new (std::nothrow) size_t[static_cast<size_t>(2 * nx_)]);
        if (deferring) {
            waiting_ = Scratch<int32_t>(room);
            rowsWaiting_.reset(new (std::nothrow) int32_t[static_cast<size_t>(2 * (nx_ + 1))]);
            if (rowsWaiting_) std::fill(rowsWaiting_.get(), rowsWaiting_.get() + 2 * (nx_ + 1), -1);
            vertices_[0] = Scratch<KSVVector3f>(room);
            vertices_[1] = Scratch<KSVVector3f>(room);
            rowVertices_.reset(new (std::nothrow) KSVVector3f[static_cast<size_t>(2 * (nx_ + 1))]);
        }
        same_.reset(new (std::nothrow) bool[static_cast<size_t>(nx_ + 1 + ny_ + 1 + nz + 1)]);
        if (!queues_[0] || !queues_[1] || !rows_ || !sides_ || !same_) {
            queues_[0].reset();
            return;
        }
        sameX_ = same_.get();
        sameY_ = sameX_ + nx_ + 1;
        sameZ_ = sameY_ + ny_ + 1;
        SamePlanes(lo.x, nx_, g.cellSize, g.boxMin.x, sameX_);
        SamePlanes(lo.y, ny_, g.cellSize, g.boxMin.y, sameY_);
        SamePlanes(lo.z, nz, g.cellSize, g.boxMin.z, sameZ_);
    }
    bool Active() const { return queues_[0] != nullptr; }

    // With room to mark what waits, normals may be left to a batch: a queue
    // entry or a z-edge slot then holds the number of the request it waits
    // for (Waiting), -1 once it holds its normal. Batches are flushed before
    // each new slice, so the queue taken from never waits.
    bool Deferrable() const { return waiting_ && rowsWaiting_ && vertices_[0] && vertices_[1] && rowVertices_; }

    // At the first cube row of slice k: the queue written so far becomes the
    // one to take from.
    void Slice(int64_t k)
    {
        std::swap(queues_[0], queues_[1]);
        std::swap(vertices_[0], vertices_[1]);
        taken_ = 0;
        put_ = 0;
        below_ = k > lo_.z && sameZ_[k - lo_.z];
    }

    // Whether the bottom edges of this slice's cubes take their normals from
    // the slice below (Below), or sample them.
    bool HasBelow() const { return below_; }
    const KSVVector3f& Below() { return queues_[1][taken_++]; }
    // Deferring: the queue place below of the next bottom edge, its normal
    // and its vertex.
    size_t Take() { return taken_++; }
    const KSVVector3f& BelowNormal(size_t t) const { return queues_[1][t]; }
    const KSVVector3f& BelowVertex(size_t t) const { return vertices_[1][t]; }

    // Top edge e (4..7) of cube i of the current row gets normal n.
    void Top(int64_t i, int e, const KSVVector3f& n) { queues_[0][Put(i, e)] = n; }

    // The queue place of top edge e of cube i of the current row, to be
    // written (and, deferring, its Waiting set).
    size_t Put(int64_t i, int e)
    {
        const int64_t ci = i - lo_.x;
        if (e == 5) sides_[static_cast<size_t>(ci)] = put_;        // for edge 7 of cube i + 1
        if (e == 6) sides_[static_cast<size_t>(nx_ + ci)] = put_;  // for edge 4 of cube (i, j + 1)
        return put_++;
    }
    KSVVector3f* Queued(size_t at) { return &queues_[0][at]; }
    int32_t* Waiting(size_t at) { return &waiting_[at]; }
    KSVVector3f* QueuedVertex(size_t at) { return &vertices_[0][at]; }

    // Where z edge e (8..11) of cube (i, j) keeps its normal, or null when
    // the cube may not share it; `first` tells that no earlier cube has cut
    // it.
    KSVVector3f* Slot(int64_t i, int64_t j, int e, bool& first)
    {
        const int64_t at = SlotPlace(i, j, e, first);
        return at < 0 ? nullptr : &rows_[at];
    }
    // The same as a place (-1: none), whose normal, Waiting and (deferring)
    // vertex follow.
    int64_t SlotPlace(int64_t i, int64_t j, int e, bool& first) const
    {
        const int64_t ci = i - lo_.x, cj = j - lo_.y;
        // z edges 8..11 at the grid points (0,0) (1,0) (1,1) (0,1) of the cube.
        const int dx = e == 9 || e == 10, dy = e >= 10;
        if (!sameX_[ci + dx] || !sameY_[cj + dy]) return -1;
        first = e == 8 ? (ci == 0 && cj == 0) : e == 9 ? cj == 0 : e == 11 ? ci == 0 : true;
        return ((cj + dy) & 1) * (nx_ + 1) + ci + dx;
    }
    KSVVector3f* SlotNormal(int64_t at) { return &rows_[at]; }
    int32_t* SlotWaiting(int64_t at) { return &rowsWaiting_[at]; }
    KSVVector3f* SlotVertex(int64_t at) { return &rowVertices_[at]; }

    // An x or y edge is run one way by the cubes on one side of it and the
    // other way by those on the other, and the two ways often place the
    // vertex at the same bits. The normal of edge 4 (7) of cube (i, j, k),
    // whose corners and values are p and v, when edge 6 (5) of the cube
    // before it in y (x) put its vertex at the same bits as `at`; else null.
    // That vertex is worked out again from the same cells and that cube's
    // corner coordinates: cheaper than keeping it where the memo keeps no
    // vertices. The cube before has cut the edge (it is the same edge) and
    // queued its normal in this slice.
    const KSVVector3f* Twin(int64_t i, int64_t j, int e, const KSVVector3f& at, const KSVVector3f* p,
                            const float* v, float iso) const
    {
        const int64_t ci = i - lo_.x, cj = j - lo_.y;
        KSVVector3f there;
        size_t t;
        if (e == 4 && cj > 0) {
            // Edge 6 of cube (i, j - 1): corners 6 and 7 at its upper y.
            const float y1 = CellCentre(j - 1, cs_, boxMin_.y) + cs_;
            ksvpoly::SharedEdgeVertex(iso, KSVVector3f{p[5].x, y1, p[5].z}, KSVVector3f{p[4].x, y1, p[4].z}, v[5],
                                      v[4], there);
            t = sides_[static_cast<size_t>(nx_ + ci)];
        } else if (e == 7 && ci > 0) {
            // Edge 5 of cube (i - 1, j): corners 5 and 6 at its upper x.
            const float x1 = CellCentre(i - 1, cs_, boxMin_.x) + cs_;
            ksvpoly::SharedEdgeVertex(iso, KSVVector3f{x1, p[4].y, p[4].z}, KSVVector3f{x1, p[7].y, p[7].z}, v[4],
                                      v[7], there);
            t = sides_[static_cast<size_t>(ci - 1)];
        } else {
            return nullptr;
        }
        if (std::memcmp(&there, &at, sizeof(KSVVector3f)) != 0) return nullptr;
        return &queues_[0][t];
    }
    // Deferring, the same from the twin's kept vertex: its queue place, or -1.
    int64_t TwinPlace(int64_t i, int64_t j, int e, const KSVVector3f& at) const
    {
        const int64_t ci = i - lo_.x, cj = j - lo_.y;
        size_t t;
        if (e == 4 && cj > 0)
            t = sides_[static_cast<size_t>(nx_ + ci)];
        else if (e == 7 && ci > 0)
            t = sides_[static_cast<size_t>(ci - 1)];
        else
            return -1;
        return std::memcmp(&vertices_[0][t], &at, sizeof(KSVVector3f)) == 0 ? static_cast<int64_t>(t) : -1;
    }

private:
    template <class T>
    ScratchArray<T> Scratch(size_t n)
    {
        return ScratchArray<T>(ksvmem::Alloc<T>(scratch_, static_cast<int64_t>(n)), ScratchFree{&scratch_});
    }

    // same[p] for the grid planes p = 0 .. n of cubes first .. first + n - 1:
    // whether the cubes on both sides put the plane at the same bits (the
    // outer planes have one side).
    static void SamePlanes(int64_t first, int64_t n, float cs, float boxMin, bool* same)
    {
        same[0] = same[n] = true;
        for (int64_t p = 1; p < n; ++p) {
            const float a = CellCentre(first + p, cs, boxMin), b = CellCentre(first + p - 1, cs, boxMin) + cs;
            same[p] = std::memcmp(&a, &b, sizeof(float)) == 0;
        }
    }

    KSVVector3i lo_;
    int64_t nx_, ny_;
    float cs_;
    KSVVector3f boxMin_;
    KSVMemory scratch_;                        // the memo's own bytes, charged to no caller
    ScratchArray<KSVVector3f> queues_[2];      // top edges of this slice, of the slice below
    size_t taken_ = 0, put_ = 0;
    bool below_ = false;
    std::unique_ptr<size_t[]> sides_;       // queue places of edges 5 (this row) and 6 (last row) per column
    ScratchArray<int32_t> waiting_;           // Waiting of the queue being written
    std::unique_ptr<int32_t[]> rowsWaiting_;  // Waiting of rows_
    std::unique_ptr<KSVVector3f[]> rows_;  // z edges of two rows of grid points
    ScratchArray<KSVVector3f> vertices_[2];  // deferring: the vertices of queues_
    std::unique_ptr<KSVVector3f[]> rowVertices_;  // and of rows_
    std::unique_ptr<bool[]> same_;
    bool *sameX_ = nullptr, *sameY_ = nullptr, *sameZ_ = nullptr;
};

inline int TetraCube(const KSVVector3f* p, const float* v, float iso, KSVVector3f* out)
{
    int n = 0;
    for (const auto& t : ksvpoly::kTetrahedra)
        n += 3 * ksvpoly::PolygoniseTriShared(p, v, t[0], t[1], t[2], t[3], iso, out + n);
    return n;
}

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
// Float cells on processors with AVX: the same lerps four at a time in double
// lanes, rounded to float after each step as the kernel does (the same
// operations on the same values, so the same bits).

// Where one sample reads: its first cell and the fractions per axis.
struct SamplePlace
{
    const float* b;
    float t[3];  // x y z
};

// The sample at (x, y, z), whose coordinates are floored to fx, fy, fz.
inline SamplePlace Place(const float* c, int64_t sx, int64_t sxy, float x, float fx, float y, float fy, float z,
                         float fz)
{
    return {c + static_cast<int64_t>(fx) + sx * static_cast<int64_t>(fy) + sxy * static_cast<int64_t>(fz),
            {x - fx, y - fy, z - fz}};
}

// The four x lerps of a sample: l00 l10 l01 l11.
__attribute__((target("avx"))) inline __m128 LerpRowsAvx(const SamplePlace& p, int64_t sx, int64_t sxy)
{
    __m128 r0 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p.b));  // c000 c100
    r0 = _mm_loadh_pi(r0, reinterpret_cast<const __m64*>(p.b + sx));                    // .. c010 c110
    __m128 r1 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p.b + sxy));
    r1 = _mm_loadh_pi(r1, reinterpret_cast<const __m64*>(p.b + sxy + sx));
    const __m256d lo = _mm256_cvtps_pd(_mm_shuffle_ps(r0, r1, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d hi = _mm256_cvtps_pd(_mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_cvtpd_ps(_mm256_add_pd(lo, _mm256_mul_pd(_mm256_sub_pd(hi, lo), _mm256_set1_pd(p.t[0]))));
}

// InteriorTrilinear<4> at a and b, less at b: in float, as the kernel's results.
__attribute__((target("avx"))) inline float DifferenceAvx(const SamplePlace& a, const SamplePlace& b, int64_t sx,
                                                          int64_t sxy)
{
    const __m128 la = LerpRowsAvx(a, sx, sxy), lb = LerpRowsAvx(b, sx, sxy);
    // y: m0 = l00 .. l10, m1 = l01 .. l11 of both samples.
    const __m256d ylo = _mm256_cvtps_pd(_mm_shuffle_ps(la, lb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d yhi = _mm256_cvtps_pd(_mm_shuffle_ps(la, lb, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256d ty = _mm256_set_pd(b.t[1], b.t[1], a.t[1], a.t[1]);
    const __m128 m = _mm256_cvtpd_ps(_mm256_add_pd(ylo, _mm256_mul_pd(_mm256_sub_pd(yhi, ylo), ty)));  // m0 m1, a b
    // z: m0 .. m1 of both samples.
    const __m128d zlo = _mm_cvtps_pd(_mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128d zhi = _mm_cvtps_pd(_mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128 v = _mm_cvtpd_ps(_mm_add_pd(zlo, _mm_mul_pd(_mm_sub_pd(zhi, zlo), _mm_set_pd(b.t[2], a.t[2]))));
    return _mm_cvtss_f32(v) - _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
}

// Whether a lane of r holds -0.
inline bool AnyNegativeZero(__m128 r)
{
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(r), _mm_set1_epi32(INT32_MIN)))) != 0;
}

// With finite cells and no -0 among them or among the lerps' results, a lerp
// at fraction 0 gives its first value back bit for bit, so a sample whose
// fractions are 0 on some axes needs only the lerps along the others. A
// vertex on a grid line has two such axes: its pair along the line blends
// along one axis, the other two pairs along two. Each of these gives a - b of
// the pair in `out`, or false when a lerp gave -0 (then the full road runs).

// Along one axis of stride s.
__attribute__((target("avx"))) inline bool LineDifference(const float* a, const float* b, int64_t s, float ta, float tb,
                                                          float& out)
{
    const __m128d lo = _mm_cvtps_pd(_mm_setr_ps(a[0], b[0], 0.0f, 0.0f));
    const __m128d hi = _mm_cvtps_pd(_mm_setr_ps(a[s], b[s], 0.0f, 0.0f));
    const __m128 r = _mm_cvtpd_ps(_mm_add_pd(lo, _mm_mul_pd(_mm_sub_pd(hi, lo), _mm_cvtps_pd(_mm_setr_ps(ta, tb, 0.0f, 0.0f)))));
    out = _mm_cvtss_f32(r) - _mm_cvtss_f32(_mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 1, 1, 1)));
    return !AnyNegativeZero(r);
}

// Along the axis of stride s1 (fractions t1), then that of stride s2 (t2).
__attribute__((target("avx"))) inline bool PlaneDifference(const float* a, const float* b, int64_t s1, int64_t s2,
                                                           float t1a, float t1b, float t2a, float t2b, float& out)
{
    const __m256d lo = _mm256_cvtps_pd(_mm_setr_ps(a[0], a[s2], b[0], b[s2]));
    const __m256d hi = _mm256_cvtps_pd(_mm_setr_ps(a[s1], a[s1 + s2], b[s1], b[s1 + s2]));
    const __m256d t1 = _mm256_cvtps_pd(_mm_setr_ps(t1a, t1a, t1b, t1b));
    const __m128 m = _mm256_cvtpd_ps(_mm256_add_pd(lo, _mm256_mul_pd(_mm256_sub_pd(hi, lo), t1)));  // a0 a1 b0 b1
    const __m128d mlo = _mm_cvtps_pd(_mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128d mhi = _mm_cvtps_pd(_mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128 r = _mm_cvtpd_ps(
        _mm_add_pd(mlo, _mm_mul_pd(_mm_sub_pd(mhi, mlo), _mm_cvtps_pd(_mm_setr_ps(t2a, t2b, 0.0f, 0.0f)))));
    out = _mm_cvtss_f32(r) - _mm_cvtss_f32(_mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 1, 1, 1)));
    return !(AnyNegativeZero(m) || AnyNegativeZero(r));
}

// The three differences of a vertex on a grid line, or false.
__attribute__((target("avx"))) inline bool GridLineDifferences(const SamplePlace* s, int64_t sx, int64_t sxy,
                                                               KSVVector3f& n)
{
    // s: the samples at -x +x -y +y -z +z; each has the vertex's fractions
    // off its own axis. The line's axis is picked without branches, as
    // vertices fall on all three in no order.
    const bool zx = s[2].t[0] == 0.0f, zy = s[0].t[1] == 0.0f, zz = s[0].t[2] == 0.0f;
    const int a = zy && zz ? 0 : zx && zz ? 1 : zx && zy ? 2 : -1;
    if (a < 0) return false;
    const int64_t st[3] = {1, sx, sxy};
    const int b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;  // the other axes
    const int b1 = a < b ? a : b, b2 = a < b ? b : a, c1 = a < c ? a : c, c2 = a < c ? c : a;
    const SamplePlace *A = s + 2 * a, *B = s + 2 * b, *C = s + 2 * c;
    float da, db, dc;
    bool ok = LineDifference(A[0].b, A[1].b, st[a], A[0].t[a], A[1].t[a], da);
    ok &= PlaneDifference(B[0].b, B[1].b, st[b1], st[b2], B[0].t[b1], B[1].t[b1], B[0].t[b2], B[1].t[b2], db);
    ok &= PlaneDifference(C[0].b, C[1].b, st[c1], st[c2], C[0].t[c1], C[1].t[c1], C[0].t[c2], C[1].t[c2], dc);
    // Chosen, not stored by index: a store at a varying place read back
    // whole would wait on every vertex.
    n = {a == 0 ? da : db, a == 1 ? da : a == 0 ? db : dc, a == 2 ? da : dc};
    return ok;
}

__attribute__((target("avx"))) KSVVector3f InteriorDifferencesAvx(const float* c, int64_t sx, int64_t sxy,
                                                                   const KSVVector3f& q, float xm, float xp, float ym,
                                                                   float yp, float zm, float zp, bool finite)
{
    // The coordinates lie in 0 .. 2^31 and none is -0 (a sum or difference of
    // a cell coordinate, never -0, and the step), so truncation is the floor.
    alignas(16) float f[12];
    _mm_store_ps(f, _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_setr_ps(q.x, q.y, q.z, xm))));
    _mm_store_ps(f + 4, _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_setr_ps(xp, ym, yp, zm))));
    _mm_store_ps(f + 8, _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_setr_ps(zp, 0.0f, 0.0f, 0.0f))));
    const float fqx = f[0], fqy = f[1], fqz = f[2], fxm = f[3], fxp = f[4], fym = f[5], fyp = f[6], fzm = f[7],
                fzp = f[8];
    const SamplePlace s[6] = {Place(c, sx, sxy, xm, fxm, q.y, fqy, q.z, fqz), Place(c, sx, sxy, xp, fxp, q.y, fqy, q.z, fqz),
                              Place(c, sx, sxy, q.x, fqx, ym, fym, q.z, fqz), Place(c, sx, sxy, q.x, fqx, yp, fyp, q.z, fqz),
                              Place(c, sx, sxy, q.x, fqx, q.y, fqy, zm, fzm), Place(c, sx, sxy, q.x, fqx, q.y, fqy, zp, fzp)};
    KSVVector3f n;
    if (finite && GridLineDifferences(s, sx, sxy, n)) return n;
    return {DifferenceAvx(s[0], s[1], sx, sxy), DifferenceAvx(s[2], s[3], sx, sxy), DifferenceAvx(s[4], s[5], sx, sxy)};
}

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

// Whether every float cell first .. end - 1 (in memory order) is finite and
// none is -0: the fast normal road's condition (see GridLineDifferences).
inline bool FiniteWords(const uint32_t* c, int64_t first, int64_t end)
{
    uint32_t bad = 0;
    for (int64_t i = first; i < end; ++i) bad |= ((c[i] & 0x7f800000u) == 0x7f800000u) | (c[i] == 0x80000000u);
    return bad == 0;
}
#if KSV_X86_TARGETS
// The check reads every cell of the box: in wider lanes where there are.
__attribute__((target("avx2"))) bool FiniteWordsAvx2(const uint32_t* c, int64_t first, int64_t end)
{
    return FiniteWords(c, first, end);
}
#endif
// avx2: the call's road for the check.
bool FiniteWithoutNegativeZero(const KSVGrid& F, int64_t first, int64_t end, bool avx2)
{
    if (F.bitDepth != KSVGrid::bitDepth32) return false;
    const uint32_t* c = static_cast<const uint32_t*>(F.cells);
#if KSV_X86_TARGETS
    if (avx2) return FiniteWordsAvx2(c, first, end);
#else
    (void)avx2;
#endif
    return FiniteWords(c, first, end);
}
// The same over the cell rows first .. end - 1 of the box lo .. hi (rows
// numbered y first, then z, from the box's corner).
bool FiniteWithoutNegativeZero(const KSVGrid& F, const KSVVector3i& lo, const KSVVector3i& hi, int64_t first,
                               int64_t end, bool avx2)
{
    const int64_t rows = int64_t(hi.y) - lo.y + 1;
    auto rowAt = [&](int64_t r) { return (lo.z + r / rows) * F.sliceXY + (lo.y + r % rows) * int64_t(F.resolution.x); };
    // Checking ahead of the walk, a few rows at each cube row, is too little
    // for the hardware to see a stream amid the walk's own: the rows that come
    // two such pieces later are asked for now (a hint, taken at every level).
    const int64_t allRows = rows * (int64_t(hi.z) - lo.z + 1), span = std::min(end - first, int64_t(8));
    const int64_t rowBytes = 4 * (int64_t(hi.x) - lo.x + 1);
    for (int64_t r = end + span * 2; r < std::min(end + span * 3, allRows); ++r) {
        const char* p = static_cast<const char*>(F.cells) + 4 * (rowAt(r) + lo.x);
        for (int64_t b = 0; b < rowBytes; b += 64) __builtin_prefetch(p + b, 0, 3);
    }
    for (int64_t r = first; r < end; ++r) {
        const int64_t at = rowAt(r);
        if (!FiniteWithoutNegativeZero(F, at + lo.x, at + hi.x + 1, avx2)) return false;
    }
    return true;
}

// Placement of two grids: cell size and box corners equal (NaN never equal).
bool SamePlacement(const KSVGrid& a, const KSVGrid& b)
{
    return a.cellSize == b.cellSize && a.boxMin == b.boxMin && a.boxMax == b.boxMax;
}

#if KSV_X86_TARGETS
// Vertices on grid lines, many at a time in lanes: the kernel in
// KSVGrid_PolygonizeNormals_Kernel.h on four lanes with AVX2 and on eight
// with AVX-512. Each lerp runs in double lanes and is rounded to float, as
// the interpolation kernel's Lerp.

#define KSV_AVX2_LANE __attribute__((target("avx2"), always_inline)) inline

// Four lanes: the lerps in the double lanes of a 256-bit vector, the cells
// read by gathers, strides and masks in vector lanes.
struct Avx2Lanes
{
    static constexpr int kLanes = 4;
    using F = __m128;
    using I = __m128i;
    using W = __m128;   // widened in each lerp
    using S = __m128i;  // the stride in every lane

    KSV_AVX2_LANE static F Set(float v) { return _mm_set1_ps(v); }
    KSV_AVX2_LANE static F AllOnes() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
    KSV_AVX2_LANE static F Add(F a, F b) { return _mm_add_ps(a, b); }
    KSV_AVX2_LANE static F Sub(F a, F b) { return _mm_sub_ps(a, b); }
    KSV_AVX2_LANE static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
    KSV_AVX2_LANE static F Div(F a, F b) { return _mm_div_ps(a, b); }
    KSV_AVX2_LANE static F Sqrt(F a) { return _mm_sqrt_ps(a); }
    KSV_AVX2_LANE static F And(F a, F b) { return _mm_and_ps(a, b); }
    KSV_AVX2_LANE static F AndNot(F m, F b) { return _mm_andnot_ps(m, b); }
    KSV_AVX2_LANE static F Or(F a, F b) { return _mm_or_ps(a, b); }
    KSV_AVX2_LANE static F Ge(F a, F b) { return _mm_cmpge_ps(a, b); }
    KSV_AVX2_LANE static F Lt(F a, F b) { return _mm_cmplt_ps(a, b); }
    KSV_AVX2_LANE static F Eq(F a, F b) { return _mm_cmpeq_ps(a, b); }
    KSV_AVX2_LANE static F NotLess(F a, F b) { return _mm_cmpnlt_ps(a, b); }
    // m ? b : a.
    KSV_AVX2_LANE static F Blend(F a, F b, F m) { return _mm_blendv_ps(a, b, m); }
    KSV_AVX2_LANE static I SetI(int32_t v) { return _mm_set1_epi32(v); }
    KSV_AVX2_LANE static I AsI(F a) { return _mm_castps_si128(a); }
    KSV_AVX2_LANE static I Int(F a) { return _mm_cvttps_epi32(a); }
    KSV_AVX2_LANE static F Float(I a) { return _mm_cvtepi32_ps(a); }
    KSV_AVX2_LANE static I AddI(I a, I b) { return _mm_add_epi32(a, b); }
    KSV_AVX2_LANE static I OrI(I a, I b) { return _mm_or_si128(a, b); }
    KSV_AVX2_LANE static I EqI(I a, I b) { return _mm_cmpeq_epi32(a, b); }
    KSV_AVX2_LANE static S Stride(int32_t s) { return _mm_set1_epi32(s); }
    KSV_AVX2_LANE static I Times(I x, S s) { return _mm_mullo_epi32(x, s); }
    KSV_AVX2_LANE static I Step(I at, S s) { return _mm_add_epi32(at, s); }
    KSV_AVX2_LANE static W Frac(F t) { return t; }
    // Whether no lane is set.
    KSV_AVX2_LANE static bool None(F m) { return !_mm_movemask_ps(m); }
    // Whether a and b agree in the lanes of `live`.
    KSV_AVX2_LANE static bool SameWhere(I a, I b, F live)
    {
        const __m128 dead = _mm_cmpeq_ps(live, _mm_setzero_ps());
        return _mm_movemask_ps(_mm_or_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)), dead)) == 15;
    }
    // The lanes of bad and those not of live, as bits.
    KSV_AVX2_LANE static int Left(I bad, F live)
    {
        return _mm_movemask_ps(_mm_or_ps(_mm_castsi128_ps(bad), _mm_cmpeq_ps(live, _mm_setzero_ps())));
    }

    KSV_AVX2_LANE static F Lerp(F a, F b, W t)
    {
        const __m256d lo = _mm256_cvtps_pd(a);
        return _mm256_cvtpd_ps(
            _mm256_add_pd(lo, _mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(b), lo), _mm256_cvtps_pd(t))));
    }
    // The cells at `at` in the lanes of `live` (others 0).
    KSV_AVX2_LANE static F Gather(const float* c, I at, F live)
    {
        return _mm_mask_i32gather_ps(_mm_setzero_ps(), c, at, live, 4);
    }
    // The cells at `at` (a) and at + 1 (b) in the lanes of `live` (others 0):
    // both from one gather of cell pairs.
    KSV_AVX2_LANE static void GatherPair(const float* c, I at, F live, F& a, F& b)
    {
        const __m256i pairs = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(),
                                                          reinterpret_cast<const long long*>(c), at,
                                                          _mm256_cvtepi32_epi64(_mm_castps_si128(live)), 4);
        const __m256 ab =
            _mm256_permutevar8x32_ps(_mm256_castsi256_ps(pairs), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
        a = _mm256_castps256_ps128(ab);
        b = _mm256_extractf128_ps(ab, 1);
    }
    // The lerps at t of the cells at `at` and at + s in the lanes of `live`
    // (others 0); s = 1 on x (Stride1) gathers both cells of each lane at once.
    template <bool Stride1>
    KSV_AVX2_LANE static F LerpAt(const float* c, I at, S s, F live, W t)
    {
        if constexpr (Stride1) {
            F a, b;
            GatherPair(c, at, live, a, b);
            return Lerp(a, b, t);
        } else {
            return Lerp(Gather(c, at, live), Gather(c, _mm_add_epi32(at, s), live), t);
        }
    }
};

namespace normals4 {
using L = Avx2Lanes;
#define KSV_NORMAL_TARGET __attribute__((target("avx2")))
#include "ksvlib/grid/raster/KSVGrid_PolygonizeNormals_Kernel.h"
#undef KSV_NORMAL_TARGET

// InteriorTrilinear<4> of four samples whose first cells are at `at`, with
// fractions t: the kernel's seven lerps in its order, a lane per sample.
__attribute__((target("avx2"))) inline __m128 Trilinear4(const float* c, __m128i at, const __m128i* st, __m128 live,
                                                         const __m128* t)
{
    const __m128i y = _mm_add_epi32(at, st[1]), z = _mm_add_epi32(at, st[2]);
    const __m128 l00 = L::LerpAt<true>(c, at, st[0], live, t[0]);
    const __m128 l10 = L::LerpAt<true>(c, y, st[0], live, t[0]);
    const __m128 l01 = L::LerpAt<true>(c, z, st[0], live, t[0]);
    const __m128 l11 = L::LerpAt<true>(c, _mm_add_epi32(z, st[1]), st[0], live, t[0]);
    return L::Lerp(L::Lerp(l00, l10, t[1]), L::Lerp(l01, l11, t[1]), t[2]);
}

// A sample from its x lerps l00 l10 l01 l11 at fractions ty, tz.
__attribute__((target("avx2"))) inline __m128 LerpYZ(__m128 l00, __m128 l10, __m128 l01, __m128 l11, __m128 ty,
                                                     __m128 tz)
{
    return L::Lerp(L::Lerp(l00, l10, ty), L::Lerp(l01, l11, ty), tz);
}

// Unit normals (from 1e-15 on) of four vertices at p[0..2] by the full
// trilinear differences, a lane per vertex: what Normal gives wherever its
// samples lie inside (on finite cells without -0 the grid-line road, when it
// holds, gives the same bits). The lanes whose samples reach past the border, or whose position is
// NaN, are marked in the returned mask and left to Normal.
__attribute__((target("avx2"))) int TrilinearLanes(const KSVGrid& G, const __m128* p, float h, __m128* n)
{
    const float* c = static_cast<const float*>(G.cells);
    const int32_t sx = G.resolution.x, sxy = static_cast<int32_t>(G.sliceXY);
    const __m128i st[3] = {_mm_set1_epi32(1), _mm_set1_epi32(sx), _mm_set1_epi32(sxy)};
    const float bmin[3] = {G.boxMin.x, G.boxMin.y, G.boxMin.z};
    const int res[3] = {G.resolution.x, G.resolution.y, G.resolution.z};
    __m128 live = _mm_castsi128_ps(_mm_set1_epi32(-1));
    // Per axis: the floors (as cell offsets) and fractions of q, q - h, q + h.
    __m128i at[3][3];
    __m128 t[3][3];
    for (int a = 0; a < 3; ++a) {
        const __m128 q = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(p[a], _mm_set1_ps(bmin[a])), _mm_set1_ps(G.invCellSize)),
                                    _mm_set1_ps(0.5f));
        live = _mm_and_ps(live, InsideAxis(q, h, res[a]));
        const __m128 x[3] = {q, _mm_sub_ps(q, _mm_set1_ps(h)), _mm_add_ps(q, _mm_set1_ps(h))};
        for (int k = 0; k < 3; ++k) at[a][k] = _mm_mullo_epi32(Floor(x[k], t[a][k]), st[a]);
    }
    if (!_mm_movemask_ps(live)) return 15;
    // Samples one cell away on every axis in every live lane (a step of 1):
    // the six samples read 20 rows of cells about (fx, fy, fz), each x pair
    // once, and the four central rows' cells fx - 1 .. fx + 2 from two pair
    // gathers.
    __m128i unit = _mm_castps_si128(live);
    for (int a = 0; a < 3; ++a)
        unit = _mm_and_si128(unit, _mm_and_si128(_mm_cmpeq_epi32(_mm_add_epi32(at[a][1], st[a]), at[a][0]),
                                                 _mm_cmpeq_epi32(_mm_sub_epi32(at[a][2], st[a]), at[a][0])));
    if (_mm_movemask_ps(_mm_castsi128_ps(unit)) == _mm_movemask_ps(live)) {
        const __m128i base = _mm_add_epi32(_mm_add_epi32(at[0][0], at[1][0]), at[2][0]);
        auto row = [&](int dy, int dz) { return _mm_add_epi32(base, _mm_set1_epi32(dy * sx + dz * sxy)); };
        const __m128 tx = t[0][0];
        // Off-x samples' x lerps by row (dy + 1, dz + 1); the -x and +x
        // samples' x lerps of the central rows (dy, dz in 0 .. 1).
        __m128 o[4][4], xm[2][2], xp[2][2];
        for (int dz = 0; dz < 2; ++dz)
            for (int dy = 0; dy < 2; ++dy) {
                const __m128i r = row(dy, dz);
                __m128 c0, c1, c2, c3;
                L::GatherPair(c, _mm_sub_epi32(r, st[0]), live, c0, c1);
                L::GatherPair(c, _mm_add_epi32(r, st[0]), live, c2, c3);
                xm[dy][dz] = L::Lerp(c0, c1, t[0][1]);
                o[dy + 1][dz + 1] = L::Lerp(c1, c2, tx);
                xp[dy][dz] = L::Lerp(c2, c3, t[0][2]);
            }
        for (int k = 0; k < 2; ++k) {
            o[0][k + 1] = L::LerpAt<true>(c, row(-1, k), st[0], live, tx);
            o[3][k + 1] = L::LerpAt<true>(c, row(2, k), st[0], live, tx);
            o[k + 1][0] = L::LerpAt<true>(c, row(k, -1), st[0], live, tx);
            o[k + 1][3] = L::LerpAt<true>(c, row(k, 2), st[0], live, tx);
        }
        const __m128 ty = t[1][0], tz = t[2][0];
        n[0] = _mm_sub_ps(LerpYZ(xm[0][0], xm[1][0], xm[0][1], xm[1][1], ty, tz),
                          LerpYZ(xp[0][0], xp[1][0], xp[0][1], xp[1][1], ty, tz));
        n[1] = _mm_sub_ps(LerpYZ(o[0][1], o[1][1], o[0][2], o[1][2], t[1][1], tz),
                          LerpYZ(o[2][1], o[3][1], o[2][2], o[3][2], t[1][2], tz));
        n[2] = _mm_sub_ps(LerpYZ(o[1][0], o[2][0], o[1][1], o[2][1], ty, t[2][1]),
                          LerpYZ(o[1][2], o[2][2], o[1][3], o[2][3], ty, t[2][2]));
    } else {
        for (int a = 0; a < 3; ++a) {
            __m128 v[2];
            for (int side = 0; side < 2; ++side) {
                __m128i base = _mm_setzero_si128();
                __m128 f[3];
                for (int b = 0; b < 3; ++b) {
                    const int k = b == a ? 1 + side : 0;
                    base = _mm_add_epi32(base, at[b][k]);
                    f[b] = t[b][k];
                }
                v[side] = Trilinear4(c, base, st, live, f);
            }
            n[a] = _mm_sub_ps(v[0], v[1]);
        }
    }
    const __m128 L = _mm_sqrt_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(n[0], n[0]), _mm_mul_ps(n[1], n[1])), _mm_mul_ps(n[2], n[2])));
    const __m128 scale = _mm_cmpnlt_ps(L, _mm_set1_ps(1e-15f));
    for (int a = 0; a < 3; ++a) n[a] = _mm_blendv_ps(n[a], _mm_div_ps(n[a], L), scale);
    return _mm_movemask_ps(_mm_cmpeq_ps(live, _mm_setzero_ps()));
}
}  // namespace normals4

#define KSV_AVX512_LANE __attribute__((target("avx512f,avx512vl"), always_inline)) inline

// Eight lanes where the processor has AVX-512: the lerps in the eight double
// lanes of a 512-bit vector, the cells read one lane at a time (gathers are
// slow on some processors, and a lane's x pair is one 8-byte read). Masks
// stay in vector lanes, as on four lanes: cheaper to combine than mask
// registers on some processors.
struct Avx512Lanes
{
    static constexpr int kLanes = 8;
    using F = __m256;
    using I = __m256i;
    using W = __m512d;  // widened once
    using S = int32_t;

    KSV_AVX512_LANE static F Set(float v) { return _mm256_set1_ps(v); }
    KSV_AVX512_LANE static F AllOnes() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
    KSV_AVX512_LANE static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    KSV_AVX512_LANE static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
    KSV_AVX512_LANE static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    KSV_AVX512_LANE static F Div(F a, F b) { return _mm256_div_ps(a, b); }
    KSV_AVX512_LANE static F Sqrt(F a) { return _mm256_sqrt_ps(a); }
    KSV_AVX512_LANE static F And(F a, F b) { return _mm256_and_ps(a, b); }
    KSV_AVX512_LANE static F AndNot(F m, F b) { return _mm256_andnot_ps(m, b); }
    KSV_AVX512_LANE static F Or(F a, F b) { return _mm256_or_ps(a, b); }
    KSV_AVX512_LANE static F Ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    KSV_AVX512_LANE static F Lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    KSV_AVX512_LANE static F Eq(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    KSV_AVX512_LANE static F NotLess(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_NLT_UQ); }
    KSV_AVX512_LANE static F Blend(F a, F b, F m) { return _mm256_blendv_ps(a, b, m); }
    KSV_AVX512_LANE static I SetI(int32_t v) { return _mm256_set1_epi32(v); }
    KSV_AVX512_LANE static I AsI(F a) { return _mm256_castps_si256(a); }
    KSV_AVX512_LANE static I Int(F a) { return _mm256_cvttps_epi32(a); }
    KSV_AVX512_LANE static F Float(I a) { return _mm256_cvtepi32_ps(a); }
    KSV_AVX512_LANE static I AddI(I a, I b) { return _mm256_add_epi32(a, b); }
    KSV_AVX512_LANE static I OrI(I a, I b) { return _mm256_or_si256(a, b); }
    KSV_AVX512_LANE static I EqI(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
    KSV_AVX512_LANE static S Stride(int32_t s) { return s; }
    KSV_AVX512_LANE static I Times(I x, S s) { return _mm256_mullo_epi32(x, _mm256_set1_epi32(s)); }
    KSV_AVX512_LANE static I Step(I at, S s) { return _mm256_add_epi32(at, _mm256_set1_epi32(s)); }
    KSV_AVX512_LANE static W Frac(F t) { return Wide(t); }
    KSV_AVX512_LANE static bool None(F m) { return _mm256_testz_si256(AsI(m), AsI(m)); }
    KSV_AVX512_LANE static bool SameWhere(I a, I b, F live)
    {
        return _mm256_testc_si256(_mm256_cmpeq_epi32(a, b), AsI(live));
    }
    KSV_AVX512_LANE static int Left(I bad, F live)
    {
        const __m256i dead = _mm256_cmpeq_epi32(AsI(live), _mm256_setzero_si256());
        return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(bad, dead)));
    }

    KSV_AVX512_LANE static F Lerp(F a, F b, W t) { return LerpWide(Wide(a), Wide(b), t); }
    // The lerps at t of the cells at `at` and at + s in the lanes of `live`
    // (the others read the first cells of the grid).
    template <bool Stride1>
    KSV_AVX512_LANE static F LerpAt(const float* c, I at, S s, F live, W t)
    {
        alignas(32) int32_t i[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(i), _mm256_and_si256(AsI(live), at));
        __m512d a, b;
        if constexpr (Stride1) {
            Pairs(c, i, a, b);
        } else {
            a = Cells(c, i);
            b = Cells(c + s, i);
        }
        return LerpWide(a, b, t);
    }

    // Floats widened to double (all lanes written: the unmasked forms leave
    // the compiler warning of an undefined source).
    KSV_AVX512_LANE static W Wide(F x) { return _mm512_maskz_cvtps_pd(0xff, x); }
    KSV_AVX512_LANE static F LerpWide(W a, W b, W t)
    {
        return _mm512_maskz_cvtpd_ps(0xff, _mm512_add_pd(a, _mm512_mul_pd(_mm512_sub_pd(b, a), t)));
    }
    // The cells at at[lane] (a) and at[lane] + 1 (b), in double.
    KSV_AVX512_LANE static void Pairs(const float* c, const int32_t* at, W& a, W& b)
    {
        auto two = [&](int l0, int l1) {
            const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + at[l0]));
            return _mm_loadh_pi(_mm_castsi128_ps(lo), reinterpret_cast<const __m64*>(c + at[l1]));
        };
        // The pairs of lanes 0 2 4 6 and of 1 3 5 7, widened: the unpacks put
        // the lanes back in order.
        const W even = Wide(_mm256_set_m128(two(4, 6), two(0, 2)));
        const W odd = Wide(_mm256_set_m128(two(5, 7), two(1, 3)));
        a = _mm512_maskz_unpacklo_pd(0xff, even, odd);
        b = _mm512_maskz_unpackhi_pd(0xff, even, odd);
    }
    // The cells at at[lane], in double.
    KSV_AVX512_LANE static W Cells(const float* c, const int32_t* at)
    {
        return Wide(_mm256_setr_ps(c[at[0]], c[at[1]], c[at[2]], c[at[3]], c[at[4]], c[at[5]], c[at[6]], c[at[7]]));
    }
};

namespace normals8 {
using L = Avx512Lanes;
#define KSV_NORMAL_TARGET __attribute__((target("avx512f,avx512vl")))
#include "ksvlib/grid/raster/KSVGrid_PolygonizeNormals_Kernel.h"
#undef KSV_NORMAL_TARGET
}  // namespace normals8
#endif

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
        lanes_ = lanes;
#endif
        if (lanes == LaneRoad::kNone) return;
        pos_.reset(new (std::nothrow) KSVVector3f[kRequests]);
        out_.reset(new (std::nothrow) KSVVector3f[kRequests + 1]);  // + 1: Flush's 16-byte reads
        corners_.reset(new (std::nothrow) const KSVVector3f*[kCorners]);
        fills_.reset(new (std::nothrow) Fill[kFills]);
        resets_.reset(new (std::nothrow) int32_t*[kRequests]);
        lines_.reset(new (std::nothrow) Lines[3]);
        if (!pos_ || !out_ || !corners_ || !fills_ || !resets_ || !lines_) pos_.reset();
    }
    bool Active() const { return pos_ != nullptr; }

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
    void Into(KSVVector3f* normals) { normals_ = normals; }
    bool Room() const
    {
        return requests_ + 12 <= kRequests && cornersN_ + 15 <= kCorners && fills_n_ + 8 <= kFills &&
               resets_n_ + 12 <= kRequests;
    }
    // A request for the normal at `at`, a vertex on a cube edge along axis.
    int32_t Add(const KSVVector3f& at, int axis)
    {
        pos_[requests_] = at;
        Lines& l = lines_[axis];
        l.p[0][l.n] = at.x;
        l.p[1][l.n] = at.y;
        l.p[2][l.n] = at.z;
        l.id[l.n++] = requests_;
        return requests_++;
    }
    // Where request id's normal will be.
    const KSVVector3f* At(int32_t id) const { return &out_[id]; }
    // Where the next corners record their normals' places; Emitted(n) keeps
    // n of them. A place is a request's (At) or a memo entry's holding a
    // known normal: an entry is written again only by a fill, which comes
    // after the corners' copy at the flush, or in a later slice, and the batch
    // is flushed before each slice. A place has a float of room after it.
    const KSVVector3f** Corners() { return corners_.get() + cornersN_; }
    void Emitted(int n) { cornersN_ += n; }
    void Want(KSVVector3f* where, int32_t id) { fills_[fills_n_++] = {where, id}; }
    void Free(int32_t* pending) { resets_[resets_n_++] = pending; }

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
        float* to = &normals_[0].x;
        for (; c + 1 < cornersN_; ++c) _mm_storeu_ps(to + 3 * c, _mm_loadu_ps(&corners_[c]->x));
#endif
        for (; c < cornersN_; ++c) normals_[c] = *corners_[c];
        normals_ += cornersN_;
        for (int f = 0; f < fills_n_; ++f) *fills_[f].where = out_[fills_[f].id];
        for (int r = 0; r < resets_n_; ++r) *resets_[r] = -1;
        requests_ = cornersN_ = fills_n_ = resets_n_ = 0;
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
            if (finite && lanes_ != LaneRoad::kNone) {
                EvaluateLanes(F, h, avx);
                return;
            }
        }
#endif
        for (int r = 0; r < requests_; ++r) out_[r] = Normal<D>(F, pos_[r], h, finite, avx);
        for (int a = 0; a < 3; ++a) lines_[a].n = 0;
    }

#if KSV_X86_TARGETS
    // The requests of each edge axis, four (or eight) at a time.
    void EvaluateLanes(const KSVGrid& F, float h, bool avx)
    {
        // With a step of one cell the full differences read each cell row
        // once and cost little more than the grid-line lanes, which most
        // vertices would leave anyway: every vertex takes them at once (on
        // four lanes: NormalRoadsFor).
        const bool full = h == 1.0f;
        const bool eight = lanes_ == LaneRoad::kEight;
        for (int a = 0; a < 3; ++a) {
            Lines& l = lines_[a];
            if (!l.n) continue;
            // The last lanes repeat the last request.
            for (int pad = l.n; pad % (eight ? 8 : 4); ++pad) {
                for (int x = 0; x < 3; ++x) l.p[x][pad] = l.p[x][l.n - 1];
                l.id[pad] = l.id[l.n - 1];
            }
            if (eight) {
                if (a == 0) GridLines8<0>(F, h);
                if (a == 1) GridLines8<1>(F, h);
                if (a == 2) GridLines8<2>(F, h);
                l.n = 0;
                continue;
            }
            for (int first = 0; first < l.n; first += 4) {
                __m128 p[3], n[3];
                alignas(16) float v[3][4];
                for (int x = 0; x < 3; ++x) p[x] = _mm_loadu_ps(l.p[x] + first);
                const int bad = full     ? normals4::TrilinearLanes(F, p, h, n)
                                : a == 0 ? normals4::GridLineLanes<0>(F, p, h, n)
                                : a == 1 ? normals4::GridLineLanes<1>(F, p, h, n)
                                         : normals4::GridLineLanes<2>(F, p, h, n);
                for (int x = 0; x < 3; ++x) _mm_store_ps(v[x], n[x]);
                for (int lane = 0; lane < 4 && first + lane < l.n; ++lane) {
                    const int32_t r = l.id[first + lane];
                    if (bad >> lane & 1) {
                        if (full)
                            out_[r] = Normal<4>(F, pos_[r], h, true, avx);
                        else
                            rest_[restN_++] = r;
                        continue;
                    }
                    out_[r] = KSVVector3f{v[0][lane], v[1][lane], v[2][lane]};
                }
            }
            l.n = 0;
        }
        // Vertices off grid lines (most of them: a world position seldom
        // maps onto a line exactly) take the full differences, also in lanes.
        for (int first = 0; first < restN_; first += 4) {
            __m128 p[3], n[3];
            alignas(16) float v[3][4];
            int32_t id[4];
            for (int lane = 0; lane < 4; ++lane) id[lane] = rest_[std::min(first + lane, restN_ - 1)];
            for (int x = 0; x < 3; ++x)
                p[x] = _mm_setr_ps(pos_[id[0]].At(x), pos_[id[1]].At(x), pos_[id[2]].At(x), pos_[id[3]].At(x));
            const int bad = normals4::TrilinearLanes(F, p, h, n);
            for (int x = 0; x < 3; ++x) _mm_store_ps(v[x], n[x]);
            for (int lane = 0; lane < 4 && first + lane < restN_; ++lane) {
                const int32_t r = id[lane];
                out_[r] = bad >> lane & 1 ? Normal<4>(F, pos_[r], h, true, avx)
                                          : KSVVector3f{v[0][lane], v[1][lane], v[2][lane]};
            }
        }
        restN_ = 0;
    }

    // Asks for the cells of requests first .. first + 7 along axis A in the
    // slices of their lowest and highest samples, a set of lanes before they
    // are read: the walk has long left the one and not yet read the other.
    // Only the vertex's own column (and on y lines the next row) is asked for;
    // the other cells of those slices' rows share its cache lines or were
    // read near the walk.
    template <int A>
    __attribute__((target("avx512f,avx512vl"))) void Fetch8(const KSVGrid& F, float h, const Lines& l, int first)
    {
        const float* c = static_cast<const float*>(F.cells);
        const int32_t sx = F.resolution.x, sxy = static_cast<int32_t>(F.sliceXY);
        const __m256i last = _mm256_set1_epi32(static_cast<int32_t>(F.sliceXY * F.resolution.z) - sx - 1);
        __m256 p[3], q[3];
        for (int x = 0; x < 3; ++x) p[x] = _mm256_loadu_ps(l.p[x] + first);
        normals8::CellCoords(F, p, q);
        const float reach = std::fabs(h);
        const __m256i column = _mm256_add_epi32(_mm256_cvttps_epi32(q[0]), Avx512Lanes::Times(_mm256_cvttps_epi32(q[1]), sx));
        const __m256i low = Avx512Lanes::Times(_mm256_cvttps_epi32(_mm256_sub_ps(q[2], _mm256_set1_ps(reach))), sxy);
        const __m256i high = Avx512Lanes::Times(_mm256_cvttps_epi32(_mm256_add_ps(q[2], _mm256_set1_ps(reach + 1.0f))), sxy);
        alignas(32) int32_t at[2][8];
        for (int side = 0; side < 2; ++side) {
            // Clamped into the grid (a position far out, or NaN, asks for
            // nothing it needs).
            const __m256i cell = _mm256_add_epi32(column, side ? high : low);
            _mm256_store_si256(reinterpret_cast<__m256i*>(at[side]),
                               _mm256_min_epi32(_mm256_max_epi32(cell, _mm256_setzero_si256()), last));
        }
        for (int side = 0; side < 2; ++side)
            for (int lane = 0; lane < 8; ++lane) {
                _mm_prefetch(reinterpret_cast<const char*>(c + at[side][lane]), _MM_HINT_T0);
                if (A == 1) _mm_prefetch(reinterpret_cast<const char*>(c + at[side][lane] + sx), _MM_HINT_T0);
            }
    }

    // The requests of edges along axis A, eight at a time; the lanes left
    // join rest_.
    template <int A>
    __attribute__((target("avx512f,avx512vl"))) void GridLines8(const KSVGrid& F, float h)
    {
        const Lines& l = lines_[A];
        for (int first = 0; first < l.n; first += 8) {
            __m256 p[3], n[3];
            alignas(32) float v[3][8];
            for (int x = 0; x < 3; ++x) p[x] = _mm256_loadu_ps(l.p[x] + first);
            if (first + 8 < l.n) Fetch8<A>(F, h, l, first + 8);
            const int bad = normals8::GridLineLanes<A>(F, p, h, n);
            for (int x = 0; x < 3; ++x) _mm256_store_ps(v[x], n[x]);
            for (int lane = 0; lane < 8 && first + lane < l.n; ++lane) {
                const int32_t r = l.id[first + lane];
                if (bad >> lane & 1)
                    rest_[restN_++] = r;
                else
                    out_[r] = KSVVector3f{v[0][lane], v[1][lane], v[2][lane]};
            }
        }
    }
#endif

    std::unique_ptr<KSVVector3f[]> pos_, out_;  // the requests' positions and normals
    std::unique_ptr<const KSVVector3f*[]> corners_;
    KSVVector3f* normals_ = nullptr;
    std::unique_ptr<Fill[]> fills_;
    std::unique_ptr<int32_t*[]> resets_;
    std::unique_ptr<Lines[]> lines_;
    int requests_ = 0, cornersN_ = 0, fills_n_ = 0, resets_n_ = 0;
#if KSV_X86_TARGETS
    LaneRoad lanes_ = LaneRoad::kNone;
    int32_t rest_[kRequests];  // requests the grid-line lanes left
    int restN_ = 0;
#endif
};

// The dispatch point of a call's normal roads, once the counting walk has
// told whether the normals are many enough for the finite check and the
// batches: each road is asked for only where the call takes it.
NormalRoads NormalRoadsFor(const KSVGrid& F, float h, bool normals, bool many, bool tetrahedral)
{
    NormalRoads r;
#if KSV_X86_TARGETS
    if (!normals || F.bitDepth != KSVGrid::bitDepth32) return r;
    r.interiorAvx = ksvcpu::Road(ksvcpu::kAvx);
    r.finiteAvx2 = many && ksvcpu::Road(ksvcpu::kAvx2);
    if (many && !tetrahedral && NormalBatch::LanesFit(F)) {
        // With a step of one cell every vertex takes the full differences,
        // which run on four lanes (EvaluateLanes).
        if (h != 1.0f && ksvcpu::Road(ksvcpu::kAvx512))
            r.lanes = LaneRoad::kEight;
        else if (ksvcpu::Road(ksvcpu::kAvx2))
            r.lanes = LaneRoad::kFour;
    }
#else
    (void)F, (void)h, (void)normals, (void)many, (void)tetrahedral;
#endif
    return r;
}

// The arrays a call hands out. Every failure leaves the count at 0 and no
// array handed out.
struct Handout
{
    KSVVector3f** vertices;
    KSVVector3f** normals;
    int* triangles;
    KSVMemory* memory;

    int Fail(int code) const
    {
        *triangles = 0;
        if (vertices && *vertices) ksvmem::Free(*memory, *vertices);
        if (normals && *normals) ksvmem::Free(*memory, *normals);
        return code;
    }
};

// The cubes a call walks: the index bounds held to the interior. False when
// there are none.
bool CubeRegion(const KSVVector3i& resolution, const KSVVector3i* minIndex, const KSVVector3i* maxIndex,
                KSVVector3i& lo, KSVVector3i& hi)
{
    lo = {1, 1, 1};
    hi = {resolution.x - 3, resolution.y - 3, resolution.z - 3};
    if (minIndex) lo = {std::max(minIndex->x, 1), std::max(minIndex->y, 1), std::max(minIndex->z, 1)};
    if (maxIndex) hi = {std::min(maxIndex->x, hi.x), std::min(maxIndex->y, hi.y), std::min(maxIndex->z, hi.z)};
    return !(hi.x < lo.x || hi.y < lo.y || hi.z < lo.z);
}

// What the counting walk finds: the triangles, the cut cubes' box (handed to
// `ready`, and bounding the normals' check) and the cube rows with a cut cube
// (for the emitting walk; without the room it walks them all: the same soup).
struct Census
{
    int64_t total = 0;
    KSVVector3i cutLo{INT_MAX, INT_MAX, INT_MAX}, cutHi{INT_MIN, INT_MIN, INT_MIN};
    std::unique_ptr<uint64_t[]> cutRows;
};

// The counting walk's steps: tables only, no interpolation, so that the
// arrays are allocated once at their exact size.
class Counter
{
public:
    // counts: the count grid's cells, or null; boxed: keep the cut cubes' box.
    Counter(const uint8_t* table, int8_t* counts, uint64_t* cutRows, const KSVVector3i& lo, int64_t nx, int64_t ny,
            bool boxed)
        : table_(table), counts_(counts), cutRows_(cutRows), lo_(lo), nx_(nx), ny_(ny), boxed_(boxed)
    {
    }

    // At the start of cube row (j, k).
    void Row(int64_t j, int64_t k)
    {
        ++rowAt_;
        if (boxed_) {
            FoldRow();
            rowJ_ = static_cast<int>(j);
            rowK_ = static_cast<int>(k);
        }
        if (!counts_) return;
        const int64_t first = nx_ * ((j - lo_.y) + ny_ * (k - lo_.z));
        std::memset(counts_ + first, 0, static_cast<size_t>(nx_));
        rowBase_ = first - lo_.x;
    }

    // Cube i of the row, cut with corner index `index`.
    void Cube(int64_t i, int index)
    {
        if (cutRows_) cutRows_[rowAt_ >> 6] |= uint64_t(1) << (rowAt_ & 63);
        total_ += table_[index];
        if (counts_) counts_[rowBase_ + i] = static_cast<int8_t>(table_[index]);
        if (boxed_) {
            rowLo_ = std::min(rowLo_, static_cast<int>(i));
            rowHi_ = std::max(rowHi_, static_cast<int>(i));
        }
    }

    // A row's cut cubes give its x span; the row joins the box when the next
    // row starts (and the last after the walk), which spares the cubes the y
    // and z bounds.
    void FoldRow()
    {
        if (rowHi_ < rowLo_) return;
        cutLo_ = {std::min(cutLo_.x, rowLo_), std::min(cutLo_.y, rowJ_), std::min(cutLo_.z, rowK_)};
        cutHi_ = {std::max(cutHi_.x, rowHi_), std::max(cutHi_.y, rowJ_), std::max(cutHi_.z, rowK_)};
        rowLo_ = INT_MAX;
        rowHi_ = INT_MIN;
    }

    // After the walk.
    void Into(Census& census)
    {
        if (boxed_) FoldRow();
        census.total = total_;
        census.cutLo = cutLo_;
        census.cutHi = cutHi_;
    }

private:
    const uint8_t* table_;
    int8_t* counts_;
    uint64_t* cutRows_;
    KSVVector3i lo_;
    int64_t nx_, ny_;
    bool boxed_;
    int64_t total_ = 0;
    int64_t rowAt_ = -1;    // the cube row's place in region order
    int64_t rowBase_ = -1;  // count-grid index of cube (0, j, k) of the current row
    int rowLo_ = INT_MAX, rowHi_ = INT_MIN, rowJ_ = 0, rowK_ = 0;
    KSVVector3i cutLo_{INT_MAX, INT_MAX, INT_MAX}, cutHi_{INT_MIN, INT_MIN, INT_MIN};
};

// The counting walk over the cubes lo .. hi; rows: keep the cut rows.
template <int D>
Census Count(const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi, float iso, BitRoad road,
             const uint8_t* table, int8_t* counts, bool rows, bool boxed)
{
    Census census;
    const int64_t nx = int64_t(hi.x) - lo.x + 1, ny = int64_t(hi.y) - lo.y + 1;
    const int64_t cubeRows = ny * (int64_t(hi.z) - lo.z + 1);
    if (rows) census.cutRows.reset(new (std::nothrow) uint64_t[size_t((cubeRows + 63) / 64)]());
    Counter counter(table, counts, census.cutRows.get(), lo, nx, ny, boxed);
    WalkCubes<D>(
        g, lo, hi, iso, road, [&](int64_t j, int64_t k) { counter.Row(j, k); },
        [&](int64_t i, int64_t, int64_t, int index) { counter.Cube(i, index); });
    counter.Into(census);
    return census;
}

// The arrays, each at its exact size (a block of at least one byte when
// there is nothing, so an empty surface is no allocation failure); the
// normal grid is checked before the normals' array is taken.
int AllocateSoup(const KSVGrid& g, const KSVGrid* normalGrid, int64_t total, const Handout& out)
{
    const int64_t bytes = total * 3 * static_cast<int64_t>(sizeof(KSVVector3f));
    *out.vertices = static_cast<KSVVector3f*>(ksvmem::Malloc(*out.memory, bytes));
    if (!*out.vertices) return ksverr::kMemory;
    if (!out.normals) return 0;
    if (normalGrid) {
        if (!normalGrid->cells) return ksverr::kInvalidState;
        if (normalGrid->bitDepth != g.bitDepth) return ksverr::kBitDepthMismatch;
        if (!(normalGrid->resolution == g.resolution)) return ksverr::kGridResolutionMismatch;
        if (!SamePlacement(*normalGrid, g)) return ksverr::kGridPlacementMismatch;
    }
    *out.normals = static_cast<KSVVector3f*>(ksvmem::Malloc(*out.memory, bytes));
    if (!*out.normals) return ksverr::kMemory;
    return 0;
}

// The check that the cells of F the normals read are finite and none is -0
// (the condition of the normals' fast road): those of the cut cubes and
// NormalGridMargin around them, as rows of that box (y first, then z, from
// its corner).
class FiniteCheck
{
public:
    FiniteCheck(const KSVGrid& F, const Census& census, float h, bool many, int64_t ny, bool avx2)
        : F_(F), avx2_(avx2)
    {
        const float reach = std::fabs(h);
        const KSVVector3i& fr = F.resolution;
        lo_ = {0, 0, 0};
        hi_ = {fr.x - 1, fr.y - 1, fr.z - 1};
        if (many && reach < static_cast<float>(std::min({fr.x, fr.y, fr.z}))) {
            const int g = KSVGrid::NormalGridMargin(h);
            lo_ = {std::max(census.cutLo.x - g, 0), std::max(census.cutLo.y - g, 0), std::max(census.cutLo.z - g, 0)};
            hi_ = {std::min(census.cutHi.x + 1 + g, fr.x - 1), std::min(census.cutHi.y + 1 + g, fr.y - 1),
                   std::min(census.cutHi.z + 1 + g, fr.z - 1)};
        }
        boxRows_ = int64_t(hi_.y) - lo_.y + 1;
        allRows_ = boxRows_ * (int64_t(hi_.z) - lo_.z + 1);
        piece_ = boxRows_ / ny + 1;
        ahead_ = reach < static_cast<float>(fr.z) ? static_cast<int64_t>(reach) + 4 : fr.z;
    }

    // Whether the cells checked so far passed.
    bool Ok() const { return ok_; }

    // Cube by cube: the whole box before the walk (many: the check pays).
    void Whole(bool many) { ok_ = many && FiniteWithoutNegativeZero(F_, lo_, hi_, 0, allRows_, avx2_); }

    // Batched, the check runs a few slices ahead of the batches, a piece at
    // each cube row, while the walk is near (one pass less over memory). The
    // normals of cube slice k read F's slices up to k + 2 + |h| (a slice more
    // for rounding): those are checked before the slice starts. A bad cell
    // turns the fast road off from there on, and what was worked out before
    // read none of it.
    void Ahead() { ok_ = true; }
    // At the first cube row of slice k, after the slice below was flushed.
    void SliceStart(int64_t k) { To(RowsBelow(k + ahead_)); }
    // At every cube row of slice k: a piece for the next slice.
    void Piece(int64_t k) { To(std::min(checked_ + piece_, RowsBelow(k + ahead_ + 1))); }

private:
    int64_t RowsBelow(int64_t slice) const { return std::clamp((slice - lo_.z) * boxRows_, int64_t(0), allRows_); }
    void To(int64_t end)
    {
        end = std::min(end, allRows_);
        if (ok_ && checked_ < end) ok_ = FiniteWithoutNegativeZero(F_, lo_, hi_, checked_, end, avx2_);
        checked_ = std::max(checked_, end);
    }

    const KSVGrid& F_;
    bool avx2_;
    bool ok_ = false;
    KSVVector3i lo_, hi_;
    int64_t boxRows_, allRows_, piece_, ahead_;
    int64_t checked_ = 0;  // rows of the box checked, from the first
};

// What the emitting walk works from.
struct Surface
{
    const KSVGrid& grid;
    const KSVGrid& F;  // the normals' grid
    KSVVector3i lo, hi;
    float iso, h;
    bool tetrahedral;
    BitRoad bits;
    NormalRoads roads;
};

// The emitting walk's steps on cells of depth D. Two roads: batched
// (marching cubes whose normals wait for the batch, in lanes) and cube by
// cube (tetrahedra, or marching cubes with normals from the memo, sampled at
// each vertex, or none).
template <int D>
class Emitter
{
public:
    Emitter(const Surface& s, EdgeNormals& memo, NormalBatch& batch, FiniteCheck& check)
        : s_(s), memo_(memo), batch_(batch), check_(check)
    {
        CubeCorners<D>::Offsets(s.grid.resolution.x, s.grid.sliceXY, offsets_);
    }

    void RunBatched(KSVVector3f* vout, const uint64_t* cutRows)
    {
        WalkCubes<D>(
            s_.grid, s_.lo, s_.hi, s_.iso, s_.bits, [&](int64_t j, int64_t k) { BatchedRow(j, k); },
            [&](int64_t i, int64_t j, int64_t k, int index) { vout += BatchedCube(i, j, k, index, vout); }, cutRows);
        Flush();
    }

    void RunCubeByCube(KSVVector3f* vout, KSVVector3f* nout, const uint64_t* cutRows)
    {
        WalkCubes<D>(
            s_.grid, s_.lo, s_.hi, s_.iso, s_.bits,
            [&](int64_t j, int64_t k) {
                if (j == s_.lo.y && memo_.Active()) memo_.Slice(k);
            },
            [&](int64_t i, int64_t j, int64_t k, int index) {
                const int n = CubeByCube(i, j, k, index, vout, nout);
                vout += n;
                if (nout) nout += n;
            },
            cutRows);
    }

private:
    void Flush() { batch_.Flush<D>(s_.F, s_.h, check_.Ok(), s_.roads.interiorAvx); }

    void BatchedRow(int64_t j, int64_t k)
    {
        if (j == s_.lo.y) {
            Flush();  // the slice below: checked far enough
            check_.SliceStart(k);
        }
        check_.Piece(k);  // for the next slice
        if (j == s_.lo.y) memo_.Slice(k);
    }

    int BatchedCube(int64_t i, int64_t j, int64_t k, int index, KSVVector3f* out)
    {
        const CubeCorners<D> cube(s_.grid, offsets_, i, j, k);
        if (!batch_.Room()) Flush();
        return MarchCubeDeferred(index, out, batch_, [&](int e, KSVVector3f& at) -> const KSVVector3f* {
            const int axis = e >= 8 ? 2 : (e & 1);
            if (e < 4) return BottomEdge(cube, e, axis, at);
            if (e < 8) return TopEdge(cube, i, j, e, axis, at);
            return SideEdge(cube, i, j, e, at);
        });
    }

    // Deferring, the vertex of cut edge e into `at` and where its normal will
    // be. Bottom edges (0..3) take both from the slice below where it shares
    // them.
    const KSVVector3f* BottomEdge(const CubeCorners<D>& cube, int e, int axis, KSVVector3f& at)
    {
        if (memo_.HasBelow()) {
            const size_t t = memo_.Take();
            at = memo_.BelowVertex(t);
            return &memo_.BelowNormal(t);
        }
        cube.Edge(e, s_.iso, at);
        return batch_.At(batch_.Add(at, axis));
    }

    // Top edges (4..7) are queued for the slice above, their normal shared
    // with the twin before them in y or x where that placed the same bits.
    const KSVVector3f* TopEdge(const CubeCorners<D>& cube, int64_t i, int64_t j, int e, int axis, KSVVector3f& at)
    {
        cube.Edge(e, s_.iso, at);
        const int64_t twin = memo_.TwinPlace(i, j, e, at);
        const size_t put = memo_.Put(i, e);
        *memo_.QueuedVertex(put) = at;
        if (twin >= 0 && *memo_.Waiting(twin) < 0) {
            const KSVVector3f* known = memo_.Queued(twin);
            *memo_.Queued(put) = *known;
            *memo_.Waiting(put) = -1;
            return known;
        }
        const int32_t id = twin >= 0 ? *memo_.Waiting(twin) : batch_.Add(at, axis);
        batch_.Want(memo_.Queued(put), id);
        batch_.Free(memo_.Waiting(put));
        *memo_.Waiting(put) = id;
        return batch_.At(id);
    }

    // Z edges (8..11) are kept in the memo's slots for the cubes around them.
    const KSVVector3f* SideEdge(const CubeCorners<D>& cube, int64_t i, int64_t j, int e, KSVVector3f& at)
    {
        bool first = true;
        const int64_t slot = memo_.SlotPlace(i, j, e, first);
        if (slot >= 0 && !first) {
            at = *memo_.SlotVertex(slot);
            const int32_t waiting = *memo_.SlotWaiting(slot);
            return waiting < 0 ? memo_.SlotNormal(slot) : batch_.At(waiting);
        }
        cube.Edge(e, s_.iso, at);
        if (slot < 0) return batch_.At(batch_.Add(at, 2));
        *memo_.SlotVertex(slot) = at;
        // A slot still waiting for an earlier request is filled in order:
        // this request's fill comes later.
        const int32_t id = batch_.Add(at, 2);
        batch_.Want(memo_.SlotNormal(slot), id);
        batch_.Free(memo_.SlotWaiting(slot));
        *memo_.SlotWaiting(slot) = id;
        return batch_.At(id);
    }

    // Cube by cube: the triangles of cube (i, j, k) into out (and their
    // normals into normals, if any); returns the vertices written.
    int CubeByCube(int64_t i, int64_t j, int64_t k, int index, KSVVector3f* out, KSVVector3f* normals)
    {
        KSVVector3f p[8];
        float v[8];
        CubeCorners<D>(s_.grid, offsets_, i, j, k).All(p, v);
        if (s_.tetrahedral) {
            const int n = TetraCube(p, v, s_.iso, out);
            for (int q = 0; q < n && normals; ++q) normals[q] = VertexNormal(out[q]);
            return n;
        }
        if (memo_.Active())
            return MarchCube(index, p, v, s_.iso, out, normals,
                             [&](int e, const KSVVector3f& at) { return MemoNormal(i, j, e, at, p, v); });
        return MarchCube(index, p, v, s_.iso, out, normals,
                         [&](int, const KSVVector3f& at) { return VertexNormal(at); });
    }

    KSVVector3f VertexNormal(const KSVVector3f& at) const
    {
        return Normal<D>(s_.F, at, s_.h, check_.Ok(), s_.roads.interiorAvx);
    }

    // The normal of cut edge e of cube (i, j), whose corners and values are p
    // and v, from the memo where an earlier cube sampled it.
    KSVVector3f MemoNormal(int64_t i, int64_t j, int e, const KSVVector3f& at, const KSVVector3f* p, const float* v)
    {
        if (e < 4) return memo_.HasBelow() ? memo_.Below() : VertexNormal(at);
        if (e < 8) {
            const KSVVector3f* twin = memo_.Twin(i, j, e, at, p, v, s_.iso);
            const KSVVector3f n = twin ? *twin : VertexNormal(at);
            memo_.Top(i, e, n);
            return n;
        }
        bool first = true;
        KSVVector3f* slot = memo_.Slot(i, j, e, first);
        if (!slot) return VertexNormal(at);
        if (first) *slot = VertexNormal(at);
        return *slot;
    }

    const Surface& s_;
    EdgeNormals& memo_;
    NormalBatch& batch_;
    FiniteCheck& check_;
    int64_t offsets_[8];
};

// The emitting walk into vout (and nout, with normals).
void Emit(const KSVGrid& g, const KSVGrid& F, const KSVVector3i& lo, const KSVVector3i& hi, float iso, float h,
          bool tetrahedral, BitRoad bits, const Census& census, KSVVector3f* vout, KSVVector3f* nout)
{
    const int64_t total = census.total;
    // The check reads every cell once: worth it from about a triangle per 128
    // cells on (measured on spheres and noisy fields of 256^3 cells).
    const bool many = nout && total > 0 && total * 128 >= F.sliceXY * F.resolution.z;
    const Surface s{g, F, lo, hi, iso, h, tetrahedral, bits, NormalRoadsFor(F, h, nout != nullptr, many, tetrahedral)};
    // Marching cubes ask for their normals during the walk and have them
    // worked out in batches where the batches run in lanes.
    const bool lanes = s.roads.lanes != LaneRoad::kNone;
    EdgeNormals memo(nout && !tetrahedral && total > 0, lanes, g, lo, hi);
    NormalBatch batch(memo.Active() && memo.Deferrable() ? s.roads.lanes : LaneRoad::kNone);
    batch.Into(nout);
    FiniteCheck check(F, census, h, many, int64_t(hi.y) - lo.y + 1, s.roads.finiteAvx2);
    if (batch.Active())
        check.Ahead();
    else
        check.Whole(many);
    ForDepth(g.bitDepth, [&](auto Dc) {
        Emitter<decltype(Dc)::value> emit(s, memo, batch, check);
        if (batch.Active())
            emit.RunBatched(vout, census.cutRows.get());
        else
            emit.RunCubeByCube(vout, nout, census.cutRows.get());
    });
}

}  // namespace

int KSVGrid::Polygonize(const KSVVector3i* minIndex, const KSVVector3i* maxIndex, float isoValue,
                        float normalStep, const KSVGrid* normalGrid, KSVVector3f** outVertices,
                        KSVVector3f** outNormals, int* outTriangleCount, KSVGrid* countGrid, KSVMemory& memory,
                        bool tetrahedral) const
{
    return Polygonize(minIndex, maxIndex, isoValue, normalStep, normalGrid, outVertices, outNormals,
                      outTriangleCount, countGrid, memory, tetrahedral, nullptr, nullptr);
}

// A vertex lies on its cube (give or take a rounding), and its normal's
// samples at +-|step| read the cells from floor(-|step|) below to
// floor(|step|) + 1 above it.
int KSVGrid::NormalGridMargin(float normalStep) { return static_cast<int>(std::ceil(std::fabs(normalStep))) + 2; }

// Two walks over the same cubes: the first counts, the second emits.
int KSVGrid::Polygonize(const KSVVector3i* minIndex, const KSVVector3i* maxIndex, float isoValue,
                        float normalStep, const KSVGrid* normalGrid, KSVVector3f** outVertices,
                        KSVVector3f** outNormals, int* outTriangleCount, KSVGrid* countGrid, KSVMemory& memory,
                        bool tetrahedral, PolygonizeReadyFn ready, void* user) const
{
    if (!outTriangleCount) return ksverr::kIllegalParameter;
    *outTriangleCount = 0;
    if (outVertices) *outVertices = nullptr;
    if (outNormals) *outNormals = nullptr;
    const Handout out{outVertices, outNormals, outTriangleCount, &memory};
    if (!cells || !ValidDepth(bitDepth)) return out.Fail(ksverr::kInvalidState);
    KSVVector3i lo, hi;
    if (!CubeRegion(resolution, minIndex, maxIndex, lo, hi)) return 0;

    int8_t* counts = nullptr;
    if (countGrid) {
        // Laying the count grid out would free the cells being read.
        if (countGrid == this || countGrid == normalGrid) return out.Fail(ksverr::kNotInPlace);
        const int code = countGrid->Set(KSVVector3i{hi.x - lo.x + 1, hi.y - lo.y + 1, hi.z - lo.z + 1},
                                        bitDepth8, nullptr, false, false);
        if (code) return out.Fail(code);
        counts = static_cast<int8_t*>(countGrid->cells);
    }

    const BitRoad bits = BitRoadFor(bitDepth);
    const uint8_t* table = tetrahedral ? ksvpoly::kTetraTriangles : ksvpoly::kCubeTriangles;
    Census census;
    ForDepth(bitDepth, [&](auto Dc) {
        census = Count<decltype(Dc)::value>(*this, lo, hi, isoValue, bits, table, counts, outVertices != nullptr,
                                            ready || outNormals);
    });
    if (census.total > kMaxTriangles) return out.Fail(ksverr::kTooManyTriangles);
    *outTriangleCount = static_cast<int>(census.total);
    if (!outVertices) return 0;
    if (ready) {
        if (census.cutHi.x < census.cutLo.x) {
            census.cutLo = {0, 0, 0};
            census.cutHi = {-1, -1, -1};
        }
        if (const int code = ready(user, census.cutLo, census.cutHi)) return out.Fail(code);
    }
    if (const int code = AllocateSoup(*this, normalGrid, census.total, out)) return out.Fail(code);
    Emit(*this, normalGrid ? *normalGrid : *this, lo, hi, isoValue, normalStep, tetrahedral, bits, census,
         *outVertices, outNormals ? *outNormals : nullptr);
    return 0;
}
