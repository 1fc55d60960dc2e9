// A float grid surfaced and welded through the public interface alone:
// Polygonize, then KSVGeometry::SetSurfacing, which welds the soup by the
// corners' lattice places. Fields whose samples sit on iso (quantised values)
// put the vertices of several cube edges at one sample point; the mesh must
// still be closed and manifold in edges and vertices, where a weld by
// distance joins those vertices into pinches and edges of four triangles.
#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/ksvlib.h"
#include "meshops/ops_util.h"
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
    // No triangles: an empty mesh.
    KSVGeometry g;
    KSVGrid counts;
    EXPECT_EQ(g.SetSurfacing(f.grid, nullptr, 0.5f, true, nullptr, nullptr, 0, counts), 0);
    EXPECT_EQ(g.numPoly, 0);
}

// A surfacing's lists as Polygonize gives them, with normals.
struct Soup
{
    KSVMemory memory;
    KSVVector3f *pos = nullptr, *nrm = nullptr;
    KSVGrid counts;
    int triangles = 0;
    Soup(const KSVGrid& field, const KSVVector3i* first, float iso, bool tetra)
    {
        EXPECT_EQ(field.Polygonize(first, nullptr, iso, 1.0f, nullptr, &pos, &nrm, &triangles, &counts, memory, tetra),
                  0);
    }
    ~Soup()
    {
        ksvmem::Free(memory, pos);
        ksvmem::Free(memory, nrm);
    }
    std::vector<KSVVector3f> Positions() const { return {pos, pos + 3 * triangles}; }
    std::vector<KSVVector3f> Normals() const { return {nrm, nrm + 3 * triangles}; }
};

// Every refusal comes before the mesh is touched: a mesh made before keeps
// its arrays and their bytes, whatever the cause.
TEST(PolygonizeSurfacing, RefusalsKeepTheMesh)
{
    const Field f(9, {0.0f, 0.5f, 1.0f, 0.25f, 0.5f, 0.75f, 0.5f}, 1.0f);
    KSVGrid bytes;
    ASSERT_EQ(bytes.Set(KSVVector3i{9, 9, 9}, KSVGrid::bitDepth8, nullptr, true, false), 0);
    const KSVVector3i first{3, 2, 4}, shifted{2, 2, 4};
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    enum Spoil { kNone, kPosition, kNormal, kLimit };
    struct Case
    {
        const char* what;
        const KSVGrid* field;
        const KSVVector3i* from;
        bool otherIso;  // the counts of the surfacing at another iso
        Spoil spoil;
        float value;
        int code;
    };
    const Case cases[] = {
        {"byte grid", &bytes, &first, false, kNone, 0.0f, ksverr::kBitDepthMismatch},
        {"keys from another start", &f.grid, &shifted, false, kNone, 0.0f, ksverr::kIllegalParameter},
        {"counts of another iso", &f.grid, &first, true, kNone, 0.0f, ksverr::kIllegalParameter},
        {"NaN position", &f.grid, &first, false, kPosition, nan, ksverr::kIllegalParameter},
        {"infinite position", &f.grid, &first, false, kPosition, -inf, ksverr::kIllegalParameter},
        {"position past FLT_MAX", &f.grid, &first, false, kPosition, FLT_MAX * 2.0f, ksverr::kIllegalParameter},
        {"NaN normal", &f.grid, &first, false, kNormal, nan, ksverr::kIllegalParameter},
        {"infinite normal", &f.grid, &first, false, kNormal, inf, ksverr::kIllegalParameter},
        // The mesh's limit a byte short of its arrays and the corner keys.
        {"limit short of the keys", &f.grid, &first, false, kLimit, 0.0f, ksverr::kMemory},
    };
    for (const bool tetra : {false, true}) {
        const Soup soup(f.grid, &first, 0.5f, tetra), other(f.grid, &first, 0.6f, tetra);
        ASSERT_GT(soup.triangles, 2);
        for (const Case& c : cases) {
            const std::string at = std::string(c.what) + (tetra ? ", tetrahedra" : ", cubes");
            KSVGeometry mesh, same;
            ASSERT_EQ(mesh.SetSurfacing(f.grid, &first, 0.5f, tetra, soup.pos, soup.nrm, soup.triangles, soup.counts),
                      0);
            ASSERT_EQ(same.SetSurfacing(f.grid, &first, 0.5f, tetra, soup.pos, soup.nrm, soup.triangles, soup.counts),
                      0);
            std::vector<KSVVector3f> pos = soup.Positions(), nrm = soup.Normals();
            if (c.spoil == kPosition) pos[4].y = c.value;
            if (c.spoil == kNormal) nrm[5].z = c.value;
            const int64_t keys = 24 * int64_t(soup.triangles);
            if (c.spoil == kLimit) {
                mesh.memory.limitOn = 1;
                mesh.memory.limitBytes = mesh.memory.currentBytes + keys - 1;
            }
            const KSVVector3f* arrays = mesh.vertPos;
            auto set = [&]() {
                return mesh.SetSurfacing(*c.field, c.from, 0.5f, tetra, pos.data(), nrm.data(), soup.triangles,
                                         c.otherIso ? other.counts : soup.counts);
            };
            EXPECT_EQ(set(), c.code) << at;
            EXPECT_EQ(mesh.vertPos, arrays) << at;
            EXPECT_TRUE(opsfix::SameBytes(mesh, same)) << at;
            if (c.spoil == kLimit) {
                // Room for the keys exactly: the mesh is made again.
                mesh.memory.limitBytes = mesh.memory.currentBytes + keys;
                EXPECT_EQ(set(), 0) << at;
                EXPECT_TRUE(opsfix::SameBytes(mesh, same)) << at;
            }
        }
    }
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
