// Tile seams of the polygonizer: particles on a regular lattice put many
// cell corners exactly where a sphere's coverage changes its formula, so two
// tiles that place their cells even a rounding apart surface different
// fields on the cells they share. Every tiling must give the surface of one
// big tile: closed, consistently oriented, the same vertices and polygons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::Build;
using polytest::Cloud;
using polytest::Lines;

// n^3 particles spaced `spacing` apart from (2, 2, 2) + offset: inside the
// first leaf of a 64-cell tiling, so that such a tiling is one tile.
Cloud Lattice(int n, float spacing, float offset, float rad, float fof)
{
    Cloud c;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k)
                c.pos.push_back(KSVVector3f{2.0f + offset + float(i) * spacing, 2.0f + offset + float(j) * spacing,
                                            2.0f + offset + float(k) * spacing});
    c.rad = rad;
    c.fof = fof;
    return c;
}

// Empty when b has a's vertices (within tol) and a's polygons over them,
// corner for corner in the same turn; else the first difference.
std::string SameSurface(const KSVGeometry& a, const KSVGeometry& b, float tol = 1e-5f)
{
    if (a.numVert != b.numVert || a.numPoly != b.numPoly)
        return std::to_string(a.numVert) + "/" + std::to_string(a.numPoly) + " vs " + std::to_string(b.numVert) +
               "/" + std::to_string(b.numPoly);
    // b's vertices by x; each of a's is matched to the nearest one.
    std::vector<int> order(b.numVert);
    for (int i = 0; i < b.numVert; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](int i, int j) { return b.vertPos[i].x < b.vertPos[j].x; });
    std::vector<int> match(a.numVert, -1);
    for (int i = 0; i < a.numVert; ++i) {
        const KSVVector3f& p = a.vertPos[i];
        auto it = std::lower_bound(order.begin(), order.end(), p.x - tol,
                                   [&](int j, float x) { return b.vertPos[j].x < x; });
        for (; it != order.end() && b.vertPos[*it].x <= p.x + tol; ++it)
            if ((b.vertPos[*it] - p).Length() <= tol) match[i] = *it;
        if (match[i] < 0) return "vertex " + std::to_string(i) + " has no partner";
    }
    // Polygons as corner lists starting at their smallest index.
    auto polygons = [](const KSVGeometry& g, const int* map) {
        std::vector<std::vector<int>> out;
        const int* v = g.polyVInd;
        for (int f = 0; f < g.numPoly; ++f) {
            const int n = g.polyNumNodes[f];
            std::vector<int> c(v, v + n);
            if (map)
                for (int& x : c) x = map[x];
            std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
            out.push_back(c);
            v += n;
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    if (polygons(a, match.data()) != polygons(b, nullptr)) return "the polygons differ";
    return "";
}

// The raw welded surface: no finishing step that would hide or move a seam.
void RawSurface(KSVPolygonizer& p)
{
    p.closeHoles = 0;
    p.smooth = 0;
    p.quadrangulate = 0;
    p.pcaNormals = 0;
}

TEST(PolygonizerSeams, LatticeBlocksGiveTheSurfaceOfOneTile)
{
    const struct
    {
        float spacing, offset, rad, fof;
        int n;
    } blocks[] = {
        {0.5f, 0.0f, 0.25f, 0.25f, 8},         // cell corners on the spheres' edges
        {1.0f / 3.0f, 0.0f, 0.25f, 0.25f, 11},  // a particle on every third cell centre
        {0.5f, 1.0f / 6.0f, 0.3f, 0.2f, 8},     // half a cell off the lattice
        {0.25f, 0.001f, 0.125f, 0.125f, 12},    // off every tie
    };
    for (const auto& k : blocks) {
        const Cloud cloud = Lattice(k.n, k.spacing, k.offset, k.rad, k.fof);
        KSVGeometry whole;
        {
            KSVPolygonizer p;
            cloud.Attach(p);
            RawSurface(p);
            p.pzTileSize = 64;
            Lines log, errors;
            polytest::Listen(p, log, errors);
            ASSERT_EQ(Build(p, whole), 0);
            ASSERT_TRUE(log.HasStart("    time (init octree/threads):")) << k.spacing;
            ASSERT_NE(log.lines[log.Index("    time (init octree/threads):")].find("#leaves = 1 "), std::string::npos)
                << "the reference must be one tile";
            ASSERT_GT(whole.numPoly, 500) << k.spacing;
            EXPECT_EQ(polytest::EdgeFaults(whole), "") << k.spacing;
        }
        // Borders thinner than the blurs reach are widened for the layout.
        const struct
        {
            int size, border;
        } tilings[] = {{8, 4}, {13, 2}, {24, 1}};
        for (const auto& tiling : tilings) {
            KSVGeometry single;
            for (int threading : {0, 1}) {
                KSVPolygonizer p;
                cloud.Attach(p);
                RawSurface(p);
                p.pzTileSize = tiling.size;
                p.pzTileBorder = tiling.border;
                p.threading = threading;
                KSVGeometry out;
                ASSERT_EQ(Build(p, out), 0);
                const std::string at = "spacing " + std::to_string(k.spacing) + " offset " +
                                       std::to_string(k.offset) + " tile " + std::to_string(tiling.size) +
                                       " border " + std::to_string(tiling.border) + " threading " +
                                       std::to_string(threading);
                EXPECT_EQ(polytest::EdgeFaults(out), "") << at;
                EXPECT_EQ(SameSurface(out, whole), "") << at;
                if (!threading) {
                    single.Set(out, nullptr, true);
                    continue;
                }
                // Threads take the tiles in another order, never to another result.
                ASSERT_EQ(out.numVert, single.numVert) << at;
                EXPECT_EQ(std::memcmp(out.vertPos, single.vertPos, sizeof(KSVVector3f) * out.numVert), 0) << at;
            }
        }
    }
}

// Oriented boxes and motion streaks on the lattice: the same closed surface
// in small tiles as in one. Streak samples put vertices of different edges
// within the weld distance of each other; the welds keep them apart in
// every tiling alike.
TEST(PolygonizerSeams, BoxesAndStreaksCloseAcrossTiles)
{
    const Cloud cloud = Lattice(8, 0.5f, 0.0f, 0.25f, 0.25f);
    const int n = static_cast<int>(cloud.pos.size());
    const std::vector<KSVVector3f> scl(n, KSVVector3f{1.0f, 1.0f, 1.0f});
    const std::vector<KSVMatrix3f> rot(n, KSVMatrix3f{1, 0, 0, 0, 1, 0, 0, 0, 1});
    const std::vector<KSVVector3f> vel(n, KSVVector3f{0.5f, 0.0f, 0.0f});
    for (int kind : {0, 1}) {
        KSVGeometry whole;
        for (int tile : {64, 8, 13}) {
            KSVPolygonizer p;
            cloud.Attach(p);
            RawSurface(p);
            p.pzTileSize = tile;
            if (kind == 0) {
                p.scl = scl.data();
                p.sclCount = n;
                p.rot = rot.data();
                p.rotCount = n;
            } else {
                p.vel = vel.data();
                p.velCount = n;
                p.mppDefault.flags = 1;
            }
            KSVGeometry out;
            ASSERT_EQ(Build(p, out), 0);
            ASSERT_GT(out.numPoly, 500);
            EXPECT_EQ(polytest::EdgeFaults(out), "") << kind << " " << tile;
            if (tile == 64)
                whole.Set(out, nullptr, true);
            else
                EXPECT_EQ(SameSurface(out, whole), "") << kind << " " << tile;
        }
    }
}

}  // namespace

namespace {

// One particle near the low face of a leaf reaches, with its partly covered
// cells, the cubes that the leaf below surfaces (they start half a cell
// inside it): that leaf must be made although the particle's reach does not
// touch it, or the surface is cut open on the face.
TEST(PolygonizerSeams, FieldPastTheReachGetsItsTile)
{
    const struct
    {
        KSVVector3f at;
        float rad, fof, iso;
        int blur;
        bool box;
    } cases[] = {
        {{11.05f, 12.0f, 12.0f}, 2.0f, 1.0f, 0.1f, 0, false},  // 16 open edges on x = 8.5 without its tile
        {{10.95f, 12.0f, 12.0f}, 2.0f, 1.0f, 0.1f, 0, false},  // the reach touches the leaf below
        {{12.0f, 9.6f, 12.0f}, 0.8f, 0.4f, 0.05f, 0, false},   // drawn at 1.5 cells
        {{12.0f, 12.0f, 11.6f}, 2.0f, 1.0f, 0.1f, 2, false},   // the blur carries it further
        {{12.0f, 12.0f, 10.0f}, 1.0f, 0.5f, 0.1f, 0, true},    // an ellipsoid's samples reach past it
    };
    for (const auto& k : cases) {
        Cloud cloud;
        cloud.pos = {k.at};
        cloud.rad = k.rad;
        cloud.fof = k.fof;
        const KSVVector3f scl{1.3f, 0.8f, 1.0f};
        const float c = std::cos(0.5f), s = std::sin(0.5f);
        const KSVMatrix3f rot{c, 0, s, 0, 1, 0, -s, 0, c};
        KSVGeometry whole;
        // Without the octree's radius lists every tile draws every particle:
        // the tiles are still made by reach.
        for (int tile : {64, 8, -8}) {
            KSVPolygonizer p;
            cloud.Attach(p);
            RawSurface(p);
            p.pzOctreeRadii = tile > 0;
            if (tile < 0) tile = -tile;
            p.allowSingleParticle = 1;
            p.pzResolution = 1.0f;
            p.pzTileSize = tile;
            p.pzIsoValue = k.iso;
            p.pzBlur = k.blur > 0 ? 1.0f : 0.0f;
            p.pzBlurIterations = k.blur;
            if (k.box) {
                p.scl = &scl;
                p.sclCount = 1;
                p.rot = &rot;
                p.rotCount = 1;
            }
            KSVGeometry out;
            ASSERT_EQ(Build(p, out), 0);
            const std::string at = "particle at " + std::to_string(k.at.x) + " " + std::to_string(k.at.y) + " " +
                                   std::to_string(k.at.z) + " tile " + std::to_string(tile) + " radii " +
                                   std::to_string(p.pzOctreeRadii);
            EXPECT_EQ(polytest::EdgeFaults(out), "") << at;
            if (tile == 64) {
                ASSERT_GT(out.numPoly, 20) << at;
                whole.Set(out, nullptr, true);
            } else {
                EXPECT_EQ(SameSurface(out, whole), "") << at;
            }
        }
    }
}

}  // namespace

namespace {

// A random turn.
KSVMatrix3f Turn(std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    float q[4] = {u(rng), u(rng), u(rng), u(rng)};
    const float l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (float& x : q) x /= l;
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    return KSVMatrix3f{1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
                       2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
                       2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
}

// Oriented ellipsoids, turned and scaled at random or by the anisotropy
// pass, or of a negative extent (a falloff below minus the radius draws the
// ellipsoid of the extent's size), cut by tiles of several sizes and
// borders, blurred or not: every
// tile draws the same field on the cells it shares, so the surface is the
// closed one of one big tile. Without normals the border is only as wide as
// the field blur needs: a tile grid's last cells then reach the surfaced
// ones. The welds join the copies of one lattice place, so the positions
// agree to rounding (a weld distance would let near vertices of different
// places stand for each other).
TEST(PolygonizerSeams, EllipsoidsMeetAcrossTiles)
{
    Cloud cloud;
    cloud.pos = polytest::Ball(500, 3.0f, KSVVector3f{6.1f, 5.9f, 6.2f}, 2);
    cloud.rad = 0.3f;
    cloud.fof = 0.3f;
    const int n = static_cast<int>(cloud.pos.size());
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> scale(0.5f, 3.0f);
    std::vector<KSVVector3f> scl(n);
    std::vector<KSVMatrix3f> rot(n);
    for (int i = 0; i < n; ++i) {
        scl[i] = {scale(rng), scale(rng), scale(rng)};
        rot[i] = Turn(rng);
    }
    Cloud negative = cloud;
    negative.fof = -0.9f;
    for (int kind : {0, 1, 2})
        for (int blur : {2, 0}) {
            KSVGeometry whole;
            const struct
            {
                int size, border;
            } tilings[] = {{64, 4}, {8, 4}, {13, 2}, {24, 1}};
            for (const auto& tiling : tilings) {
                KSVPolygonizer p;
                (kind == 2 ? negative : cloud).Attach(p);
                RawSurface(p);
                p.pzTileSize = tiling.size;
                p.pzTileBorder = tiling.border;
                p.pzBlurIterations = blur;
                p.pzNormals = 0;
                if (kind != 1) {
                    p.scl = scl.data();
                    p.sclCount = n;
                    p.rot = rot.data();
                    p.rotCount = n;
                } else {
                    p.pcaPower = 1.0;
                }
                KSVGeometry out;
                ASSERT_EQ(Build(p, out), 0);
                const char* const kinds[] = {"turned boxes", "anisotropy", "boxes of negative extent"};
                const std::string at = kinds[kind] + std::string(" blur ") +
                                       std::to_string(blur) + " tile " + std::to_string(tiling.size) + " border " +
                                       std::to_string(tiling.border);
                EXPECT_EQ(polytest::EdgeFaults(out), "") << at;
                if (tiling.size == 64) {
                    ASSERT_GT(out.numPoly, 2000) << at;
                    whole.Set(out, nullptr, true);
                } else {
                    EXPECT_EQ(SameSurface(out, whole), "") << at;
                }
            }
        }
}

}  // namespace
