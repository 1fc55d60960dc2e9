// Octrees of the derived-data cache: one over all vertices, one per island.
// The octree objects are made with new (not charged to the mesh); their arrays
// charge the octrees' own records.
#include <omp.h>

#include <algorithm>
#include <new>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/mesh/KSVGeometry.h"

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
    dynVertOctree->Clear();
    const int r = dynVertOctree->Build(vertPos, numVert, static_cast<int>(sizeof(KSVVector3f)), nullptr, 0.0f, 11, 0,
                                       0, 0, 0, 0, 0.0f, threading, _DynHelper_GetElementPosForOctree, nullptr,
                                       nullptr, 0, nullptr, nullptr, 1, 0);
    return r == 0;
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
