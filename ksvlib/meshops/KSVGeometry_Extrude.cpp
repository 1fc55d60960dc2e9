// The extrusion: a surface turned into a closed shell of two layers moved
// along the vertex normals, joined by walls along its borders. Its two
// roads, the general one and the one for meshes whose polygons are all
// legal, gather the walls, the normals and the distance scale, and have the
// shell built (KSVGeometry_Extrude_Shell.cpp).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "ksvlib/meshops/KSVEdgeRun.h"
#include "ksvlib/meshops/KSVGeometry_Extrude_Internal.h"
#include "ksvlib/meshops/KSVGeometry_Push_Internal.h"
#include "ksvlib/meshops/KSVMeshArrays.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"

using namespace ksvextrude;
using ksvpush::OneThread;
using ksvpush::RelativeScale;

// The general road: walls from the mesh's edge tables, normals from the
// cache. It serves any mesh whose corners name vertices.
int ksvops::ExtrudeGeneral(KSVGeometry& g, float offsetA, float offsetB, unsigned char relative, int smoothIterations,
                           int factorA, int factorB)
{
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    auto finish = [&](int code) {
        g._DynClear(KSVGeometry::resetAll);
        return code;
    };
    // The copy layer's corners are offsets of the base layer's: they must name
    // real vertices.
    if (!ksvmesh::CornersValid(g)) return finish(ksverr::kCorruptPolygons);
    const float* scale = nullptr;
    int rc = RelativeScale(g, relative, smoothIterations, nullptr, 0, &scale);
    if (rc != 0) return finish(rc);

    const int numEdges = g._DynGetNumEdges();
    const KSVGeometry::m_struct_edge* edges = g._DynGetEdges();
    if (!edges && numEdges > 0) return finish(ksverr::kDynEdges);
    const int* edgePolyNum = g._DynGetEdgeAdjPolyNum();
    if (!edgePolyNum) return finish(ksverr::kDynEdgeAdjPolyNum);
    int* const* edgePolys = g._DynGetEdgeAdjPolyArr();
    if (!edgePolys) return finish(ksverr::kDynEdgeAdjPolyArr);
    const int* offsets = g._DynGetPolyVIndOffset();
    if (!offsets) return finish(ksverr::kDynPolyVIndOffset);
    const KSVVector3f* nrm = g._DynGetVertNrm();
    if (!nrm) return finish(ksverr::kDynVertNrm);

    int64_t numWalls = 0;
    for (int e = 0; e < numEdges; ++e) numWalls += edgePolyNum[e] == 1;
    TempArray<Wall> walls(g.memory, numWalls, false);
    if (!walls) return finish(ksverr::kMemory);
    int64_t w = 0;
    for (int e = 0; e < numEdges; ++e) {
        if (edgePolyNum[e] != 1) continue;
        const int p = edgePolys[e][0];
        const int k = g.polyNumNodes[p];
        const int* corners = g.polyVInd + offsets[p];
        int j = ksvmesh::EdgeStartCorner(corners, k, edges[e].v0, edges[e].v1);
        if (j < 0) j = 0;  // cannot happen: the edge was found on this polygon
        const int jn = j + 1 == k ? 0 : j + 1;
        const int64_t start = offsets[p];
        walls[w++] = {corners[j], corners[jn], start + j, start + jn};
    }
    TempArray<int64_t> byNode(g.memory, numWalls, false);
    if (!byNode) return finish(ksverr::kMemory);
    for (int64_t i = 0; i < numWalls; ++i) byNode[i] = i;
    std::sort(byNode.get(), byNode.get() + numWalls, [&](int64_t x, int64_t y) { return walls[x].na < walls[y].na; });
    rc = BuildShell(g, offsetA, offsetB, scale, factorA, factorB, nrm, nullptr, nullptr, walls.get(), byNode.get(),
                    nullptr, numWalls, nullptr, false);
    if (rc != 0) return finish(rc);

    // Walls come with zero node normals: they take their polygon's normal.
    g.SetIllegalPolygonNodeNormalsFromPolygonNormal();
    // The layer further along the normals always faces outward.
    if (offsetA > offsetB) g.Modify_InvertVertexIndicesOrderOfPolygons(true);
    return finish(0);
}

// The road for meshes whose polygons are all legal: the walls come from the
// census taken with the vertex adjacency (no edge table), the vertex normals
// are computed without the per-vertex polygon lists, and only the polygons
// that do have a zero node normal get their normal computed afterwards.
int KSVGeometry::Modify_Extrude(float offsetA, float offsetB, unsigned char relative, int smoothIterations,
                                int factorA, int factorB)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    auto general = [&]() {
        return ksvops::ExtrudeGeneral(*this, offsetA, offsetB, relative, smoothIterations, factorA, factorB);
    };
    ksvdyn::EdgeCensus census(memory, ksvdyn::kCensusBorder);
    census.wantCorners = true;  // for the vertex normals
    // Open surfaces of a reader's frames have their borders along holes and
    // rims: room for a border edge per four vertices takes most in one block.
    census.Reserve(numVert / 4);
    // On the calling thread the distances come with their smoothing in one
    // sweep after the census; on a team the census takes them.
    const bool sweep = relative && OneThread(*this);
    census.wantDistances = relative && !sweep;
    if (!_DynTakeEdgeCensus(census)) return general();

    // Everything the road needs besides the new arrays, before anything
    // changes; a refusal here hands the call to the general road.
    const int64_t numWalls = census.count;
    TempArray<Wall> walls(memory, numWalls, false);
    TempArray<KSVVector3f> nrm(memory, numVert, false);
    // With node UVWs or colours the walls' nodes are needed: the shell finds
    // them as it passes each block of polygons.
    const bool wantNodes = nodeUvw || nodeCol;
    // The marks of polygons with a zero node normal and the wall search's
    // border table share one block: each alone is often just below the size
    // from which blocks are kept for the next call, and would come in fresh
    // pages every time.
    const int64_t zeroBytes = nodeNrm ? numPoly : 0;
    const int64_t borderBytes = wantNodes && numWalls > 0 ? numVert : 0;
    TempArray<unsigned char> bytes(memory, zeroBytes + borderBytes, false);
    if (!walls || !nrm || !bytes) return general();
    unsigned char* const zeroNormal = bytes.get();
    WallSides sides(*this, census.edges, wantNodes ? numWalls : 0, walls.get(), bytes.get() + zeroBytes);
    if (wantNodes) {
        if (!sides.Prepare()) return general();
    } else {
        for (int64_t i = 0; i < numWalls; ++i) {
            const ksvdyn::CensusEdge& e = census.edges[i];
            // The way the edge's one side runs.
            walls[i] = {e.backward ? e.b : e.a, e.backward ? e.a : e.b, -1, -1};
        }
    }
    // With node normals the vertex normals are their averages, taken while the
    // shell copies them.
    if (!nodeNrm)
        ksvdyn::VertexNormalsFromPolygons(*this, numPoly, census.corners, false, nrm.get(), ksvdyn::NoPolygonVisit{});

    auto finish = [&](int code) {
        _DynClear(resetAll);
        return code;
    };
    const float* scale = nullptr;
    const int64_t roomCount = sweep ? numVert : 0;
    TempArray<float> room(memory, roomCount, false);
    int rc = RelativeScale(*this, relative, smoothIterations, room.get(), roomCount, &scale);
    if (rc != 0) return finish(rc);
    const int oldPolys = numPoly;
    // The layer further along the normals always faces outward: with A
    // beyond B the shell is built turned inside out.
    const bool inverted = offsetA > offsetB;
    rc = BuildShell(*this, offsetA, offsetB, scale, factorA, factorB, nrm.get(), nrm.get(),
                    nodeNrm ? census.corners : nullptr, walls.get(), nullptr, wantNodes ? &sides : nullptr,
                    numWalls, nodeNrm ? zeroNormal : nullptr, inverted);
    if (rc == kWallsMissing) {
        // Cannot happen with the census's legal polygons; the general road
        // starts afresh, the mesh being unchanged.
        _DynClear(resetAll);
        return general();
    }
    if (rc != 0) return finish(rc);

    // Zero node normals the layers carried over take their polygon's normal
    // (the walls have theirs already).
    if (nodeNrm) {
        // A turned polygon takes the negated normal of the polygon before
        // turning, whose corners are its own in reverse.
        auto fix = [&](int64_t start, int c) {
            KSVVector3f n;
            if (inverted) {
                int before[255];
                for (int k = 0; k < c; ++k) before[k] = polyVInd[start + c - 1 - k];
                n = -ksvdyn::PolygonNormal(before, c, vertPos);
            } else {
                n = ksvdyn::PolygonNormal(polyVInd + start, c, vertPos);
            }
            for (int k = 0; k < c; ++k) {
                KSVVector3f& m = nodeNrm[start + k];
                if (m.x == 0.0f && m.y == 0.0f && m.z == 0.0f) m = n;
            }
        };
        // The marks are 0 or 1.
        if (std::memchr(zeroNormal, 1, static_cast<size_t>(oldPolys))) {
            const int64_t layerNodes = (GetNumNodes() - 4 * numWalls) / 2;
            int64_t start = 0;
            for (int p = 0; p < oldPolys; ++p) {
                const int c = polyNumNodes[p];
                if (zeroNormal[p]) {
                    fix(start, c);               // the base layer's polygon
                    fix(layerNodes + start, c);  // and its copy, which has the same corners reversed
                }
                start += c;
            }
        }
    }
    return finish(0);
}
