// Splitting polygons of four or more corners into triangles, in place.
// Quads are cut along the diagonal through their larger angles, convex larger
// polygons into a fan from their first corner, non-convex ones by ear clipping
// guided by corner convexity. Node data travels with the corners.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "ksvlib/meshops/KSVMeshArrays.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "ksvlib/meshops/KSVRunMover.h"

namespace {

// A node flag record is four bytes: [1] convexity (bit 0), [2..3] the corner's
// cosine as a 16-bit float.
inline bool NodeConvex(const unsigned char* flags, int64_t node) { return (flags[node * 4 + 1] & 1) != 0; }

inline float NodeCosine(const unsigned char* flags, int64_t node)
{
    uint16_t bits;
    std::memcpy(&bits, flags + node * 4 + 2, 2);
    return KSVHalf::FromBits(bits).ToFloat();
}

// Grows with the interior angle: 0..2 for convex corners, 2..4 for reflex ones.
inline float PseudoAngle(const unsigned char* flags, int64_t node)
{
    const float c = NodeCosine(flags, node);
    return NodeConvex(flags, node) ? 1.0f - c : c + 3.0f;
}

// Destination of the rebuilt polygon arrays; one emitted triangle at a time.
struct TriangleWriter
{
    const KSVGeometry& src;
    unsigned char* counts;
    int* corners;
    KSVVector3f* nrm;
    KSVVector3f* uvw;
    KSVColor4f* col;
    int64_t poly = 0;
    int64_t node = 0;

    void Corner(int64_t from)
    {
        corners[node] = src.polyVInd[from];
        if (nrm) nrm[node] = src.nodeNrm[from];
        if (uvw) uvw[node] = src.nodeUvw[from];
        if (col) col[node] = src.nodeCol[from];
        ++node;
    }
    // Corners given relative to the source polygon's first node.
    void Triangle(int64_t base, int a, int b, int c)
    {
        counts[poly++] = 3;
        Corner(base + a);
        Corner(base + b);
        Corner(base + c);
    }
    void Copy(int64_t base, int k)
    {
        counts[poly++] = static_cast<unsigned char>(k);
        for (int i = 0; i < k; ++i) Corner(base + i);
    }
};

// Ear clipping of a non-convex polygon of k >= 5 corners. The working list
// holds corner numbers of the polygon; its convexity starts from the node
// flags (`flags`: the polygon's own, from its first corner) and is re-judged
// against the polygon normal as ears are cut off.
void ClipEars(TriangleWriter& out, int64_t base, int k, const unsigned char* flags, const KSVVector3f& n)
{
    int w[256];
    bool convex[256];
    for (int i = 0; i < k; ++i) {
        w[i] = i;
        convex[i] = NodeConvex(flags, i);
    }
    const KSVVector3f* pos = out.src.vertPos;
    const int* idx = out.src.polyVInd + base;
    auto judge = [&](int cur, int a) {
        const KSVVector3f& pc = pos[idx[w[cur]]];
        const KSVVector3f e1 = pos[idx[w[(cur + 1) % a]]] - pc;
        const KSVVector3f e0 = pos[idx[w[(cur - 1 + a) % a]]] - pc;
        convex[cur] = e1.Cross(e0).Dot(n) >= 0.0f;  // NaN is not convex
    };

    int a = k;
    while (a > 3) {
        int tip = -1;
        for (int j = a - 1; j >= 0 && tip < 0; --j)
            if (convex[j] && !convex[(j - 1 + a) % a] && !convex[(j + 1) % a]) tip = j;
        for (int j = a - 1; j >= 0 && tip < 0; --j)
            if (convex[j] && (!convex[(j - 1 + a) % a] || !convex[(j + 1) % a])) tip = j;
        if (tip < 0) tip = a - 1;

        out.Triangle(base, w[tip], w[(tip + 1) % a], w[(tip - 1 + a) % a]);
        for (int j = tip; j + 1 < a; ++j) {
            w[j] = w[j + 1];
            convex[j] = convex[j + 1];
        }
        --a;
        if (a > 3) {
            judge((tip - 1 + a) % a, a);
            judge(tip % a, a);
        }
    }
    out.Triangle(base, w[0], w[1], w[2]);
}

// The triangles of one polygon of k >= 4 corners starting at node `base`:
// `flags` are its node flags (from its first corner), `polyFlags` its polygon
// flags and normal() its normal, all as the cache holds them.
template <typename Normal>
void SplitPolygon(TriangleWriter& out, int64_t base, int k, const unsigned char* flags, unsigned char polyFlags,
                  Normal normal)
{
    if (k == 4) {
        bool cut02 = true;
        if (!(polyFlags & 1)) {
            const float m0 = PseudoAngle(flags, 0), m1 = PseudoAngle(flags, 1);
            const float m2 = PseudoAngle(flags, 2), m3 = PseudoAngle(flags, 3);
            cut02 = m0 + m2 >= m1 + m3;  // NaN takes the other diagonal
        }
        if (cut02) {
            out.Triangle(base, 0, 1, 2);
            out.Triangle(base, 0, 2, 3);
        } else {
            out.Triangle(base, 1, 2, 3);
            out.Triangle(base, 1, 3, 0);
        }
    } else if (polyFlags & 0x81) {
        // Convex, or illegal (its corner indices may point anywhere, so
        // no position is read for it).
        for (int i = 0; i < k - 2; ++i) out.Triangle(base, 0, i + 1, i + 2);
    } else {
        ClipEars(out, base, k, flags, normal());
    }
}

// The polygon's triangles with its node flags, polygon flags and normal
// worked out here, the very values the cache would hold: the few polygons
// split need not the whole mesh's.
void SplitPolygonOnItsOwn(TriangleWriter& out, int64_t base, int k)
{
    const KSVGeometry& g = out.src;
    const int* idx = g.polyVInd + base;
    unsigned char flags[4 * 255];
    KSVVector3f cross[255];
    ksvdyn::PolygonNodeFlags(idx, k, g.numVert, g.vertPos, cross, flags);
    // Legality is tested where the mesh counts illegal polygons; with none
    // counted none tests illegal either.
    unsigned char polyFlags = 0x01;
    if (ksvdyn::PolyIsIllegal(idx, k, g.numVert)) {
        polyFlags = 0x80;
    } else {
        for (int c = 0; c < k; ++c)
            if (!NodeConvex(flags, c)) {
                polyFlags = 0;
                break;
            }
    }
    SplitPolygon(out, base, k, flags, polyFlags, [&]() { return ksvdyn::PolygonNormal(idx, k, g.vertPos); });
}

// Polygons a block of the fast road covers, and where its input and output
// start; and the polygons it splits, and where their list starts.
struct Block
{
    int64_t srcNode = 0;
    int64_t outPoly = 0, outNode = 0;
    int64_t splits = 0;
};

// A polygon the fast road splits: its index, first corner and corner count.
struct SplitAt
{
    int poly;
    int64_t node;
    int k;
};

// Splitting among many (SplitAmongMany) takes at most this many polygons,
// adding at most this many corners (the runs' saved heads stay small).
constexpr int64_t kFewSplits = 4096;
constexpr int64_t kFewCorners = 4096;
// Whether the polygon is listed (no list: all are).
inline bool Listed(const unsigned char* cand, int p) { return !cand || cand[p]; }

}  // namespace

namespace {

// The listed polygons (null: all of them), or null with *all set; false on
// a refused allocation.
bool ListCandidates(KSVGeometry& g, const int* ids, int count, bool invert, unsigned char** cand)
{
    *cand = nullptr;
    if (!ids || count <= 0) return true;
    *cand = ksvmem::Alloc<unsigned char>(g.memory, g.numPoly);
    if (!*cand) return false;
    std::memset(*cand, invert ? 1 : 0, static_cast<size_t>(g.numPoly));
    for (int i = 0; i < count; ++i)
        if (ids[i] >= 0 && ids[i] < g.numPoly) (*cand)[ids[i]] = invert ? 0 : 1;
    return true;
}


// The few polygons `splits` (in polygon order) split among many: their
// triangles are written aside first, then the polygons between them move
// right by the triangles added before them, each array within its own block
// where that has room, and the triangles go into the gaps. The very arrays
// the rebuild writes. False when memory is short (the polygons are then as
// they were; the arrays may have grown).
bool SplitAmongMany(KSVGeometry& g, const SplitAt* splits, int64_t numSplits, int64_t outPolys, int64_t outNodes,
                    int team)
{
    const int64_t srcNodes = g.GetNumNodes();
    int64_t asidePolys = 0, asideNodes = 0;
    for (int64_t i = 0; i < numSplits; ++i) {
        asidePolys += splits[i].k - 2;
        asideNodes += 3 * (splits[i].k - 2);
    }
    using ksvdyn::TempArray;
    TempArray<unsigned char> tCounts(g.memory, asidePolys, false);
    TempArray<int> tIdx(g.memory, asideNodes, false);
    TempArray<KSVVector3f> tNrm(g.memory, g.nodeNrm ? asideNodes : 0, false);
    TempArray<KSVVector3f> tUvw(g.memory, g.nodeUvw ? asideNodes : 0, false);
    TempArray<KSVColor4f> tCol(g.memory, g.nodeCol ? asideNodes : 0, false);
    if (!tCounts || !tIdx || !tNrm || !tUvw || !tCol) return false;
    TriangleWriter aside{g,
                         tCounts.get(),
                         tIdx.get(),
                         g.nodeNrm ? tNrm.get() : nullptr,
                         g.nodeUvw ? tUvw.get() : nullptr,
                         g.nodeCol ? tCol.get() : nullptr};
    for (int64_t i = 0; i < numSplits; ++i) SplitPolygonOnItsOwn(aside, splits[i].node, splits[i].k);

    // The runs of polygons and of corners between the split ones.
    std::vector<ksvmesh::Run> polyRuns, nodeRuns;
    try {
        polyRuns.reserve(size_t(numSplits) + 1);
        nodeRuns.reserve(size_t(numSplits) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    int64_t poly = 0, node = 0, polyShift = 0, nodeShift = 0;
    for (int64_t i = 0; i <= numSplits; ++i) {
        const int64_t p = i < numSplits ? splits[i].poly : g.numPoly;
        const int64_t n = i < numSplits ? splits[i].node : srcNodes;
        polyRuns.push_back({poly, p - poly, polyShift});
        nodeRuns.push_back({node, n - node, nodeShift});
        if (i == numSplits) break;
        const int k = splits[i].k;
        poly = p + 1;
        node = n + k;
        polyShift += k - 3;
        nodeShift += 2 * k - 6;
    }
    ksvmesh::GrowingArray<unsigned char> counts(g.memory, g.polyNumNodes);
    if (!counts.Grow(outPolys)) return false;
    ksvmesh::RunMover<1> polyMover(g.memory, {counts.From()}, {counts.To()}, {1});
    ksvmesh::CornerArraysMover nodeMover(g);
    if (!nodeMover.Prepare(outNodes, nodeRuns) || !polyMover.Prepare(polyRuns)) return false;
    const int64_t polyPieces = polyMover.Pieces(), pieces = polyPieces + nodeMover.Pieces();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t j = 0; j < pieces; ++j) {
        if (j < polyPieces)
            polyMover.Move(j);
        else
            nodeMover.Move(j - polyPieces);
    }

    // The triangles into the gaps: each split polygon's go where its first
    // corner lands.
    int64_t fromPoly = 0, fromNode = 0;
    for (int64_t i = 0; i < numSplits; ++i) {
        const int64_t polys = splits[i].k - 2, nodes = 3 * polys;
        const int64_t toPoly = splits[i].poly + polyRuns[size_t(i)].shift;
        const int64_t toNode = splits[i].node + nodeRuns[size_t(i)].shift;
        std::memcpy(counts.Target() + toPoly, tCounts.get() + fromPoly, size_t(polys));
        nodeMover.Place(toNode, tIdx.get() + fromNode, g.nodeNrm ? tNrm.get() + fromNode : nullptr,
                        g.nodeUvw ? tUvw.get() + fromNode : nullptr, g.nodeCol ? tCol.get() + fromNode : nullptr, nodes);
        fromPoly += polys;
        fromNode += nodes;
    }
    counts.Install();
    nodeMover.Install();
    g.numPoly = static_cast<int>(outPolys);
    return true;
}

}  // namespace

// The general road: every polygon's node flags, polygon flags and normals
// from the cache, the polygons written out one by one on the calling thread.
int ksvops::TriangulateGeneral(KSVGeometry& g, const int* ids, int count, bool invert)
{
    if (!g.vertPos || g.numVert <= 0 || g.numPoly <= 0) return 0;
    if (g._DynGetNumPolyTwoMinus() != 0) return ksverr::kIllegalPolygons;
    if (g._DynGetNumPolyQuads() == 0 && g._DynGetNumPolyFivePlus() == 0) return 0;
    if (ids && count <= 0 && !invert) return 0;

    const int numPoly = g.numPoly;
    const unsigned char* const polyNumNodes = g.polyNumNodes;
    unsigned char* cand = nullptr;
    if (!ListCandidates(g, ids, count, invert, &cand)) {
        g._DynClear(-1);
        return ksverr::kMemory;
    }
    auto finish = [&](int code) {
        ksvmem::Free(g.memory, cand);
        g._DynClear(-1);
        return code;
    };

    int64_t outPolys = 0, outNodes = 0;
    for (int p = 0; p < numPoly; ++p) {
        const int k = polyNumNodes[p];
        if (Listed(cand, p) && k > 3) {
            outPolys += k - 2;
            outNodes += 3 * (k - 2);
        } else {
            outPolys += 1;
            outNodes += k;
        }
    }
    if (outPolys > INT_MAX) return finish(ksverr::kTooManyTriangles);

    ksvmesh::PolygonArrays rebuilt(g.memory);
    if (!rebuilt.Allocate(g, outPolys, outNodes)) return finish(ksverr::kMemory);

    const unsigned char* nodeFlags = g._DynGetPolyNodeFlags();
    if (!nodeFlags) return finish(ksverr::kDynPolyNodeFlags);
    const unsigned char* polyFlags = g._DynGetPolyFlags();
    if (!polyFlags) return finish(ksverr::kDynPolyFlags);
    const KSVVector3f* polyNrm = g._DynGetPolyNrm();
    if (!polyNrm) return finish(ksverr::kDynPolyNrm);

    TriangleWriter out{g, rebuilt.counts, rebuilt.indices, rebuilt.nrm, rebuilt.uvw, rebuilt.col};
    int64_t base = 0;
    for (int p = 0; p < numPoly; ++p) {
        const int k = polyNumNodes[p];
        if (!Listed(cand, p) || k < 4)
            out.Copy(base, k);
        else
            SplitPolygon(out, base, k, nodeFlags + 4 * base, polyFlags[p], [&]() { return polyNrm[p]; });
        base += k;
    }
    rebuilt.InstallInto(g, static_cast<int>(outPolys));
    return finish(0);
}

// The fast road: only the polygons split have their node flags, polygon flags
// and normal worked out (the cache would take them for the whole mesh), the
// polygons kept go over run by run in block copies, and on the team blocks
// of polygons are counted and written apart, each into its own place.
int KSVGeometry::Modify_Triangulate(const int* ids, int count, bool invert)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    if (_DynGetNumPolyTwoMinus() != 0) return ksverr::kIllegalPolygons;
    if (_DynGetNumPolyQuads() == 0 && _DynGetNumPolyFivePlus() == 0) return 0;
    if (ids && count <= 0 && !invert) return 0;
    if (_DynNumPolyUsable() < numPoly) return ksvops::TriangulateGeneral(*this, ids, count, invert);

    unsigned char* cand = nullptr;
    if (!ListCandidates(*this, ids, count, invert, &cand)) {
        _DynClear(-1);
        return ksverr::kMemory;
    }
    auto finish = [&](int code) {
        ksvmem::Free(memory, cand);
        _DynClear(-1);
        return code;
    };

    const int team = ksvthread::TeamFor(threading, numPoly);
    const int64_t length = team > 1 ? ksvthread::BlockLength(numPoly, team) : numPoly;
    const int64_t numBlocks = (numPoly + length - 1) / length;
    ksvdyn::TempArray<Block> blocks(memory, numBlocks + 1, false);
    if (!blocks) return finish(ksverr::kMemory);
    auto eachBlock = [&](auto fn) {
        if (team <= 1) {
            fn(int64_t(0));
            return;
        }
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (int64_t b = 0; b < numBlocks; ++b) fn(b);
    };
    const unsigned char* counts = polyNumNodes;
    // Per block: its input corners, output polygons and output corners, and
    // the polygons it splits.
    eachBlock([&](int64_t b) {
        const int end = static_cast<int>(std::min<int64_t>(numPoly, (b + 1) * length));
        int64_t src = 0, polys = 0, nodes = 0, splits = 0;
        for (int p = static_cast<int>(b * length); p < end; ++p) {
            const int k = counts[p];
            src += k;
            if (k > 3 && Listed(cand, p)) {
                polys += k - 2;
                nodes += 3 * (k - 2);
                ++splits;
            } else {
                polys += 1;
                nodes += k;
            }
        }
        blocks[b + 1] = {src, polys, nodes, splits};
    });
    blocks[0] = Block{};
    for (int64_t b = 0; b < numBlocks; ++b) {
        blocks[b + 1].srcNode += blocks[b].srcNode;
        blocks[b + 1].outPoly += blocks[b].outPoly;
        blocks[b + 1].outNode += blocks[b].outNode;
        blocks[b + 1].splits += blocks[b].splits;
    }
    const int64_t outPolys = blocks[numBlocks].outPoly, outNodes = blocks[numBlocks].outNode;
    if (outPolys > INT_MAX) return finish(ksverr::kTooManyTriangles);

    // A few polygons split among many: the others move over within the
    // arrays whose blocks have room, which then need no new pages.
    const int64_t numSplits = blocks[numBlocks].splits;
    if (numSplits <= kFewSplits && outNodes - blocks[numBlocks].srcNode <= kFewCorners) {
        ksvdyn::TempArray<SplitAt> splits(memory, numSplits, false);
        if (splits) {
            eachBlock([&](int64_t b) {
                const int end = static_cast<int>(std::min<int64_t>(numPoly, (b + 1) * length));
                int64_t base = blocks[b].srcNode, at = blocks[b].splits;
                for (int p = static_cast<int>(b * length); p < end; ++p) {
                    const int k = counts[p];
                    if (k > 3 && Listed(cand, p)) splits[at++] = {p, base, k};
                    base += k;
                }
            });
            // Only the split polygons' corners have new lists in the
            // adjacency: the others keep their neighbours, and every polygon
            // its place among the others.
            std::vector<int> corners;
            try {
                for (int64_t i = 0; i < numSplits && ksvdyn::KeepsAdjacency(*this); ++i)
                    corners.insert(corners.end(), polyVInd + splits[i].node, polyVInd + splits[i].node + splits[i].k);
            } catch (const std::bad_alloc&) {
                corners.clear();
            }
            ksvdyn::KeptAdjacency kept(*this);
            if (corners.empty() || numSplits == 0 || !ksvdyn::KeepsAdjacency(*this)) kept.Drop();
            if (SplitAmongMany(*this, splits.get(), numSplits, outPolys, outNodes, team)) {
                const int code = finish(0);
                kept.PutBack(corners.data(), static_cast<int64_t>(corners.size()));
                return code;
            }
            kept.PutBack(nullptr, 0);  // nothing split
        }
        counts = polyNumNodes;  // the arrays may have grown elsewhere
    }

    ksvmesh::PolygonArrays rebuilt(memory);
    if (!rebuilt.Allocate(*this, outPolys, outNodes)) return finish(ksverr::kMemory);

    eachBlock([&](int64_t b) {
        TriangleWriter out{*this, rebuilt.counts, rebuilt.indices, rebuilt.nrm, rebuilt.uvw, rebuilt.col};
        out.poly = blocks[b].outPoly;
        out.node = blocks[b].outNode;
        const int end = static_cast<int>(std::min<int64_t>(numPoly, (b + 1) * length));
        int64_t base = blocks[b].srcNode;
        int runStart = static_cast<int>(b * length);
        int64_t runBase = base;
        auto copyRun = [&](int upTo) {
            if (upTo <= runStart) return;
            std::memcpy(out.counts + out.poly, counts + runStart, static_cast<size_t>(upTo - runStart));
            rebuilt.CopyCorners(*this, out.node, runBase, base - runBase);
            out.poly += upTo - runStart;
            out.node += base - runBase;
        };
        for (int p = runStart; p < end; ++p) {
            const int k = counts[p];
            if (k > 3 && Listed(cand, p)) {
                copyRun(p);
                SplitPolygonOnItsOwn(out, base, k);
                runStart = p + 1;
                runBase = base + k;
            }
            base += k;
        }
        copyRun(end);
    });
    rebuilt.InstallInto(*this, static_cast<int>(outPolys));
    return finish(0);
}

int KSVGeometry::Modify_TriangulateFivePlus()
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    const int n = _DynGetNumPolyFivePlus();
    if (n <= 0) {
        // Still goes through the triangulation's own checks (illegal polygons first).
        const int none = 0;
        return Modify_Triangulate(&none, 0, false);
    }
    int* list = ksvmem::Alloc<int>(memory, n);
    if (!list) return ksverr::kMemory;
    int entries = 0;
    for (int p = 0; p < numPoly && entries < n; ++p)
        if (polyNumNodes[p] > 4) list[entries++] = p;
    const int rc = Modify_Triangulate(list, entries, false);
    ksvmem::Free(memory, list);
    return rc;
}

int KSVGeometry::Modify_TriangulateConcave()
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    const unsigned char* flags = _DynGetPolyFlags();
    if (!flags) return ksverr::kDynPolyFlags;
    int n = 0;
    for (int p = 0; p < numPoly; ++p)
        if (!(flags[p] & 1)) ++n;
    if (n == 0) return 0;
    int* list = ksvmem::Alloc<int>(memory, n);
    if (!list) return ksverr::kMemory;
    int entries = 0;
    for (int p = 0; p < numPoly; ++p)
        if (!(flags[p] & 1)) list[entries++] = p;
    const int rc = Modify_Triangulate(list, entries, false);
    ksvmem::Free(memory, list);
    return rc;
}
