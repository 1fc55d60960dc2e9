// The native mesh cache format: a 24-byte head, tagged chunks (id, 24-byte
// name, payload size, payload) and a 24-byte tail. Normals, motions and colours
// are stored as halves; positions, UVWs and user data as floats.
//
// The reader trusts nothing in the file: every count is checked against the
// bytes that are left before anything is allocated or read.
#include <climits>
#include <cstdio>
#include <cstring>

#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_FormatCommon.h"
#include "ksvlib/mesh/KSVUsageTally.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .ksv layout is read and written in host order");

namespace {

const char kHead[24] = "    KSV-File-Format    ";
const char kTail[24] = "   >> END OF FILE <<   ";
constexpr int kVersion = 4060;

enum : uint32_t
{
    kChunkVersion = 0xe5100000u,
    kChunkInfo = 0x1f000000u,
    kChunkMesh = 0x0abc0001u,
    kChunkVertNrm = 0xda7a0001u,
    kChunkNodeNrm = 0xda7a0011u,
    kChunkVertMot = 0xda7a0002u,
    kChunkVertCol = 0xda7a0003u,
    kChunkNodeCol = 0xda7a0013u,
    kChunkVertUvw = 0xda7a0004u,
    kChunkNodeUvw = 0xda7a0014u,
    kChunkUsrCol = 0xda7a0100u,
    kChunkUsrVec = 0xda7a0200u,
    kChunkUsrFlt = 0xda7a0300u,
};

enum : int
{
    kOk = 0,
    kBadParam = 7,
    kUnknownFormat = 50,
    kTooBig = 136,
    kLoadOpen = 127,
    kLoadMemory = 128,
    kLoadRead = 129,
    kLoadSeek = 130,
    kLoadCount = 131,
    kSaveInvalid = 132,
    kSaveOpen = 133,
    kSaveWrite = 135,
    kLoadStructure = -1,
};

// Halves go through a fixed buffer in blocks, so no temporary of the array's size is needed.
constexpr int64_t kBlockHalves = 12288;
// Corner indices are read in blocks small enough to stay in the cache while
// their polygons are tallied.
constexpr int64_t kBlockIndices = 16384;

// ---------------------------------------------------------------------------
// Reading

struct InFile
{
    FILE* f = nullptr;
    int64_t size = 0;  // file length
    int64_t pos = 0;   // our position, kept alongside the stream's

    int64_t Left() const { return size - pos; }

    // Reads exactly `bytes`; refuses up front what the file cannot hold.
    bool Read(void* dst, int64_t bytes)
    {
        if (bytes < 0 || bytes > Left()) return false;
        if (bytes == 0) return true;
        if (KSVTools::File_fread(dst, 1, bytes, f) != bytes) return false;
        pos += bytes;
        return true;
    }
    template <typename T>
    bool ReadValue(T& v)
    {
        return Read(&v, static_cast<int64_t>(sizeof(T)));
    }

    // Relative seek; the target must lie inside the file (past the end the
    // next read could only come back short).
    int SeekBy(int64_t delta)
    {
        if (delta > Left() || pos + delta < 0) return kLoadRead;
        if (KSVTools::File_fseek(f, delta, SEEK_CUR) != 0) return kLoadSeek;
        pos += delta;
        return kOk;
    }
    int SeekTo(int64_t where) { return SeekBy(where - pos); }

    // After a chunk: the tail ends the file, anything else is the next chunk.
    int AtTail(bool& atTail)
    {
        char probe[24];
        if (!Read(probe, 24)) return kLoadRead;
        atTail = std::memcmp(probe, kTail, 23) == 0;
        return atTail ? kOk : SeekBy(-24);
    }
};

struct ChunkFrame
{
    uint32_t id;
    char name[24];
    uint32_t size;
};
static_assert(sizeof(ChunkFrame) == 32, "chunk frame layout");

// count x elemBytes must be readable from what is left.
bool Fits(const InFile& in, int64_t count, int64_t elemBytes)
{
    return count >= 0 && count <= in.Left() / elemBytes;
}

// Reads count x comps halves into floats. An array of the mesh whose pages
// are in memory already is converted in the cache and streamed out; a
// temporary, read again at once, is written directly.
bool ReadHalves(InFile& in, float* dst, int64_t count, int comps, bool meshArray)
{
    constexpr int64_t kSub = 2048;
    uint16_t buf[kBlockHalves];
    float conv[kSub];
    int64_t total = count * comps;
    const bool stream = meshArray && ksvmem::Streamable(dst, total * 4);
    while (total > 0) {
        const int64_t n = total < kBlockHalves ? total : kBlockHalves;
        if (!in.Read(buf, n * 2)) return false;
        if (!stream) {
            ksvhalf::ToFloats(buf, dst, n);
        } else {
            for (int64_t i = 0; i < n; i += kSub) {
                const int64_t k = n - i < kSub ? n - i : kSub;
                ksvhalf::ToFloats(buf + i, conv, k);
                ksvmem::StreamCopy(dst + i, conv, 4 * k);
            }
        }
        dst += n;
        total -= n;
    }
    return true;
}

// Frees a temporary array charged to the mesh on every road.
template <typename T>
struct Scratch
{
    KSVMemory& rec;
    T* p = nullptr;
    explicit Scratch(KSVMemory& r) : rec(r) {}
    ~Scratch() { ksvmem::Free(rec, p); }
};

int CloseRead(InFile& in, int rc)
{
    KSVTools::File_fclose(in.f);
    return rc;
}

// ---------------------------------------------------------------------------
// The steps of a load, in file order; each returns a code.

// The file's length, for every check against what is left.
int MeasureFile(InFile& in)
{
    if (KSVTools::File_fseek(in.f, 0, SEEK_END) != 0) return kLoadSeek;
    in.size = KSVTools::File_ftell(in.f);
    if (in.size < 0 || KSVTools::File_fseek(in.f, 0, SEEK_SET) != 0) return kLoadSeek;
    return kOk;
}

int ReadHead(InFile& in)
{
    char head[24];
    if (!in.Read(head, 24)) return kLoadRead;
    return std::memcmp(head, kHead, 23) == 0 ? kOk : kUnknownFormat;
}

// Version pass. The version does not change how a file is read; the pass
// only has to get through the chunk frames up to the version or the tail.
// Leaves the file at the first chunk again.
int PassVersion(InFile& in)
{
    const int64_t afterHead = in.pos;
    int rc = kOk;
    for (uint32_t version = 0;;) {
        ChunkFrame fr;
        if (!in.ReadValue(fr)) return kLoadRead;
        if (fr.id == kChunkVersion) {
            if (!in.ReadValue(version)) return kLoadRead;
            if (version != 0) break;
        } else if ((rc = in.SeekBy(fr.size)) != kOk) {
            return rc;
        }
        bool atTail = false;
        if ((rc = in.AtTail(atTail)) != kOk) return rc;
        if (atTail) break;
    }
    return in.SeekTo(afterHead);
}

// What the caller asked to load beside the mesh itself.
struct Wanted
{
    unsigned char normals, motions, colors, uvws;
    const unsigned char* userColor;
    const unsigned char* userVector;
    const unsigned char* userFloat;
};

// The data pass: chunk after chunk into the mesh, up to the tail.
class ChunkReader
{
public:
    ChunkReader(KSVGeometry& g, InFile& in, const Wanted& want) : m_g(g), m_in(in), m_want(want), m_tally(g.memory) {}

    int ReadChunks();
    // Hands the counts taken along to the mesh (after a good load).
    void Finish() { m_tally.Finish(m_g); }

private:
    int ReadChunk(const ChunkFrame& fr, bool& endNow);
    int ReadMesh(bool& endNow);
    int ReadPositions(int32_t v);
    int ReadCornerCounts();
    int ReadCorners(uint32_t width);
    int ReadNodeData(float** target, bool perVertex, int comps, bool halves);
    int ReadVertData(float** target, int comps, bool halves);
    void ExpandToNodes(const float* perVert, float* perNode, int comps);

    // Readers hand back the new array even on a short read, so Clear can free it.
    template <typename T>
    int IntoNodes(T*& field, bool perVertex, int comps, bool halves)
    {
        float* got = nullptr;
        const int r = ReadNodeData(&got, perVertex, comps, halves);
        field = reinterpret_cast<T*>(got);
        return r;
    }
    template <typename T>
    int IntoVerts(T*& field, int comps, bool halves)
    {
        float* got = nullptr;
        const int r = ReadVertData(&got, comps, halves);
        field = reinterpret_cast<T*>(got);
        return r;
    }

    KSVGeometry& m_g;
    InFile& m_in;
    const Wanted m_want;
    ksvfmt::UsageTally m_tally;
    bool m_haveMesh = false;  // vertices and polygons read
    int64_t m_numNodes = 0;
};

int ChunkReader::ReadChunks()
{
    for (;;) {
        ChunkFrame fr;
        if (!m_in.ReadValue(fr)) return kLoadRead;
        bool endNow = false;
        int rc = ReadChunk(fr, endNow);
        if (rc != kOk || endNow) return rc;
        bool atTail = false;
        if ((rc = m_in.AtTail(atTail)) != kOk || atTail) return rc;
    }
}

// One chunk: read when it is wanted and not had yet, else skipped.
int ChunkReader::ReadChunk(const ChunkFrame& fr, bool& endNow)
{
    KSVGeometry& g = m_g;
    const Wanted& w = m_want;
    const uint32_t id = fr.id;
    bool skip = false;
    int rc = kOk;
    switch (id) {
        case kChunkMesh: rc = ReadMesh(endNow); break;
        case kChunkNodeNrm:
        case kChunkVertNrm:
            if (!w.normals || g.nodeNrm) skip = true;
            else rc = IntoNodes(g.nodeNrm, id == kChunkVertNrm, 3, true);
            break;
        case kChunkNodeCol:
        case kChunkVertCol:
            if (!w.colors || g.nodeCol) skip = true;
            else rc = IntoNodes(g.nodeCol, id == kChunkVertCol, 4, true);
            break;
        case kChunkNodeUvw:
        case kChunkVertUvw:
            if (!w.uvws || g.nodeUvw) skip = true;
            else rc = IntoNodes(g.nodeUvw, id == kChunkVertUvw, 3, false);
            break;
        case kChunkVertMot:
            if (!w.motions || g.vertMot) skip = true;
            else rc = IntoVerts(g.vertMot, 3, true);
            break;
        case kChunkUsrCol:
            if (!w.userColor || !w.userColor[0] || g.vertUsrCol) skip = true;
            else rc = IntoVerts(g.vertUsrCol, 4, false);
            break;
        case kChunkUsrVec:
        case kChunkUsrVec + 1: {
            const int j = static_cast<int>(id - kChunkUsrVec);
            if (!w.userVector || !w.userVector[j] || g.vertUsrVec[j]) skip = true;
            else rc = IntoVerts(g.vertUsrVec[j], 3, false);
            break;
        }
        case kChunkUsrFlt:
        case kChunkUsrFlt + 1:
        case kChunkUsrFlt + 2:
        case kChunkUsrFlt + 3: {
            const int j = static_cast<int>(id - kChunkUsrFlt);
            if (!w.userFloat || !w.userFloat[j] || g.vertUsrFlt[j]) skip = true;
            else rc = IntoVerts(g.vertUsrFlt[j], 1, false);
            break;
        }
        default: skip = true; break;
    }
    return skip ? m_in.SeekBy(fr.size) : rc;
}

// The vertices and polygons chunk: positions, corner counts, corner indices.
int ChunkReader::ReadMesh(bool& endNow)
{
    KSVGeometry& g = m_g;
    if (g.vertPos) return kLoadStructure;  // a second vertices chunk
    int32_t v;
    if (!m_in.ReadValue(v)) return kLoadRead;
    if (v < 0) return kLoadStructure;
    if (v == 0) {
        // An empty mesh that still has a position array; nothing after it is read.
        g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, 1);
        if (!g.vertPos) return kLoadMemory;
        g.vertPos[0] = KSVVector3f{0.0f, 0.0f, 0.0f};
        endNow = true;
        return kOk;
    }
    int rc = ReadPositions(v);
    if (rc == kOk) rc = ReadCornerCounts();
    if (rc != kOk) return rc;
    uint32_t width;
    if (!m_in.ReadValue(width)) return kLoadRead;
    if (width != 2 && width != 4) return kLoadStructure;
    if ((rc = ReadCorners(width)) != kOk) return rc;
    m_haveMesh = true;
    return kOk;
}

int ChunkReader::ReadPositions(int32_t v)
{
    KSVGeometry& g = m_g;
    if (!Fits(m_in, v, 12)) return kLoadRead;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, v);
    if (!g.vertPos) return kLoadMemory;
    g.numVert = v;
    return m_in.Read(g.vertPos, static_cast<int64_t>(v) * 12) ? kOk : kLoadRead;
}

int ChunkReader::ReadCornerCounts()
{
    KSVGeometry& g = m_g;
    int32_t p;
    if (!m_in.ReadValue(p)) return kLoadRead;
    if (p < 0) return kLoadStructure;
    if (!Fits(m_in, p, 1)) return kLoadRead;
    if (p > 0) {
        g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, p);
        if (!g.polyNumNodes) return kLoadMemory;
    }
    g.numPoly = p;
    return m_in.Read(g.polyNumNodes, p) ? kOk : kLoadRead;
}

// Corner indices of 2 or 4 bytes, as many as the corner counts add up to.
int ChunkReader::ReadCorners(uint32_t width)
{
    KSVGeometry& g = m_g;
    const int p = g.numPoly;
    int64_t numNodes = 0;
    for (int i = 0; i < p; ++i) numNodes += g.polyNumNodes[i];
    m_numNodes = numNodes;
    if (numNodes > INT_MAX || !Fits(m_in, numNodes, width)) return kLoadRead;
    if (numNodes > 0) {
        g.polyVInd = ksvmem::Alloc<int>(g.memory, numNodes);
        if (!g.polyVInd) return kLoadMemory;
    }
    // Vertex use and illegal polygons are counted block by block, while
    // the indices are still in the cache.
    m_tally.Start(g.numVert);
    uint16_t buf[kBlockIndices];
    for (int64_t done = 0; done < numNodes;) {
        const int64_t n = numNodes - done < kBlockIndices ? numNodes - done : kBlockIndices;
        if (width == 4) {
            if (!m_in.Read(g.polyVInd + done, n * 4)) return kLoadRead;
        } else {
            if (!m_in.Read(buf, n * 2)) return kLoadRead;
            for (int64_t i = 0; i < n; ++i) g.polyVInd[done + i] = buf[i];
        }
        done += n;
        m_tally.Advance(g.polyNumNodes, p, g.polyVInd, done);
    }
    m_tally.Advance(g.polyNumNodes, p, g.polyVInd, numNodes);  // polygons without corners at the end
    return kOk;
}

// Per-vertex data becomes node data through the corner indices; a corner
// outside the vertex range (an illegal polygon, removed by the final clean)
// gets zeros.
void ChunkReader::ExpandToNodes(const float* perVert, float* perNode, int comps)
{
    const ksvfmt::SpreadTarget target{perNode, perVert, comps};
    ksvfmt::SpreadToNodes(&target, 1, m_g.polyVInd, m_numNodes, m_g.numVert, m_tally.CornersInRange());
}

// One node chunk (N entries) or per-vertex chunk (V entries, expanded).
int ChunkReader::ReadNodeData(float** target, bool perVertex, int comps, bool halves)
{
    KSVGeometry& g = m_g;
    if (!m_haveMesh) return kLoadStructure;
    uint32_t count;
    if (!m_in.ReadValue(count)) return kLoadRead;
    const int64_t numNodes = m_numNodes;
    const int64_t expect = perVertex ? g.numVert : numNodes;
    if (count != expect) return kLoadCount;
    const int64_t elemBytes = static_cast<int64_t>(comps) * (halves ? 2 : 4);
    if (!Fits(m_in, count, elemBytes)) return kLoadRead;
    float* nodes = ksvmem::Alloc<float>(g.memory, numNodes * comps);
    if (!nodes) return kLoadMemory;
    *target = nodes;  // owned by the mesh from here; Clear frees it on failure
    if (!perVertex)
        return (halves ? ReadHalves(m_in, nodes, numNodes, comps, true) : m_in.Read(nodes, numNodes * elemBytes))
                   ? kOk
                   : kLoadRead;
    Scratch<float> tmp(g.memory);
    tmp.p = ksvmem::Alloc<float>(g.memory, static_cast<int64_t>(g.numVert) * comps);
    if (!tmp.p) return kLoadMemory;
    const bool ok = halves ? ReadHalves(m_in, tmp.p, g.numVert, comps, false)
                           : m_in.Read(tmp.p, static_cast<int64_t>(g.numVert) * elemBytes);
    if (!ok) return kLoadRead;
    ExpandToNodes(tmp.p, nodes, comps);
    return kOk;
}

// One per-vertex chunk that stays per vertex (motions, user data).
int ChunkReader::ReadVertData(float** target, int comps, bool halves)
{
    KSVGeometry& g = m_g;
    if (!g.vertPos) return kLoadStructure;
    uint32_t count;
    if (!m_in.ReadValue(count)) return kLoadRead;
    if (count != static_cast<uint32_t>(g.numVert)) return kLoadCount;
    const int64_t elemBytes = static_cast<int64_t>(comps) * (halves ? 2 : 4);
    if (!Fits(m_in, count, elemBytes)) return kLoadRead;
    float* data = ksvmem::Alloc<float>(g.memory, static_cast<int64_t>(g.numVert) * comps);
    if (!data) return kLoadMemory;
    *target = data;
    const bool ok = halves ? ReadHalves(m_in, data, g.numVert, comps, true)
                           : m_in.Read(data, static_cast<int64_t>(g.numVert) * elemBytes);
    return ok ? kOk : kLoadRead;
}

// ---------------------------------------------------------------------------
// Writing

struct OutFile
{
    KSVFileWriter w;

    bool Put(const void* src, int64_t bytes)
    {
        if (bytes > 0) w.Write(src, static_cast<size_t>(bytes));
        return w.Ok();
    }
    template <typename T>
    bool PutValue(const T& v)
    {
        return Put(&v, static_cast<int64_t>(sizeof(T)));
    }
    bool PutFrame(uint32_t id, const char* name, uint32_t size)
    {
        ChunkFrame fr{};
        fr.id = id;
        std::snprintf(fr.name, sizeof(fr.name), "%s", name);
        fr.size = size;
        return PutValue(fr);
    }
    // count x comps floats as halves, in blocks.
    bool PutHalves(const float* src, int64_t count, int comps)
    {
        KSVHalf buf[kBlockHalves];
        int64_t total = count * comps;
        while (total > 0) {
            const int64_t n = total < kBlockHalves ? total : kBlockHalves;
            for (int64_t i = 0; i < n; ++i) buf[i] = KSVHalf(src[i]);
            if (!Put(buf, n * 2)) return false;
            src += n;
            total -= n;
        }
        return true;
    }
};

}  // namespace

// ===========================================================================

int KSVGeometry::KSV_Load(const char* filePath, unsigned char loadNormals, unsigned char loadMotions,
                          unsigned char loadColors, unsigned char loadUVWs, unsigned char* userColorSel,
                          unsigned char* userVectorSel, unsigned char* userFloatSel)
{
    ksvfmt::ClearKeepingPath(*this);
    InFile in;
    in.f = KSVTools::File_fopen(filePath, "rb");
    if (!in.f) return kLoadOpen;
    // Nothing is allocated before the data pass, so the early returns leave the mesh empty.
    int rc = MeasureFile(in);
    if (rc == kOk) rc = ReadHead(in);
    if (rc == kOk) rc = PassVersion(in);
    if (rc != kOk) return CloseRead(in, rc);

    const Wanted want{loadNormals, loadMotions, loadColors, loadUVWs, userColorSel, userVectorSel, userFloatSel};
    ChunkReader chunks(*this, in, want);
    rc = chunks.ReadChunks();
    CloseRead(in, rc);
    if (rc == kOk) chunks.Finish();
    return ksvfmt::FinishLoad(*this, rc);
}

// ===========================================================================

namespace {

// What a save writes, settled against what the mesh has before the file is
// touched: a refused call leaves an existing file as it was.
struct SavePlan
{
    // Normals, colours and UVWs: 0 none, 1 per vertex, 2 per node; motions 0 or 1.
    unsigned char normals, motions, colors, uvws;
    // The caller's user-data selections, settled in place.
    const unsigned char* userColor;
    const unsigned char* userVector;
    const unsigned char* userFloat;
    const KSVVector3f* vNrm = nullptr;
    const KSVColor4f* vCol = nullptr;
    const KSVVector3f* vUvw = nullptr;
    int numUser = 0;
    int64_t nv = 0;
    int np = 0;
    int64_t numNodes = 0;
    uint32_t width = 2;  // bytes per corner index
    int64_t meshBytes = 0;
};

// Settles the modes against what the mesh has.
int SettleModes(KSVGeometry& g, SavePlan& p)
{
    if (p.normals > 2) return kBadParam;
    if (p.normals == 1) p.normals = (g.nodeNrm && (p.vNrm = g._DynGetVertNrm())) ? 1 : 0;
    else if (p.normals == 2 && !g.nodeNrm) p.normals = 0;
    if (p.motions > 1) return kBadParam;
    if (!g.vertMot) p.motions = 0;
    if (p.colors > 2) return kBadParam;
    if (p.colors == 1) p.colors = (p.vCol = g._DynGetVertCol()) ? 1 : 0;
    else if (p.colors == 2 && !g.nodeCol) p.colors = 0;
    if (p.uvws > 2) return kBadParam;
    if (p.uvws == 1) p.uvws = (p.vUvw = g._DynGetVertUvw()) ? 1 : 0;
    else if (p.uvws == 2 && !g.nodeUvw) p.uvws = 0;
    return kOk;
}

// One user-data selection: a chunk the mesh lacks is not asked for.
int SettleUserChunk(unsigned char* sel, const void* chunk, int* numUser)
{
    if (*sel > 1) return kBadParam;
    if (*sel == 1 && !chunk) *sel = 0;
    else if (*sel == 1) ++*numUser;
    return kOk;
}

int SettleUserData(const KSVGeometry& g, unsigned char* userColorSel, unsigned char* userVectorSel,
                   unsigned char* userFloatSel, int* numUser)
{
    if (userColorSel)
        if (int e = SettleUserChunk(&userColorSel[0], g.vertUsrCol, numUser)) return e;
    if (userVectorSel)
        for (int j = 0; j < 2; ++j)
            if (int e = SettleUserChunk(&userVectorSel[j], g.vertUsrVec[j], numUser)) return e;
    if (userFloatSel)
        for (int j = 0; j < 4; ++j)
            if (int e = SettleUserChunk(&userFloatSel[j], g.vertUsrFlt[j], numUser)) return e;
    return kOk;
}

// The mesh chunk's layout; refused when a chunk would not fit its size field.
int SizeChunks(const KSVGeometry& g, SavePlan& p)
{
    p.numNodes = g.GetNumNodes();
    p.nv = g.numVert > 0 ? g.numVert : 0;
    p.np = g.numPoly > 0 ? g.numPoly : 0;
    p.width = p.nv < 65536 ? 2 : 4;
    p.meshBytes = 12 + 12 * p.nv + p.np + static_cast<int64_t>(p.width) * p.numNodes;
    // Every chunk size field is 32 bits; the largest data chunk is 4 + 16 x max(V, N).
    if (p.meshBytes > UINT32_MAX || 4 + 16 * (p.nv > p.numNodes ? p.nv : p.numNodes) > UINT32_MAX) return kTooBig;
    return kOk;
}

bool PutHeadAndInfo(OutFile& out, const SavePlan& p)
{
    if (!out.Put(kHead, 24)) return false;
    if (!out.PutFrame(kChunkVersion, "ksv class version", 4) || !out.PutValue(static_cast<uint32_t>(kVersion)))
        return false;
    static const char* const kModeText[] = {"NO", "YES (per vertex)", "YES (per node)"};
    char info[256] = {};
    std::snprintf(info, sizeof(info),
                  "\n{\n    KSVLIB_VERSION %d\n    vertices %d\n    polygons %d\n    motions  %s\n"
                  "    normals  %s\n    UVWs     %s\n    colors   %s\n    additional user data chunks %d\n}\n",
                  kVersion, static_cast<int>(p.nv), p.np, kModeText[p.motions], kModeText[p.normals],
                  kModeText[p.uvws], kModeText[p.colors], p.numUser);
    return out.PutFrame(kChunkInfo, "ksv info string", 256) && out.Put(info, 256);
}

bool PutMesh(OutFile& out, const KSVGeometry& g, const SavePlan& p)
{
    if (!out.PutFrame(kChunkMesh, "vertices and polygons", static_cast<uint32_t>(p.meshBytes))) return false;
    if (!out.PutValue(static_cast<int32_t>(p.nv)) || !out.Put(g.vertPos, p.nv * 12)) return false;
    if (!out.PutValue(static_cast<int32_t>(p.np)) || !out.Put(g.polyNumNodes, p.np)) return false;
    if (!out.PutValue(p.width)) return false;
    const int64_t numNodes = p.numNodes;
    if (p.width == 4) return out.Put(g.polyVInd, numNodes * 4);
    uint16_t buf[kBlockHalves];
    for (int64_t done = 0; done < numNodes;) {
        const int64_t n = numNodes - done < kBlockHalves ? numNodes - done : kBlockHalves;
        for (int64_t i = 0; i < n; ++i) buf[i] = static_cast<uint16_t>(g.polyVInd[done + i]);
        if (!out.Put(buf, n * 2)) return false;
        done += n;
    }
    return true;
}

// A data chunk: u32 count, then count x comps values.
bool PutData(OutFile& out, uint32_t id, const char* name, const void* src, int64_t count, int comps, bool halves)
{
    const int64_t bytes = count * comps * (halves ? 2 : 4);
    if (!out.PutFrame(id, name, static_cast<uint32_t>(4 + bytes))) return false;
    if (!out.PutValue(static_cast<uint32_t>(count))) return false;
    return halves ? out.PutHalves(static_cast<const float*>(src), count, comps) : out.Put(src, bytes);
}

bool PutAttributes(OutFile& out, const KSVGeometry& g, const SavePlan& p)
{
    const int64_t nv = p.nv, numNodes = p.numNodes;
    if (p.normals == 1 && !PutData(out, kChunkVertNrm, "vertex normals", p.vNrm, nv, 3, true)) return false;
    if (p.normals == 2 && !PutData(out, kChunkNodeNrm, "node normals", g.nodeNrm, numNodes, 3, true)) return false;
    if (p.motions && !PutData(out, kChunkVertMot, "vertex motions", g.vertMot, nv, 3, true)) return false;
    if (p.colors == 1 && !PutData(out, kChunkVertCol, "vertex colors", p.vCol, nv, 4, true)) return false;
    if (p.colors == 2 && !PutData(out, kChunkNodeCol, "node colors", g.nodeCol, numNodes, 4, true)) return false;
    if (p.uvws == 1 && !PutData(out, kChunkVertUvw, "vertex uvws", p.vUvw, nv, 3, false)) return false;
    if (p.uvws == 2 && !PutData(out, kChunkNodeUvw, "node uvws", g.nodeUvw, numNodes, 3, false)) return false;
    return true;
}

bool PutUserData(OutFile& out, const KSVGeometry& g, const SavePlan& p)
{
    const int64_t nv = p.nv;
    char name[24];
    if (p.userColor && p.userColor[0]) {
        std::snprintf(name, sizeof(name), "user vertex colors %d", 0);
        if (!PutData(out, kChunkUsrCol, name, g.vertUsrCol, nv, 4, false)) return false;
    }
    for (int j = 0; p.userVector && j < 2; ++j)
        if (p.userVector[j]) {
            std::snprintf(name, sizeof(name), "user vertex vectors %d", j);
            if (!PutData(out, kChunkUsrVec + j, name, g.vertUsrVec[j], nv, 3, false)) return false;
        }
    for (int j = 0; p.userFloat && j < 4; ++j)
        if (p.userFloat[j]) {
            std::snprintf(name, sizeof(name), "user vertex floats %d", j);
            if (!PutData(out, kChunkUsrFlt + j, name, g.vertUsrFlt[j], nv, 1, false)) return false;
        }
    return true;
}

}  // namespace

int KSVGeometry::KSV_Save(const char* filePath, unsigned char normalsMode, unsigned char saveMotions,
                          unsigned char colorsMode, unsigned char uvwsMode, unsigned char* userColorSel,
                          unsigned char* userVectorSel, unsigned char* userFloatSel)
{
    if (!vertPos) return kSaveInvalid;

    // Every argument is settled before the file is touched: a refused call
    // leaves an existing file as it was.
    SavePlan plan{normalsMode, saveMotions, colorsMode, uvwsMode, userColorSel, userVectorSel, userFloatSel};
    int rc = SettleModes(*this, plan);
    if (rc == kOk) rc = SettleUserData(*this, userColorSel, userVectorSel, userFloatSel, &plan.numUser);
    if (rc == kOk) rc = SizeChunks(*this, plan);
    if (rc != kOk) return rc;
    if (!filePath) return kSaveOpen;
    OutFile out;
    if (!out.w.Open(filePath)) return kSaveOpen;

    const bool written = PutHeadAndInfo(out, plan) && PutMesh(out, *this, plan) && PutAttributes(out, *this, plan) &&
                         PutUserData(out, *this, plan) && out.Put(kTail, 24);
    // The target is replaced only when every byte reached the disk.
    if (!written) {
        out.w.Discard();
        return kSaveWrite;
    }
    return out.w.Close() ? kOk : kSaveWrite;
}
