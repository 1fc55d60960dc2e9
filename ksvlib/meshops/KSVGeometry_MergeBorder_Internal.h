#pragma once
// The border weld's steps (KSVGeometry::_MergeBorderVertices), shared by its
// files: marking and the border's records and tree
// (KSVGeometry_MergeBorder.cpp), the merging (_Merge.cpp), the rewiring and
// the compactions (_Rewire.cpp, _CompactTeam.cpp). Not part of the public
// interface.
#include <algorithm>
#include <cstdint>
#include <utility>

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
    explicit KeptBlocks(KSVMemory& rec, int64_t blocks) : inNode(rec), outNode(rec), outPoly(rec), count(blocks)
    {
        inNode.Allocate(blocks + 1);
        outNode.Allocate(blocks + 1);
        outPoly.Allocate(blocks + 1);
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

// Blocks of vertices, on the team when the mode allows: counted side by side
// block by block, each block's part of the output then placed from the
// counts before it.
struct VertexBlocks
{
    int team;
    int64_t blocks, length;
    int64_t End(int64_t b, int numVert) const { return std::min<int64_t>(numVert, (b + 1) * length); }
};

// The border ends: the caller's marks, or those the weld made (kTip apart
// when tips go first).
class BorderMarks
{
public:
    Mark Of(int64_t v) const { return m_border ? (m_border[v] ? kPlain : kNotBorder) : Mark(m_made[v]); }

private:
    friend class BorderWeld;
    BorderMarks(const unsigned char* border, ksvdyn::TempArray<unsigned char>&& made)
        : m_border(border), m_made(std::move(made))
    {
    }
    const unsigned char* m_border;
    ksvdyn::TempArray<unsigned char> m_made;
};

// Every vertex's representative (itself until merged) and each block's first
// record: what counting the records leaves.
struct RecordCount
{
    ksvdyn::TempArray<int> rep;
    int64_t firstRecord[kMaxBlocks + 1];
    int numRecords;

private:
    friend class BorderWeld;
    explicit RecordCount(ksvdyn::TempArray<int>&& reps) : rep(std::move(reps)), firstRecord{0}, numRecords(0) {}
};

// One record per border vertex, in vertex order.
struct BorderRecords
{
    ksvdyn::TempArray<BorderRecord> rec;
    int count;

private:
    friend class BorderWeld;
    BorderRecords(ksvdyn::TempArray<BorderRecord>&& records, int numRecords)
        : rec(std::move(records)), count(numRecords)
    {
    }
};

// How the records search: the candidates a search finds at most, and the
// team of the searches ahead (1: none).
struct SearchPlan
{
    int capacity;
    int searchTeam;
};

// Each block's first survivor, counted once the merging is done, and their
// total.
struct Survivors
{
    int64_t firstSurvivor[kMaxBlocks + 1];
    int numKept;

private:
    friend class BorderWeld;
    Survivors() : firstSurvivor{0}, numKept(0) {}
};

// One weld (KSVGeometry::_MergeBorderVertices), as its steps: each takes
// what the steps before it made, so that they cannot run in another order.
// The arrays are allocated in the order the steps come, each held by the
// step's result and freed with it.
class BorderWeld
{
public:
    BorderWeld(KSVGeometry& mesh, const WeldArgs& weldArgs) : m_g(mesh), m_args(weldArgs) {}
    BorderWeld(const BorderWeld&) = delete;
    BorderWeld& operator=(const BorderWeld&) = delete;

    // The steps in their order; returns the weld's code.
    int Run();

private:
    // Clears the derived data and the border's own tree; returns `code`.
    int Finish(int code);

    // Marking and records (KSVGeometry_MergeBorder.cpp).
    int MarkEnds(unsigned char* marks) const;
    VertexBlocks BlocksOfVertices() const;
    RecordCount CountRecords(const BorderMarks& marks, const VertexBlocks& vb, ksvdyn::TempArray<int>&& reps) const;
    BorderRecords ListRecords(const BorderMarks& marks, const VertexBlocks& vb, const RecordCount& counted,
                              const int* islandOf, ksvdyn::TempArray<BorderRecord>&& storage) const;
    int TakeTree(const BorderRecords& records, const KSVOctree*& tree);

    // Merging, one entry per road (KSVGeometry_MergeBorder_Merge.cpp).
    SearchPlan PlanSearches(int numRecords) const;
    void SearchAhead(const KSVOctree& tree, const SearchPlan& plan, int numRecords, Near* scratch, Near* held,
                     signed char* heldCount) const;
    void MergeOneThread(const KSVOctree& tree, const SearchPlan& plan, BorderRecords& records, int* rep,
                        Near* scratch, const int* sameKey);
    void MergeOnTeam(const KSVOctree& tree, const SearchPlan& plan, BorderRecords& records, int* rep, Near* scratch,
                     const Near* held, const signed char* heldCount, const int* sameKey);
    template <class Candidates>
    void Passes(const Candidates& candidates, BorderRecords& records, int* rep, const int* sameKey);
    int MergeInto(int s, const Near* near, int count, bool tipsOnly, BorderRecord* rec, int* rep, const int* sameKey,
                  bool anyUser);
    bool Apart(int s, int n) const;

    // Survivors, rewiring and compaction (KSVGeometry_MergeBorder_Rewire.cpp).
    Survivors CountSurvivors(const VertexBlocks& vb, const int* rep) const;
    void Renumber(const VertexBlocks& vb, const Survivors& kept, const int* rep, ksvmesh::VertexArrays& fresh,
                  int* newIndex) const;
    RewireTally Rewire(const int* newIndex, int numKept, unsigned char* usedMark, KeptBlocks& keptBlocks,
                       int64_t polyBlockLength) const;
    int CompactAndInstall(ksvmesh::VertexArrays& fresh, int numKept, const RewireTally& tally,
                          const unsigned char* usedMark, KeptBlocks& keptBlocks, int64_t polyBlockLength);
    void CompactOneThread(int64_t& write, int& polys);

    KSVGeometry& m_g;
    const WeldArgs m_args;
    KSVOctree m_ownTree;  // the border's own tree, when none built ahead serves
};

}  // namespace ksvborder
