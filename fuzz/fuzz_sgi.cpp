// Feeds arbitrary bytes to the SGI reader through a file.
#include "image_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzutil::FuzzImageFile("fuzz_sgi", ".sgi", data, size, [](KSVImage& img, const char* path) {
        return img.SGI_Save(path, img.bitDepth == KSVImage::bitDepth16, nullptr);
    });
}
