// Viewport drawing and the item's handle.
#include "ReadItem.h"
#include "ksvlib/mesh/KSVGeometry.h"

// Read may run the load, so its error code decides what is drawn. Inactive with no error draws
// nothing. An error draws the error text in red at a fixed anchor, even when inactive. Otherwise
// vpDisplay 1 draws every vertex as a point, 2 draws every edge as a line, and any other value
// draws nothing; each uses the item colour at vpOpacity.
LxResult CReadItemInstance::vitm_Draw(ILxUnknownID chanRead, ILxUnknownID strokeDraw, int, const LXtVector itemColor)
{
    CLxUser_ChannelRead chan(chanRead);
    const int code = Read(chan);
    if (code == 0 && !userData.channels.active) return LXe_OK;

    CLxLoc_StrokeDraw stroke(strokeDraw);
    if (!stroke.test()) return LXe_OK;
    if (code != 0) {
        static const LXtVector kRed = {1.0, 0.0, 0.0};
        static const LXtVector kAnchor = {0.1, 0.1, 0.1};
        stroke.Begin(LXiSTROKE_TEXT, kRed, 1.0);
        stroke.Vertex(kAnchor, 0);
        stroke.Text(userData.errorText, 1);
        return LXe_OK;
    }

    KSVGeometry* mesh = userData.geometry;
    // An empty or missing mesh draws nothing.
    if (!mesh || mesh->numVert <= 0 || !mesh->vertPos) return LXe_OK;
    const double alpha = userData.channels.vpOpacity;
    auto vertex = [&](int i) {
        const KSVVector3f& p = mesh->vertPos[i];
        const LXtVector v = {p.x, p.y, p.z};
        stroke.Vertex(v, 0);
    };
    if (userData.channels.vpDisplay == 1) {
        stroke.Begin(LXiSTROKE_POINTS, itemColor, alpha);
        for (int i = 0; i < mesh->numVert; ++i) vertex(i);
    } else if (userData.channels.vpDisplay == 2) {
        // The cached edge count is used only when it is non-negative and the edge list is present;
        // otherwise both are fetched through the _Dyn calls.
        const int numEdges = mesh->dynNumEdges >= 0 && mesh->dynEdgeList ? mesh->dynNumEdges : mesh->_DynGetNumEdges();
        const KSVGeometry::m_struct_edge* edges = mesh->dynEdgeList ? mesh->dynEdgeList : mesh->_DynGetEdges();
        if (numEdges <= 0 || !edges) return LXe_OK;
        stroke.BeginW(LXiSTROKE_LINES, itemColor, alpha, 1.0);
        for (int e = 0; e < numEdges; ++e) {
            // Each edge gives two vertices in a row, which the LINES stroke pairs into one
            // segment.
            vertex(edges[e].v0);
            vertex(edges[e].v1);
        }
    }
    return LXe_OK;
}

LxResult CReadItemInstance::vitm_HandleCount(int* count)
{
    *count = 1;
    return LXe_OK;
}

LxResult CReadItemInstance::vitm_HandleMotion(int handleIndex, int* handleFlags, double* min, double* max,
                                              LXtVector plane, LXtVector offset)
{
    // There is one handle, index 0; any other index is refused.
    if (handleIndex != 0) return LXe_OUTOFBOUNDS;
    *handleFlags = 3;
    *min = 0.0001;
    *max = 10000.0;
    plane[0] = 1.0;
    plane[1] = 1.0;
    plane[2] = 0.0;
    offset[0] = offset[1] = offset[2] = 0.0;
    return LXe_OK;
}

// The handle drives no channel.
LxResult CReadItemInstance::vitm_HandleChannel(int, int*) { return LXe_OUTOFBOUNDS; }

LxResult CReadItemInstance::vitm_HandlePositionToValue(int handleIndex, const LXtVector position, double* chanValue)
{
    if (handleIndex != 0) return LXe_OUTOFBOUNDS;
    *chanValue = position[0];
    return LXe_OK;
}
