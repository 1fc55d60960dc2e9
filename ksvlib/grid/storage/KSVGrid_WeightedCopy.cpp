// The weighted copy: blends a source grid, or the length of a vector held in
// three grids, into this grid of the same resolution by a factor capped at a
// limit, uniform or shaped in space by a control.

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// The uniform pass over the copied quantity q (a source cell, or the length
// of the triple): q itself for Plain, else q * f + old * k.
template <int D, bool Plain, class Q>
void Uniform(KSVGrid& g, const Q& q, float f, float k, bool threaded)
{
    CellT<D>* dst = static_cast<CellT<D>*>(g.cells);
    if constexpr (Plain && std::is_same<Q, ReadScalar<D>>::value) {
        // A plain copy within one depth moves the bits.
        CopyBytes(dst, q.x, CellBytes(g), threaded);
    } else {
        ForChunks(threaded, g.cellCount, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                if constexpr (Plain)
                    dst[i] = Cell<D>::Store(q(i));
                else
                    dst[i] = Cell<D>::Store(q(i) * f + Cell<D>::Read(dst[i]) * k);
            }
        });
    }
}

// The region pass: per cell m = min(limit, w * v); a cell whose factor is not
// positive keeps its value; the factor itself blends (no blend rule).
template <int D, class Q>
void Controlled(KSVGrid& g, const Q& q, float value, const KSVGrid::__ControlStruct* control,
                float limit, const KSVVector3i& mn, const KSVVector3i& mx, bool threaded)
{
    CellT<D>* dst = static_cast<CellT<D>*>(g.cells);
    ForRegion(g, threaded, mn, mx, [&](const CellAt& c) {
        float v = value;
        const float w = KSVGrid::ControlGetValueAndFalloff(v, control, c.centre, c.index, nullptr);
        const float p = w * v;
        const float m = limit < p ? limit : p;
        if (!(m > 0.0f)) return;
        const float k = m > 1.0f ? 0.0f : 1.0f - m;
        dst[c.index] = Cell<D>::Store(q(c.index) * m + Cell<D>::Read(dst[c.index]) * k);
    });
}

}  // namespace

int KSVGrid::Copy(float weight, const __ControlStruct* control, float weightMax, const KSVGrid* source,
                  const KSVGrid* sourceY, const KSVGrid* sourceZ)
{
    if (!cells) return ksverr::kInvalidState;
    if (!source) return ksverr::kNullPointer;
    if (!source->cells) return ksverr::kInvalidState;
    if (!(source->resolution == resolution)) return ksverr::kResolutionsDontMatch;
    if (std::isnan(weight)) return ksverr::kIllegalParameter;  // the blend would write NaN into every cell
    if (weightMax <= 0.0f) return 0;
    const bool triple = sourceY != nullptr;
    if (triple) {
        if (!sourceZ) return ksverr::kIllegalParameter;
        if (const int code = VectorTripleCode(*source, *sourceY, *sourceZ)) return code;
    } else {
        if (sourceZ) return ksverr::kIllegalParameter;
        if (source == this) return 0;
    }

    KSVVector3i mn, mx;
    const bool active = ParseOne(*this, control, true, mn, mx);
    if (mx.x < mn.x) return 0;
    const bool controlled = active && control->valueActive;
    if (!controlled && weight <= 0.0f) return 0;
    const bool threaded = IsThreaded();

    const float f = weightMax < weight ? weightMax : weight;
    const float k = f > 1.0f ? 0.0f : 1.0f - f;
    const bool plain = f == 1.0f;
    ForDepthPair(bitDepth, source->bitDepth, [&](auto D, auto S) {
        constexpr int d = decltype(D)::value, s = decltype(S)::value;
        auto run = [&](const auto& q) {
            if (active)
                Controlled<d>(*this, q, weight, control, weightMax, mn, mx, threaded);
            else if (plain)
                Uniform<d, true>(*this, q, f, k, threaded);
            else
                Uniform<d, false>(*this, q, f, k, threaded);
        };
        const CellT<s>* x = static_cast<const CellT<s>*>(source->cells);
        if (triple)
            run(ReadLength<s>{x, static_cast<const CellT<s>*>(sourceY->cells),
                              static_cast<const CellT<s>*>(sourceZ->cells)});
        else
            run(ReadScalar<s>{x});
    });
    return 0;
}
