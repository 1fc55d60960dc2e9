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
#include "ksvlib/mesh/KSVGeometry_FormatCommon.h"
#include "ksvlib/mesh/KSVGeometry_WavefrontPasses.h"
#include "ksvlib/mesh/KSVUsageTally.h"

namespace {

using namespace ksvobj;

// Below this size one piece reads as quickly as the threads on a busy machine;
// well above it the threads win.
constexpr int64_t kThreadedFrom = int64_t(64) << 20;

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
    ObjLoad(KSVGeometry& mesh, int fd, int64_t size, bool normals, bool uvws, const GroupFilter& filter,
            bool finishWhileParsing)
        : m_mesh(mesh), m_fd(fd), m_size(size), m_wantNormals(normals), m_wantUVWs(uvws),
          m_filter(filter.count > 0 ? &filter : nullptr), m_finishWhileParsing(finishWhileParsing)
    {
    }
    ~ObjLoad() { Release(); }
    ObjLoad(const ObjLoad&) = delete;
    ObjLoad& operator=(const ObjLoad&) = delete;

    // The reader's code; kAbandon when a piece could not decide alone.
    int Run(int wantedPieces, int threads);

    Arrays arrays;
    unsigned char* used = nullptr;  // vertices in use, marked by the parse (null: not marked)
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
    const bool m_finishWhileParsing;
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
    ksvmem::Free(rec, used);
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
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
        Piece& pc = pieces[i];
        // The text ends at a zero byte: the second pass reads no further and
        // need not look for one.
        pc.rc = StreamRange(m_fd, pc.begin, pc.end, whole, m_buffers[omp_get_thread_num()], growRec,
                            [&pc](const char* p, bool, const char** stop) {
                                return CountWindow(p, pc.counts, stop);
                            },
                            Zeros::Scanner, &pc.end);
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
    // Polygons and corners are counted in ints: refused before anything that size is allocated.
    if (total.faces > INT_MAX || total.corners > INT_MAX) return ksverr::kMemory;

    // Every array once, at its final size (at least one element, so an empty
    // one is still a valid block). A face of more than 255 corners fails the
    // load (unless a vertex line fails it first): then no face is read at all.
    KSVMemory& rec = m_mesh.memory;
    auto atLeastOne = [](int64_t c) { return c > 0 ? c : 1; };
    arrays.pos = ksvmem::Alloc<KSVVector3f>(rec, total.v);
    if (!arrays.pos) return ksverr::kLoadMemory;
    if (normalsOn && !(arrays.vn = ksvmem::Alloc<KSVVector3f>(rec, total.vn))) return ksverr::kLoadMemory;
    if (uvwsOn && !(arrays.vt = ksvmem::Alloc<KSVVector3f>(rec, total.vt))) return ksverr::kLoadMemory;
    if (total.faces > 0 && !total.tooManyCorners) {
        if (!(arrays.counts = ksvmem::Alloc<unsigned char>(rec, total.faces))) return ksverr::kMemory;
        if (!(arrays.ind = ksvmem::Alloc<int>(rec, atLeastOne(total.corners)))) return ksverr::kMemory;
        if (normalsOn && !(arrays.nodeNrm = ksvmem::Alloc<KSVVector3f>(rec, atLeastOne(total.corners))))
            return ksverr::kLoadMemory;
        if (uvwsOn && !(arrays.nodeUvw = ksvmem::Alloc<KSVVector3f>(rec, atLeastOne(total.corners))))
            return ksverr::kLoadMemory;
        if (m_filter && !(arrays.removal = ksvmem::Alloc<int>(rec, total.faces))) return ksverr::kLoadMemory;
        // Without it the walk after the parse does the same (and reports a
        // refusal where the reader always has).
        if (m_finishWhileParsing) used = ksvmem::AllocZero<unsigned char>(rec, total.v);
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
        ps.tooManyCorners = total.tooManyCorners;
        ps.uvw.nodes = arrays.nodeUvw;
        ps.uvw.lines = arrays.vt;
        ps.uvw.firstLine = ps.at.vt;
        ps.nrm.nodes = arrays.nodeNrm;
        ps.nrm.lines = arrays.vn;
        ps.nrm.fallback = KSVVector3f{0, 1, 0};
        ps.nrm.firstLine = ps.at.vn;
        ps.used = used;
        ps.numVert = static_cast<int>(total.v);
    }
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
        Piece& pc = pieces[i];
        Parser& ps = parsers[i];
        pc.rc = StreamRange(m_fd, pc.begin, pc.end, whole, m_buffers[omp_get_thread_num()], growRec,
                            [&ps](const char* p, bool atEnd, const char** stop) { return ps.Window(p, atEnd, stop); },
                            Zeros::None);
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
        merged.illegal += ps.illegal;
        merged.indexBad |= ps.indexBad;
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
        if (!FinishPolygon(idx, c, numVert, used, illegal)) bad = true;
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
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(|| : bad)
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
                         bool invert, int pieces, int threads, bool finishWhileParsing)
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
    std::unique_ptr<ObjLoad> attempt(
        new (std::nothrow) ObjLoad(mesh, fd, size, loadNormals, loadUVWs, filter, finishWhileParsing));
    int rc = attempt ? attempt->Run(pieces, threads) : ksverr::kLoadMemory;
    if (rc == kAbandon) {
        // Something only the whole file decides: the one-piece road.
        attempt.reset();
        attempt.reset(new (std::nothrow) ObjLoad(mesh, fd, size, loadNormals, loadUVWs, filter, finishWhileParsing));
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
    unsigned char* used = load.used;
    load.used = nullptr;
    bool bad = flags.indexBad;
    int64_t illegal = flags.illegal;
    if (!used) {
        used = ksvmem::AllocZero<unsigned char>(mesh.memory, V);
        if (!used) return ksvfmt::FinishLoad(mesh, ksverr::kMemory);
        const std::vector<Piece>& cut = load.pieces;
        const int numPieces = static_cast<int>(cut.size());
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(|| : bad) reduction(+ : illegal)
        for (int i = 0; i < numPieces; ++i) {
            const int64_t first = cut[i].base.face;
            const int64_t last = i + 1 < numPieces ? cut[i + 1].base.face : total.faces;
            bad = !FinishCorners(a.counts, a.ind, first, last, cut[i].base.corner, V, used, illegal) || bad;
        }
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
    ksvfmt::HandUsageCounts(mesh, inUse, illegal);
    return ksvfmt::FinishLoad(mesh, 0);
}
