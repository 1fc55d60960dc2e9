#pragma once
// Shared by the image-file fuzz targets: the bytes go through the front end
// (a failed load must leave the image empty), and every image that loads is
// saved and read back to the same pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "ksvlib/image/KSVImage.h"

namespace fuzzutil {

// A host caps the images it loads; larger sizes are still read as headers.
constexpr int64_t kMaxFuzzPixels = int64_t(1) << 22;

template <typename Save>
int FuzzImageFile(const char* stem, const char* extension, const uint8_t* data, size_t size, Save save)
{
    const std::string path = TempPath(stem, extension);
    return RunOnFile(path, data, size, [&](const char* p) {
        KSVImage img;
        int w = 0, h = 0;
        KSVImage::m_enum_bitDepths depth{};
        const KSVImage::m_enum_fileFormats format = KSVImage::GetFileFormatFromFilepath(p);
        int rc = format == KSVImage::fileFormatSGI   ? img.SGI_Load(p, 0, &w, &h, &depth)
                 : format == KSVImage::fileFormatTGA ? img.TARGA_Load(p, 0, &w, &h, &depth)
                                                     : img.SIPic_Load(p, 0, &w, &h, &depth);
        if (rc != 0 || int64_t(w) * h > kMaxFuzzPixels) return;
        rc = img.Set(p);
        if (rc != 0) {
            if (img.pixels || std::strcmp(img.name, p) != 0) std::abort();
            return;
        }
        if (img.width != w || img.height != h || img.bitDepth != depth) std::abort();
        const std::string again = TempPath(stem, (std::string("_again") + extension).c_str());
        if (save(img, again.c_str()) != 0) std::abort();
        KSVImage back;
        if (back.Set(again.c_str()) != 0) std::abort();
        std::remove(again.c_str());
        if (back.width != w || back.height != h || back.bitDepth != depth ||
            std::memcmp(back.pixels, img.pixels, size_t(img.GetPixelBytes())) != 0)
            std::abort();
    });
}

}  // namespace fuzzutil
