// Welding open borders: border vertices closer than a distance are merged
// into one at their average, and the polygons are rewired to the survivors.
// Meshes built tile by tile, each with its own copy of the shared border,
// become one connected surface.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>
#include <omp.h>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "ksvlib/mesh/KSVUsageTally.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace {

constexpr int64_t kMaxBlocks = 256;  // blocks of the survivor numbering on a team
// Border searches on a team: the work of one against a plain loop's step,
// the candidates held per record (seam copies come in ones, threes and
// sevens), and the records a thread takes at a time.
constexpr int64_t kSearchWork = 64;
// The border's tree: the work of an element against a plain loop's step.
constexpr int64_t kTreeWork = 16;
constexpr int kHeldNear = 4;
constexpr int kSearchBlock = 64;

// One per border vertex, in vertex order. A consumed record holds the
// complement of its vertex index.
struct BorderRecord
{
    int vertex;
    int island;
    unsigned char tip;
};

enum Mark : unsigned char
{
    kNotBorder = 0,
    kPlain = 1,
    kTip = 2
};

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

// next[r] for every keyed record r: the next record after it with the same
// key, -1 after the last (and for records without a key). False when memory
// is short.
bool SameKeyChains(KSVMemory& memory, const ksvweld::SeamKey* keys, int numRecords, int* next)
{
    int keyed = 0;
    for (int r = 0; r < numRecords; ++r) {
        next[r] = -1;
        keyed += keys[r].slot >= 0;
    }
    if (keyed < 2) return true;
    int bits = 4;
    while ((int64_t(1) << bits) < 2 * int64_t(keyed)) ++bits;
    const int64_t size = int64_t(1) << bits;
    // The last record met of each key.
    ksvdyn::TempArray<int> last(memory, size, false);
    if (!last) return false;
    std::fill_n(last.get(), size, -1);
    for (int r = 0; r < numRecords; ++r) {
        const ksvweld::SeamKey& k = keys[r];
        if (k.slot < 0) continue;
        uint64_t h = uint64_t(k.x) * 0x9E3779B97F4A7C15ull;
        h = (h ^ uint64_t(k.y)) * 0xC2B2AE3D27D4EB4Full;
        h = (h ^ uint64_t(k.z)) * 0x165667B19E3779F9ull;
        h = (h ^ uint64_t(k.slot)) * 0x9E3779B97F4A7C15ull;
        for (uint64_t i = h >> (64 - bits);; i = (i + 1) & uint64_t(size - 1)) {
            const int at = last[int64_t(i)];
            if (at < 0) {
                last[int64_t(i)] = r;
                break;
            }
            if (ksvweld::SameKey(keys[at], k)) {
                next[at] = r;
                last[int64_t(i)] = r;
                break;
            }
        }
    }
    return true;
}

// The corners of a polygon (c corners at `at`, read through cornerAt) that
// differ from the next one: those the compaction keeps.
template <typename CornerAt>
int KeptCorners(const CornerAt& cornerAt, int64_t at, int c)
{
    int kept = 0;
    const int first = c > 0 ? cornerAt(at) : 0;
    for (int j = 0; j < c; ++j) kept += cornerAt(at + j) != (j + 1 < c ? cornerAt(at + j + 1) : first);
    return kept;
}

// What the rewiring finds of each block of polygons on the team (the
// blocks the compaction takes): its first corner (a running sum, inNode[b]
// for block b, the total last), and the corners and polygons it keeps
// (outNode[b + 1], outPoly[b + 1] for block b).
struct KeptBlocks
{
    explicit KeptBlocks(KSVMemory& rec, int64_t blocks)
        : inNode(rec, blocks + 1, false), outNode(rec, blocks + 1, false), outPoly(rec, blocks + 1, false),
          count(blocks)
    {
    }
    bool Serves(int64_t blockLength, int64_t blocks) const
    {
        return inNode && outNode && outPoly && count == blocks && length == blockLength && length > 0;
    }
    ksvdyn::TempArray<int64_t> inNode, outNode, outPoly;
    int64_t count;
    int64_t length = 0;  // set once every block was counted
};

// The compaction after a weld, on the team: blocks of polygons drop their
// repeated corners and collapsed polygons apart, each block into its place
// behind the blocks before it. A block's output reaches back into the end of
// the block before it (by as many corners and polygons as were dropped
// before it), so those ends are read from copies taken first. Only when no
// block reaches back past the block before it; false (nothing changed) when
// the team does not serve or memory is short. Sets the corner and polygon
// totals. `known` holds what the rewiring found of the same blocks, when it
// took them.
bool CompactOnTeam(KSVGeometry& g, int64_t& totalNodes, int& totalPolys, const KeptBlocks& known)
{
    using ksvdyn::TempArray;
    const int numPoly = g.numPoly;
    const int team = ksvthread::TeamFor(g.threading, numPoly);
    if (team <= 1) return false;
    const int64_t length = ksvthread::BlockLength(numPoly, team);
    const int64_t blocks = (numPoly + length - 1) / length;
    // Per block: first input corner, first output corner and output polygon.
    TempArray<int64_t> inNode(g.memory, blocks + 1, false), outNode(g.memory, blocks + 1, false);
    TempArray<int64_t> outPoly(g.memory, blocks + 1, false);
    if (!inNode || !outNode || !outPoly) return false;
    const bool counted = known.Serves(length, blocks);
    unsigned char* const counts = g.polyNumNodes;
    int* const idx = g.polyVInd;
    auto blockEnd = [&](int64_t b) { return std::min<int64_t>(numPoly, (b + 1) * length); };
    auto inPlace = [idx](int64_t k) { return idx[k]; };
    if (counted) {
        for (int64_t b = 0; b <= blocks; ++b) {
            inNode[b] = known.inNode[b];
            outNode[b] = known.outNode[b];
            outPoly[b] = known.outPoly[b];
        }
    } else {
        ksvthread::BlockStarts(team, blocks, inNode.get(), [&](int64_t b) {
            int64_t in = 0;
            for (int64_t p = b * length; p < blockEnd(b); ++p) in += counts[p];
            return in;
        });
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (int64_t b = 0; b < blocks; ++b) {
            int64_t at = inNode[b], out = 0, polys = 0;
            for (int64_t p = b * length; p < blockEnd(b); ++p) {
                const int c = counts[p];
                const int kept = KeptCorners(inPlace, at, c);
                if (kept > 2) {
                    out += kept;
                    ++polys;
                }
                at += c;
            }
            outNode[b + 1] = out;
            outPoly[b + 1] = polys;
        }
    }
    outNode[0] = outPoly[0] = 0;
    for (int64_t b = 0; b < blocks; ++b) {
        outNode[b + 1] += outNode[b];
        outPoly[b + 1] += outPoly[b];
    }
    // Block b's output starts nodeBack(b) corners and polyBack(b) polygons
    // before its input: within the block before it, whose last ones are copied.
    auto nodeBack = [&](int64_t b) { return inNode[b] - outNode[b]; };
    auto polyBack = [&](int64_t b) { return b * length - outPoly[b]; };
    TempArray<int64_t> saveAt(g.memory, blocks + 1, false), savePolyAt(g.memory, blocks + 1, false);
    if (!saveAt || !savePolyAt) return false;
    saveAt[0] = savePolyAt[0] = 0;
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t next = b + 1 < blocks ? b + 1 : -1;
        const int64_t n = next < 0 ? 0 : nodeBack(next), q = next < 0 ? 0 : polyBack(next);
        if (n > inNode[b + 1] - inNode[b] || q > blockEnd(b) - b * length) return false;
        saveAt[b + 1] = saveAt[b] + n;
        savePolyAt[b + 1] = savePolyAt[b] + q;
    }
    const int64_t saved = saveAt[blocks], savedPolys = savePolyAt[blocks];
    TempArray<int> sIdx(g.memory, saved, false);
    TempArray<KSVVector3f> sNrm(g.memory, g.nodeNrm ? saved : 0, false);
    TempArray<KSVVector3f> sUvw(g.memory, g.nodeUvw ? saved : 0, false);
    TempArray<KSVColor4f> sCol(g.memory, g.nodeCol ? saved : 0, false);
    TempArray<unsigned char> sCounts(g.memory, savedPolys, false);
    if (!sIdx || !sNrm || !sUvw || !sCol || !sCounts) return false;
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t n = saveAt[b + 1] - saveAt[b], from = inNode[b + 1] - n;
        for (int64_t k = 0; k < n; ++k) {
            sIdx[saveAt[b] + k] = idx[from + k];
            if (g.nodeNrm) sNrm[saveAt[b] + k] = g.nodeNrm[from + k];
            if (g.nodeUvw) sUvw[saveAt[b] + k] = g.nodeUvw[from + k];
            if (g.nodeCol) sCol[saveAt[b] + k] = g.nodeCol[from + k];
        }
        const int64_t q = savePolyAt[b + 1] - savePolyAt[b], fromPoly = blockEnd(b) - q;
        for (int64_t k = 0; k < q; ++k) sCounts[savePolyAt[b] + k] = counts[fromPoly + k];
    }
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) {
        // Corners and counts at or past these were copied aside.
        const int64_t tail = inNode[b + 1] - (saveAt[b + 1] - saveAt[b]);
        const int64_t tailPoly = blockEnd(b) - (savePolyAt[b + 1] - savePolyAt[b]);
        auto cornerAt = [&](int64_t k) { return k < tail ? idx[k] : sIdx[saveAt[b] + k - tail]; };
        int64_t at = inNode[b], write = outNode[b];
        int64_t polys = outPoly[b];
        // Polygons that keep every corner go in runs, each array moved by
        // one block copy (output never lies past input, so what a copy
        // writes over was read before): corners from `from` on, `n` of
        // them, to `to`.
        auto moveCorners = [&](int64_t from, int64_t n, int64_t to) {
            const int64_t here = std::max<int64_t>(0, std::min(n, tail - from));
            auto move = [&](auto* a, const auto* saved) {
                if (!a) return;
                const size_t e = sizeof(*a);
                if (here > 0 && to != from) std::memmove(a + to, a + from, size_t(here) * e);
                if (n > here)
                    std::memcpy(a + to + here, saved + (saveAt[b] + from + here - tail), size_t(n - here) * e);
            };
            move(idx, sIdx.get());
            move(g.nodeNrm, sNrm.get());
            move(g.nodeUvw, sUvw.get());
            move(g.nodeCol, sCol.get());
        };
        int64_t runAt = at, runPoly = b * length;
        auto flush = [&](int64_t p) {
            const int64_t n = at - runAt, q = p - runPoly;
            moveCorners(runAt, n, write);
            write += n;
            const int64_t here = std::max<int64_t>(0, std::min(q, tailPoly - runPoly));
            if (here > 0 && polys != runPoly) std::memmove(counts + polys, counts + runPoly, size_t(here));
            if (q > here)
                std::memcpy(counts + polys + here, sCounts.get() + (savePolyAt[b] + runPoly + here - tailPoly),
                            size_t(q - here));
            polys += q;
        };
        for (int64_t p = b * length; p < blockEnd(b); ++p) {
            const int c = p < tailPoly ? counts[p] : sCounts[savePolyAt[b] + p - tailPoly];
            const int kept = KeptCorners(cornerAt, at, c);
            if (kept == c && kept > 2) {
                at += c;
                continue;
            }
            flush(p);
            if (kept > 2) {
                const int first = cornerAt(at);
                for (int j = 0; j < c; ++j) {
                    const int64_t k = at + j;
                    const int v = cornerAt(k);
                    if (v == (j + 1 < c ? cornerAt(k + 1) : first)) continue;
                    const bool aside = k >= tail;
                    const int64_t s = saveAt[b] + k - tail;
                    idx[write] = v;
                    if (g.nodeNrm) g.nodeNrm[write] = aside ? sNrm[s] : g.nodeNrm[k];
                    if (g.nodeUvw) g.nodeUvw[write] = aside ? sUvw[s] : g.nodeUvw[k];
                    if (g.nodeCol) g.nodeCol[write] = aside ? sCol[s] : g.nodeCol[k];
                    ++write;
                }
                counts[polys++] = static_cast<unsigned char>(kept);
            }
            at += c;
            runAt = at;
            runPoly = p + 1;
        }
        flush(blockEnd(b));
    }
    totalNodes = outNode[blocks];
    totalPolys = static_cast<int>(outPoly[blocks]);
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
    return ksvthread::TeamFor(threading, count * kTreeWork) > 1;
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

    KSVOctree ownTree;
    auto finish = [&](int code) {
        _DynClear(resetAll);
        ownTree.Clear();
        return code;
    };

    // The border edges' ends, marked (a vertex's mark depends on it alone,
    // so the order the edges come in does not matter): the caller's marks
    // stand for them when given; else the edge census taken with the vertex
    // adjacency when every polygon is legal and no edge table is at hand;
    // else the edge tables.
    TempArray<unsigned char> mark(memory, border ? 1 : numVert, true);
    if (!mark) return finish(ksverr::kMemory);
    if (!border) {
        const int* adjVertNum = nullptr;
        bool marked = false;
        if (!(dynEdgeList && dynEdgeAdjPolyNum)) {
            ksvdyn::EdgeCensus census(memory, ksvdyn::kCensusBorder);
            if (_DynTakeEdgeCensus(census) && (!tipsFirst || (adjVertNum = _DynGetVertAdjVertNum()))) {
                for (int64_t i = 0; i < census.count; ++i)
                    for (const int v : {census.edges[i].a, census.edges[i].b})
                        mark[v] = (tipsFirst && adjVertNum[v] == 2) ? kTip : kPlain;
                marked = true;
            }
        }
        if (!marked) {
            const int numEdges = _DynGetNumEdges();
            const int* edgeAdjPolyNum = _DynGetEdgeAdjPolyNum();
            if (!edgeAdjPolyNum) return finish(ksverr::kDynEdgeAdjPolyNum);
            const m_struct_edge* edges = _DynGetEdges();
            if (!edges) return finish(ksverr::kDynEdges);
            if (tipsFirst && !(adjVertNum = _DynGetVertAdjVertNum())) return finish(ksverr::kDynVertAdjVertNum);
            MarkBorderEnds(edges, edgeAdjPolyNum, numEdges, adjVertNum, numVert, mark.get());
        }
    }
    auto markOf = [&](int64_t v) { return border ? (border[v] ? kPlain : kNotBorder) : Mark(mark[v]); };

    // The representative of every vertex: itself until merged into another.
    TempArray<int> rep(memory, numVert, false);
    if (!rep) return finish(ksverr::kMemory);
    // Blocks of vertices, on the team when the mode allows: each block's
    // first record and, later, first survivor from the counts before it.
    const int team = ksvthread::TeamFor(threading, numVert);
    const int64_t blocks = team > 1 ? std::min<int64_t>(kMaxBlocks, 4 * team) : 1;
    const int64_t length = (numVert + blocks - 1) / blocks;
    int64_t firstOf[kMaxBlocks + 1] = {0};
    auto blockEnd = [&](int64_t b) { return std::min<int64_t>(numVert, (b + 1) * length); };
    ksvthread::BlockStarts(team, blocks, firstOf, [&](int64_t b) {
        int64_t count = 0;
        for (int64_t v = b * length; v < blockEnd(b); ++v) {
            rep[v] = static_cast<int>(v);
            count += markOf(v) != kNotBorder;
        }
        return count;
    });
    const int numRecords = static_cast<int>(firstOf[blocks]);
    if (numRecords <= 1) return finish(0);

    const int* islandOf = nullptr;
    if (otherIslandsOnly && !(islandOf = _DynGetVertIID(nullptr, nullptr))) return finish(ksverr::kDynVertIID);
    TempArray<BorderRecord> rec(memory, numRecords, false);
    if (!rec) return finish(ksverr::kMemory);
#pragma omp parallel for schedule(static, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) {
        int64_t r = firstOf[b];
        for (int64_t v = b * length; v < blockEnd(b); ++v) {
            const Mark m = markOf(v);
            if (m != kNotBorder) rec[r++] = {static_cast<int>(v), islandOf ? islandOf[v] : 0, m == kTip};
        }
    }

    // A tree built ahead serves when it holds the records' positions, in
    // record order; else the border's own is built.
    const bool ahead = borderTree && borderTree->isBuilt && borderTree->numElements == numRecords &&
                       borderTree->elemPos && SamePositions(*borderTree, rec.get(), numRecords, vertPos);
    const KSVOctree& octree = ahead ? *borderTree : ownTree;
    if (!ahead) {
        const int built =
            ownTree.Build(rec.get(), numRecords, static_cast<int>(sizeof(BorderRecord)), vertPos, 0.0f,
                          BorderTreeDepth(depth), 0, 0, 0, 0, 0, 0.0f, BorderTreeThreading(threading, numRecords),
                          Helper_MBVGetElementPosForOctree, nullptr, nullptr, 0, nullptr, nullptr, 1, 0);
        if (built != 0) return finish(built);
    }
    _DynClear(resetAll);

    // The searches only read the tree: on a team every record's candidates
    // are found first, and the merging takes them in record order, so each
    // record merges what its own search would give. Up to kHeldNear are kept
    // a record; one with more is searched again when its turn comes.
    using Near = KSVOctree::m_struct_1xLONG_1xfloat;
    // No search finds more than the other records: a larger limit only
    // sizes the buffers.
    const int capacity = std::min(maxNeighbours, numRecords - 1);
    const int searchTeam = ksvthread::TeamFor(threading, int64_t(numRecords) * kSearchWork);
    const bool searchAhead = searchTeam > 1;
    TempArray<Near> scratch(memory, int64_t(searchAhead ? searchTeam : 1) * capacity, false);
    TempArray<Near> held(memory, searchAhead ? int64_t(numRecords) * kHeldNear : 1, false);
    TempArray<signed char> heldCount(memory, searchAhead ? numRecords : 1, false);
    if (!scratch || !held || !heldCount) return finish(ksverr::kMemory);
    if (searchAhead) {
#pragma omp parallel num_threads(searchTeam)
        {
            Near* const mine = &scratch[int64_t(omp_get_thread_num()) * capacity];
#pragma omp for schedule(dynamic, kSearchBlock)
            for (int s = 0; s < numRecords; ++s) {
                int count = capacity;
                octree.FindNeighbors(s, distance, 1, capacity, mine, &count);
                heldCount[s] = static_cast<signed char>(count <= kHeldNear ? count : -1);
                if (count <= kHeldNear) std::copy(mine, mine + count, &held[int64_t(s) * kHeldNear]);
            }
        }
    }
    // Record s's candidates: held, or searched now.
    auto candidates = [&](int s, int& count) -> const Near* {
        if (searchAhead && heldCount[s] >= 0) {
            count = heldCount[s];
            return &held[int64_t(s) * kHeldNear];
        }
        count = capacity;
        octree.FindNeighbors(s, distance, 1, capacity, scratch.get(), &count);
        return scratch.get();
    };

    const bool anyUser = vertUsrCol || vertUsrVec[0] || vertUsrVec[1] || vertUsrFlt[0] || vertUsrFlt[1] ||
                         vertUsrFlt[2] || vertUsrFlt[3];

    // With keys, two keyed records merge exactly when their keys are equal:
    // the copies of one vertex whatever their distance (after those the
    // search found, in record order), never two vertices that merely lie
    // close.
    TempArray<int> sameKey(memory, keys ? numRecords : 1, false);
    if (!sameKey || (keys && !SameKeyChains(memory, keys, numRecords, sameKey.get())))
        return finish(ksverr::kMemory);
    auto apart = [&](int s, int n) {
        return keys && keys[s].slot >= 0 && keys[n].slot >= 0 && !ksvweld::SameKey(keys[s], keys[n]);
    };

    // Merges the free ones among the `count` records at `near` into s (tips
    // only when `tipsOnly`), then, with keys, the free records of its key;
    // returns how many.
    auto mergeInto = [&](int s, const Near* near, int count, bool tipsOnly) {
        int merged = 0;
        const int vs = rec[s].vertex;
        KSVVector3f pos = vertPos[vs];
        KSVVector3f mot = vertMot ? vertMot[vs] : KSVVector3f{0, 0, 0};
        KSVColor4f ucol = vertUsrCol ? vertUsrCol[vs] : KSVColor4f{0, 0, 0, 0};
        KSVVector3f uvec[2];
        float uflt[4];
        for (int c = 0; c < 2; ++c) uvec[c] = vertUsrVec[c] ? vertUsrVec[c][vs] : KSVVector3f{0, 0, 0};
        for (int c = 0; c < 4; ++c) uflt[c] = vertUsrFlt[c] ? vertUsrFlt[c][vs] : 0.0f;
        const bool chain = keys && keys[s].slot >= 0;
        for (int j = 0, t = chain ? sameKey[s] : -1; j < count || t >= 0;) {
            const int r = j < count ? int(near[j++].index) : std::exchange(t, sameKey[t]);
            BorderRecord& n = rec[r];
            if (n.vertex < 0 || (tipsOnly && !n.tip) || (otherIslandsOnly && n.island == rec[s].island) ||
                apart(s, r))
                continue;
            const int vn = n.vertex;
            pos += vertPos[vn];
            if (vertMot) mot += vertMot[vn];
            if (anyUser) {
                if (vertUsrCol) {
                    const KSVColor4f& c = vertUsrCol[vn];
                    ucol = {ucol.r + c.r, ucol.g + c.g, ucol.b + c.b, ucol.a + c.a};
                }
                for (int c = 0; c < 2; ++c)
                    if (vertUsrVec[c]) uvec[c] += vertUsrVec[c][vn];
                for (int c = 0; c < 4; ++c)
                    if (vertUsrFlt[c]) uflt[c] += vertUsrFlt[c][vn];
            }
            rep[vn] = vs;
            n.vertex = ~vn;
            ++merged;
        }
        if (merged > 0) {
            const float k = static_cast<float>(1 + merged);
            vertPos[vs] = {pos.x / k, pos.y / k, pos.z / k};
            if (vertMot) vertMot[vs] = {mot.x / k, mot.y / k, mot.z / k};
            if (vertUsrCol) vertUsrCol[vs] = {ucol.r / k, ucol.g / k, ucol.b / k, ucol.a / k};
            for (int c = 0; c < 2; ++c)
                if (vertUsrVec[c]) vertUsrVec[c][vs] = {uvec[c].x / k, uvec[c].y / k, uvec[c].z / k};
            for (int c = 0; c < 4; ++c)
                if (vertUsrFlt[c]) vertUsrFlt[c][vs] = uflt[c] / k;
        }
        return merged;
    };

    // One pass in record order over the free records (tips only when
    // `tips`), each merging its free candidates (tips only when
    // `tipPartners`). A record is done once it merged some, or, unless
    // `doneOnMerge`, once its search found any.
    auto pass = [&](bool tips, bool tipPartners, bool doneOnMerge) {
        for (int s = 0; s < numRecords; ++s) {
            if (rec[s].vertex < 0 || (tips && !rec[s].tip)) continue;
            int count = 0;
            const Near* near = candidates(s, count);
            const int merged = mergeInto(s, near, count, tipPartners);
            // One that took others in is done either way: none may take it in.
            if (doneOnMerge ? merged > 0 : (count > 0 || merged > 0)) rec[s].vertex = ~rec[s].vertex;
        }
    };
    if (tipsFirst) {
        // Tips with tips first: a tip that found no tip partner stays free.
        pass(true, true, true);
        pass(true, false, false);
    }
    pass(false, false, false);

    // Survivors: the vertices that are their own representatives (one that
    // took others in was free until then, so none took it in), in the old
    // order.
    auto survives = [&](int64_t v) { return rep[v] == v; };
    ksvthread::BlockStarts(team, blocks, firstOf, [&](int64_t b) {
        int64_t kept = 0;
        for (int64_t v = b * length; v < blockEnd(b); ++v) kept += survives(v);
        return kept;
    });
    const int numKept = static_cast<int>(firstOf[blocks]);
    if (numKept == numVert || numKept == 0) return finish(0);

    // Everything that can fail is allocated before the topology changes.
    ksvmesh::VertexArrays fresh(memory);
    TempArray<int> newIndex(memory, numVert, false);
    if (!newIndex || !fresh.Allocate(*this, numKept)) return finish(ksverr::kMemory);
    auto place = [&](int64_t b) {
        int64_t n = firstOf[b];
        for (int64_t v = b * length; v < blockEnd(b); ++v) {
            if (!survives(v)) continue;
            newIndex[v] = static_cast<int>(n);
            fresh.pos[n] = vertPos[v];
            fresh.CopyAttributes(*this, static_cast<int>(v), n);
            ++n;
        }
    };
#pragma omp parallel for schedule(static, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) place(b);
    // The merged vertices take their survivor's new place, so the rewiring
    // looks up each corner once.
#pragma omp parallel for schedule(static, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b)
        for (int64_t v = b * length; v < blockEnd(b); ++v)
            if (!survives(v)) newIndex[v] = newIndex[rep[v]];

    // Rewire and drop every corner that equals the next one; polygons left
    // with fewer than three corners go away (seams weld vertices of
    // different polygons: mostly nothing is dropped).
    // On the way the vertices the corners use and the illegal polygons are
    // tallied as the compaction will leave them, so the clean after a weld
    // need not walk the corners again (not when memory is short): a polygon
    // that keeps three corners or more keeps every vertex it had, and is
    // tested as it will be, without its repeats; one with fewer goes away.
    TempArray<unsigned char> used(memory, numKept, true);
    unsigned char* const usedMark = used.get();
    std::atomic<int64_t> illegal{0};
    bool drops = false;
    // The blocks ForPolygonBlocks hands out on a team.
    const int polyTeam = ksvthread::TeamFor(threading, numPoly);
    const int64_t polyBlockLength = polyTeam > 1 ? ksvthread::BlockLength(numPoly, polyTeam) : 0;
    KeptBlocks keptBlocks(memory, polyTeam > 1 ? (numPoly + polyBlockLength - 1) / polyBlockLength : 0);
    ksvthread::ForPolygonBlocks(threading, numPoly, polyNumNodes, [&](int p0, int p1, int64_t node) {
        bool found = false;
        int64_t bad = 0, keptNodes = 0, keptPolys = 0;
        const int64_t firstNode = node;
        int left[256];
        for (int p = p0; p < p1; ++p) {
            const int c = polyNumNodes[p];
            int* const idx = polyVInd + node;
            for (int j = 0; j < c; ++j) {
                const int v = idx[j];
                idx[j] = ksvdyn::InRange(v, numVert) ? newIndex[v] : v;
            }
            const int kept = KeptCorners([idx](int64_t k) { return idx[k]; }, 0, c);
            found = found || c < 3 || kept != c;
            node += c;
            if (kept < 3) continue;
            keptNodes += kept;
            ++keptPolys;
            if (!usedMark) continue;
            for (int j = 0; j < c; ++j)
                if (ksvdyn::InRange(idx[j], numKept))
                    __atomic_store_n(usedMark + idx[j], static_cast<unsigned char>(1), __ATOMIC_RELAXED);
            if (kept == c) {
                bad += ksvdyn::PolyIsIllegal(idx, c, numKept) ? 1 : 0;
                continue;
            }
            int n = 0;
            for (int j = 0; j < c; ++j)
                if (idx[j] != idx[j + 1 < c ? j + 1 : 0]) left[n++] = idx[j];
            bad += ksvdyn::PolyIsIllegal(left, n, numKept) ? 1 : 0;
        }
        illegal.fetch_add(bad, std::memory_order_relaxed);
        if (polyBlockLength > 0 && keptBlocks.inNode && keptBlocks.outNode && keptBlocks.outPoly) {
            const int64_t b = p0 / polyBlockLength;
            keptBlocks.inNode[b] = firstNode;
            keptBlocks.outNode[b + 1] = keptNodes;
            keptBlocks.outPoly[b + 1] = keptPolys;
        }
        if (found) {
#pragma omp atomic write
            drops = true;
        }
    });
    const bool tallied = usedMark != nullptr;
    // Nothing dropped: every polygon stays as it is (its arrays are still
    // brought to their exact sizes below).
    int64_t read = 0, write = drops ? 0 : GetNumNodes();
    int polys = drops ? 0 : numPoly;
    if (polyBlockLength > 0) {
        keptBlocks.length = polyBlockLength;
        if (keptBlocks.inNode) keptBlocks.inNode[keptBlocks.count] = GetNumNodes();
    }
    if (drops && CompactOnTeam(*this, write, polys, keptBlocks)) drops = false;
    // Polygons that keep every corner go in runs, each array moved by one
    // block move (output never lies past input); nothing moves before the
    // first drop.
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
    for (int p = 0; drops && p < numPoly; ++p) {
        const int c = polyNumNodes[p];
        if (c > 2 && KeptCorners([this](int64_t k) { return polyVInd[k]; }, read, c) == c) {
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
    if (drops) flush(numPoly);

    if (polys == 0 || write == 0) {
        Clear();
        return finish(0);
    }
    // A refused shrink keeps the larger block.
    ksvmem::Resize(memory, &polyNumNodes, polys);
    ksvmem::Resize(memory, &polyVInd, write);
    if (nodeNrm) ksvmem::Resize(memory, &nodeNrm, write);
    if (nodeUvw) ksvmem::Resize(memory, &nodeUvw, write);
    if (nodeCol) ksvmem::Resize(memory, &nodeCol, write);
    numPoly = polys;
    fresh.InstallInto(*this, numKept);
    const int code = finish(0);
    if (tallied) {
        std::atomic<int64_t> numUsed{0};
        ksvthread::ForBlocks(threading, numKept, [&](int64_t lo, int64_t hi) {
            int64_t n = 0;
            for (int64_t v = lo; v < hi; ++v) n += usedMark[v];
            numUsed.fetch_add(n, std::memory_order_relaxed);
        });
        ksvfmt::HandUsageCounts(*this, numUsed.load(), illegal.load());
    }
    return code;
}
