// Feeds arbitrary bytes to the Wavefront OBJ reader through a temporary file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/fuzz_obj_" + std::to_string(::getpid()) + ".obj";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // The flags and the filter vary with the input so every road is reached.
    const unsigned pick = size > 0 ? data[size - 1] : 0;
    static const char* const filters[4] = {nullptr, "a;;g1", ";", "default"};
    KSVGeometry mesh;
    mesh.WAVEFRONT_Load(path.c_str(), pick & 1, (pick >> 1) & 1, filters[(pick >> 2) & 3], (pick >> 4) & 1);
    return 0;
}
