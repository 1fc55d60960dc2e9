// KSVOctree: the per-leaf radius lists in blocks of elements, one per thread.
//
// Each thread walks one contiguous block of elements through a packed table
// of the nodes (each node's children's bounds side by side: one cache line
// pair per level instead of one per child; the same box tests as the
// recursive fill) and counts, per leaf, the boxes of its block that reach it. Placing the blocks one after another inside each
// leaf's list keeps every list in element order, so the lists, offsets and
// counts are the ones the walk over all elements in index order gives. The
// count notes the leaves an element's box reaches when they are at most two
// (most boxes), in walk order, and the fill walks again only the others.
#include <omp.h>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"

namespace ksvoctree {

namespace {

// The children of node n whose bounds the box overlaps strictly, one bit per
// child: the six comparisons of the recursive fill, one child at a time
// (BoxTestPlain) or four (BoxTestSse2, where the level allows it): the same bits.
struct BoxTestPlain
{
    const float* box;
    explicit BoxTestPlain(const float* b) : box(b) {}
    unsigned Reached(const RadiusListBlocks::Table& n) const
    {
        unsigned m = 0;
        for (int c = 0; c < 8; ++c)
            m |= static_cast<unsigned>((box[0] < n.hi[0][c]) & (n.lo[0][c] < box[3]) & (box[1] < n.hi[1][c]) &
                                       (n.lo[1][c] < box[4]) & (box[2] < n.hi[2][c]) & (n.lo[2][c] < box[5]))
                 << c;
        return m & n.present;
    }
};

#if KSV_SSE2
struct BoxTestSse2
{
    __m128 low[3], high[3];
    explicit BoxTestSse2(const float* box)
    {
        for (int a = 0; a < 3; ++a) {
            low[a] = _mm_set1_ps(box[a]);
            high[a] = _mm_set1_ps(box[a + 3]);
        }
    }
    unsigned Reached(const RadiusListBlocks::Table& n) const
    {
        unsigned m = 0;
        for (int half = 0; half < 8; half += 4) {
            __m128 in = _mm_and_ps(_mm_cmplt_ps(low[0], _mm_loadu_ps(n.hi[0] + half)),
                                   _mm_cmplt_ps(_mm_loadu_ps(n.lo[0] + half), high[0]));
            for (int a = 1; a < 3; ++a)
                in = _mm_and_ps(in, _mm_and_ps(_mm_cmplt_ps(low[a], _mm_loadu_ps(n.hi[a] + half)),
                                               _mm_cmplt_ps(_mm_loadu_ps(n.lo[a] + half), high[a])));
            m |= static_cast<unsigned>(_mm_movemask_ps(in)) << half;
        }
        return m & n.present;
    }
};
#endif

// fn(leaf index) for every leaf whose cube the box (low x, y, z, high x, y, z)
// overlaps strictly, with the very bounds FillElementWithRadiusLists_recursive_unsecure
// tests: the children's boxes of nodes, the leaf cubes from their parent's
// centre and the leaf size.
constexpr int kMaxWalkDepth = 64;

// The order in which leaves are met does not matter to the lists (each leaf
// gets a box once), so the walk goes straight down into a node's first
// reached child and stacks only the others: a box reaching one cell per
// level never waits on the stack.
template <class Test, class Fn>
void WalkLeaves(const RadiusListBlocks::Table* table, const Test& test, Fn&& fn)
{
    int stack[kMaxWalkDepth * 8];
    int top = 0;
    int at = 0;
    for (;;) {
        const RadiusListBlocks::Table& n = table[at];
        unsigned m = test.Reached(n);
        if (n.leafChildren) {
            for (; m; m &= m - 1) fn(n.next[__builtin_ctz(m)]);
        } else if (m) {
            at = n.next[__builtin_ctz(m)];
            for (m &= m - 1; m; m &= m - 1) stack[top++] = n.next[__builtin_ctz(m)];
            continue;
        }
        if (top == 0) break;
        at = stack[--top];
    }
}

// `wide`: the SSE2 box test, as the level allows it (asked once per walk).
template <class Fn>
void ForLeavesReached(const RadiusListBlocks::Table* table, const float* box, bool wide, Fn&& fn)
{
#if KSV_SSE2
    if (wide) {
        WalkLeaves(table, BoxTestSse2(box), fn);
        return;
    }
#else
    (void)wide;
#endif
    WalkLeaves(table, BoxTestPlain(box), fn);
}

}  // namespace

RadiusListBlocks::~RadiusListBlocks()
{
    ksvmem::Free(scratch, counts);
    ksvmem::Free(scratch, offsets);
    ksvmem::Free(scratch, table);
    ksvmem::Free(scratch, seen);
}

// The nodes in depth-first order, each with its children's bounds.
int RadiusListBlocks::AddNode(const Node* x, int& made)
{
    const int at = made++;
    Table& n = table[at];
    n.leafChildren = t->ChildrenAreLeaves(x->depth);
    n.present = 0;
    const KSVVector3f& nc = x->center;
    const float s = t->leafSize;
    for (int c = 0; c < 8; ++c) {
        void* child = x->children[c];
        if (!child) {
            for (int a = 0; a < 3; ++a) n.lo[a][c] = n.hi[a][c] = 0.0f;
            n.next[c] = -1;
            continue;
        }
        n.present |= 1u << c;
        if (n.leafChildren) {
            n.lo[0][c] = (c & 1) ? nc.x : nc.x - s;
            n.hi[0][c] = (c & 1) ? nc.x + s : nc.x;
            n.lo[1][c] = (c & 2) ? nc.y : nc.y - s;
            n.hi[1][c] = (c & 2) ? nc.y + s : nc.y;
            n.lo[2][c] = (c & 4) ? nc.z : nc.z - s;
            n.hi[2][c] = (c & 4) ? nc.z + s : nc.z;
            n.next[c] = static_cast<const Leaf*>(child)->radiusListOffset;  // its place, see Start
        } else {
            const Node* k = static_cast<const Node*>(child);
            n.lo[0][c] = k->boxMin.x;
            n.hi[0][c] = k->boxMax.x;
            n.lo[1][c] = k->boxMin.y;
            n.hi[1][c] = k->boxMax.y;
            n.lo[2][c] = k->boxMin.z;
            n.hi[2][c] = k->boxMax.z;
        }
    }
    if (!n.leafChildren)
        for (int c = 0; c < 8; ++c)
            if (x->children[c]) {
                const int child = AddNode(static_cast<const Node*>(x->children[c]), made);
                table[at].next[c] = child;
            }
    return at;
}

bool RadiusListBlocks::Start(KSVOctree& tree, float radiusExtra, int threads)
{
    t = &tree;
    extra = radiusExtra;
    const int64_t n = tree.numElements, leaves = tree.numLeaves;
    blocks = static_cast<int>(std::min<int64_t>(threads, n));
    // The per-block counts stay within a few ints per element; the walk's
    // stack holds at most seven entries per level.
    if (plainRoadOnly || blocks < 1 || tree.maxDepth > kMaxWalkDepth) return false;
    if (leaves * blocks > std::max<int64_t>(4 * n, int64_t(1) << 22)) return false;
    counts = ksvmem::AllocZero<int>(scratch, leaves * blocks);
    offsets = ksvmem::Alloc<int>(scratch, leaves);
    table = ksvmem::Alloc<Table>(scratch, tree.numNodes);
    if (!counts || !offsets || !table) return false;
    seen = ksvmem::Alloc<int>(scratch, 2 * n);  // without it every element is walked twice
    // Each leaf's offset field holds its place in the leaves array while the
    // table is made; Fill sets the offsets.
    for (int64_t l = 0; l < leaves; ++l) tree.leaves[l]->radiusListOffset = static_cast<int>(l);
    int made = 0;
    AddNode(tree.root, made);
    return true;
}

void RadiusListBlocks::Walk(bool fill)
{
    KSVOctree& tree = *t;
    const int n = tree.numElements, leaves = tree.numLeaves;
    const bool wide = ksvcpu::Road(ksvcpu::kSse2);
#pragma omp parallel for schedule(static, 1) num_threads(blocks)
    for (int b = 0; b < blocks; ++b) {
        int* own = counts + int64_t(b) * leaves;
        int first, end;
        BlockRange(n, blocks, b, first, end);
        int* storage = tree.radiusListStorage;
        for (int i = first; i < end; ++i) {
            if (fill && seen && seen[2 * int64_t(i)] != -1) {
                for (int k = 0; k < 2; ++k) {
                    const int l = seen[2 * int64_t(i) + k];
                    if (l >= 0 && offsets[l] >= 0) storage[own[l]++] = i;
                }
                continue;
            }
            float box[6];
            RadiusListBox(tree, i, extra, box);
            if (fill) {
                ForLeavesReached(table, box, wide, [&](int l) {
                    if (offsets[l] >= 0) storage[own[l]++] = i;
                });
            } else {
                int reached = 0, first = -2, second = -1;
                ForLeavesReached(table, box, wide, [&](int l) {
                    ++own[l];
                    if (reached == 0) first = l;
                    if (reached == 1) second = l;
                    ++reached;
                });
                if (seen) {
                    seen[2 * int64_t(i)] = reached > 2 ? -1 : first;
                    seen[2 * int64_t(i) + 1] = second;
                }
            }
        }
    }
}

void RadiusListBlocks::Count() { Walk(false); }

int RadiusListBlocks::Place(int threshold)
{
    KSVOctree& tree = *t;
    const int leaves = tree.numLeaves;
    long long total = 0;
    for (int l = 0; l < leaves; ++l) {
        long long reached = 0;
        for (int b = 0; b < blocks; ++b) reached += counts[int64_t(b) * leaves + l];
        tree.leaves[l]->radiusListCount = static_cast<int>(reached);
        if (reached > threshold) {
            offsets[l] = -1;
            continue;
        }
        if (total + reached > INT_MAX) return 10;  // offsets are 32-bit
        offsets[l] = static_cast<int>(total);
        PlaceBlocks(counts, blocks, leaves, l, offsets[l]);
        total += reached;
    }
    tree.radiusListStorage = ksvmem::Alloc<int>(tree.memory, total);
    return tree.radiusListStorage ? 0 : 10;
}

void RadiusListBlocks::Fill()
{
    KSVOctree& tree = *t;
    Walk(true);
    for (int l = 0; l < tree.numLeaves; ++l) tree.leaves[l]->radiusListOffset = offsets[l];
}

}  // namespace ksvoctree
