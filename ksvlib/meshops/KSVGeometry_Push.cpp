// Moving a surface along its vertex normals: the push inflates or deflates it,
// the extrusion turns it into a closed shell of two layers joined by walls
// along its borders.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_EdgeCensus.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "ksvlib/meshops/KSVEdgeRun.h"
#include "ksvlib/meshops/KSVMeshArrays.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "ksvlib/meshops/KSVRelativeScale.h"

namespace {

using ksvdyn::TempArray;

void CopyBytes(void* dst, const void* src, int64_t n)
{
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
}

// Each vertex's average distance to its neighbours, smoothed over the mesh;
// `*scale` stays null when distances are absolute. With `room` of at least
// numVert floats (roomCount) it is taken there in one sweep over the
// adjacency, else (a team, whose cache takes the distances on all its
// threads, or a sweep without its working memory) in the cache. The count
// goes with the room because a block asked for with no floats is still a
// block: a room sized for one road must not reach the other.
int RelativeScale(KSVGeometry& g, unsigned char relative, int iterations, float* room, int64_t roomCount,
                  const float** scale)
{
    *scale = nullptr;
    if (!relative) return 0;
    if (room && roomCount >= g.numVert && ksvops::SmoothedNeighbourDistances(g, iterations, room)) {
        *scale = room;
        return 0;
    }
    float* dist = g._DynGetVertAvrgDistToAdjVert();
    if (!dist) return ksverr::kDynVertAvrgDist;
    if (iterations > 0) {
        const int rc = g.SmoothPerVertexData(1.0f, nullptr, iterations, dist, g.numVert, ksv_dataTypeFloat);
        if (rc != 0) return rc;
    }
    *scale = dist;
    return 0;
}

// True when the mesh's vertex loops run on the calling thread.
bool OneThread(const KSVGeometry& g) { return ksvthread::TeamFor(g.threading, g.numVert) <= 1; }

// Whether a vector is zero (each component +0 or -0), without a branch per
// component: the bits past the sign are all clear.
inline bool IsZero(const KSVVector3f& m)
{
    uint32_t x, y, z;
    std::memcpy(&x, &m.x, sizeof(x));
    std::memcpy(&y, &m.y, sizeof(y));
    std::memcpy(&z, &m.z, sizeof(z));
    return ((x | y | z) << 1) == 0;
}

// Runs of eight triangles (24 nodes) of the shell's reversed layer: each
// triangle's corners in reverse order. With SSE2 a node of three floats is
// read and written as four, the fourth belonging to the next node and
// overwritten by the next store; the run's last node is read and written as
// three, so nothing outside the run is touched.
constexpr int kRunTriangles = 8;
constexpr int kRunNodes = 3 * kRunTriangles;

// Node values of three floats reversed from `src` to `dst` (24 each), every
// bit pattern XORed with `flip` (the sign bit negates exactly as unary minus
// does, signed zeros and NaN payloads included; zero copies). Returns a bit
// per triangle that has a zero value (each component +0 or -0) before the
// flip, the lowest for the first triangle.
inline unsigned ReverseTriangles3(const KSVVector3f* src, KSVVector3f* dst, uint32_t flip)
{
    unsigned zero = 0;
#if defined(__SSE2__)
    const __m128i f = _mm_set1_epi32(static_cast<int>(flip));
    const __m128i none = _mm_setzero_si128();
    float* const out = &dst[0].x;
    auto isZero = [&](__m128i v) {  // the first three lanes past their sign bits
        return (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_slli_epi32(v, 1), none))) & 7) == 7;
    };
    for (int t = 0; t < kRunTriangles; ++t) {
        const float* in = &src[3 * t].x;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3));
        __m128i c;
        if (t + 1 < kRunTriangles) {
            c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 6));
        } else {
            c = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 6)),
                                   _mm_castps_si128(_mm_load_ss(in + 8)));
        }
        zero |= (unsigned(isZero(a)) | unsigned(isZero(b)) | unsigned(isZero(c))) << t;
        float* o = out + 9 * t;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_xor_si128(c, f));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3), _mm_xor_si128(b, f));
        const __m128i last = _mm_xor_si128(a, f);
        if (t + 1 < kRunTriangles) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 6), last);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), last);
            _mm_store_ss(o + 8, _mm_castsi128_ps(_mm_shuffle_epi32(last, 2)));
        }
    }
#else
    for (int t = 0; t < kRunTriangles; ++t)
        for (int j = 0; j < 3; ++j) {
            uint32_t w[3];
            std::memcpy(w, &src[3 * t + 2 - j], sizeof(w));
            if (((w[0] | w[1] | w[2]) << 1) == 0) zero |= 1u << t;
            for (uint32_t& x : w) x ^= flip;
            std::memcpy(&dst[3 * t + j], w, sizeof(w));
        }
#endif
    return zero;
}

// Corner indices of a run reversed from `src` to `dst`, `shift` added.
inline void ReverseTriangleIndices(const int* src, int* dst, int shift)
{
#if defined(__SSE2__)
    const __m128i s = _mm_set1_epi32(shift);
    for (int t = 0; t + 1 < kRunTriangles; ++t) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * t),
                         _mm_add_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(3, 0, 1, 2)), s));
    }
    const int t = kRunTriangles - 1;
#else
    for (int t = 0; t < kRunTriangles; ++t)
#endif
    {
        dst[3 * t] = src[3 * t + 2] + shift;
        dst[3 * t + 1] = src[3 * t + 1] + shift;
        dst[3 * t + 2] = src[3 * t] + shift;
    }
}

// Colours of a run reversed from `src` to `dst`.
inline void ReverseTriangleColours(const KSVColor4f* src, KSVColor4f* dst)
{
    for (int t = 0; t < 3 * kRunTriangles; t += 3) {
        dst[t] = src[t + 2];
        dst[t + 1] = src[t + 1];
        dst[t + 2] = src[t];
    }
}

// Normals of four quads (corners idx[0 .. 15], all vertices), each the same
// bits as PolygonNormalOf<4>(idx + 4 t, 4, pos). A quad whose first corner
// decides at once (no short side, the cosine clearly below 1) and whose
// corner crosses agree in sign along their dominant axis (no reflex corner
// to turn the normal over: nearly every wall) takes the very same
// operations four lanes wide; any other takes PolygonNormalOf<4> itself.
inline void QuadNormals4(const int* idx, const KSVVector3f* pos, KSVVector3f* out)
{
#if defined(__SSE2__)
    alignas(16) float c[4][3][4];  // [corner][axis][quad]
    ksvdyn::GatherCorners4<4>(idx, pos, c);
    // The cross at corner k, (next - P) x (prev - P) as CornerCross takes it,
    // and the two sides' vectors.
    struct Corner
    {
        __m128 ux, uy, uz, vx, vy, vz, nx, ny, nz;
    };
    auto corner = [&](int k) {
        const int prev = (k + 3) & 3, next = (k + 1) & 3;
        Corner r;
        const __m128 ax = _mm_load_ps(c[k][0]), ay = _mm_load_ps(c[k][1]), az = _mm_load_ps(c[k][2]);
        r.ux = _mm_sub_ps(_mm_load_ps(c[prev][0]), ax);
        r.uy = _mm_sub_ps(_mm_load_ps(c[prev][1]), ay);
        r.uz = _mm_sub_ps(_mm_load_ps(c[prev][2]), az);
        r.vx = _mm_sub_ps(_mm_load_ps(c[next][0]), ax);
        r.vy = _mm_sub_ps(_mm_load_ps(c[next][1]), ay);
        r.vz = _mm_sub_ps(_mm_load_ps(c[next][2]), az);
        r.nx = _mm_sub_ps(_mm_mul_ps(r.uz, r.vy), _mm_mul_ps(r.uy, r.vz));
        r.ny = _mm_sub_ps(_mm_mul_ps(r.ux, r.vz), _mm_mul_ps(r.uz, r.vx));
        r.nz = _mm_sub_ps(_mm_mul_ps(r.uy, r.vx), _mm_mul_ps(r.ux, r.vy));
        return r;
    };
    const Corner k0 = corner(0), k1 = corner(1), k2 = corner(2), k3 = corner(3);
    int clear = ksvdyn::CornersDecideAtOnce4(k0.ux, k0.uy, k0.uz, k0.vx, k0.vy, k0.vz);
    // CornerConvexity: the largest magnitudes of the crosses' components (a
    // NaN passed over), the dominant axis, and whether the crosses' signs
    // along it disagree.
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    auto largest = [&](__m128 a, __m128 b, __m128 c2, __m128 d) {
        __m128 m = _mm_setzero_ps();
        for (__m128 x : {a, b, c2, d}) m = _mm_max_ps(_mm_and_ps(x, absMask), m);  // x > m ? x : m
        return m;
    };
    const __m128 mx = largest(k0.nx, k1.nx, k2.nx, k3.nx);
    const __m128 my = largest(k0.ny, k1.ny, k2.ny, k3.ny);
    const __m128 mz = largest(k0.nz, k1.nz, k2.nz, k3.nz);
    const __m128 onZ = _mm_and_ps(_mm_cmpge_ps(mz, mx), _mm_cmpge_ps(mz, my));
    const __m128 onY = _mm_andnot_ps(onZ, _mm_and_ps(_mm_cmpge_ps(my, mx), _mm_cmpge_ps(my, mz)));
    const __m128 onX = _mm_andnot_ps(_mm_or_ps(onZ, onY), _mm_castsi128_ps(_mm_set1_epi32(-1)));
    auto along = [&](const Corner& k) {
        return _mm_or_ps(_mm_or_ps(_mm_and_ps(onZ, k.nz), _mm_and_ps(onY, k.ny)), _mm_and_ps(onX, k.nx));
    };
    const __m128 zero = _mm_setzero_ps();
    __m128 anyPositive = zero, anyNegative = zero;
    for (const Corner* k : {&k0, &k1, &k2, &k3}) {
        const __m128 sAxis = along(*k);
        anyPositive = _mm_or_ps(anyPositive, _mm_cmpgt_ps(sAxis, zero));
        anyNegative = _mm_or_ps(anyNegative, _mm_cmplt_ps(sAxis, zero));
    }
    clear &= ~_mm_movemask_ps(_mm_and_ps(anyPositive, anyNegative));
    // CornerCross at corner 0 and the division by its length.
    alignas(16) float r[3][4];
    ksvdyn::UnitCrosses4(k0.nx, k0.ny, k0.nz, r);
    for (int t = 0; t < 4; ++t)
        out[t] = (clear >> t) & 1 ? KSVVector3f{r[0][t], r[1][t], r[2][t]}
                                  : ksvdyn::PolygonNormalOf<4>(idx + 4 * t, 4, pos);
#else
    for (int t = 0; t < 4; ++t) out[t] = ksvdyn::PolygonNormalOf<4>(idx + 4 * t, 4, pos);
#endif
}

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
               const int64_t* byNode, WallSides* sides, int64_t numWalls, unsigned char* zeroNormal, bool inverted)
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

}  // namespace

int KSVGeometry::Modify_Push(float distance, unsigned char relative, int smoothIterations)
{
    if (!vertPos || distance == 0.0f || numVert <= 0 || numPoly <= 0) return 0;
    auto finish = [this](int code) {
        _DynClear(resetAll);
        return code;
    };
    const float* scale = nullptr;
    const int64_t roomCount = relative && OneThread(*this) ? numVert : 0;
    TempArray<float> room(memory, roomCount, false);
    const int rc = RelativeScale(*this, relative, smoothIterations, room.get(), roomCount, &scale);
    if (rc != 0) return finish(rc);
    const KSVVector3f* nrm = _DynGetVertNrm();
    if (!nrm) return finish(ksverr::kDynVertNrm);

    KSVVector3f* moved = ksvmem::Alloc<KSVVector3f>(memory, numVert);
    if (!moved) return finish(ksverr::kMemory);
    for (int v = 0; v < numVert; ++v) {
        const float d = scale ? distance * scale[v] : distance;
        moved[v] = vertPos[v] + d * nrm[v];
    }
    ksvmem::Free(memory, vertPos);
    vertPos = moved;
    return finish(0);
}

// The general road: walls from the mesh's edge tables, normals from the
// cache. It serves any mesh whose corners name vertices.
int ksvops::ExtrudeGeneral(KSVGeometry& g, float offsetA, float offsetB, unsigned char relative, int smoothIterations,
                           int factorA, int factorB)
{
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    auto finish = [&](int code) {
        g._DynClear(KSVGeometry::resetAll);
        return code;
    };
    // The copy layer's corners are offsets of the base layer's: they must name
    // real vertices.
    if (!ksvmesh::CornersValid(g)) return finish(ksverr::kCorruptPolygons);
    const float* scale = nullptr;
    int rc = RelativeScale(g, relative, smoothIterations, nullptr, 0, &scale);
    if (rc != 0) return finish(rc);

    const int numEdges = g._DynGetNumEdges();
    const KSVGeometry::m_struct_edge* edges = g._DynGetEdges();
    if (!edges && numEdges > 0) return finish(ksverr::kDynEdges);
    const int* edgePolyNum = g._DynGetEdgeAdjPolyNum();
    if (!edgePolyNum) return finish(ksverr::kDynEdgeAdjPolyNum);
    int* const* edgePolys = g._DynGetEdgeAdjPolyArr();
    if (!edgePolys) return finish(ksverr::kDynEdgeAdjPolyArr);
    const int* offsets = g._DynGetPolyVIndOffset();
    if (!offsets) return finish(ksverr::kDynPolyVIndOffset);
    const KSVVector3f* nrm = g._DynGetVertNrm();
    if (!nrm) return finish(ksverr::kDynVertNrm);

    int64_t numWalls = 0;
    for (int e = 0; e < numEdges; ++e) numWalls += edgePolyNum[e] == 1;
    TempArray<Wall> walls(g.memory, numWalls, false);
    if (!walls) return finish(ksverr::kMemory);
    int64_t w = 0;
    for (int e = 0; e < numEdges; ++e) {
        if (edgePolyNum[e] != 1) continue;
        const int p = edgePolys[e][0];
        const int k = g.polyNumNodes[p];
        const int* corners = g.polyVInd + offsets[p];
        int j = ksvmesh::EdgeStartCorner(corners, k, edges[e].v0, edges[e].v1);
        if (j < 0) j = 0;  // cannot happen: the edge was found on this polygon
        const int jn = j + 1 == k ? 0 : j + 1;
        const int64_t start = offsets[p];
        walls[w++] = {corners[j], corners[jn], start + j, start + jn};
    }
    TempArray<int64_t> byNode(g.memory, numWalls, false);
    if (!byNode) return finish(ksverr::kMemory);
    for (int64_t i = 0; i < numWalls; ++i) byNode[i] = i;
    std::sort(byNode.get(), byNode.get() + numWalls, [&](int64_t x, int64_t y) { return walls[x].na < walls[y].na; });
    rc = BuildShell(g, offsetA, offsetB, scale, factorA, factorB, nrm, nullptr, nullptr, walls.get(), byNode.get(),
                    nullptr, numWalls, nullptr, false);
    if (rc != 0) return finish(rc);

    // Walls come with zero node normals: they take their polygon's normal.
    g.SetIllegalPolygonNodeNormalsFromPolygonNormal();
    // The layer further along the normals always faces outward.
    if (offsetA > offsetB) g.Modify_InvertVertexIndicesOrderOfPolygons(true);
    return finish(0);
}

// The road for meshes whose polygons are all legal: the walls come from the
// census taken with the vertex adjacency (no edge table), the vertex normals
// are computed without the per-vertex polygon lists, and only the polygons
// that do have a zero node normal get their normal computed afterwards.
int KSVGeometry::Modify_Extrude(float offsetA, float offsetB, unsigned char relative, int smoothIterations,
                                int factorA, int factorB)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    auto general = [&]() {
        return ksvops::ExtrudeGeneral(*this, offsetA, offsetB, relative, smoothIterations, factorA, factorB);
    };
    ksvdyn::EdgeCensus census(memory, ksvdyn::kCensusBorder);
    census.wantCorners = true;  // for the vertex normals
    // Open surfaces of a reader's frames have their borders along holes and
    // rims: room for a border edge per four vertices takes most in one block.
    census.Reserve(numVert / 4);
    // On the calling thread the distances come with their smoothing in one
    // sweep after the census; on a team the census takes them.
    const bool sweep = relative && OneThread(*this);
    census.wantDistances = relative && !sweep;
    if (!_DynTakeEdgeCensus(census)) return general();

    // Everything the road needs besides the new arrays, before anything
    // changes; a refusal here hands the call to the general road.
    const int64_t numWalls = census.count;
    TempArray<Wall> walls(memory, numWalls, false);
    TempArray<KSVVector3f> nrm(memory, numVert, false);
    // With node UVWs or colours the walls' nodes are needed: the shell finds
    // them as it passes each block of polygons.
    const bool wantNodes = nodeUvw || nodeCol;
    // The marks of polygons with a zero node normal and the wall search's
    // border table share one block: each alone is often just below the size
    // from which blocks are kept for the next call, and would come in fresh
    // pages every time.
    const int64_t zeroBytes = nodeNrm ? numPoly : 0;
    const int64_t borderBytes = wantNodes && numWalls > 0 ? numVert : 0;
    TempArray<unsigned char> bytes(memory, zeroBytes + borderBytes, false);
    if (!walls || !nrm || !bytes) return general();
    unsigned char* const zeroNormal = bytes.get();
    WallSides sides(*this, census.edges, wantNodes ? numWalls : 0, walls.get(), bytes.get() + zeroBytes);
    if (wantNodes) {
        if (!sides.Prepare()) return general();
    } else {
        for (int64_t i = 0; i < numWalls; ++i) {
            const ksvdyn::CensusEdge& e = census.edges[i];
            // The way the edge's one side runs.
            walls[i] = {e.backward ? e.b : e.a, e.backward ? e.a : e.b, -1, -1};
        }
    }
    // With node normals the vertex normals are their averages, taken while the
    // shell copies them.
    if (!nodeNrm)
        ksvdyn::VertexNormalsFromPolygons(*this, numPoly, census.corners, false, nrm.get(), ksvdyn::NoPolygonVisit{});

    auto finish = [&](int code) {
        _DynClear(resetAll);
        return code;
    };
    const float* scale = nullptr;
    const int64_t roomCount = sweep ? numVert : 0;
    TempArray<float> room(memory, roomCount, false);
    int rc = RelativeScale(*this, relative, smoothIterations, room.get(), roomCount, &scale);
    if (rc != 0) return finish(rc);
    const int oldPolys = numPoly;
    // The layer further along the normals always faces outward: with A
    // beyond B the shell is built turned inside out.
    const bool inverted = offsetA > offsetB;
    rc = BuildShell(*this, offsetA, offsetB, scale, factorA, factorB, nrm.get(), nrm.get(),
                    nodeNrm ? census.corners : nullptr, walls.get(), nullptr, wantNodes ? &sides : nullptr,
                    numWalls, nodeNrm ? zeroNormal : nullptr, inverted);
    if (rc == kWallsMissing) {
        // Cannot happen with the census's legal polygons; the general road
        // starts afresh, the mesh being unchanged.
        _DynClear(resetAll);
        return general();
    }
    if (rc != 0) return finish(rc);

    // Zero node normals the layers carried over take their polygon's normal
    // (the walls have theirs already).
    if (nodeNrm) {
        // A turned polygon takes the negated normal of the polygon before
        // turning, whose corners are its own in reverse.
        auto fix = [&](int64_t start, int c) {
            KSVVector3f n;
            if (inverted) {
                int before[255];
                for (int k = 0; k < c; ++k) before[k] = polyVInd[start + c - 1 - k];
                n = -ksvdyn::PolygonNormal(before, c, vertPos);
            } else {
                n = ksvdyn::PolygonNormal(polyVInd + start, c, vertPos);
            }
            for (int k = 0; k < c; ++k) {
                KSVVector3f& m = nodeNrm[start + k];
                if (m.x == 0.0f && m.y == 0.0f && m.z == 0.0f) m = n;
            }
        };
        // The marks are 0 or 1.
        if (std::memchr(zeroNormal, 1, static_cast<size_t>(oldPolys))) {
            const int64_t layerNodes = (GetNumNodes() - 4 * numWalls) / 2;
            int64_t start = 0;
            for (int p = 0; p < oldPolys; ++p) {
                const int c = polyNumNodes[p];
                if (zeroNormal[p]) {
                    fix(start, c);               // the base layer's polygon
                    fix(layerNodes + start, c);  // and its copy, which has the same corners reversed
                }
                start += c;
            }
        }
    }
    return finish(0);
}
