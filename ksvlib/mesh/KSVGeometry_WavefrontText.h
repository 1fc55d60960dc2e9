#pragma once
// Text pieces of the OBJ reader (internal header): character classes, the
// scan for line ends, value and index tokens, and the group filter.
#include <climits>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVNumberParse.h"

class KSVGeometry;

namespace ksvobj {

// The OBJ reader with the file cut into up to `pieces` pieces at line starts,
// read side by side by up to `threads` threads (1: the whole file as one
// piece). The result is the same for any count: what a piece cannot decide
// alone sends the load down the one-piece road. WAVEFRONT_Load picks the
// counts from the mesh's threading. finishWhileParsing false leaves the
// vertex marks and index checks to a walk after the parse (the same result).
int LoadInPieces(KSVGeometry& mesh, const char* path, bool loadNormals, bool loadUVWs, const char* groupNames,
                 bool invert, int pieces, int threads, bool finishWhileParsing = true);

constexpr int kMaxFilterChars = 2047;
constexpr int kMaxFilterNames = 128;
constexpr int kMaxCorners = 255;
// Zero bytes kept readable behind every piece of text handed to the scanners
// (number, token and line scans look up to 64 bytes ahead).
constexpr int64_t kTextPad = 64;

inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsBreak(char c) { return c == '\n' || c == '\r'; }
// White space inside a line: everything but the two line-break characters.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The first line break or zero byte at or after p; sixteen bytes at a time
// on the lanes road (kLanes: the caller's road asked the level for SSE2).
template <bool kLanes>
inline const char* LineEnd(const char* p)
{
#if KSV_X86_TARGETS
    if constexpr (kLanes) {
        const __m128i nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), zero = _mm_setzero_si128();
        for (;;) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, nl), _mm_cmpeq_epi8(b, cr)),
                                             _mm_cmpeq_epi8(b, zero));
            const int mask = _mm_movemask_epi8(hit);
            if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
        }
    }
#endif
    while (*p && !IsBreak(*p)) ++p;
    return p;
}

#if KSV_X86_TARGETS
// Sixteen bytes from p: bit i of *stop set where p[i] ends a line (a line
// break or a zero byte), of *gap where p[i] is no part of a token (white
// space or a zero byte).
inline void Classify16(const char* p, unsigned* stop, unsigned* gap)
{
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Tab, line feed, vertical tab, form feed and carriage return are 9..13.
    const __m128i x = _mm_sub_epi8(b, _mm_set1_epi8(9));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(4)), x);
    const __m128i zero = _mm_cmpeq_epi8(b, _mm_setzero_si128());
    const __m128i brk = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\r')));
    *stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(brk, zero)));
    *gap = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, zero), _mm_cmpeq_epi8(b, _mm_set1_epi8(' ')))));
}

// The same for 64 bytes, with line breaks and zero bytes apart.
inline void Classify64(const char* p, uint64_t* breaks, uint64_t* zeros, uint64_t* gaps)
{
    *breaks = *zeros = *gaps = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i x = _mm_sub_epi8(b, _mm_set1_epi8(9));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(4)), x);
        const __m128i zero = _mm_cmpeq_epi8(b, _mm_setzero_si128());
        const __m128i brk =
            _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\r')));
        const __m128i gap = _mm_or_si128(_mm_or_si128(control, zero), _mm_cmpeq_epi8(b, _mm_set1_epi8(' ')));
        *breaks |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(brk))) << (16 * i);
        *zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(zero))) << (16 * i);
        *gaps |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(gap))) << (16 * i);
    }
}
#endif

// Whitespace-separated tokens from p to the end of its line (p's line end is
// written to *lineEnd); sixteen bytes at a time on the lanes road.
template <bool kLanes>
inline int CountTokens(const char* p, const char** lineEnd)
{
    int n = 0;
#if KSV_X86_TARGETS
    if constexpr (kLanes) {
        // A token starts where a byte that is neither white space nor a zero
        // byte follows one that is.
        unsigned carry = 0;  // 1 when the byte before the block belongs to a token
        for (;;) {
            unsigned stopMask, gapMask;
            Classify16(p, &stopMask, &gapMask);
            const unsigned word = ~gapMask & 0xFFFFu;
            unsigned starts = word & ~((word << 1) | carry);
            if (stopMask) {
                const int at = __builtin_ctz(stopMask);
                starts &= (1u << at) - 1u;
                *lineEnd = p + at;
            }
            // A few starts per block: clearing them one by one beats a popcount
            // the baseline instruction set lacks.
            for (; starts; starts &= starts - 1u) ++n;
            if (stopMask) return n;
            carry = (word >> 15) & 1u;
            p += 16;
        }
    }
#endif
    for (;;) {
        while (IsBlank(*p)) ++p;
        if (*p == 0 || IsBreak(*p)) break;
        ++n;
        while (*p && !IsSpace(*p)) ++p;
    }
    *lineEnd = p;
    return n;
}

// Room for the token starts of a line SplitLine reads: 128 bytes hold at
// most 64 tokens.
constexpr int kSplitStarts = 64;

// One block of SplitLine's scan: W bytes at q, `low` marking those up to the
// blank and `blanks` the blanks. In the usual line those bytes are the gaps,
// and the first of them that is no blank ends the line. The block's token
// starts go to starts[count...]; carry is 1 when the byte before the block
// belongs to a token. Returns 1 when the line ended in the block (*lineEnd
// set), 0 to read on, -1 for a line left to the exact scans.
template <int W>
__attribute__((always_inline)) inline int SplitBlock(const char* q, uint32_t low, uint32_t blanks, uint32_t& carry,
                                                     const char** starts, int& count, const char** lineEnd)
{
    const uint32_t all = W == 32 ? ~uint32_t(0) : (uint32_t(1) << W) - 1u;
    const uint32_t other = low & ~blanks;
    const uint32_t word = ~low & all;
    uint32_t first = word & ~((word << 1) | carry);
    int stop = W;
    if (other) {
        stop = __builtin_ctz(other);
        const char c = q[stop];
        if (c != '\n' && c != '\r' && c != 0) return -1;
        first &= (uint32_t(1) << stop) - 1u;
    }
    for (; first; first &= first - 1u) starts[count++] = q + __builtin_ctz(first);
    if (stop < W) {
        *lineEnd = q + stop;
        return 1;
    }
    carry = (word >> (W - 1)) & 1u;
    return 0;
}

#if KSV_X86_TARGETS
// The starts of the tokens on the line from p (the byte before p is a blank;
// `starts` has room for kSplitStarts) and the line's end, found sixteen bytes
// at a time so the tokens can then be read independently of each other.
// Returns the number of tokens on the line, or -1 when the line runs on past
// 128 bytes or holds a byte below the blank other than its end (tabs and
// other control characters: the exact scans read such a line). The plain
// road leaves every line to the exact scans.
inline int SplitLine(const char* p, const char** starts, const char** lineEnd)
{
    const __m128i blank = _mm_set1_epi8(' ');
    int count = 0;
    uint32_t carry = 0;
    for (int off = 0; off < 128; off += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + off));
        const uint32_t low = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, blank), b)));
        const uint32_t blanks = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, blank)));
        const int r = SplitBlock<16>(p + off, low, blanks, carry, starts, count, lineEnd);
        if (r != 0) return r < 0 ? -1 : count;
    }
    return -1;
}
#endif

#if KSV_X86_TARGETS
// SplitLine thirty-two bytes at a time, for processors with AVX2 (reads up to
// 31 bytes past the line's end).
KSV_TARGET_AVX2 inline int SplitLineAvx2(const char* p, const char** starts, const char** lineEnd)
{
    const __m256i blank = _mm256_set1_epi8(' ');
    int count = 0;
    uint32_t carry = 0;
    for (int off = 0; off < 128; off += 32) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + off));
        const uint32_t low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(b, blank), b)));
        const uint32_t blanks = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, blank)));
        const int r = SplitBlock<32>(p + off, low, blanks, carry, starts, count, lineEnd);
        if (r != 0) return r < 0 ? -1 : count;
    }
    return -1;
}
#endif

// The C runtime's atoi on a face token part: sign and digits. Anything that
// cannot name a line (0, negative, beyond int) becomes 0.
inline int ParseIndexGeneral(const char*& p)
{
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    int n;
    uint64_t v = ksvnum::detail::DigitRun(p, &n);
    p += n;
    if (n == 8) {
        for (; static_cast<unsigned char>(*p - '0') < 10u; ++p)
            if (v <= INT_MAX) v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    return (neg || v > INT_MAX) ? 0 : static_cast<int>(v);
}

__attribute__((always_inline)) inline int ParseIndex(const char*& p)
{
    // The usual index: one to seven digits, read at once.
    int n;
    const uint32_t v = ksvnum::detail::DigitRun(p, &n);
    if (n > 0 && n < 8) {
        p += n;
        return static_cast<int>(v);
    }
    return ParseIndexGeneral(p);
}

enum class Step
{
    Ok,        // the value was read
    Unread,    // the text ends before the value
    NeedMore,  // the window ends first; more of the file decides
};

// One value of a v, vn or vt line: the token's number as atof reads it into
// a float (0 when the token is no number). Values are found across line
// breaks, as the format's scanners do; the first break passed is kept in
// *lineBreak so the next line still starts behind the line being read. The
// window ends at a zero byte: the end of the text when atEnd. The end of the
// text ends a value as white space does.
inline Step ReadValue(const char*& p, bool atEnd, const char** lineBreak, float& out)
{
    if (*p == ' ') ++p;  // the usual single blank
    while (IsSpace(*p)) {
        if (!*lineBreak && IsBreak(*p)) *lineBreak = p;
        ++p;
    }
    if (*p == 0) return atEnd ? Step::Unread : Step::NeedMore;
    const char* q = nullptr;
    out = ksvnum::ParseFloatAsAtof(p, &q);
    if (q == p) out = 0.0f;
    while (*q && !IsSpace(*q)) ++q;
    p = q;
    return Step::Ok;
}

struct FilterName
{
    const char* text;
    int length;
};

// The caller's filter split at ';' into at most kMaxFilterNames non-empty
// names, pointing into the caller's text (nothing is copied).
struct GroupFilter
{
    FilterName names[kMaxFilterNames];
    int count = 0;

    // False when the text is longer than kMaxFilterChars.
    bool Split(const char* text)
    {
        count = 0;
        if (!text) return true;
        const size_t length = strnlen(text, kMaxFilterChars + 1);
        if (length > static_cast<size_t>(kMaxFilterChars)) return false;
        const char* s = text;
        const char* const end = text + length;
        while (s < end && count < kMaxFilterNames) {
            const char* e = s;
            while (e < end && *e != ';') ++e;
            if (e > s) names[count++] = FilterName{s, static_cast<int>(e - s)};
            s = e + 1;
        }
        return true;
    }

    // Inside when one of the names on the group line (p behind "g ") is a filter name.
    bool LineIsInside(const char* p) const
    {
        for (;;) {
            while (IsBlank(*p)) ++p;
            if (*p == 0 || IsBreak(*p)) return false;
            const char* e = p;
            while (*e && !IsSpace(*e)) ++e;
            const int length = static_cast<int>(e - p);
            for (int i = 0; i < count; ++i) {
                if (names[i].length == length && std::memcmp(names[i].text, p, length) == 0) return true;
            }
            p = e;
        }
    }
};

}  // namespace ksvobj
