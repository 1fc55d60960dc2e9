#pragma once
// The load-and-repair chain that every reader plug-in runs on one frame: frame
// index and fraction, the frame's file name, the load, the sub-frame shift, the
// attribute stage, the repair stage, triangulation, smoothing, the final
// normal blur and the optional disconnection. Written once; the differences
// between hosts are parameters.
#include <cstddef>

class KSVGeometry;

namespace vornalis {

enum class Host
{
    Modo,
    Cinema4D,
    Maya
};

// The settings the chain reads, named after their shared stems.
struct ChainSettings
{
    bool active = true;
    const char* flPath = "";
    const char* flName = "";
    int flFormat = 0;
    int frameIndex = 0;
    float fraction = 0.0f;
    float flIdxFractionStrength = 0.0f;
    bool flLoadNormals = false, flLoadMotions = false, flLoadColors = false, flLoadUVWs = false;
    bool wfObjGroupActive = false, wfObjGroupInvert = false;
    const char* wfObjGroupNames = "";
    float dtScaleMotions = 1.0f;
    int dtBlurNormals = 0, dtBlurMotions = 0, dtBlurColors = 0, dtBlurUVWs = 0;
    int dtSwapUVWs = -1;  // Modo only; any value outside 0..5 calls nothing
    bool fxFixDoubleEdges = false, fxFixNonManiEdges = false, fxCloseHoles = false;
    bool fxInvertPolygons = false, fxQuadrangulate = false, fxRemoveInteriors = false;
    float fxPush = 0.0f, fxThickness = 0.0f;
    int fxTriangulate = 0;
    int fxSimpleSmooth = 0;
    int dtPostBlurNormals = 0;
    bool dtPostDisconnectPolys = false;
};

// Converts a built file name into the host's local form (Modo's file
// service). Returns false when the conversion failed: the chain then loads
// the empty name. `out` holds `capacity` bytes.
using FileServiceFn = bool (*)(const char* in, char* out, size_t capacity, void* user);

struct ChainHost
{
    Host host = Host::Maya;
    FileServiceFn fileService = nullptr;  // Modo only
    void* fileServiceUser = nullptr;
};

constexpr size_t kFileNameCapacity = 2048;

// The code a reader gives for a setting it refuses (a text too long for its field).
constexpr int kIllegalSetting = 7;

// Copies a host text into a settings field of `size` bytes. A text that does
// not fit is refused, not cut (a cut folder or pattern names another file):
// the field is left empty and the answer is false.
bool CopySettingText(char* field, size_t size, const char* text);

// Whole frame index from the frame index value: 1 floor, 2 ceil, any other
// mode rounds half away from zero. NaN gives 0; values outside the int range
// are clamped. The fraction (value - index) is written only when the strength
// is not 0 (a NaN strength counts as not 0); otherwise it stays 0.
int FrameIndexFromValue(float value, int indexMode, float fractionStrength, float* fraction);

// The extension for a file kind in this host's numbering ("" for none).
const char* ExtensionForFormat(Host host, int flFormat);

// Runs the whole chain into `mesh` (cleared on any error) and writes the
// file name it loaded into `fileName` (kFileNameCapacity bytes). Returns the
// library's error code. `active` off clears the mesh and returns 0.
int RunChain(const ChainSettings& settings, const ChainHost& host, KSVGeometry& mesh, char* fileName);

// The two error lines a host shows for a failed evaluation:
// "<prefix>failed to load or create "<file>"." and "<prefix>error <code>: <sentence>".
// Both are bounded by their capacities (cut, never overrun).
void FormatErrorLines(const char* prefix, int code, const char* fileName, char* line1, size_t cap1, char* line2,
                      size_t cap2);

// The chain's settings from a host's own settings record: the Cinema 4D
// object's record and the Maya node's `ReaderSettings` name their shared
// fields alike. The texts point into `r`, which must outlive the result.
template <typename Record>
ChainSettings ChainSettingsFromRecord(const Record& r)
{
    ChainSettings c;
    c.active = true;
    c.flPath = r.directory;
    c.flName = r.pattern;
    c.flFormat = r.fileKind;
    c.frameIndex = r.frameIndex;
    c.fraction = r.fraction;
    c.flIdxFractionStrength = r.fractionStrength;
    c.flLoadNormals = r.loadNormals;
    c.flLoadMotions = r.loadMotions;
    c.flLoadColors = r.loadColors;
    c.flLoadUVWs = r.loadUVWs;
    c.wfObjGroupActive = r.groupFilterOn;
    c.wfObjGroupInvert = r.groupFilterInvert;
    c.wfObjGroupNames = r.groupNames;
    c.dtScaleMotions = r.motionScale;
    c.dtBlurNormals = r.blurNormals;
    c.dtBlurMotions = r.blurMotions;
    c.dtBlurColors = r.blurColors;
    c.dtBlurUVWs = r.blurUVWs;
    c.fxFixDoubleEdges = r.fixDoubleEdges;
    c.fxFixNonManiEdges = r.fixNonManiEdges;
    c.fxCloseHoles = r.closeHoles;
    c.fxInvertPolygons = r.invertPolygons;
    c.fxQuadrangulate = r.quadrangulate;
    c.fxRemoveInteriors = r.removeInteriors;
    c.fxPush = r.push;
    c.fxThickness = r.thickness;
    c.fxTriangulate = r.triangulateMode;
    c.fxSimpleSmooth = r.smoothPasses;
    c.dtPostBlurNormals = r.postBlurNormals;
    c.dtPostDisconnectPolys = r.postDisconnect;
    return c;
}

}  // namespace vornalis
