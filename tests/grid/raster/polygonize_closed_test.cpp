// Surfaces from the extraction close: every side of every triangle is run
// once each way by exactly two triangles, on both roads, for every cube
// configuration and for random fields that are outside at their borders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <random>
#include <vector>

#include "grid/grid_util.h"
#include "ksvlib/grid/raster/KSVPolygonise.h"

using namespace gridtest;

namespace {

struct Surface
{
    KSVMemory mem;
    KSVVector3f* v = nullptr;
    int count = 0;
    int code = -1;
    ~Surface() { ksvmem::Free(mem, v); }
};

void Extract(const KSVGrid& g, float iso, bool tetra, Surface& s)
{
    s.code = g.Polygonize(nullptr, nullptr, iso, 0.5f, nullptr, &s.v, nullptr, &s.count, nullptr, s.mem, tetra);
}

// What is wrong with a soup as a closed, consistently facing surface: sides
// of the triangles that keep three vertices that are not run once each way,
// the triangles that collapse, and the sign of the enclosed volume. Vertices are welded when they lie within `weld` of
// each other (the same crossing worked out from two cubes may differ in the
// last bits); distinct crossings of these fields lie much farther apart.
struct Verdict
{
    int openSides = 0;
    int collapsed = 0;
    double volume = 0;
};

Verdict Inspect(const KSVVector3f* v, int count, float weld)
{
    // Buckets of `weld` on each axis, a key of 21 bits per axis; a point
    // looks for its twin in the 27 buckets around its own.
    auto key = [](long x, long y, long z) {
        return uint64_t(x & 0x1FFFFF) | uint64_t(y & 0x1FFFFF) << 21 | uint64_t(z & 0x1FFFFF) << 42;
    };
    std::unordered_map<uint64_t, std::vector<int>> buckets;
    std::vector<int> id(size_t(count) * 3);
    std::vector<int> first;  // the first vertex of each welded point
    for (size_t q = 0; q < id.size(); ++q) {
        const KSVVector3f& p = v[q];
        const long x = std::lround(p.x / weld), y = std::lround(p.y / weld), z = std::lround(p.z / weld);
        int found = -1;
        for (long dz = -1; dz <= 1 && found < 0; ++dz)
            for (long dy = -1; dy <= 1 && found < 0; ++dy)
                for (long dx = -1; dx <= 1 && found < 0; ++dx) {
                    const auto it = buckets.find(key(x + dx, y + dy, z + dz));
                    if (it == buckets.end()) continue;
                    for (int w : it->second)
                        if ((v[first[w]] - p).Length() <= weld) found = w;
                }
        if (found < 0) {
            found = int(first.size());
            first.push_back(int(q));
            buckets[key(x, y, z)].push_back(found);
        }
        id[q] = found;
    }
    Verdict r;
    std::unordered_map<uint64_t, int> sides;
    auto side = [](int a, int b) { return uint64_t(uint32_t(a)) << 32 | uint32_t(b); };
    for (int t = 0; t < count; ++t) {
        const int a = id[3 * t], b = id[3 * t + 1], c = id[3 * t + 2];
        if (a == b || b == c || c == a) {  // runs its sides both ways itself
            ++r.collapsed;
            continue;
        }
        ++sides[side(a, b)];
        ++sides[side(b, c)];
        ++sides[side(c, a)];
        const KSVVector3f &A = v[3 * t], &B = v[3 * t + 1], &C = v[3 * t + 2];
        r.volume += double(A.Dot(B.Cross(C))) / 6.0;
    }
    for (const auto& s : sides) {
        const auto back = sides.find(s.first >> 32 | s.first << 32);
        if (s.second != 1 || back == sides.end() || back->second != 1) ++r.openSides;
    }
    return r;
}

void Place(KSVGrid& g, float cellSize, KSVVector3f boxMin)
{
    g.cellSize = cellSize;
    g.invCellSize = 1.0f / cellSize;
    g.boxMin = boxMin;
    g.boxMax = boxMin + KSVVector3f{float(g.resolution.x), float(g.resolution.y), float(g.resolution.z)} * cellSize;
}

}  // namespace

TEST(PolygonizeClosed, EveryOneCubeConfigurationInALargerGrid)
{
    // Corner c of the cube at cells (2..3)^3 is inside (0) when bit c of the
    // configuration is set; every other cell is outside (1). The surface
    // wraps the inside corners and faces them, so its volume is negative.
    for (bool tetra : {false, true})
        for (int config = 1; config < 255; ++config) {
            KSVGrid g;
            FillConstant(g, KSVVector3i{6, 7, 6}, KSVGrid::bitDepth32, 1.0f);
            for (int c = 0; c < 8; ++c) {
                const int dx = (c == 1 || c == 2 || c == 5 || c == 6), dy = (c == 2 || c == 3 || c == 6 || c == 7);
                if (config >> c & 1) Poke(g, 2 + dx, 2 + dy, 2 + (c >= 4), 0.0f);
            }
            Place(g, 0.75f, {-2.0f, 0.5f, 1.25f});
            Surface s;
            Extract(g, 0.5f, tetra, s);
            ASSERT_EQ(s.code, 0);
            ASSERT_GT(s.count, 0);
            const Verdict r = Inspect(s.v, s.count, 1e-4f);
            EXPECT_EQ(r.openSides, 0) << "config " << config << " tetra " << tetra;
            EXPECT_EQ(r.collapsed, 0) << "config " << config << " tetra " << tetra;
            EXPECT_LT(r.volume, 0.0) << "config " << config << " tetra " << tetra;
        }
}

TEST(PolygonizeClosed, RandomFieldsOutsideAtTheirBorders)
{
    // Values stay at least 0.001 from the iso value, so no crossing snaps to
    // a corner and distinct crossings never weld. The two outer layers are
    // outside: the walk reads cells 1..res-2, so layer 1 closes the surface.
    const struct
    {
        KSVVector3i res;
        Depth depth;
        float cellSize;
    } cases[] = {{{24, 24, 24}, KSVGrid::bitDepth32, 1.0f},
                 {{19, 9, 70}, KSVGrid::bitDepth32, 0.37f},
                 {{17, 16, 15}, KSVGrid::bitDepth16, 0.5f},
                 {{13, 21, 11}, KSVGrid::bitDepth8, 2.0f}};
    unsigned seed = 11;
    for (const auto& c : cases)
        for (bool tetra : {false, true})
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(::testing::Message() << c.res.x << " depth " << c.depth << " tetra " << tetra);
                KSVGrid g;
                ASSERT_EQ(g.Set(c.res, c.depth, nullptr, false, false), 0);
                std::mt19937 rng(seed++);
                std::uniform_real_distribution<float> u(0.001f, 0.5f);
                std::bernoulli_distribution inside(round ? 0.3 : 0.55);
                for (int k = 0; k < c.res.z; ++k)
                    for (int j = 0; j < c.res.y; ++j)
                        for (int i = 0; i < c.res.x; ++i) {
                            const bool border = i < 2 || j < 2 || k < 2 || i >= c.res.x - 2 || j >= c.res.y - 2 ||
                                                k >= c.res.z - 2;
                            const bool in = !border && inside(rng);
                            const float d = c.depth == 1 ? float(1 + rng() % 100) : u(rng);
                            Poke(g, i, j, k, in ? 0.5f - d : 0.5f + d);
                        }
                Place(g, c.cellSize, {-3.0f, 1.5f, 0.25f});
                Surface s;
                Extract(g, 0.5f, tetra, s);
                ASSERT_EQ(s.code, 0);
                ASSERT_GT(s.count, 100);
                const Verdict r = Inspect(s.v, s.count, 1e-4f * c.cellSize);
                EXPECT_EQ(r.openSides, 0);
                EXPECT_EQ(r.collapsed, 0);
                EXPECT_LT(r.volume, 0.0);
            }
}

TEST(PolygonizeClosed, FieldsWithinTheSnapDistanceOfTheIsoValue)
{
    // A sphere's distance field scaled down until neighbouring cells near the
    // surface both lie within 1e-5 of the iso value, where the crossing snaps
    // to a corner: the cubes on either side of an edge must snap it to the
    // same corner. Collapsed triangles are expected there; holes are not.
    for (float scale : {1e-4f, 1e-5f, 1e-6f})
        for (bool tetra : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "scale " << scale << " tetra " << tetra);
            KSVGrid g;
            const int res = 20;
            ASSERT_EQ(g.Set(KSVVector3i{res, res, res}, KSVGrid::bitDepth32, nullptr, false, false), 0);
            for (int k = 0; k < res; ++k)
                for (int j = 0; j < res; ++j)
                    for (int i = 0; i < res; ++i) {
                        const KSVVector3f d = KSVVector3f{i + 0.5f, j + 0.5f, k + 0.5f} - KSVVector3f{10.1f, 9.8f, 10.3f};
                        Poke(g, i, j, k, scale * (d.Length() - 6.3f));
                    }
            Surface s;
            Extract(g, 0.0f, tetra, s);
            ASSERT_EQ(s.code, 0);
            ASSERT_GT(s.count, 1000);
            const Verdict r = Inspect(s.v, s.count, 1e-5f);
            EXPECT_EQ(r.openSides, 0);
            EXPECT_LT(r.volume, -0.5 * 4.18879 * 6.3 * 6.3 * 6.3);
        }
}
