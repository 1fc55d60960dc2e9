// Grid math: folds a source grid of any placement, cell size and depth into
// this grid. Equal cell sizes shift by whole cells; larger cells (or nearest)
// take the volume mean of the source cells they cover; finer cells sample the
// source at their centres. Each road has an overlap form (only the cells the
// source's box reaches) and a whole-grid form (every cell, an outside value
// standing in for the source where it has no cells).
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

template <int M>
using Mode = std::integral_constant<int, M>;

// mix: s a + c k; add: s a + c; multiply: (s a + k) c.
template <int M>
inline float Fold(float s, float old, float a, float k)
{
    if constexpr (M == 0)
        return s * a + old * k;
    else if constexpr (M == 1)
        return s * a + old;
    else
        return (s * a + k) * old;
}

template <class F>
void ForMode(int mode, F&& f)
{
    if (mode == 0)
        f(Mode<0>{});
    else if (mode == 1)
        f(Mode<1>{});
    else
        f(Mode<3>{});
}

struct Axes
{
    int64_t v[3];
};

inline Axes ResOf(const KSVGrid& g) { return {{g.resolution.x, g.resolution.y, g.resolution.z}}; }

// ---- Shift by whole cells (equal cell sizes) ----

// Source cells lo..hi (inclusive, in the source's indices) onto this grid's
// cells at index + t. Slices of the source region go to the threads; each maps
// onto one slice of this grid.
template <int D, int S, int M>
void ShiftOverlap(KSVGrid& g, const KSVGrid& src, const Axes& t, const Axes& lo, const Axes& hi, float a, float k,
                  bool threaded)
{
    CellT<D>* dst = static_cast<CellT<D>*>(g.cells);
    const CellT<S>* sc = static_cast<const CellT<S>*>(src.cells);
    const int64_t snx = src.resolution.x, dnx = g.resolution.x;
    ForChunks(threaded, hi.v[2] - lo.v[2] + 1, [&](int64_t zb, int64_t ze) {
        for (int64_t z = lo.v[2] + zb; z < lo.v[2] + ze; ++z)
            for (int64_t y = lo.v[1]; y <= hi.v[1]; ++y) {
                const CellT<S>* s = sc + src.sliceXY * z + snx * y;
                CellT<D>* d = dst + g.sliceXY * (z + t.v[2]) + dnx * (y + t.v[1]);
                for (int64_t x = lo.v[0]; x <= hi.v[0]; ++x) {
                    CellT<D>& c = d[x + t.v[0]];
                    c = Cell<D>::Store(Fold<M>(Cell<S>::Read(s[x]), Cell<D>::Read(c), a, k));
                }
            }
    });
}

// Every cell j of this grid folds source cell j + u, or `outside` where that
// lies beyond the source.
template <int D, int S, int M>
void ShiftWhole(KSVGrid& g, const KSVGrid& src, const Axes& u, float outside, float a, float k, bool threaded)
{
    CellT<D>* dst = static_cast<CellT<D>*>(g.cells);
    const CellT<S>* sc = static_cast<const CellT<S>*>(src.cells);
    const Axes sr = ResOf(src);
    const int64_t nx = g.resolution.x, ny = g.resolution.y;
    // The columns that read the source: x + u.x in [0, source resX).
    const int64_t xa = Min64(nx, Max64(0, -u.v[0]));
    const int64_t xb = Max64(xa, Min64(nx, sr.v[0] - u.v[0]));
    auto fill = [&](CellT<D>* d, int64_t b, int64_t e) {
        for (int64_t x = b; x < e; ++x) d[x] = Cell<D>::Store(Fold<M>(outside, Cell<D>::Read(d[x]), a, k));
    };
    ForChunks(threaded, g.resolution.z, [&](int64_t zb, int64_t ze) {
        for (int64_t z = zb; z < ze; ++z) {
            const int64_t sz = z + u.v[2];
            for (int64_t y = 0; y < ny; ++y) {
                CellT<D>* d = dst + g.sliceXY * z + nx * y;
                const int64_t sy = y + u.v[1];
                if (sz < 0 || sz >= sr.v[2] || sy < 0 || sy >= sr.v[1]) {
                    fill(d, 0, nx);
                    continue;
                }
                const CellT<S>* s = sc + src.sliceXY * sz + sr.v[0] * sy;
                fill(d, 0, xa);
                for (int64_t x = xa; x < xb; ++x)
                    d[x] = Cell<D>::Store(Fold<M>(Cell<S>::Read(s[x + u.v[0]]), Cell<D>::Read(d[x]), a, k));
                fill(d, xb, nx);
            }
        }
    });
}

// ---- Volume mean (these cells larger, or nearest asked for) ----

// Overlap along one axis of the cell l..h with source cell j (smin + j H ..
// + H).
inline float AxisOverlap(float l, float h, float smin, float H, int64_t j)
{
    const float cl = smin + float(j) * H, ch = cl + H;
    return (ch < h ? ch : h) - (cl > l ? cl : l);
}

// The source cells one axis of the cell l..h can touch, ends trimmed to cells
// that overlap it (the last candidate of an aligned cell only touches it).
// Empty when b > e.
struct Span
{
    int64_t b, e;
};

inline Span Candidates(float l, float h, float smin, float H, float inv, int64_t res)
{
    Span s{Max64(0, TruncCells((l - smin) * inv)), Min64(res - 1, TruncCells((h - smin) * inv))};
    while (s.b <= s.e && !(AxisOverlap(l, h, smin, H, s.b) > 0.0f)) ++s.b;
    while (s.e >= s.b && !(AxisOverlap(l, h, smin, H, s.e) > 0.0f)) --s.e;
    return s;
}

// Every cell of the region mn..mx takes the overlap-weighted sum of the
// source cells under its box, each weight (ox oy oz) / h^3. A source cell that
// does not overlap on some axis adds nothing (two negative overlaps must not
// make a positive weight). With `fill` the uncovered part of a cell takes the
// outside value; without it a cell the source does not reach at all keeps
// its value (a cell starting exactly on the source's far face is in the
// region but outside the source). The y and z candidates are found once per
// row.
template <int D, int S, int M>
void VolumePass(KSVGrid& g, const KSVGrid& src, const KSVVector3i& mn, const KSVVector3i& mx, bool fill,
                float outside, float a, float k, bool threaded)
{
    CellT<D>* dst = static_cast<CellT<D>*>(g.cells);
    const CellT<S>* sc = static_cast<const CellT<S>*>(src.cells);
    const float h = g.cellSize;
    const float invH3 = 1.0f / (h * h * h);
    const float H = src.cellSize, inv = src.invCellSize;
    const KSVVector3f sm = src.boxMin;
    const int64_t snx = src.resolution.x;
    ForChunks(threaded, int64_t(mx.z) - mn.z + 1, [&](int64_t zb, int64_t ze) {
        for (int64_t z = mn.z + zb; z < mn.z + ze; ++z) {
            const float zl = g.boxMin.z + float(z) * h, zh = zl + h;
            const Span sz = Candidates(zl, zh, sm.z, H, inv, src.resolution.z);
            for (int64_t y = mn.y; y <= mx.y; ++y) {
                const float yl = g.boxMin.y + float(y) * h, yh = yl + h;
                const Span sy = Candidates(yl, yh, sm.y, H, inv, src.resolution.y);
                CellT<D>* row = dst + g.sliceXY * z + int64_t(g.resolution.x) * y;
                for (int64_t x = mn.x; x <= mx.x; ++x) {
                    const float xl = g.boxMin.x + float(x) * h, xh = xl + h;
                    const Span sx = Candidates(xl, xh, sm.x, H, inv, snx);
                    float sum = 0.0f, covered = 0.0f;
                    bool reached = false;
                    for (int64_t j = sz.b; j <= sz.e && sx.b <= sx.e; ++j) {
                        const float oz = AxisOverlap(zl, zh, sm.z, H, j);
                        if (!(oz > 0.0f)) continue;
                        for (int64_t i = sy.b; i <= sy.e; ++i) {
                            const float oy = AxisOverlap(yl, yh, sm.y, H, i);
                            if (!(oy > 0.0f)) continue;
                            const CellT<S>* srow = sc + src.sliceXY * j + snx * i;
                            for (int64_t n = sx.b; n <= sx.e; ++n) {
                                const float ox = AxisOverlap(xl, xh, sm.x, H, n);
                                if (!(ox > 0.0f)) continue;
                                const float f = ox * oy * oz * invH3;
                                if (!(f > 0.0f)) continue;
                                sum += f * Cell<S>::Read(srow[n]);
                                covered += f;
                                reached = true;
                            }
                        }
                    }
                    if (fill) {
                        if (covered < 1.0f) sum = sum + (1.0f - covered) * outside;
                    } else if (!reached) {
                        continue;
                    }
                    row[x] = Cell<D>::Store(Fold<M>(sum, Cell<D>::Read(row[x]), a, k));
                }
            }
        }
    });
}

// ---- Sampled at the cell centres (these cells finer) ----

template <int D, int M>
void SampledPass(KSVGrid& g, const KSVGrid& src, const KSVVector3i& mn, const KSVVector3i& mx,
                 KSVInterpolation::m_enum_type type, float a, float k, bool threaded)
{
    CellT<D>* dst = static_cast<CellT<D>*>(g.cells);
    ForRegion(g, threaded, mn, mx, [&](const CellAt& c) {
        const float s = src.GetCellContentInterpolated_zero(c.centre, type);
        dst[c.index] = Cell<D>::Store(Fold<M>(s, Cell<D>::Read(dst[c.index]), a, k));
    });
}

// This grid's cells that the overlap of the two boxes touches (different cell
// sizes): from the cell holding the overlap's low corner to the one holding
// its high corner. False when empty.
bool OverlapRegion(const KSVGrid& g, const KSVGrid& src, KSVVector3i& mn, KSVVector3i& mx)
{
    const float gmin[3] = {g.boxMin.x, g.boxMin.y, g.boxMin.z}, gmax[3] = {g.boxMax.x, g.boxMax.y, g.boxMax.z};
    const float smin[3] = {src.boxMin.x, src.boxMin.y, src.boxMin.z},
                smax[3] = {src.boxMax.x, src.boxMax.y, src.boxMax.z};
    const Axes r = ResOf(g);
    int64_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const float l = gmin[a] < smin[a] ? smin[a] : gmin[a];
        const float u = gmax[a] < smax[a] ? gmax[a] : smax[a];
        lo[a] = Max64(0, TruncCells((l - gmin[a]) * g.invCellSize));
        hi[a] = Min64(r.v[a] - 1, TruncCells((u - gmin[a]) * g.invCellSize));
        if (hi[a] < lo[a]) return false;
    }
    mn = {int(lo[0]), int(lo[1]), int(lo[2])};
    mx = {int(hi[0]), int(hi[1]), int(hi[2])};
    return true;
}

}  // namespace

int KSVGrid::MathInPlace(const KSVGrid& source, float amount, m_enum_mathModes mode,
                         KSVInterpolation::m_enum_type interpolation, bool fillOutside, float outsideValue)
{
    if (!cells || !source.cells) return ksverr::kInvalidState;
    const bool samePlace = boxMin == source.boxMin && boxMax == source.boxMax && cellSize == source.cellSize;
    const bool whole = fillOutside && !samePlace;
    if (!whole && BoxesApart(*this, source)) return 0;

    int m = mode;
    if (m < mathBlend || m > mathMultiply) return ksverr::kIllegalParameter;
    if (std::isnan(amount)) return ksverr::kIllegalParameter;  // every merged cell would become NaN
    if (amount == 0.0f) return 0;
    if (m == mathSubtract) {
        m = mathAdd;
        amount = -amount;
    }
    const float mag = amount < 0.0f ? -amount : amount;
    const float k = (m == mathAdd) ? 0.0f : (mag <= 1.0f ? 1.0f - mag : 0.0f);
    const bool threaded = IsThreaded();
    const float a = amount;

    if (cellSize == source.cellSize) {
        if (!ValidDepth(bitDepth)) return 0;
        if (!whole) {
            // Source cell i lands on cell i + t.
            const Axes t{{CellOffset(source.boxMin.x, boxMin.x, invCellSize),
                          CellOffset(source.boxMin.y, boxMin.y, invCellSize),
                          CellOffset(source.boxMin.z, boxMin.z, invCellSize)}};
            const Axes r = ResOf(*this), sr = ResOf(source);
            Axes lo, hi;
            for (int i = 0; i < 3; ++i) {
                lo.v[i] = Max64(0, -t.v[i]);
                hi.v[i] = Min64(r.v[i] - 1 - t.v[i], sr.v[i] - 1);
                if (hi.v[i] < lo.v[i]) return 0;
            }
            ForDepthPair(bitDepth, source.bitDepth, [&](auto D, auto S) {
                ForMode(m, [&](auto M) {
                    ShiftOverlap<decltype(D)::value, decltype(S)::value, decltype(M)::value>(*this, source, t, lo, hi,
                                                                                             a, k, threaded);
                });
            });
        } else {
            // Cell j reads source cell j + u.
            const Axes u{{CellOffset(boxMin.x, source.boxMin.x, invCellSize),
                          CellOffset(boxMin.y, source.boxMin.y, invCellSize),
                          CellOffset(boxMin.z, source.boxMin.z, invCellSize)}};
            ForDepthPair(bitDepth, source.bitDepth, [&](auto D, auto S) {
                ForMode(m, [&](auto M) {
                    ShiftWhole<decltype(D)::value, decltype(S)::value, decltype(M)::value>(*this, source, u,
                                                                                           outsideValue, a, k,
                                                                                           threaded);
                });
            });
        }
        return 0;
    }

    KSVVector3i mn{0, 0, 0}, mx{resolution.x - 1, resolution.y - 1, resolution.z - 1};
    if (!whole && !OverlapRegion(*this, source, mn, mx)) return 0;
    const bool volume = interpolation == KSVInterpolation::INTERPOLATION_NEAREST || cellSize > source.cellSize;
    if (volume) {
        ForDepthPair(bitDepth, source.bitDepth, [&](auto D, auto S) {
            ForMode(m, [&](auto M) {
                VolumePass<decltype(D)::value, decltype(S)::value, decltype(M)::value>(*this, source, mn, mx, whole,
                                                                                       outsideValue, a, k, threaded);
            });
        });
    } else {
        ForDepth(bitDepth, [&](auto D) {
            ForMode(m, [&](auto M) {
                SampledPass<decltype(D)::value, decltype(M)::value>(*this, source, mn, mx, interpolation, a, k,
                                                                    threaded);
            });
        });
    }
    return 0;
}
