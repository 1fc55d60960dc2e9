// Wavefront OBJ reader. The file streams through one block buffer in 1 MiB
// reads and is parsed in a single pass: values with from_chars, indices with a
// digit loop, results appended to growing arrays of the mesh's memory record.
// Only complete lines are parsed; the unfinished tail of a block moves to the
// front of the buffer, which grows for lines longer than a block. Corners take
// their texture and normal values as soon as those lines have been read;
// indices that point further down the file are resolved after the pass.
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_FormatCommon.h"

namespace {

constexpr int64_t kBlockBytes = int64_t(1) << 20;
constexpr int kMaxFilterChars = 2047;
constexpr int kMaxFilterNames = 128;
constexpr int kMaxCorners = 255;


// Stored for a token part that is absent ("7" has no texture or normal part);
// 0 stands for any index that cannot be valid (0, negative, empty, huge).
constexpr int kNoIndex = -1;

inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsBreak(char c) { return c == '\n' || c == '\r'; }
// White space inside a line: everything but the two line-break characters.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// A value out of float range: infinity of its sign, or a zero of its sign when
// it is too small. Decided from the text: by the exponent's sign, or without
// an exponent by whether a non-zero digit stands before the point.
float OutOfRange(const char* s, const char* stop)
{
    const bool neg = *s == '-';
    bool small = true;
    const char* q = s;
    while (q < stop && *q != 'e' && *q != 'E') ++q;
    if (q < stop) {
        small = q[1] == '-';
    } else {
        for (q = s; q < stop && *q != '.'; ++q) {
            if (*q >= '1' && *q <= '9') small = false;
        }
    }
    const float mag = small ? 0.0f : HUGE_VALF;
    return neg ? -mag : mag;
}

// The C runtime's atof on the text at s (which is not white space): the longest
// number prefix, 0 when there is none. *stop is set behind the prefix.
inline float ParseFloat(const char* s, const char* end, const char** stop)
{
    const char* q = s + (*s == '+');
    float v = 0.0f;
    if (*q != '+' && !(q != s && *q == '-')) {
        const std::from_chars_result r = std::from_chars(q, end, v, std::chars_format::general);
        if (r.ec == std::errc()) {
            *stop = r.ptr;
            return v;
        }
        if (r.ec == std::errc::result_out_of_range) {
            *stop = r.ptr;
            return OutOfRange(q, r.ptr);
        }
    }
    *stop = s;
    return 0.0f;
}

// The C runtime's atoi on a face token part: sign and digits. Anything that
// cannot name a line (0, negative, beyond int) becomes 0.
inline int ParseIndex(const char*& p)
{
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    int64_t v = 0;
    while (static_cast<unsigned>(*p - '0') < 10u) {
        if (v <= INT_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    return (neg || v > INT_MAX) ? 0 : static_cast<int>(v);
}

enum class Step
{
    Ok,        // the value was read
    Unread,    // the text ends before the value or directly after it
    NeedMore,  // the window ends first; more of the file decides
};

// One value of a v, vn or vt line. Values are found across line breaks, as the
// format's scanners do; the first break passed is kept in *lineBreak so the
// next line still starts behind the line being read. The window ends at a zero
// byte: the end of the text when atEnd, else the end of the complete lines read.
// limit bounds the readable memory behind it (number parsing may look ahead).
inline Step ReadValue(const char*& p, const char* limit, bool atEnd, const char** lineBreak, float& out)
{
    while (IsSpace(*p)) {
        if (!*lineBreak && IsBreak(*p)) *lineBreak = p;
        ++p;
    }
    if (*p == 0) return atEnd ? Step::Unread : Step::NeedMore;
    const char* q = nullptr;
    out = ParseFloat(p, limit, &q);
    while (*q && !IsSpace(*q)) ++q;
    // A window that is not the end of the text closes behind a line break, so
    // a value can reach its end only at the end of the text.
    if (*q == 0) return Step::Unread;
    p = q;
    return Step::Ok;
}

// Three values; the first step that is not Ok.
inline Step ReadVector(const char*& p, const char* limit, bool atEnd, const char** lineBreak, KSVVector3f& v)
{
    Step s = ReadValue(p, limit, atEnd, lineBreak, v.x);
    if (s == Step::Ok) s = ReadValue(p, limit, atEnd, lineBreak, v.y);
    if (s == Step::Ok) s = ReadValue(p, limit, atEnd, lineBreak, v.z);
    return s;
}

inline const char* LineEnd(const char* p)
{
    while (*p && !IsBreak(*p)) ++p;
    return p;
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

// A corner whose texture or normal line comes later in the file.
struct Deferred
{
    int64_t node;
    int index;
};

// Per-corner values of one kind (texture or normal) while the file is read.
struct NodeValues
{
    NodeValues(KSVMemory& rec, KSVVector3f fallback) : lines(rec), nodes(rec), later(rec), fallback(fallback) {}

    ksvfmt::GrowArray<KSVVector3f> lines;  // one per vt or vn line
    ksvfmt::GrowArray<KSVVector3f> nodes;  // one per corner
    ksvfmt::GrowArray<Deferred> later;
    KSVVector3f fallback;                  // for a corner without this part
    bool bad = false;                      // an index that can name no line

    bool Add(int index)
    {
        KSVVector3f v = fallback;
        if (index != kNoIndex) {
            if (index >= 1 && index <= lines.Size()) {
                v = lines.Data()[index - 1];
            } else if (index >= 1) {
                if (!later.Push(Deferred{nodes.Size(), index})) return false;
            } else {
                bad = true;
            }
        }
        return nodes.Push(v);
    }

    // After the pass: false when an index names no line.
    bool Resolve()
    {
        if (bad) return false;
        const Deferred* d = later.Data();
        for (int64_t i = 0; i < later.Size(); ++i) {
            if (d[i].index > lines.Size()) return false;
            nodes.Data()[d[i].node] = lines.Data()[d[i].index - 1];
        }
        return true;
    }
};

// Everything the single pass collects, and its state between windows.
struct ObjScan
{
    ObjScan(KSVMemory& rec, bool normals, bool uvws, const GroupFilter& f)
        : pos(rec), counts(rec), vInd(rec), removal(rec), nrm(rec, KSVVector3f{0, 1, 0}),
          uvw(rec, KSVVector3f{0, 0, 0}), wantNormals(normals), wantUVWs(uvws), filter(f)
    {
    }

    ksvfmt::GrowArray<KSVVector3f> pos;
    ksvfmt::GrowArray<unsigned char> counts;
    ksvfmt::GrowArray<int> vInd;     // raw 1-based vertex indices per corner
    ksvfmt::GrowArray<int> removal;  // polygons outside the group filter
    NodeValues nrm, uvw;
    const bool wantNormals, wantUVWs;
    const GroupFilter& filter;

    int64_t vLines = 0, vnLines = 0, vtLines = 0, faceLines = 0, numPoly = 0;
    int uvwComponents = 0;  // of the first vt line; 0 until one is seen
    bool vBad = false, vnBad = false, vtBad = false, tooManyCorners = false;
    bool inside = true;    // the group state of the polygons that follow
    int groupAbove = -1;   // before the first face: state of a group line directly above
    bool seenFace = false;
    int error = 0;         // allocation failure: the reader's code

    enum class Result
    {
        Done,      // every line of the window was read
        NeedMore,  // stopped at the start of a line that runs past the window
        Failed,    // allocation failure (error)
    };

    // The window is zero-terminated; limit is the end of the memory behind it.
    Result Window(const char* p, const char* limit, bool atEnd, const char** stop);
    bool Face(const char*& p);
};

bool ObjScan::Face(const char*& p)
{
    int corners = 0;
    for (;;) {
        while (IsBlank(*p)) ++p;
        if (*p == 0 || IsBreak(*p)) break;
        if (++corners > kMaxCorners) {
            tooManyCorners = true;
            return true;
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
        if (!vInd.Push(v)) return (error = ksverr::kMemory), false;
        if (wantUVWs && !uvw.Add(t)) return (error = ksverr::kLoadMemory), false;
        if (wantNormals && !nrm.Add(n)) return (error = ksverr::kLoadMemory), false;
    }
    if (!counts.Push(static_cast<unsigned char>(corners))) return (error = ksverr::kMemory), false;
    if (filter.count > 0 && !inside) {
        if (numPoly >= INT_MAX || !removal.Push(static_cast<int>(numPoly))) return (error = ksverr::kLoadMemory), false;
    }
    ++numPoly;
    return true;
}

// Reads the lines of one window (zero-terminated). *stop is where reading
// ended: the window's end, or the start of a line that needs more text.
ObjScan::Result ObjScan::Window(const char* p, const char* limit, bool atEnd, const char** stop)
{
    const bool filterOn = filter.count > 0;
    for (;;) {
        while (IsBreak(*p)) ++p;  // runs of line breaks: empty lines vanish
        *stop = p;
        if (*p == 0) return Result::Done;
        const char* lineBreak = nullptr;
        const char c0 = p[0];
        const char c1 = p[1];
        bool groupLine = false;

        if (c0 == 'v' && c1 == ' ') {
            p += 2;
            KSVVector3f v;
            const Step s = ReadVector(p, limit, atEnd, &lineBreak, v);
            if (s == Step::NeedMore) return Result::NeedMore;
            ++vLines;
            if (s == Step::Unread) {
                vBad = true;
            } else if (!pos.Push(v)) {
                error = ksverr::kLoadMemory;
                return Result::Failed;
            }
        } else if (c0 == 'v' && c1 == 'n' && p[2] == ' ') {
            p += 3;
            if (wantNormals) {
                KSVVector3f v;
                const Step s = ReadVector(p, limit, atEnd, &lineBreak, v);
                if (s == Step::NeedMore) return Result::NeedMore;
                if (s == Step::Unread) {
                    vnBad = true;
                } else if (!nrm.lines.Push(v)) {
                    error = ksverr::kLoadMemory;
                    return Result::Failed;
                }
            }
            ++vnLines;
        } else if (c0 == 'v' && c1 == 't' && p[2] == ' ') {
            p += 3;
            if (wantUVWs && !vtBad) {
                int n = uvwComponents;
                if (n == 0) {
                    // The first vt line fixes the component count of all of them.
                    for (const char* q = p;;) {
                        while (IsBlank(*q)) ++q;
                        if (*q == 0 || IsBreak(*q)) break;
                        ++n;
                        while (*q && !IsSpace(*q)) ++q;
                    }
                }
                if (n < 1 || n > 3) {
                    vtBad = true;
                } else {
                    float c[3] = {0.0f, 0.0f, 0.0f};
                    Step s = Step::Ok;
                    for (int i = 0; i < n && s == Step::Ok; ++i) s = ReadValue(p, limit, atEnd, &lineBreak, c[i]);
                    if (s == Step::NeedMore) return Result::NeedMore;
                    uvwComponents = n;
                    if (s == Step::Unread) {
                        vtBad = true;
                    } else if (!uvw.lines.Push(KSVVector3f{c[0], c[1], c[2]})) {
                        error = ksverr::kLoadMemory;
                        return Result::Failed;
                    }
                }
            }
            ++vtLines;
        } else if ((c0 == 'f' || c0 == 'p') && c1 == ' ') {
            ++faceLines;
            p += 2;
            if (!seenFace) {
                seenFace = true;
                if (groupAbove >= 0) inside = groupAbove != 0;
            }
            if (!tooManyCorners && !Face(p)) return Result::Failed;
        } else if (c0 == 'g' && c1 == ' ' && filterOn) {
            groupLine = true;
            const bool in = filter.LineIsInside(p + 2);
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

// Streams the file through the scan: 1 MiB reads (the last one the rest of
// the file) into a buffer that keeps the unfinished line in front. A zero
// byte ends the text.
int StreamFile(KSVMemory& rec, FILE* f, int64_t size, ObjScan& scan)
{
    // Room for a block and an unfinished line before it; small files need less.
    int64_t capacity = 2 * (size < kBlockBytes ? size : kBlockBytes) + 16;
    char* buf = static_cast<char*>(ksvmem::Malloc(rec, capacity));
    if (!buf) return ksverr::kLoadMemory;
    int64_t start = 0, length = 0, left = size;
    bool atEnd = size == 0;
    int rc = 0;
    for (;;) {
        // The window: the complete lines of the buffer, or all of it at the end.
        int64_t end = length;
        if (!atEnd) {
            while (end > start && !IsBreak(buf[end - 1])) --end;
        }
        bool more = !atEnd;
        if (end > start || atEnd) {
            const char keep = buf[end];
            buf[end] = 0;
            const char* stop = nullptr;
            const ObjScan::Result r = scan.Window(buf + start, buf + capacity, atEnd, &stop);
            buf[end] = keep;
            if (r == ObjScan::Result::Failed) {
                rc = scan.error;
                break;
            }
            start = stop - buf;
            if (r == ObjScan::Result::Done) start = end;
            more = !atEnd;
        }
        if (!more) break;

        // Keep what is not read yet, then append blocks: one, or as many as the
        // kept text is long, so a line spanning many blocks is not rescanned
        // once per block.
        length -= start;
        std::memmove(buf, buf + start, static_cast<size_t>(length));
        start = 0;
        int64_t want = length > kBlockBytes ? length : kBlockBytes;
        if (want > left) want = left;
        if (length + want + 16 > capacity) {
            int64_t grown = capacity * 2;
            if (grown < length + want + 16) grown = length + want + 16;
            if (!ksvmem::Resize(rec, &buf, grown)) {
                rc = ksverr::kLoadMemory;
                break;
            }
            capacity = grown;
        }
        for (int64_t got = 0; got < want;) {
            const int64_t block = want - got < kBlockBytes ? want - got : kBlockBytes;
            if (KSVTools::File_fread(buf + length + got, 1, block, f) != block) {
                rc = ksverr::kReadError;
                break;
            }
            got += block;
        }
        if (rc != 0) break;
        const char* zero = static_cast<const char*>(std::memchr(buf + length, 0, static_cast<size_t>(want)));
        left -= want;
        length = zero ? zero - buf : length + want;
        if (zero || left == 0) atEnd = true;
        std::memset(buf + length, 0, 16);
    }
    ksvmem::FreeBlock(rec, buf);
    return rc;
}

}  // namespace

int KSVGeometry::WAVEFRONT_Load(const char* path, unsigned char loadNormals, unsigned char loadUVWs,
                                const char* groupNames, unsigned char invert)
{
    ksvfmt::ClearKeepingPath(*this);

    GroupFilter filter;
    if (!filter.Split(groupNames)) return ksverr::kIllegalParameter;

    FILE* f = KSVTools::File_fopen(path, "rb");
    if (!f) return ksverr::kLoadOpen;
    int64_t size = -1;
    if (KSVTools::File_fseek(f, 0, SEEK_END) == 0) size = KSVTools::File_ftell(f);
    if (size < 0 || KSVTools::File_fseek(f, 0, SEEK_SET) != 0) {
        KSVTools::File_fclose(f);
        return ksverr::kReadError;
    }
    ObjScan scan(memory, loadNormals != 0, loadUVWs != 0, filter);
    int rc = StreamFile(memory, f, size, scan);
    KSVTools::File_fclose(f);
    if (rc != 0) return rc;

    // A requested kind without lines in the file is switched off.
    const bool normalsOn = loadNormals && scan.vnLines > 0;
    const bool uvwsOn = loadUVWs && scan.vtLines > 0;

    if (scan.vLines == 0) {
        // No vertices: an empty mesh whose positions array holds one unused vertex.
        vertPos = ksvmem::AllocZero<KSVVector3f>(memory, 1);
        if (!vertPos) return ksverr::kLoadMemory;
        return ksvfmt::FinishLoad(*this, 0);
    }
    if (scan.vBad || scan.vLines > INT_MAX) return ksverr::kUnknownFileFormat;
    if (normalsOn && scan.vnBad) return ksverr::kUnknownFileFormat;
    if (uvwsOn && scan.vtBad) return ksverr::kUnknownFileFormat;

    numVert = static_cast<int>(scan.pos.Size());
    vertPos = scan.pos.Release();
    if (!vertPos) return ksvfmt::FinishLoad(*this, ksverr::kLoadMemory);
    if (scan.faceLines == 0) return ksvfmt::FinishLoad(*this, 0);
    if (scan.tooManyCorners) return ksvfmt::FinishLoad(*this, ksverr::kTooManyCorners);

    const int64_t nodes = scan.vInd.Size();
    const int64_t polys = scan.counts.Size();
    if (polys > INT_MAX || nodes > INT_MAX) return ksvfmt::FinishLoad(*this, ksverr::kMemory);

    // Vertex indices: 1..vertex count, stored 0-based.
    int* ind = scan.vInd.Data();
    bool bad = false;
    for (int64_t k = 0; k < nodes; ++k) {
        const int i = ind[k];
        bad |= i < 1 || i > numVert;
        ind[k] = i - 1;
    }
    if (bad) return ksvfmt::FinishLoad(*this, ksverr::kUnknownFileFormat);
    if (uvwsOn && !scan.uvw.Resolve()) return ksvfmt::FinishLoad(*this, ksverr::kUnknownFileFormat);
    if (normalsOn && !scan.nrm.Resolve()) return ksvfmt::FinishLoad(*this, ksverr::kUnknownFileFormat);

    numPoly = static_cast<int>(polys);
    polyNumNodes = scan.counts.Release();
    polyVInd = scan.vInd.Release();
    if (!polyNumNodes || !polyVInd) return ksvfmt::FinishLoad(*this, ksverr::kMemory);
    if (uvwsOn) {
        nodeUvw = scan.uvw.nodes.Release();
        if (!nodeUvw) return ksvfmt::FinishLoad(*this, ksverr::kLoadMemory);
    }
    if (normalsOn) {
        nodeNrm = scan.nrm.nodes.Release();
        if (!nodeNrm) return ksvfmt::FinishLoad(*this, ksverr::kLoadMemory);
    }

    if (filter.count > 0) {
        rc = Modify_RemovePolygons(scan.removal.Data(), static_cast<int>(scan.removal.Size()), invert != 0);
    }
    return ksvfmt::FinishLoad(*this, rc);
}
