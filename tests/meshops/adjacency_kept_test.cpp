// The vertex adjacency kept (and mended) through the repairs, the hole
// closing and the triangulation, and handed to a copy, must be the lists a
// fresh build makes: the same neighbours in the same order.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "meshops/ops_util.h"

using opsfix::Poly;

namespace {

// Every list of g's cached group against a fresh build on a copy of g.
void ExpectFreshLists(const KSVGeometry& g, const std::string& where)
{
    ASSERT_NE(g.dynVertAdjVertNum, nullptr) << where << ": no group kept";
    // A copy of the arrays as they are (a copy through Set would clean).
    KSVGeometry fresh;
    opsfix::Build(fresh, std::vector<KSVVector3f>(g.vertPos, g.vertPos + g.numVert), opsfix::Polys(g));
    const int* num = fresh._DynGetVertAdjVertNum();
    int* const* arr = fresh._DynGetVertAdjVertArr();
    ASSERT_TRUE(num && arr);
    for (int v = 0; v < g.numVert; ++v) {
        const std::vector<int> kept(g.dynVertAdjVertArr[v], g.dynVertAdjVertArr[v] + g.dynVertAdjVertNum[v]);
        const std::vector<int> want(arr[v], arr[v] + num[v]);
        ASSERT_EQ(kept, want) << where << ", vertex " << v;
    }
}

// A wavy grid (quads, triangle pairs and open cells) with fins on a few
// edges (a third polygon: non-manifold) and copies of a few sides (a second
// polygon the same way: double edges), the new polygons spread among the
// others so that the repaired polygons lie all over the list.
void Damaged(KSVGeometry& g, int n, unsigned seed)
{
    KSVGeometry grid;
    opsfix::WavyGrid(grid, n, seed);
    std::vector<KSVVector3f> pos(grid.vertPos, grid.vertPos + grid.numVert);
    std::vector<Poly> polys = opsfix::Polys(grid);
    std::mt19937 rng(seed * 7 + 1);
    const size_t original = polys.size();
    for (int i = 0; i < 12; ++i) {
        const Poly& p = polys[rng() % original];
        const int k = static_cast<int>(rng() % p.size());
        const int a = p[size_t(k)], b = p[(size_t(k) + 1) % p.size()];
        pos.push_back((pos[size_t(a)] + pos[size_t(b)]) * 0.5f + KSVVector3f{0.0f, 0.0f, 0.7f});
        const int apex = static_cast<int>(pos.size()) - 1;
        // Odd ones run the side the same way (a double edge), even ones
        // against it (a third polygon on a shared edge: non-manifold).
        const Poly fin = i % 2 ? Poly{a, b, apex} : Poly{b, a, apex};
        polys.insert(polys.begin() + static_cast<std::ptrdiff_t>(rng() % polys.size()), fin);
    }
    opsfix::Build(g, pos, polys);
    ASSERT_EQ(g.Modify_Clean(true, true, false), 0);  // as the polygonizer's chain starts
}

struct Road
{
    const char* name;
    bool team;
};

// Kept only where the caller asks (the polygonizer's chain); elsewhere the
// operations clear the whole cache as every operation does.
TEST(AdjacencyKept, ChainKeepsFreshListsThroughEveryStep)
{
    for (const bool asked : {true, false})
        for (const Road road : {Road{"one thread", false}, Road{"team", true}})
            for (unsigned seed = 1; seed <= (asked ? 6u : 2u); ++seed) {
                const ksvtest::SmallTeamGrain grain;
                KSVGeometry g;
                Damaged(g, 40 + int(seed) * 3, seed);
                g.threading = road.team ? ksv_threadingMulti : ksv_threadingSingle;
                const std::string at = std::string(road.name) + ", seed " + std::to_string(seed);
                const int polys = g.numPoly, verts = g.numVert;
                std::unique_ptr<ksvdyn::KeepAdjacencyScope> scope(asked ? new ksvdyn::KeepAdjacencyScope(g) : nullptr);
                auto check = [&](const std::string& where) {
                    if (asked)
                        ExpectFreshLists(g, where);
                    else
                        EXPECT_EQ(g.dynVertAdjVertNum, nullptr) << where;
                };

                ksvops::BorderEdges border;
                ASSERT_EQ(ksvops::CheckAndFixNonManifoldEdgesKeepBorder(g, true, true, &border), 0);
                ASSERT_GT(g.numVert, verts) << at;  // repairs were made
                check(at + ", repairs");
                ASSERT_EQ(ksvops::CloseHolesAlongBorder(g, -1.0f, 6, border), 0);
                ASSERT_GT(g.numPoly, polys) << at;  // holes were closed
                check(at + ", holes");
                ASSERT_EQ(g.Modify_Triangulate(nullptr, 0, false), 0);
                check(at + ", triangles");
                if (!asked) continue;

                KSVGeometry copy;
                ASSERT_EQ(copy.Set(g, nullptr, true), 0);
                const int64_t before = copy.memory.currentBytes, source = g.memory.currentBytes;
                ASSERT_TRUE(ksvdyn::MoveVertAdjVert(g, copy));
                EXPECT_EQ(g.dynVertAdjVertNum, nullptr);
                EXPECT_EQ(copy.memory.currentBytes - before, source - g.memory.currentBytes);  // the bytes move along
                ExpectFreshLists(copy, at + ", copy");
            }
}

// Random changes of a few polygons' corners (vertices added among them),
// and polygons added behind the others: the mended lists against fresh ones.
TEST(AdjacencyKept, MendedListsMatchAFreshBuildAfterRandomChanges)
{
    for (const Road road : {Road{"one thread", false}, Road{"team", true}})
        for (unsigned seed = 1; seed <= 8; ++seed) {
            const ksvtest::SmallTeamGrain grain;
            const std::string at = std::string(road.name) + ", seed " + std::to_string(seed);
            std::mt19937 rng(seed);
            KSVGeometry grid;
            opsfix::WavyGrid(grid, 36, seed);
            std::vector<KSVVector3f> pos(grid.vertPos, grid.vertPos + grid.numVert);
            std::vector<Poly> polys = opsfix::Polys(grid);
            const bool append = seed % 2 == 0;
            const int added = append ? 0 : 1 + int(rng() % 4);
            for (int i = 0; i < added; ++i) pos.push_back({float(i), -1.0f, 0.5f});

            KSVGeometry g;
            opsfix::Build(g, pos, polys);
            g.threading = road.team ? ksv_threadingMulti : ksv_threadingSingle;
            ASSERT_NE(g._DynGetVertAdjVertNum(), nullptr);
            ksvdyn::KeptAdjacency kept(g);
            ASSERT_TRUE(kept.Held());
            const int V = int(pos.size()), old = grid.numVert;
            std::vector<int> stale;
            if (append) {
                // A few polygons behind the others, some with many corners
                // around one vertex (a list that grows past its room).
                for (int i = 0; i < 5; ++i) {
                    Poly p;
                    const int corners = 3 + int(rng() % 5);
                    while (int(p.size()) < corners) {
                        const int v = int(rng() % unsigned(old));
                        bool repeat = false;
                        for (int u : p) repeat |= u == v;
                        if (!repeat) p.push_back(v);
                    }
                    polys.push_back(p);
                }
            } else {
                // Replaced corners in a few polygons, some onto the added
                // vertices; every old and new corner of those is stale.
                for (int i = 0; i < 6; ++i) {
                    Poly& p = polys[rng() % polys.size()];
                    stale.insert(stale.end(), p.begin(), p.end());
                    const size_t k = rng() % p.size();
                    int v;
                    bool repeat;
                    do {
                        v = int(rng() % unsigned(V));
                        repeat = false;
                        for (int u : p) repeat |= u == v;
                    } while (repeat);
                    p[k] = v;
                    stale.insert(stale.end(), p.begin(), p.end());
                }
            }
            const int firstNew = g.numPoly;
            opsfix::Build(g, pos, polys);  // the cache is cleared; the group is held aside
            ASSERT_TRUE(append ? kept.PutBackAppended(firstNew)
                               : kept.PutBack(stale.data(), static_cast<int64_t>(stale.size())))
                << at;
            ExpectFreshLists(g, at);
        }
}

}  // namespace
