// Wavefront OBJ reader. The file is read into one zero-terminated buffer and
// parsed in a single pass: values with from_chars, indices with a digit loop,
// results appended to growing arrays of the mesh's memory record. Indices are
// range-checked after the pass, once the v, vt and vn counts of the whole file
// are known (a face may name lines further down).
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_FormatCommon.h"

namespace {

constexpr int64_t kBlockBytes = int64_t(1) << 20;
constexpr int kMaxFilterChars = 2047;
constexpr int kMaxFilterNames = 128;
constexpr int kMaxCorners = 255;

constexpr int kErrParam = 7;
constexpr int kErrAlloc = 10;
constexpr int kErrRead = 47;
constexpr int kErrFormat = 50;
constexpr int kErrOpen = 127;
constexpr int kErrMemory = 128;
constexpr int kErrCorners = 149;

// Stored for a token part that is absent ("7" has no texture or normal part);
// 0 stands for any index that cannot be valid (0, negative, empty, huge).
constexpr int kNoIndex = -1;

inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsBreak(char c) { return c == '\n' || c == '\r'; }
// White space inside a line: everything but the two line-break characters.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// A value out of float range: infinity of its sign, or a zero of its sign when
// it is too small. Decided from the text: a negative exponent, or no exponent
// and no non-zero digit before the point, means small.
float OutOfRange(const char* s, const char* stop)
{
    const bool neg = *s == '-';
    bool small = true;
    for (const char* q = s; q < stop; ++q) {
        if (*q == 'e' || *q == 'E') {
            small = q[1] == '-';
            break;
        }
        if (*q == '.') break;
        if (*q >= '1' && *q <= '9') small = false;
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

// One value of a v, vn or vt line. Values are found across line breaks, as the
// format's scanners do; the first break passed is kept in *lineBreak so the
// next line still starts behind the line being read. False when the text ends
// before the value or directly after it (the line counts as unread).
inline bool ReadValue(const char*& p, const char* end, const char** lineBreak, float& out)
{
    while (IsSpace(*p)) {
        if (!*lineBreak && IsBreak(*p)) *lineBreak = p;
        ++p;
    }
    if (p >= end) return false;
    const char* q = nullptr;
    out = ParseFloat(p, end, &q);
    while (q < end && !IsSpace(*q)) ++q;
    if (q >= end) return false;
    p = q;
    return true;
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

// Reads the whole file into a buffer of its size plus 16 zero bytes, in blocks
// of 1 MiB and a rest. *text is null on failure.
int ReadText(KSVMemory& rec, const char* path, char** text, int64_t* size)
{
    *text = nullptr;
    FILE* f = KSVTools::File_fopen(path, "rb");
    if (!f) return kErrOpen;
    int64_t length = -1;
    if (KSVTools::File_fseek(f, 0, SEEK_END) == 0) length = KSVTools::File_ftell(f);
    if (length < 0 || KSVTools::File_fseek(f, 0, SEEK_SET) != 0) {
        KSVTools::File_fclose(f);
        return kErrRead;
    }
    char* buf = length <= INT64_MAX - 16 ? static_cast<char*>(ksvmem::Malloc(rec, length + 16)) : nullptr;
    if (!buf) {
        KSVTools::File_fclose(f);
        return kErrMemory;
    }
    int64_t done = 0;
    while (done < length) {
        const int64_t want = length - done < kBlockBytes ? length - done : kBlockBytes;
        if (KSVTools::File_fread(buf + done, 1, want, f) != want) {
            ksvmem::FreeBlock(rec, buf);
            KSVTools::File_fclose(f);
            return kErrRead;
        }
        done += want;
    }
    KSVTools::File_fclose(f);
    std::memset(buf + length, 0, 16);
    *text = buf;
    *size = length;
    return 0;
}

// Everything the single pass collects.
struct ObjScan
{
    explicit ObjScan(KSVMemory& rec)
        : pos(rec), nrm(rec), uvw(rec), counts(rec), vInd(rec), tInd(rec), nInd(rec), removal(rec)
    {
    }

    ksvfmt::GrowArray<KSVVector3f> pos, nrm, uvw;
    ksvfmt::GrowArray<unsigned char> counts;
    ksvfmt::GrowArray<int> vInd, tInd, nInd;  // raw 1-based indices per corner
    ksvfmt::GrowArray<int> removal;           // polygons outside the group filter

    int64_t vLines = 0, vnLines = 0, vtLines = 0, faceLines = 0;
    int uvwComponents = 0;  // of the first vt line; 0 until one is seen
    bool vBad = false, vnBad = false, vtBad = false, tooManyCorners = false;
    int memoryError = 0;
};

// The single pass over the text. Returns false only on an allocation failure
// (scan.memoryError holds the code); format errors are flagged in scan and
// ranked afterwards the way the format's steps rank them.
bool ScanText(const char* p, const char* end, bool wantNormals, bool wantUVWs, const GroupFilter& filter,
              ObjScan& scan)
{
    const bool filterOn = filter.count > 0;
    bool inside = true;      // the group state of the polygons that follow
    int groupAbove = -1;     // before the first face: state of a group line directly above
    bool seenFace = false;
    int64_t numPoly = 0;

    for (;;) {
        while (IsBreak(*p)) ++p;  // runs of line breaks: empty lines vanish
        if (p >= end) break;
        const char* lineBreak = nullptr;
        const char c0 = p[0];
        const char c1 = p[1];
        bool groupLine = false;

        if (c0 == 'v' && c1 == ' ') {
            ++scan.vLines;
            p += 2;
            KSVVector3f v;
            if (ReadValue(p, end, &lineBreak, v.x) && ReadValue(p, end, &lineBreak, v.y) &&
                ReadValue(p, end, &lineBreak, v.z)) {
                if (!scan.pos.Push(v)) return (scan.memoryError = kErrMemory), false;
            } else {
                scan.vBad = true;
            }
        } else if (c0 == 'v' && c1 == 'n' && p[2] == ' ') {
            ++scan.vnLines;
            p += 3;
            if (wantNormals) {
                KSVVector3f v;
                if (ReadValue(p, end, &lineBreak, v.x) && ReadValue(p, end, &lineBreak, v.y) &&
                    ReadValue(p, end, &lineBreak, v.z)) {
                    if (!scan.nrm.Push(v)) return (scan.memoryError = kErrMemory), false;
                } else {
                    scan.vnBad = true;
                }
            }
        } else if (c0 == 'v' && c1 == 't' && p[2] == ' ') {
            ++scan.vtLines;
            p += 3;
            if (wantUVWs && !scan.vtBad) {
                if (scan.uvwComponents == 0) {
                    // The first vt line fixes the component count of all of them.
                    int n = 0;
                    for (const char* q = p;;) {
                        while (IsBlank(*q)) ++q;
                        if (*q == 0 || IsBreak(*q)) break;
                        ++n;
                        while (*q && !IsSpace(*q)) ++q;
                    }
                    scan.uvwComponents = n;
                    if (n < 1 || n > 3) scan.vtBad = true;
                }
                if (!scan.vtBad) {
                    float c[3] = {0.0f, 0.0f, 0.0f};
                    bool ok = true;
                    for (int i = 0; i < scan.uvwComponents && ok; ++i) ok = ReadValue(p, end, &lineBreak, c[i]);
                    if (!ok) {
                        scan.vtBad = true;
                    } else if (!scan.uvw.Push(KSVVector3f{c[0], c[1], c[2]})) {
                        return (scan.memoryError = kErrMemory), false;
                    }
                }
            }
        } else if ((c0 == 'f' || c0 == 'p') && c1 == ' ') {
            ++scan.faceLines;
            p += 2;
            if (!seenFace) {
                seenFace = true;
                if (groupAbove >= 0) inside = groupAbove != 0;
            }
            if (!scan.tooManyCorners) {
                int corners = 0;
                for (;;) {
                    while (IsBlank(*p)) ++p;
                    if (*p == 0 || IsBreak(*p)) break;
                    if (++corners > kMaxCorners) {
                        scan.tooManyCorners = true;
                        break;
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
                    if (!scan.vInd.Push(v)) return (scan.memoryError = kErrAlloc), false;
                    if (wantUVWs && !scan.tInd.Push(t)) return (scan.memoryError = kErrMemory), false;
                    if (wantNormals && !scan.nInd.Push(n)) return (scan.memoryError = kErrMemory), false;
                }
                if (!scan.tooManyCorners) {
                    if (!scan.counts.Push(static_cast<unsigned char>(corners)))
                        return (scan.memoryError = kErrAlloc), false;
                    if (filterOn && !inside) {
                        if (numPoly > INT_MAX || !scan.removal.Push(static_cast<int>(numPoly)))
                            return (scan.memoryError = kErrMemory), false;
                    }
                    ++numPoly;
                }
            }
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
    return true;
}

// Turns raw 1-based indices into entries of values (count lines); kNoIndex
// takes fallback. False when an index names no line.
bool ExpandNodes(const int* raw, int64_t n, const KSVVector3f* values, int64_t count, KSVVector3f fallback,
                 KSVVector3f* out)
{
    for (int64_t k = 0; k < n; ++k) {
        const int i = raw[k];
        if (i == kNoIndex) {
            out[k] = fallback;
        } else if (i >= 1 && i <= count) {
            out[k] = values[i - 1];
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int KSVGeometry::WAVEFRONT_Load(const char* path, unsigned char loadNormals, unsigned char loadUVWs,
                                const char* groupNames, unsigned char invert)
{
    ksvfmt::ClearKeepingPath(*this);

    GroupFilter filter;
    if (!filter.Split(groupNames)) return kErrParam;

    char* text = nullptr;
    int64_t size = 0;
    int rc = ReadText(memory, path, &text, &size);
    if (rc != 0) return rc;
    const char* end = static_cast<const char*>(std::memchr(text, 0, static_cast<size_t>(size)));
    if (!end) end = text + size;

    ObjScan scan(memory);
    const bool scanned = ScanText(text, end, loadNormals != 0, loadUVWs != 0, filter, scan);
    ksvmem::FreeBlock(memory, text);
    if (!scanned) return scan.memoryError;

    // A requested kind without lines in the file is switched off.
    const bool normalsOn = loadNormals && scan.vnLines > 0;
    const bool uvwsOn = loadUVWs && scan.vtLines > 0;

    if (scan.vLines == 0) {
        // No vertices: an empty mesh whose positions array holds one unused vertex.
        vertPos = ksvmem::AllocZero<KSVVector3f>(memory, 1);
        if (!vertPos) return kErrMemory;
        return ksvfmt::FinishLoad(*this, 0);
    }
    if (scan.vBad || scan.vLines > INT_MAX) return kErrFormat;
    if (normalsOn && scan.vnBad) return kErrFormat;
    if (uvwsOn && scan.vtBad) return kErrFormat;

    numVert = static_cast<int>(scan.pos.Size());
    vertPos = scan.pos.Release();
    if (!vertPos) return ksvfmt::FinishLoad(*this, kErrMemory);
    if (scan.faceLines == 0) return ksvfmt::FinishLoad(*this, 0);
    if (scan.tooManyCorners) return ksvfmt::FinishLoad(*this, kErrCorners);

    const int64_t nodes = scan.vInd.Size();
    const int64_t polys = scan.counts.Size();
    if (polys > INT_MAX || nodes > INT_MAX) return ksvfmt::FinishLoad(*this, kErrAlloc);

    // Vertex indices: 1..vertex count, stored 0-based.
    int* ind = scan.vInd.Data();
    bool bad = false;
    for (int64_t k = 0; k < nodes; ++k) {
        const int i = ind[k];
        bad |= i < 1 || i > numVert;
        ind[k] = i - 1;
    }
    if (bad) return ksvfmt::FinishLoad(*this, kErrFormat);

    numPoly = static_cast<int>(polys);
    polyNumNodes = scan.counts.Release();
    polyVInd = scan.vInd.Release();
    if (!polyNumNodes || !polyVInd) return ksvfmt::FinishLoad(*this, kErrAlloc);

    if (uvwsOn) {
        nodeUvw = ksvmem::Alloc<KSVVector3f>(memory, nodes > 0 ? nodes : 1);
        if (!nodeUvw) return ksvfmt::FinishLoad(*this, kErrMemory);
        if (!ExpandNodes(scan.tInd.Data(), nodes, scan.uvw.Data(), scan.uvw.Size(), KSVVector3f{0, 0, 0}, nodeUvw))
            return ksvfmt::FinishLoad(*this, kErrFormat);
    }
    if (normalsOn) {
        nodeNrm = ksvmem::Alloc<KSVVector3f>(memory, nodes > 0 ? nodes : 1);
        if (!nodeNrm) return ksvfmt::FinishLoad(*this, kErrMemory);
        if (!ExpandNodes(scan.nInd.Data(), nodes, scan.nrm.Data(), scan.nrm.Size(), KSVVector3f{0, 1, 0}, nodeNrm))
            return ksvfmt::FinishLoad(*this, kErrFormat);
    }

    if (filter.count > 0) {
        rc = Modify_RemovePolygons(scan.removal.Data(), static_cast<int>(scan.removal.Size()), invert != 0);
    }
    return ksvfmt::FinishLoad(*this, rc);
}
