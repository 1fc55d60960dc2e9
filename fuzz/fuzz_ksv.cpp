// Feeds arbitrary bytes to the .ksv reader through a file, as a frame load does.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"

static std::string TempFile(const char* tag)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_ksv_" + std::to_string(getpid()) + tag + ".ksv";
}

// A loaded mesh written and read back must come back with the same vertices and polygons.
static void CheckRoundTrip(KSVGeometry& g)
{
    static const std::string again = TempFile("_again");
    unsigned char col[1] = {1}, vec[2] = {1, 1}, flt[4] = {1, 1, 1, 1};
    if (g.KSV_Save(again.c_str(), 2, 1, 2, 2, col, vec, flt) != 0) std::abort();
    KSVGeometry h;
    if (h.KSV_Load(again.c_str(), 1, 1, 1, 1, col, vec, flt) != 0) std::abort();
    std::remove(again.c_str());
    if (h.numVert != g.numVert || h.numPoly != g.numPoly) std::abort();
    const int64_t nodes = g.GetNumNodes();
    if (h.GetNumNodes() != nodes) std::abort();
    if (g.numVert > 0 && std::memcmp(h.vertPos, g.vertPos, sizeof(KSVVector3f) * g.numVert) != 0) std::abort();
    if (nodes > 0 && std::memcmp(h.polyVInd, g.polyVInd, sizeof(int) * nodes) != 0) std::abort();
    // A file of zero vertices ends at its vertices chunk, so data presence is compared only with vertices.
    if (g.numVert > 0 &&
        (!h.nodeNrm != !g.nodeNrm || !h.vertMot != !g.vertMot || !h.vertUsrFlt[3] != !g.vertUsrFlt[3]))
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = TempFile("");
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
        if (g.vertPos) CheckRoundTrip(g);
        g.ScaleMotions(0.5f);
        g._DynGetVertNrm();
        g._DynGetEdges();
    }
    std::remove(path.c_str());
    return 0;
}
