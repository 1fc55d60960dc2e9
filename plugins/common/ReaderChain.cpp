/*
 * Runs one frame through a host-independent pipeline of file name building, load, sub-frame shift,
 * attribute blurs, repairs, triangulation and finishing steps into a caller-owned mesh. Each step
 * after the load runs only while the error code is still 0, and any non-zero code clears the mesh.
 * The file name written back is the one actually loaded, even when the load fails. Host
 * differences reach the chain only through ChainHost and the Host-dependent extension table.
 */
#include "plugins/common/ReaderChain.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace vornalis {

namespace {

// Host values can be NaN or huge: converting those to int is undefined.
int ClampToInt(double v)
{
    // NaN becomes 0. For example, 3e9 clamps to INT_MAX and -3e9 to INT_MIN.
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// The UVW orders of the Modo swap choice, as (c0, c1, c2).
const int kSwapOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};

}  // namespace

int FrameIndexFromValue(float value, int indexMode, float fractionStrength, float* fraction)
{
    int index;
    // For a value of -2.5, mode 1 floors it to -3 and mode 2 ceils it to -2.
    if (indexMode == 1) {
        index = ClampToInt(std::floor(value));
    } else if (indexMode == 2) {
        index = ClampToInt(std::ceil(value));
    } else {
        const double v = value;
        // Rounds half away from zero: 2.5 gives 3, -2.5 gives -3 and 2.4 gives 2.
        index = ClampToInt(v > 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5));
    }
    // The fraction is signed. For 2.3, mode 0 gives index 2 and fraction 0.3, while mode 2 gives
    // index 3 and fraction -0.7. A NaN strength compares not equal to 0, so it still writes.
    if (fraction && fractionStrength != 0.0f) *fraction = value - static_cast<float>(index);
    return index;
}

const char* ExtensionForFormat(Host host, int flFormat)
{
    // Host::Modo numbers formats differently: 0 is ".ksv" there, while other hosts use 4 for it.
    if (host == Host::Modo) {
        switch (flFormat) {
        case 0: return ".ksv";
        case 1: return ".kdx2";
        case 2: return ".obj";
        case 3: return ".bin";
        default: return "";
        }
    }
    switch (flFormat) {
    case 0:
    case 1: return ".kdx2";
    case 2: return ".obj";
    case 3: return ".bin";
    case 4: return ".ksv";
    default: return "";
    }
}

int RunChain(const ChainSettings& s, const ChainHost& host, KSVGeometry& mesh, char* fileName)
{
    // Emptied first so that every path, including the inactive one, leaves a defined name.
    fileName[0] = '\0';
    if (!s.active) {
        mesh.Clear();
        return 0;
    }

    // File name. A name that does not fit stays empty and the load reports 45.
    char extension[32] = {0};
    // Bounds the extension to 32 bytes whatever the table returns.
    std::snprintf(extension, sizeof(extension), "%s", ExtensionForFormat(host.host, s.flFormat));
    char built[kFileNameCapacity] = {0};
    if (!KSVTools::BuildFilepath(s.flPath, s.flName, extension, s.frameIndex, built)) built[0] = '\0';
    if (host.fileService) {
        if (!host.fileService(built, fileName, kFileNameCapacity, host.fileServiceUser)) fileName[0] = '\0';
        // The last byte is forced to a terminator in case the service filled the whole buffer.
        fileName[kFileNameCapacity - 1] = '\0';
    } else {
        // Both buffers are kFileNameCapacity bytes, so the whole buffer is copied.
        std::memcpy(fileName, built, kFileNameCapacity);
    }

    // Load.
    int code = mesh.Set(fileName, s.flLoadNormals, s.flLoadMotions, s.flLoadColors, s.flLoadUVWs, nullptr, nullptr,
                        nullptr, s.wfObjGroupActive ? s.wfObjGroupNames : nullptr, s.wfObjGroupInvert);
    if (code != 0) mesh.Clear();

    // Sub-frame shift along the motion vectors.
    const float shift = s.fraction * s.flIdxFractionStrength;
    // Runs only when motions were loaded and the shift is not 0. Fraction 0.3 with strength 1
    // moves each point 0.3 of its motion vector.
    if (shift != 0.0f && mesh.vertMot && mesh.vertPos) {
        for (int i = 0; i < mesh.numVert; ++i) {
            mesh.vertPos[i].x = mesh.vertPos[i].x + shift * mesh.vertMot[i].x;
            mesh.vertPos[i].y = mesh.vertPos[i].y + shift * mesh.vertMot[i].y;
            mesh.vertPos[i].z = mesh.vertPos[i].z + shift * mesh.vertMot[i].z;
        }
    }

    // Attribute stage.
    if (code == 0) {
        // Motion scaling comes after the shift, so the shift uses the motions as loaded.
        mesh.ScaleMotions(s.dtScaleMotions);
        code = mesh.Modify_BlurNormals(1.0f, s.dtBlurNormals);
        if (code == 0) code = mesh.Modify_BlurMotions(1.0f, s.dtBlurMotions);
        if (code == 0) code = mesh.Modify_BlurColors(1.0f, s.dtBlurColors);
        if (code == 0) code = mesh.Modify_BlurUVWs(1.0f, s.dtBlurUVWs);
        // The swap is used only by Host::Modo, and only for indices 0..5. Index 3 takes the order
        // (2, 0, 1) from kSwapOrders.
        if (code == 0 && host.host == Host::Modo && s.dtSwapUVWs >= 0 && s.dtSwapUVWs <= 5) {
            const int* o = kSwapOrders[s.dtSwapUVWs];
            using C = KSVGeometry::m_enum_components;
            code = mesh.Modify_SwapComponents(KSVGeometry::dataNodeUvw, static_cast<C>(o[0]), static_cast<C>(o[1]),
                                              static_cast<C>(o[2]), KSVGeometry::component3);
        }
    }

    // Repair stage, in its fixed order; each step only while nothing failed.
    if (code == 0 && (s.fxFixDoubleEdges || s.fxFixNonManiEdges))
        code = mesh.Modify_CheckAndFixNonManifoldEdges(s.fxFixNonManiEdges, s.fxFixDoubleEdges);
    if (code == 0 && s.fxCloseHoles) code = mesh.Modify_CloseHoles(-1.0f, 255);
    // This step returns no code, so it cannot stop the chain.
    if (code == 0 && s.fxInvertPolygons) mesh.Modify_InvertVertexIndicesOrderOfPolygons(true);
    if (code == 0 && s.fxQuadrangulate) code = mesh.Modify_Quadrangulate(30.0f, 45.0f);
    if (code == 0 && s.fxRemoveInteriors) code = mesh.Modify_RemoveInteriors(true);
    if (code == 0 && s.fxPush != 0.0f) code = mesh.Modify_Push(s.fxPush, 1, 4);
    if (code == 0 && s.fxThickness != 0.0f)
        code = mesh.Modify_Extrude(-0.5f * s.fxThickness, 0.5f * s.fxThickness, 1, 4, 0, 0);

    // Triangulation: polygons of five or more corners are always split.
    if (code == 0) {
        // Mode 1 also splits concave polygons, mode 2 triangulates everything, and any other value
        // splits only polygons of five or more corners.
        if (s.fxTriangulate == 1) {
            code = mesh.Modify_TriangulateFivePlus();
            if (code == 0) code = mesh.Modify_TriangulateConcave();
        } else if (s.fxTriangulate == 2) {
            code = mesh.Modify_Triangulate(nullptr, 0, false);
        } else {
            code = mesh.Modify_TriangulateFivePlus();
        }
    }

    // Finish.
    if (code == 0 && s.fxSimpleSmooth > 0) code = mesh.Modify_Smooth(1.0f, s.fxSimpleSmooth);
    // The final normal blur is called on every successful run, with the post-blur pass count.
    if (code == 0) code = mesh.Modify_BlurNormals(1.0f, s.dtPostBlurNormals);
    if (code == 0 && s.dtPostDisconnectPolys) code = mesh.Modify_DisconnectPolygons(false, 2, 1.0f, 1.0f, 1.0f, 3);

    if (code != 0) mesh.Clear();  // a failed step leaves no partial mesh behind
    return code;
}

bool CopySettingText(char* field, size_t size, const char* text)
{
    // A null or zero-size field cannot hold even a terminator, so it is refused.
    if (!field || size == 0) return false;
    field[0] = '\0';
    // A null text counts as an empty one and is accepted.
    if (!text) return true;
    const size_t length = std::strlen(text);
    // For example, with size 4 "abc" fits, while "abcd" is refused and leaves the field empty.
    if (length >= size) return false;
    std::memcpy(field, text, length + 1);
    return true;
}

void FormatErrorLines(const char* prefix, int code, const char* fileName, char* line1, size_t cap1, char* line2,
                      size_t cap2)
{
    // A null prefix or file name prints as an empty string.
    if (line1 && cap1 > 0)
        std::snprintf(line1, cap1, "%sfailed to load or create \"%s\".", prefix ? prefix : "",
                      fileName ? fileName : "");
    // Writes "<prefix>error <code>: <sentence>", bounded by cap2.
    if (line2 && cap2 > 0) KSVTools::GetErrorDescription(code, line2, true, prefix, static_cast<int64_t>(cap2));
}

}  // namespace vornalis
