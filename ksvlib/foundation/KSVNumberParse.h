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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the eight-digit load reads the first character lowest");

namespace ksvnum {

// strtod in the C locale, whatever locale the process runs in; *end is set
// behind the number (to s when there is none, with a result of 0).
double StrtodC(const char* s, const char** end);

namespace detail {

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10u; }

// The digits at s, up to eight of them: their count in *count and their
// value (a run of eight may go on). One load of eight bytes.
inline uint32_t DigitRun(const char* s, int* count)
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

}  // namespace ksvnum
