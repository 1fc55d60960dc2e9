// The whole solver on a buoyant plume: a density source near the floor, a
// solid ball beside the plume's path, and per step boundary conditions,
// buoyancy, vorticity confinement, the projection, then the density and the
// velocity advected along the projected flow.
#include <cmath>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

#ifdef NDEBUG
constexpr int kSide = 64;
#else
constexpr int kSide = 32;  // sanitised debug builds: the same run on an eighth of the cells
#endif

TEST(FluidPlume, RisesWithFiniteNonNegativeDensityAndOnlyTheSourceAdds)
{
    const int n = kSide;
    const float k = kSide / 64.0f;  // the scene scales with the grid
    const KSVVector3i res{n, n, n};
    const float ball[4] = {42.0f * k, 30.0f * k, 32.0f * k, 5.0f * k};  // centre, radius (cells)
    auto inBall = [&](int x, int y, int z) {
        const float dx = x - ball[0], dy = y - ball[1], dz = z - ball[2];
        return dx * dx + dy * dy + dz * dz <= ball[3] * ball[3];
    };
    auto normal = [&](int axis) {
        return [&, axis](int x, int y, int z) {
            const float d[3] = {x - ball[0], y - ball[1], z - ball[2]};
            const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            return len > 0.0f ? d[axis] / len : 0.0f;
        };
    };
    Velocity v(res, KSVGrid::bitDepth32, Velocity::Const(0), Velocity::Const(0), Velocity::Const(0));
    Velocity normals(res, KSVGrid::bitDepth16, normal(0), normal(1), normal(2));
    KSVGrid density, obstacle;
    FillConstant(density, res, KSVGrid::bitDepth32, 0.0f);
    FillField(obstacle, res, KSVGrid::bitDepth16, [&](int x, int y, int z) { return inBall(x, y, z) ? 1.0f : 0.0f; });
    OwnedTemp t[8];

    const KSVVector3f sourceAt{32.5f * k, 8.5f * k, 32.5f * k};
    const KSVGrid::__ControlStruct source = Sphere(sourceAt, 5.0f * k, 1.0f);
    double injected = 0.0;
    const int steps = 50;
    for (int step = 0; step < steps; ++step) {
        const double before = density.GetCellContentSum(true);
        ASSERT_EQ(density.Put(1.0f, &source), 0);
        injected += density.GetCellContentSum(true) - before;

        ASSERT_EQ(KSVGrid::Buoyancy(0.08f, nullptr, density, 0.0f, nullptr, -1, -1, 0, 1, 0, 1, false, {0, 1, 0}, 0,
                                    nullptr, v.x, v.y, v.z, 0.0f, nullptr, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(KSVGrid::Vorticity(0.05f, nullptr, v.x, v.y, v.z, &obstacle, v.x, v.y, v.z, &t[0].rec, &t[1].rec,
                                     &t[2].rec, &t[3].rec),
                  0);
        ASSERT_EQ(KSVGrid::BoundaryConditionsInPlace(v.x, v.y, v.z, KSVGrid::boundary_interface, obstacle, &normals.x,
                                                     &normals.y, &normals.z, nullptr, nullptr, nullptr, &t[4].rec),
                  0);
        ASSERT_EQ(KSVGrid::ProjectInPlace(KSVGrid::linearSolve_conjugateGradient, 1.0f, 20, 0.0f, v.x, v.y, v.z,
                                          &obstacle, 0x04, &t[0].rec, &t[1].rec, &t[2].rec, &t[3].rec, &t[4].rec),
                  0);
        ASSERT_EQ(density.Advect(density, 1.0f, nullptr, 0.0f, 0.0f, 3.0f, v.x, v.y, v.z, nullptr, &t[7].rec, nullptr,
                                 nullptr),
                  0);
        ASSERT_EQ(KSVGrid::AdvectTrioInPlace(v.x, v.y, v.z, 1.0f, nullptr, 1.0f, 0.0f, 3.0f, 0.0f, 0.0f, 0.0f, v.x,
                                             v.y, v.z, &obstacle, &t[0].rec, &t[1].rec, &t[2].rec, nullptr, &t[5].rec,
                                             &t[6].rec, v.x.memory),
                  0);

        float mn = 0, mx = 0, avg = 0;
        density.GetMinMaxAverageValue(&mn, &mx, &avg, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(std::isfinite(mn) && std::isfinite(mx)) << step;
        ASSERT_GE(mn, 0.0f) << step;
        ASSERT_LE(mx, 1.0f) << step;  // trilinear samples of values in [0, 1]
        // Only the source adds density (the trilinear trace along the
        // projected flow loses a little, it never gains much).
        ASSERT_LE(density.GetCellContentSum(true), injected * 1.01) << step;
    }
    EXPECT_GT(density.GetCellContentSum(true), 0.5 * injected);

    // The plume rose: the density's centre lies well above the source.
    double sum = 0.0, sy = 0.0;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double d = At(density, x, y, z);
                sum += d;
                sy += d * y;
            }
    EXPECT_GT(sy / sum, sourceAt.y + 0.2 * n);
    // Nothing flowed into the ball.
    EXPECT_LT(At(density, int(ball[0]), int(ball[1]), int(ball[2])), 0.05f);
}
