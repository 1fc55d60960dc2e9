// The item instance: life cycle, gathering the channels into a record, the
// cache test and the load.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ReadHostText.h"
#include "ReadItem.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "plugins/common/ReaderChain.h"

namespace {

// The buffer starts at 512 bytes and doubles up to 64 KiB: 512, 1024, …, 65536, so at most 8
// tries.
constexpr unsigned kFileServiceStart = 512;
constexpr unsigned kFileServiceCap = 64 * 1024;

// The host's local form of a built file name. False leaves the load an empty
// name, which fails with 45.
bool ConvertWithFileService(const char* in, char* out, size_t capacity, void*)
{
    // Without the file service no name is produced and the load fails.
    CLxUser_FileService files;
    if (!files.test()) return false;
    std::unique_ptr<char[]> buf;
    if (!ReadHostText(kFileServiceStart, kFileServiceCap, buf,
                      [&](char* b, unsigned len) { return files.ToLocal(in, b, len); }))
        return false;
    // A name that does not fit would load some other file: refuse it.
    if (std::strlen(buf.get()) >= capacity) return false;
    // Fits because the length check above guarantees length + 1 ≤ capacity.
    std::memcpy(out, buf.get(), std::strlen(buf.get()) + 1);
    return true;
}

// The Modo numbering of the chain from a file kind.
int FormatForKind(int32_t kind)
{
    // All three KDX2 kinds map to 1. Any kind not listed, including the -1 from an unknown format,
    // gives -1.
    switch (kind) {
    case KSVGeometry::fileFormatKSV: return 0;
    case KSVGeometry::fileFormatKDX2:
    case KSVGeometry::fileFormatKDX2Binary:
    case KSVGeometry::fileFormatKDX2Ascii: return 1;
    case KSVGeometry::fileFormatWavefront: return 2;
    case KSVGeometry::fileFormatRealflow: return 3;
    default: return -1;
    }
}

bool SameSettings(const bakedChannels& a, const bakedChannels& b)
{
    // Compares every field that feeds the chain. flIdxValue, vpDisplay, vpOpacity and textTooLong
    // are left out: viewport changes never reload, and the frame value matters only through
    // frameIndex and fraction. Floats are compared exactly.
    return a.active == b.active && a.fileKind == b.fileKind && a.flIndexMode == b.flIndexMode &&
           a.frameIndex == b.frameIndex && a.fraction == b.fraction &&
           a.flIdxFractionStrength == b.flIdxFractionStrength && a.flLoadNormals == b.flLoadNormals &&
           a.flLoadMotions == b.flLoadMotions && a.flLoadColors == b.flLoadColors && a.flLoadUVWs == b.flLoadUVWs &&
           a.wfObjGroupActive == b.wfObjGroupActive && a.wfObjGroupInvert == b.wfObjGroupInvert &&
           a.dtScaleMotions == b.dtScaleMotions && a.dtBlurNormals == b.dtBlurNormals &&
           a.dtBlurMotions == b.dtBlurMotions && a.dtBlurColors == b.dtBlurColors && a.dtBlurUVWs == b.dtBlurUVWs &&
           a.dtSwapUVWs == b.dtSwapUVWs && a.fxFixDoubleEdges == b.fxFixDoubleEdges &&
           a.fxFixNonManiEdges == b.fxFixNonManiEdges && a.fxCloseHoles == b.fxCloseHoles &&
           a.fxInvertPolygons == b.fxInvertPolygons && a.fxQuadrangulate == b.fxQuadrangulate &&
           a.fxRemoveInteriors == b.fxRemoveInteriors && a.fxPush == b.fxPush && a.fxThickness == b.fxThickness &&
           a.fxTriangulate == b.fxTriangulate && a.fxSimpleSmooth == b.fxSimpleSmooth &&
           a.dtPostBlurNormals == b.dtPostBlurNormals && a.dtPostDisconnectPolys == b.dtPostDisconnectPolys &&
           std::strcmp(a.flName, b.flName) == 0 && std::strcmp(a.flPath, b.flPath) == 0 &&
           std::strcmp(a.wfObjGroupNames, b.wfObjGroupNames) == 0;
}

// Host texts that do not fit their field are refused, never cut.
void CopyText(char* field, size_t size, const char* text, uint8_t& tooLong)
{
    // Sets the flag only on failure and never clears it; BakeChannels resets it before the three
    // copies.
    if (!vornalis::CopySettingText(field, size, text)) tooLong = 1;
}

}  // namespace

// Each field is written only when its channel was found; otherwise it keeps the caller's preset.
void BakeChannels(const RawChannels& raw, int32_t unknownKind, bakedChannels& r)
{
    auto has = [&](int c) { return raw.found[c]; };
    auto flag = [&](int c, uint8_t& f) {
        // Any non-zero value becomes 1, e.g. 5 → 1.
        if (has(c)) f = raw.ints[c] != 0;
    };
    auto integer = [&](int c, int32_t& f) {
        if (has(c)) f = raw.ints[c];
    };
    auto number = [&](int c, float& f) {
        if (has(c)) f = static_cast<float>(raw.numbers[c]);
    };

    flag(chActive, r.active);
    integer(chFlIndexMode, r.flIndexMode);
    number(chFlIdxFractionStrength, r.flIdxFractionStrength);
    number(chFlIdxValue, r.flIdxValue);
    flag(chFlLoadNormals, r.flLoadNormals);
    flag(chFlLoadMotions, r.flLoadMotions);
    flag(chFlLoadColors, r.flLoadColors);
    flag(chFlLoadUVWs, r.flLoadUVWs);
    flag(chWfObjGroupActive, r.wfObjGroupActive);
    flag(chWfObjGroupInvert, r.wfObjGroupInvert);
    number(chDtScaleMotions, r.dtScaleMotions);
    integer(chDtBlurNormals, r.dtBlurNormals);
    integer(chDtBlurMotions, r.dtBlurMotions);
    integer(chDtBlurColors, r.dtBlurColors);
    integer(chDtBlurUVWs, r.dtBlurUVWs);
    integer(chDtSwapUVWs, r.dtSwapUVWs);
    flag(chFxFixDoubleEdges, r.fxFixDoubleEdges);
    flag(chFxFixNonManiEdges, r.fxFixNonManiEdges);
    flag(chFxCloseHoles, r.fxCloseHoles);
    flag(chFxInvertPolygons, r.fxInvertPolygons);
    flag(chFxQuadrangulate, r.fxQuadrangulate);
    flag(chFxRemoveInteriors, r.fxRemoveInteriors);
    number(chFxPush, r.fxPush);
    number(chFxThickness, r.fxThickness);
    integer(chFxTriangulate, r.fxTriangulate);
    integer(chFxSimpleSmooth, r.fxSimpleSmooth);
    integer(chDtPostBlurNormals, r.dtPostBlurNormals);
    flag(chDtPostDisconnectPolys, r.dtPostDisconnectPolys);
    integer(chVpDisplay, r.vpDisplay);
    number(chVpOpacity, r.vpOpacity);

    // Frame index and fraction; mode 7 follows the scene clock with the fraction off.
    if (r.flIndexMode == 7) {
        // Mode 7 takes the frame value from scene time × fps, e.g. 2.5 s at 24 fps gives 60.0. A
        // missing service gives 0.
        CLxUser_SelectionService selection;
        const double seconds = selection.test() ? selection.GetTime() : 0.0;
        double fps = 0.0;
        CLxUser_ValueService values;
        if (values.test()) fps = values.GetFPS();
        r.flIdxValue = static_cast<float>(seconds * fps);
        r.flIdxFractionStrength = 0.0f;
    }
    // Cleared so that a fraction not set by FrameIndexFromValue stays 0.
    r.fraction = 0.0f;
    r.frameIndex = vornalis::FrameIndexFromValue(r.flIdxValue, r.flIndexMode, r.flIdxFractionStrength, &r.fraction);

    // One too-long text out of the three sets the flag, and Read(record) then loads nothing.
    r.textTooLong = 0;
    if (has(chFlPath)) CopyText(r.flPath, sizeof(r.flPath), raw.texts[chFlPath], r.textTooLong);
    if (has(chFlName)) CopyText(r.flName, sizeof(r.flName), raw.texts[chFlName], r.textTooLong);
    if (has(chWfObjGroupNames))
        CopyText(r.wfObjGroupNames, sizeof(r.wfObjGroupNames), raw.texts[chWfObjGroupNames], r.textTooLong);

    // Values 0..3 map to a file kind, any other to unknownKind; a missing format channel leaves
    // fileKind as preset.
    if (has(chFlFormat)) {
        switch (raw.ints[chFlFormat]) {
        case 0: r.fileKind = KSVGeometry::fileFormatKSV; break;
        case 1: r.fileKind = KSVGeometry::fileFormatKDX2; break;
        case 2: r.fileKind = KSVGeometry::fileFormatWavefront; break;
        case 3: r.fileKind = KSVGeometry::fileFormatRealflow; break;
        default: r.fileKind = unknownKind; break;
        }
    }
}

CReadItemInstance::CReadItemInstance() = default;

// Detaches elements and parts before freeing the geometry, so nothing still holding the record
// reaches freed data.
CReadItemInstance::~CReadItemInstance()
{
    DetachElements();
    DetachParts();
    if (userData.geometry) {
        delete userData.geometry;
        userData.geometry = nullptr;
    }
    userData.vertexDesc.clear();
    m_item.clear();
}

void CReadItemInstance::DetachParts()
{
    // Surfaces and bins can outlive the item as well: they answer failure then.
    for (CReadPart* p : userData.trackedParts) {
        // A detached part has no record and answers failure.
        p->userData = nullptr;
        p->tracked = false;
    }
    userData.trackedParts.clear();
}

void CReadItemInstance::DetachElements()
{
    // Elements can outlive the item: they must not reach its map or record.
    for (auto& e : elements) {
        e.second->m_elements = nullptr;
        // Init(nullptr) cuts the part from the record. With m_elements null, the element's
        // destructor no longer touches the map.
        e.second->part.Init(nullptr);
    }
    elements.clear();
}

// Replaces any earlier geometry. A failed nothrow allocation leaves it null, and every later Read
// returns 20.
LxResult CReadItemInstance::pins_Initialize(ILxUnknownID item, ILxUnknownID)
{
    if (!m_item.set(item)) m_item.clear();
    delete userData.geometry;
    userData.geometry = new (std::nothrow) KSVGeometry;
    return LXe_OK;
}

void CReadItemInstance::pins_Cleanup() { m_item.clear(); }

// Same detachment as the destructor. The geometry is freed here, so later reads return 20.
void CReadItemInstance::pins_Doomed()
{
    DetachElements();
    DetachParts();
    if (userData.geometry) {
        userData.geometry->Clear();
        delete userData.geometry;
        userData.geometry = nullptr;
    }
}

// Entry 1 of the message table replaces the default name when present. The copy is cut to fit, but
// the result still reports a short buffer: "Vornalis" with len 8 writes 7 characters and returns
// LXe_SHORTBUFFER.
LxResult CReadItemInstance::pins_SynthName(char* buf, unsigned len)
{
    if (!buf || len == 0) return LXe_SHORTBUFFER;
    char name[256] = "Vornalis";
    CLxUser_MessageService messages;
    char text[256] = {0};
    if (messages.test() && LXx_OK(messages.MessageText(READ_ITEM_MSG_TABLE, 1, text, sizeof(text))) && text[0])
        std::snprintf(name, sizeof(name), "%s", text);
    std::snprintf(buf, len, "%s", name);
    return std::strlen(name) < len ? LXe_OK : LXe_SHORTBUFFER;
}

unsigned CReadItemInstance::pins_DupType() { return 0; }

void CReadItemInstance::SetErrorText(int code)
{
    // The description is bounded by the size of errorText.
    KSVTools::GetErrorDescription(code, userData.errorText, false, "Vornalis: ",
                                  static_cast<int64_t>(sizeof(userData.errorText)));
}

int CReadItemInstance::Read(CLxUser_ChannelRead& chan)
{
    // Presets for fields whose channels may be missing, since BakeChannels leaves those untouched.
    bakedChannels record{};
    record.fileKind = -1;
    record.dtScaleMotions = 1.0f;
    record.vpDisplay = 2;
    record.vpOpacity = 1.0f;

    // Zero-initialised: found is false, and numbers stay 0 when the channel read is unusable.
    RawChannels raw{};
    // The strength is read before the frame value.
    static const int kOrder[kReadItemChannelCount] = {
        chActive,          chFlFormat,          chFlIndexMode,         chFlIdxFractionStrength, chFlIdxValue,
        chFlLoadNormals,   chFlLoadMotions,     chFlLoadColors,        chFlLoadUVWs,            chWfObjGroupActive,
        chWfObjGroupInvert, chDtScaleMotions,   chDtBlurNormals,       chDtBlurMotions,         chDtBlurColors,
        chDtBlurUVWs,      chDtSwapUVWs,        chFxFixDoubleEdges,    chFxFixNonManiEdges,     chFxCloseHoles,
        chFxInvertPolygons, chFxQuadrangulate,  chFxRemoveInteriors,   chFxPush,                chFxThickness,
        chFxTriangulate,   chFxSimpleSmooth,    chDtPostBlurNormals,   chDtPostDisconnectPolys, chVpDisplay,
        chVpOpacity,       chFlPath,            chFlName,              chWfObjGroupNames};
    for (int c : kOrder) {
        const ReadItemChannelSpec& spec = kReadItemChannels[c];
        unsigned index = 0;
        // A missing required channel stops at once with code 24; nothing is baked or loaded.
        if (LXx_FAIL(m_item.ChannelLookup(spec.name, &index))) {
            if (spec.required) {
                SetErrorText(24);
                return 24;
            }
            continue;
        }
        raw.found[c] = true;
        // Texts start as "", so CopyText never receives null, even when chan is invalid.
        raw.texts[c] = "";
        if (!chan.test()) continue;
        switch (spec.kind) {
        case ChannelKind::Integer:
            if (LXx_FAIL(chan.Integer(m_item.object(), index, &raw.ints[c]))) raw.ints[c] = 0;
            break;
        case ChannelKind::Float:
            if (LXx_FAIL(chan.Double(m_item.object(), index, &raw.numbers[c]))) raw.numbers[c] = 0.0;
            break;
        case ChannelKind::Text:
            if (LXx_FAIL(chan.String(m_item.object(), index, &raw.texts[c])) || !raw.texts[c]) raw.texts[c] = "";
            break;
        }
    }
    // -1 marks an unknown format value, which FormatForKind passes on as -1.
    BakeChannels(raw, -1, record);
    const int code = Read(record);
    SetErrorText(code);
    return code;
}

int CReadItemInstance::Read(const bakedChannels& record)
{
    // Compared before the stored record is overwritten; the new record is kept whatever happens
    // next.
    const bool unchanged = SameSettings(record, userData.channels);
    userData.channels = record;
    const bakedChannels& s = userData.channels;
    KSVGeometry* mesh = userData.geometry;

    // Checks run in order: no mesh gives 20, inactive clears the mesh with 0, a too-long text
    // clears it with kIllegalSetting, and otherwise the chain runs. An empty mesh always runs the
    // chain again, even with unchanged settings.
    int code = 0;
    if (!mesh) {
        code = 20;  // no mesh: the item was never initialised or is doomed
    } else if (!s.active) {
        mesh->Clear();
    } else if (s.textTooLong) {
        mesh->Clear();
        code = vornalis::kIllegalSetting;
    } else if (!(unchanged && mesh->numVert > 0)) {
        vornalis::ChainSettings cs;
        cs.active = s.active != 0;
        cs.flPath = s.flPath;
        cs.flName = s.flName;
        cs.flFormat = FormatForKind(s.fileKind);
        cs.frameIndex = s.frameIndex;
        cs.fraction = s.fraction;
        cs.flIdxFractionStrength = s.flIdxFractionStrength;
        cs.flLoadNormals = s.flLoadNormals;
        cs.flLoadMotions = s.flLoadMotions;
        cs.flLoadColors = s.flLoadColors;
        cs.flLoadUVWs = s.flLoadUVWs;
        cs.wfObjGroupActive = s.wfObjGroupActive;
        cs.wfObjGroupInvert = s.wfObjGroupInvert;
        cs.wfObjGroupNames = s.wfObjGroupNames;
        cs.dtScaleMotions = s.dtScaleMotions;
        cs.dtBlurNormals = s.dtBlurNormals;
        cs.dtBlurMotions = s.dtBlurMotions;
        cs.dtBlurColors = s.dtBlurColors;
        cs.dtBlurUVWs = s.dtBlurUVWs;
        cs.dtSwapUVWs = s.dtSwapUVWs;
        cs.fxFixDoubleEdges = s.fxFixDoubleEdges;
        cs.fxFixNonManiEdges = s.fxFixNonManiEdges;
        cs.fxCloseHoles = s.fxCloseHoles;
        cs.fxInvertPolygons = s.fxInvertPolygons;
        cs.fxQuadrangulate = s.fxQuadrangulate;
        cs.fxRemoveInteriors = s.fxRemoveInteriors;
        cs.fxPush = s.fxPush;
        cs.fxThickness = s.fxThickness;
        cs.fxTriangulate = s.fxTriangulate;
        cs.fxSimpleSmooth = s.fxSimpleSmooth;
        cs.dtPostBlurNormals = s.dtPostBlurNormals;
        cs.dtPostDisconnectPolys = s.dtPostDisconnectPolys;
        // The file service turns built file names into the host's local form.
        vornalis::ChainHost host{vornalis::Host::Modo, ConvertWithFileService, nullptr};
        char fileName[vornalis::kFileNameCapacity];
        code = vornalis::RunChain(cs, host, *mesh, fileName);
        // The bounding box is refreshed only after a successful, non-empty load.
        if (code == 0 && mesh->numVert > 0) mesh->GetBoundingBox(userData.bboxMin, userData.bboxMax, true);
    }
    // Any empty or missing mesh leaves a zero box, so a failed load does not keep the previous
    // bounds.
    if (!mesh || mesh->numVert <= 0 || !mesh->vertPos) {
        userData.bboxMin = KSVVector3f{0.0f, 0.0f, 0.0f};
        userData.bboxMax = KSVVector3f{0.0f, 0.0f, 0.0f};
    }
    SetErrorText(code);
    return code;
}

double CReadItemInstance::getSceneFPS()
{
    CLxUser_ValueService values;
    // 0 when the value service is unavailable.
    return values.test() ? values.GetFPS() : 0.0;
}

// Every failure returns 0.0, the same as a real zero answer.
float CReadItemInstance::getFloatViaQuery(const char* command)
{
    if (!command) return 0.0f;
    CLxUser_CommandService commands;
    if (!commands.test()) return 0.0f;
    char answer[1024] = {0};
    if (LXx_FAIL(commands.ExecuteQuery(command, answer, sizeof(answer)))) return 0.0f;
    // Forces termination whatever the query wrote.
    answer[sizeof(answer) - 1] = '\0';
    float value = 0.0f;
    // Takes the leading number of the answer; an answer not starting with one gives 0.
    if (std::sscanf(answer, "%f", &value) != 1) return 0.0f;
    return value;
}
