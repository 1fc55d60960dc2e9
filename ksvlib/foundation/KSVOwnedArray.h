#pragma once
// An array charged to a memory record that frees itself: the owner that the
// steps of a long operation hand on to each other, so that no list of frees
// has to be kept beside the allocations.
#include <cstdint>
#include <utility>

#include "ksvlib/foundation/KSVMemory.h"

namespace ksvmem {

// Empty until allocated; freed (and uncharged) when it goes or on Free.
// Moving it hands the block on. Allocate and AllocateZero charge the record
// exactly as Alloc and AllocZero do, so that a limit refuses the same call.
template <typename T>
class OwnedArray
{
public:
    explicit OwnedArray(KSVMemory& rec) : m_rec(&rec) {}
    OwnedArray(KSVMemory& rec, int64_t count, bool zeroFill) : m_rec(&rec)
    {
        m_data = zeroFill ? AllocZero<T>(rec, count) : Alloc<T>(rec, count);
    }
    ~OwnedArray() { Free(); }
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    OwnedArray(OwnedArray&& other) noexcept : m_rec(other.m_rec), m_data(std::exchange(other.m_data, nullptr)) {}
    OwnedArray& operator=(OwnedArray&& other) noexcept
    {
        if (this != &other) {
            Free();
            m_rec = other.m_rec;
            m_data = std::exchange(other.m_data, nullptr);
        }
        return *this;
    }

    // A block of `count` elements in place of any held; false when refused.
    bool Allocate(int64_t count)
    {
        Free();
        m_data = Alloc<T>(*m_rec, count);
        return m_data != nullptr;
    }
    bool AllocateZero(int64_t count)
    {
        Free();
        m_data = AllocZero<T>(*m_rec, count);
        return m_data != nullptr;
    }
    void Free() { ksvmem::Free(*m_rec, m_data); }
    // The block, no longer owned here (its charge stays on the record).
    T* Release() { return std::exchange(m_data, nullptr); }

    T* get() const { return m_data; }
    explicit operator bool() const { return m_data != nullptr; }
    T& operator[](int64_t i) const { return m_data[i]; }

private:
    KSVMemory* m_rec;
    T* m_data = nullptr;
};

}  // namespace ksvmem
