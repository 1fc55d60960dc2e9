#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "ksvlib/foundation/KSVHalf.h"

namespace {

float FromBits(uint32_t b)
{
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

struct FloatToHalfCase
{
    uint32_t floatBits;
    uint16_t half;
    bool overflowFlag;
};

TEST(KSVHalf, FloatToHalfRounding)
{
    const FloatToHalfCase cases[] = {
        {Bits(0.0f), 0x0000, false},
        {Bits(-0.0f), 0x0000, false},
        {Bits(1.0f), 0x3C00, false},
        {Bits(-2.0f), 0xC000, false},
        {0x3F801000, 0x3C01, false},            // 1 + 2^-11: tie rounded away from zero
        {0x3F803000, 0x3C02, false},            // 1 + 3*2^-11
        {Bits(2049.0f), 0x6801, false},
        {Bits(32784.0f), 0x7800, false},        // tie at exponent 30: to even
        {Bits(65504.0f), 0x7BFF, false},
        {Bits(65519.0f), 0x7BFF, false},
        {Bits(65520.0f), 0x7C00, true},
        {Bits(1e10f), 0x7C00, true},
        {Bits(INFINITY), 0x7C00, false},
        {Bits(-INFINITY), 0xFC00, false},
        {0x7FC00000, 0x7E00, false},
        {0x7F800001, 0x7C01, false},
        {0xFF802000, 0xFC01, false},
        {Bits(std::ldexp(1.0f, -25)), 0x0000, false},
        {Bits(std::ldexp(1.0f, -25)) + 1, 0x0001, false},
        {Bits(std::ldexp(1.0f, -24)), 0x0001, false},
        {Bits(6.1e-5f), 0x03FF, false},
        {Bits(-1e-10f), 0x8000, false},
    };
    for (const auto& c : cases) {
        std::feclearexcept(FE_OVERFLOW);
        KSVHalf h(FromBits(c.floatBits));
        EXPECT_EQ(h.bits, c.half) << std::hex << "float bits 0x" << c.floatBits;
        EXPECT_EQ(std::fetestexcept(FE_OVERFLOW) != 0, c.overflowFlag) << std::hex << "float bits 0x" << c.floatBits;
    }
}

TEST(KSVHalf, HalfToFloatTable)
{
    const struct
    {
        uint16_t half;
        uint32_t floatBits;
    } cases[] = {
        {0x8000, 0x80000000}, {0x0001, Bits(std::ldexp(1.0f, -24))}, {0x03FF, Bits(1023.0f * std::ldexp(1.0f, -24))},
        {0x0400, Bits(std::ldexp(1.0f, -14))}, {0x7BFF, Bits(65504.0f)}, {0x7C00, 0x7F800000},
        {0xFC00, 0xFF800000}, {0x7E00, 0x7FC00000}, {0x7C01, 0x7F802000},
    };
    for (const auto& c : cases) EXPECT_EQ(Bits(KSVHalf::ksv_toFloat[c.half]), c.floatBits) << std::hex << c.half;
}

TEST(KSVHalf, ExponentTableShape)
{
    int nonZero = 0;
    for (int i = 0; i < 512; ++i)
        if (KSVHalf::ksv_eLut[i]) ++nonZero;
    EXPECT_EQ(nonZero, 58);
    EXPECT_EQ(KSVHalf::ksv_eLut[113], 0x0400);
    EXPECT_EQ(KSVHalf::ksv_eLut[141], 0x7400);
    EXPECT_EQ(KSVHalf::ksv_eLut[369], 0x8400);
    EXPECT_EQ(KSVHalf::ksv_eLut[397], 0xF400);
}

// Every finite half survives half -> float -> half; convert agrees with the
// fast path wherever the fast path is exact (no ties).
TEST(KSVHalf, RoundTripEveryHalf)
{
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = KSVHalf::ksv_toFloat[h];
        if (std::isnan(f)) continue;
        const uint16_t expect = (h == 0x8000) ? 0 : static_cast<uint16_t>(h);
        EXPECT_EQ(KSVHalf(f).bits, expect) << std::hex << h;
        if (h != 0x8000) {
            EXPECT_EQ(static_cast<uint16_t>(KSVHalf::convert(static_cast<int>(Bits(f)))), h);
        }
    }
}

TEST(KSVHalf, ConvertRoundsTiesToEven)
{
    // 1 + 2^-11 is a tie: convert gives the even neighbour, the constructor rounds up.
    EXPECT_EQ(static_cast<uint16_t>(KSVHalf::convert(0x3F801000)), 0x3C00);
    EXPECT_EQ(static_cast<uint16_t>(KSVHalf::convert(static_cast<int>(0x80000000u))), 0x8000);
}

// The bulk conversion gives the table's bits for every half (NaN payloads and
// signalling NaNs kept), at any start and length, also with denormals
// flushed by the floating-point mode.
TEST(KSVHalf, BulkConversionEqualsTheTable)
{
    std::vector<uint16_t> all(65536 + 16);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i * 40503u);  // every value, shuffled
    for (uint32_t h = 0; h < 65536; ++h) all[h] = static_cast<uint16_t>(h);
    const auto check = [&](const char* mode) {
        for (size_t start : {size_t(0), size_t(3)})
            for (size_t n : {size_t(0), size_t(7), size_t(9), all.size() - start}) {
                std::vector<float> out(n + 1, -7.0f);
                ksvhalf::ToFloats(all.data() + start, out.data(), static_cast<int64_t>(n));
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(Bits(out[i]), Bits(KSVHalf::ksv_toFloat[all[start + i]]))
                        << mode << " half " << std::hex << all[start + i];
                ASSERT_EQ(out[n], -7.0f) << mode;  // nothing written past n
            }
    };
    check("default");
#if defined(__SSE__)
    const unsigned csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040);  // flush denormals to zero, and read them as zero
    check("flush");
    _mm_setcsr(csr);
#endif
}

}  // namespace
