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

#if defined(__x86_64__) && defined(__GNUC__)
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

#if defined(__x86_64__) && defined(__GNUC__)
#define KSV_NUMBER_PARSE_WIDE 1

namespace detail {

// Per count w of digits before the point (1..3): the byte shuffle that puts
// those digits and the bytes behind the point in the low nine bytes of a
// lane (zeros above), and the mask of the w integer digits there.
struct PointRows
{
    unsigned char gather[4][16];
    unsigned char whole[4][16];
};

constexpr PointRows MakePointRows()
{
    PointRows r{};
    for (int w = 0; w < 4; ++w)
        for (int j = 0; j < 16; ++j) {
            r.gather[w][j] = static_cast<unsigned char>(j > 8 ? 0x80 : j < w ? j : j + 1);
            r.whole[w][j] = static_cast<unsigned char>(j < w ? 0xFF : 0);
        }
    return r;
}

constexpr PointRows kPointRows = MakePointRows();

// ParseUsualFloats3Wide for the numbers behind their signs at p0..p2, with
// w0..w2 digits before their points (when they have the shapes).
__attribute__((target("avx2"), always_inline)) inline bool ParseUsualFloats3At(const char* p0, const char* p1,
                                                                               const char* p2, int w0, int w1, int w2,
                                                                               int neg0, int neg1, int neg2, float* out)
{
    const bool points = (p0[w0] == '.') & (p1[w1] == '.') & (p2[w2] == '.');
    // Lanes of 128 bits: the first two numbers, then the third twice.
    const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p1), reinterpret_cast<const __m128i*>(p0));
    const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p2)));
    const PointRows& rows = kPointRows;
    const __m256i gather[2] = {
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rows.gather[w1]),
                            reinterpret_cast<const __m128i*>(rows.gather[w0])),
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows.gather[w2])))};
    const __m256i whole[2] = {
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rows.whole[w1]),
                            reinterpret_cast<const __m128i*>(rows.whole[w0])),
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows.whole[w2])))};
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi64x(1);
    const __m256i lowLanes = _mm256_setr_epi64x(-1, 0, -1, 0);
    __m256i value[2], bad = zero;
    for (int h = 0; h < 2; ++h) {
        // Per lane, its low eight bytes: the digits before the point and the
        // bytes behind it; byte 8 the one behind those, the rest zeros.
        const __m256i run = _mm256_shuffle_epi8(h == 0 ? a : b, gather[h]);
        const __m256i x = _mm256_sub_epi8(run, _mm256_set1_epi8('0'));
        const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(9)), x);
        // The first byte that is no digit (its lowest bit), and the bytes before it.
        const __m256i other = _mm256_andnot_si256(digit, _mm256_set1_epi8(-1));
        const __m256i first = _mm256_and_si256(other, _mm256_sub_epi64(zero, other));
        const __m256i before = _mm256_sub_epi64(first, one);
        const __m256i ender = _mm256_sub_epi64(_mm256_slli_epi64(first, 8), first);  // that byte
        const __m256i exponent = _mm256_cmpeq_epi8(_mm256_or_si256(run, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('e'));
        // Unusual: a byte before the point that is no digit, an exponent
        // behind the digits, or eight digits and byte 8 a digit or exponent.
        const __m256i goesOn = _mm256_srli_si256(_mm256_or_si256(digit, exponent), 8);
        bad = _mm256_or_si256(bad, _mm256_and_si256(first, whole[h]));
        bad = _mm256_or_si256(bad, _mm256_and_si256(exponent, ender));
        bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_cmpeq_epi64(first, zero),
                                                    _mm256_and_si256(goesOn, _mm256_set1_epi64x(0xFF))));
        // Eight digits to an integer: pairs, fours, then the two fours.
        const __m256i digits = _mm256_and_si256(x, before);
        const __m256i pairs = _mm256_maddubs_epi16(digits, _mm256_set1_epi16(0x010A));
        const __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00010064));
        value[h] = _mm256_add_epi64(_mm256_mul_epu32(fours, _mm256_set1_epi64x(10000)), _mm256_srli_epi64(fours, 32));
    }
    if (!points || !_mm256_testz_si256(bad, lowLanes)) return false;
    // Integers below 2^52 to doubles: placed in the mantissa of 2^52, which
    // is then taken away (exact).
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000ll);
    const __m256d lift = _mm256_castsi256_pd(magic);
    const __m256d d0 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(value[0], magic)), lift);
    const __m256d d1 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(value[1], magic)), lift);
    // (first, third, second, third) -> first, second, third.
    const __m256d m = _mm256_permute4x64_pd(_mm256_unpacklo_pd(d0, d1), 0xD8);
    const __m256d v = _mm256_div_pd(m, _mm256_setr_pd(kPow10[8 - w0], kPow10[8 - w1], kPow10[8 - w2], 1.0));
    const __m256d sign = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_setr_epi64x(neg0, neg1, neg2, 0), 63));
    const __m128 f = _mm256_cvtpd_ps(_mm256_or_pd(v, sign));
    _mm_storel_pi(reinterpret_cast<__m64*>(out), f);
    out[2] = _mm_cvtss_f32(_mm_movehl_ps(f, f));
    return true;
}

// ParseUsualFloats3At with the points found first, kept out of line so the
// loops that inline the one-digit road stay small.
__attribute__((target("avx2"), noinline)) inline bool ParseUsualFloats3Points(const char* p0, const char* p1,
                                                                             const char* p2, int neg0, int neg1,
                                                                             int neg2, float* out)
{
    // The point behind the first, second or third byte.
    auto wholeDigits = [](const char* p) {
        const int notFirst = p[1] != '.';
        return 1 + notFirst + (notFirst & (p[2] != '.'));
    };
    return ParseUsualFloats3At(p0, p1, p2, wholeDigits(p0), wholeDigits(p1), wholeDigits(p2), neg0, neg1, neg2, out);
}

}  // namespace detail

// Three numbers of the usual shapes of files at once, for processors with
// AVX2: [sign] one to three digits and a point, then digits (eight digits in
// all at most), ended by anything but a digit or an exponent. True with out[0..2]
// set to ParseFloatAsAtof's floats when all three have such a shape; false
// (out unspecified) otherwise. The digits of each fill an eight-digit
// integer from the left, m * 10^(8 - whole digits - fraction digits), and a
// division by 10^(8 - whole digits) gives the same correctly rounded double
// as m / 10^(fraction digits). The text must stay readable for 17 bytes from
// each start.
__attribute__((target("avx2"))) inline bool ParseUsualFloats3Wide(const char* s0, const char* s1, const char* s2,
                                                                  float* out)
{
    const int neg0 = *s0 == '-', neg1 = *s1 == '-', neg2 = *s2 == '-';
    const char* const p0 = s0 + (neg0 | (*s0 == '+'));
    const char* const p1 = s1 + (neg1 | (*s1 == '+'));
    const char* const p2 = s2 + (neg2 | (*s2 == '+'));
    // One digit before each point, the most usual, with the rows known at
    // once.
    if ((p0[1] == '.') & (p1[1] == '.') & (p2[1] == '.'))
        return detail::ParseUsualFloats3At(p0, p1, p2, 1, 1, 1, neg0, neg1, neg2, out);
    return detail::ParseUsualFloats3Points(p0, p1, p2, neg0, neg1, neg2, out);
}
#endif

}  // namespace ksvnum
