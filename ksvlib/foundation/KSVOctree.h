#pragma once
// Spatial index over an opaque element array. The tree never looks at the
// elements itself: positions (and optionally one radius and one mass per
// element) are copied once through callbacks, then cubic cells are built over
// their bounding cube. Cells down to the minimum depth always exist, so the
// insertion can run on several threads in disjoint subtrees.
//
// Nodes are cells above the leaf depth, leaves the cells at the leaf depth.
// Both start with the same fields (m_struct_Cell); code that walks neighbours
// or masses carries an untyped cell pointer and a flag telling which kind it is.
//
// Queries only read the tree: any number of threads may query one built
// octree, as long as nobody builds or clears it meanwhile.
#include <cstdint>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVVector.h"

namespace ksvoctree {
class CellPool;
struct ListPositions;
class WindowCache;
}

// Progress of long operations: the caller's user pointer and a percentage.
typedef void (*ksv_callback_progress)(void* user, double percent);

class KSVOctree
{
public:
    typedef void (*m_callback_getElementPosition)(const void* elements, int index, const void* user, KSVVector3f& out);
    typedef void (*m_callback_getElementFloat)(const void* elements, int index, const void* user, float& out);

    struct m_struct_Node;

    // Leading fields shared by nodes and leaves.
    struct m_struct_Cell
    {
        KSVVector3f center;
        m_struct_Node* parent;      // null for the root
        void* neighbors[26];        // same-depth cells, see m_arrayOfNeighborIDs
        int* elemList;              // slice of the cell's level list, or null
        int numElem;
        int largestRadiusPos;       // position in elemList of the largest radius, -1: none
        uint8_t massValid;
        KSVVector3h comOffset;      // centre of mass minus centre
        float mass;
    };

    struct m_struct_Node : m_struct_Cell
    {
        void* children[8];          // leaves when depth + 1 == maxDepth, else nodes
        KSVVector3f boxMin, boxMax;
        uint8_t childIndex;         // bit 0: +x, bit 1: +y, bit 2: +z; 255 for the root
        uint8_t depth;
    };

    struct m_struct_Leaf : m_struct_Cell
    {
        int radiusListOffset;       // into radiusListStorage; -1: no list
        int radiusListCount;
        uint8_t childIndex;
    };

    // Per-thread record of the parallel insertion.
    struct m_struct_mtData_Build
    {
        int result;
        int numNodes;
        int numLeaves;
        KSVMemory* memory;
    };

    struct m_struct_1xLONG_1xfloat
    {
        int index;
        float distance;
    };

    struct m_struct_1xLONG_2xfloat
    {
        int index;
        float distance;
        float angle;
    };

    struct m_struct_FindClosest
    {
        KSVVector3f position;
        int bestIndex;
        float bestDistSq;
        // Equal distances keep the first guess; after it the element met first
        // depth-first (children 0 to 7, list order) wins, whatever order the
        // search visits cells in.
        const m_struct_Leaf* bestLeaf;  // leaf of the best; null while the guess (or nothing) is best
        int bestPos;                    // the best's position in bestLeaf's list
        const m_struct_Leaf* doneLeaf;  // leaf searched in full before the walk
        // The cells' boxes may not nest (centres rounded off the grid) or
        // may fall short of elements past the root's faces: boxes are taken
        // as HeldBox makes them and the walk outwards goes up to the root.
        bool looseBoxes;
    };

    struct m_struct_FindFromAngularSize
    {
        int element;
        float maxAngle;
        float minDistSq;
        float radiusScale;
        const void** output;
        int capacity;
        int* numFarNodes;
        int* numFarLeaves;
        int* numNearLeaves;
        uint8_t full;
    };

    // Neighbour directions: bits 11-8 x, 7-4 y, 3-0 z; 0xA one cell down,
    // 0xB one cell up, 0 no step. Entry 25 - k is the opposite of entry k.
    static constexpr int m_arrayOfNeighborIDs[26] = {0xAAA, 0x0AA, 0xBAA, 0xA0A, 0x00A, 0xB0A, 0xABA, 0x0BA, 0xBBA,
                                                     0xAA0, 0x0A0, 0xBA0, 0xA00, 0xB00, 0xAB0, 0x0B0, 0xBB0, 0xAAB,
                                                     0x0AB, 0xBAB, 0xA0B, 0x00B, 0xB0B, 0xABB, 0x0BB, 0xBBB};

    // ---- fields ----
    KSVMemory memory;
    int isBuilt = 0;
    float leafSize = 0.0f;
    KSVVector3f center = {0.0f, 0.0f, 0.0f};
    float rootSize = 0.0f;
    int maxDepth = 0;                       // depth of the leaves; the root is depth 0
    int searchDepth = 0;                    // depth of the cells the radius searches start from (see Build)
    int minDepth = 0;                       // every cell down to this depth exists
    // How far a cell's centre or bounds may lie from the exact grid of the
    // root cube (each halving rounds once), plus how far the elements reach
    // past the root's faces. The radius searches trust the neighbour links
    // of cells larger than a few times it, and read beyond them where a
    // radius comes within it of their reach.
    double gridSlack = 0.0;
    float* sizeTable = nullptr;             // cell edge per depth, maxDepth + 1 entries
    int** levelLists = nullptr;             // per depth: element lists of its cells, numElements ints each
    int numLevels = 0;
    int* radiusListStorage = nullptr;
    int numNodes = 0;
    int numLeaves = 0;
    m_struct_Node** depthMinCells = nullptr;  // 8^minDepth nodes, depth-first
    m_struct_Leaf** leaves = nullptr;         // numLeaves, depth-first; only when requested
    const void* elements = nullptr;
    int numElements = 0;
    int elementSize = 0;
    KSVVector3f* elemPos = nullptr;
    float* elemRadius = nullptr;
    float* elemMass = nullptr;
    KSVVector3f boxMin = {0.0f, 0.0f, 0.0f};
    KSVVector3f boxMax = {0.0f, 0.0f, 0.0f};
    m_struct_Leaf** elemLeaf = nullptr;      // the leaf holding each element
    m_struct_Node* root = nullptr;
    ksvoctree::CellPool* cellPool = nullptr;  // the chunks the cells live in
    // With finer leaves: the positions in the order of the search depth's
    // list, which the capped searches stream (KSVOctree_Scan.h).
    ksvoctree::ListPositions* listPositions = nullptr;
    // Tells one build from every other in this process (0 while none is
    // built): what a WindowCache keeps belongs to one build.
    uint64_t buildStamp = 0;

    KSVOctree() = default;
    ~KSVOctree();  // Clear, then the cell pool's own bookkeeping
    KSVOctree(const KSVOctree&) = delete;
    KSVOctree& operator=(const KSVOctree&) = delete;

    // ---- build and lifetime ----

    // Returns 0 or an error code (7 arguments, 10 memory, 12 per-thread record,
    // -1 inconsistent cell count, 191 not clearable). 7 also covers a depth
    // above 30 and positions without a finite bounding box. Every failure
    // leaves the octree cleared. allowAbort is accepted and ignored on this
    // platform. Queries below the minimum depth need listsOnAllLevels (or a
    // mass callback): without them deeper cells hold no element lists.
    //
    // The radius searches start from the cells of the leaf size (leafSize,
    // or the one the depth gives), at searchDepth. A finerLeafSize above 0
    // and below that size makes the tree go on below those cells, halving,
    // down to leaves no larger than it (while the depth stays within 250),
    // with element lists on every level: the searches read the same cells in
    // the same order and find the same records, and a search that holds its
    // capacity passes over the parts of a large cell beyond its farthest
    // record. Every other query works on the finer leaves. The root, the
    // centre and the cells down to searchDepth are those of the build
    // without it. Such a tree also keeps the positions in the order of the
    // searchDepth list (12 bytes an element, where they can be had), which
    // the searches stream.
    int Build(const void* elements, int numElements, int elementSize, const void* user, float leafSize, int depth,
              unsigned char useLeafSize, unsigned char snapCenter, unsigned char radiusBounds,
              unsigned char buildLeavesArray, unsigned char buildRadiusLists, float radiusExtra,
              ksv_enum_threading threading, m_callback_getElementPosition getPosition,
              m_callback_getElementFloat getRadius, m_callback_getElementFloat getMass, unsigned char allowAbort,
              ksv_callback_progress progress, void* progressUser, unsigned char listsOnAllLevels,
              unsigned char unused, float finerLeafSize = 0.0f);
    void Clear();
    // Frees every cell below node (not node itself).
    void FreeBranch(m_struct_Node* node);

    // ---- queries ----

    // Elements other than `element` strictly closer than radius; keeps the
    // nearest min(maxCount, *count) (*count alone when maxCount < 0).
    int FindNeighbors(int element, float radius, unsigned char sort, int maxCount, m_struct_1xLONG_1xfloat* out,
                      int* count) const;
    // Same records in the same order, for a caller that searches from the
    // elements of one leaf after another (a thread's own cache, which may
    // outlive the tree; see KSVOctree_WindowCache.h).
    int FindNeighbors(int element, float radius, unsigned char sort, int maxCount, m_struct_1xLONG_1xfloat* out,
                      int* count, ksvoctree::WindowCache* cache) const;
    // Same, restricted to the cone around direction (or within innerDistance).
    int FindNeighbors(int element, const KSVVector3f& direction, float radius, float maxAngle, float innerDistance,
                      unsigned char sort, int maxCount, m_struct_1xLONG_2xfloat* out, int* count) const;
    int GetNumNeighbors(int element, float radius, int maxCount) const;
    // Index of the element closest to position (-1: none); distanceSquared gets its squared distance.
    int FindClosestElement(const KSVVector3f& position, float& distanceSquared) const;
    // True when the first-guess descent of FindClosestElement for position
    // takes the same cells in every tree of this root cube whose elements
    // inside lo..hi are this tree's (whatever it holds outside): each cell it
    // passes over for lack of elements here, and that would have been taken
    // had it held any, lies inside lo..hi, down to a cell taken that does.
    bool DescentKeptWithin(const KSVVector3f& position, const KSVVector3f& lo, const KSVVector3f& hi) const;
    // Far nodes at output[0..], far leaves after them, near leaves from output[capacity - 1] backwards.
    void FindNodesAndLeavesFromAngularSize(int element, float accuracy, float minDistance, float radiusScale,
                                           const void** output, int capacity, int* numFarNodes, int* numFarLeaves,
                                           int* numNearLeaves) const;
    bool GetMassAndCenterOfMass(const void* cell, unsigned char unused, KSVVector3f& centerOfMass, float& mass) const;
    const void* FindNeighborNodeLeaf(const void* cell, unsigned char isNode, int code) const;

    static int qsortCompare_FindNeighbors_1xLONG_1xfloat(const void* a, const void* b);
    static int qsortCompare_FindNeighbors_1xLONG_2xfloat(const void* a, const void* b);

    // ---- cell operations used by the build, its parallel regions and the queries ----
    int CreateAndInitNewNodeOrLeaf(m_struct_Node* parent, uint8_t childIndex, m_struct_mtData_Build* mt);
    int InsertElementIntoOctree(m_struct_Node* node, int element, m_struct_mtData_Build* mt);
    int CreateNodesForDepthMin(m_struct_Node* node, int* counter);
    int CreateAndInitNewNodesAndLeavesForVolume(m_struct_Node* node, const KSVVector3f& low, const KSVVector3f& high,
                                                m_struct_mtData_Build* mt);
    void SetNeighborPointersNodeLeaf(void* cell, uint8_t isNode);
    void SetNeighborPointersBranch(m_struct_Node* node);
    void FillElementLists(m_struct_Node* node);
    void CalculateMassesAndCentersOfMasses(void* cell, uint8_t recursive);
    void FillArrayOfLeaves(m_struct_Node* node, int* counter);
    void FillElementWithRadiusLists_recursive_unsecure(m_struct_Node* node, int element, const float* box);
    void FindClosestElementRecursive(const void* cell, m_struct_FindClosest& state, uint8_t isNode) const;
    void FindNodesAndLeavesFromAngularSizeRecursive(const void* cell, m_struct_FindFromAngularSize& state,
                                                    uint8_t isNode, uint8_t onPath) const;

    // True when the children of a node at this depth are leaves.
    bool ChildrenAreLeaves(int nodeDepth) const { return nodeDepth + 1 >= maxDepth; }

    // The shared fields of an untyped cell pointer of the given kind.
    static m_struct_Cell* CellOf(void* p, bool isNode)
    {
        return isNode ? static_cast<m_struct_Cell*>(static_cast<m_struct_Node*>(p))
                      : static_cast<m_struct_Cell*>(static_cast<m_struct_Leaf*>(p));
    }
    static const m_struct_Cell* CellOf(const void* p, bool isNode)
    {
        return isNode ? static_cast<const m_struct_Cell*>(static_cast<const m_struct_Node*>(p))
                      : static_cast<const m_struct_Cell*>(static_cast<const m_struct_Leaf*>(p));
    }
};
