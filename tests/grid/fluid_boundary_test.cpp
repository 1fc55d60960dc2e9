// Obstacle boundary conditions: the four types, optional triples, codes and
// the flags buffer.
#include <cmath>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

using Type = KSVGrid::m_enum_boundaryConditionTypes;

// Unpacks optional Velocity triples into the per-component pointers that BoundaryConditionsInPlace
// takes. A null triple passes three nulls, so a caller can leave out the normals or the obstacle
// velocity as a whole. Returns the call's status code, which is 0 for every successful call in
// these tests.
int Apply(Velocity& v, Type type, KSVGrid& obstacle, Velocity* normal = nullptr, Velocity* u = nullptr,
          KSVMemory::__TemporaryMemoryStruct* flags = nullptr)
{
    return KSVGrid::BoundaryConditionsInPlace(v.x, v.y, v.z, type, obstacle, normal ? &normal->x : nullptr,
                                              normal ? &normal->y : nullptr, normal ? &normal->z : nullptr,
                                              u ? &u->x : nullptr, u ? &u->y : nullptr, u ? &u->z : nullptr, flags);
}

// Reads the three velocity components of one cell into a vector, so that whole cells can be
// compared with a single EXPECT_EQ.
KSVVector3f Vec(const Velocity& v, int x, int y, int z) { return {At(v.x, x, y, z), At(v.y, x, y, z), At(v.z, x, y, z)}; }

// Five cells per axis give the centre cell (2,2,2) a face neighbour on every side and one more
// cell beyond it, which the interface tests rely on.
const KSVVector3i kRes{5, 5, 5};

}  // namespace

TEST(FluidBoundary, BlendAndInflowTypesPerCell)
{
    // Only the velocity depth varies here, while the normals stay 8-bit and the obstacle 16-bit,
    // so every check also covers mixed input depths.
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        Velocity v(kRes, d, Velocity::Const(-2), Velocity::Const(1), Velocity::Const(0));
        Velocity n(kRes, KSVGrid::bitDepth8, Velocity::Const(1), Velocity::Const(0), Velocity::Const(0));
        Velocity zero(kRes, KSVGrid::bitDepth32, Velocity::Const(0), Velocity::Const(0), Velocity::Const(0));
        KSVGrid obst;
        FillConstant(obst, kRes, KSVGrid::bitDepth16, 0.5f);
        // With normal (1,0,0) the velocity (-2,1,0) points into the obstacle, since v·n = -2 < 0.
        // At fraction 0.5 only the x part changes, to -0.5, while the tangential y part stays 1.
        ASSERT_EQ(Apply(v, KSVGrid::boundary_inflow, obst, &n, &zero), 0);
        EXPECT_EQ(Vec(v, 2, 3, 1), (KSVVector3f{-0.5f, 1.0f, 0.0f})) << d;
        Velocity w(kRes, d, Velocity::Const(-2), Velocity::Const(1), Velocity::Const(0));
        ASSERT_EQ(Apply(w, KSVGrid::boundary_inflow, obst, &n), 0);  // no obstacle velocity: the same
        // A zero obstacle velocity and an omitted one must give identical cells at both depths.
        EXPECT_TRUE(SameVelocity(v, w));
        // Flow leaving the obstacle (v . n >= 0) is kept.
        Velocity out(kRes, d, Velocity::Const(2), Velocity::Const(1), Velocity::Const(0));
        const Velocity outRef(kRes, d, Velocity::Const(2), Velocity::Const(1), Velocity::Const(0));
        // Here v·n = +2, so no cell may change.
        ASSERT_EQ(Apply(out, KSVGrid::boundary_inflow, obst, &n), 0);
        EXPECT_TRUE(SameVelocity(out, outRef));
        // Without normals a partly solid cell is solid: v = u.
        Velocity u(kRes, KSVGrid::bitDepth16, Velocity::Const(0.25f), Velocity::Const(-1), Velocity::Const(3));
        // out still holds (2,1,0) from the call above. With no normals every cell takes u exactly,
        // and a 16-bit u is read into either velocity depth.
        ASSERT_EQ(Apply(out, KSVGrid::boundary_inflow, obst, nullptr, &u), 0);
        EXPECT_EQ(Vec(out, 1, 1, 1), (KSVVector3f{0.25f, -1.0f, 3.0f}));

        // Type 0: o = 0.5 gives v * 0.5 + u; free cells stay; solid cells
        // without u become 0.
        Velocity b(kRes, d, Velocity::Const(3), Velocity::Const(-1), Velocity::Const(0.5f));
        KSVGrid mix;
        // The fraction depends on x: 0 at x=0 (free), 1 at x=1 (solid), and 0.5 at every other x.
        FillField(mix, kRes, KSVGrid::bitDepth16, [](int x, int, int) { return x == 0 ? 0.0f : (x == 1 ? 1.0f : 0.5f); });
        ASSERT_EQ(Apply(b, KSVGrid::boundary_blend, mix, nullptr, &u), 0);
        EXPECT_EQ(Vec(b, 0, 2, 2), (KSVVector3f{3, -1, 0.5f}));
        EXPECT_EQ(Vec(b, 1, 2, 2), (KSVVector3f{0.25f, -1, 3}));
        // Traced at o=0.5: (3·0.5+0.25, -1·0.5-1, 0.5·0.5+3) = (1.75, -1.5, 3.25).
        EXPECT_EQ(Vec(b, 3, 2, 2), (KSVVector3f{1.75f, -1.5f, 3.25f}));
        Velocity c(kRes, d, Velocity::Const(3), Velocity::Const(-1), Velocity::Const(0.5f));
        // The same field without u turns the fully solid column x=1 to zero.
        ASSERT_EQ(Apply(c, KSVGrid::boundary_blend, mix), 0);
        EXPECT_EQ(Vec(c, 1, 2, 2), (KSVVector3f{0, 0, 0}));
        EXPECT_EQ(HalfBits(obst, 0), KSVHalf(0.5f).bits);  // the obstacle is only read
    }
}

TEST(FluidBoundary, InterfaceTypesWithoutNormalsAreTheInflowType)
{
    KSVGrid obst;
    // The fractions cycle through 0, 0.25, 0.5, 0.75 and 1 with (3x+y+z) mod 5, so free, partial
    // and solid cells all appear. The 7×6×5 shape differs on each axis, so a swapped axis would
    // show.
    FillField(obst, {7, 6, 5}, KSVGrid::bitDepth16, [](int x, int y, int z) { return float((x * 3 + y + z) % 5) * 0.25f; });
    Velocity u({7, 6, 5}, KSVGrid::bitDepth32, Wavy, Wavy, Velocity::Const(0.5f));
    // The y component is Wavy with x and z swapped, so that the three components differ from one
    // another.
    Velocity ref({7, 6, 5}, KSVGrid::bitDepth32, Wavy, [](int x, int y, int z) { return Wavy(z, y, x); }, Wavy);
    // The inflow result is computed first and serves as the reference for both interface types.
    ASSERT_EQ(Apply(ref, KSVGrid::boundary_inflow, obst, nullptr, &u), 0);
    for (Type t : {KSVGrid::boundary_interface, KSVGrid::boundary_interfaceBlend}) {
        Velocity v({7, 6, 5}, KSVGrid::bitDepth32, Wavy, [](int x, int y, int z) { return Wavy(z, y, x); }, Wavy);
        ASSERT_EQ(Apply(v, t, obst, nullptr, &u), 0);
        EXPECT_TRUE(SameVelocity(v, ref)) << t;
    }
}

TEST(FluidBoundary, TwoClassInterfaceExchangesTheNormalComponent)
{
    // One solid cell above (2,2,2), normal (0,0,2) left unnormalised.
    KSVGrid obst;
    FillConstant(obst, kRes, KSVGrid::bitDepth16, 0.0f);
    Poke(obst, 2, 2, 3, 1.0f);
    // Every cell gets normal (0,0,2), a vector of length 2.
    Velocity n(kRes, KSVGrid::bitDepth32, Velocity::Const(0), Velocity::Const(0), Velocity::Const(2));
    Velocity v(kRes, KSVGrid::bitDepth32, Velocity::Const(0.3f), Velocity::Const(0.1f), Velocity::Const(-1));
    ASSERT_EQ(Apply(v, KSVGrid::boundary_interface, obst, &n), 0);
    // Traced as v − (v·n)n with n as given: v·n = -2, so z becomes -1 − (−2)(2) = 3 while x and y
    // stay. A normalised n would have given 0.
    EXPECT_EQ(Vec(v, 2, 2, 2), (KSVVector3f{0.3f, 0.1f, 3.0f}));
    EXPECT_EQ(Vec(v, 1, 1, 1), (KSVVector3f{0.3f, 0.1f, -1.0f}));  // no solid neighbour
    // The solid cell: the mean of its six free neighbours (as corrected),
    // less its normal part, plus its obstacle velocity (0).
    KSVVector3f mean{0, 0, 0};
    // These are the six face neighbours of the solid cell (2,2,3), including the already corrected
    // cell (2,2,2) below it.
    for (KSVVector3i o : {KSVVector3i{1, 2, 3}, {3, 2, 3}, {2, 1, 3}, {2, 3, 3}, {2, 2, 2}, {2, 2, 4}})
        mean = mean + Vec(v, o.x, o.y, o.z);
    mean = mean * (1.0f / 6.0f);
    const KSVVector3f solid = Vec(v, 2, 2, 3);
    EXPECT_NEAR(solid.x, mean.x, 1e-6f);
    EXPECT_NEAR(solid.y, mean.y, 1e-6f);
    // With n = (0,0,2), the term (mean·n)n has a z part of 4·mean.z. The wider tolerance covers
    // that scaling.
    EXPECT_NEAR(solid.z, mean.z - 4.0f * mean.z, 1e-5f);

    // Two solid neighbours with opposite normals: the sum vanishes, the cell stays.
    Poke(obst, 2, 2, 1, 1.0f);
    Poke(n.z, 2, 2, 1, -1.0f);
    Poke(n.z, 2, 2, 3, 1.0f);
    Velocity w(kRes, KSVGrid::bitDepth32, Velocity::Const(0.3f), Velocity::Const(0.1f), Velocity::Const(-1));
    ASSERT_EQ(Apply(w, KSVGrid::boundary_interface, obst, &n), 0);
    EXPECT_EQ(Vec(w, 2, 2, 2), (KSVVector3f{0.3f, 0.1f, -1.0f}));
    // A solid cell with no free neighbour takes its obstacle velocity.
    KSVGrid block;
    // Cells are solid for x >= 2, so (4,2,2) has solid cells or the grid edge on every side.
    FillField(block, kRes, KSVGrid::bitDepth16, [](int x, int, int) { return x >= 2 ? 1.0f : 0.0f; });
    Velocity u(kRes, KSVGrid::bitDepth32, Velocity::Const(0.5f), Velocity::Const(0), Velocity::Const(0));
    // w is reused from the previous call; only a cell far from any free cell is checked.
    ASSERT_EQ(Apply(w, KSVGrid::boundary_interface, block, &n, &u), 0);
    EXPECT_EQ(Vec(w, 4, 2, 2), (KSVVector3f{0.5f, 0, 0}));
}

TEST(FluidBoundary, ThreeClassInterfaceBlendsBySolidFraction)
{
    const struct
    {
        // a and b are the solid fractions of the cells above (2,2,2) in z and in y. z is 0 where
        // the expected result clamps to 0.
        float a, b, z;
    } cases[] = {{0.3f, 0.4f, 0.3f}, {0.9f, 0.8f, 0.0f}};
    for (const auto& c : cases) {
        KSVGrid obst;
        FillConstant(obst, kRes, KSVGrid::bitDepth16, 0.0f);
        Poke(obst, 2, 2, 3, c.a);
        Poke(obst, 2, 3, 2, c.b);
        Velocity n(kRes, KSVGrid::bitDepth32, Velocity::Const(0), Velocity::Const(0), Velocity::Const(-1));
        Velocity v(kRes, KSVGrid::bitDepth32, Velocity::Const(0.3f), Velocity::Const(0.1f), Velocity::Const(1));
        ASSERT_EQ(Apply(v, KSVGrid::boundary_interfaceBlend, obst, &n), 0);
        const KSVVector3f r = Vec(v, 2, 2, 2);
        EXPECT_FLOAT_EQ(r.x, 0.3f);
        EXPECT_FLOAT_EQ(r.y, 0.1f);
        // 1 + (0 - 1) * min(W, 1), W the sum of the fractions as stored.
        const float W = KSVHalf(c.a).ToFloat() + KSVHalf(c.b).ToFloat();
        EXPECT_NEAR(r.z, c.z == 0.0f ? 0.0f : 1.0f - W, 1e-6f) << c.a;
    }
}

TEST(FluidBoundary, CodesAndTheFlagsBuffer)
{
    Velocity v(kRes, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    const Velocity ref(kRes, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    // These are 16-bit normals. nMixed is later paired with the 32-bit floatZ to form a triple of
    // mixed depths.
    Velocity n(kRes, KSVGrid::bitDepth16, Velocity::Const(0), Velocity::Const(1), Velocity::Const(0));
    Velocity nMixed(kRes, KSVGrid::bitDepth16, Velocity::Const(0), Velocity::Const(1), Velocity::Const(0));
    KSVGrid floatZ;
    FillConstant(floatZ, kRes, KSVGrid::bitDepth32, 0);
    // small differs from kRes only in its z resolution.
    Velocity small({5, 5, 4}, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    Velocity v8(kRes, KSVGrid::bitDepth8, Velocity::Const(1), Velocity::Const(1), Velocity::Const(1));
    KSVGrid obst, obstFloat, obstSmall, empty;
    FillField(obst, kRes, KSVGrid::bitDepth16, [](int x, int, int) { return x > 2 ? 1.0f : 0.0f; });
    FillConstant(obstFloat, kRes, KSVGrid::bitDepth32, 0);
    FillConstant(obstSmall, {5, 4, 5}, KSVGrid::bitDepth16, 0);
    // Calls with raw component pointers, so that single members of a triple can be null or
    // mismatched. The flags buffer stays null.
    auto run = [&](Type t, KSVGrid& o, KSVGrid* nx, KSVGrid* ny, KSVGrid* nz, KSVGrid* ux = nullptr,
                   KSVGrid* uy = nullptr, KSVGrid* uz = nullptr) {
        return KSVGrid::BoundaryConditionsInPlace(v.x, v.y, v.z, t, o, nx, ny, nz, ux, uy, uz, nullptr);
    };
    const auto T20 = KSVGrid::boundary_interface;
    // Expected codes by input: an empty obstacle or normal component gives 6, a differing
    // resolution 76, a 32-bit obstacle 82, a triple with only some members given 20, mixed depths
    // within a triple 81, and an 8-bit velocity 55.
    EXPECT_EQ(run(T20, empty, nullptr, nullptr, nullptr), 6);
    EXPECT_EQ(run(T20, obst, &empty, &n.y, &n.z), 6);
    EXPECT_EQ(run(T20, obstSmall, nullptr, nullptr, nullptr), 76);
    EXPECT_EQ(run(T20, obstFloat, nullptr, nullptr, nullptr), 82);
    EXPECT_EQ(run(T20, obst, &n.x, &n.y, nullptr), 20);
    EXPECT_EQ(run(T20, obst, nullptr, nullptr, nullptr, &n.x, nullptr, nullptr), 20);
    EXPECT_EQ(run(T20, obst, &small.x, &small.y, &small.z), 76);
    EXPECT_EQ(run(T20, obst, &nMixed.x, &nMixed.y, &floatZ), 81);
    // An unknown type gives 7, with or without normals.
    EXPECT_EQ(run(static_cast<Type>(5), obst, nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(run(static_cast<Type>(5), obst, &n.x, &n.y, &n.z), 7);
    EXPECT_EQ(KSVGrid::BoundaryConditionsInPlace(v8.x, v8.y, v8.z, T20, obst, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr),
              55);
    // A single velocity component at another resolution is caught as well.
    EXPECT_EQ(KSVGrid::BoundaryConditionsInPlace(v.x, v.y, small.z, T20, obst, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr),
              76);
    // None of the rejected calls changed v.
    EXPECT_TRUE(SameVelocity(v, ref));

    // Flags: an owner keeps them; a limit refuses them with 10.
    OwnedTemp flags;
    // With an owner attached, the flags buffer stays allocated after the call returns.
    ASSERT_EQ(Apply(v, T20, obst, &n, nullptr, &flags.rec), 0);
    const int64_t kept = flags.owner.currentBytes;
    // At least two bytes per cell remain held.
    EXPECT_GE(kept, v.x.cellCount * 2);
    ASSERT_EQ(Apply(v, KSVGrid::boundary_interfaceBlend, obst, &n, nullptr, &flags.rec), 0);
    // A second call of another type reuses the buffer, so the peak never grows past what the first
    // call kept.
    EXPECT_EQ(flags.owner.peakBytes, kept);
    Velocity w(kRes, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    OwnedTemp tight;
    tight.owner.limitOn = 1;
    // limitOn makes the owner refuse the allocation, and the call fails with 10 before touching w.
    EXPECT_EQ(Apply(w, T20, obst, &n, nullptr, &tight.rec), 10);
    EXPECT_TRUE(SameVelocity(w, ref));
}
