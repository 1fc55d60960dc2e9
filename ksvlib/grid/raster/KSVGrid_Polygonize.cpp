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
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/raster/KSVPolygonise.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"
#include "ksvlib/interp/KSVInterpolation_Kernels.h"

using namespace ksvgrid;

namespace {

constexpr int64_t kMaxTriangles = int64_t(1) << 30;

// First and second corner of each edge.
constexpr int8_t kEdgeCorners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                        {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// Cells per bit-row segment: the bit rows of one segment live on the stack.
constexpr int kSegmentWords = 256;
constexpr int64_t kSegmentCells = int64_t(64) * kSegmentWords;

// The sampler's 8-bit overload takes the cells as char.
template <int D>
using SampleT = std::conditional_t<D == 1, char, CellT<D>>;

// Inside flags of n cells (bit b of word w: cell 64 w + b below iso); the
// bits past n are clear.
template <int D>
void BitRow(const CellT<D>* row, int64_t n, float iso, uint64_t* bits)
{
    const int64_t full = n / 64;
    for (int64_t w = 0; w < full; ++w) {
        const CellT<D>* c = row + 64 * w;
        uint64_t m = 0;
        for (int b = 0; b < 64; ++b) m |= static_cast<uint64_t>(Cell<D>::Read(c[b]) < iso) << b;
        bits[w] = m;
    }
    const int rest = static_cast<int>(n - 64 * full);
    if (rest) {
        const CellT<D>* c = row + 64 * full;
        uint64_t m = 0;
        for (int b = 0; b < rest; ++b) m |= static_cast<uint64_t>(Cell<D>::Read(c[b]) < iso) << b;
        bits[full] = m;
    }
}

// Calls row(j, k) at the start of every cube row and cube(i, j, k, index) for
// every cube of the region that has inside and outside corners, in region
// order (i fastest, then j, then k). Cube (i, j, k) joins the cells i..i+1,
// j..j+1, k..k+1; its index has bit c set when corner c is inside.
template <int D, class Row, class Cube>
void WalkCubes(const KSVGrid& g, const KSVVector3i& lo, const KSVVector3i& hi, float iso, Row&& row, Cube&& cube)
{
    const CellT<D>* cells = static_cast<const CellT<D>*>(g.cells);
    const int64_t sx = g.resolution.x, sxy = g.sliceXY;
    uint64_t store[4][kSegmentWords];
    uint64_t* r[4] = {store[0], store[1], store[2], store[3]};
    for (int64_t k = lo.z; k <= hi.z; ++k) {
        bool fresh = true;  // the bit rows hold nothing of this slice yet
        for (int64_t j = lo.y; j <= hi.y; ++j) {
            row(j, k);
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
                    BitRow<D>(cells + x0 + sx * j + sxy * k, n, iso, r[0]);
                    BitRow<D>(cells + x0 + sx * j + sxy * (k + 1), n, iso, r[2]);
                }
                BitRow<D>(cells + x0 + sx * (j + 1) + sxy * k, n, iso, r[1]);
                BitRow<D>(cells + x0 + sx * (j + 1) + sxy * (k + 1), n, iso, r[3]);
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

// The eight corners of cube (i, j, k): positions at the cell centres and
// values as floats.
template <int D>
void Corners(const KSVGrid& g, int64_t i, int64_t j, int64_t k, KSVVector3f* p, float* v)
{
    const CellT<D>* c = static_cast<const CellT<D>*>(g.cells);
    const int64_t sx = g.resolution.x, sxy = g.sliceXY;
    const int64_t b = i + sx * j + sxy * k;
    v[0] = Cell<D>::Read(c[b]);
    v[1] = Cell<D>::Read(c[b + 1]);
    v[2] = Cell<D>::Read(c[b + 1 + sx]);
    v[3] = Cell<D>::Read(c[b + sx]);
    v[4] = Cell<D>::Read(c[b + sxy]);
    v[5] = Cell<D>::Read(c[b + 1 + sxy]);
    v[6] = Cell<D>::Read(c[b + 1 + sx + sxy]);
    v[7] = Cell<D>::Read(c[b + sx + sxy]);
    const float cs = g.cellSize;
    const float x0 = (static_cast<float>(i) + 0.5f) * cs + g.boxMin.x, x1 = x0 + cs;
    const float y0 = (static_cast<float>(j) + 0.5f) * cs + g.boxMin.y, y1 = y0 + cs;
    const float z0 = (static_cast<float>(k) + 0.5f) * cs + g.boxMin.z, z1 = z0 + cs;
    p[0] = {x0, y0, z0};
    p[1] = {x1, y0, z0};
    p[2] = {x1, y1, z0};
    p[3] = {x0, y1, z0};
    p[4] = {x0, y0, z1};
    p[5] = {x1, y0, z1};
    p[6] = {x1, y1, z1};
    p[7] = {x0, y1, z1};
}

// The marching-cubes step: the cut edges' vertices, then the row's
// triangles. Returns the vertices written.
inline int MarchCube(int index, const KSVVector3f* p, const float* v, float iso, KSVVector3f* out)
{
    KSVVector3f list[12];
    unsigned mask = mct_EdgeTable[index];
    while (mask) {
        const int e = __builtin_ctz(mask);
        mask &= mask - 1;
        const int a = kEdgeCorners[e][0], b = kEdgeCorners[e][1];
        VertexInterp(iso, p[a], p[b], v[a], v[b], list[e]);
    }
    const int8_t* row = mct_TriTable[index];
    int n = 0;
    for (; row[n] != -1; ++n) out[n] = list[row[n]];
    return n;
}

inline int TetraCube(const KSVVector3f* p, const float* v, float iso, KSVVector3f* out)
{
    int n = 0;
    for (const auto& t : ksvpoly::kTetrahedra) n += 3 * PolygoniseTri(p, v, t[0], t[1], t[2], t[3], iso, out + n);
    return n;
}

// The vertex normal: the trilinear difference of F over +-h cells per axis,
// toward the lower values, unit length from 1e-15 on.
template <int D>
KSVVector3f Normal(const KSVGrid& F, const KSVVector3f& position, float h)
{
    using namespace ksvinterp_detail;
    const SampleT<D>* c = static_cast<const SampleT<D>*>(F.cells);
    const KSVVector3i& r = F.resolution;
    const KSVVector3f q{(position.x - F.boxMin.x) * F.invCellSize - 0.5f,
                        (position.y - F.boxMin.y) * F.invCellSize - 0.5f,
                        (position.z - F.boxMin.z) * F.invCellSize - 0.5f};
    auto T = [&](float x, float y, float z) { return TrilinearSample<LinearZero>(c, r, KSVVector3f{x, y, z}); };
    KSVVector3f n{T(q.x - h, q.y, q.z) - T(q.x + h, q.y, q.z), T(q.x, q.y - h, q.z) - T(q.x, q.y + h, q.z),
                  T(q.x, q.y, q.z - h) - T(q.x, q.y, q.z + h)};
    const float L = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    if (!(L < 1e-15f)) n = {n.x / L, n.y / L, n.z / L};
    return n;
}

// Placement of two grids: cell size and box corners equal (NaN never equal).
bool SamePlacement(const KSVGrid& a, const KSVGrid& b)
{
    return a.cellSize == b.cellSize && a.boxMin == b.boxMin && a.boxMax == b.boxMax;
}

}  // namespace

int KSVGrid::Polygonize(const KSVVector3i* minIndex, const KSVVector3i* maxIndex, float isoValue,
                        float normalStep, const KSVGrid* normalGrid, KSVVector3f** outVertices,
                        KSVVector3f** outNormals, int* outTriangleCount, KSVGrid* countGrid, KSVMemory& memory,
                        bool tetrahedral) const
{
    if (!outTriangleCount) return ksverr::kIllegalParameter;
    *outTriangleCount = 0;
    if (outVertices) *outVertices = nullptr;
    if (outNormals) *outNormals = nullptr;

    // Every failure leaves the count at 0 and no array handed out.
    auto fail = [&](int code) {
        *outTriangleCount = 0;
        if (outVertices && *outVertices) ksvmem::Free(memory, *outVertices);
        if (outNormals && *outNormals) ksvmem::Free(memory, *outNormals);
        return code;
    };

    if (!cells || !ValidDepth(bitDepth)) return fail(ksverr::kInvalidState);

    KSVVector3i lo{1, 1, 1};
    KSVVector3i hi{resolution.x - 3, resolution.y - 3, resolution.z - 3};
    if (minIndex) lo = {std::max(minIndex->x, 1), std::max(minIndex->y, 1), std::max(minIndex->z, 1)};
    if (maxIndex) hi = {std::min(maxIndex->x, hi.x), std::min(maxIndex->y, hi.y), std::min(maxIndex->z, hi.z)};
    if (hi.x < lo.x || hi.y < lo.y || hi.z < lo.z) return 0;

    int8_t* counts = nullptr;
    const int64_t nx = int64_t(hi.x) - lo.x + 1, ny = int64_t(hi.y) - lo.y + 1;
    if (countGrid) {
        // Laying the count grid out would free the cells being read.
        if (countGrid == this || countGrid == normalGrid) return fail(ksverr::kNotInPlace);
        const int code = countGrid->Set(KSVVector3i{hi.x - lo.x + 1, hi.y - lo.y + 1, hi.z - lo.z + 1},
                                        bitDepth8, nullptr, false, false);
        if (code) return fail(code);
        counts = static_cast<int8_t*>(countGrid->cells);
    }

    // Counting walk.
    const uint8_t* table = tetrahedral ? ksvpoly::kTetraTriangles : ksvpoly::kCubeTriangles;
    int64_t total = 0;
    ForDepth(bitDepth, [&](auto Dc) {
        constexpr int D = decltype(Dc)::value;
        int64_t rowBase = -1;  // count-grid index of cube (0, j, k) of the current row
        WalkCubes<D>(
            *this, lo, hi, isoValue,
            [&](int64_t j, int64_t k) {
                if (!counts) return;
                const int64_t first = nx * ((j - lo.y) + ny * (k - lo.z));
                std::memset(counts + first, 0, static_cast<size_t>(nx));
                rowBase = first - lo.x;
            },
            [&](int64_t i, int64_t, int64_t, int index) {
                total += table[index];
                if (counts) counts[rowBase + i] = static_cast<int8_t>(table[index]);
            });
    });
    if (total > kMaxTriangles) return fail(ksverr::kTooManyTriangles);
    *outTriangleCount = static_cast<int>(total);
    if (!outVertices) return 0;

    // The arrays, each at its exact size (a block of at least one byte when
    // there is nothing, so an empty surface is no allocation failure).
    const int64_t bytes = total * 3 * static_cast<int64_t>(sizeof(KSVVector3f));
    *outVertices = static_cast<KSVVector3f*>(ksvmem::Malloc(memory, bytes));
    if (!*outVertices) return fail(ksverr::kMemory);
    const KSVGrid* F = normalGrid ? normalGrid : this;
    if (outNormals) {
        if (normalGrid) {
            if (!normalGrid->cells) return fail(ksverr::kInvalidState);
            if (normalGrid->bitDepth != bitDepth) return fail(ksverr::kBitDepthMismatch);
            if (!(normalGrid->resolution == resolution)) return fail(ksverr::kGridResolutionMismatch);
            if (!SamePlacement(*normalGrid, *this)) return fail(ksverr::kGridPlacementMismatch);
        }
        *outNormals = static_cast<KSVVector3f*>(ksvmem::Malloc(memory, bytes));
        if (!*outNormals) return fail(ksverr::kMemory);
    }

    // Emitting walk.
    KSVVector3f* vout = *outVertices;
    KSVVector3f* nout = outNormals ? *outNormals : nullptr;
    ForDepth(bitDepth, [&](auto Dc) {
        constexpr int D = decltype(Dc)::value;
        WalkCubes<D>(
            *this, lo, hi, isoValue, [](int64_t, int64_t) {},
            [&](int64_t i, int64_t j, int64_t k, int index) {
                KSVVector3f p[8];
                float v[8];
                Corners<D>(*this, i, j, k, p, v);
                const int n = tetrahedral ? TetraCube(p, v, isoValue, vout) : MarchCube(index, p, v, isoValue, vout);
                if (nout) {
                    for (int q = 0; q < n; ++q) nout[q] = Normal<D>(*F, vout[q], normalStep);
                    nout += n;
                }
                vout += n;
            });
    });
    return 0;
}
