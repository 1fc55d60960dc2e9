#pragma once
// Small particle sets and a log recorder for the polygonizer tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "mesh/mesh_fixtures.h"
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

// A code's sentence as the check writes it to its callbacks.
inline std::string Sentence(int code, const char* prefix = nullptr)
{
    char text[512];
    KSVTools::GetErrorDescription(code, text, true, prefix, sizeof(text));
    return text;
}

// The codes whose lines name the field they are about: a setting that is
// not a finite number (278 to 283), a neighbour count cut (295); and the
// build refused for its time (299), whose line names its longest stage.
inline bool NamesField(int code) { return code == 295 || code == 299 || (code >= 278 && code <= 283); }

// The line of such a code for `field` (for 299, the stage).
inline std::string Named(int code, const std::string& field)
{
    if (code == 299)
        return "error 299: KSVPolygonizer: the build would take longer than pzMaxCoreSeconds allows, most of it in " +
               field + ".";
    const char* said = code == 295 ? "was cut to 16384." : "is not a finite number.";
    return "error " + std::to_string(code) + ": KSVPolygonizer: " + field + " " + said;
}

// Whether a callback line says `code`: its sentence, or for a code that
// names its field, that line for the field it names. A code without a
// sentence is never said.
inline bool SaysCode(const std::string& line, int code)
{
    const std::string sentence = Sentence(code);
    if (sentence.find("unknown error.") != std::string::npos) return false;
    if (line == sentence) return true;
    if (!NamesField(code)) return false;
    if (code == 299) {
        const std::string start = Named(299, "");
        const std::string head = start.substr(0, start.size() - 1);  // up to the stage
        return line.size() > start.size() && line.compare(0, head.size(), head) == 0 && line.back() == '.';
    }
    const std::string start = "error " + std::to_string(code) + ": KSVPolygonizer: ";
    if (line.compare(0, start.size(), start) != 0) return false;
    const size_t space = line.find(' ', start.size());
    return space != std::string::npos && line == Named(code, line.substr(start.size(), space - start.size()));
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
    bool HasCode(int code) const
    {
        for (const std::string& l : lines)
            if (SaysCode(l, code)) return true;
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

// The check of p with its callbacks on: the codes it returned and the lines
// each callback received. p keeps the callbacks for a build after it.
struct Checked
{
    Lines warningLines, errorLines;
    std::vector<int> warnings, errors;
    bool ok;

    explicit Checked(KSVPolygonizer& p)
    {
        p.warningFn = p.errorFn = Lines::Fn;
        p.warningUser = &warningLines;
        p.errorUser = &errorLines;
        int w[16], e[16], numWarnings = 16, numErrors = 16;
        ok = p.CheckAndFix(true, w, &numWarnings, e, &numErrors);
        warnings.assign(w, w + numWarnings);
        errors.assign(e, e + numErrors);
    }
    Checked(const Checked&) = delete;
    Checked& operator=(const Checked&) = delete;
};

// Error codes for a report: " 236 241", or " none".
inline std::string Codes(const std::vector<int>& codes)
{
    std::string out;
    for (int c : codes) out += " " + std::to_string(c);
    return out.empty() ? " none" : out;
}

// The values of a mesh's float arrays (positions, motions, user data, and
// the corners' normals, UVWs and colours) that are not finite numbers;
// `first`, when given, receives the name of the first array holding one.
inline int NonFiniteValues(const KSVGeometry& g, const char** first = nullptr)
{
    const int64_t verts = g.numVert, nodes = g.GetNumNodes();
    const struct
    {
        const char* name;
        const void* array;
        int64_t floats;
    } arrays[] = {{"vertPos", g.vertPos, 3 * verts},         {"vertMot", g.vertMot, 3 * verts},
                  {"vertUsrCol", g.vertUsrCol, 4 * verts},   {"vertUsrVec[0]", g.vertUsrVec[0], 3 * verts},
                  {"vertUsrVec[1]", g.vertUsrVec[1], 3 * verts}, {"vertUsrFlt[0]", g.vertUsrFlt[0], verts},
                  {"vertUsrFlt[1]", g.vertUsrFlt[1], verts}, {"vertUsrFlt[2]", g.vertUsrFlt[2], verts},
                  {"vertUsrFlt[3]", g.vertUsrFlt[3], verts}, {"nodeNrm", g.nodeNrm, 3 * nodes},
                  {"nodeUvw", g.nodeUvw, 3 * nodes},         {"nodeCol", g.nodeCol, 4 * nodes}};
    int bad = 0;
    for (const auto& a : arrays) {
        const float* f = static_cast<const float*>(a.array);
        int here = 0;
        for (int64_t k = 0; f && k < a.floats; ++k) here += std::isfinite(f[k]) ? 0 : 1;
        if (here && !bad && first) *first = a.name;
        bad += here;
    }
    return bad;
}

// The vertices of a mesh that stand at a position an earlier one holds
// (+0 and -0 alike): none where the tile seams are welded.
inline int64_t SharedPositions(const KSVGeometry& g)
{
    if (g.numVert < 2 || !g.vertPos) return 0;
    std::vector<KSVVector3f> at(g.vertPos, g.vertPos + g.numVert);
    auto before = [](const KSVVector3f& a, const KSVVector3f& b) {
        return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
    };
    std::sort(at.begin(), at.end(), before);
    int64_t shared = 0;
    for (size_t k = 1; k < at.size(); ++k)
        shared += at[k].x == at[k - 1].x && at[k].y == at[k - 1].y && at[k].z == at[k - 1].z;
    return shared;
}

// "" when two meshes hold the same arrays, byte for byte (counts, positions,
// motions, user data, polygons, corners and the corners' normals, UVWs and
// colours); else the first that differs.
inline std::string MeshDifference(const KSVGeometry& a, const KSVGeometry& b)
{
    if (a.numVert != b.numVert || a.numPoly != b.numPoly)
        return std::to_string(a.numVert) + " vertices and " + std::to_string(a.numPoly) + " polygons against " +
               std::to_string(b.numVert) + " and " + std::to_string(b.numPoly);
    if (a.numPoly && std::memcmp(a.polyNumNodes, b.polyNumNodes, size_t(a.numPoly))) return "polyNumNodes";
    const int64_t verts = a.numVert, nodes = a.GetNumNodes();
    const struct
    {
        const char* name;
        const void *a, *b;
        int64_t bytes;
    } arrays[] = {{"vertPos", a.vertPos, b.vertPos, 12 * verts},
                  {"vertMot", a.vertMot, b.vertMot, 12 * verts},
                  {"vertUsrCol", a.vertUsrCol, b.vertUsrCol, 16 * verts},
                  {"vertUsrVec[0]", a.vertUsrVec[0], b.vertUsrVec[0], 12 * verts},
                  {"vertUsrVec[1]", a.vertUsrVec[1], b.vertUsrVec[1], 12 * verts},
                  {"vertUsrFlt[0]", a.vertUsrFlt[0], b.vertUsrFlt[0], 4 * verts},
                  {"vertUsrFlt[1]", a.vertUsrFlt[1], b.vertUsrFlt[1], 4 * verts},
                  {"vertUsrFlt[2]", a.vertUsrFlt[2], b.vertUsrFlt[2], 4 * verts},
                  {"vertUsrFlt[3]", a.vertUsrFlt[3], b.vertUsrFlt[3], 4 * verts},
                  {"polyVInd", a.polyVInd, b.polyVInd, 4 * nodes},
                  {"nodeNrm", a.nodeNrm, b.nodeNrm, 12 * nodes},
                  {"nodeUvw", a.nodeUvw, b.nodeUvw, 12 * nodes},
                  {"nodeCol", a.nodeCol, b.nodeCol, 16 * nodes}};
    for (const auto& k : arrays) {
        if (!k.a != !k.b) return std::string(k.name) + " is given for one mesh alone";
        if (k.a && k.bytes > 0 && std::memcmp(k.a, k.b, size_t(k.bytes))) return k.name;
    }
    return "";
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

// The vertices whose polygons form more than one fan: around a vertex, two
// of its polygons are in one fan when a chain of its polygons joins them,
// each sharing an edge at the vertex with the next. One fan is one cycle
// (or, on a border, one open chain); two fans are two sheets that touch at
// the vertex alone, which an edge check does not see.
inline std::vector<int> PinchedVertices(const KSVGeometry& g)
{
    // Every corner is linked to the edges it makes with its two neighbours
    // in its polygon; corners that share such an edge are one fan.
    std::vector<int> vertexOf;
    std::vector<std::pair<uint64_t, int>> links;  // (vertex << 32 | other end, corner)
    const int* v = g.polyVInd;
    for (int f = 0; f < g.numPoly; ++f) {
        const int n = g.polyNumNodes[f];
        for (int k = 0; k < n; ++k) {
            const int at = v[k], corner = int(vertexOf.size());
            vertexOf.push_back(at);
            for (const int other : {v[(k + n - 1) % n], v[(k + 1) % n]})
                if (other != at) links.emplace_back(uint64_t(uint32_t(at)) << 32 | uint32_t(other), corner);
        }
        v += n;
    }
    std::vector<int> parent(vertexOf.size());
    for (size_t k = 0; k < parent.size(); ++k) parent[k] = int(k);
    auto root = [&](int k) {
        while (parent[size_t(k)] != k) k = parent[size_t(k)] = parent[size_t(parent[size_t(k)])];
        return k;
    };
    std::sort(links.begin(), links.end());
    for (size_t i = 1; i < links.size(); ++i)
        if (links[i].first == links[i - 1].first) {
            const int a = root(links[i].second), b = root(links[i - 1].second);
            if (a != b) parent[size_t(std::max(a, b))] = std::min(a, b);
        }
    // One root per fan; a vertex with two roots is pinched.
    std::vector<int> fanRoots;
    for (size_t k = 0; k < parent.size(); ++k)
        if (root(int(k)) == int(k)) fanRoots.push_back(vertexOf[k]);
    std::sort(fanRoots.begin(), fanRoots.end());
    std::vector<int> pinched;
    for (size_t i = 1; i < fanRoots.size(); ++i)
        if (fanRoots[i] == fanRoots[i - 1] && (pinched.empty() || pinched.back() != fanRoots[i]))
            pinched.push_back(fanRoots[i]);
    return pinched;
}

// Closed: every edge is used by exactly two polygons, once in each
// direction. Manifold: besides, the polygons around every vertex form one
// fan, so no two sheets touch at a single vertex (not looked at without
// `vertices`).
inline Closure CheckClosed(const KSVGeometry& g, size_t keep = 64, bool vertices = true)
{
    Closure c;
    // Directed edges as (from << 32 | to).
    std::vector<uint64_t> edges;
    const int* v = g.polyVInd;
    for (int f = 0; f < g.numPoly; ++f) {
        const int n = g.polyNumNodes[f];
        bool bad = n < 3;
        for (int k = 0; k < n; ++k) {
            const int a = v[k], b = v[(k + 1) % n];
            if (a == b) bad = true;
            edges.push_back(uint64_t(uint32_t(a)) << 32 | uint32_t(b));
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
    // Counted whatever the edges are: a pinched vertex often sits at a
    // repeated edge, and the finishing chain mends the one but not the other.
    if (!vertices) return c;
    for (const int p : PinchedVertices(g)) {
        ++c.pinched;
        if (c.bad.size() < keep) c.bad.emplace_back(p, p);
    }
    return c;
}

using ksvtest::ZeroAreaPolygons;

// Empty when the mesh is closed along its edges: every edge in exactly two
// polygons, once each way; else how many edges are not.
inline std::string EdgeFaults(const KSVGeometry& g)
{
    const Closure c = CheckClosed(g, 0, false);
    if (!c.open && !c.repeated) return "";
    return std::to_string(c.open) + " open and " + std::to_string(c.repeated) + " repeated edges";
}

}  // namespace polytest
