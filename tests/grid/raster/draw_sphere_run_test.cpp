// Sphere runs: the same cells and flag as one array draw per sphere.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "grid/raster/draw_util.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"
#include "ksvlib/grid/raster/KSVGrid_SphereRun.h"

using namespace gridtest;

namespace {

using G = KSVGrid;

// The run's spheres one call each, as the polygonizer drew them before runs.
bool DrawOneByOne(KSVGrid& g, const std::vector<ksvgrid::RunSphere>& s, size_t first, size_t end,
                  G::m_enum_drawModes mode, G::m_enum_falloffTypes edge)
{
    KSVGrid* grids[1] = {&g};
    bool any = false;
    for (size_t k = first; k < end; ++k) {
        bool d = false;
        KSVGrid::DrawSphereGridArray_unsecure(grids, 1, s[k].center, s[k].radius, 0.0f, 0.0f, s[k].edgeFraction,
                                              &s[k].value, s[k].weight, mode, G::falloff_none, edge, &d);
        any = any || d;
    }
    return any;
}

}  // namespace

TEST(DrawSphereRun, DrawsWhatOneCallPerSphereDraws)
{
    // Particle spheres on a jittered lattice in order (each over the one
    // before it, so the order of the writes shows), their radius and edge
    // fraction kept for a stretch and then changed, small ones below 1.5
    // cells, wide ones (their own call) and large ones between them, some
    // outside the grid or with a radius, weight or centre that draws
    // nothing or NaN; cut into runs of every length. Into cells with NaN
    // and -0, on a grid placed off the origin with cells of 0.5; every edge
    // curve and draw mode.
    const G::m_enum_falloffTypes edges[] = {G::falloff_none, G::falloff_root, G::falloff_linear, G::falloff_square,
                                            G::falloff_cube};
    const G::m_enum_drawModes modes[] = {G::drawMode_add, G::drawMode_blend, G::drawMode_set};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (const G::m_enum_falloffTypes edge : edges)
        for (const G::m_enum_drawModes mode : modes) {
            const float cell = 0.5f;
            const KSVVector3f lo{-1.25f, 2.0f, 0.5f};
            std::vector<ksvgrid::RunSphere> s;
            float radius = 1.5f * cell, fraction = 2.0f / 3.0f;
            for (int k = 0; k < 700; ++k) {
                if (k % 97 == 0) radius = (k % 3 ? 1.5f : 0.6f + 1.2f * u(rng)) * cell;
                if (k % 131 == 0) fraction = u(rng);
                const int l = k % 512;
                auto at = [&](int i, float o) {
                    const float c = 1.0f + 1.5f * float(i) + 0.3f * (u(rng) - 0.5f);
                    return o + cell * std::round(c * 16384.0f) / 16384.0f;
                };
                ksvgrid::RunSphere q{{at(l % 8, lo.x), at(l / 8 % 8, lo.y), at(l / 64, lo.z)},
                                     radius,
                                     fraction,
                                     4.0f * u(rng) - 2.0f,
                                     0.2f + u(rng)};
                switch (k % 53) {
                case 5: q.radius = (2.2f + 2.0f * u(rng)) * cell; break;  // wider than four cells
                case 11: q.radius = 9.0f * cell; break;                   // past the small-sphere cells
                case 17: q.center.x = lo.x - 3.0f * cell; break;          // outside
                case 23: q.radius = k % 2 ? 0.0f : -1.0f; break;
                case 29: q.weight = k % 2 ? 0.0f : nan; break;
                case 31: q.center.y = nan; break;
                case 37: q.radius = nan; break;
                case 41: q.edgeFraction = nan; break;
                default: break;
                }
                s.push_back(q);
            }
            KSVGrid runs, calls;
            FillRandom(runs, {15, 16, 17}, KSVGrid::bitDepth32, 3);
            FillRandom(calls, {15, 16, 17}, KSVGrid::bitDepth32, 3);
            for (KSVGrid* g : {&runs, &calls}) {
                g->cellSize = cell;
                g->invCellSize = 1.0f / cell;
                g->boxMin = lo;
            }
            size_t first = 0;
            for (int length = 1; first < s.size(); length = length * 3 % 263) {
                const size_t end = std::min(s.size(), first + size_t(length));
                const bool expected = DrawOneByOne(calls, s, first, end, mode, edge);
                bool drawn = !expected;
                ksvgrid::DrawSphereRun(runs, s.data() + first, int(end - first), mode, edge, &drawn);
                EXPECT_EQ(drawn, expected) << first;
                ASSERT_TRUE(SameCells(runs, calls)) << "edge " << edge << " mode " << mode << " spheres " << first
                                                    << ".." << end;
                first = end;
            }
            // A run of one wide or large sphere reports its own call's flag.
            for (size_t k = 5; k < s.size(); k += 53) {
                const bool expected = DrawOneByOne(calls, s, k, k + 1, mode, edge);
                bool drawn = !expected;
                ksvgrid::DrawSphereRun(runs, &s[k], 1, mode, edge, &drawn);
                EXPECT_EQ(drawn, expected) << k;
            }
            EXPECT_TRUE(SameCells(runs, calls));
        }
}
