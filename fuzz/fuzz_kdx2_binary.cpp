// Feeds arbitrary bytes (seeded with binary .kdx2 files) to the reader through
// a file, as a frame load does; the fuzzer also mutates the header itself.
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzzutil::TempPath("fuzz_kdx2_binary", ".kdx2");
    return fuzzutil::RunOnFile(path, data, size, [](const char* file) {
        for (unsigned char wanted = 0; wanted < 2; ++wanted) {
            KSVGeometry g;
            fuzzutil::CheckLoaded(g.KDX2_Load(file, wanted, wanted, wanted), g);
        }
    });
}
