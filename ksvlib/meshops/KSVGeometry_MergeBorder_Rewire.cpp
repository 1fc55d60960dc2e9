// The border weld after the merging: the survivors numbered block by block,
// the corners rewired to them, repeated corners and collapsed polygons
// dropped (on the team when its blocks serve, else on one thread), and the
// new vertex arrays installed.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVUsageTally.h"
#include "ksvlib/meshops/KSVGeometry_MergeBorder_Internal.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace ksvborder {

namespace {

// What the rewiring finds of one block of polygons.
struct BlockTally
{
    bool found = false;  // a corner or polygon to drop
    int64_t bad = 0, keptNodes = 0, keptPolys = 0;
};

// Polygons p0 .. p1 - 1 (their first corner at `node`) rewired to the
// survivors' new places. On the way the vertices the corners use (when
// usedMark is given) and the illegal polygons are tallied as the compaction
// will leave them: a polygon that keeps three corners or more keeps every
// vertex it had, and is tested as it will be, without its repeats; one with
// fewer goes away.
BlockTally RewireBlock(const unsigned char* polyNumNodes, int* polyVInd, const int* newIndex, int numVert,
                       int numKept, unsigned char* usedMark, int p0, int p1, int64_t node)
{
    BlockTally t;
    int left[256];
    for (int p = p0; p < p1; ++p) {
        const int c = polyNumNodes[p];
        int* const idx = polyVInd + node;
        for (int j = 0; j < c; ++j) {
            const int v = idx[j];
            idx[j] = ksvdyn::InRange(v, numVert) ? newIndex[v] : v;
        }
        const int kept = KeptCorners([idx](int64_t k) { return idx[k]; }, 0, c);
        t.found = t.found || c < 3 || kept != c;
        node += c;
        if (kept < 3) continue;
        t.keptNodes += kept;
        ++t.keptPolys;
        if (!usedMark) continue;
        for (int j = 0; j < c; ++j)
            if (ksvdyn::InRange(idx[j], numKept))
                __atomic_store_n(usedMark + idx[j], static_cast<unsigned char>(1), __ATOMIC_RELAXED);
        if (kept == c) {
            t.bad += ksvdyn::PolyIsIllegal(idx, c, numKept) ? 1 : 0;
            continue;
        }
        int n = 0;
        for (int j = 0; j < c; ++j)
            if (idx[j] != idx[j + 1 < c ? j + 1 : 0]) left[n++] = idx[j];
        t.bad += ksvdyn::PolyIsIllegal(left, n, numKept) ? 1 : 0;
    }
    return t;
}

}  // namespace

// Survivors: the vertices that are their own representatives (one that took
// others in was free until then, so none took it in), counted block by
// block: each block's first survivor, and their total.
Survivors BorderWeld::CountSurvivors(const VertexBlocks& vb, const int* rep) const
{
    Survivors out;
    const int numVert = m_g.numVert;
    ksvthread::BlockStarts(vb.team, vb.blocks, out.firstSurvivor, [&](int64_t b) {
        int64_t kept = 0;
        for (int64_t v = b * vb.length, end = vb.End(b, numVert); v < end; ++v) kept += rep[v] == v;
        return kept;
    });
    out.numKept = static_cast<int>(out.firstSurvivor[vb.blocks]);
    return out;
}

// The survivors into `fresh`, in the old order; newIndex[v] every vertex's
// new place. The merged vertices take their survivor's new place, so the
// rewiring looks up each corner once.
void BorderWeld::Renumber(const VertexBlocks& vb, const Survivors& kept, const int* reps,
                          ksvmesh::VertexArrays& fresh, int* newIndex) const
{
    const KSVGeometry& g = m_g;
    const int numVert = g.numVert;
    const KSVVector3f* const vertPos = g.vertPos;
#pragma omp parallel for schedule(static, 1) num_threads(vb.team)
    for (int64_t b = 0; b < vb.blocks; ++b) {
        int64_t n = kept.firstSurvivor[b];
        for (int64_t v = b * vb.length, end = vb.End(b, numVert); v < end; ++v) {
            if (reps[v] != v) continue;
            newIndex[v] = static_cast<int>(n);
            fresh.pos[n] = vertPos[v];
            fresh.CopyAttributes(g, static_cast<int>(v), n);
            ++n;
        }
    }
#pragma omp parallel for schedule(static, 1) num_threads(vb.team)
    for (int64_t b = 0; b < vb.blocks; ++b)
        for (int64_t v = b * vb.length, end = vb.End(b, numVert); v < end; ++v)
            if (reps[v] != v) newIndex[v] = newIndex[reps[v]];
}

// Rewires every corner (seams weld vertices of different polygons: mostly
// nothing is dropped), block by block as ForPolygonBlocks hands them out,
// keeping what each block keeps for the compaction on the team.
RewireTally BorderWeld::Rewire(const int* newIndex, int numKept, unsigned char* usedMark, KeptBlocks& keptBlocks,
                               int64_t polyBlockLength) const
{
    KSVGeometry& g = m_g;
    std::atomic<int64_t> illegal{0};
    bool drops = false;
    const unsigned char* const polyNumNodes = g.polyNumNodes;
    int* const polyVInd = g.polyVInd;
    const int numVert = g.numVert;
    ksvthread::ForPolygonBlocks(g.threading, g.numPoly, polyNumNodes, [&](int p0, int p1, int64_t node) {
        const BlockTally t = RewireBlock(polyNumNodes, polyVInd, newIndex, numVert, numKept, usedMark, p0, p1, node);
        illegal.fetch_add(t.bad, std::memory_order_relaxed);
        if (polyBlockLength > 0 && keptBlocks.inNode && keptBlocks.outNode && keptBlocks.outPoly) {
            const int64_t b = p0 / polyBlockLength;
            keptBlocks.inNode[b] = node;
            keptBlocks.outNode[b + 1] = t.keptNodes;
            keptBlocks.outPoly[b + 1] = t.keptPolys;
        }
        if (t.found) {
#pragma omp atomic write
            drops = true;
        }
    });
    RewireTally tally;
    tally.drops = drops;
    tally.illegal = illegal.load();
    return tally;
}

// Drops every corner that equals the next one; polygons left with fewer
// than three corners go away. Polygons that keep every corner go in runs,
// each array moved by one block move (output never lies past input);
// nothing moves before the first drop.
void BorderWeld::CompactOneThread(int64_t& writeOut, int& polysOut)
{
    KSVGeometry& g = m_g;
    const int numPoly = g.numPoly;
    unsigned char* const polyNumNodes = g.polyNumNodes;
    int* const polyVInd = g.polyVInd;
    KSVVector3f* const nodeNrm = g.nodeNrm;
    KSVVector3f* const nodeUvw = g.nodeUvw;
    KSVColor4f* const nodeCol = g.nodeCol;
    int64_t read = 0, write = writeOut;
    int polys = polysOut;
    int64_t runRead = 0;
    int runPoly = 0;
    auto flush = [&](int pEnd) {
        const int64_t n = read - runRead;
        const int q = pEnd - runPoly;
        if (write != runRead && n > 0) {
            std::memmove(polyVInd + write, polyVInd + runRead, size_t(n) * sizeof(int));
            if (nodeNrm) std::memmove(nodeNrm + write, nodeNrm + runRead, size_t(n) * sizeof(KSVVector3f));
            if (nodeUvw) std::memmove(nodeUvw + write, nodeUvw + runRead, size_t(n) * sizeof(KSVVector3f));
            if (nodeCol) std::memmove(nodeCol + write, nodeCol + runRead, size_t(n) * sizeof(KSVColor4f));
        }
        if (polys != runPoly && q > 0) std::memmove(polyNumNodes + polys, polyNumNodes + runPoly, size_t(q));
        write += n;
        polys += q;
    };
    for (int p = 0; p < numPoly; ++p) {
        const int c = polyNumNodes[p];
        if (c > 2 && KeptCorners([polyVInd](int64_t k) { return polyVInd[k]; }, read, c) == c) {
            read += c;
            continue;
        }
        flush(p);
        const int64_t start = write;
        const int first = c > 0 ? polyVInd[read] : 0;
        for (int j = 0; j < c; ++j) {
            const int64_t at = read + j;
            const int next = j + 1 < c ? polyVInd[at + 1] : first;
            if (polyVInd[at] == next) continue;
            polyVInd[write] = polyVInd[at];
            if (nodeNrm) nodeNrm[write] = nodeNrm[at];
            if (nodeUvw) nodeUvw[write] = nodeUvw[at];
            if (nodeCol) nodeCol[write] = nodeCol[at];
            ++write;
        }
        read += c;
        const int64_t kept = write - start;
        if (kept > 2) {
            polyNumNodes[polys++] = static_cast<unsigned char>(kept);
        } else {
            write = start;
        }
        runRead = read;
        runPoly = p + 1;
    }
    flush(numPoly);
    writeOut = write;
    polysOut = polys;
}

// The compaction (on the team where it serves, else on one thread), the
// arrays brought to their exact sizes and the survivors installed; the
// usage counts handed on when they were tallied.
int BorderWeld::CompactAndInstall(ksvmesh::VertexArrays& fresh, int numKept, const RewireTally& tally,
                                  const unsigned char* usedMark, KeptBlocks& keptBlocks, int64_t polyBlockLength)
{
    KSVGeometry& g = m_g;
    const bool tallied = usedMark != nullptr;
    bool drops = tally.drops;
    // Nothing dropped: every polygon stays as it is (its arrays are still
    // brought to their exact sizes below).
    int64_t write = drops ? 0 : g.GetNumNodes();
    int polys = drops ? 0 : g.numPoly;
    if (polyBlockLength > 0) {
        keptBlocks.length = polyBlockLength;
        if (keptBlocks.inNode) keptBlocks.inNode[keptBlocks.count] = g.GetNumNodes();
    }
    if (drops && CompactOnTeam(g, write, polys, keptBlocks)) drops = false;
    if (drops) CompactOneThread(write, polys);

    if (polys == 0 || write == 0) {
        g.Clear();
        return Finish(0);
    }
    // A refused shrink keeps the larger block.
    KSVMemory& memory = g.memory;
    ksvmem::Resize(memory, &g.polyNumNodes, polys);
    ksvmem::Resize(memory, &g.polyVInd, write);
    if (g.nodeNrm) ksvmem::Resize(memory, &g.nodeNrm, write);
    if (g.nodeUvw) ksvmem::Resize(memory, &g.nodeUvw, write);
    if (g.nodeCol) ksvmem::Resize(memory, &g.nodeCol, write);
    g.numPoly = polys;
    fresh.InstallInto(g, numKept);
    const int code = Finish(0);
    if (tallied) {
        std::atomic<int64_t> numUsed{0};
        ksvthread::ForBlocks(g.threading, numKept, [&](int64_t lo, int64_t hi) {
            int64_t n = 0;
            for (int64_t v = lo; v < hi; ++v) n += usedMark[v];
            numUsed.fetch_add(n, std::memory_order_relaxed);
        });
        ksvfmt::HandUsageCounts(g, numUsed.load(), tally.illegal);
    }
    return code;
}

}  // namespace ksvborder
