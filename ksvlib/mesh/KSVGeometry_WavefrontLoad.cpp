// Wavefront OBJ reader. The file streams twice through a block buffer in
// 1 MiB reads: a count pass sizes every output array exactly, a parse pass
// fills them in place (no growth, one touch). Values are read as atof reads
// them into a float; indices as atoi. Only complete lines are scanned; the
// unfinished tail of a block moves to the front of the buffer, which grows
// for lines longer than a block.
//
// Corners first keep the numbers of their texture and normal lines; after the
// parse those become the values, so lines may follow the faces that name them.
//
// With threads allowed, the file is cut at line starts into one piece per
// thread and both passes run on the pieces side by side. A piece only keeps
// what it can decide alone: any line whose values run past its piece, any
// error, a zero byte, a group filter, or a line longer than the block buffer
// sends the whole load down the one-piece road, so the result is the same
// bit for bit.
#include <omp.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_FormatCommon.h"
#include "ksvlib/mesh/KSVGeometry_WavefrontText.h"

namespace {

using namespace ksvobj;

constexpr int64_t kBlockBytes = int64_t(1) << 20;
// Below this size one piece was as quick as the threads on a busy machine
// (measured at 37 MB: slower with threads; at 104 MB: 1.4x quicker).
constexpr int64_t kThreadedFrom = int64_t(64) << 20;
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

// Hands the text of bytes [begin, end) to `scan`, as zero-terminated windows
// of complete lines (at the range's end, all that is left). A zero byte in the
// file ends the text there; a piece that is not the whole file gives up
// instead (kAbandon), as it does when a line outgrows its buffer (growRec
// null). Returns 0, the reader's code, or the scanner's failure code.
template <typename ScanFn>
int StreamRange(int fd, int64_t begin, int64_t end, bool wholeFile, TextBuffer& buf, KSVMemory* growRec,
                ScanFn&& scan)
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
        const char* zero = static_cast<const char*>(std::memchr(b + length, 0, static_cast<size_t>(want)));
        if (zero && !wholeFile) return kAbandon;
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

inline int Bits(uint64_t m)
{
    int n = 0;
    for (; m; m &= m - 1) ++n;
    return n;
}

// The window starts at a line start (or a run of breaks before one).
Scan CountWindow(const char* p, Counts& c)
{
#if defined(__SSE2__)
    // 64 bytes at a time: the line starts and token starts of the block, so
    // no line waits for the scan of the one before; a line's tokens are the
    // token starts between its start and the next line's.
    uint64_t breakCarry = 1;  // the byte before the window ends a line
    uint64_t gapCarry = 1;
    int kind = 0, tokens = 0;
    for (;; p += 64) {
        uint64_t breaks, zeros, gaps;
        Classify64(p, &breaks, &zeros, &gaps);
        uint64_t starts = ~breaks & ((breaks << 1) | breakCarry);
        uint64_t tokenStarts = ~gaps & ((gaps << 1) | gapCarry);
        if (zeros) {
            // The text ends at the first zero byte.
            const uint64_t before = (zeros & (~zeros + 1)) - 1;
            starts &= before;
            tokenStarts &= before;
        }
        uint64_t done = 0;  // bits of the block behind the current line's start
        for (; starts; starts &= starts - 1) {
            const int at = __builtin_ctzll(starts);
            const uint64_t upTo = (uint64_t(1) << at) - 1;
            if (kind) tokens += Bits(tokenStarts & upTo & ~done);
            EndLine(kind, tokens, c);
            done = upTo;
            tokens = 0;
            kind = CountLine(p + at, c);
        }
        if (kind) tokens += Bits(tokenStarts & ~done);
        if (zeros) {
            EndLine(kind, tokens, c);
            return Scan::Done;
        }
        breakCarry = breaks >> 63;
        gapCarry = gaps >> 63;
    }
#else
    for (;;) {
        while (IsBreak(*p)) ++p;
        if (*p == 0) return Scan::Done;
        const char* end = p;
        const int kind = CountLine(p, c);
        if (kind) {
            EndLine(kind, 1 + CountTokens(p + (kind == 1 ? 2 : 3), &end), c);
        }
        p = LineEnd(end);
    }
#endif
}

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

// The first n values of a line that holds at least n tokens, read
// independently of each other; p moves to the line's end. False (p
// unchanged) for any other line, which the value-by-value road then reads.
inline bool ReadValuesLine(const char*& p, float* out, int n)
{
    const char* starts[3];
    const char* lineEnd = nullptr;
    if (SplitLine(p, starts, 3, &lineEnd) < n) return false;
    const char* stop;
    for (int i = 0; i < n; ++i) out[i] = ksvnum::ParseFloatAsAtof(starts[i], &stop);
    p = lineEnd;
    return true;
}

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
    void Take(int64_t k, int index, int64_t read)
    {
        if (index > firstLine && index <= read && k < deferFrom) {
            nodes[k] = lines[index - 1];  // the usual corner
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
    bool inside = true;   // the group state of the polygons that follow
    int groupAbove = -1;  // before the first face: state of a group line directly above
    bool seenFace = false;

    // Whether the piece holds something only the whole file decides.
    bool Irregular() const { return vBad || vnBad || vtBad || tooManyCorners || overflow; }

    Scan Window(const char* p, bool atEnd, const char** stop);
    void Face(const char*& p);
    bool ValueLine(const char*& p, bool atEnd, const char** lineBreak, int n, KSVVector3f* lines, int64_t& at,
                   int64_t limit, bool& bad);
};

// A face whose tokens are all known: each corner is read on its own.
inline bool ReadCorner(const char* p, int& v, int& t, int& n)
{
    v = ParseIndex(p);
    while (*p != '/' && *p && !IsSpace(*p)) ++p;
    t = kNoIndex;
    n = kNoIndex;
    if (*p == '/') {
        ++p;
        t = ParseIndex(p);
        while (*p != '/' && *p && !IsSpace(*p)) ++p;
        if (*p == '/') {
            ++p;
            n = ParseIndex(p);
        }
    }
    return true;
}

void Parser::Face(const char*& p)
{
    // The usual short line: its tokens found at once, then read independently.
    constexpr int kQuick = 16;
    const char* starts[kQuick];
    const char* lineEnd = nullptr;
    const int quick = SplitLine(p, starts, kQuick, &lineEnd);
    if (quick >= 0 && quick <= kQuick && at.corner + quick <= limit.corner && at.face < limit.face) {
        int64_t k = at.corner;
        for (int c = 0; c < quick; ++c, ++k) {
            int v, t, n;
            ReadCorner(starts[c], v, t, n);
            out.ind[k] = v;
            if (wantUVWs) uvw.Take(k, t, at.vt);
            if (wantNormals) nrm.Take(k, n, at.vn);
        }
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
        const int v = ParseIndex(p);
        while (*p != '/' && *p && !IsSpace(*p)) ++p;
        int t = kNoIndex, n = kNoIndex;
        if (*p == '/') {
            ++p;
            t = ParseIndex(p);
            while (*p != '/' && *p && !IsSpace(*p)) ++p;
            if (*p == '/') {
                ++p;
                n = ParseIndex(p);
                while (*p && !IsSpace(*p)) ++p;
            }
        }
        out.ind[k] = v;
        if (wantUVWs) uvw.Take(k, t, at.vt);
        if (wantNormals) nrm.Take(k, n, at.vn);
        ++k;
    }
    if (at.face >= limit.face) {
        overflow = true;
        return;
    }
    if (filter && !inside) out.removal[removals++] = static_cast<int>(at.face);
    out.counts[at.face++] = static_cast<unsigned char>(corners);
    at.corner = k;
}

// One v, vn or vt line: n values (the others 0) into lines[at], or the line
// counted as bad when the text ends before its values. False when the values
// run past the window (or, for a piece that is not the last, past the piece).
bool Parser::ValueLine(const char*& p, bool atEnd, const char** lineBreak, int n, KSVVector3f* lines, int64_t& at,
                       int64_t limit, bool& bad)
{
    float c[3] = {0.0f, 0.0f, 0.0f};
    Step s = Step::Ok;
    // The usual line holds its values itself: found at once, read independently.
    if (!ReadValuesLine(p, c, n)) {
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
    } else {
        lines[at] = KSVVector3f{c[0], c[1], c[2]};
    }
    ++at;
    return true;
}

// Reads the lines of one window. *stop is where reading ended: the window's
// end, or the start of a line that needs more text.
Scan Parser::Window(const char* p, bool atEnd, const char** stop)
{
    // Values that run past the window: more text decides, or (at a piece's
    // end) the whole file.
    auto NeedMoreAt = [](bool end) { return end ? Scan::Abandon : Scan::NeedMore; };
    for (;;) {
        while (IsBreak(*p)) ++p;
        *stop = p;
        if (*p == 0) return Scan::Done;
        const char* lineBreak = nullptr;
        const char c0 = p[0];
        const char c1 = p[1];
        bool groupLine = false;

        if (c0 == 'v' && c1 == ' ') {
            p += 2;
            if (!ValueLine(p, atEnd, &lineBreak, 3, out.pos, at.v, limit.v, vBad)) return NeedMoreAt(atEnd);
        } else if (c0 == 'v' && c1 == 'n' && p[2] == ' ') {
            p += 3;
            if (!wantNormals) {
                ++at.vn;
            } else if (!ValueLine(p, atEnd, &lineBreak, 3, out.vn, at.vn, limit.vn, vnBad)) {
                return NeedMoreAt(atEnd);
            }
        } else if (c0 == 'v' && c1 == 't' && p[2] == ' ') {
            p += 3;
            if (!wantUVWs || vtBad) {
                ++at.vt;
            } else if (vtComponents < 1 || vtComponents > 3) {
                vtBad = true;
                ++at.vt;
            } else if (!ValueLine(p, atEnd, &lineBreak, vtComponents, out.vt, at.vt, limit.vt, vtBad)) {
                return NeedMoreAt(atEnd);
            }
        } else if ((c0 == 'f' || c0 == 'p') && c1 == ' ') {
            p += 2;
            if (!seenFace) {
                seenFace = true;
                if (groupAbove >= 0) inside = groupAbove != 0;
            }
            if (!tooManyCorners && !overflow) Face(p);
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
        p = lineBreak ? lineBreak : LineEnd(p);
    }
}

// ---------------------------------------------------------------------------
// The load: pieces, both passes, the arrays, then the corners' values.

struct Piece
{
    int64_t begin = 0, end = 0;
    Counts counts;
    Cursor base{};
    int rc = 0;
};

// Piece boundaries at line starts near equal shares of the file; fewer pieces
// where no line break is found near a share's start.
std::vector<Piece> CutPieces(int fd, int64_t size, int wanted)
{
    std::vector<Piece> pieces;
    int64_t begin = 0;
    char probe[4096];
    for (int i = 1; i < wanted; ++i) {
        int64_t at = size * i / wanted;
        if (at <= begin) continue;
        // The first line start behind a break at or after at - 1.
        int64_t cut = -1;
        for (int64_t look = at - 1; cut < 0 && look < size && look < at + (int64_t(1) << 20); look += sizeof probe) {
            const ssize_t got = pread(fd, probe, sizeof probe, static_cast<off_t>(look));
            if (got <= 0) break;
            for (ssize_t k = 0; k < got; ++k)
                if (IsBreak(probe[k])) {
                    cut = look + k + 1;
                    break;
                }
        }
        if (cut <= begin || cut >= size) continue;
        pieces.push_back(Piece{begin, cut, {}, {}, 0});
        begin = cut;
    }
    pieces.push_back(Piece{begin, size, {}, {}, 0});
    return pieces;
}

class ObjLoad
{
public:
    ObjLoad(KSVGeometry& mesh, int fd, int64_t size, bool normals, bool uvws, const GroupFilter& filter)
        : m_mesh(mesh), m_fd(fd), m_size(size), m_wantNormals(normals), m_wantUVWs(uvws),
          m_filter(filter.count > 0 ? &filter : nullptr)
    {
    }
    ~ObjLoad() { Release(); }
    ObjLoad(const ObjLoad&) = delete;
    ObjLoad& operator=(const ObjLoad&) = delete;

    // The reader's code; kAbandon when a piece could not decide alone.
    int Run(int wantedPieces, int threads);

    Arrays arrays;
    Counts total;
    Parser merged;  // the flags of every piece
    std::vector<Piece> pieces;
    std::vector<Parser> parsers;
    bool normalsOn = false, uvwsOn = false;

private:
    void Release();
    bool AllocateBuffers(int n);

    KSVGeometry& m_mesh;
    const int m_fd;
    const int64_t m_size;
    const bool m_wantNormals, m_wantUVWs;
    const GroupFilter* m_filter;
    std::vector<TextBuffer> m_buffers;
};

void ObjLoad::Release()
{
    KSVMemory& rec = m_mesh.memory;
    for (TextBuffer& b : m_buffers) ksvmem::Free(rec, b.data);
    m_buffers.clear();
    ksvmem::Free(rec, arrays.pos);
    ksvmem::Free(rec, arrays.vt);
    ksvmem::Free(rec, arrays.vn);
    ksvmem::Free(rec, arrays.counts);
    ksvmem::Free(rec, arrays.ind);
    ksvmem::Free(rec, arrays.nodeUvw);
    ksvmem::Free(rec, arrays.nodeNrm);
    ksvmem::Free(rec, arrays.removal);
}

bool ObjLoad::AllocateBuffers(int n)
{
    // Room for a block and an unfinished line before it; small files need less.
    const int64_t capacity = 2 * (m_size < kBlockBytes ? m_size : kBlockBytes) + kTextPad;
    for (int i = 0; i < n; ++i) {
        TextBuffer b;
        b.data = ksvmem::Alloc<char>(m_mesh.memory, capacity);
        if (!b.data) return false;
        b.capacity = capacity;
        m_buffers.push_back(b);
    }
    return true;
}

int ObjLoad::Run(int wantedPieces, int threads)
{
    pieces = wantedPieces > 1 ? CutPieces(m_fd, m_size, wantedPieces) : std::vector<Piece>(1);
    if (pieces.size() == 1) pieces[0].end = m_size;
    const int n = static_cast<int>(pieces.size());
    const bool whole = n == 1;
    if (whole) threads = 1;
    if (!AllocateBuffers(threads)) return ksverr::kLoadMemory;
    KSVMemory* growRec = whole ? &m_mesh.memory : nullptr;

    // Pass one.
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) if (threads > 1)
    for (int i = 0; i < n; ++i) {
        Piece& pc = pieces[i];
        pc.rc = StreamRange(m_fd, pc.begin, pc.end, whole, m_buffers[omp_get_thread_num()], growRec,
                            [&pc](const char* p, bool, const char**) { return CountWindow(p, pc.counts); });
    }
    for (Piece& pc : pieces) {
        if (pc.rc != 0) return pc.rc;
        pc.base = Cursor{total.v, total.vt, total.vn, total.faces, total.corners};
        total.Add(pc.counts);
    }

    normalsOn = m_wantNormals && total.vn > 0;
    uvwsOn = m_wantUVWs && total.vt > 0;
    if (total.v == 0 || total.v > INT_MAX) return 0;  // decided without the arrays
    if (!whole && total.tooManyCorners) return kAbandon;

    // Every array once, at its final size (at least one element, so an empty
    // one is still a valid block).
    KSVMemory& rec = m_mesh.memory;
    auto atLeastOne = [](int64_t c) { return c > 0 ? c : 1; };
    arrays.pos = ksvmem::Alloc<KSVVector3f>(rec, total.v);
    if (!arrays.pos) return ksverr::kLoadMemory;
    if (normalsOn && !(arrays.vn = ksvmem::Alloc<KSVVector3f>(rec, total.vn))) return ksverr::kLoadMemory;
    if (uvwsOn && !(arrays.vt = ksvmem::Alloc<KSVVector3f>(rec, total.vt))) return ksverr::kLoadMemory;
    if (total.faces > 0) {
        if (!(arrays.counts = ksvmem::Alloc<unsigned char>(rec, total.faces))) return ksverr::kMemory;
        if (!(arrays.ind = ksvmem::Alloc<int>(rec, atLeastOne(total.corners)))) return ksverr::kMemory;
        if (normalsOn && !(arrays.nodeNrm = ksvmem::Alloc<KSVVector3f>(rec, atLeastOne(total.corners))))
            return ksverr::kLoadMemory;
        if (uvwsOn && !(arrays.nodeUvw = ksvmem::Alloc<KSVVector3f>(rec, atLeastOne(total.corners))))
            return ksverr::kLoadMemory;
        if (m_filter && !(arrays.removal = ksvmem::Alloc<int>(rec, total.faces))) return ksverr::kLoadMemory;
    }

    // Pass two.
    const int vtComponents = total.firstVtTokens;
    parsers.assign(n, Parser());
    for (int i = 0; i < n; ++i) {
        Parser& ps = parsers[i];
        ps.out = arrays;
        ps.at = pieces[i].base;
        ps.limit = i + 1 < n ? pieces[i + 1].base : Cursor{total.v, total.vt, total.vn, total.faces, total.corners};
        ps.vtComponents = vtComponents;
        ps.wantNormals = normalsOn;
        ps.wantUVWs = uvwsOn;
        ps.lastPiece = i + 1 == n;
        ps.filter = m_filter;
        ps.uvw.nodes = arrays.nodeUvw;
        ps.uvw.lines = arrays.vt;
        ps.uvw.firstLine = ps.at.vt;
        ps.nrm.nodes = arrays.nodeNrm;
        ps.nrm.lines = arrays.vn;
        ps.nrm.fallback = KSVVector3f{0, 1, 0};
        ps.nrm.firstLine = ps.at.vn;
    }
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) if (threads > 1)
    for (int i = 0; i < n; ++i) {
        Piece& pc = pieces[i];
        Parser& ps = parsers[i];
        pc.rc = StreamRange(m_fd, pc.begin, pc.end, whole, m_buffers[omp_get_thread_num()], growRec,
                            [&ps](const char* p, bool atEnd, const char** stop) { return ps.Window(p, atEnd, stop); });
        // Every line the count pass saw must have been read again.
        if (pc.rc == 0 && (ps.at.v != ps.limit.v || ps.at.vt != ps.limit.vt || ps.at.vn != ps.limit.vn ||
                           (!ps.tooManyCorners && (ps.at.face != ps.limit.face || ps.at.corner != ps.limit.corner))))
            ps.overflow = true;
    }
    for (int i = 0; i < n; ++i) {
        if (pieces[i].rc != 0) return pieces[i].rc;
        const Parser& ps = parsers[i];
        if (!whole && ps.Irregular()) return kAbandon;
        merged.vBad |= ps.vBad;
        merged.vnBad |= ps.vnBad;
        merged.vtBad |= ps.vtBad;
        merged.tooManyCorners |= ps.tooManyCorners;
        merged.overflow |= ps.overflow;
        merged.removals += ps.removals;
    }
    for (TextBuffer& b : m_buffers) ksvmem::Free(rec, b.data);
    m_buffers.clear();
    return 0;
}

// Polygons [first, last) with their corners from `corner` on: indices from
// 1-based to 0-based, each vertex in use marked, illegal polygons counted.
// False when an index names no vertex.
bool FinishCorners(const unsigned char* counts, int* ind, int64_t first, int64_t last, int64_t corner, int numVert,
                   unsigned char* used, int64_t& illegal)
{
    int* idx = ind + corner;
    bool bad = false;
    for (int64_t p = first; p < last; ++p) {
        const int c = counts[p];
        for (int k = 0; k < c; ++k) {
            const int i = idx[k] - 1;
            if (static_cast<unsigned>(i) < static_cast<unsigned>(numVert)) {
                // Pieces may mark one vertex at once: the same byte, the same value.
                __atomic_store_n(&used[i], static_cast<unsigned char>(1), __ATOMIC_RELAXED);
            } else {
                bad = true;
            }
            idx[k] = i;
        }
        illegal += ksvdyn::PolyIsIllegal(idx, c, numVert) ? 1 : 0;
        idx += c;
    }
    return !bad;
}

// The corners that kept line numbers get their lines' values, piece by piece.
// False when a corner names a line that does not exist.
bool ResolveNodeValues(const std::vector<Parser>& parsers, NodeKind Parser::*kind, int64_t numLines, int threads)
{
    bool bad = false;
    const int n = static_cast<int>(parsers.size());
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(|| : bad) if (threads > 1)
    for (int i = 0; i < n; ++i) {
        const NodeKind& nk = parsers[i].*kind;
        bool pieceBad = nk.bad;
        for (int64_t k = nk.deferFrom; k < parsers[i].limit.corner; ++k) {
            const int index = GetIndex(nk.nodes[k]);
            if (index >= 1 && index <= numLines) {
                nk.nodes[k] = nk.lines[index - 1];
            } else {
                pieceBad |= index != kNoIndex;
                nk.nodes[k] = nk.fallback;
            }
        }
        bad = bad || pieceBad;
    }
    return !bad;
}

}  // namespace

int KSVGeometry::WAVEFRONT_Load(const char* path, unsigned char loadNormals, unsigned char loadUVWs,
                                const char* groupNames, unsigned char invert)
{
    // Threads only where this mesh's settings allow them, for files large
    // enough; several pieces per thread, handed out as threads come free, so
    // one thread held up (a busy machine) does not hold up the load.
    int pieces = 1, threads = 1;
    if (threading == ksv_threadingMulti && path) {
        const int64_t size = KSVTools::FileLength(path);
        if (size >= kThreadedFrom) {
            threads = omp_get_max_threads() < 64 ? omp_get_max_threads() : 64;
            pieces = static_cast<int>(std::min<int64_t>(4 * int64_t(threads), size / kBlockBytes));
        }
    }
    return ksvobj::LoadInPieces(*this, path, loadNormals != 0, loadUVWs != 0, groupNames, invert != 0, pieces, threads);
}

int ksvobj::LoadInPieces(KSVGeometry& mesh, const char* path, bool loadNormals, bool loadUVWs, const char* groupNames,
                         bool invert, int pieces, int threads)
{
    ksvfmt::ClearKeepingPath(mesh);

    GroupFilter filter;
    if (!filter.Split(groupNames)) return ksverr::kIllegalParameter;

    FILE* f = KSVTools::File_fopen(path, "rb");
    if (!f) return ksverr::kLoadOpen;
    int64_t size = -1;
    if (KSVTools::File_fseek(f, 0, SEEK_END) == 0) size = KSVTools::File_ftell(f);
    if (size < 0) {
        KSVTools::File_fclose(f);
        return ksverr::kReadError;
    }
    const int fd = fileno(f);

    // A group filter decides polygon by polygon from the lines above: one piece.
    if (filter.count > 0 || pieces < 1 || threads < 1) pieces = threads = 1;
    std::unique_ptr<ObjLoad> attempt(new (std::nothrow) ObjLoad(mesh, fd, size, loadNormals, loadUVWs, filter));
    int rc = attempt ? attempt->Run(pieces, threads) : ksverr::kLoadMemory;
    if (rc == kAbandon) {
        // Something only the whole file decides: the one-piece road.
        attempt.reset(new (std::nothrow) ObjLoad(mesh, fd, size, loadNormals, loadUVWs, filter));
        threads = 1;
        rc = attempt ? attempt->Run(1, 1) : ksverr::kLoadMemory;
    }
    KSVTools::File_fclose(f);
    if (rc != 0) return rc;
    ObjLoad& load = *attempt;
    if (load.pieces.size() == 1) threads = 1;

    const Counts& total = load.total;
    const Parser& flags = load.merged;
    if (total.v == 0) {
        // No vertices: an empty mesh whose positions array holds one unused vertex.
        mesh.vertPos = ksvmem::AllocZero<KSVVector3f>(mesh.memory, 1);
        if (!mesh.vertPos) return ksverr::kLoadMemory;
        return ksvfmt::FinishLoad(mesh, 0);
    }
    if (flags.vBad || total.v > INT_MAX) return ksverr::kUnknownFileFormat;
    if (load.normalsOn && flags.vnBad) return ksverr::kUnknownFileFormat;
    if (load.uvwsOn && flags.vtBad) return ksverr::kUnknownFileFormat;
    // The file changed between the passes.
    if (flags.overflow) return ksverr::kReadError;

    Arrays& a = load.arrays;
    mesh.numVert = static_cast<int>(total.v);
    mesh.vertPos = a.pos;
    a.pos = nullptr;
    if (total.faces == 0) return ksvfmt::FinishLoad(mesh, 0);
    if (flags.tooManyCorners) return ksvfmt::FinishLoad(mesh, ksverr::kTooManyCorners);
    if (total.faces > INT_MAX || total.corners > INT_MAX) return ksvfmt::FinishLoad(mesh, ksverr::kMemory);

    // Vertex indices: 1..vertex count, stored 0-based. The same walk marks the
    // vertices in use and counts the illegal polygons, so the clean after the
    // load knows at once whether it has anything to do.
    const int V = mesh.numVert;
    const int P = static_cast<int>(total.faces);
    unsigned char* used = ksvmem::AllocZero<unsigned char>(mesh.memory, V);
    if (!used) return ksvfmt::FinishLoad(mesh, ksverr::kMemory);
    const std::vector<Piece>& cut = load.pieces;
    const int numPieces = static_cast<int>(cut.size());
    bool bad = false;
    int64_t illegal = 0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(|| : bad) reduction(+ : illegal) if (threads > 1)
    for (int i = 0; i < numPieces; ++i) {
        const int64_t first = cut[i].base.face;
        const int64_t last = i + 1 < numPieces ? cut[i + 1].base.face : total.faces;
        bad = !FinishCorners(a.counts, a.ind, first, last, cut[i].base.corner, V, used, illegal) || bad;
    }
    int64_t inUse = 0;
    for (int v = 0; v < V; ++v) inUse += used[v];
    ksvmem::Free(mesh.memory, used);
    if (bad) return ksvfmt::FinishLoad(mesh, ksverr::kUnknownFileFormat);
    if (load.uvwsOn && !ResolveNodeValues(load.parsers, &Parser::uvw, total.vt, threads))
        return ksvfmt::FinishLoad(mesh, ksverr::kUnknownFileFormat);
    if (load.normalsOn && !ResolveNodeValues(load.parsers, &Parser::nrm, total.vn, threads))
        return ksvfmt::FinishLoad(mesh, ksverr::kUnknownFileFormat);

    mesh.numPoly = P;
    mesh.polyNumNodes = a.counts;
    mesh.polyVInd = a.ind;
    mesh.nodeUvw = a.nodeUvw;
    mesh.nodeNrm = a.nodeNrm;
    a.counts = nullptr;
    a.ind = nullptr;
    a.nodeUvw = nullptr;
    a.nodeNrm = nullptr;

    if (filter.count > 0) {
        rc = mesh.Modify_RemovePolygons(a.removal, static_cast<int>(flags.removals), invert != 0);
        return ksvfmt::FinishLoad(mesh, rc);
    }
    // What the walk found is what the derived counts would find.
    mesh.dynNumVertUsedCount = static_cast<int>(inUse);
    mesh.dynNumVertUnusedCount = V - static_cast<int>(inUse);
    mesh.dynNumPolyIllegalCount = static_cast<int>(illegal);
    return ksvfmt::FinishLoad(mesh, 0);
}
