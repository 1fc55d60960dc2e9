// The tile weld and the seam weld join the copies of one surface vertex: the
// corners that lie on one lattice segment (or point), whatever their
// distance, and never vertices of different segments that merely lie close.
// Small clouds put some of their thousands of vertices near grid points,
// where a weld by distance joins different edges; far from the origin a
// float step is wider than the weld distance and a weld by distance leaves
// the copies apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"
#include "particles/polygonizer_util.h"
#include "support/scoped.h"

namespace {

using polytest::Build;
using polytest::Cloud;
using polytest::EdgeFaults;

// n particles in a box of 3 units from `origin`, their size and falloff
// from the seed too.
Cloud SmallCloud(unsigned seed, int n, const KSVVector3f& origin)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Cloud c;
    for (int i = 0; i < n; ++i) c.pos.push_back(origin + KSVVector3f{3 * u(rng), 3 * u(rng), 3 * u(rng)});
    // Large enough to stay above iso through the default blur.
    c.rad = 0.45f + 0.5f * u(rng);
    c.fof = 0.1f + 0.3f * u(rng);
    return c;
}

struct Scene
{
    unsigned seed;
    int particles;
    float resolution;
    bool far;  // at 1e4 from the origin
};

// The surfacing alone: no repair that would hide what the welds leave.
int Surface(const Cloud& c, const Scene& s, int method, int tile, KSVGeometry& out, int* leaves = nullptr)
{
    KSVPolygonizer p;
    c.Attach(p);
    p.pzResolution = s.resolution;
    p.pzTileSize = tile;
    p.pzMethod = static_cast<uint16_t>(method);
    p.fixEdges = p.closeHoles = p.smooth = p.quadrangulate = p.pcaNormals = 0;
    polytest::Lines log, errors;
    polytest::Listen(p, log, errors);
    const int code = Build(p, out);
    const int at = log.Index("    time (init octree/threads):");
    if (leaves && at >= 0) *leaves = std::atoi(log.lines[at].c_str() + log.lines[at].find("#leaves = ") + 10);
    return code;
}

// Distance welds, as if no surfacing came with its lattice places.
struct DistanceWelds : ksvtest::ScopedValue<bool>
{
    DistanceWelds() : ksvtest::ScopedValue<bool>(ksvpoly::latticeKeys, false) {}
};

const Scene kScenes[] = {
    {1, 7, 3.0f, false},  {2, 12, 5.5f, false}, {3, 20, 9.0f, false}, {4, 4, 7.0f, false},
    {5, 16, 4.0f, false}, {6, 9, 10.0f, false}, {7, 14, 6.0f, true},  {8, 5, 6.0f, true},
};

// Every tiling closes every scene, with the vertices and polygons of one big
// tile; by marching cubes and by tetrahedra. The distance welds leave some of
// the same surfaces open: the scenes reach what the lattice places mend.
TEST(PolygonizerWeld, SurfacesCloseInEveryTilingNearGridPointsAndFarOut)
{
    int openByDistance[2] = {0, 0};
    for (const Scene& s : kScenes) {
        const KSVVector3f origin = s.far ? KSVVector3f{1e4f, -1e4f, 1e4f} : KSVVector3f{3, 3, 3};
        const Cloud c = SmallCloud(s.seed, s.particles, origin);
        for (int method : {1, 2}) {
            const std::string at = "seed " + std::to_string(s.seed) + " method " + std::to_string(method);
            KSVGeometry whole;
            int leaves = 0;
            // The reach must not cross a leaf's plane, as it would the origin's.
            for (int big = 128; big <= 512 && leaves != 1; big *= 2)
                ASSERT_EQ(Surface(c, s, method, big, whole, &leaves), 0) << at;
            ASSERT_EQ(leaves, 1) << at << ": the reference must be one tile";
            ASSERT_GT(whole.numPoly, 200) << at;
            EXPECT_EQ(EdgeFaults(whole), "") << at;
            for (int tile : {8, 13}) {
                KSVGeometry tiled;
                ASSERT_EQ(Surface(c, s, method, tile, tiled, &leaves), 0) << at;
                ASSERT_GT(leaves, 1) << at;
                EXPECT_EQ(EdgeFaults(tiled), "") << at << " tile " << tile;
                EXPECT_EQ(tiled.numVert, whole.numVert) << at << " tile " << tile;
                EXPECT_EQ(tiled.numPoly, whole.numPoly) << at << " tile " << tile;
                const DistanceWelds distance;
                KSVGeometry byDistance;
                ASSERT_EQ(Surface(c, s, method, tile, byDistance), 0) << at;
                openByDistance[s.far] += EdgeFaults(byDistance) != "";
            }
        }
    }
    EXPECT_GT(openByDistance[0], 0);
    EXPECT_GT(openByDistance[1], 0);
}

// Whether two vertices of g lie at one place: where a sample's value lies on
// iso, the vertices of the segments that meet at it, which the lattice places
// keep apart and a weld by distance joins.
bool SharesPlaces(const KSVGeometry& g)
{
    std::vector<std::array<float, 3>> at(size_t(g.numVert));
    for (int v = 0; v < g.numVert; ++v) at[size_t(v)] = {g.vertPos[v].x, g.vertPos[v].y, g.vertPos[v].z};
    std::sort(at.begin(), at.end());
    return std::adjacent_find(at.begin(), at.end()) != at.end();
}

// Where the distance welds joined exactly the copies of each vertex (a
// closed mesh of as many vertices) and no vertex lies on a sample point, the
// lattice places give the same bytes, through the whole finishing chain too.
TEST(PolygonizerWeld, WhereDistanceWeldsHeldTheMeshIsUnchanged)
{
    int same = 0;
    for (unsigned seed = 20; seed < 60; ++seed) {
        const Cloud c = SmallCloud(seed, 3 + int(seed % 11), KSVVector3f{0, 0, 0});
        for (bool finish : {false, true}) {
            KSVGeometry mesh[2];
            for (int keys : {0, 1}) {
                const ksvtest::ScopedValue<bool> road(ksvpoly::latticeKeys, keys == 1);
                KSVPolygonizer p;
                c.Attach(p);
                p.pzResolution = 3.0f + float(seed % 5);
                p.pzTileSize = seed % 2 ? 8 : 48;
                p.pzMethod = static_cast<uint16_t>(1 + seed % 2);
                if (!finish) p.fixEdges = p.closeHoles = p.smooth = p.quadrangulate = p.pcaNormals = 0;
                ASSERT_EQ(Build(p, mesh[keys]), 0) << seed;
            }
            const KSVGeometry &a = mesh[0], &b = mesh[1];
            if (a.numVert == 0 || EdgeFaults(a) != "" || a.numVert != b.numVert || a.numPoly != b.numPoly ||
                SharesPlaces(b))
                continue;
            ++same;
            const std::string at = "seed " + std::to_string(seed) + (finish ? " finished" : "");
            EXPECT_EQ(std::memcmp(a.vertPos, b.vertPos, sizeof(KSVVector3f) * size_t(a.numVert)), 0) << at;
            EXPECT_EQ(std::memcmp(a.polyNumNodes, b.polyNumNodes, size_t(a.numPoly)), 0) << at;
            EXPECT_EQ(std::memcmp(a.polyVInd, b.polyVInd, sizeof(int) * size_t(a.GetNumNodes())), 0) << at;
            EXPECT_EQ(!a.nodeNrm, !b.nodeNrm) << at;
            if (a.nodeNrm && b.nodeNrm) {
                EXPECT_EQ(std::memcmp(a.nodeNrm, b.nodeNrm, sizeof(KSVVector3f) * size_t(a.GetNumNodes())), 0) << at;
            }
        }
    }
    EXPECT_GT(same, 2);
}

}  // namespace
