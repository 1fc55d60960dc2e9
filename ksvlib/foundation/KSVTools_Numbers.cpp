/*
 * Holds three numeric helpers. The first is a size lookup for the data type formats. The second
 * formats integers with dot-separated groups of three digits, optionally right-aligned to 15
 * columns. The third smooths an array in place with a three-point average: it runs one full pass
 * per whole unit of strength, then one partial pass blended by the fractional part.
 */
#include "ksvlib/foundation/KSVTools.h"

#include <cmath>
#include <cstdio>
#include <cstring>

int KSVTools::GetDataSize(ksv_enum_dataTypeFormats type)
{
    static const int kSizes[20] = {12, 6, 16, 8, 16, 36, 64, 2, 1, 1, 4, 4, 8, 8, 4, 8, 0, 0, 0, 0};
    const int t = static_cast<int>(type);
    // Enum values outside 0..19 give 0 instead of reading past the table.
    return (t >= 0 && t < 20) ? kSizes[t] : 0;
}

char* KSVTools::FormatInteger(int64_t value, char* output, unsigned char pad)
{
    if (!output) return nullptr;
    // Callers pass byte counts; a negative value gets a sign in front of the groups.
    const char* sign = value < 0 ? "-" : "";
    // Subtracting in unsigned arithmetic gives the magnitude even for the most negative int64,
    // whose negation would overflow. For example, -1234567 gives v = 1234567 and the text
    // "-1.234.567".
    const uint64_t v = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const unsigned units = static_cast<unsigned>(v % 1000u);
    const unsigned thousands = static_cast<unsigned>(v / 1000u % 1000u);
    const unsigned millions = static_cast<unsigned>(v / 1000000u % 1000u);
    const unsigned long long billions = v / 1000000000u;
    char text[32];
    if (v < 1000u)
        std::snprintf(text, sizeof(text), "%s%u", sign, units);
    else if (v < 1000000u)
        std::snprintf(text, sizeof(text), "%s%u.%03u", sign, thousands, units);
    else if (v < 1000000000u)
        std::snprintf(text, sizeof(text), "%s%u.%03u.%03u", sign, millions, thousands, units);
    else
        std::snprintf(text, sizeof(text), "%s%llu.%03u.%03u.%03u", sign, billions, millions, thousands, units);
    const size_t len = std::strlen(text);
    // With pad, "1.234" (5 chars) gets 10 leading spaces. Text of 15 chars or more gets none, so
    // the output needs room for the larger of len and 15, plus one.
    const size_t lead = (pad && len < 15) ? 15 - len : 0;
    std::memset(output, ' ', lead);
    std::memcpy(output + lead, text, len + 1);
    return output;
}

void KSVTools::SmoothArrayInPlace(float* values, int count, float strength)
{
    // A strength that is not positive (including NaN) leaves the array untouched, as does a count
    // of 2 or less.
    if (!values || count <= 2 || !(strength > 0.0f)) return;
    const float third = 0.33333334f;
    // The whole part as an int; strengths past its range make no difference anyway.
    const float whole = std::floor(strength);
    const int passes = whole < 2147483648.0f ? static_cast<int>(whole) : 0x7fffffff;
    const float fraction = whole < 2147483648.0f ? strength - whole : 0.0f;
    const int last = count - 1;
    for (int pass = 0; pass < passes; ++pass) {
        // prev keeps the value before it was overwritten, so each element averages the old
        // neighbours. Starting prev at values[0], and repeating cur at the end, makes each edge
        // use itself as its missing neighbour.
        float prev = values[0];
        for (int i = 0; i < count; ++i) {
            const float cur = values[i];
            const float next = i < last ? values[i + 1] : cur;
            values[i] = (prev + cur + next) * third;
            prev = cur;
        }
    }
    // For example, strength 2.5 gives two full passes, then each value becomes 0.5 times itself
    // plus 0.5 times its three-point average.
    if (fraction > 0.0f) {
        const float keep = 1.0f - fraction;
        float prev = values[0];
        for (int i = 0; i < count; ++i) {
            const float cur = values[i];
            const float next = i < last ? values[i + 1] : cur;
            values[i] = keep * cur + fraction * (prev + cur + next) * third;
            prev = cur;
        }
    }
}
