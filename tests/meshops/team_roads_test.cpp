// Every operation of the readers' chain and of the polygonizer's finishing
// chain on a mesh large enough that each of its loops runs on a team, at
// threading 0 and 1: the same code and the same mesh, bit for bit. The team
// roads of these operations are otherwise reached only by lowering the team
// grain on small meshes, which leaves the sizes at which blocks, runs and
// scratch arrays are cut untried.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Internal.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "meshops/chain_steps.h"
#include "meshops/roads_util.h"

namespace {

using chainsteps::PolygonizerCleanup;
using chainsteps::QuadsBeside;
using chainsteps::WeldWithTree;

// Past twice the team grain in vertices and polygons; its border vertices
// are past what the weld's tree and search take a team for.
constexpr int kSide = 520;

// The readers' chain with every step on, one after another.
int ReaderChain(KSVGeometry& g)
{
    int rc = g.Modify_BlurNormals(1.0f, 1);
    if (!rc) rc = g.Modify_BlurMotions(1.0f, 1);
    if (!rc) rc = g.Modify_BlurColors(1.0f, 1);
    if (!rc) rc = g.Modify_BlurUVWs(1.0f, 1);
    if (!rc) rc = g.Modify_CheckAndFixNonManifoldEdges(true, true);
    if (!rc) rc = g.Modify_CloseHoles(-1.0f, 255);
    if (!rc) g.Modify_InvertVertexIndicesOrderOfPolygons(true);
    if (!rc) rc = g.Modify_Quadrangulate(30.0f, 45.0f);
    if (!rc) rc = g.Modify_RemoveInteriors(true);
    if (!rc) rc = g.Modify_Push(0.05f, 1, 4);
    if (!rc) rc = g.Modify_Extrude(-0.05f, 0.05f, 1, 4, 0, 0);
    if (!rc) rc = g.Modify_TriangulateFivePlus();
    if (!rc) rc = g.Modify_TriangulateConcave();
    if (!rc) rc = g.Modify_Smooth(1.0f, 2);
    if (!rc) rc = g.Modify_BlurNormals(1.0f, 2);
    if (!rc) rc = g.Modify_DisconnectPolygons(false, 2, 1.0f, 1.0f, 1.0f, 3);
    return rc;
}

struct Row
{
    std::string name;
    std::function<int(KSVGeometry&)> op;
};

// Runs each row on copies of the team mesh (`hostile`: with unused vertices
// and illegal polygons) at threading 0 and 1 and expects the same code, 0,
// and the same mesh, changed by the operation.
void ExpectSameOnTeam(bool hostile, const std::vector<Row>& rows)
{
    // The team needs threads to start; where the process has one, some.
    struct Threads
    {
        const int kept = omp_get_max_threads();
        Threads() { omp_set_num_threads(std::max(kept, 4)); }
        ~Threads() { omp_set_num_threads(kept); }
    } threads;
    KSVGeometry source;
    roadsfix::TeamMesh(source, kSide, 60u, hostile);
    ASSERT_GT(ksvthread::TeamFor(ksv_threadingMulti, source.numVert), 1);
    ASSERT_GT(ksvthread::TeamFor(ksv_threadingMulti, source.numPoly), 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KSVGeometry one, team;
        roadsfix::CopyMesh(source, one);
        roadsfix::CopyMesh(source, team);
        one.threading = ksv_threadingSingle;
        team.threading = ksv_threadingMulti;
        const int rcOne = row.op(one);
        const int rcTeam = row.op(team);
        EXPECT_EQ(rcOne, 0);
        EXPECT_EQ(rcTeam, rcOne);
        EXPECT_EQ(roadsfix::Difference(one, team), "");
        // The mesh gives every operation work to do.
        EXPECT_NE(roadsfix::Difference(one, source), "");
    }
}

}  // namespace

TEST(TeamRoads, ReaderChain)
{
    ExpectSameOnTeam(false, {
        {"blur normals", [](KSVGeometry& g) { return g.Modify_BlurNormals(1.0f, 2); }},
        {"blur motions", [](KSVGeometry& g) { return g.Modify_BlurMotions(1.0f, 2); }},
        {"blur colours", [](KSVGeometry& g) { return g.Modify_BlurColors(1.0f, 2); }},
        {"blur UVWs", [](KSVGeometry& g) { return g.Modify_BlurUVWs(1.0f, 2); }},
        {"swap UVW components",
         [](KSVGeometry& g) {
             return g.Modify_SwapComponents(KSVGeometry::dataNodeUvw, KSVGeometry::component2,
                                            KSVGeometry::component0, KSVGeometry::component1,
                                            KSVGeometry::component3);
         }},
        {"fix non-manifold and double edges",
         [](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); }},
        {"close holes", [](KSVGeometry& g) { return g.Modify_CloseHoles(-1.0f, 255); }},
        {"invert",
         [](KSVGeometry& g) {
             g.Modify_InvertVertexIndicesOrderOfPolygons(true);
             return 0;
         }},
        {"quadrangulate", [](KSVGeometry& g) { return g.Modify_Quadrangulate(30.0f, 45.0f); }},
        {"remove interiors (area test)", [](KSVGeometry& g) { return g.Modify_RemoveInteriors(true); }},
        {"relative push", [](KSVGeometry& g) { return g.Modify_Push(0.05f, 1, 4); }},
        {"relative extrusion", [](KSVGeometry& g) { return g.Modify_Extrude(-0.05f, 0.05f, 1, 4, 0, 0); }},
        {"extrusion with user float scales", [](KSVGeometry& g) { return g.Modify_Extrude(0.1f, -0.05f, 0, 0, 2, 0); }},
        {"triangulate five and more", [](KSVGeometry& g) { return g.Modify_TriangulateFivePlus(); }},
        {"triangulate concave", [](KSVGeometry& g) { return g.Modify_TriangulateConcave(); }},
        {"triangulate all", [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }},
        {"smooth", [](KSVGeometry& g) { return g.Modify_Smooth(1.0f, 2); }},
        {"disconnect", [](KSVGeometry& g) { return g.Modify_DisconnectPolygons(false, 2, 1.0f, 1.0f, 1.0f, 3); }},
        {"the readers' whole chain", ReaderChain},
    });
}

TEST(TeamRoads, PolygonizerChain)
{
    char message[512];
    ExpectSameOnTeam(false, {
        {"weld the border", [](KSVGeometry& g) { return g.Modify_MergeBorderVertices(11, 0.01f, 24, false, false); }},
        {"weld the marked border",
         [](KSVGeometry& g) {
             std::vector<unsigned char> marks(static_cast<size_t>(g.numVert));
             if (const int rc = g.GetBorderVertexMarks(marks.data())) return rc;
             return g.Modify_MergeBorderVertices(marks.data(), 11, 0.01f, 24);
         }},
        {"weld the marked border along a tree built ahead", WeldWithTree},
        {"clean", [](KSVGeometry& g) { return g.Modify_Clean(true, true, false); }},
        {"close holes (polygonizer's limits)", [](KSVGeometry& g) { return g.Modify_CloseHoles(100.0f, 255); }},
        {"cleanup chain and feature smoothing", PolygonizerCleanup},
        {"quadrangulate beside the transfer", QuadsBeside},
        {"remove interiors", [](KSVGeometry& g) { return g.Modify_RemoveInteriors(false); }},
        {"normals by principal components",
         [&message](KSVGeometry& g) {
             return g.Modify_CreateNormalsViaPCA(1, 1.0f, 2.0, 0.3, 4, 512, 0.15f, 0.1f, 5, false, message);
         }},
    });
}

// Illegal polygons send several operations down their general roads.
TEST(TeamRoads, IllegalPolygons)
{
    ExpectSameOnTeam(true, {
        {"clean", [](KSVGeometry& g) { return g.Modify_Clean(true, true, false); }},
        {"relative push", [](KSVGeometry& g) { return g.Modify_Push(0.05f, 1, 4); }},
        {"relative extrusion",
         [](KSVGeometry& g) { return g.Modify_Extrude(-0.05f, 0.05f, 1, 4, 0, 0); }},
        {"fix edges",
         [](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); }},
        {"close holes", [](KSVGeometry& g) { return g.Modify_CloseHoles(-1.0f, 255); }},
        {"remove interiors", [](KSVGeometry& g) { return g.Modify_RemoveInteriors(true); }},
    });
}
