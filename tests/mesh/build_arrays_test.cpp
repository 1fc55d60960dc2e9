// The array form of Set: element types, the four polygon descriptions,
// per-node and per-vertex groups, lookups, user chunks and every refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/build_test_util.h"
#include "mesh/mesh_fixtures.h"

namespace {

using buildtest::SetArgs;
using buildtest::SetFrom;

// Six vertices; a triangle (0 1 2) and a quad (2 3 4 5).
const float kPos[18] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 2, 1, 0, 1, 2, 0};
// Corner counts per polygon as bytes. Form 16 reads these together with kIndices, and form 18
// reads the int copy below with the same kIndices. The counts 3 and 4 sum to the seven entries of
// kIndices.
const unsigned char kByteCounts[2] = {3, 4};
const int kIntCounts[2] = {3, 4};
const int kIndices[7] = {0, 1, 2, 2, 3, 4, 5};
// The stream form (17) puts each polygon's count in front of its own indices. Two polygons
// therefore take 2 + 3 + 4 = 9 ints, with no second array.
const int kStream[9] = {3, 0, 1, 2, 4, 2, 3, 4, 5};

// The baseline every case edits: six vertices and the triangle and quad given as a stream in form
// 17. Each test changes only the fields it is about.
SetArgs TwoPolygons()
{
    SetArgs a;
    a.pos = kPos;
    a.numVert = 6;
    a.polyFirst = kStream;
    a.numPoly = 2;
    a.polyForm = 17;
    return a;
}

// Element bytes of each accepted vector or colour type for values that halves hold exactly.
std::vector<unsigned char> Encode(const std::vector<float>& v, int scalarBytes)
{
    // The output holds scalarBytes bytes per value, so three floats at width 8 give 24 bytes.
    // Width 2 stores the half's raw bits, width 4 stores the float as is, and any other width
    // writes a double. The callers here pass only 2, 4 or 8.
    std::vector<unsigned char> out(v.size() * scalarBytes);
    for (size_t i = 0; i < v.size(); ++i) {
        unsigned char* p = out.data() + i * scalarBytes;
        if (scalarBytes == 2) {
            const KSVHalf h(v[i]);
            std::memcpy(p, &h.bits, 2);
        } else if (scalarBytes == 4) {
            std::memcpy(p, &v[i], 4);
        } else {
            const double d = v[i];
            std::memcpy(p, &d, 8);
        }
    }
    return out;
}

// After a refusal, these checks show that no positions, counts, corner indices or node normals are
// left behind.
void ExpectEmpty(const KSVGeometry& g)
{
    EXPECT_EQ(nullptr, g.vertPos);
    EXPECT_EQ(0, g.numVert);
    EXPECT_EQ(0, g.numPoly);
    EXPECT_EQ(nullptr, g.polyVInd);
    EXPECT_EQ(nullptr, g.nodeNrm);
}

TEST(SetFromArrays, PolygonFormsDescribeTheSameMesh)
{
    // Form 19 takes plain triangles with no counts: six indices make (0 1 2) and (2 3 4), so the
    // quad's vertex 5 is left out.
    const int triangles[6] = {0, 1, 2, 2, 3, 4};
    struct Case
    {
        int form;
        const void* first;
        const void* second;
        int numPoly;
        std::vector<int> counts, indices;
    };
    const std::vector<int> mixedCounts{3, 4};
    const std::vector<int> mixedIndices{0, 1, 2, 2, 3, 4, 5};
    const Case cases[] = {
        {16, kByteCounts, kIndices, 2, mixedCounts, mixedIndices},
        {17, kStream, nullptr, 2, mixedCounts, mixedIndices},
        {18, kIntCounts, kIndices, 2, mixedCounts, mixedIndices},
        {19, triangles, nullptr, 2, {3, 3}, {0, 1, 2, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SetArgs a = TwoPolygons();
        a.polyForm = c.form;
        a.polyFirst = c.first;
        a.polySecond = c.second;
        a.numPoly = c.numPoly;
        if (c.form == 19) a.numVert = 5;  // vertex 5 would be unused
        KSVGeometry g;
        ASSERT_EQ(0, SetFrom(g, a)) << "form " << c.form;
        ASSERT_EQ(c.numPoly, g.numPoly);
        // polyNumNodes must come back as the counts, whichever form supplied them: 3 and 4 for the
        // mixed forms, and 3 and 3 for form 19.
        EXPECT_EQ(c.counts, std::vector<int>(g.polyNumNodes, g.polyNumNodes + g.numPoly));
        EXPECT_EQ(c.indices, std::vector<int>(g.polyVInd, g.polyVInd + c.indices.size()));
        // Each vertex is 12 bytes, three 4-byte floats. Positions come through bit for bit and in
        // input order.
        EXPECT_EQ(0, std::memcmp(kPos, g.vertPos, 12 * static_cast<size_t>(a.numVert)));
    }
}

TEST(SetFromArrays, ElementTypesConvertToFloats)
{
    const std::vector<float> values{0.5f, -2.0f, 3.0f, 1.0f, 0.25f, 0.0f, -1.5f, 4.0f, 8.0f, 0.125f, 2.5f, 6.0f};
    struct Case
    {
        int type;
        int scalarBytes;
    };
    // Vector types: positions and the vertex-normal route through corner indices.
    for (const Case c : {Case{0, 4}, Case{1, 2}, Case{7, 2}, Case{14, 4}, Case{15, 8}}) {
        // The first nine values make three xyz vertices. The same bytes also serve as vertex
        // normals, so each corner's normal must equal the position of the vertex it names. Because
        // tri is {2, 0, 1}, node 0 gets vertex 2.
        const std::vector<float> pos(values.begin(), values.begin() + 9);
        const std::vector<unsigned char> bytes = Encode(pos, c.scalarBytes);
        const int tri[3] = {2, 0, 1};
        SetArgs a;
        a.pos = bytes.data();
        a.numVert = 3;
        a.posType = c.type;
        a.polyFirst = tri;
        a.numPoly = 1;
        a.polyForm = 19;
        a.vertNrm = {bytes.data(), 3, c.type};
        KSVGeometry g;
        ASSERT_EQ(0, SetFrom(g, a)) << "type " << c.type;
        // 36 bytes are nine floats. The values are chosen so halves hold them exactly, so every
        // type must give back the same float bits.
        EXPECT_EQ(0, std::memcmp(pos.data(), g.vertPos, 36)) << "type " << c.type;
        ASSERT_NE(nullptr, g.nodeNrm);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(g.vertPos[tri[k]], g.nodeNrm[k]) << "type " << c.type;
    }
    // Colour types: three-channel ones get alpha 1.
    struct ColorCase
    {
        int type, scalarBytes, channels;
    };
    // As the table is written, types 0 and 1 carry three channels, and 2, 3, 7, 14 and 15 carry
    // four, at the listed widths.
    for (const ColorCase c : {ColorCase{0, 4, 3}, ColorCase{1, 2, 3}, ColorCase{2, 4, 4}, ColorCase{3, 2, 4},
                              ColorCase{7, 2, 4}, ColorCase{14, 4, 4}, ColorCase{15, 8, 4}}) {
        // The test takes 3 * channels values: three vertices of three or four channels each, read
        // one vertex after another.
        const std::vector<float> src(values.begin(), values.begin() + 3 * c.channels);
        const std::vector<unsigned char> bytes = Encode(src, c.scalarBytes);
        const int tri[3] = {0, 1, 2};
        SetArgs a;
        a.pos = kPos;
        a.numVert = 3;
        a.polyFirst = tri;
        a.numPoly = 1;
        a.polyForm = 19;
        a.vertCol = {bytes.data(), 3, c.type};
        KSVGeometry g;
        ASSERT_EQ(0, SetFrom(g, a)) << "type " << c.type;
        ASSERT_NE(nullptr, g.nodeCol);
        for (int k = 0; k < 3; ++k) {
            const float* s = src.data() + k * c.channels;
            const KSVColor4f& o = g.nodeCol[k];
            EXPECT_EQ(s[0], o.r);
            EXPECT_EQ(s[1], o.g);
            EXPECT_EQ(s[2], o.b);
            // A three-channel source has no alpha, so the built colour must carry 1. A
            // four-channel source keeps its fourth value.
            EXPECT_EQ(c.channels == 3 ? 1.0f : s[3], o.a) << "type " << c.type;
        }
    }
}

TEST(SetFromArrays, NodeGroupsLookupsAndPrecedence)
{
    // There is one entry per node, and 3 + 4 = 7 nodes. Only x differs between entries, so the
    // checks read x alone.
    const float nodeVals[21] = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, 6, 0, 0, 7, 0, 0};
    const float vertVals[18] = {10, 0, 0, 11, 0, 0, 12, 0, 0, 13, 0, 0, 14, 0, 0, 15, 0, 0};
    // The lookup is reversed: node k reads entry lookup[k], so node 0 gets entry 6, whose x is 7.
    const int lookup[7] = {6, 5, 4, 3, 2, 1, 0};

    SetArgs a = TwoPolygons();
    a.nodeNrm = {nodeVals, lookup, 7, 0};
    a.vertNrm = {vertVals, 6, 0};            // ignored: the node group wins
    // Type 14 with no lookup reads the node values in order: node k gets entry k.
    a.nodeUvw = {nodeVals, nullptr, 7, 14};  // straight, no lookup
    a.vertCol = {vertVals, 6, 0};            // per vertex, through the corner indices
    a.mot = {vertVals, 6, 0};
    KSVGeometry g;
    ASSERT_EQ(0, SetFrom(g, a));
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(nodeVals[3 * lookup[k]], g.nodeNrm[k].x) << k;
        EXPECT_EQ(nodeVals[3 * k], g.nodeUvw[k].x) << k;
        // Per-vertex colours reach node k through its corner's vertex kIndices[k]. Node 3 is the
        // quad's first corner, vertex 2, so its red is 12.
        EXPECT_EQ(vertVals[3 * kIndices[k]], g.nodeCol[k].r) << k;
        EXPECT_EQ(1.0f, g.nodeCol[k].a);
    }
    // Motions stay per vertex, and all six come through unchanged.
    EXPECT_EQ(0, std::memcmp(vertVals, g.vertMot, sizeof vertVals));
}

TEST(SetFromArrays, UserChunks)
{
    std::vector<KSVColor4h> colH(6);
    // Vertex v gets red v * 0.5, so vertex 5 has red 2.5 and alpha 0.25. Halves hold these values
    // exactly.
    for (int v = 0; v < 6; ++v) colH[v] = {KSVHalf(v * 0.5f), KSVHalf(1.0f), KSVHalf(2.0f), KSVHalf(0.25f)};
    const float floats[6] = {1, 2, 3, 4, 5, 6};
    const void* colChunk[1] = {colH.data()};
    // A null slot in a chunk list must stay null in the mesh. Only the slot that is filled gets an
    // array.
    const void* vecChunks[2] = {nullptr, kPos};
    // Of the four float slots, only slot 2 is given. It is read as type 14, and floats[5] = 6 ends
    // up at vertex 5.
    const void* fltChunks[4] = {nullptr, nullptr, floats, nullptr};
    SetArgs a = TwoPolygons();
    a.usrCol = {colChunk, 6, 3};
    a.usrVec = {vecChunks, 6, 0};
    a.usrFlt = {fltChunks, 6, 14};
    KSVGeometry g;
    ASSERT_EQ(0, SetFrom(g, a));
    ASSERT_NE(nullptr, g.vertUsrCol);
    EXPECT_EQ(2.5f, g.vertUsrCol[5].r);
    EXPECT_EQ(0.25f, g.vertUsrCol[5].a);
    EXPECT_EQ(nullptr, g.vertUsrVec[0]);
    ASSERT_NE(nullptr, g.vertUsrVec[1]);
    EXPECT_EQ(0, std::memcmp(kPos, g.vertUsrVec[1], sizeof kPos));
    EXPECT_EQ(nullptr, g.vertUsrFlt[0]);
    ASSERT_NE(nullptr, g.vertUsrFlt[2]);
    EXPECT_EQ(6.0f, g.vertUsrFlt[2][5]);
}

TEST(SetFromArrays, NoVerticesIsAnEmptyMeshWithAPositionArray)
{
    // With no vertices the polygons are dropped rather than refused. The result is code 0 and zero
    // counts, but the position array is still allocated.
    SetArgs a = TwoPolygons();
    a.pos = nullptr;
    a.numVert = 0;
    KSVGeometry g;
    EXPECT_EQ(0, SetFrom(g, a));
    EXPECT_NE(nullptr, g.vertPos);
    EXPECT_EQ(0, g.numVert);
    EXPECT_EQ(0, g.numPoly);
}

// A corner naming no vertex anywhere among many, in each polygon form, is
// found by the team as by one thread; without one both build the same mesh.
TEST(SetFromArrays, TeamFindsABadCornerAnywhere)
{
    const ksvtest::SmallTeamGrain grain;
    const int numTris = 3000, numVert = 1000;
    std::vector<float> pos(3 * numVert);
    for (int i = 0; i < 3 * numVert; ++i) pos[size_t(i)] = float(i % 97) * 0.5f;
    std::vector<int> idx(3 * numTris);
    // This spreads the corners over the vertices; for k = 3 it gives (21 + 1) % 1000 = 22.
    for (int k = 0; k < 3 * numTris; ++k) idx[size_t(k)] = (k * 7 + k / 3) % numVert;
    // Any triangle that repeats a vertex is rewritten as (t, t + 11, t + 22) mod 1000. Those three
    // always differ, because 1000 is larger than 22.
    for (int t = 0; t < numTris; ++t)  // three different corners a triangle
        if (idx[size_t(3 * t)] == idx[size_t(3 * t + 1)] || idx[size_t(3 * t + 1)] == idx[size_t(3 * t + 2)] ||
            idx[size_t(3 * t)] == idx[size_t(3 * t + 2)])
            for (int c = 0; c < 3; ++c) idx[size_t(3 * t + c)] = (t + c * 11) % numVert;
    const std::vector<unsigned char> byteCounts(numTris, 3);
    const std::vector<int> intCounts(numTris, 3);
    struct Bad
    {
        int at, value;
    };
    // at = -1 leaves every corner valid, so both modes must build the same mesh. The other cases
    // are one past the last vertex at the first corner, -1 at the last corner, a value over range
    // in triangle 1570 (corner 4711), and the smallest int at corner 1.
    const Bad cases[] = {{-1, 0}, {0, numVert}, {3 * numTris - 1, -1}, {4711, numVert + 5}, {1, -2147483647 - 1}};
    for (const int form : {16, 17, 18, 19}) {
        for (const Bad& bad : cases) {
            std::vector<int> corners = idx;
            if (bad.at >= 0) corners[size_t(bad.at)] = bad.value;
            // The stream for form 17 is built from the edited corners, so all four forms carry the
            // same bad value at the same place.
            std::vector<int> stream;
            for (int t = 0; t < numTris; ++t) {
                stream.push_back(3);
                for (int c = 0; c < 3; ++c) stream.push_back(corners[size_t(3 * t + c)]);
            }
            SetArgs a;
            a.pos = pos.data();
            a.numVert = numVert;
            a.numPoly = numTris;
            a.polyForm = form;
            // The first pointer depends on the form: byte counts, the stream, int counts, or the
            // corners themselves. Only forms 16 and 18 take the corners as a second array.
            a.polyFirst = form == 16 ? static_cast<const void*>(byteCounts.data())
                          : form == 17 ? static_cast<const void*>(stream.data())
                          : form == 18 ? static_cast<const void*>(intCounts.data())
                                       : static_cast<const void*>(corners.data());
            a.polySecond = form == 16 || form == 18 ? corners.data() : nullptr;
            KSVGeometry one, team;
            one.threading = ksv_threadingSingle;
            team.threading = ksv_threadingMulti;
            // Whether it runs on one thread or on the team, a single bad corner anywhere must give
            // code 138.
            const int want = bad.at >= 0 ? 138 : 0;
            EXPECT_EQ(want, SetFrom(one, a)) << "form " << form << ", corner " << bad.at;
            EXPECT_EQ(want, SetFrom(team, a)) << "form " << form << ", corner " << bad.at;
            // A refused build leaves nothing to compare.
            if (want != 0) continue;
            ASSERT_EQ(one.numVert, team.numVert);
            ASSERT_EQ(one.GetNumNodes(), team.GetNumNodes());
            EXPECT_EQ(0, std::memcmp(one.vertPos, team.vertPos, sizeof(KSVVector3f) * size_t(one.numVert)));
            EXPECT_EQ(0, std::memcmp(one.polyVInd, team.polyVInd, sizeof(int) * size_t(one.GetNumNodes())));
        }
    }
}

TEST(SetFromArrays, RefusalsLeaveAnEmptyMesh)
{
    // These 24 zeroed floats cover the largest group read here: six four-channel colours, or seven
    // xyz nodes (21 floats).
    const float vals[24] = {};
    const int badCounts256[2] = {3, 256};
    const int badCountsNeg[2] = {3, -1};
    const int stream256[3] = {256, 0, 1};
    const int outOfRange[7] = {0, 1, 6, 2, 3, 4, 5};
    const int negative[7] = {0, 1, -1, 2, 3, 4, 5};
    const int lookupHigh[7] = {0, 1, 2, 3, 4, 5, 7};
    const int lookupNeg[7] = {0, 1, 2, 3, -1, 5, 6};
    const void* fltChunks[4] = {vals, nullptr, nullptr, nullptr};
    const void* colChunks[1] = {vals};

    struct Case
    {
        const char* what;
        int code;
        // Captureless lambdas convert to plain function pointers but cannot see locals. The arrays
        // therefore reach each edit through ctx, by the positions listed below.
        void (*edit)(SetArgs&, const void* ctx[]);
    };
    const void* ctx[] = {badCounts256, badCountsNeg, stream256, outOfRange, negative,
                         lookupHigh,   lookupNeg,    vals,      fltChunks,  colChunks};
    const Case cases[] = {
        {"null positions", 7, [](SetArgs& a, const void**) { a.pos = nullptr; }},
        {"negative vertex count", 7, [](SetArgs& a, const void**) { a.numVert = -1; }},
        {"position type 2", 14, [](SetArgs& a, const void**) { a.posType = 2; }},
        {"null first polygon pointer", 7, [](SetArgs& a, const void**) { a.polyFirst = nullptr; }},
        {"form 16 without indices", 7,
         [](SetArgs& a, const void**) {
             // TwoPolygons leaves polySecond unset. Form 16 with only byte counts therefore has no
             // index array, and that is refused with code 7.
             a.polyForm = 16;
             a.polyFirst = kByteCounts;
         }},
        {"form 18 without indices", 7,
         [](SetArgs& a, const void**) {
             a.polyForm = 18;
             a.polyFirst = kIntCounts;
         }},
        {"form 20", 14, [](SetArgs& a, const void**) { a.polyForm = 20; }},
        {"form 18 count 256", 138,
         [](SetArgs& a, const void** c) {
             // These counts are 3 and 256. The second is refused with the same code as a bad
             // corner, and so is -1 in the next case.
             a.polyForm = 18;
             a.polyFirst = c[0];
             a.polySecond = kIndices;
         }},
        {"form 18 count -1", 138,
         [](SetArgs& a, const void** c) {
             a.polyForm = 18;
             a.polyFirst = c[1];
             a.polySecond = kIndices;
         }},
        {"form 17 count 256", 138,
         [](SetArgs& a, const void** c) {
             // The stream's only polygon claims 256 corners.
             a.polyFirst = c[2];
             a.numPoly = 1;
         }},
        {"index past the vertices", 138,
         [](SetArgs& a, const void** c) {
             // With six vertices the valid indices are 0 to 5, so the third corner, 6, lies past
             // them.
             a.polyForm = 16;
             a.polyFirst = kByteCounts;
             a.polySecond = c[3];
         }},
        {"negative index", 138,
         [](SetArgs& a, const void** c) {
             a.polyForm = 16;
             a.polyFirst = kByteCounts;
             a.polySecond = c[4];
         }},
        {"node normals one short", 126, [](SetArgs& a, const void** c) { a.nodeNrm = {c[7], nullptr, 6, 0}; }},
        {"vertex UVWs one over", 125, [](SetArgs& a, const void** c) { a.vertUvw = {c[7], 7, 0}; }},
        {"motions one short", 125, [](SetArgs& a, const void** c) { a.mot = {c[7], 5, 0}; }},
        {"node colour type 4", 14, [](SetArgs& a, const void** c) { a.nodeCol = {c[7], nullptr, 7, 4}; }},
        {"vertex normal type 2", 14, [](SetArgs& a, const void** c) { a.vertNrm = {c[7], 6, 2}; }},
        {"lookup past the data", 7,
         [](SetArgs& a, const void** c) {
             // A lookup entry of 7 points past the seven data entries 0 to 6. Unlike a bad corner,
             // this is refused with code 7.
             a.nodeNrm = {c[7], static_cast<const int*>(c[5]), 7, 0};
         }},
        {"negative lookup", 7,
         [](SetArgs& a, const void** c) {
             a.nodeCol = {c[7], static_cast<const int*>(c[6]), 7, 2};
         }},
        {"user float type 0", 14,
         [](SetArgs& a, const void** c) {
             // Type 0 is accepted for vectors and colours, but as the type of a user float chunk
             // it is refused with code 14.
             a.usrFlt = {static_cast<const void**>(const_cast<void*>(c[8])), 6, 0};
         }},
        {"user float count", 125,
         [](SetArgs& a, const void** c) {
             // The chunk claims five values for six vertices, and is refused like the short
             // motions with code 125.
             a.usrFlt = {static_cast<const void**>(const_cast<void*>(c[8])), 5, 14};
         }},
        {"user colour type 0", 14,
         [](SetArgs& a, const void** c) {
             a.usrCol = {static_cast<const void**>(const_cast<void*>(c[9])), 6, 0};
         }},
    };
    // Each case starts from fresh arguments and a fresh mesh, so no refusal can lean on what an
    // earlier one left behind.
    for (const Case& c : cases) {
        SetArgs a = TwoPolygons();
        c.edit(a, ctx);
        KSVGeometry g;
        EXPECT_EQ(c.code, SetFrom(g, a)) << c.what;
        ExpectEmpty(g);
    }
}

}  // namespace
