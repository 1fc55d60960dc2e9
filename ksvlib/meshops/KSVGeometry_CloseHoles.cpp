// Closing holes: every loop of border edges that can be followed without a
// branch, within a corner and a size limit, becomes one new polygon running
// against its neighbours along the border (so it faces the same way).
#include <climits>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVEdgeRun.h"

namespace {


constexpr signed char kNotBorder = 0;
constexpr signed char kFree = 1;
constexpr signed char kUsed = -1;

struct Box
{
    KSVVector3f lo{0, 0, 0}, hi{0, 0, 0};
    void Start(const KSVVector3f& p) { lo = hi = p; }
    void Grow(const KSVVector3f& p)
    {
        if (p.x < lo.x) lo.x = p.x;
        if (p.y < lo.y) lo.y = p.y;
        if (p.z < lo.z) lo.z = p.z;
        if (p.x > hi.x) hi.x = p.x;
        if (p.y > hi.y) hi.y = p.y;
        if (p.z > hi.z) hi.z = p.z;
    }
    bool WiderThan(float m) const { return hi.x - lo.x > m || hi.y - lo.y > m || hi.z - lo.z > m; }
};

// Appends `add` entries behind the first `have` of an array. False on refusal
// (the array may keep a larger capacity then; its contents are unchanged).
template <typename T, typename Fill>
bool Append(KSVMemory& rec, T** arr, int64_t have, int64_t add, Fill fill)
{
    if (!*arr) return true;
    if (!ksvmem::Resize(rec, arr, have + add)) return false;
    for (int64_t i = 0; i < add; ++i) (*arr)[have + i] = fill(i);
    return true;
}

}  // namespace

int KSVGeometry::Modify_CloseHoles(float maxExtent, unsigned char maxCorners)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    if (maxExtent == 0.0f || maxCorners <= 2) return 0;

    const int numEdges = _DynGetNumEdges();
    const int* edgePolyNum = _DynGetEdgeAdjPolyNum();
    if (!edgePolyNum) return ksverr::kDynEdgeAdjPolyNum;  // also tells a failed edge count from no edges
    if (numEdges <= 0) return 0;
    int64_t numBorder = 0;
    for (int e = 0; e < numEdges; ++e) numBorder += edgePolyNum[e] == 1;
    if (numBorder <= 2) return 0;
    const m_struct_edge* edges = _DynGetEdges();
    if (!edges) return ksverr::kDynEdges;
    const int* vertEdgeNum = _DynGetVertAdjEdgeNum();
    if (!vertEdgeNum) return ksverr::kDynVertAdjEdgeNum;
    int** vertEdges = _DynGetVertAdjEdgeArr();
    if (!vertEdges) return ksverr::kDynVertAdjEdgeArr;
    int** edgePolys = _DynGetEdgeAdjPolyArr();
    if (!edgePolys) return ksverr::kDynEdgeAdjPolyArr;
    const int* offsets = _DynGetPolyVIndOffset();
    if (!offsets) return ksverr::kDynPolyVIndOffset;

    const int64_t room = numBorder / 3 + 1;
    signed char* state = ksvmem::Alloc<signed char>(memory, numEdges);
    unsigned char* loopCounts = ksvmem::Alloc<unsigned char>(memory, room);
    int* loopCorners = ksvmem::Alloc<int>(memory, 3 * room);
    auto finish = [&](int code) {
        ksvmem::Free(memory, state);
        ksvmem::Free(memory, loopCounts);
        ksvmem::Free(memory, loopCorners);
        _DynClear(-1);
        return code;
    };
    if (!state || !loopCounts || !loopCorners) return finish(ksverr::kMemory);

    // Edges of illegal polygons may name vertices that do not exist, or join a
    // vertex to itself; they never take part in a loop.
    auto inRange = [&](int v) { return v >= 0 && v < numVert; };
    int64_t freeLeft = 0;
    for (int e = 0; e < numEdges; ++e) {
        const bool border = edgePolyNum[e] == 1 && inRange(edges[e].v0) && inRange(edges[e].v1) &&
                            edges[e].v0 != edges[e].v1;
        state[e] = border ? kFree : kNotBorder;
        freeLeft += border;
    }
    auto otherEnd = [&](int e, int v) { return edges[e].v0 == v ? edges[e].v1 : edges[e].v0; };
    auto freeEdgesAt = [&](int v, int* first) {
        int n = 0;
        for (int i = vertEdgeNum[v] - 1; i >= 0; --i)
            if (state[vertEdges[v][i]] == kFree) {
                ++n;
                *first = vertEdges[v][i];
            }
        return n;
    };

    const bool sized = maxExtent > 0.0f;
    int64_t numLoops = 0, numCorners = 0;
    for (int e = 0; e < numEdges && freeLeft > 2; ++e) {
        if (state[e] != kFree) continue;
        // Orient against the polygon: the new polygon runs the edge backwards.
        const int p = edgePolys[e][0];
        const int* pc = polyVInd + offsets[p];
        const int c = ksvmesh::EdgeStartCorner(pc, polyNumNodes[p], edges[e].v0, edges[e].v1);
        if (c < 0) continue;
        const int from = pc[c];
        const int first = otherEnd(e, from);
        int dummy;
        if (freeEdgesAt(from, &dummy) != 2) continue;

        state[e] = kUsed;
        --freeLeft;
        int* loop = loopCorners + numCorners;
        int len = 0;
        loop[len++] = first;
        loop[len++] = from;
        Box box;
        if (sized) {
            box.Start(vertPos[first]);
            box.Grow(vertPos[from]);
        }
        for (;;) {
            int next = -1;
            if (freeEdgesAt(loop[len - 1], &next) != 1) break;  // branch or dead end
            state[next] = kUsed;
            --freeLeft;
            const int w = otherEnd(next, loop[len - 1]);
            if (w == first) {
                if (len < 3) break;
                loopCounts[numLoops++] = static_cast<unsigned char>(len);
                numCorners += len;
                break;
            }
            if (len >= maxCorners) break;
            if (sized) {
                box.Grow(vertPos[w]);
                if (box.WiderThan(maxExtent)) break;
            }
            loop[len++] = w;
        }
    }

    ksvmem::Free(memory, state);
    if (numLoops == 0) return finish(0);

    // Node data of the new corners comes from the mesh as it was.
    const KSVVector3f* vNrm = nullptr;
    const KSVVector3f* vUvw = nullptr;
    const KSVColor4f* vCol = nullptr;
    if (nodeNrm && !(vNrm = _DynGetVertNrm())) return finish(ksverr::kDynVertNrm);
    if (nodeUvw && !(vUvw = _DynGetVertUvw())) return finish(ksverr::kDynVertUvw);
    if (nodeCol && !(vCol = _DynGetVertCol())) return finish(ksverr::kDynVertCol);

    if (numPoly + numLoops > INT_MAX) return finish(ksverr::kMemory);
    const int64_t nodes = GetNumNodes();
    const int* nc = loopCorners;
    const bool ok =
        Append(memory, &polyNumNodes, numPoly, numLoops, [&](int64_t i) { return loopCounts[i]; }) &&
        Append(memory, &polyVInd, nodes, numCorners, [&](int64_t i) { return nc[i]; }) &&
        Append(memory, &nodeNrm, nodes, numCorners, [&](int64_t i) { return vNrm[nc[i]]; }) &&
        Append(memory, &nodeUvw, nodes, numCorners, [&](int64_t i) { return vUvw[nc[i]]; }) &&
        Append(memory, &nodeCol, nodes, numCorners, [&](int64_t i) { return vCol[nc[i]]; });
    if (!ok) return finish(ksverr::kMemory);
    numPoly += static_cast<int>(numLoops);
    return finish(0);
}
