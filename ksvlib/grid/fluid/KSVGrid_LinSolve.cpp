// The linear solve dispatch and the Gauss-Seidel relaxation of the seven-point
// system: each inner cell tied to its six face neighbours and a right-hand
// side, the outer layer rewritten from the inner cells after every sweep.
#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

using namespace ksvfluid;

namespace {

// One sweep over the inner cells in index order, in place: the x-1, y-1 and
// z-1 neighbours already hold this sweep's values. Sums in double.
template <int D>
void Sweep(KSVGrid& g, const KSVGrid& rhs, const KSVHalf* obst, double w, double inv)
{
    using C = Cell<D>;
    CellT<D>* X = static_cast<CellT<D>*>(g.cells);
    const CellT<D>* B = static_cast<const CellT<D>*>(rhs.cells);
    const int64_t sy = g.resolution.x, sz = g.sliceXY;
    const int64_t n[6] = {-1, 1, -sy, sy, -sz, sz};
    ForInnerRows(g, false, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            if (!obst) {
                double s = C::Read(X[i - 1]);
                s += C::Read(X[i + 1]);
                s += C::Read(X[i - sy]);
                s += C::Read(X[i + sy]);
                s += C::Read(X[i - sz]);
                s += C::Read(X[i + sz]);
                X[i] = C::Store(static_cast<float>((C::Read(B[i]) + w * s) * inv));
                continue;
            }
            const float o = HalfAt(obst, i);
            if (o >= 0.9f) {
                X[i] = C::Store(0.0f);
                continue;
            }
            // Partly solid neighbours count as solid.
            double s = 0.0;
            for (int k = 0; k < 6; ++k)
                if (HalfAt(obst, i + n[k]) == 0.0f) s += C::Read(X[i + n[k]]);
            double r = (C::Read(B[i]) + w * s) * inv;
            if (!(o < 0.1f)) r *= 1.0 - static_cast<double>(o);
            X[i] = C::Store(static_cast<float>(r));
        }
    });
}

}  // namespace

int KSVGrid::LinSolveGaussSeidel(const KSVGrid& rhs, float w, int iterations, float d0, float d1, float d2,
                                 unsigned short zeroFaces, unsigned short copyFaces, unsigned short negatedFaces,
                                 KSVGrid* obstacle)
{
    const int code = SolverCode(*this, rhs, obstacle);
    if (code) return code;
    const double divisor = static_cast<double>(d0) + static_cast<double>(d1) * static_cast<double>(d2);
    if (iterations <= 0) return 0;
    // Both scale every cell's update: NaN would fill the grid with NaN.
    if (std::isnan(w) || std::isnan(divisor)) return ksverr::kIllegalParameter;
    if (w <= 0.0f || divisor <= 0.0) return 0;
    const double inv = 1.0 / divisor;
    const KSVHalf* obst = HalfCells(obstacle);
    for (int it = 0; it < iterations; ++it) {
        ForSolverDepth(bitDepth, [&](auto D) { Sweep<decltype(D)::value>(*this, rhs, obst, w, inv); });
        BorderInPlace(zeroFaces, copyFaces, negatedFaces, false, true);
    }
    return 0;
}

int KSVGrid::LinSolveGaussSeidelMT(const KSVGrid& rhs, float w, int iterations, float d0, float d1, float d2,
                                   unsigned short zeroFaces, unsigned short copyFaces, unsigned short negatedFaces,
                                   KSVGrid* obstacle, KSVMemory::__TemporaryMemoryStruct*)
{
    return LinSolveGaussSeidel(rhs, w, iterations, d0, d1, d2, zeroFaces, copyFaces, negatedFaces, obstacle);
}

int KSVGrid::LinSolve(const KSVGrid& rhs, m_enum_linearSolveModes mode, float w, int iterations, float d0, float d1,
                      float d2, float tolerance, unsigned short zeroFaces, unsigned short copyFaces,
                      unsigned short negatedFaces, KSVGrid* obstacle, KSVMemory::__TemporaryMemoryStruct* tempRhs,
                      KSVMemory::__TemporaryMemoryStruct* tempResidual,
                      KSVMemory::__TemporaryMemoryStruct* tempDirection,
                      KSVMemory::__TemporaryMemoryStruct* tempProduct)
{
    if (!cells || !rhs.cells) return ksverr::kInvalidState;
    tempResidual = Unshared(tempResidual, {tempRhs});
    tempDirection = Unshared(tempDirection, {tempRhs, tempResidual});
    tempProduct = Unshared(tempProduct, {tempRhs, tempResidual, tempDirection});
    if (&rhs != this && rhs.bitDepth == bitDepth) {
        switch (mode) {
        case linearSolve_conjugateGradient:
            return LinSolvePCG(rhs, w, iterations, tolerance, zeroFaces, copyFaces, negatedFaces, obstacle,
                               tempResidual, tempDirection, tempProduct);
        case linearSolve_gaussSeidel:
            return LinSolveGaussSeidel(rhs, w, iterations, d0, d1, d2, zeroFaces, copyFaces, negatedFaces, obstacle);
        case linearSolve_retired: return ksverr::kDeprecated;
        default: return ksverr::kIllegalParameter;
        }
    }
    // A snapshot of this grid, or the rhs converted to this grid's depth,
    // stands in for the rhs.
    ksvgrid::Scratch buffer(tempRhs, memory, ksvgrid::CellBytes(*this));
    if (!buffer.data()) return ksverr::kMemory;
    ksvgrid::LentGrid copy;
    copy.LayOver(*this, bitDepth, buffer.data());
    const int code = copy.grid.Copy(rhs);
    if (code) return code;
    return LinSolve(copy.grid, mode, w, iterations, d0, d1, d2, tolerance, zeroFaces, copyFaces, negatedFaces,
                    obstacle, tempRhs, tempResidual, tempDirection, tempProduct);
}
