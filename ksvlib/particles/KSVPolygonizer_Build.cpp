// BuildGeometry: the driver of one build. Phases in order, the region filter
// with its nested build, debug particles, group IDs, and the end of the build
// that frees everything and hands the caller's arrays back.
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVParticle.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

constexpr int kLineCapacity = 4096;

// The codes the steps of a build end with when memory runs out, besides 10:
// a memory limit (11), an object not made (12), and the derived data of a
// mesh not had (87 to 124). The meshes a build makes have finite positions
// and legal polygons: their derived data fails only for memory.
bool RanOutOfMemory(int code)
{
    constexpr int kMemoryLimit = 11, kNewFailed = 12;
    return code == kMemoryLimit || code == kNewFailed || (code >= ksverr::kDynFailed && code <= ksverr::kDynVertCol);
}

// The mesh arrays and their byte count move from one mesh to another; both
// lose their derived data first, so nothing cached points at the wrong mesh.
void MoveMesh(KSVGeometry& to, KSVGeometry& from)
{
    to.Clear();
    to._DynClear(-1);
    from._DynClear(-1);
    std::swap(to.memory, from.memory);
    std::swap(to.numVert, from.numVert);
    std::swap(to.vertPos, from.vertPos);
    std::swap(to.vertMot, from.vertMot);
    std::swap(to.vertUsrCol, from.vertUsrCol);
    for (int k = 0; k < 2; ++k) std::swap(to.vertUsrVec[k], from.vertUsrVec[k]);
    for (int k = 0; k < 4; ++k) std::swap(to.vertUsrFlt[k], from.vertUsrFlt[k]);
    std::swap(to.numPoly, from.numPoly);
    std::swap(to.polyNumNodes, from.polyNumNodes);
    std::swap(to.polyVInd, from.polyVInd);
    std::swap(to.nodeNrm, from.nodeNrm);
    std::swap(to.nodeUvw, from.nodeUvw);
    std::swap(to.nodeCol, from.nodeCol);
    from.Clear();
}

// Gathers the entries idx[0..k-1] of src; single-value arrays keep their
// one value when `keepSingle`. Absent arrays stay absent. False on memory.
template <typename T>
bool Gather(BuildRun& run, const T*& array, int32_t& count, const int* idx, int k, bool keepSingle)
{
    if (!array) return true;
    if (keepSingle && count < 2) {
        T* copy = run.Own<T>(1);
        if (!copy) return false;
        copy[0] = array[0];
        array = copy;
        count = 1;
        return true;
    }
    T* copy = run.Own<T>(k);
    if (!copy) return false;
    for (int j = 0; j < k; ++j) copy[j] = array[idx[j]];
    array = copy;
    count = k;
    return true;
}

}  // namespace

Workspace::~Workspace() { ksvmem::Free(memory, blurScratch.data); }

void ArrayBlock::Save(const KSVPolygonizer& q)
{
#define KSV_POLY_ARRAYS(X)                                                                                           \
    X(pos) X(posCount) X(rad) X(radCount) X(fof) X(fofCount) X(typ) X(typCount) X(mod) X(modCount) X(iso)        \
        X(isoCount) X(opa) X(opaCount) X(vel) X(velCount) X(col) X(colCount) X(scl) X(sclCount) X(rot) X(rotCount) \
            X(lfp) X(lfpCount) X(mpp) X(mppCount) X(gid) X(gidCount) X(usrCol) X(usrColCount) X(hline) X(hlineCount)
#define KSV_POLY_SAVE(f) f = q.f;
    KSV_POLY_ARRAYS(KSV_POLY_SAVE)
    for (int k = 0; k < 2; ++k) {
        usrVec[k] = q.usrVec[k];
        usrVecCount[k] = q.usrVecCount[k];
    }
    for (int k = 0; k < 4; ++k) {
        usrFlt[k] = q.usrFlt[k];
        usrFltCount[k] = q.usrFltCount[k];
    }
}

void ArrayBlock::Restore(KSVPolygonizer& q) const
{
#define KSV_POLY_RESTORE(f) q.f = f;
    KSV_POLY_ARRAYS(KSV_POLY_RESTORE)
    for (int k = 0; k < 2; ++k) {
        q.usrVec[k] = usrVec[k];
        q.usrVecCount[k] = usrVecCount[k];
    }
    for (int k = 0; k < 4; ++k) {
        q.usrFlt[k] = usrFlt[k];
        q.usrFltCount[k] = usrFltCount[k];
    }
#undef KSV_POLY_SAVE
#undef KSV_POLY_RESTORE
#undef KSV_POLY_ARRAYS
}

BuildRun::BuildRun(KSVPolygonizer& polygonizer, KSVGeometry& output)
    : p(polygonizer), out(output), m_workspaces(polygonizer.memory), m_debugMeshes(polygonizer.memory)
{
}

BuildRun::~BuildRun() { FreeOwned(); }

bool BuildRun::Keep(void* block)
{
    if (m_numOwned == kMaxOwned) return false;
    m_owned[m_numOwned++] = block;
    return true;
}

void BuildRun::FreeOwned()
{
    while (m_numOwned > 0) ksvmem::FreeBlock(p.memory, m_owned[--m_numOwned]);
}

void BuildRun::Line(KSVPolygonizer::m_callback_log fn, void* user, const char* fmt, va_list args)
{
    char text[kLineCapacity];
    int used = 0;
    if (p.logPrefix) {
        used = std::snprintf(text, sizeof(text), "%s", p.logPrefix);
        if (used < 0) used = 0;
        if (used > kLineCapacity - 1) used = kLineCapacity - 1;
    }
    std::vsnprintf(text + used, sizeof(text) - used, fmt, args);
    fn(text, user);
}

void BuildRun::Log(const char* fmt, ...)
{
    if (!p.logFn) return;
    va_list args;
    va_start(args, fmt);
    Line(p.logFn, p.logUser, fmt, args);
    va_end(args);
}

void BuildRun::Error(const char* fmt, ...)
{
    if (!p.errorFn) return;
    va_list args;
    va_start(args, fmt);
    Line(p.errorFn, p.errorUser, fmt, args);
    va_end(args);
}

const char* BuildRun::Elapsed()
{
    static thread_local char text[32];
    std::snprintf(text, sizeof(text), "%s", m_timer.GetElapsedTimeString11ms());
    m_timer.Start();
    return text;
}

int BuildRun::Nested(KSVPolygonizer& nested)
{
    nested.validated = 0;
    // The set the nested build surfaces was made here (filament samples, a
    // region's copies): what its check refuses is refused with that code,
    // not as an object nobody checked.
    int refused = 0, refusals = 1;
    if (!nested.CheckAndFix(false, nullptr, nullptr, &refused, &refusals) && refusals > 0) {
        char text[KSVTools::kPathCapacity];
        ErrorLine(nullptr, refused, RefusedField(nested, refused), text, sizeof(text));
        Error("%s", text);
        return refused;
    }
    const int result = nested.BuildGeometry(m_lclGeo);
    p.pzTileSize = nested.pzTileSize;  // as the nested tile surfacing adjusted it
    return result;
}

int BuildRun::RegionOnly(bool& done)
{
    const KSVVector3f lo = p.roMin, hi = p.roMax;
    auto inside = [&](const KSVVector3f& v) {
        return lo.x <= v.x && v.x <= hi.x && lo.y <= v.y && v.y <= hi.y && lo.z <= v.z && v.z <= hi.z;
    };
    int k = 0;
    for (int i = 0; i < m_n; ++i)
        if (inside(p.pos[i])) ++k;
    if (k == 0) {
        Log(">>>>region only: no particle contained in the region.");
        done = true;
        return 0;
    }
    if (k == m_n) {
        Log(">>>>region only: all particles are inside the region (i.e the region has no effect)");
        return 0;
    }
    Log(">>>>region only: using %ld of %ld positions (about %.2f%%)", long(k), long(m_n), 100.0 * k / m_n);
    done = true;

    int* idx = Own<int>(k);
    KSVPolygonizer q = p;
    q.validated = 0;
    q.roMin = q.roMax = {0.0f, 0.0f, 0.0f};
    q.hline = nullptr;
    q.hlineCount = 0;
    bool ok = idx != nullptr;
    if (ok) {
        for (int i = 0, j = 0; i < m_n; ++i)
            if (inside(p.pos[i])) idx[j++] = i;
        ok = Gather(*this, q.pos, q.posCount, idx, k, false) && Gather(*this, q.rad, q.radCount, idx, k, true) &&
             Gather(*this, q.fof, q.fofCount, idx, k, true) && Gather(*this, q.typ, q.typCount, idx, k, true) &&
             Gather(*this, q.mod, q.modCount, idx, k, true) && Gather(*this, q.iso, q.isoCount, idx, k, true) &&
             Gather(*this, q.opa, q.opaCount, idx, k, true);
    }
    if (!ok) {
        Error("\"RO\": failed to allocate pos/rad/fof/typ/mod/iso/opa arrays.");
        return ksverr::kMemory;
    }
    if (!(Gather(*this, q.vel, q.velCount, idx, k, false) && Gather(*this, q.col, q.colCount, idx, k, false) &&
          Gather(*this, q.scl, q.sclCount, idx, k, false) && Gather(*this, q.rot, q.rotCount, idx, k, false) &&
          Gather(*this, q.lfp, q.lfpCount, idx, k, false) && Gather(*this, q.mpp, q.mppCount, idx, k, false) &&
          Gather(*this, q.gid, q.gidCount, idx, k, false))) {
        Error("\"RO\": failed to allocate vel/col/scl/rot/lfp/mpp/gid arrays.");
        return ksverr::kMemory;
    }
    if (!Gather(*this, q.usrCol, q.usrColCount, idx, k, false)) {
        Error("\"RO\": failed to allocate usrCol[%ld] array.", 0L);
        return ksverr::kMemory;
    }
    for (int a = 0; a < 2; ++a)
        if (!Gather(*this, q.usrVec[a], q.usrVecCount[a], idx, k, false)) {
            Error("\"RO\": failed to allocate usrVec[%ld] array.", long(a));
            return ksverr::kMemory;
        }
    for (int a = 0; a < 4; ++a)
        if (!Gather(*this, q.usrFlt[a], q.usrFltCount[a], idx, k, false)) {
            Error("\"RO\": failed to allocate usrFlt[%ld] array.", long(a));
            return ksverr::kMemory;
        }
    return Nested(q);
}

int BuildRun::AllocWorkspaces()
{
    if (!m_workspaces.Allocate(m_threads)) return ksverr::kMemory;
    if (p.debugMode >= 1 && p.debugMode <= 4 && !m_debugMeshes.Allocate(1)) return ksverr::kMemory;
    return 0;
}

void Workspaces::ReleaseTileGrids()
{
    for (int t = 0; t < Count(); ++t) {
        Workspace& w = m_spaces[t];
        for (KSVGrid& g : w.grids) g.Clear();
        w.normalGrid.Clear();
        w.indexGrid.Clear();
        ksvmem::Free(w.memory, w.blurScratch.data);
        w.blurScratch.capacityBytes = 0;
    }
}

void Workspaces::Free()
{
    for (int t = 0; t < Count(); ++t) {
        ksvmem::Free(m_memory, m_spaces[t].dnFindNeighbors);
        ksvmem::Free(m_memory, m_spaces[t].pcaFindNeighbors);
        ksvmem::Free(m_memory, m_spaces[t].lfFindNeighbors);
    }
    m_spaces.Free();
}

int BuildRun::DebugParticles()
{
    KSVParticle* records = ksvmem::Alloc<KSVParticle>(p.memory, m_n);
    if (!records) return ksverr::kMemory;
    const KSVMatrix3f identity{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const bool scaled = p.scl && p.sclCount >= m_n;
    const bool rotated = p.rot && p.rotCount >= m_n;
    for (int i = 0; i < m_n; ++i) {
        const float reach = Extent(p, i);
        const KSVVector3f s = scaled ? p.scl[i] : KSVVector3f{1.0f, 1.0f, 1.0f};
        KSVParticle& r = records[i];
        r.scale = {reach * s.x, reach * s.y, reach * s.z};
        r.rotation = rotated ? p.rot[i] : identity;
        r.position = p.pos[i];
        r.matrix = KSVParticle::ComposeMatrix(r.scale, r.rotation, r.position);
        r.velocity = {0.0f, 0.0f, 0.0f};
        r.color = {1.0f, 1.0f, 1.0f, 1.0f};
        r.shape = KSVParticle::shapeBox;
        r.instance = nullptr;
        r.instanceRef = nullptr;
    }
    const int result =
        m_lclGeo.SetGeometryFromParticles(records, m_n, 0, 0, 0, 0, 5.0f, nullptr, 3, 16, nullptr, 0, 0.0f);
    ksvmem::Free(p.memory, records);
    return result;
}

Groups BuildRun::InitGroups()
{
    Groups groups(p.memory);
    if (!(p.gid && p.gidCount >= m_n)) return groups;
    uint16_t* flags = ksvmem::AllocZero<uint16_t>(p.memory, 65536);
    if (!flags) return groups.Failed(ksverr::kMemory);
    for (int i = 0; i < m_n; ++i) flags[p.gid[i]] = 1;
    int count = 0;
    for (int id = 0; id < 65536; ++id) count += flags[id] ? 1 : 0;
    Log("    time (init group IDs):              %s   (#groups = %ld)", Elapsed(), long(count));
    if (count <= 1) {
        ksvmem::Free(p.memory, flags);
        return groups;
    }
    if (!groups.ids.Allocate(count)) {
        ksvmem::Free(p.memory, flags);
        return groups.Failed(ksverr::kMemory);
    }
    for (int id = 0, g = 0; id < 65536; ++id)
        if (flags[id]) groups.ids[g++] = static_cast<uint16_t>(id);
    ksvmem::Free(p.memory, flags);
    if (!groups.meshes.Allocate(count)) return groups.Failed(ksverr::kMemory);
    for (int g = 0; g < count; ++g) groups.meshes[g].threading = static_cast<ksv_enum_threading>(p.threading);
    return groups;
}

// The group passes' tiles: the tile octree, meshes and grids, each pass's
// surfacing and merge into its mesh; on success the tiles are released once
// the last pass is merged.
int BuildRun::SurfacePasses(const Groups& groups)
{
    Tiles tiles = InitTiles();
    if (tiles.code) return tiles.code;
    const bool split = groups.Split();
    for (int g = 0; g < groups.Passes(); ++g) {
        const GroupPass pass = groups.Pass(g, m_lclGeo);
        if (split) {
            Log("    group %ld", long(g));
            Log("    {");
        }
        TileSeams seams = SurfaceTiles(tiles, pass);
        if (seams.code) {
            if (seams.code != 2) Error("polygonize failed.");
            return seams.code;
        }
        if (!split) m_octree.Clear();
        Log(split ? "        time (polygonize):              %s" : "    time (polygonize):                  %s",
            Elapsed());
        if (const int code = MergeTiles(pass, tiles, std::move(seams))) return code;
        if (split) Log("    }");
    }
    ReleaseTiles(std::move(tiles));
    return 0;
}

// The surfacing is done: the tile octree, meshes and grids would only sit
// beside the groups' merge and the finishing chain.
void BuildRun::ReleaseTiles(Tiles&& tiles)
{
    m_octree.Clear();
    tiles.meshes.Free();
    m_workspaces.ReleaseTileGrids();
}

// The tiled build: the group IDs, each group pass's tiles, the groups'
// merge and the finishing chain.
int BuildRun::GroupsAndTiles()
{
    Groups groups = InitGroups();
    int code = groups.code;
    if (!code) code = SurfacePasses(groups);
    if (code) return code;
    const Merged merged = MergeGroups(groups);
    if (merged.code) return merged.code;
    return Finish(merged);
}

void BuildRun::EndOfBuild(int result)
{
    char bytes[32];
    if (result == 2) Log("    CANCELED.");
    Log("    memory (before clean-up):    %s bytes", KSVTools::FormatInteger(p.memory.currentBytes, bytes, 1));
    m_workspaces.Free();
    m_debugMeshes.Free();
    m_octree.Clear();
    FreeOwned();
    if (result != 0) {
        m_lclGeo.Clear();
        out.Clear();
    }
    Log("    memory (after clean-up):     %s bytes", KSVTools::FormatInteger(p.memory.currentBytes, bytes, 1));
    if (m_lclGeo.vertPos && !out.vertPos) MoveMesh(out, m_lclGeo);
    Log("    the final geometry has %ld vertices and %ld polygons", long(out.numVert), long(out.numPoly));
    m_saved.Restore(p);
    m_lclGeo.Clear();
}

int BuildRun::Run()
{
    // The build frees blocks of ever other sizes (grids, tile meshes, the
    // merged mesh and each finishing step's arrays): kept for reuse they
    // would only add to its peak.
    const ksvmem::ParkingPause noParking;
    // The work mesh takes the output's mode, and the team whenever the
    // build runs on it: the seam weld and the finishing chain are its longest
    // steps after the tiles.
    m_lclGeo.threading = p.threading == ksv_threadingMulti ? ksv_threadingMulti : out.threading;
    if (p.logFn) {
        if (!p.memory.track) {
            p.memory.track = 1;
            p.memory.currentBytes = 0;
            p.memory.peakBytes = 0;
        }
        p.memory.limitOn = 0;
    } else {
        p.memory = KSVMemory{};
        p.memory.track = 0;
    }
    m_saved.Save(p);
    m_timer.Start();
    m_threads = ksvthread::TeamSize(static_cast<ksv_enum_threading>(p.threading));
    m_n = p.posCount;

    int result = 0;
    try {
        bool done = false;
        const bool region = !(p.roMin.x == 0.0f && p.roMin.y == 0.0f && p.roMin.z == 0.0f && p.roMax.x == 0.0f &&
                              p.roMax.y == 0.0f && p.roMax.z == 0.0f);
        if (region) result = RegionOnly(done);
        if (!done) {
            Log("    #points: %ld", long(m_n));
            result = AllocWorkspaces();
            if (!result && p.dnStrength > 0.0f && p.dnPower > 0.0f && p.dnMaxNeighbors > 0 && p.dnRadiusFactor > 0.0f)
                result = Denoise();
            if (!result && p.pcaPower > 0.0) result = Anisotropy();
            if (!result && m_n >= 2 && (LfActive(p.lfDefault) || p.lfp)) result = Filaments(done);
            if (!result && !done) result = p.debugMode == 7 ? DebugParticles() : GroupsAndTiles();
        }
    } catch (const std::bad_alloc&) {
        result = ksverr::kMemory;  // a working list of a step could not grow
    }
    if (RanOutOfMemory(result)) result = ksverr::kMemory;
    EndOfBuild(result);
    return result;
}

}  // namespace ksvpoly

int KSVPolygonizer::BuildGeometry(KSVGeometry& out)
{
    out.Clear();
    if (!validated) return ksvpoly::SayRefusal(*this, 234);
    if (!pos || posCount < 1 || (posCount == 1 && !allowSingleParticle)) return 0;
    ksvpoly::ErrorLines lines(*this);
    ksvpoly::BuildRun run(*this, out);
    return lines.End(run.Run());
}
