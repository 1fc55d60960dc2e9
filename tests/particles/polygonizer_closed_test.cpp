// Random particle scenes and settings, near the origin and far from it, on
// the sample lattice with values on the iso value, at extreme iso values,
// far out at fine cells and with bad particles mixed in: every surface the
// polygonizer returns is closed and manifold in its edges and its vertices,
// surfaced alone or finished by the defaults' chain, and every finished
// polygon has an area (nearly every one far out); the tiles give the
// vertex and polygon counts of one tile over the whole scene; threads give
// the bytes of one thread; what cannot be surfaced is refused with its code.
// A failure names the scene (family, seed, placement) and its settings;
// MakeScene makes it again.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "mesh/mesh_fixtures.h"
#include "particles/polygonizer_scenes.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::CheckClosed;
using polytest::Closure;
using polytest::Lines;
using polytest::Scene;

// Scenes per family and placement: the families run as separate tests.
// More of the small scenes on the iso value, where a fault shows in a few
// scenes in a hundred.
unsigned ScenesOf(int family)
{
    switch (family) {
        case polytest::kIsoLattice: return 24;
        case polytest::kIsoExtremes: return 10;
        case polytest::kFarOut:
        case polytest::kBadParticles: return 8;
        default: return 5;
    }
}

struct Run
{
    int code = -1;    // -100: the check failed
    int leaves = -1;  // from the log
    std::vector<int> errors;  // the check's
    KSVGeometry mesh;
};

void Build(const Scene& s, bool finish, int tile, int threading, Run& run)
{
    KSVPolygonizer p;
    s.Apply(p, finish);
    p.pzTileSize = tile;
    p.threading = threading;
    Lines log, errors;
    polytest::Listen(p, log, errors);
    int codes[32], count = 32;
    const bool checked = p.CheckAndFix(false, nullptr, nullptr, codes, &count);
    run.errors.assign(codes, codes + count);
    run.code = checked ? p.BuildGeometry(run.mesh) : -100;
    const int at = log.Index("    time (init octree/threads):");
    if (at >= 0) {
        const std::string& line = log.lines[size_t(at)];
        const size_t k = line.find("#leaves = ");
        if (k != std::string::npos) run.leaves = std::stoi(line.substr(k + 10));
    }
}

std::string SameBytes(const KSVGeometry& a, const KSVGeometry& b)
{
    if (a.numVert != b.numVert || a.numPoly != b.numPoly)
        return std::to_string(a.numVert) + "/" + std::to_string(a.numPoly) + " vs " + std::to_string(b.numVert) + "/" +
               std::to_string(b.numPoly);
    if (a.numVert && std::memcmp(a.vertPos, b.vertPos, sizeof(KSVVector3f) * size_t(a.numVert)))
        return "the positions differ";
    if (a.numPoly && std::memcmp(a.polyNumNodes, b.polyNumNodes, size_t(a.numPoly))) return "the polygons differ";
    int nodes = 0;
    for (int f = 0; f < a.numPoly; ++f) nodes += a.polyNumNodes[f];
    if (nodes && std::memcmp(a.polyVInd, b.polyVInd, sizeof(int) * size_t(nodes))) return "the corners differ";
    return "";
}

// Every check on one scene; 1 when its surface came out empty.
int CheckScene(const Scene& s, bool threads)
{
    SCOPED_TRACE(s.Text());
    const polytest::Expectation want = polytest::Expect(s);
    Run surfaced, finished;
    Build(s, false, s.tile, 0, surfaced);
    Build(s, true, s.tile, 0, finished);
    if (!want.checkErrors.empty()) {
        // Refused by the check, with the codes that say why.
        for (const Run* r : {&surfaced, &finished}) {
            EXPECT_EQ(r->code, -100) << "not refused";
            EXPECT_EQ(polytest::Codes(r->errors), polytest::Codes(want.checkErrors));
            EXPECT_EQ(r->mesh.numPoly, 0);
        }
        return 0;
    }
    EXPECT_EQ(surfaced.code, 0) << "check errors:" << polytest::Codes(surfaced.errors);
    const Closure open = CheckClosed(surfaced.mesh);
    EXPECT_TRUE(open.Closed()) << "surfacing only: " << open.Text();

    EXPECT_EQ(finished.code, 0) << "check errors:" << polytest::Codes(finished.errors);
    const Closure left = CheckClosed(finished.mesh);
    EXPECT_TRUE(left.Closed()) << "finished: " << left.Text();
    // Every finished polygon has an area; far out, where a cell spans few
    // float steps, the corners of at most a few cannot be held apart.
    int shared = 0;
    const int zero = polytest::ZeroAreaPolygons(finished.mesh, &shared);
    if (s.family == polytest::kFarOut)
        EXPECT_LE(100.0 * zero, polytest::kMaxFarZeroAreaPercent * finished.mesh.numPoly)
            << zero << " of " << finished.mesh.numPoly << " finished polygons without area";
    else
        EXPECT_EQ(zero + shared, 0) << zero << " finished polygons without area, " << shared
                                    << " with two corners at one place";

    // One tile over the whole scene surfaces the same field.
    const int wholeTile = s.WholeTile();
    if (wholeTile <= 0) {
        ADD_FAILURE() << "no single tile holds the scene";
    } else {
        Run whole;
        Build(s, false, wholeTile, 0, whole);
        EXPECT_EQ(whole.code, 0);
        // No tiles at all when nothing is built (a region without particles).
        if (whole.leaves < 0) {
            EXPECT_EQ(surfaced.mesh.numPoly, 0);
        } else {
            EXPECT_EQ(whole.leaves, 1) << "tiles of " << wholeTile;
        }
        if (whole.leaves == 1) {
            EXPECT_EQ(surfaced.mesh.numVert, whole.mesh.numVert) << "against one tile of " << wholeTile;
            EXPECT_EQ(surfaced.mesh.numPoly, whole.mesh.numPoly) << "against one tile of " << wholeTile;
        }
    }

    if (threads) {
        Run team;
        Build(s, false, s.tile, 1, team);
        EXPECT_EQ(SameBytes(team.mesh, surfaced.mesh), "") << "surfacing only, threads";
        Run teamFinished;
        Build(s, true, s.tile, 1, teamFinished);
        EXPECT_EQ(SameBytes(teamFinished.mesh, finished.mesh), "") << "finished, threads";
    }
    return surfaced.mesh.numPoly ? 0 : 1;
}

// The manifold check itself: two closed tetrahedra that share one vertex
// have sound edges and one pinched vertex; an open fan has none.
TEST(PolygonizerClosedCheck, FindsVerticesWhosePolygonsFormTwoFans)
{
    const std::vector<KSVVector3f> pos = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                          {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    const std::vector<int> twoTetrahedra = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3,
                                            0, 5, 4, 0, 4, 6, 0, 6, 5, 4, 5, 6};
    KSVGeometry g;
    ksvtest::SetMesh(g, pos, std::vector<int>(8, 3), twoTetrahedra);
    const Closure c = CheckClosed(g);
    EXPECT_EQ(c.open + c.repeated + c.degenerate, 0);
    EXPECT_EQ(c.pinched, 1);
    EXPECT_EQ(polytest::PinchedVertices(g), std::vector<int>{0});

    // Two of one tetrahedron's faces: vertex 0 on the border, one open chain.
    KSVGeometry fan;
    ksvtest::SetMesh(fan, pos, {3, 3}, {0, 2, 1, 0, 1, 3});
    EXPECT_TRUE(polytest::PinchedVertices(fan).empty());
    // Three faces around vertex 0 and a quad of another sheet at it: two fans.
    KSVGeometry two;
    ksvtest::SetMesh(two, pos, {3, 3, 3, 4}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 0, 5, 6, 4});
    EXPECT_EQ(polytest::PinchedVertices(two), std::vector<int>{0});
}

// The seam weld takes every depth the settings allow, the deepest too.
TEST(PolygonizerSeams, EveryWeldDepthBuilds)
{
    polytest::Cloud cloud;
    cloud.pos = polytest::Ball(2000, 1.0f);
    cloud.iso = 4.0f;
    for (int depth : {8, 30, 31, 32}) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.pzTileSize = 8;
        p.pzBorderMerge = depth;
        KSVGeometry out;
        ASSERT_EQ(polytest::Build(p, out), 0) << depth;
        EXPECT_GT(out.numPoly, 100) << depth;
        EXPECT_EQ(polytest::BorderEdges(out), 0) << depth;
    }
}

// Without the seam weld (depth 7 or less) every tile's surface ends open at
// the tile faces and the hole closing caps it there: the caps' triangles
// leave no edge with more than two polygons and no pinched vertex, and
// every tile's piece closes (a cloud whose seam loops the hole closing
// takes), on one thread and on the team alike; a negative depth is taken as
// 0. Before, the caps' cuts gave four polygons to edges the surface had
// inside.
TEST(PolygonizerSeams, UnweldedSeamsFinishClosedAndManifold)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    polytest::Cloud cloud;
    for (int i = 0; i < 800; ++i) cloud.pos.push_back({u(rng), u(rng), u(rng)});
    cloud.rad = 0.3f;
    cloud.fof = 0.3f;
    KSVGeometry unwelded;
    for (int depth = -5; depth <= 7; depth = depth < 0 ? 0 : depth + 1) {
        KSVGeometry out[2];
        for (const int threading : {0, 1}) {
            KSVPolygonizer p;
            cloud.Attach(p);
            p.pzResolution = 3.0f;
            p.pzIsoValue = 0.6f;
            p.pzBorderMerge = depth;
            p.threading = threading;
            ASSERT_EQ(polytest::Build(p, out[threading]), 0) << depth;
            ASSERT_GT(out[threading].numPoly, 1000) << depth;
            const Closure c = CheckClosed(out[threading]);
            EXPECT_TRUE(c.Closed()) << depth << ", threading " << threading << ": " << c.Text();
        }
        EXPECT_EQ(SameBytes(out[0], out[1]), "") << depth;
        if (depth < 0) {
            ASSERT_EQ(unwelded.Set(out[0], nullptr, false), 0);
        } else if (depth == 0) {
            EXPECT_EQ(SameBytes(out[0], unwelded), "");
        }
    }
}

class PolygonizerClosed : public testing::TestWithParam<int>
{
};

TEST_P(PolygonizerClosed, EverySurfaceIsClosedAndManifold)
{
    const int family = GetParam();
    const unsigned scenes = ScenesOf(family);
    for (bool far : {false, true}) {
        int empty = 0;
        for (unsigned seed = 0; seed < scenes; ++seed) {
            const Scene s = polytest::MakeScene(family, seed, far);
            // Threads on the first scenes: two of each new family, three far
            // out, where the bytes followed the thread count.
            const unsigned threaded = family == polytest::kFarOut ? 3u : family >= polytest::kIsoLattice ? 2u : 1u;
            const bool threads = seed < threaded;
            empty += CheckScene(s, threads);
        }
        // The scenes are made to have a surface, but some may not (a region
        // may hold no particle, a streak's samples may stay under the iso
        // value), and a scene's draws follow the compiler's order of
        // arguments: a family and placement must still surface somewhere.
        EXPECT_LT(empty, int(scenes)) << polytest::FamilyName(family) << (far ? " far" : " near");
    }
}

INSTANTIATE_TEST_SUITE_P(Families, PolygonizerClosed, testing::Range(0, int(polytest::kSceneFamilies)),
                         [](const testing::TestParamInfo<int>& info) {
                             std::string name = polytest::FamilyName(info.param);
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
