// Feeds arbitrary bytes (seeded with binary .kdx2 files) to the reader through
// a file, as a frame load does; the fuzzer also mutates the header itself.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"

static const std::string& TempFile()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_kdx2_binary" + "_" + std::to_string(getpid()) + ".kdx2";
    }();
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = TempFile();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok) return 0;

    for (unsigned char wanted = 0; wanted < 2; ++wanted) {
        KSVGeometry g;
        const int rc = g.KDX2_Load(path.c_str(), wanted, wanted, wanted);
        if (rc != 0 && (g.vertPos || g.numVert || g.numPoly)) std::abort();  // a failed load leaves the mesh empty
        if (rc == 0) {
            // Every corner of a loaded mesh names a vertex.
            const int64_t nodes = g.GetNumNodes();
            for (int64_t k = 0; k < nodes; ++k)
                if (g.polyVInd[k] < 0 || g.polyVInd[k] >= g.numVert) std::abort();
            g._DynGetVertNrm();
        }
    }
    std::remove(path.c_str());
    return 0;
}
