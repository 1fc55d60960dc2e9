// Feeds arbitrary bytes to the Wavefront OBJ reader through a temporary file,
// read as one piece and cut into pieces read side by side, and with the faces
// finished in a walk after the parse (and the scans kept to the baseline
// instructions) instead of while parsing: all must give
// the same result, code and arrays, bit for bit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_WavefrontText.h"

namespace {

bool Same(const void* a, const void* b, int64_t bytes)
{
    if (!a || !b) return a == b;
    return bytes <= 0 || std::memcmp(a, b, static_cast<size_t>(bytes)) == 0;
}

bool SameMesh(const KSVGeometry& a, const KSVGeometry& b)
{
    if (a.numVert != b.numVert || a.numPoly != b.numPoly) return false;
    const int64_t nodes = a.GetNumNodes();
    return nodes == b.GetNumNodes() && Same(a.vertPos, b.vertPos, int64_t(a.numVert) * 12) &&
           Same(a.polyNumNodes, b.polyNumNodes, a.numPoly) && Same(a.polyVInd, b.polyVInd, nodes * 4) &&
           Same(a.nodeNrm, b.nodeNrm, nodes * 12) && Same(a.nodeUvw, b.nodeUvw, nodes * 12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/fuzz_obj_" + std::to_string(::getpid()) + ".obj";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // The flags, the filter and the piece count vary with the input so every road is reached.
    const unsigned pick = size > 0 ? data[size - 1] : 0;
    static const char* const filters[4] = {nullptr, "a;;g1", ";", "default"};
    const bool normals = pick & 1, uvws = (pick >> 1) & 1, invert = (pick >> 4) & 1;
    const char* filter = filters[(pick >> 2) & 3];
    KSVGeometry mesh;
    const int rc = mesh.WAVEFRONT_Load(path.c_str(), normals, uvws, filter, invert);
    KSVGeometry pieces;
    const int rcPieces = ksvobj::LoadInPieces(pieces, path.c_str(), normals, uvws, filter, invert, 2 + ((pick >> 5) & 7), 2);
    if (rc != rcPieces || !SameMesh(mesh, pieces)) std::abort();
    // The walk after the parse, with the scans below AVX2.
    KSVGeometry walked;
    const ksvcpu::Level kept = ksvcpu::CapLevel(ksvcpu::kAvx);
    const int rcWalked = ksvobj::LoadInPieces(walked, path.c_str(), normals, uvws, filter, invert, 1, 1, false);
    ksvcpu::CapLevel(kept);
    if (rc != rcWalked || !SameMesh(mesh, walked)) std::abort();
    return 0;
}
