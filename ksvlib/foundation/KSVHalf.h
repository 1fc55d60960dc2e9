#pragma once
// 16-bit float in binary16 layout. Half to float is one table load;
// float to half takes a 512-entry exponent table for the common case.
#include <array>
#include <cstdint>
#include <cstring>

struct KSVHalf
{
    uint16_t bits;

    KSVHalf() = default;
    inline KSVHalf(float f);

    // Raw bit pattern in, no conversion.
    static KSVHalf FromBits(uint16_t b)
    {
        KSVHalf h;
        h.bits = b;
        return h;
    }
    float ToFloat() const { return ksv_toFloat[bits]; }

    static int16_t convert(int i);
    static float overflow();

    // Compiled-in, read-only; safe to read from any thread.
    static const std::array<float, 65536> ksv_toFloat;
    static const std::array<uint16_t, 512> ksv_eLut;
};

static_assert(sizeof(KSVHalf) == 2, "KSVHalf must be one 16-bit word");

namespace ksvhalf {

// n halves (raw bits) to floats, bit for bit what the table gives (NaN
// payloads kept, signalling NaNs not quieted); vector instructions where the
// processor has them.
void ToFloats(const uint16_t* src, float* dst, int64_t n);

}  // namespace ksvhalf

inline KSVHalf::KSVHalf(float f)
{
    if (f == 0.0f) {  // both zeros become +0
        bits = 0;
        return;
    }
    uint32_t i;
    std::memcpy(&i, &f, 4);
    const uint16_t e = ksv_eLut[(i >> 23) & 0x1FF];
    if (e != 0)
        bits = static_cast<uint16_t>(e + (((i & 0x7FFFFF) + 0x1000) >> 13));
    else
        bits = static_cast<uint16_t>(convert(static_cast<int>(i)));
}
