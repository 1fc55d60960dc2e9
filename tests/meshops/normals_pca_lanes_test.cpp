// The lane walk of the normals by principal components against the walk of
// one centre at a time: the same records, bit for bit, for every centre.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Lanes.h"
#include "meshops/ops_util.h"
#include "support/scoped.h"

namespace {

// Some adjacency entries of the wavy grid made out of range (negative or
// past the last vertex), some replaced by a repeat of another entry, and a
// few lists' counts set to zero or below: the walks skip what is out of
// range and treat a repeat as seen.
void SpoilAdjacency(KSVGeometry& g, unsigned seed)
{
    ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 99);
    const int V = g.numVert;
    for (int v = 0; v < V; ++v) {
        int* const list = g.dynVertAdjVertArr[v];
        const int n = g.dynVertAdjVertNum[v];
        for (int j = 0; j < n; ++j) {
            const int p = pick(rng);
            if (p < 4) list[j] = -1 - p;
            else if (p < 8) list[j] = V + p - 4;
            else if (p < 11 && j > 0) list[j] = list[j - 1];
        }
        const int p = pick(rng);
        if (p < 2) g.dynVertAdjVertNum[v] = -p;
    }
}

// Centres of each run [first, last) walked by K lanes, the same lanes for
// all runs, each centre compared with GatherStamped as it is handed over;
// false (with a message) at the first difference. `wide`: the lanes step in
// AVX2's instructions where the level has them; else the level is capped
// below AVX2 for the walk.
template <int K>
testing::AssertionResult LanesMatch(KSVGeometry& g, const ksvpca::WalkGraph& graph, int capacity, float r2,
                                    const std::vector<std::pair<int, int>>& runs, bool wide = false)
{
    const ksvtest::ScopedLevel level(wide ? ksvcpu::kAvx512 : ksvcpu::kAvx);
    ksvpca::LaneWalk<K> lanes(g.memory, graph, capacity, r2);
    const int buffers = 2 * K;
    std::vector<KSVGeometry::pcaNrm_record> records(capacity), out(size_t(buffers) * lanes.Slots());
    std::vector<const int*> stackNext(capacity + 1), stackEnd(capacity + 1);
    std::vector<int> stamps(g.numVert, 0);
    KSVGeometry::pcaNrm_neighbors s{};
    s.records = records.data();
    s.capacity = capacity;
    s.radiusSq = r2;
    s.stackNext = stackNext.data();
    s.stackEnd = stackEnd.data();
    if (!lanes.Allocated()) return testing::AssertionFailure() << "allocation";
    testing::AssertionResult result = testing::AssertionSuccess();
    for (const auto& [first, last] : runs) {
        // Each centre may be stamped once per stamp array.
        stamps.assign(g.numVert, 0);
        int expect = first;
        lanes.Run(g.vertPos, first, last, out.data(), buffers,
                  [&](int v, const KSVGeometry::pcaNrm_record* r, int count) {
                      if (!result) return;
                      if (v != expect++) {
                          result = testing::AssertionFailure() << "centre " << v << " out of order";
                          return;
                      }
                      ksvpca::GatherStamped(g, s, stamps.data(), v);
                      if (count != s.numRecords) {
                          result = testing::AssertionFailure()
                                   << "centre " << v << ": " << count << " records, not " << s.numRecords;
                          return;
                      }
                      for (int i = 0; i < count; ++i)
                          if (r[i].vertex != records[i].vertex ||
                              std::memcmp(r[i].offset, records[i].offset, sizeof(r[i].offset)) != 0 ||
                              std::memcmp(&r[i].distance, &records[i].distance, sizeof(float)) != 0) {
                              result = testing::AssertionFailure() << "centre " << v << " record " << i;
                              return;
                          }
                  });
        if (!result) break;
        if (expect != last) return testing::AssertionFailure() << "centres missing";
    }
    return result;
}

// Every centre, on grids in their own order and renumbered at random, with
// spoilt adjacency or without, for radii from a ring to most of the grid and
// capacities that cut the walks short (1 and 2 included), the centres
// handed to the lanes in runs of many lengths (shorter than the lanes too).
TEST(NormalsViaPCALanes, RecordsAreThoseOfTheOneCentreWalk)
{
    struct Case
    {
        float radius;
        int capacity;
    } cases[] = {{0.6f, 1000}, {1.7f, 1000}, {3.2f, 1000}, {3.2f, 9}, {2.5f, 1}, {2.5f, 2}, {6.0f, 40}, {30.0f, 300}};
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        KSVGeometry grid, g;
        opsfix::WavyGrid(grid, 20, seed);
        if (seed % 2 == 0) {
            g.Set(grid, nullptr, false);
        } else {
            // Vertices in random order: neighbours meet in no regular order.
            std::vector<int> order(grid.numVert);
            for (int v = 0; v < grid.numVert; ++v) order[v] = v;
            std::shuffle(order.begin(), order.end(), std::mt19937(seed));
            std::vector<KSVVector3f> pos(grid.numVert);
            for (int v = 0; v < grid.numVert; ++v) pos[order[v]] = grid.vertPos[v];
            std::vector<opsfix::Poly> polys;
            for (int p = 0, k = 0; p < grid.numPoly; ++p) {
                opsfix::Poly poly;
                for (int c = 0; c < grid.polyNumNodes[p]; ++c) poly.push_back(order[grid.polyVInd[k++]]);
                polys.push_back(poly);
            }
            opsfix::Build(g, pos, polys);
        }
        ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
        if (seed >= 3) SpoilAdjacency(g, seed);
        ksvpca::WalkGraph graph(g.memory), teamGraph(g.memory);
        ASSERT_TRUE(graph.Build(g));
        // A team builds the same copy.
        ASSERT_TRUE(teamGraph.Build(g, 4));
        ASSERT_EQ(graph.idle, teamGraph.idle);
        EXPECT_EQ(std::memcmp(graph.nodes, teamGraph.nodes, sizeof(ksvpca::WalkNode) * (g.numVert + 1)), 0);
        EXPECT_EQ(std::memcmp(graph.entries, teamGraph.entries, sizeof(int) * (graph.idle + 1)), 0);
        // Runs of 1, 2, 3, ... centres, then the rest.
        std::vector<std::pair<int, int>> runs;
        for (int first = 0, len = 1; first < g.numVert; first += len++)
            runs.push_back({first, std::min(g.numVert, first + len)});
        for (const Case& k : cases)
            for (bool wide : {false, true}) {
                const int cap = std::min(k.capacity, g.numVert);
                EXPECT_TRUE(LanesMatch<4>(g, graph, cap, k.radius * k.radius, runs, wide))
                    << "seed " << seed << " radius " << k.radius << " capacity " << k.capacity << " wide " << wide;
                EXPECT_TRUE(LanesMatch<8>(g, graph, cap, k.radius * k.radius, {{0, g.numVert}}, wide))
                    << "seed " << seed << " radius " << k.radius << " capacity " << k.capacity << " wide " << wide;
            }
    }
}

// A list whose last entry is out of range, at the end of a block of the
// team's fill: the team's copy is the calling thread's, whichever block is
// filled first (nothing lands in the next block's first list).
TEST(NormalsViaPCALanes, TeamCopyKeepsListsAfterOutOfRangeLastEntries)
{
    KSVGeometry g;
    opsfix::WavyGrid(g, 200, 1u);
    ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
    const int V = g.numVert;
    ASSERT_GT(V, 2 * 16384);
    for (int v = 16383, k = 0; v < V; v += 16384, ++k) {
        const int n = g.dynVertAdjVertNum[v];
        ASSERT_GT(n, 1);
        g.dynVertAdjVertArr[v][n - 1] = k % 2 ? -3 : V + 5;
    }
    ksvpca::WalkGraph graph(g.memory);
    ASSERT_TRUE(graph.Build(g));
    for (int round = 0; round < 8; ++round) {
        ksvpca::WalkGraph teamGraph(g.memory);
        ASSERT_TRUE(teamGraph.Build(g, 4));
        ASSERT_EQ(graph.idle, teamGraph.idle);
        ASSERT_EQ(std::memcmp(graph.entries, teamGraph.entries, sizeof(int) * (graph.idle + 1)), 0) << "round " << round;
    }
}

// Neighbours exactly on the radius lie outside, and one whose distance is
// not a number lies inside (the ball holds what is not at or beyond its
// radius): a flat grid of whole coordinates, with one vertex not a number
// and one at infinity, for squared radii that many distances meet exactly.
TEST(NormalsViaPCALanes, RadiusTiesAndNonNumbersAsTheOneCentreWalk)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    const int n = 9;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) pos.push_back({float(x), float(y), 0.0f});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x;
            polys.push_back({a, a + 1, a + n + 2, a + n + 1});
        }
    pos[23].z = nan;
    pos[67].x = inf;
    KSVGeometry g;
    opsfix::Build(g, pos, polys);
    ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
    ksvpca::WalkGraph graph(g.memory);
    ASSERT_TRUE(graph.Build(g));
    // The ball of squared radius infinity does not hold the vertex at
    // infinity: its distances are infinite too.
    for (float r2 : {1.0f, 2.0f, 4.0f, 5.0f, 8.0f, 9.0f, inf})
        for (bool wide : {false, true}) {
            EXPECT_TRUE(LanesMatch<4>(g, graph, g.numVert, r2, {{0, g.numVert}}, wide))
                << "squared radius " << r2 << " wide " << wide;
            EXPECT_TRUE(LanesMatch<8>(g, graph, 7, r2, {{0, g.numVert}}, wide))
                << "squared radius " << r2 << " wide " << wide;
        }
}

// A ball that holds the whole mesh records every vertex a walk reaches, and
// the lanes then choose their steps without the distances: the same records
// as the one-centre walk, far from the origin too (where the offsets round)
// and with a coordinate that is not a number (whose distances the walks
// count inside), for squared radii just past the mesh's reach, far past it
// and infinite; just below it (where the corners of the mesh lie outside)
// and on a mesh with a point at infinity the steps keep the distance test.
TEST(NormalsViaPCALanes, BallHoldingTheMeshGivesTheOneCentreRecords)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (int variant = 0; variant < 3; ++variant) {
        const float shift = variant == 1 ? 3e4f : 0.0f;
        KSVGeometry g;
        opsfix::WavyGrid(g, 16, 5u);
        for (int v = 0; v < g.numVert; ++v) g.vertPos[v] = g.vertPos[v] + KSVVector3f{shift, -shift, 0.5f * shift};
        if (variant == 2) g.vertPos[40].z = std::numeric_limits<float>::quiet_NaN();
        ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
        ksvpca::WalkGraph graph(g.memory);
        ASSERT_TRUE(graph.Build(g));
        // The largest squared distance between two vertices, as a walk
        // works it out.
        float reach = 0.0f;
        for (int a = 0; a < g.numVert; ++a)
            for (int b = 0; b < g.numVert; ++b) {
                const KSVVector3f o = g.vertPos[b] - g.vertPos[a];
                reach = std::max(reach, o.x * o.x + o.y * o.y + o.z * o.z);
            }
        ASSERT_GE(graph.reachSq, reach);
        ASSERT_LT(graph.reachSq, 1.1 * reach);
        const float past = static_cast<float>(1.01 * graph.reachSq);
        struct Case
        {
            float r2;
            bool everyInside;
        } cases[] = {{0.99f * reach, false}, {past, true}, {1e30f, true}, {FLT_MAX, true}, {inf, true}};
        for (const Case& k : cases)
            for (int cap : {g.numVert, 37}) {
                ksvpca::LaneWalk<4> lanes(g.memory, graph, cap, k.r2);
                EXPECT_EQ(lanes.EveryInside(), k.everyInside) << k.r2;
                for (bool wide : {false, true}) {
                    EXPECT_TRUE(LanesMatch<4>(g, graph, cap, k.r2, {{0, 50}, {100, g.numVert}}, wide))
                        << "variant " << variant << " squared radius " << k.r2 << " capacity " << cap << " wide " << wide;
                    EXPECT_TRUE(LanesMatch<8>(g, graph, cap, k.r2, {{0, g.numVert}}, wide))
                        << "variant " << variant << " squared radius " << k.r2 << " capacity " << cap << " wide " << wide;
                }
            }
    }
}

// A lane's 16-bit mark runs round after 65535 centres, and its column of
// marks is cleared: a grid's centres walked once, then a lone triangle's
// many times, then the grid's again.
TEST(NormalsViaPCALanes, MarksThatRunRoundAreCleared)
{
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    for (int y = 0; y <= 4; ++y)
        for (int x = 0; x <= 4; ++x) pos.push_back({float(x), float(y), 0.1f * float((x * y) % 3)});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) polys.push_back({y * 5 + x, y * 5 + x + 1, y * 5 + x + 6, y * 5 + x + 5});
    pos.insert(pos.end(), {{100, 0, 0}, {101, 0, 0}, {100, 1, 0}});
    polys.push_back({25, 26, 27});
    KSVGeometry g;
    opsfix::Build(g, pos, polys);
    ASSERT_NE(g._DynGetVertAdjVertArr(), nullptr);
    ksvpca::WalkGraph graph(g.memory);
    ASSERT_TRUE(graph.Build(g));
    // Four grid centres start one lane each (mark 1), and each triangle run
    // starts lanes 0-2 once: lane 0's mark is 1 again for the same grid
    // centre, whose neighbours still hold the 1 of its first walk.
    std::vector<std::pair<int, int>> runs{{0, 4}};
    runs.insert(runs.end(), 65534, {25, 28});
    runs.push_back({0, 4});
    for (bool wide : {false, true}) EXPECT_TRUE(LanesMatch<4>(g, graph, g.numVert, 3.0f * 3.0f, runs, wide)) << wide;
}

}  // namespace
