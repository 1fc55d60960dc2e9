// Feeds arbitrary bytes to the RealFlow .bin reader through a temporary file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/fuzz_realflow_" + std::to_string(::getpid()) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    const unsigned pick = size > 0 ? data[size - 1] : 0;
    KSVGeometry mesh;
    mesh.REALFLOW_Load(path.c_str(), pick & 1, (pick >> 1) & 1);
    return 0;
}
