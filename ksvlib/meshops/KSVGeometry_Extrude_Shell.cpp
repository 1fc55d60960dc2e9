// The extrusion's shell: the base and copy layers written a block of
// polygons at a time (ShellLayers), the vertices of both layers, the walls'
// quads, and BuildShell, which runs these steps into new arrays and installs
// them. The runs in lanes are in KSVGeometry_Extrude_Lanes.h.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "ksvlib/meshops/KSVGeometry_Extrude_Internal.h"
#include "ksvlib/meshops/KSVGeometry_Extrude_Lanes.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

using namespace ksvextrude;

namespace {

void CopyBytes(void* dst, const void* src, int64_t n)
{
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
}

// The shell's arguments: see BuildShell.
struct ShellInputs
{
    float offsetA, offsetB;
    const float* scale;
    int factorA, factorB;
    const KSVVector3f* nrm;
    KSVVector3f* average;
    const int* nodeCounts;
    const Wall* walls;
    const int64_t* byNode;
    WallSides* sides;
    int64_t numWalls;
    unsigned char* zeroNormal;
    bool inverted;
};

// The base layer (the polygons as they are) and the copy layer (every
// polygon reversed onto the copied vertices), a block of polygons at a
// time: each block of every node array is read once, while it is in the
// cache, for both layers and for the walls whose corners lie in it.
// Into a block whose pages are in memory already (a reused one) the layers
// go with stores that bypass the cache, so its old contents are never read
// in. The reversed layers, and the corner indices the turned shell shifts,
// are gathered a block at a time first.
class ShellLayers
{
public:
    static constexpr int64_t kBlockNodes = 4096;
    static constexpr int64_t kStageNodes = kBlockNodes + 256;  // a block ends within one polygon past kBlockNodes

    ShellLayers(KSVGeometry& g, ksvmesh::PolygonArrays& polys, const ShellInputs& in)
        : m_in(in),
          m_n(g.numVert),
          m_numPoly(g.numPoly),
          m_numNodes(g.GetNumNodes()),
          m_counts(g.polyNumNodes),
          m_idx(g.polyVInd),
          m_nodeNrm(g.nodeNrm),
          m_nodeUvw(g.nodeUvw),
          m_nodeCol(g.nodeCol),
          m_outIdx(polys.indices),
          m_outNrm(polys.nrm),
          m_outUvw(polys.uvw),
          m_outCol(polys.col),
          m_wallStart(2 * m_numNodes),
          m_streamNrm(m_outNrm && ksvmem::Streamable(m_outNrm, 2 * m_numNodes * int64_t{sizeof(KSVVector3f)})),
          m_streamUvw(m_outUvw && ksvmem::Streamable(m_outUvw, 2 * m_numNodes * int64_t{sizeof(KSVVector3f)})),
          m_streamCol(m_outCol && ksvmem::Streamable(m_outCol, 2 * m_numNodes * int64_t{sizeof(KSVColor4f)})),
          m_stageNrm(g.memory, m_streamNrm ? kStageNodes : 0, false),
          m_stageUvw(g.memory, m_streamUvw ? kStageNodes : 0, false),
          m_stageCol(g.memory, m_streamCol ? kStageNodes : 0, false),
          m_streamIdx(ksvmem::Streamable(m_outIdx, 2 * m_numNodes * int64_t{sizeof(int)})),
          m_stageIdx(g.memory, m_streamIdx ? kStageNodes : 0, false),
          m_stagedIdx(m_streamIdx && m_stageIdx),
          m_copyNrm(m_streamNrm && m_stageNrm ? &ksvmem::StreamCopy : &CopyBytes),
          m_copyUvw(m_streamUvw && m_stageUvw ? &ksvmem::StreamCopy : &CopyBytes),
          m_copyCol(m_streamCol && m_stageCol ? &ksvmem::StreamCopy : &CopyBytes),
          wallUvw(g.memory, m_outUvw ? 2 * in.numWalls : 0, false),
          wallCol(g.memory, m_outCol ? 2 * in.numWalls : 0, false),
          tables((!m_outUvw || wallUvw) && (!m_outCol || wallCol))
    {
        std::memcpy(polys.counts, m_counts, static_cast<size_t>(m_numPoly));
        std::memcpy(polys.counts + m_numPoly, m_counts, static_cast<size_t>(m_numPoly));
    }

    // Every block of polygons, in order.
    void Run()
    {
        const unsigned char* const counts = m_counts;
        int64_t s0 = 0;
        for (int p0 = 0, p1 = 0; p0 < m_numPoly; p0 = p1) {
            int64_t len = 0;
            while (p1 < m_numPoly && len < kBlockNodes) len += counts[p1++];
            Block(p0, p1, s0, len);
            s0 += len;
        }
    }

private:
    using Copy = void (*)(void*, const void*, int64_t);

    // Polygons p0 .. p1 - 1, whose `len` nodes start at s0.
    void Block(int p0, int p1, int64_t s0, int64_t len)
    {
        // Plain: the base layer as it is, the copy reversed. Turned: the base
        // layer reversed, the copy as the base layer is.
        const bool inverted = m_in.inverted;
        const int64_t straight = inverted ? m_numNodes : 0;  // where the unreversed layer goes
        const int64_t back = inverted ? -m_numNodes : 0;  // from the copy's places to the reversed layer's
        const int64_t reversedAt = m_numNodes + back + s0;  // where the block's reversed layer goes
        BlockIndices(p0, p1, s0, len, straight, reversedAt);
        if (m_outNrm) BlockNormals(p0, p1, s0, len, straight, reversedAt);
        if (m_outUvw) {
            const int64_t bytes3 = len * static_cast<int64_t>(sizeof(KSVVector3f));
            const KSVVector3f* const nodeUvw = m_nodeUvw;
            m_copyUvw(m_outUvw + straight + s0, nodeUvw + s0, bytes3);
            KSVVector3f* const rev = m_copyUvw == &CopyBytes ? m_outUvw + reversedAt : m_stageUvw.get();
            const int64_t numNodes = m_numNodes;
            Reverse(p0, p1, s0, [&](int64_t d, int64_t s) { rev[d - numNodes - s0] = nodeUvw[s]; },
                    [&](int64_t s) { ReverseTriangles3(nodeUvw + s, rev + (s - s0), 0); });
            if (rev != m_outUvw + reversedAt) ksvmem::StreamCopy(m_outUvw + reversedAt, rev, bytes3);
        }
        if (m_outCol) {
            const int64_t bytes4 = len * static_cast<int64_t>(sizeof(KSVColor4f));
            const KSVColor4f* const nodeCol = m_nodeCol;
            m_copyCol(m_outCol + straight + s0, nodeCol + s0, bytes4);
            KSVColor4f* const rev = m_copyCol == &CopyBytes ? m_outCol + reversedAt : m_stageCol.get();
            const int64_t numNodes = m_numNodes;
            Reverse(p0, p1, s0, [&](int64_t d, int64_t s) { rev[d - numNodes - s0] = nodeCol[s]; },
                    [&](int64_t s) { ReverseTriangleColours(nodeCol + s, rev + (s - s0)); });
            if (rev != m_outCol + reversedAt) ksvmem::StreamCopy(m_outCol + reversedAt, rev, bytes4);
        }
        // The walls along this block's polygons: UVW and colour at b and a.
        auto take = [&](int64_t w) { TakeWall(w); };
        if (m_in.sides)
            m_in.sides->Scan(p0, p1, s0, take);
        else if (m_outUvw || m_outCol)
            for (; m_nextWall < m_in.numWalls && m_in.walls[m_in.byNode[m_nextWall]].na < s0 + len; ++m_nextWall)
                TakeWall(m_in.byNode[m_nextWall]);
    }

    // Node j of a block goes to node `last - j` of the copy, last being its
    // polygon's last node there. `run` takes the nodes of eight triangles
    // from `at` at once.
    template <class Put, class Run>
    void Reverse(int p0, int p1, int64_t s0, Put put, Run run) const
    {
        const unsigned char* const counts = m_counts;
        const int64_t numNodes = m_numNodes;
        int64_t at = s0;
        for (int p = p0; p < p1; ++p) {
            if (p1 - p >= kRunTriangles && ksvdyn::EightTriangles(counts + p)) {
                run(at);
                at += kRunNodes;
                p += kRunTriangles - 1;
                continue;
            }
            const int k = counts[p];
            if (k == 3) {
                put(numNodes + at, at + 2);
                put(numNodes + at + 1, at + 1);
                put(numNodes + at + 2, at);
            } else {
                for (int i = 0; i < k; ++i) put(numNodes + at + k - 1 - i, at + i);
            }
            at += k;
        }
    }

    void BlockIndices(int p0, int p1, int64_t s0, int64_t len, int64_t straight, int64_t reversedAt)
    {
        const int* const idx = m_idx;
        int* const outIdx = m_outIdx;
        const int64_t numNodes = m_numNodes;
        const int shiftStraight = m_in.inverted ? m_n : 0, shiftBack = m_in.inverted ? 0 : m_n;
        const int64_t bytesIdx = len * static_cast<int64_t>(sizeof(int));
        if (shiftStraight == 0) {
            (m_stagedIdx ? &ksvmem::StreamCopy : &CopyBytes)(outIdx + straight + s0, idx + s0, bytesIdx);
        } else {
            int* const to = m_stagedIdx ? m_stageIdx.get() : outIdx + straight + s0;
            for (int64_t i = 0; i < len; ++i) to[i] = idx[s0 + i] + shiftStraight;
            if (m_stagedIdx) ksvmem::StreamCopy(outIdx + straight + s0, to, bytesIdx);
        }
        int* const rev = m_stagedIdx ? m_stageIdx.get() : outIdx + reversedAt;
        Reverse(p0, p1, s0, [&](int64_t d, int64_t s) { rev[d - numNodes - s0] = idx[s] + shiftBack; },
                [&](int64_t s) { ReverseTriangleIndices(idx + s, rev + (s - s0), shiftBack); });
        if (m_stagedIdx) ksvmem::StreamCopy(outIdx + reversedAt, rev, bytesIdx);
    }

    // The node normals; with node counts each is added to its vertex's sum,
    // with zero marks each polygon with a zero one is marked.
    void BlockNormals(int p0, int p1, int64_t s0, int64_t len, int64_t straight, int64_t reversedAt)
    {
        // Local pointers: the byte stores below may alias anything.
        const unsigned char* const counts = m_counts;
        const int* const idx = m_idx;
        const KSVVector3f* const nodeNrm = m_nodeNrm;
        KSVVector3f* const outNrm = m_outNrm;
        KSVVector3f* const average = m_in.average;
        const int* const nodeCounts = m_in.nodeCounts;
        unsigned char* const zeroNormal = m_in.zeroNormal;
        const int64_t bytes3 = len * static_cast<int64_t>(sizeof(KSVVector3f));
        // Negated twice over in the turned shell: the unreversed layer has the same bits.
        m_copyNrm(outNrm + straight + s0, nodeNrm + s0, bytes3);
        KSVVector3f* const rev = m_copyNrm == &CopyBytes ? outNrm + reversedAt : m_stageNrm.get();
        // Node s's normal, negated to `to`, added to its vertex's sum (in
        // node order, as every average of node values at vertices adds
        // them); true when it is zero.
        auto take = [&](int64_t s, KSVVector3f* to) {
            const KSVVector3f m = nodeNrm[s];
            *to = -m;
            if (nodeCounts) average[idx[s]] = ksvdyn::NodeSum(average[idx[s]], m);
            return IsZero(m);
        };
        int64_t at = s0;
        for (int p = p0; p < p1; ++p) {
            KSVVector3f* const r = rev + (at - s0);  // the polygon's place in the reversed block
            if (p1 - p >= kRunTriangles && ksvdyn::EightTriangles(counts + p)) {
                const unsigned z = ReverseTriangles3(nodeNrm + at, r, 0x80000000u);
                if (zeroNormal)
                    for (int t = 0; t < kRunTriangles; ++t) zeroNormal[p + t] = (z >> t) & 1;
                if (nodeCounts)
                    for (int64_t s = at; s < at + kRunNodes; ++s)
                        average[idx[s]] = ksvdyn::NodeSum(average[idx[s]], nodeNrm[s]);
                at += kRunNodes;
                p += kRunTriangles - 1;
                continue;
            }
            const int k = counts[p];
            bool zero;
            if (k == 3) {
                const bool z0 = take(at, r + 2), z1 = take(at + 1, r + 1), z2 = take(at + 2, r);
                zero = z0 | z1 | z2;
            } else {
                zero = false;
                for (int i = 0; i < k; ++i) zero |= take(at + i, r + k - 1 - i);
            }
            if (zeroNormal) zeroNormal[p] = zero;
            at += k;
        }
        if (rev != outNrm + reversedAt) ksvmem::StreamCopy(outNrm + reversedAt, rev, bytes3);
    }

    void TakeWall(int64_t w)
    {
        const Wall& e = m_in.walls[w];
        if (tables) {
            if (m_outUvw) {
                wallUvw[2 * w] = m_nodeUvw[e.nb];
                wallUvw[2 * w + 1] = m_nodeUvw[e.na];
            }
            if (m_outCol) {
                wallCol[2 * w] = m_nodeCol[e.nb];
                wallCol[2 * w + 1] = m_nodeCol[e.na];
            }
            return;
        }
        const int64_t d = m_wallStart + 4 * w;
        if (m_outUvw) {
            m_outUvw[d] = m_outUvw[d + 3] = m_nodeUvw[e.nb];
            m_outUvw[d + 1] = m_outUvw[d + 2] = m_nodeUvw[e.na];
        }
        if (m_outCol) {
            m_outCol[d] = m_outCol[d + 3] = m_nodeCol[e.nb];
            m_outCol[d + 1] = m_outCol[d + 2] = m_nodeCol[e.na];
        }
    }

    const ShellInputs& m_in;
    const int m_n;
    const int m_numPoly;
    const int64_t m_numNodes;
    const unsigned char* const m_counts;
    const int* const m_idx;
    const KSVVector3f* const m_nodeNrm;
    const KSVVector3f* const m_nodeUvw;
    const KSVColor4f* const m_nodeCol;
    int* const m_outIdx;
    KSVVector3f* const m_outNrm;
    KSVVector3f* const m_outUvw;
    KSVColor4f* const m_outCol;
    const int64_t m_wallStart;
    const bool m_streamNrm, m_streamUvw, m_streamCol;
    TempArray<KSVVector3f> m_stageNrm;
    TempArray<KSVVector3f> m_stageUvw;
    TempArray<KSVColor4f> m_stageCol;
    const bool m_streamIdx;
    TempArray<int> m_stageIdx;
    const bool m_stagedIdx;
    const Copy m_copyNrm, m_copyUvw, m_copyCol;
    int64_t m_nextWall = 0;

public:
    // The walls' UVWs and colours at b and at a are taken in node order, while
    // each block of the node arrays is in the cache, into tables by wall
    // (small enough to stay in the cache), and go to the wall quads in wall
    // order with their corners: stored into the quads at once they would
    // touch the quads' lines in no order. Without room for the tables they
    // go to the quads at once.
    TempArray<KSVVector3f> wallUvw;
    TempArray<KSVColor4f> wallCol;
    const bool tables;
};

// Vertices: base layer i at offset B, copy layer n + i at offset A (the
// node normals' sums at each vertex made averages on the way). Into a reused
// block the two layers' positions go a block of vertices at a time through
// staging, and the other vertex arrays are copied, with stores that bypass
// the cache, as the node arrays.
void PlaceShellVertices(KSVGeometry& g, ksvmesh::VertexArrays& verts, const ShellInputs& in)
{
    const int n = g.numVert;
    const int64_t newVerts = 2 * static_cast<int64_t>(n);
    const float* userA = ksvmesh::UserFloatChunk(g, in.factorA);
    const float* userB = ksvmesh::UserFloatChunk(g, in.factorB);
    const KSVVector3f* pos = g.vertPos;
    const KSVVector3f* const nrm = in.nrm;
    const KSVVector3f* const average = in.average;
    const int* const nodeCounts = in.nodeCounts;
    const float* const scale = in.scale;
    const float offsetA = in.offsetA, offsetB = in.offsetB;
    const KSVVector3f up{0.0f, 1.0f, 0.0f};
    constexpr int kBlockVerts = 1024;
    const bool streamPos = ksvmem::Streamable(verts.pos, newVerts * static_cast<int64_t>(sizeof(KSVVector3f)));
    KSVVector3f stageB[kBlockVerts], stageA[kBlockVerts];
    for (int v0 = 0; v0 < n; v0 += kBlockVerts) {
        const int v1 = n - v0 < kBlockVerts ? n : v0 + kBlockVerts;
        KSVVector3f* const toB = streamPos ? stageB : verts.pos + v0;  // vertex v at v - v0
        KSVVector3f* const toA = streamPos ? stageA : verts.pos + n + v0;
        for (int v = v0; v < v1; ++v) {
            const KSVVector3f dir = !nodeCounts ? nrm[v]
                                    : nodeCounts[v] > 0
                                        ? ksvdyn::NodeScale(average[v], 1.0f / static_cast<float>(nodeCounts[v]))
                                        : up;
            const float s = scale ? scale[v] : 1.0f;
            const float fa = userA ? userA[v] : 1.0f;
            const float fb = userB ? userB[v] : 1.0f;
            toB[v - v0] = pos[v] + (offsetB * s * fb) * dir;
            toA[v - v0] = pos[v] + (offsetA * s * fa) * dir;
        }
        if (streamPos) {
            const int64_t bytes = static_cast<int64_t>(v1 - v0) * static_cast<int64_t>(sizeof(KSVVector3f));
            ksvmem::StreamCopy(verts.pos + v0, stageB, bytes);
            ksvmem::StreamCopy(verts.pos + n + v0, stageA, bytes);
        }
    }
    auto copyTwice = [&](auto* out, const auto* from) {
        if (!out) return;
        const int64_t bytes = static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(*from));
        auto copy = ksvmem::Streamable(out, 2 * bytes) ? &ksvmem::StreamCopy : &CopyBytes;
        copy(out, from, bytes);
        copy(out + n, from, bytes);
    };
    copyTwice(verts.mot, g.vertMot);
    copyTwice(verts.usrCol, g.vertUsrCol);
    for (int c = 0; c < 2; ++c) copyTwice(verts.usrVec[c], g.vertUsrVec[c]);
    for (int c = 0; c < 4; ++c) copyTwice(verts.usrFlt[c], g.vertUsrFlt[c]);
}

// Walls: one quad per border edge, running against the edge's polygon;
// their normals four at a time where they are wanted.
void BuildShellWalls(KSVGeometry& g, const ksvmesh::VertexArrays& verts, ksvmesh::PolygonArrays& polys,
                     const ShellLayers& layers, const ShellInputs& in)
{
    const int n = g.numVert;
    const int64_t numWalls = in.numWalls;
    const Wall* const walls = in.walls;
    const bool inverted = in.inverted;
    const unsigned char* const zeroNormal = in.zeroNormal;
    KSVVector3f* const outUvw = polys.uvw;
    KSVColor4f* const outCol = polys.col;
    const bool tables = layers.tables;
    int64_t dst = 2 * g.GetNumNodes();
    int64_t q = 2 * static_cast<int64_t>(g.numPoly);
    int quads[16];
    KSVVector3f normals[4];
    for (int64_t w = 0; w < numWalls; ++w) {
        const Wall& e = walls[w];
        polys.counts[q++] = 4;
        const int quad[4] = {e.b, e.a, e.a + n, e.b + n};
        for (int i = 0; i < 4; ++i) polys.indices[dst + i] = quad[inverted ? 3 - i : i];
        if (polys.nrm) {
            KSVVector3f wallNrm{0.0f, 0.0f, 0.0f};
            if (zeroNormal && (w & 3) == 0 && numWalls - w >= 4) {
                for (int t = 0; t < 4; ++t) {
                    const Wall& f = walls[w + t];
                    const int next[4] = {f.b, f.a, f.a + n, f.b + n};
                    std::memcpy(quads + 4 * t, next, sizeof(next));
                }
                QuadNormals4(quads, verts.pos, normals);
            }
            if (zeroNormal)
                wallNrm = numWalls - (w & ~int64_t(3)) >= 4 ? normals[w & 3]
                                                             : ksvdyn::PolygonNormalOf<4>(quad, 4, verts.pos);
            if (inverted) wallNrm = -wallNrm;
            for (int i = 0; i < 4; ++i) polys.nrm[dst + i] = wallNrm;
        }
        if (tables && outUvw) {
            outUvw[dst] = outUvw[dst + 3] = layers.wallUvw[2 * w];
            outUvw[dst + 1] = outUvw[dst + 2] = layers.wallUvw[2 * w + 1];
        }
        if (tables && outCol) {
            outCol[dst] = outCol[dst + 3] = layers.wallCol[2 * w];
            outCol[dst + 1] = outCol[dst + 2] = layers.wallCol[2 * w + 1];
        }
        dst += 4;
    }
}

}  // namespace

int ksvextrude::BuildShell(KSVGeometry& g, float offsetA, float offsetB, const float* scale, int factorA, int factorB,
                           const KSVVector3f* nrm, KSVVector3f* average, const int* nodeCounts, const Wall* walls,
                           const int64_t* byNode, WallSides* sides, int64_t numWalls, unsigned char* zeroNormal,
                           bool inverted)
{
    const ShellInputs in{offsetA, offsetB, scale, factorA, factorB, nrm, average,
                         nodeCounts, walls, byNode, sides, numWalls, zeroNormal, inverted};
    const int n = g.numVert;
    const int64_t numNodes = g.GetNumNodes();
    const int64_t newVerts = 2 * static_cast<int64_t>(n);
    const int64_t newPolys = 2 * static_cast<int64_t>(g.numPoly) + numWalls;
    const int64_t newNodes = 2 * numNodes + 4 * numWalls;
    if (newVerts > INT_MAX) return ksverr::kTooManyVertices;
    if (newPolys > INT_MAX) return ksverr::kMemory;

    ksvmesh::VertexArrays verts(g.memory);
    ksvmesh::PolygonArrays polys(g.memory);
    if (!verts.Allocate(g, newVerts) || !polys.Allocate(g, newPolys, newNodes)) return ksverr::kMemory;
    if (nodeCounts)
        for (int v = 0; v < n; ++v) average[v] = KSVVector3f{0.0f, 0.0f, 0.0f};

    ShellLayers layers(g, polys, in);
    layers.Run();
    if (sides && !sides->Complete()) return kWallsMissing;
    PlaceShellVertices(g, verts, in);
    BuildShellWalls(g, verts, polys, layers, in);

    g._DynClear(KSVGeometry::resetAll);
    verts.InstallInto(g, static_cast<int>(newVerts));
    polys.InstallInto(g, static_cast<int>(newPolys));
    return 0;
}
