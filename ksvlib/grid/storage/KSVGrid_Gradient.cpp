// Gradient and outline: new values from the neighbourhood of each cell,
// merged into existing grids by a math mode and an amount.
//
// Gradient writes the central differences (neighbour behind minus neighbour
// ahead) into a vector triple. Outline marks the inner shell of the cells above
// a threshold in a 16-bit mask held in the caller's buffers, widens it by
// ping-pong dilation, optionally inverts and blurs it, and merges it in.
#include <cmath>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// The merge of a value g into old by mode with amount a and mix factor t.
inline float Merge(int mode, float g, float old, float a, float t)
{
    switch (mode) {
    case KSVGrid::mathBlend: return g * a + old * t;
    case KSVGrid::mathAdd: return g * a + old;
    case KSVGrid::mathSubtract: return old - g * a;
    default: return (g * a + t) * old;
    }
}

inline float MixFactor(int mode, float a)
{
    if (mode != KSVGrid::mathBlend && mode != KSVGrid::mathMultiply) return 0.0f;
    const float m = std::fabs(a);
    return m <= 1.0f ? 1.0f - m : 0.0f;
}

// The gradient vector of cell (x, y, z), scaled or normalised.
struct GradientRule
{
    float scale;
    bool normalise;
    KSVVector3f fallback;

    template <int S>
    KSVVector3f At(const KSVGrid& g, const CellT<S>* v, int x, int y, int z, int64_t i) const
    {
        using C = Cell<S>;
        const int64_t nx = g.resolution.x, sxy = g.sliceXY;
        auto diff = [&](bool hasLo, int64_t lo, bool hasHi, int64_t hi) {
            const float a = hasLo ? C::Read(v[lo]) : 0.0f;
            const float b = hasHi ? C::Read(v[hi]) : 0.0f;
            return a - b;  // 8-bit cells difference exactly as integers
        };
        const float gx = diff(x > 0, i - 1, x + 1 < g.resolution.x, i + 1);
        const float gy = diff(y > 0, i - nx, y + 1 < g.resolution.y, i + nx);
        const float gz = diff(z > 0, i - sxy, z + 1 < g.resolution.z, i + sxy);
        if (!normalise) return {gx * scale, gy * scale, gz * scale};
        const float len = std::sqrt(gx * gx + gy * gy + gz * gz);
        if (len < 1e-15f) return fallback;
        return {scale * (gx / len), scale * (gy / len), scale * (gz / len)};
    }
};

}  // namespace

int KSVGrid::Gradient(KSVGrid& gx, KSVGrid& gy, KSVGrid& gz, float amount, const __ControlStruct* control,
                      m_enum_mathModes mode, float scale, bool normalise, KSVVector3f fallback)
{
    if (const int code = TripleCode(*this, gx, gy, gz)) return code;
    if (gx.bitDepth == bitDepth8) return ksverr::kUnsupportedBitDepth;
    // Reading neighbours that the pass has already rewritten would make the
    // result depend on the visiting order.
    if (&gx == this || &gy == this || &gz == this) return ksverr::kNotInPlace;
    if (mode < mathBlend || mode > mathMultiply) return ksverr::kIllegalParameter;
    // Both scale what is merged into every output cell.
    if (std::isnan(amount) || std::isnan(scale)) return ksverr::kIllegalParameter;

    KSVVector3i mn, mx;
    const bool active = ParseOne(*this, control, true, mn, mx);
    if (mx.x < mn.x) return 0;
    if (amount == 0.0f && !active) return 0;
    if (!ValidDepth(bitDepth) || (gx.bitDepth != bitDepth16 && gx.bitDepth != bitDepth32)) return 0;

    const GradientRule rule{scale, normalise, fallback};
    const bool threaded = IsThreaded();
    const int m = mode;
    KSVGrid* out[3] = {&gx, &gy, &gz};
    ForDepthPair(gx.bitDepth, bitDepth, [&](auto D, auto S) {
        constexpr int d = decltype(D)::value, s = decltype(S)::value;
        using C = Cell<d>;
        CellT<d>* o[3] = {static_cast<CellT<d>*>(out[0]->cells), static_cast<CellT<d>*>(out[1]->cells),
                          static_cast<CellT<d>*>(out[2]->cells)};
        const CellT<s>* v = static_cast<const CellT<s>*>(cells);
        if (!active) {
            const float t = MixFactor(m, amount);
            ForRegion(*this, threaded, mn, mx, [&](const CellAt& c) {
                const KSVVector3f g = rule.At<s>(*this, v, c.x, c.y, c.z, c.index);
                const float comp[3] = {g.x, g.y, g.z};
                for (int k = 0; k < 3; ++k) o[k][c.index] = C::Store(Merge(m, comp[k], C::Read(o[k][c.index]), amount, t));
            });
            return;
        }
        ForRegion(*this, threaded, mn, mx, [&](const CellAt& c) {
            float a = amount;
            const float w = ControlGetValueAndFalloff(a, control, c.centre, c.index, nullptr);
            if (a == 0.0f) return;
            const float t = MixFactor(m, a);
            const KSVVector3f g = rule.At<s>(*this, v, c.x, c.y, c.z, c.index);
            const float comp[3] = {g.x, g.y, g.z};
            for (int k = 0; k < 3; ++k) {
                const float old = C::Read(o[k][c.index]);
                o[k][c.index] = C::Store(BlendByWeight(Merge(m, comp[k], old, a, t), old, w));
            }
        });
    });
    return 0;
}

namespace {

constexpr uint16_t kHalfOne = 0x3C00;

inline bool HalfNonZero(KSVHalf h) { return Cell<2>::Read(h) != 0.0f; }

// The interior cells 1 .. res - 2 of every axis, z slices over the threads:
// fn(index, x, y, z).
template <class Fn>
void ForInterior(const KSVGrid& g, bool threaded, Fn&& fn)
{
    const int nx = g.resolution.x, ny = g.resolution.y, nz = g.resolution.z;
    const int64_t sx = nx, sxy = g.sliceXY;
    ForChunks(threaded, int64_t(nz) - 2, [&](int64_t zb, int64_t ze) {
        for (int64_t z = zb + 1; z < ze + 1; ++z)
            for (int64_t y = 1; y < ny - 1; ++y) {
                const int64_t row = z * sxy + y * sx;
                for (int64_t x = 1; x < nx - 1; ++x) fn(row + x);
            }
    });
}

// The mask of the cells above the threshold that touch a cell at or below it.
template <int S>
void ThresholdPass(const KSVGrid& src, KSVHalf* mask, float threshold, bool threaded)
{
    using C = Cell<S>;
    const CellT<S>* v = static_cast<const CellT<S>*>(src.cells);
    const int64_t nx = src.resolution.x, sxy = src.sliceXY;
    ForInterior(src, threaded, [&](int64_t i) {
        const bool inner = C::Read(v[i - 1]) > threshold && C::Read(v[i + 1]) > threshold &&
                           C::Read(v[i - nx]) > threshold && C::Read(v[i + nx]) > threshold &&
                           C::Read(v[i - sxy]) > threshold && C::Read(v[i + sxy]) > threshold;
        mask[i].bits = (threshold >= C::Read(v[i]) || inner) ? 0 : kHalfOne;
    });
}

// One six-neighbour dilation from `in` into `out` over the interior.
void DilationPass(const KSVGrid& g, const KSVHalf* in, KSVHalf* out, bool threaded)
{
    const int64_t nx = g.resolution.x, sxy = g.sliceXY;
    ForInterior(g, threaded, [&](int64_t i) {
        if (HalfNonZero(in[i])) {
            out[i] = in[i];
            return;
        }
        const bool near = HalfNonZero(in[i - 1]) || HalfNonZero(in[i + 1]) || HalfNonZero(in[i - nx]) ||
                          HalfNonZero(in[i + nx]) || HalfNonZero(in[i - sxy]) || HalfNonZero(in[i + sxy]);
        out[i].bits = near ? kHalfOne : 0;
    });
}

// How many dilations a width gives: one per odd multiple of the cell size
// (summed in single precision) below it. After resX + resY + resZ passes the
// mask no longer changes, so the count stops there (an infinite width, or a
// sum that stops growing, would never end).
int64_t DilationCount(float width, float cellSize, int64_t cap)
{
    if (!(width > cellSize)) return 0;
    int64_t n = 0;
    for (float d = cellSize; d < width && n < cap; d += 2.0f * cellSize) ++n;
    return n;
}

}  // namespace

int KSVGrid::Outline(KSVGrid& source, float amount, m_enum_mathModes mode, float threshold, float width,
                     bool invert, float blur, int blurIterations, KSVMemory::__TemporaryMemoryStruct* temp1,
                     KSVMemory::__TemporaryMemoryStruct* temp2)
{
    if (!cells || !source.cells) return ksverr::kInvalidState;
    if (!(source.resolution == resolution)) return ksverr::kResolutionsDontMatch;
    if (std::isnan(amount)) return ksverr::kIllegalParameter;  // every merged cell would become NaN
    if (amount == 0.0f) return 0;
    // The merge refuses such a mode; all the mask work before it would be lost.
    if (mode < mathBlend || mode > mathMultiply) return ksverr::kIllegalParameter;
    if (!ValidDepth(source.bitDepth)) return ksverr::kInvalidState;
    // One record cannot hold the mask and the second buffer at once: a second
    // acquisition would replace or free the mask's buffer.
    if (temp2 == temp1) temp2 = nullptr;

    const int64_t bytes = cellCount * 2;
    Scratch maskBuffer(temp1, memory, cellCount >= 1 ? bytes : 0);
    if (!maskBuffer.data()) return ksverr::kMemory;
    LentGrid lent;
    KSVGrid& mask = lent.grid;
    KSVHalf* m0 = maskBuffer.as<KSVHalf>();
    lent.LayOver(*this, bitDepth16, m0);
    const bool threaded = IsThreaded();

    // A grid thinner than three cells has no interior: every cell is border.
    const bool thin = resolution.x < 3 || resolution.y < 3 || resolution.z < 3;
    if (thin) std::memset(m0, 0, static_cast<size_t>(bytes));
    mask.BorderInPlace(0xFF, 0, 0, false, true);
    ForDepth(source.bitDepth, [&](auto S) { ThresholdPass<decltype(S)::value>(source, m0, threshold, threaded); });

    const int64_t passes =
        thin ? 0 : DilationCount(width, cellSize, int64_t(resolution.x) + resolution.y + resolution.z);
    if (passes > 0) {
        Scratch second(temp2, memory, bytes);
        if (!second.data()) return ksverr::kMemory;
        KSVHalf* m1 = second.as<KSVHalf>();
        mask.cells = m1;
        mask.BorderInPlace(0xFF, 0, 0, false, true);
        for (int64_t p = 0; p < passes; ++p) {
            const bool fromFirst = p % 2 == 0;
            DilationPass(mask, fromFirst ? m0 : m1, fromFirst ? m1 : m0, threaded);
        }
        if (passes % 2 == 1) CopyBytes(m0, m1, bytes, threaded);
        mask.cells = m0;
    }
    if (invert)
        ForChunks(threaded, cellCount, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) m0[i] = Cell<2>::Store(1.0f - Cell<2>::Read(m0[i]));
        });
    const int blurred = mask.BlurInPlace(blur, nullptr, blurIterations, temp2);
    if (blurred) return blurred;
    return MathInPlace(mask, amount, mode, KSVInterpolation::INTERPOLATION_NEAREST, false, 0.0f);
}
