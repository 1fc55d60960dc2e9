// Reordering vertices by position and polygons by the sums of their corner
// positions. Every new array is allocated before anything is installed, so a
// refused allocation leaves the mesh in its old, consistent order.
#include <cstdlib>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace {

// A vertex's old index with a pointer to its position: qsort moves these small records, and the
// compare reads the position through the pointer.
struct VertexSortRecord
{
    int index;
    const KSVVector3f* pos;
};

// A polygon's old index with the sums of its in-range corner positions, worked out once before
// sorting so the compare does no summing.
struct PolygonSortRecord
{
    int index;
    float sx, sy, sz;
};

// Ascending by a, then b, then c; anything neither less nor greater (equal, or
// a NaN) falls through to the next key.
int Compare3(float a0, float b0, float c0, float a1, float b1, float c1)
{
    if (a0 < a1) return -1;
    if (a0 > a1) return 1;
    if (b0 < b1) return -1;
    if (b0 > b1) return 1;
    if (c0 < c1) return -1;
    if (c0 > c1) return 1;
    return 0;
}

// Gathers into the new order: dst[i] takes the element at the old index of the record sorted to
// place i.
template <typename T>
void Permute(T* dst, const T* src, const VertexSortRecord* order, int n)
{
    for (int i = 0; i < n; ++i) dst[i] = src[order[i].index];
}

}  // namespace

int KSVGeometry::compare_SortVertices(const void* a, const void* b)
{
    const KSVVector3f& p = *static_cast<const VertexSortRecord*>(a)->pos;
    const KSVVector3f& q = *static_cast<const VertexSortRecord*>(b)->pos;
    // z is the first key, then y, then x: (9, 9, 1) comes before (0, 0, 2) because 1 < 2 on z.
    return Compare3(p.z, p.y, p.x, q.z, q.y, q.x);
}

int KSVGeometry::compare_SortPolygons(const void* a, const void* b)
{
    const PolygonSortRecord& p = *static_cast<const PolygonSortRecord*>(a);
    const PolygonSortRecord& q = *static_cast<const PolygonSortRecord*>(b);
    return Compare3(p.sz, p.sy, p.sx, q.sz, q.sy, q.sx);
}

int KSVGeometry::Modify_SortVertices()
{
    // With fewer than two vertices there is nothing to reorder, and the cache is left as it is.
    if (!vertPos || numVert < 2) return 0;

    VertexSortRecord* order = ksvmem::Alloc<VertexSortRecord>(memory, numVert);
    int* place = ksvmem::Alloc<int>(memory, numVert);
    KSVVector3f* pos = nullptr;
    KSVVector3f* mot = nullptr;
    KSVColor4f* usrCol = nullptr;
    KSVVector3f* usrVec[2] = {};
    float* usrFlt[4] = {};
    // Each optional array gets a copy only where the mesh has one; once any allocation fails, ok
    // stays false and the rest are skipped.
    bool ok = order && place && (pos = ksvmem::Alloc<KSVVector3f>(memory, numVert));
    ok = ok && (!vertMot || (mot = ksvmem::Alloc<KSVVector3f>(memory, numVert)));
    ok = ok && (!vertUsrCol || (usrCol = ksvmem::Alloc<KSVColor4f>(memory, numVert)));
    for (int j = 0; j < 2; ++j)
        ok = ok && (!vertUsrVec[j] || (usrVec[j] = ksvmem::Alloc<KSVVector3f>(memory, numVert)));
    for (int j = 0; j < 4; ++j) ok = ok && (!vertUsrFlt[j] || (usrFlt[j] = ksvmem::Alloc<float>(memory, numVert)));
    // Everything allocated so far is released and the mesh arrays are untouched.
    if (!ok) {
        ksvmem::Free(memory, order);
        ksvmem::Free(memory, place);
        ksvmem::Free(memory, pos);
        ksvmem::Free(memory, mot);
        ksvmem::Free(memory, usrCol);
        for (int j = 0; j < 2; ++j) ksvmem::Free(memory, usrVec[j]);
        for (int j = 0; j < 4; ++j) ksvmem::Free(memory, usrFlt[j]);
        _DynClear(resetAll);
        return 10;
    }

    for (int i = 0; i < numVert; ++i) order[i] = VertexSortRecord{i, vertPos + i};
    // qsort is not stable: vertices at equal positions, or with NaN coordinates, may land in any
    // order among themselves.
    std::qsort(order, static_cast<size_t>(numVert), sizeof(VertexSortRecord), compare_SortVertices);

    Permute(pos, vertPos, order, numVert);
    if (mot) Permute(mot, vertMot, order, numVert);
    if (usrCol) Permute(usrCol, vertUsrCol, order, numVert);
    for (int j = 0; j < 2; ++j)
        if (usrVec[j]) Permute(usrVec[j], vertUsrVec[j], order, numVert);
    for (int j = 0; j < 4; ++j)
        if (usrFlt[j]) Permute(usrFlt[j], vertUsrFlt[j], order, numVert);
    // place is the inverse of the order, mapping an old index to its new one: order indices {2, 0,
    // 1} give place[2] = 0, place[0] = 1, place[1] = 2.
    for (int i = 0; i < numVert; ++i) place[order[i].index] = i;

    // Corner indices outside the range are left as they are (still outside).
    const int64_t numNodes = GetNumNodes();
    for (int64_t k = 0; k < numNodes; ++k) {
        const int v = polyVInd[k];
        if (v >= 0 && v < numVert) polyVInd[k] = place[v];
    }

    // The old arrays are freed only after every copy is made, and the new ones take their
    // pointers.
    ksvmem::Free(memory, vertPos);
    ksvmem::Free(memory, vertMot);
    ksvmem::Free(memory, vertUsrCol);
    for (int j = 0; j < 2; ++j) ksvmem::Free(memory, vertUsrVec[j]);
    for (int j = 0; j < 4; ++j) ksvmem::Free(memory, vertUsrFlt[j]);
    vertPos = pos;
    vertMot = mot;
    vertUsrCol = usrCol;
    for (int j = 0; j < 2; ++j) vertUsrVec[j] = usrVec[j];
    for (int j = 0; j < 4; ++j) vertUsrFlt[j] = usrFlt[j];
    ksvmem::Free(memory, order);
    ksvmem::Free(memory, place);
    _DynClear(resetAll);
    return 0;
}

int KSVGeometry::Modify_SortPolygons()
{
    if (!vertPos || numVert <= 0 || numPoly < 2) return 0;
    // Each polygon's first corner in polyVInd comes from these offsets; without them the sort
    // returns 116 and changes nothing.
    const int* offsets = _DynGetPolyVIndOffset();
    if (!offsets) {
        _DynClear(resetAll);
        return 116;
    }

    const int64_t numNodes = GetNumNodes();
    PolygonSortRecord* order = ksvmem::Alloc<PolygonSortRecord>(memory, numPoly);
    ksvmesh::PolygonArrays fresh(memory);
    if (!order || !fresh.Allocate(*this, numPoly, numNodes)) {
        ksvmem::Free(memory, order);
        _DynClear(resetAll);
        return 10;
    }

    for (int p = 0; p < numPoly; ++p) {
        PolygonSortRecord& r = order[p];
        r = PolygonSortRecord{p, 0.0f, 0.0f, 0.0f};
        const int* idx = polyVInd + offsets[p];
        for (int c = 0; c < polyNumNodes[p]; ++c) {
            const int v = idx[c];
            // Corners without a position add nothing, so a polygon with no in-range corner sums to
            // zero.
            if (v < 0 || v >= numVert) continue;  // no position to add
            r.sx += vertPos[v].x;
            r.sy += vertPos[v].y;
            r.sz += vertPos[v].z;
        }
    }
    std::qsort(order, static_cast<size_t>(numPoly), sizeof(PolygonSortRecord), compare_SortPolygons);

    // The corners are written back to back in sorted order, and each polygon's run starts where
    // the last one ended.
    int64_t to = 0;
    for (int i = 0; i < numPoly; ++i) {
        const int p = order[i].index;
        const int c = polyNumNodes[p];
        const int64_t from = offsets[p];
        fresh.counts[i] = static_cast<unsigned char>(c);
        fresh.CopyCorners(*this, to, from, c);
        to += c;
    }
    // The rebuilt arrays replace the old ones only once every polygon is copied.
    fresh.InstallInto(*this, numPoly);
    ksvmem::Free(memory, order);
    _DynClear(resetAll);
    return 0;
}
