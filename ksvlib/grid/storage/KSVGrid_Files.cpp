// Grid files: one front end that picks a back end by the file's extension
// (".bafl" fluid files, ".vdb" sparse volumes). Neither back end is built into
// the library: their entries answer with their own codes and touch nothing.
// The grid-name parser tells a component of a vector grid from a whole grid.
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/grid/storage/KSVGrid.h"

namespace {

enum class Backend
{
    none,
    binaryAlchemy,
    openVdb
};

// The back end of a path by its extension: the text from the last '.' to the
// end, lower-cased, when it is at most 15 characters long.
Backend BackendOf(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    if (!dot) return Backend::none;
    char ext[16];
    const size_t n = std::strlen(dot);
    if (n > sizeof(ext) - 1) return Backend::none;
    std::memcpy(ext, dot, n + 1);
    KSVTools::char_strlwr(ext);
    if (std::strcmp(ext, ".bafl") == 0) return Backend::binaryAlchemy;
    if (std::strcmp(ext, ".vdb") == 0) return Backend::openVdb;
    return Backend::none;
}

// Copies n characters of src into dst of `size` bytes, cut to what it holds.
void CopyBounded(char* dst, size_t size, const char* src, size_t n)
{
    if (n > size - 1) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Whether names[first .. first + 2] are three names of length len that equal
// `name` but in their last characters, which run c, c + 1, c + 2.
bool VectorWindow(const char** names, int count, int first, const char* name, size_t len)
{
    if (first < 0 || first > count - 3) return false;
    for (int k = 0; k < 3; ++k) {
        const char* e = names[first + k];
        if (!e || std::strlen(e) != len || std::strncmp(e, name, len - 1) != 0) return false;
    }
    const int c = static_cast<unsigned char>(names[first][len - 1]);
    return static_cast<unsigned char>(names[first + 1][len - 1]) == c + 1 &&
           static_cast<unsigned char>(names[first + 2][len - 1]) == c + 2;
}

}  // namespace

int KSVGrid::FileLoad(const char* path, const char** gridNames, KSVGrid** grids, int count, bool flagA, bool flagB,
                      char* text)
{
    if (!path) return ksverr::kNullPointer;
    switch (BackendOf(path)) {
    case Backend::binaryAlchemy: return BinaryAlchemy_Load(path, gridNames, grids, count, flagA, flagB, text);
    case Backend::openVdb: return OpenVDB_Load(path, gridNames, grids, count, flagA, flagB, text);
    default: return ksverr::kUnknownExtension;
    }
}

int KSVGrid::FileLoad(const char* path, KSVGrid& x, const char* nameX, KSVGrid& y, const char* nameY, KSVGrid& z,
                      const char* nameZ, char* text)
{
    x.Clear();
    y.Clear();
    z.Clear();
    const char* names[3] = {nameX, nameY, nameZ};
    KSVGrid* grids[3] = {&x, &y, &z};
    const int code = FileLoad(path, names, grids, 3, false, true, text);
    if (code) {
        x.Clear();
        y.Clear();
        z.Clear();
    }
    return code;
}

int KSVGrid::FileLoad(const char* path, const char* gridName, char* text)
{
    Clear();
    const char* names[1] = {gridName};
    KSVGrid* grids[1] = {this};
    const int code = FileLoad(path, names, grids, 1, false, true, text);
    if (code) Clear();
    return code;
}

int KSVGrid::FileGetInfo(const char* path, float* cellSize, KSVVector3i* resolution, KSVVector3f* boxMin,
                         KSVVector3f* boxMax, char** gridNames, int* gridCount, const char** wantedNames,
                         int wantedCount, char* text)
{
    if (!path) return ksverr::kNullPointer;
    switch (BackendOf(path)) {
    case Backend::binaryAlchemy:
        return BinaryAlchemy_GetInfo(path, cellSize, resolution, boxMin, boxMax, gridNames, gridCount, wantedNames,
                                     wantedCount, text);
    case Backend::openVdb:
        return OpenVDB_GetInfo(path, cellSize, resolution, boxMin, boxMax, gridNames, gridCount, wantedNames,
                               wantedCount, text);
    default: return ksverr::kUnknownExtension;
    }
}

int KSVGrid::FileSave(KSVGrid** gridsA, KSVGrid** gridsB, KSVGrid** gridsC, int count, const char* path,
                      float value, bool flagA, bool flagB, bool flagC, char* text)
{
    if (!path) return ksverr::kNullPointer;
    switch (BackendOf(path)) {
    case Backend::binaryAlchemy:
        return BinaryAlchemy_Save(gridsA, gridsB, gridsC, count, path, value, flagA, flagB, flagC, text);
    case Backend::openVdb: return OpenVDB_Save(gridsA, gridsB, gridsC, count, path, flagA, flagB, text);
    default: return ksverr::kUnknownExtension;
    }
}

int KSVGrid::BinaryAlchemy_Load(const char*, const char**, KSVGrid**, int, bool, bool, char*)
{
    return ksverr::kBinaryAlchemyNotAvailable;
}

int KSVGrid::BinaryAlchemy_GetInfo(const char*, float*, KSVVector3i*, KSVVector3f*, KSVVector3f*, char**, int*,
                                   const char**, int, char*)
{
    return ksverr::kBinaryAlchemyNotAvailable;
}

int KSVGrid::BinaryAlchemy_Save(KSVGrid**, KSVGrid**, KSVGrid**, int, const char*, float, bool, bool, bool, char*)
{
    return ksverr::kBinaryAlchemyNotAvailable;
}

int KSVGrid::OpenVDB_Load(const char*, const char**, KSVGrid**, int, bool, bool, char*)
{
    return ksverr::kOpenVdbNotAvailable;
}

int KSVGrid::OpenVDB_GetInfo(const char*, float*, KSVVector3i*, KSVVector3f*, KSVVector3f*, char**, int*,
                             const char**, int, char*)
{
    return ksverr::kOpenVdbNotAvailable;
}

int KSVGrid::OpenVDB_Save(KSVGrid**, KSVGrid**, KSVGrid**, int, const char*, bool, bool, char*)
{
    return ksverr::kOpenVdbNotAvailable;
}

int KSVGrid::OpenVDB_ParseGridname(const char** names, int count, int index, char* baseName, size_t baseNameSize)
{
    if (!baseName || baseNameSize == 0) return 0;
    baseName[0] = 0;
    if (!names || index < 0 || index >= count || !names[index] || !names[index][0]) return 0;
    const char* name = names[index];
    const size_t len = std::strlen(name);

    if (const char* dot = std::strchr(name, '.')) {
        const size_t baseLen = static_cast<size_t>(dot - name);
        CopyBounded(baseName, baseNameSize, name, baseLen);
        if (baseLen < 2) return 0;
        const char* suffix = dot + 1;
        if (std::strcmp(suffix, "1") == 0 || std::strcmp(suffix, "3") == 0) return 4;
        if (suffix[0] == '3' && suffix[1] == '.' && suffix[2] && !suffix[3]) {
            const char c = suffix[2];
            const int component = (c == 'x' || c == 'X') ? 1 : (c == 'y' || c == 'Y') ? 2 : (c == 'z' || c == 'Z') ? 3 : 0;
            if (component && baseLen >= 4) return component;
        }
        return 0;
    }

    if (len < 128)
        for (int first = index - 2; first <= index; ++first)
            if (VectorWindow(names, count, first, name, len)) {
                CopyBounded(baseName, baseNameSize, name, len - 1);
                return index - first + 1;
            }
    CopyBounded(baseName, baseNameSize, name, len);
    return 4;
}

int KSVGrid::OpenVDB_ParseGridname(const char** names, int count, int index, char* baseName)
{
    // Room for the name at index and its terminator; baseName is emptied
    // even when there is no such name.
    const bool named = names && index >= 0 && index < count && names[index];
    return OpenVDB_ParseGridname(names, count, index, baseName, named ? std::strlen(names[index]) + 1 : 1);
}
