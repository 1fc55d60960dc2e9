// Drives the real Vornalis.cdl64 through the host stand-in, loading it with
// dlopen as the host does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "c4d_standin_host.h"
#include "hosts/long_folder.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"
#include "support/scoped.h"

namespace {

using c4dstandin::TheHost;

// NewReader creates objects by this id and the registration test expects the one registered
// plug-in to carry it.
constexpr Int32 kReaderId = 1061427;  // saved scenes refer to it: it must not change

// Lets unique_ptr release reader objects through BaseObject::Free, the host's release call, rather
// than through delete.
struct ObjectDeleter
{
    void operator()(BaseObject* op) const { BaseObject::Free(op); }
};
using ObjectPtr = std::unique_ptr<BaseObject, ObjectDeleter>;

// Each test loads the module afresh in SetUp and unloads it in TearDown, with the host reset on
// both sides, so registrations, descriptions, console lines and injected failures from one test
// never reach the next. Tests that need the plug-in registered call Start first.
class Cinema4DPlugin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The host is one global reached through TheHost(), so it is cleared before the module
        // sees it.
        c4dstandin::ResetHost();
        std::string error;
        // An ASSERT failing in SetUp ends the test before its body runs; the loader's error text
        // is streamed into the failure message.
        ASSERT_TRUE(c4dstandin::LoadModule(VORNALIS_CDL64, module_, &error)) << error;
        // The process id and the test name keep concurrent test processes and tests from sharing
        // files; the closing '/' lets tests append file names directly.
        dir_ = ::testing::TempDir() + "c4d_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        folder_.Make(dir_);
    }

    void TearDown() override
    {
        objects_.clear();  // plug-in instances go before the plug-in's code
        // EndModule pairs only with a start that succeeded, so a test that never started or
        // already ended the module is not ended twice.
        if (started_) c4dstandin::EndModule(module_);
        c4dstandin::UnloadModule(module_);
        c4dstandin::ResetHost();
    }

    void Start()
    {
        ASSERT_TRUE(c4dstandin::StartModule(module_));
        // Set only after StartModule succeeds, so a failed start is never ended by TearDown.
        started_ = true;
    }

    // A reader object with its defaults; the tests own it.
    BaseObject* NewReader(bool fromMenu = false)
    {
        // CreateObject yields null when the host is made to fail allocation; with fromMenu set the
        // object also gets the Phong tag that menu creation adds.
        BaseObject* op = c4dstandin::CreateObject(kReaderId, fromMenu);
        // objects_ owns each non-null reader, and TearDown clears it before the module ends or
        // unloads.
        if (op) objects_.emplace_back(op);
        return op;
    }

    void Set(BaseObject* op, Int32 id, const std::string& value)
    {
        // The value goes in as text, such as "on" or "2"; on failure the parameter id is streamed
        // into the message.
        ASSERT_TRUE(c4dstandin::SetParameter(op, id, value)) << id;
    }

    void WriteText(const std::string& name, const std::string& text)
    {
        // Binary mode writes the fixture byte for byte, keeping its '\n' line ends.
        std::ofstream(dir_ + name, std::ios::binary) << text;
    }

    // Saves triangles whose corners carry the given colours as a .ksv file.
    void SaveColouredKsv(const std::string& name, const std::vector<KSVVector3f>& pos, const std::vector<int>& corners,
                         const std::vector<KSVColor4f>& colours)
    {
        KSVGeometry g;
        // Every polygon is given 3 corners, so six corner indices make two triangles, {3, 3}.
        ksvtest::SetMesh(g, pos, std::vector<int>(corners.size() / 3, 3), corners);
        // Colours are stored per corner, one entry for each colour passed, so callers pass as many
        // colours as corner indices.
        g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, static_cast<int64_t>(colours.size()));
        // Stops before any allocation that failed is written through.
        ASSERT_TRUE(g.vertPos && g.polyNumNodes && g.polyVInd && g.nodeCol);
        for (size_t k = 0; k < colours.size(); ++k) g.nodeCol[k] = colours[k];
        // Save reports success with 0.
        ASSERT_EQ(g.Save((dir_ + name).c_str(), 1, 0, KSVGeometry::fileFormatKSV, 0, 0, 2, 0, nullptr, nullptr,
                         nullptr),
                  0);
    }

    c4dstandin::Module module_;
    bool started_ = false;
    std::string dir_;
    ksvtest::ScopedFolder folder_;  // dir_, removed with the test's files when the test ends
    // Reader objects made by NewReader, released with BaseObject::Free when the vector is cleared.
    std::vector<ObjectPtr> objects_;
};

// A quad and a triangle; one tilted normal for every corner, UVs per corner.
const char* kObjFixture =
    "v 0 0 1\nv 1 0 2\nv 1 1 3\nv 0 1 4\nv 2 0.5 5\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvt 0.5 0.5\n"
    "vn 0.6 0 0.8\n"
    "f 1/1/1 2/2/1 3/3/1 4/4/1\nf 2/2/1 5/5/1 3/3/1\n";

// Null from FindTag stays null through the cast; callers pass tag types that are variable tags,
// such as Tnormal, Tuvw or Tvertexmap.
const VariableTag* FindVariableTag(const BaseObject& op, Int32 type, const char* name = nullptr)
{
    return static_cast<const VariableTag*>(op.FindTag(type, name));
}

TEST_F(Cinema4DPlugin, RegistersGeneratorWithDescriptionAndIcon)
{
    Start();
    const auto& host = TheHost();
    // Exactly one object plug-in is registered at start-up, and the lines below check its fields
    // one by one.
    ASSERT_EQ(host.objectPlugins.size(), 1u);
    const auto& p = host.objectPlugins[0];
    EXPECT_EQ(p.id, kReaderId);
    EXPECT_EQ(p.name, "Brenvask - Vornalis 1.2");
    EXPECT_EQ(p.info, OBJECT_GENERATOR);
    EXPECT_NE(p.alloc, nullptr);
    EXPECT_EQ(p.description, "OVornalis");
    EXPECT_TRUE(p.hasIcon);
    EXPECT_EQ(p.iconWidth, 32);
    EXPECT_EQ(p.iconHeight, 32);
    EXPECT_EQ(p.diskLevel, 0);
    // A successful start writes nothing to the console.
    EXPECT_TRUE(host.console.empty());

    // The description declares every stored parameter with the kind Init writes.
    const c4dstandin::Description* d = c4dstandin::FindDescription("OVornalis");
    ASSERT_NE(d, nullptr);
    BaseObject* op = NewReader();
    ASSERT_NE(op, nullptr);
    // Init writes these entries when the reader is created, so a fresh reader shows the full
    // stored set.
    const auto& entries = op->Data().Entries();
    // Description and container are compared position by position, so both must list the
    // parameters in the same order.
    ASSERT_EQ(d->parameters.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(d->parameters[i].first, entries[i].id);
        EXPECT_EQ(d->parameters[i].second, entries[i].kind) << entries[i].id;
    }

    // Messages other than the system start-up answer false.
    for (intptr_t id : {0, 2, 22, 1000})
        EXPECT_EQ(c4dstandin::CallMain(module_, C4DPL_MESSAGE, reinterpret_cast<void*>(id)), -1) << id;

    // The end action frees the resources.
    objects_.clear();
    c4dstandin::EndModule(module_);
    started_ = false;
    // Ending the module removes the description it registered.
    EXPECT_EQ(c4dstandin::FindDescription("OVornalis"), nullptr);
}

TEST_F(Cinema4DPlugin, MainRefusesOldHostsAndReportsFailedSteps)
{
    // Nothing runs before the version check.
    EXPECT_EQ(c4dstandin::CallMain(module_, C4DPL_INIT), 0);
    EXPECT_TRUE(TheHost().objectPlugins.empty());

    // With 14999 the start fails with nothing registered; with 15000 it goes on as far as
    // registering, which failRegister then makes fail.
    TheHost().apiVersion = 14999;
    EXPECT_FALSE(c4dstandin::StartModule(module_));
    EXPECT_TRUE(TheHost().objectPlugins.empty());
    EXPECT_TRUE(TheHost().descriptions.empty());

    TheHost().apiVersion = 15000;
    TheHost().failRegister = true;
    EXPECT_FALSE(c4dstandin::StartModule(module_));  // the start action answers false
    EXPECT_TRUE(TheHost().objectPlugins.empty());
    // Ended by hand: started_ stays false, so TearDown does not end it again.
    c4dstandin::EndModule(module_);

    // A plug-in without its "res" folder cannot load its resources.
    TheHost() = c4dstandin::Host();
    // A copy of the module whose directory is the empty test folder, so the plug-in finds no
    // resources there.
    c4dstandin::Module bare = module_;
    bare.directory = dir_;
    // The start steps are sent one at a time: the version query answers kMinimumApiVersion.
    EXPECT_EQ(c4dstandin::CallMain(bare, C4DPL_INIT_VERSION, &TheHost().apiVersion), kMinimumApiVersion);
    // The system start-up message answers -1, the same value as an unhandled message, because
    // loading the resources fails.
    EXPECT_EQ(c4dstandin::CallMain(bare, C4DPL_MESSAGE, reinterpret_cast<void*>(intptr_t{C4DPL_INIT_SYS})), -1);
    // Without the icon the object still registers, with no icon.
    EXPECT_EQ(c4dstandin::CallMain(bare, C4DPL_INIT), 1);
    ASSERT_EQ(TheHost().objectPlugins.size(), 1u);
    EXPECT_FALSE(TheHost().objectPlugins[0].hasIcon);
    // Only the copy was started; module_ itself stays unstarted, so TearDown does not end it.
    c4dstandin::EndModule(bare);
}

TEST_F(Cinema4DPlugin, InitWritesTheDefaultsAndMenuCreationAddsPhong)
{
    Start();
    BaseObject* op = NewReader();
    ASSERT_NE(op, nullptr);
    using K = BaseContainer;
    // One expected entry: kind chooses whether text or number is compared, and a Bool matches when
    // number is non-zero.
    struct Default
    {
        Int32 id;
        K::Kind kind;
        const char* text;
        double number;
    };
    const Default table[] = {
        {1011, K::kString, "C:\\Temp\\Cache\\", 0}, {1012, K::kString, "File.#", 0}, {1013, K::kInt32, "", 4},
        {1020, K::kInt32, "", 0},   {1021, K::kFloat, "", 1},   {1022, K::kFloat, "", 0},
        {1030, K::kBool, "", 0},    {1031, K::kBool, "", 0},    {1032, K::kBool, "", 0},
        {1033, K::kBool, "", 0},    {1060, K::kBool, "", 0},    {1061, K::kBool, "", 0},
        {1062, K::kString, "grp1;grp2;", 0},                   {1101, K::kFloat, "", 1},
        {1102, K::kInt32, "", 0},   {1103, K::kInt32, "", 0},   {1104, K::kInt32, "", 0},
        {1105, K::kInt32, "", 0},   {1201, K::kBool, "", 0},    {1202, K::kBool, "", 0},
        {1203, K::kBool, "", 0},    {1204, K::kBool, "", 0},    {1205, K::kBool, "", 0},
        {1206, K::kBool, "", 0},    {1207, K::kFloat, "", 0},   {1208, K::kFloat, "", 0},
        {1209, K::kInt32, "", 0},   {1210, K::kInt32, "", 0},   {1211, K::kBool, "", 1},
        {1301, K::kInt32, "", 0},   {1302, K::kBool, "", 0},
    };
    const auto& entries = op->Data().Entries();
    // Exactly 31 entries, so the table and the container line up one to one.
    ASSERT_EQ(entries.size(), 31u);
    for (size_t i = 0; i < 31; ++i) {
        const auto& e = entries[i];
        // Names the parameter id in any failure from this row.
        SCOPED_TRACE(table[i].id);
        EXPECT_EQ(e.id, table[i].id);  // written in table order
        // ASSERT, not EXPECT, because the switch reads the field that kind selects.
        ASSERT_EQ(e.kind, table[i].kind);
        switch (e.kind) {
        case K::kString: EXPECT_EQ(e.text.str(), table[i].text); break;
        case K::kInt32: EXPECT_EQ(e.i, table[i].number); break;
        case K::kFloat: EXPECT_EQ(e.f, table[i].number); break;
        default: EXPECT_EQ(e.b, table[i].number != 0); break;
        }
    }

    // A reader created in code gets no tags; only menu creation adds the Phong tag.
    EXPECT_TRUE(op->Tags().empty());
    BaseObject* menu = NewReader(true);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->Tags().size(), 1u);
    const BaseTag* phong = menu->FindTag(Tphong);
    ASSERT_NE(phong, nullptr);
    // The fallbacks passed, true and -1.0, differ from the expected values, so a missing entry
    // fails rather than passing on its fallback.
    EXPECT_FALSE(phong->Data().GetBool(PHONGTAG_PHONG_ANGLELIMIT, true));
    EXPECT_EQ(phong->Data().GetFloat(PHONGTAG_PHONG_ANGLE, -1.0), 0.0);
    EXPECT_TRUE(menu->Message(1234));  // every message answers true

    // From here the host's allocation fails, CreateObject yields null and NewReader stores
    // nothing.
    TheHost().failMemAlloc = true;
    EXPECT_EQ(NewReader(), nullptr);
}

TEST_F(Cinema4DPlugin, LeftHandedConversionOnAndOff)
{
    Start();
    // The name matches "tri.#" with frame 1021 = 2 and format 1013 = 2, as set below.
    WriteText("tri.2.obj", kObjFixture);
    struct Case
    {
        const char* leftHanded;
        double zSign;
        CPolygon quad, tri;
    };
    // Polygon corners are 0-based and a triangle repeats its third corner as the fourth. With
    // "on", z is negated and each polygon's order is reversed: file triangle (2, 5, 3) is (1, 4,
    // 2), reversed to (2, 4, 1) and padded to (2, 4, 1, 1); with "off" it stays (1, 4, 2, 2).
    const Case cases[] = {
        {"on", -1.0, CPolygon(3, 2, 1, 0), CPolygon(2, 4, 1, 1)},
        {"off", 1.0, CPolygon(0, 1, 2, 3), CPolygon(1, 4, 2, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leftHanded);
        BaseObject* op = NewReader(true);
        ASSERT_NE(op, nullptr);
        op->SetName(String("Reader A"));
        op->MakeVariableTag(Tvertexmap, 5);  // variable tags are not copied
        Set(op, 1011, dir_);
        Set(op, 1012, "tri.#");
        Set(op, 1013, "2");
        Set(op, 1021, "2");
        // 1030 and 1032 switch on the normal and UVW tags checked below.
        Set(op, 1030, "on");
        Set(op, 1032, "on");
        Set(op, 1211, c.leftHanded);

        // Evaluate answers the generated cache, and dynamic_cast yields null when that is not a
        // PolygonObject.
        const auto* poly = dynamic_cast<const PolygonObject*>(c4dstandin::Evaluate(op));
        ASSERT_NE(poly, nullptr);
        EXPECT_TRUE(TheHost().console.empty());
        ASSERT_EQ(poly->GetPointCount(), 5);
        // Point i has z = i + 1 in the file, multiplied by the case's sign.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(poly->GetPointR()[i].z, c.zSign * (i + 1));
        EXPECT_EQ(poly->GetPointR()[4], Vector(2.0, 0.5, c.zSign * 5));
        ASSERT_EQ(poly->GetPolygonCount(), 2);
        EXPECT_EQ(poly->GetPolygonR()[0], c.quad);
        EXPECT_EQ(poly->GetPolygonR()[1], c.tri);

        const VariableTag* normals = FindVariableTag(*poly, Tnormal);
        ASSERT_NE(normals, nullptr);
        // The normal tag holds one entry per polygon, two here, each with four corner normals.
        ASSERT_EQ(normals->GetDataCount(), 2);
        NormalStruct n;
        NormalTag::Get(normals->GetDataAddressR(), 0, n);
        for (const Vector& v : {n.a, n.b, n.c, n.d}) {
            EXPECT_NEAR(v.x, 0.6, 1e-6);
            EXPECT_NEAR(v.z, c.zSign * 0.8, 1e-6);
        }
        NormalTag::Get(normals->GetDataAddressR(), 1, n);
        EXPECT_NEAR(n.c.z, c.zSign * 0.8, 1e-6);
        EXPECT_EQ(n.d, Vector(0, 0, 0));  // a triangle has no fourth normal

        const VariableTag* uvws = FindVariableTag(*poly, Tuvw);
        ASSERT_NE(uvws, nullptr);
        ASSERT_EQ(uvws->GetDataCount(), 2);
        UVWStruct u;
        UVWTag::Get(uvws->GetDataAddressR(), 1, u);
        // The triangle's corners follow its winding: (2, 5, 3) in the file.
        const Vector expectB(0.5, 0.5, 0);
        EXPECT_EQ(u.b, expectB);
        // Reversed winding turns the file triangle (2, 5, 3) into (3, 5, 2), so corner a takes vt
        // 3 (1, 1) with "on" and vt 2 (1, 0) with "off", while b is vt 5 in both orders.
        EXPECT_EQ(u.a, c.zSign < 0 ? Vector(1, 1, 0) : Vector(1, 0, 0));
        EXPECT_EQ(u.d, Vector(0, 0, 0));

        EXPECT_EQ(poly->FindTag(Tvertexmap), nullptr);  // no colours, and the generator's map stays behind
        EXPECT_NE(poly->FindTag(Tphong), nullptr);       // copied from the generator
        // The three tags are normals, UVWs and the copied Phong tag.
        EXPECT_EQ(poly->Tags().size(), 3u);
        EXPECT_EQ(poly->GetName().str(), "Reader A");
        // The output receives exactly one message, MSG_UPDATE.
        EXPECT_EQ(poly->Messages(), std::vector<Int32>{MSG_UPDATE});
    }
}

TEST_F(Cinema4DPlugin, ColouredMeshGetsFourVertexMaps)
{
    Start();
    {
        const std::vector<int> ind{0, 1, 2, 0, 2, 3};
        std::vector<KSVColor4f> colours;
        // Each corner is coloured from its vertex index, 0.25 * i, so corners sharing a vertex
        // share a colour: vertex 2 appears at corners 2 and 4, both with 0.5.
        for (int i : ind) {
            const float v = 0.25f * i;
            colours.push_back(KSVColor4f{v, 0.5f, 1.0f - v, 0.75f});
        }
        const std::vector<KSVVector3f> pos{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        ASSERT_NO_FATAL_FAILURE(SaveColouredKsv("col.7.ksv", pos, ind, colours));
    }
    BaseObject* op = NewReader();
    ASSERT_NE(op, nullptr);
    Set(op, 1011, dir_);
    Set(op, 1012, "col.#");
    Set(op, 1013, "65540");  // only the low 16 bits count: 4, ".ksv"
    // Frame 7 with "col.#" gives col.7.ksv.
    Set(op, 1021, "7");
    // Colours on; normals and UVWs stay at their off defaults, hence the two null checks below.
    Set(op, 1033, "on");
    const auto* poly = dynamic_cast<const PolygonObject*>(c4dstandin::Evaluate(op));
    ASSERT_NE(poly, nullptr) << (TheHost().console.empty() ? "" : TheHost().console[0]);
    EXPECT_EQ(poly->FindTag(Tnormal), nullptr);
    EXPECT_EQ(poly->FindTag(Tuvw), nullptr);
    const char* const names[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) {
        const VariableTag* map = FindVariableTag(*poly, Tvertexmap, names[c]);
        ASSERT_NE(map, nullptr) << names[c];
        // Each map has one value per vertex, four, although the file stored six corner colours.
        ASSERT_EQ(map->GetDataCount(), 4);
        const auto* values = static_cast<const Float32*>(map->GetDataAddressR());
        for (int i = 0; i < 4; ++i) {
            const float expect[4] = {0.25f * i, 0.5f, 1.0f - 0.25f * i, 0.75f};
            EXPECT_EQ(values[i], expect[c]) << names[c] << i;
        }
    }
    // Four maps and no Phong tag, since this reader was not created from the menu.
    EXPECT_EQ(poly->Tags().size(), 4u);
}

TEST_F(Cinema4DPlugin, ValidCacheIsReturnedWithoutReadingTheFile)
{
    Start();
    // The default frame 1021 = 1 picks tri.1.obj.
    WriteText("tri.1.obj", kObjFixture);
    BaseObject* op = NewReader();
    ASSERT_NE(op, nullptr);
    Set(op, 1011, dir_);
    Set(op, 1012, "tri.#");
    Set(op, 1013, "2");
    BaseObject* first = c4dstandin::Evaluate(op);
    ASSERT_NE(first, nullptr);

    // With the file gone, a valid cache is still answered, untouched.
    ASSERT_EQ(std::remove((dir_ + "tri.1.obj").c_str()), 0);
    // The same cache pointer comes back and the console stays empty, so the removed file was never
    // opened.
    EXPECT_EQ(c4dstandin::Evaluate(op), first);
    EXPECT_EQ(op->GetCache(), first);
    EXPECT_TRUE(TheHost().console.empty());

    // A dropped cache or a changed parameter rebuilds, reading the file again.
    op->InvalidateCache();
    // The rebuild meets the missing file and reports it in two console lines.
    EXPECT_EQ(c4dstandin::Evaluate(op), nullptr);
    EXPECT_EQ(TheHost().console.size(), 2u);
    WriteText("tri.1.obj", kObjFixture);
    BaseObject* rebuilt = c4dstandin::Evaluate(op);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(FindVariableTag(*rebuilt, Tnormal), nullptr);
    // Changing a parameter rebuilds as well, now adding the normal tag.
    Set(op, 1030, "on");
    BaseObject* withNormals = c4dstandin::Evaluate(op);
    ASSERT_NE(withNormals, nullptr);
    EXPECT_NE(FindVariableTag(*withNormals, Tnormal), nullptr);
}

TEST_F(Cinema4DPlugin, MissingFileGivesTwoConsoleLinesAndNoObject)
{
    Start();
    BaseObject* op = NewReader();
    ASSERT_NE(op, nullptr);
    Set(op, 1011, "/nonexistent/dir/");
    Set(op, 1012, "none.####");
    // "####" pads frame 12 to 0012, the default format gives ".ksv", and the directory is joined
    // with '/' though it already ends in one, hence the double slash.
    Set(op, 1021, "12");
    EXPECT_EQ(c4dstandin::Evaluate(op), nullptr);
    EXPECT_EQ(TheHost().console,
              (std::vector<std::string>{"[Vornalis] ERROR: failed to load or create \"/nonexistent/dir//none.0012.ksv\".",
                                        "[Vornalis] ERROR: error 45: unable to find or open file."}));
}

TEST_F(Cinema4DPlugin, LongTextsGiveWholeLinesOrACleanRefusal)
{
    Start();
    const std::string lineEnd = "\".";
    const std::string start = "[Vornalis] ERROR: failed to load or create \"";
    struct Case
    {
        std::string directory, pattern;
        std::string fileName;  // as the first line must show it
        const char* second;
    };
    // 1 + 1533 + 1 = 1535 characters, the longest accepted directory; pattern507 is 502 + 5 = 507.
    const std::string dir1535 = "/" + std::string(1533, 'd') + "/";
    const std::string pattern507 = std::string(502, 'p') + ".####";
    const Case cases[] = {
        // The directory field holds 1535 characters: a longer one is refused, not cut.
        {"/" + std::string(2046, 'd'), "tri.#", "", "[Vornalis] ERROR: error 7: illegal parameter value."},
        {dir1535 + "x", "tri.#", "", "[Vornalis] ERROR: error 7: illegal parameter value."},
        {dir1535, std::string(512, 'p'), "", "[Vornalis] ERROR: error 7: illegal parameter value."},
        // A file name of the full 2047 characters is shown whole.
        {dir1535, pattern507, dir1535 + "/" + std::string(502, 'p') + ".0001.ksv",
         "[Vornalis] ERROR: error 45: unable to find or open file."},
    };
    // 1535 + 1 + 502 + ".0001.ksv" (9) = 2047; a refused value shows the empty name instead.
    ASSERT_EQ(cases[3].fileName.size(), 2047u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory.size());
        // Cleared per case so the two lines checked belong to that case alone.
        TheHost().console.clear();
        BaseObject* op = NewReader();
        ASSERT_NE(op, nullptr);
        Set(op, 1011, c.directory);
        Set(op, 1012, c.pattern);
        EXPECT_EQ(c4dstandin::Evaluate(op), nullptr);
        ASSERT_EQ(TheHost().console.size(), 2u);
        EXPECT_EQ(TheHost().console[0], start + c.fileName + lineEnd);
        EXPECT_EQ(TheHost().console[1], c.second);
    }
}

TEST_F(Cinema4DPlugin, OverlongFolderWithAValidPrefixLoadsNothing)
{
    Start();
    // The folder's first 1535 characters name a folder holding a valid frame:
    // a cut text would load it, the refusal loads nothing.
    const std::string folder = hosttest::MakeFolderOfLength(dir_ + "long", 1535);
    ASSERT_EQ(folder.size(), 1535u);
    std::ofstream(folder + "tri.0001.obj", std::ios::binary) << kObjFixture;
    BaseObject* op = NewReader();
    ASSERT_NE(op, nullptr);
    Set(op, 1012, "tri.####");
    Set(op, 1013, "2");
    // Exactly 1535 characters, accepted, and the frame inside it loads.
    Set(op, 1011, folder);
    EXPECT_NE(c4dstandin::Evaluate(op), nullptr);
    EXPECT_TRUE(TheHost().console.empty());
    // 1535 + 26 = 1561 characters: refused, and the first line names the empty file name.
    Set(op, 1011, folder + std::string(26, 'x'));
    EXPECT_EQ(c4dstandin::Evaluate(op), nullptr);
    EXPECT_EQ(TheHost().console, (std::vector<std::string>{"[Vornalis] ERROR: failed to load or create \"\".",
                                                           "[Vornalis] ERROR: error 7: illegal parameter value."}));
    // Group names hold 2047 characters; one more is refused alike.
    for (size_t length : {2047u, 2048u}) {
        TheHost().console.clear();
        Set(op, 1011, folder);
        Set(op, 1062, std::string(length, 'g'));
        BaseObject* result = c4dstandin::Evaluate(op);
        // Only the 2048-character group names make the evaluation fail.
        EXPECT_EQ(result == nullptr, length == 2048u) << length;
    }
    // Removes the deep folder tree with rm -rf before the test's folder goes.
    hosttest::RemoveFolderTree(dir_ + "long");
}

TEST_F(Cinema4DPlugin, HostFailuresEndWithTheirLineAndNoObject)
{
    Start();
    WriteText("tri.1.obj", kObjFixture);
    WriteText("empty.1.obj", "# nothing\n");
    struct Case
    {
        const char* name;
        const char* pattern;
        void (*inject)(c4dstandin::Host&);
        const char* line;  // null: no line
    };
    // Each case injects one failure, or none for the file with no geometry; the evaluation must
    // end with null and either exactly that case's console line or no line at all.
    const Case cases[] = {
        {"polygon object", "tri.#", [](c4dstandin::Host& h) { h.failPolygonAlloc = true; },
         "[Vornalis] ERROR: failed to allocate PolygonObject."},
        {"normal tag", "tri.#", [](c4dstandin::Host& h) { h.failTagTypes = {Tnormal}; },
         "[Vornalis] ERROR: failed to create Normal tag."},
        {"uvw tag", "tri.#", [](c4dstandin::Host& h) { h.failTagTypes = {Tuvw}; },
         "[Vornalis] ERROR: failed to create UVW tag."},
        {"tag copy", "tri.#", [](c4dstandin::Host& h) { h.failCopyTags = true; }, nullptr},
        {"empty mesh", "empty.#", [](c4dstandin::Host&) {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BaseObject* op = NewReader();
        ASSERT_NE(op, nullptr);
        Set(op, 1011, dir_);
        Set(op, 1012, c.pattern);
        Set(op, 1013, "2");
        Set(op, 1030, "on");
        Set(op, 1032, "on");
        auto& host = TheHost();
        host.console.clear();
        // Injected after the reader is created and set, so only the evaluation meets the failure.
        c.inject(host);
        EXPECT_EQ(c4dstandin::Evaluate(op), nullptr);
        if (c.line) EXPECT_EQ(host.console, std::vector<std::string>{c.line});
        else EXPECT_TRUE(host.console.empty());
        // The injected flags are cleared so the next case starts without them.
        host.failPolygonAlloc = host.failCopyTags = false;
        host.failTagTypes.clear();
    }
}

TEST_F(Cinema4DPlugin, FailedVertexMapsEndWithTheirLine)
{
    Start();
    // One white colour for each of the triangle's three corners.
    const std::vector<KSVColor4f> white(3, KSVColor4f{1, 1, 1, 1});
    ASSERT_NO_FATAL_FAILURE(SaveColouredKsv("c.1.ksv", {{0, 0, 0}, {1, 1, 0}, {2, 4, 0}}, {0, 1, 2}, white));
    BaseObject* op = NewReader();
    ASSERT_NE(op, nullptr);
    Set(op, 1011, dir_);
    Set(op, 1012, "c.#");
    Set(op, 1033, "on");
    // Only vertex-map tags fail to be created, so loading and the other tags succeed.
    TheHost().failTagTypes = {Tvertexmap};
    EXPECT_EQ(c4dstandin::Evaluate(op), nullptr);
    EXPECT_EQ(TheHost().console, std::vector<std::string>{"[Vornalis] ERROR: failed to create RGBA vertex tags."});
}

}  // namespace
