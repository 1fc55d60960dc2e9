// Feeds arbitrary bytes to the PIC reader through a file.
#include "image_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzutil::FuzzImageFile("fuzz_pic", ".pic", data, size,
                                   [](KSVImage& img, const char* path) { return img.SIPic_Save(path, nullptr); });
}
