#pragma once
// One bit per vertex, for tests at every corner of a large mesh against a
// few picked vertices: a million vertices take 128 KB, which stays in the
// cache where a table of indices would not (not part of the public
// interface).
#include <cstdint>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace ksvmesh {

class VertexBits
{
public:
    // All clear; false from operator bool when memory is short.
    VertexBits(KSVMemory& rec, int numVert) : m_words(rec, (int64_t(numVert > 0 ? numVert : 0) + 63) / 64 + 1, true)
    {
    }
    explicit operator bool() const { return static_cast<bool>(m_words); }
    void Set(int v) { m_words[v >> 6] |= uint64_t(1) << (v & 63); }
    // v in 0 .. numVert - 1.
    bool Test(int v) const { return (m_words[v >> 6] >> (v & 63)) & 1; }
    uint64_t Word(int64_t w) const { return m_words[w]; }
    // The words, a bit per vertex from the lowest.
    const uint64_t* Words() const { return m_words.get(); }

private:
    ksvdyn::TempArray<uint64_t> m_words;
};

// Picked elements (vertices or polygons, 0 .. n - 1) with their ranks among
// the picked ones: once the picks are made, TakeRanks counts the set bits
// before each word, and the rank of a picked element (its place in the
// ascending list of picks) is then a look-up and a count within one word,
// with tables small enough to stay in the cache.
class RankedBits
{
public:
    RankedBits(KSVMemory& rec, int n)
        : m_numWords(int64_t(n > 0 ? n : 0) / 64 + 1), m_bits(rec, n), m_before(rec, m_numWords, false)
    {
    }
    explicit operator bool() const { return m_bits && m_before; }
    void Set(int i) { m_bits.Set(i); }
    bool Test(int i) const { return m_bits.Test(i); }

    // After the last Set; returns the number picked.
    int64_t TakeRanks()
    {
        int total = 0;  // at most n
        for (int64_t w = 0; w < m_numWords; ++w) {
            m_before[w] = total;
            total += __builtin_popcountll(m_bits.Word(w));
        }
        return total;
    }
    // The picks before i.
    int64_t Rank(int i) const
    {
        const uint64_t below = (uint64_t(1) << (i & 63)) - 1;
        return m_before[i >> 6] + __builtin_popcountll(m_bits.Word(i >> 6) & below);
    }
    // visit(i) for every pick, ascending.
    template <typename Visit>
    void ForEach(Visit visit) const
    {
        for (int64_t w = 0; w < m_numWords; ++w)
            for (uint64_t x = m_bits.Word(w); x; x &= x - 1)
                visit(static_cast<int>(w * 64 + __builtin_ctzll(x)));
    }

private:
    int64_t m_numWords;
    VertexBits m_bits;
    ksvdyn::TempArray<int> m_before;
};

}  // namespace ksvmesh
