// Octrees of the derived-data cache: one over all vertices, one per island.
// The octree objects are made with new (not charged to the mesh); their arrays
// charge the octrees' own records.
#include <omp.h>

#include <algorithm>
#include <new>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_TransferTies.h"

namespace {

// Levels a tree's extent must ask for so that no team's minimum depth adds
// to them (teams up to tens of thousands of threads).
constexpr int kTeamFreeDepth = 8;

}  // namespace

void KSVGeometry::_DynHelper_GetElementPosForOctree(const void* elements, int index, const void*, KSVVector3f& out)
{
    out = static_cast<const KSVVector3f*>(elements)[index];
}

void KSVGeometry::_DynHelper_GetElementPosForVertIOctree(const void* elements, int index, const void* user,
                                                         KSVVector3f& out)
{
    out = static_cast<const KSVVector3f*>(user)[static_cast<const int*>(elements)[index]];
}

bool KSVGeometry::_DynVertOctreeBuilt() const { return dynVertOctree && dynVertOctree->isBuilt; }

void KSVGeometry::_DynFreeVertOctree()
{
    delete dynVertNearest;  // a copy of the octree: it goes with it
    dynVertNearest = nullptr;
    if (!dynVertOctree) return;
    dynVertOctree->Clear();
    delete dynVertOctree;
    dynVertOctree = nullptr;
}

// delete[] destroys (clears) the octrees from the last to the first.
void KSVGeometry::_DynFreeVertIOctrees()
{
    delete[] dynVertIOctree;
    dynVertIOctree = nullptr;
}

bool KSVGeometry::_DynCalcOctree()
{
    dynVertOctree = new (std::nothrow) KSVOctree();
    if (!dynVertOctree) return false;
    return ksvtransfer::BuildVertexOctree(*dynVertOctree, vertPos, numVert, ksvtransfer::kVertexOctreeDepth,
                                          threading) == 0;
}

// The octree's root cube is a function of the bounding box of the positions
// (and the depth and team size), so a tree over one vertex at each side of
// that box has the same cube. A copy needs the octree only to settle ties;
// the octree itself is many times the mesh's size.
bool KSVGeometry::_DynVertNearestAlone(bool fansBeside)
{
    if (dynVertNearest && dynVertNearest->IsBuilt()) return true;
    if (!vertPos || numVert <= 0) return false;
    int side[6];
    ksvtransfer::SpanningVertices(vertPos, numVert, side, threading);
    KSVVector3f spanning[6];
    int count = 0;
    for (int k = 0; k < 6; ++k)
        if (side[k] >= 0) spanning[count++] = vertPos[side[k]];
    if (count == 0) return false;
    KSVOctree cube;
    cube.Clear();
    if (ksvtransfer::BuildVertexOctree(cube, spanning, count, ksvtransfer::kVertexOctreeDepth, ksv_threadingSingle))
        return false;
    // A team's tree keeps a few more levels above its elements; when the
    // extent alone asks for more, the root cube is the team's too. Else
    // (all the spanning vertices at a point or so) it is made as the team makes it.
    if (cube.maxDepth < kTeamFreeDepth && threading == ksv_threadingMulti &&
        ksvtransfer::BuildVertexOctree(cube, spanning, count, ksvtransfer::kVertexOctreeDepth, threading))
        return false;
    if (!dynVertNearest) dynVertNearest = new (std::nothrow) KSVOctreeNearest();
    if (!dynVertNearest) return false;
    // The fans, the polygons' first nodes and the vertex normals are made on
    // one thread, one after the other; beside the copy they cost no time of
    // their own. No team can start there: they take their one-thread roads,
    // not a team's run by one thread (atomic counts, block plans, or every
    // thread's walk over all polygons for the normals). Nothing else reads
    // the mode meanwhile.
    void (*fans)(void*) = nullptr;
    if (fansBeside)
        fans = [](void* p) {
            KSVGeometry& g = *static_cast<KSVGeometry*>(p);
            const ksv_enum_threading kept = g.threading;
            g.threading = ksv_threadingSingle;
            g._DynGetVertAdjPolyNum();
            g._DynGetPolyVIndOffset();
            g._DynGetVertNrm();
            g.threading = kept;
        };
    if (dynVertNearest->Build(vertPos, numVert, cube.root->boxMin, cube.root->boxMax, memory, threading, fans, this))
        return true;
    delete dynVertNearest;
    dynVertNearest = nullptr;
    return false;
}

bool KSVGeometry::_DynSettleClosestVertices(const KSVVector3f* q, int count, int* vertex, float* d2,
                                             const float* tieD2, const KSVNearestGrid* grid) const
{
    const ksvtransfer::TieSource source{vertPos, numVert, ksvtransfer::kVertexOctreeDepth, dynVertNearest, tieD2,
                                        grid};
    return ksvtransfer::SettleClosest(source, q, count, vertex, d2);
}

// Islands are split into equal consecutive blocks, one per thread of the team
// (a team of one unless the mesh runs in threading mode 1). Each octree is
// built on its own thread; after a failure, islands not yet started are skipped.
bool KSVGeometry::_DynCalcIslandOctrees()
{
    if (!_DynNeed(resetIslands)) return false;
    const int I = dynNumVertI;
    if (I <= 0 || !dynVertIArr || !dynVertINum) return false;
    dynVertIOctree = new (std::nothrow) KSVOctree[I];
    if (!dynVertIOctree) return false;

    KSVOctree* octrees = dynVertIOctree;
    int* const* lists = dynVertIArr;
    const int* counts = dynVertINum;
    const KSVVector3f* positions = vertPos;
    int success = 1;
    const bool parallel = threading == ksv_threadingMulti;
#pragma omp parallel if (parallel)
    {
        const int team = omp_get_num_threads();
        const int block = (I + team - 1) / team;
        const int64_t first = static_cast<int64_t>(omp_get_thread_num()) * block;
        const int64_t last = std::min<int64_t>(first + block, I);
        for (int64_t i = first; i < last; ++i) {
            int still;
#pragma omp atomic read
            still = success;
            if (!still) break;
            const int r = octrees[i].Build(lists[i], counts[i], static_cast<int>(sizeof(int)), positions, 0.0f, 10,
                                           0, 0, 0, 0, 0, 0.0f, ksv_threadingSingle,
                                           _DynHelper_GetElementPosForVertIOctree, nullptr, nullptr, 0, nullptr,
                                           nullptr, 1, 0);
            if (r != 0) {
#pragma omp atomic write
                success = 0;
            }
        }
    }
    return success != 0;
}
