// Loading a mesh from a file: the reader is chosen by the path's extension and
// every successful read is cleaned before the mesh is handed out.
#include <cstring>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"

int KSVGeometry::Set(const char* filePath, unsigned char loadNormals, unsigned char loadMotions,
                     unsigned char loadColors, unsigned char loadUVWs, unsigned char* userColorSel,
                     unsigned char* userVectorSel, unsigned char* userFloatSel, const char* groupFilter,
                     unsigned char groupInvert)
{
    // The caller may pass our own path field, which Clear empties: work on a copy.
    char local[sizeof(path)];
    const size_t len = filePath ? std::strlen(filePath) : 0;
    if (filePath) {
        if (len >= sizeof(local)) {
            Clear();
            return 43;  // does not fit the path field; refused rather than cut
        }
        std::memcpy(local, filePath, len + 1);
    }
    Clear();
    if (!filePath) return 7;
    std::memcpy(path, local, len + 1);
    // A pipe, device or folder is no frame: refused before anything opens it
    // (opening a pipe would wait for a writer for ever).
    if (!KSVTools::FileIsRegular(local) || !KSVTools::FileExists(local)) return 45;

    int rc = 51;
    switch (GetFileFormat(local)) {
        case fileFormatKDX2: rc = KDX2_Load(local, loadNormals, loadMotions, loadColors); break;
        case fileFormatWavefront: rc = WAVEFRONT_Load(local, loadNormals, loadUVWs, groupFilter, groupInvert); break;
        case fileFormatRealflow: rc = REALFLOW_Load(local, loadMotions, loadUVWs); break;
        case fileFormatKSV:
            rc = KSV_Load(local, loadNormals, loadMotions, loadColors, loadUVWs, userColorSel, userVectorSel,
                          userFloatSel);
            break;
        default: break;
    }
    if (rc == 0) rc = Modify_Clean(true, true, false);
    if (rc != 0) Clear();
    // The readers start with Clear, which empties the path: name the file again
    // on both roads.
    std::memcpy(path, local, len + 1);
    return rc;
}

int KSVGeometry::GetFileFormat(const char* filePath)
{
    if (!filePath) return -1;
    const char* dot = std::strrchr(filePath, '.');
    if (!dot) return -1;
    char ext[16];  // an extension of 16 characters or more is no format
    const size_t len = std::strlen(dot);
    if (len >= sizeof(ext)) return -1;
    std::memcpy(ext, dot, len + 1);
    KSVTools::char_strlwr(ext);
    if (std::strcmp(ext, ".kdx2") == 0) return fileFormatKDX2;
    if (std::strcmp(ext, ".obj") == 0) return fileFormatWavefront;
    if (std::strcmp(ext, ".bin") == 0) return fileFormatRealflow;
    if (std::strcmp(ext, ".ksv") == 0) return fileFormatKSV;
    return -1;
}
