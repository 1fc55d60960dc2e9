// Copying one mesh into another through the array form of Set.
#include <climits>

#include "ksvlib/mesh/KSVGeometry.h"

int KSVGeometry::Set(const KSVGeometry& source, const KSVVector3f* offset, bool geometryOnly)
{
    // Whatever happens below, the previous content of this mesh is gone.
    Clear();
    // Copying a mesh onto itself lands here too: Clear has just emptied it.
    if (!source.vertPos) return 6;

    const int64_t sourceNodes = source.GetNumNodes();
    // A node count past INT_MAX cannot match; the array form reports the mismatch.
    const int numNodes = sourceNodes > INT_MAX ? -1 : static_cast<int>(sourceNodes);
    const auto t = [](int v) { return static_cast<ksv_enum_dataTypeFormats>(v); };

    // The user arrays are wrapped as pointer lists of one, two and four channels, matching the
    // channel counts passed to Set.
    const void* usrCol[1] = {source.vertUsrCol};
    const void* usrVec[2] = {source.vertUsrVec[0], source.vertUsrVec[1]};
    const void* usrFlt[4] = {source.vertUsrFlt[0], source.vertUsrFlt[1], source.vertUsrFlt[2],
                             source.vertUsrFlt[3]};
    // Positions and polygons are always copied; geometryOnly drops normals, UVWs, colours, motions
    // and user data.
    const bool all = !geometryOnly;

    int rc = Set(source.vertPos, source.numVert, t(0),                                  //
                 source.polyNumNodes, source.polyVInd, source.numPoly, t(16),           //
                 all ? source.nodeNrm : nullptr, nullptr, numNodes, t(0),               //
                 nullptr, 0, t(0),                                                      //
                 all ? source.nodeUvw : nullptr, nullptr, numNodes, t(0),               //
                 nullptr, 0, t(0),                                                      //
                 all ? source.nodeCol : nullptr, nullptr, numNodes, t(2),               //
                 nullptr, 0, t(0),                                                      //
                 all ? source.vertMot : nullptr, source.numVert, t(0),                  //
                 all ? usrCol : nullptr, 1, source.numVert, t(2),                       //
                 all ? usrVec : nullptr, 2, source.numVert, t(0),                       //
                 all ? usrFlt : nullptr, 4, source.numVert, t(14));
    if (rc != 0) {
        // A failed copy leaves this mesh empty rather than half set.
        Clear();
        return rc;
    }
    if (offset) {
        for (int v = 0; v < numVert; ++v) vertPos[v] += *offset;
        // Every position moved, so all data derived from positions is reset.
        _DynClear(resetAll);
    }
    rc = Modify_Clean(true, true, false);
    // A failing clean-up also leaves the mesh empty.
    if (rc != 0) Clear();
    return rc;
}
