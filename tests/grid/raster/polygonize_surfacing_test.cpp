// A float grid surfaced and welded through the public interface alone:
// Polygonize, then KSVGeometry::SetSurfacing, which welds the soup by the
// corners' lattice places. Fields whose samples sit on iso (quantised values)
// put the vertices of several cube edges at one sample point; the mesh must
// still be closed and manifold in edges and vertices, where a weld by
// distance joins those vertices into pinches and edges of four triangles.
#include <gtest/gtest.h>

#include <cfloat>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/ksvlib.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::CheckClosed;

// A field of `res` cells an axis with the given values, outside (1) on its two
// outer layers so that its surfacing closes.
struct Field
{
    KSVGrid grid;
    Field(int res, const std::vector<float>& inner, float outside)
    {
        EXPECT_EQ(grid.Set(KSVVector3i{res, res, res}, KSVGrid::bitDepth32, nullptr, true, false), 0);
        grid.cellSize = 0.5f;
        grid.invCellSize = 2.0f;
        grid.boxMin = KSVVector3f{-1.25f, 3.0f, 0.5f};
        float* c = static_cast<float*>(grid.cells);
        size_t at = 0;
        for (int z = 0; z < res; ++z)
            for (int y = 0; y < res; ++y)
                for (int x = 0; x < res; ++x, ++at) {
                    const bool rim = x < 2 || y < 2 || z < 2 || x >= res - 2 || y >= res - 2 || z >= res - 2;
                    c[at] = rim ? outside : inner[at % inner.size()];
                }
    }
};

// The surfacing of the whole field (or of the cubes from `first` on) welded
// by lattice places, or by distance through Set.
struct Welded
{
    KSVGeometry mesh;
    int code = -1;
    Welded(const KSVGrid& field, float iso, bool tetra, bool keyed, const KSVVector3i* first = nullptr)
    {
        KSVMemory memory;
        KSVVector3f *pos = nullptr, *nrm = nullptr;
        KSVGrid counts;
        int triangles = 0;
        code = field.Polygonize(first, nullptr, iso, 1.0f, nullptr, &pos, &nrm, &triangles, &counts, memory, tetra);
        if (code == 0)
            code = keyed ? mesh.SetSurfacing(field, first, iso, tetra, pos, nrm, triangles, counts)
                         : mesh.Set(pos, nrm, triangles, &counts, 0.001f * field.cellSize);
        ksvmem::Free(memory, pos);
        ksvmem::Free(memory, nrm);
    }
};

// Random fields of quantised values (a fifth of the samples on iso): every
// one closed and manifold through the keyed weld, by marching cubes and by
// tetrahedra; the weld by distance pinches some of the same meshes.
TEST(PolygonizeSurfacing, SamplesOnIsoGiveManifoldMeshes)
{
    std::mt19937 rng(65);
    std::uniform_int_distribution<int> level(0, 4), size(6, 11);
    int pinchedByDistance = 0, meshes = 0;
    for (int round = 0; round < 40; ++round) {
        const int res = size(rng);
        std::vector<float> values(size_t(res) * res * res);
        for (float& v : values) v = 0.25f * float(level(rng));
        const Field f(res, values, 1.0f);
        for (const bool tetra : {false, true}) {
            const std::string at = "round " + std::to_string(round) + (tetra ? " tetrahedra" : " cubes");
            const Welded keyed(f.grid, 0.5f, tetra, true);
            ASSERT_EQ(keyed.code, 0) << at;
            meshes += keyed.mesh.numPoly > 0;
            const polytest::Closure c = CheckClosed(keyed.mesh);
            EXPECT_TRUE(c.Closed()) << at << ": " << c.Text();
            const Welded byDistance(f.grid, 0.5f, tetra, false);
            ASSERT_EQ(byDistance.code, 0) << at;
            pinchedByDistance += !CheckClosed(byDistance.mesh).Closed();
        }
    }
    EXPECT_GT(meshes, 60);
    EXPECT_GT(pinchedByDistance, 10);
}

// A part of the grid (the cubes from an index on) keys as Polygonize walked
// it; normals are averaged per vertex.
TEST(PolygonizeSurfacing, FirstCubeAndNormals)
{
    std::vector<float> values = {0.0f, 0.5f, 1.0f, 0.25f, 0.5f, 0.75f, 0.5f};
    const Field f(9, values, 1.0f);
    const KSVVector3i first{3, 2, 4};
    const Welded part(f.grid, 0.5f, true, true, &first);
    ASSERT_EQ(part.code, 0);
    ASSERT_GT(part.mesh.numPoly, 0);
    ASSERT_TRUE(part.mesh.nodeNrm);
    // Open at the cut, but every edge at most in two triangles, once each way.
    const polytest::Closure c = CheckClosed(part.mesh);
    EXPECT_EQ(c.repeated, 0);
    // Keys from another start than the walk's: the counts disagree.
    KSVMemory memory;
    KSVVector3f* pos = nullptr;
    KSVGrid counts;
    int triangles = 0;
    ASSERT_EQ(f.grid.Polygonize(&first, nullptr, 0.5f, 1.0f, nullptr, &pos, nullptr, &triangles, &counts, memory,
                                true),
              0);
    KSVGeometry g;
    const KSVVector3i other{2, 2, 4};
    EXPECT_EQ(g.SetSurfacing(f.grid, &other, 0.5f, true, pos, nullptr, triangles, counts),
              ksverr::kIllegalParameter);
    EXPECT_EQ(g.numVert, 0);
    // Neither a grid of another depth nor positions that are not finite.
    KSVGrid bytes;
    ASSERT_EQ(bytes.Set(KSVVector3i{9, 9, 9}, KSVGrid::bitDepth8, nullptr, true, false), 0);
    EXPECT_EQ(g.SetSurfacing(bytes, &first, 0.5f, true, pos, nullptr, triangles, counts),
              ksverr::kBitDepthMismatch);
    pos[1].y = FLT_MAX * 2.0f;
    EXPECT_EQ(g.SetSurfacing(f.grid, &first, 0.5f, true, pos, nullptr, triangles, counts),
              ksverr::kIllegalParameter);
    ksvmem::Free(memory, pos);
    // No triangles: an empty mesh.
    EXPECT_EQ(g.SetSurfacing(f.grid, nullptr, 0.5f, true, nullptr, nullptr, 0, counts), 0);
    EXPECT_EQ(g.numPoly, 0);
}

// A tiny iso value: an empty sample (0) is no sample on iso, so the crossings
// between empty and filled samples are interpolated, not put on the empty
// one, and the mesh is manifold.
TEST(PolygonizeSurfacing, TinyIsoSnapsNoEmptySample)
{
    for (const float iso : {1e-38f, 1e-20f, 1e-7f, 4e-6f, 1.5e-5f}) {
        // Filled samples at 3 iso: every crossing a third of the way.
        const std::vector<float> values = {0.0f, 3.0f * iso, 0.0f, 0.0f, 3.0f * iso, 3.0f * iso, 0.0f};
        // Outside at the rim is at or above iso: 3 iso; inside the empty samples.
        const Field f(9, values, 3.0f * iso);
        for (const bool tetra : {false, true}) {
            const Welded keyed(f.grid, iso, tetra, true);
            ASSERT_EQ(keyed.code, 0);
            ASSERT_GT(keyed.mesh.numPoly, 0);
            const polytest::Closure c = CheckClosed(keyed.mesh);
            EXPECT_TRUE(c.Closed()) << iso << " " << tetra << ": " << c.Text();
            // No vertex at a sample point: cell centres lie at odd quarters
            // from the grid's corner in cells of a half.
            int onSamples = 0;
            for (int v = 0; v < keyed.mesh.numVert; ++v) {
                const KSVVector3f p = keyed.mesh.vertPos[v] - f.grid.boxMin;
                onSamples += std::fmod(p.x * 4.0f, 2.0f) == 1.0f && std::fmod(p.y * 4.0f, 2.0f) == 1.0f &&
                             std::fmod(p.z * 4.0f, 2.0f) == 1.0f;
            }
            EXPECT_EQ(onSamples, 0) << iso << " " << tetra;
        }
    }
}

}  // namespace
