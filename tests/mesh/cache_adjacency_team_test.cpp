// The vertex -> polygon lists built on the team: every list holds the same
// polygons in the same order as on one thread and as a plain walk of the
// corners, on meshes in and out of vertex order, with bad and repeated
// corners, hubs, and polygons appended at the end that reach anywhere.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "mesh_fixtures.h"

namespace {

struct Mesh {
    std::vector<KSVVector3f> pos;
    std::vector<int> counts, idx;
};

// A grid of quads and triangles in vertex order; `shuffle` deals the
// polygons out of order, `tail` appends triangles over random vertices;
// `bad` mixes in corners naming no vertex and vertices used twice;
// `scatter` swaps about one vertex in that many with one anywhere (as a weld
// joins pieces made apart), which leaves most polygons near their vertices
// but few blocks of polygons within a narrow range of vertices.
Mesh RandomMesh(unsigned seed, int n, bool shuffle, int tail, bool bad = true, int scatter = 0)
{
    std::mt19937 rng(seed);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Mesh m;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) m.pos.push_back({float(x), float(y), 0.0f});
    const int V = static_cast<int>(m.pos.size());
    std::vector<std::vector<int>> polys;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            const int r = uni(0, 99);
            if (r < 40 || (!bad && r >= 94)) {
                polys.push_back({a, b, c, d});
            } else if (r < 94) {
                polys.push_back({a, b, c});
                polys.push_back({a, c, d});
            } else if (r < 96) {
                polys.push_back({a, uni(0, 1) ? -7 : V + uni(0, 5), c});  // a corner naming no vertex
            } else if (r < 98) {
                polys.push_back({a, b, a, d});  // a vertex used twice
            } else {
                polys.push_back({V + 1, -1, V + 3});  // no valid corner at all
            }
        }
    if (shuffle) std::shuffle(polys.begin(), polys.end(), rng);
    auto triangle = [&](int a) {
        int b, c;
        do {
            b = uni(0, V - 1);
            c = uni(0, V - 1);
        } while (!bad && (a == b || b == c || a == c));
        polys.push_back({a, b, c});
    };
    for (int k = 0; k < tail; ++k) triangle(uni(0, V - 1));
    const int hub = uni(0, V - 1);
    for (int k = 0; k < 60; ++k) triangle(hub);
    if (scatter > 0) {
        std::vector<int> label(V);
        for (int v = 0; v < V; ++v) label[v] = v;
        for (int v = 0; v < V; ++v)
            if (uni(0, scatter - 1) == 0) std::swap(label[v], label[uni(0, V - 1)]);
        std::vector<KSVVector3f> moved(V);
        for (int v = 0; v < V; ++v) moved[label[v]] = m.pos[v];
        m.pos = moved;
        for (std::vector<int>& p : polys)
            for (int& v : p)
                if (v >= 0 && v < V) v = label[v];
    }
    for (const std::vector<int>& p : polys) {
        m.counts.push_back(static_cast<int>(p.size()));
        m.idx.insert(m.idx.end(), p.begin(), p.end());
    }
    return m;
}

TEST(MeshCacheAdjacency, TeamListsPolygonsAsOneThreadAndPlainWalk)
{
    const ksvtest::SmallTeamGrain grain;
    const int kept = omp_get_max_threads();
    struct Case {
        unsigned seed;
        int n;
        bool shuffle;
        int tail;
    };
    const Case cases[] = {{1, 60, false, 0}, {2, 45, false, 40}, {3, 50, true, 0}, {4, 9, false, 3}, {5, 70, false, 400}};
    for (const Case& c : cases) {
        const Mesh m = RandomMesh(c.seed, c.n, c.shuffle, c.tail);
        const int V = static_cast<int>(m.pos.size());
        // The plain walk: polygons in order, each valid corner listed.
        std::vector<std::vector<int>> want(V);
        for (size_t p = 0, at = 0; p < m.counts.size(); at += m.counts[p++])
            for (int k = 0; k < m.counts[p]; ++k) {
                const int v = m.idx[at + k];
                if (v >= 0 && v < V) want[v].push_back(static_cast<int>(p));
            }
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "seed " << c.seed << " threads " << threads);
            omp_set_num_threads(threads);
            KSVGeometry g;
            ksvtest::SetMesh(g, m.pos, m.counts, m.idx);
            g.threading = threads > 1 ? ksv_threadingMulti : ksv_threadingSingle;
            int** lists = g._DynGetVertAdjPolyArr();
            const int* num = g._DynGetVertAdjPolyNum();
            ASSERT_TRUE(lists && num);
            for (int v = 0; v < V; ++v) {
                ASSERT_EQ(std::vector<int>(lists[v], lists[v] + num[v]), want[v]) << v;
                if (v + 1 < V) {
                    ASSERT_EQ(lists[v] + num[v], lists[v + 1]) << v;  // packed in vertex order
                }
            }
        }
    }
    omp_set_num_threads(kept);
}

// The vertex adjacency on the team, placed by blocks of polygons (or, out of
// vertex order, by owners of vertex ranges): the same lists as on one
// thread and as a plain walk, and the operations that read the edge census taken along give the
// same meshes.
TEST(MeshCacheAdjacency, TeamNeighboursAndCensusAsOneThread)
{
    const ksvtest::SmallTeamGrain grain;
    const int kept = omp_get_max_threads();
    struct Case {
        unsigned seed;
        int n;
        bool shuffle;
        int tail;
        bool bad;
        int scatter;
    };
    const Case cases[] = {{11, 60, false, 0, true, 0},   {12, 45, false, 40, true, 0}, {13, 50, true, 0, true, 0},
                          {14, 60, false, 30, false, 0}, {15, 9, false, 3, false, 0},  {16, 50, true, 10, false, 0},
                          {17, 90, false, 0, false, 500}, {18, 90, false, 20, true, 300}};
    for (const Case& c : cases) {
        const Mesh m = RandomMesh(c.seed, c.n, c.shuffle, c.tail, c.bad, c.scatter);
        const int V = static_cast<int>(m.pos.size());
        // The plain walk: each valid corner offers its next, then its
        // previous corner, and each list keeps the first offer of each.
        std::vector<std::vector<int>> want(V);
        for (size_t p = 0, at = 0; p < m.counts.size(); at += m.counts[p++]) {
            const int c = m.counts[p];
            for (int k = 0; k < c; ++k) {
                const int v = m.idx[at + k];
                if (v < 0 || v >= V) continue;
                for (const int u : {m.idx[at + (k + 1) % c], m.idx[at + (k + c - 1) % c]})
                    if (u >= 0 && u < V && std::find(want[v].begin(), want[v].end(), u) == want[v].end())
                        want[v].push_back(u);
            }
        }
        KSVGeometry one;
        ksvtest::SetMesh(one, m.pos, m.counts, m.idx);
        ASSERT_NE(one._DynGetVertAdjVertArr(), nullptr);
        for (int v = 0; v < V; ++v)
            ASSERT_EQ(std::vector<int>(one.dynVertAdjVertArr[v], one.dynVertAdjVertArr[v] + one.dynVertAdjVertNum[v]),
                      want[v])
                << v;
        // Packed one after another in vertex order from the storage's start.
        ASSERT_EQ(one.dynVertAdjVertArr[0], one.dynVertAdjVertStorage);
        for (int v = 0; v + 1 < V; ++v)
            ASSERT_EQ(one.dynVertAdjVertArr[v] + one.dynVertAdjVertNum[v], one.dynVertAdjVertArr[v + 1]) << v;
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "seed " << c.seed << " threads " << threads);
            omp_set_num_threads(threads);
            KSVGeometry team;
            ksvtest::SetMesh(team, m.pos, m.counts, m.idx);
            team.threading = ksv_threadingMulti;
            ASSERT_NE(team._DynGetVertAdjVertArr(), nullptr);
            for (int v = 0; v < V; ++v)
                ASSERT_EQ(std::vector<int>(team.dynVertAdjVertArr[v], team.dynVertAdjVertArr[v] + team.dynVertAdjVertNum[v]),
                          std::vector<int>(one.dynVertAdjVertArr[v], one.dynVertAdjVertArr[v] + one.dynVertAdjVertNum[v]))
                    << v;
            // Packed one after another in vertex order from the storage's start.
            ASSERT_EQ(team.dynVertAdjVertArr[0], team.dynVertAdjVertStorage);
            for (int v = 0; v + 1 < V; ++v)
                ASSERT_EQ(team.dynVertAdjVertArr[v] + team.dynVertAdjVertNum[v], team.dynVertAdjVertArr[v + 1]) << v;
            if (c.bad) continue;
            // Operations that read the census: the same meshes.
            for (int op = 0; op < 2; ++op) {
                KSVGeometry x, y;
                ksvtest::SetMesh(x, m.pos, m.counts, m.idx);
                ksvtest::SetMesh(y, m.pos, m.counts, m.idx);
                y.threading = ksv_threadingMulti;
                for (KSVGeometry* g : {&x, &y})
                    op ? g->Modify_CloseHoles(-1.0f, 255) : g->Modify_CheckAndFixNonManifoldEdges(true, true);
                std::string sx, sy;
                ksvtest::AppendMeshArrays(sx, x, true);
                ksvtest::AppendMeshArrays(sy, y, true);
                EXPECT_TRUE(sx == sy) << op;
            }
        }
    }
    omp_set_num_threads(kept);
}

}  // namespace
