#pragma once
// Small helpers shared by the derived-data computations of the mesh
// (not part of the public interface).
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVMemory.h"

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

// Working array charged to the mesh's record and released on every road.
template <typename T>
class TempArray
{
public:
    TempArray(KSVMemory& rec, int64_t count, bool zeroFill)
        : m_rec(rec), m_data(zeroFill ? ksvmem::AllocZero<T>(rec, count) : ksvmem::Alloc<T>(rec, count))
    {
    }
    ~TempArray() { ksvmem::Free(m_rec, m_data); }
    TempArray(const TempArray&) = delete;
    TempArray& operator=(const TempArray&) = delete;

    T* get() const { return m_data; }
    explicit operator bool() const { return m_data != nullptr; }
    T& operator[](int64_t i) const { return m_data[i]; }

private:
    KSVMemory& m_rec;
    T* m_data;
};

}  // namespace ksvdyn
