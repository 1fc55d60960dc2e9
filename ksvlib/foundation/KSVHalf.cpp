/*
 * Converts between 16-bit float bit patterns and floats. Half to float is a lookup in a table
 * built at compile time. Float to half uses the exponent table where it can and convert for every
 * other case. ToFloats converts whole arrays, eight values at a time with the processor's half
 * conversion when the AVX road is available, and by table otherwise.
 */
#include "ksvlib/foundation/KSVHalf.h"

#include <cstdint>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

namespace {

constexpr float HalfBitsToFloat(uint32_t h)
{
    const uint32_t s = (h & 0x8000u) << 16;
    const uint32_t e = (h >> 10) & 0x1Fu;
    const uint32_t m = h & 0x3FFu;
    uint32_t b = 0;
    if (e == 0) {
        if (m == 0) {
            b = s;
        } else {
            const float v = static_cast<float>(m) * (1.0f / 16777216.0f);  // m * 2^-24, exact
            b = __builtin_bit_cast(uint32_t, v) | s;
        }
    } else if (e == 31) {
        b = s | 0x7F800000u | (m << 13);  // payload kept, not quieted
    } else {
        // Rebias from 15 to 127: 0x3C00 has e=15, so the float exponent is 127 and the result is
        // 1.0f.
        b = s | ((e + 112u) << 23) | (m << 13);
    }
    return __builtin_bit_cast(float, b);
}

constexpr std::array<float, 65536> MakeToFloat()
{
    std::array<float, 65536> t{};
    for (uint32_t i = 0; i < 65536; ++i) t[i] = HalfBitsToFloat(i);
    return t;
}

constexpr std::array<uint16_t, 512> MakeELut()
{
    std::array<uint16_t, 512> t{};
    for (int i = 0; i < 512; ++i) {
        // i holds a float's sign and exponent bits, and e is the matching half exponent. Entries
        // outside 1..29 stay zero, which sends the constructor to convert: exponent 30 could round
        // up into infinity, and the rest are subnormal, zero, infinite or NaN.
        const int e = (i & 0xFF) - 112;
        if (e > 0 && e < 30) t[i] = static_cast<uint16_t>((e << 10) | ((i & 0x100) ? 0x8000 : 0));
    }
    return t;
}

}  // namespace

// Constant-initialised: the tables sit in read-only data, no start-up code.
const std::array<float, 65536> KSVHalf::ksv_toFloat = MakeToFloat();
const std::array<uint16_t, 512> KSVHalf::ksv_eLut = MakeELut();

int16_t KSVHalf::convert(int i)
{
    const uint32_t u = static_cast<uint32_t>(i);
    const int s = (i >> 16) & 0x8000;
    int e = static_cast<int>((u >> 23) & 0xFF) - 112;
    int m = static_cast<int>(u & 0x7FFFFF);

    // The result is subnormal or zero. Below -10 even rounding cannot reach the smallest half, so
    // only the sign stays. Adding a plus the kept low bit b rounds to nearest, ties to even.
    if (e <= 0) {
        if (e < -10) return static_cast<int16_t>(s);
        m |= 0x800000;
        const int t = 14 - e;
        const int a = (1 << (t - 1)) - 1;
        const int b = (m >> t) & 1;
        return static_cast<int16_t>(s | ((m + a + b) >> t));
    }
    if (e == 143) {
        if (m == 0) return static_cast<int16_t>(s | 0x7C00);
        m >>= 13;
        // The NaN payload is cut to ten bits; if it vanishes, it is set to 1 so the value stays a
        // NaN.
        return static_cast<int16_t>(s | 0x7C00 | m | (m == 0 ? 1 : 0));
    }
    // Rounds to nearest even on the 13 dropped bits. A carry out of the mantissa moves to the next
    // exponent: an all-ones mantissa becomes 0 with e+1.
    m = m + 0xFFF + ((m >> 13) & 1);
    if (m & 0x800000) {
        m = 0;
        e += 1;
    }
    if (e > 30) {
        (void)overflow();
        return static_cast<int16_t>(s | 0x7C00);
    }
    return static_cast<int16_t>(s | (e << 10) | (m >> 13));
}

float KSVHalf::overflow()
{
    // volatile: every multiplication must really run so the overflow flag is raised.
    volatile float f = 1e10f;
    for (int n = 0; n < 10; ++n) f = f * f;
    return f;
}

namespace ksvhalf {

namespace {

void ToFloatsTable(const uint16_t* src, float* dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) dst[i] = KSVHalf::ksv_toFloat[src[i]];
}

#if KSV_X86_TARGETS
// The conversion instruction is exact for every finite half and infinity, and
// reads subnormal halves as they are whatever the denormal mode; only NaNs
// differ (it quiets signalling ones), so groups holding exponent 31 take the table.
KSV_TARGET_AVX void ToFloatsF16C(const uint16_t* src, float* dst, int64_t n)
{
    const __m128i expMask = _mm_set1_epi16(0x7C00);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // Any lane with exponent 31 sends the whole group to the table.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(h, expMask), expMask)) != 0) {
            ToFloatsTable(src + i, dst + i, 8);
            continue;
        }
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    // The tail of fewer than eight values also goes through the table.
    ToFloatsTable(src + i, dst + i, n - i);
}

#endif

}  // namespace

void ToFloats(const uint16_t* src, float* dst, int64_t n)
{
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx)) {
        ToFloatsF16C(src, dst, n);
        return;
    }
#endif
    ToFloatsTable(src, dst, n);
}

}  // namespace ksvhalf
