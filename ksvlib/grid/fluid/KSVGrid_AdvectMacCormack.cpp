// MacCormack advection: a forward semi-Lagrangian step F, a backward step B of
// F, the estimate F + (source - B) / 2, and a limiter that holds each inner
// estimate within the range of F around its departure point. Near solid cells
// and where the trace leaves the inner cells the forward value stands.
#include <algorithm>
#include <cmath>

#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

using namespace ksvfluid;

namespace {

// Settings Limit reads for every cell; strength weighs the limited value against the forward one,
// and limit caps the speed used for the trace.
struct LimitArgs
{
    float timeStep;
    float strength;
    float limit;
    const KSVGrid::__ControlStruct* control;  // null: no control active
};

// Whether p lies in [1, n - 2] (NaN does not).
inline bool Inside(float p, int n) { return p >= 1.0f && p <= static_cast<float>(n - 2); }

// Precondition: dst already holds the unlimited estimate, since each cell reads out[i] before
// writing it. Each cell in [mn, mx] rebuilds the displacement the semi-Lagrangian steps used, with
// the same controlled step and speed cap. It then clamps the estimate to the forward grid's values
// around the departure point. Cells whose trace leaves the inner cells, or touches a solid corner,
// take the forward value instead.
template <int D, int V>
void Limit(KSVGrid& dst, const KSVGrid& fg, const KSVGrid& vxg, const KSVGrid& vyg, const KSVGrid& vzg,
           const KSVHalf* obst, const KSVVector3i& mn, const KSVVector3i& mx, const LimitArgs& a)
{
    using C = Cell<D>;
    using T = CellT<D>;
    using U = CellT<V>;
    T* out = static_cast<T*>(dst.cells);
    const T* F = static_cast<const T*>(fg.cells);
    const U* vx = static_cast<const U*>(vxg.cells);
    const U* vy = static_cast<const U*>(vyg.cells);
    const U* vz = static_cast<const U*>(vzg.cells);
    const KSVVector3i res = dst.resolution;
    const int64_t sy = res.x, sz = dst.sliceXY;
    // The squared cap is compared with the squared speed, so sqrt is taken only when a cell is
    // actually capped.
    const double limitSq = static_cast<double>(a.limit) * a.limit;

    // The eight cells from the truncated point on.
    auto cube = [&](const KSVVector3f& p) {
        // Inside guarantees p >= 1, so truncation equals floor and base + 1 stays within n - 1.
        // For example, p.x = 3.7 gives the cube over x = 3 and 4.
        return static_cast<int64_t>(p.x) + sy * static_cast<int64_t>(p.y) + sz * static_cast<int64_t>(p.z);
    };
    // Index offsets of the 2x2x2 cube in x, y, z order.
    const int64_t corner[8] = {0, 1, sy, sy + 1, sz, sz + 1, sz + sy, sz + sy + 1};
    auto solid = [&](int64_t base) {
        for (int64_t o : corner)
            if (HalfAt(obst, base + o) > 0.5f) return true;
        return false;
    };

    ksvgrid::ForRegion(dst, dst.IsThreaded(), mn, mx, [&](const ksvgrid::CellAt& c) {
        const int64_t i = c.index;
        const float ux = Cell<V>::Read(vx[i]), uy = Cell<V>::Read(vy[i]), uz = Cell<V>::Read(vz[i]);
        KSVVector3f d;
        if (a.control) {
            const double step = ControlledStep(a.control, a.timeStep, c);
            if (step == 0.0) return;  // the estimate stays
            d = {static_cast<float>(step * ux), static_cast<float>(step * uy), static_cast<float>(step * uz)};
        } else {
            d = {a.timeStep * ux, a.timeStep * uy, a.timeStep * uz};
        }
        // A velocity over the cap has its displacement scaled down. For example, limit 2 and speed
        // 4 give s = 0.5, so d is halved.
        if (a.limit > 0.0f) {
            const double q = static_cast<double>(ux) * ux + static_cast<double>(uy) * uy + static_cast<double>(uz) * uz;
            if (q > limitSq) {
                const double s = a.limit / std::sqrt(q);
                d = {static_cast<float>(d.x * s), static_cast<float>(d.y * s), static_cast<float>(d.z * s)};
            }
        }
        const KSVVector3f b{c.x - d.x, c.y - d.y, c.z - d.z};
        const KSVVector3f f{c.x + d.x, c.y + d.y, c.z + d.z};
        // The backward step runs with -timeStep, so it sampled the forward grid at c + d. Both
        // points must lie inside for the correction and the cube lookups to hold.
        if (!Inside(b.x, res.x) || !Inside(b.y, res.y) || !Inside(b.z, res.z) || !Inside(f.x, res.x) ||
            !Inside(f.y, res.y) || !Inside(f.z, res.z)) {
            out[i] = F[i];
            return;
        }
        const int64_t bb = cube(b);
        if (obst && (solid(cube(f)) || solid(bb))) {
            out[i] = F[i];
            return;
        }
        // lo and hi span the forward values on the eight cells around the departure point.
        float lo = C::Read(F[bb]), hi = lo;
        for (int k = 1; k < 8; ++k) {
            const float v = C::Read(F[bb + corner[k]]);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        const float est = C::Read(out[i]);
        const float limited = Rounded<D>(std::max(lo, std::min(hi, est)));
        const double fwd = C::Read(F[i]);
        // strength 1 keeps the clamped value and smaller strengths move back toward the forward
        // value. For example, fwd 2, limited 4 and strength 0.5 give 3.
        out[i] = C::Store(static_cast<float>(fwd + (limited - fwd) * a.strength));
    });
}

}  // namespace

int KSVGrid::AdvectMacCormack(KSVGrid& source, float timeStep, const __ControlStruct* control, float strength,
                              float blend, float speedLimit, KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, KSVGrid* obstacle,
                              KSVMemory::__TemporaryMemoryStruct* tempForward,
                              KSVMemory::__TemporaryMemoryStruct* tempBackward)
{
    // A zero or negative strength skips the correction and runs the plain semi-Lagrangian step.
    if (strength <= 0.0f) return AdvectSemiLangrange(source, timeStep, control, blend, speedLimit, vx, vy, vz);
    if (const int code = AdvectCode(*this, source, vx, vy, vz)) return code;
    if (const int code = ObstacleCode(obstacle, *this)) return code;
    // A NaN strength (which takes this road) or blend scales every cell into NaN.
    if (std::isnan(strength) || std::isnan(blend)) return ksverr::kIllegalParameter;

    // The inner steps parse copies of their own; the caller's record gives
    // this step's region, held to the inner cells.
    __ControlStruct forwardControl, backwardControl;
    if (control) forwardControl = backwardControl = *control;
    KSVVector3i mn, mx;
    const bool active = ksvgrid::ParseOne(*this, control, true, mn, mx);
    // The region is held to [1, n - 2] on each axis, which matches what Limit's Inside test
    // accepts.
    mn = {std::max(mn.x, 1), std::max(mn.y, 1), std::max(mn.z, 1)};
    mx = {std::min(mx.x, resolution.x - 2), std::min(mx.y, resolution.y - 2), std::min(mx.z, resolution.z - 2)};
    // An empty x range, or a zero step with no active control, leaves a plain copy of the source.
    if (mn.x > mx.x || (timeStep == 0.0f && !active)) {
        Copy(source);
        return 0;
    }

    const int64_t bytes = ksvgrid::CellBytes(*this);
    // The backward buffer must not share memory with the forward one, because both are read in the
    // estimate pass.
    tempBackward = Unshared(tempBackward, {tempForward});
    ksvgrid::Scratch fBuf(tempForward, memory, bytes);
    if (!fBuf.data()) return ksverr::kMemory;
    ksvgrid::Scratch bBuf(tempBackward, memory, bytes);
    if (!bBuf.data()) return ksverr::kMemory;
    ksvgrid::LentGrid fwd, bwd;
    fwd.LayOver(*this, bitDepth, fBuf.data());
    bwd.LayOver(*this, bitDepth, bBuf.data());
    const __ControlStruct* fc = control ? &forwardControl : nullptr;
    const __ControlStruct* bc = control ? &backwardControl : nullptr;
    // F is the source carried forward, and B is F carried back with the negated step. Without
    // error, B would equal the source.
    fwd.grid.AdvectSemiLangrange(source, timeStep, fc, blend, speedLimit, vx, vy, vz);
    bwd.grid.AdvectSemiLangrange(fwd.grid, -timeStep, bc, blend, speedLimit, vx, vy, vz);

    const bool threaded = IsThreaded();
    ForSolverDepth(bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        using T = typename C::T;
        T* out = static_cast<T*>(cells);
        const T* S = static_cast<const T*>(source.cells);
        const T* F = static_cast<const T*>(fwd.grid.cells);
        const T* B = static_cast<const T*>(bwd.grid.cells);
        ksvgrid::ForChunks(threaded, cellCount, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                // The estimate runs over every cell, not just the region. For example, S 1, F 0.8
                // and B 0.9 give 0.8 + 0.5 * 0.1 = 0.85.
                const double est = C::Read(F[i]) + 0.5 * (static_cast<double>(C::Read(S[i])) - C::Read(B[i]));
                out[i] = C::Store(static_cast<float>(est));
            }
        });
    });
    BorderInPlace(0, 255, 0, false, true);

    // The control is handed on only when it is active; otherwise Limit uses the plain time step.
    const LimitArgs args{timeStep, strength, speedLimit, active ? control : nullptr};
    ForSolverDepthPair(bitDepth, vx.bitDepth, [&](auto D, auto V) {
        // The limiter reads the estimate from this grid and overwrites it in place. Cells outside
        // mn..mx keep the unlimited estimate.
        Limit<decltype(D)::value, decltype(V)::value>(*this, fwd.grid, vx, vy, vz, HalfCells(obstacle), mn, mx, args);
    });
    return 0;
}
