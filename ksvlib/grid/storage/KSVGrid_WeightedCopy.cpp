// The weighted copy: blends a source grid, or the length of a vector held in
// three grids, into this grid of the same resolution by a factor capped at a
// limit, uniform or shaped in space by a control.
#include <cmath>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// The copied quantity at index i: the source cell, or the length of the triple
// (squares summed in single precision in the order x, y, z).
template <int S, bool Triple>
struct Quantity
{
    const CellT<S>* x;
    const CellT<S>* y;
    const CellT<S>* z;

    float operator()(int64_t i) const
    {
        if constexpr (Triple) {
            const float a = Cell<S>::Read(x[i]), b = Cell<S>::Read(y[i]), c = Cell<S>::Read(z[i]);
            return std::sqrt(a * a + b * b + c * c);
        } else {
            return Cell<S>::Read(x[i]);
        }
    }
};

// The uniform pass: q itself for Plain, else q * f + old * k.
template <int D, int S, bool Triple, bool Plain>
void Uniform(KSVGrid& g, const Quantity<S, Triple>& q, float f, float k, bool threaded)
{
    CellT<D>* dst = static_cast<CellT<D>*>(g.cells);
    if constexpr (Plain && !Triple && D == S) {
        // A plain copy within one depth moves the bits.
        ForChunks(threaded, g.cellCount, [&](int64_t b, int64_t e) {
            std::memcpy(dst + b, q.x + b, static_cast<size_t>(e - b) * sizeof(CellT<D>));
        });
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
template <int D, int S, bool Triple>
void Controlled(KSVGrid& g, const Quantity<S, Triple>& q, float value, const KSVGrid::__ControlStruct* control,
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
    if (weightMax <= 0.0f) return 0;
    const bool triple = sourceY != nullptr;
    if (triple) {
        if (!sourceZ) return ksverr::kIllegalParameter;
        if (!sourceY->cells || !sourceZ->cells) return ksverr::kInvalidState;
        if (!(sourceY->resolution == resolution) || !(sourceZ->resolution == resolution))
            return ksverr::kResolutionsDontMatch;
        if (sourceY->bitDepth != source->bitDepth || sourceZ->bitDepth != source->bitDepth)
            return ksverr::kBitDepthsDontMatch;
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
        auto run = [&](auto tripleTag) {
            constexpr bool T = decltype(tripleTag)::value;
            const Quantity<s, T> q{static_cast<const CellT<s>*>(source->cells),
                                   T ? static_cast<const CellT<s>*>(sourceY->cells) : nullptr,
                                   T ? static_cast<const CellT<s>*>(sourceZ->cells) : nullptr};
            if (active)
                Controlled<d, s, T>(*this, q, weight, control, weightMax, mn, mx, threaded);
            else if (plain)
                Uniform<d, s, T, true>(*this, q, f, k, threaded);
            else
                Uniform<d, s, T, false>(*this, q, f, k, threaded);
        };
        if (triple)
            run(std::true_type{});
        else
            run(std::false_type{});
    });
    return 0;
}
