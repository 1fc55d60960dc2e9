// Polygonize at every instruction-set level: the bit rows, the finite check
// and the normals' roads give the plain level's bytes, and a capped level
// takes no road above it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "support/scoped.h"

using namespace gridtest;

namespace {

// The soup's bytes (code, count, vertices, normals).
std::string SoupBytes(const KSVGrid& g, const KSVGrid* F, float step, bool normals, bool tetra)
{
    KSVMemory mem;
    KSVVector3f *v = nullptr, *n = nullptr;
    int count = 0;
    const int code =
        g.Polygonize(nullptr, nullptr, 0.1f, step, F, &v, normals ? &n : nullptr, &count, nullptr, mem, tetra);
    std::string out = std::to_string(code) + ":" + std::to_string(count) + ":";
    const size_t bytes = sizeof(KSVVector3f) * 3 * size_t(count > 0 ? count : 0);
    if (v) out.append(reinterpret_cast<const char*>(v), bytes);
    if (n) out.append(reinterpret_cast<const char*>(n), bytes);
    ksvmem::Free(mem, v);
    ksvmem::Free(mem, n);
    return out;
}

// A sphere's distance field or noise, placed with its cells of one unit at
// the origin (vertices on grid lines) or off it.
void Field(KSVGrid& g, Depth depth, bool sphere, float offset, unsigned seed)
{
    const int res = 30;
    ASSERT_EQ(g.Set(KSVVector3i{res, res + 3, res - 2}, depth, nullptr, false, false), 0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float scale = depth == KSVGrid::bitDepth8 ? 20.0f : 1.0f;
    for (int k = 0; k < g.resolution.z; ++k)
        for (int j = 0; j < g.resolution.y; ++j)
            for (int i = 0; i < g.resolution.x; ++i) {
                const float dx = i - 14.5f, dy = j - 16.0f, dz = k - 13.5f;
                const float v = sphere ? std::sqrt(dx * dx + dy * dy + dz * dz) - 10.0f : u(rng);
                Poke(g, i, j, k, v * scale);
            }
    g.cellSize = 1.0f;
    g.invCellSize = 1.0f;
    g.boxMin = {offset, offset, offset};
    g.boxMax = g.boxMin + KSVVector3f{float(g.resolution.x), float(g.resolution.y), float(g.resolution.z)};
}

TEST(PolygonizeLevels, EveryLevelGivesThePlainBytesAndTakesNoRoadAboveIt)
{
    // Spheres and noise give triangles enough for the finite check and the
    // batched normals; steps of one cell take the four lanes only, the
    // others eight where there are; 8-bit cells take their own bit rows.
    struct Case
    {
        Depth depth;
        bool sphere;
        float offset;
        bool tetra;
    };
    const Case cases[] = {
        {KSVGrid::bitDepth32, true, 0.0f, false},  {KSVGrid::bitDepth32, true, 0.37f, false},
        {KSVGrid::bitDepth32, false, 0.0f, false}, {KSVGrid::bitDepth32, false, 0.37f, false},
        {KSVGrid::bitDepth32, false, 0.0f, true},  {KSVGrid::bitDepth8, false, 0.0f, false},
        {KSVGrid::bitDepth16, true, 0.37f, false},
    };
    const float steps[] = {0.5f, 1.0f, 1.3f, -0.75f};
    for (const Case& c : cases) {
        KSVGrid g, F;
        Field(g, c.depth, c.sphere, c.offset, 5);
        Field(F, c.depth, false, c.offset, 9);
        for (int normals = 0; normals <= int(std::size(steps)); ++normals) {
            // 0: none; then each step, from g itself and from F in turn.
            const float step = normals ? steps[normals - 1] : 0.5f;
            const KSVGrid* normalGrid = normals % 2 == 0 && normals ? &F : nullptr;
            SCOPED_TRACE(::testing::Message() << "depth " << c.depth << " sphere " << c.sphere << " offset "
                                              << c.offset << " tetra " << c.tetra << " normals " << normals);
            std::string plain;
            {
                const ksvtest::ScopedLevel cap(ksvcpu::kPlain);
                plain = SoupBytes(g, normalGrid, step, normals > 0, c.tetra);
            }
            ASSERT_GT(plain.size(), size_t(20000));
            for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
                SCOPED_TRACE(ksvcpu::LevelName(level));
                const ksvtest::ScopedLevel cap(level);
                ksvcpu::ResetTaken();
                EXPECT_TRUE(SoupBytes(g, normalGrid, step, normals > 0, c.tetra) == plain);
                if (!ksvcpu::TakenIsKept()) continue;
                EXPECT_LE(ksvcpu::HighestTaken(), level);
                // Float cells with normals reach the level's own road: the
                // bit rows (sse2, avx512), interior normals (avx), the
                // finite check (avx2).
                if (c.depth == KSVGrid::bitDepth32 && normals) {
                    EXPECT_EQ(ksvcpu::HighestTaken(), level);
                }
            }
        }
    }
}

}  // namespace
