#pragma once
// Vertex use and illegal polygons, counted while a reader takes the corner
// indices in (internal to the readers). The clean that ends every load then
// finds both counts made and, on a clean file, has nothing left to walk.
#include <cstdint>

#include "ksvlib/foundation/KSVMemory.h"

class KSVGeometry;

namespace ksvfmt {

// Hands a reader's counts to the mesh's derived data: the vertices some
// corner uses and the polygons the clean would drop.
void HandUsageCounts(KSVGeometry& mesh, int64_t used, int64_t illegal);

class UsageTally
{
public:
    explicit UsageTally(KSVMemory& rec) : m_rec(rec) {}
    ~UsageTally() { ksvmem::Free(m_rec, m_mark); }
    UsageTally(const UsageTally&) = delete;
    UsageTally& operator=(const UsageTally&) = delete;

    // False when the marks cannot be had (no vertices, or no memory); the
    // tally then does nothing and the clean counts for itself.
    bool Start(int numVert);

    // The polygon arrays are filled front to back: tallies, in order, every
    // polygon not yet tallied among the first polysIn whose corners all lie
    // among the first nodesIn entries of the corner list.
    void Advance(const unsigned char* counts, int64_t polysIn, const int* idx, int64_t nodesIn);

    // Hands the counts to the mesh's derived data; only when every one of its
    // polygons was tallied against its vertex count.
    void Finish(KSVGeometry& mesh) const;

    // No corner seen so far names a vertex outside the range; false when
    // the tally could not start and so saw nothing.
    bool CornersInRange() const { return m_mark && m_outside == 0; }

private:
    KSVMemory& m_rec;
    unsigned char* m_mark = nullptr;  // one byte per vertex: plain stores, no read-modify-write
    int m_numVert = 0;
    int64_t m_poly = 0;  // polygons tallied
    int64_t m_node = 0;  // their corners
    int64_t m_illegal = 0;
    int64_t m_outside = 0;
};

}  // namespace ksvfmt
