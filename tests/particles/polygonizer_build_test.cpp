// Polygonizer builds: surfaces, region, groups, debug outputs, logging,
// attributes, failures and the caller's arrays.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"
#include "mesh/mesh_fixtures.h"
#include "meshops/roads_util.h"
#include "particles/polygonizer_util.h"
#include "support/scoped.h"

namespace {

using polytest::Build;
using polytest::Cloud;
using polytest::Lines;

// 2,000 particles of radius 0.1 in the unit ball, dense enough (iso value 4,
// added) that the field closes over them at about radius 1.1.
// Blobs of particles at random places, each larger and busier than the one
// before: blob b holds first + b * step particles in a ball of radius
// radius + 0.1 b.
struct BlobSet
{
    int blobs;
    unsigned seed;
    float spread;
    int first, step;
    float radius;
    int ballSeed;
};

std::vector<KSVVector3f> Blobs(const BlobSet& s)
{
    std::vector<KSVVector3f> pos;
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int blob = 0; blob < s.blobs; ++blob) {
        const KSVVector3f c{s.spread * u(rng), s.spread * u(rng), s.spread * u(rng)};
        const std::vector<KSVVector3f> b =
            polytest::Ball(s.first + s.step * blob, s.radius + 0.1f * blob, c, s.ballSeed + blob);
        pos.insert(pos.end(), b.begin(), b.end());
    }
    return pos;
}

Cloud UnitBall()
{
    Cloud c;
    c.pos = polytest::Ball(2000, 1.0f);
    c.iso = 4.0f;
    return c;
}

TEST(PolygonizerBuild, ClosedSurfaceAroundABall)
{
    const Cloud cloud = UnitBall();
    KSVGeometry single, threaded;
    for (int mode : {0, 1}) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.threading = mode;
        KSVGeometry& out = mode ? threaded : single;
        ASSERT_EQ(Build(p, out), 0);
        ASSERT_GT(out.numPoly, 100);
        EXPECT_EQ(polytest::BorderEdges(out), 0);  // the tile seams are welded
        const float cell = 1.0f / 3.0f;
        for (int v = 0; v < out.numVert; ++v) EXPECT_NEAR(out.vertPos[v].Length(), 1.1f, 2.0f * cell);
        EXPECT_NE(out.nodeNrm, nullptr);
        EXPECT_EQ(p.pos, cloud.pos.data());
    }
    ASSERT_EQ(single.numVert, threaded.numVert);
    ASSERT_EQ(single.numPoly, threaded.numPoly);
    EXPECT_EQ(std::memcmp(single.vertPos, threaded.vertPos, sizeof(KSVVector3f) * single.numVert), 0);
}

TEST(PolygonizerBuild, TilingDoesNotChangeTheSurface)
{
    const Cloud cloud = UnitBall();
    const struct
    {
        int tile, border, radii;
        float blur;
        int normals;
    } cases[] = {
        {48, 4, 1, 1.0f, 1},  // the defaults: the ball spans 8 tiles
        {8, 4, 1, 1.0f, 1},   // 27 and more tiles, every seam welded
        {8, 4, 0, 1.0f, 1},   // tiles without reach lists draw every particle
        {8, 1, 1, 0.0f, 0},   // the thinnest border (no blur to feed)
    };
    int vertices = -1, polygons = -1;
    for (const auto& k : cases) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.pzTileSize = k.tile;
        p.pzTileBorder = k.border;
        p.pzOctreeRadii = static_cast<uint16_t>(k.radii);
        p.pzBlur = k.blur;
        p.pzNormals = static_cast<uint8_t>(k.normals);
        p.closeHoles = 0;  // no hole closing to hide a lost row of cubes
        KSVGeometry out;
        ASSERT_EQ(Build(p, out), 0);
        EXPECT_EQ(polytest::BorderEdges(out), 0) << k.tile << " " << k.border;
        if (k.blur == 0.0f) continue;
        if (vertices < 0) {
            vertices = out.numVert;
            polygons = out.numPoly;
        }
        // The grids of other tilings sit apart by whole cells; the surfaces agree to float rounding.
        EXPECT_NEAR(out.numVert, vertices, vertices / 100) << k.tile << " " << k.radii;
        EXPECT_NEAR(out.numPoly, polygons, polygons / 100) << k.tile << " " << k.radii;
    }
}

TEST(PolygonizerBuild, RunSetsAreDrawnWithTheParticles)
{
    // A 2-unit cube of whole cells (runs along z) beside a few particles.
    std::vector<int32_t> starts, lengths;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            starts.insert(starts.end(), {x + 9, y, 0});
            lengths.push_back(6);
        }
    KSVGrid::m_struct_hLineObject runs{};
    runs.cellSize = 1.0f / 3.0f;
    runs.plane = 0;
    runs.runCount = 36;
    runs.runStarts = starts.data();
    runs.runLengths = lengths.data();
    runs.boxMin = {3, 0, 0};
    runs.boxMax = {5, 2, 2};
    runs.drawMode = KSVGrid::drawMode_set;
    runs.value = 1.0f;
    runs.weight = 1.0f;
    const KSVGrid::m_struct_hLineObject* list[1] = {&runs};
    const Cloud cloud = UnitBall();
    KSVPolygonizer p;
    cloud.Attach(p);
    p.hline = list;
    p.hlineCount = 1;
    KSVGeometry out;
    ASSERT_EQ(Build(p, out), 0);
    int onCube = 0;
    for (int v = 0; v < out.numVert; ++v) onCube += out.vertPos[v].x > 2.5f ? 1 : 0;
    EXPECT_GT(onCube, 50);
    KSVVector3f lo, hi;
    out.GetBoundingBox(lo, hi, false);
    EXPECT_LT(hi.x, 5.5f);
    EXPECT_EQ(polytest::BorderEdges(out), 0);
}

TEST(PolygonizerBuild, HostileValuesEndCleanly)
{
    const float nan = std::nanf(""), inf = INFINITY;
    const struct
    {
        const char* what;
        float rad, fof, iso, opa;
        uint8_t typ, mod;
        KSVVector3f odd;  // the position of particle 7
        float isoValue, gradient;
        bool ok;          // 0 expected, else some error code
    } cases[] = {
        {"NaN radius", nan, 0.0f, 4.0f, 1.0f, 2, 2, {0, 0, 0}, 0.6f, 1.0f, false},  // no size for the octrees
        {"negative sizes", -0.1f, -0.2f, 4.0f, 1.0f, 2, 2, {0, 0, 0}, 0.6f, 1.0f, true},
        {"NaN values", 0.1f, 0.0f, nan, nan, 2, 2, {0, 0, 0}, 0.6f, 1.0f, false},  // refused by the check
        {"unknown curve and mode", 0.1f, 0.05f, 4.0f, 1.0f, 200, 200, {0, 0, 0}, 0.6f, 1.0f, true},
        {"NaN position", 0.1f, 0.0f, 4.0f, 1.0f, 2, 2, {nan, 0, 0}, 0.6f, 1.0f, false},  // refused by the check
        {"NaN iso level", 0.1f, 0.0f, 4.0f, 1.0f, 2, 2, {0, 0, 0}, nan, 1e30f, false},  // refused by the check
        {"infinite position", 0.1f, 0.0f, 4.0f, 1.0f, 2, 2, {inf, 0, 0}, 0.6f, 1.0f, false},
    };
    for (const auto& k : cases) {
        Cloud cloud;
        cloud.pos = polytest::Ball(200, 0.5f);
        cloud.pos[7] = k.odd;
        cloud.rad = k.rad;
        cloud.fof = k.fof;
        cloud.iso = k.iso;
        cloud.opa = k.opa;
        cloud.typ = k.typ;
        cloud.mod = k.mod;
        KSVPolygonizer p;
        cloud.Attach(p);
        p.pzTileSize = 8;
        p.pzIsoValue = k.isoValue;
        p.pzGradientStep = k.gradient;
        p.dnStrength = 0.5f;
        p.pcaPower = 1.0;
        KSVGeometry out;
        const int code = Build(p, out);
        if (k.ok)
            EXPECT_EQ(code, 0) << k.what;
        else
            EXPECT_NE(code, 0) << k.what;
        if (code) {
            EXPECT_EQ(out.numVert, 0) << k.what;
        }
        EXPECT_EQ(p.pos, cloud.pos.data());
    }
}

TEST(PolygonizerBuild, DebugParticlesAreBoxes)
{
    Cloud cloud;
    cloud.pos = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}};
    cloud.fof = 0.05f;
    KSVPolygonizer p;
    cloud.Attach(p);
    p.debugMode = 7;
    KSVGeometry out;
    ASSERT_EQ(Build(p, out), 0);
    EXPECT_EQ(out.numVert, 24);
    ASSERT_EQ(out.numPoly, 18);
    for (int k = 0; k < 18; ++k) EXPECT_EQ(out.polyNumNodes[k], 4);
    KSVVector3f lo, hi;
    out.GetBoundingBox(lo, hi, false);
    EXPECT_NEAR(lo.x, -0.15f, 1e-6f);
    EXPECT_NEAR(hi.y, 2.15f, 1e-6f);
}

TEST(PolygonizerBuild, RegionSurfacesTheParticlesInside)
{
    // 1,000 particles along x, 0.004 apart; the region holds the first 250.
    Cloud cloud;
    for (int i = 0; i < 1000; ++i) cloud.pos.push_back({0.004f * i, 0.0f, 0.0f});
    cloud.iso = 4.0f;
    Lines log, errors;
    KSVPolygonizer p;
    cloud.Attach(p);
    polytest::Listen(p, log, errors);
    p.roMin = {-1, -1, -1};
    p.roMax = {0.998f, 1, 1};
    KSVGeometry out;
    ASSERT_EQ(Build(p, out), 0);
    const int line = log.Index(">>>>region only:");
    ASSERT_GE(line, 0);
    EXPECT_EQ(log.lines[line], ">>>>region only: using 250 of 1000 positions (about 25.00%)");
    EXPECT_EQ(log.Index("    #points: "), line + 1);
    EXPECT_TRUE(log.Has("    #points: 250"));
    EXPECT_FALSE(log.Has("    #points: 1000"));
    ASSERT_GT(out.numVert, 0);
    KSVVector3f lo, hi;
    out.GetBoundingBox(lo, hi, false);
    EXPECT_LT(hi.x, 1.0f + 2.0f / 3.0f);
    EXPECT_EQ(p.pos, cloud.pos.data());
    EXPECT_EQ(p.posCount, 1000);

    // A region with every particle changes nothing; one with none builds nothing.
    log.lines.clear();
    p.roMax = {10, 1, 1};
    KSVGeometry all;
    ASSERT_EQ(Build(p, all), 0);
    EXPECT_TRUE(log.Has(">>>>region only: all particles are inside the region (i.e the region has no effect)"));
    EXPECT_TRUE(log.Has("    #points: 1000"));
    log.lines.clear();
    p.roMin = {5, 5, 5};
    p.roMax = {6, 6, 6};
    ASSERT_EQ(Build(p, all), 0);
    EXPECT_TRUE(log.Has(">>>>region only: no particle contained in the region."));
    EXPECT_FALSE(log.HasStart("    #points"));
    EXPECT_EQ(all.numVert, 0);
}

TEST(PolygonizerBuild, LogLinesAndMemory)
{
    const Cloud cloud = UnitBall();
    for (const char* prefix : {static_cast<const char*>(nullptr), "P: "}) {
        Lines log, errors;
        KSVPolygonizer p;
        cloud.Attach(p);
        polytest::Listen(p, log, errors);
        p.logPrefix = prefix;
        KSVGeometry out;
        ASSERT_EQ(Build(p, out), 0);
        const std::string pre = prefix ? prefix : "";
        EXPECT_EQ(log.lines.front(), pre + "    #points: 2000");
        EXPECT_TRUE(log.HasStart(pre + "    time (init octree/threads):                0 ms   (#leaves = 8" +
                                 (prefix ? ", memory: " : "  memory: ")));
        EXPECT_TRUE(log.HasStart(pre + "    time (merge boundaries):                   0 ms   (#vrt: "));
        EXPECT_TRUE(log.Has(pre + "    time (pca normals):                        0 ms   "
                                  "(weightCutoff = 0.707107 = search distance)"));
        const int before = log.Index(pre + "    memory (before clean-up):    ");
        ASSERT_GE(before, 0);
        EXPECT_EQ(log.lines[before].size(), pre.size() + 33 + 15 + 6);  // right-aligned to 15
        EXPECT_EQ(log.lines[before + 1], pre + "    memory (after clean-up):                   0 bytes");
        EXPECT_EQ(log.lines.back(), pre + "    the final geometry has " + std::to_string(out.numVert) +
                                        " vertices and " + std::to_string(out.numPoly) + " polygons");
        EXPECT_TRUE(errors.lines.empty());
        EXPECT_GT(p.memory.peakBytes, 0);
        EXPECT_EQ(p.memory.currentBytes, 0);
    }
    // Without a log nothing is counted, and the mesh is the same.
    KSVPolygonizer p;
    cloud.Attach(p);
    p.memory.track = 1;
    p.memory.peakBytes = 5;
    KSVGeometry quiet;
    ASSERT_EQ(Build(p, quiet), 0);
    EXPECT_EQ(p.memory.track, 0);
    EXPECT_EQ(p.memory.peakBytes, 0);
}

TEST(PolygonizerBuild, GroupsAreSurfacedApart)
{
    Cloud cloud = UnitBall();
    std::vector<uint16_t> gid(cloud.pos.size());
    for (size_t i = 0; i < cloud.pos.size(); ++i) {
        const bool right = i % 2 == 0;
        cloud.pos[i].x += right ? 3.0f : -3.0f;
        gid[i] = right ? 2 : 7;
    }
    Lines log, errors;
    KSVPolygonizer p;
    cloud.Attach(p);
    polytest::Listen(p, log, errors);
    p.gid = gid.data();
    p.gidCount = static_cast<int32_t>(gid.size());
    KSVGeometry out;
    ASSERT_EQ(Build(p, out), 0);
    EXPECT_TRUE(log.HasStart("    time (init group IDs):                     0 ms   (#groups = 2)"));
    const int g0 = log.Index("    group 0");
    ASSERT_GE(g0, 0);
    EXPECT_EQ(log.lines[g0 + 1], "    {");
    EXPECT_EQ(log.lines[g0 + 2], "        time (polygonize):                     0 ms");
    EXPECT_TRUE(log.Has("    group 1"));
    EXPECT_TRUE(log.HasStart("    time (merge group geometries):             0 ms   (#vrt: "));
    ASSERT_GT(out.numVert, 0);
    EXPECT_GT(out.vertPos[0].x, 0.0f);  // group 0 is ID 2, merged first
    EXPECT_LT(out.vertPos[out.numVert - 1].x, 0.0f);
    EXPECT_EQ(polytest::BorderEdges(out), 0);

    // One ID in use: no split.
    std::fill(gid.begin(), gid.end(), uint16_t(5));
    log.lines.clear();
    KSVGeometry one;
    ASSERT_EQ(Build(p, one), 0);
    EXPECT_TRUE(log.HasStart("    time (init group IDs):                     0 ms   (#groups = 1)"));
    EXPECT_FALSE(log.HasStart("    group"));
    EXPECT_EQ(one.numVert, out.numVert);
}

TEST(PolygonizerBuild, AFailingTileFailsTheBuild)
{
    const Cloud cloud = UnitBall();
    // A run set on another lattice than the tiles' is refused by its drawing.
    int32_t start[3] = {0, 0, 0}, length = 4;
    KSVGrid::m_struct_hLineObject runs{};
    runs.cellSize = 0.5f;
    runs.runCount = 1;
    runs.runStarts = start;
    runs.runLengths = &length;
    runs.boxMin = {0, 0, 0};
    runs.boxMax = {2, 0.5f, 0.5f};
    runs.weight = 1.0f;
    runs.value = 1.0f;
    const KSVGrid::m_struct_hLineObject* list[2] = {nullptr, &runs};
    for (int threading : {0, 1}) {
        Lines log, errors;
        KSVPolygonizer p;
        cloud.Attach(p);
        polytest::Listen(p, log, errors);
        p.threading = threading;
        p.hline = list;
        p.hlineCount = 2;
        KSVGeometry out;
        ASSERT_EQ(out.CreateBox({0, 0, 0}, {1, 1, 1}), 0);
        EXPECT_EQ(Build(p, out), ksverr::kCellSizeMismatch);
        EXPECT_EQ(out.numVert, 0);
        EXPECT_EQ(out.vertPos, nullptr);
        // The step's message, then the code's sentence.
        EXPECT_EQ(errors.lines, (std::vector<std::string>{"polygonize failed.", "error 159: cell sizes don't match."}));
        EXPECT_EQ(log.lines.back(), "    the final geometry has 0 vertices and 0 polygons");
        EXPECT_TRUE(log.Has("    memory (after clean-up):                   0 bytes"));
        EXPECT_EQ(p.hline, list);
        EXPECT_EQ(p.pos, cloud.pos.data());
    }
}

TEST(PolygonizerBuild, AttributesReachTheMesh)
{
    Cloud cloud = UnitBall();
    const size_t n = cloud.pos.size();
    std::vector<KSVVector3f> vel(n, KSVVector3f{1, 2, 3});
    std::vector<KSVColor4f> col(n, KSVColor4f{0.25f, 0.5f, 0.75f, 1.0f});
    std::vector<float> user(n, 7.0f);
    for (int smooth : {0, 1}) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.pzMotions = 1;
        p.vel = vel.data();
        p.velCount = static_cast<int32_t>(n);
        p.pzColors = 1;
        p.col = col.data();
        p.colCount = static_cast<int32_t>(n);
        p.usrFlt[1] = user.data();
        p.usrFltCount[1] = static_cast<int32_t>(n);
        p.smooth = smooth;  // with smoothing the attributes come over by closest position
        p.pzTileSize = 12;  // small tiles: many seams, small grids
        KSVGeometry out;
        ASSERT_EQ(Build(p, out), 0);
        ASSERT_GT(out.numVert, 0);
        ASSERT_NE(out.vertMot, nullptr);
        ASSERT_NE(out.nodeCol, nullptr);
        ASSERT_NE(out.vertUsrFlt[1], nullptr);
        EXPECT_EQ(out.vertUsrFlt[0], nullptr);
        for (int v = 0; v < out.numVert; ++v) {
            EXPECT_NEAR(out.vertMot[v].y, 2.0f, 1e-3f);
            EXPECT_NEAR(out.vertUsrFlt[1][v], 7.0f, 1e-3f);
        }
        for (int64_t k = 0; k < out.GetNumNodes(); ++k) EXPECT_NEAR(out.nodeCol[k].g, 0.5f, 1e-3f);
    }
}

// The whole default chain (seam weld, repairs, smoothing with the motions
// carried over, quadrangulation, normals by principal components) with every
// loop on the team: a threaded build gives the one-thread bytes and hands the
// output mesh back in its own threading mode. Also with the attributes
// carried island to island, whose transfer makes the output mesh's islands
// while the quads are decided beside it.
TEST(PolygonizerBuild, ThreadedChainGivesTheOneThreadMesh)
{
    const ksvtest::SmallTeamGrain grain;
    Cloud cloud = UnitBall();
    std::vector<KSVVector3f> vel;
    for (const KSVVector3f& q : cloud.pos) vel.push_back({q.y, -q.x, 0.5f * q.z});
    for (int transferMode : {-1, int(KSVGeometry::viTransferIslands)}) {
        SCOPED_TRACE(testing::Message() << "transfer mode " << transferMode);
        KSVGeometry single, threaded;
        for (int mode : {0, 1}) {
            KSVPolygonizer p;
            cloud.Attach(p);
            p.threading = mode;
            p.pzResolution = 6.0f;
            p.pzMotions = 1;
            p.vel = vel.data();
            p.velCount = static_cast<int32_t>(vel.size());
            p.transferMode = transferMode;
            KSVGeometry& out = mode ? threaded : single;
            ASSERT_EQ(Build(p, out), 0);
            EXPECT_EQ(out.threading, ksv_threadingSingle);
        }
        ASSERT_GT(single.numVert, 8 * 64);  // vertices for every thread of a team of eight
        ASSERT_EQ(single.numVert, threaded.numVert);
        ASSERT_EQ(single.numPoly, threaded.numPoly);
        const int64_t nodes = single.GetNumNodes();
        ASSERT_NE(single.vertMot, nullptr);
        EXPECT_EQ(std::memcmp(single.vertPos, threaded.vertPos, sizeof(KSVVector3f) * single.numVert), 0);
        EXPECT_EQ(std::memcmp(single.vertMot, threaded.vertMot, sizeof(KSVVector3f) * single.numVert), 0);
        EXPECT_EQ(std::memcmp(single.polyNumNodes, threaded.polyNumNodes, single.numPoly), 0);
        EXPECT_EQ(std::memcmp(single.polyVInd, threaded.polyVInd, sizeof(int) * nodes), 0);
        EXPECT_EQ(std::memcmp(single.nodeNrm, threaded.nodeNrm, sizeof(KSVVector3f) * nodes), 0);
    }
}

// The finishing chain drops the work mesh's node normals (and the source's
// octree) early: its output is still that of the chain's operations run one
// by one on the surfaced mesh, with the whole source kept, on one thread and
// on the team, for clouds of several shapes.
TEST(PolygonizerBuild, ChainGivesItsStepsOneByOne)
{
    for (unsigned seed : {3u, 4u}) {
        Cloud cloud;
        cloud.pos = polytest::Ball(1500, 1.0f, {0, 0, 0}, seed);
        const std::vector<KSVVector3f> more = polytest::Ball(300, 0.4f, {1.3f, 0.2f, 0}, seed + 7);
        if (seed != 3) cloud.pos.insert(cloud.pos.end(), more.begin(), more.end());  // a second island
        cloud.iso = 4.0f;
        std::vector<KSVVector3f> vel;
        for (const KSVVector3f& q : cloud.pos) vel.push_back({q.y, -q.x, 0.5f * q.z});
        for (int mode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " threading " << mode);
            KSVPolygonizer p;
            auto attach = [&](KSVPolygonizer& q) {
                cloud.Attach(q);
                q.threading = mode;
                q.pzResolution = 6.0f;
                q.pzMotions = 1;
                q.vel = vel.data();
                q.velCount = static_cast<int32_t>(vel.size());
                q.pcaNormalsDistance = 0.3f;
            };
            attach(p);
            KSVGeometry chain;
            ASSERT_EQ(Build(p, chain), 0);

            KSVPolygonizer s;
            attach(s);
            s.fixEdges = s.closeHoles = s.smooth = s.quadrangulate = s.pcaNormals = 0;
            KSVGeometry g;
            ASSERT_EQ(Build(s, g), 0);
            g.threading = ksv_threadingSingle;
            ASSERT_NE(g.nodeNrm, nullptr);
            ASSERT_EQ(g.Modify_CheckAndFixNonManifoldEdges(true, true), 0);
            ASSERT_EQ(g.Modify_CloseHoles(p.closeHolesValue, static_cast<unsigned char>(p.closeHolesCount)), 0);
            ASSERT_EQ(g.Modify_Triangulate(nullptr, 0, false), 0);
            KSVGeometry o;
            ASSERT_EQ(o.Set(g, nullptr, true), 0);
            const float* w = p.smoothWeights;
            const float* a = p.smoothAngles;
            ASSERT_EQ(o.Modify_Smooth(p.smoothAmount, w[0], w[1], w[2], a[0], a[1], a[2], p.smoothIterations), 0);
            bool none[4] = {false, false, false, false};
            ASSERT_EQ(o.TransferData(g, KSVGeometry::viTransferGlobal, true, true, false, false, none, none, none,
                                     false),
                      0);
            ASSERT_EQ(o.Modify_Quadrangulate(p.quadAngles[0], p.quadAngles[1]), 0);
            char text[512] = {};
            ASSERT_EQ(o.Modify_CreateNormalsViaPCA(p.pcaNormals, p.pcaNormalsAmount, p.pcaNormalsDistance,
                                                   p.pcaNormalsFactor, p.pcaNormalsMinNeighbors,
                                                   p.pcaNormalsMaxNeighbors, p.pcaNormalsParamA, p.pcaNormalsParamB,
                                                   p.pcaNormalsParamC, p.pcaNormalsFlag != 0, text),
                      0);

            ASSERT_EQ(chain.numVert, o.numVert);
            ASSERT_EQ(chain.numPoly, o.numPoly);
            const int64_t nodes = o.GetNumNodes();
            EXPECT_EQ(std::memcmp(chain.vertPos, o.vertPos, sizeof(KSVVector3f) * size_t(o.numVert)), 0);
            EXPECT_EQ(std::memcmp(chain.vertMot, o.vertMot, sizeof(KSVVector3f) * size_t(o.numVert)), 0);
            EXPECT_EQ(std::memcmp(chain.polyNumNodes, o.polyNumNodes, size_t(o.numPoly)), 0);
            EXPECT_EQ(std::memcmp(chain.polyVInd, o.polyVInd, sizeof(int) * size_t(nodes)), 0);
            EXPECT_EQ(std::memcmp(chain.nodeNrm, o.nodeNrm, sizeof(KSVVector3f) * size_t(nodes)), 0);
        }
    }
}

// Each tile goes to whichever thread is free, and the debug modes' tile
// boxes are laid out in tile order after: blobs of very different densities
// over many small tiles must give the one-thread mesh at every team size,
// with and without the boxes.
TEST(PolygonizerBuild, TilesInAnyThreadOrderGiveTheOneThreadMesh)
{
    Cloud cloud;
    cloud.pos = Blobs({9, 5, 2.5f, 40, 120, 0.4f, 3});
    cloud.iso = 4.0f;
    std::vector<KSVVector3f> vel;
    for (const KSVVector3f& q : cloud.pos) vel.push_back({q.y, -q.x, 0.5f * q.z});
    int tiles = 0;
    auto count = [](void* user, int, int all, int, double) { *static_cast<int*>(user) = all; };
    const int saved = omp_get_max_threads();
    for (int debug : {0, 1, 4}) {
        SCOPED_TRACE(::testing::Message() << "debug mode " << debug);
        auto build = [&](int mode, KSVGeometry& out) {
            KSVPolygonizer p;
            cloud.Attach(p);
            p.polygonizeProgressFn = count;
            p.progressUser = &tiles;
            p.threading = mode;
            p.pzTileSize = 6;
            p.pzMotions = 1;
            p.vel = vel.data();
            p.velCount = static_cast<int32_t>(vel.size());
            p.debugMode = static_cast<uint8_t>(debug);
            return Build(p, out);
        };
        KSVGeometry single;
        omp_set_num_threads(saved);
        ASSERT_EQ(build(0, single), 0);
        ASSERT_GT(single.numPoly, debug == 1 || debug == 2 ? 6 * 16 : 500);  // modes 1 and 2: boxes alone
        ASSERT_GT(tiles, 2 * 8);  // more tiles than threads, of very different loads
        for (int threads : {2, 3, 5, 8}) {
            SCOPED_TRACE(threads);
            omp_set_num_threads(threads);
            KSVGeometry threaded;
            ASSERT_EQ(build(1, threaded), 0);
            EXPECT_EQ(roadsfix::Difference(single, threaded), "");
        }
    }
    omp_set_num_threads(saved);
}

// Far from the origin at four float steps a cell the searches of the
// particle passes meet elements on the faces of their octree's cells: a
// tree cut deeper for a larger team rounded those faces elsewhere and found
// the neighbours in another order (three threads on). A lattice of 144
// particles 1e5 out with anisotropy (its surface moved at three threads)
// gives the one-thread surface at every team size.
TEST(PolygonizerBuild, FarFromTheOriginEveryTeamSizeGivesTheOneThreadMesh)
{
    const float cell = 1.0f / 32.0f, spacing = 1.5f * cell;
    const double origin[3] = {-1e5 + 56 * 0.25 * cell, -1e5 + 1 * 0.25 * cell, -1e5 + 7 * 0.25 * cell};
    Cloud cloud;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 8; ++k)
                cloud.pos.push_back({float(origin[0] + i * spacing), float(origin[1] + j * spacing),
                                     float(origin[2] + k * spacing)});
    cloud.rad = static_cast<float>(double(spacing) * 0.66);
    cloud.fof = static_cast<float>(double(cloud.rad) * 0.35);
    auto build = [&](int mode, KSVGeometry& out) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.pzResolution = 1.0f / cell;
        p.pcaPower = 1.0;
        p.threading = mode;
        // The surfacing alone: the finishing chain is the same at any team size given the same surface.
        p.fixEdges = 0;
        p.closeHoles = 0;
        p.smooth = 0;
        p.quadrangulate = 0;
        p.pcaNormals = 0;
        return Build(p, out);
    };
    KSVGeometry single;
    ASSERT_EQ(build(0, single), 0);
    ASSERT_GT(single.numPoly, 100);
    const int saved = omp_get_max_threads();
    for (int threads : {1, 2, 3, 5, 8}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        KSVGeometry threaded;
        ASSERT_EQ(build(1, threaded), 0);
        EXPECT_EQ(roadsfix::Difference(single, threaded), "");
    }
    omp_set_num_threads(saved);
}

// The tiles' normal grids made only near the cubes the surface cuts give the
// mesh and normals of grids blurred whole: blobs over many small tiles,
// normal steps across and against the axes, both ways of cutting, one and
// several blur steps, one thread and the team.
TEST(PolygonizerBuild, NormalGridsMadeNearTheSurfaceGiveTheWholeGridMesh)
{
    Cloud cloud;
    cloud.pos = Blobs({7, 17, 2.0f, 60, 90, 0.35f, 11});
    cloud.iso = 4.0f;
    struct Case
    {
        float step;
        int method, iterations, threading;
    };
    const Case cases[] = {{1.0f, 1, 3, 0}, {0.5f, 2, 1, 0}, {2.5f, 1, 2, 1}, {-1.5f, 2, 3, 1}, {4.0f, 1, 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "step " << c.step << " method " << c.method << " blur steps "
                                          << c.iterations << " threading " << c.threading);
        auto build = [&](bool whole, KSVGeometry& out) {
            KSVPolygonizer p;
            cloud.Attach(p);
            p.threading = c.threading;
            p.pzTileSize = 10;
            p.pzNormals = 1;
            p.pzGradientStep = c.step;
            p.pzMethod = c.method;
            p.pzNormalBlurIterations = c.iterations;
            p.fixEdges = p.closeHoles = p.smooth = p.quadrangulate = p.pcaNormals = 0;
            const ksvtest::ScopedValue<bool> road(ksvpoly::wholeNormalGrids, whole);
            return Build(p, out);
        };
        KSVGeometry whole, near;
        ASSERT_EQ(build(true, whole), 0);
        ASSERT_EQ(build(false, near), 0);
        ASSERT_GT(whole.numPoly, 500);
        ASSERT_EQ(whole.numVert, near.numVert);
        ASSERT_EQ(whole.numPoly, near.numPoly);
        ASSERT_NE(whole.nodeNrm, nullptr);
        const int64_t nodes = whole.GetNumNodes();
        EXPECT_EQ(std::memcmp(whole.vertPos, near.vertPos, sizeof(KSVVector3f) * whole.numVert), 0);
        EXPECT_EQ(std::memcmp(whole.polyVInd, near.polyVInd, sizeof(int) * nodes), 0);
        EXPECT_EQ(std::memcmp(whole.nodeNrm, near.nodeNrm, sizeof(KSVVector3f) * nodes), 0);
    }
}

TEST(PolygonizerBuild, SphereRunsGiveTheMeshOfOneDrawPerParticle)
{
    // Particles whose radius, falloff (its length and curve), draw mode,
    // opacity and iso value change from stretch to stretch (a run ends at each change of the
    // falloff or mode), some streaked into several spheres each; small tiles,
    // so that runs meet tile edges; with and without the streaks.
    const std::vector<KSVVector3f> pos = Blobs({5, 23, 1.5f, 80, 60, 0.3f, 4});
    const size_t n = pos.size();
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> rad(n), fof(n), iso(n), opa(n);
    std::vector<uint8_t> typ(n), mod(n);
    std::vector<KSVVector3f> vel(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t stretch = i / 37;
        rad[i] = stretch % 4 == 3 ? 0.05f + 0.2f * u(rng) : 0.1f;
        fof[i] = stretch % 5 == 2 ? 0.0f : (stretch % 5 == 4 ? 0.25f : 0.05f);  // the edge ramp starts inside at 0.25
        typ[i] = static_cast<uint8_t>(stretch % 6 == 5 ? i % 5 : (stretch / 2) % 5);
        mod[i] = static_cast<uint8_t>(stretch % 7 == 3 ? (i % 3 ? KSVGrid::drawMode_blend : KSVGrid::drawMode_set)
                                                       : KSVGrid::drawMode_add);
        iso[i] = 3.0f + u(rng);
        opa[i] = stretch % 3 == 1 ? 0.3f + u(rng) : 1.0f;
        vel[i] = {u(rng) - 0.5f, 2.0f * u(rng), u(rng) - 0.5f};
    }
    for (const bool streaks : {false, true}) {
        auto build = [&](bool runs, KSVGeometry& out) {
            KSVPolygonizer p;
            p.pos = pos.data();
            p.posCount = static_cast<int32_t>(n);
            p.rad = rad.data();
            p.radCount = p.posCount;
            p.fof = fof.data();
            p.fofCount = p.posCount;
            p.typ = typ.data();
            p.typCount = p.posCount;
            p.mod = mod.data();
            p.modCount = p.posCount;
            p.iso = iso.data();
            p.isoCount = p.posCount;
            p.opa = opa.data();
            p.opaCount = p.posCount;
            if (streaks) {
                p.vel = vel.data();
                p.velCount = p.posCount;
                p.mppDefault.flags = 1;
            }
            p.pzTileSize = 9;
            p.pzIsoValue = 0.5f;
            p.fixEdges = p.closeHoles = p.smooth = p.quadrangulate = p.pcaNormals = 0;
            const ksvtest::ScopedValue<bool> road(ksvpoly::sphereRuns, runs);
            return Build(p, out);
        };
        KSVGeometry runs, calls;
        ASSERT_EQ(build(true, runs), 0);
        ASSERT_EQ(build(false, calls), 0);
        ASSERT_GT(calls.numPoly, 500) << streaks;
        EXPECT_EQ(roadsfix::Difference(runs, calls), "") << streaks;
    }
}

TEST(PolygonizerBuild, TileProgressAndDebugTiles)
{
    const Cloud cloud = UnitBall();
    struct Progress
    {
        int starts = 0, ends = 0;
        double last = -1.0;
        static void Fn(void* user, int, int count, int state, double percent)
        {
            Progress& pr = *static_cast<Progress*>(user);
            EXPECT_EQ(count, 8);
            (state ? pr.ends : pr.starts)++;
            pr.last = percent;
        }
    } progress;
    KSVPolygonizer p;
    cloud.Attach(p);
    p.polygonizeProgressFn = Progress::Fn;
    p.progressUser = &progress;
    p.threading = 1;
    KSVGeometry out;
    ASSERT_EQ(Build(p, out), 0);
    EXPECT_EQ(progress.starts, 8);
    EXPECT_EQ(progress.ends, 8);
    EXPECT_EQ(progress.last, 100.0);

    // Debug modes: one box per tile, the surfaced part (odd) or the whole grid
    // box (even); 1 and 2 without the surface.
    p.polygonizeProgressFn = nullptr;
    p.smooth = 0;
    for (int mode : {1, 2, 3, 4}) {
        p.debugMode = static_cast<uint8_t>(mode);
        ASSERT_EQ(Build(p, out), 0);
        if (mode <= 2)
            EXPECT_EQ(out.numVert, 8 * 8);
        else
            EXPECT_GT(out.numVert, 8 * 8 + 100);
        KSVVector3f lo, hi;
        out.GetBoundingBox(lo, hi, false);
        const float across = (mode & 1) ? (48 + 48) / 3.0f : (48 + 48 + 8) / 3.0f;  // two tiles, borders or not
        EXPECT_NEAR(hi.x - lo.x, across, 1e-4f) << mode;
    }
}

// Sizes and counts near the ends of their types: the check cuts them to
// their bounds with a warning, and the build surfaces the cloud (no wrapped
// size, no endless walk), or refuses streaks sampled past their cap.
TEST(PolygonizerBuild, ExtremeSizesAreCutOrRefusedByTheCheck)
{
    const int big = INT_MAX;
    const float inf = INFINITY;
    const struct
    {
        const char* what;
        int border, tile, blurIterations, normalBlurIterations;
        float samplesPerCell;
        bool perParticle;  // the streak setting on an mpp entry instead of the default
        std::vector<int> warnings, errors;
    } cases[] = {
        {"border INT_MAX", big, 48, 2, 3, 0.0f, false, {287, 274}, {}},
        {"twice the border just over INT_MAX", big / 2 + 1, 48, 2, 3, 0.0f, false, {287, 274}, {}},
        {"tile and borders over INT_MAX", big / 4, 48, 2, 3, 0.0f, false, {287, 274}, {}},
        {"tile INT_MAX", 4, big, 2, 3, 0.0f, false, {286}, {}},
        {"blur iterations INT_MAX", 4, 48, big, 3, 0.0f, false, {288, 273}, {}},
        {"normal blur iterations INT_MAX", 4, 48, 2, big, 0.0f, false, {288, 273}, {}},
        {"1e30 streak samples per cell", 4, 48, 2, 3, 1e30f, false, {}, {285}},
        {"infinite streak samples per cell", 4, 48, 2, 3, inf, false, {}, {283}},
        {"1e30 samples on a particle's own property", 4, 48, 2, 3, 1e30f, true, {}, {285}},
        {"infinite samples on a particle's own property", 4, 48, 2, 3, inf, true, {}, {248}},
    };
    Cloud cloud;
    cloud.pos = polytest::Ball(50, 0.5f);
    cloud.rad = 0.3f;
    cloud.iso = 4.0f;
    const std::vector<KSVVector3f> vel(50, KSVVector3f{1.0f, 0.5f, 0.0f});
    KSVPolygonizer::m_struct_mpProperty own{};
    const std::vector<const KSVPolygonizer::m_struct_mpProperty*> mpp(50, &own);
    for (const auto& k : cases) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.pzTileBorder = k.border;
        p.pzTileSize = k.tile;
        p.pzBlurIterations = k.blurIterations;
        p.pzNormalBlurIterations = k.normalBlurIterations;
        if (k.samplesPerCell > 0.0f) {
            p.vel = vel.data();
            p.velCount = 50;
            KSVPolygonizer::m_struct_mpProperty& m = k.perParticle ? own : p.mppDefault;
            m = p.mppDefault;
            m.flags = 1;
            m.samplesPerCell = k.samplesPerCell;
            if (k.perParticle) {
                p.mpp = mpp.data();
                p.mppCount = 50;
            }
        }
        int warnings[8], numWarnings = 8, errors[8], numErrors = 8;
        EXPECT_EQ(p.CheckAndFix(false, warnings, &numWarnings, errors, &numErrors), k.errors.empty()) << k.what;
        EXPECT_EQ(std::vector<int>(warnings, warnings + numWarnings), k.warnings) << k.what;
        EXPECT_EQ(std::vector<int>(errors, errors + numErrors), k.errors) << k.what;
        KSVGeometry out;
        if (k.errors.empty()) {
            EXPECT_EQ(p.BuildGeometry(out), 0) << k.what;
            // (32 iterations of the field blur spread this small cloud below the iso value.)
            if (k.blurIterations != big) {
                EXPECT_GT(out.numVert, 100) << k.what;
            }
        } else {
            EXPECT_EQ(p.BuildGeometry(out), 234) << k.what;
        }
        EXPECT_EQ(p.pos, cloud.pos.data()) << k.what;
    }
}

TEST(PolygonizerBuild, StreaksAndBoxesStretchTheSurface)
{
    Cloud cloud = UnitBall();
    const size_t n = cloud.pos.size();
    auto extent = [](const KSVGeometry& g) {
        KSVVector3f lo, hi;
        g.GetBoundingBox(lo, hi, false);
        return hi - lo;
    };
    // Motion streaks along x.
    std::vector<KSVVector3f> vel(n, KSVVector3f{1.0f, 0.0f, 0.0f});
    KSVPolygonizer p;
    cloud.Attach(p);
    p.vel = vel.data();
    p.velCount = static_cast<int32_t>(n);
    p.mppDefault.flags = 1;
    p.mppDefault.shrink = 0.0f;
    p.pzTileSize = 12;
    KSVGeometry streaked;
    ASSERT_EQ(Build(p, streaked), 0);
    const KSVVector3f s = extent(streaked);
    EXPECT_GT(s.x, s.y + 1.0f);  // 2 units of streak, half on each side

    // A streak across many tiles: each tile walks only its own samples, and
    // the pieces meet as when fewer, larger tiles hold them.
    Cloud drop;
    drop.pos = polytest::Ball(300, 0.5f);
    drop.iso = 4.0f;
    std::vector<KSVVector3f> fast(300, KSVVector3f{5.0f, 0.0f, 0.0f});
    KSVPolygonizer f;
    drop.Attach(f);
    f.vel = fast.data();
    f.velCount = 300;
    f.mppDefault.flags = 1;
    f.mppDefault.samplesPerCell = 1.0f;
    int vertices = -1;
    for (int tile : {8, 24}) {
        f.pzTileSize = tile;
        KSVGeometry longStreak;
        ASSERT_EQ(Build(f, longStreak), 0);
        EXPECT_NEAR(extent(longStreak).x, 10.0f + 1.1f, 0.7f);
        EXPECT_EQ(polytest::BorderEdges(longStreak), 0);
        if (vertices < 0) vertices = longStreak.numVert;
        EXPECT_NEAR(longStreak.numVert, vertices, vertices / 100);  // the grids sit apart by whole cells
    }
    // A reach of an absurd velocity would need more tiles than any machine
    // holds: the check refuses the velocities.
    std::vector<KSVVector3f> absurd(300, KSVVector3f{1e30f, 0.0f, 0.0f});
    f.vel = absurd.data();
    int errors[4], numErrors = 4;
    EXPECT_FALSE(f.CheckAndFix(false, nullptr, nullptr, errors, &numErrors));
    EXPECT_EQ(std::vector<int>(errors, errors + numErrors), std::vector<int>{243});
    KSVGeometry far;
    EXPECT_EQ(f.BuildGeometry(far), 234);
    EXPECT_EQ(far.numVert, 0);

    // Oriented boxes three times longer along y, well above the cell size.
    Cloud few;
    few.pos = polytest::Ball(200, 1.0f);
    few.rad = 0.3f;
    const int m = 200;
    std::vector<KSVVector3f> scl(m, KSVVector3f{1.0f, 3.0f, 1.0f});
    std::vector<KSVMatrix3f> rot(m, KSVMatrix3f{1, 0, 0, 0, 1, 0, 0, 0, 1});
    KSVPolygonizer q;
    few.Attach(q);
    q.scl = scl.data();
    q.sclCount = m;
    q.rot = rot.data();
    q.rotCount = m;
    KSVGeometry boxes;
    ASSERT_EQ(Build(q, boxes), 0);
    const KSVVector3f b = extent(boxes);
    EXPECT_GT(b.y, b.x + 0.4f);  // 0.6 more along y, less what the smoothing takes
    EXPECT_EQ(polytest::BorderEdges(boxes), 0);
}

}  // namespace
