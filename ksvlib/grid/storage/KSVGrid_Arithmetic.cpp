// Per-cell arithmetic with scalar arguments: add, subtract, scale, invert,
// absolute value and clamp.
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

int KSVGrid::AddInPlace(float value, const __ControlStruct* control)
{
    // Under an active control also for value 0 (the control may supply the
    // value); 8-bit cells add in float there and store the truncated sum.
    int code;
    if (ControlledEntry(*this, control, value, [](float old, float v, const CellAt&) { return old + v; }, &code))
        return code;
    if (value == 0.0f) return 0;
    const bool threaded = IsThreaded();
    switch (bitDepth) {
    case bitDepth8: {
        const Int8Addend a = MakeInt8Addend(value);
        EachCell<1>(*this, threaded, [a](int8_t& c) { c = AddInt8(c, a); });
        break;
    }
    case bitDepth16:
        EachCell<2>(*this, threaded, [value](KSVHalf& c) { c = Cell<2>::Store(Cell<2>::Read(c) + value); });
        break;
    case bitDepth32: EachCell<4>(*this, threaded, [value](float& c) { c += value; }); break;
    default: break;
    }
    return 0;
}

int KSVGrid::SubInPlace(float value, const __ControlStruct* control) { return AddInPlace(-value, control); }

int KSVGrid::ScaleInPlace(float value, const __ControlStruct* control)
{
    if (!cells) return ksverr::kInvalidState;
    if (std::isnan(value)) return ksverr::kIllegalParameter;  // every cell would become NaN
    int code;
    if (ControlledEntry(*this, control, value, [](float old, float v, const CellAt&) { return old * v; }, &code))
        return code;
    if (value == 1.0f) return 0;
    if (value == 0.0f) return Put(0.0f, nullptr);
    if (value == -1.0f) return InvertInPlace(0.0f);
    ForDepth(bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        EachCell<decltype(D)::value>(*this, IsThreaded(),
                                     [value](typename C::T& c) { c = C::Store(C::Read(c) * value); });
    });
    return 0;
}

int KSVGrid::InvertInPlace(float value)
{
    if (!cells) return ksverr::kInvalidState;
    const bool threaded = IsThreaded();
    if (value != 0.0f) {
        ForDepth(bitDepth, [&](auto D) {
            using C = Cell<decltype(D)::value>;
            EachCell<decltype(D)::value>(*this, threaded,
                                         [value](typename C::T& c) { c = C::Store(value - C::Read(c)); });
        });
        return 0;
    }
    // At 0 a sign flip on the stored bits: zeros become negative zeros.
    switch (bitDepth) {
    case bitDepth8:
        EachCell<1>(*this, threaded, [](int8_t& c) { c = c == -128 ? 127 : static_cast<int8_t>(-c); });
        break;
    case bitDepth16: EachCell<2>(*this, threaded, [](KSVHalf& c) { c.bits ^= 0x8000u; }); break;
    case bitDepth32:
        EachCell<4>(*this, threaded, [](float& c) {
            uint32_t u;
            std::memcpy(&u, &c, 4);
            u ^= 0x80000000u;
            std::memcpy(&c, &u, 4);
        });
        break;
    default: break;
    }
    return 0;
}

int KSVGrid::AbsoluteInPlace()
{
    if (!cells) return ksverr::kInvalidState;
    const bool threaded = IsThreaded();
    // Only negative values change (-0 and NaN stay), by their sign bit.
    switch (bitDepth) {
    case bitDepth8:
        EachCell<1>(*this, threaded, [](int8_t& c) {
            if (c < 0) c = c == -128 ? 127 : static_cast<int8_t>(-c);
        });
        break;
    case bitDepth16:
        EachCell<2>(*this, threaded, [](KSVHalf& c) {
            if (Cell<2>::Read(c) < 0.0f) c.bits &= 0x7FFFu;
        });
        break;
    case bitDepth32:
        EachCell<4>(*this, threaded, [](float& c) {
            if (c < 0.0f) c = -c;
        });
        break;
    default: break;
    }
    return 0;
}

int KSVGrid::ClampInPlace(float limitA, float limitB)
{
    if (!cells) return ksverr::kInvalidState;
    const float lo = limitA < limitB ? limitA : limitB;
    const float hi = limitB < limitA ? limitA : limitB;
    // The bounds take the cell type once; cells compare with the converted
    // bounds (half cells by their float values), so a NaN cell stays.
    ForDepth(bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        const typename C::T l = C::Store(lo), h = C::Store(hi);
        const float lf = C::Read(l), hf = C::Read(h);
        EachCell<decltype(D)::value>(*this, IsThreaded(), [=](typename C::T& c) {
            const float v = C::Read(c);
            if (lf > v)
                c = l;
            else if (hf < v)
                c = h;
        });
    });
    return 0;
}
