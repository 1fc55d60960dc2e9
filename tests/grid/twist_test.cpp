// Twist: the turn's direction, the radial band with its modes and slopes, the
// height factor and its fade, stores per depth, and the refusals.
#include <cmath>
#include <vector>

#include "grid/grid_util.h"

using namespace gridtest;

namespace {

constexpr auto kNearest = KSVInterpolation::INTERPOLATION_NEAREST;

struct TwistArgs
{
    float strength = 1.0f;
    KSVVector3f axis{0, 0, 1};
    float inner = 1.0f, outer = 1.0f, perLength = 0.0f;
    float innerRadius = 0.0f, outerRadius = 100.0f;
    short innerMode = 1, outerMode = 1;
    KSVGrid::m_enum_falloffTypes radial = KSVGrid::falloff_none;
    float heightStrength = 0.0f;
    KSVGrid::m_enum_falloffTypes heightCurve = KSVGrid::falloff_linear;
    float heightStart = 0.0f, heightEnd = 0.0f;
    KSVInterpolation::m_enum_type kind = kNearest;
};

// A grid of n x n x nz cells of size 1 whose box starts off the cell lattice,
// each cell holding its own index; the twist centre is the centre of cell
// (n / 2, n / 2, nz / 2).
KSVVector3f Numbered(KSVGrid& g, int n, int nz, Depth d = KSVGrid::bitDepth32)
{
    EXPECT_EQ(g.Set({n, n, nz}, d, nullptr, false, false), 0);
    g.boxMin = {0.3f, -0.2f, 0.1f};
    g.boxMax = {0.3f + n, -0.2f + n, 0.1f + nz};
    for (int64_t i = 0; i < g.cellCount; ++i) Poke(g, i, d == KSVGrid::bitDepth8 ? float(i % 100) : float(i));
    return {0.3f + n / 2 + 0.5f, -0.2f + n / 2 + 0.5f, 0.1f + nz / 2 + 0.5f};
}

int Twist(KSVGrid& g, const KSVVector3f& centre, const TwistArgs& a, KSVMemory::__TemporaryMemoryStruct* temp = nullptr)
{
    return g.TwistInPlace(a.strength, centre, a.axis, a.inner, a.outer, a.perLength, a.innerRadius, a.outerRadius,
                          a.innerMode, a.outerMode, a.radial, a.heightStrength, a.heightCurve, a.heightStart,
                          a.heightEnd, a.kind, temp);
}

// The value the numbered grid held at offset (dx, dy, dz) from cell (c, c, cz).
float Was(const KSVGrid& g, int dx, int dy, int dz = 0)
{
    const int c = g.resolution.x / 2, cz = g.resolution.z / 2;
    return float(Index(g, c + dx, c + dy, cz + dz));
}

float Now(const KSVGrid& g, int dx, int dy, int dz = 0)
{
    const int c = g.resolution.x / 2, cz = g.resolution.z / 2;
    return At(g, c + dx, c + dy, cz + dz);
}

}  // namespace

TEST(GridTwist, QuarterTurnAboutZ)
{
    KSVGrid g;
    const KSVVector3f centre = Numbered(g, 5, 3);
    TwistArgs a;
    a.strength = 90.0f;
    ASSERT_EQ(Twist(g, centre, a), 0);
    EXPECT_EQ(Now(g, 0, 1), Was(g, -1, 0));
    EXPECT_EQ(Now(g, 1, 0), Was(g, 0, 1));
    EXPECT_EQ(Now(g, 2, -1, 1), Was(g, 1, 2, 1));
    EXPECT_EQ(Now(g, 0, 0), Was(g, 0, 0));  // on the axis
    // The same turn about -z goes the other way.
    KSVGrid h;
    Numbered(h, 5, 3);
    a.axis = {0, 0, -3};
    ASSERT_EQ(Twist(h, centre, a), 0);
    EXPECT_EQ(Now(h, 0, 1), Was(h, 1, 0));
}

TEST(GridTwist, RadialBandModesAndSlopes)
{
    // Angles of whole quarter turns read back exactly with nearest sampling.
    const struct
    {
        float inner, outer, rIn, rOut;
        short innerMode, outerMode;
        KSVGrid::m_enum_falloffTypes curve;
        int dx, dy;       // the cell
        int sx, sy;       // where its value comes from
        bool unchanged;
    } cases[] = {
        // Modes 0 with radii 2 and 4: only 2 <= r <= 4 turns, the inner radius
        // with the inner angle, the outer with the outer one.
        {90, 180, 2, 4, 0, 0, KSVGrid::falloff_none, 1, 1, 0, 0, true},
        {90, 180, 2, 4, 0, 0, KSVGrid::falloff_none, 5, 0, 0, 0, true},
        {90, 180, 2, 4, 0, 0, KSVGrid::falloff_none, 0, 2, -2, 0, false},
        {90, 180, 2, 4, 0, 0, KSVGrid::falloff_none, 4, 0, -4, 0, false},
        {90, 180, 2, 4, 0, 0, KSVGrid::falloff_none, 3, 0, 0, 3, false},  // curve 0: the inner angle
        // Linear curve from 0 inside to 90 outside: outer mode 2 continues the
        // slope (180 at r = 6), inner mode 2 too (-90 at r = 2 with radii 4, 6).
        {0, 90, 2, 4, 1, 2, KSVGrid::falloff_linear, 6, 0, -6, 0, false},
        {0, 90, 4, 6, 2, 1, KSVGrid::falloff_linear, 2, 0, 0, -2, false},
        // Square curve: inside holds the inner angle (0), outside continues
        // with twice the band's mean slope (180 at r = 7).
        {0, 90, 4, 6, 2, 1, KSVGrid::falloff_square, 2, 0, 0, 0, true},
        {0, 90, 4, 6, 1, 2, KSVGrid::falloff_square, 7, 0, -7, 0, false},
        // Inner mode 1 turns the whole inner cylinder.
        {90, 0, 3, 5, 1, 0, KSVGrid::falloff_cube, 1, 1, -1, 1, false},
    };
    for (const auto& c : cases) {
        KSVGrid g;
        const KSVVector3f centre = Numbered(g, 17, 1);
        TwistArgs a;
        a.inner = c.inner;
        a.outer = c.outer;
        a.innerRadius = c.rIn;
        a.outerRadius = c.rOut;
        a.innerMode = c.innerMode;
        a.outerMode = c.outerMode;
        a.radial = c.curve;
        ASSERT_EQ(Twist(g, centre, a), 0);
        const float expect = c.unchanged ? Was(g, c.dx, c.dy) : Was(g, c.sx, c.sy);
        EXPECT_EQ(Now(g, c.dx, c.dy), expect) << c.inner << " " << c.outer << " curve " << c.curve << " cell "
                                             << c.dx << "," << c.dy;
    }
    // Modes 0 with radii 2 and 4 leave every cell off the band bit for bit.
    KSVGrid g, before;
    FillRandom(g, {13, 13, 2}, KSVGrid::bitDepth32, 4);
    before.Set(g);
    TwistArgs a;
    a.strength = 33.0f;
    a.outer = 2.0f;
    a.innerRadius = 2.0f;
    a.outerRadius = 4.0f;
    a.innerMode = a.outerMode = 0;
    a.radial = KSVGrid::falloff_root;
    a.kind = KSVInterpolation::INTERPOLATION_LINEAR;
    const KSVVector3f centre{6.5f, 6.5f, 1.0f};
    ASSERT_EQ(Twist(g, centre, a), 0);
    int changed = 0;
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 13; ++x) {
            const float r = std::hypot(x + 0.5f - centre.x, y + 0.5f - centre.y);
            for (int z = 0; z < 2; ++z) {
                const int64_t i = Index(g, x, y, z);
                if (r < 2.0f || r > 4.0f) EXPECT_EQ(FloatBits(g, i), FloatBits(before, i)) << x << "," << y;
                else changed += FloatBits(g, i) != FloatBits(before, i);
            }
        }
    EXPECT_GT(changed, 40);
}

TEST(GridTwist, HeightFactorAndItsFade)
{
    // Only the height factor: 36 degrees per unit, faded linearly to nothing
    // at height 10, so height +-5 turns by +-90 and heights of 10 or more and
    // the centre plane stay.
    KSVGrid g;
    const KSVVector3f centre = Numbered(g, 5, 25);
    TwistArgs a;
    a.inner = a.outer = 0.0f;
    a.perLength = 36.0f;
    a.outerRadius = 0.0f;
    a.heightStrength = 1.0f;
    a.heightEnd = 10.0f;
    KSVGrid before(g);
    ASSERT_EQ(Twist(g, centre, a), 0);
    EXPECT_EQ(Now(g, 0, 1, 5), Was(g, -1, 0, 5));
    EXPECT_EQ(Now(g, 0, 1, -5), Was(g, 1, 0, -5));
    for (int dz : {-12, -10, 0, 10, 12})
        for (int64_t y = 0; y < 5; ++y)
            for (int64_t x = 0; x < 5; ++x) EXPECT_EQ(At(g, int(x), int(y), 12 + dz), At(before, int(x), int(y), 12 + dz));

    // Full fade strength with start and end 0: only the centre plane turns.
    KSVGrid p;
    const KSVVector3f mid = Numbered(p, 5, 3);
    TwistArgs b;
    b.strength = 90.0f;
    b.heightStrength = 1.0f;
    KSVGrid pb(p);
    ASSERT_EQ(Twist(p, mid, b), 0);
    EXPECT_EQ(Now(p, 0, 1), Was(p, -1, 0));
    EXPECT_EQ(Now(p, 0, 1, 1), At(pb, 2, 3, 2));
}

TEST(GridTwist, StoresAndOutsideSamples)
{
    // A quarter turn about the corner cell (0, 0): (0, 2) reads from (-2, 0),
    // outside the grid, so 0 (a half stores +0); (1, 0) reads (0, 1). An
    // unknown kind turns every cell to 0, the one on the axis too.
    for (Depth d : kDepths) {
        KSVGrid g;
        FillConstant(g, {3, 3, 1}, d, -100.0f);
        TwistArgs a;
        a.strength = 90.0f;
        ASSERT_EQ(Twist(g, {0.5f, 0.5f, 0.5f}, a), 0);
        EXPECT_EQ(At(g, 0, 2, 0), 0.0f);
        EXPECT_EQ(At(g, 1, 0, 0), -100.0f);
        if (d == KSVGrid::bitDepth16) {
            EXPECT_EQ(HalfBits(g, Index(g, 0, 2, 0)), 0x0000);
        }
        a.kind = static_cast<KSVInterpolation::m_enum_type>(99);
        FillConstant(g, {3, 3, 1}, d, -100.0f);
        ASSERT_EQ(Twist(g, {0.5f, 0.5f, 0.5f}, a), 0);
        EXPECT_EQ(At(g, 0, 0, 0), 0.0f);
        EXPECT_EQ(At(g, 1, 0, 0), 0.0f);
        EXPECT_EQ(At(g, 2, 2, 0), 0.0f);
    }
    // 8-bit cells store the linear sample truncated toward zero.
    KSVGrid b;
    FillConstant(b, {4, 1, 1}, KSVGrid::bitDepth8, 0.0f);
    Poke(b, 1, 0, 0, 9);
    TwistArgs a;
    a.axis = {1, 0, 0};
    a.strength = 180.0f;  // about the x axis through y = 0.5 - 0.25: y turns to 0.5 - 0.25 - 0.25 = 0
    a.kind = KSVInterpolation::INTERPOLATION_LINEAR;
    ASSERT_EQ(Twist(b, {0.0f, 0.25f, 0.5f}, a), 0);
    EXPECT_EQ(At(b, 1, 0, 0), 4.0f);  // 9 * 0.5 (+- rounding) truncated
}

TEST(GridTwist, RefusalsAndTheBuffer)
{
    KSVGrid g;
    const KSVVector3f centre = Numbered(g, 4, 4);
    KSVGrid before(g);
    TwistArgs a;
    a.axis = {0, 0, 0};
    EXPECT_EQ(Twist(g, centre, a), 7);
    a.strength = 0.0f;
    EXPECT_EQ(Twist(g, centre, a), 0);  // the angle comes before the axis
    a.strength = 1.0f;
    a.inner = a.outer = a.perLength = 0.0f;
    EXPECT_EQ(Twist(g, centre, a), 0);
    KSVGrid empty;
    EXPECT_EQ(Twist(empty, centre, TwistArgs{}), 6);
    EXPECT_TRUE(SameCells(g, before));
    EXPECT_EQ(g.memory.currentBytes, before.memory.currentBytes);

    // A refused buffer: 10, cells untouched, nothing left charged.
    TwistArgs turn;
    turn.strength = 45.0f;
    const int64_t held = g.memory.currentBytes;
    g.memory.limitOn = 1;
    g.memory.limitBytes = held + 8;
    EXPECT_EQ(Twist(g, centre, turn), 10);
    EXPECT_TRUE(SameCells(g, before));
    EXPECT_EQ(g.memory.currentBytes, held);
    g.memory.limitOn = 0;

    // A kept buffer serves the next call without a new allocation.
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct rec;
    rec.owner = &owner;
    ASSERT_EQ(Twist(g, centre, turn, &rec), 0);
    void* kept = rec.data;
    const int64_t ownerBytes = owner.currentBytes;
    ASSERT_EQ(Twist(g, centre, turn, &rec), 0);
    EXPECT_EQ(rec.data, kept);
    EXPECT_EQ(owner.currentBytes, ownerBytes);
    EXPECT_EQ(g.memory.currentBytes, held);
    ksvmem::Free(owner, rec.data);
}
