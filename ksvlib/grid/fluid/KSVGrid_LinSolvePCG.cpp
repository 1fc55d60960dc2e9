// Conjugate gradient for 6 X - (sum of the six face neighbours) = B on the
// inner cells, matrix-free, from X = 0. The border layer takes part as zeros
// (the direction vector keeps zero borders) and is rewritten at the end.
// Residual R, direction P and product Q are views on caller-held buffers.
#include <cmath>

#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

using namespace ksvfluid;

namespace {

struct CgArgs
{
    float blend;
    int iterations;
    float tolerance;
};

template <int D>
void Solve(KSVGrid& xg, const KSVGrid& bg, const KSVHalf* obst, KSVGrid& rg, KSVGrid& pg, KSVGrid& qg,
           const CgArgs& a)
{
    using C = Cell<D>;
    using T = CellT<D>;
    T* X = static_cast<T*>(xg.cells);
    const T* B = static_cast<const T*>(bg.cells);
    T* R = static_cast<T*>(rg.cells);
    T* P = static_cast<T*>(pg.cells);
    T* Q = static_cast<T*>(qg.cells);
    const bool threaded = xg.IsThreaded();
    const int64_t sy = xg.resolution.x, sz = xg.sliceXY;
    const int64_t nb[6] = {-1, 1, -sy, sy, -sz, sz};

    // X = 0, R = B (solid cells 0, partly solid ones scaled), P = R.
    ksvgrid::ForChunks(threaded, xg.cellCount, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            X[i] = C::Store(0.0f);
            if (obst) {
                const float o = HalfAt(obst, i);
                if (o >= 0.9f)
                    R[i] = C::Store(0.0f);
                else if (o <= 0.1f)
                    R[i] = B[i];
                else
                    R[i] = C::Store((1.0f - o) * C::Read(B[i]));
            } else {
                R[i] = B[i];
            }
            P[i] = R[i];
        }
    });
    pg.BorderInPlace(0xFF, 0, 0, false, true);

    double delta = SumInnerRows(xg, threaded, [&](int64_t f, int64_t l) {
        double s = 0.0;
        for (int64_t i = f; i < l; ++i) {
            const float r = C::Read(R[i]);
            s += static_cast<double>(r * r);
        }
        return s;
    });

    // Q = A P and the sum of P Q in one pass. With an obstacle only free
    // neighbours are subtracted and the running value is kept in the cell
    // type after every step.
    auto product = [&](int64_t f, int64_t l) {
        double pq = 0.0;
        if (!obst) {
            for (int64_t i = f; i < l; ++i) {
                const float s = ((((C::Read(P[i - 1]) + C::Read(P[i + 1])) + C::Read(P[i - sy])) +
                                  C::Read(P[i + sy])) + C::Read(P[i - sz])) + C::Read(P[i + sz]);
                const float p = C::Read(P[i]);
                Q[i] = C::Store(6.0f * p - s);
                pq += static_cast<double>(p * C::Read(Q[i]));
            }
            return pq;
        }
        for (int64_t i = f; i < l; ++i) {
            float q = 0.0f;
            // Free cells among free neighbours (the common case): the same
            // steps without the per-neighbour tests.
            if (((obst[i].bits | obst[i - 1].bits | obst[i + 1].bits | obst[i - sy].bits | obst[i + sy].bits |
                  obst[i - sz].bits | obst[i + sz].bits) &
                 0x7FFF) == 0) {
                for (int n = 0; n < 6; ++n) q = Rounded<D>(q - C::Read(P[i + nb[n]]));
                q = Rounded<D>(q + 6.0f * C::Read(P[i]));
            } else if (const float o = HalfAt(obst, i); !(o >= 0.9f)) {
                for (int n = 0; n < 6; ++n)
                    if (HalfAt(obst, i + nb[n]) == 0.0f) q = Rounded<D>(q - C::Read(P[i + nb[n]]));
                q = Rounded<D>(q + 6.0f * C::Read(P[i]));
                if (o > 0.1f) q = Rounded<D>(q * (1.0f - o));
            }
            Q[i] = C::Store(q);
            pq += static_cast<double>(C::Read(P[i]) * C::Read(Q[i]));
        }
        return pq;
    };

    // X += alpha P and R -= alpha Q, counting the residuals whose magnitude is
    // above the tolerance (a right-hand side of either sign must converge; a
    // NaN tolerance counts nothing) and summing the new R^2 in the same pass.
    struct UpdateSlot
    {
        int64_t above;
        double squares;
    };
    const int nx = xg.resolution.x, ny = xg.resolution.y;
    const int64_t innerSlices = HasInnerCells(xg) ? xg.resolution.z - 2 : 0;

    for (int k = 0;;) {
        const double pq = SumInnerRows(xg, threaded, product);
        const float alpha = pq == 0.0 ? 0.0f : static_cast<float>(delta / pq);
        UpdateSlot total{0, 0.0};
        ksvgrid::ReduceChunks(
            threaded, innerSlices, UpdateSlot{0, 0.0},
            [&](UpdateSlot& slot, int64_t zb, int64_t ze) {
                // Counted locally: the slots of the threads share cache lines.
                int64_t above = 0;
                double squares = 0.0;
                for (int64_t z = zb + 1; z < ze + 1; ++z)
                    for (int y = 1; y < ny - 1; ++y) {
                        const int64_t f = 1 + sy * y + sz * z, l = f + nx - 2;
                        double rr = 0.0;
                        for (int64_t i = f; i < l; ++i) {
                            X[i] = C::Store(C::Read(X[i]) + alpha * C::Read(P[i]));
                            R[i] = C::Store(C::Read(R[i]) - alpha * C::Read(Q[i]));
                            const float r = C::Read(R[i]);
                            above += std::fabs(r) > a.tolerance;
                            rr += static_cast<double>(r * r);
                        }
                        squares += rr;
                    }
                slot = {above, squares};
            },
            [&](const UpdateSlot& slot) {
                total.above += slot.above;
                total.squares += slot.squares;
            });

        if (++k == a.iterations || total.above == 0) break;
        // An exact zero residual is solved; going on would divide 0 by 0.
        if (total.squares == 0.0) break;
        const float beta = static_cast<float>(total.squares / delta);
        ForInnerRows(xg, threaded, [&](int64_t f, int64_t l) {
            for (int64_t i = f; i < l; ++i) P[i] = C::Store(beta * C::Read(P[i]) + C::Read(R[i]));
        });
        delta = total.squares;
    }

    if (a.blend < 1.0f || a.blend > 1.0f) {
        const float c = a.blend, keep = 1.0f - a.blend;
        const bool mix = c < 1.0f;
        ksvgrid::ForChunks(threaded, xg.cellCount, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                X[i] = C::Store(mix ? c * C::Read(X[i]) + keep * C::Read(B[i]) : c * C::Read(X[i]));
        });
    }
}

}  // namespace

int KSVGrid::LinSolvePCG(const KSVGrid& rhs, float blend, int iterations, float tolerance, unsigned short zeroFaces,
                         unsigned short copyFaces, unsigned short negatedFaces, KSVGrid* obstacle,
                         KSVMemory::__TemporaryMemoryStruct* tempResidual,
                         KSVMemory::__TemporaryMemoryStruct* tempDirection,
                         KSVMemory::__TemporaryMemoryStruct* tempProduct)
{
    if (const int code = SolverCode(*this, rhs, obstacle)) return code;
    if (iterations < 1 || blend <= 0.0f) return 0;

    tempDirection = Unshared(tempDirection, {tempResidual});
    tempProduct = Unshared(tempProduct, {tempResidual, tempDirection});
    const int64_t bytes = ksvgrid::CellBytes(*this);
    ksvgrid::Scratch rBuf(tempResidual, memory, bytes);
    if (!rBuf.data()) return ksverr::kMemory;
    ksvgrid::Scratch pBuf(tempDirection, memory, bytes);
    if (!pBuf.data()) return ksverr::kMemory;
    ksvgrid::Scratch qBuf(tempProduct, memory, bytes);
    if (!qBuf.data()) return ksverr::kMemory;
    ksvgrid::LentGrid r, p, q;
    r.LayOver(*this, bitDepth, rBuf.data());
    p.LayOver(*this, bitDepth, pBuf.data());
    q.LayOver(*this, bitDepth, qBuf.data());

    const CgArgs args{blend, iterations, tolerance};
    ForSolverDepth(bitDepth, [&](auto D) {
        Solve<decltype(D)::value>(*this, rhs, HalfCells(obstacle), r.grid, p.grid, q.grid, args);
    });
    BorderInPlace(zeroFaces, copyFaces, negatedFaces, false, true);
    return 0;
}
