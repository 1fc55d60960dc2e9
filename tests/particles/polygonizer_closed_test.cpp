// Random particle scenes and settings, near the origin and far from it:
// every surface the polygonizer returns is closed and manifold, surfaced
// alone or finished by the defaults' chain; the tiles give the vertex and
// polygon counts of one tile over the whole scene; threads give the bytes
// of one thread. A failure names the scene (family, seed, placement) and
// its settings; MakeScene makes it again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_scenes.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::CheckClosed;
using polytest::Closure;
using polytest::Lines;
using polytest::Scene;

// Scenes per family and placement: the families run as separate tests.
constexpr unsigned kScenes = 5;

struct Run
{
    int code = -1;
    int leaves = -1;  // from the log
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
    run.code = polytest::Build(p, run.mesh);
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

// Every check on one scene; the number of surfaces that came out empty.
int CheckScene(const Scene& s, bool threads)
{
    SCOPED_TRACE(s.Text());
    Run surfaced, finished;
    Build(s, false, s.tile, 0, surfaced);
    EXPECT_EQ(surfaced.code, 0);
    const Closure open = CheckClosed(surfaced.mesh);
    EXPECT_TRUE(open.Closed()) << "surfacing only: " << open.Text();

    Build(s, true, s.tile, 0, finished);
    EXPECT_EQ(finished.code, 0);
    const Closure left = CheckClosed(finished.mesh);
    EXPECT_TRUE(left.Closed()) << "finished: " << left.Text();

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

class PolygonizerClosed : public testing::TestWithParam<int>
{
};

TEST_P(PolygonizerClosed, EverySurfaceIsClosedAndManifold)
{
    const int family = GetParam();
    for (bool far : {false, true}) {
        int empty = 0;
        for (unsigned seed = 0; seed < kScenes; ++seed) {
            const Scene s = polytest::MakeScene(family, seed, far);
            empty += CheckScene(s, seed == 0);
        }
        // The scenes are made to have a surface, but some may not (a region
        // may hold no particle, a streak's samples may stay under the iso
        // value), and a scene's draws follow the compiler's order of
        // arguments: a family and placement must still surface somewhere.
        EXPECT_LT(empty, int(kScenes)) << polytest::FamilyName(family) << (far ? " far" : " near");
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
