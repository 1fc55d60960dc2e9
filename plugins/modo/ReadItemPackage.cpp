// Module start-up, the item type's channels and the channel UI rules.
#include <cstring>

#include "ReadItem.h"

CReadItemLog gLog;

namespace {

// Each hint table pairs a stored integer with a name and ends at the {-1, nullptr} entry. A format
// value of 2 is the one the Wavefront group rules in kRules test for.
const LXtTextValueHint hint_flFormat[] = {
    {0, "Brenvask_ksv"}, {1, "Kordaxon2_kdx2"}, {2, "Wavefront_obj"}, {3, "RealFlow_bin"}, {-1, nullptr}};
const LXtTextValueHint hint_flIndexMode[] = {
    {0, "Use_Idx_Value_Round"}, {1, "Use_Idx_Value_Floor"}, {2, "Use_Idx_Value_Ceil"}, {-1, nullptr}};
// These entries give the channel's range, 0 to 1000, rather than named choices. Every blur and
// smooth channel shares this table.
const LXtTextValueHint hint_fxSmooth[] = {{0, "&min"}, {1000, "&max"}, {-1, nullptr}};
const LXtTextValueHint hint_dtSwapUVWs[] = {{0, "UVW -> UVW"}, {1, "UVW -> UWV"}, {2, "UVW -> VUW"}, {3, "UVW -> WUV"},
                                            {4, "UVW -> VWU"}, {5, "UVW -> WVU"}, {-1, nullptr}};
const LXtTextValueHint hint_fxTriangulate[] = {
    {0, "Off"}, {1, "Concave_Polygons"}, {2, "All_Polygons"}, {-1, nullptr}};
const LXtTextValueHint hint_vpDisplay[] = {{0, "None"}, {1, "Points"}, {2, "Edges"}, {-1, nullptr}};
// Range entries for the opacity channel, in the same min/max form as hint_fxSmooth but marked for
// a percent channel.
const LXtTextValueHint hint_vpOpacity[] = {{0, "%min"}, {10000, "%max"}, {-1, nullptr}};

// Short aliases keep each row of kReadItemChannels on one line.
constexpr ChannelKind I = ChannelKind::Integer;
constexpr ChannelKind F = ChannelKind::Float;
constexpr ChannelKind T = ChannelKind::Text;

// Channels whose enable state depends on another channel.
struct EnableRule
{
    // Matched with strcmp against the name the host asks about in cui_Enabled. `controller` and
    // `controller2` are indexes into kReadItemChannels.
    const char* channel;
    int controller;       // disabled when its value...
    bool disableIfEqual;  // ...equals (true) or differs from (false) `value`
    int value;
    int controller2;  // -1: none; otherwise disabled too when it equals value2
    int value2;
};

// cui_Enabled uses the first entry whose channel matches, so a channel listed twice would only get
// its first rule. For example, vnLs_wfObjGroupActive is disabled whenever vnLs_flFormat is not 2.
// vnLs_flIdxFractionStrength is disabled when vnLs_flLoadMotions is 0, and otherwise when
// vnLs_flIndexMode equals 7.
const EnableRule kRules[] = {
    {"vnLs_flIdxValue", chFlIndexMode, true, 7, -1, 0},
    {"vnLs_wfObjGroupActive", chFlFormat, false, 2, -1, 0},
    {"vnLs_wfObjGroupInvert", chFlFormat, false, 2, -1, 0},
    {"vnLs_wfObjGroupNames", chFlFormat, false, 2, -1, 0},
    {"vnLs_flIdxFractionStrength", chFlLoadMotions, true, 0, chFlIndexMode, 7},
    {"vnLs_dtScaleMotions", chFlLoadMotions, true, 0, -1, 0},
    {"vnLs_dtBlurMotions", chFlLoadMotions, true, 0, -1, 0},
    {"vnLs_dtBlurColors", chFlLoadColors, true, 0, -1, 0},
    {"vnLs_dtBlurUVWs", chFlLoadUVWs, true, 0, -1, 0},
    {"vnLs_dtSwapUVWs", chFlLoadUVWs, true, 0, -1, 0},
    {"vnLs_vpOpacity", chVpDisplay, true, 0, -1, 0},
};

// A controlling channel's value; `found` tells whether the item has it.
int ControllerValue(const CLxUser_Item& item, const CLxUser_ChannelRead& chan, int channel, bool* found)
{
    // The index is found by channel name on each call. A channel the item lacks reports
    // found=false and a value of 0.
    unsigned index = 0;
    *found = LXx_OK(item.ChannelLookup(kReadItemChannels[channel].name, &index));
    int value = 0;
    // With no channel reader, or a failed integer read, the value stays 0 even though `found` is
    // true.
    if (*found && chan.test() && LXx_FAIL(chan.Integer(item.object(), index, &value))) value = 0;
    return value;
}

}  // namespace

// Rows must stay in the order of the ch* indexes used by kRules and cui_DependencyCount.
// isurf_Prepare and isurf_Evaluate also rely on it, since they address channel c as the first
// index plus c. Numeric rows carry a double and an integer default; vnLs_active defaults to 1 and
// vnLs_vpDisplay to 2. Text rows use only their default string.
const ReadItemChannelSpec kReadItemChannels[kReadItemChannelCount] = {
    {"vnLs_active", "boolean", 0.0, 1, nullptr, nullptr, I, true},
    {"vnLs_flFormat", "integer", 0.0, 0, hint_flFormat, nullptr, I, true},
    {"vnLs_flIndexMode", "integer", 0.0, 0, hint_flIndexMode, nullptr, I, true},
    {"vnLs_flIdxValue", "float", 1.0, 0, nullptr, nullptr, F, true},
    {"vnLs_flIdxFractionStrength", "float", 0.0, 0, nullptr, nullptr, F, false},
    {"vnLs_flLoadNormals", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_flLoadMotions", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_flLoadColors", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_flLoadUVWs", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_wfObjGroupActive", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_wfObjGroupInvert", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_dtScaleMotions", "float", 1.0, 0, nullptr, nullptr, F, false},
    {"vnLs_dtBlurNormals", "integer", 0.0, 0, hint_fxSmooth, nullptr, I, false},
    {"vnLs_dtBlurMotions", "integer", 0.0, 0, hint_fxSmooth, nullptr, I, false},
    {"vnLs_dtBlurColors", "integer", 0.0, 0, hint_fxSmooth, nullptr, I, false},
    {"vnLs_dtBlurUVWs", "integer", 0.0, 0, hint_fxSmooth, nullptr, I, false},
    {"vnLs_dtSwapUVWs", "integer", 0.0, 0, hint_dtSwapUVWs, nullptr, I, false},
    {"vnLs_fxFixDoubleEdges", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_fxFixNonManiEdges", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_fxCloseHoles", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_fxInvertPolygons", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_fxQuadrangulate", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_fxRemoveInteriors", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_fxPush", "float", 0.0, 0, nullptr, nullptr, F, false},
    {"vnLs_fxThickness", "float", 0.0, 0, nullptr, nullptr, F, false},
    {"vnLs_fxTriangulate", "integer", 0.0, 0, hint_fxTriangulate, nullptr, I, false},
    {"vnLs_fxSimpleSmooth", "integer", 0.0, 0, hint_fxSmooth, nullptr, I, false},
    {"vnLs_dtPostBlurNormals", "integer", 0.0, 0, hint_fxSmooth, nullptr, I, false},
    {"vnLs_dtPostDisconnectPolys", "boolean", 0.0, 0, nullptr, nullptr, I, false},
    {"vnLs_vpDisplay", "integer", 0.0, 2, hint_vpDisplay, nullptr, I, false},
    // The percent default is the single-precision 0.7, widened.
    {"vnLs_vpOpacity", "percent", static_cast<double>(0.7f), 0, hint_vpOpacity, nullptr, F, false},
    {"vnLs_flPath", "string", 0.0, 0, nullptr, "/Temp/Cache/", T, true},
    {"vnLs_flName", "string", 0.0, 0, nullptr, "File.#", T, true},
    {"vnLs_wfObjGroupNames", "string", 0.0, 0, nullptr, "grp1;grp2;", T, true},
};

// Tag list ending at the null pair; the item type's super type is the locator.
LXtTagInfoDesc CReadItemPackage::descInfo[] = {
    {"super", "locator"}, {"isMaskItem", "."}, {"server.logsubsystem", "Vornalis"}, {nullptr, nullptr}};

// Registers one server under SERVER_NAME_ReadItem, offering the package, static description and
// channel UI interfaces.
void initialize()
{
    auto* srv = new CLxPolymorph<CReadItemPackage>;
    srv->AddInterface(new CLxIfc_Package<CReadItemPackage>);
    srv->AddInterface(new CLxIfc_StaticDesc<CReadItemPackage>);
    srv->AddInterface(new CLxIfc_ChannelUI<CReadItemPackage>);
    CLxThisModule::AddServer(SERVER_NAME_ReadItem, srv);
}

// Each factory spawns one of the objects the host asks for later: item instances, tableau
// elements, surfaces and surface bins. my_type stays 0 until MyType finds the registered type.
CReadItemPackage::CReadItemPackage()
{
    inst_factory.AddInterface(new CLxIfc_PackageInstance<CReadItemInstance>);
    inst_factory.AddInterface(new CLxIfc_TableauSource<CReadItemInstance>);
    inst_factory.AddInterface(new CLxIfc_ViewItem3D<CReadItemInstance>);
    inst_factory.AddInterface(new CLxIfc_SurfaceItem<CReadItemInstance>);
    elt_factory.AddInterface(new CLxIfc_TableauSurface<CReadItemElement>);
    elt_factory.AddInterface(new CLxIfc_TableauInstance<CReadItemElement>);
    surf_factory.AddInterface(new CLxIfc_Surface<CReadItemSurface>);
    bin_factory.AddInterface(new CLxIfc_SurfaceBin<CReadItemBin>);
    bin_factory.AddInterface(new CLxIfc_StringTag<CReadItemBin>);
    bin_factory.AddInterface(new CLxIfc_TableauSurface<CReadItemBin>);
    my_type = 0;
}

// Adds every row of kReadItemChannels in table order.
LxResult CReadItemPackage::pkg_SetupChannels(ILxUnknownID addChan)
{
    CLxUser_AddChannel ac(addChan);
    for (const ReadItemChannelSpec& c : kReadItemChannels) {
        ac.NewChannel(c.name, c.type);
        // Text channels get string storage and a default value object. They skip SetDefault and
        // hints.
        if (c.kind == ChannelKind::Text) {
            ac.SetStorage("string");
            CLxUser_Value value;
            // If the host gives no default object, the channel is left without a default string.
            if (ac.SetDefaultObj(value)) value.SetString(c.defaultText);
            continue;
        }
        ac.SetDefault(c.defaultNumber, c.defaultInt);
        if (c.hints) ac.SetHint(c.hints);
    }
    return LXe_OK;
}

// The instance keeps a pointer back to this package so that SpawnSurface can reach surf_factory
// and, through the surface, bin_factory.
LxResult CReadItemPackage::pkg_Attach(void** ppvObj)
{
    ILxUnknownID obj = inst_factory.Spawn();
    lx::check(obj != nullptr);
    CReadItemInstance* inst = inst_factory.Cast(obj);
    if (!inst) {
        // The spawned object is released when the cast fails, so nothing is handed out or leaked.
        obj->Release();
        return LXe_FAILED;
    }
    inst->src_pkg = this;
    *ppvObj = obj;
    return LXe_OK;
}

LxResult CReadItemPackage::pkg_TestInterface(const char* guid)
{
    return inst_factory.TestInterface(guid) ? LXe_OK : LXe_FALSE;
}

// Looks the type up on every call. When the lookup fails, the last type found is returned, or 0 if
// none has been found.
LXtItemType CReadItemPackage::MyType()
{
    CLxUser_SceneService scene;
    LXtItemType type = 0;
    if (scene.test() && LXx_OK(scene.ItemTypeLookup(SERVER_NAME_ReadItem, &type))) my_type = type;
    return my_type;
}

// LXe_OK means the channel is enabled. Only channels named in kRules can come back as
// LXe_CHANNEL_DISABLED.
LxResult CReadItemPackage::cui_Enabled(const char* channelName, ILxUnknownID msg, ILxUnknownID item,
                                       ILxUnknownID chanRead)
{
    if (!channelName) return LXe_OK;
    const EnableRule* rule = nullptr;
    for (const EnableRule& r : kRules) {
        if (std::strcmp(channelName, r.channel) == 0) {
            rule = &r;
            break;
        }
    }
    if (!rule) return LXe_OK;

    CLxUser_Item it(item);
    CLxUser_ChannelRead chan(chanRead);
    bool found = false;
    const int value = ControllerValue(it, chan, rule->controller, &found);
    // Without the index mode the frame value stays usable.
    if (!found && rule->controller == chFlIndexMode) return LXe_OK;
    // For example, with vnLs_dtBlurColors and vnLs_flLoadColors at 0, the value equals the rule's
    // 0 and the channel is disabled.
    bool disabled = rule->disableIfEqual ? value == rule->value : value != rule->value;
    // The second controller is only checked when the first did not disable the channel. Its
    // `found` result is not used, so a missing second controller counts as 0.
    if (!disabled && rule->controller2 >= 0)
        disabled = ControllerValue(it, chan, rule->controller2, &found) == rule->value2;
    if (!disabled) return LXe_OK;

    CLxUser_Message message(msg);
    if (message.test()) {
        message.SetCode(LXe_CHANNEL_DISABLED);
        // When a message object is present, the text shown comes from entry 1001 of
        // READ_ITEM_MSG_TABLE.
        message.SetMessage(READ_ITEM_MSG_TABLE, "", 1001);
    }
    return LXe_CHANNEL_DISABLED;
}

// Answers 1 for the seven channels in kDependent and 0 for any other name, including a null one.
LxResult CReadItemPackage::cui_DependencyCount(const char* channelName, unsigned* count)
{
    static const int kDependent[] = {chFlIdxFractionStrength, chDtScaleMotions, chDtBlurMotions, chDtBlurColors,
                                     chDtBlurUVWs,            chDtSwapUVWs,     chVpOpacity};
    *count = 0;
    for (int c : kDependent)
        if (channelName && std::strcmp(channelName, kReadItemChannels[c].name) == 0) *count = 1;
    return LXe_OK;
}

LxResult CReadItemPackage::cui_DependencyByIndex(const char*, unsigned, LXtItemType*, const char**)
{
    return LXe_OUTOFBOUNDS;
}
