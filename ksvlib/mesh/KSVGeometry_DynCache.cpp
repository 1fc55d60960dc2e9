// Derived-data cache of the mesh: the getters, invalidation and the dispatch of
// the group computations.
#include "ksvlib/mesh/KSVGeometry.h"

// ---------------------------------------------------------------------------
// Invalidation
// ---------------------------------------------------------------------------

void KSVGeometry::_DynClear(int mask)
{
    // Any set of bits may be cleared in one call; each group's fields are freed or reset only when
    // its own bit is in the mask, and a group left untouched keeps its data.
    if (mask & resetOctree) _DynFreeVertOctree();
    if (mask & resetNumVertUsed) {
        // A count of -1 marks the group as not computed. _DynIsComputed and the getters test for a
        // count of at least 0, so both counters go back together.
        dynNumVertUsedCount = -1;
        dynNumVertUnusedCount = -1;
    }
    if (mask & resetNumPolyIllegal) dynNumPolyIllegalCount = -1;
    // All four counters are reset together, which lets _DynIsComputed test the triangle count
    // alone for the whole group.
    if (mask & resetNumPolyByCorners) {
        dynNumPolyTrisCount = -1;
        dynNumPolyQuadsCount = -1;
        dynNumPolyFivePlusCount = -1;
        dynNumPolyTwoMinusCount = -1;
    }
    // The edge group counts as computed only with a count of at least 0 and an edge list.
    // Resetting the count as well as freeing the arrays keeps both tests false.
    if (mask & resetEdges) {
        dynNumEdges = -1;
        ksvmem::Free(memory, dynEdgeList);
        ksvmem::Free(memory, dynVertAdjEdgeNum);
        ksvmem::Free(memory, dynVertAdjEdgeStorage);
        ksvmem::Free(memory, dynVertAdjEdgeArr);
    }
    if (mask & resetEdgeAdjPoly) {
        ksvmem::Free(memory, dynEdgeAdjPolyNum);
        ksvmem::Free(memory, dynEdgeAdjPolyStorage);
        ksvmem::Free(memory, dynEdgeAdjPolyArr);
    }
    if (mask & resetVertAdjVert) {
        ksvmem::Free(memory, dynVertAdjVertNum);
        ksvmem::Free(memory, dynVertAdjVertStorage);
        ksvmem::Free(memory, dynVertAdjVertArr);
    }
    if (mask & resetVertAdjPoly) {
        ksvmem::Free(memory, dynVertAdjPolyNum);
        ksvmem::Free(memory, dynVertAdjPolyStorage);
        ksvmem::Free(memory, dynVertAdjPolyArr);
    }
    if (mask & resetVertAvrgDist) ksvmem::Free(memory, dynVertAvrgDistToAdjVert);
    if (mask & resetBorderLoops) {
        dynNumVertBL = -1;
        ksvmem::Free(memory, dynVertBLIntIdx);
        ksvmem::Free(memory, dynVertBLVertIdx);
    }
    // As with edges, islands count as computed only with both a count and the ID array, so both
    // are reset here.
    if (mask & resetIslands) {
        dynNumVertI = -1;
        ksvmem::Free(memory, dynVertIID);
        ksvmem::Free(memory, dynVertINum);
        ksvmem::Free(memory, dynVertIStorage);
        ksvmem::Free(memory, dynVertIArr);
    }
    if (mask & resetIslandCenters) ksvmem::Free(memory, dynVertICtr);
    if (mask & resetIslandAreas) ksvmem::Free(memory, dynVertIArea);
    if (mask & resetIslandOctrees) _DynFreeVertIOctrees();
    if (mask & resetPolyNodeFlags) ksvmem::Free(memory, dynPolyNodeFlags);
    if (mask & resetPolyVIndOffset) ksvmem::Free(memory, dynPolyVIndOffset);
    if (mask & resetPolyEInd) ksvmem::Free(memory, dynPolyEInd);
    if (mask & resetPolyFlags) ksvmem::Free(memory, dynPolyFlags);
    if (mask & resetPolyAreas) ksvmem::Free(memory, dynPolyAreas);
    if (mask & resetPolyCenters) ksvmem::Free(memory, dynPolyCenters);
    if (mask & resetPolyNrm) ksvmem::Free(memory, dynPolyNrm);
    if (mask & resetVertNrm) ksvmem::Free(memory, dynVertNrm);
    if (mask & resetVertUvw) ksvmem::Free(memory, dynVertUvw);
    if (mask & resetVertCol) ksvmem::Free(memory, dynVertCol);
}

// ---------------------------------------------------------------------------
// Recalculation
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynRecalculate(int mask)
{
    // Without positions nothing derived is kept, and the request fails.
    if (!vertPos) {
        _DynClear(resetAll);
        return false;
    }
    // An empty mesh clears every group but reports success, so the groups stay uncomputed and
    // _DynNeed still returns false for them.
    if (numVert < 1) {
        _DynClear(resetAll);
        return true;
    }
    // The requested groups are cleared before any computation, so each one is rebuilt from
    // scratch, never on top of stale arrays.
    _DynClear(mask);
    // The dispatch matches the mask exactly, so it expects one bit. For example, resetEdges |
    // resetVertNrm clears both groups above, matches no case, and returns true with neither group
    // computed.
    switch (mask) {
    case resetNumVertUsed: return _DynCalcVertUsage();
    case resetNumPolyIllegal: return _DynCalcPolyIllegal();
    case resetNumPolyByCorners: return _DynCalcPolyCounts();
    case resetOctree: return _DynCalcOctree();
    case resetEdges: return _DynCalcEdges();
    case resetEdgeAdjPoly: return _DynCalcEdgeAdjPoly();
    case resetVertAdjVert: return _DynCalcVertAdjVert();
    case resetVertAdjPoly: return _DynCalcVertAdjPoly();
    case resetVertAvrgDist: return _DynCalcVertAvrgDist();
    case resetBorderLoops: return _DynCalcBorderLoops();
    case resetIslands: return _DynCalcIslands();
    case resetIslandCenters: return _DynCalcIslandCenters();
    case resetIslandAreas: return _DynCalcIslandAreas();
    case resetIslandOctrees: return _DynCalcIslandOctrees();
    case resetPolyNodeFlags: return _DynCalcPolyNodeFlags();
    case resetPolyVIndOffset: return _DynCalcPolyVIndOffset();
    case resetPolyEInd: return _DynCalcPolyEInd();
    case resetPolyFlags: return _DynCalcPolyFlags();
    case resetPolyAreas: return _DynCalcPolyAreas();
    case resetPolyCenters: return _DynCalcPolyCenters();
    case resetPolyNrm: return _DynCalcPolyNrm();
    case resetVertNrm: return _DynCalcVertNrm();
    case resetVertUvw: return _DynCalcVertUvw();
    case resetVertCol: return _DynCalcVertCol();
    default: return true;  // names no group
    }
}

// The field whose presence means "group computed".
bool KSVGeometry::_DynIsComputed(int bit) const
{
    // Each case tests the field that _DynClear resets for that bit. A mask of several bits matches
    // no case and reads as not computed.
    switch (bit) {
    case resetNumVertUsed: return dynNumVertUsedCount >= 0;
    case resetNumPolyIllegal: return dynNumPolyIllegalCount >= 0;
    case resetNumPolyByCorners: return dynNumPolyTrisCount >= 0;
    case resetOctree: return _DynVertOctreeBuilt();
    case resetEdges: return dynNumEdges >= 0 && dynEdgeList;
    case resetEdgeAdjPoly: return dynEdgeAdjPolyNum != nullptr;
    case resetVertAdjVert: return dynVertAdjVertNum != nullptr;
    case resetVertAdjPoly: return dynVertAdjPolyNum != nullptr;
    case resetVertAvrgDist: return dynVertAvrgDistToAdjVert != nullptr;
    case resetBorderLoops: return dynNumVertBL >= 0;
    case resetIslands: return dynNumVertI >= 0 && dynVertIID;
    case resetIslandCenters: return dynVertICtr != nullptr;
    case resetIslandAreas: return dynVertIArea != nullptr;
    case resetIslandOctrees: return dynVertIOctree != nullptr;
    case resetPolyNodeFlags: return dynPolyNodeFlags != nullptr;
    case resetPolyVIndOffset: return dynPolyVIndOffset != nullptr;
    case resetPolyEInd: return dynPolyEInd != nullptr;
    case resetPolyFlags: return dynPolyFlags != nullptr;
    case resetPolyAreas: return dynPolyAreas != nullptr;
    case resetPolyCenters: return dynPolyCenters != nullptr;
    case resetPolyNrm: return dynPolyNrm != nullptr;
    case resetVertNrm: return dynVertNrm != nullptr;
    case resetVertUvw: return dynVertUvw != nullptr;
    case resetVertCol: return dynVertCol != nullptr;
    default: return false;
    }
}

void KSVGeometry::_DynCompute(int bit)
{
    // When a computation fails, its group is cleared again, so no partial result passes
    // _DynIsComputed.
    if (!_DynRecalculate(bit)) _DynClear(bit);
}

bool KSVGeometry::_DynNeed(int bit)
{
    // The group is recomputed only when absent. The result is rechecked afterwards because
    // _DynRecalculate can return true without computing anything, for example on an empty mesh.
    if (!_DynIsComputed(bit)) _DynCompute(bit);
    return _DynIsComputed(bit);
}

// Polygons whose corner arrays can be walked: none when an array is missing.
int KSVGeometry::_DynNumPolyUsable() const
{
    // Missing per-polygon corner counts make every polygon unusable.
    if (numPoly <= 0 || !polyNumNodes) return 0;
    // A missing index array matters only when there are corners to index. With zero nodes, all
    // numPoly polygons are reported even if polyVInd is null.
    if (!polyVInd && GetNumNodes() > 0) return 0;
    return numPoly;
}

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------

namespace {

// Maps the -1 "not computed" marker to 0 for callers.
inline int NonNegative(int count) { return count < 0 ? 0 : count; }

}  // namespace

// Without positions or vertices, the getters return empty values without touching the cache or
// starting any computation.
#define KSV_DYN_USABLE (vertPos && numVert > 0)

// Counters of bits 0x1, 0x2 and 0x4 are left at -1 by a failure, without a clear.
int KSVGeometry::_DynGetNumVertUsed()
{
    if (!KSV_DYN_USABLE) return 0;
    // This calls _DynRecalculate directly, so a failure leaves the counter at -1. The getter then
    // returns 0, and the next call tries again.
    if (dynNumVertUsedCount < 0) _DynRecalculate(resetNumVertUsed);
    return NonNegative(dynNumVertUsedCount);
}

int KSVGeometry::_DynGetNumVertUnused()
{
    if (!KSV_DYN_USABLE) return 0;
    // Used and unused counts come from one group, so whichever getter runs first fills both.
    if (dynNumVertUnusedCount < 0) _DynRecalculate(resetNumVertUsed);
    return NonNegative(dynNumVertUnusedCount);
}

int KSVGeometry::_DynGetNumPolyIllegal()
{
    if (!KSV_DYN_USABLE) return 0;
    if (dynNumPolyIllegalCount < 0) _DynRecalculate(resetNumPolyIllegal);
    return NonNegative(dynNumPolyIllegalCount);
}

int KSVGeometry::_DynGetNumPolyTris()
{
    if (!KSV_DYN_USABLE) return 0;
    if (dynNumPolyTrisCount < 0) _DynRecalculate(resetNumPolyByCorners);
    return NonNegative(dynNumPolyTrisCount);
}

int KSVGeometry::_DynGetNumPolyQuads()
{
    if (!KSV_DYN_USABLE) return 0;
    if (dynNumPolyQuadsCount < 0) _DynRecalculate(resetNumPolyByCorners);
    return NonNegative(dynNumPolyQuadsCount);
}

int KSVGeometry::_DynGetNumPolyFivePlus()
{
    if (!KSV_DYN_USABLE) return 0;
    if (dynNumPolyFivePlusCount < 0) _DynRecalculate(resetNumPolyByCorners);
    return NonNegative(dynNumPolyFivePlusCount);
}

int KSVGeometry::_DynGetNumPolyTwoMinus()
{
    if (!KSV_DYN_USABLE) return 0;
    if (dynNumPolyTwoMinusCount < 0) _DynRecalculate(resetNumPolyByCorners);
    return NonNegative(dynNumPolyTwoMinusCount);
}

KSVOctree* KSVGeometry::_DynGetOctree()
{
    if (!KSV_DYN_USABLE) return nullptr;
    // The octree's built state is tested through its helper, not through the pointer, and a failed
    // build is cleared by _DynCompute.
    if (!_DynVertOctreeBuilt()) _DynCompute(resetOctree);
    return dynVertOctree;
}

int KSVGeometry::_DynGetNumEdges()
{
    if (!KSV_DYN_USABLE) return 0;
    // Going through _DynCompute means a failed edge computation also frees any partial arrays,
    // leaving the count at -1.
    if (dynNumEdges < 0) _DynCompute(resetEdges);
    return NonNegative(dynNumEdges);
}

// Pointer getters share one shape: return the field, computing its group first.
#define KSV_DYN_POINTER_GETTER(Type, Name, field, bit) \
    Type KSVGeometry::Name()                           \
    {                                                  \
        if (!KSV_DYN_USABLE) return nullptr;           \
        if (!field) _DynCompute(bit);                  \
        return field;                                  \
    }

// Each macro getter tests its own field, not _DynIsComputed. For example, _DynGetVertAdjEdgeArr
// recomputes the whole edge group whenever dynVertAdjEdgeArr is null. After a failure it returns
// null, and the next call tries again.
KSV_DYN_POINTER_GETTER(KSVGeometry::m_struct_edge*, _DynGetEdges, dynEdgeList, resetEdges)
KSV_DYN_POINTER_GETTER(int*, _DynGetVertAdjEdgeNum, dynVertAdjEdgeNum, resetEdges)
KSV_DYN_POINTER_GETTER(int**, _DynGetVertAdjEdgeArr, dynVertAdjEdgeArr, resetEdges)
KSV_DYN_POINTER_GETTER(int*, _DynGetEdgeAdjPolyNum, dynEdgeAdjPolyNum, resetEdgeAdjPoly)
KSV_DYN_POINTER_GETTER(int**, _DynGetEdgeAdjPolyArr, dynEdgeAdjPolyArr, resetEdgeAdjPoly)
KSV_DYN_POINTER_GETTER(int*, _DynGetVertAdjVertNum, dynVertAdjVertNum, resetVertAdjVert)
KSV_DYN_POINTER_GETTER(int**, _DynGetVertAdjVertArr, dynVertAdjVertArr, resetVertAdjVert)
KSV_DYN_POINTER_GETTER(int*, _DynGetVertAdjPolyNum, dynVertAdjPolyNum, resetVertAdjPoly)
KSV_DYN_POINTER_GETTER(int**, _DynGetVertAdjPolyArr, dynVertAdjPolyArr, resetVertAdjPoly)
KSV_DYN_POINTER_GETTER(float*, _DynGetVertAvrgDistToAdjVert, dynVertAvrgDistToAdjVert, resetVertAvrgDist)
KSV_DYN_POINTER_GETTER(KSVVector3f*, _DynGetVertICtr, dynVertICtr, resetIslandCenters)
KSV_DYN_POINTER_GETTER(float*, _DynGetVertIArea, dynVertIArea, resetIslandAreas)
KSV_DYN_POINTER_GETTER(KSVOctree*, _DynGetVertIOctree, dynVertIOctree, resetIslandOctrees)
KSV_DYN_POINTER_GETTER(unsigned char*, _DynGetPolyNodeFlags, dynPolyNodeFlags, resetPolyNodeFlags)
KSV_DYN_POINTER_GETTER(int*, _DynGetPolyVIndOffset, dynPolyVIndOffset, resetPolyVIndOffset)
KSV_DYN_POINTER_GETTER(int*, _DynGetPolyEInd, dynPolyEInd, resetPolyEInd)
KSV_DYN_POINTER_GETTER(unsigned char*, _DynGetPolyFlags, dynPolyFlags, resetPolyFlags)
KSV_DYN_POINTER_GETTER(float*, _DynGetPolyAreas, dynPolyAreas, resetPolyAreas)
KSV_DYN_POINTER_GETTER(KSVVector3f*, _DynGetPolyCenters, dynPolyCenters, resetPolyCenters)
KSV_DYN_POINTER_GETTER(KSVVector3f*, _DynGetPolyNrm, dynPolyNrm, resetPolyNrm)
KSV_DYN_POINTER_GETTER(KSVVector3f*, _DynGetVertNrm, dynVertNrm, resetVertNrm)
KSV_DYN_POINTER_GETTER(KSVVector3f*, _DynGetVertUvw, dynVertUvw, resetVertUvw)
KSV_DYN_POINTER_GETTER(KSVColor4f*, _DynGetVertCol, dynVertCol, resetVertCol)

#undef KSV_DYN_POINTER_GETTER

int KSVGeometry::_DynGetNumVertBL()
{
    if (!KSV_DYN_USABLE) return 0;
    // A failed computation leaves the count negative, which the getter reports as 0. That is the
    // same value as a mesh without borders.
    if (dynNumVertBL < 0) _DynCompute(resetBorderLoops);
    return NonNegative(dynNumVertBL);
}

// A mesh without borders has a loop count of 0 and no arrays.
int* KSVGeometry::_DynGetVertBLIntIdx()
{
    // The loop count is computed first if needed. A count of 0, whether from no borders, an
    // unusable mesh or a failure, returns null even when an array is held.
    if (_DynGetNumVertBL() == 0) return nullptr;
    return dynVertBLIntIdx;
}

int* KSVGeometry::_DynGetVertBLVertIdx()
{
    if (_DynGetNumVertBL() == 0) return nullptr;
    return dynVertBLVertIdx;
}

int KSVGeometry::_DynGetNumVertI()
{
    if (!KSV_DYN_USABLE) return 0;
    // This test matches _DynIsComputed for islands: the count alone is not enough without the ID
    // array.
    if (dynNumVertI < 0 || !dynVertIID) _DynCompute(resetIslands);
    return NonNegative(dynNumVertI);
}

int* KSVGeometry::_DynGetVertIID(int** vertexCounts, int*** vertexLists)
{
    // The out-parameters are nulled first, so every early return leaves them null, not holding
    // stale pointers.
    if (vertexCounts) *vertexCounts = nullptr;
    if (vertexLists) *vertexLists = nullptr;
    if (!KSV_DYN_USABLE) return nullptr;
    if (!dynVertIID) _DynCompute(resetIslands);
    // A failed island computation returns null, and the out-parameters stay null.
    if (!dynVertIID) return nullptr;
    // The counts and lists are handed out only together with the ID array. They point into the
    // cache, so they remain valid only until resetIslands clears them.
    if (vertexCounts) *vertexCounts = dynVertINum;
    if (vertexLists) *vertexLists = dynVertIArr;
    return dynVertIID;
}

#undef KSV_DYN_USABLE
