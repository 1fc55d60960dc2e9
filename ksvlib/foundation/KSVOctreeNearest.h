#pragma once
// A compact search copy of a built octree's elements for closest-element
// queries. The octree's cells are large and its leaves deep; a query that
// walks them waits on memory at every step. This copy holds the same
// elements in a small balanced tree of its own: blocks of eight positions
// under nodes of their children's tight bounding boxes. A query then touches
// a few cache lines instead of dozens of cells.
//
// It answers exactly as KSVOctree::FindClosestElement of the tree it was made
// from. When every element lies in the tree's root cube (checked when made),
// the tree's search finds the true nearest distance, and so does this one,
// whatever its shape; ties at that distance follow the tree's visiting order,
// so a query that meets a tie hands over to the tree's own search.
#include <cstdint>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVVector.h"


class KSVOctreeNearest
{
public:
    KSVOctreeNearest() = default;
    ~KSVOctreeNearest() { Clear(); }
    KSVOctreeNearest(const KSVOctreeNearest&) = delete;
    KSVOctreeNearest& operator=(const KSVOctreeNearest&) = delete;

    // Made from a built tree with element lists on all levels (its search
    // reads them); the arrays are charged to `rec` (which must outlive this
    // copy). False when the tree cannot be copied (no lists, elements outside
    // the root cube, no memory): the tree's own search is the one to use then.
    // In mode 1 the upper splits are filled on the team, with the same result.
    bool Build(const KSVOctree& tree, KSVMemory& rec, ksv_enum_threading threading = ksv_threadingSingle);
    // The same copy made from the positions alone, for a tree not made (yet)
    // whose root cube is cubeMin..cubeMax: the tree's own octree need not be
    // held for it. Queries that meet a tie answer kUnsettled until a tree is
    // attached. `beside(user)`, when given, is called once: on the team
    // beside the fill (the fill takes no memory meanwhile), else on the
    // calling thread.
    bool Build(const KSVVector3f* positions, int count, const KSVVector3f& cubeMin, const KSVVector3f& cubeMax,
               KSVMemory& rec, ksv_enum_threading threading = ksv_threadingSingle, void (*beside)(void*) = nullptr,
               void* user = nullptr);
    // The tree made from the same positions, which settles ties from then on.
    void AttachTree(const KSVOctree& t) { m_tree = &t; }
    bool HasTree() const { return m_tree != nullptr; }
    void Clear();
    bool IsBuilt() const { return m_built; }

    // What a query answers when only the tree could settle it and none is attached.
    static constexpr int kUnsettled = -2;

    // Same result and distance as tree.FindClosestElement(position, distanceSquared);
    // kUnsettled without a tree, distanceSquared then the tie's distance
    // where one was met.
    int FindClosestElement(const KSVVector3f& position, float& distanceSquared) const;

    // The search itself; onBest(index) runs whenever an element becomes the
    // best so far (a caller can start loading what it will read of it).
    // `hint` is an element to start from (any value: one that is no element
    // or has no position is passed over); the closer it is, the fewer boxes
    // the search opens. The answer does not depend on it.
    template <typename OnBest>
    int FindClosestElementWith(const KSVVector3f& position, float& distanceSquared, OnBest&& onBest,
                               int hint = -1) const;

    // The bounding box of the elements held (those with numbers); false
    // when the copy is not made.
    bool ElementBox(KSVVector3f& lo, KSVVector3f& hi) const
    {
        lo = m_boxLo;
        hi = m_boxHi;
        return m_built;
    }
    // How many elements were left out for a coordinate that is not a number.
    int NumLeftOut() const { return m_numElements - m_numHeld; }

    // Calls fn(index) for every element at lo .. hi (bounds included), in no
    // set order; false (after some calls) when the search ran out of room.
    template <typename Fn>
    bool ForEachInBox(const KSVVector3f& lo, const KSVVector3f& hi, Fn&& fn) const;

private:
    static constexpr int kLanes = 8;   // elements per block
    static constexpr int kWidth = 8;   // children per node

    // Up to eight elements; unused lanes hold NaN.
    struct Block
    {
        float x[kLanes], y[kLanes], z[kLanes];
        int index[kLanes];
    };
    // Up to eight children (nodes or blocks) with their bounding boxes;
    // unused slots hold inverted boxes.
    struct Node
    {
        float loX[kWidth], loY[kWidth], loZ[kWidth], hiX[kWidth], hiY[kWidth], hiZ[kWidth];
        int child[kWidth];  // >= 0: a node; < 0: block -1 - child
        int count;
    };
    // The region a subtree's elements were split into, bounds included
    // (a split's plane belongs to both sides): every element outside the
    // subtree lies on or beyond one of its sides.
    struct Cell
    {
        float lo[3], hi[3];
        int up;  // the node above, -1 at the top
    };
    struct Box;
    struct Filler;

    // True when every element outside the cell is provably farther from q
    // than best: q is inside with a gap at each side whose square, as the
    // search rounds it, exceeds best. An element beyond a side differs from
    // q by at least the gap along that axis (rounding keeps the order), so
    // its squared distance is at least the gap's square.
    static bool Holds(const Cell& c, const KSVVector3f& q, float best)
    {
        const float g[6] = {q.x - c.lo[0], c.hi[0] - q.x, q.y - c.lo[1], c.hi[1] - q.y, q.z - c.lo[2], c.hi[2] - q.z};
        bool in = true;
        for (int k = 0; k < 6; ++k) in = in && g[k] > 0.0f && g[k] * g[k] > best;
        return in;
    }
    const Cell& CellOf(int ref) const { return ref < 0 ? m_blockCells[-1 - ref] : m_nodeCells[ref]; }

    // Calls beside(user) on the team and clears beside when it fills there.
    bool Fill(const KSVVector3f* positions, int count, const KSVVector3f& lo, const KSVVector3f& hi, KSVMemory& rec,
              ksv_enum_threading threading, void (*&beside)(void*), void* user);

    // The search on the road the level chose for the query: kWide, four
    // boxes or elements at a time with SSE2; else one after another, with
    // the same bits.
    template <bool kWide, typename OnBest>
    int Search(const KSVVector3f& q, float& distanceSquared, OnBest&& onBest, int hint) const;
    // Fills dist with the squared distance from q to each child's box and
    // returns the bits of the children in use whose distance is at most best.
    template <bool kWide>
    static unsigned BoxDistances(const Node& nd, const KSVVector3f& q, float best, float* dist);
    // Fills d with the squared distance from q to each lane's element and
    // returns the bits of the lanes whose distance is at most best (unused
    // lanes hold NaN and stay out).
    template <bool kWide>
    static unsigned LaneDistances(const Block& bl, const KSVVector3f& q, float best, float* d);
    // Starts loading the block or node a reference names.
    void Prefetch(int ref) const
    {
        const char* p =
            ref < 0 ? reinterpret_cast<const char*>(&m_blocks[-1 - ref]) : reinterpret_cast<const char*>(&m_nodes[ref]);
        const int lines = ref < 0 ? static_cast<int>(sizeof(Block) / 64) : static_cast<int>(sizeof(Node) / 64);
        for (int l = 0; l < lines; ++l) __builtin_prefetch(p + 64 * l);
    }

    const KSVOctree* m_tree = nullptr;
    // The positions the copy was made from (they outlive it, as the tree
    // does): a hint's distance is read there.
    const KSVVector3f* m_elemPos = nullptr;
    int m_numElements = 0;
    int m_numHeld = 0;
    KSVVector3f m_boxLo = {0.0f, 0.0f, 0.0f}, m_boxHi = {0.0f, 0.0f, 0.0f};
    bool m_built = false;
    KSVMemory* m_memory = nullptr;
    Block* m_blocks = nullptr;
    Node* m_nodes = nullptr;
    Cell* m_blockCells = nullptr;
    Cell* m_nodeCells = nullptr;
    int* m_elemBlock = nullptr;  // each element's block, -1 for one left out
    int m_numBlocks = 0;
    int m_numNodes = 0;
    int m_rootRef = 0;  // as Node::child
};

template <bool kWide>
inline unsigned KSVOctreeNearest::BoxDistances(const Node& nd, const KSVVector3f& q, float best, float* dist)
{
    unsigned wanted = 0;
#if KSV_SSE2
    if constexpr (kWide) {
        const __m128 qx = _mm_set1_ps(q.x), qy = _mm_set1_ps(q.y), qz = _mm_set1_ps(q.z);
        const __m128 zero = _mm_setzero_ps(), limit = _mm_set1_ps(best);
        for (int g = 0; g < kWidth; g += 4) {
            const __m128 loX = _mm_loadu_ps(nd.loX + g), hiX = _mm_loadu_ps(nd.hiX + g);
            const __m128 gx = _mm_max_ps(_mm_max_ps(_mm_sub_ps(loX, qx), _mm_sub_ps(qx, hiX)), zero);
            const __m128 gy = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_loadu_ps(nd.loY + g), qy), _mm_sub_ps(qy, _mm_loadu_ps(nd.hiY + g))), zero);
            const __m128 gz = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_loadu_ps(nd.loZ + g), qz), _mm_sub_ps(qz, _mm_loadu_ps(nd.hiZ + g))), zero);
            const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gy, gy)), _mm_mul_ps(gz, gz));
            _mm_storeu_ps(dist + g, d);
            const __m128 in = _mm_and_ps(_mm_cmple_ps(d, limit), _mm_cmple_ps(loX, hiX));
            wanted |= static_cast<unsigned>(_mm_movemask_ps(in)) << g;
        }
        return wanted;
    }
#endif
    // max_ps(a, b) is exactly a > b ? a : b: the same bits, NaN and -0 included.
    for (int c = 0; c < kWidth; ++c) {
        float gx = nd.loX[c] - q.x, gy = nd.loY[c] - q.y, gz = nd.loZ[c] - q.z;
        const float ux = q.x - nd.hiX[c], uy = q.y - nd.hiY[c], uz = q.z - nd.hiZ[c];
        gx = gx > ux ? gx : ux;
        gy = gy > uy ? gy : uy;
        gz = gz > uz ? gz : uz;
        gx = gx > 0.0f ? gx : 0.0f;
        gy = gy > 0.0f ? gy : 0.0f;
        gz = gz > 0.0f ? gz : 0.0f;
        dist[c] = gx * gx + gy * gy + gz * gz;
        if (dist[c] <= best && nd.loX[c] <= nd.hiX[c]) wanted |= 1u << c;
    }
    return wanted;
}

template <bool kWide>
inline unsigned KSVOctreeNearest::LaneDistances(const Block& bl, const KSVVector3f& q, float best, float* d)
{
    unsigned near = 0;
#if KSV_SSE2
    if constexpr (kWide) {
        const __m128 qx = _mm_set1_ps(q.x), qy = _mm_set1_ps(q.y), qz = _mm_set1_ps(q.z), limit = _mm_set1_ps(best);
        for (int g = 0; g < kLanes; g += 4) {
            const __m128 dx = _mm_sub_ps(qx, _mm_loadu_ps(bl.x + g));
            const __m128 dy = _mm_sub_ps(qy, _mm_loadu_ps(bl.y + g));
            const __m128 dz = _mm_sub_ps(qz, _mm_loadu_ps(bl.z + g));
            const __m128 s = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
            _mm_storeu_ps(d + g, s);
            near |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(s, limit))) << g;
        }
        return near;
    }
#endif
    for (int l = 0; l < kLanes; ++l) {
        const float dx = q.x - bl.x[l], dy = q.y - bl.y[l], dz = q.z - bl.z[l];
        d[l] = dx * dx + dy * dy + dz * dz;
        if (d[l] <= best) near |= 1u << l;
    }
    return near;
}

template <typename OnBest>
int KSVOctreeNearest::FindClosestElementWith(const KSVVector3f& q, float& distanceSquared, OnBest&& onBest,
                                             int hint) const
{
    if (!m_built) return -1;
    if (q.x != q.x || q.y != q.y || q.z != q.z) return -1;
    return ksvcpu::Road(ksvcpu::kSse2) ? Search<true>(q, distanceSquared, onBest, hint)
                                       : Search<false>(q, distanceSquared, onBest, hint);
}

template <bool kWide, typename OnBest>
int KSVOctreeNearest::Search(const KSVVector3f& q, float& distanceSquared, OnBest&& onBest, int hint) const
{

    // Depth first, nearest box first. A box is passed over only when it is
    // farther than the best: every element at the final best distance is
    // met, so a tie there is seen (and handed to the tree's own search).
    // Starting from the hint's distance keeps that true: it is never below
    // the final best, and the hint itself, met again in its block, is not
    // counted twice.
    float best = __builtin_inff();
    int bestIndex = -1, atBest = 0;
    if (hint >= 0 && hint < m_numElements) {
        const KSVVector3f& p = m_elemPos[hint];
        const float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
        const float d = dx * dx + dy * dy + dz * dz;
        if (d == d) {
            best = d;
            bestIndex = hint;
            atBest = 1;
            onBest(hint);
        }
    }
    struct Item
    {
        float dist;
        int ref;
    };
    Item stack[1024];
    int sp = 0;
    Item it = {0.0f, m_rootRef};
    // Elements outside a subtree whose cell holds the ball of the hint's
    // distance are all farther than it: the search starts at the smallest
    // such subtree above the hint's block and meets the same elements at or
    // below the best distance as one from the top.
    if (bestIndex >= 0 && m_elemBlock[hint] >= 0) {
        int ref = -1 - m_elemBlock[hint];
        for (;;) {
            const Cell& c = CellOf(ref);
            if (c.up < 0 || Holds(c, q, best)) break;
            ref = c.up;
        }
        it.ref = ref;
    }
    for (;;) {
        if (it.dist <= best) {
            if (it.ref < 0) {
                const Block& bl = m_blocks[-1 - it.ref];
                float d[kLanes];
                const unsigned near = LaneDistances<kWide>(bl, q, best, d);
                // Lanes farther than the best at the start stay farther
                // (the best only comes closer); the others in lane order.
                for (unsigned bits = near; bits; bits &= bits - 1) {
                    const int l = __builtin_ctz(bits);
                    if (d[l] < best || (bestIndex < 0 && d[l] == best)) {  // an infinite distance is one too
                        best = d[l];
                        bestIndex = bl.index[l];
                        atBest = 1;
                        onBest(bestIndex);
                    } else if (d[l] == best && bl.index[l] != bestIndex) {
                        ++atBest;
                    }
                }
            } else {
                const Node& nd = m_nodes[it.ref];
                // Squared distance to each box (0 inside): never more than to
                // anything in it. The children wanted are those not farther
                // than the best; unused slots hold inverted boxes and stay out.
                float dist[kWidth];
                unsigned wanted = BoxDistances<kWide>(nd, q, best, dist);
                // The nearest child is searched next; the others wait on the
                // stack and are dropped when the best has come closer.
                int nearest = -1;
                for (; wanted; wanted &= wanted - 1) {
                    const int c = __builtin_ctz(wanted);
                    if (nearest < 0) {
                        nearest = c;
                        continue;
                    }
                    int other = c;
                    if (dist[c] < dist[nearest]) {
                        other = nearest;
                        nearest = c;
                    }
                    if (sp == static_cast<int>(sizeof stack / sizeof stack[0]))
                        return m_tree ? m_tree->FindClosestElement(q, distanceSquared) : kUnsettled;
                    stack[sp++] = {dist[other], nd.child[other]};
                    Prefetch(nd.child[other]);
                }
                if (nearest >= 0) {
                    it = {dist[nearest], nd.child[nearest]};
                    Prefetch(it.ref);
                    continue;
                }
            }
        }
        if (sp == 0) break;
        it = stack[--sp];
    }
    if (bestIndex < 0) return -1;
    if (atBest > 1) {
        if (m_tree) return m_tree->FindClosestElement(q, distanceSquared);
        distanceSquared = best;  // the tie's distance
        return kUnsettled;
    }
    distanceSquared = best;
    return bestIndex;
}

template <typename Fn>
bool KSVOctreeNearest::ForEachInBox(const KSVVector3f& lo, const KSVVector3f& hi, Fn&& fn) const
{
    if (!m_built) return true;
    int stack[1024];
    int sp = 0;
    stack[sp++] = m_rootRef;
    while (sp > 0) {
        const int ref = stack[--sp];
        if (ref < 0) {
            // Unused lanes hold NaN and fail every test.
            const Block& bl = m_blocks[-1 - ref];
            for (int l = 0; l < kLanes; ++l)
                if (bl.x[l] >= lo.x && bl.x[l] <= hi.x && bl.y[l] >= lo.y && bl.y[l] <= hi.y && bl.z[l] >= lo.z &&
                    bl.z[l] <= hi.z)
                    fn(bl.index[l]);
            continue;
        }
        const Node& nd = m_nodes[ref];
        for (int c = 0; c < nd.count; ++c) {
            if (nd.loX[c] > hi.x || nd.hiX[c] < lo.x || nd.loY[c] > hi.y || nd.hiY[c] < lo.y || nd.loZ[c] > hi.z ||
                nd.hiZ[c] < lo.z)
                continue;
            if (sp == static_cast<int>(sizeof stack / sizeof stack[0])) return false;
            stack[sp++] = nd.child[c];
        }
    }
    return true;
}
