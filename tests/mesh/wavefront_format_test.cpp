#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/file_util.h"

namespace {

std::string TempPath(const char* name) { return ksvtest::TempPath("wavefront", name); }

using ksvtest::ReadFile;
using ksvtest::WriteFile;

// Loads text as an OBJ file.
int Load(KSVGeometry& m, const std::string& text, bool normals, bool uvws, const char* filter = nullptr,
         bool invert = false)
{
    const std::string path = TempPath("in.obj");
    WriteFile(path, text);
    const int rc = m.WAVEFRONT_Load(path.c_str(), normals, uvws, filter, invert);
    std::remove(path.c_str());
    return rc;
}

std::vector<int> Corners(const KSVGeometry& m)
{
    std::vector<int> out;
    int64_t k = 0;
    for (int p = 0; p < m.numPoly; ++p) {
        for (int c = 0; c < m.polyNumNodes[p]; ++c) out.push_back(m.polyVInd[k++]);
        out.push_back(-1);  // polygon end
    }
    return out;
}

// Four vertices, three texture lines, three normal lines.
const std::string kHead =
    "# test\n"
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
    "vt 0.1 0.2 0.3\nvt 0.4 0.5 0.6\nvt 0.7 0.8 0.9\n"
    "vn 1 0 0\nvn 0 0 1\nvn 0 0 -1\n";

const KSVVector3f kVt[3] = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}, {0.7f, 0.8f, 0.9f}};
const KSVVector3f kVn[3] = {{1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
const KSVVector3f kNoUvw{0, 0, 0};
const KSVVector3f kNoNrm{0, 1, 0};

TEST(WavefrontLoad, FaceTokenForms)
{
    struct Case
    {
        const char* face;
        bool normals, uvws;
        int rc;
        KSVVector3f uvw0, nrm0;  // of the first corner, when loaded
    };
    const Case cases[] = {
        {"f 1/2/3 2/1/1 3/3/2\n", true, true, 0, kVt[1], kVn[2]},
        {"p 1/2/3 2/1/1 3/3/2\n", true, true, 0, kVt[1], kVn[2]},
        {"f 1 2 3\n", true, true, 0, kNoUvw, kNoNrm},
        {"f 1/3 2/1 3/2\n", true, true, 0, kVt[2], kNoNrm},
        {"f 1//2 2//1 3//3\n", true, false, 0, kNoUvw, kVn[1]},
        {"f 1//2 2//1 3//3\n", true, true, 50, kNoUvw, kNoNrm},  // empty texture index
        {"f\t1 2 3\nf 1 2 3\n", false, false, 0, kNoUvw, kNoNrm},  // "f" + tab is no face
        {"f  1/2/3\t2/1/1   3/3/2   \r\n", true, true, 0, kVt[1], kVn[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        KSVGeometry m;
        ASSERT_EQ(Load(m, kHead + c.face, c.normals, c.uvws), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(m.vertPos, nullptr);
            continue;
        }
        ASSERT_EQ(m.numPoly, 1);
        EXPECT_EQ(Corners(m), (std::vector<int>{0, 1, 2, -1}));
        EXPECT_EQ(m.numVert, 3);  // the unused fourth vertex is cleaned away
        if (c.uvws) {
            ASSERT_NE(m.nodeUvw, nullptr);
            EXPECT_EQ(m.nodeUvw[0], c.uvw0);
        } else {
            EXPECT_EQ(m.nodeUvw, nullptr);
        }
        if (c.normals) {
            ASSERT_NE(m.nodeNrm, nullptr);
            EXPECT_EQ(m.nodeNrm[0], c.nrm0);
        } else {
            EXPECT_EQ(m.nodeNrm, nullptr);
        }
    }
}

TEST(WavefrontLoad, RefusedIndices)
{
    struct Case
    {
        const char* face;
        bool normals, uvws;
        int rc;
    };
    const Case cases[] = {
        {"f 0 1 2\n", false, false, 50},
        {"f -1 1 2\n", false, false, 50},  // relative indices are not part of the format
        {"f 1 2 5\n", false, false, 50},   // one past the last v line
        {"f 1 2 x\n", false, false, 50},
        {"f 1 2 99999999999999999999\n", false, false, 50},
        {"f 1/4 2 3\n", false, true, 50},
        {"f 1/-1 2 3\n", false, true, 50},
        {"f 1/4 2 3\n", false, false, 0},  // unchecked when not loaded
        {"f 1//4 2 3\n", true, false, 50},
        {"f 1//0 2 3\n", true, false, 50},
        {"f 1/1/ 2 3\n", true, true, 50},
        {"f 1//4 2 3\n", false, false, 0},
        {"f 1 2 3\nf 1 2 7\n", false, false, 50},  // one bad face fails the file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        KSVGeometry m;
        EXPECT_EQ(Load(m, kHead + c.face, c.normals, c.uvws), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(m.numVert, 0);
            EXPECT_EQ(m.numPoly, 0);
            EXPECT_EQ(m.vertPos, nullptr);
        }
    }
}

TEST(WavefrontLoad, FacesNameLinesFurtherDown)
{
    KSVGeometry m;
    ASSERT_EQ(Load(m, "vt 0.5 0.25\nf 1/2 2/1 3/2\nv 0 0 0\nvt 1 1\nv 1 0 0\nv 0 1 0\n", false, true), 0);
    ASSERT_EQ(m.numPoly, 1);
    EXPECT_EQ(m.nodeUvw[0], (KSVVector3f{1, 1, 0}));
    EXPECT_EQ(m.nodeUvw[1], (KSVVector3f{0.5f, 0.25f, 0}));
}

TEST(WavefrontLoad, CornerLimit)
{
    for (int n : {255, 256}) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "v " + std::to_string(i) + " " + std::to_string(i % 7) + " 0\n";
        text += "f";
        for (int i = 1; i <= n; ++i) text += " " + std::to_string(i);
        text += "\n";
        KSVGeometry m;
        SCOPED_TRACE(n);
        const int rc = Load(m, text, false, false);
        if (n == 255) {
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(m.numPoly, 1);
            EXPECT_EQ(m.polyNumNodes[0], 255);
        } else {
            EXPECT_EQ(rc, 149);
            EXPECT_EQ(m.vertPos, nullptr);
        }
    }
}

TEST(WavefrontLoad, TextureComponentsFromFirstLine)
{
    struct Case
    {
        const char* vt;
        int rc;
        KSVVector3f first, second;
    };
    const Case cases[] = {
        {"vt 0.5 0.25\nvt 1 2\n", 0, {0.5f, 0.25f, 0}, {1, 2, 0}},
        {"vt 0.5\nvt 1\n", 0, {0.5f, 0, 0}, {1, 0, 0}},
        {"vt 0.5 0.25 0.125\nvt 1 2 3\n", 0, {0.5f, 0.25f, 0.125f}, {1, 2, 3}},
        // The first line decides: a later third value is ignored.
        {"vt 0.5 0.25\nvt 1 2 3\n", 0, {0.5f, 0.25f, 0}, {1, 2, 0}},
        {"vt 1 2 3 4\nvt 1 2 3\n", 50, {}, {}},
        {"vt\t1 2\nvt \n", 50, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vt);
        const std::string text = std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\n") + c.vt + "f 1/1 2/2 3/1\n";
        KSVGeometry m;
        ASSERT_EQ(Load(m, text, false, true), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(m.nodeUvw[0], c.first);
            EXPECT_EQ(m.nodeUvw[1], c.second);
        }
        KSVGeometry plain;  // without UVWs the vt lines do not matter
        EXPECT_EQ(Load(plain, text, false, false), 0);
    }
}

TEST(WavefrontLoad, LinesAndValues)
{
    struct Case
    {
        const char* name;
        std::string text;
        int rc;
        int numVert;
        KSVVector3f v0;
    };
    const std::string tri = "f 1 2 3\n";
    const Case cases[] = {
        {"crlf and empty lines", "\r\n\r\nv 1 2 3\r\n\r\n\r\nv 4 5 6\r\nv 7 8 9\r\nf 1 2 3\r\n", 0, 3, {1, 2, 3}},
        {"extra values ignored", "v 1 2 3 4 5\nv 4 5 6\nv 7 8 9\n" + tri, 0, 3, {1, 2, 3}},
        {"ignored lines", "  v 9 9 9\nv\t9 9 9\n# v 9 9 9\nvp 1 2\no obj\ns 1\nusemtl x\nl 1 2\n"
                          "v 1 2 3\nv 4 5 6\nv 7 8 9\n" + tri, 0, 3, {1, 2, 3}},
        {"number forms", "v +1.5 -2e1 .25\nv inf 1e60 -1e-60\nv 7x 8 9\n" + tri, 0, 3, {1.5f, -20, 0.25f}},
        {"not a number reads 0", "v a 2 3\nv 4 5 6\nv 7 8 9\n" + tri, 0, 3, {0, 2, 3}},
        // A short line takes its missing values from what follows; that line is still read itself.
        {"short line", "v 1 2\nv 4 5 6\nv 7 8 9\nv 3 3 3\n" + tri, 0, 3, {1, 2, 0}},
        {"hex floats", "v 0x1.8p1 -0X10 0x.8p0\nv 4 5 6\nv 7 8 9\n" + tri, 0, 3, {3, -16, 0.5f}},
        // The end of the text ends a value as white space does.
        {"value at the very end", "v 1 2 3\nv 4 5 6\nv 7 8 9\n" + tri + "v 1 2 3", 0, 3, {1, 2, 3}},
        {"values missing at the end", "v 1 2 3\nv 4 5 6\nv 7 8 9\n" + tri + "v 1 2", 50, 0, {}},
        {"nul ends the text", "v 1 2 3\nv 4 5 6\nv 7 8 9\n" + tri + std::string("\0f 1 2 9\n", 9), 0, 3, {1, 2, 3}},
        {"vertices only", "v 1 2 3\nv 4 5 6\n", 0, 0, {}},  // all unused, cleaned away
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVGeometry m;
        ASSERT_EQ(Load(m, c.text, false, false), c.rc);
        EXPECT_EQ(m.numVert, c.numVert);
        if (c.numVert > 0) {
            EXPECT_EQ(m.vertPos[0], c.v0);
        }
    }
    // Without any v line the positions array still exists, holding one unused vertex.
    for (const char* text : {"", "# nothing\nf 1 2 3\n"}) {
        KSVGeometry m;
        ASSERT_EQ(Load(m, text, false, false), 0);
        EXPECT_NE(m.vertPos, nullptr);
        EXPECT_EQ(m.numVert, 0);
        EXPECT_EQ(m.numPoly, 0);
    }
    // Values beyond float range become infinities or zeros of their sign.
    KSVGeometry m;
    ASSERT_EQ(Load(m, "v inf 1e60 -1e-60\nv 0.5e60 1.5e-60 -2.5e50\nv 1" + std::string(60, '0') + " 0." +
                          std::string(60, '0') + "1 -0\nf 1 2 3\n",
                   false, false),
              0);
    const float inf = HUGE_VALF;
    const KSVVector3f want[3] = {{inf, inf, -0.0f}, {inf, 0, -inf}, {inf, 0, -0.0f}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.vertPos[i], want[i]);
    }
    EXPECT_TRUE(std::signbit(m.vertPos[0].z));
}

// Files that end right after the last value of a v, vn or vt line load
// exactly as the same files with a line break behind it.
TEST(WavefrontLoad, LastValueWithoutLineBreak)
{
    const std::string tris = "v 0 0 0\nv 1 0 0\nf 1/1/1 2/1/1 3/1/1\n";
    const std::string cases[] = {
        tris + "vt 0.5 0.25\nvn 0 0 1\nv 0 1 0.125",
        tris + "vt 0.5 0.25\nv 0 1 0\nvn 0 0.6 0.8",
        // The file's only vt line is its last line.
        tris + "vn 0 0 1\nv 0 1 0\nvt 0.5 0.25 0.75",
        tris + "vn 0 0 1\nv 0 1 0\nvt 0x1p-1",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        KSVGeometry bare, broken;
        ASSERT_EQ(Load(bare, text, true, true), 0);
        ASSERT_EQ(Load(broken, text + "\r\n", true, true), 0);
        ASSERT_EQ(bare.numVert, 3);
        ASSERT_EQ(bare.numPoly, 1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(bare.vertPos[i], broken.vertPos[i]);
            EXPECT_EQ(bare.nodeNrm[i], broken.nodeNrm[i]);
            EXPECT_EQ(bare.nodeUvw[i], broken.nodeUvw[i]);
        }
    }
    KSVGeometry m;
    ASSERT_EQ(Load(m, cases[2], true, true), 0);
    EXPECT_EQ(m.nodeUvw[0], (KSVVector3f{0.5f, 0.25f, 0.75f}));
    ASSERT_EQ(Load(m, cases[3], true, true), 0);
    EXPECT_EQ(m.nodeUvw[0], (KSVVector3f{0.5f, 0, 0}));
}

TEST(WavefrontLoad, NormalsRequestedButAbsent)
{
    KSVGeometry m;
    ASSERT_EQ(Load(m, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1//1 2//1 3//1\n", true, true), 0);
    EXPECT_EQ(m.nodeNrm, nullptr);
    EXPECT_EQ(m.nodeUvw, nullptr);
    EXPECT_EQ(m.numPoly, 1);
}

TEST(WavefrontLoad, GroupFilter)
{
    // Faces of group a, then of group c, then of a group line without a name.
    const std::string text =
        "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
        "g a\nf 1 2 3\nf 1 3 4\n"
        "g c\nf 2 3 4\n"
        "g \nf 1 2 4\n";
    const std::vector<int> all = {0, 1, 2, -1, 0, 2, 3, -1, 1, 2, 3, -1, 0, 1, 3, -1};
    struct Case
    {
        const char* filter;
        bool invert;
        std::vector<int> corners;
    };
    const Case cases[] = {
        {"a;;b", false, {0, 1, 2, -1, 0, 2, 3, -1}},
        {"a;;b", true, {1, 2, 3, -1, 0, 1, 3, -1}},
        {";c;", false, {0, 1, 2, -1}},  // vertices renumbered by the clean
        {"x;c;a", false, {0, 1, 2, -1, 0, 2, 3, -1, 1, 2, 3, -1}},
        {"", false, all},  // no names: no filter
        {";;", true, all},
        {nullptr, true, all},
        {"A", false, {}},  // names are case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter ? c.filter : "(null)");
        SCOPED_TRACE(c.invert);
        KSVGeometry m;
        ASSERT_EQ(Load(m, text, false, false, c.filter, c.invert), 0);
        EXPECT_EQ(Corners(m), c.corners);
    }
}

TEST(WavefrontLoad, GroupLineSeenOnlyDirectlyAboveFirstFace)
{
    // A material line between the group line and the first face hides the
    // group line: the first faces count as inside, whatever the group.
    const std::string text =
        "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
        "g c\nusemtl m\nf 1 2 3\n"
        "g c\nf 1 3 4\n";
    KSVGeometry m;
    ASSERT_EQ(Load(m, text, false, false, "a", false), 0);
    EXPECT_EQ(m.numPoly, 1);
    EXPECT_EQ(Corners(m), (std::vector<int>{0, 1, 2, -1}));
    ASSERT_EQ(Load(m, text, false, false, "a", true), 0);
    EXPECT_EQ(Corners(m), (std::vector<int>{0, 1, 2, -1}));  // renumbered after the clean
    EXPECT_EQ(m.vertPos[1], (KSVVector3f{1, 1, 0}));
}

TEST(WavefrontLoad, FilterBounds)
{
    const std::string text = "v 0 0 0\nv 1 0 0\nv 1 1 0\ng z\nf 1 2 3\n";
    std::string longest(2047, 'x');
    longest[2045] = ';';
    longest[2046] = 'z';
    KSVGeometry m;
    EXPECT_EQ(Load(m, text, false, false, longest.c_str()), 0);
    EXPECT_EQ(m.numPoly, 1);
    // A filter longer than 2047 characters is refused, not cut.
    const std::string tooLong = longest + "z";
    EXPECT_EQ(Load(m, text, false, false, tooLong.c_str()), 7);
    EXPECT_EQ(m.vertPos, nullptr);
    // Only the first 128 names count.
    std::string many;
    for (int i = 0; i < 128; ++i) many += "n" + std::to_string(i) + ";";
    EXPECT_EQ(Load(m, text, false, false, (many + "z").c_str()), 0);
    EXPECT_EQ(m.numPoly, 0);
    EXPECT_EQ(Load(m, text, false, false, ("z;" + many).c_str()), 0);
    EXPECT_EQ(m.numPoly, 1);
}

TEST(WavefrontLoad, LargeFileAndLongLines)
{
    // 3 MiB + 1 byte with a comment line of several blocks, a value of more
    // than a block and a face padded across a block boundary.
    std::string text = "v 1." + std::string((1 << 20) + 100, '0') + "1 2 3\nv 4 5 6\nv 7 8 9\n";
    text += "#" + std::string((1 << 20) * 2 - 10000, 'c') + "\n";
    text += "f 1" + std::string(4000, ' ') + "2 3\n";
    const size_t target = (size_t(3) << 20) + 1;
    ASSERT_LT(text.size(), target - 1);
    text.insert(text.size() - 1, std::string(target - text.size(), ' '));
    ASSERT_EQ(text.size(), target);
    KSVGeometry m;
    ASSERT_EQ(Load(m, text, false, false), 0);
    ASSERT_EQ(m.numVert, 3);
    EXPECT_EQ(m.vertPos[0], (KSVVector3f{1, 2, 3}));
    EXPECT_EQ(Corners(m), (std::vector<int>{0, 1, 2, -1}));
}

TEST(WavefrontLoad, LinesAcrossBlockBoundaries)
{
    // A vertex line whose last value sits on a later line, and a face, placed
    // so that the 1 MiB block boundary falls at every position inside them.
    const std::string head = "v 0 0 0\nv 1 0 0\nvt 0.5 0.25\nvn 0 0 1\n";
    const std::string tail = "v 1 2\r\n\r\n  \n 7\r\nf 1/1/1 2/1/1 3/1/1\r\n";
    for (size_t at = 0; at <= tail.size(); ++at) {
        SCOPED_TRACE(at);
        const size_t pad = (size_t(1) << 20) - at - head.size() - 2;
        const std::string text = head + "#" + std::string(pad, 'c') + "\n" + tail;
        ASSERT_EQ(text.size(), (size_t(1) << 20) - at + tail.size());
        KSVGeometry m;
        ASSERT_EQ(Load(m, text, true, true), 0);
        ASSERT_EQ(m.numVert, 3);
        EXPECT_EQ(m.vertPos[2], (KSVVector3f{1, 2, 7}));
        ASSERT_EQ(m.numPoly, 1);
        EXPECT_EQ(m.nodeUvw[2], (KSVVector3f{0.5f, 0.25f, 0}));
        EXPECT_EQ(m.nodeNrm[2], (KSVVector3f{0, 0, 1}));
    }
    // A zero byte in a later block ends the text there, also with blocks of
    // lines behind it.
    std::string after;
    while (after.size() < (size_t(3) << 19)) after += "v 1 1 1\nf 1 2 4\n";
    for (const std::string& behind : {std::string(), after}) {
        KSVGeometry m;
        const std::string text = head + "#" + std::string(3 << 20, 'c') + "\nv 0 1 0\nf 1 2 3\n" +
                                 std::string("\0f 1 2 9\n", 9) + behind;
        ASSERT_EQ(Load(m, text, false, false), 0);
        EXPECT_EQ(m.numVert, 3);
        EXPECT_EQ(m.numPoly, 1);
    }
    // Also inside a line longer than the buffer, on either side of a block's end.
    for (const size_t before : {size_t(100), size_t(3) << 20}) {
        KSVGeometry m;
        const std::string text = head + "v 0 1 0\nf 1 2 3\n#" + std::string(before, 'c') + std::string(1, '\0') +
                                 std::string(2 << 20, 'c') + "\nv 5 5 5\nf 1 2 4\n";
        ASSERT_EQ(Load(m, text, false, false), 0);
        EXPECT_EQ(m.numVert, 3);
        EXPECT_EQ(m.numPoly, 1);
    }
}

TEST(WavefrontLoad, LargeGridKeepsEveryValue)
{
    // Large enough for the per-corner arrays to pass several growth steps.
    const int n = 450;
    std::string text;
    text.reserve(30u << 20);
    char line[128];
    for (int i = 0; i < n * n; ++i) {
        std::snprintf(line, sizeof line, "v %d %d 0.5\nvt %d %d\nvn %d %d 1\n", i % n, i / n, i / n, i % n,
                      i % 7, i % 5);
        text += line;
    }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const int a = y * n + x + 1, b = a + 1, c = a + n, d = c + 1;
            std::snprintf(line, sizeof line, "f %d/%d/%d %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, b, b, b, d, d, d,
                          c, c, c);
            text += line;
        }
    KSVGeometry m;
    ASSERT_EQ(Load(m, text, true, true), 0);
    ASSERT_EQ(m.numVert, n * n);
    ASSERT_EQ(m.numPoly, (n - 1) * (n - 1));
    int64_t bad = 0;
    for (int64_t k = 0; k < int64_t(m.numPoly) * 4; ++k) {
        const int i = m.polyVInd[k];
        bad += !(m.vertPos[i] == KSVVector3f{float(i % n), float(i / n), 0.5f});
        bad += !(m.nodeUvw[k] == KSVVector3f{float(i / n), float(i % n), 0});
        bad += !(m.nodeNrm[k] == KSVVector3f{float(i % 7), float(i % 5), 1});
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(m.polyVInd[4 * (n - 1) - 1], 2 * n - 2);
}

TEST(WavefrontLoad, MissingFile)
{
    KSVGeometry m;
    EXPECT_EQ(m.WAVEFRONT_Load(TempPath("missing.obj").c_str(), 1, 1, nullptr, 0), 127);
    EXPECT_EQ(m.WAVEFRONT_Load(nullptr, 1, 1, nullptr, 0), 127);
}

// ---- writer ----

// A quad and a triangle sharing an edge, with node normals and UVWs.
void MakeMesh(KSVGeometry& m)
{
    m.Clear();
    const KSVVector3f pos[5] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0.5f, 1e-5f}};
    const unsigned char counts[2] = {4, 3};
    const int ind[7] = {0, 1, 2, 3, 1, 4, 2};
    m.numVert = 5;
    m.vertPos = ksvmem::Alloc<KSVVector3f>(m.memory, 5);
    std::memcpy(m.vertPos, pos, sizeof pos);
    m.numPoly = 2;
    m.polyNumNodes = ksvmem::Alloc<unsigned char>(m.memory, 2);
    std::memcpy(m.polyNumNodes, counts, sizeof counts);
    m.polyVInd = ksvmem::Alloc<int>(m.memory, 7);
    std::memcpy(m.polyVInd, ind, sizeof ind);
    m.nodeNrm = ksvmem::Alloc<KSVVector3f>(m.memory, 7);
    m.nodeUvw = ksvmem::Alloc<KSVVector3f>(m.memory, 7);
    for (int k = 0; k < 7; ++k) {
        m.nodeNrm[k] = KSVVector3f{0, k * 0.125f, 1};
        m.nodeUvw[k] = KSVVector3f{k * 0.5f, 1.0f - k * 0.25f, k * 0.125f};
    }
}

TEST(WavefrontSave, ExactText)
{
    KSVGeometry m;
    MakeMesh(m);
    const std::string path = TempPath("out.obj");
    ASSERT_EQ(m.WAVEFRONT_Save(path.c_str(), 0, 0), 0);
    EXPECT_EQ(ReadFile(path),
              "# Wavefront OBJ File\r\n# written by KSVLIB Version 4.06\r\n\r\n"
              "# Begin 5 Vertices\r\nv 0 0 0\r\nv 1 0 0\r\nv 1 1 0\r\nv 0 1 0\r\nv 2 0.5 1e-05\r\n"
              "# End 5 Vertices\r\n\r\n"
              "# Begin 2 Faces\r\nusemtl Default\r\nf 1 2 3 4 \r\nf 2 5 3 \r\n# End 2 Faces\r\n\r\n\r\n"
              "# End of File");

    // Per-node normals and UVWs: running node numbers, three values each.
    ASSERT_EQ(m.WAVEFRONT_Save(path.c_str(), 2, 7), 0);
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("# Begin 7 Normals\r\nvn 0 0 1\r\nvn 0 0.125 1\r\n"), std::string::npos);
    EXPECT_NE(text.find("# Begin 7 UVWs\r\nvt 0 1 0\r\nvt 0.5 0.75 0.125\r\n"), std::string::npos);
    EXPECT_NE(text.find("f 1/1/1 2/2/2 3/3/3 4/4/4 \r\nf 2/5/5 5/6/6 3/7/7 \r\n"), std::string::npos);
    ASSERT_EQ(m.WAVEFRONT_Save(path.c_str(), 3, 0), 0);
    EXPECT_NE(ReadFile(path).find("f 1//1 2//2 3//3 4//4 \r\nf 2//5 5//6 3//7 \r\n"), std::string::npos);
    ASSERT_EQ(m.WAVEFRONT_Save(path.c_str(), 0, 1), 0);
    EXPECT_NE(ReadFile(path).find("# Begin 5 UVWs\r\n"), std::string::npos);
    EXPECT_NE(ReadFile(path).find("f 1/1 2/2 3/3 4/4 \r\nf 2/2 5/5 3/3 \r\n"), std::string::npos);
    std::remove(path.c_str());
}

TEST(WavefrontSave, RoundTrips)
{
    KSVGeometry m;
    MakeMesh(m);
    const std::string path = TempPath("rt.obj");
    const std::vector<int> corners = Corners(m);

    // Node values written per node come back per node.
    ASSERT_EQ(m.WAVEFRONT_Save(path.c_str(), 2, 2), 0);
    KSVGeometry back;
    ASSERT_EQ(back.WAVEFRONT_Load(path.c_str(), 1, 1, nullptr, 0), 0);
    ASSERT_EQ(back.numVert, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(back.vertPos[i], m.vertPos[i]);
    EXPECT_EQ(Corners(back), corners);
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(back.nodeNrm[k], m.nodeNrm[k]);
        EXPECT_EQ(back.nodeUvw[k], m.nodeUvw[k]);
    }

    // Normals per vertex and UVWs per node: token "vertex/node/vertex"; every
    // node gets its own UVW back and the derived normal of its vertex.
    const KSVVector3f* vn = m._DynGetVertNrm();
    ASSERT_NE(vn, nullptr);
    std::vector<KSVVector3f> vertNrm(vn, vn + 5);
    ASSERT_EQ(m.WAVEFRONT_Save(path.c_str(), 1, 2), 0);
    EXPECT_NE(ReadFile(path).find("f 1/1/1 2/2/2 3/3/3 4/4/4 \r\nf 2/5/2 5/6/5 3/7/3 \r\n"), std::string::npos);
    ASSERT_EQ(back.WAVEFRONT_Load(path.c_str(), 1, 1, nullptr, 0), 0);
    EXPECT_EQ(Corners(back), corners);
    for (int k = 0; k < 7; ++k) {
        const KSVVector3f& want = vertNrm[m.polyVInd[k]];
        EXPECT_NEAR(back.nodeNrm[k].x, want.x, 1e-5f);
        EXPECT_NEAR(back.nodeNrm[k].y, want.y, 1e-5f);
        EXPECT_NEAR(back.nodeNrm[k].z, want.z, 1e-5f);
        EXPECT_EQ(back.nodeUvw[k], m.nodeUvw[k]);
    }
    std::remove(path.c_str());
}

TEST(WavefrontSave, Failures)
{
    KSVGeometry m;
    const std::string path = TempPath("fail.obj");
    EXPECT_EQ(m.WAVEFRONT_Save(path.c_str(), 0, 0), 132);
    MakeMesh(m);
    EXPECT_EQ(m.WAVEFRONT_Save(::testing::TempDir().c_str(), 0, 0), 133);  // a folder
    EXPECT_EQ(m.WAVEFRONT_Save(nullptr, 0, 0), 133);
    // A full device: the data never reaches it, whichever write or the close notices.
    if (FILE* full = std::fopen("/dev/full", "wb")) {
        std::fclose(full);
        EXPECT_EQ(m.WAVEFRONT_Save("/dev/full", 2, 2), 135);
    }
    // A node mode with no nodes to write: nothing is written.
    ksvmem::Free(m.memory, m.polyNumNodes);
    ksvmem::Free(m.memory, m.polyVInd);
    m.numPoly = 0;
    std::remove(path.c_str());
    EXPECT_EQ(m.WAVEFRONT_Save(path.c_str(), 2, 0), -1);
    EXPECT_EQ(ReadFile(path), "");
    // Kinds the mesh lacks are written as mode 0.
    ksvmem::Free(m.memory, m.nodeNrm);
    ksvmem::Free(m.memory, m.nodeUvw);
    EXPECT_EQ(m.WAVEFRONT_Save(path.c_str(), 2, 1), 0);
    EXPECT_EQ(ReadFile(path).find("Normals"), std::string::npos);
    std::remove(path.c_str());
}

}  // namespace

namespace {

TEST(WavefrontFormat, ThroughSetAndSave)
{
    KSVGeometry m;
    MakeMesh(m);
    const std::string base = TempPath("dispatch");
    ASSERT_EQ(m.Save(base.c_str(), 0, 0, KSVGeometry::fileFormatWavefront, 2, 0, 0, 2, nullptr, nullptr, nullptr), 0);
    const std::string path = base + ".obj";
    KSVGeometry back;
    // No group line in the file: every polygon counts as inside the filter.
    ASSERT_EQ(back.Set(path.c_str(), 1, 1, 1, 1, nullptr, nullptr, nullptr, "x", 0), 0);
    EXPECT_STREQ(back.path, path.c_str());
    EXPECT_EQ(Corners(back), Corners(m));
    ASSERT_NE(back.nodeUvw, nullptr);
    ASSERT_NE(back.nodeNrm, nullptr);
    EXPECT_EQ(back.vertMot, nullptr);
    EXPECT_EQ(back.nodeUvw[6], m.nodeUvw[6]);
    EXPECT_EQ(back.nodeNrm[6], m.nodeNrm[6]);
    std::remove(path.c_str());
}

}  // namespace
