// Construction, destruction and Clear of the mesh.
#include "ksvlib/mesh/KSVGeometry.h"

#include <cstring>

KSVGeometry::KSVGeometry()
    : numVert(0),
      vertPos(nullptr),
      vertMot(nullptr),
      vertUsrCol(nullptr),
      vertUsrVec{nullptr, nullptr},
      vertUsrFlt{nullptr, nullptr, nullptr, nullptr},
      numPoly(0),
      polyNumNodes(nullptr),
      polyVInd(nullptr),
      nodeNrm(nullptr),
      nodeUvw(nullptr),
      nodeCol(nullptr),
      threading(ksv_threadingSingle)
{
    // The cache fields are not in the initialiser list, so they are zeroed before _DynClear looks
    // at them.
    _DynZeroFill();
    _DynClear(resetAll);
    path[0] = '\0';
}

// Clear releases every array charged to memory.
KSVGeometry::~KSVGeometry() { Clear(); }

// The cache fields are plain counters and pointers laid out from
// dynNumVertUsedCount to dynVertCol; zero them in one go.
void KSVGeometry::_DynZeroFill()
{
    char* first = reinterpret_cast<char*>(&dynNumVertUsedCount);
    // This points one past dynVertCol, so the range covers every cache field in between. A cache
    // field declared outside that range is not zeroed.
    char* last = reinterpret_cast<char*>(&dynVertCol + 1);
    std::memset(first, 0, static_cast<size_t>(last - first));
}

void KSVGeometry::Clear()
{
    // Only the threading mode survives Clear, and path is emptied.
    const ksv_enum_threading keptThreading = threading;

    ksvmem::Free(memory, vertPos);
    ksvmem::Free(memory, vertMot);
    ksvmem::Free(memory, vertUsrCol);
    for (KSVVector3f*& chunk : vertUsrVec) ksvmem::Free(memory, chunk);
    for (float*& chunk : vertUsrFlt) ksvmem::Free(memory, chunk);
    ksvmem::Free(memory, polyNumNodes);
    ksvmem::Free(memory, polyVInd);
    ksvmem::Free(memory, nodeNrm);
    ksvmem::Free(memory, nodeUvw);
    ksvmem::Free(memory, nodeCol);

    // The cache is released before the memory record is reset.
    _DynClear(resetAll);
    ksvmem::Reset(memory);

    numVert = 0;
    numPoly = 0;
    // This repeats the constructor's order, so the cache ends as a freshly built mesh has it.
    _DynZeroFill();
    _DynClear(resetAll);

    threading = keptThreading;
    path[0] = '\0';
}

int64_t KSVGeometry::GetNumNodes() const
{
    if (!polyNumNodes || numPoly <= 0) return 0;
    int64_t n = 0;
    // For example, 2 triangles and a quad give 10.
    for (int p = 0; p < numPoly; ++p) n += polyNumNodes[p];
    return n;
}
