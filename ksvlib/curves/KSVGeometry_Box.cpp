// The axis-aligned box mesh spanned by two corners.
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVMeshBuild.h"

int KSVGeometry::CreateBox(const KSVVector3f& first, const KSVVector3f& second)
{
    Clear();
    ksvmesh::MeshBuilder b(*this);
    // Reserves 8 vertices, 6 polygons and 24 polygon nodes before filling.
    b.Take(8, 6, 24);
    if (const int code = b.StartFilling(0)) return code;
    // Bit 0 of i picks x from second, bit 1 picks y and bit 2 picks z; for example i = 5 gives
    // (second.x, first.y, second.z).
    for (int i = 0; i < 8; ++i)
        vertPos[i] = KSVVector3f{(i & 1) ? second.x : first.x, (i & 2) ? second.y : first.y,
                                 (i & 4) ? second.z : first.z};
    for (int p = 0; p < 6; ++p) {
        polyNumNodes[p] = 4;
        for (int c = 0; c < 4; ++c) polyVInd[4 * p + c] = ksvmesh::kBoxQuads[p][c];
    }
    return 0;
}
