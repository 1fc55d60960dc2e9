#pragma once
// Small pieces shared by the mesh file readers and writers (internal header).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvfmt {

// A reader empties the mesh before it starts, but the path field names the
// file being loaded (it may even be the path argument itself), so it stays.
inline void ClearKeepingPath(KSVGeometry& mesh)
{
    char keep[sizeof mesh.path];
    std::memcpy(keep, mesh.path, sizeof keep);
    mesh.Clear();
    std::memcpy(mesh.path, keep, sizeof keep);
}

// The common end of a load: a successful read is cleaned (unused vertices and
// illegal polygons go); any failure leaves the mesh empty.
inline int FinishLoad(KSVGeometry& mesh, int rc)
{
    if (rc == 0) rc = mesh.Modify_Clean(true, true, false);
    if (rc != 0) ClearKeepingPath(mesh);
    return rc;
}

// Per-vertex values of C floats given to every node through its corner
// index. A corner naming no vertex (its polygon is illegal; the clean drops
// it) gets zeros; when every corner is known to be in range the test is left out.
template <int C>
void SpreadToNodes(float* nodes, const float* perVertex, const int* vind, int64_t numNodes, int numVert,
                   bool allInRange)
{
    constexpr size_t kBytes = C * sizeof(float);  // a fixed-size copy is one or two moves
    if (allInRange) {
        for (int64_t k = 0; k < numNodes; ++k)
            std::memcpy(nodes + k * C, perVertex + static_cast<int64_t>(vind[k]) * C, kBytes);
        return;
    }
    const float zero[C] = {};
    for (int64_t k = 0; k < numNodes; ++k) {
        const int v = vind[k];
        const bool inside = v >= 0 && v < numVert;
        std::memcpy(nodes + k * C, inside ? perVertex + static_cast<int64_t>(v) * C : zero, kBytes);
    }
}

// Two per-vertex arrays spread in one pass over the corner indices.
template <int C1, int C2>
void SpreadToNodes(float* nodes1, const float* perVertex1, float* nodes2, const float* perVertex2, const int* vind,
                   int64_t numNodes, int numVert, bool allInRange)
{
    const float zero[C1 > C2 ? C1 : C2] = {};
    for (int64_t k = 0; k < numNodes; ++k) {
        const int v = vind[k];
        const bool inside = allInRange || (v >= 0 && v < numVert);
        const int64_t at = inside ? v : 0;
        std::memcpy(nodes1 + k * C1, inside ? perVertex1 + at * C1 : zero, C1 * sizeof(float));
        std::memcpy(nodes2 + k * C2, inside ? perVertex2 + at * C2 : zero, C2 * sizeof(float));
    }
}

// An array that grows geometrically through a memory record, for readers that
// learn their counts while parsing. Freed on destruction unless released.
template <typename T>
class GrowArray
{
public:
    explicit GrowArray(KSVMemory& rec) : m_rec(rec) {}
    ~GrowArray() { ksvmem::Free(m_rec, m_data); }
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;

    bool Push(const T& v)
    {
        if (m_size == m_capacity && !Grow(m_capacity < 1024 ? 1024 : m_capacity * 2)) return false;
        m_data[m_size++] = v;
        return true;
    }
    T* Data() { return m_data; }
    int64_t Size() const { return m_size; }

    // Hands the block over, trimmed to its size (one element at least, so an
    // empty array is still a valid block); null when that allocation fails.
    T* Release()
    {
        const int64_t want = m_size > 0 ? m_size : 1;
        if (m_capacity < want) {
            if (!Grow(want)) return nullptr;
        } else if (m_capacity != want) {
            ksvmem::Resize(m_rec, &m_data, want);  // shrinks in place; on failure the larger block serves
        }
        T* out = m_data;
        m_data = nullptr;
        m_size = m_capacity = 0;
        return out;
    }

private:
    // Room for count elements at least (count >= size); the block's slack is used too.
    bool Grow(int64_t count)
    {
        if (!ksvmem::Resize(m_rec, &m_data, count)) return false;
        const int64_t fits = static_cast<int64_t>(ksvmem::RealSize(m_data)) / static_cast<int64_t>(sizeof(T));
        m_capacity = fits > count ? fits : count;
        return true;
    }

    KSVMemory& m_rec;
    T* m_data = nullptr;
    int64_t m_size = 0;
    int64_t m_capacity = 0;
};

// Little-endian 32-bit values of the binary formats, whatever the host order.
inline uint32_t FromLE(uint32_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}
inline uint32_t ToLE(uint32_t v) { return FromLE(v); }

// In-place order fix of n 4-byte values read from or written to a file.
inline void SwapLE(void* data, int64_t n)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint32_t* w = static_cast<uint32_t*>(data);
    for (int64_t i = 0; i < n; ++i) w[i] = __builtin_bswap32(w[i]);
#else
    (void)data;
    (void)n;
#endif
}

}  // namespace ksvfmt
