#pragma once
// Shared by the file-reader fuzz targets: the readers take a path, so the
// input goes to a file of this process's own first.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"

namespace fuzzutil {

// "<TMPDIR or /tmp>/<stem>_<pid><extension>": one file per process, so
// parallel fuzzing jobs never share it.
inline std::string TempPath(const char* stem, const char* extension)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_" + std::to_string(getpid()) + extension;
}

// Writes the input to `path`, then hands the path to `load` and removes the
// file. A file that cannot be written whole is not loaded.
template <typename Load>
int RunOnFile(const std::string& path, const uint8_t* data, size_t size, Load load)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok) return 0;
    load(path.c_str());
    std::remove(path.c_str());
    return 0;
}

// What every load must leave behind: an empty mesh after a failure, and
// after a success corners that all name a vertex (the derived data is then
// built once, to run over it).
inline void CheckLoaded(int rc, KSVGeometry& g)
{
    if (rc != 0) {
        if (g.vertPos || g.numVert || g.numPoly) std::abort();
        return;
    }
    const int64_t nodes = g.GetNumNodes();
    for (int64_t k = 0; k < nodes; ++k)
        if (g.polyVInd[k] < 0 || g.polyVInd[k] >= g.numVert) std::abort();
    g._DynGetVertNrm();
}

}  // namespace fuzzutil
