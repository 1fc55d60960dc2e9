// KSVOctree: Build, Clear and FreeBranch.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The fold of the bounding box over elements first..end - 1. The whole box
// starts from element 0's bare position (`bare`); a block of a parallel fold
// starts from its first element's own box.
void SerialBox(const KSVOctree& t, bool grown, int first, int end, bool bare, KSVVector3f& outLo, KSVVector3f& outHi)
{
    // Folded in locals: the outputs of a team's blocks share cache lines.
    const KSVVector3f* pos = t.elemPos;
    const float* radius = t.elemRadius;
    KSVVector3f lo = pos[first], hi = pos[first];
    if (grown) {
        int i = first;
        if (!bare) {
            const float r = std::fabs(radius[i]);
            lo = {lo.x - r, lo.y - r, lo.z - r};
            hi = {hi.x + r, hi.y + r, hi.z + r};
            ++i;
        }
        for (; i < end; ++i) {
            const KSVVector3f& p = pos[i];
            const float r = std::fabs(radius[i]);
            lo = {std::fmin(lo.x, p.x - r), std::fmin(lo.y, p.y - r), std::fmin(lo.z, p.z - r)};
            hi = {std::fmax(hi.x, p.x + r), std::fmax(hi.y, p.y + r), std::fmax(hi.z, p.z + r)};
        }
    } else {
        for (int i = first + 1; i < end; ++i) {
            const KSVVector3f& p = pos[i];
            lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
            hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
        }
    }
    outLo = lo;
    outHi = hi;
}

// The same fold, four elements at a time, as the smallest and largest value
// that is a number (from +-infinity on). That is the one-pass fold's result
// unless a bound is zero (which zero it keeps depends on the order) or no
// value was a number (it keeps a NaN): then false, and the one-pass fold decides.
bool NumberBox(const KSVOctree& t, bool grown, KSVVector3f& outLo, KSVVector3f& outHi)
{
#if defined(__SSE2__)
    const int n = t.numElements;
    const float* pos = &t.elemPos[0].x;
    const float* radius = t.elemRadius;
    const float inf = std::numeric_limits<float>::infinity();
    // The three vectors of four elements hold x y z x, y z x y and z x y z.
    __m128 lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = _mm_set1_ps(inf);
        hi[k] = _mm_set1_ps(-inf);
    }
    const __m128 sign = _mm_set1_ps(-0.0f);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 v[3] = {_mm_loadu_ps(pos + 3 * i), _mm_loadu_ps(pos + 3 * i + 4), _mm_loadu_ps(pos + 3 * i + 8)};
        if (grown) {
            const __m128 r = _mm_andnot_ps(sign, _mm_loadu_ps(radius + i));
            const __m128 rk[3] = {_mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 0, 0, 0)),
                                  _mm_shuffle_ps(r, r, _MM_SHUFFLE(2, 2, 1, 1)),
                                  _mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 3, 3, 2))};
            for (int k = 0; k < 3; ++k) {
                // A NaN operand leaves the second one: values that are not numbers pass.
                lo[k] = _mm_min_ps(_mm_sub_ps(v[k], rk[k]), lo[k]);
                hi[k] = _mm_max_ps(_mm_add_ps(v[k], rk[k]), hi[k]);
            }
        } else {
            for (int k = 0; k < 3; ++k) {
                lo[k] = _mm_min_ps(v[k], lo[k]);
                hi[k] = _mm_max_ps(v[k], hi[k]);
            }
        }
    }
    float l[12], h[12];
    for (int k = 0; k < 3; ++k) {
        _mm_storeu_ps(l + 4 * k, lo[k]);
        _mm_storeu_ps(h + 4 * k, hi[k]);
    }
    float bl[3] = {inf, inf, inf}, bh[3] = {-inf, -inf, -inf};
    auto take = [&](int axis, float low, float high) {
        if (low < bl[axis]) bl[axis] = low;
        if (high > bh[axis]) bh[axis] = high;
    };
    for (int j = 0; j < 12; ++j) take(j % 3, l[j], h[j]);
    // The whole box starts from element 0's bare position.
    for (int a = 0; a < 3; ++a) take(a, pos[a], pos[a]);
    for (; i < n; ++i) {
        const float r = grown ? std::fabs(radius[i]) : 0.0f;
        for (int a = 0; a < 3; ++a) {
            const float v = pos[3 * i + a];
            take(a, grown ? v - r : v, grown ? v + r : v);
        }
    }
    for (int a = 0; a < 3; ++a)
        if (bl[a] == 0.0f || bh[a] == 0.0f || bl[a] == inf || bh[a] == -inf) return false;
    outLo = {bl[0], bl[1], bl[2]};
    outHi = {bh[0], bh[1], bh[2]};
    return true;
#else
    (void)t;
    (void)grown;
    (void)outLo;
    (void)outHi;
    return false;
#endif
}

// The same box from blocks folded on the team, then in block order. The fold
// is the smallest and largest value that is a number, and so does not depend
// on the order, except which zero (+0 or -0) a bound of zero keeps and which
// NaN a bound without numbers keeps: then false, and the serial fold decides.
bool ParallelBox(const KSVOctree& t, bool grown, int threads, KSVVector3f& lo, KSVVector3f& hi)
{
    const int n = t.numElements;
    if (threads < 2 || n < 65536 || ksvoctree::plainRoadOnly) return false;
    constexpr int kMaxBlocks = 256;
    const int blocks = std::min(threads, kMaxBlocks);
    KSVVector3f blo[kMaxBlocks], bhi[kMaxBlocks];
#pragma omp parallel for schedule(static, 1) num_threads(blocks)
    for (int b = 0; b < blocks; ++b) {
        int first, end;
        BlockRange(n, blocks, b, first, end);
        if (first < end) SerialBox(t, grown, first, end, false, blo[b], bhi[b]);
    }
    lo = t.elemPos[0];
    hi = t.elemPos[0];
    for (int b = 0; b < blocks; ++b) {
        int first, end;
        BlockRange(n, blocks, b, first, end);
        if (first >= n) break;
        lo = {std::fmin(lo.x, blo[b].x), std::fmin(lo.y, blo[b].y), std::fmin(lo.z, blo[b].z)};
        hi = {std::fmax(hi.x, bhi[b].x), std::fmax(hi.y, bhi[b].y), std::fmax(hi.z, bhi[b].z)};
    }
    for (float v : {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z})
        if (v == 0.0f || std::isnan(v)) return false;
    return true;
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

    Clear();
    if (isBuilt) return 191;
    isBuilt = 1;
    if (progress) progress(progressUser, 0.0);
    StageReporter report{progress, progressUser};

    m_struct_mtData_Build* mt = nullptr;
    int numMt = 0;
    auto freeThreadRecords = [&]() {
        if (!mt) return;
        for (int t = 0; t < numMt; ++t) delete mt[t].memory;
        ksvmem::Free(memory, mt);
        numMt = 0;
    };
    auto fail = [&](int code) {
        freeThreadRecords();
        Clear();
        if (progress) progress(progressUser, 100.0);
        return code;
    };

    const int threads = ksvthread::TeamSize(threading);

    if (!elems || count <= 0 || elemSize <= 0 || !getPosition) return fail(7);
    if (useLeafSize) {
        if (!(givenLeafSize > 1e-12)) return fail(7);
    } else if (depth <= 1 || depth > 30) {
        // 1 << depth must fit a 32-bit int; a finer grid is below float resolution anyway.
        return fail(7);
    }
    report.Report();

    // Copies of the element data: the tree never calls back into the caller later.
    elements = elems;
    numElements = count;
    elementSize = elemSize;
    elemPos = ksvmem::Alloc<KSVVector3f>(memory, count);
    if (!elemPos) return fail(10);
    if (getRadius) {
        elemRadius = ksvmem::Alloc<float>(memory, count);
        if (!elemRadius) return fail(10);
    }
    if (getMass) {
        elemMass = ksvmem::Alloc<float>(memory, count);
        if (!elemMass) return fail(10);
    }
    // Callers' callbacks need not be thread-safe: they run here, on the
    // calling thread, in index order, before any team starts.
    for (int i = 0; i < count; ++i) getPosition(elems, i, user, elemPos[i]);
    report.Report();
    if (getRadius)
        for (int i = 0; i < count; ++i) getRadius(elems, i, user, elemRadius[i]);
    report.Report();
    if (getMass)
        for (int i = 0; i < count; ++i) getMass(elems, i, user, elemMass[i]);
    report.Report();
    elemLeaf = ksvmem::AllocZero<m_struct_Leaf*>(memory, count);
    if (!elemLeaf) return fail(10);
    report.Report();

    // Bounding box. fmin/fmax pass over positions that are not numbers, so one
    // bad element does not poison the box (it still gets a leaf).
    // With radius volumes, cells are also made wherever a radius box reaches
    // and the box holds them.
    const bool volumeCells = radiusBounds && elemRadius;
    KSVVector3f lo, hi;
    if (!ParallelBox(*this, volumeCells, threads, lo, hi) && (plainRoadOnly || !NumberBox(*this, volumeCells, lo, hi)))
        SerialBox(*this, volumeCells, 0, count, true, lo, hi);
    boxMin = lo;
    boxMax = hi;
    const KSVVector3f ext = hi - lo;
    const float maxExt = std::max(ext.x, std::max(ext.y, ext.z));
    report.Report();

    // Leaf size and centre. A box that is not finite (infinite or all-NaN
    // positions) has no meaningful grid.
    leafSize = useLeafSize ? givenLeafSize : 2.0f * maxExt / static_cast<float>(1 << depth);
    if (!std::isfinite(maxExt) || !std::isfinite(leafSize)) return fail(7);
    center = {lo.x + 0.5f * ext.x, lo.y + 0.5f * ext.y, lo.z + 0.5f * ext.z};
    if (snapCenter && leafSize > 0.0f) {
        center = {SnapToLeafGrid(center.x, leafSize), SnapToLeafGrid(center.y, leafSize),
                  SnapToLeafGrid(center.z, leafSize)};
    }

    minDepth = MinDepthForThreads(threads);
    const int numDepthMin = 1 << (3 * minDepth);

    // Root cube. All elements at one point give a leaf size of 0: the ratio
    // below would be infinite, so that case takes the shallowest legal tree.
    // The extent plus margin is formed in double: at depths near 30 the margin
    // is below the float spacing of the extent and would vanish.
    const double extent = static_cast<double>(maxExt) + (snapCenter ? 1.01 : 0.01) * leafSize;
    if (leafSize == 0.0f) {
        maxDepth = minDepth + 1;
    } else {
        const double levels = std::ceil(std::log(extent / leafSize) / std::log(2.0));
        if (!(levels < 250.0)) return fail(7);  // cell depths are stored in 8 bits
        maxDepth = std::max(minDepth + 1, static_cast<int>(levels));
    }
    rootSize = static_cast<float>(std::ldexp(static_cast<double>(leafSize), maxDepth));
    if (!std::isfinite(rootSize)) return fail(7);
    report.Report();

    numLevels = maxDepth + 1;
    sizeTable = ksvmem::Alloc<float>(memory, numLevels);
    if (!sizeTable) return fail(10);
    for (int d = 0; d <= maxDepth; ++d) sizeTable[d] = static_cast<float>(std::ldexp(static_cast<double>(leafSize), maxDepth - d));
    report.Report();

    const bool allLevels = listsOnAllLevels || getMass;
    levelLists = ksvmem::AllocZero<int*>(memory, numLevels);
    if (!levelLists) return fail(10);
    for (int d = 0; d <= (allLevels ? maxDepth : minDepth); ++d) {
        levelLists[d] = ksvmem::Alloc<int>(memory, count);
        if (!levelLists[d]) return fail(10);
    }
    report.Report();

    depthMinCells = ksvmem::AllocZero<m_struct_Node*>(memory, numDepthMin);
    if (!depthMinCells) return fail(10);
    report.Report();

    // Cells by sorted keys where that road applies, else element by element;
    // both give the same tree. Its scratch is had before any cell is made.
    SortedBuild* sorted = nullptr;
    if (SortedRoadApplies(*this, volumeCells)) sorted = StartSortedBuild(*this, allLevels, volumeCells, threads);
    struct SortedScratch
    {
        SortedBuild* p;
        ~SortedScratch() { EndSortedBuild(p); }
    } sortedScratch{sorted};

    int code = CreateAndInitNewNodeOrLeaf(nullptr, 255, nullptr);
    if (code) return fail(code);
    report.Report();

    // The link step from the root down (pre-order, children 0 to 7).
    auto linkFromRoot = [&]() { SetNeighborPointersBranch(root); };
    const bool linkedWithCells = sorted && SortedBuildLinked(*sorted);

    if (sorted) {
        code = SortedBuildTop(*sorted);
        if (code) return fail(code);
        report.Report();
        if (!linkedWithCells) linkFromRoot();
        report.Report();
        report.Report();
        report.Report();
    } else {
        // The complete tree down to the minimum depth, so that threads can
        // insert into disjoint subtrees.
        int created = 0;
        for (uint8_t c = 0; c < 8; ++c) {
            code = CreateAndInitNewNodeOrLeaf(root, c, nullptr);
            if (code) return fail(code);
            m_struct_Node* child = static_cast<m_struct_Node*>(root->children[c]);
            if (minDepth == 1) {
                if (created < numDepthMin) depthMinCells[created] = child;
                ++created;
            } else {
                code = CreateNodesForDepthMin(child, &created);
                if (code) return fail(code);
            }
        }
        if (created != numDepthMin) return fail(-1);
        report.Report();
        linkFromRoot();
        report.Report();
        FillElementLists(root);
        report.Report();
        report.Report();
    }

    // The sorted road makes the volume cells as it splits.
    if (sorted) {
        code = SortedBuildVolumes(*sorted);
        if (code) return fail(code);
    } else if (volumeCells) {
        for (int i = 0; i < count; ++i) {
            KSVVector3f low, high;
            VolumeBox(*this, i, low, high);
            code = CreateAndInitNewNodesAndLeavesForVolume(root, low, high, nullptr);
            if (code) return fail(code);
        }
    }
    report.Report();

    if (threads <= 1) {
        if (sorted) {
            code = SortedBuildBelow(*sorted, nullptr);
            if (code) return fail(code);
        } else {
            for (int i = 0; i < count; ++i) {
                code = InsertElementIntoOctree(root, i, nullptr);
                if (code) return fail(code);
            }
        }
        report.Report();
        if (!linkedWithCells) linkFromRoot();
        report.Report();
        if (allLevels && !sorted)
            for (int c = 0; c < numDepthMin; ++c) FillElementLists(depthMinCells[c]);
        report.Report();
        if (elemMass) CalculateMassesAndCentersOfMasses(root, 1);
        report.Report();
    } else {
        mt = ksvmem::AllocZero<m_struct_mtData_Build>(memory, threads);
        if (!mt) return fail(10);
        numMt = threads;
        for (int t = 0; t < threads; ++t) {
            mt[t].memory = new (std::nothrow) KSVMemory();
            if (!mt[t].memory) return fail(12);
        }
        if (!cellPool->StartThreads(mt, sizeof(m_struct_mtData_Build), threads)) return fail(10);
        report.Report();

        if (sorted) {
            SortedBuildBelow(*sorted, mt);
        } else {
            // Each depth-min cell is extended by exactly one thread; cells and
            // bytes are counted in that thread's own record.
            const int chunk = std::max(1, numDepthMin / (4 * threads));
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
            for (int c = 0; c < numDepthMin; ++c) {
                m_struct_mtData_Build& rec = mt[omp_get_thread_num()];
                if (rec.result) continue;
                m_struct_Node* cell = depthMinCells[c];
                for (int j = 0; j < cell->numElem; ++j) {
                    rec.result = InsertElementIntoOctree(cell, cell->elemList[j], &rec);
                    if (rec.result) break;
                }
            }
        }
        cellPool->EndThreads();
        report.Report();

        // Merge every record before deciding, so that the clearing of a failed
        // build uncharges exactly what was charged.
        int firstFailure = 0;
        for (int t = 0; t < threads; ++t) {
            memory.currentBytes += mt[t].memory->currentBytes;
            if (memory.currentBytes > memory.peakBytes) memory.peakBytes = memory.currentBytes;
            numNodes += mt[t].numNodes;
            numLeaves += mt[t].numLeaves;
            if (!firstFailure) firstFailure = mt[t].result;
        }
        if (firstFailure) return fail(firstFailure);
        report.Report();

        const int block = (numDepthMin + threads - 1) / threads;
        if (!linkedWithCells) {
#pragma omp parallel for schedule(static, block) num_threads(threads)
            for (int c = 0; c < numDepthMin; ++c) SetNeighborPointersBranch(depthMinCells[c]);
        }
        report.Report();

        if (allLevels && !sorted) {
#pragma omp parallel for schedule(static, block) num_threads(threads)
            for (int c = 0; c < numDepthMin; ++c) FillElementLists(depthMinCells[c]);
        }
        report.Report();

        if (elemMass) {
#pragma omp parallel for schedule(static, block) num_threads(threads)
            for (int c = 0; c < numDepthMin; ++c) CalculateMassesAndCentersOfMasses(depthMinCells[c], 1);
            report.Report();
            CalculateMassesAndCentersOfMasses(root, 1);
            report.Report();
        }
    }

    if (buildLeavesArray) {
        leaves = ksvmem::Alloc<m_struct_Leaf*>(memory, numLeaves);
        if (!leaves) return fail(10);
        report.Report();
        int filled = 0;
        if (ChildrenAreLeaves(0)) {
            for (int c = 0; c < 8; ++c)
                if (root->children[c] && filled < numLeaves) leaves[filled++] = static_cast<m_struct_Leaf*>(root->children[c]);
        } else {
            for (int c = 0; c < 8; ++c)
                if (root->children[c]) FillArrayOfLeaves(static_cast<m_struct_Node*>(root->children[c]), &filled);
        }
        report.Report();
    }

    if (buildRadiusLists && leaves && elemPos && elemRadius) {
        ksvmem::Free(memory, radiusListStorage);
        for (int l = 0; l < numLeaves; ++l) {
            leaves[l]->radiusListOffset = -1;
            leaves[l]->radiusListCount = 0;
        }
        report.Report();

        // Leaves reached by more than a third of all elements keep no list.
        const float product = static_cast<float>(count) * 0.3333333f;
        const int threshold = product < 1.0f ? 1 : static_cast<int>(product);

        // Blocks of elements, one per thread, walked through a packed copy of
        // the children's bounds; the lists come out the same.
        RadiusListBlocks blocks;
        if (blocks.Start(*this, radiusExtra, threads)) {
            blocks.Count();
            report.Report();
            code = blocks.Place(threshold);
            if (code) return fail(code);
            report.Report();
            blocks.Fill();
            report.Report();
        } else {
            // Counting and filling walk the same boxes; in parallel, each of the
            // root's subtrees belongs to one thread, so every leaf has one writer.
            auto fillFrom = [&](m_struct_Node* from) {
                for (int i = 0; i < count; ++i) {
                    float box[6];
                    RadiusListBox(*this, i, radiusExtra, box);
                    FillElementWithRadiusLists_recursive_unsecure(from, i, box);
                }
            };
            auto radiusPass = [&]() {
                if (threads > 1 && !ChildrenAreLeaves(0)) {
#pragma omp parallel for schedule(static, 1) num_threads(threads)
                    for (int c = 0; c < 8; ++c)
                        if (root->children[c]) fillFrom(static_cast<m_struct_Node*>(root->children[c]));
                } else {
                    fillFrom(root);
                }
            };
            radiusPass();
            report.Report();

            long long total = 0;
            for (int l = 0; l < numLeaves; ++l) {
                m_struct_Leaf* leaf = leaves[l];
                if (leaf->radiusListCount > threshold) {
                    leaf->radiusListOffset = -1;
                } else {
                    leaf->radiusListOffset = static_cast<int>(total);
                    total += leaf->radiusListCount;
                    if (total > INT_MAX) return fail(10);  // offsets are 32-bit
                }
                leaf->radiusListCount = 0;
            }
            radiusListStorage = ksvmem::Alloc<int>(memory, total);
            if (!radiusListStorage) return fail(10);
            report.Report();
            radiusPass();
            report.Report();
        }
    }

    freeThreadRecords();
    if (progress) progress(progressUser, 100.0);
    return 0;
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
