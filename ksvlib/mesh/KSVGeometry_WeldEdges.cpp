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
    // A corner's place in the ring: its cube's low point, moved a point up on
    // the axes it lies at the high end of (hiStep by those three bits), plus
    // the slot its axes on the lattice pick (slotOf by those three bits; -1:
    // on fewer than two, not a marching-cubes corner).
    static constexpr int slotOf[8] = {-1, -1, -1, 2, -1, 1, 0, 3};
    int64_t hiStep[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t base = 0;
    int* const R = ring.get();

    // Counted apart from the caller's int, which the stores below could alias.
    int count = 0;
    uint32_t lastCell = ~uint32_t(0);
    int cube[3] = {0, 0, 0};
    int lastZ = -2;
    float c0[3] = {0, 0, 0}, c1[3] = {0, 0, 0};
    for (int t = 0, k = 0; k < n; ++t) {
        const uint32_t cell = triCell[t];
        if (cell != lastCell) {
            lastCell = cell;
            cube[0] = int(cell & 1023u);
            cube[1] = int(cell >> 10 & 1023u);
            cube[2] = int(cell >> 20);
            if (cube[2] != lastZ) {
                // The plane of z + 1 held z - 1; both are stale after a gap.
                if (cube[2] != lastZ + 1)
                    std::fill_n(R, 2 * plane, -1);
                else
                    std::fill_n(R + ((cube[2] + 1) & 1) * plane, plane, -1);
                lastZ = cube[2];
                // A point up in z lies in the other plane.
                const int64_t upZ = (cube[2] & 1) ? -plane : plane;
                for (int m = 0; m < 8; ++m)
                    hiStep[m] = ((m & 1) ? 4 : 0) + ((m & 2) ? 4 * px : 0) + ((m & 4) ? upZ : 0);
            }
            base = (cube[2] & 1) * plane + (int64_t(cube[1]) * px + cube[0]) * 4;
            for (int a = 0; a < 3; ++a) {
                c0[a] = (static_cast<float>(int64_t(first[a]) + cube[a]) + 0.5f) * cs + origin[a];
                c1[a] = c0[a] + cs;
            }
        }
        for (const int end = std::min(k + 3, n); k < end; ++k) {
            const float p[3] = {P[k].x, P[k].y, P[k].z};
            const int lo = int(p[0] == c0[0]) | int(p[1] == c0[1]) << 1 | int(p[2] == c0[2]) << 2;
            const int hi = int(p[0] == c1[0]) | int(p[1] == c1[1]) << 1 | int(p[2] == c1[2]) << 2;
            const int slot = slotOf[lo | hi];
            // Not on an edge of its cube: not a marching-cubes corner.
            if (slot < 0) {
                numSub = count;
                return false;
            }
            int& e = R[base + hiStep[hi] + slot];
            // A new subgroup without a branch: up[count] lies within the n
            // slots whether or not it is taken.
            const int had = e;
            const int s = had < 0 ? count : had;
            up[count] = count;
            count += had < 0;
            e = s;
            sub[k] = s;
            // On a lattice point: joins the point alone.
            if (slot == 3) continue;
            const int free = slot;
            const bool nearLo = double(p[free]) - double(c0[free]) < near;
            const bool nearHi = double(c1[free]) - double(p[free]) < near;
            if (!(nearLo || nearHi)) continue;
            for (int at = 0; at < 2; ++at) {
                if (!(at == 0 ? nearLo : nearHi)) continue;
                int& q = R[base + hiStep[hi | (at << free)] + 3];
                if (q < 0)
                    q = s;
                else
                    JoinUp([up](int i) -> int& { return up[i]; }, s, q);
            }
        }
    }
    numSub = count;
    return true;
}

}  // namespace ksvweld
