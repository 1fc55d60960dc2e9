// Attribute transfer from the closest surface point of another mesh, and
// node UVWs set from per-vertex or per-node arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"
#include "meshops/ops_util.h"

namespace {

using ksvtest::SetMesh;
using Mode = KSVGeometry::m_enum_viTransferModes;

// Small triangles, one island each, the i-th at x = 10 i; vertex v of the
// whole mesh gets the motion (island, v, 0).
void Islands(KSVGeometry& g, int islands, float z, bool motions)
{
    std::vector<KSVVector3f> pos, mot;
    std::vector<opsfix::Poly> polys;
    for (int i = 0; i < islands; ++i) {
        const int b = static_cast<int>(pos.size());
        const float x = 10.0f * i;
        pos.insert(pos.end(), {{x, 0, z}, {x + 1, 0, z}, {x, 1, z}});
        polys.push_back({b, b + 1, b + 2});
        for (int k = 0; k < 3; ++k) mot.push_back({float(i), float(b + k), 0});
    }
    opsfix::Build(g, pos, polys);
    if (motions) g.vertMot = opsfix::Copy(g.memory, mot);
}

TEST(TransferData, CodesOfTheSourceAndIslandChecks)
{
    struct Case
    {
        const char* name;
        int srcIslands, dstIslands;
        bool srcQuad, srcEmpty;
        int mode;
        int code;
    } cases[] = {
        {"source without positions", 1, 1, false, true, 0, 6},
        {"source with a quad", 1, 1, true, false, 0, 87},
        {"mode 2, 4 against 3 islands", 4, 3, false, false, 2, 144},
        {"mode 3, 4 against 3 islands", 4, 3, false, false, 3, 144},
        {"mode 1 falls back", 4, 3, false, false, 1, 0},
        {"mode 3, equal islands, other vertex counts", 2, 2, false, false, 3, 145},
        {"mode 3, equal", 2, 2, false, false, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry src, dst;
        if (c.srcQuad) {
            ksvtest::MakeUnitSquare(src);
        } else if (!c.srcEmpty) {
            Islands(src, c.srcIslands, 0.0f, true);
        }
        Islands(dst, c.dstIslands, 0.5f, false);
        if (c.code == 145) {  // an extra vertex on the first island keeps the island count
            std::vector<KSVVector3f> pos(dst.vertPos, dst.vertPos + dst.numVert);
            pos.push_back({0.5f, 0.5f, 0.5f});
            SetMesh(dst, pos, {3, 3, 3}, {0, 1, 2, 3, 4, 5, 0, 2, 6});
        }
        const opsfix::Snapshot before(dst);
        EXPECT_EQ(dst.TransferData(src, static_cast<Mode>(c.mode), true, false, false, false, nullptr, nullptr, nullptr,
                                   false),
                  c.code);
        if (c.code != 0) {
            EXPECT_TRUE(opsfix::Snapshot(dst) == before);
            EXPECT_EQ(dst.vertMot, nullptr);
        } else {
            ASSERT_NE(dst.vertMot, nullptr);
        }
    }
}

TEST(TransferData, IslandMatchingTakesValuesFromTheSameIsland)
{
    // The target's first island lies over the source's second and the other
    // way round: only matching by index reaches the far island.
    KSVGeometry src, dst;
    Islands(src, 2, 0.0f, true);
    SetMesh(dst, {{10, 0, 1}, {11, 0, 1}, {10, 1, 1}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {3, 3}, {0, 1, 2, 3, 4, 5});
    struct Case
    {
        int mode;
        float island0;  // the x motion (island index of the source) of vertex 0
    } cases[] = {{0, 1.0f}, {2, 0.0f}, {1, 0.0f}, {-3, 1.0f}};
    for (const Case& c : cases) {
        ASSERT_EQ(dst.TransferData(src, static_cast<Mode>(c.mode), true, false, false, false, nullptr, nullptr, nullptr,
                                   false),
                  0);
        EXPECT_EQ(dst.vertMot[0].x, c.island0) << "mode " << c.mode;
        EXPECT_EQ(dst.vertMot[3].x, 1.0f - c.island0) << "mode " << c.mode;
    }
}

// A source square with node data and user chunks; a target grid above it.
void Source(KSVGeometry& src)
{
    ksvtest::MakeTwoTriangles(src);
    opsfix::AddNodeData(src);
    src.vertMot = opsfix::Copy<KSVVector3f>(src.memory, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    src.vertUsrFlt[2] = opsfix::Copy<float>(src.memory, {0, 1, 2, 3});
    src.vertUsrCol = opsfix::Copy<KSVColor4f>(src.memory, {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}});
}

void Target(KSVGeometry& dst, int n)
{
    ksvtest::MakeGrid(dst, n, n);
    for (int v = 0; v < dst.numVert; ++v) dst.vertPos[v] = {dst.vertPos[v].x / n, dst.vertPos[v].y / n, 0.25f};
}

TEST(TransferData, AllKindsLandPerVertexAndOnEveryNode)
{
    KSVGeometry src, dst;
    Source(src);
    Target(dst, 4);
    bool col[1] = {true};
    bool flt[4] = {false, false, true, false};
    ASSERT_EQ(dst.TransferData(src, Mode::viTransferGlobal, true, true, true, true, col, nullptr, flt, false), 0);
    ASSERT_TRUE(dst.vertMot && dst.nodeNrm && dst.nodeUvw && dst.nodeCol && dst.vertUsrCol && dst.vertUsrFlt[2]);
    EXPECT_EQ(dst.vertUsrFlt[0], nullptr);
    // Motions equal the source's positions: the motion shows the foot point.
    for (int v = 0; v < dst.numVert; ++v) {
        EXPECT_NEAR(dst.vertMot[v].x, dst.vertPos[v].x, 1e-6f);
        EXPECT_NEAR(dst.vertMot[v].y, dst.vertPos[v].y, 1e-6f);
    }
    // Every node of a vertex carries that vertex's transferred value, which the getters now return.
    const KSVVector3f* vn = dst._DynGetVertNrm();
    const KSVVector3f* vu = dst._DynGetVertUvw();
    for (int64_t k = 0; k < dst.GetNumNodes(); ++k) {
        const int v = dst.polyVInd[k];
        EXPECT_EQ(dst.nodeNrm[k], vn[v]);
        EXPECT_EQ(dst.nodeUvw[k], vu[v]);
        EXPECT_NEAR(dst.nodeNrm[k].Length(), 1.0f, 1e-5f);
        EXPECT_EQ(dst.nodeCol[k].a, dst._DynGetVertCol()[v].a);
    }
    // Vertex 0 sits over source vertex 0 (away by 0.25, so an interpolated value).
    EXPECT_NEAR(dst.vertUsrCol[0].r, 1.0f, 1e-6f);
    EXPECT_NEAR(dst.vertUsrFlt[2][dst.numVert - 1], 2.0f, 1e-6f);
}

// The mend: a refused allocation leaves no array behind, so no getter or
// writer can see unset contents.
TEST(TransferData, RefusedAllocationAddsNoArray)
{
    KSVGeometry src;
    Source(src);
    bool col[1] = {true};
    int refused = 0;
    for (int64_t extra = 0;; extra += 64) {
        KSVGeometry dst;
        Target(dst, 6);
        const int64_t bytes = dst.memory.currentBytes;
        dst.memory.limitOn = 1;
        dst.memory.limitBytes = bytes + extra;
        const int rc = dst.TransferData(src, Mode::viTransferGlobal, true, true, true, true, col, nullptr, nullptr,
                                        false);
        if (rc == 0) break;
        ASSERT_EQ(rc, 10);
        ++refused;
        EXPECT_TRUE(!dst.vertMot && !dst.nodeNrm && !dst.nodeUvw && !dst.nodeCol && !dst.vertUsrCol &&
                    !dst.dynVertNrm && !dst.dynVertUvw && !dst.dynVertCol);
        EXPECT_EQ(dst.memory.currentBytes, bytes);
    }
    EXPECT_GT(refused, 5);
}

TEST(TransferData, ThreadingModeOneGivesTheSameValues)
{
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 30, 40, false);
    KSVGeometry src;
    opsfix::Build(src, pos, polys);
    opsfix::AddNodeData(src);
    std::vector<KSVVector3f> mot(pos.size());
    for (size_t i = 0; i < pos.size(); ++i) mot[i] = {float(i), 1, 2};
    src.vertMot = opsfix::Copy(src.memory, mot);

    KSVGeometry a, b;
    for (KSVGeometry* g : {&a, &b}) {
        std::vector<KSVVector3f> p2;
        std::vector<opsfix::Poly> q2;
        opsfix::SphereArrays(p2, q2, {0.1f, 0, 0}, 1.2f, 25, 33, false);
        opsfix::Build(*g, p2, q2);
    }
    b.threading = ksv_threadingMulti;
    for (KSVGeometry* g : {&a, &b})
        ASSERT_EQ(g->TransferData(src, Mode::viTransferIslands, true, true, true, false, nullptr, nullptr, nullptr,
                                  false),
                  0);
    const int64_t n = a.GetNumNodes();
    EXPECT_EQ(0, std::memcmp(a.vertMot, b.vertMot, sizeof(KSVVector3f) * a.numVert));
    EXPECT_EQ(0, std::memcmp(a.nodeNrm, b.nodeNrm, sizeof(KSVVector3f) * n));
    EXPECT_EQ(0, std::memcmp(a.nodeUvw, b.nodeUvw, sizeof(KSVVector3f) * n));
}

TEST(SetPolygonNodeUVWs, CodesAndTheReadingsOfTheArray)
{
    KSVGeometry g;
    ksvtest::MakeTwoTriangles(g);  // 4 vertices, 6 nodes
    const std::vector<KSVVector3f> perVert{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    std::vector<KSVVector3f> perNode(6);
    for (int k = 0; k < 6; ++k) perNode[k] = {float(k), 0, 0};
    KSVMatrix4f id{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    KSVMatrix4f shift = id;
    shift.m12 = 1;
    KSVMatrix4f half = id;  // w = 2: every component halves
    half.m15 = 2;

    EXPECT_EQ(g.SetPolygonNodeUVWs(nullptr, 4, nullptr), 20);
    EXPECT_EQ(g.SetPolygonNodeUVWs(perVert.data(), 5, nullptr), 7);
    EXPECT_EQ(g.SetPolygonNodeUVWs(perVert.data(), 0, nullptr), 0);
    EXPECT_EQ(g.nodeUvw, nullptr);

    struct Case
    {
        const std::vector<KSVVector3f>* data;
        const KSVMatrix4f* m;
        float add, scale;
    } cases[] = {{&perVert, nullptr, 0, 1}, {&perVert, &id, 0, 1}, {&perVert, &shift, 1, 1},
                 {&perNode, &half, 0, 0.5f}, {&perNode, nullptr, 0, 1}};
    for (const Case& c : cases) {
        ASSERT_EQ(g.SetPolygonNodeUVWs(c.data->data(), static_cast<int>(c.data->size()), c.m), 0);
        for (int k = 0; k < 6; ++k) {
            const KSVVector3f src = c.data->size() == 6 ? (*c.data)[k] : (*c.data)[g.polyVInd[k]];
            EXPECT_EQ(g.nodeUvw[k].x, src.x * c.scale + c.add);
            EXPECT_EQ(g.nodeUvw[k].y, src.y * c.scale);
        }
    }
    // The cached vertex UVWs follow the new node UVWs.
    ASSERT_NE(g._DynGetVertUvw(), nullptr);
    EXPECT_EQ(g._DynGetVertUvw()[1].x, 1.0f);

    KSVGeometry empty;
    EXPECT_EQ(empty.SetPolygonNodeUVWs(perVert.data(), 4, nullptr), 6);
}

}  // namespace
