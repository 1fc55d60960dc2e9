#pragma once
// The vertex adjacency group kept through an operation that changes a few
// polygons (not part of the public interface). A fresh build walks every
// polygon; after a repair that touched some twenty polygons among millions,
// only the lists of the vertices those polygons name have changed, and they
// are worked out again from the corners at those vertices alone.
#include <cstdint>
#include <utility>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvdyn {

// A corner at a picked vertex v: the neighbours it offers in v's raw
// adjacency list (its next, then its previous corner), -1 for one outside
// the vertex range.
struct CornerHit
{
    int v, next, prev;
};

// The corners of polygons [firstPoly, numPoly) at vertices that are at or
// past `from` or set in `picked` (words of a bit per vertex below `from`;
// null: none), ascending by vertex and in node order at each, as one thread
// walking the polygons meets them (on the team blocks of polygons gather
// theirs apart). False on a refused allocation.
bool GatherCornerHits(const KSVGeometry& g, int firstPoly, int from, const uint64_t* picked,
                      std::vector<CornerHit>& hits);

class KeptAdjacency
{
public:
    // Takes the group out of g's cache when it is computed (a clear of the
    // cache then leaves it), else holds nothing.
    explicit KeptAdjacency(KSVGeometry& g);
    ~KeptAdjacency() { Drop(); }
    KeptAdjacency(const KeptAdjacency&) = delete;
    KeptAdjacency& operator=(const KeptAdjacency&) = delete;

    bool Held() const { return m_num != nullptr; }
    // Frees the group.
    void Drop();
    // Puts the group back into g's cache with the lists of the `numStale`
    // vertices in `stale` (any order, repeats allowed; those at or past the
    // count at taking are ignored) and of every vertex added since the
    // taking worked out again from the polygons as they are now: what a
    // fresh build gives, lists and order within them, provided every other
    // vertex's corners and their neighbours are as they were and the
    // polygons kept their order. Nothing is put back when the vertices grew
    // fewer, the cache holds a group already, or memory is short; the group
    // is freed then. True when put back.
    bool PutBack(const int* stale, int64_t numStale);
    // The same with the corners at the stale and added vertices gathered
    // already (GatherCornerHits over every polygon, picking those vertices).
    bool PutBack(const int* stale, int64_t numStale, const std::vector<CornerHit>& hits);
    // Puts the group back after polygons were added behind the
    // `firstNewPoly` polygons there were at the taking, which are as they
    // were, and no vertex was added: the lists of the vertices the new
    // polygons name grow by the neighbours those offer first. As PutBack
    // otherwise.
    bool PutBackAppended(int firstNewPoly);

private:
    // `lists` (one after another, list i from at[i].second, with at[i].first
    // its vertex, ascending; one entry past the last) replace those
    // vertices' lists.
    bool Install(const std::vector<int>& lists, const std::vector<std::pair<int, int>>& at);
    bool PutBackWith(const int* stale, int64_t numStale, const std::vector<CornerHit>* hits);

    KSVGeometry& m_g;
    int m_numVert = 0;
    int* m_storage = nullptr;
    int** m_arr = nullptr;
    int* m_num = nullptr;
};

// While one lives on the calling thread, the operations that can keep the
// vertex adjacency of `g` through their changes (the edge repair's census
// road, the hole closing along a border and the triangulation of a few
// polygons among many) leave it mended in the cache, for a caller that reads
// it next (the polygonizer's chain hands it to its smoothing). Elsewhere
// they clear it with the rest of the cache, as every operation does.
class KeepAdjacencyScope
{
public:
    explicit KeepAdjacencyScope(const KSVGeometry& g);
    ~KeepAdjacencyScope();
    KeepAdjacencyScope(const KeepAdjacencyScope&) = delete;
    KeepAdjacencyScope& operator=(const KeepAdjacencyScope&) = delete;

private:
    const KSVGeometry* m_before;
};
bool KeepsAdjacency(const KSVGeometry& g);

// Moves the vertex adjacency group of `from` into the cache of `to`, whose
// vertices and polygons are the same (a copy): the memory passes from one
// record to the other. False, nothing moved, when `from` holds no group,
// `to` holds one, the counts differ or `to`'s limit refuses the bytes.
bool MoveVertAdjVert(KSVGeometry& from, KSVGeometry& to);

}  // namespace ksvdyn
