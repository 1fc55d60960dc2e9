#pragma once
// The "Vornalis" item: a locator that reads one frame of a mesh sequence and
// hands it to the host as a surface, as render elements and as viewport
// strokes. One package per module load, one instance per item.
#include <cstdint>
#include <map>
#include <set>

#include <modo/LxImpl.h>
#include <modo/LxUser.h>

#include "ksvlib/foundation/KSVVector.h"

class KSVGeometry;

#define SERVER_NAME_ReadItem "Vornalis"
#define READ_ITEM_MSG_TABLE "Vornalis"

// Channels in the order they are added to the item type and to evaluations.
enum ReadItemChannel : int
{
    chActive,
    chFlFormat,
    chFlIndexMode,
    chFlIdxValue,
    chFlIdxFractionStrength,
    chFlLoadNormals,
    chFlLoadMotions,
    chFlLoadColors,
    chFlLoadUVWs,
    chWfObjGroupActive,
    chWfObjGroupInvert,
    chDtScaleMotions,
    chDtBlurNormals,
    chDtBlurMotions,
    chDtBlurColors,
    chDtBlurUVWs,
    chDtSwapUVWs,
    chFxFixDoubleEdges,
    chFxFixNonManiEdges,
    chFxCloseHoles,
    chFxInvertPolygons,
    chFxQuadrangulate,
    chFxRemoveInteriors,
    chFxPush,
    chFxThickness,
    chFxTriangulate,
    chFxSimpleSmooth,
    chDtPostBlurNormals,
    chDtPostDisconnectPolys,
    chVpDisplay,
    chVpOpacity,
    chFlPath,
    chFlName,
    chWfObjGroupNames,
    kReadItemChannelCount
};

enum class ChannelKind
{
    Integer,  // switches and integers: read as int
    Float,    // floats and percents: read as double
    Text
};

struct ReadItemChannelSpec
{
    const char* name;
    const char* type;
    double defaultNumber;
    int defaultInt;
    const LXtTextValueHint* hints;
    const char* defaultText;
    ChannelKind kind;
    bool required;  // gathering fails with 24 when the item lacks it
};

extern const ReadItemChannelSpec kReadItemChannels[kReadItemChannelCount];

// The values of one evaluation.
struct bakedChannels
{
    uint8_t active;
    int32_t fileKind;
    int32_t flIndexMode;
    int32_t frameIndex;
    float flIdxValue;
    float fraction;
    float flIdxFractionStrength;
    uint8_t flLoadNormals, flLoadMotions, flLoadColors, flLoadUVWs;
    uint8_t wfObjGroupActive, wfObjGroupInvert;
    float dtScaleMotions;
    int32_t dtBlurNormals, dtBlurMotions, dtBlurColors, dtBlurUVWs;
    int32_t dtSwapUVWs;
    uint8_t fxFixDoubleEdges, fxFixNonManiEdges, fxCloseHoles, fxInvertPolygons, fxQuadrangulate, fxRemoveInteriors;
    float fxPush, fxThickness;
    int32_t fxTriangulate, fxSimpleSmooth, dtPostBlurNormals;
    uint8_t dtPostDisconnectPolys;
    int32_t vpDisplay;
    float vpOpacity;
    char flPath[1536];
    char flName[512];
    char wfObjGroupNames[2048];
    uint8_t textTooLong;  // a text channel did not fit its field: refused, nothing loads
};

class CReadPart;

// Per-item data shared by the instance and its surfaces, bins and elements.
struct vnUserData
{
    bakedChannels channels{};
    KSVGeometry* geometry = nullptr;
    KSVVector3f bboxMin{0.0f, 0.0f, 0.0f}, bboxMax{0.0f, 0.0f, 0.0f};
    char errorText[512] = {0};
    // Triangle-soup vertex layout; offsets are -1 for features the host did not ask for.
    CLxUser_TableauVertex vertexDesc;
    int offsetPos = -1, offsetOpos = -1, offsetNorm = -1, offsetVel = -1, offsetTexture = -1;
    uint8_t hasTangent = 0;
    // Surfaces and bins that read this record; detached when the item goes.
    std::set<CReadPart*> trackedParts;
};

// Turns the raw channel values (indexed by ReadItemChannel) into a record:
// copies, bounded texts, file kind and frame index. `unknownKind` is the file
// kind for a format value outside 0..3.
struct RawChannels
{
    bool found[kReadItemChannelCount];
    int ints[kReadItemChannelCount];
    double numbers[kReadItemChannelCount];
    const char* texts[kReadItemChannelCount];
};
void BakeChannels(const RawChannels& raw, int32_t unknownKind, bakedChannels& out);

// Emits the item's mesh into a host triangle soup.
class CReadPart
{
public:
    CReadPart() = default;
    ~CReadPart();
    CReadPart(const CReadPart&) = delete;
    CReadPart& operator=(const CReadPart&) = delete;

    void Init(vnUserData* data);
    // Init for a surface or bin, which the host may free after the item: the
    // item detaches it when it goes first (userData becomes null).
    void Track(vnUserData* data);
    LxResult Bound(LXtTableauBox bbox);
    unsigned FeatureCount(LXtID4 type);
    LxResult FeatureByIndex(LXtID4 type, unsigned index, const char** name);
    LxResult SetVertex(ILxUnknownID vdesc);
    LxResult Sample(const LXtTableauBox bbox, float scale, ILxUnknownID trisoup);

    vnUserData* userData = nullptr;
    bool tracked = false;
};

class CReadItemPackage;
class CReadItemElement;

class CReadItemInstance : public CLxImpl_PackageInstance,
                          public CLxImpl_TableauSource,
                          public CLxImpl_ViewItem3D,
                          public CLxImpl_SurfaceItem
{
public:
    CReadItemInstance();
    ~CReadItemInstance() override;

    LxResult pins_Initialize(ILxUnknownID item, ILxUnknownID super) override;
    void pins_Cleanup() override;
    LxResult pins_SynthName(char* buf, unsigned len) override;
    unsigned pins_DupType() override;
    void pins_Doomed() override;

    LxResult tsrc_Elements(ILxUnknownID tableau) override;
    LxResult tsrc_Instance(ILxUnknownID tableau, ILxUnknownID instance) override;
    LxResult tsrc_PreviewUpdate(int chanIndex, int* update) override;

    LxResult vitm_Draw(ILxUnknownID chanRead, ILxUnknownID strokeDraw, int selectionFlags,
                       const LXtVector itemColor) override;
    LxResult vitm_HandleCount(int* count) override;
    LxResult vitm_HandleMotion(int handleIndex, int* handleFlags, double* min, double* max, LXtVector plane,
                               LXtVector offset) override;
    LxResult vitm_HandleChannel(int handleIndex, int* chanIndex) override;
    LxResult vitm_HandlePositionToValue(int handleIndex, const LXtVector position, double* chanValue) override;

    LxResult isurf_GetSurface(ILxUnknownID chanRead, unsigned morph, void** ppvObj) override;
    LxResult isurf_Prepare(ILxUnknownID eval, unsigned* index) override;
    LxResult isurf_Evaluate(ILxUnknownID attr, unsigned index, void** ppvObj) override;

    // Gathers the item's channels, loads when needed; the library's error code.
    int Read(CLxUser_ChannelRead& chan);
    // Cache test, chain, bounding box and error text on a gathered record.
    int Read(const bakedChannels& record);
    double getSceneFPS();
    float getFloatViaQuery(const char* command);

    std::map<ILxUnknownID, CReadItemElement*> elements;
    CReadItemPackage* src_pkg = nullptr;
    CLxUser_Item m_item;
    vnUserData userData;

private:
    void SetErrorText(int code);
    void DetachElements();
    void DetachParts();
    LxResult SpawnSurface(void** ppvObj);
};

class CReadItemSurface : public CLxImpl_Surface
{
public:
    LxResult surf_GetBBox(LXtBBox* bbox) override;
    LxResult surf_BinCount(unsigned* count) override;
    LxResult surf_BinByIndex(unsigned index, void** ppvObj) override;
    LxResult surf_TagCount(LXtID4 type, unsigned* count) override;
    LxResult surf_TagByIndex(LXtID4 type, unsigned index, const char** stag) override;

    CReadPart part;
    CReadItemPackage* src_pkg = nullptr;
};

class CReadItemBin : public CLxImpl_SurfaceBin, public CLxImpl_StringTag, public CLxImpl_TableauSurface
{
public:
    LxResult surfbin_GetBBox(LXtBBox* bbox) override;
    LxResult stag_Get(LXtID4 type, const char** tag) override;
    LxResult tsrf_Bound(LXtTableauBox bbox) override;
    unsigned tsrf_FeatureCount(LXtID4 type) override;
    LxResult tsrf_FeatureByIndex(LXtID4 type, unsigned index, const char** name) override;
    LxResult tsrf_SetVertex(ILxUnknownID vdesc) override;
    LxResult tsrf_Sample(const LXtTableauBox bbox, float scale, ILxUnknownID trisoup) override;

    CReadPart part;
};

class CReadItemElement : public CLxImpl_TableauSurface, public CLxImpl_TableauInstance
{
public:
    ~CReadItemElement() override;

    LxResult tsrf_Bound(LXtTableauBox bbox) override;
    unsigned tsrf_FeatureCount(LXtID4 type) override;
    LxResult tsrf_FeatureByIndex(LXtID4 type, unsigned index, const char** name) override;
    LxResult tsrf_SetVertex(ILxUnknownID vdesc) override;
    LxResult tsrf_Sample(const LXtTableauBox bbox, float scale, ILxUnknownID trisoup) override;
    LxResult tins_GetTransform(unsigned endPoint, LXtVector offset, LXtMatrix xfrm) override;

    CReadPart part;
    ILxUnknownID m_object = nullptr;   // this element's own host object (no reference)
    ILxUnknownID m_tableau = nullptr;  // key in the item's map
    std::map<ILxUnknownID, CReadItemElement*>* m_elements = nullptr;
    LXtVector m_startPos = {0, 0, 0}, m_endPos = {0, 0, 0};
    LXtMatrix m_startMatrix = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, m_endMatrix = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

class CReadItemPackage : public CLxImpl_Package, public CLxImpl_ChannelUI
{
public:
    CReadItemPackage();

    LxResult pkg_SetupChannels(ILxUnknownID addChan) override;
    LxResult pkg_Attach(void** ppvObj) override;
    LxResult pkg_TestInterface(const char* guid) override;

    LxResult cui_Enabled(const char* channelName, ILxUnknownID msg, ILxUnknownID item, ILxUnknownID chanRead) override;
    LxResult cui_DependencyCount(const char* channelName, unsigned* count) override;
    LxResult cui_DependencyByIndex(const char* channelName, unsigned index, LXtItemType* depItemType,
                                   const char** depChannelName) override;

    LXtItemType MyType();

    static LXtTagInfoDesc descInfo[];

    CLxPolymorph<CReadItemInstance> inst_factory;
    CLxPolymorph<CReadItemElement> elt_factory;
    CLxPolymorph<CReadItemSurface> surf_factory;
    CLxPolymorph<CReadItemBin> bin_factory;
    LXtItemType my_type = 0;
};

class CReadItemLog : public CLxLogMessage
{
public:
    CReadItemLog() : CLxLogMessage("Vornalis") {}
    const char* GetFormat() override { return "Vornalis Object"; }
    const char* GetVersion() override { return "n.a."; }
    const char* GetCopyright() override { return "Copyright Brenvask"; }
};

extern CReadItemLog gLog;
