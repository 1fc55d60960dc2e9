#pragma once
// Runs of polygon elements (counts, corners and their node data) moved right
// within their arrays, so that a few polygons can grow or split among many
// without every array being copied into fresh pages: each array grows in
// its own block where that has room, else into a fresh one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"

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

// Grows an array to `count` elements keeping its first `have`: within its
// block when that has room, else into a larger one, into which they go over
// in block copies on the team when the mode allows (a resize would copy them
// on this thread). A null array stays null. False on refusal (the contents
// are unchanged then).
template <typename T>
bool GrowKeeping(KSVMemory& rec, ksv_enum_threading threading, T** arr, int64_t have, int64_t count)
{
    if (!*arr || HasRoom(*arr, count)) return true;
    if (ksvthread::TeamFor(threading, have) <= 1) return ksvmem::Resize(rec, arr, count);
    T* fresh = ksvmem::Alloc<T>(rec, count);
    if (!fresh) return false;
    const T* old = *arr;
    ksvthread::ForBlocks(threading, have, [&](int64_t lo, int64_t hi) {
        std::memcpy(fresh + lo, old + lo, static_cast<size_t>(hi - lo) * sizeof(T));
    });
    ksvmem::Free(rec, *arr);
    *arr = fresh;
    return true;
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

// A mesh's corner arrays (indices and node normals, UVWs and colours) on
// their way to more corners: each grown as a GrowingArray, the runs between
// the changed polygons moved right together, the changed polygons' corners
// placed into the gaps, then the arrays installed on the mesh.
class CornerArraysMover
{
public:
    explicit CornerArraysMover(KSVGeometry& g)
        : m_rec(g.memory), m_idx(g.memory, g.polyVInd), m_nrm(g.memory, g.nodeNrm), m_uvw(g.memory, g.nodeUvw),
          m_col(g.memory, g.nodeCol)
    {
    }
    // Grows the arrays to `count` corners and copies the runs' heads aside.
    // False when memory is short (the mesh is as it was then).
    bool Prepare(int64_t count, const std::vector<Run>& runs)
    {
        if (!m_idx.Grow(count) || !m_nrm.Grow(count) || !m_uvw.Grow(count) || !m_col.Grow(count)) return false;
        m_mover.emplace(m_rec, MoverArrays{m_idx.From(), m_nrm.From(), m_uvw.From(), m_col.From()},
                        MoverArrays{m_idx.To(), m_nrm.To(), m_uvw.To(), m_col.To()},
                        MoverSizes{int64_t(sizeof(int)), int64_t(sizeof(KSVVector3f)), int64_t(sizeof(KSVVector3f)),
                                   int64_t(sizeof(KSVColor4f))});
        return m_mover->Prepare(runs);
    }
    int64_t Pieces() const { return m_mover->Pieces(); }
    void Move(int64_t j) { m_mover->Move(j); }
    // Once every piece has moved: n corners at `at` from the arrays given
    // (those the mesh does not have are passed over).
    void Place(int64_t at, const int* idx, const KSVVector3f* nrm, const KSVVector3f* uvw, const KSVColor4f* col,
               int64_t n)
    {
        const size_t k = static_cast<size_t>(n);
        std::memcpy(m_idx.Target() + at, idx, k * sizeof(int));
        if (m_nrm.Target()) std::memcpy(m_nrm.Target() + at, nrm, k * sizeof(KSVVector3f));
        if (m_uvw.Target()) std::memcpy(m_uvw.Target() + at, uvw, k * sizeof(KSVVector3f));
        if (m_col.Target()) std::memcpy(m_col.Target() + at, col, k * sizeof(KSVColor4f));
    }
    void Install()
    {
        m_idx.Install();
        m_nrm.Install();
        m_uvw.Install();
        m_col.Install();
    }

private:
    using MoverArrays = char* const[4];
    using MoverSizes = const int64_t[4];
    KSVMemory& m_rec;
    GrowingArray<int> m_idx;
    GrowingArray<KSVVector3f> m_nrm, m_uvw;
    GrowingArray<KSVColor4f> m_col;
    std::optional<RunMover<4>> m_mover;
};

}  // namespace ksvmesh
