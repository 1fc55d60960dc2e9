// The tile weld by lattice keys. A surfacing's corners come cube by cube, slice
// by slice, and a key's copies come from the cubes around its segment: while
// the cubes of slice z are met, every key's first point lies on plane z or
// z + 1. One table slot per (point, slot) of two planes of points, the planes
// taken in turn by parity, finds a key's first corner; a slot holding a key
// of a plane passed is simply taken over.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "ksvlib/grid/raster/KSVGrid_SoupKeys.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"

namespace ksvweld {

bool WeldByKeys(KSVMemory& memory, const CornerKeys& keys, int n, KSVVector3f* P, KSVVector3f* Nr, bool normals,
                int* R)
{
    struct Slot
    {
        uint64_t key;
        int corner;
    };
    const int64_t px = keys.points.x, py = keys.points.y, slots = keys.slots;
    if (px < 1 || py < 1 || keys.points.z < 1 || slots < 1 || slots > (1 << ksvgrid::kKeySlotBits)) return false;
    const int64_t room = 2 * px * py * slots;
    ksvdyn::TempArray<Slot> table(memory, room, false);
    ksvdyn::TempArray<int> count(memory, n, false);
    if (!table || !count) return false;
    // No key is all ones: the slots stop short of the top slot.
    std::memset(static_cast<void*>(table.get()), 0xff, sizeof(Slot) * size_t(room));
    const uint64_t* key = keys.corner;
    // A corner at no place (a NaN or infinite position: values no surface
    // came from) leaves the list to the distance weld.
    bool finite = true;
    for (int k = 0; k < n; ++k) {
        finite &= std::fabs(P[k].x) <= FLT_MAX && std::fabs(P[k].y) <= FLT_MAX && std::fabs(P[k].z) <= FLT_MAX;
        const uint64_t q = key[k];
        const int64_t x = ksvgrid::SoupKeyAxis(q, 0), y = ksvgrid::SoupKeyAxis(q, 1);
        const int64_t z = ksvgrid::SoupKeyAxis(q, 2);
        const int s = ksvgrid::SoupKeySlot(q);
        if (x >= px || y >= py || z >= keys.points.z || s >= slots) return false;
        Slot& at = table[(((z & 1) * py + y) * px + x) * slots + s];
        if (at.key != q) at = Slot{q, k};
        R[k] = at.corner;
        count[k] = 1;
    }
    if (!finite) return false;
    // The sums in corner order, each from its first corner's own values.
    for (int k = 0; k < n; ++k) {
        const int r = R[k];
        if (r == k) continue;
        P[r] += P[k];
        if (normals) Nr[r] += Nr[k];
        ++count[r];
    }
    for (int k = 0; k < n; ++k) {
        if (R[k] != k || count[k] < 2) continue;
        const float m = static_cast<float>(count[k]);
        P[k] = KSVVector3f{P[k].x / m, P[k].y / m, P[k].z / m};
        if (normals) Nr[k] = KSVVector3f{Nr[k].x / m, Nr[k].y / m, Nr[k].z / m};
    }
    return true;
}

}  // namespace ksvweld
