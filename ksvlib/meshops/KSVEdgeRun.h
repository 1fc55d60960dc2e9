#pragma once
// How a polygon runs along one of its edges, the way every edge repair and
// wall builder of the mesh operations decides it.

namespace ksvmesh {

// corners: the polygon's k vertex indices. Returns the corner at which the
// edge {a, b} begins (the polygon runs from that corner to the next), or -1
// when neither end is a corner of the polygon. Found at the first corner that
// holds either end: the edge begins there when the next corner (cyclically)
// holds the other end, and at the previous corner otherwise.
inline int EdgeStartCorner(const int* corners, int k, int a, int b)
{
    for (int j = 0; j < k; ++j) {
        const int v = corners[j];
        if (v != a && v != b) continue;
        const int other = (v == a) ? b : a;
        const int next = (j + 1 == k) ? 0 : j + 1;
        return corners[next] == other ? j : (j == 0 ? k - 1 : j - 1);
    }
    return -1;
}

}  // namespace ksvmesh
