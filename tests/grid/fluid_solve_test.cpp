// The linear solves: Gauss-Seidel sweeps and the conjugate gradient, their
// dispatch, codes, obstacles, buffers and threading.
#include <cmath>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

constexpr KSVGrid::m_enum_linearSolveModes kGS = KSVGrid::linearSolve_gaussSeidel;
constexpr KSVGrid::m_enum_linearSolveModes kCG = KSVGrid::linearSolve_conjugateGradient;

// Largest |6 X - neighbours - B| over the inner cells.
float Residual(const KSVGrid& x, const KSVGrid& b)
{
    // Measures the residual of the system the helpers set up, divisor 6 over the six face
    // neighbours: 6 x - Σ neighbours = b. The neighbour sum is taken in double to keep the check's
    // own rounding small. Face cells are skipped because the masks set them apart from this
    // equation.
    float worst = 0.0f;
    for (int k = 1; k < x.resolution.z - 1; ++k)
        for (int j = 1; j < x.resolution.y - 1; ++j)
            for (int i = 1; i < x.resolution.x - 1; ++i) {
                const double n = double(At(x, i - 1, j, k)) + At(x, i + 1, j, k) + At(x, i, j - 1, k) +
                                 At(x, i, j + 1, k) + At(x, i, j, k - 1) + At(x, i, j, k + 1);
                const float r = float(std::fabs(6.0 * At(x, i, j, k) - n - At(b, i, j, k)));
                worst = r > worst ? r : worst;
            }
    return worst;
}

// Gauss-Seidel with weight 1 and divisor 6; the obstacle test checks the update as (b + Σ
// neighbours) / 6. zero defaults to 0x3F, all six faces.
int Gs(KSVGrid& x, const KSVGrid& b, int iterations, unsigned short zero = 0x3F, KSVGrid* obstacle = nullptr)
{
    return x.LinSolveGaussSeidel(b, 1.0f, iterations, 0.0f, 6.0f, 1.0f, zero, 0, 0, obstacle);
}

int Cg(KSVGrid& x, const KSVGrid& b, int iterations, float tolerance = 0.0f, float blend = 1.0f,
       unsigned short zero = 0x3F, KSVGrid* obstacle = nullptr)
{
    // The copy mask is fixed at 0 and no scratch records are passed.
    return x.LinSolvePCG(b, blend, iterations, tolerance, zero, 0, 0, obstacle, nullptr, nullptr, nullptr);
}

}  // namespace

TEST(FluidLinSolve, ConstantFieldIsAFixedPointOfTheSweep)
{
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        KSVGrid x, b;
        FillConstant(x, {5, 4, 6}, d, 1.25f);
        // b comes from Set with a null source; the fixed point below needs it to be zero at the
        // inner cells.
        ASSERT_EQ(b.Set({5, 4, 6}, d, nullptr, true, false), 0);
        for (int sweeps : {1, 3}) {
            ASSERT_EQ(x.LinSolve(b, kGS, 1.0f, sweeps, 0.0f, 6.0f, 1.0f, 0.0f, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
                      0);
            // An inner cell sweeps to (0 + 6 · 1.25) / 6 = 1.25. After 1 or 3 sweeps every cell
            // must therefore still be exactly 1.25, which half storage holds exactly as well.
            for (int64_t i = 0; i < x.cellCount; ++i) ASSERT_EQ(At(x, i), 1.25f) << d << " " << i;
        }
    }
}

TEST(FluidLinSolve, CodesLeaveTheGridAsItWas)
{
    KSVGrid x, b, b8, x8, bHalf, bSmall, empty, obstFloat, obstSmall, obstEmpty, obst;
    FillRandom(x, {5, 5, 5}, KSVGrid::bitDepth32, 1);
    FillRandom(b, {5, 5, 5}, KSVGrid::bitDepth32, 2);
    FillRandom(bHalf, {5, 5, 5}, KSVGrid::bitDepth16, 2);
    FillRandom(x8, {5, 5, 5}, KSVGrid::bitDepth8, 3);
    FillRandom(b8, {5, 5, 5}, KSVGrid::bitDepth8, 3);
    FillRandom(bSmall, {5, 4, 5}, KSVGrid::bitDepth32, 2);
    FillConstant(obstFloat, {5, 5, 5}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(obstSmall, {5, 5, 4}, KSVGrid::bitDepth16, 0.0f);
    FillConstant(obst, {5, 5, 5}, KSVGrid::bitDepth16, 0.0f);
    obstEmpty.Set({5, 5, 5}, KSVGrid::bitDepth16, nullptr, false, true);
    // Each case must return its code with x matching this copy exactly. Every refusal therefore
    // has to happen before x is written, because the cases run in order on the same x.
    const KSVGrid before(x);
    struct Case
    {
        const char* what;
        std::function<int()> run;
        // Codes: 15 for the retired method, even when the rhs is x itself; 7 for an unknown
        // method; 6 for a grid without cells; 55 for 8-bit grids in either solver; 76 for a
        // resolution mismatch; 81 for a depth mismatch; 82 for a float obstacle; 42 when Gs or Cg
        // get x as its own rhs. Zero iterations, weight 0, divisor -1 or CG blend 0 return 0 and
        // change nothing.
        int code;
    } cases[] = {
        {"retired method", [&] { return x.LinSolve(b, KSVGrid::linearSolve_retired, 1, 5, 0, 6, 1, 0, 0, 0, 0,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr); }, 15},
        {"retired after a copy", [&] { return x.LinSolve(x, KSVGrid::linearSolve_retired, 1, 5, 0, 6, 1, 0, 0, 0, 0,
                                                          nullptr, nullptr, nullptr, nullptr, nullptr); }, 15},
        {"unknown method", [&] { return x.LinSolve(b, static_cast<KSVGrid::m_enum_linearSolveModes>(3), 1, 5, 0, 6,
                                                    1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr); }, 7},
        {"rhs without cells", [&] { return x.LinSolve(empty, kGS, 1, 5, 0, 6, 1, 0, 0, 0, 0, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr); }, 6},
        {"8-bit", [&] { return x8.LinSolve(b8, kGS, 1, 5, 0, 6, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                           nullptr); }, 55},
        {"8-bit CG", [&] { return x8.LinSolve(b8, kCG, 1, 5, 0, 6, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                              nullptr); }, 55},
        {"other resolution", [&] { return Gs(x, bSmall, 3); }, 76},
        {"other depth", [&] { return Gs(x, bHalf, 3); }, 81},
        {"in place GS", [&] { return Gs(x, x, 3); }, 42},
        {"in place CG", [&] { return Cg(x, x, 3); }, 42},
        {"float obstacle", [&] { return Gs(x, b, 3, 0x3F, &obstFloat); }, 82},
        {"obstacle resolution", [&] { return Cg(x, b, 3, 0, 1, 0x3F, &obstSmall); }, 76},
        {"obstacle without cells", [&] { return Gs(x, b, 3, 0x3F, &obstEmpty); }, 6},
        {"no iterations", [&] { return Gs(x, b, 0); }, 0},
        {"no weight", [&] { return x.LinSolveGaussSeidel(b, 0.0f, 4, 0, 6, 1, 0x3F, 0, 0, nullptr); }, 0},
        {"no divisor", [&] { return x.LinSolveGaussSeidel(b, 1.0f, 4, 1.0f, -1.0f, 1.0f, 0x3F, 0, 0, nullptr); }, 0},
        {"CG no iterations", [&] { return Cg(x, b, 0); }, 0},
        {"CG blend 0", [&] { return Cg(x, b, 5, 0.0f, 0.0f); }, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.run(), c.code) << c.what;
        EXPECT_TRUE(SameCells(x, before)) << c.what;
    }
    // Another resolution: from the solver (same depth) or from the copy.
    EXPECT_EQ(x.LinSolve(bSmall, kCG, 1, 5, 0, 6, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 76);
    KSVGrid bSmallHalf;
    FillRandom(bSmallHalf, {5, 4, 5}, KSVGrid::bitDepth16, 2);
    EXPECT_EQ(x.LinSolve(bSmallHalf, kGS, 1, 5, 0, 6, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 76);
    EXPECT_EQ(empty.LinSolve(b, kGS, 1, 5, 0, 6, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 6);
    EXPECT_TRUE(SameCells(x, before));
}

TEST(FluidLinSolve, SweepsSolveTheSystemAndThinGridsAreLeftAlone)
{
    KSVGrid x, b;
    FillField(b, {6, 5, 7}, KSVGrid::bitDepth32, Wavy);
    FillRandom(x, {6, 5, 7}, KSVGrid::bitDepth32, 4);
    // A NaN is the one value unequal to itself. Any NaN the random fill left is set to 0, since it
    // would spread through the sweeps and the residual check.
    for (int64_t i = 0; i < x.cellCount; ++i)
        if (At(x, i) != At(x, i)) Poke(x, i, 0.0f);
    // 400 sweeps must bring the worst inner residual under 1e-4. The default mask 0x3F zeroes the
    // x = 0 face.
    ASSERT_EQ(Gs(x, b, 400), 0);
    EXPECT_LT(Residual(x, b), 1e-4f);
    EXPECT_EQ(At(x, 0, 2, 2), 0.0f);  // zeroed face

    KSVGrid thin, thinB;
    // Two cells along x leave no inner cell, so the sweep returns 0 and changes nothing.
    FillRandom(thin, {2, 5, 5}, KSVGrid::bitDepth32, 5);
    FillRandom(thinB, {2, 5, 5}, KSVGrid::bitDepth32, 6);
    const KSVGrid before(thin);
    EXPECT_EQ(Gs(thin, thinB, 3), 0);
    EXPECT_TRUE(SameCells(thin, before));
}

TEST(FluidLinSolve, ObstaclesZeroSolidCellsAndScalePartlySolidOnes)
{
    KSVGrid b, start;
    FillField(b, {5, 5, 5}, KSVGrid::bitDepth32, Wavy);
    FillField(start, {5, 5, 5}, KSVGrid::bitDepth32, [](int x, int y, int z) { return 0.1f * (x + 2 * y - z); });
    // The two obstacle values at the centre give two outcomes: 0.95 must leave the cell at 0, and
    // 0.5 must give half of its plain update.
    for (float o : {0.95f, 0.5f}) {
        KSVGrid x(start), obst;
        FillConstant(obst, {5, 5, 5}, KSVGrid::bitDepth16, 0.0f);
        Poke(obst, 2, 2, 2, o);
        // One sweep with mask 0, so face cells keep their start values and the lambda can read
        // them from start.
        ASSERT_EQ(x.LinSolveGaussSeidel(b, 1.0f, 1, 0, 6, 1, 0, 0, 0, &obst), 0);
        // One sweep at (i, j, k): lower neighbours already swept, upper ones
        // still at their start values, the obstacle cell summed as 0.
        auto update = [&](int i, int j, int k) {
            double s = 0.0;
            const int d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
            for (int n = 0; n < 6; ++n) {
                const int a = i + d[n][0], bb = j + d[n][1], c = k + d[n][2];
                if (a == 2 && bb == 2 && c == 2) continue;
                // Even n are the -1 offsets, already swept in this pass and read from x. Odd n are
                // the +1 offsets, read from start. Skipping (2, 2, 2) sums the obstacle cell as 0
                // whatever x holds there.
                s += n % 2 == 0 ? At(x, a, bb, c) : At(start, a, bb, c);
            }
            return float((At(b, i, j, k) + s) / 6.0);
        };
        // For o = 0.95 the cell is written as 0; for o = 0.5 it gets 0.5 × the update from the
        // same neighbours.
        EXPECT_EQ(At(x, 2, 2, 2), o > 0.9f ? 0.0f : 0.0f + float(double(update(2, 2, 2)) * 0.5)) << o;
        // The x+1 and y+1 neighbours of the obstacle cell must also see it as 0 in their own
        // updates.
        EXPECT_FLOAT_EQ(At(x, 3, 2, 2), update(3, 2, 2)) << o;
        EXPECT_FLOAT_EQ(At(x, 2, 3, 2), update(2, 3, 2)) << o;
    }
}

TEST(FluidLinSolve, SelfAndConvertedRightHandSidesSolveACopy)
{
    for (auto mode : {kGS, kCG}) {
        KSVGrid x;
        FillField(x, {6, 6, 5}, KSVGrid::bitDepth32, Wavy);
        KSVGrid snapshot(x), y(x);
        // x as its own rhs must give what a separate snapshot gives, so the solve works against
        // the rhs values as they were before x was overwritten.
        ASSERT_EQ(x.LinSolve(x, mode, 1, 6, 0, 6, 1, 0, 0x3F, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(y.LinSolve(snapshot, mode, 1, 6, 0, 6, 1, 0, 0x3F, 0, 0, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
                  0);
        EXPECT_TRUE(SameCells(x, y)) << mode;

        // A half rhs is solved in float, as a float copy of it is.
        KSVGrid half, halfAsFloat, a, c;
        FillField(half, {6, 6, 5}, KSVGrid::bitDepth16, Wavy);
        FillConstant(halfAsFloat, {6, 6, 5}, KSVGrid::bitDepth32, 0);
        // halfAsFloat holds the half values as floats. A half rhs must give the same cells as this
        // float copy.
        halfAsFloat.Copy(half);
        FillConstant(a, {6, 6, 5}, KSVGrid::bitDepth32, 0.5f);
        KSVGrid cc(a);
        ASSERT_EQ(a.LinSolve(half, mode, 1, 6, 0, 6, 1, 0, 0x3F, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(cc.LinSolve(halfAsFloat, mode, 1, 6, 0, 6, 1, 0, 0x3F, 0, 0, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
                  0);
        EXPECT_TRUE(SameCells(a, cc)) << mode;
    }
}

TEST(FluidLinSolve, RightHandSideCopyFollowsTheScratchProtocol)
{
    KSVGrid x;
    FillField(x, {6, 6, 6}, KSVGrid::bitDepth32, Wavy);
    // held is the grid's charge before any scratch exists.
    const int64_t held = x.memory.currentBytes;
    // Without an owner: a per-call buffer charged to the grid and released.
    ASSERT_EQ(x.LinSolve(x, kGS, 1, 2, 0, 6, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Current bytes are back at held but the peak is higher: the self-copy was charged to x during
    // the call and released at its end.
    EXPECT_EQ(x.memory.currentBytes, held);
    EXPECT_GT(x.memory.peakBytes, held);
    // With an owner the buffer stays and the next call allocates nothing.
    OwnedTemp t;
    ASSERT_EQ(x.LinSolve(x, kGS, 1, 2, 0, 6, 1, 0, 0, 0, 0, nullptr, &t.rec, nullptr, nullptr, nullptr), 0);
    const int64_t kept = t.owner.currentBytes, peak = t.owner.peakBytes;
    // The owner now keeps at least one 4-byte float per cell.
    EXPECT_GE(kept, x.cellCount * 4);
    // A CG call with the same owner reuses the kept buffer, so neither the owner's current nor its
    // peak bytes move.
    ASSERT_EQ(x.LinSolve(x, kCG, 1, 2, 0, 6, 1, 0, 0, 0, 0, nullptr, &t.rec, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(t.owner.currentBytes, kept);
    EXPECT_EQ(t.owner.peakBytes, peak);
    // A limit refuses the copy: 10, nothing touched.
    const KSVGrid before(x);
    x.memory.limitOn = 1;
    // With the limit at the current charge, any new allocation is refused.
    x.memory.limitBytes = x.memory.currentBytes;
    EXPECT_EQ(x.LinSolve(x, kGS, 1, 2, 0, 6, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 10);
    // PCG with a separate rhs is refused too, since its work buffers are charged to x as well.
    EXPECT_EQ(x.LinSolvePCG(before, 1, 3, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), 10);
    EXPECT_TRUE(SameCells(x, before));
}

TEST(FluidPCG, ZeroRightHandSideAndIgnoredStartValues)
{
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        KSVGrid x, zero;
        FillRandom(x, {5, 6, 5}, d, 7);
        ASSERT_EQ(zero.Set({5, 6, 5}, d, nullptr, true, false), 0);
        // A negative tolerance would go on into 0 / 0 without the stop at a
        // zero residual.
        for (float tol : {0.0f, -1.0f}) {
            // Zero mask 0 and blend 1: from a random start every cell, faces included, must come
            // out exactly 0.
            ASSERT_EQ(Cg(x, zero, 10, tol, 1.0f, 0), 0);
            for (int64_t i = 0; i < x.cellCount; ++i) ASSERT_EQ(At(x, i), 0.0f) << d << " " << tol;
        }
        KSVGrid b, y;
        FillField(b, {5, 6, 5}, d, Wavy);
        FillRandom(x, {5, 6, 5}, d, 8);
        FillRandom(y, {5, 6, 5}, d, 9);
        ASSERT_EQ(Cg(x, b, 7), 0);
        ASSERT_EQ(Cg(y, b, 7), 0);
        // Two different random starts give identical cells, so the start values do not enter the
        // result.
        EXPECT_TRUE(SameCells(x, y));
    }
}

TEST(FluidPCG, ConvergesAndStopsByTheResidualCount)
{
    KSVGrid b, x;
    FillField(b, {8, 7, 9}, KSVGrid::bitDepth32, Wavy);
    FillConstant(x, {8, 7, 9}, KSVGrid::bitDepth32, 0);
    // From zero, 200 iterations must reach a worst residual below 1e-4 on 8 x 7 x 9 float cells.
    ASSERT_EQ(Cg(x, b, 200), 0);
    EXPECT_LT(Residual(x, b), 1e-4f);

    KSVGrid half, hx;
    FillField(half, {8, 7, 9}, KSVGrid::bitDepth16, Wavy);
    FillConstant(hx, {8, 7, 9}, KSVGrid::bitDepth16, 0);
    // Half storage rounds every cell, so 60 iterations are held only to 0.02.
    ASSERT_EQ(Cg(hx, half, 60), 0);
    EXPECT_LT(Residual(hx, half), 0.02f);

    // Iteration limit 1, a NaN tolerance and a tolerance above every residual
    // all stop after the first update; a tolerance below every residual runs
    // the full limit.
    KSVGrid one(x), nanTol(x), high(x), low(x), five(x);
    ASSERT_EQ(Cg(one, b, 1), 0);
    ASSERT_EQ(Cg(nanTol, b, 50, std::nanf("")), 0);
    ASSERT_EQ(Cg(high, b, 50, 1e30f), 0);
    ASSERT_EQ(Cg(low, b, 5, -1e30f), 0);
    ASSERT_EQ(Cg(five, b, 5), 0);
    EXPECT_TRUE(SameCells(one, nanTol));
    EXPECT_TRUE(SameCells(one, high));
    EXPECT_TRUE(SameCells(low, five));
    // one differs from five, so more iterations do change the cells; the equal pairs above
    // therefore show real early stops.
    EXPECT_FALSE(SameCells(one, five));
}

TEST(FluidPCG, ANegativeRightHandSideConvergesToTheMirroredSolution)
{
    // One cell at -1 must not stop on its (negative) residual after the first
    // update: it converges to minus the solution for +1.
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        KSVGrid plus, minus, xp, xm;
        FillConstant(plus, {7, 7, 7}, d, 0.0f);
        FillConstant(minus, {7, 7, 7}, d, 0.0f);
        Poke(plus, 3, 3, 3, 1.0f);
        Poke(minus, 3, 3, 3, -1.0f);
        FillConstant(xp, {7, 7, 7}, d, 0.0f);
        FillConstant(xm, {7, 7, 7}, d, 0.0f);
        // Both runs use tolerance 1e-3 and 100 iterations from zero.
        ASSERT_EQ(Cg(xp, plus, 100, 1e-3f), 0);
        ASSERT_EQ(Cg(xm, minus, 100, 1e-3f), 0);
        EXPECT_LT(Residual(xm, minus), d == KSVGrid::bitDepth16 ? 4e-3f : 1e-3f) << d;
        // Each cell of xm must be exactly the negation of the same cell in xp, so both runs
        // stopped at the same point.
        for (int64_t i = 0; i < xp.cellCount; ++i) ASSERT_EQ(At(xm, i), -At(xp, i)) << d << " " << i;
    }
}

TEST(FluidPCG, BlendObstacleAndBorderRewrite)
{
    KSVGrid b, full, half;
    FillField(b, {6, 6, 6}, KSVGrid::bitDepth32, Wavy);
    FillConstant(full, {6, 6, 6}, KSVGrid::bitDepth32, 0);
    FillConstant(half, {6, 6, 6}, KSVGrid::bitDepth32, 0);
    ASSERT_EQ(Cg(full, b, 30, 0, 1.0f, 0), 0);
    // Blends 1 and 0.5 with both masks at 0, from the same zero start.
    ASSERT_EQ(Cg(half, b, 30, 0, 0.5f, 0), 0);
    // Face cells (edges and corners are averaged afterwards) and inner cells.
    for (int z = 1; z < 5; ++z)
        for (int y = 1; y < 5; ++y)
            for (int x = 0; x < 6; ++x)
                EXPECT_FLOAT_EQ(At(half, x, y, z), 0.5f * At(full, x, y, z) + 0.5f * At(b, x, y, z));
    // c > 1 scales.
    KSVGrid twice(full);
    ASSERT_EQ(Cg(twice, b, 30, 0, 2.0f, 0), 0);
    // With c = 2 the inner cell is exactly twice the full solution, with no b term.
    EXPECT_FLOAT_EQ(At(twice, 2, 3, 2), 2.0f * At(full, 2, 3, 2));

    // A solid cell stays 0; the copy mask rewrites the faces.
    KSVGrid obst, x;
    FillConstant(obst, {6, 6, 6}, KSVGrid::bitDepth16, 0.0f);
    Poke(obst, 2, 3, 3, 1.0f);
    // A fully solid cell next to a half-solid one.
    Poke(obst, 3, 3, 3, 0.5f);
    FillConstant(x, {6, 6, 6}, KSVGrid::bitDepth32, 0);
    // Zero mask 0 and copy mask 0x3F, so each face cell takes the value of its inner neighbour.
    ASSERT_EQ(x.LinSolvePCG(b, 1.0f, 40, 0.0f, 0, 0x3F, 0, &obst, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(At(x, 2, 3, 3), 0.0f);
    // The 0.5 cell is still solved and holds a nonzero value.
    EXPECT_NE(At(x, 3, 3, 3), 0.0f);
    EXPECT_EQ(At(x, 0, 2, 2), At(x, 1, 2, 2));
    EXPECT_EQ(At(x, 5, 2, 2), At(x, 4, 2, 2));
}

TEST(FluidPCG, AFreeObstacleSolvesThePlainSystem)
{
    for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
        KSVGrid b, plain, free, obst;
        FillField(b, {7, 6, 8}, d, Wavy);
        FillConstant(plain, {7, 6, 8}, d, 0);
        FillConstant(free, {7, 6, 8}, d, 0);
        FillConstant(obst, {7, 6, 8}, KSVGrid::bitDepth16, 0.0f);
        // -0 counts as free as well.
        static_cast<KSVHalf*>(obst.cells)[Index(obst, 3, 3, 3)].bits = 0x8000;
        ASSERT_EQ(Cg(plain, b, 25), 0);
        ASSERT_EQ(Cg(free, b, 25, 0.0f, 1.0f, 0x3F, &obst), 0);
        // The free obstacle, -0 cell included, must match the plain solve and leave a small
        // residual; the bounds are looser when d is 2.
        EXPECT_LT(MaxAbsDiff(plain, free), d == 2 ? 2e-2f : 1e-5f) << d;
        EXPECT_LT(Residual(free, b), d == 2 ? 0.05f : 1e-4f) << d;
    }
}

TEST(FluidPCG, BuffersAreKeptByOwnersAndRefusedUnderALimit)
{
    KSVGrid b, x;
    FillField(b, {6, 6, 6}, KSVGrid::bitDepth16, Wavy);
    FillConstant(x, {6, 6, 6}, KSVGrid::bitDepth16, 0);
    OwnedTemp r, p, q;
    // r, p and q each have their own owner.
    ASSERT_EQ(x.LinSolvePCG(b, 1, 5, 0, 0x3F, 0, 0, nullptr, &r.rec, &p.rec, &q.rec), 0);
    const int64_t kept = r.owner.currentBytes + p.owner.currentBytes + q.owner.currentBytes;
    // Together the owners keep at least three half buffers of cellCount * 2 bytes each.
    EXPECT_GE(kept, 3 * x.cellCount * 2);
    const int64_t gridPeak = x.memory.peakBytes;
    ASSERT_EQ(x.LinSolvePCG(b, 1, 5, 0, 0x3F, 0, 0, nullptr, &r.rec, &p.rec, &q.rec), 0);
    EXPECT_EQ(r.owner.currentBytes + p.owner.currentBytes + q.owner.currentBytes, kept);
    // The second call leaves the owners' totals and the grid's peak unchanged, so it allocated
    // nothing.
    EXPECT_EQ(x.memory.peakBytes, gridPeak);
    // One record given for all three roles: each role gets a buffer of its
    // own, and the result is the same.
    KSVGrid y;
    FillConstant(y, {6, 6, 6}, KSVGrid::bitDepth16, 0);
    KSVMemory::__TemporaryMemoryStruct shared;
    ASSERT_EQ(y.LinSolvePCG(b, 1, 5, 0, 0x3F, 0, 0, nullptr, &shared, &shared, &shared), 0);
    EXPECT_TRUE(SameCells(x, y));
    // The cells match the solve with separate owners, and afterwards the shared record holds no
    // scratch.
    EXPECT_EQ(shared.scratch, nullptr);
    // The third buffer passes the limit: 10, the solution untouched.
    const KSVGrid before(x);
    x.memory.limitOn = 1;
    // The limit allows two half buffers plus 100 bytes over the current charge, so the first two
    // allocations pass and the third is refused.
    x.memory.limitBytes = x.memory.currentBytes + 2 * x.cellCount * 2 + 100;
    EXPECT_EQ(Cg(x, b, 5), 10);
    EXPECT_TRUE(SameCells(x, before));
    // The grid's charge is back where it began, so the two buffers that were taken were released.
    EXPECT_EQ(x.memory.currentBytes, before.memory.currentBytes);
}
