// Merging: each pass's tile meshes into its mesh with the tile seams welded
// (the seam marks and lattice keys the surfacing left beside the tiles),
// the debug boxes beside them, and the group meshes into the work mesh.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/grid/raster/KSVGrid_SoupKeys.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "ksvlib/meshops/KSVBorderMarks.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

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
    Log("    time (merge group geometries):      %s   %s", Elapsed(), MeshCounts(m_lclGeo).text);
    return Merged(m_lclGeo, 0);
}

}  // namespace ksvpoly
