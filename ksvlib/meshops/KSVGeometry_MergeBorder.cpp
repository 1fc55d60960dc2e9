// Welding open borders: border vertices closer than a distance are merged
// into one at their average, and the polygons are rewired to the survivors.
// Meshes built tile by tile, each with its own copy of the shared border,
// become one connected surface.
//
// This file: the public entries, the weld's list of steps and its first
// steps (the border's marks, records and tree).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "ksvlib/meshops/KSVGeometry_MergeBorder_Internal.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

using ksvborder::BorderRecord;
using ksvborder::kNotBorder;
using ksvborder::kPlain;
using ksvborder::kTip;

namespace {

// mark[v] for the ends of every edge that only one polygon uses: kTip for
// ends with two neighbours when `adjVertNum` is given, else kPlain. The
// other entries are left alone.
void MarkBorderEnds(const KSVGeometry::m_struct_edge* edges, const int* edgeAdjPolyNum, int numEdges,
                    const int* adjVertNum, int numVert, unsigned char* mark)
{
    for (int e = 0; e < numEdges; ++e) {
        if (edgeAdjPolyNum[e] != 1) continue;
        for (const int v : {edges[e].v0, edges[e].v1})
            if (ksvdyn::InRange(v, numVert)) mark[v] = (adjVertNum && adjVertNum[v] == 2) ? kTip : kPlain;
    }
}

// True when the tree holds each record's vertex position, in record order,
// bit for bit (a tree built ahead, from the parts of a merged mesh). The
// border is a small part of the mesh: one walk in vertex order.
bool SamePositions(const KSVOctree& tree, const BorderRecord* rec, int numRecords, const KSVVector3f* vertPos)
{
    for (int r = 0; r < numRecords; ++r)
        if (std::memcmp(&tree.elemPos[r], &vertPos[rec[r].vertex], sizeof(KSVVector3f)) != 0) return false;
    return true;
}

}  // namespace

int KSVGeometry::GetBorderVertexMarks(unsigned char* marks)
{
    if (numVert <= 0) return 0;
    std::memset(marks, kNotBorder, static_cast<size_t>(numVert));
    // The edge census taken with the vertex adjacency when every polygon is
    // legal and no edge table is at hand: far less work than the tables,
    // the same border.
    if (!(dynEdgeList && dynEdgeAdjPolyNum)) {
        ksvdyn::EdgeCensus census(memory, ksvdyn::kCensusBorder);
        if (_DynTakeEdgeCensus(census)) {
            for (int64_t i = 0; i < census.count; ++i)
                for (const int v : {census.edges[i].a, census.edges[i].b}) marks[v] = kPlain;
            return 0;
        }
    }
    const int numEdges = _DynGetNumEdges();
    const int* edgeAdjPolyNum = _DynGetEdgeAdjPolyNum();
    if (!edgeAdjPolyNum) return ksverr::kDynEdgeAdjPolyNum;
    const m_struct_edge* edges = _DynGetEdges();
    if (!edges) return ksverr::kDynEdges;
    MarkBorderEnds(edges, edgeAdjPolyNum, numEdges, nullptr, numVert, marks);
    return 0;
}

void KSVGeometry::Helper_MBVGetElementPosForOctree(const void* records, int index, const void* positions,
                                                   KSVVector3f& out)
{
    const BorderRecord& r = static_cast<const BorderRecord*>(records)[index];
    out = static_cast<const KSVVector3f*>(positions)[r.vertex];
}

int KSVGeometry::Modify_MergeBorderVertices(int depth, float distance, int maxNeighbours, bool otherIslandsOnly,
                                            bool tipsFirst)
{
    return _MergeBorderVertices(nullptr, depth, distance, maxNeighbours, otherIslandsOnly, tipsFirst, nullptr);
}

int KSVGeometry::Modify_MergeBorderVertices(const unsigned char* border, int depth, float distance, int maxNeighbours)
{
    return _MergeBorderVertices(border, depth, distance, maxNeighbours, false, false, nullptr);
}

int KSVGeometry::Modify_MergeBorderVertices(const unsigned char* border, int depth, float distance, int maxNeighbours,
                                            const KSVOctree* borderTree, const ksvweld::SeamKey* keys)
{
    return _MergeBorderVertices(border, depth, distance, maxNeighbours, false, false, border ? borderTree : nullptr,
                                border ? keys : nullptr);
}

namespace {

ksv_enum_threading BorderTreeThreading(ksv_enum_threading threading, int numRecords)
{
    return KSVGeometry::BorderTreeOnTeam(threading, numRecords) ? threading : ksv_threadingSingle;
}

void PositionAt(const void* positions, int index, const void*, KSVVector3f& out)
{
    out = static_cast<const KSVVector3f*>(positions)[index];
}

// The border tree's depth: a deeper one than the octree takes (30, a finer
// grid than float positions resolve) is built at that depth instead of
// failing the weld, as the polygonizer's seam depths up to 32 ask.
int BorderTreeDepth(int depth) { return std::min(depth, 30); }

}  // namespace

bool KSVGeometry::BorderTreeOnTeam(ksv_enum_threading threading, int64_t count)
{
    // The border is a small part of the mesh, but a tree costs some hundreds
    // of nanoseconds an element: it takes the team once every thread gets a
    // few thousand (either road builds the same tree).
    return ksvthread::TeamFor(threading, count * ksvborder::kTreeWork) > 1;
}

int KSVGeometry::BuildBorderTree(KSVOctree& tree, const KSVVector3f* positions, int count, int depth,
                                 ksv_enum_threading threading)
{
    // The weld's own build, but reading the positions straight: the tree
    // copies them in, so it comes out the same.
    return tree.Build(positions, count, static_cast<int>(sizeof(KSVVector3f)), nullptr, 0.0f, BorderTreeDepth(depth), 0,
                      0, 0, 0, 0, 0.0f, BorderTreeThreading(threading, count), PositionAt, nullptr, nullptr, 0, nullptr,
                      nullptr, 1, 0);
}


int KSVGeometry::_MergeBorderVertices(const unsigned char* border, int depth, float distance, int maxNeighbours,
                                      bool otherIslandsOnly, bool tipsFirst, const KSVOctree* borderTree,
                                      const ksvweld::SeamKey* keys)
{
    if (!vertPos || numVert < 2 || numPoly <= 0 || depth < 4 || !(distance >= 0.0f) || maxNeighbours < 1) return 0;
    using ksvdyn::TempArray;
    using ksvborder::Near;
    ksvborder::BorderWeld weld(
        *this, ksvborder::WeldArgs{border, depth, distance, maxNeighbours, otherIslandsOnly, tipsFirst, borderTree, keys});

    // The border edges' ends, marked, unless the caller's marks stand for them.
    TempArray<unsigned char> mark(memory, border ? 1 : numVert, true);
    if (!mark) return weld.Finish(ksverr::kMemory);
    weld.mark = mark.get();
    if (!border)
        if (const int code = weld.MarkEnds(mark.get())) return weld.Finish(code);

    TempArray<int> rep(memory, numVert, false);
    if (!rep) return weld.Finish(ksverr::kMemory);
    weld.rep = rep.get();
    const int numRecords = weld.CountRecords();
    if (numRecords <= 1) return weld.Finish(0);
    const int* islandOf = nullptr;
    if (otherIslandsOnly && !(islandOf = _DynGetVertIID(nullptr, nullptr))) return weld.Finish(ksverr::kDynVertIID);
    TempArray<BorderRecord> rec(memory, numRecords, false);
    if (!rec) return weld.Finish(ksverr::kMemory);
    weld.rec = rec.get();
    weld.ListRecords(islandOf);
    if (const int built = weld.TakeTree()) return weld.Finish(built);
    _DynClear(resetAll);

    // The searches only read the tree: on a team every record's candidates
    // are found first, and the merging takes them in record order, so each
    // record merges what its own search would give. Up to kHeldNear are kept
    // a record; one with more is searched again when its turn comes.
    // No search finds more than the other records: a larger limit only
    // sizes the buffers.
    weld.capacity = std::min(maxNeighbours, numRecords - 1);
    weld.searchTeam = ksvthread::TeamFor(threading, int64_t(numRecords) * ksvborder::kSearchWork);
    const bool searchAhead = weld.searchTeam > 1;
    TempArray<Near> scratch(memory, int64_t(searchAhead ? weld.searchTeam : 1) * weld.capacity, false);
    TempArray<Near> held(memory, searchAhead ? int64_t(numRecords) * ksvborder::kHeldNear : 1, false);
    TempArray<signed char> heldCount(memory, searchAhead ? numRecords : 1, false);
    if (!scratch || !held || !heldCount) return weld.Finish(ksverr::kMemory);
    if (searchAhead) weld.SearchAhead(scratch.get(), held.get(), heldCount.get());
    // With keys, the records of each key in a chain (see MergeInto).
    TempArray<int> sameKey(memory, keys ? numRecords : 1, false);
    if (!sameKey || (keys && !ksvborder::SameKeyChains(memory, keys, numRecords, sameKey.get())))
        return weld.Finish(ksverr::kMemory);
    if (searchAhead)
        weld.MergeOnTeam(scratch.get(), held.get(), heldCount.get(), sameKey.get());
    else
        weld.MergeOneThread(scratch.get(), sameKey.get());

    const int numKept = weld.CountSurvivors();
    if (numKept == numVert || numKept == 0) return weld.Finish(0);
    // Everything that can fail is allocated before the topology changes.
    ksvmesh::VertexArrays fresh(memory);
    TempArray<int> newIndex(memory, numVert, false);
    if (!newIndex || !fresh.Allocate(*this, numKept)) return weld.Finish(ksverr::kMemory);
    weld.Renumber(fresh, newIndex.get());

    // The vertices the corners use, tallied on the way (not when memory is
    // short), and the blocks ForPolygonBlocks hands out on a team.
    TempArray<unsigned char> used(memory, numKept, true);
    const int polyTeam = ksvthread::TeamFor(threading, numPoly);
    const int64_t polyBlockLength = polyTeam > 1 ? ksvthread::BlockLength(numPoly, polyTeam) : 0;
    ksvborder::KeptBlocks keptBlocks(memory, polyTeam > 1 ? (numPoly + polyBlockLength - 1) / polyBlockLength : 0);
    const ksvborder::RewireTally tally = weld.Rewire(newIndex.get(), numKept, used.get(), keptBlocks, polyBlockLength);
    return weld.CompactAndInstall(fresh, numKept, tally, used.get(), keptBlocks, polyBlockLength);
}

namespace ksvborder {

int BorderWeld::Finish(int code)
{
    g._DynClear(KSVGeometry::resetAll);
    ownTree.Clear();
    return code;
}

// The border edges' ends, marked (a vertex's mark depends on it alone, so
// the order the edges come in does not matter): the edge census taken with
// the vertex adjacency when every polygon is legal and no edge table is at
// hand; else the edge tables. Tips (ends with two neighbours) apart when
// tips go first.
int BorderWeld::MarkEnds(unsigned char* marks)
{
    const bool tipsFirst = args.tipsFirst;
    const int* adjVertNum = nullptr;
    if (!(g.dynEdgeList && g.dynEdgeAdjPolyNum)) {
        ksvdyn::EdgeCensus census(g.memory, ksvdyn::kCensusBorder);
        if (g._DynTakeEdgeCensusFor(census) && (!tipsFirst || (adjVertNum = g._DynGetVertAdjVertNum()))) {
            for (int64_t i = 0; i < census.count; ++i)
                for (const int v : {census.edges[i].a, census.edges[i].b})
                    marks[v] = (tipsFirst && adjVertNum[v] == 2) ? kTip : kPlain;
            return 0;
        }
    }
    const int numEdges = g._DynGetNumEdges();
    const int* edgeAdjPolyNum = g._DynGetEdgeAdjPolyNum();
    if (!edgeAdjPolyNum) return ksverr::kDynEdgeAdjPolyNum;
    const KSVGeometry::m_struct_edge* edges = g._DynGetEdges();
    if (!edges) return ksverr::kDynEdges;
    if (tipsFirst && !(adjVertNum = g._DynGetVertAdjVertNum())) return ksverr::kDynVertAdjVertNum;
    MarkBorderEnds(edges, edgeAdjPolyNum, numEdges, adjVertNum, g.numVert, marks);
    return 0;
}

// Every vertex its own representative, and the records counted block by
// block (on the team when the mode allows): the records' total.
int BorderWeld::CountRecords()
{
    const int numVert = g.numVert;
    team = ksvthread::TeamFor(g.threading, numVert);
    blocks = team > 1 ? std::min<int64_t>(kMaxBlocks, 4 * team) : 1;
    length = (numVert + blocks - 1) / blocks;
    int* const reps = rep;
    ksvthread::BlockStarts(team, blocks, firstOf, [&](int64_t b) {
        int64_t count = 0;
        for (int64_t v = b * length, end = BlockEnd(b); v < end; ++v) {
            reps[v] = static_cast<int>(v);
            count += MarkOf(v) != kNotBorder;
        }
        return count;
    });
    numRecords = static_cast<int>(firstOf[blocks]);
    return numRecords;
}

// One record per border vertex, in vertex order, each block from its first.
void BorderWeld::ListRecords(const int* islandOf)
{
    BorderRecord* const records = rec;
#pragma omp parallel for schedule(static, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) {
        int64_t r = firstOf[b];
        for (int64_t v = b * length, end = BlockEnd(b); v < end; ++v) {
            const Mark m = MarkOf(v);
            if (m != kNotBorder) records[r++] = {static_cast<int>(v), islandOf ? islandOf[v] : 0, m == kTip};
        }
    }
}

// The tree the searches read: one built ahead serves when it holds the
// records' positions, in record order; else the border's own is built (the
// build's code when it fails).
int BorderWeld::TakeTree()
{
    const KSVOctree* ahead = args.borderTree;
    if (ahead && ahead->isBuilt && ahead->numElements == numRecords && ahead->elemPos &&
        SamePositions(*ahead, rec, numRecords, g.vertPos)) {
        octree = ahead;
        return 0;
    }
    octree = &ownTree;
    return ownTree.Build(rec, numRecords, static_cast<int>(sizeof(BorderRecord)), g.vertPos, 0.0f,
                         BorderTreeDepth(args.depth), 0, 0, 0, 0, 0, 0.0f, BorderTreeThreading(g.threading, numRecords),
                         KSVGeometry::Helper_MBVGetElementPosForOctree, nullptr, nullptr, 0, nullptr, nullptr, 1, 0);
}

}  // namespace ksvborder
