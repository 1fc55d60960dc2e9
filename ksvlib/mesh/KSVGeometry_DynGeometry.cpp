// Derived polygon and vertex geometry of the mesh: node flags (convexity and
// corner cosine), polygon flags, normals, signed areas and centres, and the
// per-vertex normals, UVWs and colours.
//
// A polygon with a corner outside the vertex range has no geometry: its corners
// are stored convex with cosine 1, its normal, area and centre are zero, and its
// out-of-range corners add nothing to any vertex.
#include <cmath>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "ksvlib/mesh/KSVPolygonShareBlocks.h"

using ksvdyn::InRange;
using ksvdyn::TempArray;

// ---------------------------------------------------------------------------
// Node flags
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynCalcPolyNodeFlags()
{
    const int V = numVert;
    const int P = _DynNumPolyUsable();
    const int64_t N = GetNumNodes();
    dynPolyNodeFlags = ksvmem::Alloc<unsigned char>(memory, N * 4);
    if (!dynPolyNodeFlags) return false;

    // Every polygon's flags come from its own corners: blocks on any threads.
    ksvthread::ForPolygonBlocks(threading, P, polyNumNodes, [&](int begin, int end, int64_t first) {
        KSVVector3f cross[256];
        const int* idx = polyVInd + first;
        unsigned char* flags = dynPolyNodeFlags + 4 * first;
        for (int p = begin; p < end; ++p) {
            const int c = polyNumNodes[p];
            ksvdyn::PolygonNodeFlags(idx, c, V, vertPos, cross, flags);
            idx += c;
            flags += 4 * c;
        }
    });
    return true;
}

// ---------------------------------------------------------------------------
// Polygon flags
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynCalcPolyFlags()
{
    if (!_DynNeed(resetPolyNodeFlags) || !_DynNeed(resetNumPolyIllegal)) return false;
    const int P = _DynNumPolyUsable();
    dynPolyFlags = ksvmem::Alloc<unsigned char>(memory, numPoly > 0 ? numPoly : 0);
    if (!dynPolyFlags) return false;
    const bool testLegality = dynNumPolyIllegalCount > 0;
    // Polygons whose corner arrays are missing are illegal.
    for (int p = P; p < numPoly; ++p) dynPolyFlags[p] = 0x80;

    const int* idx = polyVInd;
    const unsigned char* flags = dynPolyNodeFlags;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        unsigned char out;
        if (testLegality && ksvdyn::PolyIsIllegal(idx, c, numVert)) {
            out = 0x80;
        } else {
            out = 0x01;
            for (int k = 0; k < c; ++k)
                if (!(flags[4 * k + 1] & 1)) {
                    out = 0;
                    break;
                }
        }
        dynPolyFlags[p] = out;
        idx += c;
        flags += 4 * c;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Polygon normals, areas and centres
// ---------------------------------------------------------------------------

// Taken at the first corner whose stored cosine is not +-1, and turned over at a
// reflex corner so that it follows the polygon's winding.
bool KSVGeometry::_DynCalcPolyNrm()
{
    if (!_DynNeed(resetPolyNodeFlags)) return false;
    const int P = _DynNumPolyUsable();
    dynPolyNrm = ksvmem::AllocZero<KSVVector3f>(memory, numPoly > 0 ? numPoly : 0);
    if (!dynPolyNrm) return false;

    ksvthread::ForPolygonBlocks(threading, P, polyNumNodes, [&](int begin, int end, int64_t first) {
        const int* idx = polyVInd + first;
        const unsigned char* flags = dynPolyNodeFlags + 4 * first;
        for (int p = begin; p < end; ++p) {
            const int c = polyNumNodes[p];
            if (c > 0 && ksvdyn::CornersInRange(idx, c, numVert))
                dynPolyNrm[p] = ksvdyn::PolygonNormalFromNodeFlags(idx, c, flags, vertPos);
            idx += c;
            flags += 4 * c;
        }
    });
    return true;
}

// Signed: half the winding's cross-product sum projected on the normal.
bool KSVGeometry::_DynCalcPolyAreas()
{
    if (!_DynNeed(resetPolyNrm)) return false;
    const int P = _DynNumPolyUsable();
    dynPolyAreas = ksvmem::AllocZero<float>(memory, numPoly > 0 ? numPoly : 0);
    if (!dynPolyAreas) return false;
    const int* idx = polyVInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (c > 0 && ksvdyn::CornersInRange(idx, c, numVert))
            dynPolyAreas[p] = ksvdyn::PolygonArea(idx, c, vertPos, dynPolyNrm[p]);
        idx += c;
    }
    return true;
}

bool KSVGeometry::_DynCalcPolyCenters()
{
    const int P = _DynNumPolyUsable();
    dynPolyCenters = ksvmem::AllocZero<KSVVector3f>(memory, numPoly > 0 ? numPoly : 0);
    if (!dynPolyCenters) return false;
    const int* idx = polyVInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (c > 0 && ksvdyn::CornersInRange(idx, c, numVert))
            dynPolyCenters[p] = ksvdyn::PolygonCentre(idx, c, vertPos);
        idx += c;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Per-vertex data from node data
// ---------------------------------------------------------------------------

// Per-vertex values need the count of corners at each vertex: the adjacent-
// polygon counts when those are at hand, otherwise counted along (the
// per-vertex polygon lists themselves are not needed).
namespace {

class CornerCounts
{
public:
    explicit CornerCounts(KSVGeometry& g)
        : m_own(g.memory, g.dynVertAdjPolyNum ? 0 : g.numVert, false),
          m_counts(g.dynVertAdjPolyNum ? g.dynVertAdjPolyNum : m_own.get()), m_count(!g.dynVertAdjPolyNum)
    {
    }
    int* get() const { return m_counts; }
    bool countHere() const { return m_count; }

private:
    TempArray<int> m_own;
    int* m_counts;
    bool m_count;
};

// The vertex normals of VertexNormalsFromPolygons on a team: the polygon
// normals (when there are no node normals) computed apart, then each thread
// owns a contiguous range of vertices and walks the polygons that reach it,
// adding only at its own vertices: every vertex still adds its terms in
// polygon order.
bool VertexNormalsOnTeam(KSVGeometry& g, int team, int numPoly, int* corners, bool count, KSVVector3f* out)
{
    const int V = g.numVert;
    const unsigned char* counts = g.polyNumNodes;
    const KSVVector3f* nodeNrm = g.nodeNrm;
    TempArray<KSVVector3f> polyNrm(g.memory, nodeNrm ? 0 : numPoly, false);
    if (!nodeNrm && numPoly > 0 && !polyNrm) return false;
    KSVVector3f* const pn = polyNrm.get();
    if (!nodeNrm)
        ksvthread::ForPolygonBlocks(g.threading, numPoly, counts, [&](int lo, int hi, int64_t first) {
            const int* idx = g.polyVInd + first;
            for (int p = lo; p < hi; ++p) {
                const int c = counts[p];
                // A polygon with a corner that is no vertex has no geometry: a zero normal.
                pn[p] = c > 0 && ksvdyn::CornersInRange(idx, c, V) ? ksvdyn::PolygonNormal(idx, c, g.vertPos)
                                                           : KSVVector3f{0.0f, 0.0f, 0.0f};
                idx += c;
            }
        });
    const KSVVector3f up{0.0f, 1.0f, 0.0f};
    ksvdyn::PolygonShareBlocks reach;
    reach.Build(numPoly, counts, g.polyVInd, V, team);
#pragma omp parallel num_threads(team)
    {
        const int threads = omp_get_num_threads(), t = omp_get_thread_num();
        int64_t begin, end;
        ksvthread::ThreadShare(V, threads, t, begin, end);
        const int lo = static_cast<int>(begin), hi = static_cast<int>(end);
        for (int v = lo; v < hi; ++v) out[v] = {0.0f, 0.0f, 0.0f};
        if (count)
            for (int v = lo; v < hi; ++v) corners[v] = 0;
        reach.ForThread(numPoly, threads, t, [&](int first, int last, int64_t node) {
            const int* idx = g.polyVInd + node;
            for (int p = first; p < last; ++p) {
                const int c = counts[p];
                for (int k = 0; k < c; ++k) {
                    const int v = idx[k];
                    if (v < lo || v >= hi) continue;
                    out[v] += nodeNrm ? nodeNrm[node + k] : pn[p];
                    if (count) ++corners[v];
                }
                idx += c;
                node += c;
            }
        });
        for (int v = lo; v < hi; ++v) {
            if (nodeNrm) {
                out[v] = corners[v] > 0 ? out[v] * (1.0f / static_cast<float>(corners[v])) : up;
                continue;
            }
            ksvdyn::FinishSummedNormal(out[v], corners[v], up);
        }
    }
    return true;
}

}  // namespace

bool KSVGeometry::_DynCalcVertNrm()
{
    const CornerCounts corners(*this);
    if (!corners.get()) return false;
    dynVertNrm = ksvmem::Alloc<KSVVector3f>(memory, numVert);
    if (!dynVertNrm) return false;
    const int P = _DynNumPolyUsable();
    const int team = ksvthread::TeamFor(threading, GetNumNodes());
    if (team > 1 && VertexNormalsOnTeam(*this, team, P, corners.get(), corners.countHere(), dynVertNrm)) return true;
    ksvdyn::VertexNormalsFromPolygons(*this, P, corners.get(), corners.countHere(), dynVertNrm,
                                      ksvdyn::NoPolygonVisit{});
    return true;
}

// Without node UVWs (or colours) there is nothing to derive: success with no array.
bool KSVGeometry::_DynCalcVertUvw()
{
    if (!nodeUvw) return true;
    const CornerCounts corners(*this);
    if (!corners.get()) return false;
    dynVertUvw = ksvmem::Alloc<KSVVector3f>(memory, numVert);
    if (!dynVertUvw) return false;
    const KSVVector3f zero{0.0f, 0.0f, 0.0f};
    ksvdyn::AverageNodesAtVertices(dynVertUvw, nodeUvw, corners.get(), corners.countHere(), _DynNumPolyUsable(),
                                   polyVInd, polyNumNodes, numVert, zero, zero);
    return true;
}

bool KSVGeometry::_DynCalcVertCol()
{
    if (!nodeCol) return true;
    const CornerCounts corners(*this);
    if (!corners.get()) return false;
    dynVertCol = ksvmem::Alloc<KSVColor4f>(memory, numVert);
    if (!dynVertCol) return false;
    const KSVColor4f zero{0.0f, 0.0f, 0.0f, 0.0f};
    ksvdyn::AverageNodesAtVertices(dynVertCol, nodeCol, corners.get(), corners.countHere(), _DynNumPolyUsable(),
                                   polyVInd, polyNumNodes, numVert, zero, zero);
    return true;
}
