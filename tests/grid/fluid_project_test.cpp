// The pressure projection: divergence with solid neighbours, the solve by
// either method, the gradient on the inner cells, codes and buffers.
#include <cmath>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

constexpr KSVGrid::m_enum_linearSolveModes kGS = KSVGrid::linearSolve_gaussSeidel;
constexpr KSVGrid::m_enum_linearSolveModes kCG = KSVGrid::linearSolve_conjugateGradient;

// Calls ProjectInPlace with a zero fourth argument and null for the last three scratch records.
// The obstacle, the closed-face mask and the records p and d are optional.
int Project(KSVGrid::m_enum_linearSolveModes mode, float amount, int iterations, Velocity& v,
            KSVGrid* obstacle = nullptr, unsigned short closed = 0, KSVMemory::__TemporaryMemoryStruct* p = nullptr,
            KSVMemory::__TemporaryMemoryStruct* d = nullptr)
{
    return KSVGrid::ProjectInPlace(mode, amount, iterations, 0.0f, v.x, v.y, v.z, obstacle, closed, p, d, nullptr,
                                   nullptr, nullptr);
}

// Mean |central-difference divergence| over cells at least `margin` from the border.
double MeanDivergence(const Velocity& v, int margin)
{
    // The differences are not halved, so each cell counts twice the usual central-difference
    // divergence. Only the ratio before and after is used, so the factor cancels. A margin of at
    // least 1 keeps the x ± 1 reads inside the grid.
    const KSVVector3i r = v.x.resolution;
    double sum = 0.0;
    int64_t n = 0;
    for (int z = margin; z < r.z - margin; ++z)
        for (int y = margin; y < r.y - margin; ++y)
            for (int x = margin; x < r.x - margin; ++x) {
                sum += std::fabs((At(v.x, x + 1, y, z) - At(v.x, x - 1, y, z)) +
                                 (At(v.y, x, y + 1, z) - At(v.y, x, y - 1, z)) +
                                 (At(v.z, x, y, z + 1) - At(v.z, x, y, z - 1)));
                ++n;
            }
    return sum / double(n);
}

}  // namespace

TEST(FluidProject, SmoothDivergentFieldLosesItsDivergence)
{
    // k is 2π / 32, so sin(k x) runs one full period across the 32 cells and its divergence is
    // nonzero over most of the grid. At x = 0 the central difference is sin(k) - sin(-k) = 2
    // sin(0.196), about 0.39.
    const float k = 2.0f * 3.14159265f / 32.0f;
    Velocity v({32, 32, 32}, KSVGrid::bitDepth32, [k](int x, int, int) { return std::sin(k * x); },
               Velocity::Const(0), Velocity::Const(0));
    const double before = MeanDivergence(v, 4);
    ASSERT_EQ(KSVGrid::ProjectInPlace(kCG, 1.0f, 200, 0.0f, v.x, v.y, v.z, nullptr, 0, nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
              0);
    const double after = MeanDivergence(v, 4);
    // The mean divergence over cells at least 4 from the border must drop at least 20-fold.
    EXPECT_LT(after * 20.0, before) << before << " -> " << after;
}

TEST(FluidProject, ConstantFlowAndBordersAreKept)
{
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32})
        for (auto mode : {kGS, kCG}) {
            Velocity v({6, 5, 7}, d, Velocity::Const(1.5f), Velocity::Const(-0.75f), Velocity::Const(0.25f));
            const Velocity same({6, 5, 7}, d, Velocity::Const(1.5f), Velocity::Const(-0.75f), Velocity::Const(0.25f));
            // A uniform flow has no divergence, so with amount 1 and 20 iterations it must come
            // back cell for cell identical, in both depths and both solvers.
            ASSERT_EQ(Project(mode, 1.0f, 20, v), 0);
            EXPECT_TRUE(SameVelocity(v, same)) << d << " " << mode;

            // A varied field with a mix of closed faces: only inner cells move.
            Velocity w({6, 5, 7}, d, Wavy, [](int x, int y, int z) { return Wavy(y, z, x); },
                       [](int x, int y, int z) { return Wavy(z, x, y); });
            const Velocity start({6, 5, 7}, d, Wavy, [](int x, int y, int z) { return Wavy(y, z, x); },
                                 [](int x, int y, int z) { return Wavy(z, x, y); });
            ASSERT_EQ(Project(mode, 1.0f, 20, w, nullptr, 0x15), 0);
            int moved = 0;
            for (int z = 0; z < 7; ++z)
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < 6; ++x) {
                        // inner excludes every face of the 6 x 5 x 7 grid. Face cells must match
                        // the start exactly in all three components. At least one inner component
                        // must change, so the check cannot pass on a projection that does nothing.
                        const bool inner = x > 0 && x < 5 && y > 0 && y < 4 && z > 0 && z < 6;
                        for (auto pair : {std::make_pair(&w.x, &start.x), std::make_pair(&w.y, &start.y),
                                          std::make_pair(&w.z, &start.z)}) {
                            if (!inner)
                                ASSERT_EQ(At(*pair.first, x, y, z), At(*pair.second, x, y, z));
                            else
                                moved += At(*pair.first, x, y, z) != At(*pair.second, x, y, z);
                        }
                    }
            EXPECT_GT(moved, 0);
        }
}

TEST(FluidProject, AmountIterationsAndThinGrids)
{
    // Builds the same field on each call, so separate Velocity objects can be compared cell by
    // cell.
    auto field = [](Depth d, KSVVector3i res) {
        return Velocity(res, d, Wavy, [](int x, int y, int z) { return Wavy(y, x, z); }, Velocity::Const(0.5f));
    };
    // Amount 0 or below changes nothing; 2 behaves as 1.
    Velocity a = field(KSVGrid::bitDepth32, {6, 6, 6}), ref = field(KSVGrid::bitDepth32, {6, 6, 6});
    EXPECT_EQ(Project(kCG, 0.0f, 20, a), 0);
    EXPECT_EQ(Project(kCG, -1.0f, 20, a), 0);
    EXPECT_TRUE(SameVelocity(a, ref));
    Velocity one = field(KSVGrid::bitDepth32, {6, 6, 6});
    // a still equals its start after the two no-op calls. Comparing it with a fresh field
    // projected at amount 1 therefore isolates the effect of amount 2.
    EXPECT_EQ(Project(kGS, 2.0f, 8, a), 0);
    EXPECT_EQ(Project(kGS, 1.0f, 8, one), 0);
    EXPECT_TRUE(SameVelocity(a, one));

    // No iterations: P stays 0, yet each inner half cell is stored again
    // (-0 becomes +0).
    Velocity h = field(KSVGrid::bitDepth16, {5, 5, 5});
    // 0x8000 is the half-precision negative zero. It compares equal to +0 but has other bits, so
    // only a fresh store of the cell can change it.
    KSVHalf* hc = static_cast<KSVHalf*>(h.x.cells);
    hc[Index(h.x, 2, 2, 2)].bits = 0x8000;
    ASSERT_EQ(HalfBits(h.x, Index(h.x, 2, 2, 2)), 0x8000);
    // The snapshot keeps the -0, so the check after restoring it shows nothing else in h.x
    // changed.
    const KSVGrid hx(h.x);
    EXPECT_EQ(Project(kGS, 1.0f, 0, h), 0);
    EXPECT_EQ(HalfBits(h.x, Index(h.x, 2, 2, 2)), 0x0000);
    hc[Index(h.x, 2, 2, 2)].bits = 0x8000;
    EXPECT_TRUE(SameCells(h.x, hx));

    // A grid without inner cells: unchanged, the solve's code.
    for (auto mode : {kGS, kCG}) {
        // With 2 cells along y every cell lies on a y face, so there is no inner cell.
        Velocity thin = field(KSVGrid::bitDepth32, {6, 2, 6}), thinRef = field(KSVGrid::bitDepth32, {6, 2, 6});
        EXPECT_EQ(Project(mode, 1.0f, 5, thin), 0);
        EXPECT_TRUE(SameVelocity(thin, thinRef));
    }
}

TEST(FluidProject, SolidNeighbourMirrorsTheCentreInTheDivergence)
{
    // The retired method returns 15 after the divergence pass; the owned
    // divergence buffer then holds D.
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        Velocity v({5, 5, 5}, d, [](int x, int y, int z) { return x == 2 && y == 2 && z == 2 ? 2.0f : 0.0f; },
                   Velocity::Const(0), Velocity::Const(0));
        const Velocity start({5, 5, 5}, d, [](int x, int y, int z) { return x == 2 && y == 2 && z == 2 ? 2.0f : 0.0f; },
                             Velocity::Const(0), Velocity::Const(0));
        KSVGrid obst;
        FillConstant(obst, {5, 5, 5}, KSVGrid::bitDepth16, 0.0f);
        // Marks the centre's x+1 neighbour solid; every other cell stays free.
        Poke(obst, 3, 2, 2, 1.0f);
        OwnedTemp p, div;
        EXPECT_EQ(Project(KSVGrid::linearSolve_retired, 1.0f, 5, v, &obst, 0, &p.rec, &div.rec), 15);
        EXPECT_TRUE(SameVelocity(v, start));
        // -0.5 * ((-2) - 0): the solid x+1 neighbour enters as -vx.
        EXPECT_EQ(div.At(v.x, 2, 2, 2), 1.0f);
        // Its free x-1 neighbour sees vx = 2 as it is.
        EXPECT_EQ(div.At(v.x, 1, 2, 2), -1.0f);
        // The pressure record reads 0 at the centre, so in this mode only the divergence record
        // carries results.
        EXPECT_EQ(p.At(v.x, 2, 2, 2), 0.0f);
        EXPECT_EQ(div.At(v.x, 0, 2, 2), 0.0f);  // borders zeroed

        // Without the obstacle both x neighbours of the centre read 0, so its divergence is -0.5 *
        // (0 - 0) = 0. The records from the first call are reused.
        EXPECT_EQ(Project(KSVGrid::linearSolve_retired, 1.0f, 5, v, nullptr, 0, &p.rec, &div.rec), 15);
        EXPECT_EQ(div.At(v.x, 2, 2, 2), 0.0f);
        // Mode value 7, like mode 3 in the solve tests, is refused with code 7.
        EXPECT_EQ(Project(static_cast<KSVGrid::m_enum_linearSolveModes>(7), 1.0f, 5, v), 7);
        EXPECT_TRUE(SameVelocity(v, start));
    }
}

TEST(FluidProject, CodesBeforeAnythingIsTouched)
{
    Velocity v({5, 5, 5}, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    const Velocity start({5, 5, 5}, KSVGrid::bitDepth32, Wavy, Wavy, Wavy);
    KSVGrid empty, small, half, byte8, byte8b, byte8c, obstFloat, obstSmall, obstEmpty;
    FillConstant(small, {5, 4, 5}, KSVGrid::bitDepth32, 0);
    FillConstant(half, {5, 5, 5}, KSVGrid::bitDepth16, 0);
    FillConstant(byte8, {5, 5, 5}, KSVGrid::bitDepth8, 0);
    FillConstant(byte8b, {5, 5, 5}, KSVGrid::bitDepth8, 0);
    FillConstant(byte8c, {5, 5, 5}, KSVGrid::bitDepth8, 0);
    FillConstant(obstFloat, {5, 5, 5}, KSVGrid::bitDepth32, 0);
    FillConstant(obstSmall, {4, 5, 5}, KSVGrid::bitDepth16, 0);
    // Set with a null source and these flags gives an obstacle that the projection reports like a
    // grid without cells, code 6.
    obstEmpty.Set({5, 5, 5}, KSVGrid::bitDepth16, nullptr, false, true);
    auto run = [&](KSVGrid& x, KSVGrid& y, KSVGrid& z, KSVGrid* o) {
        return KSVGrid::ProjectInPlace(kCG, 1.0f, 5, 0.0f, x, y, z, o, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    // Codes seen here: 6 for a component or obstacle without cells, 76 for a resolution mismatch,
    // 55 for 8-bit components, 81 for components of mixed depth, 82 for a float obstacle.
    EXPECT_EQ(run(v.x, empty, v.z, nullptr), 6);
    EXPECT_EQ(run(v.x, v.y, small, nullptr), 76);
    EXPECT_EQ(run(byte8, byte8b, byte8c, nullptr), 55);
    EXPECT_EQ(run(v.x, half, v.z, nullptr), 81);
    EXPECT_EQ(run(v.x, v.y, v.z, &obstEmpty), 6);
    EXPECT_EQ(run(v.x, v.y, v.z, &obstFloat), 82);
    EXPECT_EQ(run(v.x, v.y, v.z, &obstSmall), 76);
    // Every refused call returned before writing, so the field still matches its start.
    EXPECT_TRUE(SameVelocity(v, start));
}

TEST(FluidProject, OwnedBuffersAllocateNothingOnTheNextStep)
{
    Velocity v({6, 6, 6}, KSVGrid::bitDepth16, Wavy, Wavy, Wavy);
    OwnedTemp p, d, r, dir, q;
    auto step = [&] {
        // 0x3F sets all six face bits. Each of the five scratch roles has its own owner, so each
        // one's use can be read separately.
        return KSVGrid::ProjectInPlace(kCG, 1.0f, 10, 0.0f, v.x, v.y, v.z, nullptr, 0x3F, &p.rec, &d.rec, &r.rec,
                                       &dir.rec, &q.rec);
    };
    ASSERT_EQ(step(), 0);
    const int64_t peaks[5] = {p.owner.peakBytes, d.owner.peakBytes, r.owner.peakBytes, dir.owner.peakBytes,
                              q.owner.peakBytes};
    // Each owner held at least one 2-byte half per cell: cellCount * 2 bytes for the 6^3 half
    // grid.
    for (int64_t b : peaks) EXPECT_GE(b, v.x.cellCount * 2);
    ASSERT_EQ(step(), 0);
    const int64_t again[5] = {p.owner.peakBytes, d.owner.peakBytes, r.owner.peakBytes, dir.owner.peakBytes,
                              q.owner.peakBytes};
    // Equal peaks on the second step mean the kept buffers were reused and no owner allocated
    // again.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(again[i], peaks[i]);
    EXPECT_EQ(v.x.memory.peakBytes, v.x.memory.currentBytes);  // nothing charged to the velocity
}
