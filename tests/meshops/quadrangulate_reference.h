/*
 * Merges pairs of triangles that share an edge into quads when all four quad corners lie near
 * right angles and the two triangle normals are close, then rebuilds the polygon arrays with the
 * quads appended after the polygons that stay. It marks each pairable triangle's first node,
 * builds per-vertex triangle lists, and makes two passes, at half and then full corner tolerance,
 * pairing triangles around each vertex not yet visited. CornerDeviation and NormalAngle supply the
 * tests and __trianglePair__ holds a candidate. On an allocation failure it frees its scratch,
 * clears the derived data and returns ksverr::kMemory without having written to the static arrays.
 */
#pragma once
// Quadrangulation as first written, before its speed work: the reference the
// current one must match bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace quadref {

// The deviation given to a corner with a vanishing edge, so it fails any tolerance below 90
// degrees.
constexpr float kHalfPi = 1.5707963f;

// One merge candidate: T1 and T2 by polygon, the corners of the quad as
// positions within the two triangles (Q, X, P from T1, Y from T2), the score.
struct __trianglePair__
{
    // Tells a filled candidate from a zero-initialised empty one.
    bool set;
    int t1, t2;
    // Positions 0..2 within each triangle's three nodes, so start[t] + position addresses the
    // node.
    int q1, x1, p1, y2;
    // Mean of the four corner deviations in radians; a lower score wins.
    float score;
};

// Deviation from a right angle of the corner at a between b and c.
inline float CornerDeviation(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c)
{
    const KSVVector3f e0 = b - a, e1 = c - a;
    const float l = e0.Length() * e1.Length();
    if (l < 1e-15f) return kHalfPi;
    float cs = e0.Dot(e1) / l;
    // Rounding can push the cosine just past ±1, where acos gives NaN.
    cs = cs < -1.0f ? -1.0f : (cs > 1.0f ? 1.0f : cs);
    // A 90 degree corner gives 0; a 60 degree corner gives |π/2 - π/3| = π/6.
    return std::fabs(kHalfPi - static_cast<float>(std::acos(static_cast<double>(cs))));
}

// The angle between the normals of T1 (P, Q, X) and T2 (Q, P, Y); normals
// too short to measure in floats are measured in doubles, and one of no
// length at all makes the angle 0.
inline float NormalAngle(const KSVVector3f& P, const KSVVector3f& Q, const KSVVector3f& X, const KSVVector3f& Y)
{
    // The two triangles walk their shared edge in opposite directions, so consistently wound
    // triangles give normals pointing the same way.
    const KSVVector3f n1 = (P - X).Cross(Q - X), n2 = (Q - Y).Cross(P - Y);
    const float l = n1.Length() * n2.Length();
    if (l < 1e-15f) {
        auto normal = [](const KSVVector3f& o, const KSVVector3f& b, const KSVVector3f& c, double (&n)[3]) {
            const double u[3] = {double(b.x) - o.x, double(b.y) - o.y, double(b.z) - o.z};
            const double w[3] = {double(c.x) - o.x, double(c.y) - o.y, double(c.z) - o.z};
            n[0] = u[1] * w[2] - u[2] * w[1];
            n[1] = u[2] * w[0] - u[0] * w[2];
            n[2] = u[0] * w[1] - u[1] * w[0];
        };
        double a[3], b[3];
        normal(X, P, Q, a);
        normal(Y, Q, P, b);
        const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        // The negated test also returns 0 when a length is NaN.
        if (!(la > 0.0 && lb > 0.0)) return 0.0f;
        double cs = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (la * lb);
        cs = cs < -1.0 ? -1.0 : (cs > 1.0 ? 1.0 : cs);
        return static_cast<float>(std::acos(cs));
    }
    float cs = n1.Dot(n2) / l;
    cs = cs < -1.0f ? -1.0f : (cs > 1.0f ? 1.0f : cs);
    return static_cast<float>(std::acos(static_cast<double>(cs)));
}


inline int ReferenceQuadrangulate(KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation)
{
    // Early exits return 0: nothing is changed and nothing is reported as a failure.
    if (!g.vertPos || g.numVert <= 0 || g.numPoly < 2 || maxNormalAngle < 0.0f) return 0;
    if (g._DynGetNumPolyTris() < 2) return 0;

    // Inputs are in degrees: a limit of 30 becomes about 0.5236 radians.
    const float degToRad = static_cast<float>(3.14159265358979323846 / 180.0);
    const float a = maxNormalAngle * degToRad;
    const float b = maxCornerDeviation * degToRad;

    // Triangles that can pair: three distinct corners, all of them vertices.
    // Anything else is left alone (and never indexes a per-vertex array).
    int64_t* start = nullptr;      // per-polygon first node (triangles only used)
    int64_t* listAt = nullptr;     // per-vertex triangle count, then list start (V + 1)
    int* lists = nullptr;          // per-vertex triangle lists, by polygon
    unsigned char* consumed = nullptr;
    unsigned char* visited = nullptr;
    int* quadIdx = nullptr;
    KSVVector3f* quadNrm = nullptr;
    KSVVector3f* quadUvw = nullptr;
    KSVColor4f* quadCol = nullptr;
    ksvmesh::PolygonArrays rebuilt(g.memory);
    auto release = [&]() {
        ksvmem::Free(g.memory, start);
        ksvmem::Free(g.memory, listAt);
        ksvmem::Free(g.memory, lists);
        ksvmem::Free(g.memory, consumed);
        ksvmem::Free(g.memory, visited);
        ksvmem::Free(g.memory, quadIdx);
        ksvmem::Free(g.memory, quadNrm);
        ksvmem::Free(g.memory, quadUvw);
        ksvmem::Free(g.memory, quadCol);
    };
    auto fail = [&]() {
        release();
        // Derived data is cleared on failure as on success.
        g._DynClear(-1);
        return ksverr::kMemory;
    };

    start = ksvmem::Alloc<int64_t>(g.memory, g.numPoly);
    // Counts are stored one slot up so the prefix sum below turns them into list starts.
    listAt = ksvmem::AllocZero<int64_t>(g.memory, static_cast<int64_t>(g.numVert) + 1);
    if (!start || !listAt) return fail();
    auto pairable = [&](int64_t s) {
        const int i0 = g.polyVInd[s], i1 = g.polyVInd[s + 1], i2 = g.polyVInd[s + 2];
        return i0 >= 0 && i0 < g.numVert && i1 >= 0 && i1 < g.numVert && i2 >= 0 && i2 < g.numVert && i0 != i1 &&
               i1 != i2 && i0 != i2;
    };
    int64_t numTris = 0, nodes = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        start[p] = -1;
        // Only triangles with three distinct, valid corners get a start; every other polygon keeps
        // -1 and is copied unchanged.
        if (g.polyNumNodes[p] == 3 && pairable(nodes)) {
            start[p] = nodes;
            ++numTris;
            for (int c = 0; c < 3; ++c) ++listAt[g.polyVInd[nodes + c] + 1];
        }
        nodes += g.polyNumNodes[p];
    }
    bool shared = false;
    // If no vertex lies in two pairable triangles nothing can merge, so it returns before the
    // larger allocations.
    for (int v = 1; v <= g.numVert && !shared; ++v) shared = listAt[v] >= 2;
    if (!shared) {
        release();
        return 0;
    }
    // Prefix sum: counts [2, 1, 3] in listAt[1..3] become starts [0, 2, 3, 6].
    for (int v = 0; v < g.numVert; ++v) listAt[v + 1] += listAt[v];

    lists = ksvmem::Alloc<int>(g.memory, 3 * numTris);
    consumed = ksvmem::AllocZero<unsigned char>(g.memory, g.numPoly);
    visited = ksvmem::Alloc<unsigned char>(g.memory, g.numVert);
    // Each quad consumes two triangles, which bounds the quad arrays.
    const int64_t maxQuads = numTris / 2;
    quadIdx = ksvmem::Alloc<int>(g.memory, 4 * maxQuads);
    if (g.nodeNrm) quadNrm = ksvmem::Alloc<KSVVector3f>(g.memory, 4 * maxQuads);
    if (g.nodeUvw) quadUvw = ksvmem::Alloc<KSVVector3f>(g.memory, 4 * maxQuads);
    if (g.nodeCol) quadCol = ksvmem::Alloc<KSVColor4f>(g.memory, 4 * maxQuads);
    if (!lists || !consumed || !visited || !quadIdx || (g.nodeNrm && !quadNrm) || (g.nodeUvw && !quadUvw) ||
        (g.nodeCol && !quadCol))
        return fail();
    {
        // Fill at the running ends, then the starts are where the previous list ends.
        for (int p = 0; p < g.numPoly; ++p)
            if (start[p] >= 0)
                for (int c = 0; c < 3; ++c) lists[listAt[g.polyVInd[start[p] + c]]++] = p;
        // Filling advanced each listAt[v] to the end of v's list, which is where list v + 1
        // starts; shifting up by one restores the starts, e.g. [2, 3, 6, 6] becomes [0, 2, 3, 6].
        for (int v = g.numVert; v > 0; --v) listAt[v] = listAt[v - 1];
        listAt[0] = 0;
    }

    const KSVVector3f* pos = g.vertPos;
    int64_t numQuads = 0;
    // Tests one pair around pivot v; fills `out` and returns true when it passes.
    auto tryPair = [&](int v, int t1, int t2, float tol, __trianglePair__& out) {
        const int* c1 = g.polyVInd + start[t1];
        const int* c2 = g.polyVInd + start[t2];
        // v lies in both triangles because they come from v's list; when not at position 0 or 1 it
        // is at 2.
        const int k1 = c1[0] == v ? 0 : (c1[1] == v ? 1 : 2);
        const int k2 = c2[0] == v ? 0 : (c2[1] == v ? 1 : 2);
        const int n1 = (k1 + 1) % 3, pr1 = (k1 + 2) % 3;
        const int n2 = (k2 + 1) % 3, pr2 = (k2 + 2) % 3;
        int pc, qc, xc, yc;  // P, Q, X within T1 and Y within T2
        // T1's edge v -> next appears reversed in T2, so P is v, Q T1's next corner, X T1's third
        // corner and Y T2's corner after v.
        if (c1[n1] == c2[pr2]) {
            pc = k1, qc = n1, xc = pr1, yc = n2;
        } else if (c1[pr1] == c2[n2]) {
            pc = pr1, qc = k1, xc = n1, yc = pr2;
        } else {
            return false;
        }
        const KSVVector3f& P = pos[c1[pc]];
        const KSVVector3f& Q = pos[c1[qc]];
        const KSVVector3f& X = pos[c1[xc]];
        const KSVVector3f& Y = pos[c2[yc]];
        // X and Y each sit between P and Q in the quad, and P and Q each between X and Y; checking
        // stops at the first corner over tolerance.
        const float d0 = CornerDeviation(X, P, Q);
        if (d0 > tol) return false;
        const float d1 = CornerDeviation(Y, P, Q);
        if (d1 > tol) return false;
        const float d2 = CornerDeviation(P, X, Y);
        if (d2 > tol) return false;
        const float d3 = CornerDeviation(Q, X, Y);
        if (d3 > tol) return false;
        if (NormalAngle(P, Q, X, Y) > a) return false;
        out = {true, t1, t2, qc, xc, pc, yc, (d0 + d1 + d2 + d3) * 0.25f};
        return true;
    };
    auto emit = [&](const __trianglePair__& w) {
        const int64_t s1 = start[w.t1], s2 = start[w.t2];
        // Corners in Q, X, P, Y order keep T1's winding P -> Q -> X, with Y closing the quad
        // between P and Q.
        const int64_t from[4] = {s1 + w.q1, s1 + w.x1, s1 + w.p1, s2 + w.y2};
        for (int i = 0; i < 4; ++i) {
            const int64_t o = numQuads * 4 + i;
            quadIdx[o] = g.polyVInd[from[i]];
            if (quadNrm) quadNrm[o] = g.nodeNrm[from[i]];
            if (quadUvw) quadUvw[o] = g.nodeUvw[from[i]];
            if (quadCol) quadCol[o] = g.nodeCol[from[i]];
        }
        ++numQuads;
        consumed[w.t1] = consumed[w.t2] = 1;
    };

    for (int pass = 0; pass < 2; ++pass) {
        // The first pass accepts only quads within half the corner tolerance, so better shaped
        // pairs are taken before the rest.
        const float tol = pass == 0 ? b / 2.0f : b;
        // Cleared each pass so every vertex can act as a pivot again.
        std::memset(visited, 0, static_cast<size_t>(g.numVert));
        for (int p = 0; p < g.numPoly; ++p) {
            if (start[p] < 0 || consumed[p]) continue;
            for (int c = 0; c < 3; ++c) {
                const int v = g.polyVInd[start[p] + c];
                if (visited[v]) continue;
                visited[v] = 1;
                const int* list = lists + listAt[v];
                const int64_t len = listAt[v + 1] - listAt[v];
                __trianglePair__ first{}, second{};
                // At most two passing candidates are compared per pivot.
                for (int64_t i = 0; i + 1 < len && !second.set; ++i) {
                    if (consumed[list[i]]) continue;
                    for (int64_t j = i + 1; j < len && !second.set; ++j) {
                        if (consumed[list[j]] || list[j] == list[i]) continue;
                        __trianglePair__ cand;
                        if (!tryPair(v, list[i], list[j], tol, cand)) continue;
                        if (!first.set)
                            first = cand;
                        else
                            second = cand;
                    }
                }
                if (!first.set) continue;
                // One quad per pivot; on equal scores the first found is kept.
                emit(second.set && first.score > second.score ? second : first);
            }
        }
    }
    // Freed before the rebuild's allocation, which lowers the peak that a memory limit sees.
    ksvmem::Free(g.memory, lists);
    ksvmem::Free(g.memory, visited);
    ksvmem::Free(g.memory, listAt);

    // Rebuild: the polygons that stay, in order, then the quads in the order made.
    const int newPolys = g.numPoly - static_cast<int>(numQuads);
    const int64_t newNodes = nodes - 2 * numQuads;
    // The mesh itself was never marked: a refusal leaves nothing to undo.
    if (!rebuilt.Allocate(g, newPolys, newNodes)) return fail();

    unsigned char* newCounts = rebuilt.counts;
    int* newIdx = rebuilt.indices;
    KSVVector3f* newNrm = rebuilt.nrm;
    KSVVector3f* newUvw = rebuilt.uvw;
    KSVColor4f* newCol = rebuilt.col;
    int64_t src = 0, dst = 0;
    int outPoly = 0;
    auto copyNodes = [&](int64_t to, const int* idx, const KSVVector3f* nrm, const KSVVector3f* uvw,
                         const KSVColor4f* col, int64_t from, int64_t n) {
        std::memcpy(newIdx + to, idx + from, static_cast<size_t>(n) * sizeof(int));
        if (newNrm) std::memcpy(newNrm + to, nrm + from, static_cast<size_t>(n) * sizeof(KSVVector3f));
        if (newUvw) std::memcpy(newUvw + to, uvw + from, static_cast<size_t>(n) * sizeof(KSVVector3f));
        if (newCol) std::memcpy(newCol + to, col + from, static_cast<size_t>(n) * sizeof(KSVColor4f));
    };
    // src walks every polygon's nodes while dst advances only for polygons that stay.
    for (int p = 0; p < g.numPoly; ++p) {
        const int k = g.polyNumNodes[p];
        if (!consumed[p]) {
            newCounts[outPoly++] = static_cast<unsigned char>(k);
            copyNodes(dst, g.polyVInd, g.nodeNrm, g.nodeUvw, g.nodeCol, src, k);
            dst += k;
        }
        src += k;
    }
    // Quads follow in the order they were made.
    for (int64_t q = 0; q < numQuads; ++q) newCounts[outPoly++] = 4;
    copyNodes(dst, quadIdx, quadNrm, quadUvw, quadCol, 0, 4 * numQuads);

    // With the new arrays installed, the remaining scratch is freed and the derived data cleared,
    // since it described the old polygons.
    rebuilt.InstallInto(g, newPolys);
    release();
    g._DynClear(-1);
    return 0;
}

}  // namespace quadref
