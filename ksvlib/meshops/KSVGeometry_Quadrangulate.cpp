// Merging pairs of adjacent, nearly coplanar triangles into nearly
// rectangular quads. Candidates are searched around each vertex among the
// triangles that use it; of the first two passing pairs the one closer to a
// rectangle wins. A strict pass (half the corner tolerance) runs first, so
// well-shaped quads are taken before looser ones compete for their triangles.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

namespace {

constexpr float kHalfPi = 1.5707963f;

// One merge candidate: T1 and T2 by polygon, the corners of the quad as
// positions within the two triangles (Q, X, P from T1, Y from T2), the score.
struct __trianglePair__
{
    bool set;
    int t1, t2;
    int q1, x1, p1, y2;
    float score;
};

// Deviation from a right angle of the corner at a between b and c.
inline float CornerDeviation(const KSVVector3f& a, const KSVVector3f& b, const KSVVector3f& c)
{
    const KSVVector3f e0 = b - a, e1 = c - a;
    const float l = e0.Length() * e1.Length();
    if (l < 1e-15f) return kHalfPi;
    float cs = e0.Dot(e1) / l;
    cs = cs < -1.0f ? -1.0f : (cs > 1.0f ? 1.0f : cs);
    return std::fabs(kHalfPi - static_cast<float>(std::acos(static_cast<double>(cs))));
}

inline float NormalAngle(const KSVVector3f& n1, const KSVVector3f& n2)
{
    const float l = n1.Length() * n2.Length();
    if (l < 1e-15f) return 0.0f;
    float cs = n1.Dot(n2) / l;
    cs = cs < -1.0f ? -1.0f : (cs > 1.0f ? 1.0f : cs);
    return static_cast<float>(std::acos(static_cast<double>(cs)));
}

}  // namespace

int KSVGeometry::Modify_Quadrangulate(float maxNormalAngle, float maxCornerDeviation)
{
    if (!vertPos || numVert <= 0 || numPoly < 2 || maxNormalAngle < 0.0f) return 0;
    if (_DynGetNumPolyTris() < 2) return 0;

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
    ksvmesh::PolygonArrays rebuilt(memory);
    auto release = [&]() {
        ksvmem::Free(memory, start);
        ksvmem::Free(memory, listAt);
        ksvmem::Free(memory, lists);
        ksvmem::Free(memory, consumed);
        ksvmem::Free(memory, visited);
        ksvmem::Free(memory, quadIdx);
        ksvmem::Free(memory, quadNrm);
        ksvmem::Free(memory, quadUvw);
        ksvmem::Free(memory, quadCol);
    };
    auto fail = [&]() {
        release();
        _DynClear(-1);
        return ksverr::kMemory;
    };

    start = ksvmem::Alloc<int64_t>(memory, numPoly);
    listAt = ksvmem::AllocZero<int64_t>(memory, static_cast<int64_t>(numVert) + 1);
    if (!start || !listAt) return fail();
    auto pairable = [&](int64_t s) {
        const int i0 = polyVInd[s], i1 = polyVInd[s + 1], i2 = polyVInd[s + 2];
        return i0 >= 0 && i0 < numVert && i1 >= 0 && i1 < numVert && i2 >= 0 && i2 < numVert && i0 != i1 &&
               i1 != i2 && i0 != i2;
    };
    int64_t numTris = 0, nodes = 0;
    for (int p = 0; p < numPoly; ++p) {
        start[p] = -1;
        if (polyNumNodes[p] == 3 && pairable(nodes)) {
            start[p] = nodes;
            ++numTris;
            for (int c = 0; c < 3; ++c) ++listAt[polyVInd[nodes + c] + 1];
        }
        nodes += polyNumNodes[p];
    }
    bool shared = false;
    for (int v = 1; v <= numVert && !shared; ++v) shared = listAt[v] >= 2;
    if (!shared) {
        release();
        return 0;
    }
    for (int v = 0; v < numVert; ++v) listAt[v + 1] += listAt[v];

    lists = ksvmem::Alloc<int>(memory, 3 * numTris);
    consumed = ksvmem::AllocZero<unsigned char>(memory, numPoly);
    visited = ksvmem::Alloc<unsigned char>(memory, numVert);
    const int64_t maxQuads = numTris / 2;
    quadIdx = ksvmem::Alloc<int>(memory, 4 * maxQuads);
    if (nodeNrm) quadNrm = ksvmem::Alloc<KSVVector3f>(memory, 4 * maxQuads);
    if (nodeUvw) quadUvw = ksvmem::Alloc<KSVVector3f>(memory, 4 * maxQuads);
    if (nodeCol) quadCol = ksvmem::Alloc<KSVColor4f>(memory, 4 * maxQuads);
    if (!lists || !consumed || !visited || !quadIdx || (nodeNrm && !quadNrm) || (nodeUvw && !quadUvw) ||
        (nodeCol && !quadCol))
        return fail();
    {
        // Fill at the running ends, then the starts are where the previous list ends.
        for (int p = 0; p < numPoly; ++p)
            if (start[p] >= 0)
                for (int c = 0; c < 3; ++c) lists[listAt[polyVInd[start[p] + c]]++] = p;
        for (int v = numVert; v > 0; --v) listAt[v] = listAt[v - 1];
        listAt[0] = 0;
    }

    const KSVVector3f* pos = vertPos;
    int64_t numQuads = 0;
    // Tests one pair around pivot v; fills `out` and returns true when it passes.
    auto tryPair = [&](int v, int t1, int t2, float tol, __trianglePair__& out) {
        const int* c1 = polyVInd + start[t1];
        const int* c2 = polyVInd + start[t2];
        const int k1 = c1[0] == v ? 0 : (c1[1] == v ? 1 : 2);
        const int k2 = c2[0] == v ? 0 : (c2[1] == v ? 1 : 2);
        const int n1 = (k1 + 1) % 3, pr1 = (k1 + 2) % 3;
        const int n2 = (k2 + 1) % 3, pr2 = (k2 + 2) % 3;
        int pc, qc, xc, yc;  // P, Q, X within T1 and Y within T2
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
        const float d0 = CornerDeviation(X, P, Q);
        if (d0 > tol) return false;
        const float d1 = CornerDeviation(Y, P, Q);
        if (d1 > tol) return false;
        const float d2 = CornerDeviation(P, X, Y);
        if (d2 > tol) return false;
        const float d3 = CornerDeviation(Q, X, Y);
        if (d3 > tol) return false;
        if (NormalAngle((P - X).Cross(Q - X), (Q - Y).Cross(P - Y)) > a) return false;
        out = {true, t1, t2, qc, xc, pc, yc, (d0 + d1 + d2 + d3) * 0.25f};
        return true;
    };
    auto emit = [&](const __trianglePair__& w) {
        const int64_t s1 = start[w.t1], s2 = start[w.t2];
        const int64_t from[4] = {s1 + w.q1, s1 + w.x1, s1 + w.p1, s2 + w.y2};
        for (int i = 0; i < 4; ++i) {
            const int64_t o = numQuads * 4 + i;
            quadIdx[o] = polyVInd[from[i]];
            if (quadNrm) quadNrm[o] = nodeNrm[from[i]];
            if (quadUvw) quadUvw[o] = nodeUvw[from[i]];
            if (quadCol) quadCol[o] = nodeCol[from[i]];
        }
        ++numQuads;
        consumed[w.t1] = consumed[w.t2] = 1;
    };

    for (int pass = 0; pass < 2; ++pass) {
        const float tol = pass == 0 ? b / 2.0f : b;
        std::memset(visited, 0, static_cast<size_t>(numVert));
        for (int p = 0; p < numPoly; ++p) {
            if (start[p] < 0 || consumed[p]) continue;
            for (int c = 0; c < 3; ++c) {
                const int v = polyVInd[start[p] + c];
                if (visited[v]) continue;
                visited[v] = 1;
                const int* list = lists + listAt[v];
                const int64_t len = listAt[v + 1] - listAt[v];
                __trianglePair__ first{}, second{};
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
                emit(second.set && first.score > second.score ? second : first);
            }
        }
    }
    ksvmem::Free(memory, lists);
    ksvmem::Free(memory, visited);
    ksvmem::Free(memory, listAt);

    // Rebuild: the polygons that stay, in order, then the quads in the order made.
    const int newPolys = numPoly - static_cast<int>(numQuads);
    const int64_t newNodes = nodes - 2 * numQuads;
    // The mesh itself was never marked: a refusal leaves nothing to undo.
    if (!rebuilt.Allocate(*this, newPolys, newNodes)) return fail();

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
    for (int p = 0; p < numPoly; ++p) {
        const int k = polyNumNodes[p];
        if (!consumed[p]) {
            newCounts[outPoly++] = static_cast<unsigned char>(k);
            copyNodes(dst, polyVInd, nodeNrm, nodeUvw, nodeCol, src, k);
            dst += k;
        }
        src += k;
    }
    for (int64_t q = 0; q < numQuads; ++q) newCounts[outPoly++] = 4;
    copyNodes(dst, quadIdx, quadNrm, quadUvw, quadCol, 0, 4 * numQuads);

    rebuilt.InstallInto(*this, newPolys);
    release();
    _DynClear(-1);
    return 0;
}
