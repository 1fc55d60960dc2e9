// The edge census taken with the vertex adjacency, on the team: the
// operations that read it (non-manifold repair, hole closing) give the
// one-thread meshes bit for bit on random meshes with borders, fins, flips,
// hub vertices whose lists wait for the ordered pass, and illegal polygons.
#include <gtest/gtest.h>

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

}  // namespace
