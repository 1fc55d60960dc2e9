// The tile weld's grouping of a marching-cubes surfacing by cube edges. Every
// corner lies on an edge of the cube that emitted it (two of its coordinates
// are that cube's corner coordinates, bit for bit: the interpolation moves
// only the edge's own axis), and the copies of one surface vertex lie on one
// edge. Corners of one edge form a subgroup; a corner within `near` of an end
// of its edge (or on a lattice point) also joins the subgroups at that point.
//
// Why corners of different groups lie at least `link` apart on some axis:
// edges without a common lattice point are a cell apart on some axis. Two
// edges through one point p, each with a corner of its own, put those corners
// along their axes at distances a and b from p (on one line: a + b apart;
// across: a apart on one axis, b on the other); unless both are within `near`
// of p, and so joined there, one of those distances is `near` or more. The
// cubes on the two sides of a grid plane may work its coordinate out to
// different floats: `near` is `link` grown by far more than that rounding.
#include <algorithm>
#include <cmath>

#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"

namespace ksvweld {

bool EdgeSubgroups(KSVMemory& memory, const CubeLattice& lattice, const uint32_t* triCell,
                   const KSVVector3i& resolution, int n, const KSVVector3f* P, double link, int* sub, int* up, int& numSub)
{
    const int rx = resolution.x, ry = resolution.y;
    const float cs = lattice.cell;
    const float origin[3] = {lattice.origin.x, lattice.origin.y, lattice.origin.z};
    const int first[3] = {lattice.first.x, lattice.first.y, lattice.first.z};
    const int res[3] = {resolution.x, resolution.y, resolution.z};
    // The largest magnitude the cubes' corner coordinates are worked out
    // through; each is rounded a few times by at most 2^-24 of it.
    double big = 0.0;
    for (int a = 0; a < 3; ++a)
        big = std::max(big, std::fabs(double(origin[a])) +
                                (std::fabs(double(first[a])) + double(res[a]) + 2.0) * std::fabs(double(cs)));
    const double near = link + big * 0x1p-19;
    // Wide cells: a corner is near one end of its edge at most, and edges
    // without a common point lie far beyond `link` apart.
    if (!(double(cs) >= 4.0 * near) || !(big < 0x1p100)) return false;

    // Two planes of lattice points, by the parity of their z: per point the
    // subgroups of its x, y and z edges and of the point itself (-1: none).
    // A slice of cubes meets the points of its two planes only.
    const int64_t px = int64_t(rx) + 1, plane = px * (int64_t(ry) + 1) * 4;
    ksvdyn::TempArray<int> ring(memory, 2 * plane, false);
    if (!ring) return false;
    auto at = [&](int gx, int gy, int gz, int slot) -> int& {
        return ring[(gz & 1) * plane + (int64_t(gy) * px + gx) * 4 + slot];
    };
    auto fresh = [&]() {
        up[numSub] = numSub;
        return numSub++;
    };

    numSub = 0;
    uint32_t lastCell = ~uint32_t(0);
    int cube[3] = {0, 0, 0};
    int lastZ = -2;
    float c0[3] = {0, 0, 0}, c1[3] = {0, 0, 0};
    for (int k = 0; k < n; ++k) {
        const uint32_t cell = triCell[k / 3];
        if (cell != lastCell) {
            lastCell = cell;
            cube[0] = int(cell & 1023u);
            cube[1] = int(cell >> 10 & 1023u);
            cube[2] = int(cell >> 20);
            if (cube[2] != lastZ) {
                // The plane of z + 1 held z - 1; both are stale after a gap.
                if (cube[2] != lastZ + 1)
                    std::fill_n(ring.get(), 2 * plane, -1);
                else
                    std::fill_n(ring.get() + ((cube[2] + 1) & 1) * plane, plane, -1);
                lastZ = cube[2];
            }
            for (int a = 0; a < 3; ++a) {
                c0[a] = (static_cast<float>(int64_t(first[a]) + cube[a]) + 0.5f) * cs + origin[a];
                c1[a] = c0[a] + cs;
            }
        }
        const float p[3] = {P[k].x, P[k].y, P[k].z};
        int g[3], on = 0, free = 0;
        for (int a = 0; a < 3; ++a) {
            const bool lo = p[a] == c0[a], hi = p[a] == c1[a];
            g[a] = cube[a] + (hi ? 1 : 0);
            if (lo || hi)
                ++on;
            else
                free = a;
        }
        // Not on an edge of its cube: not a marching-cubes corner.
        if (on < 2) return false;
        if (on == 3) {
            // On a lattice point: joins the point alone.
            int& s = at(g[0], g[1], g[2], 3);
            if (s < 0) s = fresh();
            sub[k] = s;
            continue;
        }
        int& e = at(g[0], g[1], g[2], free);
        if (e < 0) e = fresh();
        const int s = e;
        sub[k] = s;
        const bool nearLo = double(p[free]) - double(c0[free]) < near;
        const bool nearHi = double(c1[free]) - double(p[free]) < near;
        for (int end = 0; end < 2; ++end) {
            if (!(end == 0 ? nearLo : nearHi)) continue;
            g[free] = cube[free] + end;
            int& t = at(g[0], g[1], g[2], 3);
            if (t < 0)
                t = s;
            else
                JoinUp([up](int i) -> int& { return up[i]; }, s, t);
        }
    }
    return true;
}

}  // namespace ksvweld
