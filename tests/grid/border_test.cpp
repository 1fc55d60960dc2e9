// Border cells: faces by mask and precedence, negation on the stored bits,
// edges and corners averaged, and the slice form matching the whole-grid form.
#include <cmath>
#include <vector>

#include "grid/grid_util.h"

using namespace gridtest;

namespace {

// The whole-grid border walked face by face, then edges, then corners, on a
// float grid: the plain reading of the operation, to hold the real one against.
void ReferenceBorder(KSVGrid& g, unsigned zero, unsigned copy, unsigned neg, bool second, bool edges)
{
    // The reference reads the cells as floats, so it is only run on 32-bit grids; m picks the
    // source layer, 1 for the first layer inside a face and 2 for the second.
    float* c = static_cast<float*>(g.cells);
    const int nx = g.resolution.x, ny = g.resolution.y, nz = g.resolution.z, m = second ? 2 : 1;
    // at returns a reference, so face and the edge loops write through it in place.
    auto at = [&](int x, int y, int z) -> float& { return c[Index(g, x, y, z)]; };
    // The masks are tested in a fixed order, so zero beats copy and copy beats negate, and a bit
    // set in no mask leaves the cell alone. For example, zero 0x05, copy 0x0A and neg 0x3F zero
    // bits 1 and 4, copy bits 2 and 8, and negate bits 16 and 32.
    auto face = [&](unsigned bit, float& dst, float src) {
        if (zero & bit) dst = 0.0f;
        else if (copy & bit) dst = src;
        else if (neg & bit) dst = -src;
    };
    // Each face covers only its interior, with indices 1 to n-2, and faces run in bit order (x
    // low, x high, y low, y high, z low, z high). At resolution 3 with m 2, the x-low face reads x
    // = 2, which is the x-high face before that loop writes it.
    for (int z = 1; z < nz - 1; ++z)
        for (int y = 1; y < ny - 1; ++y) face(1, at(0, y, z), at(m, y, z));
    for (int z = 1; z < nz - 1; ++z)
        for (int y = 1; y < ny - 1; ++y) face(2, at(nx - 1, y, z), at(nx - 1 - m, y, z));
    for (int z = 1; z < nz - 1; ++z)
        for (int x = 1; x < nx - 1; ++x) face(4, at(x, 0, z), at(x, m, z));
    for (int z = 1; z < nz - 1; ++z)
        for (int x = 1; x < nx - 1; ++x) face(8, at(x, ny - 1, z), at(x, ny - 1 - m, z));
    for (int y = 1; y < ny - 1; ++y)
        for (int x = 1; x < nx - 1; ++x) face(16, at(x, y, 0), at(x, y, m));
    for (int y = 1; y < ny - 1; ++y)
        for (int x = 1; x < nx - 1; ++x) face(32, at(x, y, nz - 1), at(x, y, nz - 1 - m));
    // Without the edge flag, edge and corner cells keep their values.
    if (!edges) return;
    const int X = nx - 1, Y = ny - 1, Z = nz - 1;
    // Edges along x: e walks (y, z) through (0,0), (Y,0), (Y,Z), (0,Z). Each cell is the mean of
    // its two neighbours one step inward, so (x, 0, 0) averages (x, 1, 0) and (x, 0, 1).
    for (int x = 1; x < X; ++x)
        for (int e = 0; e < 4; ++e) {
            const int y = (e == 1 || e == 2) ? Y : 0, z = e >= 2 ? Z : 0;
            at(x, y, z) = (at(x, y ? Y - 1 : 1, z) + at(x, y, z ? Z - 1 : 1)) * 0.5f;
        }
    // Edges along y, with e walking (z, x) the same way.
    for (int y = 1; y < Y; ++y)
        for (int e = 0; e < 4; ++e) {
            const int z = (e == 1 || e == 2) ? Z : 0, x = e >= 2 ? X : 0;
            at(x, y, z) = (at(x ? X - 1 : 1, y, z) + at(x, y, z ? Z - 1 : 1)) * 0.5f;
        }
    // Edges along z, with e walking (x, y) the same way.
    for (int z = 1; z < Z; ++z)
        for (int e = 0; e < 4; ++e) {
            const int x = (e == 1 || e == 2) ? X : 0, y = e >= 2 ? Y : 0;
            at(x, y, z) = (at(x ? X - 1 : 1, y, z) + at(x, y ? Y - 1 : 1, z)) * 0.5f;
        }
    // Corners come after every edge and average the three edge cells next to them, so (0, 0, 0)
    // reads the new (1, 0, 0), (0, 1, 0) and (0, 0, 1).
    for (int z : {0, Z})
        for (int y : {0, Y})
            for (int x : {0, X})
                at(x, y, z) = ((at(x ? X - 1 : 1, y, z) + at(x, y ? Y - 1 : 1, z)) + at(x, y, z ? Z - 1 : 1)) / 3.0f;
}

// One call's arguments. The masks are wide enough to carry bits above the six face bits 0x3F.
struct BorderCase
{
    unsigned short zero, copy, neg;
    bool second, edges;
};

// The cases are all faces zeroed, all copied, all negated from the second layer, overlapping masks
// for precedence, empty masks so that only edges average, and the bits 0x40 and 0x80 alone, which
// the reference is given as 0 and so must change nothing.
const BorderCase kCases[] = {
    {0x3F, 0, 0, false, true},    {0, 0x3F, 0, false, true},     {0, 0, 0x3F, true, true},
    {0x05, 0x0A, 0x3F, false, false}, {0x11, 0x22, 0x0C, true, true}, {0, 0, 0, false, true},
    {0x40, 0, 0x80, false, false},
};

// Interior slices go first and the two end slices last. An end slice's edge (x, 0, 0) averages (x,
// 0, 1), which is a y-low face cell of slice 1, so that slice must already be done, as in the
// whole-grid order.
void SliceBySlice(KSVGrid& g, const BorderCase& c)
{
    for (int s = 1; s < g.resolution.z - 1; ++s) EXPECT_EQ(g.BorderInPlace(s, c.zero, c.copy, c.neg, c.second, c.edges), 0);
    EXPECT_EQ(g.BorderInPlace(0, c.zero, c.copy, c.neg, c.second, c.edges), 0);
    EXPECT_EQ(g.BorderInPlace(g.resolution.z - 1, c.zero, c.copy, c.neg, c.second, c.edges), 0);
}

}  // namespace

TEST(GridBorder, WholeGridFollowsTheFaceByFaceWalk)
{
    // Resolution 3 makes a second-layer source another face, read as this
    // order leaves it.
    for (KSVVector3i res : {KSVVector3i{5, 4, 6}, KSVVector3i{3, 3, 3}, KSVVector3i{3, 5, 4}})
        for (const BorderCase& c : kCases) {
            KSVGrid g;
            FillRandom(g, res, KSVGrid::bitDepth32, 5);
            // The copy is taken before the call, so both start from the same random cells.
            KSVGrid ref(g);
            ASSERT_EQ(g.BorderInPlace(c.zero, c.copy, c.neg, c.second, c.edges), 0);
            // Only the six face bits reach the reference, so extra bits in the real call must have
            // no effect.
            ReferenceBorder(ref, c.zero & 0x3F, c.copy & 0x3F, c.neg & 0x3F, c.second, c.edges);
            EXPECT_TRUE(SameCells(g, ref)) << res.x << res.y << res.z << " zero " << c.zero << " copy " << c.copy;
        }
}

TEST(GridBorder, SlicesInOrderGiveTheWholeGridForm)
{
    // Every depth is covered by comparing the two real forms with each other; the float-only
    // reference is not used here.
    for (Depth d : kDepths)
        for (KSVVector3i res : {KSVVector3i{5, 4, 6}, KSVVector3i{3, 4, 3}})
            for (const BorderCase& c : kCases) {
                KSVGrid whole;
                FillRandom(whole, res, d, 9);
                KSVGrid slices(whole);
                // The whole-grid result is not checked here; only its agreement with the slice
                // form is tested.
                whole.BorderInPlace(c.zero, c.copy, c.neg, c.second, c.edges);
                SliceBySlice(slices, c);
                EXPECT_TRUE(SameCells(whole, slices)) << "depth " << d << " zero " << c.zero << " copy " << c.copy;
            }
}

TEST(GridBorder, OneSliceOfOnes)
{
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    // This is the slice form: slice 1, zero mask bit 1 (x low), no edges. Only the x-low face
    // cells of slice 1, (0, 1, 1) and (0, 2, 1), become 0.
    ASSERT_EQ(g.BorderInPlace(1, 1, 0, 0, false, false), 0);
    for (int64_t i = 0; i < g.cellCount; ++i) {
        const bool face = i == Index(g, 0, 1, 1) || i == Index(g, 0, 2, 1);
        EXPECT_EQ(At(g, i), face ? 0.0f : 1.0f) << i;
    }
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    ASSERT_EQ(g.BorderInPlace(1, 1, 0, 0, false, true), 0);
    // The z edge (0, 0, 1) averages (1, 0, 1) = 1 and the zeroed (0, 1, 1) = 0, giving 0.5.
    // Likewise (0, 3, 1) averages (1, 3, 1) = 1 and (0, 2, 1) = 0.
    EXPECT_EQ(At(g, 0, 0, 1), 0.5f);
    EXPECT_EQ(At(g, 0, 3, 1), 0.5f);
    EXPECT_EQ(At(g, 3, 0, 1), 1.0f);  // the other edges average ones
    EXPECT_EQ(At(g, 0, 0, 0), 1.0f);  // other slices untouched

    // A bit in both the zero and the copy mask zeroes; the bottom face is only
    // its interior without the edge flag.
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    // Slice 0, bit 16 (z low) set in both the zero and the copy mask.
    ASSERT_EQ(g.BorderInPlace(0, 16, 16, 0, false, false), 0);
    EXPECT_EQ(At(g, 1, 2, 0), 0.0f);
    // (0, 2, 0) is an edge cell of slice 0.
    EXPECT_EQ(At(g, 0, 2, 0), 1.0f);
    EXPECT_EQ(At(g, 1, 2, 1), 1.0f);
}

TEST(GridBorder, NegatedCopyOnTheStoredBits)
{
    KSVGrid b;
    FillConstant(b, {3, 3, 3}, KSVGrid::bitDepth8, 0.0f);
    Poke(b, 1, 1, 1, -128);
    // In a 3x3x3 grid the x faces are the single cells (0, 1, 1) and (2, 1, 1), both read from (1,
    // 1, 1). Negating 8-bit -128 stores 127.
    ASSERT_EQ(b.BorderInPlace(0, 0, 0x03, false, false), 0);
    EXPECT_EQ(At(b, 0, 1, 1), 127.0f);
    Poke(b, 1, 1, 1, 5);
    b.BorderInPlace(0, 0, 0x01, false, false);
    EXPECT_EQ(At(b, 0, 1, 1), -5.0f);

    KSVGrid h;
    FillConstant(h, {3, 3, 3}, KSVGrid::bitDepth16, 0.0f);
    h.BorderInPlace(0, 0, 0x01, false, false);
    // Negating +0 sets the half's sign bit, so 0x8000 shows the stored bits were flipped rather
    // than computed as 0 - x.
    EXPECT_EQ(HalfBits(h, Index(h, 0, 1, 1)), 0x8000);

    KSVGrid f;
    FillConstant(f, {3, 3, 3}, KSVGrid::bitDepth32, 0.0f);
    f.BorderInPlace(0, 0, 0x01, false, false);
    // The same holds for floats: -0 has the bit pattern 0x80000000.
    EXPECT_EQ(FloatBits(f, Index(f, 0, 1, 1)), 0x80000000u);
}

TEST(GridBorder, EdgesAndCornersAreMeansOfTheirNeighbours)
{
    // 8-bit means truncate toward zero: (3 + 0) / 2 -> 1, (-3 + 0) / 2 -> -1.
    KSVGrid b;
    FillConstant(b, {3, 3, 3}, KSVGrid::bitDepth8, 0.0f);
    Poke(b, 1, 0, 1, 3);   // face neighbour of the z edges (0, 0, 1) and (2, 0, 1)
    Poke(b, 2, 1, 1, -3);  // face neighbour of the z edges (2, 0, 1) and (2, 2, 1)
    ASSERT_EQ(b.BorderInPlace(0, 0, 0, false, true), 0);
    // (0, 0, 1) averages (1, 0, 1) = 3 and (0, 1, 1) = 0, and 3 / 2 truncates to 1.
    EXPECT_EQ(At(b, 0, 0, 1), 1.0f);
    // (2, 2, 1) averages (1, 2, 1) = 0 and (2, 1, 1) = -3, giving -1.
    EXPECT_EQ(At(b, 2, 2, 1), -1.0f);
    // (2, 0, 1) averages 3 and -3, giving 0.
    EXPECT_EQ(At(b, 2, 0, 1), 0.0f);

    // A corner reads the three edges written before it: x edge (1, 0, 0) and
    // z edge (0, 0, 1) are 1.5, y edge (0, 1, 0) is 0.
    KSVGrid f;
    FillConstant(f, {3, 3, 3}, KSVGrid::bitDepth32, 0.0f);
    Poke(f, 1, 0, 1, 3);
    ASSERT_EQ(f.BorderInPlace(0, 0, 0, false, true), 0);
    EXPECT_EQ(At(f, 1, 0, 0), 1.5f);
    EXPECT_EQ(At(f, 0, 0, 1), 1.5f);
    // (1.5 + 0 + 1.5) / 3 = 1.
    EXPECT_EQ(At(f, 0, 0, 0), 1.0f);
}

TEST(GridBorder, ClearedFacesAndThenEverything)
{
    KSVGrid g;
    FillConstant(g, {4, 5, 4}, KSVGrid::bitDepth16, 2.0f);
    // Zero beats copy on every face, and with no edge flag only the face interiors change.
    ASSERT_EQ(g.BorderInPlace(0x3F, 0x3F, 0, false, false), 0);
    EXPECT_EQ(At(g, 0, 2, 2), 0.0f);
    EXPECT_EQ(At(g, 0, 0, 2), 2.0f);  // edge
    EXPECT_EQ(At(g, 0, 0, 0), 2.0f);  // corner
    EXPECT_EQ(At(g, 1, 1, 1), 2.0f);  // interior
    // The mask 0xFF also carries bits beyond the six faces. Face interiors become 0, then edges
    // and corners average those zeros, so the whole border is 0 and the interior keeps 2.
    ASSERT_EQ(g.BorderInPlace(0xFF, 0, 0, false, true), 0);
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 4; ++x) {
                const bool border = x == 0 || x == 3 || y == 0 || y == 4 || z == 0 || z == 3;
                EXPECT_EQ(At(g, x, y, z), border ? 0.0f : 2.0f) << x << y << z;
            }
}

TEST(GridBorder, RefusalsChangeNothing)
{
    KSVGrid empty;
    // An empty grid gives 6 from both the whole-grid form and the slice form.
    EXPECT_EQ(empty.BorderInPlace(0x3F, 0, 0, false, true), 6);
    EXPECT_EQ(empty.BorderInPlace(0, 0x3F, 0, 0, false, true), 6);

    // A grid with any axis of 2 returns 0 from both forms, yet no cell changes.
    for (KSVVector3i res : {KSVVector3i{2, 10, 10}, KSVVector3i{4, 4, 2}}) {
        KSVGrid g;
        FillRandom(g, res, KSVGrid::bitDepth32, 3);
        KSVGrid before(g);
        EXPECT_EQ(g.BorderInPlace(0x3F, 0, 0, false, true), 0);
        EXPECT_EQ(g.BorderInPlace(0, 0x3F, 0, 0, false, true), 0);
        EXPECT_TRUE(SameCells(g, before));
    }
    KSVGrid g;
    FillRandom(g, {4, 4, 4}, KSVGrid::bitDepth32, 3);
    KSVGrid before(g);
    // Slices -1 and 4 lie outside z 0..3, and so does empty masks with no edges. Each returns 0
    // and changes nothing.
    EXPECT_EQ(g.BorderInPlace(-1, 0x3F, 0, 0, false, true), 0);
    EXPECT_EQ(g.BorderInPlace(4, 0x3F, 0, 0, false, true), 0);
    EXPECT_EQ(g.BorderInPlace(2, 0, 0, 0, true, false), 0);
    EXPECT_TRUE(SameCells(g, before));
}
