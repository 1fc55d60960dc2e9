#pragma once
// Internal to the extrusion: the walls along the border edges and the search
// for their sides, and the shell's builder (KSVGeometry_Extrude_Shell.cpp)
// that the extrusion's roads (KSVGeometry_Extrude.cpp) call.
#include <climits>
#include <cstdint>
#include <cstring>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"

namespace ksvextrude {

using ksvdyn::TempArray;

// A wall along a border edge: the edge's polygon runs from a to b; na and nb
// are that polygon's nodes at a and b.
struct Wall
{
    int a, b;
    int64_t na, nb;
};

// Finds the walls' nodes along the census's border edges (sorted by their
// lower end, as a census lists them) of a mesh whose polygons are all legal:
// each edge's one polygon side, with the nodes at its ends, looked for a run
// of polygons at a time, so the search can go along with a pass that has
// those polygons' corners in the cache already.
class WallSides
{
public:
    // `borderRoom`: numVert bytes of any contents, for the border table.
    WallSides(KSVGeometry& g, const ksvdyn::CensusEdge* edges, int64_t numWalls, Wall* walls,
              unsigned char* borderRoom)
        : m_edges(edges),
          m_numWalls(numWalls),
          m_walls(walls),
          m_idx(g.polyVInd),
          m_counts(g.polyNumNodes),
          m_firstAt(g.memory, numWalls > 0 ? g.numVert : 0, false),
          m_marked(g.memory, numWalls > 0 ? Words(g) : 0, true),
          m_onBorder(borderRoom),
          m_numVert(g.numVert)
    {
    }

    // False when the working tables cannot be had.
    bool Prepare()
    {
        if (m_numWalls == 0) return true;  // a closed surface: nothing to look for
        if (m_numWalls > INT_MAX || !m_firstAt || !m_marked || !m_onBorder) return false;
        std::memset(m_onBorder, 0, static_cast<size_t>(m_numVert));
        for (int64_t i = m_numWalls - 1; i >= 0; --i) {
            const int a = m_edges[i].a, b = m_edges[i].b;
            m_firstAt[a] = static_cast<int>(i);
            m_marked[a >> 6] |= uint64_t(1) << (a & 63);
            m_onBorder[a] = 1;
            m_onBorder[b] = 1;
        }
        for (int64_t i = 0; i < m_numWalls; ++i) m_walls[i].na = -1;
        return true;
    }

    // The sides of polygons p0 .. p1 - 1, whose first node is `start`: each
    // wall found there gets its nodes, and found(w) is called for it.
    template <typename Found>
    void Scan(int p0, int p1, int64_t start, Found found)
    {
        if (m_numWalls == 0) return;
        const int* const idx = m_idx;
        const unsigned char* const counts = m_counts;
        const unsigned char* const border = m_onBorder;
        auto onBorder = [&](int v) { return static_cast<unsigned>(border[v]); };
        for (int p = p0; p < p1;) {
            // Runs of eight triangles at once: the walk does not wait for
            // each count before the next polygon's corners.
            if (p1 - p >= 8 && ksvdyn::EightTriangles(counts + p)) {
                // A triangle with a border side has two corners on the
                // border, so one of its first two is: most runs have none,
                // which is told without a branch per triangle.
                unsigned any = 0;
                for (int64_t t = start; t < start + 24; t += 3) any |= onBorder(idx[t]) | onBorder(idx[t + 1]);
                // A side is looked up only where both its ends are on the border.
                if (any)
                    for (int64_t t = start; t < start + 24; t += 3) {
                        const unsigned ba = onBorder(idx[t]), bb = onBorder(idx[t + 1]), bc = onBorder(idx[t + 2]);
                        const unsigned pairs = (ba & bb) | ((bb & bc) << 1) | ((bc & ba) << 2);
                        if (!pairs) continue;
                        if (pairs & 1) Side(t, t + 1, found);
                        if (pairs & 2) Side(t + 1, t + 2, found);
                        if (pairs & 4) Side(t + 2, t, found);
                    }
                start += 24;
                p += 8;
                continue;
            }
            const int c = counts[p];
            for (int k = 0; k < c; ++k) {
                const int64_t na = start + k, nb = start + (k + 1 < c ? k + 1 : 0);
                if (onBorder(idx[na]) & onBorder(idx[nb])) Side(na, nb, found);
            }
            start += c;
            ++p;
        }
    }

    // True once every wall has its nodes.
    bool Complete() const { return m_found == m_numWalls; }

private:
    static int64_t Words(const KSVGeometry& g) { return (static_cast<int64_t>(g.numVert) + 63) / 64; }

    // The side from node na to node nb.
    template <typename Found>
    void Side(int64_t na, int64_t nb, Found& found)
    {
        const int a = m_idx[na], b = m_idx[nb];
        const int lo = a < b ? a : b, hi = a < b ? b : a;
        if (!((m_marked[lo >> 6] >> (lo & 63)) & 1)) return;
        for (int64_t i = m_firstAt[lo]; i < m_numWalls && m_edges[i].a == lo; ++i)
            if (m_edges[i].b == hi) {
                if (m_walls[i].na < 0) {
                    m_walls[i] = {a, b, na, nb};
                    ++m_found;
                    found(i);
                }
                return;
            }
    }

    const ksvdyn::CensusEdge* m_edges;
    int64_t m_numWalls;
    Wall* m_walls;
    const int* m_idx;
    const unsigned char* m_counts;
    // First edge at each lower end, where marked.
    TempArray<int> m_firstAt;
    // One bit per vertex marks the lower ends, a table small enough to stay
    // in the cache while the corners pass, so most sides are turned away
    // without a look into the larger one; and one byte per vertex (1 at
    // either end of a border edge, else 0), for the first sifting.
    TempArray<uint64_t> m_marked;
    unsigned char* m_onBorder;
    int m_numVert;
    int64_t m_found = 0;
};

// The shell's answer when a wall's side was not found (the mesh unchanged).
constexpr int kWallsMissing = INT_MIN;


// Builds the shell of the two layers and the walls into new arrays and
// installs them (all derived data cleared). `zeroNormal`, when given, marks
// each polygon with a zero node normal (one mark per polygon of the mesh as
// it was), so the caller can give those the polygon normal afterwards, and
// the walls get their polygon's normal at once instead of zero. The vertex
// normals `nrm` are given, or, with `nodeCounts` (the corners at each vertex;
// the mesh has node normals), computed into `average` here as the average of
// the node normals at each vertex, in the pass that copies the node normals
// (each is read once). The walls' UVWs and colours are taken while each
// block of the node arrays passes through the cache (needed when the mesh
// has node UVWs or colours): `byNode` lists the walls by ascending na, or
// `sides` finds the walls' nodes in each block as it passes (the walls then
// get their ends there; kWallsMissing when one is not found).
// `inverted` builds the shell turned inside out at once (every polygon's
// corners reversed, every node normal negated), as the inversion of the
// plain shell would leave it; the walls' normals are then the negated
// normals of the walls before turning.
int BuildShell(KSVGeometry& g, float offsetA, float offsetB, const float* scale, int factorA, int factorB,
               const KSVVector3f* nrm, KSVVector3f* average, const int* nodeCounts, const Wall* walls,
               const int64_t* byNode, WallSides* sides, int64_t numWalls, unsigned char* zeroNormal, bool inverted);

}  // namespace ksvextrude
