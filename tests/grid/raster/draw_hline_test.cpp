// Horizontal-line sets: the sub-cell lattice, run axes, checks, the vector
// form and threaded draws (runs of one row never race).
#include <vector>

#include "grid/raster/draw_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"

using namespace gridtest;
using namespace drawtest;

namespace {

using G = KSVGrid;

// A record over its own arrays.
struct Runs
{
    std::vector<int32_t> starts, lengths;
    G::m_struct_hLineObject rec{};

    Runs(int subdivision, uint32_t plane, float cellSize = 1.0f)
    {
        rec.cellSize = cellSize;
        rec.subdivision = subdivision;
        rec.plane = plane;
        rec.boxMin = {-1000, -1000, -1000};
        rec.boxMax = {1000, 1000, 1000};
    }
    Runs& Add(int x, int y, int z, int length)
    {
        for (int c : {x, y, z}) starts.push_back(c);
        lengths.push_back(length);
        return *this;
    }
    const G::m_struct_hLineObject& Get()
    {
        rec.runCount = static_cast<int32_t>(lengths.size());
        rec.runStarts = starts.data();
        rec.runLengths = lengths.data();
        return rec;
    }
};

int Draw(KSVGrid& g, Runs& r, float value = 1.0f, float weight = 1.0f, int mode = G::drawMode_add,
         bool* drawn = nullptr, const G::__ControlStruct* weightControl = nullptr)
{
    return g.DrawHLineSet(r.Get(), value, nullptr, weight, weightControl, G::m_enum_drawModes(mode), nullptr, false,
                          false, nullptr, drawn);
}

}  // namespace

TEST(DrawHLineSet, SubCellsAddTheirShareOfTheVolume)
{
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    Runs a(1, 1);  // n = 2, runs along x
    a.Add(0, 0, 0, 2);
    ASSERT_EQ(Draw(g, a), 0);
    EXPECT_EQ(At(g, 0, 0, 0), 2.0f / 8.0f);
    EXPECT_EQ(g.GetCellContentSum(true), 0.25);

    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    Runs b(1, 1);
    b.Add(1, 2, 4, 2);  // sub-cells 1 and 2: one in each of cells 0 and 1
    ASSERT_EQ(Draw(g, b), 0);
    EXPECT_EQ(At(g, 0, 1, 2), 1.0f / 8.0f);
    EXPECT_EQ(At(g, 1, 1, 2), 1.0f / 8.0f);

    // The four sub-rows of one cell fill it.
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    Runs c(1, 1);
    c.Add(2, 0, 0, 2).Add(2, 1, 0, 2).Add(2, 0, 1, 2).Add(2, 1, 1, 2);
    ASSERT_EQ(Draw(g, c), 0);
    EXPECT_EQ(At(g, 1, 0, 0), 1.0f);
    EXPECT_EQ(g.GetCellContentSum(true), 1.0);

    // 8-bit: each sub-cell's 12.5 truncates on its own, so a full cell gains 96.
    KSVGrid h;
    FillConstant(h, {4, 4, 4}, KSVGrid::bitDepth8, 0.0f);
    ASSERT_EQ(Draw(h, c, 100.0f), 0);
    EXPECT_EQ(At(h, 1, 0, 0), 96.0f);
}

TEST(DrawHLineSet, WholeCellsAlongEachAxisFromTheLattice)
{
    // Plane 1 along x, 2 along y, 0 along z; a run of 3 from lattice cell 5.
    for (uint32_t plane : {0u, 1u, 2u}) {
        KSVGrid g;
        FillConstant(g, {9, 9, 9}, KSVGrid::bitDepth32, 0.0f);
        Runs r(0, plane);
        const int s[3] = {plane == 1 ? 5 : 2, plane == 2 ? 5 : 3, plane == 0 ? 5 : 4};
        r.Add(s[0], s[1], s[2], 3).Add(1, 1, 1, 0);
        ASSERT_EQ(Draw(g, r, 2.0f), 0);
        EXPECT_EQ(g.GetCellContentSum(true), 6.0) << plane;
        for (int k = 5; k < 8; ++k)
            EXPECT_EQ(At(g, plane == 1 ? k : 2, plane == 2 ? k : 3, plane == 0 ? k : 4), 2.0f) << plane;
    }
    // A grid whose box starts at (-2, 3, 1): lattice cell i is its cell i + 2, i - 3, i - 1.
    KSVGrid o;
    ASSERT_EQ(o.Set({-2, 3, 1}, {4, 9, 7}, 1.0f, KSVGrid::bitDepth32, nullptr, KSVGrid::initZero, 0,
                    KSVInterpolation::INTERPOLATION_NEAREST, false),
              0);
    Runs r(0, 1);
    r.Add(-2, 3, 1, 1);
    ASSERT_EQ(Draw(o, r), 0);
    EXPECT_EQ(At(o, 0, 0, 0), 1.0f);
}

TEST(DrawHLineSet, ModesChecksAndTheDrawnFlag)
{
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 2.0f);
    const KSVGrid start(g);
    Runs r(0, 1);
    r.Add(0, 1, 1, 4);
    bool drawn = true;

    // Mode 0 at weight 0.25 blends at weight 1; the flag tells that the pass ran.
    ASSERT_EQ(Draw(g, r, 7.0f, 0.25f, G::drawMode_set, &drawn), 0);
    EXPECT_TRUE(drawn);
    EXPECT_EQ(At(g, 3, 1, 1), 7.0f);
    EXPECT_EQ(At(g, 3, 2, 1), 2.0f);

    // Cell sizes within 1e-4 are accepted.
    Runs near(0, 1, 1.00005f), off(0, 1, 1.0002f), nan(0, 1, NAN), neg(0, 1, -1.0f);
    for (Runs* x : {&near, &off, &nan, &neg}) x->Add(0, 0, 0, 1);
    EXPECT_EQ(Draw(g, near), 0);
    EXPECT_EQ(At(g, 0, 0, 0), 3.0f);
    for (Runs* x : {&off, &nan, &neg}) EXPECT_EQ(Draw(g, *x, 1, 1, G::drawMode_add, &drawn), ksverr::kCellSizeMismatch);

    // Nothing drawn, the flag false: no weight, value 0 in add mode, a box
    // that only touches, no runs.
    KSVGrid h(start);
    EXPECT_EQ(Draw(h, r, 1.0f, 0.0f, G::drawMode_blend, &drawn), 0);
    EXPECT_FALSE(drawn);
    EXPECT_EQ(Draw(h, r, 0.0f, 1.0f, G::drawMode_add, &drawn), 0);
    EXPECT_FALSE(drawn);
    Runs touch(0, 1);
    touch.Add(0, 0, 0, 1);
    touch.rec.boxMin = {4, 0, 0};
    EXPECT_EQ(Draw(h, touch, 1, 1, G::drawMode_add, &drawn), 0);
    EXPECT_FALSE(drawn);
    Runs none(0, 1);
    EXPECT_EQ(Draw(h, none, 1, 1, G::drawMode_add, &drawn), 0);
    EXPECT_TRUE(SameCells(h, start));

    // Codes in order: no cells, null arrays, negative subdivision, plane 3.
    KSVGrid empty;
    EXPECT_EQ(Draw(empty, r), ksverr::kInvalidState);
    Runs bad(0, 1);
    bad.Add(0, 0, 0, 1);
    bad.Get();
    bad.rec.runStarts = nullptr;
    EXPECT_EQ(h.DrawHLineSet(bad.rec, 1, nullptr, 1, nullptr, G::drawMode_add, nullptr, false, false, nullptr, nullptr),
              ksverr::kNullPointer);
    Runs sub(-1, 1), plane(0, 3);
    sub.Add(0, 0, 0, 1);
    plane.Add(0, 0, 0, 1);
    EXPECT_EQ(Draw(h, sub), ksverr::kIllegalParameter);
    EXPECT_EQ(Draw(h, plane), ksverr::kIllegalParameter);
    KSVGeometry mesh;
    EXPECT_EQ(h.DrawHLineSet(r.Get(), 1, nullptr, 1, nullptr, G::drawMode_add, &mesh, true, false, nullptr, nullptr),
              ksverr::kInvalidState);
    EXPECT_EQ(h.DrawHLineSet(r.Get(), 1, nullptr, 1, nullptr, G::drawMode_add, &mesh, false, false, nullptr, nullptr),
              0);  // the mesh counts only with a flag

    // A weight grid of 0 in part of the row leaves those cells alone.
    KSVGrid w;
    FillConstant(w, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    Poke(w, 1, 1, 1, 0.0f);
    G::__ControlStruct wc = WeightGrid(w);
    KSVGrid k(start);
    ASSERT_EQ(Draw(k, r, 5.0f, 1.0f, G::drawMode_set, nullptr, &wc), 0);
    EXPECT_EQ(At(k, 1, 1, 1), 2.0f);
    EXPECT_EQ(At(k, 2, 1, 1), 5.0f);
}

TEST(DrawHLineSet, BlendWithSubCellsLaysTheCoverageOn)
{
    // n = 2 along x: row (0, 0) of cell row (y 0, z 0) fills cells 0 and 1;
    // all four sub-rows fill cell 0, two of them cell 1.
    Runs r(1, 1);
    r.Add(0, 0, 0, 4).Add(0, 1, 0, 2).Add(0, 0, 1, 2).Add(0, 1, 1, 4);
    for (Depth d : kDepths) {
        KSVGrid g;
        FillConstant(g, {4, 4, 4}, d, d == KSVGrid::bitDepth8 ? 10.0f : 1.0f);
        const float v = d == KSVGrid::bitDepth8 ? 100.0f : 3.0f;
        bool drawn = false;
        ASSERT_EQ(Draw(g, r, v, 1.0f, G::drawMode_blend, &drawn), 0);
        EXPECT_TRUE(drawn);
        // 8-bit targets too: their coverage is gathered in floats.
        EXPECT_EQ(At(g, 0, 0, 0), v) << d;
        EXPECT_EQ(At(g, 1, 0, 0), d == KSVGrid::bitDepth8 ? 55.0f : 2.0f) << d;
        EXPECT_EQ(At(g, 2, 0, 0), d == KSVGrid::bitDepth8 ? 10.0f : 1.0f) << d;
    }

    // The overlay needs the exact cell size.
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    Runs near(1, 1, 1.00005f);
    near.Add(0, 0, 0, 4);
    EXPECT_EQ(Draw(g, near, 3.0f, 1.0f, G::drawMode_blend), ksverr::kCellSizeMismatch);

    // The weight grid is read at the target's cells.
    KSVGrid w;
    FillConstant(w, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    Poke(w, 1, 0, 0, 0.0f);
    G::__ControlStruct wc = WeightGrid(w);
    ASSERT_EQ(Draw(g, r, 3.0f, 1.0f, G::drawMode_blend, nullptr, &wc), 0);
    EXPECT_EQ(At(g, 0, 0, 0), 3.0f);
    EXPECT_EQ(At(g, 1, 0, 0), 1.0f);

    // A kept scratch buffer is reused from call to call.
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct keep;
    keep.owner = &owner;
    ASSERT_EQ(g.DrawHLineSet(r.Get(), 2.0f, nullptr, 1.0f, nullptr, G::drawMode_blend, nullptr, false, false, &keep,
                             nullptr),
              0);
    void* kept = keep.data;
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(g.DrawHLineSet(r.Get(), 2.0f, nullptr, 1.0f, nullptr, G::drawMode_blend, nullptr, false, false, &keep,
                             nullptr),
              0);
    EXPECT_EQ(keep.data, kept);
    EXPECT_EQ(At(g, 0, 0, 0), 2.0f);
    ksvmem::FreeBlock(*keep.owner, keep.data);
}

TEST(DrawHLineSet, CoverageGridLongerThanItsTarget)
{
    // A target box half a cell off the lattice: the coverage grid snaps to
    // -1..4, a cell longer per axis than the target, and its buffer is sized
    // by its own cells.
    KSVGrid g;
    FillConstant(g, {4, 4, 4}, KSVGrid::bitDepth8, 0.0f);
    g.boxMin = {-0.5f, -0.5f, -0.5f};
    g.boxMax = {3.5f, 3.5f, 3.5f};
    Runs r(1, 0);  // along z
    for (int y = -2; y < 8; ++y)
        for (int x = -2; x < 8; ++x) r.Add(x, y, -2, 10);
    ASSERT_EQ(Draw(g, r, 50.0f, 1.0f, G::drawMode_blend), 0);
    EXPECT_EQ(At(g, 1, 1, 1), 50.0f);
    KSVMemory keepOwner;
    KSVMemory::__TemporaryMemoryStruct keep;
    keep.owner = &keepOwner;
    ASSERT_EQ(g.DrawHLineSet(r.Get(), 20.0f, nullptr, 1.0f, nullptr, G::drawMode_blend, nullptr, false, false, &keep,
                             nullptr),
              0);
    EXPECT_EQ(keep.capacityBytes, 5 * 5 * 5 * 4);
    ksvmem::FreeBlock(*keep.owner, keep.data);
}

TEST(DrawHLineSet3D, VectorValuesTurnAndChecks)
{
    KSVGrid x, y, z;
    for (KSVGrid* g : {&x, &y, &z}) FillConstant(*g, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    Runs r(0, 2);  // along y
    r.Add(1, 0, 2, 4);
    const G::__ControlStruct* none = nullptr;
    auto draw = [&](const G::__ControlStruct* rot, int mode) {
        return KSVGrid::DrawHLineSet3D(x, y, z, r.Get(), 2.0f, none, -4.0f, none, 6.0f, none, rot, 1.0f, none, 0.5f,
                                       none, 1.0f, none, G::m_enum_drawModes(mode), nullptr, false, false, false,
                                       false, false, false, nullptr, nullptr, nullptr);
    };
    ASSERT_EQ(draw(nullptr, G::drawMode_add), 0);
    EXPECT_EQ(At(x, 1, 3, 2), 2.0f);
    EXPECT_EQ(At(y, 1, 3, 2), -2.0f);
    EXPECT_EQ(At(z, 1, 3, 2), 6.0f);
    // A rotation control without a direction: a turn of 60 degrees halves the value.
    KSVGrid ones;
    FillConstant(ones, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    G::__ControlStruct rot = WeightGrid(ones, 1.0f, 4);
    rot.noiseAngle = 60.0f;
    for (KSVGrid* g : {&x, &y, &z}) FillConstant(*g, {4, 4, 4}, KSVGrid::bitDepth32, 0.0f);
    ASSERT_EQ(draw(&rot, G::drawMode_add), 0);
    EXPECT_NEAR(At(x, 1, 0, 2), 1.0f, 1e-6f);
    EXPECT_NEAR(At(z, 1, 0, 2), 3.0f, 1e-6f);

    // Blend with sub-cells: the coverage triple laid on by the vector overlay.
    for (KSVGrid* g : {&x, &y, &z}) FillConstant(*g, {4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
    Runs c(1, 2);
    c.Add(2, 0, 4, 4).Add(3, 0, 4, 4).Add(2, 0, 5, 4).Add(3, 0, 5, 2);
    ASSERT_EQ(KSVGrid::DrawHLineSet3D(x, y, z, c.Get(), 3.0f, none, -3.0f, none, 5.0f, none, none, 1.0f, none, 1.0f,
                                      none, 1.0f, none, G::drawMode_blend, nullptr, false, false, false, false, false,
                                      false, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(At(x, 1, 0, 2), 3.0f);
    EXPECT_EQ(At(y, 1, 0, 2), -3.0f);
    EXPECT_EQ(At(z, 1, 0, 2), 5.0f);
    EXPECT_EQ(At(x, 1, 1, 2), 2.5f);  // three quarters covered
    EXPECT_EQ(At(y, 1, 1, 2), -2.0f);
    EXPECT_EQ(At(z, 1, 2, 2), 1.0f);

    KSVGrid odd, half, big;
    FillConstant(odd, {4, 4, 5}, KSVGrid::bitDepth32, 0.0f);
    FillConstant(half, {4, 4, 4}, KSVGrid::bitDepth16, 0.0f);
    ASSERT_EQ(big.Set({0, 0, 0}, {8, 8, 8}, 2.0f, KSVGrid::bitDepth32, nullptr, KSVGrid::initZero, 0,
                      KSVInterpolation::INTERPOLATION_NEAREST, false),
              0);
    const struct
    {
        KSVGrid* third;
        int code;
    } cases[] = {{&odd, ksverr::kResolutionsDontMatch}, {&half, ksverr::kBitDepthsDontMatch},
                 {&big, ksverr::kCellSizeMismatch}};
    for (const auto& c : cases)
        EXPECT_EQ(KSVGrid::DrawHLineSet3D(x, y, *c.third, r.Get(), 1, none, 1, none, 1, none, none, 1, none, 1, none,
                                          1, none, G::drawMode_add, nullptr, false, false, false, false, false,
                                          false, nullptr, nullptr, nullptr),
                  c.code);
}

TEST(DrawHLineSet, ThreadedAndInlineDrawsGiveIdenticalCells)
{
    // Many runs that share rows, far apart in the list, along every axis.
    for (uint32_t plane : {0u, 1u, 2u}) {
        Runs r(2, plane);  // n = 3
        for (int pass = 0; pass < 3; ++pass)
            for (int b = 0; b < 40; ++b)
                for (int c = 0; c < 8; ++c) {
                    const int s = (b * 7 + c * 3 + pass * 5) % 23;
                    const int sb = b + pass, sc = c * 2;
                    if (plane == 0) r.Add(sb, sc, s, 9 + pass);
                    if (plane == 1) r.Add(s, sb, sc, 9 + pass);
                    if (plane == 2) r.Add(sb, s, sc, 9 + pass);
                }
        for (Depth d : kDepths) {
            KSVGrid start;
            FillRandom(start, {16, 15, 14}, d, 3);
            ExpectThreadIdentical(start, [&](KSVGrid& g) { return Draw(g, r, 1.7f, 0.9f, G::drawMode_add); }, "add");
            ExpectThreadIdentical(start, [&](KSVGrid& g) { return Draw(g, r, 1.7f, 0.9f, 5); }, "blend");
        }
    }
}
