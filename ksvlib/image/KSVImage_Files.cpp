// The image file front end: formats chosen by extension or by number.
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_Internal.h"

namespace {

constexpr const char* kExtensions[4] = {".sgi", ".tga", ".pic", ".exr"};

// Room for a path with an appended extension.
constexpr size_t kSavePathCapacity = 2056;

}  // namespace

KSVImage::m_enum_fileFormats KSVImage::GetFileFormatFromFilepath(const char* path)
{
    if (!path) return fileFormatUnknown;
    const char* dot = std::strrchr(path, '.');
    if (!dot) return fileFormatUnknown;
    for (int k = 0; k < 4; ++k)
        if (KSVTools::char_stricmp(dot, kExtensions[k]) == 0) return static_cast<m_enum_fileFormats>(k);
    return fileFormatUnknown;
}

int KSVImage::Set(const char* path)
{
    // A name that does not fit is refused rather than cut into another file's name.
    if (!path || strnlen(path, kNameCapacity) >= static_cast<size_t>(kNameCapacity)) {
        Clear();
        return ksverr::kIllegalParameter;
    }
    // The path may be this image's own name (a reload), which Clear empties.
    char kept[kNameCapacity];
    std::strcpy(kept, path);
    path = kept;
    const ksvimg::KeptLimit limit(*this);
    Clear();
    limit.Restore(*this);
    std::strcpy(name, path);
    // Tested before opening: opening a pipe or a device could wait forever.
    if (!KSVTools::FileIsRegular(path) || !KSVTools::FileExists(path)) return ksverr::kCannotFindFile;
    if (!std::strchr(path, '.')) return ksverr::kUnknownExtension;
    int rc;
    switch (GetFileFormatFromFilepath(path)) {
    case fileFormatSGI: rc = SGI_Load(path, 1, nullptr, nullptr, nullptr); break;
    case fileFormatTGA: rc = TARGA_Load(path, 1, nullptr, nullptr, nullptr); break;
    case fileFormatPIC: rc = SIPic_Load(path, 1, nullptr, nullptr, nullptr); break;
    case fileFormatEXR: rc = EXR_Load(path, 1, nullptr, nullptr, nullptr); break;
    default: rc = ksverr::kUnknownExtension; break;
    }
    if (rc != 0) {
        // Empty, but still named after the file that failed.
        Clear();
        limit.Restore(*this);
        std::strcpy(name, path);
    }
    return rc;
}

int KSVImage::Save(const char* path, unsigned char pathHasExtension, m_enum_fileFormats format,
                   m_enum_bitDepths depth, float exrOption, const char* imageName)
{
    if (!pixels) return ksverr::kImageNotSavable;
    if (!path) return ksverr::kIllegalParameter;
    if (format < fileFormatSGI || format > fileFormatEXR) return ksverr::kUnknownFileFormat;
    if (depth != 0 && depth != bitDepth8 && depth != bitDepth16 && depth != bitDepth32)
        return ksverr::kUnsupportedBitDepth;
    if (depth == 0) {
        if (format == fileFormatSGI)
            depth = bitDepth == bitDepth8 ? bitDepth8 : bitDepth16;
        else
            depth = format == fileFormatEXR ? bitDepth32 : bitDepth8;
    }
    char file[kSavePathCapacity];
    const char* ext = pathHasExtension ? "" : kExtensions[format];
    const size_t len = strnlen(path, kSavePathCapacity);
    if (len + std::strlen(ext) >= kSavePathCapacity) return ksverr::kIllegalParameter;
    std::memcpy(file, path, len);
    std::strcpy(file + len, ext);
    switch (format) {
    case fileFormatSGI: return SGI_Save(file, depth == bitDepth16, imageName);
    case fileFormatTGA: return TARGA_Save(file);
    case fileFormatPIC: return SIPic_Save(file, imageName);
    default: return EXR_Save(file, exrOption);
    }
}

int KSVImage::EXR_Load(const char*, unsigned char, int*, int*, m_enum_bitDepths*)
{
    return ksverr::kExrNotSupported;
}

int KSVImage::EXR_Save(const char*, float)
{
    return pixels ? ksverr::kExrNotSupported : ksverr::kImageNotSavable;
}
