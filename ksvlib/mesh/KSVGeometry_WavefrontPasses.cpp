// The count pass and the parse pass of the OBJ reader, line by line.
#include "ksvlib/mesh/KSVGeometry_WavefrontPasses.h"

#include <climits>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVPlatform.h"

#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

namespace ksvobj {

namespace {

// One line of the count pass, from its first character: what kind it is,
// and whether its tokens must be counted (1 face, 2 the first vt line).
inline int CountLine(const char* p, Counts& c)
{
    const char c0 = p[0], c1 = p[1];
    if (c0 == 'v') {
        if (c1 == ' ') {
            ++c.v;
        } else if (c1 == 't' && p[2] == ' ') {
            ++c.vt;
            if (c.firstVtTokens < 0) return 2;
        } else if (c1 == 'n' && p[2] == ' ') {
            ++c.vn;
        }
    } else if ((c0 == 'f' || c0 == 'p') && c1 == ' ') {
        ++c.faces;
        return 1;
    }
    return 0;
}

// A line whose tokens were counted ends (the count includes its key).
inline void EndLine(int kind, int tokens, Counts& c)
{
    if (kind == 1) {
        c.corners += tokens - 1;
        c.tooManyCorners |= tokens - 1 > kMaxCorners;
    } else if (kind == 2) {
        c.firstVtTokens = tokens - 1;
    }
}

#if KSV_X86_TARGETS
// The bytes of a block that spell line keys: blanks, 'f', 'v', 't', 'n'.
struct KeyBytes
{
    uint64_t blank, f, v, t, n;
};

// The key bytes of the 64 bytes at p.
KSV_TARGET_AVX2 inline KeyBytes FindKeyBytes(const char* p)
{
    uint32_t k[5][2];
    for (int i = 0; i < 2; ++i) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
        k[0][i] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(' '))));
        k[1][i] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('f'))));
        k[2][i] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('v'))));
        k[3][i] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('t'))));
        k[4][i] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('n'))));
    }
    KeyBytes keys;
    keys.blank = k[0][0] | (uint64_t(k[0][1]) << 32);
    keys.f = k[1][0] | (uint64_t(k[1][1]) << 32);
    keys.v = k[2][0] | (uint64_t(k[2][1]) << 32);
    keys.t = k[3][0] | (uint64_t(k[3][1]) << 32);
    keys.n = k[4][0] | (uint64_t(k[4][1]) << 32);
    return keys;
}

// Classify64 thirty-two bytes at a time, for processors with AVX2.
KSV_TARGET_AVX2 void Classify64Avx2(const char* p, uint64_t* breaks, uint64_t* zeros, uint64_t* gaps)
{
    uint32_t m[3][2];
    for (int i = 0; i < 2; ++i) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
        const __m256i x = _mm256_sub_epi8(b, _mm256_set1_epi8(9));
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(4)), x);
        const __m256i zero = _mm256_cmpeq_epi8(b, _mm256_setzero_si256());
        const __m256i brk =
            _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('\r')));
        const __m256i gap =
            _mm256_or_si256(_mm256_or_si256(control, zero), _mm256_cmpeq_epi8(b, _mm256_set1_epi8(' ')));
        m[0][i] = static_cast<uint32_t>(_mm256_movemask_epi8(brk));
        m[1][i] = static_cast<uint32_t>(_mm256_movemask_epi8(zero));
        m[2][i] = static_cast<uint32_t>(_mm256_movemask_epi8(gap));
    }
    *breaks = m[0][0] | (uint64_t(m[0][1]) << 32);
    *zeros = m[1][0] | (uint64_t(m[1][1]) << 32);
    *gaps = m[2][0] | (uint64_t(m[2][1]) << 32);
}

// Classify64 and FindKeyBytes on the whole 64 bytes at once, for processors
// with 512-bit byte lanes: the compares give the masks directly.
KSV_TARGET_AVX512 inline void Classify64Avx512(const char* p, uint64_t* breaks, uint64_t* zeros,
                                                                 uint64_t* gaps)
{
    const __m512i b = _mm512_loadu_si512(p);
    const uint64_t zero = _mm512_testn_epi8_mask(b, b);
    const uint64_t control = _mm512_cmple_epu8_mask(_mm512_sub_epi8(b, _mm512_set1_epi8(9)), _mm512_set1_epi8(4));
    *breaks = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('\n')) | _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('\r'));
    *zeros = zero;
    *gaps = control | zero | _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(' '));
}

KSV_TARGET_AVX512 inline KeyBytes FindKeyBytesAvx512(const char* p)
{
    const __m512i b = _mm512_loadu_si512(p);
    KeyBytes keys;
    keys.blank = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(' '));
    keys.f = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('f'));
    keys.v = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('v'));
    keys.t = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('t'));
    keys.n = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('n'));
    return keys;
}

// A block whose lines all start with one kind of key ("f ", "v ", or "vt "
// and "vn " once the first vt line is counted), counted from its masks
// without a step per line: true when the block was such a block. `starts`
// holds the block's line starts, none in its last two bytes (their keys
// reach into the next block); kind and tokens are those of the line open at
// the block's start, then of the one open at its end.
__attribute__((always_inline)) inline bool CountBlockOfOneKind(uint64_t starts, uint64_t tokenStarts,
                                                               const KeyBytes& keys, int& kind, int& tokens,
                                                               Counts& c)
{
    const uint64_t blankBehind = keys.blank >> 1;
    const int lines = __builtin_popcountll(starts);
    const uint64_t beforeFirst = (starts & (~starts + 1)) - 1;
    const uint64_t beforeLast = (uint64_t(1) << (63 - __builtin_clzll(starts))) - 1;
    // The line open at the block's start ends at its first line start.
    auto endOpenLine = [&] {
        if (kind) tokens += __builtin_popcountll(tokenStarts & beforeFirst);
        EndLine(kind, tokens, c);
    };
    if ((starts & ~(keys.f & blankBehind)) == 0) {
        // Faces: each line's tokens but its key are corners. A line that
        // ends in the block holds at most 32 tokens, below the limit.
        endOpenLine();
        c.faces += lines;
        c.corners += __builtin_popcountll(tokenStarts & beforeLast & ~beforeFirst) - (lines - 1);
        kind = 1;
        tokens = __builtin_popcountll(tokenStarts & ~beforeLast);
        return true;
    }
    if ((starts & ~(keys.v & blankBehind)) == 0) {
        endOpenLine();
        c.v += lines;
        kind = 0;
        tokens = 0;
        return true;
    }
    const uint64_t texture = starts & (keys.t >> 1);
    if ((starts & ~(keys.v & ((keys.t | keys.n) >> 1) & (keys.blank >> 2))) == 0 &&
        (texture == 0 || c.firstVtTokens >= 0 || kind == 2)) {
        endOpenLine();
        const int vt = __builtin_popcountll(texture);
        c.vt += vt;
        c.vn += lines - vt;
        kind = 0;
        tokens = 0;
        return true;
    }
    return false;
}
#endif

// Set bits: a few per line, cleared one by one without the popcount
// instruction where the baseline instruction set lacks it.
template <bool kAvx2Lanes>
__attribute__((always_inline)) inline int Bits(uint64_t m)
{
    if (kAvx2Lanes) return __builtin_popcountll(m);
    int n = 0;
    for (; m; m &= m - 1) ++n;
    return n;
}

// The road's SplitLine (kRoad as Parser::Window's); the plain road leaves
// every line to the exact scans.
template <int kRoad>
__attribute__((always_inline)) inline int SplitLineWith(const char* p, const char** starts, const char** lineEnd)
{
#if KSV_X86_TARGETS
    if constexpr (kRoad >= 2) return SplitLineAvx2(p, starts, lineEnd);
    if constexpr (kRoad == 1) return SplitLine(p, starts, lineEnd);
#endif
    (void)p;
    (void)starts;
    (void)lineEnd;
    return -1;
}

// kRoad: 0 plain (line by line), 1 SSE2, 2 AVX2 (k512: AVX-512) lanes.
template <int kRoad, bool k512 = false>
__attribute__((always_inline)) inline Scan CountWindowWith(const char* p, Counts& out, const char** stop)
{
    [[maybe_unused]] constexpr bool kAvx2Lanes = kRoad >= 2;
    // The counts stay in registers: stores through the caller's reference
    // could alias the text, so each line would reload them.
    Counts c = out;
#if KSV_X86_TARGETS
    if constexpr (kRoad >= 1) {
        // 64 bytes at a time: the line starts and token starts of the block, so
        // no line waits for the scan of the one before; a line's tokens are the
        // token starts between its start and the next line's.
        uint64_t breakCarry = 1;  // the byte before the window ends a line
        uint64_t gapCarry = 1;
        int kind = 0, tokens = 0;
        for (;; p += 64) {
            uint64_t breaks, zeros, gaps;
            if (k512) Classify64Avx512(p, &breaks, &zeros, &gaps);
            else if (kAvx2Lanes) Classify64Avx2(p, &breaks, &zeros, &gaps);
            else Classify64(p, &breaks, &zeros, &gaps);
            uint64_t starts = ~breaks & ((breaks << 1) | breakCarry);
            uint64_t tokenStarts = ~gaps & ((gaps << 1) | gapCarry);
            if (zeros) {
                // The text ends at the first zero byte.
                const uint64_t before = (zeros & (~zeros + 1)) - 1;
                starts &= before;
                tokenStarts &= before;
            }
            // Runs of lines of one kind: most blocks of many files. (With
            // 256-bit vectors a line or two are read as quickly one by one; the
            // 512-bit keys are cheap enough for a block of one long line.)
            if (kAvx2Lanes && !zeros && Bits<kAvx2Lanes>(starts) >= (k512 ? 1 : 3) && (starts >> 62) == 0 &&
                CountBlockOfOneKind(starts, tokenStarts, k512 ? FindKeyBytesAvx512(p) : FindKeyBytes(p), kind, tokens,
                                    c)) {
                breakCarry = breaks >> 63;
                gapCarry = gaps >> 63;
                continue;
            }
            uint64_t done = 0;  // bits of the block behind the current line's start
            for (; starts; starts &= starts - 1) {
                const int at = __builtin_ctzll(starts);
                const uint64_t upTo = (uint64_t(1) << at) - 1;
                if (kind) tokens += Bits<kAvx2Lanes>(tokenStarts & upTo & ~done);
                EndLine(kind, tokens, c);
                done = upTo;
                tokens = 0;
                kind = CountLine(p + at, c);
            }
            if (kind) tokens += Bits<kAvx2Lanes>(tokenStarts & ~done);
            if (zeros) {
                EndLine(kind, tokens, c);
                out = c;
                if (stop) *stop = p + __builtin_ctzll(zeros);
                return Scan::Done;
            }
            breakCarry = breaks >> 63;
            gapCarry = gaps >> 63;
        }
    }
#endif
    for (;;) {
        while (IsBreak(*p)) ++p;
        if (*p == 0) {
            out = c;
            if (stop) *stop = p;
            return Scan::Done;
        }
        const char* end = p;
        const int kind = CountLine(p, c);
        if (kind) {
            EndLine(kind, 1 + CountTokens<false>(p + (kind == 1 ? 2 : 3), &end), c);
        }
        p = LineEnd<false>(end);
    }
}

#if KSV_X86_TARGETS
KSV_TARGET_AVX2 Scan CountWindowAvx2(const char* p, Counts& c, const char** stop)
{
    return CountWindowWith<2>(p, c, stop);
}

KSV_TARGET_AVX512 Scan CountWindow512(const char* p, Counts& c, const char** stop)
{
    return CountWindowWith<2, true>(p, c, stop);
}
#endif

}  // namespace

// The window starts at a line start (or a run of breaks before one).
Scan CountWindow(const char* p, Counts& c, const char** stop)
{
#if KSV_X86_TARGETS
    // Most processors classify 32 bytes at once and count a line's token
    // starts in one instruction.
    if (ksvcpu::Road(ksvcpu::kAvx512)) return CountWindow512(p, c, stop);
    if (ksvcpu::Road(ksvcpu::kAvx2)) return CountWindowAvx2(p, c, stop);
    if (ksvcpu::Road(ksvcpu::kSse2)) return CountWindowWith<1>(p, c, stop);
#endif
    return CountWindowWith<0>(p, c, stop);
}

namespace {

#if KSV_X86_TARGETS
using WideValues = __m128;
#else
struct WideValues
{
};
#endif

// The first n values of a line that holds at least n tokens, read
// independently of each other; p moves to the line's end. False (p
// unchanged) for any other line, which the value-by-value road then reads.
// With three (or two) numbers of the usual shapes, *wide holds them instead
// (the others 0) and *inWide is set.
template <int kRoad>
__attribute__((always_inline)) inline bool ReadValuesLine(const char*& p, float* out, int n, WideValues* wide,
                                                          bool* inWide)
{
    const char* starts[kSplitStarts];
    const char* lineEnd = nullptr;
    if (SplitLineWith<kRoad>(p, starts, &lineEnd) < n) return false;
#if KSV_X86_TARGETS
    if (kRoad >= 2 && n >= 2 && ksvnum::ParseUsualFloats3Vec(starts[0], starts[1], starts[n - 1], wide)) {
        if (n == 2) *wide = _mm_and_ps(*wide, _mm_castsi128_ps(_mm_setr_epi32(-1, -1, 0, 0)));
        *inWide = true;
        p = lineEnd;
        return true;
    }
#else
    (void)wide;
    (void)inWide;
#endif
    const char* stop;
    for (int i = 0; i < n; ++i) out[i] = ksvnum::ParseFloatAsAtof(starts[i], &stop);
    p = lineEnd;
    return true;
}

// Whether the part at p repeats the `length` bytes of the vertex part at
// vText and ends there (no digit follows): it then reads as the same index.
// Files that store one texture coordinate and normal per vertex write every
// corner so ("7/7/7").
__attribute__((always_inline)) inline bool RepeatsVertexPart(const char* p, const char* vText, int64_t length)
{
    if (length < 1 || length > 7) return false;
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, vText, 8);
    const uint64_t mask = (uint64_t(1) << (8 * length)) - 1;
    return ((a ^ b) & mask) == 0 && !ksvnum::detail::IsDigit(p[length]);
}

// One part after a '/': the vertex part's index again when it repeats its
// text, else its own.
__attribute__((always_inline)) inline int ReadPart(const char*& p, int v, const char* vText, int64_t vLength)
{
    if (RepeatsVertexPart(p, vText, vLength)) {
        p += vLength;
        return v;
    }
    return ParseIndex(p);
}

// One corner token "v", "v/t", "v//n" or "v/t/n"; p moves to the token's end.
__attribute__((always_inline)) inline void ReadCorner(const char*& p, int& v, int& t, int& n)
{
    // The usual corner of such files, "7/7/7": one index read, its text
    // matched twice, and the token ends there.
    const char* const vText = p;
    int digits;
    const uint32_t run = ksvnum::detail::DigitRun(p, &digits);
    if (digits > 0 && digits < 8) {
        const char* const q = p + digits;
        const char* const after = q + 2 + 2 * digits;
        if (q[0] == '/' && RepeatsVertexPart(q + 1, p, digits) && q[1 + digits] == '/' &&
            RepeatsVertexPart(q + 2 + digits, p, digits) && (*after == 0 || IsSpace(*after))) {
            v = t = n = static_cast<int>(run);
            p = after;
            return;
        }
        // The usual index otherwise, as ParseIndex reads it.
        v = static_cast<int>(run);
        p = q;
        if (*q == 0 || IsSpace(*q)) {
            // A vertex part alone ("7"): the token ends there.
            t = n = kNoIndex;
            return;
        }
    } else {
        v = ParseIndexGeneral(p);
    }
    const int64_t vLength = p - vText;
    while (*p != '/' && *p && !IsSpace(*p)) ++p;
    t = kNoIndex;
    n = kNoIndex;
    if (*p == '/') {
        ++p;
        t = ReadPart(p, v, vText, vLength);
        while (*p != '/' && *p && !IsSpace(*p)) ++p;
        if (*p == '/') {
            ++p;
            n = ReadPart(p, v, vText, vLength);
            while (*p && !IsSpace(*p)) ++p;
        }
    }
}

}  // namespace

inline void Parser::FinishFace(int64_t firstCorner, int corners)
{
    if (used && !FinishPolygon(out.ind + firstCorner, corners, numVert, used, illegal)) indexBad = true;
}

template <int kRoad>
__attribute__((always_inline)) inline void Parser::Face(const char*& p)
{
    // The usual short line: its tokens found at once, then read independently.
    const char* starts[kSplitStarts];
    const char* lineEnd = nullptr;
    const int quick = SplitLineWith<kRoad>(p, starts, &lineEnd);
    if (quick >= 0 && at.corner + quick <= limit.corner && at.face < limit.face) {
        int64_t k = at.corner;
        for (int c = 0; c < quick; ++c, ++k) {
            const char* q = starts[c];
            int v, t, n;
            ReadCorner(q, v, t, n);
            out.ind[k] = v;
            if (wantUVWs) uvw.Take<(kRoad >= 1)>(k, t, at.vt);
            if (wantNormals) nrm.Take<(kRoad >= 1)>(k, n, at.vn);
        }
        FinishFace(at.corner, quick);
        if (filter && !inside) out.removal[removals++] = static_cast<int>(at.face);
        out.counts[at.face++] = static_cast<unsigned char>(quick);
        at.corner = k;
        p = lineEnd;
        return;
    }

    int64_t k = at.corner;
    int corners = 0;
    for (;;) {
        while (IsBlank(*p)) ++p;
        if (*p == 0 || IsBreak(*p)) break;
        if (++corners > kMaxCorners || k >= limit.corner) {
            tooManyCorners |= corners > kMaxCorners;
            overflow |= corners <= kMaxCorners;
            return;
        }
        int v, t, n;
        ReadCorner(p, v, t, n);
        out.ind[k] = v;
        if (wantUVWs) uvw.Take<(kRoad >= 1)>(k, t, at.vt);
        if (wantNormals) nrm.Take<(kRoad >= 1)>(k, n, at.vn);
        ++k;
    }
    if (at.face >= limit.face) {
        overflow = true;
        return;
    }
    FinishFace(at.corner, corners);
    if (filter && !inside) out.removal[removals++] = static_cast<int>(at.face);
    out.counts[at.face++] = static_cast<unsigned char>(corners);
    at.corner = k;
}

// One v, vn or vt line: n values (the others 0) into lines[at], or the line
// counted as bad when the text ends before its values. False when the values
// run past the window (or, for a piece that is not the last, past the piece).
template <int kRoad>
__attribute__((always_inline)) inline bool Parser::ValueLine(const char*& p, bool atEnd, const char** lineBreak, int n,
                                                             KSVVector3f* lines, int64_t& at, int64_t limit, bool& bad)
{
    float c[3] = {0.0f, 0.0f, 0.0f};
    WideValues wide;
    bool inWide = false;
    Step s = Step::Ok;
    // The usual line holds its values itself: found at once, read independently.
    if (!ReadValuesLine<kRoad>(p, c, n, &wide, &inWide)) {
        for (int i = 0; i < n && s == Step::Ok; ++i) {
            s = ReadValue(p, atEnd, lineBreak, c[i]);
            // At a piece's end that is not the text's end, a value missing on
            // its line would come from the next piece.
            if (s == Step::Unread && !lastPiece) s = Step::NeedMore;
        }
        if (s == Step::NeedMore) return false;
    }
    if (at >= limit) {
        overflow = true;
    } else if (s == Step::Unread) {
        bad = true;
#if KSV_X86_TARGETS
    } else if (inWide) {
        StreamNode(lines[at], wide);
#endif
    } else {
        StreamNode<(kRoad >= 1)>(lines[at], KSVVector3f{c[0], c[1], c[2]});
    }
    ++at;
    return true;
}

// Reads the lines of one window. *stop is where reading ended: the window's
// end, or the start of a line that needs more text.
template <int kRoad>
__attribute__((always_inline)) inline Scan Parser::WindowWith(const char* p, bool atEnd, const char** stop)
{
    // Values that run past the window: more text decides, or (at a piece's
    // end) the whole file.
    const char* lineStart = p;
    auto NeedMoreAt = [&lineStart, stop](bool end) {
        *stop = lineStart;
        return end ? Scan::Abandon : Scan::NeedMore;
    };
    // A line passed over still counts against what the count pass saw: past
    // it the file grew, and no corner may then name a line beyond the arrays.
    auto Pass = [this](int64_t& line, int64_t lineLimit) {
        overflow |= line >= lineLimit;
        ++line;
    };
    for (;;) {
        while (IsBreak(*p)) ++p;
        if (*p == 0) {
            *stop = p;
            return Scan::Done;
        }
        lineStart = p;
        const char* lineBreak = nullptr;
        const char c0 = p[0];
        const char c1 = p[1];
        bool groupLine = false;

        if (c0 == 'v' && c1 == ' ') {
            p += 2;
            if (!ValueLine<kRoad>(p, atEnd, &lineBreak, 3, out.pos, at.v, limit.v, vBad)) return NeedMoreAt(atEnd);
        } else if (c0 == 'v' && c1 == 'n' && p[2] == ' ') {
            p += 3;
            if (!wantNormals) {
                Pass(at.vn, limit.vn);
            } else if (!ValueLine<kRoad>(p, atEnd, &lineBreak, 3, out.vn, at.vn, limit.vn, vnBad)) {
                return NeedMoreAt(atEnd);
            }
        } else if (c0 == 'v' && c1 == 't' && p[2] == ' ') {
            p += 3;
            if (!wantUVWs || vtBad) {
                Pass(at.vt, limit.vt);
            } else if (vtComponents < 1 || vtComponents > 3) {
                vtBad = true;
                Pass(at.vt, limit.vt);
            } else if (!ValueLine<kRoad>(p, atEnd, &lineBreak, vtComponents, out.vt, at.vt, limit.vt, vtBad)) {
                return NeedMoreAt(atEnd);
            }
        } else if ((c0 == 'f' || c0 == 'p') && c1 == ' ') {
            p += 2;
            if (!seenFace) {
                seenFace = true;
                if (groupAbove >= 0) inside = groupAbove != 0;
            }
            if (!tooManyCorners && !overflow) Face<kRoad>(p);
        } else if (c0 == 'g' && c1 == ' ' && filter) {
            groupLine = true;
            const bool in = filter->LineIsInside(p + 2);
            if (seenFace) {
                inside = in;
            } else {
                groupAbove = in ? 1 : 0;
            }
        }
        // Only a group line directly above the first face counts.
        if (!seenFace && !groupLine) groupAbove = -1;
        // The usual line was read up to its end already.
        if (lineBreak) p = lineBreak;
        else if (*p != 0 && !IsBreak(*p)) p = LineEnd<(kRoad >= 1)>(p);
    }
}

#if KSV_X86_TARGETS
KSV_TARGET_AVX2 Scan Parser::WindowAvx2(const char* p, bool atEnd, const char** stop)
{
    return WindowWith<2>(p, atEnd, stop);
}
#endif

Scan Parser::Window(const char* p, bool atEnd, const char** stop)
{
#if KSV_X86_TARGETS
    Scan r;
    if (ksvcpu::Road(ksvcpu::kAvx2)) r = WindowAvx2(p, atEnd, stop);
    else if (ksvcpu::Road(ksvcpu::kSse2)) r = WindowWith<1>(p, atEnd, stop);
    else return WindowWith<0>(p, atEnd, stop);
    // The corners' streamed values are in place before anyone reads them.
    StreamFence();
    return r;
#else
    return WindowWith<0>(p, atEnd, stop);
#endif
}

}  // namespace ksvobj
