// Moving a surface along its vertex normals: the push, which inflates or
// deflates it. The extrusion, which turns it into a closed shell of two
// layers joined by walls along its borders, is in KSVGeometry_Extrude.cpp and
// its pieces; both take the distance scale of KSVGeometry_Push_Internal.h.
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/meshops/KSVGeometry_Push_Internal.h"

using ksvdyn::TempArray;
using ksvpush::OneThread;
using ksvpush::RelativeScale;

int KSVGeometry::Modify_Push(float distance, unsigned char relative, int smoothIterations)
{
    if (!vertPos || distance == 0.0f || numVert <= 0 || numPoly <= 0) return 0;
    auto finish = [this](int code) {
        _DynClear(resetAll);
        return code;
    };
    const float* scale = nullptr;
    const int64_t roomCount = relative && OneThread(*this) ? numVert : 0;
    TempArray<float> room(memory, roomCount, false);
    const int rc = RelativeScale(*this, relative, smoothIterations, room.get(), roomCount, &scale);
    if (rc != 0) return finish(rc);
    const KSVVector3f* nrm = _DynGetVertNrm();
    if (!nrm) return finish(ksverr::kDynVertNrm);

    KSVVector3f* moved = ksvmem::Alloc<KSVVector3f>(memory, numVert);
    if (!moved) return finish(ksverr::kMemory);
    for (int v = 0; v < numVert; ++v) {
        const float d = scale ? distance * scale[v] : distance;
        moved[v] = vertPos[v] + d * nrm[v];
    }
    ksvmem::Free(memory, vertPos);
    vertPos = moved;
    return finish(0);
}
