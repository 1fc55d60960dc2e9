// Turning every polygon inside out: corner order reversed, node data moving
// with the corners, node normals optionally negated.
#include <cstdint>
#include <utility>

#include "ksvlib/mesh/KSVGeometry.h"

namespace {

template <typename T>
void ReverseRuns(T* arr, const unsigned char* counts, int numPoly)
{
    if (!arr) return;
    int64_t base = 0;
    for (int p = 0; p < numPoly; ++p) {
        const int k = counts[p];
        for (int i = 0; i < k / 2; ++i) std::swap(arr[base + i], arr[base + k - 1 - i]);
        base += k;
    }
}

}  // namespace

void KSVGeometry::Modify_InvertVertexIndicesOrderOfPolygons(bool negateNormals)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return;
    ReverseRuns(polyVInd, polyNumNodes, numPoly);
    ReverseRuns(nodeNrm, polyNumNodes, numPoly);
    ReverseRuns(nodeUvw, polyNumNodes, numPoly);
    ReverseRuns(nodeCol, polyNumNodes, numPoly);
    if (negateNormals && nodeNrm) {
        const int64_t n = GetNumNodes();
        // Negation flips the sign bit, so inverting twice restores zeros exactly.
        for (int64_t i = 0; i < n; ++i) nodeNrm[i] = -nodeNrm[i];
    }
    // Normals, flags, areas and border loops all follow the winding: none of
    // the cached data may outlive the inversion.
    _DynClear(-1);
}
