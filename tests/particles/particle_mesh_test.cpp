// Meshes from particle records.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVParticle.h"
#include "mesh/mesh_fixtures.h"

namespace {

// Row-major identity, the default rotation for Make, so a record built with it has a matrix of
// pure scale and translation.
const KSVMatrix3f kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Builds one particle record field by field and derives its 4x4 matrix from scale, rotation and
// position with ComposeMatrix. Velocity and colour are fixed non-zero values, so tests can see
// them carried into motion vectors and node colours; red 0.5 is checked in Instances.
KSVParticle Make(int shape, const KSVVector3f& scale, const KSVVector3f& position,
                 const KSVMatrix3f& rotation = kIdentity)
{
    KSVParticle p{};
    p.scale = scale;
    p.rotation = rotation;
    p.position = position;
    // The placement test checks vertices against scale, rotation and position, so the matrix must
    // be recomposed whenever any of the three changes.
    p.matrix = KSVParticle::ComposeMatrix(scale, rotation, position);
    p.velocity = {1, 2, 3};
    p.color = {0.5f, 0.25f, 0.125f, 1.0f};
    p.shape = shape;
    return p;
}

// Mirrors the trailing arguments of SetGeometryFromParticles in call order, with the defaults
// every test starts from.
struct Options
{
    bool normals = false, motions = false, colors = false, uvws = false;
    // As the counts table shows, a negative resolution is taken as the circle's point count (-7
    // gives a 7-corner disc), while the positive default 5 gives a unit sphere 16 points per ring.
    float resolution = 5.0f;
    const float* scales = nullptr;
    // The counts table raises maxRes to 1000 to show that 255 points stays the ceiling even when
    // maxRes allows more.
    int minRes = 3, maxRes = 16;
    // One char per record, parallel to the record list; a zero skips that record.
    const char* selection = nullptr;
    bool useMinSize = false;
    float minSize = 0.0f;
};

// An empty vector passes a null pointer with a count of 0, which succeeds; the same null with a
// non-zero count is refused with kNullPointer.
int Build(KSVGeometry& g, const std::vector<KSVParticle>& ps, const Options& o = Options())
{
    return g.SetGeometryFromParticles(ps.empty() ? nullptr : ps.data(), static_cast<int>(ps.size()), o.normals,
                                      o.motions, o.colors, o.uvws, o.resolution, o.scales, o.minRes, o.maxRes,
                                      o.selection, o.useMinSize, o.minSize);
}

// Nodes are polygon corners, so this is the sum of every polygon's corner count, e.g. 6 quads make
// 24 for a box.
int64_t Corners(const KSVGeometry& g) { return g.GetNumNodes(); }

TEST(ParticleMeshes, CountsPerShape)
{
    // A sphere has n points per ring, n/2 rings (rounded down) and two poles: n = 16 gives 8
    // rings, 16*8+2 = 130 vertices, 7 bands of 16 quads plus 2*16 pole triangles = 144 polygons,
    // 112*4 + 32*3 = 544 corners; n = 5 gives 2 rings, 12 vertices, 15 polygons, 50 corners. A
    // 7-point cylinder has 7 side quads and two 7-gon caps (14, 9, 42); a cone has 7 triangles,
    // one 7-gon cap and an apex (8, 8, 28).
    const struct
    {
        int shape;
        float resolution;
        int maxRes;
        int vertices, polygons, corners;
    } cases[] = {
        {KSVParticle::shapeSphere, 5.0f, 16, 130, 144, 544},  // n = 16 (5 pi), 8 rings
        {KSVParticle::shapeDisc, -7.0f, 16, 7, 1, 7},
        {KSVParticle::shapeQuad, -7.0f, 16, 4, 1, 4},
        {KSVParticle::shapeBox, -7.0f, 16, 8, 6, 24},
        {KSVParticle::shapeCylinder, -7.0f, 16, 14, 9, 42},
        {KSVParticle::shapeCone, -7.0f, 16, 8, 8, 28},
        {KSVParticle::shapeDisc, -2.0f, 16, 5, 1, 5},         // the lower bound
        {KSVParticle::shapeDisc, -1000.0f, 1000, 255, 1, 255},  // at most 255 corners
        {KSVParticle::shapeSphere, -5.0f, 16, 12, 15, 50},
    };
    for (const auto& k : cases) {
        KSVGeometry g;
        Options o;
        o.resolution = k.resolution;
        o.maxRes = k.maxRes;
        // Each case meshes a single unit record at the origin, and the build must succeed before
        // its counts are compared.
        ASSERT_EQ(Build(g, {Make(k.shape, {1, 1, 1}, {0, 0, 0})}, o), 0);
        EXPECT_EQ(g.numVert, k.vertices) << k.shape << " " << k.resolution;
        EXPECT_EQ(g.numPoly, k.polygons) << k.shape;
        EXPECT_EQ(Corners(g), k.corners) << k.shape;
    }
}

// Every polygon's corner order must agree with its node normals (both face
// out of the closed shapes), and every shape must sit where its matrix puts it.
TEST(ParticleMeshes, WindingAgreesWithNodeNormalsAndPlacement)
{
    // Row-major: its first row sends local +x to +y and its second sends local +y to -x.
    const KSVMatrix3f turn = {0, 1, 0, -1, 0, 0, 0, 0, 1};  // a quarter turn about z
    Options o;
    o.normals = o.uvws = true;
    // Shapes by number; 7 is absent from the list because the selection test shows it is refused.
    for (int shape : {2, 3, 4, 5, 6, 8}) {
        KSVGeometry g;
        const KSVVector3f centre{10, 20, 30};
        ASSERT_EQ(Build(g, {Make(shape, {2, 3, 2}, centre, turn)}, o), 0);
        ASSERT_NE(g.nodeNrm, nullptr);
        // Running offset of the current polygon's first node in the flattened node arrays; it
        // advances by each polygon's corner count.
        int64_t k = 0;
        for (int p = 0; p < g.numPoly; ++p) {
            const int n = g.polyNumNodes[p];
            // Newell's method: the sum of cross products of consecutive corners points along the
            // polygon normal with a sign set by the winding, so its dot product with the summed
            // node normals is positive only when corner order and normals agree.
            KSVVector3f newell{0, 0, 0}, mean{0, 0, 0};
            for (int c = 0; c < n; ++c) {
                // (c + 1) % n closes the loop from the last corner back to the first.
                const KSVVector3f a = g.vertPos[g.polyVInd[k + c]], b = g.vertPos[g.polyVInd[k + (c + 1) % n]];
                newell += a.Cross(b);
                mean += g.nodeNrm[k + c];
                // Every node normal must be unit length, whatever the record's non-uniform scale.
                EXPECT_NEAR(g.nodeNrm[k + c].Length(), 1.0f, 1e-5f);
            }
            EXPECT_GT(newell.x * mean.x + newell.y * mean.y + newell.z * mean.z, 0.0f) << shape << " polygon " << p;
            k += n;
        }
        for (int v = 0; v < g.numVert; ++v) {
            const KSVVector3f d = g.vertPos[v] - centre;
            // The unit shapes span -1..1; scaled (2, 3, 2) and turned: x from -y, y from x.
            EXPECT_LE(std::fabs(d.x), 3.0f + 1e-4f);
            EXPECT_LE(std::fabs(d.y), 2.0f + 1e-4f);
            EXPECT_LE(std::fabs(d.z), 2.0f + 1e-4f);
        }
    }
}

TEST(ParticleMeshes, SphereSurfaceAndSeam)
{
    Options o;
    o.normals = o.uvws = true;
    o.resolution = -8.0f;  // n = 8, 4 rings
    KSVGeometry g;
    // Radius 2 around (1, 1, 1); 8 points per ring give 4 rings, so 4*8 + 2 = 34 vertices.
    ASSERT_EQ(Build(g, {Make(KSVParticle::shapeSphere, {2, 2, 2}, {1, 1, 1})}, o), 0);
    ASSERT_EQ(g.numVert, 34);
    for (int v = 0; v < g.numVert; ++v) EXPECT_NEAR((g.vertPos[v] - KSVVector3f{1, 1, 1}).Length(), 2.0f, 1e-5f);
    // The poles lie on the local y axis: vertex 0 is the bottom pole at y = 1 - 2 and the last
    // vertex, 33, the top pole at 1 + 2.
    EXPECT_EQ(g.vertPos[0], (KSVVector3f{1, -1, 1}));
    EXPECT_EQ(g.vertPos[33], (KSVVector3f{1, 3, 1}));
    // The last bottom triangle closes to ring point 0 but its UVW runs to the seam u(8) near 1.
    const KSVVector3f* uv = g.nodeUvw + 3 * 7;
    // The bottom fan comes first with three nodes per triangle, so polygon 7, the eighth and last,
    // starts at node 21; its pole corner has u 0.5 and v 0, and the first ring sits at v = 1/(4+1)
    // = 0.2.
    EXPECT_EQ(uv[0].x, 0.5f);
    EXPECT_EQ(uv[0].y, 0.0f);
    EXPECT_NEAR(uv[1].x, 1.0f, 1e-6f);
    EXPECT_EQ(uv[1].y, 0.2f);
    // Vertex 1 is ring point 0, because vertex 0 is the pole, so the positions wrap while the UVW
    // does not.
    EXPECT_EQ(g.polyVInd[3 * 7 + 1], 1);
}

TEST(ParticleMeshes, BoxRecordAndItsData)
{
    Options o;
    o.motions = o.colors = o.uvws = true;
    KSVGeometry g;
    // BoxRecord takes the minimum and maximum corners, here (0, 0, 0) and (2, 4, 6).
    KSVParticle box = KSVParticle::BoxRecord({0, 0, 0}, {2, 4, 6});
    box.velocity = {7, 8, 9};
    ASSERT_EQ(Build(g, {box}, o), 0);
    ASSERT_EQ(g.numVert, 8);
    // Vertex index bits pick the corner: bit 0 selects max x, bit 1 max y, bit 2 max z, so 5
    // (binary 101) is (2, 0, 6) and 7 is the maximum.
    EXPECT_EQ(g.vertPos[0], (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(g.vertPos[7], (KSVVector3f{2, 4, 6}));
    EXPECT_EQ(g.vertPos[5], (KSVVector3f{2, 0, 6}));
    // Each vertex's motion is the record's velocity.
    for (int v = 0; v < 8; ++v) EXPECT_EQ(g.vertMot[v], (KSVVector3f{7, 8, 9}));
    // BoxRecord's colour is white, copied to all 24 nodes.
    for (int k = 0; k < 24; ++k) EXPECT_EQ(g.nodeCol[k].g, 1.0f);
    EXPECT_EQ(g.nodeUvw[0], (KSVVector3f{0.333f, 0.75f, 0}));
    EXPECT_EQ(g.nodeUvw[13], (KSVVector3f{0.666f, 0.5f, 0}));
    EXPECT_EQ(g.nodeUvw[23], (KSVVector3f{0.666f, 0.5f, 0}));
    // Node normals were not asked for, so none are made.
    EXPECT_EQ(g.nodeNrm, nullptr);
}

TEST(ParticleMeshes, SelectionSizeFilterAndUnsupportedShapes)
{
    const std::vector<KSVParticle> ps = {Make(KSVParticle::shapeBox, {1, 1, 1}, {0, 0, 0}),
                                         Make(7, {1, 1, 0.5f}, {5, 0, 0}),
                                         Make(KSVParticle::shapeQuad, {1, 1, 1}, {9, 0, 0})};
    KSVGeometry g;
    // One unsupported shape (7) fails the whole call, and the geometry is left empty with no
    // position array, not with the box alone.
    EXPECT_EQ(Build(g, ps), ksverr::kUnsupportedParticleShape);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.vertPos, nullptr);

    Options o;
    // Skipping the shape-7 record leaves the box's 8 vertices and the quad's 4, 12 in all.
    const char skipSecond[] = {1, 0, 1}, none[] = {0, 0, 0};
    o.selection = skipSecond;
    ASSERT_EQ(Build(g, ps, o), 0);
    EXPECT_EQ(g.numVert, 12);
    // All flags zero still succeeds and yields an empty mesh.
    o.selection = none;
    ASSERT_EQ(Build(g, ps, o), 0);
    EXPECT_EQ(g.numVert, 0);

    o.selection = nullptr;
    o.useMinSize = true;
    o.minSize = 0.5f;  // the shape-7 record's z scale is not above 0.5
    ASSERT_EQ(Build(g, ps, o), 0);
    EXPECT_EQ(g.numVert, 12);
    o.minSize = -1.0f;  // filter off
    // useMinSize is still on, but -1 lets every record through, so shape 7 is reached again.
    EXPECT_EQ(Build(g, ps, o), ksverr::kUnsupportedParticleShape);

    // An empty list succeeds, while a null list that claims 2 records is refused.
    EXPECT_EQ(Build(g, {}), 0);
    EXPECT_EQ(g.SetGeometryFromParticles(nullptr, 2, 0, 0, 0, 0, 5, nullptr, 3, 16, nullptr, 0, 0),
              ksverr::kNullPointer);
}

TEST(ParticleMeshes, Instances)
{
    KSVGeometry square;
    ksvtest::MakeUnitSquare(square);  // no node normals: its vertex normals are used and cached
    KSVParticle p = Make(KSVParticle::shapeInstance, {2, 2, 2}, {5, 0, 0});
    // This record points straight at the mesh it copies, which is transformed by the record's own
    // matrix.
    p.instance = &square;
    KSVGeometry* ref = &square;
    KSVParticle byRef = Make(KSVParticle::shapeInstance, {1, 1, 1}, {0, 0, 0});
    // This record finds its mesh through a pointer to a pointer, here to the same square.
    byRef.instanceRef = &ref;
    Options o;
    o.normals = o.colors = o.uvws = o.motions = true;
    KSVGeometry g;
    ASSERT_EQ(Build(g, {Make(KSVParticle::shapeQuad, {1, 1, 1}, {0, 0, 0}), p, byRef}, o), 0);
    // The quad and the two squares give 4 vertices and one polygon each.
    ASSERT_EQ(g.numVert, 12);
    ASSERT_EQ(g.numPoly, 3);
    EXPECT_NE(square.dynVertNrm, nullptr);
    // The second record's vertices start at 4, so index 6 is its third vertex, scaled by 2 and
    // moved by (5, 0, 0).
    EXPECT_EQ(g.vertPos[4 + 2], (KSVVector3f{7, 2, 0}));
    for (int c = 0; c < 4; ++c) {
        // Copied corner indices are offset by the vertices emitted before them: 4 for the first
        // instance, 8 for the second.
        EXPECT_EQ(g.polyVInd[4 + c], 4 + square.polyVInd[c]);
        EXPECT_EQ(g.polyVInd[8 + c], 8 + square.polyVInd[c]);
        EXPECT_EQ(g.nodeNrm[4 + c], (KSVVector3f{0, 0, 1}));
        // Without instance UVWs or colours, the nodes get zero UVWs and the record's own colour,
        // red 0.5 from Make.
        EXPECT_EQ(g.nodeUvw[4 + c], (KSVVector3f{0, 0, 0}));
        EXPECT_EQ(g.nodeCol[4 + c].r, 0.5f);
    }

    // The instance's own node colours and UVWs are copied.
    square.nodeCol = ksvmem::Alloc<KSVColor4f>(square.memory, 4);
    for (int c = 0; c < 4; ++c) square.nodeCol[c] = {0, 0, 1, 1};
    ksvtest::SetNodeVectors(square, square.nodeUvw, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    // Rebuilt with only the scaled instance, so its nodes start at 0 and now carry blue and the
    // UVWs set above.
    ASSERT_EQ(Build(g, {p}, o), 0);
    EXPECT_EQ(g.nodeCol[0].b, 1.0f);
    EXPECT_EQ(g.nodeUvw[2], (KSVVector3f{1, 1, 0}));
}

TEST(ParticleMeshes, InstancesThatCannotBeRead)
{
    KSVGeometry empty, badIndex, noIndices;
    // Three vertices but an index of 7, past the end.
    ksvtest::SetMesh(badIndex, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 1, 7});
    ksvtest::MakeTriangle(noIndices);
    // Frees the index array so the triangle is left without indices.
    ksvmem::Free(noIndices.memory, noIndices.polyVInd);
    KSVGeometry* nothing = nullptr;
    // A null instance, given directly or through a reference that holds null, gives kInstanceNull;
    // a mesh with no data, a bad index or no index array gives kInstanceInvalid.
    const struct
    {
        KSVGeometry* instance;
        KSVGeometry** ref;
        int code;
    } cases[] = {
        {nullptr, nullptr, ksverr::kInstanceNull},
        {nullptr, &nothing, ksverr::kInstanceNull},
        {&empty, nullptr, ksverr::kInstanceInvalid},
        {&badIndex, nullptr, ksverr::kInstanceInvalid},
        {&noIndices, nullptr, ksverr::kInstanceInvalid},
    };
    for (const auto& k : cases) {
        KSVParticle p = Make(KSVParticle::shapeInstance, {1, 1, 1}, {0, 0, 0});
        p.instance = k.instance;
        p.instanceRef = k.ref;
        KSVGeometry g;
        Options o;
        o.normals = true;
        // A valid box ahead of the bad instance is not kept: the failure leaves the geometry
        // empty.
        EXPECT_EQ(Build(g, {Make(KSVParticle::shapeBox, {1, 1, 1}, {0, 0, 0}), p}, o), k.code);
        EXPECT_EQ(g.numVert, 0);
        EXPECT_EQ(g.vertPos, nullptr);
    }
}

TEST(ParticleMeshes, TotalsPastAMeshAreRefused)
{
    // 70,000 spheres of 255-point circles: over 2^31 vertices, refused by the count.
    std::vector<KSVParticle> ps(70000, Make(KSVParticle::shapeSphere, {1, 1, 1}, {0, 0, 0}));
    Options o;
    // 255 points make 127 rings, so each sphere has 255*127 + 2 = 32387 vertices; 70,000 of them
    // make 2,267,090,000, past 2^31 = 2,147,483,648.
    o.resolution = -255.0f;
    o.maxRes = 255;
    KSVGeometry g;
    EXPECT_EQ(Build(g, ps, o), ksverr::kMemory);
    EXPECT_EQ(g.numVert, 0);
    // The total is refused before the vertex arrays are allocated, so peak memory stays under 1
    // MiB.
    EXPECT_LT(g.memory.peakBytes, 1 << 20);
}

}  // namespace
