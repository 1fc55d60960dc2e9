// The fast number reader against the C library's strtod: the same double
// (so the same float after the cast), the same end, for every token.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVNumberParse.h"
#include "ksvlib/foundation/KSVPlatform.h"

namespace {

uint64_t Bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Compares one token; false (with a message) on any difference.
::testing::AssertionResult SameAsStrtod(const std::string& token)
{
    char buf[512] = {};  // the token, a zero byte and room to read past it
    if (token.size() + 16 > sizeof buf) return ::testing::AssertionFailure() << "token too long for the test";
    std::memcpy(buf, token.data(), token.size());
    char* libEnd = nullptr;
    const double lib = std::strtod(buf, &libEnd);
    const char* end = nullptr;
    const double ours = ksvnum::ParseDouble(buf, &end);
    if (Bits(ours) != Bits(lib) && !(std::isnan(ours) && std::isnan(lib)))
        return ::testing::AssertionFailure() << token << ": " << ours << " vs strtod " << lib;
    if (end != libEnd)
        return ::testing::AssertionFailure() << token << ": end " << (end - buf) << " vs " << (libEnd - buf);
    const float f = ksvnum::ParseFloatAsAtof(buf, &end);
    if (Bits(f) != Bits(static_cast<float>(lib)) && !std::isnan(f))
        return ::testing::AssertionFailure() << token << ": float differs";
    return ::testing::AssertionSuccess();
}

TEST(NumberParse, EdgeTokens)
{
    const char* tokens[] = {
        "0", "-0", "+0", "0.0", "-0.000", "00000000000000000000001", "1", "+1.5", "-1.5", ".5", "-.5", "5.", "5.e3",
        "1e5", "1E-5", "1e+5", "1e", "1e+", "1e-x", "1.5x", "2/3/4", "12345678", "123456789", "1234567890123456789",
        "12345678901234567890", "9007199254740992", "9007199254740993", "18446744073709551616",
        "0.000000000000000000000000001", "1e22", "1e23", "1e37", "1e38", "3.4028235e38", "3.4028236e38", "1e39",
        "1e308", "1e309", "1e-307", "1e-320", "1e-400", "4.9e-324", "2.4703282292062327e-324",
        "1.17549435e-38", "1.4e-45", "7e-46", "0x1.8p1", "0X10", "0x", "-0x1p-2", "0x.8", "inf", "-Infinity",
        "INF", "nan", "-nan(123)", "", ".", "-.", "+", "-", "e5", "x", "-", "1.0000000000000000000000000001",
        "0.30000000000000004", "123.456e-2", "99999999999999999999e-20", "1e-22", "1e-23",
        // Halfway between two floats, and just either side.
        "1.00000005960464477539062", "1.00000005960464477539063", "1.0000000596046447753906249",
        "16777217", "16777216.5", "16777217.000000001", "33554435",
    };
    for (const char* t : tokens) EXPECT_TRUE(SameAsStrtod(t));
}

// Millions of random tokens: printed doubles of every length, raw digit runs
// with points and exponents, and decimals at and around the midpoint of two
// neighbouring floats (where rounding to double first, then to float, matters).
TEST(NumberParse, RandomTokensMatchStrtod)
{
    std::mt19937_64 rng(20240611);
    char buf[128];
    int failures = 0;
    auto check = [&](const std::string& t) {
        if (failures < 10 && !SameAsStrtod(t)) {
            ADD_FAILURE() << SameAsStrtod(t).message();
            ++failures;
        }
    };
    std::uniform_int_distribution<int> prec(0, 24), expo(-45, 45), len(1, 30), digit(0, 9);
    for (int i = 0; i < 700000; ++i) {
        // A double of any magnitude in fixed or exponent form, 0 to 24 digits.
        const double d = std::ldexp(std::generate_canonical<double, 53>(rng), expo(rng) * 2) * (i & 1 ? -1 : 1);
        std::snprintf(buf, sizeof buf, (i % 3) ? "%.*f" : "%.*e", prec(rng), d);
        check(buf);
    }
    for (int i = 0; i < 700000; ++i) {
        // Raw digit runs up to 30 long with a point somewhere and an optional exponent.
        const int n = len(rng);
        std::string t;
        const int point = static_cast<int>(rng() % (n + 2));
        for (int k = 0; k < n; ++k) {
            if (k == point) t += '.';
            t += static_cast<char>('0' + digit(rng));
        }
        if (rng() % 3 == 0) t += "e" + std::to_string(expo(rng));
        check(t);
    }
    for (int i = 0; i < 600000; ++i) {
        // The exact midpoint of two neighbouring floats (a double), printed in
        // full, cut short, and nudged by one unit in a far digit.
        const float f = std::ldexp(static_cast<float>(std::generate_canonical<double, 53>(rng)), expo(rng));
        const double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
        std::snprintf(buf, sizeof buf, "%.*g", 9 + static_cast<int>(rng() % 40), mid);
        std::string t = buf;
        check(t);
        if (t.find('e') == std::string::npos && t.find('.') != std::string::npos) {
            check(t + "1");
            t.back() = t.back() == '0' ? '1' : static_cast<char>(t.back() - 1);
            check(t);
        }
    }
    EXPECT_EQ(failures, 0);
}

#if KSV_X86_TARGETS
// The three-at-once reader of the usual shapes: for triples of tokens of
// those shapes and near them (signs, zeros, none to four digits before the
// point, none to eight behind, a missing point, exponents, other bytes
// behind), true exactly when all three have such a shape, then the same
// floats as the one-by-one reader and strtod.
TEST(NumberParse, ThreeUsualNumbersAtOnceMatchOneByOne)
{
    if (!ksvcpu::AtLeast(ksvcpu::kAvx2)) GTEST_SKIP() << "below the AVX2 level";
    std::mt19937_64 rng(20240612);
    auto token = [&](bool* usual) {
        std::string t;
        const unsigned sign = rng() % 4;
        if (sign == 1) t += '-';
        if (sign == 2 && rng() % 4 == 0) t += '+';
        const int whole = rng() % 4 == 0 ? static_cast<int>(rng() % 5) : 1;
        for (int i = 0; i < whole; ++i) t += static_cast<char>('0' + rng() % 10);
        const bool point = rng() % 16 != 0;
        if (point) t += '.';
        const int decimals = rng() % 3 == 0 ? static_cast<int>(rng() % 9) : 6;
        for (int i = 0; i < decimals; ++i) t += static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10));
        static const char* const tails[] = {"", "", "", "e3", "E-2", "e", "x", "/", "..", "-"};
        const std::string tail = rng() % 8 == 0 ? tails[rng() % 10] : "";
        t += tail;
        // The shape read off the token: [sign] one to three digits, '.',
        // up to seven digits, then no digit or exponent.
        const size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
        size_t w = 0;
        while (i + w < t.size() && t[i + w] >= '0' && t[i + w] <= '9') ++w;
        size_t k = i + w + 1;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
        const char next = k < t.size() ? static_cast<char>(t[k] | 0x20) : ' ';
        *usual = w >= 1 && w <= 3 && i + w < t.size() && t[i + w] == '.' && k - (i + w + 1) <= 7 && next != 'e';
        return t;
    };
    int failures = 0, usualTriples = 0;
    for (int i = 0; i < 300000 && failures < 10; ++i) {
        std::string text;
        size_t at[3];
        bool usual[3];
        for (int k = 0; k < 3; ++k) {
            at[k] = text.size();
            text += token(&usual[k]);
            text += rng() % 2 ? " " : "\n";
        }
        text.append(32, '\0');  // the reader looks 17 bytes ahead
        const char* s = text.data();
        __m128 lanes;
        const bool all = ksvnum::ParseUsualFloats3Vec(s + at[0], s + at[1], s + at[2], &lanes);
        float wide[4];
        _mm_storeu_ps(wide, lanes);
        const bool want = usual[0] && usual[1] && usual[2];
        usualTriples += want;
        if (all != want) {
            ADD_FAILURE() << "shape of " << text.c_str() << ": " << all;
            ++failures;
            continue;
        }
        if (!all) continue;
        for (int k = 0; k < 3; ++k) {
            const char* end;
            const float one = ksvnum::ParseFloatAsAtof(s + at[k], &end);
            const float lib = static_cast<float>(std::strtod(s + at[k], nullptr));
            if (Bits(wide[k]) != Bits(one) || Bits(one) != Bits(lib)) {
                ADD_FAILURE() << "value " << k << " of " << text.c_str() << ": " << wide[k] << " vs " << one;
                ++failures;
            }
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(usualTriples, 50000);
}
#endif

}  // namespace
