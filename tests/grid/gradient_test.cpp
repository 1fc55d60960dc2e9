// Gradient (differences merged into a triple by math mode, normalised, under a
// control) and outline (threshold shell, widening, invert, blur, merge).
#include <cmath>
#include <vector>

#include "grid/grid_util.h"

using namespace gridtest;

namespace {

constexpr Depth kOutDepths[2] = {KSVGrid::bitDepth16, KSVGrid::bitDepth32};

void Triple(KSVGrid (&g)[3], KSVVector3i res, Depth d, float v)
{
    for (KSVGrid& c : g) FillConstant(c, res, d, v);
}

int Grad(KSVGrid& src, KSVGrid (&o)[3], float amount, KSVGrid::m_enum_mathModes mode, float scale, bool normalise,
         const KSVGrid::__ControlStruct* ctl = nullptr, KSVVector3f fallback = {7, 8, 9})
{
    return src.Gradient(o[0], o[1], o[2], amount, ctl, mode, scale, normalise, fallback);
}

}  // namespace

TEST(GridGradient, DifferencesOfARampAlongX)
{
    for (Depth sd : kDepths)
        for (Depth od : kOutDepths) {
            KSVGrid src;
            ASSERT_EQ(src.Set({5, 4, 3}, sd, nullptr, false, false), 0);
            for (int z = 0; z < 3; ++z)
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 5; ++x) Poke(src, x, y, z, float(x));
            KSVGrid o[3];
            Triple(o, {5, 4, 3}, od, 9.0f);
            ASSERT_EQ(Grad(src, o, 1.0f, KSVGrid::mathBlend, 1.0f, false), 0);
            EXPECT_EQ(At(o[0], 0, 1, 1), -1.0f);
            EXPECT_EQ(At(o[0], 2, 1, 1), -2.0f);
            EXPECT_EQ(At(o[0], 4, 1, 1), 3.0f);
            EXPECT_EQ(At(o[1], 2, 1, 1), 0.0f);
            EXPECT_EQ(At(o[2], 2, 1, 1), 0.0f);
            EXPECT_EQ(At(o[1], 3, 0, 1), -3.0f);  // the neighbour below y = 0 reads 0
            EXPECT_EQ(At(o[2], 3, 1, 2), 3.0f);

            // Normalised to length 2: (-2, 0, 0) inside.
            ASSERT_EQ(Grad(src, o, 1.0f, KSVGrid::mathBlend, 2.0f, true), 0);
            EXPECT_EQ(At(o[0], 2, 1, 1), -2.0f);
            EXPECT_EQ(At(o[1], 2, 1, 1), 0.0f);
        }
    // A constant grid: every interior cell takes the fallback, unscaled.
    KSVGrid c, o[3];
    FillConstant(c, {3, 3, 3}, KSVGrid::bitDepth32, 4.0f);
    Triple(o, {3, 3, 3}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(Grad(c, o, 1.0f, KSVGrid::mathBlend, 5.0f, true), 0);
    EXPECT_EQ(At(o[0], 1, 1, 1), 7.0f);
    EXPECT_EQ(At(o[1], 1, 1, 1), 8.0f);
    EXPECT_EQ(At(o[2], 1, 1, 1), 9.0f);
    EXPECT_EQ(At(o[0], 0, 1, 1), -5.0f);  // at the border (0 - 4, 0, 0), normalised to length 5
}

TEST(GridGradient, MathModes)
{
    KSVGrid src;
    Fill(src, {3, 1, 1}, KSVGrid::bitDepth32, {0, 0, 4});  // gx of the middle cell: 0 - 4 = -4
    const struct
    {
        KSVGrid::m_enum_mathModes mode;
        float amount;
        float expect;  // the middle cell's x output, 3 before
    } cases[] = {
        {KSVGrid::mathBlend, 0.25f, -4 * 0.25f + 3 * 0.75f},
        {KSVGrid::mathBlend, -2.0f, 8.0f},  // |a| > 1: no share of the old value
        {KSVGrid::mathAdd, 0.5f, 1.0f},
        {KSVGrid::mathSubtract, 0.5f, 5.0f},
        {KSVGrid::mathMultiply, 0.5f, (-2.0f + 0.5f) * 3.0f},
    };
    for (const auto& c : cases) {
        KSVGrid o[3];
        Triple(o, {3, 1, 1}, KSVGrid::bitDepth32, 3.0f);
        ASSERT_EQ(Grad(src, o, c.amount, c.mode, 1.0f, false), 0);
        EXPECT_EQ(At(o[0], 1, 0, 0), c.expect) << c.mode << " " << c.amount;
    }
}

TEST(GridGradient, ControlledAmountAndWeight)
{
    KSVGrid src;
    Fill(src, {3, 1, 1}, KSVGrid::bitDepth32, {0, 0, 4});
    KSVGrid o[3];
    // Amount 0 without a control: nothing at all.
    Triple(o, {3, 1, 1}, KSVGrid::bitDepth32, 3.0f);
    EXPECT_EQ(Grad(src, o, 0.0f, KSVGrid::mathAdd, 1.0f, false), 0);
    EXPECT_EQ(At(o[0], 1, 0, 0), 3.0f);
    // An inverted hard sphere of amount 0.5 weighs every cell 0.5: the merged
    // value blends half and half with the old one.
    KSVGrid::__ControlStruct half = Sphere({1.5f, 0.5f, 0.5f}, 100, 0.5f, 0, true);
    ASSERT_EQ(Grad(src, o, 1.0f, KSVGrid::mathBlend, 1.0f, false, &half), 0);
    EXPECT_EQ(At(o[0], 1, 0, 0), -4.0f * 0.5f + 3.0f * 0.5f);
    // With an active control the per-cell amount decides: 0 skips the cell.
    Triple(o, {3, 1, 1}, KSVGrid::bitDepth32, 3.0f);
    ASSERT_EQ(Grad(src, o, 0.0f, KSVGrid::mathBlend, 1.0f, false, &half), 0);
    EXPECT_EQ(At(o[0], 1, 0, 0), 3.0f);
}

TEST(GridGradient, Refusals)
{
    KSVGrid src, o[3], empty, other, o8[3], mixed[3];
    FillRandom(src, {3, 3, 3}, KSVGrid::bitDepth32, 1);
    Triple(o, {3, 3, 3}, KSVGrid::bitDepth32, 3.0f);
    FillConstant(other, {3, 3, 4}, KSVGrid::bitDepth32, 0.0f);
    Triple(o8, {3, 3, 3}, KSVGrid::bitDepth8, 3.0f);
    Triple(mixed, {3, 3, 3}, KSVGrid::bitDepth32, 3.0f);
    mixed[2].PutBitDepth(KSVGrid::bitDepth16);
    const auto mode = KSVGrid::mathBlend;
    EXPECT_EQ(empty.Gradient(o[0], o[1], o[2], 1, nullptr, mode, 1, false, {}), 6);
    EXPECT_EQ(src.Gradient(empty, o[1], o[2], 1, nullptr, mode, 1, false, {}), 6);
    EXPECT_EQ(src.Gradient(o[0], other, o[2], 1, nullptr, mode, 1, false, {}), 76);
    EXPECT_EQ(Grad(src, mixed, 1, mode, 1, false), 81);
    EXPECT_EQ(Grad(src, o8, 1, mode, 1, false), 55);
    EXPECT_EQ(src.Gradient(o[0], src, o[2], 1, nullptr, mode, 1, false, {}), 42);
    EXPECT_EQ(Grad(src, o, 1, static_cast<KSVGrid::m_enum_mathModes>(4), 1, false), 7);
    EXPECT_EQ(Grad(src, o, 1, static_cast<KSVGrid::m_enum_mathModes>(-1), 1, false), 7);
    for (KSVGrid& g : o) EXPECT_EQ(At(g, 13), 3.0f);
}

namespace {

// A zero source of n^3 float cells with a solid cube lo..hi of ones.
void Cube(KSVGrid& g, int n, int lo, int hi)
{
    FillConstant(g, {n, n, n}, KSVGrid::bitDepth32, 0.0f);
    for (int z = lo; z <= hi; ++z)
        for (int y = lo; y <= hi; ++y)
            for (int x = lo; x <= hi; ++x) Poke(g, x, y, z, 1.0f);
}

// The cells of the cube's outer layer, grown `dilations` times by face
// neighbours within the interior of the grid.
std::vector<float> Shell(const KSVGrid& src, int dilations)
{
    const int n = src.resolution.x;
    std::vector<float> m(size_t(src.cellCount), 0.0f);
    auto in = [&](int x, int y, int z) { return At(src, x, y, z) > 0.5f; };
    for (int z = 1; z < n - 1; ++z)
        for (int y = 1; y < n - 1; ++y)
            for (int x = 1; x < n - 1; ++x)
                if (in(x, y, z) && !(in(x - 1, y, z) && in(x + 1, y, z) && in(x, y - 1, z) && in(x, y + 1, z) &&
                                     in(x, y, z - 1) && in(x, y, z + 1)))
                    m[size_t(Index(src, x, y, z))] = 1.0f;
    for (int d = 0; d < dilations; ++d) {
        std::vector<float> next = m;
        for (int z = 1; z < n - 1; ++z)
            for (int y = 1; y < n - 1; ++y)
                for (int x = 1; x < n - 1; ++x) {
                    const int64_t i = Index(src, x, y, z);
                    if (m[size_t(i - 1)] + m[size_t(i + 1)] + m[size_t(i - n)] + m[size_t(i + n)] +
                            m[size_t(i - n * n)] + m[size_t(i + n * n)] >
                        0)
                        next[size_t(i)] = 1.0f;
                }
        m = next;
    }
    return m;
}

int Outline(KSVGrid& dst, KSVGrid& src, float width, bool invert = false, float blur = 0.0f, int iterations = 0,
            KSVMemory::__TemporaryMemoryStruct* t1 = nullptr, KSVMemory::__TemporaryMemoryStruct* t2 = nullptr,
            KSVGrid::m_enum_mathModes mode = KSVGrid::mathBlend, float amount = 1.0f, float threshold = 0.5f)
{
    return dst.Outline(src, amount, mode, threshold, width, invert, blur, iterations, t1, t2);
}

}  // namespace

TEST(GridOutline, ShellOfASolidCubeAndItsWidening)
{
    KSVGrid src;
    Cube(src, 10, 3, 6);
    const struct
    {
        float width;  // in cells
        int dilations;
    } cases[] = {{0.5f, 0}, {1.0f, 0}, {2.5f, 1}, {3.0f, 1}, {3.5f, 2}, {INFINITY, 99}};
    for (const auto& c : cases) {
        KSVGrid dst;
        FillConstant(dst, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
        ASSERT_EQ(Outline(dst, src, c.width), 0) << c.width;
        EXPECT_EQ(Values(dst), Shell(src, c.dilations)) << c.width;
    }
    // Inverted: 0 on the shell, 1 elsewhere, the grid's border included.
    KSVGrid dst;
    FillConstant(dst, {10, 10, 10}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(Outline(dst, src, 1.0f, true), 0);
    std::vector<float> expect = Shell(src, 0);
    for (float& v : expect) v = 1.0f - v;
    EXPECT_EQ(Values(dst), expect);
}

TEST(GridOutline, BlurAndMerge)
{
    // The blurred result is the plain mask blurred by the weighted blur.
    KSVGrid src;
    Cube(src, 8, 2, 5);
    KSVGrid plain, blurred;
    FillConstant(plain, {8, 8, 8}, KSVGrid::bitDepth16, 0.0f);
    FillConstant(blurred, {8, 8, 8}, KSVGrid::bitDepth16, 0.0f);
    ASSERT_EQ(Outline(plain, src, 2.5f), 0);
    ASSERT_EQ(plain.BlurInPlace(0.6f, nullptr, 2, nullptr), 0);
    ASSERT_EQ(Outline(blurred, src, 2.5f, false, 0.6f, 2), 0);
    EXPECT_TRUE(SameCells(plain, blurred));

    // A threshold above every value: an all-zero mask, so adding changes nothing.
    KSVGrid dst;
    FillConstant(dst, {8, 8, 8}, KSVGrid::bitDepth32, 3.0f);
    Poke(dst, 4, 4, 4, -2.5f);
    KSVGrid before(dst);
    ASSERT_EQ(Outline(dst, src, 2.5f, false, 0, 0, nullptr, nullptr, KSVGrid::mathAdd, 0.7f, 1.5f), 0);
    EXPECT_TRUE(SameCells(dst, before));
}

TEST(GridOutline, ThinGridsAndSharedRecords)
{
    // Fewer than three cells along an axis: every cell is border, the mask 0.
    KSVGrid src, dst;
    FillConstant(src, {6, 2, 6}, KSVGrid::bitDepth32, 1.0f);
    FillConstant(dst, {6, 2, 6}, KSVGrid::bitDepth32, 5.0f);
    ASSERT_EQ(Outline(dst, src, 2.5f), 0);
    for (float v : Values(dst)) EXPECT_EQ(v, 0.0f);
    ASSERT_EQ(Outline(dst, src, 2.5f, true), 0);
    for (float v : Values(dst)) EXPECT_EQ(v, 1.0f);

    // One record passed twice gives what two records give.
    KSVGrid cube;
    Cube(cube, 8, 2, 5);
    KSVGrid a, b;
    FillConstant(a, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(b, {8, 8, 8}, KSVGrid::bitDepth32, 0.0f);
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct shared, local;
    shared.owner = &owner;
    ASSERT_EQ(Outline(a, cube, 3.5f, true, 0.5f, 1, &shared, &shared), 0);
    ASSERT_EQ(Outline(b, cube, 3.5f, true, 0.5f, 1, &local, nullptr), 0);
    EXPECT_TRUE(SameCells(a, b));
    ASSERT_EQ(Outline(a, cube, 3.5f, true, 0.5f, 1, &shared, &shared), 0);  // the kept buffer again
    ksvmem::Free(owner, shared.data);
}

TEST(GridOutline, Refusals)
{
    KSVGrid src, dst, empty, other;
    Cube(src, 6, 2, 3);
    FillConstant(dst, {6, 6, 6}, KSVGrid::bitDepth32, 2.0f);
    FillConstant(other, {6, 6, 5}, KSVGrid::bitDepth32, 2.0f);
    KSVGrid before(dst);
    EXPECT_EQ(Outline(empty, src, 1), 6);
    EXPECT_EQ(Outline(dst, empty, 1), 6);
    EXPECT_EQ(Outline(dst, other, 1), 76);
    EXPECT_EQ(Outline(dst, src, 1, false, 0, 0, nullptr, nullptr, KSVGrid::mathBlend, 0.0f), 0);
    EXPECT_EQ(Outline(dst, src, 1, false, 0, 0, nullptr, nullptr, static_cast<KSVGrid::m_enum_mathModes>(5)), 7);
    const int64_t held = dst.memory.currentBytes;
    dst.memory.limitOn = 1;
    dst.memory.limitBytes = held + 2 * 216 + 64;  // the mask fits, the widening buffer does not
    EXPECT_EQ(Outline(dst, src, 2.5f), 10);
    dst.memory.limitBytes = held + 100;
    EXPECT_EQ(Outline(dst, src, 1.0f), 10);
    EXPECT_EQ(dst.memory.currentBytes, held);
    dst.memory.limitOn = 0;
    EXPECT_TRUE(SameCells(dst, before));
}
