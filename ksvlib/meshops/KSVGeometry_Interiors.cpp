// Removing the parts of a mesh whose surface faces inwards (such as the inner
// wall of a closed shell), decided per vertex island.
#include <omp.h>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"

namespace {

using ksvdyn::TempArray;

// Removes the marked polygons (the marks are freed on every road); all of
// them marked empties the mesh.
int RemoveMarked(KSVGeometry& g, unsigned char*& marks)
{
    int numMarked = 0;
    for (int p = 0; p < g.numPoly; ++p) numMarked += marks[p];
    if (numMarked == 0) {
        ksvmem::Free(g.memory, marks);
        return 0;
    }
    int* list = ksvmem::Alloc<int>(g.memory, numMarked);
    if (!list) {
        ksvmem::Free(g.memory, marks);
        return ksverr::kMemory;
    }
    for (int p = 0, k = 0; p < g.numPoly; ++p)
        if (marks[p]) list[k++] = p;
    ksvmem::Free(g.memory, marks);
    if (numMarked == g.numPoly) {
        ksvmem::Free(g.memory, list);
        g.Clear();
        return 0;
    }
    const int rc = g.Modify_RemovePolygons(list, numMarked, false);
    ksvmem::Free(g.memory, list);
    return rc;
}

// Vertex islands by joining each polygon's corners, which for legal
// polygons gives the islands of the adjacency; island[v] becomes a
// representative vertex of v's island. False, with nothing decided, as soon
// as a polygon is illegal (fewer than 3 corners, a corner that is no vertex,
// a vertex twice).
bool JoinIslandsOfLegalMesh(const KSVGeometry& g, int* island)
{
    auto find = [&](int v) {
        while (island[v] != v) {
            island[v] = island[island[v]];
            v = island[v];
        }
        return v;
    };
    for (int v = 0; v < g.numVert; ++v) island[v] = v;
    const int* idx = g.polyVInd;
    for (int p = 0; p < g.numPoly; ++p) {
        const int c = g.polyNumNodes[p];
        if (ksvdyn::PolyIsIllegal(idx, c, g.numVert)) return false;
        int root = find(idx[0]);
        for (int k = 1; k < c; ++k) {
            const int r = find(idx[k]);
            if (r == root) continue;
            // The lower vertex stays the representative, so every vertex's
            // parent comes before it.
            if (r < root) {
                island[root] = r;
                root = r;
            } else {
                island[r] = root;
            }
        }
        idx += c;
    }
    for (int v = 0; v < g.numVert; ++v) island[v] = island[island[v]];  // parents are final before their children
    return true;
}

}  // namespace

// The general road: islands, normals, areas and centres from the cache, the
// islands decided in parallel in threading mode 1.
int ksvops::RemoveInteriorsGeneral(KSVGeometry& g, bool areaTest)
{
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    KSVMemory& memory = g.memory;
    const int numPoly = g.numPoly;
    const int numVert = g.numVert;

    unsigned char* marks = ksvmem::AllocZero<unsigned char>(memory, numPoly);
    if (!marks) return ksverr::kMemory;
    auto fail = [&](int code) {
        ksvmem::Free(memory, marks);
        return code;
    };

    const KSVVector3f* vNrm = g._DynGetVertNrm();
    if (!vNrm) return fail(ksverr::kDynVertNrm);
    const int* adjVertNum = g._DynGetVertAdjVertNum();
    if (!adjVertNum) return fail(ksverr::kDynVertAdjVertNum);
    int** adjVert = g._DynGetVertAdjVertArr();
    if (!adjVert) return fail(ksverr::kDynVertAdjVertArr);
    const int* adjPolyNum = g._DynGetVertAdjPolyNum();
    if (!adjPolyNum) return fail(ksverr::kDynVertAdjPolyNum);
    int** adjPoly = g._DynGetVertAdjPolyArr();
    if (!adjPoly) return fail(ksverr::kDynVertAdjPolyArr);
    const float* areas = nullptr;
    const KSVVector3f* centres = nullptr;
    if (areaTest) {
        if (!(areas = g._DynGetPolyAreas())) return fail(ksverr::kDynPolyAreas);
        if (!(centres = g._DynGetPolyCenters())) return fail(ksverr::kDynPolyCenters);
    }
    const int numIslands = g._DynGetNumVertI();
    if (numIslands <= 0) return fail(ksverr::kDynNumVertI);
    int* islandCount = nullptr;
    int** islandVerts = nullptr;
    if (!g._DynGetVertIID(&islandCount, &islandVerts) || !islandCount || !islandVerts)
        return fail(ksverr::kDynVertIID);

    const KSVVector3f* pos = g.vertPos;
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
#pragma omp parallel if (g.threading == ksv_threadingMulti)
    {
        int64_t begin, end;
        ksvthread::ThreadShare(numIslands, omp_get_num_threads(), omp_get_thread_num(), begin, end);
        for (int64_t isl = begin; isl < end; ++isl) {
            if (islandCount[isl] < 1 || !interior(static_cast<int>(isl))) continue;
            const int* verts = islandVerts[isl];
            for (int i = 0; i < islandCount[isl]; ++i)
                for (int j = 0; j < adjPolyNum[verts[i]]; ++j) marks[adjPoly[verts[i]][j]] = 1;
        }
    }

    return RemoveMarked(g, marks);
}

// The road for meshes whose polygons are all legal, on the calling thread:
// islands by joining each polygon's corners, normals, areas and centres
// computed in one pass without the cache's intermediate groups, and every
// island's sum taken in the same order as the general road takes it (its
// vertices ascending, each vertex's polygons ascending), so every decision
// is the same.
int KSVGeometry::Modify_RemoveInteriors(bool areaTest)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    auto general = [&]() { return ksvops::RemoveInteriorsGeneral(*this, areaTest); };
    if (threading == ksv_threadingMulti || _DynNumPolyUsable() != numPoly) return general();

    // Any refusal before the mesh changes hands the call to the general road.
    TempArray<int> island(memory, numVert, false);
    if (!island || !JoinIslandsOfLegalMesh(*this, island.get())) return general();
    TempArray<KSVVector3f> vNrm(memory, numVert, false);
    TempArray<int> corners(memory, areaTest ? 0 : numVert, false);
    if (!vNrm || !corners) return general();
    const KSVVector3f* pos = vertPos;
    unsigned char* marks = nullptr;
    auto markBy = [&](auto interior) {
        marks = ksvmem::Alloc<unsigned char>(memory, numPoly);
        if (!marks) return false;
        // Every polygon lies in the island of its corners.
        const int* idx = polyVInd;
        for (int p = 0; p < numPoly; ++p) {
            marks[p] = interior(island[idx[0]]);
            idx += polyNumNodes[p];
        }
        return true;
    };
    if (areaTest) {
        int* adjPolyNum = _DynGetVertAdjPolyNum();
        int** adjPoly = _DynGetVertAdjPolyArr();
        // Each polygon's centre and area side by side: a term reads one line.
        struct CentreArea
        {
            KSVVector3f centre;
            float area;
        };
        TempArray<CentreArea> polys(memory, numPoly, false);
        TempArray<double> sums(memory, numVert, false);  // per representative, set at its first vertex
        if (!adjPolyNum || !adjPoly || !polys || !sums) return general();
        ksvdyn::VertexNormalsFromPolygons(*this, numPoly, adjPolyNum, false, vNrm.get(),
                                          [&](int p, const int* idx, int c, const KSVVector3f& n) {
                                              polys[p] = {ksvdyn::PolygonCentre(idx, c, pos),
                                                          ksvdyn::PolygonArea(idx, c, pos, n)};
                                          });
        // An island's representative is its lowest vertex, so its sum starts
        // there; the additions are the general road's, kept in a register.
        for (int v = 0; v < numVert; ++v) {
            double s = island[v] == v ? 0.0 : sums[island[v]];
            const int* list = adjPoly[v];
            const KSVVector3f p = pos[v], n = vNrm[v];
            const int k = adjPolyNum[v];
            int j = 0;
#if KSV_SSE2
            // Four terms at a time in the scalar form's very operations
            // (single precision, nothing fused), added one by one in order.
            const __m128 px = _mm_set1_ps(p.x), py = _mm_set1_ps(p.y), pz = _mm_set1_ps(p.z);
            const __m128 nx = _mm_set1_ps(n.x), ny = _mm_set1_ps(n.y), nz = _mm_set1_ps(n.z);
            for (; j + 4 <= k; j += 4) {
                static_assert(sizeof(CentreArea) == 16, "one centre and area per vector");
                __m128 cx = _mm_loadu_ps(&polys[list[j]].centre.x);
                __m128 cy = _mm_loadu_ps(&polys[list[j + 1]].centre.x);
                __m128 cz = _mm_loadu_ps(&polys[list[j + 2]].centre.x);
                __m128 ar = _mm_loadu_ps(&polys[list[j + 3]].centre.x);
                _MM_TRANSPOSE4_PS(cx, cy, cz, ar);
                const __m128 dx = _mm_sub_ps(cx, px), dy = _mm_sub_ps(cy, py), dz = _mm_sub_ps(cz, pz);
                const __m128 len =
                    _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
                const __m128 ux = _mm_div_ps(dx, len), uy = _mm_div_ps(dy, len), uz = _mm_div_ps(dz, len);
                const __m128 dot =
                    _mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, nx), _mm_mul_ps(uy, ny)), _mm_mul_ps(uz, nz));
                alignas(16) float t[4];
                _mm_store_ps(t, _mm_mul_ps(dot, ar));
                const int ok = _mm_movemask_ps(_mm_cmpge_ps(len, _mm_set1_ps(1e-15f)));
                for (int i = 0; i < 4; ++i)
                    if (ok >> i & 1) s += t[i];
            }
#endif
            for (; j < k; ++j) {
                const CentreArea& ca = polys[list[j]];
                const KSVVector3f d = ca.centre - p;
                const float len = d.Length();
                if (len >= 1e-15f) s += KSVVector3f{d.x / len, d.y / len, d.z / len}.Dot(n) * ca.area;
            }
            sums[island[v]] = s;
        }
        if (!markBy([&](int r) { return sums[r] > 0.0; })) return general();
    } else {
        const int* adjVertNum = _DynGetVertAdjVertNum();
        int** adjVert = _DynGetVertAdjVertArr();
        TempArray<int64_t> below(memory, numVert, true);
        TempArray<int64_t> above(memory, numVert, true);
        if (!adjVertNum || !adjVert || !below || !above) return general();
        ksvdyn::VertexNormalsFromPolygons(*this, numPoly, corners.get(), true, vNrm.get(), ksvdyn::NoPolygonVisit{});
        for (int v = 0; v < numVert; ++v)
            for (int j = 0; j < adjVertNum[v]; ++j) {
                const float t = (pos[adjVert[v][j]] - pos[v]).Dot(vNrm[v]);
                below[island[v]] += t < -1e-6f;
                above[island[v]] += t > 1e-6f;
            }
        if (!markBy([&](int r) { return below[r] < above[r]; })) return general();
    }
    return RemoveMarked(*this, marks);
}
