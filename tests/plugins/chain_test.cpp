// The load-and-repair chain that all readers share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "ksvlib/ksvlib.h"
#include "plugins/common/ReaderChain.h"

namespace {

using vornalis::ChainHost;
using vornalis::ChainSettings;
using vornalis::Host;

// Mode 0 rounds half away from zero (2.5 to 3, -2.5 to -3), mode 1 floors (-0.5 to -1) and mode 2
// goes toward +infinity on these cases (-0.5 to 0), and any other mode rounds like mode 0; the
// fraction is value minus index when strength is non-zero and 0 when it is zero.
TEST(ReaderChain, FrameIndexAndFraction)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float value;
        int mode;
        float strength;
        int index;
        float fraction;
    };
    // Traced: 2.7 in mode 0 gives index 3 and fraction 2.7 - 3 = -0.3 with strength 1. With 2.25,
    // mode 1 and strength 2, the fraction stays 0.25, because the strength scales the shift in
    // RunChain and not here. A NaN value gives index 0, and values past the int range clamp to its
    // ends.
    const Case cases[] = {
        {2.5f, 0, 0.0f, 3, 0.0f},    {-2.5f, 0, 0.0f, -3, 0.0f},  {2.49f, 0, 0.0f, 2, 0.0f},
        {0.0f, 0, 0.0f, 0, 0.0f},    {-0.5f, 1, 0.0f, -1, 0.0f},  {-0.5f, 2, 0.0f, 0, 0.0f},
        {2.7f, 0, 1.0f, 3, -0.3f},   {2.7f, 0, 0.0f, 3, 0.0f},    {2.25f, 1, 2.0f, 2, 0.25f},
        {-0.25f, 2, 1.0f, 0, -0.25f}, {2.7f, 7, 0.0f, 3, 0.0f},   // any other mode rounds
        {nan, 0, 0.0f, 0, 0.0f},     {1e20f, 0, 0.0f, std::numeric_limits<int>::max(), 0.0f},
        {-1e20f, 1, 0.0f, std::numeric_limits<int>::min(), 0.0f},
    };
    for (const auto& c : cases) {
        float fraction = 0.0f;
        EXPECT_EQ(vornalis::FrameIndexFromValue(c.value, c.mode, c.strength, &fraction), c.index)
            << c.value << " mode " << c.mode;
        // The tolerance absorbs float error, since 2.7f - 3 is not exactly -0.3.
        EXPECT_NEAR(fraction, c.fraction, 1e-6f) << c.value << " mode " << c.mode;
    }
    float fraction = 0.0f;  // a NaN strength counts as on
    vornalis::FrameIndexFromValue(2.75f, 0, nan, &fraction);
    // 2.75 rounds to 3, so the fraction is 2.75 - 3 = -0.25.
    EXPECT_FLOAT_EQ(fraction, -0.25f);
}

// The Modo table has five entries with .ksv at 0; Maya and Cinema 4D share a six-entry table with
// .kdx2 at both 0 and 1 and .ksv at 4. The last index of each table, like -1, yields the empty
// string.
TEST(ReaderChain, ExtensionsPerHost)
{
    const char* modo[] = {".ksv", ".kdx2", ".obj", ".bin", ""};
    const char* others[] = {".kdx2", ".kdx2", ".obj", ".bin", ".ksv", ""};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(vornalis::ExtensionForFormat(Host::Modo, i), modo[i]);
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(vornalis::ExtensionForFormat(Host::Maya, i), others[i]);
        EXPECT_STREQ(vornalis::ExtensionForFormat(Host::Cinema4D, i), others[i]);
    }
    EXPECT_STREQ(vornalis::ExtensionForFormat(Host::Maya, -1), "");
}

// Writes a unit quad (and, optionally, a pentagon beside it) with motion
// vectors (0, 1, 0) and per-corner UVWs (u, v, w) as "<dir>/chain.<frame>.ksv".
class ChainFixture : public ::testing::Test
{
protected:
    // Each corner k gets vertex k, so the two polygons share no vertex. Corner 1 carries UVW (0.1,
    // 0.2, 0.3), which the swap test reads back.
    void WriteFrame(int frame, bool withPentagon)
    {
        KSVGeometry g;
        const KSVVector3f pos[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                   {2, 0, 0}, {3, 0, 0}, {3.5f, 1, 0}, {2.5f, 2, 0}, {1.5f, 1, 0}};
        const int numVert = withPentagon ? 9 : 4;
        const int numPoly = withPentagon ? 2 : 1;
        const int numNodes = withPentagon ? 9 : 4;
        g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, numVert);
        g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, numVert);
        g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, numPoly);
        g.polyVInd = ksvmem::Alloc<int>(g.memory, numNodes);
        g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, numNodes);
        // A fatal assertion here returns only from WriteFrame, not from the calling test.
        ASSERT_TRUE(g.vertPos && g.vertMot && g.polyNumNodes && g.polyVInd && g.nodeUvw);
        g.numVert = numVert;
        g.numPoly = numPoly;
        for (int i = 0; i < numVert; ++i) {
            g.vertPos[i] = pos[i];
            g.vertMot[i] = KSVVector3f{0, 1, 0};
        }
        g.polyNumNodes[0] = 4;
        if (withPentagon) g.polyNumNodes[1] = 5;
        for (int k = 0; k < numNodes; ++k) {
            g.polyVInd[k] = k;
            g.nodeUvw[k] = KSVVector3f{0.1f * k, 0.2f, 0.3f};
        }
        char path[2048];
        // The single '#' becomes the bare frame number, giving "<dir>/chain.3.ksv" for frame 3, as
        // the shift test expects.
        KSVTools::BuildFilepath(dir_.c_str(), "chain.#", ".ksv", frame, path);
        // The Save arguments ask for motions and per-corner UVWs; make_samples' Save passes its
        // normal and UVW modes in the same positions.
        ASSERT_EQ(g.Save(path, 1, 0, KSVGeometry::fileFormatByExtension, 0, 1, 0, 2, nullptr, nullptr, nullptr),
                  0);
    }

    // The settings load frame `frame` of "chain.#" from this fixture's folder with motions and
    // UVWs on; each test then changes only the fields it examines.
    ChainSettings Settings(int frame)
    {
        ChainSettings s;
        s.flPath = dir_.c_str();
        s.flName = "chain.#";
        s.flFormat = 4;  // .ksv in the Maya / Cinema 4D numbering
        s.frameIndex = frame;
        s.flLoadMotions = true;
        s.flLoadUVWs = true;
        return s;
    }

    // The mkdir result is ignored, so a folder already there from an earlier test in the same
    // process is simply reused.
    void SetUp() override { ::mkdir(dir_.c_str(), 0775); }

    // Each test process gets its own folder: ctest runs them side by side.
    std::string dir_ = ::testing::TempDir() + "chain_" + std::to_string(::getpid());
    // RunChain writes the path it tried into this buffer; it is left empty when the path does not
    // fit.
    char fileName_[vornalis::kFileNameCapacity];
};

TEST_F(ChainFixture, ShiftAlongMotionsByFractionTimesStrength)
{
    WriteFrame(3, false);
    struct Case
    {
        float fraction, strength, dy;
    };
    // Vertex 2 sits at y = 1 with motion y = 1, so the expected y is 1 + fraction times strength.
    // For example, 0.25 times 2 gives 1.5, and a strength of 0 leaves it at 1.
    const Case cases[] = {{-0.3f, 1.0f, -0.3f}, {0.25f, 2.0f, 0.5f}, {0.25f, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        ChainSettings s = Settings(3);
        s.fraction = c.fraction;
        s.flIdxFractionStrength = c.strength;
        KSVGeometry g;
        ASSERT_EQ(vornalis::RunChain(s, ChainHost{}, g, fileName_), 0);
        EXPECT_EQ(std::string(fileName_), dir_ + "/chain.3.ksv");
        ASSERT_EQ(g.numVert, 4);
        EXPECT_NEAR(g.vertPos[2].y, 1.0f + c.dy, 1e-6f);
        EXPECT_FLOAT_EQ(g.vertMot[2].y, 1.0f);  // motions themselves unchanged
    }
    // Loaded without motions: nothing moves, no error.
    ChainSettings s = Settings(3);
    s.flLoadMotions = false;
    s.fraction = 0.5f;
    s.flIdxFractionStrength = 1.0f;
    KSVGeometry g;
    ASSERT_EQ(vornalis::RunChain(s, ChainHost{}, g, fileName_), 0);
    EXPECT_FLOAT_EQ(g.vertPos[2].y, 1.0f);
}

TEST_F(ChainFixture, MotionScaleAndModoOnlySwap)
{
    WriteFrame(1, false);
    ChainSettings s = Settings(1);
    s.dtScaleMotions = 2.0f;
    // The default host leaves the UVWs in place, so corner 1 keeps u = 0.1.
    s.dtSwapUVWs = 3;  // (u, v, w) -> (w, u, v), Modo only
    KSVGeometry maya;
    ASSERT_EQ(vornalis::RunChain(s, ChainHost{}, maya, fileName_), 0);
    // A motion of 1 scaled by 2 gives 2.
    EXPECT_FLOAT_EQ(maya.vertMot[0].y, 2.0f);
    EXPECT_FLOAT_EQ(maya.nodeUvw[1].x, 0.1f);

    ChainHost modo;
    modo.host = Host::Modo;
    // Modo's table puts .ksv at index 0, not 4.
    s.flFormat = 0;  // .ksv in the Modo numbering
    KSVGeometry g;
    ASSERT_EQ(vornalis::RunChain(s, modo, g, fileName_), 0);
    // With swap 3, corner 1's (0.1, 0.2, 0.3) comes back as (0.3, 0.1, 0.2).
    EXPECT_FLOAT_EQ(g.nodeUvw[1].x, 0.3f);
    EXPECT_FLOAT_EQ(g.nodeUvw[1].y, 0.1f);
    EXPECT_FLOAT_EQ(g.nodeUvw[1].z, 0.2f);
}

TEST_F(ChainFixture, TriangulationModes)
{
    WriteFrame(2, true);
    struct Case
    {
        int mode;
        int polygons;  // quad + pentagon
    };
    // Off still splits the pentagon (3 triangles); all splits the quad too.
    const Case cases[] = {{0, 4}, {1, 4}, {2, 5}};
    for (const auto& c : cases) {
        ChainSettings s = Settings(2);
        s.fxTriangulate = c.mode;
        KSVGeometry g;
        ASSERT_EQ(vornalis::RunChain(s, ChainHost{}, g, fileName_), 0);
        EXPECT_EQ(g.numPoly, c.polygons) << "mode " << c.mode;
    }
}

TEST_F(ChainFixture, RepairStepsRunInOrder)
{
    WriteFrame(4, true);
    // Quadrangulate runs before triangulation: with both on, only triangles remain.
    ChainSettings s = Settings(4);
    s.fxQuadrangulate = true;
    s.fxTriangulate = 2;
    KSVGeometry g;
    ASSERT_EQ(vornalis::RunChain(s, ChainHost{}, g, fileName_), 0);
    // Every polygon left must have three corners.
    for (int p = 0; p < g.numPoly; ++p) EXPECT_EQ(g.polyNumNodes[p], 3);

    // Inversion never stops the chain, and disconnection comes last: every
    // corner then has a vertex of its own.
    s = Settings(4);
    s.fxInvertPolygons = true;
    s.dtPostDisconnectPolys = true;
    KSVGeometry h;
    ASSERT_EQ(vornalis::RunChain(s, ChainHost{}, h, fileName_), 0);
    // The quad and pentagon have 9 corners, so disconnection must leave 9 vertices.
    EXPECT_EQ(static_cast<int64_t>(h.numVert), h.GetNumNodes());
    EXPECT_EQ(h.polyVInd[0], 0);
}

TEST_F(ChainFixture, FailuresEmptyTheMesh)
{
    ChainSettings s = Settings(99);  // no such frame
    KSVGeometry g;
    // 45 is the code that FormatErrorLines describes as "unable to find or open file". On this
    // failure the mesh is left with no vertices and no position array.
    EXPECT_EQ(vornalis::RunChain(s, ChainHost{}, g, fileName_), 45);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.vertPos, nullptr);

    // A directory that makes the name too long for its buffer: load fails cleanly.
    const std::string longDir(3000, 'd');
    // A 3000-character directory cannot fit into fileName_, whose capacity is kFileNameCapacity.
    s.flPath = longDir.c_str();
    EXPECT_EQ(vornalis::RunChain(s, ChainHost{}, g, fileName_), 45);
    EXPECT_STREQ(fileName_, "");

    // Inactive: cleared, no error.
    WriteFrame(5, false);
    s = Settings(5);
    ASSERT_EQ(vornalis::RunChain(s, ChainHost{}, g, fileName_), 0);
    ASSERT_GT(g.numVert, 0);
    // A chain that is off clears the mesh just loaded and still returns 0.
    s.active = false;
    EXPECT_EQ(vornalis::RunChain(s, ChainHost{}, g, fileName_), 0);
    EXPECT_EQ(g.numVert, 0);
}

TEST(ReaderChain, ErrorLinesAreBounded)
{
    char line1[2048], line2[2048];
    vornalis::FormatErrorLines("[Vornalis] ERROR: ", 45, "/x/y.obj", line1, sizeof(line1), line2, sizeof(line2));
    EXPECT_STREQ(line1, "[Vornalis] ERROR: failed to load or create \"/x/y.obj\".");
    EXPECT_STREQ(line2, "[Vornalis] ERROR: error 45: unable to find or open file.");
    const std::string longName(2047, 'n');
    char small[64];
    vornalis::FormatErrorLines("[Vornalis] ", 30, longName.c_str(), small, sizeof(small), line2, sizeof(line2));
    // A 2047-character name is cut so that it fills the 64-byte buffer: 63 characters plus the
    // terminator.
    EXPECT_EQ(std::strlen(small), sizeof(small) - 1);
}

}  // namespace
