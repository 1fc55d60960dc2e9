// Feeds arbitrary bytes to the ASCII particle reader through a temporary file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/fuzz_ascii_particles_" + std::to_string(::getpid()) + ".txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // The column description, the header count and the wanted arrays vary
    // with the input so every road is reached.
    const unsigned pick = size > 0 ? data[0] : 0;
    static const char* const columns[8] = {nullptr, "XYZ", "XYZR", "xyzrgba", "XIYIZ", "RGBA", "Q", "XX"};
    KSVMemory mem;
    int count = 0;
    KSVVector3f* pos = nullptr;
    KSVColor4f* col = nullptr;
    const int rc = KSVTools::FileReadDataASCIIParticles(path.c_str(), columns[pick & 7], (pick >> 3) & 3, &mem,
                                                        nullptr, nullptr, false, count, (pick & 32) ? nullptr : &pos,
                                                        (pick & 64) ? nullptr : &col);
    if (rc != 0 && (count != 0 || pos || col)) std::abort();
    ksvmem::Free(mem, pos);
    ksvmem::Free(mem, col);
    if (mem.currentBytes != 0) std::abort();
    return 0;
}
