// Derived topology: counts, adjacency, edges, polygons per edge, offsets,
// neighbour distances, border loops and islands.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "mesh_fixtures.h"

namespace {

using G = KSVGeometry;

// A null array becomes an empty vector, so a missing group compares unequal to any non-empty
// expectation.
std::vector<int> List(const int* a, int n) { return a ? std::vector<int>(a, a + n) : std::vector<int>{}; }

std::vector<std::pair<int, int>> EdgeList(G& g)
{
    std::vector<std::pair<int, int>> out;
    const G::m_struct_edge* e = g._DynGetEdges();
    for (int i = 0; i < g._DynGetNumEdges(); ++i) out.push_back({e[i].v0, e[i].v1});
    return out;
}

// Edges carry no direction, so either end order matches.
bool Joins(const G::m_struct_edge& e, int a, int b) { return (e.v0 == a && e.v1 == b) || (e.v0 == b && e.v1 == a); }

// The reference adjacency: each vertex's neighbours in the order first met,
// every valid corner offering its next, then its previous corner.
std::vector<std::vector<int>> NeighboursFirstMet(const std::vector<int>& counts, const std::vector<int>& idx, int V)
{
    std::vector<std::vector<int>> out(V);
    auto offer = [&](int v, int u) {
        // Out-of-range corners are never offered and a repeat is dropped, so each list holds
        // distinct valid vertices.
        if (u < 0 || u >= V) return;
        for (int w : out[v])
            if (w == u) return;
        out[v].push_back(u);
    };
    size_t node = 0;
    for (int c : counts) {
        for (int k = 0; k < c; ++k) {
            const int v = idx[node + k];
            if (v < 0 || v >= V) continue;
            // The indices (k+1)%c and (k+c-1)%c wrap round the polygon. For a one-corner polygon
            // both name the corner itself, which makes that vertex its own neighbour.
            offer(v, idx[node + (k + 1) % c]);
            offer(v, idx[node + (k + c - 1) % c]);
        }
        node += c;
    }
    return out;
}

// The relations every mesh's edge groups must satisfy, whatever its shape.
void CheckEdgeRelations(G& g)
{
    const int V = g.numVert;
    const int E = g._DynGetNumEdges();
    const G::m_struct_edge* edges = g._DynGetEdges();
    int* adjNum = g._DynGetVertAdjVertNum();
    int** adj = g._DynGetVertAdjVertArr();
    int* edgeNum = g._DynGetVertAdjEdgeNum();
    int** edgeOf = g._DynGetVertAdjEdgeArr();
    int* eind = g._DynGetPolyEInd();
    int* polyNum = g._DynGetEdgeAdjPolyNum();
    int** polyOf = g._DynGetEdgeAdjPolyArr();
    // A null here means a group failed on a mesh where every group should succeed.
    ASSERT_TRUE(edges && adjNum && adj && edgeNum && edgeOf && eind && polyNum && polyOf);

    // Numbered by lower end, each unordered pair once.
    std::set<std::pair<int, int>> seen;
    // Edges are stored with v0 <= v1 and sorted by v0, and the set catches any pair stored twice.
    for (int e = 0; e < E; ++e) {
        EXPECT_LE(edges[e].v0, edges[e].v1);
        if (e > 0) {
            EXPECT_LE(edges[e - 1].v0, edges[e].v0);
        }
        EXPECT_TRUE(seen.insert({edges[e].v0, edges[e].v1}).second);
    }
    // Entry j of a vertex's edge list is the edge to entry j of its adjacency list.
    for (int a = 0; a < V; ++a) {
        // The per-vertex edge list runs parallel to the adjacency list: same length and same
        // order.
        ASSERT_EQ(edgeNum[a], adjNum[a]);
        for (int j = 0; j < adjNum[a]; ++j) {
            ASSERT_GE(edgeOf[a][j], 0);
            ASSERT_LT(edgeOf[a][j], E);
            EXPECT_TRUE(Joins(edges[edgeOf[a][j]], a, adj[a][j])) << a << " " << j;
        }
    }
    // Node k's edge joins corner k and the next corner; each edge lists the
    // polygons of its nodes.
    int64_t node = 0;
    int64_t listed = 0;
    // This is the total of polygon entries over all edges, compared at the end with the number of
    // valid sides.
    for (int e = 0; e < E; ++e) listed += polyNum[e];
    int64_t validSides = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int c = g.polyNumNodes[p];
        for (int k = 0; k < c; ++k) {
            const int a = g.polyVInd[node + k];
            const int b = g.polyVInd[node + (k + 1) % c];
            const int e = eind[node + k];
            // A side with an out-of-range end has no edge; its node's edge index is -1.
            if (a < 0 || a >= V || b < 0 || b >= V) {
                EXPECT_EQ(e, -1);
                continue;
            }
            ++validSides;
            ASSERT_GE(e, 0);
            EXPECT_TRUE(Joins(edges[e], a, b));
            bool found = false;
            for (int i = 0; i < polyNum[e]; ++i) found = found || polyOf[e][i] == p;
            EXPECT_TRUE(found);
        }
        node += c;
    }
    // Every valid side's polygon is found on its edge, and the totals match. So an edge lists a
    // polygon once for each of its sides lying on that edge, not once per polygon.
    EXPECT_EQ(listed, validSides);
}

TEST(MeshCacheTopology, Triangle)
{
    G g;
    ksvtest::MakeTriangle(g);
    EXPECT_EQ(g._DynGetNumVertUsed(), 3);
    EXPECT_EQ(g._DynGetNumVertUnused(), 0);
    EXPECT_EQ(g._DynGetNumPolyIllegal(), 0);
    EXPECT_EQ(g._DynGetNumPolyTris(), 1);
    EXPECT_EQ(EdgeList(g), (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 2}}));
    int** adj = g._DynGetVertAdjVertArr();
    EXPECT_EQ(List(adj[0], 2), (std::vector<int>{1, 2}));
    // Vertex 1 first meets its next corner, 2, then its previous, 0.
    EXPECT_EQ(List(adj[1], 2), (std::vector<int>{2, 0}));
    // The sides 0-1, 1-2 and 2-0 map to the sorted edges {0,1}, {1,2} and {0,2}, which are
    // numbered 0, 2 and 1.
    EXPECT_EQ(List(g._DynGetPolyEInd(), 3), (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(List(g._DynGetEdgeAdjPolyNum(), 3), (std::vector<int>{1, 1, 1}));
    ASSERT_EQ(g._DynGetNumVertBL(), 1);
    EXPECT_EQ(List(g._DynGetVertBLVertIdx(), 3), (std::vector<int>{0, 1, 2}));
    // Each loop's entry in BLIntIdx is the position of its last vertex in BLVertIdx; one loop of
    // three ends at 2.
    EXPECT_EQ(List(g._DynGetVertBLIntIdx(), 1), (std::vector<int>{2}));
    EXPECT_EQ(g._DynGetNumVertI(), 1);
    const float* dist = g._DynGetVertAvrgDistToAdjVert();
    EXPECT_FLOAT_EQ(dist[0], 1.0f);
    // Vertex 1 sees vertex 2 at sqrt 2 and vertex 0 at 1, so it averages (sqrt 2 + 1) / 2.
    EXPECT_FLOAT_EQ(dist[1], (std::sqrt(2.0f) + 1.0f) / 2.0f);
    CheckEdgeRelations(g);
}

TEST(MeshCacheTopology, TwoTrianglesSharingAnEdge)
{
    G g;
    ksvtest::MakeTwoTriangles(g);
    EXPECT_EQ(EdgeList(g), (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}}));
    EXPECT_EQ(List(g._DynGetVertAdjVertArr()[0], 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(List(g._DynGetVertAdjVertArr()[2], 3), (std::vector<int>{0, 1, 3}));
    // Edge {0,2} is the shared diagonal, the only edge with two polygons.
    EXPECT_EQ(List(g._DynGetEdgeAdjPolyNum(), 5), (std::vector<int>{1, 2, 1, 1, 1}));
    EXPECT_EQ(List(g._DynGetEdgeAdjPolyArr()[1], 2), (std::vector<int>{0, 1}));
    EXPECT_EQ(List(g._DynGetVertAdjPolyNum(), 4), (std::vector<int>{2, 1, 2, 1}));
    EXPECT_EQ(List(g._DynGetVertAdjPolyArr()[2], 2), (std::vector<int>{0, 1}));
    // These are the offsets of each polygon's first node in polyVInd: 0, then 3 after the first
    // triangle.
    EXPECT_EQ(List(g._DynGetPolyVIndOffset(), 2), (std::vector<int>{0, 3}));
    ASSERT_EQ(g._DynGetNumVertBL(), 1);
    EXPECT_EQ(List(g._DynGetVertBLVertIdx(), 4), (std::vector<int>{0, 1, 2, 3}));
    // Four border vertices make one loop ending at position 3.
    EXPECT_EQ(List(g._DynGetVertBLIntIdx(), 1), (std::vector<int>{3}));
    CheckEdgeRelations(g);
}

TEST(MeshCacheTopology, ClosedTetrahedronHasNoBorder)
{
    G g;
    ksvtest::MakeTetrahedron(g);
    EXPECT_EQ(g._DynGetNumEdges(), 6);
    EXPECT_EQ(List(g._DynGetEdgeAdjPolyNum(), 6), (std::vector<int>(6, 2)));
    EXPECT_EQ(g._DynGetVertBLVertIdx(), nullptr);
    EXPECT_EQ(g._DynGetVertBLIntIdx(), nullptr);
    EXPECT_EQ(g._DynGetNumVertBL(), 0);
    // With no border, the arrays are null but the count is a computed 0.
    EXPECT_EQ(g.dynNumVertBL, 0);  // known, not failed
    CheckEdgeRelations(g);
}

TEST(MeshCacheTopology, SeparateTrianglesGiveIslandsAndLoops)
{
    G g;
    std::vector<KSVVector3f> pos;
    // Even vertices sit at x = i and odd ones at x = 10 + i. The triangles {0,2,4} and {1,3,5} are
    // therefore apart.
    for (int i = 0; i < 6; ++i) pos.push_back({static_cast<float>(i % 2 ? 10 + i : i), static_cast<float>(i % 3), 0});
    ksvtest::SetMesh(g, pos, {3, 3}, {0, 2, 4, 1, 3, 5});
    int* counts = nullptr;
    int** lists = nullptr;
    EXPECT_EQ(g._DynGetNumVertI(), 2);
    // Islands are numbered by their lowest vertex, so the interleaved vertices alternate ids 0 and
    // 1.
    EXPECT_EQ(List(g._DynGetVertIID(&counts, &lists), 6), (std::vector<int>{0, 1, 0, 1, 0, 1}));
    ASSERT_TRUE(counts && lists);
    EXPECT_EQ(List(lists[0], counts[0]), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(List(lists[1], counts[1]), (std::vector<int>{1, 3, 5}));
    const KSVVector3f* ctr = g._DynGetVertICtr();
    // The centres are the mean positions: (0+2+4)/3 = 2 and (11+13+15)/3 = 13.
    EXPECT_FLOAT_EQ(ctr[0].x, 2.0f);
    EXPECT_FLOAT_EQ(ctr[1].x, 13.0f);
    ASSERT_EQ(g._DynGetNumVertBL(), 2);
    EXPECT_EQ(List(g._DynGetVertBLVertIdx(), 6), (std::vector<int>{0, 2, 4, 1, 3, 5}));
    // The two loops of three end at positions 2 and 5.
    EXPECT_EQ(List(g._DynGetVertBLIntIdx(), 2), (std::vector<int>{2, 5}));
    CheckEdgeRelations(g);
}

TEST(MeshCacheTopology, VertexWithoutPolygon)
{
    G g;
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {3}, {0, 1, 2});
    EXPECT_EQ(g._DynGetNumVertUsed(), 3);
    EXPECT_EQ(g._DynGetNumVertUnused(), 1);
    // Vertex 3 has no neighbour, so its average distance is 0 and it has no edge. It forms its own
    // island, whose centre is its own position.
    EXPECT_EQ(g._DynGetVertAvrgDistToAdjVert()[3], 0.0f);
    EXPECT_EQ(g._DynGetVertAdjEdgeNum()[3], 0);
    EXPECT_EQ(g._DynGetNumVertI(), 2);
    EXPECT_EQ(g._DynGetVertIID(nullptr, nullptr)[3], 1);
    const KSVVector3f* ctr = g._DynGetVertICtr();
    EXPECT_EQ(ctr[1], (KSVVector3f{5, 5, 5}));

    G noPolys;
    ksvtest::SetMesh(noPolys, {{0, 0, 0}, {1, 0, 0}}, {}, {});
    EXPECT_EQ(noPolys._DynGetNumEdges(), 0);
    // With no polygons the edge array still exists with zero edges, and each vertex is a separate
    // island.
    EXPECT_NE(noPolys._DynGetEdges(), nullptr);
    EXPECT_EQ(noPolys._DynGetNumVertI(), 2);
    EXPECT_EQ(noPolys._DynGetVertBLVertIdx(), nullptr);  // no edges: the group fails
    EXPECT_EQ(noPolys.dynNumVertBL, -1);
}

TEST(MeshCacheTopology, CountsByCornerNumberAndIllegalPolygons)
{
    struct Case
    {
        std::vector<int> counts, idx;
        int illegal, tris, quads, fivePlus, twoMinus;
    };
    const Case cases[] = {
        {{3}, {0, 1, 2}, 0, 1, 0, 0, 0},
        {{3}, {1, 1, 1}, 1, 1, 0, 0, 0},  // repeated twice over: counted once
        {{4}, {0, 1, 2, 1}, 1, 0, 1, 0, 0},
        {{2, 1, 0}, {0, 1, 2}, 3, 0, 0, 0, 3},
        {{3}, {0, 1, -1}, 1, 1, 0, 0, 0},
        {{3}, {0, 1, 5}, 1, 1, 0, 0, 0},
        {{5, 4, 3}, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 3, 2}, 0, 1, 1, 1, 0},
    };
    for (const Case& c : cases) {
        G g;
        ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 2, 0}}, c.counts, c.idx);
        EXPECT_EQ(g._DynGetNumPolyIllegal(), c.illegal);
        EXPECT_EQ(g._DynGetNumPolyTris(), c.tris);
        EXPECT_EQ(g._DynGetNumPolyQuads(), c.quads);
        EXPECT_EQ(g._DynGetNumPolyFivePlus(), c.fivePlus);
        EXPECT_EQ(g._DynGetNumPolyTwoMinus(), c.twoMinus);
    }
}

// A one-corner polygon makes its vertex its own neighbour: the self edge is
// counted, and no array is overrun.
TEST(MeshCacheTopology, SelfNeighbourGetsItsOwnEdge)
{
    G g;
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {1, 3}, {1, 0, 1, 2});
    // The one-corner polygon first offers 1 itself. The triangle then offers 2 (next) and 0
    // (previous).
    EXPECT_EQ(List(g._DynGetVertAdjVertArr()[1], 3), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(EdgeList(g), (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 1}, {1, 2}}));
    CheckEdgeRelations(g);
}

// A fan centre has far more than 255 neighbours, corners and edges; counts
// must not wrap, and the work stays linear around it.
TEST(MeshCacheTopology, FanCentreBeyond255Neighbours)
{
    const int n = 300;
    G g;
    ksvtest::MakeFan(g, n);
    // The centre's neighbour list has 300 entries, past any 8-bit counter.
    ASSERT_EQ(g._DynGetVertAdjVertNum()[0], n);
    std::vector<int> rim(n);
    for (int i = 0; i < n; ++i) rim[i] = 1 + i;
    EXPECT_EQ(List(g._DynGetVertAdjVertArr()[0], n), rim);
    EXPECT_EQ(g._DynGetVertAdjPolyNum()[0], n);
    EXPECT_EQ(g._DynGetVertAdjEdgeNum()[0], n);
    // There are n spokes plus n rim edges.
    EXPECT_EQ(g._DynGetNumEdges(), 2 * n);
    EXPECT_EQ(g._DynGetNumVertI(), 1);
    ASSERT_EQ(g._DynGetNumVertBL(), 1);
    EXPECT_EQ(List(g._DynGetVertBLVertIdx(), n), rim);
    EXPECT_FLOAT_EQ(g._DynGetVertAvrgDistToAdjVert()[0], 1.0f);
    const KSVVector3f nrm = g._DynGetVertNrm()[0];
    // The centre's normal points along +z, summed from 300 polygons.
    EXPECT_NEAR(nrm.z, 1.0f, 1e-6f);
    CheckEdgeRelations(g);

    G big;
    ksvtest::MakeFan(big, 100000);
    EXPECT_EQ(big._DynGetNumEdges(), 200000);
    // Edge 0 is a spoke from the centre, shared by two triangles.
    EXPECT_EQ(big._DynGetEdgeAdjPolyNum()[0], 2);
    EXPECT_EQ(big._DynGetNumVertBL(), 1);
    EXPECT_NE(big._DynGetPolyEInd(), nullptr);
}

// A long strip would nest one flood-fill call per vertex if filled recursively.
TEST(MeshCacheTopology, LongStripIsOneIsland)
{
    G g;
    ksvtest::MakeGrid(g, 200000, 1);
    EXPECT_EQ(g._DynGetNumVertI(), 1);
}

TEST(MeshCacheTopology, GridRelations)
{
    G g;
    ksvtest::MakeGrid(g, 7, 5);
    // The expected count is 7 edges along each of 6 rows plus 8 along each of 5 columns: 42 + 40 =
    // 82.
    EXPECT_EQ(g._DynGetNumEdges(), 7 * 6 + 8 * 5);
    EXPECT_EQ(g._DynGetNumVertBL(), 1);
    CheckEdgeRelations(g);
}

// Corner indices outside the vertex range (as a corrupt file can carry) reach
// no per-vertex array: under the address sanitizer any such read fails the
// test. The legal polygon keeps its proper results.
TEST(MeshCacheTopology, BadCornerIndicesAreNeverFollowed)
{
    G g;
    // Only {0,1,2} is legal. The others hold 7, -1, a lone -5, INT_MAX, or INT_MIN with 4; four
    // vertices make 4 out of range.
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {3, 3, 3, 1, 4, 3},
                     {0, 1, 2, 0, 7, 1, 2, -1, 3, -5, 3, INT_MAX, 2, 1, INT_MIN, 4, 3});
    // The six polygons carry 3+3+3+1+4+3 = 17 nodes.
    ksvtest::SetNodeVectors(g, g.nodeUvw, std::vector<KSVVector3f>(17, KSVVector3f{1, 1, 1}));
    EXPECT_EQ(g._DynGetNumPolyIllegal(), 5);
    // Vertex 3 is used only by polygons with bad corners, yet it counts as used.
    EXPECT_EQ(g._DynGetNumVertUsed(), 4);
    const unsigned char* flags = g._DynGetPolyFlags();
    ASSERT_NE(flags, nullptr);
    EXPECT_EQ(std::vector<int>(flags, flags + 6), (std::vector<int>{1, 0x80, 0x80, 0x80, 0x80, 0x80}));
    // Vertex 3 reaches the triangle through the valid side 3-2 of {2,-1,3}, so there is one
    // island.
    EXPECT_EQ(g._DynGetNumVertI(), 1);
    EXPECT_NE(g._DynGetVertIArea(), nullptr);
    EXPECT_NE(g._DynGetVertICtr(), nullptr);
    EXPECT_NE(g._DynGetVertAvrgDistToAdjVert(), nullptr);
    EXPECT_NE(g._DynGetVertNrm(), nullptr);
    EXPECT_NE(g._DynGetVertUvw(), nullptr);
    EXPECT_EQ(g._DynGetPolyNrm()[0], (KSVVector3f{0, 0, 1}));
    // An illegal polygon gets a zero normal, and the one with INT_MAX gets zero area.
    EXPECT_EQ(g._DynGetPolyNrm()[1], (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(g._DynGetPolyAreas()[4], 0.0f);
    // Border loops have no expected value here; the call runs their code over the bad indices.
    g._DynGetNumVertBL();
    CheckEdgeRelations(g);
}

// Random small meshes, bad corner indices included: the groups stay consistent
// with each other and with a direct reading of the polygons.
TEST(MeshCacheTopology, RandomMeshesStayConsistent)
{
    uint32_t state = 12345;
    auto next = [&state](int n) {
        // This is a fixed linear congruential generator, so every run builds the same 300 meshes.
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<uint32_t>(n));
    };
    for (int round = 0; round < 300; ++round) {
        const int V = 1 + next(12);
        std::vector<KSVVector3f> pos;
        for (int v = 0; v < V; ++v)
            pos.push_back({static_cast<float>(next(5)), static_cast<float>(next(5)), static_cast<float>(next(3))});
        std::vector<int> counts, idx;
        const int P = next(10);
        for (int p = 0; p < P; ++p) {
            // Corner counts run from 0 to 6, so polygons under three corners occur.
            const int c = next(7);
            counts.push_back(c);
            // next(V + 4) - 2 yields -2 to V + 1, putting out-of-range corners on both sides.
            for (int k = 0; k < c; ++k) idx.push_back(next(V + 4) - 2);
        }
        G g;
        ksvtest::SetMesh(g, pos, counts, idx);
        SCOPED_TRACE(round);
        CheckEdgeRelations(g);

        int illegal = 0;
        size_t node = 0;
        const unsigned char* flags = g._DynGetPolyFlags();
        for (int p = 0; p < P; ++p) {
            // The reference rule counts a polygon as illegal if it has fewer than 3 corners, an
            // out-of-range corner or a repeated corner. The 0x80 flag bit must agree with this
            // rule.
            bool bad = counts[p] < 3;
            for (int k = 0; k < counts[p]; ++k) {
                bad = bad || idx[node + k] < 0 || idx[node + k] >= V;
                for (int l = 0; l < k; ++l) bad = bad || idx[node + k] == idx[node + l];
            }
            illegal += bad;
            EXPECT_EQ((flags[p] & 0x80) != 0, bad);
            node += counts[p];
        }
        EXPECT_EQ(g._DynGetNumPolyIllegal(), illegal);

        const std::vector<std::vector<int>> plain = NeighboursFirstMet(counts, idx, V);
        for (int v = 0; v < V; ++v)
            EXPECT_EQ(List(g.dynVertAdjVertArr[v], g.dynVertAdjVertNum[v]), plain[v]) << v;

        // Neighbours share an island; islands list their vertices in order.
        const int* island = g._DynGetVertIID(nullptr, nullptr);
        for (int v = 0; v < V; ++v)
            for (int j = 0; j < g.dynVertAdjVertNum[v]; ++j)
                EXPECT_EQ(island[v], island[g.dynVertAdjVertArr[v][j]]);
        int lastSeed = -1;
        for (int i = 0; i < g._DynGetNumVertI(); ++i) {
            // Islands are ordered by their first vertex, so the seeds strictly increase.
            EXPECT_GT(g.dynVertIArr[i][0], lastSeed);
            lastSeed = g.dynVertIArr[i][0];
        }
        // These groups have no reference value; calling them runs their code on every random mesh.
        g._DynGetNumVertBL();
        g._DynGetVertIArea();
        g._DynGetVertAvrgDistToAdjVert();
        g._DynGetVertNrm();
        g._DynGetPolyCenters();
    }
}

// A jittered grid of quads and triangles with hubs (fans of 30 to 70
// triangles round one vertex, lists longer than a surface's), bad corner
// indices and repeated corners. With every loop on the team, the adjacency
// lists are the neighbours in the order first met, as on one thread; the
// polygon node flags and normals are the same bytes in both modes.
TEST(MeshCacheTopology, TeamBuildsTheOneThreadGroups)
{
    const ksvtest::SmallTeamGrain grain;
    std::mt19937 rng(21);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int n = 40;
    std::vector<KSVVector3f> pos;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            pos.push_back({x + 0.01f * uni(-20, 20), y + 0.01f * uni(-20, 20), 0.01f * uni(-50, 50)});
    std::vector<int> counts, idx;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // These are a cell's four corners in a row-major grid of n + 1 vertices per row.
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            const int r = uni(0, 99);
            // Of the cells, 40% are quads, 55% are two triangles, 2% are a triangle with a bad
            // corner and 3% are a quad with a repeated corner.
            if (r < 40) {
                counts.push_back(4);
                idx.insert(idx.end(), {a, b, c, d});
            } else if (r < 95) {
                counts.insert(counts.end(), {3, 3});
                idx.insert(idx.end(), {a, b, c, a, c, d});
            } else if (r < 97) {
                counts.push_back(3);
                idx.insert(idx.end(), {a, uni(-3, 0) - 1000000, c});  // a corner naming no vertex
            } else {
                counts.push_back(4);
                idx.insert(idx.end(), {a, b, a, d});  // a repeated corner
            }
        }
    for (int hub = 0; hub < 6; ++hub) {
        const int centre = uni(0, static_cast<int>(pos.size()) - 1), spokes = uni(30, 70);
        for (int k = 0; k < spokes; ++k) {
            counts.push_back(3);
            // Spoke ends are drawn from 0 to n*n, all below the (n+1)² vertices, so hub triangles
            // may repeat corners but never leave the range.
            idx.insert(idx.end(), {centre, uni(0, n * n), uni(0, n * n)});
        }
    }
    G one, team;
    ksvtest::SetMesh(one, pos, counts, idx);
    ksvtest::SetMesh(team, pos, counts, idx);
    team.threading = ksv_threadingMulti;

    const int V = static_cast<int>(pos.size());
    const std::vector<std::vector<int>> want = NeighboursFirstMet(counts, idx, V);
    size_t longest = 0;
    for (G* g : {&one, &team}) {
        ASSERT_NE(g->_DynGetVertAdjVertArr(), nullptr);
        for (int v = 0; v < V; ++v) {
            // Both modes are checked against the same reference, so the team build must keep the
            // single-thread order.
            ASSERT_EQ(List(g->dynVertAdjVertArr[v], g->dynVertAdjVertNum[v]), want[v]) << v;
            longest = std::max(longest, want[v].size());
        }
    }
    EXPECT_GT(longest, 24u);  // a raw list past the short-list search

    const int64_t nodes = one.GetNumNodes();
    ASSERT_TRUE(one._DynGetPolyNrm() && team._DynGetPolyNrm());
    // The results are compared byte for byte, with no tolerance: the team must produce identical
    // bits.
    EXPECT_EQ(0, std::memcmp(one.dynPolyNodeFlags, team.dynPolyNodeFlags, static_cast<size_t>(4 * nodes)));
    EXPECT_EQ(0, std::memcmp(one.dynPolyNrm, team.dynPolyNrm, sizeof(KSVVector3f) * one.numPoly));

    // Vertex normals from the polygons, then from node normals, with the
    // corner counts taken along or read from the adjacent-polygon counts.
    std::vector<KSVVector3f> nodeNrm(static_cast<size_t>(nodes));
    for (KSVVector3f& n : nodeNrm) n = {0.01f * uni(-99, 99), 0.01f * uni(-99, 99), 0.01f * uni(-99, 99)};
    // Rounds 0 and 1 derive normals from the polygons, and rounds 2 and 3 from the node normals
    // set in round 2. The odd rounds build the adjacent-polygon counts first.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        for (G* g : {&one, &team}) {
            // Every group is freed so each round derives the normals afresh.
            g->_DynClear(KSVGeometry::resetAll);
            if (round == 2) ksvtest::SetNodeVectors(*g, g->nodeNrm, nodeNrm);
            if (round & 1) {
                ASSERT_NE(g->_DynGetVertAdjPolyNum(), nullptr);
            }
            ASSERT_NE(g->_DynGetVertNrm(), nullptr);
        }
        EXPECT_EQ(0, std::memcmp(one.dynVertNrm, team.dynVertNrm, sizeof(KSVVector3f) * V));
    }
}

}  // namespace
