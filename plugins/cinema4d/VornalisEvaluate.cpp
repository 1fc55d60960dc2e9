// Evaluation of the reader object: read the parameters, run the chain, turn
// the mesh into the host's left-handed polygon object with its tags.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/mesh/KSVGeometry.h"
#include "plugins/cinema4d/Vornalis.h"
#include "plugins/common/ReaderChain.h"

namespace {

// One evaluation's parameters.
struct Settings
{
    // The array sizes are the limits ReadText enforces. A field of N bytes holds at most N-1
    // characters, so a directory of 1536 characters or more is refused.
    char directory[1536];
    char pattern[512];
    // Only the low 16 bits of the host's choice parameters are kept, through Low16.
    int16_t fileKind;
    int16_t indexMode;
    int32_t frameIndex;
    float frameIndexValue;
    // Stays 0 unless the fraction strength is not 0, because ReadSettings zeroes the record and
    // FrameIndexFromValue writes the fraction only in that case.
    float fraction;
    float fractionStrength;
    unsigned char loadNormals, loadMotions, loadUVWs, loadColors;
    unsigned char groupFilterOn, groupFilterInvert;
    char groupNames[2048];
    float motionScale;
    int32_t blurNormals, blurMotions, blurUVWs, blurColors;
    unsigned char fixDoubleEdges, fixNonManiEdges, closeHoles, invertPolygons, quadrangulate, removeInteriors;
    float push, thickness;
    int32_t triangulateMode, smoothPasses;
    unsigned char leftHanded;
    int32_t postBlurNormals;
    unsigned char postDisconnect;
};

// Same value as vornalis::kIllegalSetting. It is used when a text parameter does not fit its
// field, and the chain is then not run at all.
constexpr int kIllegalParameter = 7;
const char* const kPrefix = "[Vornalis] ERROR: ";

// Copies a text parameter into its field. A text that does not fit is
// refused rather than cut: a cut directory or group list names other files.
bool ReadText(const BaseContainer& bc, Int32 id, char* field, Int32 size)
{
    // Sized for the largest field plus one, so callers must never pass a size above
    // sizeof(groupNames). Asking for size+1 bytes lets a text that is one character too long
    // arrive whole. Its length then reaches size and it is refused. For the 512-byte pattern, 511
    // characters fit and 512 are refused.
    char probe[sizeof(Settings::groupNames) + 1];
    bc.GetString(id, String("")).GetCString(probe, size + 1, STRINGENCODING_UTF8);
    const size_t length = std::strlen(probe);
    // The field is emptied first, so a refused text leaves an empty string rather than a stale
    // one.
    field[0] = '\0';
    if (length >= static_cast<size_t>(size)) return false;
    std::memcpy(field, probe, length + 1);
    return true;
}

// Host doubles narrowed to float without undefined conversions: out of range
// becomes an infinity of the same sign.
float Narrow(double v)
{
    // NaN stays NaN instead of falling through to a cast.
    if (std::isnan(v)) return std::nanf("");
    // For example, 1e40 becomes +infinity and -1e40 becomes -infinity, since either would be out
    // of float range for a plain cast.
    if (v > FLT_MAX) return INFINITY;
    if (v < -FLT_MAX) return -INFINITY;
    return static_cast<float>(v);
}

// Only the low 16 bits of the two choice parameters count.
int16_t Low16(Int32 v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

bool ReadSettings(const BaseContainer& bc, Settings& s)
{
    // Zeroing matters for fraction, which FrameIndexFromValue leaves untouched when the strength
    // is 0.
    std::memset(&s, 0, sizeof(s));
    bool textsFit = ReadText(bc, VORNALIS_FL_PATH, s.directory, sizeof(s.directory));
    // ReadText comes first in each && so every text is still read after an earlier one is refused.
    // The combined answer is false if any one was refused.
    textsFit = ReadText(bc, VORNALIS_FL_NAME, s.pattern, sizeof(s.pattern)) && textsFit;
    textsFit = ReadText(bc, VORNALIS_WF_OBJGROUPNAMES, s.groupNames, sizeof(s.groupNames)) && textsFit;
    // For example, 0x10004 keeps only its low 16 bits and becomes 4.
    s.fileKind = Low16(bc.GetInt32(VORNALIS_FL_FORMAT, 0));
    s.indexMode = Low16(bc.GetInt32(VORNALIS_FL_INDEXMODE, 0));
    s.fractionStrength = Narrow(bc.GetFloat(VORNALIS_FL_IDXFRACTIONSTRENGTH, 0.0));
    s.frameIndexValue = Narrow(bc.GetFloat(VORNALIS_FL_IDXVALUE, 0.0));
    // Must follow the reads of the index value, mode and strength. For value 2.5 in mode 0 the
    // index is 3, and with a non-zero strength the fraction is -0.5.
    s.frameIndex = vornalis::FrameIndexFromValue(s.frameIndexValue, s.indexMode, s.fractionStrength, &s.fraction);
    // GetBool stored in unsigned char gives 0 or 1.
    s.loadNormals = bc.GetBool(VORNALIS_FL_LOADNORMALS, false);
    s.loadMotions = bc.GetBool(VORNALIS_FL_LOADMOTIONS, false);
    s.loadUVWs = bc.GetBool(VORNALIS_FL_LOADUVWS, false);
    s.loadColors = bc.GetBool(VORNALIS_FL_LOADCOLORS, false);
    s.groupFilterOn = bc.GetBool(VORNALIS_WF_OBJGROUPACTIVE, false);
    s.groupFilterInvert = bc.GetBool(VORNALIS_WF_OBJGROUPINVERT, false);
    s.motionScale = Narrow(bc.GetFloat(VORNALIS_DT_SCALEMOTIONS, 0.0));
    s.blurNormals = bc.GetInt32(VORNALIS_DT_BLURNORMALS, 0);
    s.blurMotions = bc.GetInt32(VORNALIS_DT_BLURMOTIONS, 0);
    s.blurUVWs = bc.GetInt32(VORNALIS_DT_BLURUVWS, 0);
    s.blurColors = bc.GetInt32(VORNALIS_DT_BLURCOLORS, 0);
    s.fixDoubleEdges = bc.GetBool(VORNALIS_FX_FIXDOUBLEEDGES, false);
    s.fixNonManiEdges = bc.GetBool(VORNALIS_FX_FIXNONMANIEDGES, false);
    s.closeHoles = bc.GetBool(VORNALIS_FX_CLOSEHOLES, false);
    s.invertPolygons = bc.GetBool(VORNALIS_FX_INVERTPOLYGONS, false);
    s.quadrangulate = bc.GetBool(VORNALIS_FX_QUADRANGULATE, false);
    s.removeInteriors = bc.GetBool(VORNALIS_FX_REMOVEINTERIORS, false);
    s.push = Narrow(bc.GetFloat(VORNALIS_FX_PUSH, 0.0));
    s.thickness = Narrow(bc.GetFloat(VORNALIS_FX_THICKNESS, 0.0));
    s.triangulateMode = bc.GetInt32(VORNALIS_FX_TRIANGULATE, 0);
    s.smoothPasses = bc.GetInt32(VORNALIS_FX_SIMPLESMOOTH, 0);
    s.leftHanded = bc.GetBool(VORNALIS_FX_LEFTHANDED, false);
    s.postBlurNormals = bc.GetInt32(VORNALIS_DT_POSTBLURNORMALS, 0);
    s.postDisconnect = bc.GetBool(VORNALIS_DT_POSTDISCONNECTPOLYS, false);
    return textsFit;
}

int RunChain(const Settings& s, KSVGeometry& mesh, char* fileName)
{
    // No file service is set, so RunChain copies the built file name unchanged.
    vornalis::ChainHost host;
    // Selects the numbering where format 4 is ".ksv" and both 0 and 1 are ".kdx2".
    host.host = vornalis::Host::Cinema4D;
    // The chain settings point into the texts of s, which lives until this call returns.
    return vornalis::RunChain(vornalis::ChainSettingsFromRecord(s), host, mesh, fileName);
}

void ReportLoadError(int code, const char* fileName)
{
    // The name alone may fill 2047 characters: the first line has room for it
    // and the words around it, so it is never cut.
    char line1[vornalis::kFileNameCapacity + 64];
    // Receives the code's description from the library, bounded to 2048 bytes.
    char line2[2048];
    vornalis::FormatErrorLines(kPrefix, code, fileName, line1, sizeof(line1), line2, sizeof(line2));
    GePrint(String(line1));
    GePrint(String(line2));
}

// Mirror z and reverse the winding; node normals follow the mirror.
void ConvertToLeftHanded(KSVGeometry& mesh)
{
    // A mesh without positions skips the mirror; the node normals below are still handled
    // separately.
    if (mesh.vertPos)
        for (int i = 0; i < mesh.numVert; ++i) mesh.vertPos[i].z = -mesh.vertPos[i].z;
    mesh._DynClear(KSVGeometry::resetAll);  // positions changed under the derived data
    // Mirroring one axis flips every face, so the corner order is reversed to keep faces pointing
    // the same way.
    mesh.Modify_InvertVertexIndicesOrderOfPolygons(false);
    if (mesh.nodeNrm) {
        // Normals are stored per polygon corner (node), not per vertex, so their count comes from
        // GetNumNodes. They are mirrored, not recomputed.
        const int64_t numNodes = mesh.GetNumNodes();
        for (int64_t k = 0; k < numNodes; ++k) mesh.nodeNrm[k].z = -mesh.nodeNrm[k].z;
    }
}

Vector ToVector(const KSVVector3f& v) { return Vector(v.x, v.y, v.z); }

// The host object for a non-empty mesh, or null after printing why.
PolygonObject* BuildPolygonObject(KSVGeometry& mesh)
{
    // Point and polygon counts come straight from the mesh, and the loops below fill exactly these
    // counts.
    PolygonObject* poly = PolygonObject::Alloc(mesh.numVert, mesh.numPoly);
    if (!poly) {
        GePrint(String("[Vornalis] ERROR: failed to allocate PolygonObject."));
        return nullptr;
    }
    // Prints the reason and frees poly. Tags already made on poly are dropped together with the
    // object.
    auto fail = [&poly](const char* line) -> PolygonObject* {
        GePrint(String(line));
        PolygonObject::Free(poly);
        return nullptr;
    };

    NormalTag* normalTag = nullptr;
    if (mesh.nodeNrm) {
        // One entry per polygon, each holding four corner normals.
        normalTag = static_cast<NormalTag*>(poly->MakeVariableTag(Tnormal, mesh.numPoly));
        if (!normalTag) return fail("[Vornalis] ERROR: failed to create Normal tag.");
    }
    UVWTag* uvwTag = nullptr;
    if (mesh.nodeUvw) {
        uvwTag = static_cast<UVWTag*>(poly->MakeVariableTag(Tuvw, mesh.numPoly));
        if (!uvwTag) return fail("[Vornalis] ERROR: failed to create UVW tag.");
    }
    // Vertex colors come from the mesh's derived data, one RGBA value per vertex.
    const KSVColor4f* colors = mesh._DynGetVertCol();
    VariableTag* maps[4] = {nullptr, nullptr, nullptr, nullptr};
    if (colors) {
        // A vertex map holds one float per point, so RGBA needs four maps.
        for (auto& m : maps) m = poly->MakeVariableTag(Tvertexmap, mesh.numVert);
        if (!maps[0] || !maps[1] || !maps[2] || !maps[3])
            return fail("[Vornalis] ERROR: failed to create RGBA vertex tags.");
        const char* const names[4] = {"R", "G", "B", "A"};
        // The names follow the order of maps: index 0 is R and index 3 is A.
        for (int c = 0; c < 4; ++c) maps[c]->SetName(String(names[c]));
    }

    Vector* points = poly->GetPointW();
    for (int i = 0; i < mesh.numVert; ++i) points[i] = ToVector(mesh.vertPos[i]);

    // Polygons and their corner data, walking the corner list once.
    CPolygon* polygons = poly->GetPolygonW();
    void* normalData = normalTag ? normalTag->GetDataAddressW() : nullptr;
    void* uvwData = uvwTag ? uvwTag->GetDataAddressW() : nullptr;
    // Running offset into the corner list. polyVInd, nodeNrm and nodeUvw all share this corner
    // indexing.
    int64_t k = 0;
    for (int p = 0; p < mesh.numPoly; ++p) {
        const int n = mesh.polyNumNodes[p];
        // CPolygon has four slots, so any other corner count stops the build and frees the object.
        if (n != 3 && n != 4) return fail("[Vornalis] ERROR: polygon with illegal amount of vertices.");
        const int* v = mesh.polyVInd + k;
        // A triangle repeats its third corner in the fourth slot. Corners 7, 8, 9 become
        // CPolygon(7, 8, 9, 9).
        polygons[p] = CPolygon(v[0], v[1], v[2], n == 4 ? v[3] : v[2]);
        if (normalData) {
            const KSVVector3f* nn = mesh.nodeNrm + k;
            // A triangle's unused fourth normal is the zero vector.
            NormalTag::Set(normalData, p,
                           NormalStruct{ToVector(nn[0]), ToVector(nn[1]), ToVector(nn[2]),
                                        n == 4 ? ToVector(nn[3]) : Vector()});
        }
        if (uvwData) {
            const KSVVector3f* uv = mesh.nodeUvw + k;
            UVWTag::Set(uvwData, p,
                        UVWStruct{ToVector(uv[0]), ToVector(uv[1]), ToVector(uv[2]), n == 4 ? ToVector(uv[3]) : Vector()});
        }
        // Advances by this polygon's corner count, so a triangle then a quad put the third
        // polygon's corners at offset 7.
        k += n;
    }

    if (maps[0] && colors) {
        // Each map is filled by point index, matching the point order copied above.
        Float32* r = static_cast<Float32*>(maps[0]->GetDataAddressW());
        Float32* g = static_cast<Float32*>(maps[1]->GetDataAddressW());
        Float32* b = static_cast<Float32*>(maps[2]->GetDataAddressW());
        Float32* a = static_cast<Float32*>(maps[3]->GetDataAddressW());
        for (int i = 0; i < mesh.numVert; ++i) {
            r[i] = colors[i].r;
            g[i] = colors[i].g;
            b[i] = colors[i].b;
            a[i] = colors[i].a;
        }
    }
    return poly;
}

}  // namespace

BaseObject* Vornalis::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh)
{
    if (!op) return nullptr;
    // The cached object is returned unless the cache needs a rebuild or the parameters changed.
    if (!op->CheckCache(hh) && !op->IsDirty(DIRTYFLAGS_DATA)) return op->GetCache(hh);

    Settings s;
    const bool textsFit = ReadSettings(*op->GetDataInstance(), s);

    KSVGeometry mesh;
    char fileName[vornalis::kFileNameCapacity] = {0};
    // When a text was refused, the chain is skipped, the code is kIllegalParameter and the
    // reported file name stays empty.
    const int code = textsFit ? RunChain(s, mesh, fileName) : kIllegalParameter;
    if (code != 0) {
        mesh.Clear();
        ReportLoadError(code, fileName);
        mesh.Clear();
        return nullptr;
    }
    // Converted before the emptiness check; ConvertToLeftHanded itself tolerates missing
    // positions.
    if (s.leftHanded) ConvertToLeftHanded(mesh);
    // An empty result is returned as null without an error message.
    if (!mesh.vertPos || mesh.numVert <= 0) {
        mesh.Clear();
        return nullptr;
    }

    PolygonObject* poly = BuildPolygonObject(mesh);
    // The mesh is cleared once its data has been copied into poly, on both the success and the
    // failure path.
    mesh.Clear();
    if (!poly) return nullptr;

    // Tells the host the points and polygons were written directly.
    poly->Message(MSG_UPDATE);
    // The reader object's own tags go onto the generated object. If that copy fails, nothing is
    // returned.
    if (!op->CopyTagsTo(poly, true, false, false, nullptr)) {
        PolygonObject::Free(poly);
        return nullptr;
    }
    poly->SetName(op->GetName());
    return poly;
}
