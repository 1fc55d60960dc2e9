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

// Empty when the mesh is closed and manifold along its edges: every edge in
// exactly two polygons, once each way; else how many edges are not.
inline std::string EdgeFaults(const KSVGeometry& g)
{
    std::vector<std::pair<int, int>> directed;
    const int* v = g.polyVInd;
    for (int f = 0; f < g.numPoly; ++f) {
        const int n = g.polyNumNodes[f];
        for (int k = 0; k < n; ++k) directed.emplace_back(v[k], v[(k + 1) % n]);
        v += n;
    }
    std::sort(directed.begin(), directed.end());
    int open = 0, repeated = 0;
    for (size_t i = 0; i < directed.size(); ++i) {
        if (i > 0 && directed[i] == directed[i - 1]) {
            ++repeated;
            continue;
        }
        const std::pair<int, int> back{directed[i].second, directed[i].first};
        if (!std::binary_search(directed.begin(), directed.end(), back)) ++open;
    }
    if (!open && !repeated) return "";
    return std::to_string(open) + " open and " + std::to_string(repeated) + " repeated edges";
}

}  // namespace polytest
