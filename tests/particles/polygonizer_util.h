#pragma once
// Small particle sets and a log recorder for the polygonizer tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_inputs.h"

namespace polytest {

// n points uniformly inside a ball.
inline std::vector<KSVVector3f> Ball(int n, float radius, const KSVVector3f& centre = {0, 0, 0}, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<KSVVector3f> out;
    while (static_cast<int>(out.size()) < n) {
        const KSVVector3f v{u(rng), u(rng), u(rng)};
        if (v.LengthSquared() <= 1.0f) out.push_back(centre + radius * v);
    }
    return out;
}

// Positions with one value for everything else.
struct Cloud : OneValue
{
    std::vector<KSVVector3f> pos;

    void Attach(KSVPolygonizer& p) const { OneValue::Attach(p, pos.data(), static_cast<int32_t>(pos.size())); }
};

// Check, then build; -100 when the check fails.
inline int Build(KSVPolygonizer& p, KSVGeometry& out)
{
    if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) return -100;
    return p.BuildGeometry(out);
}

// The lines a callback received.
struct Lines
{
    std::vector<std::string> lines;
    static void Fn(const char* text, void* user) { static_cast<Lines*>(user)->lines.emplace_back(text); }
    bool Has(const std::string& line) const
    {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }
    bool HasStart(const std::string& start) const
    {
        for (const std::string& l : lines)
            if (l.compare(0, start.size(), start) == 0) return true;
        return false;
    }
    int Index(const std::string& start) const
    {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].compare(0, start.size(), start) == 0) return static_cast<int>(i);
        return -1;
    }
};

inline void Listen(KSVPolygonizer& p, Lines& log, Lines& errors)
{
    p.logFn = Lines::Fn;
    p.logUser = &log;
    p.errorFn = Lines::Fn;
    p.errorUser = &errors;
}

// The number of edges used by only one polygon.
inline int BorderEdges(KSVGeometry& g)
{
    const int edges = g._DynGetNumEdges();
    int* perEdge = g._DynGetEdgeAdjPolyNum();
    int border = 0;
    for (int e = 0; e < edges; ++e) border += perEdge[e] == 1 ? 1 : 0;
    return border;
}

// How far a mesh is from a closed, consistently oriented 2-manifold.
struct Closure
{
    int open = 0;        // directed edges whose reverse no polygon uses
    int repeated = 0;    // directed edges used more than once (three or more polygons, or a flipped neighbour)
    int pinched = 0;     // vertices whose polygons form more than one fan
    int degenerate = 0;  // polygons with fewer than three corners or a corner twice in a row
    // The first bad directed edges (vertex pairs), for a report.
    std::vector<std::pair<int, int>> bad;

    bool Closed() const { return !open && !repeated && !pinched && !degenerate; }
    std::string Text() const
    {
        return std::to_string(open) + " open, " + std::to_string(repeated) + " repeated edges, " +
               std::to_string(pinched) + " pinched vertices, " + std::to_string(degenerate) + " degenerate polygons";
    }
};

// Closed: every edge is used by exactly two polygons, once in each
// direction. Manifold: besides, the polygons around every vertex form one
// fan (one cycle of corners), so no two sheets touch at a single vertex.
inline Closure CheckClosed(const KSVGeometry& g, size_t keep = 64)
{
    Closure c;
    // Directed edges as (from << 32 | to), and every corner as (vertex, in, out).
    struct Corner
    {
        int v, in, out;
    };
    std::vector<uint64_t> edges;
    std::vector<Corner> corners;
    const int* v = g.polyVInd;
    for (int f = 0; f < g.numPoly; ++f) {
        const int n = g.polyNumNodes[f];
        bool bad = n < 3;
        for (int k = 0; k < n; ++k) {
            const int a = v[k], b = v[(k + 1) % n];
            if (a == b) bad = true;
            edges.push_back(uint64_t(uint32_t(a)) << 32 | uint32_t(b));
            corners.push_back({b, a, v[(k + 2) % n]});
        }
        c.degenerate += bad ? 1 : 0;
        v += n;
    }
    std::sort(edges.begin(), edges.end());
    auto note = [&](uint64_t e) {
        if (c.bad.size() < keep) c.bad.emplace_back(int(e >> 32), int(e & 0xffffffffu));
    };
    for (size_t i = 0; i < edges.size(); ++i) {
        const uint64_t e = edges[i];
        if (i > 0 && edges[i - 1] == e) continue;
        if (i + 1 < edges.size() && edges[i + 1] == e) {
            ++c.repeated;
            note(e);
        }
        const uint64_t back = (e & 0xffffffffu) << 32 | (e >> 32);
        if (!std::binary_search(edges.begin(), edges.end(), back)) {
            ++c.open;
            note(e);
        }
    }
    // Around a vertex, the corner that comes in from u is followed by the
    // corner that comes in from where the first goes out: one cycle is one fan.
    // Only meaningful where the edges are sound; vertices with a bad edge are
    // counted above already.
    if (c.open || c.repeated) return c;
    std::sort(corners.begin(), corners.end(),
              [](const Corner& a, const Corner& b) { return a.v != b.v ? a.v < b.v : a.in < b.in; });
    std::vector<char> seen(corners.size(), 0);
    for (size_t first = 0; first < corners.size();) {
        size_t last = first;
        while (last < corners.size() && corners[last].v == corners[first].v) ++last;
        int fans = 0;
        for (size_t s = first; s < last; ++s) {
            if (seen[s]) continue;
            ++fans;
            for (size_t k = s; !seen[k];) {
                seen[k] = 1;
                const int next = corners[k].out;
                const auto it = std::lower_bound(corners.begin() + first, corners.begin() + last, next,
                                                 [](const Corner& a, int in) { return a.in < in; });
                if (it == corners.begin() + last || it->in != next) break;
                k = size_t(it - corners.begin());
            }
        }
        if (fans > 1) {
            ++c.pinched;
            if (c.bad.size() < keep) c.bad.emplace_back(corners[first].v, corners[first].v);
        }
        first = last;
    }
    return c;
}

// Empty when the mesh is closed along its edges: every edge in exactly two
// polygons, once each way; else how many edges are not.
inline std::string EdgeFaults(const KSVGeometry& g)
{
    const Closure c = CheckClosed(g, 0);
    if (!c.open && !c.repeated) return "";
    return std::to_string(c.open) + " open and " + std::to_string(c.repeated) + " repeated edges";
}

}  // namespace polytest
