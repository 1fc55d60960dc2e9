// Pressure projection: the divergence of the velocity (solid neighbours
// mirror the centre's component), a pressure from the linear solve, and the
// pressure gradient taken off the inner cells. Differences are per cell; the
// cell size does not enter.
#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

#include <cstring>

using namespace ksvfluid;

namespace {

template <int D>
void Divergence(const KSVGrid& vxg, const KSVGrid& vyg, const KSVGrid& vzg, const KSVHalf* obst, double k,
                KSVGrid& pg, KSVGrid& dg)
{
    using C = Cell<D>;
    using T = CellT<D>;
    const T* v[3] = {static_cast<const T*>(vxg.cells), static_cast<const T*>(vyg.cells),
                     static_cast<const T*>(vzg.cells)};
    T* P = static_cast<T*>(pg.cells);
    T* Dv = static_cast<T*>(dg.cells);
    const int64_t step[3] = {1, vxg.resolution.x, vxg.sliceXY};
    ForInnerRows(vxg, vxg.IsThreaded(), [&](int64_t f, int64_t l) {
        for (int64_t i = f; i < l; ++i) {
            P[i] = C::Store(0.0f);
            double sum = 0.0;
            for (int a = 0; a < 3; ++a) {
                double hi = C::Read(v[a][i + step[a]]);
                double lo = C::Read(v[a][i - step[a]]);
                if (obst) {
                    // A solid neighbour reflects the centre's component.
                    const double vc = C::Read(v[a][i]);
                    const double oh = HalfAt(obst, i + step[a]), ol = HalfAt(obst, i - step[a]);
                    hi = static_cast<float>(hi + oh * (-vc - hi));
                    lo = static_cast<float>(lo + ol * (-vc - lo));
                }
                sum += hi - lo;
            }
            Dv[i] = C::Store(static_cast<float>(k * sum));
        }
    });
}

template <int D>
void SubtractGradient(KSVGrid& vxg, KSVGrid& vyg, KSVGrid& vzg, const KSVGrid& pg, double k)
{
    using C = Cell<D>;
    using T = CellT<D>;
    T* v[3] = {static_cast<T*>(vxg.cells), static_cast<T*>(vyg.cells), static_cast<T*>(vzg.cells)};
    const T* P = static_cast<const T*>(pg.cells);
    const int64_t step[3] = {1, vxg.resolution.x, vxg.sliceXY};
    ForInnerRows(vxg, vxg.IsThreaded(), [&](int64_t f, int64_t l) {
        for (int64_t i = f; i < l; ++i)
            for (int a = 0; a < 3; ++a) {
                const double g = static_cast<double>(C::Read(P[i + step[a]])) - C::Read(P[i - step[a]]);
                v[a][i] = C::Store(static_cast<float>(C::Read(v[a][i]) + k * g));
            }
    });
}

}  // namespace

int KSVGrid::ProjectInPlace(m_enum_linearSolveModes mode, float amount, int iterations, float tolerance, KSVGrid& vx,
                            KSVGrid& vy, KSVGrid& vz, KSVGrid* obstacle, unsigned short closedFaces,
                            KSVMemory::__TemporaryMemoryStruct* tempPressure,
                            KSVMemory::__TemporaryMemoryStruct* tempDivergence,
                            KSVMemory::__TemporaryMemoryStruct* tempResidual,
                            KSVMemory::__TemporaryMemoryStruct* tempDirection,
                            KSVMemory::__TemporaryMemoryStruct* tempProduct)
{
    double strength = amount;  // NaN stays NaN, and is refused below
    if (strength > 1.0) strength = 1.0;
    if (strength < 0.0) strength = 0.0;

    if (!vx.cells || !vy.cells || !vz.cells) return ksverr::kInvalidState;
    if (!(vy.resolution == vx.resolution) || !(vz.resolution == vx.resolution))
        return ksverr::kResolutionsDontMatch;
    if (vx.bitDepth == bitDepth8) return ksverr::kUnsupportedBitDepth;
    if (vy.bitDepth != vx.bitDepth || vz.bitDepth != vx.bitDepth) return ksverr::kBitDepthsDontMatch;
    if (const int code = ObstacleCode(obstacle, vx)) return code;
    // A NaN amount would turn every inner velocity cell into NaN.
    if (std::isnan(amount)) return ksverr::kIllegalParameter;
    if (strength <= 0.0) return 0;

    tempDivergence = Unshared(tempDivergence, {tempPressure});
    tempResidual = Unshared(tempResidual, {tempPressure, tempDivergence});
    tempDirection = Unshared(tempDirection, {tempPressure, tempDivergence, tempResidual});
    tempProduct = Unshared(tempProduct, {tempPressure, tempDivergence, tempResidual, tempDirection});
    // Per-call buffers here are charged to no grid and see no limit.
    KSVMemory uncharged;
    const int64_t bytes = ksvgrid::CellBytes(vx);
    ksvgrid::Scratch pBuf(tempPressure, uncharged, bytes);
    if (!pBuf.data()) return ksverr::kMemory;
    ksvgrid::Scratch dBuf(tempDivergence, uncharged, bytes);
    if (!dBuf.data()) return ksverr::kMemory;
    ksvgrid::LentGrid p, d;
    p.LayOver(vx, vx.bitDepth, pBuf.data());
    d.LayOver(vx, vx.bitDepth, dBuf.data());
    // Without inner cells every cell is a border cell the rewrite below
    // leaves alone; the solve still reads them.
    if (!HasInnerCells(vx)) {
        std::memset(pBuf.data(), 0, static_cast<size_t>(bytes));
        std::memset(dBuf.data(), 0, static_cast<size_t>(bytes));
    }

    const double k = -0.5 * strength;
    ForSolverDepth(vx.bitDepth, [&](auto D) {
        Divergence<decltype(D)::value>(vx, vy, vz, HalfCells(obstacle), k, p.grid, d.grid);
    });
    p.grid.BorderInPlace(0xFF, 0, 0, false, true);
    d.grid.BorderInPlace(0xFF, 0, 0, false, true);

    // Zero wins over copy: open faces hold the pressure at 0, closed faces
    // copy the inner pressure (no gradient across them).
    const int code = p.grid.LinSolve(d.grid, mode, 1.0f, iterations, 0.0f, 6.0f, 1.0f, tolerance,
                                     static_cast<unsigned short>(~closedFaces), 0xFF, 0, obstacle, nullptr,
                                     tempResidual, tempDirection, tempProduct);
    if (code) return code;
    ForSolverDepth(vx.bitDepth, [&](auto D) { SubtractGradient<decltype(D)::value>(vx, vy, vz, p.grid, k); });
    return 0;
}
