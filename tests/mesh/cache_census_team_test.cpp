// The edge census taken with the vertex adjacency, on the team: the
// operations that read it (non-manifold repair, hole closing) give the
// one-thread meshes bit for bit on random meshes with borders, fins, flips,
// hub vertices whose lists wait for the ordered pass, and illegal polygons.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "meshops/roads_util.h"

namespace {

template <typename Op>
void ExpectTeamGivesOneThreadMesh(Op op)
{
    const ksvtest::SmallTeamGrain grain;
    roadsfix::Options opt;
    opt.maxSide = 30;  // meshes long enough for several blocks of vertices
    roadsfix::ExpectSameRoads(
        [&](KSVGeometry& g) {
            g.threading = ksv_threadingMulti;
            const int rc = op(g);
            g.threading = ksv_threadingSingle;
            return rc;
        },
        [&](KSVGeometry& g) { return op(g); }, 120, opt);
}

TEST(MeshCacheCensus, TeamRepairsNonManifoldEdgesAsOneThread)
{
    for (int flags = 1; flags < 4; ++flags) {
        SCOPED_TRACE(flags);
        ExpectTeamGivesOneThreadMesh(
            [&](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(flags & 1, (flags & 2) != 0); });
    }
}

TEST(MeshCacheCensus, TeamClosesHolesAsOneThread)
{
    ExpectTeamGivesOneThreadMesh([](KSVGeometry& g) { return g.Modify_CloseHoles(-1.0f, 255); });
}

// The one-thread census tells legality eight triangles at a time: a strip
// of triangles is legal as it is, and not once any one triangle of it, at
// any place in a run of eight, has a corner out of range or two corners alike.
TEST(MeshCacheCensus, OneBadTriangleInARunMakesTheMeshIllegal)
{
    constexpr int kTriangles = 40, kVerts = kTriangles + 2;
    std::vector<KSVVector3f> pos;
    for (int i = 0; i < kVerts; ++i) pos.push_back({static_cast<float>(i / 2), static_cast<float>(i % 2), 0.0f});
    std::vector<int> counts(kTriangles, 3), strip;
    for (int t = 0; t < kTriangles; ++t) strip.insert(strip.end(), {t, t + 1, t + 2});
    auto legal = [&](const std::vector<int>& idx) {
        KSVGeometry g;
        ksvtest::SetMesh(g, pos, counts, idx);
        ksvdyn::EdgeCensus census(g.memory, ksvdyn::kCensusBorder);
        g._DynTakeEdgeCensusFor(census);
        return census.legal;
    };
    EXPECT_TRUE(legal(strip));
    // The corner changed, and the corner whose value it takes (-1: `value`).
    struct Defect
    {
        int corner, like, value;
    };
    const Defect defects[] = {{1, 0, 0},  {2, 1, 0},  {2, 0, 0},        {0, 2, 0},
                              {0, -1, -1}, {1, -1, kVerts}, {2, -1, INT_MIN}, {1, -1, INT_MAX}};
    for (int t = 16; t < 24; ++t)
        for (const Defect& d : defects) {
            SCOPED_TRACE(testing::Message() << "triangle " << t << ", corner " << d.corner << ", like " << d.like
                                            << ", value " << d.value);
            std::vector<int> idx = strip;
            idx[3 * t + d.corner] = d.like >= 0 ? idx[3 * t + d.like] : d.value;
            EXPECT_FALSE(legal(idx));
        }
}

}  // namespace
