// Flatten: this grid becomes a float slab one cell thick holding, for every
// column of a source along one axis, the column's average, sum, minimum or
// maximum (optionally of magnitudes) times a scale. The slab lies on the
// source's middle cell across the collapsed axis.
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// Folds value v, the k-th of its column, into the running result r: sums add
// from 0, extremes start at the first value and take every value the running
// one is not already beyond (so a NaN is taken, and left at the next value).
template <int Mode>
inline void Fold(float& r, float v, int64_t k)
{
    if constexpr (Mode <= 1) {
        r = (k == 0 ? 0.0f : r) + v;
    } else if constexpr (Mode == 2) {
        if (k == 0 || !(r < v)) r = v;
    } else {
        if (k == 0 || !(r > v)) r = v;
    }
}

template <int S, bool Abs>
inline float ReadAbs(CellT<S> c)
{
    const float v = Cell<S>::Read(c);
    return Abs ? std::fabs(v) : v;
}

// Every output cell folds its column in increasing source index; the output
// row is the accumulator, so the source is walked along its rows.
template <int S, int Mode, bool Abs>
void FlattenPass(KSVGrid& out, const KSVGrid& src, int plane, float scale)
{
    const CellT<S>* sc = static_cast<const CellT<S>*>(src.cells);
    float* o = static_cast<float*>(out.cells);
    const int64_t nx = src.resolution.x, ny = src.resolution.y, nz = src.resolution.z;
    const int64_t n = plane == ksv_planeXY ? nz : (plane == ksv_planeYZ ? nx : ny);
    const float fn = float(n);
    auto finish = [&](float& r) { r = Mode == 0 ? r * scale / fn : r * scale; };
    const bool threaded = out.IsThreaded();
    if (plane == ksv_planeYZ) {
        // Across x: out is 1 x ny x nz; the threads share its z slices.
        ForChunks(threaded, nz, [&](int64_t zb, int64_t ze) {
            for (int64_t z = zb; z < ze; ++z)
                for (int64_t y = 0; y < ny; ++y) {
                    const CellT<S>* s = sc + src.sliceXY * z + nx * y;
                    float& r = o[ny * z + y];
                    for (int64_t x = 0; x < nx; ++x) Fold<Mode>(r, ReadAbs<S, Abs>(s[x]), x);
                    finish(r);
                }
        });
        return;
    }
    // Across z (out nx x ny x 1) or y (out nx x 1 x nz): output row a folds
    // the source rows at a * rowStep + k * foldStep, k ascending; the threads
    // share the output rows.
    const bool xy = plane == ksv_planeXY;
    const int64_t rows = xy ? ny : nz;
    const int64_t rowStep = xy ? nx : src.sliceXY, foldStep = xy ? src.sliceXY : nx;
    ForChunks(threaded, rows, [&](int64_t ab, int64_t ae) {
        for (int64_t a = ab; a < ae; ++a) {
            float* row = o + nx * a;
            for (int64_t k = 0; k < n; ++k) {
                const CellT<S>* s = sc + rowStep * a + foldStep * k;
                for (int64_t x = 0; x < nx; ++x) Fold<Mode>(row[x], ReadAbs<S, Abs>(s[x]), k);
            }
            for (int64_t x = 0; x < nx; ++x) finish(row[x]);
        }
    });
}

}  // namespace

int KSVGrid::Flatten(const KSVGrid& source, ksv_enum_planes plane, m_enum_combineModes mode, float scale,
                     bool useAbsolute)
{
    // Everything is checked before this grid is cleared, so a refused call
    // leaves it (and a source that is this grid or one of its levels) intact.
    const bool own = &source == this || (mipgrids && &source >= mipgrids && &source < mipgrids + mipgridCount);
    if (own) return ksverr::kNotInPlace;
    if (!source.cells) return ksverr::kInvalidState;
    if (static_cast<unsigned>(plane) > 2u || static_cast<unsigned>(mode) > 3u) return ksverr::kIllegalParameter;
    if (std::isnan(scale)) return ksverr::kIllegalParameter;  // every cell would become NaN

    Clear();
    KSVVector3i res = source.resolution;
    const float cs = source.cellSize;
    KSVVector3f lo = source.boxMin, hi = source.boxMax;
    auto collapse = [cs](int32_t& r, float& mn, float& mx, float smin) {
        mn = smin + float(r >> 1) * cs;
        mx = mn + cs;
        r = 1;
    };
    if (plane == ksv_planeXY)
        collapse(res.z, lo.z, hi.z, source.boxMin.z);
    else if (plane == ksv_planeYZ)
        collapse(res.x, lo.x, hi.x, source.boxMin.x);
    else
        collapse(res.y, lo.y, hi.y, source.boxMin.y);
    const int code = Set(res, bitDepth32, nullptr, true, false);
    if (code != 0) return code;
    cellSize = cs;
    invCellSize = cs > 0.0f ? 1.0f / cs : 0.0f;
    boxMin = lo;
    boxMax = hi;

    // A source depth other than 1, 2, 4 leaves the slab at 0.
    ForDepth(source.bitDepth, [&](auto S) {
        constexpr int s = decltype(S)::value;
        auto byMode = [&](auto absTag) {
            constexpr bool A = decltype(absTag)::value;
            switch (mode) {
            case combineAverage: FlattenPass<s, 0, A>(*this, source, plane, scale); break;
            case combineSum: FlattenPass<s, 1, A>(*this, source, plane, scale); break;
            case combineMinimum: FlattenPass<s, 2, A>(*this, source, plane, scale); break;
            default: FlattenPass<s, 3, A>(*this, source, plane, scale); break;
            }
        };
        if (useAbsolute)
            byMode(std::true_type{});
        else
            byMode(std::false_type{});
    });
    return 0;
}
