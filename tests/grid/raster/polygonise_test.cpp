// The cell polygonising tables and steps: marching cubes and tetrahedra.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "ksvlib/grid/raster/KSVPolygonise.h"
#include "ksvlib/grid/raster/KSVPolygonise_Internal.h"

namespace {

constexpr int kEdge[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                              {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
const KSVVector3f kCorner[8] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};

// Corner values 0 (inside) and 1 (outside) for a cube index.
void BinaryCube(int index, float* v)
{
    for (int c = 0; c < 8; ++c) v[c] = (index >> c & 1) ? 0.0f : 1.0f;
}

// A marching-cubes triangle faces the inside corners: its normal has a
// positive share along the inward steps of the cube edges its vertices sit on
// (each vertex is the midpoint of one).
bool FacesInside(const KSVVector3f* tri, int index)
{
    const KSVVector3f n = (tri[1] - tri[0]).Cross(tri[2] - tri[0]);
    KSVVector3f in{0, 0, 0};
    for (const auto& e : kEdge) {
        const int a = e[0], b = e[1];
        if ((index >> a & 1) == (index >> b & 1)) continue;
        const KSVVector3f mid = (kCorner[a] + kCorner[b]) * 0.5f;
        const KSVVector3f step = (index >> a & 1) ? kCorner[a] - kCorner[b] : kCorner[b] - kCorner[a];
        for (int v = 0; v < 3; ++v)
            if (tri[v] == mid) in += step;
    }
    return n.Dot(in) > 0.0f;
}

int MarchBinary(int index, KSVVector3f* out)
{
    float v[8];
    BinaryCube(index, v);
    KSVVector3f list[12];
    for (int e = 0; e < 12; ++e)
        if (mct_EdgeTable[index] >> e & 1)
            VertexInterp(0.5f, kCorner[kEdge[e][0]], kCorner[kEdge[e][1]], v[kEdge[e][0]], v[kEdge[e][1]], list[e]);
    int n = 0;
    for (; mct_TriTable[index][n] != -1; ++n) out[n] = list[mct_TriTable[index][n]];
    return n / 3;
}

// The six tetrahedra of a binary cube; `faced` counts the triangles whose
// normal points from the tetrahedron's outside corners to its inside ones.
int TetraBinary(int index, KSVVector3f* out, int* faced = nullptr)
{
    float v[8];
    BinaryCube(index, v);
    int n = 0;
    for (const auto& t : ksvsurf::kTetrahedra) {
        KSVVector3f* tri = out + 3 * n;
        const int m = PolygoniseTri(kCorner, v, t[0], t[1], t[2], t[3], 0.5f, tri);
        KSVVector3f in{0, 0, 0}, outside{0, 0, 0};
        for (int q = 0; q < 4; ++q) (index >> t[q] & 1 ? in : outside) += kCorner[t[q]];
        for (int k = 0; k < m && faced; ++k) {
            const KSVVector3f nrm = (tri[3 * k + 1] - tri[3 * k]).Cross(tri[3 * k + 2] - tri[3 * k]);
            // Inside minus outside centroids, scaled by the corner counts.
            const int ni = (index >> t[0] & 1) + (index >> t[1] & 1) + (index >> t[2] & 1) + (index >> t[3] & 1);
            if (nrm.Dot(in * float(4 - ni) - outside * float(ni)) > 0.0f) ++*faced;
        }
        n += m;
    }
    return n;
}

// The directed triangle sides a binary cube leaves unpaired (no side running
// the other way in the same cube), in doubled coordinates so the edge
// midpoints are whole numbers, moved `shift` cells along `axis`.
using Side = std::array<int, 6>;
std::vector<Side> OpenSides(int index, int axis, int shift)
{
    KSVVector3f tri[15];
    const int m = MarchBinary(index, tri);
    std::vector<Side> sides;
    for (int t = 0; t < m; ++t)
        for (int k = 0; k < 3; ++k) {
            const KSVVector3f& p = tri[3 * t + k];
            const KSVVector3f& q = tri[3 * t + (k + 1) % 3];
            Side s{int(p.x * 2), int(p.y * 2), int(p.z * 2), int(q.x * 2), int(q.y * 2), int(q.z * 2)};
            s[axis] += 2 * shift;
            s[axis + 3] += 2 * shift;
            const Side back{s[3], s[4], s[5], s[0], s[1], s[2]};
            const auto it = std::find(sides.begin(), sides.end(), back);
            if (it != sides.end())
                sides.erase(it);
            else
                sides.push_back(s);
        }
    return sides;
}

}  // namespace

TEST(CellPolygonising, EdgeTableMarksTheCutEdges)
{
    for (int index = 0; index < 256; ++index) {
        unsigned mask = 0;
        for (int e = 0; e < 12; ++e)
            if ((index >> kEdge[e][0] & 1) != (index >> kEdge[e][1] & 1)) mask |= 1u << e;
        EXPECT_EQ(mct_EdgeTable[index], mask) << index;
    }
    EXPECT_EQ(mct_EdgeTable[1], 0x109);
}

TEST(CellPolygonising, TriangleTableRowsAndTheirCounts)
{
    int rowsWith[6] = {}, total = 0;
    for (int index = 0; index < 256; ++index) {
        const int8_t* row = mct_TriTable[index];
        int n = 0;
        unsigned used = 0;
        while (n < 16 && row[n] != -1) used |= 1u << row[n++];
        for (int k = n; k < 16; ++k) EXPECT_EQ(row[k], -1) << index;
        ASSERT_EQ(n % 3, 0) << index;
        ASSERT_LE(n, 15) << index;
        EXPECT_EQ(used, mct_EdgeTable[index]) << index;  // exactly the cut edges
        EXPECT_EQ(ksvsurf::kCubeTriangles[index], n / 3) << index;
        ++rowsWith[n / 3];
        total += n / 3;
    }
    EXPECT_EQ(total, 820);
    const int expected[6] = {2, 16, 50, 80, 76, 32};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(rowsWith[k], expected[k]) << k;

    const struct
    {
        int index;
        std::vector<int> edges;
    } rows[] = {{1, {0, 8, 3}},
                {3, {1, 8, 3, 9, 8, 1}},
                {129, {3, 0, 8, 11, 7, 6}},
                {150, {4, 11, 8, 4, 6, 11, 0, 2, 9, 2, 10, 9}},
                {254, {0, 3, 8}}};
    for (const auto& r : rows) {
        std::vector<int> got;
        for (int k = 0; mct_TriTable[r.index][k] != -1; ++k) got.push_back(mct_TriTable[r.index][k]);
        EXPECT_EQ(got, r.edges) << r.index;
    }
}

TEST(CellPolygonising, NeighbouringCubesCloseTheSurfaceOnTheirSharedFace)
{
    // Every open side of a row lies in a face of the cube, and a cube and its
    // neighbour along each axis, for every way their other corners fall, run
    // the sides on their shared face in opposite directions.
    for (int index = 0; index < 256; ++index)
        for (const Side& s : OpenSides(index, 0, 0)) {
            bool onFace = false;
            for (int a = 0; a < 3; ++a) onFace |= s[a] == s[a + 3] && (s[a] == 0 || s[a] == 2);
            EXPECT_TRUE(onFace) << index;
        }
    for (int axis = 0; axis < 3; ++axis) {
        int low[4], high[4], n = 0;  // the corners at 0 and at 1 along the axis, paired
        for (int c = 0; c < 8; ++c) {
            if (kCorner[c].At(axis) != 0.0f) continue;
            KSVVector3f up = kCorner[c];
            up.At(axis) = 1.0f;
            low[n] = c;
            high[n++] = int(std::find(kCorner, kCorner + 8, up) - kCorner);
        }
        for (int index = 0; index < 256; ++index)
            for (int rest = 0; rest < 16; ++rest) {
                int next = 0;  // the neighbour: its low face is this cube's high face
                for (int k = 0; k < 4; ++k) next |= (index >> high[k] & 1) << low[k] | (rest >> k & 1) << high[k];
                std::vector<Side> mine, theirs;
                for (const Side& s : OpenSides(index, axis, 0))
                    if (s[axis] == 2 && s[axis + 3] == 2) mine.push_back({s[3], s[4], s[5], s[0], s[1], s[2]});
                for (const Side& s : OpenSides(next, axis, 1))
                    if (s[axis] == 2 && s[axis + 3] == 2) theirs.push_back(s);
                std::sort(mine.begin(), mine.end());
                std::sort(theirs.begin(), theirs.end());
                ASSERT_EQ(mine, theirs) << "axis " << axis << " cube " << index << " neighbour " << next;
            }
    }
}

TEST(CellPolygonising, EveryTriangleFacesTheInsideCornersAndTheCountsMatchTheSteps)
{
    KSVVector3f tri[36];
    for (int index = 0; index < 256; ++index) {
        const int m = MarchBinary(index, tri);
        EXPECT_EQ(m, ksvsurf::kCubeTriangles[index]);
        for (int t = 0; t < m; ++t) EXPECT_TRUE(FacesInside(tri + 3 * t, index)) << "cube " << index << " tri " << t;
        int faced = 0;
        const int n = TetraBinary(index, tri, &faced);
        EXPECT_EQ(n, ksvsurf::kTetraTriangles[index]) << index;
        EXPECT_EQ(faced, n) << "tetra " << index;
    }
    // Only corner 1 inside: it belongs to all six tetrahedra; with corner 7
    // too every tetrahedron is cut twice.
    EXPECT_EQ(ksvsurf::kTetraTriangles[2], 6);
    EXPECT_EQ(ksvsurf::kCubeTriangles[2], 1);
    EXPECT_EQ(ksvsurf::kTetraTriangles[2 | 128], 12);
    int most = 0;
    for (int index = 0; index < 256; ++index) most = std::max<int>(most, ksvsurf::kTetraTriangles[index]);
    EXPECT_EQ(most, 12);
}

TEST(CellPolygonising, CornerZeroInsideGivesOneTriangleOnEdgeMidpoints)
{
    KSVVector3f tri[15];
    ASSERT_EQ(MarchBinary(1, tri), 1);
    EXPECT_EQ(tri[0], (KSVVector3f{0.5f, 0, 0}));  // edge 0
    EXPECT_EQ(tri[1], (KSVVector3f{0, 0, 0.5f}));  // edge 8
    EXPECT_EQ(tri[2], (KSVVector3f{0, 0.5f, 0}));  // edge 3
}

TEST(CellPolygonising, VertexInterpTestsInOrder)
{
    const KSVVector3f p1{1, 2, 3}, p2{3, 6, 11};
    const float nan = std::nanf("");
    const struct
    {
        float iso, v1, v2;
        KSVVector3f expect;
    } cases[] = {
        {0.5f, 0.0f, 1.0f, {2, 4, 7}},             // midpoint
        {0.5f, 0.499995f, 0.5f, p1},               // first within eps wins over an exact second
        {0.5f, 0.0f, 0.500005f, p2},               // second within eps
        {0.5f, 0.3f, 0.300004f, p1},               // flat edge
        {0.25f, 0.0f, 1.0f, {1.5f, 3.0f, 5.0f}},   // (p2 - p1) mu + p1
        {nan, 0.0f, 1.0f, {nan, nan, nan}},        // every test fails: mu is NaN
        {0.5f, nan, 1.0f, {nan, nan, nan}},
        {0.0f, 0.000005f, -1.0f, p1},             // iso zero: within 1e-5 still
        {1e-7f, 0.0f, 4.0f * 1e-7f, {1.5f, 3.0f, 5.0f}},  // tiny iso: an empty end is no end on iso
        {1e-7f, 0.6f * 1e-7f, 1.0f, p1},          // but within half of iso is
    };
    for (const auto& c : cases) {
        KSVVector3f out{-9, -9, -9};
        VertexInterp(c.iso, p1, p2, c.v1, c.v2, out);
        if (std::isnan(c.expect.x)) {
            EXPECT_TRUE(std::isnan(out.x) && std::isnan(out.y) && std::isnan(out.z));
        } else {
            EXPECT_EQ(out, c.expect) << c.iso << " " << c.v1 << " " << c.v2;
        }
    }
}

TEST(CellPolygonising, ComplementaryTetrahedronCasesAreReversed)
{
    // Case 15 - k cuts the same points as case k, each triangle's vertices
    // in reverse; two-triangle cases run their shared side both ways.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.05f, 0.45f);
    const KSVVector3f pos[8] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (int k = 0; k < 16; ++k) {
        float v[8], w[8];
        for (int c = 0; c < 4; ++c) {
            const float d = u(rng);
            v[c] = (k >> c & 1) ? 0.5f - d : 0.5f + d;
            w[c] = 1.0f - v[c];  // the complement, same crossing points
        }
        KSVVector3f a[6], b[6];
        const int n = PolygoniseTri(pos, v, 0, 1, 2, 3, 0.5f, a);
        const int m = PolygoniseTri(pos, w, 0, 1, 2, 3, 0.5f, b);
        const int inside = (k & 1) + (k >> 1 & 1) + (k >> 2 & 1) + (k >> 3 & 1);
        ASSERT_EQ(n, inside == 2 ? 2 : (inside % 2)) << k;
        ASSERT_EQ(n, m) << k;
        for (int t = 0; t < n; ++t)
            for (int q = 0; q < 3; ++q) {
                EXPECT_NEAR(a[3 * t + q].x, b[3 * t + 2 - q].x, 1e-6f) << k;
                EXPECT_NEAR(a[3 * t + q].y, b[3 * t + 2 - q].y, 1e-6f) << k;
                EXPECT_NEAR(a[3 * t + q].z, b[3 * t + 2 - q].z, 1e-6f) << k;
            }
        if (n == 2) {
            int shared = 0;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    if (a[i] == a[3 + (j + 1) % 3] && a[(i + 1) % 3] == a[3 + j]) ++shared;
            EXPECT_EQ(shared, 1) << k;
        }
    }
}
