// Feeds arbitrary bytes to the .ksv reader through a file, as a frame load does.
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
        return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_ksv_" + std::to_string(getpid()) + ".ksv";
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

    unsigned char col[1] = {1}, vec[2] = {1, 1}, flt[4] = {1, 1, 1, 1};
    KSVGeometry g;
    const int rc = g.Set(path.c_str(), 1, 1, 1, 1, col, vec, flt, nullptr, 0);
    if (rc != 0 && (g.vertPos || g.numVert || g.numPoly)) std::abort();  // a failed load must leave the mesh empty
    if (rc == 0) {
        // What a host does next with a loaded frame.
        g.ScaleMotions(0.5f);
        g._DynGetVertNrm();
        g._DynGetEdges();
    }
    std::remove(path.c_str());
    return 0;
}
