/*
 * Tests the RealFlow binary reader and writer of KSVGeometry, either by building files word by
 * word with Bytes or by saving meshes filled by MakeMesh, then reloading them and comparing
 * Snapshots. As the tests lay them out, files are little-endian 32-bit words: a code and a
 * version, then a geometry chunk (vertex count, positions stored as z, y, x, face count, three
 * indices per face). Optional texture and velocity chunks and an end word follow. Loads are
 * expected to return 0 on success, 50 for rejected headers or chunk order, 129 when data ends
 * early and 127 for an unopenable path; failed saves return 132, 133 or 135.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/file_util.h"

namespace {

// Tag words the tests write and look for at fixed word offsets: header code, geometry, texture and
// velocity chunk tags and the end word.
constexpr uint32_t kCode = 0xDADADADAu;
constexpr uint32_t kGeo = 0xCCCCCCCCu;
constexpr uint32_t kTex = 0xCCCCCC00u;
constexpr uint32_t kVel = 0xCCCCCC11u;
constexpr uint32_t kEnd = 0xDEDEDEDEu;

std::string TempPath(const char* name) { return ksvtest::TempPath("realflow", name); }

using ksvtest::ReadFile;

// Little-endian file bytes.
struct Bytes
{
    std::string b;
    // Appends the low byte first: 0x11223344 goes out as 44 33 22 11.
    Bytes& U(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
        return *this;
    }
    // Copies the float's bits into a word and writes that, the inverse of FloatAt.
    Bytes& F(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return U(u);
    }
    Bytes& F3(float a, float b3, float c) { return F(a).F(b3).F(c); }
    // Header and a geometry chunk of a quad split into two triangles; the
    // file stores (z, y, x), so vertex i is (i, 10 + i, 20 + i) in the mesh.
    Bytes& Start(uint32_t version = 4)
    {
        // Header code and version, then the geometry tag and a vertex count of 4.
        U(kCode).U(version).U(kGeo).U(4);
        // Written as z, y, x, so vertex 1 is stored as (21, 11, 1) and reads back as (1, 11, 21).
        for (int i = 0; i < 4; ++i) F3(20.0f + i, 10.0f + i, float(i));
        // Face count 2, then faces (0, 1, 2) and (0, 2, 3). The whole start is 23 words; its first
        // 64 bytes stop just before the face count.
        return U(2).U(0).U(1).U(2).U(0).U(2).U(3);
    }
};

// Writes the bytes to a temporary file, loads it and deletes it. -999 signals that the file could
// not be created, a value no load returns.
int LoadBytes(KSVGeometry& m, const std::string& bytes, bool motions, bool uvws)
{
    const std::string path = TempPath("in.bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return -999;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    const int rc = m.REALFLOW_Load(path.c_str(), motions, uvws);
    std::remove(path.c_str());
    return rc;
}

// Reads the little-endian word at byte offset 4 * word; the caller must keep the offset inside s.
uint32_t WordAt(const std::string& s, size_t word)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(s[word * 4 + i])) << (8 * i);
    return v;
}

float FloatAt(const std::string& s, size_t word)
{
    const uint32_t u = WordAt(s, word);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A mesh filled directly: positions, polygons, optional motions and node UVWs.
void MakeMesh(KSVGeometry& m, const std::vector<KSVVector3f>& pos, const std::vector<unsigned char>& counts,
              const std::vector<int>& ind, bool motions, bool uvws)
{
    m.Clear();
    m.numVert = static_cast<int>(pos.size());
    m.vertPos = ksvmem::Alloc<KSVVector3f>(m.memory, pos.size());
    std::memcpy(m.vertPos, pos.data(), pos.size() * sizeof(KSVVector3f));
    m.numPoly = static_cast<int>(counts.size());
    m.polyNumNodes = ksvmem::Alloc<unsigned char>(m.memory, counts.size());
    std::memcpy(m.polyNumNodes, counts.data(), counts.size());
    m.polyVInd = ksvmem::Alloc<int>(m.memory, ind.size());
    std::memcpy(m.polyVInd, ind.data(), ind.size() * sizeof(int));
    if (motions) {
        m.vertMot = ksvmem::Alloc<KSVVector3f>(m.memory, pos.size());
        // Motion of vertex i is (0.5i, -i, 0.25 + i), different for every vertex.
        for (size_t i = 0; i < pos.size(); ++i) m.vertMot[i] = KSVVector3f{0.5f * i, -1.0f * i, 0.25f + i};
    }
    if (uvws) {
        // One UVW per vertex, repeated at each of its nodes.
        m.nodeUvw = ksvmem::Alloc<KSVVector3f>(m.memory, ind.size());
        // Each node's UVW is (0.125 v, 1, 2 - v) for its vertex v, so after triangulation it can
        // be recomputed from the node's vertex index.
        for (size_t k = 0; k < ind.size(); ++k) m.nodeUvw[k] = KSVVector3f{0.125f * ind[k], 1.0f, 2.0f - ind[k]};
    }
}

// Copies the mesh arrays into vectors for comparison. The node count is the sum of the polygon
// sizes, and absent motions or UVWs give empty vectors.
struct Snapshot
{
    std::vector<KSVVector3f> pos, mot, uvw;
    std::vector<unsigned char> counts;
    std::vector<int> ind;
    explicit Snapshot(const KSVGeometry& m)
        : pos(m.vertPos, m.vertPos + m.numVert), counts(m.polyNumNodes, m.polyNumNodes + m.numPoly)
    {
        int64_t nodes = 0;
        for (unsigned char c : counts) nodes += c;
        ind.assign(m.polyVInd, m.polyVInd + nodes);
        if (m.vertMot) mot.assign(m.vertMot, m.vertMot + m.numVert);
        if (m.nodeUvw) uvw.assign(m.nodeUvw, m.nodeUvw + nodes);
    }
    bool operator==(const Snapshot& o) const
    {
        return pos == o.pos && mot == o.mot && uvw == o.uvw && counts == o.counts && ind == o.ind;
    }
};

// Six vertices at z = 3: the square 0-1-2-3 and, beside it, the square 1-4-5-2.
const std::vector<KSVVector3f> kQuadPos = {{1, 2, 3}, {4, 2, 3}, {4, 5, 3}, {1, 5, 3}, {7, 2, 3}, {7, 5, 3}};

TEST(RealflowFormat, ByteOrderAndRoundTrip)
{
    KSVGeometry m;
    MakeMesh(m, kQuadPos, {3, 3, 3}, {0, 1, 2, 0, 2, 3, 1, 4, 5}, true, true);
    const std::string path = TempPath("rt.bin");
    ASSERT_EQ(m.REALFLOW_Save(path.c_str(), 1, 1), 0);
    const std::string file = ReadFile(path);
    // Header 2 words, geometry tag and count 2, 18 position floats, face count 1, 9 indices,
    // texture tag and K 2, 18 values, velocity tag 1, 18 values and the end word: 72 words. So
    // word 22 is the face count, 32 the texture tag and 71 the end.
    ASSERT_EQ(file.size(), size_t(4 * (2 + 2 + 18 + 1 + 9 + 2 + 18 + 1 + 18 + 1)));
    EXPECT_EQ(WordAt(file, 0), kCode);
    EXPECT_EQ(WordAt(file, 1), 4u);
    EXPECT_EQ(WordAt(file, 2), kGeo);
    EXPECT_EQ(WordAt(file, 3), 6u);
    // The vertex (1, 2, 3) is stored as 3, 2, 1.
    EXPECT_EQ(FloatAt(file, 4), 3.0f);
    EXPECT_EQ(FloatAt(file, 5), 2.0f);
    EXPECT_EQ(FloatAt(file, 6), 1.0f);
    EXPECT_EQ(WordAt(file, 22), 3u);
    EXPECT_EQ(WordAt(file, 32), kTex);
    EXPECT_EQ(WordAt(file, 33), 1u);
    EXPECT_EQ(WordAt(file, 52), kVel);
    EXPECT_EQ(WordAt(file, 71), kEnd);

    KSVGeometry back;
    ASSERT_EQ(back.REALFLOW_Load(path.c_str(), 1, 1), 0);
    EXPECT_TRUE(Snapshot(back) == Snapshot(m));

    // Loading the same file with both flags off must drop motions and UVWs though the file holds
    // them.
    ASSERT_EQ(back.REALFLOW_Load(path.c_str(), 0, 0), 0);
    EXPECT_EQ(back.vertMot, nullptr);
    EXPECT_EQ(back.nodeUvw, nullptr);
    EXPECT_EQ(back.numPoly, 3);
    std::remove(path.c_str());
}

TEST(RealflowFormat, SavedQuadsBecomeTrianglesAndTheMeshStays)
{
    KSVGeometry m;
    // Two quads: the save writes four triangles but must leave the mesh in memory as it was.
    MakeMesh(m, kQuadPos, {4, 4}, {0, 1, 2, 3, 1, 4, 5, 2}, true, true);
    const Snapshot before(m);
    const std::string path = TempPath("quads.bin");
    ASSERT_EQ(m.REALFLOW_Save(path.c_str(), 1, 1), 0);
    EXPECT_TRUE(Snapshot(m) == before);
    EXPECT_EQ(WordAt(ReadFile(path), 22), 4u);  // face count

    KSVGeometry back;
    ASSERT_EQ(back.REALFLOW_Load(path.c_str(), 1, 1), 0);
    ASSERT_EQ(back.numPoly, 4);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(back.polyNumNodes[p], 3);
    EXPECT_EQ(Snapshot(back).pos, before.pos);
    EXPECT_EQ(Snapshot(back).mot, before.mot);
    // The file keeps one UVW per vertex, so each reloaded node's UVW follows from its vertex
    // index.
    for (int k = 0; k < 12; ++k) EXPECT_EQ(back.nodeUvw[k], (KSVVector3f{0.125f * back.polyVInd[k], 1.0f, 2.0f - back.polyVInd[k]}));
    std::remove(path.c_str());
}

TEST(RealflowFormat, SavedStandIns)
{
    // Without motions the velocity chunk holds zeros; without UVWs the texture
    // chunk holds the positions, which read back as node UVWs.
    KSVGeometry m;
    MakeMesh(m, kQuadPos, {3, 3}, {0, 1, 2, 3, 4, 5}, false, false);
    const std::string path = TempPath("plain.bin");
    ASSERT_EQ(m.REALFLOW_Save(path.c_str(), 1, 1), 0);
    const std::string file = ReadFile(path);
    // Without a texture array the chunk still holds 18 values, so the velocity tag falls at word
    // 29 + 2 + 18 = 49.
    ASSERT_EQ(WordAt(file, 49), kVel);
    for (size_t w = 50; w < 50 + 18; ++w) EXPECT_EQ(WordAt(file, w), 0u) << w;
    // Word 31 is the first texture value, 1.0, the x of vertex (1, 2, 3) written unswapped, unlike
    // positions.
    EXPECT_EQ(FloatAt(file, 31), 1.0f);  // texture value x of vertex 0, not swapped
    KSVGeometry back;
    ASSERT_EQ(back.REALFLOW_Load(path.c_str(), 1, 1), 0);
    ASSERT_NE(back.nodeUvw, nullptr);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(back.nodeUvw[k], back.vertPos[back.polyVInd[k]]);
    ASSERT_NE(back.vertMot, nullptr);
    EXPECT_EQ(back.vertMot[5], (KSVVector3f{0, 0, 0}));
    std::remove(path.c_str());
}

TEST(RealflowFormat, WriterFailures)
{
    KSVGeometry m;
    // An empty mesh fails with 132, a directory as the path with 133.
    EXPECT_EQ(m.REALFLOW_Save(TempPath("x.bin").c_str(), 1, 1), 132);
    MakeMesh(m, kQuadPos, {4, 4}, {0, 1, 2, 3, 1, 4, 5, 2}, true, true);
    EXPECT_EQ(m.REALFLOW_Save(::testing::TempDir().c_str(), 1, 1), 133);
    const Snapshot before(m);
    // Runs only where /dev/full can be opened; writes to it fail, and the save must then return
    // 135.
    if (FILE* full = std::fopen("/dev/full", "wb")) {
        std::fclose(full);
        // A write that does not reach the disk fails the save and keeps the mesh,
        // both when the mesh is written itself and through its triangulated copy.
        EXPECT_EQ(m.REALFLOW_Save("/dev/full", 1, 1), 135);
        EXPECT_TRUE(Snapshot(m) == before);
        KSVGeometry tri;
        MakeMesh(tri, kQuadPos, {3, 3}, {0, 1, 2, 3, 4, 5}, true, true);
        const Snapshot triBefore(tri);
        EXPECT_EQ(tri.REALFLOW_Save("/dev/full", 1, 1), 135);
        EXPECT_TRUE(Snapshot(tri) == triBefore);
    }
}

TEST(RealflowFormat, HeaderAndVersion)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        int rc;
    };
    // rest is the geometry chunk without its header words, followed by the end word.
    const std::string rest = Bytes().Start().b.substr(8) + Bytes().U(kEnd).b;
    const Case cases[] = {
        {"version 2", Bytes().U(kCode).U(2).b + rest, 50},
        {"version 3", Bytes().U(kCode).U(3).b + rest, 0},
        {"version above any signed value", Bytes().U(kCode).U(0x80000000u).b + rest, 0},
        {"wrong code", Bytes().U(0xDADADADBu).U(4).b + rest, 50},
        {"code only", Bytes().U(kCode).b, 50},
        {"empty", "", 50},
        {"no chunk", Bytes().U(kCode).U(4).b, 129},
        {"end before geometry", Bytes().U(kCode).U(4).U(kEnd).b, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry m;
        EXPECT_EQ(LoadBytes(m, c.bytes, true, true), c.rc);
        EXPECT_EQ(m.numVert, c.rc == 0 ? 4 : 0);
    }
}

TEST(RealflowFormat, ChunkOrderAndCounts)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        int rc;
    };
    Bytes vel;
    vel.U(kVel);
    // The velocity chunk has no count word: its tag is followed by 12 floats, three for each of
    // the four vertices.
    for (int i = 0; i < 12; ++i) vel.F(1.0f);
    Bytes tex;
    tex.U(kTex).U(1);
    for (int i = 0; i < 12; ++i) tex.F(0.5f);
    const std::string start = Bytes().Start().b;
    const std::string end = Bytes().U(kEnd).b;
    const Case cases[] = {
        {"velocity before geometry", Bytes().U(kCode).U(4).b + vel.b + start.substr(8) + end, 50},
        {"texture before geometry", Bytes().U(kCode).U(4).b + tex.b + start.substr(8) + end, 50},
        {"all chunks", start + tex.b + vel.b + end, 0},
        {"no end code", start + tex.b + vel.b, 129},
        {"unknown chunk ends the file", start + Bytes().U(0x12345678u).b + "garbage", 0},
        {"zero chunk ends the file", start + Bytes().U(0).b, 0},
        {"repeated texture", start + tex.b + tex.b + end, 50},
        {"repeated velocity", start + vel.b + vel.b + end, 50},
        {"repeated geometry", start + start.substr(8) + end, 50},
        {"no vertex, then anything", Bytes().U(kCode).U(4).U(kGeo).U(0).b + "junk", 0},
        {"negative vertex count", Bytes().U(kCode).U(4).U(kGeo).U(0xFFFFFFFFu).b + end, 50},
        {"negative face count", start.substr(0, 16 + 48) + Bytes().U(0x80000000u).b + end, 50},
        {"vertex count beyond the file", Bytes().U(kCode).U(4).U(kGeo).U(0x7FFFFFFFu).b + end, 129},
        {"face count beyond the file", start.substr(0, 16 + 48) + Bytes().U(0x7FFFFFFFu).b + end, 129},
        {"positions cut short", start.substr(0, 30), 129},
        {"faces cut short", start.substr(0, start.size() - 2), 129},
        {"count missing", Bytes().U(kCode).U(4).U(kGeo).b, 129},
        {"texture cut short", start + tex.b.substr(0, 40), 129},
        {"texture weights beyond the file", start + Bytes().U(kTex).U(0x7FFFFFFFu).b + end, 129},
        {"velocity cut short", start + vel.b.substr(0, 40), 129},
    };
    for (const Case& c : cases) {
        // Each case runs with motions and UVWs both requested and both refused; a failed load must
        // leave positions, motions and UVWs null either way.
        for (bool want : {true, false}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(want);
            KSVGeometry m;
            EXPECT_EQ(LoadBytes(m, c.bytes, want, want), c.rc);
            if (c.rc != 0) {
                EXPECT_EQ(m.vertPos, nullptr);
                EXPECT_EQ(m.vertMot, nullptr);
                EXPECT_EQ(m.nodeUvw, nullptr);
            }
        }
    }
    KSVGeometry m;
    ASSERT_EQ(LoadBytes(m, start + tex.b + vel.b + end, true, true), 0);
    EXPECT_EQ(m.numVert, 4);
    EXPECT_EQ(m.vertPos[1], (KSVVector3f{1, 11, 21}));
    EXPECT_EQ(m.vertMot[3], (KSVVector3f{1, 1, 1}));
    EXPECT_EQ(m.nodeUvw[5], (KSVVector3f{0.5f, 0.5f, 0.5f}));
    // Reloading into the same mesh a file with zero vertices gives a non-null position array and
    // zero counts.
    ASSERT_EQ(LoadBytes(m, Bytes().U(kCode).U(4).U(kGeo).U(0).b, true, true), 0);
    EXPECT_NE(m.vertPos, nullptr);
    EXPECT_EQ(m.numVert, 0);
    EXPECT_EQ(m.numPoly, 0);
}

TEST(RealflowFormat, TextureWeightsAndCornerChecks)
{
    // K - 1 weights precede the three values of each vertex; K of 0 or 1 has none.
    for (uint32_t k : {0u, 1u, 3u}) {
        SCOPED_TRACE(k);
        Bytes b = Bytes().Start();
        b.U(kTex).U(k);
        for (int v = 0; v < 4; ++v) {
            // The K - 1 weights of -9 come before each vertex's three values and must be skipped.
            for (uint32_t w = 1; w < k; ++w) b.F(-9.0f);
            b.F3(float(v), 0.5f, 2.0f);
        }
        b.U(kEnd);
        KSVGeometry m;
        ASSERT_EQ(LoadBytes(m, b.b, false, true), 0);
        for (int c = 0; c < 6; ++c) EXPECT_EQ(m.nodeUvw[c], (KSVVector3f{float(m.polyVInd[c]), 0.5f, 2.0f}));
        ASSERT_EQ(LoadBytes(m, b.b, false, false), 0);
        EXPECT_EQ(m.nodeUvw, nullptr);
    }

    // Corners naming no vertex get a zero UVW instead of a read outside the
    // texture values; the clean then drops their triangles.
    Bytes b;
    b.U(kCode).U(4).U(kGeo).U(3);
    // Three vertices in the plane x = 0.
    for (int i = 0; i < 3; ++i) b.F3(0, float(i), float(i % 2));
    // Face count 3: the faces (0, 1, 2), (0, 1, 0x7FFFFFFF) and (2, 0x80000000, 1); only the first
    // keeps all its corners in range.
    b.U(3).U(0).U(1).U(2).U(0).U(1).U(0x7FFFFFFFu).U(2).U(0x80000000u).U(1);
    b.U(kTex).U(1);
    for (int i = 0; i < 3; ++i) b.F3(float(i), 0, 0);
    b.U(kEnd);
    KSVGeometry m;
    ASSERT_EQ(LoadBytes(m, b.b, false, true), 0);
    ASSERT_EQ(m.numPoly, 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(m.nodeUvw[c], (KSVVector3f{float(c), 0, 0}));
}

TEST(RealflowFormat, LargeRoundTrip)
{
    // Arrays of several MiB each, so the reader's large blocks are exercised.
    const int n = 600;
    std::vector<KSVVector3f> pos;
    // A 600 by 600 grid: 360000 vertices and 2 * 599 * 599 triangles.
    for (int i = 0; i < n * n; ++i) pos.push_back(KSVVector3f{float(i % n), float(i / n), 0.25f * (i % 3)});
    std::vector<unsigned char> counts;
    std::vector<int> ind;
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const int a = y * n + x, b = a + 1, c = a + n, d = c + 1;
            ind.insert(ind.end(), {a, b, d, a, d, c});
            counts.insert(counts.end(), {3, 3});
        }
    KSVGeometry m;
    MakeMesh(m, pos, counts, ind, true, true);
    const std::string path = TempPath("large.bin");
    ASSERT_EQ(m.REALFLOW_Save(path.c_str(), 1, 1), 0);
    KSVGeometry back;
    ASSERT_EQ(back.REALFLOW_Load(path.c_str(), 1, 1), 0);
    EXPECT_TRUE(Snapshot(back) == Snapshot(m));
    std::remove(path.c_str());
}

TEST(RealflowFormat, MissingFile)
{
    KSVGeometry m;
    EXPECT_EQ(m.REALFLOW_Load(TempPath("missing.bin").c_str(), 1, 1), 127);
    // A missing file and a null path both give 127.
    EXPECT_EQ(m.REALFLOW_Load(nullptr, 1, 1), 127);
}

}  // namespace

namespace {

TEST(RealflowFormat, ThroughSetAndSave)
{
    KSVGeometry m;
    MakeMesh(m, kQuadPos, {4, 4}, {0, 1, 2, 3, 1, 4, 5, 2}, true, true);
    const std::string base = TempPath("dispatch");
    // The general Save with the RealFlow format appends ".bin" to the base path.
    ASSERT_EQ(m.Save(base.c_str(), 0, 0, KSVGeometry::fileFormatRealflow, 1, 1, 1, 1, nullptr, nullptr, nullptr), 0);
    const std::string path = base + ".bin";
    KSVGeometry back;
    // Set loads by path and records it; the four triangles come back without node normals.
    ASSERT_EQ(back.Set(path.c_str(), 1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(back.path, path.c_str());
    EXPECT_EQ(back.numPoly, 4);
    EXPECT_EQ(back.nodeNrm, nullptr);
    ASSERT_NE(back.vertMot, nullptr);
    ASSERT_NE(back.nodeUvw, nullptr);
    EXPECT_EQ(Snapshot(back).mot, Snapshot(m).mot);
    std::remove(path.c_str());
}

}  // namespace
