// Semi-Lagrangian advection: each destination cell traces its centre back
// along the velocity (cell-index space, whole numbers at cell centres) and
// samples the source there with the hold border.
#include <cmath>

#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"
#include "ksvlib/interp/KSVInterpolation_Kernels.h"

using namespace ksvfluid;

namespace {

template <int D, int V>
struct Tracer
{
    const CellT<D>* src;
    const CellT<V>* vx;
    const CellT<V>* vy;
    const CellT<V>* vz;
    KSVVector3i res;
    float blend;
    float limit;

    // The hold-border trilinear body inlined into the pass (the member
    // sampler runs the same template).
    float Trilinear(const KSVVector3f& p) const
    {
        return ksvinterp_detail::TrilinearSample<ksvinterp_detail::LinearHold>(src, res, p);
    }

    float Sample(const KSVVector3f& p) const
    {
        if (blend <= 0.0f) return Trilinear(p);
        if (blend >= 1.0f) return KSVInterpolation::TriCatmullRom_hold_lin(src, res, p);
        const double t = Trilinear(p);
        const double c = KSVInterpolation::TriCatmullRom_hold_lin(src, res, p);
        return static_cast<float>(t + (c - t) * blend);
    }

    // The source at the departure point of cell (x, y, z) over `step`; the
    // velocity's length is capped at the limit, so the trace covers at most
    // limit * |step| cells.
    float At(const ksvgrid::CellAt& c, double step) const
    {
        const float ux = Cell<V>::Read(vx[c.index]), uy = Cell<V>::Read(vy[c.index]), uz = Cell<V>::Read(vz[c.index]);
        double s = step;
        if (limit > 0.0f) {
            const double q = static_cast<double>(ux) * ux + static_cast<double>(uy) * uy + static_cast<double>(uz) * uz;
            const double l = limit;
            if (q > l * l) s = l / std::sqrt(q) * step;
        }
        const KSVVector3f p{static_cast<float>(c.x - ux * s), static_cast<float>(c.y - uy * s),
                            static_cast<float>(c.z - uz * s)};
        return Sample(p);
    }
};

}  // namespace

int KSVGrid::AdvectSemiLangrange(KSVGrid& source, float timeStep, const __ControlStruct* control, float blend,
                                 float speedLimit, KSVGrid& vx, KSVGrid& vy, KSVGrid& vz)
{
    if (const int code = AdvectCode(*this, source, vx, vy, vz)) return code;
    // The blend weighs every sample: NaN would fill the grid with NaN.
    if (std::isnan(blend)) return ksverr::kIllegalParameter;
    KSVVector3i mn, mx;
    const bool active = ksvgrid::ParseOne(*this, control, true, mn, mx);
    // The copy cannot fail here: same layout, no allocation.
    if (mx.x < mn.x || (timeStep == 0.0f && !active)) {
        Copy(source);
        return 0;
    }
    if (active) Copy(source);
    const bool threaded = IsThreaded();
    ForSolverDepthPair(bitDepth, vx.bitDepth, [&](auto D, auto V) {
        constexpr int d = decltype(D)::value, v = decltype(V)::value;
        using T = CellT<d>;
        using U = CellT<v>;
        const Tracer<d, v> tr{static_cast<const T*>(source.cells), static_cast<const U*>(vx.cells),
                              static_cast<const U*>(vy.cells),  static_cast<const U*>(vz.cells),
                              resolution, blend, speedLimit};
        T* dst = static_cast<T*>(cells);
        if (!active) {
            const double step = timeStep;
            ksvgrid::ForRegion(*this, threaded, mn, mx,
                               [&](const ksvgrid::CellAt& c) { dst[c.index] = Cell<d>::Store(tr.At(c, step)); });
            return;
        }
        ksvgrid::ForRegion(*this, threaded, mn, mx, [&](const ksvgrid::CellAt& c) {
            const double step = ControlledStep(control, timeStep, c);
            if (step != 0.0) dst[c.index] = Cell<d>::Store(tr.At(c, step));
        });
    });
    return 0;
}
