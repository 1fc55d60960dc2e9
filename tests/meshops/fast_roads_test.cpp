// The faster roads of the mesh operations against their general roads, on
// random meshes: the same code and the same mesh, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "meshops/extrude_reference.h"
#include "meshops/nonmanifold_reference.h"
#include "meshops/ops_util.h"
#include "meshops/quadrangulate_reference.h"
#include "meshops/roads_util.h"

TEST(FastRoads, CheckAndFixNonManifoldEdges)
{
    for (int flags = 1; flags < 4; ++flags) {
        const bool nonManifold = flags & 1, doubleEdges = flags & 2;
        SCOPED_TRACE(flags);
        int repaired = 0;
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) {
                const int before = g.numVert;
                const int rc = g.Modify_CheckAndFixNonManifoldEdges(nonManifold, doubleEdges);
                repaired += g.numVert != before;
                return rc;
            },
            [&](KSVGeometry& g) { return ksvops::CheckAndFixNonManifoldEdgesGeneral(g, nonManifold, doubleEdges); });
        EXPECT_GT(repaired, 50);  // the meshes do have edges to repair
        // The general road against the repair as first written.
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) { return ksvops::CheckAndFixNonManifoldEdgesGeneral(g, nonManifold, doubleEdges); },
            [&](KSVGeometry& g) { return nmref::ReferenceCheckAndFix(g, nonManifold, doubleEdges); });
    }
    roadsfix::ExpectSameUnderLimits([](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); },
                                    [](KSVGeometry& g) {
                                        return ksvops::CheckAndFixNonManifoldEdgesGeneral(g, true, true);
                                    });
}

TEST(FastRoads, CloseHoles)
{
    const struct
    {
        float extent;
        unsigned char corners;
    } limits[] = {{-1.0f, 255}, {1.5f, 255}, {-1.0f, 5}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.extent);
        int closed = 0;
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) {
                const int before = g.numPoly;
                const int rc = g.Modify_CloseHoles(l.extent, l.corners);
                closed += g.numPoly != before;
                return rc;
            },
            [&](KSVGeometry& g) { return ksvops::CloseHolesGeneral(g, l.extent, l.corners); });
        EXPECT_GT(closed, 50);
    }
    roadsfix::ExpectSameUnderLimits([](KSVGeometry& g) { return g.Modify_CloseHoles(-1.0f, 255); },
                                    [](KSVGeometry& g) { return ksvops::CloseHolesGeneral(g, -1.0f, 255); });
}

// Edge repair and hole closing on a team of small blocks (sides found, runs
// copied and node data picked out by blocks) against their general roads on
// one thread.
TEST(FastRoads, RepairAndHolesOnTeam)
{
    const ksvtest::SmallTeamGrain grain;
    auto onTeam = [](KSVGeometry& g, auto op) {
        g.threading = ksv_threadingMulti;
        const int rc = op(g);
        g.threading = ksv_threadingSingle;
        return rc;
    };
    // Larger grids too, so that the vertex arrays grow on the team.
    roadsfix::Options large;
    large.maxSide = 24;
    for (int flags = 1; flags < 4; ++flags) {
        const bool nonManifold = flags & 1, doubleEdges = flags & 2;
        SCOPED_TRACE(flags);
        for (const roadsfix::Options& opt : {roadsfix::Options{}, large})
            roadsfix::ExpectSameRoads(
                [&](KSVGeometry& g) {
                    return onTeam(g, [&](KSVGeometry& m) {
                        return m.Modify_CheckAndFixNonManifoldEdges(nonManifold, doubleEdges);
                    });
                },
                [&](KSVGeometry& g) { return ksvops::CheckAndFixNonManifoldEdgesGeneral(g, nonManifold, doubleEdges); },
                opt.maxSide > 9 ? 60 : 300, opt);
    }
    for (const float extent : {-1.0f, 1.5f}) {
        SCOPED_TRACE(extent);
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) { return onTeam(g, [&](KSVGeometry& m) { return m.Modify_CloseHoles(extent, 255); }); },
            [&](KSVGeometry& g) { return ksvops::CloseHolesGeneral(g, extent, 255); });
    }
}

// Edge repair handing its border to the hole closing (the border mended
// where the repair split edges) against the two general roads one after
// the other, alone and on a team of small blocks.
TEST(FastRoads, RepairHandsBorderToHoles)
{
    const ksvtest::SmallTeamGrain grain;
    for (const bool team : {false, true})
        for (int flags = 1; flags < 4; ++flags) {
            const bool nonManifold = flags & 1, doubleEdges = flags & 2;
            SCOPED_TRACE(testing::Message() << "team " << team << ", flags " << flags);
            int handed = 0, repaired = 0;
            roadsfix::ExpectSameRoads(
                [&](KSVGeometry& g) {
                    g.threading = team ? ksv_threadingMulti : ksv_threadingSingle;
                    ksvops::BorderEdges border;
                    const int before = g.numVert;
                    int rc = ksvops::CheckAndFixNonManifoldEdgesKeepBorder(g, nonManifold, doubleEdges, &border);
                    handed += border.valid;
                    repaired += border.valid && g.numVert != before;
                    if (rc == 0) rc = ksvops::CloseHolesAlongBorder(g, -1.0f, 255, border);
                    g.threading = ksv_threadingSingle;
                    return rc;
                },
                [&](KSVGeometry& g) {
                    const int rc = ksvops::CheckAndFixNonManifoldEdgesGeneral(g, nonManifold, doubleEdges);
                    return rc != 0 ? rc : ksvops::CloseHolesGeneral(g, -1.0f, 255);
                });
            EXPECT_GT(handed, 100);
            EXPECT_GT(repaired, 30);  // borders mended after real repairs
        }
    roadsfix::ExpectSameUnderLimits(
        [](KSVGeometry& g) {
            ksvops::BorderEdges border;
            const int rc = ksvops::CheckAndFixNonManifoldEdgesKeepBorder(g, true, true, &border);
            return rc != 0 ? rc : ksvops::CloseHolesAlongBorder(g, -1.0f, 255, border);
        },
        [](KSVGeometry& g) {
            const int rc = ksvops::CheckAndFixNonManifoldEdgesGeneral(g, true, true);
            return rc != 0 ? rc : ksvops::CloseHolesGeneral(g, -1.0f, 255);
        });
}

// The clean counts used vertices and illegal polygons by blocks on a team:
// the same counts (kept in the cache when nothing is to be removed) and the
// same mesh as on one thread.
TEST(FastRoads, CleanCountsOnTeam)
{
    const ksvtest::SmallTeamGrain grain;
    std::mt19937 rng(5150u);
    int compared = 0;
    for (int i = 0; i < 200; ++i) {
        KSVGeometry source, a, b;
        roadsfix::RandomMesh(source, rng, i % 2 ? roadsfix::Kind::Hostile : roadsfix::Kind::Clean);
        const bool illegalToo = i % 3 == 0;
        for (KSVGeometry* g : {&a, &b}) {
            roadsfix::CopyMesh(source, *g);
            g->threading = g == &a ? ksv_threadingMulti : ksv_threadingSingle;
            ASSERT_EQ(g->Modify_Clean(true, illegalToo, false), 0) << "mesh " << i;
        }
        ASSERT_EQ(roadsfix::Difference(a, b), "") << "mesh " << i;
        ASSERT_EQ(a.dynNumVertUsedCount, b.dynNumVertUsedCount) << "mesh " << i;
        ASSERT_EQ(a.dynNumVertUnusedCount, b.dynNumVertUnusedCount) << "mesh " << i;
        ASSERT_EQ(a.dynNumPolyIllegalCount, b.dynNumPolyIllegalCount) << "mesh " << i;
        compared += a.dynNumPolyIllegalCount > 0;
    }
    EXPECT_GT(compared, 5);  // counts left in the cache, illegal polygons among them
}

// Triangulation with each polygon's own flags, alone and on a team of small
// blocks, against the road that takes every flag from the cache; the holes
// are closed first, so large non-convex polygons are split too.
TEST(FastRoads, Triangulate)
{
    const int every[] = {0};
    const struct
    {
        bool list, invert, team;
    } cases[] = {{false, false, false}, {false, false, true}, {true, false, true}, {true, true, false},
                 {true, true, true}};
    const ksvtest::SmallTeamGrain grain;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.list << c.invert << c.team);
        int split = 0;
        // Every third polygon listed; the list names some beyond the mesh too.
        auto run = [&](KSVGeometry& g, bool fast) {
            ksvops::CloseHolesGeneral(g, -1.0f, 255);
            std::vector<int> ids;
            for (int p = 0; p < g.numPoly + 5; p += 3) ids.push_back(p);
            const int* list = c.list ? ids.data() : (c.invert ? every : nullptr);
            const int n = c.list ? static_cast<int>(ids.size()) : 0;
            if (!fast) return ksvops::TriangulateGeneral(g, list, n, c.invert);
            g.threading = c.team ? ksv_threadingMulti : ksv_threadingSingle;
            const int before = g.numPoly;
            const int rc = g.Modify_Triangulate(list, n, c.invert);
            split += g.numPoly != before;
            g.threading = ksv_threadingSingle;
            return rc;
        };
        roadsfix::ExpectSameRoads([&](KSVGeometry& g) { return run(g, true); },
                                  [&](KSVGeometry& g) { return run(g, false); });
        EXPECT_GT(split, 100);
    }
    roadsfix::ExpectSameUnderLimits([](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); },
                                    [](KSVGeometry& g) { return ksvops::TriangulateGeneral(g, nullptr, 0, false); });
}

namespace {

// The vertices of a grid of side x side cells, each raised a little at random.
std::vector<KSVVector3f> JitteredGrid(int side, std::mt19937& rng)
{
    std::vector<KSVVector3f> pos;
    for (int y = 0; y <= side; ++y)
        for (int x = 0; x <= side; ++x) pos.push_back({float(x), float(y), 0.01f * float(rng() % 100)});
    return pos;
}

// Corner blocks larger than their arrays, as a merge or a size class leaves them.
bool LeaveRoomForCorners(KSVGeometry& g)
{
    const int64_t nodes = g.GetNumNodes();
    return ksvmem::Resize(g.memory, &g.polyVInd, nodes + 9000) && ksvmem::Resize(g.memory, &g.nodeNrm, nodes + 9000) &&
           ksvmem::Resize(g.memory, &g.nodeCol, nodes + 9000);
}

// One case of a road that changes a few polygons among many: the mesh, with
// node data, built twice; with `room` the first's blocks are grown by
// `leaveRoom`; `fast` runs on it (on a team or one thread) and `reference` on
// the second; `count` of the first must grow, and the two must agree.
template <typename Room, typename Fast, typename Reference, typename Count>
void ExpectFewAmongMany(const std::vector<KSVVector3f>& pos, const std::vector<opsfix::Poly>& polys, bool room,
                        bool team, Room leaveRoom, Fast fast, Reference reference, Count count)
{
    KSVGeometry a, b;
    opsfix::Build(a, pos, polys);
    opsfix::AddNodeData(a);
    roadsfix::CopyMesh(a, b);
    if (room) {
        ASSERT_TRUE(leaveRoom(a));
    }
    const ksvtest::SmallTeamGrain grain;
    a.threading = team ? ksv_threadingMulti : ksv_threadingSingle;
    const int before = count(a);
    ASSERT_EQ(fast(a), 0);
    ASSERT_EQ(reference(b), 0);
    EXPECT_GT(count(a), before);
    a.threading = ksv_threadingSingle;
    ASSERT_EQ(roadsfix::Difference(a, b), "");
}

}  // namespace

// A large triangle mesh with a few polygons of more corners: the fast road
// moves the others over (within the arrays' blocks where those have room,
// else into fresh ones), in pieces on a team or on one thread; with many to
// split it rebuilds the arrays in blocks. Each against the general road.
TEST(FastRoads, TriangulateFewAmongMany)
{
    std::mt19937 rng(5);
    const struct
    {
        int side, every;  // grid side in quads; one polygon in `every` kept whole
        bool room, team;
    } cases[] = {{180, 9000, false, false}, {180, 9000, false, true}, {180, 5000, true, true},
                 {180, 7000, true, false},  {60, 1, false, true},     {30, 40, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.side << " " << c.every << " " << c.room << " " << c.team);
        std::vector<KSVVector3f> pos = JitteredGrid(c.side, rng);
        std::vector<opsfix::Poly> polys;
        const int n = c.side + 1;
        for (int y = 0; y < c.side; ++y)
            for (int x = 0; x < c.side; ++x) {
                const int a = y * n + x, b = a + 1, d = a + n, e = d + 1;
                if (rng() % c.every == 0) {
                    polys.push_back({a, b, e, d});
                } else if (x + 1 < c.side && rng() % c.every == 0) {
                    polys.push_back({a, b, b + 1, e + 1, e, d});  // two cells as one hexagon
                    ++x;
                } else {
                    polys.push_back({a, b, e});
                    polys.push_back({a, e, d});
                }
            }
        ExpectFewAmongMany(
            pos, polys, c.room, c.team,
            [](KSVGeometry& g) {
                return ksvmem::Resize(g.memory, &g.polyNumNodes, int64_t(g.numPoly) + 5000) && LeaveRoomForCorners(g);
            },
            [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); },
            [](KSVGeometry& g) { return ksvops::TriangulateGeneral(g, nullptr, 0, false); },
            [](const KSVGeometry& g) { return g.numPoly; });
        if (HasFatalFailure()) return;
    }
}

// A large triangle mesh with fins on some edges (a third polygon) and some
// triangles twice (double edges): with a few polygons to change the repair
// moves the others over (within the arrays' blocks where those have room,
// else into fresh ones), in pieces on a team or on one thread; with many it
// rebuilds the arrays. Each against the repair as first written.
TEST(FastRoads, RepairFewAmongMany)
{
    std::mt19937 rng(9);
    const struct
    {
        int side, every;  // grid side in quads; one cell in `every` gets a fin or a copy
        bool room, team;
    } cases[] = {{150, 3000, false, false}, {150, 3000, false, true}, {150, 2000, true, true},
                 {150, 2500, true, false},  {120, 4, false, true},    {30, 12, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.side << " " << c.every << " " << c.room << " " << c.team);
        std::vector<KSVVector3f> pos = JitteredGrid(c.side, rng);
        std::vector<opsfix::Poly> polys;
        const int n = c.side + 1;
        for (int y = 0; y < c.side; ++y)
            for (int x = 0; x < c.side; ++x) {
                const int a = y * n + x, b = a + 1, d = a + n, e = d + 1;
                polys.push_back({a, b, e});
                polys.push_back({a, e, d});
                if (rng() % c.every != 0) continue;
                if (rng() % 2) {
                    pos.push_back({x + 0.5f, y + 0.5f, 1.0f});
                    polys.push_back({a, e, int(pos.size()) - 1});  // a fin on the diagonal
                } else {
                    polys.push_back({a, b, e});  // the same triangle again
                }
            }
        ExpectFewAmongMany(
            pos, polys, c.room, c.team,
            [](KSVGeometry& g) {
                return LeaveRoomForCorners(g) && ksvmem::Resize(g.memory, &g.vertPos, int64_t(g.numVert) + 9000);
            },
            [](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); },
            [](KSVGeometry& g) { return nmref::ReferenceCheckAndFix(g, true, true); },
            [](const KSVGeometry& g) { return g.numVert; });
        if (HasFatalFailure()) return;
    }
}

TEST(FastRoads, Extrude)
{
    const struct
    {
        float a, b;
        unsigned char relative;
        int iterations, selA, selB;
    } cases[] = {{-0.25f, 0.25f, 1, 4, 0, 0}, {0.3f, -0.1f, 0, 0, 2, 0}, {-0.5f, 0.5f, 1, 0, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        for (bool withNormals : {true, false}) {
            roadsfix::Options opt;
            opt.nodeNormals = withNormals;
            opt.nodeUvws = opt.nodeColors = withNormals;
            roadsfix::ExpectSameRoads(
                [&](KSVGeometry& g) { return g.Modify_Extrude(c.a, c.b, c.relative, c.iterations, c.selA, c.selB); },
                [&](KSVGeometry& g) {
                    return ksvops::ExtrudeGeneral(g, c.a, c.b, c.relative, c.iterations, c.selA, c.selB);
                },
                150, opt);
        }
    }
    roadsfix::ExpectSameUnderLimits(
        [](KSVGeometry& g) { return g.Modify_Extrude(-0.25f, 0.25f, 1, 4, 0, 0); },
        [](KSVGeometry& g) { return ksvops::ExtrudeGeneral(g, -0.25f, 0.25f, 1, 4, 0, 0); });
}

namespace {

// Renumbers the vertices in random order (corners follow; corners outside
// the vertex range stay as they are): the neighbour lists then reach across
// the whole range.
void ShuffleVertices(KSVGeometry& g, std::mt19937& rng)
{
    std::vector<int> to(static_cast<size_t>(g.numVert));
    std::iota(to.begin(), to.end(), 0);
    std::shuffle(to.begin(), to.end(), rng);
    auto move = [&](auto* arr) {
        if (!arr) return;
        std::vector<std::remove_pointer_t<decltype(arr)>> old(arr, arr + g.numVert);
        for (int v = 0; v < g.numVert; ++v) arr[to[v]] = old[v];
    };
    move(g.vertPos);
    move(g.vertMot);
    move(g.vertUsrCol);
    for (auto* a : g.vertUsrVec) move(a);
    for (auto* a : g.vertUsrFlt) move(a);
    for (int64_t k = 0; k < g.GetNumNodes(); ++k)
        if (g.polyVInd[k] >= 0 && g.polyVInd[k] < g.numVert) g.polyVInd[k] = to[g.polyVInd[k]];
}

// The push as defined: the cached distances smoothed pass by pass.
int PlainRelativePush(KSVGeometry& g, float distance, int iterations)
{
    float* dist = g._DynGetVertAvrgDistToAdjVert();
    if (!dist) return -1;
    if (iterations > 0 && g.SmoothPerVertexData(1.0f, nullptr, iterations, dist, g.numVert, ksv_dataTypeFloat) != 0)
        return -1;
    const KSVVector3f* nrm = g._DynGetVertNrm();
    if (!nrm) return -1;
    for (int v = 0; v < g.numVert; ++v) g.vertPos[v] = g.vertPos[v] + (distance * dist[v]) * nrm[v];
    g._DynClear(KSVGeometry::resetAll);
    return 0;
}

// The readers' extrusion of thickness 2|a| (turned inside out for a < 0) on a
// copy of `source`, against the plain extrusion of another copy: same code,
// same bytes.
// With `nans` Any, positions and node normals worked out from NaNs need only
// be NaN on both roads.
void ExpectExtrudedAsPlainly(const KSVGeometry& source, float a, roadsfix::WorkedNaNs nans = roadsfix::WorkedNaNs::Bits)
{
    KSVGeometry fast, plain;
    roadsfix::CopyMesh(source, fast);
    roadsfix::CopyMesh(source, plain);
    ASSERT_EQ(fast.Modify_Extrude(a, -a, 1, 4, 0, 0), extruderef::ReferenceExtrude(plain, a, -a, 1, 4, 0, 0));
    EXPECT_EQ(roadsfix::Difference(fast, plain, nans), "");
}

}  // namespace

// The relative scale of push and extrusion, taken with all its passes in one
// sweep over the adjacency, against the distances smoothed pass by pass: on
// meshes of many blocks of vertices, half of them numbered at random, for
// pass counts below, at and past what one sweep runs.
TEST(FastRoads, RelativeScaleSweep)
{
    roadsfix::Options opt;
    opt.maxSide = 70;
    std::mt19937 rng(31u);
    for (int i = 0; i < 12; ++i) {
        KSVGeometry source;
        roadsfix::RandomMesh(source, rng, i % 4 == 3 ? roadsfix::Kind::Hostile : roadsfix::Kind::Clean, opt);
        if (i % 2) ShuffleVertices(source, rng);
        for (const int iterations : {0, 1, 4, 5, 9}) {
            SCOPED_TRACE(testing::Message() << "mesh " << i << ", passes " << iterations);
            KSVGeometry a, b;
            roadsfix::CopyMesh(source, a);
            roadsfix::CopyMesh(source, b);
            ASSERT_EQ(a.Modify_Push(0.3f, 1, iterations), PlainRelativePush(b, 0.3f, iterations));
            ASSERT_EQ(roadsfix::Difference(a, b), "");
            roadsfix::CopyMesh(source, a);
            roadsfix::CopyMesh(source, b);
            ASSERT_EQ(a.Modify_Extrude(-0.2f, 0.3f, 1, iterations, 0, 0),
                      ksvops::ExtrudeGeneral(b, -0.2f, 0.3f, 1, iterations, 0, 0));
            ASSERT_EQ(roadsfix::Difference(a, b), "");
        }
    }
}

// Both roads against the plain extrusion, on meshes large enough that their
// node arrays are built in many blocks, with every per-node and per-vertex
// array and the user float scale in use; A beyond B turns the shell.
TEST(FastRoads, ExtrudeMatchesPlainShell)
{
    roadsfix::Options opt;
    opt.maxSide = 70;
    for (const float a : {-0.25f, 0.25f})
        for (int road = 0; road < 2; ++road) {
            SCOPED_TRACE(testing::Message() << "A " << a << ", road " << road);
            roadsfix::ExpectSameRoads(
                [&](KSVGeometry& g) {
                    return road == 0 ? g.Modify_Extrude(a, -a, 1, 4, 2, 0)
                                     : ksvops::ExtrudeGeneral(g, a, -a, 1, 4, 2, 0);
                },
                [&](KSVGeometry& g) { return extruderef::ReferenceExtrude(g, a, -a, 1, 4, 2, 0); }, 24, opt);
        }
}

// Node normals of zero in every mix of signs count as zero: their polygons
// take the polygon normal in both layers, as in the plain extrusion.
TEST(FastRoads, ExtrudeSignedZeroNormals)
{
    std::mt19937 rng(9u);
    for (int i = 0; i < 20; ++i) {
        KSVGeometry source;
        roadsfix::RandomMesh(source, rng, roadsfix::Kind::Clean);
        const float z[2] = {0.0f, -0.0f};
        for (int64_t k = 0; k < source.GetNumNodes(); k += 3) {
            const int signs = static_cast<int>(rng() % 8);
            source.nodeNrm[k] = {z[signs & 1], z[(signs >> 1) & 1], z[signs >> 2]};
        }
        for (const float a : {-0.25f, 0.25f}) {
            SCOPED_TRACE(testing::Message() << "mesh " << i << ", A " << a);
            ExpectExtrudedAsPlainly(source, a);
        }
    }
}

// A mesh whose node colours pass a mebibyte, extruded again and again: from
// the second round on the shell is written into blocks the round before
// freed, whose pages are in memory, as frame after frame of a reader.
TEST(FastRoads, ExtrudeIntoReusedBlocks)
{
    roadsfix::Options opt;
    opt.maxSide = 260;
    std::mt19937 rng(5u);
    KSVGeometry source;
    // Enough vertices for the shell's vertex arrays to be large blocks too.
    do {
        roadsfix::RandomMesh(source, rng, roadsfix::Kind::Clean, opt);
    } while (source.GetNumNodes() < 40000 || source.numVert < 45000);
    for (int round = 0; round < 3; ++round) {
        for (const float a : {-0.25f, 0.25f}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", A " << a);
            ExpectExtrudedAsPlainly(source, a);
        }
    }
}

// Long runs of triangles, broken now and then by a quad or a hole, whose node
// values carry NaN payloads of both signs and signed zeros: the shell's
// reversed layer (triangles taken eight at a time) keeps every bit, negated
// normals included, into fresh blocks and into reused ones, plain and turned.
// A vertex's normal sums its nodes' normals, so NaNs of other payloads meet
// there, and again in the normals of polygons made from the moved positions:
// which of them comes out follows the operand order the compiler picks for
// each sum (an optimised build's two roads differ), so in positions and
// normals a NaN need only meet a NaN; UVWs, colours and every number keep
// their bits.
TEST(FastRoads, ExtrudeTriangleRunsKeepEveryBit)
{
    std::mt19937 rng(77u);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto bits = [](uint32_t b) {
        float f;
        std::memcpy(&f, &b, sizeof(f));
        return f;
    };
    // Quiet and signalling NaNs with payloads, either sign; zeros of either sign.
    const float odd[] = {bits(0x7fc00001u), bits(0xffc12345u), bits(0x7f800003u), bits(0xff80ffffu), 0.0f, -0.0f};
    const int w = 160, h = 160;  // about 150,000 nodes: each layer of indices passes half a mebibyte
    std::vector<KSVVector3f> pos;
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x) pos.push_back({x + real(-0.3f, 0.3f), y + real(-0.3f, 0.3f), real(-0.5f, 0.5f)});
    std::vector<int> counts, idx;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = y * (w + 1) + x, b = a + 1, c = b + w + 1, d = a + w + 1;
            const int r = uni(0, 99);
            if (r < 2) continue;  // a hole
            if (r < 5) {
                counts.push_back(4);
                idx.insert(idx.end(), {a, b, c, d});
            } else {
                counts.insert(counts.end(), {3, 3});
                idx.insert(idx.end(), {a, b, c, a, c, d});
            }
        }
    KSVGeometry source;
    ksvtest::SetMesh(source, pos, counts, idx);
    const int64_t n = static_cast<int64_t>(idx.size());
    auto value = [&](float lo) { return uni(0, 49) == 0 ? odd[uni(0, 5)] : real(lo, 1.0f); };
    source.nodeNrm = ksvmem::Alloc<KSVVector3f>(source.memory, n);
    source.nodeUvw = ksvmem::Alloc<KSVVector3f>(source.memory, n);
    source.nodeCol = ksvmem::Alloc<KSVColor4f>(source.memory, n);
    for (int64_t k = 0; k < n; ++k) {
        const float z[2] = {0.0f, -0.0f};
        const int signs = uni(0, 7);
        // Whole zero normals now and then, of any signs, beside odd components.
        source.nodeNrm[k] = uni(0, 39) == 0 ? KSVVector3f{z[signs & 1], z[(signs >> 1) & 1], z[signs >> 2]}
                                            : KSVVector3f{value(-1.0f), value(-1.0f), value(-1.0f)};
        source.nodeUvw[k] = {value(0.0f), value(0.0f), value(0.0f)};
        source.nodeCol[k] = {value(0.0f), value(0.0f), value(0.0f), value(0.0f)};
    }
    for (int round = 0; round < 2; ++round)
        for (const float a : {-0.25f, 0.25f}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", A " << a);
            ExpectExtrudedAsPlainly(source, a, roadsfix::WorkedNaNs::Any);
        }
}

TEST(FastRoads, RemoveInteriors)
{
    for (bool areaTest : {true, false}) {
        SCOPED_TRACE(areaTest);
        int removed = 0;
        for (bool withNormals : {true, false}) {
            roadsfix::Options opt;
            opt.nodeNormals = withNormals;
            roadsfix::ExpectSameRoads(
                [&](KSVGeometry& g) {
                    const int before = g.numPoly;
                    const int rc = g.Modify_RemoveInteriors(areaTest);
                    removed += g.numPoly != before;
                    return rc;
                },
                [&](KSVGeometry& g) { return ksvops::RemoveInteriorsGeneral(g, areaTest); }, 300, opt);
        }
        EXPECT_GT(removed, 50);
    }
    roadsfix::ExpectSameUnderLimits([](KSVGeometry& g) { return g.Modify_RemoveInteriors(true); },
                                    [](KSVGeometry& g) { return ksvops::RemoveInteriorsGeneral(g, true); });
}

// Quadrangulation against its first version (no separate road: the whole
// operation was reworked).
TEST(FastRoads, QuadrangulateMatchesFirstVersion)
{
    const struct
    {
        float normalAngle, cornerDev;
    } limits[] = {{30, 45}, {60, 60}, {10, 20}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.cornerDev);
        int merged = 0;
        roadsfix::ExpectSameRoads(
            [&](KSVGeometry& g) {
                const int before = g.numPoly;
                const int rc = g.Modify_Quadrangulate(l.normalAngle, l.cornerDev);
                merged += g.numPoly != before;
                return rc;
            },
            [&](KSVGeometry& g) { return quadref::ReferenceQuadrangulate(g, l.normalAngle, l.cornerDev); });
        EXPECT_GT(merged, 50);
    }
    roadsfix::ExpectSameUnderLimits([](KSVGeometry& g) { return g.Modify_Quadrangulate(30, 45); },
                                    [](KSVGeometry& g) { return quadref::ReferenceQuadrangulate(g, 30, 45); });
}
