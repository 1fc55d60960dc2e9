// Deleting polygons and vertices while keeping every static array consistent.
// New arrays are built completely before any old one is freed, so a refused
// allocation leaves the mesh as it was.
#include <atomic>
#include <cmath>
#include <cstring>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace {

// The used-vertex and illegal-polygon counts, as the cache takes them, by
// blocks of polygons on the team: a vertex's mark is one byte stored alike
// by every corner at it, and the counts are sums of whole numbers, so any
// order gives the same. False when the team does not serve or memory is
// short; the cache then counts on its own.
bool CountUsageOnTeam(KSVGeometry& g)
{
    const int V = g.numVert;
    const int P = g.numPoly;
    if (V <= 0 || P <= 0 || !g.polyNumNodes || (!g.polyVInd && g.GetNumNodes() > 0)) return false;
    if (ksvthread::TeamFor(g.threading, P) <= 1) return false;
    ksvdyn::TempArray<unsigned char> used(g.memory, V, true);
    if (!used) return false;
    unsigned char* const mark = used.get();
    std::atomic<int64_t> illegal{0};
    ksvthread::ForPolygonBlocks(g.threading, P, g.polyNumNodes, [&](int lo, int hi, int64_t first) {
        const int* idx = g.polyVInd + first;
        int64_t bad = 0;
        for (int p = lo; p < hi; ++p) {
            const int c = g.polyNumNodes[p];
            for (int k = 0; k < c; ++k)
                if (ksvdyn::InRange(idx[k], V))
                    __atomic_store_n(mark + idx[k], static_cast<unsigned char>(1), __ATOMIC_RELAXED);
            bad += ksvdyn::PolyIsIllegal(idx, c, V) ? 1 : 0;
            idx += c;
        }
        illegal.fetch_add(bad, std::memory_order_relaxed);
    });
    std::atomic<int64_t> numUsed{0};
    ksvthread::ForBlocks(g.threading, V, [&](int64_t lo, int64_t hi) {
        int64_t n = 0;
        for (int64_t v = lo; v < hi; ++v) n += mark[v];
        numUsed.fetch_add(n, std::memory_order_relaxed);
    });
    g.dynNumVertUsedCount = static_cast<int>(numUsed.load());
    g.dynNumVertUnusedCount = V - g.dynNumVertUsedCount;
    if (g.dynNumPolyIllegalCount < 0) g.dynNumPolyIllegalCount = static_cast<int>(illegal.load());
    return true;
}

bool IsDegenerate(float area)
{
    return std::isnan(area) || (std::isfinite(area) && std::fabs(static_cast<double>(area)) < 1e-23);
}

}  // namespace

int KSVGeometry::Modify_Clean(bool removeUnused, bool removeIllegal, bool removeDegenerate)
{
    if (!vertPos) return 0;
    if (removeUnused && dynNumVertUnusedCount < 0) CountUsageOnTeam(*this);
    if (!(removeUnused && _DynGetNumVertUnused() != 0) && !(removeIllegal && _DynGetNumPolyIllegal() != 0) &&
        !removeDegenerate)
        return 0;

    int rc = 0;
    int64_t capacity = removeIllegal ? _DynGetNumPolyIllegal() : 0;
    const float* areas = nullptr;
    if (removeDegenerate) {
        areas = _DynGetPolyAreas();
        if (!areas && numPoly > 0) {
            _DynClear(resetAll);
            return 119;
        }
        for (int p = 0; p < numPoly; ++p) capacity += IsDegenerate(areas[p]);
    }
    int* list = ksvmem::Alloc<int>(memory, capacity);
    if (!list) {
        _DynClear(resetAll);
        return 10;
    }
    int64_t n = 0;
    if (removeIllegal && capacity > 0) {
        const unsigned char* flags = _DynGetPolyFlags();
        if (!flags) rc = 118;
        // The list was sized from the illegal count; never write past it.
        for (int p = 0; rc == 0 && p < numPoly && n < capacity; ++p)
            if (flags[p] & 0x80) list[n++] = p;
    }
    if (rc == 0 && removeDegenerate)
        for (int p = 0; p < numPoly && n < capacity; ++p)
            if (IsDegenerate(areas[p])) list[n++] = p;

    if (rc == 0) rc = Modify_RemovePolygons(list, static_cast<int>(n), false);
    ksvmem::Free(memory, list);
    bool usageKnown = false;
    if (rc == 0 && removeUnused) {
        const int unused = _DynGetNumVertUnused();
        usageKnown = dynNumVertUnusedCount >= 0;  // a refused count reads 0 but proves nothing
        if (unused != 0) rc = Modify_RemoveUnusedVertices();
    }
    _DynClear(resetAll);
    // Every illegal polygon was listed and every unused vertex went: those
    // counts are known without a recount, so a clean straight after this one
    // (a load cleans twice) finds nothing to do at once.
    if (rc == 0 && removeIllegal && usageKnown && vertPos && numVert > 0) {
        dynNumPolyIllegalCount = 0;
        dynNumVertUsedCount = numVert;
        dynNumVertUnusedCount = 0;
    }
    return rc;
}

int KSVGeometry::Modify_RemovePolygons(const int* ids, int count, bool invert)
{
    if (!ids && count > 0) return 8;
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    if (count <= 0 && !invert) return 0;

    int kept = 0;
    int64_t keptNodes = 0;
    unsigned char* remove = nullptr;
    if (count > 0) {
        remove = ksvmem::Alloc<unsigned char>(memory, numPoly);
        if (!remove) {
            _DynClear(resetAll);
            return 10;
        }
        std::memset(remove, invert ? 1 : 0, static_cast<size_t>(numPoly));
        for (int i = 0; i < count; ++i)
            if (ids[i] >= 0 && ids[i] < numPoly) remove[ids[i]] = invert ? 0 : 1;
        for (int p = 0; p < numPoly; ++p)
            if (!remove[p]) {
                ++kept;
                keptNodes += polyNumNodes[p];
            }
    }

    if (kept == numPoly) {  // nothing listed: the arrays stay as they are
        ksvmem::Free(memory, remove);
        _DynClear(resetAll);
        return 0;
    }

    // With nothing kept the mesh ends with no polygon arrays at all.
    ksvmesh::PolygonArrays fresh(memory);
    if (kept > 0) {
        if (!fresh.Allocate(*this, kept, keptNodes)) {
            ksvmem::Free(memory, remove);
            _DynClear(resetAll);
            return 10;
        }
        // Kept polygons are copied run by run: one block copy per array for
        // every stretch between removed polygons.
        int q = 0, runStart = 0;
        int64_t from = 0, to = 0, runFrom = 0;
        const auto copyRun = [&](int runEnd) {
            const int polys = runEnd - runStart;
            const int64_t nodes = from - runFrom;
            if (polys <= 0) return;
            std::memcpy(fresh.counts + q, polyNumNodes + runStart, static_cast<size_t>(polys));
            fresh.CopyCorners(*this, to, runFrom, nodes);
            q += polys;
            to += nodes;
        };
        for (int p = 0; p < numPoly; ++p) {
            if (remove[p]) {
                copyRun(p);
                runStart = p + 1;
                runFrom = from + polyNumNodes[p];
            }
            from += polyNumNodes[p];
        }
        copyRun(numPoly);
    }
    fresh.InstallInto(*this, kept);
    ksvmem::Free(memory, remove);
    _DynClear(resetAll);
    return 0;
}

int KSVGeometry::Modify_RemoveUnusedVertices()
{
    if (!vertPos || numVert <= 0) return 0;
    int* map = ksvmem::AllocZero<int>(memory, numVert);
    if (!map) return 10;
    const int64_t numNodes = GetNumNodes();
    for (int64_t k = 0; k < numNodes; ++k) {
        const int v = polyVInd[k];
        if (v >= 0 && v < numVert) map[v] = 1;
    }
    int used = 0;
    for (int v = 0; v < numVert; ++v) map[v] = map[v] ? used++ : -1;
    if (used == numVert) {
        ksvmem::Free(memory, map);
        return 0;
    }

    ksvmesh::VertexArrays fresh(memory);
    if (!fresh.Allocate(*this, used)) {
        ksvmem::Free(memory, map);
        _DynClear(resetAll);
        return 10;
    }
    for (int v = 0; v < numVert; ++v) {
        const int to = map[v];
        if (to < 0) continue;
        fresh.pos[to] = vertPos[v];
        fresh.CopyAttributes(*this, v, to);
    }
    // A corner outside the old range stays outside the new one.
    for (int64_t k = 0; k < numNodes; ++k) {
        const int v = polyVInd[k];
        polyVInd[k] = (v >= 0 && v < numVert) ? map[v] : -1;
    }
    fresh.InstallInto(*this, used);
    ksvmem::Free(memory, map);
    _DynClear(resetAll);
    return 0;
}

int KSVGeometry::Modify_RemovePolygonsRegion(KSVVector3f a, KSVVector3f b, bool removeTouching)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    if (a.x == b.x && a.y == b.y && a.z == b.z) return 0;
    const KSVVector3f lo{a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z};
    const KSVVector3f hi{a.x < b.x ? b.x : a.x, a.y < b.y ? b.y : a.y, a.z < b.z ? b.z : a.z};

    int* entries = ksvmem::Alloc<int>(memory, numPoly);
    if (!entries) return 10;
    int64_t k = 0;
    for (int p = 0; p < numPoly; ++p) {
        entries[p] = -1;
        bool anyIn = false, anyOut = false;
        for (int c = 0; c < polyNumNodes[p]; ++c, ++k) {
            const int v = polyVInd[k];
            bool in = false;
            if (v >= 0 && v < numVert) {  // a corner without a vertex lies nowhere, so outside
                const KSVVector3f& q = vertPos[v];
                in = q.x >= lo.x && q.x <= hi.x && q.y >= lo.y && q.y <= hi.y && q.z >= lo.z && q.z <= hi.z;
            }
            anyIn |= in;
            anyOut |= !in;
        }
        if (removeTouching ? anyIn : anyOut) entries[p] = p;
    }
    const int rc = Modify_RemovePolygons(entries, numPoly, false);
    ksvmem::Free(memory, entries);
    return rc;
}
