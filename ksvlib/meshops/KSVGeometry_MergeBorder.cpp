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
    ksvborder::BorderWeld weld(
        *this, ksvborder::WeldArgs{border, depth, distance, maxNeighbours, otherIslandsOnly, tipsFirst, borderTree, keys});
    return weld.Run();
}

namespace ksvborder {

int BorderWeld::Run()
{
    KSVGeometry& g = m_g;
    KSVMemory& memory = g.memory;
    const int numVert = g.numVert;
    using ksvdyn::TempArray;

    // The border edges' ends, marked, unless the caller's marks stand for them.
    TempArray<unsigned char> made(memory, m_args.border ? 1 : numVert, true);
    if (!made) return Finish(ksverr::kMemory);
    if (!m_args.border)
        if (const int code = MarkEnds(made.get())) return Finish(code);
    const BorderMarks marks(m_args.border, std::move(made));

    TempArray<int> reps(memory, numVert, false);
    if (!reps) return Finish(ksverr::kMemory);
    const VertexBlocks vb = BlocksOfVertices();
    RecordCount counted = CountRecords(marks, vb, std::move(reps));
    const int numRecords = counted.numRecords;
    if (numRecords <= 1) return Finish(0);
    const int* islandOf = nullptr;
    if (m_args.otherIslandsOnly && !(islandOf = g._DynGetVertIID(nullptr, nullptr)))
        return Finish(ksverr::kDynVertIID);
    TempArray<BorderRecord> storage(memory, numRecords, false);
    if (!storage) return Finish(ksverr::kMemory);
    BorderRecords records = ListRecords(marks, vb, counted, islandOf, std::move(storage));
    const KSVOctree* tree = nullptr;
    if (const int built = TakeTree(records, tree)) return Finish(built);
    g._DynClear(KSVGeometry::resetAll);

    // The searches only read the tree: on a team every record's candidates
    // are found first, and the merging takes them in record order, so each
    // record merges what its own search would give. Up to kHeldNear are kept
    // a record; one with more is searched again when its turn comes.
    const SearchPlan plan = PlanSearches(numRecords);
    const bool searchAhead = plan.searchTeam > 1;
    TempArray<Near> scratch(memory, int64_t(searchAhead ? plan.searchTeam : 1) * plan.capacity, false);
    TempArray<Near> held(memory, searchAhead ? int64_t(numRecords) * kHeldNear : 1, false);
    TempArray<signed char> heldCount(memory, searchAhead ? numRecords : 1, false);
    if (!scratch || !held || !heldCount) return Finish(ksverr::kMemory);
    if (searchAhead) SearchAhead(*tree, plan, numRecords, scratch.get(), held.get(), heldCount.get());
    // With keys, the records of each key in a chain (see MergeInto).
    TempArray<int> sameKey(memory, m_args.keys ? numRecords : 1, false);
    if (!sameKey || (m_args.keys && !SameKeyChains(memory, m_args.keys, numRecords, sameKey.get())))
        return Finish(ksverr::kMemory);
    int* const rep = counted.rep.get();
    if (searchAhead)
        MergeOnTeam(*tree, plan, records, rep, scratch.get(), held.get(), heldCount.get(), sameKey.get());
    else
        MergeOneThread(*tree, plan, records, rep, scratch.get(), sameKey.get());

    const Survivors kept = CountSurvivors(vb, rep);
    const int numKept = kept.numKept;
    if (numKept == numVert || numKept == 0) return Finish(0);
    // Everything that can fail is allocated before the topology changes.
    ksvmesh::VertexArrays fresh(memory);
    TempArray<int> newIndex(memory, numVert, false);
    if (!newIndex || !fresh.Allocate(g, numKept)) return Finish(ksverr::kMemory);
    Renumber(vb, kept, rep, fresh, newIndex.get());

    // The vertices the corners use, tallied on the way (not when memory is
    // short), and the blocks ForPolygonBlocks hands out on a team.
    TempArray<unsigned char> used(memory, numKept, true);
    const int polyTeam = ksvthread::TeamFor(g.threading, g.numPoly);
    const int64_t polyBlockLength = polyTeam > 1 ? ksvthread::BlockLength(g.numPoly, polyTeam) : 0;
    KeptBlocks keptBlocks(memory, polyTeam > 1 ? (g.numPoly + polyBlockLength - 1) / polyBlockLength : 0);
    const RewireTally tally = Rewire(newIndex.get(), numKept, used.get(), keptBlocks, polyBlockLength);
    return CompactAndInstall(fresh, numKept, tally, used.get(), keptBlocks, polyBlockLength);
}

int BorderWeld::Finish(int code)
{
    m_g._DynClear(KSVGeometry::resetAll);
    m_ownTree.Clear();
    return code;
}

// The border edges' ends, marked (a vertex's mark depends on it alone, so
// the order the edges come in does not matter): the edge census taken with
// the vertex adjacency when every polygon is legal and no edge table is at
// hand; else the edge tables. Tips (ends with two neighbours) apart when
// tips go first.
int BorderWeld::MarkEnds(unsigned char* marks) const
{
    KSVGeometry& g = m_g;
    const bool tipsFirst = m_args.tipsFirst;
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

// The blocks of vertices: on the team when the mode allows.
VertexBlocks BorderWeld::BlocksOfVertices() const
{
    const int numVert = m_g.numVert;
    const int team = ksvthread::TeamFor(m_g.threading, numVert);
    const int64_t blocks = team > 1 ? std::min<int64_t>(kMaxBlocks, 4 * team) : 1;
    return VertexBlocks{team, blocks, (numVert + blocks - 1) / blocks};
}

// Every vertex its own representative, and the records counted block by
// block: each block's first record, and the records' total.
RecordCount BorderWeld::CountRecords(const BorderMarks& marks, const VertexBlocks& vb,
                                     ksvdyn::TempArray<int>&& reps) const
{
    RecordCount out(std::move(reps));
    const int numVert = m_g.numVert;
    int* const rep = out.rep.get();
    ksvthread::BlockStarts(vb.team, vb.blocks, out.firstRecord, [&](int64_t b) {
        int64_t count = 0;
        for (int64_t v = b * vb.length, end = vb.End(b, numVert); v < end; ++v) {
            rep[v] = static_cast<int>(v);
            count += marks.Of(v) != kNotBorder;
        }
        return count;
    });
    out.numRecords = static_cast<int>(out.firstRecord[vb.blocks]);
    return out;
}

// One record per border vertex, in vertex order, each block from its first.
BorderRecords BorderWeld::ListRecords(const BorderMarks& marks, const VertexBlocks& vb, const RecordCount& counted,
                                      const int* islandOf, ksvdyn::TempArray<BorderRecord>&& storage) const
{
    BorderRecords out(std::move(storage), counted.numRecords);
    BorderRecord* const records = out.rec.get();
    const int numVert = m_g.numVert;
#pragma omp parallel for schedule(static, 1) num_threads(vb.team)
    for (int64_t b = 0; b < vb.blocks; ++b) {
        int64_t r = counted.firstRecord[b];
        for (int64_t v = b * vb.length, end = vb.End(b, numVert); v < end; ++v) {
            const Mark m = marks.Of(v);
            if (m != kNotBorder) records[r++] = {static_cast<int>(v), islandOf ? islandOf[v] : 0, m == kTip};
        }
    }
    return out;
}

// The tree the searches read, into `tree`: one built ahead serves when it
// holds the records' positions, in record order; else the border's own is
// built (the build's code when it fails).
int BorderWeld::TakeTree(const BorderRecords& records, const KSVOctree*& tree)
{
    const KSVGeometry& g = m_g;
    const int numRecords = records.count;
    const KSVOctree* ahead = m_args.borderTree;
    if (ahead && ahead->isBuilt && ahead->numElements == numRecords && ahead->elemPos &&
        SamePositions(*ahead, records.rec.get(), numRecords, g.vertPos)) {
        tree = ahead;
        return 0;
    }
    tree = &m_ownTree;
    return m_ownTree.Build(records.rec.get(), numRecords, static_cast<int>(sizeof(BorderRecord)), g.vertPos, 0.0f,
                           BorderTreeDepth(m_args.depth), 0, 0, 0, 0, 0, 0.0f,
                           BorderTreeThreading(g.threading, numRecords), KSVGeometry::Helper_MBVGetElementPosForOctree,
                           nullptr, nullptr, 0, nullptr, nullptr, 1, 0);
}

}  // namespace ksvborder
