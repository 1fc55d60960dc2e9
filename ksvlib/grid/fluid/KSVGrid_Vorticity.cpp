// Vorticity confinement: the curl of the source velocity into four float
// buffers, then on each inner cell a push s * (N x w) with N the unit gradient
// of |w|, so small swirls survive. Differences are per cell and one-sided
// beside solid neighbours.
#include <algorithm>
#include <cmath>

#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

using namespace ksvfluid;

namespace {

// The central difference of `at` along one axis at cell i, halved; beside a
// solid neighbour (obstacle above 0.5) that neighbour is the cell itself and
// the difference is not halved.
template <class At>
inline double Difference(const At& at, int64_t i, int64_t step, const KSVHalf* obst)
{
    // A cell with no solid neighbour gets the halved central difference; for example, at(i+step) =
    // 3 and at(i-step) = 1 give (3 - 1) * 0.5 = 1. If the upper neighbour is solid and at(i) = 2,
    // the result is (2 - 1) * 1 = 1. With both neighbours solid, hi and lo both become at(i) and
    // the result is 0.
    double hi = at(i + step), lo = at(i - step), k = 0.5;
    if (obst) {
        if (HalfAt(obst, i + step) > 0.5f) hi = at(i), k = 1.0;
        if (HalfAt(obst, i - step) > 0.5f) lo = at(i), k = 1.0;
    }
    return (hi - lo) * k;
}

// Writes the curl components into w[0..2] and its magnitude into w[3] over mn..mx only. Every
// other cell of the four buffers is left at zero.
template <int S>
void Curl(const KSVGrid& gx, const KSVGrid& gy, const KSVGrid& gz, const KSVHalf* obst, float* w[4],
          const KSVVector3i& mn, const KSVVector3i& mx)
{
    using C = Cell<S>;
    const CellT<S>* u = static_cast<const CellT<S>*>(gx.cells);
    const CellT<S>* v = static_cast<const CellT<S>*>(gy.cells);
    const CellT<S>* z = static_cast<const CellT<S>*>(gz.cells);
    auto U = [u](int64_t i) { return C::Read(u[i]); };
    auto V = [v](int64_t i) { return C::Read(v[i]); };
    auto Z = [z](int64_t i) { return C::Read(z[i]); };
    const int64_t sx = 1, sy = gx.resolution.x, sz = gx.sliceXY;
    const bool threaded = gx.IsThreaded();
    // The whole buffer is cleared, not just the region, so the caller's scratch memory never leaks
    // old values into Force's gradient reads.
    ksvgrid::ForChunks(threaded, gx.cellCount, [&](int64_t b, int64_t e) {
        for (float* buf : {w[0], w[1], w[2], w[3]}) std::fill(buf + b, buf + e, 0.0f);
    });
    ksvgrid::ForRegion(gx, threaded, mn, mx, [&](const ksvgrid::CellAt& c) {
        const int64_t i = c.index;
        // With U, V and Z the x, y and z velocity, the components are dZ/dy - dV/dz, dU/dz - dZ/dx
        // and dV/dx - dU/dy.
        const float ox = static_cast<float>(Difference(Z, i, sy, obst) - Difference(V, i, sz, obst));
        const float oy = static_cast<float>(Difference(U, i, sz, obst) - Difference(Z, i, sx, obst));
        const float oz = static_cast<float>(Difference(V, i, sx, obst) - Difference(U, i, sy, obst));
        w[0][i] = ox;
        w[1][i] = oy;
        w[2][i] = oz;
        // The squares are summed in double and only the final root is stored as float.
        w[3][i] = static_cast<float>(std::sqrt(static_cast<double>(ox) * ox + static_cast<double>(oy) * oy +
                                               static_cast<double>(oz) * oz));
    });
}

// The control is null when ParseOne reported no active control, which selects the double-precision
// branch of Force.
struct ForceArgs
{
    float strength;
    const KSVGrid::__ControlStruct* control;  // null: no control active
};

template <int T>
void Force(KSVGrid& tx, KSVGrid& ty, KSVGrid& tz, const KSVGrid& like, const KSVHalf* obst, float* const w[4],
           const KSVVector3i& mn, const KSVVector3i& mx, const ForceArgs& a)
{
    const VectorCells<T> t(tx, ty, tz);
    const float* len = w[3];
    auto L = [len](int64_t i) { return len[i]; };
    const int64_t sy = like.resolution.x, sz = like.sliceXY;
    ksvgrid::ForRegion(like, like.IsThreaded(), mn, mx, [&](const ksvgrid::CellAt& c) {
        const int64_t i = c.index;
        // Any nonzero obstacle value, even a partial one, means the cell gets no force.
        if (obst && HalfAt(obst, i) != 0.0f) return;
        // This is the gradient of the curl magnitude, which is one-sided beside solid neighbours.
        const double gx = Difference(L, i, 1, obst), gy = Difference(L, i, sy, obst), gz = Difference(L, i, sz, obst);
        KSVVector3f f;
        if (!a.control) {
            const double q = gx * gx + gy * gy + gz * gz;
            // The negated test also skips a NaN gradient, not only a near-zero one.
            if (!(q > 1e-9)) return;
            const double r = 1.0 / std::sqrt(q), nx = gx * r, ny = gy * r, nz = gz * r, s = a.strength;
            f = {static_cast<float>(s * (ny * w[2][i] - nz * w[1][i])),
                 static_cast<float>(s * (nz * w[0][i] - nx * w[2][i])),
                 static_cast<float>(s * (nx * w[1][i] - ny * w[0][i]))};
        } else {
            // Here the strength varies per cell and the maths is in float, with a coarser cutoff.
            // A squared gradient of 0.001 is a length of about 0.032.
            const float s = ControlledValue(a.strength, a.control, c);
            if (s == 0.0f) return;
            const float nx = static_cast<float>(gx), ny = static_cast<float>(gy), nz = static_cast<float>(gz);
            const float q = nx * nx + ny * ny + nz * nz;
            if (!(q > 0.001f)) return;
            const float r = std::sqrt(q);
            const KSVVector3f n{nx / r, ny / r, nz / r};
            f = {s * (n.y * w[2][i] - n.z * w[1][i]), s * (n.z * w[0][i] - n.x * w[2][i]),
                 s * (n.x * w[1][i] - n.y * w[0][i])};
        }
        // The force is added to the target velocity already in the cell rather than replacing it.
        t.Put(i, t.At(i) + f);
    });
}

}  // namespace

// The method checks its inputs, finds the region from the control, and takes four float buffers.
// It computes the curl on that region grown by one cell, then applies the force on the region
// shrunk to stay two cells from every face.
int KSVGrid::Vorticity(float strength, const __ControlStruct* control, KSVGrid& sourceX, KSVGrid& sourceY,
                       KSVGrid& sourceZ, KSVGrid* obstacle, KSVGrid& targetX, KSVGrid& targetY, KSVGrid& targetZ,
                       KSVMemory::__TemporaryMemoryStruct* tempCurlX, KSVMemory::__TemporaryMemoryStruct* tempCurlY,
                       KSVMemory::__TemporaryMemoryStruct* tempCurlZ,
                       KSVMemory::__TemporaryMemoryStruct* tempCurlLength)
{
    for (const KSVGrid* g : {&sourceX, &sourceY, &sourceZ, &targetX, &targetY, &targetZ})
        if (!g->cells) return ksverr::kInvalidState;
    for (const KSVGrid* g : {&sourceY, &sourceZ, &targetX, &targetY, &targetZ})
        if (!(g->resolution == sourceX.resolution)) return ksverr::kResolutionsDontMatch;
    if (sourceY.bitDepth != sourceX.bitDepth || sourceZ.bitDepth != sourceX.bitDepth ||
        targetY.bitDepth != targetX.bitDepth || targetZ.bitDepth != targetX.bitDepth)
        return ksverr::kBitDepthsDontMatch;
    // An 8-bit depth is refused for either the source or the target set.
    if (sourceX.bitDepth == bitDepth8 || targetX.bitDepth == bitDepth8) return ksverr::kUnsupportedBitDepth;
    if (const int code = ObstacleCode(obstacle, sourceX)) return code;
    if (std::isnan(strength)) return ksverr::kIllegalParameter;  // the force of every cell would be NaN
    KSVVector3i mn, mx;
    const bool active = ksvgrid::ParseOne(sourceX, control, false, mn, mx);
    // An empty region from ParseOne means there is nothing to do.
    if (mx.x < mn.x) return 0;
    // A zero strength without an active control would add zero force everywhere.
    if (strength == 0.0f && !active) return 0;

    KSVMemory::__TemporaryMemoryStruct* temps[4] = {tempCurlX, Unshared(tempCurlY, {tempCurlX}),
                                                    Unshared(tempCurlZ, {tempCurlX, tempCurlY}),
                                                    Unshared(tempCurlLength, {tempCurlX, tempCurlY, tempCurlZ})};
    // Per-call buffers are charged to no record.
    KSVMemory uncharged[4];
    // Each buffer is cellCount * 4 bytes, which is one float per cell.
    ksvgrid::Scratch b0(temps[0], uncharged[0], sourceX.cellCount * 4);
    if (!b0.data()) return ksverr::kMemory;
    ksvgrid::Scratch b1(temps[1], uncharged[1], sourceX.cellCount * 4);
    if (!b1.data()) return ksverr::kMemory;
    ksvgrid::Scratch b2(temps[2], uncharged[2], sourceX.cellCount * 4);
    if (!b2.data()) return ksverr::kMemory;
    ksvgrid::Scratch b3(temps[3], uncharged[3], sourceX.cellCount * 4);
    if (!b3.data()) return ksverr::kMemory;
    float* w[4] = {b0.as<float>(), b1.as<float>(), b2.as<float>(), b3.as<float>()};

    const KSVVector3i r = sourceX.resolution;
    // For example, mn.x = 0, mx.x = 9 and r.x = 10 give a curl range of 1..8 and a force range of
    // 2..7. The force then reads |w| at 1..8, all of it computed. The curl itself reads velocities
    // from 0..9, which stays inside the grid.
    const KSVVector3i curlMin{std::max(mn.x - 1, 1), std::max(mn.y - 1, 1), std::max(mn.z - 1, 1)};
    const KSVVector3i curlMax{std::min(mx.x + 1, r.x - 2), std::min(mx.y + 1, r.y - 2), std::min(mx.z + 1, r.z - 2)};
    const KSVHalf* obst = HalfCells(obstacle);
    ForSolverDepth(sourceX.bitDepth,
                   [&](auto S) { Curl<decltype(S)::value>(sourceX, sourceY, sourceZ, obst, w, curlMin, curlMax); });

    // fMin - 1 equals curlMin and fMax + 1 equals curlMax, so every neighbour the gradient reads
    // lies inside the curl region.
    const KSVVector3i fMin{std::max(mn.x, 2), std::max(mn.y, 2), std::max(mn.z, 2)};
    const KSVVector3i fMax{std::min(mx.x, r.x - 3), std::min(mx.y, r.y - 3), std::min(mx.z, r.z - 3)};
    const ForceArgs args{strength, active ? control : nullptr};
    // The force is dispatched on the target's bit depth and the curl on the source's, so the two
    // sets may differ in depth.
    ForSolverDepth(targetX.bitDepth, [&](auto T) {
        Force<decltype(T)::value>(targetX, targetY, targetZ, sourceX, obst, w, fMin, fMax, args);
    });
    return 0;
}
