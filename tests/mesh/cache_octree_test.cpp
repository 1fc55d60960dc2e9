// Octrees of the derived-data cache: over all vertices, and one per island.
#include <gtest/gtest.h>

#include <vector>

#include "ksvlib/foundation/KSVOctree.h"
#include "mesh_fixtures.h"

namespace {

using G = KSVGeometry;

// These are the position callbacks the octrees read. For the vertex octree, element 1 maps
// straight to pos[1]. For an island octree, element 0 is island[0] = 2, a vertex index, which
// gives pos[2] from the positions passed as the user argument.
TEST(MeshCacheOctree, ElementCallbacks)
{
    const KSVVector3f pos[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const int island[2] = {2, 0};
    KSVVector3f out{};
    G::_DynHelper_GetElementPosForOctree(pos, 1, nullptr, out);
    EXPECT_EQ(out, pos[1]);
    G::_DynHelper_GetElementPosForVertIOctree(island, 0, pos, out);
    EXPECT_EQ(out, pos[2]);
}

TEST(MeshCacheOctree, VertexOctreeIsBuiltAgainAfterItsClear)
{
    G g;
    ksvtest::MakeGrid(g, 4, 3);
    KSVOctree* tree = g._DynGetOctree();
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(tree->isBuilt);
    EXPECT_EQ(tree->numElements, g.numVert);
    EXPECT_EQ(tree->maxDepth, 11);
    EXPECT_EQ(g._DynGetOctree(), tree);  // cached

    // Only the tree itself is cleared, not the cache. The getter must notice it is no longer built
    // and return a built tree again.
    tree->Clear();
    tree = g._DynGetOctree();
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(tree->isBuilt);

    g._DynClear(G::resetOctree);
    EXPECT_EQ(g.dynVertOctree, nullptr);
}

// Each island's octree holds that island's vertices; the threaded build gives
// the same trees as the single-threaded one.
TEST(MeshCacheOctree, IslandOctreesInBothThreadingModes)
{
    // Nine triangles three units apart share no vertex, so each is its own island. Both threading
    // modes must produce the same per-island trees.
    for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
        G g;
        std::vector<KSVVector3f> pos;
        std::vector<int> counts, idx;
        for (int i = 0; i < 9; ++i) {  // nine separate triangles
            const float x = static_cast<float>(3 * i);
            pos.insert(pos.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}});
            counts.push_back(3);
            idx.insert(idx.end(), {3 * i, 3 * i + 1, 3 * i + 2});
        }
        ksvtest::SetMesh(g, pos, counts, idx);
        g.threading = mode;
        KSVOctree* trees = g._DynGetVertIOctree();
        ASSERT_NE(trees, nullptr);
        ASSERT_EQ(g._DynGetNumVertI(), 9);
        for (int i = 0; i < 9; ++i) {
            EXPECT_TRUE(trees[i].isBuilt);
            EXPECT_EQ(trees[i].numElements, 3);
            EXPECT_EQ(trees[i].maxDepth, 10);
            // Each island's tree indexes that island's vertex list directly.
            EXPECT_EQ(trees[i].elements, g.dynVertIArr[i]);
            float distSq = -1.0f;
            // The closest element is a position in the island list; mapped through that list it
            // must give vertex 3i+1, the island's second corner.
            const int closest = trees[i].FindClosestElement(pos[3 * i + 1], distSq);
            ASSERT_GE(closest, 0);
            EXPECT_EQ(g.dynVertIArr[i][closest], 3 * i + 1);
        }
        g._DynClear(G::resetIslandOctrees);
        EXPECT_EQ(g.dynVertIOctree, nullptr);
        // Freeing the island octrees leaves the island ids they were built from.
        EXPECT_NE(g.dynVertIID, nullptr);
    }
}

}  // namespace
