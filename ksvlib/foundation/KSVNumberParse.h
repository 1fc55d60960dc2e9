#pragma once
// Decimal numbers read from text exactly as the C library's strtod reads them
// in the C locale (same value, same end), fast for the plain decimals files
// are full of. Readers that convert with atof and store floats take
// (float)ParseDouble: rounded to double first, then to float, as atof into a
// float variable does (rounding once to float can differ in the last bit).
//
// The text must stay readable for 8 bytes past the number's last character
// (the fast road loads digits eight at a time); any byte that cannot belong
// to the number ends it, a zero byte included.
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the eight-digit load reads the first character lowest");

namespace ksvnum {

// strtod in the C locale, whatever locale the process runs in; *end is set
// behind the number (to s when there is none, with a result of 0).
double StrtodC(const char* s, const char** end);

namespace detail {

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10u; }

// The digits at s, up to eight of them: their count in *count and their
// value (a run of eight may go on). One load of eight bytes.
__attribute__((always_inline)) inline uint32_t DigitRun(const char* s, int* count)
{
    uint64_t w;
    std::memcpy(&w, s, 8);
    const uint64_t x = w ^ 0x3030303030303030ull;  // digits become 0..9
    // A byte that is no digit has its high nibble set after adding 6 (or
    // before); a carry out of such a byte only reaches later characters.
    const uint64_t other = (x | (x + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
    const int n = other ? __builtin_ctzll(other) >> 3 : 8;
    *count = n;
    if (n == 0) return 0;
    // The n digits at the high end, zeros before them: an eight-digit number
    // whose first character is the most significant.
    uint64_t v = x << (8 * (8 - n));
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    return static_cast<uint32_t>(v);
}

constexpr uint64_t kPow10Int[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace detail

// Every decimal form, digit runs of any length and exponents; the rest goes
// to the C library.
inline double ParseDoubleGeneral(const char* s, const char** end)
{
    using detail::IsDigit;
    const char* p = s;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // Hexadecimal, infinities, NaNs and anything unusual: the C library.
    if (!IsDigit(*p) && !(*p == '.' && IsDigit(p[1]))) return StrtodC(s, end);
    if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) return StrtodC(s, end);

    uint64_t m = 0;
    int digits = 0;    // digits in m, counted from its first non-zero run (at least the significant ones)
    int exponent = 0;  // m x 10^exponent
    bool inexact = false;
    // Runs of up to eight digits at once while m has room; then one by one.
    auto absorb = [&](bool fraction) {
        for (;;) {
            int n;
            const uint32_t run = detail::DigitRun(p, &n);
            if (n == 0 || digits + n > 19) break;
            m = m * detail::kPow10Int[n] + run;
            digits = m ? digits + n : 0;
            if (fraction) exponent -= n;
            p += n;
            if (n < 8) return;
        }
        for (; IsDigit(*p); ++p) {
            if (digits < 19) {
                m = m * 10 + static_cast<unsigned>(*p - '0');
                if (m) ++digits;
                if (fraction) --exponent;
            } else {
                if (!fraction) ++exponent;
                inexact |= *p != '0';
            }
        }
    };
    absorb(false);
    if (*p == '.') {
        ++p;
        absorb(true);
    }
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        const bool negExp = *q == '-';
        if (*q == '-' || *q == '+') ++q;
        if (IsDigit(*q)) {
            int e = 0;
            for (; IsDigit(*q); ++q)
                if (e < 100000) e = e * 10 + (*q - '0');
            exponent += negExp ? -e : e;
            p = q;
        }
    }
    if (m == 0) {
        *end = p;
        return negative ? -0.0 : 0.0;
    }
    // Clinger's road: m and 10^|exponent| are exact doubles, so one IEEE
    // multiplication or division rounds correctly, as strtod does.
    if (!inexact && m <= (uint64_t(1) << 53)) {
        double v = static_cast<double>(m);
        bool exact = true;
        if (exponent >= 0 && exponent <= 22) {
            v *= detail::kPow10[exponent];
        } else if (exponent < 0 && exponent >= -22) {
            v /= detail::kPow10[-exponent];
        } else if (exponent > 22 && exponent <= 22 + 15) {
            // Move the excess into the mantissa while it stays exact.
            const uint64_t scale = static_cast<uint64_t>(detail::kPow10[exponent - 22]);
            if (m <= (uint64_t(1) << 53) / scale) v = static_cast<double>(m * scale) * 1e22;
            else exact = false;
        } else {
            exact = false;
        }
        if (exact) {
            *end = p;
            return negative ? -v : v;
        }
    }
    return StrtodC(s, end);
}

// The usual decimal of files, [sign] digits [. digits] with fewer than eight
// digits on either side and no exponent, read with two eight-byte loads;
// everything else goes the general way.
__attribute__((always_inline)) inline double ParseDouble(const char* s, const char** end)
{
    const char* p = s;
    const bool negative = *p == '-';
    p += (*p == '-') | (*p == '+');
    // The integer part is short in most files: a single digit at once, else
    // digit by digit up to three, then eight at a time.
    uint64_t m = static_cast<unsigned char>(p[0] - '0');
    int n1 = 1;
    if (m > 9 || detail::IsDigit(p[1])) {
        m = 0;
        n1 = 0;
        while (n1 < 3 && detail::IsDigit(p[n1])) {
            m = m * 10 + static_cast<unsigned>(p[n1] - '0');
            ++n1;
        }
        if (n1 == 3 && detail::IsDigit(p[3])) {
            m = detail::DigitRun(p, &n1);
        }
    }
    p += n1;
    int n2 = 0;
    if (*p == '.') {
        const uint32_t fraction = detail::DigitRun(p + 1, &n2);
        m = m * detail::kPow10Int[n2] + fraction;
        p += 1 + n2;
    }
    // Hexadecimal ("0x"), exponents, long runs and no digits at all; one
    // branch for all of them.
    const unsigned next = static_cast<unsigned char>(*p) | 0x20u;
    if ((n1 == 8) | (n2 == 8) | (n1 + n2 == 0) | (next == 'e') | (next == 'x')) return ParseDoubleGeneral(s, end);
    // m < 10^14 and 10^n2 are exact doubles: one division rounds as strtod does.
    const double v = static_cast<double>(m) / detail::kPow10[n2];
    *end = p;
    return negative ? -v : v;
}

// (float) of the double strtod reads: the value an atof stored in a float has.
__attribute__((always_inline)) inline float ParseFloatAsAtof(const char* s, const char** end)
{
    return static_cast<float>(ParseDouble(s, end));
}

#if KSV_X86_TARGETS

namespace detail {

// The number behind its sign at p when it has the usual shape of files: one
// to three digits and a point. True with those digits' value in *whole and
// *fraction at the first byte behind the point.
__attribute__((always_inline)) inline bool WholePart(const char* p, uint64_t* whole, const char** fraction)
{
    const unsigned d0 = static_cast<unsigned char>(p[0] - '0');
    if (p[1] == '.') {
        *whole = d0;
        *fraction = p + 2;
        return d0 < 10;
    }
    const unsigned d1 = static_cast<unsigned char>(p[1] - '0');
    if (p[2] == '.') {
        *whole = d0 * 10 + d1;
        *fraction = p + 3;
        return (d0 < 10) & (d1 < 10);
    }
    const unsigned d2 = static_cast<unsigned char>(p[2] - '0');
    *whole = d0 * 100 + d1 * 10 + d2;
    *fraction = p + 4;
    return (p[3] == '.') & (d0 < 10) & (d1 < 10) & (d2 < 10);
}

}  // namespace detail

// Three numbers of the usual shapes of files at once, for processors with
// AVX2: [sign] one to three digits and a point, then up to seven digits,
// ended by anything but a digit or an exponent. True with the low three
// lanes of *out set to ParseFloatAsAtof's floats (the fourth 0) when all
// three have such a shape; false (out unspecified) otherwise. Each number's eight bytes behind its point sit in
// a 64-bit lane; its fraction digits fill an eight-digit integer from the
// left, so whole * 10^8 + that integer is the number times 10^8, below 10^11
// and an exact double: one division by 10^8 gives the correctly rounded
// double strtod gives. The text must stay readable for 13 bytes from each
// start.
KSV_TARGET_AVX2 inline bool ParseUsualFloats3Vec(const char* s0, const char* s1, const char* s2,
                                                 __m128* out)
{
    const int neg0 = *s0 == '-', neg1 = *s1 == '-', neg2 = *s2 == '-';
    uint64_t w0, w1, w2;
    const char *f0, *f1, *f2;
    // All three read before one branch.
    const int shapes = static_cast<int>(detail::WholePart(s0 + (neg0 | (*s0 == '+')), &w0, &f0)) &
                       static_cast<int>(detail::WholePart(s1 + (neg1 | (*s1 == '+')), &w1, &f1)) &
                       static_cast<int>(detail::WholePart(s2 + (neg2 | (*s2 == '+')), &w2, &f2));
    if (!shapes) return false;
    // Lanes: the bytes behind the three points, and a fourth of zeros (no
    // digit, so it reads as an empty fraction).
    const __m128i lo = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f0)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(f1)));
    const __m256i run = _mm256_inserti128_si256(_mm256_castsi128_si256(lo),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(f2)), 1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i x = _mm256_sub_epi8(run, _mm256_set1_epi8('0'));
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(9)), x);
    // The first byte that is no digit (its lowest bit), and the bytes before it.
    const __m256i other = _mm256_andnot_si256(digit, _mm256_set1_epi8(-1));
    const __m256i first = _mm256_and_si256(other, _mm256_sub_epi64(zero, other));
    const __m256i before = _mm256_sub_epi64(first, _mm256_set1_epi64x(1));
    const __m256i ender = _mm256_sub_epi64(_mm256_slli_epi64(first, 8), first);  // that byte
    const __m256i exponent = _mm256_cmpeq_epi8(_mm256_or_si256(run, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('e'));
    // Unusual: eight digits (no end in the lane), or an exponent behind them.
    const __m256i bad = _mm256_or_si256(_mm256_cmpeq_epi64(first, zero), _mm256_and_si256(exponent, ender));
    if (!_mm256_testz_si256(bad, bad)) return false;
    // Eight digits to an integer: pairs, fours, then the two fours.
    const __m256i digits = _mm256_and_si256(x, before);
    const __m256i pairs = _mm256_maddubs_epi16(digits, _mm256_set1_epi16(0x010A));
    const __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00010064));
    const __m256i fraction =
        _mm256_add_epi64(_mm256_mul_epu32(fours, _mm256_set1_epi64x(10000)), _mm256_srli_epi64(fours, 32));
    const __m256i whole = _mm256_setr_epi64x(static_cast<long long>(w0), static_cast<long long>(w1),
                                             static_cast<long long>(w2), 0);
    const __m256i scaled = _mm256_add_epi64(_mm256_mul_epu32(whole, _mm256_set1_epi64x(100000000)), fraction);
    // Integers below 2^52 to doubles: placed in the mantissa of 2^52, which
    // is then taken away (exact).
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000ll);
    const __m256d m = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(scaled, magic)), _mm256_castsi256_pd(magic));
    const __m256d v = _mm256_div_pd(m, _mm256_set1_pd(1e8));
    const __m256d sign = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_setr_epi64x(neg0, neg1, neg2, 0), 63));
    *out = _mm256_cvtpd_ps(_mm256_or_pd(v, sign));
    return true;
}
#endif

}  // namespace ksvnum
