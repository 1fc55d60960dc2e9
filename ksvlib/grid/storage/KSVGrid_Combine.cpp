// Combining: every cell of this grid receives amount * shape(d), d being a
// source cell (or the length of a vector triple) at the same index, optionally
// read from a blurred copy of the source; shape is a rescale, levels with
// gamma and a lookup curve, each switched off when it would change nothing.
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// The records normalised once per call, with their derived factors.
struct Shape
{
    bool rescale = false, clamp = false;
    float inA = 0, outA = 0, invIn = 0, outRange = 0, gain = 0;
    bool levels = false;
    float low = 0, range = 0, invRange = 0, invGamma = 0;
    const float* curve = nullptr;
    int last = 0;

    Shape(const KSVGrid::__Rescale& r, const KSVGrid::__Level& l, const float* c, int count)
    {
        KSVGrid::__Rescale rc = r;
        if (rc.active && rc.inA == rc.inB) {
            rc.inA = 0.0f;
            rc.inB = 1.0f;
            rc.outA = 0.0f;
            rc.outB = 1.0f;
        }
        if (rc.active && rc.inA == rc.outA && rc.inB == rc.outB && !rc.clamp) rc.active = 0;
        if (rc.active) {
            rescale = true;
            clamp = rc.clamp != 0;
            inA = rc.inA;
            outA = rc.outA;
            invIn = 1.0f / (rc.inB - rc.inA);
            outRange = rc.outB - rc.outA;
            gain = invIn * outRange;
        }
        KSVGrid::__Level lc = l;
        if (lc.active && lc.gamma < 1e-9f) lc.gamma = 1e-9f;
        if (lc.active && lc.low == 0.0f && lc.gamma == 1.0f && lc.high == 1.0f) lc.active = 0;
        if (lc.active) {
            levels = true;
            low = lc.low;
            range = lc.high - lc.low;
            invRange = range == 0.0f ? 0.0f : 1.0f / range;
            invGamma = 1.0f / lc.gamma;
        }
        if (c && count > 1) {
            curve = c;
            last = count - 1;
        }
    }

    float operator()(float v) const
    {
        if (rescale) {
            if (clamp) {
                float t = (v - inA) * invIn;
                if (t > 1.0f)
                    t = 1.0f;
                else if (t < 0.0f)
                    t = 0.0f;
                v = outRange * t + outA;
            } else {
                v = (v - inA) * gain + outA;
            }
        }
        if (levels) {
            if (!(range == 0.0f)) {
                const float d = (v - low) * invRange;
                v = d < 0.0f ? 0.0f : d;
                if (invGamma != 1.0f) v = static_cast<float>(std::pow(static_cast<double>(v), double(invGamma)));
            } else if (v < low) {
                v = 0.0f;
            }
        }
        if (last > 0) {
            // NaN reads as the low end; an index that rounds up to the last
            // sample blends from the one before it.
            if (!(v > 0.0f)) return curve[0];
            if (v >= 1.0f) return curve[last];
            const float p = float(last) * v;
            int i = static_cast<int>(p);
            if (i > last - 1) i = last - 1;
            const float f = p - float(i);
            v = static_cast<float>(double(curve[i]) + double(f) * (double(curve[i + 1]) - double(curve[i])));
        }
        return v;
    }
};

// cell j += amount * shape(d(j)), by this grid's depth: 8-bit cells add the
// truncated product in integers.
template <int D, class Source>
void CombinePass(KSVGrid& g, const Source& d, const Shape& shape, float amount)
{
    CellT<D>* c = static_cast<CellT<D>*>(g.cells);
    ForChunks(g.IsThreaded(), g.cellCount, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const float v = shape(d(i));
            if constexpr (D == 4)
                c[i] = c[i] + v * amount;
            else if constexpr (D == 2)
                c[i] = Cell<2>::Store(Cell<2>::Read(c[i]) + amount * v);
            else
                c[i] = AddInt8(c[i], MakeInt8Addend(v * amount));
        }
    });
}

// The blur's own scratch: a record that also holds the copy's buffer cannot
// serve the blur at the same time, so the blur takes a per-call buffer then.
KSVMemory::__TemporaryMemoryStruct* BlurScratch(KSVMemory::__TemporaryMemoryStruct* temp,
                                                KSVMemory::__TemporaryMemoryStruct* blurTemp)
{
    return blurTemp && blurTemp == temp ? nullptr : blurTemp;
}

void CombineOne(KSVGrid& g, const KSVGrid& src, const Shape& shape, float amount)
{
    ForDepthPair(g.bitDepth, src.bitDepth, [&](auto D, auto S) {
        constexpr int s = decltype(S)::value;
        CombinePass<decltype(D)::value>(g, ReadScalar<s>{static_cast<const CellT<s>*>(src.cells)}, shape, amount);
    });
}

}  // namespace

int KSVGrid::CombineInPlace(const KSVGrid& source, float amount, m_enum_drawModes drawMode, float blur,
                            const __Rescale& rescale, const __Level& level, const float* curve, int curveCount,
                            KSVMemory::__TemporaryMemoryStruct* temp, KSVMemory::__TemporaryMemoryStruct* blurTemp)
{
    (void)drawMode;
    if (!cells || !source.cells) return ksverr::kInvalidState;
    if (!(resolution == source.resolution)) return ksverr::kResolutionsDontMatch;
    if (curveCount > 0 && !curve) return ksverr::kNullPointer;
    if (std::isnan(amount)) return ksverr::kIllegalParameter;  // every cell would become NaN
    if (amount == 0.0f) return 0;

    const Shape shape(rescale, level, curve, curveCount);
    if (!(blur > 0.0f)) {
        CombineOne(*this, source, shape, amount);
        return 0;
    }
    if (!ValidDepth(source.bitDepth)) return ksverr::kMemory;
    Scratch scratch(temp, memory, CellBytes(source));
    if (!scratch.data()) return ksverr::kMemory;
    LentGrid copy;
    copy.LayOver(source, source.bitDepth, scratch.data());
    CopyBytes(copy.grid.cells, source.cells, CellBytes(source), source.IsThreaded());
    const int code = copy.grid.BlurInPlace(blur, BlurScratch(temp, blurTemp));
    if (code != 0) return code;
    CombineOne(*this, copy.grid, shape, amount);
    return 0;
}

int KSVGrid::CombineInPlace(const KSVGrid& sourceX, const KSVGrid& sourceY, const KSVGrid& sourceZ, float amount,
                            m_enum_drawModes drawMode, float blur, const __Rescale& rescale, const __Level& level,
                            const float* curve, int curveCount, KSVMemory::__TemporaryMemoryStruct* temp,
                            KSVMemory::__TemporaryMemoryStruct* blurTemp)
{
    if (const int code = TripleCode(*this, sourceX, sourceY, sourceZ)) return code;
    if (curveCount > 0 && !curve) return ksverr::kNullPointer;
    if (std::isnan(amount)) return ksverr::kIllegalParameter;  // every cell would become NaN
    if (amount == 0.0f) return 0;

    if (blur > 0.0f) {
        // The length goes into a blurred copy in the sources' depth, which the
        // one-grid form then combines.
        if (!ValidDepth(sourceX.bitDepth)) return ksverr::kMemory;
        Scratch scratch(temp, memory, CellBytes(sourceX));
        if (!scratch.data()) return ksverr::kMemory;
        LentGrid length;
        length.LayOver(sourceX, sourceX.bitDepth, scratch.data());
        int code = length.grid.Copy(1.0f, nullptr, 1.0f, &sourceX, &sourceY, &sourceZ);
        if (code == 0) code = length.grid.BlurInPlace(blur, BlurScratch(temp, blurTemp));
        if (code == 0)
            code = CombineInPlace(length.grid, amount, drawMode, 0.0f, rescale, level, curve, curveCount, nullptr,
                                  nullptr);
        return code;
    }

    const Shape shape(rescale, level, curve, curveCount);
    ForDepthPair(bitDepth, sourceX.bitDepth, [&](auto D, auto S) {
        constexpr int s = decltype(S)::value;
        CombinePass<decltype(D)::value>(*this,
                                        ReadLength<s>{static_cast<const CellT<s>*>(sourceX.cells),
                                                      static_cast<const CellT<s>*>(sourceY.cells),
                                                      static_cast<const CellT<s>*>(sourceZ.cells)},
                                        shape, amount);
    });
    return 0;
}
