#pragma once
// Shared inputs of the loading benchmarks, and the hash the benchmarks print
// of their results.
#include <cstddef>
#include <cstdint>

#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvbench {

// A wavy grid of side x side quads, two triangles each, with motions and,
// on request, node normals and node colours.
inline void BuildWavyGrid(KSVGeometry& g, int side, bool nodeNormals, bool nodeColors)
{
    const int nv = (side + 1) * (side + 1);
    const int np = 2 * side * side;
    g.numVert = nv;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, nv);
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, nv);
    for (int y = 0, v = 0; y <= side; ++y)
        for (int x = 0; x <= side; ++x, ++v) {
            g.vertPos[v] = KSVVector3f{float(x), float(y), 0.25f * float((x * 7 + y * 3) % 11)};
            g.vertMot[v] = KSVVector3f{0.01f * (x % 5), 0.02f, -0.01f * (y % 3)};
        }
    g.numPoly = np;
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, np);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, 3 * int64_t(np));
    if (nodeNormals) g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, 3 * int64_t(np));
    if (nodeColors) g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, 3 * int64_t(np));
    int64_t k = 0;
    for (int y = 0, p = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int a = y * (side + 1) + x, b = a + 1, c = a + side + 1, d = c + 1;
            for (int t : {a, b, d, a, d, c}) {
                g.polyVInd[k] = t;
                if (g.nodeNrm) g.nodeNrm[k] = KSVVector3f{0.0f, 0.6f, 0.8f};
                if (g.nodeCol) g.nodeCol[k] = KSVColor4f{float(t % 7) / 7.0f, 0.5f, 1.0f, 1.0f};
                ++k;
            }
            g.polyNumNodes[p++] = 3;
            g.polyNumNodes[p++] = 3;
        }
}

// FNV-1a over a block of bytes, continuing from h: the hashes that show a
// faster road left a result as it was.
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
inline uint64_t Fnv(uint64_t h, const void* data, size_t bytes)
{
    const unsigned char* b = static_cast<const unsigned char*>(data);
    for (size_t k = 0; k < bytes; ++k) h = (h ^ b[k]) * 1099511628211ull;
    return h;
}

}  // namespace ksvbench
