// RealFlow binary meshes (.bin): little-endian chunks; positions and velocities
// are stored z, y, x. Every count is checked against the bytes left in the
// file before anything is allocated, so a hostile header cannot ask for more
// memory than the file could fill.
#include <climits>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_FormatCommon.h"
#include "ksvlib/mesh/KSVUsageTally.h"

namespace {

constexpr uint32_t kFileCode = 0xDADADADAu;
constexpr uint32_t kVersionWritten = 4;
constexpr uint32_t kChunkGeometry = 0xCCCCCCCCu;
constexpr uint32_t kChunkTexture = 0xCCCCCC00u;
constexpr uint32_t kChunkVelocity = 0xCCCCCC11u;
constexpr uint32_t kEndCode = 0xDEDEDEDEu;

constexpr int kErrNotTriangles = -1;

// Large arrays are read in blocks small enough to stay in the cache while
// they are swapped or their polygons tallied.
constexpr int64_t kBlockVectors = 8192;
constexpr int64_t kBlockIndices = 3 * 8192;

// Reads that know how many bytes the file still holds.
struct BinReader
{
    FILE* file;
    int64_t left;

    bool Read(void* dst, int64_t bytes)
    {
        if (bytes > left || KSVTools::File_fread(dst, 1, bytes, file) != bytes) return false;
        left -= bytes;
        return true;
    }
    bool ReadU32(uint32_t* v)
    {
        if (!Read(v, 4)) return false;
        *v = ksvfmt::FromLE(*v);
        return true;
    }
    bool ReadI32(int32_t* v)
    {
        uint32_t u = 0;
        if (!ReadU32(&u)) return false;
        std::memcpy(v, &u, 4);
        return true;
    }
    bool Skip(int64_t bytes)
    {
        if (bytes > left || KSVTools::File_fseek(file, bytes, SEEK_CUR) != 0) return false;
        left -= bytes;
        return true;
    }
    // n records of `size` bytes fit in what is left.
    bool Holds(int64_t n, int64_t size) const { return n <= left / size; }
};

// (z, y, x) in the file <-> (x, y, z) in the mesh.
inline void SwapXZ(KSVVector3f* v, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        const float t = v[i].x;
        v[i].x = v[i].z;
        v[i].z = t;
    }
}

// Reads n vectors of three floats stored z, y, x.
bool ReadSwapped(BinReader& in, KSVVector3f* dst, int64_t n)
{
    for (int64_t done = 0; done < n;) {
        const int64_t k = n - done < kBlockVectors ? n - done : kBlockVectors;
        if (!in.Read(dst + done, k * 12)) return false;
        ksvfmt::SwapLE(dst + done, k * 3);
        SwapXZ(dst + done, k);
        done += k;
    }
    return true;
}

// The chunk loop. Fills the mesh; the caller cleans up on a non-zero result.
int ReadChunks(KSVGeometry& mesh, BinReader& in, bool loadMotions, bool loadUVWs, ksvfmt::UsageTally& tally)
{
    uint32_t code = 0, version = 0;
    if (in.ReadU32(&code)) in.ReadU32(&version);  // a short file leaves them 0
    if (code != kFileCode || version <= 2) return ksverr::kUnknownFileFormat;

    bool geometry = false, texture = false, velocity = false;
    for (;;) {
        uint32_t chunk = 0;
        if (!in.ReadU32(&chunk)) return ksverr::kLoadRead;

        if (chunk == kChunkGeometry) {
            // A second geometry chunk would leave the other chunks describing
            // the wrong vertices: refused like any repeated chunk.
            if (geometry) return ksverr::kUnknownFileFormat;
            int32_t v = 0;
            if (!in.ReadI32(&v)) return ksverr::kLoadRead;
            if (v < 0) return ksverr::kUnknownFileFormat;
            if (v == 0) {
                // An empty mesh; nothing after it is read.
                mesh.vertPos = ksvmem::AllocZero<KSVVector3f>(mesh.memory, 1);
                return mesh.vertPos ? 0 : ksverr::kLoadMemory;
            }
            if (!in.Holds(v, 12)) return ksverr::kLoadRead;
            mesh.vertPos = ksvmem::Alloc<KSVVector3f>(mesh.memory, v);
            if (!mesh.vertPos) return ksverr::kLoadMemory;
            if (!ReadSwapped(in, mesh.vertPos, v)) return ksverr::kLoadRead;
            mesh.numVert = v;

            int32_t f = 0;
            if (!in.ReadI32(&f)) return ksverr::kLoadRead;
            if (f < 0) return ksverr::kUnknownFileFormat;
            if (!in.Holds(f, 12)) return ksverr::kLoadRead;
            const int64_t nodes = int64_t(f) * 3;
            if (nodes > INT_MAX) return ksverr::kMemory;
            mesh.polyNumNodes = ksvmem::Alloc<unsigned char>(mesh.memory, f > 0 ? f : 1);
            mesh.polyVInd = ksvmem::Alloc<int>(mesh.memory, nodes > 0 ? nodes : 1);
            if (!mesh.polyNumNodes || !mesh.polyVInd) return ksverr::kMemory;
            std::memset(mesh.polyNumNodes, 3, static_cast<size_t>(f));
            // Vertex use and illegal triangles are counted block by block.
            tally.Start(v);
            for (int64_t done = 0; done < nodes;) {
                const int64_t k = nodes - done < kBlockIndices ? nodes - done : kBlockIndices;
                if (!in.Read(mesh.polyVInd + done, k * 4)) return ksverr::kLoadRead;
                ksvfmt::SwapLE(mesh.polyVInd + done, k);
                done += k;
                tally.Advance(mesh.polyNumNodes, f, mesh.polyVInd, done);
            }
            mesh.numPoly = f;
            geometry = true;
        } else if (chunk == kChunkTexture) {
            if (!geometry || texture) return ksverr::kUnknownFileFormat;
            texture = true;
            int32_t k = 0;
            if (!in.ReadI32(&k)) return ksverr::kLoadRead;
            // K - 1 weights per vertex come before its three values; they are skipped.
            const int64_t weightBytes = k > 1 ? (int64_t(k) - 1) * 4 : 0;
            const int64_t record = weightBytes + 12;
            const int64_t n = mesh.numVert;
            if (!in.Holds(n, record)) return ksverr::kLoadRead;
            if (!loadUVWs) {
                if (!in.Skip(n * record)) return ksverr::kLoadRead;
                continue;
            }
            KSVVector3f* perVert = ksvmem::Alloc<KSVVector3f>(mesh.memory, n);
            if (!perVert) return ksverr::kMemory;
            bool ok = true;
            if (weightBytes == 0) {
                ok = in.Read(perVert, n * 12);
            } else {
                for (int64_t i = 0; i < n && ok; ++i) ok = in.Skip(weightBytes) && in.Read(&perVert[i], 12);
            }
            if (!ok) {
                ksvmem::Free(mesh.memory, perVert);
                return ksverr::kLoadRead;
            }
            ksvfmt::SwapLE(perVert, n * 3);
            const int64_t nodes = int64_t(mesh.numPoly) * 3;
            mesh.nodeUvw = ksvmem::Alloc<KSVVector3f>(mesh.memory, nodes > 0 ? nodes : 1);
            if (!mesh.nodeUvw) {
                ksvmem::Free(mesh.memory, perVert);
                return ksverr::kMemory;
            }
            // Corner indices are not checked yet (the clean after loading drops
            // bad polygons): a corner naming no vertex gets a zero UVW.
            const ksvfmt::SpreadTarget target{&mesh.nodeUvw[0].x, &perVert[0].x, 3};
            ksvfmt::SpreadToNodes(&target, 1, mesh.polyVInd, nodes, mesh.numVert, tally.CornersInRange());
            ksvmem::Free(mesh.memory, perVert);
        } else if (chunk == kChunkVelocity) {
            if (!geometry || velocity) return ksverr::kUnknownFileFormat;
            velocity = true;
            const int64_t n = mesh.numVert;
            if (!in.Holds(n, 12)) return ksverr::kLoadRead;
            if (!loadMotions) {
                if (!in.Skip(n * 12)) return ksverr::kLoadRead;
                continue;
            }
            mesh.vertMot = ksvmem::Alloc<KSVVector3f>(mesh.memory, n);
            if (!mesh.vertMot) return ksverr::kLoadMemory;
            if (!ReadSwapped(in, mesh.vertMot, n)) return ksverr::kLoadRead;
        } else {
            // The end code, or any chunk this reader does not know, ends the file.
            return geometry ? 0 : ksverr::kUnknownFileFormat;
        }
    }
}

// Appends n vectors as three little-endian floats each, z, y, x when swapped.
void WriteVectors(KSVFileWriter& w, const KSVVector3f* v, int64_t n, bool swapped)
{
    for (int64_t i = 0; i < n; ++i) {
        float f[3] = {v[i].x, v[i].y, v[i].z};
        if (swapped) {
            f[0] = v[i].z;
            f[2] = v[i].x;
        }
        uint32_t u[3];
        std::memcpy(u, f, 12);
        for (uint32_t& x : u) x = ksvfmt::ToLE(x);
        std::memcpy(w.Reserve(12), u, 12);
        w.Commit(12);
    }
}

void WriteU32(KSVFileWriter& w, uint32_t v)
{
    v = ksvfmt::ToLE(v);
    std::memcpy(w.Reserve(4), &v, 4);
    w.Commit(4);
}

}  // namespace

int KSVGeometry::REALFLOW_Load(const char* path, unsigned char loadMotions, unsigned char loadUVWs)
{
    ksvfmt::ClearKeepingPath(*this);
    FILE* file = KSVTools::File_fopen(path, "rb");
    if (!file) return ksverr::kLoadOpen;
    int64_t size = -1;
    if (KSVTools::File_fseek(file, 0, SEEK_END) == 0) size = KSVTools::File_ftell(file);
    int rc = ksverr::kLoadRead;
    ksvfmt::UsageTally tally(memory);
    if (size >= 0 && KSVTools::File_fseek(file, 0, SEEK_SET) == 0) {
        BinReader in{file, size};
        rc = ReadChunks(*this, in, loadMotions != 0, loadUVWs != 0, tally);
    }
    KSVTools::File_fclose(file);
    if (rc == 0) tally.Finish(*this);
    return ksvfmt::FinishLoad(*this, rc);
}

int KSVGeometry::REALFLOW_Save(const char* path, unsigned char saveMotions, unsigned char saveUVWs)
{
    if (!vertPos) return ksverr::kSaveInvalidGeometry;

    if (numPoly != _DynGetNumPolyTris()) {
        // Only triangles fit the format: a triangulated copy is written and
        // this mesh stays as it is.
        KSVGeometry copy;
        copy.threading = threading;
        int rc = copy.Set(*this, nullptr, false);
        if (rc == 0) rc = copy.Modify_Triangulate(nullptr, 0, false);
        if (rc == 0 && copy.numPoly != copy._DynGetNumPolyTris()) rc = kErrNotTriangles;
        if (rc == 0) rc = copy.REALFLOW_Save(path, saveMotions, saveUVWs);
        copy.Clear();
        return rc;
    }

    const KSVVector3f* uvw = saveUVWs ? _DynGetVertUvw() : nullptr;
    const KSVVector3f* mot = saveMotions ? vertMot : nullptr;
    const int64_t v = numVert > 0 ? numVert : 0;
    const int64_t f = (numPoly > 0 && polyVInd) ? numPoly : 0;

    KSVFileWriter w;
    if (!w.Open(path)) return ksverr::kSaveOpen;

    WriteU32(w, kFileCode);
    WriteU32(w, kVersionWritten);
    WriteU32(w, kChunkGeometry);
    WriteU32(w, static_cast<uint32_t>(v));
    WriteVectors(w, vertPos, v, true);
    WriteU32(w, static_cast<uint32_t>(f));
    for (int64_t i = 0; i < f * 3; ++i) WriteU32(w, static_cast<uint32_t>(polyVInd[i]));

    // Texture chunk, one value set per vertex; without UVWs the positions stand in.
    WriteU32(w, kChunkTexture);
    WriteU32(w, 1);
    WriteVectors(w, uvw ? uvw : vertPos, v, false);

    WriteU32(w, kChunkVelocity);
    if (mot) {
        WriteVectors(w, mot, v, true);
    } else {
        const KSVVector3f zero{0, 0, 0};
        for (int64_t i = 0; i < v; ++i) WriteVectors(w, &zero, 1, false);
    }
    WriteU32(w, kEndCode);

    // A failed write leaves this mesh untouched: the caller still has it.
    return w.Close() ? 0 : ksverr::kSaveWrite;
}
