// .kdx2 files: exact header, body and trailer bytes, both variants through the
// writer and back, every width combination, and hostile or cut files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

namespace {

// Each test gets its own folder from mkdtemp. Every name handed out by Path is recorded in files_,
// TearDown deletes those files, and then rmdir removes the folder once it is empty.
class Kdx2 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ksvkdx2_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const std::string& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    // The name is recorded even if the file is never created. std::remove on a missing file fails
    // quietly, so this does no harm.
    std::string Path(const std::string& name)
    {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }
    std::string WriteFile(const std::string& name, const std::string& bytes)
    {
        const std::string p = Path(name);
        // The temporary ofstream is destroyed at the end of the statement, which flushes and
        // closes the file before any load opens it.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static std::string ReadFile(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Every call overwrites the same in.kdx2. all sets all three load flags at once, so a case can
    // be run both with everything asked for and with nothing asked for.
    int Load(const std::string& bytes, KSVGeometry& g, bool all = true)
    {
        const std::string p = WriteFile("in.kdx2", bytes);
        return g.KDX2_Load(p.c_str(), all, all, all);
    }

    std::string dir_;
    std::vector<std::string> files_;
};

// Written after the body by the writer. CutFilesFailCleanlyAndTheTrailerIsOptional shows a file
// still loads when the trailer is cut short or missing.
const std::string kTrailer = std::string(16, '\0') + ">> END OF FILE <<";

// Binary file builder, little-endian as the format.
struct Bin
{
    std::string b;
    // The default header is 37 bytes long, a length checked in WriterBytesOfATriangle. The byte
    // offsets computed in later tests start from it.
    explicit Bin(const std::string& header = "Kordax2-File-Format 4060 BIN FORMAT\n\n") : b(header) {}
    Bin& Raw(const void* p, size_t n)
    {
        b.append(static_cast<const char*>(p), n);
        return *this;
    }
    // I32 and F32 copy the host's bytes as they are, so they match the little-endian format only
    // on a little-endian host.
    Bin& I32(int32_t v) { return Raw(&v, 4); }
    Bin& F32(float v) { return Raw(&v, 4); }
    // Writes the low width bytes of v, least significant first. For example, U(300, 2) appends
    // 0x2C then 0x01, and width 3 appends three bytes.
    Bin& U(uint32_t v, int width)
    {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    // Writes the vertex count, then x = v, y = v % 2 and z = 0.5 for each vertex at 12 bytes each.
    // Positions(3) therefore adds 4 + 36 bytes.
    Bin& Positions(int n)
    {
        I32(n);
        for (int v = 0; v < n; ++v) F32(static_cast<float>(v)).F32(static_cast<float>(v % 2)).F32(0.5f);
        return *this;
    }
    // One triangle 0 1 2 with the given widths.
    Bin& Triangle(int cw, int iw)
    {
        // Writes the list length 4 (one corner count plus three indices) and the two widths. It
        // then writes the count 3 in cw bytes and indices 0, 1, 2 in iw bytes each.
        I32(4).I32(cw).I32(iw);
        U(3, cw).U(0, iw).U(1, iw).U(2, iw);
        return *this;
    }
};

// A mesh with a triangle, a quad and a pentagon; each vertex keeps one colour
// at all its corners so the per-vertex colour is exact.
void MakeMixedMesh(KSVGeometry& g)
{
    // Twelve index slots make up polygons of 3, 4 and 5 corners. Alpha runs from -0.5 at vertex 0
    // to 1.25 at vertex 7, so the colours reach outside 0..1.
    ksvtest::SetMesh(g,
                     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.5f}, {2, 0, 0}, {2, 1, 0.25f}, {3, 0.5f, 0}, {2.5f, 2, 1}},
                     {3, 4, 5}, {0, 1, 2, 1, 4, 3, 2, 4, 6, 7, 5, 3});
    const int64_t nodes = 12;
    g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, nodes);
    for (int64_t k = 0; k < nodes; ++k) {
        const float v = static_cast<float>(g.polyVInd[k]);
        g.nodeCol[k] = KSVColor4f{0.1f * v, 1.0f - 0.1f * v, 0.5f, v * 0.25f - 0.5f};
    }
    // One motion vector per vertex; z grows with the vertex index so every vertex's value differs.
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, 8);
    for (int v = 0; v < 8; ++v) g.vertMot[v] = KSVVector3f{0.125f * v, -1.0f, 1e-3f * v};
}

TEST_F(Kdx2, WriterBytesOfATriangle)
{
    KSVGeometry g;
    ksvtest::MakeTriangle(g);
    const std::string bin = Path("tri_bin.kdx2"), asc = Path("tri_asc.kdx2");
    // The second argument picks the variant (1 binary, 0 ASCII), and the other flags are off, so
    // only positions and polygons are written.
    ASSERT_EQ(0, g.KDX2_Save(bin.c_str(), 1, 0, 0, 0));
    ASSERT_EQ(0, g.KDX2_Save(asc.c_str(), 0, 0, 0, 0));

    Bin expect;
    expect.I32(3);
    for (int v = 0; v < 3; ++v) expect.Raw(&g.vertPos[v], 12);
    // After the single triangle come three zero counts for the colour, motion and normal blocks,
    // in the same order the ASCII text names them.
    expect.Triangle(1, 1).I32(0).I32(0).I32(0);
    expect.b += kTrailer;
    const std::string file = ReadFile(bin);
    EXPECT_EQ(37u, std::string("Kordax2-File-Format 4060 BIN FORMAT\n\n").size());
    EXPECT_EQ(expect.b, file);

    // In the ASCII variant each count line is followed by a blank line, the values, then another
    // blank line. An empty block therefore leaves three newlines in a row.
    const std::string text = "Kordax2-File-Format 4060 ASC FORMAT\n\n"
                             "AmountOfVertices 3\n\n0 0 0\n1 0 0\n0 1 0\n\n"
                             "AmountOfPolygonValues 4\n\n3 0 1 2 \n\n"
                             "AmountOfVertexColors 0\n\n\n"
                             "AmountOfMotionVectors 0\n\n\n"
                             "AmountOfNormalVectors 0\n\n\n" +
                             kTrailer;
    EXPECT_EQ(text, ReadFile(asc));
}

TEST_F(Kdx2, RoundTripsEveryAttributeInBothVariants)
{
    KSVGeometry src;
    MakeMixedMesh(src);
    // These per-vertex normals and colours are derived from the mesh. After loading, each node
    // must carry the value of the vertex at its corner.
    const KSVVector3f* vn = src._DynGetVertNrm();
    const KSVColor4f* vc = src._DynGetVertCol();
    ASSERT_NE(nullptr, vn);
    ASSERT_NE(nullptr, vc);
    float lo = vc[0].r, hi = vc[0].r;
    for (int v = 0; v < 8; ++v)
        for (float c : {vc[v].r, vc[v].g, vc[v].b, vc[v].a}) lo = std::fmin(lo, c), hi = std::fmax(hi, c);
    // Binary colours are stored as 16-bit steps over one shared min..max range. Here the range is
    // -0.5..1.25 from alpha, so the tolerance is 1.75 / 65000 * 1.01 + 1e-6, about 2.8e-5.
    const float colourStep = (hi - lo) / 65000.0f * 1.01f + 1e-6f;

    for (int binary = 0; binary < 2; ++binary) {
        const std::string p = Path(binary ? "rt_bin.kdx2" : "rt_asc.kdx2");
        ASSERT_EQ(0, src.KDX2_Save(p.c_str(), binary, 1, 1, 1));
        // ASCII keeps six significant digits.
        const auto near = [&](float want, float got, float binTol) {
            const float tol = binary ? binTol : 1e-5f * std::fmax(1.0f, std::fabs(want));
            return std::fabs(want - got) <= tol;
        };
        KSVGeometry g;
        ASSERT_EQ(0, g.KDX2_Load(p.c_str(), 1, 1, 1)) << binary;
        ASSERT_EQ(8, g.numVert);
        ASSERT_EQ(3, g.numPoly);
        EXPECT_EQ(std::vector<int>(src.polyVInd, src.polyVInd + 12), std::vector<int>(g.polyVInd, g.polyVInd + 12));
        ASSERT_NE(nullptr, g.vertMot);
        ASSERT_NE(nullptr, g.nodeNrm);
        ASSERT_NE(nullptr, g.nodeCol);
        EXPECT_EQ(nullptr, g.nodeUvw);
        for (int v = 0; v < 8; ++v) {
            EXPECT_TRUE(near(src.vertPos[v].z, g.vertPos[v].z, 0) && near(src.vertPos[v].x, g.vertPos[v].x, 0));
            EXPECT_TRUE(near(src.vertMot[v].z, g.vertMot[v].z, 0)) << binary << " " << v;
        }
        // Node k's loaded normal and colour are checked against the source's per-vertex value for
        // the vertex at that corner.
        for (int k = 0; k < 12; ++k) {
            const int v = src.polyVInd[k];
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(near((&vn[v].x)[i], (&g.nodeNrm[k].x)[i], 0)) << binary << " node " << k;
            for (int i = 0; i < 4; ++i)
                EXPECT_TRUE(near((&vc[v].r)[i], (&g.nodeCol[k].r)[i], colourStep)) << binary << " node " << k;
        }

        // Data not asked for is read past and not stored.
        KSVGeometry bare;
        // With no flags set, the optional blocks are read past but nothing is stored, while the
        // polygons still load.
        ASSERT_EQ(0, bare.KDX2_Load(p.c_str(), 0, 0, 0));
        EXPECT_EQ(3, bare.numPoly);
        EXPECT_EQ(nullptr, bare.nodeNrm);
        EXPECT_EQ(nullptr, bare.vertMot);
        EXPECT_EQ(nullptr, bare.nodeCol);
    }
}

TEST_F(Kdx2, IndexWidthFollowsTheVertexCount)
{
    for (int V : {255, 256, 65535, 65536}) {
        // A strip of triangles using every vertex.
        std::vector<KSVVector3f> pos(V);
        // Vertex counts 255, 256, 65535 and 65536 sit on both sides of the one-byte and two-byte
        // index limits.
        for (int v = 0; v < V; ++v) pos[v] = KSVVector3f{static_cast<float>(v / 2), static_cast<float>(v % 2), 0};
        std::vector<int> counts(V - 2, 3), idx;
        for (int t = 0; t < V - 2; ++t) idx.insert(idx.end(), {t, t + 1, t + 2});
        KSVGeometry src;
        ksvtest::SetMesh(src, pos, counts, idx);
        const std::string p = Path("w" + std::to_string(V) + ".kdx2");
        ASSERT_EQ(0, src.KDX2_Save(p.c_str(), 1, 0, 0, 0));
        const std::string file = ReadFile(p);
        // The widths start after the 37-byte header, the 4-byte vertex count, 12 bytes per vertex
        // and the 4-byte list length. For V = 256 that offset is 37 + 4 + 3072 + 4 = 3117.
        const size_t widths = 37 + 4 + 12 * static_cast<size_t>(V) + 4;
        int32_t cw = 0, iw = 0;
        std::memcpy(&cw, file.data() + widths, 4);
        std::memcpy(&iw, file.data() + widths + 4, 4);
        EXPECT_EQ(1, cw);
        // The index width follows the vertex count, not the largest index used: 1 byte up to 255
        // vertices, 2 up to 65535, 4 beyond. The corner-count width stays 1 because every polygon
        // has 3 corners.
        EXPECT_EQ(V <= 255 ? 1 : (V <= 65535 ? 2 : 4), iw) << V;
        KSVGeometry g;
        ASSERT_EQ(0, g.KDX2_Load(p.c_str(), 0, 0, 0));
        ASSERT_EQ(V - 2, g.numPoly);
        EXPECT_EQ(idx, std::vector<int>(g.polyVInd, g.polyVInd + idx.size())) << V;
    }
}

TEST_F(Kdx2, EveryWidthCombinationReadsAndThreeIsRefused)
{
    for (int cw : {1, 2, 3, 4})
        for (int iw : {1, 2, 3, 4}) {
            Bin f;
            // Width 3 is built as 1, so the data bytes form a readable one-byte list. The test
            // then shows that only the width field causes the refusal.
            f.Positions(3).Triangle(cw == 3 ? 1 : cw, iw == 3 ? 1 : iw).I32(0).I32(0).I32(0);
            // Patch the width fields after building a readable list.
            const size_t at = 37 + 4 + 36 + 4;
            std::memcpy(&f.b[at], &cw, 4);
            std::memcpy(&f.b[at + 4], &iw, 4);
            KSVGeometry g;
            const int rc = Load(f.b, g);
            // A refused width gives 50 and leaves no positions, even though the positions were
            // already read before the list.
            if (cw == 3 || iw == 3) {
                EXPECT_EQ(50, rc) << cw << " " << iw;
                EXPECT_EQ(nullptr, g.vertPos);
            } else {
                ASSERT_EQ(0, rc) << cw << " " << iw;
                EXPECT_EQ(1, g.numPoly);
                EXPECT_EQ(std::vector<int>({0, 1, 2}), std::vector<int>(g.polyVInd, g.polyVInd + 3));
            }
        }
}

TEST_F(Kdx2, HeaderWordsAndKeywords)
{
    const std::string body = "AmountOfVertices 3\n0 0 0 1 0 0 0 1 0\nAmountOfPolygonValues 4\n3 0 1 2\n"
                             "AmountOfVertexColors 0\nAmountOfMotionVectors 0\nAmountOfNormalVectors 0\n";
    struct Case
    {
        std::string header;
        std::string body;
        int code;
    };
    // Any version of 1972 or above is accepted, including one too long for an int, while 1971 and
    // a "v" prefix are refused. The first header word is case-sensitive but ASC FORMAT is not, and
    // extra letters are refused. A header without a newline, an empty file and a 5000-character
    // first word are refused. Keywords ignore case, but the blocks must come in a fixed order. A
    // count that is overlong or not a number is refused.
    const Case cases[] = {
        {"Kordax2-File-Format 1972 ASC FORMAT\n", body, 0},
        {"Kordax2-File-Format 99999999999999999999 asc format\n", body, 0},
        {"Kordax2-File-Format 1971 ASC FORMAT\n", body, 50},
        {"Kordax2-File-Format v4060 ASC FORMAT\n", body, 50},
        {"kordax2-file-format 4060 ASC FORMAT\n", body, 50},
        {"Kordax2-File-Format 4060 AsC FoRmAt\n", body, 0},
        {"Kordax2-File-Format 4060 TXT FORMAT\n", body, 50},
        {"Kordax2-File-Format 4060 ASC FORMATS\n", body, 50},
        {std::string(5000, 'K') + " 4060 ASC FORMAT\n", body, 50},
        {"Kordax2-File-Format 4060 ASC", "", 50},
        {"", "", 50},
        {"Kordax2-File-Format 4060 ASC FORMAT\n",
         "amountOFvertices 3\n0 0 0 1 0 0 0 1 0\nAMOUNTOFPOLYGONVALUES 4\n3 0 1 2\n"
         "AmountOfVertexcolors 0\namountofmotionvectors 0\nAmountOfNormalVectors 0\n",
         0},
        {"Kordax2-File-Format 4060 ASC FORMAT\n",
         "AmountOfVertices 3\n0 0 0 1 0 0 0 1 0\nAmountOfPolygonValues 4\n3 0 1 2\n"
         "AmountOfMotionVectors 0\nAmountOfVertexColors 0\nAmountOfNormalVectors 0\n",
         50},
        {"Kordax2-File-Format 4060 ASC FORMAT\n", "AmountOfVertices " + std::string(3000, '9') + "\n", 50},
        {"Kordax2-File-Format 4060 ASC FORMAT\n", "AmountOfVertices x\n", 50},
    };
    for (const Case& c : cases) {
        KSVGeometry g;
        EXPECT_EQ(c.code, Load(c.header + c.body, g)) << c.header.substr(0, 60);
        if (c.code == 0) { EXPECT_EQ(1, g.numPoly) << c.header; }
    }
}

TEST_F(Kdx2, CountsAndCornerLimits)
{
    // Adds zero counts for the colour, motion and normal blocks so a list can end as a well-formed
    // file.
    const auto trailerBlocks = [](Bin& f) { f.I32(0).I32(0).I32(0); };
    struct Case
    {
        const char* what;
        std::string bytes;
        int code;
    };
    std::vector<Case> cases;
    {
        Bin f;
        f.I32(-1);
        cases.push_back({"negative V", f.b, 50});
    }
    {
        Bin f;
        f.I32(0).b += "anything at all";
        // A vertex count of 0 loads successfully with an empty mesh, and the bytes after it are
        // never looked at.
        cases.push_back({"V = 0", f.b, 0});
    }
    {
        Bin f;
        f.I32(0x7fffffff).F32(1);
        // A count that promises more data than the file holds gives 129.
        cases.push_back({"V past the file", f.b, 129});
    }
    {
        Bin f;
        f.Positions(3).I32(0x7ffffff0).I32(1).I32(1).U(3, 1);
        cases.push_back({"P past the file", f.b, 129});
    }
    {
        Bin f;
        f.Positions(3).I32(-4).I32(1).I32(1);
        cases.push_back({"negative P", f.b, 50});
    }
    {
        Bin f;
        f.Positions(3).I32(3).I32(1).I32(1).U(3, 1).U(0, 1).U(1, 1).U(2, 1);
        trailerBlocks(f);
        cases.push_back({"corners past P", f.b, 50});
    }
    {
        Bin f;
        // A corner count of 300, written 2 bytes wide, is refused with 149.
        f.Positions(3).I32(301).I32(2).I32(1).U(300, 2);
        for (int i = 0; i < 300; ++i) f.U(i % 3, 1);
        trailerBlocks(f);
        cases.push_back({"300 corners", f.b, 149});
    }
    {
        Bin f;
        // 0xffffffff read at width 4 is a negative corner count, which is also refused with 149.
        f.Positions(3).I32(4).I32(4).I32(1).U(0xffffffffu, 4);
        cases.push_back({"negative corner count", f.b, 149});
    }
    // For each of the three blocks in turn, a count of 2 is neither 0 nor the vertex count 3, so
    // it gives 131.
    for (int which = 0; which < 3; ++which) {
        Bin f;
        f.Positions(3).Triangle(1, 1);
        for (int b = 0; b < 3; ++b) f.I32(b == which ? 2 : 0);
        cases.push_back({"block count neither 0 nor V", f.b, 131});
    }
    {
        Bin f;
        f.Positions(3).Triangle(1, 1).I32(-3);
        cases.push_back({"negative colour count", f.b, 50});
    }
    {
        Bin f;
        f.Positions(3).Triangle(1, 1).I32(0).I32(3).F32(1);
        cases.push_back({"cut motions", f.b, 129});
    }
    {
        Bin f;
        f.Positions(3).Triangle(1, 1).I32(0).I32(0);
        // The file stops before the normal count, which gives 50 rather than the 129 of a block
        // cut inside its data.
        cases.push_back({"no normal count", f.b, 50});
    }
    {
        std::string t = "Kordax2-File-Format 4060 ASC FORMAT\nAmountOfVertices 3\n0 0 0 1 0 0 0 1 0\n"
                        "AmountOfPolygonValues 301\n300";
        for (int i = 0; i < 300; ++i) t += " 0";
        t += "\nAmountOfVertexColors 0\nAmountOfMotionVectors 0\nAmountOfNormalVectors 0\n";
        cases.push_back({"ASCII 300 corners", t, 149});
        cases.push_back({"ASCII -1 corners",
                         "Kordax2-File-Format 4060 ASC FORMAT\nAmountOfVertices 3\n0 0 0 1 0 0 0 1 0\n"
                         "AmountOfPolygonValues 4\n-1 0 1 2\n",
                         149});
        cases.push_back({"ASCII colour count 2",
                         "Kordax2-File-Format 4060 ASC FORMAT\nAmountOfVertices 3\n0 0 0 1 0 0 0 1 0\n"
                         "AmountOfPolygonValues 4\n3 0 1 2\nAmountOfVertexColors 2\n",
                         131});
        // A bad value inside a block that was not asked for still fails, so ASCII blocks are
        // parsed even when they are being skipped.
        cases.push_back({"ASCII bad value in a block not asked for",
                         "Kordax2-File-Format 4060 ASC FORMAT\nAmountOfVertices 3\n0 0 0 1 0 0 0 1 0\n"
                         "AmountOfPolygonValues 4\n3 0 1 2\nAmountOfVertexColors 0\n"
                         "AmountOfMotionVectors 3\n0 0 0 0 0 0 0 zero 0\n",
                         129});
        cases.push_back({"ASCII V = 0", "Kordax2-File-Format 4060 ASC FORMAT\nAmountOfVertices 0\n garbage", 0});
    }
    // Each case runs with every flag on and then every flag off. The code must match both times,
    // the counts stay zero, and a failure keeps no positions.
    for (const Case& c : cases)
        for (bool wanted : {true, false}) {
            KSVGeometry g;
            EXPECT_EQ(c.code, Load(c.bytes, g, wanted)) << c.what << (wanted ? "" : " (nothing asked for)");
            EXPECT_EQ(0, g.numVert) << c.what;
            EXPECT_EQ(0, g.numPoly) << c.what;
            if (c.code != 0) { EXPECT_EQ(nullptr, g.vertPos) << c.what; }
        }
}

TEST_F(Kdx2, AllEqualColoursStoreAZeroRange)
{
    KSVGeometry src;
    ksvtest::MakeTriangle(src);
    src.nodeCol = ksvmem::Alloc<KSVColor4f>(src.memory, 3);
    for (int k = 0; k < 3; ++k) src.nodeCol[k] = KSVColor4f{0.3f, 0.3f, 0.3f, 0.3f};
    const std::string p = Path("flat.kdx2");
    ASSERT_EQ(0, src.KDX2_Save(p.c_str(), 1, 0, 0, 1));
    const std::string file = ReadFile(p);
    // The colour count sits after the header, the count and 36 bytes of positions, three 4-byte
    // list fields and the four one-byte values.
    const size_t at = 37 + 4 + 36 + 12 + 4;
    int32_t C = 0;
    float range[2];
    std::memcpy(&C, file.data() + at, 4);
    std::memcpy(range, file.data() + at + 4, 8);
    EXPECT_EQ(3, C);
    EXPECT_EQ(0.3f, range[0]);
    EXPECT_EQ(0.3f, range[1]);
    // The range is stored as min = max = 0.3, and all 3 × 4 channel values are 16-bit zeros (24
    // bytes). The zero-width range then decodes back to exactly 0.3.
    EXPECT_EQ(std::string(24, '\0'), file.substr(at + 12, 24));
    KSVGeometry g;
    ASSERT_EQ(0, g.KDX2_Load(p.c_str(), 0, 0, 1));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(0.3f, g.nodeCol[k].b);
}

TEST_F(Kdx2, ColoursTheRangeCannotHoldStillWrite)
{
    // NaN and infinite channels must not reach an integer conversion.
    KSVGeometry src;
    ksvtest::MakeTriangle(src);
    src.nodeCol = ksvmem::Alloc<KSVColor4f>(src.memory, 3);
    const float inf = std::numeric_limits<float>::infinity();
    src.nodeCol[0] = KSVColor4f{std::nanf(""), 0.5f, 1.0f, 1.0f};
    src.nodeCol[1] = KSVColor4f{inf, 0.5f, 1.0f, 1.0f};
    src.nodeCol[2] = KSVColor4f{-inf, 0.5f, 1.0f, 1.0f};
    const std::string p = Path("odd_colours.kdx2");
    // Saving still returns 0 and the file loads as one triangle; the decoded colour values are not
    // checked.
    ASSERT_EQ(0, src.KDX2_Save(p.c_str(), 1, 0, 0, 1));
    KSVGeometry g;
    EXPECT_EQ(0, g.KDX2_Load(p.c_str(), 0, 0, 1));
    EXPECT_EQ(1, g.numPoly);
}

TEST_F(Kdx2, OutOfRangeIndicesNeverReachPastThePerVertexData)
{
    Bin f;
    // The list holds eight values: triangle 0 1 2, then triangle 0 200 2, whose index 200 is past
    // the three vertices.
    f.Positions(3).I32(8).I32(1).I32(1);
    f.U(3, 1).U(0, 1).U(1, 1).U(2, 1).U(3, 1).U(0, 1).U(200, 1).U(2, 1);
    // The colour range is 0..1 and all twelve channels hold 65000, which decodes to the top of the
    // range, 1.0.
    f.I32(3).F32(0).F32(1);
    for (int i = 0; i < 12; ++i) f.U(65000, 2);
    f.I32(0).I32(3);
    for (int i = 0; i < 9; ++i) f.F32(1);
    KSVGeometry g;
    ASSERT_EQ(0, Load(f.b, g));
    EXPECT_EQ(1, g.numPoly);  // the polygon reaching vertex 200 is cleaned away
    // Node 2 is the last corner of the kept triangle. Alpha 1.0 and normal z 1.0 show that the
    // per-vertex data reached that node and nothing read past the three vertices.
    EXPECT_EQ(1.0f, g.nodeCol[2].a);
    EXPECT_EQ(1.0f, g.nodeNrm[2].z);
}

TEST_F(Kdx2, CutFilesFailCleanlyAndTheTrailerIsOptional)
{
    KSVGeometry src;
    MakeMixedMesh(src);
    for (int binary = 0; binary < 2; ++binary) {
        const std::string p = Path(binary ? "cut_bin.kdx2" : "cut_asc.kdx2");
        ASSERT_EQ(0, src.KDX2_Save(p.c_str(), binary, 1, 1, 1));
        const std::string file = ReadFile(p);
        const size_t bodyEnd = file.size() - kTrailer.size();
        // Every prefix length is tried. Binary prefixes short of the body's end must fail, and any
        // prefix that holds the whole body must load with or without the trailer. Shorter ASCII
        // prefixes may go either way, but a failure must keep no positions.
        for (size_t n = 0; n < file.size(); ++n) {
            KSVGeometry g;
            const int rc = Load(file.substr(0, n), g);
            if (binary && n < bodyEnd) {
                EXPECT_NE(0, rc) << n;
            }
            if (n >= bodyEnd) { EXPECT_EQ(0, rc) << n; }
            if (rc != 0) { EXPECT_EQ(nullptr, g.vertPos) << n; }
        }
    }
}

TEST_F(Kdx2, WriterFailuresAndTheMeshStaysAsItWas)
{
    KSVGeometry empty;
    // A mesh with nothing in it is refused with 132 before any file is opened.
    EXPECT_EQ(132, empty.KDX2_Save(Path("none.kdx2").c_str(), 1, 1, 1, 1));
    KSVGeometry g;
    MakeMixedMesh(g);
    EXPECT_EQ(133, g.KDX2_Save((dir_ + "/no/such/folder.kdx2").c_str(), 1, 1, 1, 1));
    EXPECT_EQ(133, g.KDX2_Save(nullptr, 1, 1, 1, 1));
    // /dev/full opens but every write fails, which gives 135 for both variants. This check is
    // skipped where /dev/full cannot be opened.
    if (FILE* full = std::fopen("/dev/full", "wb")) {
        std::fclose(full);
        for (int binary = 0; binary < 2; ++binary) EXPECT_EQ(135, g.KDX2_Save("/dev/full", binary, 1, 1, 1));
    }
    // The failed saves leave the mesh's counts and motion data as they were.
    EXPECT_EQ(8, g.numVert);
    EXPECT_EQ(3, g.numPoly);
    ASSERT_NE(nullptr, g.vertMot);
    EXPECT_EQ(-1.0f, g.vertMot[7].y);
}

TEST_F(Kdx2, OpenFailureAndOwnPathField)
{
    KSVGeometry g;
    EXPECT_EQ(127, g.KDX2_Load((dir_ + "/missing.kdx2").c_str(), 1, 1, 1));
    EXPECT_EQ(127, g.KDX2_Load(nullptr, 1, 1, 1));
    // A folder opens for reading but holds no data, so the load cannot succeed; only a nonzero
    // code is required.
    EXPECT_NE(0, g.KDX2_Load(dir_.c_str(), 1, 1, 1));  // a folder opens but holds no file

    KSVGeometry src;
    MakeMixedMesh(src);
    const std::string p = Path("self.kdx2");
    ASSERT_EQ(0, src.KDX2_Save(p.c_str(), 1, 0, 0, 0));
    // Loading from the mesh's own path field works and keeps the field.
    std::snprintf(g.path, sizeof g.path, "%s", p.c_str());
    ASSERT_EQ(0, g.KDX2_Load(g.path, 0, 0, 0));
    EXPECT_EQ(3, g.numPoly);
    EXPECT_EQ(p, g.path);
}

}  // namespace

namespace {

TEST_F(Kdx2, ReachedThroughSetAndSave)
{
    KSVGeometry src;
    MakeMixedMesh(src);
    const std::string base = Path("frame");
    // Path recorded only base, so the name the Save call actually creates is added to files_ here
    // for TearDown to delete.
    files_.push_back(base + ".kdx2");
    // Format 2 appends the extension and writes the ASCII variant.
    ASSERT_EQ(0, src.Save(base.c_str(), 0, 0, KSVGeometry::fileFormatKDX2Ascii, 0, 1, 0, 0, nullptr, nullptr,
                          nullptr));
    EXPECT_EQ(0u, ReadFile(base + ".kdx2").find("Kordax2-File-Format 4060 ASC FORMAT\n\n"));
    KSVGeometry g;
    // Set loads the file by name, with the format taken from the .kdx2 extension, and records that
    // name in path.
    ASSERT_EQ(0, g.Set((base + ".kdx2").c_str(), 1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(3, g.numPoly);
    EXPECT_NE(nullptr, g.vertMot);
    EXPECT_EQ(nullptr, g.nodeCol);  // not written
    EXPECT_EQ(base + ".kdx2", g.path);
}

}  // namespace
