// The box mesh and points spread over a surface.
#include <gtest/gtest.h>

#include <vector>

#include "curves/curve_util.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

namespace {

using curvetest::ExpectVecNear;

// Right-hand normal of a quad's corner order (sum of the two triangle crosses).
KSVVector3f QuadNormal(const KSVGeometry& g, int p)
{
    const int* v = g.polyVInd + 4 * p;
    const KSVVector3f a = g.vertPos[v[0]], b = g.vertPos[v[1]], c = g.vertPos[v[2]], d = g.vertPos[v[3]];
    return (b - a).Cross(c - a) + (c - a).Cross(d - a);
}

TEST(BoxMesh, LayoutAndFacing)
{
    KSVGeometry g;
    ASSERT_EQ(g.CreateBox({0, 0, 0}, {1, 2, 3}), 0);
    ASSERT_EQ(g.numVert, 8);
    ASSERT_EQ(g.numPoly, 6);
    EXPECT_EQ(g.vertPos[5], (KSVVector3f{1, 0, 3}));
    EXPECT_EQ(g.vertPos[6], (KSVVector3f{0, 2, 3}));
    const int poly1[] = {4, 5, 7, 6};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(g.polyVInd[4 + c], poly1[c]);
    for (int p = 0; p < 6; ++p) EXPECT_EQ(g.polyNumNodes[p], 4);
    EXPECT_EQ(g.nodeNrm, nullptr);
    EXPECT_EQ(g.vertMot, nullptr);

    // Outward (+1) or inward (-1) per corner order: mirrored in an odd number of axes turns them in.
    const struct
    {
        KSVVector3f first, second;
        float facing;
    } cases[] = {{{0, 0, 0}, {1, 2, 3}, 1.0f},
                 {{1, 0, 0}, {0, 2, 3}, -1.0f},
                 {{1, 2, 0}, {0, 0, 3}, 1.0f},
                 {{1, 2, 3}, {0, 0, 0}, -1.0f}};
    for (const auto& k : cases) {
        ASSERT_EQ(g.CreateBox(k.first, k.second), 0);
        const KSVVector3f centre = (k.first + k.second) * 0.5f;
        for (int p = 0; p < 6; ++p) {
            const KSVVector3f n = QuadNormal(g, p);
            KSVVector3f o = centre * -1.0f;  // face centre minus box centre
            for (int c = 0; c < 4; ++c) o += g.vertPos[g.polyVInd[4 * p + c]] * 0.25f;
            EXPECT_GT((n.x * o.x + n.y * o.y + n.z * o.z) * k.facing, 0.0f) << p;
        }
    }

    // Equal corners still give the full box; a limit on the mesh is switched off first.
    g.memory.limitOn = 1;
    g.memory.limitBytes = 0;
    ASSERT_EQ(g.CreateBox({1, 1, 1}, {1, 1, 1}), 0);
    EXPECT_EQ(g.numPoly, 6);
    EXPECT_EQ(g.memory.limitOn, 0);
}

struct Points
{
    int code;
    std::vector<KSVVector3f> pos, nrm;
};

Points Spread(KSVGeometry& g, float density, bool withNormals, KSVMemory& memory)
{
    KSVVector3f* pos = reinterpret_cast<KSVVector3f*>(&memory);  // cleared on entry
    KSVVector3f* nrm = pos;
    int n = -1;
    Points r;
    r.code = g.GeneratePositionsFromSurface(density, pos, withNormals ? &nrm : nullptr, n, memory);
    EXPECT_EQ(pos == nullptr, n == 0);
    if (pos) r.pos.assign(pos, pos + n);
    if (withNormals && nrm) r.nrm.assign(nrm, nrm + n);
    if (withNormals && !pos) {
        EXPECT_EQ(nrm, nullptr);
    }
    ksvmem::Free(memory, pos);
    if (withNormals) ksvmem::Free(memory, nrm);
    EXPECT_EQ(memory.currentBytes, 0);
    return r;
}

Points Spread(KSVGeometry& g, float density, bool withNormals = false)
{
    KSVMemory memory;
    return Spread(g, density, withNormals, memory);
}

TEST(SurfacePositions, RowPatternOfATriangle)
{
    KSVGeometry g;
    ksvtest::MakeTriangle(g);
    const Points r = Spread(g, 4.0f, true);
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.pos.size(), 3u);
    EXPECT_EQ(r.pos[0], (KSVVector3f{0.5625f, 0.25f, 0.0f}));
    EXPECT_EQ(r.pos[1], (KSVVector3f{0.1875f, 0.25f, 0.0f}));
    EXPECT_EQ(r.pos[2], (KSVVector3f{0.125f, 0.75f, 0.0f}));
    ASSERT_EQ(r.nrm.size(), 3u);
    for (const KSVVector3f& n : r.nrm) ExpectVecNear(n, {0, 0, 1});

    // Points stay inside and their number follows the area.
    const Points dense = Spread(g, 400.0f);
    EXPECT_GT(dense.pos.size(), 180u);
    EXPECT_LT(dense.pos.size(), 260u);
    for (const KSVVector3f& p : dense.pos) {
        EXPECT_GE(p.x, 0.0f);
        EXPECT_GE(p.y, 0.0f);
        EXPECT_LE(p.x + p.y, 1.0f);
    }
}

TEST(SurfacePositions, QuadMeshUsesItsTriangulatedCopy)
{
    KSVGeometry quads, tris;
    ksvtest::MakeUnitSquare(quads);
    ksvtest::MakeUnitSquare(tris);
    ASSERT_EQ(tris.Modify_Triangulate(nullptr, 0, false), 0);
    const int64_t held = quads.memory.currentBytes;
    const Points a = Spread(quads, 9.0f, true), b = Spread(tris, 9.0f, true);
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(a.pos.size(), b.pos.size());
    for (size_t i = 0; i < a.pos.size(); ++i) {
        EXPECT_EQ(a.pos[i], b.pos[i]);
        EXPECT_EQ(a.nrm[i], b.nrm[i]);
    }
    EXPECT_EQ(quads.numPoly, 1);
    EXPECT_EQ(quads.polyNumNodes[0], 4);
    EXPECT_EQ(quads.nodeNrm, nullptr);
    EXPECT_EQ(quads.memory.currentBytes, held);  // the copy is charged to itself and gone
}

TEST(SurfacePositions, NothingToDoAndRefusals)
{
    KSVGeometry g;
    EXPECT_EQ(Spread(g, 4.0f).code, ksverr::kInvalidState);  // no positions
    ksvtest::MakeTriangle(g);
    for (float density : {0.0f, -1.0f}) {
        const Points r = Spread(g, density);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.pos.empty());
    }

    // First two corners on one point: a single point.
    KSVGeometry degenerate;
    ksvtest::SetMesh(degenerate, {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}}, {3}, {0, 1, 2});
    EXPECT_EQ(Spread(degenerate, 100.0f).pos.size(), 1u);

    // A caller's limit below the position array: 10 and nothing left charged.
    KSVMemory limited;
    limited.limitOn = 1;
    limited.limitBytes = 20;
    const Points r = Spread(g, 4.0f, true, limited);
    EXPECT_EQ(r.code, ksverr::kMemory);
    EXPECT_TRUE(r.pos.empty());
    limited.limitBytes = 40;  // positions fit, normals do not
    EXPECT_EQ(Spread(g, 4.0f, true, limited).code, ksverr::kMemory);

    // A density whose count cannot fit an int is refused.
    EXPECT_EQ(Spread(g, 1e30f).code, ksverr::kTooManyPoints);
}

}  // namespace
