// KSVOctree: Build, Clear and FreeBranch.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <optional>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"

using namespace ksvoctree;

namespace {

// Stage reports of the build: k * 2.7777 in single precision, k = 1, 2, ...
struct StageReporter
{
    ksv_callback_progress fn;
    void* user;
    int k = 1;

    void Report()
    {
        if (!fn) return;
        const float percent = static_cast<float>(k) * 2.7777f;
        fn(user, static_cast<double>(percent));
        ++k;
    }
};

// Smallest depth d >= 1 with 8^d >= threads, one deeper when that leaves fewer
// than four depth-min cells per thread. Integer form: no rounding of log().
int MinDepthForThreads(int threads)
{
    int d = 1;
    long long cells = 8;
    while (cells < threads) {
        ++d;
        cells *= 8;
    }
    if (cells < 4LL * threads) ++d;
    return d;
}

// Round half away from zero without going through int: a centre far from the
// origin relative to the leaf size must not overflow a 32-bit conversion.
float SnapToLeafGrid(float c, float leaf)
{
    const double t = static_cast<double>(c) / leaf;
    const double n = t > 0.0 ? std::trunc(t + 0.5) : std::trunc(t - 0.5);
    return static_cast<float>(n * leaf);
}
// What Build was asked for, as named fields.
struct BuildInput
{
    const void* elems;
    int count;
    int elemSize;
    const void* user;
    float givenLeafSize;
    int depth;
    bool useLeafSize, snapCenter, radiusBounds, buildLeavesArray, buildRadiusLists, listsOnAllLevels;
    float radiusExtra;
    ksv_enum_threading threading;
    KSVOctree::m_callback_getElementPosition getPosition;
    KSVOctree::m_callback_getElementFloat getRadius, getMass;
    ksv_callback_progress progress;
    void* progressUser;
};

// One build of an octree, step by step. Every step returns 0 or the code the
// build fails with; Run clears the octree on a failure. Cells are made by one
// of two roads, which give the same tree: by sorted keys where that road
// applies (KSVOctree_Sorted.cpp), else element by element from the root (the
// plain road). Below the minimum depth each road runs on one thread or on the
// team, each depth-min cell's subtree made by one thread.
class BuildSteps
{
public:
    BuildSteps(KSVOctree& tree, const BuildInput& input)
        : t(tree), in(input), report{input.progress, input.progressUser}
    {
    }
    // The sorted road's scratch lives to the end of the build, failed or not.
    ~BuildSteps() { EndSortedBuild(sorted); }
    BuildSteps(const BuildSteps&) = delete;
    BuildSteps& operator=(const BuildSteps&) = delete;

    int Run();

private:
    using Node = KSVOctree::m_struct_Node;
    using Leaf = KSVOctree::m_struct_Leaf;
    using ThreadRecord = KSVOctree::m_struct_mtData_Build;

    KSVOctree& t;
    const BuildInput& in;
    StageReporter report;
    int threads = 1;
    bool volumeCells = false;  // cells also wherever a radius box reaches
    bool allLevels = false;    // element lists on every level
    int numDepthMin = 0;
    SortedBuild* sorted = nullptr;  // the sorted road's scratch; null on the plain road
    bool linkedWithCells = false;   // the sorted road linked the cells as it made them
    ThreadRecord* mt = nullptr;     // the team's per-thread records
    int numMt = 0;
    // The radius lists' blocks. Their scratch goes once the lists are made,
    // or after the octree is cleared when they fail.
    std::optional<RadiusListBlocks> radiusBlocks;

    int Fail(int code);
    void FreeThreadRecords();

    int CheckInput();
    int CopyElements();
    int PlaceGrid();
    int AllocTables();
    int StartCells();
    int TopSorted();
    int TopByInsertion();
    int VolumeCells();
    int BelowOneThread();
    int BelowOnTeam();
    int StartThreadRecords();
    void InsertOnTeam();
    int MergeThreadRecords();
    void FinishOnTeam();
    int LeavesArray();
    int RadiusLists();
    int RadiusListsInBlocks(int threshold);
    int RadiusListsBySubtree(int threshold);
    void RadiusPass();
    void FillRadiusListsFrom(Node* from);

    // The link step from the root down (pre-order, children 0 to 7).
    void LinkFromRoot() { t.SetNeighborPointersBranch(t.root); }
};

int BuildSteps::Run()
{
    t.Clear();
    if (t.isBuilt) return 191;
    t.isBuilt = 1;
    if (in.progress) in.progress(in.progressUser, 0.0);
    threads = ksvthread::TeamSize(in.threading);

    int code = CheckInput();
    if (!code) code = CopyElements();
    if (!code) code = PlaceGrid();
    if (!code) code = AllocTables();
    if (!code) code = StartCells();
    if (!code) code = sorted ? TopSorted() : TopByInsertion();
    if (!code) code = VolumeCells();
    if (!code) code = threads <= 1 ? BelowOneThread() : BelowOnTeam();
    if (!code && in.buildLeavesArray) code = LeavesArray();
    if (!code && in.buildRadiusLists && t.leaves && t.elemPos && t.elemRadius) code = RadiusLists();
    if (code) return Fail(code);

    FreeThreadRecords();
    if (in.progress) in.progress(in.progressUser, 100.0);
    return 0;
}

int BuildSteps::Fail(int code)
{
    FreeThreadRecords();
    t.Clear();
    if (in.progress) in.progress(in.progressUser, 100.0);
    radiusBlocks.reset();
    return code;
}

void BuildSteps::FreeThreadRecords()
{
    if (!mt) return;
    for (int k = 0; k < numMt; ++k) delete mt[k].memory;
    ksvmem::Free(t.memory, mt);
    numMt = 0;
}

int BuildSteps::CheckInput()
{
    if (!in.elems || in.count <= 0 || in.elemSize <= 0 || !in.getPosition) return 7;
    if (in.useLeafSize) {
        if (!(in.givenLeafSize > 1e-12)) return 7;
    } else if (in.depth <= 1 || in.depth > 30) {
        // 1 << depth must fit a 32-bit int; a finer grid is below float resolution anyway.
        return 7;
    }
    report.Report();
    return 0;
}

// Copies of the element data: the tree never calls back into the caller later.
int BuildSteps::CopyElements()
{
    const int count = in.count;
    t.elements = in.elems;
    t.numElements = count;
    t.elementSize = in.elemSize;
    t.elemPos = ksvmem::Alloc<KSVVector3f>(t.memory, count);
    if (!t.elemPos) return 10;
    if (in.getRadius) {
        t.elemRadius = ksvmem::Alloc<float>(t.memory, count);
        if (!t.elemRadius) return 10;
    }
    if (in.getMass) {
        t.elemMass = ksvmem::Alloc<float>(t.memory, count);
        if (!t.elemMass) return 10;
    }
    // Callers' callbacks need not be thread-safe: they run here, on the
    // calling thread, in index order, before any team starts.
    for (int i = 0; i < count; ++i) in.getPosition(in.elems, i, in.user, t.elemPos[i]);
    report.Report();
    if (in.getRadius)
        for (int i = 0; i < count; ++i) in.getRadius(in.elems, i, in.user, t.elemRadius[i]);
    report.Report();
    if (in.getMass)
        for (int i = 0; i < count; ++i) in.getMass(in.elems, i, in.user, t.elemMass[i]);
    report.Report();
    t.elemLeaf = ksvmem::AllocZero<Leaf*>(t.memory, count);
    if (!t.elemLeaf) return 10;
    report.Report();
    return 0;
}

// The bounding box, the leaf size, the centre and the depths of the grid.
int BuildSteps::PlaceGrid()
{
    // Bounding box. fmin/fmax pass over positions that are not numbers, so one
    // bad element does not poison the box (it still gets a leaf).
    // With radius volumes, cells are also made wherever a radius box reaches
    // and the box holds them.
    volumeCells = in.radiusBounds && t.elemRadius;
    KSVVector3f lo, hi;
    ElementBox(t, volumeCells, threads, lo, hi);
    t.boxMin = lo;
    t.boxMax = hi;
    const KSVVector3f ext = hi - lo;
    const float maxExt = std::max(ext.x, std::max(ext.y, ext.z));
    report.Report();

    // Leaf size and centre. A box that is not finite (infinite or all-NaN
    // positions) has no meaningful grid.
    const float leafSize = in.useLeafSize ? in.givenLeafSize : 2.0f * maxExt / static_cast<float>(1 << in.depth);
    t.leafSize = leafSize;
    if (!std::isfinite(maxExt) || !std::isfinite(leafSize)) return 7;
    t.center = {lo.x + 0.5f * ext.x, lo.y + 0.5f * ext.y, lo.z + 0.5f * ext.z};
    if (in.snapCenter && leafSize > 0.0f) {
        t.center = {SnapToLeafGrid(t.center.x, leafSize), SnapToLeafGrid(t.center.y, leafSize),
                    SnapToLeafGrid(t.center.z, leafSize)};
    }

    t.minDepth = MinDepthForThreads(threads);
    numDepthMin = 1 << (3 * t.minDepth);

    // Root cube. All elements at one point give a leaf size of 0: the ratio
    // below would be infinite, so that case takes the shallowest legal tree.
    // The extent plus margin is formed in double: at depths near 30 the margin
    // is below the float spacing of the extent and would vanish.
    const double extent = static_cast<double>(maxExt) + (in.snapCenter ? 1.01 : 0.01) * leafSize;
    if (leafSize == 0.0f) {
        t.maxDepth = t.minDepth + 1;
    } else {
        const double levels = std::ceil(std::log(extent / leafSize) / std::log(2.0));
        if (!(levels < 250.0)) return 7;  // cell depths are stored in 8 bits
        t.maxDepth = std::max(t.minDepth + 1, static_cast<int>(levels));
    }
    t.rootSize = static_cast<float>(std::ldexp(static_cast<double>(leafSize), t.maxDepth));
    if (!std::isfinite(t.rootSize)) return 7;
    report.Report();
    return 0;
}

// The edge per depth, the level lists and the depth-min array.
int BuildSteps::AllocTables()
{
    const int maxDepth = t.maxDepth;
    t.numLevels = maxDepth + 1;
    t.sizeTable = ksvmem::Alloc<float>(t.memory, t.numLevels);
    if (!t.sizeTable) return 10;
    for (int d = 0; d <= maxDepth; ++d)
        t.sizeTable[d] = static_cast<float>(std::ldexp(static_cast<double>(t.leafSize), maxDepth - d));
    report.Report();

    allLevels = in.listsOnAllLevels || in.getMass;
    t.levelLists = ksvmem::AllocZero<int*>(t.memory, t.numLevels);
    if (!t.levelLists) return 10;
    for (int d = 0; d <= (allLevels ? maxDepth : t.minDepth); ++d) {
        t.levelLists[d] = ksvmem::Alloc<int>(t.memory, in.count);
        if (!t.levelLists[d]) return 10;
    }
    report.Report();

    t.depthMinCells = ksvmem::AllocZero<Node*>(t.memory, numDepthMin);
    if (!t.depthMinCells) return 10;
    report.Report();
    return 0;
}

// The road and the root. The sorted road's scratch is had before any cell is
// made; without it the plain road runs.
int BuildSteps::StartCells()
{
    if (SortedRoadApplies(t, volumeCells)) sorted = StartSortedBuild(t, allLevels, volumeCells, threads);
    const int code = t.CreateAndInitNewNodeOrLeaf(nullptr, 255, nullptr);
    if (code) return code;
    report.Report();
    linkedWithCells = sorted && SortedBuildLinked(*sorted);
    return 0;
}

// The sorted road down to the minimum depth: cells, lists and (on an exact
// grid) links.
int BuildSteps::TopSorted()
{
    const int code = SortedBuildTop(*sorted);
    if (code) return code;
    report.Report();
    if (!linkedWithCells) LinkFromRoot();
    report.Report();
    report.Report();
    report.Report();
    return 0;
}

// The plain road down to the minimum depth: the complete tree, so that
// threads can insert into disjoint subtrees.
int BuildSteps::TopByInsertion()
{
    Node* root = t.root;
    int created = 0;
    for (uint8_t c = 0; c < 8; ++c) {
        int code = t.CreateAndInitNewNodeOrLeaf(root, c, nullptr);
        if (code) return code;
        Node* child = static_cast<Node*>(root->children[c]);
        if (t.minDepth == 1) {
            if (created < numDepthMin) t.depthMinCells[created] = child;
            ++created;
        } else {
            code = t.CreateNodesForDepthMin(child, &created);
            if (code) return code;
        }
    }
    if (created != numDepthMin) return -1;
    report.Report();
    LinkFromRoot();
    report.Report();
    t.FillElementLists(root);
    report.Report();
    report.Report();
    return 0;
}

// The cells radius boxes reach. The sorted road makes them as it splits.
int BuildSteps::VolumeCells()
{
    if (sorted) {
        const int code = SortedBuildVolumes(*sorted);
        if (code) return code;
    } else if (volumeCells) {
        for (int i = 0; i < in.count; ++i) {
            KSVVector3f low, high;
            VolumeBox(t, i, low, high);
            const int code = t.CreateAndInitNewNodesAndLeavesForVolume(t.root, low, high, nullptr);
            if (code) return code;
        }
    }
    report.Report();
    return 0;
}

// The cells below the minimum depth, their links, lists and masses on the
// calling thread.
int BuildSteps::BelowOneThread()
{
    if (sorted) {
        const int code = SortedBuildBelow(*sorted, nullptr);
        if (code) return code;
    } else {
        for (int i = 0; i < in.count; ++i) {
            const int code = t.InsertElementIntoOctree(t.root, i, nullptr);
            if (code) return code;
        }
    }
    report.Report();
    if (!linkedWithCells) LinkFromRoot();
    report.Report();
    if (allLevels && !sorted)
        for (int c = 0; c < numDepthMin; ++c) t.FillElementLists(t.depthMinCells[c]);
    report.Report();
    if (t.elemMass) t.CalculateMassesAndCentersOfMasses(t.root, 1);
    report.Report();
    return 0;
}

// The same on the team: each depth-min cell's subtree belongs to one thread,
// which counts its cells and bytes in its own record.
int BuildSteps::BelowOnTeam()
{
    int code = StartThreadRecords();
    if (code) return code;
    report.Report();
    if (sorted)
        SortedBuildBelow(*sorted, mt);
    else
        InsertOnTeam();
    t.cellPool->EndThreads();
    report.Report();
    code = MergeThreadRecords();
    if (code) return code;
    report.Report();
    FinishOnTeam();
    return 0;
}

int BuildSteps::StartThreadRecords()
{
    mt = ksvmem::AllocZero<ThreadRecord>(t.memory, threads);
    if (!mt) return 10;
    numMt = threads;
    for (int k = 0; k < threads; ++k) {
        mt[k].memory = new (std::nothrow) KSVMemory();
        if (!mt[k].memory) return 12;
    }
    if (!t.cellPool->StartThreads(mt, sizeof(ThreadRecord), threads)) return 10;
    return 0;
}

// Each depth-min cell is extended by exactly one thread; cells and bytes are
// counted in that thread's own record.
void BuildSteps::InsertOnTeam()
{
    KSVOctree& tree = t;
    ThreadRecord* records = mt;
    Node** cells = t.depthMinCells;
    const int numMin = numDepthMin;
    const int chunk = std::max(1, numMin / (4 * threads));
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
    for (int c = 0; c < numMin; ++c) {
        ThreadRecord& rec = records[omp_get_thread_num()];
        if (rec.result) continue;
        Node* cell = cells[c];
        for (int j = 0; j < cell->numElem; ++j) {
            rec.result = tree.InsertElementIntoOctree(cell, cell->elemList[j], &rec);
            if (rec.result) break;
        }
    }
}

// Merges every record before deciding, so that the clearing of a failed build
// uncharges exactly what was charged.
int BuildSteps::MergeThreadRecords()
{
    KSVMemory& memory = t.memory;
    int firstFailure = 0;
    for (int k = 0; k < threads; ++k) {
        memory.currentBytes += mt[k].memory->currentBytes;
        if (memory.currentBytes > memory.peakBytes) memory.peakBytes = memory.currentBytes;
        t.numNodes += mt[k].numNodes;
        t.numLeaves += mt[k].numLeaves;
        if (!firstFailure) firstFailure = mt[k].result;
    }
    return firstFailure;
}

// Links, deeper lists and masses of the depth-min subtrees on the team, then
// the masses above them.
void BuildSteps::FinishOnTeam()
{
    KSVOctree& tree = t;
    Node** cells = t.depthMinCells;
    const int numMin = numDepthMin;
    const int block = (numMin + threads - 1) / threads;
    if (!linkedWithCells) {
#pragma omp parallel for schedule(static, block) num_threads(threads)
        for (int c = 0; c < numMin; ++c) tree.SetNeighborPointersBranch(cells[c]);
    }
    report.Report();

    if (allLevels && !sorted) {
#pragma omp parallel for schedule(static, block) num_threads(threads)
        for (int c = 0; c < numMin; ++c) tree.FillElementLists(cells[c]);
    }
    report.Report();

    if (t.elemMass) {
#pragma omp parallel for schedule(static, block) num_threads(threads)
        for (int c = 0; c < numMin; ++c) tree.CalculateMassesAndCentersOfMasses(cells[c], 1);
        report.Report();
        t.CalculateMassesAndCentersOfMasses(t.root, 1);
        report.Report();
    }
}

// The leaves in depth-first order.
int BuildSteps::LeavesArray()
{
    Node* root = t.root;
    const int numLeaves = t.numLeaves;
    t.leaves = ksvmem::Alloc<Leaf*>(t.memory, numLeaves);
    if (!t.leaves) return 10;
    report.Report();
    int filled = 0;
    if (t.ChildrenAreLeaves(0)) {
        for (int c = 0; c < 8; ++c)
            if (root->children[c] && filled < numLeaves) t.leaves[filled++] = static_cast<Leaf*>(root->children[c]);
    } else {
        for (int c = 0; c < 8; ++c)
            if (root->children[c]) t.FillArrayOfLeaves(static_cast<Node*>(root->children[c]), &filled);
    }
    report.Report();
    return 0;
}

// Per leaf the elements whose radius box (grown by radiusExtra) reaches it.
int BuildSteps::RadiusLists()
{
    ksvmem::Free(t.memory, t.radiusListStorage);
    for (int l = 0; l < t.numLeaves; ++l) {
        t.leaves[l]->radiusListOffset = -1;
        t.leaves[l]->radiusListCount = 0;
    }
    report.Report();

    // Leaves reached by more than a third of all elements keep no list.
    const float product = static_cast<float>(in.count) * 0.3333333f;
    const int threshold = product < 1.0f ? 1 : static_cast<int>(product);

    // Blocks of elements, one per thread, walked through a packed copy of
    // the children's bounds; the lists come out the same.
    radiusBlocks.emplace();
    const bool inBlocks = radiusBlocks->Start(t, in.radiusExtra, threads);
    const int code = inBlocks ? RadiusListsInBlocks(threshold) : RadiusListsBySubtree(threshold);
    if (!code) radiusBlocks.reset();
    return code;
}

int BuildSteps::RadiusListsInBlocks(int threshold)
{
    RadiusListBlocks& blocks = *radiusBlocks;
    blocks.Count();
    report.Report();
    const int code = blocks.Place(threshold);
    if (code) return code;
    report.Report();
    blocks.Fill();
    report.Report();
    return 0;
}

// The plain road of the radius lists: counted, placed, then filled by the
// same walk.
int BuildSteps::RadiusListsBySubtree(int threshold)
{
    RadiusPass();
    report.Report();

    long long total = 0;
    for (int l = 0; l < t.numLeaves; ++l) {
        Leaf* leaf = t.leaves[l];
        if (leaf->radiusListCount > threshold) {
            leaf->radiusListOffset = -1;
        } else {
            leaf->radiusListOffset = static_cast<int>(total);
            total += leaf->radiusListCount;
            if (total > INT_MAX) return 10;  // offsets are 32-bit
        }
        leaf->radiusListCount = 0;
    }
    t.radiusListStorage = ksvmem::Alloc<int>(t.memory, total);
    if (!t.radiusListStorage) return 10;
    report.Report();
    RadiusPass();
    report.Report();
    return 0;
}

// Counting and filling walk the same boxes; in parallel, each of the root's
// subtrees belongs to one thread, so every leaf has one writer.
void BuildSteps::RadiusPass()
{
    Node* root = t.root;
    if (threads > 1 && !t.ChildrenAreLeaves(0)) {
#pragma omp parallel for schedule(static, 1) num_threads(threads)
        for (int c = 0; c < 8; ++c)
            if (root->children[c]) FillRadiusListsFrom(static_cast<Node*>(root->children[c]));
    } else {
        FillRadiusListsFrom(root);
    }
}

void BuildSteps::FillRadiusListsFrom(Node* from)
{
    for (int i = 0; i < in.count; ++i) {
        float box[6];
        RadiusListBox(t, i, in.radiusExtra, box);
        t.FillElementWithRadiusLists_recursive_unsecure(from, i, box);
    }
}

}  // namespace

int KSVOctree::Build(const void* elems, int count, int elemSize, const void* user, float givenLeafSize, int depth,
                     unsigned char useLeafSize, unsigned char snapCenter, unsigned char radiusBounds,
                     unsigned char buildLeavesArray, unsigned char buildRadiusLists, float radiusExtra,
                     ksv_enum_threading threading, m_callback_getElementPosition getPosition,
                     m_callback_getElementFloat getRadius, m_callback_getElementFloat getMass,
                     unsigned char allowAbort, ksv_callback_progress progress, void* progressUser,
                     unsigned char listsOnAllLevels, unsigned char unused)
{
    (void)allowAbort;  // the two-Control-key abort exists only on Windows
    (void)unused;
    const BuildInput input{elems,
                           count,
                           elemSize,
                           user,
                           givenLeafSize,
                           depth,
                           useLeafSize != 0,
                           snapCenter != 0,
                           radiusBounds != 0,
                           buildLeavesArray != 0,
                           buildRadiusLists != 0,
                           listsOnAllLevels != 0,
                           radiusExtra,
                           threading,
                           getPosition,
                           getRadius,
                           getMass,
                           progress,
                           progressUser};
    BuildSteps steps(*this, input);
    return steps.Run();
}

KSVOctree::~KSVOctree()
{
    Clear();
    delete cellPool;
}

void KSVOctree::Clear()
{
    if (!isBuilt) return;
    if (root) {
        FreeBranch(root);
        if (cellPool) cellPool->ReleaseAll();
        if (memory.track) memory.currentBytes -= CellCharge<m_struct_Node>();
        root = nullptr;
        --numNodes;
    }
    ksvmem::Free(memory, elemPos);
    ksvmem::Free(memory, elemRadius);
    ksvmem::Free(memory, elemMass);
    ksvmem::Free(memory, elemLeaf);
    ksvmem::Free(memory, sizeTable);
    if (levelLists) {
        for (int d = 0; d < numLevels; ++d) ksvmem::Free(memory, levelLists[d]);
        ksvmem::Free(memory, levelLists);
    }
    ksvmem::Free(memory, depthMinCells);
    ksvmem::Free(memory, leaves);
    ksvmem::Free(memory, radiusListStorage);
    ksvmem::Reset(memory);

    isBuilt = 0;
    leafSize = 0.0f;
    center = {0.0f, 0.0f, 0.0f};
    rootSize = 0.0f;
    maxDepth = 0;
    minDepth = 0;
    numLevels = 0;
    numNodes = 0;
    numLeaves = 0;
    elements = nullptr;
    numElements = 0;
    elementSize = 0;
    boxMin = {0.0f, 0.0f, 0.0f};
    boxMax = {0.0f, 0.0f, 0.0f};
}

void KSVOctree::FreeBranch(m_struct_Node* node)
{
    if (!isBuilt || !node) return;
    if (node == root && cellPool) {
        // Everything but the root goes: every other chunk with it, and each
        // cell's charge as if it had been freed on its own.
        if (memory.track)
            memory.currentBytes -= static_cast<int64_t>(numNodes - 1) * CellCharge<m_struct_Node>() +
                                   static_cast<int64_t>(numLeaves) * CellCharge<m_struct_Leaf>();
        numNodes = 1;
        numLeaves = 0;
        cellPool->ReleaseAllBut(root);
        for (int c = 0; c < 8; ++c) root->children[c] = nullptr;
        return;
    }
    const bool leafChildren = ChildrenAreLeaves(node->depth);
    for (int c = 0; c < 8; ++c) {
        if (!node->children[c]) continue;
        if (leafChildren) {
            if (cellPool) cellPool->Release(node->children[c]);
            if (memory.track) memory.currentBytes -= CellCharge<m_struct_Leaf>();
            --numLeaves;
        } else {
            m_struct_Node* child = static_cast<m_struct_Node*>(node->children[c]);
            FreeBranch(child);
            if (cellPool) cellPool->Release(child);
            if (memory.track) memory.currentBytes -= CellCharge<m_struct_Node>();
            --numNodes;
        }
        node->children[c] = nullptr;
    }
}
