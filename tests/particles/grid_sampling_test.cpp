// Grid values sampled onto mesh vertices and corners.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

namespace {

using Field = std::function<float(int, int, int)>;
constexpr auto kLinear = KSVInterpolation::INTERPOLATION_LINEAR;

// A float grid of box minimum 0 and cell size 1, cell (x, y, z) = f(x, y, z).
void MakeGrid(KSVGrid& g, KSVVector3i res, const Field& f, KSVGrid::m_enum_bitDepths depth = KSVGrid::bitDepth32)
{
    // ASSERT_EQ in a void helper only returns from MakeGrid, so a failed Set leaves the caller's
    // test running with an unset grid. Only 32-bit grids are filled, because the loop writes
    // floats. A 16-bit grid keeps whatever Set left in its cells.
    ASSERT_EQ(g.Set(res, depth, "test", true, false), 0);
    if (depth != KSVGrid::bitDepth32) return;
    // Cells are laid out with x fastest, then y, then z. For example, cell (1, 2, 0) of a 6×5×4
    // grid is at index 1 + 6 * 2 = 13.
    float* c = static_cast<float*>(g.cells);
    for (int z = 0; z < res.z; ++z)
        for (int y = 0; y < res.y; ++y)
            for (int x = 0; x < res.x; ++x) c[x + res.x * (y + res.y * z)] = f(x, y, z);
}

const KSVVector3i kRes = {6, 5, 4};
// Each axis becomes one decimal digit, and the resolution never exceeds 9 on any axis. So a sample
// of 142 reads back as cell (2, 4, 1), and a linear interpolation of it stays exact.
float Ramp(int x, int y, int z) { return float(x + 10 * y + 100 * z); }

// Two triangles whose four vertices sit at cell centres (and one outside).
void MakeMesh(KSVGeometry& g)
{
    // With box minimum 0 and cell size 1, cell (i, j, k) has its centre at (i + 0.5, j + 0.5, k +
    // 0.5). So vertex 0 lands in cell (1, 2, 0) and samples 21. Counts {3, 3} make two triangles,
    // corners 0-1-2 and 0-2-3. The fourth vertex lies outside in x and y, which exercises
    // clamping.
    ksvtest::SetMesh(g, {{1.5f, 2.5f, 0.5f}, {4.5f, 0.5f, 3.5f}, {2.5f, 4.5f, 1.5f}, {-3.0f, 20.0f, 2.5f}}, {3, 3},
                     {0, 1, 2, 0, 2, 3});
}
// Vertex 1 at (4.5, 0.5, 3.5) is cell (4, 0, 3), so it samples 4 + 0 + 300 = 304.
const float kExpected[4] = {21.0f, 304.0f, 142.0f, 240.0f};  // the last clamped to cell (0, 4, 2)

TEST(GridSampling, CellCentresGetTheirCells)
{
    // The four grids are the ramp, its negation, its double and a constant 1. Each output channel
    // therefore shows which grid it was sampled from.
    KSVGrid a, b, c, d;
    MakeGrid(a, kRes, Ramp);
    MakeGrid(b, kRes, [](int x, int y, int z) { return -Ramp(x, y, z); });
    MakeGrid(c, kRes, [](int x, int y, int z) { return 2.0f * Ramp(x, y, z); });
    MakeGrid(d, kRes, [](int, int, int) { return 1.0f; });
    KSVGeometry g;
    MakeMesh(g);
    ASSERT_EQ(g.SetVertexUserFloatsFromGrids(3, a, nullptr), 0);
    // The three grids fill x, y and z in order, giving (e, -e, 2e) for sample e.
    ASSERT_EQ(g.SetVertexUserVectorsFromGrids(1, a, b, c, nullptr), 0);
    ASSERT_EQ(g.SetVertexUserColorsFromGrids(0, a, b, c, d, nullptr), 0);
    // Motions take c, b, a, so the expected order is reversed: (2e, -e, e).
    ASSERT_EQ(g.SetVertexMotionsFromGrids(c, b, a, nullptr), 0);
    // The four grids map to r, g, b, a of each polygon corner. The same call is what leaves
    // dynVertCol with green e per vertex, because a is its second grid.
    ASSERT_EQ(g.SetPolygonNodeColorsFromGrids(b, a, d, c, nullptr), 0);
    for (int v = 0; v < 4; ++v) {
        const float e = kExpected[v];
        EXPECT_EQ(g.vertUsrFlt[3][v], e) << v;
        EXPECT_EQ(g.vertUsrVec[1][v], (KSVVector3f{e, -e, 2 * e}));
        EXPECT_EQ(g.vertUsrCol[v].b, 2 * e);
        EXPECT_EQ(g.vertUsrCol[v].a, 1.0f);
        EXPECT_EQ(g.vertMot[v], (KSVVector3f{2 * e, -e, e}));
        EXPECT_EQ(g.dynVertCol[v].g, e);
    }
    // This mirrors MakeMesh's index list, so corner k must carry the value of vertex corners[k].
    const int corners[6] = {0, 1, 2, 0, 2, 3};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(g.nodeCol[k].r, -kExpected[corners[k]]);
        EXPECT_EQ(g.nodeCol[k].a, 2 * kExpected[corners[k]]);
    }
    // Only the chunks that were asked for get arrays. Float chunk 0 and vector chunk 0 stay
    // unallocated.
    EXPECT_EQ(g.vertUsrFlt[0], nullptr);
    EXPECT_EQ(g.vertUsrVec[0], nullptr);

    // Between centres a linear field is sampled exactly; existing arrays are overwritten in place.
    float* kept = g.vertUsrFlt[3];
    // Sampling coordinates are offset by half a cell, so (2, 3.25, 1) reads at (1.5, 2.75, 0.5).
    // The ramp then gives 1.5 + 27.5 + 50 = 79.
    g.vertPos[0] = {2.0f, 3.25f, 1.0f};
    ASSERT_EQ(g.SetVertexUserFloatsFromGrids(3, a, nullptr), 0);
    // The same pointer shows the earlier array was reused rather than reallocated.
    EXPECT_EQ(g.vertUsrFlt[3], kept);
    EXPECT_FLOAT_EQ(kept[0], 1.5f + 27.5f + 50.0f);
}

TEST(GridSampling, WeightNormalisesWhereItIsPositive)
{
    KSVGrid a, w;
    MakeGrid(a, kRes, Ramp);
    // Column x = 1 weighs 2, column x = 4 weighs -1, and every other cell weighs 0. This covers a
    // positive, a negative and a zero weight.
    MakeGrid(w, kRes, [](int x, int, int) { return x == 1 ? 2.0f : (x == 4 ? -1.0f : 0.0f); });
    KSVGeometry g;
    MakeMesh(g);
    ASSERT_EQ(g.SetVertexUserFloatsFromGrids(0, a, &w), 0);
    // Vertex 0 sits in column 1: 21 / 2 = 10.5. Only a positive weight divides.
    EXPECT_EQ(g.vertUsrFlt[0][0], 10.5f);  // weight 2: halved
    EXPECT_EQ(g.vertUsrFlt[0][1], 304.0f);  // weight -1: raw
    EXPECT_EQ(g.vertUsrFlt[0][2], 142.0f);  // weight 0: raw
    ASSERT_EQ(g.SetVertexMotionsFromGrids(a, a, a, &w), 0);
    // The weight grid normalises each of the three motion components the same way: 21 / 2 for all.
    EXPECT_EQ(g.vertMot[0], (KSVVector3f{10.5f, 10.5f, 10.5f}));
}

TEST(GridSampling, ChecksComeBeforeAnyWrite)
{
    // empty is never Set, so it has no cells.
    KSVGrid a, small, half, halfB, empty, shifted, coarse;
    MakeGrid(a, kRes, Ramp);
    MakeGrid(small, {6, 5, 3}, Ramp);
    MakeGrid(half, kRes, Ramp, KSVGrid::bitDepth16);
    MakeGrid(halfB, kRes, Ramp, KSVGrid::bitDepth16);
    MakeGrid(shifted, kRes, Ramp);
    // Even a shift of one thousandth of a cell in the box minimum counts as a placement mismatch.
    shifted.boxMin.y += 1e-3f;
    MakeGrid(coarse, kRes, Ramp);
    coarse.cellSize = 2.0f;
    const struct
    {
        const char* what;
        std::function<int(KSVGeometry&)> call;
        int code;
    } cases[] = {
        {"float chunk 4", [&](KSVGeometry& g) { return g.SetVertexUserFloatsFromGrids(4, a, nullptr); },
         ksverr::kIllegalParameter},
        {"float chunk -1", [&](KSVGeometry& g) { return g.SetVertexUserFloatsFromGrids(-1, a, nullptr); },
         ksverr::kIllegalParameter},
        {"vector chunk 2", [&](KSVGeometry& g) { return g.SetVertexUserVectorsFromGrids(2, a, a, a, nullptr); },
         ksverr::kIllegalParameter},
        {"colour chunk 1", [&](KSVGeometry& g) { return g.SetVertexUserColorsFromGrids(1, a, a, a, a, nullptr); },
         ksverr::kIllegalParameter},
        {"grid without cells", [&](KSVGeometry& g) { return g.SetVertexMotionsFromGrids(a, empty, a, nullptr); },
         ksverr::kInvalidState},
        {"weight without cells", [&](KSVGeometry& g) { return g.SetVertexUserFloatsFromGrids(0, a, &empty); },
         ksverr::kInvalidState},
        {"resolution", [&](KSVGeometry& g) { return g.SetVertexMotionsFromGrids(a, a, small, nullptr); },
         ksverr::kGridResolutionMismatch},
        {"bit depths", [&](KSVGeometry& g) { return g.SetVertexMotionsFromGrids(a, half, a, nullptr); },
         ksverr::kBitDepthMismatch},
        {"half grids", [&](KSVGeometry& g) { return g.SetVertexUserFloatsFromGrids(0, half, &halfB); },
         ksverr::kUnsupportedBitDepth},
        {"weight box minimum", [&](KSVGeometry& g) { return g.SetVertexUserFloatsFromGrids(0, a, &shifted); },
         ksverr::kGridPlacementMismatch},
        {"cell size", [&](KSVGeometry& g) { return g.SetPolygonNodeColorsFromGrids(a, a, coarse, a, nullptr); },
         ksverr::kGridPlacementMismatch},
        {"normals from empty", [&](KSVGeometry& g) { return g.SetPolygonNodeNormalsFromGrid(empty, 1, kLinear, true); },
         ksverr::kInvalidState},
        {"normals from half", [&](KSVGeometry& g) { return g.SetPolygonNodeNormalsFromGrid(half, 1, kLinear, true); },
         ksverr::kUnsupportedBitDepth},
    };
    // Each case gets a fresh mesh, so one refusal cannot leave arrays behind for the next.
    for (const auto& k : cases) {
        KSVGeometry g;
        MakeMesh(g);
        const int64_t held = g.memory.currentBytes;
        EXPECT_EQ(k.call(g), k.code) << k.what;
        // An unchanged byte count shows the call allocated nothing before failing.
        EXPECT_EQ(g.memory.currentBytes, held) << k.what;
        EXPECT_EQ(g.nodeNrm, nullptr);
    }

    // A point cloud, or an empty mesh: nothing to do, whatever the grids.
    KSVGeometry cloud;
    // With no polygon counts there are no polygons. The call returns 0 before the out-of-range
    // chunk 9 or the cell-less grid are checked, and allocates nothing.
    ksvtest::SetMesh(cloud, {{0.5f, 0.5f, 0.5f}}, {}, {});
    EXPECT_EQ(cloud.SetVertexUserFloatsFromGrids(9, empty, nullptr), 0);
    EXPECT_EQ(cloud.vertUsrFlt[0], nullptr);

    // A mesh limit refusing the target.
    KSVGeometry limited;
    MakeMesh(limited);
    limited.memory.limitOn = 1;
    // A limit equal to the bytes already held refuses any new allocation, so the node colour array
    // is never created.
    limited.memory.limitBytes = limited.memory.currentBytes;
    EXPECT_EQ(limited.SetPolygonNodeColorsFromGrids(a, a, a, a, nullptr), ksverr::kMemory);
    EXPECT_EQ(limited.nodeCol, nullptr);
}

TEST(GridSampling, NormalsDownTheGradient)
{
    KSVGrid rise;
    // The value equals x, so the gradient points along +x. Normals pointing down the gradient are
    // therefore (-1, 0, 0).
    MakeGrid(rise, {8, 6, 6}, [](int x, int, int) { return float(x); });
    KSVGeometry g;
    ksvtest::SetMesh(g, {{2.0f, 2.0f, 2.0f}, {5.0f, 2.5f, 2.0f}, {3.0f, 4.0f, 2.0f}}, {3}, {0, 1, 2});
    // A step of 0.5 and a step of 0 both give the same normal on this field.
    for (float step : {0.5f, 0.0f}) {
        ASSERT_EQ(g.SetPolygonNodeNormalsFromGrid(rise, step, KSVInterpolation::INTERPOLATION_LINEAR, false), 0);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(g.nodeNrm[k], (KSVVector3f{-1, 0, 0})) << step;
        // The same call also fills the per-vertex dynamic normals.
        EXPECT_EQ(g.dynVertNrm[1], (KSVVector3f{-1, 0, 0}));
    }
    for (auto kernel : {KSVInterpolation::INTERPOLATION_CUBIC, KSVInterpolation::INTERPOLATION_CATMULLROM_LIN}) {
        // The smoother kernels are only expected to be within 1e-6 of the exact gradient.
        ASSERT_EQ(g.SetPolygonNodeNormalsFromGrid(rise, 0.5f, kernel, false), 0);
        EXPECT_NEAR(g.nodeNrm[0].x, -1.0f, 1e-6f);
    }

    // No gradient (kernel 0): zeros, or with the fallback the mesh's own normals.
    ASSERT_EQ(g.SetPolygonNodeNormalsFromGrid(rise, 0.5f, KSVInterpolation::INTERPOLATION_NEAREST, false), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(g.nodeNrm[k], (KSVVector3f{0, 0, 0}));
    // With the fallback on, the mesh's own normal is used. The triangle lies in the plane z = 2,
    // and the cross product (3, 0.5, 0) × (1, 2, 0) = (0, 0, 5.5) normalises to (0, 0, 1).
    ASSERT_EQ(g.SetPolygonNodeNormalsFromGrid(rise, 0.5f, KSVInterpolation::INTERPOLATION_NEAREST, true), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(g.nodeNrm[k], (KSVVector3f{0, 0, 1}));
}

TEST(GridSampling, ThreadedSamplingGivesTheSameValues)
{
    // The fixed seed makes both meshes and the grid the same on every run.
    std::mt19937 gen(5);
    // The range -2 to 12 puts many positions outside the 10×9×8 grid, so clamping is exercised
    // under threading too.
    std::uniform_real_distribution<float> u(-2.0f, 12.0f);
    KSVGrid a;
    MakeGrid(a, {10, 9, 8}, [&](int, int, int) { return u(gen); });
    std::vector<KSVVector3f> pos(500);
    for (auto& p : pos) p = {u(gen), u(gen), u(gen)};
    std::vector<int> idx(498 * 3);
    // Triangle t uses vertices t, t + 1 and t + 2. This gives 498 overlapping triangles over 500
    // vertices.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int>((i / 3) + (i % 3));
    KSVGeometry one, many;
    ksvtest::SetMesh(one, pos, std::vector<int>(498, 3), idx);
    ksvtest::SetMesh(many, pos, std::vector<int>(498, 3), idx);
    many.threading = ksv_threadingMulti;
    for (KSVGeometry* g : {&one, &many}) {
        // Passing a as its own weight divides every sample by itself wherever a is positive.
        ASSERT_EQ(g->SetPolygonNodeColorsFromGrids(a, a, a, a, &a), 0);
        ASSERT_EQ(g->SetPolygonNodeNormalsFromGrid(a, 0.5f, KSVInterpolation::INTERPOLATION_CATMULLROM, false), 0);
    }
    // memcmp demands bit-identical results, not just close ones, from the threaded path.
    EXPECT_EQ(std::memcmp(one.nodeCol, many.nodeCol, 498 * 3 * sizeof(KSVColor4f)), 0);
    EXPECT_EQ(std::memcmp(one.nodeNrm, many.nodeNrm, 498 * 3 * sizeof(KSVVector3f)), 0);
}

}  // namespace
