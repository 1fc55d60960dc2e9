#pragma once
// Internal: the count-then-fill frame of the mesh generators. A generator runs
// one walk twice. The counting walk only takes blocks of vertices, polygons
// and corners, which adds them up in 64 bits; the arrays are then allocated
// once at those totals; the filling walk takes the same blocks again and
// writes into them. Every block of the filling walk is checked against the
// totals, so a walk that disagrees with its count fails instead of writing
// past an array.
#include <climits>
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvmesh {

class MeshBuilder
{
public:
    // The optional arrays a generator fills besides positions and polygons.
    enum Extras : unsigned
    {
        kMotions = 1,      // per vertex
        kNodeNormals = 2,  // per corner
        kNodeUVWs = 4,
        kNodeColors = 8
    };

    // `g` must be cleared; the builder starts counting.
    explicit MeshBuilder(KSVGeometry& g) : m_g(g) {}

    bool Filling() const { return m_filling; }

    // Takes the next block of nv vertices, np polygons and nc corners; its
    // first vertex, polygon and corner are then in v, p and k. Counting: false
    // once the totals pass what a mesh can hold. Filling: false when the block
    // passes the counted totals.
    bool Take(int64_t nv, int64_t np, int64_t nc)
    {
        v = m_next[0];
        p = m_next[1];
        k = m_next[2];
        m_next[0] += nv;
        m_next[1] += np;
        m_next[2] += nc;
        if (m_filling) return m_next[0] <= m_total[0] && m_next[1] <= m_total[1] && m_next[2] <= m_total[2];
        return m_next[0] <= INT_MAX && m_next[1] <= INT_MAX && m_next[2] <= INT_MAX;
    }

    // The code a failed Take stands for: too large a mesh while counting, a
    // walk that disagrees with its count while filling.
    int TakeFailure() const { return m_filling ? ksverr::kUnknown : ksverr::kMemory; }

    // Ends the counting walk: allocates the arrays at the counted totals
    // (positions, corner counts, corner indices and the extras asked for) and
    // sets the mesh's counts. 0, or 10 with the mesh cleared.
    int StartFilling(unsigned extras)
    {
        for (int i = 0; i < 3; ++i) {
            m_total[i] = m_next[i];
            m_next[i] = 0;
        }
        m_filling = true;
        KSVMemory& rec = m_g.memory;
        const int64_t nv = m_total[0], np = m_total[1], nc = m_total[2];
        bool ok = (m_g.vertPos = ksvmem::Alloc<KSVVector3f>(rec, nv)) != nullptr &&
                  (m_g.polyNumNodes = ksvmem::Alloc<unsigned char>(rec, np)) != nullptr &&
                  (m_g.polyVInd = ksvmem::Alloc<int>(rec, nc)) != nullptr;
        if (ok && (extras & kMotions)) ok = (m_g.vertMot = ksvmem::Alloc<KSVVector3f>(rec, nv)) != nullptr;
        if (ok && (extras & kNodeNormals)) ok = (m_g.nodeNrm = ksvmem::Alloc<KSVVector3f>(rec, nc)) != nullptr;
        if (ok && (extras & kNodeUVWs)) ok = (m_g.nodeUvw = ksvmem::Alloc<KSVVector3f>(rec, nc)) != nullptr;
        if (ok && (extras & kNodeColors)) ok = (m_g.nodeCol = ksvmem::Alloc<KSVColor4f>(rec, nc)) != nullptr;
        if (!ok) {
            m_g.Clear();
            return ksverr::kMemory;
        }
        m_g.numVert = static_cast<int>(nv);
        m_g.numPoly = static_cast<int>(np);
        return 0;
    }

    static unsigned ExtrasOf(bool motions, bool nodeNormals, bool nodeUVWs, bool nodeColors)
    {
        return (motions ? kMotions : 0u) | (nodeNormals ? kNodeNormals : 0u) | (nodeUVWs ? kNodeUVWs : 0u) |
               (nodeColors ? kNodeColors : 0u);
    }

    // The whole frame: walk() (returning 0 or a code) counts, the arrays are
    // allocated, walk() fills. 0 (a count of no vertex leaves the mesh empty)
    // or the first failure's code, with the mesh cleared.
    template <typename Walk>
    int Build(unsigned extras, Walk walk)
    {
        int code = walk();
        if (code == 0 && m_next[0] == 0) return 0;
        if (code == 0) code = StartFilling(extras);
        if (code == 0) code = walk();
        if (code == 0 && !Complete()) code = ksverr::kUnknown;
        if (code != 0) m_g.Clear();
        return code;
    }

    // True when the filling walk took exactly what was counted.
    bool Complete() const
    {
        return m_filling && m_next[0] == m_total[0] && m_next[1] == m_total[1] && m_next[2] == m_total[2];
    }

    int64_t v = 0, p = 0, k = 0;

private:
    KSVGeometry& m_g;
    bool m_filling = false;
    int64_t m_next[3] = {0, 0, 0};
    int64_t m_total[3] = {0, 0, 0};
};

// False when a selection (one byte per element, null = all) leaves out all
// of the first `count` elements.
inline bool AnySelected(const char* selection, int count)
{
    if (!selection) return true;
    for (int i = 0; i < count; ++i)
        if (selection[i] != 0) return true;
    return false;
}

// The box: vertex i takes x, y and z from the second corner where bits 0, 1
// and 2 of i are set; six quads in this order, facing -z, +z, -x, +x, -y, +y
// when the first corner is the minimum.
constexpr int kBoxQuads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}};

// Unit circles of 3 to 255 points, each computed on its first use and kept
// for the generator's call. Point j of n lies at the angle j * 2pi/n, the
// angle summed step by step in float.
class UnitCircles
{
public:
    explicit UnitCircles(KSVMemory& rec) : m_rec(rec) {}
    ~UnitCircles() { ksvmem::Free(m_rec, m_block); }
    UnitCircles(const UnitCircles&) = delete;
    UnitCircles& operator=(const UnitCircles&) = delete;

    // sin and cos of the n angles as pairs (sin at [2j], cos at [2j + 1]);
    // null for n outside 3..255 or when the table cannot be had.
    const float* Get(int n)
    {
        if (n < 3 || n > 255) return nullptr;
        if (!m_block && !(m_block = ksvmem::Alloc<float>(m_rec, 2 * Offset(256)))) return nullptr;
        float* c = m_block + 2 * Offset(n);
        if (!m_done[n]) {
            const float step = 6.2831855f / static_cast<float>(n);
            float a = 0.0f;
            for (int j = 0; j < n; ++j, a += step) {
                c[2 * j] = std::sin(a);
                c[2 * j + 1] = std::cos(a);
            }
            m_done[n] = true;
        }
        return c;
    }

private:
    // Points of all circles of 3 to n - 1 points.
    static int64_t Offset(int n) { return int64_t(n) * (n - 1) / 2 - 3; }

    KSVMemory& m_rec;
    float* m_block = nullptr;
    bool m_done[256] = {};
};

// x brought to the nearest integer (halves away from zero, in double), then
// into lo..hi; NaN counts as 0. No conversion of an out-of-range value.
inline int64_t NearestClamped(double x, int64_t lo, int64_t hi)
{
    if (!(x == x)) x = 0.0;
    const double r = std::round(x);
    if (r <= static_cast<double>(lo)) return lo;
    if (r >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(r);
}

}  // namespace ksvmesh
