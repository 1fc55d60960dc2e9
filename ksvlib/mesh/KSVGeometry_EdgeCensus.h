#pragma once
// The edges of a mesh that are not plain interior edges (borders, edges with
// three or more polygons, edges two polygons run the same way), found while
// the vertex adjacency is built: the adjacency's raw neighbour lists hold
// every polygon side once at each end, so counting repeats there counts the
// polygons along each edge without an edge table (not part of the public
// interface).
#include <cstdint>

#include "ksvlib/foundation/KSVMemory.h"

namespace ksvdyn {

// What a census lists.
enum : unsigned
{
    kCensusBorder = 1,     // edges with one polygon
    kCensusIrregular = 2,  // edges with three or more, or two running the same way
};

// One listed edge: a < b, the polygon sides along it, and whether the first
// of them (in node order) runs b -> a rather than a -> b.
struct CensusEdge
{
    int a, b;
    int uses;
    bool backward;
};

struct EdgeCensus
{
    EdgeCensus(KSVMemory& rec, unsigned what) : want(what), m_rec(rec) {}
    ~EdgeCensus()
    {
        ksvmem::Free(m_rec, edges);
        ksvmem::Free(m_rec, corners);
    }
    EdgeCensus(const EdgeCensus&) = delete;
    EdgeCensus& operator=(const EdgeCensus&) = delete;

    // Room for n edges at once, so that a list expected to be long does not
    // grow through every doubling (each step's block a fresh one). A refusal
    // is harmless: the list grows as it goes.
    void Reserve(int64_t n)
    {
        if (n > m_capacity && ksvmem::Resize(m_rec, &edges, n)) m_capacity = n;
    }

    // False when the list could not grow; the census is then incomplete.
    bool Add(const CensusEdge& e)
    {
        if (count == m_capacity) {
            const int64_t grown = m_capacity < 1024 ? 1024 : 2 * m_capacity;
            if (!ksvmem::Resize(m_rec, &edges, grown)) return false;
            m_capacity = grown;
        }
        edges[count++] = e;
        return true;
    }

    unsigned want;
    // Valid only when every polygon has three or more corners, all of them
    // vertices, none used twice (a side then runs the way its corners say,
    // and no polygon has two sides along one edge).
    bool legal = false;
    bool complete = false;  // taken in full (nothing refused)
    CensusEdge* edges = nullptr;  // in edge-list order
    int64_t count = 0;
    // Asked for with wantCorners: per vertex the number of polygon corners at
    // it (half its raw neighbour entries).
    bool wantCorners = false;
    int* corners = nullptr;
    // Asked for with wantDistances: the neighbour distance group is filled
    // in the same pass (each list is walked while it is still in the cache).
    bool wantDistances = false;

private:
    int64_t m_capacity = 0;
    KSVMemory& m_rec;
};

}  // namespace ksvdyn
