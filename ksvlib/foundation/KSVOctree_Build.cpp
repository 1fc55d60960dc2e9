// KSVOctree: Build, Clear and FreeBranch.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <new>
#include <optional>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"
#include "ksvlib/foundation/KSVOctree_Scan.h"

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

// A stamp no other build of this process had.
uint64_t NextBuildStamp()
{
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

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

// The halvings from a leaf of `leaf` down to one no larger than `finer`
// (0 when finer is not a size below leaf), within a depth of 250 from
// `depth` and above leaves of 1e-30.
int FinerLevels(float leaf, float finer, int depth)
{
    if (!(finer > 0.0f) || !(finer < leaf)) return 0;
    const double want = std::ceil(std::log2(static_cast<double>(leaf) / std::max(finer, 1e-30f)));
    const double most = std::min(250.0 - depth, std::floor(std::log2(static_cast<double>(leaf) / 1e-30)));
    return static_cast<int>(std::max(0.0, std::min(want, most)));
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
    float finerLeafSize;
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
        : m_t(tree), m_in(input), m_report{input.progress, input.progressUser}
    {
    }
    // The sorted road's scratch lives to the end of the build, failed or not.
    ~BuildSteps() { EndSortedBuild(m_sorted); }
    BuildSteps(const BuildSteps&) = delete;
    BuildSteps& operator=(const BuildSteps&) = delete;

    int Run();

private:
    using Node = KSVOctree::m_struct_Node;
    using Leaf = KSVOctree::m_struct_Leaf;
    using ThreadRecord = KSVOctree::m_struct_mtData_Build;

    KSVOctree& m_t;
    const BuildInput& m_in;
    StageReporter m_report;
    int m_threads = 1;
    bool m_volumeCells = false;  // cells also wherever a radius box reaches
    bool m_allLevels = false;    // element lists on every level
    int m_listsTo = 0;           // the deepest level with its list
    int m_numDepthMin = 0;
    SortedBuild* m_sorted = nullptr;  // the sorted road's scratch; null on the plain road
    bool m_linkedWithCells = false;   // the sorted road linked the cells as it made them
    ThreadRecord* m_mt = nullptr;     // the team's per-thread records
    int m_numMt = 0;
    // The radius lists' blocks. Their scratch goes once the lists are made,
    // or after the octree is cleared when they fail.
    std::optional<RadiusListBlocks> m_radiusBlocks;

    int Fail(int code);
    void FreeThreadRecords();

    int CheckInput();
    int CopyElements();
    int PlaceGrid();
    int AllocTables();
    int DeeperLists(bool shareChains);
    void MarkSplits(const Node* node, bool* split) const;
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
    void LinkFromRoot() { m_t.SetNeighborPointersBranch(m_t.root); }
};

int BuildSteps::Run()
{
    m_t.Clear();
    if (m_t.isBuilt) return 191;
    m_t.isBuilt = 1;
    m_t.buildStamp = NextBuildStamp();
    if (m_in.progress) m_in.progress(m_in.progressUser, 0.0);
    m_threads = ksvthread::TeamSize(m_in.threading);

    int code = CheckInput();
    if (!code) code = CopyElements();
    if (!code) code = PlaceGrid();
    if (!code) code = AllocTables();
    if (!code) code = StartCells();
    if (!code) code = m_sorted ? TopSorted() : TopByInsertion();
    if (!code) code = VolumeCells();
    if (!code) code = m_threads <= 1 ? BelowOneThread() : BelowOnTeam();
    if (!code && m_in.buildLeavesArray) code = LeavesArray();
    if (!code && m_in.buildRadiusLists && m_t.leaves && m_t.elemPos && m_t.elemRadius) code = RadiusLists();
    if (code) return Fail(code);

    FreeThreadRecords();
    m_t.gridSlack = GridSlack(m_t);
    MakeListPositions(m_t, m_threads);
    if (m_in.progress) m_in.progress(m_in.progressUser, 100.0);
    return 0;
}

int BuildSteps::Fail(int code)
{
    FreeThreadRecords();
    m_t.Clear();
    if (m_in.progress) m_in.progress(m_in.progressUser, 100.0);
    m_radiusBlocks.reset();
    return code;
}

void BuildSteps::FreeThreadRecords()
{
    if (!m_mt) return;
    for (int k = 0; k < m_numMt; ++k) delete m_mt[k].memory;
    ksvmem::Free(m_t.memory, m_mt);
    m_numMt = 0;
}

int BuildSteps::CheckInput()
{
    if (!m_in.elems || m_in.count <= 0 || m_in.elemSize <= 0 || !m_in.getPosition) return 7;
    if (m_in.useLeafSize) {
        if (!(m_in.givenLeafSize > 1e-12)) return 7;
    } else if (m_in.depth <= 1 || m_in.depth > 30) {
        // 1 << depth must fit a 32-bit int; a finer grid is below float resolution anyway.
        return 7;
    }
    m_report.Report();
    return 0;
}

// Copies of the element data: the tree never calls back into the caller later.
int BuildSteps::CopyElements()
{
    const int count = m_in.count;
    m_t.elements = m_in.elems;
    m_t.numElements = count;
    m_t.elementSize = m_in.elemSize;
    m_t.elemPos = ksvmem::Alloc<KSVVector3f>(m_t.memory, count);
    if (!m_t.elemPos) return 10;
    if (m_in.getRadius) {
        m_t.elemRadius = ksvmem::Alloc<float>(m_t.memory, count);
        if (!m_t.elemRadius) return 10;
    }
    if (m_in.getMass) {
        m_t.elemMass = ksvmem::Alloc<float>(m_t.memory, count);
        if (!m_t.elemMass) return 10;
    }
    // Callers' callbacks need not be thread-safe: they run here, on the
    // calling thread, in index order, before any team starts.
    for (int i = 0; i < count; ++i) m_in.getPosition(m_in.elems, i, m_in.user, m_t.elemPos[i]);
    m_report.Report();
    if (m_in.getRadius)
        for (int i = 0; i < count; ++i) m_in.getRadius(m_in.elems, i, m_in.user, m_t.elemRadius[i]);
    m_report.Report();
    if (m_in.getMass)
        for (int i = 0; i < count; ++i) m_in.getMass(m_in.elems, i, m_in.user, m_t.elemMass[i]);
    m_report.Report();
    m_t.elemLeaf = ksvmem::AllocZero<Leaf*>(m_t.memory, count);
    if (!m_t.elemLeaf) return 10;
    m_report.Report();
    return 0;
}

// The bounding box, the leaf size, the centre and the depths of the grid.
int BuildSteps::PlaceGrid()
{
    // Bounding box. fmin/fmax pass over positions that are not numbers, so one
    // bad element does not poison the box (it still gets a leaf).
    // With radius volumes, cells are also made wherever a radius box reaches
    // and the box holds them.
    m_volumeCells = m_in.radiusBounds && m_t.elemRadius;
    KSVVector3f lo, hi;
    ElementBox(m_t, m_volumeCells, m_threads, lo, hi);
    m_t.boxMin = lo;
    m_t.boxMax = hi;
    const KSVVector3f ext = hi - lo;
    const float maxExt = std::max(ext.x, std::max(ext.y, ext.z));
    m_report.Report();

    // Leaf size and centre. A box that is not finite (infinite or all-NaN
    // positions) has no meaningful grid.
    const float leafSize = m_in.useLeafSize ? m_in.givenLeafSize : 2.0f * maxExt / static_cast<float>(1 << m_in.depth);
    m_t.leafSize = leafSize;
    if (!std::isfinite(maxExt) || !std::isfinite(leafSize)) return 7;
    m_t.center = {lo.x + 0.5f * ext.x, lo.y + 0.5f * ext.y, lo.z + 0.5f * ext.z};
    if (m_in.snapCenter && leafSize > 0.0f) {
        m_t.center = {SnapToLeafGrid(m_t.center.x, leafSize), SnapToLeafGrid(m_t.center.y, leafSize),
                    SnapToLeafGrid(m_t.center.z, leafSize)};
    }

    // Root cube. All elements at one point give a leaf size of 0: the ratio
    // below would be infinite, so that case takes the shallowest legal tree.
    // The extent plus margin is formed in double: at depths near 30 the margin
    // is below the float spacing of the extent and would vanish.
    const double extent = static_cast<double>(maxExt) + (m_in.snapCenter ? 1.01 : 0.01) * leafSize;
    int levels = 1;
    if (leafSize != 0.0f) {
        const double l = std::ceil(std::log(extent / leafSize) / std::log(2.0));
        if (!(l < 250.0)) return 7;  // cell depths are stored in 8 bits
        levels = static_cast<int>(l);
    }
    // The tree is as deep on a team as on one thread (depth 2 at least): a
    // minimum depth for the team's share that would deepen it is held above
    // the leaves. A deeper root rounds every cell's centre and faces
    // otherwise, and far from the origin elements on a face would fall into
    // other cells, and the searches find them in another order (or, where
    // they miss one, miss another).
    m_t.minDepth = std::min(MinDepthForThreads(m_threads), std::max(1, levels - 1));
    m_numDepthMin = 1 << (3 * m_t.minDepth);
    m_t.maxDepth = std::max(m_t.minDepth + 1, levels);
    m_t.rootSize = static_cast<float>(std::ldexp(static_cast<double>(leafSize), m_t.maxDepth));
    if (!std::isfinite(m_t.rootSize)) return 7;

    // The searches keep the cells of this leaf size; finer leaves go below them.
    m_t.searchDepth = m_t.maxDepth;
    const int finer = FinerLevels(leafSize, m_in.finerLeafSize, m_t.maxDepth);
    if (finer > 0) {
        m_t.maxDepth += finer;
        m_t.leafSize = static_cast<float>(std::ldexp(static_cast<double>(leafSize), -finer));
    }
    m_report.Report();
    return 0;
}

// The edge per depth, the level lists and the depth-min array.
int BuildSteps::AllocTables()
{
    const int maxDepth = m_t.maxDepth;
    m_t.numLevels = maxDepth + 1;
    m_t.sizeTable = ksvmem::Alloc<float>(m_t.memory, m_t.numLevels);
    if (!m_t.sizeTable) return 10;
    for (int d = 0; d <= maxDepth; ++d)
        m_t.sizeTable[d] = static_cast<float>(std::ldexp(static_cast<double>(m_t.leafSize), maxDepth - d));
    m_report.Report();

    // The searches' walk below their cells reads the lists of every level.
    // The finer levels' lists wait for the cells (DeeperLists).
    const bool finer = m_t.maxDepth > m_t.searchDepth;  // levels below the searches' cells
    m_allLevels = m_in.listsOnAllLevels || m_in.getMass || finer;
    m_t.levelLists = ksvmem::AllocZero<int*>(m_t.memory, m_t.numLevels);
    if (!m_t.levelLists) return 10;
    m_listsTo = !m_allLevels ? m_t.minDepth : finer ? std::max(m_t.minDepth, m_t.searchDepth) : maxDepth;
    for (int d = 0; d <= m_listsTo; ++d) {
        m_t.levelLists[d] = ksvmem::Alloc<int>(m_t.memory, m_in.count);
        if (!m_t.levelLists[d]) return 10;
    }
    m_report.Report();

    m_t.depthMinCells = ksvmem::AllocZero<Node*>(m_t.memory, m_numDepthMin);
    if (!m_t.depthMinCells) return 10;
    m_report.Report();
    return 0;
}

// The lists of the levels below m_listsTo. With shareChains (once the cells
// are made), in a tree too deep for the sorted road, a level whose every
// parent has at most one child shares its parent level's list: its cells
// hold their parents' elements in their parents' order, at the same places,
// so the fill writes each list onto itself. A tree whose finer leaves lie
// far below a cloud much smaller than the searches' cells hangs on such
// chains for most of its depth. (Trees either road can build keep a list
// per level, so that both roads give the same bytes.)
int BuildSteps::DeeperLists(bool shareChains)
{
    if (m_listsTo >= m_t.maxDepth) return 0;
    shareChains = shareChains && !SortedKeysHold(m_t.maxDepth);
    bool split[256] = {};
    if (shareChains) MarkSplits(m_t.root, split);
    for (int d = m_listsTo + 1; d <= m_t.maxDepth; ++d) {
        if (shareChains && !split[d]) {
            m_t.levelLists[d] = m_t.levelLists[d - 1];
            continue;
        }
        m_t.levelLists[d] = ksvmem::Alloc<int>(m_t.memory, m_in.count);
        if (!m_t.levelLists[d]) return 10;
    }
    m_listsTo = m_t.maxDepth;
    return 0;
}

// split[d]: some cell at depth d - 1 has more than one child.
void BuildSteps::MarkSplits(const Node* node, bool* split) const
{
    int children = 0;
    for (int c = 0; c < 8; ++c) children += node->children[c] != nullptr;
    if (children > 1) split[node->depth + 1] = true;
    if (m_t.ChildrenAreLeaves(node->depth)) return;
    for (int c = 0; c < 8; ++c)
        if (node->children[c]) MarkSplits(static_cast<const Node*>(node->children[c]), split);
}

// The road and the root. The sorted road's scratch is had before any cell is
// made; without it the plain road runs.
int BuildSteps::StartCells()
{
    if (SortedRoadApplies(m_t, m_volumeCells)) {
        const int code = m_allLevels ? DeeperLists(false) : 0;
        if (code) return code;
        m_sorted = StartSortedBuild(m_t, m_allLevels, m_volumeCells, m_threads);
    }
    const int code = m_t.CreateAndInitNewNodeOrLeaf(nullptr, 255, nullptr);
    if (code) return code;
    m_report.Report();
    m_linkedWithCells = m_sorted && SortedBuildLinked(*m_sorted);
    return 0;
}

// The sorted road down to the minimum depth: cells, lists and (on an exact
// grid) links.
int BuildSteps::TopSorted()
{
    const int code = SortedBuildTop(*m_sorted);
    if (code) return code;
    m_report.Report();
    if (!m_linkedWithCells) LinkFromRoot();
    m_report.Report();
    m_report.Report();
    m_report.Report();
    return 0;
}

// The plain road down to the minimum depth: the complete tree, so that
// threads can insert into disjoint subtrees.
int BuildSteps::TopByInsertion()
{
    Node* root = m_t.root;
    int created = 0;
    for (uint8_t c = 0; c < 8; ++c) {
        int code = m_t.CreateAndInitNewNodeOrLeaf(root, c, nullptr);
        if (code) return code;
        Node* child = static_cast<Node*>(root->children[c]);
        if (m_t.minDepth == 1) {
            if (created < m_numDepthMin) m_t.depthMinCells[created] = child;
            ++created;
        } else {
            code = m_t.CreateNodesForDepthMin(child, &created);
            if (code) return code;
        }
    }
    if (created != m_numDepthMin) return -1;
    m_report.Report();
    LinkFromRoot();
    m_report.Report();
    m_t.FillElementLists(root);
    m_report.Report();
    m_report.Report();
    return 0;
}

// The cells radius boxes reach. The sorted road makes them as it splits.
int BuildSteps::VolumeCells()
{
    if (m_sorted) {
        const int code = SortedBuildVolumes(*m_sorted);
        if (code) return code;
    } else if (m_volumeCells) {
        for (int i = 0; i < m_in.count; ++i) {
            KSVVector3f low, high;
            VolumeBox(m_t, i, low, high);
            const int code = m_t.CreateAndInitNewNodesAndLeavesForVolume(m_t.root, low, high, nullptr);
            if (code) return code;
        }
    }
    m_report.Report();
    return 0;
}

// The cells below the minimum depth, their links, lists and masses on the
// calling thread.
int BuildSteps::BelowOneThread()
{
    if (m_sorted) {
        const int code = SortedBuildBelow(*m_sorted, nullptr);
        if (code) return code;
    } else {
        for (int i = 0; i < m_in.count; ++i) {
            const int code = m_t.InsertElementIntoOctree(m_t.root, i, nullptr);
            if (code) return code;
        }
    }
    m_report.Report();
    if (!m_linkedWithCells) LinkFromRoot();
    m_report.Report();
    if (m_allLevels && !m_sorted) {
        const int code = DeeperLists(true);
        if (code) return code;
        for (int c = 0; c < m_numDepthMin; ++c) m_t.FillElementLists(m_t.depthMinCells[c]);
    }
    m_report.Report();
    if (m_t.elemMass) m_t.CalculateMassesAndCentersOfMasses(m_t.root, 1);
    m_report.Report();
    return 0;
}

// The same on the team: each depth-min cell's subtree belongs to one thread,
// which counts its cells and bytes in its own record.
int BuildSteps::BelowOnTeam()
{
    int code = StartThreadRecords();
    if (code) return code;
    m_report.Report();
    if (m_sorted)
        SortedBuildBelow(*m_sorted, m_mt);
    else
        InsertOnTeam();
    m_t.cellPool->EndThreads();
    m_report.Report();
    code = MergeThreadRecords();
    if (code) return code;
    if (m_allLevels && !m_sorted) code = DeeperLists(true);
    if (code) return code;
    m_report.Report();
    FinishOnTeam();
    return 0;
}

int BuildSteps::StartThreadRecords()
{
    m_mt = ksvmem::AllocZero<ThreadRecord>(m_t.memory, m_threads);
    if (!m_mt) return 10;
    m_numMt = m_threads;
    for (int k = 0; k < m_threads; ++k) {
        m_mt[k].memory = new (std::nothrow) KSVMemory();
        if (!m_mt[k].memory) return 12;
    }
    if (!m_t.cellPool->StartThreads(m_mt, sizeof(ThreadRecord), m_threads)) return 10;
    return 0;
}

// Each depth-min cell is extended by exactly one thread; cells and bytes are
// counted in that thread's own record.
void BuildSteps::InsertOnTeam()
{
    KSVOctree& tree = m_t;
    ThreadRecord* records = m_mt;
    Node** cells = m_t.depthMinCells;
    const int numMin = m_numDepthMin;
    const int chunk = std::max(1, numMin / (4 * m_threads));
#pragma omp parallel for schedule(dynamic, chunk) num_threads(m_threads)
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
    KSVMemory& memory = m_t.memory;
    int firstFailure = 0;
    for (int k = 0; k < m_threads; ++k) {
        memory.currentBytes += m_mt[k].memory->currentBytes;
        if (memory.currentBytes > memory.peakBytes) memory.peakBytes = memory.currentBytes;
        m_t.numNodes += m_mt[k].numNodes;
        m_t.numLeaves += m_mt[k].numLeaves;
        if (!firstFailure) firstFailure = m_mt[k].result;
    }
    return firstFailure;
}

// Links, deeper lists and masses of the depth-min subtrees on the team, then
// the masses above them.
void BuildSteps::FinishOnTeam()
{
    KSVOctree& tree = m_t;
    Node** cells = m_t.depthMinCells;
    const int numMin = m_numDepthMin;
    const int block = (numMin + m_threads - 1) / m_threads;
    if (!m_linkedWithCells) {
#pragma omp parallel for schedule(static, block) num_threads(m_threads)
        for (int c = 0; c < numMin; ++c) tree.SetNeighborPointersBranch(cells[c]);
    }
    m_report.Report();

    if (m_allLevels && !m_sorted) {
#pragma omp parallel for schedule(static, block) num_threads(m_threads)
        for (int c = 0; c < numMin; ++c) tree.FillElementLists(cells[c]);
    }
    m_report.Report();

    if (m_t.elemMass) {
#pragma omp parallel for schedule(static, block) num_threads(m_threads)
        for (int c = 0; c < numMin; ++c) tree.CalculateMassesAndCentersOfMasses(cells[c], 1);
        m_report.Report();
        m_t.CalculateMassesAndCentersOfMasses(m_t.root, 1);
        m_report.Report();
    }
}

// The leaves in depth-first order.
int BuildSteps::LeavesArray()
{
    Node* root = m_t.root;
    const int numLeaves = m_t.numLeaves;
    m_t.leaves = ksvmem::Alloc<Leaf*>(m_t.memory, numLeaves);
    if (!m_t.leaves) return 10;
    m_report.Report();
    int filled = 0;
    if (m_t.ChildrenAreLeaves(0)) {
        for (int c = 0; c < 8; ++c)
            if (root->children[c] && filled < numLeaves) m_t.leaves[filled++] = static_cast<Leaf*>(root->children[c]);
    } else {
        for (int c = 0; c < 8; ++c)
            if (root->children[c]) m_t.FillArrayOfLeaves(static_cast<Node*>(root->children[c]), &filled);
    }
    m_report.Report();
    return 0;
}

// Per leaf the elements whose radius box (grown by radiusExtra) reaches it.
int BuildSteps::RadiusLists()
{
    ksvmem::Free(m_t.memory, m_t.radiusListStorage);
    for (int l = 0; l < m_t.numLeaves; ++l) {
        m_t.leaves[l]->radiusListOffset = -1;
        m_t.leaves[l]->radiusListCount = 0;
    }
    m_report.Report();

    // Leaves reached by more than a third of all elements keep no list.
    const float product = static_cast<float>(m_in.count) * 0.3333333f;
    const int threshold = product < 1.0f ? 1 : static_cast<int>(product);

    // Blocks of elements, one per thread, walked through a packed copy of
    // the children's bounds; the lists come out the same.
    m_radiusBlocks.emplace();
    const bool inBlocks = m_radiusBlocks->Start(m_t, m_in.radiusExtra, m_threads);
    const int code = inBlocks ? RadiusListsInBlocks(threshold) : RadiusListsBySubtree(threshold);
    if (!code) m_radiusBlocks.reset();
    return code;
}

int BuildSteps::RadiusListsInBlocks(int threshold)
{
    RadiusListBlocks& blocks = *m_radiusBlocks;
    blocks.Count();
    m_report.Report();
    const int code = blocks.Place(threshold);
    if (code) return code;
    m_report.Report();
    blocks.Fill();
    m_report.Report();
    return 0;
}

// The plain road of the radius lists: counted, placed, then filled by the
// same walk.
int BuildSteps::RadiusListsBySubtree(int threshold)
{
    RadiusPass();
    m_report.Report();

    long long total = 0;
    for (int l = 0; l < m_t.numLeaves; ++l) {
        Leaf* leaf = m_t.leaves[l];
        if (leaf->radiusListCount > threshold) {
            leaf->radiusListOffset = -1;
        } else {
            leaf->radiusListOffset = static_cast<int>(total);
            total += leaf->radiusListCount;
            if (total > INT_MAX) return 10;  // offsets are 32-bit
        }
        leaf->radiusListCount = 0;
    }
    m_t.radiusListStorage = ksvmem::Alloc<int>(m_t.memory, total);
    if (!m_t.radiusListStorage) return 10;
    m_report.Report();
    RadiusPass();
    m_report.Report();
    return 0;
}

// Counting and filling walk the same boxes; in parallel, each of the root's
// subtrees belongs to one thread, so every leaf has one writer.
void BuildSteps::RadiusPass()
{
    Node* root = m_t.root;
    if (m_threads > 1 && !m_t.ChildrenAreLeaves(0)) {
#pragma omp parallel for schedule(static, 1) num_threads(m_threads)
        for (int c = 0; c < 8; ++c)
            if (root->children[c]) FillRadiusListsFrom(static_cast<Node*>(root->children[c]));
    } else {
        FillRadiusListsFrom(root);
    }
}

void BuildSteps::FillRadiusListsFrom(Node* from)
{
    for (int i = 0; i < m_in.count; ++i) {
        float box[6];
        RadiusListBox(m_t, i, m_in.radiusExtra, box);
        m_t.FillElementWithRadiusLists_recursive_unsecure(from, i, box);
    }
}

}  // namespace

int KSVOctree::Build(const void* elems, int count, int elemSize, const void* user, float givenLeafSize, int depth,
                     unsigned char useLeafSize, unsigned char snapCenter, unsigned char radiusBounds,
                     unsigned char buildLeavesArray, unsigned char buildRadiusLists, float radiusExtra,
                     ksv_enum_threading threading, m_callback_getElementPosition getPosition,
                     m_callback_getElementFloat getRadius, m_callback_getElementFloat getMass,
                     unsigned char allowAbort, ksv_callback_progress progress, void* progressUser,
                     unsigned char listsOnAllLevels, unsigned char unused, float finerLeafSize)
{
    (void)allowAbort;  // the two-Control-key abort exists only on Windows
    (void)unused;
    const BuildInput input{elems,
                           count,
                           elemSize,
                           user,
                           givenLeafSize,
                           depth,
                           finerLeafSize,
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

double ksvoctree::GridSlack(const KSVOctree& t)
{
    const Node* r = t.root;
    double big = 0.0, past = 0.0;
    auto axis = [&](float lo, float hi, float elemLo, float elemHi) {
        big = std::max(big, std::max(std::fabs(double(lo)), std::fabs(double(hi))));
        past = std::max(past, std::max(double(lo) - elemLo, double(elemHi) - hi));
    };
    axis(r->boxMin.x, r->boxMax.x, t.boxMin.x, t.boxMax.x);
    axis(r->boxMin.y, r->boxMax.y, t.boxMin.y, t.boxMax.y);
    axis(r->boxMin.z, r->boxMax.z, t.boxMin.z, t.boxMax.z);
    if (!std::isfinite(big) || !std::isfinite(past)) return HUGE_VAL;
    // A unit in the last place of a float up to twice the largest
    // coordinate (a centre a little past it rounds in the next binade).
    const double unit = big > 0.0 ? std::max(std::ldexp(1.0, std::ilogb(big) - 22), std::ldexp(1.0, -149)) : 0.0;
    return double(t.maxDepth + 2) * 0.5 * unit + past;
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
    FreeListPositions(*this);
    ksvmem::Free(memory, elemPos);
    ksvmem::Free(memory, elemRadius);
    ksvmem::Free(memory, elemMass);
    ksvmem::Free(memory, elemLeaf);
    ksvmem::Free(memory, sizeTable);
    if (levelLists) {
        // A level may share the list of the one above it (see DeeperLists).
        for (int d = numLevels - 1; d >= 0; --d) {
            if (d > 0 && levelLists[d] == levelLists[d - 1])
                levelLists[d] = nullptr;
            else
                ksvmem::Free(memory, levelLists[d]);
        }
        ksvmem::Free(memory, levelLists);
    }
    ksvmem::Free(memory, depthMinCells);
    ksvmem::Free(memory, leaves);
    ksvmem::Free(memory, radiusListStorage);
    ksvmem::Reset(memory);

    isBuilt = 0;
    buildStamp = 0;
    leafSize = 0.0f;
    center = {0.0f, 0.0f, 0.0f};
    rootSize = 0.0f;
    maxDepth = 0;
    searchDepth = 0;
    minDepth = 0;
    gridSlack = 0.0;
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
