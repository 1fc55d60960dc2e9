#pragma once
// The border weld's steps (KSVGeometry::_MergeBorderVertices), shared by its
// files: marking and the border's records and tree
// (KSVGeometry_MergeBorder.cpp), the merging (_Merge.cpp), the rewiring and
// the compactions (_Rewire.cpp, _CompactTeam.cpp). Not part of the public
// interface.
#include <algorithm>
#include <cstdint>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace ksvborder {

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

using Near = KSVOctree::m_struct_1xLONG_1xfloat;

// The corners of a polygon (c corners at `at`, read through cornerAt) that
// differ from the next one: those the compaction keeps.
template <typename CornerAt>
inline int KeptCorners(const CornerAt& cornerAt, int64_t at, int c)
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

// The compaction after a weld on the team (KSVGeometry_MergeBorder_CompactTeam.cpp):
// false (nothing changed) when the team does not serve or memory is short;
// else sets the corner and polygon totals. `known` holds what the rewiring
// found of the same blocks, when it took them.
bool CompactOnTeam(KSVGeometry& g, int64_t& totalNodes, int& totalPolys, const KeptBlocks& known);

// next[r] for every keyed record r: the next record after it with the same
// key, -1 after the last (and for records without a key). False when memory
// is short.
bool SameKeyChains(KSVMemory& memory, const ksvweld::SeamKey* keys, int numRecords, int* next);

// What the caller asked of the weld.
struct WeldArgs
{
    const unsigned char* border;  // the caller's marks, or null
    int depth;
    float distance;
    int maxNeighbours;
    bool otherIslandsOnly, tipsFirst;
    const KSVOctree* borderTree;   // built ahead, or null
    const ksvweld::SeamKey* keys;  // one per record, or null
};

// What the rewiring found: whether any corner or polygon is dropped, and the
// illegal polygons the compaction will leave.
struct RewireTally
{
    bool drops = false;
    int64_t illegal = 0;
};

// One weld's shared state. The entry (KSVGeometry::_MergeBorderVertices)
// owns the arrays, allocated in the order the steps need them; the steps
// read and fill them through these pointers.
struct BorderWeld
{
    BorderWeld(KSVGeometry& mesh, const WeldArgs& weldArgs) : g(mesh), args(weldArgs) {}

    // Clears the derived data and the border's own tree; returns `code`.
    int Finish(int code);

    // Marking and records (KSVGeometry_MergeBorder.cpp).
    int MarkEnds(unsigned char* mark);
    Mark MarkOf(int64_t v) const
    {
        return args.border ? (args.border[v] ? kPlain : kNotBorder) : Mark(mark[v]);
    }
    int64_t BlockEnd(int64_t b) const { return std::min<int64_t>(g.numVert, (b + 1) * length); }
    int CountRecords();
    void ListRecords(const int* islandOf);
    int TakeTree();

    // Merging, one entry per road (KSVGeometry_MergeBorder_Merge.cpp).
    void SearchAhead(Near* scratch, Near* held, signed char* heldCount) const;
    void MergeOneThread(Near* scratch, const int* sameKey);
    void MergeOnTeam(Near* scratch, const Near* held, const signed char* heldCount, const int* sameKey);

    // Survivors, rewiring and compaction (KSVGeometry_MergeBorder_Rewire.cpp).
    int CountSurvivors();
    void Renumber(ksvmesh::VertexArrays& fresh, int* newIndex) const;
    RewireTally Rewire(const int* newIndex, int numKept, unsigned char* usedMark, KeptBlocks& keptBlocks,
                       int64_t polyBlockLength) const;
    int CompactAndInstall(ksvmesh::VertexArrays& fresh, int numKept, const RewireTally& tally,
                          const unsigned char* usedMark, KeptBlocks& keptBlocks, int64_t polyBlockLength);

    KSVGeometry& g;
    const WeldArgs args;
    KSVOctree ownTree;
    const KSVOctree* octree = nullptr;  // the tree the searches read

    unsigned char* mark = nullptr;  // the border ends' marks, when the caller gave none
    int* rep = nullptr;             // every vertex's representative: itself until merged
    BorderRecord* rec = nullptr;
    int numRecords = 0;

    // Blocks of vertices, on the team when the mode allows: each block's
    // first record and, later, first survivor from the counts before it.
    int team = 1;
    int64_t blocks = 1, length = 0;
    int64_t firstOf[kMaxBlocks + 1] = {0};

    int capacity = 0;    // candidates a search finds at most
    int searchTeam = 1;  // the team of the searches ahead (1: none)
    bool anyUser = false;  // any user vertex array to average

private:
    template <class Candidates>
    void Passes(const Candidates& candidates, const int* sameKey);
    int MergeInto(int s, const Near* near, int count, bool tipsOnly, const int* sameKey);
    bool Apart(int s, int n) const;
    void CompactOneThread(int64_t& write, int& polys);
};

}  // namespace ksvborder
