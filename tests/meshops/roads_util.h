#pragma once
// Random meshes for comparing an operation's faster road with its general
// road: grids with holes, flipped and doubled polygons, fins on shared edges,
// mixed corner counts and, for the hostile kind, illegal polygons. Plus a deep
// copy of the static arrays and a bit-for-bit comparison.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

namespace roadsfix {

enum class Kind
{
    Clean,    // legal polygons; borders, holes, flips, non-manifold fins
    Hostile,  // the same plus illegal polygons (bad indices, repeats, < 3 corners)
};

struct Options
{
    bool nodeNormals = true;
    bool nodeUvws = true;
    bool nodeColors = true;
    bool vertexData = true;
    int maxSide = 9;  // of the grid, in cells
};

inline void RandomMesh(KSVGeometry& g, std::mt19937& rng, Kind kind, const Options& opt = {})
{
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    // Now and then a long strip (w = 1): vertices with hundreds of neighbours
    // come from the hub fan below.
    const bool strip = uni(0, 7) == 0;
    const int w = strip ? 1 : uni(2, opt.maxSide), h = strip ? uni(20, 60) : uni(2, opt.maxSide);
    std::vector<KSVVector3f> pos;
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x) pos.push_back({x + real(-0.3f, 0.3f), y + real(-0.3f, 0.3f), real(-0.5f, 0.5f)});
    const int extraVerts = uni(0, 3);  // used by no polygon, or by fins only
    for (int i = 0; i < extraVerts; ++i) pos.push_back({real(0, 8), real(0, 8), real(1, 2)});
    auto at = [&](int x, int y) { return y * (w + 1) + x; };

    std::vector<std::vector<int>> polys;
    // Closed solids of their own (islands), facing out or in, some inside others.
    const int solids = uni(0, 3);
    for (int i = 0; i < solids; ++i) {
        const int b = static_cast<int>(pos.size());
        const KSVVector3f o{real(0, 6), real(0, 6), real(-2, 2)};
        const float r = real(0.2f, 3.0f);
        const bool inward = uni(0, 1) == 1;
        std::vector<std::vector<int>> faces;
        if (uni(0, 1)) {
            for (int k = 0; k < 8; ++k)
                pos.push_back({o.x + (k & 1 ? r : 0), o.y + (k & 2 ? r : 0), o.z + (k & 4 ? r : 0)});
            faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
        } else {
            pos.push_back(o);
            pos.push_back({o.x + r, o.y, o.z});
            pos.push_back({o.x, o.y + r, o.z});
            pos.push_back({o.x, o.y, o.z + r});
            faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
        }
        for (auto& f : faces) {
            for (int& v : f) v += b;
            if (inward) std::vector<int>(f.rbegin(), f.rend()).swap(f);
            polys.push_back(f);
        }
    }
    const int numVert = static_cast<int>(pos.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = at(x, y), b = at(x + 1, y), c = at(x + 1, y + 1), d = at(x, y + 1);
            const int r = uni(0, 9);
            if (r == 0) continue;  // a hole
            std::vector<std::vector<int>> cell;
            if (r <= 2)
                cell = {{a, b, c, d}};
            else if (r <= 6)
                cell = {{a, b, c}, {a, c, d}};
            else
                cell = {{a, b, d}, {b, c, d}};
            for (auto& p : cell) {
                if (uni(0, 11) == 0) std::vector<int>(p.rbegin(), p.rend()).swap(p);  // flipped
                polys.push_back(p);
            }
        }
    // A hub fan: one vertex of the grid joined to every other grid vertex of
    // one column, its triangles partly doubled, partly flipped.
    if (strip || uni(0, 5) == 0) {
        const int hub = at(0, 0);
        for (int y = 1; y < h; ++y) {
            const int a = at(1, y), b = at(1, y + 1);
            const int r = uni(0, 5);
            polys.push_back(r == 0 ? std::vector<int>{hub, b, a} : std::vector<int>{hub, a, b});
            if (r == 1) polys.push_back({hub, a, b});
        }
    }
    // Fins on existing sides (three or more polygons on an edge), copies of
    // polygons (double edges) and reversed copies (edges used four times).
    const int extras = uni(0, 6);
    for (int i = 0; i < extras && !polys.empty(); ++i) {
        const std::vector<int> src = polys[uni(0, static_cast<int>(polys.size()) - 1)];
        const int k = uni(0, static_cast<int>(src.size()) - 1);
        const int a = src[k], b = src[(k + 1) % src.size()];
        int apex = uni(0, numVert - 1);
        if (apex == a || apex == b) apex = (std::max(a, b) + 1) % numVert;
        if (apex == a || apex == b) continue;
        switch (uni(0, 3)) {
        case 0: polys.push_back({a, b, apex}); break;
        case 1: polys.push_back({b, a, apex}); break;
        case 2: polys.push_back(src); break;
        default: polys.push_back(std::vector<int>(src.rbegin(), src.rend())); break;
        }
    }
    if (kind == Kind::Hostile) {
        const int bad = uni(1, 4);
        for (int i = 0; i < bad; ++i) {
            const int v = uni(0, numVert - 1), u = uni(0, numVert - 1);
            switch (uni(0, 5)) {
            case 0: polys.push_back({v, numVert + uni(0, 3), u}); break;
            case 1: polys.push_back({v, -1 - uni(0, 2), u}); break;
            case 2: polys.push_back({v, u, v}); break;
            case 3: polys.push_back({v}); break;
            case 4: polys.push_back({v, u}); break;
            default: polys.push_back({v, u, uni(0, numVert - 1), u}); break;
            }
        }
    }
    std::shuffle(polys.begin(), polys.end(), rng);
    std::vector<int> counts, idx;
    for (const auto& p : polys) {
        counts.push_back(static_cast<int>(p.size()));
        idx.insert(idx.end(), p.begin(), p.end());
    }
    ksvtest::SetMesh(g, pos, counts, idx);

    const int64_t n = static_cast<int64_t>(idx.size());
    auto vec = [&]() { return KSVVector3f{real(-1, 1), real(-1, 1), real(-1, 1)}; };
    if (opt.nodeNormals) {
        g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, n);
        for (int64_t k = 0; k < n; ++k) g.nodeNrm[k] = uni(0, 15) == 0 ? KSVVector3f{0, 0, 0} : vec();
    }
    if (opt.nodeUvws) {
        g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, n);
        for (int64_t k = 0; k < n; ++k) g.nodeUvw[k] = vec();
    }
    if (opt.nodeColors) {
        g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, n);
        for (int64_t k = 0; k < n; ++k) g.nodeCol[k] = {real(0, 1), real(0, 1), real(0, 1), real(0, 1)};
    }
    if (opt.vertexData) {
        g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, numVert);
        g.vertUsrFlt[1] = ksvmem::Alloc<float>(g.memory, numVert);
        for (int v = 0; v < numVert; ++v) {
            g.vertMot[v] = vec();
            g.vertUsrFlt[1][v] = real(0.5f, 2.0f);
        }
    }
}

// A mesh past the sizes from which the operations run their loops on a team
// (vertices, polygons and corners each above twice the team grain): a wavy
// grid of side x side cells with holes; quads, triangle pairs, hexagons and
// pentagons over two cells (a pentagon leaves a T-junction), concave octagons
// over three cells of a 2 x 2 block; some cells turned over, fins on sides
// (three polygons on an edge) and doubled polygons; every 40 cells a seam
// whose two sides have their own vertices a hair apart (for the border
// weld); small closed boxes below the grid, some inside out. Node normals
// (a few of them zero), UVWs and colours, motions and a user float are set.
// `hostile` adds unused vertices and illegal polygons (repeated corners,
// two corners).
inline void TeamMesh(KSVGeometry& g, int side, unsigned seed, bool hostile = false)
{
    std::mt19937 rng(seed);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    const int row = side + 1;
    std::vector<KSVVector3f> pos;
    for (int y = 0; y <= side; ++y)
        for (int x = 0; x <= side; ++x)
            pos.push_back({x + real(-0.2f, 0.2f), y + real(-0.2f, 0.2f),
                           0.8f * std::sin(0.31f * x) * std::cos(0.23f * y) + real(-0.15f, 0.15f)});
    // The right side of a seam column takes its own copies of the column's vertices.
    constexpr int kSeam = 40;
    std::vector<int> seamCopy(pos.size(), -1);
    for (int x = kSeam; x < side; x += kSeam)
        for (int y = 0; y <= side; ++y) {
            const int v = y * row + x;
            seamCopy[v] = static_cast<int>(pos.size());
            pos.push_back({pos[v].x + 2e-4f, pos[v].y, pos[v].z});
        }
    // Vertex (x, y) as seen from the cell whose left column is cx.
    auto at = [&](int x, int y, int cx) {
        const int v = y * row + x;
        return x % kSeam == 0 && cx == x && seamCopy[v] >= 0 ? seamCopy[v] : v;
    };
    std::vector<std::vector<int>> polys;
    std::vector<unsigned char> taken(static_cast<size_t>(side) * side, 0);
    auto take = [&](int x, int y) { taken[static_cast<size_t>(y) * side + x] = 1; };
    auto vacant = [&](int x, int y) {
        // Blocks do not cross a seam, so their inner vertices are one.
        return x < side && y < side && !taken[static_cast<size_t>(y) * side + x] && x % kSeam != 0;
    };
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            if (taken[static_cast<size_t>(y) * side + x]) continue;
            take(x, y);
            const int a = at(x, y, x), b = at(x + 1, y, x), c = at(x + 1, y + 1, x), d = at(x, y + 1, x);
            const int r = uni(0, 99);
            std::vector<std::vector<int>> cell;
            if (r < 6) continue;  // a hole
            if (r < 40) {
                cell = {{a, b, c, d}};
            } else if (r < 82) {
                cell = r & 1 ? std::vector<std::vector<int>>{{a, b, c}, {a, c, d}}
                             : std::vector<std::vector<int>>{{a, b, d}, {b, c, d}};
            } else if (r < 90 && vacant(x + 1, y)) {
                take(x + 1, y);
                const int e = at(x + 2, y, x), f = at(x + 2, y + 1, x);
                if (r < 86)
                    cell = {{a, b, e, f, c, d}};
                else
                    cell = {{a, b, e, f, d}};  // the top middle vertex left out
            } else if (vacant(x + 1, y) && vacant(x, y + 1) && vacant(x + 1, y + 1)) {
                take(x + 1, y);
                take(x, y + 1);
                take(x + 1, y + 1);
                // An L of three cells around the block's centre c, and the
                // fourth cell a quad.
                const int e = at(x + 2, y, x), f = at(x + 2, y + 1, x), h = at(x + 2, y + 2, x);
                const int i = at(x + 1, y + 2, x), j = at(x, y + 2, x);
                cell = {{a, b, e, f, c, i, j, d}, {c, f, h, i}};
            } else {
                cell = {{a, b, c, d}};
            }
            for (auto& p : cell) {
                if (uni(0, 39) == 0) std::vector<int>(p.rbegin(), p.rend()).swap(p);  // turned over
                polys.push_back(p);
            }
        }
    const int gridPolys = static_cast<int>(polys.size());
    // Fins: a triangle on a side of a polygon, to a new vertex above it; and
    // doubled polygons.
    for (int i = 0; i < gridPolys; i += 397) {
        const std::vector<int> src = polys[static_cast<size_t>(i)];
        const int k = uni(0, static_cast<int>(src.size()) - 1);
        const int a = src[k], b = src[(k + 1) % src.size()];
        if (uni(0, 2) == 0) {
            polys.push_back(src);
            continue;
        }
        const int apex = static_cast<int>(pos.size());
        pos.push_back((pos[a] + pos[b]) * 0.5f + KSVVector3f{0.0f, 0.0f, 0.7f});
        polys.push_back(uni(0, 1) ? std::vector<int>{a, b, apex} : std::vector<int>{b, a, apex});
    }
    // Closed boxes below the grid, facing out or in.
    for (int i = 0; i < side; ++i) {
        const int b = static_cast<int>(pos.size());
        const KSVVector3f o{real(0.0f, float(side)), real(0.0f, float(side)), real(-4.0f, -2.0f)};
        const float s = real(0.2f, 0.9f);
        for (int k = 0; k < 8; ++k)
            pos.push_back({o.x + (k & 1 ? s : 0), o.y + (k & 2 ? s : 0), o.z + (k & 4 ? s : 0)});
        std::vector<std::vector<int>> faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                               {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
        const bool inward = i % 5 == 4;
        for (auto& f : faces) {
            for (int& v : f) v += b;
            if (inward) std::vector<int>(f.rbegin(), f.rend()).swap(f);
            polys.push_back(f);
        }
    }
    const int numVert = static_cast<int>(pos.size());
    if (hostile) {
        for (int i = 0; i < 64; ++i) pos.push_back({real(0.0f, float(side)), real(0.0f, float(side)), 5.0f});
        for (int i = 0; i < 256; ++i) {
            const int v = uni(0, numVert - 1), u = uni(0, numVert - 1);
            // Corners that name no vertex would have the mesh refused as
            // corrupt; these name real ones.
            switch (i % 3) {
            case 0: polys.push_back({v, u, v}); break;
            case 1: polys.push_back({v, u}); break;
            default: polys.push_back({v, u, uni(0, numVert - 1), u}); break;
            }
        }
    }
    std::vector<int> counts, idx;
    for (const auto& p : polys) {
        counts.push_back(static_cast<int>(p.size()));
        idx.insert(idx.end(), p.begin(), p.end());
    }
    ksvtest::SetMesh(g, pos, counts, idx);

    const int64_t n = static_cast<int64_t>(idx.size());
    const int verts = static_cast<int>(pos.size());
    g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, n);
    g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, n);
    g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, n);
    for (int64_t k = 0; k < n; ++k) {
        KSVVector3f m{0.3f * real(-1, 1), 0.3f * real(-1, 1), 1.0f};
        g.nodeNrm[k] = uni(0, 63) == 0 ? KSVVector3f{0, 0, 0} : m * (1.0f / m.Length());
        g.nodeUvw[k] = {real(0, 1), real(0, 1), real(0, 1)};
        g.nodeCol[k] = {real(0, 1), real(0, 1), real(0, 1), 1.0f};
    }
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, verts);
    g.vertUsrFlt[1] = ksvmem::Alloc<float>(g.memory, verts);
    for (int v = 0; v < verts; ++v) {
        g.vertMot[v] = {real(-1, 1), real(-1, 1), real(-1, 1)};
        g.vertUsrFlt[1][v] = real(0.5f, 2.0f);
    }
}

template <typename T>
inline T* Dup(KSVMemory& rec, const T* src, int64_t n)
{
    if (!src) return nullptr;
    T* p = ksvmem::Alloc<T>(rec, n);
    if (n > 0) std::memcpy(p, src, static_cast<size_t>(n) * sizeof(T));
    return p;
}

// A deep copy of the static arrays; the cache of the copy starts empty.
inline void CopyMesh(const KSVGeometry& s, KSVGeometry& d)
{
    d.Clear();
    const int64_t v = s.numVert, n = s.GetNumNodes();
    d.numVert = s.numVert;
    d.vertPos = Dup(d.memory, s.vertPos, v);
    d.vertMot = Dup(d.memory, s.vertMot, v);
    d.vertUsrCol = Dup(d.memory, s.vertUsrCol, v);
    for (int i = 0; i < 2; ++i) d.vertUsrVec[i] = Dup(d.memory, s.vertUsrVec[i], v);
    for (int i = 0; i < 4; ++i) d.vertUsrFlt[i] = Dup(d.memory, s.vertUsrFlt[i], v);
    d.numPoly = s.numPoly;
    d.polyNumNodes = Dup(d.memory, s.polyNumNodes, s.numPoly);
    d.polyVInd = Dup(d.memory, s.polyVInd, n);
    d.nodeNrm = Dup(d.memory, s.nodeNrm, n);
    d.nodeUvw = Dup(d.memory, s.nodeUvw, n);
    d.nodeCol = Dup(d.memory, s.nodeCol, n);
    d.threading = s.threading;
}

template <typename T>
inline bool SameBits(const T* a, const T* b, int64_t n)
{
    if (!a || !b) return a == b;
    return n <= 0 || std::memcmp(a, b, static_cast<size_t>(n) * sizeof(T)) == 0;
}

// Equal bit for bit, except that a NaN matches any NaN: for values worked
// out from two or more NaNs, where which payload and sign come out follows
// the operand order the compiler picks for a sum, not the code.
inline bool SameBitsAnyNaN(const KSVVector3f* a, const KSVVector3f* b, int64_t n)
{
    if (!a || !b) return a == b;
    auto same = [](float x, float y) {
        return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof(x)) == 0;
    };
    for (int64_t i = 0; i < n; ++i)
        if (!same(a[i].x, b[i].x) || !same(a[i].y, b[i].y) || !same(a[i].z, b[i].z)) return false;
    return true;
}

// Which NaNs Difference tells apart in positions and node normals.
enum class WorkedNaNs { Bits, Any };

// Empty when the static arrays of both meshes are equal bit for bit, else
// the name of the first array that differs.
inline std::string Difference(const KSVGeometry& a, const KSVGeometry& b, WorkedNaNs nans = WorkedNaNs::Bits)
{
    if (a.numVert != b.numVert) return "vertex count";
    if (a.numPoly != b.numPoly) return "polygon count";
    const int64_t v = a.numVert, n = a.GetNumNodes();
    if (n != b.GetNumNodes()) return "node count";
    const bool anyNaN = nans == WorkedNaNs::Any;
    if (anyNaN ? !SameBitsAnyNaN(a.vertPos, b.vertPos, v) : !SameBits(a.vertPos, b.vertPos, v)) return "positions";
    if (!SameBits(a.vertMot, b.vertMot, v)) return "motions";
    if (!SameBits(a.vertUsrCol, b.vertUsrCol, v)) return "user colours";
    for (int i = 0; i < 2; ++i)
        if (!SameBits(a.vertUsrVec[i], b.vertUsrVec[i], v)) return "user vectors";
    for (int i = 0; i < 4; ++i)
        if (!SameBits(a.vertUsrFlt[i], b.vertUsrFlt[i], v)) return "user floats";
    if (!SameBits(a.polyNumNodes, b.polyNumNodes, a.numPoly)) return "corner counts";
    if (!SameBits(a.polyVInd, b.polyVInd, n)) return "corner indices";
    if (anyNaN ? !SameBitsAnyNaN(a.nodeNrm, b.nodeNrm, n) : !SameBits(a.nodeNrm, b.nodeNrm, n)) return "node normals";
    if (!SameBits(a.nodeUvw, b.nodeUvw, n)) return "node UVWs";
    if (!SameBits(a.nodeCol, b.nodeCol, n)) return "node colours";
    return "";
}

// Runs `fast` and `general` on copies of many random meshes of each kind and
// expects the same code and the same mesh every time.
template <typename Fast, typename General>
void ExpectSameRoads(Fast fast, General general, int meshes = 300, const Options& opt = {})
{
    std::mt19937 rng(20240917u);
    for (int i = 0; i < meshes; ++i) {
        const Kind kind = i % 4 == 3 ? Kind::Hostile : Kind::Clean;
        KSVGeometry source, a, b;
        RandomMesh(source, rng, kind, opt);
        CopyMesh(source, a);
        CopyMesh(source, b);
        const int ra = fast(a);
        const int rb = general(b);
        ASSERT_EQ(ra, rb) << "mesh " << i;
        ASSERT_EQ(Difference(a, b), "") << "mesh " << i;
    }
}

// Under memory limits raised in steps from the mesh's own use, the faster
// road either answers as the general road does without a limit (same code,
// same mesh) or fails and leaves the mesh exactly as it was.
template <typename Fast, typename General>
void ExpectSameUnderLimits(Fast fast, General general, int meshes = 8, const Options& opt = {})
{
    std::mt19937 rng(77u);
    for (int i = 0; i < meshes; ++i) {
        KSVGeometry source, want;
        RandomMesh(source, rng, Kind::Clean, opt);
        CopyMesh(source, want);
        const int wantCode = general(want);
        bool answered = false;
        for (int64_t extra = 0; extra < (int64_t{1} << 22) && !answered; extra += 256) {
            KSVGeometry a;
            CopyMesh(source, a);
            a.memory.limitOn = 1;
            a.memory.limitBytes = a.memory.currentBytes + extra;
            const int rc = fast(a);
            a.memory.limitOn = 0;
            if (rc == wantCode) {
                ASSERT_EQ(Difference(a, want), "") << "mesh " << i << ", limit +" << extra;
                answered = true;
            } else {
                ASSERT_EQ(Difference(a, source), "") << "mesh " << i << ", code " << rc << ", limit +" << extra;
            }
        }
        EXPECT_TRUE(answered) << "mesh " << i;
    }
}

}  // namespace roadsfix
