#pragma once
// Steps of the polygonizer's finishing chain as it strings the library's
// calls together, for tests and tools that run them on their own meshes.
#include <vector>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Internal.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"

namespace chainsteps {

// The polygonizer's weld of tile seams: the border marks handed in, with the
// border's tree built ahead in the mesh's threading mode.
inline int WeldWithTree(KSVGeometry& g)
{
    std::vector<unsigned char> marks(static_cast<size_t>(g.numVert));
    if (const int rc = g.GetBorderVertexMarks(marks.data())) return rc;
    std::vector<KSVVector3f> pos;
    for (int v = 0; v < g.numVert; ++v)
        if (marks[static_cast<size_t>(v)]) pos.push_back(g.vertPos[v]);
    KSVOctree tree;
    if (const int rc = KSVGeometry::BuildBorderTree(tree, pos.data(), static_cast<int>(pos.size()), 11, g.threading))
        return rc;
    return g.Modify_MergeBorderVertices(marks.data(), 11, 0.01f, 24, &tree);
}

// The polygonizer's cleanup and smoothing with its defaults: the repairs
// keep the adjacency and hand the border on, the smoothing takes both.
inline int PolygonizerCleanup(KSVGeometry& g)
{
    const ksvdyn::KeepAdjacencyScope keep(g);
    if (const int rc = g.Modify_Clean(true, true, false)) return rc;
    ksvops::BorderEdges border;
    if (const int rc = ksvops::CheckAndFixNonManifoldEdgesKeepBorder(g, true, true, &border)) return rc;
    if (const int rc = ksvops::CloseHolesAlongBorder(g, 100.0f, 255, border)) return rc;
    if (const int rc = g.Modify_Triangulate(nullptr, 0, false)) return rc;
    return g.Modify_Smooth(20.0, 0.333f, 1.0f, 1.0f, 5.0f, 0.0f, -5.0f, 10);
}

// The polygonizer's quadrangulation: on a team its decisions run beside the
// data transfer (here a change of the node colours, which the decisions do
// not read), on one thread after it.
inline int QuadsBeside(KSVGeometry& g)
{
    auto transfer = [&g]() {
        const int64_t n = g.GetNumNodes();
        for (int64_t k = 0; k < n; ++k) g.nodeCol[k].r *= 0.5f;
        return 0;
    };
    if (!ksvquad::DecidesBeside(g)) {
        transfer();
        return g.Modify_Quadrangulate(30.0f, 45.0f);
    }
    ksvquad::Plan plan(g.memory);
    if (const int rc = ksvquad::DecideBeside(g, 30.0f, 45.0f, plan, transfer)) return rc;
    return ksvquad::Finish(g, plan);
}

}  // namespace chainsteps
