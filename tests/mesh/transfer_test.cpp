// Attribute transfer from the closest surface point of another mesh, and
// node UVWs set from per-vertex or per-node arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_TransferIslands.h"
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
        // No search copy is left behind without the octree that settles its ties.
        EXPECT_TRUE(!src.dynVertNearest || src.dynVertNearest->HasTree());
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

// A grid of n x n vertices at whole and half units (many exact ties for the
// queries), with vertices repeated at the same place when `twins`; every
// vertex but each `keep`-th (0: none) moves off the grid by a random
// fraction of a unit.
void TieGrid(KSVGeometry& g, int n, std::mt19937& rng, float shift, bool twins, int keep = 1)
{
    std::uniform_int_distribution<int> step(-2, 2);
    std::uniform_real_distribution<float> off(0.05f, 0.3f);
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            pos.push_back({i + shift, j + 0.0f, 0.5f * step(rng)});
            if (keep == 0 || (j * n + i) % keep != 0) pos.back() = pos.back() + KSVVector3f{off(rng), off(rng), off(rng)};
        }
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const int a = j * n + i;
            int b = a + 1;
            if (twins && (i + j) % 5 == 0) {  // the same place as vertex b, another index
                b = static_cast<int>(pos.size());
                pos.push_back(pos[a + 1]);
            }
            polys.push_back({a, b, a + n});
            polys.push_back({a + 1, a + n + 1, a + n});
        }
    opsfix::Build(g, pos, polys);
}

// The queries of a transfer into `to` that the compact copy of the source's
// vertices cannot settle without the source's octree.
int Ties(const KSVGeometry& from, const KSVGeometry& to)
{
    KSVOctree t;
    t.Build(from.vertPos, from.numVert, static_cast<int>(sizeof(KSVVector3f)), nullptr, 0.0f, 11, 0, 0, 0, 0, 0,
            0.0f, ksv_threadingSingle, KSVGeometry::_DynHelper_GetElementPosForOctree, nullptr, nullptr, 0, nullptr,
            nullptr, 1, 0);
    KSVMemory rec;
    KSVOctreeNearest alone;
    alone.Build(from.vertPos, from.numVert, t.root->boxMin, t.root->boxMax, rec);
    int ties = 0;
    for (int v = 0; v < to.numVert; ++v) {
        float d2;
        ties += alone.FindClosestElement(to.vertPos[v], d2) == KSVOctreeNearest::kUnsettled;
    }
    return ties;
}

// The transfer searches the source's closest vertices without the source's
// octree: ties are settled by small octrees around them, or (many of them)
// by the source's octree made then. Every value is the one the plain query
// gives with the octree made beforehand, on one thread and on the team.
TEST(TransferData, WithoutTheSourceOctreeAnswersAsWithIt)
{
    int settledAlone = 0;
    for (unsigned seed = 1; seed <= 9; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const int kind = seed % 3;  // 0 no ties, 1 many, 2 a few
        KSVGeometry src;
        TieGrid(src, 24 + static_cast<int>(seed), rng, 0.0f, kind == 1 && seed % 2 == 0);
        opsfix::AddNodeData(src, true, false, false);
        std::vector<KSVVector3f> mot(static_cast<size_t>(src.numVert));
        std::vector<float> flt(static_cast<size_t>(src.numVert));
        for (int v = 0; v < src.numVert; ++v) {
            mot[size_t(v)] = {float(v), float(v % 7), -float(v)};
            flt[size_t(v)] = 0.25f * float(v);
        }
        src.vertMot = opsfix::Copy(src.memory, mot);
        src.vertUsrFlt[1] = opsfix::Copy(src.memory, flt);
        bool floats[4] = {false, true, false, false};

        // The reference: the plain query, the source's octree made first.
        KSVGeometry ref;
        TieGrid(ref, 21, rng, 0.5f, false, kind == 0 ? 0 : (kind == 1 ? 1 : 37));
        const int ties = Ties(src, ref);
        KSVGeometry plain;
        plain.Set(src, nullptr, false);
        ASSERT_TRUE(plain.GetClosestValueFromPosition_prepare(false, true, false, false, false, false, false, nullptr,
                                                              nullptr, floats, nullptr));
        std::vector<KSVVector3f> wantMot(size_t(ref.numVert)), wantNrm(size_t(ref.numVert));
        std::vector<float> wantFlt(size_t(ref.numVert));
        for (int v = 0; v < ref.numVert; ++v) {
            float* uf[4] = {nullptr, &wantFlt[size_t(v)], nullptr, nullptr};
            plain.GetClosestValueFromPosition(ref.vertPos[v], -1, nullptr, &wantNrm[size_t(v)], &wantMot[size_t(v)],
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, uf);
        }
        for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
            KSVGeometry from, to;
            from.Set(src, nullptr, false);
            from.threading = mode;
            to.Set(ref, nullptr, false);
            to.threading = mode;
            ASSERT_EQ(to.TransferData(from, Mode::viTransferGlobal, true, true, false, false, nullptr, nullptr, floats,
                                      false),
                      0);
            EXPECT_EQ(0, std::memcmp(to.vertMot, wantMot.data(), sizeof(KSVVector3f) * size_t(to.numVert)));
            EXPECT_EQ(0, std::memcmp(to._DynGetVertNrm(), wantNrm.data(), sizeof(KSVVector3f) * size_t(to.numVert)));
            EXPECT_EQ(0, std::memcmp(to.vertUsrFlt[1], wantFlt.data(), sizeof(float) * size_t(to.numVert)));
            // Every node takes its vertex's normal, whichever way the ties went.
            for (int64_t k = 0; k < to.GetNumNodes(); ++k)
                ASSERT_EQ(0, std::memcmp(&to.nodeNrm[k], &to.dynVertNrm[to.polyVInd[k]], sizeof(KSVVector3f))) << k;
            // The source's octree is made only for many ties; the copy made
            // without it is not kept.
            if (ties == 0 || ties > 64) {
                EXPECT_EQ(from.dynVertOctree != nullptr, ties > 64);
            }
            if (!from.dynVertOctree) {
                EXPECT_EQ(from.dynVertNearest, nullptr);
                settledAlone += ties > 0;
            }
        }
        if (kind == 0) {
            EXPECT_EQ(ties, 0);
        } else if (kind == 1) {
            EXPECT_GT(ties, 64);
        }
    }
    EXPECT_GT(settledAlone, 0);
}

// Meshes of many blocks of vertices, without ties, with a few (settled by
// small octrees) and with many (settled by the source's octree): the team
// gives every value the one thread gives.
TEST(TransferData, ManyVerticesGiveTheSameValuesOnTheTeam)
{
    for (int keep : {0, 997, 1}) {
        SCOPED_TRACE(keep);
        std::mt19937 rng(40 + keep);
        KSVGeometry src, ref;
        TieGrid(src, 150, rng, 0.0f, keep == 1);
        opsfix::AddNodeData(src, true, false, false);
        std::vector<KSVVector3f> mot(static_cast<size_t>(src.numVert));
        for (int v = 0; v < src.numVert; ++v) mot[size_t(v)] = {float(v), float(v % 5), 1.0f};
        src.vertMot = opsfix::Copy(src.memory, mot);
        TieGrid(ref, 140, rng, 0.5f, false, keep);
        const int ties = Ties(src, ref);
        if (keep == 0) {
            EXPECT_EQ(ties, 0);
        } else if (keep == 997) {
            EXPECT_TRUE(ties > 0 && ties <= 64) << ties;
        } else {
            EXPECT_GT(ties, 64);
        }

        // The team takes every loop, however short (as on large meshes).
        KSVGeometry to[2];
        for (int t = 0; t < 2; ++t) {
            KSVGeometry from;
            from.Set(src, nullptr, false);
            to[t].Set(ref, nullptr, false);
            from.threading = to[t].threading = t ? ksv_threadingMulti : ksv_threadingSingle;
            const ksvtest::ScopedValue<int64_t> grain(ksvthread::TeamGrain(), t ? 64 : ksvthread::TeamGrain());
            const int code = to[t].TransferData(from, Mode::viTransferGlobal, true, true, false, false, nullptr,
                                                nullptr, nullptr, false);
            ASSERT_EQ(code, 0);
            // The source's fans, made on one thread beside its search copy,
            // leave its mode as it was.
            EXPECT_EQ(from.threading, t ? ksv_threadingMulti : ksv_threadingSingle);
        }
        const size_t n = size_t(ref.numVert);
        EXPECT_EQ(0, std::memcmp(to[0].vertMot, to[1].vertMot, sizeof(KSVVector3f) * n));
        EXPECT_EQ(0, std::memcmp(to[0].dynVertNrm, to[1].dynVertNrm, sizeof(KSVVector3f) * n));
        EXPECT_EQ(0, std::memcmp(to[0].nodeNrm, to[1].nodeNrm, sizeof(KSVVector3f) * size_t(ref.GetNumNodes())));
    }
}

// A flat lattice of n x n vertices at whole units with twins (another index
// at a vertex's place) along a diagonal, and the same mesh with its
// vertices moved: by a little, a few, a twentieth or many to half way
// between lattice vertices (exact ties), a few far off. The transfer between
// the two (the same vertex count, as after a smoothing) gives every value
// the plain query gives with the source's octree made beforehand, on one
// thread and on the team; with none far off and a few ties it makes no
// search copy. The source's octree is made past an eighth of the vertices
// tied, or for ties the small octrees leave (twins queried at their own
// place, on the planes of the octree's cells).
TEST(TransferData, MovedVerticesGiveThePlainQuerysValues)
{
    struct Case
    {
        const char* name;
        int halfWay;  // every halfWay-th vertex goes half way (0: none)
        int far;      // every far-th vertex goes far off (0: none)
        bool twins;
        bool octree;  // the source's octree is made
    };
    const Case cases[] = {{"moved a little", 0, 0, false, false},   {"a few ties", 331, 0, false, false},
                          {"a twentieth tied", 20, 0, false, false}, {"twins", 0, 0, true, true},
                          {"many ties", 3, 0, false, true},         {"far off", 0, 97, false, false},
                          {"far off and ties", 7, 89, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(77);
        std::uniform_real_distribution<float> off(-0.2f, 0.2f);
        const int n = 60;
        std::vector<KSVVector3f> pos;
        std::vector<opsfix::Poly> polys;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) pos.push_back({float(i), float(j), 0.0f});
        for (int j = 0; j + 1 < n; ++j)
            for (int i = 0; i + 1 < n; ++i) {
                const int a = j * n + i;
                int b = a + 1;
                if (c.twins && i == j) {
                    b = static_cast<int>(pos.size());
                    pos.push_back(pos[size_t(a + 1)]);
                }
                polys.push_back({a, b, a + n});
                polys.push_back({a + 1, a + n + 1, a + n});
            }
        std::vector<KSVVector3f> moved = pos;
        for (size_t v = 0; v < moved.size(); ++v) {
            KSVVector3f& q = moved[v];
            if (c.far && v % size_t(c.far) == 1) {
                q.z += 40.0f;
            } else if (c.halfWay && v % size_t(c.halfWay) == 0 && q.x + 1.0f < float(n)) {
                q.x += 0.5f;
            } else if (!(c.twins && v % 2)) {
                q = q + KSVVector3f{off(rng), off(rng), 0.2f * off(rng)};
            }
        }
        KSVGeometry src, ref;
        opsfix::Build(src, pos, polys);
        opsfix::Build(ref, moved, polys);
        opsfix::AddNodeData(src, true, false, false);
        std::vector<KSVVector3f> mot(pos.size());
        for (size_t v = 0; v < pos.size(); ++v) mot[v] = {float(v), float(v % 7), -1.0f};
        src.vertMot = opsfix::Copy(src.memory, mot);

        KSVGeometry plain;
        plain.Set(src, nullptr, false);
        ASSERT_TRUE(plain.GetClosestValueFromPosition_prepare(false, true, false, false, false, false, false, nullptr,
                                                              nullptr, nullptr, nullptr));
        std::vector<KSVVector3f> wantMot(moved.size()), wantNrm(moved.size());
        for (size_t v = 0; v < moved.size(); ++v)
            plain.GetClosestValueFromPosition(moved[v], -1, nullptr, &wantNrm[v], &wantMot[v], nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        const int ties = Ties(src, ref);
        const int alone = std::max(64, ref.numVert / 8);  // the most settled without the octree
        if (c.halfWay == 331) {
            EXPECT_TRUE(ties > 0 && ties <= 64) << ties;
        } else if (c.halfWay == 20) {
            EXPECT_TRUE(ties > 64 && ties <= alone) << ties;
        } else if (c.halfWay) {
            EXPECT_GT(ties, alone);
        } else if (c.twins) {
            EXPECT_GT(ties, 64);
        }
        for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
            KSVGeometry from, to;
            from.Set(src, nullptr, false);
            to.Set(ref, nullptr, false);
            from.threading = to.threading = mode;
            // On the team, the team takes every loop.
            const ksvtest::ScopedValue<int64_t> grain(ksvthread::TeamGrain(),
                                                      mode == ksv_threadingMulti ? 64 : ksvthread::TeamGrain());
            const int code = to.TransferData(from, Mode::viTransferGlobal, true, true, false, false, nullptr, nullptr,
                                             nullptr, false);
            ASSERT_EQ(code, 0);
            EXPECT_EQ(0, std::memcmp(to.vertMot, wantMot.data(), sizeof(KSVVector3f) * moved.size()));
            EXPECT_EQ(0, std::memcmp(to.dynVertNrm, wantNrm.data(), sizeof(KSVVector3f) * moved.size()));
            EXPECT_EQ(from.dynVertOctree != nullptr, c.octree);
            if (!from.dynVertOctree) {
                EXPECT_EQ(from.dynVertNearest, nullptr);
            }
        }
    }
}

// Islands of w x h vertices at whole units, at heights of whole and half
// units, side by side, twins (another index at a vertex's place) along each
// diagonal when `twins`; and the same mesh with its vertices moved a
// little, every halfWay-th half way to its neighbour in the next row and a
// quarter unit aside (an exact tie within its island, where the two fans
// can give other closest points). The vertices are numbered at random: an octree then settles a
// tie by its cells, not by the order of the numbers alone.
void IslandGrids(KSVGeometry& src, KSVGeometry& moved, const std::vector<std::pair<int, int>>& sizes, int halfWay,
                 bool twins, std::mt19937& rng)
{
    std::uniform_real_distribution<float> off(-0.2f, 0.2f);
    std::uniform_int_distribution<int> step(-2, 2);
    std::vector<KSVVector3f> pos;
    std::vector<int> up;  // the vertex in the next row, -1 where none
    std::vector<opsfix::Poly> polys;
    float x0 = 0.0f;
    for (const auto& [w, h] : sizes) {
        const int b = static_cast<int>(pos.size());
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                pos.push_back({x0 + float(i), float(j), 0.5f * float(step(rng))});
                up.push_back(j + 1 < h ? b + (j + 1) * w + i : -1);
            }
        for (int j = 0; j + 1 < h; ++j)
            for (int i = 0; i + 1 < w; ++i) {
                const int a = b + j * w + i;
                int c = a + 1;
                if (twins && i == j) {
                    c = static_cast<int>(pos.size());
                    pos.push_back(pos[size_t(a + 1)]);
                    up.push_back(-1);
                }
                polys.push_back({a, c, a + w});
                polys.push_back({a + 1, a + w + 1, a + w});
            }
        x0 += float(w) + 3.0f;
    }
    std::vector<KSVVector3f> to = pos;
    for (size_t v = 0; v < to.size(); ++v) {
        if (halfWay && v % size_t(halfWay) == 0 && up[v] >= 0)
            to[v] = 0.5f * (pos[v] + pos[size_t(up[v])]) + KSVVector3f{0.25f, 0.0f, 0.0f};  // off their edge
        else if (!(twins && v % 2))
            to[v] = to[v] + KSVVector3f{off(rng), off(rng), 0.2f * off(rng)};
    }
    std::vector<int> number(pos.size());
    for (size_t v = 0; v < pos.size(); ++v) number[v] = static_cast<int>(v);
    std::shuffle(number.begin(), number.end(), rng);
    std::vector<KSVVector3f> a(pos.size()), b(pos.size());
    for (size_t v = 0; v < pos.size(); ++v) {
        a[size_t(number[v])] = pos[v];
        b[size_t(number[v])] = to[v];
    }
    for (opsfix::Poly& poly : polys)
        for (int& k : poly) k = number[size_t(k)];
    opsfix::Build(src, a, polys);
    opsfix::Build(moved, b, polys);
    opsfix::AddNodeData(src, true, false, false);
    std::vector<KSVVector3f> mot(pos.size());
    for (size_t v = 0; v < pos.size(); ++v) mot[v] = {float(v), float(v % 7), -1.0f};
    src.vertMot = opsfix::Copy(src.memory, mot);
}

// Island to island, the transfer searches each of the source's islands
// without its octree: a compact copy of the island's vertices, ties settled
// by small octrees with the island octree's cells or, many of them or ones
// those leave (twins queried at their own place), by the island's octree
// made for them alone. Every value is the one the plain query gives through
// the island octrees, on one thread and on the team, at modes 1 and 3;
// those octrees are not made. An island large enough to be searched by a copy
// made on the team gives on the team what it gives on one thread.
TEST(TransferData, IslandsAnswerAsTheirOctrees)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<int, int>> sizes;
        int halfWay;
        bool twins;
    };
    const Case cases[] = {
        {"small islands, a few ties", {{2, 2}, {3, 2}, {3, 3}, {5, 5}, {8, 8}, {13, 13}, {6, 4}, {9, 9}}, 13, false},
        {"a tied row in every other island", {{12, 12}, {7, 7}, {30, 30}, {3, 3}, {16, 16}}, 2, false},
        {"twins", {{20, 20}, {9, 9}, {14, 14}}, 0, true},
        // Neighbours a leaf's edge apart or less: in one cell of a shallower octree.
        {"ties in long strips", {{300, 3}, {520, 2}, {5, 5}}, 3, false},
        {"a few ties in long strips", {{300, 3}, {520, 2}, {5, 5}}, 11, false},
        {"an island made on the team", {{3, 3}, {256, 256}, {11, 11}}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(91);
        KSVGeometry src, ref;
        IslandGrids(src, ref, c.sizes, c.halfWay, c.twins, rng);
        const size_t n = size_t(ref.numVert);
        auto transfer = [&](int mode, ksv_enum_threading threading, std::vector<KSVVector3f>& mot,
                            std::vector<KSVVector3f>& nrm) {
            KSVGeometry from, to;
            from.Set(src, nullptr, false);
            to.Set(ref, nullptr, false);
            from.threading = to.threading = threading;
            const ksvtest::ScopedValue<int64_t> grain(ksvthread::TeamGrain(),
                                                      threading == ksv_threadingMulti ? 64 : ksvthread::TeamGrain());
            ASSERT_EQ(to.TransferData(from, static_cast<Mode>(mode), true, true, false, false, nullptr, nullptr,
                                      nullptr, false),
                      0);
            mot.assign(to.vertMot, to.vertMot + n);
            nrm.assign(to.dynVertNrm, to.dynVertNrm + n);
            EXPECT_EQ(from.dynVertIOctree, nullptr);
        };
        std::vector<KSVVector3f> wantMot(n), wantNrm(n), mot, nrm;
        if (ref.numVert > 65536) {
            transfer(3, ksv_threadingSingle, wantMot, wantNrm);
            transfer(3, ksv_threadingMulti, mot, nrm);
            EXPECT_EQ(0, std::memcmp(mot.data(), wantMot.data(), sizeof(KSVVector3f) * n));
            EXPECT_EQ(0, std::memcmp(nrm.data(), wantNrm.data(), sizeof(KSVVector3f) * n));
            continue;
        }
        KSVGeometry plain;
        plain.Set(src, nullptr, false);
        ASSERT_TRUE(plain.GetClosestValueFromPosition_prepare(true, true, false, false, false, false, false, nullptr,
                                                              nullptr, nullptr, nullptr));
        const int* islandOf = ref._DynGetVertIID(nullptr, nullptr);
        ASSERT_NE(islandOf, nullptr);
        ASSERT_EQ(ref._DynGetNumVertI(), plain._DynGetNumVertI());
        for (size_t v = 0; v < n; ++v)
            plain.GetClosestValueFromPosition(ref.vertPos[v], islandOf[v], nullptr, &wantNrm[v], &wantMot[v], nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        // The cases meet ties the copies leave: many in one island where a row is tied.
        KSVGeometry from;
        from.Set(src, nullptr, false);
        ASSERT_GT(from._DynGetNumVertI(), 0);
        ksvtransfer::IslandSearch search(from);
        ASSERT_EQ(search.Build(), 0);
        int ties = 0;
        for (size_t v = 0; v < n; ++v) {
            float d2;
            ties += search.Find(islandOf[v], ref.vertPos[v], int(v), d2) == ksvtransfer::IslandSearch::kTie;
        }
        EXPECT_GT(ties, c.halfWay == 2 ? 64 : 0);
        for (const int mode : {1, 3})
            for (ksv_enum_threading threading : {ksv_threadingSingle, ksv_threadingMulti}) {
                SCOPED_TRACE(mode);
                transfer(mode, threading, mot, nrm);
                EXPECT_EQ(0, std::memcmp(mot.data(), wantMot.data(), sizeof(KSVVector3f) * n));
                EXPECT_EQ(0, std::memcmp(nrm.data(), wantNrm.data(), sizeof(KSVVector3f) * n));
            }
    }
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
