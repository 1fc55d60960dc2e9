// Border marks by sides: every side of a legal polygon is listed once at its
// lower vertex, so an edge's uses are the times its upper vertex occurs in
// that short list; an edge used once marks both its ends.
#include "ksvlib/meshops/KSVBorderMarks.h"

#include <cstdint>
#include <cstring>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace ksvops {

bool BorderMarksBySides(KSVGeometry& g, unsigned char* marks)
{
    using ksvdyn::TempArray;
    const int V = g.numVert, P = g.numPoly;
    if (V <= 0) return true;
    if (P < 0 || (P > 0 && (!g.polyNumNodes || !g.polyVInd))) return false;
    const unsigned char* const counts = g.polyNumNodes;
    const int* const nodes = g.polyVInd;

    // start[v + 1]: the sides whose lower end is v, counted; legality on the way.
    TempArray<int> start(g.memory, int64_t(V) + 1, true);
    if (!start) return false;
    int* const first = start.get();
    int64_t sides = 0;
    const int* id = nodes;
    auto low = [](int a, int b) { return a < b ? a : b; };
    for (int p = 0; p < P; ++p) {
        const int c = counts[p];
        if (ksvdyn::PolyIsIllegal(id, c, V)) return false;
        if (c == 3) {
            // The rule on a surfacing: no loop over the corners.
            const int a = id[0], b = id[1], d = id[2];
            ++first[low(a, b) + 1];
            ++first[low(b, d) + 1];
            ++first[low(d, a) + 1];
        } else {
            for (int k = 0; k < c; ++k) ++first[low(id[k], id[k + 1 < c ? k + 1 : 0]) + 1];
        }
        sides += c;
        id += c;
    }
    if (sides > INT32_MAX) return false;
    for (int v = 0; v < V; ++v) first[v + 1] += first[v];

    // The upper ends, list by list (first[v] runs to the end of v's list).
    TempArray<int> upper(g.memory, sides > 0 ? sides : 1, false);
    // Per upper end: 4 * (1 + the lower end whose list met it last) + its
    // uses there, counted up to two.
    TempArray<int64_t> seen(g.memory, V, true);
    if (!upper || !seen) return false;
    id = nodes;
    int* const to = upper.get();
    auto put = [&](int a, int b) { to[first[low(a, b)]++] = a < b ? b : a; };
    for (int p = 0; p < P; ++p) {
        const int c = counts[p];
        if (c == 3) {
            put(id[0], id[1]);
            put(id[1], id[2]);
            put(id[2], id[0]);
        } else {
            for (int k = 0; k < c; ++k) put(id[k], id[k + 1 < c ? k + 1 : 0]);
        }
        id += c;
    }

    std::memset(marks, 0, size_t(V));
    int64_t* const word = seen.get();
    const int* const up = upper.get();
    int begin = 0;
    for (int v = 0; v < V; ++v) {
        const int end = first[v];
        const int64_t tag = (int64_t(v) + 1) << 2;
        for (int j = begin; j < end; ++j) {
            const int u = up[j];
            const int64_t w = word[u];
            const int64_t uses = (w & ~int64_t(3)) == tag ? (w & 3) : 0;
            word[u] = tag | (uses < 2 ? uses + 1 : 2);
        }
        for (int j = begin; j < end; ++j) {
            const int u = up[j];
            if ((word[u] & 3) == 1) marks[v] = marks[u] = 1;
        }
        begin = end;
    }
    return true;
}

}  // namespace ksvops
