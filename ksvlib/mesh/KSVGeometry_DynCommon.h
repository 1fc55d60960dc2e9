#pragma once
// Small helpers shared by the derived-data computations of the mesh
// (not part of the public interface).
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVOwnedArray.h"
#include "ksvlib/foundation/KSVVector.h"

namespace ksvdyn {

// True when i is a valid index into an array of n entries (n >= 0).
inline bool InRange(int i, int n) { return static_cast<unsigned>(i) < static_cast<unsigned>(n); }

// True when every corner of the polygon refers to an existing vertex.
inline bool CornersInRange(const int* idx, int c, int numVert)
{
    for (int k = 0; k < c; ++k)
        if (!InRange(idx[k], numVert)) return false;
    return true;
}

// Illegal polygon: fewer than 3 corners, a corner outside the vertex range, or
// a vertex used twice. Only indices are compared; no per-vertex data is read.
inline bool TriangleIsIllegal(const int* idx, int numVert)
{
    const int a = idx[0], b = idx[1], d = idx[2];
    const int bad = !InRange(a, numVert) + !InRange(b, numVert) + !InRange(d, numVert) + (a == b) + (a == d) + (b == d);
    return bad != 0;
}

inline bool PolyIsIllegal(const int* idx, int c, int numVert)
{
    if (c == 3) return TriangleIsIllegal(idx, numVert);  // the common case, without branches
    if (c < 3) return true;
    for (int k = 0; k < c; ++k) {
        const int v = idx[k];
        if (!InRange(v, numVert)) return true;
        for (int l = k + 1; l < c; ++l)
            if (idx[l] == v) return true;
    }
    return false;
}

// True when the eight polygons from `counts` on are all triangles. Walking
// such a block at once finds the next block's corners without waiting for
// each count to load (the walk is otherwise one long chain of loads).
inline bool EightTriangles(const unsigned char* counts)
{
    uint64_t w;
    std::memcpy(&w, counts, 8);
    return w == 0x0303030303030303ull;
}

// The same for eight quads.
inline bool EightQuads(const unsigned char* counts)
{
    uint64_t w;
    std::memcpy(&w, counts, 8);
    return w == 0x0404040404040404ull;
}

// Working array charged to the mesh's record and released on every road.
template <typename T>
using TempArray = ksvmem::OwnedArray<T>;

// Vertex v's mean distance to the n neighbours in `list`, summed in list order.
inline float AverageDistance(const KSVVector3f* pos, int v, const int* list, int n)
{
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) sum += (pos[list[j]] - pos[v]).Length();
    return n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

// Sums and scales of node values, in the one arithmetic every average of
// node values at vertices uses.
inline KSVVector3f NodeSum(const KSVVector3f& a, const KSVVector3f& b) { return a + b; }
inline KSVColor4f NodeSum(const KSVColor4f& a, const KSVColor4f& b)
{
    return {a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a};
}
inline KSVVector3f NodeScale(const KSVVector3f& s, float f) { return s * f; }
inline KSVColor4f NodeScale(const KSVColor4f& s, float f) { return {s.r * f, s.g * f, s.b * f, s.a * f}; }

// Average of node values at their vertices; numNodes[v] is the number of
// valid corners at v, taken here in the same pass when `count` is set (then
// numNodes is working room). A vertex that no corner uses keeps `unused`.
template <typename T>
void AverageNodesAtVertices(T* out, const T* nodes, int* numNodes, bool count, int numPoly, const int* idx,
                            const unsigned char* polyNumNodes, int numVert, const T& zero, const T& unused)
{
    for (int v = 0; v < numVert; ++v) out[v] = zero;
    if (count)
        for (int v = 0; v < numVert; ++v) numNodes[v] = 0;
    int64_t n = 0;
    for (int p = 0; p < numPoly; ++p) n += polyNumNodes[p];
    for (int64_t node = 0; node < n; ++node) {
        const int v = idx[node];
        if (!InRange(v, numVert)) continue;
        out[v] = NodeSum(out[v], nodes[node]);
        if (count) ++numNodes[v];
    }
    for (int v = 0; v < numVert; ++v)
        out[v] = numNodes[v] > 0 ? NodeScale(out[v], 1.0f / static_cast<float>(numNodes[v])) : unused;
}

}  // namespace ksvdyn
