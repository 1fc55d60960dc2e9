// The native .ksv mesh format: byte layout, round trips, and files that lie.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/file_util.h"
#include "mesh/mesh_fixtures.h"

namespace {

// Each test file's temporary name goes through the shared helper under the "ksvfmt" group, so
// names here cannot collide with other suites' files of the same name.
std::string TempPath(const char* name) { return ksvtest::TempPath("ksvfmt", name); }

std::vector<uint8_t> ReadAll(const std::string& path)
{
    const std::string s = ksvtest::ReadFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    ksvtest::WriteFile(path, bytes.data(), bytes.size());
}

// Reads a value through memcpy because many offsets below are odd (the mesh chunk's index width
// sits at m + 77), where a direct pointer cast would be a misaligned access. There is no bounds
// check, so off + sizeof(T) must not exceed b.size().
template <typename T>
T At(const std::vector<uint8_t>& b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

// Two quads sharing the edge 1-4: a strip of six vertices.
void BuildStrip(KSVGeometry& g)
{
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}}, {4, 4},
                     {0, 1, 4, 3, 1, 2, 5, 4});
}

// Rounds a float through half precision, giving exactly what a channel stored as halves reads
// back, so half-stored data can be compared with EXPECT_EQ rather than a tolerance.
float H(float f) { return KSVHalf(f).ToFloat(); }

// A .ksv file assembled byte by byte.
struct KsvBytes
{
    // File bytes in append order; Put copies each value's in-memory representation, so multi-byte
    // fields land in the host's byte order.
    std::vector<uint8_t> b;

    template <typename T>
    KsvBytes& Put(T v)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        b.insert(b.end(), p, p + sizeof(T));
        return *this;
    }
    KsvBytes& Raw(const void* src, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(src);
        b.insert(b.end(), p, p + n);
        return *this;
    }
    // A 23-character literal plus its terminating NUL fills the 24-byte head exactly, and the same
    // holds for the tail; the saved file's head and tail are compared against these same 24 bytes,
    // NUL included.
    KsvBytes& Head() { return Raw("    KSV-File-Format    ", 24); }
    KsvBytes& Tail() { return Raw("   >> END OF FILE <<   ", 24); }
    // A chunk frame is 32 bytes: 4-byte id, 24-byte name, 4-byte size. The size counts only the
    // payload that follows, which is why the "second vertices chunk" and "index width 3" cases can
    // lie about it.
    KsvBytes& Frame(uint32_t id, uint32_t size)
    {
        // The rest of the name is zero-filled; loads succeed with this generic name, so it is the
        // id that selects the chunk.
        char name[24] = "chunk";
        return Put(id).Raw(name, 24).Put(size);
    }
    KsvBytes& Version(uint32_t v) { return Frame(0xe5100000u, 4).Put(v); }
    // Vertices-and-polygons chunk with 16-bit indices: a unit triangle (0, 1, 2)
    // and, when asked, a second triangle with the given indices.
    KsvBytes& Mesh(int32_t v, std::vector<uint16_t> idx = {0, 1, 2})
    {
        // Each three indices make one triangle. With the default {0, 1, 2}, p = 1 and the size is
        // 12 + 12v + 1 + 6, where the 12 covers the vertex count, polygon count and index-width
        // words.
        const int32_t p = static_cast<int32_t>(idx.size() / 3);
        Frame(0x0abc0001u, static_cast<uint32_t>(12 + 12 * v + p + 2 * idx.size())).Put(v);
        // Vertex i sits at (i & 1, i >> 1, 0): vertices 0 to 3 are (0,0), (1,0), (0,1), (1,1).
        for (int32_t i = 0; i < v; ++i) Put(float(i & 1)).Put(float(i >> 1)).Put(0.0f);
        Put(p);
        for (int32_t i = 0; i < p; ++i) Put(uint8_t(3));
        // The index-width word: 2 means the indices that follow are 16-bit.
        Put(uint32_t(2));
        for (uint16_t i : idx) Put(i);
        return *this;
    }
    // A data chunk of count entries of `comps` 16-bit words (halves of 1.0).
    KsvBytes& HalfChunk(uint32_t id, uint32_t count, int comps)
    {
        // The payload is the 4-byte count plus count * comps halves of 2 bytes; the count is
        // written as given, so tests can make it disagree with the bytes actually present.
        Frame(id, 4 + count * comps * 2).Put(count);
        for (uint32_t i = 0; i < count * comps; ++i) Put(uint16_t(0x3C00));
        return *this;
    }
};

class KsvFormat : public testing::Test
{
protected:
    // Every test in the fixture reads and writes this one path; TearDown removes it even after a
    // failed ASSERT.
    std::string path = TempPath("mesh.ksv");
    void TearDown() override { std::remove(path.c_str()); }

    int LoadAll(KSVGeometry& g, unsigned char* usrCol = nullptr, unsigned char* usrVec = nullptr,
                unsigned char* usrFlt = nullptr)
    {
        // The four 1s request every built-in kind; the three selection arrays pass through
        // unchanged, nullptr when no user channel is asked for.
        return g.KSV_Load(path.c_str(), 1, 1, 1, 1, usrCol, usrVec, usrFlt);
    }
};

// The state a failed load or a file without a vertices chunk must leave: no positions, no polygons
// and no optional arrays.
void ExpectEmpty(const KSVGeometry& g)
{
    EXPECT_EQ(g.vertPos, nullptr);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.numPoly, 0);
    EXPECT_EQ(g.polyVInd, nullptr);
    EXPECT_EQ(g.nodeNrm, nullptr);
    EXPECT_EQ(g.vertMot, nullptr);
}

}  // namespace

TEST_F(KsvFormat, ByteLayoutOfASmallMesh)
{
    KSVGeometry g;
    ksvtest::MakeTriangle(g);
    ASSERT_EQ(g.KSV_Save(path.c_str(), 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    const std::vector<uint8_t> b = ReadAll(path);

    // Mesh payload for one triangle: 12 bytes of counts and width, 3 positions of 12 bytes, 1
    // count byte and three 2-byte indices, 55 in all.
    const size_t meshPayload = 12 + 12 * 3 + 1 + 2 * 3;
    // Head, version chunk (frame + 4), info chunk (frame + fixed 256 bytes), mesh chunk and tail:
    // 24 + 36 + 288 + 87 + 24 = 459 bytes.
    ASSERT_EQ(b.size(), 24 + (32 + 4) + (32 + 256) + (32 + meshPayload) + 24);
    EXPECT_EQ(std::memcmp(b.data(), "    KSV-File-Format    \0", 24), 0);
    EXPECT_EQ(std::memcmp(b.data() + b.size() - 24, "   >> END OF FILE <<   \0", 24), 0);

    // The version chunk starts right after the head at 24; its name is at 28, its size at 52 and
    // its 4-byte value at 56.
    EXPECT_EQ(At<uint32_t>(b, 24), 0xe5100000u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 28), "ksv class version");
    EXPECT_EQ(At<uint32_t>(b, 52), 4u);
    EXPECT_EQ(At<uint32_t>(b, 56), 4060u);

    // The info chunk's frame starts at 60; its size is at 88 and its text at 92.
    EXPECT_EQ(At<uint32_t>(b, 60), 0x1f000000u);
    EXPECT_EQ(At<uint32_t>(b, 88), 256u);
    const std::string info(reinterpret_cast<const char*>(b.data() + 92));
    EXPECT_EQ(info,
              "\n{\n    KSVLIB_VERSION 4060\n    vertices 3\n    polygons 1\n    motions  NO\n    normals  NO\n"
              "    UVWs     NO\n    colors   NO\n    additional user data chunks 0\n}\n");
    // The info text is padded inside its fixed 256 bytes, and the last of them stays zero, so the
    // string read at 141 always ends inside the chunk.
    EXPECT_EQ(b[92 + 255], 0);

    // The mesh chunk's frame starts at 348 = 92 + 256. Its vertex count is at m + 32, its
    // positions at m + 36, its polygon count at m + 72 (after 3 * 12 bytes), the count byte at m +
    // 76, the width at m + 77 and the indices from m + 81.
    const size_t m = 92 + 256;
    EXPECT_EQ(At<uint32_t>(b, m), 0x0abc0001u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + m + 4), "vertices and polygons");
    EXPECT_EQ(At<uint32_t>(b, m + 28), meshPayload);
    EXPECT_EQ(At<int32_t>(b, m + 32), 3);
    EXPECT_EQ(At<float>(b, m + 36 + 12), 1.0f);
    EXPECT_EQ(At<int32_t>(b, m + 72), 1);
    EXPECT_EQ(b[m + 76], 3);
    EXPECT_EQ(At<uint32_t>(b, m + 77), 2u);
    EXPECT_EQ(At<uint16_t>(b, m + 81), 0);
    EXPECT_EQ(At<uint16_t>(b, m + 83), 1);
    EXPECT_EQ(At<uint16_t>(b, m + 85), 2);
}

TEST_F(KsvFormat, IndexWidthSwitchesAt65536Vertices)
{
    // The width follows the vertex count, not the largest index used: both meshes' indices would
    // fit in 16 bits, yet 65536 vertices already switches to 4-byte indices.
    for (int numVert : {65535, 65536}) {
        SCOPED_TRACE(numVert);
        KSVGeometry g;
        std::vector<KSVVector3f> pos(numVert);
        // Distinct x values let the check below tell which vertex survived the load's removal of
        // unused vertices.
        for (int i = 0; i < numVert; ++i) pos[i] = KSVVector3f{float(i), 0, float(i % 7)};
        ksvtest::SetMesh(g, pos, {3}, {0, numVert - 2, numVert - 1});
        ASSERT_EQ(g.KSV_Save(path.c_str(), 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
        const std::vector<uint8_t> b = ReadAll(path);
        // 92 + 256 + 32 = 380 is the start of the mesh payload, the vertex count; the size field
        // is the 4 bytes before it.
        const size_t m = 92 + 256 + 32;
        const uint32_t width = numVert < 65536 ? 2 : 4;
        EXPECT_EQ(At<uint32_t>(b, m - 4), 12u + 12u * numVert + 1 + width * 3);
        // The width word follows the 4-byte vertex count, 12 bytes per position, the 4-byte
        // polygon count and the single polygon's count byte.
        EXPECT_EQ(At<uint32_t>(b, m + 4 + 12 * numVert + 4 + 1), width);

        // The load keeps only the three used vertices, in order.
        KSVGeometry h;
        ASSERT_EQ(LoadAll(h), 0);
        ASSERT_EQ(h.numVert, 3);
        EXPECT_EQ(h.vertPos[2].x, float(numVert - 1));
        EXPECT_EQ(h.polyVInd[2], 2);
    }
}

TEST_F(KsvFormat, RoundTripOfEveryKindPerNode)
{
    KSVGeometry g;
    BuildStrip(g);
    // Two quads give 8 nodes (corners), the length of every per-node array below.
    const int64_t n = 8;
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, 6);
    g.vertUsrCol = ksvmem::Alloc<KSVColor4f>(g.memory, 6);
    for (int j = 0; j < 2; ++j) g.vertUsrVec[j] = ksvmem::Alloc<KSVVector3f>(g.memory, 6);
    for (int j = 0; j < 4; ++j) g.vertUsrFlt[j] = ksvmem::Alloc<float>(g.memory, 6);
    for (int i = 0; i < 6; ++i) {
        g.vertMot[i] = KSVVector3f{0.1f * i, -0.2f, 1000.5f};
        g.vertUsrCol[i] = KSVColor4f{0.3f * i, 0.1f, 0.2f, 1.0f / 3};
        for (int j = 0; j < 2; ++j) g.vertUsrVec[j][i] = KSVVector3f{float(j), 0.7f * i, 1e-7f};
        for (int j = 0; j < 4; ++j) g.vertUsrFlt[j][i] = 0.01f * i + j;
    }
    g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, n);
    g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, n);
    g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, n);
    for (int k = 0; k < n; ++k) {
        g.nodeNrm[k] = KSVVector3f{0.1f * k, 0.5f, -0.33f};
        g.nodeUvw[k] = KSVVector3f{0.125f * k, 1.0f / 3, 7.0f};
        g.nodeCol[k] = KSVColor4f{0.2f, 0.05f * k, 1.0f, 0.5f};
    }
    // One selection entry per user channel; a nonzero entry asks for that channel to be written.
    unsigned char col[1] = {1}, vec[2] = {1, 1}, flt[4] = {1, 1, 1, 1};
    // As the checks below show, with these modes motions, node normals and node colours come back
    // rounded through half precision, while positions, node UVWs and every user channel come back
    // exact.
    ASSERT_EQ(g.KSV_Save(path.c_str(), 2, 1, 2, 2, col, vec, flt), 0);
    EXPECT_NE(ReadAll(path).size(), 0u);

    KSVGeometry h;
    unsigned char lcol[1] = {1}, lvec[2] = {1, 1}, lflt[4] = {1, 1, 1, 1};
    ASSERT_EQ(LoadAll(h, lcol, lvec, lflt), 0);
    ASSERT_EQ(h.numVert, 6);
    ASSERT_EQ(h.numPoly, 2);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(h.vertPos[i], g.vertPos[i]);
        EXPECT_EQ(h.vertMot[i], (KSVVector3f{H(g.vertMot[i].x), H(g.vertMot[i].y), H(g.vertMot[i].z)}));
        // The values include 1/3, so the test compares bytes to prove no rounding happened at all.
        EXPECT_EQ(0, std::memcmp(&h.vertUsrCol[i], &g.vertUsrCol[i], sizeof(KSVColor4f)));  // floats, exact
        for (int j = 0; j < 2; ++j) EXPECT_EQ(h.vertUsrVec[j][i], g.vertUsrVec[j][i]);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(h.vertUsrFlt[j][i], g.vertUsrFlt[j][i]);
    }
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(h.polyVInd[k], g.polyVInd[k]);
        EXPECT_EQ(h.nodeNrm[k], (KSVVector3f{H(g.nodeNrm[k].x), H(g.nodeNrm[k].y), H(g.nodeNrm[k].z)}));
        EXPECT_EQ(h.nodeUvw[k], g.nodeUvw[k]);
        const KSVColor4f& a = h.nodeCol[k];
        const KSVColor4f& e = g.nodeCol[k];
        EXPECT_TRUE(a.r == H(e.r) && a.g == H(e.g) && a.b == H(e.b) && a.a == H(e.a)) << k;
    }

    // Asking for nothing loads the bare mesh.
    KSVGeometry bare;
    ASSERT_EQ(bare.KSV_Load(path.c_str(), 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(bare.numPoly, 2);
    EXPECT_EQ(bare.nodeNrm, nullptr);
    EXPECT_EQ(bare.nodeCol, nullptr);
    EXPECT_EQ(bare.nodeUvw, nullptr);
    EXPECT_EQ(bare.vertMot, nullptr);
    EXPECT_EQ(bare.vertUsrCol, nullptr);
    EXPECT_EQ(bare.vertUsrFlt[3], nullptr);
}

TEST_F(KsvFormat, PerVertexModesAverageTheNodeValues)
{
    KSVGeometry g;
    BuildStrip(g);
    // Zeroed arrays keep every other node at zero, so the averages below come only from the two
    // nodes set here.
    g.nodeNrm = ksvmem::AllocZero<KSVVector3f>(g.memory, 8);
    g.nodeUvw = ksvmem::AllocZero<KSVVector3f>(g.memory, 8);
    g.nodeCol = ksvmem::AllocZero<KSVColor4f>(g.memory, 8);
    // Vertex 1 is node 1 of the first quad and node 4 (first corner) of the second.
    g.nodeNrm[1] = KSVVector3f{1, 0, 0};
    g.nodeNrm[4] = KSVVector3f{0, 0, 1};
    g.nodeUvw[1] = KSVVector3f{0.25f, 0, 0};
    g.nodeUvw[4] = KSVVector3f{0.75f, 1, 0};
    g.nodeCol[1] = KSVColor4f{1, 0, 0, 1};
    g.nodeCol[4] = KSVColor4f{0, 0, 1, 1};
    // Modes of 1 store normals, UVWs and colours per vertex; on load each node takes its vertex's
    // average. Vertex 1's normals (1,0,0) and (0,0,1) give (0.5,0,0.5), and its UVWs give
    // (0.5,0.5,0). Node 0 belongs to vertex 0 alone and stays zero.
    ASSERT_EQ(g.KSV_Save(path.c_str(), 1, 0, 1, 1, nullptr, nullptr, nullptr), 0);

    KSVGeometry h;
    ASSERT_EQ(LoadAll(h), 0);
    ASSERT_NE(h.nodeNrm, nullptr);
    EXPECT_EQ(h.nodeNrm[1], (KSVVector3f{0.5f, 0, 0.5f}));
    EXPECT_EQ(h.nodeNrm[4], (KSVVector3f{0.5f, 0, 0.5f}));
    EXPECT_EQ(h.nodeNrm[0], (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(h.nodeUvw[4], (KSVVector3f{0.5f, 0.5f, 0}));
    const KSVColor4f& c = h.nodeCol[1];
    EXPECT_TRUE(c.r == 0.5f && c.g == 0.0f && c.b == 0.5f && c.a == 1.0f);
}

TEST_F(KsvFormat, WriterSettlesModesAndSelections)
{
    KSVGeometry g;
    BuildStrip(g);
    // Only user vector channel 1 exists, so a request for channel 0 has nothing to write.
    g.vertUsrVec[1] = ksvmem::AllocZero<KSVVector3f>(g.memory, 6);
    const KSVVector3f before = g.vertPos[4];

    // Out-of-range modes and selections are refused.
    unsigned char two[1] = {2};
    // Each call has exactly one bad argument: a first mode of 3, a second mode of 2, or a
    // selection value of 2. Each returns 7.
    EXPECT_EQ(g.KSV_Save(path.c_str(), 3, 0, 0, 0, nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(g.KSV_Save(path.c_str(), 0, 2, 0, 0, nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(g.KSV_Save(path.c_str(), 0, 0, 0, 0, two, nullptr, nullptr), 7);

    // Asked-for data the mesh lacks is left out, and the caller learns it.
    unsigned char vec[2] = {1, 1};
    // The save clears vec[0] because channel 0 is missing and keeps vec[1]. The info text then
    // reports no normals and one user chunk, and the positions are left untouched.
    ASSERT_EQ(g.KSV_Save(path.c_str(), 2, 1, 2, 1, nullptr, vec, nullptr), 0);
    EXPECT_EQ(vec[0], 0);
    EXPECT_EQ(vec[1], 1);
    const std::vector<uint8_t> b = ReadAll(path);
    const std::string info(reinterpret_cast<const char*>(b.data() + 92));
    EXPECT_NE(info.find("normals  NO"), std::string::npos);
    EXPECT_NE(info.find("additional user data chunks 1"), std::string::npos);
    EXPECT_EQ(g.vertPos[4], before);
}

TEST_F(KsvFormat, EmptyAndMinimalFilesLoad)
{
    // Vertices chunk with V = 0: positions exist, nothing else.
    KSVGeometry g;
    // Mesh(0, {}) writes a 12-byte payload of zero vertices, zero polygons and the width word,
    // which still yields an allocated but empty position array.
    WriteAll(path, KsvBytes().Head().Version(4060).Mesh(0, {}).Tail().b);
    ASSERT_EQ(LoadAll(g), 0);
    EXPECT_NE(g.vertPos, nullptr);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.numPoly, 0);

    // No vertices chunk at all: an empty mesh.
    WriteAll(path, KsvBytes().Head().Version(4060).Tail().b);
    ASSERT_EQ(LoadAll(g), 0);
    ExpectEmpty(g);

    // Only illegal polygons: the clean removes them and then every vertex; what
    // is left is a valid empty mesh that saves and loads again.
    WriteAll(path, KsvBytes().Head().Version(4060).Mesh(3, {0, 0, 1}).HalfChunk(0xda7a0002u, 3, 3).Tail().b);
    ASSERT_EQ(LoadAll(g), 0);
    EXPECT_NE(g.vertPos, nullptr);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.numPoly, 0);
    // A cleaned empty mesh still has a position array and saves with code 0, unlike the
    // never-filled mesh below, which returns 132.
    ASSERT_EQ(g.KSV_Save(path.c_str(), 2, 1, 2, 2, nullptr, nullptr, nullptr), 0);
    KSVGeometry again;
    ASSERT_EQ(LoadAll(again), 0);
    EXPECT_EQ(again.numVert, 0);

    // Any version reads the same; unknown chunks are skipped by their size.
    for (uint32_t version : {0u, 3000u, 5000u}) {
        KsvBytes f;
        // Payload size 5 followed by exactly 5 bytes, so skipping by the size lands on the mesh
        // chunk's id.
        f.Head().Version(version).Frame(0x12345678u, 5).Raw("abcde", 5).Mesh(3).Tail();
        WriteAll(path, f.b);
        ASSERT_EQ(LoadAll(g), 0) << version;
        EXPECT_EQ(g.numPoly, 1);
    }
}

TEST_F(KsvFormat, PerVertexDataThroughABadCornerIndexReadsNothingOutside)
{
    // Second triangle refers to vertex 9 of 4: its normals have no vertex value,
    // and the final clean removes it.
    KsvBytes f;
    // Four vertices, triangles (0,1,2) and (1,3,9). The normals and colours each give one value
    // per vertex, with 3 and 4 components.
    f.Head().Version(4060).Mesh(4, {0, 1, 2, 1, 3, 9}).HalfChunk(0xda7a0001u, 4, 3).HalfChunk(0xda7a0003u, 4, 4)
        .Tail();
    WriteAll(path, f.b);
    KSVGeometry g;
    ASSERT_EQ(LoadAll(g), 0);
    // Only the first triangle survives; vertex 3, used only by the removed one, goes too, leaving
    // 3 vertices.
    EXPECT_EQ(g.numPoly, 1);
    EXPECT_EQ(g.numVert, 3);
    ASSERT_NE(g.nodeNrm, nullptr);
    EXPECT_EQ(g.nodeNrm[2], (KSVVector3f{1, 1, 1}));
}

// Every hostile or broken file returns its code and leaves the mesh empty.
TEST_F(KsvFormat, BrokenFilesAreRejectedWithTheirCode)
{
    auto start = [] { return KsvBytes().Head().Version(4060); };
    auto headMesh = [&] { return start().Mesh(3); };
    // One hostile file: its description for the trace, its bytes and the return code the load must
    // give.
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        int code;
    };
    // A version chunk first ends the version pass, so each case reaches the data pass.
    std::vector<Case> cases = {
        {"empty file", {}, 129},
        {"wrong head", KsvBytes().Raw("    KSV-File-Formax    ", 24).Version(1).Tail().b, 50},
        {"no tail", headMesh().b, 129},
        {"only head and tail", KsvBytes().Head().Tail().b, 129},
        {"unknown chunk larger than the file", KsvBytes().Head().Version(1).Frame(7, 1000000).Tail().b, 129},
        {"negative vertex count", start().Frame(0x0abc0001u, 4).Put(int32_t(-1)).Tail().b, -1},
        {"vertex count beyond the file",
         start().Frame(0x0abc0001u, 4).Put(int32_t(0x7fffffff)).Tail().b, 129},
        {"negative polygon count",
         start().Frame(0x0abc0001u, 20).Put(int32_t(1)).Put(0.f).Put(0.f).Put(0.f).Put(int32_t(-5)).Tail().b,
         -1},
        {"polygon count beyond the file",
         start().Frame(0x0abc0001u, 20).Put(int32_t(1)).Put(0.f).Put(0.f).Put(0.f)
             .Put(int32_t(0x7ffffff0)).Tail().b,
         129},
        {"index width 3",
         start().Frame(0x0abc0001u, 0).Put(int32_t(1)).Put(0.f).Put(0.f).Put(0.f).Put(int32_t(1))
             .Put(uint8_t(3)).Put(uint32_t(3)).Put(int32_t(0)).Tail().b,
         -1},
        {"corner indices beyond the file",
         start().Frame(0x0abc0001u, 0).Put(int32_t(1)).Put(0.f).Put(0.f).Put(0.f).Put(int32_t(2))
             .Put(uint8_t(255)).Put(uint8_t(255)).Put(uint32_t(4)).Tail().b,
         129},
        {"second vertices chunk", headMesh().Mesh(3).Tail().b, -1},
        {"node normals before the polygons", start().HalfChunk(0xda7a0011u, 3, 3).Tail().b, -1},
        {"vertex normals before the polygons", start().HalfChunk(0xda7a0001u, 3, 3).Tail().b, -1},
        {"motions before the positions", start().HalfChunk(0xda7a0002u, 3, 3).Tail().b, -1},
        {"node normal count differs", headMesh().HalfChunk(0xda7a0011u, 4, 3).Tail().b, 131},
        {"vertex colour count differs", headMesh().HalfChunk(0xda7a0003u, 2, 4).Tail().b, 131},
        {"motion count differs", headMesh().HalfChunk(0xda7a0002u, 4, 3).Tail().b, 131},
        {"huge node normal count", headMesh().Frame(0xda7a0011u, 4).Put(uint32_t(0xffffffffu)).Tail().b, 131},
        {"node normals cut short", headMesh().Frame(0xda7a0011u, 22).Put(uint32_t(3)).Put(uint16_t(0)).Tail().b,
         129},
    };
    // The expected codes group the failures: 129 when the data would run past the file or the tail
    // is missing, 50 for a wrong head, -1 for structure the format forbids, and 131 when a data
    // chunk's count disagrees with the mesh.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(path, c.bytes);
        KSVGeometry g;
        EXPECT_EQ(LoadAll(g), c.code);
        ExpectEmpty(g);
        // A count such as 0x7fffffff must be checked against the bytes left before anything is
        // allocated. Even a mesh that ends empty must not have reserved a mebibyte on the way.
        EXPECT_LT(g.memory.peakBytes, 1 << 20) << "allocated from an unchecked count";
    }
}

TEST_F(KsvFormat, EveryTruncationOfAValidFileFailsCleanly)
{
    KSVGeometry g;
    BuildStrip(g);
    g.vertMot = ksvmem::AllocZero<KSVVector3f>(g.memory, 6);
    g.nodeNrm = ksvmem::AllocZero<KSVVector3f>(g.memory, 8);
    ASSERT_EQ(g.KSV_Save(path.c_str(), 2, 1, 0, 0, nullptr, nullptr, nullptr), 0);
    const std::vector<uint8_t> full = ReadAll(path);
    // Every proper prefix, from zero bytes to one short of the full file, must fail with one of
    // the two codes and leave the mesh empty.
    for (size_t len = 0; len < full.size(); ++len) {
        WriteAll(path, std::vector<uint8_t>(full.begin(), full.begin() + len));
        KSVGeometry h;
        const int rc = LoadAll(h);
        EXPECT_TRUE(rc == 129 || rc == 50) << len << " bytes gave " << rc;
        ExpectEmpty(h);
    }
}

TEST_F(KsvFormat, WriteFailuresAreReported)
{
    KSVGeometry g;
    BuildStrip(g);
    // A path inside a directory that does not exist cannot be opened, which returns 133.
    EXPECT_EQ(g.KSV_Save((TempPath("no_such_dir") + "/x.ksv").c_str(), 0, 0, 0, 0, nullptr, nullptr, nullptr), 133);
    KSVGeometry empty;
    // A mesh that was never filled returns 132 rather than writing a file.
    EXPECT_EQ(empty.KSV_Save(path.c_str(), 0, 0, 0, 0, nullptr, nullptr, nullptr), 132);
    // A full device: buffered writes fail only at flush or close.
    if (FILE* probe = std::fopen("/dev/full", "wb")) {
        std::fclose(probe);
        EXPECT_EQ(g.KSV_Save("/dev/full", 0, 0, 0, 0, nullptr, nullptr, nullptr), 135);
        // The failed save leaves the strip's polygons and indices as they were.
        EXPECT_EQ(g.numPoly, 2);
        EXPECT_EQ(g.polyVInd[7], 4);
    }
}
