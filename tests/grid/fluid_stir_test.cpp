// Vorticity confinement, curl noise and vector turbulence.
#include <cmath>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

// A swirl about the z axis through (c, c), strongest at radius ~sigma.
Velocity Vortex(int n, Depth d, float amplitude)
{
    // For n = 10 the centre c is 4.5 and s2 is 10, so g falls to amplitude/e about 3.2 cells out,
    // and the swirl speed r·g(r) peaks where r² = s2/2, about 2.2 cells.
    const float c = 0.5f * (n - 1), s2 = 0.1f * n * n;
    auto g = [=](int x, int y) { return amplitude * std::exp(-((x - c) * (x - c) + (y - c) * (y - c)) / s2); };
    // The x and y parts turn the field about z. The small z part 0.02(x - z) has dw/dx = 0.02,
    // which adds a constant -0.02 to the y part of the curl, so the curl never points exactly
    // along z.
    return Velocity(
        {n, n, n}, d, [=](int x, int y, int) { return -(y - c) * g(x, y); },
        [=](int x, int y, int) { return (x - c) * g(x, y); }, [](int x, int, int z) { return 0.02f * (x - z); });
}

// Passes the source triple, the optional obstacle, the target triple and the optional scratch
// record to KSVGrid::Vorticity, with the three trailing arguments left null, and hands back its
// return code.
int Confine(float strength, const KSVGrid::__ControlStruct* ctl, Velocity& src, Velocity& dst,
            KSVGrid* obstacle = nullptr, KSVMemory::__TemporaryMemoryStruct* t = nullptr)
{
    return KSVGrid::Vorticity(strength, ctl, src.x, src.y, src.z, obstacle, dst.x, dst.y, dst.z, t, nullptr, nullptr,
                              nullptr);
}

// Reads a cell by (x, y, z) in any depth as a float, so the tests can write the stencils below
// compactly.
float V(const KSVGrid& g, int x, int y, int z) { return At(g, x, y, z); }

}  // namespace

// Rebuilds the confinement force by hand as strength · (N × ω), where ω is the central-difference
// curl and N the unit gradient of |ω|, then compares it with what Vorticity added at sampled
// cells.
TEST(FluidVorticity, ForceMatchesTheCurlOfTheField)
{
    const int n = 10;
    // Three identical builds: src is the source, dst the separate target, and before a copy that
    // no call touches.
    Velocity src = Vortex(n, KSVGrid::bitDepth32, 1.0f);
    Velocity dst = Vortex(n, KSVGrid::bitDepth32, 1.0f);
    const Velocity before = Vortex(n, KSVGrid::bitDepth32, 1.0f);
    const float eps = 0.3f;
    ASSERT_EQ(Confine(eps, nullptr, src, dst), 0);
    // The reading of the force by hand at a few cells.
    auto curl = [&](int x, int y, int z) {
        const KSVGrid &u = before.x, &v = before.y, &w = before.z;
        // Unit cell spacing, so each central difference is half the gap between the two
        // neighbours.
        return KSVVector3f{0.5f * (V(w, x, y + 1, z) - V(w, x, y - 1, z)) - 0.5f * (V(v, x, y, z + 1) - V(v, x, y, z - 1)),
                           0.5f * (V(u, x, y, z + 1) - V(u, x, y, z - 1)) - 0.5f * (V(w, x + 1, y, z) - V(w, x - 1, y, z)),
                           0.5f * (V(v, x + 1, y, z) - V(v, x - 1, y, z)) - 0.5f * (V(u, x, y + 1, z) - V(u, x, y - 1, z))};
    };
    int pushed = 0;
    // Each coordinate lies in 2..7 of 0..9. N needs |ω| at p ± 1, and each of those reaches p ± 2,
    // so every read stays inside the grid.
    for (KSVVector3i p : {KSVVector3i{3, 5, 4}, {6, 3, 5}, {2, 2, 2}, {7, 7, 6}}) {
        auto len = [&](int x, int y, int z) { return curl(x, y, z).Length(); };
        KSVVector3f N{0.5f * (len(p.x + 1, p.y, p.z) - len(p.x - 1, p.y, p.z)),
                      0.5f * (len(p.x, p.y + 1, p.z) - len(p.x, p.y - 1, p.z)),
                      0.5f * (len(p.x, p.y, p.z + 1) - len(p.x, p.y, p.z - 1))};
        // Makes N unit length. Only its direction enters the force, so the strength alone sets the
        // size of f.
        N = N * (1.0f / N.Length());
        const KSVVector3f f = N.Cross(curl(p.x, p.y, p.z)) * eps;
        EXPECT_NEAR(V(dst.x, p.x, p.y, p.z) - V(before.x, p.x, p.y, p.z), f.x, 1e-5f);
        EXPECT_NEAR(V(dst.y, p.x, p.y, p.z) - V(before.y, p.x, p.y, p.z), f.y, 1e-5f);
        EXPECT_NEAR(V(dst.z, p.x, p.y, p.z) - V(before.z, p.x, p.y, p.z), f.z, 1e-5f);
        // Counts the samples with a real push, so the match cannot come from a field where every
        // force is near zero.
        pushed += f.Length() > 1e-3f;
    }
    EXPECT_GE(pushed, 3);
    // Cells within two of the border get nothing.
    EXPECT_EQ(V(dst.x, 1, 5, 5), V(before.x, 1, 5, 5));
    // With a separate target the source grids come back bit for bit as built.
    EXPECT_TRUE(SameVelocity(src, before));

    // The source as its own target: the force of the curl before the call.
    Velocity self = Vortex(n, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(Confine(eps, nullptr, self, self), 0);
    // Equal to dst, so in-place writes never feed back into the curl read at later cells.
    EXPECT_TRUE(SameVelocity(self, dst));
}

TEST(FluidVorticity, UniformFieldsThinGridsAndStrengthZero)
{
    // A constant field has zero curl everywhere, so even strength 2 in place must change no cell
    // of this 16-bit triple.
    Velocity u({8, 8, 8}, KSVGrid::bitDepth16, Velocity::Const(1), Velocity::Const(-2), Velocity::Const(0.5f));
    const Velocity uRef({8, 8, 8}, KSVGrid::bitDepth16, Velocity::Const(1), Velocity::Const(-2), Velocity::Const(0.5f));
    ASSERT_EQ(Confine(2.0f, nullptr, u, u), 0);
    EXPECT_TRUE(SameVelocity(u, uRef));

    // At n = 4 no index is both ≥ 2 and ≤ n - 3 = 1, so every cell is in the untouched border
    // band.
    Velocity thin = Vortex(4, KSVGrid::bitDepth32, 1.0f);
    const Velocity thinRef = Vortex(4, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(Confine(2.0f, nullptr, thin, thin), 0);
    EXPECT_TRUE(SameVelocity(thin, thinRef));

    // Strength 0 returns before taking any buffer, so a limit cannot refuse it.
    Velocity v = Vortex(8, KSVGrid::bitDepth32, 1.0f);
    OwnedTemp tight;
    // With limitOn set to 1 on the owner, the scratch buffer the call needs is refused.
    tight.owner.limitOn = 1;
    EXPECT_EQ(Confine(0.0f, nullptr, v, v, nullptr, &tight.rec), 0);
    // No bytes were ever taken at strength 0.
    EXPECT_EQ(tight.owner.peakBytes, 0);
    // At strength 1 the same limit makes the call return 10, and the next check shows v was left
    // exactly as built.
    EXPECT_EQ(Confine(1.0f, nullptr, v, v, nullptr, &tight.rec), 10);
    EXPECT_TRUE(SameVelocity(v, Vortex(8, KSVGrid::bitDepth32, 1.0f)));
}

TEST(FluidVorticity, ObstacleCellsAndTheControlThreshold)
{
    const int n = 10;
    // A cell of 0.3 gets no force yet counts as fluid for its neighbours.
    KSVGrid obst;
    // All-zero obstacle in 16-bit; only the poked cell differs.
    FillConstant(obst, {n, n, n}, KSVGrid::bitDepth16, 0.0f);
    Poke(obst, 3, 5, 4, 0.3f);
    Velocity src = Vortex(n, KSVGrid::bitDepth32, 1.0f);
    Velocity plain = Vortex(n, KSVGrid::bitDepth32, 1.0f), shielded = Vortex(n, KSVGrid::bitDepth32, 1.0f);
    const Velocity before = Vortex(n, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(Confine(0.3f, nullptr, src, plain), 0);
    ASSERT_EQ(Confine(0.3f, nullptr, src, shielded, &obst), 0);
    // The 0.3 cell keeps its velocity under the obstacle and moves without one. Its neighbour at x
    // = 4 gets the same force either way, so the 0.3 cell still fed that neighbour's differences.
    EXPECT_EQ(V(shielded.x, 3, 5, 4), V(before.x, 3, 5, 4));
    EXPECT_NE(V(plain.x, 3, 5, 4), V(before.x, 3, 5, 4));
    EXPECT_EQ(V(shielded.x, 4, 5, 4), V(plain.x, 4, 5, 4));
    // A solid neighbour (above 0.5) makes the differences beside it one-sided.
    Poke(obst, 3, 5, 4, 1.0f);
    Velocity solid = Vortex(n, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(Confine(0.3f, nullptr, src, solid, &obst), 0);
    // With the cell solid, the neighbour's differences stop using it, and the force there departs
    // from the obstacle-free run.
    EXPECT_NE(V(solid.x, 4, 5, 4), V(plain.x, 4, 5, 4));

    // A weak field: |grad |w||^2 between 1e-9 and 0.001 is pushed without a
    // control and not with one.
    Velocity weak = Vortex(n, KSVGrid::bitDepth32, 0.01f);
    // Amplitude 0.01 shrinks the curl and its gradient by 100, which puts |grad |ω||² inside the
    // band where only a control changes the outcome.
    Velocity a = Vortex(n, KSVGrid::bitDepth32, 0.01f), b = Vortex(n, KSVGrid::bitDepth32, 0.01f);
    // A sphere of radius 100 about (5, 5, 5) covers every cell, so the presence of a control is
    // the only difference between runs a and b.
    const KSVGrid::__ControlStruct all = Sphere({5, 5, 5}, 100, 0.5f, 0, false);
    // Strength 50 makes the push in a large enough that the FALSE check below cannot pass by
    // rounding.
    ASSERT_EQ(Confine(50.0f, nullptr, weak, a), 0);
    ASSERT_EQ(Confine(50.0f, &all, weak, b), 0);
    EXPECT_FALSE(SameVelocity(a, weak));
    EXPECT_TRUE(SameVelocity(b, weak));
}

TEST(FluidVorticity, Codes)
{
    Velocity v = Vortex(6, KSVGrid::bitDepth32, 1.0f);
    Velocity h = Vortex(6, KSVGrid::bitDepth16, 1.0f);
    Velocity small = Vortex(5, KSVGrid::bitDepth32, 1.0f);
    Velocity b8({6, 6, 6}, KSVGrid::bitDepth8, Velocity::Const(1), Velocity::Const(1), Velocity::Const(1));
    KSVGrid empty, obstFloat, obstSmall;
    FillConstant(obstFloat, {6, 6, 6}, KSVGrid::bitDepth32, 0);
    FillConstant(obstSmall, {6, 6, 5}, KSVGrid::bitDepth16, 0);
    // Fixes strength 1, no control and no scratch, so only the grids passed in vary between
    // checks.
    auto run = [](KSVGrid& sx, KSVGrid& sy, KSVGrid& sz, KSVGrid* o, KSVGrid& tx, KSVGrid& ty, KSVGrid& tz) {
        return KSVGrid::Vorticity(1, nullptr, sx, sy, sz, o, tx, ty, tz, nullptr, nullptr, nullptr, nullptr);
    };
    // Codes seen per input: an empty source grid gives 6, a target of another resolution gives 76,
    // mixed depths among the sources or among the targets give 81, an 8-bit source gives 55, a
    // 32-bit obstacle gives 82 and an obstacle of another resolution gives 76.
    EXPECT_EQ(run(v.x, v.y, empty, nullptr, v.x, v.y, v.z), 6);
    EXPECT_EQ(run(v.x, v.y, v.z, nullptr, v.x, small.y, v.z), 76);
    EXPECT_EQ(run(v.x, h.y, v.z, nullptr, v.x, v.y, v.z), 81);
    EXPECT_EQ(run(v.x, v.y, v.z, nullptr, h.x, v.y, h.z), 81);
    EXPECT_EQ(run(b8.x, b8.y, b8.z, nullptr, v.x, v.y, v.z), 55);
    EXPECT_EQ(run(v.x, v.y, v.z, &obstFloat, v.x, v.y, v.z), 82);
    EXPECT_EQ(run(v.x, v.y, v.z, &obstSmall, v.x, v.y, v.z), 76);
    // Half source into a float target and back.
    EXPECT_EQ(run(h.x, h.y, h.z, nullptr, v.x, v.y, v.z), 0);
    EXPECT_EQ(run(v.x, v.y, v.z, nullptr, h.x, h.y, h.z), 0);
}

TEST(FluidCurlNoise, RepeatableDivergenceFreeAndByMode)
{
    const KSVVector3i res{12, 12, 12};
    // Starting from zero, mathAdd leaves exactly the noise in the cells.
    auto zero = [&] { return Velocity(res, KSVGrid::bitDepth32, Velocity::Const(0), Velocity::Const(0), Velocity::Const(0)); };
    auto noise = [&](Velocity& v, float time, float step, KSVGrid::m_enum_mathModes mode = KSVGrid::mathAdd,
                     KSVVector3f sizes = {6, 7, 8}) {
        // The fourth argument is the strength, the seventh the amplitude, then the step and the
        // time, followed by the pass-through values 2 and 0.5 and the sizes.
        return KSVGrid::CurlNoise(v.x, v.y, v.z, 1.0f, nullptr, mode, 0.5f, step, time, 2, 0.5f, sizes);
    };
    Velocity a = zero(), b = zero(), c = zero();
    ASSERT_EQ(noise(a, 1.5f, 0.1f), 0);
    ASSERT_EQ(noise(b, 1.5f, 0.1f), 0);
    ASSERT_EQ(noise(c, 1.75f, 0.1f), 0);
    EXPECT_TRUE(SameVelocity(a, b));
    // Same arguments give bit-identical cells, while moving the time from 1.5 to 1.75 changes
    // them.
    EXPECT_FALSE(SameVelocity(a, c));
    // A step above half a cell is half a cell; 0 is 1e-9.
    Velocity big = zero(), half = zero(), none = zero(), tiny = zero();
    ASSERT_EQ(noise(big, 1.5f, 10.0f), 0);
    ASSERT_EQ(noise(half, 1.5f, 0.5f), 0);
    ASSERT_EQ(noise(none, 1.5f, 0.0f), 0);
    ASSERT_EQ(noise(tiny, 1.5f, 1e-9f), 0);
    // A step of 10 is clamped to half a cell, so it matches the 0.5 run exactly. A step of 0 is
    // raised to 1e-9, so it matches the 1e-9 run.
    EXPECT_TRUE(SameVelocity(big, half));
    EXPECT_TRUE(SameVelocity(none, tiny));

    // The curl has (nearly) no divergence: compare the central-difference
    // divergence with the field's own differences.
    double div = 0.0, grad = 0.0;
    // Cells 1..10 of 12, so every ±1 neighbour is inside the grid.
    for (int z = 1; z < 11; ++z)
        for (int y = 1; y < 11; ++y)
            for (int x = 1; x < 11; ++x) {
                const double dx = V(half.x, x + 1, y, z) - V(half.x, x - 1, y, z);
                const double dy = V(half.y, x, y + 1, z) - V(half.y, x, y - 1, z);
                const double dz = V(half.z, x, y, z + 1) - V(half.z, x, y, z - 1);
                div += std::fabs(dx + dy + dz);
                grad += std::fabs(dx) + std::fabs(dy) + std::fabs(dz);
            }
    // A total gradient above 1 shows the noise is not near zero, so the divergence bound below
    // cannot hold trivially.
    EXPECT_GT(grad, 1.0);
    // The summed |divergence| must stay under 5% of the summed size of the same differences.
    EXPECT_LT(div, 0.05 * grad);

    // Sizes 0: no curl; add keeps the cells, blend with value 0.5 halves them.
    Velocity w(res, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    const Velocity wRef(res, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    // Zero sizes give zero noise, and adding zero leaves the 16-bit cells unchanged.
    ASSERT_EQ(noise(w, 1.0f, 0.1f, KSVGrid::mathAdd, {0, 0, 0}), 0);
    EXPECT_TRUE(SameVelocity(w, wRef));
    // Strength 0.5 with mathBlend and zero noise moves each cell halfway to 0. The result is
    // compared after rounding to half precision.
    ASSERT_EQ(KSVGrid::CurlNoise(w.x, w.y, w.z, 0.5f, nullptr, KSVGrid::mathBlend, 1.0f, 0.1f, 0, 1, 0.5f, {0, 0, 0}),
              0);
    EXPECT_EQ(At(w.y, 3, 4, 5), KSVHalf(0.5f * At(wRef.y, 3, 4, 5)).ToFloat());
    // Nothing to do: amplitude 0, strength 0, another mode.
    EXPECT_EQ(KSVGrid::CurlNoise(a.x, a.y, a.z, 1, nullptr, KSVGrid::mathAdd, 0, 0.1f, 0, 1, 0.5f, {5, 5, 5}), 0);
    EXPECT_EQ(KSVGrid::CurlNoise(a.x, a.y, a.z, 0, nullptr, KSVGrid::mathAdd, 1, 0.1f, 0, 1, 0.5f, {5, 5, 5}), 0);
    EXPECT_EQ(KSVGrid::CurlNoise(a.x, a.y, a.z, 1, nullptr, static_cast<KSVGrid::m_enum_mathModes>(5), 1, 0.1f, 0, 1,
                                 0.5f, {5, 5, 5}),
              0);
    EXPECT_TRUE(SameVelocity(a, b));
    Velocity b8(res, KSVGrid::bitDepth8, Velocity::Const(1), Velocity::Const(1), Velocity::Const(1));
    // An 8-bit velocity triple gives 55, the same code Vorticity gives for 8-bit sources.
    EXPECT_EQ(noise(b8, 0, 0.1f), 55);
}

TEST(FluidTurbulize, TurnsKeepingTheLength)
{
    const KSVVector3i res{5, 4, 3};
    KSVGrid ones;
    // A 32-bit weight grid of ones, so each control's value is exactly its angle.
    FillConstant(ones, res, KSVGrid::bitDepth32, 1.0f);
    // 180 degrees reverses, with or without a noise direction.
    for (bool noise : {false, true}) {
        Velocity v(res, KSVGrid::bitDepth32, Wavy, [](int x, int y, int z) { return Wavy(y, z, x); },
                   Velocity::Const(0.5f));
        const Velocity ref(res, KSVGrid::bitDepth32, Wavy, [](int x, int y, int z) { return Wavy(y, z, x); },
                           Velocity::Const(0.5f));
        const KSVGrid::__ControlStruct c = AngleControl(ones, 180.0f, noise);
        ASSERT_EQ(KSVGrid::TurbulizeVectorFieldInPlace(v.x, v.y, v.z, &c), 0);
        // Flat cell index over the whole 5×4×3 grid, 60 cells.
        for (int64_t i = 0; i < v.x.cellCount; ++i) {
            EXPECT_NEAR(At(v.x, i), -At(ref.x, i), 1e-5f) << noise;
            // z was a constant 0.5, so the reversed field must hold -0.5 in every cell.
            EXPECT_NEAR(At(v.z, i), -0.5f, 1e-5f) << noise;
        }
    }
    // Any angle about the noise direction keeps the length.
    Velocity v(res, KSVGrid::bitDepth32, Wavy, Velocity::Const(1), Velocity::Const(-0.5f));
    const Velocity ref(res, KSVGrid::bitDepth32, Wavy, Velocity::Const(1), Velocity::Const(-0.5f));
    const KSVGrid::__ControlStruct c = AngleControl(ones, 37.0f, true);
    ASSERT_EQ(KSVGrid::TurbulizeVectorFieldInPlace(v.x, v.y, v.z, &c), 0);
    int turned = 0;
    for (int64_t i = 0; i < v.x.cellCount; ++i) {
        const KSVVector3f a{At(v.x, i), At(v.y, i), At(v.z, i)}, b{At(ref.x, i), At(ref.y, i), At(ref.z, i)};
        EXPECT_NEAR(a.Length(), b.Length(), 1e-5f);
        // 0.0174533 converts degrees to radians. A cell counts when the cosine of the angle
        // between the new and old vectors is within 1e-4 of cos 37°.
        turned += std::fabs(a.Dot(b) / (a.Length() * b.Length()) - std::cos(37.0f * 0.0174533f)) < 1e-4f;
    }
    // Every cell must be turned by exactly the angle, not just most of them.
    EXPECT_EQ(turned, v.x.cellCount);
    // 8-bit results are clamped.
    Velocity b8(res, KSVGrid::bitDepth8, Velocity::Const(-128), Velocity::Const(5), Velocity::Const(0));
    const KSVGrid::__ControlStruct flip = AngleControl(ones, 180.0f, false);
    ASSERT_EQ(KSVGrid::TurbulizeVectorFieldInPlace(b8.x, b8.y, b8.z, &flip), 0);
    EXPECT_EQ(At(b8.x, 7), 127.0f);
    EXPECT_EQ(At(b8.y, 7), -5.0f);
}

TEST(FluidTurbulize, NothingToDoAndCodes)
{
    const KSVVector3i res{5, 4, 3};
    Velocity v(res, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    const Velocity ref(res, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    // A Sphere control given noiseAngle 90, and then a weight-grid control at angle 0, both return
    // 0, and the later SameVelocity check shows neither changed v.
    KSVGrid::__ControlStruct falloffOnly = Sphere({2, 2, 1}, 3, 0.5f);
    falloffOnly.noiseAngle = 90.0f;
    EXPECT_EQ(KSVGrid::TurbulizeVectorFieldInPlace(v.x, v.y, v.z, &falloffOnly), 0);
    KSVGrid ones;
    FillConstant(ones, res, KSVGrid::bitDepth32, 1.0f);
    const KSVGrid::__ControlStruct zeroAngle = AngleControl(ones, 0.0f, false);
    EXPECT_EQ(KSVGrid::TurbulizeVectorFieldInPlace(v.x, v.y, v.z, &zeroAngle), 0);
    EXPECT_TRUE(SameVelocity(v, ref));
    // A null control is rejected with 20.
    EXPECT_EQ(KSVGrid::TurbulizeVectorFieldInPlace(v.x, v.y, v.z, nullptr), 20);
    KSVGrid small, floatZ, empty;
    FillConstant(small, {5, 4, 2}, KSVGrid::bitDepth16, 0);
    FillConstant(floatZ, res, KSVGrid::bitDepth32, 0);
    // An empty z grid gives 6, a y of another resolution gives 76, and a 32-bit z among 16-bit
    // grids gives 81.
    EXPECT_EQ(KSVGrid::TurbulizeVectorFieldInPlace(v.x, v.y, empty, &zeroAngle), 6);
    EXPECT_EQ(KSVGrid::TurbulizeVectorFieldInPlace(v.x, small, v.z, &zeroAngle), 76);
    EXPECT_EQ(KSVGrid::TurbulizeVectorFieldInPlace(v.x, v.y, floatZ, &zeroAngle), 81);
}
