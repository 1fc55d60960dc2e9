#pragma once
// Small pieces shared by the mesh file readers and writers (internal header).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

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

// A block for an array that is filled right away. A first touch of a page is
// the dearest part of filling it on some systems (virtual machines above
// all), so past a few MiB the block is aligned to and sized in huge pages and
// advised as such. Charged to rec like any other block; null when refused.
inline constexpr int64_t kHugePage = int64_t(2) << 20;
inline constexpr int64_t kHugeFrom = int64_t(4) << 20;

inline void* AllocPages(KSVMemory& rec, int64_t bytes)
{
    if (bytes < kHugeFrom) return ksvmem::Malloc(rec, bytes);
    if (bytes > INT64_MAX / 2) return nullptr;
    bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (!ksvmem::Reserve(rec, bytes)) return nullptr;
    void* block = std::aligned_alloc(static_cast<size_t>(kHugePage), static_cast<size_t>(bytes));
    if (!block) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(block, static_cast<size_t>(bytes), MADV_HUGEPAGE);
#endif
    ksvmem::Charge(rec, block);
    return block;
}

template <typename T>
T* AllocArray(KSVMemory& rec, int64_t count)
{
    int64_t bytes = 0;
    if (!ksvmem::ArrayBytes(count, static_cast<int64_t>(sizeof(T)), &bytes)) return nullptr;
    return static_cast<T*>(AllocPages(rec, bytes));
}

// An array that grows geometrically through a memory record, for readers that
// learn their counts while parsing. Freed on destruction unless released.
// Past a few MiB growth copies into a new block of AllocPages rather than
// letting the allocator copy into pages it touches first.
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
        } else if (Bytes(m_capacity) < kHugeFrom) {
            if (m_capacity != want) ksvmem::Resize(m_rec, &m_data, want);
        } else if (m_capacity - want > m_capacity / 4) {
            Grow(want);  // a smaller copy; on failure the larger block serves
        }
        T* out = m_data;
        m_data = nullptr;
        m_size = m_capacity = 0;
        return out;
    }

private:
    static int64_t Bytes(int64_t count) { return count * static_cast<int64_t>(sizeof(T)); }

    // Moves the values into a block of count elements (count >= size).
    bool Grow(int64_t count)
    {
        int64_t bytes = 0;
        if (!ksvmem::ArrayBytes(count, static_cast<int64_t>(sizeof(T)), &bytes)) return false;
        if (bytes < kHugeFrom) {
            if (!ksvmem::Resize(m_rec, &m_data, count)) return false;
            m_capacity = count;
            return true;
        }
        void* block = AllocPages(m_rec, bytes);
        if (!block) return false;
        if (m_size > 0) std::memcpy(block, m_data, static_cast<size_t>(Bytes(m_size)));
        ksvmem::Free(m_rec, m_data);
        m_data = static_cast<T*>(block);
        m_capacity = static_cast<int64_t>(ksvmem::RealSize(block)) / static_cast<int64_t>(sizeof(T));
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
