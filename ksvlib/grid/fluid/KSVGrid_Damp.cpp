// Damping toward a rest value: each cell keeps the share a = 1 - amount of its
// distance from the rest value; obstacle cells are damped harder or set to
// the rest value; the surface rule spares values at or above a threshold
// that have no neighbour below it.
#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

using namespace ksvfluid;

namespace {

struct DampArgs
{
    float a, rest;
    bool controlled;  // a control is active: amount and rest per cell
    const KSVGrid::__ControlStruct* amountControl;
    const KSVGrid::__ControlStruct* restControl;
    float amount;
    const KSVHalf* obst;  // null: no obstacle damping
    float obstacleStrength;
    const uint8_t* below;  // surface rule: cells below the threshold before the pass
    float threshold;
};

template <int D>
void Pass(KSVGrid& g, const KSVVector3i& mn, const KSVVector3i& mx, const DampArgs& p)
{
    using C = Cell<D>;
    CellT<D>* cells = static_cast<CellT<D>*>(g.cells);
    const KSVVector3i r = g.resolution;
    const int64_t sy = r.x, sz = g.sliceXY;
    ksvgrid::ForRegion(g, g.IsThreaded(), mn, mx, [&](const ksvgrid::CellAt& c) {
        const int64_t i = c.index;
        const float x = C::Read(cells[i]);
        float a = p.a, rest = p.rest, fo = 1.0f;
        if (p.controlled) {
            float amount = p.amount;
            fo = KSVGrid::ControlGetValueAndFalloff(amount, p.amountControl, c.centre, i, nullptr);
            a = KSVMath::Clamp01(1.0f - amount);
            KSVGrid::ControlGetValueAndFalloff(rest, p.restControl, c.centre, i, nullptr);
        }
        float out;
        const float t = p.obst ? 1.0f - p.obstacleStrength * HalfAt(p.obst, i) : 1.0f;
        if (p.obst && t < 0.1f) {
            out = rest;
        } else if (p.obst && t <= 0.9f) {
            out = (x - rest) * a * t + rest;
        } else {
            if (p.below && x >= p.threshold) {
                const bool edge = (c.x > 0 && p.below[i - 1]) || (c.x < r.x - 1 && p.below[i + 1]) ||
                                  (c.y > 0 && p.below[i - sy]) || (c.y < r.y - 1 && p.below[i + sy]) ||
                                  (c.z > 0 && p.below[i - sz]) || (c.z < r.z - 1 && p.below[i + sz]);
                if (!edge) return;
            }
            out = (x - rest) * a + rest;
        }
        cells[i] = C::Store(ksvgrid::BlendByWeight(out, x, fo));
    });
}

}  // namespace

int KSVGrid::DampInPlace(float amount, const __ControlStruct* amountControl, float rest,
                         const __ControlStruct* restControl, float, float, bool surfaceOnly, float surfaceThreshold,
                         KSVGrid* obstacle, float obstacleStrength)
{
    if (!cells) return ksverr::kInvalidState;
    if (bitDepth == bitDepth8) return ksverr::kUnsupportedBitDepth;
    if (const int code = ObstacleCode(obstacle, *this)) return code;
    if (std::isnan(amount)) return ksverr::kIllegalParameter;  // every cell would become NaN
    __ControlStruct* controls[2] = {const_cast<__ControlStruct*>(amountControl),
                                    const_cast<__ControlStruct*>(restControl)};
    bool shrink[2] = {true, false};
    KSVVector3i mn, mx;
    const bool active = ControlParseAndSetIndexRegion(*this, controls, shrink, 2, mn, mx);
    if (mx.x < mn.x) return 0;
    const bool obstacleOn = obstacle && obstacleStrength > 0.0f;
    if (!obstacleOn && amount <= 0.0f && !(amountControl && amountControl->active)) return 0;

    DampArgs p{};
    p.amount = amount;
    p.a = KSVMath::Clamp01(1.0f - amount);
    p.rest = rest;
    p.controlled = active;
    p.amountControl = amountControl;
    p.restControl = restControl;
    p.obst = obstacleOn ? HalfCells(obstacle) : nullptr;
    p.obstacleStrength = obstacleStrength;
    p.threshold = surfaceThreshold;

    // The surface rule tests the neighbours as they were before the pass, so
    // no thread reads a cell another one is rewriting.
    ksvgrid::Scratch below(nullptr, memory, surfaceOnly ? cellCount : 0);
    if (surfaceOnly) {
        if (!below.data()) return ksverr::kMemory;
        uint8_t* b = below.as<uint8_t>();
        ForSolverDepth(bitDepth, [&](auto D) {
            using C = Cell<decltype(D)::value>;
            const auto* c = static_cast<const CellT<decltype(D)::value>*>(cells);
            ksvgrid::ForChunks(IsThreaded(), cellCount, [&](int64_t s, int64_t e) {
                for (int64_t i = s; i < e; ++i) b[i] = C::Read(c[i]) < surfaceThreshold;
            });
        });
        p.below = b;
    }
    ForSolverDepth(bitDepth, [&](auto D) { Pass<decltype(D)::value>(*this, mn, mx, p); });
    return 0;
}
