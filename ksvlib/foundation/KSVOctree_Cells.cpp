// KSVOctree: cell creation, insertion, neighbour links, element lists,
// masses, the leaves array and the radius lists.
#include <cmath>
#include <cstdlib>
#include <new>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"

using namespace ksvoctree;

// Finds what a lone block of `bytes` would really cost by allocating one with calloc, asking
// ksvmem::RealSize for its size and freeing it again. When RealSize reports 0 or less, the
// requested size itself is the charge. CellCharge runs this once per cell type.
int64_t ksvoctree::BlockCharge(size_t bytes)
{
    void* probe = std::calloc(1, bytes);
    const int64_t charge = static_cast<int64_t>(ksvmem::RealSize(probe));
    std::free(probe);
    return charge > 0 ? charge : static_cast<int64_t>(bytes);
}

// Returns 0 when the cell exists or was made, 10 when memory is refused or runs out, and 190 when
// the tree is not built. With `mt` the charge goes to the thread's record and the counts to `mt`.
int KSVOctree::CreateAndInitNewNodeOrLeaf(m_struct_Node* parent, uint8_t childIndex, m_struct_mtData_Build* mt)
{
    if (!isBuilt) return 190;
    KSVMemory& rec = (mt && mt->memory) ? *mt->memory : memory;
    // The pool is made on first use and is shared by every later cell.
    if (!cellPool) {
        cellPool = new (std::nothrow) CellPool();
        if (!cellPool) return 10;
    }

    if (!parent) {
        // A second root request leaves the existing root alone and still reports success.
        if (root) return 0;
        // Alone in its chunk: freeing everything below the root frees all others.
        if (!ksvmem::Reserve(rec, sizeof(m_struct_Node))) return 10;
        m_struct_Node* node = static_cast<m_struct_Node*>(cellPool->NewAlone(sizeof(m_struct_Node)));
        if (!node) return 10;
        if (rec.track) {
            rec.currentBytes += CellCharge<m_struct_Node>();
            if (rec.currentBytes > rec.peakBytes) rec.peakBytes = rec.currentBytes;
        }
        // The root cube is its centre plus or minus half of rootSize on each axis. Its children's
        // boxes are cut from these bounds by InitNode.
        const float h = 0.5f * rootSize;
        node->center = center;
        node->largestRadiusPos = -1;
        node->boxMin = {center.x - h, center.y - h, center.z - h};
        node->boxMax = {center.x + h, center.y + h, center.z + h};
        // 255 lies outside the child indices 0..7, since the root sits in no parent slot.
        node->childIndex = 255;
        node->depth = 0;
        root = node;
        ++(mt ? mt->numNodes : numNodes);
        return 0;
    }

    if (parent->children[childIndex]) return 0;
    // ThreadPool finds the pool from where `mt` lies among the thread records. A record outside
    // them yields null, which is reported as out of memory.
    CellPool* pool = mt ? cellPool->ThreadPool(mt) : cellPool;
    if (!pool) return 10;
    const int childDepth = parent->depth + 1;
    // sizeTable[childDepth] is the child's edge, and InitNode moves the parent's centre by half of
    // it. For a child edge of 4, a parent centred at 0 gives child centres at -2 or +2.
    const float h = 0.5f * sizeTable[childDepth];
    // Cells at maxDepth are made as leaves and all shallower cells as nodes.
    if (childDepth >= maxDepth) {
        m_struct_Leaf* leaf = NewCell<m_struct_Leaf>(rec, *pool);
        if (!leaf) return 10;
        InitLeaf(leaf, parent, childIndex, h);
        ++(mt ? mt->numLeaves : numLeaves);
        return 0;
    }
    m_struct_Node* node = NewCell<m_struct_Node>(rec, *pool);
    if (!node) return 10;
    InitNode(node, parent, childIndex, h, childDepth);
    ++(mt ? mt->numNodes : numNodes);
    return 0;
}

// Walks down from `node`, picking the child by ChildIndexOf and making any missing child, until it
// reaches a node whose children are leaves. That leaf is then recorded as the element's leaf. A
// point on a centre plane goes to the + side.
int KSVOctree::InsertElementIntoOctree(m_struct_Node* node, int element, m_struct_mtData_Build* mt)
{
    const KSVVector3f& p = elemPos[element];
    while (isBuilt) {
        const uint8_t c = ChildIndexOf(p, node->center);
        if (!node->children[c]) {
            const int code = CreateAndInitNewNodeOrLeaf(node, c, mt);
            if (code) return code;
        }
        if (ChildrenAreLeaves(node->depth)) {
            elemLeaf[element] = static_cast<m_struct_Leaf*>(node->children[c]);
            return 0;
        }
        node = static_cast<m_struct_Node*>(node->children[c]);
    }
    return 190;
}

int KSVOctree::CreateNodesForDepthMin(m_struct_Node* node, int* counter)
{
    if (node->depth >= minDepth) return 0;
    // For minDepth 2 the array has 1 << 6 = 64 slots. The counter keeps counting past that, so the
    // caller can detect an overflow.
    const int numDepthMin = 1 << (3 * minDepth);
    for (uint8_t c = 0; c < 8; ++c) {
        const int code = CreateAndInitNewNodeOrLeaf(node, c, nullptr);
        if (code) return code;
        m_struct_Node* child = static_cast<m_struct_Node*>(node->children[c]);
        // Cells at minDepth are stored depth-first, in child-index order, and their subtrees are
        // not made here.
        if (minDepth == node->depth + 1) {
            if (*counter < numDepthMin) depthMinCells[*counter] = child;
            ++*counter;
        } else {
            const int sub = CreateNodesForDepthMin(child, counter);
            if (sub) return sub;
        }
    }
    return 0;
}

int KSVOctree::CreateAndInitNewNodesAndLeavesForVolume(m_struct_Node* node, const KSVVector3f& low,
                                                       const KSVVector3f& high, m_struct_mtData_Build* mt)
{
    if (!isBuilt) return 190;
    const bool leafChildren = ChildrenAreLeaves(node->depth);
    // The mask holds one bit per child strictly overlapped by the box. `m &= m - 1` clears the
    // lowest set bit after ctz has taken its index, so for m = 0x0A children 1 and 3 are visited.
    for (unsigned m = VolumeMask(node->center, sizeTable[node->depth + 1], low, high); m; m &= m - 1) {
        const uint8_t c = static_cast<uint8_t>(__builtin_ctz(m));
        if (!node->children[c]) {
            const int code = CreateAndInitNewNodeOrLeaf(node, c, mt);
            if (code) return code;
        }
        if (!leafChildren) {
            const int code =
                CreateAndInitNewNodesAndLeavesForVolume(static_cast<m_struct_Node*>(node->children[c]), low, high, mt);
            if (code) return code;
        }
    }
    return 0;
}

void KSVOctree::SetNeighborPointersNodeLeaf(void* cellPtr, uint8_t isNode)
{
    if (!isBuilt || !cellPtr) return;
    m_struct_Cell* cell = CellOf(cellPtr, isNode);
    const int depth = isNode ? static_cast<m_struct_Node*>(cellPtr)->depth : maxDepth;
    const float s = sizeTable[depth];
    // Only cells at minDepth + 2 or deeper write themselves into the found cell's slot 25 - k.
    // Shallower cells fill only their own slots.
    const bool backLinks = depth >= minDepth + 2;
    for (int k = 0; k < 26; ++k) {
        // Slots that are already set, whether by a back link or an earlier pass, are skipped
        // without a lookup.
        if (LoadSlot(cell->neighbors[k])) continue;
        const KSVVector3f q = StepPoint(cell->center, m_arrayOfNeighborIDs[k], s);
        // The step is one cell edge from the centre. The search climbs from the parent to an
        // ancestor that strictly holds the point and then descends to the same depth.
        void* found = LocateSameDepth(cell->parent, q, depth);
        // At cell edges below float resolution the step can land on the cell itself.
        if (!found || found == cellPtr) continue;
        StoreSlot(cell->neighbors[k], found);
        if (backLinks) StoreSlot(CellOf(found, isNode)->neighbors[25 - k], cellPtr);
    }
}

void KSVOctree::SetNeighborPointersBranch(m_struct_Node* node)
{
    if (!isBuilt || !node) return;
    SetNeighborPointersNodeLeaf(node, 1);
    const bool leafChildren = ChildrenAreLeaves(node->depth);
    for (int c = 0; c < 8; ++c) {
        // Null children are fine here, since both calls return at once on null.
        if (leafChildren)
            SetNeighborPointersNodeLeaf(node->children[c], 0);
        else
            SetNeighborPointersBranch(static_cast<m_struct_Node*>(node->children[c]));
    }
}

void KSVOctree::FillElementLists(m_struct_Node* node)
{
    if (!node) return;
    // At the root the level-0 list is all elements in index order. Each level's list permutes
    // every element so that each cell owns a contiguous slice.
    if (node == root) {
        int* list = levelLists[0];
        if (!list) return;
        int largest = -1;
        for (int i = 0; i < numElements; ++i) {
            list[i] = i;
            if (elemRadius && (largest < 0 || elemRadius[i] > elemRadius[largest])) largest = i;
        }
        node->elemList = list;
        node->numElem = numElements;
        node->largestRadiusPos = largest;
    }

    const int childDepth = node->depth + 1;
    int* below = childDepth <= maxDepth ? levelLists[childDepth] : nullptr;
    if (!below || !node->elemList) return;
    const bool leafChildren = ChildrenAreLeaves(node->depth);

    // Stable counting sort of the node's slice into the children's slices,
    // which occupy the same offsets one level down.
    m_struct_Cell* child[8];
    int counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    bool any = false;
    for (int c = 0; c < 8; ++c) {
        child[c] = node->children[c] ? CellOf(node->children[c], !leafChildren) : nullptr;
        if (child[c]) {
            child[c]->numElem = 0;
            child[c]->largestRadiusPos = -1;
            any = true;
        }
    }
    if (!any) return;
    if (below == levelLists[node->depth]) {
        // A level that shares its parent level's list: the one child holds
        // the node's elements at the same places (see DeeperLists).
        for (int c = 0; c < 8; ++c) {
            if (!child[c]) continue;
            child[c]->elemList = node->elemList;
            child[c]->numElem = node->numElem;
            child[c]->largestRadiusPos = node->largestRadiusPos;
            if (!leafChildren) FillElementLists(static_cast<m_struct_Node*>(node->children[c]));
        }
        return;
    }
    const KSVVector3f nc = node->center;
    const int* list = node->elemList;
    const int n = node->numElem;
    for (int j = 0; j < n; ++j) ++counts[ChildIndexOf(elemPos[list[j]], nc)];
    // The node's offset within its own level is also where its children's slices begin one level
    // down. For example, at offset 100 with 3 elements for child 0 and 5 for child 2, their slices
    // are 100..102 and 103..107.
    int offset = static_cast<int>(node->elemList - levelLists[node->depth]);
    for (int c = 0; c < 8; ++c) {
        if (!child[c]) continue;
        child[c]->elemList = below + offset;
        offset += counts[c];
    }
    for (int j = 0; j < n; ++j) {
        const int e = list[j];
        m_struct_Cell* cc = child[ChildIndexOf(elemPos[e], nc)];
        if (!cc) continue;
        const int pos = cc->numElem++;
        cc->elemList[pos] = e;
        // largestRadiusPos is a position within the cell's slice, not an element index. On equal
        // radii the first element is kept.
        if (elemRadius && (cc->largestRadiusPos < 0 || elemRadius[e] > elemRadius[cc->elemList[cc->largestRadiusPos]]))
            cc->largestRadiusPos = pos;
    }
    if (leafChildren) return;
    for (int c = 0; c < 8; ++c)
        if (child[c]) FillElementLists(static_cast<m_struct_Node*>(node->children[c]));
}

void KSVOctree::CalculateMassesAndCentersOfMasses(void* cellPtr, uint8_t recursive)
{
    if (!cellPtr) return;
    // The `recursive` flag also tells whether cellPtr is a node.
    m_struct_Cell* cell = CellOf(cellPtr, recursive);
    if (cell->massValid) return;
    double sum = 0.0, weight = 0.0, ax = 0.0, ay = 0.0, az = 0.0;
    const KSVVector3f cc = cell->center;
    if (recursive) {
        m_struct_Node* node = static_cast<m_struct_Node*>(cellPtr);
        const bool leafChildren = ChildrenAreLeaves(node->depth);
        for (int c = 0; c < 8; ++c) {
            void* chPtr = node->children[c];
            if (!chPtr) continue;
            m_struct_Cell* ch = CellOf(chPtr, !leafChildren);
            if (!ch->massValid) CalculateMassesAndCentersOfMasses(chPtr, leafChildren ? 0 : 1);
            const float m = ch->mass;
            // Mass is a signed sum, while the centre-of-mass offset is weighted by magnitude. For
            // masses -1 at x 0 and 3 at x 4, the mass is 2 and the offset x is (0 + 12) / 4 = 3.
            if (m == 0.0f) continue;
            const double w = std::fabs(static_cast<double>(m));
            sum += m;
            weight += w;
            ax += static_cast<double>(ch->center.x + ch->comOffset.x.ToFloat() - cc.x) * w;
            ay += static_cast<double>(ch->center.y + ch->comOffset.y.ToFloat() - cc.y) * w;
            az += static_cast<double>(ch->center.z + ch->comOffset.z.ToFloat() - cc.z) * w;
        }
    } else if (elemMass) {
        for (int j = 0; j < cell->numElem; ++j) {
            const int e = cell->elemList[j];
            const float m = elemMass[e];
            if (m == 0.0f) continue;
            const double w = std::fabs(static_cast<double>(m));
            sum += m;
            weight += w;
            ax += static_cast<double>(elemPos[e].x - cc.x) * w;
            ay += static_cast<double>(elemPos[e].y - cc.y) * w;
            az += static_cast<double>(elemPos[e].z - cc.z) * w;
        }
    }
    // When every mass is zero, the cell's mass and offset stay as they were, which is zero from
    // the allocation.
    if (weight > 0.0) {
        cell->mass = static_cast<float>(sum);
        cell->comOffset = {KSVHalf(static_cast<float>(ax / weight)), KSVHalf(static_cast<float>(ay / weight)),
                           KSVHalf(static_cast<float>(az / weight))};
    }
    // massValid makes each later call return at once, so a subtree is summed only once.
    cell->massValid = 1;
}

void KSVOctree::FillArrayOfLeaves(m_struct_Node* node, int* counter)
{
    if (ChildrenAreLeaves(node->depth)) {
        for (int c = 0; c < 8; ++c) {
            if (!node->children[c]) continue;
            // Leaves are stored depth-first, in child-index order. Any leaves past numLeaves are
            // counted but not stored.
            if (*counter < numLeaves) leaves[*counter] = static_cast<m_struct_Leaf*>(node->children[c]);
            ++*counter;
        }
        return;
    }
    for (int c = 0; c < 8; ++c)
        if (node->children[c]) FillArrayOfLeaves(static_cast<m_struct_Node*>(node->children[c]), counter);
}

void KSVOctree::FillElementWithRadiusLists_recursive_unsecure(m_struct_Node* node, int element, const float* box)
{
    if (ChildrenAreLeaves(node->depth)) {
        const KSVVector3f lo = {box[0], box[1], box[2]}, hi = {box[3], box[4], box[5]};
        for (unsigned m = VolumeMask(node->center, leafSize, lo, hi); m; m &= m - 1) {
            m_struct_Leaf* leaf = static_cast<m_struct_Leaf*>(node->children[__builtin_ctz(m)]);
            if (!leaf) continue;
            // Without an offset the call only counts how many boxes reach each leaf. With an
            // offset, radiusListCount serves as the write cursor into the leaf's list.
            if (leaf->radiusListOffset >= 0)
                radiusListStorage[leaf->radiusListOffset + leaf->radiusListCount] = element;
            ++leaf->radiusListCount;
        }
        return;
    }
    for (int c = 0; c < 8; ++c) {
        m_struct_Node* child = static_cast<m_struct_Node*>(node->children[c]);
        if (!child) continue;
        // Child nodes are pruned by strict overlap with their stored boxes, while leaf children
        // are tested through VolumeMask with leafSize.
        if (box[0] < child->boxMax.x && child->boxMin.x < box[3] && box[1] < child->boxMax.y &&
            child->boxMin.y < box[4] && box[2] < child->boxMax.z && child->boxMin.z < box[5])
            FillElementWithRadiusLists_recursive_unsecure(child, element, box);
    }
}
