// The OBJ reader cut into pieces read side by side gives the one-piece
// result bit for bit, codes included, whatever lands on a cut.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_WavefrontText.h"
#include "mesh/file_util.h"
#include "mesh/mesh_fixtures.h"

namespace {

struct Loaded
{
    int rc = 0;
    std::string bytes;  // every static array
};

std::string Bytes(const KSVGeometry& g)
{
    std::string out;
    out.append(reinterpret_cast<const char*>(&g.numVert), 4).append(reinterpret_cast<const char*>(&g.numPoly), 4);
    ksvtest::AppendMeshArrays(out, g, true);
    return out;
}

// wide false: the scans below AVX2, on the baseline instructions.
Loaded LoadText(const std::string& text, int pieces, const char* filter = nullptr, bool finishWhileParsing = true,
                bool wide = true)
{
    const ksvtest::ScopedLevel level(wide ? ksvcpu::kAvx512 : ksvcpu::kAvx);
    const std::string path = ksvtest::TempPath("objpieces", "in.obj");
    ksvtest::WriteFile(path, text);
    KSVGeometry g;
    Loaded r;
    r.rc = ksvobj::LoadInPieces(g, path.c_str(), true, true, filter, false, pieces, pieces < 4 ? pieces : 4,
                                finishWhileParsing);
    r.bytes = Bytes(g);
    std::remove(path.c_str());
    return r;
}

void ExpectSameInPieces(const std::string& text, const char* what, std::initializer_list<int> counts = {2, 3, 7, 16})
{
    const Loaded one = LoadText(text, 1);
    for (int pieces : counts) {
        const Loaded many = LoadText(text, pieces);
        EXPECT_EQ(many.rc, one.rc) << what << ", " << pieces << " pieces";
        EXPECT_TRUE(many.bytes == one.bytes) << what << ", " << pieces << " pieces";
    }
}

// One face corner " v", " v/vt", " v//vn" or " v/vt/vn" (form 0..3).
void AppendCorner(std::string& t, int form, int v, int vt, int vn)
{
    char line[48];
    switch (form) {
        case 0: std::snprintf(line, sizeof line, " %d", v); break;
        case 1: std::snprintf(line, sizeof line, " %d/%d", v, vt); break;
        case 2: std::snprintf(line, sizeof line, " %d//%d", v, vn); break;
        default: std::snprintf(line, sizeof line, " %d/%d/%d", v, vt, vn); break;
    }
    t += line;
}

// A random mesh text: values in many forms, faces in all four token forms,
// line ends of every kind, and some lines that take their values from the
// lines below. `flaw` adds one thing that fails or stops the load.
std::string RandomObj(std::mt19937& rng, int flaw)
{
    std::uniform_real_distribution<double> val(-100, 100);
    const int nv = 200 + static_cast<int>(rng() % 400);
    const char* breaks[] = {"\n", "\r\n", "\r", "\n\n", "\r\n \r\n"};
    const char* br = breaks[rng() % 5];
    std::string t = "# random mesh\nmtllib x.mtl\n";
    char line[256];
    for (int i = 0; i < nv; ++i) {
        const int form = static_cast<int>(rng() % 20);
        if (form == 0) {
            // The third value on the next line.
            std::snprintf(line, sizeof line, "v %.3f %.9g%s%.5e", val(rng), val(rng), br, val(rng));
        } else if (form == 1) {
            std::snprintf(line, sizeof line, "v %.17g %g %d extra", val(rng), val(rng), static_cast<int>(rng() % 50));
        } else {
            std::snprintf(line, sizeof line, "v %.6f %.6f %.6f", val(rng), val(rng), val(rng));
        }
        t += line;
        t += br;
        if (rng() % 3 == 0) {
            std::snprintf(line, sizeof line, "vt %.4f %.4f%s", val(rng) / 100, val(rng) / 100, br);
            t += line;
        }
        if (rng() % 3 == 0) {
            std::snprintf(line, sizeof line, "vn %.5f %.5f %.5f%s", val(rng) / 100, val(rng) / 100, 0.5, br);
            t += line;
        }
        if (rng() % 50 == 0) t += std::string("g part") + br + "usemtl m" + br + "s 1" + br;
    }
    const int nvt = nv / 3, nvn = nv / 3;
    for (int f = 0; f < nv; ++f) {
        const int corners = 3 + static_cast<int>(rng() % 3);
        const int form = static_cast<int>(rng() % 4);
        t += rng() % 10 == 0 ? "p" : "f";
        for (int c = 0; c < corners; ++c) {
            const int v = 1 + static_cast<int>(rng() % nv);
            const int vt = 1 + static_cast<int>(rng() % (nvt + 1));
            const int vn = 1 + static_cast<int>(rng() % (nvn + 1));
            AppendCorner(t, form, v, vt, vn);
        }
        t += br;
    }
    // Lines that come after the faces naming them.
    t += std::string("vt 0.5 0.5") + br + "vn 0 0 1" + br;
    const size_t mid = t.size() / 2;
    switch (flaw) {
        case 1: t.insert(t.find(br, mid) + std::strlen(br), std::string("f 1 2 99999") + br); break;
        case 2: {
            std::string face = "f";
            for (int c = 0; c < 300; ++c) face += " 1";
            t.insert(t.find(br, mid) + std::strlen(br), face + br);
            break;
        }
        case 3: t.insert(t.find(br, mid) + std::strlen(br), std::string("v 1 2\0f 1 2 3", 13)); break;
        case 4: t += "v 1 2"; break;
        case 5: t += "v 1 2 3"; break;
        default: break;
    }
    return t;
}

TEST(WavefrontPieces, RandomMeshesMatchTheOnePieceRoad)
{
    std::mt19937 rng(77);
    for (int i = 0; i < 18; ++i) {
        const int flaw = i % 6;
        const std::string text = RandomObj(rng, flaw);
        ExpectSameInPieces(text, ("mesh " + std::to_string(i) + ", flaw " + std::to_string(flaw)).c_str());
    }
}

// The scans with the processor's wide instructions read every random text as
// the baseline ones do, whole and in pieces.
TEST(WavefrontPieces, WideScansMatchTheBaseline)
{
    std::mt19937 rng(78);
    for (int i = 0; i < 12; ++i) {
        const int flaw = i % 6;
        const std::string text = RandomObj(rng, flaw);
        for (int pieces : {1, 3}) {
            const Loaded base = LoadText(text, pieces, nullptr, true, false);
            const Loaded wide = LoadText(text, pieces, nullptr, true, true);
            EXPECT_EQ(wide.rc, base.rc) << "mesh " << i << ", " << pieces << " pieces";
            EXPECT_TRUE(wide.bytes == base.bytes) << "mesh " << i << ", " << pieces << " pieces";
        }
    }
}

// A mesh text that loads: every index names a line, faces of one to six
// corners in the token forms v, v/t, v/t/n (and v//n, which fails a load of
// UVWs, when `emptyTexture`), some with a corner twice (illegal, as are faces
// under three corners), and vertices no face uses. `badIndex` puts an index
// one past the vertices in a face near the end.
std::string LoadableObj(std::mt19937& rng, bool emptyTexture, bool badIndex)
{
    const int nv = 50 + static_cast<int>(rng() % 300), nvt = 1 + nv / 2, nvn = 1 + nv / 3;
    std::string t;
    char line[128];
    for (int i = 0; i < nv; ++i) {
        std::snprintf(line, sizeof line, "v %d.5 %d %d\n", i, i % 7, i % 3);
        t += line;
    }
    for (int i = 0; i < nvt; ++i) t += "vt 0." + std::to_string(i) + " 0.25\n";
    for (int i = 0; i < nvn; ++i) t += "vn 0 1 0." + std::to_string(i) + "\n";
    t += "g part\n";
    const int faces = nv;
    for (int f = 0; f < faces; ++f) {
        const int corners = 1 + static_cast<int>(rng() % 6);
        int form = static_cast<int>(rng() % 4);
        if (form == 2 && !emptyTexture) form = 3;
        int prev = 0;
        t += "f";
        for (int c = 0; c < corners; ++c) {
            int v = 1 + static_cast<int>(rng() % (nv * 9 / 10));  // the last tenth stays unused
            if (c > 0 && rng() % 8 == 0) v = prev;
            if (badIndex && f == faces - 3 && c == 1) v = nv + 1;
            prev = v;
            const int vt = 1 + static_cast<int>(rng() % nvt), vn = 1 + static_cast<int>(rng() % nvn);
            AppendCorner(t, form, v, vt, vn);
        }
        t += f % 50 == 25 ? "\ng other\n" : f % 50 == 49 ? "\ng part\n" : "\n";
    }
    return t;
}

// Indices made 0-based, vertices marked in use and faces tested as each face
// is stored, or in one walk after the parse: the same mesh and code.
TEST(WavefrontPieces, FacesFinishedWhileParsingMatchTheWalkAfter)
{
    std::mt19937 rng(123);
    int loaded = 0;
    for (int i = 0; i < 24; ++i) {
        const std::string text = LoadableObj(rng, i % 3 == 0, i % 8 == 7);
        for (int pieces : {1, 3}) {
            for (const char* filter : {static_cast<const char*>(nullptr), "part"}) {
                for (bool extras : {true, false}) {
                    KSVGeometry during, after;
                    const std::string path = ksvtest::TempPath("objpieces", "finish.obj");
                    ksvtest::WriteFile(path, text);
                    const int rcDuring =
                        ksvobj::LoadInPieces(during, path.c_str(), extras, extras, filter, false, pieces, pieces, true);
                    const int rcAfter =
                        ksvobj::LoadInPieces(after, path.c_str(), extras, extras, filter, false, pieces, pieces, false);
                    std::remove(path.c_str());
                    loaded += rcDuring == 0 && during.numPoly > 0;
                    EXPECT_EQ(rcDuring, rcAfter) << "mesh " << i << ", " << pieces << " pieces";
                    EXPECT_TRUE(Bytes(during) == Bytes(after)) << "mesh " << i << ", " << pieces << " pieces";
                }
            }
        }
    }
    EXPECT_GT(loaded, 100);  // of 192 loads; the rest fail alike (v//n with UVWs, a bad index)
}

TEST(WavefrontPieces, WhatAPieceCannotDecideAlone)
{
    // A vertex line whose last value sits behind the cut of two pieces.
    std::string a;
    while (a.size() < 4000) a += "v 0 0 0\n";
    a += "v 1 2\n";
    std::string b = "7\nv 4 5 6\nf 1 2 3\nf 1 2 203\n";
    while (b.size() < a.size()) b.insert(b.size() - 10, "# pad\n");
    b.resize(a.size(), '\n');
    ASSERT_EQ(a.size(), b.size());
    ExpectSameInPieces(a + b, "value behind the cut");
    const Loaded one = LoadText(a + b, 2);
    EXPECT_EQ(one.rc, 0);

    // A line longer than a piece's block buffer, and a group filter.
    std::string big = "v 0 0 0\nv 1 0 0\nv 0 1 0\n#" + std::string(3 << 20, 'c') + "\nf 1 2 3\n";
    big += "g keep\nf 1 2 3\ng drop\nf 3 2 1\n";
    ExpectSameInPieces(big, "long line");
    for (int pieces : {1, 4}) {
        const Loaded filtered = LoadText(big, pieces, "keep");
        EXPECT_EQ(filtered.rc, 0);
        EXPECT_EQ(filtered.bytes, LoadText(big, 1, "keep").bytes);
    }
}

// Real files from other projects' test suites: every one loads without a
// fault, and in pieces as in one.
TEST(WavefrontPieces, PeerFilesLoadAlikeInPieces)
{
    const std::string root = KSV_SHARED_DATA_DIR "/obj-peers";
    int files = 0;
    for (const char* project : {"assimp", "rapidobj", "tinyobjloader"}) {
        const std::string dir = root + "/" + project;
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".obj") != 0) continue;
            const std::string text = ksvtest::ReadFile(dir + "/" + name);
            ExpectSameInPieces(text, name.c_str(), {3});
            ++files;
        }
        closedir(d);
    }
    if (files == 0) GTEST_SKIP() << "no peer files at " << root;
    EXPECT_GT(files, 50);
}

}  // namespace
