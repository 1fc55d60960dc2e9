// OBJ files from other projects' test suites: the code, counts and node
// arrays each one gives, plain and with normals and UVWs asked for, and the
// values of the files whose numbers are written in unusual forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ksvlib/mesh/KSVGeometry.h"

namespace {

const std::string kRoot = KSV_SHARED_DATA_DIR "/obj-peers/";

struct Row
{
    const char* file;
    int plainCode;  // neither normals nor UVWs asked for
    int fullCode;   // both asked for; the counts below are of this load
    int vertices, polygons, nodes;
    int normals, uvws;  // node arrays present
};

// clang-format off
const Row kRows[] = {
    {"assimp/WusonOBJ.obj", 0, 0, 2117, 3732, 11196, 1, 1},
    {"assimp/box.obj", 0, 0, 8, 6, 24, 0, 0},
    {"assimp/box_UTF16BE.obj", 0, 0, 0, 0, 0, 0, 0},  // UTF-16: the NUL byte after the byte-order mark ends the text
    {"assimp/box_longline.obj", 149, 149, 0, 0, 0, 0, 0},  // a face of 937 corners
    {"assimp/box_without_lineending.obj", 0, 0, 8, 6, 24, 0, 0},
    {"assimp/concave_polygon.obj", 0, 0, 0, 0, 0, 0, 0},  // its one polygon repeats a vertex: illegal, cleaned away
    {"assimp/cube_mtllib_after_g.obj", 0, 0, 8, 12, 36, 1, 0},
    {"assimp/cube_usemtl.obj", 0, 0, 8, 12, 36, 1, 0},
    {"assimp/cube_with_vertexcolors.obj", 0, 0, 8, 12, 36, 1, 0},
    {"assimp/invalid_empty.obj", 0, 0, 0, 0, 0, 0, 0},
    {"assimp/invalid_malformed.obj", 50, 50, 0, 0, 0, 0, 0},  // indices 12, -1 and 0
    {"assimp/invalid_malformed2.obj", 0, 0, 8, 5, 20, 0, 0},  // a bare "f" line is not a face line
    {"assimp/multiple_spaces.obj", 0, 0, 3, 1, 3, 0, 1},
    {"assimp/number_formats.obj", 0, 0, 3, 1, 3, 0, 0},
    {"assimp/only_a_part_of_vertexcolors.obj", 0, 0, 5, 3, 9, 0, 0},
    {"assimp/point_cloud.obj", 0, 0, 0, 0, 0, 0, 0},  // vertices only: the clean drops unused vertices
    {"assimp/regr01.obj", 0, 0, 2108, 2710, 8130, 0, 1},
    {"assimp/regr_3429812.obj", 0, 0, 4, 3, 10, 0, 0},
    {"assimp/spider.obj", 0, 0, 762, 1368, 4104, 1, 1},
    {"assimp/testline.obj", 0, 0, 0, 0, 0, 0, 0},  // line elements are ignored
    {"assimp/testmixed.obj", 0, 0, 8, 12, 48, 0, 0},  // p lines read as faces, l lines ignored
    {"assimp/testpoints.obj", 0, 0, 8, 6, 24, 0, 0},
    {"assimp/ut_homogeneous_coordinates.obj", 0, 0, 3, 1, 3, 0, 0},
    {"assimp/ut_homogeneous_w_zero.obj", 0, 0, 3, 1, 3, 0, 0},
    {"assimp/ut_invalid_normals_uvs.obj", 0, 50, 0, 0, 0, 0, 0},  // a vt index past the last vt line; without, a repeated vertex
    {"assimp/ut_issue1111_usemtl_without_name.obj", 0, 0, 3, 1, 3, 0, 0},
    {"assimp/ut_issue1453_trailing_garbage.obj", 0, 0, 0, 0, 0, 0, 0},
    {"assimp/ut_line_continuations.obj", 0, 0, 3, 1, 3, 0, 0},
    {"assimp/ut_no_vt_just_vns.obj", 0, 0, 3, 1, 3, 1, 0},  // v/t tokens without vt lines: normals (0, 1, 0)
    {"assimp/ut_relative_indices.obj", 50, 50, 0, 0, 0, 0, 0},  // negative indices
    {"assimp/ut_zero_based_index.obj", 50, 50, 0, 0, 0, 0, 0},  // index 0
    {"rapidobj/color.obj", 0, 0, 8, 6, 24, 0, 0},
    {"rapidobj/mtllib_cube.obj", 0, 0, 8, 6, 24, 0, 0},
    {"rapidobj/primitives.obj", 50, 50, 0, 0, 0, 0, 0},  // negative indices
    {"rapidobj/teapot.obj", 0, 0, 3241, 3200, 12720, 1, 1},
    {"tinyobjloader/catmark_torus_creases0.obj", 0, 0, 32, 32, 128, 0, 1},
    {"tinyobjloader/cornell_box.obj", 50, 50, 0, 0, 0, 0, 0},  // negative indices
    {"tinyobjloader/cube-vertexcol.obj", 0, 0, 8, 6, 24, 0, 0},
    {"tinyobjloader/cube.obj", 0, 0, 8, 6, 24, 0, 0},
    {"tinyobjloader/invalid-face-definition.obj", 0, 0, 0, 0, 0, 0, 0},  // faces of one and two corners are illegal
    {"tinyobjloader/issue-138.obj", 0, 0, 8, 12, 36, 1, 1},
    {"tinyobjloader/issue-140-zero-face-idx.obj", 50, 50, 0, 0, 0, 0, 0},  // index 0
    {"tinyobjloader/issue-161-inconsistent-f.obj", 0, 0, 8, 12, 36, 0, 1},
    {"tinyobjloader/issue-235-usemtl-then-o.obj", 0, 0, 6, 2, 6, 1, 0},
    {"tinyobjloader/issue-295-trianguation-failure.obj", 0, 0, 16, 14, 56, 0, 1},
    {"tinyobjloader/leading-decimal-dot-issue-201.obj", 0, 0, 3, 1, 3, 0, 0},
    {"tinyobjloader/leading-zero-in-exponent-notation-issue-210.obj", 0, 0, 3, 1, 3, 0, 0},
    {"tinyobjloader/line-prim.obj", 0, 0, 0, 0, 0, 0, 0},
    {"tinyobjloader/map-bump.obj", 0, 0, 218, 400, 1200, 1, 1},
    {"tinyobjloader/points-prim.obj", 0, 0, 8, 1, 8, 0, 0},  // a p line of 8 corners is one polygon
    {"tinyobjloader/skin-weight.obj", 0, 0, 8, 6, 24, 0, 0},
    {"tinyobjloader/smoothing-group-two-squares.obj", 0, 0, 5, 2, 7, 0, 0},  // v//n tokens without vn lines
    {"tinyobjloader/smoothing-normal.obj", 0, 0, 8, 3, 12, 0, 0},
    {"tinyobjloader/test-nan.obj", 50, 50, 0, 0, 0, 0, 0},  // negative indices (before any NaN matters)
};
// clang-format on

TEST(WavefrontPeers, EveryFileGivesItsCodeAndCounts)
{
    if (access((kRoot + "LICENSES.txt").c_str(), R_OK) != 0) GTEST_SKIP() << "no peer files at " << kRoot;
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.file);
        const std::string path = kRoot + r.file;
        ASSERT_EQ(access(path.c_str(), R_OK), 0);
        KSVGeometry plain;
        EXPECT_EQ(plain.WAVEFRONT_Load(path.c_str(), 0, 0, nullptr, 0), r.plainCode);
        EXPECT_EQ(plain.nodeNrm, nullptr);
        EXPECT_EQ(plain.nodeUvw, nullptr);
        if (r.plainCode == 0 && r.fullCode == 0) {
            EXPECT_EQ(plain.numVert, r.vertices);
            EXPECT_EQ(plain.numPoly, r.polygons);
        }
        KSVGeometry full;
        EXPECT_EQ(full.WAVEFRONT_Load(path.c_str(), 1, 1, nullptr, 0), r.fullCode);
        EXPECT_EQ(full.numVert, r.vertices);
        EXPECT_EQ(full.numPoly, r.polygons);
        EXPECT_EQ(full.GetNumNodes(), r.nodes);
        EXPECT_EQ(full.nodeNrm != nullptr, r.normals != 0);
        EXPECT_EQ(full.nodeUvw != nullptr, r.uvws != 0);
        plain.Clear();
        full.Clear();
    }
}

TEST(WavefrontPeers, NumbersInUnusualFormsReadAsTheCLibraryReadsThem)
{
    if (access((kRoot + "LICENSES.txt").c_str(), R_OK) != 0) GTEST_SKIP() << "no peer files at " << kRoot;
    struct Value
    {
        const char* file;
        int vertex;
        float x, y, z;
    };
    const Value values[] = {
        {"tinyobjloader/leading-decimal-dot-issue-201.obj", 0, 0.08f, -70.0f, -5.532511f},
        {"tinyobjloader/leading-zero-in-exponent-notation-issue-210.obj", 0, 0.08f, -70.0f, -5.532511f},
        // "+1 +2. +3.0" and "-1 -2. -3.0"; the used vertices only are kept.
        {"assimp/number_formats.obj", 1, 1.0f, 2.0f, 3.0f},
        {"assimp/number_formats.obj", 2, -1.0f, -2.0f, -3.0f},
        // A fourth (homogeneous) value is not applied.
        {"assimp/ut_homogeneous_w_zero.obj", 0, -0.5f, 0.0f, 0.4f},
        // A backslash is a token of its own and reads as 0; the indented
        // rest of the line is not a line of its own kind.
        {"assimp/ut_line_continuations.obj", 1, -0.5f, 0.0f, -0.5f},
        {"assimp/ut_line_continuations.obj", 2, -0.5f, 0.0f, 0.5f},
        {"assimp/multiple_spaces.obj", 2, 3.0f, 1.0f, 2.0f},
    };
    for (const Value& v : values) {
        SCOPED_TRACE(std::string(v.file) + " vertex " + std::to_string(v.vertex));
        KSVGeometry g;
        ASSERT_EQ(g.WAVEFRONT_Load((kRoot + v.file).c_str(), 1, 1, nullptr, 0), 0);
        ASSERT_LT(v.vertex, g.numVert);
        EXPECT_FLOAT_EQ(g.vertPos[v.vertex].x, v.x);
        EXPECT_FLOAT_EQ(g.vertPos[v.vertex].y, v.y);
        EXPECT_FLOAT_EQ(g.vertPos[v.vertex].z, v.z);
        g.Clear();
    }
}

}  // namespace
