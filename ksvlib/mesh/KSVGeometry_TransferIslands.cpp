// The transfer's search of one island: a compact copy of each island's
// vertices, ties settled as the island's octree settles them.
#include "ksvlib/mesh/KSVGeometry_TransferIslands.h"

#include <omp.h>

#include <algorithm>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_TransferTies.h"

namespace ksvtransfer {

namespace {

// Islands of at least this many vertices are made one after another, each
// on the team; smaller ones side by side, each on one thread.
constexpr int kIslandOnTeam = 1 << 16;

// Ties of one island settled by small octrees while they are few (as the
// whole mesh's): past that the island's own octree costs less time.
constexpr int kSettledAlone = 64;
constexpr int kSettledAloneShare = 8;

int CodeOf(int octreeCode) { return OutOfMemory(octreeCode) ? ksverr::kMemory : ksverr::kDynFailed; }

}  // namespace

IslandSearch::~IslandSearch()
{
    if (m_deep) {
        for (int s = 0; s < m_numIslands; ++s) delete m_deep[s];
        ksvmem::Free(m_src.memory, m_deep);
    }
    delete[] m_copies;
    delete[] m_records;
    m_src.memory.currentBytes -= m_charged;
    ksvmem::Free(m_src.memory, m_pos);
    ksvmem::Free(m_src.memory, m_place);
}

int IslandSearch::First(int s) const { return static_cast<int>(m_src.dynVertIArr[s] - m_src.dynVertIStorage); }

int IslandSearch::Build()
{
    KSVGeometry& g = m_src;
    const int I = g.dynNumVertI;
    if (I <= 0 || !g.dynVertINum || !g.dynVertIArr || !g.dynVertIStorage || !g.vertPos) return ksverr::kDynFailed;
    // The positions in island order: each island's copy reads its own run.
    m_pos = ksvmem::Alloc<KSVVector3f>(g.memory, g.numVert);
    m_place = ksvmem::Alloc<int>(g.memory, g.numVert);
    m_deep = ksvmem::AllocZero<KSVOctree*>(g.memory, I);
    if (!m_pos || !m_place || !m_deep) return ksverr::kMemory;
    m_numIslands = I;
    for (int j = 0; j < g.numVert; ++j) m_place[j] = -1;
    for (int s = 0; s < I; ++s) {
        const int first = First(s);
        for (int k = 0; k < g.dynVertINum[s]; ++k) {
            const int v = g.dynVertIArr[s][k];
            if (!ksvdyn::InRange(v, g.numVert) || !ksvdyn::InRange(first + k, g.numVert)) return ksverr::kDynFailed;
            m_pos[first + k] = g.vertPos[v];
            m_place[v] = first + k;
        }
    }
    m_copies = new (std::nothrow) KSVOctreeNearest[static_cast<size_t>(I)];
    m_numRecords = g.threading == ksv_threadingMulti ? std::max(1, omp_get_max_threads()) : 1;
    m_records = new (std::nothrow) KSVMemory[static_cast<size_t>(m_numRecords)];
    if (!m_copies || !m_records) return ksverr::kMemory;
    const int code = MakeIslands();
    if (code) return code;
    // The copies' bytes on the source's record while they live; past its
    // limit they are given up.
    for (int t = 0; t < m_numRecords; ++t) m_charged += m_records[t].currentBytes;
    KSVMemory& rec = g.memory;
    if (!rec.track) m_charged = 0;
    rec.currentBytes += m_charged;
    rec.peakBytes = std::max(rec.peakBytes, rec.currentBytes);
    return rec.limitOn && rec.currentBytes > rec.limitBytes ? ksverr::kMemory : 0;
}

// Small islands side by side, each on one thread, then the large ones each
// on the team. After a failure the islands not yet started are passed over;
// a position no octree can take outweighs memory running out.
int IslandSearch::MakeIslands()
{
    const int I = m_numIslands;
    const int* counts = m_src.dynVertINum;
    int code = 0;
#pragma omp parallel for schedule(dynamic, 16) num_threads(m_numRecords)
    for (int s = 0; s < I; ++s) {
        int failed;
#pragma omp atomic read
        failed = code;
        if (failed || counts[s] >= kIslandOnTeam) continue;
        const int c = MakeIsland(s, m_records[omp_get_thread_num()], false);
        if (c) {
#pragma omp critical(ksvIslandSearchCode)
            {
                int kept;
#pragma omp atomic read
                kept = code;
                if (kept != ksverr::kDynFailed) {
#pragma omp atomic write
                    code = c;
                }
            }
        }
    }
    for (int s = 0; s < I && !code; ++s)
        if (counts[s] >= kIslandOnTeam) code = MakeIsland(s, m_records[0], true);
    return code;
}

// The island octree's root cube is a function of the bounding box of its
// vertices (made on one thread), so a tree over one vertex at each side of
// that box has the same cube: the copy needs it to vouch for its answers.
// Where the copy cannot be made, the island keeps its own octree.
int IslandSearch::MakeIsland(int s, KSVMemory& rec, bool onTeam)
{
    const int n = m_src.dynVertINum[s];
    if (n <= 0) return 0;
    const KSVVector3f* pos = m_pos + First(s);
    int side[6];
    SpanningVertices(pos, n, side, ksv_threadingSingle);
    KSVVector3f spanning[6];
    int count = 0;
    for (int k = 0; k < 6; ++k)
        if (side[k] >= 0) spanning[count++] = pos[side[k]];
    if (count == 0) return ksverr::kDynFailed;  // no position has a number: no octree can be made
    KSVOctree cube;
    if (const int code = BuildVertexOctree(cube, spanning, count, kIslandOctreeDepth, ksv_threadingSingle))
        return CodeOf(code);
    const ksv_enum_threading threading = onTeam ? m_src.threading : ksv_threadingSingle;
    if (m_copies[s].Build(pos, n, cube.root->boxMin, cube.root->boxMax, rec, threading)) return 0;
    return DeepTree(s, m_deep[s]);
}

int IslandSearch::DeepTree(int s, KSVOctree*& tree) const
{
    KSVOctree* t = new (std::nothrow) KSVOctree();
    if (!t) return ksverr::kMemory;
    if (const int code = BuildVertexOctree(*t, m_pos + First(s), m_src.dynVertINum[s], kIslandOctreeDepth,
                                           ksv_threadingSingle)) {
        delete t;
        return CodeOf(code);
    }
    tree = t;
    return 0;
}

int IslandSearch::Find(int s, const KSVVector3f& q, int hint, float& d2) const
{
    if (!ksvdyn::InRange(s, m_numIslands)) return kNone;
    const int n = m_src.dynVertINum[s];
    const int* list = m_src.dynVertIArr[s];
    if (const KSVOctree* deep = m_deep[s]) {
        const int k = deep->FindClosestElement(q, d2);
        return ksvdyn::InRange(k, n) ? list[k] : kNone;
    }
    int local = -1;
    if (ksvdyn::InRange(hint, m_src.numVert)) {
        const int k = m_place[hint] - First(s);
        if (ksvdyn::InRange(k, n)) local = k;
    }
    const int k = m_copies[s].FindClosestElementWith(q, d2, [](int) {}, local);
    if (k == KSVOctreeNearest::kUnsettled) return kTie;
    return ksvdyn::InRange(k, n) ? list[k] : kNone;
}

int IslandSearch::Settle(int s, const KSVVector3f* q, int n, int* vertex, float* d2)
{
    if (!ksvdyn::InRange(s, m_numIslands) || n <= 0) return 0;
    const int count = m_src.dynVertINum[s];
    const KSVVector3f* pos = m_pos + First(s);
    for (int k = 0; k < n; ++k) vertex[k] = -1;
    if (n <= std::max(kSettledAlone, count / kSettledAloneShare)) {
        const TieSource source{pos, count, kIslandOctreeDepth, &m_copies[s], nullptr, nullptr};
        if (!SettleClosest(source, q, n, vertex, d2)) return ksverr::kMemory;
    }
    bool rest = false;
    for (int k = 0; k < n; ++k) rest = rest || vertex[k] < 0;
    if (rest) {
        KSVOctree* tree = nullptr;
        if (const int code = DeepTree(s, tree)) return code;
        for (int k = 0; k < n; ++k)
            if (vertex[k] < 0) vertex[k] = tree->FindClosestElement(q[k], d2[k]);
        delete tree;
    }
    const int* list = m_src.dynVertIArr[s];
    for (int k = 0; k < n; ++k) vertex[k] = ksvdyn::InRange(vertex[k], count) ? list[vertex[k]] : kNone;
    return 0;
}

}  // namespace ksvtransfer
