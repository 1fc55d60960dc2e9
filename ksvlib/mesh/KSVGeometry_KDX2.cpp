// .kdx2 mesh cache files: a text header, then a binary or an ASCII body with
// positions, polygons and optional per-vertex colours, motions and normals.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>

#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_FormatCommon.h"
#include "ksvlib/mesh/KSVUsageTally.h"

const char KSVGeometry::kdx2_head[] = "Kordax2-File-Format";
const char KSVGeometry::kdx2_tail[] = ">> END OF FILE <<";

namespace {

constexpr int kOk = 0;
constexpr int kNoMemory = 10;
constexpr int kBadFormat = 50;
constexpr int kCannotOpen = 127;
constexpr int kLoadMemory = 128;
constexpr int kReadError = 129;
constexpr int kCountMismatch = 131;
constexpr int kNothingToSave = 132;
constexpr int kCannotCreate = 133;
constexpr int kWriteError = 135;
constexpr int kUnsupported = 136;
constexpr int kTooManyCorners = 149;

constexpr int kWrittenVersion = 4060;
constexpr long kOldestVersion = 1972;
constexpr int kTailZeros = 16;
constexpr int kTailTextLen = 17;
constexpr float kColorSteps = 65000.0f;

inline bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Buffered reader over a stdio file that knows how many bytes are left, so
// every count can be checked against the file before anything is allocated.
class Reader
{
public:
    explicit Reader(FILE* f) : m_file(f)
    {
        // A folder opens for reading too, but its size means nothing.
        struct stat st;
        if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) return;
        if (KSVTools::File_fseek(f, 0, SEEK_END) == 0) {
            const int64_t end = KSVTools::File_ftell(f);
            if (end >= 0 && KSVTools::File_fseek(f, 0, SEEK_SET) == 0) m_fileLeft = end;
        }
    }

    int64_t Left() const { return m_fileLeft + (m_end - m_cur); }

    bool Read(void* dst, int64_t n)
    {
        if (n <= m_end - m_cur) {
            std::memcpy(dst, m_cur, static_cast<size_t>(n));
            m_cur += n;
            return true;
        }
        return ReadSlow(static_cast<unsigned char*>(dst), n);
    }

    bool Skip(int64_t n)
    {
        if (n <= m_end - m_cur) {
            m_cur += n;
            return true;
        }
        if (n > Left()) return false;
        n -= m_end - m_cur;
        m_cur = m_end = m_buf;
        if (KSVTools::File_fseek(m_file, n, SEEK_CUR) != 0) return false;
        m_fileLeft -= n;
        return true;
    }

    // The bytes already buffered, for parsing in place; Consume takes n of them.
    const unsigned char* Buffered(int64_t* n) const
    {
        *n = m_end - m_cur;
        return m_cur;
    }
    void Consume(int64_t n) { m_cur += n; }

    // Next byte without consuming it; -1 at the end.
    int Peek()
    {
        if (m_cur == m_end && !Fill()) return -1;
        return *m_cur;
    }
    void Advance() { ++m_cur; }

    // Reads one white-space separated word into out (capacity cap, zero
    // terminated) and leaves the character behind it unread. Returns the
    // length, 0 at the end of the file, -1 when the word does not fit.
    int Word(char* out, int cap)
    {
        int c;
        while ((c = Peek()) >= 0 && IsSpace(c)) Advance();
        int n = 0;
        while ((c = Peek()) >= 0 && !IsSpace(c)) {
            if (n + 1 >= cap) return -1;
            out[n++] = static_cast<char>(c);
            Advance();
        }
        out[n] = '\0';
        return n;
    }

private:
    bool Fill()
    {
        if (m_fileLeft <= 0) return false;
        const size_t want = m_fileLeft < static_cast<int64_t>(kBuf) ? static_cast<size_t>(m_fileLeft) : kBuf;
        const size_t got = static_cast<size_t>(KSVTools::File_fread(m_buf, 1, static_cast<int64_t>(want), m_file));
        m_fileLeft = got == want ? m_fileLeft - static_cast<int64_t>(got) : 0;
        m_cur = m_buf;
        m_end = m_buf + got;
        return got > 0;
    }

    bool ReadSlow(unsigned char* dst, int64_t n)
    {
        if (n > Left()) return false;
        const int64_t have = m_end - m_cur;
        std::memcpy(dst, m_cur, static_cast<size_t>(have));
        dst += have;
        n -= have;
        m_cur = m_end = m_buf;
        if (n >= static_cast<int64_t>(kBuf)) {  // large blocks go straight to the caller
            const int64_t got = KSVTools::File_fread(dst, 1, n, m_file);
            m_fileLeft = got == n ? m_fileLeft - got : 0;
            return got == n;
        }
        if (!Fill() || m_end - m_cur < n) return false;
        std::memcpy(dst, m_cur, static_cast<size_t>(n));
        m_cur += n;
        return true;
    }

    static constexpr size_t kBuf = 1 << 16;
    FILE* m_file;
    int64_t m_fileLeft = 0;  // bytes not yet pulled into m_buf
    unsigned char m_buf[kBuf];
    unsigned char* m_cur = m_buf;
    unsigned char* m_end = m_buf;
};

// Whole decimal integer word; the low 32 bits count, as in the writer's "%ld".
bool ParseInt32(const char* s, int32_t* out)
{
    const char* p = s;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (*p) return false;
    if (neg) v = ~v + 1;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

// Whole word in the C library's float syntax.
bool ParseFloat(const char* s, float* out)
{
    char* end = nullptr;
    *out = std::strtof(s, &end);
    return end != s && *end == '\0';
}

// One little-endian integer of 1, 2 or 4 bytes.
inline int32_t DecodeLE(const unsigned char* b, int width)
{
    if (width == 1) return b[0];
    if (width == 2) return b[0] | (b[1] << 8);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                                (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

// n corner indices of the given width.
inline void DecodeIndices(const unsigned char* b, int width, int n, int32_t* out)
{
    if (width == 4) {
        // Little-endian as it lies. Value by value: a few values copy faster so
        // than through a block copy of unknown length.
        for (int i = 0; i < n; ++i) std::memcpy(&out[i], b + 4 * i, 4);
    } else if (width == 1) {
        for (int i = 0; i < n; ++i) out[i] = b[i];
    } else {
        for (int i = 0; i < n; ++i) out[i] = b[2 * i] | (b[2 * i + 1] << 8);
    }
}

// The binary polygon list being filled: corner counts and the corner list.
struct PolygonList
{
    unsigned char* counts;
    int* indices;
    int64_t countsCap;  // room in counts
    int64_t values;     // P, the values the list declares
    int64_t taken = 0;  // values consumed
    int64_t polys = 0;
    int64_t nodes = 0;
};

// Decodes, for one pair of widths, the polygons lying whole in [q, q + have)
// until the list is complete, the counts are full or a polygon runs past the
// bytes; returns the bytes used. A bad corner count sets *err.
template <int CW, int IW>
int64_t DecodeWholePolygons(const unsigned char* q, int64_t have, PolygonList& L, int* err)
{
    // Locals: a byte store may alias anything, fields would be reloaded after each.
    unsigned char* const counts = L.counts;
    int* const indices = L.indices;
    const int64_t values = L.values, cap = L.countsCap;
    int64_t used = 0, taken = L.taken, polys = L.polys, nodes = L.nodes;
    constexpr int64_t kTri = CW + 3 * IW;  // one triangle's bytes
    while (taken < values && have - used >= CW && polys < cap) {
        // Runs of triangles, four at a time: their counts are read side by
        // side instead of each waiting for the one before.
        while (have - used >= 4 * kTri && values - taken >= 16 && cap - polys >= 4 &&
               DecodeLE(q + used, CW) == 3 && DecodeLE(q + used + kTri, CW) == 3 &&
               DecodeLE(q + used + 2 * kTri, CW) == 3 && DecodeLE(q + used + 3 * kTri, CW) == 3) {
            for (int t = 0; t < 4; ++t) {
                counts[polys + t] = 3;
                const unsigned char* src = q + used + t * kTri + CW;
                if (IW == 4)
                    std::memcpy(indices + nodes + 3 * t, src, 12);  // as it lies
                else
                    DecodeIndices(src, IW, 3, indices + nodes + 3 * t);
            }
            polys += 4;
            nodes += 12;
            taken += 16;
            used += 4 * kTri;
        }
        if (!(taken < values && have - used >= CW && polys < cap)) break;
        const uint32_t c = static_cast<uint32_t>(DecodeLE(q + used, CW));
        if (c > 255) {
            *err = kTooManyCorners;
            break;
        }
        if (taken + 1 + c > values) {  // a corner list running past the declared value count
            *err = kBadFormat;
            break;
        }
        const int64_t bytes = CW + static_cast<int64_t>(c) * IW;
        if (have - used < bytes) break;
        counts[polys++] = static_cast<unsigned char>(c);
        DecodeIndices(q + used + CW, IW, static_cast<int>(c), indices + nodes);
        nodes += c;
        taken += 1 + c;
        used += bytes;
    }
    L.taken = taken;
    L.polys = polys;
    L.nodes = nodes;
    return used;
}

using DecodeFn = int64_t (*)(const unsigned char*, int64_t, PolygonList&, int*);

// The decoder for a pair of widths (each 1, 2 or 4).
DecodeFn WholePolygonDecoder(int countWidth, int indexWidth)
{
    static const DecodeFn table[3][3] = {
        {DecodeWholePolygons<1, 1>, DecodeWholePolygons<1, 2>, DecodeWholePolygons<1, 4>},
        {DecodeWholePolygons<2, 1>, DecodeWholePolygons<2, 2>, DecodeWholePolygons<2, 4>},
        {DecodeWholePolygons<4, 1>, DecodeWholePolygons<4, 2>, DecodeWholePolygons<4, 4>},
    };
    const auto slot = [](int w) { return w == 4 ? 2 : w - 1; };
    return table[slot(countWidth)][slot(indexWidth)];
}

// Quantised colour channels back to floats (a loop of its own, so it is vectorised).
void RestoreChannels(const uint16_t* q, float* out, int64_t n, float step, float lo)
{
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(q[i]) * step + lo;
}

// Which of the count-bearing blocks is being read; the ASCII variant names each.
enum Block
{
    blockVertices,
    blockPolygons,
    blockColors,
    blockMotions,
    blockNormals
};
const char* const kKeywords[] = {"amountofvertices", "amountofpolygonvalues", "amountofvertexcolors",
                                 "amountofmotionvectors", "amountofnormalvectors"};
const char* const kKeywordsOut[] = {"AmountOfVertices", "AmountOfPolygonValues", "AmountOfVertexColors",
                                    "AmountOfMotionVectors", "AmountOfNormalVectors"};

// The two bodies behind one interface, so the load steps are written once.
// Binary counts and floats are copied as they lie: the file is little-endian,
// as is every platform the library is built for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "binary .kdx2 bodies are read and written as they lie");
class Body
{
public:
    Body(Reader& r, bool binary) : m_r(r), m_binary(binary) {}

    // Block count: the binary i32, or the ASCII keyword and its number.
    // Wrong keyword, unreadable or negative count: the format's code.
    int Count(Block b, int32_t* n)
    {
        if (m_binary) {
            if (!m_r.Read(n, 4)) return kBadFormat;
        } else {
            char w[32];
            if (m_r.Word(w, sizeof w) <= 0) return kBadFormat;
            for (char* c = w; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
            if (std::strcmp(w, kKeywords[b]) != 0) return kBadFormat;
            if (m_r.Word(w, sizeof w) <= 0 || !ParseInt32(w, n)) return kBadFormat;
        }
        return *n < 0 ? kBadFormat : kOk;
    }

    bool Floats(float* out, int64_t n)
    {
        if (m_binary) return m_r.Read(out, 4 * n);
        char w[kWord];
        for (int64_t i = 0; i < n; ++i)
            if (m_r.Word(w, sizeof w) <= 0 || !ParseFloat(w, &out[i])) return false;
        return true;
    }

    bool Int(int width, int32_t* out)
    {
        if (!m_binary) {
            char w[kWord];
            return m_r.Word(w, sizeof w) > 0 && ParseInt32(w, out);
        }
        unsigned char b[4];
        if (!m_r.Read(b, width)) return false;
        *out = DecodeLE(b, width);
        return true;
    }

    // n corner indices of the given width (binary) or n integers (ASCII).
    bool Ints(int width, int n, int32_t* out)
    {
        if (!m_binary) {
            for (int i = 0; i < n; ++i)
                if (!Int(width, &out[i])) return false;
            return true;
        }
        unsigned char b[255 * 4];
        if (n > 255 || !m_r.Read(b, static_cast<int64_t>(n) * width)) return false;
        DecodeIndices(b, width, n, out);
        return true;
    }

    // Fewest bytes one value can take: a check against the bytes left that
    // stops absurd counts before they size an allocation.
    bool Fits(int64_t values, int64_t minBytesPerValue) const
    {
        return values <= m_r.Left() / minBytesPerValue;
    }
    int64_t TextOrBinary(int64_t binaryBytes) const { return m_binary ? binaryBytes : 1; }

    bool Binary() const { return m_binary; }
    Reader& In() { return m_r; }

private:
    static constexpr int kWord = 512;
    Reader& m_r;
    bool m_binary;
};

// ---------------------------------------------------------------------------
// The steps of a load, in file order; each returns a code.

// Header: magic, version, variant, "FORMAT". Sets whether the body is binary.
int ReadHeader(Reader& in, bool* binary)
{
    char magic[32], version[32], variant[32], format[32];
    if (in.Word(magic, sizeof magic) <= 0 || std::strcmp(magic, KSVGeometry::kdx2_head) != 0) return kBadFormat;
    if (in.Word(version, sizeof version) <= 0) return kBadFormat;
    {
        char* end = nullptr;
        const long ver = std::strtol(version, &end, 10);
        if (end == version || *end || ver < kOldestVersion) return kBadFormat;
    }
    if (in.Word(variant, sizeof variant) <= 0 || in.Word(format, sizeof format) <= 0) return kBadFormat;
    for (char* c = variant; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    for (char* c = format; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    *binary = std::strcmp(variant, "bin") == 0;
    if ((!*binary && std::strcmp(variant, "asc") != 0) || std::strcmp(format, "format") != 0) return kBadFormat;
    if (*binary && !in.Skip(2)) return kBadFormat;
    return kOk;
}

// What the caller asked to load beside the mesh itself.
struct Wanted
{
    unsigned char normals, motions, colors;
};

// Trimming only gives memory back; a refused trim keeps the larger block. A
// block mostly used keeps its tail (never written, so never resident):
// trimmed, it would be too small for the next frame's bound and could not be
// reused.
template <typename T>
void TrimBlock(KSVMemory& rec, T** block, int64_t cap, int64_t used)
{
    if (used < cap - cap / 4) ksvmem::Resize(rec, block, used);
}

// The body after the header, block by block into the mesh. Per-vertex colours
// and normals are held aside until they are spread to the nodes.
class BodyLoader
{
public:
    BodyLoader(KSVGeometry& g, Reader& in, bool binary, const Wanted& want)
        : m_g(g), m_in(in), m_body(in, binary), m_binary(binary), m_want(want), m_tally(g.memory)
    {
    }

    int Run();
    // The per-vertex arrays held aside, freed once the file is closed.
    void FreeAside()
    {
        ksvmem::Free(m_g.memory, m_vertCol);
        ksvmem::Free(m_g.memory, m_vertNrm);
    }
    // Hands the counts taken along to the mesh (after a good load).
    void Finish() { m_tally.Finish(m_g); }

private:
    int ReadVertices(bool* empty);
    int ReadPolygons();
    int DecodePolygons(PolygonList& list, int32_t countWidth, int32_t indexWidth);
    bool RoomForPolygon(PolygonList& list);
    int ReadColors();
    int RestoreBinaryColors(int32_t C, const float range[2]);
    int ParseTextColors(int32_t C);
    int ReadVectors(Block b);
    int SpreadToNodes();

    KSVGeometry& m_g;
    Reader& m_in;
    Body m_body;
    const bool m_binary;
    const Wanted m_want;
    ksvfmt::UsageTally m_tally;
    int32_t m_V = -1;
    int64_t m_numNodes = 0;
    KSVColor4f* m_vertCol = nullptr;
    KSVVector3f* m_vertNrm = nullptr;
};

int BodyLoader::Run()
{
    bool empty = false;
    if (int e = ReadVertices(&empty)) return e;
    if (empty) return kOk;
    if (int e = ReadPolygons()) return e;
    if (int e = ReadColors()) return e;
    // Motion vectors, then normals: three floats per vertex.
    for (Block b : {blockMotions, blockNormals})
        if (int e = ReadVectors(b)) return e;
    return SpreadToNodes();
}

// Vertices; none is an empty mesh, and nothing after them is read.
int BodyLoader::ReadVertices(bool* empty)
{
    KSVGeometry& g = m_g;
    int32_t V = -1;
    if (int e = m_body.Count(blockVertices, &V)) return e;
    m_V = V;
    if (V == 0) {
        *empty = true;
        g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, 1);
        return g.vertPos ? kOk : kLoadMemory;
    }
    if (!m_body.Fits(3 * static_cast<int64_t>(V), m_body.TextOrBinary(4))) return kReadError;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, V);
    if (!g.vertPos) return kLoadMemory;
    g.numVert = V;
    return m_body.Floats(&g.vertPos[0].x, 3 * static_cast<int64_t>(V)) ? kOk : kReadError;
}

// Polygons: P values, each polygon its corner count and its indices.
int BodyLoader::ReadPolygons()
{
    KSVGeometry& g = m_g;
    int32_t P = -1, countWidth = 4, indexWidth = 4;
    if (int e = m_body.Count(blockPolygons, &P)) return e;
    if (m_binary) {
        if (!m_in.Read(&countWidth, 4) || !m_in.Read(&indexWidth, 4)) return kBadFormat;
        const auto legal = [](int32_t w) { return w == 1 || w == 2 || w == 4; };
        if (!legal(countWidth) || !legal(indexWidth)) return kBadFormat;
    }
    const int32_t minWidth = countWidth < indexWidth ? countWidth : indexWidth;
    if (!m_body.Fits(P, m_body.TextOrBinary(minWidth))) return kReadError;
    // Read straight into the mesh's arrays: the corner list sized for the
    // most a list of P values can hold, the corner counts for polygons of
    // three corners or more (growing in the rare file of smaller ones);
    // both trimmed to what they held.
    const int64_t countsCap = P / 4 + 64 < P ? P / 4 + 64 : P;
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, countsCap);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, P);
    if (!g.polyNumNodes || !g.polyVInd) return kNoMemory;
    PolygonList list{g.polyNumNodes, g.polyVInd, countsCap, P};
    // Vertex use and illegal polygons are counted batch by batch, while
    // the indices just decoded are still in the cache.
    m_tally.Start(m_V);
    if (int e = DecodePolygons(list, countWidth, indexWidth)) return e;
    const int64_t polys = list.polys, numNodes = list.nodes;
    m_tally.Advance(g.polyNumNodes, polys, g.polyVInd, numNodes);
    g.numPoly = static_cast<int>(polys);
    m_numNodes = numNodes;
    TrimBlock(g.memory, &g.polyNumNodes, list.countsCap, polys);
    TrimBlock(g.memory, &g.polyVInd, P, numNodes);
    return kOk;
}

// Fills the polygon list to its declared value count.
int BodyLoader::DecodePolygons(PolygonList& list, int32_t countWidth, int32_t indexWidth)
{
    KSVGeometry& g = m_g;
    const int32_t P = static_cast<int32_t>(list.values);
    const DecodeFn decodeWhole = WholePolygonDecoder(countWidth, indexWidth);
    while (list.taken < P) {
        if (m_binary) {
            // Polygons lying whole in the read buffer are decoded in place;
            // one that runs past it takes the road below, which refills.
            int64_t have = 0;
            const unsigned char* q = m_in.Buffered(&have);
            int err = kOk;
            m_in.Consume(decodeWhole(q, have, list, &err));
            m_tally.Advance(g.polyNumNodes, list.polys, g.polyVInd, list.nodes);
            if (err != kOk) return err;
            if (list.taken >= P) break;
            if (list.polys == list.countsCap) {
                if (!RoomForPolygon(list)) return kNoMemory;
                continue;
            }
        }
        int32_t c = 0;
        if (!m_body.Int(countWidth, &c)) return kReadError;
        if (static_cast<uint32_t>(c) > 255) return kTooManyCorners;
        // A corner list running past the declared value count is corrupt.
        if (list.taken + 1 + c > P) return kBadFormat;
        if (!RoomForPolygon(list)) return kNoMemory;
        g.polyNumNodes[list.polys++] = static_cast<unsigned char>(c);
        if (!m_body.Ints(indexWidth, c, g.polyVInd + list.nodes)) return kReadError;
        list.nodes += c;
        list.taken += 1 + c;
    }
    return kOk;
}

// Room in the corner counts for one more polygon, growing them when full.
bool BodyLoader::RoomForPolygon(PolygonList& list)
{
    if (list.polys < list.countsCap) return true;
    const int64_t grown = list.countsCap * 2 < list.values ? list.countsCap * 2 : list.values;
    if (!ksvmem::Resize(m_g.memory, &m_g.polyNumNodes, grown)) return false;
    list.counts = m_g.polyNumNodes;
    list.countsCap = grown;
    return true;
}

// Colours: binary ones quantised over their common range.
int BodyLoader::ReadColors()
{
    KSVGeometry& g = m_g;
    int32_t C = -1;
    if (int e = m_body.Count(blockColors, &C)) return e;
    if (C != 0 && C != m_V) return kCountMismatch;
    if (C == 0) return kOk;
    if (m_binary && !m_want.colors) return m_in.Skip(8 + 8 * static_cast<int64_t>(C)) ? kOk : kReadError;
    float range[2] = {0.0f, 0.0f};
    if (m_binary && !m_in.Read(range, 8)) return kReadError;
    if (!m_body.Fits(4 * static_cast<int64_t>(C), m_body.TextOrBinary(2))) return kReadError;
    if (m_want.colors) {
        m_vertCol = ksvmem::Alloc<KSVColor4f>(g.memory, C);
        if (!m_vertCol) return kLoadMemory;
    }
    if (int e = m_binary ? RestoreBinaryColors(C, range) : ParseTextColors(C)) return e;
    if (m_vertCol) {
        // Filled below, in one pass with the normals when there are any.
        g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, m_numNodes);
        if (!g.nodeCol) return kNoMemory;
    }
    return kOk;
}

int BodyLoader::RestoreBinaryColors(int32_t C, const float range[2])
{
    KSVColor4f* const vertCol = m_vertCol;
    const float lo = range[0], step = (range[1] - range[0]) / kColorSteps;
    uint16_t q[256 * 4];
    for (int64_t done = 0; done < C;) {
        const int64_t n = C - done < 256 ? C - done : 256;
        if (!m_in.Read(q, 8 * n)) return kReadError;
        RestoreChannels(q, &vertCol[done].r, 4 * n, step, lo);
        done += n;
    }
    return kOk;
}

// Text colours are parsed even when not wanted: the blocks after them follow.
int BodyLoader::ParseTextColors(int32_t C)
{
    KSVColor4f* const vertCol = m_vertCol;
    float tmp[4];
    for (int64_t i = 0; i < C; ++i) {
        if (!m_body.Floats(tmp, 4)) return kReadError;
        if (vertCol) vertCol[i] = KSVColor4f{tmp[0], tmp[1], tmp[2], tmp[3]};
    }
    return kOk;
}

// One block of three floats per vertex: motions or normals.
int BodyLoader::ReadVectors(Block b)
{
    KSVGeometry& g = m_g;
    int32_t n = -1;
    if (int e = m_body.Count(b, &n)) return e;
    if (n == 0) return kOk;
    if (n != m_V) return kCountMismatch;
    const bool wanted = b == blockMotions ? m_want.motions : m_want.normals;
    if (m_binary && !wanted) return m_in.Skip(12 * static_cast<int64_t>(n)) ? kOk : kReadError;
    if (!m_body.Fits(3 * static_cast<int64_t>(n), m_body.TextOrBinary(4))) return kReadError;
    if (!wanted) {
        float tmp[3];
        for (int64_t i = 0; i < n; ++i)
            if (!m_body.Floats(tmp, 3)) return kReadError;
        return kOk;
    }
    KSVVector3f* dst = ksvmem::Alloc<KSVVector3f>(g.memory, n);
    if (!dst) return kLoadMemory;
    if (b == blockMotions)
        g.vertMot = dst;
    else
        m_vertNrm = dst;
    return m_body.Floats(&dst[0].x, 3 * static_cast<int64_t>(n)) ? kOk : kReadError;
}

// Colours and normals to the nodes, in one pass over the corner indices.
int BodyLoader::SpreadToNodes()
{
    KSVGeometry& g = m_g;
    if (m_vertNrm) {
        g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, m_numNodes);
        if (!g.nodeNrm) return m_binary ? kLoadMemory : kNoMemory;
    }
    ksvfmt::SpreadTarget targets[2];
    int numTargets = 0;
    if (m_vertCol) targets[numTargets++] = {&g.nodeCol[0].r, &m_vertCol[0].r, 4};
    if (m_vertNrm) targets[numTargets++] = {&g.nodeNrm[0].x, &m_vertNrm[0].x, 3};
    ksvfmt::SpreadToNodes(targets, numTargets, g.polyVInd, m_numNodes, g.numVert, m_tally.CornersInRange());
    return kOk;
}

}  // namespace

int KSVGeometry::KDX2_Load(const char* filePath, unsigned char loadNormals, unsigned char loadMotions,
                           unsigned char loadColors)
{
    // The file is opened before the mesh is cleared so that a caller may pass
    // this mesh's own path field; the field itself survives the load.
    FILE* f = KSVTools::File_fopen(filePath, "rb");
    char keptPath[sizeof path];
    std::memcpy(keptPath, path, sizeof path);
    Clear();
    std::memcpy(path, keptPath, sizeof path);
    if (!f) return kCannotOpen;

    Reader* reader = new (std::nothrow) Reader(f);
    if (!reader) {
        KSVTools::File_fclose(f);
        return kLoadMemory;
    }
    bool binary = false;
    int result = ReadHeader(*reader, &binary);
    BodyLoader body(*this, *reader, binary, Wanted{loadNormals, loadMotions, loadColors});
    if (result == kOk) result = body.Run();

    KSVTools::File_fclose(f);
    delete reader;
    body.FreeAside();

    if (result == kOk) body.Finish();
    if (result == kOk) result = Modify_Clean(true, true, false);
    if (result != kOk) {
        Clear();
        std::memcpy(path, keptPath, sizeof path);
    }
    return result;
}

namespace {

// Values of 1, 2 or 4 bytes, little-endian.
void PutLE(KSVFileWriter& w, uint32_t v, int width)
{
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    w.Write(b, static_cast<size_t>(width));
}
void PutI32(KSVFileWriter& w, int32_t v) { PutLE(w, static_cast<uint32_t>(v), 4); }

// A channel value on the 0..65000 scale of the colour range; values the scale
// cannot represent (NaN, or outside a range made infinite) become 0.
inline uint16_t Quantise(float c, float lo, float scale)
{
    const float q = (c - lo) * scale;
    if (!(q >= 0.0f)) return 0;
    return q >= kColorSteps ? static_cast<uint16_t>(kColorSteps) : static_cast<uint16_t>(q);
}

}  // namespace

int KSVGeometry::KDX2_Save(const char* filePath, unsigned char binary, unsigned char saveNormals,
                           unsigned char saveMotions, unsigned char saveColors)
{
    if (!vertPos) return kNothingToSave;
    const KSVVector3f* nrm = saveNormals ? _DynGetVertNrm() : nullptr;
    const KSVVector3f* mot = saveMotions ? vertMot : nullptr;
    const KSVColor4f* col = saveColors ? _DynGetVertCol() : nullptr;

    const int V = numVert > 0 ? numVert : 0;
    const int polys = (numPoly > 0 && polyNumNodes && polyVInd) ? numPoly : 0;
    int64_t numNodes = 0;
    for (int p = 0; p < polys; ++p) numNodes += polyNumNodes[p];
    // The value count is an i32 in the file.
    if (polys + numNodes > INT32_MAX) return kUnsupported;
    const int32_t P = static_cast<int32_t>(polys + numNodes);

    KSVFileWriter* wp = new (std::nothrow) KSVFileWriter;
    if (!wp) return kWriteError;
    KSVFileWriter& w = *wp;
    if (!w.Open(filePath)) {
        delete wp;
        return kCannotCreate;
    }

    w.Print("%s %ld", kdx2_head, static_cast<long>(kWrittenVersion));
    w.Print("%s", binary ? " BIN FORMAT\n\n" : " ASC FORMAT\n\n");

    if (binary) {
        PutI32(w, V);
        w.Write(vertPos, static_cast<size_t>(V) * sizeof(KSVVector3f));
        const int32_t countWidth = 1;  // corner counts never exceed 255
        const int32_t indexWidth = V <= 255 ? 1 : (V <= 65535 ? 2 : 4);
        PutI32(w, P);
        PutI32(w, countWidth);
        PutI32(w, indexWidth);
        for (int p = 0, k = 0; p < polys; ++p) {
            const int c = polyNumNodes[p];
            PutLE(w, static_cast<uint32_t>(c), countWidth);
            for (int i = 0; i < c; ++i) PutLE(w, static_cast<uint32_t>(polyVInd[k++]), indexWidth);
        }

        PutI32(w, col ? V : 0);
        if (col) {
            float lo = 0.0f, hi = 0.0f;
            bool any = false;
            for (int v = 0; v < V; ++v)
                for (float c : {col[v].r, col[v].g, col[v].b, col[v].a}) {
                    if (c != c) continue;  // NaN takes no part in the range
                    if (!any || c < lo) lo = c;
                    if (!any || c > hi) hi = c;
                    any = true;
                }
            const float range = hi - lo;
            const float scale = range != 0.0f ? kColorSteps / range : 0.0f;
            w.Write(&lo, 4);
            w.Write(&hi, 4);
            uint16_t q[4];
            for (int v = 0; v < V; ++v) {
                q[0] = Quantise(col[v].r, lo, scale);
                q[1] = Quantise(col[v].g, lo, scale);
                q[2] = Quantise(col[v].b, lo, scale);
                q[3] = Quantise(col[v].a, lo, scale);
                w.Write(q, sizeof q);
            }
        }
        PutI32(w, mot ? V : 0);
        if (mot) w.Write(mot, static_cast<size_t>(V) * sizeof(KSVVector3f));
        PutI32(w, nrm ? V : 0);
        if (nrm) w.Write(nrm, static_cast<size_t>(V) * sizeof(KSVVector3f));
    } else {
        w.Print("%s %ld\n\n", kKeywordsOut[blockVertices], static_cast<long>(V));
        for (int v = 0; v < V; ++v)
            w.Print("%g %g %g\n", static_cast<double>(vertPos[v].x), static_cast<double>(vertPos[v].y),
                    static_cast<double>(vertPos[v].z));
        w.Print("\n");
        w.Print("%s %ld\n\n", kKeywordsOut[blockPolygons], static_cast<long>(P));
        for (int p = 0, k = 0; p < polys; ++p) {
            const int c = polyNumNodes[p];
            w.Print("%ld ", static_cast<long>(c));
            for (int i = 0; i < c; ++i) w.Print("%ld ", static_cast<long>(polyVInd[k++]));
            w.Print("\n");
        }
        w.Print("\n");
        w.Print("%s %ld\n\n", kKeywordsOut[blockColors], static_cast<long>(col ? V : 0));
        for (int v = 0; col && v < V; ++v)
            w.Print("%g %g %g %g\n", static_cast<double>(col[v].r), static_cast<double>(col[v].g),
                    static_cast<double>(col[v].b), static_cast<double>(col[v].a));
        w.Print("\n");
        const KSVVector3f* vecs[2] = {mot, nrm};
        for (int b = 0; b < 2; ++b) {
            const KSVVector3f* a = vecs[b];
            w.Print("%s %ld\n\n", kKeywordsOut[b == 0 ? blockMotions : blockNormals], static_cast<long>(a ? V : 0));
            for (int v = 0; a && v < V; ++v)
                w.Print("%g %g %g\n", static_cast<double>(a[v].x), static_cast<double>(a[v].y),
                        static_cast<double>(a[v].z));
            w.Print("\n");
        }
    }

    const unsigned char zeros[kTailZeros] = {};
    w.Write(zeros, sizeof zeros);
    w.Write(kdx2_tail, kTailTextLen);
    const bool ok = w.Close();
    delete wp;
    return ok ? kOk : kWriteError;
}
