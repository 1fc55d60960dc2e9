// Writing a mesh: the format comes from the caller or from the path's
// extension, and the four data flags go to the writer as given.
#include <cstring>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"

int KSVGeometry::Save(const char* filePath, unsigned char useExtension, unsigned char saveIfEmpty,
                      m_enum_fileFormats format, unsigned char saveNormals, unsigned char saveMotions,
                      unsigned char saveColors, unsigned char saveUVWs, unsigned char* userColorSel,
                      unsigned char* userVectorSel, unsigned char* userFloatSel)
{
    // Each flag is cleared when the mesh lacks the array it names, so a writer never gets a set
    // flag for a null array.
    if (!nodeNrm) saveNormals = 0;
    if (!vertMot) saveMotions = 0;
    if (!nodeCol) saveColors = 0;
    if (!nodeUvw) saveUVWs = 0;

    if (!vertPos) {
        // Without positions the call fails with 132 unless saveIfEmpty asks for an empty file.
        if (!saveIfEmpty) return 132;
        // A mesh of zero vertices and zero polygons, so the writer still
        // produces a valid (empty) file.
        KSVGeometry empty;
        KSVVector3f origin{0.0f, 0.0f, 0.0f};
        // A stack vector is borrowed as vertPos only so the nested Save gets past the check above;
        // numVert and numPoly stay as the default object leaves them.
        empty.vertPos = &origin;
        // saveIfEmpty is passed as 0, and vertPos is now set, so this nested call never recurses
        // again.
        const int rc = empty.Save(filePath, useExtension, 0, format, saveNormals, saveMotions, saveColors, saveUVWs,
                                  userColorSel, userVectorSel, userFloatSel);
        // The borrowed stack address is detached first, so Clear never receives memory it did not
        // allocate.
        empty.vertPos = nullptr;
        empty.Clear();
        return rc;
    }

    int fmt = format;
    // The extension is read only when the caller asks for it; an extension not listed leaves fmt
    // unchanged, and the range check below decides what happens.
    if (fmt == fileFormatByExtension && useExtension && filePath) {
        if (const char* dot = std::strrchr(filePath, '.')) {
            if (KSVTools::char_stricmp(dot, ".kdx2") == 0) fmt = fileFormatKDX2Binary;
            else if (KSVTools::char_stricmp(dot, ".obj") == 0) fmt = fileFormatWavefront;
            else if (KSVTools::char_stricmp(dot, ".bin") == 0) fmt = fileFormatRealflow;
            else if (KSVTools::char_stricmp(dot, ".ksv") == 0) fmt = fileFormatKSV;
        }
    }
    // The text KDX2 format is saved as binary KDX2.
    if (fmt == fileFormatKDX2) fmt = fileFormatKDX2Binary;
    if (!filePath) return 7;
    if (fmt < fileFormatKDX2Binary || fmt > fileFormatKSV) return 50;

    // Indexed by fmt; with useExtension the path is taken to carry its extension already, so
    // nothing is appended; otherwise "mesh" with fileFormatWavefront becomes "mesh.obj".
    static const char* const kExtensions[] = {"", ".kdx2", ".kdx2", ".obj", ".bin", ".ksv"};
    char local[2048];
    const size_t len = std::strlen(filePath);
    const char* ext = useExtension ? "" : kExtensions[fmt];
    const size_t extLen = std::strlen(ext);
    // Room must stay for the terminator: 2040 + 4 = 2044 fits in 2048, but 2044 + 4 = 2048 does
    // not.
    if (len + extLen >= sizeof(local)) return 43;  // refused rather than cut
    std::memcpy(local, filePath, len);
    // extLen + 1 also copies the extension's terminating zero.
    std::memcpy(local + len, ext, extLen + 1);

    switch (fmt) {
        case fileFormatKDX2Binary: return KDX2_Save(local, 1, saveNormals, saveMotions, saveColors);
        case fileFormatKDX2Ascii: return KDX2_Save(local, 0, saveNormals, saveMotions, saveColors);
        case fileFormatWavefront: return WAVEFRONT_Save(local, saveNormals, saveUVWs);
        case fileFormatRealflow: return REALFLOW_Save(local, saveMotions, saveUVWs);
        default:
            return KSV_Save(local, saveNormals, saveMotions, saveColors, saveUVWs, userColorSel, userVectorSel,
                            userFloatSel);
    }
}
