#pragma once
// The polygon sides along a few listed edges of a mesh whose polygons are all
// legal, found in one pass over the corners (not part of the public interface).
#include <cstdint>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"

namespace ksvmesh {

// One polygon side: the side from corner `corner` of polygon `poly` (whose
// corners start at node `polyStart`) to its next corner.
struct EdgeSide
{
    int poly;
    int corner;
    int corners;
    int64_t polyStart;
};

// For census edges sorted by their lower end (as a census lists them), writes
// the sides along each edge i that `wanted(i)` picks to out[first[i] ..], in
// node order (so by ascending polygon); out must hold the uses of the picked
// edges from their first[i] on. False when the working table cannot be had.
template <typename Wanted>
bool CollectEdgeSides(KSVGeometry& g, const ksvdyn::CensusEdge* edges, int64_t n, const int64_t* first, EdgeSide* out,
                      Wanted wanted)
{
    // Per vertex, where the run of edges at that lower end starts (the edges
    // at one lower end form one run of the list) when the run holds a picked
    // edge, else -1: a side finds its run at once.
    ksvdyn::TempArray<int64_t> runAt(g.memory, g.numVert, false);
    ksvdyn::TempArray<int64_t> filled(g.memory, n, true);
    if (!runAt || !filled) return false;
    for (int v = 0; v < g.numVert; ++v) runAt[v] = -1;
    for (int64_t i = n - 1; i >= 0; --i)
        if (wanted(i) || runAt[edges[i].a] >= 0) runAt[edges[i].a] = i;
    const int* idx = g.polyVInd;
    const int64_t* const run = runAt.get();
    int64_t start = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int c = g.polyNumNodes[p];
        for (int k = 0; k < c; ++k) {
            int a = idx[start + k];
            int b = idx[start + (k + 1 < c ? k + 1 : 0)];
            if (a > b) {
                const int t = a;
                a = b;
                b = t;
            }
            const int64_t f = run[a];
            if (f < 0) continue;
            for (int64_t i = f; i < n && edges[i].a == a; ++i)
                if (edges[i].b == b) {
                    // The census counted these very sides; the test only guards the room.
                    if (wanted(i) && filled[i] < edges[i].uses) out[first[i] + filled[i]++] = {p, k, c, start};
                    break;
                }
        }
        start += c;
    }
    return true;
}

}  // namespace ksvmesh
