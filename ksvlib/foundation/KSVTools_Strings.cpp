/*
 * Scans C strings for whitespace and line breaks. Each const and non-const entry point shares one
 * implementation. Also provides case conversion, comparisons that order null before any string, a
 * bounded copy, character-range and numeric tests, and hex parsing. Further helpers strip
 * whitespace while optionally keeping tagged spans, validate bracket nesting and group counts,
 * extract text between two markers, and compute edit distance. Most functions return a neutral
 * value (nullptr, false, 0 or -1) for null input instead of dereferencing it.
 */
#include "ksvlib/foundation/KSVTools.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

inline bool IsWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsBreak(char c)
{
    return c == '\n' || c == '\r';
}

const char* NextSpace(const char* s)
{
    // Returns the first whitespace character, or nullptr when the terminator comes first.
    if (!s) return nullptr;
    for (; *s; ++s)
        if (IsWhite(*s)) return s;
    return nullptr;
}

const char* NextChar(const char* s)
{
    if (!s) return nullptr;
    for (; *s; ++s)
        if (!IsWhite(*s)) return s;
    return nullptr;
}

const char* NextCharInv(const char* s)
{
    // Gives the last non-white character of the whole string, or nullptr when the string is empty
    // or all white. For example, "ab  " points at 'b'.
    if (!s) return nullptr;
    const char* last = nullptr;
    for (; *s; ++s)
        if (!IsWhite(*s)) last = s;
    return last;
}

const char* NextLine(const char* s)
{
    if (!s) return nullptr;
    while (*s && !IsBreak(*s)) ++s;
    // The code skips to the first break and then past the whole run of '\r' and '\n', so blank
    // lines are skipped too: "a\r\n\nb" yields "b". It gives nullptr when there is no break or
    // nothing follows the breaks.
    if (!*s) return nullptr;
    while (IsBreak(*s)) ++s;
    return *s ? s : nullptr;
}

const char* NextReturn(const char* s)
{
    if (!s) return nullptr;
    while (*s && !IsBreak(*s)) ++s;
    // With no break this returns the terminator itself, so a non-null input never gives nullptr.
    return s;
}

// Leading blanks and tabs, then "0", "+0" or "-0".
bool StartsWithZero(const char* s)
{
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '+' || *s == '-') ++s;
    return *s == '0';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The non-const overloads cast the shared scan's result back, so it points into the caller's own
// writable buffer.
char* KSVTools::char_NextSpace(char* s) { return const_cast<char*>(NextSpace(s)); }
const char* KSVTools::char_NextSpace(const char* s) { return NextSpace(s); }
char* KSVTools::char_NextChar(char* s) { return const_cast<char*>(NextChar(s)); }
const char* KSVTools::char_NextChar(const char* s) { return NextChar(s); }
char* KSVTools::char_NextCharInv(char* s) { return const_cast<char*>(NextCharInv(s)); }
const char* KSVTools::char_NextCharInv(const char* s) { return NextCharInv(s); }
char* KSVTools::char_NextLine(char* s) { return const_cast<char*>(NextLine(s)); }
const char* KSVTools::char_NextLine(const char* s) { return NextLine(s); }
char* KSVTools::char_NextReturn(char* s) { return const_cast<char*>(NextReturn(s)); }
const char* KSVTools::char_NextReturn(const char* s) { return NextReturn(s); }

char* KSVTools::char_strlwr(char* s)
{
    if (!s) return nullptr;
    // The unsigned char cast keeps tolower defined for bytes above 127.
    for (char* p = s; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return s;
}

char* KSVTools::char_strupr(char* s)
{
    if (!s) return nullptr;
    for (char* p = s; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return s;
}

int KSVTools::char_stricmp(const char* a, const char* b)
{
    // Null orders before non-null and two nulls compare equal. For example, a = null and b = "x"
    // gives 0 - 1 = -1.
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    return strcasecmp(a, b);
}

int KSVTools::char_strcmp(const char* a, const char* b)
{
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    return std::strcmp(a, b);
}

char* KSVTools::char_strcpy(char* dest, int capacity, const char* src)
{
    if (!dest || !src || capacity <= 0) return dest;
    // At most capacity-1 bytes are copied and the result is always terminated. For example,
    // capacity 4 with "hello" gives "hel". memmove allows src and dest to overlap.
    const size_t n = strnlen(src, static_cast<size_t>(capacity) - 1);
    std::memmove(dest, src, n);
    dest[n] = '\0';
    return dest;
}

bool KSVTools::char_AllInIntervals(const char* s, int lo1, int hi1, int lo2, int hi2)
{
    if (!s) return false;
    // With both upper bounds negative the second interval repeats the first, so only one range is
    // tested. Characters are compared as signed char, so bytes above 127 pass only a range that
    // reaches below zero.
    if (lo2 < 0 && hi2 < 0) {
        lo2 = lo1;
        hi2 = hi1;
    }
    for (; *s; ++s) {
        const int c = static_cast<signed char>(*s);
        if (!((c >= lo1 && c <= hi1) || (c >= lo2 && c <= hi2))) return false;
    }
    return true;
}

// Text after the number is ignored, so "12abc" counts. "0" and "-0" count through the leading-zero
// test, since strtol returns 0 for them just as for "abc".
bool KSVTools::char_RepresentsInteger(const char* s)
{
    if (!s) return false;
    // strtol instead of atoi: same digits, but defined for out-of-range text.
    return std::strtol(s, nullptr, 10) != 0 || StartsWithZero(s);
}

bool KSVTools::char_RepresentsNumber(const char* s)
{
    if (!s) return false;
    // The rule is the same with strtod: "0.0" passes by its leading zero and "2e3" by its nonzero
    // value.
    return std::strtod(s, nullptr) != 0.0 || StartsWithZero(s);
}

int KSVTools::char_GetLevenshteinDistance(const char* a, const char* b)
{
    size_t na = a ? std::strlen(a) : 0;
    size_t nb = b ? std::strlen(b) : 0;
    if (na == 0) return static_cast<int>(nb);
    if (nb == 0) return static_cast<int>(na);
    // One row of the distance matrix over the shorter string.
    if (nb > na) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    std::vector<int> row(nb + 1);
    for (size_t j = 0; j <= nb; ++j) row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= na; ++i) {
        // diag carries the previous row's value at j-1 before row[j-1] is overwritten, which the
        // substitution step needs.
        int diag = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= nb; ++j) {
            const int up = row[j];
            const int sub = diag + (a[i - 1] != b[j - 1]);
            const int ins = row[j - 1] + 1;
            const int del = up + 1;
            row[j] = sub < ins ? (sub < del ? sub : del) : (ins < del ? ins : del);
            diag = up;
        }
    }
    return row[nb];
}

int64_t KSVTools::char_ahextoi(const char* s)
{
    if (!s || !*s) return 0;
    while (s[0] == '0' && s[1] == 'x') s += 2;
    if (!*s) return 0;
    uint64_t v = 0;  // unsigned: more than 16 digits wrap instead of overflowing
    for (; *s; ++s) {
        const int d = HexDigit(*s);
        if (d < 0) return 0;
        v = v * 16u + static_cast<uint64_t>(d);
    }
    // Sixteen digits above 7fffffffffffffff come out negative, so "ffffffffffffffff" gives -1.
    return static_cast<int64_t>(v);
}

// Compacts the string forward in place and drops whitespace. With keepTags, everything from '<' or
// '^' through the next '>' or byte 0xB0 is copied unchanged, whitespace included.
char* KSVTools::char_RemoveCrap(char* s, int length, unsigned char keepTags)
{
    if (!s) return nullptr;
    // Never past the terminator, whatever length the caller names.
    const size_t n = length > 0 ? strnlen(s, static_cast<size_t>(length)) : std::strlen(s);
    size_t w = 0;
    bool inTag = false;
    for (size_t r = 0; r < n; ++r) {
        const char c = s[r];
        if (inTag) {
            s[w++] = c;
            if (c == '>' || static_cast<unsigned char>(c) == 0xB0) inTag = false;
        } else if (!IsWhite(c)) {
            s[w++] = c;
            if (keepTags && (c == '<' || c == '^')) inTag = true;
        }
    }
    return s;
}

// Returns -1 when the text passes, otherwise the index where it fails. Top-level opens are counted
// per separator-delimited segment and must stay within minCount..maxCount, with nesting no deeper
// than maxDepth. For example, "((a)" with maxDepth 2 ends at depth 1 and returns 4.
int KSVTools::char_CheckBracketing(const char* s, char open, char close, char separator, int maxDepth, int minCount,
                                   int maxCount, const char* quotes)
{
    if (!s) return -1;
    const int len = static_cast<int>(strnlen(s, 0x7fffffff));
    int depth = 0;
    int groups = 0;
    int end = len;  // where the end-of-text check reports
    int i = 0;
    while (i < len) {
        if (quotes && quotes[0] && s[i] == quotes[0]) {
            // Skip to the closing quote; the character after it is taken as it is.
            const char* q = std::strchr(s + i, quotes[1]);
            if (!q || !*q) break;  // the text ends inside the quote
            const int k = static_cast<int>(q - s);
            if (k + 1 >= len) {
                end = k;
                break;
            }
            i = k + 1;
        }
        const char c = s[i];
        if (c == separator) {
            if (depth != 0 || groups < minCount || groups > maxCount) return i;
            // A separator as the last character returns -1 at once, so the empty segment after it
            // is never checked against minCount.
            if (i == len - 1) return -1;
            groups = 0;
        }
        if (c == open) {
            if (depth == 0) {
                if (groups >= maxCount) return i;
                ++groups;
            }
            ++depth;
        }
        if (c == close) --depth;
        if (depth < 0 || depth > maxDepth) return i;
        ++i;
    }
    // end is the text length, or the closing quote's index when that quote is the last character.
    if (groups < minCount || depth != 0 || groups > maxCount) return end;
    return -1;
}

int KSVTools::char_ExtractString(const char* text, const char* begin, const char* end, char* output,
                                 int outputCapacity, bool trimFront, bool trimBack)
{
    // The codes are 127 for bad arguments, 1 when either marker is missing, 2 when output is too
    // small, and 0 on success, including an empty result.
    if (!text || !begin || !end || !output || outputCapacity < 0 || !*begin || !*end) return 127;
    if (outputCapacity > 0) output[0] = '\0';
    const char* from = std::strstr(text, begin);
    if (!from) return 1;
    from += std::strlen(begin);
    // The end marker is searched only after the begin marker, so "[a] [b]" with "[" and "]" gives
    // "a".
    const char* to = std::strstr(from, end);
    if (!to) return 1;
    if (trimFront) {
        while (from < to && IsWhite(*from)) ++from;
        if (from == to) return 0;
    }
    if (trimBack) {
        while (to > from && IsWhite(to[-1])) --to;
        if (from == to) return 0;
    }
    const size_t n = static_cast<size_t>(to - from);
    // The terminator needs n+1 bytes. On failure output stays the empty string set above.
    if (static_cast<size_t>(outputCapacity) < n + 1) return 2;
    std::memmove(output, from, n);
    output[n] = '\0';
    return 0;
}
