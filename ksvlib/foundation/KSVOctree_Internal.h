#pragma once
// Small helpers shared by the octree's build, cell and query files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctree_CellPool.h"

namespace ksvoctree {

using Node = KSVOctree::m_struct_Node;
using Leaf = KSVOctree::m_struct_Leaf;

// What one cell is charged: the real size of a block of its own, as if it had
// been allocated alone.
int64_t BlockCharge(size_t bytes);
template <typename T>
inline int64_t CellCharge()
{
    static const int64_t charge = BlockCharge(sizeof(T));
    return charge;
}

// A zero-filled cell of type T from `pool`, checked against the record's limit
// and charged to it; null when refused or out of memory. With slotsWritten the
// neighbour slots are left to the caller, who writes all 26.
template <typename T>
inline T* NewCell(KSVMemory& rec, CellPool& pool, bool slotsWritten = false)
{
    if (!ksvmem::Reserve(rec, static_cast<int64_t>(sizeof(T)))) return nullptr;
    T* cell = static_cast<T*>(slotsWritten ? pool.NewUnfilled(sizeof(T)) : pool.New(sizeof(T)));
    if (cell && slotsWritten) {
        char* p = reinterpret_cast<char*>(cell);
        const size_t slots = reinterpret_cast<char*>(cell->neighbors) - p;
        const size_t after = slots + sizeof(cell->neighbors);
        std::memset(p, 0, slots);
        std::memset(p + after, 0, sizeof(T) - after);
    }
    if (cell && rec.track) {
        rec.currentBytes += CellCharge<T>();
        if (rec.currentBytes > rec.peakBytes) rec.peakBytes = rec.currentBytes;
    }
    return cell;
}

// The fields a new child gets from its parent: centre moved by half the
// child's edge h per axis, box split at the parent's centre.
inline void InitNode(Node* n, Node* parent, uint8_t c, float h, int depth)
{
    const KSVVector3f& pc = parent->center;
    n->center = {(c & 1) ? pc.x + h : pc.x - h, (c & 2) ? pc.y + h : pc.y - h, (c & 4) ? pc.z + h : pc.z - h};
    n->parent = parent;
    n->largestRadiusPos = -1;
    n->boxMin = {(c & 1) ? pc.x : parent->boxMin.x, (c & 2) ? pc.y : parent->boxMin.y,
                 (c & 4) ? pc.z : parent->boxMin.z};
    n->boxMax = {(c & 1) ? parent->boxMax.x : pc.x, (c & 2) ? parent->boxMax.y : pc.y,
                 (c & 4) ? parent->boxMax.z : pc.z};
    n->childIndex = c;
    n->depth = static_cast<uint8_t>(depth);
    parent->children[c] = n;
}

inline void InitLeaf(Leaf* l, Node* parent, uint8_t c, float h)
{
    const KSVVector3f& pc = parent->center;
    l->center = {(c & 1) ? pc.x + h : pc.x - h, (c & 2) ? pc.y + h : pc.y - h, (c & 4) ? pc.z + h : pc.z - h};
    l->parent = parent;
    l->largestRadiusPos = -1;
    l->radiusListOffset = -1;
    l->childIndex = c;
    parent->children[c] = l;
}

// Block b of `blocks` near-equal blocks of elements 0..n - 1, as [first, end)
// (empty for the blocks past the last element).
inline void BlockRange(int n, int blocks, int b, int& first, int& end)
{
    const int64_t per = (int64_t(n) + blocks - 1) / blocks;
    first = static_cast<int>(std::min<int64_t>(int64_t(b) * per, n));
    end = static_cast<int>(std::min<int64_t>(int64_t(b + 1) * per, n));
}

// Turns the counts of `blocks` blocks of elements for cell k (block-major,
// counts[b * cells + k]) into where each block writes, the blocks one after
// another from `at`, so that the cell's list is in element order; returns the
// list's end.
template <typename T>
inline T PlaceBlocks(T* counts, int blocks, int64_t cells, int64_t k, T at)
{
    for (int b = 0; b < blocks; ++b) {
        T& c = counts[b * cells + k];
        const T here = c;
        c = at;
        at += here;
    }
    return at;
}

// An element's radius box, as the volume step makes it.
inline void VolumeBox(const KSVOctree& t, int e, KSVVector3f& lo, KSVVector3f& hi)
{
    const KSVVector3f& p = t.elemPos[e];
    const float r = std::fabs(t.elemRadius[e]);
    lo = {p.x - r, p.y - r, p.z - r};
    hi = {p.x + r, p.y + r, p.z + r};
}

// The box an element's radius list entry covers: its radius grown by
// `extra`, as low x, y, z then high x, y, z.
inline void RadiusListBox(const KSVOctree& t, int e, float extra, float box[6])
{
    const float r = extra + t.elemRadius[e];
    const KSVVector3f& p = t.elemPos[e];
    box[0] = p.x - r;
    box[1] = p.y - r;
    box[2] = p.z - r;
    box[3] = p.x + r;
    box[4] = p.y + r;
    box[5] = p.z + r;
}

// The children of a node (centre nc, child edge s) that the box lo..hi
// overlaps strictly, one bit per child index: on each axis the low child
// spans nc - s .. nc and the high one nc .. nc + s. Both roads' volume cells
// and the plain radius lists test through it.
inline unsigned VolumeMask(const KSVVector3f& nc, float s, const KSVVector3f& lo, const KSVVector3f& hi)
{
    auto axis = [s](float c, float l, float h, unsigned lowBits, unsigned highBits) {
        return ((l < c && h > c - s) ? lowBits : 0u) | ((l < c + s && h > c) ? highBits : 0u);
    };
    return axis(nc.x, lo.x, hi.x, 0x55u, 0xAAu) & axis(nc.y, lo.y, hi.y, 0x33u, 0xCCu) &
           axis(nc.z, lo.z, hi.z, 0x0Fu, 0xF0u);
}

// Set by the tests to compare against the plain build throughout: the box
// folded in one pass, cells made element by element, radius lists filled
// per subtree of the root.
extern bool plainRoadOnly;
// The sorted road sorts a range this long or longer above the minimum depth
// on the team (the tests lower it to reach that road on small sets).
extern int teamSortRange;

// The bounding box of the elements' positions, grown by their radii's
// magnitudes when `grown` (KSVOctree_Box.cpp). fmin/fmax pass over values
// that are not numbers. Folded on the team for large sets, else four elements
// at a time (SSE2, as the level allows), else (and under plainRoadOnly) in
// one pass: the same box.
void ElementBox(const KSVOctree& t, bool grown, int threads, KSVVector3f& lo, KSVVector3f& hi);

// The cell-creating steps of a build by sorted cell keys (KSVOctree_Sorted.cpp).
// Applies when the keys fit 64 bits (SortedKeysHold) and, for cells made for
// radius volumes, no memory limit is on; never under plainRoadOnly.
bool SortedRoadApplies(const KSVOctree& t, bool volumeCells);
// True when a cell key of a tree this deep fits 64 bits.
inline bool SortedKeysHold(int maxDepth) { return maxDepth >= 1 && 3 * maxDepth <= 63; }
// True when the sorted road links cells through their parents' neighbours
// (the float grid of a built tree is exact enough for it).
bool ExactGrid(const KSVOctree& t);
struct SortedBuild;
// Scratch for the sorted road; null when it cannot be had (the caller then
// takes the element-by-element road).
SortedBuild* StartSortedBuild(KSVOctree& t, bool listsOnAllLevels, bool volumeCells, int threads);
void EndSortedBuild(SortedBuild* sb);
// The cells down to the minimum depth with their element lists (and, where
// the grid allows, their neighbour links); fills the depth-min array.
int SortedBuildTop(SortedBuild& sb);
// The radius boxes that reach each depth-min cell (after SortedBuildTop).
int SortedBuildVolumes(SortedBuild& sb);
// Every deeper cell (single-threaded, or on the team with the thread records).
int SortedBuildBelow(SortedBuild& sb, KSVOctree::m_struct_mtData_Build* mt);
// True when the neighbour links were made with the cells (see SortedBuildTop).
bool SortedBuildLinked(const SortedBuild& sb);

// The radius lists built in blocks of elements, one per thread
// (KSVOctree_RadiusLists.cpp): Start (false: it does not apply, plainRoadOnly
// is set, or its scratch cannot be had), Count, Place (allocates the storage; 0 or 10), Fill.
struct RadiusListBlocks
{
    KSVOctree* t = nullptr;
    float extra = 0.0f;
    int blocks = 0;
    int* counts = nullptr;   // per block and leaf: boxes reaching it, then where the block writes
    int* offsets = nullptr;  // per leaf: its list's offset, -1 without a list
    // Per element, from the count, two entries: the first and second leaf
    // its box reaches (-1 for no second), or -2 and -1 for none, or -1 first
    // for more than two (walked again); null without room (all walked again).
    int* seen = nullptr;
    KSVMemory scratch;       // not the octree's bytes

    // A node with the bounds its children are tested against, by axis and child.
    struct Table
    {
        float lo[3][8], hi[3][8];
        int next[8];  // a child node's table entry, or a leaf child's place in the leaves array
        unsigned present;
        bool leafChildren;
    };
    Table* table = nullptr;

    RadiusListBlocks() = default;
    RadiusListBlocks(const RadiusListBlocks&) = delete;
    RadiusListBlocks& operator=(const RadiusListBlocks&) = delete;
    ~RadiusListBlocks();
    bool Start(KSVOctree& tree, float radiusExtra, int threads);
    void Count();
    int Place(int threshold);
    void Fill();

private:
    void Walk(bool fill);
    int AddNode(const Node* x, int& made);
};

// Child index of a point relative to a centre: a coordinate on the centre
// plane goes to the + side.
inline uint8_t ChildIndexOf(const KSVVector3f& p, const KSVVector3f& c)
{
    return static_cast<uint8_t>((p.x >= c.x ? 1 : 0) | (p.y >= c.y ? 2 : 0) | (p.z >= c.z ? 4 : 0));
}

// One step per axis of a neighbour code: 0xA is minus, 0xB plus.
inline float CodeStep(int nibble, float s) { return nibble == 0xA ? -s : (nibble == 0xB ? s : 0.0f); }

inline KSVVector3f StepPoint(const KSVVector3f& c, int code, float s)
{
    return {c.x + CodeStep((code >> 8) & 0xF, s), c.y + CodeStep((code >> 4) & 0xF, s),
            c.z + CodeStep(code & 0xF, s)};
}

inline bool StrictlyInside(const KSVOctree::m_struct_Node* n, const KSVVector3f& q)
{
    return n->boxMin.x < q.x && q.x < n->boxMax.x && n->boxMin.y < q.y && q.y < n->boxMax.y && n->boxMin.z < q.z &&
           q.z < n->boxMax.z;
}

// The cell at `depth` that holds q, searched from the first ancestor (from
// `from` upwards) whose box strictly contains q; null when there is none or a
// child on the way down is missing.
inline void* LocateSameDepth(const KSVOctree::m_struct_Node* from, const KSVVector3f& q, int depth)
{
    while (from && !StrictlyInside(from, q)) from = from->parent;
    if (!from) return nullptr;
    for (;;) {
        void* child = from->children[ChildIndexOf(q, from->center)];
        if (!child || from->depth + 1 >= depth) return child;
        from = static_cast<const KSVOctree::m_struct_Node*>(child);
    }
}

// Box of child c of a node: the node's centre planes split its box, so the
// children's boxes come from the node alone (bit-identical to what the build
// stores for child nodes) without touching the children's memory.
inline void ChildBox(const Node* n, int c, KSVVector3f& lo, KSVVector3f& hi)
{
    const KSVVector3f& m = n->center;
    lo = {(c & 1) ? m.x : n->boxMin.x, (c & 2) ? m.y : n->boxMin.y, (c & 4) ? m.z : n->boxMin.z};
    hi = {(c & 1) ? n->boxMax.x : m.x, (c & 2) ? n->boxMax.y : m.y, (c & 4) ? n->boxMax.z : m.z};
}

// std::fmax without the library call it compiles to: a NaN side yields the other.
inline float MaxOf(float a, float b) { return (a > b || b != b) ? a : b; }

// Squared distance from q to an axis-aligned box (0 inside or on it), in
// the steps of the searches' squared distance: for a point in the box each
// gap is no larger than its difference, so this is no larger than the
// point's squared distance as the searches round it.
inline float BoxDistSq(const KSVVector3f& q, const KSVVector3f& lo, const KSVVector3f& hi)
{
    float d = 0.0f;
    const float qx = MaxOf(q.x - hi.x, lo.x - q.x);
    const float qy = MaxOf(q.y - hi.y, lo.y - q.y);
    const float qz = MaxOf(q.z - hi.z, lo.z - q.z);
    if (qx > 0.0f) d += qx * qx;
    if (qy > 0.0f) d += qy * qy;
    if (qz > 0.0f) d += qz * qz;
    return d;
}

// Where a box bound lies on one of the root's faces, the elements' own box
// where it reaches past that face (the root cube is its centre plus or minus
// half its edge in floats, which may fall a hair short of the elements).
inline void ReachPastRoot(const KSVOctree& t, KSVVector3f& lo, KSVVector3f& hi)
{
    const Node* r = t.root;
    if (lo.x == r->boxMin.x) lo.x = std::min(lo.x, t.boxMin.x);
    if (lo.y == r->boxMin.y) lo.y = std::min(lo.y, t.boxMin.y);
    if (lo.z == r->boxMin.z) lo.z = std::min(lo.z, t.boxMin.z);
    if (hi.x == r->boxMax.x) hi.x = std::max(hi.x, t.boxMax.x);
    if (hi.y == r->boxMax.y) hi.y = std::max(hi.y, t.boxMax.y);
    if (hi.z == r->boxMax.z) hi.z = std::max(hi.z, t.boxMax.z);
}

// True when some element lies past one of the root's faces (see ReachPastRoot).
inline bool ElementsPastRoot(const KSVOctree& t)
{
    const Node* r = t.root;
    return t.boxMin.x < r->boxMin.x || t.boxMin.y < r->boxMin.y || t.boxMin.z < r->boxMin.z ||
           t.boxMax.x > r->boxMax.x || t.boxMax.y > r->boxMax.y || t.boxMax.z > r->boxMax.z;
}

// A box that holds every element child c of node n can hold, however the
// floats rounded the cells' centres: the elements were sorted by the
// ancestors' centre planes, and the box is cut by exactly those planes
// (ChildBox), reaching past the root's faces where the elements do.
inline void ChildHeldBox(const KSVOctree& t, const Node* n, int c, KSVVector3f& lo, KSVVector3f& hi)
{
    ChildBox(n, c, lo, hi);
    ReachPastRoot(t, lo, hi);
}

// The same for a cell (never the root) by its kind: a node's own box, a
// leaf's from its parent.
inline void HeldBox(const KSVOctree& t, const void* cell, bool isNode, KSVVector3f& lo, KSVVector3f& hi)
{
    if (isNode) {
        const Node* n = static_cast<const Node*>(cell);
        lo = n->boxMin;
        hi = n->boxMax;
        ReachPastRoot(t, lo, hi);
        return;
    }
    const Leaf* l = static_cast<const Leaf*>(cell);
    ChildHeldBox(t, l->parent, l->childIndex, lo, hi);
}

// How far the cells' centres and bounds may lie from the exact grid of the
// root cube, plus how far the elements reach past the root's faces (see
// KSVOctree::gridSlack). Each halving adds at most half a unit in the last
// place of the largest coordinate to a centre; a bound is a centre or a
// face of the root, itself rounded once.
double GridSlack(const KSVOctree& t);

// Neighbour slots are written by several threads during the parallel link
// pass (always with the same pointer); relaxed atomics keep that race-free.
inline void* LoadSlot(void* const& slot) { return __atomic_load_n(&slot, __ATOMIC_RELAXED); }
inline void StoreSlot(void*& slot, void* value) { __atomic_store_n(&slot, value, __ATOMIC_RELAXED); }

}  // namespace ksvoctree
