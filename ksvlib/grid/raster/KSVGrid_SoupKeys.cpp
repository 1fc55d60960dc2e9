// The lattice keys of a surfacing's corners, worked out again from the cubes'
// values and the case tables: the same cases, edges and end choices the walk
// took, without its positions (which the cubes on two sides of a grid plane
// may round apart).
#include "ksvlib/grid/raster/KSVGrid_SoupKeys.h"

#include <cstring>

#include "ksvlib/grid/raster/KSVPolygonise_Internal.h"
#include "ksvlib/grid/storage/KSVGrid.h"

namespace ksvgrid {

namespace {

// The slot of the segment from a point to the point (dx, dy, dz) from it, the
// delta taken from the lower point (dz >= 0, then dy >= 0, then dx > 0),
// indexed by (dx + 1) + 3 (dy + 1) + 9 (dz + 1); -1 where no segment runs.
constexpr int8_t kSlotOfDelta[27] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1,  // dz = -1
    -1, -1, -1, -1, -1, 0,  5,  1,  4,   // dz = 0: (1,0,0) 0, (-1,1,0) 5, (0,1,0) 1, (1,1,0) 4
    13, 9,  12, 7,  2,  6,  11, 8,  10,  // dz = 1
};

struct Point
{
    int64_t x, y, z;
};

inline bool Lower(const Point& a, const Point& b)
{
    return a.z != b.z ? a.z < b.z : (a.y != b.y ? a.y < b.y : a.x < b.x);
}

// The key of the vertex on the segment from corner a to corner b (their
// points pa and pb), run either way: the segment itself, also where the
// vertex sits at one of its ends. The vertices of the segments that meet at
// a sample point on iso share their place but not their key: keyed by the
// point, two sheets of the surface that touch there would become one vertex
// (a pinch), and two neighbouring points on iso would put two triangles on
// the same three vertices.
inline uint64_t VertexKey(const Point& pa, const Point& pb)
{
    const Point& lo = Lower(pa, pb) ? pa : pb;
    const Point& hi = Lower(pa, pb) ? pb : pa;
    const int slot = kSlotOfDelta[(hi.x - lo.x + 1) + 3 * (hi.y - lo.y + 1) + 9 * (hi.z - lo.z + 1)];
    return SoupKey(lo.x, lo.y, lo.z, slot);
}

}  // namespace

bool SoupKeys(const KSVGrid& field, const KSVVector3i& first, const KSVGrid& counts, float iso, bool tetrahedral,
              int64_t corners, uint64_t* keys)
{
    if (!field.cells || field.bitDepth != KSVGrid::bitDepth32 || !counts.cells ||
        counts.bitDepth != KSVGrid::bitDepth8)
        return false;
    const KSVVector3i& fr = field.resolution;
    const KSVVector3i& cr = counts.resolution;
    constexpr int kWidest = 1 << kKeyAxisBits;
    if (fr.x > kWidest || fr.y > kWidest || fr.z > kWidest || first.x < 0 || first.y < 0 || first.z < 0 ||
        cr.x < 1 || cr.y < 1 || cr.z < 1 || int64_t(first.x) + cr.x >= fr.x || int64_t(first.y) + cr.y >= fr.y ||
        int64_t(first.z) + cr.z >= fr.z)
        return false;

    const float* cells = static_cast<const float*>(field.cells);
    const int64_t sx = fr.x, sxy = field.sliceXY;
    int64_t offset[8];
    for (int c = 0; c < 8; ++c) offset[c] = ksvsurf::kCornerX[c] + sx * ksvsurf::kCornerY[c] + sxy * (c >> 2);
    const uint8_t* table = tetrahedral ? ksvsurf::kTetraTriangles : ksvsurf::kCubeTriangles;
    const signed char* count = static_cast<const signed char*>(counts.cells);

    int64_t k = 0;
    int64_t cell = 0;
    for (int z = 0; z < cr.z; ++z)
        for (int y = 0; y < cr.y; ++y)
            for (int x = 0; x < cr.x; ++x, ++cell) {
                // Empty cubes eight at a time.
                if (x + 8 <= cr.x) {
                    uint64_t eight;
                    std::memcpy(&eight, count + cell, sizeof eight);
                    if (eight == 0) {
                        x += 7;
                        cell += 7;
                        continue;
                    }
                }
                const int n = count[cell];
                if (n == 0) continue;
                const int64_t i = int64_t(first.x) + x, j = int64_t(first.y) + y, l = int64_t(first.z) + z;
                const float* b = cells + i + sx * j + sxy * l;
                float v[8];
                Point p[8];
                int index = 0;
                for (int c = 0; c < 8; ++c) {
                    v[c] = b[offset[c]];
                    index |= (v[c] < iso ? 1 : 0) << c;
                    p[c] = {i + ksvsurf::kCornerX[c], j + ksvsurf::kCornerY[c], l + (c >> 2)};
                }
                if (n != table[index] || k + 3 * int64_t(n) > corners) return false;
                if (tetrahedral) {
                    int8_t ends[6][2];
                    for (int t = 0; t < 6; ++t) {
                        const int m = ksvsurf::TetraCutEnds(index, t, ends);
                        for (int q = 0; q < m; ++q) {
                            const int a = ends[q][0], c = ends[q][1];
                            keys[k++] = VertexKey(p[a], p[c]);
                        }
                    }
                } else {
                    const int8_t* row = mct_TriTable[index];
                    for (int q = 0; q < 3 * n; ++q) {
                        const int a = ksvsurf::kEdgeCorners[row[q]][0], c = ksvsurf::kEdgeCorners[row[q]][1];
                        keys[k++] = VertexKey(p[a], p[c]);
                    }
                }
            }
    return k == corners;
}

}  // namespace ksvgrid
