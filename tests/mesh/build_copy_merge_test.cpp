// Copying a mesh through the array form, and the two merges.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/build_test_util.h"
#include "mesh/mesh_fixtures.h"
#include "meshops/roads_util.h"

namespace {

using buildtest::SetArgs;
using buildtest::SetFrom;

// A unit quad at x offset `dx` as two triangles, with the requested node data.
struct QuadOptions
{
    float dx = 0;
    // Each flag adds one kind of data to the quad. polygons = false instead gives a bare point
    // cloud of the same four vertices.
    bool normals = false, uvws = false, colors = false, motions = false, userFloat = false;
    bool polygons = true;
};

// The node data covers six corners and the vertex data four vertices. Their values depend on dx,
// so merged parts can be told apart: uvw x is dx + k at node k, and the user float is dx + v at
// vertex v.
void MakeQuad(KSVGeometry& g, const QuadOptions& o)
{
    const float pos[12] = {o.dx, 0, 0, o.dx + 1, 0, 0, o.dx + 1, 1, 0, o.dx, 1, 0};
    const int tris[6] = {0, 1, 2, 0, 2, 3};
    float nrm[18], uvw[18], col[24], mot[12], flt[4];
    for (int k = 0; k < 6; ++k) {
        nrm[3 * k] = 0, nrm[3 * k + 1] = 0, nrm[3 * k + 2] = 1;
        uvw[3 * k] = o.dx + k, uvw[3 * k + 1] = 0.5f, uvw[3 * k + 2] = 0;
        col[4 * k] = 0.25f, col[4 * k + 1] = 0.5f, col[4 * k + 2] = 0.75f, col[4 * k + 3] = 0.5f;
    }
    for (int v = 0; v < 4; ++v) {
        mot[3 * v] = 1, mot[3 * v + 1] = 2, mot[3 * v + 2] = 3;
        flt[v] = o.dx + v;
    }
    if (!o.polygons) {
        // Set cleans unused vertices away, so a point cloud is built by hand.
        ksvtest::SetMesh(g, {{o.dx, 0, 0}, {o.dx + 1, 0, 0}, {o.dx + 1, 1, 0}, {o.dx, 1, 0}}, {}, {});
        return;
    }
    const void* fltChunks[4] = {flt, nullptr, nullptr, nullptr};
    SetArgs a;
    a.pos = pos;
    a.numVert = 4;
    a.polyFirst = tris;
    a.numPoly = 2;
    a.polyForm = 19;
    // Node colours are read as type 2, four floats a node, so alpha 0.5 is kept rather than set to
    // 1.
    if (o.normals) a.nodeNrm = {nrm, nullptr, 6, 0};
    if (o.uvws) a.nodeUvw = {uvw, nullptr, 6, 0};
    if (o.colors) a.nodeCol = {col, nullptr, 6, 2};
    if (o.motions) a.mot = {mot, 4, 0};
    if (o.userFloat) a.usrFlt = {fltChunks, 4, 14};
    // A failed build stops the test here, because ASSERT returns from this void helper.
    ASSERT_EQ(0, SetFrom(g, a));
}

QuadOptions Full(float dx)
{
    QuadOptions o;
    o.dx = dx;
    o.normals = o.uvws = o.colors = o.motions = o.userFloat = true;
    return o;
}

TEST(CopyForm, CopiesEverythingOrGeometryOnly)
{
    KSVGeometry src;
    MakeQuad(src, Full(0));
    std::snprintf(src.path, sizeof src.path, "%s", "from/somewhere.ksv");

    KSVGeometry all;
    // A full copy keeps all node and vertex data but not path, which must come back empty.
    ASSERT_EQ(0, all.Set(src, nullptr, false));
    EXPECT_EQ(4, all.numVert);
    EXPECT_EQ(2, all.numPoly);
    EXPECT_EQ(0, std::memcmp(src.polyVInd, all.polyVInd, 6 * sizeof(int)));
    EXPECT_EQ(0, std::memcmp(src.nodeUvw, all.nodeUvw, 6 * sizeof(KSVVector3f)));
    EXPECT_EQ(0, std::memcmp(src.nodeCol, all.nodeCol, 6 * sizeof(KSVColor4f)));
    EXPECT_EQ(0, std::memcmp(src.nodeNrm, all.nodeNrm, 6 * sizeof(KSVVector3f)));
    EXPECT_EQ(0, std::memcmp(src.vertMot, all.vertMot, 4 * sizeof(KSVVector3f)));
    ASSERT_NE(nullptr, all.vertUsrFlt[0]);
    // flt[3] = dx + 3 with dx = 0, so the copy must hold 3.
    EXPECT_EQ(3.0f, all.vertUsrFlt[0][3]);
    EXPECT_STREQ("", all.path);

    KSVGeometry geo;
    // With geometryOnly set, positions and polygons are copied and every node and vertex attribute
    // is left out.
    ASSERT_EQ(0, geo.Set(src, nullptr, true));
    EXPECT_EQ(2, geo.numPoly);
    EXPECT_EQ(nullptr, geo.nodeNrm);
    EXPECT_EQ(nullptr, geo.vertMot);
    EXPECT_EQ(nullptr, geo.nodeCol);
    EXPECT_EQ(nullptr, geo.vertUsrFlt[0]);
}

TEST(CopyForm, OffsetMovesPositionsAndDropsDerivedData)
{
    KSVGeometry src;
    MakeQuad(src, QuadOptions{});
    KSVGeometry g;
    const KSVVector3f off{1, 2, 3};
    ASSERT_EQ(0, g.Set(src, &off, false));
    // The offset is added to every position, and derived vertex normals are not kept afterwards.
    for (int v = 0; v < 4; ++v) EXPECT_EQ(src.vertPos[v] + off, g.vertPos[v]);
    EXPECT_EQ(nullptr, g.dynVertNrm);
}

// The copy moves its arrays and tests its corners by blocks on the team:
// the same mesh and code as on one thread, hostile sources included.
TEST(CopyForm, TeamCopiesAsOneThread)
{
    const ksvtest::SmallTeamGrain grain;
    std::mt19937 rng(35);
    int teamSized = 0;  // meshes of several blocks
    for (int i = 0; i < 40; ++i) {
        KSVGeometry source;
        roadsfix::Options opt;
        opt.maxSide = 16 + i % 9;
        // Every third mesh is hostile, and maxSide varies from 16 to 24, so sizes differ.
        roadsfix::RandomMesh(source, rng, i % 3 == 2 ? roadsfix::Kind::Hostile : roadsfix::Kind::Clean, opt);
        for (const bool geometryOnly : {false, true}) {
            KSVGeometry one, team;
            one.threading = ksv_threadingSingle;
            team.threading = ksv_threadingMulti;
            const int rc = one.Set(source, nullptr, geometryOnly);
            // Both modes must return the same code, hostile sources included, and build identical
            // meshes when they succeed.
            ASSERT_EQ(rc, team.Set(source, nullptr, geometryOnly)) << "mesh " << i;
            ASSERT_EQ(roadsfix::Difference(one, team), "") << "mesh " << i << (geometryOnly ? ", geometry" : "");
        }
        teamSized += source.GetNumNodes() > 512;
    }
    // At least eleven sources must have more than 512 nodes, so the team path is taken, not just
    // the single one.
    EXPECT_GT(teamSized, 10);
}

TEST(CopyForm, NoPositionsOrSelfIsCode6)
{
    KSVGeometry empty, g;
    MakeQuad(g, QuadOptions{});
    // An empty source is refused with code 6, and the target's own quad is cleared.
    EXPECT_EQ(6, g.Set(empty, nullptr, false));
    EXPECT_EQ(nullptr, g.vertPos);
    MakeQuad(g, QuadOptions{});
    // Copying a mesh onto itself is also refused with code 6 and clears it.
    EXPECT_EQ(6, g.Set(g, nullptr, false));
    EXPECT_EQ(nullptr, g.vertPos);
    EXPECT_EQ(0, g.numPoly);
}

TEST(MergeMany, KeepsOnlyCommonAttributesAndShiftsIndices)
{
    KSVGeometry g;
    MakeQuad(g, Full(0));
    KSVGeometry parts[2];
    MakeQuad(parts[0], Full(2));
    QuadOptions noUvw = Full(4);
    noUvw.uvws = false;
    MakeQuad(parts[1], noUvw);

    // The target's quad comes first, then the two parts: 3 × 4 vertices and 3 × 2 triangles. UVWs
    // are dropped because parts[1] has none.
    ASSERT_EQ(0, g.Merge(parts, 2, false));
    EXPECT_EQ(12, g.numVert);
    EXPECT_EQ(6, g.numPoly);
    EXPECT_EQ(nullptr, g.nodeUvw);  // one source lacked them
    ASSERT_NE(nullptr, g.nodeCol);
    ASSERT_NE(nullptr, g.vertMot);
    ASSERT_NE(nullptr, g.vertUsrFlt[0]);
    // The indices of each later quad are shifted by the vertices before it: 4 for parts[0] and 8
    // for parts[1].
    const std::vector<int> expect{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 8, 9, 10, 8, 10, 11};
    EXPECT_EQ(expect, std::vector<int>(g.polyVInd, g.polyVInd + 18));
    // Vertex 8 is vertex 0 of parts[1], at x = dx = 4. Its second vertex, 9, carries user float 4
    // + 1 = 5.
    EXPECT_EQ(4.0f, g.vertPos[8].x);
    EXPECT_EQ(5.0f, g.vertUsrFlt[0][9]);
    EXPECT_EQ(0.75f, g.nodeCol[17].b);
}

TEST(MergeMany, PointCloudsSkippedOnRequestAndEmptyTarget)
{
    KSVGeometry parts[3];
    MakeQuad(parts[0], QuadOptions{});
    QuadOptions cloud;
    cloud.polygons = false;
    cloud.dx = 5;
    MakeQuad(parts[1], cloud);
    QuadOptions third;
    third.dx = 10;
    MakeQuad(parts[2], third);

    // Into an empty mesh: the sources alone, concatenated.
    KSVGeometry polysOnly;
    // With point clouds skipped, parts[2]'s vertices follow directly on parts[0]'s. Vertex 4 is at
    // x = 10, and its corners start at index 4.
    ASSERT_EQ(0, polysOnly.Merge(parts, 3, true));
    EXPECT_EQ(8, polysOnly.numVert);
    EXPECT_EQ(4, polysOnly.numPoly);
    EXPECT_EQ(10.0f, polysOnly.vertPos[4].x);
    EXPECT_EQ(4, polysOnly.polyVInd[6]);

    KSVGeometry everything;
    // Kept here, the cloud's four vertices take slots 4 to 7, so parts[2]'s corners start at 8.
    ASSERT_EQ(0, everything.Merge(parts, 3, false));
    EXPECT_EQ(12, everything.numVert);
    EXPECT_EQ(4, everything.numPoly);
    EXPECT_EQ(8, everything.polyVInd[6]);

    // Nothing taking part, a null array or no count: unchanged.
    KSVGeometry g;
    MakeQuad(g, QuadOptions{});
    // A skipped cloud, a null array and a count of 0 each return 0 and leave the mesh as it was.
    EXPECT_EQ(0, g.Merge(&parts[1], 1, true));
    EXPECT_EQ(0, g.Merge(nullptr, 3, false));
    EXPECT_EQ(0, g.Merge(parts, 0, false));
    EXPECT_EQ(4, g.numVert);
    EXPECT_EQ(2, g.numPoly);
}

TEST(MergeMany, MeshListedAmongItsOwnSources)
{
    KSVGeometry g[2];
    MakeQuad(g[0], Full(0));
    MakeQuad(g[1], Full(3));
    // The target's own quad is read as it was before the merge. Vertices 4 to 7 repeat it at x =
    // 0, and 8 to 11 come from g[1] at x = 3. UVW x at node 17 is 3 + 5 = 8.
    ASSERT_EQ(0, g[0].Merge(g, 2, false));
    EXPECT_EQ(12, g[0].numVert);
    EXPECT_EQ(0.0f, g[0].vertPos[4].x);
    EXPECT_EQ(3.0f, g[0].vertPos[8].x);
    EXPECT_EQ(4, g[0].polyVInd[6]);
    EXPECT_EQ(0.0f, g[0].nodeUvw[6].x);
    EXPECT_EQ(3.0f, g[0].nodeUvw[12].x);
    EXPECT_EQ(8.0f, g[0].nodeUvw[17].x);
}

// A side job handed to a merge: counts its runs and reads every part.
struct SideJob
{
    const std::vector<KSVGeometry>* parts;
    // runs counts calls across threads. sum adds up every part's positions, so the job reads the
    // sources while the merge may be using them.
    std::atomic<int> runs{0};
    double sum = 0.0;
    static void Run(void* user)
    {
        SideJob& job = *static_cast<SideJob*>(user);
        job.runs.fetch_add(1);
        for (const KSVGeometry& g : *job.parts)
            for (int v = 0; v < g.numVert; ++v) job.sum += g.vertPos[v].x;
    }
};

// On the team every part is copied to its own place side by side: the same
// mesh as one thread, for random parts (illegal indices, point clouds,
// attributes some parts lack), into an empty mesh or one of its own, also
// when the mesh is among its sources, and also with a side job, which runs
// once on either road.
TEST(MergeMany, TeamMergesAsOneThread)
{
    const ksvtest::SmallTeamGrain grain;
    std::mt19937 rng(12);
    for (int round = 0; round < 12; ++round) {
        // Part lists grow from 2 to 35 meshes, and every third part is hostile.
        std::vector<KSVGeometry> parts(size_t(2 + round * 3));
        for (size_t i = 0; i < parts.size(); ++i) {
            roadsfix::Options opt;
            // Whenever (round + i) is a multiple of 5 the part has no node UVWs, so the parts
            // differ in which attributes they carry.
            opt.nodeUvws = (round + i) % 5 != 0;
            roadsfix::RandomMesh(parts[i], rng, i % 3 == 2 ? roadsfix::Kind::Hostile : roadsfix::Kind::Clean, opt);
            if (i % 7 == 6) parts[i].numPoly = 0;  // a point cloud
        }
        for (const bool own : {false, true}) {
            KSVGeometry one, team;
            if (own) {
                roadsfix::RandomMesh(one, rng, roadsfix::Kind::Clean);
                // Both targets start from the same random mesh, so single and team merges into a
                // mesh of its own can be compared.
                roadsfix::CopyMesh(one, team);
            }
            one.threading = ksv_threadingSingle;
            team.threading = ksv_threadingMulti;
            const bool pointsToo = round % 2 == 0;
            KSVGeometry side, teamSide;
            roadsfix::CopyMesh(one, side);
            roadsfix::CopyMesh(team, teamSide);
            side.threading = ksv_threadingSingle;
            teamSide.threading = ksv_threadingMulti;
            // The last argument is the skip flag for point clouds, so point clouds are kept in
            // even rounds.
            ASSERT_EQ(one.Merge(parts.data(), int(parts.size()), !pointsToo), 0);
            ASSERT_EQ(team.Merge(parts.data(), int(parts.size()), !pointsToo), 0);
            // A merge of this size must be large enough for the team to split it.
            ASSERT_GT(team.numVert, 100);
            ASSERT_EQ(roadsfix::Difference(one, team), "") << "round " << round << (own ? ", own mesh" : "");
            for (KSVGeometry* g : {&side, &teamSide}) {
                SideJob job;
                job.parts = &parts;
                ASSERT_EQ(g->Merge(parts.data(), int(parts.size()), !pointsToo, SideJob::Run, &job), 0);
                // Each road must run the side job exactly once and still produce the single-thread
                // mesh.
                EXPECT_EQ(job.runs.load(), 1);
                ASSERT_EQ(roadsfix::Difference(one, *g), "") << "round " << round << ", with a side job";
            }
        }
        // The first part merges the whole list into itself.
        KSVGeometry copy;
        roadsfix::CopyMesh(parts[0], copy);
        // The reference list is a separate set of copies, so its merge cannot alias parts. Its
        // first entry is the unmerged parts[0].
        std::vector<KSVGeometry> others(parts.size());
        roadsfix::CopyMesh(copy, others[0]);
        for (size_t i = 1; i < parts.size(); ++i) roadsfix::CopyMesh(parts[i], others[i]);
        parts[0].threading = ksv_threadingMulti;
        others[0].threading = ksv_threadingSingle;
        ASSERT_EQ(parts[0].Merge(parts.data(), int(parts.size()), false), 0);
        ASSERT_EQ(others[0].Merge(others.data(), int(others.size()), false), 0);
        ASSERT_EQ(roadsfix::Difference(parts[0], others[0]), "") << "round " << round << ", into itself";
    }
}

TEST(MergeOne, ScaleOffsetAndShiftedIndices)
{
    KSVGeometry g, src;
    MakeQuad(g, QuadOptions{});
    MakeQuad(src, QuadOptions{});
    const KSVVector3f off{10, 0, 0};
    // Scale comes before offset. Vertex 2, (1, 1, 0), becomes (2, 2, 0) + (10, 0, 0) = (12, 2, 0),
    // and lands at 4 + 2 = 6.
    ASSERT_EQ(0, g.Merge(src, &off, 2.0f, false));
    EXPECT_EQ(8, g.numVert);
    EXPECT_EQ(4, g.numPoly);
    EXPECT_EQ((KSVVector3f{12, 2, 0}), g.vertPos[6]);
    EXPECT_EQ(4, g.polyVInd[6]);

    KSVGeometry h;
    MakeQuad(h, QuadOptions{});
    ASSERT_EQ(0, h.Merge(src, nullptr, 1.0f, false));
    EXPECT_EQ(src.vertPos[2], h.vertPos[6]);
    // Corner 10 is the source's corner 4, vertex 2, shifted by 4 to 6.
    EXPECT_EQ(6, h.polyVInd[10]);
}

TEST(MergeOne, IntoEmptyMeshIsAnUnscaledCopy)
{
    KSVGeometry g, src;
    MakeQuad(src, Full(1));
    // Into an empty mesh the scale of 2 is not applied, and the source's UVWs are carried over.
    ASSERT_EQ(0, g.Merge(src, nullptr, 2.0f, false));
    EXPECT_EQ(4, g.numVert);
    EXPECT_EQ(src.vertPos[2], g.vertPos[2]);
    EXPECT_NE(nullptr, g.nodeUvw);
}

TEST(MergeOne, PlaceholdersFillWhatEitherSideLacks)
{
    KSVGeometry g, src;
    MakeQuad(g, QuadOptions{});  // no node or vertex data
    QuadOptions o = Full(2);
    o.normals = false;
    MakeQuad(src, o);
    // This side has node normals, the source has none: its vertex normals fill in.
    KSVGeometry withNormals;
    QuadOptions n;
    n.normals = true;
    MakeQuad(withNormals, n);

    // The target lacks what the source has, so its own six nodes and four vertices are filled with
    // placeholders. Colours get 1, UVWs 0, motions 0 and user floats 0. Normals stay absent, since
    // neither side has them.
    ASSERT_EQ(0, g.Merge(src, nullptr, 1.0f, false));
    ASSERT_NE(nullptr, g.nodeCol);
    ASSERT_NE(nullptr, g.nodeUvw);
    ASSERT_NE(nullptr, g.vertMot);
    ASSERT_NE(nullptr, g.vertUsrFlt[0]);
    EXPECT_EQ(nullptr, g.nodeNrm);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ((KSVColor4f{1, 1, 1, 1}).r, g.nodeCol[k].r);
        EXPECT_EQ(1.0f, g.nodeCol[k].a);
        EXPECT_EQ((KSVVector3f{0, 0, 0}), g.nodeUvw[k]);
    }
    // The source's node data starts at node 6 and its vertex data at vertex 4.
    EXPECT_EQ(src.nodeCol[0].b, g.nodeCol[6].b);
    EXPECT_EQ(src.nodeUvw[5], g.nodeUvw[11]);
    EXPECT_EQ((KSVVector3f{0, 0, 0}), g.vertMot[3]);
    EXPECT_EQ(src.vertMot[0], g.vertMot[4]);  // motions are neither scaled nor offset
    EXPECT_EQ(0.0f, g.vertUsrFlt[0][0]);
    EXPECT_EQ(src.vertUsrFlt[0][3], g.vertUsrFlt[0][7]);

    ASSERT_EQ(0, withNormals.Merge(src, nullptr, 1.0f, false));
    ASSERT_NE(nullptr, withNormals.nodeNrm);
    // The source quad lies in z = 0, wound counter-clockwise seen from +z, so the normals filled
    // in for its nodes 6 to 11 are (0, 0, 1).
    for (int k = 6; k < 12; ++k) EXPECT_EQ((KSVVector3f{0, 0, 1}), withNormals.nodeNrm[k]) << k;
    ASSERT_NE(nullptr, withNormals.nodeCol);
    // Here only the source has colours. The target's nodes get green 1, and node 6 takes the
    // source's 0.5.
    EXPECT_EQ(1.0f, withNormals.nodeCol[5].g);
    EXPECT_EQ(src.nodeCol[0].g, withNormals.nodeCol[6].g);
}

TEST(MergeOne, SkipsAndSelfMerge)
{
    KSVGeometry g, cloud, empty;
    MakeQuad(g, Full(0));
    QuadOptions c;
    c.polygons = false;
    MakeQuad(cloud, c);
    // Skipping a cloud, or merging an empty source, changes nothing.
    EXPECT_EQ(0, g.Merge(cloud, nullptr, 1.0f, true));
    EXPECT_EQ(0, g.Merge(empty, nullptr, 1.0f, false));
    EXPECT_EQ(4, g.numVert);

    const KSVVector3f off{0, 0, 5};
    // A mesh merged into itself repeats its quad with the offset. Vertex 6 is vertex 2, (1, 1, 0),
    // moved to (1, 1, 5). UVWs and motions are copied without the offset.
    ASSERT_EQ(0, g.Merge(g, &off, 1.0f, false));
    EXPECT_EQ(8, g.numVert);
    EXPECT_EQ(4, g.numPoly);
    EXPECT_EQ((KSVVector3f{1, 1, 5}), g.vertPos[6]);
    EXPECT_EQ(6, g.polyVInd[10]);
    EXPECT_EQ(g.nodeUvw[1], g.nodeUvw[7]);
    EXPECT_EQ(g.vertMot[1], g.vertMot[5]);
}

// Every static array of a mesh as bytes (a missing array differs from an empty one).
std::string StaticBytes(const KSVGeometry& g)
{
    std::string out;
    // Every array gets a marker, 'A' or '-', before its bytes, so a null array and one of zero
    // length give different strings.
    auto put = [&out](const void* p, int64_t bytes) {
        out += p ? 'A' : '-';
        if (p && bytes > 0) out.append(static_cast<const char*>(p), static_cast<size_t>(bytes));
    };
    const int64_t nv = g.numVert, nodes = g.GetNumNodes();
    // Both counts are stored raw, so any change to them also shows.
    out.append(reinterpret_cast<const char*>(&g.numVert), 4).append(reinterpret_cast<const char*>(&g.numPoly), 4);
    put(g.vertPos, nv * 12);
    put(g.vertMot, nv * 12);
    put(g.vertUsrCol, nv * 16);
    for (const KSVVector3f* v : g.vertUsrVec) put(v, nv * 12);
    for (const float* f : g.vertUsrFlt) put(f, nv * 4);
    // One byte is taken per polygon for the node counts.
    put(g.polyNumNodes, g.numPoly);
    put(g.polyVInd, nodes * 4);
    put(g.nodeNrm, nodes * 12);
    put(g.nodeUvw, nodes * 12);
    put(g.nodeCol, nodes * 16);
    return out;
}

TEST(Merge, RefusedGrowthLeavesTheMeshAsItWas)
{
    // Destinations with and without the source's attributes: placeholders
    // (node normals from vertex normals among them), dropped and grown arrays.
    QuadOptions bare;
    QuadOptions some;
    some.uvws = some.userFloat = true;
    // Every destination is merged with every source in both merge forms, which gives 12
    // combinations.
    const QuadOptions dests[] = {Full(0), bare, some};
    QuadOptions srcSome;
    srcSome.dx = 3;
    srcSome.normals = srcSome.colors = srcSome.motions = true;
    const QuadOptions sources[] = {Full(3), srcSome};
    int refusedRuns = 0;
    for (const QuadOptions& d : dests)
        for (const QuadOptions& so : sources)
            for (int form = 0; form < 2; ++form) {
                KSVGeometry src;
                MakeQuad(src, so);
                bool merged = false;
                // The limit is raised in 16-byte steps from the current use until the merge fits.
                // Every refused step must leave the mesh byte for byte as before.
                for (int64_t extra = 0; !merged && extra < 4096; extra += 16) {
                    KSVGeometry g;
                    MakeQuad(g, d);
                    const std::string before = StaticBytes(g);
                    g.memory.limitOn = 1;
                    // extra is the only room the merge has to grow into.
                    g.memory.limitBytes = g.memory.currentBytes + extra;
                    const int rc = form == 0 ? g.Merge(&src, 1, false) : g.Merge(src, nullptr, 1.0f, false);
                    if (rc == 0) {
                        merged = true;
                        EXPECT_EQ(g.numVert, 8);
                        EXPECT_EQ(g.numPoly, 4);
                        break;
                    }
                    ++refusedRuns;
                    EXPECT_TRUE(rc == 10 || rc == 122) << rc;  // 122: the vertex normals behind a placeholder
                    ASSERT_EQ(StaticBytes(g), before) << "form " << form << ", extra " << extra;
                }
                // Each combination must succeed within 4096 extra bytes.
                EXPECT_TRUE(merged) << form;
            }
    // Across the 12 combinations, at least 13 refusals must occur, so the refused path is really
    // taken.
    EXPECT_GT(refusedRuns, 12);
}

}  // namespace

namespace {

TEST(Merge, CountsPastIntRangeAreRefusedBeforeAnyChange)
{
    KSVGeometry src;
    MakeQuad(src, QuadOptions{});
    for (int form = 0; form < 2; ++form) {
        KSVGeometry g;
        MakeQuad(g, Full(0));
        // Only the count is large; the merge must refuse on the sum alone.
        g.numVert = INT32_MAX - 2;
        const int rc = form == 0 ? g.Merge(&src, 1, false) : g.Merge(src, nullptr, 1.0f, false);
        EXPECT_EQ(147, rc);
        EXPECT_EQ(INT32_MAX - 2, g.numVert);
        EXPECT_EQ(2, g.numPoly);
        EXPECT_NE(nullptr, g.nodeUvw);
        // This gives back the count its arrays really hold, four vertices, before g is reused or
        // goes out of scope.
        g.numVert = 4;
    }
}

}  // namespace
