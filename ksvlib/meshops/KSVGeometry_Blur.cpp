// Blurring of motions and of the per-corner normals, colours and UVWs: the
// per-vertex values are smoothed over the neighbours and written back to every
// corner of the vertex. The smoothed per-vertex arrays stay in the cache, so a
// second call smooths further from them.
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {


// Every corner whose vertex exists takes the vertex's value; a corner with an
// index outside the vertex range takes its entry of `previous` (kept as it was
// when `previous` is `nodes`), or `fallback` without one.
template <typename T>
void SpreadToCorners(T* nodes, const T* previous, const T& fallback, const T* perVertex, const int* corners,
                     int64_t numNodes, int numVert)
{
    const unsigned n = static_cast<unsigned>(numVert);
    for (int64_t k = 0; k < numNodes; ++k) {
        const int v = corners ? corners[k] : -1;
        if (static_cast<unsigned>(v) < n)
            nodes[k] = perVertex[v];
        else
            nodes[k] = previous ? previous[k] : fallback;
    }
}

// Smooths the per-vertex values of a corner array (`missing` when the cache
// could not give them) and writes them back to every corner.
template <typename T>
int BlurThroughVertices(KSVGeometry& g, T* nodes, T* perVertex, int missing, ksv_enum_dataTypeFormats type,
                        float strength, int iterations)
{
    if (!perVertex) return missing;
    const int rc = g.SmoothPerVertexData(strength, nullptr, iterations, perVertex, g.numVert, type);
    if (rc != 0) return rc;
    SpreadToCorners(nodes, nodes, T{}, perVertex, g.polyVInd, g.GetNumNodes(), g.numVert);
    return 0;
}

}  // namespace

int KSVGeometry::Modify_BlurMotions(float strength, int iterations)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0 || !vertMot || strength <= 0.0f || iterations <= 0) return 0;
    return SmoothPerVertexData(strength, nullptr, iterations, vertMot, numVert, ksv_dataTypeVector3f);
}

int KSVGeometry::Modify_BlurColors(float strength, int iterations)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0 || !nodeCol || strength <= 0.0f || iterations <= 0) return 0;
    return BlurThroughVertices(*this, nodeCol, _DynGetVertCol(), ksverr::kDynVertCol, ksv_dataTypeColor4f, strength,
                               iterations);
}

int KSVGeometry::Modify_BlurUVWs(float strength, int iterations)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0 || !nodeUvw || strength <= 0.0f || iterations <= 0) return 0;
    return BlurThroughVertices(*this, nodeUvw, _DynGetVertUvw(), ksverr::kDynVertUvw, ksv_dataTypeVector3f, strength,
                               iterations);
}

// The loaded node normals stay as they are until the smoothed ones are
// complete: any failure leaves the mesh as it was. Loaded normals are then
// overwritten where they lie (every corner gets its vertex's normal, a corner
// without a vertex keeps its own); a mesh without them gets a new array.
int KSVGeometry::Modify_BlurNormals(float strength, int iterations)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0 || strength <= 0.0f || iterations <= 0) return 0;
    KSVVector3f* perVertex = _DynGetVertNrm();
    if (!perVertex) return ksverr::kDynVertNrm;

    const int64_t numNodes = GetNumNodes();
    KSVVector3f* fresh = nullptr;
    if (!nodeNrm) {
        fresh = ksvmem::Alloc<KSVVector3f>(memory, numNodes);
        if (!fresh) return ksverr::kMemory;
    }
    const int rc = SmoothPerVertexData(strength, nullptr, iterations, perVertex, numVert, ksv_dataTypeVector3f);
    if (rc != 0) {
        ksvmem::Free(memory, fresh);
        return rc;
    }
    for (int v = 0; v < numVert; ++v) {
        KSVVector3f& nv = perVertex[v];
        const float len = nv.Length();
        if (len >= 1e-15f) nv = KSVVector3f{nv.x / len, nv.y / len, nv.z / len};
    }
    // A corner without a vertex keeps its old normal, or gets none (zero).
    if (!fresh) {
        SpreadToCorners(nodeNrm, nodeNrm, KSVVector3f{0.0f, 0.0f, 0.0f}, perVertex, polyVInd, numNodes, numVert);
        return 0;
    }
    SpreadToCorners(fresh, static_cast<const KSVVector3f*>(nullptr), KSVVector3f{0.0f, 0.0f, 0.0f}, perVertex,
                    polyVInd, numNodes, numVert);
    nodeNrm = fresh;
    return 0;
}
