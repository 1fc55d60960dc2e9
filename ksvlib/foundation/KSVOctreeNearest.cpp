#include "ksvlib/foundation/KSVOctreeNearest.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

bool HasNaN(const KSVVector3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

using OctNode = KSVOctree::m_struct_Node;

}  // namespace

struct KSVOctreeNearest::Box
{
    KSVVector3f lo = {kInf, kInf, kInf};
    KSVVector3f hi = {-kInf, -kInf, -kInf};

    void Add(const KSVVector3f& p)
    {
        lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
        hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
    }
    void Add(const Box& b)
    {
        Add(b.lo);
        Add(b.hi);
    }
};

// Turns the octree into nodes and blocks. The octree is read as a binary
// tree: a cell's eight children split in halves by their z, then y, then x
// bit, and a leaf's list in halves of whole blocks. A block takes the largest
// such part of at most eight elements; nodes gather up to sixteen blocks or
// nodes (see Visit). Run twice: a dry run that only counts, then the one that
// fills the arrays sized by it.
struct KSVOctreeNearest::Filler
{
    KSVOctreeNearest& out;
    const KSVOctree& t;
    const int* order;  // the elements in the tree's leaf order
    bool dry;

    // Children lo .. hi - 1 of a node cell, or (node null) elements of one
    // leaf; either way the elements s .. e - 1 of the leaf order.
    struct Part
    {
        const OctNode* node;
        int lo, hi;
        int s, e;
        int Count() const { return e - s; }
    };

    // Splits p in two; returns how many halves hold elements (1 or 2).
    int Halves(const Part& p, Part* half) const
    {
        if (!p.node) {
            const int mid = p.s + kLanes * ((p.Count() + 2 * kLanes - 1) / (2 * kLanes));
            half[0] = {nullptr, 0, 0, p.s, mid};
            half[1] = {nullptr, 0, 0, mid, p.e};
            return 2;
        }
        const bool leafChildren = t.ChildrenAreLeaves(p.node->depth);
        if (p.hi - p.lo == 1) {
            const void* c = p.node->children[p.lo];
            half[0] = leafChildren ? Part{nullptr, 0, 0, p.s, p.e} : Part{static_cast<const OctNode*>(c), 0, 8, p.s, p.e};
            return 1;
        }
        const int mid = (p.lo + p.hi) / 2;
        int split = p.s;
        for (int c = p.lo; c < mid; ++c)
            if (p.node->children[c]) split += KSVOctree::CellOf(p.node->children[c], !leafChildren)->numElem;
        int n = 0;
        if (split > p.s) half[n++] = {p.node, p.lo, mid, p.s, split};
        if (p.e > split) half[n++] = {p.node, mid, p.hi, split, p.e};
        return n;
    }

    int NewBlock(const Part& p, Box& box)
    {
        const int b = out.numBlocks++;
        if (dry) return b;
        Block& bl = out.blocks[b];
        for (int l = 0; l < kLanes; ++l) {
            const int j = p.s + l;
            if (j < p.e) {
                const int e = order[j];
                const KSVVector3f& q = t.elemPos[e];
                bl.x[l] = q.x;
                bl.y[l] = q.y;
                bl.z[l] = q.z;
                bl.index[l] = e;
                if (!HasNaN(q)) box.Add(q);
            } else {
                bl.x[l] = bl.y[l] = bl.z[l] = std::numeric_limits<float>::quiet_NaN();
                bl.index[l] = -1;
            }
        }
        return b;
    }

    struct Items
    {
        int ref[kWidth];
        Box box[kWidth];
        int count = 0;
        void Add(int r, const Box& b)
        {
            ref[count] = r;
            box[count++] = b;
        }
    };

    // A node over the items; returns its reference and box.
    void Wrap(const Items& items, int& ref, Box& box)
    {
        ref = out.numNodes++;
        for (int k = 0; k < items.count; ++k) box.Add(items.box[k]);
        if (dry) return;
        Node& nd = out.nodes[ref];
        nd.count = items.count;
        for (int k = 0; k < kWidth; ++k) {
            const Box& b = k < items.count ? items.box[k] : Box();
            nd.loX[k] = b.lo.x;
            nd.loY[k] = b.lo.y;
            nd.loZ[k] = b.lo.z;
            nd.hiX[k] = b.hi.x;
            nd.hiY[k] = b.hi.y;
            nd.hiZ[k] = b.hi.z;
            nd.child[k] = k < items.count ? items.ref[k] : 0;
        }
    }

    // The items standing for part p, bottom up: blocks of at most eight
    // elements; when the two halves' items are more than a node holds, each
    // half's items become one node. Lists double per level, so a node spans
    // about four binary levels and holds eight to sixteen items.
    void Visit(const Part& p, Items& items)
    {
        if (p.Count() <= kLanes) {
            Box b;
            const int blk = NewBlock(p, b);
            items.Add(-1 - blk, b);
            return;
        }
        Part half[2];
        if (Halves(p, half) == 1) return Visit(half[0], items);
        Items side[2];
        Visit(half[0], side[0]);
        Visit(half[1], side[1]);
        if (side[0].count + side[1].count > kWidth) {
            for (Items& it : side) {
                if (it.count == 1) continue;
                int ref;
                Box b;
                Wrap(it, ref, b);
                it.count = 0;
                it.Add(ref, b);
            }
        }
        for (const Items& it : side)
            for (int k = 0; k < it.count; ++k) items.Add(it.ref[k], it.box[k]);
    }

    int Make(const Part& p)
    {
        Items items;
        Visit(p, items);
        if (items.count == 1) return items.ref[0];
        int ref;
        Box b;
        Wrap(items, ref, b);
        return ref;
    }
};

void KSVOctreeNearest::Clear()
{
    if (memory) {
        ksvmem::Free(*memory, blocks);
        ksvmem::Free(*memory, nodes);
    }
    tree = nullptr;
    memory = nullptr;
    numBlocks = 0;
    numNodes = 0;
}

bool KSVOctreeNearest::Build(const KSVOctree& t, KSVMemory& rec)
{
    Clear();
    if (!t.isBuilt || !t.root || t.numElements <= 0 || !t.levelLists) return false;
    for (int d = 0; d <= t.maxDepth; ++d)
        if (!t.levelLists[d]) return false;
    const int n = t.numElements;

    // Outside the root cube the tree's search could miss the nearest element
    // (its boxes would not hold it); that tree keeps its own search.
    const KSVVector3f lo = t.root->boxMin, hi = t.root->boxMax;
    for (int i = 0; i < n; ++i) {
        const KSVVector3f& p = t.elemPos[i];
        if (HasNaN(p)) continue;
        if (!(p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y && p.z >= lo.z && p.z <= hi.z)) return false;
    }

    const int* order = t.levelLists[t.maxDepth];
    const Filler::Part all = {t.root, 0, 8, 0, n};
    Filler count{*this, t, order, true};
    count.Make(all);
    const int wantNodes = numNodes, wantBlocks = numBlocks;
    numNodes = numBlocks = 0;
    memory = &rec;
    blocks = ksvmem::Alloc<Block>(rec, wantBlocks > 0 ? wantBlocks : 1);
    nodes = ksvmem::Alloc<Node>(rec, wantNodes > 0 ? wantNodes : 1);
    if (!blocks || !nodes) {
        Clear();
        return false;
    }
    Filler fill{*this, t, order, false};
    rootRef = fill.Make(all);
    if (numNodes > wantNodes || numBlocks > wantBlocks) std::abort();  // the two runs agree by construction
    tree = &t;
    return true;
}

int KSVOctreeNearest::FindClosestElement(const KSVVector3f& position, float& distanceSquared) const
{
    return FindClosestElementWith(position, distanceSquared, [](int) {});
}
