// Removing the parts of a mesh whose surface faces inwards (such as the inner
// wall of a closed shell), decided per vertex island.
#include <omp.h>

#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {


}  // namespace

int KSVGeometry::Modify_RemoveInteriors(bool areaTest)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;

    unsigned char* marks = ksvmem::AllocZero<unsigned char>(memory, numPoly);
    if (!marks) return ksverr::kMemory;
    auto fail = [&](int code) {
        ksvmem::Free(memory, marks);
        return code;
    };

    const KSVVector3f* vNrm = _DynGetVertNrm();
    if (!vNrm) return fail(ksverr::kDynVertNrm);
    const int* adjVertNum = _DynGetVertAdjVertNum();
    if (!adjVertNum) return fail(ksverr::kDynVertAdjVertNum);
    int** adjVert = _DynGetVertAdjVertArr();
    if (!adjVert) return fail(ksverr::kDynVertAdjVertArr);
    const int* adjPolyNum = _DynGetVertAdjPolyNum();
    if (!adjPolyNum) return fail(ksverr::kDynVertAdjPolyNum);
    int** adjPoly = _DynGetVertAdjPolyArr();
    if (!adjPoly) return fail(ksverr::kDynVertAdjPolyArr);
    const float* areas = nullptr;
    const KSVVector3f* centres = nullptr;
    if (areaTest) {
        if (!(areas = _DynGetPolyAreas())) return fail(ksverr::kDynPolyAreas);
        if (!(centres = _DynGetPolyCenters())) return fail(ksverr::kDynPolyCenters);
    }
    const int numIslands = _DynGetNumVertI();
    if (numIslands <= 0) return fail(ksverr::kDynNumVertI);
    int* islandCount = nullptr;
    int** islandVerts = nullptr;
    if (!_DynGetVertIID(&islandCount, &islandVerts) || !islandCount || !islandVerts) return fail(ksverr::kDynVertIID);

    const KSVVector3f* pos = vertPos;
    auto interior = [&](int island) {
        const int n = islandCount[island];
        const int* verts = islandVerts[island];
        if (areaTest) {
            double s = 0.0;
            for (int i = 0; i < n; ++i) {
                const int v = verts[i];
                for (int j = 0; j < adjPolyNum[v]; ++j) {
                    const int c = adjPoly[v][j];
                    const KSVVector3f d = centres[c] - pos[v];
                    const float len = d.Length();
                    if (len >= 1e-15f) s += KSVVector3f{d.x / len, d.y / len, d.z / len}.Dot(vNrm[v]) * areas[c];
                }
            }
            return s > 0.0;
        }
        int64_t below = 0, above = 0;
        for (int i = 0; i < n; ++i) {
            const int v = verts[i];
            for (int j = 0; j < adjVertNum[v]; ++j) {
                const int w = adjVert[v][j];
                if (w < 0 || w >= numVert) continue;  // neighbour through an illegal corner
                const float t = (pos[w] - pos[v]).Dot(vNrm[v]);
                below += t < -1e-6f;
                above += t > 1e-6f;
            }
        }
        return below < above;
    };

    // Islands share no vertex and so no polygon: each thread writes only the
    // marks of its own islands' polygons.
#pragma omp parallel if (threading == ksv_threadingMulti)
    {
        const int team = omp_get_num_threads();
        const int chunk = static_cast<int>((static_cast<int64_t>(numIslands) + team - 1) / team);
        const int64_t begin = static_cast<int64_t>(omp_get_thread_num()) * chunk;
        const int64_t end = begin + chunk < numIslands ? begin + chunk : numIslands;
        for (int64_t isl = begin; isl < end; ++isl) {
            if (islandCount[isl] < 1 || !interior(static_cast<int>(isl))) continue;
            const int* verts = islandVerts[isl];
            for (int i = 0; i < islandCount[isl]; ++i)
                for (int j = 0; j < adjPolyNum[verts[i]]; ++j) marks[adjPoly[verts[i]][j]] = 1;
        }
    }

    int numMarked = 0;
    for (int p = 0; p < numPoly; ++p) numMarked += marks[p];
    if (numMarked == 0) return fail(0);

    int* list = ksvmem::Alloc<int>(memory, numMarked);
    if (!list) return fail(ksverr::kMemory);
    for (int p = 0, k = 0; p < numPoly; ++p)
        if (marks[p]) list[k++] = p;
    ksvmem::Free(memory, marks);

    int rc = 0;
    if (numMarked == numPoly) {
        ksvmem::Free(memory, list);
        Clear();
        return 0;
    }
    rc = Modify_RemovePolygons(list, numMarked, false);
    ksvmem::Free(memory, list);
    return rc;
}
