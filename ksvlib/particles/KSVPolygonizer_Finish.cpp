// Merging tiles and groups, welding the tile seams, and the finishing chain:
// clean, edge repair, hole closing, triangulation, smoothing with the
// attributes carried over, quadrangulation, interior removal, PCA normals.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/grid/raster/KSVGrid_SoupKeys.h"
#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "ksvlib/meshops/KSVBorderMarks.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Internal.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

// "(#vrt: %ld, #ply: %ld)" of a mesh.
struct Counts
{
    char text[96];
    explicit Counts(const KSVGeometry& g)
    {
        std::snprintf(text, sizeof(text), "(#vrt: %ld, #ply: %ld)", long(g.numVert), long(g.numPoly));
    }
};

// The output mesh runs the chain in the build's mode when that is the team,
// and gets its own mode back afterwards.
class ChainThreading
{
public:
    ChainThreading(KSVGeometry& g, int buildMode) : m_g(g), m_kept(g.threading)
    {
        if (buildMode == ksv_threadingMulti) g.threading = ksv_threadingMulti;
    }
    ~ChainThreading() { m_g.threading = m_kept; }
    ChainThreading(const ChainThreading&) = delete;
    ChainThreading& operator=(const ChainThreading&) = delete;

private:
    KSVGeometry& m_g;
    ksv_enum_threading m_kept;
};

bool HasUserChunks(const KSVGeometry& g)
{
    return g.vertUsrCol || g.vertUsrVec[0] || g.vertUsrVec[1] || g.vertUsrFlt[0] || g.vertUsrFlt[1] ||
           g.vertUsrFlt[2] || g.vertUsrFlt[3];
}

}  // namespace

TileSeams::TileSeams(const Tiles& tiles, bool welded) : meshes(tiles.meshes.get()), weld(welded)
{
    const size_t count = size_t(tiles.Count());
    try {
        marks.assign(count, nullptr);
    } catch (const std::bad_alloc&) {
        marks.clear();  // the seam weld takes its own census
    }
    try {
        keys.assign(count, TileKeys{});
    } catch (const std::bad_alloc&) {
        keys.clear();  // the seam weld goes by distance alone
    }
}

void TileSeams::Keep(int tile, uint64_t* vertexKeys, int count, const double* first)
{
    KSVGeometry& mesh = meshes[tile];
    if (!weld || size_t(tile) >= keys.size()) {
        ksvmem::Free(mesh.memory, vertexKeys);
        return;
    }
    TileKeys& k = keys[size_t(tile)];
    ksvmem::Free(mesh.memory, k.vertex);
    k.vertex = vertexKeys;
    k.count = count;
    for (int a = 0; a < 3; ++a) k.first[a] = first[a];
}

namespace {

// The world-lattice keys of the marked vertices of a tile mesh (numVert
// marks) from its vertex keys, or null when they cannot be had.
ksvweld::SeamKey* BorderKeys(KSVGeometry& mesh, const unsigned char* marks, const TileKeys& k)
{
    if (!marks || !k.vertex || k.count != mesh.numVert) return nullptr;
    // Cells from the world origin must stay exact in a double and fit the keys.
    for (int a = 0; a < 3; ++a)
        if (!(std::fabs(k.first[a]) <= 0x1p52)) return nullptr;
    int marked = 0;
    for (int v = 0; v < mesh.numVert; ++v) marked += marks[v] != 0;
    ksvweld::SeamKey* out = ksvmem::Alloc<ksvweld::SeamKey>(mesh.memory, marked > 0 ? marked : 1);
    if (!out) return nullptr;
    const int64_t first[3] = {int64_t(k.first[0]), int64_t(k.first[1]), int64_t(k.first[2])};
    for (int v = 0, r = 0; v < mesh.numVert; ++v) {
        if (!marks[v]) continue;
        const uint64_t q = k.vertex[v];
        out[r++] = {first[0] + ksvgrid::SoupKeyAxis(q, 0), first[1] + ksvgrid::SoupKeyAxis(q, 1),
                    first[2] + ksvgrid::SoupKeyAxis(q, 2), ksvgrid::SoupKeySlot(q)};
    }
    return out;
}

}  // namespace

void TileSeams::Mark(int tile)
{
    if (!weld || size_t(tile) >= marks.size()) return;
    KSVGeometry& mesh = meshes[tile];
    if (!mesh.vertPos || mesh.numVert <= 0) return;
    unsigned char* border = ksvmem::Alloc<unsigned char>(mesh.memory, mesh.numVert);
    // The marks from the sides alone: the adjacency a census would build
    // goes with the clear below.
    if (border && !ksvops::BorderMarksBySides(mesh, border) && mesh.GetBorderVertexMarks(border) != 0) {
        ksvmem::Free(mesh.memory, border);
        border = nullptr;
    }
    mesh._DynClear(KSVGeometry::resetAll);
    marks[size_t(tile)] = border;
    if (size_t(tile) < keys.size()) {
        TileKeys& k = keys[size_t(tile)];
        k.border = BorderKeys(mesh, border, k);
        ksvmem::Free(mesh.memory, k.vertex);
        k.vertex = nullptr;
    }
}

void TileSeams::Free()
{
    for (size_t t = 0; t < marks.size() && meshes; ++t) {
        ksvmem::Free(meshes[t].memory, marks[t]);
        marks[t] = nullptr;
    }
    for (size_t t = 0; t < keys.size() && meshes; ++t) {
        ksvmem::Free(meshes[t].memory, keys[t].vertex);
        ksvmem::Free(meshes[t].memory, keys[t].border);
        keys[t] = TileKeys{};
    }
}

namespace {

// A tile the merge takes (positions, vertices and polygons): its vertices
// follow those of the tiles it takes before it.
bool MergeTakes(const KSVGeometry& g)
{
    return g.vertPos && g.numVert > 0 && g.numPoly > 0 && g.polyNumNodes && g.polyVInd;
}

// The tiles' seam marks in the order the merge lays their vertices out, or
// null when a tile that counts has none or the count disagrees with the
// merged mesh.
std::unique_ptr<unsigned char[]> MergedSeamMarks(const KSVGeometry* tiles, const std::vector<unsigned char*>& marks,
                                                 int numTiles, int mergedVerts)
{
    if (marks.size() < size_t(numTiles)) return nullptr;
    std::unique_ptr<unsigned char[]> all(new (std::nothrow) unsigned char[size_t(mergedVerts > 0 ? mergedVerts : 1)]);
    if (!all) return nullptr;
    int64_t at = 0;
    for (int t = 0; t < numTiles; ++t) {
        const KSVGeometry& g = tiles[t];
        if (!MergeTakes(g)) continue;
        if (!marks[size_t(t)] || at + g.numVert > mergedVerts) return nullptr;
        std::memcpy(all.get() + at, marks[size_t(t)], size_t(g.numVert));
        at += g.numVert;
    }
    if (at != mergedVerts) return nullptr;
    return all;
}

// The tiles' seam keys in the order of their seam marks (one per marked
// vertex; a tile without keys gives its vertices none), or null when the
// marks do not serve or no tile has keys.
std::unique_ptr<ksvweld::SeamKey[]> MergedSeamKeys(const KSVGeometry* tiles,
                                                   const std::vector<unsigned char*>& marks,
                                                   const std::vector<TileKeys>& keys, int numTiles)
{
    if (marks.size() < size_t(numTiles) || keys.size() < size_t(numTiles)) return nullptr;
    int64_t count = 0;
    bool any = false;
    for (int t = 0; t < numTiles; ++t) {
        const KSVGeometry& g = tiles[t];
        if (!MergeTakes(g) || !marks[size_t(t)]) continue;
        for (int v = 0; v < g.numVert; ++v) count += marks[size_t(t)][v] != 0;
        any = any || keys[size_t(t)].border;
    }
    if (!any) return nullptr;
    std::unique_ptr<ksvweld::SeamKey[]> all(new (std::nothrow) ksvweld::SeamKey[size_t(count > 0 ? count : 1)]);
    if (!all) return nullptr;
    int64_t at = 0;
    for (int t = 0; t < numTiles; ++t) {
        const KSVGeometry& g = tiles[t];
        const unsigned char* m = marks[size_t(t)];
        if (!MergeTakes(g) || !m) continue;
        const ksvweld::SeamKey* k = keys[size_t(t)].border;
        for (int v = 0, r = 0; v < g.numVert; ++v)
            if (m[v]) all[size_t(at++)] = k ? k[r++] : ksvweld::SeamKey{0, 0, 0, -1};
    }
    return all;
}

// The seam weld's border tree, built from the tiles while they are merged:
// over the positions of their marked vertices in the order the merge lays
// them out, so it is the tree the weld would build after the merge. Left
// unbuilt when a tile that counts has no marks, or when the tree would take
// the team (the weld then builds it on the team, after the merge: on one
// thread beside the merge it would take longer than the merge).
struct SeamTreeJob
{
    const KSVGeometry* tiles;
    const std::vector<unsigned char*>* marks;
    int numTiles;
    int depth;
    ksv_enum_threading threading;
    KSVOctree tree;
    bool built = false;

    static void Run(void* user) { static_cast<SeamTreeJob*>(user)->Build(); }
    void Build()
    {
        if (marks->size() < size_t(numTiles)) return;
        int64_t count = 0;
        for (int t = 0; t < numTiles; ++t) {
            const KSVGeometry& g = tiles[t];
            if (!MergeTakes(g)) continue;
            const unsigned char* m = (*marks)[size_t(t)];
            if (!m) return;
            for (int v = 0; v < g.numVert; ++v) count += m[v] != 0;
        }
        // A border large enough for the team's tree is left to the weld,
        // which builds it on the team.
        if (count <= 1 || count > INT_MAX || KSVGeometry::BorderTreeOnTeam(threading, count)) return;
        std::unique_ptr<KSVVector3f[]> pos(new (std::nothrow) KSVVector3f[size_t(count)]);
        if (!pos) return;
        int64_t n = 0;
        for (int t = 0; t < numTiles; ++t) {
            const KSVGeometry& g = tiles[t];
            if (!MergeTakes(g)) continue;
            const unsigned char* m = (*marks)[size_t(t)];
            for (int v = 0; v < g.numVert; ++v)
                if (m[v]) pos[n++] = g.vertPos[v];
        }
        built = KSVGeometry::BuildBorderTree(tree, pos.get(), int(count), depth, threading) == 0;
    }
};

}  // namespace

int BuildRun::MergeTiles(const GroupPass& pass, Tiles& tiles, TileSeams&& seams)
{
    KSVGeometry& target = pass.target;
    KSVGeometry* const tileMeshes = tiles.meshes.get();
    const int numTiles = tiles.Count();
    const bool split = pass.split;
    const bool empty = !target.vertPos || target.numVert <= 0;
    // On a team the weld's tree, when too small for the team, is built on
    // one thread while the others merge (on one thread the weld builds it,
    // without the gathering).
    const bool weld = p.pzBorderMerge > 7;
    const bool treeAhead = weld && empty && target.threading == ksv_threadingMulti;
    SeamTreeJob job{tileMeshes, &seams.marks, numTiles, p.pzBorderMerge, target.threading, {}, false};
    int code = treeAhead ? target.Merge(tileMeshes, numTiles, true, SeamTreeJob::Run, &job)
                         : target.Merge(tileMeshes, numTiles, true);
    std::unique_ptr<unsigned char[]> marks;
    std::unique_ptr<ksvweld::SeamKey[]> keys;
    if (!code && empty && weld) marks = MergedSeamMarks(tileMeshes, seams.marks, numTiles, target.numVert);
    if (marks) keys = MergedSeamKeys(tileMeshes, seams.marks, seams.keys, numTiles);
    seams.Free();
    for (int t = 0; t < numTiles; ++t) tileMeshes[t].Clear();
    if (code) return code;
    Log(split ? "        time (merge tile geometries):   %s" : "    time (merge tile geometries):       %s", Elapsed());

    const float cell = 1.0f / p.pzResolution;
    if (weld) {
        code = marks ? target.Modify_MergeBorderVertices(marks.get(), p.pzBorderMerge, cell * p.pzWeldFactor, 24,
                                                         job.built ? &job.tree : nullptr, keys.get())
                     : target.Modify_MergeBorderVertices(p.pzBorderMerge, cell * p.pzWeldFactor, 24, false, false);
        marks.reset();
        keys.reset();
        job.tree.Clear();
        if (code) return code;
    }
    if (p.logFn) {
        char bytes[32], counts[160];
        std::snprintf(counts, sizeof(counts), "(#vrt: %ld, #ply: %ld, memory: %s bytes)", long(target.numVert),
                      long(target.numPoly), KSVTools::FormatInteger(target.memory.currentBytes, bytes, 0));
        Log(split ? "        time (merge boundaries):        %s   %s"
                  : "    time (merge boundaries):            %s   %s",
            Elapsed(), counts);
    }

    if (m_debugMeshes && p.debugMode != 0) {
        code = target.Merge(m_debugMeshes.get(), m_debugMeshes.Count(), true);
        for (int t = 0; t < m_debugMeshes.Count(); ++t) m_debugMeshes[t].Clear();
        if (code) return code;
        Log(split ? "        time (merge debug tiles):       %s" : "    time (merge debug tiles):           %s",
            Elapsed());
    }
    return 0;
}

Merged BuildRun::MergeGroups(Groups& groups)
{
    if (!groups.Split()) return Merged(m_lclGeo, 0);
    const int code = m_lclGeo.Merge(groups.meshes.get(), groups.meshes.Count(), true);
    for (int g = 0; g < groups.meshes.Count(); ++g) groups.meshes[g].Clear();
    if (code) return Merged(m_lclGeo, code);
    Log("    time (merge group geometries):      %s   %s", Elapsed(), Counts(m_lclGeo).text);
    return Merged(m_lclGeo, 0);
}

int BuildRun::Finish(const Merged& merged)
{
    KSVGeometry& lclGeo = merged.mesh;
    const bool carry = p.smooth && (lclGeo.vertMot || lclGeo.nodeNrm || lclGeo.nodeCol || HasUserChunks(lclGeo));
    auto fail = [&](int code, const char* what) {
        Error("\"PG\": %s", what);
        return code;
    };

    // The repairs keep the vertex adjacency their census builds, mended,
    // for the smoothing.
    const ksvdyn::KeepAdjacencyScope keep(lclGeo);
    if (const int code = lclGeo.Modify_Clean(true, true, false)) return fail(code, "\"clean\" failed.");
    // The edge repair hands the border it leaves to the hole closing, which
    // then takes no census of its own.
    ksvops::BorderEdges border;
    if (p.fixEdges)
        if (const int code = ksvops::CheckAndFixNonManifoldEdgesKeepBorder(
                lclGeo, p.fixNonManifold != 0, p.fixDoubleEdges != 0, p.closeHoles ? &border : nullptr))
            return fail(code, "\"fix edges\" failed.");
    if (p.closeHoles)
        if (const int code = ksvops::CloseHolesAlongBorder(lclGeo, p.closeHolesValue, p.closeHolesCount, border))
            return fail(code, "\"close holes\" failed.");
    border = ksvops::BorderEdges{};
    if (const int code = lclGeo.Modify_Triangulate(nullptr, 0, false)) return fail(code, "\"triangulate\" failed.");
    Log("    time (geometry cleanup):            %s   %s", Elapsed(), Counts(lclGeo).text);

    KSVGeometry* mesh = &lclGeo;
    const ChainThreading outMode(out, p.threading);
    const bool nodeNormals = lclGeo.nodeNrm != nullptr;
    if (carry) {
        if (const int code = out.Set(lclGeo, nullptr, true))
            return fail(code, "\"out_geo.Set(lclGeo, NULL, true)\" failed!");
        mesh = &out;
        // The copy has the same vertices and polygons: the smoothing takes
        // the adjacency the repairs kept rather than building it again.
        ksvdyn::MoveVertAdjVert(lclGeo, out);
        // The transfer reads the source's node normals only through its
        // vertex normals: made now, they stand in for the node normals
        // (six times their size) beside the copy through the smoothing.
        if (nodeNormals && lclGeo._DynGetVertNrm()) ksvmem::Free(lclGeo.memory, lclGeo.nodeNrm);
    }
    if (p.smooth) {
        const float* w = p.smoothWeights;
        const float* a = p.smoothAngles;
        if (const int code = mesh->Modify_Smooth(p.smoothAmount, w[0], w[1], w[2], a[0], a[1], a[2],
                                                 p.smoothIterations))
            return fail(code, "\"smooth\" failed.");
        Log("    time (smooth):                      %s", Elapsed());
    }
    // The quads are decided from positions and corners alone, which the
    // transfer leaves as they are: on the team the two run side by side, and
    // the quads are built once the transfer has written the node data they
    // copy. (On one thread the quads wait for the transfer's source to go.)
    ksvquad::Plan quads(out.memory);
    bool decided = false;
    if (carry) {
        bool userColors[1] = {lclGeo.vertUsrCol != nullptr};
        bool userVectors[2] = {lclGeo.vertUsrVec[0] != nullptr, lclGeo.vertUsrVec[1] != nullptr};
        bool userFloats[4] = {lclGeo.vertUsrFlt[0] != nullptr, lclGeo.vertUsrFlt[1] != nullptr,
                              lclGeo.vertUsrFlt[2] != nullptr, lclGeo.vertUsrFlt[3] != nullptr};
        auto transfer = [&]() {
            return out.TransferData(lclGeo, static_cast<KSVGeometry::m_enum_viTransferModes>(p.transferMode),
                                    lclGeo.vertMot != nullptr, nodeNormals, false, lclGeo.nodeCol != nullptr,
                                    userColors, userVectors, userFloats, p.allowAbort != 0);
        };
        decided = p.quadrangulate != 0 && ksvquad::DecidesBeside(out);
        const int code = decided ? ksvquad::DecideBeside(out, p.quadAngles[0], p.quadAngles[1], quads, transfer)
                                 : transfer();
        if (code == 2) return code;
        if (code) return fail(code, "\"TransferData()\" failed.");
        lclGeo.Clear();
        Log("    time (data transfer):               %s", Elapsed());
    }
    if (p.quadrangulate) {
        const int code = decided ? ksvquad::Finish(out, quads)
                                 : mesh->Modify_Quadrangulate(p.quadAngles[0], p.quadAngles[1]);
        if (code) return fail(code, "\"quadrangulate\" failed.");
        Log("    time (quadrangulate):               %s   %s", Elapsed(), Counts(*mesh).text);
    }
    if (p.removeInteriors) {
        if (const int code = mesh->Modify_RemoveInteriors(p.removeInteriorsFlag != 0))
            return fail(code, "\"remove interiors\" failed.");
        Log("    time (remove interiors):            %s   %s", Elapsed(), Counts(*mesh).text);
    }
    if (p.pcaNormals && p.pcaNormalsAmount != 0.0f) {
        float D = p.pcaNormalsDistance;
        if (!(D > 0.0f)) {
            const float cell = 1.0f / p.pzResolution;
            const bool scaled = p.scl && p.sclCount >= m_n;
            double sum = 0.0;
            for (int i = 0; i < m_n; ++i) {
                double e = double(Entry(p.rad, p.radCount, i)) + Entry(p.fof, p.fofCount, i);
                if (scaled) {
                    const float m = MeanScale(p.scl[i]);
                    if (!(m > 0.0f)) continue;
                    e *= m;
                }
                sum += e;
            }
            const double mean = sum / m_n;
            const double a = mean < 1e-9 ? 2e-9 : 2.0 * mean;
            const double b = double(cell) * static_cast<float>(1.4142135623730951) * 1.5;
            const double m = 0.5 * std::sqrt(p.pcaNormalsMaxNeighbors * double(cell) * cell / 3.1415927);
            double d = a > b ? a : b;
            if (d >= m) d = m;
            D = static_cast<float>(d);
        }
        char debugText[512] = {};
        const int code = mesh->Modify_CreateNormalsViaPCA(
            p.pcaNormals, p.pcaNormalsAmount, D, p.pcaNormalsFactor, p.pcaNormalsMinNeighbors,
            p.pcaNormalsMaxNeighbors, p.pcaNormalsParamA, p.pcaNormalsParamB, p.pcaNormalsParamC, p.pcaNormalsFlag != 0,
            debugText);
        if (debugText[0]) Log("    Modify_CreateNormalsViaPCA() debugLog = \"%s\"", debugText);
        if (code) return fail(code, "\"PCA normals\" failed.");
        char distance[64];
        std::snprintf(distance, sizeof(distance), "(weightCutoff = %f = search distance)", double(D));
        Log("    time (pca normals):                 %s   %s", Elapsed(), distance);
    }
    if (p.doneBellFlag > 0 && p.doneBellLevel > 0) {
        std::fputc(7, stdout);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace ksvpoly
