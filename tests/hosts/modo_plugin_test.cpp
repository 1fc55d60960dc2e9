// The Modo reader's registration, channels, channel UI and evaluation,
// driven through the host stand-in with the plug-in loaded by dlopen.
#include <cmath>
#include <cstring>

#include "hosts/long_folder.h"
#include "modo_fixture.h"

namespace modotest {
namespace {

using Hints = std::vector<std::pair<int, std::string>>;

// SetUp has already called the module's create entry once, so calling it again and still finding
// one server shows registration happens only once. The test then checks the package factory's
// interfaces, its static tags in order, the single log message, and the interfaces the instance
// factory answers.
TEST_F(ModoPlugin, RegistersOneServerWithTagsAndLog)
{
    ASSERT_EQ(create_(), LXe_OK);  // later calls register nothing more
    ASSERT_EQ(TheHost().servers.size(), 1u);
    Server* server = FindServer("Vornalis");
    ASSERT_NE(server, nullptr);
    for (const char* guid : {LXu_PACKAGE, LXu_STATICDESC, LXu_CHANNELUI})
        EXPECT_TRUE(server->factory->TestInterface(guid)) << guid;
    // The package server does not offer the surface interface itself; LXu_SURFACE is the negative
    // case here and again for the instance factory below.
    EXPECT_FALSE(server->factory->TestInterface(LXu_SURFACE));

    auto* desc = Ifc<ILxStaticDesc>(pkg_.get(), LXu_STATICDESC);
    // The tag order is fixed: the superclass tag comes first, then the mask flag, then the log
    // subsystem, and the loop compares them by index.
    ASSERT_EQ(desc->Count(), 3u);
    const char* want[3][2] = {{"super", "locator"}, {"isMaskItem", "."}, {"server.logsubsystem", "Vornalis"}};
    for (unsigned i = 0; i < 3; ++i) {
        const char *name = nullptr, *value = nullptr;
        ASSERT_EQ(desc->ByIndex(i, &name, &value), LXe_OK);
        EXPECT_STREQ(name, want[i][0]);
        EXPECT_STREQ(value, want[i][1]);
    }
    const char *name = nullptr, *value = nullptr;
    // Index 3 is one past the three tags, so ByIndex must report out of bounds rather than return
    // a name.
    EXPECT_EQ(desc->ByIndex(3, &name, &value), LXe_OUTOFBOUNDS);

    // Exactly one log message object exists, and it is tied to the same subsystem name the third
    // static tag declares.
    ASSERT_EQ(TheHost().logs.size(), 1u);
    CLxLogMessage* log = TheHost().logs[0];
    EXPECT_STREQ(log->Subsystem(), "Vornalis");
    EXPECT_STREQ(log->GetFormat(), "Vornalis Object");
    EXPECT_STREQ(log->GetVersion(), "n.a.");

    // The instance factory's interfaces decide the interface test.
    for (const char* guid : {LXu_PACKAGEINSTANCE, LXu_TABLEAUSOURCE, LXu_VIEWITEM3D, LXu_SURFACEITEM})
        EXPECT_EQ(Package()->TestInterface(guid), LXe_OK) << guid;
    EXPECT_EQ(Package()->TestInterface(LXu_SURFACE), LXe_FALSE);
    // PostLoad is called with a null argument and the package must answer that it is not
    // implemented.
    EXPECT_EQ(Package()->PostLoad(nullptr), LXe_NOTIMPL);
}

// Checks the 31 numeric channels against the table, then the 3 string channels, which must come
// last.
TEST_F(ModoPlugin, ThirtyFourChannelsInTableOrder)
{
    // This hint pair, 0 labelled "&min" and 1000 labelled "&max", is shared by every blur and
    // smooth integer channel.
    const Hints smooth = {{0, "&min"}, {1000, "&max"}};
    struct Expect
    {
        const char* name;
        const char* type;
        double number;
        int integer;
        Hints hints;
    };
    // Booleans and integers keep their default in the integer column and floats in the number
    // column. The opacity default is 0.7f widened to double, so the exact equality below holds for
    // a float-stored 0.7 but would fail against the double 0.7.
    const Expect table[] = {
        {"vnLs_active", "boolean", 0, 1, {}},
        {"vnLs_flFormat", "integer", 0, 0, {{0, "Brenvask_ksv"}, {1, "Kordaxon2_kdx2"}, {2, "Wavefront_obj"}, {3, "RealFlow_bin"}}},
        {"vnLs_flIndexMode", "integer", 0, 0, {{0, "Use_Idx_Value_Round"}, {1, "Use_Idx_Value_Floor"}, {2, "Use_Idx_Value_Ceil"}}},
        {"vnLs_flIdxValue", "float", 1.0, 0, {}},
        {"vnLs_flIdxFractionStrength", "float", 0, 0, {}},
        {"vnLs_flLoadNormals", "boolean", 0, 0, {}},
        {"vnLs_flLoadMotions", "boolean", 0, 0, {}},
        {"vnLs_flLoadColors", "boolean", 0, 0, {}},
        {"vnLs_flLoadUVWs", "boolean", 0, 0, {}},
        {"vnLs_wfObjGroupActive", "boolean", 0, 0, {}},
        {"vnLs_wfObjGroupInvert", "boolean", 0, 0, {}},
        {"vnLs_dtScaleMotions", "float", 1.0, 0, {}},
        {"vnLs_dtBlurNormals", "integer", 0, 0, smooth},
        {"vnLs_dtBlurMotions", "integer", 0, 0, smooth},
        {"vnLs_dtBlurColors", "integer", 0, 0, smooth},
        {"vnLs_dtBlurUVWs", "integer", 0, 0, smooth},
        {"vnLs_dtSwapUVWs", "integer", 0, 0, {{0, "UVW -> UVW"}, {1, "UVW -> UWV"}, {2, "UVW -> VUW"}, {3, "UVW -> WUV"}, {4, "UVW -> VWU"}, {5, "UVW -> WVU"}}},
        {"vnLs_fxFixDoubleEdges", "boolean", 0, 0, {}},
        {"vnLs_fxFixNonManiEdges", "boolean", 0, 0, {}},
        {"vnLs_fxCloseHoles", "boolean", 0, 0, {}},
        {"vnLs_fxInvertPolygons", "boolean", 0, 0, {}},
        {"vnLs_fxQuadrangulate", "boolean", 0, 0, {}},
        {"vnLs_fxRemoveInteriors", "boolean", 0, 0, {}},
        {"vnLs_fxPush", "float", 0, 0, {}},
        {"vnLs_fxThickness", "float", 0, 0, {}},
        {"vnLs_fxTriangulate", "integer", 0, 0, {{0, "Off"}, {1, "Concave_Polygons"}, {2, "All_Polygons"}}},
        {"vnLs_fxSimpleSmooth", "integer", 0, 0, smooth},
        {"vnLs_dtPostBlurNormals", "integer", 0, 0, smooth},
        {"vnLs_dtPostDisconnectPolys", "boolean", 0, 0, {}},
        {"vnLs_vpDisplay", "integer", 0, 2, {{0, "None"}, {1, "Points"}, {2, "Edges"}}},
        {"vnLs_vpOpacity", "percent", static_cast<double>(0.7f), 0, {{0, "%min"}, {10000, "%max"}}},
    };
    const auto& ch = Channels();
    // 34 channels in total: the loop bounds 31 and 31 + i rely on the string channels following
    // the numeric ones.
    ASSERT_EQ(ch.size(), 34u);
    for (size_t i = 0; i < 31; ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(ch[i].name, table[i].name);
        EXPECT_EQ(ch[i].type, table[i].type);
        EXPECT_TRUE(ch[i].hasDefault);
        EXPECT_EQ(ch[i].defaultNumber, table[i].number);
        EXPECT_EQ(ch[i].defaultInt, table[i].integer);
        EXPECT_EQ(ch[i].hints, table[i].hints);
        // Numeric channels declare no storage type; only the three string channels set "string"
        // storage.
        EXPECT_TRUE(ch[i].storage.empty());
    }
    const char* texts[3][2] = {
        {"vnLs_flPath", "/Temp/Cache/"}, {"vnLs_flName", "File.#"}, {"vnLs_wfObjGroupNames", "grp1;grp2;"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(texts[i][0]);
        const ChannelDef& c = ch[31 + i];
        EXPECT_EQ(c.name, texts[i][0]);
        EXPECT_EQ(c.type, "string");
        EXPECT_EQ(c.storage, "string");
        // String channels carry a text default instead of a numeric one, so hasDefault is false
        // while hasDefaultText is true.
        EXPECT_FALSE(c.hasDefault);
        EXPECT_TRUE(c.hasDefaultText);
        EXPECT_EQ(c.defaultText, texts[i][1]);
    }
}

TEST_F(ModoPlugin, EnableRulesAndDependencies)
{
    MakeItem();
    struct Case
    {
        const char* channel;
        std::vector<std::pair<const char*, const char*>> settings;
        bool enabled;
    };
    // From these cases: the OBJ group channels are enabled only at format 2. The frame value is
    // disabled at index mode 7. Fraction strength needs motions on and an index mode other than 7.
    // Motion, colour and UVW detail channels need their load switch on. Opacity needs a display
    // mode other than 0. fxPush has no rule.
    const Case cases[] = {
        {"vnLs_wfObjGroupActive", {{"vnLs_flFormat", "2"}}, true},
        {"vnLs_wfObjGroupActive", {{"vnLs_flFormat", "0"}}, false},
        {"vnLs_wfObjGroupInvert", {{"vnLs_flFormat", "3"}}, false},
        {"vnLs_wfObjGroupNames", {{"vnLs_flFormat", "1"}}, false},
        {"vnLs_wfObjGroupNames", {{"vnLs_flFormat", "2"}}, true},
        {"vnLs_flIdxValue", {{"vnLs_flIndexMode", "7"}}, false},
        {"vnLs_flIdxValue", {{"vnLs_flIndexMode", "1"}}, true},
        {"vnLs_flIdxFractionStrength", {{"vnLs_flLoadMotions", "on"}, {"vnLs_flIndexMode", "7"}}, false},
        {"vnLs_flIdxFractionStrength", {{"vnLs_flLoadMotions", "on"}, {"vnLs_flIndexMode", "0"}}, true},
        {"vnLs_flIdxFractionStrength", {{"vnLs_flLoadMotions", "off"}}, false},
        {"vnLs_dtScaleMotions", {{"vnLs_flLoadMotions", "off"}}, false},
        {"vnLs_dtBlurMotions", {{"vnLs_flLoadMotions", "on"}}, true},
        {"vnLs_dtBlurColors", {{"vnLs_flLoadColors", "off"}}, false},
        {"vnLs_dtBlurUVWs", {{"vnLs_flLoadUVWs", "off"}}, false},
        {"vnLs_dtSwapUVWs", {{"vnLs_flLoadUVWs", "on"}}, true},
        {"vnLs_vpOpacity", {{"vnLs_vpDisplay", "0"}}, false},
        {"vnLs_vpOpacity", {{"vnLs_vpDisplay", "1"}}, true},
        {"vnLs_fxPush", {{"vnLs_flFormat", "0"}, {"vnLs_vpDisplay", "0"}}, true},
        {"vnLs_FXPUSH", {}, true},  // names compare case-sensitively; unknown names are enabled
    };
    // A fresh item per case starts from the channel defaults, so settings from an earlier case
    // cannot leak into a later one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        Ref fresh = Make<Item>(Channels());
        auto& it = *static_cast<Item*>(fresh.get());
        for (const auto& s : c.settings) ASSERT_TRUE(it.Set(s.first, s.second));
        Ref msg = Make<Message>();
        const LxResult rc = ChannelUI()->Enabled(c.channel, msg.get(), fresh.get(), chan_.get());
        const auto& m = *static_cast<Message*>(msg.get());
        // An enabled channel leaves the message untouched (zero calls). A disabled one returns
        // LXe_CHANNEL_DISABLED and fills the message with that code, the "Vornalis" table and id
        // 1001.
        if (c.enabled) {
            EXPECT_EQ(rc, LXe_OK);
            EXPECT_EQ(m.calls, 0);
        } else {
            EXPECT_EQ(rc, LXe_CHANNEL_DISABLED);
            EXPECT_EQ(m.code, LXe_CHANNEL_DISABLED);
            EXPECT_EQ(m.table, "Vornalis");
            EXPECT_EQ(m.id, 1001u);
        }
    }

    // A controller the item lacks counts as 0, except for the frame value.
    Ref older = Make<Item>(Channels());
    auto& it = *static_cast<Item*>(older.get());
    // With the index mode channel removed, its value reads as 0, not 7, so the frame value stays
    // enabled below.
    it.Remove("vnLs_flIndexMode");
    it.Remove("vnLs_vpDisplay");
    Ref msg = Make<Message>();
    EXPECT_EQ(ChannelUI()->Enabled("vnLs_flIdxValue", msg.get(), older.get(), chan_.get()), LXe_OK);
    // The display mode is missing and counts as 0, which the opacity rule treats as display off.
    EXPECT_EQ(ChannelUI()->Enabled("vnLs_vpOpacity", msg.get(), older.get(), chan_.get()), LXe_CHANNEL_DISABLED);

    // Each of these seven channels reports one dependency; every other channel must report none.
    const char* dependent[] = {"vnLs_flIdxFractionStrength", "vnLs_dtScaleMotions", "vnLs_dtBlurMotions",
                               "vnLs_dtBlurColors",          "vnLs_dtBlurUVWs",     "vnLs_dtSwapUVWs",
                               "vnLs_vpOpacity"};
    for (const ChannelDef& c : Channels()) {
        // Starting count at 99 makes a call that leaves it unwritten fail the comparison.
        unsigned count = 99;
        ASSERT_EQ(ChannelUI()->DependencyCount(c.name.c_str(), &count), LXe_OK);
        const bool listed = std::find_if(std::begin(dependent), std::end(dependent),
                                         [&](const char* d) { return c.name == d; }) != std::end(dependent);
        EXPECT_EQ(count, listed ? 1u : 0u) << c.name;
        LXtItemType type = 7;
        const char* name = "untouched";
        // Even channels whose count is 1 answer out of bounds at index 0, and the sentinel values
        // 7 and "untouched" show that neither output is written.
        EXPECT_EQ(ChannelUI()->DependencyByIndex(c.name.c_str(), 0, &type, &name), LXe_OUTOFBOUNDS);
        EXPECT_EQ(type, 7u);
        EXPECT_STREQ(name, "untouched");
    }
}

// Each host spawn failure switch fails the next spawn. Attach must turn either failure into
// LXe_FAILED and leave obj null.
TEST_F(ModoPlugin, AttachFailsWhenTheFactoryFails)
{
    void* obj = nullptr;
    TheHost().failSpawnIn = 1;
    EXPECT_EQ(Package()->Attach(&obj), LXe_FAILED);
    TheHost().hollowSpawnIn = 1;
    EXPECT_EQ(Package()->Attach(&obj), LXe_FAILED);
    EXPECT_EQ(obj, nullptr);
}

// With no message table entry, the instance name falls back to "Vornalis". An entry under
// ("Vornalis", 1) replaces it, and clearing the table restores the fallback.
TEST_F(ModoPlugin, SynthNameFromMessageTable)
{
    MakeItem();
    char buf[64];
    ASSERT_EQ(Pins()->SynthName(buf, sizeof(buf)), LXe_OK);
    EXPECT_STREQ(buf, "Vornalis");
    // A 5-byte buffer holds four characters plus the terminator, so the name is cut to "Vorn" and
    // LXe_SHORTBUFFER is returned.
    EXPECT_EQ(Pins()->SynthName(buf, 5), LXe_SHORTBUFFER);
    EXPECT_STREQ(buf, "Vorn");
    TheHost().messages[{"Vornalis", 1}] = "MeshReader";
    ASSERT_EQ(Pins()->SynthName(buf, sizeof(buf)), LXe_OK);
    EXPECT_STREQ(buf, "MeshReader");
    TheHost().messages.clear();
    ASSERT_EQ(Pins()->SynthName(buf, sizeof(buf)), LXe_OK);
    EXPECT_STREQ(buf, "Vornalis");
    EXPECT_EQ(Pins()->DupType(), 0u);
}

// An unopened file leaves an empty mesh, which is not kept, so each read tries the file again and
// increases Loads by one.
TEST_F(ModoPlugin, MissingFileIsRetriedWithZeroBox)
{
    MakeItem();
    Set("vnLs_flPath", "/nonexistent/dir");
    Set("vnLs_flName", "none.#");
    Set("vnLs_flFormat", "2");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Ref surf = GetSurface();
        ASSERT_TRUE(surf);
        EXPECT_EQ(Loads(), attempt);  // an empty mesh always loads again
        EXPECT_EQ(ErrorText(), "Vornalis: unable to find or open file.");
        LXtBBox box;
        ASSERT_EQ(Ifc<ILxSurface>(surf.get(), LXu_SURFACE)->GetBBox(&box), LXe_OK);
        // For an empty mesh, each axis sums min, max, extent and center, and all four must be
        // zero.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(box.min[i] + box.max[i] + box.extent[i] + box.center[i], 0.0);
    }
    // Format 2 appends ".obj", the default frame value 1.0 replaces "#", and a slash is inserted
    // because the path lacks a trailing one.
    EXPECT_EQ(TheHost().fileNames.back(), "/nonexistent/dir/none.1.obj");
}

TEST_F(ModoPlugin, InactiveItemClearsMeshWithoutError)
{
    MakeItem();
    WriteQuadKsv("active.1.ksv");
    UseFile("active.#", 0);
    GetSurface();
    EXPECT_EQ(ErrorText(), "Vornalis: no error.");
    EXPECT_EQ(Instance()->userData.geometry->numVert, 4);
    // Turning the item inactive empties the mesh and zeroes its box without reading the file, so
    // Loads stays at 1 and the error text stays "no error".
    Set("vnLs_active", "off");
    GetSurface();
    EXPECT_EQ(ErrorText(), "Vornalis: no error.");
    EXPECT_EQ(Instance()->userData.geometry->numVert, 0);
    EXPECT_EQ(Instance()->userData.bboxMax.x, 0.0f);
    EXPECT_EQ(Loads(), 1);
}

// Removing any one required channel stops evaluation before the file is opened, so Loads stays 0.
// Each pass uses a fresh item so only one channel is missing at a time.
TEST_F(ModoPlugin, MissingRequiredChannelGives24)
{
    WriteQuadKsv("req.1.ksv");
    for (const char* required : {"vnLs_active", "vnLs_flFormat", "vnLs_flIndexMode", "vnLs_flIdxValue",
                                 "vnLs_flPath", "vnLs_flName", "vnLs_wfObjGroupNames"}) {
        SCOPED_TRACE(required);
        MakeItem();
        UseFile("req.#", 0);
        item().Remove(required);
        GetSurface();
        EXPECT_EQ(ErrorText(), "Vornalis: channel not found.");
        EXPECT_EQ(Loads(), 0);
        DropItem();
    }
    // Optional channels may be missing: their fields keep the start values.
    MakeItem();
    UseFile("req.#", 0);
    item().Remove("vnLs_fxPush");
    item().Remove("vnLs_dtScaleMotions");
    GetSurface();
    EXPECT_EQ(ErrorText(), "Vornalis: no error.");
    // The missing scale channel keeps its start value of 1.0 rather than being read as 0.
    EXPECT_EQ(Instance()->userData.channels.dtScaleMotions, 1.0f);
    EXPECT_EQ(Loads(), 1);
}

TEST_F(ModoPlugin, CacheLoadsOnlyWhenSettingsMatter)
{
    MakeItem();
    WriteQuadKsv("cache.3.ksv");
    UseFile("cache.#", 0);
    // A frame value of 3 makes the "cache.#" pattern name cache.3.ksv, the file written above.
    Set("vnLs_flIdxValue", "3");
    GetSurface();
    // A second read with unchanged settings reuses the loaded mesh.
    GetSurface();
    EXPECT_EQ(Loads(), 1);
    // Viewport display and opacity changes do not trigger a reload.
    Set("vnLs_vpOpacity", "0.2");
    Set("vnLs_vpDisplay", "1");
    GetSurface();
    EXPECT_EQ(Loads(), 1);

    // 3.2 then 3.4 round to frame 3; only a live fraction tells them apart.
    struct Case
    {
        const char* strength;
        int loadsAfter;
    };
    // With strength 0, both 3.2 and 3.4 round to frame 3 and the fraction is ignored, so there is
    // one load. With strength 1, the fractions 0.2 and 0.4 differ, so there are two.
    for (const Case c : {Case{"0", 1}, Case{"1", 2}}) {
        SCOPED_TRACE(c.strength);
        DropItem();
        // The counter is reset so each case counts only its own loads.
        TheHost().fileConversions = 0;
        MakeItem();
        UseFile("cache.#", 0);
        Set("vnLs_flIdxFractionStrength", c.strength);
        Set("vnLs_flIdxValue", "3.2");
        GetSurface();
        Set("vnLs_flIdxValue", "3.4");
        GetSurface();
        EXPECT_EQ(Loads(), c.loadsAfter);
        EXPECT_EQ(Instance()->userData.channels.frameIndex, 3);
    }

    // A NaN never equals itself: every read loads again.
    for (auto nan : {std::make_pair("vnLs_flIdxValue", "1"), std::make_pair("vnLs_flIdxFractionStrength", "3")}) {
        SCOPED_TRACE(nan.first);
        DropItem();
        TheHost().fileConversions = 0;
        MakeItem();
        UseFile("cache.#", 0);
        Set("vnLs_flIdxValue", "3");
        Set("vnLs_flIdxFractionStrength", "1");
        Set(nan.first, "nan");
        // A NaN frame value cannot fill "#", so the name is given without the placeholder and a
        // file is still found on every read.
        if (std::strcmp(nan.first, "vnLs_flIdxValue") == 0) Set("vnLs_flName", "cache.3");
        for (int i = 0; i < 3; ++i) GetSurface();
        EXPECT_EQ(Loads(), 3);
    }
}

// Index mode 7 takes the frame from scene time times fps: 2.0 s × 25 = frame 50. The frame value
// of 999 is ignored and overwritten with 50.
TEST_F(ModoPlugin, SceneTimeModeUsesTimeTimesFps)
{
    MakeItem();
    WriteQuadKsv("clock.50.ksv");
    UseFile("clock.#", 0);
    Set("vnLs_flIndexMode", "7");
    Set("vnLs_flIdxValue", "999");
    Set("vnLs_flIdxFractionStrength", "1");
    Set("vnLs_flLoadMotions", "on");
    TheHost().time = 2.0;
    TheHost().fps = 25.0;
    GetSurface();
    EXPECT_EQ(ErrorText(), "Vornalis: no error.");
    const std::string& name = TheHost().fileNames.back();
    // The last 13 characters are "/clock.50.ksv", confirming that the computed frame 50 chose the
    // file.
    EXPECT_EQ(name.substr(name.size() - 13), "/clock.50.ksv");
    const bakedChannels& r = Instance()->userData.channels;
    EXPECT_EQ(r.frameIndex, 50);
    EXPECT_EQ(r.flIdxValue, 50.0f);
    // In this mode the baked fraction strength and fraction are both 0, even though strength is
    // set to 1 and motions are on.
    EXPECT_EQ(r.flIdxFractionStrength, 0.0f);
    EXPECT_EQ(r.fraction, 0.0f);
    // 2.004 s is frame 50.1: same frame, fraction off, nothing reloads.
    TheHost().time = 2.004;
    GetSurface();
    EXPECT_EQ(Loads(), 1);
}

TEST_F(ModoPlugin, FileServiceFailuresGiveTheEmptyName)
{
    MakeItem();
    WriteQuadKsv("fs.1.ksv");
    UseFile("fs.#", 0);

    // A host that keeps answering "too short" is given up at 64 KiB.
    TheHost().fileServiceAlwaysShort = true;
    GetSurface();
    EXPECT_EQ(ErrorText(), "Vornalis: unable to find or open file.");
    // The buffer size starts at 512 and doubles on each "too short" answer, for eight tries up to
    // 65536. After that, the name is empty and the file cannot be opened.
    EXPECT_EQ(TheHost().fileBufferLengths,
              (std::vector<unsigned>{512, 1024, 2048, 4096, 8192, 16384, 32768, 65536}));

    TheHost().fileServiceAlwaysShort = false;
    // Each failure answer from the file service ends in the same file error as the missing-file
    // case.
    for (LxResult answer : {LXe_FAILED, LXe_NOTFOUND}) {
        TheHost().fileServiceAnswer = answer;
        GetSurface();
        EXPECT_EQ(ErrorText(), "Vornalis: unable to find or open file.");
    }
    TheHost().fileServiceAnswer = LXe_OK;
    // Once the service answers normally, the same settings load the four-vertex quad.
    GetSurface();
    EXPECT_EQ(ErrorText(), "Vornalis: no error.");
    EXPECT_EQ(Instance()->userData.geometry->numVert, 4);
}

TEST_F(ModoPlugin, OverlongChannelTextsAreRefusedNotCut)
{
    MakeItem();
    const std::string refused = "Vornalis: illegal parameter value.";
    struct Case
    {
        const char* channel;
        size_t length;
        bool refused;
    };
    // Each field holds one character less than its size.
    const Case cases[] = {{"vnLs_flPath", 1536, true},          {"vnLs_flPath", 1535, false},
                          {"vnLs_flName", 512, true},           {"vnLs_flName", 511, false},
                          {"vnLs_wfObjGroupNames", 2048, true}, {"vnLs_wfObjGroupNames", 2047, false},
                          {"vnLs_flPath", 5000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.length));
        // All three text channels are reset before each case so that only the channel under test
        // is overlong.
        Set("vnLs_flPath", "/nonexistent/");
        Set("vnLs_flName", "f.#");
        Set("vnLs_wfObjGroupNames", "");
        // The value is "/" followed by length − 1 x's, so its total length is exactly c.length.
        Set(c.channel, "/" + std::string(c.length - 1, 'x'));
        GetSurface();
        // Booleans are compared so that a mismatch prints the actual error text.
        EXPECT_EQ(ErrorText() == refused, c.refused) << ErrorText();
        // A refused text and a non-refused path under /nonexistent both leave an empty mesh.
        EXPECT_EQ(Instance()->userData.geometry->numVert, 0);
    }

    // A folder whose first 1535 characters name a folder with a valid frame
    // loads nothing, on both roads: the cut text would have loaded that frame.
    const std::string base = FixtureDir() + "long";
    ::mkdir(base.c_str(), 0775);
    // The folder path is exactly 1535 characters, the longest the path field holds, and it ends in
    // a separator since the file name is appended directly.
    const std::string folder = hosttest::MakeFolderOfLength(base, 1535);
    ASSERT_EQ(folder.size(), 1535u);
    std::ofstream(folder + "f.0001.obj", std::ios::binary) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    // "####" pads frame 1 to 0001, matching the file written into the long folder.
    Set("vnLs_flName", "f.####");
    Set("vnLs_flFormat", "2");
    Set("vnLs_flIdxValue", "1");
    Set("vnLs_flPath", folder);
    GetSurface();
    EXPECT_EQ(ErrorText(), "Vornalis: no error.");
    EXPECT_EQ(Instance()->userData.geometry->numVert, 3);
    // The extra 26 characters push the path past 1535, and it must be refused even though cutting
    // it would name the valid folder.
    Set("vnLs_flPath", folder + std::string(26, 'x'));
    GetSurface();
    EXPECT_EQ(ErrorText(), refused);
    EXPECT_EQ(Instance()->userData.geometry->numVert, 0);

    // The valid folder is reloaded first so the refusal on the evaluation road visibly empties a
    // three-vertex mesh.
    Set("vnLs_flPath", folder);
    GetSurface();
    ASSERT_EQ(Instance()->userData.geometry->numVert, 3);
    Set("vnLs_flPath", folder + std::string(26, 'x'));
    Ref evalRef = Make<Evaluation>();
    unsigned first = 0;
    // The second road goes through Prepare and Evaluate with host attributes instead of the
    // channel read used by GetSurface.
    ASSERT_EQ(SurfaceItem()->Prepare(evalRef.get(), &first), LXe_OK);
    Ref attr = Make<Attributes>(*static_cast<Evaluation*>(evalRef.get()), item());
    void* obj = nullptr;
    // Evaluate still returns LXe_OK; the refusal shows only in the error text and the empty mesh.
    EXPECT_EQ(SurfaceItem()->Evaluate(attr.get(), first, &obj), LXe_OK);
    Ref surf(obj);
    EXPECT_EQ(ErrorText(), refused);
    EXPECT_EQ(Instance()->userData.geometry->numVert, 0);
    hosttest::RemoveFolderTree(base);
}

TEST_F(ModoPlugin, FailedReadsGiveZero)
{
    MakeItem();
    WriteQuadKsv("zero.1.ksv");
    UseFile("zero.#", 0);
    // The channel reader reports a failed read for these two channels while all others read
    // normally.
    Reader(chan_).failing = {"vnLs_dtScaleMotions", "vnLs_vpDisplay"};
    GetSurface();
    // A failed read is 0, unlike a missing channel, which keeps the start value.
    EXPECT_EQ(Instance()->userData.channels.dtScaleMotions, 0.0f);
    EXPECT_EQ(Instance()->userData.channels.vpDisplay, 0);
    // Opacity read succeeds and keeps its 0.7f default, so only the failed channels are zeroed.
    EXPECT_EQ(Instance()->userData.channels.vpOpacity, 0.7f);
}

}  // namespace
}  // namespace modotest
