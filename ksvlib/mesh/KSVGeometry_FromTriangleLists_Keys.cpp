// The mesh of a float grid's surfacing welded by the lattice places of its
// corners: the keys worked out again from the field, then the keyed weld.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/raster/KSVGrid_SoupKeys.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_WeldKeys.h"

namespace {

// Every component finite (a NaN fails the comparison).
bool AllFinite(const KSVVector3f* v, int64_t n)
{
    for (int64_t k = 0; k < n; ++k)
        if (!(std::fabs(v[k].x) <= FLT_MAX && std::fabs(v[k].y) <= FLT_MAX && std::fabs(v[k].z) <= FLT_MAX))
            return false;
    return true;
}

}  // namespace

int KSVGeometry::SetSurfacing(const KSVGrid& field, const KSVVector3i* minIndex, float isoValue, bool tetrahedral,
                              const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount,
                              const KSVGrid& counts)
{
    if (triangleCount == 0) return Set(positions, normals, 0, nullptr, 0.0f);
    // Every check before the mesh is cleared: a refusal leaves it as it was.
    if (!positions || triangleCount < 0) return ksverr::kIllegalParameter;
    if (field.bitDepth != KSVGrid::bitDepth32) return ksverr::kBitDepthMismatch;
    const int64_t n = 3 * int64_t(triangleCount);
    if (n > INT_MAX) return ksverr::kTooManyVertices;
    if (!AllFinite(positions, n) || (normals && !AllFinite(normals, n))) return ksverr::kIllegalParameter;
    // The first cube as Polygonize holds the bounds to the interior.
    KSVVector3i first{1, 1, 1};
    if (minIndex) first = {std::max(minIndex->x, 1), std::max(minIndex->y, 1), std::max(minIndex->z, 1)};
    // The keys (8 bytes a corner, 24 a triangle) are held beside the
    // caller's mesh until SetLists clears it: they must fit the limit of the
    // mesh's record as it stands. They live on a record of the call's own,
    // as the clear lifts that limit and, on a record that counted nothing,
    // starts its counts afresh, from which a block charged before would then
    // be uncharged.
    int64_t keyBytes = 0;
    if (!ksvmem::ArrayBytes(n, int64_t(sizeof(uint64_t)), &keyBytes) || !ksvmem::Reserve(memory, keyBytes))
        return ksverr::kMemory;
    KSVMemory scratch;
    ksvdyn::TempArray<uint64_t> corner(scratch, n, false);
    if (!corner) return ksverr::kMemory;
    if (!ksvgrid::SoupKeys(field, first, counts, isoValue, tetrahedral, n, corner.get()))
        return ksverr::kIllegalParameter;
    ksvweld::CornerKeys keys{corner.get(), field.resolution,
                             tetrahedral ? ksvgrid::kKeySlotsTetrahedra : ksvgrid::kKeySlotsCubes, nullptr};
    // No weld by distance stands in for the keys: a weld distance of zero.
    // SetLists clears the mesh first.
    if (const int rc = SetLists(positions, normals, triangleCount, &counts, 0.0f, false, nullptr, &keys)) return rc;
    // The keys fail only for memory once the positions are finite.
    if (!keys.used) {
        Clear();
        return ksverr::kMemory;
    }
    return 0;
}
