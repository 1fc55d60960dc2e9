// Splitting polygons of four or more corners into triangles, in place.
// Quads are cut along the diagonal through their larger angles, convex larger
// polygons into a fan from their first corner, non-convex ones by ear clipping
// guided by corner convexity. Node data travels with the corners.
#include <climits>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVMeshArrays.h"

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
// flags and is re-judged against the polygon normal as ears are cut off.
void ClipEars(TriangleWriter& out, int64_t base, int k, const unsigned char* nodeFlags, const KSVVector3f& n)
{
    int w[256];
    bool convex[256];
    for (int i = 0; i < k; ++i) {
        w[i] = i;
        convex[i] = NodeConvex(nodeFlags, base + i);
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

}  // namespace

int KSVGeometry::Modify_Triangulate(const int* ids, int count, bool invert)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    if (_DynGetNumPolyTwoMinus() != 0) return ksverr::kIllegalPolygons;
    if (_DynGetNumPolyQuads() == 0 && _DynGetNumPolyFivePlus() == 0) return 0;
    if (ids && count <= 0 && !invert) return 0;

    unsigned char* cand = ksvmem::Alloc<unsigned char>(memory, numPoly);
    if (!cand) {
        _DynClear(-1);
        return ksverr::kMemory;
    }
    if (!ids || count <= 0) {
        std::memset(cand, 1, static_cast<size_t>(numPoly));
    } else {
        std::memset(cand, invert ? 1 : 0, static_cast<size_t>(numPoly));
        for (int i = 0; i < count; ++i)
            if (ids[i] >= 0 && ids[i] < numPoly) cand[ids[i]] = invert ? 0 : 1;
    }

    int64_t outPolys = 0, outNodes = 0;
    for (int p = 0; p < numPoly; ++p) {
        const int k = polyNumNodes[p];
        if (cand[p] && k > 3) {
            outPolys += k - 2;
            outNodes += 3 * (k - 2);
        } else {
            outPolys += 1;
            outNodes += k;
        }
    }
    if (outPolys > INT_MAX) {
        ksvmem::Free(memory, cand);
        _DynClear(-1);
        return ksverr::kTooManyTriangles;
    }

    ksvmesh::PolygonArrays rebuilt(memory);
    auto fail = [&](int code) {
        ksvmem::Free(memory, cand);
        _DynClear(-1);
        return code;
    };
    if (!rebuilt.Allocate(*this, outPolys, outNodes)) return fail(ksverr::kMemory);

    const unsigned char* nodeFlags = _DynGetPolyNodeFlags();
    if (!nodeFlags) return fail(ksverr::kDynPolyNodeFlags);
    const unsigned char* polyFlags = _DynGetPolyFlags();
    if (!polyFlags) return fail(ksverr::kDynPolyFlags);
    const KSVVector3f* polyNrm = _DynGetPolyNrm();
    if (!polyNrm) return fail(ksverr::kDynPolyNrm);

    TriangleWriter out{*this, rebuilt.counts, rebuilt.indices, rebuilt.nrm, rebuilt.uvw, rebuilt.col};
    int64_t base = 0;
    for (int p = 0; p < numPoly; ++p) {
        const int k = polyNumNodes[p];
        if (!cand[p] || k < 4) {
            out.Copy(base, k);
        } else if (k == 4) {
            bool cut02 = true;
            if (!(polyFlags[p] & 1)) {
                const float m0 = PseudoAngle(nodeFlags, base), m1 = PseudoAngle(nodeFlags, base + 1);
                const float m2 = PseudoAngle(nodeFlags, base + 2), m3 = PseudoAngle(nodeFlags, base + 3);
                cut02 = m0 + m2 >= m1 + m3;  // NaN takes the other diagonal
            }
            if (cut02) {
                out.Triangle(base, 0, 1, 2);
                out.Triangle(base, 0, 2, 3);
            } else {
                out.Triangle(base, 1, 2, 3);
                out.Triangle(base, 1, 3, 0);
            }
        } else if (polyFlags[p] & 0x81) {
            // Convex, or illegal (its corner indices may point anywhere, so
            // no position is read for it).
            for (int i = 0; i < k - 2; ++i) out.Triangle(base, 0, i + 1, i + 2);
        } else {
            ClipEars(out, base, k, nodeFlags, polyNrm[p]);
        }
        base += k;
    }

    rebuilt.InstallInto(*this, static_cast<int>(outPolys));

    ksvmem::Free(memory, cand);
    _DynClear(-1);
    return 0;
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
