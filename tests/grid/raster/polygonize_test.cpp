// Surface extraction into a triangle soup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "grid/grid_util.h"
#include "support/scoped.h"
#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/raster/KSVPolygonise.h"
#include "ksvlib/grid/raster/KSVPolygonise_Internal.h"

using namespace gridtest;

namespace {

// The batched normals' two lane widths: eight lanes at the AVX-512 level,
// four capped to AVX2 (a run started lower takes its own level in both).
constexpr ksvcpu::Level kLaneLevels[] = {ksvcpu::kAvx512, ksvcpu::kAvx2};

constexpr int kEdge[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                              {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// The soup a call hands out, freed through the record it was charged to.
struct Soup
{
    KSVMemory mem;
    KSVVector3f* v = nullptr;
    KSVVector3f* n = nullptr;
    int count = -1;
    int code = -1;
    ~Soup()
    {
        ksvmem::Free(mem, v);
        ksvmem::Free(mem, n);
    }
};

void Extract(const KSVGrid& g, Soup& s, const KSVVector3i* lo, const KSVVector3i* hi, float iso, bool tetra,
         bool normals = false, const KSVGrid* normalGrid = nullptr, float step = 0.5f, KSVGrid* counts = nullptr)
{
    s.code = g.Polygonize(lo, hi, iso, step, normalGrid, &s.v, normals ? &s.n : nullptr, &s.count, counts, s.mem,
                          tetra);
}

float Sample(const KSVGrid& F, const KSVVector3f& q)
{
    switch (F.bitDepth) {
    case 1: return KSVInterpolation::Trilinear_zero(static_cast<const char*>(F.cells), F.resolution, q);
    case 2: return KSVInterpolation::Trilinear_zero(static_cast<const KSVHalf*>(F.cells), F.resolution, q);
    default: return KSVInterpolation::Trilinear_zero(static_cast<const float*>(F.cells), F.resolution, q);
    }
}

// The extraction cube by cube, straight from the tables and the steps.
struct Model
{
    std::vector<KSVVector3f> v, n;
    std::vector<int> perCube;
};

Model Reference(const KSVGrid& g, KSVVector3i lo, KSVVector3i hi, float iso, bool tetra, const KSVGrid* F, float h)
{
    Model m;
    for (int k = lo.z; k <= hi.z; ++k)
        for (int j = lo.y; j <= hi.y; ++j)
            for (int i = lo.x; i <= hi.x; ++i) {
                KSVVector3f p[8];
                float val[8];
                int index = 0;
                for (int c = 0; c < 8; ++c) {
                    const int dx = (c == 1 || c == 2 || c == 5 || c == 6), dy = (c == 2 || c == 3 || c == 6 || c == 7),
                              dz = c >= 4;
                    val[c] = At(g, i + dx, j + dy, k + dz);
                    const float x0 = (float(i) + 0.5f) * g.cellSize + g.boxMin.x;
                    const float y0 = (float(j) + 0.5f) * g.cellSize + g.boxMin.y;
                    const float z0 = (float(k) + 0.5f) * g.cellSize + g.boxMin.z;
                    p[c] = {dx ? x0 + g.cellSize : x0, dy ? y0 + g.cellSize : y0, dz ? z0 + g.cellSize : z0};
                    if (val[c] < iso) index |= 1 << c;
                }
                KSVVector3f out[36];
                int nv = 0;
                if (tetra) {
                    for (const auto& t : ksvsurf::kTetrahedra)
                        nv += 3 * PolygoniseTri(p, val, t[0], t[1], t[2], t[3], iso, out + nv);
                } else {
                    KSVVector3f list[12];
                    for (int e = 0; e < 12; ++e)
                        if (mct_EdgeTable[index] >> e & 1)
                            VertexInterp(iso, p[kEdge[e][0]], p[kEdge[e][1]], val[kEdge[e][0]], val[kEdge[e][1]],
                                         list[e]);
                    for (; mct_TriTable[index][nv] != -1; ++nv) out[nv] = list[mct_TriTable[index][nv]];
                }
                m.perCube.push_back(nv / 3);
                for (int q = 0; q < nv; ++q) {
                    m.v.push_back(out[q]);
                    if (!F) continue;
                    const KSVVector3f c{(out[q].x - F->boxMin.x) * F->invCellSize - 0.5f,
                                        (out[q].y - F->boxMin.y) * F->invCellSize - 0.5f,
                                        (out[q].z - F->boxMin.z) * F->invCellSize - 0.5f};
                    KSVVector3f nn{Sample(*F, {c.x - h, c.y, c.z}) - Sample(*F, {c.x + h, c.y, c.z}),
                                   Sample(*F, {c.x, c.y - h, c.z}) - Sample(*F, {c.x, c.y + h, c.z}),
                                   Sample(*F, {c.x, c.y, c.z - h}) - Sample(*F, {c.x, c.y, c.z + h})};
                    const float L = std::sqrt(nn.x * nn.x + nn.y * nn.y + nn.z * nn.z);
                    if (!(L < 1e-15f)) nn = {nn.x / L, nn.y / L, nn.z / L};
                    m.n.push_back(nn);
                }
            }
    return m;
}

bool SameBits(const KSVVector3f* a, const std::vector<KSVVector3f>& b)
{
    return b.empty() || std::memcmp(a, b.data(), b.size() * sizeof(KSVVector3f)) == 0;
}

// f = |p - c| - r at the cell centres of a grid of cell size 1 from the origin.
void SphereField(KSVGrid& g, int res, Depth depth, KSVVector3f c, float r)
{
    ASSERT_EQ(g.Set(KSVVector3i{res, res, res}, depth, nullptr, false, false), 0);
    for (int k = 0; k < res; ++k)
        for (int j = 0; j < res; ++j)
            for (int i = 0; i < res; ++i)
                Poke(g, i, j, k, (KSVVector3f{i + 0.5f, j + 0.5f, k + 0.5f} - c).Length() - r);
}

// Each directed side appears once and its reverse once: a closed surface.
template <class Key>
bool Closed(const KSVVector3f* v, int count, Key key)
{
    std::map<std::pair<decltype(key(v[0])), decltype(key(v[0]))>, int> sides;
    for (int t = 0; t < count; ++t)
        for (int q = 0; q < 3; ++q) ++sides[{key(v[3 * t + q]), key(v[3 * t + (q + 1) % 3])}];
    for (const auto& s : sides)
        if (s.second != 1 || sides.count({s.first.second, s.first.first}) != 1 ||
            sides.at({s.first.second, s.first.first}) != 1)
            return false;
    return !sides.empty();
}

}  // namespace

TEST(Polygonize, MatchesACubeByCubeModelOnRandomFields)
{
    // Rows of 70 and 131 cells cross the 64-cell words of the walk; NaN
    // cells are outside.
    const KSVVector3i sizes[] = {{7, 6, 5}, {70, 5, 4}, {131, 5, 5}};
    unsigned seed = 1;
    for (const KSVVector3i& res : sizes)
        for (Depth d : kDepths)
            for (bool tetra : {false, true}) {
                KSVGrid g, normals, counts;
                FillRandom(g, res, d, seed++);
                FillRandom(normals, res, d, seed++);
                g.cellSize = normals.cellSize = 0.5f;
                g.invCellSize = normals.invCellSize = 2.0f;
                g.boxMin = normals.boxMin = {-1.0f, 2.0f, 0.25f};
                g.boxMax = normals.boxMax = {0, 0, 0};
                const float iso = d == 1 ? 10.0f : 0.3f;
                const KSVVector3i lo{1, 2, 1}, hi{res.x - 3, res.y - 3, res.z - 2};  // z held to res - 3
                for (const KSVGrid* F : {static_cast<const KSVGrid*>(nullptr), static_cast<const KSVGrid*>(&normals)}) {
                    SCOPED_TRACE(::testing::Message() << res.x << " depth " << d << " tetra " << tetra << " F " << !!F);
                    Soup s;
                    Extract(g, s, &lo, &hi, iso, tetra, true, F, 0.75f, &counts);
                    ASSERT_EQ(s.code, 0);
                    const KSVVector3i hiHeld{hi.x, hi.y, res.z - 3};
                    const Model m = Reference(g, lo, hiHeld, iso, tetra, F ? F : &g, 0.75f);
                    ASSERT_EQ(size_t(s.count) * 3, m.v.size());
                    EXPECT_GT(s.count, 0);
                    EXPECT_TRUE(SameBits(s.v, m.v));
                    EXPECT_TRUE(SameBits(s.n, m.n));
                    ASSERT_EQ(counts.resolution, (KSVVector3i{hi.x - lo.x + 1, hi.y - lo.y + 1, res.z - 3 - lo.z + 1}));
                    ASSERT_EQ(counts.bitDepth, KSVGrid::bitDepth8);
                    for (size_t c = 0; c < m.perCube.size(); ++c) EXPECT_EQ(At(counts, int64_t(c)), m.perCube[c]);
                }
            }
}

// Sparse fields: lone inside cells and short bars in an outside field, so
// that cut cube rows and rows without a cut cube take turns within a slice
// (the emitting walk passes the latter by and must read its bit rows anew
// after them), on both ways of cutting, with and without normals.
TEST(Polygonize, SparseFieldsWithRowsPassedBy)
{
    const KSVVector3i sizes[] = {{20, 14, 9}, {70, 11, 6}};
    std::mt19937 rng(41);
    for (const KSVVector3i& res : sizes)
        for (int trial = 0; trial < 3; ++trial)
            for (bool tetra : {false, true}) {
                KSVGrid g;
                FillConstant(g, res, KSVGrid::bitDepth32, 1.0f);
                const int64_t lone = g.cellCount / (trial == 0 ? 40 : 15);
                for (int64_t q = 0; q < lone; ++q) {
                    const int x = int(rng() % unsigned(res.x)), y = int(rng() % unsigned(res.y)),
                              z = int(rng() % unsigned(res.z));
                    const int bar = trial == 2 ? 1 + int(rng() % 5u) : 1;
                    for (int b = 0; b < bar && x + b < res.x; ++b) Poke(g, x + b, y, z, -0.5f + 0.1f * float(b));
                }
                const KSVVector3i lo{1, 1, 1}, hi{res.x - 3, res.y - 3, res.z - 3};
                for (const bool normals : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << res.x << " trial " << trial << " tetra " << tetra
                                                      << " normals " << normals);
                    Soup s;
                    Extract(g, s, &lo, &hi, 0.5f, tetra, normals, nullptr, 0.75f);
                    ASSERT_EQ(s.code, 0);
                    const Model m = Reference(g, lo, hi, 0.5f, tetra, &g, 0.75f);
                    ASSERT_EQ(size_t(s.count) * 3, m.v.size());
                    EXPECT_GT(s.count, 0);
                    EXPECT_TRUE(SameBits(s.v, m.v));
                    if (normals) {
                        EXPECT_TRUE(SameBits(s.n, m.n));
                    }
                }
            }
}

TEST(Polygonize, RowsWiderThanOneSegment)
{
    // Normals shared from slice to slice across the segments, from the
    // first slice and from a region that starts further in.
    KSVGrid g;
    FillRandom(g, KSVVector3i{16400, 4, 6}, KSVGrid::bitDepth32, 77);
    const KSVVector3i regions[][2] = {{{1, 1, 1}, {16397, 1, 3}}, {{3, 1, 2}, {16390, 1, 3}}};
    for (const auto& r : regions) {
        Soup s;
        Extract(g, s, &r[0], &r[1], 0.5f, false, true);
        ASSERT_EQ(s.code, 0);
        const Model m = Reference(g, r[0], r[1], 0.5f, false, &g, 0.5f);
        ASSERT_EQ(size_t(s.count) * 3, m.v.size());
        EXPECT_TRUE(SameBits(s.v, m.v));
        EXPECT_TRUE(SameBits(s.n, m.n));
    }
}

TEST(Polygonize, IndexBoundsAreHeldToTheInterior)
{
    KSVGrid g;
    SphereField(g, 8, KSVGrid::bitDepth32, {4.1f, 3.9f, 4.05f}, 2.3f);
    const KSVVector3i lo{-5, 0, 1}, hi{100, 100, 100};
    Soup a, b;
    Extract(g, a, &lo, &hi, 0.0f, false, true);
    Extract(g, b, nullptr, nullptr, 0.0f, false, true);
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(b.code, 0);
    ASSERT_GT(a.count, 0);
    ASSERT_EQ(a.count, b.count);
    EXPECT_EQ(std::memcmp(a.v, b.v, size_t(a.count) * 36), 0);
    EXPECT_EQ(std::memcmp(a.n, b.n, size_t(a.count) * 36), 0);
}

TEST(Polygonize, EmptyRegionsAndRefusals)
{
    KSVGrid g, counts;
    FillConstant(g, KSVVector3i{8, 3, 8}, KSVGrid::bitDepth32, 1.0f);  // fewer than 4 cells along y
    FillConstant(counts, KSVVector3i{2, 2, 2}, KSVGrid::bitDepth32, 5.0f);
    Soup s;
    Extract(g, s, nullptr, nullptr, 0.5f, false, true, nullptr, 1.0f, &counts);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.v, nullptr);
    EXPECT_EQ(s.n, nullptr);
    EXPECT_EQ(counts.resolution, (KSVVector3i{2, 2, 2}));  // untouched
    EXPECT_EQ(At(counts, 0), 5.0f);

    KSVGrid h;
    FillConstant(h, KSVVector3i{6, 6, 6}, KSVGrid::bitDepth32, 1.0f);
    const KSVVector3i lo{3, 1, 1}, hi{2, 9, 9};  // hi < lo along x
    Extract(h, s, &lo, &hi, 0.5f, false);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.v, nullptr);

    KSVMemory mem;
    KSVVector3f* v = reinterpret_cast<KSVVector3f*>(&mem);
    EXPECT_EQ(h.Polygonize(nullptr, nullptr, 0.5f, 1.0f, nullptr, &v, nullptr, nullptr, nullptr, mem, false),
              ksverr::kIllegalParameter);
    EXPECT_EQ(v, reinterpret_cast<KSVVector3f*>(&mem));  // nothing touched

    KSVGrid none;
    s.count = 9;
    Extract(none, s, nullptr, nullptr, 0.5f, false);
    EXPECT_EQ(s.code, ksverr::kInvalidState);
    EXPECT_EQ(s.count, 0);
}

TEST(Polygonize, NormalGridChecksFreeWhatWasTaken)
{
    KSVGrid g;
    SphereField(g, 8, KSVGrid::bitDepth32, {4, 4, 4}, 2.5f);
    const struct
    {
        const char* what;
        int code;
    } cases[] = {{"no cells", ksverr::kInvalidState},
                 {"depth", ksverr::kBitDepthMismatch},
                 {"resolution", ksverr::kGridResolutionMismatch},
                 {"box max", ksverr::kGridPlacementMismatch},
                 {"cell size NaN", ksverr::kGridPlacementMismatch}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KSVGrid F;
        const std::string w = c.what;
        if (w == "depth") {
            SphereField(F, 8, KSVGrid::bitDepth16, {4, 4, 4}, 2.5f);
        } else if (w == "resolution") {
            SphereField(F, 9, KSVGrid::bitDepth32, {4, 4, 4}, 2.5f);
        } else if (w != "no cells") {
            SphereField(F, 8, KSVGrid::bitDepth32, {4, 4, 4}, 2.5f);
            if (w == "box max") F.boxMax.z += 1.0f;
            if (w == "cell size NaN") F.cellSize = g.cellSize = std::nanf("");
        }
        Soup s;
        const int64_t before = s.mem.currentBytes;
        Extract(g, s, nullptr, nullptr, 0.0f, false, true, &F);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.count, 0);
        EXPECT_EQ(s.v, nullptr);
        EXPECT_EQ(s.n, nullptr);
        EXPECT_EQ(s.mem.currentBytes, before);
        EXPECT_GT(s.mem.peakBytes, before);  // the vertex array was there
        g.cellSize = 1.0f;
        // Without normals the normal grid is not looked at.
        Soup t;
        Extract(g, t, nullptr, nullptr, 0.0f, false, false, &F);
        EXPECT_EQ(t.code, 0);
        EXPECT_GT(t.count, 0);
    }
}

TEST(Polygonize, MemoryLimitWithRoomForTheVerticesOnly)
{
    KSVGrid g;
    SphereField(g, 8, KSVGrid::bitDepth32, {4, 4, 4}, 2.5f);
    Soup probe;
    Extract(g, probe, nullptr, nullptr, 0.0f, false);
    ASSERT_GT(probe.count, 0);
    const int64_t block = static_cast<int64_t>(ksvmem::RealSize(probe.v));

    Soup s;
    s.mem.limitOn = 1;
    s.mem.limitBytes = block + int64_t(probe.count) * 36 - 1;
    Extract(g, s, nullptr, nullptr, 0.0f, false, true);
    EXPECT_EQ(s.code, ksverr::kMemory);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.v, nullptr);
    EXPECT_EQ(s.n, nullptr);
    EXPECT_EQ(s.mem.currentBytes, 0);
    EXPECT_EQ(s.mem.peakBytes, block);
}

TEST(Polygonize, CountOnlyAndSurfacelessRegions)
{
    KSVGrid g, counts;
    SphereField(g, 8, KSVGrid::bitDepth32, {4, 4, 4}, 2.5f);
    Soup full;
    Extract(g, full, nullptr, nullptr, 0.0f, true, true);
    ASSERT_GT(full.count, 0);

    // Count only: nothing allocated, even with normals asked for.
    KSVMemory mem;
    KSVVector3f* n = reinterpret_cast<KSVVector3f*>(&mem);
    int count = -1;
    EXPECT_EQ(g.Polygonize(nullptr, nullptr, 0.0f, 1.0f, nullptr, nullptr, &n, &count, &counts, mem, true), 0);
    EXPECT_EQ(count, full.count);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(mem.peakBytes, 0);
    EXPECT_EQ(counts.resolution, (KSVVector3i{5, 5, 5}));

    // A region that crosses nothing: two zero-size arrays the caller frees.
    Soup s;
    Extract(g, s, nullptr, nullptr, -100.0f, false, true);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.count, 0);
    EXPECT_NE(s.v, nullptr);
    EXPECT_NE(s.n, nullptr);
    // A NaN iso value puts no corner inside.
    Soup nan;
    Extract(g, nan, nullptr, nullptr, std::nanf(""), true);
    EXPECT_EQ(nan.code, 0);
    EXPECT_EQ(nan.count, 0);
}

TEST(Polygonize, ACountGridThatIsAnInputIsRefused)
{
    KSVGrid g, F;
    SphereField(g, 8, KSVGrid::bitDepth32, {4, 4, 4}, 2.5f);
    SphereField(F, 8, KSVGrid::bitDepth32, {4, 4, 4}, 2.5f);
    const std::vector<float> before = Values(g);
    Soup a, b;
    Extract(g, a, nullptr, nullptr, 0.0f, false, true, &F, 1.0f, &g);
    Extract(g, b, nullptr, nullptr, 0.0f, false, true, &F, 1.0f, &F);
    EXPECT_EQ(a.code, ksverr::kNotInPlace);
    EXPECT_EQ(b.code, ksverr::kNotInPlace);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(Values(g), before);
    EXPECT_EQ(F.resolution, (KSVVector3i{8, 8, 8}));
}

TEST(Polygonize, SphereGivesAClosedSurfaceNearItsRadius)
{
    const KSVVector3f c{6.1f, 5.8f, 6.3f};
    const float r = 3.63f;  // no cell centre within 0.01 of the surface
    KSVGrid g, counts;
    SphereField(g, 13, KSVGrid::bitDepth32, c, r);
    for (bool tetra : {false, true}) {
        SCOPED_TRACE(tetra);
        Soup s;
        Extract(g, s, nullptr, nullptr, 0.0f, tetra, true, nullptr, 0.5f, &counts);
        ASSERT_EQ(s.code, 0);
        ASSERT_GT(s.count, 100);
        for (int q = 0; q < 3 * s.count; ++q) {
            const KSVVector3f d = s.v[q] - c;
            EXPECT_NEAR(d.Length(), r, tetra ? 0.15f : 0.05f);  // tetrahedra also cut the long diagonals
            EXPECT_LT(s.n[q].Dot(d) / d.Length(), -0.98f);  // toward the lower values: inward
        }
        // Vertices from neighbouring cubes agree to rounding; a key of 1/1024
        // cell welds them.
        EXPECT_TRUE(Closed(s.v, s.count, [](const KSVVector3f& p) {
            return std::make_tuple(std::lround(p.x * 1024), std::lround(p.y * 1024), std::lround(p.z * 1024));
        }));
        // The triangles of the cube at count-grid cell n follow those of the
        // cells before it.
        int first = 0;
        for (int64_t cell = 0; cell < counts.cellCount; ++cell) {
            const int n = int(At(counts, cell));
            const int i = int(cell % 10) + 1, j = int(cell / 10 % 10) + 1, k = int(cell / 100) + 1;
            for (int q = 3 * first; q < 3 * (first + n); ++q) {
                EXPECT_GE(s.v[q].x, i + 0.5f);
                EXPECT_LE(s.v[q].x, i + 1.5f);
                EXPECT_GE(s.v[q].y, j + 0.5f);
                EXPECT_LE(s.v[q].y, j + 1.5f);
                EXPECT_GE(s.v[q].z, k + 0.5f);
                EXPECT_LE(s.v[q].z, k + 1.5f);
            }
            first += n;
        }
        EXPECT_EQ(first, s.count);
    }
}

TEST(Polygonize, BothRoadsCloseEveryRandomBinaryField)
{
    // Corner values 0 and 1 at iso 0.5 put every vertex on an exact midpoint,
    // so shared vertices are equal to the bit. Such fields are full of faces
    // with two diagonal inside corners, which neighbouring cubes must resolve
    // alike.
    for (unsigned run = 0; run < 8; ++run) {
        const bool tetra = run >= 4;
        const unsigned seed = run % 4 + 1;
        KSVGrid g;
        ASSERT_EQ(g.Set(KSVVector3i{9, 8, 7}, KSVGrid::bitDepth8, nullptr, true, false), 0);
        std::mt19937 rng(seed);
        for (int k = 1; k < 6; ++k)
            for (int j = 1; j < 7; ++j)
                for (int i = 1; i < 8; ++i) Poke(g, i, j, k, float(rng() & 1));
        // The outer cells take part only as outside: a ring of ones.
        for (int64_t q = 0; q < g.cellCount; ++q) {
            const int i = int(q % 9), j = int(q / 9 % 8), k = int(q / 72);
            if (i <= 1 || j <= 1 || k <= 1 || i >= 7 || j >= 6 || k >= 5) Poke(g, q, 1.0f);
        }
        Soup s;
        Extract(g, s, nullptr, nullptr, 0.5f, tetra);
        ASSERT_EQ(s.code, 0);
        ASSERT_GT(s.count, 0);
        EXPECT_TRUE(Closed(s.v, s.count, [](const KSVVector3f& p) { return std::make_tuple(p.x, p.y, p.z); }))
            << seed << " tetra " << tetra;
    }
}

TEST(Polygonize, OneCubeCases)
{
    // A 4^3 grid has exactly one cube, (1, 1, 1).
    const struct
    {
        std::vector<int> insideCorners;
        bool tetra;
        int triangles;
    } cases[] = {{{0}, false, 1}, {{1}, false, 1}, {{1}, true, 6}, {{1, 7}, true, 12}, {{1, 7}, false, 2}};
    for (const auto& c : cases) {
        KSVGrid g;
        FillConstant(g, KSVVector3i{4, 4, 4}, KSVGrid::bitDepth32, 1.0f);
        for (int corner : c.insideCorners) {
            const int dx = (corner == 1 || corner == 2 || corner == 5 || corner == 6);
            const int dy = (corner == 2 || corner == 3 || corner == 6 || corner == 7);
            Poke(g, 1 + dx, 1 + dy, 1 + (corner >= 4), 0.0f);
        }
        Soup s;
        Extract(g, s, nullptr, nullptr, 0.5f, c.tetra);
        ASSERT_EQ(s.code, 0);
        EXPECT_EQ(s.count, c.triangles);
        if (c.insideCorners == std::vector<int>{0} && !c.tetra) {
            // Midpoints of edges 0, 8 and 3 of the cube whose corner 0 is the
            // centre (1.5, 1.5, 1.5).
            EXPECT_EQ(s.v[0], (KSVVector3f{2.0f, 1.5f, 1.5f}));
            EXPECT_EQ(s.v[1], (KSVVector3f{1.5f, 1.5f, 2.0f}));
            EXPECT_EQ(s.v[2], (KSVVector3f{1.5f, 2.0f, 1.5f}));
        }
    }
}

TEST(Polygonize, EightBitCellsAndNormalSteps)
{
    KSVGrid g;
    FillConstant(g, KSVVector3i{6, 6, 6}, KSVGrid::bitDepth8, -127.0f);
    Poke(g, 2, 2, 2, -128.0f);
    Poke(g, 3, 3, 2, 100.0f);
    Soup s;
    Extract(g, s, nullptr, nullptr, -127.5f, false, true, nullptr, 1.0f);
    ASSERT_EQ(s.code, 0);
    EXPECT_EQ(s.count, 8);  // one corner inside in each of the eight cubes around cell (2, 2, 2)
    for (int q = 0; q < 3 * s.count; ++q) {
        EXPECT_NEAR((s.v[q] - KSVVector3f{2.5f, 2.5f, 2.5f}).Length(), 0.5f, 1e-6f);  // midpoints, not scaled
        EXPECT_NEAR(s.n[q].Length(), 1.0f, 1e-5f);
    }

    // Step 0 gives zero normals; a negative step turns them around.
    KSVGrid f;
    SphereField(f, 8, KSVGrid::bitDepth32, {4, 4, 4}, 2.5f);
    Soup zero, pos, neg;
    Extract(f, zero, nullptr, nullptr, 0.0f, false, true, nullptr, 0.0f);
    Extract(f, pos, nullptr, nullptr, 0.0f, false, true, nullptr, 0.5f);
    Extract(f, neg, nullptr, nullptr, 0.0f, false, true, nullptr, -0.5f);
    ASSERT_GT(zero.count, 0);
    for (int q = 0; q < 3 * zero.count; ++q) {
        EXPECT_EQ(zero.n[q], (KSVVector3f{0, 0, 0}));
        EXPECT_EQ(neg.n[q], -pos.n[q]);
    }
}

TEST(Polygonize, NormalsMatchTheModelOnSmoothFieldsAtOddPlacements)
{
    // Smooth fields put the vertices where neighbouring cubes share them, the
    // placements make corner positions round differently from cube to cube,
    // and the steps move samples across cells and out past the border.
    struct Case
    {
        KSVVector3i res;
        float cell;
        KSVVector3f boxMin;
        float step;
        bool ownGrid;
    };
    const Case cases[] = {
        {{21, 18, 15}, 1.0f, {0, 0, 0}, 1.0f, false},
        {{19, 23, 17}, 1.0f / 3.0f, {-3.1f, 0.7f, 11.3f}, 0.5f, false},
        {{26, 14, 20}, 0.1f, {1000.25f, -7.0f, 3.3f}, 1.75f, true},
        {{17, 17, 17}, 2.5f, {-0.001f, 0.002f, 0.0f}, 3.0f, true},
        {{70, 9, 8}, 0.7f, {5.0f, 5.0f, 5.0f}, -0.75f, false},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.05f, 0.6f);
    for (const Case& c : cases)
        for (Depth d : {KSVGrid::bitDepth16, KSVGrid::bitDepth32}) {
            SCOPED_TRACE(::testing::Message() << c.res.x << " cell " << c.cell << " depth " << d);
            KSVGrid g, F;
            ASSERT_EQ(g.Set(c.res, d, nullptr, false, false), 0);
            ASSERT_EQ(F.Set(c.res, d, nullptr, false, false), 0);
            const float a = u(rng), b = u(rng), e = u(rng);
            for (int k = 0; k < c.res.z; ++k)
                for (int j = 0; j < c.res.y; ++j)
                    for (int i = 0; i < c.res.x; ++i) {
                        const float v = std::sin(a * i) * std::cos(b * j) + std::sin(e * k + 0.3f * i);
                        Poke(g, i, j, k, v);
                        Poke(F, i, j, k, 0.5f * v + 0.01f * float((i * 7 + j * 3 + k) % 5));
                    }
            for (KSVGrid* grid : {&g, &F}) {
                grid->cellSize = c.cell;
                grid->invCellSize = 1.0f / c.cell;
                grid->boxMin = c.boxMin;
            }
            const KSVGrid* normalGrid = c.ownGrid ? &F : nullptr;
            Soup s;
            Extract(g, s, nullptr, nullptr, 0.1f, false, true, normalGrid, c.step);
            ASSERT_EQ(s.code, 0);
            const KSVVector3i hi{c.res.x - 3, c.res.y - 3, c.res.z - 3};
            const Model m = Reference(g, KSVVector3i{1, 1, 1}, hi, 0.1f, false, normalGrid ? normalGrid : &g, c.step);
            ASSERT_EQ(size_t(s.count) * 3, m.v.size());
            EXPECT_GT(s.count, 50);
            EXPECT_TRUE(SameBits(s.v, m.v));
            EXPECT_TRUE(SameBits(s.n, m.n));
        }
}

TEST(Polygonize, NormalsMatchTheModelOnNoisyFields)
{
    // Cells of one unit (and of a half) at the origin put the vertices on the
    // grid lines exactly. The normal grids: noise; noise with signed zeros;
    // noise with a NaN and an infinity; steps of the least subnormal, whose
    // blends round to -0. Batched normals at both lane widths.
    struct Case
    {
        int kind;
        float cell;
        float step;
    };
    const Case cases[] = {{0, 1.0f, 0.5f}, {0, 0.5f, 1.0f}, {1, 1.0f, 0.5f}, {2, 1.0f, 0.5f}, {3, 1.0f, 0.5f},
                          {3, 0.5f, 0.25f}};
    const KSVVector3i res{23, 19, 16};
    const float tiny = std::numeric_limits<float>::denorm_min();
    std::mt19937 rng(35);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " cell " << c.cell);
        KSVGrid g, F;
        ASSERT_EQ(g.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
        ASSERT_EQ(F.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
        for (int64_t i = 0; i < g.sliceXY * res.z; ++i) {
            const float v = u(rng);
            Poke(g, i, v);
            float f = u(rng);
            if (c.kind == 1 && (rng() & 3) == 0) f = (rng() & 1) ? -0.0f : 0.0f;
            if (c.kind == 3) f = tiny * static_cast<float>(static_cast<int>(rng() % 5) - 2);
            Poke(F, i, c.kind == 0 ? v : f);
        }
        if (c.kind == 2) {
            Poke(F, 7, 8, 9, std::numeric_limits<float>::quiet_NaN());
            Poke(F, 12, 5, 6, std::numeric_limits<float>::infinity());
        }
        for (KSVGrid* grid : {&g, &F}) {
            grid->cellSize = c.cell;
            grid->invCellSize = 1.0f / c.cell;
            grid->boxMin = {0.0f, 0.0f, 0.0f};
        }
        const Model m = Reference(g, KSVVector3i{1, 1, 1}, KSVVector3i{res.x - 3, res.y - 3, res.z - 3}, 0.1f, false, &F, c.step);
        for (const ksvcpu::Level level : kLaneLevels) {
            SCOPED_TRACE(::testing::Message() << "level " << ksvcpu::LevelName(level));
            const ksvtest::ScopedLevel cap(level);
            Soup s;
            Extract(g, s, nullptr, nullptr, 0.1f, false, true, &F, c.step);
            ASSERT_EQ(s.code, 0);
            ASSERT_EQ(size_t(s.count) * 3, m.v.size());
            EXPECT_GT(s.count, 1000);
            EXPECT_TRUE(SameBits(s.v, m.v));
            EXPECT_TRUE(SameBits(s.n, m.n));
        }
    }
}

TEST(Polygonize, BatchedNormalsMatchTheModelOnAndOffGridLines)
{
    // Noisy fields give many triangles, so normals are worked out in batches
    // eight or four at a time (both lane widths, by the level, where the
    // processor has the eight). Cells of one unit (or a half) at the origin put the vertices on
    // grid lines; other sizes and corners put nearly all of them off the
    // lines, where each lane takes the full trilinear differences (with a
    // step of one cell, from rows read once). Steps reach past the border
    // (those vertices go one by one); a NaN, an
    // infinity or a -0 cell turns the lanes off from where it is read.
    struct Case
    {
        float cell;
        KSVVector3f boxMin;
        float step;
        float bad;  // 1: none
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {1.0f, {0, 0, 0}, 0.5f, 1.0f},          {1.0f / 3.0f, {-3.1f, 0.7f, 11.3f}, 0.5f, 1.0f},
        {0.1f, {1000.25f, -7.0f, 3.3f}, 1.5f, 1.0f}, {0.7f, {5.0f, 5.0f, 5.0f}, -0.75f, 1.0f},
        {2.5f, {-0.001f, 0.002f, 0.0f}, 2.75f, 1.0f}, {0.3f, {1.1f, 2.2f, 3.3f}, 0.5f, nan},
        {0.3f, {1.1f, 2.2f, 3.3f}, 1.0f, inf},     {0.3f, {1.1f, 2.2f, 3.3f}, 0.5f, -0.0f},
        {0.3f, {1.1f, 2.2f, 3.3f}, 1.0f, 1.0f},    {1.0f, {0, 0, 0}, 1.0f, 1.0f},
        {0.05f, {-0.37f, 0.91f, 2.0f}, 1.0f, 1.0f}, {1.0f, {0, 0, 0}, 1.5f, 1.0f},
        {1.0f, {0, 0, 0}, -1.5f, 1.0f},         {0.5f, {0, 0, 0}, 2.75f, 1.0f},
        {1.0f, {0, 0, 0}, 0.5f, -0.0f},         {1.0f, {0, 0, 0}, 0.25f, inf},
    };
    const KSVVector3i res{27, 21, 18};
    std::mt19937 rng(47);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Case& c : cases)
        for (const bool own : {false, true})
            for (const ksvcpu::Level level : kLaneLevels) {
                SCOPED_TRACE(::testing::Message() << "cell " << c.cell << " step " << c.step << " bad " << c.bad
                                                  << " level " << ksvcpu::LevelName(level));
                const ksvtest::ScopedLevel cap(level);
                KSVGrid g, F;
                ASSERT_EQ(g.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
                ASSERT_EQ(F.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
                for (int64_t i = 0; i < g.sliceXY * res.z; ++i) {
                    Poke(g, i, u(rng));
                    Poke(F, i, u(rng));
                }
                if (c.bad != 1.0f)
                    Poke(own ? g : F, static_cast<int>(rng() % res.x), static_cast<int>(rng() % res.y),
                         static_cast<int>(rng() % res.z), c.bad);
                for (KSVGrid* grid : {&g, &F}) {
                    grid->cellSize = c.cell;
                    grid->invCellSize = 1.0f / c.cell;
                    grid->boxMin = c.boxMin;
                }
                const KSVGrid* normalGrid = own ? nullptr : &F;
                Soup s;
                Extract(g, s, nullptr, nullptr, 0.1f, false, true, normalGrid, c.step);
                ASSERT_EQ(s.code, 0);
                const Model m = Reference(g, KSVVector3i{1, 1, 1}, KSVVector3i{res.x - 3, res.y - 3, res.z - 3}, 0.1f,
                                          false, own ? &g : &F, c.step);
                ASSERT_EQ(size_t(s.count) * 3, m.v.size());
                EXPECT_GT(s.count, 1000);
                EXPECT_TRUE(SameBits(s.v, m.v));
                EXPECT_TRUE(SameBits(s.n, m.n));
            }
}

TEST(Polygonize, NormalsMatchTheModelWithOneBadCellAnywhere)
{
    // The fast normal road holds only while the cells its normals read are
    // finite and without -0, and the cells are looked at as the walk goes:
    // one bad cell at a random place (any slice, the border ones too) and
    // steps reaching over several slices.
    const KSVVector3i res{18, 16, 40};
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0f};
    const float steps[] = {0.5f, 1.5f, 2.75f, -1.0f};
    std::mt19937 rng(39);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 12; ++trial) {
        const float cell = bad[trial % 3];
        const float step = steps[trial % 4];
        const int x = static_cast<int>(rng() % res.x), y = static_cast<int>(rng() % res.y),
                  z = static_cast<int>(rng() % res.z);
        SCOPED_TRACE(::testing::Message() << "cell " << cell << " step " << step << " at " << x << " " << y << " " << z);
        KSVGrid g;
        ASSERT_EQ(g.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
        for (int64_t i = 0; i < g.sliceXY * res.z; ++i) Poke(g, i, u(rng));
        Poke(g, x, y, z, cell);
        Soup s;
        Extract(g, s, nullptr, nullptr, 0.1f, false, true, nullptr, step);
        ASSERT_EQ(s.code, 0);
        const Model m = Reference(g, KSVVector3i{1, 1, 1}, KSVVector3i{res.x - 3, res.y - 3, res.z - 3}, 0.1f, false, &g, step);
        ASSERT_EQ(size_t(s.count) * 3, m.v.size());
        EXPECT_TRUE(SameBits(s.v, m.v));
        EXPECT_TRUE(SameBits(s.n, m.n));
    }
}

// A surface in part of a larger grid: the normals' check looks at the cells
// near the cut cubes only, so it must reach every cell the normals read.
// An infinity in a cell that the full road blends at weight 0 but the fast
// road of a vertex on a grid line skips (the next row across the line, at
// the far end of the outermost such vertex's sample) turns the normal into
// NaN; the soup must still match the model, on every axis, both ways.
TEST(Polygonize, NormalsMatchTheModelWithAnInfinityAtTheEdgeOfWhatIsRead)
{
    const float steps[] = {0.5f, 1.5f, 2.75f, -1.0f};
    KSVGrid g;
    SphereField(g, 40, KSVGrid::bitDepth32, {19.3f, 20.1f, 18.7f}, 8.2f);
    g.cellSize = 1.0f;
    g.invCellSize = 1.0f;
    g.boxMin = {0.0f, 0.0f, 0.0f};
    for (const float step : steps)
        for (int a = 0; a < 3; ++a)
            for (const int d : {-1, 1}) {
                SCOPED_TRACE(::testing::Message() << "step " << step << " axis " << a << " way " << d);
                Soup plainSoup;
                Extract(g, plainSoup, nullptr, nullptr, 0.0f, false, true, &g, step);
                ASSERT_EQ(plainSoup.code, 0);
                // The outermost vertex on a grid line along a, that way.
                const int b = (a + 1) % 3, c = (a + 2) % 3;
                float best = 0.0f;
                int at[3] = {-1, -1, -1};
                for (int v = 0; v < plainSoup.count * 3; ++v) {
                    const float q[3] = {plainSoup.v[v].x - 0.5f, plainSoup.v[v].y - 0.5f, plainSoup.v[v].z - 0.5f};
                    if (q[b] != std::floor(q[b]) || q[c] != std::floor(q[c]) || q[a] == std::floor(q[a])) continue;
                    if (at[0] >= 0 && !(d * q[a] > d * best)) continue;
                    best = q[a];
                    const float h = std::fabs(step);
                    at[a] = d > 0 ? static_cast<int>(std::floor(q[a] + h)) + 1 : static_cast<int>(std::floor(q[a] - h));
                    at[b] = static_cast<int>(q[b]) + 1;
                    at[c] = static_cast<int>(q[c]);
                }
                ASSERT_GE(at[0], 0);
                KSVGrid F;
                ASSERT_EQ(F.Set(g.resolution, KSVGrid::bitDepth32, nullptr, false, false), 0);
                for (int64_t i = 0; i < g.cellCount; ++i) Poke(F, i, At(g, i));
                F.cellSize = g.cellSize;
                F.invCellSize = g.invCellSize;
                F.boxMin = g.boxMin;
                Poke(F, at[0], at[1], at[2], std::numeric_limits<float>::infinity());
                Soup s;
                Extract(g, s, nullptr, nullptr, 0.0f, false, true, &F, step);
                ASSERT_EQ(s.code, 0);
                const KSVVector3i& r = g.resolution;
                const Model m = Reference(g, KSVVector3i{1, 1, 1}, KSVVector3i{r.x - 3, r.y - 3, r.z - 3}, 0.0f, false, &F,
                                          step);
                ASSERT_EQ(size_t(s.count) * 3, m.v.size());
                EXPECT_TRUE(SameBits(s.v, m.v));
                EXPECT_TRUE(SameBits(s.n, m.n));
            }
}

// A normal grid made only when the cubes are counted, and only within
// |step| + 2 cells of the cubes the call reports as cut (NaN everywhere
// else), gives the soup of the whole normal grid bit for bit: blobs in part
// of the grid at odd placements, steps across and against the axes, both
// ways of cutting, sub-regions. The cubes with triangles lie in the
// reported box; no cut cube reports an empty one; a code from the hook ends
// the call with nothing handed out.
TEST(Polygonize, NormalGridMadeWhenCountedNearTheCutCubesOnly)
{
    struct Made
    {
        const KSVGrid* from;
        KSVGrid* into;
        float step;
        KSVVector3i lo{0, 0, 0}, hi{-1, -1, -1};
        int calls = 0, code = 0;
    };
    auto ready = [](void* user, const KSVVector3i& lo, const KSVVector3i& hi) {
        Made& m = *static_cast<Made*>(user);
        ++m.calls;
        m.lo = lo;
        m.hi = hi;
        if (m.code || hi.x < lo.x) return m.code;
        const int g = static_cast<int>(std::ceil(std::fabs(m.step))) + 2;
        const KSVVector3i& r = m.into->resolution;
        for (int z = std::max(lo.z - g, 0); z <= std::min(hi.z + g, r.z - 1); ++z)
            for (int y = std::max(lo.y - g, 0); y <= std::min(hi.y + g, r.y - 1); ++y)
                for (int x = std::max(lo.x - g, 0); x <= std::min(hi.x + g, r.x - 1); ++x)
                    Poke(*m.into, x, y, z, At(*m.from, x, y, z));
        return 0;
    };
    const float steps[] = {1.0f, 0.5f, 1.75f, 3.0f, -0.75f};
    std::mt19937 rng(57);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        const KSVVector3i res{16 + int(rng() % 20), 16 + int(rng() % 20), 16 + int(rng() % 20)};
        const float step = steps[trial % 5];
        const bool tetra = trial % 4 == 3;
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << res.x << "x" << res.y << "x" << res.z);
        KSVGrid g, F, G, counts;
        ASSERT_EQ(g.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
        ASSERT_EQ(F.Set(res, KSVGrid::bitDepth32, nullptr, false, false), 0);
        FillConstant(G, res, KSVGrid::bitDepth32, std::numeric_limits<float>::quiet_NaN());
        // A blob of radius 3..7 cells somewhere, the normal field a smoothed
        // version of it with ripples.
        const KSVVector3f c{3.0f + u(rng) * (res.x - 6), 3.0f + u(rng) * (res.y - 6), 3.0f + u(rng) * (res.z - 6)};
        const float r = 3.0f + 4.0f * u(rng);
        for (int k = 0; k < res.z; ++k)
            for (int j = 0; j < res.y; ++j)
                for (int i = 0; i < res.x; ++i) {
                    const KSVVector3f d{i - c.x, j - c.y, k - c.z};
                    const float v = d.Length() - r + 0.3f * std::sin(1.7f * i + 0.9f * j);
                    Poke(g, i, j, k, v);
                    Poke(F, i, j, k, 0.5f * v + 0.05f * std::cos(0.6f * k + 1.3f * i));
                }
        const float cell = trial % 2 ? 1.0f / 3.0f : 1.0f;
        for (KSVGrid* grid : {&g, &F, &G}) {
            grid->cellSize = cell;
            grid->invCellSize = 1.0f / cell;
            grid->boxMin = trial % 3 ? KSVVector3f{-4.3f, 11.1f, 0.7f} : KSVVector3f{0.0f, 0.0f, 0.0f};
        }
        const KSVVector3i lo{1 + trial % 3, 2, 1}, hi{res.x - 3, res.y - 3 - trial % 4, res.z - 3};
        Soup whole, made;
        whole.code = g.Polygonize(&lo, &hi, 0.0f, step, &F, &whole.v, &whole.n, &whole.count, nullptr, whole.mem,
                                  tetra);
        Made m{&F, &G, step};
        made.code = g.Polygonize(&lo, &hi, 0.0f, step, &G, &made.v, &made.n, &made.count, &counts, made.mem, tetra,
                                 ready, &m);
        ASSERT_EQ(whole.code, 0);
        ASSERT_EQ(made.code, 0);
        EXPECT_EQ(m.calls, 1);
        ASSERT_EQ(made.count, whole.count);
        EXPECT_GT(whole.count, 20);
        const size_t bytes = size_t(whole.count) * 3 * sizeof(KSVVector3f);
        EXPECT_EQ(std::memcmp(made.v, whole.v, bytes), 0);
        EXPECT_EQ(std::memcmp(made.n, whole.n, bytes), 0);
        int outside = 0;
        for (int k = lo.z; k <= hi.z; ++k)
            for (int j = lo.y; j <= hi.y; ++j)
                for (int i = lo.x; i <= hi.x; ++i)
                    if (At(counts, i - lo.x, j - lo.y, k - lo.z) != 0.0f)
                        outside += i < m.lo.x || i > m.hi.x || j < m.lo.y || j > m.hi.y || k < m.lo.z || k > m.hi.z;
        EXPECT_EQ(outside, 0);
    }
    // Nothing cut: an empty box; the count alone: no call; a code: nothing left.
    KSVGrid flat;
    FillConstant(flat, {12, 12, 12}, KSVGrid::bitDepth32, 1.0f);
    Made none{&flat, &flat, 1.0f};
    Soup s;
    s.code = flat.Polygonize(nullptr, nullptr, 0.0f, 1.0f, nullptr, &s.v, &s.n, &s.count, nullptr, s.mem, false,
                             ready, &none);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(none.calls, 1);
    EXPECT_LT(none.hi.x, none.lo.x);
    KSVGrid ball, normal;
    SphereField(ball, 14, KSVGrid::bitDepth32, {7.0f, 7.0f, 7.0f}, 4.0f);
    FillConstant(normal, {14, 14, 14}, KSVGrid::bitDepth32, 0.0f);
    Made counted{&ball, &normal, 1.0f};
    int count = -1;
    EXPECT_EQ(ball.Polygonize(nullptr, nullptr, 0.0f, 1.0f, &normal, nullptr, nullptr, &count, nullptr, s.mem, false,
                              ready, &counted),
              0);
    EXPECT_GT(count, 0);
    EXPECT_EQ(counted.calls, 0);
    Made refused{&ball, &normal, 1.0f};
    refused.code = ksverr::kMemory;
    Soup r;
    r.code = ball.Polygonize(nullptr, nullptr, 0.0f, 1.0f, &normal, &r.v, &r.n, &r.count, nullptr, r.mem, false, ready,
                             &refused);
    EXPECT_EQ(r.code, ksverr::kMemory);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.v, nullptr);
    EXPECT_EQ(r.n, nullptr);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_GE(refused.hi.x, refused.lo.x);
}
