#pragma once
// Runs of polygon elements (counts, corners and their node data) moved right
// within their arrays, so that a few polygons can grow or split among many
// without every array being copied into fresh pages: each array grows in
// its own block where that has room, else into a fresh one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVMemory.h"

namespace ksvmesh {

// Elements a piece of a run moves on its own.
constexpr int64_t kRunPiece = 65536;

// A run of elements moving right by `shift`: from [from, from + len).
struct Run
{
    int64_t from, len, shift;
};

// Moves runs of elements right, each by its shift, from arrays of `size`
// bytes an element into their destinations (null arrays are passed over),
// pieces of runs side by side. A destination is a fresh block or
// the array's own (grown) block. The runs come in order, their shifts never
// fall and their destinations never overlap: in its own block a piece's
// source can only be written over, by the pieces before it, in its first
// `shift` elements, so Prepare copies those aside and Move writes them last;
// runs that do not move stay where they are.
template <int N>
class RunMover
{
public:
    RunMover(KSVMemory& rec, char* const (&from)[N], char* const (&to)[N], const int64_t (&size)[N]) : m_heads(rec)
    {
        for (int i = 0; i < N; ++i) {
            m_from[i] = from[i];
            m_to[i] = to[i];
            m_size[i] = size[i];
        }
    }
    // False when memory is short (nothing moved then).
    bool Prepare(const std::vector<Run>& runs)
    {
        try {
            for (const Run& r : runs)
                for (int64_t o = 0; o < r.len; o += kRunPiece)
                    m_pieces.push_back({r.from + o, std::min(kRunPiece, r.len - o), r.shift});
            m_headAt.assign(m_pieces.size() + 1, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (size_t j = 0; j < m_pieces.size(); ++j)
            m_headAt[j + 1] = m_headAt[j] + std::min(m_pieces[j].shift, m_pieces[j].len);
        const int64_t heads = m_headAt.back();
        int64_t bytes = 0;
        for (int i = 0; i < N; ++i) {
            m_headBase[i] = bytes;
            bytes += m_from[i] ? heads * m_size[i] : 0;
        }
        if (bytes > 0 && !(m_heads.data = ksvmem::Alloc<char>(m_heads.rec, bytes))) return false;
        for (size_t j = 0; j < m_pieces.size(); ++j)
            for (int i = 0; i < N; ++i)
                if (m_from[i] && m_headAt[j + 1] > m_headAt[j])
                    std::memcpy(Head(i, j), m_from[i] + m_pieces[j].from * m_size[i],
                                size_t((m_headAt[j + 1] - m_headAt[j]) * m_size[i]));
        return true;
    }
    int64_t Pieces() const { return static_cast<int64_t>(m_pieces.size()); }
    // Piece j of the runs, once every head was copied aside (pieces of one
    // mover go side by side, in any order).
    void Move(int64_t j)
    {
        const Run& r = m_pieces[size_t(j)];
        const int64_t h = m_headAt[size_t(j) + 1] - m_headAt[size_t(j)];
        for (int i = 0; i < N; ++i) {
            if (!m_from[i] || (r.shift == 0 && m_from[i] == m_to[i])) continue;
            const int64_t e = m_size[i];
            std::memmove(m_to[i] + (r.from + h + r.shift) * e, m_from[i] + (r.from + h) * e, size_t((r.len - h) * e));
            if (h > 0) std::memcpy(m_to[i] + (r.from + r.shift) * e, Head(i, size_t(j)), size_t(h * e));
        }
    }

private:
    struct Block
    {
        explicit Block(KSVMemory& r) : rec(r) {}
        ~Block() { ksvmem::Free(rec, data); }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        KSVMemory& rec;
        char* data = nullptr;
    };
    char* Head(int i, size_t j) { return m_heads.data + m_headBase[i] + m_headAt[j] * m_size[i]; }

    char* m_from[N];
    char* m_to[N];
    int64_t m_size[N];
    int64_t m_headBase[N] = {};
    std::vector<Run> m_pieces;
    std::vector<int64_t> m_headAt;
    Block m_heads;
};

// Whether the array's block holds `count` elements as it is. A block with
// room is grown into as it is, without a resize, which would hand the rest
// of the room back (to the page) and leave none for the next growth.
template <typename T>
inline bool HasRoom(const T* array, int64_t count)
{
    return static_cast<int64_t>(ksvmem::RealSize(array)) >= count * static_cast<int64_t>(sizeof(T));
}

// One polygon array on its way to `count` elements: grown within its block
// when that has room (no new pages, no copy of what stays in place), else
// into a fresh block that takes it over once everything has moved.
template <typename T>
class GrowingArray
{
public:
    GrowingArray(KSVMemory& rec, T*& array) : m_rec(rec), m_array(array) {}
    ~GrowingArray() { ksvmem::Free(m_rec, m_fresh); }
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;

    // False when memory is short (the array's contents stay as they were).
    bool Grow(int64_t count)
    {
        if (!m_array || HasRoom(m_array, count)) return true;
        return (m_fresh = ksvmem::Alloc<T>(m_rec, count)) != nullptr;
    }
    char* From() const { return reinterpret_cast<char*>(m_array); }
    char* To() const { return reinterpret_cast<char*>(m_fresh ? m_fresh : m_array); }
    T* Target() const { return m_fresh ? m_fresh : m_array; }
    void Install()
    {
        if (!m_fresh) return;
        ksvmem::Free(m_rec, m_array);
        m_array = m_fresh;
        m_fresh = nullptr;
    }

private:
    KSVMemory& m_rec;
    T*& m_array;
    T* m_fresh = nullptr;
};

}  // namespace ksvmesh
