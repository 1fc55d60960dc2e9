// Mirroring a grid along its axes, moving cells bit for bit.
#include <algorithm>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// One mirror pass over cells of type T (copied as they are, never converted); each thread owns whole slices (x and
// y) or slice pairs (z), so no cell is touched twice.
template <typename T>
void Mirror(KSVGrid& g, int axis, bool threaded)
{
    T* c = static_cast<T*>(g.cells);
    const int64_t nx = g.resolution.x, ny = g.resolution.y, nz = g.resolution.z;
    const int64_t slice = g.sliceXY;
    if (axis == 0) {
        ForChunks(threaded, nz, [&](int64_t zb, int64_t ze) {
            for (int64_t row = zb * ny; row < ze * ny; ++row) std::reverse(c + row * nx, c + row * nx + nx);
        });
    } else if (axis == 1) {
        ForChunks(threaded, nz, [&](int64_t zb, int64_t ze) {
            for (int64_t z = zb; z < ze; ++z)
                for (int64_t y = 0; y < ny / 2; ++y) {
                    T* a = c + z * slice + y * nx;
                    std::swap_ranges(a, a + nx, c + z * slice + (ny - 1 - y) * nx);
                }
        });
    } else {
        ForChunks(threaded, nz / 2, [&](int64_t zb, int64_t ze) {
            for (int64_t z = zb; z < ze; ++z)
                std::swap_ranges(c + z * slice, c + z * slice + slice, c + (nz - 1 - z) * slice);
        });
    }
}

}  // namespace

int KSVGrid::FlipInPlace(bool flipX, bool flipY, bool flipZ)
{
    if (!cells) return ksverr::kInvalidState;
    const bool threaded = IsThreaded();
    const bool flags[3] = {flipX, flipY, flipZ};
    for (int axis = 0; axis < 3; ++axis) {
        if (!flags[axis]) continue;
        if (!ForDepth(bitDepth, [&](auto D) { Mirror<CellT<decltype(D)::value>>(*this, axis, threaded); })) return 0;
    }
    return 0;
}
