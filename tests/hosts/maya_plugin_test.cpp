// Drives the real Vornalis.mll through the host stand-in, loading it with
// dlopen as the host does.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <maya/MFnMesh.h>
#include <maya/StandInHost.h>

#include "hosts/long_folder.h"
#include "support/scoped.h"

namespace {

using EntryFn = MStatus (*)(MObject);
using mayastandin::AttributeRecord;

// Each test dlopens the plug-in, resolves initializePlugin and uninitializePlugin, and passes both
// one plug-in object; Load registers through initializePlugin and looks the node type up, MakeNode
// builds a node with a data block of default inputs, Set writes inputs and Compute evaluates a
// plug.
class MayaPlugin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The host is one global reached through TheHost(), cleared before the plug-in registers
        // into it.
        mayastandin::ResetHost();
        // RTLD_NOW resolves every symbol at load, so a missing one fails here; RTLD_LOCAL keeps
        // the plug-in's symbols out of the global namespace.
        lib_ = dlopen(VORNALIS_MLL, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        init_ = reinterpret_cast<EntryFn>(dlsym(lib_, "initializePlugin"));
        uninit_ = reinterpret_cast<EntryFn>(dlsym(lib_, "uninitializePlugin"));
        ASSERT_NE(init_, nullptr);
        ASSERT_NE(uninit_, nullptr);
        plugin_ = MObject(std::make_shared<mayastandin::PluginObject>());
    }

    void TearDown() override
    {
        // Plug-in objects go before the plug-in's code is unloaded.
        node_.reset();
        block_ = MDataBlock();
        mayastandin::TheHost().scene.clear();
        // lib_ stays null when dlopen failed in SetUp.
        if (lib_) dlclose(lib_);
        mayastandin::ResetHost();
    }

    void Load()
    {
        ASSERT_TRUE(init_(plugin_));
        // Null until initializePlugin has registered the node type.
        type_ = mayastandin::FindNodeType("Vornalis");
        ASSERT_NE(type_, nullptr);
    }

    // A fresh node with default inputs.
    void MakeNode()
    {
        node_ = mayastandin::CreateNodeInstance(*type_);
        ASSERT_NE(node_, nullptr);
        // The block starts with every input at its registered default.
        block_ = mayastandin::MakeDataBlock(*type_);
    }

    void Set(const char* name, const std::string& value)
    {
        ASSERT_TRUE(mayastandin::SetInput(*type_, block_, name, value)) << name;
    }

    MStatus Compute(const char* plug = "outMesh")
    {
        return mayastandin::Evaluate(*type_, *node_, block_, plug);
    }

    const mayastandin::MeshData* Output()
    {
        const auto* rec = mayastandin::FindAttribute(*type_, "outMesh");
        // The mesh as<> finds in the outMesh entry of the block, null where none was written.
        return block_.find(rec)->data.as<mayastandin::MeshData>();
    }

    std::string WriteFixture(const char* name, const std::string& text)
    {
        // Each test process gets its own folder: ctest runs them side by side.
        const std::string dir = ::testing::TempDir() + "maya_" + std::to_string(::getpid()) + "/";
        // Made once per test and reused by later fixtures in the same test.
        if (fixtures_.Path() != dir) fixtures_.Make(dir);
        std::ofstream(dir + name, std::ios::binary) << text;
        // The folder with its closing '/', ready to be set as m_flPath.
        return dir;
    }

    void* lib_ = nullptr;
    EntryFn init_ = nullptr, uninit_ = nullptr;
    MObject plugin_;
    // Points into the host's registry, set by Load.
    const mayastandin::NodeType* type_ = nullptr;
    std::shared_ptr<MPxNode> node_;
    MDataBlock block_;
    ksvtest::ScopedFolder fixtures_;  // WriteFixture's folder, removed when the test ends
};

// A quad and a triangle sharing an edge, with UVs and normals per corner.
const char* kObjFixture =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0.5 0\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvt 0.5 0.5\n"
    "vn 0 0 1\n"
    "f 1/1/1 2/2/1 3/3/1 4/4/1\nf 2/2/1 5/5/1 3/3/1\n";

TEST_F(MayaPlugin, RegistersNodeAndCommand)
{
    Load();
    const auto& host = mayastandin::TheHost();
    ASSERT_FALSE(host.infoLines.empty());
    EXPECT_EQ(host.infoLines[0], "[Brenvask] initializing plugin Vornalis v.1.2.");
    EXPECT_NE(mayastandin::FindCommand("VornalisCreate"), nullptr);
    // MApiVersion is a variable holding a char pointer, so the address dlsym gives is read once
    // more.
    const char* api = *static_cast<const char**>(dlsym(lib_, "MApiVersion"));
    EXPECT_STREQ(api, "20180000");

    // 32 inputs and outMesh last; each input affects outMesh, giving 32 affects pairs, checked in
    // the loop.
    ASSERT_EQ(type_->attributes.size(), 33u);
    EXPECT_EQ(type_->affects.size(), 32u);
    struct Expect
    {
        const char* name;
        const char* nice;
        AttributeRecord::Kind kind;
        double def;
        bool soft;
        double softMin, softMax;
    };
    const Expect table[] = {
        {"m_active", "Active", AttributeRecord::kBool, 1, false, 0, 0},
        {"m_flPath", "Path", AttributeRecord::kString, 0, false, 0, 0},
        {"m_flName", "Filename", AttributeRecord::kString, 0, false, 0, 0},
        {"m_flFormat", "Fileformat", AttributeRecord::kEnum, 4, false, 0, 0},
        {"m_flIndexMode", "Index Mode", AttributeRecord::kEnum, 0, false, 0, 0},
        {"m_flIdxValue", "Idx Value", AttributeRecord::kFloat, 1, true, 1, 10},
        {"m_flIdxFractionStrength", "Idx Fraction Strength", AttributeRecord::kFloat, 0, true, 0, 1},
        {"m_flLoadNormals", "Load Normal Vectors", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_flLoadMotions", "Load Motion Vectors", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_flLoadUVWs", "Load UVWs", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_flLoadColors", "Load Colors", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_wfObjGroupActive", "Use Groups", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_wfObjGroupInvert", "Invert", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_wfObjGroupNames", "Group Names", AttributeRecord::kString, 0, false, 0, 0},
        {"m_dtScaleMotions", "Scale Motion Vectors", AttributeRecord::kFloat, 1, false, 0, 0},
        {"m_dtBlurNormals", "Blur Normals", AttributeRecord::kInt, 0, true, 0, 10},
        {"m_dtBlurMotions", "Blur Motions", AttributeRecord::kInt, 0, true, 0, 10},
        {"m_dtBlurUVWs", "Blur UVWs", AttributeRecord::kInt, 0, true, 0, 10},
        {"m_dtBlurColors", "Blur Colors", AttributeRecord::kInt, 0, true, 0, 10},
        {"m_fxFixDoubleEdges", "Fix double Edges", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_fxFixNonManiEdges", "Fix non-manifold Edges", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_fxCloseHoles", "Close Holes", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_fxInvertPolygons", "Invert Polygons", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_fxQuadrangulate", "Quadrangulate", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_fxRemoveInteriors", "Remove Interiors", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_fxPush", "Push", AttributeRecord::kFloat, 0, true, 0, 3},
        {"m_fxThickness", "Thickness", AttributeRecord::kFloat, 0, true, 0, 3},
        {"m_fxTriangulate", "Triangulate", AttributeRecord::kEnum, 0, false, 0, 0},
        {"m_fxSimpleSmooth", "Simple Smooth", AttributeRecord::kInt, 0, true, 0, 25},
        {"m_dtPostBlurNormals", "Blur Normals", AttributeRecord::kInt, 0, true, 0, 10},
        {"m_dtPostDisconnectPolys", "Disconnect all Polygons", AttributeRecord::kBool, 0, false, 0, 0},
        {"m_msSetOnlyVertices", "Set only Vertices (and 1st Polygon)", AttributeRecord::kBool, 0, false, 0, 0},
    };
    for (size_t i = 0; i < 32; ++i) {
        const auto* a = type_->attributes[i].as<AttributeRecord>();
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(a->longName, table[i].name);
        // Each input uses the same text for its long and short names.
        EXPECT_EQ(a->shortName, table[i].name);
        EXPECT_EQ(a->niceName, table[i].nice);
        EXPECT_EQ(a->kind, table[i].kind);
        EXPECT_TRUE(a->storable);
        // Every input but the strings is keyable.
        EXPECT_EQ(a->keyable, a->kind != AttributeRecord::kString);
        if (a->kind != AttributeRecord::kString) {
            // String defaults are checked by name after the loop.
            EXPECT_EQ(a->defaultNumber, table[i].def);
        }
        EXPECT_EQ(a->hasSoftMin, table[i].soft);
        if (table[i].soft) {
            EXPECT_EQ(a->softMin, table[i].softMin);
            EXPECT_EQ(a->softMax, table[i].softMax);
        }
        EXPECT_EQ(type_->affects[i].first, type_->attributes[i]);
        EXPECT_EQ(type_->affects[i].second, type_->attributes[32]);
    }
    const auto* out = type_->attributes[32].as<AttributeRecord>();
    EXPECT_EQ(out->longName, "outMesh");
    EXPECT_EQ(out->kind, AttributeRecord::kMesh);
    EXPECT_FALSE(out->storable);

    EXPECT_EQ(mayastandin::FindAttribute(*type_, "m_flPath")->defaultText, "C:/Temp/Cache/");
    EXPECT_EQ(mayastandin::FindAttribute(*type_, "m_flName")->defaultText, "File.#");
    EXPECT_EQ(mayastandin::FindAttribute(*type_, "m_wfObjGroupNames")->defaultText, "grp1;grp2;");
    const auto& fmt = mayastandin::FindAttribute(*type_, "m_flFormat")->enumFields;
    ASSERT_EQ(fmt.size(), 5u);
    EXPECT_EQ(fmt[0].first, "Proprietary, binary   (.kdx2)");
    EXPECT_EQ(fmt[3].first, "RealFlow   (.bin)");
    // The last entry carries value 4, the default of m_flFormat above.
    EXPECT_EQ(fmt[4].second, 4);
    const auto& tri = mayastandin::FindAttribute(*type_, "m_fxTriangulate")->enumFields;
    ASSERT_EQ(tri.size(), 3u);
    EXPECT_EQ(tri[1].first, "Concave Polygons");

    ASSERT_TRUE(uninit_(plugin_));
    EXPECT_EQ(mayastandin::FindNodeType("Vornalis"), nullptr);
    EXPECT_EQ(mayastandin::FindCommand("VornalisCreate"), nullptr);
    // Loading again registers both anew.
    Load();
    EXPECT_NE(mayastandin::FindCommand("VornalisCreate"), nullptr);
}

TEST_F(MayaPlugin, FailedNodeRegistrationFailsTheLoad)
{
    // Only node registration fails; the message goes to stderr, which is captured.
    mayastandin::TheHost().failRegisterNode = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(init_(plugin_));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("registerNode"), std::string::npos);
    // The command is still registered (and reported) as before.
    EXPECT_NE(mayastandin::FindCommand("VornalisCreate"), nullptr);
}

TEST_F(MayaPlugin, ComputeBuildsMeshWithNormalsAndUVs)
{
    Load();
    MakeNode();
    const std::string dir = WriteFixture("frame.0007.obj", kObjFixture);
    Set("m_flPath", dir);
    Set("m_flName", "frame.####");
    Set("m_flFormat", "2");
    // Idx 7 with "frame.####" and format 2 gives frame.0007.obj.
    Set("m_flIdxValue", "6.5");  // rounds half away from zero: 7
    Set("m_flLoadNormals", "on");
    Set("m_flLoadUVWs", "on");
    mayastandin::TheHost().numThreads = 3;
    ASSERT_TRUE(Compute());
    // The compute sets OpenMP's thread count from the host's numThreads.
    EXPECT_EQ(omp_get_max_threads(), 3);

    const auto* m = Output();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->numVertices, 5);
    ASSERT_EQ(m->numPolygons, 2);
    EXPECT_EQ(m->counts, (std::vector<int>{4, 3}));
    // The file's 1-based face indices, made 0-based.
    EXPECT_EQ(m->connects, (std::vector<int>{0, 1, 2, 3, 1, 4, 2}));
    for (const auto& p : m->points) EXPECT_EQ(p.w, 1.0f);
    EXPECT_EQ(m->points[4].x, 2.0f);
    // One normal per vertex, five, while UVs come one per corner: 4 + 3 = 7.
    ASSERT_EQ(m->normals.size(), 5u);
    EXPECT_NEAR(m->normals[1].z, 1.0, 1e-6);
    ASSERT_EQ(m->u.size(), 7u);  // one UV per corner
    EXPECT_EQ(m->uvIds, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    // Corner 5 is the triangle's second corner, vt 5 in the file, (0.5, 0.5).
    EXPECT_FLOAT_EQ(m->u[5], 0.5f);
    EXPECT_FLOAT_EQ(m->v[5], 0.5f);
    EXPECT_TRUE(m->colors.empty());
    EXPECT_TRUE(mayastandin::TheHost().errorLines.empty());
}

TEST_F(MayaPlugin, MissingFileGivesTwoErrorLinesAndEmptyMesh)
{
    Load();
    MakeNode();
    Set("m_flPath", "/nonexistent/dir/");
    Set("m_flName", "none.#");
    Set("m_flFormat", "2");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Compute());
    // stderr gets one summary line while the host's error stream gets the two detailed lines.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Vornalis] ERROR creating mesh.\n");
    const auto& errors = mayastandin::TheHost().errorLines;
    ASSERT_EQ(errors.size(), 2u);
    // With the default idx 1, "none.#" becomes none.1.obj.
    EXPECT_EQ(errors[0], "[Vornalis] failed to load or create \"/nonexistent/dir//none.1.obj\".");
    EXPECT_EQ(errors[1], "[Vornalis] error 45: unable to find or open file.");
    const auto* m = Output();
    ASSERT_NE(m, nullptr);
    // On failure the output is an empty mesh rather than none.
    EXPECT_EQ(m->numVertices, 0);
    EXPECT_EQ(m->numPolygons, 0);
}

TEST_F(MayaPlugin, LongFileNameErrorLineIsWhole)
{
    Load();
    MakeNode();
    // 1535 + 511 characters: the joined name does not fit its buffer, so the
    // load reports 45 with the empty name; a name just inside is shown whole.
    Set("m_flPath", std::string(1535, 'p'));
    Set("m_flName", std::string(511, 'n'));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Compute());
    testing::internal::GetCapturedStderr();
    auto& errors = mayastandin::TheHost().errorLines;
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "[Vornalis] failed to load or create \"\".");
    EXPECT_EQ(errors[1], "[Vornalis] error 45: unable to find or open file.");

    errors.clear();
    // 1531 characters; with '/', 500 name characters and ".obj" the name is 2036, inside the
    // buffer, and no frame number is inserted because the name has no '#'.
    const std::string dir = "/" + std::string(1530, 'd');
    Set("m_flPath", dir);
    Set("m_flName", std::string(500, 'n'));
    Set("m_flFormat", "2");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Compute());
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "[Vornalis] failed to load or create \"" + dir + "/" + std::string(500, 'n') + ".obj\".");
}

TEST_F(MayaPlugin, OverlongTextsAreRefusedNotCut)
{
    Load();
    MakeNode();
    const std::string refused = "[Vornalis] error 7: illegal parameter value.";
    struct Case
    {
        const char* attr;
        size_t length;
        bool refused;
    };
    // Each field holds one character less than its size.
    const Case cases[] = {{"m_flPath", 1536, true},         {"m_flPath", 1535, false},
                          {"m_flName", 512, true},          {"m_flName", 511, false},
                          {"m_wfObjGroupNames", 2048, true}, {"m_wfObjGroupNames", 2047, false}};
    auto& errors = mayastandin::TheHost().errorLines;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " " + std::to_string(c.length));
        // All three fields are reset each case so only the field under test is overlong.
        Set("m_flPath", "/nonexistent/");
        Set("m_flName", "f.#");
        Set("m_wfObjGroupNames", "");
        // "/" plus length - 1 characters makes the value exactly length long.
        Set(c.attr, "/" + std::string(c.length - 1, 'x'));
        errors.clear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Compute());
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(errors.size(), 2u);
        // An accepted value still fails, on the missing file or a joined name that is too long, so
        // its first line is not compared.
        if (c.refused) {
            EXPECT_EQ(errors[0], "[Vornalis] failed to load or create \"\".");
        }
        EXPECT_EQ(errors[1] == refused, c.refused) << errors[1];
    }

    // A folder whose first 1535 characters name a folder with a valid frame
    // loads nothing: the cut text would have loaded that frame.
    const std::string base = ::testing::TempDir() + "mayalong_" + std::to_string(::getpid());
    // Removes base and the deep folders under it when the test ends.
    const ksvtest::ScopedFolder baseFolder(base);
    const std::string folder = hosttest::MakeFolderOfLength(base, 1535);
    ASSERT_EQ(folder.size(), 1535u);
    std::ofstream(folder + "f.0001.obj", std::ios::binary) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    Set("m_flName", "f.####");
    Set("m_flFormat", "2");
    // Idx 1 with "f.####" picks f.0001.obj.
    Set("m_flIdxValue", "1");
    Set("m_flPath", folder);
    errors.clear();
    EXPECT_TRUE(Compute());
    EXPECT_EQ(Output()->numVertices, 3);
    Set("m_flPath", folder + std::string(26, 'x'));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Compute());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, (std::vector<std::string>{"[Vornalis] failed to load or create \"\".", refused}));
    // A refused path empties the output instead of leaving the earlier three-vertex mesh.
    EXPECT_EQ(Output()->numVertices, 0);
}

TEST_F(MayaPlugin, InactiveNodeOutputsEmptyMesh)
{
    Load();
    MakeNode();
    Set("m_active", "off");
    Set("m_flPath", "/nonexistent/");
    // An inactive node succeeds with an empty mesh and reports nothing about its missing path.
    EXPECT_TRUE(Compute());
    ASSERT_NE(Output(), nullptr);
    EXPECT_EQ(Output()->numVertices, 0);
    EXPECT_TRUE(mayastandin::TheHost().errorLines.empty());
}

TEST_F(MayaPlugin, OnlyVerticesKeepsFirstPolygonAndNoAttributes)
{
    Load();
    MakeNode();
    Set("m_flPath", WriteFixture("only.1.obj", kObjFixture));
    Set("m_flName", "only.#");
    Set("m_flFormat", "2");
    Set("m_flLoadNormals", "on");
    Set("m_flLoadUVWs", "on");
    Set("m_msSetOnlyVertices", "on");
    ASSERT_TRUE(Compute());
    const auto* m = Output();
    // All five vertices remain, but only the first polygon, the quad, and no normals or UVs
    // although both were switched on.
    EXPECT_EQ(m->numVertices, 5);
    EXPECT_EQ(m->counts, (std::vector<int>{4}));
    EXPECT_EQ(m->connects, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(m->normals.empty());
    EXPECT_TRUE(m->u.empty());
}

TEST_F(MayaPlugin, OtherPlugIsUnknownAndInputFailureIsReported)
{
    Load();
    MakeNode();
    // Only outMesh is computed; any other plug is refused and no output is written.
    EXPECT_EQ(Compute("m_active").statusCode(), MStatus::kUnknownParameter);
    EXPECT_EQ(Output(), nullptr);

    // Reading the m_fxPush input fails, and the compute gives up with kFailure.
    mayastandin::TheHost().failInputValueFor = "m_fxPush";
    testing::internal::CaptureStderr();
    EXPECT_EQ(Compute().statusCode(), MStatus::kFailure);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR getting Vornalis m_fxPush attribute handle\n");
}

TEST_F(MayaPlugin, CreateCommandBuildsNetwork)
{
    Load();
    auto& host = mayastandin::TheHost();
    ASSERT_TRUE(mayastandin::RunCommand("VornalisCreate", {}));
    const std::vector<std::string> first = {
        "createNode transform -n Vornalis1",
        "createNode mesh -n VornalisShape1 -p Vornalis1",
        "sets -add initialShadingGroup VornalisShape1",
        "createNode Vornalis -n VornalisNode1",
        "connectAttr VornalisNode1.outMesh VornalisShape1.inMesh",
        "select Vornalis1",
    };
    // Six host commands in order; the node's outMesh feeds the shape's inMesh, and the transform
    // ends selected.
    EXPECT_EQ(host.commandLog, first);
    EXPECT_EQ(host.selection, std::vector<std::string>{"Vornalis1"});

    host.commandLog.clear();
    ASSERT_TRUE(mayastandin::RunCommand("VornalisCreate", {}));
    ASSERT_EQ(host.commandLog.size(), 6u);
    // The next call numbers the names 2.
    EXPECT_EQ(host.commandLog[1], "createNode mesh -n VornalisShape2 -p Vornalis2");
    EXPECT_EQ(host.commandLog[4], "connectAttr VornalisNode2.outMesh VornalisShape2.inMesh");

    host.commandLog.clear();
    host.infoLines.clear();
    ASSERT_TRUE(mayastandin::RunCommand("VornalisCreate", {"-v", "on", "-n", "myReaderMesh"}));
    EXPECT_EQ(host.infoLines, (std::vector<std::string>{"[VornalisCreate] base node name: myReaderMesh",
                                                        "[VornalisCreate] creating the main nodes."}));
    // -n replaces the base name and numbering starts again at 1 for it; -v on adds the two info
    // lines.
    EXPECT_EQ(host.commandLog[0], "createNode transform -n myReaderMesh1");
    EXPECT_EQ(host.commandLog[3], "createNode Vornalis -n myReaderMeshNode1");
}

TEST_F(MayaPlugin, CreateCommandArgumentErrors)
{
    Load();
    auto& host = mayastandin::TheHost();
    struct Case
    {
        std::vector<std::string> args;
        const char* error;
    };
    // Each bad argument list gives exactly one error line and runs no host command.
    const Case cases[] = {
        {{"-n"}, "[VornalisCreate] missing name after \"-n\"."},
        {{"-n", "-v"}, "[VornalisCreate] missing name after \"-n\"."},
        {{"-v", "yes"}, "[VornalisCreate] syntax error: \"-v\" (unknown or missing argument?)"},
        {{"-x", "3"}, "[VornalisCreate] syntax error: \"-x\" (unknown or missing argument?)"},
        // Names go into host commands: anything but an identifier is refused.
        {{"-n", "a;file"}, "[VornalisCreate] syntax error: \"-n\" (unknown or missing argument?)"},
        {{"-n", "9lives"}, "[VornalisCreate] syntax error: \"-n\" (unknown or missing argument?)"},
    };
    for (const auto& c : cases) {
        host.errorLines.clear();
        host.commandLog.clear();
        EXPECT_FALSE(mayastandin::RunCommand("VornalisCreate", c.args));
        ASSERT_EQ(host.errorLines.size(), 1u);
        EXPECT_EQ(host.errorLines[0], c.error);
        EXPECT_TRUE(host.commandLog.empty());
    }
    // Each help spelling prints five usage lines and runs nothing.
    for (const char* help : {"-h", "-help", "--help"}) {
        host.infoLines.clear();
        EXPECT_TRUE(mayastandin::RunCommand("VornalisCreate", {help}));
        ASSERT_EQ(host.infoLines.size(), 5u);
        EXPECT_EQ(host.infoLines[0], "usage: VornalisCreate [-h] [-v on|off] [-n baseName]");
        EXPECT_EQ(host.infoLines[4], "example: VornalisCreate -v on -n myReaderMesh");
        EXPECT_TRUE(host.commandLog.empty());
    }
}

}  // namespace
