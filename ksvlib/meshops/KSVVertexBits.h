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

private:
    ksvdyn::TempArray<uint64_t> m_words;
};

}  // namespace ksvmesh
