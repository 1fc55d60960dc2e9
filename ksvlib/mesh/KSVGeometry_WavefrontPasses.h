#pragma once
// The two passes of the OBJ reader (internal header): the text of a byte
// range of the file in windows of complete lines, the count pass, and the
// parse pass that fills the arrays at a piece's place in them.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_WavefrontText.h"

namespace ksvobj {

constexpr int64_t kBlockBytes = int64_t(1) << 20;
// A corner part that is absent ("7" has no texture or normal part); 0 stands
// for any index that cannot be valid (0, negative, empty, huge).
constexpr int kNoIndex = -1;

// ---------------------------------------------------------------------------
// The text of a byte range, in windows of complete lines.

struct TextBuffer
{
    char* data = nullptr;
    int64_t capacity = 0;
};

enum class Scan
{
    Done,      // every line of the window was read
    NeedMore,  // stopped at the start of a line whose values run past the window
    Failed,    // the scanner's own failure (its code)
    Abandon,   // the piece cannot decide alone
};

constexpr int kAbandon = -1000;

// How StreamRange learns of zero bytes in the file.
enum class Zeros
{
    Search,   // it looks for one in every block it reads
    Scanner,  // the scanner stops at the first zero byte, *stop there
    None,     // the range is known to hold none
};

// Hands the text of bytes [begin, end) to `scan`, as zero-terminated windows
// of complete lines (at the range's end, all that is left). A zero byte in the
// file ends the text there (*textEnd, when given, is where the text ended); a
// piece that is not the whole file gives up instead (kAbandon), as it does
// when a line outgrows its buffer (growRec null). With Zeros::None the range
// is known to hold none (a second pass up to the first pass's *textEnd): the
// search is left out. Returns 0, the reader's code, or the scanner's failure
// code.
template <typename ScanFn>
int StreamRange(int fd, int64_t begin, int64_t end, bool wholeFile, TextBuffer& buf, KSVMemory* growRec,
                ScanFn&& scan, Zeros zeros = Zeros::Search, int64_t* textEnd = nullptr)
{
    char* b = buf.data;
    int64_t start = 0, length = 0, offset = begin;
    bool atEnd = begin >= end;
    std::memset(b, 0, kTextPad);
    for (;;) {
        // The window: the complete lines of the buffer, or all of it at the end.
        int64_t stop = length;
        if (!atEnd) {
            while (stop > start && !IsBreak(b[stop - 1])) --stop;
        }
        if (stop > start || atEnd) {
            const char keep = b[stop];
            b[stop] = 0;
            const char* at = nullptr;
            const Scan r = scan(b + start, atEnd, &at);
            b[stop] = keep;
            if (r == Scan::Failed) return 1;
            if (r == Scan::Abandon) return kAbandon;
            if (zeros == Zeros::Scanner && r == Scan::Done && at && at < b + stop) {
                // The scanner stopped at a zero byte of the file: the text ends there.
                if (!wholeFile) return kAbandon;
                if (textEnd) *textEnd = offset - length + (at - b);
                return 0;
            }
            start = r == Scan::Done ? stop : at - b;
        }
        if (atEnd) return 0;

        // Keep what is not read yet, then append blocks: one, or as many as the
        // kept text is long, so a line spanning many blocks is not rescanned
        // once per block.
        length -= start;
        std::memmove(b, b + start, static_cast<size_t>(length));
        start = 0;
        int64_t want = length > kBlockBytes ? length : kBlockBytes;
        if (want > end - offset) want = end - offset;
        if (length + want + kTextPad > buf.capacity) {
            // A line longer than the buffer, not scanned yet: a zero byte in
            // it ends the text before the buffer grows for the rest.
            const char* kept = zeros == Zeros::Scanner
                                   ? static_cast<const char*>(std::memchr(b, 0, static_cast<size_t>(length)))
                                   : nullptr;
            if (kept) {
                if (!wholeFile) return kAbandon;
                if (textEnd) *textEnd = offset - length + (kept - b);
                length = kept - b;
                atEnd = true;
                continue;
            }
            if (!growRec) return kAbandon;
            int64_t grown = buf.capacity * 2;
            if (grown < length + want + kTextPad) grown = length + want + kTextPad;
            if (!ksvmem::Resize(*growRec, &buf.data, grown)) return ksverr::kLoadMemory;
            buf.capacity = grown;
            b = buf.data;
        }
        for (int64_t got = 0; got < want;) {
            const int64_t block = want - got < kBlockBytes ? want - got : kBlockBytes;
            if (pread(fd, b + length + got, static_cast<size_t>(block), static_cast<off_t>(offset + got)) != block)
                return ksverr::kReadError;
            got += block;
        }
        offset += want;
        const char* zero = zeros == Zeros::Search
                               ? static_cast<const char*>(std::memchr(b + length, 0, static_cast<size_t>(want)))
                               : nullptr;
        if (zero && !wholeFile) return kAbandon;
        if (zero && textEnd) *textEnd = offset - want + (zero - (b + length));
        length = zero ? zero - b : length + want;
        if (zero || offset >= end) atEnd = true;
        std::memset(b + length, 0, kTextPad);
    }
}

// ---------------------------------------------------------------------------
// Pass one: how many lines of each kind, and how many corners.

struct Counts
{
    int64_t v = 0, vt = 0, vn = 0, faces = 0, corners = 0;
    int firstVtTokens = -1;  // tokens on the first vt line; -1 when there is none
    bool tooManyCorners = false;

    void Add(const Counts& o)
    {
        v += o.v;
        vt += o.vt;
        vn += o.vn;
        faces += o.faces;
        corners += o.corners;
        if (firstVtTokens < 0) firstVtTokens = o.firstVtTokens;
        tooManyCorners |= o.tooManyCorners;
    }
};

// Counts the lines of one window (from a line start, zero-terminated), up to
// its first zero byte (*stop, when given, is where that is); in the widest
// vectors the level allows (the same counts on every road).
Scan CountWindow(const char* p, Counts& c, const char** stop = nullptr);

// ---------------------------------------------------------------------------
// Pass two: every line into the arrays, at the piece's place in them.

struct Arrays
{
    KSVVector3f* pos = nullptr;
    KSVVector3f* vt = nullptr;  // one per vt line (UVWs on)
    KSVVector3f* vn = nullptr;  // one per vn line (normals on)
    unsigned char* counts = nullptr;
    int* ind = nullptr;            // raw 1-based vertex index per corner
    KSVVector3f* nodeUvw = nullptr;  // first the texture line number per corner
    KSVVector3f* nodeNrm = nullptr;  // first the normal line number per corner
    int* removal = nullptr;        // polygons outside the group filter
};

// A corner's value into its slot, bypassing the cache on the lanes road
// (kLanes: the window's road asked the level for SSE2): the per-corner arrays
// are written once, front to back, and are far larger than the cache, so
// fetching their lines first only costs bandwidth. The stores are ordered
// with the rest by StreamFence.
template <bool kLanes>
__attribute__((always_inline)) inline void StreamNode(KSVVector3f& slot, const KSVVector3f& value)
{
#if KSV_X86_TARGETS
    if constexpr (kLanes) {
        long long xy;
        int z;
        std::memcpy(&xy, &value, sizeof xy);
        std::memcpy(&z, &value.z, sizeof z);
        _mm_stream_si64(reinterpret_cast<long long*>(&slot), xy);
        _mm_stream_si32(reinterpret_cast<int*>(&slot.z), z);
        return;
    }
#endif
    slot = value;
}

#if KSV_X86_TARGETS
// StreamNode for the value in the low three lanes of v (the wide road's).
__attribute__((always_inline)) inline void StreamNode(KSVVector3f& slot, __m128 v)
{
    const __m128i bits = _mm_castps_si128(v);
    _mm_stream_si64(reinterpret_cast<long long*>(&slot), _mm_cvtsi128_si64(bits));
    _mm_stream_si32(reinterpret_cast<int*>(&slot.z), _mm_cvtsi128_si32(_mm_shuffle_epi32(bits, 2)));
}

// Orders the streamed stores before anything written after (the lanes road's).
inline void StreamFence() { _mm_sfence(); }
#endif

inline void PutIndex(KSVVector3f& slot, int index) { std::memcpy(&slot.x, &index, sizeof index); }
inline int GetIndex(const KSVVector3f& slot)
{
    int index;
    std::memcpy(&index, &slot.x, sizeof index);
    return index;
}

// Cursors into the arrays for one piece, bounded by what the count pass saw
// (a file that changes between the passes cannot write past them).
struct Cursor
{
    int64_t v, vt, vn, face, corner;
};

// Per-corner values of one kind (texture or normal) while a piece is read:
// a corner takes its line's value at once when the piece has read that line;
// from the first corner that names any other line on, corners keep the line
// numbers and get their values after the whole file is read.
struct NodeKind
{
    KSVVector3f* nodes = nullptr;
    const KSVVector3f* lines = nullptr;
    KSVVector3f fallback{0, 0, 0};
    int64_t firstLine = 0;       // the piece's first line of this kind (0-based, whole file)
    int64_t deferFrom = INT64_MAX;  // first corner that keeps a line number
    bool bad = false;            // a corner named a line that cannot exist

    // Corner k names line `index` (1-based, kNoIndex, or 0 for an impossible
    // one); `read` lines of the file have been read so far.
    template <bool kLanes>
    __attribute__((always_inline)) void Take(int64_t k, int index, int64_t read)
    {
        if (index > firstLine && index <= read && k < deferFrom) {
            StreamNode<kLanes>(nodes[k], lines[index - 1]);  // the usual corner
        } else if (k >= deferFrom) {
            PutIndex(nodes[k], index);
        } else if (index == kNoIndex) {
            nodes[k] = fallback;
        } else if (index <= 0) {
            bad = true;
            nodes[k] = fallback;
        } else {
            deferFrom = k;
            PutIndex(nodes[k], index);
        }
    }
};

// One polygon's corners at idx: indices from 1-based to 0-based, each vertex
// in use marked, the polygon counted in `illegal` when it is. False when an
// index names no vertex.
inline bool FinishPolygon(int* idx, int corners, int numVert, unsigned char* used, int64_t& illegal)
{
    bool ok = true;
    for (int k = 0; k < corners; ++k) {
        const int i = idx[k] - 1;
        if (static_cast<unsigned>(i) < static_cast<unsigned>(numVert)) {
            // Pieces may mark one vertex at once: the same byte, the same value.
            __atomic_store_n(&used[i], static_cast<unsigned char>(1), __ATOMIC_RELAXED);
        } else {
            ok = false;
        }
        idx[k] = i;
    }
    illegal += ksvdyn::PolyIsIllegal(idx, corners, numVert) ? 1 : 0;
    return ok;
}

struct Parser
{
    Arrays out;
    NodeKind uvw, nrm;
    Cursor at, limit;
    int vtComponents = 0;  // of the file's first vt line (0: none)
    bool wantNormals = false, wantUVWs = false;
    bool lastPiece = true;  // the piece's end is the end of the text
    const GroupFilter* filter = nullptr;

    int64_t removals = 0;
    bool vBad = false, vnBad = false, vtBad = false, tooManyCorners = false, overflow = false;

    // With `used` (one zeroed byte per vertex), each face's indices are made
    // 0-based as it is stored, its vertices marked in use and the face tested
    // for legality, while its corners are still in the cache; else all that
    // is one walk over the corner list after the parse.
    unsigned char* used = nullptr;
    int numVert = 0;
    int64_t illegal = 0;
    bool indexBad = false;  // an index named no vertex
    bool inside = true;   // the group state of the polygons that follow
    int groupAbove = -1;  // before the first face: state of a group line directly above
    bool seenFace = false;

    // Whether the piece holds something only the whole file decides.
    bool Irregular() const { return vBad || vnBad || vtBad || tooManyCorners || overflow; }

    // A window's road, asked of the level once per window: 0 plain, 1 SSE2
    // (streamed stores, sixteen-byte scans), 2 AVX2 (wider scans, the usual
    // numbers in lanes).
    Scan Window(const char* p, bool atEnd, const char** stop);
    Scan WindowAvx2(const char* p, bool atEnd, const char** stop);
    template <int kRoad>
    Scan WindowWith(const char* p, bool atEnd, const char** stop);
    template <int kRoad>
    void Face(const char*& p);
    void FinishFace(int64_t firstCorner, int corners);
    template <int kRoad>
    bool ValueLine(const char*& p, bool atEnd, const char** lineBreak, int n, KSVVector3f* lines, int64_t& at,
                   int64_t limit, bool& bad);
};

}  // namespace ksvobj
