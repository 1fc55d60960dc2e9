// Surfaces whose vertices fall on sample points: a value within the snap
// tolerance of iso puts the vertex of every cube edge that meets the point at
// the point itself. Those vertices stay apart (one per edge), so two sheets
// that touch the point stay two sheets and the mesh stays manifold, surfacing
// only and finished, tiled as in one big tile, threaded as on one thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::CheckClosed;

// Two particles of one value equal to iso, surfaced by tetrahedra without
// blur or normals.
struct Pair
{
    const char* name;
    KSVVector3f a, b;
    float resolution, rad, fof, iso;
    int tile;
};

const Pair kPairs[] = {
    // Neighbouring samples on iso: two triangles on the same three points.
    {"saddle pair", {4.75f, 3.75f, 0.0f}, {5.0f, 3.25f, 0.5f}, 2.0f, 0.5f, 1.0f, 0.5f, 13},
    // Samples on iso on a tile plane.
    {"tile plane pair", {-26.0f, -28.5f, -27.0f}, {-26.5f, -28.75f, -27.75f}, 4.0f, 0.625f, 0.375f, 0.25f, 21},
};

struct Surface
{
    KSVGeometry mesh;
    int code = -1;
};

void Build(const Pair& s, int tile, int threading, bool finish, bool normals, Surface& out)
{
    polytest::Cloud c;
    c.pos = {s.a, s.b};
    c.rad = s.rad;
    c.fof = s.fof;
    c.iso = s.iso;
    c.typ = 0;
    c.mod = 0;
    KSVPolygonizer p;
    p.SetDefaults();
    c.Attach(p);
    p.threading = threading;
    p.pzResolution = s.resolution;
    p.pzIsoValue = s.iso;
    p.pzMethod = 2;
    p.pzTileSize = tile;
    p.pzTileBorder = 2;
    p.pzBlur = 0.0f;
    p.pzBlurIterations = 0;
    p.pzNormals = normals ? 1 : 0;
    p.allowSingleParticle = 1;
    if (!finish) p.fixEdges = p.closeHoles = p.smooth = p.quadrangulate = p.removeInteriors = p.pcaNormals = 0;
    out.code = polytest::Build(p, out.mesh);
}

bool SameMesh(const KSVGeometry& a, const KSVGeometry& b)
{
    return a.numVert == b.numVert && a.numPoly == b.numPoly &&
           std::memcmp(a.vertPos, b.vertPos, sizeof(KSVVector3f) * size_t(a.numVert)) == 0 &&
           std::memcmp(a.polyNumNodes, b.polyNumNodes, size_t(a.numPoly)) == 0 &&
           std::memcmp(a.polyVInd, b.polyVInd, sizeof(int) * size_t(a.GetNumNodes())) == 0;
}

// Positions and node normals are numbers: zero-area triangles where
// vertices share a sample point give no normal of their own.
bool Finite(const KSVGeometry& g)
{
    for (int v = 0; v < g.numVert; ++v)
        if (!std::isfinite(g.vertPos[v].x) || !std::isfinite(g.vertPos[v].y) || !std::isfinite(g.vertPos[v].z))
            return false;
    const int nodes = g.GetNumNodes();
    for (int k = 0; g.nodeNrm && k < nodes; ++k)
        if (!std::isfinite(g.nodeNrm[k].x) || !std::isfinite(g.nodeNrm[k].y) || !std::isfinite(g.nodeNrm[k].z))
            return false;
    return true;
}

// Two pairs met in use: the first put two triangles on the same three
// vertices (6 vertices, 8 triangles, 2 edges used 4 times), the second left 2
// open edges on a tile plane (22 vertices against one big tile's 20).
TEST(PolygonizerSnap, PairsOnIsoStayManifold)
{
    for (const Pair& s : kPairs)
        for (const int variant : {0, 1, 2}) {
            // Surfacing only, finished, finished with the field's normals.
            const bool finish = variant > 0, normals = variant == 2;
            SCOPED_TRACE(std::string(s.name) + (finish ? ", finished" : ", surfacing only") +
                         (normals ? ", normals" : ""));
            Surface big;
            Build(s, 256, 0, finish, normals, big);
            ASSERT_EQ(big.code, 0);
            Surface tiled[2];
            for (const int threading : {0, 1}) {
                const KSVGeometry& g = tiled[threading].mesh;
                Build(s, s.tile, threading, finish, normals, tiled[threading]);
                ASSERT_EQ(tiled[threading].code, 0);
                const polytest::Closure c = CheckClosed(g);
                EXPECT_TRUE(c.Closed()) << threading << ": " << c.Text();
                EXPECT_EQ(g.numVert, big.mesh.numVert);
                EXPECT_EQ(g.numPoly, big.mesh.numPoly);
                EXPECT_TRUE(Finite(g));
            }
            EXPECT_TRUE(SameMesh(tiled[0].mesh, tiled[1].mesh));
        }
}

}  // namespace
