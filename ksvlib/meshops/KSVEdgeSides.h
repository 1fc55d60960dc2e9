#pragma once
// The polygon sides along a few listed edges of a mesh whose polygons are all
// legal, found in one pass over the corners, by blocks of polygons on the
// team when the mesh's mode allows (not part of the public interface).
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVVertexBits.h"

namespace ksvmesh {

// One polygon side: the side from corner `corner` of polygon `poly` (whose
// corners start at node `polyStart`), at vertex `from`, to its next corner.
struct EdgeSide
{
    int poly;
    int corner;
    int corners;
    int from;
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
    // The lower ends of the picked edges, a bit each: a side looks for its
    // edge in the run of its lower end (the edges at one lower end form one
    // run of the list) only when that end's bit is set, and finds the run's
    // start by the end's rank among the marked ends.
    RankedBits ends(g.memory, g.numVert);
    ksvdyn::TempArray<int64_t> filled(g.memory, n, true);
    if (!ends || !filled) return false;
    for (int64_t i = 0; i < n; ++i)
        if (wanted(i)) ends.Set(edges[i].a);
    ksvdyn::TempArray<int64_t> runAt(g.memory, std::max<int64_t>(1, ends.TakeRanks()), false);
    if (!runAt) return false;
    {
        int64_t r = 0;
        for (int64_t i = 0; i < n; ++i)
            if ((i == 0 || edges[i - 1].a != edges[i].a) && ends.Test(edges[i].a)) runAt[r++] = i;
    }
    // The picked edge a side lies on (its first corner k of polygon p), or -1.
    auto edgeOf = [&](const int* idx, int c, int k) -> int64_t {
        int a = idx[k];
        int b = idx[k + 1 < c ? k + 1 : 0];
        if (a > b) {
            const int t = a;
            a = b;
            b = t;
        }
        if (!ends.Test(a)) return -1;
        for (int64_t i = runAt[ends.Rank(a)]; i < n && edges[i].a == a; ++i)
            if (edges[i].b == b) return wanted(i) ? i : -1;
        return -1;
    };
    // found(i, side) for every side of polygons p0 .. p1 - 1 (the first
    // starting at node `start`) on a picked edge i, in node order. Most
    // triangles have no side whose lower end is marked, which three looks
    // tell without a branch per side.
    auto scan = [&](int p0, int p1, int64_t start, auto found) {
        const unsigned char* const counts = g.polyNumNodes;
        for (int p = p0; p < p1; ++p) {
            const int c = counts[p];
            const int* idx = g.polyVInd + start;
            if (c == 3) {
                const int a = idx[0], b = idx[1], d = idx[2];
                const bool any = (int(ends.Test(a < b ? a : b)) | int(ends.Test(b < d ? b : d)) | int(ends.Test(d < a ? d : a))) != 0;
                if (!any) {
                    start += 3;
                    continue;
                }
            }
            for (int k = 0; k < c; ++k) {
                const int64_t i = edgeOf(idx, c, k);
                if (i >= 0) found(i, EdgeSide{p, k, c, idx[k], start});
            }
            start += c;
        }
    };
    // The census counted these very sides; the test only guards the room.
    auto put = [&](int64_t i, const EdgeSide& side) {
        if (filled[i] < edges[i].uses) out[first[i] + filled[i]++] = side;
    };
    const int team = ksvthread::TeamFor(g.threading, g.numPoly);
    if (team > 1) {
        // Blocks of polygons find their sides apart; the sides are then put
        // in block order, so each edge gets them in node order as below.
        const int64_t length = ksvthread::BlockLength(g.numPoly, team);
        const int64_t blocks = (g.numPoly + length - 1) / length;
        std::vector<std::vector<std::pair<int64_t, EdgeSide>>> found;
        std::vector<int64_t> startOf;
        try {
            found.resize(static_cast<size_t>(blocks));
            startOf = ksvthread::PolygonBlockFirstNodes(g.numPoly, g.polyNumNodes, length);
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::atomic<bool> refused{false};
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t start = startOf[b];
            const int end = static_cast<int>(std::min<int64_t>(g.numPoly, (b + 1) * length));
            try {
                scan(static_cast<int>(b * length), end, start,
                     [&](int64_t i, const EdgeSide& side) { found[b].push_back({i, side}); });
            } catch (const std::bad_alloc&) {
                refused.store(true, std::memory_order_relaxed);
            }
        }
        if (refused.load()) return false;
        for (const auto& in : found)
            for (const auto& side : in) put(side.first, side.second);
        return true;
    }
    scan(0, g.numPoly, 0, put);
    return true;
}

}  // namespace ksvmesh
