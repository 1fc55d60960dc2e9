// Construction, Clear, getters on an empty mesh, invalidation and failures of
// the derived-data cache.
#include <gtest/gtest.h>

#include "mesh_fixtures.h"

namespace {

using G = KSVGeometry;

// Every group bit with one getter of it, called for its side effect.
struct GroupGetter
{
    int bit;
    void (*call)(G&);
};

const GroupGetter kGroups[] = {
    {G::resetNumVertUsed, [](G& g) { g._DynGetNumVertUsed(); }},
    {G::resetNumPolyIllegal, [](G& g) { g._DynGetNumPolyIllegal(); }},
    {G::resetNumPolyByCorners, [](G& g) { g._DynGetNumPolyTris(); }},
    {G::resetEdges, [](G& g) { g._DynGetEdges(); }},
    {G::resetEdgeAdjPoly, [](G& g) { g._DynGetEdgeAdjPolyArr(); }},
    {G::resetVertAdjVert, [](G& g) { g._DynGetVertAdjVertArr(); }},
    {G::resetVertAdjPoly, [](G& g) { g._DynGetVertAdjPolyArr(); }},
    {G::resetVertAvrgDist, [](G& g) { g._DynGetVertAvrgDistToAdjVert(); }},
    {G::resetBorderLoops, [](G& g) { g._DynGetVertBLVertIdx(); }},
    {G::resetIslands, [](G& g) { g._DynGetVertIID(nullptr, nullptr); }},
    {G::resetIslandCenters, [](G& g) { g._DynGetVertICtr(); }},
    {G::resetIslandAreas, [](G& g) { g._DynGetVertIArea(); }},
    {G::resetPolyNodeFlags, [](G& g) { g._DynGetPolyNodeFlags(); }},
    {G::resetPolyVIndOffset, [](G& g) { g._DynGetPolyVIndOffset(); }},
    {G::resetPolyEInd, [](G& g) { g._DynGetPolyEInd(); }},
    {G::resetPolyFlags, [](G& g) { g._DynGetPolyFlags(); }},
    {G::resetPolyAreas, [](G& g) { g._DynGetPolyAreas(); }},
    {G::resetPolyCenters, [](G& g) { g._DynGetPolyCenters(); }},
    {G::resetPolyNrm, [](G& g) { g._DynGetPolyNrm(); }},
    {G::resetVertNrm, [](G& g) { g._DynGetVertNrm(); }},
    {G::resetVertUvw, [](G& g) { g._DynGetVertUvw(); }},
    {G::resetVertCol, [](G& g) { g._DynGetVertCol(); }},
};

// A counter of -1 means unknown: either not yet computed or failed. A computed 0 is a different
// state, so every counter must read -1 here and every cache pointer must be null.
void ExpectCacheEmpty(const G& g)
{
    EXPECT_EQ(g.dynNumVertUsedCount, -1);
    EXPECT_EQ(g.dynNumVertUnusedCount, -1);
    EXPECT_EQ(g.dynNumPolyIllegalCount, -1);
    EXPECT_EQ(g.dynNumPolyTrisCount, -1);
    EXPECT_EQ(g.dynNumPolyQuadsCount, -1);
    EXPECT_EQ(g.dynNumPolyFivePlusCount, -1);
    EXPECT_EQ(g.dynNumPolyTwoMinusCount, -1);
    EXPECT_EQ(g.dynNumEdges, -1);
    EXPECT_EQ(g.dynNumVertBL, -1);
    EXPECT_EQ(g.dynNumVertI, -1);
    // The pointers have differing element types, so they are collected as const void* and one loop
    // can check them all.
    const void* arrays[] = {g.dynVertOctree,        g.dynEdgeList,           g.dynVertAdjEdgeNum,
                            g.dynVertAdjEdgeStorage, g.dynVertAdjEdgeArr,     g.dynEdgeAdjPolyNum,
                            g.dynEdgeAdjPolyStorage, g.dynEdgeAdjPolyArr,     g.dynVertAdjVertNum,
                            g.dynVertAdjVertStorage, g.dynVertAdjVertArr,     g.dynVertAdjPolyNum,
                            g.dynVertAdjPolyStorage, g.dynVertAdjPolyArr,     g.dynVertAvrgDistToAdjVert,
                            g.dynVertBLIntIdx,       g.dynVertBLVertIdx,      g.dynVertIID,
                            g.dynVertINum,           g.dynVertIStorage,       g.dynVertIArr,
                            g.dynVertICtr,           g.dynVertIArea,          g.dynVertIOctree,
                            g.dynPolyNodeFlags,      g.dynPolyVIndOffset,     g.dynPolyEInd,
                            g.dynPolyFlags,          g.dynPolyAreas,          g.dynPolyCenters,
                            g.dynPolyNrm,            g.dynVertNrm,            g.dynVertUvw,
                            g.dynVertCol};
    for (const void* a : arrays) EXPECT_EQ(a, nullptr);
}

TEST(MeshCache, ConstructionLeavesAnEmptyMeshWithUnknownCache)
{
    G g;
    // A new mesh tracks its memory, has no limit and holds no bytes.
    EXPECT_EQ(g.memory.track, 1);
    EXPECT_EQ(g.memory.limitOn, 0);
    EXPECT_EQ(g.memory.currentBytes, 0);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.numPoly, 0);
    EXPECT_EQ(g.vertPos, nullptr);
    EXPECT_EQ(g.polyVInd, nullptr);
    EXPECT_EQ(g.threading, ksv_threadingSingle);
    EXPECT_STREQ(g.path, "");
    // No polygons means no nodes, so the node count is 0 without any group being derived.
    EXPECT_EQ(g.GetNumNodes(), 0);
    ExpectCacheEmpty(g);
}

// No positions, or positions with no vertex: nothing is computed.
TEST(MeshCache, GettersOnEmptyMeshComputeNothing)
{
    G fresh;
    G zeroVerts;
    // Positions exist for one vector, but numVert stays 0. The getters must go by the vertex
    // count, not by vertPos being non-null.
    zeroVerts.vertPos = ksvmem::Alloc<KSVVector3f>(zeroVerts.memory, 1);
    for (G* g : {&fresh, &zeroVerts}) {
        for (const GroupGetter& gg : kGroups) gg.call(*g);
        EXPECT_EQ(g->_DynGetNumVertUsed(), 0);
        EXPECT_EQ(g->_DynGetNumEdges(), 0);
        EXPECT_EQ(g->_DynGetNumVertI(), 0);
        EXPECT_EQ(g->_DynGetOctree(), nullptr);
        EXPECT_EQ(g->_DynGetVertIOctree(), nullptr);
        // The out-parameters are seeded with a non-null junk value. This proves the getter writes
        // null to them rather than leaving them untouched.
        int* counts = reinterpret_cast<int*>(1);
        int** lists = reinterpret_cast<int**>(1);
        EXPECT_EQ(g->_DynGetVertIID(&counts, &lists), nullptr);
        EXPECT_EQ(counts, nullptr);
        EXPECT_EQ(lists, nullptr);
        // Every getter returned 0 or null, yet nothing was cached, so all counters stay unknown.
        ExpectCacheEmpty(*g);
    }
}

TEST(MeshCache, ClearFreesEverythingAndKeepsThreading)
{
    G g;
    ksvtest::MakeTetrahedron(g);
    // The tetrahedron has four triangles of three nodes each, hence 12 node normals.
    ksvtest::SetNodeVectors(g, g.nodeNrm, std::vector<KSVVector3f>(12, KSVVector3f{0, 0, 1}));
    g.threading = ksv_threadingMulti;
    snprintf(g.path, sizeof g.path, "%s", "/tmp/a.ksv");
    for (const GroupGetter& gg : kGroups) gg.call(g);
    ASSERT_NE(g._DynGetOctree(), nullptr);  // octrees are freed too (the leak check sees it)
    ASSERT_NE(g._DynGetVertIOctree(), nullptr);
    EXPECT_GT(g.memory.currentBytes, 0);
    // Clear keeps the peak, so it is saved here for comparison.
    const int64_t peak = g.memory.peakBytes;
    // A limit is switched on only so that its reset by Clear can be observed.
    g.memory.limitOn = 1;
    g.memory.limitBytes = 1 << 30;

    g.Clear();
    EXPECT_EQ(g.memory.currentBytes, 0);
    EXPECT_EQ(g.memory.peakBytes, peak);
    EXPECT_EQ(g.memory.limitOn, 0);
    EXPECT_EQ(g.memory.limitBytes, 0);
    // Threading is the one setting Clear keeps; the path buffer is emptied along with the mesh
    // data.
    EXPECT_EQ(g.threading, ksv_threadingMulti);
    EXPECT_STREQ(g.path, "");
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.vertPos, nullptr);
    EXPECT_EQ(g.nodeNrm, nullptr);
    ExpectCacheEmpty(g);
}

TEST(MeshCache, ClearOfUntrackedMeshRestartsCounting)
{
    G g;
    ksvtest::MakeTriangle(g);
    g.memory.track = 0;
    // These values are arbitrary. Because tracking was off, Clear must discard them and restart
    // counting, zeroing the peak as well, unlike the tracked case above, where the peak survives.
    g.memory.currentBytes = 12345;
    g.memory.peakBytes = 99999;
    g.Clear();
    EXPECT_EQ(g.memory.track, 1);
    EXPECT_EQ(g.memory.currentBytes, 0);
    EXPECT_EQ(g.memory.peakBytes, 0);
}

// Each group is cleared by its own bit only, and the accounting returns to
// the static data's bytes once everything is cleared.
TEST(MeshCache, DynClearFreesOnlyItsGroup)
{
    G g;
    ksvtest::MakeTwoTriangles(g);
    // These are the bytes of the positions and polygons alone, before any group is derived.
    const int64_t staticBytes = g.memory.currentBytes;
    for (const GroupGetter& gg : kGroups) {
        gg.call(g);
        // Every group from resetEdges on holds memory once derived. The groups with bits up to
        // resetNumPolyByCorners are counters that may hold no bytes, so they are exempt from the
        // growth check.
        EXPECT_TRUE(g.memory.currentBytes > staticBytes || gg.bit <= G::resetNumPolyByCorners) << gg.bit;
    }
    EXPECT_EQ(g.dynVertUvw, nullptr);  // no node UVWs: nothing to derive

    // Clearing these raw bits must leave the edge list and the used-vertex count intact.
    g._DynClear(0x4000 | 0x8000 | 0x800000);
    EXPECT_NE(g.dynEdgeList, nullptr);
    EXPECT_GE(g.dynNumVertUsedCount, 0);

    // Clearing islands drops the island ids and count. It keeps the centres and areas, and the
    // vertex adjacency the islands were filled from, because each has its own bit.
    g._DynClear(G::resetIslands);
    EXPECT_EQ(g.dynNumVertI, -1);
    EXPECT_EQ(g.dynVertIID, nullptr);
    EXPECT_NE(g.dynVertICtr, nullptr);
    EXPECT_NE(g.dynVertIArea, nullptr);
    EXPECT_NE(g.dynVertAdjVertArr, nullptr);

    // The per-vertex edge lists go with the edge list. The per-node edge indices have their own
    // bit and stay.
    g._DynClear(G::resetEdges);
    EXPECT_EQ(g.dynNumEdges, -1);
    EXPECT_EQ(g.dynVertAdjEdgeArr, nullptr);
    EXPECT_NE(g.dynPolyEInd, nullptr);

    g._DynClear(G::resetAll);
    ExpectCacheEmpty(g);
    // After resetAll frees every group, the accounting must land exactly on the static data's
    // bytes. Any group freed without being uncounted, or counted twice, would show up here.
    EXPECT_EQ(g.memory.currentBytes, staticBytes);
}

TEST(MeshCache, GettersReturnTheCachedGroupUntilCleared)
{
    G g;
    ksvtest::MakeTriangle(g);
    KSVGeometry::m_struct_edge* edges = g._DynGetEdges();
    ASSERT_NE(edges, nullptr);
    // The first edge's lower end is overwritten to prove the next call returns the cached array.
    edges[0].v0 = 77;  // a cached group is not recomputed
    EXPECT_EQ(g._DynGetEdges()[0].v0, 77);
    g._DynClear(G::resetEdges);
    // Once cleared, the edges are derived again, and the triangle's first edge, {0, 1}, starts at
    // vertex 0 once more.
    EXPECT_EQ(g._DynGetEdges()[0].v0, 0);
}

// A refused allocation leaves the group cleared: pointer getters give null,
// count getters 0 with their counters still unknown.
TEST(MeshCache, RefusedMemoryLeavesGroupsCleared)
{
    G g;
    ksvtest::MakeTetrahedron(g);
    // Node UVWs are set so that the vertex UVW group has something to derive and needs memory.
    ksvtest::SetNodeVectors(g, g.nodeUvw, std::vector<KSVVector3f>(12, KSVVector3f{1, 2, 3}));
    g.memory.limitOn = 1;
    // A limit equal to the bytes already held refuses every new allocation.
    g.memory.limitBytes = g.memory.currentBytes;
    for (const GroupGetter& gg : kGroups) gg.call(g);
    EXPECT_EQ(g._DynGetNumVertUsed(), 0);
    EXPECT_EQ(g._DynGetNumEdges(), 0);
    EXPECT_EQ(g._DynGetNumVertBL(), 0);
    EXPECT_EQ(g._DynGetNumVertI(), 0);
    EXPECT_EQ(g._DynGetPolyNrm(), nullptr);
    EXPECT_EQ(g._DynGetVertUvw(), nullptr);
    // A failed group leaves its counter unknown, not 0, so a later call tries again.
    EXPECT_EQ(g.dynNumVertUsedCount, -1);
    // Counts that need no allocation still come through.
    EXPECT_EQ(g._DynGetNumPolyTris(), 4);
    EXPECT_EQ(g._DynGetNumPolyIllegal(), 0);
    // The two count groups that did succeed are cleared so the emptiness check covers the whole
    // cache.
    g._DynClear(G::resetNumPolyByCorners | G::resetNumPolyIllegal);
    ExpectCacheEmpty(g);

    // With the limit lifted, the failed groups are derived on the next call; the tetrahedron has 6
    // edges.
    g.memory.limitOn = 0;
    EXPECT_EQ(g._DynGetNumEdges(), 6);
    EXPECT_NE(g._DynGetVertUvw(), nullptr);
}

}  // namespace
