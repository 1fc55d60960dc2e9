// KSVOctree: read-only queries. Every piece of search state lives on the
// caller's stack, so one built octree can be queried from many threads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"
#include "ksvlib/foundation/KSVOctree_Keeper.h"
#include "ksvlib/foundation/KSVOctree_Region.h"

using namespace ksvoctree;

namespace {

// What the radius searches take, as RegionWalk asks it (KSVOctree_Region.h),
// each with the squared distance at and beyond which it takes nothing more.
//
// The plain search: elements strictly nearer than the radius. sqrt is
// correctly rounded and the radius is a float, so sqrt(d2) < radius implies
// d2 < radius^2 exactly (in double), and likewise for the farthest record
// once the keeper is full: most elements skip the sqrt.
struct NearSearch
{
    NearestKeeper<KSVOctree::m_struct_1xLONG_1xfloat>& keep;
    float radius;
    double r2;
    double bound2 = r2;

    bool Visit(int f, float d2)
    {
        if (double(d2) >= bound2) return true;
        const float d = std::sqrt(d2);
        if (d < radius) {
            keep.Offer({f, d});
            if (keep.Full()) bound2 = std::min(r2, double(keep.FarDist()) * keep.FarDist());
        }
        return true;
    }
    double BoundSq() const { return bound2; }
    int Taken() const { return keep.Held(); }
};

// The cone search: the squared distance below the radius squared in single
// precision, then the angle or the inner distance.
struct ConeSearch
{
    NearestKeeper<KSVOctree::m_struct_1xLONG_2xfloat>& keep;
    const KSVOctree& tree;
    KSVVector3f p, direction;
    float r2, maxAngle, innerDistance;
    double bound2 = r2;

    bool Visit(int f, float d2)
    {
        if (!(d2 < r2) || double(d2) >= bound2) return true;
        const float d = std::sqrt(d2);
        const KSVVector3f v = tree.elemPos[f] - p;
        float cosine = v.Dot(direction) / d;
        // Rounding can push the cosine of a unit direction just past +-1;
        // that must not turn the angle into NaN (which would admit the element).
        if (cosine > 1.0f && cosine < 1.00001f) cosine = 1.0f;
        if (cosine < -1.0f && cosine > -1.00001f) cosine = -1.0f;
        const float angle = std::acos(cosine);
        if (d <= innerDistance || angle < maxAngle || std::isnan(angle)) {
            keep.Offer({f, d, angle});
            if (keep.Full()) bound2 = std::min(double(r2), double(keep.FarDist()) * keep.FarDist());
        }
        return true;
    }
    double BoundSq() const { return bound2; }
    int Taken() const { return keep.Held(); }
};

// Counts elements strictly nearer than the radius, up to maxCount when above 0.
struct CountSearch
{
    float radius;
    double r2;
    int maxCount;
    int found = 0;

    bool Visit(int, float d2)
    {
        if (d2 < r2 && std::sqrt(d2) < radius) ++found;
        return !(maxCount > 0 && found >= maxCount);
    }
    double BoundSq() const { return r2; }
    int Taken() const { return found; }
};

}  // namespace

int KSVOctree::FindNeighbors(int element, float radius, unsigned char sort, int maxCount, m_struct_1xLONG_1xfloat* out,
                             int* count) const
{
    return FindNeighbors(element, radius, sort, maxCount, out, count, nullptr);
}

int KSVOctree::FindNeighbors(int element, float radius, unsigned char sort, int maxCount, m_struct_1xLONG_1xfloat* out,
                             int* count, WindowCache* cache) const
{
    if (!isBuilt || element < 0 || element >= numElements || !out || !count) return -1;
    const int capacity = maxCount < 0 ? *count : (maxCount < *count ? maxCount : *count);
    *count = 0;
    if (radius <= 0.0f || capacity <= 0) return 0;

    NearestKeeper<m_struct_1xLONG_1xfloat> keep(out, capacity);
    NearSearch search{keep, radius, static_cast<double>(radius) * radius};
    VisitRegion(*this, element, radius, search, cache);
    *count = keep.Held();
    if (sort && keep.Held() > 1)
        std::qsort(out, keep.Held(), sizeof(m_struct_1xLONG_1xfloat), qsortCompare_FindNeighbors_1xLONG_1xfloat);
    return keep.Held();
}

int KSVOctree::FindNeighbors(int element, const KSVVector3f& direction, float radius, float maxAngle,
                             float innerDistance, unsigned char sort, int maxCount, m_struct_1xLONG_2xfloat* out,
                             int* count) const
{
    if (!isBuilt || element < 0 || element >= numElements || !out || !count) return -1;
    const int capacity = maxCount < 0 ? *count : (maxCount < *count ? maxCount : *count);
    *count = 0;
    if (radius <= 0.0f || capacity <= 0) return 0;

    NearestKeeper<m_struct_1xLONG_2xfloat> keep(out, capacity);
    ConeSearch search{keep, *this, elemPos[element], direction, radius * radius, maxAngle, innerDistance};
    VisitRegion(*this, element, radius, search);
    *count = keep.Held();
    if (sort && keep.Held() > 1)
        std::qsort(out, keep.Held(), sizeof(m_struct_1xLONG_2xfloat), qsortCompare_FindNeighbors_1xLONG_2xfloat);
    return keep.Held();
}

int KSVOctree::GetNumNeighbors(int element, float radius, int maxCount) const
{
    if (!isBuilt || element < 0 || element >= numElements) return -1;
    if (radius <= 0.0f) return 0;
    CountSearch search{radius, static_cast<double>(radius) * radius, maxCount};
    VisitRegion(*this, element, radius, search);
    return search.found;
}

namespace {

inline uint8_t ChildIndexOfCell(const void* cell, bool isNode)
{
    return isNode ? static_cast<const KSVOctree::m_struct_Node*>(cell)->childIndex
                  : static_cast<const KSVOctree::m_struct_Leaf*>(cell)->childIndex;
}

// True when the subtree of `cell` holds `leaf` or comes before it in the
// depth-first order of children 0 to 7.
bool HoldsOrPrecedes(const KSVOctree& t, const void* cell, bool isNode, const KSVOctree::m_struct_Leaf* leaf)
{
    const int depth = isNode ? static_cast<const KSVOctree::m_struct_Node*>(cell)->depth : t.maxDepth;
    const void* x = leaf;
    bool xIsNode = false;
    for (int d = t.maxDepth; d > depth; --d) {
        x = KSVOctree::CellOf(x, xIsNode)->parent;
        xIsNode = true;
    }
    if (x == cell) return true;
    for (;;) {
        const KSVOctree::m_struct_Node* px = KSVOctree::CellOf(x, isNode)->parent;
        const KSVOctree::m_struct_Node* pc = KSVOctree::CellOf(cell, isNode)->parent;
        if (!px || !pc) return false;  // not in one tree
        if (px == pc) return ChildIndexOfCell(cell, isNode) < ChildIndexOfCell(x, isNode);
        x = px;
        cell = pc;
        isNode = true;
    }
}

// A cell at squared box distance bd can still hold the answer: something
// strictly nearer, or something as near that comes first depth-first.
inline bool Worth(const KSVOctree& t, const KSVOctree::m_struct_FindClosest& st, float bd, const void* cell,
                  bool isNode)
{
    if (bd < st.bestDistSq) return true;
    if (!(bd == st.bestDistSq) || !st.bestLeaf) return false;
    return HoldsOrPrecedes(t, cell, isNode, st.bestLeaf);
}

// The guess at distance 0 cannot be beaten: nothing is nearer, and it wins ties.
inline bool Settled(const KSVOctree::m_struct_FindClosest& st)
{
    return st.bestDistSq == 0.0f && st.bestIndex >= 0 && !st.bestLeaf;
}

// Children of n worth a look, nearest box first (ties in child order).
int SortedChildren(const KSVOctree& t, const KSVOctree::m_struct_Node* n, const KSVOctree::m_struct_FindClosest& st,
                   int skip, int* order, float* dist)
{
    const bool leafChildren = t.ChildrenAreLeaves(n->depth);
    int count = 0;
    for (int c = 0; c < 8; ++c) {
        if (c == skip || !n->children[c]) continue;
        KSVVector3f lo, hi;
        if (st.looseBoxes)
            ChildHeldBox(t, n, c, lo, hi);
        else
            ChildBox(n, c, lo, hi);
        const float d = BoxDistSq(st.position, lo, hi);
        if (!Worth(t, st, d, n->children[c], !leafChildren)) continue;
        int j = count++;
        for (; j > 0 && d < dist[j - 1]; --j) {
            dist[j] = dist[j - 1];
            order[j] = order[j - 1];
        }
        dist[j] = d;
        order[j] = c;
        // The caller reads each worthy child next: start the loads now.
        const KSVOctree::m_struct_Cell* ch = KSVOctree::CellOf(n->children[c], !leafChildren);
        __builtin_prefetch(&ch->elemList);
        __builtin_prefetch(&ch->numElem);
        if (!leafChildren) {
            const KSVOctree::m_struct_Node* cn = static_cast<const KSVOctree::m_struct_Node*>(n->children[c]);
            __builtin_prefetch(&cn->center);
            __builtin_prefetch(&cn->children[0]);
            __builtin_prefetch(&cn->children[7]);
            __builtin_prefetch(&cn->boxMax);
        }
    }
    return count;
}

}  // namespace

int KSVOctree::FindClosestElement(const KSVVector3f& position, float& distanceSquared) const
{
    if (!isBuilt || !root) return -1;
    if (std::isnan(position.x) || std::isnan(position.y) || std::isnan(position.z)) return -1;

    // Greedy descent to a leaf for a first guess. Any finite or infinite
    // distance qualifies (a far-away query still has a closest element); a
    // query that is not a number finds nothing. A child's element count is
    // read only once its distance makes it a candidate.
    const m_struct_Node* node = root;
    const m_struct_Leaf* leaf = nullptr;
    while (!leaf) {
        const bool leafChildren = ChildrenAreLeaves(node->depth);
        const void* next = nullptr;
        float best = 0.0f;
        for (int c = 0; c < 8; ++c) {
            const void* chPtr = node->children[c];
            if (!chPtr) continue;
            float d;
            if (leafChildren) {
                const m_struct_Cell* ch = CellOf(chPtr, false);
                if (ch->numElem <= 0) continue;
                const float h = 0.5f * leafSize;
                d = BoxDistSq(position, {ch->center.x - h, ch->center.y - h, ch->center.z - h},
                              {ch->center.x + h, ch->center.y + h, ch->center.z + h});
            } else {
                KSVVector3f lo, hi;
                ChildBox(node, c, lo, hi);
                d = BoxDistSq(position, lo, hi);
            }
            if (std::isnan(d)) continue;
            if (d != 0.0f && next && !(d < best)) continue;
            if (!leafChildren) {
                // The next round reads these lines of the node it enters:
                // request them together with its element count.
                const m_struct_Node* n = static_cast<const m_struct_Node*>(chPtr);
                __builtin_prefetch(&n->center);
                __builtin_prefetch(&n->children[0]);
                __builtin_prefetch(&n->children[7]);
                __builtin_prefetch(&n->boxMax);
                if (n->numElem <= 0) continue;
            }
            next = chPtr;
            best = d;
            if (d == 0.0f) break;
        }
        if (!next) return -1;
        if (leafChildren)
            leaf = static_cast<const m_struct_Leaf*>(next);
        else
            node = static_cast<const m_struct_Node*>(next);
    }

    // The first element of that leaf is the guess; an element whose position
    // is not a number cannot be one (its distance would stop every pruning).
    // The rest of the leaf tightens the bound before any other cell is read.
    m_struct_FindClosest state;
    state.position = position;
    state.bestIndex = -1;
    state.bestDistSq = std::numeric_limits<float>::infinity();
    state.bestLeaf = nullptr;
    state.bestPos = -1;
    state.doneLeaf = leaf;
    state.looseBoxes = !(double(leafSize) > 4.0 * gridSlack) || ElementsPastRoot(*this);
    int j = 0;
    for (; j < leaf->numElem; ++j) {
        const float d = DistSq(position, elemPos[leaf->elemList[j]]);
        if (std::isnan(d)) continue;
        state.bestIndex = leaf->elemList[j];
        state.bestDistSq = d;
        break;
    }
    for (++j; j < leaf->numElem; ++j) {
        const float d = DistSq(position, elemPos[leaf->elemList[j]]);
        if (d < state.bestDistSq) {
            state.bestIndex = leaf->elemList[j];
            state.bestDistSq = d;
            state.bestLeaf = leaf;
            state.bestPos = j;
        }
    }

    // Branch and bound outwards from the leaf: at each ancestor, search its
    // other children nearest first. Every element outside a cell lies beyond
    // one of its faces (the build splits at the ancestors' centre planes), so
    // once the nearest face is strictly farther than the best, nothing outside
    // can win, not even on a tie. Boxes that do not nest (looseBoxes) give no
    // such face: the walk goes on to the root, passing over what the boxes
    // put beyond the best.
    const void* cell = leaf;
    bool cellIsNode = false;
    const m_struct_Node* parent = leaf->parent;
    while (parent && !Settled(state)) {
        const int self = ChildIndexOfCell(cell, cellIsNode);
        if (!state.looseBoxes) {
            KSVVector3f lo, hi;
            ChildBox(parent, self, lo, hi);
            float gap = position.x - lo.x;
            for (const float g : {hi.x - position.x, position.y - lo.y, hi.y - position.y, position.z - lo.z,
                                  hi.z - position.z})
                gap = g < gap ? g : gap;
            if (gap > 0.0f && gap * gap > state.bestDistSq) break;
        }

        int order[8];
        float dist[8];
        const int count = SortedChildren(*this, parent, state, self, order, dist);
        const bool leafChildren = ChildrenAreLeaves(parent->depth);
        for (int k = 0; k < count && !Settled(state); ++k) {
            const void* ch = parent->children[order[k]];
            if (k > 0 && !Worth(*this, state, dist[k], ch, !leafChildren)) continue;
            FindClosestElementRecursive(ch, state, leafChildren ? 0 : 1);
        }
        cell = parent;
        cellIsNode = true;
        parent = parent->parent;
    }
    if (state.bestIndex < 0) return -1;
    distanceSquared = state.bestDistSq;
    return state.bestIndex;
}

bool KSVOctree::DescentKeptWithin(const KSVVector3f& position, const KSVVector3f& lo, const KSVVector3f& hi) const
{
    if (!isBuilt || !root) return false;
    if (std::isnan(position.x) || std::isnan(position.y) || std::isnan(position.z)) return false;
    // Every element a cell can hold lies in the box its parent's centre
    // planes cut out (ChildBox), whether or not this tree made the cell.
    auto inside = [&](const m_struct_Node* n, int c) {
        KSVVector3f a, b;
        ChildBox(n, c, a, b);
        return a.x >= lo.x && a.y >= lo.y && a.z >= lo.z && b.x <= hi.x && b.y <= hi.y && b.z <= hi.z;
    };
    const m_struct_Node* node = root;
    for (;;) {
        // The distances and the choice as the descent makes them.
        const bool leafChildren = ChildrenAreLeaves(node->depth);
        float dist[8];
        bool held[8];
        for (int c = 0; c < 8; ++c) {
            const void* chPtr = node->children[c];
            if (leafChildren) {
                // A leaf's centre as the build places it, where this tree made none.
                const KSVVector3f& pc = node->center;
                const float hc = 0.5f * sizeTable[maxDepth];
                KSVVector3f ctr = {(c & 1) ? pc.x + hc : pc.x - hc, (c & 2) ? pc.y + hc : pc.y - hc,
                                   (c & 4) ? pc.z + hc : pc.z - hc};
                if (chPtr) ctr = CellOf(chPtr, false)->center;
                const float h = 0.5f * leafSize;
                dist[c] = BoxDistSq(position, {ctr.x - h, ctr.y - h, ctr.z - h}, {ctr.x + h, ctr.y + h, ctr.z + h});
            } else {
                KSVVector3f a, b;
                ChildBox(node, c, a, b);
                dist[c] = BoxDistSq(position, a, b);
            }
            held[c] = chPtr && CellOf(chPtr, !leafChildren)->numElem > 0;
        }
        int next = -1;
        for (int c = 0; c < 8; ++c) {
            if (!held[c] || std::isnan(dist[c])) continue;
            if (dist[c] != 0.0f && next >= 0 && !(dist[c] < dist[next])) continue;
            next = c;
            if (dist[c] == 0.0f) break;
        }
        // A child empty here that would have been taken instead of `next`,
        // had it held an element, must lie inside the box.
        for (int c = 0; c < 8; ++c) {
            if (held[c] || std::isnan(dist[c])) continue;
            bool first = next < 0;
            if (!first) {
                const float d = dist[c], dn = dist[next];
                first = dn == 0.0f ? (d == 0.0f && c < next) : (d == 0.0f || d < dn || (d == dn && c < next));
            }
            if (first && !inside(node, c)) return false;
        }
        if (next < 0) return false;
        if (inside(node, next)) return true;
        if (leafChildren) return false;
        node = static_cast<const m_struct_Node*>(node->children[next]);
    }
}

// Searches a cell its caller found worth a look: a leaf's elements, or a
// node's children nearest first, each checked again against the bound as it
// tightens.
void KSVOctree::FindClosestElementRecursive(const void* cellPtr, m_struct_FindClosest& state, uint8_t isNode) const
{
    if (!cellPtr || Settled(state)) return;
    const m_struct_Cell* cell = CellOf(cellPtr, isNode);
    if (cell->numElem <= 0) return;
    if (isNode) {
        const m_struct_Node* n = static_cast<const m_struct_Node*>(cellPtr);
        int order[8];
        float dist[8];
        const int count = SortedChildren(*this, n, state, -1, order, dist);
        const bool leafChildren = ChildrenAreLeaves(n->depth);
        for (int k = 0; k < count && !Settled(state); ++k) {
            const void* ch = n->children[order[k]];
            if (k > 0 && !Worth(*this, state, dist[k], ch, !leafChildren)) continue;
            FindClosestElementRecursive(ch, state, leafChildren ? 0 : 1);
        }
        return;
    }
    const m_struct_Leaf* leaf = static_cast<const m_struct_Leaf*>(cellPtr);
    if (leaf == state.doneLeaf) return;
    for (int j = 0; j < cell->numElem; ++j) {
        const int e = cell->elemList[j];
        const float d = DistSq(state.position, elemPos[e]);
        if (d < state.bestDistSq ||
            (d == state.bestDistSq && state.bestLeaf &&
             (leaf == state.bestLeaf ? j < state.bestPos : HoldsOrPrecedes(*this, leaf, false, state.bestLeaf)))) {
            state.bestDistSq = d;
            state.bestIndex = e;
            state.bestLeaf = leaf;
            state.bestPos = j;
        }
    }
}

void KSVOctree::FindNodesAndLeavesFromAngularSize(int element, float accuracy, float minDistance, float radiusScale,
                                                  const void** output, int capacity, int* numFarNodes,
                                                  int* numFarLeaves, int* numNearLeaves) const
{
    *numFarNodes = 0;
    *numFarLeaves = 0;
    *numNearLeaves = 0;
    m_struct_FindFromAngularSize state;
    state.element = element;
    state.maxAngle = (1.0f - accuracy) * 0.7853982f;
    state.minDistSq = minDistance * minDistance;
    state.radiusScale = (radiusScale > 0.0f && elemRadius) ? radiusScale : 0.0f;
    state.output = output;
    state.capacity = capacity;
    state.numFarNodes = numFarNodes;
    state.numFarLeaves = numFarLeaves;
    state.numNearLeaves = numNearLeaves;
    state.full = 0;
    FindNodesAndLeavesFromAngularSizeRecursive(root, state, 1, 1);
}

void KSVOctree::FindNodesAndLeavesFromAngularSizeRecursive(const void* cellPtr, m_struct_FindFromAngularSize& st,
                                                           uint8_t isNode, uint8_t onPath) const
{
    if (!cellPtr || st.full) return;
    const m_struct_Cell* cell = CellOf(cellPtr, isNode);
    if (cellPtr != root && cell->numElem <= 0) return;
    const m_struct_Leaf* ownLeaf = elemLeaf[st.element];

    auto store = [&](int group) {  // 0 far node, 1 far leaf, 2 near leaf
        int& fn = *st.numFarNodes;
        int& fl = *st.numFarLeaves;
        int& nl = *st.numNearLeaves;
        if (group == 0) {
            if (fl > 0) st.output[fn + fl] = st.output[fn];
            st.output[fn++] = cellPtr;
        } else if (group == 1) {
            st.output[fn + fl++] = cellPtr;
        } else {
            st.output[st.capacity - 1 - nl++] = cellPtr;
        }
        if (fn + fl + nl >= st.capacity) st.full = 1;
    };
    auto open = [&](uint8_t childOnPath) {
        const m_struct_Node* n = static_cast<const m_struct_Node*>(cellPtr);
        const uint8_t childKind = ChildrenAreLeaves(n->depth) ? 0 : 1;
        for (int c = 0; c < 8 && !st.full; ++c)
            FindNodesAndLeavesFromAngularSizeRecursive(n->children[c], st, childKind, childOnPath);
    };

    if (!isNode && cellPtr == ownLeaf) {
        store(2);
        return;
    }
    if (isNode) {
        bool ancestor = cellPtr == root;
        if (!ancestor && onPath) {
            for (const m_struct_Node* a = ownLeaf ? ownLeaf->parent : nullptr; a; a = a->parent) {
                if (a == cellPtr) {
                    ancestor = true;
                    break;
                }
            }
        }
        if (ancestor) {
            open(1);
            return;
        }
    }

    const float s = isNode ? sizeTable[static_cast<const m_struct_Node*>(cellPtr)->depth] : leafSize;
    const float d2 = DistSq(cell->center, elemPos[st.element]);
    float reach = 0.0f;
    if (st.radiusScale > 0.0f && cell->largestRadiusPos >= 0 && cell->elemList)
        reach = elemRadius[cell->elemList[cell->largestRadiusPos]];
    const float nearEdge = st.radiusScale * reach + s;
    const bool accepted = d2 > st.minDistSq && d2 > nearEdge * nearEdge &&
                          std::atan(0.5 * s / std::sqrt(static_cast<double>(d2))) <= st.maxAngle;
    if (accepted)
        store(isNode ? 0 : 1);
    else if (isNode)
        open(0);
    else
        store(2);
}

bool KSVOctree::GetMassAndCenterOfMass(const void* cellPtr, unsigned char isNode, KSVVector3f& centerOfMass,
                                       float& mass) const
{
    if (!isBuilt || !cellPtr) return false;
    const m_struct_Cell* cell = CellOf(cellPtr, isNode);  // same address for both kinds
    centerOfMass = cell->center;
    mass = cell->mass;
    if (!elemMass || !cell->massValid) return false;
    if (cell->mass != 0.0f) {
        centerOfMass.x += cell->comOffset.x.ToFloat();
        centerOfMass.y += cell->comOffset.y.ToFloat();
        centerOfMass.z += cell->comOffset.z.ToFloat();
    }
    return true;
}

const void* KSVOctree::FindNeighborNodeLeaf(const void* cellPtr, unsigned char isNode, int code) const
{
    if (!cellPtr) return nullptr;
    const m_struct_Cell* cell = CellOf(cellPtr, isNode);
    const int depth = isNode ? static_cast<const m_struct_Node*>(cellPtr)->depth : maxDepth;
    const KSVVector3f q = StepPoint(cell->center, code, sizeTable[depth]);
    return LocateSameDepth(cell->parent, q, depth);
}

int KSVOctree::qsortCompare_FindNeighbors_1xLONG_1xfloat(const void* a, const void* b)
{
    const float da = static_cast<const m_struct_1xLONG_1xfloat*>(a)->distance;
    const float db = static_cast<const m_struct_1xLONG_1xfloat*>(b)->distance;
    return da < db ? -1 : (db < da ? 1 : 0);
}

int KSVOctree::qsortCompare_FindNeighbors_1xLONG_2xfloat(const void* a, const void* b)
{
    const float da = static_cast<const m_struct_1xLONG_2xfloat*>(a)->distance;
    const float db = static_cast<const m_struct_1xLONG_2xfloat*>(b)->distance;
    return da < db ? -1 : (db < da ? 1 : 0);
}
