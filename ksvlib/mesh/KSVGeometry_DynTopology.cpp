// Derived topology of the mesh: counts, adjacency, edges, polygons per edge,
// offsets, neighbour distances, border loops and islands.
//
// Corner indices outside the vertex range occur only in illegal polygons, which
// the cleaning removes; until then every group skips such corners (and the sides
// that touch them) so that nothing outside the per-vertex arrays is read.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynAdjVert.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"

using ksvdyn::CornerBlocks;
using ksvdyn::FillAverageDistances;
using ksvdyn::InRange;
using ksvdyn::TempArray;

namespace {

// The vertex -> polygon lists on the team. 1: built; 0: declined, nothing
// allocated; -1: out of memory for the group.
int VertAdjPolyOnTeam(KSVMemory& memory, int team, int V, int P, const unsigned char* counts, const int* polyVInd,
                      int*& numOut, int*& storageOut, int**& arrOut)
{
    CornerBlocks blocks(memory, team, V, P, counts, polyVInd);
    if (!blocks.Plan()) return 0;
    int* const num = ksvmem::Alloc<int>(memory, V);
    if (!num) return 0;
    numOut = num;
    std::vector<int64_t> start;
    try {
        blocks.Count(num, [](const int*, int, int) { return 1; }, &start);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int64_t valid = 0;
    for (int64_t& s : start) {
        const int64_t n = s;
        s = valid;
        valid += n;
    }
    storageOut = ksvmem::Alloc<int>(memory, valid);
    arrOut = ksvmem::Alloc<int*>(memory, V);
    if (!storageOut || !arrOut) return -1;
    int* const storage = storageOut;
    int** const arr = arrOut;
    const int64_t length = blocks.VertexBlockLength();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t s = 0; s < static_cast<int64_t>(start.size()); ++s) {
        int* to = storage + start[s];
        for (int64_t v = s * length, end = std::min<int64_t>(V, v + length); v < end; ++v) {
            arr[v] = to;
            to += num[v];
        }
    }
    blocks.Fill([&](const int*, int, int, int v, int p, int place) {
        arr[v][place] = p;
        return 1;
    });
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Counts
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynCalcVertUsage()
{
    const int V = numVert;
    const int P = _DynNumPolyUsable();
    TempArray<unsigned char> used(memory, V, true);
    if (!used) return false;
    // The illegal-polygon count walks the same corners: when it is not known
    // yet it is taken along, so a clean reads the corner arrays once.
    const bool countIllegal = dynNumPolyIllegalCount < 0;
    int illegal = 0;
    // Local pointers: a byte store may alias anything, members would be reloaded after each.
    unsigned char* const mark = used.get();
    const unsigned char* const counts = polyNumNodes;
    const int* idx = polyVInd;
    for (int p = 0; p < P;) {
        if (P - p >= 8 && ksvdyn::EightTriangles(counts + p)) {
            for (int k = 0; k < 24; ++k)
                if (InRange(idx[k], V)) mark[idx[k]] = 1;
            if (countIllegal)
                for (int t = 0; t < 8; ++t) illegal += ksvdyn::TriangleIsIllegal(idx + 3 * t, V) ? 1 : 0;
            idx += 24;
            p += 8;
            continue;
        }
        const int c = counts[p];
        for (int k = 0; k < c; ++k)
            if (InRange(idx[k], V)) mark[idx[k]] = 1;
        if (countIllegal) illegal += ksvdyn::PolyIsIllegal(idx, c, V) ? 1 : 0;
        idx += c;
        ++p;
    }
    int n = 0;
    for (int v = 0; v < V; ++v) n += mark[v];
    dynNumVertUsedCount = n;
    dynNumVertUnusedCount = V - n;
    // As the illegal count's own computation: missing corner arrays make every polygon illegal.
    if (countIllegal) dynNumPolyIllegalCount = (P == 0 && numPoly > 0) ? numPoly : illegal;
    return true;
}

bool KSVGeometry::_DynCalcPolyIllegal()
{
    const int P = _DynNumPolyUsable();
    const int V = numVert;
    const unsigned char* const counts = polyNumNodes;
    int n = 0;
    const int* idx = polyVInd;
    for (int p = 0; p < P;) {
        if (P - p >= 8 && ksvdyn::EightTriangles(counts + p)) {
            for (int t = 0; t < 8; ++t) n += ksvdyn::TriangleIsIllegal(idx + 3 * t, V) ? 1 : 0;
            idx += 24;
            p += 8;
            continue;
        }
        const int c = counts[p];
        n += ksvdyn::PolyIsIllegal(idx, c, V) ? 1 : 0;
        idx += c;
        ++p;
    }
    // A mesh whose corner arrays are missing still has its polygons: all illegal.
    if (P == 0 && numPoly > 0) n = numPoly;
    dynNumPolyIllegalCount = n;
    return true;
}

bool KSVGeometry::_DynCalcPolyCounts()
{
    int tris = 0, quads = 0, fivePlus = 0, twoMinus = 0;
    const int P = (polyNumNodes && numPoly > 0) ? numPoly : 0;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (c == 3)
            ++tris;
        else if (c == 4)
            ++quads;
        else if (c >= 5)
            ++fivePlus;
        else
            ++twoMinus;
    }
    dynNumPolyTrisCount = tris;
    dynNumPolyQuadsCount = quads;
    dynNumPolyFivePlusCount = fivePlus;
    dynNumPolyTwoMinusCount = twoMinus;
    return true;
}

// ---------------------------------------------------------------------------
// Adjacency
// ---------------------------------------------------------------------------

// Neighbours in the order first met (each corner offers its next, then its
// previous corner). Lists are first filled with repeats, then each list keeps
// the first occurrence of every neighbour: the same order as a linear search
// on insertion, in time linear in the node count even around a pole vertex.
bool KSVGeometry::_DynCalcVertAdjVert() { return _DynBuildVertAdjVert(nullptr); }

// Builds the group and, when asked, takes the edge census along (see
// KSVGeometry_DynAdjVert.h).
bool KSVGeometry::_DynBuildVertAdjVert(ksvdyn::EdgeCensus* census)
{
    ksvdyn::VertAdjVertBuild build(*this, _DynNumPolyUsable(), census);
    return build.Run();
}

// The adjacency group, built afresh with the census taken along. False when
// the census cannot serve (illegal polygons, or memory); the group may still
// have been computed then.
bool KSVGeometry::_DynTakeEdgeCensus(ksvdyn::EdgeCensus& census)
{
    if (!vertPos || numVert < 1) return false;
    _DynClear(resetVertAdjVert);
    if (!_DynBuildVertAdjVert(&census)) {
        _DynClear(resetVertAdjVert);
        return false;
    }
    return census.legal && census.complete;
}

// Every valid corner lists its polygon at its vertex (twice for a vertex used twice).
bool KSVGeometry::_DynCalcVertAdjPoly()
{
    const int V = numVert;
    const int P = _DynNumPolyUsable();
    const int64_t N = GetNumNodes();
    if (N > INT_MAX) return false;

    const int team = ksvthread::TeamFor(threading, P);
    if (team > 1) {
        const int done = VertAdjPolyOnTeam(memory, team, V, P, polyNumNodes, polyVInd, dynVertAdjPolyNum,
                                           dynVertAdjPolyStorage, dynVertAdjPolyArr);
        if (done != 0) return done > 0;
    }

    dynVertAdjPolyNum = ksvmem::AllocZero<int>(memory, V);
    if (!dynVertAdjPolyNum) return false;
    // Local pointers: an int store may alias the members' targets.
    int* const num = dynVertAdjPolyNum;
    const int* const nodes = polyVInd;
    const unsigned char* const counts = polyNumNodes;
    // The counts need no polygon bounds: every node is a corner.
    int64_t valid = 0;
    for (int64_t i = 0; i < N; ++i) {
        const int v = nodes[i];
        if (InRange(v, V)) {
            ++num[v];
            ++valid;
        }
    }
    dynVertAdjPolyStorage = ksvmem::Alloc<int>(memory, valid);
    dynVertAdjPolyArr = ksvmem::Alloc<int*>(memory, V);
    if (!dynVertAdjPolyStorage || !dynVertAdjPolyArr) return false;
    int* const storage = dynVertAdjPolyStorage;
    int** const lists = dynVertAdjPolyArr;
    // num becomes each list's write position in the storage (below INT_MAX,
    // as the nodes are), and after the fill its end: the lists lie one after
    // another in vertex order, so each starts where the one before ends.
    int at = 0;
    for (int v = 0; v < V; ++v) {
        const int n = num[v];
        num[v] = at;
        at += n;
    }
    const int* idx = nodes;
    for (int p = 0; p < P;) {
        if (P - p >= 8 && ksvdyn::EightTriangles(counts + p)) {
            for (int t = 0; t < 8; ++t, ++p, idx += 3)
                for (int k = 0; k < 3; ++k)
                    if (InRange(idx[k], V)) storage[num[idx[k]]++] = p;
            continue;
        }
        const int c = counts[p];
        for (int k = 0; k < c; ++k)
            if (InRange(idx[k], V)) storage[num[idx[k]]++] = p;
        idx += c;
        ++p;
    }
    int begin = 0;
    for (int v = 0; v < V; ++v) {
        const int end = num[v];
        lists[v] = storage + begin;
        num[v] = end - begin;
        begin = end;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Edges
// ---------------------------------------------------------------------------

// Edges are numbered while walking the vertices in order: entry b of vertex a's
// adjacency list opens edge (a, b) when b >= a; when b < a the edge was opened
// at b. Entry j of a vertex's edge list is the edge to entry j of its adjacency
// list. The edges opened at lower ends are then delivered to their upper ends
// in buckets, so no list is searched.
bool KSVGeometry::_DynCalcEdges()
{
    if (!_DynNeed(resetVertAdjVert)) return false;
    const int V = numVert;
    const int* adjNum = dynVertAdjVertNum;
    int** adj = dynVertAdjVertArr;

    int64_t adjSum = 0;
    int64_t edgeCount = 0;
    for (int a = 0; a < V; ++a) {
        adjSum += adjNum[a];
        for (int j = 0; j < adjNum[a]; ++j)
            if (adj[a][j] >= a) ++edgeCount;
    }
    if (edgeCount > INT_MAX) return false;
    const int E = static_cast<int>(edgeCount);
    dynNumEdges = E;

    dynEdgeList = ksvmem::Alloc<m_struct_edge>(memory, E);
    dynVertAdjEdgeStorage = ksvmem::Alloc<int>(memory, adjSum);
    dynVertAdjEdgeArr = ksvmem::Alloc<int*>(memory, V);
    dynVertAdjEdgeNum = ksvmem::AllocZero<int>(memory, V);
    if (!dynEdgeList || !dynVertAdjEdgeStorage || !dynVertAdjEdgeArr || !dynVertAdjEdgeNum) return false;

    // Upper ends: how many edges each vertex receives from lower vertices.
    TempArray<int64_t> inStart(memory, static_cast<int64_t>(V) + 1, true);
    TempArray<int> inEdges(memory, E, false);
    TempArray<int> position(memory, V, false);
    if (!inStart || !inEdges || !position) return false;

    int* store = dynVertAdjEdgeStorage;
    int e = 0;
    for (int a = 0; a < V; ++a) {
        dynVertAdjEdgeArr[a] = store;
        for (int j = 0; j < adjNum[a]; ++j) {
            const int b = adj[a][j];
            if (b < a) continue;
            dynEdgeList[e].v0 = a;
            dynEdgeList[e].v1 = b;
            store[j] = e++;
            if (b != a) ++inStart[b + 1];
        }
        store += adjNum[a];
    }
    for (int v = 0; v < V; ++v) inStart[v + 1] += inStart[v];
    // Edges are in increasing order of their lower end, so each bucket lists its
    // edges in that order too.
    for (int i = 0; i < E; ++i) {
        const m_struct_edge& edge = dynEdgeList[i];
        if (edge.v1 != edge.v0) inEdges[inStart[edge.v1]++] = i;
    }
    // inStart[b] is now the end of b's bucket; its start is inStart[b - 1].
    for (int b = 0; b < V; ++b) {
        const int64_t from = b > 0 ? inStart[b - 1] : 0;
        const int64_t to = inStart[b];
        if (from == to) continue;
        for (int j = 0; j < adjNum[b]; ++j) position[adj[b][j]] = j;
        for (int64_t t = from; t < to; ++t) {
            const int edgeIdx = inEdges[t];
            dynVertAdjEdgeArr[b][position[dynEdgeList[edgeIdx].v0]] = edgeIdx;
        }
    }
    for (int a = 0; a < V; ++a) dynVertAdjEdgeNum[a] = adjNum[a];
    return true;
}

// Edge of the side from corner k to the next corner; -1 for a side with an end
// outside the vertex range. The shorter of the two ends' lists is searched.
bool KSVGeometry::_DynCalcPolyEInd()
{
    if (!_DynNeed(resetEdges)) return false;
    const int V = numVert;
    const int P = _DynNumPolyUsable();
    const int64_t N = GetNumNodes();
    dynPolyEInd = ksvmem::Alloc<int>(memory, N);
    if (!dynPolyEInd) return false;
    const int* adjNum = dynVertAdjVertNum;
    int** adj = dynVertAdjVertArr;
    int** adjEdge = dynVertAdjEdgeArr;

    const int* idx = polyVInd;
    int* out = dynPolyEInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        for (int k = 0; k < c; ++k) {
            int a = idx[k];
            int b = idx[k + 1 < c ? k + 1 : 0];
            int edgeIdx = -1;
            if (InRange(a, V) && InRange(b, V)) {
                if (adjNum[b] < adjNum[a]) {
                    const int t = a;
                    a = b;
                    b = t;
                }
                for (int j = 0; j < adjNum[a]; ++j)
                    if (adj[a][j] == b) {
                        edgeIdx = adjEdge[a][j];
                        break;
                    }
            }
            out[k] = edgeIdx;
        }
        idx += c;
        out += c;
    }
    return true;
}

bool KSVGeometry::_DynCalcEdgeAdjPoly()
{
    if (!_DynNeed(resetPolyEInd) || !_DynIsComputed(resetEdges)) return false;
    const int E = dynNumEdges;
    const int P = _DynNumPolyUsable();
    if (GetNumNodes() > INT_MAX) return false;

    dynEdgeAdjPolyNum = ksvmem::AllocZero<int>(memory, E);
    if (!dynEdgeAdjPolyNum) return false;
    int* num = dynEdgeAdjPolyNum;
    const int* eind = dynPolyEInd;
    int64_t total = 0;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        for (int k = 0; k < c; ++k)
            if (eind[k] >= 0) {
                ++num[eind[k]];
                ++total;
            }
        eind += c;
    }
    dynEdgeAdjPolyStorage = ksvmem::Alloc<int>(memory, total);
    dynEdgeAdjPolyArr = ksvmem::Alloc<int*>(memory, E);
    if (!dynEdgeAdjPolyStorage || !dynEdgeAdjPolyArr) return false;
    int* at = dynEdgeAdjPolyStorage;
    for (int e = 0; e < E; ++e) {
        dynEdgeAdjPolyArr[e] = at;
        at += num[e];
        num[e] = 0;
    }
    eind = dynPolyEInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        for (int k = 0; k < c; ++k) {
            const int e = eind[k];
            if (e >= 0) dynEdgeAdjPolyArr[e][num[e]++] = p;
        }
        eind += c;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Offsets and distances
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynCalcPolyVIndOffset()
{
    if (GetNumNodes() > INT_MAX) return false;  // offsets are 32-bit
    const int P = numPoly > 0 && polyNumNodes ? numPoly : 0;
    dynPolyVIndOffset = ksvmem::Alloc<int>(memory, P);
    if (!dynPolyVIndOffset) return false;
    int offset = 0;
    for (int p = 0; p < P; ++p) {
        dynPolyVIndOffset[p] = offset;
        offset += polyNumNodes[p];
    }
    return true;
}

bool KSVGeometry::_DynCalcVertAvrgDist()
{
    if (!_DynNeed(resetVertAdjVert)) return false;
    const int V = numVert;
    dynVertAvrgDistToAdjVert = ksvmem::Alloc<float>(memory, V);
    if (!dynVertAvrgDistToAdjVert) return false;
    FillAverageDistances(dynVertAvrgDistToAdjVert, vertPos, dynVertAdjVertArr, dynVertAdjVertNum, V, threading);
    return true;
}

// ---------------------------------------------------------------------------
// Border loops
// ---------------------------------------------------------------------------

// Both ends of every edge with exactly one polygon are border vertices. A loop
// starts at the lowest unvisited border vertex and steps to the first still
// unvisited border vertex in the adjacency list; the end of each loop is kept
// complemented in the list until the loop ends are collected.
bool KSVGeometry::_DynCalcBorderLoops()
{
    if (!_DynNeed(resetVertAdjVert) || !_DynNeed(resetEdges) || !_DynNeed(resetEdgeAdjPoly)) return false;
    const int V = numVert;
    const int E = dynNumEdges;
    if (E <= 0) return false;

    TempArray<unsigned char> marked(memory, V, true);
    if (!marked) return false;
    for (int e = 0; e < E; ++e)
        if (dynEdgeAdjPolyNum[e] == 1) {
            marked[dynEdgeList[e].v0] = 1;
            marked[dynEdgeList[e].v1] = 1;
        }
    int B = 0;
    for (int v = 0; v < V; ++v) B += marked[v];
    if (B == 0) {
        dynNumVertBL = 0;
        return true;
    }

    dynVertBLVertIdx = ksvmem::Alloc<int>(memory, B);
    if (!dynVertBLVertIdx) return false;
    int* list = dynVertBLVertIdx;
    int n = 0;
    int loops = 0;
    for (int s = 0; s < V && n < B; ++s) {
        if (!marked[s]) continue;
        int cur = s;
        for (;;) {
            list[n++] = cur;
            marked[cur] = 0;
            const int* adj = dynVertAdjVertArr[cur];
            const int deg = dynVertAdjVertNum[cur];
            int next = -1;
            for (int j = 0; j < deg; ++j)
                if (marked[adj[j]]) {
                    next = adj[j];
                    break;
                }
            if (next < 0) break;
            cur = next;
        }
        list[n - 1] = ~list[n - 1];
        ++loops;
    }

    dynVertBLIntIdx = ksvmem::Alloc<int>(memory, loops);
    if (!dynVertBLIntIdx) return false;
    int L = 0;
    for (int i = 0; i < n; ++i)
        if (list[i] < 0) {
            list[i] = ~list[i];
            dynVertBLIntIdx[L++] = i;
        }
    dynNumVertBL = L;
    return true;
}

// ---------------------------------------------------------------------------
// Islands
// ---------------------------------------------------------------------------

// Connected parts over the adjacency, numbered in the order of their lowest
// vertex. The fill uses an explicit stack: a long strip of polygons would
// otherwise nest one call per vertex.
bool KSVGeometry::_DynCalcIslands()
{
    if (!_DynNeed(resetVertAdjVert)) return false;
    const int V = numVert;
    dynVertIID = ksvmem::Alloc<int>(memory, V);
    if (!dynVertIID) return false;
    TempArray<int> stack(memory, V, false);
    if (!stack) return false;
    int* island = dynVertIID;
    for (int v = 0; v < V; ++v) island[v] = -1;

    int I = 0;
    for (int s = 0; s < V; ++s) {
        if (island[s] != -1) continue;
        island[s] = I;
        int top = 0;
        stack[top++] = s;
        while (top > 0) {
            const int v = stack[--top];
            const int* adj = dynVertAdjVertArr[v];
            const int deg = dynVertAdjVertNum[v];
            for (int j = 0; j < deg; ++j) {
                const int u = adj[j];
                if (island[u] != -1) continue;
                island[u] = I;
                stack[top++] = u;
            }
        }
        ++I;
    }
    dynNumVertI = I;

    dynVertIStorage = ksvmem::Alloc<int>(memory, V);
    dynVertINum = ksvmem::AllocZero<int>(memory, I);
    dynVertIArr = ksvmem::Alloc<int*>(memory, I);
    if (!dynVertIStorage || !dynVertINum || !dynVertIArr) return false;
    for (int v = 0; v < V; ++v) ++dynVertINum[island[v]];
    int* at = dynVertIStorage;
    for (int i = 0; i < I; ++i) {
        dynVertIArr[i] = at;
        at += dynVertINum[i];
        dynVertINum[i] = 0;
    }
    for (int v = 0; v < V; ++v) {
        const int i = island[v];
        dynVertIArr[i][dynVertINum[i]++] = v;
    }
    return true;
}

bool KSVGeometry::_DynCalcIslandCenters()
{
    if (!_DynNeed(resetIslands)) return false;
    const int I = dynNumVertI;
    if (I <= 0) return false;
    dynVertICtr = ksvmem::AllocZero<KSVVector3f>(memory, I);
    if (!dynVertICtr) return false;
    for (int v = 0; v < numVert; ++v) dynVertICtr[dynVertIID[v]] += vertPos[v];
    for (int i = 0; i < I; ++i) dynVertICtr[i] *= 1.0f / static_cast<float>(dynVertINum[i]);
    return true;
}

// Signed polygon areas summed at the island of each polygon's first corner.
bool KSVGeometry::_DynCalcIslandAreas()
{
    if (!_DynNeed(resetIslands) || !_DynNeed(resetPolyAreas)) return false;
    const int I = dynNumVertI;
    if (I <= 0) return false;
    dynVertIArea = ksvmem::AllocZero<float>(memory, I);
    if (!dynVertIArea) return false;
    const int P = _DynNumPolyUsable();
    const int* idx = polyVInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (c > 0 && InRange(idx[0], numVert)) dynVertIArea[dynVertIID[idx[0]]] += dynPolyAreas[p];
        idx += c;
    }
    return true;
}
